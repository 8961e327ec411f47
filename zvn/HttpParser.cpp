/*
 * Turns the bytes of an HTTP connection into messages on top of http_parser. execute runs the
 * parser over one buffer, and its callbacks collect URL, headers, body and parameters in the
 * LP_HTTP_PARSER that the parser's data pointer names. A message may arrive over several runs, so
 * unfinished text waits in url_ and current until a later callback shows that it has ended. Each
 * run stops after one complete message, and what was collected stays readable until the next
 * message begins. Large body buffers are charged to one count shared by the whole process, which
 * can refuse further growth.
 */
#include "zvn/HttpParser.h"

#include "zvn/byte_bound.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

struct StatusText {
    const char* name;
    const char* text;
};

// setStatus uses the LPHP code as the index into this table, so the rows must stay in the order of
// the codes, with LPHP_BODY_BUSY as the last.
const StatusText kStatusTexts[] = {
    {"LPHP_OK", "success"},
    {"LPHP_MSG_INCOMPLETE", "the message is incomplete, missing more data"},
    {"LPHP_INVALID_FIELD_NAME", "the size of the field name must be between 1 and 128"},
    {"LPHP_NO_SPACE_TO_FIELD_NAME", "there isn't free space to store the field name"},
    {"LPHP_FIELD_NAME_INCOMPLETE", "field name incomplete, missing data"},
    {"LPHP_FIELD_NAME_EMPTY_FRAGMENT", "invalid field name, field with spaces in name"},
    {"LPHP_FIELD_NAME_SIZE_ZERO", "the field name must be informed"},
    {"LPHP_INVALID_URL", "invalid url"},
    {"LPHP_URI_TOO_LONG", "the size of the URI is greater than %d, size: %d"},
    {"LPHP_INVALID_DATA", "the data area can not be null and must have content"},
    {"LPHP_UNKNOWN", "an unknown error occurred"},
    {"LPHP_BODY_TOO_LARGE", "the size of the body is greater than the accepted maximum"},
    {"LPHP_BODY_BUSY", "the server holds too many request bodies, try again later"},
};

// What the large body buffers of every parser hold.
ZVN_Byte_Bound& bodyBytes() {
    // Never deleted, so a parser destroyed while the process exits still finds the count it has to
    // settle.
    static auto* held = new ZVN_Byte_Bound(LP_HTTP_PARSER::kMaxBodiesHeld);
    return *held;
}

// http_parser_parse_url keeps offsets and lengths in 16 bits.

// Whether a is the lower-case letter or other character lower (only 'A' to 'Z'
// fold, as tolower does in the C locale the process runs in).
bool sameFolded(char a, char lower) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == lower;
}

// Whether the text, lower-cased, holds (or is) the lower-case text.
bool containsFolded(const std::string& text, std::string_view lower) {
    return text.size() >= lower.size() && std::search(text.begin(), text.end(), lower.begin(),
                                                      lower.end(), sameFolded) != text.end();
}

// Only text is folded: lower must be in lower case already. The sizes are compared first because
// std::equal reads as many characters of lower as text has.
bool equalsFolded(const std::string& text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), sameFolded);
}

LP_HTTP_PARSER* self(http_parser* p) {
    return static_cast<LP_HTTP_PARSER*>(p->data);
}

} // namespace

const http_parser_settings zvn_http_parser_settings = zvn_make_parser_settings<LP_HTTP_PARSER>();

LP_HTTP_PARSER::LP_HTTP_PARSER()
    : methodName(""), path(""), pathLength(0), inValue(0),
      body(20480, ZVN_LP_BUFFER::Array_e::ON_DEMAND), headersComplete(0), messageComplete(0),
      isOptions(0), chunked(0), contentLength(0), httpParser(std::make_unique<http_parser>()),
      result(PARSE_COMPLETE), status(200), code(LPHP_OK), codeName(kStatusTexts[0].name),
      codeText(kStatusTexts[0].text) {
    // HTTP_BOTH lets the first bytes decide whether the stream carries requests or responses;
    // isRequest relies on the type found then.
    http_parser_init(httpParser.get(), HTTP_BOTH);
    httpParser->data = this;
    reset();
}

LP_HTTP_PARSER::~LP_HTTP_PARSER() {
    // Settles the body's charge while the buffer still exists; a charge left behind would narrow
    // the process-wide bound for the other parsers.
    reset();
    httpParser.reset();
    headers.clear();
    parameters.clear();
}

// Drops the previous message, so pointers taken from it, such as path, end here. The result, the
// code and the state of http_parser are left alone, because this also runs in the middle of
// execute, from onMessageBegin.
void LP_HTTP_PARSER::reset() {
    headers.clear();
    parameters.clear();
    current.clear();
    inValue = 0;
    body.length = 0;
    body.shrink(kBodyKeptSize);
    // Must follow the shrink, since it reads the buffer's capacity.
    settleBodyCharge();
    limit_ = maxBodySize;
    methodName = "";
    pathText_.clear();
    path = pathText_.c_str();
    pathLength = 0;
    contentLength = 0;
    headersComplete = 0;
    messageComplete = 0;
    isOptions = 0;
    url_.clear();
    inHeaderValue_ = false;
}

// Gives the body's memory back before the next message begins. It has to be called between the run
// that completed the message and the next one: execute clears messageComplete, and a body still
// arriving is not touched.
void LP_HTTP_PARSER::releaseBody() {
    if (!messageComplete)
        return;
    body.length = 0;
    body.release();
    settleBodyCharge();
}

bool LP_HTTP_PARSER::shouldKeepAlive() const {
    // After an error execute has initialised http_parser again, so its answer would no longer
    // concern the message that failed.
    if (!httpParser || result == PARSE_ERROR)
        return false;
    return http_should_keep_alive(httpParser.get()) != 0;
}

unsigned LP_HTTP_PARSER::httpMajor() const {
    return httpParser ? httpParser->http_major : 0xFFFFFFFFu;
}

unsigned LP_HTTP_PARSER::httpMinor() const {
    return httpParser ? httpParser->http_minor : 0xFFFFFFFFu;
}

void LP_HTTP_PARSER::setStatus(LP_HTTP_PARSER_Result_e result_, int32_t code_) {
    result = result_;
    code = code_;
    size_t row = code_ < 0 || code_ > LPHP_BODY_BUSY ? size_t(LPHP_UNKNOWN) : size_t(code_);
    codeName = kStatusTexts[row].name;
    codeText = kStatusTexts[row].text;
    // The HTTP status follows from the code for errors alone: LPHP_BODY_TOO_LARGE gives 413,
    // LPHP_BODY_BUSY 503 and another code, such as LPHP_INVALID_URL, 400.
    if (result_ != PARSE_ERROR)
        status = 200;
    else
        status = code_ == LPHP_BODY_TOO_LARGE ? 413 : code_ == LPHP_BODY_BUSY ? 503 : 400;
}

uint64_t LP_HTTP_PARSER::bodiesHeld() {
    return bodyBytes().held();
}

void LP_HTTP_PARSER::setMaxBodiesHeld(uint64_t bytes) {
    bodyBytes().setBound(bytes);
}

// Asks for room in the process-wide count before the buffer grows. Buffers up to kBodyKeptSize are
// not counted; above that only the difference is taken: with 100,000 bytes charged and 250,000
// wanted, 150,000. A refusal leaves the charge as it was.
bool LP_HTTP_PARSER::chargeBody(uint64_t capacity) {
    if (capacity <= kBodyKeptSize || capacity <= bodyCharge_)
        return true;
    if (!bodyBytes().take(capacity - bodyCharge_))
        return false;
    bodyCharge_ = capacity;
    return true;
}

void LP_HTTP_PARSER::settleBodyCharge() {
    // The buffer's array may round up what was taken for it: the count
    // follows it, as it follows the array given back.
    const uint64_t holds = body.capacity > kBodyKeptSize ? body.capacity : 0;
    // The array exists by now, so its size is entered with add instead of being requested with
    // take. The old charge goes back whole, which makes this right for a buffer that grew, shrank
    // or was released.
    bodyBytes().give(bodyCharge_);
    bodyBytes().add(holds);
    bodyCharge_ = holds;
}

// Returns false so that a caller can record the code and report failure in one statement; execute
// keeps a code recorded this way in place of http_parser's own.
bool LP_HTTP_PARSER::fail(int32_t failCode) {
    setStatus(PARSE_ERROR, failCode);
    return false;
}

bool LP_HTTP_PARSER::isRequest(unsigned method) const {
    return httpParser->type == HTTP_REQUEST && httpParser->method == method;
}

// Returns the number of bytes consumed. When a buffer of 300 bytes starts with a message of 180,
// the result is PARSE_COMPLETE_WITH_REST and the return value 180; the caller passes the other 120
// in a new call. Empty input is an error here and does not reach http_parser, which would take a
// zero length for the end of the stream.
uint64_t LP_HTTP_PARSER::execute(const char* data, uint64_t size) {
    if (data == nullptr || size == 0) {
        setStatus(PARSE_ERROR, LPHP_INVALID_DATA);
        return 0;
    }
    httpParser->data = this;
    // http_parser does not run while an error is set, and the stop after the previous message has
    // left HPE_CB_message_complete here.
    httpParser->http_errno = HPE_OK;
    // A run that only skips the line ends between two messages completes nothing.
    messageComplete = 0;
    setStatus(PARSE_COMPLETE, LPHP_OK);

    uint64_t n = http_parser_execute(httpParser.get(), &zvn_http_parser_settings, data, size);
    unsigned err = httpParser->http_errno;

    // A callback that failed has set its own code and status already, which say more than
    // http_parser's report of a failed callback.
    if (result != PARSE_ERROR) {
        if (err != HPE_OK) {
            // From here code holds an http_parser number, not an LPHP one. A completed message
            // ends with HPE_CB_message_complete in it, so success has to be read from result, not
            // from code.
            code = static_cast<int32_t>(err);
            codeName = zvn_http_errno_name(static_cast<int>(err));
            codeText = zvn_http_errno_description(static_cast<int>(err));
        }
        if (err == HPE_OK && !messageComplete)
            result = PARSE_INCOMPLETE;
        else if (err == HPE_CB_message_complete)
            result = n < size ? PARSE_COMPLETE_WITH_REST : PARSE_COMPLETE;
        else
            result = PARSE_ERROR;
        status = result == PARSE_ERROR ? 400 : static_cast<int32_t>(httpParser->status_code);
    }

    if (result == PARSE_ERROR) {
        // The stream cannot be resynchronised: start the next run afresh (the
        // connection is closed after the error page).
        http_parser_init(httpParser.get(), HTTP_BOTH);
        httpParser->data = this;
        // Only the half-read state is dropped. Headers and path collected before the error stay
        // readable until the next message begins.
        url_.clear();
        inHeaderValue_ = false;
    }
    return n;
}

// ---------------------------------------------------------------- callbacks

int LP_HTTP_PARSER::onMessageBegin(http_parser* p) {
    self(p)->reset();
    return 0;
}

int LP_HTTP_PARSER::onStatusComplete(http_parser*, const char*, size_t) {
    return 0;
}

// The URL comes in pieces when a buffer ends inside it, so it is only gathered here; finishUrl
// splits it once a later callback shows that it is whole.
int LP_HTTP_PARSER::onUrl(http_parser* p, const char* at, size_t length) {
    LP_HTTP_PARSER* me = self(p);
    if (!me->url_.append(at, length)) {
        me->fail(LPHP_URI_TOO_LONG);
        return 1;
    }
    return 0;
}

// Called by the callbacks that can follow the URL. The first call does the work and clears url_,
// so later calls, and those for a response, return true at once.
bool LP_HTTP_PARSER::finishUrl() {
    if (!url_.pending())
        return true;
    const char* query = nullptr;
    size_t queryLength = 0;
    char found[kPathSize];
    found[0] = '\0';
    size_t length = 0;
    const Http_Request_Url::Split_e split =
        url_.split(false, found, kPathSize, &length, &query, &queryLength);
    if (split == Http_Request_Url::URL_INVALID)
        return fail(LPHP_INVALID_URL);
    // Set before the path's length is judged, so the method is known even when the URI is refused
    // as too long.
    isOptions = isRequest(HTTP_OPTIONS) ? 1 : 0;
    methodName = http_method_str(static_cast<http_method>(httpParser->method));
    if (split == Http_Request_Url::URL_PATH_TOO_LONG)
        return fail(LPHP_URI_TOO_LONG);
    pathText_.assign(found, length);
    path = pathText_.c_str();
    pathLength = length;
    // Only a GET's query becomes parameters: "x=1&y" gives x with "1" and y with the empty value.
    if (isRequest(HTTP_GET) && query) {
        bool ok = parseParameters(query, queryLength, true);
        // current and inValue serve the headers too, and a query that failed may have left part of
        // a name in them.
        inValue = 0;
        current.clear();
        if (!ok)
            return false;
    }
    url_.clear();
    return true;
}

void LP_HTTP_PARSER::storeHeader() {
    headers.setField(current);
    current.clear();
    inValue = 0;
    inHeaderValue_ = false;
}

int LP_HTTP_PARSER::onHeaderField(http_parser* p, const char* at, size_t length) {
    LP_HTTP_PARSER* me = self(p);
    if (!me->finishUrl())
        return 1;
    if (me->headersComplete)
        return 0; // trailer fields of a chunked message are not kept
    // A name that follows a value shows that the previous header is whole. The last header has no
    // such successor and is stored by onHeadersComplete.
    if (me->inHeaderValue_)
        me->storeHeader();
    // http_parser lets a blank into a name ("Content-Length :") and still takes
    // the field for the one it names; such a request is refused.
    if (std::memchr(at, ' ', length) != nullptr) {
        me->fail(LPHP_FIELD_NAME_EMPTY_FRAGMENT);
        return 1;
    }
    me->current.name.append(at, length);
    // Checked after the append, so the bound holds for the whole name, however many pieces it
    // comes in.
    if (me->current.name.size() > kMaxHeaderNameLength) {
        me->fail(LPHP_INVALID_FIELD_NAME);
        return 1;
    }
    return 0;
}

int LP_HTTP_PARSER::onHeaderValue(http_parser* p, const char* at, size_t length) {
    LP_HTTP_PARSER* me = self(p);
    // current may hold the last form parameter of the body by now, which onMessageComplete still
    // has to store; a trailer's value must not be added to it.
    if (me->headersComplete)
        return 0;
    me->current.value.append(at, length);
    me->inHeaderValue_ = true;
    return 0;
}

int LP_HTTP_PARSER::onHeadersComplete(http_parser* p) {
    LP_HTTP_PARSER* me = self(p);
    // Any value but 0, 1 and 2 stops http_parser with an error.
    if (!me->finishUrl())
        return -1;
    me->headersComplete = 1;
    if (!me->current.name.empty())
        me->storeHeader();
    me->current.clear();
    me->inValue = 0;
    me->inHeaderValue_ = false;
    // Asked only now, when method, path and headers are in place, because bodyLimit receives the
    // parser and may choose by them.
    me->limit_ = me->bodyLimit ? me->bodyLimit(me->bodyLimitArg, *me) : me->maxBodySize;
    if (!(p->flags & F_CHUNKED)) {
        if (HTTP_Field_s* field = me->headers.findKey("content-length")) {
            const uint64_t value = zvn_http_content_length(field->valueAt(0));
            me->contentLength = value;
            // Refuses the message before any of its body is stored. With a limit of 8,388,608 a
            // length of exactly that passes and 8,388,609 fails. A chunked body announces no total
            // and is measured piece by piece in onBody.
            if (value > me->limit_) {
                me->fail(LPHP_BODY_TOO_LARGE);
                return -1;
            }
        }
    }
    return 0;
}

int LP_HTTP_PARSER::onBody(http_parser* p, const char* at, size_t length) {
    LP_HTTP_PARSER* me = self(p);
    if (length == 0)
        return 0;
    LPHP_BODY& body = me->body;
    if (body.length == 0) {
        me->inValue = 0;
        me->current.clear();
    }
    // Written as a subtraction so that no sum can overflow; the first test keeps the subtraction
    // from going below zero. With a limit of 100 and 90 bytes held, a piece of 10 passes and one
    // of 11 fails.
    if (body.length > me->limit_ || length > me->limit_ - body.length) {
        me->fail(LPHP_BODY_TOO_LARGE);
        return 1;
    }
    if (body.length + length > body.capacity) {
        // Grow by at least the bytes held so far, so that a body arriving in
        // many pieces is not copied again for every piece.
        uint64_t room = me->limit_ - body.length;
        // With 40,000 bytes held, a piece of 1,000 and a limit of 1,000,000, this grows by 40,000.
        // With 900,000 held it grows by the 100,000 still allowed.
        const uint64_t grow = std::max<uint64_t>(length, std::min<uint64_t>(body.length, room));
        // The charge comes before reserve, so a refused body allocates nothing more;
        // settleBodyCharge then corrects it to the real capacity.
        if (!me->chargeBody(body.length + grow + 1)) {
            me->fail(LPHP_BODY_BUSY);
            return 1;
        }
        body.reserve(grow);
        me->settleBodyCharge();
    }
    body.append(at, length);

    if (!me->isRequest(HTTP_POST))
        return 0;
    HTTP_Field_s* type = me->headers.findKey("content-type");
    // Searched for within the value, since parameters such as a charset may follow the type.
    if (!type || !containsFolded(type->valueAt(0), "application/x-www-form-urlencoded"))
        return 0;
    HTTP_Field_s* xhr = me->headers.findKey("x-requested-with");
    if (xhr && equalsFolded(xhr->valueAt(0), "xmlhttprequest"))
        return 0;
    // Not final, as more pieces may follow: an unfinished name or value stays in current for the
    // next call. The raw body is kept as well.
    return me->parseParameters(at, length, false) ? 0 : 1;
}

int LP_HTTP_PARSER::onMessageComplete(http_parser* p) {
    LP_HTTP_PARSER* me = self(p);
    if (!me->finishUrl())
        return 1;
    me->messageComplete = 1;
    me->chunked = (p->flags & F_CHUNKED) ? 1 : 0;
    // The last form parameter has no separator after it: in "a=1&b=2" the b is stored here.
    if (!me->current.name.empty())
        me->storeParameter();
    // Stop right after this message; the caller passes the rest again.
    return 1;
}

// ---------------------------------------------------------------- parameters

void LP_HTTP_PARSER::storeParameter() {
    // One byte more than the encoded value, all zero, so that an empty value, which is not
    // decoded, is still a terminated string. The name is stored as it was sent.
    std::vector<char> decoded(current.value.size() + 1, '\0');
    if (!current.value.empty())
        zvn_url_decode(current.value.data(), current.value.size(), decoded.data(), decoded.size());
    parameters.setField(current.name.c_str(), decoded.data());
    inValue = 0;
    current.clear();
}

// Splits text at '=', '&' and line ends, keeping its state in current and inValue between calls.
// The form body pieces "a=1&b" and "=2" store a at the '&' and leave b as a name; the second call
// finds the '=', then keeps "2" until onMessageComplete. final tells that no more text follows, so
// the last parameter is stored at once.
bool LP_HTTP_PARSER::parseParameters(const char* text, size_t length, bool final) {
    size_t i = 0;
    for (;;) {
        size_t j = i;
        while (j < length && text[j] != '=' && text[j] != '&' && text[j] != '\r' && text[j] != '\n')
            ++j;
        bool atEnd = j == length;
        char ender = atEnd ? '\0' : text[j];
        // Applies to names only; a value may contain blanks.
        if (!inValue && std::memchr(text + i, ' ', j - i) != nullptr)
            return fail(LPHP_FIELD_NAME_EMPTY_FRAGMENT);

        if (ender == '=') {
            current.name.append(text + i, j - i);
            inValue = 1;
            if (current.name.empty() || current.name.size() > kMaxParameterNameLength)
                return fail(LPHP_INVALID_FIELD_NAME);
        } else if (inValue) {
            current.value.append(text + i, j - i);
            if (!atEnd || final)
                storeParameter();
        } else {
            current.name.append(text + i, j - i);
            // Empty pieces, as between the two separators of "a=1&&b=2" or of a CR LF, are passed
            // over.
            if (!current.name.empty()) {
                if (final) {
                    // A query name without '=' is a parameter with the empty value.
                    storeParameter();
                } else if (!atEnd) {
                    // A form body name cut off by '&' or a line end before its '='.
                    setStatus(PARSE_ERROR, LPHP_FIELD_NAME_INCOMPLETE);
                    current.clear();
                }
            }
        }
        if (atEnd)
            return true;
        // i may now equal length. The extra turn with an empty piece is what stores the a of a
        // query "a=" with its empty value.
        i = j + 1;
    }
}
