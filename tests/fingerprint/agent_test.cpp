// The fingerprint agent as a black box, with the real programs in a runtime
// folder of their own (both programs and the simulated reader library side by
// side, the service program's configuration with a "nitgen" section, a state
// root): the service program starts the agent through the service manager and
// a browser session drives the reader; the agent's lifetime follows the
// service program's run mutex; the agent's own start refusals and command line.
#include "fingerprint/agent_runtime.h"

#include "fingerprint/jpeg_check.h"
#include "platform/named_object.h"
#include "platform/reader_sim/reader_sim_control.h"
#include "platform/service_manager.h"
#include "support/files.h"
#include "support/chromium.h"
#include "support/other_user.h"
#include "support/port_holder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace svc_test;
using namespace agent_test;

// The notifications of one command as the browser's polls receive them.
struct Outcome {
    std::vector<std::string> deviceInfo; // 90s
    std::vector<std::string> frames;     // 91s
    std::string result;                  // the 99
    bool ended = false;
};

std::string fingerprintMember(const std::string& codingType, const std::string& value) {
    std::unique_ptr<cJSON, void (*)(cJSON*)> o(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(o.get(), "codingType", codingType.c_str());
    cJSON_AddStringToObject(o.get(), "value", value.c_str());
    char* text = cJSON_PrintUnformatted(o.get());
    std::string s(text);
    cJSON_free(text);
    return s;
}

// Relays one command through the session and polls until its 99 (or the bound).
Outcome runCommand(SessionBrowser& b, const std::string& command, const std::string& extra = "") {
    Outcome out;
    Json r = b.execute(R"("msgType":0,"agent":"nitgen","parameters":{"reqType":0,"command":")" +
                       command + "\"" + extra + "}");
    EXPECT_EQ(r.code(), 92) << r.text();
    const uint64_t end = nowMs() + 60000;
    while (nowMs() < end) {
        Json j = b.poll();
        if (j.code() == 94)
            continue;
        const int reqType = static_cast<int>(j.number("notification", "reqType"));
        if (reqType == 90)
            out.deviceInfo.push_back(j.text());
        else if (reqType == 91)
            out.frames.push_back(j.text());
        else if (reqType == 99) {
            out.result = j.text();
            out.ended = true;
            break;
        } else {
            ADD_FAILURE() << "unexpected answer: " << j.text();
            break;
        }
    }
    EXPECT_TRUE(out.ended) << "no 99 for " << command;
    return out;
}

// Starts the service program in console mode; it starts the agent and waits
// until the agent has reported RUNNING (it logs that it listens before it does).
void startService(const AgentRuntime& rt, ChildProcess& svc, size_t starts = 1) {
    ASSERT_TRUE(rt.console(svc));
    ASSERT_TRUE(svc.wait_for_output("Enter command:\n", 60000)) << svc.output() << svc.errors();
    ASSERT_TRUE(rt.waitEvent(rt.listening(), starts, 30000));
    ASSERT_TRUE(eventually([&] { return agentRuns(rt); }, 30000));
}

// Installs the agent, then starts the service program as startService does.
void installAndStartService(const AgentRuntime& rt, ChildProcess& svc) {
    ASSERT_EQ(rt.runAgent({"-i"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(startService(rt, svc));
}

// ------------------------------------------------------------------ the whole road

TEST(AgentRoad, ABrowserSessionCapturesVerifiesAndMatchesThroughTheServiceProgram) {
    AgentRuntime rt;
    rt.writeAgentIni();
    DaemonGuard guard(rt, kAgent);
    ChildProcess svc;
    ASSERT_NO_FATAL_FAILURE(installAndStartService(rt, svc));
    EXPECT_TRUE(agentRuns(rt));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());

    // CAPTURE: the description, one 91 for each live frame (all naming one
    // file), then the template.
    Outcome capture = runCommand(b, "CAPTURE");
    ASSERT_TRUE(capture.ended);
    ASSERT_EQ(capture.deviceInfo.size(), 1u);
    Json info(capture.deviceInfo[0]);
    EXPECT_EQ(info.number("conCode"), 0);
    EXPECT_EQ(info.string("notification", "description"), "Nitgen v4.8") << info.text();
    ASSERT_EQ(capture.frames.size(), 3u);
    Json frame(capture.frames.back());
    EXPECT_EQ(frame.number("conCode"), 0) << frame.text();
    EXPECT_EQ(frame.number("notification", "width"), 260);
    EXPECT_EQ(frame.number("notification", "height"), 300);
    const std::string src = frame.string("notification", "src");
    for (const std::string& f : capture.frames)
        EXPECT_EQ(Json(f).string("notification", "src"), src);
    Json captured(capture.result);
    EXPECT_EQ(captured.number("conCode"), 0) << captured.text();
    EXPECT_EQ(captured.number("retCode"), 0);
    EXPECT_TRUE(Runtime::endsWith(captured.string("message"),
                                  ", vantrel_orvask_nitgen, Fingerprint successfully captured"))
        << captured.text();
    EXPECT_EQ(captured.string("notification", "fingerprint", "codingType"), "Z");
    const std::string rightIndex = captured.string("notification", "fingerprint", "value");
    ASSERT_FALSE(rightIndex.empty());

    // The preview loads from the service program's own port, a JPEG of the
    // reader's size.
    ASSERT_EQ(src.rfind("/temp/", 0), 0u) << src;
    HttpResponse image = http_request(rt.port, "GET", src);
    ASSERT_EQ(image.status(), 200) << image.head;
    EXPECT_NE(image.head.find("Content-Type: image/jpeg"), std::string::npos) << image.head;
    const std::string copy = rt.dir + "/preview.jpg";
    writeFile(copy, image.body);
    jpeg_check::Decoded decoded = jpeg_check::decode_file(copy);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.width, 260);
    EXPECT_EQ(decoded.height, 300);
    EXPECT_EQ(decoded.components, 1);
    // Its name carries 96 random bits beside the sequence numbers: a name
    // guessed from those alone finds nothing. The file and its folder are the
    // user's own.
    std::smatch name;
    ASSERT_TRUE(
        std::regex_match(src, name, std::regex(R"(/temp/([0-9]+)_([0-9]+)_[0-9a-f]{24}\.jpg)")))
        << src;
    for (const std::string& guess :
         {"/temp/" + name[1].str() + "_" + name[2].str() + ".jpg",
          "/temp/" + name[1].str() + "_" + name[2].str() + "_" + std::string(24, '0') + ".jpg"})
        EXPECT_EQ(http_request(rt.port, "GET", guess).status(), 404) << guess;
    struct stat st;
    if (::stat((rt.dir + "/www" + src).c_str(), &st) == 0) { // unless the cleaner took it
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ASSERT_EQ(::stat((rt.dir + "/www/temp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // VERIFY against the finger on the reader: valid; against another finger's
    // template: invalid.
    struct VerifyCase {
        const char* finger;
        int retCode;
        const char* text;
    } verifies[] = {
        {"right-index", 0, "fingerprint is valid"},
        {"left-thumb", 1, "fingerprint is invalid"},
    };
    for (const VerifyCase& v : verifies) {
        SCOPED_TRACE(v.finger);
        rt.writeScenario(std::string(kDefaultScenario) + "finger=" + v.finger + "\n");
        Outcome verify =
            runCommand(b, "VERIFY", ",\"fingerprint\":" + fingerprintMember("Z", rightIndex));
        ASSERT_TRUE(verify.ended);
        EXPECT_EQ(verify.deviceInfo.size(), 1u);
        EXPECT_EQ(verify.frames.size(), 3u);
        Json result(verify.result);
        EXPECT_EQ(result.number("conCode"), 0) << result.text();
        EXPECT_EQ(result.number("retCode"), v.retCode) << result.text();
        EXPECT_TRUE(Runtime::endsWith(result.string("message"), v.text)) << result.text();
        EXPECT_EQ(result.at("notification", "fingerprint"), nullptr);
    }

    // MATCH compares without capturing and stops at the first stored template
    // that matches: the second here, so the third is never compared.
    struct MatchCase {
        std::vector<std::string> stored;
        size_t compared;
        int retCode;
        const char* text;
    } matches[] = {
        {{"left-thumb", "right-index", "right-index"}, 2, 0, "fingerprint is valid"},
        {{"left-thumb", "middle"}, 2, 1, "fingerprint is invalid"},
    };
    uint64_t serial = 100;
    for (const MatchCase& m : matches) {
        SCOPED_TRACE(m.stored.size());
        std::string list = ",\"fingerprints\":[";
        for (size_t i = 0; i < m.stored.size(); ++i)
            list += (i ? "," : "") +
                    fingerprintMember("N", vo_reader_sim::make_template(m.stored[i], ++serial));
        list += "]";
        writeFile(rt.readerLog, "");
        Outcome match =
            runCommand(b, "MATCH", ",\"fingerprint\":" + fingerprintMember("Z", rightIndex) + list);
        ASSERT_TRUE(match.ended);
        EXPECT_EQ(match.frames.size(), 0u);
        Json result(match.result);
        EXPECT_EQ(result.number("conCode"), 0) << result.text();
        EXPECT_EQ(result.number("retCode"), m.retCode) << result.text();
        EXPECT_TRUE(Runtime::endsWith(result.string("message"), m.text)) << result.text();
        EXPECT_EQ(rt.readerCalls("VerifyMatch"), m.compared) << readFile(rt.readerLog);
    }

    // No reader: the 99 says why, and a reader plugged in again works at once.
    rt.writeScenario(std::string(kDefaultScenario) + "device=absent\n");
    Outcome absent = runCommand(b, "CAPTURE");
    ASSERT_TRUE(absent.ended);
    Json failed(absent.result);
    EXPECT_EQ(failed.number("conCode"), 2) << failed.text();
    EXPECT_EQ(failed.number("retCode"), 0x0101) << failed.text();
    EXPECT_TRUE(Runtime::endsWith(failed.string("message"),
                                  "Error when opening the device, driver return: DEVICE_OPEN_FAIL"))
        << failed.text();
    EXPECT_EQ(failed.at("notification", "fingerprint"), nullptr);
    rt.writeScenario(kDefaultScenario);
    Outcome again = runCommand(b, "CAPTURE");
    EXPECT_EQ(Json(again.result).number("conCode"), 0) << again.result;

    EXPECT_EQ(b.stop().code(), 93);
    // The service program's end ends the agent.
    ASSERT_TRUE(svc.write("quit\n"));
    EXPECT_EQ(svc.exit_code(60000), 0) << svc.errors();
    EXPECT_TRUE(eventually([&] { return agentStopped(rt); }, 30000));
    EXPECT_TRUE(rt.waitEvent(rt.stopped()));
    uninstallAgent(rt);
}

// ------------------------------------------------------------------ the agent's port

// The agent's port serves the service program alone: it listens on the
// loopback address only (a type-2 agent is reached at localhost), and every
// request that names a browser's origin (a scheme and "://", or "null"; the
// service program names its own address) is answered 403, a WebSocket upgrade included, also from a
// real browser.
TEST(AgentPort, OnlyTheServiceProgramIsServed) {
    AgentRuntime rt;
    rt.writeAgentIni();
    writeFile(rt.dir + "/www/page.html", "<html><body>a file of the agent's root</body></html>\n");
    DaemonGuard guard(rt, kAgent);
    ASSERT_EQ(rt.runAgent({"-i"}).status, 0);
    ChildProcess svc;
    ASSERT_NO_FATAL_FAILURE(startService(rt, svc));

    // Loopback only: 127.0.0.2 reaches any listener on every address, not this one.
    EXPECT_FALSE(refused(rt.agentPort));
    EXPECT_FALSE(vo_test::HttpClient(rt.agentPort, 5000, "127.0.0.2").connected());
    EXPECT_TRUE(vo_test::HttpClient(rt.port, 5000, "127.0.0.2").connected())
        << "the service program's own port listens on every address";

    // A program's request (without an Origin, or naming its own address as the
    // service program's client does): served. A page's (with a browser's
    // Origin): 403, whatever it asks.
    EXPECT_EQ(http_request(rt.agentPort, "GET", "/page.html").status(), 200);
    EXPECT_EQ(
        http_request(rt.agentPort, "GET", "/page.html", "", "Origin: 127.0.0.1:40000\r\n").status(),
        200);
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n";
    for (const std::string& origin :
         {std::string("http://evil.example"), "http://127.0.0.1:" + std::to_string(rt.port),
          std::string("null"), std::string("HTTPS://EVIL.example"), std::string("null null"),
          "127.0.0.1:" + std::to_string(rt.port) + " http://evil.example"}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(http_request(rt.agentPort, "GET", "/page.html", "", "Origin: " + origin + "\r\n")
                      .status(),
                  403);
        HttpResponse refusedUpgrade =
            http_request(rt.agentPort, "GET", "/", "", upgrade + "Origin: " + origin + "\r\n");
        EXPECT_EQ(refusedUpgrade.status(), 403) << refusedUpgrade.head;
    }

    // A page of another origin (one that the service program serves) opens a
    // WebSocket to the agent and fetches from it: both fail, and the reader is
    // never opened.
    const std::string browser = vo_test::chromium_path();
    if (browser.empty()) {
        ADD_FAILURE() << "chromium is needed for the page of another origin";
        return;
    }
    const std::string agent = "127.0.0.1:" + std::to_string(rt.agentPort);
    writeFile(
        rt.dir + "/www/other.html",
        "<html><body><script>\n"
        "window.outcome = null; const r = {ws: null, fetch: null};\n"
        "const done = () => { if (r.ws !== null && r.fetch !== null) window.outcome = r; };\n"
        "const ws = new WebSocket('ws://" +
            agent +
            "/');\n"
            "ws.onopen = () => { r.ws = 'open'; ws.send(JSON.stringify({msgType: 0, parameters:"
            " {reqType: 0, command: 'CAPTURE'}})); done(); };\n"
            "ws.onclose = () => { if (r.ws === null) r.ws = 'refused'; done(); };\n"
            "fetch('http://" +
            agent +
            "/page.html').then(x => x.text().then(t => {"
            " r.fetch = x.status + ' ' + t; done(); }))"
            ".catch(() => { r.fetch = 'blocked'; done(); });\n"
            "</script></body></html>\n");
    writeFile(rt.readerLog, "");
    ChildProcess driver;
    ASSERT_TRUE(driver.start(
        "/usr/bin/python3",
        {sourceDir() + "/tests/fingerprint/page_driver.py", "--probe", "window.outcome",
         "http://127.0.0.1:" + std::to_string(rt.port) + "/other.html", rt.dir + "/shots", browser},
        programOptions(rt.env(), "")));
    driver.close_input();
    ASSERT_EQ(driver.exit_code(3 * 60000), 0) << driver.output() << driver.errors();
    Json outcome(driver.output());
    EXPECT_EQ(outcome.string("probe", "ws"), "refused") << driver.output();
    const std::string fetched = outcome.string("probe", "fetch");
    EXPECT_TRUE(fetched == "blocked" || fetched.rfind("403 ", 0) == 0) << driver.output();
    EXPECT_EQ(fetched.find("a file of the agent's root"), std::string::npos) << driver.output();
    EXPECT_EQ(rt.readerCalls("OpenDevice"), 0u) << readFile(rt.readerLog);

    ASSERT_TRUE(svc.write("quit\n"));
    EXPECT_EQ(svc.exit_code(60000), 0) << svc.errors();
    EXPECT_TRUE(eventually([&] { return agentStopped(rt); }, 30000));
    uninstallAgent(rt);
}

// A program of another user that listens on a local agent's port before the
// agent does (so the agent cannot start) receives no request, and nothing it
// sends reaches the browser: the service program finds that the socket it
// reached is not its user's nor root's, reports it, and answers the browser as
// for an agent that does not answer. One such program keeps its connections
// (a WebSocket server); the other answers the handshake and a forged result in
// one segment and closes at once, so that its socket belongs to no process
// (and the kernel lists it as root's) by the time the answer is read.
TEST(AgentPort, AProgramOfAnotherUserOnTheAgentsPortGetsNothing) {
    if (!vo_test::can_act_as_other_user())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    const std::string forged = "the squatter's forged result";
    const struct {
        const char* what;
        const char* script;
        const char* user; // as the refusal names it (a regular expression)
        bool forges;      // the script takes the forged result to send
    } cases[] = {
        {"keeps its connections", "ws_agent.py", "65534", false},
        // Unknown once closed; a squatter held up between its send and its
        // close may still be seen holding its socket.
        {"answers and closes in one segment", "forging_agent.py", "(unknown|65534)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgentRuntime rt;
        rt.writeAgentIni();
        const std::string squatDir = vo_test::make_temp_dir("vo_squat_");
        ASSERT_FALSE(squatDir.empty());
        struct Cleanup {
            std::string dir;
            ~Cleanup() { vo_test::remove_tree(dir); }
        } cleanup{squatDir};
        ASSERT_EQ(::chmod(squatDir.c_str(), 0777), 0);
        const std::string squatLog = squatDir + "/log";
        const std::string forgedResult = R"({"conCode":0,"retCode":0,"msgType":2,"message":")" +
                                         forged + R"(","notification":{"reqType":99}})";
        std::vector<std::string> args{sourceDir() + "/tests/vantrel_orvask_service/" + c.script,
                                      squatLog, std::to_string(rt.agentPort)};
        if (c.forges)
            args.push_back(forgedResult);
        ChildProcess squatter;
        ASSERT_TRUE(squatter.start(vo_test::setpriv_program(),
                                   vo_test::as_other_user("/usr/bin/python3", args),
                                   programOptions({}, "")));
        ASSERT_TRUE(squatter.wait_for_output("port ", 20000)) << squatter.errors();

        DaemonGuard guard(rt, kAgent);
        ASSERT_EQ(rt.runAgent({"-i"}).status, 0);
        ChildProcess svc;
        ASSERT_TRUE(rt.console(svc));
        ASSERT_TRUE(svc.wait_for_output("Enter command:\n", 60000)) << svc.output() << svc.errors();
        SessionBrowser b(rt.port);
        ASSERT_TRUE(b.start());
        Json r = b.execute(
            R"("msgType":0,"agent":"nitgen","parameters":{"reqType":0,"command":"CAPTURE"})");
        EXPECT_EQ(r.code(), 92) << r.text();
        Json answer = b.next(30);
        const std::string why = "the program listening on port " + std::to_string(rt.agentPort) +
                                " is not of the user that runs the service, user: " + c.user;
        // The first connection reached the squatter and was refused; the
        // agent's restart then either meets the squatter again or cannot start
        // at all, since the squatter holds its port.
        const std::regex first(".*Error on connect to local agent nitgen, retries 1, message: " +
                               why);
        const auto lines = rt.eventLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return std::regex_match(l, first); }))
            << "no event line ends with: " << why;
        const std::string message = answer.string("message");
        if (answer.number("conCode") == 3) {
            EXPECT_TRUE(std::regex_match(
                message, std::regex(".*Error on retry connect to local agent nitgen, retries 2, "
                                    "message: " +
                                    why)))
                << answer.text();
        } else {
            EXPECT_EQ(answer.number("conCode"), 2) << answer.text();
            // The squatter holds the port: that is the cause the service program names.
            EXPECT_TRUE(
                Runtime::endsWith(message, "Agent 'nitgen', startup error, the "
                                           "program:'vantrel_orvask_nitgen' did not start "
                                           "the agent's service, exit code 1; its port " +
                                               std::to_string(rt.agentPort) +
                                               " is in use by another program (error 10048)"))
                << answer.text();
        }
        // Nothing else is queued: the forged result never reached the browser.
        Json quiet = b.poll();
        EXPECT_EQ(quiet.code(), 94) << quiet.text();
        EXPECT_EQ(answer.text().find(forged), std::string::npos) << answer.text();
        // The squatter saw connections, never a request.
        const std::string seen = readFile(squatLog);
        EXPECT_NE(seen.find("open"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("CAPTURE"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("reqType"), std::string::npos) << seen;
        EXPECT_EQ(rt.readerCalls("OpenDevice"), 0u);

        ASSERT_TRUE(svc.write("quit\n"));
        EXPECT_EQ(svc.exit_code(60000), 0) << svc.errors();
        squatter.close_input();
        squatter.exit_code(20000);
        uninstallAgent(rt);
    }
}

// ------------------------------------------------------------------ lifetime

TEST(AgentLifetime, ASecondInstanceRefusesAndTheAgentFollowsTheServiceProgram) {
    AgentRuntime rt;
    rt.writeAgentIni();
    DaemonGuard guard(rt, kAgent);
    ASSERT_EQ(rt.runAgent({"-i"}).status, 0);
    auto svc = std::make_unique<ChildProcess>();
    ASSERT_NO_FATAL_FAILURE(startService(rt, *svc));

    // A second agent process: the instance mutex is taken, it does not start.
    Result second = rt.runAgent({"-d"});
    EXPECT_EQ(second.status, 1);
    const std::string refusal = "there is another agent instance named 'Global\\KRV_nitgen'";
    // A console prints its reports on standard error.
    EXPECT_NE(second.err.find(refusal), std::string::npos) << second.err;
    EXPECT_NE(eventLine(rt, refusal).find("comCode: 2, retCode: 258"), std::string::npos)
        << eventLine(rt, refusal);
    EXPECT_TRUE(agentRuns(rt));
    EXPECT_FALSE(refused(rt.agentPort));

    // The service program dies: its run mutex is abandoned and the agent ends.
    svc->kill_and_reap(SIGKILL);
    const uint64_t killed = nowMs();
    EXPECT_TRUE(eventually([&] { return refused(rt.agentPort); }, 1000))
        << "the agent still listens a second after the service program died";
    EXPECT_TRUE(eventually([&] { return agentStopped(rt); }, 1000))
        << "the agent still runs a second after the service program died";
    const uint64_t ended = nowMs() - killed;
    EXPECT_TRUE(rt.waitEvent(rt.stopped()));
    EXPECT_TRUE(rt.waitEvent("service stopped"));
    RecordProperty("agent_end_ms", static_cast<int>(ended));

    // Started again, the service program starts the agent again, which works.
    svc = std::make_unique<ChildProcess>();
    ASSERT_NO_FATAL_FAILURE(startService(rt, *svc, 2));
    // It reports itself running once it listens; on a loaded machine the
    // report may come a moment after the event.
    EXPECT_TRUE(eventually([&] { return agentRuns(rt); }, 10000));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    Outcome capture = runCommand(b, "CAPTURE");
    EXPECT_EQ(Json(capture.result).number("conCode"), 0) << capture.result;
    ASSERT_TRUE(svc->write("quit\n"));
    EXPECT_EQ(svc->exit_code(60000), 0);
    EXPECT_TRUE(eventually([&] { return agentStopped(rt); }, 30000));
    uninstallAgent(rt);
}

// The console's "stop" leaves the agent up; "start" reads the configuration
// again and starts the agent anew: the old instance ends first, and the new
// one listens by the time the prompt comes back, so a browser's first request
// reaches it.
TEST(AgentLifetime, AConsoleStartAfterStopHasTheAgentUpWhenItReturns) {
    AgentRuntime rt;
    rt.writeAgentIni();
    DaemonGuard guard(rt, kAgent);
    ChildProcess svc;
    ASSERT_NO_FATAL_FAILURE(installAndStartService(rt, svc));
    auto prompts = [&](size_t n) { return waitPrompts(svc, n, 60000); };

    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(svc.write("stop\n"));
        ASSERT_TRUE(prompts(2 * round));
        // Stopping the server leaves the agent running.
        EXPECT_TRUE(agentRuns(rt));
        EXPECT_FALSE(refused(rt.agentPort));

        ASSERT_TRUE(svc.write("start\n"));
        ASSERT_TRUE(prompts(2 * round + 1)) << svc.errors();
        // A new instance runs and listens as soon as the start has returned.
        EXPECT_EQ(rt.countEvents(rt.listening()), round + 1);
        EXPECT_EQ(rt.countEvents(rt.stopped()), round);
        EXPECT_TRUE(agentRuns(rt));
        EXPECT_FALSE(refused(rt.agentPort));
        EXPECT_EQ(rt.countEvents("the service was not started"), 0u);

        SessionBrowser b(rt.port);
        ASSERT_TRUE(b.start());
        Outcome capture = runCommand(b, "CAPTURE");
        EXPECT_EQ(Json(capture.result).number("conCode"), 0) << capture.result;
        EXPECT_EQ(b.stop().code(), 93);
    }
    for (const std::string& line : rt.eventLines())
        EXPECT_EQ(line.find("Error on connect to local agent"), std::string::npos) << line;

    ASSERT_TRUE(svc.write("quit\n"));
    EXPECT_EQ(svc.exit_code(60000), 0) << svc.errors();
    EXPECT_TRUE(eventually([&] { return agentStopped(rt); }, 30000));
    uninstallAgent(rt);
}

TEST(AgentLifetime, TheRunMutexIsGivenBackAsSoonAsTheWaitEnds) {
    // A capture held at the reader keeps the stopping agent busy; meanwhile a
    // service program started again must find no run mutex of the old agent.
    AgentRuntime rt;
    const std::string gate = rt.dir + "/capture.gate";
    rt.writeScenario(std::string(kDefaultScenario) + "gate.Capture=" + gate +
                     "\ngate_timeout_ms=30000\n");
    rt.writeAgentIni();
    DaemonGuard guard(rt, kAgent);
    ASSERT_EQ(rt.runAgent({"-i"}).status, 0);
    ChildProcess svc;
    ASSERT_NO_FATAL_FAILURE(startService(rt, svc));
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    Json r =
        b.execute(R"("msgType":0,"agent":"nitgen","parameters":{"reqType":0,"command":"CAPTURE"})");
    ASSERT_EQ(r.code(), 92);
    // The description comes once the device is open, right before the capture.
    Json info = b.next(10);
    ASSERT_EQ(info.number("notification", "reqType"), 90) << info.text();

    useStateOf(rt);
    ASSERT_TRUE(platform::named_object_exists(rt.runMutexName()));
    svc.kill_and_reap(SIGKILL);
    EXPECT_TRUE(eventually([&] { return !platform::named_object_exists(rt.runMutexName()); }, 5000))
        << "the stopping agent still holds the run mutex";
    ASSERT_TRUE(eventually(
        [&] { return agentStatus(rt).current_state == platform::kServiceStopPending; }, 10000));

    // An uninstall while the agent is stopping waits for the stop instead of
    // failing on a stop control the agent cannot take in that state.
    Result u;
    std::atomic<bool> uninstallEnded{false};
    std::thread uninstall([&] {
        u = rt.runAgent({"-u"});
        uninstallEnded = true;
    });
    const bool endedWhileStopping = eventually([&] { return uninstallEnded.load(); }, 2000);
    writeFile(gate, "open");
    uninstall.join();
    EXPECT_FALSE(endedWhileStopping) << u.err;
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_TRUE(rt.waitEvent(rt.stopped()));
    EXPECT_TRUE(rt.waitEvent("the service has been successfully uninstalled"));
    EXPECT_EQ(rt.countEvents("uninstall error, can't stop service"), 0u);
}

// ------------------------------------------------------------------ console mode

TEST(AgentConsole, RunsUntilTheRunMutexIsReleasedAbandonedOrTheStopSignal) {
    enum class End { Release, Abandon, Sigterm, Sigint };
    for (End how : {End::Release, End::Abandon, End::Sigterm, End::Sigint}) {
        SCOPED_TRACE(static_cast<int>(how));
        AgentRuntime rt;
        // A missing host_name is reported; the agent starts all the same.
        const bool named = how != End::Abandon;
        rt.writeIni(rt.nitgenSection(named ? "host_name=agent-host\r\n" : ""));
        writeFile(rt.dir + "/www/hello.txt", "hello agent");
        DaemonGuard guard(rt, kAgent);
        RunMutex run(rt);
        ASSERT_EQ(run.result, 0u);

        ChildProcess c;
        ASSERT_TRUE(
            c.start(rt.agent, {how == End::Sigint ? "-dv" : "-d"}, programOptions(rt.env())));
        ASSERT_TRUE(c.wait_for_output(rt.listening(), 30000)) << c.errors();
        EXPECT_EQ(rt.countEvents(named ? "host_name: agent-host, root_path: www/"
                                       : "host_name: , root_path: www/"),
                  1u);
        EXPECT_EQ(rt.countEvents("The value 'host_name' from section 'nitgen' is missing"),
                  named ? 0u : 1u);

        if (named) {
            // Plain requests get the files under root_path, with no default page,
            // and nothing outside it.
            HttpResponse file = http_request(rt.agentPort, "GET", "/hello.txt");
            EXPECT_EQ(file.status(), 200) << file.head;
            EXPECT_EQ(file.body, "hello agent");
            EXPECT_EQ(http_request(rt.agentPort, "GET", "/").status() / 100, 4);
            EXPECT_EQ(http_request(rt.agentPort, "GET", "/../vantrel_orvask_service.ini").status() /
                          100,
                      4);
        }

        int st = 0;
        EXPECT_EQ(::waitpid(c.pid(), &st, WNOHANG), 0) << "the agent ended by itself";
        switch (how) {
        case End::Release:
            EXPECT_EQ(run.mutex->release(), 0u);
            break;
        case End::Abandon:
            run.mutex.reset();
            break;
        case End::Sigterm:
            c.signal(SIGTERM);
            break;
        case End::Sigint:
            c.signal(SIGINT);
            break;
        }
        EXPECT_EQ(c.exit_code(30000), 0) << c.errors();
        EXPECT_EQ(rt.countEvents(rt.stopped()), 1u);
        EXPECT_TRUE(refused(rt.agentPort));
        EXPECT_EQ(c.output(), "");
    }
}

TEST(AgentConsole, StartRefusals) {
    using Text = std::function<std::string(const AgentRuntime&)>;
    struct Case {
        const char* name;
        std::function<void(AgentRuntime&)> prepare;
        Text runMutex; // the run mutex the test owns, or none
        Text report;
    } cases[] = {
        {"no run mutex", [](AgentRuntime& rt) { rt.writeAgentIni(); }, nullptr,
         [](const AgentRuntime& rt) {
             return "comCode: 2, retCode: 2, message: error, mutex  '" + rt.runMutexName() +
                    "' doesn't exist";
         }},
        {"another port's run mutex", [](AgentRuntime& rt) { rt.writeAgentIni(); },
         [](const AgentRuntime& rt) { return rt.runMutexName() + "0"; },
         [](const AgentRuntime& rt) {
             return "message: error, mutex  '" + rt.runMutexName() + "' doesn't exist";
         }},
        {"empty root_path",
         [](AgentRuntime& rt) {
             rt.main["root_path"] = "";
             rt.writeAgentIni();
         },
         [](const AgentRuntime& rt) { return rt.runMutexName(); },
         [](const AgentRuntime&) {
             return "comCode: 1, retCode: -1, message: The value 'root_path' from section "
                    "'vantrel_orvask_service' is missing";
         }},
        {"no root_path",
         [](AgentRuntime& rt) {
             rt.main.erase("root_path");
             rt.writeAgentIni();
         },
         [](const AgentRuntime& rt) { return rt.runMutexName(); },
         [](const AgentRuntime&) {
             return "message: The value 'root_path' from section 'vantrel_orvask_service' is "
                    "missing";
         }},
        {"no configuration file", [](AgentRuntime&) {},
         [](const AgentRuntime& rt) { return rt.runMutexName(); },
         [](const AgentRuntime&) {
             return "comCode: 1, retCode: -1, message: error on load file: "
                    "vantrel_orvask_service.ini";
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AgentRuntime rt;
        k.prepare(rt);
        DaemonGuard guard(rt, kAgent);
        std::unique_ptr<platform::NamedMutex> run;
        if (k.runMutex) {
            ASSERT_EQ(platform::NamedMutex::create(k.runMutex(rt), true, run), 0u);
        }
        Result r = rt.runAgent({"-d"}, "", 30000);
        EXPECT_EQ(r.status, 1) << r.err;
        // In a console every report is printed on standard error as well.
        const std::string report = k.report(rt);
        EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
        EXPECT_NE(eventLine(rt, report), "");
        EXPECT_EQ(rt.countEvents(rt.listening()), 0u);
        EXPECT_TRUE(refused(rt.agentPort));
    }
}

TEST(AgentConsole, ABusyPortFailsTheStart) {
    AgentRuntime rt;
    rt.writeAgentIni();
    DaemonGuard guard(rt, kAgent);
    RunMutex run(rt);
    vo_test::PortHeldElsewhere busy(rt.agentPort);
    ASSERT_EQ(busy.port(), rt.agentPort);
    Result r = rt.runAgent({"-d"}, "", 30000);
    EXPECT_EQ(r.status, 1);
    const std::string text = "Agent 'nitgen' - start error on port " + std::to_string(rt.agentPort);
    EXPECT_EQ(rt.countEvents(text), 1u);
    EXPECT_NE(eventLine(rt, text).find("comCode: 2, retCode: 10048"), std::string::npos)
        << eventLine(rt, text);
    // A server that never listened does not report that it stopped listening.
    EXPECT_EQ(rt.countEvents(rt.stopped()), 0u);
}

TEST(AgentConsole, AStopSignalBeforeTheStartEndsTheRunAtOnce) {
    AgentRuntime rt;
    rt.writeAgentIni();
    DaemonGuard guard(rt, kAgent);
    const std::string helper = rt.dir + "/agent_stop_child";
    std::filesystem::copy_file(testBinDir() + "/agent_stop_child", helper);
    // The run mutex stays owned by the test throughout: only the early stop
    // signal can end the run.
    RunMutex run(rt);
    ASSERT_EQ(run.result, 0u);
    ChildProcess c;
    ASSERT_TRUE(c.start(helper, {}, programOptions(rt.env())));
    EXPECT_EQ(c.exit_code(30000), 0) << c.output() << c.errors();
    EXPECT_EQ(c.output(), "signalled\nstopped\n");
    EXPECT_EQ(rt.countEvents(rt.listening()), 1u);
    EXPECT_EQ(rt.countEvents(rt.stopped()), 1u);
}

// ------------------------------------------------------------------ command line

TEST(AgentCommandLine, ExitCodesAndWhatEachOptionPrints) {
    AgentRuntime rt;
    rt.writeAgentIni();
    DaemonGuard guard(rt, kAgent);

    Result usage = rt.runAgent({"-x"}, "\n");
    EXPECT_EQ(usage.status, 255);
    EXPECT_EQ(usage.out.rfind("\n\n* vantrel_orvask_nitgen - Vantrel Orvask Nitgen Service\n"
                              "* Service to interact with Nitgen FDU04 and FDU06 devices\n"
                              "* version: 1.1\n*\n* Options:\n",
                              0),
              0u)
        << usage.out;
    EXPECT_NE(usage.out.find("'-ud' or '-uninstdesk'     : uninstall desktop mode\n"),
              std::string::npos);

    // In order: each step acts on what the steps before it left.
    struct Step {
        std::vector<std::string> args;
        int status;
        const char* out;    // the whole standard output
        const char* failed; // the failure printed on standard error, or null: nothing
    } steps[] = {
        {{"-q"}, 1, "", "query error, the service doesn't exists"},
        {{}, 1, "", "error on start service control dispatcher"},
        {{"-o"}, 1, "", "stop error, the service doesn't exists"},
        {{"-i"}, 0, "", nullptr},
        {{"-install"}, 1, "", "service installation error, the service is already installed"},
        {{"-q"}, 0, "service status: service stopped\n", nullptr},
        // No service program holds a run mutex: the agent's start fails.
        {{"-a"}, 1, "", "the service was not started"},
        {{"-query"}, 0, "service status: service stopped\n", nullptr},
        {{"-stop"}, 0, "", nullptr}, // already stopped
        {{"-u"}, 0, "", nullptr},
        {{"-uninstall"}, 1, "", "uninstall error, the service doesn't exists"},
        {{"-id"}, 0, "", nullptr},
        {{"-ud"}, 0, "", nullptr},
        {{"-uninstdesk"}, 1, "", "error deleting application key on registry"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args.empty() ? "(none)" : s.args[0]);
        Result r = rt.runAgent(s.args);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.out, s.out);
        if (s.failed)
            EXPECT_TRUE(failedWith(r, s.failed)) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
    // The daemon said why it did not start.
    EXPECT_NE(eventLine(rt, "error, mutex  '" + rt.runMutexName() + "' doesn't exist"), "");
}

// The reader's scenario lines that it does not understand reach the console of
// the command that starts the agent as a service, each once, and the event log
// once; the agent's other commands print nothing of them.
TEST(AgentCommandLine, TheStartPrintsTheReadersScenarioTyposOnce) {
    AgentRuntime rt;
    rt.writeAgentIni();
    rt.writeScenario(std::string(kDefaultScenario) +
                     "fnger=right-index\ndevice=absnt\nfail.NBioAPI_Capture=CAPTURE_TIMEOUT\n");
    DaemonGuard guard(rt, kAgent);
    RunMutex run(rt);
    ASSERT_EQ(run.result, 0u);
    Result installed = rt.runAgent({"-i"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.err, "");

    Result started = rt.runAgent({"-a"});
    EXPECT_EQ(started.status, 0) << started.err;
    const std::string warning = "vo_reader_sim: " + rt.scenario + ": scenario line ";
    const std::string problems[] = {
        warning + "6: unknown key fnger",
        warning + "7: device is present or absent",
        warning + "8: no function NBioAPI_Capture (fail. takes a name of reader_api.h without "
                  "NBioAPI_: Init, ",
    };
    for (const std::string& problem : problems) {
        SCOPED_TRACE(problem);
        const std::string printed = std::string(kAgent) + ": " + problem;
        const size_t at = started.err.find(printed);
        ASSERT_NE(at, std::string::npos) << started.err;
        EXPECT_EQ(started.err.find(printed, at + 1), std::string::npos) << started.err;
        size_t logged = 0;
        for (const std::string& line : rt.eventLines())
            logged += line.rfind(problem, 0) == 0;
        EXPECT_EQ(logged, 1u);
    }

    Result queried = rt.runAgent({"-q"});
    EXPECT_EQ(queried.out, "service status: service is executing\n");
    EXPECT_EQ(queried.err, "");
    Result stopped = rt.runAgent({"-o"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(eventually([&] { return agentStopped(rt); }, 30000));
    uninstallAgent(rt);
}

} // namespace
