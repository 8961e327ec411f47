#include "zvn/lp_http.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>
#include <string_view>
#include <memory>

#include "platform/tcp_socket.h"
#include "zvn/handle.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"
#include "zvn/zvn_helpers.h"

// The WebSocket side of the HTTP layer (RFC 6455, version 13): the server's
// upgrade of a request, the client's opening handshake and its check, the
// frames this layer sends itself (pings, pongs, the close), and what the
// layer does with each step of the frame reader. Frames as bytes and the
// frame reader are the codec's (zvn/websocket_codec.cpp).
//
// Every application write becomes one frame (text and final unless the
// application chose otherwise). The layer answers pings itself and hands
// each complete data message to the application as one READ. A close frame
// from the peer reaches the application as an empty READ and is answered with
// a close frame.

namespace {

const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The longest time a close waits for the frames queued before it to go out
// while none of their bytes leaves (ms).
constexpr uint32_t kDrainMs = 1000;

const std::string* firstValue(HTTP_Fields_s* fields, const char* name) {
    if (fields == nullptr)
        return nullptr;
    HTTP_Field_s* field = fields->find(name);
    if (field == nullptr || field->values.empty())
        return nullptr;
    return &field->values.front();
}

// ASCII letters compared without regard to case.
bool sameLetters(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i])
            return false;
    return true;
}

} // namespace

WebSocket_Codec& LP_HTTP::codec() {
    if (!codec_)
        codec_ = std::make_unique<WebSocket_Codec>(
            WebSocket_Codec::Frame_Fields_s{payload, leftOver, recvKind, recvSubtype, recvFin,
                                            payloadLength, masked, mask, payloadPending});
    return *codec_;
}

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

bool LP_HTTP::browserOrigin(const HTTP_Field_s* origin) {
    if (origin == nullptr)
        return false;
    for (const std::string& value : origin->values) {
        size_t pos = 0;
        while (pos < value.size()) {
            // Browsers list origins separated by blanks; a comma separates
            // repeated fields that a proxy joined.
            const size_t end = value.find_first_of(" \t,", pos);
            const std::string_view token(value.data() + pos,
                                         (end == std::string::npos ? value.size() : end) - pos);
            if (token.find("://") != std::string_view::npos)
                return true;
            if (sameLetters(token, "null"))
                return true;
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
    }
    return false;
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
    upgradeFields.swap(parser.headers);
    requestFields = &upgradeFields;
    originField = upgradeFields.find("Origin");
    parser.reset();
    codec().restart();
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
    // The Origin names this end's own address: a server that asks for an
    // Origin gets one, and an agent, which refuses the origins of web pages,
    // tells this program's form from a browser's.
    responseFields.setField("Upgrade", "WebSocket");
    responseFields.setField("Origin", localText);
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
    codec().restart();
    currentBlockSize = kBufferSize;
    return passUpEvent(CONNECT, 0, nullptr, 0);
}

// ------------------------------------------------------------------ frames

std::string LP_HTTP::wsFrame(int opcode, bool fin, const void* data, uint64_t size) const {
    // Masked on the client side.
    return WebSocket_Codec::frame(opcode, fin, data, size, serverSide == 0);
}

int LP_HTTP::makeWebSocketHead(uint64_t size) {
    WebSocket_Codec::writeHead(*output, sendKind, sendFin != 0, size);
    return 0;
}

int LP_HTTP::makeWebSocketFrame(const void* data, uint64_t size) {
    return WebSocket_Codec::writeFrame(*output, sendKind, sendFin != 0, serverSide == 0, data,
                                       size);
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
    return wsSendBelow(wsFrame(WebSocket_Codec::kOpPing, true, "", 0), false);
}

Context_Evaluate_e LP_HTTP::sendClose() {
    flags |= LPF_CLOSE_SENT;
    const unsigned char code[2] = {static_cast<unsigned char>(codec().closeCode() >> 8),
                                   static_cast<unsigned char>(codec().closeCode() & 0xFF)};
    int rc = wsSendBelow(wsFrame(WebSocket_Codec::kOpClose, true, code, sizeof code), true);
    return rc == 0 ? EVALUATE_CLOSE : EVALUATE_ERROR;
}

// ------------------------------------------------------------------ frame reader

Context_Evaluate_e LP_HTTP::onWebSocketData(Message_s* message) {
    WebSocket_Codec::Input_s in;
    codec().takeInput(message, in);
    uint64_t pos = 0;
    for (;;) {
        switch (codec().next(in, &pos, serverSide == 1)) {
        case WebSocket_Codec::Step_e::NEED_INPUT:
            currentBlockSize = codec().wantedBlock();
            return EVALUATE_WAIT;
        case WebSocket_Codec::Step_e::REFUSED:
            // A frame that breaks the protocol (already logged): the message
            // fails and the connection closes with the status code.
            codec().refuse(codec().refusal().code);
            fail(message, codec().refusal().error);
            return EVALUATE_CLOSE;
        case WebSocket_Codec::Step_e::PING: {
            // Answered here; the application never sees pings or pongs.
            const std::string& ping = codec().control();
            int rc = wsSendBelow(wsFrame(WebSocket_Codec::kOpPong, true, ping.data(), ping.size()),
                                 false);
            if (rc == 0)
                continue;
            zvn_report(true, ZVN_HERE, 3, rc, nullptr, 0, "LP_HTTP::write, error: %d", rc);
            return fail(message, rc);
        }
        case WebSocket_Codec::Step_e::CLOSE:
            return wsCloseReceived(message);
        case WebSocket_Codec::Step_e::MESSAGE:
        default:
            return wsMessageComplete(message);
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
    codec().dropHead();
    // This side closed first: the handshake is complete.
    if (flags & LPF_CLOSE_SENT)
        return EVALUATE_CLOSE;
    Context_Evaluate_e answer = passUpEvent(READ, 0, nullptr, 0);
    if (!(flags & LPF_CLOSE_SENT))
        sendClose();
    return answer;
}
