// Packing of fingerprint templates into the text that travels in the JSON messages.
//
// Packed form (codingType "Z"): Base64 (RFC 4648 alphabet, '=' padding, no line breaks) of
//   bytes 0..3   compressed length, int32 little-endian
//   bytes 4..7   uncompressed text length, int32 little-endian (no terminating NUL)
//   bytes 8..15  zero
//   bytes 16..   zlib stream (level 9) of the text.
// Plain form (codingType "N"): the template text itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sources/common/Util.h"

class Codifier {
public:
    // Failures are reported with logEvent into *status (may be null: the event is still
    // reported, and the false result tells the caller).
    explicit Codifier(Exec_Status_s* status) : m_status(status) {}

    // Packs n bytes of data as the "Z" text into out. capacity: in, the most characters the
    // text may have; out, the text's length. out must hold capacity + 1 characters: the text
    // is always followed by a NUL (an empty text after a failure).
    bool pack(const char* data, size_t n, char* out, size_t& capacity);

    // Unpacks a value of the given codingType ("Z..." packed, "N..." plain) into out.
    // capacity: in, the room of out; out, the bytes written. out is not NUL-terminated.
    bool unpack(const char* codingType, const char* value, size_t length, char* out,
                size_t& capacity);

    // One-call zlib compression (level 9) of n bytes into out; capacity in: room, out: bytes.
    bool deflate(const unsigned char* data, size_t n, unsigned char* out, size_t& capacity);

    // One-call zlib decompression of n bytes into out; capacity in: room, out: bytes written.
    // Returns the bytes produced; 0 with *failed set when zlib could not be set up or ended.
    // *zcode and *ztext hold zlib's result of the call and its message text.
    size_t inflate(const unsigned char* data, size_t n, char* out, size_t& capacity,
                   bool* failed = nullptr, int* zcode = nullptr, std::string* ztext = nullptr);

    // Base64 of count bytes into out (no NUL written); capacity in: room in characters,
    // out: the text's length, 4 * ceil(count / 3).
    bool encodeBase64(const unsigned char* bytes, size_t count, char* out, size_t& capacity);

    // Decodes length characters of Base64 into out; capacity in: room (at least
    // 3 * ceil(length / 4)), out: the bytes kept. Padding may be absent; characters outside
    // the alphabet decode as 0.
    bool decodeBase64(const char* text, size_t length, unsigned char* out, size_t& capacity);

    // One group: count (1..3) bytes to 4 characters, padded with '='.
    static void encodeTriple(const unsigned char* in, size_t count, char* out);
    // One group: 4 characters to 3 bytes.
    static void decodeQuad(const char* in, unsigned char* out);

    // Characters of the text for n bytes: 4 * ceil(n / 3).
    static size_t encodedLength(size_t n) { return 4 * ((n + 2) / 3); }
    // Room that decodeBase64 needs for a text of length characters: 3 * ceil(length / 4).
    static size_t decodedRoom(size_t length) { return 3 * ((length + 3) / 4); }

private:
    Exec_Status_s* m_status;
};
