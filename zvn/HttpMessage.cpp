/*
 * Gathers the pieces that http_parser hands to the static callbacks and joins them into one
 * message. A run starts in execute, and the callbacks find their object through the parser's data
 * pointer. URL, header and form texts may arrive cut at any point, so they stay pending until a
 * later event shows their end; finishUrl, finishHeader and endFormField then store them. A
 * callback that refuses its piece returns a nonzero result, which stops the run with an error that
 * lasts until reinit or reset(true).
 */
#include "zvn/HttpMessage.h"

#include "platform/text.h"
#include "zvn/HttpFields.h"
#include "zvn/HttpParserCommon.h"
#include "zvn/zvn_helpers.h"
#include "zvn/zvn_log.h"

#include <cstdlib>
#include <cstring>

namespace {

// Most fields kept in each list; a message with more is refused, so that a
// hostile message cannot make the lists (and their name look-ups) huge.
constexpr size_t kMaxFields = 1024;
// Longest name (the array keeps a NUL after it).
constexpr int32_t kMaxNameLength = Http_Message_t::kNameSize - 1;
// Longest part of a hostile text copied into one log line.
constexpr size_t kLoggedTextSize = 200;

// Relies on data pointing to the message that owns the parser; execute sets it before the
// callbacks can run.
Http_Message_t* self(http_parser* p) {
    return static_cast<Http_Message_t*>(p->data);
}

// Built once before any run; every message shares it and nobody writes it.
const http_parser_settings kSettings = zvn_make_parser_settings<Http_Message_t>();

// Whether new form field names carry their source letter; read once.
bool prefixFieldSource() {
    // The presence of the variable counts, whatever its value. It is read at the first form field
    // name, so later changes to the environment have no effect.
    static const bool on = std::getenv("zvn_http_put_field_source") != nullptr;
    return on;
}

// A text from the message as it may stand in a log line.
std::string logged(const std::string& text) {
    std::string cut = text;
    platform::cut_utf8(cut, kLoggedTextSize);
    return platform::log_safe_text(cut);
}

std::string logged(const char* text, size_t length) {
    return logged(std::string(text, length));
}

void logLine(int level, int line, const std::string& text) {
    if (zvn_log_wants(level))
        zvn_log_line(level, "ZHT", line, text.c_str());
}

// A macro so that __LINE__ is that of the calling statement. The text is built before logLine
// tests the level, so its expression runs even when nothing is logged.
#define ZHT_LOG(level, text) logLine(level, __LINE__, text)

std::string lowered(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The writable counterpart of findField, used to merge a repeated name into the entry already
// stored. The scan is linear; kMaxFields keeps it bounded.
Http_Message_t::Field* findIn(Http_Message_t::Fields& list, const char* name) {
    for (Http_Message_t::Field& f : list) {
        if (zvn_stricmp(f.name, name) == 0)
            return &f;
    }
    return nullptr;
}

void clearField(Http_Message_t::Field& f) {
    f.name[0] = '\0';
    f.nameLength = 0;
    f.value.clear();
    f.hasValue = 0;
}

} // namespace

Http_Message_t::Http_Message_t() = default;

Http_Message_t::~Http_Message_t() = default;

// HTTP_BOTH lets http_parser tell from the first bytes whether a request or an answer follows.
void Http_Message_t::makeParser() {
    if (!parser_) {
        parser_ = std::make_unique<http_parser>();
        http_parser_init(parser_.get(), HTTP_BOTH);
        parser_->data = this;
    }
}

void Http_Message_t::reinit() {
    makeParser();
    // Initialising again also clears an error of the stream, which reset(false) leaves in place.
    http_parser_init(parser_.get(), HTTP_BOTH);
    parser_->data = this;
    ownVerdict_ = false;
    reset(false);
}

// onMessageBegin calls this from inside http_parser_execute, so the parser must survive a call
// with full false; full destroys it and must not be used within a callback. Pending pieces go too,
// so nothing of a message broken off joins the next one.
void Http_Message_t::reset(bool full) {
    headers_.clear();
    formFields_.clear();
    clearField(header_);
    clearField(formField_);
    body_.clear();
    body_.shrink_to_fit();
    methodName_ = "";
    path_[0] = '\0';
    headersComplete_ = false;
    messageComplete_ = false;
    isOptions_ = false;
    contentLength_ = 0;
    url_.clear();
    headerValue_.clear();
    inHeaderValue_ = false;
    formValue_.clear();
    inFormValue_ = false;
    formFromQuery_ = false;
    if (full) {
        parser_.reset();
        ownVerdict_ = false;
    }
}

size_t Http_Message_t::execute(const char* data, size_t size) {
    makeParser();
    // A number that this class set itself (not an error of the stream) does
    // not hold up the next run; an error of http_parser's stays.
    if (ownVerdict_) {
        parser_->http_errno = HPE_OK;
        ownVerdict_ = false;
    }
    // No data gives 29. After an error of the stream it stays stopped: the
    // number is not this class's own, so the next run does not clear it.
    if (data == nullptr || size == 0) {
        ownVerdict_ = parser_->http_errno == HPE_OK;
        parser_->http_errno = HPE_UNKNOWN;
        return 0;
    }
    parser_->data = this;
    // A run that only skips line ends between two messages completes nothing.
    messageComplete_ = false;

    size_t n = http_parser_execute(parser_.get(), &kSettings, data, size);
    unsigned err = parser_->http_errno;
    // No error, but the message goes on. The number is replaced for the caller only, and
    // ownVerdict_ lets the next run resume: "GET / HT" gives HPE_MSG_INCOMPLETE, and a run with
    // the rest completes the message.
    if (!messageComplete_ && err == HPE_OK) {
        parser_->http_errno = static_cast<unsigned>(HPE_MSG_INCOMPLETE);
        ownVerdict_ = true;
    } else if (messageComplete_ && err == HPE_CB_message_complete) {
        // onMessageComplete stops http_parser by returning 1, which is recorded as this error.
        // Setting HPE_OK reports success and lets the same parser go on with the next message.
        parser_->http_errno = HPE_OK;
    } else if (n == 0 && err == HPE_OK) {
        parser_->http_errno = HPE_UNKNOWN;
        ownVerdict_ = true;
    }
    return n;
}

bool Http_Message_t::shouldKeepAlive() const {
    return parser_ && http_should_keep_alive(parser_.get()) != 0;
}

// Without a parser, before the first run or after reset(true), the numeric getters answer the
// largest 32-bit value, which the parser's own numbers do not reach.
unsigned Http_Message_t::httpMajor() const {
    return parser_ ? parser_->http_major : 0xFFFFFFFFu;
}

unsigned Http_Message_t::httpMinor() const {
    return parser_ ? parser_->http_minor : 0xFFFFFFFFu;
}

unsigned Http_Message_t::errorNumber() const {
    return parser_ ? parser_->http_errno : 0xFFFFFFFFu;
}

unsigned Http_Message_t::statusCode() const {
    return parser_ ? parser_->status_code : 0xFFFFFFFFu;
}

const char* Http_Message_t::errorName() const {
    return parser_ ? zvn_http_errno_name(static_cast<int>(parser_->http_errno)) : "";
}

const Http_Message_t::Field* Http_Message_t::findField(const Fields& list, const char* name) {
    for (const Field& f : list) {
        if (zvn_stricmp(f.name, name) == 0)
            return &f;
    }
    return nullptr;
}

// ---------------------------------------------------------------- callbacks

int Http_Message_t::onMessageBegin(http_parser* p) {
    self(p)->reset(false);
    return 0;
}

int Http_Message_t::onStatusComplete(http_parser*, const char*, size_t) {
    return 0;
}

int Http_Message_t::onUrl(http_parser* p, const char* at, size_t length) {
    return self(p)->url_.append(at, length) ? 0 : 1;
}

// Called by the callbacks that can follow the URL. With nothing pending it answers true at once,
// so they need not test first.
bool Http_Message_t::finishUrl() {
    if (!url_.pending())
        return true;
    const char* query = nullptr;
    size_t queryLength = 0;
    size_t pathLength = 0;
    const Http_Request_Url::Split_e split = url_.split(
        parser_->method == HTTP_CONNECT, path_, kPathSize, &pathLength, &query, &queryLength);
    if (split == Http_Request_Url::URL_INVALID)
        return false;
    // Set before the path length is judged, so a message refused for a long path still tells its
    // method.
    isOptions_ = parser_->method == HTTP_OPTIONS;
    methodName_ = http_method_str(static_cast<http_method>(parser_->method));
    if (split == Http_Request_Url::URL_PATH_TOO_LONG)
        return false;
    // Query fields are stored before any body arrives, so they come first in formFields_; a body
    // field of the same name later replaces the value.
    const bool ok = !query || parseFields(query, queryLength, true);
    url_.clear();
    return ok;
}

// A repeated name keeps its first entry and spelling, and the new value is appended with no
// separator: "a" then "b" gives "ab". This still works when the list is full, because only a new
// name counts against kMaxFields.
bool Http_Message_t::finishHeader() {
    if (header_.nameLength == 0)
        return false;
    if (Field* same = findIn(headers_, header_.name)) {
        same->value += headerValue_;
    } else {
        if (headers_.size() >= kMaxFields)
            return false;
        header_.value = std::move(headerValue_);
        headers_.push_back(std::move(header_));
    }
    // Moving a field copies its name array and length, so without this the next name would be
    // appended to the old one.
    clearField(header_);
    headerValue_.clear();
    inHeaderValue_ = false;
    return true;
}

int Http_Message_t::onHeaderField(http_parser* p, const char* at, size_t length) {
    Http_Message_t* me = self(p);
    if (!me->finishUrl())
        return 1;
    // Trailer fields of a chunked message never join the header fields.
    if (me->headersComplete_)
        return 0;
    // A name after a value means that the previous field has ended; a name after a name is a
    // further piece of the same one.
    if (me->inHeaderValue_ && !me->finishHeader())
        return 1;
    // A name may arrive in pieces; they are joined before the name is checked.
    Field& h = me->header_;
    // With 100 characters held, 27 more fit and 28 are refused.
    if (length > size_t(kMaxNameLength - h.nameLength))
        return 1;
    std::memcpy(h.name + h.nameLength, at, length);
    h.nameLength += static_cast<int32_t>(length);
    h.name[h.nameLength] = '\0';
    return 0;
}

int Http_Message_t::onHeaderValue(http_parser* p, const char* at, size_t length) {
    Http_Message_t* me = self(p);
    if (me->headersComplete_)
        return 0;
    if (me->header_.nameLength == 0)
        return 1;
    me->headerValue_.append(at, length);
    me->inHeaderValue_ = true;
    return 0;
}

int Http_Message_t::onHeadersComplete(http_parser* p) {
    Http_Message_t* me = self(p);
    // Any result but 0, 1 and 2 stops http_parser with an error.
    if (!me->finishUrl())
        return -1;
    // No further name follows the last field to end it, so it is stored here, before
    // Content-Length is looked up.
    if ((me->inHeaderValue_ || me->header_.nameLength > 0) && !me->finishHeader())
        return -1;
    me->headersComplete_ = true;
    // A chunked body has no length known in advance: contentLength_ stays 0 and onBody applies the
    // limit as pieces arrive.
    if (!(p->flags & F_CHUNKED)) {
        if (const Field* f = findField(me->headers_, "Content-Length"))
            me->contentLength_ = zvn_http_content_length(f->value);
    }
    if (me->contentLength_ > me->maxBodySize)
        return -1;
    return 0;
}

int Http_Message_t::onBody(http_parser* p, const char* at, size_t length) {
    Http_Message_t* me = self(p);
    if (length == 0)
        return 0;
    // Written as a subtraction so that a huge length cannot wrap the sum; the first test keeps the
    // subtraction from going below zero. With a limit of 64 and 60 bytes held, 4 more are accepted
    // and 5 refused.
    if (me->body_.size() > me->maxBodySize || length > me->maxBodySize - me->body_.size())
        return 1;
    // The body grows before its fields are parsed, because parseFields compares body_.size() with
    // contentLength_ to learn whether this piece is the last.
    me->body_.insert(me->body_.end(), at, at + length);
    if (p->type != HTTP_REQUEST || p->method != HTTP_POST)
        return 0;
    const Field* type = findField(me->headers_, "Content-Type");
    if (!type ||
        lowered(type->value).find("application/x-www-form-urlencoded") == std::string::npos)
        return 0;
    return me->parseFields(at, length, false) ? 0 : 1;
}

int Http_Message_t::onMessageComplete(http_parser* p) {
    Http_Message_t* me = self(p);
    if (!me->finishUrl())
        return 1;
    // A body without a length (chunked) ends its last form field here.
    if ((me->formField_.nameLength > 0 || me->inFormValue_ || !me->formValue_.empty()) &&
        !me->endFormField())
        return 1;
    me->messageComplete_ = true;
    // Stop right after this message; the caller passes the rest again.
    return 1;
}

// ---------------------------------------------------------------- form fields

bool Http_Message_t::addNameFragment(const char* text, size_t length, int place) {
    Field& f = formField_;
    // An empty piece is normal once a name has begun: the '=' may be the first character of the
    // next block.
    if (length == 0) {
        if (f.nameLength == 0)
            ZHT_LOG(ZVN_LOG_W, "fragmento vazio de nome de campo");
        return true;
    }
    // The letter goes before the first piece only and counts towards the limit. "na" and "me" from
    // the query become "gname", while a name of 127 characters would make 128 and is refused.
    const bool prefix = f.nameLength == 0 && prefixFieldSource();
    size_t total = size_t(f.nameLength) + (prefix ? 1 : 0) + length;
    if (total > size_t(kMaxNameLength)) {
        ZHT_LOG(ZVN_LOG_E, "erro, tamanho invalido " + std::to_string(total) +
                               " de nome de campo em __parseFields (" + std::to_string(place) +
                               ")");
        return false;
    }
    if (prefix) {
        f.name[f.nameLength++] = formFromQuery_ ? 'g' : 'p';
        ZHT_LOG(ZVN_LOG_D, std::string("criando ") + f.name[0] + logged(text, length));
    }
    std::memcpy(f.name + f.nameLength, text, length);
    f.nameLength += static_cast<int32_t>(length);
    f.name[f.nameLength] = '\0';
    return true;
}

// Only the value is decoded; the name is stored as it came. A field without a name, as in "&&" or
// "=x", is dropped and counts as success, so false means that a new name met a full list. The
// pending state is cleared in each case.
bool Http_Message_t::endFormField() {
    Field& f = formField_;
    bool ok = true;
    if (f.nameLength == 0) {
        if (inFormValue_)
            ZHT_LOG(ZVN_LOG_W, "tamanho zerado do nome do campo em __parseFields !!!");
        else
            ZHT_LOG(ZVN_LOG_W, "nome de campo vazio!");
    } else {
        f.hasValue = inFormValue_ ? 1 : 0;
        // Decoded only now, so that an escape cut between two pieces stays whole.
        std::string decoded(formValue_.size() + 1, '\0');
        // The extra byte of the buffer is for the NUL that zvn_url_decode writes: "a%20b" gets 6
        // bytes, the answer is 3 and the text is cut to "a b".
        uint64_t n = formValue_.empty() ? 0
                                        : zvn_url_decode(formValue_.data(), formValue_.size(),
                                                         decoded.data(), decoded.size());
        decoded.resize(n);
        const std::string name(f.name, size_t(f.nameLength));
        ZHT_LOG(ZVN_LOG_D, "processou campo, nome: " + logged(name));
        if (decoded.empty())
            ZHT_LOG(ZVN_LOG_D, "campo " + logged(name) + " com valor vazio");
        if (name == "p1") {
            ZHT_LOG(ZVN_LOG_D, "para debug");
        } else if (name == "parentWidget") {
            ZHT_LOG(ZVN_LOG_D, "para facilitar debug: size=" + std::to_string(decoded.size()));
            ZHT_LOG(ZVN_LOG_D, "para facilitar debug: parentWidget");
        }
        // Unlike header fields, the last value wins, in the place and spelling of the first:
        // "a=1&b=2&A=3" leaves a with "3", then b with "2".
        if (Field* same = findIn(formFields_, f.name)) {
            same->value = std::move(decoded);
            same->hasValue = f.hasValue;
        } else if (formFields_.size() >= kMaxFields) {
            ok = false;
        } else {
            f.value = std::move(decoded);
            formFields_.push_back(f);
            if (name == "pTerminal")
                ZHT_LOG(ZVN_LOG_D, "criou pTerminal");
        }
    }
    clearField(f);
    formValue_.clear();
    inFormValue_ = false;
    return ok;
}

// start marks the first character not yet taken. "a=1&b=x=y&c" gives a with "1", b with "x=y",
// since only the first '=' divides, and c without a value.
bool Http_Message_t::parseFields(const char* text, size_t length, bool fromQuery) {
    ZHT_LOG(ZVN_LOG_D, "--> __parseFields");
    Field& f = formField_;
    if (f.nameLength > 0 || inFormValue_ || !formValue_.empty()) {
        ZHT_LOG(ZVN_LOG_W, "__parseFields: continuando parsing incompleto nome=" +
                               logged(f.name, size_t(f.nameLength)) +
                               " valor=" + logged(formValue_) +
                               " (tam parcial: " + std::to_string(formValue_.size()) + ")");
    }
    formFromQuery_ = fromQuery;
    auto failed = [] {
        ZHT_LOG(ZVN_LOG_D, "<-- __parseFields (2)");
        return false;
    };
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '=' && !inFormValue_) {
            if (!addNameFragment(text + start, i - start, 1))
                return failed();
            inFormValue_ = true;
            start = i + 1;
        } else if (c == '&' || c == ' ' || c == '\r' || c == '\n') {
            if (inFormValue_)
                formValue_.append(text + start, i - start);
            else if (!addNameFragment(text + start, i - start, 2))
                return failed();
            // Spaces and line ends close a field as '&' does; a "\r\n" after the last one yields
            // just nameless fields, which are dropped.
            if (!endFormField())
                return failed();
            start = i + 1;
        }
    }
    // The end of the text ends the field unless more of it can follow: a body
    // whose length is not reached yet, or a chunked body (its end is the
    // message's end).
    const bool post = parser_ && parser_->type == HTTP_REQUEST && parser_->method == HTTP_POST;
    const bool chunked = parser_ && (parser_->flags & F_CHUNKED);
    // With a Content-Length of 10 and pieces of 6 and 4 bytes, the first piece leaves its last
    // field pending and the second ends it.
    const bool ends = fromQuery || !post || (!chunked && body_.size() >= contentLength_);
    if (inFormValue_) {
        formValue_.append(text + start, length - start);
        if (!ends)
            ZHT_LOG(ZVN_LOG_W, "__parseFields: parsing incompleto de valor: " + logged(formValue_));
    } else {
        if (start < length && !addNameFragment(text + start, length - start, 2))
            return failed();
        if (!ends && f.nameLength > 0) {
            ZHT_LOG(ZVN_LOG_D, "acumulou nome de campo: " + logged(f.name, size_t(f.nameLength)));
            ZHT_LOG(ZVN_LOG_W, "__parseFields: parsing incompleto de nome: " +
                                   logged(f.name, size_t(f.nameLength)));
        }
    }
    if (ends && (f.nameLength > 0 || inFormValue_) && !endFormField())
        return failed();
    ZHT_LOG(ZVN_LOG_N, "<-- __parseFields");
    return true;
}
