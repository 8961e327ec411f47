// The JSON pre-scan: it counts values as cJSON would make items and the depth
// of nesting, and refuses texts beyond the bounds before anything is built.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>

#include "zvn/json_prescan.h"

namespace {

// The items cJSON builds for a text (member names are not items).
uint64_t cjsonItems(const cJSON* item) {
    uint64_t n = 0;
    // Siblings are walked by the loop and children by recursion; the root has no next, so its walk
    // covers the whole text. {"a":1,"b":"x","c":[true,false,null]} gives 1 for the object, 3 for
    // its members and 3 for the array's elements: 7.
    for (; item != nullptr; item = item->next)
        n += 1 + cjsonItems(item->child);
    return n;
}

std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

TEST(JsonPrescan, CountsValuesAsCjsonBuildsThemAndTheDeepestNesting) {
    struct Case {
        std::string text;
        uint32_t depth;
    } cases[] = {
        {R"({})", 1},
        {R"("text")", 0},
        {R"(-12.5e3)", 0},
        {R"({"a":1,"b":"x","c":[true,false,null]})", 2},
        {R"({ "key" : "value" , "list" : [ 1 , [ 2 , { "deep" : "er" } ] ] })", 4},
        // Quotes, colons and brackets inside strings are text.
        {R"({"a\"b:":"[{\"x\":1}]","c":"\\","d":"}{"})", 1},
        {R"([{"codingType":1,"value":"AAAA"},{"codingType":1,"value":"BBBB"}])", 2},
    };
    for (const Case& c : cases) {
        ZVN_JSON_Prescan_s scan;
        // The scan is given a pointer and a length, while cJSON_Parse below reads up to the
        // terminating NUL; both see the same bytes because no case contains a NUL.
        EXPECT_TRUE(zvn_json_prescan(c.text.data(), c.text.size(), &scan)) << c.text;
        EXPECT_EQ(scan.result, ZVN_JSON_PRESCAN_OK) << c.text;
        cJSON* parsed = cJSON_Parse(c.text.c_str());
        ASSERT_NE(parsed, nullptr) << c.text;
        EXPECT_EQ(scan.values, cjsonItems(parsed)) << c.text;
        EXPECT_EQ(scan.depth, c.depth) << c.text;
        // The parsed tree belongs to the caller. The EXPECT checks above do not leave the loop, so
        // a mismatch still gets here.
        cJSON_Delete(parsed);
    }
}

TEST(JsonPrescan, TextsBeyondTheBoundsAreRefused) {
    const ZVN_JSON_Limits_s defaults;
    // The array is a value itself: maxValues - 1 zeros with a comma, the last zero and the array
    // make maxValues + 1. The case that just passes repeats one zero fewer.
    const std::string manyValues =
        std::string("[").append(repeated("0,", defaults.maxValues - 1)).append("0]");
    // The openers alone pass the limit, so the number of closers does not decide the result. The
    // literal counts here and in the cases below do tie the test to the default depth: 64 openers
    // must pass and 70 objects must not.
    const std::string deep = repeated("[", defaults.maxDepth + 1) + repeated("]", 65);
    const std::string deepObjects = repeated("{\"a\":", 70) + "1" + repeated("}", 70);
    struct Case {
        const char* name;
        std::string text;
        ZVN_JSON_Prescan_e result;
    } cases[] = {
        {"one value too many", manyValues, ZVN_JSON_PRESCAN_TOO_MANY_VALUES},
        {"exactly the most values",
         std::string("[").append(repeated("0,", defaults.maxValues - 2)).append("0]"),
         ZVN_JSON_PRESCAN_OK},
        {"one level too deep", deep, ZVN_JSON_PRESCAN_TOO_DEEP},
        {"exactly the deepest", repeated("[", defaults.maxDepth) + repeated("]", 64),
         ZVN_JSON_PRESCAN_OK},
        {"objects too deep", deepObjects, ZVN_JSON_PRESCAN_TOO_DEEP},
        {"strings count too",
         std::string("[").append(repeated("\"s\",", defaults.maxValues)).append("\"s\"]"),
         ZVN_JSON_PRESCAN_TOO_MANY_VALUES},
        // Unbalanced closers do not lend depth to the openers after them.
        {"closers first", repeated("]", 100) + repeated("[", 64), ZVN_JSON_PRESCAN_OK},
    };
    for (const Case& c : cases) {
        ZVN_JSON_Prescan_s scan;
        // The return value and scan.result must agree: true goes with ZVN_JSON_PRESCAN_OK and
        // false with either refusal.
        EXPECT_EQ(zvn_json_prescan(c.text.data(), c.text.size(), &scan),
                  c.result == ZVN_JSON_PRESCAN_OK)
            << c.name;
        EXPECT_EQ(scan.result, c.result) << c.name;
    }
    // Tighter limits of the caller's own.
    ZVN_JSON_Limits_s tight;
    // With these limits [1,2] just fits, as the array and two numbers make 3 values at depth 1.
    tight.maxValues = 3;
    tight.maxDepth = 1;
    ZVN_JSON_Prescan_s scan;
    EXPECT_TRUE(zvn_json_prescan("[1,2]", 5, &scan, tight));
    EXPECT_FALSE(zvn_json_prescan("[1,2,3]", 7, &scan, tight));
    EXPECT_EQ(scan.result, ZVN_JSON_PRESCAN_TOO_MANY_VALUES);
    // Three values are within maxValues, so only the second level can cause this refusal.
    EXPECT_FALSE(zvn_json_prescan("[[1]]", 5, &scan, tight));
    EXPECT_EQ(scan.result, ZVN_JSON_PRESCAN_TOO_DEEP);
    EXPECT_STREQ(zvn_json_prescan_text(ZVN_JSON_PRESCAN_TOO_DEEP), "nested too deeply");
}

TEST(JsonPrescan, TheLargestLegitimateMessagePasses) {
    // A MATCH with 1,000 stored templates of 4,096 characters each.
    std::string value(4096, 'A');
    std::string text = R"({"action":"execute","session-id":"0123456789ABCDEF","parameters":)"
                       R"({"command":"MATCH","fingerprint":{"codingType":1,"value":")" +
                       value + R"("},"fingerprints":[)";
    for (int i = 0; i < 1000; ++i)
        text += std::string(i ? "," : "") + R"({"codingType":1,"value":")" + value + "\"}";
    text += "]}}";
    ZVN_JSON_Prescan_s scan;
    EXPECT_TRUE(zvn_json_prescan(text.data(), text.size(), &scan));
    // Each template makes 3 values, its object and two members, so the list alone gives 3000; the
    // 9 values around it bring the total to 3009.
    EXPECT_GT(scan.values, 3000u);
    // The levels are the message, parameters, the fingerprints array and one template object.
    EXPECT_EQ(scan.depth, 4u);
}

TEST(JsonPrescan, TextsThatAreNoJsonOnlyCount) {
    // Unterminated strings, stray bytes and NUL bytes end the scan cleanly.
    const std::string texts[] = {"\"never closed", std::string("[1,\0,2]", 7), "\\\\\\", "",
                                 "[\"a\\"};
    // The length comes from the string, so the text with a NUL inside is passed with all its 7
    // bytes. The last text ends right after a backslash, where skipping the escaped character must
    // not carry the scan past the end.
    for (const std::string& t : texts)
        EXPECT_TRUE(zvn_json_prescan(t.data(), t.size())) << t;
    EXPECT_TRUE(zvn_json_prescan(nullptr, 10));
}
