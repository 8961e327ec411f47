#include "http_servers/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/text.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte of a word is its lowest");

// Eight characters are looked at a time, from an 8-byte boundary on: a word
// read never reaches past the 8 bytes that hold the NUL, so never into a page
// the text does not touch, though it may read bytes after the NUL that belong
// to no one (hence no address or thread checks of this function's reads).
__attribute__((no_sanitize_address, no_sanitize_thread)) bool json_text_is_ascii(const char* text) {
    const char* at = text;
    for (; reinterpret_cast<uintptr_t>(at) % sizeof(uint64_t) != 0; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (c == 0)
            return true;
        if (c >= 0x80)
            return false;
    }
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    for (;; at += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, at, sizeof word);
        // The lowest byte flagged is the first NUL or the first byte from 0x80
        // up (a NUL byte's flag is exact up to the first NUL; the bytes above
        // it may be flagged wrongly, which does not matter).
        const uint64_t flagged = ((word - kOnes) & ~word & kHighs) | (word & kHighs);
        if (flagged == 0)
            continue;
        return at[__builtin_ctzll(flagged) / 8] == 0;
    }
}

bool json_fix_utf8(const char* text, std::string* fixed) {
    if (text == nullptr || json_text_is_ascii(text))
        return false;
    *fixed = platform::valid_utf8(text);
    return *fixed != text;
}

namespace {

// Every member name and string value of the tree made valid UTF-8: an answer
// carries texts that an agent sent or that the configuration holds, and a
// JSON text is UTF-8.
void makeTextsValidUtf8(cJSON* item) {
    std::string fixed;
    for (; item != nullptr; item = item->next) {
        // A constant name is one of the program's own texts, UTF-8 already.
        if (!(item->type & cJSON_StringIsConst) && json_fix_utf8(item->string, &fixed)) {
            char* name = static_cast<char*>(cJSON_malloc(fixed.size() + 1));
            if (name != nullptr) {
                std::memcpy(name, fixed.c_str(), fixed.size() + 1);
                cJSON_free(item->string);
                item->string = name;
            }
        }
        if (cJSON_IsString(item) && json_fix_utf8(item->valuestring, &fixed))
            cJSON_SetValuestring(item, fixed.c_str());
        makeTextsValidUtf8(item->child);
    }
}

// cJSON prints every number with sprintf("%1.15g") and reads the text back
// with sscanf to check it, a few thousand instructions a number. A whole
// number below 10^15 in magnitude (negative zero aside) prints as its decimal
// digits either way: while a tree is printed, such numbers are handed to the
// printer as their text (raw items), and are numbers again afterwards.
class Whole_Numbers_As_Text_t {
public:
    explicit Whole_Numbers_As_Text_t(cJSON* tree) {
        marked_.clear();
        if (tree == nullptr)
            return;
        consider(tree);
        collect(tree->child);
        for (Marked_s& entry : marked_) {
            entry.item->type = (entry.type & ~0xFF) | cJSON_Raw;
            entry.item->valuestring = entry.text;
        }
    }
    ~Whole_Numbers_As_Text_t() {
        for (Marked_s& entry : marked_) {
            entry.item->type = entry.type;
            entry.item->valuestring = nullptr;
        }
        marked_.clear();
    }
    Whole_Numbers_As_Text_t(const Whole_Numbers_As_Text_t&) = delete;
    Whole_Numbers_As_Text_t& operator=(const Whole_Numbers_As_Text_t&) = delete;

private:
    struct Marked_s {
        cJSON* item;
        int type;
        char text[24];
    };
    void collect(cJSON* item) {
        for (; item != nullptr; item = item->next) {
            consider(item);
            collect(item->child);
        }
    }
    void consider(cJSON* item) {
        if (!cJSON_IsNumber(item) || item->valuestring != nullptr)
            return;
        const double value = item->valuedouble;
        const bool whole = std::fabs(value) < 1e15 && value == std::trunc(value) &&
                           !(value == 0 && std::signbit(value));
        if (!whole)
            return;
        Marked_s entry{item, item->type, {}};
        *std::to_chars(entry.text, entry.text + sizeof entry.text - 1,
                       static_cast<long long>(value))
             .ptr = '\0';
        marked_.push_back(entry);
    }
    // The entries of the tree being printed; kept by the thread for the next tree.
    static thread_local std::vector<Marked_s> marked_;
};

thread_local std::vector<Whole_Numbers_As_Text_t::Marked_s> Whole_Numbers_As_Text_t::marked_;

constexpr size_t kPrintBufferSize = 16384;
constexpr size_t kPrintBufferLimit = 1 << 20;

} // namespace

const char* json_print_answer(cJSON* body, size_t* length, char** allocated) {
    *length = 0;
    *allocated = nullptr;
    if (body == nullptr)
        return nullptr;
    makeTextsValidUtf8(body->child);
    const Whole_Numbers_As_Text_t numbers(body);
    // Printed into a buffer of this thread; a body too large for it is
    // printed into its own allocation and the buffer grows for the next one.
    thread_local std::vector<char> buffer(kPrintBufferSize);
    if (cJSON_PrintPreallocated(body, buffer.data(), static_cast<int>(buffer.size()), true)) {
        *length = std::strlen(buffer.data());
        return buffer.data();
    }
    char* printed = cJSON_Print(body);
    if (printed == nullptr)
        return nullptr;
    *allocated = printed;
    *length = std::strlen(printed);
    if (*length * 2 > buffer.size() && *length * 2 <= kPrintBufferLimit)
        buffer.resize(*length * 2);
    return printed;
}
