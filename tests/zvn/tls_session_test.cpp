// The TLS layer in a chain whose reads and writes are recorded (no socket),
// against an OpenSSL client over memory buffers driven by the test: the
// handshake and its one ACCEPT, records larger than the layer's buffer, stale
// errors, the peer's close_notify, the orderly close and an invalid context.
#include "support/files.h"
#include "chain_test_util.h"
#include "tls_test_util.h"

#include "zvn/context.h"
#include "zvn/handle.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_ssl_context.h"
#include "zvn/zvn_ssl_session.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

using namespace chain_test;

namespace {

// The client end: an SSL object over two memory BIOs.
class Peer {
public:
    Peer() {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in_, -1);
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    ~Peer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    void input(const std::string& bytes) {
        if (!bytes.empty())
            BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
    }
    std::string output() {
        std::string out;
        char buf[4096];
        int n;
        while ((n = BIO_read(out_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    bool handshake() { return SSL_do_handshake(ssl_) == 1; }
    std::string seal(const std::string& plain) {
        size_t n = 0;
        EXPECT_EQ(SSL_write_ex(ssl_, plain.data(), plain.size(), &n), 1);
        return output();
    }
    std::string open() {
        std::string out;
        char buf[16384];
        size_t n = 0;
        while (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1)
            out.append(buf, n);
        ERR_clear_error();
        return out;
    }
    SSL* ssl() { return ssl_; }

private:
    SSL_CTX* ctx_;
    SSL* ssl_;
    BIO* in_;
    BIO* out_;
};

class TlsSession : public ChainFixture {
protected:
    static void SetUpTestSuite() {
        char templ[] = "/tmp/vo_tls_session_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        bool ok = false;
        std::string out = tls_test::makeCertificate(dir_, "server", &ok);
        ASSERT_TRUE(ok) << out;
    }
    static void TearDownTestSuite() { vo_test::remove_tree(dir_); }

    void build(const char* method = "SSL/TLS_SERVER") {
        testing::internal::CaptureStderr();
        tls_ = std::make_unique<ZVN_SSL_Context>((dir_ + "/server.pem").c_str(),
                                                 (dir_ + "/server.key").c_str(), method, nullptr);
        testing::internal::GetCapturedStderr();
        parms_.addSSL(tls_.get());
        attach(&parms_);
    }
    ZVN_SSL_Session* layer() { return static_cast<ZVN_SSL_Session*>(chain()->layerAt(0)); }

    // The bytes of the writes posted since the last call; their ids are kept
    // for completeWrites.
    std::string newWrites() {
        std::string out;
        std::vector<Posted> posted = recorder().posted();
        for (; taken_ < posted.size(); ++taken_) {
            if (posted[taken_].type != WRITE)
                continue;
            out += posted[taken_].data;
            writeIds_.push_back(posted[taken_].messageId);
        }
        return out;
    }
    void completeWrites() {
        std::vector<uint64_t> ids;
        ids.swap(writeIds_);
        for (uint64_t id : ids)
            complete(WRITE, std::string(), 0, id);
    }

    // Runs the handshake to its end: the client's flights as network READs,
    // the layer's flights (and their completions) back to the client.
    void handshake() {
        complete(ACCEPT);
        for (int round = 0; round < 10; ++round) {
            const bool done = peer_.handshake();
            const std::string flight = peer_.output();
            if (!flight.empty())
                complete(READ, flight);
            const std::string answer = newWrites();
            completeWrites();
            peer_.input(answer);
            if (done && (layer()->flags & LPF_ESTABLISHED))
                break;
        }
        ASSERT_TRUE(layer()->flags & LPF_ESTABLISHED);
        peer_.open(); // the session tickets
    }
    size_t events() { return recorder().events().size(); }

    static inline std::string dir_;
    std::unique_ptr<ZVN_SSL_Context> tls_;
    Logical_Protocols_Parms parms_;
    Peer peer_;
    size_t taken_ = 0;
    std::vector<uint64_t> writeIds_;
};

TEST(TlsBlockSize, ReadsCoverWholeRecords) {
    testing::internal::CaptureStderr();
    ZVN_SSL_Session session(nullptr, nullptr);
    testing::internal::GetCapturedStderr();
    const uint64_t cases[][2] = {{0, 17408},     {100, 17408},   {17408, 17408},
                                 {17409, 34816}, {20480, 34816}, {34816, 52224}};
    for (const auto& c : cases)
        EXPECT_EQ(session.blockSize(c[0]), c[1]) << c[0];
}

TEST_F(TlsSession, TheLayersAboveGetOneAcceptOnceTheHandshakeIsDone) {
    build();
    complete(ACCEPT);
    EXPECT_EQ(events(), 0u);
    EXPECT_EQ(recorder().readsPosted(), 1u);
    // A ClientHello cut in two: the first part asks for more by itself.
    peer_.handshake();
    const std::string hello = peer_.output();
    complete(READ, hello.substr(0, 7));
    EXPECT_EQ(recorder().readsPosted(), 2u);
    EXPECT_EQ(newWrites(), "");
    complete(READ, hello.substr(7));
    const std::string flight = newWrites();
    EXPECT_FALSE(flight.empty());
    completeWrites();
    peer_.input(flight);
    ASSERT_TRUE(peer_.handshake());
    complete(READ, peer_.output());
    ASSERT_EQ(events(), 1u);
    EXPECT_EQ(recorder().events()[0].type, ACCEPT);
    EXPECT_EQ(recorder().events()[0].ioResult, 0);
    // The layer's own records (the tickets) complete without an event; a
    // write of the application completes with one.
    peer_.input(newWrites());
    completeWrites();
    EXPECT_EQ(events(), 1u);
    asEvent([&](Context_t* c) {
        EXPECT_EQ(c->write(handleId_, "ping", 4), 0);
        return EVALUATE_WAIT;
    });
    peer_.input(newWrites());
    EXPECT_EQ(peer_.open(), "ping");
    completeWrites();
    ASSERT_EQ(events(), 2u);
    EXPECT_EQ(recorder().events()[1].type, WRITE);
}

TEST_F(TlsSession, LargeReadGoesUpInBufferSizedPiecesThenReadsTheNetworkAgain) {
    build();
    handshake();
    const size_t before = events();
    const std::string plain = std::string(16384, 'a') + std::string(16384, 'b') + "tail";
    ASSERT_EQ(appRead(20480), 0);
    const size_t readsBefore = recorder().readsPosted();
    complete(READ, peer_.seal(plain));
    ASSERT_TRUE(recorder().waitEvents(before + 1));
    // Each further application read is served from what the layer holds.
    for (size_t piece = 1; piece < 3; ++piece) {
        ASSERT_EQ(appRead(20480), 0);
        ASSERT_TRUE(recorder().waitEvents(before + 1 + piece));
        EXPECT_TRUE(waitPoolIdle());
    }
    std::vector<Event> all = recorder().events();
    ASSERT_EQ(all.size(), before + 3);
    EXPECT_EQ(all[before].data, std::string(16384, 'a'));
    EXPECT_EQ(all[before + 1].data, std::string(16384, 'b'));
    EXPECT_EQ(all[before + 2].data, "tail");
    EXPECT_EQ(recorder().readsPosted(), readsBefore);
    // Nothing is held any more: the next read goes to the network, once.
    ASSERT_EQ(appRead(20480), 0);
    EXPECT_TRUE(waitPoolIdle());
    EXPECT_EQ(recorder().readsPosted(), readsBefore + 1);
    EXPECT_EQ(events(), before + 3);
}

// The application answers each READ at once and asks for the next one, as
// the HTTP layer does. Records that come in one network read go up as one
// READ, and the read asked for while it goes up is posted on the network at
// once (no pass of the layer's own comes between).
TEST_F(TlsSession, RecordsOfOneReadGoUpTogetherAndTheNextReadGoesStraightOut) {
    build();
    handshake();
    ASSERT_EQ(appRead(20480), 0);
    ASSERT_TRUE(waitPoolIdle());
    const size_t before = events();
    const size_t readsBefore = recorder().readsPosted();
    size_t readsInTheEvent = 0;
    manager_->handler = [&](Context_t* c, Message_s* m) {
        if (m->type_ == READ && m->bytesTransferred_ > 0) {
            EXPECT_EQ(c->write(handleId_, "answer", 6), 0);
            EXPECT_EQ(c->read(handleId_, 20480), 0);
            readsInTheEvent = recorder().readsPosted();
        }
        return EVALUATE_WAIT;
    };
    // Sealed in order: each record has its sequence number.
    std::string records;
    for (const char* part : {"one ", "two ", "three"})
        records += peer_.seal(part);
    complete(READ, records);
    EXPECT_TRUE(waitPoolIdle());
    ASSERT_EQ(events(), before + 1);
    EXPECT_EQ(recorder().events()[before].data, "one two three");
    EXPECT_EQ(readsInTheEvent, readsBefore + 1);
    EXPECT_EQ(recorder().readsPosted(), readsBefore + 1);
    peer_.input(newWrites());
    EXPECT_EQ(peer_.open(), "answer");

    // A record cut in two: the first part is kept by OpenSSL and the next
    // read goes to the network; the whole record goes up once.
    const std::string record = peer_.seal("split record");
    complete(READ, record.substr(0, 9));
    EXPECT_TRUE(waitPoolIdle());
    EXPECT_EQ(events(), before + 1);
    EXPECT_EQ(recorder().readsPosted(), readsBefore + 2);
    complete(READ, record.substr(9));
    EXPECT_TRUE(waitPoolIdle());
    ASSERT_EQ(events(), before + 2);
    EXPECT_EQ(recorder().events()[before + 1].data, "split record");
    EXPECT_EQ(recorder().readsPosted(), readsBefore + 3);
    manager_->handler = nullptr;
}

// What ends the stream behind data in the same read comes after the data has
// gone up: the peer's close_notify as the end of the stream (answered), a
// broken record as the failure of the connection.
class TlsSessionEnd : public TlsSession, public ::testing::WithParamInterface<bool> {};

TEST_P(TlsSessionEnd, AnEndBehindDataInTheSameReadComesAfterTheData) {
    const bool closeNotify = GetParam();
    build();
    handshake();
    ASSERT_EQ(appRead(20480), 0);
    ASSERT_TRUE(waitPoolIdle());
    manager_->handler = [&](Context_t* context, Message_s* m) {
        if (m->type_ == READ && m->bytesTransferred_ > 0) {
            // An answer goes out in front of the close_notify; behind a broken
            // record the connection takes no more.
            EXPECT_EQ(context->write(handleId_, "answer", 6), closeNotify ? 0 : 8);
            EXPECT_EQ(context->read(handleId_, 20480), 0);
        }
        return EVALUATE_WAIT;
    };
    const size_t before = events();
    std::string input = peer_.seal("last request");
    if (closeNotify) {
        SSL_shutdown(peer_.ssl());
        input += peer_.output();
    } else {
        input += std::string("\x17\x03\x03\x00\x05garbage", 12);
    }
    complete(READ, input);
    ASSERT_TRUE(recorder().waitEvents(before + 2));
    EXPECT_TRUE(waitPoolIdle());
    const std::vector<Event> all = recorder().events();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].type, READ);
    EXPECT_EQ(all[before].data, "last request");
    if (closeNotify) {
        EXPECT_EQ(all[before + 1].type, READ);
        EXPECT_EQ(all[before + 1].ioResult, 0);
        EXPECT_EQ(all[before + 1].data, "");
        peer_.input(newWrites());
        EXPECT_EQ(peer_.open(), "answer");
        EXPECT_TRUE(SSL_get_shutdown(peer_.ssl()) & SSL_RECEIVED_SHUTDOWN);
    } else {
        EXPECT_NE(all[before + 1].ioResult, 0);
        EXPECT_TRUE(layer()->failed);
        // The alert went; closing sends nothing more.
        newWrites();
        asEvent([&](Context_t*) {
            layer()->close();
            return EVALUATE_WAIT;
        });
        EXPECT_EQ(newWrites(), "");
    }
    manager_->handler = nullptr;
}

INSTANTIATE_TEST_SUITE_P(CloseNotifyOrBrokenRecord, TlsSessionEnd, ::testing::Bool());

TEST_F(TlsSession, StaleErrorOnTheThreadDoesNotFailADataStep) {
    build();
    handshake();
    ASSERT_EQ(appRead(20480), 0);
    const size_t before = events();
    const std::string record = peer_.seal("data");
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH); // left behind by someone else
    complete(READ, record);
    ASSERT_EQ(events(), before + 1);
    EXPECT_EQ(recorder().events()[before].data, "data");
    EXPECT_EQ(recorder().events()[before].ioResult, 0);
    EXPECT_FALSE(layer()->failed);
}

TEST_F(TlsSession, PeersCloseNotifyIsAnsweredAndEndsLikeTheStream) {
    build();
    handshake();
    const size_t before = events();
    SSL_shutdown(peer_.ssl());
    complete(READ, peer_.output());
    ASSERT_EQ(events(), before + 1);
    const Event end = recorder().events()[before];
    EXPECT_EQ(end.type, READ);
    EXPECT_EQ(end.ioResult, 0);
    EXPECT_EQ(end.data, "");
    peer_.input(newWrites());
    peer_.open();
    EXPECT_TRUE(SSL_get_shutdown(peer_.ssl()) & SSL_RECEIVED_SHUTDOWN);
    // Closing afterwards sends nothing more.
    asEvent([&](Context_t*) {
        layer()->close();
        return EVALUATE_WAIT;
    });
    EXPECT_EQ(newWrites(), "");
}

TEST_F(TlsSession, OrderlyCloseSendsCloseNotifyAFailedOneNothing) {
    build();
    handshake();
    asEvent([&](Context_t*) {
        layer()->close();
        return EVALUATE_WAIT;
    });
    peer_.input(newWrites());
    peer_.open();
    EXPECT_TRUE(SSL_get_shutdown(peer_.ssl()) & SSL_RECEIVED_SHUTDOWN);
}

TEST_F(TlsSession, BrokenRecordFailsTheConnectionAndItsCloseSendsNothing) {
    build();
    handshake();
    const size_t before = events();
    complete(READ, std::string("\x17\x03\x03\x00\x05garbage", 12));
    ASSERT_EQ(events(), before + 1);
    EXPECT_NE(recorder().events()[before].ioResult, 0);
    EXPECT_TRUE(layer()->failed);
    newWrites(); // the alert
    asEvent([&](Context_t*) {
        layer()->close();
        return EVALUATE_WAIT;
    });
    EXPECT_EQ(newWrites(), "");
}

TEST_F(TlsSession, InvalidContextFailsTheAcceptAndWritesNothing) {
    build("SSLv3");
    EXPECT_FALSE(tls_->isValid());
    complete(ACCEPT);
    ASSERT_EQ(events(), 1u);
    EXPECT_EQ(recorder().events()[0].type, ACCEPT);
    EXPECT_EQ(recorder().events()[0].ioResult, SSL_ERROR_SSL);
    EXPECT_EQ(recorder().posted().size(), 0u);
    EXPECT_EQ(layer()->makeMessage("x", 1), 8);
}

// With the data trace on, every BIO record names the handle and message of the
// event and all four counters of both BIOs (each query in its two forms, which
// agree).
TEST_F(TlsSession, TraceRecordsShowEveryBioCounterOfBothBios) {
    build();
    zvn_trace_data_flag = 1;
    handshake();
    zvn_trace_data_flag = 0;
    const std::string file = zvn_trace_file_name();
    zvn_close_trace_log();
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    std::remove(file.c_str());
    // The counters of one BIO; pending and wpending are groups first and second.
    auto bio = [](int first, int second) {
        return "buffer size = \\d+, BIO_pending = (\\d+), BIO_ctrl_pending = \\" +
               std::to_string(first) + ", BIO_wpending = (\\d+), BIO_ctrl_wpending = \\" +
               std::to_string(second);
    };
    const std::regex record(
        "context\\([^)]*\\):id\\(\\d+\\), Handle\\(\\d+\\), Message ID\\(\\d+\\), "
        "SSL Session: [^\\n]*\\n\\tBio Controls [^\\n]*\\n\\t\\tBio Recv: " +
        bio(1, 2) + "\\n\\t\\tBio Send: " + bio(3, 4) + "\\n");
    const std::string all = text.str();
    EXPECT_NE(
        std::distance(std::sregex_iterator(all.begin(), all.end(), record), std::sregex_iterator()),
        0)
        << all.substr(0, 2000);
    EXPECT_NE(all.find("Bio Controls After handshaking"), std::string::npos);
}

} // namespace
