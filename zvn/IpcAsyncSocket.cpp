#include "zvn/IpcAsyncSocket.h"

#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/message.h"

#include "platform/long_wait.h"
#include "platform/named_object.h"
#include "platform/os.h"
#include "platform/threadpool.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

// Size of the ACCEPT message that announces a connection.
constexpr uint64_t kAcceptMessageSize = 254;
// How long a stop waits for the listener and its running accepts.
constexpr uint32_t kListenerStopBoundMs = 60000;

platform::InFlightCount& inFlight() {
    static auto* c = new platform::InFlightCount();
    return *c;
}

// One IPC server: its listener channel, made before the start reports
// success, and the listener thread and accepts that use the record.
struct Listener {
    Context_Manager_t* manager = nullptr;
    std::string serverName;
    bool fileBacked = false;
    uint8_t kind = 0;
    Logical_Protocols_Parms* parms = nullptr;
    IpcSimplex channel;
    std::atomic<bool> running{true};
    platform::InFlightCount users;
};

struct Transport {
    std::mutex m;
    std::set<Context_Manager_t*> managers;
    std::map<Context_Manager_t*, Listener*> listeners;
    int acceptCount = 0; // 0: automatic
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

// A slot of a semaphore for the life of one item.
class Slot {
public:
    explicit Slot(std::shared_ptr<platform::Semaphore> slots) : slots_(std::move(slots)) {
        if (slots_)
            slots_->acquire(platform::kInfinite);
    }
    ~Slot() {
        if (slots_)
            slots_->release(1);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::shared_ptr<platform::Semaphore> slots_;
};

void giveHandleBack(Handle_s* handle) {
    handle->setInUse(false);
    handle->close();
}

void acceptItem(Listener* l, IpcSocket::CONNECTION_REQUEST request) {
    ExecutionInfo info;
    Context_Manager_t* manager = l->manager;
    const char* server = l->serverName.c_str();
    {
        Slot slot(slotsOf(true));
        Handle_s* handle = nullptr;
        for (int attempt = 0; attempt < 11 && !handle; ++attempt) {
            if (attempt > 0) {
                if (!manager->running() || !l->running)
                    break;
                platform::sleep_ms(100);
            }
            handle = manager->acquireHandle(HND_ACCEPTING, HND_KIND_IPC);
        }
        if (!handle) {
            info.add(false, ZVN_HERE, 2, 21003, nullptr, 0,
                     "error acquiring handle to manage accepted connection on server '%s'", server);
        } else if (!handle->createAsyncSocket()) {
            info.add(false, ZVN_HERE, 2, 21005, nullptr, 0,
                     "connection handshaking error on server '%s', error can't create new ipc "
                     "async socket",
                     server);
            giveHandleBack(handle);
        } else {
            handle->setProtocolParms(l->parms);
            IpcAsyncSocket* socket = handle->asyncSocket();
            Context_t* context = nullptr;
            Message_s* message = nullptr;
            if (!socket || !socket->accept(&info, &request)) {
                info.add(false, ZVN_HERE, 2, 21005, nullptr, 0,
                         "connection handshaking error on server '%s'", server);
            } else if (manager->running()) {
                for (int attempt = 0; attempt < 11 && !context; ++attempt) {
                    if (attempt > 0) {
                        if (!manager->running())
                            break;
                        platform::sleep_ms(100);
                    }
                    context = manager->acquireContext(handle, l->kind);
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
                message->handleId_ = handle->handleId_.load();
                message->ioResult_ = 0;
                message->bytesTransferred_ = 0;
                message->buffer_[0] = '\0';
                const int dispatched = context->dispatch(message, handle);
                if (dispatched == 0)
                    message->unlock();
                handle->setInUse(false);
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

void listenerLoop(Listener* l) {
    {
        ExecutionInfo started;
        started.add(false, ZVN_HERE, 0, 0, nullptr, 0,
                    "Start execution, IPC server '%s' is listening", l->serverName.c_str());
    }
    while (l->running.load()) {
        ExecutionInfo info;
        unsigned char raw[IpcSocket::kRequestSize];
        uint64_t length = 0;
        if (!l->channel.receive(&info, raw, sizeof raw, &length, ZVN_INFINITE)) {
            if (l->channel.status() != IPC_OPEN)
                break;
            continue;
        }
        // Only connection requests: a stop comes from this process alone.
        if (l->channel.headerType() != IPC_MSG_CONNECT)
            continue;
        IpcSocket::CONNECTION_REQUEST request;
        if (!IpcSocket::decodeRequest(&info, raw, length, &request))
            continue;
        l->users.enter();
        inFlight().enter();
        uint32_t error = 0;
        if (!platform::submit_long_wait([l, request] { acceptItem(l, request); }, &error)) {
            l->users.leave();
            inFlight().leave();
            info.add(false, ZVN_HERE, 2, static_cast<int>(error), nullptr, 0,
                     "error starting accept thread on server %s for connection %s",
                     l->serverName.c_str(), request.name);
        }
    }
    ExecutionInfo stopped;
    stopped.add(false, ZVN_HERE, 0, 0, nullptr, 0, "IPC server '%s' stopped",
                l->serverName.c_str());
    l->users.leave();
    inFlight().leave();
}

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
        t.managers.insert(manager);
        sweep = !t.swept;
        t.swept = true;
        const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        const int accepts = t.acceptCount > 0 ? t.acceptCount : processors;
        const int processes = t.processCount > 0 ? t.processCount : 3 * processors;
        if (!t.acceptSlots)
            t.acceptSlots = std::make_shared<platform::Semaphore>(accepts, accepts);
        if (!t.processSlots)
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
    std::lock_guard<std::mutex> g(t.m);
    t.managers.erase(manager);
    if (t.managers.empty()) {
        t.acceptSlots.reset();
        t.processSlots.reset();
    }
}

void IpcAsyncSocket::setAcceptConcurrency(int count) {
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.m);
    t.acceptCount = count;
    t.acceptSlots.reset();
    if (!t.managers.empty() && count > 0)
        t.acceptSlots = std::make_shared<platform::Semaphore>(count, count);
}

void IpcAsyncSocket::setProcessConcurrency(int count) {
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.m);
    t.processCount = count;
    t.processSlots.reset();
    if (!t.managers.empty() && count > 0)
        t.processSlots = std::make_shared<platform::Semaphore>(count, count);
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
        if (t.listeners.count(manager)) {
            info.add(true, ZVN_HERE, 0, 21003, nullptr, 0,
                     "error, the manager already has a server, '%s' refused", serverName);
            return false;
        }
    }
    auto* l = new Listener();
    l->manager = manager;
    l->serverName = serverName;
    l->fileBacked = fileBacked;
    l->kind = static_cast<uint8_t>(contextKind);
    l->parms = parms;
    // The channel exists before the start reports success: a client may
    // connect as soon as it returns.
    l->channel.setRecoverLostPermission(true);
    if (!l->channel.open(&info, true, serverName, kRequestSize, fileBacked)) {
        info.add(true, ZVN_HERE, 3, 78904, nullptr, 0, "bind error oppening listener");
        l->channel.shutdown(&info);
        delete l;
        return false;
    }
    l->users.enter();
    inFlight().enter();
    {
        std::lock_guard<std::mutex> g(t.m);
        t.listeners[manager] = l;
    }
    uint32_t error = 0;
    if (!platform::submit_long_wait([l] { listenerLoop(l); }, &error)) {
        {
            std::lock_guard<std::mutex> g(t.m);
            t.listeners.erase(manager);
        }
        l->users.leave();
        inFlight().leave();
        delete l;
        info.add(true, ZVN_HERE, 0, static_cast<int>(error), nullptr, 0,
                 "error starting listener thread for server '%s'", serverName);
        return false;
    }
    return true;
}

bool IpcAsyncSocket::stopListener(ExecutionInfo* info, Context_Manager_t* manager) {
    Transport& t = transport();
    Listener* l = nullptr;
    {
        std::lock_guard<std::mutex> g(t.m);
        auto it = t.listeners.find(manager);
        if (it == t.listeners.end())
            return true;
        l = it->second;
        t.listeners.erase(it);
    }
    info->add(false, ZVN_HERE, 0, 0, nullptr, 0, "stopping listener '%s'", l->serverName.c_str());
    l->running.store(false);
    // Ends the listener's wait; no new request is taken.
    l->channel.close(info);
    if (!l->users.wait_zero(kListenerStopBoundMs)) {
        info->add(false, ZVN_HERE, 2, 21007, nullptr, 0,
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
    if (type != CONNECT && type != READ && type != WRITE)
        return -8;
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
    if (type == READ) {
        handle->reading_ = 1;
        handle->state_ = HND_WORKING;
    } else if (type == WRITE) {
        handle->writing_ = 1;
        handle->state_ = HND_WORKING;
    }
    inFlight().enter();
    uint32_t error = 0;
    bool started = true;
    if (type == WRITE) {
        bool startDrain = false;
        {
            std::lock_guard<std::mutex> g(socket->writeMutex_);
            socket->writes_.push_back(message);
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
            [socket, handle, message] { processItem(socket, handle, message); }, &error);
    }
    if (!started) {
        inFlight().leave();
        {
            std::lock_guard<std::mutex> g(ops->m);
            --ops->running;
            ops->cv.notify_all();
        }
        ExecutionInfo info;
        info.add(true, ZVN_HERE, 2, static_cast<int>(error), nullptr, 0,
                 "error starting thread to process message");
        return -7;
    }
    return 0;
}

void IpcAsyncSocket::processItem(IpcAsyncSocket* socket, Handle_s* handle, Message_s* message) {
    ExecutionInfo info;
    if (message->type_ == CONNECT) {
        Slot slot(slotsOf(false));
        const Message_Connection_s& to = message->connection_;
        const char* name = to.target.c_str();
        const bool connected = socket->connect(&info, name, to.areaSize, to.fileBacked);
        if (!connected)
            info.add(false, ZVN_HERE, 3, 21016, nullptr, 0, "error connecting to %s", name);
        message->bytesTransferred_ = 0;
        message->ioResult_ = connected ? 0 : (info.retCode ? info.retCode : 21016);
    } else {
        // A read waits as long as the peer is silent: no slot is held.
        if (!socket->receive(&info, message, ZVN_INFINITE)) {
            info.add(false, ZVN_HERE, 3, 21014, nullptr, 0, "error receiving message");
            if (message->ioResult_ == 0)
                message->ioResult_ = 21014;
        }
    }
    socket->finish(handle, message);
}

void IpcAsyncSocket::drainWrites(Handle_s* handle) {
    for (;;) {
        Message_s* message = nullptr;
        {
            std::lock_guard<std::mutex> g(writeMutex_);
            message = writes_.front();
            writes_.pop_front();
        }
        {
            Slot slot(slotsOf(false));
            ExecutionInfo info;
            if (!send(&info, message, ZVN_INFINITE)) {
                info.add(false, ZVN_HERE, 3, 21015, nullptr, 0, "error sending message");
                if (message->ioResult_ == 0)
                    message->ioResult_ = 21015;
                message->bytesTransferred_ = 0;
            }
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
