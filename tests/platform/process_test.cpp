/*
 * Runs the platform layer's process, port and file helpers against the real operating system and
 * checks results, error codes and side effects. The process tests mostly start process_test_child
 * with a mode word and judge the outcome by its exit status. Where a test needs to know what the
 * child was given, run_report has it write a report file and turns that into a map of keys and
 * values. Files that a test makes live in a TempDir that goes away with its scope.
 */
#include "support/files.h"
#include "platform/process.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Without VO_TEST_BIN_DIR the result is "./process_test_child", relative to the working directory.
// A variable that is set but empty counts as set and gives "/process_test_child".
std::string child_program() {
    const char* dir = std::getenv("VO_TEST_BIN_DIR");
    return std::string(dir ? dir : ".") + "/process_test_child";
}

// Owns a fresh directory for one scope. path() is empty when the directory could not be made, so a
// test that builds names from it can check that first.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X in place, so it needs a writable buffer. It returns that
        // same buffer, or null on failure.
        std::string tmpl = "/tmp/vo_process_XXXXXX";
        char* made = ::mkdtemp(tmpl.data());
        path_ = made ? made : "";
    }
    ~TempDir() {
        // An empty path means nothing was created, so there is no tree to remove.
        if (!path_.empty())
            vo_test::remove_tree(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets the mode with chmod because the mode of a file made by ofstream depends on the umask.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
    // The stream is a temporary that is closed at the end of this statement. The text is therefore
    // on file before the mode changes, and a script written here is no longer open for writing
    // when it is started.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// The report that "process_test_child report" writes, as key -> rest of line.
std::map<std::string, std::string> read_report(const std::string& path) {
    // A file that cannot be opened gives an empty map, so later look-ups yield "" and the caller's
    // comparisons fail.
    std::map<std::string, std::string> r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first space separates, so "VO_PROBE [new value]" becomes key VO_PROBE with
        // value "[new value]". A line without a space becomes a key with an empty value.
        size_t sp = line.find(' ');
        r[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return r;
}

// Starts the child in report mode, waits for it and returns the parsed report. The extra arguments
// follow the program, "report" and the file name, so the first of them is reported as arg3. The
// checks are EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
// value.
std::map<std::string, std::string> run_report(const std::vector<std::string>& extra,
                                              const platform::SpawnOptions& options = {}) {
    TempDir dir;
    std::string file = dir.path() + "/report";
    std::vector<std::string> argv{child_program(), "report", file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    uint32_t error = 0;
    platform::Process p = platform::Process::spawn(argv, error, options);
    EXPECT_TRUE(p.valid()) << "error " << error;
    EXPECT_EQ(p.wait(30000), platform::ProcessWait::Exited);
    EXPECT_EQ(p.exit_code(), 0);
    // Read only after the exit was awaited: the child renames the finished report into place just
    // before it ends. The map holds copies, so it outlives the directory that is removed on
    // return.
    return read_report(file);
}

// Waits (bounded) until no process of that id exists any more, i.e. it was reaped.
bool gone_within(uint32_t pid, uint32_t timeout_ms) {
    uint64_t end = platform::monotonic_ms() + timeout_ms;
    std::string proc = "/proc/" + std::to_string(pid);
    // An ended child that nobody has waited for is a zombie and still has its /proc entry. The
    // entry disappears only once the child is reaped.
    while (::access(proc.c_str(), F_OK) == 0) {
        // The deadline is looked at only while the entry exists, so a timeout of 0 still makes one
        // real check.
        if (platform::monotonic_ms() >= end)
            return false;
        platform::sleep_ms(5);
    }
    return true;
}

TEST(Process, ChildStartsDetachedWithNothingInherited) {
    // Everything a careless start would pass on: a descriptor without close-on-exec,
    // an ignored SIGPIPE and a blocked SIGTERM.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    struct sigaction ignore {
    }, old_pipe{};
    // An ignored signal stays ignored across exec, whereas a caught one falls back to its default.
    // Ignoring is therefore the setting that would leak into the child.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    // The signal mask also survives fork and exec, so a child started from here has SIGTERM
    // blocked unless the spawn clears it.
    sigset_t term, old_mask;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
    ::setenv("VO_KEEP", "inherited", 1);
    ::setenv("VO_PROBE", "old", 1);

    platform::SpawnOptions options;
    // VO_PROBE is set in the parent and again here, VO_KEEP only in the parent. Together they show
    // that these entries are laid over the inherited environment instead of replacing it.
    options.environment = {"VO_PROBE=new value"};
    // The parent's mask, SIGPIPE action and pipe are put back right after this call. run_report
    // uses only non-fatal checks, so control gets there even when the child failed.
    auto r = run_report({}, options);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);

    // Either end of the pipe would show up here as a further number. The child leaves out the
    // descriptors it opens for the report itself.
    EXPECT_EQ(r["fds"], "0,1,2");
    EXPECT_EQ(r["stdin"], "/dev/null");
    EXPECT_EQ(r["stdout"], "/dev/null");
    EXPECT_EQ(r["stderr"], "/dev/null");
    // A session's id is the process id of its leader, so equal values mean the child called for a
    // new session and leads it.
    EXPECT_EQ(r["sid"], r["pid"]) << "the child leads a session of its own";
    EXPECT_EQ(r["sigmask_empty"], "1");
    EXPECT_EQ(r["sigpipe_default"], "1");
    EXPECT_EQ(r["sigterm_default"], "1");
    // The square brackets are added by the child's report and are not part of the value.
    EXPECT_EQ(r["VO_PROBE"], "[new value]");
    EXPECT_EQ(r["VO_KEEP"], "[inherited]");
}

TEST(Process, SessionIsKeptWhenAsked) {
    platform::SpawnOptions options;
    options.new_session = false;
    auto r = run_report({}, options);
    // getsid(0) gives the session of the calling test process, which the child must share. The
    // descriptors are still cut down to three, so that does not depend on the new session.
    EXPECT_EQ(r["sid"], std::to_string(::getsid(0)));
    EXPECT_EQ(r["fds"], "0,1,2");
}

TEST(Process, ArgumentsArriveVerbatim) {
    // Each value would be changed by a shell or by joining and splitting a command line: inner
    // spaces, an empty argument, quotes, backslashes, an option with a space and a non-ASCII
    // letter.
    std::vector<std::string> args{"a b", "", "\"quoted\"", "C:\\dir\\x.ini", "--x=1 2", "ü"};
    auto r = run_report(args);
    // The program, "report" and the file name come first, so six arguments make argc 9 and args[0]
    // arrives as arg3. It is fatal because the comparisons below rely on that offset.
    ASSERT_EQ(r["argc"], std::to_string(3 + args.size()));
    EXPECT_EQ(r["arg0"], "[" + child_program() + "]");
    EXPECT_EQ(r["arg1"], "[report]");
    for (size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(r["arg" + std::to_string(3 + i)], "[" + args[i] + "]") << i;
}

TEST(Process, ProgramLookUp) {
    TempDir dir;
    // A program of the same name along PATH does not hide the one beside the executable.
    write_file(dir.path() + "/process_test_child", "#!/bin/sh\nexit 42\n", 0755);
    const char* old_path = std::getenv("PATH");
    // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
    std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
    // Needs process_test_child to be built into the same directory as this test executable.
    EXPECT_EQ(platform::find_program("process_test_child"),
              platform::executable_dir() + "/process_test_child");
    uint32_t error = 0;
    platform::Process beside = platform::Process::spawn({"process_test_child", "exit", "9"}, error);
    ASSERT_TRUE(beside.valid()) << error;
    ASSERT_EQ(beside.wait(30000), platform::ProcessWait::Exited);
    // The script placed along PATH exits with 42, so 9 proves which of the two programs ran.
    EXPECT_EQ(beside.exit_code(), 9);
    ::setenv("PATH", saved.c_str(), 1);

    // Along PATH when it is not beside the executable.
    platform::Process along = platform::Process::spawn({"true"}, error);
    ASSERT_TRUE(along.valid()) << error;
    ASSERT_EQ(along.wait(30000), platform::ProcessWait::Exited);
    EXPECT_EQ(along.exit_code(), 0);

    // Mode 0644 has no execute bit, so the start is refused although the content is a valid
    // script.
    write_file(dir.path() + "/not_executable", "#!/bin/sh\nexit 0\n", 0644);
    // This one may be executed but has neither an executable header nor a "#!" line, so the kernel
    // rejects its format.
    write_file(dir.path() + "/garbage", "\x01\x02 not a program\n", 0755);
    // Programs that must not start, each with the error expected. A path to a directory counts as
    // access denied, not as missing, and an empty name is a bad parameter.
    struct Case {
        std::string program;
        uint32_t error;
    } cases[] = {
        {"vo_no_such_program_anywhere", platform::kErrFileNotFound},
        {"process_test_child.exe", platform::kErrFileNotFound}, // nothing is appended or removed
        {dir.path() + "/missing", platform::kErrFileNotFound},
        {dir.path() + "/not_executable", platform::kErrAccessDenied},
        {dir.path(), platform::kErrAccessDenied},
        {dir.path() + "/garbage", platform::kErrBadExeFormat},
        {"", platform::kErrInvalidParameter},
    };
    for (const auto& c : cases) {
        // Fresh for each row, so a code left by the row before cannot satisfy the check.
        uint32_t err = 0;
        platform::Process p = platform::Process::spawn({c.program}, err);
        EXPECT_FALSE(p.valid()) << c.program;
        EXPECT_EQ(err, c.error) << c.program;
    }
    EXPECT_EQ(platform::find_program("vo_no_such_program_anywhere"), "");
}

TEST(Process, WaitsAndExitStatus) {
    uint32_t error = 0;
    platform::Process p = platform::Process::spawn({child_program(), "exit", "7"}, error);
    ASSERT_TRUE(p.valid());
    EXPECT_GT(p.id(), 0u);
    // Waits without a limit, which is fine because the "exit" mode ends by itself.
    ASSERT_EQ(p.wait(platform::kInfinite), platform::ProcessWait::Exited);
    EXPECT_TRUE(p.exited());
    EXPECT_EQ(p.exit_code(), 7);
    EXPECT_EQ(p.term_signal(), 0);
    // The kernel gives up a child's status once, when the child is reaped, so a repeated wait must
    // still have the answer at hand.
    EXPECT_EQ(p.wait(0), platform::ProcessWait::Exited) << "asking again keeps the answer";
    // The id of a reaped child can be given to another process, so a signal sent now could hit a
    // stranger.
    EXPECT_FALSE(p.send_signal(SIGTERM)) << "no signal to an ended program";

    // The "wait" mode never ends by itself, so the timed wait below has to run into its timeout.
    platform::Process w = platform::Process::spawn({child_program(), "wait"}, error);
    ASSERT_TRUE(w.valid());
    EXPECT_TRUE(w.running());
    // Taken before the wait, so the measured span covers all of it.
    uint64_t start = platform::monotonic_ms();
    EXPECT_EQ(w.wait(150), platform::ProcessWait::Running);
    EXPECT_GE(platform::monotonic_ms() - start, 150u) << "the timeout is waited in full";
    // SIGKILL can be neither caught nor blocked, so the child is certain to end.
    ASSERT_TRUE(w.send_signal(SIGKILL));
    ASSERT_EQ(w.wait(30000), platform::ProcessWait::Exited);
    EXPECT_EQ(w.term_signal(), SIGKILL);
    // The two results exclude each other: a normal exit gives its code with term_signal 0, a death
    // by signal gives the signal with exit_code -1.
    EXPECT_EQ(w.exit_code(), -1);

    // An object without a child answers Failed, not Running or Exited, so a caller cannot mistake
    // it for a program that ended.
    platform::Process none;
    EXPECT_EQ(none.wait(0), platform::ProcessWait::Failed);
    EXPECT_FALSE(none.send_signal(SIGTERM));
}

TEST(Process, ForgottenChildrenAreReaped) {
    uint32_t error = 0;
    uint32_t quick_pid;
    {
        platform::Process quick = platform::Process::spawn({child_program(), "exit", "0"}, error);
        ASSERT_TRUE(quick.valid());
        // The id is saved outside the block because the Process object is gone by the time it is
        // looked up in /proc.
        quick_pid = quick.id();
    } // dropped before it was waited for
    EXPECT_TRUE(gone_within(quick_pid, 20000)) << "an exited child stays a zombie";

    // The second case is a child that outlives its object: it must go on running and still be
    // reaped when it ends later.
    platform::Process longer = platform::Process::spawn({child_program(), "wait"}, error);
    ASSERT_TRUE(longer.valid());
    uint32_t long_pid = longer.id();
    longer.detach();
    EXPECT_FALSE(longer.valid());
    ASSERT_EQ(::access(("/proc/" + std::to_string(long_pid)).c_str(), F_OK), 0)
        << "detaching must not stop the program";
    // Signalled by its number because the detached object no longer stands for it. The id cannot
    // have been reused, as the child was still running.
    ASSERT_EQ(::kill(static_cast<pid_t>(long_pid), SIGKILL), 0);
    EXPECT_TRUE(gone_within(long_pid, 20000));
}

// Takes one child through a move construction and then a move assignment. The exit code 3 must
// come out of the last holder, and the first must no longer be valid.
TEST(Process, MovedProcessKeepsTheChild) {
    uint32_t error = 0;
    platform::Process a = platform::Process::spawn({child_program(), "exit", "3"}, error);
    uint32_t pid = a.id();
    platform::Process b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.id(), pid);
    platform::Process c;
    // The target holds no child of its own here, so this does not cover assigning over a running
    // one.
    c = std::move(b);
    ASSERT_EQ(c.wait(30000), platform::ProcessWait::Exited);
    EXPECT_EQ(c.exit_code(), 3);
}

TEST(Process, FreePortCanBeBound) {
    platform::FreePort free = platform::pick_free_tcp_port();
    ASSERT_EQ(free.failure, platform::FreePort::None) << free.error;
    // With the upper bound below, this also makes the cast to uint16_t lossless.
    ASSERT_GT(free.port, 0);
    ASSERT_LT(free.port, 65536);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Binding to all addresses conflicts with a socket left on the port at any single address,
    // loopback included, so a leftover of either kind is caught.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(free.port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
        << "the picked port was left bound";
    ::close(fd);
}

// The blocking probe tells a port with a listener from one without.
TEST(Process, ProbeConnectFindsAListener) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the kernel chooses a free one. getsockname then writes the
    // chosen port back into addr.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    // Bound but not listening: refused.
    platform::ConnectProbe refused = platform::probe_localhost_connect(port);
    EXPECT_EQ(refused.failure, platform::ConnectProbe::Connect);
    // Linux's own number for a refused connection is 111, so the probe reports errors in Winsock
    // numbering.
    EXPECT_EQ(refused.error, 10061u); // WSAECONNREFUSED

    // No accept is needed: once the socket listens, the kernel completes connections into the
    // backlog and the probe succeeds.
    ASSERT_EQ(::listen(fd, 4), 0);
    platform::ConnectProbe taken = platform::probe_localhost_connect(port);
    EXPECT_EQ(taken.failure, platform::ConnectProbe::None) << taken.error;
    EXPECT_EQ(taken.closeError, 0u);
    ::close(fd);
}

TEST(Files, FolderListingNamesMatchingAndRandomBytes) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    write_file(dir.path() + "/a.log", "a", 0644);
    write_file(dir.path() + "/.hidden", "h", 0644);
    ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0755), 0);
    // Points at a regular file, yet "link" is expected as not regular: the listing judges the link
    // itself, not its target.
    ASSERT_EQ(::symlink("a.log", (dir.path() + "/link").c_str()), 0);

    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::list_folder(dir.path(), &entries));
    // A map makes the comparison independent of the listing order, and an unwanted entry such as
    // "." would still break the equality.
    std::map<std::string, bool> regular;
    for (const platform::FolderEntry& e : entries) {
        regular[e.name] = e.regular;
        if (e.name == "a.log") {
            EXPECT_GT(e.modified, 0);
        }
    }
    EXPECT_EQ(regular, (std::map<std::string, bool>{
                           {".hidden", true}, {"a.log", true}, {"link", false}, {"sub", false}}));
    // The vector still holds the entries of the first call, so the emptiness check shows that a
    // failed listing clears it.
    EXPECT_FALSE(platform::list_folder(dir.path() + "/missing", &entries));
    EXPECT_TRUE(entries.empty());

    struct Case {
        const char* mask;
        const char* name;
        bool matches;
    };
    // A leading dot must be spelled out in the mask: "*" does not match ".hidden" but ".*" does.
    // The "?" stands for exactly one character, so "a?log" matches "a.log".
    for (const Case& c : {Case{"*.log", "a.log", true}, Case{"*.log", "a.txt", false},
                          Case{"*", ".hidden", false}, Case{".*", ".hidden", true},
                          Case{"a?log", "a.log", true}, Case{"[ab].log", "c.log", false}})
        EXPECT_EQ(platform::name_matches(c.mask, c.name), c.matches) << c.mask << " " << c.name;

    // Both start as zeros, so a call that reports success without writing would leave them equal.
    // Two random draws of 32 bytes are practically never the same.
    unsigned char first[32] = {}, second[32] = {};
    ASSERT_TRUE(platform::random_bytes(first, sizeof first));
    ASSERT_TRUE(platform::random_bytes(second, sizeof second));
    EXPECT_NE(0, std::memcmp(first, second, sizeof first));
}

// A replaced file keeps its permission bits; a new one takes the mode asked for.
TEST(Files, ReplaceKeepsOrSetsThePermissions) {
    TempDir dir;
    const std::string kept = dir.path() + "/kept";
    // 0640 differs from the 0600 passed to replace_file, so the result shows which of the two was
    // used.
    write_file(kept, "old", 0640);
    ASSERT_EQ(platform::replace_file(kept, "new", 0600), 0u);
    struct stat st;
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // st_mode also carries the file type, which the mask removes.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::ifstream in(kept);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new");

    const std::string made = dir.path() + "/made";
    ASSERT_EQ(platform::replace_file(made, "x", 0600), 0u);
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A missing folder is not created on the way; the call reports a nonzero error.
    EXPECT_NE(platform::replace_file(dir.path() + "/missing/file", "x"), 0u);
}

// A new file is made only under a name that nobody holds: an existing file is
// neither opened nor truncated, and the caller learns that the name was taken.
TEST(Files, CreateNewFileNeverReusesAName) {
    TempDir dir;
    const std::string taken = dir.path() + "/taken.log";
    write_file(taken, "keep me", 0644);
    struct Case {
        const char* name;
        std::string path;
        bool made;
        bool exists;
        int error;
    };
    const Case cases[] = {
        {"new name", dir.path() + "/new.log", true, false, 0},
        {"name taken", taken, false, true, EEXIST},
        {"missing folder", dir.path() + "/missing/x.log", false, false, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs start with values no row expects, error at -1 and exists at the opposite of
        // the right answer, so a row passes only if the call writes them.
        int error = -1;
        bool exists = !c.exists;
        std::FILE* f = platform::create_new_file(c.path, &error, &exists);
        EXPECT_EQ(f != nullptr, c.made);
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(error, c.error);
        // Two rows expect no file, so the checks of content and mode apply to the created one
        // alone.
        if (!f)
            continue;
        EXPECT_GE(std::fputs("written", f), 0);
        const int fd = ::fileno(f);
        // Asked while the stream is open, as fclose also closes this descriptor.
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // Closing flushes the buffered text, so it must come before the file is read back.
        EXPECT_EQ(std::fclose(f), 0);
        struct stat st;
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "for its owner alone";
        std::ifstream in(c.path);
        EXPECT_EQ(
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "written");
    }
    std::ifstream in(taken);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "keep me");
}

// Runs direct waits and background reaping side by side. A child that is being waited for must
// keep its status even while others are detached and reaped.
TEST(Process, ConcurrentStartsAndWaits) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 8;
    // Threads only count failures here, and the single check follows after they have all ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kRounds; ++i) {
                // Gives every start a code of its own, so a status mixed up between children
                // shows. Thread 2 in round 3 expects 2 * 8 + 3 = 19, and the largest is 47, so the
                // remainder changes nothing yet.
                int code = (t * kRounds + i) % 100;
                uint32_t error = 0;
                platform::Process p = platform::Process::spawn(
                    {child_program(), "exit", std::to_string(code)}, error);
                if (!p.valid()) {
                    ++wrong;
                    continue;
                }
                if (i % 2) { // every other one is left to the reaper
                    p.detach();
                    continue;
                }
                if (p.wait(30000) != platform::ProcessWait::Exited || p.exit_code() != code)
                    ++wrong;
            }
        });
    }
    // The threads hold a reference to wrong, so all must have ended before it is read and goes out
    // of scope.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
