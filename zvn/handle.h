// Pooled connection endpoints. Every listening, accepted, outgoing or local IPC
// socket is a Handle_s taken from the program's one Handle_Pool_t. Handles are
// reused and never freed while their pool lives; their ids are process-wide and
// never 0, so a completion for a handle that was closed and reused under another
// id finds nothing.
#pragma once

#include "platform/sync.h"
#include "platform/tcp_socket.h"
#include "zvn/recent_index.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {
class TcpSocket;
}

class Context_t;
class Context_Manager_t;
class IpcAsyncSocket;
class Logical_Protocols;
class Logical_Protocols_Parms;
class Handle_Pool_t;
template <class> struct Free_Records_t;
struct Handle_s;
struct Handle_Tcp_Slot;
struct Handle_Test_Access;
struct Message_s;
enum Message_Type_e : int32_t;

enum Handle_State_e : int32_t {
    HND_LISTEN = 0,     // listening socket
    HND_ACCEPTING = 1,  // accept socket with an accept outstanding
    HND_ACCEPT = 2,     // its accept has completed
    HND_CONNECTING = 3, // outgoing handle, connect not yet completed
    HND_CONNECT = 4,    // its connect has completed
    HND_READING_X = 5,  // defined and counted, never entered
    HND_READ_X = 6,
    HND_WRITING_X = 7,
    HND_WRITE_X = 8,
    HND_WORKING = 9, // a receive or send is outstanding (see reading/writing)
    HND_IDLE = 10,   // the last receive or send has completed
    HND_CLOSE = 11,  // free slot of the pool
};

enum Handle_Kind_e : int32_t {
    HND_KIND_NONE = 0, // closed handle
    HND_KIND_TCP = 1,  // TCP socket
    HND_KIND_IPC = 3,  // local IPC socket (IpcAsyncSocket)
};

// Results of the handle operations besides 0 and the transport's own codes.
enum Handle_Result_e : int32_t {
    HND_OK = 0,
    HND_UNUSABLE = -1,               // no message, or a kind or type the handle cannot carry
    HND_NO_ASYNC_SOCKET = -9999,     // open: a local IPC handle's socket could not be made
    HND_ASYNC_SOCKET_FAILED = -9998, // the code reported when that socket cannot be made
    HND_DIRECT_UNAVAILABLE = -9997,  // sendDirect: no direct path now; use the chain's write path
    HND_NO_SOCKET = -9996,           // a transport's sendDirect: no socket to send on now
};

// What a close by id did (Handle_s::closeId).
enum Handle_Close_e : int32_t {
    HND_CLOSE_DONE = 0,    // the handle answered to the id and is closed (or closes on this thread)
    HND_CLOSE_GONE = 1,    // it answers to another id (closed or reused meanwhile): left alone
    HND_CLOSE_IN_USE = 2,  // refused: it is in use
    HND_CLOSE_REFUSED = 3, // refused: its connect is being issued (the connect closes it)
};

// Where a listener listens.
struct Transport_Address_s {
    int port = 0;               // TCP
    bool loopback = false;      // TCP: listen on 127.0.0.1 alone
    const char* name = nullptr; // local IPC
    bool fileBacked = false;    // local IPC
};

// The transport table: what a transport does for the handles of its kind. The
// engine (contexts, the context manager, the completion processing) reaches a
// transport only through these entries, so a new transport is a new
// Handle_Kind_e value and one table registered for it.
//
// The TCP transport's table is in place from the start. Any other transport is
// registered by the program (zvn_set_handle_transport) before its first manager
// starts; registering null for a kind gives it back its built-in table (TCP) or
// none. Null members are not offered: the engine then fails the operation
// cleanly (a listener or outgoing handle of that kind cannot be made).
//
// Every int result is 0 for success (a pending operation counts as success) or
// an error code other than 0.
struct Handle_Transport_s {
    // Starts a CONNECT, READ or WRITE message on the handle: 0 (also when pending)
    // or an error code.
    int (*start)(Handle_s* handle, Message_s* message) = nullptr;
    // Closes the handle's socket and clears its socket slot.
    void (*closeSocket)(Handle_s* handle) = nullptr;
    // Local and peer names for the trace log.
    std::string (*localName)(const Handle_s* handle) = nullptr;
    std::string (*peerName)(const Handle_s* handle) = nullptr;
    // Local IPC only: makes the handle's IpcAsyncSocket (null when it cannot), and
    // marks a socket closing when the handle lets go of it.
    IpcAsyncSocket* (*createAsyncSocket)(Handle_s* handle) = nullptr;
    void (*setClosing)(IpcAsyncSocket* socket) = nullptr;

    // Process-wide set-up and clean-up that a manager runs around its use of the
    // transport: startup before its first listener or outgoing handle of the
    // kind (false: the transport cannot be used), cleanup at the manager's stop
    // when startup succeeded. Both are given the manager they act for.
    bool (*startup)(Context_Manager_t* manager) = nullptr;
    void (*cleanup)(Context_Manager_t* manager) = nullptr;
    // Starts the manager's listener and its accepts. A transport reads what it
    // needs of the address: TCP the port (every local IPv4 address), local IPC
    // the name and fileBacked. Accepted handles take parms as their chain and a
    // context of contextKind.
    int (*listen)(Context_Manager_t* manager, const Transport_Address_s& address,
                  uint8_t contextKind, Logical_Protocols_Parms* parms) = nullptr;
    // Gives an outgoing handle (HND_CONNECTING, in use, not yet connected) its
    // socket. On failure the caller closes the handle.
    int (*open)(Handle_s* handle, Context_Manager_t* manager) = nullptr;
    // The transport's part of a successful ACCEPT, run by the completion
    // processing under the context's lock before the context sees it (the
    // accepted handle's addresses and completion binding). An error refuses the
    // connection: its context goes back to the pool.
    int (*acceptComplete)(Handle_s* accepted, Message_s* message,
                          Context_Manager_t* manager) = nullptr;
    // The transport's part of a completed CONNECT (successful or not), run the
    // same way: the handle's addresses.
    void (*connectComplete)(Handle_s* handle, Message_s* message) = nullptr;
    // Sends the file range of a WRITE message (Message_s::fileRange_) on the
    // handle, the socket taking the bytes from the file itself: 0 (also when
    // pending) or an error code, and a refusal starts nothing. Null: the
    // transport sends no file ranges, and a file goes out in blocks instead.
    int (*sendFileRange)(Handle_s* handle, Message_s* message) = nullptr;
    // Sends bytes on the handle's socket at once, past the protocol chain and
    // the engine's write path: no message, and no completion reaches the engine.
    // The bytes keep their place behind every send started before. With
    // drainMs above 0 it waits for them while those ahead keep leaving (drainMs
    // without progress ends it; so does a bound in all) and then ends the sending
    // direction. 0, HND_NO_SOCKET when the handle has no socket to send on now,
    // or an error code. Called through Handle_s::sendDirect, also while closing.
    int (*sendDirect)(Handle_s* handle, const std::string& bytes, uint32_t drainMs) = nullptr;
    // Ends the sending direction of the handle's socket (the peer reads the end
    // of the stream after what was sent before). Not while the handle closes.
    void (*endSending)(Handle_s* handle) = nullptr;
};

void zvn_set_handle_transport(Handle_Kind_e kind, const Handle_Transport_s* transport);
// The table of the kind; null for a kind without a transport.
const Handle_Transport_s* zvn_handle_transport(Handle_Kind_e kind);

// The process-wide handle id counter, shared by every handle pool.
std::atomic<uint64_t>& zvn_handle_id_counter();

// A handle keeps its state to itself: the engine, the layers and the
// transports go through the operations below and the transport table. The
// TCP transport keeps its socket and completion binding in the handle's
// socket slot and reaches them through Handle_Tcp_Slot (its own, in
// zvn/sys/wsa_socket_functions.cpp); the local IPC transport keeps its
// IpcAsyncSocket there through createAsyncSocket/asyncSocket/detachAsyncSocket.
struct Handle_s {
    using ProtocolsDeleter = void (*)(Logical_Protocols*);

    Handle_s();
    virtual ~Handle_s();
    Handle_s(const Handle_s&) = delete;
    Handle_s& operator=(const Handle_s&) = delete;

    // Clears the handle and gives it the state.
    void reset(Handle_State_e state);
    // Takes a closed handle for id (without waiting for its lock): true when taken.
    bool tryAssign(uint64_t id, Handle_State_e state, Handle_Kind_e kind);
    // Closes the handle; refused (false) while it is in use, and for a TCP handle
    // whose connect is being issued.
    bool close();
    // The same for a caller that holds the handle's lock exclusively.
    bool closeLocked();
    // Closes the handle only while it answers to id: the id is checked and the
    // handle closed under its lock in one step, so a handle closed and reused
    // meanwhile is left alone. With release, its in-use flag is cleared first
    // (a forced close).
    Handle_Close_e closeId(uint64_t id, bool release = false);
    // Clears the in-use flag while the handle answers to id (checked under its lock).
    void releaseId(uint64_t id);
    // Starts the message's operation: 0, an error code, or -1 for a kind or type
    // the handle cannot carry (also a WRITE with a file range when the handle's
    // transport sends no file ranges).
    int dispatch(Message_s* message);
    // Gives an outgoing handle its socket through its kind's transport (open);
    // a transport without open gives it an IpcAsyncSocket. 0 or an error code.
    int open(Context_Manager_t* manager);
    // Builds the handle's protocol chain for the context from its protocol parms.
    void attachContext(Context_t* context);
    void deleteProtocols();
    // Takes ownership of a chain; deleter destroys it.
    void setProtocols(Logical_Protocols* protocols, ProtocolsDeleter deleter);

    // Whether the handle's transport sends file ranges (Handle_Transport_s::sendFileRange).
    bool sendsFileRanges() const;
    // Sends bytes past the chain through the transport's sendDirect. While this
    // thread runs the handle's close, nothing waits for the bytes to drain.
    // HND_DIRECT_UNAVAILABLE: no direct path now (a transport without one, or no
    // socket at the moment), the chain's write path is the one to take; -1 (no
    // socket) while the handle closes on this thread.
    int sendDirect(const std::string& bytes, uint32_t drainMs);
    // Ends the sending direction through the transport's endSending, if any.
    void endSending();

    IpcAsyncSocket* createAsyncSocket();
    IpcAsyncSocket* asyncSocket();
    IpcAsyncSocket* detachAsyncSocket();
    std::string localName() const;
    std::string peerName() const;

    void setProtocolParms(Logical_Protocols_Parms* parms) { protocolParms_ = parms; }
    Logical_Protocols_Parms* protocolParms() const { return protocolParms_; }
    Logical_Protocols* protocols() const { return protocols_; }
    void setInUse(bool inUse) { inUse_.store(inUse ? 1 : 0, std::memory_order_release); }
    bool inUse() const { return inUse_.load(std::memory_order_acquire) != 0; }
    Handle_State_e state() const { return state_.load(std::memory_order_acquire); }
    bool sameSocket(const Handle_s& other) const;

    // The handle's id (0 while closed) and kind, and the id of its context.
    uint64_t id() const { return handleId_.load(std::memory_order_acquire); }
    Handle_Kind_e kind() const { return kind_.load(std::memory_order_acquire); }
    uint64_t contextId() const { return contextId_.load(std::memory_order_acquire); }
    void setContextId(uint64_t id) { contextId_.store(id, std::memory_order_release); }
    // An outgoing handle (Context_t::openHandle).
    void markOutgoing() { outgoing_.store(1); }

    // The addresses of a TCP connection, set by its transport.
    platform::SocketAddress localAddress() const;
    platform::SocketAddress peerAddress() const;
    void setAddresses(const platform::SocketAddress& local, const platform::SocketAddress& peer);

    // Transfers. A transport marks a receive (READ) or send (WRITE) it has
    // started: the handle is Working with that direction's flag. undoTransfer
    // takes that back for one that never ran (previous: the state before).
    void startedTransfer(Message_Type_e type);
    void undoTransfer(Message_Type_e type, Handle_State_e previous);
    void setIoResult(int32_t result) { ioResult_.store(result); }
    // A completion of the message type (with its result) reaches the handle
    // while it answers to id (checked under its lock; false, nothing changed,
    // when it does not): Accepting becomes Accept (the listener's accept slot
    // goes back), Connecting Connect, Working Idle with its direction's flag
    // cleared.
    bool completed(uint64_t id, Message_Type_e type, int32_t ioResult);
    // A connect being issued (TCP): a close meanwhile is refused and handed
    // over; endConnect answers whether one came (the caller closes then).
    void beginConnect() { connecting_.store(1); }
    bool endConnect() { return connecting_.exchange(0) == 0; }

private:
    friend class Handle_Pool_t;
    friend struct Handle_Tcp_Slot;
    // Tests only: sets states and flags that no operation reaches (defined by
    // the tests that need it).
    friend struct Handle_Test_Access;
    template <class> friend struct Free_Records_t;

    // True while this thread runs the handle's close (and so holds lock_).
    bool closingHere() const;
    // The reading flag for READ, the writing flag for WRITE, else null.
    std::atomic<uint8_t>* directionFlag(Message_Type_e type);

    Logical_Protocols_Parms* protocolParms_ = nullptr; // not owned
    Logical_Protocols* protocols_ = nullptr;           // owned
    ProtocolsDeleter protocolsDeleter_ = nullptr;
    std::atomic<uint64_t> handleId_{0};
    std::atomic<uint64_t> contextId_{0};
    platform::RwLock lock_; // guards assignment and closing, and the TCP socket slot
    // The socket slot: the TCP socket of a kind-1 handle (the TCP transport's,
    // under lock_), the IpcAsyncSocket of a kind-3 handle (under socketLock_).
    std::shared_ptr<platform::TcpSocket> socket_;
    IpcAsyncSocket* asyncSocket_ = nullptr;
    platform::RwLock socketLock_;
    // The socket's completion binding; what it holds is the transport's own.
    std::shared_ptr<void> io_;
    // The listener's accept-slot semaphore while this handle's accept is outstanding.
    std::shared_ptr<platform::Semaphore> acceptSemaphore_;
    std::atomic<int32_t> ioResult_{0};
    std::atomic<Handle_State_e> state_{HND_CLOSE};
    std::atomic<Handle_Kind_e> kind_{HND_KIND_NONE};
    std::atomic<uint8_t> inUse_{0};
    std::atomic<uint8_t> reading_{0};
    std::atomic<uint8_t> writing_{0};
    std::atomic<uint8_t> connecting_{0};
    std::atomic<uint8_t> outgoing_{0};
    platform::SocketAddress localAddress_{};
    platform::SocketAddress peerAddress_{};
    // The addresses are set by a connect or an accept on an I/O thread and may
    // be asked for from any thread. A leaf lock.
    mutable std::mutex addressLock_;
    // The pool the handle belongs to (null for a stand-alone handle): assignment
    // and reset keep its id index and free list up to date.
    Handle_Pool_t* pool_ = nullptr;
    // On the pool's free list (under the pool's record lock).
    bool listed_ = false;
};

class Handle_Pool_t {
public:
    Handle_Pool_t();
    virtual ~Handle_Pool_t();
    Handle_Pool_t(const Handle_Pool_t&) = delete;
    Handle_Pool_t& operator=(const Handle_Pool_t&) = delete;

    // A handle assigned with the next id, the state and kind, and in use.
    Handle_s* get(Handle_State_e state, Handle_Kind_e kind);
    Handle_s* find(uint64_t id);
    Handle_s* findAndUse(uint64_t id);
    // One close pass; try above 0 reports the handles that stay open. True when
    // every handle is closed.
    bool tryCloseAll(size_t tryNumber);
    void closeAll();
    bool start();

    void getInfo(std::string& out);
    size_t count();

private:
    friend struct Handle_s;

    // A handle from the free list assigned to id; null when the list holds none
    // that can be taken now. Caller holds the shared lock.
    Handle_s* takeFree(uint64_t id, Handle_State_e state, Handle_Kind_e kind);
    void recycle(Handle_s* h);
    void index(Handle_s* h, uint64_t id);
    void unindex(Handle_s* h, uint64_t id);
    Handle_s* lookUp(uint64_t id);

    std::vector<Handle_s*> handles_;
    platform::RwLock lock_;
    // Free list. A leaf lock: nothing else is locked while holding it.
    std::mutex recordLock_;
    std::vector<Handle_s*> free_;
    // Id index, read by the look-ups that the recent table does not answer. A
    // leaf lock as well.
    std::shared_mutex indexLock_;
    std::unordered_map<uint64_t, Handle_s*> byId_;
    // The lock-free first look of every look-up (see zvn/recent_index.h).
    Recent_Index_t<Handle_s, 16384> recent_;
};
