// A bound on the JSON texts a peer may make us build.
//
// cJSON builds one item (about a hundred bytes with its key and text) for
// every value of a text, and recurses once per level of nesting, so a few
// megabytes of "[0,0,0,...]" or "[[[[...]]]]" cost gigabytes or the stack.
// zvn_json_prescan walks the text once, without allocating, and tells whether
// it stays within a number of values and a nesting depth; call it on every
// text that comes from the network before handing the text to cJSON:
//
//     ZVN_JSON_Prescan_s scan;
//     if (!zvn_json_prescan(data, size, &scan)) {
//         // refuse the text: scan.result says why (too many values, too deep)
//     }
//     cJSON* object = cJSON_ParseWithLengthOpts(data, size, &end, false);
//
// The scan only counts: a text that passes may still be no valid JSON (cJSON
// tells that), and a text that is no JSON at all passes whenever its counts
// stay within the bounds. Values are counted as cJSON makes items: each
// object, array, string, number, true, false and null counts once; member
// names do not count. The defaults leave ample room for the largest message
// either program exchanges (a MATCH with 1,000 stored templates has some 3,000
// values at depth 4). Safe from any thread; it keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>

enum ZVN_JSON_Prescan_e : int32_t {
    ZVN_JSON_PRESCAN_OK = 0,
    ZVN_JSON_PRESCAN_TOO_MANY_VALUES = 1,
    ZVN_JSON_PRESCAN_TOO_DEEP = 2,
};

struct ZVN_JSON_Limits_s {
    // The most values a text may hold.
    uint64_t maxValues = 100000;
    // The deepest nesting of objects and arrays (a lone object is depth 1).
    uint32_t maxDepth = 64;
};

struct ZVN_JSON_Prescan_s {
    ZVN_JSON_Prescan_e result = ZVN_JSON_PRESCAN_OK;
    // What the scan saw, up to where it stopped (the whole text when it passed).
    uint64_t values = 0;
    uint32_t depth = 0; // deepest nesting seen
};

// True when the text (length bytes; NUL bytes are not special) stays within
// the limits. out, when given, receives the result and the counts.
bool zvn_json_prescan(const char* text, size_t length, ZVN_JSON_Prescan_s* out = nullptr,
                      const ZVN_JSON_Limits_s& limits = ZVN_JSON_Limits_s());

// A short English text for the result ("too many values", ...).
const char* zvn_json_prescan_text(ZVN_JSON_Prescan_e result);
