// Parser of HTTP/1.x messages (requests on the server side, answers on the
// client side) on top of http_parser: collects the method, the path, the
// header fields, the query or form parameters and the body, and stops after
// every complete message so that pipelined messages are handed over one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <http_parser.h>

#include "zvn/HttpFields.h"
#include "zvn/LpBuffer.h"

enum LP_HTTP_PARSER_Result_e : int32_t {
    PARSE_COMPLETE = 0,           // one message ended and the block was used up
    PARSE_COMPLETE_WITH_REST = 1, // one message ended and bytes of the block remain
    PARSE_INCOMPLETE = 2,         // more bytes are needed
    PARSE_ERROR = 3,
};

enum LPHP_Status_e : int32_t {
    LPHP_OK = 0,
    LPHP_MSG_INCOMPLETE = 1,
    LPHP_INVALID_FIELD_NAME = 2,
    LPHP_NO_SPACE_TO_FIELD_NAME = 3,
    LPHP_FIELD_NAME_INCOMPLETE = 4,
    LPHP_FIELD_NAME_EMPTY_FRAGMENT = 5,
    LPHP_FIELD_NAME_SIZE_ZERO = 6,
    LPHP_INVALID_URL = 7,
    LPHP_URI_TOO_LONG = 8,
    LPHP_INVALID_DATA = 9,
    LPHP_UNKNOWN = 10,
    LPHP_BODY_TOO_LARGE = 11, // answered with 413
};

// Our own entry after http_parser's error numbers: a message that is well formed
// so far but not complete. Never hand it to http_errno_name/description.
constexpr int HPE_MSG_INCOMPLETE = HPE_INVALID_TRANSFER_ENCODING + 1;
// Name and description of an http_parser error number or of HPE_MSG_INCOMPLETE.
const char* zvn_http_errno_name(int code);
const char* zvn_http_errno_description(int code);

// The body length that a Content-Length value gives: its leading decimal
// digits (0 when there are none), UINT64_MAX when they do not fit.
uint64_t zvn_http_content_length(const std::string& value);

// The callbacks shared by every parser.
extern const http_parser_settings zvn_http_parser_settings;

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

class LP_HTTP_PARSER {
public:
    static constexpr uint64_t kPathSize = 2048;
    static constexpr uint64_t kDefaultMaxBodySize = 64ull * 1024 * 1024;
    static constexpr size_t kMaxHeaderNameLength = 255;
    static constexpr size_t kMaxParameterNameLength = 256;

    LP_HTTP_PARSER();
    virtual ~LP_HTTP_PARSER();
    LP_HTTP_PARSER(const LP_HTTP_PARSER&) = delete;
    LP_HTTP_PARSER& operator=(const LP_HTTP_PARSER&) = delete;

    // Runs the parser over one block; answers the bytes consumed. A run ends
    // with the block used up or right after one complete message.
    uint64_t execute(const char* data, uint64_t size);
    // Empties the parts of the message (not the outcome nor the chunked flag).
    void reset();
    bool shouldKeepAlive() const;
    unsigned httpMajor() const;
    unsigned httpMinor() const;
    void setStatus(LP_HTTP_PARSER_Result_e result, int32_t code);

    static int onMessageBegin(http_parser* p);
    static int onUrl(http_parser* p, const char* at, size_t length);
    static int onStatusComplete(http_parser* p, const char* at, size_t length);
    static int onHeaderField(http_parser* p, const char* at, size_t length);
    static int onHeaderValue(http_parser* p, const char* at, size_t length);
    static int onHeadersComplete(http_parser* p);
    static int onBody(http_parser* p, const char* at, size_t length);
    static int onMessageComplete(http_parser* p);

    const char* methodName;
    char path[kPathSize];
    uint64_t pathLength;
    HTTP_Fields_s headers;
    HTTP_Fields_s parameters;
    HTTP_Current_Field_s current;
    uint8_t inValue;
    LPHP_BODY body;
    uint8_t headersComplete;
    uint8_t messageComplete;
    uint8_t isOptions;
    uint8_t chunked;
    uint64_t contentLength;
    std::unique_ptr<http_parser> httpParser;
    LP_HTTP_PARSER_Result_e result;
    int32_t status;
    int32_t code;
    const char* codeName;
    const char* codeText;
    // Largest body accepted; a larger one ends the run with status 413.
    uint64_t maxBodySize = kDefaultMaxBodySize;
    // Chooses the cap of each message's body once its head is known (the
    // path, the method and the header fields are there); null: maxBodySize.
    using Body_Limit_f = uint64_t (*)(void* arg, LP_HTTP_PARSER& parser);
    Body_Limit_f bodyLimit = nullptr;
    void* bodyLimitArg = nullptr;
    // A body buffer that grew beyond this for one message is given back when
    // the next message begins.
    static constexpr uint64_t kBodyKeptSize = 1024 * 1024;

private:
    bool fail(int32_t failCode);
    bool finishUrl();
    bool parseParameters(const char* text, size_t length, bool final);
    void storeParameter();
    void storeHeader();
    bool isRequest(unsigned method) const;

    Http_Request_Url url_;
    // The last header callback delivered a piece of a value.
    bool inHeaderValue_ = false;
    // The body cap of the message being parsed.
    uint64_t limit_ = kDefaultMaxBodySize;
};
