/*
 * Walks a JSON text in one forward pass, telling containers, strings, separators and scalars apart
 * by the character at hand. Count and depth are checked as each value opens, so the walk ends at
 * the first limit crossed. Grammar is not checked, and a result code can be turned into words for
 * a message.
 */
#include "zvn/json_prescan.h"

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Ends a scalar (a number or a literal): structure, a string or white space.
bool endsScalar(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"' ||
           isSpace(c);
}

} // namespace

bool zvn_json_prescan(const char* text, size_t length, ZVN_JSON_Prescan_s* out,
                      const ZVN_JSON_Limits_s& limits) {
    ZVN_JSON_Prescan_s scan;
    uint32_t depth = 0;
    size_t i = 0;
    auto counted = [&]() {
        // The value that crosses the limit is counted too: with maxValues 2, "[0,0]" stops with
        // values at 3.
        if (++scan.values > limits.maxValues) {
            scan.result = ZVN_JSON_PRESCAN_TOO_MANY_VALUES;
            return false;
        }
        return true;
    };
    while (text != nullptr && i < length && scan.result == ZVN_JSON_PRESCAN_OK) {
        const char c = text[i];
        if (c == '{' || c == '[') {
            if (!counted())
                break;
            if (++depth > scan.depth)
                scan.depth = depth;
            if (depth > limits.maxDepth) {
                scan.result = ZVN_JSON_PRESCAN_TOO_DEEP;
                break;
            }
            ++i;
        } else if (c == '}' || c == ']') {
            // A stray closer leaves depth at 0; being unsigned, it would otherwise wrap around.
            if (depth > 0)
                --depth;
            ++i;
        } else if (c == '"') {
            // To the closing quote, over escaped characters.
            size_t j = i + 1;
            while (j < length && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            // A backslash as the last byte takes j to length + 1, so an unclosed string ends at
            // length.
            i = j < length ? j + 1 : length;
            // A string followed by ':' names a member: cJSON makes no item of it.
            size_t k = i;
            while (k < length && isSpace(text[k]))
                ++k;
            if ((k >= length || text[k] != ':') && !counted())
                break;
        } else if (isSpace(c) || c == ',' || c == ':') {
            ++i;
        } else {
            if (!counted())
                break;
            // The character at i ends no scalar here, so the loop moves at least one byte.
            while (i < length && !endsScalar(text[i]))
                ++i;
        }
    }
    if (out != nullptr)
        *out = scan;
    return scan.result == ZVN_JSON_PRESCAN_OK;
}

const char* zvn_json_prescan_text(ZVN_JSON_Prescan_e result) {
    switch (result) {
    case ZVN_JSON_PRESCAN_OK:
        return "within the limits";
    case ZVN_JSON_PRESCAN_TOO_MANY_VALUES:
        return "too many values";
    case ZVN_JSON_PRESCAN_TOO_DEEP:
        return "nested too deeply";
    }
    // Reached only by a value outside the enum.
    return "unknown";
}
