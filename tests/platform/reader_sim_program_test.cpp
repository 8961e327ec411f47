// The simulated reader library as a program sees it: the scenario file (named by
// VO_READER_SCENARIO or beside the program, re-read when it changes), file gates, the call log
// file, the frame files and the line on standard error.
#include "support/files.h"
#include "platform/child_process.h"
#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns a directory for one test. An empty path() means it could not be made, which the tests check
// before they use it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vo_reader_sim_XXXXXX";
        // mkdtemp writes the final name into tmpl itself, so on success tmpl is the path.
        path_ = ::mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            vo_test::remove_tree(path_);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A missing file reads as an empty string, which lets wait_for_text poll for a log that does not
// exist yet. Binary mode matters because this also reads images and copies a program.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the whole content and closes the file within the statement, so the child's next command
// finds the complete text.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Waits, bounded, until the file holds the text.
bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The file is read before the clock is checked, so the text is looked for at least once even
    // with a timeout of 0.
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(ReaderSimProgram, ScenarioFromTheEnvironmentWithLogFramesAndStderr) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string scenario = dir.path() + "/s.scenario", log = dir.path() + "/calls.log",
                      frames = dir.path() + "/frames", err = dir.path() + "/stderr.txt";
    ASSERT_EQ(::mkdir(frames.c_str(), 0700), 0);
    // These numbers return below: 32 by 24 in the answer to "info", and three frames both in the
    // answer to "capture" and as files.
    write_file(scenario, "# a small reader\nwidth=32\nheight=24\nframes=3\nframe_ms=1\n");

    vo_test::ChildProcess child;
    // The variables are set by commands inside the child, ahead of "init", so the test's own
    // environment stays as it was.
    ASSERT_TRUE(child.start(vo_test::test_program("reader_sim_child")));
    EXPECT_EQ(child.ask("env VO_READER_SCENARIO " + scenario), "0");
    EXPECT_EQ(child.ask("env VO_READER_LOG " + log), "0");
    EXPECT_EQ(child.ask("env VO_READER_FRAMES " + frames), "0");
    // Has to come before "init", or what the library prints from then on would miss the file.
    EXPECT_EQ(child.ask("stderr " + err), "0");
    EXPECT_EQ(child.ask("init"), "0");
    EXPECT_EQ(child.ask("open"), "0");
    EXPECT_EQ(child.ask("info"), "0 32 24");
    EXPECT_EQ(child.ask("capture"), "0 3");
    EXPECT_EQ(child.ask("close"), "0");
    EXPECT_EQ(child.ask("term"), "0");
    child.kill_and_reap(SIGTERM);

    EXPECT_NE(read_file(err).find("simulated fingerprint reader\n"), std::string::npos);
    std::string calls = read_file(log);
    // Fragments are searched for instead of whole lines because handle values vary. The device is
    // opened as 255 and closed as 513, which is the 0x0201 that GetOpenedDeviceID returned.
    for (const char* want :
         {"Init handle=0x", "OpenDevice handle=0x", " device=255 -> 0x0000 NONE\n",
          "GetDeviceInfo ", " width=32 height=24 -> 0x0000 NONE\n", "Capture ", " frames=3 ",
          "FreeFIRHandle ", "GetOpenedDeviceID ", " -> 0x0201\n", "CloseDevice ", " device=513 ",
          "Terminate handle=0x"}) {
        EXPECT_NE(calls.find(want), std::string::npos) << want << "\n" << calls;
    }
    for (int i = 0; i < 3; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/frame_%06d.pgm", i);
        std::string pgm = read_file(frames + name);
        const std::string head = "P5\n32 24\n255\n";
        // One byte per pixel follows the 13 bytes of the header, so each file has 13 + 32 * 24 =
        // 781 bytes.
        ASSERT_EQ(pgm.size(), head.size() + 32 * 24) << name;
        EXPECT_EQ(pgm.substr(0, head.size()), head);
    }
}

TEST(ReaderSimProgram, ScenarioBesideTheProgramIsReReadWhenItChanges) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // A copy of the program in a folder of its own, with its scenario file beside it.
    const std::string program = dir.path() + "/reader_sim_child";
    write_file(program, read_file(vo_test::test_program("reader_sim_child")));
    // write_file copies the bytes but not the execute permission, without which the copy could not
    // be started.
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    const std::string scenario = dir.path() + "/vo_reader.scenario";
    write_file(scenario, "device=absent\n");

    vo_test::ChildProcess child;
    ASSERT_TRUE(child.start(program));
    // Clears a variable the child may have inherited, so that the file beside the program is the
    // one in use.
    EXPECT_EQ(child.ask("unset VO_READER_SCENARIO"), "0");
    EXPECT_EQ(child.ask("stderr /dev/null"), "0");
    EXPECT_EQ(child.ask("init"), "0");
    // The child prints result codes in decimal, so 0x0101 is expected as "257".
    EXPECT_EQ(child.ask("open"), std::to_string(0x0101));
    // There is no new "init" after this: the next "open" already has to work with the changed
    // file.
    write_file(scenario, "device=present\nframes=2\nframe_ms=0\nfinger=none\n");
    EXPECT_EQ(child.ask("open"), "0");
    // With no finger the capture fails, yet its two frames are still delivered to the callback.
    EXPECT_EQ(child.ask("capture"), std::to_string(0x0203) + " 2");
    // "@2" aims the failure at one call only. The first close after this change succeeds, the
    // second fails with 0x010B and the third succeeds again.
    write_file(scenario, "fail.CloseDevice=DEVICE_LOST_DEVICE@2\n");
    EXPECT_EQ(child.ask("close"), "0");
    EXPECT_EQ(child.ask("open"), "0");
    EXPECT_EQ(child.ask("close"), std::to_string(0x010B)) << "the second close since the change";
    EXPECT_EQ(child.ask("close"), "0");
    // No file: a present reader with the defaults.
    ASSERT_EQ(::unlink(scenario.c_str()), 0);
    EXPECT_EQ(child.ask("open"), "0");
    // 260 by 300 and five frames are the defaults, so nothing of the earlier files may linger
    // after the removal.
    EXPECT_EQ(child.ask("info"), "0 260 300");
    EXPECT_EQ(child.ask("capture", 20000), "0 5");
    EXPECT_EQ(child.ask("close"), "0");
    EXPECT_EQ(child.ask("term"), "0");
}

// A line of the scenario file that the simulator does not understand is
// skipped and said both on standard error and in the event log, under the
// name of the program that loaded the library: a daemon's standard error goes
// nowhere. Each change of the file is reported once.
TEST(ReaderSimProgram, ScenarioLinesItDoesNotUnderstandGoToTheEventLogAndStandardError) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string scenario = dir.path() + "/s.scenario", err = dir.path() + "/stderr.txt",
                      state = dir.path() + "/state";
    write_file(scenario, "fail.NBioAPI_Capture=CAPTURE_TIMEOUT\nwidth=32\ncolour=blue\n"
                         "fail.Capture=NO_SUCH_CODE\ngate.Verifyy=/tmp/x\nheight=24\n");

    vo_test::ChildProcess child;
    ASSERT_TRUE(child.start(vo_test::test_program("reader_sim_child")));
    // Moves the event log below the temporary directory, where the test reads it back. It is set
    // before "init" so that the first warnings already go there.
    EXPECT_EQ(child.ask("env VANTREL_ORVASK_ROOT " + state), "0");
    EXPECT_EQ(child.ask("env VO_READER_SCENARIO " + scenario), "0");
    EXPECT_EQ(child.ask("stderr " + err), "0");
    EXPECT_EQ(child.ask("init"), "0");
    EXPECT_EQ(child.ask("open"), "0");
    // The lines it understands hold; the others change nothing.
    EXPECT_EQ(child.ask("info"), "0 32 24");
    // Five is the default number of frames: neither of the two rejected "fail." lines makes the
    // capture fail.
    EXPECT_EQ(child.ask("capture"), "0 5");

    // Both messages about an unknown function end with this list, so its names and order must
    // agree with the simulator's.
    const std::string functions =
        "Init, Terminate, GetVersion, GetInitInfo, SetInitInfo, OpenDevice, CloseDevice, "
        "GetOpenedDeviceID, GetDeviceInfo, Capture, Verify, VerifyMatch, "
        "GetExtendedTextFIRFromHandle, FreeTextFIR, FreeFIRHandle, FreePayload, NBioBSPToFDx, "
        "FDxToNBioBSP, FreeExportData";
    const std::vector<std::string> expected{
        "vo_reader_sim: " + scenario +
            ": scenario line 1: no function NBioAPI_Capture (fail. takes a name of reader_api.h "
            "without NBioAPI_: " +
            functions + ")",
        "vo_reader_sim: " + scenario + ": scenario line 3: unknown key colour",
        "vo_reader_sim: " + scenario + ": scenario line 4: unknown result code NO_SUCH_CODE",
        "vo_reader_sim: " + scenario +
            ": scenario line 5: no function Verifyy (gate. takes a name of reader_api.h without "
            "NBioAPI_: " +
            functions + ")",
    };
    const auto records = platform::read_event_log(state + "/eventlog/Application.log");
    // Fatal, because the loop below indexes the records by the position of the expected lines.
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].source, "reader_sim_child");
        EXPECT_EQ(records[i].type, platform::EventType::Warning);
        ASSERT_EQ(records[i].strings.size(), 1u);
        EXPECT_EQ(records[i].strings[0], expected[i]);
    }
    const std::string printed = read_file(err);
    // The added newline checks that each message ends its line and nothing is appended to it.
    for (const std::string& line : expected)
        EXPECT_NE(printed.find(line + "\n"), std::string::npos) << line << "\n" << printed;

    // Read again only when it changes, and reported again then.
    EXPECT_EQ(child.ask("close"), "0");
    // The close made the library work again with an unchanged file, and the count must still be
    // four.
    EXPECT_EQ(platform::read_event_log(state + "/eventlog/Application.log").size(),
              expected.size());
    // Only the third line is wrong. "nobody!" is short enough, so it is the "!" that breaks the
    // rule, and exactly one record is added.
    write_file(scenario, "frames=2\nframe_ms=0\nfinger=nobody!\n");
    EXPECT_EQ(child.ask("open"), "0");
    const auto again = platform::read_event_log(state + "/eventlog/Application.log");
    ASSERT_EQ(again.size(), expected.size() + 1);
    EXPECT_EQ(again.back().strings.at(0), "vo_reader_sim: " + scenario +
                                              ": scenario line 3: finger is none or 1..32 of "
                                              "a-z 0-9 - _");
    EXPECT_EQ(child.ask("term"), "0");
}

TEST(ReaderSimProgram, AFileGateHoldsTheCallUntilTheFileExists) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string scenario = dir.path() + "/s.scenario", log = dir.path() + "/calls.log",
                      gate = dir.path() + "/go";
    write_file(scenario, "frames=1\nframe_ms=0\ngate.Capture=" + gate + "\n");

    vo_test::ChildProcess child;
    ASSERT_TRUE(child.start(vo_test::test_program("reader_sim_child")));
    EXPECT_EQ(child.ask("env VO_READER_SCENARIO " + scenario), "0");
    EXPECT_EQ(child.ask("env VO_READER_LOG " + log), "0");
    EXPECT_EQ(child.ask("stderr /dev/null"), "0");
    EXPECT_EQ(child.ask("init"), "0");
    EXPECT_EQ(child.ask("open"), "0");
    // Sent without waiting for the answer, which cannot come until the test itself opens the gate
    // further down.
    ASSERT_TRUE(child.send("capture"));
    // The log line proves that the child has reached the gate. Without it, the silence checked
    // next could just mean that the capture had not begun.
    ASSERT_TRUE(wait_for_text(log, "Capture waiting at gate " + gate, 10000)) << read_file(log);
    EXPECT_EQ(child.read_line(100), "<timeout>") << "held at the gate";
    // An empty file is enough, as the gate depends on its existence and not on its content.
    write_file(gate, "");
    // This is the answer to the capture sent earlier. It must be read before the next ask, or
    // every later answer would be matched to the wrong command.
    EXPECT_EQ(child.read_line(10000), "0 1");
    EXPECT_EQ(child.ask("close"), "0");
    EXPECT_EQ(child.ask("term"), "0");
}

} // namespace
