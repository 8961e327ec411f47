// The simulated reader's names of result codes and functions, and its small helpers.
#include "platform/reader_sim/reader_sim_internal.h"

#include <cstdio>

namespace vo_reader_sim_internal {

// ---- result code names -----------------------------------------------------------------

const char* name_of(uint32_t code) {
    // A linear scan in table order, so if two rows had the same code the first would win. An
    // unknown code gives an empty string rather than null, which lets Call::finish test the first
    // character and leave the name out of the record.
    for (const CodeName& c : kCodeNames) {
        if (c.code == code) {
            return c.name;
        }
    }
    return "";
}

// ---- functions -------------------------------------------------------------------------

int fn_index(std::string_view name) {
    for (int i = 0; i < F_Count; ++i) {
        if (name == kFnNames[i]) {
            return i;
        }
    }
    // The caller must check for -1 before indexing an F_Count array with the result;
    // apply_function_key turns it into an error.
    return -1;
}

// ---- small helpers ---------------------------------------------------------------------

uint64_t splitmix64(uint64_t& s) {
    // The caller's state moves on with each call, so repeated calls on the same variable give a
    // sequence.
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t fnv1a64(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    // Reading bytes as unsigned char keeps values above 0x7F from being sign-extended into the
    // upper bits of the hash.
    for (unsigned char c : s) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

std::string hex64(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
    return b;
}

std::string trim(std::string_view s) {
    size_t a = 0, b = s.size();
    // '\r' is stripped so that lines ending in CRLF parse like LF ones.
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) {
        ++a;
    }
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) {
        --b;
    }
    return std::string(s.substr(a, b - a));
}

bool parse_u64(std::string_view s, uint64_t& out, uint64_t max) {
    // UINT64_MAX has 20 decimal digits. Longer input is refused even when the extra digits are
    // leading zeros.
    if (s.empty() || s.size() > 20) {
        return false;
    }
    int base = 10;
    // A bare "0x" stays in base 10 and then fails on the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        // Tested before multiplying, because the product could wrap. With d = 6 in base 10 the
        // limit is 1844674407370955160, so a v of 1844674407370955161 is refused.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            return false;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (v > max) {
        return false;
    }
    // Written only on success; a failed parse leaves the caller's value as it was.
    out = v;
    return true;
}

bool valid_finger(std::string_view f) {
    // "none" is the scenario's word for no finger, so it cannot also name one.
    if (f.empty() || f.size() > 32 || f == "none") {
        return false;
    }
    for (char c : f) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

} // namespace vo_reader_sim_internal
