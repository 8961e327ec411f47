// The browser's side of the JSON session server: JSON_Context serves one
// browser HTTP connection that carries the dynamic request. Each request body
// is one JSON object whose "action" starts a session ("start"), hands a
// request to it ("execute"), waits for its next queued message ("polling") or
// stops it ("stop"); every answer is a JSON object with "status"
// {"description", "code"} whose code is one of the session codes 90 to 99.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

#include "http_servers/json_session.h"
#include "zvn/context.h"
#include "zvn/context_manager.h"

class HTTP_Status_t;
struct HTTP_SD_s;
struct ZVN_JSON_Prescan_s;
class LP_HTTP;
class JSON_Context_Manager;

class JSON_Context : public Context_t, public JSON_Poll_Connection {
public:
    static constexpr uint64_t kReadSize = 20480;
    // The refusals of a request that the session's bounds do not admit,
    // answered at once (HTTP 429 or 503) with {"conCode": 2, "retCode",
    // "message", "status"}: an "execute" while the session's queue of answers
    // is full (retCode JSON_Session::kQueueFullRetCode), a "start" while the
    // most sessions live (503, kTooManySessionsRetCode; the text takes the
    // bound) or while the page's origin (or, without one, the peer) keeps its
    // share of them (429, the same retCode; the text takes the share).
    static constexpr int kTooManySessionsRetCode = 8;
    static constexpr const char* kQueueFullText =
        "the request is refused, the session's queue of answers is full; poll for the queued "
        "answers before sending more requests";
    static constexpr const char* kTooManySessionsText =
        "the session is refused, too many sessions are live (at most %zu); stop a session "
        "before starting another";
    static constexpr const char* kHolderFullText =
        "the session is refused, this origin keeps its most sessions (at most %zu); stop one of "
        "its sessions before starting another";
    // The most of an Origin that names a holder of sessions: a longer one is
    // no page's.
    static constexpr size_t kMaxHolderOrigin = 512;

    explicit JSON_Context(JSON_Context_Manager* manager);
    ~JSON_Context() override;

    Context_Evaluate_e OnMessage(Message_s* message) override;
    uint8_t kind() const override { return 0; }

    bool readRequest(uint64_t size);
    bool writeJSON(int code, int connectionKind, cJSON* body) override;
    bool writeJSONText(int code, int connectionKind, const std::string& text) override;
    bool writeResponse(uint64_t handleId, const char* data, size_t size);
    bool replyStatus(int code, ...);
    // Has the session's poll on this connection answered with the 94 notice.
    void notify(uint64_t sessionId);
    void closeConnection();
    // The session of this connection's last request, when it is still listed.
    JSON_Session_Ptr refreshSession();
    bool isPollContext();
    void closeSession();

    const char* errorText() const override { return errorText_.c_str(); }
    uint64_t errorLength() const override { return errorText_.size(); }
    uint64_t handleId() const { return handleId_; }
    JSON_Context_Manager* jsonManager() const;

    // The poll of a session, as the session sees this connection.
    uint64_t pollConnectionId() const override { return id(); }
    Context_Evaluate_e OnPollEvent(uint64_t sessionId, bool notice) override;
    Context_Evaluate_e OnDisplacedPoll(uint64_t sessionId) override;

private:
    Context_Evaluate_e OnAccept(Message_s* message);
    Context_Evaluate_e OnRead(Message_s* message);
    Context_Evaluate_e OnReadError(Message_s* message);
    // The request's JSON text, bounded (zvn_json_prescan) and parsed; null when
    // it is refused or does not parse, and *unparsed then holds the answer.
    cJSON* parseRequest(const char* data, size_t size, Context_Evaluate_e* unparsed);
    // Answers the parsed request by its "action" (data, size: its JSON text);
    // false when the connection cannot go on.
    bool answerRequest(cJSON* request, const char* data, size_t size);
    // An "execute": refused while the session's queue is full, else handed to
    // the session, then taken.
    bool executeRequest(JSON_Session& session, cJSON* request, const char* data, size_t size);
    Context_Evaluate_e OnWrite(Message_s* message);
    Context_Evaluate_e OnPageRequest(Message_s* message);
    bool startSession();
    JSON_Session_Ptr findSession(const char* idText);
    bool replyStatusV(int code, va_list args);
    // Answers 413 to a request whose JSON text the pre-scan refused; the
    // connection ends after it.
    bool replyRefused(const ZVN_JSON_Prescan_s& scan);
    // The status table's entry of the code; null (and the connection closed)
    // when the connection has no HTTP layer any more.
    const HTTP_SD_s* statusEntry(int code);
    // Sets the answer's status, connection and content type on the HTTP layer;
    // false (and the connection closed) when the connection has no HTTP layer.
    bool startAnswer(int code, int connectionKind);
    // Adds "status" {"description", "code"} to the reply, writes and deletes it.
    bool writeReply(cJSON* reply, int code, const char* description, int connectionKind);
    // Answers code with the refusal object (conCode 2); the connection stays.
    bool replyRefusal(int code, int retCode, const char* text);
    bool replyTooManySessions(const JSON_Session_Manager& sessions);
    bool replyHolderFull(const JSON_Session_Manager& sessions);
    // Whom a session that this connection starts counts against: the Origin
    // of its request, or its peer's address when it names none.
    std::string sessionHolder();
    LP_HTTP* httpLayer();
    void resetState();
    // The session listed under the id (null for 0 and when there is none).
    JSON_Session_Ptr listedSession(uint64_t sessionId);

    uint64_t handleId_ = 0;
    // Empty unless an error was described: a string holds no array while it is.
    std::string errorText_;
    uint64_t sessionId_ = 0;
    // The session this connection found last; it answers for its id while
    // it is listed, without a look-up in the table.
    std::weak_ptr<JSON_Session> lastSession_;
    char sessionIdText_[17] = {0};
    LP_HTTP* http_ = nullptr;
    bool accepted_ = false;
    bool closeSessionAfterWrite_ = false;
    // The reply being written carries "Connection: close": the connection ends
    // once it has gone out.
    bool closeAfterWrite_ = false;
    Context_Evaluate_e lastResult_ = EVALUATE_WAIT;
};

class JSON_Context_Manager : public Context_Manager_t {
public:
    JSON_Context_Manager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                         JSON_Session_Manager* sessionManager, HTTP_Status_t* status);
    ~JSON_Context_Manager() override;

    static void registerStatusCodes(HTTP_Status_t* status);
    Context_t* createContext(uint8_t kind) override;
    void getInfo(std::string& out) override;
    JSON_Session_Manager* sessionManager() const { return sessionManager_; }

private:
    JSON_Session_Manager* sessionManager_;
};
