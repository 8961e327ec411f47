// A framing echo server over real TCP on 127.0.0.1: every accepted connection
// carries a chain with the framing layer, and the application echoes each frame
// it gets. Plain sockets on the far side send frames in every kind of piece.
#include "zvn/context_manager.h"
#include "zvn/engine.h"
#include "support/loopback.h"
#include "zvn/logical_protocols.h"
#include "zvn/lp_zorvan.h"
#include "zvn/zvn_log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// An upper limit for a wait, not a delay: wait_for returns as soon as its condition holds, so only
// a failing test spends the full 20 seconds.
constexpr auto kBound = std::chrono::seconds(20);

// Counters shared by the echo contexts of one manager and the test that waits on them. m guards
// the four counts, and cv is signalled after each change so that a waiter looks at them again.
struct EchoLog {
    std::mutex m;
    std::condition_variable cv;
    int accepts = 0;
    int frames = 0;
    int peerCloses = 0;
    int errors = 0;
};

// Keeps one read outstanding per connection: ACCEPT asks for the first frame, and each READ writes
// its payload back before it asks for the next. That order keeps the echoes in the order of the
// frames.
class EchoContext : public Context_t {
public:
    EchoContext(Context_Manager_t* manager, EchoLog* log) : Context_t(manager), log_(log) {}

    Context_Evaluate_e OnMessage(Message_s* m) override {
        const uint64_t handleId = m->handleId_;
        // The result is tested before the type because a layer failure after the connection was
        // announced arrives as another ACCEPT, with a nonzero result. Switching on the type first
        // would count it as a new connection and post a read on it.
        if (m->ioResult_ != 0) {
            note([&] { ++log_->errors; });
            return EVALUATE_CLOSE;
        }
        switch (m->type_) {
        case ACCEPT:
            note([&] { ++log_->accepts; });
            return read(handleId, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        case READ:
            // No bytes is taken as the end of the peer's stream. An empty frame also comes up as a
            // READ without bytes, so the tests here send payloads of at least one byte; an empty
            // one would close the connection.
            if (m->bytesTransferred_ == 0) {
                note([&] { ++log_->peerCloses; });
                return EVALUATE_CLOSE;
            }
            // Counted before the echo is written, so a client that has received the echo can rely
            // on the frame being in the log.
            note([&] { ++log_->frames; });
            // One frame in, the same payload out as one frame.
            if (write(handleId, m->buffer_, m->bytesTransferred_) != 0)
                return EVALUATE_ERROR;
            return read(handleId, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        default:
            return EVALUATE_WAIT;
        }
    }
    uint8_t kind() const override { return 0; }

private:
    // Runs the change under the lock and wakes the waiters. The change is finished before note
    // returns, so the lambdas may capture locals by reference, but they must not lock m again.
    template <class F> void note(F change) {
        std::lock_guard<std::mutex> g(log_->m);
        change();
        log_->cv.notify_all();
    }
    EchoLog* log_;
};

// The other end in the library too: an outgoing connection with the framing
// layer that sends its frames once connected and collects the answers.
struct ClientLog {
    std::mutex m;
    std::condition_variable cv;
    int connects = 0;
    // A starting value that differs from success, so a CONNECT that never came is not mistaken for
    // one that ended with 0.
    int32_t connectResult = -100;
    std::vector<std::string> frames;
    // Must be filled before the connection is started: the context copies it when CONNECT arrives
    // and does not look at it again.
    std::vector<std::string> toSend;
};

class ClientContext : public Context_t {
public:
    ClientContext(Context_Manager_t* manager, ClientLog* log) : Context_t(manager), log_(log) {}

    Context_Evaluate_e OnMessage(Message_s* m) override {
        const uint64_t handleId = m->handleId_;
        if (m->type_ == CONNECT) {
            // A copy taken under the lock, so that the writes below run without holding it and the
            // test can read the log meanwhile.
            std::vector<std::string> toSend;
            {
                std::lock_guard<std::mutex> g(log_->m);
                ++log_->connects;
                log_->connectResult = m->ioResult_;
                toSend = log_->toSend;
                log_->cv.notify_all();
            }
            if (m->ioResult_ != 0)
                return EVALUATE_CLOSE;
            // The writes follow each other without waiting for completions. Each call becomes one
            // frame, so three payloads give three echoes to collect.
            for (const std::string& payload : toSend)
                if (write(handleId, payload.data(), payload.size()) != 0)
                    return EVALUATE_ERROR;
            return read(handleId, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        }
        // Collects a frame and asks for the next. A failed or empty READ falls through to
        // EVALUATE_WAIT without a new read, which leaves closing to the test.
        if (m->type_ == READ && m->ioResult_ == 0 && m->bytesTransferred_ > 0) {
            {
                std::lock_guard<std::mutex> g(log_->m);
                log_->frames.emplace_back(m->buffer_, m->bytesTransferred_);
                log_->cv.notify_all();
            }
            return read(handleId, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        }
        return EVALUATE_WAIT;
    }
    uint8_t kind() const override { return 'C'; }

private:
    ClientLog* log_;
};

class EchoManager : public Context_Manager_t {
public:
    using Context_Manager_t::Context_Manager_t;
    // The kind byte selects the side: 'C' gives the outgoing client and every other value the echo
    // server. It has to agree with what the contexts return from kind().
    Context_t* createContext(uint8_t kind) override {
        if (kind == 'C')
            return new ClientContext(this, &client);
        return new EchoContext(this, &log);
    }
    // The contexts keep plain pointers to these two logs, so the manager has to outlive the
    // contexts it creates.
    EchoLog log;
    ClientLog client;
};

using vo_test::recv_exact;
using vo_test::send_all;

int connectClient(int port) {
    return vo_test::connect_loopback(port);
}

// A frame with the given width byte (0: the writer's own choice).
std::string frame(const std::string& payload, unsigned width = 0) {
    // Nine bytes hold the longest head: one width byte and eight length bytes.
    unsigned char head[9];
    unsigned n = LP_ZORVAN::writeHeader(payload.size(), head);
    std::string out(reinterpret_cast<char*>(head), n);
    // A forced width replaces the writer's head with the width byte and the length, highest byte
    // first. "a" with width 2 becomes 02 00 01 'a', where the writer would choose 01 01 'a'. The
    // width must be large enough for the length, since higher bytes would be dropped: 200000 is
    // 0x30D40 and fits in four.
    if (width != 0) {
        out.assign(1, static_cast<char>(width));
        for (unsigned i = 0; i < width; ++i)
            out.push_back(
                static_cast<char>(static_cast<uint64_t>(payload.size()) >> (8 * (width - 1 - i))));
    }
    return out + payload;
}

// Reads one frame: its width byte and payload; false when the stream ends.
bool readFrame(int fd, unsigned* width, std::string* payload) {
    unsigned char w = 0;
    if (!recv_exact(fd, reinterpret_cast<char*>(&w), 1) || (w != 1 && w != 2 && w != 4 && w != 8))
        return false;
    // The width was checked to be 1, 2, 4 or 8, so the length bytes fit.
    unsigned char len[8];
    if (!recv_exact(fd, reinterpret_cast<char*>(len), w))
        return false;
    // Puts the length together from the highest byte down: 01 2C gives 1, then 1 * 256 + 44 = 300.
    uint64_t n = 0;
    for (unsigned i = 0; i < w; ++i)
        n = (n << 8) | len[i];
    payload->assign(static_cast<size_t>(n), '\0');
    *width = w;
    // An empty frame is complete with its head, so nothing more is read from the socket for it.
    return n == 0 || recv_exact(fd, payload->data(), payload->size());
}

// Repeatable bytes that show lost, repeated or shifted data. i * 131 alone would repeat every 256
// bytes; i / 1000 moves the values on after each 1000. Seed 1 starts with 17, then 131 + 17 = 148.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 17 + i / 1000) & 0xFF);
    return s;
}

// Each test gets its own engine, manager and logs, so the counts start at zero. A test calls
// listen() first and then connects to the port it returns.
class FramingEcho : public ::testing::Test {
protected:
    void SetUp() override {
        // The bad-frame reports go nowhere instead of into a log file.
        zvn_log_init(
            0x0F, false, [](const char*, unsigned) {}, 0, 0);
        engine_ = std::make_unique<Zvn_Engine_t>();
        manager_ = engine_->makeManager<EchoManager>();
        parms_.addZorvan();
    }

    void TearDown() override {
        // Runs before the engine is destroyed. The manager belongs to the engine, so the pointer
        // to it is dropped here as well.
        EXPECT_TRUE(engine_->shutdown()) << "socket operations still in flight";
        manager_ = nullptr;
    }

    // Starts the listener on a free port (picked by the system for a probe socket).
    int listen() {
        // Another process can take the port between closing the probe and starting the listener.
        // Result 10048 therefore leads to another attempt with a newly picked port. Any other
        // nonzero result is returned negated, so a positive code fails the caller's ASSERT_GT and
        // shows in its message; 0 means that 20 attempts were used up.
        for (int attempt = 0; attempt < 20; ++attempt) {
            int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The port stays zero, which makes bind pick a free one; getsockname then writes the
            // picked port back into the same structure.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(a);
            if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                if (probe >= 0)
                    ::close(probe);
                continue;
            }
            ::close(probe);
            const int port = ntohs(a.sin_port);
            const int result = manager_->start(port, 0, &parms_);
            if (result == 0)
                return port;
            if (result != 10048)
                return -result;
        }
        return 0;
    }

    // The predicate runs with the log's mutex held, so it may read the counters directly but must
    // not lock them. The result is false if the condition still does not hold after kBound.
    bool waitLog(const std::function<bool(EchoLog&)>& pred) {
        EchoLog& log = manager_->log;
        std::unique_lock<std::mutex> lk(log.m);
        return log.cv.wait_for(lk, kBound, [&] { return pred(log); });
    }

    // Declared before engine_ and so destroyed after it, because listeners and handles are given
    // its address.
    Logical_Protocols_Parms parms_;
    std::unique_ptr<Zvn_Engine_t> engine_;
    EchoManager* manager_ = nullptr; // the engine's
};

TEST_F(FramingEcho, FramesInAnyPiecesComeBackOneByOne) {
    const int port = listen();
    ASSERT_GT(port, 0);
    int fd = connectClient(port);
    ASSERT_GE(fd, 0);

    struct Sent {
        std::string payload;
        unsigned width; // as the client writes it
    };
    // Widths larger than needed check that the reader accepts them and the echo does not copy
    // them: "xyz" goes out with eight length bytes and comes back with one.
    const std::vector<Sent> sent = {
        {"hello", 0},           {"xyz", 8}, {pattern(300, 1), 0},
        {pattern(70000, 2), 0}, {"a", 2},   {pattern(200000, 3), 4},
    };
    std::string stream;
    for (const Sent& s : sent)
        stream += frame(s.payload, s.width);

    // Reads while the main thread still sends. About 270 KB travel each way, and if nobody took
    // the echoes, both sides could end up blocked on full socket buffers.
    std::thread reader([&] {
        for (size_t i = 0; i < sent.size(); ++i) {
            unsigned width = 0;
            std::string payload;
            if (!readFrame(fd, &width, &payload)) {
                ADD_FAILURE() << "frame " << i << " did not come back";
                return;
            }
            EXPECT_EQ(payload, sent[i].payload) << "frame " << i;
            // The echo is written with the smallest width.
            EXPECT_EQ(width, LP_ZORVAN::headerWidth(payload.size())) << "frame " << i;
        }
    });
    // The first frames one byte per send, then the rest in uneven pieces:
    // heads split, several frames in one send.
    size_t offset = 0;
    // Twelve bytes cover the whole first frame, 1 + 1 + 5 bytes, and the first five of the nine
    // head bytes of the second.
    for (; offset < 12; ++offset)
        ASSERT_TRUE(send_all(fd, stream.substr(offset, 1)));
    // The sizes run 7, 38, 193, 968 and so on; the remainder keeps a piece at 40011 bytes or less.
    size_t piece = 7;
    while (offset < stream.size()) {
        const size_t n = std::min(stream.size() - offset, piece);
        ASSERT_TRUE(send_all(fd, stream.substr(offset, n)));
        offset += n;
        piece = piece * 5 % 40009 + 3;
    }
    // The reader uses fd, so it has to finish before the socket is closed. The close is what gives
    // the server the READ without bytes that is waited for next.
    reader.join();
    ::close(fd);
    EXPECT_TRUE(waitLog([](EchoLog& l) { return l.peerCloses == 1; }));
    std::lock_guard<std::mutex> g(manager_->log.m);
    EXPECT_EQ(manager_->log.accepts, 1);
    EXPECT_EQ(manager_->log.frames, static_cast<int>(sent.size()));
    EXPECT_EQ(manager_->log.errors, 0);
}

TEST_F(FramingEcho, ManyFramesInOneSendFromSeveralClients) {
    const int port = listen();
    ASSERT_GT(port, 0);
    constexpr int kClients = 4;
    constexpr int kFrames = 50;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            int fd = connectClient(port);
            if (fd < 0) {
                ADD_FAILURE() << "client " << c << " could not connect";
                return;
            }
            // Every frame in one send: all but the first come from held bytes.
            std::string stream;
            std::vector<std::string> payloads;
            for (int i = 0; i < kFrames; ++i) {
                // Lengths run from 1 to 600, so no frame is empty. Length and seed depend on
                // client and index, so frames with the same index differ between clients and an
                // echo sent to the wrong connection is noticed.
                payloads.push_back(pattern(1 + (i * 97 + c * 13) % 600, c * 100 + i));
                stream += frame(payloads.back());
            }
            EXPECT_TRUE(send_all(fd, stream));
            for (int i = 0; i < kFrames; ++i) {
                unsigned width = 0;
                std::string payload;
                if (!readFrame(fd, &width, &payload)) {
                    // Leaving the loop still reaches the close below, so the wait for the peer
                    // closes does not run into its limit because of one bad frame.
                    ADD_FAILURE() << "client " << c << " frame " << i << " did not come back";
                    break;
                }
                EXPECT_EQ(payload, payloads[i]) << "client " << c << " frame " << i;
            }
            ::close(fd);
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_TRUE(waitLog([](EchoLog& l) { return l.peerCloses == kClients; }));
    std::lock_guard<std::mutex> g(manager_->log.m);
    EXPECT_EQ(manager_->log.frames, kClients * kFrames);
}

TEST_F(FramingEcho, OutgoingConnectionWithTheLayerTalksToTheEchoServer) {
    const int port = listen();
    ASSERT_GT(port, 0);
    const std::vector<std::string> payloads = {"client hello", pattern(100000, 9), "bye"};
    // Set without the lock, which is possible because no client context exists yet.
    manager_->client.toSend = payloads;
    Context_t* c = manager_->acquireContext(nullptr, 'C');
    ASSERT_NE(c, nullptr);
    const uint64_t handleId = c->openHandle(&parms_, HND_KIND_TCP);
    ASSERT_NE(handleId, 0u);
    // Zero says that the attempt was started. Its outcome comes with the CONNECT message and is
    // checked through connectResult below.
    ASSERT_EQ(c->connect(handleId, "127.0.0.1", static_cast<uint64_t>(port), false), 0);
    {
        // The lock ends with this block, before the context is closed, so a message handled during
        // the close can still take it.
        ClientLog& log = manager_->client;
        std::unique_lock<std::mutex> lk(log.m);
        ASSERT_TRUE(log.cv.wait_for(lk, kBound, [&] { return log.frames.size() >= 3; }))
            << "frames back: " << log.frames.size();
        EXPECT_EQ(log.connects, 1);
        EXPECT_EQ(log.connectResult, 0);
        EXPECT_EQ(log.frames, payloads);
    }
    c->close();
    EXPECT_TRUE(waitLog([](EchoLog& l) { return l.peerCloses == 1; }));
}

TEST_F(FramingEcho, BadWidthClosesTheConnection) {
    const int port = listen();
    ASSERT_GT(port, 0);
    int fd = connectClient(port);
    ASSERT_GE(fd, 0);
    // A good frame first shows that the connection works and has been announced, so the later
    // failure is due to the width alone.
    ASSERT_TRUE(send_all(fd, frame("ok")));
    unsigned width = 0;
    std::string payload;
    ASSERT_TRUE(readFrame(fd, &width, &payload));
    EXPECT_EQ(payload, "ok");
    // Width 3 is not one of 1, 2, 4 and 8. The layer judges a head once it has four bytes, so four
    // are sent. The explicit size is needed because the string would otherwise end at the first
    // zero byte.
    ASSERT_TRUE(send_all(fd, std::string("\x03\x00\x00\x07", 4)));
    char c;
    // Either end of the stream counts: 0 for an orderly close, -1 for a reset. A byte received
    // would mean that something was echoed for the bad frame.
    EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "the server closes the connection";
    ::close(fd);
    EXPECT_TRUE(waitLog([](EchoLog& l) { return l.errors == 1; }))
        << "the application learns of it through an ACCEPT with error 12";
}

} // namespace
