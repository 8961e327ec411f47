// The HTTP layer of the protocol chain. On an accepted connection it is an
// HTTP/1.1 server: it parses each request, routes it and either answers it
// itself (static files, redirects, CORS preflights, sliced uploads, error
// pages, the WebSocket upgrade) or hands it to the application's context as a
// dynamic request (an ACCEPT once, then one READ per request body). On an
// outgoing connection it is a client: it writes requests and hands the answers
// up, or, in WebSocket mode, performs the opening handshake and carries frames.
//
// The class's sources: lp_http.cpp (events, routing, the message writer),
// lp_http_files.cpp (static files, error pages), lp_http_upload.cpp (CORS
// preflights, sliced uploads) and lp_http_websocket.cpp (the WebSocket
// handshakes and what the layer does with frames). Three concerns are classes
// of their own that the layer owns, each given only what it needs of the
// layer: the file sender (http_file_sender.h: compression, pieces, the range
// of a file), the upload sink (http_upload_sink.h: the uploaded file) and the
// WebSocket codec (websocket_codec.h: frames as bytes, the frame reader).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "zvn/HttpFields.h"
#include "zvn/HttpParms.h"
#include "zvn/HttpParser.h"
#include "zvn/LpBuffer.h"
#include "zvn/http_file_sender.h"
#include "zvn/http_upload_sink.h"
#include "zvn/logical_protocol.h"
#include "zvn/message.h"
#include "zvn/websocket_codec.h"

class WaitNotification_t;

// Index of a request's method in the method table.
enum HTTP_Method_e : int32_t {
    HTTP_METHOD_GET = 0,
    HTTP_METHOD_POST = 1,
    HTTP_METHOD_PUT = 2,
    HTTP_METHOD_DELETE = 3,
    HTTP_METHOD_HEAD = 4,
    HTTP_METHOD_TRACE = 5,
    HTTP_METHOD_CONNECT = 6,
    HTTP_METHOD_OPTIONS = 7,
    HTTP_METHOD_UNKNOWN = 8,
};

// Index into the Connection value table.
enum HTTP_Connection_e : int32_t {
    CONNECTION_KEEP_ALIVE = 0,
    CONNECTION_CLOSE = 1,
    CONNECTION_UPGRADE = 2,
};

// The method names, by HTTP_Method_e (the eight the layer serves).
extern const char* const zvn_http_method_names[8];
// The Connection values, by HTTP_Connection_e.
extern const char* const zvn_http_connection_names[3];

class LP_HTTP : public Logical_Protocol {
public:
    static constexpr uint64_t kBufferSize = 20480;
    // Files up to this size are sent from memory with their head, never as a
    // range of the file.
    static constexpr uint64_t kInlineFileMax = 16 * 1024;
    // A buffer that grew beyond this for one message or frame is given back
    // once that message has been handled.
    static constexpr uint64_t kKeptBufferSize = 1024 * 1024;
    // The body cap of a request that the layer answers itself (a static file,
    // a redirect, a preflight, an upgrade): such a request takes no body, so a
    // larger one is answered 413 instead of being read. A probe, which may
    // reach the application, has the cap of a dynamic request.
    static constexpr uint64_t kNoBodyMaxSize = 64 * 1024;

    LP_HTTP(Logical_Protocols_Shared_s* shared, HTTP_Parms* parms, int32_t kind);
    ~LP_HTTP() override;
    LP_HTTP(const LP_HTTP&) = delete;
    LP_HTTP& operator=(const LP_HTTP&) = delete;

    // Slots of the chain.
    int protocolId() override;
    Logical_Protocol_Type_e protocolType() override;
    void reset() override;
    bool haveLeftOverData() override;
    uint64_t blockSize(uint64_t requested) override;
    Context_Evaluate_e process(Message_s* message) override;
    int makeMessage(const void* data, uint64_t size) override;
    int makeMessageSplit(const void* data, uint64_t size, const void** tail,
                         uint64_t* tailSize) override;
    const char* outputData() override;
    uint64_t outputSize() override;
    void close() override;

    // The layer's own output path: the bytes go through the layers below it only.
    Context_Evaluate_e write(Message_s* message, const void* data, uint64_t size);
    // A message head without a body (makeHeader(0)), written; EVALUATE_CLOSE
    // when the head cannot be made.
    Context_Evaluate_e writeHead(Message_s* message);

    // Message writer.
    // Writes a complete message head into the emptied output buffer. 0, or -1234
    // for a client request with an unknown method.
    int makeHeader(uint64_t bodyLength);
    // Rebuilds queryText from requestParameters.
    void encodeQuery();
    // "Sun, 06 Nov 1994 08:49:37 GMT".
    static std::string httpDate(time_t time);

    // Static files and error pages.
    Context_Evaluate_e serveFile(Message_s* message, bool probe);
    // Opens the file for reading and takes its status from the open file, one
    // look-up of the path for both: true when found (and *st filled); *file is
    // not open when the file was found but cannot be read. When false, *answer
    // holds the answer (EVALUATE_WAIT without a page for a probe's missing
    // file, with status 404).
    bool openFile(Message_s* message, const std::string& path, platform::File* file,
                  platform::FileStatus* st, bool probe, Context_Evaluate_e* answer);
    static std::string makeETag(const std::string& text);
    Context_Evaluate_e sendGzipFile(Message_s* message, platform::File file, uint64_t size,
                                    const std::string& name, const std::string& extension);
    Context_Evaluate_e sendFile(Message_s* message, platform::File file, uint64_t size,
                                const std::string& name);
    Context_Evaluate_e sendErrorPage(const char* source, int line, Message_s* message,
                                     int32_t status, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    // The XHTML error page of a status; the host name is shown as text (it is
    // escaped here), the detail is already HTML-escaped, or null.
    static std::string errorPage(const std::string& hostName, int32_t status,
                                 const char* description, const char* detail);
    // & < > " ' as character references.
    static std::string htmlEscape(const std::string& text);

    // Standard Base64 with padding, one line, no line end.
    static std::string base64Encode(const void* bytes, uint64_t count);

    // CORS preflight and sliced uploads.
    Context_Evaluate_e onPreflight(Message_s* message);
    Context_Evaluate_e onUpload(Message_s* message);

    // WebSocket side (zvn/lp_http_websocket.cpp; frames as bytes and the frame
    // reader are the codec's). The route calls serverHandshake for the first
    // request with "Sec-WebSocket-Key", onConnected clientHandshake, the
    // client's parse checkHandshakeAnswer, onRead onWebSocketData (kind 3),
    // makeMessage makeWebSocketFrame and close sendClose.
    Context_Evaluate_e serverHandshake(Message_s* message, HTTP_Field_s* keyField);
    Context_Evaluate_e clientHandshake(Message_s* message);
    Context_Evaluate_e checkHandshakeAnswer(Message_s* message);
    int makeWebSocketFrame(const void* data, uint64_t size);
    // The frame's head alone into the output (the payload, unmasked, follows it
    // on the wire as it is); 0.
    int makeWebSocketHead(uint64_t size);
    Context_Evaluate_e sendClose();
    Context_Evaluate_e onWebSocketData(Message_s* message);

    // The request being answered asked for the connection to end after its
    // answer (HTTP/1.0 without keep-alive, or "Connection: close").
    bool requestAsksClose() const { return requestClose_; }

    // A header field of an answer.
    struct Answer_Field_s {
        const char* name;
        const std::string& value;
    };
    // The application's answer to the request it holds, set before it writes
    // the body: the status, whether the connection stays (CONNECTION_KEEP_ALIVE)
    // or ends once the answer has gone out (CONNECTION_CLOSE; a request that
    // asked for the end gets it either way), and header fields that replace
    // those of the same name (the other fields stay). Answers the connection
    // value the answer carries.
    int32_t setAnswer(int32_t answerStatus, int32_t connectionKind,
                      std::initializer_list<Answer_Field_s> fields = {});

    bool frameFin() const { return recvFin != 0; }
    int32_t frameKind() const { return recvKind; }
    int32_t frameSubtype() const { return recvSubtype; }
    void setFin(bool fin) { sendFin = fin ? 1 : 0; }
    void setFrameKind(int32_t frameKind) { sendKind = frameKind; }

    int32_t kind;
    LP_HTTP_PARSER parser;
    HTTP_Fields_s* requestFields = nullptr;
    // The header fields of the request that upgraded the connection to
    // WebSocket: everything that comes over the connection afterwards comes
    // from the page that opened it (requestFields points here from then on).
    HTTP_Fields_s upgradeFields;
    uint8_t withoutSlash = 0;
    HTTP_Field_s* originField = nullptr;
    int32_t connection = CONNECTION_KEEP_ALIVE;
    int32_t method = HTTP_METHOD_GET;
    uint8_t chunked = 0;
    int32_t status = 0;
    std::string path{"/"};
    HTTP_Fields_s responseFields;
    HTTP_Fields_s requestParameters;
    std::string queryText;
    int32_t sendKind = WS_TEXT;
    uint8_t sendFin = 1;
    int32_t recvSubtype = 0;
    int32_t recvKind = 0;
    uint8_t recvFin = 0;
    std::unique_ptr<ZVN_HTTP_MESSAGE> output;
    std::unique_ptr<ZVN_WS_BUFFER> payload; // made on the first WebSocket data
    std::unique_ptr<ZVN_WS_BUFFER> leftOver;
    HTTP_Parms* parms;
    HTTP_Site* site = nullptr;
    HTTP_DYN_REQ* dynamicRequest = nullptr;
    uint64_t payloadLength = 0;
    int32_t masked = 0;
    uint8_t mask[4] = {0, 0, 0, 0};
    std::string expectedAccept;
    std::string peerText;
    std::string localText;
    std::string decodedUrl;
    std::string url;
    uint64_t payloadPending = 0;
    platform::File uploadFile;
    std::string filePath;
    int64_t uploadSize = 0;
    int64_t uploadSlices = 0;
    int64_t uploadSliceCount = 0;
    int64_t uploadBytes = 0;

private:
    Context_Evaluate_e onAccepted(Message_s* message);
    Context_Evaluate_e onConnected(Message_s* message);
    Context_Evaluate_e onRead(Message_s* message);
    Context_Evaluate_e onWriteComplete(Message_s* message);
    Context_Evaluate_e onHttpData(Message_s* message);
    // Parses the block and routes (server) or passes up (client) what it holds.
    Context_Evaluate_e parseAndDispatch(Message_s* message, const char* data, uint64_t size);
    Context_Evaluate_e parseOne(Message_s* message, const char* data, uint64_t size);
    Context_Evaluate_e onRequest(Message_s* message);
    Context_Evaluate_e resolveUrl(Message_s* message);
    Context_Evaluate_e redirectToDirectory(Message_s* message);
    Context_Evaluate_e passRequestUp(Message_s* message);
    // After an answer the layer wrote itself: the next request already received
    // is routed, else the next read is requested. Nothing while a file is still
    // being sent (its last piece's completion goes on from there).
    Context_Evaluate_e readNext(Message_s* message);
    // Whether the bytes below this layer go to a plain TCP socket (no layer
    // below transforms them, no trace wants to see them), so that a file's
    // body can be handed to the socket as a range of the file.
    bool fileRangesBelow() const;
    // What the file sender is given of the layer.
    HTTP_File_Sender::Link_s fileSenderLink();
    // Formats the upload answer and writes it as one message.
    Context_Evaluate_e sendUploadAnswer(Message_s* message, const std::string& text);
    // The path of the URL under the site's root, opened (a folder's default
    // page in its place): as openFile, with *answer set when false.
    bool findFile(Message_s* message, bool probe, platform::File* file, platform::FileStatus* st,
                  Context_Evaluate_e* answer);
    // The answer for a file found: 304, the application's page, or its bytes.
    Context_Evaluate_e answerWithFile(Message_s* message, platform::File file,
                                      const platform::FileStatus& st);
    // A file with the page extension goes to the application (announced once).
    Context_Evaluate_e passPageUp();
    // The fields that make the answer a download under the file's own name.
    void markAsDownload();
    // An answer the layer wrote itself: on EVALUATE_WAIT the next request is
    // awaited (readNext), any other result is returned.
    Context_Evaluate_e thenReadNext(Message_s* message, Context_Evaluate_e result);
    bool hasParameterValue(const char* name, const char* value) const;
    // The first value of the request's field with this key (its name in lower case).
    bool hasRequestValue(const char* key, const char* value) const;
    const std::string* firstRequestValue(const char* key) const;
    // Sets a response field, replacing any value it had.
    void replaceResponseField(const char* name, const std::string& value);
    // The parser's hook: the body cap of a request whose head is complete
    // (a dynamic request's own cap, else the parser's).
    static uint64_t requestBodyLimit(void* layer, LP_HTTP_PARSER& parser);
    // The dynamic request that a decoded URL names, found as the route finds it
    // (found: the site that the URL itself names, or null).
    HTTP_DYN_REQ* lookUpDynamicRequest(const std::string& decoded, const HTTP_Site* found,
                                       HTTP_Fields_s& headers) const;
    // The request's path, decoded, into decoded.
    static void decodePath(const LP_HTTP_PARSER& request, std::string& decoded);
    // What the body cap's look-up found for the request being parsed, kept
    // for its route (known until the route takes it).
    struct Route_s {
        bool known = false;
        bool withoutSlash = false;
        HTTP_Site* site = nullptr;
        HTTP_DYN_REQ* dynamic = nullptr;
        std::string path;
    };
    Route_s route_;

    // Connection lifetimes (server side): in HTTP mode the layer waits for a
    // request head (HEAD), for the next bytes of a request body (BODY) or for
    // the next request after an answer (IDLE); when the bound passes first,
    // the connection is closed. A request that the application holds waits
    // without a bound. An upgraded connection waits for its peer's next frame
    // (WS_SILENT, when HTTP_Parms::webSocketSilenceTimeout is set): then it is
    // pinged and waits for the pong (WS_PONG), and is closed without one.
    // On the client side the WebSocket handshake waits for its answer
    // (HANDSHAKE, when HTTP_Parms::webSocketHandshakeTimeout is set), counted
    // from the connect: without a complete answer in time the connection fails
    // as a connect that timed out.
    enum class Lifetime_e { NONE, HEAD, BODY, IDLE, LINGER, WS_SILENT, WS_PONG, HANDSHAKE };
    // After the last answer of a connection that the layer ends itself: the
    // sending side is shut down and what the peer still sends is read and
    // dropped for a moment, so that the close does not reset the connection
    // (and destroy the answer) while the peer still writes a body.
    Context_Evaluate_e linger(Message_s* message);
    // Shuts the sending side of the connection's socket down (TCP only).
    void shutdownSending();
    static constexpr uint32_t kLingerSeconds = 2;
    static constexpr uint64_t kLingerBytes = 16ull * 1024 * 1024;
    bool lingering_ = false;
    uint64_t lingerBytes_ = 0;
    void startWaiting(Lifetime_e wait);
    void stopWaiting() { waiting_ = Lifetime_e::NONE; }
    static bool isWebSocketWait(Lifetime_e wait);
    // The bound of wait in seconds (0: none).
    uint32_t boundSeconds(Lifetime_e wait) const;
    // The peer was heard from while waiting for wait: its bound starts again
    // (the armed notification is kept; checkLifetime waits for the rest).
    void renewWaiting(Lifetime_e wait);
    // Bytes arrived on an upgraded connection: its silence bound starts again.
    void heardFromPeer();
    // On the connection's own event road when the armed bound may have passed:
    // EVALUATE_CLOSE when it has, else EVALUATE_WAIT (re-armed for the rest).
    Context_Evaluate_e checkLifetime();
    // The client's handshake was not answered in time: the connect fails.
    Context_Evaluate_e handshakeTimedOut();
    static void lifetimeCallback(WaitNotification_t* notification);
    std::unique_ptr<WaitNotification_t> lifetime_;
    Lifetime_e waiting_ = Lifetime_e::NONE;
    int64_t deadlineMs_ = 0;
    // When the armed notification fires (monotonic ms; 0 or past: none armed).
    int64_t armedUntilMs_ = 0;
    // See requestAsksClose.
    bool requestClose_ = false;

    // Close the connection once the answer being written has gone out.
    bool closeAfterWrite_ = false;
    // The answer of the request is HEAD: heads carry the length, no body is sent.
    bool headOnly_ = false;
    // The file of a probe does not exist (no page was sent).
    bool probeMissing_ = false;
    // Writes the layer posted itself whose completion has not arrived.
    uint64_t ownWritesInFlight_ = 0;
    // parseAndDispatch is running; a left-over request found meanwhile is routed
    // by its loop (routeAgain_).
    bool dispatching_ = false;
    bool routeAgain_ = false;

    // ---- WebSocket side (lp_http_websocket.cpp): keys, the peer's and the
    // local address texts, and the frames the layer sends itself.
public:
    // The accept key of a handshake key: Base64 of SHA-1 of the key and the GUID.
    static std::string makeKey(const std::string& text);
    // A client's handshake key: 16 random bytes in Base64 (24 characters).
    static std::string makeClientKey();
    // Whether an Origin field is of the form that browsers send: one of its
    // values, or one of the origins listed in a value, is "null" or holds a
    // scheme followed by "://" (in any case). A program's client names its own
    // address ("address:port") instead.
    static bool browserOrigin(const HTTP_Field_s* origin);
    // Fill peerText and localText once ("address:port").
    void peerAddress();
    void localAddress();

private:
    // The address text of the connection's peer or of its local end.
    std::string addressText(bool peer) const;
    // One frame (masked on the client side) as bytes.
    std::string wsFrame(int opcode, bool fin, const void* data, uint64_t size) const;
    // Pings the peer of a silent connection; 0 or an error code.
    int wsPing();
    // Sends bytes below this layer outside the application's write accounting.
    // With drain, waits (bounded) until they and everything queued before them
    // have gone out, then shuts the sending side down. 0 or an error code.
    int wsSendBelow(const std::string& bytes, bool drain);
    Context_Evaluate_e wsMessageComplete(Message_s* message);
    Context_Evaluate_e wsCloseReceived(Message_s* message);

    // ---- the concerns the layer owns (declared last: they are given
    // references to the fields above). The file sender and the WebSocket codec
    // are made by the first file and the first WebSocket: most connections
    // never need one, and a waiting connection holds neither.
    HTTP_File_Sender& files();
    bool filesActive() const { return files_ && files_->active(); }
    void endFiles() {
        if (files_)
            files_->end();
    }
    WebSocket_Codec& codec();
    std::unique_ptr<HTTP_File_Sender> files_;
    HTTP_Upload_Sink upload_;
    std::unique_ptr<WebSocket_Codec> codec_;
};
