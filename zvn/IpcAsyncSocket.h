// The local IPC socket as a transport of the connection engine: a context
// manager listens under a server name, a context opens handles of kind 3 and
// connects them to a server name, and connects, reads and writes run as
// long-wait items (platform/long_wait.h) whose results enter the same
// completion road as TCP completions (Context_Manager_t::processCompletion).
//
// - A waiting read holds a thread of its own and no processing slot, and a
//   post never blocks its caller, so idle connections cannot starve anything.
// - Writes of one socket run one after another in posting order.
// - Every operation, accept and listener is counted from its post until its
//   completion has been processed (or dropped): zvn_ipc_wait_idle waits for
//   none, so that nothing still runs when a manager or the pools are deleted.
//   Shutdown order: stop the manager (its listener stops and its contexts
//   close their handles, which wakes their pending operations),
//   zvn_ipc_wait_idle, delete the manager, close the pools.
#pragma once

#include "zvn/IpcSocket.h"

#include "platform/sync.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <deque>
#include <mutex>

class Context_Manager_t;
class Logical_Protocols_Parms;
struct Handle_s;
struct Message_s;

class IpcAsyncSocket : public IpcSocket {
public:
    IpcAsyncSocket() = default;
    ~IpcAsyncSocket() override;

    static bool startup(Context_Manager_t* manager);
    static void cleanup(Context_Manager_t* manager);
    static bool startListener(Context_Manager_t* manager, const char* serverName, bool fileBacked,
                              int contextKind, Logical_Protocols_Parms* parms);
    static bool stopListener(ExecutionInfo* info, Context_Manager_t* manager);
    // 0 posted; -1 no handle, -2 no message, -3 no socket, -4 the socket is
    // being closed, -5 CONNECT on an open socket, -6 WRITE on a socket that is
    // not open, -7 the item could not start, -8 another type.
    static int postMessage(Handle_s* handle, Message_s* message);
    static void closeHandle(Handle_s* handle);
    // Counts of accepts and of connects and writes that run at once (0 or
    // below: the number of processors, three times that number).
    static void setAcceptConcurrency(int count);
    static void setProcessConcurrency(int count);
    static void complete(Handle_s* handle, Message_s* message);

    // The transport's table for handles of kind 3 (zvn_set_handle_transport).
    static void registerTransport();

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
    static void processItem(IpcAsyncSocket* socket, Handle_s* handle, Message_s* message);
    void drainWrites(Handle_s* handle);
    // Ends one posted operation: drops it on a closing socket, else completes it.
    void finish(Handle_s* handle, Message_s* message);

    std::mutex writeMutex_;
    std::deque<Message_s*> writes_;
    bool writing_ = false;
};

// Transport operations from their post until their completion has been
// processed (or dropped), listeners and accepts included.
size_t zvn_ipc_operations_in_flight();
bool zvn_ipc_wait_idle(uint32_t timeout_ms);
