// One HTTP/1.x message (a request or an answer) parsed by http_parser into its
// method, path, header fields and form fields in arrival order, its body and
// its content length. The outcome of each run is http_parser's error number:
// HPE_OK for a complete message, HPE_MSG_INCOMPLETE while bytes are missing,
// HPE_UNKNOWN for a run that had nothing to parse.
//
// Form fields come from the query of a request's URL and from the body of a
// POST of type application/x-www-form-urlencoded. When the environment
// variable "zvn_http_put_field_source" is set, every form field name starts
// with g (from the query) or p (from the body).
//
// The class writes its field parsing to the library log under the tag "ZHT".
// An object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <http_parser.h>

#include "zvn/HttpParserCommon.h"

class Http_Message_t {
public:
    static constexpr size_t kPathSize = 2048;
    static constexpr size_t kNameSize = 128;
    static constexpr uint64_t kDefaultMaxBodySize = 64ull * 1024 * 1024;

    struct Field {
        char name[kNameSize] = {};
        std::string value;
        int32_t nameLength = 0;
        // 1 when the form field carried an '=', 0 for a bare name.
        uint8_t hasValue = 0;
    };
    using Fields = std::vector<Field>;

    Http_Message_t();
    virtual ~Http_Message_t();
    Http_Message_t(const Http_Message_t&) = delete;
    Http_Message_t& operator=(const Http_Message_t&) = delete;

    // Parses one block; answers the bytes parsed. A run stops right after a
    // complete message, so the caller passes the rest again for the next one.
    size_t execute(const char* data, size_t size);
    // A fresh http_parser record and an empty message.
    void reinit();
    // Empties the message; with full also forgets the http_parser record.
    void reset(bool full = false);

    bool shouldKeepAlive() const;
    unsigned httpMajor() const;
    unsigned httpMinor() const;
    unsigned errorNumber() const;
    unsigned statusCode() const;
    const char* errorName() const;
    const char* method() const { return methodName_; }

    // The first field of the list whose name equals name without regard to ASCII
    // case, or null.
    static const Field* findField(const Fields& list, const char* name);

    const char* path() const { return path_; }
    const Fields& headers() const { return headers_; }
    const Fields& formFields() const { return formFields_; }
    const std::vector<char>& body() const { return body_; }
    bool headersComplete() const { return headersComplete_; }
    bool messageComplete() const { return messageComplete_; }
    bool isOptions() const { return isOptions_; }
    uint64_t contentLength() const { return contentLength_; }

    // The largest body accepted (also as a Content-Length); a larger one stops
    // the run with an error.
    uint64_t maxBodySize = kDefaultMaxBodySize;

    // Parses form fields from a piece of a query or a body; false when a name
    // does not fit. Public for the callbacks' sake.
    bool parseFields(const char* text, size_t length, bool fromQuery);

    static int onMessageBegin(http_parser* p);
    static int onUrl(http_parser* p, const char* at, size_t length);
    static int onStatusComplete(http_parser* p, const char* at, size_t length);
    static int onHeaderField(http_parser* p, const char* at, size_t length);
    static int onHeaderValue(http_parser* p, const char* at, size_t length);
    static int onHeadersComplete(http_parser* p);
    static int onBody(http_parser* p, const char* at, size_t length);
    static int onMessageComplete(http_parser* p);

private:
    bool finishUrl();
    bool finishHeader();
    bool endFormField();
    bool addNameFragment(const char* text, size_t length, int place);
    void makeParser();

    const char* methodName_ = "";
    char path_[kPathSize] = {};
    Fields headers_;
    Fields formFields_;
    Field header_;    // the header field being assembled
    Field formField_; // the form field being assembled
    std::vector<char> body_;
    bool headersComplete_ = false;
    bool messageComplete_ = false;
    bool isOptions_ = false;
    uint64_t contentLength_ = 0;
    std::unique_ptr<http_parser> parser_;

    Http_Request_Url url_;
    // The header value being gathered; inHeaderValue_ once it has begun.
    std::string headerValue_;
    bool inHeaderValue_ = false;
    // The raw (not yet decoded) value of the pending form field, and whether
    // its '=' has been met.
    std::string formValue_;
    bool inFormValue_ = false;
    // The pending form field came from the query.
    bool formFromQuery_ = false;
    // The error number stored by execute itself (not by http_parser); cleared
    // at the start of the next run.
    bool ownVerdict_ = false;
};
