// The TCP transport under the engine: a context manager listening on a real
// loopback port, contexts that accept, connect, read and write, and the
// shutdown order of the programs (stop the manager, close the handles, wait
// for the socket operations, delete the pools).
#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/message.h"
#include "zvn/sys/wsa_socket_functions.h"

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "platform/threadpool.h"
#include "support/loopback.h"
#include "support/port_holder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kBound = std::chrono::seconds(20);
constexpr uint8_t kServerKind = 0;
constexpr uint8_t kClientKind = 'C';

struct Event {
    int type;
    int32_t ioResult;
    uint64_t bytes;
    uint64_t handleId;
    uint8_t kind;
    bool buffered; // the message came with its buffer
};

// Everything the contexts saw, for the test thread to wait on.
class Recorder {
public:
    void add(const Event& e, const char* data) {
        std::lock_guard<std::mutex> l(m_);
        events_.push_back(e);
        if (e.type == READ && e.ioResult == 0 && data && e.kind == kServerKind)
            received_.append(data, e.bytes);
        cv_.notify_all();
    }
    bool wait(const std::function<bool(const std::vector<Event>&, const std::string&)>& pred) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, kBound, [&] { return pred(events_, received_); });
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> l(m_);
        return events_;
    }
    // The bytes the server contexts read.
    std::string received() {
        std::lock_guard<std::mutex> l(m_);
        return received_;
    }
    // A server context posted a read under the message id.
    void addRead(uint64_t messageId) {
        std::lock_guard<std::mutex> l(m_);
        reads_.push_back(messageId);
        cv_.notify_all();
    }
    bool waitReads(size_t n) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, kBound, [&] { return reads_.size() >= n; });
    }
    std::vector<uint64_t> reads() {
        std::lock_guard<std::mutex> l(m_);
        return reads_;
    }
    void noteOverlap() { overlap_ = true; }
    // Whether a context's handler was ever entered while it ran already.
    bool overlapped() const { return overlap_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::string received_;
    std::vector<uint64_t> reads_;
    std::atomic<bool> overlap_{false};
};

size_t count_of(const std::vector<Event>& events, int type, uint8_t kind) {
    return std::count_if(events.begin(), events.end(),
                         [&](const Event& e) { return e.type == type && e.kind == kind; });
}

class TestManager;

// Server contexts read, echo when asked to, and close at the end of the stream;
// client contexts hand their events to the test's handler.
class TestContext : public Context_t {
public:
    TestContext(TestManager* manager, uint8_t kind);
    uint8_t kind() const override { return kind_; }
    Context_Evaluate_e OnMessage(Message_s* message) override;

private:
    // The server's next read of 20480 bytes (its message id recorded when the
    // test asks for it).
    int readNext(uint64_t handleId);

    TestManager* tm_;
    uint8_t kind_;
    std::atomic<int> inside_{0};
};

class TestManager : public Context_Manager_t {
public:
    TestManager(Message_Pool_t* m, Handle_Pool_t* h) : Context_Manager_t(m, h) {}
    Context_t* createContext(uint8_t kind) override { return new TestContext(this, kind); }

    Recorder rec;
    bool echo = false;
    bool recordReads = false;
    std::function<Context_Evaluate_e(TestContext*, Message_s*)> onClient;
};

TestContext::TestContext(TestManager* manager, uint8_t kind)
    : Context_t(manager), tm_(manager), kind_(kind) {}

int TestContext::readNext(uint64_t handleId) {
    if (!tm_->recordReads)
        return read(handleId, 20480);
    uint64_t messageId = 0;
    const int result = postRead(tm_->findHandle(handleId), &messageId, 20480);
    if (result == 0)
        tm_->rec.addRead(messageId);
    return result;
}

Context_Evaluate_e TestContext::OnMessage(Message_s* message) {
    struct Inside {
        TestContext* self;
        explicit Inside(TestContext* c) : self(c) {
            if (self->inside_.fetch_add(1) != 0)
                self->tm_->rec.noteOverlap();
        }
        ~Inside() { self->inside_.fetch_sub(1); }
    } inside(this);
    Event e{
        message->type_, message->ioResult_,         message->bytesTransferred_, message->handleId_,
        kind_,          message->buffer_ != nullptr};
    tm_->rec.add(e, message->buffer_);
    if (kind_ == kClientKind)
        return tm_->onClient ? tm_->onClient(this, message) : EVALUATE_WAIT;
    switch (message->type_) {
    case ACCEPT:
        if (message->ioResult_ != 0)
            return EVALUATE_CLOSE;
        return readNext(message->handleId_) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
    case READ:
        if (message->ioResult_ != 0 || message->bytesTransferred_ == 0)
            return EVALUATE_CLOSE;
        if (tm_->echo &&
            write(message->handleId_, message->buffer_, message->bytesTransferred_) != 0)
            return EVALUATE_ERROR;
        return readNext(message->handleId_) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
    case WRITE:
        return message->ioResult_ == 0 ? EVALUATE_WAIT : EVALUATE_CLOSE;
    default:
        return EVALUATE_WAIT;
    }
}

// A loopback client with bounded waits.
class RawClient : public vo_test::LoopbackSocket {
public:
    explicit RawClient(int port) : LoopbackSocket(port) {}
    // Up to n bytes: fewer when the stream ends or the bound runs out first.
    std::string receive(size_t n) {
        auto until = Clock::now() + kBound;
        while (pending().size() < n && fill(until)) {
        }
        std::string out = pending().substr(0, n);
        pending().erase(0, out.size());
        return out;
    }
    void shutdownWrite() { ::shutdown(fd(), SHUT_WR); }
    uint16_t localPort() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
};

int free_port() {
    platform::FreePort p = platform::pick_free_tcp_port();
    EXPECT_GT(p.port, 0);
    return p.port;
}

class TcpTransport : public ::testing::Test {
protected:
    void SetUp() override {
        messages_ = new Message_Pool_t();
        handles_ = new Handle_Pool_t();
        manager_ = new TestManager(messages_, handles_);
    }
    void TearDown() override {
        if (manager_)
            shutdown();
    }
    // The transport's own steps, with a look at the messages before the pools
    // go: stop the manager, let the completions end, delete it, close the
    // handles, let every socket operation finish, delete the pools.
    void shutdown() {
        std::thread([this] { manager_->stop(); }).join();
        // Completions that were being processed when the manager stopped end
        // before the manager and its contexts go.
        EXPECT_TRUE(zvn_wsa_wait_idle(20000)) << "completions still running after stop";
        delete manager_;
        manager_ = nullptr;
        handles_->closeAll();
        EXPECT_TRUE(zvn_wsa_wait_idle(20000)) << "socket operations still in flight";
        std::string info;
        messages_->getInfo(info);
        EXPECT_NE(info.find("Posted           =        0\n"), std::string::npos) << info;
        EXPECT_EQ(0u, messages_->blocksInUse()) << "data blocks not given back";
        delete handles_;
        delete messages_;
    }

    // Connects a new client context to port; the CONNECT event goes to onClient.
    std::pair<TestContext*, uint64_t> connectClient(int port, int* result) {
        auto* c = static_cast<TestContext*>(manager_->acquireContext(nullptr, kClientKind));
        EXPECT_TRUE(c);
        if (!c)
            return {nullptr, 0};
        c->lock();
        uint64_t handleId = c->openHandle(nullptr, HND_KIND_TCP);
        *result = handleId ? c->connect(handleId, "127.0.0.1", port, false) : -99;
        c->unlock();
        return {c, handleId};
    }

    Message_Pool_t* messages_ = nullptr;
    Handle_Pool_t* handles_ = nullptr;
    TestManager* manager_ = nullptr;
};

} // namespace

// A port that another process listens on: the platform listener and the
// manager's start both give 10048, and the manager keeps no handle.
TEST_F(TcpTransport, StartOnPortHeldByAnotherProcessGives10048AndLeavesNoHandle) {
    vo_test::PortHeldElsewhere holder;
    const int port = holder.port();
    ASSERT_GT(port, 0) << "child did not report its port";

    uint32_t err = 0;
    auto listener = platform::TcpSocket::create_listener(port, err);
    EXPECT_FALSE(listener);
    EXPECT_EQ(err, platform::kWsaEaddrinuse);

    EXPECT_EQ(manager_->start(port, kServerKind), static_cast<int>(platform::kWsaEaddrinuse));
    EXPECT_FALSE(manager_->running());
    std::string info;
    handles_->getInfo(info);
    EXPECT_EQ(info.find("Listen"), std::string::npos) << info;
}

TEST_F(TcpTransport, AcceptReadEchoAndEndOfStream) {
    manager_->echo = true;
    int port = free_port();
    ASSERT_EQ(manager_->start(port, kServerKind), 0);
    ASSERT_TRUE(manager_->running());

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("hello, engine"));
    EXPECT_EQ(client.receive(13), "hello, engine");

    ASSERT_TRUE(manager_->rec.wait([](auto& ev, auto&) {
        return count_of(ev, ACCEPT, kServerKind) == 1 && count_of(ev, WRITE, kServerKind) == 1;
    }));
    // The accepted handle knows both ends.
    uint64_t handleId = manager_->rec.events().front().handleId;
    Handle_s* h = manager_->findHandle(handleId);
    ASSERT_TRUE(h);
    EXPECT_EQ(ntohs(h->peerAddress().sin_port), client.localPort());
    EXPECT_EQ(ntohs(h->localAddress().sin_port), port);
    EXPECT_EQ(h->peerAddress().sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The handle is reset when the end of stream closes it, after the
    // shutdown below; the race detector does not see that order through the
    // socket, so the recorder's lock, which the engine takes before that
    // close, makes it visible.
    (void)manager_->rec.events();

    client.shutdownWrite();
    ASSERT_TRUE(manager_->rec.wait([](auto& ev, auto&) {
        return std::any_of(ev.begin(), ev.end(),
                           [](const Event& e) { return e.type == READ && e.bytes == 0; });
    }));
    auto events = manager_->rec.events();
    const Event& last = events.back();
    EXPECT_EQ(last.type, READ);
    EXPECT_EQ(last.ioResult, 0) << "end of stream is a successful 0-byte read";
    EXPECT_EQ(last.bytes, 0u);
    EXPECT_EQ(events.front().type, ACCEPT);
    EXPECT_EQ(events.front().ioResult, 0);
    // The context closed the connection: the client sees the end of the stream.
    EXPECT_EQ(client.receive(1), "");
}

// Bytes sent past the engine reach the peer behind those sent before. A
// drained direct send, or the end of sending, ends the sending direction
// alone: the handle still reads what the peer sends.
TEST_F(TcpTransport, DirectSendsReachThePeerAndEndTheSendingDirectionAlone) {
    int port = free_port();
    ASSERT_EQ(manager_->start(port, kServerKind), 0);
    size_t accepts = 0;
    for (bool drained : {true, false}) {
        SCOPED_TRACE(drained ? "drained send" : "end of sending");
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        ++accepts;
        ASSERT_TRUE(manager_->rec.wait(
            [&](auto& ev, auto&) { return count_of(ev, ACCEPT, kServerKind) == accepts; }));
        uint64_t handleId = 0;
        for (const Event& e : manager_->rec.events())
            if (e.type == ACCEPT)
                handleId = e.handleId;
        Handle_s* h = manager_->findHandle(handleId);
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->sendsFileRanges());
        EXPECT_EQ(0, h->sendDirect("first;", 0));
        EXPECT_EQ(0, h->sendDirect("last", drained ? 5000 : 0));
        EXPECT_EQ(client.receive(10), "first;last");
        if (!drained)
            h->endSending();
        EXPECT_EQ(client.receive(1), "") << "the end of the stream";
        // The recorder's lock, which the engine takes before it closes the
        // handle, orders this test's use of the handle before that close.
        (void)manager_->rec.events();
        const std::string before = manager_->rec.received();
        ASSERT_TRUE(client.send("still read"));
        EXPECT_TRUE(
            manager_->rec.wait([&](auto&, auto& got) { return got == before + "still read"; }));
    }
}

TEST_F(TcpTransport, ConnectToUnknownHostFailsAtOnceAndClosesTheHandle) {
    ASSERT_EQ(manager_->start(0, kServerKind), 0);
    auto* c = static_cast<TestContext*>(manager_->acquireContext(nullptr, kClientKind));
    ASSERT_TRUE(c);
    c->lock();
    uint64_t handleId = c->openHandle(nullptr, HND_KIND_TCP);
    ASSERT_NE(handleId, 0u);
    int result = c->connect(handleId, "no-such-host.invalid", 80, false);
    c->unlock();
    EXPECT_TRUE(result == static_cast<int>(platform::kWsaHostNotFound) ||
                result == static_cast<int>(platform::kWsaTryAgain))
        << result;
    EXPECT_EQ(manager_->findHandle(handleId), nullptr);
}

// A mebibyte written in uneven pieces by one context reaches the server
// context whole and in order, and comes back the same through its echo; no
// context's handler is ever entered twice at once meanwhile.
TEST_F(TcpTransport, MebibyteWrittenInPiecesArrivesInOrderAndEchoesBack) {
    int port = free_port();
    manager_->echo = true;
    ASSERT_EQ(manager_->start(port, kServerKind), 0);
    constexpr size_t kTotal = 1 << 20;
    std::string data(kTotal, '\0');
    for (size_t i = 0; i < kTotal; ++i)
        data[i] = static_cast<char>((i * 7919u) >> 3);
    std::atomic<size_t> pieces{0};
    std::mutex echoMutex;
    std::condition_variable echoCv;
    std::string echoed;
    manager_->onClient = [&](TestContext* c, Message_s* m) {
        switch (m->type_) {
        case CONNECT: {
            EXPECT_EQ(m->ioResult_, 0);
            // Back-to-back writes of uneven pieces, some above a data block.
            size_t n = 0;
            for (size_t off = 0, len = 1; off < kTotal; off += len, len = len * 7 % 40009 + 1) {
                len = std::min(len, kTotal - off);
                EXPECT_EQ(c->write(m->handleId_, data.data() + off, len), 0);
                ++n;
            }
            pieces = n;
            return c->read(m->handleId_, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        }
        case READ:
            if (m->ioResult_ != 0 || m->bytesTransferred_ == 0)
                return EVALUATE_CLOSE;
            {
                std::lock_guard<std::mutex> l(echoMutex);
                echoed.append(m->buffer_, m->bytesTransferred_);
                echoCv.notify_all();
            }
            return c->read(m->handleId_, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        default:
            return m->ioResult_ == 0 ? EVALUATE_WAIT : EVALUATE_CLOSE;
        }
    };
    int result = -1;
    [[maybe_unused]] auto [c, handleId] = connectClient(port, &result);
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(manager_->rec.wait([&](auto& ev, auto& received) {
        return received.size() >= kTotal && pieces > 0 &&
               count_of(ev, WRITE, kClientKind) == pieces;
    }));
    EXPECT_TRUE(manager_->rec.received() == data) << "stream corrupted or reordered";
    {
        std::unique_lock<std::mutex> l(echoMutex);
        ASSERT_TRUE(echoCv.wait_for(l, kBound, [&] { return echoed.size() >= kTotal; }))
            << "echoed back: " << echoed.size();
        EXPECT_TRUE(echoed == data) << "the echo differs from what was written";
    }
    for (const Event& e : manager_->rec.events())
        if (e.type == WRITE) {
            EXPECT_EQ(e.ioResult, 0);
        }
    EXPECT_FALSE(manager_->rec.overlapped()) << "a handler was entered twice at once";
}

TEST_F(TcpTransport, ConcurrentWritesNeverInterleave) {
    int port = free_port();
    ASSERT_EQ(manager_->start(port, kServerKind), 0);
    std::promise<void> connected;
    manager_->onClient = [&](TestContext*, Message_s* m) {
        if (m->type_ == CONNECT)
            connected.set_value();
        return EVALUATE_WAIT;
    };
    int result = -1;
    [[maybe_unused]] auto [c, handleId] = connectClient(port, &result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(connected.get_future().wait_for(kBound), std::future_status::ready);

    constexpr int kThreads = 4, kPerThread = 16;
    constexpr size_t kBlock = 40000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string block(kBlock, static_cast<char>(t * kPerThread + i));
                EXPECT_EQ(c->write(handleId, block.data(), block.size()), 0);
            }
        });
    for (auto& w : writers)
        w.join();
    const size_t total = kBlock * kThreads * kPerThread;
    ASSERT_TRUE(
        manager_->rec.wait([&](auto&, auto& received) { return received.size() >= total; }));
    std::string got = manager_->rec.received();
    ASSERT_EQ(got.size(), total);
    std::vector<bool> seen(kThreads * kPerThread, false);
    for (size_t k = 0; k < got.size(); k += kBlock) {
        const char first = got[k];
        ASSERT_TRUE(std::all_of(got.begin() + k, got.begin() + k + kBlock,
                                [&](char ch) { return ch == first; }))
            << "two writes interleaved in block " << k / kBlock;
        seen[static_cast<unsigned char>(first)] = true;
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
}

TEST_F(TcpTransport, StopWithPendingReadsAndAcceptsLeavesNothingInFlight) {
    int port = free_port();
    ASSERT_EQ(manager_->start(port, kServerKind), 0);
    // Two connections whose server side waits in a read; the rest of the accept
    // slots wait for connections that never come.
    RawClient a(port), b(port);
    ASSERT_TRUE(a.connected() && b.connected());
    ASSERT_TRUE(
        manager_->rec.wait([](auto& ev, auto&) { return count_of(ev, ACCEPT, kServerKind) == 2; }));
    // Each connection's read is posted right after its accept is recorded.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (platform::tcp_operations_in_flight() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_GE(platform::tcp_operations_in_flight(), 2u) << "the two reads were not posted";

    auto stopped = std::async(std::launch::async, [this] { manager_->stop(); });
    ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready) << "stop did not return";
    // Closing the contexts closed the connections: the peers see the end.
    EXPECT_EQ(a.receive(1), "");
    EXPECT_EQ(b.receive(1), "");
    // Reads and accepts completed with 995 and were dropped; only the listener
    // is left, until the handle pool closes it.
    handles_->closeAll();
    EXPECT_TRUE(zvn_wsa_wait_idle(20000));
    std::string info;
    messages_->getInfo(info);
    EXPECT_NE(info.find("Posted           =        0\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Handled          =        0\n"), std::string::npos) << info;
    // The events the contexts saw before the stop.
    for (const Event& e : manager_->rec.events())
        EXPECT_EQ(e.type, ACCEPT);
}

TEST_F(TcpTransport, ZeroByteReadIsRefusedAndReleasesItsMessage) {
    int port = free_port();
    ASSERT_EQ(manager_->start(port, kServerKind), 0);
    std::promise<int> readResult;
    uint64_t messageId = 0;
    bool released = false;
    manager_->onClient = [&](TestContext* c, Message_s* m) {
        if (m->type_ == CONNECT) {
            int rc = c->postRead(manager_->findHandle(m->handleId_), &messageId, 0);
            // The refused read's message is back in the pool when the call returns.
            Message_s* taken = messages_->find(messageId);
            released = messageId != 0 && (taken == nullptr || taken->state() == MESSAGE_FREE);
            readResult.set_value(rc);
        }
        return EVALUATE_WAIT;
    };
    int result = -1;
    [[maybe_unused]] auto [c, handleId] = connectClient(port, &result);
    ASSERT_EQ(result, 0);
    auto f = readResult.get_future();
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    EXPECT_NE(f.get(), 0);
    EXPECT_NE(messageId, 0u) << "no message was taken for the read";
    EXPECT_TRUE(released) << "the refused read kept its message";
    EXPECT_EQ(count_of(manager_->rec.events(), READ, kClientKind), 0u);
}

// A read that waits for its peer holds its message but no data block: the
// block is taken when bytes (or the end of the stream, or an error) arrive, and
// every such read completes as before, with its buffer.
TEST_F(TcpTransport, WaitingReadsHoldNoDataBlockUntilTheirSocketIsReadable) {
    manager_->recordReads = true;
    int port = free_port();
    ASSERT_EQ(manager_->start(port, kServerKind), 0);
    constexpr size_t kWaiting = 16;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < kWaiting; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(manager_->rec.waitReads(kWaiting));
    for (uint64_t id : manager_->rec.reads()) {
        Message_s* m = messages_->find(id);
        ASSERT_TRUE(m) << "read " << id << " is not waiting";
        // Under the message's lock, which the read takes to attach its block
        // once its bytes arrive.
        m->lock();
        EXPECT_EQ(MESSAGE_POSTED, m->state());
        EXPECT_EQ(nullptr, m->buffer());
        EXPECT_FALSE(m->holdsBlock());
        EXPECT_EQ(20480u, m->bufferSize_) << "the read keeps its size";
        m->unlock();
    }
    // Only the listener's outstanding accepts hold blocks once the accepted
    // connections have been handed on (their messages go back after that).
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (messages_->blocksInUse() > static_cast<size_t>(zvn_wsa_accept_slots) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_LE(messages_->blocksInUse(), static_cast<size_t>(zvn_wsa_accept_slots))
        << kWaiting << " reads wait";

    // Bytes that arrive in pieces: each piece completes one read.
    ASSERT_TRUE(clients[0]->send("abc"));
    ASSERT_TRUE(manager_->rec.wait([](auto&, auto& got) { return got == "abc"; }));
    ASSERT_TRUE(clients[0]->send("defg"));
    ASSERT_TRUE(manager_->rec.wait([](auto&, auto& got) { return got == "abcdefg"; }));
    // The end of the stream, and a reset by the peer, while reads wait.
    clients[1]->shutdownWrite();
    linger abort{1, 0};
    ASSERT_EQ(0, ::setsockopt(clients[2]->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
    clients[2].reset();
    ASSERT_TRUE(manager_->rec.wait([](auto& ev, auto&) {
        return std::count_if(ev.begin(), ev.end(),
                             [](const Event& e) { return e.type == READ && e.bytes == 0; }) == 2;
    }));
    std::vector<Event> reads;
    for (const Event& e : manager_->rec.events())
        if (e.type == READ)
            reads.push_back(e);
    ASSERT_EQ(4u, reads.size());
    EXPECT_EQ(3u, reads[0].bytes);
    EXPECT_EQ(4u, reads[1].bytes);
    std::vector<int32_t> ends{reads[2].ioResult, reads[3].ioResult};
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ((std::vector<int32_t>{0, static_cast<int32_t>(platform::kErrNetnameDeleted)}), ends)
        << "the end of the stream, then the reset";
    for (const Event& e : reads)
        EXPECT_TRUE(e.buffered) << "a read completed without its buffer";
    EXPECT_EQ(clients[1]->receive(1), "") << "the server closed after the end of the stream";
}

// Connections whose last read was short (a request, then silence): the read
// that waits for the next one holds no data block either, round after round,
// and the bytes keep their order.
TEST_F(TcpTransport, ReadsAfterShortReadsHoldNoDataBlockWhileTheyWait) {
    manager_->recordReads = true;
    int port = free_port();
    ASSERT_EQ(manager_->start(port, kServerKind), 0);
    constexpr size_t kClients = 8;
    constexpr int kRounds = 4;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(manager_->rec.waitReads(kClients));
    std::string expected;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string piece = "request " + std::to_string(round) + ";";
        for (auto& c : clients) {
            ASSERT_TRUE(c->send(piece));
            expected += piece;
        }
        const size_t total = expected.size();
        ASSERT_TRUE(manager_->rec.wait([&](auto&, auto& got) { return got.size() >= total; }));
        // Every connection has read its piece and posted its next read.
        ASSERT_TRUE(manager_->rec.waitReads(kClients * (round + 2)));
        size_t waiting = 0;
        for (uint64_t id : manager_->rec.reads()) {
            Message_s* m = messages_->find(id);
            if (!m)
                continue; // completed and given back
            m->lock();
            if (m->state() == MESSAGE_POSTED && m->messageId_.load() == id) {
                ++waiting;
                EXPECT_EQ(nullptr, m->buffer()) << "read " << id << " waits with a buffer";
                EXPECT_FALSE(m->holdsBlock());
            }
            m->unlock();
        }
        EXPECT_EQ(kClients, waiting);
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (messages_->blocksInUse() > static_cast<size_t>(zvn_wsa_accept_slots) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_LE(messages_->blocksInUse(), static_cast<size_t>(zvn_wsa_accept_slots))
            << kClients << " reads wait after short reads";
    }
    // Each connection sent the same pieces: whatever the interleaving between
    // connections, every piece arrived whole and in its round.
    std::string got = manager_->rec.received();
    ASSERT_EQ(expected.size(), got.size());
    size_t at = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string piece = "request " + std::to_string(round) + ";";
        for (size_t i = 0; i < kClients; ++i, at += piece.size())
            EXPECT_EQ(piece, got.substr(at, piece.size())) << "piece " << i;
    }
    for (const Event& e : manager_->rec.events()) {
        if (e.type == READ && e.bytes > 0) {
            EXPECT_TRUE(e.buffered) << "a read completed without its buffer";
        }
    }
}

// Bytes and the end of the stream that are there before the reads are posted:
// the reads take them in order, each with its buffer, and no block stays held.
TEST_F(TcpTransport, ReadsOfBytesAlreadyThereKeepTheOrderAndTheirBuffers) {
    int port = free_port();
    ASSERT_EQ(manager_->start(port, kServerKind), 0);
    std::string data(100 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131u) >> 2);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(data));
    client.shutdownWrite();
    ASSERT_TRUE(manager_->rec.wait([](auto& ev, auto&) {
        return std::any_of(ev.begin(), ev.end(),
                           [](const Event& e) { return e.type == READ && e.bytes == 0; });
    }));
    EXPECT_TRUE(manager_->rec.received() == data) << "stream corrupted or reordered";
    std::vector<Event> reads;
    for (const Event& e : manager_->rec.events())
        if (e.type == READ)
            reads.push_back(e);
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(0, reads.back().ioResult);
    EXPECT_EQ(0u, reads.back().bytes) << "the end of the stream is the last read";
    for (const Event& e : reads)
        EXPECT_TRUE(e.buffered) << "a read completed without its buffer";
    EXPECT_TRUE(client.endsStream()) << "the server closed after the end of the stream";
}

TEST_F(TcpTransport, RestartOnTheSamePortAfterShutdown) {
    int port = free_port();
    ASSERT_EQ(manager_->start(port, kServerKind), 0);
    RawClient first(port);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(
        manager_->rec.wait([](auto& ev, auto&) { return count_of(ev, ACCEPT, kServerKind) == 1; }));
    // The server side closes first, which leaves the port's connection in TIME_WAIT.
    shutdown();
    EXPECT_EQ(first.receive(1), "");

    SetUp();
    ASSERT_EQ(manager_->start(port, kServerKind), 0) << "the restart could not listen again";
    RawClient second(port);
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(
        manager_->rec.wait([](auto& ev, auto&) { return count_of(ev, ACCEPT, kServerKind) == 1; }));
}
