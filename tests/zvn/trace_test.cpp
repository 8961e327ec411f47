// The trace log: file name, record layouts and reopening after a close.
#include "zvn/handle.h"
#include "zvn/message.h"
#include "zvn/super_context.h"
#include "zvn/trace_log.h"

#include "core_test_util.h"

#include "platform/os.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace {

::testing::Environment* const temp_cwd =
    ::testing::AddGlobalTestEnvironment(new core_test::TempCwdEnvironment());

// Gives the tests a concrete context whose trace methods can be called directly. The overrides
// return fixed values and do no I/O, so whatever reaches the log comes from the trace call under
// test.
class TestContext : public Super_Context {
public:
    bool closeHandle(uint64_t, bool) override { return false; }
    int postRead(Handle_s*, uint64_t*, uint64_t) override { return 0; }
    int postWrite(Handle_s*, uint64_t*, const void*, uint64_t) override { return 0; }
    Context_Evaluate_e OnMessage(Message_s*) override { return EVALUATE_DONE; }
    void useId(uint64_t id) { setId(id); }
};

// Matches the time stamp in records and in file names, with dashes in the time of day too. It
// checks digit counts, not ranges.
const std::string kWhen = "\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d";
// The line that ends a record. Dashes outside brackets have no special meaning in a regex, so it
// joins a pattern unescaped, and because regex_match covers the whole text, a second record behind
// it fails the match.
const std::string kDashes = std::string(168, '-') + "\n";

// Puts a backslash before each regex metacharacter, so that a path or pointer text matches
// literally: "a.log" becomes "a\.log". In the replacement, $& stands for the matched character.
std::string quote(const std::string& s) {
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Uses the C library's own %p form, so the expectations follow the platform's spelling. With glibc
// a null pointer reads "(nil)", whose parentheses are why callers pass the result through quote().
std::string pointer(const void* p) {
    char out[32];
    snprintf(out, sizeof(out), "%p", p);
    return out;
}

// This program's trace files, next to the executable.
std::vector<std::string> trace_files() {
    std::string exe = platform::executable_path();
    std::string dir = platform::executable_dir();
    // The +1 skips the slash between directory and name: "/b/t" with directory "/b" gives "t ".
    // This needs a directory without a trailing slash.
    std::string base = exe.substr(dir.size() + 1) + " ";
    std::vector<std::string> out;
    for (const std::string& n : core_test::list_dir(dir, base))
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0)
            out.push_back(dir + "/" + n);
    return out;
}

// The trace log is state of the whole process, so the fixture removes its files before the first
// test and closes and removes them after each one. A test may therefore count files from zero.
class Trace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const std::string& f : trace_files())
            unlink(f.c_str()); // left by an earlier run
    }
    void TearDown() override {
        // Close first: a log still open would go on writing to the unlinked file, and the next
        // test would find no file of its own.
        zvn_close_trace_log();
        for (const std::string& f : trace_files())
            unlink(f.c_str());
    }
    // The records written since the last call.
    std::string records() {
        std::string text = core_test::read_file(zvn_trace_file_name());
        // substr throws when the start lies beyond the end, so the offset is clamped; a file
        // shorter than seen_ yields an empty string. With seen_ at 200 and 350 bytes in the file,
        // the last 150 are returned.
        std::string fresh = text.substr(std::min(seen_, text.size()));
        seen_ = text.size();
        return fresh;
    }
    // Offset in the current trace file. googletest builds a new fixture object per test, so it
    // starts at 0 there, but closing and reopening the log within a test does not reset it.
    size_t seen_ = 0;
};

TEST_F(Trace, FileIsCreatedByTheFirstRecordAndNamedAfterTheProgram) {
    // Both flags are 0 here, yet the direct zvn_trace_text call below still writes its record.
    EXPECT_EQ(0, zvn_trace_flag.load());
    EXPECT_EQ(0, zvn_trace_data_flag.load());
    EXPECT_TRUE(trace_files().empty());
    // The directories are dropped from the source name: the record shows [context:77].
    zvn_trace_text("c:\\src\\zvn\\context", 77, "context(%u), Close (%u)", 5u, 6u);
    std::vector<std::string> files = trace_files();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(files[0], zvn_trace_file_name());
    EXPECT_TRUE(std::regex_match(
        files[0], std::regex(quote(platform::executable_path()) + " " + kWhen + "\\.log")))
        << files[0];
    EXPECT_TRUE(std::regex_match(
        records(),
        std::regex(kWhen + ", \\[context:77\\], context\\(5\\), Close \\(6\\)\n" + kDashes)));
}

TEST_F(Trace, TheFileIsCloseOnExec) {
    zvn_trace_text("a", 1, "open");
    const std::string name = zvn_trace_file_name();
    int checked = 0;
    // Looks for the log's descriptor through the links in /proc/self/fd, since the log's interface
    // used here gives a name but no descriptor.
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096] = {};
        ssize_t n =
            readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
        // readlink returns -1 for a number that is not open and does not terminate the text, so
        // the length it returns bounds the string.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == name) {
            EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
            ++checked;
        }
    }
    // Exactly one match is required; with none, the flag check above would never have run.
    EXPECT_EQ(1, checked);
}

TEST_F(Trace, MessageRecordHeaders) {
    Handle_Pool_t pool;
    Handle_s* tcp = pool.get(HND_IDLE, HND_KIND_TCP);
    Handle_s* ipc = pool.get(HND_IDLE, HND_KIND_IPC);
    tcp->setInUse(false);
    ipc->setInUse(false);
    const std::string t = std::to_string(tcp->id());
    const std::string i = std::to_string(ipc->id());
    // Just the functions for the local and the peer name are set. Being static, the table stays
    // valid for as long as it is registered.
    static const Handle_Transport_s names = {
        nullptr,
        nullptr,
        [](const Handle_s*) { return std::string("srv-local"); },
        [](const Handle_s*) { return std::string("srv-peer"); },
        nullptr,
        nullptr};
    // Registered for IPC handles alone, so the TCP cases below expect the short form without
    // socket, local and peer.
    zvn_set_handle_transport(HND_KIND_IPC, &names);

    TestContext ctx;
    // The largest 64-bit value shows that the id is printed unsigned and in full; a signed format
    // would give -1.
    ctx.useId(18446744073709551615ull);
    const std::string c = "context\\(" + quote(pointer(&ctx)) + "\\):id\\(18446744073709551615\\)";
    const std::string at = kWhen + ", \\[src:9\\], ";
    const std::string block = ">>>>>>>\nhello\n<<<<<<<\n";
    struct Case {
        int32_t type;
        Handle_s* handle;
        std::string expected;
    };
    // The cases differ in which parts appear: ACCEPT and CONNECT leave out the size, READ without
    // a handle leaves out the handle, message ID and result, and MESSAGE_NONE prints the handle (0
    // for null) but no text block.
    for (const Case& k : {
             Case{READ, tcp,
                  at + c + ",Read from \\(" + t +
                      "\\), Message ID\\(12\\), IoResult: 0, size: 5\n" + block},
             Case{WRITE, tcp,
                  at + c + ",Write to \\(" + t + "\\), Message ID\\(12\\), IoResult: 0, size: 5\n" +
                      block},
             Case{ACCEPT, tcp,
                  at + c + ",Accept from \\(" + t + "\\), Message ID\\(12\\), IoResult: 0\n" +
                      block},
             Case{CONNECT, tcp,
                  at + c + ",Connect to \\(" + t + "\\), Message ID\\(12\\), IoResult: 0\n" +
                      block},
             Case{READ, nullptr, at + c + ", size: 5\n" + block},
             Case{MESSAGE_NONE, tcp, at + c + ", handle: " + t + "\n"},
             Case{MESSAGE_NONE, nullptr, at + c + ", handle: 0\n"},
             Case{CONNECT, ipc,
                  at + c + ",Connect to \\(" + i + "\\), Message ID\\(12\\),\nsocket\\(" +
                      quote(pointer(nullptr)) +
                      "\\), local\\(srv-local\\), peer\\(srv-peer\\), IoResult: 0\n" + block},
             Case{HTTP_PAGE_REQUEST, ipc,
                  at + c + ",HTTP_PAGE_REQUEST \\(" + i + "\\), Message ID\\(12\\),\nsocket\\(" +
                      quote(pointer(nullptr)) +
                      "\\), local\\(srv-local\\), peer\\(srv-peer\\), IoResult: 0, size: 5\n" +
                      block},
         }) {
        SCOPED_TRACE(k.type);
        ctx.traceIo("zvn\\src", 9, k.type, 0, 5, "hello", 12, k.handle);
        // Returns just this case's record, because the earlier cases have already moved seen_
        // forward.
        std::string text = records();
        EXPECT_TRUE(std::regex_match(text, std::regex(k.expected + kDashes))) << text;
    }
    // The registration outlives this test's objects, so it is taken back before other tests trace
    // IPC handles.
    zvn_set_handle_transport(HND_KIND_IPC, nullptr);

    // A failed READ and a message without owner, through the message record.
    Message_Pool_t messages;
    Message_s* m = messages.get(16);
    m->unlock();
    memcpy(m->buffer(), "abc", 3);
    // Filled in by hand as a finished read would leave it. With no handle attached, the expected
    // record shows the size but neither the message ID nor the result 10054.
    m->type_ = READ;
    m->ioResult_ = 10054;
    m->bytesTransferred_ = 3;
    const std::string id = std::to_string(m->messageId_);
    ctx.traceMessage("x/y/zz", 3, m);
    EXPECT_TRUE(std::regex_match(
        records(),
        std::regex(kWhen + ", \\[zz:3\\], " + c + ", size: 3\n>>>>>>>\nabc\n<<<<<<<\n" + kDashes)));
    // The formatted text "50%" takes the place of the buffer's "abc" in the block, while the size
    // still comes from the message.
    ctx.traceMessageText("zz", 4, m, "%d%%", 50);
    EXPECT_TRUE(std::regex_match(
        records(),
        std::regex(kWhen + ", \\[zz:4\\], " + c + ", size: 3\n>>>>>>>\n50%\n<<<<<<<\n" + kDashes)));
    m->release();
}

TEST_F(Trace, RequestRecords) {
    TestContext ctx;
    ctx.useId(18446744073709551615ull);
    // Request records show the low 32 bits of both ids: handle 0x100000007 appears as 7 and the
    // context id as 4294967295. Without data there is no text block.
    ctx.traceRequest("zvn\\context", 10, 0x100000007ull, 42, READ, 20480, nullptr);
    EXPECT_TRUE(std::regex_match(
        records(), std::regex(kWhen +
                              ", \\[context:10\\], context\\(4294967295\\), Message ID\\(42\\), "
                              "request Read from 7, size: 20480\n" +
                              kDashes)));
    ctx.traceRequest("zvn\\context", 11, 8, 43, WRITE, 4, "pong");
    EXPECT_TRUE(std::regex_match(
        records(), std::regex(kWhen +
                              ", \\[context:11\\], context\\(4294967295\\), Message ID\\(43\\), "
                              "request Write to 8, size: 4\n>>>>>>>\npong\n<<<<<<<\n" +
                              kDashes)));
}

TEST_F(Trace, CloseThenTraceAgainOpensASecondFile) {
    zvn_trace_text("a", 1, "first");
    const std::string first = zvn_trace_file_name();
    // Taken before the close, so the comparison below also shows that closing and reopening leave
    // the first file unchanged.
    const std::string firstText = core_test::read_file(first);
    zvn_close_trace_log();
    zvn_trace_text("a", 2, "second");
    const std::string second = zvn_trace_file_name();
    EXPECT_NE(first, second);
    EXPECT_EQ(2u, trace_files().size());
    // The earlier file is never truncated, even when both are opened in the same second.
    EXPECT_EQ(firstText, core_test::read_file(first));
    EXPECT_TRUE(std::regex_match(
        second, std::regex(quote(platform::executable_path()) + " " + kWhen + "(_\\d+)?\\.log")))
        << second;
    // Names sort in the order of opening. A later second has larger digits, and within the same
    // second the suffix decides: '_' sorts after '.', so "_1.log" follows ".log".
    EXPECT_GE(second, first);
    std::string text = core_test::read_file(second);
    EXPECT_TRUE(std::regex_match(text, std::regex(kWhen + ", \\[a:2\\], second\n" + kDashes)))
        << text;
}

TEST(TraceHelpers, BaseNameAndTimes) {
    // The name is cut behind the last slash or backslash, whichever comes later; an extension
    // stays, and a name without separators is returned whole.
    EXPECT_STREQ("super_context", zvn_base_name("zvn\\super_context"));
    EXPECT_STREQ("x.cpp", zvn_base_name("a/b\\x.cpp"));
    EXPECT_STREQ("plain", zvn_base_name("plain"));
    char out[32];
    EXPECT_TRUE(std::regex_match(zvn_file_date_time(out), std::regex(kWhen)));
    // The longest text here, date, time and weekday, takes 23 characters plus the terminator,
    // which fits the 32 bytes.
    EXPECT_TRUE(std::regex_match(zvn_weekday_date_time(out),
                                 std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                            "(sun|mon|tue|wed|thu|fri|sat)")));
}

} // namespace
