#include "zvn/HttpFields.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/thread_store.h"

namespace {

bool keptByEncode(unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

using Field_Record = std::unique_ptr<HTTP_Field_s>;

// The first field of the list whose key is not below key.
template <typename List> auto lowerBound(List& fields, std::string_view key) {
    return std::lower_bound(fields.begin(), fields.end(), key,
                            [](const Field_Record& field, std::string_view k) {
                                return std::string_view(field->key) < k;
                            });
}

// Records of fields (the field with its texts and its value list) that lists
// let go of, kept by each thread for the next field made on it: a request's
// header fields then cost no trip to the allocator. A few small records per
// thread: what they keep is bounded.
class Spare_Fields_t {
public:
    Spare_Fields_t() { records_.reserve(kMostKept); }

    Field_Record take() {
        if (records_.empty())
            return {};
        Field_Record record = std::move(records_.back());
        records_.pop_back();
        return record;
    }
    bool full() const { return records_.size() >= kMostKept; }
    // Keeps the record when it is small enough and there is room; frees it otherwise.
    void keep(Field_Record record) {
        if (full() || !record)
            return;
        HTTP_Field_s& field = *record;
        if (field.values.empty() || field.values.capacity() > kMostValues)
            return;
        field.values.resize(1);
        if (field.key.capacity() > kLargestText || field.name.capacity() > kLargestText ||
            field.values.front().capacity() > kLargestText)
            return;
        records_.push_back(std::move(record));
    }

private:
    static constexpr size_t kMostKept = 32;
    static constexpr size_t kMostValues = 4;
    static constexpr size_t kLargestText = 256;
    std::vector<Field_Record> records_;
};

// The thread's store (a list cleared after the thread's objects are gone
// frees its records).
Spare_Fields_t* threadSpareFields() {
    return platform::ThreadStore<Spare_Fields_t>::get();
}

// The room a list keeps for its next fields once emptied (a connection
// waiting between requests holds no more than this).
constexpr size_t kListRoomKept = 16;

// Lists up to this long are looked through for a key rather than searched.
constexpr size_t kLinearFindMost = 8;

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

size_t HTTP_Fields_s::makeKey(const char* name, char* out) {
    // Field names are ASCII tokens: only 'A' to 'Z' fold, as tolower does in
    // the C locale the process runs in, without a call per character.
    const size_t length = strnlen(name, kMaxKeyLength);
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return length;
}

std::string HTTP_Fields_s::makeKey(const char* name) {
    char key[kMaxKeyLength];
    return std::string(key, makeKey(name, key));
}

namespace {

// The name's spelling as a field keeps it: a key shorter than the cut is the
// name's whole length.
std::string_view fieldName(const char* name, std::string_view key) {
    return key.size() < HTTP_Fields_s::kMaxKeyLength ? std::string_view(name, key.size())
                                                     : std::string_view(name);
}

} // namespace

void HTTP_Fields_s::insertField(Field_List::iterator at, std::string_view key, const char* name,
                                std::string_view value) {
    Spare_Fields_t* spare = threadSpareFields();
    Field_Record field = spare ? spare->take() : Field_Record{};
    if (field) {
        field->key.assign(key);
        field->name.assign(fieldName(name, key));
        field->values.front().assign(value);
    } else {
        field = std::make_unique<HTTP_Field_s>(std::string(key), name, "");
        field->values.front().assign(value);
    }
    // The cursor stays on its field.
    const size_t index = static_cast<size_t>(at - fields.begin());
    fields.insert(at, std::move(field));
    if (cursor != kEnd && index <= cursor)
        ++cursor;
}

void HTTP_Fields_s::setField(const char* name, const char* value) {
    char keyText[kMaxKeyLength];
    const std::string_view key(keyText, makeKey(name, keyText));
    auto at = lowerBound(fields, key);
    if (at != fields.end() && (*at)->key == key) {
        (*at)->values.emplace_back(value);
        return;
    }
    insertField(at, key, name, value);
}

void HTTP_Fields_s::replaceField(const char* name, std::string_view value) {
    char keyText[kMaxKeyLength];
    const std::string_view key(keyText, makeKey(name, keyText));
    auto at = lowerBound(fields, key);
    if (at == fields.end() || (*at)->key != key) {
        insertField(at, key, name, value);
        return;
    }
    HTTP_Field_s& field = **at;
    field.name.assign(fieldName(name, key));
    field.values.resize(1);
    field.values.front().assign(value);
}

void HTTP_Fields_s::setField(const std::string& name, const std::string& value) {
    // Up to a NUL byte of either, as the texts of the other form are taken.
    setField(name.c_str(), value.c_str());
}

void HTTP_Fields_s::setField(const HTTP_Current_Field_s& field) {
    setField(field.name.c_str(), field.value.c_str());
}

HTTP_Field_s* HTTP_Fields_s::find(const char* name) const {
    char key[kMaxKeyLength];
    return findKey(std::string_view(key, makeKey(name, key)));
}

HTTP_Field_s* HTTP_Fields_s::find(const std::string& key) const {
    return findKey(key);
}

HTTP_Field_s* HTTP_Fields_s::findKey(std::string_view key) const {
    // A request's handful of fields is looked through for the key (each key
    // is there once), most of them told apart by their length alone; a
    // longer list is searched in its order.
    if (fields.size() <= kLinearFindMost) {
        for (const Field_Record& field : fields)
            if (field->key == key)
                return field.get();
        return nullptr;
    }
    auto at = lowerBound(fields, key);
    return at != fields.end() && (*at)->key == key ? at->get() : nullptr;
}

bool HTTP_Fields_s::eraseKey(std::string_view key) {
    auto at = lowerBound(fields, key);
    if (at == fields.end() || (*at)->key != key)
        return false;
    Field_Record field = std::move(*at);
    fields.erase(at);
    cursor = kEnd;
    if (Spare_Fields_t* spare = threadSpareFields())
        spare->keep(std::move(field));
    return true;
}

void HTTP_Fields_s::clear() {
    // Most lists cleared are empty already (a request's parameters, say).
    if (fields.empty() && fields.capacity() <= kListRoomKept) {
        cursor = kEnd;
        return;
    }
    if (Spare_Fields_t* spare = threadSpareFields()) {
        for (Field_Record& field : fields) {
            if (spare->full())
                break;
            spare->keep(std::move(field));
        }
    }
    fields.clear();
    if (fields.capacity() > kListRoomKept)
        Field_List().swap(fields);
    cursor = kEnd;
}

void HTTP_Fields_s::swap(HTTP_Fields_s& other) {
    fields.swap(other.fields);
    cursor = kEnd;
    other.cursor = kEnd;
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
