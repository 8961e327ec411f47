// The local IPC transport under the engine: a context manager listening under
// a server name, contexts that connect, read and write over kind-3 handles, the
// order of writes, pending reads beyond the processing slots, and the shutdown
// order (stop the manager, wait for the transport, delete the pools).
#include "ipc_socket_util.h"

#include "zvn/IpcAsyncSocket.h"
#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/zvn_log.h"
#include "zvn/sys/IpcMutexFactory.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

const bool g_environments = ipc_test::addEnvironments();

using ipc_test::kBound;
constexpr uint8_t kServerKind = 0;
constexpr uint8_t kClientKind = 'C';

std::string unique_name() {
    return ipc_test::uniqueName("E");
}

struct Event {
    int type;
    int32_t ioResult;
    uint64_t bytes;
    uint64_t handleId;
    uint8_t kind;
};

class Recorder {
public:
    void add(const Event& e, const char* data) {
        std::lock_guard<std::mutex> l(m_);
        events_.push_back(e);
        if (e.type == READ && e.ioResult == 0 && data && e.kind == kClientKind)
            received_[e.handleId].append(data, e.bytes);
        cv_.notify_all();
    }
    bool wait(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, kBound, pred);
    }
    // Caller holds m_ (inside wait) or calls countNow.
    size_t countNow(int type, uint8_t kind, bool ok = true) {
        std::lock_guard<std::mutex> l(m_);
        return count(type, kind, ok);
    }
    size_t count(int type, uint8_t kind, bool ok = true) {
        size_t n = 0;
        for (const Event& e : events_)
            if (e.type == type && e.kind == kind && (e.ioResult == 0) == ok)
                ++n;
        return n;
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::map<uint64_t, std::string> received_;
};

class TestManager;

class TestContext : public Context_t {
public:
    TestContext(TestManager* manager, uint8_t kind);
    uint8_t kind() const override { return kind_; }
    Context_Evaluate_e OnMessage(Message_s* message) override;

private:
    TestManager* tm_;
    uint8_t kind_;
};

// Both managers of a case record into one recorder, so that a wait sees both
// ends under one lock.
class TestManager : public Context_Manager_t {
public:
    TestManager(Message_Pool_t* m, Handle_Pool_t* h, Recorder& r)
        : Context_Manager_t(m, h), rec(r) {}
    Context_t* createContext(uint8_t kind) override { return new TestContext(this, kind); }
    Recorder& rec;
    bool echo = true;
    // How many copies of each message a server writes back, and whether it
    // closes the connection right after its echo (and its next read).
    int copies = 1;
    bool closeAfterEcho = false;
};

TestContext::TestContext(TestManager* manager, uint8_t kind)
    : Context_t(manager), tm_(manager), kind_(kind) {}

// Servers read, echo and close at the end of the stream; clients read what comes.
Context_Evaluate_e TestContext::OnMessage(Message_s* message) {
    Event e{message->type_, message->ioResult_, message->bytesTransferred_, message->handleId_,
            kind_};
    tm_->rec.add(e, message->buffer_);
    switch (message->type_) {
    case ACCEPT:
    case CONNECT:
        if (message->ioResult_ != 0)
            return EVALUATE_CLOSE;
        return read(message->handleId_, 20480) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
    case READ:
        if (message->ioResult_ != 0 || message->bytesTransferred_ == 0)
            return EVALUATE_CLOSE;
        for (int i = 0; kind_ == kServerKind && tm_->echo && i < tm_->copies; ++i)
            if (write(message->handleId_, message->buffer_, message->bytesTransferred_) != 0)
                return EVALUATE_ERROR;
        if (read(message->handleId_, 20480) != 0)
            return EVALUATE_ERROR;
        return kind_ == kServerKind && tm_->closeAfterEcho ? EVALUATE_CLOSE : EVALUATE_WAIT;
    case WRITE:
        return message->ioResult_ == 0 ? EVALUATE_WAIT : EVALUATE_CLOSE;
    default:
        return EVALUATE_WAIT;
    }
}

class IpcTransport : public ::testing::Test {
protected:
    void SetUp() override {
        IpcAsyncSocket::registerTransport();
        messages_ = new Message_Pool_t();
        handles_ = new Handle_Pool_t();
        server_ = new TestManager(messages_, handles_, rec_);
        client_ = new TestManager(messages_, handles_, rec_);
        name_ = unique_name();
    }
    void TearDown() override {
        if (server_)
            shutdown();
        ipc_test::expectEmptyStore();
    }
    void shutdown() {
        std::thread([this] {
            client_->stop();
            server_->stop();
        }).join();
        EXPECT_TRUE(zvn_ipc_wait_idle(20000)) << zvn_ipc_operations_in_flight() << " in flight";
        delete client_;
        delete server_;
        client_ = server_ = nullptr;
        handles_->closeAll();
        EXPECT_TRUE(zvn_ipc_wait_idle(20000));
        delete handles_;
        delete messages_;
    }
    // A client context connected to the server; its handle id.
    uint64_t connect(uint64_t area = 20480) {
        auto* c = static_cast<TestContext*>(client_->acquireContext(nullptr, kClientKind));
        EXPECT_TRUE(c);
        if (!c)
            return 0;
        c->lock();
        uint64_t handleId = c->openHandle(nullptr, HND_KIND_IPC);
        const int r = handleId ? c->connect(handleId, name_.c_str(), area, false) : -99;
        c->unlock();
        EXPECT_EQ(r, 0);
        return handleId;
    }
    bool write(uint64_t handleId, const std::string& data) {
        Handle_s* h = client_->findHandle(handleId);
        Context_t* c = h ? client_->peekContext(h->contextId()) : nullptr;
        if (!c)
            return false;
        c->lock();
        const int r = c->write(handleId, data.data(), data.size());
        c->unlock();
        return r == 0;
    }
    std::string received(uint64_t handleId) {
        std::lock_guard<std::mutex> l(client_->rec.m_);
        return client_->rec.received_[handleId];
    }

    Recorder rec_;
    Message_Pool_t* messages_ = nullptr;
    Handle_Pool_t* handles_ = nullptr;
    TestManager* server_ = nullptr;
    TestManager* client_ = nullptr;
    std::string name_;
};

} // namespace

TEST_F(IpcTransport, ConnectEchoInOrderAndLargeMessages) {
    ASSERT_EQ(server_->start(0, kServerKind, nullptr, name_.c_str()), 0);
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    // A second server under the same name fails and leaves the first alone.
    Message_Pool_t otherMessages;
    Recorder otherRec;
    TestManager other(&otherMessages, handles_, otherRec);
    EXPECT_EQ(other.start(0, kServerKind, nullptr, name_.c_str()), -2);
    other.stop();

    const uint64_t h = connect();
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(client_->rec.wait([&] {
        return client_->rec.count(CONNECT, kClientKind) == 1 &&
               server_->rec.count(ACCEPT, kServerKind) == 1;
    }));
    // Writes posted back to back arrive in their order.
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        const std::string piece = "piece-" + std::to_string(i) + ";";
        ASSERT_TRUE(write(h, piece));
        expected += piece;
    }
    ASSERT_TRUE(
        client_->rec.wait([&] { return client_->rec.received_[h].size() >= expected.size(); }));
    EXPECT_EQ(received(h), expected);

    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 13);
    ASSERT_TRUE(write(h, big));
    ASSERT_TRUE(client_->rec.wait(
        [&] { return client_->rec.received_[h].size() >= expected.size() + big.size(); }));
    EXPECT_EQ(received(h), expected + big);
}

// A handler that writes several replies to one message: the first may go out
// on the completing thread, the others queue behind it, and all arrive in
// their order, each with its completion, small and large (several slices).
TEST_F(IpcTransport, SeveralRepliesToOneMessageKeepTheirOrder) {
    server_->copies = 3;
    ASSERT_EQ(server_->start(0, kServerKind, nullptr, name_.c_str()), 0);
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    const uint64_t h = connect();
    ASSERT_TRUE(client_->rec.wait([&] {
        return client_->rec.count(CONNECT, kClientKind) == 1 &&
               server_->rec.count(ACCEPT, kServerKind) == 1;
    }));
    std::string expected;
    size_t sent = 0;
    for (size_t size : {size_t(5), size_t(20000), size_t(20460), size_t(50000), size_t(7)}) {
        std::string piece(size, '\0');
        for (size_t i = 0; i < size; ++i)
            piece[i] = static_cast<char>('a' + (i + size) % 26);
        ASSERT_TRUE(write(h, piece));
        ++sent;
        expected += piece + piece + piece;
        // One message at a time, so that each is read whole by the server.
        ASSERT_TRUE(client_->rec.wait([&] {
            return client_->rec.received_[h].size() >= expected.size();
        })) << "replies to message "
            << sent << " missing";
    }
    EXPECT_EQ(received(h), expected);
    ASSERT_TRUE(server_->rec.wait([&] {
        return server_->rec.count(WRITE, kServerKind) == 3 * sent;
    })) << "a reply's completion is missing";
    EXPECT_EQ(server_->rec.countNow(WRITE, kServerKind, false), 0u);
}

// A handler that replies, posts its next read and closes the connection at
// once: the reply still reaches the peer, which then sees the end, and
// nothing the handler posted is left behind (the transport drains).
TEST_F(IpcTransport, ClosingRightAfterTheReplyDeliversItAndLeavesNothingPending) {
    server_->closeAfterEcho = true;
    ASSERT_EQ(server_->start(0, kServerKind, nullptr, name_.c_str()), 0);
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const uint64_t h = connect();
        ASSERT_TRUE(client_->rec.wait([&] {
            return client_->rec.count(CONNECT, kClientKind) == size_t(round + 1) &&
                   server_->rec.count(ACCEPT, kServerKind) == size_t(round + 1);
        }));
        // The reply can go out only once the client's read has asked for it
        // (else it queues, and the close would overtake it): wait for that.
        uint64_t serverHandle = 0;
        {
            std::lock_guard<std::mutex> l(rec_.m_);
            for (const Event& e : rec_.events_)
                if (e.type == ACCEPT && e.kind == kServerKind)
                    serverHandle = e.handleId;
        }
        Handle_s* sh = server_->findHandle(serverHandle);
        ASSERT_TRUE(sh && sh->asyncSocket());
        Message_s probe;
        probe.bufferSize_ = 1;
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (!sh->asyncSocket()->sendsAtOnce(&probe) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        ASSERT_TRUE(sh->asyncSocket()->sendsAtOnce(&probe)) << "the client's read never asked";
        const std::string last = "last words " + std::to_string(round);
        ASSERT_TRUE(write(h, last));
        ASSERT_TRUE(client_->rec.wait([&] {
            if (client_->rec.received_[h] != last)
                return false;
            for (const Event& e : client_->rec.events_)
                if (e.handleId == h && e.type == READ && e.bytes == 0 && e.ioResult == 0)
                    return true;
            return false;
        })) << "received '"
            << received(h) << "'";
    }
}

// The transport's process-wide tables and semaphores live while a manager has
// its IPC side started: the first start makes them, the last stop deletes
// them and makes both counts automatic again.
TEST_F(IpcTransport, TablesAndSemaphoresFollowTheStartedManagers) {
    using State = IpcAsyncSocket::TransportState;
    auto state = [] { return IpcAsyncSocket::transportState(); };
    auto same = [](const State& a, const State& b) {
        return a.managerTable == b.managerTable && a.listenerTable == b.listenerTable &&
               a.acceptSlots == b.acceptSlots && a.processSlots == b.processSlots;
    };
    const long processors = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_TRUE(same(state(), State{}));
    EXPECT_EQ(IpcMutexFactory::instanceCount(), 0);

    IpcAsyncSocket::setAcceptConcurrency(2);
    IpcAsyncSocket::setProcessConcurrency(5);
    ASSERT_EQ(server_->start(0, kServerKind, nullptr, name_.c_str()), 0);
    EXPECT_TRUE(same(state(), State{true, true, 2, 5}));
    // While a manager's IPC side runs, its factory keeps the mutex worker up.
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STARTED);

    // A client manager starts its IPC side with its first IPC handle.
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    connect();
    ASSERT_TRUE(client_->rec.wait([&] { return client_->rec.count(CONNECT, kClientKind) == 1; }));
    std::thread([&] { server_->stop(); }).join();
    EXPECT_TRUE(same(state(), State{true, false, 2, 5}));
    shutdown();
    EXPECT_TRUE(same(state(), State{}));
    EXPECT_EQ(IpcMutexFactory::instanceCount(), 0);
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);

    // A new start takes its counts from the number of processors again.
    Message_Pool_t messages;
    Handle_Pool_t handles;
    Recorder rec;
    TestManager again(&messages, &handles, rec);
    ASSERT_EQ(again.start(0, kServerKind, nullptr, unique_name().c_str()), 0);
    EXPECT_TRUE(same(state(), State{true, true, processors, 3 * processors}));
    std::thread([&] { again.stop(); }).join();
    EXPECT_TRUE(zvn_ipc_wait_idle(20000));
    EXPECT_TRUE(same(state(), State{}));
}

// A count fixed at 0 or below sets no limit: no semaphore is made, and
// connections and echoes go on as usual.
TEST_F(IpcTransport, ACountOfZeroOrBelowSetsNoLimit) {
    IpcAsyncSocket::setAcceptConcurrency(0);
    IpcAsyncSocket::setProcessConcurrency(-1);
    ASSERT_EQ(server_->start(0, kServerKind, nullptr, name_.c_str()), 0);
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    const IpcAsyncSocket::TransportState state = IpcAsyncSocket::transportState();
    EXPECT_TRUE(state.managerTable);
    EXPECT_EQ(state.acceptSlots, 0);
    EXPECT_EQ(state.processSlots, 0);
    std::vector<uint64_t> handles;
    for (int i = 0; i < 4; ++i)
        handles.push_back(connect());
    ASSERT_TRUE(client_->rec.wait([&] { return client_->rec.count(CONNECT, kClientKind) == 4; }));
    for (uint64_t h : handles)
        ASSERT_TRUE(write(h, "free"));
    ASSERT_TRUE(client_->rec.wait([&] {
        for (uint64_t h : handles)
            if (client_->rec.received_[h] != "free")
                return false;
        return true;
    }));
}

// Idle connections wait in reads that hold no processing slot: many more of
// them than slots neither deadlock the transport nor keep the work pool from
// running other work.
TEST_F(IpcTransport, MorePendingReadsThanProcessingSlots) {
    IpcAsyncSocket::setProcessConcurrency(1);
    IpcAsyncSocket::setAcceptConcurrency(1);
    ASSERT_EQ(server_->start(0, kServerKind, nullptr, name_.c_str()), 0);
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    constexpr int kConnections = 12;
    std::vector<uint64_t> handles;
    for (int i = 0; i < kConnections; ++i)
        handles.push_back(connect());
    ASSERT_TRUE(client_->rec.wait([&] {
        return client_->rec.count(CONNECT, kClientKind) == kConnections &&
               server_->rec.count(ACCEPT, kServerKind) == kConnections;
    }));
    // Every connection has a read pending on both ends; short work still runs.
    std::promise<void> ran;
    ASSERT_TRUE(platform::submit([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
    for (uint64_t h : handles)
        ASSERT_TRUE(write(h, "ping"));
    ASSERT_TRUE(client_->rec.wait([&] {
        for (uint64_t h : handles)
            if (client_->rec.received_[h] != "ping")
                return false;
        return true;
    }));
    IpcAsyncSocket::setProcessConcurrency(0);
    IpcAsyncSocket::setAcceptConcurrency(0);
}

// The local IPC transport has no direct path past the engine and sends no
// file ranges: a layer's direct send is told to take the chain's write path,
// and the end of sending changes nothing; the connection carries on.
TEST_F(IpcTransport, NoDirectSendsAndNoFileRanges) {
    ASSERT_EQ(server_->start(0, kServerKind, nullptr, name_.c_str()), 0);
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    const uint64_t h = connect();
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(client_->rec.wait([&] {
        return client_->rec.count(CONNECT, kClientKind) == 1 &&
               server_->rec.count(ACCEPT, kServerKind) == 1;
    }));
    Handle_s* handle = client_->findHandle(h);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->sendsFileRanges());
    EXPECT_EQ(HND_DIRECT_UNAVAILABLE, handle->sendDirect("past the chain", 1000));
    handle->endSending();
    ASSERT_TRUE(write(h, "ping"));
    EXPECT_TRUE(client_->rec.wait([&] { return client_->rec.received_[h] == "ping"; }));
}

// Closing one end ends the other's read with 0 bytes, and its context closes.
TEST_F(IpcTransport, AnOrderlyCloseEndsThePeersRead) {
    ASSERT_EQ(server_->start(0, kServerKind, nullptr, name_.c_str()), 0);
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    const uint64_t h = connect();
    ASSERT_TRUE(server_->rec.wait([&] { return server_->rec.count(ACCEPT, kServerKind) == 1; }));
    Handle_s* handle = client_->findHandle(h);
    ASSERT_TRUE(handle);
    Context_t* c = client_->peekContext(handle->contextId());
    ASSERT_TRUE(c);
    c->lock();
    c->closeHandle(h, true);
    c->unlock();
    ASSERT_TRUE(server_->rec.wait([&] {
        for (const Event& e : server_->rec.events_)
            if (e.type == READ && e.bytes == 0 && e.ioResult == 0)
                return true;
        return false;
    }));
}

// Stop with reads pending on both ends returns (the reads are woken and their
// completions dropped), and the transport drains.
TEST_F(IpcTransport, StopWithReadsPendingDoesNotHang) {
    ASSERT_EQ(server_->start(0, kServerKind, nullptr, name_.c_str()), 0);
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    for (int i = 0; i < 4; ++i)
        connect();
    ASSERT_TRUE(server_->rec.wait([&] { return server_->rec.count(ACCEPT, kServerKind) == 4; }));
    ASSERT_TRUE(client_->rec.wait([&] { return client_->rec.count(CONNECT, kClientKind) == 4; }));
    EXPECT_GT(zvn_ipc_operations_in_flight(), 0u);
    const auto started = std::chrono::steady_clock::now();
    shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(zvn_ipc_operations_in_flight(), 0u);
}

TEST_F(IpcTransport, ConnectToNobodyCompletesWithAnError) {
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    connect();
    ASSERT_TRUE(
        client_->rec.wait([&] { return client_->rec.count(CONNECT, kClientKind, false) == 1; }));
}

// The HTTP layer's test server listens as a local IPC server in a process of
// its own; a context of this process speaks HTTP to its echo application.
TEST_F(IpcTransport, TheHttpTestServerEchoesOverLocalIpc) {
    const std::string root = platform::state_root() + "/www";
    ASSERT_TRUE(platform::make_dirs(root));
    const std::string types = root + "/types.txt";
    {
        FILE* f = std::fopen(types.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("txt text/plain\n", f);
        std::fclose(f);
    }
    vo_test::ChildProcess server;
    ASSERT_TRUE(
        server.start(vo_test::test_program("lp_http_server"), {root, types, "--ipc", name_}));
    ASSERT_EQ(server.read_line(), "ipc " + name_);
    ASSERT_EQ(client_->start(0, kClientKind), 0);
    const uint64_t h = connect();
    ASSERT_TRUE(client_->rec.wait([&] { return client_->rec.count(CONNECT, kClientKind) == 1; }));
    const std::string request = "POST /ajax/hello%20there HTTP/1.1\r\nHost: vo\r\n"
                                "Content-Length: 11\r\n\r\nhello world";
    ASSERT_TRUE(write(h, request));
    ASSERT_TRUE(client_->rec.wait(
        [&] { return client_->rec.received_[h].find("hello world") != std::string::npos; }));
    const std::string answer = received(h);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("echo POST /ajax/hello there\n"), std::string::npos) << answer;

    // A second request on the same connection.
    ASSERT_TRUE(write(h, "GET /ajax/again HTTP/1.1\r\nHost: vo\r\n\r\n"));
    ASSERT_TRUE(client_->rec.wait([&] {
        return client_->rec.received_[h].find("echo GET /ajax/again") != std::string::npos;
    }));
    // A plain file larger than the layer's pieces arrives whole: over local IPC
    // the body goes in pieces of bytes, the transport knows no file ranges.
    std::string file(700 * 1024 + 3, '\0');
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>((i * 7919u) >> 5);
    {
        FILE* f = std::fopen((root + "/big.bin").c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
        std::fclose(f);
    }
    const size_t before = received(h).size();
    ASSERT_TRUE(write(h, "GET /big.bin HTTP/1.1\r\nHost: vo\r\n\r\n"));
    ASSERT_TRUE(client_->rec.wait([&] {
        const std::string& got = client_->rec.received_[h];
        const size_t headEnd = got.find("\r\n\r\n", before);
        return headEnd != std::string::npos && got.size() >= headEnd + 4 + file.size();
    }));
    {
        const std::string got = received(h);
        const size_t headEnd = got.find("\r\n\r\n", before);
        EXPECT_NE(got.find("Content-Length: " + std::to_string(file.size()), before),
                  std::string::npos);
        EXPECT_TRUE(got.substr(headEnd + 4) == file) << got.size() - headEnd - 4;
    }
    // The server ends when its standard input does; its objects go with it.
    server.kill_and_reap(SIGTERM);
    ASSERT_TRUE(client_->rec.wait([&] {
        for (const Event& e : client_->rec.events_)
            if (e.type == READ && e.kind == kClientKind && (e.bytes == 0 || e.ioResult != 0))
                return true;
        return false;
    }));
}

// Any process of the user may send on a server's listener channel. Messages
// that are not connection requests (of every other type, one or a burst) and a
// truncated request are refused and change nothing: the next real request,
// from a fresh channel, is served. The server is the HTTP test server in a
// process of its own, the foreign sender another.
TEST_F(IpcTransport, ForeignMessagesOnTheListenerLeaveTheServerServing) {
    const std::string root = platform::state_root() + "/www";
    ASSERT_TRUE(platform::make_dirs(root));
    vo_test::ChildProcess server;
    ASSERT_TRUE(server.start(vo_test::test_program("lp_http_server"),
                             {root, root + "/types.txt", "--ipc", name_}));
    ASSERT_EQ(server.read_line(), "ipc " + name_);
    vo_test::ChildProcess foreign;
    ASSERT_TRUE(foreign.start(vo_test::test_program("ipc_socket_child")));
    ASSERT_EQ(foreign.read_line(), "ready");
    ASSERT_EQ(client_->start(0, kClientKind), 0);

    const struct {
        const char* name;
        std::vector<std::string> sends;
    } cases[] = {
        {"none", {}},
        {"one answer-type message", {"foreign %s 2 1"}},
        {"a burst of every other type",
         {"foreign %s 2 4", "foreign %s 3 3", "foreign %s 4 2", "foreign %s 1 2", "foreign %s 99 2",
          "foreign %s -1 1"}},
        {"a truncated request", {"rawreq %s short"}},
        {"the answer type again", {"foreign %s 2 1"}},
    };
    size_t connected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::string send : c.sends) {
            send.replace(send.find("%s"), 2, name_);
            ASSERT_EQ(foreign.ask(send, 20000), "r 0") << send;
        }
        const uint64_t h = connect();
        ++connected;
        ASSERT_TRUE(client_->rec.wait([&] {
            return client_->rec.count(CONNECT, kClientKind) +
                       client_->rec.count(CONNECT, kClientKind, false) ==
                   connected;
        }));
        ASSERT_EQ(client_->rec.countNow(CONNECT, kClientKind), connected);
        const std::string path = "/ajax/" + std::to_string(connected);
        ASSERT_TRUE(write(h, "GET " + path + " HTTP/1.1\r\nHost: vo\r\n\r\n"));
        ASSERT_TRUE(client_->rec.wait([&] {
            return client_->rec.received_[h].find("echo GET " + path) != std::string::npos;
        }));
    }
    EXPECT_EQ(foreign.ask("exit"), "r 0");
    server.kill_and_reap(SIGTERM);
}

std::mutex g_logLock;
std::vector<std::string> g_logLines;

void captureLogLine(const char* line, unsigned length) {
    std::lock_guard<std::mutex> g(g_logLock);
    g_logLines.emplace_back(line, length);
}

// Only connects, reads and writes are posted on an IPC handle: any other type
// is refused without touching the message, and reported.
TEST_F(IpcTransport, PostingAnotherMessageTypeIsRefusedAndReported) {
    Handle_s* handle = handles_->get(HND_IDLE, HND_KIND_IPC);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->createAsyncSocket());
    zvn_log_init(0x0F, false, captureLogLine, 0, 0);
    for (int type : {static_cast<int>(ACCEPT), 0, 99}) {
        SCOPED_TRACE(type);
        ipc_test::Msg m;
        m.type_ = static_cast<Message_Type_e>(type);
        m.ioResult_ = 12345;
        EXPECT_EQ(IpcAsyncSocket::postMessage(handle, &m), -8);
        EXPECT_EQ(m.ioResult_, 12345);
    }
    zvn_log_init(0x0F, true, nullptr, 0, 0);
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> g(g_logLock);
        lines.swap(g_logLines);
    }
    for (int type : {static_cast<int>(ACCEPT), 0, 99}) {
        const std::string text =
            "conCode: 3, retCode: 21017, message: error, invalid message type: " +
            std::to_string(type);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        })) << text;
    }
    handle->setInUse(false);
    handle->close();
}

namespace {

// An accept that starts once its server is stopping is refused with 23002, and
// no connection reaches a context of the stopping manager. Staged with one
// accept slot: a child's handshake that never sends its OK holds the slot, so
// the listener holds the next request (counted in flight) until the slot is
// free, and the stop begins meanwhile.
TEST_F(IpcTransport, AnAcceptThatStartsWhileItsServerStopsIsRefused) {
    IpcAsyncSocket::setAcceptConcurrency(1);
    ASSERT_EQ(server_->start(0, kServerKind, nullptr, name_.c_str()), 0);
    vo_test::ChildProcess holder, late;
    ASSERT_TRUE(holder.start(vo_test::test_program("ipc_socket_child")));
    ASSERT_TRUE(late.start(vo_test::test_program("ipc_socket_child")));
    ASSERT_EQ(holder.read_line(), "ready");
    ASSERT_EQ(late.read_line(), "ready");
    auto inFlightReaches = [](size_t count) {
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (zvn_ipc_operations_in_flight() != count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::yield();
        }
        return true;
    };
    const size_t listening = zvn_ipc_operations_in_flight();

    zvn_log_init(0x0F, false, captureLogLine, 0, 0);
    ASSERT_EQ(holder.ask("handshake " + name_ + " 20480", 20000), "r 0");
    ASSERT_EQ(late.ask("handshake " + name_ + " 20480", 20000), "r 0");
    // The holder's accept and the late request, which waits for the slot.
    ASSERT_TRUE(inFlightReaches(listening + 2)) << zvn_ipc_operations_in_flight();
    // The stop ends the listener at once and waits for both; the holder's
    // accept ends with its handshake's bound, then the late one starts.
    std::future<void> stopped = std::async(std::launch::async, [this] { server_->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    zvn_log_init(0x0F, true, nullptr, 0, 0);
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> g(g_logLock);
        lines.swap(g_logLines);
    }
    const std::string refused = "conCode: 2, retCode: 23002, message: error on read lock on "
                                "accept thread for server '" +
                                name_ + "'";
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(refused) != std::string::npos; }),
        1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(server_->rec.countNow(ACCEPT, kServerKind), 0u);
    EXPECT_EQ(server_->rec.countNow(ACCEPT, kServerKind, false), 0u);
    EXPECT_EQ(holder.ask("exit"), "r 0");
    EXPECT_EQ(late.ask("exit"), "r 0");
    IpcAsyncSocket::setAcceptConcurrency(0);
}

} // namespace
