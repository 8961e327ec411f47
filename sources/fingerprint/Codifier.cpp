/*
 * Turns template text into compressed Base64 text and back. Packing compresses behind a reserved
 * 16-byte header, fills in the two lengths, then encodes header and stream together; unpacking
 * runs the same steps backwards and refuses data whose header disagrees with what was decoded or
 * inflated. Size parameters carry the room in and the length out, and pack relies on this to place
 * its final NUL. Failures are reported through the object's status pointer and returned as false,
 * except that inflate leaves its caller to judge zlib's result. The object keeps no other state
 * between calls.
 */
#include "sources/fingerprint/Codifier.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

// Needs m_status in scope, so it works in the non-static members but not in encodeTriple or
// decodeQuad. Being a macro, it lets __LINE__ name the place of the failure.
#define CODIFIER_REPORT(comCode, retCode, ...)                                                     \
    logEvent(m_status, __FILE__, __LINE__, comCode, retCode, nullptr, 0, __VA_ARGS__)

namespace {

// A character's position is its 6-bit value, for encoding and for the decoding table alike;
// changing the order changes both directions.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The zlib version text the streams are set up with.
const char kZlibVersion[] = "1.2.8";

// Size of the header in front of the compressed data.
constexpr size_t kHeaderSize = 16;

// Decoding table indexed by the character's unsigned value: characters outside the alphabet
// (the padding '=' and NUL included) decode as 0.
struct DecodeTable {
    unsigned char value[256];
    // value() zeroes the 256 entries first, and the loop then fills 64 of them: '+' (character 43)
    // gets 62. The loop stops at 64 so that the NUL ending kAlphabet gets no entry of its own.
    constexpr DecodeTable() : value() {
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr DecodeTable kDecode;

// Writes byte by byte, so the result does not depend on the host's byte order: 300 (0x12C) becomes
// 2C 01 00 00.
void putInt32(unsigned char* p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

int32_t getInt32(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift; a plain int would overflow when a top
    // byte of 0x80 or more moves up 24 bits.
    uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    // A top byte of 0x80 or more gives a negative number. unpack checks both lengths for that
    // before it uses them as sizes.
    return static_cast<int32_t>(u);
}

// zlib leaves msg null when it has no text for a result; the empty string keeps the "%s" reports
// valid.
const char* zlibText(const z_stream& s) {
    return s.msg ? s.msg : "";
}

// zlib counts in uInt; larger areas are offered in part (the calls are single-shot anyway).
uInt zlibSize(size_t n) {
    return static_cast<uInt>(std::min<size_t>(n, UINT_MAX));
}

} // namespace

bool Codifier::pack(const char* data, size_t n, char* out, size_t& capacity) {
    bool ok = false;
    // The header stores the text length as an int32, so a longer text could not be described.
    if (n > static_cast<size_t>(INT32_MAX)) {
        CODIFIER_REPORT(2, -1, "there isn't enough space to compress digital");
        out[0] = '\0';
        return false;
    }
    // Twice the text is ample for the compressed data of a template; very short texts need
    // zlib's fixed overhead instead.
    size_t work = kHeaderSize + std::max<size_t>(2 * n, compressBound(static_cast<uLong>(n)));
    // Base64 text is longer than its bytes, so an area larger than the caller's capacity could
    // never be used in full. With n = 1000 and capacity 800 the area shrinks from at least 2016 to
    // 800 bytes, 784 of them for the stream. The inner max keeps room for the header, so the
    // subtraction below cannot wrap.
    work = std::min(work, std::max(capacity, kHeaderSize));
    std::unique_ptr<unsigned char[]> area(new (std::nothrow) unsigned char[work]);
    if (!area) {
        CODIFIER_REPORT(2, -1, "there isn't enough space to compress digital");
        out[0] = '\0';
        return false;
    }
    size_t compressed = work - kHeaderSize;
    if (deflate(reinterpret_cast<const unsigned char*>(data), n, area.get() + kHeaderSize,
                compressed)) {
        // The header can be filled in only now, because the compressed length is known only after
        // deflate has returned.
        putInt32(area.get(), static_cast<int32_t>(compressed));
        putInt32(area.get() + 4, static_cast<int32_t>(n));
        std::memset(area.get() + 8, 0, 8);
        ok = encodeBase64(area.get(), compressed + kHeaderSize, out, capacity);
    }
    // On success encodeBase64 has set capacity to the text's length, so the NUL lands right behind
    // the text. This is why out needs one character more than capacity.
    out[ok ? capacity : 0] = '\0';
    return ok;
}

bool Codifier::unpack(const char* codingType, const char* value, size_t length, char* out,
                      size_t& capacity) {
    // Only the first character decides; a null or empty codingType gives NUL and ends in the
    // invalid type report.
    const char kind = codingType ? codingType[0] : '\0';
    if (kind == 'N') {
        if (length > capacity) {
            CODIFIER_REPORT(
                2, 3,
                "the size of the decoded message is bigger than the return area, allocated: "
                "%d, decompressed size: %d",
                static_cast<int>(capacity), static_cast<int>(length));
            return false;
        }
        // An empty value may come with a null pointer, which memcpy must not be given even for 0
        // bytes.
        if (length)
            std::memcpy(out, value, length);
        capacity = length;
        return true;
    }
    if (kind != 'Z') {
        CODIFIER_REPORT(1, 999077, "the compression type of fingerprint is invalid: '%s'",
                        codingType ? codingType : "");
        return false;
    }

    // This is an upper bound that ignores padding; decodeBase64 puts the exact count into decoded.
    // The allocation is at least 1 byte, so an empty value still gets an area and is refused by
    // the header check.
    size_t size = decodedRoom(length);
    std::unique_ptr<unsigned char[]> area(
        new (std::nothrow) unsigned char[std::max<size_t>(size, 1)]);
    if (!area) {
        CODIFIER_REPORT(
            2, 3,
            "the size of the decoded message is bigger than the return area, allocated: %d, "
            "decompressed size: %d",
            0, static_cast<int>(size));
        return false;
    }
    size_t decoded = size;
    if (!decodeBase64(value, length, area.get(), decoded))
        return false;

    // Zero-filled first, so that a value shorter than 16 bytes can still be read as a header
    // before the length check refuses it.
    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, area.get(), std::min(decoded, kHeaderSize));
    const int32_t compressedLength = getInt32(header);
    const int32_t textLength = getInt32(header + 4);
    // Computed in 64 bits, because a length near INT32_MAX plus 16 would overflow an int32. A
    // header that says 100 needs exactly 116 decoded bytes; a cut value and extra bytes behind the
    // stream both fail.
    const int64_t informed = static_cast<int64_t>(compressedLength) + 16;
    if (decoded < kHeaderSize || compressedLength < 0 ||
        informed != static_cast<int64_t>(decoded)) {
        CODIFIER_REPORT(2, 4,
                        "the size of the decoded message does not match with the original size, "
                        "informed: %ld, decoded: %ld",
                        static_cast<long>(decoded), static_cast<long>(informed));
        return false;
    }

    // inflate works on a copy, so the caller's capacity changes only on success. The contents of
    // out may have been overwritten even when false is returned.
    size_t room = capacity;
    bool failed = false;
    int zcode = Z_OK;
    std::string ztext;
    size_t produced = inflate(area.get() + kHeaderSize, decoded - kHeaderSize, out, room, &failed,
                              &zcode, &ztext);
    if (failed)
        return false;
    // Checked before zlib's own result: a text too large for out stops at the room's end and is
    // reported here as a wrong size.
    if (textLength < 0 || produced != static_cast<size_t>(textLength)) {
        CODIFIER_REPORT(2, -1,
                        "the size of decompressed data is invalid, informed: %d, decompressed: %ld",
                        textLength, static_cast<long>(produced));
        return false;
    }
    if (zcode != Z_STREAM_END) {
        // The right number of bytes came out, but the stream did not end cleanly (its
        // checksum failed, or it is cut): the text cannot be trusted.
        CODIFIER_REPORT(2, zcode, "%s", ztext.c_str());
        return false;
    }
    capacity = produced;
    return true;
}

bool Codifier::deflate(const unsigned char* data, size_t n, unsigned char* out, size_t& capacity) {
    // The zeroed stream makes zlib use its default allocator. The version text and structure size
    // passed to the setup let zlib refuse a caller built against an incompatible library.
    z_stream s{};
    int rc = deflateInit_(&s, 9, kZlibVersion, static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) {
        CODIFIER_REPORT(2, rc, "%s", zlibText(s));
        return false;
    }
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = zlibSize(n);
    s.next_out = out;
    s.avail_out = zlibSize(capacity);
    // The leading :: picks zlib's function; without it the name would mean this member. Z_FINISH
    // asks for the whole stream in one call, so only Z_STREAM_END means that everything fitted.
    rc = ::deflate(&s, Z_FINISH);
    if (rc == Z_STREAM_END) {
        capacity = s.total_out;
        rc = deflateEnd(&s);
        if (rc != Z_OK) {
            CODIFIER_REPORT(2, rc, "%s", zlibText(s));
            return false;
        }
        return true;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
        // Z_BUF_ERROR: no room at all to make progress.
        CODIFIER_REPORT(2, -1, "there isn't enough space to compress digital");
    } else {
        CODIFIER_REPORT(2, rc, "%s", zlibText(s));
    }
    // Frees zlib's state after a failed compression; its result is ignored, since the failure is
    // already reported.
    deflateEnd(&s);
    return false;
}

size_t Codifier::inflate(const unsigned char* data, size_t n, char* out, size_t& capacity,
                         bool* failed, int* zcode, std::string* ztext) {
    if (failed)
        *failed = false;
    z_stream s{};
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = zlibSize(n);
    int rc = inflateInit_(&s, kZlibVersion, static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) {
        CODIFIER_REPORT(2, rc, "%s", zlibText(s));
        if (failed)
            *failed = true;
        return 0;
    }
    s.next_out = reinterpret_cast<Bytef*>(out);
    s.avail_out = zlibSize(capacity);
    rc = ::inflate(&s, Z_FINISH);
    // Results other than Z_STREAM_END do not set *failed. A damaged or cut stream still returns
    // the bytes it produced, so the caller must look at *zcode as well.
    if (zcode)
        *zcode = rc;
    if (ztext)
        *ztext = zlibText(s);
    capacity = s.total_out;
    int end = inflateEnd(&s);
    if (end != Z_OK) {
        CODIFIER_REPORT(2, end, "%s", zlibText(s));
        if (failed)
            *failed = true;
        return 0;
    }
    return capacity;
}

bool Codifier::encodeBase64(const unsigned char* bytes, size_t count, char* out, size_t& capacity) {
    const size_t textLength = encodedLength(count);
    if (capacity < textLength) {
        CODIFIER_REPORT(
            2, 2,
            "the size of the coded message is bigger than the return area, allocated: %ld, "
            "coded size: %ld",
            static_cast<long>(capacity), static_cast<long>(textLength));
        return false;
    }
    capacity = textLength;
    // The last group may hold 1 or 2 bytes: with count = 4 the second round passes 1 byte, and the
    // text has 8 characters.
    for (size_t i = 0; i < count; i += 3, out += 4)
        encodeTriple(bytes + i, std::min<size_t>(3, count - i), out);
    return true;
}

bool Codifier::decodeBase64(const char* text, size_t length, unsigned char* out, size_t& capacity) {
    const size_t need = decodedRoom(length);
    if (capacity < need) {
        CODIFIER_REPORT(
            2, 3,
            "the size of the decoded message is bigger than the return area, allocated: %d, "
            "decompressed size: %d",
            static_cast<int>(capacity), static_cast<int>(need));
        return false;
    }
    // An empty text needs no room, and the check keeps need - 3 from wrapping.
    if (need >= 3)
        std::memset(out + need - 3, 0, 3);
    size_t kept = 0;
    for (size_t i = 0; i < length; i += 4) {
        char quad[4];
        const size_t rest = length - i;
        if (rest >= 4) {
            std::memcpy(quad, text + i, 4);
        } else {
            // A last group without its padding is completed: "QUI" is read like "QUI=". A single
            // leftover character still yields one byte, with the missing second character counting
            // as 0.
            quad[0] = text[i];
            quad[1] = rest >= 2 ? text[i + 1] : '\0';
            quad[2] = rest >= 3 ? text[i + 2] : '=';
            quad[3] = '=';
        }
        decodeQuad(quad, out + kept);
        // decodeQuad writes three bytes each time, but only the real ones advance the position:
        // "QUI=" keeps 2 bytes (41 42) and "QQ==" keeps 1. The third character is tested first,
        // because with two paddings the fourth is '=' too.
        kept += quad[2] == '=' ? 1 : quad[3] == '=' ? 2 : 3;
    }
    capacity = kept;
    return true;
}

// Gathers up to 24 bits and cuts them into four 6-bit indexes. The single byte 0x41 gives 16, 16
// and two paddings: "QQ==". Bytes beyond count are not read.
void Codifier::encodeTriple(const unsigned char* in, size_t count, char* out) {
    const uint32_t v = static_cast<uint32_t>(in[0]) << 16 |
                       (count > 1 ? static_cast<uint32_t>(in[1]) << 8 : 0) |
                       (count > 2 ? static_cast<uint32_t>(in[2]) : 0);
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = count > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = count > 2 ? kAlphabet[v & 63] : '=';
}

// Writes three bytes even for a padded group, so out needs room for them; the caller decides how
// many count.
void Codifier::decodeQuad(const char* in, unsigned char* out) {
    const uint32_t v =
        static_cast<uint32_t>(kDecode.value[static_cast<unsigned char>(in[0])]) << 18 |
        static_cast<uint32_t>(kDecode.value[static_cast<unsigned char>(in[1])]) << 12 |
        static_cast<uint32_t>(kDecode.value[static_cast<unsigned char>(in[2])]) << 6 |
        static_cast<uint32_t>(kDecode.value[static_cast<unsigned char>(in[3])]);
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
}
