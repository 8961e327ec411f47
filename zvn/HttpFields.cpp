#include "zvn/HttpFields.h"

#include <cctype>
#include <cstring>

namespace {

bool keptByEncode(unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

} // namespace

HTTP_Field_s::HTTP_Field_s(const char* name_, const char* value_)
    : HTTP_Field_s(HTTP_Fields_s::makeKey(name_), name_, value_) {}

HTTP_Field_s::HTTP_Field_s(std::string key_, const char* name_, const char* value_)
    : key(std::move(key_)), name(name_) {
    values.emplace_back(value_);
}

HTTP_Field_s::HTTP_Field_s(const HTTP_Current_Field_s& field)
    : HTTP_Field_s(field.name.c_str(), field.value.c_str()) {}

HTTP_Field_s::~HTTP_Field_s() {
    key.clear();
    name.clear();
    values.clear();
}

std::string HTTP_Field_s::value() const {
    std::string joined;
    for (const auto& v : values)
        joined += v;
    return joined;
}

HTTP_Fields_s::~HTTP_Fields_s() {
    clear();
}

std::string HTTP_Fields_s::makeKey(const char* name) {
    // Field names are ASCII tokens: only 'A' to 'Z' fold, as tolower does in
    // the C locale the process runs in, without a call per character.
    std::string key(name, strnlen(name, kMaxKeyLength));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

void HTTP_Fields_s::setField(const char* name, const char* value) {
    std::string key = makeKey(name);
    auto it = fields.find(key);
    if (it != fields.end()) {
        it->second->values.emplace_back(value);
        return;
    }
    auto field = std::make_unique<HTTP_Field_s>(key, name, value);
    fields.emplace(std::move(key), std::move(field));
}

void HTTP_Fields_s::setField(const std::string& name, const std::string& value) {
    // Up to a NUL byte of either, as the texts of the other form are taken.
    setField(name.c_str(), value.c_str());
}

void HTTP_Fields_s::setField(const HTTP_Current_Field_s& field) {
    setField(field.name.c_str(), field.value.c_str());
}

HTTP_Field_s* HTTP_Fields_s::find(const char* name) const {
    return find(makeKey(name));
}

HTTP_Field_s* HTTP_Fields_s::find(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : it->second.get();
}

void HTTP_Fields_s::clear() {
    fields.clear();
    cursor = fields.end();
}

unsigned char zvn_hex_value(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0');
    return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)) - 87);
}

char zvn_hex_digit(unsigned value) {
    return "0123456789abcdef"[value & 15];
}

static unsigned char decodeEscape(char high, char low) {
    return static_cast<unsigned char>((zvn_hex_value(high) * 16u) | zvn_hex_value(low));
}

uint64_t zvn_url_decode(const char* src, uint64_t srcLength, char* dst, uint64_t dstSize) {
    uint64_t len = 0;
    uint64_t i = 0;
    while (i < srcLength) {
        char c = src[i];
        if (c == '+') {
            c = ' ';
            i += 1;
        } else if (c == '%' && srcLength - i >= 3) {
            c = static_cast<char>(decodeEscape(src[i + 1], src[i + 2]));
            i += 3;
        } else {
            i += 1; // a '%' too near the end stays as it is
        }
        if (len >= dstSize)
            return 0;
        dst[len++] = c;
        if (len >= dstSize)
            return 0; // no room left for the NUL
        dst[len] = '\0';
    }
    return len;
}

uint64_t zvn_url_encode(const char* src, uint64_t srcLength, char* dst, uint64_t dstSize) {
    uint64_t len = 0;
    for (uint64_t i = 0; i < srcLength; ++i) {
        if (len >= dstSize)
            return 0;
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (keptByEncode(c) || c == '/') {
            dst[len++] = static_cast<char>(c);
        } else if (c == ' ') {
            dst[len++] = '+';
        } else {
            if (len + 3 > dstSize)
                return 0;
            dst[len++] = '%';
            dst[len++] = zvn_hex_digit(c >> 4);
            dst[len++] = zvn_hex_digit(c);
        }
    }
    if (len < dstSize)
        dst[len] = '\0';
    return len;
}

int zvn_url_decode_char(const char* src, char* dst) {
    if (src[0] == '+') {
        *dst = ' ';
        return 1;
    }
    if (src[0] == '%' && src[1] != '\0' && src[2] != '\0') {
        *dst = static_cast<char>(decodeEscape(src[1], src[2]));
        return 3;
    }
    *dst = src[0];
    return 1;
}

int zvn_url_encode_char(char ch, char* dst) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keptByEncode(c)) {
        dst[0] = ch;
        return 1;
    }
    if (c == ' ') {
        dst[0] = '+';
        return 1;
    }
    dst[0] = '%';
    dst[1] = zvn_hex_digit(c >> 4);
    dst[2] = zvn_hex_digit(c);
    return 3;
}
