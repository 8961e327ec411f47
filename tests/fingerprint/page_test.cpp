// The reader console page (www/) in headless Chromium, with the real programs:
// the service program serves the page and starts the agent, which drives the
// simulated reader. page_driver.py walks the page through a session (load,
// CAPTURE, VERIFY, CAPTURE, MATCH, stop) over the DevTools protocol and
// prints what the page shows after each step; the checks are here.
#include "vantrel_orvask_service/svc_test_util.h"

#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace svc_test;

const char* const kAgent = "vantrel_orvask_nitgen";

std::string chromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0)
            return p;
    return "";
}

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
        main["polling_timeout"] = "5";
        writeFile(dir + "/vo_reader.scenario", "frames=4\nframe_ms=30\nfinger=right-index\n");
        std::string ini = "[vantrel_orvask_service]\r\n";
        for (const char* k : kKeys)
            ini += std::string(k) + "=" + main[k] + "\r\n";
        ini += "\r\n[ContentTypes]\r\ncss=text/css\r\nhtml=text/html\r\njpg=image/jpeg\r\n"
               "js=application/javascript\r\n";
        ini += "\r\n[nitgen]\r\ntype=2\r\nport=" + std::to_string(agentPort) +
               "\r\nprogram=vantrel_orvask_nitgen\r\nhost_name=page-test\r\nreader=simulated\r\n";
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
};

// One line of the driver's output: the step and what the page showed.
struct Step {
    std::string name;
    bool timedOut = false;
    std::map<std::string, std::string> text;
    std::map<std::string, double> number;
    std::map<std::string, bool> flag;
    std::map<std::string, bool> button;
};

std::vector<Step> parseSteps(const std::string& out, std::string* errors) {
    std::vector<Step> steps;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Json j(line);
        if (!j.ok())
            continue;
        if (cJSON_IsString(j.at("error")))
            *errors += j.string("error") + "\n";
        if (!cJSON_IsString(j.at("step")))
            continue;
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
        }
        cJSON_ArrayForEach(item, j.at("state", "buttons")) s.button[item->string] =
            cJSON_IsTrue(item);
        steps.push_back(std::move(s));
    }
    return steps;
}

TEST(ReaderPage, ASessionCapturesVerifiesAndMatchesInHeadlessChromium) {
    const std::string browser = chromium();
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
    ChildProcess svc;
    ASSERT_TRUE(rt.console(svc));
    ASSERT_TRUE(svc.wait_for_output("Enter command:\n", 60000)) << svc.output() << svc.errors();
    ASSERT_TRUE(rt.waitEvent("Agent 'nitgen' - started and listening on port " +
                                 std::to_string(rt.agentPort),
                             1, 30000));

    ChildProcess driver;
    const std::string shots = rt.dir + "/shots";
    ASSERT_TRUE(driver.start("/usr/bin/python3",
                             {sourceDir() + "/tests/fingerprint/page_driver.py",
                              "http://127.0.0.1:" + std::to_string(rt.port) + "/", shots, browser},
                             programOptions(rt.env(), "")));
    driver.close_input();
    const int status = driver.exit_code(8 * 60000);
    std::string errors;
    const std::vector<Step> steps = parseSteps(driver.output(), &errors);
    EXPECT_EQ(status, 0) << errors << driver.output() << driver.errors();
    EXPECT_EQ(errors, "");
    std::map<std::string, const Step*> by;
    for (const Step& s : steps) {
        EXPECT_FALSE(s.timedOut) << "step " << s.name << " did not finish: " << driver.output();
        by[s.name] = &s;
    }
    ASSERT_EQ(steps.size(), 6u) << driver.output() << driver.errors();

    // Loaded: a session, the configuration with the agent's section, and the
    // notice that the reader is simulated.
    const Step& load = *by.at("load");
    EXPECT_FALSE(load.text.at("session").empty());
    EXPECT_NE(load.text.at("parameters").find("\"nitgen\""), std::string::npos);
    EXPECT_TRUE(load.flag.at("simulated"));
    EXPECT_FALSE(load.button.at("verify")) << "nothing to verify yet";

    // CAPTURE: the live preview is a loaded image of the reader's size from the
    // preview folder, the result is a success, and the template is kept.
    const Step& capture = *by.at("capture");
    EXPECT_TRUE(capture.flag.at("previewShown"));
    EXPECT_EQ(capture.text.at("previewSrc").rfind("/temp/", 0), 0u)
        << capture.text.at("previewSrc");
    EXPECT_EQ(capture.number.at("previewWidth"), 260);
    EXPECT_EQ(capture.number.at("previewHeight"), 300);
    EXPECT_EQ(capture.number.at("frames"), 4);
    EXPECT_EQ(capture.number.at("conCode"), 0);
    EXPECT_EQ(capture.number.at("retCode"), 0);
    EXPECT_NE(capture.text.at("resultText").find("Fingerprint successfully captured"),
              std::string::npos)
        << capture.text.at("resultText");
    EXPECT_EQ(capture.number.at("templates"), 1);
    EXPECT_EQ(capture.text.at("device"), "device: Nitgen v4.8");

    // VERIFY with the kept template: the same finger is on the reader, a new
    // command shows new frames.
    const Step& verify = *by.at("verify");
    EXPECT_EQ(verify.number.at("retCode"), 0);
    EXPECT_NE(verify.text.at("resultText").find("fingerprint is valid"), std::string::npos)
        << verify.text.at("resultText");
    EXPECT_EQ(verify.number.at("frames"), 8);
    EXPECT_NE(verify.text.at("previewSrc"), capture.text.at("previewSrc"));

    // A second capture, then MATCH of it against the first: one finger, so valid.
    EXPECT_EQ(by.at("capture2")->number.at("templates"), 2);
    const Step& match = *by.at("match");
    EXPECT_EQ(match.number.at("conCode"), 0);
    EXPECT_EQ(match.number.at("retCode"), 0);
    EXPECT_NE(match.text.at("resultText").find("fingerprint is valid"), std::string::npos)
        << match.text.at("resultText");

    // Stop: the session ends and a new one may be started.
    const Step& stop = *by.at("stop");
    EXPECT_TRUE(stop.button.at("start"));
    EXPECT_FALSE(stop.button.at("capture"));
    EXPECT_NE(stop.text.at("state").find("ended"), std::string::npos) << stop.text.at("state");
    for (const char* shot : {"load", "capture", "match"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;

    ASSERT_TRUE(svc.write("quit\n"));
    EXPECT_EQ(svc.exit_code(60000), 0) << svc.errors();
    EXPECT_EQ(rt.agent("-u").status, 0);
}

} // namespace
