// The local IPC socket as a transport of the connection engine: a context
// manager listens under a server name, a context opens handles of kind 3 and
// connects them to a server name, and connects, reads and writes run as
// long-wait items (platform/long_wait.h) whose results enter the same
// completion road as TCP completions (Context_Manager_t::processCompletion).
//
// - A waiting read holds a thread of its own and no processing slot, and a
//   post never waits for a peer longer than a moment (below), so idle
//   connections cannot starve anything.
// - Writes of one socket run one after another in posting order.
// - What the handler of a socket's read or connect completion posts on that
//   same socket stays on the completing thread: a write that the peer has
//   asked for (or asks for within 1 ms) is sent at once, a read runs on this
//   thread once the handler has returned (unless a write of the handler had
//   to wait for the peer and went to the socket's writer), and their
//   completions follow there, so that an exchange of messages wakes no other
//   thread of this process.
// - Every operation, accept and listener is counted from its post until its
//   completion has been processed (or dropped): zvn_ipc_wait_idle waits for
//   none, so that nothing still runs when a manager or the pools are deleted.
//   Zvn_Engine_t (zvn/engine.h) waits for it in its shutdown order: the
//   manager's stop (its listener stops and its contexts close their handles,
//   which wakes their pending operations) comes first.
#pragma once

#include "zvn/IpcSocket.h"

#include "platform/sync.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Context_Manager_t;
class Logical_Protocols_Parms;
struct Handle_s;
struct Message_s;

class IpcAsyncSocket : public IpcSocket {
public:
    // One IPC server: its listener channel (data area 263 bytes), made before
    // the start reports success, and what each accepted connection gets.
    struct LISTENER_PARMS {
        LISTENER_PARMS(Context_Manager_t* manager, const char* serverName, bool fileBacked,
                       uint8_t contextKind, Logical_Protocols_Parms* parms);
        LISTENER_PARMS(const LISTENER_PARMS&) = delete;
        LISTENER_PARMS& operator=(const LISTENER_PARMS&) = delete;

        std::atomic<bool> running{true}; // cleared to stop the listener
        IpcSimplex listenerChannel;
        // The listener thread and each accept that uses the record; a stop
        // waits (bounded) until none is left before it deletes the record.
        platform::InFlightCount users;
        Context_Manager_t* manager;
        std::string serverName;
        bool fileBacked;
        uint8_t contextKind; // of the context acquired for each accepted connection
        Logical_Protocols_Parms* protocolParms; // given to each accepted handle
    };

    // The IPC servers of the process, at most one per manager (not copyable,
    // as the next map: each holds its mutex).
    class LISTENER_PARMS_MAP {
    public:
        // Deletes every record still in the map.
        virtual ~LISTENER_PARMS_MAP();

        // False (nothing changes) when the manager has a server already.
        bool add(Context_Manager_t* manager, LISTENER_PARMS* record);
        LISTENER_PARMS* find(Context_Manager_t* manager);
        // Takes the manager's record out of the map without deleting it: the
        // record, or null when the manager has none.
        LISTENER_PARMS* remove(Context_Manager_t* manager);
        bool empty();

    private:
        std::mutex m_;
        std::map<Context_Manager_t*, LISTENER_PARMS*> records_;
    };

    // The managers whose IPC side is started, each with an IpcMutexFactory that
    // keeps the process's mutex worker running meanwhile (it holds no mutex).
    class CONTEXT_MANAGER_MAP {
    public:
        // Deletes every factory still in the map.
        virtual ~CONTEXT_MANAGER_MAP();

        // A new factory under the manager (a manager already there keeps its own).
        void add(Context_Manager_t* manager);
        // Deletes the manager's factory and erases the entry.
        void remove(Context_Manager_t* manager);
        bool empty();

    private:
        std::mutex m_;
        std::map<Context_Manager_t*, std::unique_ptr<IpcMutexFactory>> factories_;
    };

    // One received connection request on its way to an accept thread. The
    // constructor waits for a slot of the accept semaphore (when there is
    // one); the destructor gives it back. Its reports are written to the log
    // when it is deleted.
    struct ASYNC_ACCEPT {
        ASYNC_ACCEPT(LISTENER_PARMS* listener, const CONNECTION_REQUEST& request);
        virtual ~ASYNC_ACCEPT();
        ASYNC_ACCEPT(const ASYNC_ACCEPT&) = delete;
        ASYNC_ACCEPT& operator=(const ASYNC_ACCEPT&) = delete;

        ExecutionInfo info;
        int slotResult = 3; // 0 slot taken; 3 no accept semaphore
        LISTENER_PARMS* listener;
        CONNECTION_REQUEST request; // its name NUL-terminated

    private:
        std::shared_ptr<platform::Semaphore> slots_;
    };

    // One posted connect, read or write on its way to a process work item.
    // The constructor marks the handle busy. A connect or a write waits for a
    // slot of the process semaphore in its work item (takeSlot), never in the
    // poster, and a read takes none: a read may wait for data as long as the
    // peer is silent. The destructor gives a slot taken back; the completion
    // (Message_s::updateHandle) marks the handle idle again.
    struct ASYNC_PROCESS_PARAMETER {
        ASYNC_PROCESS_PARAMETER(Message_s* message, Handle_s* handle);
        virtual ~ASYNC_PROCESS_PARAMETER();
        ASYNC_PROCESS_PARAMETER(const ASYNC_PROCESS_PARAMETER&) = delete;
        ASYNC_PROCESS_PARAMETER& operator=(const ASYNC_PROCESS_PARAMETER&) = delete;

        // A READ sets the handle's reading flag, a WRITE its writing flag, and
        // the state Working (a CONNECT's handle is Connecting from its start).
        void markHandleBusy();
        // Undoes markHandleBusy for an operation that never started.
        void clearHandleBusy();
        void takeSlot();
        // Takes a slot only when one is free at once (true also when no limit applies).
        bool tryTakeSlot();

        ExecutionInfo info;
        int slotResult = 3; // 0 slot taken; 3 none taken
        Message_s* message;
        Handle_s* handle;

    private:
        std::shared_ptr<platform::Semaphore> slots_;
        int previousState_ = -1;
    };

    // The owners of one record inside the work item that runs it: destroying
    // the owner deletes the record (its slot goes back, its reports are
    // written).
    class THREAD_ACCEPT_PARAMETER {
    public:
        explicit THREAD_ACCEPT_PARAMETER(ASYNC_ACCEPT* accept) : accept_(accept) {}
        virtual ~THREAD_ACCEPT_PARAMETER() = default;
        ASYNC_ACCEPT* get() const { return accept_.get(); }
        // Deletes the record now.
        void reset() { accept_.reset(); }

    private:
        std::unique_ptr<ASYNC_ACCEPT> accept_;
    };
    class THREAD_PROCESS_PARAMETER {
    public:
        explicit THREAD_PROCESS_PARAMETER(ASYNC_PROCESS_PARAMETER* parameter)
            : parameter_(parameter) {}
        virtual ~THREAD_PROCESS_PARAMETER() = default;
        ASYNC_PROCESS_PARAMETER* get() const { return parameter_.get(); }
        void reset() { parameter_.reset(); }

    private:
        std::unique_ptr<ASYNC_PROCESS_PARAMETER> parameter_;
    };

    IpcAsyncSocket() = default;
    ~IpcAsyncSocket() override;

    static bool startup(Context_Manager_t* manager);
    static void cleanup(Context_Manager_t* manager);
    static bool startListener(Context_Manager_t* manager, const char* serverName, bool fileBacked,
                              int contextKind, Logical_Protocols_Parms* parms);
    static bool stopListener(ExecutionInfo* info, Context_Manager_t* manager);
    // 0 posted; -1 no handle, -2 no message, -3 no socket, -4 the socket is
    // being closed, -5 CONNECT on an open socket, -6 WRITE on a socket that is
    // not open, -7 the item could not start, -8 another type (reported as
    // 21017 "error, invalid message type: %d").
    static int postMessage(Handle_s* handle, Message_s* message);
    static void closeHandle(Handle_s* handle);
    // Fix the counts of accepts and of connects and writes that run at once; 0
    // or below sets no limit. Until fixed, both are automatic: the number of
    // processors and three times that number. The last manager's clean-up
    // makes both automatic again.
    static void setAcceptConcurrency(int count);
    static void setProcessConcurrency(int count);
    static void complete(Handle_s* handle, Message_s* message);

    // The transport's table for handles of kind 3 (zvn_set_handle_transport).
    static void registerTransport();

    // For tests and diagnostics: which process-wide tables exist, and the
    // sizes of the two semaphores (0 while there is none).
    struct TransportState {
        bool managerTable = false;
        bool listenerTable = false;
        long acceptSlots = 0;
        long processSlots = 0;
    };
    static TransportState transportState();

    std::atomic<bool> closing{false};

    // The operations posted on the socket and not yet ended. closeHandle waits
    // for none before it deletes the socket; the record is shared with each
    // ending operation, which signals here as its last touch of the socket.
    struct Operations {
        std::mutex m;
        std::condition_variable cv;
        int running = 0;
        bool closed = false;
    };
    std::shared_ptr<Operations> operations = std::make_shared<Operations>();

private:
    // Work items: one per IPC server, one per received request, one per
    // posted connect or read (writes of a socket run in drainWrites, in
    // posting order).
    static void listenerThread(LISTENER_PARMS* listener);
    // Each takes its record into an owner as it starts.
    static void acceptThread(ASYNC_ACCEPT* accept);
    void processThread(ASYNC_PROCESS_PARAMETER* parameter);
    // The connect, read or write step of one parameter, into its message.
    void runOperation(ASYNC_PROCESS_PARAMETER* parameter);
    void drainWrites(Handle_s* handle);
    // A write posted while this socket's own completion is delivered, sent on
    // the poster's thread when it goes without waiting (the peer has granted
    // room for all of it, or does so within a moment, and no earlier write is
    // pending): true when sent, its completion still to come. Another thread
    // that posts a write on the socket meanwhile waits that moment.
    bool writeAtOnce(ASYNC_PROCESS_PARAMETER* parameter);
    // Ends one posted operation: drops it on a closing socket, else completes it.
    void finish(Handle_s* handle, Message_s* message);

    std::mutex writeMutex_;
    std::deque<ASYNC_PROCESS_PARAMETER*> writes_;
    bool writing_ = false;
};

// Transport operations from their post until their completion has been
// processed (or dropped), listeners and accepts included.
size_t zvn_ipc_operations_in_flight();
bool zvn_ipc_wait_idle(uint32_t timeout_ms);
