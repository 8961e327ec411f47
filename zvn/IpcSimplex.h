// A one-way message channel between two processes over one shared region: a
// 20-byte header and a data area, a "message available" semaphore and a "send
// permission" semaphore. The receiving side creates the channel and grants one
// permission per message (or slice); the sending side waits for it, writes the
// region and signals the message. Plain messages fit the data area; sliced
// messages of any length up to kMaxSlicedTotal travel in area-sized pieces.
//
// Region layout (little-endian, no padding): type (int32) at 0, length (uint64)
// at 4, sequence (uint64) at 12, data from 20. A slice after the first has no
// header and may use the whole region.
#pragma once

#include "zvn/IpcLock.h"
#include "zvn/IpcSemaphore.h"
#include "zvn/IpcSharedMemory.h"

#include <atomic>
#include <cstdint>

struct Message_s;

enum Ipc_Simplex_Message_e : int32_t {
    IPC_MSG_CONNECT = 0, // connection request to a listener
    IPC_MSG_OK = 2,      // handshake answer
    IPC_MSG_DATA = 3,    // first slice of a sliced message
    IPC_MSG_CLOSE = 4,   // stop request to a listener
};

enum Ipc_Connection_Status_e : int32_t {
    IPC_BINDING = 0,
    IPC_ACCEPTING = 1,
    IPC_CONNECTING = 2,
    IPC_OPENING = 3,
    IPC_OPEN = 4,
    IPC_SHUTTING_DOWN = 5,
    IPC_CLOSING = 6,
    IPC_CLOSED = 7,
};

// The word printed for a state in reports ("unknown status" for other values).
const char* ipcStatusWord(int status);

class IpcSimplex : public IpcSharedMemory {
public:
    static constexpr uint64_t kHeaderSize = 20;
    // Largest sliced message a receiver accepts (the framing layer's cap).
    static constexpr uint64_t kMaxSlicedTotal = 64ull * 1024 * 1024;
    // How long a sender that holds a permission may take to signal its message
    // before it is taken for dead.
    static constexpr DWORD kSenderGraceMs = 1000;

    struct HEADER {
        int32_t type = 0;
        uint64_t length = 0;
        uint64_t sequence = 0;
    };

    // Scope guard of one send or receive: try-locks the IO lock.
    class NEW_IO {
    public:
        NEW_IO(ExecutionInfo* info, IpcSimplex* channel, int direction);
        virtual ~NEW_IO();
        NEW_IO(const NEW_IO&) = delete;
        NEW_IO& operator=(const NEW_IO&) = delete;
        bool taken() const { return channel != nullptr; }

        IpcTryLocker* locker;
        IpcSimplex* channel = nullptr;
    };

    IpcSimplex();
    ~IpcSimplex() override;

    bool open(ExecutionInfo* info, bool create, const char* name, uint64_t areaSize,
              bool fileBacked);
    // One plain message of at most the data area.
    bool send(ExecutionInfo* info, const void* data, uint64_t length, DWORD timeoutMs, int type);
    // One plain message into buffer (bufferSize bytes; a longer message is
    // refused); *length gets its length and headerType() its type.
    bool receive(ExecutionInfo* info, void* buffer, uint64_t bufferSize, uint64_t* length,
                 DWORD timeoutMs);
    bool sendSliced(ExecutionInfo* info, Message_s* message, DWORD timeoutMs);
    // One sliced message into the message's buffer. True with nothing read when
    // the channel was closed in order with no message pending; a channel shut
    // down, or closed in the middle of a message, fails with 64.
    bool receiveSliced(ExecutionInfo* info, Message_s* message, DWORD timeoutMs);
    void shutdown(ExecutionInfo* info);
    void close(ExecutionInfo* info);
    void clear(ExecutionInfo* info);

    // A listener's channel, which any process may send on. Every sender opens
    // it afresh, so only connection requests (which carry the sequence without
    // advancing it) are taken: a message of any other type is refused and
    // changes nothing, and the next request is served. A receive without a
    // time limit also recovers a permission taken by a sender that died before
    // it signalled its message.
    void setListener(bool on) { listener = on; }

    Ipc_Connection_Status_e status() const { return state.load(); }
    int headerType() const { return header.type; }
    uint64_t dataAreaSize() const { return areaSize; }
    // Whether a sliced message of `size` bytes would go at once: the channel is
    // open, the receiver has granted its permission and the message fits one
    // slice, so that sendSliced neither waits nor takes a second permission.
    // With waitMs, a permission not granted yet is awaited that long (watched,
    // not taken); no other send may run meanwhile.
    bool sendsAtOnce(uint64_t size, DWORD waitMs = 0);
    const char* channelName() const { return channel; }

    std::atomic<uint64_t> sequence{0};
    uint64_t areaSize = 0;
    IpcLockRW stateLock;
    std::atomic<int> ioDirection{0};
    IpcLockRW ioLock;
    IpcSemaphore available;  // message-available
    IpcSemaphore permission; // send-permission
    HEADER header;
    std::atomic<Ipc_Connection_Status_e> state{IPC_CLOSED};

private:
    // Waits for the message signal after a permission was granted: 0 signalled,
    // 1 timed out with the permission taken back, 2 timed out with the
    // permission lost to a sender that never signalled, 3 failure.
    int awaitMessage(ExecutionInfo* info, DWORD timeoutMs);
    bool sendSlicedIo(ExecutionInfo* info, Message_s* message, DWORD timeoutMs, bool* outOfStep);
    bool receiveSlicedIo(ExecutionInfo* info, Message_s* message, DWORD timeoutMs, bool* outOfStep);
    // A receive's wait ended with the channel no longer open (state s): true
    // when a message signalled before an orderly close is read all the same,
    // else false with *result the receive's answer (true: ended with nothing).
    bool readsAfterEnd(ExecutionInfo* info, Ipc_Connection_Status_e s, bool first, bool* result);
    // Reads and checks the header of a sliced message's first slice, advances
    // the sequence and sizes the message's buffer for the whole message.
    bool takeFirstHeader(ExecutionInfo* info, Message_s* message, bool* outOfStep);
    bool writeHeader(ExecutionInfo* info);
    bool readHeader(ExecutionInfo* info);
    void shutdownLocked(ExecutionInfo* info);

    char channel[254];
    bool listener = false;
    bool ioHeld = false; // clear took the IO lock for good
};
