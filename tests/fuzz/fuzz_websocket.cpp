// The WebSocket frame reader of a server connection on any bytes: the
// connection is upgraded by a fixed handshake, then the input arrives as the
// client's frames (masked or not, fragmented, control frames, close, data
// URLs in text messages); every message goes back through the frame writer.
//
// Input: byte 0 is the size of the pieces the rest arrives in (0: one piece).
#include "chain_harness.h"

namespace {

const char kHandshake[] = "GET /ws HTTP/1.1\r\n"
                          "Host: localhost:8080\r\n"
                          "Origin: http://localhost:8080\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "\r\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Http_Setup* setup = new fuzz::Http_Setup();
    static fuzz::Chain_Harness* harness = new fuzz::Chain_Harness(fuzz::echoApplication);
    harness->run(&setup->chain, kHandshake, data, size);
    return 0;
}
