/*
 * Keeps a connection record from free slot through transfers to close, and the pool that reuses
 * such records. The pool's get draws a fresh id, takes a closed record or makes one, and indexes
 * it; callers come back by id, and an id that no longer matches means the connection is gone.
 * Sockets are reached through a table of functions chosen by the record's kind, whose entries are
 * tested before use because a transport may leave some out. A close, under the record's lock,
 * deletes the protocol chain, closes the socket, blanks the fields and lists the record for reuse.
 */
#include "zvn/handle.h"

#include "zvn/ExecutionInfo.h"
#include "zvn/IpcLock.h"
#include "zvn/free_records.h"
#include "zvn/logical_protocols.h"
#include "zvn/message.h"
#include "zvn/sys/wsa_socket_functions.h"
#include "zvn/zvn_defs.h"

#include "platform/os.h"
#include "platform/tcp_socket.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The built-in table of each kind (what registering null gives back) and the
// table in force.
const Handle_Transport_s* builtin_transport(Handle_Kind_e kind) {
    return kind == HND_KIND_TCP ? &zvn_tcp_transport : nullptr;
}

std::atomic<const Handle_Transport_s*> tcp_transport{&zvn_tcp_transport};
// Null until a transport is registered: up to then dispatch gives HND_UNUSABLE for an IPC handle
// and createAsyncSocket fails.
std::atomic<const Handle_Transport_s*> ipc_transport{nullptr};

std::atomic<const Handle_Transport_s*>* transport_slot(Handle_Kind_e kind) {
    switch (kind) {
    case HND_KIND_TCP:
        return &tcp_transport;
    case HND_KIND_IPC:
        return &ipc_transport;
    default:
        return nullptr;
    }
}

// The handle whose close this thread runs (it holds that handle's lock): the
// chain's layers, closing with it, may still send past the chain.
thread_local const Handle_s* closing_here = nullptr;

} // namespace

void zvn_set_handle_transport(Handle_Kind_e kind, const Handle_Transport_s* transport) {
    // The release store pairs with the acquire load in zvn_handle_transport, so a thread that sees
    // a new table also sees its entries filled in. Registering null for IPC leaves that kind
    // without a transport.
    if (auto* slot = transport_slot(kind))
        slot->store(transport ? transport : builtin_transport(kind), std::memory_order_release);
}

const Handle_Transport_s* zvn_handle_transport(Handle_Kind_e kind) {
    auto* slot = transport_slot(kind);
    return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

std::atomic<uint64_t>& zvn_handle_id_counter() {
    // One counter for the whole process, so two pools do not hand out the same id.
    static std::atomic<uint64_t> counter{0};
    return counter;
}

// ---- Handle_s ---------------------------------------------------------------------

Handle_s::Handle_s() {
    // reset tests connecting_ before it clears it, so the flag needs a value first.
    connecting_ = 0;
    reset(HND_CLOSE);
}

Handle_s::~Handle_s() {
    close();
}

// Blanks the record for its next use. The chain pointer is only dropped, which is why closeLocked
// runs deleteProtocols before it comes here.
void Handle_s::reset(Handle_State_e state) {
    if (connecting_ && kind_ != HND_KIND_IPC)
        fprintf(stderr, "\n### [%s:%d] NAO DEVERIA ESTAR CONECTANDO AQUI\n", ZVN_HERE);
    // Saved because unindex needs the old id after the field is zeroed; from that zeroing on,
    // look-ups by the old id fail their check.
    const uint64_t previousId = handleId_.load();
    protocolParms_ = nullptr;
    protocols_ = nullptr; // the chain is not deleted here
    protocolsDeleter_ = nullptr;
    handleId_ = 0;
    contextId_ = 0;
    io_.reset();
    ioResult_ = 0;
    kind_ = HND_KIND_NONE;
    inUse_ = 0;
    reading_ = 0;
    writing_ = 0;
    connecting_ = 0;
    outgoing_ = 0;
    setAddresses(platform::SocketAddress{}, platform::SocketAddress{});
    socket_.reset();
    {
        // asyncSocket() reads this pointer under socketLock_ alone, without the handle's main
        // lock, so writers must take socketLock_ as well.
        SrwExclusiveGuard_t hold(&socketLock_);
        asyncSocket_ = nullptr;
    }
    acceptSemaphore_.reset();
    state_ = state;
    if (pool_) {
        if (previousId != 0)
            pool_->unindex(this, previousId);
        // Listed last, when the fields are blank. During a close the caller still holds lock_, so
        // a taker that meets the record now fails its try_lock and leaves it on the list as busy.
        if (state == HND_CLOSE)
            pool_->recycle(this);
    }
}

// Claims a closed record without ever waiting. False means either that the lock was held or that
// the record is not closed; takeFree reads the state to tell which.
bool Handle_s::tryAssign(uint64_t id, Handle_State_e state, Handle_Kind_e kind) {
    if (!lock_.try_lock())
        return false;
    if (state_ != HND_CLOSE) {
        lock_.unlock();
        return false;
    }
    state_ = state;
    kind_ = kind;
    handleId_ = id;
    socket_.reset();
    {
        SrwExclusiveGuard_t hold(&socketLock_);
        asyncSocket_ = nullptr;
    }
    inUse_ = 1;
    // The id is stored before it is indexed, so a look-up that finds the entry also passes its id
    // check.
    if (pool_)
        pool_->index(this, id);
    lock_.unlock();
    return true;
}

bool Handle_s::close() {
    SrwExclusiveGuard_t hold(&lock_);
    return closeLocked();
}

Handle_Close_e Handle_s::closeId(uint64_t id, bool release) {
    // This thread already holds lock_ exclusively, and taking it again would deadlock. DONE here
    // means that the close already running is dealing with this id.
    if (closingHere())
        return handleId_.load() == id ? HND_CLOSE_DONE : HND_CLOSE_GONE;
    SrwExclusiveGuard_t hold(&lock_);
    // A free record has id 0, so 0 is turned away before the comparison could match it.
    if (id == 0 || handleId_.load() != id)
        return HND_CLOSE_GONE;
    // Cleared under the same hold as the close, so the caller's own use does not make closeLocked
    // refuse.
    if (release)
        inUse_ = 0;
    if (closeLocked())
        return HND_CLOSE_DONE;
    // closeLocked refuses for two reasons: the handle is in use, or a TCP connect is still
    // pending. With inUse_ clear, only the second is left.
    return inUse_ ? HND_CLOSE_IN_USE : HND_CLOSE_REFUSED;
}

void Handle_s::releaseId(uint64_t id) {
    if (closingHere()) {
        if (handleId_.load() == id)
            inUse_ = 0;
        return;
    }
    // A shared hold is enough: it keeps a close or tryAssign from changing the id between the
    // check and the store.
    SrwSharedGuard_t hold(&lock_);
    if (id != 0 && handleId_.load() == id)
        inUse_ = 0;
}

// The caller holds lock_ exclusively. True means closed, also when it was closed before; false
// leaves the record with its id, for a later attempt.
bool Handle_s::closeLocked() {
    if (state_ == HND_CLOSE)
        return true;
    if (inUse_) {
        zvn_print_errorf(0, ZVN_HERE, "WARNING: HND: %" PRIu64 " state: %d esta em uso",
                         handleId_.load(), static_cast<int>(state_.load()));
        return false;
    }
    {
        // The chain's layers close now and may send what they write as they
        // close (sendDirect) under this thread's hold of the lock.
        const Handle_s* outer = closing_here;
        closing_here = this;
        deleteProtocols();
        // Put back rather than set to null, so that closing a second handle from inside this one's
        // chain does not end the outer mark too early.
        closing_here = outer;
    }

    const Handle_Kind_e kind = kind_;
    if (kind == HND_KIND_TCP) {
        if (connecting_) {
            // The connect start closes the handle once its connect call has returned.
            zvn_print_errorf(0, ZVN_HERE,
                             "\n@@@@@@@@ HND: %10p ID: %" PRIu64 " IGNORE CLOSE ISCONN\n\n",
                             static_cast<void*>(this), handleId_.load());
            // Clearing the flag lets the next close through: the first one during a connect
            // returns false here, the second passes this test and closes the socket.
            connecting_ = 0;
            return false;
        }
        const Handle_Transport_s* t = zvn_handle_transport(HND_KIND_TCP);
        if (t && t->closeSocket)
            t->closeSocket(this);
        else if (socket_)
            socket_->close();
        socket_.reset();
        io_.reset();
        kind_ = HND_KIND_NONE;
    } else if (kind == HND_KIND_IPC) {
        const Handle_Transport_s* t = zvn_handle_transport(HND_KIND_IPC);
        if (t && t->closeSocket)
            t->closeSocket(this);
        kind_ = HND_KIND_NONE;
    }
    // A handle of no kind has no socket to close and comes straight here.
    reset(HND_CLOSE);
    return true;
}

// Hands a message to the transport of the handle's kind and returns the transport's result
// unchanged; HND_UNUSABLE covers a null message, another message type, a kind without a table and
// a missing entry.
int Handle_s::dispatch(Message_s* message) {
    if (!message)
        return HND_UNUSABLE;
    const Message_Type_e type = message->type_;
    if (type == ACCEPT)
        return 0; // the accept loop issues its accepts itself
    if (type != CONNECT && type != READ && type != WRITE)
        return HND_UNUSABLE;
    const Handle_Kind_e kind = kind_;
    if (kind != HND_KIND_TCP && kind != HND_KIND_IPC)
        return HND_UNUSABLE;
    // The table is loaded once, so the entry tested and the entry called belong to the same table
    // even if another is registered meanwhile.
    const Handle_Transport_s* t = zvn_handle_transport(kind);
    if (!t)
        return HND_UNUSABLE;
    // A write with a file range does not fall back to start; callers can ask sendsFileRanges
    // beforehand.
    if (type == WRITE && message->fileRange_.file)
        return t->sendFileRange ? t->sendFileRange(this, message) : HND_UNUSABLE;
    if (!t->start)
        return HND_UNUSABLE;
    return t->start(this, message);
}

bool Handle_s::sendsFileRanges() const {
    const Handle_Transport_s* t = zvn_handle_transport(kind());
    return t && t->sendFileRange;
}

// closing_here belongs to the thread, so other threads get false even while the close runs. It is
// true only while closeLocked deletes the chain.
bool Handle_s::closingHere() const {
    return closing_here == this;
}

int Handle_s::sendDirect(const std::string& bytes, uint32_t drainMs) {
    const Handle_Transport_s* t = zvn_handle_transport(kind());
    if (!t || !t->sendDirect)
        return HND_DIRECT_UNAVAILABLE;
    // A close does not wait: what its layers send goes out behind it anyway.
    const bool closing = closingHere();
    const int result = t->sendDirect(this, bytes, closing ? 0 : drainMs);
    // HND_NO_SOCKET does not leave this method: during a close it means the bytes cannot go out at
    // all, otherwise that this direct road is not available.
    if (result == HND_NO_SOCKET)
        return closing ? HND_UNUSABLE : HND_DIRECT_UNAVAILABLE;
    return result;
}

void Handle_s::endSending() {
    const Handle_Transport_s* t = zvn_handle_transport(kind());
    if (t && t->endSending && !closingHere())
        t->endSending(this);
}

void Handle_s::setAddresses(const platform::SocketAddress& local,
                            const platform::SocketAddress& peer) {
    // One hold covers the pair, but localAddress and peerAddress lock separately, so two calls may
    // fall on either side of a change.
    std::lock_guard<std::mutex> hold(addressLock_);
    localAddress_ = local;
    peerAddress_ = peer;
}

platform::SocketAddress Handle_s::localAddress() const {
    std::lock_guard<std::mutex> hold(addressLock_);
    return localAddress_;
}

platform::SocketAddress Handle_s::peerAddress() const {
    std::lock_guard<std::mutex> hold(addressLock_);
    return peerAddress_;
}

std::atomic<uint8_t>* Handle_s::directionFlag(Message_Type_e type) {
    // Null for CONNECT and ACCEPT, so startedTransfer and undoTransfer do nothing for them.
    return type == READ ? &reading_ : type == WRITE ? &writing_ : nullptr;
}

void Handle_s::startedTransfer(Message_Type_e type) {
    if (std::atomic<uint8_t>* flag = directionFlag(type)) {
        *flag = 1;
        state_ = HND_WORKING;
    }
}

void Handle_s::undoTransfer(Message_Type_e type, Handle_State_e previous) {
    std::atomic<uint8_t>* flag = directionFlag(type);
    if (!flag)
        return;
    *flag = 0;
    // A negative previous means that there is no state to restore. The state is also left alone
    // when something else has changed it from HND_WORKING meanwhile.
    if (previous >= 0 && state() == HND_WORKING)
        state_ = previous;
}

// Records that an operation ended and moves the state on, for instance from HND_CONNECTING to
// HND_CONNECT. False tells the caller that the completion belongs to a connection this record no
// longer holds.
bool Handle_s::completed(uint64_t id, Message_Type_e type, int32_t ioResult) {
    // The close running on this thread has the handle: its completions are over.
    if (closingHere())
        return false;
    SrwExclusiveGuard_t hold(&lock_);
    if (id == 0 || handleId_.load() != id)
        return false; // closed, or reused for another connection meanwhile
    ioResult_ = ioResult;
    switch (state()) {
    case HND_ACCEPTING: {
        state_ = HND_ACCEPT;
        // The accept slot goes back to the listener before the completion is processed.
        std::shared_ptr<platform::Semaphore> slots = std::move(acceptSemaphore_);
        acceptSemaphore_.reset();
        // The semaphore was moved out of the handle, so each accept gives back its slot once.
        if (slots)
            slots->release(1);
        break;
    }
    case HND_CONNECTING:
        state_ = HND_CONNECT;
        break;
    case HND_WORKING:
        state_ = HND_IDLE;
        if (std::atomic<uint8_t>* flag = directionFlag(type))
            *flag = 0;
        break;
    // Other states stay as they are, and the result is still true because the id matched.
    default:
        break;
    }
    return true;
}

// The transport's own open goes first. Without one, an IPC handle only gets its async socket, and
// other kinds cannot be opened.
int Handle_s::open(Context_Manager_t* manager) {
    const Handle_Transport_s* t = zvn_handle_transport(kind_);
    if (t && t->open)
        return t->open(this, manager);
    if (kind_ == HND_KIND_IPC)
        return createAsyncSocket() ? HND_OK : HND_NO_ASYNC_SOCKET;
    return HND_UNUSABLE;
}

void Handle_s::attachContext(Context_t* context) {
    // Deleted here, although setProtocols would do it too, so that the old chain is gone before
    // the new one's constructor runs. Without protocolParms_ the handle ends up with no chain.
    deleteProtocols();
    if (protocolParms_)
        setProtocols(new Logical_Protocols(protocolParms_, this, context),
                     [](Logical_Protocols* chain) { delete chain; });
}

void Handle_s::deleteProtocols() {
    if (protocols_) {
        // A chain set without a deleter is not owned by the handle: it is forgotten, not deleted.
        if (protocolsDeleter_)
            protocolsDeleter_(protocols_);
        protocols_ = nullptr;
        protocolsDeleter_ = nullptr;
    }
}

// The chain held so far is deleted first, so protocols must not be that same owned chain.
void Handle_s::setProtocols(Logical_Protocols* protocols, ProtocolsDeleter deleter) {
    deleteProtocols();
    protocols_ = protocols;
    protocolsDeleter_ = protocols ? deleter : nullptr;
}

IpcAsyncSocket* Handle_s::createAsyncSocket() {
    const Handle_Transport_s* t = zvn_handle_transport(HND_KIND_IPC);
    IpcAsyncSocket* socket = (t && t->createAsyncSocket) ? t->createAsyncSocket(this) : nullptr;
    if (!socket) {
        zvn_print_error(HND_ASYNC_SOCKET_FAILED, ZVN_HERE,
                        "impossible to create a new IpcAsyncSocket class");
        return nullptr;
    }
    // The transport builds the socket outside the lock, which covers only the store of the
    // pointer.
    SrwExclusiveGuard_t hold(&socketLock_);
    asyncSocket_ = socket;
    return socket;
}

IpcAsyncSocket* Handle_s::asyncSocket() {
    // The lock covers reading the pointer, not what the caller does with the socket afterwards.
    SrwSharedGuard_t hold(&socketLock_);
    return asyncSocket_;
}

IpcAsyncSocket* Handle_s::detachAsyncSocket() {
    SrwExclusiveGuard_t hold(&socketLock_);
    IpcAsyncSocket* socket = asyncSocket_;
    if (socket) {
        const Handle_Transport_s* t = zvn_handle_transport(HND_KIND_IPC);
        // Marked while the lock is still held, so asyncSocket() cannot give out the pointer
        // between the mark and its removal. setClosing must therefore not call back into
        // asyncSocket() on this handle. Of two threads detaching at once, one gets the socket and
        // the other null.
        if (t && t->setClosing)
            t->setClosing(socket);
    }
    asyncSocket_ = nullptr;
    return socket;
}

std::string Handle_s::localName() const {
    if (kind_ != HND_KIND_IPC)
        return std::string();
    const Handle_Transport_s* t = zvn_handle_transport(HND_KIND_IPC);
    return (t && t->localName) ? t->localName(this) : std::string();
}

std::string Handle_s::peerName() const {
    if (kind_ != HND_KIND_IPC)
        return std::string();
    const Handle_Transport_s* t = zvn_handle_transport(HND_KIND_IPC);
    return (t && t->peerName) ? t->peerName(this) : std::string();
}

bool Handle_s::sameSocket(const Handle_s& other) const {
    // Compares identity, not addresses; two handles that hold nothing compare equal.
    return socket_ == other.socket_ && asyncSocket_ == other.asyncSocket_ && io_ == other.io_;
}

// ---- Handle_Pool_t ----------------------------------------------------------------

Handle_Pool_t::Handle_Pool_t() = default;

Handle_Pool_t::~Handle_Pool_t() {
    closeAll();
    SrwExclusiveGuard_t guard(&lock_);
    for (Handle_s* h : handles_) {
        // Cut off from the pool first: a handle that closeAll could not close is reset by its
        // destructor, which would otherwise put the dying record back on free_.
        h->pool_ = nullptr;
        delete h;
    }
    handles_.clear();
}

void Handle_Pool_t::recycle(Handle_s* h) {
    // Runs with the handle's lock held, and in a close pass with the list lock shared as well, so
    // it takes only recordLock_ and not lock_.
    Free_Records_t<Handle_s>::put(recordLock_, free_, h);
}

void Handle_Pool_t::index(Handle_s* h, uint64_t id) {
    std::unique_lock<std::shared_mutex> g(indexLock_);
    byId_[id] = h;
    // recent_ is the shortcut that lookUp tries before the map.
    recent_.note(id, h);
}

void Handle_Pool_t::unindex(Handle_s* h, uint64_t id) {
    std::unique_lock<std::shared_mutex> g(indexLock_);
    recent_.forget(id, h);
    auto it = byId_.find(id);
    // Erases the entry only if it still leads to this handle.
    if (it != byId_.end() && it->second == h)
        byId_.erase(it);
}

Handle_s* Handle_Pool_t::takeFree(uint64_t id, Handle_State_e state, Handle_Kind_e kind) {
    using Free = Free_Records_t<Handle_s>;
    // The free list releases recordLock_ before it calls this function, so the locks that
    // tryAssign takes do not nest inside it.
    return Free::take(recordLock_, free_, [&](Handle_s* h) {
        if (h->tryAssign(id, state, kind))
            return Free::TAKEN;
        // Still locked by the close that freed it, or by a close pass: busy. One
        // that is no longer Close is listed again when closed.
        return h->state() == HND_CLOSE ? Free::BUSY : Free::GONE;
    });
}

Handle_s* Handle_Pool_t::get(Handle_State_e state, Handle_Kind_e kind) {
    uint64_t id = ++zvn_handle_id_counter();
    // 0 stands for no handle, so it is skipped on wrap-around: from 2^64 - 1 the first increment
    // gives 0 and the second gives 1.
    if (id == 0)
        id = ++zvn_handle_id_counter();
    {
        // A shared hold lets several threads look for a free record together. It ends with this
        // block, because the exclusive hold below could not be taken over it.
        SrwSharedGuard_t guard(&lock_);
        if (Handle_s* h = takeFree(id, state, kind))
            return h;
    }
    auto* h = new Handle_s();
    h->pool_ = this;
    // pool_ is set by now, so the id gets indexed. The result is not checked: the record is new
    // and closed, and no other thread knows it yet.
    h->tryAssign(id, state, kind);
    SrwExclusiveGuard_t guard(&lock_);
    handles_.push_back(h);
    return h;
}

// No lock of the pool's list is needed: handles are never deleted while the
// pool lives, and the id check tells whether the one found still answers to id.
Handle_s* Handle_Pool_t::lookUp(uint64_t id) {
    // The shortcut may offer a record that has been reused since; the id check decides, and a
    // mismatch falls through to the map.
    Handle_s* h = recent_.candidate(id);
    if (h && h->handleId_.load(std::memory_order_acquire) == id)
        return h;
    std::shared_lock<std::shared_mutex> g(indexLock_);
    auto it = byId_.find(id);
    // Checked again because reset zeroes the id before it removes the map entry.
    if (it == byId_.end() || it->second->handleId_.load(std::memory_order_acquire) != id)
        return nullptr;
    return it->second;
}

Handle_s* Handle_Pool_t::find(uint64_t id) {
    if (id == 0)
        return nullptr;
    return lookUp(id);
}

Handle_s* Handle_Pool_t::findAndUse(uint64_t id) {
    if (id == 0)
        return nullptr;
    Handle_s* h = lookUp(id);
    // While the mark is set, closeLocked refuses the handle; releaseId takes it off again.
    if (h)
        h->setInUse(true);
    return h;
}

bool Handle_Pool_t::tryCloseAll(size_t tryNumber) {
    size_t open = 0;
    SrwSharedGuard_t guard(&lock_);
    for (Handle_s* h : handles_) {
        // A handle whose lock is held counts as open instead of being waited for, so one busy
        // handle does not hold up the pass. Pass 0 logs no failures of its own; later passes do.
        if (h->lock_.try_lock()) {
            if (!h->closeLocked()) {
                ++open;
                if (tryNumber > 0)
                    zvn_print_errorf(0, ZVN_HERE,
                                     "@@@ TRY: %zu Nao conseguiu fechar HND: %" PRIu64
                                     " (abertos: %zu)",
                                     tryNumber, h->handleId_.load(), open);
            }
            h->lock_.unlock();
        } else {
            ++open;
            if (tryNumber > 0)
                zvn_print_errorf(0, ZVN_HERE, "HND: %10p HNDID: %" PRIu64 " status: %d",
                                 static_cast<void*>(h), h->handleId_.load(),
                                 static_cast<int>(h->state()));
        }
    }
    return open == 0;
}

void Handle_Pool_t::closeAll() {
    size_t tries = 0;
    while (!tryCloseAll(tries)) {
        // Each failed pass but the last is followed by a 100 ms sleep: 600 sleeps, so about 60
        // seconds before the 601st failure gives up. Handles still open are then reported below,
        // not forced.
        if (++tries >= 601) {
            zvn_print_errorf(0, ZVN_HERE, "### Nao conseguiu fechar todos Handle (tentativas: %zu)",
                             tries);
            break;
        }
        platform::sleep_ms(100);
    }
    SrwExclusiveGuard_t guard(&lock_);
    for (Handle_s* h : handles_)
        if (h->state() != HND_CLOSE)
            zvn_print_errorf(0, ZVN_HERE, "### Handle %10p ficou com state: %d",
                             static_cast<void*>(h), static_cast<int>(h->state()));
}

bool Handle_Pool_t::start() {
    // A pool that holds no handles passes at once; one used before first closes what is left,
    // which can take closeAll's full wait.
    closeAll();
    return true;
}

namespace {

// The lines of the handle pool's report, in their order.
enum Handle_Info_e {
    INFO_LISTEN,
    INFO_ACCEPTING,
    INFO_ACCEPT,
    INFO_CONNECTING,
    INFO_CONNECT,
    INFO_READING,
    INFO_READ,
    INFO_WRITING,
    INFO_WRITE,
    INFO_READING_X,
    INFO_READ_X,
    INFO_WRITING_X,
    INFO_WRITE_X,
    INFO_WORKING,
    INFO_IDLE,
    INFO_OTHERS,
    INFO_NULLS,
    INFO_CLOSE,
    INFO_TOTAL,
    // Kept last, as it is the size of the label and count arrays.
    INFO_LINES
};

// Indexed by Handle_Info_e, so both must keep the same order. A line added there without a label
// here would leave a null pointer for getInfo to append.
const char* const info_labels[INFO_LINES] = {
    "Listen     = ", "Accepting  = ", "Accept     = ", "Connecting = ", "Connect    = ",
    "Reading    = ", "Read       = ", "Writing    = ", "Write      = ", "Reading_x  = ",
    "Read_x     = ", "Writing_x  = ", "Write_x    = ", "Working    = ", "Idle       = ",
    "Others     = ", "Nulls      = ", "Close      = ", "Total      = "};

// The line a handle of the state counts on; Working and Idle split by direction.
Handle_Info_e info_line(Handle_State_e state, bool reading, bool writing) {
    // Each handle falls on exactly one line. Reading is tested first, so a Working handle with
    // both flags set counts as Reading and not as Writing.
    switch (state) {
    case HND_LISTEN:
        return INFO_LISTEN;
    case HND_ACCEPTING:
        return INFO_ACCEPTING;
    case HND_ACCEPT:
        return INFO_ACCEPT;
    case HND_CONNECTING:
        return INFO_CONNECTING;
    case HND_CONNECT:
        return INFO_CONNECT;
    case HND_READING_X:
        return INFO_READING_X;
    case HND_READ_X:
        return INFO_READ_X;
    case HND_WRITING_X:
        return INFO_WRITING_X;
    case HND_WRITE_X:
        return INFO_WRITE_X;
    case HND_WORKING:
        return reading ? INFO_READING : writing ? INFO_WRITING : INFO_WORKING;
    case HND_IDLE:
        return reading ? INFO_READ : writing ? INFO_WRITE : INFO_IDLE;
    case HND_CLOSE:
        return INFO_CLOSE;
    default:
        return INFO_OTHERS;
    }
}

} // namespace

void Handle_Pool_t::getInfo(std::string& out) {
    size_t counts[INFO_LINES] = {};
    {
        // Only the counting needs the list lock; the text is built after it is released. Handles
        // are not locked one by one, so the figures may be slightly apart in time.
        SrwSharedGuard_t guard(&lock_);
        for (Handle_s* h : handles_) {
            ++counts[INFO_TOTAL];
            if (!h)
                ++counts[INFO_NULLS];
            else
                ++counts[info_line(h->state(), h->reading_ != 0, h->writing_ != 0)];
        }
    }
    out += "\n*** Handle Pool Info ***\n";
    for (int i = 0; i < INFO_LINES; ++i)
        if (counts[i] != 0) {
            out += info_labels[i];
            out += std::to_string(counts[i]);
            out += "\n";
        }
}

size_t Handle_Pool_t::count() {
    SrwSharedGuard_t guard(&lock_);
    // Closed records waiting for reuse count too, so the figure does not fall while the pool
    // lives.
    return handles_.size();
}
