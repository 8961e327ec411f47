// The WebSocket peer of the tests: raw frames built byte by byte (masked or
// not, in fragments, with reserved bits) and read back whole, over a loopback
// socket that upgrades "/ajax".
#pragma once

#include <cstdint>
#include <string>

#include "support/loopback.h"

namespace vo_test {

// One frame; masked frames use the fixed key 37 FA 21 3D.
inline std::string ws_frame(int opcode, const std::string& payload, bool masked, bool fin = true,
                            int rsv = 0) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    uint64_t n = payload.size();
    if (n <= 125) {
        f += static_cast<char>(maskBit | static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int s = 56; s >= 0; s -= 8)
            f += static_cast<char>((n >> s) & 0xFF);
    }
    if (!masked)
        return f + payload;
    const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

// The head of a masked client frame announcing length bytes, with a zero key:
// the payload that follows goes as it is.
inline std::string ws_masked_head(uint64_t length, int opcode = 1) {
    std::string h;
    h += static_cast<char>(0x80 | opcode);
    if (length <= 125) {
        h += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        h += static_cast<char>(0x80 | 126);
        h += static_cast<char>(length >> 8);
        h += static_cast<char>(length & 0xFF);
    } else {
        h += static_cast<char>(0x80 | 127);
        for (int s = 56; s >= 0; s -= 8)
            h += static_cast<char>((length >> s) & 0xFF);
    }
    return h + std::string(4, '\0');
}

struct WsFrame {
    int first = -1; // byte 0, -1 when none arrived
    bool masked = false;
    std::string payload;
    int opcode() const { return first & 0x0F; }
    bool fin() const { return (first & 0x80) != 0; }
};

class WsPeer : public LoopbackSocket {
public:
    explicit WsPeer(int port, bool connectNow = true) : LoopbackSocket(port, connectNow) {}

    // The upgrade of "/ajax"; false when the answer is not 101.
    bool upgrade(const std::string& extraFields = "Origin: http://127.0.0.1\r\n") {
        if (!send("GET /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n" +
                  extraFields + "\r\n"))
            return false;
        return readHead().rfind("HTTP/1.1 101 ", 0) == 0;
    }

    // One whole frame, unmasked if it came masked; first stays -1 when none
    // arrived within the bound.
    WsFrame readFrame(int ms = kLoopbackWaitMs) {
        WsFrame f;
        std::string h;
        if (!readExact(h, 2, ms))
            return f;
        uint64_t n = static_cast<unsigned char>(h[1]) & 0x7F;
        f.masked = (static_cast<unsigned char>(h[1]) & 0x80) != 0;
        std::string ext;
        if (n == 126 || n == 127) {
            if (!readExact(ext, n == 126 ? 2 : 8, ms))
                return f;
            n = 0;
            for (char c : ext)
                n = (n << 8) | static_cast<unsigned char>(c);
        }
        std::string key;
        if (f.masked && !readExact(key, 4, ms))
            return f;
        if (!readExact(f.payload, n, ms))
            return f;
        if (f.masked)
            for (size_t i = 0; i < f.payload.size(); ++i)
                f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
        f.first = static_cast<unsigned char>(h[0]);
        return f;
    }
};

} // namespace vo_test
