#include "zvn/sys/wsa_socket_functions.h"

#include "zvn/ExecutionInfo.h"
#include "zvn/IpcLock.h"
#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/message.h"
#include "zvn/zvn_defs.h"

#include "platform/errors.h"
#include "platform/os.h"
#include "platform/striped_count.h"
#include "platform/sync.h"
#include "platform/tcp_socket.h"
#include "platform/threadpool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

int32_t zvn_wsa_accept_slots = 8;
std::atomic<Zvn_Shed_Connections_f> zvn_shed_connections{nullptr};

// The TCP transport's own access to the socket slot of kind-1 handles, its
// completion binding and the accept slot; Handle_s keeps them private and
// nothing but this transport reaches them. The socket is read and set under the
// handle's lock.
struct Handle_Tcp_Slot {
    static std::shared_ptr<platform::TcpSocket> socket(Handle_s* h) {
        SrwSharedGuard_t hold(&h->lock_);
        return h->socket_;
    }
    // The socket without waiting: the thread that runs the handle's close holds
    // its lock and reads it as it is; any other reads it when the lock is free
    // at once (null otherwise).
    static std::shared_ptr<platform::TcpSocket> socketNow(Handle_s* h) {
        if (h->closingHere())
            return h->socket_;
        if (!h->lock_.try_lock_shared())
            return nullptr;
        std::shared_ptr<platform::TcpSocket> socket = h->socket_;
        h->lock_.unlock_shared();
        return socket;
    }
    static void setSocket(Handle_s* h, std::shared_ptr<platform::TcpSocket> socket) {
        SrwExclusiveGuard_t hold(&h->lock_);
        h->socket_ = std::move(socket);
    }
    // The accepted socket becomes the handle's when the handle still waits for
    // it under handleId (false: it does not).
    static bool adopt(Handle_s* h, uint64_t handleId, std::shared_ptr<platform::TcpSocket>& s) {
        SrwExclusiveGuard_t hold(&h->lock_);
        if (h->handleId_.load() != handleId || h->state() != HND_ACCEPTING ||
            h->kind_.load() != HND_KIND_TCP || h->socket_)
            return false;
        h->socket_ = std::move(s);
        h->io_.reset(); // the accept is over; the completion binds anew
        return true;
    }
    // Posts an accept for the handle while it waits under handleId: post gives
    // 0 or why it did not post. The slots and the binding are the handle's while
    // the accept is outstanding, so that a close cancels it.
    template <class Post>
    static uint32_t postAccept(Handle_s* h, uint64_t handleId,
                               const std::shared_ptr<platform::Semaphore>& slots,
                               std::shared_ptr<void> io, Post post) {
        SrwExclusiveGuard_t hold(&h->lock_);
        if (h->handleId_.load() != handleId || h->state() != HND_ACCEPTING)
            return platform::kErrOperationAborted; // closed meanwhile
        h->acceptSemaphore_ = slots;
        const uint32_t result = post();
        if (result == 0)
            h->io_ = std::move(io);
        else
            h->acceptSemaphore_.reset();
        return result;
    }
    static bool bind(Handle_s* h, std::shared_ptr<void> io) {
        SrwExclusiveGuard_t hold(&h->lock_);
        if (!h->socket_)
            return false;
        h->io_ = std::move(io);
        return true;
    }
    static void close(Handle_s* h);
    // The listening handle's lock, held while an accepted handle is completed.
    static platform::RwLock& lock(Handle_s* h) { return h->lock_; }
};

namespace {

// What a kind-1 handle's io slot holds: the manager whose completion processing
// its socket feeds and, while the handle waits for a connection, the listener
// and the ticket of that accept (so that closing the handle cancels it).
struct TcpIo {
    Context_Manager_t* manager = nullptr;
    std::weak_ptr<platform::TcpSocket> listener;
    uint64_t acceptTicket = 0;
};

// Operations of the TCP road from their start until their completion has been
// processed (or dropped): what zvn_wsa_wait_idle waits for.
platform::StripedCount& road_count() {
    static platform::StripedCount* c = new platform::StripedCount();
    return *c;
}

// An operation enters the road count when it is started and leaves it once its
// completion has been processed (or dropped); one that does not start leaves at
// once. It leaves on the stripe it entered (what road_enter returned), which
// its completion carries beside the message, so nothing is allocated for the
// count.
using Road_Stripe = size_t;
Road_Stripe road_enter() {
    return road_count().enter();
}
void road_leave(Road_Stripe stripe) {
    road_count().leave(stripe);
}

// The accepts that one listener keeps posted.
long accept_slot_count() {
    return zvn_wsa_accept_slots > 0 ? zvn_wsa_accept_slots : 1;
}

// The start record of one accept loop; its break's wakeup is the loop's
// semaphore of free accept slots.
struct Accept_Loop_Parms_s {
    Handle_s* listening;
    Context_Manager_t* manager;
    ThreadBreak_t threadBreak;
    uint8_t kind;
};

std::shared_ptr<platform::TcpSocket> socket_of(Handle_s* handle) {
    return Handle_Tcp_Slot::socket(handle);
}

int start_message(Handle_s* handle, Message_s* message) {
    switch (message->type_) {
    case CONNECT:
        return zvn_wsa_start_connect(handle, message);
    case READ:
        return zvn_wsa_start_read(handle, message);
    case WRITE:
        return zvn_wsa_start_write(handle, message);
    default:
        return HND_UNUSABLE;
    }
}

int listen_entry(Context_Manager_t* manager, const Transport_Address_s& address,
                 uint8_t contextKind, Logical_Protocols_Parms* parms) {
    int error = 0;
    const bool listening =
        zvn_wsa_listen(manager, address.port, &error, contextKind, parms, address.loopback);
    return listening ? error : (error ? error : HND_UNUSABLE);
}

int accept_complete_entry(Handle_s* accepted, Message_s* message, Context_Manager_t* manager) {
    Handle_s* listening = message ? message->connection_.listening : nullptr;
    return zvn_wsa_accept_complete(accepted, listening, manager, message);
}

// A CONNECT that succeeded names its addresses; a failed one leaves none.
void connect_complete_entry(Handle_s* handle, Message_s* message) {
    std::shared_ptr<platform::TcpSocket> socket;
    if (message->ioResult_ == 0)
        socket = socket_of(handle);
    if (socket)
        handle->setAddresses(socket->local_address(), socket->peer_address());
    else if (message->ioResult_ == 0)
        handle->setAddresses(platform::SocketAddress{}, platform::SocketAddress{});
}

// Leaves the road once, after the completion's processing (claimed messages).
void complete_claimed(Message_s* message, uint32_t ioResult, uint64_t bytes, Road_Stripe stripe);

// The completion of one operation, whose start has entered the road; it leaves
// the road once the completion has been processed or dropped. It captures the
// message alone, so the callable fits a std::function's own storage.
platform::TcpCompletion completion_of(Message_s* message, Road_Stripe stripe) {
    return [message, stripe](uint32_t result, std::size_t bytes) {
        if (message->markHandled())
            complete_claimed(message, result, bytes, stripe);
        else
            road_leave(stripe);
    };
}

// The part of the I/O callback after the message has been claimed.
void complete_claimed(Message_s* message, uint32_t ioResult, uint64_t bytes, Road_Stripe stripe) {
    struct Leave {
        Road_Stripe stripe;
        bool armed = true;
        ~Leave() {
            if (armed)
                road_leave(stripe);
        }
    } leave{stripe};
    message->ioResult_ = static_cast<int32_t>(ioResult);
    message->bytesTransferred_ = bytes;
    // A read that ended before it had anything to read (a close or an error
    // while waiting) is handed on with its buffer, as every read is.
    if (message->type_ == READ && !message->buffer_)
        message->attachBlock();
    if (!message->updateHandle())
        return; // released there
    Context_Manager_t* owner = message->owner_;
    if (!owner->running()) {
        // Nobody will process it any more: give it back now rather than leave it
        // claimed until a shutdown pass releases it by force.
        message->release();
        return;
    }
    if (!owner->completionsOnWorker()) {
        Context_Manager_t::processCompletion(message);
        return;
    }
    uint32_t error = 0;
    for (int attempt = 0; attempt < 9; ++attempt) {
        if (platform::submit(
                [message, stripe] {
                    zvn_wsa_process_callback(message);
                    road_leave(stripe);
                },
                &error)) {
            leave.armed = false; // the work item leaves
            return;
        }
        platform::sleep_ms(500);
    }
    zvn_print_error(static_cast<int>(error), ZVN_HERE, "Couldn't create worker thread.");
    if (Handle_s* handle = owner->findHandle(message->handleId_)) {
        const uint64_t handleId = message->handleId_;
        owner->deliverEvent(handle->contextId(), handleId,
                            [](Context_t*, Handle_s*) { return EVALUATE_CLOSE; });
    }
    message->release();
}

// An accept of the listener has completed for the handle that waited under
// handleId: the new socket is adopted only when that handle still waits for it.
void accept_completed(Message_s* message, Handle_s* handle, uint64_t handleId, uint32_t result,
                      std::shared_ptr<platform::TcpSocket> accepted, Road_Stripe stripe) {
    if (!message->markHandled()) {
        road_leave(stripe);
        return; // the message was given back already; accepted closes on release
    }
    if (result == 0) {
        if (!Handle_Tcp_Slot::adopt(handle, handleId, accepted)) {
            accepted.reset(); // closes it: no socket without an owner
            result = platform::kErrOperationAborted;
        }
    }
    complete_claimed(message, result, 0, stripe);
}

// One listener's accept loop: it keeps an accept posted for every free slot
// until the manager stops or the loop is asked to end.
class Accept_Loop_t {
public:
    explicit Accept_Loop_t(const Accept_Loop_Parms_s& parms)
        : listening_(parms.listening), manager_(parms.manager), kind_(parms.kind),
          threadBreak_(parms.threadBreak), slots_(parms.threadBreak.wakeup),
          listener_(socket_of(listening_)) {}

    void run() {
        shedWhenShort();
        while (!stop_ && acceptOne()) {
        }
        // No shedding for this manager from here on, and none still running.
        {
            std::lock_guard<std::mutex> hold(shedGate_->m);
            shedGate_->manager = nullptr;
        }
        if (listener_)
            listener_->on_descriptor_shortage(nullptr);
        threadBreak_.signalDone();
    }

private:
    // The manager whose connections a listener out of descriptors may close,
    // while the loop runs.
    struct Shed_Gate_s {
        std::mutex m;
        Context_Manager_t* manager = nullptr;
    };

    // Out of descriptors, the listener closes as many of the manager's
    // connections as accepts wait, those that have sent the least of a
    // request first, so that the connections waiting behind them are taken.
    void shedWhenShort() {
        if (!listener_)
            return;
        shedGate_->manager = manager_;
        listener_->on_descriptor_shortage([gate = shedGate_](unsigned waiting) {
            std::lock_guard<std::mutex> hold(gate->m);
            const Zvn_Shed_Connections_f shed = zvn_shed_connections.load();
            if (gate->manager && shed && gate->manager->running())
                shed(gate->manager, waiting);
        });
    }

    // One accept from a free slot to its posting; false when the loop ends.
    bool acceptOne() {
        if (!waitForSlot())
            return false;
        Context_t* context = nullptr;
        Handle_s* handle = reserveConnection(&context);
        if (!handle)
            return true; // retried from a new slot
        uint64_t handleId = 0;
        Message_s* message = announceAccept(handle, context, &handleId);
        if (!message)
            return false;
        const uint32_t result = postAccept(handle, handleId, message);
        message->unlock();
        if (result != 0)
            acceptFailed(result, context, message);
        return true;
    }

    // Waits for a free slot, without a time limit: the manager's stop sets the
    // break and then gives the semaphore a count, so an idle listener does not
    // wake to look for a break. False when the loop is asked to end or the
    // manager no longer runs.
    bool waitForSlot() {
        if (slots_->acquire(platform::kInfinite) != platform::WaitResult::Acquired ||
            threadBreak_.breakRequested(0) || !manager_->running())
            stop_ = true;
        return !stop_;
    }

    // The handle that will wait for the connection (its socket comes with the
    // connection; it takes the listener's chain) and a context of the listener's
    // kind bound to it. Null, after a pause and with the slot given back, when
    // either cannot be had.
    Handle_s* reserveConnection(Context_t** context) {
        Handle_s* handle = manager_->acquireHandle(HND_ACCEPTING, HND_KIND_TCP);
        if (!handle) {
            pause();
            giveSlotBack();
            return nullptr;
        }
        handle->setProtocolParms(listening_->protocolParms());
        handle->setInUse(false);
        *context = manager_->acquireContext(handle, kind_);
        if (!*context) {
            handle->close();
            pause();
            giveSlotBack();
            return nullptr;
        }
        return handle;
    }

    // The ACCEPT message that names the listening handle and the waiting one,
    // dispatched to the context (which stamps its id into the handle). Null when
    // the manager stops, no message can be had or the dispatch fails.
    Message_s* announceAccept(Handle_s* handle, Context_t* context, uint64_t* handleId) {
        if (!manager_->running())
            return nullptr;
        Message_s* message = manager_->acquireMessage(ZVN_WSA_ACCEPT_BUFFER_SIZE);
        if (!message)
            return nullptr;
        std::memset(message->buffer_, 0, ZVN_WSA_ACCEPT_BUFFER_SIZE);
        message->connection_.listening = listening_;
        message->type_ = ACCEPT;
        message->owner_ = manager_;
        *handleId = handle->id();
        message->handleId_ = *handleId;
        if (context->dispatch(message, handle) != 0) {
            message->unlock();
            return nullptr;
        }
        return message;
    }

    // Posts the accept; a close of the handle from now on cancels it. 0, or why
    // it was not posted.
    uint32_t postAccept(Handle_s* handle, uint64_t handleId, Message_s* message) {
        auto io = std::make_shared<TcpIo>();
        io->manager = manager_;
        io->listener = listener_;
        return Handle_Tcp_Slot::postAccept(handle, handleId, slots_, io, [&]() -> uint32_t {
            if (!listener_)
                return platform::kWsaEnotsock;
            const Road_Stripe stripe = road_enter();
            const uint32_t result = listener_->async_accept(
                [message, handle, handleId, stripe](uint32_t r,
                                                    std::shared_ptr<platform::TcpSocket> s) {
                    accept_completed(message, handle, handleId, r, std::move(s), stripe);
                },
                &io->acceptTicket);
            if (result != 0)
                road_leave(stripe);
            return result;
        });
    }

    // An accept that could not be posted gives back its context (and with it the
    // handle), its message and its slot.
    void acceptFailed(uint32_t result, Context_t* context, Message_s* message) {
        if (manager_->running())
            zvn_print_error(static_cast<int>(result), ZVN_HERE, "Error accepting connection.");
        context->close();
        message->release();
        giveSlotBack();
        pause();
    }

    // The pause after a failure; it ends early when the loop is asked to stop.
    void pause() {
        if (manager_->running() && threadBreak_.breakRequested(1000))
            stop_ = true;
    }
    void giveSlotBack() { slots_->release(1); }

    Handle_s* const listening_;
    Context_Manager_t* const manager_;
    const uint8_t kind_;
    ThreadBreak_t threadBreak_;
    const std::shared_ptr<platform::Semaphore> slots_;
    const std::shared_ptr<platform::TcpSocket> listener_;
    const std::shared_ptr<Shed_Gate_s> shedGate_ = std::make_shared<Shed_Gate_s>();
    bool stop_ = false;
};

void zvn_wsa_accept_loop(Accept_Loop_Parms_s* parms) {
    platform::callback_may_run_long();
    // zvn_wsa_listen registers the break when it queues the loop, so that a stop
    // that comes before the loop runs still waits for it.
    Accept_Loop_t loop(*parms);
    delete parms;
    loop.run();
}

// A WRITE that carries a file range: zvn_wsa_start_write sends the range.
int send_file_range_entry(Handle_s* handle, Message_s* message) {
    return zvn_wsa_start_write(handle, message);
}

// The longest time a direct send waits for the bytes queued before it, however
// steadily they leave (ms).
constexpr uint32_t kDirectDrainLimitMs = 30000;

// The state of one direct send that a caller waits for.
struct Direct_Send_s {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string bytes;
};

// The bytes go to the socket's own queue, behind every send started before;
// the completion only lets go of them (or tells the waiting caller).
int send_direct_entry(Handle_s* handle, const std::string& bytes, uint32_t drainMs) {
    std::shared_ptr<platform::TcpSocket> socket = Handle_Tcp_Slot::socketNow(handle);
    if (!socket)
        return HND_NO_SOCKET;
    auto pending = std::make_shared<Direct_Send_s>();
    pending->bytes = bytes;
    const uint32_t rc = socket->async_send(pending->bytes.data(), pending->bytes.size(),
                                           [pending](uint32_t, std::size_t) {
                                               std::lock_guard<std::mutex> g(pending->mutex);
                                               pending->finished = true;
                                               pending->done.notify_all();
                                           });
    if (rc != 0)
        return static_cast<int>(rc);
    if (drainMs == 0)
        return 0;
    // A slow reader still gets everything queued before these bytes: the wait
    // goes on while the peer keeps taking bytes, and ends after drainMs in
    // which it took none, or after kDirectDrainLimitMs in all (a peer that
    // takes a byte now and then does not hold the caller for longer).
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kDirectDrainLimitMs);
    uint64_t seen = socket->bytes_acknowledged();
    bool sent = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(pending->mutex);
            sent = pending->done.wait_for(g, std::chrono::milliseconds(drainMs),
                                          [&] { return pending->finished; });
        }
        const uint64_t now = socket->bytes_acknowledged();
        if (sent || now == seen || std::chrono::steady_clock::now() >= limit)
            break;
        seen = now;
    }
    // Nothing is written after this: the peer sees the end of the stream
    // behind the last bytes.
    if (sent)
        socket->shutdown_send();
    return 0;
}

void end_sending_entry(Handle_s* handle) {
    if (std::shared_ptr<platform::TcpSocket> socket = Handle_Tcp_Slot::socketNow(handle))
        socket->shutdown_send();
}

} // namespace

const Handle_Transport_s zvn_tcp_transport = {
    .start = start_message,
    .closeSocket = zvn_wsa_close_handle_socket,
    .listen = listen_entry,
    .open = zvn_wsa_open_socket,
    .acceptComplete = accept_complete_entry,
    .connectComplete = connect_complete_entry,
    .sendFileRange = send_file_range_entry,
    .sendDirect = send_direct_entry,
    .endSending = end_sending_entry,
};

std::shared_ptr<platform::TcpSocket> zvn_wsa_create_socket(bool passive, int port, int* error,
                                                           bool loopback) {
    uint32_t err = 0;
    std::shared_ptr<platform::TcpSocket> socket =
        passive ? platform::TcpSocket::create_listener(port, err, loopback)
                : platform::TcpSocket::create_stream(err);
    if (error)
        *error = socket ? 0 : static_cast<int>(err);
    return socket;
}

void zvn_wsa_close_socket(const std::shared_ptr<platform::TcpSocket>& socket,
                          const std::shared_ptr<void>& io) {
    if (io) {
        auto* binding = static_cast<TcpIo*>(io.get());
        if (binding->acceptTicket != 0)
            if (auto listener = binding->listener.lock())
                listener->cancel_accept(binding->acceptTicket);
    }
    if (socket)
        socket->close();
}

void zvn_wsa_close_handle_socket(Handle_s* handle) {
    if (!handle || handle->kind() != HND_KIND_TCP)
        return;
    Handle_Tcp_Slot::close(handle);
}

// Called by Handle_s::close with the handle's lock held.
void Handle_Tcp_Slot::close(Handle_s* h) {
    zvn_wsa_close_socket(h->socket_, h->io_);
    h->socket_.reset();
    h->io_.reset();
}

bool zvn_wsa_bind_io(Handle_s* handle, int* error, Context_Manager_t* manager) {
    if (!handle || handle->kind() != HND_KIND_TCP)
        return false;
    auto io = std::make_shared<TcpIo>();
    io->manager = manager;
    return Handle_Tcp_Slot::bind(handle, std::move(io));
}

bool zvn_wsa_listen(Context_Manager_t* manager, int port, int* error, uint8_t contextKind,
                    Logical_Protocols_Parms* parms, bool loopback) {
    int dummy = 0;
    if (!error)
        error = &dummy;
    Handle_s* handle = manager ? manager->acquireHandle(HND_LISTEN, HND_KIND_TCP) : nullptr;
    if (!handle) {
        *error = HND_UNUSABLE;
        return false;
    }
    std::shared_ptr<platform::TcpSocket> socket =
        zvn_wsa_create_socket(true, port, error, loopback);
    Handle_Tcp_Slot::setSocket(handle, socket);
    handle->setInUse(false);
    handle->setProtocolParms(parms);
    if (!socket) {
        handle->close();
        return false;
    }
    if (!zvn_wsa_bind_io(handle, error, manager)) {
        handle->close();
        return false;
    }
    if (uint32_t r = socket->listen()) {
        *error = static_cast<int>(r);
        handle->close();
        return false;
    }
    auto* loopParms = new Accept_Loop_Parms_s{handle, manager, ThreadBreak_t(), contextKind};
    loopParms->threadBreak.open();
    loopParms->threadBreak.wakeup =
        std::make_shared<platform::Semaphore>(accept_slot_count(), accept_slot_count());
    uint32_t refusal = 0;
    const ThreadBreak_t threadBreak = loopParms->threadBreak;
    if (!platform::submit([loopParms] { zvn_wsa_accept_loop(loopParms); }, &refusal)) {
        *error = static_cast<int>(refusal);
        handle->close();
        loopParms->threadBreak.close();
        delete loopParms;
        return false;
    }
    // The manager's stop waits for the loop even when it has not run yet.
    manager->registerThreadBreak(threadBreak);
    *error = 0;
    return true;
}

int zvn_wsa_accept_complete(Handle_s* accepted, Handle_s* listening, Context_Manager_t* manager,
                            Message_s* message) {
    if (!accepted || !listening)
        return HND_UNUSABLE;
    SrwExclusiveGuard_t holdListener(&Handle_Tcp_Slot::lock(listening));
    std::shared_ptr<platform::TcpSocket> socket = socket_of(accepted);
    if (!socket)
        return static_cast<int>(platform::kWsaEnotsock);
    accepted->setAddresses(socket->local_address(), socket->peer_address());
    int error = 0;
    return zvn_wsa_bind_io(accepted, &error, manager) ? 0 : (error ? error : HND_UNUSABLE);
}

int zvn_wsa_open_socket(Handle_s* handle, Context_Manager_t* manager) {
    if (!handle)
        return HND_UNUSABLE;
    int error = 0;
    // An outgoing socket: bound by the connect to an ephemeral port.
    std::shared_ptr<platform::TcpSocket> socket = zvn_wsa_create_socket(false, 0, &error);
    if (!socket)
        return error ? error : HND_UNUSABLE;
    Handle_Tcp_Slot::setSocket(handle, socket);
    if (!zvn_wsa_bind_io(handle, &error, manager))
        return error ? error : HND_UNUSABLE;
    return 0;
}

namespace {

// The socket of the message's TCP handle, read once, for a start of the
// message: null when the handle is not the message's TCP handle any more, has
// no socket, or (when the start needs it) the message's manager has stopped.
std::shared_ptr<platform::TcpSocket> start_socket(Handle_s* handle, const Message_s* message,
                                                  bool needsRunning) {
    Context_Manager_t* owner = message ? message->owner_ : nullptr;
    if (!owner || !handle || (needsRunning && !owner->running()) ||
        handle->id() != message->handleId_ || handle->kind() != HND_KIND_TCP)
        return nullptr;
    return socket_of(handle);
}

} // namespace

int zvn_wsa_start_connect(Handle_s* handle, Message_s* message) {
    std::shared_ptr<platform::TcpSocket> socket = start_socket(handle, message, true);
    if (!socket)
        return HND_UNUSABLE;
    handle->beginConnect();
    const Message_Connection_s& to = message->connection_;
    platform::SocketAddress peer{}, local{};
    int result = zvn_wsa_connect_ex(socket, to.target.c_str(), to.port, message, &peer, &local);
    handle->setAddresses(local, peer);
    if (handle->endConnect()) {
        // A close came while the connect was being issued and was handed over.
        std::fprintf(stderr, "\n@@@@@@@@ HND: %10p ID: %llu CLOSE AFTER CONN\n\n",
                     static_cast<void*>(handle), static_cast<unsigned long long>(handle->id()));
        handle->setInUse(false); // this operation is over; the close must not be refused
        handle->close();
    }
    return result;
}

int zvn_wsa_connect_ex(const std::shared_ptr<platform::TcpSocket>& socket, const char* host,
                       int port, Message_s* message, platform::SocketAddress* peer,
                       platform::SocketAddress* local) {
    if (peer)
        std::memset(peer, 0, sizeof *peer);
    if (local)
        std::memset(local, 0, sizeof *local);
    if (!socket)
        return static_cast<int>(platform::kWsaEnotsock);
    // No host name stands for the local machine, as with the resolver's default.
    const std::string target = host ? host : "127.0.0.1";
    const Road_Stripe stripe = road_enter();
    const uint32_t result =
        socket->async_connect(target, port, completion_of(message, stripe), peer);
    if (result != 0)
        road_leave(stripe);
    return static_cast<int>(result);
}

namespace {

// Starts a receive or a send on the road: the handle is working, with the flag
// of that direction set, and keeps the start's result.
template <class Start> int start_transfer(Handle_s* handle, Message_Type_e direction, Start start) {
    const Road_Stripe stripe = road_enter();
    const uint32_t result = start(stripe);
    if (result != 0)
        road_leave(stripe);
    handle->startedTransfer(direction);
    handle->setIoResult(static_cast<int32_t>(result));
    return static_cast<int>(result);
}

} // namespace

int zvn_wsa_start_read(Handle_s* handle, Message_s* message) {
    std::shared_ptr<platform::TcpSocket> socket = start_socket(handle, message, false);
    if (!socket)
        return HND_UNUSABLE;
    return zvn_wsa_recv(handle, socket, message);
}

int zvn_wsa_start_write(Handle_s* handle, Message_s* message) {
    std::shared_ptr<platform::TcpSocket> socket = start_socket(handle, message, true);
    if (!socket)
        return HND_UNUSABLE;
    if (message->fileRange_.file)
        return zvn_wsa_send_file(handle, socket, message);
    return zvn_wsa_send(handle, socket, message);
}

int zvn_wsa_recv(Handle_s* handle, const std::shared_ptr<platform::TcpSocket>& socket,
                 Message_s* message) {
    // The read waits for the socket to be readable without a data block, so
    // that a connection that waits for its peer holds none: the block goes
    // back before each wait and is attached again when there is something to
    // read (or, for a read that ends without data, when it completes). A read
    // that finds its bytes there already keeps the block it came with.
    return start_transfer(handle, READ, [&](Road_Stripe stripe) -> uint32_t {
        // A 0-byte read is refused: its completion would read as the end of
        // the stream.
        if (message->bufferSize_ == 0)
            return platform::kWsaEinval;
        return socket->async_receive_when_ready(
            [message]() -> platform::TcpReceiveBuffer {
                if (!message->attachBlock())
                    return {}; // released meanwhile: nowhere to read to
                return {message->buffer_, static_cast<std::size_t>(message->bufferSize_)};
            },
            completion_of(message, stripe),
            [message] {
                message->lock();
                if (message->state() != MESSAGE_FREE)
                    message->detachBlock();
                message->unlock();
            },
            static_cast<std::size_t>(message->bufferSize_));
    });
}

int zvn_wsa_send(Handle_s* handle, const std::shared_ptr<platform::TcpSocket>& socket,
                 Message_s* message) {
    return start_transfer(handle, WRITE, [&](Road_Stripe stripe) {
        return socket->async_send(message->buffer_, message->bufferSize_,
                                  completion_of(message, stripe));
    });
}

int zvn_wsa_send_file(Handle_s* handle, const std::shared_ptr<platform::TcpSocket>& socket,
                      Message_s* message) {
    // The message keeps the file open until it is released, after its completion.
    const Message_File_Range_s& range = message->fileRange_;
    return start_transfer(handle, WRITE, [&](Road_Stripe stripe) {
        return socket->async_send_file(*range.file, range.offset, range.length,
                                       completion_of(message, stripe));
    });
}

void zvn_wsa_io_callback(Message_s* message, uint32_t ioResult, uint64_t bytes) {
    if (!message || !message->markHandled())
        return; // not posted: a late completion of a message given back already
    complete_claimed(message, ioResult, bytes, road_enter());
}

void zvn_wsa_process_callback(Message_s* message) {
    platform::callback_may_run_long();
    Context_Manager_t::processCompletion(message);
}

bool zvn_wsa_wait_idle(uint32_t timeout_ms) {
    if (!road_count().waitZero(timeout_ms))
        return false;
    // Nothing of the road is left; the socket layer finishes what it was
    // returning from.
    return platform::wait_tcp_operations_drained(timeout_ms);
}

size_t zvn_wsa_operations_in_flight() {
    return static_cast<size_t>(road_count().count());
}
