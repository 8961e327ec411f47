/*
 * Turns a method name and PEM files into an OpenSSL SSL_CTX and hands out SSL objects made from
 * it. The constructor runs the whole path: name to table index, index to method and role, protocol
 * limits and options, then certificate, chain and key. A failure on that path leaves ctx null,
 * which later calls test before they go on. The verification settings are only stored in the
 * context; zvn_ssl_configure_client copies them to a connection when it connects. OpenSSL's error
 * queue belongs to the thread, so it is emptied before steps whose errors are to be reported.
 */
#include "zvn/zvn_ssl_context.h"

#include "platform/file_io.h"
#include "zvn/ExecutionInfo.h"
#include "zvn/zvn_defs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The order is part of the logic: three names per protocol version, as both roles, client, server.
// refusedIndex, roleOf and the constructor's version pin work on positions, so a new or moved name
// means changing their ranges too.
const char* const kMethodNames[18] = {
    "SSL/TLS", "SSL/TLS_CLIENT", "SSL/TLS_SERVER", "SSLV3",   "SSLV3_CLIENT",   "SSLV3_SERVER",
    "TLSV1",   "TLSV1_CLIENT",   "TLSV1_SERVER",   "TLSV1.1", "TLSV1.1_CLIENT", "TLSV1.1_SERVER",
    "TLSV1.2", "TLSV1.2_CLIENT", "TLSV1.2_SERVER", "DTLSV1",  "DTLSV1_CLIENT",  "DTLSV1_SERVER"};

// The protocol versions that OpenSSL 3 no longer negotiates by default (or
// cannot complete a handshake with): refused rather than half working.
bool refusedIndex(int index) {
    // Leaves 0 to 2 (SSL/TLS) and 12 to 14 (TLSV1.2) usable. "TLSV1.1" has index 9 and is refused.
    return (index >= 3 && index <= 11) || (index >= 15 && index <= 17);
}

// Role of a method index: column of the table (both, client, server).
ZVN_SSL_Context::Role_e roleOf(int index) {
    // Relies on the enum values 0, 1 and 2 matching the columns: "TLSV1.2_CLIENT" has index 13,
    // and 13 % 3 = 1 is ROLE_CLIENT.
    return static_cast<ZVN_SSL_Context::Role_e>(index % 3);
}

void printLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void printLine(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zvn_print_errorv(0, ZVN_HERE, fmt, args);
    va_end(args);
}

// One copy per thread, so registering needs no lock and a thread sees only its own id.
thread_local int registeredThreadId = 0;

// True when the text is an IPv4 or IPv6 address literal.
bool isAddressLiteral(const std::string& host) {
    // The parser allocates its result; only whether it succeeded matters here, so the value is
    // freed at once.
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    if (!ip)
        return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

} // namespace

// ---- files and password ---------------------------------------------------------------------

ZVN_SSL_FILE::ZVN_SSL_FILE(const char* path) : path(path ? path : "") {
    // Read through a close-on-exec descriptor: a program started meanwhile
    // never inherits the key file. A file larger than a memory BIO takes is
    // read no further; it counts as opened and empty, and is refused as
    // oversized by its user.
    std::string bytes;
    const uint32_t error =
        platform::read_whole_file(this->path, &bytes, static_cast<size_t>(INT_MAX));
    // With opened set and size left at 0, loadCertificate prints its "empty or oversized" line;
    // for a file that could not be read it stays quiet, because the message below has already gone
    // out.
    if (error == platform::kErrFileTooLarge) {
        opened = true;
        return;
    }
    if (error != 0) {
        fprintf(stderr, "\nerror opening certificate file %s", this->path.c_str());
        return;
    }
    opened = true;
    // An empty file keeps data null and size 0, yet counts as opened.
    if (bytes.empty())
        return;
    data = std::make_unique<char[]>(bytes.size());
    memcpy(data.get(), bytes.data(), bytes.size());
    size = bytes.size();
}

ZVN_SSL_FILE::~ZVN_SSL_FILE() = default;

int zvn_ssl_password_callback(char* buffer, int size, int /*rwflag*/, void* userData) {
    const auto* record = static_cast<const ZVN_SSL_PASSWORD_s*>(userData);
    if (!record || !record->password || !buffer || size <= 0)
        return 0;
    // A password longer than OpenSSL's buffer is cut to size bytes. The returned count marks the
    // end, as no terminator is written.
    const size_t length = std::min(strlen(record->password), static_cast<size_t>(size));
    memcpy(buffer, record->password, length);
    return static_cast<int>(length);
}

// ---- thread registry -----------------------------------------------------------------------

void zvn_ssl_register_thread(int id) {
    registeredThreadId = id;
}

void zvn_ssl_unregister_thread() {
    registeredThreadId = 0;
}

unsigned long zvn_ssl_thread_id_callback() {
    // Going through unsigned int keeps a negative id from being sign-extended where long has 64
    // bits: -1 gives 4294967295.
    return static_cast<unsigned long>(static_cast<unsigned int>(registeredThreadId));
}

// ---- the context ---------------------------------------------------------------------------

ZVN_SSL_Context::ZVN_SSL_Context(const char* certificateFile, const char* keyFile,
                                 std::string methodName, const char* password) {
    const int index = methodIndex(methodName);
    const SSL_METHOD* m = method(index);
    if (!m) {
        // An unknown name (index -1) was already printed by methodIndex, so only a known but
        // refused name is reported here.
        if (index >= 0)
            printLine("ZVN_SSL_Context - SSL method not supported: %s", kMethodNames[index]);
        return;
    }
    role_ = roleOf(index);
    ERR_clear_error();
    ctx = SSL_CTX_new(m);
    if (!ctx) {
        reportErrors();
        return;
    }
    // TLS 1.2 at least; the "TLSV1.2" names pin the version.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        (index >= 12 && index <= 14 && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)) {
        reportErrors();
        invalidate();
        return;
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Servers do not ask for client certificates; a client's check is set on
    // each connection (zvn/zvn_ssl_session.cpp), against the trust store here.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (role_ != ROLE_SERVER && SSL_CTX_set_default_verify_paths(ctx) != 1)
        ERR_clear_error(); // no system store: only a CA file given later can verify
    // loadCertificate leaves the context in place when it fails; dropping it here is what makes
    // isValid answer false.
    if (!loadCertificate(certificateFile, keyFile, password))
        invalidate();
}

ZVN_SSL_Context::~ZVN_SSL_Context() {
    invalidate();
}

void ZVN_SSL_Context::invalidate() {
    if (ctx)
        SSL_CTX_free(ctx);
    // The null pointer makes a second call harmless, as when the destructor runs after a failed
    // constructor. SSL objects already made hold their own reference to the SSL_CTX.
    ctx = nullptr;
}

SSL* ZVN_SSL_Context::getSSL() {
    if (!ctx) {
        printLine("ZVN_SSL_Context - invalid context, no TLS connection can be made");
        return nullptr;
    }
    ERR_clear_error();
    // The caller owns the new object and must free it.
    SSL* ssl = SSL_new(ctx);
    if (!ssl)
        reportErrors();
    return ssl;
}

bool ZVN_SSL_Context::setVerify(const char* caFile, const char* hostName) {
    if (!ctx)
        return false;
    // Stored only, and read again for each client connection, so a later change affects
    // connections that are configured after it.
    verifyPeer_ = true;
    verifyHost_ = hostName ? hostName : "";
    if (caFile && *caFile) {
        ERR_clear_error();
        if (SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1) {
            reportErrors();
            // Without the CA file that was asked for, the context is given up, so getSSL returns
            // null from then on.
            invalidate();
            return false;
        }
    }
    return true;
}

void ZVN_SSL_Context::setNoVerify() {
    verifyPeer_ = false;
    verifyHost_.clear();
}

void ZVN_SSL_Context::reportErrors() {
    unsigned long last = 0;
    const char* file = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long code;
    // Errors come out oldest first, so last ends as the newest one, and its text makes the closing
    // "Fatal error" line.
    while ((code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
        last = code;
        zvn_print_errorf(0, ZVN_HERE, "ZVN_SSL_Context - error code: %lu in %s line %d.", code,
                         file ? file : "?", line);
        // The data pointer may be read as text only when the flag says it is a string.
        if ((flags & ERR_TXT_STRING) && data && *data)
            zvn_print_errorf(0, ZVN_HERE, "ZVN_SSL_Context - error data: %s", data);
    }
    if (last != 0) {
        char reason[1024];
        ERR_error_string_n(last, reason, sizeof reason);
        zvn_print_errorf(0, ZVN_HERE, "ZVN_SSL_Context - Fatal error, '%s'", reason);
    }
    ERR_clear_error();
}

int ZVN_SSL_Context::methodIndex(std::string name) {
    // name is a by-value copy, so the caller's text stays as it was. The unsigned char parameter
    // matters because toupper is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (int i = 0; i < 18; ++i)
        if (name == kMethodNames[i])
            return i;
    printf("ZVN_SSL_Context - Unknow SSL method: %s\n", name.c_str());
    fflush(stdout);
    return -1;
}

const SSL_METHOD* ZVN_SSL_Context::method(int index) {
    if (index < 0 || index > 17 || refusedIndex(index))
        return nullptr;
    switch (roleOf(index)) {
    case ROLE_CLIENT:
        return TLS_client_method();
    case ROLE_SERVER:
        return TLS_server_method();
    default:
        return TLS_method();
    }
}

bool ZVN_SSL_Context::loadCertificate(const char* certificateFile, const char* keyFile,
                                      const char* password) {
    if (!ctx)
        return false;
    // No certificate is a valid setup, as for a client that does not identify itself.
    if (!certificateFile || !*certificateFile)
        return true;
    if (!keyFile || !*keyFile)
        keyFile = certificateFile;
    // Built after the fallback above, so it names the file really used. It lives on the stack,
    // which is enough because the callback runs only inside the key read below.
    ZVN_SSL_PASSWORD_s record{password, keyFile};

    ZVN_SSL_FILE key(keyFile);
    ZVN_SSL_FILE certificate(certificateFile);
    for (const ZVN_SSL_FILE* f : {&certificate, &key}) {
        // The certificate is checked first, then the key. The upper limit is there because
        // BIO_new_mem_buf takes its length as an int.
        if (f->size == 0 || f->size > static_cast<size_t>(INT_MAX)) {
            if (f->opened)
                printLine("ZVN_SSL_Context - empty or oversized file: %s", f->path.c_str());
            return false;
        }
    }

    ERR_clear_error();
    // The BIO reads straight from the file object's buffer without copying it. certificate and key
    // are declared earlier and so destroyed later, which keeps the buffers alive long enough.
    std::unique_ptr<BIO, decltype(&BIO_free)> certificateBio(
        BIO_new_mem_buf(certificate.data.get(), static_cast<int>(certificate.size)), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(key.data.get(), static_cast<int>(key.size)), BIO_free);
    if (!certificateBio || !keyBio) {
        reportErrors();
        return false;
    }

    // The certificate, then the rest of its chain from the same file.
    std::unique_ptr<X509, decltype(&X509_free)> leaf(
        PEM_read_bio_X509_AUX(certificateBio.get(), nullptr, nullptr, nullptr), X509_free);
    // The context takes its own reference to the certificate, so leaf can still free its one on
    // return.
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
        reportErrors();
        return false;
    }
    // Without this, a second load on the same context would append to the chain of the first.
    SSL_CTX_clear_chain_certs(ctx);
    for (;;) {
        X509* next = PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr);
        if (!next)
            break;
        // On success the context owns next and it must not be freed here; on failure it is still
        // ours.
        if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
            X509_free(next);
            reportErrors();
            return false;
        }
    }
    // The end of the file shows as "no start line"; anything else is an error.
    const unsigned long end = ERR_peek_last_error();
    if (end != 0 &&
        !(ERR_GET_LIB(end) == ERR_LIB_PEM && ERR_GET_REASON(end) == PEM_R_NO_START_LINE)) {
        reportErrors();
        return false;
    }
    ERR_clear_error();

    // Our callback also without a password, so that an encrypted key fails
    // instead of prompting on the terminal.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, zvn_ssl_password_callback, &record),
        EVP_PKEY_free);
    if (!privateKey) {
        printLine("ZVN_SSL_Context - cannot read the private key of %s (wrong password?)", keyFile);
        reportErrors();
        return false;
    }
    // Checks the key against the certificate set above, so the certificate has to be loaded first.
    if (SSL_CTX_use_PrivateKey(ctx, privateKey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        printLine("ZVN_SSL_Context - the private key of %s does not match the certificate %s",
                  keyFile, certificateFile);
        reportErrors();
        return false;
    }
    return true;
}

std::string ZVN_SSL_Context::nameEntryText(X509_NAME* name, int nid) {
    if (!name)
        return std::string();
    // -1 starts the search before the first entry; a negative result means that the name has no
    // such entry.
    const int position = X509_NAME_get_index_by_NID(name, nid, -1);
    if (position < 0)
        return std::string();
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, position);
    ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (!data)
        return std::string();
    // Built from pointer and length, since ASN.1 strings carry their own length. The bytes are
    // taken as stored, without converting the character set.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

void ZVN_SSL_Context::printCertificate(X509* certificate) {
    if (!certificate)
        return;
    printf("\nCertificate data:\n--------------------------------------------\n");
    if (X509_NAME* subject = X509_get_subject_name(certificate)) {
        BIO* bio = BIO_new(BIO_s_mem());
        if (bio) {
            X509_NAME_print_ex(bio, subject, 0, 0x1110317);
            char* text = nullptr;
            // The text belongs to the BIO and has no terminator, so it is copied by length before
            // the BIO is freed.
            const long length = BIO_get_mem_data(bio, &text);
            printf("CERT subject: %s\n",
                   std::string(text ? text : "", length > 0 ? length : 0).c_str());
            BIO_free(bio);
        }
    }
    if (X509_NAME* issuer = X509_get_issuer_name(certificate)) {
        printf("CERT cn: %s\n", nameEntryText(issuer, NID_commonName).c_str());
        printf("CERT  c: %s\n", nameEntryText(issuer, NID_countryName).c_str());
        printf("CERT  o: %s\n", nameEntryText(issuer, NID_organizationName).c_str());
    }
    // The call returns a decoded object that must be freed, or null when the certificate lacks the
    // extension and the section is skipped.
    if (auto* usage = static_cast<ASN1_BIT_STRING*>(
            X509_get_ext_d2i(certificate, NID_key_usage, nullptr, nullptr))) {
        static const char* const names[9] = {
            "digitalSignature", "nonRepudiation", "keyEncipherment",
            "dataEncipherment", "keyAgreement",   "keyCertSign",
            "cRLSign",          "encipherOnly",   "decipherOnly"};
        printf("CERT key_usage:");
        // The bit number indexes names, so the array must keep the bit order: bit 5 prints
        // keyCertSign.
        for (int bit = 0; bit < 9; ++bit)
            if (ASN1_BIT_STRING_get_bit(usage, bit))
                printf(" %s;", names[bit]);
        printf("\n");
        ASN1_BIT_STRING_free(usage);
    }
    if (auto* purposes = static_cast<EXTENDED_KEY_USAGE*>(
            X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr))) {
        printf("CERT ext_key_usage:");
        // Walks from the last entry to the first: with two purposes i is 1, then 0.
        for (int i = sk_ASN1_OBJECT_num(purposes); i-- > 0;) {
            const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes, i));
            printf(" %d:%s;", nid, OBJ_nid2sn(nid));
        }
        printf("\n");
        EXTENDED_KEY_USAGE_free(purposes);
    }
    if (auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = sk_GENERAL_NAME_num(names); i-- > 0;) {
            const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
            const char* label = n->type == GEN_EMAIL ? "GEN_EMAIL"
                                : n->type == GEN_DNS ? "GEN_DNS"
                                : n->type == GEN_URI ? "GEN_URI"
                                                     : nullptr;
            // The value is a union. The three labelled types hold an IA5 string in it; other types
            // are skipped because reading ia5 would misread them.
            if (!label)
                continue;
            const ASN1_IA5STRING* s = n->d.ia5;
            printf("CERT %s: %s\n", label,
                   std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<size_t>(ASN1_STRING_length(s)))
                       .c_str());
        }
        GENERAL_NAMES_free(names);
    }
    printf("--------------------------------------------\n");
    fflush(stdout);
}

// Used by the TLS layer when it connects: the client's check of its server.
bool zvn_ssl_configure_client(ZVN_SSL_Context* context, SSL* ssl) {
    if (!context || !ssl)
        return false;
    if (!context->verifiesPeer()) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    // With no callback of ours, OpenSSL's own verdict stands and a failed chain check ends the
    // handshake.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    const std::string& host = context->verifyHost();
    // Without a host name the chain is still verified, but not whom the certificate was issued to.
    if (host.empty())
        return true;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries and no server name is sent, since
    // SNI carries DNS names only.
    if (isAddressLiteral(host))
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The first call sets the name to check, the second the name to send; if either fails, the
    // result is false and onConnect fails the connection.
    return SSL_set1_host(ssl, host.c_str()) == 1 &&
           SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}
