#include "zvn/IpcAsyncSocket.h"

#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/message.h"

#include "platform/long_wait.h"
#include "platform/named_object.h"
#include "platform/os.h"
#include "platform/threadpool.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

// Size of the ACCEPT message that announces a connection.
constexpr uint64_t kAcceptMessageSize = 254;
// How long a stop waits for the listener and its running accepts.
constexpr uint32_t kListenerStopBoundMs = 60000;
// An accepted connection waits this long before each further attempt (up to
// kAcquireAttempts in all) for a handle, and for a context.
constexpr int kAcquireAttempts = 11;
constexpr uint32_t kHandleRetryMs = 100;
constexpr uint32_t kContextRetryMs = 1000;
// How long a handler's write waits for the peer to ask for it before it goes
// to the socket's writer thread.
constexpr DWORD kPeerRoomWaitMs = 1;

// The socket whose read or connect completion the calling thread delivers,
// and what its handler posted on that same socket meanwhile: a read to run
// next on this thread, and the writes already sent whose completions follow.
struct Deferred {
    IpcAsyncSocket* socket = nullptr;
    IpcAsyncSocket::ASYNC_PROCESS_PARAMETER* read = nullptr;
    std::deque<std::pair<Handle_s*, Message_s*>> written;
    // A write of the handler went to the socket's writer thread: a read it
    // posts then gets a thread of its own as well, as the two run side by side.
    bool handedOver = false;
};
thread_local Deferred* t_deferred = nullptr;

// The calling thread's deferral for socket, or null.
Deferred* deferredFor(const IpcAsyncSocket* socket) {
    Deferred* d = t_deferred;
    return d && d->socket == socket ? d : nullptr;
}

platform::InFlightCount& inFlight() {
    static auto* c = new platform::InFlightCount();
    return *c;
}

using LISTENER_PARMS = IpcAsyncSocket::LISTENER_PARMS;
using LISTENER_PARMS_MAP = IpcAsyncSocket::LISTENER_PARMS_MAP;
using CONTEXT_MANAGER_MAP = IpcAsyncSocket::CONTEXT_MANAGER_MAP;

// The process-wide state of the transport. The tables are made by the first
// user and deleted when they become empty; the pointers change under m only.
struct Transport {
    std::mutex m;
    std::unique_ptr<CONTEXT_MANAGER_MAP> managers;
    std::unique_ptr<LISTENER_PARMS_MAP> listeners;
    // Automatic counts follow the number of processors; a count fixed at 0 or
    // below sets no limit (no semaphore).
    bool acceptAutomatic = true;
    bool processAutomatic = true;
    int acceptCount = 0;
    int processCount = 0;
    // Items keep their own reference, so a clean-up never deletes one in use.
    std::shared_ptr<platform::Semaphore> acceptSlots;
    std::shared_ptr<platform::Semaphore> processSlots;
    bool swept = false;
};

Transport& transport() {
    static auto* t = new Transport();
    return *t;
}

std::shared_ptr<platform::Semaphore> slotsOf(bool accept) {
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.m);
    return accept ? t.acceptSlots : t.processSlots;
}

// Fixes the accept or process slot count (0 or below: no limit); while
// managers run, the semaphore of that count is made again at once.
void setConcurrency(bool accept, int count) {
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.m);
    (accept ? t.acceptAutomatic : t.processAutomatic) = false;
    (accept ? t.acceptCount : t.processCount) = count;
    std::shared_ptr<platform::Semaphore>& slots = accept ? t.acceptSlots : t.processSlots;
    slots.reset();
    if (t.managers && count > 0)
        slots = std::make_shared<platform::Semaphore>(count, count);
}

// Takes the manager's server out of the listener table (deleted once empty):
// the record, or null when the manager has none.
LISTENER_PARMS* removeListener(Context_Manager_t* manager) {
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.m);
    if (!t.listeners)
        return nullptr;
    LISTENER_PARMS* record = t.listeners->remove(manager);
    if (t.listeners->empty())
        t.listeners.reset();
    return record;
}

// Waits for a slot of slots (none to wait for without a semaphore): 0 taken, 3 none.
int acquireSlot(const std::shared_ptr<platform::Semaphore>& slots) {
    if (!slots)
        return 3;
    slots->acquire(platform::kInfinite);
    return 0;
}

void giveHandleBack(Handle_s* handle) {
    handle->setInUse(false);
    handle->close();
}

} // namespace

// ---- records -------------------------------------------------------------------------

IpcAsyncSocket::LISTENER_PARMS::LISTENER_PARMS(Context_Manager_t* manager_, const char* serverName_,
                                               bool fileBacked_, uint8_t contextKind_,
                                               Logical_Protocols_Parms* parms)
    : manager(manager_), serverName(serverName_), fileBacked(fileBacked_),
      contextKind(contextKind_), protocolParms(parms) {}

IpcAsyncSocket::LISTENER_PARMS_MAP::~LISTENER_PARMS_MAP() {
    for (auto& entry : records_)
        delete entry.second;
}

bool IpcAsyncSocket::LISTENER_PARMS_MAP::add(Context_Manager_t* manager, LISTENER_PARMS* record) {
    std::lock_guard<std::mutex> g(m_);
    return records_.emplace(manager, record).second;
}

IpcAsyncSocket::LISTENER_PARMS*
IpcAsyncSocket::LISTENER_PARMS_MAP::find(Context_Manager_t* manager) {
    std::lock_guard<std::mutex> g(m_);
    auto it = records_.find(manager);
    return it == records_.end() ? nullptr : it->second;
}

IpcAsyncSocket::LISTENER_PARMS*
IpcAsyncSocket::LISTENER_PARMS_MAP::remove(Context_Manager_t* manager) {
    std::lock_guard<std::mutex> g(m_);
    auto it = records_.find(manager);
    if (it == records_.end())
        return nullptr;
    LISTENER_PARMS* record = it->second;
    records_.erase(it);
    return record;
}

bool IpcAsyncSocket::LISTENER_PARMS_MAP::empty() {
    std::lock_guard<std::mutex> g(m_);
    return records_.empty();
}

IpcAsyncSocket::CONTEXT_MANAGER_MAP::~CONTEXT_MANAGER_MAP() = default;

void IpcAsyncSocket::CONTEXT_MANAGER_MAP::add(Context_Manager_t* manager) {
    std::lock_guard<std::mutex> g(m_);
    if (!factories_.count(manager))
        factories_[manager] = std::make_unique<IpcMutexFactory>();
}

void IpcAsyncSocket::CONTEXT_MANAGER_MAP::remove(Context_Manager_t* manager) {
    std::unique_ptr<IpcMutexFactory> factory;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = factories_.find(manager);
        if (it == factories_.end())
            return;
        factory = std::move(it->second);
        factories_.erase(it);
    }
    // The last factory of the process stops the mutex worker: not under the lock.
    factory.reset();
}

bool IpcAsyncSocket::CONTEXT_MANAGER_MAP::empty() {
    std::lock_guard<std::mutex> g(m_);
    return factories_.empty();
}

IpcAsyncSocket::ASYNC_ACCEPT::ASYNC_ACCEPT(LISTENER_PARMS* listener_,
                                           const CONNECTION_REQUEST& request_)
    : listener(listener_), request(request_), slots_(slotsOf(true)) {
    request.name[sizeof request.name - 1] = '\0';
    slotResult = acquireSlot(slots_);
}

IpcAsyncSocket::ASYNC_ACCEPT::~ASYNC_ACCEPT() {
    if (slotResult == 0)
        slots_->release(1);
}

IpcAsyncSocket::ASYNC_PROCESS_PARAMETER::ASYNC_PROCESS_PARAMETER(Message_s* message_,
                                                                 Handle_s* handle_)
    : message(message_), handle(handle_) {
    markHandleBusy();
}

IpcAsyncSocket::ASYNC_PROCESS_PARAMETER::~ASYNC_PROCESS_PARAMETER() {
    if (slotResult == 0)
        slots_->release(1);
}

void IpcAsyncSocket::ASYNC_PROCESS_PARAMETER::markHandleBusy() {
    previousState_ = handle->state();
    handle->startedTransfer(message->type_);
}

void IpcAsyncSocket::ASYNC_PROCESS_PARAMETER::clearHandleBusy() {
    handle->undoTransfer(message->type_, static_cast<Handle_State_e>(previousState_));
}

void IpcAsyncSocket::ASYNC_PROCESS_PARAMETER::takeSlot() {
    if (slotResult == 0)
        return;
    slots_ = slotsOf(false);
    slotResult = acquireSlot(slots_);
}

bool IpcAsyncSocket::ASYNC_PROCESS_PARAMETER::tryTakeSlot() {
    if (slotResult == 0)
        return true;
    slots_ = slotsOf(false);
    if (!slots_)
        return true;
    if (!slots_->try_acquire())
        return false;
    slotResult = 0;
    return true;
}

// ---- work items ----------------------------------------------------------------------

void IpcAsyncSocket::listenerThread(LISTENER_PARMS* l) {
    zvn_report(false, ZVN_HERE, 0, 0, nullptr, 0, "Start execution, IPC server '%s' is listening",
               l->serverName.c_str());
    while (l->running.load()) {
        ExecutionInfo info;
        unsigned char raw[IpcSocket::kRequestSize];
        uint64_t length = 0;
        if (!l->listenerChannel.receive(&info, raw, sizeof raw, &length, ZVN_INFINITE)) {
            if (l->listenerChannel.status() != IPC_OPEN)
                break;
            continue;
        }
        // The channel takes connection requests only (a stop comes from this
        // process alone, by closing it).
        IpcSocket::CONNECTION_REQUEST request;
        if (!IpcSocket::decodeRequest(&info, raw, length, &request))
            continue;
        l->users.enter();
        inFlight().enter();
        // Waits for an accept slot: at most the accept count of handshakes run at once.
        auto* accept = new ASYNC_ACCEPT(l, request);
        uint32_t error = 0;
        if (!platform::submit_long_wait([accept] { acceptThread(accept); }, &error)) {
            delete accept;
            l->users.leave();
            inFlight().leave();
            info.add(false, ZVN_HERE, 2, static_cast<int>(error), nullptr, 0,
                     "error starting accept thread on server %s for connection %s",
                     l->serverName.c_str(), request.name);
        }
    }
    // Written before the work item stops counting, so that it never outlives the library.
    zvn_report(false, ZVN_HERE, 0, 0, nullptr, 0, "IPC server '%s' stopped", l->serverName.c_str());
    l->users.leave();
    inFlight().leave();
}

void IpcAsyncSocket::acceptThread(ASYNC_ACCEPT* accept) {
    LISTENER_PARMS* l = accept->listener;
    {
        THREAD_ACCEPT_PARAMETER owner(accept);
        ExecutionInfo& info = accept->info;
        Context_Manager_t* manager = l->manager;
        const char* server = l->serverName.c_str();
        Handle_s* handle = nullptr;
        // The server is stopping: the request is not accepted (its client
        // times out), and no connection reaches a context of the stopping
        // manager.
        const bool stopping = !l->running.load();
        for (int attempt = 0; attempt < kAcquireAttempts && !handle && !stopping; ++attempt) {
            if (attempt > 0) {
                if (!manager->running() || !l->running)
                    break;
                platform::sleep_ms(kHandleRetryMs);
            }
            handle = manager->acquireHandle(HND_ACCEPTING, HND_KIND_IPC);
        }
        if (stopping) {
            info.add(true, ZVN_HERE, 2, 23002, nullptr, 0,
                     "error on read lock on accept thread for server '%s'", server);
        } else if (!handle) {
            info.add(false, ZVN_HERE, 2, 21003, nullptr, 0,
                     "error acquiring handle to manage accepted connection on server '%s'", server);
        } else if (!handle->createAsyncSocket()) {
            info.add(false, ZVN_HERE, 2, 21005, nullptr, 0,
                     "connection handshaking error on server '%s', error can't create new ipc "
                     "async socket",
                     server);
            giveHandleBack(handle);
        } else {
            handle->setProtocolParms(l->protocolParms);
            IpcAsyncSocket* socket = handle->asyncSocket();
            Context_t* context = nullptr;
            Message_s* message = nullptr;
            if (!socket || !socket->accept(&info, &accept->request)) {
                info.add(false, ZVN_HERE, 2, 21005, nullptr, 0,
                         "connection handshaking error on server '%s'", server);
            } else if (manager->running()) {
                for (int attempt = 0; attempt < kAcquireAttempts && !context; ++attempt) {
                    if (attempt > 0) {
                        if (!manager->running())
                            break;
                        platform::sleep_ms(kContextRetryMs);
                    }
                    context = manager->acquireContext(handle, l->contextKind);
                }
                if (!context)
                    info.add(false, ZVN_HERE, 2, 21006, nullptr, 0,
                             "error acquiring context to execute accepted connection on server "
                             "'%s'",
                             server);
                else if (!(message = manager->acquireMessage(kAcceptMessageSize))) {
                    info.add(false, ZVN_HERE, 2, 21006, nullptr, 0,
                             "error acquiring message to inform accepted connection of server "
                             "'%s'",
                             server);
                    context->close();
                }
            }
            if (!message) {
                giveHandleBack(handle);
            } else {
                message->type_ = ACCEPT;
                message->owner_ = manager;
                message->handleId_ = handle->id();
                message->ioResult_ = 0;
                message->bytesTransferred_ = 0;
                message->buffer_[0] = '\0';
                const int dispatched = context->dispatch(message, handle);
                if (dispatched == 0)
                    message->unlock();
                handle->setInUse(false);
                // The accept slot goes back before the completion is processed.
                owner.reset();
                if (dispatched == 0)
                    IpcAsyncSocket::complete(handle, message);
                else
                    giveHandleBack(handle);
            }
        }
    }
    l->users.leave();
    inFlight().leave();
}

namespace {

// ---- the transport table -------------------------------------------------------------

int startEntry(Handle_s* handle, Message_s* message) {
    return IpcAsyncSocket::postMessage(handle, message);
}

void closeEntry(Handle_s* handle) {
    IpcAsyncSocket::closeHandle(handle);
}

std::string localNameEntry(const Handle_s* handle) {
    IpcAsyncSocket* s = const_cast<Handle_s*>(handle)->asyncSocket();
    return s ? std::string(s->localName()) : std::string();
}

std::string peerNameEntry(const Handle_s* handle) {
    IpcAsyncSocket* s = const_cast<Handle_s*>(handle)->asyncSocket();
    return s ? std::string(s->remoteName()) : std::string();
}

IpcAsyncSocket* createEntry(Handle_s*) {
    return new IpcAsyncSocket();
}

void setClosingEntry(IpcAsyncSocket* socket) {
    socket->closing.store(true);
}

int listenEntry(Context_Manager_t* manager, const Transport_Address_s& address, uint8_t contextKind,
                Logical_Protocols_Parms* parms) {
    return IpcAsyncSocket::startListener(manager, address.name, address.fileBacked, contextKind,
                                         parms)
               ? 0
               : -2;
}

int openEntry(Handle_s* handle, Context_Manager_t*) {
    return handle->createAsyncSocket() ? 0 : -9998;
}

int acceptCompleteEntry(Handle_s*, Message_s*, Context_Manager_t*) {
    return 0; // the handshake is over before the ACCEPT is posted
}

Handle_Transport_s makeTable() {
    Handle_Transport_s t;
    t.start = startEntry;
    t.closeSocket = closeEntry;
    t.localName = localNameEntry;
    t.peerName = peerNameEntry;
    t.createAsyncSocket = createEntry;
    t.setClosing = setClosingEntry;
    t.startup = IpcAsyncSocket::startup;
    t.cleanup = IpcAsyncSocket::cleanup;
    t.listen = listenEntry;
    t.open = openEntry;
    t.acceptComplete = acceptCompleteEntry;
    return t;
}

} // namespace

IpcAsyncSocket::~IpcAsyncSocket() = default;

void IpcAsyncSocket::registerTransport() {
    static const Handle_Transport_s table = makeTable();
    zvn_set_handle_transport(HND_KIND_IPC, &table);
}

bool IpcAsyncSocket::startup(Context_Manager_t* manager) {
    Transport& t = transport();
    bool sweep = false;
    {
        std::lock_guard<std::mutex> g(t.m);
        if (!t.managers)
            t.managers = std::make_unique<CONTEXT_MANAGER_MAP>();
        t.managers->add(manager);
        sweep = !t.swept;
        t.swept = true;
        const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        const int accepts = t.acceptAutomatic ? processors : t.acceptCount;
        const int processes = t.processAutomatic ? 3 * processors : t.processCount;
        if (!t.acceptSlots && accepts > 0)
            t.acceptSlots = std::make_shared<platform::Semaphore>(accepts, accepts);
        if (!t.processSlots && processes > 0)
            t.processSlots = std::make_shared<platform::Semaphore>(processes, processes);
    }
    // Objects of connections whose processes were killed never pile up.
    if (sweep)
        platform::sweep_stale_named_objects();
    return true;
}

void IpcAsyncSocket::cleanup(Context_Manager_t* manager) {
    ExecutionInfo info;
    stopListener(&info, manager);
    if (info.conCode != 0)
        info.add(true, ZVN_HERE, 2, 21010, nullptr, 0, "error, stopping listener");
    Transport& t = transport();
    std::unique_ptr<CONTEXT_MANAGER_MAP> last;
    {
        std::lock_guard<std::mutex> g(t.m);
        if (!t.managers)
            return;
        t.managers->remove(manager);
        if (!t.managers->empty())
            return;
        last = std::move(t.managers);
        t.acceptSlots.reset();
        t.processSlots.reset();
        t.acceptAutomatic = true;
        t.processAutomatic = true;
        t.acceptCount = 0;
        t.processCount = 0;
    }
}

void IpcAsyncSocket::setAcceptConcurrency(int count) {
    setConcurrency(true, count);
}

void IpcAsyncSocket::setProcessConcurrency(int count) {
    setConcurrency(false, count);
}

IpcAsyncSocket::TransportState IpcAsyncSocket::transportState() {
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.m);
    TransportState state;
    state.managerTable = t.managers != nullptr;
    state.listenerTable = t.listeners != nullptr;
    state.acceptSlots = t.acceptSlots ? t.acceptSlots->maximum() : 0;
    state.processSlots = t.processSlots ? t.processSlots->maximum() : 0;
    return state;
}

bool IpcAsyncSocket::startListener(Context_Manager_t* manager, const char* serverName,
                                   bool fileBacked, int contextKind,
                                   Logical_Protocols_Parms* parms) {
    ExecutionInfo info;
    if (!serverName || !*serverName) {
        info.add(true, ZVN_HERE, 0, 21002, nullptr, 0, "error, the server name must be informed");
        return false;
    }
    if (!validName(serverName, kMaxServerName)) {
        info.add(true, ZVN_HERE, 0, 21002, nullptr, 0, "error, invalid server name");
        return false;
    }
    if (IpcSharedMemory::exists(serverName)) {
        info.add(true, ZVN_HERE, 0, 21003, nullptr, 0,
                 "error, there is already a server named '%s'", serverName);
        return false;
    }
    Transport& t = transport();
    {
        std::lock_guard<std::mutex> g(t.m);
        if (t.listeners && t.listeners->find(manager)) {
            info.add(true, ZVN_HERE, 0, 21003, nullptr, 0,
                     "error, the manager already has a server, '%s' refused", serverName);
            return false;
        }
    }
    auto* l = new LISTENER_PARMS(manager, serverName, fileBacked, static_cast<uint8_t>(contextKind),
                                 parms);
    // The channel exists before the start reports success: a client may
    // connect as soon as it returns.
    l->listenerChannel.setListener(true);
    if (!l->listenerChannel.open(&info, true, serverName, kRequestSize, fileBacked)) {
        info.add(true, ZVN_HERE, 3, 78904, nullptr, 0, "bind error oppening listener");
        l->listenerChannel.shutdown(&info);
        delete l;
        return false;
    }
    l->users.enter();
    inFlight().enter();
    bool added = false;
    {
        std::lock_guard<std::mutex> g(t.m);
        if (!t.listeners)
            t.listeners = std::make_unique<LISTENER_PARMS_MAP>();
        added = t.listeners->add(manager, l);
    }
    uint32_t error = 0;
    if (!added || !platform::submit_long_wait([l] { listenerThread(l); }, &error)) {
        if (added)
            removeListener(manager);
        l->users.leave();
        inFlight().leave();
        delete l;
        if (!added)
            info.add(true, ZVN_HERE, 0, 21003, nullptr, 0,
                     "error, the manager already has a server, '%s' refused", serverName);
        else
            info.add(true, ZVN_HERE, 0, 21004, nullptr, 0,
                     "error starting listener thread for server '%s'", serverName);
        return false;
    }
    return true;
}

bool IpcAsyncSocket::stopListener(ExecutionInfo* info, Context_Manager_t* manager) {
    LISTENER_PARMS* l = removeListener(manager);
    if (!l)
        return true;
    info->add(false, ZVN_HERE, 0, 0, nullptr, 0, "stopping listener '%s'", l->serverName.c_str());
    l->running.store(false);
    // Ends the listener's wait; no new request is taken.
    l->listenerChannel.close(info);
    info->add(false, ZVN_HERE, 0, 0, nullptr, 0, "listener '%s' removed from list",
              l->serverName.c_str());
    if (!l->users.wait_zero(kListenerStopBoundMs)) {
        // No stop request is sent to the listener (it takes connection
        // requests only), so no stop request can fail (21007); a listener or
        // accept that outlives the bound has a report of its own.
        info->add(false, ZVN_HERE, 2, 21008, nullptr, 0,
                  "error, listener '%s' still busy, left running", l->serverName.c_str());
        return true;
    }
    info->add(false, ZVN_HERE, 0, 0, nullptr, 0, "all accepts for listener '%s' was executed",
              l->serverName.c_str());
    delete l;
    return true;
}

int IpcAsyncSocket::postMessage(Handle_s* handle, Message_s* message) {
    if (!handle)
        return -1;
    if (!message)
        return -2;
    IpcAsyncSocket* socket = handle->asyncSocket();
    if (!socket)
        return -3;
    const Message_Type_e type = message->type_;
    if (type != CONNECT && type != READ && type != WRITE) {
        zvn_report(true, ZVN_HERE, 3, 21017, nullptr, 0, "error, invalid message type: %d",
                   static_cast<int>(type));
        return -8;
    }
    // The operation is counted until it ends, so the socket is not deleted
    // under it.
    std::shared_ptr<Operations> ops = socket->operations;
    {
        std::lock_guard<std::mutex> g(ops->m);
        if (ops->closed || socket->closing.load())
            return -4;
        const bool open = socket->status() == IPC_OPEN;
        if ((type == CONNECT && open) || (type == WRITE && !open))
            return type == CONNECT ? -5 : -6;
        ++ops->running;
    }
    auto* parameter = new ASYNC_PROCESS_PARAMETER(message, handle);
    inFlight().enter();
    if (Deferred* d = deferredFor(socket)) {
        if (type == READ && !d->read && !d->handedOver) {
            d->read = parameter;
            return 0;
        }
        if (type == WRITE) {
            if (socket->writeAtOnce(parameter)) {
                d->written.emplace_back(handle, message);
                return 0;
            }
            d->handedOver = true;
        }
    }
    uint32_t error = 0;
    bool started = true;
    if (type == WRITE) {
        bool startDrain = false;
        {
            std::lock_guard<std::mutex> g(socket->writeMutex_);
            socket->writes_.push_back(parameter);
            startDrain = !socket->writing_;
            socket->writing_ = true;
        }
        if (startDrain && !platform::submit_long_wait(
                              [socket, handle] { socket->drainWrites(handle); }, &error)) {
            std::lock_guard<std::mutex> g(socket->writeMutex_);
            socket->writes_.pop_back();
            socket->writing_ = false;
            started = false;
        }
    } else {
        started = platform::submit_long_wait(
            [socket, parameter] { socket->processThread(parameter); }, &error);
    }
    if (!started) {
        parameter->clearHandleBusy();
        delete parameter;
        inFlight().leave();
        {
            std::lock_guard<std::mutex> g(ops->m);
            --ops->running;
            ops->cv.notify_all();
        }
        zvn_report(true, ZVN_HERE, 2, static_cast<int>(error), nullptr, 0,
                   "error starting thread to process message");
        return -7;
    }
    return 0;
}

void IpcAsyncSocket::runOperation(ASYNC_PROCESS_PARAMETER* parameter) {
    ExecutionInfo& info = parameter->info;
    Message_s* message = parameter->message;
    if (message->type_ == CONNECT) {
        parameter->takeSlot();
        const Message_Connection_s& to = message->connection_;
        const char* name = to.target.c_str();
        const bool connected = connect(&info, name, to.areaSize, to.fileBacked);
        if (!connected)
            info.add(false, ZVN_HERE, 3, 21016, nullptr, 0, "error connecting to %s", name);
        message->bytesTransferred_ = 0;
        message->ioResult_ = connected ? 0 : (info.retCode ? info.retCode : 21016);
    } else if (message->type_ == READ) {
        // A read waits as long as the peer is silent: no slot is held.
        if (!receive(&info, message, ZVN_INFINITE)) {
            info.add(false, ZVN_HERE, 3, 21014, nullptr, 0, "error receiving message");
            if (message->ioResult_ == 0)
                message->ioResult_ = 21014;
        }
    } else {
        parameter->takeSlot();
        if (!send(&info, message, ZVN_INFINITE)) {
            info.add(false, ZVN_HERE, 3, 21015, nullptr, 0, "error sending message");
            if (message->ioResult_ == 0)
                message->ioResult_ = 21015;
            message->bytesTransferred_ = 0;
        }
    }
}

void IpcAsyncSocket::processThread(ASYNC_PROCESS_PARAMETER* parameter) {
    Deferred* outer = t_deferred;
    while (parameter) {
        Handle_s* handle = parameter->handle;
        Message_s* message = parameter->message;
        {
            // The slot goes back and the reports are written before the completion.
            THREAD_PROCESS_PARAMETER owner(parameter);
            runOperation(parameter);
        }
        // Each operation kept in the deferral counts as running, so the socket
        // stays while one is left; without one it may go with the last finish.
        Deferred deferred;
        deferred.socket = this;
        t_deferred = &deferred;
        finish(handle, message);
        while (!deferred.written.empty()) {
            const auto [writtenHandle, writtenMessage] = deferred.written.front();
            deferred.written.pop_front();
            finish(writtenHandle, writtenMessage);
        }
        t_deferred = outer;
        parameter = deferred.read;
    }
}

void IpcAsyncSocket::drainWrites(Handle_s* handle) {
    for (;;) {
        ASYNC_PROCESS_PARAMETER* parameter = nullptr;
        {
            std::lock_guard<std::mutex> g(writeMutex_);
            parameter = writes_.front();
            writes_.pop_front();
        }
        Message_s* message = parameter->message;
        {
            THREAD_PROCESS_PARAMETER owner(parameter);
            runOperation(parameter);
        }
        bool more;
        {
            std::lock_guard<std::mutex> g(writeMutex_);
            more = !writes_.empty();
            if (!more)
                writing_ = false;
        }
        // Without more, the socket may go once this write lets go of it.
        finish(handle, message);
        if (!more)
            return;
    }
}

bool IpcAsyncSocket::writeAtOnce(ASYNC_PROCESS_PARAMETER* parameter) {
    // Held for the wait and the copy into the region: a write posted meanwhile
    // by another thread queues behind this one (and never meets this send on
    // the channel).
    std::lock_guard<std::mutex> g(writeMutex_);
    if (writing_ || !writes_.empty())
        return false;
    // The peer that sent the message being answered asks for the answer right
    // after its send: a moment's wait for that spares the hand-over to the
    // writer thread.
    if (!sendsAtOnce(parameter->message, kPeerRoomWaitMs) || !parameter->tryTakeSlot())
        return false;
    THREAD_PROCESS_PARAMETER owner(parameter);
    runOperation(parameter);
    return true;
}

void IpcAsyncSocket::finish(Handle_s* handle, Message_s* message) {
    const bool drop = closing.load();
    std::shared_ptr<Operations> ops = operations;
    {
        std::lock_guard<std::mutex> g(ops->m);
        --ops->running;
        ops->cv.notify_all();
    }
    // From here on this socket may be deleted: nothing below touches it.
    if (drop)
        message->release();
    else
        complete(handle, message);
    inFlight().leave();
}

void IpcAsyncSocket::complete(Handle_s*, Message_s* message) {
    if (!message->markHandled()) {
        message->release();
        return;
    }
    if (!message->updateHandle())
        return; // released there
    Context_Manager_t* owner = message->owner_;
    if (!owner || !owner->running()) {
        message->release();
        return;
    }
    Context_Manager_t::processCompletion(message);
}

void IpcAsyncSocket::closeHandle(Handle_s* handle) {
    IpcAsyncSocket* socket = handle->detachAsyncSocket();
    if (!socket)
        return;
    // Closed by the handler of its own completion: what that handler posted
    // on it waits for this thread, so it ends here (dropped, the socket is
    // closing) before the wait for the running operations below.
    if (Deferred* d = deferredFor(socket)) {
        d->socket = nullptr;
        while (!d->written.empty()) {
            const auto [writtenHandle, writtenMessage] = d->written.front();
            d->written.pop_front();
            socket->finish(writtenHandle, writtenMessage);
        }
        if (ASYNC_PROCESS_PARAMETER* read = std::exchange(d->read, nullptr)) {
            Message_s* message = read->message;
            delete read;
            socket->finish(handle, message);
        }
    }
    ExecutionInfo info;
    std::shared_ptr<Operations> ops = socket->operations;
    std::unique_lock<std::mutex> g(ops->m);
    ops->closed = true;
    // A handshake in progress ends by itself (within its bounds) and is not
    // cleared under its feet; reads and writes of an open socket are woken by
    // the close. Their items drop their completions.
    if (socket->status() != IPC_OPEN)
        ops->cv.wait(g, [&] { return ops->running == 0; });
    g.unlock();
    socket->close(&info, false);
    g.lock();
    ops->cv.wait(g, [&] { return ops->running == 0; });
    g.unlock();
    delete socket;
}

size_t zvn_ipc_operations_in_flight() {
    return inFlight().count();
}

bool zvn_ipc_wait_idle(uint32_t timeout_ms) {
    return inFlight().wait_zero(timeout_ms);
}
