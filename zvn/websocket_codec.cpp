#include "zvn/websocket_codec.h"

#include <openssl/bio.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "zvn/logical_protocol.h"
#include "zvn/message.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

// Frames this side writes as a client are masked with a random key. The
// reader accepts masked and unmasked frames (a server's frames must be
// masked), joins the fragments of a message up to its final frame, and
// reports each complete data message, each ping and the close frame as a
// step; pongs are dropped here.

namespace {

// Decodes Base64 text with OpenSSL's filter (no line ends expected). False
// when the text does not decode.
bool decodeBase64(const char* text, uint64_t length, std::vector<char>& out) {
    out.clear();
    if (length == 0)
        return true;
    if (length > static_cast<uint64_t>(INT32_MAX))
        return false;
    BIO* source = BIO_new_mem_buf(text, static_cast<int>(length));
    BIO* filter = BIO_new(BIO_f_base64());
    if (source == nullptr || filter == nullptr) {
        BIO_free(source);
        BIO_free(filter);
        return false;
    }
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(filter, source);
    out.resize(length / 4 * 3 + 3);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        int n = BIO_read(chain, out.data() + total, static_cast<int>(out.size() - total));
        if (n > 0) {
            total += static_cast<uint64_t>(n);
            if (total == out.size())
                break;
            continue;
        }
        // 0 at the end of the text; below 0 for text that is not Base64 (unless
        // the source is merely used up).
        if (n < 0 && !BIO_eof(source))
            ok = false;
        break;
    }
    BIO_free_all(chain);
    // Text that yields nothing is no Base64 either.
    if (total == 0)
        ok = false;
    out.resize(ok ? total : 0);
    return ok;
}

} // namespace

// ------------------------------------------------------------------ frame writer

int WebSocket_Codec::opcodeOf(int32_t kind) {
    switch (kind) {
    case WS_CONTINUATION:
    case WS_DATA:
        return kOpContinuation;
    case WS_BINARY:
        return kOpBinary;
    case WS_CLOSE:
        return kOpClose;
    case WS_PING:
        return kOpPing;
    case WS_PONG:
        return kOpPong;
    case WS_TEXT:
    default:
        return kOpText;
    }
}

void WebSocket_Codec::maskCopy(char* dst, const char* src, uint64_t n, const unsigned char key[4],
                               uint64_t phase) {
    // Eight bytes at a time: one pass over the payload instead of a copy and a
    // byte-wise unmasking.
    unsigned char k8[8];
    for (int i = 0; i < 8; ++i)
        k8[i] = key[(phase + static_cast<uint64_t>(i)) & 3];
    uint64_t k;
    std::memcpy(&k, k8, sizeof k);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, src + i, sizeof w);
        w ^= k;
        std::memcpy(dst + i, &w, sizeof w);
    }
    for (; i < n; ++i)
        dst[i] = static_cast<char>(src[i] ^ k8[i & 7]);
}

std::string WebSocket_Codec::frame(int opcode, bool fin, const void* data, uint64_t size,
                                   bool maskIt) {
    std::string frame;
    frame.reserve(size + 14);
    frame += static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
    const char maskBit = maskIt ? static_cast<char>(0x80) : 0;
    if (size <= 125) {
        frame += static_cast<char>(maskBit | static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xFF);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xFF);
    }
    size_t start = frame.size();
    unsigned char key[4] = {0, 0, 0, 0};
    if (maskIt) {
        if (RAND_bytes(key, sizeof key) != 1) {
            uint64_t x = reinterpret_cast<uintptr_t>(&frame) ^ static_cast<uint64_t>(time(nullptr));
            std::memcpy(key, &x, sizeof key);
        }
        frame.append(reinterpret_cast<char*>(key), sizeof key);
        start = frame.size();
    }
    if (size > 0)
        frame.append(static_cast<const char*>(data), size);
    if (maskIt)
        maskCopy(frame.data() + start, frame.data() + start, size, key, 0);
    return frame;
}

void WebSocket_Codec::writeHead(ZVN_LP_BUFFER& out, int32_t kind, bool fin, uint64_t size) {
    out.discardAndReserve(0);
    unsigned char head[10];
    size_t n = 0;
    head[n++] = static_cast<unsigned char>((fin ? 0x80 : 0x00) | opcodeOf(kind));
    if (size <= 125) {
        head[n++] = static_cast<unsigned char>(size);
    } else if (size <= 0xFFFF) {
        head[n++] = 126;
        head[n++] = static_cast<unsigned char>(size >> 8);
        head[n++] = static_cast<unsigned char>(size & 0xFF);
    } else {
        head[n++] = 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            head[n++] = static_cast<unsigned char>((size >> shift) & 0xFF);
    }
    out.append(head, n);
}

int WebSocket_Codec::writeFrame(ZVN_LP_BUFFER& out, int32_t kind, bool fin, bool maskIt,
                                const void* data, uint64_t size) {
    // Built straight into the buffer: the head, then the payload, masked on
    // the client side.
    if (!maskIt) {
        writeHead(out, kind, fin, size);
        if (size > 0)
            out.append(data, size);
        return 0;
    }
    // The buffer only grows here; its owner gives a block beyond its kept size
    // back at its next event.
    out.discardAndReserve(0);
    out.reserve(size + 14);
    unsigned char head[14];
    size_t n = 0;
    head[n++] = static_cast<unsigned char>((fin ? 0x80 : 0x00) | opcodeOf(kind));
    if (size <= 125) {
        head[n++] = static_cast<unsigned char>(0x80 | size);
    } else if (size <= 0xFFFF) {
        head[n++] = 0x80 | 126;
        head[n++] = static_cast<unsigned char>(size >> 8);
        head[n++] = static_cast<unsigned char>(size & 0xFF);
    } else {
        head[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            head[n++] = static_cast<unsigned char>((size >> shift) & 0xFF);
    }
    unsigned char key[4];
    if (RAND_bytes(key, sizeof key) != 1)
        return -1;
    std::memcpy(head + n, key, sizeof key);
    n += sizeof key;
    out.append(head, n);
    if (size > 0) {
        out.reserve(size);
        maskCopy(out.data + out.length, static_cast<const char*>(data), size, key, 0);
        out.length += size;
    }
    return 0;
}

// ------------------------------------------------------------------ frame reader

void WebSocket_Codec::restart() {
    ws_ = WebSocket_State_s();
    f_.payloadPending = 0;
}

void WebSocket_Codec::refuse(uint16_t code) {
    ws_.closeCode = code;
    ws_.head.clear();
    f_.leftOver->discardAndReserve(0);
}

WebSocket_Codec::Step_e WebSocket_Codec::next(Input_s& in, uint64_t* pos, bool fromClient) {
    for (;;) {
        if (!ws_.inFrame) {
            if (*pos == in.size) {
                inputConsumed(in);
                wanted_ = kBufferSize;
                return Step_e::NEED_INPUT;
            }
            Step_e step = Step_e::NEED_INPUT;
            if (!readHead(in, pos, fromClient, &step))
                return step;
        }
        takePayload(in, pos);
        if (f_.payloadPending > 0) {
            inputConsumed(in);
            wanted_ = f_.payloadPending < Logical_Protocol::kLargestPayloadRead
                          ? f_.payloadPending
                          : Logical_Protocol::kLargestPayloadRead;
            return Step_e::NEED_INPUT;
        }
        ws_.inFrame = false;
        Step_e step = Step_e::NEED_INPUT;
        if (frameComplete(in, *pos, &step))
            return step;
    }
}

void WebSocket_Codec::takeInput(const Message_s* message, Input_s& in) {
    if (!f_.payload)
        f_.payload = std::make_unique<ZVN_WS_BUFFER>(kBufferSize);
    // Bytes held back before (a frame head, or the frames behind a message
    // already handed up) followed by the bytes that arrived now.
    if (f_.leftOver->length > 0) {
        if (message->bytesTransferred_ > 0)
            f_.leftOver->appendMessage(message);
        in.data = f_.leftOver->data;
        in.size = f_.leftOver->length;
        in.fromLeftOver = true;
    } else if (!ws_.head.empty()) {
        in.joined.swap(ws_.head);
        if (message->bytesTransferred_ > 0 && message->buffer_ != nullptr)
            in.joined.append(message->buffer_, message->bytesTransferred_);
        in.data = in.joined.data();
        in.size = in.joined.size();
    } else {
        in.data = message->buffer_;
        in.size = message->bytesTransferred_;
    }
}

void WebSocket_Codec::inputConsumed(const Input_s& in) {
    if (in.fromLeftOver) {
        f_.leftOver->discardAndReserve(0);
        f_.leftOver->shrink(kKeptBufferSize);
    }
}

bool WebSocket_Codec::readHead(Input_s& in, uint64_t* pos, bool fromClient, Step_e* step) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data + *pos);
    const uint64_t available = in.size - *pos;
    // An incomplete head waits for the network: it is not held as left-over,
    // which the chain would hand back without reading.
    auto incomplete = [&] {
        ws_.head = std::string(in.data + *pos, available);
        inputConsumed(in);
        wanted_ = kBufferSize;
        *step = Step_e::NEED_INPUT;
        return false;
    };
    auto refuse = [&](const Refusal_s& refusal) {
        refusal_ = refusal;
        *step = Step_e::REFUSED;
        return false;
    };
    if (available < 2)
        return incomplete();
    Refusal_s refusal = checkFirstByte(p[0]);
    if (refusal.error != 0)
        return refuse(refusal);
    uint64_t length = p[1] & 0x7F;
    uint64_t headLength = 2;
    if (length == 126) {
        if (available < 4)
            return incomplete();
        length = (static_cast<uint64_t>(p[2]) << 8) | p[3];
        headLength = 4;
    } else if (length == 127) {
        if (available < 10)
            return incomplete();
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | p[i];
        headLength = 10;
    }
    const bool maskedFrame = (p[1] & 0x80) != 0;
    if (maskedFrame && available < headLength + 4)
        return incomplete();
    const int opcode = p[0] & 0x0F;
    const bool fin = (p[0] & 0x80) != 0;
    refusal = checkFrame(opcode, fin, maskedFrame, length, fromClient);
    if (refusal.error != 0)
        return refuse(refusal);
    beginFrame(opcode, fin, maskedFrame ? p + headLength : nullptr, length);
    *pos += headLength + (maskedFrame ? 4 : 0);
    return true;
}

WebSocket_Codec::Refusal_s WebSocket_Codec::checkFirstByte(unsigned char first) const {
    if (first & 0x70) {
        zvn_report(true, ZVN_HERE, 3, -9, nullptr, 0,
                   "invalid message, RSV flags is nonzero, value: %d", static_cast<int>(first));
        return {6, 1002};
    }
    const int opcode = first & 0x0F;
    if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary &&
        opcode != kOpClose && opcode != kOpPing && opcode != kOpPong) {
        zvn_report(true, ZVN_HERE, 3, -10, nullptr, 0,
                   "invalid message, invalid operation code: %d", opcode);
        return {3, 1002};
    }
    return {};
}

WebSocket_Codec::Refusal_s WebSocket_Codec::checkFrame(int opcode, bool fin, bool maskedFrame,
                                                       uint64_t length, bool fromClient) const {
    if (!maskedFrame && fromClient) {
        // A client must mask every frame it sends.
        zvn_report(true, ZVN_HERE, 3, -12, nullptr, 0,
                   "invalid message, the client's frame is not masked, operation code: %d", opcode);
        return {3, 1002};
    }
    // Frames that cannot be followed.
    const bool control = opcode >= kOpClose;
    if (control && (!fin || length > 125)) {
        zvn_report(true, ZVN_HERE, 3, -10, nullptr, 0,
                   "invalid message, control frame too long or fragmented: %d", opcode);
        return {3, 1002};
    }
    if (!control && (opcode == kOpContinuation) != ws_.messageOpen) {
        zvn_report(true, ZVN_HERE, 3, -10, nullptr, 0,
                   "invalid message, unexpected fragment, operation code: %d", opcode);
        return {3, 1002};
    }
    const uint64_t held = opcode == kOpContinuation ? f_.payload->length : 0;
    if (!control &&
        ((length >> 63) != 0 || length > maxMessageSize || held > maxMessageSize - length)) {
        zvn_report(true, ZVN_HERE, 3, -11, nullptr, 0, "invalid message, payload too large: %llu",
                   static_cast<unsigned long long>(length));
        return {6, 1009};
    }
    return {};
}

void WebSocket_Codec::beginFrame(int opcode, bool fin, const unsigned char* maskKey,
                                 uint64_t length) {
    f_.masked = maskKey != nullptr ? 1 : 0;
    if (maskKey != nullptr)
        std::memcpy(f_.mask, maskKey, 4);
    ws_.inFrame = true;
    ws_.opcode = opcode;
    ws_.fin = fin;
    ws_.frameOffset = 0;
    f_.recvFin = fin ? 1 : 0;
    f_.payloadLength = length;
    f_.payloadPending = length;
    // The payload grows as its bytes arrive, never by the announced length.
    switch (opcode) {
    case kOpText:
    case kOpBinary:
        f_.recvKind = WS_DATA;
        f_.recvSubtype = opcode;
        f_.payload->discardAndReserve(0);
        break;
    case kOpContinuation:
        f_.recvKind = WS_CONTINUATION;
        break;
    default:
        f_.recvKind = opcode == kOpClose ? WS_CLOSE : opcode == kOpPing ? WS_PING : WS_PONG;
        ws_.control.clear();
        break;
    }
}

void WebSocket_Codec::takePayload(const Input_s& in, uint64_t* pos) {
    // The payload of the current frame, unmasked at its own offset so that a
    // payload split over several reads comes out right.
    const uint64_t available = in.size - *pos;
    const uint64_t take = f_.payloadPending < available ? f_.payloadPending : available;
    if (take == 0)
        return;
    char* target;
    if (ws_.opcode >= kOpClose) {
        size_t at = ws_.control.size();
        ws_.control.resize(at + take);
        target = ws_.control.data() + at;
    } else {
        f_.payload->growFor(take, f_.payloadPending);
        target = f_.payload->data + f_.payload->length;
        f_.payload->length += take;
    }
    if (f_.masked)
        maskCopy(target, in.data + *pos, take, f_.mask, ws_.frameOffset);
    else
        std::memcpy(target, in.data + *pos, take);
    ws_.frameOffset += take;
    f_.payloadPending -= take;
    *pos += take;
}

bool WebSocket_Codec::frameComplete(const Input_s& in, uint64_t pos, Step_e* step) {
    switch (ws_.opcode) {
    case kOpPing:
        // Answered by the layer; the application never sees pings or pongs.
        *step = Step_e::PING;
        return true;
    case kOpPong:
        return false;
    case kOpClose:
        inputConsumed(in);
        *step = Step_e::CLOSE;
        return true;
    default:
        break;
    }
    if (!ws_.fin) {
        ws_.messageOpen = true;
        return false;
    }
    ws_.messageOpen = false;
    decodeDataUrl();
    if (f_.payload->length == 0) {
        // An empty message: an empty READ would read as the end.
        f_.payload->shrink(kKeptBufferSize);
        return false;
    }
    // The frames behind this message wait in the left-over until the
    // application asks for its next read.
    const uint64_t rest = in.size - pos;
    if (rest > 0)
        f_.leftOver->keepTail(in.data, in.size, rest);
    else
        f_.leftOver->discardAndReserve(0);
    *step = Step_e::MESSAGE;
    return true;
}

void WebSocket_Codec::decodeDataUrl() {
    // A text message "data:<type>;base64,<text>" reaches the application decoded.
    static const char kMarker[] = ";base64,";
    const uint64_t markerLength = sizeof kMarker - 1;
    ZVN_WS_BUFFER* payload = f_.payload.get();
    if (f_.recvSubtype == kOpText && payload->length > 13 &&
        std::memcmp(payload->data, "data:", 5) == 0) {
        for (uint64_t at = 5; at <= 49 && at + markerLength <= payload->length; ++at) {
            if (std::memcmp(payload->data + at, kMarker, markerLength) != 0)
                continue;
            const uint64_t start = at + markerLength;
            std::vector<char> decoded;
            if (start == payload->length) {
                // No Base64 text at all: the message carries no bytes.
                payload->length = 0;
                break;
            }
            // Text that does not decode is delivered as it came.
            if (decodeBase64(payload->data + start, payload->length - start, decoded)) {
                if (!decoded.empty())
                    std::memcpy(payload->data, decoded.data(), decoded.size());
                payload->length = decoded.size();
            }
            break;
        }
    }
}
