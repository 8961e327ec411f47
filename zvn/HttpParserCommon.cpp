/*
 * Turns http_parser's error numbers into text, reads body lengths without wrapping, and gathers a
 * request's URL until it can be split. Pieces go through append() in order, then split() parses
 * them as a whole. split() keeps the text, so clear() must come before the next request's first
 * piece.
 */
#include "zvn/HttpParserCommon.h"

#include <cstring>

uint64_t zvn_http_content_length(const std::string& value) {
    uint64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            break;
        // Too large a value saturates instead of wrapping to a small length: 18446744073709551616
        // gives UINT64_MAX, while 12a gives 12.
        if (__builtin_mul_overflow(length, 10u, &length) ||
            __builtin_add_overflow(length, uint64_t(c - '0'), &length))
            return UINT64_MAX;
    }
    return length;
}

const char* zvn_http_errno_name(int code) {
    if (code == HPE_MSG_INCOMPLETE)
        return "HPE_MSG_INCOMPLETE";
    // HPE_MSG_INCOMPLETE lies just above this range, so it has to be tested first.
    if (code < HPE_OK || code > HPE_INVALID_TRANSFER_ENCODING)
        code = HPE_UNKNOWN;
    return http_errno_name(static_cast<http_errno>(code));
}

const char* zvn_http_errno_description(int code) {
    if (code == HPE_MSG_INCOMPLETE)
        return "message OK but incomplete";
    if (code < HPE_OK || code > HPE_INVALID_TRANSFER_ENCODING)
        code = HPE_UNKNOWN;
    return http_errno_description(static_cast<http_errno>(code));
}

bool Http_Request_Url::append(const char* at, size_t length) {
    // The stored size never exceeds kMaxLength, so this subtraction cannot wrap.
    if (length > kMaxLength - url_.size())
        return false;
    url_.append(at, length);
    pending_ = true;
    return true;
}

Http_Request_Url::Split_e Http_Request_Url::split(bool connect, char* path, size_t pathSize,
                                                  size_t* pathLength, const char** query,
                                                  size_t* queryLength) {
    pending_ = false;
    *query = nullptr;
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(url_.data(), url_.size(), connect ? 1 : 0, &u) != 0)
        return URL_INVALID;
    if (u.field_set & (1u << UF_PATH)) {
        const size_t len = u.field_data[UF_PATH].len;
        // Equality fails too, as the NUL needs a byte: a pathSize of 2048 takes at most 2047
        // characters.
        if (len >= pathSize)
            return URL_PATH_TOO_LONG;
        std::memcpy(path, url_.data() + u.field_data[UF_PATH].off, len);
        path[len] = '\0';
        *pathLength = len;
    }
    if (u.field_set & (1u << UF_QUERY)) {
        *query = url_.data() + u.field_data[UF_QUERY].off;
        *queryLength = u.field_data[UF_QUERY].len;
    }
    return URL_SPLIT;
}

void Http_Request_Url::clear() {
    url_.clear();
    pending_ = false;
}
