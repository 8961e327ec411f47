#include "zvn/lp_http.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/tcp_socket.h"
#include "zvn/handle.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"
#include "zvn/zvn_helpers.h"

// The WebSocket side of the HTTP layer (RFC 6455, version 13): the server's
// upgrade of a request, the client's opening handshake and its check, the
// frame writer and the frame reader, and the close handshake.
//
// Every application write becomes one frame (text and final unless the
// application chose otherwise); frames this side writes as a client are masked
// with a random key. The reader accepts masked and unmasked frames, joins the
// fragments of a message up to its final frame, answers pings itself and hands
// each complete data message to the application as one READ. A close frame
// from the peer reaches the application as an empty READ and is answered with
// a close frame.

namespace {

const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The longest time a close waits for the frames queued before it to go out (ms).
constexpr uint32_t kDrainMs = 1000;

constexpr int kOpContinuation = 0;
constexpr int kOpText = 1;
constexpr int kOpBinary = 2;
constexpr int kOpClose = 8;
constexpr int kOpPing = 9;
constexpr int kOpPong = 10;

int opcodeOf(int32_t kind) {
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

const std::string* firstValue(HTTP_Fields_s* fields, const char* name) {
    if (fields == nullptr)
        return nullptr;
    HTTP_Field_s* field = fields->find(name);
    if (field == nullptr || field->values.empty())
        return nullptr;
    return &field->values.front();
}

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

// Copies n bytes from src to dst XORed with the masking key, starting at key
// byte `phase` (the payload offset of src[0]); dst may be src. Eight bytes at a
// time: one pass over the payload instead of a copy and a byte-wise unmasking.
void maskCopy(char* dst, const char* src, uint64_t n, const unsigned char key[4], uint64_t phase) {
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

} // namespace

// ------------------------------------------------------------------ keys

std::string LP_HTTP::makeKey(const std::string& text) {
    std::string joined = text + kGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64Encode(digest, sizeof digest);
}

std::string LP_HTTP::makeClientKey() {
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        // No randomness to be had: the local time still makes a key of the
        // right form, unique enough for one connection.
        char time[32];
        std::string seed = localTimeText(time);
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
        std::memcpy(nonce, digest, sizeof nonce);
    }
    return base64Encode(nonce, sizeof nonce);
}

std::string LP_HTTP::addressText(bool peer) const {
    if (handle->kind() != HND_KIND_TCP)
        return peer ? handle->peerName() : handle->localName();
    const platform::SocketAddress address = peer ? handle->peerAddress() : handle->localAddress();
    return platform::address_host(address) + ":" + std::to_string(platform::address_port(address));
}

void LP_HTTP::peerAddress() {
    if (peerText.empty() && handle != nullptr)
        peerText = addressText(true);
}

void LP_HTTP::localAddress() {
    if (localText.empty() && handle != nullptr)
        localText = addressText(false);
}

// ------------------------------------------------------------------ handshakes

Context_Evaluate_e LP_HTTP::serverHandshake(Message_s* message, HTTP_Field_s* keyField) {
    const std::string* origin = firstValue(requestFields, "Origin");
    // A server that refuses web pages has answered every upgrade with an Origin.
    if (origin == nullptr && !parms->refuseOrigin) {
        zvn_report(true, ZVN_HERE, 3, -4, nullptr, 0,
                   "server handshaking WebSocket header without field '%s'", "Origin");
        return EVALUATE_CLOSE;
    }
    const std::string* host = firstValue(requestFields, "Host");
    if (host == nullptr) {
        zvn_report(true, ZVN_HERE, 3, -5, nullptr, 0,
                   "server handshaking WebSocket header without field '%s'", "Host");
        return EVALUATE_CLOSE;
    }
    const std::string key = keyField && !keyField->values.empty() ? keyField->values.front() : "";

    status = 101;
    connection = CONNECTION_UPGRADE;
    responseFields.setField("Upgrade", "WebSocket");
    if (origin != nullptr)
        responseFields.setField("Sec-WebSocket-Location", *origin);
    responseFields.setField("Sec-WebSocket-Origin", *host);
    responseFields.setField("Sec-WebSocket-Version", "13");
    responseFields.setField("Sec-WebSocket-Accept", makeKey(key));
    Context_Evaluate_e result = writeHead(message);
    if (result != EVALUATE_WAIT)
        return result;

    flags |= LPF_ANNOUNCED;
    kind = PROTOCOL_WEBSOCKET;
    // The upgrade request's fields (its Origin above all) are kept for the
    // messages of the connection; the parser is emptied for good.
    upgradeFields.clear();
    upgradeFields.fields.swap(parser.headers.fields);
    upgradeFields.cursor = upgradeFields.fields.end();
    parser.headers.cursor = parser.headers.fields.end();
    requestFields = &upgradeFields;
    originField = upgradeFields.find("Origin");
    parser.reset();
    ws_ = WebSocket_State_s();
    payloadPending = 0;
    currentBlockSize = kBufferSize;
    return passUpEvent(ACCEPT, 0, nullptr, 0);
}

Context_Evaluate_e LP_HTTP::clientHandshake(Message_s* message) {
    flags |= LPF_BUSY | LPF_HANDSHAKE;
    const std::string key = makeClientKey();
    expectedAccept = makeKey(key);
    peerAddress();
    localAddress();

    status = 0;
    connection = CONNECTION_UPGRADE;
    method = HTTP_METHOD_GET;
    path.assign(1, '/');
    // No Origin: this is a program, not a web page (an agent answers every
    // request that names an origin with 403).
    responseFields.setField("Upgrade", "WebSocket");
    responseFields.setField("Host", peerText);
    responseFields.setField("Pragma", "no-cache");
    responseFields.setField("Cache-Control", "no-cache");
    responseFields.setField("Sec-WebSocket-Key", key);
    responseFields.setField("Sec-WebSocket-Version", "13");
    responseFields.setField("User-Agent", "Zorvan 1.0.0");
    Context_Evaluate_e result = writeHead(message);
    if (result != EVALUATE_WAIT)
        return result;
    currentBlockSize = kBufferSize;
    return owner->read(currentBlockSize, this) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
}

Context_Evaluate_e LP_HTTP::checkHandshakeAnswer(Message_s* message) {
    flags &= ~static_cast<uint32_t>(LPF_HANDSHAKE);
    if (kind == PROTOCOL_WEBSOCKET) {
        const std::string* accept = firstValue(requestFields, "Sec-WebSocket-Accept");
        if (accept == nullptr || *accept != expectedAccept) {
            const bool missing = accept == nullptr;
            const std::string notice = missing ? "Handshaking no accept Key"
                                               : "Client handshaking accept key does't match";
            // The connection never became a WebSocket: no close frame follows.
            flags |= LPF_CLOSE_SENT;
            int rc = wsSendBelow(notice, true);
            if (rc == 0)
                return fail(message, 3);
            if (missing)
                zvn_report(true, ZVN_HERE, 3, -5, nullptr, 0,
                           "client handshaking wrong key error, HandleWrite error: %d", rc);
            else
                zvn_report(true, ZVN_HERE, 3, -6, nullptr, 0,
                           "client handshaking key error, HandleWrite error: %d", rc);
            return fail(message, rc);
        }
    }
    flags |= LPF_ANNOUNCED;
    ws_ = WebSocket_State_s();
    payloadPending = 0;
    currentBlockSize = kBufferSize;
    return passUpEvent(CONNECT, 0, nullptr, 0);
}

// ------------------------------------------------------------------ frame writer

std::string LP_HTTP::wsFrame(int opcode, bool fin, const void* data, uint64_t size) const {
    std::string frame;
    frame.reserve(size + 14);
    frame += static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
    const bool maskIt = serverSide == 0;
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

int LP_HTTP::makeWebSocketHead(uint64_t size) {
    output->discardAndReserve(0);
    unsigned char head[10];
    size_t n = 0;
    head[n++] = static_cast<unsigned char>((sendFin ? 0x80 : 0x00) | opcodeOf(sendKind));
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
    output->append(head, n);
    return 0;
}

int LP_HTTP::makeWebSocketFrame(const void* data, uint64_t size) {
    // Built straight into the output buffer: the head, then the payload,
    // masked on the client side.
    const bool maskIt = serverSide == 0;
    if (!maskIt) {
        makeWebSocketHead(size);
        if (size > 0)
            output->append(data, size);
        return 0;
    }
    // The output only grows here; the layer gives a block beyond its kept size
    // back at its next event.
    output->discardAndReserve(0);
    output->reserve(size + 14);
    unsigned char head[14];
    size_t n = 0;
    head[n++] = static_cast<unsigned char>((sendFin ? 0x80 : 0x00) | opcodeOf(sendKind));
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
    output->append(head, n);
    if (size > 0) {
        output->reserve(size);
        maskCopy(output->data + output->length, static_cast<const char*>(data), size, key, 0);
        output->length += size;
    }
    return 0;
}

int LP_HTTP::wsSendBelow(const std::string& bytes, bool drain) {
    // At the bottom of the chain the frame goes to the socket directly, behind
    // every frame written before: while the handle closes (and deletes this
    // chain) the engine's write path would wait for the handle's lock. A close
    // waits (bounded) for it to go out and ends the sending direction then.
    // Layers below this one transform what it writes: their path is the chain's,
    // which gathers what its closing layers write.
    const bool bottom = atBottom();
    if (bottom && handle != nullptr) {
        const int rc = handle->sendDirect(bytes, drain ? kDrainMs : 0);
        if (rc != HND_DIRECT_UNAVAILABLE)
            return rc;
    }
    return owner->write(bytes.data(), bytes.size(), this);
}

void LP_HTTP::shutdownSending() {
    if (handle != nullptr)
        handle->endSending();
}

int LP_HTTP::wsPing() {
    return wsSendBelow(wsFrame(kOpPing, true, "", 0), false);
}

Context_Evaluate_e LP_HTTP::sendClose() {
    flags |= LPF_CLOSE_SENT;
    const unsigned char code[2] = {static_cast<unsigned char>(ws_.closeCode >> 8),
                                   static_cast<unsigned char>(ws_.closeCode & 0xFF)};
    int rc = wsSendBelow(wsFrame(kOpClose, true, code, sizeof code), true);
    return rc == 0 ? EVALUATE_CLOSE : EVALUATE_ERROR;
}

// ------------------------------------------------------------------ frame reader

Context_Evaluate_e LP_HTTP::wsRefuse(Message_s* message, int32_t error, uint16_t code) {
    ws_.closeCode = code;
    ws_.head.clear();
    leftOver->discardAndReserve(0);
    fail(message, error);
    return EVALUATE_CLOSE;
}

Context_Evaluate_e LP_HTTP::onWebSocketData(Message_s* message) {
    if (!payload)
        payload = std::make_unique<ZVN_WS_BUFFER>(kBufferSize);
    WebSocket_Input_s in;
    wsTakeInput(message, in);
    uint64_t pos = 0;
    for (;;) {
        if (!ws_.inFrame) {
            if (pos == in.size) {
                wsInputConsumed(in);
                currentBlockSize = kBufferSize;
                return EVALUATE_WAIT;
            }
            Context_Evaluate_e answer = EVALUATE_WAIT;
            if (!wsReadHead(message, in, &pos, &answer))
                return answer;
        }
        wsTakePayload(in, &pos);
        if (payloadPending > 0) {
            wsInputConsumed(in);
            currentBlockSize =
                payloadPending < kLargestPayloadRead ? payloadPending : kLargestPayloadRead;
            return EVALUATE_WAIT;
        }
        ws_.inFrame = false;
        Context_Evaluate_e answer = EVALUATE_WAIT;
        if (wsFrameComplete(message, in, pos, &answer))
            return answer;
    }
}

void LP_HTTP::wsTakeInput(Message_s* message, WebSocket_Input_s& in) {
    // Bytes held back before (a frame head, or the frames behind a message
    // already handed up) followed by the bytes that arrived now.
    if (leftOver->length > 0) {
        if (message->bytesTransferred_ > 0)
            leftOver->appendMessage(message);
        in.data = leftOver->data;
        in.size = leftOver->length;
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

void LP_HTTP::wsInputConsumed(const WebSocket_Input_s& in) {
    if (in.fromLeftOver) {
        leftOver->discardAndReserve(0);
        leftOver->shrink(kKeptBufferSize);
    }
}

bool LP_HTTP::wsReadHead(Message_s* message, WebSocket_Input_s& in, uint64_t* pos,
                         Context_Evaluate_e* answer) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data + *pos);
    const uint64_t available = in.size - *pos;
    // An incomplete head waits for the network: it is not held as left-over,
    // which the chain would hand back without reading.
    auto incomplete = [&] {
        ws_.head = std::string(in.data + *pos, available);
        wsInputConsumed(in);
        currentBlockSize = kBufferSize;
        *answer = EVALUATE_WAIT;
        return false;
    };
    auto refuse = [&](const WebSocket_Refusal_s& refusal) {
        *answer = wsRefuse(message, refusal.error, refusal.code);
        return false;
    };
    if (available < 2)
        return incomplete();
    WebSocket_Refusal_s refusal = wsCheckFirstByte(p[0]);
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
    refusal = wsCheckFrame(opcode, fin, maskedFrame, length);
    if (refusal.error != 0)
        return refuse(refusal);
    wsBeginFrame(opcode, fin, maskedFrame ? p + headLength : nullptr, length);
    *pos += headLength + (maskedFrame ? 4 : 0);
    return true;
}

LP_HTTP::WebSocket_Refusal_s LP_HTTP::wsCheckFirstByte(unsigned char first) const {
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

LP_HTTP::WebSocket_Refusal_s LP_HTTP::wsCheckFrame(int opcode, bool fin, bool maskedFrame,
                                                   uint64_t length) const {
    if (!maskedFrame && serverSide == 1) {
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
    const uint64_t held = opcode == kOpContinuation ? payload->length : 0;
    if (!control &&
        ((length >> 63) != 0 || length > maxMessageSize || held > maxMessageSize - length)) {
        zvn_report(true, ZVN_HERE, 3, -11, nullptr, 0, "invalid message, payload too large: %llu",
                   static_cast<unsigned long long>(length));
        return {6, 1009};
    }
    return {};
}

void LP_HTTP::wsBeginFrame(int opcode, bool fin, const unsigned char* maskKey, uint64_t length) {
    masked = maskKey != nullptr ? 1 : 0;
    if (maskKey != nullptr)
        std::memcpy(mask, maskKey, 4);
    ws_.inFrame = true;
    ws_.opcode = opcode;
    ws_.fin = fin;
    ws_.frameOffset = 0;
    recvFin = fin ? 1 : 0;
    payloadLength = length;
    payloadPending = length;
    // The payload grows as its bytes arrive, never by the announced length.
    switch (opcode) {
    case kOpText:
    case kOpBinary:
        recvKind = WS_DATA;
        recvSubtype = opcode;
        payload->discardAndReserve(0);
        break;
    case kOpContinuation:
        recvKind = WS_CONTINUATION;
        break;
    default:
        recvKind = opcode == kOpClose ? WS_CLOSE : opcode == kOpPing ? WS_PING : WS_PONG;
        ws_.control.clear();
        break;
    }
}

void LP_HTTP::wsTakePayload(const WebSocket_Input_s& in, uint64_t* pos) {
    // The payload of the current frame, unmasked at its own offset so that a
    // payload split over several reads comes out right.
    const uint64_t available = in.size - *pos;
    const uint64_t take = payloadPending < available ? payloadPending : available;
    if (take == 0)
        return;
    char* target;
    if (ws_.opcode >= kOpClose) {
        size_t at = ws_.control.size();
        ws_.control.resize(at + take);
        target = ws_.control.data() + at;
    } else {
        payload->growFor(take, payloadPending);
        target = payload->data + payload->length;
        payload->length += take;
    }
    if (masked)
        maskCopy(target, in.data + *pos, take, mask, ws_.frameOffset);
    else
        std::memcpy(target, in.data + *pos, take);
    ws_.frameOffset += take;
    payloadPending -= take;
    *pos += take;
}

bool LP_HTTP::wsFrameComplete(Message_s* message, const WebSocket_Input_s& in, uint64_t pos,
                              Context_Evaluate_e* answer) {
    switch (ws_.opcode) {
    case kOpPing: {
        // Answered here; the application never sees pings or pongs.
        int rc = wsSendBelow(wsFrame(kOpPong, true, ws_.control.data(), ws_.control.size()), false);
        if (rc == 0)
            return false;
        zvn_report(true, ZVN_HERE, 3, rc, nullptr, 0, "LP_HTTP::write, error: %d", rc);
        *answer = fail(message, rc);
        return true;
    }
    case kOpPong:
        return false;
    case kOpClose:
        wsInputConsumed(in);
        *answer = wsCloseReceived(message);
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
    if (payload->length == 0) {
        // An empty message: an empty READ would read as the end.
        payload->shrink(kKeptBufferSize);
        return false;
    }
    // The frames behind this message wait in the left-over until the
    // application asks for its next read.
    const uint64_t rest = in.size - pos;
    if (rest > 0)
        leftOver->keepTail(in.data, in.size, rest);
    else
        leftOver->discardAndReserve(0);
    *answer = wsMessageComplete(message);
    return true;
}

void LP_HTTP::decodeDataUrl() {
    // A text message "data:<type>;base64,<text>" reaches the application decoded.
    static const char kMarker[] = ";base64,";
    const uint64_t markerLength = sizeof kMarker - 1;
    if (recvSubtype == kOpText && payload->length > 13 &&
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

Context_Evaluate_e LP_HTTP::wsMessageComplete(Message_s*) {
    currentBlockSize = kBufferSize;
    flags &= ~static_cast<uint32_t>(LPF_BUSY);
    Context_Evaluate_e answer = passUpBuffer(payload.get());
    // A large message's memory is not kept for the connection's later ones.
    payload->shrink(kKeptBufferSize);
    leftOver->shrink(kKeptBufferSize);
    return answer;
}

Context_Evaluate_e LP_HTTP::wsCloseReceived(Message_s*) {
    flags |= LPF_BUSY;
    ws_.head.clear();
    // This side closed first: the handshake is complete.
    if (flags & LPF_CLOSE_SENT)
        return EVALUATE_CLOSE;
    Context_Evaluate_e answer = passUpEvent(READ, 0, nullptr, 0);
    if (!(flags & LPF_CLOSE_SENT))
        sendClose();
    return answer;
}
