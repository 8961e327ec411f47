// What every user of http_parser in the library shares: the names of its error
// numbers, the reading of a Content-Length value, the callback table of a
// handler class and the gathering and splitting of a request's URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <http_parser.h>

// Our own entry after http_parser's error numbers: a message that is well formed
// so far but not complete. Never hand it to http_errno_name/description.
constexpr int HPE_MSG_INCOMPLETE = HPE_INVALID_TRANSFER_ENCODING + 1;
// Name and description of an http_parser error number or of HPE_MSG_INCOMPLETE.
const char* zvn_http_errno_name(int code);
const char* zvn_http_errno_description(int code);

// The body length that a Content-Length value gives: its leading decimal
// digits (0 when there are none), UINT64_MAX when they do not fit.
uint64_t zvn_http_content_length(const std::string& value);

// The callback table for a class that handles every event of the parser with
// static members of the usual names (`onMessageBegin` ... `onMessageComplete`).
template <class Handler> http_parser_settings zvn_make_parser_settings() {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_begin = Handler::onMessageBegin;
    s.on_url = Handler::onUrl;
    s.on_status = Handler::onStatusComplete;
    s.on_header_field = Handler::onHeaderField;
    s.on_header_value = Handler::onHeaderValue;
    s.on_headers_complete = Handler::onHeadersComplete;
    s.on_body = Handler::onBody;
    s.on_message_complete = Handler::onMessageComplete;
    return s;
}

// The URL of a request line: gathered from the pieces the parser hands over
// (a request line may be split between blocks) and split into path and query
// once the request line is complete.
class Http_Request_Url {
public:
    // http_parser_parse_url keeps offsets and lengths in 16 bits.
    static constexpr size_t kMaxLength = 0xFFFF;
    enum Split_e { URL_SPLIT, URL_INVALID, URL_PATH_TOO_LONG };

    // Adds a piece; false when the URL would grow beyond kMaxLength.
    bool append(const char* at, size_t length);
    // True once a piece has come and the URL has not been split yet.
    bool pending() const { return pending_; }
    // Parses the gathered URL (as a CONNECT target when asked). When it has a
    // path, copies it NUL-terminated into path (pathSize bytes with the NUL) and
    // sets *pathLength; when it has a query, sets query and *queryLength to it
    // (valid until clear()), otherwise query to null. No longer pending after.
    Split_e split(bool connect, char* path, size_t pathSize, size_t* pathLength, const char** query,
                  size_t* queryLength);
    void clear();

private:
    std::string url_;
    bool pending_ = false;
};
