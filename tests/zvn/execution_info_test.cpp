// The error carrier's blocks, the log line composition (in callback mode, so the
// lines can be read back in-process), zvn_report and zvn_print_error.
#include "zvn/ExecutionInfo.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_log.h"

#include "core_test_util.h"

#include "platform/errors.h"
#include "platform/os.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace {

// Captured log lines, shared by the whole test program. The lock is needed because one test logs
// from a thread of its own, so capture() can run on a thread other than the one that calls
// take_lines().
std::mutex lines_mutex;
std::vector<std::string> lines;

// Copies exactly length bytes into a string of its own, so nothing here depends on a terminating
// zero or on how long the logger keeps its buffer.
void capture(const char* line, unsigned length) {
    std::lock_guard<std::mutex> lock(lines_mutex);
    lines.emplace_back(line, length);
}

// Points the logger at capture() before the first test runs. GoogleTest sets environments up in
// the order they were registered, so the temporary working directory is in place by then; it also
// takes ownership of both objects.
class CallbackLog : public ::testing::Environment {
public:
    void SetUp() override { zvn_log_init(0x0F, false, capture, 0, 0); }
};

::testing::Environment* const temp_cwd =
    ::testing::AddGlobalTestEnvironment(new core_test::TempCwdEnvironment());
::testing::Environment* const callback_log = ::testing::AddGlobalTestEnvironment(new CallbackLog());

// Hands over what was captured and leaves the buffer empty. Tests share that buffer, so a line one
// test leaves behind would upset the line count of a later one.
std::vector<std::string> take_lines() {
    std::lock_guard<std::mutex> lock(lines_mutex);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
}

// Regex for a block's header line. The weekday is a capture group, so a caller's own groups start
// at 2. The process and thread ids are those of the caller, so it has to run on the thread that
// wrote the block.
std::string header_pattern(char level) {
    return std::string("^\\d{6}_\\d{6} [0-9A-F]{4} LOG\\d{4} ") + level +
           " \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d, (sun|mon|tue|wed|thu|fri|sat), " +
           ExecutionInfo::moduleName() + "\\(" + std::to_string(platform::process_id()) + "/" +
           std::to_string(platform::thread_id()) + "\\),\n";
}

TEST(ExecutionInfo, BlockFormatElapsedTimesAndLevelOfTheLastEntry) {
    {
        // The record is written by its destructor; the inner scope makes that happen before the
        // lines are read.
        ExecutionInfo info;
        info.add(false, "c:\\src\\zvn\\first.cpp", 10, 2, 81001, nullptr, 0, "first %d", 1);
        // Guarantees a visible gap: the second entry's elapsed time, counted from the first, must
        // come out at 15 ms or more.
        platform::sleep_ms(15);
        info.add(false, "zvn/second", 20, 0, -1, nullptr, 0, "second");
        // The record's codes are those of the last entry added, not of the first or the worst one.
        EXPECT_EQ(0, info.conCode);
        EXPECT_EQ(-1, info.retCode);
        EXPECT_TRUE(take_lines().empty()); // nothing written before the flush
    }
    std::vector<std::string> out = take_lines();
    ASSERT_EQ(1u, out.size());
    std::smatch m;
    std::regex block(
        header_pattern('I') +
        "       0ms \\[first\\.cpp:10\\], conCode: 2, retCode: 81001, message: first 1\n"
        " *(\\d+)ms \\[second:20\\], conCode: 0, retCode: 4294967295, message: second\n"
        "\n$");
    ASSERT_TRUE(std::regex_match(out[0], m, block)) << out[0];
    int elapsed = std::stoi(m[2].str()); // group 1 is the weekday
    EXPECT_GE(elapsed, 15);
    EXPECT_LT(elapsed, 5000);
    // Measures the elapsed column from the preceding line end to "ms": it is padded to 8
    // characters, so 15 is written as six spaces and two digits.
    EXPECT_EQ(8u, out[0].find("ms [second") - out[0].rfind('\n', out[0].find("ms [second")) - 1);
}

TEST(ExecutionInfo, LevelFollowsTheLastConCode) {
    struct Case {
        std::vector<int> conCodes;
        char level;
    };
    // An earlier failure does not stick: {2, 0} gives I, while {1, 0, 1} gives E again. The
    // retCode is 5 throughout and has no influence on the level.
    for (const Case& c : {Case{{0}, 'I'}, Case{{2}, 'E'}, Case{{2, 0}, 'I'}, Case{{0, 3}, 'E'},
                          Case{{1, 0, 1}, 'E'}}) {
        {
            ExecutionInfo info;
            for (int con : c.conCodes)
                info.add(false, ZVN_HERE, con, 5, nullptr, 0, "x");
        }
        std::vector<std::string> out = take_lines();
        ASSERT_EQ(1u, out.size());
        EXPECT_TRUE(std::regex_search(out[0], std::regex(header_pattern(c.level)))) << out[0];
    }
}

TEST(ExecutionInfo, EntryForms) {
    // One entry and the text it must produce; a null raw pointer means that no rawdata part is
    // expected.
    struct Case {
        int conCode, retCode;
        const char* raw;
        size_t rawSize;
        std::string expected;
    };
    // ZVN_HERE supplies the source name without its extension. Its line number is matched loosely,
    // so that edits to this file don't break the test.
    const std::string src = "\\[execution_info_test:\\d+\\], ";
    // The codes are left out only when both are zero; one nonzero code brings out both, as 0 and 5
    // show. For a negative retCode, -7 becomes 4294967289, which is 2^32 - 7.
    for (const Case& c :
         {Case{0, 0, nullptr, 0, src + "hello 100%\n"},
          Case{0, 5, nullptr, 0, src + "conCode: 0, retCode: 5, message: hello 100%\n"},
          Case{3, -7, nullptr, 0, src + "conCode: 3, retCode: 4294967289, message: hello 100%\n"},
          Case{0, 0, "abc", 3, src + "hello 100%\n, rawdata: size: 3, data: \"abc\"\n"},
          // Raw data without a terminating zero is shown up to its own size.
          Case{0, 0, "abcdef", 2, src + "hello 100%\n, rawdata: size: 2, data: \"ab\"\n"}}) {
        {
            ExecutionInfo info;
            info.add(false, ZVN_HERE, c.conCode, c.retCode, c.raw, c.rawSize, "hello %d%%", 100);
        }
        std::vector<std::string> out = take_lines();
        ASSERT_EQ(1u, out.size());
        // The entry must follow the header's line end directly, and the extra line end after it is
        // the empty line that closes a block.
        EXPECT_TRUE(std::regex_search(out[0], std::regex("\n       0ms " + c.expected + "\n$")))
            << out[0];
    }
}

TEST(ExecutionInfo, FlushNowWritesAtOnceAndEmptyRecordsWriteNothing) {
    { ExecutionInfo empty; }
    EXPECT_TRUE(take_lines().empty());
    {
        ExecutionInfo info;
        info.add(true, ZVN_HERE, 1, -2, nullptr, 0, "now");
        // Read while the record is still alive, so this line can only come from add() with its
        // flush flag set, not from the destructor.
        EXPECT_EQ(1u, take_lines().size());
        EXPECT_TRUE(info.entries.empty());
        EXPECT_EQ(0u, info.pendingSize);
        // The flushed text stays available in the record after its entries are gone, and length
        // counts it without the terminating zero.
        ASSERT_TRUE(info.text);
        EXPECT_EQ(strlen(info.text.get()), info.length);
        EXPECT_NE(nullptr, strstr(info.text.get(), "retCode: 4294967294, message: now\n"));
    }
    EXPECT_TRUE(take_lines().empty()); // the destructor found nothing pending
}

TEST(ExecutionInfo, CopyAssignmentCopiesCodesAndTextNotPendingEntries) {
    ExecutionInfo source;
    source.add(true, ZVN_HERE, 2, 10054, nullptr, 0, "flushed");
    // Stays pending, so the source's codes (3 and 7) come from an entry that its text does not
    // contain yet.
    source.add(false, ZVN_HERE, 3, 7, nullptr, 0, "pending");
    // Drops the line flushed by the first add(), which is of no interest here.
    take_lines();
    ExecutionInfo target;
    target.add(false, ZVN_HERE, 1, 1, nullptr, 0, "own");
    target = source;
    EXPECT_EQ(3, target.conCode);
    EXPECT_EQ(7, target.retCode);
    ASSERT_TRUE(target.text);
    EXPECT_EQ(source.length, target.length);
    EXPECT_STREQ(source.text.get(), target.text.get());
    // The text is duplicated rather than shared: equal contents at different addresses, so each
    // record frees its own.
    EXPECT_NE(source.text.get(), target.text.get());
    EXPECT_EQ(1u, target.entries.size()); // its own pending entry stays
    EXPECT_EQ(1u, source.entries.size());
    EXPECT_NE(nullptr, strstr(target.entries[0]->text, "own"));
    // Emptying both records keeps their destructors from writing blocks that the next test reading
    // the log would pick up.
    source.entries.clear();
    target.entries.clear();
}

TEST(ExecutionInfo, BaseNameAndDateTimeText) {
    struct Case {
        const char* path;
        const char* base;
    };
    // Both kinds of slash separate. One at the very start does not count, so "\root" stays whole,
    // while a trailing one leaves an empty name.
    for (const Case& c :
         {Case{"c:\\a\\b\\IpcLock", "IpcLock"}, Case{"zvn/sys/wsa.cpp", "wsa.cpp"},
          Case{"plain", "plain"}, Case{"\\root", "\\root"}, Case{"", ""}, Case{"dir\\", ""}}) {
        EXPECT_STREQ(c.base, ExecutionInfo::baseName(c.path)) << c.path;
    }
    // The expected text is built from the local time of the same moment, so the test holds in
    // whatever time zone it runs.
    time_t t = 1768210215; // a fixed moment
    tm lt{};
    localtime_r(&t, &lt);
    static const char* days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    char expected[64];
    snprintf(expected, sizeof(expected), "%04d-%02d-%02d %02d:%02d:%02d, %s", lt.tm_year + 1900,
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, days[lt.tm_wday]);
    char out[64];
    EXPECT_STREQ(expected, ExecutionInfo::dateTimeText(out, sizeof(out), t));
    // Without a time argument the moment isn't known to the test, so only the shape is compared.
    EXPECT_TRUE(
        std::regex_match(ExecutionInfo::dateTimeText(out, sizeof(out)),
                         std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d, [a-z]{3}")));
    EXPECT_EQ(ExecutionInfo::moduleName(), "zvn_execution_info_test");
}

TEST(LibraryLog, LinePrefixShowsTheFirstFourHexDigitsOfTheThreadId) {
    std::string line;
    uint32_t tid = 0;
    std::thread t([&] {
        tid = platform::thread_id();
        zvn_log_line(ZVN_LOG_W, "WNO", 7, "text");
    });
    // Joining first makes it certain that both the id and the line have been written before they
    // are read.
    t.join();
    std::vector<std::string> out = take_lines();
    ASSERT_EQ(1u, out.size());
    char hex[16];
    // Padded to at least four digits, then cut to the leading four: an id of 0x1A2B3 appears as
    // 1A2B, not as A2B3.
    snprintf(hex, sizeof(hex), "%04X", tid);
    std::string first4(hex, 4);
    EXPECT_TRUE(
        std::regex_match(out[0], std::regex("\\d{6}_\\d{6} " + first4 + " WNO0007 W text\n")))
        << out[0];
    // Levels outside the mask 0x0F are not written.
    zvn_log_line(ZVN_LOG_D, "WNO", 8, "debug");
    zvn_log_printf(ZVN_LOG_H, "%s", "hidden");
    EXPECT_TRUE(take_lines().empty());
    zvn_log_printf(0x18, "other %d", 1); // another value with bit 0x08: an I line
    zvn_log_info("info %s", "line");
    out = take_lines();
    ASSERT_EQ(2u, out.size());
    EXPECT_TRUE(std::regex_search(out[0], std::regex(" LOG\\d{4} I other 1\n$"))) << out[0];
    EXPECT_TRUE(std::regex_search(out[1], std::regex(" LOG\\d{4} I info line\n$"))) << out[1];
}

TEST(LibraryLog, ReportWritesItsTextUnchanged) {
    // The percent signs arrive as an argument. If the finished text were used as a format once
    // more, the %d and %s in it would read arguments that don't exist.
    zvn_report(true, ZVN_HERE, 3, -4, nullptr, 0, "%s", "100% done %d %s");
    std::vector<std::string> out = take_lines();
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(std::regex_search(
        out[0],
        std::regex("LOG\\d{4} E [\\s\\S]*\n       0ms \\[execution_info_test:\\d+\\], conCode: 3, "
                   "retCode: 4294967292, message: 100% done %d %s\n\n$")))
        << out[0];
    // Even with the flush flag off, the line is out by the time zvn_report returns. With both
    // codes zero it carries no codes and has level I.
    zvn_report(false, ZVN_HERE, 0, 0, nullptr, 0, "notice %d", 5);
    out = take_lines();
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(std::regex_search(out[0], std::regex(" LOG\\d{4} I [\\s\\S]*\\], notice 5\n\n$")))
        << out[0];
}

// A report of one text reaches the log the same way whether a caller hands it
// to zvn_report or builds its own record for it: same level, codes and entry.
TEST(LibraryLog, ReportAndAnEntryOfItsOwnRecordWriteTheSameLine) {
    struct Case {
        bool flushNow;
        int conCode;
        int retCode;
        char level;
    };
    // Everything after the header line: the entry and the closing empty line.
    auto entry = [](const std::string& line) { return line.substr(line.find('\n') + 1); };
    for (const Case& c : {Case{true, 3, 21017, 'E'}, Case{false, 2, 1453, 'E'},
                          Case{false, 0, 0, 'I'}, Case{true, 0, -1, 'I'}}) {
        zvn_report(c.flushNow, "zvn/IpcAsyncSocket.cpp", 590, c.conCode, c.retCode, nullptr, 0,
                   "error, invalid message type: %d", 7);
        {
            ExecutionInfo own;
            own.add(c.flushNow, "zvn/IpcAsyncSocket.cpp", 590, c.conCode, c.retCode, nullptr, 0,
                    "error, invalid message type: %d", 7);
        }
        std::vector<std::string> out = take_lines();
        ASSERT_EQ(2u, out.size()) << c.conCode;
        EXPECT_TRUE(std::regex_search(out[0], std::regex(header_pattern(c.level)))) << out[0];
        EXPECT_TRUE(std::regex_search(out[1], std::regex(header_pattern(c.level)))) << out[1];
        EXPECT_EQ(entry(out[1]), entry(out[0]));
        EXPECT_NE(entry(out[0]).find("[IpcAsyncSocket.cpp:590], "), std::string::npos) << out[0];
        EXPECT_NE(entry(out[0]).find("error, invalid message type: 7\n\n"), std::string::npos)
            << out[0];
    }
}

// Texts of requests reach the log through the message and the raw data: a
// line break or another control character in them is escaped, so an entry
// never starts a line of its own; only the block's own line ends remain.
TEST(LibraryLog, ControlCharactersOfAnEntryAreEscaped) {
    // Imitates the start of a genuine log line after a line break and ends in a terminal escape
    // sequence.
    const std::string forged = "\r\n260101_000000 0000 LOG0001 E forged\x1b[2J";
    const std::string raw = "body\nline\x7f";
    // The same hostile text goes through a record here and through the plain printf form next,
    // since both must escape it.
    zvn_report(true, ZVN_HERE, 1, -2, raw.c_str(), raw.size(), "agent %s", forged.c_str());
    zvn_log_printf(ZVN_LOG_E, "printf %s", forged.c_str());
    std::vector<std::string> out = take_lines();
    ASSERT_EQ(2u, out.size());
    // The raw size is that of the original bytes: 4 + 1 + 4 + 1 = 10, although the escaped text is
    // longer.
    EXPECT_TRUE(std::regex_search(
        out[0], std::regex("\n       0ms \\[execution_info_test:\\d+\\], conCode: 1, retCode: "
                           "4294967294, message: agent \\\\r\\\\n260101_000000 0000 LOG0001 E "
                           "forged\\\\x1B\\[2J\n, rawdata: size: 10, data: "
                           "\"body\\\\nline\\\\x7F\"\n\n$")))
        << out[0];
    EXPECT_TRUE(std::regex_search(
        out[1], std::regex(" LOG\\d{4} E printf \\\\r\\\\n260101_000000 0000 LOG0001 E "
                           "forged\\\\x1B\\[2J\n$")))
        << out[1];
    for (const std::string& line : out)
        EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(PrintError, ThreeForms) {
    const std::string when = "^\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}, ";
    const std::string reset = platform::system_error_text(10054);
    struct Case {
        int code;
        const char* message;
        std::string expected;
    };
    // Puts a backslash before each regex metacharacter, since the system's error texts may contain
    // parentheses or dots that must match literally.
    auto quote = [](const std::string& s) {
        return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    // A code without a message gives the system text, code 0 gives the message alone, and both
    // together give the system text, a second full stop, then the message and a semicolon.
    for (const Case& c :
         {Case{10054, nullptr,
               when + quote("(ERROR = 10054) " + reset + ".") + " \\[zvn/x:120\\]\n$"},
          Case{0, "stopped", when + "stopped\\. \\[zvn/x:120\\]\n$"},
          Case{995, "closing",
               when + quote("(ERROR = 995) " + platform::system_error_text(995) + ".") +
                   "\\. closing; \\[zvn/x:120\\]\n$"}}) {
        core_test::StderrCapture err;
        zvn_print_error(c.code, "zvn/x", 120, c.message);
        std::string text = err.take();
        EXPECT_TRUE(std::regex_match(text, std::regex(c.expected))) << text;
    }
    char out[512];
    // The bare error part, without time or location, is the same text that zvn_print_error puts
    // into its line.
    zvn_format_system_error(5, out, sizeof(out));
    EXPECT_EQ("(ERROR = 5) " + platform::system_error_text(5) + ".", std::string(out));
}

// The formatting form writes the line the plain form writes for its text, and
// cuts the text at 1023 characters.
TEST(PrintError, FormattingFormWritesThePlainFormsLine) {
    // The time leads the line; the rest is compared.
    auto tail = [](const std::string& line) { return line.substr(line.find(", ")); };
    // Kept in a variable because the case below stores only a pointer to its characters.
    const std::string long_name(1500, 'x');
    struct Case {
        int code;
        const char* fmt;
        const char* argument;
        std::string text;
    };
    // In the last case the prefix takes 30 characters, so 993 of the 1500 x's survive the cut at
    // 1023.
    for (const Case& c : {Case{0, "### Contexto %s ficou com status: 3", "0x10",
                               "### Contexto 0x10 ficou com status: 3"},
                          Case{12, "The block size should be up to %s", "4294967295",
                               "The block size should be up to 4294967295"},
                          Case{0, "ZVN_SSL_Context - error data: %s", long_name.c_str(),
                               ("ZVN_SSL_Context - error data: " + long_name).substr(0, 1023)}}) {
        core_test::StderrCapture formatted;
        zvn_print_errorf(c.code, "zvn/context", 632, c.fmt, c.argument);
        const std::string line = formatted.take();
        core_test::StderrCapture plain;
        zvn_print_error(c.code, "zvn/context", 632, c.text.c_str());
        EXPECT_EQ(tail(plain.take()), tail(line));
        // Comparing the two forms alone would also pass if both lost the text, so its first 60
        // characters are looked for as well.
        EXPECT_NE(line.find(c.text.substr(0, 60)), std::string::npos) << line;
    }
}

} // namespace
