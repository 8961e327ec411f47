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
#include "zvn/HttpParserCommon.h"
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
    LPHP_BODY_BUSY = 12,      // answered with 503: the bodies held fill their bound
};

// The callbacks shared by every parser.
extern const http_parser_settings zvn_http_parser_settings;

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
    // Gives the body's array back once its message is complete and has been
    // handed over; the body of a message still being read is kept.
    void releaseBody();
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
    // The path of the message, NUL-terminated; it stays until the next one begins.
    const char* path;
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
    // The body buffers that grew beyond kBodyKeptSize, of every parser of the
    // process together, hold at most this many bytes: a body that would take
    // more ends its run with status 503 (LPHP_BODY_BUSY), and its connection
    // with it, until others have been handled. Each body is capped on its
    // own as well (maxBodySize).
    static constexpr uint64_t kMaxBodiesHeld = 64ull * 1024 * 1024;
    // What such bodies hold now, and the bound (another one for tests).
    static uint64_t bodiesHeld();
    static void setMaxBodiesHeld(uint64_t bytes);

private:
    bool fail(int32_t failCode);
    bool finishUrl();
    bool parseParameters(const char* text, size_t length, bool final);
    void storeParameter();
    void storeHeader();
    bool isRequest(unsigned method) const;

    Http_Request_Url url_;
    // Where path points; a usual path stays within the string itself.
    std::string pathText_;
    // The last header callback delivered a piece of a value.
    bool inHeaderValue_ = false;
    // The body cap of the message being parsed.
    uint64_t limit_ = kDefaultMaxBodySize;
    // The bytes of the bodies' count that this parser's body buffer holds.
    uint64_t bodyCharge_ = 0;
    // Takes the count's room for a body buffer of capacity bytes before it
    // grows; false when that would cross the bound.
    bool chargeBody(uint64_t capacity);
    // Brings the charge to what the body buffer holds now.
    void settleBodyCharge();
};
