// The simulated reader's templates: their text form and their exchange form.
#include "platform/reader_sim/reader_sim_internal.h"

#include <algorithm>
#include <cstring>

namespace vo_reader_sim_internal {

namespace {

constexpr char kTextMagic[] = "VOSIM1:";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The text depends only on finger, serial, kind and length, so parse_text can check a body by
// building it again. A change to the seed or to the way characters are drawn makes texts already
// issued fail that check.
std::string make_body(const Template& t) {
    uint64_t seed = fnv1a64(t.finger) ^ (t.serial * 0xD1342543DE82EF95ull) ^
                    (t.repetitive ? 0x4C4C4C4C4C4C4C4Cull : 0x5252525252525252ull) ^
                    (static_cast<uint64_t>(t.body) << 32); // a cut text does not stay valid
    std::string out;
    out.reserve(t.body);
    // A repetitive body is one 16-character block copied up to the length: for 40, the last loop
    // appends 16 and then 8 characters. Otherwise the unit is the whole body and that loop has
    // nothing to do.
    size_t unit = t.repetitive ? 16 : t.body;
    while (out.size() < unit) {
        uint64_t r = splitmix64(seed);
        // A character uses 6 bits, enough to index the 64 entries of the alphabet, so a 64-bit
        // number serves 10 characters and its top 4 bits are dropped.
        for (int i = 0; i < 10 && out.size() < unit; ++i, r >>= 6) {
            out.push_back(kAlphabet[r & 63]);
        }
    }
    while (out.size() < t.body) {
        out.append(out, 0, std::min(unit, t.body - out.size()));
    }
    return out;
}

} // namespace

std::string make_text(const Template& t) {
    std::string s = kTextMagic;
    s += t.finger;
    s += ':';
    s += std::to_string(t.serial);
    s += t.repetitive ? ":L:" : ":R:";
    s += make_body(t);
    return s;
}

bool parse_text(std::string_view s, Template& t) {
    std::string_view magic = kTextMagic;
    if (s.size() > kMaxText || s.substr(0, magic.size()) != magic) {
        return false;
    }
    s.remove_prefix(magic.size());
    size_t p = s.find(':');
    if (p == std::string_view::npos || !valid_finger(s.substr(0, p))) {
        return false;
    }
    t.finger = std::string(s.substr(0, p));
    s.remove_prefix(p + 1);
    p = s.find(':');
    // Zero and leading zeros are refused, so a serial has one spelling: 7 passes, 07 does not. On
    // failure t already holds the new finger.
    if (p == std::string_view::npos || p == 0 || s[0] == '0' ||
        s.substr(0, p).find_first_not_of("0123456789") != std::string_view::npos ||
        !parse_u64(s.substr(0, p), t.serial)) {
        return false;
    }
    s.remove_prefix(p + 1);
    if (s.size() < 2 || (s[0] != 'R' && s[0] != 'L') || s[1] != ':') {
        return false;
    }
    t.repetitive = s[0] == 'L';
    s.remove_prefix(2);
    if (s.size() < kMinBody || s.size() > kMaxBody) {
        return false;
    }
    t.body = s.size();
    // The length is taken from what is left of the text and feeds the seed, so a 100-character
    // body cut to 99 is compared with a differently seeded one.
    return make_body(t) == s;
}

// Exchange form: "VOFX", format, kind, finger length, finger, serial (LE 8), body length
// (LE 4), FNV-1a of everything before (LE 4).
std::vector<uint8_t> make_fdx(const Template& t, uint32_t format) {
    // Room for all of it first: GCC's bounds check at -O3 takes the vector
    // grown from a seven-byte list for an overflow.
    std::vector<uint8_t> b;
    b.reserve(7 + t.finger.size() + 8 + 4 + 4);
    for (uint8_t c :
         {uint8_t{'V'}, uint8_t{'O'}, uint8_t{'F'}, uint8_t{'X'}, static_cast<uint8_t>(format),
          static_cast<uint8_t>(t.repetitive ? 'L' : 'R'), static_cast<uint8_t>(t.finger.size())})
        b.push_back(c);
    b.insert(b.end(), t.finger.begin(), t.finger.end());
    for (int i = 0; i < 8; ++i) {
        b.push_back(static_cast<uint8_t>(t.serial >> (8 * i)));
    }
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(t.body >> (8 * i)));
    }
    uint32_t h = static_cast<uint32_t>(
        fnv1a64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(h >> (8 * i)));
    }
    return b;
}

bool parse_fdx(const uint8_t* d, size_t n, uint32_t format, Template& t) {
    // The minimum is the 7-byte header, one finger byte, and 16 bytes for serial, body length and
    // hash. The size test comes first because the others read d[0] to d[5].
    if (n < 7 + 1 + 16 || std::memcmp(d, "VOFX", 4) != 0 || d[4] != format ||
        (d[5] != 'R' && d[5] != 'L')) {
        return false;
    }
    size_t fl = d[6];
    // An exact match keeps every later offset in range and refuses trailing bytes. With a 5-byte
    // finger n must be 28: serial at 12, body length at 20, hash at 24.
    if (n != 7 + fl + 16) {
        return false;
    }
    uint32_t h =
        static_cast<uint32_t>(fnv1a64(std::string_view(reinterpret_cast<const char*>(d), n - 4)));
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) {
        stored |= static_cast<uint32_t>(d[n - 4 + i]) << (8 * i);
    }
    if (h != stored) {
        return false;
    }
    t.finger.assign(reinterpret_cast<const char*>(d + 7), fl);
    t.repetitive = d[5] == 'L';
    t.serial = 0;
    for (int i = 0; i < 8; ++i) {
        t.serial |= static_cast<uint64_t>(d[7 + fl + i]) << (8 * i);
    }
    uint32_t body = 0;
    for (int i = 0; i < 4; ++i) {
        body |= static_cast<uint32_t>(d[7 + fl + 8 + i]) << (8 * i);
    }
    t.body = body;
    // A matching hash only shows that the bytes agree with each other, so the values are still
    // checked. By now t is overwritten, even when the result is false.
    return valid_finger(t.finger) && t.serial != 0 && t.body >= kMinBody && t.body <= kMaxBody;
}

} // namespace vo_reader_sim_internal
