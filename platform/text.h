// Texts that come from outside (requests, peers, files) made safe for the
// places they are written to: log lines, where a line break or another
// control character would start a forged line or hide the rest, and JSON
// texts, which must be valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Control characters (0x00-0x1F and 0x7F) as escapes: CR "\r", LF "\n", TAB
// "\t", the others "\xHH". Every other byte stays as it is, so a text that
// holds none is returned unchanged.
std::string escape_control_chars(std::string_view text);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// (stray continuation bytes, cut or over-long sequences, surrogates, code
// points past U+10FFFF) replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Cuts the text to at most max_bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string& text, size_t max_bytes);

// A name made a file name: '%', '/', a leading '.' and every byte of also
// become "%HH" (upper-case hex), so that no name is a path, a hidden file or
// "." or "..", and two names never give the same file.
std::string escape_file_name(std::string_view name, std::string_view also = {});

// One line for a log: escape_control_chars, then valid_utf8.
std::string log_safe_text(std::string_view text);

} // namespace platform
