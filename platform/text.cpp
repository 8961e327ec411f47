/*
 * Turns byte strings into forms fit for file names, log lines and UTF-8 texts. The escaping
 * functions and valid_utf8 walk their input from front to back and build a new string, while
 * cut_utf8 shortens its argument in place. What counts as well-formed UTF-8 is decided in
 * sequence_length, one sequence at a time. Nothing is kept between calls.
 */
#include "platform/text.h"

namespace platform {

namespace {

const char kHex[] = "0123456789ABCDEF";
const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed sequence at text[at], or 0 when there is none.
size_t sequence_length(std::string_view text, size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80)
        return 1;
    size_t length;
    // Any continuation byte by default; the lead bytes E0, ED, F0 and F4 narrow it. ED A0 80 is
    // refused because A0 is above 9F.
    unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
    // C0 and C1 are left out: they could only begin over-long forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0; // no over-long form
        else if (c == 0xED)
            high = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F; // nothing past U+10FFFF
    } else {
        return 0;
    }
    // Must precede the reads below, which would otherwise run past the end of a cut sequence.
    if (at + length > text.size())
        return 0;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (!is_continuation(static_cast<unsigned char>(text[at + i])))
            return 0;
    return length;
}

} // namespace

std::string escape_file_name(std::string_view name, std::string_view also) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // '%' is escaped too, which keeps names distinct: "a/" gives "a%2F", while "a%2F" gives
        // "a%252F".
        if (c == '%' || c == '/' || (c == '.' && i == 0) ||
            also.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!is_control(c)) {
            out += ch;
            continue;
        }
        out += '\\';
        switch (c) {
        case '\r':
            out += 'r';
            break;
        case '\n':
            out += 'n';
            break;
        case '\t':
            out += 't';
            break;
        default:
            out += 'x';
            out += kHex[c >> 4];
            out += kHex[c & 15];
            break;
        }
    }
    return out;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t n = sequence_length(text, at);
        if (n == 0) {
            out += kReplacement;
            // Only one byte is skipped, so a valid byte behind a broken sequence survives: E2 82
            // 41 gives two replacements, then "A".
            ++at;
        } else {
            out.append(text.substr(at, n));
            at += n;
        }
    }
    return out;
}

void cut_utf8(std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes)
        return;
    // text[end] is the first byte to go, and exists because the text is longer than max_bytes.
    // Cutting 61 C3 A9 to 2 bytes finds A9, steps back to C3 and keeps only 61.
    size_t end = max_bytes;
    // Back to the first byte of the sequence that the cut would split.
    while (end > 0 && is_continuation(static_cast<unsigned char>(text[end])))
        --end;
    text.resize(end);
}

std::string log_safe_text(std::string_view text) {
    // Escaping replaces only ASCII bytes, which are never part of a multi-byte sequence, so it
    // splits none. The result can be longer than the input.
    return valid_utf8(escape_control_chars(text));
}

} // namespace platform
