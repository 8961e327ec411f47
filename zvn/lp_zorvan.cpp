/*
 * Turns each block written into a length-prefixed frame and rebuilds such frames from a byte
 * stream. Outgoing data goes through makeMessage into output, where it stays until the next
 * makeMessage or process call drops it. Incoming bytes reach onData through process: payload
 * collects the current frame, while leftOver holds a partial head or the bytes after a finished
 * frame. One onData call sends up at most one frame, so a further frame in leftOver needs another
 * READ, which may carry no new bytes.
 */
#include "zvn/lp_zorvan.h"

#include "zvn/context.h"
#include "zvn/message.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// At most the first 80 bytes of a block as a NUL-terminated text.
struct Dump_s {
    // The bytes need no terminator of their own: n is at most 80, so the closing zero always fits
    // in the 81 characters. A zero byte inside the data ends the printed text early.
    Dump_s(const char* bytes, uint64_t length) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, 80));
        if (n && bytes)
            memcpy(text, bytes, n);
        text[n] = 0;
    }
    char text[81];
};

} // namespace

LP_ZORVAN::LP_ZORVAN(Logical_Protocols_Shared_s* shared)
    : Logical_Protocol(shared), output(std::make_unique<ZVN_WS_BUFFER>(kBlockSize)),
      leftOver(std::make_unique<ZVN_WS_BUFFER>(kBlockSize)) {
    currentBlockSize = kBlockSize;
}

LP_ZORVAN::~LP_ZORVAN() = default;

// A length of 255 takes one byte and 256 takes two; an empty payload still gets a one-byte length.
unsigned LP_ZORVAN::headerWidth(uint64_t n) {
    if (n < 0x100ull)
        return 1;
    if (n < 0x10000ull)
        return 2;
    if (n < 0x100000000ull)
        return 4;
    return 8;
}

unsigned LP_ZORVAN::writeHeader(uint64_t n, unsigned char* out) {
    const unsigned width = headerWidth(n);
    out[0] = static_cast<unsigned char>(width);
    // Most significant byte first: for n = 300 the width is 2, the shifts are 8 and 0, and the
    // head is 02 01 2C, 3 bytes in all. The caller provides room for up to 9.
    for (unsigned i = 0; i < width; ++i)
        out[1 + i] = static_cast<unsigned char>(n >> (8 * (width - 1 - i)));
    return width + 1;
}

bool LP_ZORVAN::haveLeftOverData() {
    if (leftOver->length == 0)
        return false;
    const unsigned width = static_cast<unsigned char>(leftOver->data[0]);
    // The width byte counts too: held bytes 02 01 are not enough, since a two-byte length needs
    // three.
    return leftOver->length >= width + 1;
}

uint64_t LP_ZORVAN::blockSize(uint64_t requested) {
    return requested <= kBlockSize ? kBlockSize : requested;
}

const char* LP_ZORVAN::outputData() {
    return output->data;
}

uint64_t LP_ZORVAN::outputSize() {
    return output->length;
}

Context_Evaluate_e LP_ZORVAN::process(Message_s* message) {
    output->discardAndReserve(0);
    if (zvn_trace_data_flag.load(std::memory_order_relaxed) && context)
        context->traceMessage(ZVN_HERE, message);
    switch (message->type_) {
    case ACCEPT:
        return onAccepted(message);
    case CONNECT:
        return onConnected(message);
    case READ:
        return onData(message);
    case WRITE:
        return onWriteComplete(message);
    default:
        return passUp(message);
    }
}

Context_Evaluate_e LP_ZORVAN::onAccepted(Message_s* message) {
    // Assigned, not added, so flags from an earlier state are dropped. With LPF_ANNOUNCED set,
    // onWriteComplete passes write completions up from the start.
    flags = LPF_ESTABLISHED | LPF_ANNOUNCED;
    return passUp(message);
}

Context_Evaluate_e LP_ZORVAN::onConnected(Message_s* message) {
    flags = LPF_ESTABLISHED | LPF_ANNOUNCED;
    return passUp(message);
}

int LP_ZORVAN::makeMessage(const void* data, uint64_t size) {
    const unsigned width = headerWidth(size);
    // Keeps the sum of payload and head from wrapping around, which would reserve too small a
    // block for the copy below.
    if (size > UINT64_MAX - (width + 1))
        return 8;
    try {
        output->discardAndReserve(size + width + 1);
    } catch (const std::bad_alloc&) {
        return 8;
    } catch (const std::length_error&) {
        return 8;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(output->data);
    writeHeader(size, out);
    if (size > 0 && data)
        memcpy(out + 1 + width, data, static_cast<size_t>(size));
    output->length = size + width + 1;
    return 0;
}

Context_Evaluate_e LP_ZORVAN::badFrame(Message_s* message, unsigned width, uint64_t messageLength) {
    zvn_report(false, ZVN_HERE, 3, -1, nullptr, 0,
               "invalid data length: %d, leftover length: %d, message length: %d",
               static_cast<int>(width), static_cast<int>(leftOver->length),
               static_cast<int>(messageLength));
    if (leftOver->length > 0) {
        Dump_s dump(leftOver->data, leftOver->length);
        zvn_report(false, ZVN_HERE, 3, -1, nullptr, 0, "leftover data:\n%s", dump.text);
    }
    if (messageLength > 0) {
        Dump_s dump(message->buffer_, messageLength);
        zvn_report(true, ZVN_HERE, 3, -1, nullptr, 0, "Message data:\n%s", dump.text);
    }
    fail(message, kFrameError);
    return EVALUATE_CLOSE;
}

Context_Evaluate_e LP_ZORVAN::onData(Message_s* message) {
    // A missing buffer counts as no bytes, and the count never exceeds the buffer's own size.
    uint64_t messageLength = message->buffer_ ? message->bytesTransferred_ : 0;
    if (messageLength > message->bufferSize_)
        messageLength = message->bufferSize_;
    if (messageLength == 0 && leftOver->length == 0)
        return EVALUATE_CLOSE; // the peer closed

    try {
        // The input: held bytes followed by the new ones, or the new ones alone.
        const char* input;
        uint64_t inputLength;
        // Between frames leftOver may hold bytes; inside a frame it is empty, because a frame that
        // is still incomplete has consumed all its input.
        const bool inputIsLeftOver = leftOver->length > 0;
        if (inputIsLeftOver) {
            if (messageLength > 0)
                leftOver->append(message->buffer_, messageLength);
            input = leftOver->data;
            inputLength = leftOver->length;
        } else {
            input = message->buffer_;
            inputLength = messageLength;
        }
        if (!payload)
            payload = std::make_unique<ZVN_WS_BUFFER>(kBlockSize);

        uint64_t headerSize = 0;
        if (!inFrame_) {
            const unsigned width = static_cast<unsigned char>(input[0]);
            headerSize = width + 1;
            // Head incomplete: its bytes are kept for the next READ, unless they already sit in
            // leftOver. This comes before the width check, so nothing past the input is read.
            if (inputLength < headerSize) {
                if (!inputIsLeftOver) {
                    leftOver->discardAndReserve(inputLength);
                    leftOver->append(input, inputLength);
                }
                return requestRead(message);
            }
            if (width != 1 && width != 2 && width != 4 && width != 8)
                return badFrame(message, width, messageLength);
            uint64_t announced = 0;
            for (unsigned i = 0; i < width; ++i)
                announced = (announced << 8) | static_cast<unsigned char>(input[1 + i]);
            // Checked before expected and inFrame_ change, so a refused length never becomes the
            // current frame.
            if (announced > maxFrameLength) {
                zvn_report(true, ZVN_HERE, 3, -1, nullptr, 0,
                           "frame length above the limit: %llu, limit: %llu",
                           static_cast<unsigned long long>(announced),
                           static_cast<unsigned long long>(maxFrameLength));
                fail(message, kFrameError);
                return EVALUATE_CLOSE;
            }
            expected = announced;
            // The payload grows as its bytes arrive, never by the announced length.
            payload->discardAndReserve(0);
            inFrame_ = true;
        }

        // Example: a head announcing 300 arrives with 100 payload bytes, so take is 100 and the
        // frame waits. If 250 bytes follow, missing is 200, take is 200, and the last 50 go to
        // leftOver as the start of the next frame. A frame of length 0 takes nothing and is
        // complete at once.
        const uint64_t missing = expected - payload->length;
        const uint64_t after = inputLength - headerSize;
        const uint64_t take = std::min(missing, after);
        payload->growFor(take, missing);
        payload->append(input + headerSize, take);
        if (after > missing)
            leftOver->keepTail(input, inputLength, after - missing);
        else
            leftOver->discardAndReserve(0);

        if (payload->length < expected) {
            // missing still includes the bytes just appended, so the read may ask for more than
            // the frame lacks; any surplus ends up in leftOver.
            currentBlockSize = std::min(missing, kLargestPayloadRead);
            return requestRead(message);
        }

    } catch (const std::bad_alloc&) {
        fail(message, 8);
        return EVALUATE_CLOSE;
    } catch (const std::length_error&) {
        fail(message, 8);
        return EVALUATE_CLOSE;
    }

    // The frame is complete. The layer is between frames again before the
    // application sees it (it may read on from its handler).
    currentBlockSize = kBlockSize;
    inFrame_ = false;
    expected = 0;
    // Outside the try block, so an exception thrown above this layer is not turned into error 8
    // here. The payload is emptied right after the call, so the pointer passed up is good only
    // during it.
    const Context_Evaluate_e result = passUpEvent(READ, 0, payload->data, payload->length);
    payload->discardAndReserve(0);
    // A connection does not keep the memory of its largest frame.
    payload->shrink(kKeptPayloadSize);
    return result;
}

Context_Evaluate_e LP_ZORVAN::onWriteComplete(Message_s* message) {
    if (message->ioResult_ != 0)
        return fail(message, message->ioResult_);
    if (flags & LPF_HANDSHAKE)
        return EVALUATE_WAIT;
    // The first completion on a layer not yet announced is absorbed and only sets the flag; later
    // ones go up.
    if (flags & LPF_ANNOUNCED)
        return passUp(message);
    flags |= LPF_ANNOUNCED;
    return EVALUATE_WAIT;
}
