/*
 * Carries messages one way between two processes through one shared region and two semaphores. The
 * receiver grants permission; the sender waits for it, writes into the region and signals
 * available; the receiver then copies the bytes out, so the region holds one piece at a time. The
 * plain send and receive move a message in one piece, the sliced pair over several rounds. A
 * running operation holds the IO lock and records its direction, by which clear wakes it before
 * closing anything. Sequence numbers, from 0 at each end, show whether both are in step.
 */
#include "zvn/IpcSimplex.h"

#include "zvn/message.h"

#include "platform/errors.h"
#include "platform/named_object.h"
#include "platform/os.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Steps of a wait without a time limit that watches for a lost permission.
constexpr DWORD kRecoverStepMs = 250;

// Error number of a connection ended by its peer's death or an abortive
// shutdown (as a reset TCP connection).
constexpr int kErrConnectionReset = static_cast<int>(platform::kErrNetnameDeleted);

// Lays the header out lowest byte first: type in bytes 0 to 3, length in 4 to 11, sequence in 12
// to 19. A length of 300 (0x12C) is stored as 2C 01 and six zero bytes. The layout depends on
// neither the padding of HEADER nor the machine's byte order, and decode has to mirror it.
void encode(const IpcSimplex::HEADER& h, unsigned char out[IpcSimplex::kHeaderSize]) {
    uint32_t type = static_cast<uint32_t>(h.type);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(type >> (8 * i));
    for (int i = 0; i < 8; ++i) {
        out[4 + i] = static_cast<unsigned char>(h.length >> (8 * i));
        out[12 + i] = static_cast<unsigned char>(h.sequence >> (8 * i));
    }
}

void decode(const unsigned char in[IpcSimplex::kHeaderSize], IpcSimplex::HEADER* h) {
    uint32_t type = 0;
    uint64_t length = 0, sequence = 0;
    for (int i = 0; i < 4; ++i)
        type |= static_cast<uint32_t>(in[i]) << (8 * i);
    for (int i = 0; i < 8; ++i) {
        length |= static_cast<uint64_t>(in[4 + i]) << (8 * i);
        sequence |= static_cast<uint64_t>(in[12 + i]) << (8 * i);
    }
    h->type = static_cast<int32_t>(type);
    h->length = length;
    h->sequence = sequence;
}

bool knownType(int32_t type) {
    return type == IPC_MSG_CONNECT || type == IPC_MSG_OK || type == IPC_MSG_DATA ||
           type == IPC_MSG_CLOSE;
}

} // namespace

const char* ipcStatusWord(int status) {
    switch (status) {
    case IPC_BINDING:
        return "binding";
    case IPC_ACCEPTING:
        return "accepting";
    case IPC_CONNECTING:
        return "connecting";
    case IPC_OPENING:
        return "oppening";
    case IPC_OPEN:
        return "openned";
    case IPC_SHUTTING_DOWN:
        return "shuting down";
    case IPC_CLOSING:
        return "closing";
    case IPC_CLOSED:
        return "closed";
    default:
        return "unknown status";
    }
}

// ---- NEW_IO ------------------------------------------------------------------------

IpcSimplex::NEW_IO::NEW_IO(ExecutionInfo* info, IpcSimplex* channel_, int direction) {
    // Makes one attempt without waiting. The channel is stored after the lock is won, so that the
    // destructor of a failed attempt does not clear the direction of the operation that holds the
    // lock.
    locker = new IpcTryLocker(info, &channel_->ioLock);
    if (locker->result != 0) {
        info->add(false, ZVN_HERE, 3, 78999, nullptr, 0, "error waiting IO locker");
        return;
    }
    channel = channel_;
    channel->ioDirection.store(direction);
}

IpcSimplex::NEW_IO::~NEW_IO() {
    // Cleared while the lock is still held; after the delete it could wipe out the direction of
    // the next operation.
    if (channel)
        channel->ioDirection.store(0);
    delete locker;
}

// ---- IpcSimplex -------------------------------------------------------------------

IpcSimplex::IpcSimplex() {
    channel[0] = '\0';
}

IpcSimplex::~IpcSimplex() {
    ExecutionInfo info;
    // Waits for the state lock, where shutdown and close give up when it is busy, because the
    // members must not go away under a clear that is still running.
    stateLock.lock(&info, ZVN_INFINITE);
    if (state.load() != IPC_CLOSED) {
        info.add(false, ZVN_HERE, 3, 78100, nullptr, 0,
                 "IpcSimplex destructor, the connection %s is shutting down", name);
        state.store(IPC_SHUTTING_DOWN);
        clear(&info);
    }
    stateLock.unlock(&info);
    permission.close(&info);
    available.close(&info);
    if (ioHeld)
        ioLock.unlock(&info);
    IpcSharedMemory::close(&info);
}

bool IpcSimplex::open(ExecutionInfo* info, bool create, const char* name_, uint64_t areaSize_,
                      bool fileBacked_) {
    if (state.load() != IPC_CLOSED) {
        info->add(false, ZVN_HERE, 3, 78101, nullptr, 0,
                  "open error, the connection %s isn't closed", name);
        return false;
    }
    const char* verb = create ? "creating" : "opening";
    const char* shown = name_ ? name_ : "";
    sequence = 0;
    state.store(IPC_OPENING);
    areaSize = areaSize_;
    std::snprintf(channel, sizeof channel, "%s", shown);
    // The region is one header larger than areaSize. The limit is tested by subtraction first,
    // since the sum could wrap for a huge value and ask for a small region.
    if (areaSize_ > IpcSharedMemory::kMaxRegionSize - kHeaderSize ||
        !IpcSharedMemory::open(info, create, fileBacked_, name_, areaSize_ + kHeaderSize)) {
        info->add(false, ZVN_HERE, 3, 78102, nullptr, 0, "error, %s connection %s", verb, shown);
        return false;
    }
    char semName[254];
    // The suffix adds 12 characters and a semaphore name may have 237, so a channel name of more
    // than 225 characters gets its region and then fails here.
    std::snprintf(semName, sizeof semName, "%s_SIMPLEX_RCV", shown);
    // Both semaphores start at 0: no message is waiting, and no sender may write before a receive
    // has granted permission.
    bool ok =
        create ? available.create(info, semName, 0, true) : available.open(info, semName, true);
    if (!ok) {
        info->add(false, ZVN_HERE, 3, 78104, nullptr, 0,
                  "error, %s receive semaphore for connection %s", verb, shown);
        shutdown(info);
        return false;
    }
    std::snprintf(semName, sizeof semName, "%s_SIMPLEX_SND", shown);
    ok = create ? permission.create(info, semName, 0, true) : permission.open(info, semName, true);
    if (!ok) {
        info->add(false, ZVN_HERE, 3, 78105, nullptr, 0,
                  "error, %s send semaphore for connection %s", verb, shown);
        shutdown(info);
        return false;
    }
    state.store(IPC_OPEN);
    return true;
}

// Tells whether a message of size bytes fits one slice and has its permission waiting. Nothing is
// reserved: another sender may take the permission before the caller's own send.
bool IpcSimplex::sendsAtOnce(uint64_t size, DWORD waitMs) {
    if (state.load() != IPC_OPEN || size == 0 || size > areaSize - kHeaderSize)
        return false;
    const platform::NamedSemaphore* granted = permission.nativeHandle();
    if (granted && granted->count() > 0)
        return true;
    if (waitMs == 0)
        return false;
    // Under the IO lock, so that a clear wakes this wait and closes nothing
    // under it. The permission is only watched, never taken: a receiver whose
    // time runs out meanwhile takes it back as if no sender had come.
    ExecutionInfo scratch;
    NEW_IO io(&scratch, this, 1);
    platform::NamedSemaphore* watched = permission.nativeHandle();
    // The state is read again after the wait because a clear ends it with the same post as a
    // receiver's grant.
    return io.taken() && watched && watched->wait_posted(waitMs) && state.load() == IPC_OPEN;
}

bool IpcSimplex::writeHeader(ExecutionInfo* info) {
    unsigned char raw[kHeaderSize];
    encode(header, raw);
    return write(info, raw, 0, kHeaderSize);
}

// Decodes one private copy of the region, so the values a receiver checks are those it uses
// afterwards, even if the peer changes the region meanwhile. A failed read leaves header as it
// was.
bool IpcSimplex::readHeader(ExecutionInfo* info) {
    unsigned char raw[kHeaderSize];
    if (!read(info, raw, 0, kHeaderSize))
        return false;
    decode(raw, &header);
    return true;
}

// Waits for a message signal after the caller has granted permission. It gives 0 when signalled,
// or when a listener's state changed; 1 on a timeout with the permission taken back; 2 on a
// timeout while a sender has the permission; 3 on failure. The caller must check the state after
// 0, since a clear wakes this wait with a signal of its own.
int IpcSimplex::awaitMessage(ExecutionInfo* info, DWORD timeoutMs) {
    const bool infinite = timeoutMs == ZVN_INFINITE;
    if (infinite && !listener)
        return available.lock(info, ZVN_INFINITE) == 0 ? 0 : 3;
    const uint64_t start = platform::monotonic_ms();
    uint64_t heldSince = 0;
    for (;;) {
        DWORD step = infinite ? kRecoverStepMs : timeoutMs;
        // A finite wait goes through the loop once, as each branch below returns for it, so step
        // is the timeout less the time since start. The comparison gives 0 where the subtraction
        // would wrap.
        if (!infinite) {
            const uint64_t elapsed = platform::monotonic_ms() - start;
            step = elapsed >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - elapsed);
        }
        const int r = available.lock(info, step);
        if (r == 0)
            return 0;
        if (r != 1)
            return 3;
        ExecutionInfo scratch;
        if (!infinite) {
            // Take the permission back, so that a late sender never writes the
            // region while no receive waits for it (or while the next one still
            // copies the previous message out).
            if (permission.tryLock(&scratch) == 0)
                return 1;
            // A sender holds it and is writing: its signal follows at once
            // unless it died meanwhile.
            const int late = available.lock(info, kSenderGraceMs);
            if (late == 0)
                return 0;
            // On 2 the permission has gone to a sender that did not signal; receiveSlicedIo takes
            // this as the ends being out of step, receive as a plain timeout.
            return late == 1 ? 2 : 3;
        }
        // Without a time limit: a sender that died while it held the permission
        // would leave this wait for ever, so a permission taken and not
        // signalled within the grace is granted again.
        const uint64_t now = platform::monotonic_ms();
        // Getting the permission shows that no sender has it, so it is put back at once and the
        // clock is reset. Otherwise the first such pass notes the time, and a later pass more than
        // kSenderGraceMs after it grants again.
        if (permission.tryLock(&scratch) == 0) {
            permission.unlock(info);
            heldSince = 0;
        } else if (heldSince == 0) {
            heldSince = now;
        } else if (now - heldSince > kSenderGraceMs) {
            info->add(false, ZVN_HERE, 3, 78128, nullptr, 0,
                      "receive, a sender took the permission of connection %s and never "
                      "signalled its message, permission granted again",
                      name);
            permission.unlock(info);
            heldSince = 0;
        }
        if (state.load() != IPC_OPEN)
            return 0; // let the caller see the state
    }
}

// Sends one message in one piece, in a fixed order: permission before writing, since the receiver
// may still be reading the previous message; the state after the wait, since a clear wakes it with
// a permission of its own; the signal last, since the receiver reads as soon as it arrives. The
// timeout limits the wait for permission.
bool IpcSimplex::send(ExecutionInfo* info, const void* data, uint64_t length, DWORD timeoutMs,
                      int type) {
    NEW_IO io(info, this, 1);
    if (!io.taken()) {
        info->add(false, ZVN_HERE, 3, 78110, nullptr, 0,
                  "send error waiting IO locker on connection %s", name);
        return false;
    }
    // Checked before any wait, so that a message too long for the area neither
    // takes a permission nor consumes a sequence number.
    if (length > areaSize) {
        info->add(false, ZVN_HERE, 3, 78115, nullptr, 0,
                  "error sending message data on connection %s", name);
        return false;
    }
    const int r = permission.lock(info, timeoutMs);
    if (r != 0) {
        if (r == 1)
            info->add(false, ZVN_HERE, 3, 78111, nullptr, 0,
                      "send exited by time out on connection %s", name);
        else
            info->add(false, ZVN_HERE, 3, 78112, nullptr, 0,
                      "send error locking send semaphore on connection %s", name);
        return false;
    }
    const Ipc_Connection_Status_e s = state.load();
    if (s >= IPC_SHUTTING_DOWN) {
        info->add(false, ZVN_HERE, 3, 78113, nullptr, 0, "send error, the connection %s is %s",
                  name, ipcStatusWord(s));
        return false;
    }
    header.type = type;
    header.length = length;
    header.sequence = sequence;
    // A connection request carries the current number without using it up, and receive counts by
    // the same rule. From 0, a request and two data messages carry 0, 0 and 1.
    if (type != IPC_MSG_CONNECT)
        ++sequence;
    if (!writeHeader(info)) {
        info->add(false, ZVN_HERE, 3, 78114, nullptr, 0,
                  "error sending message header on connection %s", name);
        return false;
    }
    if (length > 0 && !write(info, data, kHeaderSize, length)) {
        info->add(false, ZVN_HERE, 3, 78115, nullptr, 0,
                  "error sending message data on connection %s", name);
        return false;
    }
    if (!available.unlock(info)) {
        info->add(false, ZVN_HERE, 3, 78115, nullptr, 0,
                  "error releasing receive semaphore on connection %s", name);
        return false;
    }
    return true;
}

// Takes one message into the caller's buffer. The permission is granted first because the sender
// cannot write without it, and the header is checked whole before any data are copied.
bool IpcSimplex::receive(ExecutionInfo* info, void* buffer, uint64_t bufferSize, uint64_t* length,
                         DWORD timeoutMs) {
    NEW_IO io(info, this, 2);
    if (!io.taken()) {
        info->add(false, ZVN_HERE, 3, 78120, nullptr, 0,
                  "receive error waiting IO locker on connection %s", name);
        return false;
    }
    if (!permission.unlock(info)) {
        info->add(false, ZVN_HERE, 3, 78121, nullptr, 0,
                  "error releasing send semaphore on connection %s", name);
        return false;
    }
    const int r = awaitMessage(info, timeoutMs);
    if (r != 0) {
        if (r == 1 || r == 2)
            info->add(false, ZVN_HERE, 3, 78122, nullptr, 0,
                      "receive exited by time out on connection %s", name);
        else
            info->add(false, ZVN_HERE, 3, 78123, nullptr, 0,
                      "error locking receive semaphore on connection %s", name);
        return false;
    }
    // Woken by a close or shutdown: the region holds nothing for this receive.
    const Ipc_Connection_Status_e s = state.load();
    if (s != IPC_OPEN) {
        info->add(false, ZVN_HERE, 3, 78129, nullptr, 0, "receive error, the connection %s is %s",
                  name, ipcStatusWord(s));
        return false;
    }
    if (!readHeader(info)) {
        info->add(false, ZVN_HERE, 3, 78124, nullptr, 0,
                  "error reading message header on connection %s", name);
        return false;
    }
    // The peer wrote this length, so it is held against both limits: areaSize keeps the copy
    // inside the region, bufferSize inside the caller's memory.
    if (header.length > areaSize || header.length > bufferSize) {
        info->add(false, ZVN_HERE, 3, 78125, nullptr, 0,
                  "receive error, the size is greater the reserved area on connection %s", name);
        return false;
    }
    // A listener takes connection requests only; another message is refused
    // before it can advance the sequence that every later request must carry.
    if (listener && header.type != IPC_MSG_CONNECT) {
        info->add(false, ZVN_HERE, 3, 78119, nullptr, 0,
                  "receive error, a message of type %d isn't a connection request on listener %s",
                  static_cast<int>(header.type), name);
        return false;
    }
    // Every type is checked, a connection request too (without advancing), so
    // that a stale or foreign header is never taken for a message.
    if (!knownType(header.type) || header.sequence != sequence) {
        const unsigned long informed = static_cast<unsigned long>(header.sequence);
        const unsigned long expected = static_cast<unsigned long>(sequence);
        info->add(false, ZVN_HERE, 3, 78126, nullptr, 0,
                  "error reading message data on connection %s, the sequence mismatch, informed "
                  "%lu, expected %lu",
                  name, informed, expected);
        return false;
    }
    if (header.type != IPC_MSG_CONNECT)
        ++sequence;
    *length = header.length;
    if (header.length > 0 && !read(info, buffer, kHeaderSize, header.length)) {
        info->add(false, ZVN_HERE, 3, 78127, nullptr, 0,
                  "error reading message data on connection %s", name);
        return false;
    }
    return true;
}

bool IpcSimplex::sendSliced(ExecutionInfo* info, Message_s* message, DWORD timeoutMs) {
    // A channel left out of step is shut down once the operation has let go of
    // the IO lock (the clear waits for it).
    bool outOfStep = false;
    const bool sent = sendSlicedIo(info, message, timeoutMs, &outOfStep);
    if (outOfStep)
        shutdown(info);
    return sent;
}

bool IpcSimplex::receiveSliced(ExecutionInfo* info, Message_s* message, DWORD timeoutMs) {
    bool outOfStep = false;
    const bool received = receiveSlicedIo(info, message, timeoutMs, &outOfStep);
    if (outOfStep)
        shutdown(info);
    return received;
}

// Repeats permission, write and signal until the message is out. With areaSize 1000 and a 20-byte
// header, 2500 bytes go as slices of 980, 1000 and 520, because the first slice shares its round
// with the header. An empty message skips the loop and gives true with 0 bytes transferred and
// nothing signalled.
bool IpcSimplex::sendSlicedIo(ExecutionInfo* info, Message_s* message, DWORD timeoutMs,
                              bool* outOfStep) {
    Ipc_Connection_Status_e s = state.load();
    if (s != IPC_OPEN) {
        info->add(false, ZVN_HERE, 3, 78130, nullptr, 0, "send error, the connection %s is %s",
                  name, ipcStatusWord(s));
        return false;
    }
    NEW_IO io(info, this, 1);
    if (!io.taken()) {
        info->add(false, ZVN_HERE, 3, 78131, nullptr, 0,
                  "send error waiting IO locker on connection %s", name);
        return false;
    }
    const uint64_t total = message->bufferSize_;
    if (total > kMaxSlicedTotal) {
        info->add(false, ZVN_HERE, 3, 78138, nullptr, 0,
                  "send error, the message of %llu bytes is greater than %llu on connection %s",
                  static_cast<unsigned long long>(total),
                  static_cast<unsigned long long>(kMaxSlicedTotal), name);
        return false;
    }
    uint64_t sent = 0, remaining = total;
    while (remaining > 0) {
        // The timeout applies to each slice anew, so a long message may take many times as long.
        const int r = permission.lock(info, timeoutMs);
        if (r != 0) {
            if (r == 1)
                info->add(false, ZVN_HERE, 3, 78132, nullptr, 0, "send timeout on connection %s",
                          name);
            else
                info->add(false, ZVN_HERE, 3, 78133, nullptr, 0,
                          "send error when locking send semaphore on connection %s", name);
            // The receiver holds part of the message: the ends are out of step.
            if (sent > 0)
                *outOfStep = true;
            return false;
        }
        s = state.load();
        if (s != IPC_OPEN) {
            info->add(false, ZVN_HERE, 3, 78134, nullptr, 0, "send error, the connection %s is %s",
                      name, ipcStatusWord(s));
            return false;
        }
        uint64_t offset, slice;
        if (sent == 0) {
            header.type = IPC_MSG_DATA;
            header.length = remaining;
            // One number for each message, not for each slice: later slices carry no header and
            // are known by their order alone.
            header.sequence = sequence++;
            if (!writeHeader(info)) {
                info->add(false, ZVN_HERE, 3, 78135, nullptr, 0,
                          "error sending message header on connection %s", name);
                return false;
            }
            offset = kHeaderSize;
            slice = std::min(areaSize - kHeaderSize, remaining);
        } else {
            offset = 0;
            slice = std::min(areaSize, remaining);
        }
        if (slice > 0 && !write(info, message->buffer_ + sent, offset, slice)) {
            info->add(false, ZVN_HERE, 3, 78136, nullptr, 0,
                      "error sending message data on connection %s", name);
            return false;
        }
        if (!available.unlock(info)) {
            info->add(false, ZVN_HERE, 3, 78137, nullptr, 0,
                      "send error releasing remote receive permission semaphore on connection %s",
                      name);
            return false;
        }
        sent += slice;
        remaining -= slice;
    }
    message->bytesTransferred_ = sent;
    message->ioResult_ = 0;
    return true;
}

// Decides what a receive does when it is woken on a channel that is no longer open. True means
// that a whole message waits and the caller goes on to read it. False means that the caller
// returns *result at once: true for an orderly end without a message, false for a reset.
bool IpcSimplex::readsAfterEnd(ExecutionInfo* info, Ipc_Connection_Status_e s, bool first,
                               bool* result) {
    // An orderly close delivers a message that was signalled before it and ends
    // with nothing otherwise; a shutdown, or a close in the middle of a message,
    // is a reset.
    if (s == IPC_CLOSING && first) {
        ExecutionInfo scratch;
        const HEADER seen = header;
        // Only a message that fits one slice is still delivered, since no further slices are
        // exchanged after a close. The region is still mapped because the clear waits for the IO
        // lock that this receive holds.
        if (readHeader(&scratch) && header.type == IPC_MSG_DATA && header.sequence == sequence &&
            header.length <= areaSize - kHeaderSize)
            return true;
        header = seen;
        *result = true;
        return false;
    }
    info->add(false, ZVN_HERE, 3, kErrConnectionReset, nullptr, 0,
              "receive error, the connection %s is %s", name, ipcStatusWord(s));
    *result = false;
    return false;
}

bool IpcSimplex::takeFirstHeader(ExecutionInfo* info, Message_s* message, bool* outOfStep) {
    if (!readHeader(info)) {
        info->add(false, ZVN_HERE, 3, 78146, nullptr, 0,
                  "receive error, reading message header on connection %s", name);
        return false;
    }
    // The peer's header is checked whole before any buffer is sized or the
    // sequence advances.
    if (header.type != IPC_MSG_DATA || header.sequence != sequence) {
        const unsigned long informed = static_cast<unsigned long>(header.sequence);
        const unsigned long expected = static_cast<unsigned long>(sequence);
        info->add(false, ZVN_HERE, 3, 78147, nullptr, 0,
                  "error reading message data on connection %s, the sequence mismatch, "
                  "informed %lu, expected %lu",
                  name, informed, expected);
        *outOfStep = true;
        return false;
    }
    // The length goes to setBuffer below, so the peer's value is limited first. A sliced send of
    // zero bytes writes no header, so 0 does not come from one.
    if (header.length == 0 || header.length > kMaxSlicedTotal) {
        info->add(false, ZVN_HERE, 3, 78145, nullptr, 0,
                  "receive error, the message of %llu bytes is out of bounds on connection %s",
                  static_cast<unsigned long long>(header.length), name);
        *outOfStep = true;
        return false;
    }
    ++sequence;
    message->setBuffer(header.length);
    return true;
}

bool IpcSimplex::receiveSlicedIo(ExecutionInfo* info, Message_s* message, DWORD timeoutMs,
                                 bool* outOfStep) {
    // A channel that is not open gives true with the message untouched, so the result alone does
    // not tell a caller that a message has arrived.
    if (state.load() != IPC_OPEN)
        return true;
    NEW_IO io(info, this, 2);
    if (!io.taken()) {
        info->add(false, ZVN_HERE, 3, 78141, nullptr, 0,
                  "receive error waiting IO locker on connection %s", name);
        return false;
    }
    // The ones are placeholders that let the loop start before the length is known; the first
    // header replaces them.
    uint64_t received = 0, total = 1, remaining = 1;
    bool first = true;
    while (received < total) {
        // Each slice needs its own grant, which also tells the sender that the previous slice has
        // been copied out.
        if (!permission.unlock(info)) {
            info->add(false, ZVN_HERE, 3, 78142, nullptr, 0,
                      "receive, error releasing remote send permission semaphore on connection %s",
                      name);
            return false;
        }
        const int r = awaitMessage(info, timeoutMs);
        if (r != 0) {
            if (r == 3) {
                info->add(false, ZVN_HERE, 3, 78144, nullptr, 0,
                          "receive, error locking receive semaphore on connection %s", name);
            } else {
                info->add(false, ZVN_HERE, 3, 78143, nullptr, 0,
                          "receive time out on connection %s", name);
            }
            // Part of a message, or a permission lost with its sender: the ends
            // are out of step.
            if (!first || r == 2)
                *outOfStep = true;
            return false;
        }
        // Woken by a close or shutdown.
        const Ipc_Connection_Status_e s = state.load();
        bool ended = false;
        if (s != IPC_OPEN && !readsAfterEnd(info, s, first, &ended))
            return ended;
        uint64_t offset = 0, slice;
        if (first) {
            if (!takeFirstHeader(info, message, outOfStep))
                return false;
            total = remaining = header.length;
            offset = kHeaderSize;
            // Slice sizes are computed at each end and not transmitted, so both ends have to use
            // the same areaSize or the slices no longer match.
            slice = std::min(areaSize - kHeaderSize, remaining);
            first = false;
        } else {
            slice = std::min(areaSize, remaining);
        }
        if (slice > 0 && !read(info, message->buffer_ + received, offset, slice)) {
            info->add(false, ZVN_HERE, 3, 78148, nullptr, 0,
                      "receive error, reading message data on connection %s", name);
            *outOfStep = true;
            return false;
        }
        received += slice;
        remaining -= slice;
    }
    message->bytesTransferred_ = received;
    return true;
}

// The caller must hold the state lock. Once a close or shutdown has begun nothing more is done, so
// clear is not run again.
void IpcSimplex::shutdownLocked(ExecutionInfo* info) {
    const Ipc_Connection_Status_e s = state.load();
    if (s >= IPC_SHUTTING_DOWN)
        return;
    info->add(false, ZVN_HERE, 3, 78198, nullptr, 0, "shutdown, the connection %s is %s", name,
              ipcStatusWord(s));
    state.store(IPC_SHUTTING_DOWN);
    clear(info);
}

void IpcSimplex::shutdown(ExecutionInfo* info) {
    // Does not wait for the state lock: when it is busy, the call returns with nothing done.
    if (stateLock.tryLock(info) != 0)
        return;
    shutdownLocked(info);
    stateLock.unlock(info);
}

void IpcSimplex::close(ExecutionInfo* info) {
    if (stateLock.tryLock(info) != 0)
        return;
    const Ipc_Connection_Status_e s = state.load();
    if (s < IPC_SHUTTING_DOWN) {
        // Only an open channel ends in an orderly way; one still being opened or connected is shut
        // down. A waiting receive gets its result from this difference in readsAfterEnd.
        state.store(s == IPC_OPEN ? IPC_CLOSING : IPC_SHUTTING_DOWN);
        clear(info);
    }
    stateLock.unlock(info);
}

// The caller has stored the ending status and holds the state lock. The IO lock is won before the
// semaphores and the region are closed, since a running operation would otherwise use a closed
// semaphore or unmapped memory.
void IpcSimplex::clear(ExecutionInfo* info) {
    const Ipc_Connection_Status_e s = state.load();
    if (s != IPC_CLOSING)
        info->add(false, ZVN_HERE, 3, 78180, nullptr, 0,
                  "shutdown in progress, the connection %s is %s", name, ipcStatusWord(s));
    // The running operation is woken until it lets go of the IO lock.
    ExecutionInfo scratch;
    DWORD delay = 1, waited = 0;
    // Each pass posts the semaphore that the running operation waits on and then sleeps. The loop
    // has no overall limit and ends when the lock is won; a lock kept from an earlier clear skips
    // it.
    while (!ioHeld && ioLock.tryLock(&scratch) != 0) {
        const int direction = ioDirection.load();
        if (direction == 2 && available.isOpen() && !available.unlock(&scratch))
            info->add(false, ZVN_HERE, 3, 78181, nullptr, 0,
                      "clear, error unlocking receive semaphore on connection %s", name);
        else if (direction == 1 && permission.isOpen() && !permission.unlock(&scratch))
            info->add(false, ZVN_HERE, 3, 78182, nullptr, 0,
                      "clear, error unlocking send semaphore on connection %s", name);
        platform::sleep_ms(delay);
        waited += delay;
        // The sleeps double from 1 to 128 ms and stay there. The last one of a round is cut so
        // that the round ends at 7001 ms: with 6911 waited, another 128 would give 7039, so 90 is
        // taken.
        if (delay < 100)
            delay *= 2;
        else
            delay = 128;
        if (waited + delay > 7000 && waited <= 7000)
            delay = 7001 - waited;
        // After each round of 7 seconds the delay is reported, unless the channel is shutting
        // down, and the sleeps start again from 1 ms.
        if (waited > 7000) {
            if (state.load() != IPC_SHUTTING_DOWN)
                info->add(false, ZVN_HERE, 3, 78182, nullptr, 0,
                          "clear, timeout waiting %s operation on connection %s, shutdown in "
                          "progress",
                          direction == 1 ? "send" : "receive", name);
            delay = 1;
            waited = 0;
        }
    }
    // The lock stays taken until the destructor gives it back.
    ioHeld = true;
    if (permission.isOpen() && !permission.close(info))
        info->add(false, ZVN_HERE, 3, 78184, nullptr, 0,
                  "error closing send semaphore on connection %s", name);
    if (available.isOpen() && !available.close(info))
        info->add(false, ZVN_HERE, 3, 78185, nullptr, 0,
                  "error closing receive semaphore on connection %s", name);
    IpcSharedMemory::close(info);
    // Stored last, since open accepts the channel as soon as it reads IPC_CLOSED.
    state.store(IPC_CLOSED);
}
