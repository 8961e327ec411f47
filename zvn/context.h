// Application contexts and their pool.
//
// A context is the application's object for one connection (or, for an
// outgoing client, for the connections it opens). It receives every event of
// its handles in Context_t::OnMessage, one event at a time under its own lock,
// and the result of each event decides whether it waits for more I/O or is
// closed. Contexts are pooled by kind in the Context_Pool_t of their manager:
// created once, reused for later connections of the same kind, deleted only
// with the pool.
//
// Status (Context_Status_e):
//   Free    in the pool, not bound, id 0; may be handed out
//   Closing closed while one of its events was being handled; the handle close
//           it asked for is performed, and it becomes Free, when that event's
//           result is applied (by whoever holds the context's lock next)
//   Idle    bound; just handed out, or its last event ended with EVALUATE_WAIT
//   Staled  bound; its last event ended with EVALUATE_DONE
//   Running one of its events is being handled (or looked up to be handled)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sync.h"
#include "zvn/handle.h"
#include "zvn/message.h"
#include "zvn/recent_index.h"
#include "zvn/super_context.h"

class Context_Manager_t;
class Logical_Protocol;
class Logical_Protocols_Parms;

enum Context_Status_e : int32_t {
    CONTEXT_FREE = 0,
    CONTEXT_CLOSING = 1,
    CONTEXT_IDLE = 2,
    CONTEXT_STALED = 3,
    CONTEXT_RUNNING = 4,
};

// Results of the context operations besides 0 (started) and the transport's
// own codes (a WinSock or Windows number, -1 for a handle or type the transport
// cannot carry, or the local IPC transport's codes). The values appear in logs.
enum Context_Result_e : int32_t {
    CONTEXT_OK = 0,
    CONTEXT_NOT_BOUND = -1,           // postRead, postWrite: no message pool (never bound)
    CONTEXT_NO_HANDLE = -2,           // postRead, postWrite: no handle
    CONTEXT_NO_MESSAGE = -3,          // postRead, postWrite: the message pool gave none
    CONTEXT_NO_HANDLE_ID = -10,       // connect: handle id 0
    CONTEXT_DISPATCH_NO_HANDLE = -11, // dispatch: no handle; the message is released
    CONTEXT_BLOCK_TOO_LARGE = -12,    // connect: IPC data-area size above 4294967295
    CONTEXT_CONNECT_NO_MESSAGE = -20, // connect: no message
    CONTEXT_CONNECT_NO_HANDLE = -21,  // connect: the handle is not found
};

// Result of localName and peerName besides 0 and the resolver's error. It
// shares -1 with CONTEXT_NOT_BOUND on purpose: the number callers know.
enum Context_Name_Result_e : int32_t {
    CONTEXT_NAME_NO_HANDLE = -1, // the handle is not found
};

// The label of a status in the pool's information text ("Free", ... "Running").
const char* zvn_context_status_name(int32_t status);

class Context_t : public Super_Context {
public:
    explicit Context_t(Context_Manager_t* manager);
    ~Context_t() override;

    // Closes the handle now (forced, or when it has no protocol chain) or after
    // the event being handled (a handle with a chain, not forced). True when it
    // was the current handle.
    bool closeHandle(uint64_t handleId, bool force) override;
    // Starts a read of size bytes on the handle; the message id goes to
    // *messageId. 0, -1 (never bound), -2 (no handle), -3 (no message) or the
    // transport's error.
    int postRead(Handle_s* handle, uint64_t* messageId, uint64_t size) override;
    // Starts a write of a copy of data (the caller's buffer is free again when
    // the call returns). Results as postRead.
    int postWrite(Handle_s* handle, uint64_t* messageId, const void* data, uint64_t size) override;
    // A write of head followed by tail, copied once into one message (a frame's
    // head and its payload). Results as postWrite.
    int postWriteJoined(Handle_s* handle, uint64_t* messageId, const void* head, uint64_t headSize,
                        const void* tail, uint64_t tailSize) override;
    // A write of a range of an open file instead of bytes; the message keeps
    // the file open until the write has completed (a failed start lets go of
    // it at once). Results as postWrite; messageId may be null.
    int postFileRange(Handle_s* handle, uint64_t* messageId, Message_File_Range_s range);
    // The application's handler, called for every event of the context's
    // handles under the context's lock. The message belongs to the engine.
    Context_Evaluate_e OnMessage(Message_s* message) override = 0;
    // The kind that the pool matches when it hands contexts out.
    virtual uint8_t kind() const = 0;
    // Called each time the pool hands the context out; reused is false for a
    // context that the factory has just made.
    virtual void OnAcquire(bool reused);
    // Closes the context: its current handle is closed and its id becomes 0. A
    // context whose event is being handled becomes Closing and keeps its
    // handle (and the handle's chain) until that event's result is applied;
    // any other becomes Free at once. Callable from any thread.
    virtual void close();

    // Only a Free context binds: id, message pool and (when given) the handle's
    // id as current handle; status Idle.
    bool bind(uint64_t id, Message_Pool_t* messagePool, Handle_s* handle);
    void acquired(bool reused);

    int rawRead(Handle_s* handle, uint64_t size);
    int rawWrite(Handle_s* handle, const void* data, uint64_t size);
    // Starts the message on the handle (stamping this context's id into the
    // handle and its manager into the message); a failure releases the message.
    // -11 without a handle.
    int dispatch(Message_s* message, Handle_s* handle);
    // Reads and writes on a handle by id, through its protocol chain when it has one.
    int read(uint64_t handleId, uint64_t size);
    int write(uint64_t handleId, const void* data, uint64_t size);
    // The handle's protocol layer of that family (and type, when not 0). The
    // handle stays flagged in use until the next operation that starts I/O on
    // it, or until the event being handled ends.
    Logical_Protocol* findProtocol(uint64_t handleId, int protocolId, int protocolType);

    // Hands one event to the handle's chain or straight to OnMessage.
    Context_Evaluate_e process(Message_s* message);
    // Applies an event's result to the status (closing the context for
    // EVALUATE_CLOSE, EVALUATE_ERROR and invalid values). Caller holds the lock.
    void evaluate(Context_Evaluate_e result);

    // A new outgoing handle of the kind with the protocol parms (its chain is
    // built now); 0 on failure.
    uint64_t openHandle(Logical_Protocols_Parms* parms, Handle_Kind_e kind);
    // Connects the handle: target and port for TCP, server name and data-area
    // size for local IPC. 0 or an error; a failure closes the handle.
    int connect(uint64_t handleId, const char* target, uint64_t number, bool fileBacked);

    Context_Manager_t* manager() const { return manager_; }
    Message_Pool_t* messagePool() const { return messagePool_.load(std::memory_order_acquire); }
    Context_Status_e status() const { return status_.load(std::memory_order_acquire); }
    // For application code that owns a context outside of its events.
    void setStatus(Context_Status_e status) { status_.store(status, std::memory_order_release); }
    Context_Evaluate_e lastEvaluate() const {
        return lastEvaluate_.load(std::memory_order_acquire);
    }
    uint64_t currentHandleId() const { return currentHandle_.load(std::memory_order_acquire); }

    // Numeric host and port texts of the handle's local or peer address; -1 when
    // the handle is not found, else 0 or the resolver's error.
    int localName(uint64_t handleId, char* host, size_t hostSize, char* service,
                  size_t serviceSize);
    int peerName(uint64_t handleId, char* host, size_t hostSize, char* service, size_t serviceSize);

    // The context's event lock, held exclusively while one of its events is
    // handled. Code that delivers an event of its own (a notification) takes it
    // around the event; unlock also completes a close that another thread asked
    // for while the lock was held.
    void lock();
    bool tryLock();
    void unlock();
    // True when the calling thread holds the event lock.
    bool lockedByCaller() const;

    // For the event roads (completion processing, notifications). With the lock
    // held: when the context still carries the id, Idle or Staled becomes
    // Running and the result is true; otherwise the context is settled (see
    // settle) and the result is false.
    bool beginEvent(uint64_t expectedId);
    // With the lock held, ends an event that got no result: Closing becomes Free
    // (its pending handle closes are performed), Running becomes Idle.
    void settle();

protected:
    Context_t(const Context_t&) = delete;
    Context_t& operator=(const Context_t&) = delete;

private:
    friend class Context_Pool_t;
    friend class Context_Manager_t;

    // Look-up transition of the pool: when the context carries id and is Idle or
    // Staled it becomes Running. Returns whether the id matched; *made tells
    // whether this call made it Running.
    bool markRunning(uint64_t id, Context_Status_e* previous, bool* made);
    // Undoes markRunning when the look-up is abandoned.
    void unmarkRunning(Context_Status_e previous);
    // Starts a READ (no data) or a WRITE of a copy of data on the handle.
    // A WRITE carries data, then tail when tailSize is not 0, or, given a
    // range, the range of its file instead.
    int postOperation(Message_Type_e type, Handle_s* handle, uint64_t* messageId, const void* data,
                      uint64_t size, const void* tail = nullptr, uint64_t tailSize = 0,
                      Message_File_Range_s* range = nullptr);
    // The numeric texts of one of the handle's addresses (localName, peerName).
    int addressName(uint64_t handleId, platform::SocketAddress (Handle_s::*address)() const,
                    char* host, size_t hostSize, char* service, size_t serviceSize);
    void closeLocked();
    // Status Free (the caller holds stateMutex_).
    void freeLocked();
    void requestClose();
    // Takes the current handle into closes, clears the id and makes the status
    // Closing (the caller holds stateMutex_).
    void markClosingLocked(std::vector<uint64_t>& closes);
    // Closes the handles of a Closing context; it becomes Free unless more
    // closes were asked for meanwhile.
    void finishClose(const std::vector<uint64_t>& closes);
    void closeHandleNow(uint64_t handleId);
    void performDeferredCloses();
    void rememberUsed(uint64_t handleId);
    // Clears the handle's in-use flag and performs a close that was refused
    // meanwhile because of it.
    void releaseHandle(Handle_s* handle, uint64_t handleId);
    void releaseUsedHandles();
    // Brings handleNotes_ up to date (the caller holds stateMutex_).
    void noteHandleLists();

    std::vector<uint64_t> deferredCloses_; // under stateMutex_
    std::atomic<bool> deferredPending_{false};
    std::atomic<Message_Pool_t*> messagePool_{nullptr};
    Context_Manager_t* manager_;
    std::atomic<Context_Status_e> status_{CONTEXT_FREE};
    std::atomic<Context_Evaluate_e> lastEvaluate_{EVALUATE_DONE};
    platform::RwLock lock_;
    std::atomic<uint64_t> currentHandle_{0};

    // Owner of the event lock (0 when free), so that close can tell whether it
    // runs inside an event of this context.
    std::atomic<uint32_t> lockOwner_{0};
    // Guards the id, status, current handle and pending closes in every
    // transition; never held while calling out.
    mutable std::mutex stateMutex_;
    // Handle closes asked for while an event was being handled (or that were
    // refused because the handle was in use), performed when the event ends.
    std::vector<uint64_t> pendingCloses_;
    // Handles that this context flagged in use and has not started I/O on.
    std::vector<uint64_t> usedHandles_;
    // Handle closes refused because the handle was in use; performed when it is released.
    std::vector<uint64_t> refusedCloses_;
    // Whether usedHandles_ or refusedCloses_ holds anything: set under
    // stateMutex_ with them, read without it, so that the release of a handle
    // after each read or write takes no lock when there is nothing to do.
    std::atomic<bool> handleNotes_{false};
    // An event is being handled under the lock (between beginEvent and its
    // result). Written under stateMutex_; the holder of the event lock, the
    // only one that changes it once the context is bound, reads it without.
    std::atomic<bool> inEvent_{false};
    // The id the context had when it became Closing (0 otherwise).
    std::atomic<uint64_t> closingId_{0};
    // The handle whose protocol chain is handling an event of this context (0: none).
    std::atomic<uint64_t> chainHandle_{0};
    // The id under which the pool's index holds the context (under the pool's lock).
    uint64_t indexedId_ = 0;
};

class Context_Pool_t {
public:
    explicit Context_Pool_t(Context_Manager_t* manager);
    Context_Pool_t(const Context_Pool_t&) = delete;
    Context_Pool_t& operator=(const Context_Pool_t&) = delete;
    virtual ~Context_Pool_t();

    // A Free context of the kind bound to id (reused), or a new one from the
    // manager's factory; null when the factory gives none.
    Context_t* acquire(uint64_t id, Message_Pool_t* messagePool, Handle_s* handle, uint8_t kind);
    // The context with the id (never for 0); Idle or Staled becomes Running.
    Context_t* find(uint64_t id);
    // find, telling whether this look-up made the context Running and from what.
    Context_t* find(uint64_t id, Context_Status_e* previous, bool* made);
    // The same without any status change.
    Context_t* peek(uint64_t id);
    // True while a context answers to the id: bound to it (whatever its status,
    // also while the manager stops), or Closing from it. Its handles are then
    // the context's to close, under its lock. Takes no context's lock.
    bool holds(uint64_t id);
    // The context with the id unless it is Free, made Running whatever its status.
    Context_t* findActive(uint64_t id);

    bool start();
    // One close pass (try counts from 0): true when no context was left open.
    bool tryCloseAll(size_t tryNumber);
    // Close passes 100 ms apart until one succeeds, at most 601.
    void closeAll();

    void getInfo(std::string& out);
    size_t count();

private:
    // The context now answers to id (caller holds the exclusive lock).
    void index(Context_t* c, uint64_t id);
    // The context last bound to id, if any; the caller checks that it still
    // carries the id (caller holds the lock).
    Context_t* lookUp(uint64_t id) const;
    // The context that carries id now, found without the pool's lock; null
    // when the recent table does not know it (the locked index may).
    Context_t* lookUpRecent(uint64_t id) const;

    std::vector<Context_t*> contexts_;
    // Every context under the id it was last bound to.
    std::unordered_map<uint64_t, Context_t*> byId_;
    platform::RwLock lock_;
    // The lock-free first look of the look-ups by id (see zvn/recent_index.h).
    Recent_Index_t<Context_t, 16384> recent_;
    Context_Manager_t* manager_;
};
