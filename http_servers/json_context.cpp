/*
 * Speaks the JSON session protocol over HTTP connections: a context follows one connection through
 * its accept, reads, writes and page requests, and a manager creates the contexts and registers
 * the status texts. A body that is read is prescanned, parsed into a cJSON tree and answered by
 * its action member, and the tree is deleted once the answer is written. Answers to JSON requests
 * pass through startAnswer, which also sets the flags that later end the connection or the
 * session. Sessions write through the context without handing a result back, so failures are left
 * in lastResult_ and accepted_ for the handlers to read. A context refers to its session by id and
 * through a weak pointer.
 */
#include "http_servers/json_context.h"
#include "http_servers/json_blocks.h"
#include "http_servers/json_status.h"
#include "http_servers/json_text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "platform/text.h"
#include "zvn/HttpFields.h"
#include "zvn/HttpParms.h"
#include "zvn/json_prescan.h"
#include "zvn/lp_http.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"
#include "zvn/zvn_log.h"

namespace {

// Every request and answer is a cJSON tree: its blocks are kept by the
// threads from one tree to the next, from before the program's threads start.
[[maybe_unused]] const bool blocksKeptByThreads = (json_keep_freed_blocks(), true);

constexpr size_t kDescriptionSize = 20480;
// The bytes of a body that is not JSON shown in the log, from where parsing failed.
constexpr size_t kInvalidTextExcerpt = 96;

// The status description, formatted as into a 20480-byte buffer (cut to
// 20479 characters), in a buffer of the calling thread: its caller copies it
// before formatting anything else. A description that converts nothing is
// answered as it stands.
const char* formatDescription(const char* format, va_list args) {
    // A description without a conversion formats as itself.
    if (format != nullptr && std::strchr(format, '%') == nullptr &&
        std::strlen(format) < kDescriptionSize)
        return format;
    // Sized when the thread first formats a description, so threads that format none hold no
    // buffer and the 20480 bytes never lie on the stack.
    thread_local std::vector<char> buffer;
    if (buffer.empty())
        buffer.resize(kDescriptionSize);
    // A null format skips vsnprintf: the caller then gets an empty text, not the one left by the
    // call before.
    buffer[0] = '\0';
    if (format)
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return buffer.data();
}

// Whether the JSON body holds a NUL character, raw or escaped, at which a
// parsed text would silently end.
bool holdsNul(const char* data, size_t size) {
    if (std::memchr(data, '\0', size) != nullptr)
        return true;
    // The bound leaves out a backslash in the last byte, which has no character after it to look
    // at.
    for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] != '\\')
            continue;
        // The escape takes six bytes, i to i + 5, so the last of them must lie inside the body
        // before the four zeros are compared.
        if (data[i + 1] == 'u' && i + 5 < size && std::memcmp(data + i + 2, "0000", 4) == 0)
            return true;
        ++i; // the escaped character
    }
    return false;
}

// Where the request on this connection came from: the peer's address and the
// Origin header of the request whose body is being read.
void readRequestSource(Context_t& context, uint64_t handleId, LP_HTTP* http, const char* data,
                       size_t size, JSON_Request_Source_s& source) {
    // Cleared first, so that a lookup that fails below leaves default values and not those of an
    // earlier request.
    source = JSON_Request_Source_s{};
    char host[64] = {0};
    char service[16] = {0};
    if (context.peerName(handleId, host, sizeof host, service, sizeof service) == 0) {
        source.peerHost = host;
        source.peerPort = std::atoi(service);
    }
    if (context.localName(handleId, host, sizeof host, service, sizeof service) == 0) {
        source.localHost = host;
        source.localPort = std::atoi(service);
    }
    if (http != nullptr && http->requestFields != nullptr)
        if (HTTP_Field_s* origin = http->requestFields->findKey("origin")) {
            // The count tells a missing Origin (0) from an empty one and from a repeated one, of
            // which only the first value is kept.
            source.originCount = origin->values.size();
            if (!origin->values.empty())
                source.origin = origin->values.front();
        }
    // This walks the whole body, a cost paid only when a session asks for the source;
    // sessionHolder passes an empty body, as it needs no answer here.
    source.holdsNul = holdsNul(data, size);
}

// The source of the request being read, looked up when the session asks.
class Connection_Source_t final : public JSON_Request_Source_Reader {
public:
    Connection_Source_t(Context_t& context, uint64_t handleId, LP_HTTP* http, const char* data,
                        size_t size)
        : context_(context), handleId_(handleId), http_(http), data_(data), size_(size) {}
    void readSource(JSON_Request_Source_s& source) const override {
        readRequestSource(context_, handleId_, http_, data_, size_, source);
    }

private:
    // All borrowed: the object is a temporary made for one dispatchRequest call, while the body
    // still stands in the read buffer, so neither it nor these pointers may be kept past that
    // call.
    Context_t& context_;
    uint64_t handleId_;
    LP_HTTP* http_;
    const char* data_;
    size_t size_;
};

// The Content-Type value for the charset, kept per thread for as long as the
// charset stays the same value.
const std::string& jsonContentType(const HTTP_Parm_Text_t& charsetParm) {
    thread_local HTTP_Parm_Text_t::Copy_s charset;
    thread_local uint64_t madeFrom = 0;
    thread_local std::string contentType;
    const std::string& current = charsetParm.current(charset);
    // Stamps are compared instead of texts: while the stamp is unchanged the value made last is
    // returned, and a new one has it rebuilt, so that utf-8 gives
    // application/json;charset="UTF-8". The reference returned changes with a later rebuild on the
    // same thread.
    if (charset.stamp != madeFrom) {
        std::string upper = current;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        contentType = "application/json;charset=\"" + upper + "\"";
        madeFrom = charset.stamp;
    }
    return contentType;
}

// The printed replies {"status": {"description", "code"}} of the codes last
// answered on this thread; null when the description is too long to keep.
const std::string* printedStatus(int code, const char* description) {
    struct Printed_s {
        int code = 0;
        std::string description;
        std::string text;
    };
    constexpr size_t kKept = 4;
    constexpr size_t kLongestKept = 512;
    // Used as a ring: next names the slot to overwrite, so with four slots the fifth different
    // reply replaces the first. Being per thread, it needs no lock.
    thread_local Printed_s kept[kKept];
    thread_local size_t next = 0;
    const std::string_view described(description);
    if (described.size() > kLongestKept)
        return nullptr;
    // An empty text marks a slot not filled yet. The description is compared too, because one code
    // can carry different texts, such as the session id echoed for JSON_INVALID_SESSION.
    for (const Printed_s& entry : kept)
        if (entry.code == code && !entry.text.empty() && entry.description == described)
            return &entry.text;
    cJSON* reply = cJSON_CreateObject();
    json_add_status(reply, code, description);
    char* text = cJSON_Print(reply);
    cJSON_Delete(reply);
    // Nothing is stored when printing fails; the caller builds the reply afresh, as it does for a
    // description that is too long.
    if (text == nullptr)
        return nullptr;
    Printed_s& entry = kept[next];
    next = (next + 1) % kKept;
    entry.code = code;
    entry.description = described;
    entry.text = text;
    cJSON_free(text);
    // Points into the ring, so it holds only until a later call on this thread overwrites the
    // slot; replyStatusV writes it out at once.
    return &entry.text;
}

// The member's string value, or null when it is missing or not a string.
const char* stringMember(cJSON* object, const char* name, bool* present) {
    // A text that parses to a number, a string, null or an array has no members.
    cJSON* item = cJSON_IsObject(object) ? cJSON_GetObjectItem(object, name) : nullptr;
    // Tells a member of the wrong type from a missing one: {"session-id": 5} gives null, but
    // present is true.
    if (present)
        *present = item != nullptr;
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

} // namespace

// ------------------------------------------------------------------ JSON_Context

JSON_Context::JSON_Context(JSON_Context_Manager* manager) : Context_t(manager) {}

JSON_Context::~JSON_Context() = default;

// The cast is unchecked; it holds because the constructor accepts nothing but a
// JSON_Context_Manager.
JSON_Context_Manager* JSON_Context::jsonManager() const {
    return static_cast<JSON_Context_Manager*>(manager());
}

// Run at the start of each accept, so that neither a session nor a pending close from an earlier
// connection carries over to the new one.
void JSON_Context::resetState() {
    sessionId_ = 0;
    lastSession_.reset();
    closeSessionAfterWrite_ = false;
    closeAfterWrite_ = false;
}

Context_Evaluate_e JSON_Context::OnMessage(Message_s* message) {
    // Set before the dispatch, because replies and the next read go to this handle, and httpLayer
    // compares it with the context's current one.
    handleId_ = message->handleId_;
    Context_Evaluate_e result;
    switch (message->type_) {
    case ACCEPT:
        result = OnAccept(message);
        break;
    case READ:
        result = OnRead(message);
        break;
    case WRITE:
        result = OnWrite(message);
        break;
    case HTTP_PAGE_REQUEST:
        result = OnPageRequest(message);
        break;
    default:
        zvn_report(true, ZVN_HERE, 3, message->ioResult_, nullptr, 0,
                   "severe error, unknown message type, IoResult: %ld",
                   static_cast<long>(message->ioResult_));
        result = EVALUATE_ERROR;
        break;
    }
    lastResult_ = result;
    // Handlers need only return an error or a close to end the connection. If a failed read or
    // write has closed it already, closeConnection does nothing.
    if (result != EVALUATE_WAIT)
        closeConnection();
    // Set by startAnswer for a JSON_SESSION_FINALIZED answer. The session is closed only here,
    // after the handler has returned and no longer uses it.
    if (closeSessionAfterWrite_)
        closeSession();
    return result;
}

Context_Evaluate_e JSON_Context::OnAccept(Message_s* message) {
    resetState();
    if (message->ioResult_ != 0) {
        zvn_report(true, ZVN_HERE, 3, message->ioResult_, nullptr, 0,
                   "error on accept incomming connection, status: %ld",
                   static_cast<long>(message->ioResult_));
        return EVALUATE_ERROR;
    }
    // Must come before the steps that can fail below: closeConnection does nothing while accepted_
    // is false, so an error return would leave the handle open.
    accepted_ = true;
    http_ = static_cast<LP_HTTP*>(findProtocol(handleId_, PROTOCOL_FAMILY_HTTP, PROTOCOL_ANY));
    if (http_ == nullptr) {
        zvn_report(true, ZVN_HERE, 1, -1, nullptr, 0,
                   "OnAccept - error, the HTTP protocol is prerogative to run the JSON context");
        return EVALUATE_ERROR;
    }
    // Starts the first read; OnWrite starts each later one, after an answer has been written.
    return readRequest(kReadSize) ? EVALUATE_WAIT : EVALUATE_ERROR;
}

Context_Evaluate_e JSON_Context::OnRead(Message_s* message) {
    if (message->ioResult_ != 0)
        return OnReadError(message);
    // A read that succeeds with no bytes means that the peer has ended the connection, so it is
    // closed without an error report.
    if (message->bytesTransferred_ == 0)
        return EVALUATE_CLOSE;
    const char* data = message->buffer_;
    const size_t size = message->bytesTransferred_;
    Context_Evaluate_e unparsed = EVALUATE_CLOSE;
    cJSON* request = parseRequest(data, size, &unparsed);
    if (request == nullptr)
        return unparsed;
    const bool ok = answerRequest(request, data, size);
    // The action and session id texts point into the tree, so it must outlive the whole of
    // answerRequest.
    cJSON_Delete(request);
    return ok ? EVALUATE_WAIT : EVALUATE_ERROR;
}

Context_Evaluate_e JSON_Context::OnReadError(Message_s* message) {
    zvn_report(true, ZVN_HERE, 3, message->ioResult_, nullptr, 0,
               "error on read request to browser, status: %ld",
               static_cast<long>(message->ioResult_));
    // Only the session that polls on this connection is told; one that merely received execute
    // requests over it is not. It has to happen before the return, since closeConnection clears
    // the sessionId_ by which the session is found.
    if (isPollContext())
        if (JSON_Session_Ptr session = refreshSession())
            session->dispatchReadError(id(), errorText_.c_str(), errorText_.size());
    return EVALUATE_ERROR;
}

// Gives a tree that the caller must delete, or null with *unparsed saying how the handler ends:
// EVALUATE_WAIT when a refusal was written, after which OnWrite closes the connection, otherwise a
// close or an error.
cJSON* JSON_Context::parseRequest(const char* data, size_t size, Context_Evaluate_e* unparsed) {
    ZVN_JSON_Prescan_s scan;
    if (!zvn_json_prescan(data, size, &scan)) {
        // Refused before cJSON builds it: the answer says why, then the connection ends.
        zvn_report(true, ZVN_HERE, 1, -3, nullptr, 0,
                   "Error JSON text refused, %s: %" PRIu64 " values, depth %u, original size: %zu",
                   zvn_json_prescan_text(scan.result), scan.values, scan.depth, size);
        *unparsed = replyRefused(scan) ? EVALUATE_WAIT : EVALUATE_ERROR;
        return nullptr;
    }
    const char* end = nullptr;
    // The last argument lets the text end without a NUL, since the body is a counted buffer; it
    // also means that bytes after the first complete value are not an error.
    cJSON* request = cJSON_ParseWithLengthOpts(data, size, &end, false);
    if (request == nullptr) {
        // A short excerpt from where parsing failed: a body is the sender's
        // text, and the log must not grow with it.
        size_t at = 0;
        // When end is unset or outside the body, the excerpt starts at byte 0. For a 500-byte body
        // that fails at byte 480, at is 480 and the 20 bytes left are all there is to show.
        if (end != nullptr && end >= data && end <= data + size)
            at = static_cast<size_t>(end - data);
        const std::string excerpt = zvn_log_excerpt(data + at, size - at, kInvalidTextExcerpt);
        zvn_report(true, ZVN_HERE, 1, -2, nullptr, 0,
                   "Error invalid JSON object: '%s', original size: %d", excerpt.c_str(),
                   static_cast<int>(size));
        // Nothing can be answered: the connection ends.
        *unparsed = EVALUATE_CLOSE;
    }
    return request;
}

// The result tells whether the connection goes on, not whether the request was accepted: a written
// JSON_INVALID_ACTION counts as true. The order of the checks decides which reply is given, so an
// unknown action with an unknown session is answered as an invalid session.
bool JSON_Context::answerRequest(cJSON* request, const char* data, size_t size) {
    bool hasAction = false;
    // cJSON_GetObjectItem compares names without regard to case, so "Action" is found as well.
    const char* action = stringMember(request, "action", &hasAction);
    bool hasSessionId = false;
    const char* sessionIdText = stringMember(request, "session-id", &hasSessionId);
    // action is null when the member is not a string: {"action": 5} passes the missing-action
    // test, matches no name and, given a valid session, ends at JSON_INVALID_ACTION.
    auto actionIs = [action](const char* name) {
        return action != nullptr && std::strcmp(action, name) == 0;
    };
    if (!hasAction)
        return replyStatus(JSON_MISSING_ACTION);
    if (actionIs("start"))
        return hasSessionId ? replyStatus(JSON_INVALID_SESSION_FIELD) : startSession();
    // Sixteen is also the most characters of an id that startSession copies. An empty text passes
    // this test and is left to findSession.
    if (sessionIdText == nullptr || std::strlen(sessionIdText) > 16) {
        // A missing, non-text or over-long session id.
        return replyStatus(JSON_SESSION_MISSING, action ? action : "");
    }
    JSON_Session_Ptr session = findSession(sessionIdText);
    if (!session) {
        // Answered JSON_INVALID_SESSION by findSession.
        return accepted_;
    }
    if (actionIs("execute"))
        return executeRequest(*session, request, data, size);
    if (actionIs("polling")) {
        session->attachPoll(this);
        // A failed answer has closed the connection already.
        return accepted_;
    }
    if (actionIs("stop")) {
        // Answered before the session is stopped. sessionId_ and the flag are cleared afterwards
        // so that OnMessage, on its way out, does not run closeSession on a session that has been
        // stopped already.
        const bool ok = replyStatus(JSON_STOP_AND_CLOSE);
        session->stop(id(), false);
        sessionId_ = 0;
        closeSessionAfterWrite_ = false;
        return ok;
    }
    return replyStatus(JSON_INVALID_ACTION);
}

bool JSON_Context::executeRequest(JSON_Session& session, cJSON* request, const char* data,
                                  size_t size) {
    // The request is handed to the session before the browser hears that it
    // was taken: a browser that sends its next request at once, on another
    // connection, finds this one already in place.
    if (!session.dispatchRequest(id(), request, size,
                                 Connection_Source_t(*this, handleId_, http_, data, size))) {
        // Nothing is queued for it and nothing queued is dropped.
        return replyRefusal(429, JSON_Session::kQueueFullRetCode, kQueueFullText);
    }
    return replyStatus(JSON_REQUEST);
}

// Returning false without a reply makes OnRead give an error, which closes the connection; running
// into a limit is answered instead, and the connection stays open.
bool JSON_Context::startSession() {
    JSON_Session_Manager* sessions = jsonManager()->sessionManager();
    if (sessions == nullptr) {
        zvn_report(true, ZVN_HERE, 1, -1, nullptr, 0, "startSession - error, no session created");
        return false;
    }
    const std::string holder = sessionHolder();
    // The holder's own limit is asked first, so a holder that has used up its share gets 429 even
    // when the whole server is full too.
    if (sessions->holderFull(holder))
        return replyHolderFull(*sessions);
    if (sessions->isFull())
        return replyTooManySessions(*sessions);
    JSON_Session_Ptr session;
    {
        // createSession is not passed the holder; the scope names it for the length of this block,
        // and the braces end it before any reply is written.
        Session_Manager_t::Holder_Scope scope(holder);
        session = sessions->createSession(id(), manager());
    }
    if (!session) {
        // Another start took the last place meanwhile.
        if (sessions->holderFull(holder))
            return replyHolderFull(*sessions);
        if (sessions->isFull())
            return replyTooManySessions(*sessions);
        zvn_report(true, ZVN_HERE, 1, -1, nullptr, 0, "startSession - error, no session created");
        return false;
    }
    session->reset();
    session->release();
    sessionId_ = session->id();
    // Remembered so that the next request naming this id finds the session without asking the
    // manager.
    lastSession_ = session;
    // Filled before the reply, because replyStatusV reads it for the session-id member, while the
    // argument below fills the %s of the description.
    std::snprintf(sessionIdText_, sizeof sessionIdText_, "%.16s", session->idText());
    return replyStatus(JSON_STARTED, sessionIdText_);
}

// Names whom a session is counted against: the Origin if the request has one, else the peer's
// address. The prefixes keep the two apart, so an Origin header that spells an address does not
// share that peer's count. Origins are cut to kMaxHolderOrigin characters, so two that differ only
// after that count as one holder.
std::string JSON_Context::sessionHolder() {
    JSON_Request_Source_s source;
    readRequestSource(*this, handleId_, http_, "", 0, source);
    if (source.originCount > 0)
        return "origin " + source.origin.substr(0, kMaxHolderOrigin);
    return "peer " + (source.peerHost.empty() ? std::string("unknown") : source.peerHost);
}

JSON_Session_Ptr JSON_Context::findSession(const char* idText) {
    // The id is copied before the lookup, cut to what the buffer holds, so that an unknown one can
    // be echoed in the reply.
    const size_t length = strnlen(idText, sizeof sessionIdText_ - 1);
    std::memcpy(sessionIdText_, idText, length);
    sessionIdText_[length] = '\0';
    JSON_Session_Ptr session = listedSession(Session_Manager_t::idFromText(idText));
    if (!session) {
        // Unlinks the connection from the session it named before; otherwise a later error on it
        // would still be matched to that session.
        sessionId_ = 0;
        replyStatus(JSON_INVALID_SESSION, sessionIdText_, "get session from string");
        return nullptr;
    }
    sessionId_ = session->id();
    return session;
}

Context_Evaluate_e JSON_Context::OnWrite(Message_s* message) {
    if (message->ioResult_ != 0) {
        zvn_report(true, ZVN_HERE, 3, message->ioResult_, nullptr, 0,
                   "error on write request to browser, status: %ld",
                   static_cast<long>(message->ioResult_));
        // Done before the error is returned, because closing the connection clears sessionId_.
        if (isPollContext())
            if (JSON_Session_Ptr session = refreshSession())
                session->dispatchWriteError(id(), message->buffer_, message->bytesTransferred_,
                                            errorText_.c_str(), errorText_.size());
        return EVALUATE_ERROR;
    }
    // startAnswer set this when the answer was to end the connection; testing it first means that
    // no further read is started on a connection about to close.
    if (closeAfterWrite_) {
        // The reply said "Connection: close".
        closeAfterWrite_ = false;
        return EVALUATE_CLOSE;
    }
    // The connection now waits for its next request. On a polling connection this read is also the
    // one that ends in OnReadError if the connection breaks.
    if (accepted_ && !readRequest(kReadSize))
        return EVALUATE_ERROR;
    // Only the polling connection's session hears of its writes.
    if (JSON_Session_Ptr session = refreshSession(); session && session->contextId() == id())
        session->dispatchWriteDone(id(), message->buffer_, message->bytesTransferred_);
    return EVALUATE_WAIT;
}

// Serves the file the HTTP layer has resolved, with the request's parameters put in as JSON where
// the marker stands. Only the error path sets an answer code here; a page goes out with what the
// layer already holds.
Context_Evaluate_e JSON_Context::OnPageRequest(Message_s* message) {
    LP_HTTP* layer = httpLayer();
    if (layer == nullptr)
        return EVALUATE_ERROR;
    const HTTP_Status_t* table = layer->parms->status;
    std::string body;
    // Sets the answer code and replaces the body with a text cut to 2047 characters. The code must
    // be in the status table, as its entry is used without a test.
    auto errorBody = [&](int32_t code, int line) {
        layer->setAnswer(code, CONNECTION_KEEP_ALIVE);
        const HTTP_SD_s* sd = table->get(code);
        char text[2048];
        std::snprintf(text, sizeof text, "[%s:%d], %d - %s - %s", "http_servers\\json_context",
                      line, code, sd->reason ? sd->reason : "",
                      sd->description ? sd->description : "");
        body = text;
    };
    try {
        auto buffer = platform::open_file_buffer<char>(layer->filePath, platform::FileMode::Read);
        std::istream file(buffer.get());
        // The stream may be made before this test: an istream over a null buffer is allowed and
        // merely starts in a bad state.
        if (!buffer) {
            errorBody(404, __LINE__);
        } else {
            std::string content((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
            if (file.bad()) {
                errorBody(500, __LINE__);
            } else if (!content.empty()) {
                cJSON* parameters = cJSON_CreateObject();
                for (const auto& field : layer->parser.parameters.fields) {
                    // One value becomes a string, any other number an array: a=1&b=2&b=3 gives
                    // {"a":"1","b":["2","3"]}. A page script must expect both forms.
                    if (field->values.size() == 1) {
                        cJSON_AddStringToObject(parameters, field->name.c_str(),
                                                field->values[0].c_str());
                    } else {
                        cJSON* array = cJSON_AddArrayToObject(parameters, field->name.c_str());
                        for (const std::string& value : field->values)
                            cJSON_AddItemToArray(array, cJSON_CreateString(value.c_str()));
                    }
                }
                char* printed = cJSON_PrintUnformatted(parameters);
                cJSON_Delete(parameters);
                static const std::string marker = "<%=getJSONParameters()%>";
                size_t at = content.find(marker);
                // Only the first marker is replaced, and a file without one is sent unchanged. If
                // printing failed, an empty object keeps the page's script well formed.
                if (at != std::string::npos)
                    content.replace(at, marker.size(), printed ? printed : "{}");
                cJSON_free(printed);
                body = std::move(content);
            }
        }
    } catch (...) {
        errorBody(500, __LINE__);
    }
    return writeResponse(message->handleId_, body.data(), body.size()) ? EVALUATE_WAIT
                                                                       : EVALUATE_ERROR;
}

bool JSON_Context::readRequest(uint64_t size) {
    int status = read(handleId_, size);
    if (status == 0)
        return true;
    closeConnection();
    lastResult_ = EVALUATE_ERROR;
    zvn_report(true, ZVN_HERE, 3, status, nullptr, 0,
               "error on read request to browser, status: %ld", static_cast<long>(status));
    return false;
}

// Gives the layer only while the connection is open and the context's current handle is still the
// one last handled, so that a late reply is not written to a different connection. Each caller
// must test for null.
LP_HTTP* JSON_Context::httpLayer() {
    if (!accepted_ || http_ == nullptr || currentHandleId() != handleId_)
        return nullptr;
    return http_;
}

bool JSON_Context::startAnswer(int code, int connectionKind) {
    LP_HTTP* layer = httpLayer();
    if (layer == nullptr) {
        closeConnection();
        lastResult_ = EVALUATE_ERROR;
        zvn_report(true, ZVN_HERE, 3, -1, nullptr, 0,
                   "error on write request to browser, status: %ld", -1L);
        return false;
    }
    // A request that asked for the connection's end gets it after its answer.
    const int32_t answered = layer->setAnswer(
        code, connectionKind, {{"Content-Type", jsonContentType(layer->parms->charset)}});
    // Both flags are assigned for every answer, so none is left over from the one before. The
    // close follows what setAnswer returned, which can be CONNECTION_CLOSE although keep-alive was
    // passed in.
    closeSessionAfterWrite_ = code == JSON_SESSION_FINALIZED;
    closeAfterWrite_ = answered == CONNECTION_CLOSE;
    return true;
}

bool JSON_Context::writeJSON(int code, int connectionKind, cJSON* body) {
    if (!startAnswer(code, connectionKind))
        return false;
    size_t length = 0;
    char* allocated = nullptr;
    const char* printed = json_print_answer(body, &length, &allocated);
    const bool written = writeResponse(handleId_, printed ? printed : "", printed ? length : 0);
    // Freed only after the write, since printed may point into it. It stays null when nothing was
    // allocated, and json_block_free accepts null.
    cJSON_free(allocated);
    return written;
}

bool JSON_Context::writeJSONText(int code, int connectionKind, const std::string& text) {
    if (!startAnswer(code, connectionKind))
        return false;
    return writeResponse(handleId_, text.data(), text.size());
}

bool JSON_Context::writeResponse(uint64_t handleId, const char* data, size_t size) {
    int status = write(handleId, data, size);
    if (status == 0)
        return true;
    closeConnection();
    // OnPollEvent and OnDisplacedPoll call session methods that return nothing, and learn from
    // this field that a write made inside them failed.
    lastResult_ = EVALUATE_ERROR;
    zvn_report(true, ZVN_HERE, 3, status, nullptr, 0,
               "error on write request to browser, status: %ld", static_cast<long>(status));
    return false;
}

const HTTP_SD_s* JSON_Context::statusEntry(int code) {
    LP_HTTP* layer = httpLayer();
    if (layer == nullptr) {
        // Ends the connection as startAnswer would, so callers given null need only return false.
        closeConnection();
        lastResult_ = EVALUATE_ERROR;
        return nullptr;
    }
    return layer->parms->status->get(code);
}

// Takes over reply and deletes it whether or not the write succeeds; callers must not touch it
// afterwards.
bool JSON_Context::writeReply(cJSON* reply, int code, const char* description, int connectionKind) {
    json_add_status(reply, code, description);
    bool written = writeJSON(code, connectionKind, reply);
    cJSON_Delete(reply);
    return written;
}

bool JSON_Context::replyStatusV(int code, va_list args) {
    const HTTP_SD_s* sd = statusEntry(code);
    if (sd == nullptr)
        return false;
    // The description may echo texts of the request: JSON texts are UTF-8.
    const char* formatted = formatDescription(sd->description, args);
    // Declared outside the test because description may point into it until the reply is written.
    std::string fixed;
    const char* description = json_fix_utf8(formatted, &fixed) ? fixed.c_str() : formatted;
    const int connectionKind =
        code == JSON_INVALID_SESSION ? CONNECTION_CLOSE : CONNECTION_KEEP_ALIVE;
    // The only status reply with a member besides the status, so it does not go through the
    // printed replies kept by the thread.
    if (code == JSON_STARTED) {
        cJSON* reply = cJSON_CreateObject();
        cJSON_AddStringToObject(reply, "session-id", sessionIdText_);
        return writeReply(reply, code, description, connectionKind);
    }
    // A reply of the status alone is the same text for the same code and
    // description: the thread prints it once and writes that text again.
    const std::string* printed = printedStatus(code, description);
    if (printed == nullptr)
        return writeReply(cJSON_CreateObject(), code, description, connectionKind);
    if (!startAnswer(code, connectionKind))
        return false;
    return writeResponse(handleId_, printed->data(), printed->size());
}

bool JSON_Context::replyTooManySessions(const JSON_Session_Manager& sessions) {
    char text[256];
    std::snprintf(text, sizeof text, kTooManySessionsText, sessions.maxSessions());
    return replyRefusal(503, kTooManySessionsRetCode, text);
}

// Differs from replyTooManySessions in the HTTP code, 429 against 503; the retCode is the same, so
// a client must look at the code or the message to tell the two limits apart.
bool JSON_Context::replyHolderFull(const JSON_Session_Manager& sessions) {
    char text[256];
    std::snprintf(text, sizeof text, kHolderFullText, sessions.maxSessionsPerHolder());
    return replyRefusal(429, kTooManySessionsRetCode, text);
}

bool JSON_Context::replyRefusal(int code, int retCode, const char* text) {
    const HTTP_SD_s* sd = statusEntry(code);
    if (sd == nullptr)
        return false;
    cJSON* reply = cJSON_CreateObject();
    cJSON_AddNumberToObject(reply, "conCode", 2);
    cJSON_AddNumberToObject(reply, "retCode", retCode);
    cJSON_AddStringToObject(reply, "message", text);
    // The description is sent as registered, without formatting; the particular reason travels in
    // message. The connection is kept, so the browser can try again on it.
    return writeReply(reply, code, sd->description, CONNECTION_KEEP_ALIVE);
}

bool JSON_Context::replyRefused(const ZVN_JSON_Prescan_s& scan) {
    const ZVN_JSON_Limits_s limits;
    char description[256];
    std::snprintf(description, sizeof description,
                  "the JSON text is refused, %s (at most %" PRIu64
                  " values nested at most %u deep are accepted)",
                  zvn_json_prescan_text(scan.result), limits.maxValues, limits.maxDepth);
    // Needs no UTF-8 repair, as the description is made of the prescan's own text and numbers and
    // echoes nothing of the body. CONNECTION_CLOSE makes OnWrite end the connection once the
    // answer is out.
    return writeReply(cJSON_CreateObject(), 413, description, CONNECTION_CLOSE);
}

bool JSON_Context::replyStatus(int code, ...) {
    va_list args;
    va_start(args, code);
    bool written = replyStatusV(code, args);
    va_end(args);
    return written;
}

Context_Evaluate_e JSON_Context::OnDisplacedPoll(uint64_t sessionId) {
    JSON_Session_Ptr session = listedSession(sessionId);
    if (!session || !accepted_)
        return EVALUATE_WAIT;
    // Set to EVALUATE_WAIT beforehand, so that any other value found after the call comes from
    // this answer and not from an earlier message.
    lastResult_ = EVALUATE_WAIT;
    session->answerDisplacedPoll(this);
    session.reset();
    Context_Evaluate_e result = lastResult_;
    if (result != EVALUATE_WAIT)
        closeConnection();
    return result;
}

void JSON_Context::notify(uint64_t sessionId) {
    // Links the connection to the session, so that a later read or write error on it can find the
    // session to tell.
    sessionId_ = sessionId;
    notifyPoll(manager(), id(), sessionId, true);
}

Context_Evaluate_e JSON_Context::OnPollEvent(uint64_t sessionId, bool notice) {
    JSON_Session_Ptr session = listedSession(sessionId);
    if (!session) {
        // Only a notice reports a session that is gone; for a plain event it is passed over in
        // silence.
        if (notice)
            zvn_report(true, ZVN_HERE, 1, -1, nullptr, 0,
                       "notificationCallback - error, the session is invalid");
        return EVALUATE_WAIT;
    }
    if (!accepted_)
        return EVALUATE_WAIT;
    sessionId_ = sessionId;
    lastResult_ = EVALUATE_WAIT;
    if (notice)
        session->pushPollNotice(this);
    else
        session->writeMessage(this);
    // Dropped before closeSession runs, so that this frame does not keep alive a session that is
    // being freed.
    session.reset();
    Context_Evaluate_e result = lastResult_;
    if (result != EVALUATE_WAIT)
        closeConnection();
    if (closeSessionAfterWrite_)
        closeSession();
    return result;
}

// Can be called repeatedly: accepted_ lets only the first call through, and it is cleared before
// closeHandle. The session id is lost here, so whatever needs the session must run earlier.
void JSON_Context::closeConnection() {
    if (!accepted_)
        return;
    sessionId_ = 0;
    http_ = nullptr;
    accepted_ = false;
    closeHandle(handleId_, false);
}

JSON_Session_Ptr JSON_Context::refreshSession() {
    return listedSession(sessionId_);
}

JSON_Session_Ptr JSON_Context::listedSession(uint64_t sessionId) {
    // Zero stands for no session, the value that resetState and closeConnection leave behind.
    if (sessionId == 0)
        return nullptr;
    // A connection names the same session request after request: the one it
    // found last answers while it is listed under that id still.
    if (JSON_Session_Ptr kept = lastSession_.lock())
        if (kept->isListed() && kept->id() == sessionId)
            return kept;
    JSON_Session_Manager* sessions = jsonManager()->sessionManager();
    JSON_Session_Ptr found = sessions ? sessions->findJSONSession(sessionId) : nullptr;
    // A failed lookup is stored too and empties the weak pointer. Both tests above are needed: a
    // session object can outlive its place in the list, and the connection may now name another
    // id.
    lastSession_ = found;
    return found;
}

// A session names one polling context by its id, so a connection that only sent requests to the
// session gives false.
bool JSON_Context::isPollContext() {
    JSON_Session_Ptr session = refreshSession();
    return session && session->contextId() == id();
}

void JSON_Context::closeSession() {
    if (JSON_Session_Ptr session = refreshSession()) {
        session->stop(id(), false);
        // The reference is dropped before freeSession, which works by id; sessionId_ is therefore
        // cleared only after it.
        session.reset();
        if (JSON_Session_Manager* sessions = jsonManager()->sessionManager())
            sessions->freeSession(sessionId_);
    }
    sessionId_ = 0;
    closeSessionAfterWrite_ = false;
}

// ------------------------------------------------------------------ JSON_Context_Manager

JSON_Context_Manager::JSON_Context_Manager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                                           JSON_Session_Manager* sessionManager,
                                           HTTP_Status_t* status)
    : Context_Manager_t(messagePool, handlePool), sessionManager_(sessionManager) {
    registerStatusCodes(status);
}

JSON_Context_Manager::~JSON_Context_Manager() = default;

// The descriptions are printf formats filled by replyStatusV, and nothing checks the arguments: a
// conversion added or changed here must be matched in every replyStatus call with that code.
// JSON_INVALID_SESSION, for one, needs two texts, the id and the command.
void JSON_Context_Manager::registerStatusCodes(HTTP_Status_t* status) {
    if (status == nullptr)
        return;
    status->add(JSON_INVALID_SESSION, "invalid session",
                "the session '%s' doesn't exists, command: %s");
    status->add(JSON_STARTED, "started", "session '%s' started");
    status->add(JSON_REQUEST, "request", "the request was accepted by the session");
    status->add(JSON_STOP_AND_CLOSE, "stop and close", "the stop request was accepted by session");
    status->add(JSON_SESSION_POLLING, "session polling", "session '%s' polling requisition");
    status->add(JSON_SESSION_MISSING, "session missing",
                "the field session is missing or have invalid length");
    status->add(JSON_INVALID_SESSION_FIELD, "invalid session field",
                "the field session-id can't be informed in session start");
    status->add(JSON_MISSING_ACTION, "missing action", "the field action is missing");
    status->add(JSON_INVALID_ACTION, "invalid action", "the action informed is invalid");
    status->add(JSON_SESSION_FINALIZED, "session finalized", "the session '%s' %s");
}

// The caller takes over the new context. The argument is ignored, as this manager makes one kind
// only.
Context_t* JSON_Context_Manager::createContext(uint8_t) {
    return new JSON_Context(this);
}

void JSON_Context_Manager::getInfo(std::string& out) {
    Context_Manager_t::getInfo(out);
    // The manager can work without sessions: pages are still served, but a start request then ends
    // in an error.
    if (sessionManager_)
        sessionManager_->getInfo(out);
}
