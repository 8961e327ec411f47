// One end of a local connection between two processes, built from two
// one-way channels: a local channel that this end creates and receives on, and
// a remote channel that the peer created and this end sends on. A connection is
// made by a handshake through the server's listener channel. Each end then runs
// a control thread that waits on the peer's control mutex: the peer's orderly
// close releases it (this end closes too), the peer's death or abortive
// shutdown abandons it (this end shuts down, and its reads fail as after a
// reset).
//
// Names of one connection, N = "<pid>_<counter>_<server name>":
//   client's local channel N_0, server's local channel N_1,
//   control mutexes "Global\IPC_MUTEX_" + N_0 and + N_1.
#pragma once

#include "zvn/IpcLock.h"
#include "zvn/IpcMutex.h"
#include "zvn/IpcSemaphore.h"
#include "zvn/IpcSimplex.h"
#include "zvn/sys/IpcMutexFactory.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct Message_s;

class IpcSocket {
public:
    // The handshake record: the data of a connection request and of its answer.
    struct CONNECTION_REQUEST {
        uint64_t areaSize = 0;
        char fileBacked = '0';
        char name[254] = {};
    };
    static constexpr uint64_t kRequestSize = 263;
    // Data areas of connection channels: the handshake record must fit, and a
    // peer cannot make this end map more than the cap.
    static constexpr uint64_t kMinAreaSize = kRequestSize;
    static constexpr uint64_t kMaxAreaSize = 64ull * 1024 * 1024;
    // Longest connection name N: N_0 and N_1 must pass the semaphore names of
    // their channels.
    static constexpr size_t kMaxConnectionName = 223;
    // Longest server name: room for "<pid>_<counter>_" in N.
    static constexpr size_t kMaxServerName = 191;
    // Longest local or remote name kept (the handshake's name field less its NUL).
    static constexpr size_t kMaxName = sizeof(CONNECTION_REQUEST::name) - 1;
    static constexpr DWORD kHandshakeTimeoutMs = 7000;

    IpcSocket();
    virtual ~IpcSocket();
    IpcSocket(const IpcSocket&) = delete;
    IpcSocket& operator=(const IpcSocket&) = delete;

    bool connect(ExecutionInfo* info, const char* serverName, uint64_t areaSize, bool fileBacked);
    bool accept(ExecutionInfo* info, const CONNECTION_REQUEST* request);
    bool listen(ExecutionInfo* info, const char* name, bool fileBacked);
    void closeListener(ExecutionInfo* info);
    bool send(ExecutionInfo* info, Message_s* message, DWORD timeoutMs);
    bool receive(ExecutionInfo* info, Message_s* message, DWORD timeoutMs);
    // Whether send would deliver the message without waiting: the connection
    // is open and the peer's receive has already granted room for all of it
    // (or grants it within waitMs).
    bool sendsAtOnce(const Message_s* message, DWORD waitMs = 0);
    void close(ExecutionInfo* info, bool fromControlThread);
    void shutdown(ExecutionInfo* info, bool fromControlThread);

    // Encodes a request into its 263 bytes.
    static void encodeRequest(const CONNECTION_REQUEST& request, unsigned char out[kRequestSize]);
    // Checks a received request whole before anything is made for it: 263 bytes,
    // the flag '0' or '1', a NUL within the name bytes, a valid name (a
    // connection name, or with forServer a server name) and an area between the
    // minimum and the cap. False with a report otherwise.
    static bool decodeRequest(ExecutionInfo* info, const void* data, uint64_t length,
                              CONNECTION_REQUEST* out);
    // A name of 1 to maxLength printable characters without '\', '/' or '%'.
    static bool validName(const char* name, size_t maxLength);

    Ipc_Connection_Status_e status() const { return state.load(); }
    const std::string& localName() const { return localName_; }
    const std::string& remoteName() const { return remoteName_; }
    bool isClientEnd() const { return isClient; }
    // True once an open connection was ended abortively (here, or by the peer's
    // death or shutdown): reads fail as after a reset.
    bool wasReset() const { return reset_.load(); }

protected:
    bool createLocalChannel(ExecutionInfo* info, const char* connection);
    bool openRemoteChannel(ExecutionInfo* info, const char* connection);
    bool sendConnectRequest(ExecutionInfo* info, const char* serverName, const char* connection);
    bool waitOk(ExecutionInfo* info);
    bool sendOk(ExecutionInfo* info);
    // During the handshake: true (with a report) when the peer's control mutex
    // was released or abandoned, that is when the peer has gone.
    bool peerGone(ExecutionInfo* info);
    // Reports that the peer's owning thread or process ended (its control
    // mutex was abandoned), with the line of the caller that found it.
    void reportPeerEnded(ExecutionInfo* info, int line);
    // Repeats one step of the hand-shake (a receive or a send in short waits)
    // until it succeeds, fails otherwise than by time-out (timeoutCode), the
    // hand-shake's time is up or the peer is gone; reports why it gave up.
    bool retryHandshakeStep(ExecutionInfo* info, int timeoutCode, const char* timedOutText,
                            const char* errorText, const char* channel,
                            const std::function<bool(ExecutionInfo*)>& step);
    // Whether a send may go: the socket open with an open remote channel. Else
    // reports remoteCode with the remote channel's state (the socket open) or
    // socketCode with the socket's, and sets the message's I/O result.
    bool canSend(ExecutionInfo* info, Message_s* message, int remoteCode, int socketCode);
    bool startControlThread(ExecutionInfo* info, const char* connection);
    void controlThread();
    // Waits until the control thread (if one was started) has ended.
    void waitControlEnd();
    void clear(ExecutionInfo* info, bool fromControlThread);
    // The end of a read on a socket that is no longer open: 0 bytes (an orderly
    // end) or a failure with 64 (a reset).
    bool endOfStream(ExecutionInfo* info, Message_s* message);

    bool isClient = false;
    // The local channel's name (a listener's: the server name) and the remote
    // channel's; empty until set.
    std::string localName_;
    std::string remoteName_;
    IpcSimplex* listenerChannel = nullptr;
    std::atomic<Ipc_Connection_Status_e> state{IPC_CLOSED};
    IpcLockRW stateLock, sendLock, receiveLock;
    IpcSemaphore exitSemaphore;
    IpcMutexFactory ownMutex;
    IpcMutex peerMutex;
    uint64_t areaSize = 0;
    bool fileBacked = false;
    IpcSimplex* localChannel = nullptr;
    IpcSimplex* remoteChannel = nullptr;
    // Held while the channels are deleted and while a send looks at them
    // without its send lock.
    std::mutex channelsMutex_;
    std::atomic<bool> reset_{false};
    // The end of the control thread, shared with it: it signals here as its very
    // last step, without touching the socket, so that the socket may go as soon
    // as a waiter has seen it.
    struct ControlEnd {
        std::mutex m;
        std::condition_variable cv;
        bool running = false;
    };
    std::shared_ptr<ControlEnd> controlEnd_ = std::make_shared<ControlEnd>();
    bool sendLockHeld_ = false;
    bool receiveLockHeld_ = false;
};
