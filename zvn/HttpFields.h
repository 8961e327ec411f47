// Named field lists (header fields, query and form parameters) and the form
// coding of URLs. Names match without regard to ASCII case; each field keeps
// the spelling it was created with and every value in arrival order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The header field or parameter that the request parser is assembling.
class HTTP_Current_Field_s {
public:
    virtual ~HTTP_Current_Field_s() = default;
    void clear() {
        name.clear();
        value.clear();
    }

    std::string name;
    std::string value;
};

class HTTP_Field_Value_s : public std::vector<std::string> {
public:
    virtual ~HTTP_Field_Value_s() = default;
};

class HTTP_Field_s {
public:
    HTTP_Field_s(const char* name, const char* value);
    // With its key made already (HTTP_Fields_s::makeKey of name).
    HTTP_Field_s(std::string key, const char* name, const char* value);
    explicit HTTP_Field_s(const HTTP_Current_Field_s& field);
    virtual ~HTTP_Field_s();

    // Every value in arrival order, joined with no separator.
    std::string value() const;
    // The value at index (below the number of values; index 0 always exists).
    const std::string& valueAt(unsigned index) const { return values.at(index); }

    std::string key;
    std::string name;
    HTTP_Field_Value_s values;
};

class HTTP_Fields_s {
public:
    // In ascending byte order of their keys (HTTP_Field_s::key), each key once.
    // A request carries a handful of fields: a sorted array finds and places
    // them with less work than a tree, and lets go of them without rebalancing.
    using Field_List = std::vector<std::unique_ptr<HTTP_Field_s>>;
    // The cursor's position past the last field.
    static constexpr size_t kEnd = static_cast<size_t>(-1);

    HTTP_Fields_s() = default;
    virtual ~HTTP_Fields_s();
    HTTP_Fields_s(const HTTP_Fields_s&) = delete;
    HTTP_Fields_s& operator=(const HTTP_Fields_s&) = delete;

    static constexpr size_t kMaxKeyLength = 256;
    // The name lower-cased (ASCII letters only) and cut to 256 characters.
    static std::string makeKey(const char* name);
    // The same key written into out (room for kMaxKeyLength characters); its length.
    static size_t makeKey(const char* name, char* out);

    void setField(const char* name, const char* value);
    // Each text is taken up to its first NUL character.
    void setField(const std::string& name, const std::string& value);
    void setField(const HTTP_Current_Field_s& field);
    // The field with this name holds value alone afterwards, under this
    // spelling of the name (made when there was none).
    void replaceField(const char* name, std::string_view value);

    HTTP_Field_s* find(const char* name) const;
    // The text is used as the key as it stands, without folding.
    HTTP_Field_s* find(const std::string& key) const;
    HTTP_Field_s* findKey(std::string_view key) const;
    // Removes the field with this key (as it stands); false when there is none.
    bool eraseKey(std::string_view key);

    // Walks the fields in ascending byte order of their keys.
    void rewind() { cursor = fields.empty() ? kEnd : 0; }
    HTTP_Field_s* current() const {
        return cursor < fields.size() ? fields[cursor].get() : nullptr;
    }
    void next() {
        if (cursor < fields.size() && ++cursor == fields.size())
            cursor = kEnd;
    }
    // Empties the list. The fields' records go to a small store of the
    // calling thread, from which the next fields of any list on that thread
    // are made without a trip to the allocator.
    void clear();
    size_t size() const { return fields.size(); }
    // Takes the other list's fields, leaving it this list's; both cursors end.
    void swap(HTTP_Fields_s& other);

    // Each field belongs to the list; erasing an entry frees its field.
    Field_List fields;
    size_t cursor = kEnd;

private:
    // A new field with one value, placed at at (where the key belongs).
    void insertField(Field_List::iterator at, std::string_view key, const char* name,
                     std::string_view value);
};

// Form decoding: '+' is a space, "%hh" the byte with that value. The result is
// NUL-terminated; 0 when the destination cannot hold it with its NUL (and for an
// empty source). A '%' without two characters after it is copied as it is.
uint64_t zvn_url_decode(const char* src, uint64_t srcLength, char* dst, uint64_t dstSize);
// Form encoding: letters, digits and "-_.~/" stay, a space becomes '+', the rest
// "%hh" in lower case. 0 when the destination is too small; a NUL follows when
// there is room for it.
uint64_t zvn_url_encode(const char* src, uint64_t srcLength, char* dst, uint64_t dstSize);
// One unit of a NUL-terminated text; answers the characters consumed (3 or 1).
int zvn_url_decode_char(const char* src, char* dst);
// One character ('/' is escaped here); answers the bytes written (3 or 1).
int zvn_url_encode_char(char c, char* dst);
unsigned char zvn_hex_value(char c);
char zvn_hex_digit(unsigned value);
