// The JSON session server with an echo session, for the protocol tests and the
// long-poll benchmark: the configuration the service program builds (host
// name, charset, the site "/" and the dynamic request "/ajax" with "*"), a
// WebSocket client protocol list for the application-server connections, and
// sessions whose "execute" requests come back on the next poll.
//
//   json_echo_server [--port N] [--polling-timeout S] [--timeout S]
//                    [--garbage-timeout S] [--charset NAME] [--agent HOST:PORT]
//                    [--workdir DIR] [--no-stdin] [--report-close]
//                    [--head-timeout S] [--idle-timeout S]
//                    [--ws-silence S] [--ws-pong S] [--max-sessions N]
//                    [--max-per-origin N]
//
// --head-timeout and --idle-timeout set the browser connections' lifetimes
// (seconds, 0: none); --ws-silence and --ws-pong the bounds of a browser's
// WebSocket (silence before a ping, then the wait for the pong; the silence
// is the service's own by default). --max-sessions sets how many sessions may
// live at once (the service's bound by default), --max-per-origin how many of
// them one origin (or one peer without an Origin) may keep (the service's
// share by default).
// Without --agent, each "execute" request object is queued back (code 200) as
// it came. With --agent, each one is relayed as one text frame to the
// WebSocket server at HOST:PORT over the session's one connection, and every
// frame the server sends is parsed and queued (code 200); a frame that is not
// JSON, and every connection failure, queue an error object {"conCode",
// "retCode", "message"}. "stop" on a session with a connection queues the stop
// notice (retCode 999) and closes the connection. With --report-close, a
// connection that the application server closes queues the error object
// {"conCode": 3, "retCode": 0, "message": "the application server closed the
// connection"}.
//
// Prints "port N" once it listens. It stops at SIGTERM or SIGINT, and when its
// standard input ends (unless --no-stdin); the input line "passes" is answered
// "passes N", the number of collection passes the session manager has run.
#include "Wendle_html_server/wdhc_context_json.h"
#include "http_servers/json_context.h"
#include "http_servers/json_session.h"
#include "zvn/HttpParms.h"
#include "zvn/context_manager.h"
#include "zvn/engine.h"
#include "zvn/logical_protocols.h"
#include "zvn/lp_http.h"

#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string agentHost;
int agentPort = 0;
bool reportClose = false;

void postError(JSON_Session* session, int conCode, int retCode, const std::string& text) {
    cJSON* error = cJSON_CreateObject();
    cJSON_AddNumberToObject(error, "conCode", conCode);
    cJSON_AddNumberToObject(error, "retCode", retCode);
    cJSON_AddStringToObject(error, "message", text.c_str());
    session->postObject(200, nullptr, error);
}

class EchoSession : public WDHS_Session_JSON {
public:
    EchoSession(Context_Manager_t* manager, Session_Manager_t* sessions, uint64_t owner,
                HTTP_Status_t* status)
        : WDHS_Session_JSON(manager, sessions, owner, "TerminalHTTP", nullptr, 0, status),
          hostCopy_(agentHost) {
        setHost(hostCopy_.c_str());
        setPort(agentPort);
    }

    void OnStop(bool flag) override {
        if (!flag && hasServer()) {
            postError(this, 0, 999, "the terminal session is stopping");
            closeServer();
        }
    }

    void OnBrowserMessage(cJSON* request) override {
        if (agentPort == 0) {
            postObject(200, nullptr, cJSON_Duplicate(request, true));
            return;
        }
        char* text = cJSON_Print(request);
        if (!hasServer() && connectServer() != EVALUATE_WAIT) {
            cJSON_free(text);
            return;
        }
        writeServer(text, std::strlen(text));
        cJSON_free(text);
    }
    void OnBrowserReadError(const char*, size_t) override {}
    void OnBrowserWriteDone(const char*, size_t) override {}
    void OnBrowserWriteError(const char*, size_t) override {}

    Context_Evaluate_e OnServerConnect() override { return EVALUATE_WAIT; }
    void OnServerConnectFailed(const char* text, size_t length) override {
        postError(this, 3, -1, "socket creation error, message: " + std::string(text, length));
    }
    void OnServerConnectError(const char* text, size_t length) override {
        postError(this, 3, -1, std::string(text, length));
    }
    Context_Evaluate_e OnServerRead(const char* data, size_t size) override {
        const char* end = nullptr;
        cJSON* object = cJSON_ParseWithLengthOpts(data, size, &end, false);
        if (object == nullptr || !cJSON_IsObject(object)) {
            size_t at = object == nullptr && end != nullptr && end >= data && end <= data + size
                            ? static_cast<size_t>(end - data)
                            : 0;
            cJSON_Delete(object);
            postError(this, 1, 4,
                      "error, the the message from agent doesn't contains a valid JSON object, "
                      "cJSON error: '" +
                          std::string(data + at, size - at) + "'");
            return EVALUATE_WAIT;
        }
        postObject(200, nullptr, object);
        return EVALUATE_WAIT;
    }
    void OnServerReadError(const char* text, size_t length) override {
        postError(this, 3, -1, std::string(text, length));
    }
    Context_Evaluate_e OnServerWriteDone(const char*, size_t) override { return EVALUATE_WAIT; }
    void OnServerWriteError(const char*, size_t, const char* text, size_t length) override {
        postError(this, 3, -1, std::string(text, length));
    }
    void OnServerClose() override {
        if (reportClose)
            postError(this, 3, 0, "the application server closed the connection");
    }
    void OnServerUnknownEvent(const char* text, size_t length) override {
        postError(this, 3, -1, std::string(text, length));
    }

private:
    std::string hostCopy_;
};

class EchoSessionManager : public WDHS_Session_Manager_JSON {
public:
    EchoSessionManager(uint64_t pollTimeout, uint64_t idleLimit, uint64_t collectPeriod,
                       HTTP_Status_t* status)
        : WDHS_Session_Manager_JSON(nullptr, 0, pollTimeout), status_(status) {
        idleLimit_ = idleLimit;
        collectPeriod_ = collectPeriod;
    }
    JSON_Session_Ptr createSession(uint64_t owner, Context_Manager_t* manager) override {
        return std::static_pointer_cast<JSON_Session>(
            addSession(new EchoSession(manager, this, owner, status_)));
    }

private:
    HTTP_Status_t* status_;
};

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool watchStdin = true;
    uint64_t pollTimeout = 30;
    uint64_t idleLimit = 60;
    uint64_t collectPeriod = 180;
    std::string charset = "utf-8";
    int headTimeout = -1;
    int idleTimeout = -1;
    int wsSilence = HTTP_Parms::kDefaultWebSocketSilenceTimeout;
    int wsPong = HTTP_Parms::kDefaultWebSocketPongTimeout;
    size_t maxSessions = JSON_Session_Manager::kDefaultMaxSessions;
    size_t maxPerOrigin = JSON_Session_Manager::kDefaultMaxSessionsPerHolder;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--port" && more)
            port = std::atoi(argv[++i]);
        else if (a == "--polling-timeout" && more)
            pollTimeout = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--timeout" && more)
            idleLimit = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--garbage-timeout" && more)
            collectPeriod = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--head-timeout" && more)
            headTimeout = std::atoi(argv[++i]);
        else if (a == "--idle-timeout" && more)
            idleTimeout = std::atoi(argv[++i]);
        else if (a == "--ws-silence" && more)
            wsSilence = std::atoi(argv[++i]);
        else if (a == "--ws-pong" && more)
            wsPong = std::atoi(argv[++i]);
        else if (a == "--charset" && more)
            charset = argv[++i];
        else if (a == "--agent" && more) {
            std::string target = argv[++i];
            size_t colon = target.rfind(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "json_echo_server: --agent HOST:PORT\n");
                return 2;
            }
            agentHost = target.substr(0, colon);
            agentPort = std::atoi(target.c_str() + colon + 1);
        } else if (a == "--workdir" && more) {
            // The library log ("log_*.txt") is written there.
            if (::chdir(argv[++i]) != 0) {
                std::perror("chdir");
                return 2;
            }
        } else if (a == "--max-sessions" && more) {
            maxSessions = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--max-per-origin" && more) {
            maxPerOrigin = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--report-close") {
            reportClose = true;
        } else if (a == "--no-stdin")
            watchStdin = false;
        else {
            std::fprintf(stderr, "json_echo_server: unknown argument %s\n", a.c_str());
            return 2;
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    HTTP_Parms parms;
    parms.hostName = std::string("vo-test");
    parms.charset = charset;
    char root[] = "/tmp/vo_json_root_XXXXXX";
    if (::mkdtemp(root) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    HTTP_Site* site = parms.sites.addSite("/", std::string(root) + "/", "index.html", nullptr);
    parms.dynamicRequests.add("/ajax", "*", site);
    if (headTimeout >= 0)
        parms.requestHeadTimeout = static_cast<uint32_t>(headTimeout);
    if (idleTimeout >= 0)
        parms.keepAliveTimeout = static_cast<uint32_t>(idleTimeout);
    parms.webSocketSilenceTimeout = static_cast<uint32_t>(wsSilence);
    parms.webSocketPongTimeout = static_cast<uint32_t>(wsPong);

    Logical_Protocols_Parms browser;
    browser.addHTTP(&parms);
    Logical_Protocols_Parms agents;
    agents.addWebSocket(&parms);

    // The sessions outlive the engine, whose manager refers to them.
    auto sessions =
        std::make_unique<EchoSessionManager>(pollTimeout, idleLimit, collectPeriod, parms.status);
    Zvn_Engine_t engine;
    auto* manager =
        engine.makeManager<WDHS_Context_Manager_JSON>(sessions.get(), parms.status, &agents);
    sessions->setMaxSessions(maxSessions);
    sessions->setMaxSessionsPerHolder(maxPerOrigin);
    if (!sessions->start()) {
        std::fprintf(stderr, "json_echo_server: the session manager did not start\n");
        return 1;
    }
    int rc = -1;
    for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
        int tryPort = port > 0 ? port : platform::pick_free_tcp_port().port;
        rc = manager->start(tryPort, 0, &browser);
        if (rc == 0)
            port = tryPort;
        else if (port > 0 && attempt == 0)
            break;
    }
    if (rc != 0) {
        std::fprintf(stderr, "json_echo_server: start failed: %d\n", rc);
        return 1;
    }
    std::printf("port %d\n", port);
    std::fflush(stdout);

    // The standard input's reader outlives main's use of the session manager:
    // it asks for the passes under this lock, and main takes the manager away
    // under it before the manager goes.
    struct Passes_Source_s {
        std::mutex lock;
        Session_Manager_t* sessions = nullptr;
    };
    auto passesSource = std::make_shared<Passes_Source_s>();
    passesSource->sessions = sessions.get();
    if (watchStdin) {
        std::thread([source = passesSource] {
            // The line "passes" is answered "passes N": the collection passes run so far.
            char buf[256];
            std::string pending;
            ssize_t n;
            while ((n = ::read(0, buf, sizeof buf)) > 0) {
                pending.append(buf, static_cast<size_t>(n));
                for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    if (pending.compare(0, end, "passes") == 0) {
                        std::lock_guard<std::mutex> guard(source->lock);
                        if (source->sessions == nullptr)
                            break;
                        std::printf("passes %lld\n",
                                    static_cast<long long>(source->sessions->collectPasses()));
                        std::fflush(stdout);
                    }
                    pending.erase(0, end + 1);
                }
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    {
        std::lock_guard<std::mutex> guard(passesSource->lock);
        passesSource->sessions = nullptr;
    }

    // The sessions go first: they close their connections through the manager.
    sessions->stop();
    std::thread([&engine] { engine.stop(); }).join();
    engine.shutdown();
    ::rmdir(root);
    return 0;
}
