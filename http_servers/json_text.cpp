#include "http_servers/json_text.h"

#include <cstdint>
#include <cstring>

#include "platform/text.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte of a word is its lowest");

// Eight characters are looked at a time, from an 8-byte boundary on: a word
// read never reaches past the 8 bytes that hold the NUL, so never into a page
// the text does not touch, though it may read bytes after the NUL that belong
// to no one (hence no address or thread checks of this function's reads).
__attribute__((no_sanitize_address, no_sanitize_thread)) bool json_text_is_ascii(const char* text) {
    const char* at = text;
    for (; reinterpret_cast<uintptr_t>(at) % sizeof(uint64_t) != 0; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (c == 0)
            return true;
        if (c >= 0x80)
            return false;
    }
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    for (;; at += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, at, sizeof word);
        // The lowest byte flagged is the first NUL or the first byte from 0x80
        // up (a NUL byte's flag is exact up to the first NUL; the bytes above
        // it may be flagged wrongly, which does not matter).
        const uint64_t flagged = ((word - kOnes) & ~word & kHighs) | (word & kHighs);
        if (flagged == 0)
            continue;
        return at[__builtin_ctzll(flagged) / 8] == 0;
    }
}

bool json_fix_utf8(const char* text, std::string* fixed) {
    if (text == nullptr || json_text_is_ascii(text))
        return false;
    *fixed = platform::valid_utf8(text);
    return *fixed != text;
}
