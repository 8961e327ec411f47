// Texts that go into JSON answers: a JSON text is UTF-8, and nearly every
// text an answer carries is ASCII.
#pragma once

#include <string>

// Whether the NUL-terminated text is ASCII (no byte from 0x80 up before its NUL).
bool json_text_is_ascii(const char* text);

// The text made valid UTF-8 (each byte of an ill-formed sequence replaced by
// U+FFFD) into fixed when it is not valid already; false when it is, and for
// a null text (an ASCII text is not copied into fixed).
bool json_fix_utf8(const char* text, std::string* fixed);
