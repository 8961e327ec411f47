// The service program's browser session ("TerminalHTTP"): a JSON session whose
// application server is an agent. Every "execute" request carries a "msgType":
// configuration requests are answered by the service itself, agent requests
// are relayed over the session's one WebSocket connection to the agent that
// the first relayed request names, and every JSON object that the agent sends
// back is queued for the browser's next poll. Every answer, error or agent
// message reaches the browser as a queued message with HTTP status 200.
#pragma once

#include "Wendle_html_server/wdhc_context_json.h"
#include "sources/common/Util.h"

#include <cstdint>
#include <deque>
#include <string>

class KRVSvcParms;
class KRVSvcSessionManager;
class KRVAgent;

// The "msgType" numbers shared by browser, service program and agents.
enum Msg_Type_e : int32_t {
    MSG_REQUEST = 0,           // relayed to the agent
    MSG_UPDATE_PARAMETERS = 1, // rewrites the configuration from "parameters"
    MSG_NOTIFICATION = 2,      // from an agent only
    MSG_REVISION = 3,          // the "revision" object is added, then relayed
    MSG_GET_PARAMETERS = 4,    // every section and key of the configuration
    MSG_GET_AGENTS = 5,        // the program agents
};

class KRVSvcSession : public WDHS_Session_JSON {
public:
    KRVSvcSession(Context_Manager_t* manager, KRVSvcSessionManager* sessionManager,
                  uint64_t ownerContextId, const char* name, KRVSvcParms* parms);
    ~KRVSvcSession() override;

    // Logs the formatted text (at most 1023 characters) into the session's
    // record, with data as raw data, and queues the result object.
    void reportError(const char* file, int line, int comCode, int retCode, const void* data,
                     int size, const char* format, ...) __attribute__((format(printf, 8, 9)));
    // Queues {"conCode", "retCode", "message" (when set)} from the session's record.
    void replyResult();
    // Queues {"conCode": 0, "retCode": 0, "msgType", "parameters"} (4: every
    // section, 5: the program agents).
    void replyParameters(int msgType);
    // The request becomes the only one waiting for the agent connection.
    void setPendingRequest(cJSON* request);
    void relayToAgent(cJSON* request);
    void updateParameters(cJSON* request);

    // The version information added to a msgType 3 request.
    static cJSON* makeRevision();
    // Whether an Origin is the service's own page, opened under a name of
    // this computer that no resolver answers: http://localhost:<port>,
    // http://<name>.localhost:<port>, http://127.x.y.z:<port> or
    // http://[::1]:<port> (the port left out when it is 80), without regard
    // to case.
    static bool isOwnOrigin(const std::string& origin, int port);

    void OnQueueOverflow() override;
    void OnStop(bool flag) override;
    void OnBrowserMessage(cJSON* request) override;
    void OnBrowserReadError(const char* text, size_t length) override;
    void OnBrowserWriteDone(const char* data, size_t size) override;
    void OnBrowserWriteError(const char* text, size_t length) override;

    Context_Evaluate_e OnServerConnect() override;
    void OnServerConnectFailed(const char* text, size_t length) override;
    void OnServerConnectError(const char* text, size_t length) override;
    Context_Evaluate_e OnServerRead(const char* data, size_t size) override;
    void OnServerReadError(const char* text, size_t length) override;
    Context_Evaluate_e OnServerWriteDone(const char* data, size_t size) override;
    void OnServerWriteError(const char* data, size_t size, const char* text,
                            size_t length) override;
    void OnServerClose() override;
    void OnServerUnknownEvent(const char* text, size_t length) override;

    Exec_Status_s sessionStatus() const { return copyExecStatus(&status_); }

private:
    // Whether the request being handled came from this computer (a loopback
    // peer whose socket belongs to the service's own user or to root) and,
    // when it names its page's origin, from the service's own page.
    bool fromOwnPage() const;
    // Whether the agent connection that has just been made reaches a program
    // of the service's own user or of root (always so for a remote agent);
    // otherwise refusal tells why.
    bool localAgentIsOwn(std::string* refusal) const;
    // Takes host and port of the agent from the agent table for the next connect.
    void useAgentAddress(const KRVAgent& agent);
    // Reports the shared record's last report (a failed update or restart).
    void reportShared(const char* file, int line);
    // The connection has ended. When it ended before the agent answered the
    // handshake, the waiting requests were never written: that is a connect that
    // failed, answered (or retried after a restart) as such, and the result is true.
    bool endedBeforeHandshake(const char* text, size_t length);
    // The requests that wait for the connection are dropped, and no answer
    // is awaited any more.
    void forgetWaitingRequests();

    // A relayed request holds its printed copy on the way to the agent and
    // the room of the answer, which may echo it.
    uint64_t requestRoom(uint64_t requestBytes) const override { return 2 * requestBytes; }

    KRVSvcParms* parms_;
    // The requests that wait for the agent connection, in order (printed
    // formatted); they are written once it is up.
    std::deque<std::string> pending_;
    bool agentReady_ = false; // the current connection has been announced
    int32_t retryCount_ = 0;
    Exec_Status_s status_;
    std::string agentName_;
    std::string agentHost_;
    int32_t agentPort_ = 0;
};

class KRVSvcSessionManager : public WDHS_Session_Manager_JSON {
public:
    explicit KRVSvcSessionManager(KRVSvcParms* parms);
    JSON_Session_Ptr createSession(uint64_t ownerContextId, Context_Manager_t* manager) override;

    KRVSvcParms* parms() const { return parms_; }
    HTTP_Status_t* statusTable() const { return statusTable_; }

private:
    KRVSvcParms* parms_;
    HTTP_Status_t* statusTable_;
};
