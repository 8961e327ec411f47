// Texts for JSON answers: the ASCII check at every length and alignment, with
// the NUL and the first byte from 0x80 up anywhere, and the UTF-8 repair on a
// table of well-formed and ill-formed sequences.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http_servers/json_text.h"

namespace {

TEST(JsonText, AsciiUpToTheNulAtEveryLengthAndAlignment) {
    // Room for the text at each of the 8 offsets from a word boundary, with
    // bytes from 0x80 up after its NUL that must not count.
    alignas(8) char room[96];
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length = 0; length <= 40; ++length) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(length));
            std::memset(room, '\xC3', sizeof room);
            char* text = room + offset;
            for (size_t i = 0; i < length; ++i)
                text[i] = static_cast<char>(1 + (i * 37) % 127); // 0x01 to 0x7F
            text[length] = '\0';
            EXPECT_TRUE(json_text_is_ascii(text));
            // A byte from 0x80 up at any place before the NUL.
            for (size_t at = 0; at < length; ++at) {
                for (unsigned char high : {0x80, 0xC3, 0xFF}) {
                    const char kept = text[at];
                    text[at] = static_cast<char>(high);
                    EXPECT_FALSE(json_text_is_ascii(text)) << "at " << at << " byte " << int(high);
                    text[at] = kept;
                }
            }
        }
}

TEST(JsonText, TheFirstNulEndsTheText) {
    alignas(8) char room[32] = "abc\0\x80\x80\x80\x80\x80\x80\x80\x80";
    EXPECT_TRUE(json_text_is_ascii(room));
    EXPECT_TRUE(json_text_is_ascii(room + 3));
    EXPECT_FALSE(json_text_is_ascii(room + 4));
    // A NUL after a byte 0x01 (the word check's borrow) and a DEL.
    alignas(8) char borrow[16] = "\x01\x01\0\x80\x80\x80\x80\x80\x80";
    EXPECT_TRUE(json_text_is_ascii(borrow));
    alignas(8) char del[16] = "\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F";
    EXPECT_TRUE(json_text_is_ascii(del));
}

TEST(JsonText, FixUtf8LeavesValidTextsAndRepairsTheRest) {
    struct Case {
        const char* text;
        const char* fixed; // null: valid as it stands
    };
    const Case cases[] = {
        {"", nullptr},
        {"plain ASCII text of some length", nullptr},
        {"caf\xC3\xA9", nullptr},                 // 2 bytes
        {"\xE2\x82\xAC euro", nullptr},           // 3 bytes
        {"\xF0\x9F\x98\x80", nullptr},            // 4 bytes
        {"\xF4\x8F\xBF\xBF", nullptr},            // U+10FFFF
        {"\x80", "\xEF\xBF\xBD"},                 // stray continuation
        {"a\xC3", "a\xEF\xBF\xBD"},               // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // over-long
        {"\xED\xA0\x80", nullptr},                // surrogate (checked below)
        {"\xF4\x90\x80\x80", nullptr},            // past U+10FFFF (checked below)
        {"ok \xFF end", "ok \xEF\xBF\xBD end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string fixed = "untouched";
        const bool changed = json_fix_utf8(c.text, &fixed);
        if (std::strcmp(c.text, "\xED\xA0\x80") == 0 ||
            std::strcmp(c.text, "\xF4\x90\x80\x80") == 0) {
            // Ill-formed: repaired into something without the original bytes.
            EXPECT_TRUE(changed);
            EXPECT_NE(fixed.find("\xEF\xBF\xBD"), std::string::npos);
            EXPECT_EQ(fixed.find('\xED'), std::string::npos);
            continue;
        }
        if (c.fixed == nullptr) {
            EXPECT_FALSE(changed);
            // An ASCII text is not copied.
            if (json_text_is_ascii(c.text)) {
                EXPECT_EQ(fixed, "untouched");
            }
        } else {
            EXPECT_TRUE(changed);
            EXPECT_EQ(fixed, c.fixed);
        }
    }
    std::string fixed = "untouched";
    EXPECT_FALSE(json_fix_utf8(nullptr, &fixed));
    EXPECT_EQ(fixed, "untouched");
}

} // namespace
