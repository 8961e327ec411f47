/*
 * Starts and stops the transports, hands out contexts, handles and messages, and carries I/O
 * completions and application events to the context they belong to. An event is counted in
 * eventsInFlight_ before it is queued or run and until its last touch of the manager, so that stop
 * can wait for the count to reach 0. In between it finds the context by id, takes its lock, checks
 * the id again with beginEvent, and has the handler's result applied by evaluate. init has to
 * succeed first: until running_ is set, the look-ups made for events find nothing.
 */
#include "zvn/context_manager.h"

#include "zvn/ExecutionInfo.h"
#include "zvn/IpcLock.h"
#include "zvn/logical_protocols.h"
#include "zvn/race_points.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

#include "platform/threadpool.h"

#include <chrono>
#include <cinttypes>
#include <cstring>

std::atomic<Zvn_Race_Hook> zvn_race_hook{nullptr};

namespace {

// As long as a close-all pass may wait for a running handler (601 passes 100 ms apart).
constexpr uint32_t kEventsBoundMs = 60100;

// Relaxed is enough: the flag only decides whether a text is written, and no other data is read on
// the strength of it.
bool tracing() {
    return zvn_trace_flag.load(std::memory_order_relaxed) != 0;
}

// One event's way through the manager: the context's lock, once taken, is
// given back on every way out, then the completed message (when there is one)
// goes back to its pool.
class EventScope {
public:
    // Null for a notification, which has no message to give back.
    explicit EventScope(Message_s* message) : message_(message) {}
    ~EventScope() {
        // Unlocking may complete a close that another thread asked for, so it comes before the
        // message is released.
        if (context_)
            context_->unlock();
        if (message_)
            message_->release();
    }
    // A copy would unlock the context and release the message a second time.
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

    // Takes the context's lock for the rest of the scope.
    void hold(Context_t* context) {
        // context_ is set only once the lock is held, so the destructor cannot unlock a lock that
        // was not taken. Call it once per scope: a second call would forget the first context and
        // leave it locked.
        context->lock();
        context_ = context;
    }

private:
    Message_s* message_;
    Context_t* context_ = nullptr;
};

} // namespace

// ---- ThreadBreak_t -------------------------------------------------------------------

void ThreadBreak_t::open() {
    breakEvent = std::make_shared<platform::Event>(false, false);
    doneEvent = std::make_shared<platform::Event>(false, false);
}

// The break is set before the wakeup, so a thread woken from its wait already finds the request.
// The wait for doneEvent has no time limit: a thread that never calls signalDone keeps stop from
// returning.
void ThreadBreak_t::stop() {
    if (breakEvent)
        breakEvent->set();
    if (wakeup)
        wakeup->release(1);
    if (doneEvent)
        doneEvent->wait(platform::kInfinite);
    close();
}

// Drops the references of this copy only; a thread that holds another copy can go on using its
// events.
void ThreadBreak_t::close() {
    breakEvent.reset();
    doneEvent.reset();
    wakeup.reset();
}

// False at once, without waiting out the timeout, when the entry was never opened or is closed
// already.
bool ThreadBreak_t::breakRequested(uint32_t timeout_ms) {
    return breakEvent && breakEvent->wait(timeout_ms);
}

void ThreadBreak_t::signalDone() {
    if (doneEvent)
        doneEvent->set();
}

// ---- Context_Manager_t ------------------------------------------------------------------

Context_Manager_t::Context_Manager_t(Message_Pool_t* messagePool, Handle_Pool_t* handlePool)
    : handlePool_(handlePool), messagePool_(messagePool) {}

Context_Manager_t::~Context_Manager_t() {
    Context_Manager_t::stop();
    // stop returns at once when the manager was stopped before, so events are waited for here as
    // well before the pool is deleted.
    waitEventsDone(kEventsBoundMs);
    delete pool_.exchange(nullptr);
    zvn_close_trace_log();
    SrwExclusiveGuard_t hold(&threadBreakLock_);
    threadBreaks_.clear();
}

// May be called repeatedly: a running manager returns 0 unchanged, and a pool left from an earlier
// run is started again instead of being replaced.
int Context_Manager_t::init() {
    if (running())
        return 0;
    if (!messagePool_)
        return MANAGER_NO_MESSAGE_POOL;
    if (!handlePool_)
        return MANAGER_NO_HANDLE_POOL;
    Context_Pool_t* pool = pool_.load();
    if (!pool) {
        pool = new Context_Pool_t(this);
        pool_.store(pool);
    }
    if (pool->start()) {
        // Set only after the pool is stored and started, so whoever sees the manager running also
        // finds a pool.
        running_.store(1, std::memory_order_release);
        return 0;
    }
    pool->closeAll();
    return MANAGER_POOL_START_FAILED;
}

int Context_Manager_t::start(int port, uint8_t kind, Logical_Protocols_Parms* parms,
                             const char* ipcName, bool fileBacked) {
    const int result = init();
    if (result != 0)
        return result;
    Transport_Address_s address;
    // A name takes precedence over the port. With neither a name nor a positive port the manager
    // runs without a listener, which is enough for outgoing connections.
    if (ipcName) {
        address.name = ipcName;
        address.fileBacked = fileBacked;
        const Handle_Transport_s* t = zvn_handle_transport(HND_KIND_IPC);
        // startTransport comes first because it is false for a null t, which keeps t->listen from
        // being reached.
        if (!startTransport(HND_KIND_IPC) || !t->listen ||
            t->listen(this, address, kind, parms) != 0)
            return MANAGER_IPC_LISTENER_FAILED;
        return MANAGER_OK;
    }
    if (port <= 0)
        return 0;
    address.port = port;
    address.loopback = loopbackOnly_;
    const Handle_Transport_s* t = zvn_handle_transport(HND_KIND_TCP);
    int error = MANAGER_NO_LISTENER; // a failure is never reported as success
    if (startTransport(HND_KIND_TCP) && t->listen)
        error = t->listen(this, address, kind, parms);
    if (error != 0)
        running_.store(0, std::memory_order_release);
    port_.store(static_cast<uint16_t>(port));
    return error;
}

void Context_Manager_t::stop() {
    // Only the first of several stops does the work.
    if (running_.exchange(0, std::memory_order_acq_rel) == 0)
        return;
    stopTransports();
    {
        // Held during the waits in entry.stop(), so a thread being stopped must not call
        // registerThreadBreak before it signals done; each would wait for the other.
        SrwExclusiveGuard_t hold(&threadBreakLock_);
        for (ThreadBreak_t& entry : threadBreaks_)
            entry.stop();
        threadBreaks_.clear();
    }
    if (Context_Pool_t* pool = pool_.load())
        pool->closeAll();
    // A completion may still be giving its message back after its context was
    // closed; the program deletes the pools once stop has returned.
    if (!waitEventsDone(kEventsBoundMs))
        zvn_print_error(0, ZVN_HERE, "### Context manager stopped with events still in progress");
}

// The stripe returned must be handed to the matching leaveEvent, which may run on another thread,
// as it does for queued work.
size_t Context_Manager_t::enterEvent() {
    return eventsInFlight_.enter();
}

void Context_Manager_t::leaveEvent(size_t stripe) {
    // The last touch of the manager: a waiter sees 0 only once this thread is
    // done with it.
    eventsInFlight_.leave(stripe);
}

// False when events are left after the timeout. Called from inside a counted event it cannot
// succeed, because that event is part of the count.
bool Context_Manager_t::waitEventsDone(uint32_t timeout_ms) {
    return eventsInFlight_.waitZero(timeout_ms);
}

void Context_Manager_t::getInfo(std::string& out) {
    if (!running())
        out += "\nContext Manager stopped.\n";
    if (Context_Pool_t* pool = pool_.load())
        pool->getInfo(out);
}

bool Context_Manager_t::startTransport(Handle_Kind_e kind) {
    const Handle_Transport_s* t = zvn_handle_transport(kind);
    if (!t)
        return false;
    // One bit per kind: a kind numbered 2 would have the mask 4.
    const uint32_t bit = 1u << static_cast<uint32_t>(kind);
    if (startedTransports_.load(std::memory_order_acquire) & bit)
        return true;
    std::lock_guard<std::mutex> hold(transportLock_);
    // Another thread may have started the transport while this one waited for the lock; without
    // this second look startup would run twice.
    if (startedTransports_.load(std::memory_order_acquire) & bit)
        return true;
    if (t->startup && !t->startup(this))
        return false;
    // Set only after startup succeeded, so a failed start can be tried again and is not cleaned up
    // by stopTransports.
    startedTransports_.fetch_or(bit, std::memory_order_acq_rel);
    return true;
}

void Context_Manager_t::stopTransports() {
    std::lock_guard<std::mutex> hold(transportLock_);
    // Taking all bits at once gives each started transport one cleanup, and lets a later start run
    // startup again.
    const uint32_t started = startedTransports_.exchange(0, std::memory_order_acq_rel);
    // A new transport kind has to be added to this list too, or its cleanup is never called.
    for (Handle_Kind_e kind : {HND_KIND_TCP, HND_KIND_IPC}) {
        const Handle_Transport_s* t = zvn_handle_transport(kind);
        if ((started & (1u << static_cast<uint32_t>(kind))) && t && t->cleanup)
            t->cleanup(this);
    }
}

// Stores a copy that shares its events with the caller's. Call open first: a copy without events
// is neither signalled nor waited for by stop.
void Context_Manager_t::registerThreadBreak(const ThreadBreak_t& threadBreak) {
    SrwExclusiveGuard_t hold(&threadBreakLock_);
    threadBreaks_.push_back(threadBreak);
}

// Ids count down and skip 0, the id of a Free context. After 1 is handed out nextId_ is 0, and the
// next call returns 18446744073709551614.
uint64_t Context_Manager_t::nextContextId() {
    SrwExclusiveGuard_t hold(&idLock_);
    if (nextId_ == 0)
        nextId_ = UINT64_MAX - 1;
    return nextId_--;
}

// ---- look-ups -------------------------------------------------------------------------

Context_t* Context_Manager_t::findContext(uint64_t contextId, Context_Status_e* previous,
                                          bool* made) {
    *made = false;
    Context_Pool_t* pool = pool_.load();
    if (!running() || !pool)
        return nullptr;
    Context_t* c = pool->find(contextId, previous, made);
    if (c && !running()) {
        // Stopped during the look-up: give back the status this look-up took.
        if (*made)
            c->unmarkRunning(*previous);
        return nullptr;
    }
    return c;
}

// An Idle or Staled context is left Running and the caller is not told; peekContext looks without
// that change.
Context_t* Context_Manager_t::findContext(uint64_t contextId) {
    Context_Status_e previous = CONTEXT_FREE;
    bool made = false;
    return findContext(contextId, &previous, &made);
}

Context_t* Context_Manager_t::peekContext(uint64_t contextId) {
    Context_Pool_t* pool = pool_.load();
    return running() && pool ? pool->peek(contextId) : nullptr;
}

Context_t* Context_Manager_t::findActiveContext(uint64_t contextId) {
    Context_Pool_t* pool = pool_.load();
    return running() && pool ? pool->findActive(contextId) : nullptr;
}

Context_t* Context_Manager_t::acquireContext(Handle_s* handle, uint8_t kind) {
    Context_Pool_t* pool = pool_.load();
    if (!running() || !pool)
        return nullptr;
    // A fresh id for each hand-out is what lets late events of a reused context's former
    // connection be recognised and dropped.
    return pool->acquire(nextContextId(), messagePool_, handle, kind);
}

Handle_s* Context_Manager_t::findHandle(uint64_t handleId) {
    return running() && handlePool_ ? handlePool_->find(handleId) : nullptr;
}

Handle_s* Context_Manager_t::useHandle(uint64_t handleId) {
    return running() && handlePool_ ? handlePool_->findAndUse(handleId) : nullptr;
}

// Does not ask running(), unlike findHandle, so handles can still be reached while the manager
// stops.
Handle_s* Context_Manager_t::getHandle(uint64_t handleId) {
    return handlePool_ ? handlePool_->find(handleId) : nullptr;
}

Handle_s* Context_Manager_t::acquireHandle(Handle_State_e state, Handle_Kind_e kind) {
    return running() && handlePool_ ? handlePool_->get(state, kind) : nullptr;
}

Message_s* Context_Manager_t::acquireMessage(uint64_t size) {
    return running() && messagePool_ ? messagePool_->get(size) : nullptr;
}

Message_s* Context_Manager_t::findMessage(uint64_t messageId) {
    return running() && messagePool_ ? messagePool_->find(messageId) : nullptr;
}

Message_s* Context_Manager_t::findPostedMessage(uint64_t messageId) {
    return running() && messagePool_ ? messagePool_->findPosted(messageId) : nullptr;
}

// ---- events -----------------------------------------------------------------------------

bool Context_Manager_t::deliverEvent(
    uint64_t contextId, uint64_t handleId,
    const std::function<Context_Evaluate_e(Context_t*, Handle_s*)>& handler) {
    const size_t stripe = enterEvent();
    const bool delivered = deliverEventCounted(contextId, handleId, handler);
    leaveEvent(stripe);
    return delivered;
}

bool Context_Manager_t::deliverEventCounted(
    uint64_t contextId, uint64_t handleId,
    const std::function<Context_Evaluate_e(Context_t*, Handle_s*)>& handler) {
    Context_Status_e previous = CONTEXT_FREE;
    bool made = false;
    Context_t* c = findContext(contextId, &previous, &made);
    if (!c)
        return false;
    EventScope scope(nullptr);
    scope.hold(c);
    // The context may have been closed or bound to another id before the lock was taken.
    // beginEvent has then settled it already, so nothing is undone here.
    if (!c->beginEvent(contextId))
        return false;
    Handle_s* h = nullptr;
    // Id 0 means an event without a handle; the handler then gets null.
    if (handleId != 0) {
        h = findHandle(handleId);
        if (!h) {
            // beginEvent made the context Running; without settle it would stay so with no event
            // to end it.
            c->settle();
            return false;
        }
    }
    c->evaluate(handler(c, h));
    return true;
}

bool Context_Manager_t::submitCompletion(Message_s* message, uint32_t* error) {
    // Counted before queueing, so stop cannot see 0 while the work still waits for a thread. The
    // callback takes over the count and the message.
    const size_t stripe = enterEvent();
    const bool queued = platform::submit(
        [this, message, stripe] {
            platform::callback_may_run_long();
            processCounted(message);
            leaveEvent(stripe);
        },
        error);
    // The callback will not run, so the count is given back here. The message is not released and
    // stays with the caller.
    if (!queued)
        leaveEvent(stripe);
    return queued;
}

bool Context_Manager_t::submitEvent(
    uint64_t contextId, uint64_t handleId,
    std::function<Context_Evaluate_e(Context_t*, Handle_s*)> handler, uint32_t* error) {
    // Only ids travel with the handler. Context and handle are looked up when the callback runs,
    // and if either is gone by then the event is dropped, although the submission had reported
    // success.
    const size_t stripe = enterEvent();
    const bool queued = platform::submit(
        [this, contextId, handleId, stripe, handler = std::move(handler)] {
            platform::callback_may_run_long();
            deliverEventCounted(contextId, handleId, handler);
            leaveEvent(stripe);
        },
        error);
    if (!queued)
        leaveEvent(stripe);
    return queued;
}

void Context_Manager_t::processCompletion(Message_s* message) {
    if (!message)
        return;
    // Kept in a local because processCounted gives the message back, and leaveEvent must reach the
    // same manager that was entered.
    Context_Manager_t* manager = message->owner_;
    if (!manager) {
        message->release();
        return;
    }
    const size_t stripe = manager->enterEvent();
    manager->processCounted(message);
    manager->leaveEvent(stripe);
}

void Context_Manager_t::processCounted(Message_s* message) {
    // Owns the message from here on, so each early return below still releases it.
    EventScope scope(message);
    if (message->owner_ != this)
        return; // given back by force (a shutdown pass) while it waited in the queue
    const uint64_t handleId = message->handleId_;
    Handle_s* h = findHandle(handleId);
    if (!h)
        return;
    zvn_race_point(ZVN_RACE_COMPLETION_HANDLE_FOUND, handleId);
    // Read without the context's lock, hence the check by beginEvent. If the handle names context
    // 7 and that context is closed and bound to 6 before the lock is taken, beginEvent(7) fails
    // and the completion is dropped.
    const uint64_t contextId = h->contextId();
    Context_Status_e previous = CONTEXT_FREE;
    bool made = false;
    Context_t* c = findContext(contextId, &previous, &made);
    if (!c) {
        closeOrphanHandle(h, handleId, contextId);
        return;
    }

    scope.hold(c);
    // Look again under the lock: the context may have been closed (and even bound
    // to another connection), the handle closed or reused meanwhile.
    if (!c->beginEvent(contextId))
        return;
    // Handle objects are reused, so the same pointer may by now stand for another connection; only
    // the id tells.
    if (h->id() != handleId || h->kind() == HND_KIND_NONE) {
        c->settle();
        return;
    }
    if (!completeConnection(c, h, message)) {
        // The context reserved for this accept goes back to the pool at once.
        c->close();
        // Inside an event close only makes the context Closing; settle takes it on to Free, as no
        // evaluate follows on this path.
        c->settle();
        return;
    }
    c->evaluate(c->process(message));
}

void Context_Manager_t::closeOrphanHandle(Handle_s* h, uint64_t handleId, uint64_t contextId) {
    // A context that still answers to the id was not found only because the
    // manager is stopping, or it was closed while one of its events is being
    // handled: its handles are its own to close, under its lock (the stop's
    // close of every context, or the end of that event). Closing one here
    // could pull its protocol chain from under a running handler.
    Context_Pool_t* pool = pool_.load();
    // Only a TCP handle whose id no context answers to is closed here.
    if ((pool && pool->holds(contextId)) || h->kind() != HND_KIND_TCP)
        return;
    if (tracing())
        zvn_trace_text(ZVN_HERE, "Close (%" PRIu64 "), the context is NULL", handleId);
    zvn_race_point(ZVN_RACE_CLOSE_HANDLE_FOUND, handleId);
    // Closed by id, since the object may have been given to another connection in the meantime.
    h->closeId(handleId);
}

// Runs the transport's part of a finished connect or accept before the context sees the message.
// False only for an accept that failed; a failed connect still goes on to the context.
bool Context_Manager_t::completeConnection(Context_t* c, Handle_s* h, Message_s* message) {
    if (message->type_ != CONNECT && message->type_ != ACCEPT)
        return true;
    const Handle_Transport_s* t = zvn_handle_transport(h->kind());
    if (message->type_ == CONNECT) {
        if (t && t->connectComplete)
            t->connectComplete(h, message);
        return true;
    }
    // The transport's step is skipped when the accept itself failed; a transport without such a
    // step leaves the decision to ioResult_ alone.
    bool accepted = message->ioResult_ == 0;
    if (accepted && t && t->acceptComplete)
        accepted = t->acceptComplete(h, message, this) == 0;
    // Attached before the event is processed, and only for a connection that was really accepted.
    if (accepted)
        h->attachContext(c);
    return accepted;
}
