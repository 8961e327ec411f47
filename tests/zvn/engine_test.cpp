// The engine: contexts and their pool, the context manager and the completion
// road. Events are injected straight into the completion processing where the
// status machine is the point, and carried over real TCP on 127.0.0.1 where the
// road from the socket to the handler is.
#include "zvn/context_manager.h"
#include "zvn/engine.h"
#include "zvn/logical_protocols.h"
#include "zvn/race_points.h"
#include "zvn/trace_log.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/threadpool.h"
#include "support/loopback.h"
#include "support/race_hook.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The handle's test accessor (see Handle_s): the accept slot that a pending
// accept holds, which no operation of the engine hands a test.
struct Handle_Test_Access {
    static void holdAcceptSlots(Handle_s& h, std::shared_ptr<platform::Semaphore> slots) {
        h.acceptSemaphore_ = std::move(slots);
    }
};

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// A condition that test threads and handlers signal and the test awaits.
class Signal {
public:
    void notify(std::function<void()> change = {}) {
        std::lock_guard<std::mutex> lk(m_);
        if (change)
            change();
        cv_.notify_all();
    }
    template <class Pred> bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kBound, pred);
    }
    std::mutex& mutex() { return m_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
};

class TestManager;

using Handler = std::function<Context_Evaluate_e(Context_t*, Message_s*)>;

class TestContext : public Context_t {
public:
    TestContext(Context_Manager_t* manager, uint8_t kind, Handler* handler)
        : Context_t(manager), kind_(kind), handler_(handler) {}

    Context_Evaluate_e OnMessage(Message_s* message) override {
        if (inside_.fetch_add(1) != 0)
            overlapped_.store(true);
        const Context_Evaluate_e result = *handler_ ? (*handler_)(this, message) : EVALUATE_WAIT;
        inside_.fetch_sub(1);
        return result;
    }
    uint8_t kind() const override { return kind_; }
    void OnAcquire(bool reused) override {
        lastReused_.store(reused ? 1 : 0);
        acquisitions_.fetch_add(1);
    }

    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
    std::atomic<int> lastReused_{-1};
    std::atomic<int> acquisitions_{0};

private:
    uint8_t kind_;
    Handler* handler_;
};

class TestManager : public Context_Manager_t {
public:
    using Context_Manager_t::Context_Manager_t;
    Context_t* createContext(uint8_t kind) override {
        created_.fetch_add(1);
        return new TestContext(this, kind, &handler);
    }
    // Set before the first event; read by every context's OnMessage.
    Handler handler;
    std::atomic<int> created_{0};
};

// ---- plain sockets for the far side -------------------------------------------------

using vo_test::peer_closes;
using vo_test::recv_exact;
using vo_test::send_all;

int connectClient(int port) {
    return vo_test::connect_loopback(port);
}

// ---- fixture -----------------------------------------------------------------------------

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = std::make_unique<Zvn_Engine_t>();
        manager_ = engine_->makeManager<TestManager>();
    }

    void TearDown() override {
        // The programs' shutdown order, which the engine keeps.
        EXPECT_TRUE(engine_->shutdown()) << "socket operations still in flight";
        manager_ = nullptr;
    }

    // Starts the manager's listener on a free port.
    int listen(uint8_t kind = 0) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            // A port that was free a moment ago.
            int port = vo_test::LoopbackListener().port();
            if (port == 0)
                continue;
            int result = manager_->start(port, kind);
            if (result == 0)
                return port;
            if (result != 10048)
                return -result;
        }
        return 0;
    }

    // A bound TCP handle without socket, as a connection of a context of the kind.
    Handle_s* boundHandle(uint8_t kind, Context_t** context) {
        Handle_s* h = manager_->acquireHandle(HND_CONNECT, HND_KIND_TCP);
        if (!h)
            return nullptr;
        h->setInUse(false);
        *context = manager_->acquireContext(h, kind);
        return h;
    }

    // The same with a protocol chain built from parms (which outlive it).
    Handle_s* chainedHandle(Logical_Protocols_Parms* parms, Context_t** context) {
        Handle_s* h = boundHandle(0, context);
        if (!h || !*context)
            return h;
        h->setProtocolParms(parms);
        h->attachContext(*context);
        return h;
    }

    // A completed message of the type for the handle, as the transport hands it on.
    Message_s* completion(Handle_s* h, Message_Type_e type, int32_t ioResult = 0,
                          uint64_t bytes = 5) {
        Message_s* m = manager_->acquireMessage(64);
        m->type_ = type;
        m->handleId_ = h->id();
        m->owner_ = manager_;
        m->ioResult_ = ioResult;
        m->bytesTransferred_ = bytes;
        m->unlock();
        EXPECT_TRUE(m->markHandled());
        return m;
    }

    // A handler that counts its calls and waits for more I/O.
    void countHandlerCalls() {
        manager_->handler = [this](Context_t*, Message_s*) {
            handlerCalls_.fetch_add(1);
            return EVALUATE_WAIT;
        };
    }

    // Waits (bounded) until a completion on another thread has looked the
    // context up, which makes it Running.
    static bool awaitRunning(Context_t* c) {
        for (auto end = std::chrono::steady_clock::now() + kBound;
             c->status() != CONTEXT_RUNNING && std::chrono::steady_clock::now() < end;)
            std::this_thread::yield();
        return c->status() == CONTEXT_RUNNING;
    }

    std::unique_ptr<Zvn_Engine_t> engine_;
    TestManager* manager_ = nullptr; // the engine's
    std::atomic<int> handlerCalls_{0};
};

// ---- ids, acquisition and reuse ------------------------------------------------------------

TEST_F(Engine, ContextIdsCountDownFromAllOnes) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Context_t* a = manager_->acquireContext(nullptr, 0);
    Context_t* b = manager_->acquireContext(nullptr, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id(), 18446744073709551615ull);
    EXPECT_EQ(b->id(), 18446744073709551614ull);
    EXPECT_EQ(a->status(), CONTEXT_IDLE);
    EXPECT_EQ(manager_->findContext(0), nullptr) << "id 0 names no context";
}

TEST_F(Engine, ContextsAreReusedByKind) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    auto* first = static_cast<TestContext*>(manager_->acquireContext(nullptr, 'C'));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->lastReused_.load(), 0);
    first->close();
    EXPECT_EQ(first->status(), CONTEXT_FREE);
    EXPECT_EQ(first->id(), 0u);

    // A kind-0 acquisition does not take the free 'C' context.
    Context_t* other = manager_->acquireContext(nullptr, 0);
    EXPECT_NE(other, first);

    auto* reused = static_cast<TestContext*>(manager_->acquireContext(nullptr, 'C'));
    auto* fresh = static_cast<TestContext*>(manager_->acquireContext(nullptr, 'C'));
    EXPECT_EQ(reused, first);
    EXPECT_EQ(reused->lastReused_.load(), 1);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(fresh->lastReused_.load(), 0);
    EXPECT_EQ(manager_->created_.load(), 3);

    std::string info;
    manager_->getInfo(info);
    EXPECT_NE(info.find("\n*** Context Pool Info ***\nFree    = 0\nClosing = 0\nIdle    = 3\n"
                        "Staled  = 0\nRunning = 0\nTotal   = 3\n"),
              std::string::npos)
        << info;
}

TEST_F(Engine, LookUpsFollowTheIdAContextIsBoundTo) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Context_t* c = manager_->acquireContext(nullptr, 'C');
    ASSERT_NE(c, nullptr);
    const uint64_t first = c->id();
    EXPECT_EQ(manager_->peekContext(first), c);
    c->close();
    EXPECT_EQ(manager_->peekContext(first), nullptr) << "closed: its id names nothing";
    EXPECT_EQ(manager_->findContext(first), nullptr);
    Context_t* again = manager_->acquireContext(nullptr, 'C');
    ASSERT_EQ(again, c);
    const uint64_t second = c->id();
    ASSERT_NE(second, first);
    // The old id names nothing, whichever look-up asks.
    EXPECT_EQ(manager_->peekContext(first), nullptr);
    EXPECT_EQ(manager_->findContext(first), nullptr);
    EXPECT_EQ(manager_->findActiveContext(first), nullptr);
    EXPECT_EQ(c->status(), CONTEXT_IDLE);
    EXPECT_EQ(manager_->peekContext(second), c);
    EXPECT_EQ(c->status(), CONTEXT_IDLE);
    EXPECT_EQ(manager_->findContext(second), c);
    EXPECT_EQ(c->status(), CONTEXT_RUNNING);
    c->setStatus(CONTEXT_IDLE);
}

TEST_F(Engine, NoFactoryContextMeansNone) {
    struct Refusing : Context_Manager_t {
        using Context_Manager_t::Context_Manager_t;
        Context_t* createContext(uint8_t) override { return nullptr; }
    } refusing(engine_->messagePool(), engine_->handlePool());
    EXPECT_EQ(refusing.acquireContext(nullptr, 0), nullptr) << "not running";
    ASSERT_EQ(refusing.start(0, 0), 0);
    EXPECT_EQ(refusing.acquireContext(nullptr, 0), nullptr);
    refusing.stop();
}

// ---- the status machine ----------------------------------------------------------------------

struct StatusCase {
    int result;
    Context_Status_e status;
    bool keepsId;
    bool handleOpen;
};

class EngineStatus : public Engine, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(EngineStatus, HandlerResultDecidesTheEndState) {
    const StatusCase tc = GetParam();
    ASSERT_EQ(manager_->start(0, 0), 0);
    manager_->handler = [&](Context_t* c, Message_s*) {
        EXPECT_EQ(c->status(), CONTEXT_RUNNING);
        return static_cast<Context_Evaluate_e>(tc.result);
    };
    Context_t* c = nullptr;
    Handle_s* h = boundHandle(0, &c);
    ASSERT_TRUE(h && c);
    const uint64_t id = c->id();
    const uint64_t handleId = h->id();

    testing::internal::CaptureStderr();
    Message_s* m = completion(h, READ);
    Context_Manager_t::processCompletion(m);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(c->status(), tc.status);
    EXPECT_EQ(static_cast<int>(c->lastEvaluate()), tc.result);
    EXPECT_EQ(c->id(), tc.keepsId ? id : 0u);
    EXPECT_EQ(c->currentHandleId(), tc.keepsId ? handleId : 0u);
    EXPECT_EQ(h->state() != HND_CLOSE, tc.handleOpen);
    EXPECT_EQ(m->state(), MESSAGE_FREE) << "the message goes back to the pool";
    if (tc.result > 3)
        EXPECT_NE(err.find("Invalid Context_Evaluate_e"), std::string::npos) << err;
    else
        EXPECT_EQ(err.find("Invalid Context_Evaluate_e"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Results, EngineStatus,
                         ::testing::Values(StatusCase{EVALUATE_DONE, CONTEXT_STALED, true, true},
                                           StatusCase{EVALUATE_CLOSE, CONTEXT_FREE, false, false},
                                           StatusCase{EVALUATE_ERROR, CONTEXT_FREE, false, false},
                                           StatusCase{EVALUATE_WAIT, CONTEXT_IDLE, true, true},
                                           StatusCase{7, CONTEXT_FREE, false, false}));

TEST_F(Engine, CloseFromOwnHandlerKeepsTheHandleUntilTheResultIsApplied) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Logical_Protocols_Parms parms; // a chain without layers
    Context_t* c = nullptr;
    Handle_s* h = chainedHandle(&parms, &c);
    ASSERT_TRUE(h && c);
    ASSERT_NE(h->protocols(), nullptr);

    bool sawOpenChain = false;
    manager_->handler = [&](Context_t* self, Message_s*) {
        self->close();
        EXPECT_EQ(self->status(), CONTEXT_CLOSING);
        EXPECT_EQ(self->id(), 0u);
        // The handle and its chain are still there for the rest of the event.
        sawOpenChain = h->state() != HND_CLOSE && h->protocols() != nullptr;
        return EVALUATE_WAIT;
    };
    Context_Manager_t::processCompletion(completion(h, READ));
    EXPECT_TRUE(sawOpenChain);
    EXPECT_EQ(c->status(), CONTEXT_FREE);
    EXPECT_EQ(h->state(), HND_CLOSE);
}

TEST_F(Engine, CloseFromAnotherThreadWaitsForTheRunningEvent) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Context_t* c = nullptr;
    Handle_s* h = boundHandle(0, &c);
    ASSERT_TRUE(h && c);

    Signal signal;
    bool entered = false, release = false;
    manager_->handler = [&](Context_t*, Message_s*) {
        signal.notify([&] { entered = true; });
        signal.waitFor([&] { return release; });
        EXPECT_NE(h->state(), HND_CLOSE) << "closed under the running handler";
        return EVALUATE_DONE;
    };
    Message_s* m = completion(h, READ);
    std::thread worker([m] { Context_Manager_t::processCompletion(m); });
    ASSERT_TRUE(signal.waitFor([&] { return entered; }));

    c->close(); // returns at once: the handler holds the context's lock
    EXPECT_EQ(c->status(), CONTEXT_CLOSING);
    EXPECT_EQ(c->id(), 0u);
    EXPECT_NE(h->state(), HND_CLOSE);

    signal.notify([&] { release = true; });
    worker.join();
    EXPECT_EQ(c->status(), CONTEXT_FREE);
    EXPECT_EQ(h->state(), HND_CLOSE);
}

// A second completion of a connection whose context was closed from another
// thread while its first event runs finds no context; it must leave the handle
// (and its chain) to the running event.
TEST_F(Engine, LateCompletionOfAClosingContextLeavesTheHandle) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Logical_Protocols_Parms parms;
    Context_t* c = nullptr;
    Handle_s* h = chainedHandle(&parms, &c);
    ASSERT_TRUE(h && c);

    Signal signal;
    bool entered = false, release = false;
    std::atomic<int> calls{0};
    manager_->handler = [&](Context_t*, Message_s*) {
        calls.fetch_add(1);
        signal.notify([&] { entered = true; });
        signal.waitFor([&] { return release; });
        EXPECT_NE(h->protocols(), nullptr) << "the chain went away under the handler";
        return EVALUATE_WAIT;
    };
    Message_s* first = completion(h, READ);
    std::thread worker([first] { Context_Manager_t::processCompletion(first); });
    ASSERT_TRUE(signal.waitFor([&] { return entered; }));
    c->close();
    ASSERT_EQ(c->status(), CONTEXT_CLOSING);

    Message_s* second = completion(h, WRITE);
    Context_Manager_t::processCompletion(second);
    EXPECT_EQ(second->state(), MESSAGE_FREE);
    EXPECT_NE(h->state(), HND_CLOSE);
    EXPECT_NE(h->protocols(), nullptr);

    signal.notify([&] { release = true; });
    worker.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(c->status(), CONTEXT_FREE);
    EXPECT_EQ(h->state(), HND_CLOSE);
}

TEST_F(Engine, CloseHandleWithChainDuringAnEventWaitsForTheChain) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Logical_Protocols_Parms parms;
    Context_t* c = nullptr;
    Handle_s* h = chainedHandle(&parms, &c);
    ASSERT_TRUE(h && c);
    const uint64_t handleId = h->id();

    manager_->handler = [&](Context_t* self, Message_s*) {
        EXPECT_TRUE(self->closeHandle(handleId, false)) << "it was the current handle";
        EXPECT_EQ(self->currentHandleId(), 0u);
        EXPECT_NE(h->state(), HND_CLOSE) << "closed under its own chain";
        // Even a forced close of the handle whose chain runs waits for the chain.
        self->closeHandle(handleId, true);
        EXPECT_NE(h->state(), HND_CLOSE);
        return EVALUATE_WAIT;
    };
    Context_Manager_t::processCompletion(completion(h, READ));
    EXPECT_EQ(h->state(), HND_CLOSE);
    EXPECT_EQ(c->status(), CONTEXT_IDLE);
}

TEST_F(Engine, CloseHandleFromAnotherThreadWaitsForTheRunningChain) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Logical_Protocols_Parms parms;
    Context_t* c = nullptr;
    Handle_s* h = chainedHandle(&parms, &c);
    ASSERT_TRUE(h && c);
    const uint64_t handleId = h->id();

    Signal signal;
    bool entered = false, release = false;
    manager_->handler = [&](Context_t*, Message_s*) {
        signal.notify([&] { entered = true; });
        signal.waitFor([&] { return release; });
        EXPECT_NE(h->protocols(), nullptr) << "the chain went away under the handler";
        return EVALUATE_WAIT;
    };
    Message_s* m = completion(h, READ);
    std::thread worker([m] { Context_Manager_t::processCompletion(m); });
    ASSERT_TRUE(signal.waitFor([&] { return entered; }));
    EXPECT_TRUE(c->closeHandle(handleId, true));
    EXPECT_NE(h->state(), HND_CLOSE);
    signal.notify([&] { release = true; });
    worker.join();
    EXPECT_EQ(h->state(), HND_CLOSE);
    EXPECT_EQ(c->status(), CONTEXT_IDLE) << "only the handle was closed";
}

TEST_F(Engine, HandleFlaggedByFindProtocolIsReleasedAndClosable) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Logical_Protocols_Parms parms;
    Context_t* c = nullptr;
    Handle_s* h = chainedHandle(&parms, &c);
    ASSERT_TRUE(h && c);
    const uint64_t handleId = h->id();

    // Inside an event: the handle is in use while the handler works with the
    // layer, and let go of when the event ends.
    manager_->handler = [&](Context_t* self, Message_s*) {
        EXPECT_EQ(self->findProtocol(handleId, PROTOCOL_FAMILY_HTTP, PROTOCOL_ANY), nullptr)
            << "no layer in this chain";
        EXPECT_TRUE(h->inUse());
        return EVALUATE_WAIT;
    };
    Context_Manager_t::processCompletion(completion(h, READ));
    EXPECT_FALSE(h->inUse());

    // Outside an event: closing the context still closes the flagged handle.
    c->findProtocol(handleId, PROTOCOL_FAMILY_HTTP, PROTOCOL_ANY);
    EXPECT_TRUE(h->inUse());
    c->close();
    EXPECT_EQ(c->status(), CONTEXT_FREE);
    EXPECT_EQ(h->state(), HND_CLOSE) << "the handle was left without an owner";
}

TEST_F(Engine, ConnectWithoutHandleTakesNoMessage) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Context_t* c = manager_->acquireContext(nullptr, 0);
    ASSERT_NE(c, nullptr);
    const size_t before = engine_->messagePool()->count();
    EXPECT_EQ(c->connect(0, "127.0.0.1", 80, false), -10);
    EXPECT_EQ(engine_->messagePool()->count(), before);
    EXPECT_EQ(c->read(12345, 10), -2) << "an unknown handle";
    EXPECT_EQ(c->write(12345, "x", 1), -2);
}

// Every start that fails before the transport is reached gives its own result
// and leaves no message posted.
TEST_F(Engine, FailedStartsGiveTheirResultAndLeaveNoMessagePosted) {
    ASSERT_EQ(manager_->start(0, 0), MANAGER_OK);
    Context_t* c = manager_->acquireContext(nullptr, 0);
    ASSERT_NE(c, nullptr);
    TestContext unbound(manager_, 0, &manager_->handler);
    struct Case {
        const char* name;
        std::function<int()> start;
        int expected;
    };
    const Case cases[] = {
        {"read on a context never bound",
         [&] {
             Handle_s* h = manager_->acquireHandle(HND_CONNECT, HND_KIND_TCP);
             h->setInUse(false);
             uint64_t id = 0;
             const int r = unbound.postRead(h, &id, 10);
             h->close();
             return r;
         },
         CONTEXT_NOT_BOUND},
        {"write without a handle",
         [&] {
             uint64_t id = 0;
             return c->postWrite(nullptr, &id, "x", 1);
         },
         CONTEXT_NO_HANDLE},
        {"file range without a handle: the file is let go at once",
         [&] {
             auto file = std::make_shared<const platform::File>();
             Message_File_Range_s range;
             range.file = file;
             range.length = 10;
             uint64_t id = 0;
             const int r = c->postFileRange(nullptr, &id, std::move(range));
             EXPECT_EQ(file.use_count(), 1);
             return r;
         },
         CONTEXT_NO_HANDLE},
        {"read of an unknown handle id", [&] { return c->read(12345, 10); }, CONTEXT_NO_HANDLE},
        {"dispatch without a handle",
         [&] {
             Message_s* m = manager_->acquireMessage(10);
             const int r = c->dispatch(m, nullptr);
             m->unlock();
             return r;
         },
         CONTEXT_DISPATCH_NO_HANDLE},
        {"connect of handle id 0", [&] { return c->connect(0, "127.0.0.1", 80, false); },
         CONTEXT_NO_HANDLE_ID},
        {"connect of an unknown handle id",
         [&] { return c->connect(12345, "127.0.0.1", 80, false); }, CONTEXT_CONNECT_NO_HANDLE},
        {"local IPC connect with a data area above 4294967295",
         [&] {
             Handle_s* h = manager_->acquireHandle(HND_CONNECTING, HND_KIND_IPC);
             h->setInUse(false);
             const uint64_t id = h->id();
             testing::internal::CaptureStderr();
             const int r = c->connect(id, "server", 0x100000000ull, false);
             const std::string err = testing::internal::GetCapturedStderr();
             EXPECT_NE(err.find("The block size should be up to 4294967295"), std::string::npos)
                 << err;
             EXPECT_EQ(manager_->findHandle(id), nullptr) << "the failed connect closes it";
             return r;
         },
         CONTEXT_BLOCK_TOO_LARGE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.start(), k.expected);
        std::string info;
        engine_->messagePool()->getInfo(info);
        EXPECT_NE(info.find("Posted in accept =        0\nPosted           =        0\n"
                            "Handled          =        0\n"),
                  std::string::npos)
            << info;
    }
    char host[64], service[16];
    EXPECT_EQ(c->localName(12345, host, sizeof(host), service, sizeof(service)),
              CONTEXT_NAME_NO_HANDLE);
    EXPECT_EQ(c->peerName(12345, host, sizeof(host), service, sizeof(service)),
              CONTEXT_NAME_NO_HANDLE);
    // The values themselves appear in logs and stay as they were.
    EXPECT_EQ(CONTEXT_NOT_BOUND, -1);
    EXPECT_EQ(CONTEXT_NO_HANDLE, -2);
    EXPECT_EQ(CONTEXT_NO_HANDLE_ID, -10);
    EXPECT_EQ(CONTEXT_DISPATCH_NO_HANDLE, -11);
    EXPECT_EQ(CONTEXT_BLOCK_TOO_LARGE, -12);
    EXPECT_EQ(CONTEXT_CONNECT_NO_HANDLE, -21);
}

// Without a local IPC transport in the program, IPC handles and servers fail
// cleanly: no handle is left assigned.
TEST_F(Engine, IpcWithoutTransportFailsCleanly) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Context_t* c = manager_->acquireContext(nullptr, 'C');
    ASSERT_NE(c, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c->openHandle(nullptr, HND_KIND_IPC), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("impossible to create a new IpcAsyncSocket class"), std::string::npos)
        << err;
    std::string info;
    engine_->handlePool()->getInfo(info);
    EXPECT_EQ(info.find("Connecting"), std::string::npos) << info;

    TestManager ipc(engine_->messagePool(), engine_->handlePool());
    EXPECT_EQ(ipc.start(0, 0, nullptr, "engine_test_server", false), -2);
    EXPECT_TRUE(ipc.running()) << "an IPC start failure leaves the manager running";
    ipc.stop();
}

// A completion whose handle was closed between the look-up of its context and
// the context's lock leaves the context as it was, never Running.
TEST_F(Engine, CompletionForAClosedHandleSettlesTheContext) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    countHandlerCalls();
    Context_t* c = nullptr;
    Handle_s* h = boundHandle(0, &c);
    ASSERT_TRUE(h && c);

    c->lock();
    Message_s* m = completion(h, READ);
    std::thread worker([m] { Context_Manager_t::processCompletion(m); });
    // The completion looks the context up (Running) and waits for the lock.
    ASSERT_TRUE(awaitRunning(c));
    EXPECT_TRUE(h->close());
    c->unlock();
    worker.join();

    EXPECT_EQ(handlerCalls_.load(), 0);
    EXPECT_EQ(c->status(), CONTEXT_IDLE);
    EXPECT_EQ(m->state(), MESSAGE_FREE);
    EXPECT_TRUE(manager_->contextPool()->tryCloseAll(0) || manager_->contextPool()->tryCloseAll(1))
        << "a context was left Running";
}

// A completion whose context is closed while it waits for the context's lock
// gives its message back and the lock free; no handler sees it. The same holds
// for a delivered event that finds its context closed.
TEST_F(Engine, CompletionForAContextClosedMeanwhileReleasesEverything) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    countHandlerCalls();
    struct Case {
        const char* name;
        bool delivered; // a delivered event rather than a completion
    };
    for (const Case& k : {Case{"completion", false}, Case{"delivered event", true}}) {
        SCOPED_TRACE(k.name);
        Context_t* c = nullptr;
        Handle_s* h = boundHandle(0, &c);
        ASSERT_TRUE(h && c);
        const uint64_t contextId = c->id();

        c->lock();
        Message_s* m = k.delivered ? nullptr : completion(h, READ);
        std::atomic<int> delivered{-1};
        std::thread worker([&] {
            if (m)
                Context_Manager_t::processCompletion(m);
            else
                delivered = manager_->deliverEvent(contextId, 0, [&](Context_t*, Handle_s*) {
                    handlerCalls_.fetch_add(1);
                    return EVALUATE_WAIT;
                });
        });
        // The look-up makes the context Running; then the worker waits for the lock.
        ASSERT_TRUE(awaitRunning(c));
        c->close();
        c->unlock();
        worker.join();

        EXPECT_EQ(handlerCalls_.load(), 0);
        EXPECT_EQ(c->status(), CONTEXT_FREE);
        EXPECT_EQ(c->id(), 0u);
        if (m)
            EXPECT_EQ(m->state(), MESSAGE_FREE);
        else
            EXPECT_EQ(delivered.load(), 0);
        ASSERT_TRUE(c->tryLock()) << "the context's lock was left held";
        c->unlock();
    }
    EXPECT_TRUE(manager_->contextPool()->tryCloseAll(0));
}

// An ACCEPT that failed, or whose socket cannot be completed, closes the context
// reserved for it and its accepting handle; no handler sees it, and the context
// goes back to the pool at once instead of waiting Closing for a close-all pass.
TEST_F(Engine, FailedAcceptCompletionFreesItsContextAtOnce) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    std::atomic<int> calls{0};
    manager_->handler = [&](Context_t*, Message_s*) {
        calls.fetch_add(1);
        return EVALUATE_WAIT;
    };
    Handle_s* listening = manager_->acquireHandle(HND_LISTEN, HND_KIND_TCP);
    ASSERT_NE(listening, nullptr);
    listening->setInUse(false);

    struct Case {
        const char* name;
        int32_t ioResult;
        bool withListener; // the message names its listening handle
    };
    const Case cases[] = {
        {"cancelled accept", 995, true},
        {"connection reset before the accept", 64, true},
        {"no listening handle in the message", 0, false},
        {"accepted handle without a socket", 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Handle_s* h = manager_->acquireHandle(HND_ACCEPTING, HND_KIND_TCP);
        ASSERT_NE(h, nullptr);
        h->setInUse(false);
        Context_t* c = manager_->acquireContext(h, 0);
        ASSERT_NE(c, nullptr);
        const uint64_t handleId = h->id();

        Message_s* m = manager_->acquireMessage(72);
        ASSERT_NE(m, nullptr);
        m->connection_.listening = k.withListener ? listening : nullptr;
        m->type_ = ACCEPT;
        m->handleId_ = handleId;
        m->owner_ = manager_;
        m->ioResult_ = k.ioResult;
        m->bytesTransferred_ = 0;
        m->unlock();
        ASSERT_TRUE(m->markHandled());

        Context_Manager_t::processCompletion(m);
        EXPECT_EQ(calls.load(), 0);
        EXPECT_EQ(c->status(), CONTEXT_FREE);
        EXPECT_EQ(c->id(), 0u);
        EXPECT_EQ(h->state(), HND_CLOSE);
        EXPECT_EQ(manager_->findHandle(handleId), nullptr);
        EXPECT_EQ(m->state(), MESSAGE_FREE);
    }
    // The listener is untouched by the failed accepts.
    EXPECT_EQ(listening->state(), HND_LISTEN);
    // Nothing was left for the close-all pass.
    EXPECT_TRUE(manager_->contextPool()->tryCloseAll(0));
}

TEST_F(Engine, CompletionAfterStopReachesNoHandler) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    std::atomic<int> calls{0};
    manager_->handler = [&](Context_t*, Message_s*) {
        calls.fetch_add(1);
        return EVALUATE_WAIT;
    };
    Context_t* c = nullptr;
    Handle_s* h = boundHandle(0, &c);
    ASSERT_TRUE(h && c);
    Message_s* m = completion(h, READ);

    manager_->stop();
    EXPECT_FALSE(manager_->running());
    manager_->stop(); // a second stop does nothing
    EXPECT_EQ(c->status(), CONTEXT_FREE);

    Context_Manager_t::processCompletion(m);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(m->state(), MESSAGE_FREE);

    std::string info;
    manager_->getInfo(info);
    EXPECT_EQ(info.rfind("\nContext Manager stopped.\n", 0), 0u) << info;
}

TEST_F(Engine, DeliveredEventRunsUnderTheContextLock) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Context_t* c = nullptr;
    Handle_s* h = boundHandle(0, &c);
    ASSERT_TRUE(h && c);
    const uint64_t id = c->id();
    bool ran = false;
    EXPECT_TRUE(manager_->deliverEvent(id, h->id(), [&](Context_t* self, Handle_s*) {
        ran = self == c && self->lockedByCaller() && self->status() == CONTEXT_RUNNING;
        return EVALUATE_DONE;
    }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(c->status(), CONTEXT_STALED);
    EXPECT_FALSE(manager_->deliverEvent(id + 1, 0, [](Context_t*, Handle_s*) {
        ADD_FAILURE() << "delivered to a context that does not exist";
        return EVALUATE_DONE;
    }));
}

TEST_F(Engine, SubmittedEventsRunOnTheWorkPool) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Context_t* c = nullptr;
    Handle_s* h = boundHandle(0, &c);
    ASSERT_TRUE(h && c);
    Signal signal;
    bool ran = false;
    ASSERT_TRUE(manager_->submitEvent(c->id(), h->id(), [&](Context_t* self, Handle_s*) {
        signal.notify([&] { ran = self == c && platform::on_worker_thread(); });
        return EVALUATE_CLOSE;
    }));
    ASSERT_TRUE(signal.waitFor([&] { return ran; }));
    c->lock();
    c->unlock();
    EXPECT_EQ(c->status(), CONTEXT_FREE);
    EXPECT_EQ(h->state(), HND_CLOSE);

    // A refused submission runs nothing.
    platform::test::fail_next_submissions(1);
    uint32_t error = 0;
    EXPECT_FALSE(manager_->submitEvent(
        1, 0,
        [](Context_t*, Handle_s*) {
            ADD_FAILURE() << "a refused item ran";
            return EVALUATE_WAIT;
        },
        &error));
    EXPECT_NE(error, 0u);
}

// ---- the manager over TCP
// ------------------------------------------------------------------------

// An echo context: reads, writes back what it read, closes on a read of 0 bytes.
struct EchoLog {
    Signal signal;
    int accepts = 0;
    int peerCloses = 0;
    bool overlap = false;
};

Handler echoHandler(EchoLog& log) {
    return [&log](Context_t* c, Message_s* m) -> Context_Evaluate_e {
        auto* self = static_cast<TestContext*>(c);
        if (self->inside_.load() > 1)
            log.signal.notify([&] { log.overlap = true; });
        switch (m->type_) {
        case ACCEPT:
            if (m->ioResult_ != 0)
                return EVALUATE_CLOSE;
            log.signal.notify([&] { ++log.accepts; });
            return c->read(c->currentHandleId(), 4096) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        case READ:
            if (m->ioResult_ != 0)
                return EVALUATE_ERROR;
            if (m->bytesTransferred_ == 0) {
                log.signal.notify([&] { ++log.peerCloses; });
                return EVALUATE_CLOSE;
            }
            if (c->write(c->currentHandleId(), m->buffer_, m->bytesTransferred_) != 0)
                return EVALUATE_ERROR;
            return c->read(c->currentHandleId(), 4096) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        case WRITE:
            return m->ioResult_ == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        default:
            return EVALUATE_WAIT;
        }
    };
}

TEST_F(Engine, EchoServesNineClientsAtOnce) {
    EchoLog log;
    manager_->handler = echoHandler(log);
    const int port = listen();
    ASSERT_GT(port, 0);

    constexpr int kClients = 9;
    std::vector<std::thread> clients;
    std::atomic<int> echoed{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            int fd = connectClient(port);
            if (fd < 0) {
                ADD_FAILURE() << "client " << i << " could not connect";
                return;
            }
            // Each client its own bytes, a few round trips.
            for (int round = 0; round < 5; ++round) {
                std::string text = "client " + std::to_string(i) + " round " +
                                   std::to_string(round) + std::string(100 + i * 37, 'a' + i);
                std::string back(text.size(), '\0');
                if (!send_all(fd, text.data(), text.size()) ||
                    !recv_exact(fd, back.data(), back.size()) || back != text) {
                    ADD_FAILURE() << "client " << i << " round " << round << " got other bytes";
                    break;
                }
            }
            echoed.fetch_add(1);
            ::close(fd); // reaches the handler as a READ of 0 bytes
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(echoed.load(), kClients);
    EXPECT_TRUE(log.signal.waitFor([&] { return log.peerCloses == kClients; }))
        << "peer closes seen: " << log.peerCloses;
    std::lock_guard<std::mutex> lk(log.signal.mutex());
    EXPECT_EQ(log.accepts, kClients);
    EXPECT_FALSE(log.overlap) << "a handler was entered twice at once for one context";
}

TEST_F(Engine, StopWithIdleConnectionsEndsPromptly) {
    EchoLog log;
    manager_->handler = echoHandler(log);
    const int port = listen();
    ASSERT_GT(port, 0);
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        int fd = connectClient(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    ASSERT_TRUE(log.signal.waitFor([&] { return log.accepts == 3; }));

    const auto begin = std::chrono::steady_clock::now();
    manager_->stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    // Idle connections close at the first pass; only contexts still handling an
    // event would make stop retry (100 ms apart, for up to a minute).
    EXPECT_LT(took, std::chrono::seconds(1));
    manager_->stop();
    for (int fd : fds) {
        EXPECT_TRUE(peer_closes(fd)) << "the connection stayed open after stop";
        ::close(fd);
    }
}

TEST_F(Engine, PortZeroOpensNoListenerButConnectsOut) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    EXPECT_TRUE(manager_->running());
    EXPECT_EQ(engine_->handlePool()->count(), 0u) << "a listener was opened";

    vo_test::LoopbackListener listener;
    const int port = listener.port();
    ASSERT_GT(port, 0);

    Signal signal;
    int connectResult = -100;
    manager_->handler = [&](Context_t*, Message_s* m) {
        if (m->type_ == CONNECT)
            signal.notify([&] { connectResult = m->ioResult_; });
        return EVALUATE_WAIT;
    };
    Context_t* c = manager_->acquireContext(nullptr, 'C');
    ASSERT_NE(c, nullptr);
    const uint64_t handleId = c->openHandle(nullptr, HND_KIND_TCP);
    ASSERT_NE(handleId, 0u);
    ASSERT_EQ(c->connect(handleId, "127.0.0.1", static_cast<uint64_t>(port), false), 0);
    EXPECT_EQ(c->currentHandleId(), handleId);
    ASSERT_TRUE(signal.waitFor([&] { return connectResult != -100; }));
    EXPECT_EQ(connectResult, 0);

    int accepted = listener.accept(20000);
    ASSERT_GE(accepted, 0);
    char host[64] = {}, service[16] = {};
    EXPECT_EQ(c->peerName(handleId, host, sizeof(host), service, sizeof(service)), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(atoi(service), port);
    EXPECT_EQ(c->localName(handleId, host, sizeof(host), service, sizeof(service)), 0);
    EXPECT_STREQ(host, "127.0.0.1");

    // Bytes both ways through the outgoing handle.
    std::string got;
    manager_->handler = [&](Context_t*, Message_s* m) {
        if (m->type_ == READ && m->bytesTransferred_ > 0)
            signal.notify([&] { got.assign(m->buffer_, m->bytesTransferred_); });
        return EVALUATE_WAIT;
    };
    ASSERT_EQ(c->write(handleId, "ping", 4), 0);
    char buf[4];
    ASSERT_TRUE(recv_exact(accepted, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(c->read(handleId, 100), 0);
    ASSERT_TRUE(send_all(accepted, "pong", 4));
    ASSERT_TRUE(signal.waitFor([&] { return !got.empty(); }));
    EXPECT_EQ(got, "pong");

    c->close();
    EXPECT_TRUE(peer_closes(accepted));
    ::close(accepted);
}

TEST_F(Engine, ConnectToAClosedPortCompletesWith1225) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    // A port that nobody listens on any more.
    const int port = vo_test::LoopbackListener().port();
    ASSERT_GT(port, 0);

    Signal signal;
    int connectResult = -100;
    manager_->handler = [&](Context_t*, Message_s* m) {
        if (m->type_ == CONNECT)
            signal.notify([&] { connectResult = m->ioResult_; });
        return m->type_ == CONNECT && m->ioResult_ != 0 ? EVALUATE_CLOSE : EVALUATE_WAIT;
    };
    Context_t* c = manager_->acquireContext(nullptr, 'C');
    ASSERT_NE(c, nullptr);
    const uint64_t handleId = c->openHandle(nullptr, HND_KIND_TCP);
    ASSERT_NE(handleId, 0u);
    const int started = c->connect(handleId, "127.0.0.1", static_cast<uint64_t>(port), false);
    ASSERT_EQ(started, 0) << "the refusal should arrive as the completion";
    ASSERT_TRUE(signal.waitFor([&] { return connectResult != -100; }));
    EXPECT_EQ(connectResult, 1225);
    EXPECT_EQ(connectResult, static_cast<int>(platform::kErrConnectionRefused));
    // The event's result is applied before the context's lock is given back.
    c->lock();
    c->unlock();
    EXPECT_EQ(c->status(), CONTEXT_FREE);
    EXPECT_EQ(manager_->getHandle(handleId), nullptr) << "the failed handle stayed open";
}

// Nine refused hand-overs of a completion to the work pool: the context is
// closed, the peer sees the end, and the completion never reaches the handler.
TEST_F(Engine, RefusedWorkItemsCloseTheContext) {
    EchoLog log;
    manager_->handler = echoHandler(log);
    const int port = listen();
    ASSERT_GT(port, 0);
    int fd = connectClient(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(log.signal.waitFor([&] { return log.accepts == 1; }));

    testing::internal::CaptureStderr();
    platform::test::fail_next_submissions(9);
    ASSERT_TRUE(send_all(fd, "lost", 4));
    // About 4.5 s of refused submissions, then the context is closed.
    EXPECT_TRUE(peer_closes(fd)) << "the connection stayed open";
    platform::test::fail_next_submissions(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Couldn't create worker thread."), std::string::npos) << err;
    ::close(fd);
    std::lock_guard<std::mutex> lk(log.signal.mutex());
    EXPECT_EQ(log.peerCloses, 0) << "the refused completion reached the handler";
}

// ---- races at stop and on reused handles ---------------------------------------------

using vo_test::RaceHook;

// Closes the handle and assigns its record again under a new id, in the state
// and not in use, as the pool hands a freed record to the next connection
// (the accept loop lets go of a new accept's handle at once). The new id.
uint64_t reuseHandle(Handle_s* h, Handle_State_e state) {
    h->setInUse(false);
    EXPECT_TRUE(h->close());
    const uint64_t id = ++zvn_handle_id_counter();
    EXPECT_TRUE(h->tryAssign(id, state, HND_KIND_TCP));
    h->setInUse(false);
    return id;
}

// A connection's event runs (its context locked, inside the handle's chain)
// when a second completion of that connection has found the handle, and the
// manager's stop begins before that completion looks the context up. The
// context is alive: the second completion must leave the handle, and its
// chain, to the running event and to the stop's close of the context.
TEST_F(Engine, StopNeverClosesAHandleUnderItsRunningEvent) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Logical_Protocols_Parms parms;
    Context_t* c = nullptr;
    Handle_s* h = chainedHandle(&parms, &c);
    ASSERT_TRUE(h && c);
    const uint64_t handleId = h->id();

    Signal signal;
    bool firstEntered = false, firstGoes = false, secondHeld = false, secondGoes = false;
    manager_->handler = [&](Context_t*, Message_s*) {
        signal.notify([&] { firstEntered = true; });
        EXPECT_TRUE(signal.waitFor([&] { return firstGoes; }));
        EXPECT_NE(h->protocols(), nullptr) << "the chain went away under the handler";
        return EVALUATE_WAIT;
    };
    Message_s* first = completion(h, READ);
    Message_s* second = completion(h, WRITE);
    std::thread a([first] { Context_Manager_t::processCompletion(first); });
    ASSERT_TRUE(signal.waitFor([&] { return firstEntered; }));

    // The second completion is held between its look-up of the handle and
    // that of the context.
    RaceHook hook([&](Zvn_Race_Point_e point, uint64_t id) {
        if (point != ZVN_RACE_COMPLETION_HANDLE_FOUND || id != handleId)
            return;
        signal.notify([&] { secondHeld = true; });
        EXPECT_TRUE(signal.waitFor([&] { return secondGoes; }));
    });
    std::thread b([second] { Context_Manager_t::processCompletion(second); });
    ASSERT_TRUE(signal.waitFor([&] { return secondHeld; }));
    std::thread stopper([this] { manager_->stop(); });
    for (auto end = std::chrono::steady_clock::now() + kBound;
         manager_->running() && std::chrono::steady_clock::now() < end;)
        std::this_thread::yield();
    EXPECT_FALSE(manager_->running());

    signal.notify([&] { secondGoes = true; });
    b.join();
    EXPECT_EQ(second->state(), MESSAGE_FREE);
    EXPECT_EQ(h->id(), handleId) << "the stop's completion closed the running event's handle";
    EXPECT_NE(h->protocols(), nullptr);

    signal.notify([&] { firstGoes = true; });
    a.join();
    stopper.join();
    // The stop closed the context once its event was over, and its handle with it.
    EXPECT_EQ(c->status(), CONTEXT_FREE);
    EXPECT_EQ(h->state(), HND_CLOSE);
}

// A context being closed while its event runs is, at every moment of the
// close, found by a completion's look-up under its id or as Closing from it;
// otherwise that completion would take its handle for an orphan and close it
// under the running event.
TEST_F(Engine, ClosingContextIsNeverSeenUnboundAndNotClosing) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Context_t* c = nullptr;
    Handle_s* h = boundHandle(0, &c);
    ASSERT_TRUE(h && c);
    const uint64_t contextId = c->id();
    int looks = 0;
    bool held = true;
    {
        RaceHook hook([&](Zvn_Race_Point_e point, uint64_t id) {
            if (point != ZVN_RACE_CONTEXT_MARKING_CLOSING || id != contextId)
                return;
            ++looks;
            held = held && manager_->contextPool()->holds(contextId);
        });
        c->close();
    }
    EXPECT_EQ(looks, 1);
    EXPECT_TRUE(held);
    EXPECT_EQ(c->status(), CONTEXT_FREE);
    EXPECT_FALSE(manager_->contextPool()->holds(contextId));
}

// A close by id finds its handle, and before it closes it the handle is
// closed and handed to another connection: the close must leave the new
// connection's handle alone, on each road that closes by id.
TEST_F(Engine, CloseByIdLeavesAHandleReusedMeanwhile) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    struct Case {
        const char* name;
        // Makes the handle that the close is about (the hook is not armed yet).
        std::function<Handle_s*(Context_t**)> setUp;
        // Makes the close run.
        std::function<void(Context_t*, Handle_s*)> act;
    };
    const Case cases[] = {
        {"a context closes its handle", [this](Context_t** c) { return boundHandle(0, c); },
         [](Context_t* c, Handle_s* h) { c->closeHandle(h->id(), false); }},
        {"a completion closes a handle whose context is gone",
         [this](Context_t** c) {
             *c = manager_->acquireContext(nullptr, 0);
             const uint64_t gone = *c ? (*c)->id() : 0;
             if (*c)
                 (*c)->close();
             Handle_s* h = manager_->acquireHandle(HND_IDLE, HND_KIND_TCP);
             h->setInUse(false);
             h->setContextId(gone);
             return h;
         },
         [this](Context_t*, Handle_s* h) {
             Context_Manager_t::processCompletion(completion(h, READ));
         }},
        {"the end of an event closes a handle refused while in use",
         [this](Context_t** c) {
             Handle_s* h = boundHandle(0, c);
             h->setInUse(true); // flagged by an operation of the context
             (*c)->closeHandle(h->id(), false);
             return h;
         },
         [this](Context_t* c, Handle_s*) {
             EXPECT_TRUE(manager_->deliverEvent(
                 c->id(), 0, [](Context_t*, Handle_s*) { return EVALUATE_WAIT; }));
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Context_t* c = nullptr;
        Handle_s* h = k.setUp(&c);
        ASSERT_TRUE(h && c);
        const uint64_t handleId = h->id();
        ASSERT_NE(handleId, 0u);
        uint64_t newId = 0;
        RaceHook hook([&](Zvn_Race_Point_e point, uint64_t id) {
            if (point == ZVN_RACE_CLOSE_HANDLE_FOUND && id == handleId && newId == 0)
                newId = reuseHandle(h, HND_ACCEPTING);
        });
        k.act(c, h);
        ASSERT_NE(newId, 0u) << "the close did not run";
        EXPECT_EQ(h->id(), newId) << "the close closed the new connection's handle";
        EXPECT_EQ(h->state(), HND_ACCEPTING);
        EXPECT_EQ(manager_->findHandle(newId), h);
        EXPECT_EQ(h->closeId(newId), HND_CLOSE_DONE);
    }
}

// A completion of an old connection finds its handle, and before it updates
// it the handle is closed and handed to a new connection's pending accept.
// The completion must go back without touching the accept: its state, its
// result and its listener slot.
TEST_F(Engine, CompletionOfAnOldConnectionLeavesTheReusedHandle) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    Handle_s* h = manager_->acquireHandle(HND_CONNECT, HND_KIND_TCP);
    ASSERT_NE(h, nullptr);
    h->setInUse(false);
    h->startedTransfer(WRITE);
    const uint64_t handleId = h->id();
    Message_s* m = completion(h, WRITE, 104);

    auto slots = std::make_shared<platform::Semaphore>(0, 1); // the listener's only slot is taken
    uint64_t newId = 0;
    {
        RaceHook hook([&](Zvn_Race_Point_e point, uint64_t id) {
            if (point != ZVN_RACE_UPDATE_HANDLE_FOUND || id != handleId || newId != 0)
                return;
            newId = reuseHandle(h, HND_ACCEPTING);
            Handle_Test_Access::holdAcceptSlots(*h, slots);
        });
        EXPECT_FALSE(m->updateHandle());
    }
    ASSERT_NE(newId, 0u);
    EXPECT_EQ(m->state(), MESSAGE_FREE) << "the message did not go back";
    EXPECT_EQ(h->id(), newId);
    EXPECT_EQ(h->state(), HND_ACCEPTING) << "the old completion advanced the new accept";
    EXPECT_EQ(slots->count(), 0) << "the old completion gave the accept's slot back";

    // The accept's own completion still does all that.
    Message_s* accept = manager_->acquireMessage(64);
    accept->type_ = ACCEPT;
    accept->handleId_ = newId;
    accept->owner_ = manager_;
    accept->unlock();
    ASSERT_TRUE(accept->markHandled());
    EXPECT_TRUE(accept->updateHandle());
    EXPECT_EQ(h->state(), HND_ACCEPT);
    EXPECT_EQ(slots->count(), 1);
    accept->release();
    h->setInUse(false);
    EXPECT_EQ(h->closeId(newId), HND_CLOSE_DONE);
}

} // namespace

namespace {

// Closes from other threads race with the completions of busy connections: every
// close either ends the connection at once (idle context) or when the running
// event's result is applied; nothing is used after it is closed.
TEST_F(Engine, ClosesFromOtherThreadsRaceWithTraffic) {
    EchoLog log;
    std::mutex contextsMutex;
    std::vector<Context_t*> contexts;
    Handler echo = echoHandler(log);
    manager_->handler = [&](Context_t* c, Message_s* m) {
        if (m->type_ == ACCEPT && m->ioResult_ == 0) {
            std::lock_guard<std::mutex> lk(contextsMutex);
            contexts.push_back(c);
        }
        return echo(c, m);
    };
    const int port = listen();
    ASSERT_GT(port, 0);

    constexpr int kClients = 6;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        int fd = connectClient(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    ASSERT_TRUE(log.signal.waitFor([&] { return log.accepts == kClients; }));

    // Each client keeps sending and reading until its connection ends.
    std::vector<std::thread> clients;
    for (int fd : fds) {
        clients.emplace_back([fd] {
            char out[512], in[512];
            memset(out, 'x', sizeof(out));
            for (;;) {
                if (!send_all(fd, out, sizeof(out)))
                    return;
                ssize_t n = ::recv(fd, in, sizeof(in), 0);
                if (n <= 0)
                    return;
            }
        });
    }
    std::vector<Context_t*> snapshot;
    {
        std::lock_guard<std::mutex> lk(contextsMutex);
        snapshot = contexts;
    }
    std::vector<uint64_t> snapshotIds;
    for (Context_t* c : snapshot)
        snapshotIds.push_back(c->id());
    std::vector<std::thread> closers;
    // Each context is closed once (a closed context may be handed out again, and
    // a second close would then end an unrelated connection).
    for (size_t t = 0; t < 3; ++t)
        closers.emplace_back([&snapshot, t] {
            for (size_t i = t; i < snapshot.size(); i += 3)
                snapshot[i]->close();
        });
    for (auto& t : closers)
        t.join();
    for (auto& t : clients)
        t.join(); // every connection ended
    for (int fd : fds)
        ::close(fd);

    // Every context settles to Free once its last event has been applied. The
    // accept loop may meanwhile have handed a freed one out again for its next
    // accept: then it waits, Idle, under a new id.
    for (size_t i = 0; i < snapshot.size(); ++i) {
        Context_t* c = snapshot[i];
        c->lock();
        const Context_Status_e status = c->status();
        const uint64_t id = c->id();
        c->unlock();
        EXPECT_NE(id, snapshotIds[i]) << "the closed connection's context kept its id";
        if (id == 0) {
            EXPECT_EQ(status, CONTEXT_FREE);
        } else {
            EXPECT_EQ(status, CONTEXT_IDLE) << "handed out again, it waits for an accept";
        }
    }
    std::lock_guard<std::mutex> lk(log.signal.mutex());
    EXPECT_FALSE(log.overlap);
}

TEST_F(Engine, TraceRecordsEventsAndCloses) {
    ASSERT_EQ(manager_->start(0, 0), 0);
    manager_->handler = [](Context_t*, Message_s*) { return EVALUATE_CLOSE; };
    Context_t* c = nullptr;
    Handle_s* h = boundHandle(0, &c);
    ASSERT_TRUE(h && c);
    const uint64_t handleId = h->id();

    zvn_trace_flag = 1;
    Message_s* m = completion(h, READ, 0, 5);
    memcpy(m->buffer_, "hello", 5);
    Context_Manager_t::processCompletion(m);
    zvn_trace_flag = 0;
    const std::string name = zvn_trace_file_name();
    zvn_close_trace_log();
    ASSERT_FALSE(name.empty());

    FILE* f = fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    unlink(name.c_str());
    EXPECT_NE(text.find("Read from (" + std::to_string(handleId) + ")"), std::string::npos) << text;
    EXPECT_NE(text.find(">>>>>>>\nhello\n<<<<<<<\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Close (" + std::to_string(handleId) + ")"), std::string::npos) << text;
}

} // namespace
