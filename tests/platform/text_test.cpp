// Texts from outside made safe for log lines and JSON texts.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

// Runs the text functions on small inputs and compares the bytes they return with literal
// expectations. Escaping and UTF-8 repair are tested separately first, then together through
// log_safe_text. Cutting changes its string in place, and file names have an escaping of their
// own. The tests share no state, so their order is free.
TEST(Text, ControlCharactersAreEscaped) {
    struct Case {
        std::string in, out;
    };
    // A backslash passes unchanged, so a real newline and a typed \n look alike afterwards. The
    // NUL case gives its length, 7, because a plain literal would end at the NUL.
    for (const Case& c : {
             Case{"plain text, 100% \\ kept", "plain text, 100% \\ kept"},
             Case{"a\r\nb", "a\\r\\nb"}, Case{"tab\there", "tab\\there"},
             Case{std::string("nul\0end", 7), "nul\\x00end"},
             Case{"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
             Case{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, // UTF-8 stays as it is
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escape_control_chars(c.in), c.out);
    }
}

TEST(Text, InvalidUtf8IsReplaced) {
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    struct Case {
        const char* what;
        std::string in, out;
    };
    // Each rejected byte gets its own U+FFFD, not each sequence: E2 82 at the end gives two, F4 90
    // 80 80 gives four.
    for (const Case& c : {
             Case{"valid, 1 to 4 bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                  "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
             Case{"stray continuation", "a\x80z", "a" + r + "z"},
             Case{"cut sequence at the end", "ab\xE2\x82", "ab" + r + r},
             Case{"cut sequence inside", "\xE2\x82z", r + r + "z"},
             Case{"over-long form", "\xC0\xAF", r + r},
             Case{"over-long three bytes", "\xE0\x80\xAF", r + r + r},
             Case{"surrogate", "\xED\xA0\x80", r + r + r},
             Case{"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
             Case{"bytes that never start one", "\xFF\xFE", r + r},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(valid_utf8(c.in), c.out);
        EXPECT_EQ(valid_utf8(c.out), c.out); // a valid text stays as it is
    }
}

TEST(Text, CutNeverSplitsACharacter) {
    // The literal is split because c is a hex digit and would otherwise join the \xAC escape.
    const std::string text = "ab\xE2\x82\xAC"
                             "c"; // a b € c
    // The text has 6 bytes, so limits 0 to 7 include an empty result and one past the end.
    for (size_t max = 0; max <= text.size() + 1; ++max) {
        SCOPED_TRACE(max);
        std::string cut = text;
        cut_utf8(cut, max);
        EXPECT_LE(cut.size(), max);
        EXPECT_EQ(valid_utf8(cut), cut);
        EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
    }
    // The loop would also accept cutting too much; these limits fix the exact result. The euro
    // sign fills bytes 2 to 4, so limit 4 drops it whole and limit 5 keeps it.
    std::string cut = text;
    cut_utf8(cut, 4);
    EXPECT_EQ(cut, "ab");
    cut = text;
    cut_utf8(cut, 5);
    EXPECT_EQ(cut, "ab\xE2\x82\xAC");
}

TEST(Text, LogSafeTextIsOneValidLine) {
    EXPECT_EQ(log_safe_text("x\r\n\xFFy"), "x\\r\\n\xEF\xBF\xBDy");
}

TEST(Text, FileNamesNeverNameAPathOrAHiddenFile) {
    struct Case {
        std::string name;
        std::string also;
        std::string file;
    };
    // Only a leading dot is escaped, and a percent sign always, so a name containing %2F cannot
    // collide with an escaped slash. A backslash is escaped only when the second argument lists
    // it.
    for (const Case& c : {Case{"plain name", "", "plain name"}, Case{"a/b", "", "a%2Fb"},
                          Case{"..", "", "%2E."}, Case{".x.y", "", "%2Ex.y"},
                          Case{"50%", "", "50%25"}, Case{"Global\\x", "", "Global\\x"},
                          Case{"Global\\x", "\\", "Global%5Cx"}, Case{"", "", ""}})
        EXPECT_EQ(platform::escape_file_name(c.name, c.also), c.file) << c.name;
}
