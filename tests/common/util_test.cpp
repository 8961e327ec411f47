/*
 * Checks event reporting, the text helpers around it and the registry calls used to register an
 * event source. Reports go through logEvent, which fills a status record and appends to the log;
 * the tests compare that record with what is read back. The fixture empties the log and sets the
 * source name before each of its tests, so event counts and positions are exact. Registry keys are
 * not reset there, so a test that removes a shared key has to put it back. The last test has a
 * child process write to the same log at the same time.
 */
#include "sources/common/Util.h"

#include "platform/eventlog.h"
#include "platform/os.h"
#include "platform/registry.h"
#include "platform/state_root.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new vo_test::StateRootEnvironment);

// The service name is set again for each test because it outlasts the fixture and one test changes
// it.
class UtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_event_syslog(false);
        setServiceName("vantrel_orvask_service");
        std::remove(platform::event_log_path().c_str());
    }
    // Reads the whole log, oldest record first, so index i is the i-th report since SetUp.
    std::vector<platform::EventRecord> events() { return platform::read_event_log(); }
};

// Has no anchors of its own, so it can serve as the start of a log line or, between ^ and $, as a
// whole timestamp.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}, (sun|mon|tue|wed|thu|fri|sat))";

} // namespace

TEST_F(UtilTest, EventTypeIdAndStringsFollowTheCodes) {
    // comCode 0 gives Information whatever retCode is, a nonzero comCode with retCode 0 gives
    // Warning, and two nonzero codes give Error. The top hex digit of the id follows the type: 4,
    // 8 or C. For errors the low part is comCode when it is 1 to 4; 7 and -1 share 0x270F, which
    // the warning uses too.
    struct Case {
        int com, ret;
        platform::EventType type;
        uint32_t id;
        size_t strings;
    } cases[] = {
        {0, 0, platform::EventType::Information, 0x40000000u, 1},
        {0, -1, platform::EventType::Information, 0x40000000u, 1},
        {0, 5, platform::EventType::Information, 0x40000000u, 1},
        {2, 0, platform::EventType::Warning, 0x8000270Eu, 1},
        {1, 87, platform::EventType::Error, 0xC0000001u, 2},
        {2, 5, platform::EventType::Error, 0xC0000002u, 2},
        {3, 10061, platform::EventType::Error, 0xC0000003u, 2},
        {4, 1, platform::EventType::Error, 0xC0000004u, 2},
        {7, 5, platform::EventType::Error, 0xC000270Fu, 2},
        {-1, 5, platform::EventType::Error, 0xC000270Fu, 2},
    };
    Exec_Status_s st{};
    for (const auto& c : cases)
        logEvent(&st, __FILE__, 1, c.com, c.ret, nullptr, 0, "case %d %d", c.com, c.ret);
    auto ev = events();
    // Has to stop the test on a mismatch, because the loop uses the same index for the events and
    // for cases.
    ASSERT_EQ(ev.size(), std::size(cases));
    for (size_t i = 0; i < ev.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE("comCode " + std::to_string(c.com) + " retCode " + std::to_string(c.ret));
        EXPECT_EQ(ev[i].source, "vantrel_orvask_service");
        EXPECT_EQ(ev[i].pid, platform::process_id());
        EXPECT_EQ(ev[i].type, c.type);
        EXPECT_EQ(ev[i].id, c.id);
        // The cast wraps negative codes: comCode -1 is stored as category 65535.
        EXPECT_EQ(ev[i].category, static_cast<uint16_t>(c.com));
        ASSERT_EQ(ev[i].strings.size(), c.strings);
        // Only the error rows have a second string, which repeats the return code.
        if (c.strings == 2) {
            EXPECT_EQ(ev[i].strings[1], "return code : " + std::to_string(c.ret));
        }
        EXPECT_TRUE(ev[i].data.empty());
    }
    // The record keeps the last report.
    EXPECT_EQ(st.comCode, -1);
    EXPECT_EQ(st.retCode, 5);
    EXPECT_EQ(ev.back().strings[0], st.message);
}

TEST_F(UtilTest, LineForms) {
    Exec_Status_s st{};
    // With both codes 0 the line has the short form: no codes and no "message:" label. The
    // backslash path is reduced to "Util".
    logEvent(&st, "C:\\a\\b\\Util", 42, 0, 0, nullptr, 0, "starting service");
    std::regex first("^" + kStamp + R"(, vantrel_orvask_service\()" +
                     std::to_string(platform::process_id()) +
                     R"(\), \[Util:42\], starting service$)");
    EXPECT_TRUE(std::regex_match(st.message, first)) << st.message;
    // length does not count the terminating null.
    EXPECT_EQ(st.length, static_cast<int64_t>(std::strlen(st.message)));
    EXPECT_EQ(events().at(0).strings.at(0), st.message);

    logEvent(&st, "/src/sources/vantrel_orvask_service/KRVSvc.cpp", 7, 0, -1, nullptr, 0, "port %d",
             8080);
    // One nonzero code is enough for the long form, here retCode -1 with comCode 0. Forward
    // slashes are cut like backslashes, and the file extension stays.
    std::regex second("^" + kStamp +
                      R"(, vantrel_orvask_service\(\d+\), \[KRVSvc.cpp:7\], )"
                      R"(comCode: 0, retCode: -1, message: port 8080$)");
    EXPECT_TRUE(std::regex_match(st.message, second)) << st.message;
    EXPECT_EQ(st.comCode, 0);
    EXPECT_EQ(st.retCode, -1);

    // A file argument without a separator is used whole.
    logEvent(&st, "NoSeparator", 3, 2, 5, nullptr, 0, "x");
    EXPECT_NE(std::string(st.message).find("[NoSeparator:3], comCode: 2, retCode: 5, message: x"),
              std::string::npos);
}

TEST_F(UtilTest, LongMessagesAreCutAndTextIsNeverAFormat) {
    Exec_Status_s st{};
    // Far more text than the record holds. The line, stamp and codes included, stops at 1023
    // characters, so index 1022 is the last one kept and is still an 'x'.
    std::string big(5000, 'x');
    logEvent(&st, "f", 1, 2, 5, nullptr, 0, "%s", big.c_str());
    EXPECT_EQ(st.length, 1023);
    EXPECT_EQ(std::strlen(st.message), 1023u);
    EXPECT_EQ(st.message[1022], 'x');
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    // The log receives the same shortened line, not the full text.
    EXPECT_EQ(ev[0].strings[0].size(), 1023u);

    // A previous line passed on as text keeps its '%' characters.
    Exec_Status_s other{};
    logEvent(&other, "f", 1, 3, 1, nullptr, 0, "100%% %s", "done");
    // other.message contains "100% done". Used as the format itself, its "% d" would be read as an
    // integer conversion, so an earlier line must be passed as an argument to "%s".
    logEvent(&st, "f", 2, 3, 1, nullptr, 0, "%s", other.message);
    EXPECT_NE(std::string(st.message).find("100% done"), std::string::npos);
}

TEST_F(UtilTest, RawDataArrivesUnchanged) {
    Exec_Status_s st{};
    // sizeof counts the terminating null as well, so the data is one byte longer than the text and
    // the comparison below needs an explicit length.
    const char cmd[] = "agent.exe cfg.ini nitgen 4242";
    logEvent(&st, "f", 1, 2, 2, cmd, sizeof cmd, "start failed");
    // Zero bytes at the front and at the end show that the data is stored by its length and does
    // not stop at a null.
    std::vector<uint8_t> bin{0, 1, 2, 255, 254, 0};
    logEvent(&st, "f", 1, 0, 0, bin.data(), static_cast<int>(bin.size()), "binary");
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::string(ev[0].data.begin(), ev[0].data.end()), std::string(cmd, sizeof cmd));
    EXPECT_EQ(ev[1].data, bin);
}

TEST_F(UtilTest, WithoutServiceNameOnlyTheRecordIsFilled) {
    setServiceName("");
    Exec_Status_s st{};
    logEvent(&st, "f", 1, 1, 2, nullptr, 0, "nothing to log");
    EXPECT_EQ(st.retCode, 2);
    EXPECT_TRUE(events().empty());
}

TEST_F(UtilTest, ConsoleModeEchoesOnStderr) {
    platform::set_event_console_echo(true);
    testing::internal::CaptureStderr();
    Exec_Status_s st{};
    logEvent(&st, "f", 1, 2, 5, nullptr, 0, "echoed");
    // Ends the capture, so it has to come after the report and before the checks, whose own output
    // should not be swallowed.
    std::string err = testing::internal::GetCapturedStderr();
    platform::set_event_console_echo(false);
    EXPECT_NE(err.find(std::string(st.message)), std::string::npos);
    // The message itself says "retCode: 5"; this wording comes from the event's second string, so
    // the echo covers both strings.
    EXPECT_NE(err.find("return code : 5"), std::string::npos);
}

TEST_F(UtilTest, ProcessRecordIsWrittenUnderALock) {
    // One record shared by all threads of the process, unlike the local records in the other
    // tests.
    Exec_Status_s* st = processExecStatus();
    std::vector<std::thread> threads;
    std::atomic<bool> bad{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The thread number goes into both the code and the text, so a mix of two reports
                // shows: retCode 1002 must come with "thread 2".
                logEvent(st, "f", t, 2, 1000 + t, nullptr, 0, "thread %d", t);
                // The copy may hold another thread's report, as others can write between the two
                // calls. The expected text is therefore built from the copy's own retCode and not
                // from t.
                Exec_Status_s copy = copyExecStatus(st);
                std::string expect = "retCode: " + std::to_string(copy.retCode) +
                                     ", message: thread " + std::to_string(copy.retCode - 1000);
                if (std::string(copy.message).find(expect) == std::string::npos ||
                    copy.length != static_cast<int64_t>(std::strlen(copy.message)))
                    bad = true;
            }
        });
    }
    // bad is final only after all threads have ended.
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(bad);
    // The record outlives this test, and a reset has to clear codes, length and text together.
    resetExecStatus(st);
    Exec_Status_s copy = copyExecStatus(st);
    EXPECT_EQ(copy.comCode, 0);
    EXPECT_EQ(copy.retCode, 0);
    EXPECT_EQ(copy.length, 0);
    EXPECT_EQ(copy.message[0], '\0');
}

TEST(UtilHelpers, FileNameTimestampAndIntegerText) {
    EXPECT_STREQ(getFileName("C:\\a\\b\\Util"), "Util");
    EXPECT_STREQ(getFileName("Util"), "Util");
    EXPECT_STREQ(getFileName("/usr/bin/vantrel_orvask_service"), "vantrel_orvask_service");
    // A trailing separator leaves an empty name, not the directory's.
    EXPECT_STREQ(getFileName("dir\\"), "");

    char buf[128];
    formatTimestamp(buf, sizeof buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex("^" + kStamp + "$"))) << buf;
    // A full stamp has 24 characters, so 8 bytes cannot hold it. What is checked is that the
    // result still ends inside the buffer.
    char tiny[8];
    formatTimestamp(tiny, sizeof tiny);
    EXPECT_LT(std::strlen(tiny), sizeof tiny);

    // The check looks at single characters and does not parse a number: "+-3" passes although it
    // is no valid integer, while a dot, a space or a letter fails.
    for (const char* yes : {"12", "-5", "+-3", "", "007"})
        EXPECT_TRUE(isIntegerText(yes)) << yes;
    for (const char* no : {"1.5", "1 2", "12a", " 1"})
        EXPECT_FALSE(isIntegerText(no)) << no;
}

TEST_F(UtilTest, EventLogSourceRegistration) {
    Exec_Status_s st{};
    ASSERT_TRUE(installEventLogSource(&st)) << st.message;
    EXPECT_NE(std::string(st.message)
                  .find("log formatter parameters successfully configured on registry"),
              std::string::npos);
    // Twice in a row: the key is opened and both values rewritten.
    ASSERT_TRUE(installEventLogSource(&st)) << st.message;

    platform::RegKey key;
    ASSERT_EQ(
        platform::reg_open_key(
            platform::reg_local_machine(),
            "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\vantrel_orvask_service",
            &key),
        0u);
    platform::RegValue v;
    // The type is checked along with the value, since RegValue has separate fields for numbers and
    // text and v is reused for both queries.
    ASSERT_EQ(platform::reg_query_value(key, "TypesSupported", &v), 0u);
    EXPECT_EQ(v.type, platform::RegType::Dword);
    EXPECT_EQ(v.dword, 31u);
    ASSERT_EQ(platform::reg_query_value(key, "EventMessageFile", &v), 0u);
    EXPECT_EQ(v.type, platform::RegType::String);
    EXPECT_EQ(v.text, platform::executable_dir() + "/SvcMsgResTbl.dll");

    ASSERT_TRUE(removeEventLogSource(&st)) << st.message;
    EXPECT_NE(
        std::string(st.message).find("log formatter parameters successfully removed from registry"),
        std::string::npos);
    // The key is already gone, so a second removal is reported as an error and not as a success.
    EXPECT_FALSE(removeEventLogSource(&st));
    EXPECT_EQ(st.comCode, 1);
    EXPECT_EQ(st.retCode, 2);
    EXPECT_NE(std::string(st.message).find("message: error deleting application key on registry"),
              std::string::npos);
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    // The failed removal is the last report, and its comCode 1 gives the id ending in 1, as in the
    // table of the first test.
    EXPECT_EQ(ev.back().id, 0xC0000001u);
}

TEST_F(UtilTest, RegistrationFailsWithoutTheApplicationKey) {
    // The path is written in another case than in the test above; key lookup ignores case.
    platform::RegKey logs;
    ASSERT_EQ(platform::reg_open_key(platform::reg_local_machine(),
                                     "SYSTEM\\CurrentControlSet\\services\\eventlog", &logs),
              0u);
    // A key that still has subkeys cannot be deleted, so this relies on no event source being
    // registered under Application at this point.
    ASSERT_EQ(platform::reg_delete_key(logs, "Application"), 0u);
    Exec_Status_s st{};
    EXPECT_FALSE(installEventLogSource(&st));
    EXPECT_EQ(st.retCode, 2);
    EXPECT_NE(std::string(st.message).find("error opening registry event log key"),
              std::string::npos);
    // Removal goes through the same parent key as installation and fails with the same text.
    EXPECT_FALSE(removeEventLogSource(&st));
    EXPECT_NE(std::string(st.message).find("error opening registry event log key"),
              std::string::npos);
    // Puts the key back for tests that run later, because SetUp clears only the log file.
    platform::RegKey app;
    ASSERT_EQ(platform::reg_create_key(logs, "Application", &app), 0u);
}

TEST(Registry, KeysValuesAndCase) {
    platform::RegKey root = platform::reg_local_machine();
    platform::RegKey k, again;
    // Opening never creates: the key is missing until the next call makes it, together with its
    // missing parents.
    EXPECT_EQ(platform::reg_open_key(root, "SOFTWARE\\Vantrel", &k), 2u);
    // Only the backslash separates keys. "A/B" is one key with a slash in its name, which is why
    // it is deleted below as a single child of Vantrel.
    ASSERT_EQ(platform::reg_create_key(root, "SOFTWARE\\Vantrel\\A/B", &k), 0u);
    ASSERT_EQ(platform::reg_open_key(root, "software\\VANTREL\\a/b", &again), 0u);
    EXPECT_EQ(again.dir, k.dir); // the first spelling is kept
    ASSERT_EQ(platform::reg_set_string(k, "Path", "x=y\nz"), 0u);
    // Value names ignore case too, so PATH replaces Path instead of adding a second value, and
    // "path" reads back "second".
    ASSERT_EQ(platform::reg_set_string(k, "PATH", "second"), 0u);
    platform::RegValue v;
    ASSERT_EQ(platform::reg_query_value(again, "path", &v), 0u);
    EXPECT_EQ(v.text, "second");
    EXPECT_EQ(platform::reg_query_value(again, "missing", &v), 2u);
    platform::RegKey parent;
    ASSERT_EQ(platform::reg_open_key(root, "SOFTWARE", &parent), 0u);
    // Deleting is not recursive: Vantrel stays as long as A/B is under it.
    EXPECT_EQ(platform::reg_delete_key(parent, "Vantrel"), 5u); // has a subkey
    ASSERT_EQ(platform::reg_open_key(root, "SOFTWARE\\Vantrel", &parent), 0u);
    EXPECT_EQ(platform::reg_delete_key(parent, "A/B"), 0u);
    EXPECT_EQ(platform::reg_delete_key(parent, "A/B"), 2u);
}

TEST_F(UtilTest, TwoProcessesShareTheLog) {
    constexpr int kCount = 300;
    vo_test::ChildProcess agent;
    // The child logs under a source name of its own, which lets the records be told apart
    // afterwards.
    ASSERT_TRUE(agent.start(vo_test::test_program("log_event_child"),
                            {"vantrel_orvask_nitgen", std::to_string(kCount)}));
    // The child holds back its reports until it gets a line, so the two loops start close together
    // instead of one after the other.
    ASSERT_EQ(agent.read_line(), "ready");
    ASSERT_TRUE(agent.send("go")); // both write at once
    Exec_Status_s st{};
    for (int i = 0; i < kCount; ++i)
        logEvent(&st, __FILE__, __LINE__, 0, 0, nullptr, 0, "service report %d %s", i,
                 std::string(300, 's').c_str());
    // The child answers only after its last report, so the log is complete when it is read. The
    // wait is given a longer limit, as the child may be slower than this loop.
    ASSERT_EQ(agent.read_line(30000), "done");
    auto ev = events();
    size_t mine = 0, theirs = 0;
    for (const auto& e : ev) {
        // Service reports use codes 0 and 0 and so have one string. The child's use 2 and 5 and so
        // have two, plus the raw bytes. A record damaged by the other writer would match neither
        // test.
        if (e.source == "vantrel_orvask_service" && e.strings.size() == 1 &&
            e.strings[0].find("service report") != std::string::npos)
            ++mine;
        if (e.source == "vantrel_orvask_nitgen" && e.strings.size() == 2 &&
            e.strings[0].find("child report") != std::string::npos &&
            std::string(e.data.begin(), e.data.end()) == "raw")
            ++theirs;
    }
    EXPECT_EQ(mine, static_cast<size_t>(kCount));
    EXPECT_EQ(theirs, static_cast<size_t>(kCount));
    // 300 + 300 = 600 records in total. Together with the two counts above, this rules out lost,
    // split or extra ones.
    EXPECT_EQ(ev.size(), static_cast<size_t>(2 * kCount)); // every line is one whole record
}
