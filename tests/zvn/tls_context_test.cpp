// The TLS context: method names, the options it sets, loading certificates and
// keys (chains, passwords, mismatches, broken files), the password callback and
// the per-thread registry. Certificates are made per run in a temporary folder.
#include "support/files.h"
#include "zvn/zvn_ssl_context.h"

#include "tls_test_util.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

using vo_test::read_file;
using vo_test::run_shell;
using vo_test::write_file;

// The files are made once for the whole suite and shared through the static folder name, so tests
// must only read them.
class TlsFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char templ[] = "/tmp/vo_tls_context_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        // The loop below cuts the last 8 characters, exactly "-days 2 " with its trailing space.
        // With "-days 10 ", 9 characters long, a stray dash would stay behind, so change both
        // together.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 ";
        const std::string san = "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 ";
        // The order matters twice: later commands read files that earlier ones wrote, and the loop
        // adds options by position (0, 3 and 4). Inserting a command means adjusting those
        // numbers.
        const char* const commands[] = {
            // A self-signed server certificate and its key.
            "openssl req -x509 -nodes -subj /CN=localhost ",
            // Another key.
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key",
            // The server key encrypted with "secret".
            "openssl pkey -in server.key -aes256 -passout pass:secret -out locked.key",
            // A CA and a leaf that it signed.
            "openssl req -x509 -nodes -subj /CN=test-ca -keyout ca.key -out ca.pem ",
            "openssl req -new -nodes -subj /CN=localhost -keyout leaf.key -out leaf.csr ",
            "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-out leaf.pem",
        };
        for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
            std::string c = commands[i];
            if (i == 0)
                c += ec + san + "-keyout server.key -out server.pem";
            else if (i == 3 || i == 4)
                c += ec.substr(0, ec.size() - 8); // the key options without -days
            int status = -1;
            // The error output is merged into the captured text so that a failing command explains
            // itself in the assertion. Joining with && makes a failed cd count as a failure too.
            std::string out = run_shell("cd '" + dir_ + "' && " + c + " 2>&1", &status);
            ASSERT_EQ(status, 0) << c << "\n" << out;
        }
        // The leaf comes first and its CA second, the order in which OpenSSL expects a certificate
        // chain file.
        write_file(dir_ + "/chain.pem",
                   read_file(dir_ + "/leaf.pem") + read_file(dir_ + "/ca.pem"));
        write_file(dir_ + "/both.pem",
                   read_file(dir_ + "/server.pem") + read_file(dir_ + "/server.key"));
        write_file(dir_ + "/empty.pem", "");
        write_file(dir_ + "/junk.pem", "not a certificate\n");
    }
    static void TearDownTestSuite() { vo_test::remove_tree(dir_); }
    // An empty name stays empty instead of becoming the folder's own path, so the table cases can
    // pass "no file" to the context.
    static std::string path(const char* name) { return *name ? dir_ + "/" + name : std::string(); }

    static inline std::string dir_;
};

TEST(TlsMethods, NamesInAnyCaseAndTheRefusedVersions) {
    struct Case {
        const char* name;
        // Two answers are told apart: -1 means that the name is unknown, while an index of 0 or
        // more with usable false is a known name whose method is refused, such as SSLv3 at 3.
        int index;
        bool usable;
        // Checked for usable methods only; the loop moves on before it for the others, where the
        // value is just a filler.
        ZVN_SSL_Context::Role_e role;
        int maxVersion; // 0: the highest OpenSSL has
    } cases[] = {
        {"SSL/TLS", 0, true, ZVN_SSL_Context::ROLE_BOTH, 0},
        {"ssl/tls_client", 1, true, ZVN_SSL_Context::ROLE_CLIENT, 0},
        {"Ssl/Tls_Server", 2, true, ZVN_SSL_Context::ROLE_SERVER, 0},
        {"tlsv1.2_server", 14, true, ZVN_SSL_Context::ROLE_SERVER, TLS1_2_VERSION},
        {"TLSv1.2_Server", 14, true, ZVN_SSL_Context::ROLE_SERVER, TLS1_2_VERSION},
        {"TLSV1.2", 12, true, ZVN_SSL_Context::ROLE_BOTH, TLS1_2_VERSION},
        {"TLSv1.2_client", 13, true, ZVN_SSL_Context::ROLE_CLIENT, TLS1_2_VERSION},
        {"SSLv3", 3, false, ZVN_SSL_Context::ROLE_BOTH, 0},
        {"sslv3_server", 5, false, ZVN_SSL_Context::ROLE_BOTH, 0},
        {"TLSv1", 6, false, ZVN_SSL_Context::ROLE_BOTH, 0},
        {"tlsv1.1_client", 10, false, ZVN_SSL_Context::ROLE_BOTH, 0},
        {"DTLSv1_Server", 17, false, ZVN_SSL_Context::ROLE_BOTH, 0},
        {"TLS1.2", -1, false, ZVN_SSL_Context::ROLE_BOTH, 0},
        {"", -1, false, ZVN_SSL_Context::ROLE_BOTH, 0},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(ZVN_SSL_Context::methodIndex(c.name), c.index) << c.name;
        std::string printed = testing::internal::GetCapturedStdout();
        if (c.index < 0) {
            std::string upper = c.name;
            // The message carries the name in upper case. The cast to unsigned char is needed
            // because toupper is undefined for negative values other than EOF.
            for (char& ch : upper)
                ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(printed, "ZVN_SSL_Context - Unknow SSL method: " + upper + "\n");
        } else {
            EXPECT_EQ(printed, "") << c.name;
        }
        EXPECT_EQ(ZVN_SSL_Context::method(c.index) != nullptr, c.usable) << c.name;

        // The constructor gets the same name and may print too. That output is captured and
        // dropped, as the message was already checked above.
        testing::internal::CaptureStdout();
        // With no certificate, key or password given, the method name alone decides whether the
        // context is valid.
        ZVN_SSL_Context context(nullptr, nullptr, c.name, nullptr);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(context.isValid(), c.usable) << c.name;
        if (!c.usable) {
            EXPECT_EQ(context.getSSL(), nullptr);
            continue;
        }
        EXPECT_EQ(context.role(), c.role) << c.name;
        // The lower limit is TLS 1.2 for the general methods as well, while the upper limit is
        // fixed only for those that name a version.
        EXPECT_EQ(SSL_CTX_get_min_proto_version(context.sslCtx()), TLS1_2_VERSION) << c.name;
        EXPECT_EQ(SSL_CTX_get_max_proto_version(context.sslCtx()), c.maxVersion) << c.name;
    }
    // One past 17, the highest index in the table, so an index out of range must give null.
    EXPECT_EQ(ZVN_SSL_Context::method(18), nullptr);
}

TEST(TlsMethods, OptionsAreSetByName) {
    ZVN_SSL_Context context(nullptr, nullptr, "SSL/TLS_SERVER", nullptr);
    ASSERT_TRUE(context.isValid());
    const uint64_t options = SSL_CTX_get_options(context.sslCtx());
    // Compared with the whole mask rather than with zero, because SSL_OP_ALL combines several bits
    // and a plain non-zero test would pass with just one of them set.
    for (uint64_t wanted :
         {static_cast<uint64_t>(SSL_OP_ALL), static_cast<uint64_t>(SSL_OP_CIPHER_SERVER_PREFERENCE),
          static_cast<uint64_t>(SSL_OP_NO_RENEGOTIATION),
          static_cast<uint64_t>(SSL_OP_NO_COMPRESSION)})
        EXPECT_EQ(options & wanted, wanted) << std::hex << wanted;
    // Bits that a raw number from an older OpenSSL would have switched on.
    for (uint64_t unwanted :
         {static_cast<uint64_t>(SSL_OP_ALLOW_CLIENT_RENEGOTIATION),
          static_cast<uint64_t>(SSL_OP_LEGACY_SERVER_CONNECT),
          static_cast<uint64_t>(SSL_OP_NO_EXTENDED_MASTER_SECRET),
          static_cast<uint64_t>(SSL_OP_ENABLE_KTLS), static_cast<uint64_t>(SSL_OP_NO_TLSv1_3),
          static_cast<uint64_t>(SSL_OP_NO_TLSv1_2)})
        EXPECT_EQ(options & unwanted, 0u) << std::hex << unwanted;
    EXPECT_EQ(SSL_CTX_get_verify_mode(context.sslCtx()), SSL_VERIFY_NONE);
}

TEST_F(TlsFiles, CertificatesAndKeysLoadOnlyWhenTheyMatch) {
    struct Case {
        const char* label;
        const char* certificate;
        const char* key;
        const char* password;
        bool valid;
        // Counts the certificates beyond the context's own: chain.pem holds two, the leaf and its
        // CA, which gives 1.
        int chainCertificates;
    } cases[] = {
        {"certificate and key", "server.pem", "server.key", nullptr, true, 0},
        {"both in one file", "both.pem", "", nullptr, true, 0},
        {"leaf with its CA", "chain.pem", "leaf.key", nullptr, true, 1},
        {"encrypted key, its password", "server.pem", "locked.key", "secret", true, 0},
        {"encrypted key, wrong password", "server.pem", "locked.key", "wrong", false, 0},
        {"encrypted key, no password", "server.pem", "locked.key", nullptr, false, 0},
        {"another key", "server.pem", "other.key", nullptr, false, 0},
        {"missing certificate", "missing.pem", "server.key", nullptr, false, 0},
        {"missing key", "server.pem", "missing.key", nullptr, false, 0},
        {"empty certificate", "empty.pem", "server.key", nullptr, false, 0},
        {"not PEM", "junk.pem", "server.key", nullptr, false, 0},
        {"key file as certificate", "server.key", "server.key", nullptr, false, 0},
        {"nothing named", "", "", nullptr, true, 0},
    };
    for (const Case& c : cases) {
        // Refusals write to stderr. The text is kept so that a wrong result can show it and a
        // refused case can be checked for having said something.
        testing::internal::CaptureStderr();
        ZVN_SSL_Context context(path(c.certificate).c_str(), path(c.key).c_str(), "SSL/TLS_SERVER",
                                c.password);
        const std::string errors = testing::internal::GetCapturedStderr();
        ASSERT_EQ(context.isValid(), c.valid) << c.label << "\n" << errors;
        if (!c.valid) {
            EXPECT_NE(errors, "") << c.label; // every refusal says why
            continue;
        }
        // OpenSSL keeps ownership of this list, so it is not freed here. It stays null when there
        // are no extra certificates, which is why the count below tests it first.
        STACK_OF(X509)* chain = nullptr;
        ASSERT_EQ(SSL_CTX_get0_chain_certs(context.sslCtx(), &chain), 1);
        EXPECT_EQ(chain ? sk_X509_num(chain) : 0, c.chainCertificates) << c.label;
        // Each SSL object from getSSL() belongs to the caller, who must release it with SSL_free.
        SSL* ssl = context.getSSL();
        EXPECT_NE(ssl, nullptr) << c.label;
        SSL_free(ssl);
    }
}

TEST_F(TlsFiles, ServerAndClientContextsCoexist) {
    ZVN_SSL_Context server(path("server.pem").c_str(), path("server.key").c_str(), "SSL/TLS_SERVER",
                           nullptr);
    ZVN_SSL_Context client(nullptr, nullptr, "SSL/TLS_CLIENT", nullptr);
    ASSERT_TRUE(server.isValid());
    ASSERT_TRUE(client.isValid());
    EXPECT_TRUE(client.verifiesPeer()); // a client checks its server unless told not to
    // The server certificate is self-signed, so it can serve as the client's CA file.
    EXPECT_TRUE(client.setVerify(path("server.pem").c_str(), "localhost"));
    EXPECT_EQ(client.verifyHost(), "localhost");
    client.setNoVerify();
    EXPECT_FALSE(client.verifiesPeer());
    SSL* a = server.getSSL();
    SSL* b = client.getSSL();
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    SSL_free(a);
    SSL_free(b);
    // A CA file that cannot be read makes the client context invalid.
    testing::internal::CaptureStderr();
    // The earlier setNoVerify() does not soften this: a failed setVerify() invalidates a context
    // that was valid until now.
    EXPECT_FALSE(client.setVerify(path("missing.pem").c_str(), "localhost"));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(client.isValid());
}

TEST_F(TlsFiles, WholeFilesAreReadAndMissingOnesSaySo) {
    ZVN_SSL_FILE server(path("server.pem").c_str());
    // Built from pointer and size, so the comparison covers every byte and does not depend on a
    // terminating zero.
    EXPECT_EQ(std::string(server.data.get(), server.size), read_file(dir_ + "/server.pem"));
    ZVN_SSL_FILE empty(path("empty.pem").c_str());
    EXPECT_EQ(empty.size, 0u);
    // An empty file and a missing one both have size 0; opened being true shows that this one was
    // there.
    EXPECT_TRUE(empty.opened);
    testing::internal::CaptureStderr();
    ZVN_SSL_FILE missing(path("missing.pem").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nerror opening certificate file " + path("missing.pem"));
    EXPECT_EQ(missing.size, 0u);
    EXPECT_EQ(missing.data, nullptr);
}

TEST(TlsPassword, CallbackCopiesAtMostTheBuffer) {
    char buffer[16];
    ZVN_SSL_PASSWORD_s record{"0123456789", "key.pem"};
    // The filler shows how far the callback writes. With a size of 4 it copies "0123" and returns
    // 4, and the fifth character is still '#', so no terminator is added.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(zvn_ssl_password_callback(buffer, 4, 0, &record), 4);
    EXPECT_EQ(std::string(buffer, 5), "0123#");
    EXPECT_EQ(zvn_ssl_password_callback(buffer, 16, 0, &record), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    // A missing record and a record without a password both give length 0 instead of a crash.
    EXPECT_EQ(zvn_ssl_password_callback(buffer, 16, 0, nullptr), 0);
    ZVN_SSL_PASSWORD_s none{nullptr, "key.pem"};
    EXPECT_EQ(zvn_ssl_password_callback(buffer, 16, 0, &none), 0);
}

TEST(TlsThreads, RegistrationIsPerThread) {
    // 0 stands for a thread that is not registered, so this needs the thread to be unregistered
    // when the test begins.
    EXPECT_EQ(zvn_ssl_thread_id_callback(), 0u);
    zvn_ssl_register_thread(7);
    EXPECT_EQ(zvn_ssl_thread_id_callback(), 7u);
    // Starts at 99 so that the 0 checked below can only have come from the other thread. The
    // immediate join makes sure that it was written before it is read.
    unsigned long other = 99;
    std::thread([&] { other = zvn_ssl_thread_id_callback(); }).join();
    EXPECT_EQ(other, 0u);
    // Registering again replaces the number without unregistering first.
    zvn_ssl_register_thread(8);
    EXPECT_EQ(zvn_ssl_thread_id_callback(), 8u);
    // Also leaves the thread as the test found it, so that a repeated run starts from 0 again.
    zvn_ssl_unregister_thread();
    EXPECT_EQ(zvn_ssl_thread_id_callback(), 0u);
}

} // namespace
