// The service program's browser session, black box: the real program runs in
// console mode in a runtime folder of its own, a browser speaks the JSON
// session protocol to it over HTTP, and agents answer behind it: a python
// websockets agent as a remote agent (type 3), and the fake agent program as a
// program agent (type 1) that the service starts itself.
#include "tests/vantrel_orvask_service/svc_test_util.h"

#include "platform/text.h"
#include "support/chromium.h"
#include "support/files.h"
#include "support/other_user.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ifaddrs.h>
#include <regex>

using namespace svc_test;

namespace {

const char* const kOkDescription =
    "The request is OK (this is the standard response for successful HTTP requests)";

// A text matched literally inside a regular expression.
std::string lit(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// The connect error of the agent connection, whatever the error code.
const std::string kConnectFailure =
    lit("error on connect request to application server, status: ") + "-?[0-9]+";

std::string printed(const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

// The python websockets agent (ws_agent.py) on an ephemeral port; it logs every
// message that reaches it, and "#open" / "#closed" for each connection.
// Starts one of the python peers of this folder and reads the port that its
// first line announces ("... port N"); 0 when it did not start or say so.
int startPythonPeer(ChildProcess& child, const std::string& script,
                    const std::vector<std::string>& args) {
    std::vector<std::string> all{sourceDir() + "/tests/vantrel_orvask_service/" + script};
    all.insert(all.end(), args.begin(), args.end());
    if (!child.start("/usr/bin/python3", all, programOptions({}, "")) ||
        !child.wait_for_output("\n", 20000))
        return 0;
    const size_t at = child.output().find("port ");
    return at == std::string::npos ? 0 : std::atoi(child.output().c_str() + at + 5);
}

class WsAgent {
public:
    WsAgent() = default;
    WsAgent(const WsAgent&) = delete;
    WsAgent& operator=(const WsAgent&) = delete;
    ~WsAgent() {
        child_.close_input();
        child_.exit_code(10000);
    }

    // On the given port, else on an ephemeral one; messages up to maxMessage
    // bytes (0: the agent's own bound, 1 MiB).
    bool start(const std::string& logPath, int onPort = 0, size_t maxMessage = 0) {
        log_ = logPath;
        std::vector<std::string> args{logPath};
        if (onPort != 0 || maxMessage != 0)
            args.push_back(onPort != 0 ? std::to_string(onPort) : "");
        if (maxMessage != 0)
            args.push_back(std::to_string(maxMessage));
        port = startPythonPeer(child_, "ws_agent.py", args);
        return port > 0;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(log_));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // The texts that reached the agent, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.empty() || line[0] == '#')
                continue;
            cJSON* text = cJSON_Parse(line.c_str());
            if (cJSON_IsString(text))
                out.emplace_back(text->valuestring);
            cJSON_Delete(text);
        }
        return out;
    }
    size_t count(const std::string& marker) const {
        size_t n = 0;
        for (const auto& line : lines())
            n += line == marker;
        return n;
    }
    bool waitMessages(size_t n) const {
        return eventually([&] { return messages().size() >= n; }, 20000);
    }

    int port = 0;

private:
    ChildProcess child_;
    std::string log_;
};

// The program in console mode; "quit" ends it.
class Service {
public:
    explicit Service(Runtime& rt) : rt_(rt) {}
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service() { stop(); }

    // Writes the configuration with the extra sections and starts the program;
    // true once it reads commands (its server and its agents have started).
    bool start(const std::string& sections, const std::vector<std::string>& env = {}) {
        rt_.writeIni(sections);
        std::vector<std::string> all = rt_.env();
        all.insert(all.end(), env.begin(), env.end());
        if (!child_.start(rt_.program, {"-d"}, programOptions(all)))
            return false;
        running_ = true;
        if (child_.wait_for_output("Enter command:", 60000))
            return true;
        ADD_FAILURE() << "the program did not come to its commands; output:\n"
                      << child_.output() << "\nerrors:\n"
                      << child_.errors();
        return false;
    }
    void stop() {
        if (!running_)
            return;
        running_ = false;
        child_.write("quit\n");
        child_.close_input();
        if (child_.exit_code(30000) < 0)
            child_.kill_and_reap(SIGKILL);
    }
    ChildProcess& child() { return child_; }

private:
    Runtime& rt_;
    ChildProcess child_;
    bool running_ = false;
};

// An agent that takes every TCP connection in and closes it at once, before any
// WebSocket handshake; it counts the connections.
class HangUpAgent {
public:
    HangUpAgent() {
        port = listener_.port();
        if (port == 0)
            return;
        thread_ = std::thread([this] {
            for (int c; (c = listener_.accept()) >= 0;) {
                ::close(c);
                ++accepted;
            }
        });
    }
    ~HangUpAgent() {
        listener_.shutdown(); // the accept ends: the loop is over
        if (thread_.joinable())
            thread_.join();
    }
    HangUpAgent(const HangUpAgent&) = delete;
    HangUpAgent& operator=(const HangUpAgent&) = delete;

    int port = 0;
    std::atomic<int> accepted{0};

private:
    vo_test::LoopbackListener listener_;
    std::thread thread_;
};

// A program on an agent's port that takes connections in and never completes
// the WebSocket handshake (mute_agent.py): "silent" answers nothing, "half"
// sends a part of an answer's head. Its output has "open" for each connection
// and "closed" for each one that the other end closed.
class MuteAgent {
public:
    MuteAgent() = default;
    MuteAgent(const MuteAgent&) = delete;
    MuteAgent& operator=(const MuteAgent&) = delete;
    ~MuteAgent() { stop(); }

    bool start(const std::string& mode) {
        port = startPythonPeer(child_, "mute_agent.py", {mode});
        running_ = child_.pid() > 0;
        return port > 0;
    }
    // Until n lines "what" have come (at most 20 s).
    bool waitLines(const std::string& what, size_t n) {
        return eventually(
            [&] {
                child_.pump(50);
                return child_.count_output(what + "\n") >= n;
            },
            20000);
    }
    // Ends the program: its port is free once this returns.
    void stop() {
        if (!running_)
            return;
        running_ = false;
        child_.close_input();
        if (child_.exit_code(20000) < 0)
            child_.kill_and_reap(SIGKILL);
    }

    int port = 0;

private:
    ChildProcess child_;
    bool running_ = false;
};

// A hang-up before the handshake: the close, or the reset that the handshake met.
const std::string kHungUp = "(" +
                            lit("error, the application server closed the connection before the "
                                "WebSocket handshake was answered") +
                            "|" + lit("error on read request to application server, status: ") +
                            "[0-9]+)";

std::string remoteSection(const std::string& name, int port) {
    return "\r\n[" + name + "]\r\ntype=3\r\nport=" + std::to_string(port) +
           "\r\nipAddress=127.0.0.1\r\n";
}

// The fake agent's program, by the bare file name under which the service
// finds it beside itself (SessionTest puts it there).
std::string fakeAgentProgram() {
    return "vo_fake_agent";
}

// The lines of the fake agent's own log.
std::vector<std::string> fakeLog(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}
size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

// Checks an answer that carries the agent's echo of a request: "echo" holds the
// whole request, and the status of a queued reply follows.
void expectEcho(const Json& j, const std::string& sessionId) {
    ASSERT_TRUE(j.ok()) << j.text();
    EXPECT_EQ(j.code(), 200) << j.text();
    EXPECT_EQ(j.string("status", "description"), kOkDescription);
    EXPECT_EQ(j.string("echo", "action"), "execute") << j.text();
    EXPECT_EQ(j.string("echo", "session-id"), sessionId) << j.text();
}

// An error answer: its codes, and a "message" that is one whole line of the
// event log, ending with those codes and a text that matches textRegex.
void expectLoggedError(const Runtime& rt, const Json& j, int comCode, int retCode,
                       const std::string& textRegex) {
    ASSERT_TRUE(j.ok()) << j.text();
    EXPECT_EQ(j.code(), 200) << j.text();
    EXPECT_EQ(j.string("status", "description"), kOkDescription);
    EXPECT_EQ(j.number("conCode"), comCode) << j.text();
    EXPECT_EQ(j.number("retCode"), retCode) << j.text();
    const std::string message = j.string("message");
    const std::regex tail(
        ".*\\[KRVSvcSession\\.cpp:[0-9]+\\], comCode: " + std::to_string(comCode) +
        ", retCode: " + std::to_string(retCode) + ", message: " + textRegex);
    EXPECT_TRUE(std::regex_match(message, tail)) << message;
    const auto lines = rt.eventLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), message), lines.end())
        << "not a line of the event log: " << message;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(testBinDir() + "/vo_fake_agent",
                                   rt.dir + "/" + fakeAgentProgram(),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    Runtime rt;
};

// ------------------------------------------------------------------ relays

TEST_F(SessionTest, RequestsReachTheRemoteAgentOfTheFirstRequestWhole) {
    WsAgent agent;
    ASSERT_TRUE(agent.start(rt.dir + "/agent.log"));
    Service svc(rt);
    ASSERT_TRUE(svc.start(remoteSection("echo", agent.port) + remoteSection("other", freePort())));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());

    Json accepted =
        b.execute(R"("msgType":0,"agent":"echo","parameters":{"command":"first","n":[1,2]})");
    EXPECT_EQ(accepted.code(), 92) << accepted.text();
    {
        Json j = b.next();
        expectEcho(j, b.id());
        EXPECT_EQ(j.string("echo", "agent"), "echo");
        EXPECT_EQ(j.number("echo", "msgType"), 0);
        EXPECT_EQ(printed(j.at("echo", "parameters")), R"({"command":"first","n":[1,2]})");
        // The agent's object comes back as it was, with the status after it.
        ASSERT_NE(j.root()->child, nullptr);
        EXPECT_STREQ(j.root()->child->string, "echo");
        EXPECT_STREQ(cJSON_GetArrayItem(j.root(), cJSON_GetArraySize(j.root()) - 1)->string,
                     "status");
    }
    // The agent received the whole object, in the browser's order.
    ASSERT_TRUE(agent.waitMessages(1));
    {
        Json got(agent.messages()[0]);
        ASSERT_TRUE(got.ok()) << got.text();
        std::vector<std::string> names;
        for (cJSON* m = got.root()->child; m; m = m->next)
            names.emplace_back(m->string);
        EXPECT_EQ(names, (std::vector<std::string>{"action", "session-id", "msgType", "agent",
                                                   "parameters"}));
    }

    // Later requests need no "agent", and whatever "agent" says they go to the
    // agent of the session's connection.
    b.execute(R"("msgType":0,"parameters":{"command":"second"})");
    Json second = b.next();
    expectEcho(second, b.id());
    EXPECT_EQ(second.string("echo", "parameters", "command"), "second");
    EXPECT_EQ(second.at("echo", "agent"), nullptr);
    b.execute(R"("msgType":0,"agent":"other","parameters":{"command":"third"})");
    Json third = b.next();
    expectEcho(third, b.id());
    EXPECT_EQ(third.string("echo", "parameters", "command"), "third");

    // Every object the agent sends is queued: two answers, two polls, in order.
    b.execute(R"("msgType":0,"parameters":"twice")");
    Json part1 = b.next();
    Json part2 = b.next();
    EXPECT_EQ(part1.number("part"), 1) << part1.text();
    EXPECT_EQ(part2.number("part"), 2) << part2.text();

    // A text from the agent that is no JSON object is answered as an error,
    // and the connection stays.
    b.execute(R"("msgType":0,"parameters":"notjson")");
    expectLoggedError(rt, b.next(), 1, 4,
                      lit("error, the the message from agent doesn't contains a valid JSON "
                          "object, cJSON error: '") +
                          ".*" + lit("'"));
    b.execute(R"("msgType":0,"parameters":{"command":"after"})");
    Json after = b.next();
    expectEcho(after, b.id());
    EXPECT_EQ(after.string("echo", "parameters", "command"), "after");

    EXPECT_EQ(agent.count("#open"), 1u) << "one connection for the whole session";
    EXPECT_EQ(agent.messages().size(), 6u);

    // An agent that ends its connection while a request is in flight leaves
    // that request unanswered: the browser is told so instead of waiting for
    // ever, and the next request connects again by "agent".
    EXPECT_EQ(b.execute(R"("msgType":0,"parameters":"close")").code(), 92);
    expectLoggedError(rt, b.next(), 3, -1,
                      lit("Error on read message from local agent echo, error: the agent closed "
                          "the connection, a request relayed to it may be left unanswered"));
    b.execute(R"("msgType":0,"agent":"echo","parameters":"again")");
    Json again = b.next();
    expectEcho(again, b.id());
    EXPECT_EQ(again.string("echo", "parameters"), "again");
    EXPECT_EQ(agent.count("#open"), 2u);
}

TEST_F(SessionTest, RevisionRequestCarriesTheVersionsAsItsLastMember) {
    WsAgent agent;
    ASSERT_TRUE(agent.start(rt.dir + "/agent.log"));
    Service svc(rt);
    ASSERT_TRUE(svc.start(remoteSection("echo", agent.port)));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());

    const std::string revision = R"({"krv":{"svn":"299","date":"2018/02/05 11:14:10","bits":64},)"
                                 R"("ngcl":{"svn":"1982","date":"2018/01/27 14:10:26"}})";
    // The first request opens the connection, the second goes over it; a
    // "revision" of the browser's own does not survive as a second member.
    b.execute(R"("msgType":3,"agent":"echo","parameters":{"a":1})");
    b.execute(R"("revision":"mine","msgType":3)");
    for (int i = 0; i < 2; ++i) {
        Json j = b.next();
        expectEcho(j, b.id());
        EXPECT_EQ(printed(j.at("echo", "revision")), revision) << j.text();
    }
    ASSERT_TRUE(agent.waitMessages(2));
    for (const std::string& text : agent.messages()) {
        Json got(text);
        ASSERT_TRUE(got.ok()) << text;
        cJSON* last = cJSON_GetArrayItem(got.root(), cJSON_GetArraySize(got.root()) - 1);
        ASSERT_NE(last, nullptr);
        EXPECT_STREQ(last->string, "revision") << text;
        EXPECT_EQ(printed(last), revision);
        EXPECT_TRUE(cJSON_IsNumber(got.at("revision", "krv", "bits"))) << text;
        int members = 0;
        for (cJSON* m = got.root()->child; m; m = m->next)
            members += std::strcmp(m->string, "revision") == 0;
        EXPECT_EQ(members, 1) << text;
        EXPECT_EQ(got.number("msgType"), 3);
        EXPECT_EQ(got.string("session-id"), b.id());
    }
}

TEST_F(SessionTest, StopClosesTheAgentConnectionWithANoticeBeforeTheEnd) {
    WsAgent agent;
    ASSERT_TRUE(agent.start(rt.dir + "/agent.log"));
    Service svc(rt);
    ASSERT_TRUE(svc.start(remoteSection("echo", agent.port)));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    b.execute(R"("msgType":0,"agent":"echo")");
    expectEcho(b.next(), b.id());
    ASSERT_EQ(agent.count("#open"), 1u);

    Json stopped = b.stop();
    EXPECT_EQ(stopped.code(), 93) << stopped.text();
    Json notice = b.poll();
    EXPECT_EQ(notice.code(), 200) << notice.text();
    EXPECT_EQ(notice.number("conCode"), 0) << notice.text();
    EXPECT_EQ(notice.number("retCode"), 999) << notice.text();
    EXPECT_EQ(notice.string("message"), "the terminal session is stopping");
    Json end = b.poll();
    EXPECT_EQ(end.code(), 99) << end.text();
    EXPECT_EQ(end.string("status", "description"),
              "the session '" + b.id() + "' was gracefully stopped");
    EXPECT_TRUE(eventually([&] { return agent.count("#closed") == 1; }, 20000))
        << "the agent's connection stays open";
    // The session is freed once the write of its last notice has completed, which
    // may come a moment after the browser has read it; a stopped session drops
    // what it is still given.
    int last = 0;
    EXPECT_TRUE(eventually(
        [&] {
            last = b.execute(R"("msgType":4)").code();
            return last == 90;
        },
        20000))
        << "the stopped session still takes requests: " << last;
}

TEST_F(SessionTest, StopWithoutAgentConnectionSendsNoNotice) {
    Service svc(rt);
    ASSERT_TRUE(svc.start(""));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    EXPECT_EQ(b.stop().code(), 93);
    Json end = b.poll();
    EXPECT_EQ(end.code(), 99) << end.text();
}

// ------------------------------------------------------------------ configuration requests

TEST_F(SessionTest, ParametersAndAgentsAreAnsweredFromTheConfiguration) {
    Service svc(rt);
    // The program agent's program does not exist: its start fails, the lists stay.
    ASSERT_TRUE(svc.start(remoteSection("echo", freePort()) +
                          "\r\n[printer]\r\ntype=1\r\nprogram=vo_printer\r\n"
                          "group=2\r\ndisplayName=Labels printer\r\n"
                          "\r\n[scanner]\r\ntype=1\r\nprogram=vo_scanner\r\n"));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());

    b.execute(R"("msgType":4)");
    Json sections = b.next();
    ASSERT_TRUE(sections.ok()) << sections.text();
    EXPECT_EQ(sections.code(), 200);
    EXPECT_EQ(sections.number("conCode"), 0);
    EXPECT_EQ(sections.number("retCode"), 0);
    EXPECT_EQ(sections.number("msgType"), 4);
    EXPECT_EQ(sections.at("message"), nullptr);
    EXPECT_EQ(sections.string("parameters", "vantrel_orvask_service", "port"),
              std::to_string(rt.port));
    EXPECT_EQ(sections.string("parameters", "vantrel_orvask_service", "host_name"), "vo-test-host");
    EXPECT_EQ(printed(sections.at("parameters", "ContentTypes")),
              R"({"html":"text/html","jpg":"image/jpeg"})");
    EXPECT_EQ(sections.string("parameters", "echo", "ipAddress"), "127.0.0.1");
    EXPECT_EQ(sections.string("parameters", "printer", "group"), "2");
    std::vector<std::string> names;
    for (cJSON* s = sections.at("parameters")->child; s; s = s->next)
        names.emplace_back(s->string);
    EXPECT_EQ(names.size(), 5u);

    b.execute(R"("msgType":5)");
    Json agents = b.next();
    ASSERT_TRUE(agents.ok()) << agents.text();
    EXPECT_EQ(agents.code(), 200);
    EXPECT_EQ(agents.number("conCode"), 0);
    EXPECT_EQ(agents.number("retCode"), 0);
    EXPECT_EQ(agents.number("msgType"), 5);
    EXPECT_EQ(printed(agents.at("parameters")),
              R"({"printer":{"group":2,"displayName":"Labels printer"},)"
              R"("scanner":{"group":0,"displayName":""}})");
}

TEST_F(SessionTest, UpdateRewritesTheConfigurationAndTheServerHeaderFollows) {
    Service svc(rt);
    ASSERT_TRUE(svc.start(""));
    const std::string ini = rt.dir + "/vantrel_orvask_service.ini";
    HttpResponse page = http_request(rt.port, "GET", "/index.html");
    ASSERT_EQ(page.status(), 200);
    EXPECT_NE(page.head.find("\r\nServer: vo-test-host\r\n"), std::string::npos) << page.head;

    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    b.execute(R"("msgType":4)");
    Json current = b.next();
    ASSERT_TRUE(current.ok()) << current.text();
    cJSON* parameters = cJSON_Duplicate(current.at("parameters"), true);
    auto withHostName = [&](const char* value) {
        cJSON* main = cJSON_GetObjectItemCaseSensitive(parameters, "vantrel_orvask_service");
        cJSON_ReplaceItemInObjectCaseSensitive(main, "host_name", cJSON_CreateString(value));
        return "\"msgType\":1,\"parameters\":" + printed(parameters);
    };

    // Refused: a value with a line break; nothing is written.
    const std::string before = readFile(ini);
    b.execute(withHostName("vo\r\n[injected]"));
    expectLoggedError(rt, b.next(), 1, 5,
                      ".*" + lit("message: Invalid parameters, the value of key 'host_name' in "
                                 "section 'vantrel_orvask_service' holds a line break"));
    EXPECT_EQ(readFile(ini), before);
    // Refused: no "parameters" at all.
    b.execute(R"("msgType":1)");
    expectLoggedError(rt, b.next(), 1, 5, lit("Invalid JSON, the parameters is missing"));

    b.execute(withHostName("vo-renamed"));
    Json updated = b.next();
    ASSERT_TRUE(updated.ok()) << updated.text();
    EXPECT_EQ(updated.code(), 200);
    EXPECT_EQ(updated.number("conCode"), 0);
    EXPECT_EQ(updated.number("retCode"), 0);
    EXPECT_EQ(updated.string("message"), "parameters updated with success");
    EXPECT_NE(readFile(ini).find("host_name=vo-renamed"), std::string::npos) << readFile(ini);
    page = http_request(rt.port, "GET", "/index.html");
    ASSERT_EQ(page.status(), 200);
    EXPECT_NE(page.head.find("\r\nServer: vo-renamed\r\n"), std::string::npos) << page.head;
    // The next answer of the configuration shows the new value too.
    b.execute(R"("msgType":4)");
    Json after = b.next();
    EXPECT_EQ(after.string("parameters", "vantrel_orvask_service", "host_name"), "vo-renamed");
    cJSON_Delete(parameters);
}

// ------------------------------------------------------------------ errors

TEST_F(SessionTest, ErrorsAreAnsweredWithTheirWholeEventLogLine) {
    WsAgent agent;
    ASSERT_TRUE(agent.start(rt.dir + "/agent.log"));
    const int deadPort = freePort();
    HangUpAgent hangUp;
    ASSERT_GT(hangUp.port, 0);
    Service svc(rt);
    ASSERT_TRUE(svc.start(remoteSection("echo", agent.port) + remoteSection("dead", deadPort) +
                          remoteSection("hangup", hangUp.port)));

    struct Case {
        const char* what;
        std::string members;
        int comCode;
        int retCode;
        std::string text; // a regular expression
    };
    const std::vector<Case> cases = {
        {"no msgType", R"("agent":"echo")", 1, 6,
         lit("Invalid parameters, the msgType is missing")},
        {"msgType as text", R"("msgType":"0","agent":"echo")", 1, 5,
         lit("Invalid parameters, the msgType isn't numeric")},
        {"msgType null", R"("msgType":null)", 1, 5,
         lit("Invalid parameters, the msgType isn't numeric")},
        {"msgType 2", R"("msgType":2,"agent":"echo")", 1, 5,
         lit("Invalid parameters, unknown msgType: 2")},
        {"msgType 6", R"("msgType":6)", 1, 5, lit("Invalid parameters, unknown msgType: 6")},
        {"no agent", R"("msgType":0)", 1, 5, lit("Invalid parameters, the agent is missing")},
        {"agent not a text", R"("msgType":3,"agent":7)", 1, 5,
         lit("Invalid parameters, the agent is missing")},
        {"unknown agent", R"("msgType":0,"agent":"nobody")", 1, 5,
         lit("Invalid parameters, the agent nobody doesn't exists")},
        {"agent names match exactly", R"("msgType":3,"agent":"Echo")", 1, 5,
         lit("Invalid parameters, the agent Echo doesn't exists")},
        {"no parameters", R"("msgType":1)", 1, 5, lit("Invalid JSON, the parameters is missing")},
        {"agent answers no JSON", R"("msgType":0,"agent":"echo","parameters":"notjson")", 1, 4,
         lit("error, the the message from agent doesn't contains a valid JSON object, cJSON "
             "error: '") +
             ".*'"},
        {"agent answers too deep a JSON text", R"("msgType":0,"agent":"echo","parameters":"deep")",
         1, 4,
         lit("error, the message from agent is refused: nested too deeply, message size: 601")},
        {"remote agent refuses", R"("msgType":0,"agent":"dead")", 3, -1,
         lit("Error on connect to remote agent dead, ipAddress: 127.0.0.1, port " +
             std::to_string(deadPort) + ", message: ") +
             kConnectFailure},
        // A connection that ends before it is up is a failed connect too; its
        // request is not lost without an answer.
        {"remote agent hangs up before the handshake", R"("msgType":0,"agent":"hangup")", 3, -1,
         lit("Error on connect to remote agent hangup, ipAddress: 127.0.0.1, port " +
             std::to_string(hangUp.port) + ", message: ") +
             kHungUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionBrowser b(rt.port);
        ASSERT_TRUE(b.start());
        Json accepted = b.execute(c.members);
        EXPECT_EQ(accepted.code(), 92) << accepted.text();
        expectLoggedError(rt, b.next(), c.comCode, c.retCode, c.text);
        EXPECT_EQ(b.stop().code(), 93);
    }
    EXPECT_EQ(hangUp.accepted.load(), 1);
    // A remote agent is never restarted.
    for (const auto& line : rt.eventLines())
        EXPECT_EQ(line.find("Error on connect to local agent"), std::string::npos) << line;
    // The text that was no JSON is the raw data of its event.
    bool found = false;
    for (const auto& e : rt.events())
        if (!e.strings.empty() &&
            e.strings[0].find("doesn't contains a valid JSON object") != std::string::npos)
            found = std::string(e.data.begin(), e.data.end()) == "this is { not json";
    EXPECT_TRUE(found);
}

// The retry of a restarted agent follows its start-up probe at once, so a
// restarted program cannot close its listener between the two without a race:
// the restarted program takes the connection in and hangs up instead, which is
// a failed connect as well.
TEST_F(SessionTest, LocalAgentThatRefusesIsRestartedOnceThenAnswered) {
    const std::string fakeLogPath = rt.dir + "/fake.log";
    Service svc(rt);
    // The first fake agent lets the start-up probe in, then refuses everyone.
    ASSERT_TRUE(svc.start("\r\n[local]\r\ntype=1\r\nprogram=" + fakeAgentProgram() +
                              "\r\nfake=refuse_later\r\nrefuse_marker=" + rt.dir + "/refused\r\n",
                          {"VO_FAKE_AGENT_LOG=" + fakeLogPath}));
    ASSERT_TRUE(
        eventually([&] { return countPrefix(fakeLog(fakeLogPath), "closed local") == 1; }, 20000))
        << readFile(fakeLogPath);

    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    b.execute(R"("msgType":0,"agent":"local","parameters":{"a":1})");
    Json j = b.next(15);
    expectLoggedError(rt, j, 3, -1,
                      lit("Error on retry connect to local agent local, retries 2, message: ") +
                          kHungUp);
    const auto log = fakeLog(fakeLogPath);
    EXPECT_EQ(countPrefix(log, "start local"), 2u) << readFile(fakeLogPath);
    EXPECT_EQ(countPrefix(log, "closed local"), 1u) << readFile(fakeLogPath);
    // The refusal was logged, not answered.
    size_t firstRefusals = 0;
    const std::regex first(".*comCode: 3, retCode: -1, message: " +
                           lit("Error on connect to local agent local, retries 1, message: ") +
                           kConnectFailure);
    for (const auto& line : rt.eventLines())
        firstRefusals += std::regex_match(line, first);
    EXPECT_EQ(firstRefusals, 1u);
    // Nothing else was queued for the browser.
    Json quiet = b.poll();
    EXPECT_EQ(quiet.code(), 94) << quiet.text();
}

TEST_F(SessionTest, LocalAgentThatHangsUpBeforeTheHandshakeIsRestartedOnceThenAnswered) {
    const std::string fakeLogPath = rt.dir + "/fake.log";
    Service svc(rt);
    // The plain fake agent takes every connection in and closes it at once.
    ASSERT_TRUE(svc.start("\r\n[local]\r\ntype=1\r\nprogram=" + fakeAgentProgram() + "\r\n",
                          {"VO_FAKE_AGENT_LOG=" + fakeLogPath}));
    ASSERT_TRUE(
        eventually([&] { return countPrefix(fakeLog(fakeLogPath), "ready local") == 1; }, 20000))
        << readFile(fakeLogPath);

    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    b.execute(R"("msgType":0,"agent":"local")");
    Json j = b.next(15);
    expectLoggedError(rt, j, 3, -1,
                      lit("Error on retry connect to local agent local, retries 2, message: ") +
                          kHungUp);
    EXPECT_EQ(countPrefix(fakeLog(fakeLogPath), "start local"), 2u) << readFile(fakeLogPath);
    Json quiet = b.poll();
    EXPECT_EQ(quiet.code(), 94) << quiet.text();
}

// ------------------------------------------------------------------ program agents

class ProgramAgentTest : public SessionTest {
protected:
    std::string section() const {
        return "\r\n[printer]\r\ntype=1\r\nprogram=" + fakeAgentProgram() +
               "\r\nfake=websocket\r\nws_script=" + sourceDir() +
               "/tests/vantrel_orvask_service/ws_agent.py\r\nws_log=" + wsLog + "\r\n";
    }
    // The port and process id of the last "start printer <port> <pid>" line.
    std::pair<int, int> lastStart() const {
        std::pair<int, int> found{0, 0};
        for (const auto& line : fakeLog(fakeLogPath))
            if (line.rfind("start printer ", 0) == 0) {
                std::istringstream in(line.substr(14));
                in >> found.first >> found.second;
            }
        return found;
    }
    std::vector<std::string> agentMessages() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(wsLog));
        for (std::string line; std::getline(in, line);) {
            cJSON* text = cJSON_Parse(line.c_str());
            if (cJSON_IsString(text))
                out.emplace_back(text->valuestring);
            cJSON_Delete(text);
        }
        return out;
    }

    const std::string fakeLogPath = rt.dir + "/fake.log";
    const std::string wsLog = rt.dir + "/printer.log";
};

TEST_F(ProgramAgentTest, RequestsReachTheProgramAgentThatTheServiceStarted) {
    Service svc(rt);
    ASSERT_TRUE(svc.start(section(), {"VO_FAKE_AGENT_LOG=" + fakeLogPath}));
    ASSERT_TRUE(
        eventually([&] { return countPrefix(fakeLog(fakeLogPath), "ready printer") == 1; }, 20000))
        << readFile(fakeLogPath);

    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    b.execute(R"("msgType":0,"agent":"printer","parameters":{"job":1})");
    Json j = b.next();
    expectEcho(j, b.id());
    EXPECT_EQ(j.number("echo", "parameters", "job"), 1);
    b.execute(R"("msgType":3)");
    Json rev = b.next();
    expectEcho(rev, b.id());
    EXPECT_EQ(printed(rev.at("echo", "revision")),
              R"({"krv":{"svn":"299","date":"2018/02/05 11:14:10","bits":64},)"
              R"("ngcl":{"svn":"1982","date":"2018/01/27 14:10:26"}})");
    const auto messages = agentMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(Json(messages[0]).string("agent"), "printer");
    // Still the one program that the service started.
    EXPECT_EQ(countPrefix(fakeLog(fakeLogPath), "start printer"), 1u);
}

TEST_F(ProgramAgentTest, AProgramAgentThatIsGoneIsRestartedAndTheRequestStillArrives) {
    Service svc(rt);
    ASSERT_TRUE(svc.start(section(), {"VO_FAKE_AGENT_LOG=" + fakeLogPath}));
    ASSERT_TRUE(
        eventually([&] { return countPrefix(fakeLog(fakeLogPath), "ready printer") == 1; }, 20000))
        << readFile(fakeLogPath);
    const auto [port, pid] = lastStart();
    ASSERT_GT(pid, 0);
    // The agent dies; its python agent follows it and the port is let go.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(
        eventually([&, port = port] { return !vo_test::LoopbackSocket(port).connected(); }, 20000));

    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    b.execute(R"("msgType":0,"agent":"printer","parameters":{"job":2})");
    Json j = b.next(15);
    expectEcho(j, b.id());
    EXPECT_EQ(j.number("echo", "parameters", "job"), 2);
    EXPECT_EQ(countPrefix(fakeLog(fakeLogPath), "start printer"), 2u) << readFile(fakeLogPath);
    EXPECT_NE(lastStart().first, port);
    // The refusal was logged and not answered: the echo was the only message.
    const std::regex first(".*comCode: 3, retCode: -1, message: " +
                           lit("Error on connect to local agent printer, retries 1, message: ") +
                           kConnectFailure);
    size_t refusals = 0;
    for (const auto& line : rt.eventLines())
        refusals += std::regex_match(line, first);
    EXPECT_EQ(refusals, 1u);
    Json quiet = b.poll();
    EXPECT_EQ(quiet.code(), 94) << quiet.text();
}

// ------------------------------------------------------------------ configuration access

// An IPv4 address of this computer that is not a loopback one; empty when it
// has none.
std::string otherLocalAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return "";
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text))
            found = text;
    }
    ::freeifaddrs(list);
    return found;
}

bool isValidUtf8(const std::string& text) {
    return platform::valid_utf8(text) == text;
}

// The configuration request is a way to name the programs that the service
// starts: it is taken only from this computer, from the service's own page
// or a local tool, and only with names and values the file and the program
// can use as they are. A refusal changes nothing: neither the file, nor the
// running configuration, nor the agents.
class ConfigurationGuardTest : public ProgramAgentTest {
protected:
    void SetUp() override {
        ProgramAgentTest::SetUp();
        ini = rt.dir + "/vantrel_orvask_service.ini";
        marker = rt.dir + "/ran";
    }

    // The service running, a browser's session on it, and the configuration
    // (as msgType 4 lists it, and the file) before the test changes anything.
    void startService(const std::string& sections = "", const std::vector<std::string>& env = {}) {
        service_ = std::make_unique<Service>(rt);
        ASSERT_TRUE(service_->start(sections, env));
        session_ = std::make_unique<SessionBrowser>(rt.port);
        ASSERT_TRUE(session_->start());
        before = listing(*session_);
        file = readFile(ini);
    }

    // The configuration as msgType 4 lists it.
    std::string listing(SessionBrowser& b) {
        b.execute(R"("msgType":4)");
        Json j = b.next();
        return printed(j.at("parameters"));
    }
    // The listing with one member set (a null value removes it).
    static std::string with(const std::string& parameters, const std::string& section,
                            const std::string& key, cJSON* value) {
        cJSON* root = cJSON_Parse(parameters.c_str());
        cJSON* s = cJSON_GetObjectItemCaseSensitive(root, section.c_str());
        if (!s)
            s = cJSON_AddObjectToObject(root, section.c_str());
        cJSON_DeleteItemFromObjectCaseSensitive(s, key.c_str());
        if (value)
            cJSON_AddItemToObject(s, key.c_str(), value);
        std::string out = printed(root);
        cJSON_Delete(root);
        return out;
    }
    static std::string withHost(const std::string& parameters, const char* host) {
        return with(parameters, "vantrel_orvask_service", "host_name", cJSON_CreateString(host));
    }
    Json update(SessionBrowser& b, const std::string& parameters, const std::string& heads = "") {
        Json accepted = b.execute(R"("msgType":1,"parameters":)" + parameters, heads);
        EXPECT_EQ(accepted.code(), 92) << accepted.text();
        return b.next();
    }
    std::string origin(const std::string& host) const {
        return "Origin: http://" + host + ":" + std::to_string(rt.port) + "\r\n";
    }
    // A web server of the folder on the port of this computer; it logs the
    // requests that pages make to it.
    void serveFolder(ChildProcess& server, const std::string& folder, int port) {
        ASSERT_TRUE(server.start("/usr/bin/python3",
                                 {"-u", "-m", "http.server", std::to_string(port), "--bind",
                                  "127.0.0.1", "--directory", folder},
                                 programOptions({}, "")));
        ASSERT_TRUE(server.wait_for_output("Serving HTTP", 20000)) << server.errors();
    }
    // Opens the page in headless Chromium (with the extra arguments) until it
    // reports through a "GET /report?<what>" to the server; what it reported,
    // percent-decoded, or "" when no report came within 60 s.
    std::string reportOfPage(ChildProcess& server, const std::string& url,
                             const std::vector<std::string>& extra = {}) {
        const size_t seen = server.errors().size();
        ChildProcess browser;
        vo_test::ChildOptions quiet = programOptions({}, "");
        quiet.capture_errors = false;
        quiet.error_file = rt.dir + "/chromium.err";
        std::vector<std::string> args{
            "--headless=new",       "--no-sandbox",
            "--disable-gpu",        "--no-first-run",
            "--disable-extensions", "--disable-background-networking",
            "--disable-sync",       "--user-data-dir=" + rt.dir + "/profile"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        if (!browser.start(vo_test::chromium_path(), args, quiet))
            return "";
        // A report of this page: one that comes after what the server logged before.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server.errors().find("GET /report?", seen) == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            server.pump(100);
        browser.signal(SIGTERM);
        browser.exit_code(20000);
        const std::string& log = server.errors();
        const size_t at = log.find("GET /report?", seen);
        if (at == std::string::npos)
            return "";
        const size_t from = at + 12;
        const std::string encoded = log.substr(from, log.find(' ', from) - from);
        std::string text;
        for (size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '%' && i + 2 < encoded.size()) {
                text += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                text += encoded[i];
            }
        }
        return text;
    }

    std::string ini;
    std::string marker;
    std::unique_ptr<Service> service_;
    std::unique_ptr<SessionBrowser> session_;
    std::string before; // the configuration that startService found
    std::string file;
};

TEST_F(ConfigurationGuardTest, RefusedUpdatesChangeNeitherTheFileNorTheRunningConfiguration) {
    Service svc(rt);
    ASSERT_TRUE(svc.start(section(), {"VO_FAKE_AGENT_LOG=" + fakeLogPath}));
    ASSERT_TRUE(
        eventually([&] { return countPrefix(fakeLog(fakeLogPath), "ready printer") == 1; }, 20000))
        << readFile(fakeLogPath);
    const int agentPid = lastStart().second;
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    const std::string before = listing(b);
    const std::string file = readFile(ini);
    const std::string valid = withHost(before, "vo-renamed"); // a change that is fine as such

    // A new program agent whose program is a shell, given the configuration
    // file as its script: a key of it would run a command.
    auto newAgent = [&](const char* program) {
        std::string json = with(valid, "evil", "type", cJSON_CreateNumber(1));
        json = with(json, "evil", "program", cJSON_CreateString(program));
        return with(json, "evil", "$(touch " + marker + ")", cJSON_CreateString("1"));
    };
    const std::string denied = "Access denied, the parameters can be updated only from this "
                               "computer through the service's own page, peer: 127.0.0.1, origin: ";
    const std::string notBeside = "is invalid, no such program beside the service program";
    const std::string notBare =
        "is invalid, it must be the file name of a program beside the service program";
    struct Case {
        const char* what;
        std::string parameters;
        std::string heads;
        int retCode;
        std::string text; // the end of the message
    };
    const std::string port = std::to_string(rt.port);
    const std::vector<Case> cases{
        {"new section run by \"sh\" from PATH", newAgent("sh"), "", -1,
         "The value 'program' from section 'evil' " + notBeside},
        {"new section run by a shell's path", newAgent("/bin/sh"), "", -1,
         "The value 'program' from section 'evil' " + notBare},
        {"existing agent run by \"sh\"",
         with(valid, "printer", "program", cJSON_CreateString("sh")), "", -1,
         "The value 'program' from section 'printer' " + notBeside},
        {"existing agent out of the folder",
         with(valid, "printer", "program", cJSON_CreateString("../../../bin/sh")), "", -1,
         "The value 'program' from section 'printer' " + notBare},
        {"page of another site", valid, "Origin: http://evil.example\r\n", 5,
         denied + "http://evil.example"},
        {"another site through a name that begins alike", valid,
         "Origin: http://localhost:" + port + ".evil.example\r\n", 5,
         denied + "http://localhost:" + port + ".evil.example"},
        {"another port of this computer", valid,
         "Origin: http://localhost:" + std::to_string(rt.port + 1) + "\r\n", 5,
         denied + "http://localhost:" + std::to_string(rt.port + 1)},
        {"another scheme", valid, "Origin: https://localhost:" + port + "\r\n", 5,
         denied + "https://localhost:" + port},
        {"a page without origin", valid, "Origin: null\r\n", 5, denied + "null"},
        // Names that a resolver answers, whoever may speak for them on the
        // network: the configured host name too.
        {"the configured host name", valid, origin("vo-test-host"), 5,
         denied + "http://vo-test-host:" + port},
        {"a name under the host name", valid, origin("localhost.vo-test-host"), 5,
         denied + "http://localhost.vo-test-host:" + port},
        {"a name that ends like localhost", valid, origin("evillocalhost"), 5,
         denied + "http://evillocalhost:" + port},
        {"another IPv6 address", valid, origin("[::2]"), 5, denied + "http://[::2]:" + port},
        {"two origins", valid, origin("localhost") + "Origin: http://evil.example\r\n", 5,
         denied + "http://localhost:" + port},
        {"key name that starts a section",
         with(valid, "printer", "x]\r\n[evil]\r\ntype", cJSON_CreateString("1")), "", 5,
         "Invalid parameters, the key name 'x]\\r\\n[evil]\\r\\ntype' in section 'printer' is "
         "invalid"},
        {"key name with '='", with(valid, "printer", "program=sh;x", cJSON_CreateString("1")), "",
         5, "Invalid parameters, the key name 'program=sh;x' in section 'printer' is invalid"},
        {"empty section name", with(valid, "", "type", cJSON_CreateNumber(3)), "", 5,
         "Invalid parameters, the section name '' is invalid"},
        {"root path of the file system's root",
         with(valid, "vantrel_orvask_service", "root_path", cJSON_CreateString("/")), "", -1,
         "The value 'root_path' from section 'vantrel_orvask_service' is invalid, it must be an "
         "existing folder that is not the file system's root"},
        {"value cut at a NUL", withHost(before, "vo\\u0000[evil]"), "", 5,
         "Invalid parameters, a text holds a NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string parameters = c.parameters;
        // The NUL's escape stays as JSON text.
        const size_t nul = parameters.find("\\\\u0000");
        if (nul != std::string::npos)
            parameters.erase(nul, 1);
        Json j = update(b, parameters, c.heads);
        expectLoggedError(rt, j, 1, c.retCode, ".*" + lit(c.text));
        EXPECT_EQ(readFile(ini), file);
        EXPECT_EQ(listing(b), before);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The agent was neither stopped nor started again.
    const auto log = fakeLog(fakeLogPath);
    EXPECT_EQ(countPrefix(log, "start printer"), 1u) << readFile(fakeLogPath);
    EXPECT_EQ(countPrefix(log, "exit printer"), 0u) << readFile(fakeLogPath);
    EXPECT_EQ(::kill(agentPid, 0), 0);
    HttpResponse page = http_request(rt.port, "GET", "/index.html");
    EXPECT_NE(page.head.find("\r\nServer: vo-test-host\r\n"), std::string::npos) << page.head;
}

TEST_F(ConfigurationGuardTest, TheServicesOwnPageAndLocalToolsMayUpdate) {
    ASSERT_NO_FATAL_FAILURE(startService());
    SessionBrowser& b = *session_;
    const std::string port = std::to_string(rt.port);
    int n = 0;
    // A tool without a page, and the page opened under a name of this
    // computer that no resolver answers.
    for (const std::string& heads :
         {std::string(), origin("localhost"), origin("127.0.0.1"), origin("127.1.2.3"),
          origin("[::1]"), origin("x.localhost"), origin("a-1.b.LOCALHOST"),
          "Origin: HTTP://LOCALHOST:" + port + "\r\n"}) {
        SCOPED_TRACE(heads);
        const std::string host = "vo-host-" + std::to_string(++n);
        Json j = update(b, withHost(before, host.c_str()), heads);
        EXPECT_EQ(j.number("conCode"), 0) << j.text();
        EXPECT_EQ(j.string("message"), "parameters updated with success");
        EXPECT_NE(readFile(ini).find("host_name=" + host + "\r\n"), std::string::npos);
    }
}

TEST_F(ConfigurationGuardTest, AnUpdateFromAnotherComputerIsRefused) {
    const std::string address = otherLocalAddress();
    if (address.empty())
        GTEST_SKIP() << "no IPv4 address besides the loopback ones";
    ASSERT_NO_FATAL_FAILURE(startService());
    SessionBrowser& local = *session_;

    SessionBrowser remote(rt.port, address.c_str());
    ASSERT_TRUE(remote.start());
    Json j = update(remote, withHost(before, "vo-remote"));
    expectLoggedError(rt, j, 1, 5,
                      ".*" + lit("Access denied, the parameters can be updated only from this "
                                 "computer through the service's own page, peer: " +
                                 address + ", origin: none"));
    EXPECT_EQ(readFile(ini), file);
    EXPECT_EQ(listing(local), before);
    // Reading the configuration stays open to every client.
    remote.execute(R"("msgType":4)");
    EXPECT_EQ(printed(remote.next().at("parameters")), before);
}

// Every user of the computer reaches the loopback address: a tool of another
// user (a child run as nobody) that posts an update into a session is refused,
// also when it names the service's own page as its origin, and also when it
// closes its socket at once after sending. Such a socket belongs to no process
// any more, and once the close has been acknowledged the kernel lists it as
// root's: the request is staged to be read then, behind a session that is busy
// restarting a local agent (the slow fake agent's restart holds the session
// for seconds), for the plain close and for TCP_CORK, which sends the request
// and the end of the connection together.
TEST_F(ConfigurationGuardTest, AnUpdateFromAnotherLocalUserIsRefused) {
    if (!vo_test::can_act_as_other_user())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    // The fake agent takes every connection in and closes it at once: each
    // relayed request restarts it, and each start waits 3 s before it listens.
    ASSERT_NO_FATAL_FAILURE(startService("\r\n[local]\r\ntype=1\r\nprogram=" + fakeAgentProgram() +
                                             "\r\nfake=slow\r\nslow_ms=3000\r\n",
                                         {"VO_FAKE_AGENT_LOG=" + fakeLogPath}));
    SessionBrowser& b = *session_;
    const std::string body = json_test::request(
        "execute", b.id(), R"("msgType":1,"parameters":)" + withHost(before, "vo-other-user"));
    // Arguments: port, body, origin (may be empty), how the tool ends: "wait"
    // reads the answer and prints it, "close" closes at once after sending,
    // "cork" corks the socket, sends and closes at once.
    const std::string script =
        "import http.client,socket,sys\n"
        "port,body,origin,how=int(sys.argv[1]),sys.argv[2].encode(),sys.argv[3],sys.argv[4]\n"
        "h={'Content-Type':'application/json'}\n"
        "if origin: h['Origin']=origin\n"
        "if how=='wait':\n"
        "    c=http.client.HTTPConnection('127.0.0.1',port,timeout=20)\n"
        "    c.request('POST','/ajax',body,h)\n"
        "    print(c.getresponse().read().decode(),flush=True)\n"
        "else:\n"
        "    h['Host']='127.0.0.1:%d'%port\n"
        "    h['Content-Length']=str(len(body))\n"
        "    head='POST /ajax HTTP/1.1\\r\\n'+''.join('%s: %s\\r\\n'%f for f in h.items())\n"
        "    s=socket.create_connection(('127.0.0.1',port),timeout=20)\n"
        "    if how=='cork': s.setsockopt(socket.IPPROTO_TCP,socket.TCP_CORK,1)\n"
        "    s.sendall(head.encode()+b'\\r\\n'+body)\n"
        "    s.close()";
    const std::string ownPage = "http://localhost:" + std::to_string(rt.port);
    const struct {
        std::string origin;
        const char* how;
        const char* user; // as the refusal names it
    } cases[] = {
        {"", "wait", "65534"},         {ownPage, "wait", "65534"}, {"", "close", "unknown"},
        {ownPage, "close", "unknown"}, {"", "cork", "unknown"},    {ownPage, "cork", "unknown"},
    };
    size_t restarts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " " + c.how);
        const bool closesAtOnce = std::string(c.how) != "wait";
        if (closesAtOnce) {
            // The session is busy with the agent's restart until the new
            // instance is ready.
            ASSERT_EQ(b.execute(R"("msgType":0,"agent":"local")").code(), 92);
            ++restarts;
            ASSERT_TRUE(eventually(
                [&] { return countPrefix(fakeLog(fakeLogPath), "start local") == restarts + 1; },
                20000))
                << readFile(fakeLogPath);
        }
        vo_test::ChildProcess tool;
        ASSERT_TRUE(tool.start(
            vo_test::setpriv_program(),
            vo_test::as_other_user("/usr/bin/python3",
                                   {"-c", script, std::to_string(rt.port), body, c.origin, c.how}),
            "", false));
        ASSERT_EQ(0, tool.exit_code(30000)) << tool.output();
        Json refusal;
        if (closesAtOnce) {
            ASSERT_EQ(countPrefix(fakeLog(fakeLogPath), "ready local"), restarts)
                << "the tool ended after the session was free again: " << readFile(fakeLogPath);
            // The restart's own answer comes too, before or after the refusal.
            for (int i = 0; i < 2; ++i) {
                Json j = b.next(20);
                if (j.number("conCode") == 1)
                    refusal = std::move(j);
                else
                    EXPECT_EQ(j.number("conCode"), 3) << j.text();
            }
        } else {
            EXPECT_EQ(92, Json(tool.output()).code()) << tool.output();
            refusal = b.next();
        }
        expectLoggedError(rt, refusal, 1, 5,
                          ".*" + lit("Access denied, the parameters can be updated only by the "
                                     "user that runs the service or by root, peer: 127.0.0.1, "
                                     "user: " +
                                     std::string(c.user) +
                                     ", origin: " + (c.origin.empty() ? "none" : c.origin)));
        EXPECT_EQ(readFile(ini), file);
        EXPECT_EQ(listing(b), before);
    }
    // The same update from this (root's) tool goes through.
    Json j = update(b, withHost(before, "vo-own-user"));
    EXPECT_EQ(j.number("conCode"), 0) << j.text();
}

// The session protocol over one WebSocket, as a page of the given origin
// speaks it (ws_browser.py, python3-websockets): for each request (the members
// of an "execute"), the message that the poll after it took. The answers of
// the "execute" requests themselves are checked on the way.
std::vector<Json> overWebSocket(int port, const std::string& origin,
                                const std::vector<std::string>& requests) {
    ChildProcess c;
    const std::string script = sourceDir() + "/tests/vantrel_orvask_service/ws_browser.py";
    if (!c.start("/usr/bin/python3", {script, std::to_string(port), origin},
                 programOptions({}, ""))) {
        ADD_FAILURE() << "ws_browser.py did not start";
        return {};
    }
    for (const std::string& r : requests)
        c.write(r + "\n");
    c.close_input();
    EXPECT_EQ(c.exit_code(60000), 0) << c.output() << c.errors();
    std::vector<Json> answers;
    std::istringstream lines(c.output());
    std::string line;
    if (!std::getline(lines, line) || Json(line).code() != 91) {
        ADD_FAILURE() << "no session over the WebSocket: " << c.output() << c.errors();
        return answers;
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!std::getline(lines, line))
            break;
        EXPECT_EQ(Json(line).code(), 92) << line;
        if (!std::getline(lines, line))
            break;
        answers.emplace_back(line);
    }
    EXPECT_EQ(answers.size(), requests.size()) << c.output() << c.errors();
    return answers;
}

// A page of any origin may open the WebSocket and use the session as any
// page does; the configuration request over it follows the same rule as over
// HTTP: the upgrade request's peer and Origin stand for everything the
// connection carries.
TEST_F(ConfigurationGuardTest, AnUpdateOverAWebSocketFollowsTheSameRule) {
    ASSERT_NO_FATAL_FAILURE(startService());
    SessionBrowser& b = *session_;
    const std::string port = std::to_string(rt.port);
    const std::string update = R"({"msgType":1,"parameters":)" + withHost(before, "vo-ws") + "}";
    const std::string denied = "Access denied, the parameters can be updated only from this "
                               "computer through the service's own page, peer: 127.0.0.1, origin: ";

    for (const std::string& origin :
         {std::string("http://evil.example"), "http://127.0.0.1:" + std::to_string(rt.port + 1),
          std::string("null")}) {
        SCOPED_TRACE(origin);
        std::vector<Json> got =
            overWebSocket(rt.port, origin, {R"({"msgType":4})", update, R"({"msgType":5})"});
        ASSERT_EQ(got.size(), 3u);
        // Ordinary requests are answered to a page of any origin.
        EXPECT_EQ(printed(got[0].at("parameters")), before) << got[0].text();
        expectLoggedError(rt, got[1], 1, 5, ".*" + lit(denied + origin));
        EXPECT_EQ(got[2].number("msgType"), 5) << got[2].text();
        EXPECT_EQ(readFile(ini), file);
        EXPECT_EQ(listing(b), before);
    }
    HttpResponse page = http_request(rt.port, "GET", "/index.html");
    EXPECT_NE(page.head.find("\r\nServer: vo-test-host\r\n"), std::string::npos) << page.head;

    // The service's own page may.
    std::vector<Json> own =
        overWebSocket(rt.port, "http://127.0.0.1:" + port, {update, R"({"msgType":4})"});
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].number("conCode"), 0) << own[0].text();
    EXPECT_EQ(own[0].string("message"), "parameters updated with success");
    EXPECT_EQ(own[1].string("parameters", "vantrel_orvask_service", "host_name"), "vo-ws");
    EXPECT_NE(readFile(ini).find("host_name=vo-ws\r\n"), std::string::npos) << readFile(ini);
}

// The same attack from a real browser: a page served by another origin (a
// second server on another port of this computer) opens the WebSocket in
// headless Chromium, reads the configuration and sends it back changed.
TEST_F(ConfigurationGuardTest, APageOfAnotherOriginInChromiumCannotUpdate) {
    const std::string chromium = vo_test::chromium_path();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/setup-deps.sh installs it)";
    ASSERT_NO_FATAL_FAILURE(startService());
    SessionBrowser& b = *session_;

    // The other origin's page reports what it got through a request to its
    // own server, which logs it.
    const std::string site = rt.dir + "/othersite";
    std::filesystem::create_directories(site);
    writeFile(site + "/attack.html", R"(<!DOCTYPE html><html><body><script>
const report = (what) => fetch("/report?" + encodeURIComponent(JSON.stringify(what)));
const ws = new WebSocket("ws://127.0.0.1:)" +
                                         std::to_string(rt.port) + R"(/ajax");
let session = "", listing = null;
const send = (o) => ws.send(JSON.stringify(Object.assign({"session-id": session}, o)));
const execute = (o) => send(Object.assign({action: "execute"}, o));
const poll = () => send({action: "polling"});
const steps = [
  (m) => { session = m["session-id"]; execute({msgType: 4}); },
  (m) => poll(),
  (m) => {
    listing = m.parameters;
    listing.vantrel_orvask_service.host_name = "vo-chromium";
    execute({msgType: 1, parameters: listing});
  },
  (m) => poll(),
  (m) => report({listed: listing !== null, answer: m}),
];
ws.onopen = () => ws.send(JSON.stringify({action: "start"}));
ws.onmessage = (e) => { const step = steps.shift(); if (step) step(JSON.parse(e.data)); };
ws.onerror = () => report({error: "websocket"});
</script></body></html>)");
    const int sitePort = freePort();
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(serveFolder(server, site, sitePort));
    const std::string text =
        reportOfPage(server, "http://127.0.0.1:" + std::to_string(sitePort) + "/attack.html");
    Json report(text);
    ASSERT_TRUE(report.ok()) << text << server.errors();
    ASSERT_EQ(report.at("error"), nullptr) << text;
    EXPECT_TRUE(cJSON_IsTrue(report.at("listed"))) << text;
    const Json answer(printed(report.at("answer")));
    expectLoggedError(
        rt, answer, 1, 5,
        ".*" + lit("Access denied, the parameters can be updated only from this computer "
                   "through the service's own page, peer: 127.0.0.1, origin: http://127.0.0.1:" +
                   std::to_string(sitePort)));
    EXPECT_EQ(readFile(ini), file);
    EXPECT_EQ(listing(b), before);
    server.signal(SIGTERM);
    server.exit_code(20000);
}

// The host name is a name that whoever answers for it on the network (a
// search domain, LLMNR, mDNS) may serve a page under. Here Chromium resolves
// it to this computer: the service's own page, opened under it, reads the
// configuration but cannot change it; the same page opened under localhost can.
TEST_F(ConfigurationGuardTest, InChromiumThePageUnderTheHostNameCannotUpdateButUnderLocalhostCan) {
    const std::string chromium = vo_test::chromium_path();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/setup-deps.sh installs it)";
    ASSERT_NO_FATAL_FAILURE(startService());
    SessionBrowser& b = *session_;
    // The page reports what it got to a server of its own.
    const std::string sink = rt.dir + "/sink";
    std::filesystem::create_directories(sink);
    const int sinkPort = freePort();
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(serveFolder(server, sink, sinkPort));
    writeFile(rt.dir + "/www/update.html", R"(<!DOCTYPE html><html><body><script>
const report = (what) => fetch("http://127.0.0.1:)" +
                                               std::to_string(sinkPort) + R"(/report?" +
  encodeURIComponent(JSON.stringify(what)), {mode: "no-cors"});
const ajax = (o) => fetch("/ajax", {method: "POST", headers: {"Content-Type": "application/json"},
  body: JSON.stringify(o)}).then((r) => r.json());
(async () => {
  try {
    const id = (await ajax({action: "start"}))["session-id"];
    const call = async (o) => {
      await ajax(Object.assign({action: "execute", "session-id": id}, o));
      return ajax({action: "polling", "session-id": id});
    };
    const listing = (await call({msgType: 4})).parameters;
    listing.vantrel_orvask_service.host_name = "vo-from-" + location.hostname;
    report({answer: await call({msgType: 1, parameters: listing})});
  } catch (e) {
    report({error: String(e)});
  }
})();
</script></body></html>)");
    const std::string port = std::to_string(rt.port);

    const std::string refused = reportOfPage(server, "http://vo-test-host:" + port + "/update.html",
                                             {"--host-resolver-rules=MAP vo-test-host 127.0.0.1"});
    Json report(refused);
    ASSERT_TRUE(report.ok()) << refused << server.errors();
    ASSERT_EQ(report.at("error"), nullptr) << refused;
    expectLoggedError(
        rt, Json(printed(report.at("answer"))), 1, 5,
        ".*" + lit("Access denied, the parameters can be updated only from this computer "
                   "through the service's own page, peer: 127.0.0.1, origin: http://vo-test-host:" +
                   port));
    EXPECT_EQ(readFile(ini), file);
    EXPECT_EQ(listing(b), before);

    const std::string accepted = reportOfPage(server, "http://localhost:" + port + "/update.html");
    report = Json(accepted);
    ASSERT_TRUE(report.ok()) << accepted << server.errors();
    EXPECT_EQ(report.string("answer", "message"), "parameters updated with success") << accepted;
    EXPECT_NE(readFile(ini).find("host_name=vo-from-localhost\r\n"), std::string::npos);
    server.signal(SIGTERM);
    server.exit_code(20000);
}

// The host name is the configuration's text, shown as text in every error page.
TEST_F(ConfigurationGuardTest, TheHostNameIsTextInTheErrorPages) {
    Service svc(rt);
    ASSERT_TRUE(svc.start(""));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    Json j = update(b, withHost(listing(b), "a<b>c"));
    ASSERT_EQ(j.string("message"), "parameters updated with success") << j.text();
    HttpResponse page = http_request(rt.port, "GET", "/missing.html");
    EXPECT_EQ(page.status(), 404);
    EXPECT_EQ(page.body.find("a<b>c"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<title>a&lt;b&gt;c- Error report</title>"), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("<h3>Server: a&lt;b&gt;c</h3>"), std::string::npos) << page.body;
}

// Texts that the configuration holds or that an agent sends are answered as
// valid UTF-8, whatever bytes they were.
TEST_F(SessionTest, AgentAndConfigurationTextsAreAnsweredAsUtf8) {
    WsAgent agent;
    ASSERT_TRUE(agent.start(rt.dir + "/agent.log"));
    Service svc(rt);
    ASSERT_TRUE(svc.start(remoteSection("echo", agent.port) +
                          "\r\n[printer]\r\ntype=1\r\nprogram=vo_printer\r\n"
                          "displayName=caf\xe9 \xff\r\nn\xe9=1\r\n"));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    const std::string replacement = "\xEF\xBF\xBD";

    b.execute(R"("msgType":4)");
    Json sections = b.next();
    EXPECT_TRUE(isValidUtf8(sections.text())) << sections.text();
    EXPECT_EQ(sections.string("parameters", "printer", "displayName"),
              "caf" + replacement + " " + replacement);
    EXPECT_EQ(sections.string("parameters", "printer", ("n" + replacement).c_str()), "1");
    b.execute(R"("msgType":5)");
    Json agents = b.next();
    EXPECT_TRUE(isValidUtf8(agents.text())) << agents.text();
    EXPECT_EQ(agents.string("parameters", "printer", "displayName"),
              "caf" + replacement + " " + replacement);

    b.execute(R"("msgType":0,"agent":"echo","parameters":"latin1")");
    Json echoed = b.next();
    EXPECT_TRUE(isValidUtf8(echoed.text())) << echoed.text();
    EXPECT_EQ(echoed.string("echo"), "caf" + replacement);
    EXPECT_EQ(echoed.number(("na" + replacement + "me").c_str()), 1) << echoed.text();
}

// A killed service and a killed agent leave their named objects and a
// half-written configuration behind; the next start takes them away, and a
// clean stop leaves nothing.
TEST_F(ProgramAgentTest, LeftoversOfAKilledServiceAreRemovedAtTheNextStart) {
    const std::string ipc = rt.state + "/ipc/global/";
    auto agentObjects = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(ipc, ec))
            if (e.path().filename().string().rfind("KRV_printer", 0) == 0)
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    int port = 0;
    {
        Service svc(rt);
        ASSERT_TRUE(svc.start(section(), {"VO_FAKE_AGENT_LOG=" + fakeLogPath}));
        ASSERT_TRUE(eventually(
            [&] { return countPrefix(fakeLog(fakeLogPath), "ready printer") == 1; }, 20000))
            << readFile(fakeLogPath);
        const auto [agentPort, agentPid] = lastStart();
        port = agentPort;
        svc.child().kill_and_reap(SIGKILL);
        ASSERT_EQ(::kill(agentPid, SIGKILL), 0);
        ASSERT_TRUE(eventually([&, pid = agentPid] { return ::kill(pid, 0) != 0; }, 20000));
    }
    ASSERT_TRUE(std::filesystem::exists(ipc + "KRV_printer_" + std::to_string(port)));
    ASSERT_TRUE(std::filesystem::exists(ipc + "KRV_printer"));
    const std::string halfWritten = rt.dir + "/vantrel_orvask_service.ini.Kq3zP0";
    writeFile(halfWritten, "[vantrel_orvask_service]\r\nhost_na");

    Service svc(rt);
    // The section as it was: start() writes the configuration again.
    ASSERT_TRUE(svc.start(section(), {"VO_FAKE_AGENT_LOG=" + fakeLogPath}));
    ASSERT_TRUE(
        eventually([&] { return countPrefix(fakeLog(fakeLogPath), "ready printer") == 2; }, 20000))
        << readFile(fakeLogPath);
    EXPECT_FALSE(std::filesystem::exists(ipc + "KRV_printer_" + std::to_string(port)));
    EXPECT_FALSE(std::filesystem::exists(halfWritten));
    const int newPort = lastStart().first;
    EXPECT_EQ(agentObjects(),
              (std::vector<std::string>{"KRV_printer", "KRV_printer_" + std::to_string(newPort)}));
    svc.stop();
    EXPECT_TRUE(eventually([&] { return agentObjects().empty(); }, 20000))
        << ::testing::PrintToString(agentObjects());
}

// ------------------------------------------------------------------ logs

// Texts of requests reach the event log, the console and the library log:
// their line breaks are escaped, so a request cannot write a line of its own,
// and what is echoed back in JSON is valid UTF-8.
TEST_F(SessionTest, RequestsCannotForgeLogLines) {
    Service svc(rt);
    ASSERT_TRUE(svc.start(""));
    const std::string forged = "2030-01-01 00:00:00, vantrel_orvask_service(1), FORGED";
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());

    b.execute(R"("msgType":0,"agent":"nobody\r\n)" + forged + "\"");
    Json j = b.next();
    expectLoggedError(
        rt, j, 1, 5,
        lit("Invalid parameters, the agent nobody\\r\\n" + forged + " doesn't exists"));
    // Invalid UTF-8 of a request is answered as valid UTF-8.
    HttpResponse raw = http_request(rt.port, "POST", "/ajax",
                                    "{\"action\":\"execute\",\"session-id\":\"" + b.id() +
                                        "\",\"msgType\":0,\"agent\":\"bad\xff\xfe\x80name\"}");
    EXPECT_EQ(Json(raw.body).code(), 92);
    HttpResponse answer = http_request(rt.port, "POST", "/ajax",
                                       R"({"action":"polling","session-id":")" + b.id() + "\"}");
    EXPECT_TRUE(isValidUtf8(answer.body)) << answer.body;
    Json invalid(answer.body);
    EXPECT_NE(invalid.string("message").find("bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDname"),
              std::string::npos)
        << answer.body;
    HttpResponse unknown = http_request(rt.port, "POST", "/ajax",
                                        "{\"action\":\"polling\",\"session-id\":\"\xC3\x28\"}");
    EXPECT_TRUE(isValidUtf8(unknown.body)) << unknown.body;
    EXPECT_EQ(Json(unknown.body).code(), 90) << unknown.body;
    // A body that is no JSON reaches the library log.
    http_request(rt.port, "POST", "/ajax", "{\n" + forged + "\r\n" + forged);
    svc.stop();

    for (const auto& line : rt.eventLines()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_TRUE(isValidUtf8(line)) << line;
    }
    // The console's copy of the event log.
    std::istringstream console(svc.child().errors());
    for (std::string line; std::getline(console, line);)
        EXPECT_NE(line.rfind(forged, 0), 0u) << line;
    // The library log: no line of its own begins with the forged text.
    size_t logs = 0;
    for (const auto& e : std::filesystem::directory_iterator(rt.dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("log_", 0) != 0)
            continue;
        ++logs;
        const std::string text = readFile(e.path().string());
        // The log keeps a short excerpt from where the parser stopped, a
        // character into the forged line.
        EXPECT_NE(text.find(forged.substr(1)), std::string::npos) << "the request was not logged";
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            EXPECT_NE(line.rfind(forged, 0), 0u) << line;
    }
    EXPECT_EQ(logs, 1u);
}

} // namespace

// ------------------------------------------------------------------ bounds

// The agent's answers count against the session's queue: requests whose
// answers could cross its bound are refused (429); answers that cross it all
// the same (here each request is answered twice) are refused with one notice
// and the agent connection ends; nothing that was queued is lost, and a
// normal session is served throughout.
TEST_F(SessionTest, AgentAnswersCountAgainstTheSessionsQueue) {
    constexpr int kQueueFull = 7; // the retCode of a full queue
    WsAgent agent;
    ASSERT_TRUE(agent.start(""));
    Service svc(rt);
    // The sanitizer's quarantine would keep what the service gives back.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ASSERT_TRUE(
        svc.start(remoteSection("echo", agent.port),
                  {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=4"}));
    SessionBrowser flood(rt.port);
    SessionBrowser normal(rt.port);
    ASSERT_TRUE(flood.start());
    ASSERT_TRUE(normal.start());
    flood.execute(R"("msgType":0,"agent":"echo","parameters":"warm")");
    expectEcho(flood.next(), flood.id());
    const pid_t pid = svc.child().pid();
    const long before = vo_test::status_kb(pid, "VmRSS");
    ASSERT_GT(before, 0);

    // Requests of 800 kB (the agent takes frames below 1 MiB), each echoed
    // twice: about 20 of them fill the bound of 32 MiB.
    const std::string pad(800 * 1000, 'p');
    int accepted = 0;
    for (int i = 0; i < 40; ++i) {
        Json j = flood.execute("\"msgType\":0,\"i\":" + std::to_string(i) +
                               ",\"parameters\":\"twice\",\"pad\":\"" + pad + "\"");
        if (j.code() == 92) {
            EXPECT_EQ(accepted, i) << "a request accepted after one was refused";
            ++accepted;
            continue;
        }
        ASSERT_EQ(j.code(), 429) << j.text().substr(0, 300);
        EXPECT_EQ(j.number("conCode"), 2);
        EXPECT_EQ(j.number("retCode"), kQueueFull);
        EXPECT_NE(j.string("message").find("queue of answers is full"), std::string::npos);
    }
    EXPECT_GE(accepted, 15);
    EXPECT_LT(accepted, 40);
    normal.execute(R"("msgType":4)");
    EXPECT_EQ(normal.next().number("msgType"), 4);
    EXPECT_LT(vo_test::status_kb(pid, "VmRSS") - before, 160 * 1024)
        << "kB held for 40 requests of 800 kB echoed twice";

    // The answers come out in order, then the one notice of the refusal.
    int answers = 0;
    bool noticed = false;
    while (answers < 2 * accepted && !noticed) {
        Json j = flood.next();
        ASSERT_EQ(j.code(), 200) << j.text().substr(0, 300);
        if (j.at("echo") != nullptr) {
            EXPECT_EQ(j.number("echo", "i"), answers / 2);
            EXPECT_EQ(j.number("part"), answers % 2 + 1);
            ++answers;
            continue;
        }
        noticed = true;
        EXPECT_EQ(j.number("conCode"), 2) << j.text();
        EXPECT_EQ(j.number("retCode"), kQueueFull);
        EXPECT_NE(j.string("message").find("the connection to it is closed"), std::string::npos)
            << j.text();
    }
    // The room held for each request's answers is close to their size: the
    // last answers may overflow the queue (then the notice ends them), or all
    // of them may fit. Either way none came out of order or was lost unsaid.
    EXPECT_TRUE(noticed || answers == 2 * accepted) << answers << " of " << 2 * accepted;
    EXPECT_GE(answers, std::min(30, 2 * accepted));
    // The session goes on: the next request connects again and is answered
    // (after the notice, when the last answer overflowed the queue).
    flood.execute(R"("msgType":0,"agent":"echo","parameters":"after")");
    Json after = flood.next();
    if (!noticed && after.at("echo") == nullptr && after.number("retCode") == kQueueFull)
        after = flood.next();
    expectEcho(after, flood.id());
    EXPECT_EQ(after.string("echo", "parameters"), "after");
}

// Sessions that sent requests of 7 MB and never polled took the service past
// 1.3 GB, far beyond its bound of 256 MiB, and it kept 685 MB once they had
// been collected, more after every round. Every copy of a request and of its
// answer is counted now: the requests beyond the bounds are refused (429, or
// 503 for a body the service cannot hold now), the resident memory stays
// within the bounds and their allowance during the flood, and goes back once
// the sessions are collected, round after round; a normal session is served
// throughout. Only a build without a sanitizer can show it (its allocator
// keeps what is freed): the test skips itself under one.
TEST_F(SessionTest, AFloodOfLargeRequestsStaysWithinTheMemoryBound) {
    if (vo_test::sanitized_build())
        GTEST_SKIP() << "resident memory means nothing under a sanitizer's allocator";
    constexpr size_t kPad = 7 * 1000 * 1000;
    WsAgent agent;
    ASSERT_TRUE(agent.start(rt.dir + "/agent.log", 0, 2 * kPad));
    // Sessions idle for 8 s are collected by a pass every second.
    rt.main["timeout"] = "8";
    rt.main["garbage_timeout"] = "1";
    Service svc(rt);
    ASSERT_TRUE(svc.start(remoteSection("echo", agent.port)));
    const pid_t pid = svc.child().pid();
    SessionBrowser warm(rt.port);
    ASSERT_TRUE(warm.start());
    warm.execute(R"("msgType":0,"agent":"echo","parameters":"warm")");
    expectEcho(warm.next(), warm.id());
    const long before = vo_test::status_kb(pid, "VmRSS");
    ASSERT_GT(before, 0);

    // What the bounds admit (the sessions' answers and the requests on their
    // way, and the bodies being received), and the allowance for what the
    // threads that handle a request or an answer hold meanwhile.
    constexpr long kBoundKb = (256 + 64) * 1024;
    constexpr long kAllowanceKb = 128 * 1024;
    const std::string pad(kPad, 'p');
    for (int round = 1; round <= 2; ++round) {
        constexpr int kSessions = 12;
        constexpr int kRequests = 5;
        // Idle sessions are collected between the rounds: each has its own.
        SessionBrowser normal(rt.port);
        ASSERT_TRUE(normal.start());
        std::vector<SessionBrowser> flood;
        for (int s = 0; s < kSessions; ++s) {
            flood.emplace_back(rt.port);
            ASSERT_TRUE(flood.back().start()) << round << " " << s;
        }
        std::atomic<bool> flooding{true};
        std::atomic<int> accepted{0}, refused{0}, unknown{0};
        std::vector<std::atomic<int>> sessionRefusals(kSessions);
        std::vector<std::thread> senders;
        for (int s = 0; s < kSessions; ++s)
            senders.emplace_back([&, s] {
                for (int i = 0; i < kRequests; ++i) {
                    json_test::Browser b(rt.port);
                    json_test::Reply r =
                        b.post(R"({"action":"execute","session-id":")" + flood[s].id() +
                                   R"(","msgType":3,"agent":"echo","pad":")" + pad + "\"}",
                               60000);
                    if (r.ok && r.code() == 92) {
                        ++accepted;
                    } else if (!r.ok || r.httpStatus == 429 || r.httpStatus == 503) {
                        // Refused; a body refused while it arrives ends its connection.
                        ++refused;
                        ++sessionRefusals[s];
                    } else if (++unknown == 1) {
                        ADD_FAILURE()
                            << "an answer that is neither 92 nor a refusal: " << r.httpStatus << " "
                            << r.body.substr(0, 300);
                    }
                }
            });
        // A normal session is served all along.
        std::atomic<int> served{0};
        std::thread normalClient([&] {
            while (flooding.load()) {
                Json j = normal.execute(R"("msgType":4)");
                if (j.code() != 92) {
                    ADD_FAILURE() << "the normal session was refused: " << j.text();
                    return;
                }
                if (normal.next().number("msgType") != 4) {
                    ADD_FAILURE() << "the normal session got no answer";
                    return;
                }
                ++served;
            }
        });
        long peak = 0;
        std::thread sampler([&] {
            while (flooding.load()) {
                peak = std::max(peak, vo_test::status_kb(pid, "VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        for (auto& t : senders)
            t.join();
        // The answers of the accepted requests arrive meanwhile.
        ASSERT_TRUE(eventually([&] { return served >= 3; }, 20000));
        flooding = false;
        normalClient.join();
        sampler.join();
        peak = std::max(peak, vo_test::status_kb(pid, "VmHWM"));

        EXPECT_EQ(unknown.load(), 0) << round;
        EXPECT_GT(accepted.load(), 0) << round;
        EXPECT_EQ(std::count_if(sessionRefusals.begin(), sessionRefusals.end(),
                                [](const std::atomic<int>& n) { return n.load() == 0; }),
                  0)
            << "round " << round << ": sessions took five requests of 7 MB, beyond their bound";
        EXPECT_LT(peak - before, kBoundKb + kAllowanceKb)
            << "kB at the peak of round " << round << ", " << accepted.load()
            << " requests accepted";

        // Once the sessions have been collected (the last of them idle, the
        // normal one, too), their memory is the system's again.
        EXPECT_TRUE(
            eventually([&] { return agent.count("#closed") == agent.count("#open"); }, 30000))
            << "round " << round << ": the sessions were not collected";
        long after = 0;
        EXPECT_TRUE(eventually(
            [&] {
                after = vo_test::status_kb(pid, "VmRSS");
                return after - before < 48 * 1024;
            },
            30000))
            << "kB held after round " << round << ": " << after - before;
        for (SessionBrowser& b : flood)
            EXPECT_EQ(b.poll().code(), 90) << "round " << round << ": a session was not collected";
    }
}

// Requests that wait for an agent connection whose handshake is not answered
// yet are held up to the queue's bound, each counted twice (its copy on the
// way and the room of its answer); later ones are refused (429), and the
// session is served throughout. The handshake's bound (start_agent_timeout)
// is far beyond the time these requests take.
TEST_F(SessionTest, RequestsWaitingForTheAgentConnectionAreBounded) {
    rt.main["start_agent_timeout"] = "600";
    const int port = freePort();
    PortBlocker silent(port); // takes connections in, never answers them
    ASSERT_TRUE(silent.ok());
    Service svc(rt);
    ASSERT_TRUE(svc.start(remoteSection("echo", port)));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());

    // Requests of 800 kB, each holding 1.6 MB: 20 of them fit 32 MiB.
    const std::string pad(800 * 1000, 'p');
    int accepted = 0;
    for (int i = 0; i < 24; ++i) {
        Json j = b.execute("\"msgType\":0,\"agent\":\"echo\",\"i\":" + std::to_string(i) +
                           ",\"parameters\":\"" + pad + "\"");
        if (j.code() == 92) {
            EXPECT_EQ(accepted, i) << "a request accepted after one was refused";
            ++accepted;
            continue;
        }
        EXPECT_EQ(j.number("conCode"), 2) << i;
        EXPECT_EQ(j.number("retCode"), 7) << i;
        EXPECT_NE(j.string("message").find("queue of answers is full"), std::string::npos) << i;
    }
    EXPECT_EQ(accepted, 20);
    b.execute(R"("msgType":4)");
    EXPECT_EQ(b.next().number("msgType"), 4);
}

// An agent's port where the handshake is taken in and never answered (or
// answered in part): the connect fails once start_agent_timeout (the bound of
// the handshake, 2 s here) has passed, as for an agent that cannot be
// reached; the connection is closed, each later request connects again, and
// the session is served by a proper agent on that port as soon as there is one.
TEST_F(SessionTest, AnAgentThatDoesNotAnswerTheHandshakeFailsTheConnectInTime) {
    rt.main["start_agent_timeout"] = "2";
    for (const char* mode : {"silent", "half"}) {
        SCOPED_TRACE(mode);
        MuteAgent mute;
        ASSERT_TRUE(mute.start(mode));
        const int port = mute.port;
        Service svc(rt);
        ASSERT_TRUE(svc.start(remoteSection("echo", port)));
        const pid_t pid = svc.child().pid();
        SessionBrowser b(rt.port);
        ASSERT_TRUE(b.start());
        const std::string failed =
            lit("Error on connect to remote agent echo, ipAddress: 127.0.0.1, port " +
                std::to_string(port) +
                ", message: error on connect request to application server, status: 121");

        int before = 0;
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(b.execute(R"("msgType":0,"agent":"echo","parameters":{"n":1})").code(), 92);
            // Polls of 2 s each: the bound and a wide margin.
            expectLoggedError(rt, b.next(10), 3, -1, failed);
            // The service closed its end of the connection.
            ASSERT_TRUE(mute.waitLines("closed", static_cast<size_t>(round)));
            if (round == 1)
                before = vo_test::open_descriptors(pid);
        }
        EXPECT_TRUE(mute.waitLines("open", 3));
        EXPECT_LE(vo_test::open_descriptors_within(pid, before, 5000), before);

        // The same port answers properly now: the next request reaches the agent.
        mute.stop();
        WsAgent agent;
        ASSERT_TRUE(agent.start(rt.dir + "/" + mode + ".log", port));
        b.execute(R"("msgType":0,"agent":"echo","parameters":{"n":2})");
        Json j = b.next(10);
        expectEcho(j, b.id());
        EXPECT_EQ(j.number("echo", "parameters", "n"), 2);
        Json quiet = b.poll();
        EXPECT_EQ(quiet.code(), 94) << quiet.text();
    }
}
