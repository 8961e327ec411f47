// Texts that go into JSON answers: a JSON text is UTF-8, and nearly every
// text an answer carries is ASCII.
#pragma once

#include <cstddef>
#include <string>

#include <cjson/cJSON.h>

// Whether the NUL-terminated text is ASCII (no byte from 0x80 up before its NUL).
bool json_text_is_ascii(const char* text);

// The text made valid UTF-8 (each byte of an ill-formed sequence replaced by
// U+FFFD) into fixed when it is not valid already; false when it is, and for
// a null text (an ASCII text is not copied into fixed).
bool json_fix_utf8(const char* text, std::string* fixed);

// The answer's body as the browser gets it: printed formatted, once every
// member name and string of the tree has been made valid UTF-8 (the tree is
// changed so). The text is in a buffer of the calling thread, valid until the
// thread prints again, or, for a body too large for that buffer, in
// *allocated, which the caller gives to cJSON_free. Null (and length 0) for a
// null body or when there is no memory to print it.
const char* json_print_answer(cJSON* body, size_t* length, char** allocated);
