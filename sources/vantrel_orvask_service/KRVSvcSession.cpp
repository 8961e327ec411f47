#include "sources/vantrel_orvask_service/KRVSvcSession.h"
#include "zvn/json_prescan.h"

#include "platform/socket_owner.h"
#include "sources/common/KRVAgent.h"
#include "sources/vantrel_orvask_service/KRVSvcParms.h"
#include "zvn/HttpParms.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int kReplyCode = 200;
// The most of a refused request's Origin that its report repeats.
constexpr size_t kMaxEchoedOrigin = 200;

bool sameTextIgnoringCase(const std::string& a, const std::string& b) {
    return Ini_Name_Less_t::compare(a, b) == 0;
}

std::string textOf(const char* text, size_t length) {
    return text ? std::string(text, length) : std::string();
}

// Whether the host of an origin names this computer without asking a
// resolver: "localhost", a name under ".localhost" or a loopback literal (as
// a browser writes them). Any other name, the configured host name too, may
// be answered by whoever speaks for it on the network.
bool namesThisComputer(const std::string& host) {
    std::string name = host;
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "[::1]")
        return true;
    std::vector<std::string> labels(1);
    for (char c : name) {
        if (c == '.')
            labels.emplace_back();
        else
            labels.back() += c;
    }
    auto allOf = [](const std::string& label, auto isMember) {
        return !label.empty() && std::all_of(label.begin(), label.end(), isMember);
    };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (labels.back() == "localhost")
        return std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
            return allOf(label,
                         [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || c == '-'; });
        });
    // 127.0.0.0/8, four decimal numbers without leading zeros.
    return labels.size() == 4 && labels.front() == "127" &&
           std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
               return allOf(label, isDigit) && label.size() <= 3 &&
                      (label.size() == 1 || label.front() != '0') && std::stoi(label) <= 255;
           });
}

bool fromLoopback(const JSON_Request_Source_s& source) {
    // IPv4 loopback: 127.0.0.0/8.
    return source.peerHost.rfind("127.", 0) == 0;
}

// The user that owns the socket whose own address is host:port and whose peer
// is otherHost:otherPort; none when no process holds such a socket any more (a
// peer that sent and closed at once), when there is none, or when the kernel
// cannot tell. None is never the service's own user.
std::optional<uint32_t> socketOwner(const std::string& host, int port, const std::string& otherHost,
                                    int otherPort) {
    uint32_t uid = 0;
    if (!platform::tcp_socket_owner(host, port, otherHost, otherPort, &uid))
        return std::nullopt;
    return uid;
}

// The user that owns the socket at the other end of the request.
std::optional<uint32_t> peerOwner(const JSON_Request_Source_s& source) {
    return socketOwner(source.peerHost, source.peerPort, source.localHost, source.localPort);
}

std::string userText(const std::optional<uint32_t>& owner) {
    return owner ? std::to_string(*owner) : std::string("unknown");
}

// Every user of this computer reaches the loopback address: only the programs
// of the user that runs the service, or of root, count as the service's own.
bool isOwnUser(const std::optional<uint32_t>& owner) {
    return owner && platform::is_own_or_root_uid(*owner);
}

} // namespace

// ------------------------------------------------------------------ KRVSvcSession

KRVSvcSession::KRVSvcSession(Context_Manager_t* manager, KRVSvcSessionManager* sessionManager,
                             uint64_t ownerContextId, const char* name, KRVSvcParms* parms)
    : WDHS_Session_JSON(manager, sessionManager, ownerContextId, name, nullptr, 0,
                        parms ? parms->httpParms.status : nullptr),
      parms_(parms) {
    resetExecStatus(&status_);
}

KRVSvcSession::~KRVSvcSession() = default;

void KRVSvcSession::reportError(const char* file, int line, int comCode, int retCode,
                                const void* data, int size, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logEvent(&status_, file, line, comCode, retCode, data, size, "%s", text);
    replyResult();
}

void KRVSvcSession::reportShared(const char* file, int line) {
    const Exec_Status_s shared = copyExecStatus(parms_->getStatus());
    reportError(file, line, shared.comCode, shared.retCode, nullptr, 0, "%s", shared.message);
}

void KRVSvcSession::replyResult() {
    const Exec_Status_s record = copyExecStatus(&status_);
    cJSON* result = cJSON_CreateObject();
    cJSON_AddNumberToObject(result, "conCode", record.comCode);
    cJSON_AddNumberToObject(result, "retCode", record.retCode);
    if (record.message[0] != '\0')
        cJSON_AddStringToObject(result, "message", record.message);
    postObject(kReplyCode, nullptr, result);
}

void KRVSvcSession::replyParameters(int msgType) {
    cJSON* reply = cJSON_CreateObject();
    cJSON_AddNumberToObject(reply, "conCode", 0);
    cJSON_AddNumberToObject(reply, "retCode", 0);
    cJSON_AddNumberToObject(reply, "msgType", msgType);
    cJSON* parameters =
        msgType == MSG_GET_PARAMETERS ? parms_->getSectionsJSON() : parms_->getAgentsJSON();
    cJSON_AddItemToObject(reply, "parameters", parameters ? parameters : cJSON_CreateObject());
    postObject(kReplyCode, nullptr, reply);
}

void KRVSvcSession::setPendingRequest(cJSON* request) {
    forgetWaitingRequests();
    char* text = cJSON_Print(request);
    if (text != nullptr) {
        pending_.emplace_back(text);
        cJSON_free(text);
    }
}

cJSON* KRVSvcSession::makeRevision() {
    cJSON* revision = cJSON_CreateObject();
    cJSON* krv = cJSON_AddObjectToObject(revision, "krv");
    cJSON_AddStringToObject(krv, "svn", "299");
    cJSON_AddStringToObject(krv, "date", "2018/02/05 11:14:10");
    cJSON_AddNumberToObject(krv, "bits", 64);
    cJSON* ngcl = cJSON_AddObjectToObject(revision, "ngcl");
    cJSON_AddStringToObject(ngcl, "svn", JSON_Session::libraryRevision());
    cJSON_AddStringToObject(ngcl, "date", JSON_Session::libraryDate());
    return revision;
}

void KRVSvcSession::OnBrowserMessage(cJSON* request) {
    resetExecStatus(&status_);
    cJSON* type = cJSON_GetObjectItem(request, "msgType");
    if (type == nullptr) {
        reportError(__FILE__, __LINE__, 1, 6, nullptr, 0,
                    "Invalid parameters, the msgType is missing");
        return;
    }
    if (!cJSON_IsNumber(type)) {
        reportError(__FILE__, __LINE__, 1, 5, nullptr, 0,
                    "Invalid parameters, the msgType isn't numeric");
        return;
    }
    const int msgType = type->valueint;
    switch (msgType) {
    case MSG_REQUEST:
        relayToAgent(request);
        break;
    case MSG_UPDATE_PARAMETERS:
        updateParameters(request);
        break;
    case MSG_REVISION:
        // Always the request's last member, whatever the browser sent under that name.
        cJSON_DeleteItemFromObjectCaseSensitive(request, "revision");
        cJSON_AddItemToObject(request, "revision", makeRevision());
        relayToAgent(request);
        break;
    case MSG_GET_PARAMETERS:
    case MSG_GET_AGENTS:
        replyParameters(msgType);
        break;
    default:
        reportError(__FILE__, __LINE__, 1, 5, nullptr, 0, "Invalid parameters, unknown msgType: %d",
                    msgType);
        break;
    }
}

void KRVSvcSession::useAgentAddress(const KRVAgent& agent) {
    agentHost_ = agent.getHost();
    agentPort_ = agent.getPort();
    setHost(agentHost_.c_str());
    setPort(agentPort_);
}

void KRVSvcSession::relayToAgent(cJSON* request) {
    resetExecStatus(&status_);
    // The agent answers later: the room held for the answer stays until then
    // (an error reported here takes it at once).
    awaitAnswer();
    if (hasServer()) {
        char* text = cJSON_Print(request);
        if (text == nullptr)
            return;
        std::string printed(text);
        cJSON_free(text);
        if (!agentReady_) {
            // The connection is being made: written in order once it is up,
            // as many as the session's queue would hold.
            uint64_t held = printed.size();
            for (const std::string& waiting : pending_)
                held += waiting.size();
            if (pending_.size() >= kMaxQueuedMessages || held > kMaxQueuedBytes) {
                reportError(__FILE__, __LINE__, 2, kQueueFullRetCode, nullptr, 0,
                            "the request is refused, the requests that wait for the connection "
                            "to the agent %s fill the session's queue",
                            agentName_.c_str());
                return;
            }
            pending_.push_back(std::move(printed));
            return;
        }
        if (writeServer(printed.data(), printed.size()) != EVALUATE_ERROR || hasServer())
            return;
        // The connection ended meanwhile: this request connects again by "agent".
    }
    cJSON* agentItem = cJSON_GetObjectItem(request, "agent");
    if (!cJSON_IsString(agentItem) || agentItem->valuestring == nullptr) {
        reportError(__FILE__, __LINE__, 1, 5, nullptr, 0,
                    "Invalid parameters, the agent is missing");
        return;
    }
    const std::string name = agentItem->valuestring;
    std::shared_ptr<KRVAgent> agent = parms_->find(name);
    if (!agent) {
        reportError(__FILE__, __LINE__, 1, 5, nullptr, 0,
                    "Invalid parameters, the agent %s doesn't exists", name.c_str());
        return;
    }
    agentName_ = name;
    useAgentAddress(*agent);
    setPendingRequest(request);
    retryCount_ = 0;
    agentReady_ = false;
    connectServer();
}

bool KRVSvcSession::fromOwnPage() const {
    const JSON_Request_Source_s& source = requestSource();
    if (!fromLoopback(source) || !isOwnUser(peerOwner(source)))
        return false;
    if (source.originCount == 0)
        return true; // a local tool, not a web page
    if (source.originCount > 1)
        return false;
    // The page's origin names the port that the request reached (a changed
    // port applies only from the next start of the server).
    const int port = source.localPort != 0 ? source.localPort : parms_->port.load();
    return isOwnOrigin(source.origin, port);
}

bool KRVSvcSession::isOwnOrigin(const std::string& origin, int port) {
    const std::string scheme = "http://";
    if (origin.size() <= scheme.size() ||
        !sameTextIgnoringCase(origin.substr(0, scheme.size()), scheme))
        return false;
    const std::string hostPort = origin.substr(scheme.size());
    // An IPv6 literal holds colons of its own: the port follows its bracket.
    const size_t colon = hostPort.find(':', hostPort.front() == '[' ? hostPort.find(']') : 0);
    const std::string host = hostPort.substr(0, colon);
    // A browser leaves the scheme's own port out.
    const std::string portText =
        colon == std::string::npos ? std::string("80") : hostPort.substr(colon + 1);
    return portText == std::to_string(port) && namesThisComputer(host);
}

void KRVSvcSession::updateParameters(cJSON* request) {
    // The configuration names the programs that the service starts: only the
    // service's own page, or a tool on this computer, may change it.
    if (!fromOwnPage()) {
        const JSON_Request_Source_s& source = requestSource();
        std::string origin = source.originCount == 0 ? std::string("none") : source.origin;
        if (origin.size() > kMaxEchoedOrigin)
            origin.resize(kMaxEchoedOrigin);
        const char* peer = source.peerHost.empty() ? "unknown" : source.peerHost.c_str();
        const std::optional<uint32_t> owner =
            fromLoopback(source) ? peerOwner(source) : std::nullopt;
        if (fromLoopback(source) && !isOwnUser(owner))
            reportError(__FILE__, __LINE__, 1, 5, nullptr, 0,
                        "Access denied, the parameters can be updated only by the user that "
                        "runs the service or by root, peer: %s, user: %s, origin: %s",
                        peer, userText(owner).c_str(), origin.c_str());
        else
            reportError(__FILE__, __LINE__, 1, 5, nullptr, 0,
                        "Access denied, the parameters can be updated only from this computer "
                        "through the service's own page, peer: %s, origin: %s",
                        peer, origin.c_str());
        return;
    }
    if (requestSource().holdsNul) {
        reportError(__FILE__, __LINE__, 1, 5, nullptr, 0,
                    "Invalid parameters, a text holds a NUL character");
        return;
    }
    cJSON* parameters = cJSON_GetObjectItem(request, "parameters");
    if (parameters == nullptr) {
        reportError(__FILE__, __LINE__, 1, 5, nullptr, 0,
                    "Invalid JSON, the parameters is missing");
        return;
    }
    if (!parms_->update(parameters)) {
        reportShared(__FILE__, __LINE__);
        return;
    }
    resetExecStatus(&status_);
    std::snprintf(status_.message, sizeof status_.message, "%s", "parameters updated with success");
    status_.length = static_cast<int64_t>(std::strlen(status_.message));
    replyResult();
}

void KRVSvcSession::OnStop(bool flag) {
    if (flag || !hasServer())
        return;
    cJSON* notice = cJSON_CreateObject();
    cJSON_AddNumberToObject(notice, "conCode", 0);
    cJSON_AddNumberToObject(notice, "retCode", 999);
    cJSON_AddStringToObject(notice, "message", "the terminal session is stopping");
    postObject(kReplyCode, nullptr, notice);
    forgetWaitingRequests();
    agentReady_ = false;
    closeServer();
}

void KRVSvcSession::OnQueueOverflow() {
    // The agent's connection ends: what waited for it goes with it.
    forgetWaitingRequests();
    agentReady_ = false;
    WDHS_Session_JSON::OnQueueOverflow();
}

void KRVSvcSession::OnBrowserReadError(const char* text, size_t length) {
    const std::string message = textOf(text, length);
    logEvent(&status_, __FILE__, __LINE__, 3, -1, nullptr, 0, "Error on read browser message: %s",
             message.c_str());
}

void KRVSvcSession::OnBrowserWriteDone(const char*, size_t) {}

void KRVSvcSession::OnBrowserWriteError(const char*, size_t) {}

Context_Evaluate_e KRVSvcSession::OnServerConnect() {
    std::string stranger;
    if (!localAgentIsOwn(&stranger)) {
        // Nothing goes to it: to the browser it is an agent that did not answer.
        agentReady_ = false;
        OnServerConnectError(stranger.c_str(), stranger.size());
        return EVALUATE_CLOSE;
    }
    agentReady_ = true;
    while (!pending_.empty()) {
        std::string request = std::move(pending_.front());
        pending_.pop_front();
        if (writeServer(request.data(), request.size()) == EVALUATE_ERROR)
            break;
    }
    pending_.clear();
    return EVALUATE_WAIT;
}

bool KRVSvcSession::localAgentIsOwn(std::string* refusal) const {
    std::shared_ptr<KRVAgent> agent = parms_->find(agentName_);
    if (!agent || agent->getType() == AGENT_TYPE_REMOTE || agent->getState() == AGENT_REMOTE)
        return true; // a remote agent is reached by its address, not at localhost
    // Any local program may listen on a local agent's port before the agent
    // does; the socket that took this connection is the listener's.
    const Server_Endpoints_s& ends = serverEndpoints();
    const std::optional<uint32_t> owner =
        socketOwner(ends.peerHost, ends.peerPort, ends.localHost, ends.localPort);
    if (isOwnUser(owner))
        return true;
    *refusal = "the program listening on port " + std::to_string(ends.peerPort) +
               " is not of the user that runs the service, user: " + userText(owner);
    return false;
}

void KRVSvcSession::OnServerConnectFailed(const char* text, size_t length) {
    const std::string message = textOf(text, length);
    reportError(__FILE__, __LINE__, 3, -1, nullptr, 0, "socket creation error, message: %s",
                message.c_str());
}

void KRVSvcSession::OnServerConnectError(const char* text, size_t length) {
    const std::string message = textOf(text, length);
    agentReady_ = false;
    std::shared_ptr<KRVAgent> agent = parms_->find(agentName_);
    if (!agent) {
        // The agent left the configuration while its connection was being made.
        forgetWaitingRequests();
        reportError(__FILE__, __LINE__, 1, 5, nullptr, 0,
                    "Invalid parameters, the agent %s doesn't exists", agentName_.c_str());
        return;
    }
    if (agent->getType() == AGENT_TYPE_REMOTE || agent->getState() == AGENT_REMOTE) {
        forgetWaitingRequests();
        reportError(__FILE__, __LINE__, 3, -1, nullptr, 0,
                    "Error on connect to remote agent %s, ipAddress: %s, port %d, message: %s",
                    agentName_.c_str(), agentHost_.c_str(), agentPort_, message.c_str());
        return;
    }
    ++retryCount_;
    if (retryCount_ > 1) {
        forgetWaitingRequests();
        reportError(__FILE__, __LINE__, 3, -1, nullptr, 0,
                    "Error on retry connect to local agent %s, retries %d, message: %s",
                    agentName_.c_str(), retryCount_, message.c_str());
        return;
    }
    logEvent(&status_, __FILE__, __LINE__, 3, -1, nullptr, 0,
             "Error on connect to local agent %s, retries %d, message: %s", agentName_.c_str(),
             retryCount_, message.c_str());
    if (!parms_->startAgent(agentName_)) {
        forgetWaitingRequests();
        reportShared(__FILE__, __LINE__);
        return;
    }
    // The failed connection is let go of before the new one is made; a
    // restarted program agent listens on a new port, taken from the table.
    forgetServer(serverContextId());
    agent = parms_->find(agentName_);
    if (!agent) {
        forgetWaitingRequests();
        reportError(__FILE__, __LINE__, 1, 5, nullptr, 0,
                    "Invalid parameters, the agent %s doesn't exists", agentName_.c_str());
        return;
    }
    useAgentAddress(*agent);
    connectServer();
}

Context_Evaluate_e KRVSvcSession::OnServerRead(const char* data, size_t size) {
    resetExecStatus(&status_);
    ZVN_JSON_Prescan_s scan;
    if (!zvn_json_prescan(data, size, &scan)) {
        reportError(__FILE__, __LINE__, 1, 4, nullptr, 0,
                    "error, the message from agent is refused: %s, message size: %d",
                    zvn_json_prescan_text(scan.result), static_cast<int>(size));
        return EVALUATE_WAIT;
    }
    const char* end = nullptr;
    cJSON* object = cJSON_ParseWithLengthOpts(data, size, &end, false);
    if (object != nullptr && cJSON_IsObject(object)) {
        postObject(kReplyCode, nullptr, object);
        return EVALUATE_WAIT;
    }
    size_t at = 0;
    if (object == nullptr) {
        // The parser leaves the position where it failed in end.
        if (end != nullptr && end >= data && end <= data + size)
            at = static_cast<size_t>(end - data);
    }
    cJSON_Delete(object);
    const std::string rest(data + at, size - at);
    reportError(__FILE__, __LINE__, 1, 4, data, static_cast<int>(size),
                "error, the the message from agent doesn't contains a valid JSON object, cJSON "
                "error: '%s'",
                rest.c_str());
    return EVALUATE_WAIT;
}

void KRVSvcSession::OnServerReadError(const char* text, size_t length) {
    if (endedBeforeHandshake(text, length))
        return; // a reset before the handshake was answered, as a hang-up
    const std::string message = textOf(text, length);
    reportError(__FILE__, __LINE__, 3, -1, nullptr, 0,
                "Error on read message from local agent %s, error: %s", agentName_.c_str(),
                message.c_str());
    dropAwaitedAnswers();
}

Context_Evaluate_e KRVSvcSession::OnServerWriteDone(const char*, size_t) {
    return EVALUATE_WAIT;
}

void KRVSvcSession::OnServerWriteError(const char* data, size_t size, const char* text,
                                       size_t length) {
    const std::string message = textOf(text, length);
    reportError(__FILE__, __LINE__, 3, -1, data, static_cast<int>(size),
                "Error on write message to local agent %s, error: %s", agentName_.c_str(),
                message.c_str());
    dropAwaitedAnswers();
}

void KRVSvcSession::OnServerClose() {
    static const char kText[] =
        "error, the application server closed the connection before the WebSocket "
        "handshake was answered";
    const bool announced = agentReady_;
    if (endedBeforeHandshake(kText, sizeof kText - 1))
        return;
    if (announced) {
        // An agent keeps its connection for as long as the session: one that
        // it ends takes the answers of the requests relayed on it along, and
        // the browser would wait for them for ever.
        reportError(__FILE__, __LINE__, 3, -1, nullptr, 0,
                    "Error on read message from local agent %s, error: %s", agentName_.c_str(),
                    "the agent closed the connection, a request relayed to it may be left "
                    "unanswered");
    }
    dropAwaitedAnswers();
}

void KRVSvcSession::forgetWaitingRequests() {
    pending_.clear();
    // Nor will the answers of those written already come.
    dropAwaitedAnswers();
}

bool KRVSvcSession::endedBeforeHandshake(const char* text, size_t length) {
    const bool announced = agentReady_;
    agentReady_ = false;
    if (announced || pending_.empty())
        return false;
    OnServerConnectError(text, length);
    return true;
}

void KRVSvcSession::OnServerUnknownEvent(const char* text, size_t length) {
    const std::string message = textOf(text, length);
    agentReady_ = false;
    reportError(__FILE__, __LINE__, 3, -1, nullptr, 0,
                "Error processing message to local agent %s, error: %s", agentName_.c_str(),
                message.c_str());
    dropAwaitedAnswers();
}

// ------------------------------------------------------------------ KRVSvcSessionManager

KRVSvcSessionManager::KRVSvcSessionManager(KRVSvcParms* parms)
    : WDHS_Session_Manager_JSON(parms, 0, static_cast<uint64_t>(parms->pollingTimeout.load())),
      parms_(parms), statusTable_(parms->httpParms.status) {
    idleLimit_ = static_cast<uint64_t>(parms->timeout.load());
    collectPeriod_ = static_cast<uint64_t>(parms->garbageTimeout.load());
}

JSON_Session_Ptr KRVSvcSessionManager::createSession(uint64_t ownerContextId,
                                                     Context_Manager_t* manager) {
    auto session =
        std::make_unique<KRVSvcSession>(manager, this, ownerContextId, "TerminalHTTP", parms_);
    // The table takes the session over.
    return std::static_pointer_cast<JSON_Session>(addSession(session.release()));
}
