// The reader console page (www/) in headless Chromium, with the real programs:
// the service program serves the page and starts the agent, which drives the
// simulated reader. page_driver.py walks the page through the states of a
// reader desk over the DevTools protocol (each reached through the reader
// simulator's scenario, another agent of the configuration, the service's
// console or a restart of the program) and prints what the page shows after
// each step; the checks are here.
#include "vantrel_orvask_service/svc_test_util.h"

#include "platform/service_manager.h"
#include "support/chromium.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace svc_test;

const char* const kAgent = "vantrel_orvask_nitgen";

// The page's files, both programs and the simulated reader in one runtime; the
// agent's section says that the reader is simulated, as run.sh writes it.
class PageRuntime : public Runtime {
public:
    PageRuntime() {
        for (const char* file : {kAgent, "libvo_reader_sim.so"})
            std::filesystem::copy_file(binDir() + "/" + file, dir + "/" + file,
                                       std::filesystem::copy_options::overwrite_existing);
        for (const auto& e : std::filesystem::directory_iterator(sourceDir() + "/www"))
            if (e.is_regular_file())
                std::filesystem::copy_file(e.path(), dir + "/www/" + e.path().filename().string(),
                                           std::filesystem::copy_options::overwrite_existing);
        do
            agentPort = freePort();
        while (agentPort == port);
        // A remote agent that nothing serves: its port is free.
        do
            remotePort = freePort();
        while (remotePort == port || remotePort == agentPort);
        main["polling_timeout"] = "5";
        std::string ini = "[vantrel_orvask_service]\r\n";
        for (const char* k : kKeys)
            ini += std::string(k) + "=" + main[k] + "\r\n";
        ini += "\r\n[ContentTypes]\r\ncss=text/css\r\nhtml=text/html\r\njpg=image/jpeg\r\n"
               "js=application/javascript\r\n";
        ini += "\r\n[nitgen]\r\ntype=2\r\nport=" + std::to_string(agentPort) +
               "\r\nprogram=vantrel_orvask_nitgen\r\nhost_name=page-test\r\nreader=simulated\r\n";
        ini += "\r\n[Desk2]\r\ntype=3\r\nport=" + std::to_string(remotePort) +
               "\r\nipAddress=127.0.0.1\r\ndisplayName=Front desk\r\n";
        writeFile(dir + "/vantrel_orvask_service.ini", ini);
        ::setenv("VANTREL_ORVASK_ROOT", state.c_str(), 1);
    }

    Result agent(const std::string& option) const {
        ChildProcess c;
        Result r;
        if (!c.start(dir + "/" + kAgent, {option}, programOptions(env())))
            return r;
        c.close_input();
        r.status = c.exit_code(60000);
        r.err = c.errors();
        return r;
    }

    int agentPort = 0;
    int remotePort = 0;
};

// One line of the driver's output: the step and what the page showed.
struct Step {
    std::string name;
    bool timedOut = false;
    std::map<std::string, std::string> text;
    std::map<std::string, double> number;
    std::map<std::string, bool> flag;
    std::map<std::string, bool> button;
    std::map<std::string, std::vector<std::string>> list;

    bool has(const std::string& key, const std::string& value) const {
        const auto it = list.find(key);
        return it != list.end() &&
               std::find(it->second.begin(), it->second.end(), value) != it->second.end();
    }
};

// One line of the driver's output: a step (added to steps), an error (added to
// errors) or something else (false).
bool parseStep(const std::string& line, std::vector<Step>* steps, std::string* errors) {
    Json j(line);
    if (!j.ok())
        return false;
    if (cJSON_IsString(j.at("error")))
        *errors += j.string("error") + "\n";
    if (!cJSON_IsString(j.at("step")))
        return false;
    Step s;
    s.name = j.string("step");
    s.timedOut = cJSON_IsTrue(j.at("timeout"));
    cJSON* item = nullptr;
    cJSON_ArrayForEach(item, j.at("state")) {
        if (cJSON_IsString(item))
            s.text[item->string] = item->valuestring;
        else if (cJSON_IsNumber(item))
            s.number[item->string] = item->valuedouble;
        else if (cJSON_IsBool(item))
            s.flag[item->string] = cJSON_IsTrue(item);
        else if (cJSON_IsArray(item)) {
            std::vector<std::string>& values = s.list[item->string];
            cJSON* value = nullptr;
            cJSON_ArrayForEach(value, item) if (cJSON_IsString(value))
                values.push_back(value->valuestring);
        }
    }
    cJSON_ArrayForEach(item, j.at("state", "buttons")) s.button[item->string] = cJSON_IsTrue(item);
    steps->push_back(std::move(s));
    return true;
}

std::string text(const Step& s, const std::string& key) {
    const auto it = s.text.find(key);
    return it == s.text.end() ? "<" + key + " missing>" : it->second;
}

double number(const Step& s, const std::string& key) {
    const auto it = s.number.find(key);
    return it == s.number.end() ? -12345 : it->second;
}

bool flag(const Step& s, const std::string& key) {
    const auto it = s.flag.find(key);
    return it != s.flag.end() && it->second;
}

// What a result shows: its kind, its words, and its codes behind the disclosure.
void expectResult(const Step& s, const std::string& kind, const std::string& title, int conCode,
                  int retCode) {
    SCOPED_TRACE("step " + s.name + ": " + text(s, "resultTitle") + " / " + text(s, "resultText") +
                 " / " + text(s, "resultMessage"));
    EXPECT_EQ(text(s, "resultKind"), kind);
    EXPECT_EQ(text(s, "resultTitle"), title);
    EXPECT_EQ(number(s, "conCode"), conCode);
    EXPECT_EQ(number(s, "retCode"), retCode);
    EXPECT_TRUE(flag(s, "codesBehindDisclosure")) << "the codes are one click away";
    EXPECT_FALSE(text(s, "resultMessage").empty());
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

TEST(ReaderPage, AReaderDeskSessionInHeadlessChromium) {
    const std::string browser = vo_test::chromium_path();
    if (browser.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/setup-deps.sh installs it)";
    PageRuntime rt;
    SCOPED_TRACE("runtime " + rt.dir);
    // On a failure, what both programs reported, for the diagnosis.
    struct EventDump {
        const PageRuntime& rt;
        ~EventDump() {
            if (!::testing::Test::HasFailure())
                return;
            std::string events;
            for (const std::string& line : rt.eventLines())
                events += line + "\n";
            std::fprintf(stderr, "event log of %s:\n%s", rt.dir.c_str(), events.c_str());
        }
    } dump{rt};
    ASSERT_EQ(rt.agent("-i").status, 0);
    const std::string started =
        "Agent 'nitgen' - started and listening on port " + std::to_string(rt.agentPort);
    auto svc = std::make_unique<ChildProcess>();
    ASSERT_TRUE(rt.console(*svc));
    ASSERT_TRUE(svc->wait_for_output("Enter command:\n", 60000)) << svc->output() << svc->errors();
    ASSERT_TRUE(rt.waitEvent(started, 1, 30000));

    ChildProcess driver;
    const std::string shots = rt.dir + "/shots";
    ASSERT_TRUE(driver.start("/usr/bin/python3",
                             {sourceDir() + "/tests/fingerprint/page_driver.py",
                              "http://127.0.0.1:" + std::to_string(rt.port) + "/", shots,
                              rt.dir + "/vo_reader.scenario", browser},
                             programOptions(rt.env(), "")));

    // The driver's lines: steps, and requests to act on the service program.
    std::vector<Step> steps;
    std::string errors, output;
    for (;;) {
        const std::string line = driver.read_line(4 * 60000);
        if (line == "<eof>" || line == "<timeout>")
            break;
        output += line + "\n";
        if (parseStep(line, &steps, &errors))
            continue;
        Json j(line);
        if (!j.ok() || !cJSON_IsString(j.at("need")))
            continue;
        const std::string need = j.string("need");
        // The page acts once the service has done it; after a restart, once the
        // agent has started too. (The console's start also restarts the agent,
        // which may still be ending its capture: the page takes a session from
        // the service alone.)
        const size_t prompts = svc->count_output("Enter command:\n");
        const size_t agentStarts = rt.countEvents(started);
        if (need == "stop" || need == "start") {
            ASSERT_TRUE(svc->send(need));
            ASSERT_TRUE(eventually(
                [&] {
                    svc->pump(50);
                    return svc->count_output("Enter command:\n") > prompts;
                },
                60000))
                << svc->output() << svc->errors();
        } else if (need == "restart") {
            ASSERT_TRUE(svc->send("quit"));
            ASSERT_EQ(svc->exit_code(60000), 0) << svc->errors();
            svc = std::make_unique<ChildProcess>();
            ASSERT_TRUE(rt.console(*svc));
            ASSERT_TRUE(svc->wait_for_output("Enter command:\n", 60000)) << svc->errors();
        }
        if (need == "restart") {
            ASSERT_TRUE(rt.waitEvent(started, agentStarts + 1, 30000));
        }
        ASSERT_TRUE(driver.send("done"));
    }
    const int status = driver.exit_code(60000);
    EXPECT_EQ(status, 0) << errors << output << driver.errors();
    EXPECT_EQ(errors, "");
    std::map<std::string, const Step*> by;
    for (const Step& s : steps) {
        EXPECT_FALSE(s.timedOut) << "step " << s.name << " did not finish: " << output;
        by[s.name] = &s;
    }
    ASSERT_EQ(steps.size(), 25u) << output << driver.errors();

    // Loaded: a session, the agents that the configuration names to choose
    // from (the reader's agent chosen, spelled as the file spells it), the
    // notice that the reader is simulated, and a favicon.
    const Step& load = *by.at("load");
    EXPECT_FALSE(text(load, "session").empty());
    EXPECT_EQ(text(load, "connection"), "connected");
    EXPECT_EQ(text(load, "promptTitle"), "Ready");
    EXPECT_EQ(text(load, "promptText"),
              "Press Capture or Enroll, then place a finger on the reader.");
    EXPECT_EQ(load.list.at("agents"),
              (std::vector<std::string>{"Desk2=Front desk (Desk2)", "nitgen=nitgen"}));
    EXPECT_EQ(text(load, "agent"), "nitgen");
    EXPECT_EQ(text(load, "agentLabel"), "Agent");
    EXPECT_TRUE(flag(load, "simulated"));
    EXPECT_TRUE(flag(load, "faviconLoads")) << text(load, "favicon");
    EXPECT_EQ(number(load, "unlabelled"), 0) << "every control has a name";
    // The configuration, the agent list and the session id are behind "Details".
    EXPECT_FALSE(flag(load, "detailsOpen"));
    EXPECT_EQ(load.list.at("detailsShown"),
              (std::vector<std::string>{"parameters=false", "agents=false", "session-id=false"}));
    EXPECT_TRUE(contains(text(load, "parameters"), "\"nitgen\""));
    EXPECT_EQ(text(load, "sessionText"), text(load, "session"));
    EXPECT_FALSE(load.button.at("verify")) << "nothing to verify yet";
    EXPECT_EQ(text(load, "device"), "Reader: not opened yet");

    // CAPTURE: the person is asked for a finger, sees it read, and is told it is
    // done; the live preview is a loaded image of the reader's size, the template
    // is kept.
    const Step& capture = *by.at("capture");
    for (const char* said : {"Place a finger on the reader", "Reading...", "Done"})
        EXPECT_TRUE(capture.has("prompts", said)) << said;
    expectResult(capture, "ok", "Captured", 0, 0);
    EXPECT_EQ(text(capture, "resultText"),
              "The finger was read. Its template is kept as template 1 and selected for Verify "
              "and Match.");
    EXPECT_TRUE(contains(text(capture, "resultMessage"), "Fingerprint successfully captured"));
    EXPECT_TRUE(flag(capture, "previewShown"));
    EXPECT_EQ(text(capture, "previewSrc").rfind("/temp/", 0), 0u) << text(capture, "previewSrc");
    EXPECT_EQ(number(capture, "previewWidth"), 260);
    EXPECT_EQ(number(capture, "previewHeight"), 300);
    EXPECT_EQ(number(capture, "frames"), 4);
    EXPECT_EQ(number(capture, "templates"), 1);
    EXPECT_EQ(text(capture, "device"), "Reader: Nitgen v4.8");

    // VERIFY with the kept template and the same finger; a new command shows new
    // frames.
    const Step& verify = *by.at("verify");
    expectResult(verify, "ok", "Match", 0, 0);
    EXPECT_EQ(text(verify, "resultText"), "The finger matches template 1.");
    EXPECT_EQ(number(verify, "frames"), 8);
    EXPECT_NE(text(verify, "previewSrc"), text(capture, "previewSrc"));

    // Another finger: no match. No finger at all: a capture says so, while the
    // agent answers a verification without a finger like one that does not match.
    expectResult(*by.at("verify_other_finger"), "no", "No match", 0, 1);
    EXPECT_EQ(text(*by.at("verify_other_finger"), "resultText"),
              "The finger does not match template 1, or no finger was placed within 10 "
              "seconds.");
    const Step& noFinger = *by.at("capture_no_finger");
    expectResult(noFinger, "error", "No finger detected", 2, 515);
    EXPECT_EQ(text(noFinger, "resultText"),
              "No finger was placed on the reader within 10 seconds.");
    EXPECT_EQ(text(noFinger, "promptTitle"), "Try again");
    EXPECT_TRUE(contains(text(noFinger, "resultMessage"), "CAPTURE_TIMEOUT"));
    EXPECT_EQ(number(noFinger, "templates"), 1);
    expectResult(*by.at("verify_no_finger"), "no", "No match", 0, 1);

    // ENROLL keeps a second template; MATCH of it against the first: one finger.
    expectResult(*by.at("enroll"), "ok", "Enrolled", 0, 0);
    EXPECT_EQ(number(*by.at("enroll"), "templates"), 2);
    const Step& match = *by.at("match");
    expectResult(match, "ok", "Match", 0, 0);
    EXPECT_EQ(text(match, "resultText"), "Template 2 matches one of the other kept templates.");
    EXPECT_TRUE(match.has("prompts", "Comparing templates..."));
    EXPECT_EQ(text(match, "promptTitle"), "Done");
    EXPECT_FALSE(match.has("prompts", "Place a finger on the reader"));
    // A third template of another finger matches neither.
    EXPECT_EQ(number(*by.at("capture_left"), "templates"), 3);
    expectResult(*by.at("match_other_finger"), "no", "No match", 0, 1);
    EXPECT_EQ(text(*by.at("match_other_finger"), "resultText"),
              "Template 3 matches none of the other kept templates.");

    // Revision: the versions and the reader's description that the agent returned.
    const Step& revision = *by.at("revision");
    expectResult(revision, "info", "Revision", 0, 0);
    EXPECT_EQ(text(revision, "resultText"),
              "Service 299 of 2018/02/05 11:14:10, 64-bit\nSession library 1982 of 2018/01/27 "
              "14:10:26\nReader Nitgen v4.8");
    EXPECT_EQ(text(revision, "device"), "Reader: Nitgen v4.8");

    // No reader: said in words, and the device line no longer names one.
    const Step& noReader = *by.at("no_reader");
    expectResult(noReader, "error", "No reader connected", 2, 0x0101);
    EXPECT_EQ(text(noReader, "device"), "Reader: not connected");
    EXPECT_EQ(text(noReader, "deviceInfo"), "");
    EXPECT_EQ(text(noReader, "promptTitle"), "Connect the reader");
    EXPECT_TRUE(contains(text(noReader, "resultMessage"), "DEVICE_OPEN_FAIL"));

    // A revision then does not bring the reader back: the agent's description
    // is that of the reader it opened last, and the page keeps what the last
    // command learned.
    const Step& revisionNoReader = *by.at("revision_no_reader");
    expectResult(revisionNoReader, "info", "Revision", 0, 0);
    EXPECT_TRUE(contains(text(revisionNoReader, "resultText"),
                         "\nNo reader connected (the agent last opened Nitgen v4.8)"))
        << text(revisionNoReader, "resultText");
    EXPECT_EQ(text(revisionNoReader, "device"), "Reader: not connected");

    // Another agent of the configuration takes a new session; that nothing
    // serves it is said in words.
    const Step& other = *by.at("other_agent");
    EXPECT_NE(text(other, "session"), text(noReader, "session"));
    EXPECT_FALSE(flag(other, "simulated")) << "that agent's section does not say so";
    const Step& unreachable = *by.at("other_agent_capture");
    EXPECT_EQ(text(unreachable, "resultTitle"), "Agent not reachable");
    EXPECT_EQ(text(unreachable, "resultText"), "The service could not reach the agent \"Desk2\".");
    EXPECT_TRUE(contains(text(unreachable, "resultMessage"), "Error on connect to remote agent"));
    EXPECT_NE(text(*by.at("back_to_reader"), "session"), text(other, "session"));

    // At a phone's width the result of a command is in view, and nothing is
    // wider than the screen.
    const Step& phone = *by.at("phone_capture");
    EXPECT_EQ(number(phone, "viewportWidth"), 390);
    EXPECT_EQ(number(phone, "pageWidth"), 390);
    expectResult(phone, "ok", "Captured", 0, 0);
    EXPECT_TRUE(flag(phone, "resultInView"));

    // The service stops listening while a capture waits for the reader: the page
    // says the capture was interrupted and that it reconnects, and takes a new
    // session once the service is back, as after a restart of the program.
    EXPECT_TRUE(by.at("capture_waiting")->button.count("capture") &&
                !by.at("capture_waiting")->button.at("capture"));
    const Step& gone = *by.at("service_stopped");
    EXPECT_EQ(text(gone, "resultTitle"), "Interrupted");
    EXPECT_EQ(text(gone, "resultText"), "The connection to the service was lost during Capture. "
                                        "Try again once connected.");
    EXPECT_EQ(text(gone, "promptTitle"), "Reconnecting to the service...");
    EXPECT_EQ(text(gone, "promptAction"), "Retry now");
    EXPECT_EQ(text(gone, "connectionText"), "Reconnecting");
    EXPECT_FALSE(gone.button.at("capture"));
    EXPECT_NE(text(*by.at("service_started"), "session"), text(phone, "session"));
    EXPECT_EQ(text(*by.at("service_started"), "promptTitle"), "Ready");
    EXPECT_TRUE(by.at("service_restarted")->has("prompts", "Reconnecting to the service..."));
    expectResult(*by.at("capture_after_restart"), "ok", "Captured", 0, 0);
    EXPECT_EQ(number(*by.at("capture_after_restart"), "templates"), 5)
        << "the kept templates outlive the sessions";

    // Stop: the session ends and the page offers to start a new one.
    const Step& stop = *by.at("stop");
    EXPECT_EQ(text(stop, "promptTitle"), "Session stopped");
    EXPECT_EQ(text(stop, "promptAction"), "Start session");
    EXPECT_FALSE(stop.button.at("capture"));
    EXPECT_TRUE(stop.button.at("start"));
    EXPECT_EQ(text(*by.at("start"), "promptTitle"), "Ready");
    const Step& details = *by.at("details");
    EXPECT_EQ(details.list.at("detailsShown"),
              (std::vector<std::string>{"parameters=true", "agents=true", "session-id=true"}));
    EXPECT_EQ(text(details, "sessionText"), text(details, "session"));
    EXPECT_TRUE(contains(text(details, "agentList"), "{")) << text(details, "agentList");
    for (const char* shot : {"load", "capture", "phone_capture", "service_stopped"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;

    ASSERT_TRUE(svc->send("quit"));
    EXPECT_EQ(svc->exit_code(60000), 0) << svc->errors();
    EXPECT_EQ(rt.agent("-u").status, 0);
}

} // namespace
