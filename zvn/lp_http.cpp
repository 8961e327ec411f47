#include "zvn/lp_http.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/errors.h"
#include "platform/os.h"
#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/logical_protocols.h"
#include "zvn/sys/wsa_socket_functions.h"
#include "zvn/threadpool_env.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"
#include "zvn/zvn_helpers.h"

// The HTTP layer: connection events, the route of a request on the server
// side, the hand-over of dynamic requests to the application, and the message
// writer. Static files and error pages are in lp_http_files.cpp, preflights
// and uploads in lp_http_upload.cpp, the WebSocket side in
// lp_http_websocket.cpp.

struct LP_HTTP::Shed_Entry_s {
    // Set when the connection is accepted (under the records' lock).
    Context_Manager_t* manager = nullptr;
    uint64_t contextId = 0;
    uint64_t handleId = 0;
    const void* layer = nullptr;
    // Waiting for a request (HEAD, BODY or IDLE), what has arrived of it, and
    // since when the connection has waited for it (monotonic ms).
    std::atomic<bool> waiting{false};
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> sinceMs{0};
    // Chosen for closing since it began to wait: not chosen again (a layer
    // whose connection has gone without a word, or one that no longer waits
    // when its event runs, does not hold back the choice of others).
    std::atomic<bool> chosen{false};
};

const char* const zvn_http_method_names[8] = {"GET",  "POST",  "PUT",     "DELETE",
                                              "HEAD", "TRACE", "CONNECT", "OPTIONS"};
const char* const zvn_http_connection_names[3] = {"Keep-Alive", "close", "Upgrade"};

namespace {

// Whether a Host value holds what a host can: a registered name or an IPv4
// address (unreserved characters, sub-delimiters and percent-escapes), or an
// IP literal in brackets, then an optional ":" and port digits.
bool isHostValue(const std::string& value) {
    auto isAlnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    auto isNameChar = [&](char c) {
        return isAlnum(c) || std::strchr("-._~!$&'()*+,;=", c) != nullptr;
    };
    size_t at = 0;
    if (!value.empty() && value.front() == '[') {
        const size_t close = value.find(']');
        if (close == std::string::npos || close == 1)
            return false;
        const std::string literal = value.substr(1, close - 1);
        // IPvFuture: "v", hexadecimal digits, ".", then name characters and ":".
        const bool future = literal.front() == 'v' || literal.front() == 'V';
        for (char c : literal)
            if (!(future ? isNameChar(c) || c == ':' : isHex(c) || c == ':' || c == '.'))
                return false;
        at = close + 1;
    } else {
        for (; at < value.size() && value[at] != ':'; ++at) {
            if (value[at] == '%') {
                if (at + 2 >= value.size() || !isHex(value[at + 1]) || !isHex(value[at + 2]))
                    return false;
                at += 2;
            } else if (!isNameChar(value[at])) {
                return false;
            }
        }
    }
    if (at == value.size())
        return true;
    if (value[at] != ':')
        return false;
    return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(at) + 1, value.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

void appendFormat(ZVN_LP_BUFFER* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void appendFormat(ZVN_LP_BUFFER* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    buffer->append(zvn_format_text_v(format, args));
    va_end(args);
}

// "name: value" and the end of its line.
void appendField(ZVN_LP_BUFFER* buffer, const char* name, size_t nameLength, const char* value,
                 size_t valueLength) {
    buffer->append(name, nameLength);
    buffer->append(": ", 2);
    buffer->append(value, valueLength);
    buffer->append("\r\n", 2);
}

void appendField(ZVN_LP_BUFFER* buffer, const std::string& name, const std::string& value) {
    appendField(buffer, name.data(), name.size(), value.data(), value.size());
}

void appendField(ZVN_LP_BUFFER* buffer, const char* name, const std::string& value) {
    appendField(buffer, name, std::strlen(name), value.data(), value.size());
}

void appendField(ZVN_LP_BUFFER* buffer, const char* name, const char* value) {
    appendField(buffer, name, std::strlen(name), value, std::strlen(value));
}

// The decimal digits of n, at least width of them (leading zeros), at out;
// answers the end of what it wrote (out has room for 24 characters).
template <typename Number> char* putNumber(char* out, Number n, int width) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    for (int i = static_cast<int>(end - digits); i < width; ++i)
        *out++ = '0';
    return std::copy(static_cast<const char*>(digits), end, out);
}

bool isWrittenFromList(const std::string& key) {
    // The fields that the writer makes itself (told apart by length first).
    switch (key.size()) {
    case 4:
        return key != "date";
    case 6:
        return key != "server";
    case 10:
        return key != "connection";
    case 14:
        return key != "content-length";
    case 17:
        return key != "transfer-encoding";
    default:
        return true;
    }
}

} // namespace

LP_HTTP::LP_HTTP(Logical_Protocols_Shared_s* sharedRecord, HTTP_Parms* httpParms, int32_t kind_)
    : Logical_Protocol(sharedRecord), kind(kind_),
      output(std::make_unique<ZVN_HTTP_MESSAGE>(kBufferSize, ZVN_LP_BUFFER::Array_e::ON_DEMAND)),
      leftOver(std::make_unique<ZVN_WS_BUFFER>(kBufferSize, ZVN_LP_BUFFER::Array_e::ON_DEMAND)),
      parms(httpParms),
      upload_({uploadFile, filePath, uploadSize, uploadSlices, uploadSliceCount, uploadBytes}) {
    currentBlockSize = kBufferSize;
    parser.bodyLimit = &LP_HTTP::requestBodyLimit;
    parser.bodyLimitArg = this;
}

LP_HTTP::~LP_HTTP() {
    untrackRequests();
    // A bound that is still armed never fires for a deleted layer.
    lifetime_.reset();
    endFiles();
    upload_.close();
}

int LP_HTTP::protocolId() {
    return PROTOCOL_FAMILY_HTTP;
}

Logical_Protocol_Type_e LP_HTTP::protocolType() {
    return static_cast<Logical_Protocol_Type_e>(kind);
}

void LP_HTTP::reset() {
    noteWaiting(Lifetime_e::NONE);
    leftOver->discardAndReserve(0);
    parser.reset();
    route_.known = false;
}

bool LP_HTTP::haveLeftOverData() {
    return leftOver->length > 0;
}

uint64_t LP_HTTP::blockSize(uint64_t requested) {
    return kind == PROTOCOL_WEBSOCKET ? requested + 16 : requested;
}

const char* LP_HTTP::outputData() {
    return output->data;
}

uint64_t LP_HTTP::outputSize() {
    return output->length;
}

void LP_HTTP::close() {
    if (kind == PROTOCOL_WEBSOCKET && (flags & LPF_ESTABLISHED) && !(flags & LPF_CLOSE_SENT))
        sendClose();
    upload_.close();
    endFiles();
    stopWaiting();
    flags = 0;
}

Context_Evaluate_e LP_HTTP::writeHead(Message_s* message) {
    if (makeHeader(0) != 0)
        return EVALUATE_CLOSE;
    return write(message, output->data, output->length);
}

Context_Evaluate_e LP_HTTP::write(Message_s* message, const void* data, uint64_t size) {
    int rc = owner->write(data, size, this);
    if (rc == 0) {
        ++ownWritesInFlight_;
        return EVALUATE_WAIT;
    }
    zvn_report(true, ZVN_HERE, 3, rc, nullptr, 0, "LP_HTTP::write, error: %d", rc);
    return fail(message, rc);
}

// ------------------------------------------------------------------ events

Context_Evaluate_e LP_HTTP::process(Message_s* message) {
    output->discardAndReserve(0);
    output->shrink(kKeptBufferSize);
    if (zvn_trace_data_flag.load(std::memory_order_relaxed))
        zvn_trace_text(ZVN_HERE, "LP_HTTP::process, type: %s, IoResult: %d, bytes: %" PRIu64,
                       zvn_message_type_name(message->type_), message->ioResult_,
                       message->bytesTransferred_);
    if (message->ioResult_ != 0)
        flags = 0;

    Context_Evaluate_e result;
    switch (message->type_) {
    case ACCEPT:
        result = onAccepted(message);
        break;
    case CONNECT:
        result = onConnected(message);
        break;
    case READ:
        result = onRead(message);
        break;
    case WRITE:
        result = onWriteComplete(message);
        break;
    default:
        result = passUp(message);
        break;
    }

    if (result == EVALUATE_WAIT) {
        if (kind != PROTOCOL_WEBSOCKET && !filesActive()) {
            // Waiting for a request or for the answer: no buffer array is held.
            output->release();
            leftOver->release();
            parser.releaseBody();
        }
        if (kind == PROTOCOL_WEBSOCKET && (flags & LPF_ANNOUNCED))
            return owner->read(currentBlockSize, nullptr) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        return EVALUATE_WAIT;
    }
    site = nullptr;
    if (result == EVALUATE_CLOSE)
        close();
    return result;
}

Context_Evaluate_e LP_HTTP::onAccepted(Message_s* message) {
    if (message->ioResult_ != 0)
        return EVALUATE_ERROR;
    flags = LPF_ESTABLISHED | LPF_HANDSHAKE | LPF_BUSY;
    currentBlockSize = kBufferSize;
    trackRequests();
    startWaiting(Lifetime_e::HEAD);
    return requestRead(message);
}

Context_Evaluate_e LP_HTTP::onConnected(Message_s* message) {
    flags = LPF_ESTABLISHED;
    if (kind == PROTOCOL_WEBSOCKET) {
        // The answer must come within its bound, counted from here.
        startWaiting(Lifetime_e::HANDSHAKE);
        const Context_Evaluate_e result = clientHandshake(message);
        if (result != EVALUATE_WAIT)
            stopWaiting();
        return result;
    }
    flags = LPF_ESTABLISHED | LPF_ANNOUNCED;
    return passUp(message);
}

Context_Evaluate_e LP_HTTP::onRead(Message_s* message) {
    if (lingering_) {
        lingerBytes_ += message->bytesTransferred_;
        if (message->bytesTransferred_ == 0 || lingerBytes_ > kLingerBytes)
            return EVALUATE_CLOSE;
        currentBlockSize = kBufferSize;
        return requestRead(message);
    }
    bool httpMode = kind == PROTOCOL_HTTP || kind == PROTOCOL_HTTP_XHR || (flags & LPF_HANDSHAKE);
    if (httpMode && shedEntry_)
        shedEntry_->bytes.fetch_add(message->bytesTransferred_, std::memory_order_relaxed);
    if (httpMode && (filesActive() || closeAfterWrite_)) {
        // Bytes that arrive while a file is still going out wait for its end;
        // the next request is routed once the file has been written.
        if (!closeAfterWrite_ && message->bytesTransferred_ > 0)
            leftOver->appendMessage(message);
        return EVALUATE_WAIT;
    }
    if (!httpMode && message->bytesTransferred_ > 0)
        heardFromPeer();
    if (message->bytesTransferred_ > 0 || leftOver->length > 0)
        return httpMode ? onHttpData(message) : onWebSocketData(message);
    if (httpMode && (flags & LPF_ESTABLISHED)) {
        // A left-over pass whose bytes the layer has routed meanwhile: read on.
        currentBlockSize = kBufferSize;
        if (waiting_ == Lifetime_e::NONE)
            startWaiting(Lifetime_e::IDLE);
        return requestRead(message);
    }
    flags &= ~static_cast<uint32_t>(LPF_ESTABLISHED);
    return EVALUATE_CLOSE;
}

Context_Evaluate_e LP_HTTP::onWriteComplete(Message_s* message) {
    if (message->ioResult_ != 0)
        return fail(message, message->ioResult_);
    if (ownWritesInFlight_ > 0)
        --ownWritesInFlight_;
    if (filesActive()) {
        files_->pieceWritten();
        return files_->next(message);
    }
    if (closeAfterWrite_) {
        // The last answer announced the connection's end ("Connection: close",
        // a parse error, a file cut short): close once everything written has
        // gone out. The application hears of its own answer's completion first.
        if (ownWritesInFlight_ != 0)
            return EVALUATE_WAIT;
        if ((flags & LPF_ANNOUNCED) && !(flags & (LPF_HANDSHAKE | LPF_BUSY))) {
            Context_Evaluate_e answer = passUp(message);
            if (answer == EVALUATE_ERROR)
                return answer;
            return EVALUATE_CLOSE;
        }
        return linger(message);
    }
    if (flags & (LPF_HANDSHAKE | LPF_BUSY))
        return EVALUATE_WAIT;
    if (flags & LPF_ANNOUNCED)
        return passUp(message);
    flags |= LPF_ANNOUNCED;
    return EVALUATE_WAIT;
}

Context_Evaluate_e LP_HTTP::onHttpData(Message_s* message) {
    if (leftOver->length > 0) {
        leftOver->appendMessage(message);
        return parseAndDispatch(message, leftOver->data, leftOver->length);
    }
    return parseAndDispatch(message, message->buffer_, message->bytesTransferred_);
}

Context_Evaluate_e LP_HTTP::parseAndDispatch(Message_s* message, const char* data, uint64_t size) {
    // Requests that the layer answers itself may leave the next pipelined request
    // in leftOver; readNext asks for it to be routed here, in a loop, instead of
    // recursing once per request.
    bool outer = !dispatching_;
    dispatching_ = true;
    Context_Evaluate_e result;
    for (;;) {
        routeAgain_ = false;
        result = parseOne(message, data, size);
        if (!outer || result != EVALUATE_WAIT || !routeAgain_ || leftOver->length == 0)
            break;
        data = leftOver->data;
        size = leftOver->length;
    }
    if (outer) {
        dispatching_ = false;
        routeAgain_ = false;
    }
    return result;
}

Context_Evaluate_e LP_HTTP::parseOne(Message_s* message, const char* data, uint64_t size) {
    uint64_t consumed = parser.execute(data, size);
    switch (parser.result) {
    case PARSE_ERROR: {
        leftOver->discardAndReserve(0);
        route_.known = false;
        // The stream cannot be followed any further: the page says so and the
        // connection ends once it has been written.
        connection = CONNECTION_CLOSE;
        closeAfterWrite_ = true;
        headOnly_ = false;
        int32_t pageStatus = parser.status != 0 ? parser.status : 400;
        return sendErrorPage(ZVN_HERE, message, pageStatus, "%s, parse error: %d, description: %s",
                             parser.codeName ? parser.codeName : "", static_cast<int>(parser.code),
                             parser.codeText ? parser.codeText : "");
    }
    case PARSE_INCOMPLETE:
        leftOver->discardAndReserve(0);
        leftOver->shrink(kKeptBufferSize);
        currentBlockSize = kBufferSize;
        // The head of a request must be complete within its bound, counted
        // from its first byte; a body may take the time it needs as long as
        // its bytes keep coming (the same bound, from the last read).
        // On the client side a part of the handshake's answer leaves its
        // bound as it is, counted from the connect.
        if (serverSide == 1) {
            if (parser.headersComplete)
                renewWaiting(Lifetime_e::BODY);
            else if (waiting_ != Lifetime_e::HEAD)
                startWaiting(Lifetime_e::HEAD);
        }
        return requestRead(message);
    case PARSE_COMPLETE_WITH_REST:
        leftOver->keepTail(data, size, size - consumed);
        break;
    case PARSE_COMPLETE:
    default:
        leftOver->discardAndReserve(0);
        break;
    }

    requestFields = &parser.headers;
    connection = parser.shouldKeepAlive() ? CONNECTION_KEEP_ALIVE : CONNECTION_CLOSE;
    requestClose_ = connection == CONNECTION_CLOSE;
    originField = parser.headers.findKey("origin");
    stopWaiting();

    if (serverSide == 1)
        return onRequest(message);

    status = parser.status;
    chunked = parser.chunked;
    if (flags & LPF_HANDSHAKE)
        return checkHandshakeAnswer(message);
    return passRequestUp(message);
}

Context_Evaluate_e LP_HTTP::thenReadNext(Message_s* message, Context_Evaluate_e result) {
    return result == EVALUATE_WAIT ? readNext(message) : result;
}

Context_Evaluate_e LP_HTTP::readNext(Message_s* message) {
    if (filesActive() || closeAfterWrite_)
        return EVALUATE_WAIT;
    if (leftOver->length > 0) {
        if (dispatching_) {
            routeAgain_ = true;
            return EVALUATE_WAIT;
        }
        return parseAndDispatch(message, leftOver->data, leftOver->length);
    }
    currentBlockSize = kBufferSize;
    startWaiting(Lifetime_e::IDLE);
    return requestRead(message);
}

// ------------------------------------------------------------------ routing

Context_Evaluate_e LP_HTTP::onRequest(Message_s* message) {
    status = 0;
    headOnly_ = false;
    probeMissing_ = false;
    method = HTTP_METHOD_UNKNOWN;
    const char* name = parser.methodName ? parser.methodName : "";
    if (HTTP_Field_s* host = requestFields ? requestFields->findKey("host") : nullptr) {
        // The host is written back in answers (a preflight, a redirect): a
        // value that no host has is refused, and not repeated.
        if (host->values.size() != 1 || !isHostValue(host->values.front())) {
            connection = CONNECTION_CLOSE;
            closeAfterWrite_ = true;
            return sendErrorPage(ZVN_HERE, message, 400, "the request's Host is not a host");
        }
    }
    if (parms->refuseOrigin && browserOrigin(originField)) {
        connection = CONNECTION_CLOSE;
        closeAfterWrite_ = true;
        const std::string origin = originField->values.empty() ? "" : originField->values.front();
        return sendErrorPage(ZVN_HERE, message, 403,
                             "a request of a web page is refused, origin: %s", origin.c_str());
    }
    for (int i = 0; i < 8; ++i) {
        if (std::strcmp(name, zvn_http_method_names[i]) == 0) {
            method = i;
            break;
        }
    }

    if (method == HTTP_METHOD_UNKNOWN)
        return thenReadNext(message,
                            sendErrorPage(ZVN_HERE, message, 501, "Unknown HHTP method: %s", name));
    headOnly_ = method == HTTP_METHOD_HEAD;

    Context_Evaluate_e result = resolveUrl(message);
    if (status != 0 || result != EVALUATE_WAIT)
        return thenReadNext(message, result);

    if (method == HTTP_METHOD_OPTIONS)
        return onPreflight(message);

    if (flags & LPF_HANDSHAKE) {
        flags &= ~static_cast<uint32_t>(LPF_HANDSHAKE);
        if (HTTP_Field_s* key = requestFields->find("Sec-WebSocket-Key")) {
            Context_Evaluate_e upgraded = serverHandshake(message, key);
            if (upgraded == EVALUATE_WAIT && kind == PROTOCOL_WEBSOCKET)
                startWaiting(Lifetime_e::WS_SILENT);
            return upgraded;
        }
    }

    if (dynamicRequest != nullptr)
        return passRequestUp(message);

    if (withoutSlash)
        return redirectToDirectory(message);

    if (hasRequestValue("x-requested-upload", "XMLHttpUpload"))
        return onUpload(message);

    bool probe = hasRequestValue("x-requested-with", "XMLHttpRequest");
    result = serveFile(message, probe);
    if (probe && probeMissing_ && result == EVALUATE_WAIT)
        return passRequestUp(message);
    if (result != EVALUATE_WAIT)
        return result;
    return readNext(message);
}

Context_Evaluate_e LP_HTTP::resolveUrl(Message_s* message) {
    dynamicRequest = nullptr;
    site = nullptr;
    withoutSlash = 0;

    // The body cap's look-up, when it ran for this request, found the site
    // and the dynamic request already.
    const bool known = route_.known;
    route_.known = false;
    bool noSlash = false;
    if (known) {
        decodedUrl = route_.path;
        site = route_.site;
        noSlash = route_.withoutSlash;
    } else {
        decodePath(parser, decodedUrl);
        site = parms->sites.find(decodedUrl, noSlash);
    }
    url = decodedUrl;
    withoutSlash = noSlash ? 1 : 0;
    if (site == nullptr) {
        const std::string* referrer = firstRequestValue("referer");
        if (referrer == nullptr)
            return sendErrorPage(ZVN_HERE, message, 404, "URL: %s", url.c_str());
        size_t slashes = referrer->find("//");
        size_t slash =
            slashes == std::string::npos ? std::string::npos : referrer->find('/', slashes + 2);
        if (slash == std::string::npos)
            return sendErrorPage(ZVN_HERE, message, 406, "HTTP error, malformed referrer: %s",
                                 referrer->c_str());
        site = parms->sites.findByPath(referrer->substr(slash));
        if (site == nullptr)
            return sendErrorPage(ZVN_HERE, message, 404, "URL: %s, referrer: %s", url.c_str(),
                                 referrer->c_str());
        withoutSlash = 0;
        url = site->path + decodedUrl;
    }

    if (known) {
        dynamicRequest = route_.dynamic;
        return EVALUATE_WAIT;
    }
    dynamicRequest = parms->dynamicRequests.find(decodedUrl);
    if (dynamicRequest == nullptr)
        dynamicRequest = site->dynamicRequests.find(decodedUrl);
    return EVALUATE_WAIT;
}

Context_Evaluate_e LP_HTTP::redirectToDirectory(Message_s* message) {
    chunked = 1;
    status = 302;
    const std::string* host = firstRequestValue("host");
    if (host == nullptr) {
        chunked = 0;
        return thenReadNext(message,
                            sendErrorPage(ZVN_HERE, message, 406,
                                          "first file requisition without Host header field"));
    }
    std::string location = shared->sslFlag ? "https://" : "http://";
    location += *host;
    location += url;
    location += '/';
    responseFields.setField("location", location);
    if (makeHeader(0) != 0) {
        chunked = 0;
        return EVALUATE_CLOSE;
    }
    if (!headOnly_)
        output->append("0\r\n\r\n", 5);
    chunked = 0;
    return thenReadNext(message, write(message, output->data, output->length));
}

Context_Evaluate_e LP_HTTP::passRequestUp(Message_s* message) {
    if (hasRequestValue("x-requested-upload", "XMLHttpUpload"))
        return onUpload(message);
    flags &= ~static_cast<uint32_t>(LPF_BUSY);
    // The application holds the request now (a long poll may wait long).
    stopWaiting();
    if (!(flags & LPF_ANNOUNCED)) {
        flags |= LPF_ANNOUNCED;
        Context_Evaluate_e result = passUpEvent(serverSide == 1 ? ACCEPT : CONNECT, 0, nullptr, 0);
        if (result != EVALUATE_WAIT)
            return result;
        owner->setCurrent(this);
    }
    return passUpEvent(READ, 0, parser.body.data, parser.body.length);
}

// ------------------------------------------------------------------ request limits

void LP_HTTP::decodePath(const LP_HTTP_PARSER& request, std::string& decoded) {
    decoded.resize(request.pathLength + 1);
    decoded.resize(
        zvn_url_decode(request.path, request.pathLength, decoded.data(), decoded.size()));
}

uint64_t LP_HTTP::requestBodyLimit(void* layer, LP_HTTP_PARSER& request) {
    auto* self = static_cast<LP_HTTP*>(layer);
    Route_s& route = self->route_;
    route.known = false;
    if (self->serverSide != 1)
        return request.maxBodySize;
    // Slices of an upload go to a file, whatever URL they name.
    HTTP_Field_s* upload = request.headers.findKey("x-requested-upload");
    if (upload != nullptr && !upload->values.empty() && upload->values.front() == "XMLHttpUpload")
        return request.maxBodySize;
    // What is found here routes the request once it is complete (resolveUrl).
    decodePath(request, route.path);
    bool noSlash = false;
    route.site = self->parms->sites.find(route.path, noSlash);
    route.withoutSlash = noSlash;
    route.dynamic = self->lookUpDynamicRequest(route.path, route.site, request.headers);
    route.known = true;
    HTTP_DYN_REQ* dynamic = route.dynamic;
    if (dynamic == nullptr) {
        HTTP_Field_s* with = request.headers.findKey("x-requested-with");
        const bool probe =
            with != nullptr && !with->values.empty() && with->values.front() == "XMLHttpRequest";
        const uint64_t cap = probe ? HTTP_DYN_REQ::kDefaultMaxBodySize : kNoBodyMaxSize;
        return cap < request.maxBodySize ? cap : request.maxBodySize;
    }
    return dynamic->maxBodySize < request.maxBodySize ? dynamic->maxBodySize : request.maxBodySize;
}

HTTP_DYN_REQ* LP_HTTP::lookUpDynamicRequest(const std::string& decoded, const HTTP_Site* found,
                                            HTTP_Fields_s& headers) const {
    if (found == nullptr) {
        HTTP_Field_s* referrer = headers.findKey("referer");
        if (referrer == nullptr || referrer->values.empty())
            return nullptr;
        const std::string& text = referrer->values.front();
        size_t slashes = text.find("//");
        size_t slash =
            slashes == std::string::npos ? std::string::npos : text.find('/', slashes + 2);
        if (slash == std::string::npos)
            return nullptr;
        found = parms->sites.findByPath(text.substr(slash));
        if (found == nullptr)
            return nullptr;
    }
    if (HTTP_DYN_REQ* dynamic = parms->dynamicRequests.find(decoded))
        return dynamic;
    return found->dynamicRequests.find(decoded);
}

// ------------------------------------------------------------------ lifetimes

Context_Evaluate_e LP_HTTP::linger(Message_s* message) {
    // Over a layer below (TLS) the end of the stream is that layer's to send:
    // the chain closes it, and it says close_notify before the socket ends.
    if (lingering_ || serverSide != 1 || handle == nullptr || !atBottom())
        return EVALUATE_CLOSE;
    lingering_ = true;
    lingerBytes_ = 0;
    shutdownSending();
    startWaiting(Lifetime_e::LINGER);
    if (waiting_ != Lifetime_e::LINGER)
        return EVALUATE_CLOSE;
    leftOver->discardAndReserve(0);
    currentBlockSize = kBufferSize;
    Context_Evaluate_e result = requestRead(message);
    return result == EVALUATE_WAIT ? EVALUATE_WAIT : EVALUATE_CLOSE;
}

uint32_t LP_HTTP::boundSeconds(Lifetime_e wait) const {
    switch (wait) {
    case Lifetime_e::HEAD:
    case Lifetime_e::BODY:
        return parms->requestHeadTimeout;
    case Lifetime_e::IDLE:
        return parms->keepAliveTimeout;
    case Lifetime_e::LINGER:
        return kLingerSeconds;
    case Lifetime_e::WS_SILENT:
        return parms->webSocketSilenceTimeout;
    case Lifetime_e::WS_PONG:
        return parms->webSocketPongTimeout;
    case Lifetime_e::HANDSHAKE:
        return parms->webSocketHandshakeTimeout.load(std::memory_order_relaxed);
    case Lifetime_e::NONE:
    default:
        return 0;
    }
}

bool LP_HTTP::isWebSocketWait(Lifetime_e wait) {
    return wait == Lifetime_e::WS_SILENT || wait == Lifetime_e::WS_PONG ||
           wait == Lifetime_e::HANDSHAKE;
}

void LP_HTTP::renewWaiting(Lifetime_e wait) {
    if (waiting_ != wait) {
        startWaiting(wait);
        return;
    }
    deadlineMs_ =
        static_cast<int64_t>(platform::monotonic_ms()) + int64_t(boundSeconds(wait)) * 1000;
}

void LP_HTTP::heardFromPeer() {
    if (waiting_ == Lifetime_e::WS_SILENT || waiting_ == Lifetime_e::WS_PONG)
        renewWaiting(Lifetime_e::WS_SILENT);
}

void LP_HTTP::startWaiting(Lifetime_e wait) {
    noteWaiting(wait);
    const uint32_t seconds = boundSeconds(wait);
    const bool webSocket = isWebSocketWait(wait);
    // Only the client's handshake is bounded on the client side.
    const bool clientWait = wait == Lifetime_e::HANDSHAKE;
    if ((serverSide == 1) == clientWait || (kind == PROTOCOL_WEBSOCKET) != webSocket ||
        seconds == 0 || context == nullptr || handle == nullptr) {
        waiting_ = Lifetime_e::NONE;
        return;
    }
    if (lifetime_ == nullptr) {
        lifetime_ = std::make_unique<WaitNotification_t>(&LP_HTTP::lifetimeCallback);
        lifetime_->manager = context->manager();
        lifetime_->contextId = context->id();
        lifetime_->handleId = handle->id();
        lifetime_->payload = this;
    }
    if (lingering_ && wait != Lifetime_e::LINGER)
        return;
    waiting_ = wait;
    const int64_t now = static_cast<int64_t>(platform::monotonic_ms());
    deadlineMs_ = now + int64_t(seconds) * 1000;
    // A notification still armed for no later than this bound stays as it is:
    // when it fires, checkLifetime waits for the rest. A keep-alive connection
    // thus arms its timer about once per bound, not once per request.
    if (armedUntilMs_ > now && armedUntilMs_ <= deadlineMs_)
        return;
    armedUntilMs_ = deadlineMs_;
    lifetime_->arm(static_cast<int32_t>(seconds));
}

void LP_HTTP::lifetimeCallback(WaitNotification_t* notification) {
    Context_Manager_t* manager = notification->manager;
    const void* expected = notification->payload;
    if (manager == nullptr)
        return;
    manager->deliverEvent(notification->contextId, notification->handleId,
                          [expected](Context_t*, Handle_s* handle) {
                              // Only the layer that armed the bound, if its
                              // chain is still the handle's.
                              Logical_Protocols* chain = handle ? handle->protocols() : nullptr;
                              if (chain == nullptr)
                                  return EVALUATE_WAIT;
                              Logical_Protocol* layer = chain->findLayer(expected);
                              if (layer == nullptr)
                                  return EVALUATE_WAIT;
                              return static_cast<LP_HTTP*>(layer)->checkLifetime();
                          });
}

Context_Evaluate_e LP_HTTP::checkLifetime() {
    // The notification has fired: none is armed until the next arm.
    armedUntilMs_ = 0;
    if (waiting_ == Lifetime_e::NONE || (kind == PROTOCOL_WEBSOCKET) != isWebSocketWait(waiting_))
        return EVALUATE_WAIT;
    const int64_t left = deadlineMs_ - static_cast<int64_t>(platform::monotonic_ms());
    if (left > 0) {
        // The bound moved on since it was armed: wait for the rest of it.
        const int32_t seconds = static_cast<int32_t>((left + 999) / 1000);
        armedUntilMs_ = deadlineMs_ - left + int64_t(seconds) * 1000;
        lifetime_->arm(seconds);
        return EVALUATE_WAIT;
    }
    if (waiting_ == Lifetime_e::WS_SILENT) {
        // Silent too long: a ping asks the peer whether it is still there.
        if ((flags & LPF_CLOSE_SENT) == 0 && wsPing() == 0) {
            startWaiting(Lifetime_e::WS_PONG);
            return EVALUATE_WAIT;
        }
    }
    if (waiting_ == Lifetime_e::HANDSHAKE)
        return handshakeTimedOut();
    if (zvn_trace_data_flag.load(std::memory_order_relaxed))
        zvn_trace_text(ZVN_HERE, "LP_HTTP, connection closed: %s",
                       waiting_ == Lifetime_e::HEAD   ? "no complete request head in time"
                       : waiting_ == Lifetime_e::BODY ? "the request body stopped arriving"
                       : waiting_ == Lifetime_e::IDLE ? "idle between requests too long"
                       : waiting_ == Lifetime_e::LINGER
                           ? "the peer did not end after the answer"
                           : "the WebSocket peer did not answer the ping");
    waiting_ = Lifetime_e::NONE;
    close();
    return EVALUATE_CLOSE;
}

// ------------------------------------------------------------------ shedding

namespace {

struct Shed_Records_s {
    std::mutex m;
    std::unordered_set<const void*> entries; // LP_HTTP::Shed_Entry_s
};

Shed_Records_s& shed_records() {
    static auto* records = new Shed_Records_s; // never destroyed: layers end after main
    return *records;
}

} // namespace

void LP_HTTP::trackRequests() {
    if (serverSide != 1 || context == nullptr || handle == nullptr)
        return;
    zvn_shed_connections.store(&LP_HTTP::shedLeastSent, std::memory_order_relaxed);
    Shed_Records_s& records = shed_records();
    std::lock_guard<std::mutex> hold(records.m);
    if (!shedEntry_) {
        shedEntry_ = std::make_unique<Shed_Entry_s>();
        records.entries.insert(shedEntry_.get());
    }
    shedEntry_->manager = context->manager();
    shedEntry_->contextId = context->id();
    shedEntry_->handleId = handle->id();
    shedEntry_->layer = this;
    shedEntry_->bytes.store(0, std::memory_order_relaxed);
    shedEntry_->sinceMs.store(static_cast<int64_t>(platform::monotonic_ms()),
                              std::memory_order_relaxed);
    shedEntry_->chosen.store(false, std::memory_order_relaxed);
}

void LP_HTTP::untrackRequests() {
    if (!shedEntry_)
        return;
    Shed_Records_s& records = shed_records();
    std::lock_guard<std::mutex> hold(records.m);
    records.entries.erase(shedEntry_.get());
    shedEntry_.reset();
}

void LP_HTTP::noteWaiting(Lifetime_e wait) {
    if (!shedEntry_)
        return;
    const bool request =
        wait == Lifetime_e::HEAD || wait == Lifetime_e::BODY || wait == Lifetime_e::IDLE;
    if (wait == Lifetime_e::IDLE || (request && !shedEntry_->waiting.load())) {
        // A new request is awaited: nothing of it has come yet.
        shedEntry_->chosen.store(false, std::memory_order_relaxed);
        shedEntry_->bytes.store(0, std::memory_order_relaxed);
        shedEntry_->sinceMs.store(static_cast<int64_t>(platform::monotonic_ms()),
                                  std::memory_order_relaxed);
    }
    shedEntry_->waiting.store(request, std::memory_order_release);
}

size_t LP_HTTP::shedLeastSent(Context_Manager_t* manager, size_t count) {
    struct Pick {
        uint64_t bytes;
        int64_t sinceMs;
        uint64_t contextId;
        uint64_t handleId;
        const void* layer;
        Shed_Entry_s* entry;
    };
    std::vector<Pick> picks;
    Shed_Records_s& records = shed_records();
    std::lock_guard<std::mutex> hold(records.m);
    for (const void* p : records.entries) {
        auto* e = const_cast<Shed_Entry_s*>(static_cast<const Shed_Entry_s*>(p));
        if (e->manager == manager && e->waiting.load(std::memory_order_acquire) &&
            !e->chosen.load(std::memory_order_relaxed))
            picks.push_back(Pick{e->bytes.load(std::memory_order_relaxed),
                                 e->sinceMs.load(std::memory_order_relaxed), e->contextId,
                                 e->handleId, e->layer, e});
    }
    const size_t n = std::min(count, picks.size());
    std::partial_sort(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(n), picks.end(),
                      [](const Pick& a, const Pick& b) {
                          return a.bytes != b.bytes ? a.bytes < b.bytes : a.sinceMs < b.sinceMs;
                      });
    for (size_t i = 0; i < n; ++i)
        picks[i].entry->chosen.store(true, std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
        const void* expected = picks[i].layer;
        manager->submitEvent(
            picks[i].contextId, picks[i].handleId, [expected](Context_t*, Handle_s* handle) {
                // Only the layer that was chosen, if its chain is
                // still the handle's.
                Logical_Protocols* chain = handle ? handle->protocols() : nullptr;
                Logical_Protocol* layer = chain ? chain->findLayer(expected) : nullptr;
                return layer ? static_cast<LP_HTTP*>(layer)->shed() : EVALUATE_WAIT;
            });
    }
    return n;
}

Context_Evaluate_e LP_HTTP::shed() {
    if (!shedEntry_ || !shedEntry_->waiting.load(std::memory_order_acquire))
        return EVALUATE_WAIT;
    if (zvn_trace_data_flag.load(std::memory_order_relaxed))
        zvn_trace_text(ZVN_HERE, "LP_HTTP, connection closed: %s",
                       "out of descriptors, it had sent the least of a request");
    waiting_ = Lifetime_e::NONE;
    noteWaiting(Lifetime_e::NONE);
    close();
    return EVALUATE_CLOSE;
}

Context_Evaluate_e LP_HTTP::handshakeTimedOut() {
    if (zvn_trace_data_flag.load(std::memory_order_relaxed))
        zvn_trace_text(ZVN_HERE, "LP_HTTP, connection closed: %s",
                       "the WebSocket handshake was not answered in time");
    waiting_ = Lifetime_e::NONE;
    // The connection never became a WebSocket: no close frame goes out.
    flags |= LPF_CLOSE_SENT;
    // The application has not heard of the connection yet: to it, the
    // connect completes with the error of a connect that timed out.
    std::unique_ptr<Message_s> event(
        newMessage(CONNECT, static_cast<int32_t>(platform::kErrSemTimeout), nullptr, 0));
    return fail(event.get(), static_cast<int32_t>(platform::kErrSemTimeout));
}

// ------------------------------------------------------------------ helpers

const std::string* LP_HTTP::firstRequestValue(const char* key) const {
    if (requestFields == nullptr)
        return nullptr;
    HTTP_Field_s* field = requestFields->findKey(key);
    if (field == nullptr || field->values.empty())
        return nullptr;
    return &field->values.front();
}

bool LP_HTTP::hasRequestValue(const char* key, const char* value) const {
    const std::string* first = firstRequestValue(key);
    return first != nullptr && *first == value;
}

void LP_HTTP::replaceResponseField(const char* name, const std::string& value) {
    // Up to a NUL character, as every field value is taken.
    responseFields.replaceField(name, std::string_view(value.c_str()));
}

int32_t LP_HTTP::setAnswer(int32_t answerStatus, int32_t connectionKind,
                           std::initializer_list<Answer_Field_s> fields) {
    status = answerStatus;
    connection = requestClose_ ? CONNECTION_CLOSE : connectionKind;
    for (const Answer_Field_s& field : fields)
        replaceResponseField(field.name, field.value);
    return connection;
}

// ------------------------------------------------------------------ message writer

std::string LP_HTTP::httpDate(time_t time) {
    static const char* const days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The calendar of std::chrono: gmtime takes the C library's time zone lock,
    // which every thread answering a file would wait for.
    using namespace std::chrono;
    const sys_seconds at{seconds{time}};
    const sys_days day = floor<std::chrono::days>(at);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{at - day};
    char text[96];
    char* end = std::copy_n(days[weekday{day}.c_encoding() % 7], 3, text);
    end = std::copy_n(", ", 2, end);
    end = putNumber(end, static_cast<unsigned>(date.day()), 2);
    *end++ = ' ';
    end = std::copy_n(months[(static_cast<unsigned>(date.month()) + 11) % 12], 3, end);
    *end++ = ' ';
    end = putNumber(end, static_cast<int>(date.year()), 4);
    *end++ = ' ';
    end = putNumber(end, clock.hours().count(), 2);
    *end++ = ':';
    end = putNumber(end, clock.minutes().count(), 2);
    *end++ = ':';
    end = putNumber(end, clock.seconds().count(), 2);
    end = std::copy_n(" GMT", 4, end);
    return std::string(text, end);
}

void LP_HTTP::encodeQuery() {
    queryText.clear();
    bool first = true;
    for (const auto& field : requestParameters.fields) {
        if (!first)
            queryText += '&';
        first = false;
        queryText += field->name;
        queryText += '=';
        for (size_t i = 0; i < field->values.size(); ++i) {
            if (i > 0)
                queryText += ',';
            queryText += field->values[i];
        }
    }
}

int LP_HTTP::makeHeader(uint64_t bodyLength) {
    encodeQuery();
    output->length = 0;
    for (const auto& [name, value] : parms->responseHeaders)
        responseFields.setField(name, value);

    bool server = serverSide == 1;
    if (server) {
        const HTTP_SD_s* sd = parms->status->get(status);
        // "HTTP/1.1 <code> <reason>", then the fields.
        char line[40] = "HTTP/1.1 ";
        char* end = putNumber(line + 9, status < 100 ? 200 : status, 0);
        *end++ = ' ';
        output->append(line, static_cast<uint64_t>(end - line));
        output->append(sd->reason, sd->reasonLength);
        output->append("\r\n", 2);
        if (status != 101) {
            // The thread's copy of the host name, taken again when it is set.
            thread_local HTTP_Parm_Text_t::Copy_s hostName;
            appendField(output.get(), "Server", parms->hostName.current(hostName));
        }
        if (connection != CONNECTION_KEEP_ALIVE)
            appendField(output.get(), "Connection", zvn_http_connection_names[connection % 3]);
        // An answer that says "Connection: close" is the connection's last.
        if (connection == CONNECTION_CLOSE)
            closeAfterWrite_ = true;
        if (originField != nullptr && responseFields.find("Access-Control-Allow-Origin") == nullptr)
            responseFields.setField("Access-Control-Allow-Origin", "*");
    } else {
        if (method < 0 || method >= HTTP_METHOD_UNKNOWN) {
            zvn_report(true, ZVN_HERE, 3, -7, nullptr, 0,
                       "Unable to make message, unknown HTTP method: %d", method);
            return -1234;
        }
        std::string encoded(path.size() * 3 + 1, '\0');
        uint64_t n = zvn_url_encode(path.data(), path.size(), encoded.data(), encoded.size());
        encoded.resize(n);
        if (method != HTTP_METHOD_GET || queryText.empty())
            appendFormat(output.get(), "%s %s HTTP/1.1\r\n", zvn_http_method_names[method],
                         encoded.c_str());
        else
            appendFormat(output.get(), "%s %s?%s HTTP/1.1\r\n", zvn_http_method_names[method],
                         encoded.c_str(), queryText.c_str());
        appendFormat(output.get(), "Connection: %s\r\n", zvn_http_connection_names[connection % 3]);
    }

    // A chunked body carries its own framing; every other answer states its
    // length, an empty one too (only the codes without a body go without).
    bool chunkedBody = server && chunked;
    if (bodyLength != 0 && !chunkedBody) {
        char digits[24];
        const char* end = putNumber(digits, bodyLength, 0);
        appendField(output.get(), "Content-Length", 14, digits, static_cast<size_t>(end - digits));
    } else if (server && bodyLength == 0 && !chunkedBody && !(status >= 100 && status < 200) &&
               status != 204 && status != 304) {
        output->append("Content-Length: 0\r\n", 19);
    }

    for (const auto& field : responseFields.fields) {
        if (!isWrittenFromList(field->key) || field->values.empty())
            continue;
        appendField(output.get(), field->name, field->values.front());
    }

    if (server) {
        if (chunked)
            output->append("Transfer-Encoding: chunked\r\n", 28);
        // The date of the current second, made once a second by each thread.
        thread_local time_t dateOf = -1;
        thread_local std::string date;
        const time_t now = time(nullptr);
        if (now != dateOf) {
            date = httpDate(now);
            dateOf = now;
        }
        appendField(output.get(), "Date", date);
    }
    responseFields.clear();
    output->append("\r\n", 2);
    path.assign(1, '/');
    connection = CONNECTION_KEEP_ALIVE;
    return 0;
}

int LP_HTTP::makeMessageSplit(const void* data, uint64_t size, const void** tail,
                              uint64_t* tailSize) {
    // A frame this side sends unmasked carries the payload as it is: only its
    // head is built here, and the payload is copied once, into the write.
    if (kind == PROTOCOL_WEBSOCKET && serverSide != 0 && size > 0 && data != nullptr) {
        *tail = data;
        *tailSize = size;
        return makeWebSocketHead(size);
    }
    *tail = nullptr;
    *tailSize = 0;
    return makeMessage(data, size);
}

int LP_HTTP::makeMessage(const void* data, uint64_t size) {
    if (kind == PROTOCOL_WEBSOCKET)
        return makeWebSocketFrame(data, size);
    bool server = serverSide == 1;
    // An answer of the application: the next request of the connection is
    // awaited from now on.
    if (server)
        startWaiting(Lifetime_e::IDLE);
    if (kind == PROTOCOL_HTTP_XHR && !server && responseFields.find("X-REQUESTED-WITH") == nullptr)
        responseFields.setField("X-REQUESTED-WITH", "XMLHttpRequest");

    encodeQuery();
    bool queryBody = (server || method == HTTP_METHOD_POST) && !queryText.empty();
    int rc = makeHeader(queryBody ? queryText.size() : size);
    if (rc != 0)
        return rc;

    // The answer to a HEAD is its head alone, whatever framing it announces:
    // body bytes would be read as the start of the next answer.
    const bool headOnly = server && method == HTTP_METHOD_HEAD;
    if (headOnly) {
        chunked = 0;
    } else if (server || method == HTTP_METHOD_POST) {
        if (queryBody) {
            output->append(queryText);
        } else if (chunked && server) {
            // One chunk with its size in hexadecimal, then the last chunk.
            if (size > 0) {
                appendFormat(output.get(), "%" PRIx64 "\r\n", size);
                output->append(data, size);
                output->append("\r\n", 2);
            }
            output->append("0\r\n\r\n", 5);
            chunked = 0;
        } else if (size > 0) {
            output->append(data, size);
        }
    } else if (size > 0) {
        output->append(data, size);
    }
    return 0;
}
