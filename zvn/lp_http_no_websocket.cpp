#include "zvn/lp_http.h"

#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

// The layer without its WebSocket side: built only while that side's own
// source file is not part of the library. An upgrade request is refused with
// the 501 page, and the WebSocket kinds have nothing to carry.

Context_Evaluate_e LP_HTTP::serverHandshake(Message_s* message, HTTP_Field_s*) {
    // The page goes out, then the connection ends.
    connection = CONNECTION_CLOSE;
    closeAfterWrite_ = true;
    return sendErrorPage(ZVN_HERE, message, 501, "WebSocket: %s", url.c_str());
}

Context_Evaluate_e LP_HTTP::clientHandshake(Message_s* message) {
    return fail(message, 50);
}

Context_Evaluate_e LP_HTTP::checkHandshakeAnswer(Message_s* message) {
    return fail(message, 50);
}

int LP_HTTP::makeWebSocketFrame(const void*, uint64_t) {
    return -1;
}

Context_Evaluate_e LP_HTTP::sendClose() {
    flags |= LPF_CLOSE_SENT;
    return EVALUATE_CLOSE;
}

Context_Evaluate_e LP_HTTP::onWebSocketData(Message_s*) {
    return EVALUATE_CLOSE;
}
