#include "zvn/context.h"

#include "zvn/ExecutionInfo.h"
#include "zvn/IpcLock.h"
#include "zvn/context_manager.h"
#include "zvn/logical_protocols.h"
#include "zvn/race_points.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

#include "platform/os.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kConnectMessageSize = 20480;
constexpr size_t kCloseAllPasses = 601;

bool tracing() {
    return zvn_trace_flag.load(std::memory_order_relaxed) != 0;
}

bool tracingRequests() {
    return zvn_trace_flag.load(std::memory_order_relaxed) != 0 ||
           zvn_trace_data_flag.load(std::memory_order_relaxed) != 0;
}

uint32_t callerThread() {
    static thread_local uint32_t id = platform::thread_id();
    return id;
}

int numericName(const platform::SocketAddress& address, char* host, size_t hostSize, char* service,
                size_t serviceSize) {
    if (host && hostSize > 0) {
        const std::string text = platform::address_host(address);
        if (text.size() >= hostSize)
            return 10014; // WSAEFAULT: the buffer is too small
        memcpy(host, text.c_str(), text.size() + 1);
    }
    if (service && serviceSize > 0)
        snprintf(service, serviceSize, "%u",
                 static_cast<unsigned>(platform::address_port(address)));
    return 0;
}

} // namespace

const char* zvn_context_status_name(int32_t status) {
    switch (status) {
    case CONTEXT_FREE:
        return "Free";
    case CONTEXT_CLOSING:
        return "Closing";
    case CONTEXT_IDLE:
        return "Idle";
    case CONTEXT_STALED:
        return "Staled";
    case CONTEXT_RUNNING:
        return "Running";
    default:
        return "Unknown";
    }
}

// ---- Context_t ----------------------------------------------------------------------

Context_t::Context_t(Context_Manager_t* manager) : manager_(manager) {}

Context_t::~Context_t() {
    // Only the non-virtual part of the close runs here: the derived part is gone.
    Context_t::close();
}

void Context_t::OnAcquire(bool) {}

bool Context_t::bind(uint64_t id, Message_Pool_t* messagePool, Handle_s* handle) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (status_.load() != CONTEXT_FREE)
        return false;
    setId(id);
    closingId_.store(0);
    messagePool_.store(messagePool, std::memory_order_release);
    currentHandle_.store(handle ? handle->id() : 0);
    inEvent_ = false;
    status_.store(CONTEXT_IDLE);
    return true;
}

void Context_t::acquired(bool reused) {
    lastEvaluate_.store(EVALUATE_DONE);
    OnAcquire(reused);
}

// ---- the event lock ---------------------------------------------------------------

void Context_t::lock() {
    lock_.lock();
    lockOwner_.store(callerThread(), std::memory_order_release);
}

bool Context_t::tryLock() {
    if (!lock_.try_lock())
        return false;
    lockOwner_.store(callerThread(), std::memory_order_release);
    return true;
}

void Context_t::unlock() {
    // An event that got no result (its deliverer left early) ends here. Only
    // the holder of the lock (this thread) begins and ends events.
    if (inEvent_.load())
        settle();
    lockOwner_.store(0, std::memory_order_release);
    lock_.unlock();
    // A close asked for by another thread while the lock was held is completed
    // by whoever holds the lock next; when nobody does, by the one releasing it.
    while (status_.load() == CONTEXT_CLOSING || deferredPending_.load()) {
        if (!lock_.try_lock())
            return;
        lockOwner_.store(callerThread(), std::memory_order_release);
        performDeferredCloses();
        if (status_.load() == CONTEXT_CLOSING)
            settle();
        lockOwner_.store(0, std::memory_order_release);
        lock_.unlock();
    }
}

bool Context_t::lockedByCaller() const {
    return lockOwner_.load(std::memory_order_acquire) == callerThread();
}

// ---- status transitions -------------------------------------------------------------

bool Context_t::markRunning(uint64_t id, Context_Status_e* previous, bool* made) {
    if (id == 0 || this->id() != id)
        return false;
    std::lock_guard<std::mutex> g(stateMutex_);
    if (this->id() != id)
        return false;
    Context_Status_e s = status_.load();
    if (s == CONTEXT_FREE)
        return false;
    bool changed = false;
    if (s == CONTEXT_IDLE || s == CONTEXT_STALED)
        changed = status_.compare_exchange_strong(s, CONTEXT_RUNNING);
    if (previous)
        *previous = s;
    if (made)
        *made = changed;
    return true;
}

void Context_t::unmarkRunning(Context_Status_e previous) {
    std::lock_guard<std::mutex> g(stateMutex_);
    Context_Status_e running = CONTEXT_RUNNING;
    status_.compare_exchange_strong(running, previous);
}

bool Context_t::beginEvent(uint64_t expectedId) {
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        const Context_Status_e s = status_.load();
        if (expectedId != 0 && id() == expectedId &&
            (s == CONTEXT_IDLE || s == CONTEXT_STALED || s == CONTEXT_RUNNING)) {
            status_.store(CONTEXT_RUNNING);
            inEvent_ = true;
            return true;
        }
    }
    settle();
    return false;
}

void Context_t::settle() {
    releaseUsedHandles();
    performDeferredCloses();
    std::vector<uint64_t> closes;
    bool closing = false;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        inEvent_ = false;
        const Context_Status_e s = status_.load();
        if (s == CONTEXT_CLOSING) {
            closing = true;
            closes.swap(pendingCloses_);
        } else if (s == CONTEXT_RUNNING) {
            status_.store(CONTEXT_IDLE);
        }
    }
    if (closing)
        finishClose(closes);
}

void Context_t::evaluate(Context_Evaluate_e result) {
    Context_Evaluate_e applied = result;
    if (result != EVALUATE_DONE && result != EVALUATE_CLOSE && result != EVALUATE_ERROR &&
        result != EVALUATE_WAIT) {
        zvn_print_error(static_cast<int>(result), ZVN_HERE, "Invalid Context_Evaluate_e");
        applied = EVALUATE_CLOSE;
    }
    lastEvaluate_.store(result);
    if (applied == EVALUATE_CLOSE || applied == EVALUATE_ERROR) {
        {
            std::lock_guard<std::mutex> g(stateMutex_);
            inEvent_ = false;
            if (status_.load() != CONTEXT_FREE)
                status_.store(CONTEXT_IDLE);
        }
        close();
        return;
    }
    const Context_Status_e settled = applied == EVALUATE_DONE ? CONTEXT_STALED : CONTEXT_IDLE;
    releaseUsedHandles();
    performDeferredCloses();
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        inEvent_ = false;
        const Context_Status_e s = status_.load();
        if (s != CONTEXT_CLOSING) {
            if (s != CONTEXT_FREE)
                status_.store(settled);
            return;
        }
    }
    // Closed while the event was handled: now the handler and the chain are done,
    // the handle closes go through and the context becomes Free.
    settle();
}

void Context_t::freeLocked() {
    closingId_.store(0);
    status_.store(CONTEXT_FREE);
}

// ---- closing ------------------------------------------------------------------------

void Context_t::close() {
    if (lockedByCaller()) {
        closeLocked();
        return;
    }
    if (tryLock()) {
        closeLocked();
        unlock();
        return;
    }
    // An event of this context is being handled on another thread: mark the
    // close; the holder of the lock completes it (see unlock).
    requestClose();
    if (tryLock())
        unlock();
}

void Context_t::requestClose() {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (status_.load() != CONTEXT_FREE)
        markClosingLocked(pendingCloses_);
}

void Context_t::markClosingLocked(std::vector<uint64_t>& closes) {
    const uint64_t current = currentHandle_.exchange(0);
    if (current != 0) {
        if (tracing())
            zvn_trace_text(ZVN_HERE, "context(%p):id(%" PRIu64 "), Close (%" PRIu64 ")",
                           static_cast<void*>(this), id(), current);
        closes.push_back(current);
    }
    // Closing is stored before the id goes: a completion that looks in between
    // finds the context under its id or Closing from it, never neither (it
    // would take the context's handles for orphans and close them under the
    // event being handled).
    const uint64_t previousId = id();
    if (previousId != 0)
        closingId_.store(previousId);
    status_.store(CONTEXT_CLOSING);
    zvn_race_point(ZVN_RACE_CONTEXT_MARKING_CLOSING, previousId);
    // No look-up finds the context from here on.
    setId(0);
}

void Context_t::finishClose(const std::vector<uint64_t>& closes) {
    for (uint64_t handleId : closes)
        closeHandleNow(handleId);
    std::lock_guard<std::mutex> g(stateMutex_);
    if (status_.load() == CONTEXT_CLOSING && pendingCloses_.empty())
        freeLocked();
}

void Context_t::closeLocked() {
    bool inEvent;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        inEvent = inEvent_ || status_.load() == CONTEXT_RUNNING;
    }
    if (inEvent) {
        // Called from the handler (or the chain) of the event being handled, or
        // while an event has been looked up for this context: the handle and its
        // chain stay until that event's result is applied (or, when nobody
        // handles one, until the lock is given back: see unlock).
        requestClose();
        return;
    }
    releaseUsedHandles();
    performDeferredCloses();
    std::vector<uint64_t> closes;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        if (status_.load() == CONTEXT_FREE)
            return;
        closes.swap(pendingCloses_);
        markClosingLocked(closes);
    }
    // Free once the handles are closed.
    finishClose(closes);
}

void Context_t::closeHandleNow(uint64_t handleId) {
    Handle_s* h = manager_ ? manager_->getHandle(handleId) : nullptr;
    if (!h)
        return;
    zvn_race_point(ZVN_RACE_CLOSE_HANDLE_FOUND, handleId);
    if (h->closeId(handleId) == HND_CLOSE_IN_USE) {
        // Refused while the handle is in use: whoever releases it closes it.
        std::lock_guard<std::mutex> g(stateMutex_);
        refusedCloses_.push_back(handleId);
        noteHandleLists();
    }
}

void Context_t::noteHandleLists() {
    handleNotes_.store(!usedHandles_.empty() || !refusedCloses_.empty());
}

void Context_t::performDeferredCloses() {
    // The flag is set with every deferred close, under the mutex: clear means
    // none is waiting (one asked for from now on is seen by unlock's loop).
    if (!deferredPending_.load())
        return;
    std::vector<uint64_t> closes;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        closes.swap(deferredCloses_);
        deferredPending_.store(false);
    }
    for (uint64_t handleId : closes)
        closeHandle(handleId, true);
}

void Context_t::rememberUsed(uint64_t handleId) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (std::find(usedHandles_.begin(), usedHandles_.end(), handleId) == usedHandles_.end())
        usedHandles_.push_back(handleId);
    noteHandleLists();
}

void Context_t::releaseHandle(Handle_s* handle, uint64_t handleId) {
    if (handle && handle->id() == handleId)
        handle->setInUse(false);
    // Nothing noted for any handle: nothing to take back. A close refused from
    // another thread just now is noted after it saw the handle in use; as with
    // one noted right after the lists were looked at under the mutex, the end
    // of the event performs it (releaseUsedHandles).
    if (!handleNotes_.load())
        return;
    bool refused = false;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        usedHandles_.erase(std::remove(usedHandles_.begin(), usedHandles_.end(), handleId),
                           usedHandles_.end());
        auto it = std::find(refusedCloses_.begin(), refusedCloses_.end(), handleId);
        if (it != refusedCloses_.end()) {
            refusedCloses_.erase(it);
            refused = true;
        }
        noteHandleLists();
    }
    if (refused && handle)
        handle->closeId(handleId);
}

void Context_t::releaseUsedHandles() {
    if (!handleNotes_.load())
        return;
    std::vector<uint64_t> used;
    std::vector<uint64_t> refused;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        used.swap(usedHandles_);
        refused.swap(refusedCloses_);
        noteHandleLists();
    }
    // By id under each handle's lock: one closed and reused meanwhile belongs
    // to another connection now.
    for (uint64_t handleId : used) {
        if (Handle_s* h = manager_ ? manager_->getHandle(handleId) : nullptr)
            h->releaseId(handleId);
    }
    for (uint64_t handleId : refused) {
        Handle_s* h = manager_ ? manager_->getHandle(handleId) : nullptr;
        if (!h)
            continue;
        zvn_race_point(ZVN_RACE_CLOSE_HANDLE_FOUND, handleId);
        h->closeId(handleId, true);
    }
}

bool Context_t::closeHandle(uint64_t handleId, bool force) {
    if (!lockedByCaller() && tryLock()) {
        // From outside the context's events, with no event running: as from inside.
        const bool current = closeHandle(handleId, force);
        unlock();
        return current;
    }
    Handle_s* h = manager_ ? manager_->getHandle(handleId) : nullptr;
    if (h) {
        const bool chainRunning = chainHandle_ != 0 && chainHandle_ == handleId;
        if ((force || !h->protocols()) && !chainRunning) {
            if (force)
                releaseHandle(h, handleId);
            if (tracing())
                zvn_trace_text(ZVN_HERE, "context(%" PRIu64 "), Close (%" PRIu64 ")", id(),
                               handleId);
            closeHandleNow(handleId);
        } else if (chainHandle_ != 0) {
            // A chain is handling an event of this context: close after it returns.
            std::lock_guard<std::mutex> g(stateMutex_);
            deferredCloses_.push_back(handleId);
            deferredPending_.store(true);
        } else {
            // No chain is running: nothing to wait for.
            closeHandleNow(handleId);
        }
    }
    uint64_t expected = handleId;
    if (handleId != 0 && currentHandle_.compare_exchange_strong(expected, 0))
        return true;
    return false;
}

// ---- I/O ------------------------------------------------------------------------------

int Context_t::dispatch(Message_s* message, Handle_s* handle) {
    if (!handle) {
        message->release();
        return CONTEXT_DISPATCH_NO_HANDLE;
    }
    const uint64_t handleId = handle->id();
    handle->setContextId(id());
    message->owner_ = manager_;
    const int result = handle->dispatch(message);
    if (result != 0)
        message->release();
    releaseHandle(handle, handleId);
    return result;
}

int Context_t::postRead(Handle_s* handle, uint64_t* messageId, uint64_t size) {
    return postOperation(READ, handle, messageId, nullptr, size);
}

int Context_t::postWrite(Handle_s* handle, uint64_t* messageId, const void* data, uint64_t size) {
    return postOperation(WRITE, handle, messageId, data, size);
}

int Context_t::postWriteJoined(Handle_s* handle, uint64_t* messageId, const void* head,
                               uint64_t headSize, const void* tail, uint64_t tailSize) {
    return postOperation(WRITE, handle, messageId, head, headSize, tail, tailSize);
}

int Context_t::postFileRange(Handle_s* handle, uint64_t* messageId, Message_File_Range_s range) {
    return postOperation(WRITE, handle, messageId, nullptr, 0, nullptr, 0, &range);
}

int Context_t::postOperation(Message_Type_e type, Handle_s* handle, uint64_t* messageId,
                             const void* data, uint64_t size, const void* tail, uint64_t tailSize,
                             Message_File_Range_s* range) {
    Message_Pool_t* pool = messagePool();
    if (!pool)
        return CONTEXT_NOT_BOUND;
    if (!handle)
        return CONTEXT_NO_HANDLE;
    if (tail == nullptr)
        tailSize = 0;
    if (tailSize > UINT64_MAX - size)
        return CONTEXT_NO_MESSAGE;
    const uint64_t headSize = size;
    size += tailSize;
    Message_s* m = pool->get(size);
    if (!m)
        return CONTEXT_NO_MESSAGE;
    const uint64_t mid = m->messageId_.load();
    if (messageId)
        *messageId = mid;
    m->type_ = type;
    m->handleId_ = handle->id();
    m->ioResult_ = 0;
    m->bytesTransferred_ = 0;
    if (headSize > 0 && data && m->buffer_)
        memcpy(m->buffer_, data, static_cast<size_t>(headSize));
    if (tailSize > 0 && m->buffer_)
        memcpy(m->buffer_ + headSize, tail, static_cast<size_t>(tailSize));
    if (range)
        m->fileRange_ = std::move(*range);
    if (tracingRequests())
        traceRequest(ZVN_HERE, m->handleId_, mid, type, size,
                     data || tailSize > 0 ? m->buffer_ : nullptr);
    const int result = dispatch(m, handle);
    m->unlock();
    return result;
}

int Context_t::rawRead(Handle_s* handle, uint64_t size) {
    uint64_t unused = 0;
    return postRead(handle, &unused, size);
}

int Context_t::rawWrite(Handle_s* handle, const void* data, uint64_t size) {
    uint64_t unused = 0;
    return postWrite(handle, &unused, data, size);
}

int Context_t::read(uint64_t handleId, uint64_t size) {
    Handle_s* h = manager_ ? manager_->useHandle(handleId) : nullptr;
    if (!h)
        return rawRead(nullptr, size);
    int result;
    if (Logical_Protocols* chain = h->protocols())
        result = chain->read(size, nullptr);
    else
        result = rawRead(h, size);
    // Whatever the chain did (a read served from held bytes posts nothing), the
    // handle is no longer in use by this call.
    releaseHandle(h, handleId);
    return result;
}

int Context_t::write(uint64_t handleId, const void* data, uint64_t size) {
    Handle_s* h = manager_ ? manager_->useHandle(handleId) : nullptr;
    if (!h)
        return rawWrite(nullptr, data, size);
    int result;
    if (Logical_Protocols* chain = h->protocols())
        result = chain->write(data, size, nullptr);
    else
        result = rawWrite(h, data, size);
    // A layer that failed to make its message started nothing: let go of the handle.
    releaseHandle(h, handleId);
    return result;
}

Logical_Protocol* Context_t::findProtocol(uint64_t handleId, int protocolId, int protocolType) {
    Handle_s* h = manager_ ? manager_->useHandle(handleId) : nullptr;
    if (!h)
        return nullptr;
    Logical_Protocols* chain = h->protocols();
    if (!chain) {
        releaseHandle(h, handleId);
        return nullptr;
    }
    // The handle stays in use while the caller works with the layer; the end of
    // the event (or the next I/O started on it) lets go of it.
    rememberUsed(handleId);
    return chain->find(protocolId, protocolType);
}

Context_Evaluate_e Context_t::process(Message_s* message) {
    if (!message)
        return EVALUATE_CLOSE;
    Handle_s* h = manager_ ? manager_->findHandle(message->handleId_) : nullptr;
    if (!h)
        message->ioResult_ = ZVN_IO_HANDLE_VANISHED;
    Logical_Protocols* chain = h ? h->protocols() : nullptr;
    if (chain) {
        const uint64_t previous = chainHandle_;
        chainHandle_ = message->handleId_;
        const Context_Evaluate_e result = chain->process(message);
        chainHandle_ = previous;
        if (previous == 0)
            performDeferredCloses();
        return result;
    }
    if (tracing())
        traceMessage(ZVN_HERE, message);
    return OnMessage(message);
}

// ---- outgoing handles -----------------------------------------------------------------

uint64_t Context_t::openHandle(Logical_Protocols_Parms* parms, Handle_Kind_e kind) {
    if (!manager_)
        return 0;
    Handle_s* h = manager_->acquireHandle(HND_CONNECTING, kind);
    if (!h)
        return 0;
    const uint64_t handleId = h->id();
    h->markOutgoing();
    h->setProtocolParms(parms);
    // Closes the new handle unless a failed start has already given it back.
    auto giveBack = [&]() { h->closeId(handleId, true); };
    // A kind without a transport fails in open, which says why.
    const bool started = manager_->startTransport(kind) || !zvn_handle_transport(kind);
    const int error = started ? h->open(manager_) : -1;
    if (error != 0) {
        zvn_print_error(error, ZVN_HERE, "impossible to open a new handle");
        giveBack();
        return 0;
    }
    // Nothing works on the handle until it is connected.
    h->setInUse(false);
    h->attachContext(this);
    return handleId;
}

int Context_t::connect(uint64_t handleId, const char* target, uint64_t number, bool fileBacked) {
    if (handleId == 0)
        return CONTEXT_NO_HANDLE_ID;
    Message_s* m = manager_ ? manager_->acquireMessage(kConnectMessageSize) : nullptr;
    if (!m) {
        closeHandle(handleId, false);
        return CONTEXT_CONNECT_NO_MESSAGE;
    }
    auto fail = [&](int code) {
        m->release();
        m->unlock();
        closeHandle(handleId, false);
        return code;
    };
    Handle_s* h = manager_->findHandle(handleId);
    if (!h)
        return fail(CONTEXT_CONNECT_NO_HANDLE);

    uint64_t none = 0;
    currentHandle_.compare_exchange_strong(none, handleId);
    const uint64_t previous = h->contextId();
    if (previous != 0 && previous != id())
        zvn_print_errorf(0, ZVN_HERE, "CTX %10p HND: %10p tinha ctxid %" PRIu64 " != %" PRIu64,
                         static_cast<void*>(this), static_cast<void*>(h), previous, id());
    h->setContextId(id());

    m->type_ = CONNECT;
    m->handleId_ = handleId;
    Message_Connection_s& to = m->connection_;
    if (h->kind() == HND_KIND_IPC) {
        if (number > 0xFFFFFFFFull) {
            zvn_print_errorf(CONTEXT_BLOCK_TOO_LARGE, ZVN_HERE,
                             "The block size should be up to %lu", 4294967295ul);
            return fail(CONTEXT_BLOCK_TOO_LARGE);
        }
        to.areaSize = std::max<uint64_t>(number, kConnectMessageSize);
        to.fileBacked = fileBacked;
        // A name of hostile length is cut; the transport refuses names it cannot use.
        if (target)
            to.target.assign(target, strnlen(target, kConnectMessageSize - 10));
    } else {
        // The transport reads the target while the connect request is being issued.
        if (target)
            to.target = target;
        to.port = static_cast<int32_t>(number);
    }
    const int result = dispatch(m, h);
    m->unlock();
    if (result != 0)
        closeHandle(handleId, false);
    return result;
}

// ---- names -------------------------------------------------------------------------------

int Context_t::localName(uint64_t handleId, char* host, size_t hostSize, char* service,
                         size_t serviceSize) {
    return addressName(handleId, &Handle_s::localAddress, host, hostSize, service, serviceSize);
}

int Context_t::peerName(uint64_t handleId, char* host, size_t hostSize, char* service,
                        size_t serviceSize) {
    return addressName(handleId, &Handle_s::peerAddress, host, hostSize, service, serviceSize);
}

int Context_t::addressName(uint64_t handleId, platform::SocketAddress (Handle_s::*address)() const,
                           char* host, size_t hostSize, char* service, size_t serviceSize) {
    Handle_s* h = manager_ ? manager_->getHandle(handleId) : nullptr;
    if (!h)
        return CONTEXT_NAME_NO_HANDLE;
    return numericName((h->*address)(), host, hostSize, service, serviceSize);
}

// ---- Context_Pool_t ----------------------------------------------------------------------

Context_Pool_t::Context_Pool_t(Context_Manager_t* manager) : manager_(manager) {}

Context_Pool_t::~Context_Pool_t() {
    closeAll();
    SrwExclusiveGuard_t hold(&lock_);
    for (Context_t* c : contexts_)
        delete c;
    contexts_.clear();
}

Context_t* Context_Pool_t::acquire(uint64_t id, Message_Pool_t* messagePool, Handle_s* handle,
                                   uint8_t kind) {
    {
        SrwExclusiveGuard_t hold(&lock_);
        for (Context_t* c : contexts_) {
            if (c->status() != CONTEXT_FREE)
                continue; // only Free ones bind: skip the rest without their locks
            if (c->kind() == kind && c->bind(id, messagePool, handle)) {
                index(c, id);
                if (handle)
                    handle->setContextId(id);
                c->acquired(true);
                return c;
            }
        }
    }

    Context_t* c = manager_ ? manager_->createContext(kind) : nullptr;
    if (!c)
        return nullptr;
    c->bind(id, messagePool, handle);
    if (handle)
        handle->setContextId(id);
    c->acquired(false);
    SrwExclusiveGuard_t hold(&lock_);
    contexts_.push_back(c);
    index(c, id);
    return c;
}

void Context_Pool_t::index(Context_t* c, uint64_t id) {
    if (c->indexedId_ != 0) {
        auto it = byId_.find(c->indexedId_);
        if (it != byId_.end() && it->second == c)
            byId_.erase(it);
    }
    byId_[id] = c;
    c->indexedId_ = id;
    recent_.note(id, c);
}

Context_t* Context_Pool_t::lookUp(uint64_t id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

Context_t* Context_Pool_t::lookUpRecent(uint64_t id) const {
    // Contexts are deleted only with the pool, so the one found can be asked
    // for its id; markRunning and the others check it again under its own lock.
    Context_t* c = recent_.candidate(id);
    return c && c->id() == id ? c : nullptr;
}

Context_t* Context_Pool_t::find(uint64_t id, Context_Status_e* previous, bool* made) {
    if (made)
        *made = false;
    if (id == 0)
        return nullptr;
    // Ids are never given twice: a context found carrying the id is the only one.
    if (Context_t* c = lookUpRecent(id))
        return c->markRunning(id, previous, made) ? c : nullptr;
    SrwSharedGuard_t hold(&lock_);
    Context_t* c = lookUp(id);
    return c && c->markRunning(id, previous, made) ? c : nullptr;
}

Context_t* Context_Pool_t::find(uint64_t id) {
    return find(id, nullptr, nullptr);
}

Context_t* Context_Pool_t::peek(uint64_t id) {
    if (id == 0)
        return nullptr;
    if (Context_t* c = lookUpRecent(id))
        return c;
    SrwSharedGuard_t hold(&lock_);
    Context_t* c = lookUp(id);
    return c && c->id() == id ? c : nullptr;
}

bool Context_Pool_t::holds(uint64_t id) {
    if (id == 0)
        return false;
    SrwSharedGuard_t hold(&lock_);
    Context_t* c = lookUp(id);
    if (!c)
        return false;
    // The id first: a close stores Closing (and the closing id) before it
    // clears the id, so a context seen without the id is seen Closing, unless
    // its close has finished.
    if (c->id() == id)
        return true;
    return c->status() == CONTEXT_CLOSING && c->closingId_.load() == id;
}

Context_t* Context_Pool_t::findActive(uint64_t id) {
    if (id == 0)
        return nullptr;
    Context_t* c = lookUpRecent(id);
    if (!c) {
        SrwSharedGuard_t hold(&lock_);
        c = lookUp(id);
    }
    if (!c || c->id() != id)
        return nullptr;
    std::lock_guard<std::mutex> g(c->stateMutex_);
    if (c->id() != id || c->status_.load() == CONTEXT_FREE)
        return nullptr;
    c->status_.store(CONTEXT_RUNNING);
    return c;
}

bool Context_Pool_t::start() {
    if (count() > 0)
        closeAll();
    return true;
}

bool Context_Pool_t::tryCloseAll(size_t tryNumber) {
    SrwExclusiveGuard_t hold(&lock_);
    const size_t total = contexts_.size();
    size_t left = 0;
    size_t position = 0;
    for (Context_t* c : contexts_) {
        ++position;
        if (c->tryLock()) {
            const Context_Status_e s = c->status();
            if (s == CONTEXT_CLOSING || s == CONTEXT_IDLE || s == CONTEXT_STALED) {
                c->close();
            } else if (s == CONTEXT_RUNNING && tryNumber > 0) {
                zvn_print_errorf(0, ZVN_HERE, "%zu/%zu try: %zu/%zu RUNNING ctx: %10p status: %d",
                                 position, total, tryNumber, kCloseAllPasses - 1,
                                 static_cast<void*>(c), static_cast<int>(s));
            }
            if (s != CONTEXT_FREE)
                ++left;
            c->unlock();
        } else {
            ++left;
            if (tryNumber > 0)
                zvn_print_errorf(
                    0, ZVN_HERE,
                    "### %zu/%zu try: %zu/%zu Executando ctx: %10p status: %d running: %zu",
                    position, total, tryNumber, kCloseAllPasses - 1, static_cast<void*>(c),
                    static_cast<int>(c->status()), left);
        }
    }
    return left == 0;
}

void Context_Pool_t::closeAll() {
    size_t failed = 0;
    for (size_t pass = 0;; ++pass) {
        if (tryCloseAll(pass))
            break;
        if (++failed >= kCloseAllPasses) {
            zvn_print_errorf(0, ZVN_HERE,
                             "### Nao conseguiu fechar todos Contextos (tentativas: %zu)", failed);
            break;
        }
        platform::sleep_ms(100);
    }
    SrwExclusiveGuard_t hold(&lock_);
    for (Context_t* c : contexts_) {
        const Context_Status_e s = c->status();
        if (s != CONTEXT_FREE)
            zvn_print_errorf(0, ZVN_HERE, "### Contexto %10p ficou com status: %d",
                             static_cast<void*>(c), static_cast<int>(s));
    }
}

void Context_Pool_t::getInfo(std::string& out) {
    unsigned long counts[5] = {0, 0, 0, 0, 0};
    unsigned long total = 0;
    {
        SrwSharedGuard_t hold(&lock_);
        for (Context_t* c : contexts_) {
            const int s = static_cast<int>(c->status());
            if (s >= 0 && s < 5)
                ++counts[s];
            ++total;
        }
    }
    char text[256];
    snprintf(text, sizeof(text),
             "\n*** Context Pool Info ***\nFree    = %lu\nClosing = %lu\nIdle    = %lu\n"
             "Staled  = %lu\nRunning = %lu\nTotal   = %lu\n",
             counts[0], counts[1], counts[2], counts[3], counts[4], total);
    out += text;
}

size_t Context_Pool_t::count() {
    SrwSharedGuard_t hold(&lock_);
    return contexts_.size();
}
