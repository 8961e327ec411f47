// The context manager: one listener (a TCP port, or a named local IPC server)
// and every outgoing connection opened through it, tied to a pool of
// application contexts. It hands out context ids, starts and stops the
// listener, and runs the completion processing: the one road by which every
// transport completion reaches an application context.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "zvn/context.h"
#include "zvn/handle.h"
#include "zvn/message.h"
#include "platform/striped_count.h"

class Logical_Protocols_Parms;

// The stop signal of one long-running accept loop: a break event that asks the
// loop to end and a done event that the loop sets when it has ended. Copies
// share the two events.
class ThreadBreak_t {
public:
    ThreadBreak_t() = default;
    virtual ~ThreadBreak_t() = default;

    // Creates both events (auto-reset, unsignalled).
    void open();
    // Sets the break event when present, waits without limit for the done event
    // when present, then close.
    void stop();
    // Lets go of the events (other copies keep theirs).
    void close();

    // For the loop: true once a break has been asked for (consumes it).
    bool breakRequested(uint32_t timeout_ms = 0);
    // For the loop: it has ended.
    void signalDone();

    std::shared_ptr<platform::Event> breakEvent;
    std::shared_ptr<platform::Event> doneEvent;
    // When present, stop also releases it once after setting the break: a
    // loop that waits on it without a time limit (the accept loop waits for a
    // free slot) then wakes and sees the break.
    std::shared_ptr<platform::Semaphore> wakeup;
};

// Results of Context_Manager_t::init, which Context_Manager_t::start passes on
// unchanged. The values appear in logs.
enum Manager_Result_e : int32_t {
    MANAGER_OK = 0,
    MANAGER_NO_MESSAGE_POOL = -1,
    MANAGER_NO_HANDLE_POOL = -2,
    MANAGER_POOL_START_FAILED = -3,
};

// Results of the listener that Context_Manager_t::start opens after a successful
// init. They reuse init's -1 and -2 on purpose (the numbers that the logs and
// the programs know); which step failed tells them apart.
enum Manager_Start_Result_e : int32_t {
    MANAGER_NO_LISTENER = -1,         // no TCP listener could be made
    MANAGER_IPC_LISTENER_FAILED = -2, // the local IPC server failed to start
};

class Context_Manager_t {
public:
    Context_Manager_t(Message_Pool_t* messagePool, Handle_Pool_t* handlePool);
    Context_Manager_t(const Context_Manager_t&) = delete;
    Context_Manager_t& operator=(const Context_Manager_t&) = delete;
    virtual ~Context_Manager_t();

    // init, then the listener: a named local IPC server, a TCP port (> 0), or
    // none (port <= 0: outgoing connections only). 0, init's error, -2 (the
    // IPC server failed) or the TCP listener's error (the manager then stops).
    // parms describe each accepted connection's chain and must outlive the listener.
    virtual int start(int port, uint8_t kind, Logical_Protocols_Parms* parms = nullptr,
                      const char* ipcName = nullptr, bool fileBacked = false);
    // Whether the next start's TCP listener takes connections on 127.0.0.1
    // alone (programs of this computer) rather than on every address.
    void setLoopbackOnly(bool loopback) { loopbackOnly_ = loopback; }
    // 0 (also when running already), -1 no message pool, -2 no handle pool, -3
    // the context pool failed to start.
    virtual int init();
    // Stops the accept loops and closes every context; a second call does nothing.
    virtual void stop();
    virtual void getInfo(std::string& out);
    // The application's factory: a new context of the kind, or null.
    virtual Context_t* createContext(uint8_t kind) = 0;

    // Runs one completed message to its context (on a pool thread).
    static void processCompletion(Message_s* message);

    // Look-ups; all but getHandle give null while the manager does not run.
    Context_t* findContext(uint64_t contextId);
    Context_t* peekContext(uint64_t contextId);
    Context_t* findActiveContext(uint64_t contextId);
    Context_t* acquireContext(Handle_s* handle, uint8_t kind);
    Handle_s* findHandle(uint64_t handleId);
    Handle_s* useHandle(uint64_t handleId);
    Handle_s* getHandle(uint64_t handleId);
    Handle_s* acquireHandle(Handle_State_e state, Handle_Kind_e kind);
    Message_s* acquireMessage(uint64_t size);
    Message_s* findMessage(uint64_t messageId);
    Message_s* findPostedMessage(uint64_t messageId);

    // Delivers one event of the application's own (a notification, a deferred
    // delivery) to the context with contextId the way completions are
    // delivered: the context is looked up, locked and looked up again, the
    // handle with handleId (0: none needed) must still exist, then handler runs
    // under the lock and its result is applied with Context_t::evaluate. False
    // when the context or the handle was gone (handler not called).
    bool deliverEvent(uint64_t contextId, uint64_t handleId,
                      const std::function<Context_Evaluate_e(Context_t*, Handle_s*)>& handler);

    // The same two roads queued on the work pool. Stop and the destructor wait
    // for queued items as for running ones, so an item never runs after its
    // manager is gone. False (and *error) when the pool refused the item.
    bool submitCompletion(Message_s* message, uint32_t* error = nullptr);
    bool submitEvent(uint64_t contextId, uint64_t handleId,
                     std::function<Context_Evaluate_e(Context_t*, Handle_s*)> handler,
                     uint32_t* error = nullptr);

    bool completionsOnWorker() const { return onWorkItems_.load() != 0; }
    void completeOnWorkItems() { onWorkItems_ = 1; }
    void completeOnIoThread() { onWorkItems_ = 0; }

    // Runs the transport's startup the first time this manager uses the kind:
    // false when the kind has no transport or its startup failed.
    bool startTransport(Handle_Kind_e kind);

    void registerThreadBreak(const ThreadBreak_t& threadBreak);

    uint16_t port() const { return port_.load(); }
    bool running() const { return running_.load(std::memory_order_acquire) != 0; }
    Message_Pool_t* messagePool() const { return messagePool_; }
    Handle_Pool_t* handlePool() const { return handlePool_; }
    Context_Pool_t* contextPool() const { return pool_.load(); }

private:
    // Looks the context up, making it Running, and undoes that when the
    // manager stopped meanwhile.
    Context_t* findContext(uint64_t contextId, Context_Status_e* previous, bool* made);
    uint64_t nextContextId();
    void stopTransports();
    // Completions and delivered events being processed for this manager: stop
    // and the destructor wait for them, so that nothing they still touch (the
    // message, the manager) goes away under them.
    void processCounted(Message_s* message);
    // A completion whose context was not found: its TCP handle is closed (by
    // id), unless a context still answers to the context id (one closed while
    // it handles an event, or any while the manager stops): that context
    // closes its handles itself.
    void closeOrphanHandle(Handle_s* h, uint64_t handleId, uint64_t contextId);
    // Completes a CONNECT or an ACCEPT on the handle before its context sees it;
    // false for an accept that failed or cannot be completed.
    bool completeConnection(Context_t* c, Handle_s* h, Message_s* message);
    bool
    deliverEventCounted(uint64_t contextId, uint64_t handleId,
                        const std::function<Context_Evaluate_e(Context_t*, Handle_s*)>& handler);
    // An event enters on the calling thread's stripe and leaves with what
    // enterEvent gave (see platform/striped_count.h).
    size_t enterEvent();
    void leaveEvent(size_t stripe);
    bool waitEventsDone(uint32_t timeout_ms);

    std::atomic<Context_Pool_t*> pool_{nullptr};
    Handle_Pool_t* handlePool_;
    Message_Pool_t* messagePool_;
    std::atomic<uint16_t> port_{0};
    bool loopbackOnly_ = false;
    // The transports whose startup ran (a bit per Handle_Kind_e); their
    // cleanup runs at stop.
    std::atomic<uint32_t> startedTransports_{0};
    std::mutex transportLock_;
    std::vector<ThreadBreak_t> threadBreaks_;
    platform::RwLock threadBreakLock_;
    uint64_t nextId_ = UINT64_MAX;
    platform::RwLock idLock_;
    std::atomic<uint8_t> onWorkItems_{1};
    std::atomic<int32_t> running_{0};
    // Events being handled; stop and the destructor wait for none.
    platform::StripedCount eventsInFlight_;
};
