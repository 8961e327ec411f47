/*
 * Joins two one-way IpcSimplex channels into a two-way connection: each end creates the channel it
 * reads from and opens the one the other end reads from. A client's request goes through a
 * listener's channel, then both ends exchange an OK before the socket counts as open. From then on
 * a control thread watches the peer's control mutex and ends the socket when the peer lets go of
 * it. Shutdown, close and the destructor meet in clear, which runs under stateLock and deletes the
 * channels after taking both IO locks.
 */
#include "zvn/IpcSocket.h"

#include "zvn/message.h"

#include "platform/errors.h"
#include "platform/long_wait.h"
#include "platform/named_object.h"
#include "platform/os.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <cstring>

namespace {

// One counter for the whole process, so that two sockets connecting to the same server get
// different connection names: process 4120 makes 4120_0_srv first and 4120_1_srv next.
std::atomic<uint64_t>& connectionCounter() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

// Also compared with a channel's own error code in receive, so that a reset found by the channel
// marks the whole socket as reset.
constexpr int kErrConnectionReset = static_cast<int>(platform::kErrNetnameDeleted);
// The wait result of a mutex whose owner ended without releasing it.
constexpr int kWaitAbandoned = 129;

// The name of one of a connection's two channels: the connection name and the
// end's number (0 the client's, 1 the server's), at most kMaxName characters.
std::string channelName(const char* connection, int end) {
    // With connection 4120_7_srv the client reads on 4120_7_srv_0 and the server on 4120_7_srv_1.
    // The cut to kMaxName falls on the tail, where the end's number stands, so a connection name
    // has to leave room for it.
    std::string name = std::string(connection) + '_' + std::to_string(end);
    name.resize(std::min(name.size(), IpcSocket::kMaxName));
    return name;
}

} // namespace

IpcSocket::IpcSocket() = default;

IpcSocket::~IpcSocket() {
    ExecutionInfo info;
    // This lock waits, while shutdown and close give up at once, so a teardown already running in
    // another thread finishes first. The state is then read again under the lock, and clear runs
    // here only if that teardown did not reach IPC_CLOSED.
    while (state.load() != IPC_CLOSED) {
        if (stateLock.lock(&info, ZVN_INFINITE) != 0) {
            info.add(false, ZVN_HERE, 3, 78900, nullptr, 0,
                     "IpcSocket destructor, close lock semaphore error on connection %s is %s, "
                     "shutting down",
                     localName_.c_str(), ipcStatusWord(state.load()));
            break;
        }
        const Ipc_Connection_Status_e s = state.load();
        if (s != IPC_CLOSED) {
            info.add(false, ZVN_HERE, 3, 78901, nullptr, 0,
                     "IpcSocket destructor, the connection %s is %s, shutting down",
                     localName_.c_str(), ipcStatusWord(s));
            state.store(IPC_SHUTTING_DOWN);
            clear(&info, false);
        }
        stateLock.unlock(&info);
    }
    // The control thread has ended (clear waited for it).
    waitControlEnd();
    // clear keeps both IO locks so that nothing starts on the deleted channels. They are given
    // back last, once the control thread, which may have run that clear itself, is done with the
    // socket.
    if (sendLockHeld_)
        sendLock.unlock(&info);
    if (receiveLockHeld_)
        receiveLock.unlock(&info);
}

// Accepts 1 to maxLength characters from 0x21 to 0x7E except backslash, slash and percent. The
// scan stops after maxLength + 1 bytes, so a result of maxLength + 1 means too long; a name
// without a terminator must be readable that far.
bool IpcSocket::validName(const char* name, size_t maxLength) {
    if (!name)
        return false;
    const size_t length = strnlen(name, maxLength + 1);
    if (length == 0 || length > maxLength)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '/' || c == '%')
            return false;
    }
    return true;
}

// Writes the fixed wire form: area size in bytes 0 to 7, lowest byte first, the flag at 8 and the
// whole name field from 9. An area size of 65536 (0x10000) gives 00 00 01 00 00 00 00 00. Writing
// byte by byte keeps struct padding out of the message.
void IpcSocket::encodeRequest(const CONNECTION_REQUEST& request, unsigned char out[kRequestSize]) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(request.areaSize >> (8 * i));
    out[8] = static_cast<unsigned char>(request.fileBacked);
    std::memcpy(out + 9, request.name, sizeof request.name);
}

// The inverse of encodeRequest for bytes that came from another process. Nothing is written to out
// until every check has passed, so a refused request leaves it as it was.
bool IpcSocket::decodeRequest(ExecutionInfo* info, const void* data, uint64_t length,
                              CONNECTION_REQUEST* out) {
    const auto* in = static_cast<const unsigned char*>(data);
    const unsigned long long shown = length;
    if (!data || length != kRequestSize) {
        info->add(false, ZVN_HERE, 3, 78920, nullptr, 0,
                  "connection request refused, %llu bytes instead of %d", shown,
                  static_cast<int>(kRequestSize));
        return false;
    }
    uint64_t area = 0;
    for (int i = 0; i < 8; ++i)
        area |= static_cast<uint64_t>(in[i]) << (8 * i);
    const char flag = static_cast<char>(in[8]);
    const char* name = reinterpret_cast<const char*>(in + 9);
    if (flag != '0' && flag != '1') {
        info->add(false, ZVN_HERE, 3, 78921, nullptr, 0,
                  "connection request refused, invalid file-backed flag %d", in[8]);
        return false;
    }
    // The terminator must be found inside the field first; without it, validName and the later
    // strlen could read past the end of the request.
    if (std::memchr(name, '\0', sizeof out->name) == nullptr ||
        !validName(name, kMaxConnectionName)) {
        info->add(false, ZVN_HERE, 3, 78922, nullptr, 0,
                  "connection request refused, invalid connection name");
        return false;
    }
    // Both bounds are themselves accepted. accept uses this value as the size of the channel it
    // creates, so it has to be limited before it leaves here.
    if (area < kMinAreaSize || area > kMaxAreaSize) {
        info->add(false, ZVN_HERE, 3, 78923, nullptr, 0,
                  "connection request refused, the area size %llu is out of bounds",
                  static_cast<unsigned long long>(area));
        return false;
    }
    out->areaSize = area;
    out->fileBacked = flag;
    // The field is cleared and then filled up to the terminator, so bytes the sender left behind
    // its name are not carried on.
    std::memset(out->name, 0, sizeof out->name);
    std::memcpy(out->name, name, std::strlen(name));
    return true;
}

// Needs a closed socket. A refusal before the state changes touches nothing; a failure after that
// goes through shutdown, which removes whatever steps had been completed.
bool IpcSocket::connect(ExecutionInfo* info, const char* serverName, uint64_t areaSize_,
                        bool fileBacked_) {
    if (state.load() != IPC_CLOSED) {
        info->add(false, ZVN_HERE, 3, 78907, nullptr, 0,
                  "connect handshaking error, the socket isn't closed");
        return false;
    }
    if (!validName(serverName, kMaxServerName) || areaSize_ < kMinAreaSize ||
        areaSize_ > kMaxAreaSize) {
        info->add(false, ZVN_HERE, 3, 78909, nullptr, 0,
                  "connect handshaking error, invalid server name or area size %llu",
                  static_cast<unsigned long long>(areaSize_));
        return false;
    }
    const uint64_t counter = connectionCounter().fetch_add(1);
    char connection[254];
    std::snprintf(connection, sizeof connection, "%llu_%llu_%s",
                  static_cast<unsigned long long>(platform::process_id()),
                  static_cast<unsigned long long>(counter), serverName);
    state.store(IPC_CONNECTING);
    isClient = true;
    areaSize = areaSize_;
    fileBacked = fileBacked_;
    // The order matters. The local channel and mutex must exist before the request goes out,
    // because the server opens them right after creating its own. The server's OK in turn shows
    // that its channel exists, so the remote one is opened after waitOk. The chain stops at the
    // first step that fails.
    if (createLocalChannel(info, connection) && sendConnectRequest(info, serverName, connection) &&
        waitOk(info) && openRemoteChannel(info, connection) && sendOk(info) &&
        startControlThread(info, connection)) {
        state.store(IPC_OPEN);
        return true;
    }
    info->add(false, ZVN_HERE, 3, 78908, nullptr, 0, "connect handshaking error for connection %s",
              connection);
    shutdown(info, false);
    return false;
}

// The server's half of the handshake, run for a request taken by a listener. It mirrors connect:
// the server sends its OK first and then waits for the client's.
bool IpcSocket::accept(ExecutionInfo* info, const CONNECTION_REQUEST* request) {
    if (state.load() != IPC_CLOSED) {
        info->add(false, ZVN_HERE, 3, 78905, nullptr, 0,
                  "accept handshaking error, the socket isn't closed");
        return false;
    }
    // The request is checked whole before anything is made for it.
    unsigned char raw[kRequestSize];
    CONNECTION_REQUEST checked;
    // Encoding the request and decoding it again puts a caller's struct through the same checks as
    // raw bytes. From here on the checked copy is used, not the caller's.
    if (request)
        encodeRequest(*request, raw);
    if (!request || !decodeRequest(info, raw, kRequestSize, &checked)) {
        info->add(false, ZVN_HERE, 3, 78906, nullptr, 0,
                  "accept handshaking error for connection %s", "(refused request)");
        return false;
    }
    isClient = false;
    state.store(IPC_ACCEPTING);
    areaSize = checked.areaSize;
    fileBacked = checked.fileBacked == '1';
    const char* connection = checked.name;
    // The client's channel already exists, so it can be opened at once. The server's own channel
    // must be created before sendOk, since the client opens it as soon as that OK arrives.
    if (createLocalChannel(info, connection) && openRemoteChannel(info, connection) &&
        sendOk(info) && waitOk(info) && startControlThread(info, connection)) {
        state.store(IPC_OPEN);
        return true;
    }
    info->add(false, ZVN_HERE, 3, 78906, nullptr, 0, "accept handshaking error for connection %s",
              connection);
    shutdown(info, false);
    return false;
}

bool IpcSocket::listen(ExecutionInfo* info, const char* name, bool fileBacked_) {
    if (state.load() != IPC_CLOSED) {
        info->add(false, ZVN_HERE, 3, 78903, nullptr, 0, "bind error, the socket isn't closed");
        return false;
    }
    state.store(IPC_BINDING);
    // Stored before the name is checked, so that the reports of a failed bind can show it; a null
    // name becomes an empty one.
    localName_ = std::string_view(name ? name : "").substr(0, kMaxName);
    // The member is set before open is tried, so that after a failure shutdown finds the channel
    // and clear deletes it. A listener has no control mutex and no control thread. Its data area
    // is one request long, the size sendConnectRequest opens it with.
    listenerChannel = new IpcSimplex;
    listenerChannel->setListener(true);
    if (!validName(name, kMaxServerName) ||
        !listenerChannel->open(info, true, name, kRequestSize, fileBacked_)) {
        info->add(false, ZVN_HERE, 3, 78904, nullptr, 0, "bind error oppening listener");
        shutdown(info, false);
        return false;
    }
    state.store(IPC_OPEN);
    return true;
}

// Skips clear: no IO lock is taken and no running receive is waited for, so nobody may still be
// using the listener channel. Setting IPC_CLOSED keeps the destructor from tearing down again.
void IpcSocket::closeListener(ExecutionInfo* info) {
    if (listenerChannel) {
        listenerChannel->close(info);
        delete listenerChannel;
        listenerChannel = nullptr;
    }
    state.store(IPC_CLOSED);
}

// Makes what the peer will open: the channel this end reads from and, under the same name, the
// control mutex that shows this end is alive. If the mutex fails the channel stays in its member,
// and the caller's shutdown removes it.
bool IpcSocket::createLocalChannel(ExecutionInfo* info, const char* connection) {
    localName_ = channelName(connection, isClient ? 0 : 1);
    localChannel = new IpcSimplex;
    if (!localChannel->open(info, true, localName_.c_str(), areaSize, fileBacked)) {
        info->add(false, ZVN_HERE, 3, 78913, nullptr, 0, "error creating local connection '%s'",
                  localName_.c_str());
        return false;
    }
    if (!ownMutex.create(info, localName_.c_str())) {
        info->add(false, ZVN_HERE, 2, 78914, nullptr, 0,
                  "error creating local control connection mutex for '%s'", localName_.c_str());
        return false;
    }
    return true;
}

// Opens the peer's pair, so the end number is the opposite of the one in createLocalChannel. Both
// ends must use the same area size and file-backed flag, which is why the client's values travel
// in the request.
bool IpcSocket::openRemoteChannel(ExecutionInfo* info, const char* connection) {
    remoteName_ = channelName(connection, isClient ? 1 : 0);
    remoteChannel = new IpcSimplex;
    if (!remoteChannel->open(info, false, remoteName_.c_str(), areaSize, fileBacked)) {
        info->add(false, ZVN_HERE, 3, 78910, nullptr, 0, "error open remote connection %s",
                  remoteName_.c_str());
        return false;
    }
    if (!peerMutex.open(info, remoteName_.c_str(), true)) {
        info->add(false, ZVN_HERE, 2, info->retCode, nullptr, 0,
                  "error opening remote control connection mutex for connection %s",
                  remoteName_.c_str());
        return false;
    }
    return true;
}

// Uses a short-lived channel object that belongs to this call and not to the socket. The request
// carries the connection name without an end number; each end adds the numbers itself.
bool IpcSocket::sendConnectRequest(ExecutionInfo* info, const char* serverName,
                                   const char* connection) {
    IpcSimplex listener;
    if (!listener.open(info, false, serverName, kRequestSize, false)) {
        info->add(false, ZVN_HERE, 3, 78910, nullptr, 0, "error, there isn't server %s listening",
                  serverName);
        listener.shutdown(info);
        return false;
    }
    CONNECTION_REQUEST request;
    request.areaSize = areaSize;
    request.fileBacked = fileBacked ? '1' : '0';
    std::snprintf(request.name, sizeof request.name, "%s", connection);
    unsigned char raw[kRequestSize];
    encodeRequest(request, raw);
    if (!listener.send(info, raw, kRequestSize, kHandshakeTimeoutMs, IPC_MSG_CONNECT)) {
        listener.shutdown(info);
        return false;
    }
    listener.close(info);
    return true;
}

// Repeats a step that timed out until kHandshakeTimeoutMs has passed; any other error ends it at
// once. The clock is read after an attempt, so the total can exceed the limit by about one
// attempt. A peer found gone between attempts ends it early, reported by peerGone.
bool IpcSocket::retryHandshakeStep(ExecutionInfo* info, int timeoutCode, const char* timedOutText,
                                   const char* errorText, const char* channel,
                                   const std::function<bool(ExecutionInfo*)>& step) {
    const uint64_t start = platform::monotonic_ms();
    for (;;) {
        // Each attempt reports into its own object, so the timeouts of single steps do not pile up
        // in the caller's; just the last failure is passed on.
        ExecutionInfo attempt;
        if (step(&attempt))
            return true;
        const bool timedOut = attempt.retCode == timeoutCode;
        if (!timedOut || platform::monotonic_ms() - start >= kHandshakeTimeoutMs) {
            info->add(false, ZVN_HERE, 3, attempt.retCode, nullptr, 0,
                      timedOut ? timedOutText : errorText, channel);
            return false;
        }
        if (peerGone(info))
            return false;
    }
}

bool IpcSocket::waitOk(ExecutionInfo* info) {
    unsigned char raw[kRequestSize];
    uint64_t length = 0;
    bool received = false;
    if (localChannel) {
        // An end that already knows its peer's control mutex waits in steps and
        // gives up as soon as the peer is gone (killed during the handshake).
        platform::NamedObject* peer = peerMutex.nativeHandle();
        // The client gets here before openRemoteChannel, has no peer mutex yet and waits the full
        // time in one step. The server has opened it already and looks at the peer after every 100
        // ms.
        const DWORD step = peer ? 100 : kHandshakeTimeoutMs;
        received = retryHandshakeStep(
            info, 78122, "receive exited by time out on connection %s",
            "receive error on connection %s", localChannel->name, [&](ExecutionInfo* attempt) {
                return localChannel->receive(attempt, raw, sizeof raw, &length, step);
            });
    }
    if (!received) {
        info->add(false, ZVN_HERE, 3, 78916, nullptr, 0,
                  "error receiving remote connection OK message");
        return false;
    }
    // The type and the length decide; the area size, flag and name inside the answer are not
    // compared with anything.
    if (localChannel->headerType() != IPC_MSG_OK || length != kRequestSize) {
        info->add(false, ZVN_HERE, 3, 78917, nullptr, 0, "remote connection error");
        return false;
    }
    return true;
}

// Runs after openRemoteChannel at both ends, so the peer's mutex is known and a peer that died is
// noticed between the 100 ms attempts.
bool IpcSocket::sendOk(ExecutionInfo* info) {
    CONNECTION_REQUEST answer;
    answer.areaSize = areaSize;
    answer.fileBacked = fileBacked ? '1' : '0';
    std::snprintf(answer.name, sizeof answer.name, "%s", localName_.c_str());
    unsigned char raw[kRequestSize];
    encodeRequest(answer, raw);
    bool sent = false;
    if (remoteChannel) {
        // The peer's permission comes with its wait for the OK; a peer that died
        // before it is noticed at once.
        sent = retryHandshakeStep(
            info, 78111, "send exited by time out on connection %s", "send error on connection %s",
            remoteChannel->name, [&](ExecutionInfo* attempt) {
                return remoteChannel->send(attempt, raw, kRequestSize, 100, IPC_MSG_OK);
            });
    }
    if (!sent) {
        info->add(false, ZVN_HERE, 3, 78918, nullptr, 0,
                  "error sending remote connection OK message");
        return false;
    }
    return true;
}

void IpcSocket::reportPeerEnded(ExecutionInfo* info, int line) {
    info->add(false, ZVN_SOURCE, line, 2, kWaitAbandoned, nullptr, 0,
              "the thread holding the connection %s has exited or been killed. Windows error: %lu",
              remoteName_.c_str(), 0ul);
}

// A peer holds its control mutex as long as it lives, so failing to take it means the peer is
// still there. Getting it, in order or abandoned, means the peer has let go. A failed wait counts
// as gone too, and with no mutex opened yet the answer is no.
bool IpcSocket::peerGone(ExecutionInfo* info) {
    platform::NamedObject* peer = peerMutex.nativeHandle();
    if (!peer)
        return false;
    uint32_t error = 0;
    const platform::ObjectWait w = peer->try_take(&error);
    if (w == platform::ObjectWait::TimedOut)
        return false;
    // The try has really taken the mutex, so it is given back; after a failed wait there is
    // nothing to give back.
    if (w != platform::ObjectWait::Failed)
        peerMutex.unlock(info);
    reportPeerEnded(info, __LINE__);
    return true;
}

bool IpcSocket::startControlThread(ExecutionInfo* info, const char* connection) {
    // Starts at zero, so the thread sleeps on it until clear adds one.
    if (!exitSemaphore.createUnnamed(info, 0)) {
        info->add(false, ZVN_HERE, 3, 78919, nullptr, 0,
                  "error creating semaphore to signal to exit from control thread for connection "
                  "%s",
                  connection);
        return false;
    }
    // Marked running here, so that a clear never misses a thread that has not
    // run yet.
    std::shared_ptr<ControlEnd> end = controlEnd_;
    {
        std::lock_guard<std::mutex> g(end->m);
        end->running = true;
    }
    uint32_t error = 0;
    // The lambda holds its own reference to the end record. Once running is false the destructor
    // may finish, while this thread still has to notify and release the mutex, so these must not
    // live in the socket. The socket itself is last used in controlThread.
    if (!platform::submit_long_wait(
            [this, end] {
                controlThread();
                std::lock_guard<std::mutex> g(end->m);
                end->running = false;
                end->cv.notify_all();
            },
            &error)) {
        std::lock_guard<std::mutex> g(end->m);
        // Taken back because no thread will do it; otherwise waitControlEnd would wait forever.
        end->running = false;
        info->add(false, ZVN_HERE, 2, static_cast<int>(error), nullptr, 0,
                  "error starting connection control thread for connect to %s", connection);
        return false;
    }
    return true;
}

// Sleeps until this end asks it to stop or the peer's control mutex comes free. A mutex released
// in order leads to close, so reads end normally; an abandoned one or a failed wait leads to
// shutdown, so reads report a reset.
void IpcSocket::controlThread() {
    ExecutionInfo info;
    platform::NamedObject* exitObject = exitSemaphore.nativeHandle();
    platform::NamedObject* peerObject = peerMutex.nativeHandle();
    if (exitObject && peerObject) {
        const platform::WaitAnyResult r =
            platform::wait_any({exitObject, peerObject}, ZVN_INFINITE);
        // Nothing to do here: the clear that woke this thread is waiting for it to end and does
        // the rest.
        if (r.index == 0) {
            // Asked to end.
        } else if (r.index == 1 && r.result == platform::ObjectWait::Acquired) {
            close(&info, true);
        } else if (r.index == 1) {
            reportPeerEnded(&info, __LINE__);
            shutdown(&info, true);
        } else {
            info.add(false, ZVN_HERE, 2, static_cast<int>(platform::wait_any_code(r)), nullptr, 0,
                     "error waiting remote connection %s shutdown with error. Windows error: %lu",
                     remoteName_.c_str(), static_cast<unsigned long>(r.error));
            shutdown(&info, true);
        }
    }
}

// Must not be called on the control thread, which would wait for itself; clear skips it there.
void IpcSocket::waitControlEnd() {
    std::unique_lock<std::mutex> g(controlEnd_->m);
    controlEnd_->cv.wait(g, [&] { return !controlEnd_->running; });
}

// What a receive answers once the socket is no longer open. After an orderly close that is success
// with 0 bytes, which the caller has to read as the end of the stream; after a reset it is a
// failure with the reset code.
bool IpcSocket::endOfStream(ExecutionInfo* info, Message_s* message) {
    message->bytesTransferred_ = 0;
    if (!reset_.load()) {
        message->ioResult_ = 0;
        return true;
    }
    info->add(false, ZVN_HERE, 3, kErrConnectionReset, nullptr, 0,
              "receive error, the connection %s was reset", localName_.c_str());
    message->ioResult_ = kErrConnectionReset;
    return false;
}

// remoteCode reports a channel that is not open, socketCode a socket that is not. send passes a
// different pair for each of its two looks, so the code shows whether the connection had ended
// before or after the lock was taken.
bool IpcSocket::canSend(ExecutionInfo* info, Message_s* message, int remoteCode, int socketCode) {
    // The channels are deleted by a clear under this lock, never under a look.
    std::lock_guard<std::mutex> g(channelsMutex_);
    // The channels are made before the socket becomes open: only an open
    // socket's are looked at.
    const Ipc_Connection_Status_e s = state.load();
    const bool remote = s == IPC_OPEN && remoteChannel;
    if (remote && remoteChannel->status() == IPC_OPEN)
        return true;
    if (remote)
        info->add(false, ZVN_HERE, 3, remoteCode, nullptr, 0, "send error connection %s is %s",
                  localName_.c_str(), ipcStatusWord(remoteChannel->status()));
    else
        info->add(false, ZVN_HERE, 3, socketCode, nullptr, 0, "send error connection %s is %s",
                  localName_.c_str(), ipcStatusWord(s));
    message->ioResult_ = info->retCode;
    return false;
}

// The mutex stays held for the whole of waitMs, and the channel deletion in clear waits for it, so
// a long wait here also delays a teardown.
bool IpcSocket::sendsAtOnce(const Message_s* message, DWORD waitMs) {
    // The clear deletes the channels under this mutex.
    std::lock_guard<std::mutex> g(channelsMutex_);
    return state.load() == IPC_OPEN && remoteChannel &&
           remoteChannel->sendsAtOnce(message->bufferSize_, waitMs);
}

bool IpcSocket::send(ExecutionInfo* info, Message_s* message, DWORD timeoutMs) {
    if (!canSend(info, message, 78941, 78940))
        return false;
    // A second send at the same time fails instead of queueing. After a clear this fails too,
    // since clear keeps the lock.
    if (sendLock.tryLock(info) != 0) {
        info->add(false, ZVN_HERE, 3, 78942, nullptr, 0,
                  "send error when locking send semaphore for connection %s, It can be caused "
                  "by more than one read on queue request or shutdown",
                  localName_.c_str());
        message->ioResult_ = info->retCode;
        return false;
    }
    // Checked again: a close may have come while the lock was taken.
    if (!canSend(info, message, 78944, 78943)) {
        sendLock.unlock(info);
        return false;
    }
    // The channel is used without channelsMutex_ here: clear must get sendLock before it deletes
    // the channels.
    const bool sent = remoteChannel->sendSliced(info, message, timeoutMs);
    // Read before the unlock, because from then on a clear may delete the channel. A failure that
    // leaves the channel open, such as a plain timeout, fails this call alone and the connection
    // stays.
    const bool channelEnded = !sent && remoteChannel->status() != IPC_OPEN;
    if (!sent)
        message->ioResult_ = info->retCode;
    sendLock.unlock(info);
    // A channel that ended in the middle of a message leaves the ends out of
    // step: the whole connection goes.
    if (channelEnded && state.load() == IPC_OPEN)
        shutdown(info, false);
    return sent;
}

bool IpcSocket::receive(ExecutionInfo* info, Message_s* message, DWORD timeoutMs) {
    message->bytesTransferred_ = 0;
    message->ioResult_ = 0;
    if (state.load() != IPC_OPEN)
        return endOfStream(info, message);
    if (receiveLock.tryLock(info) != 0) {
        // The lock may be taken because clear holds it, so the state is looked at again: an ended
        // connection gives the end of the stream, an open one means that another receive is
        // running.
        if (state.load() != IPC_OPEN)
            return endOfStream(info, message);
        info->add(false, ZVN_HERE, 3, 78951, nullptr, 0,
                  "receive error when locking receive semaphore for connection %s, It can be "
                  "caused by more than one read on queue request or shutdown",
                  localName_.c_str());
        message->ioResult_ = info->retCode;
        return false;
    }
    if (state.load() != IPC_OPEN || !localChannel || localChannel->status() != IPC_OPEN) {
        receiveLock.unlock(info);
        return endOfStream(info, message);
    }
    const bool received = localChannel->receiveSliced(info, message, timeoutMs);
    const bool channelEnded = !received && localChannel->status() != IPC_OPEN;
    if (!received) {
        // A failure that left no code is treated as a reset. Setting reset_ makes later receives
        // fail with the same code instead of reporting an orderly end.
        message->ioResult_ = info->retCode ? info->retCode : kErrConnectionReset;
        if (message->ioResult_ == kErrConnectionReset)
            reset_.store(true);
    }
    receiveLock.unlock(info);
    // A refused message (over the cap, out of sequence) or a reset ends the
    // connection, and the peer learns of it.
    if (channelEnded && state.load() == IPC_OPEN)
        shutdown(info, false);
    return received;
}

// The abortive end. It only tries the lock because clear, run by the lock's holder, may be waiting
// for the control thread; if that thread waited for the lock here, neither would go on. When the
// lock is taken a teardown is usually under way, and the call returns without waiting for it.
void IpcSocket::shutdown(ExecutionInfo* info, bool fromControlThread) {
    if (stateLock.tryLock(info) != 0)
        return;
    const Ipc_Connection_Status_e s = state.load();
    // Relies on the order of the enum: binding to open (0 to 4) can still be ended, while 5 to 7
    // mean that the end is under way or done.
    if (s < IPC_SHUTTING_DOWN) {
        info->add(false, ZVN_HERE, 3, 78998, nullptr, 0, "shutdown, the connection %s is %s",
                  localName_.c_str(), ipcStatusWord(s));
        // Set before the state changes, so that a receive which sees the socket no longer open
        // also sees the reset.
        if (s == IPC_OPEN)
            reset_.store(true);
        state.store(IPC_SHUTTING_DOWN);
        clear(info, fromControlThread);
    }
    stateLock.unlock(info);
}

// The orderly end, with the same try-lock as shutdown and for the same reason. reset_ is left
// alone, so reads end with 0 bytes.
void IpcSocket::close(ExecutionInfo* info, bool fromControlThread) {
    if (stateLock.tryLock(info) != 0)
        return;
    const Ipc_Connection_Status_e s = state.load();
    if (s < IPC_SHUTTING_DOWN) {
        // An open connection alone closes in order. One still in its handshake, say IPC_CONNECTING
        // (2), is shut down instead.
        state.store(s == IPC_OPEN ? IPC_CLOSING : IPC_SHUTTING_DOWN);
        clear(info, fromControlThread);
    }
    stateLock.unlock(info);
}

// The common teardown. The caller holds stateLock and has already stored IPC_CLOSING or
// IPC_SHUTTING_DOWN, which chooses between the orderly and the abortive way. It copes with a
// half-made connection: each object is checked before it is touched.
void IpcSocket::clear(ExecutionInfo* info, bool fromControlThread) {
    const Ipc_Connection_Status_e s = state.load();
    // 1. Wake the control thread (its semaphore is closed only once it has ended).
    if (exitSemaphore.isOpen() && !fromControlThread && !exitSemaphore.unlock(info))
        info->add(false, ZVN_HERE, 3, 78981, nullptr, 0,
                  "error unlocking close connection control thread semaphore for %s",
                  localName_.c_str());
    // 2. An orderly close releases the own control mutex, which closes the
    //    peer; an abortive one closes it owned, which the peer sees abandoned.
    const bool ownOpen = ownMutex.mutex.isOpen();
    // Skipped on the control thread, whose close answers a peer that has already released its own
    // mutex.
    if (ownOpen && !fromControlThread && s == IPC_CLOSING && !ownMutex.release(info))
        info->add(false, ZVN_HERE, 3, 78981, nullptr, 0,
                  "error unlocking local thread control mutex for connection %s",
                  localName_.c_str());
    if (ownOpen && !ownMutex.close(info))
        info->add(false, ZVN_HERE, 3, 78982, nullptr, 0,
                  "error closing connection control mutex for %s", localName_.c_str());
    // 3. Wait for the control thread's end.
    if (!fromControlThread)
        waitControlEnd();
    // The control thread waits on this semaphore and on the peer's mutex, so both are closed after
    // its end; when it runs clear itself, its wait is already over.
    if (exitSemaphore.isOpen() && !exitSemaphore.close(info))
        info->add(false, ZVN_HERE, 3, 78982, nullptr, 0,
                  "error unlocking exit connection control thread semaphore for %s",
                  localName_.c_str());
    // 4.
    if (peerMutex.isOpen() && !peerMutex.close(info))
        info->add(false, ZVN_HERE, 3, 78983, nullptr, 0,
                  "error closing remote connection control mutex for %s", localName_.c_str());
    // 5. End the channels (which wakes a running send or receive).
    struct Entry {
        IpcSimplex* channel;
        const char* text;
    } entries[] = {{listenerChannel, "shutdown, the connection %s is %s"},
                   {localChannel, "shutdown, the local connection %s is %s"},
                   {remoteChannel, "shutdown, the remote connection %s is %s"}};
    // Channels are ended before the IO locks are taken. The other way round, clear would sit
    // behind a running send or receive for as long as that call's own time limit.
    for (const Entry& e : entries) {
        if (!e.channel)
            continue;
        if (s == IPC_CLOSING) {
            e.channel->close(info);
        } else {
            info->add(false, ZVN_HERE, 3, 78999, nullptr, 0, e.text, e.channel->name,
                      ipcStatusWord(s));
            e.channel->shutdown(info);
        }
    }
    // 6. No send or receive runs from here on, nor starts again.
    if (!sendLockHeld_) {
        sendLock.lock(info, ZVN_INFINITE);
        sendLockHeld_ = true;
    }
    if (!receiveLockHeld_) {
        receiveLock.lock(info, ZVN_INFINITE);
        receiveLockHeld_ = true;
    }
    // 7.
    {
        // The IO locks keep send and receive away, but canSend and sendsAtOnce look at the
        // channels without them; this mutex covers those two.
        std::lock_guard<std::mutex> g(channelsMutex_);
        delete listenerChannel;
        delete localChannel;
        delete remoteChannel;
        listenerChannel = localChannel = remoteChannel = nullptr;
    }
    // Stored last, since the destructor takes IPC_CLOSED to mean that nothing is left to tear
    // down.
    state.store(IPC_CLOSED);
}
