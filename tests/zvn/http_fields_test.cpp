/*
 * Exercises the header list and the URL coding helpers through their public calls. A name is
 * folded and cut into a key; fields sit in key order, and a second field with the same key adds a
 * value instead of a new entry. Each list carries one cursor, driven by rewind, current and next,
 * so a walk must begin with rewind, and erasing or swapping ends it. Cleared lists hand their
 * records on to later ones, which is why several tests fill, empty and refill. The coding tests
 * place guard bytes behind the destination to catch writes past its size.
 */
#include "zvn/HttpFields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Uses the list's own cursor, so a walk the caller had under way is lost and the cursor is left at
// the end. The null that current gives there stops the loop; an empty list therefore yields no
// names.
std::vector<std::string> walk(HTTP_Fields_s& fields) {
    std::vector<std::string> names;
    for (fields.rewind(); HTTP_Field_s* f = fields.current(); fields.next())
        names.push_back(f->name);
    return names;
}

// The first spelling stays as the name, while the key is the lower-case form that both calls
// share. The second call only appends to values.
TEST(HttpFields, SameNameInAnyCaseIsOneField) {
    HTTP_Fields_s fields;
    fields.setField("Content-Type", "text/html");
    fields.setField("content-type", ";charset=x");
    ASSERT_EQ(fields.size(), 1u);
    HTTP_Field_s* f = fields.find("CONTENT-TYPE");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, "Content-Type");
    EXPECT_EQ(f->key, "content-type");
    ASSERT_EQ(f->values.size(), 2u);
    EXPECT_EQ(f->valueAt(0), "text/html");
    // The values are joined with nothing between them, so a caller that wants a separator has to
    // put it in the value, as the ';' is here.
    EXPECT_EQ(f->value(), "text/html;charset=x");
    // The key form is used without folding.
    EXPECT_EQ(fields.find(std::string("content-type")), f);
    // The std::string overload takes its argument as a finished key, so capitals match nothing.
    // The const char* overload folds first, which is why "CONTENT-TYPE" was found above.
    EXPECT_EQ(fields.find(std::string("Content-Type")), nullptr);
    EXPECT_EQ(fields.find("missing"), nullptr);
}

// Both names agree in their first 256 characters once folded and differ only in the tail. The cut
// makes them one field, so the values "1" and "2" end up together as "12".
TEST(HttpFields, KeysAreCutAt256Characters) {
    std::string a(256, 'x'), b(256, 'X');
    HTTP_Fields_s fields;
    fields.setField((a + "tail-one").c_str(), "1");
    fields.setField((b + "Tail-Two").c_str(), "2");
    ASSERT_EQ(fields.size(), 1u);
    HTTP_Field_s* f = fields.find((a + "anything").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->key, a);
    // The cut applies to the key alone; the name keeps its full 264 characters.
    EXPECT_EQ(f->name, a + "tail-one");
    EXPECT_EQ(f->value(), "12");
    // Only ASCII letters are folded. The byte 0xC9 passes unchanged, so the key does not depend on
    // a locale.
    EXPECT_EQ(HTTP_Fields_s::makeKey("AbC-\xC9"), "abc-\xC9");
}

// The order is that of the keys, not of the names: '_' is 0x5F and 'a' is 0x61, so "_under" leads.
// Sorting by the names as spelled would put "Beta" and "Zeta" first.
TEST(HttpFields, WalkFollowsByteOrderOfKeys) {
    HTTP_Fields_s fields;
    // Rewinding an empty list is allowed and leaves the cursor at the end at once.
    fields.rewind();
    EXPECT_EQ(fields.current(), nullptr);
    fields.setField("Zeta", "1");
    fields.setField("alpha", "2");
    fields.setField("Beta", "3");
    fields.setField("_under", "4"); // '_' sorts after the upper-case letters, before 'a'
    EXPECT_EQ(walk(fields), (std::vector<std::string>{"_under", "alpha", "Beta", "Zeta"}));
    // next at the end stays at the end.
    fields.next();
    EXPECT_EQ(fields.current(), nullptr);
    fields.clear();
    EXPECT_TRUE(walk(fields).empty());
}

// The cursor belongs to a field, not to a position, so insertions on either side must neither skip
// a field nor repeat one.
TEST(HttpFields, CursorKeepsItsFieldWhileFieldsAreAdded) {
    HTTP_Fields_s fields;
    fields.setField("m", "1");
    fields.setField("x", "2");
    fields.rewind();
    fields.next();
    ASSERT_EQ(fields.current()->name, "x");
    // Fields placed before and after the cursor, and a value added to one.
    fields.setField("a", "3");
    // With "a" and "b" in front, "x" moves from index 1 to index 3. A cursor kept as a bare index
    // would now stand on "b".
    fields.setField("b", "4");
    fields.setField("z", "5");
    fields.setField("X", "6");
    ASSERT_NE(fields.current(), nullptr);
    EXPECT_EQ(fields.current()->name, "x");
    // "X" folds to the key "x", so the value went into the field under the cursor: "2" followed by
    // "6".
    EXPECT_EQ(fields.current()->value(), "26");
    fields.next();
    ASSERT_NE(fields.current(), nullptr);
    EXPECT_EQ(fields.current()->name, "z");
    fields.next();
    EXPECT_EQ(fields.current(), nullptr);
    // A field added once the walk has ended leaves it ended.
    fields.setField("zz", "7");
    // "zz" lands at index 5, just where the end was with five fields. An end remembered as that
    // number would turn into a live field here.
    EXPECT_EQ(fields.current(), nullptr);
    EXPECT_EQ(walk(fields), (std::vector<std::string>{"a", "b", "m", "x", "z", "zz"}));
    // Erasing ends the walk; a missing key erases nothing.
    fields.rewind();
    // The cursor stands on "a" when "b" is erased, so the walk ends even though the field removed
    // is not the one it was on.
    EXPECT_TRUE(fields.eraseKey("b"));
    EXPECT_EQ(fields.current(), nullptr);
    EXPECT_FALSE(fields.eraseKey("b"));
    EXPECT_FALSE(fields.eraseKey("M")); // keys as they stand
    EXPECT_EQ(walk(fields), (std::vector<std::string>{"a", "m", "x", "z", "zz"}));
}

// Several rounds are run so that later lists are built after earlier ones have been both cleared
// and destroyed.
TEST(HttpFields, FieldsMadeAfterOthersWereLetGoCarryNothingOfThem) {
    // Lists emptied on this thread hand their records to the next fields made:
    // those must hold their own name, key and single value only.
    for (int round = 0; round < 3; ++round) {
        HTTP_Fields_s first;
        for (int i = 0; i < 40; ++i) {
            // The lengths grow with i, up to 273 extra letters in a name and 429 in a value, so
            // the records let go have held both short and long strings. The number stands ahead of
            // the cut at 256, which keeps the keys distinct.
            const std::string name = "Field-" + std::to_string(i) + std::string(i * 7, 'n');
            first.setField(name.c_str(), "a");
            first.setField(name.c_str(), std::string(i * 11, 'v').c_str());
        }
        // This field reaches nine values, one here and eight below, so at least one record is let
        // go after its value list has grown.
        first.setField("Many", "1");
        for (int i = 0; i < 8; ++i)
            first.setField("many", "+");
        // Names field 3, whose tail is 3 * 7 = 21 letters. It is written in lower case because
        // eraseKey does not fold.
        EXPECT_TRUE(first.eraseKey("field-3" + std::string(21, 'n')));
        first.clear();
        EXPECT_EQ(first.size(), 0u);
        EXPECT_EQ(first.find("Many"), nullptr);

        // Made after first has been cleared but while it still exists, so the records have to come
        // free through clear and not only through the destructor.
        HTTP_Fields_s second;
        for (int i = 0; i < 40; ++i)
            second.setField(("Other-" + std::to_string(i)).c_str(), std::to_string(i).c_str());
        ASSERT_EQ(second.size(), 40u);
        for (int i = 0; i < 40; ++i) {
            HTTP_Field_s* f = second.find(("OTHER-" + std::to_string(i)).c_str());
            ASSERT_NE(f, nullptr) << i;
            EXPECT_EQ(f->name, "Other-" + std::to_string(i));
            EXPECT_EQ(f->key, "other-" + std::to_string(i));
            // Fields of the first list had two values or more. A leftover would show up here as a
            // count above one.
            ASSERT_EQ(f->values.size(), 1u) << i;
            EXPECT_EQ(f->valueAt(0), std::to_string(i));
        }
        EXPECT_EQ(second.find("field-1"), nullptr);
    }
}

// A list can be without fields and still hold storage, so clear may not return early just because
// the size is zero.
TEST(HttpFields, ClearingAnEmptyListKeepsItSmallAndUsable) {
    HTTP_Fields_s fields;
    fields.clear();
    fields.clear();
    EXPECT_EQ(fields.size(), 0u);
    fields.rewind();
    EXPECT_EQ(fields.current(), nullptr);
    // A list emptied field by field lets go of its large room when cleared.
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i)
        names.push_back("Field-" + std::to_string(i));
    // Filling with 40 fields forces the storage to grow, and erasing them one at a time then
    // brings the size to zero without going through clear.
    for (const std::string& name : names)
        fields.setField(name.c_str(), "v");
    for (const std::string& name : names)
        ASSERT_TRUE(fields.eraseKey(HTTP_Fields_s::makeKey(name.c_str())));
    // Guards the check that follows: if erasing had already shrunk the storage, the bound after
    // clear would prove nothing.
    ASSERT_GT(fields.fields.capacity(), 16u);
    fields.clear();
    EXPECT_LE(fields.fields.capacity(), 16u);
    // The list must take fields again after its storage was let go.
    fields.setField("Host", "h");
    fields.rewind();
    ASSERT_NE(fields.current(), nullptr);
    EXPECT_EQ(fields.current()->name, "Host");
}

// Unlike setField, replaceField drops the values already there and takes over the new spelling of
// the name. The key is the same under either spelling, so the field keeps its place in the order.
TEST(HttpFields, ReplaceLeavesTheOneValueUnderTheNewSpelling) {
    HTTP_Fields_s fields;
    fields.setField("m", "1");
    fields.setField("Content-Type", "text/html");
    fields.setField("content-type", ";charset=x");
    // "content-type" sorts before "m", so the cursor starts on the field about to be replaced.
    fields.rewind();
    ASSERT_EQ(fields.current()->name, "Content-Type");
    // A field with several values keeps the new one alone, under the name as
    // the replacement spells it; the walk stays where it was.
    fields.replaceField("CONTENT-type", "application/json");
    ASSERT_EQ(fields.size(), 2u);
    HTTP_Field_s* f = fields.find("content-type");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::vector<std::string>({f->name, f->key}),
              std::vector<std::string>({"CONTENT-type", "content-type"}));
    EXPECT_EQ(f->values, (std::vector<std::string>{"application/json"}));
    // The same pointer comes back, so the field was changed in place and not erased and added
    // again; erasing would have ended the walk.
    EXPECT_EQ(fields.current(), f);
    // A missing field is made in its place in the order of keys; the walk
    // keeps its field.
    fields.replaceField("Accept", "*/*");
    fields.replaceField("zz", "");
    // "Accept" goes in ahead of the cursor's field and "zz" behind it, and neither may move the
    // cursor.
    EXPECT_EQ(fields.current(), f);
    EXPECT_EQ(walk(fields), (std::vector<std::string>{"Accept", "CONTENT-type", "m", "zz"}));
    ASSERT_NE(fields.find("zz"), nullptr);
    // An empty value still counts as one value; the list of values is not empty.
    EXPECT_EQ(fields.find("zz")->values, (std::vector<std::string>{""}));
    // A name beyond the cut is kept whole; its key is cut, and the value is
    // taken with its bytes as they are.
    const std::string longName = std::string(256, 'L') + "-tail";
    // The length 3 is given explicitly for 'a', 0xC9, 'b'. The literal is split because a 'b'
    // directly after \xC9 would be read as another hex digit.
    fields.replaceField(longName.c_str(), std::string_view("a\xC9"
                                                           "b",
                                                           3));
    f = fields.find(longName.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, longName);
    EXPECT_EQ(f->key, std::string(256, 'l'));
    EXPECT_EQ(f->valueAt(0), "a\xC9"
                             "b");
    // Records that other lists let go of bring nothing of theirs.
    for (int round = 0; round < 2; ++round) {
        // The old records hold two values each, so anything carried over would show in the name or
        // the value list of the fresh field.
        HTTP_Fields_s used;
        for (int i = 0; i < 8; ++i) {
            used.setField(("Old-" + std::to_string(i)).c_str(), "old");
            used.setField(("Old-" + std::to_string(i)).c_str(), "older");
        }
        used.clear();
        HTTP_Fields_s fresh;
        fresh.replaceField("Server", "vo");
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(fresh.find("server")->name, "Server");
        EXPECT_EQ(fresh.find("server")->values, (std::vector<std::string>{"vo"}));
    }
}

// Short lists are looked through and long ones searched: both find every key
// they hold, and nothing for a key that is a prefix, an extension or another
// spelling of one they hold.
TEST(HttpFields, FindAnswersAtEveryLengthOfTheList) {
    // The names are out of order, so insertions fall at the front, in the middle and at the end.
    // Their keys are distinct after folding, and the index stored as the value tells which field
    // was found.
    const std::vector<std::string> names = {
        "ab",           "a", "b",    "ba", "abc",    "Content-Length",
        "content-type", "x", "Host", "zz", "Origin", "ac"};
    // findKey does not fold, so "A" and "content-lengtH" must miss although "a" and
    // "content-length" are held. "hos" is a prefix and "abcd" an extension of a held key.
    const std::vector<std::string> absent = {"",   "abcd", "A",  "c", "content-lengtH",
                                             "aa", "zzz",  "hos"};
    for (size_t count = 1; count <= names.size(); ++count) {
        HTTP_Fields_s fields;
        for (size_t i = 0; i < count; ++i)
            fields.setField(names[i].c_str(), std::to_string(i).c_str());
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string key = HTTP_Fields_s::makeKey(names[i].c_str());
            HTTP_Field_s* f = fields.findKey(key);
            // Names not yet added at this length serve as further absent keys.
            if (i >= count) {
                EXPECT_EQ(f, nullptr) << count << " " << key;
                continue;
            }
            ASSERT_NE(f, nullptr) << count << " " << key;
            EXPECT_EQ(f->values, (std::vector<std::string>{std::to_string(i)})) << count;
        }
        for (const std::string& key : absent)
            EXPECT_EQ(fields.findKey(key), nullptr) << count << " " << key;
    }
}

// Both lists have a walk under way when they are swapped, and both walks end; a cursor must not
// carry over to the fields of the other list.
TEST(HttpFields, SwapTakesTheOtherListsFields) {
    HTTP_Fields_s a, b;
    a.setField("One", "1");
    b.setField("Two", "2");
    b.setField("Three", "3");
    a.rewind();
    b.rewind();
    a.swap(b);
    EXPECT_EQ(a.current(), nullptr);
    EXPECT_EQ(b.current(), nullptr);
    EXPECT_EQ(walk(a), (std::vector<std::string>{"Three", "Two"}));
    EXPECT_EQ(walk(b), (std::vector<std::string>{"One"}));
}

TEST(HttpFields, TextFormsStopAtNulAndCurrentFieldForm) {
    HTTP_Fields_s fields;
    // The explicit lengths put a NUL inside each string. The stored name and value end before it,
    // giving "Na" and "va", and the key is made from the shortened name.
    fields.setField(std::string("Na\0me", 5), std::string("va\0lue", 6));
    HTTP_Field_s* f = fields.find("na");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, "Na");
    EXPECT_EQ(f->valueAt(0), "va");

    HTTP_Current_Field_s cur;
    cur.name = "Accept";
    // An empty value in this form still makes a field with one empty value, so a header sent
    // without content is not lost.
    cur.value = "";
    fields.setField(cur);
    ASSERT_NE(fields.find("accept"), nullptr);
    EXPECT_EQ(fields.find("accept")->values.size(), 1u);
    EXPECT_EQ(fields.find("accept")->valueAt(0), "");
}

// dstSize is the whole room in the destination, including the terminating NUL. A result of 0
// stands both for no room and for an empty source.
struct DecodeCase {
    std::string src;
    uint64_t dstSize;
    uint64_t result;
    std::string out; // compared when result != 0
};

TEST(UrlCoding, Decode) {
    // "a+b%20c" decodes to five characters and needs a sixth for the NUL, so size 6 succeeds and
    // size 5 gives 0. In "%zz" each digit counts as 35: shifted by four and cut to a byte it is
    // 0x30, and or-ing 0x23 gives 0x33. "x%00y" decodes to a NUL in the middle, so the length has
    // to come from the result.
    const DecodeCase cases[] = {
        {"a+b%20c", 6, 5, "a b c"},
        {"a+b%20c", 5, 0, ""},
        {"a+b%20c", 100, 5, "a b c"},
        {"%41%4a", 3, 2, "AJ"},
        {"%zz", 2, 1, "\x33"},
        {"%4A%4a", 10, 2, "JJ"},
        {"", 10, 0, ""},
        {"abc", 0, 0, ""},
        // A '%' too near the end is copied and the walk stays inside the source.
        {"ab%", 10, 3, "ab%"},
        {"ab%4", 10, 4, "ab%4"},
        {"%", 2, 1, "%"},
        {"x%00y", 10, 3, std::string("x\0y", 3)},
    };
    for (const auto& c : cases) {
        // Eight guard bytes follow the announced room; they must still be '#' after the call.
        std::vector<char> dst(c.dstSize + 8, '#');
        // The source is copied into a block of exactly its length (ASan watches reads).
        std::vector<char> src(c.src.begin(), c.src.end());
        uint64_t r = zvn_url_decode(src.data(), src.size(), dst.data(), c.dstSize);
        EXPECT_EQ(r, c.result) << c.src << " / " << c.dstSize;
        if (r) {
            EXPECT_EQ(std::string(dst.data(), r), c.out) << c.src;
            // The terminator goes at index r, so a successful decode always needs r to be less
            // than dstSize.
            EXPECT_EQ(dst[r], '\0') << c.src;
        }
        // Nothing is written past the destination size.
        for (size_t i = c.dstSize; i < dst.size(); ++i)
            ASSERT_EQ(dst[i], '#') << c.src << " / " << c.dstSize;
    }
}

// Encoding differs from decoding at an exact fit: it succeeds without a terminator. The nul member
// says whether one is expected.
struct EncodeCase {
    std::string src;
    uint64_t dstSize;
    uint64_t result;
    std::string out;
    bool nul;
};

TEST(UrlCoding, Encode) {
    // "a b/c~" encodes to six characters: size 10 leaves room for the NUL, size 6 fits without it,
    // and size 5 gives 0. "x&" needs 1 + 3 characters, so 3 is too small and no partial escape
    // counts as success.
    const EncodeCase cases[] = {
        {"a b/c~", 10, 6, "a+b/c~", true},
        {"a b/c~", 6, 6, "a+b/c~", false},
        {"a b/c~", 5, 0, "", false},
        {"\xE9", 4, 3, "%e9", true},
        {"&", 3, 3, "%26", false},
        {"&", 2, 0, "", false},
        {"x&", 3, 0, "", false},
        {"-_.~AZaz09", 11, 10, "-_.~AZaz09", true},
        {"?=%\n", 13, 12, "%3f%3d%25%0a", true},
        {"", 1, 0, "", true},
    };
    for (const auto& c : cases) {
        std::vector<char> dst(c.dstSize + 4, '#');
        uint64_t r = zvn_url_encode(c.src.data(), c.src.size(), dst.data(), c.dstSize);
        EXPECT_EQ(r, c.result) << c.src << " / " << c.dstSize;
        // A result of 0 is a failure unless the source is empty; in that case the terminator still
        // has to be checked.
        if (r || c.src.empty()) {
            EXPECT_EQ(std::string(dst.data(), r), c.out) << c.src;
            // At an exact fit dst[r] is the first guard byte, which the extra four bytes make
            // legal to read, and it must still be '#'.
            EXPECT_EQ(dst[r] == '\0', c.nul) << c.src;
        }
        for (size_t i = c.dstSize; i < dst.size(); ++i)
            ASSERT_EQ(dst[i], '#') << c.src << " / " << c.dstSize;
    }
}

// The decoder returns how many source characters it consumed and the encoder how many it wrote.
// Neither result is compared as a terminated string, so the three-character outputs are built with
// an explicit length.
TEST(UrlCoding, SingleUnitsAndHex) {
    char out[4] = {};
    EXPECT_EQ(zvn_url_decode_char("%41rest", out), 3);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(zvn_url_decode_char("+", out), 1);
    EXPECT_EQ(out[0], ' ');
    // The text ends before the second digit, so only the '%' is consumed and it is copied as it
    // stands.
    EXPECT_EQ(zvn_url_decode_char("%4", out), 1);
    EXPECT_EQ(out[0], '%');
    EXPECT_EQ(zvn_url_decode_char("x", out), 1);
    EXPECT_EQ(out[0], 'x');

    // The single-character form escapes '/', whereas zvn_url_encode above leaves it alone, so the
    // two are not interchangeable for paths.
    EXPECT_EQ(zvn_url_encode_char('/', out), 3);
    EXPECT_EQ(std::string(out, 3), "%2f");
    EXPECT_EQ(zvn_url_encode_char(' ', out), 1);
    EXPECT_EQ(out[0], '+');
    EXPECT_EQ(zvn_url_encode_char('~', out), 1);
    EXPECT_EQ(zvn_url_encode_char('\xE9', out), 3);
    EXPECT_EQ(std::string(out, 3), "%e9");

    EXPECT_EQ(zvn_hex_value('0'), 0);
    EXPECT_EQ(zvn_hex_value('9'), 9);
    EXPECT_EQ(zvn_hex_value('a'), 10);
    EXPECT_EQ(zvn_hex_value('F'), 15);
    // Letters past 'f' are not turned away: 'z' is 122 - 87 = 35. The '!' below shows the same
    // subtraction wrapping, 33 - 87 = -54, which is 202 in an unsigned char. A caller that needs
    // real hex digits has to check them first.
    EXPECT_EQ(zvn_hex_value('z'), 35);
    EXPECT_EQ(zvn_hex_value('!'), static_cast<unsigned char>(33 - 87));
    EXPECT_EQ(zvn_hex_digit(10), 'a');
    // Only the low four bits count, so 0x1f gives the same digit as 0xf.
    EXPECT_EQ(zvn_hex_digit(0x1f), 'f');
}

} // namespace
