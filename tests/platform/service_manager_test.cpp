/*
 * Drives the service manager through its public calls and checks each answer against what a real
 * service process does. A typical test installs scm_test_service, starts it, sends controls or
 * signals, and compares the queried status with the event lines the service writes into the
 * fixture's FIFO. Environment variables set before a start choose how the service behaves. Events
 * are consumed in order, so the waits must follow the order in which the service emits them. Where
 * a final state is checked, the test first waits for the process or its dispatcher to end.
 */
#include "platform/scm_fixture.h"

#include "platform/errors.h"
#include "platform/os.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using namespace scm_test;

// readlink writes no terminating zero, so the string is built from the returned length. A link
// that cannot be read gives an empty string, which matches none of the expected targets.
std::string link_of(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Fields 4 (ppid) and 6 (session) of /proc/<pid>/stat.
void parent_and_session(uint32_t pid, long& ppid, long& sid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in field 2 stands in parentheses and may itself hold spaces or a ')', so
    // parsing starts after the last one. From "42 (a b) S 1 40 40" the scan reads state S, ppid 1,
    // group 40 and session 40.
    size_t close_paren = all.rfind(')');
    char state;
    long pgrp;
    // Both stay -1 when the file could not be read: rfind then gives npos, npos + 1 wraps to 0,
    // and the scan of the empty text stores nothing.
    ppid = sid = -1;
    std::sscanf(all.c_str() + close_paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &sid);
}

TEST_F(ServiceManagerTest, InstallRecordsTheServiceOnce) {
    ScHandle s = install();
    ASSERT_TRUE(s.valid());
    uint32_t error = 0;
    // The newline and the backslash must come back unchanged from the query below, whatever form
    // the record keeps them in.
    EXPECT_TRUE(change_service_description(s, "Line one\nback\\slash", error)) << error;
    ServiceConfig c;
    ASSERT_TRUE(query_service_config(s, c, error));
    EXPECT_EQ(c.binary_path, test_service_binary());
    EXPECT_EQ(c.display_name, "Test Service");
    EXPECT_EQ(c.description, "Line one\nback\\slash");
    EXPECT_EQ(c.service_type, kServiceWin32OwnProcess);
    EXPECT_EQ(c.start_type, kServiceAutoStart);
    EXPECT_EQ(c.error_control, kServiceErrorIgnore);

    // Differs from the first install in display name and binary, so the query after it would show
    // a record that had been overwritten.
    ScHandle again = create_service(manager_, kName, "Other", kServiceWin32OwnProcess,
                                    kServiceAutoStart, kServiceErrorIgnore, "/bin/true", error);
    EXPECT_FALSE(again.valid());
    EXPECT_EQ(error, kErrServiceExists);
    ASSERT_TRUE(query_service_config(s, c, error));
    EXPECT_EQ(c.display_name, "Test Service") << "a refused install changes nothing";

    ScHandle opened = open_service(manager_, kName, error);
    EXPECT_TRUE(opened.valid());
    EXPECT_FALSE(open_service(manager_, "vo_not_installed", error).valid());
    EXPECT_EQ(error, kErrServiceDoesNotExist);

    // Names the manager must refuse: empty, the two dot entries, names with a path separator, a
    // leading dot and a control character. A service's name is also its folder under scm, and the
    // fixture's cleanup skips entries that start with a dot.
    const char* bad_names[] = {"", ".", "..", "../escape", "a/b", ".hidden", "tab\tname"};
    for (const char* name : bad_names) {
        EXPECT_FALSE(create_service(manager_, name, "x", kServiceWin32OwnProcess, kServiceAutoStart,
                                    kServiceErrorIgnore, "/bin/true", error)
                         .valid())
            << name;
        EXPECT_EQ(error, kErrInvalidName) << name;
    }
    ServiceStatus st = query(s);
    EXPECT_EQ(st.current_state, kServiceStopped) << "installed, never started";
    EXPECT_FALSE(start_service(manager_, error)) << "a manager handle is no service";
    EXPECT_EQ(error, kErrInvalidHandle);
}

TEST_F(ServiceManagerTest, StartPauseContinueStop) {
    ScHandle s = install();
    // Checks that the service inherits no descriptor. Once the test closes its own write end, a
    // hang-up appears only if nobody else holds that end.
    int inheritable[2];
    ASSERT_EQ(::pipe(inheritable), 0); // without close-on-exec
    uint32_t pid = start_running(s);
    // With no arguments given to the start, the service main still gets its own name as argv[0].
    // The search also fixes the order: "main" directly before "running".
    EXPECT_NE(seen_.find("main argc 1 argv0 vo_test_service; running;"), std::string::npos)
        << seen_;
    ::close(inheritable[1]);
    pollfd hup{inheritable[0], POLLIN, 0};
    // The zero timeout is enough because a hang-up is there as soon as the last writer is gone,
    // and poll reports it without being asked for. A copy held by the service would make the
    // result 0.
    EXPECT_EQ(::poll(&hup, 1, 0), 1) << "the service process holds our descriptor";
    ::close(inheritable[0]);

    ServiceStatus st = query(s);
    EXPECT_EQ(st.current_state, kServiceRunning);
    EXPECT_EQ(st.controls_accepted,
              kServiceAcceptStop | kServiceAcceptPauseContinue | kServiceAcceptShutdown);
    // This is the type the service itself reports in report(), not the kServiceWin32OwnProcess it
    // was installed with.
    EXPECT_EQ(st.service_type, kServiceWin32);

    // A daemon: no session leader, not our child, no terminal, nothing of ours.
    long ppid, sid;
    parent_and_session(pid, ppid, sid);
    EXPECT_NE(ppid, static_cast<long>(::getpid()));
    // A process that leads no session cannot gain a controlling terminal by opening one.
    EXPECT_NE(sid, static_cast<long>(pid));
    EXPECT_NE(sid, static_cast<long>(::getsid(0)));
    EXPECT_EQ(link_of("/proc/" + std::to_string(pid) + "/cwd"), "/");
    struct stat sock {};
    ASSERT_EQ(::stat((root_ + "/scm/" + kName + "/control.sock").c_str(), &sock), 0);
    EXPECT_EQ(sock.st_mode & 0777, 0600u) << "only the service's user controls it";
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(link_of("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                  "/dev/null");

    uint32_t error = 0;
    EXPECT_FALSE(start_service(s, error));
    EXPECT_EQ(error, kErrServiceAlreadyRunning);

    ASSERT_TRUE(control_service(s, kServiceControlPause, st, error)) << error;
    EXPECT_EQ(st.current_state, kServicePaused);
    // The handler emits the control's number before it acts on it, so this line shows that the
    // control reached the service and was not just answered by the manager.
    EXPECT_TRUE(wait_event("control 2")) << seen_;
    EXPECT_EQ(query(s).current_state, kServicePaused);

    ASSERT_TRUE(control_service(s, kServiceControlContinue, st, error)) << error;
    EXPECT_EQ(st.current_state, kServiceRunning);
    ASSERT_TRUE(control_service(s, kServiceControlInterrogate, st, error)) << error;
    EXPECT_EQ(st.current_state, kServiceRunning);
    // The handler has no case for 200: it emits the number and leaves the state alone.
    ASSERT_TRUE(control_service(s, 200, st, error)) << "own controls reach the handler";
    EXPECT_TRUE(wait_event("control 200")) << seen_;

    ASSERT_TRUE(control_service(s, kServiceControlStop, st, error)) << error;
    // The handler reports STOP_PENDING and then wakes the service main, which may reach STOPPED
    // before the answer is taken. Both states are right here.
    EXPECT_TRUE(st.current_state == kServiceStopPending || st.current_state == kServiceStopped);
    EXPECT_TRUE(wait_event("control 1")) << seen_;
    EXPECT_TRUE(wait_event("dispatcher returned")) << seen_;
    // The dispatcher's return is not yet the end of the process, so the status is queried only
    // after the process is gone.
    EXPECT_TRUE(process_ends_within(pid, 30000));
    st = query(s);
    EXPECT_EQ(st.current_state, kServiceStopped);
    EXPECT_EQ(st.win32_exit_code, 0u);
    EXPECT_FALSE(control_service(s, kServiceControlStop, st, error));
    EXPECT_EQ(error, kErrServiceNotActive);

    // And it starts again.
    start_running(s);
    EXPECT_EQ(query(s).current_state, kServiceRunning);
}

TEST_F(ServiceManagerTest, SignalsArriveAsShutdownAndStop) {
    ScHandle s = install();
    // Each signal is paired with the number the handler should emit: SIGTERM arrives as SHUTDOWN
    // (5), SIGINT as STOP (1). The second round also starts the service again through the same
    // handle.
    struct Case {
        int sig;
        const char* control;
    } cases[] = {{SIGTERM, "control 5"}, {SIGINT, "control 1"}};
    for (const auto& c : cases) {
        uint32_t pid = start_running(s);
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), c.sig), 0);
        EXPECT_TRUE(wait_event(c.control)) << seen_;
        EXPECT_TRUE(wait_event("dispatcher returned")) << seen_;
        EXPECT_TRUE(process_ends_within(pid, 30000));
        ServiceStatus st = query(s);
        EXPECT_EQ(st.current_state, kServiceStopped);
        EXPECT_EQ(st.win32_exit_code, 0u);
    }
}

TEST_F(ServiceManagerTest, CrashedServiceIsStopped) {
    ScHandle s = install();
    uint32_t pid = start_running(s);
    // SIGKILL cannot be caught, so the service has no chance to report STOPPED. Its last own
    // report says RUNNING, and the manager must find out by itself that the process is gone.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(process_ends_within(pid, 30000));
    ServiceStatus st = query(s);
    EXPECT_EQ(st.current_state, kServiceStopped);
    EXPECT_EQ(st.win32_exit_code, kErrProcessAborted);
    EXPECT_EQ(st.controls_accepted, 0u);
    // now begins at 1 so that the 0 checked below can only come from the query.
    uint32_t error = 0, now = 1;
    EXPECT_TRUE(query_service_process_id(s, now, error));
    EXPECT_EQ(now, 0u);
    EXPECT_FALSE(control_service(s, kServiceControlStop, st, error));
    EXPECT_EQ(error, kErrServiceNotActive);
    // The crashed run left its files behind; a new start is not disturbed by them.
    start_running(s);
}

TEST_F(ServiceManagerTest, UninstallRemovesTheRecord) {
    ScHandle s = install();
    uint32_t error = 0;
    ASSERT_TRUE(delete_service(s, error)) << error;
    EXPECT_FALSE(open_service(manager_, kName, error).valid());
    EXPECT_EQ(error, kErrServiceDoesNotExist);
    // The handle opened before the uninstall is still held, but each call through it must now
    // answer that the service does not exist.
    ServiceStatus st;
    EXPECT_FALSE(query_service_status(s, st, error));
    EXPECT_EQ(error, kErrServiceDoesNotExist);
    EXPECT_FALSE(start_service(s, error));
    EXPECT_EQ(error, kErrServiceDoesNotExist);
    ScHandle again = install();
    EXPECT_TRUE(again.valid()) << "the name is free again";
}

TEST_F(ServiceManagerTest, UninstallOfARunningServiceCompletesWhenItStops) {
    ScHandle s = install();
    uint32_t pid = start_running(s);
    uint32_t error = 0;
    ASSERT_TRUE(delete_service(s, error)) << error;
    // While the process runs, the service is already hidden from open_service, yet its name stays
    // taken: a second delete, a new install and a start are each refused as marked for delete.
    EXPECT_FALSE(open_service(manager_, kName, error).valid());
    EXPECT_EQ(error, kErrServiceDoesNotExist);
    EXPECT_FALSE(delete_service(s, error));
    EXPECT_EQ(error, kErrServiceMarkedForDelete);
    EXPECT_FALSE(create_service(manager_, kName, "x", kServiceWin32OwnProcess, kServiceAutoStart,
                                kServiceErrorIgnore, "/bin/true", error)
                     .valid());
    EXPECT_EQ(error, kErrServiceMarkedForDelete);
    EXPECT_FALSE(start_service(s, error));
    EXPECT_EQ(error, kErrServiceMarkedForDelete);

    // The handle opened before still stops it; then the record goes.
    ServiceStatus st;
    ASSERT_TRUE(control_service(s, kServiceControlStop, st, error)) << error;
    // The record is expected to be gone once the process has ended, so the query must not come
    // earlier.
    ASSERT_TRUE(process_ends_within(pid, 30000));
    EXPECT_FALSE(query_service_status(s, st, error));
    EXPECT_EQ(error, kErrServiceDoesNotExist);
    EXPECT_TRUE(install().valid());
}

TEST_F(ServiceManagerTest, DispatcherWithoutHandOverAnswers1063) {
    uint32_t error = 0;
    // Run from a console without arguments.
    Process p = Process::spawn({test_service_binary()}, error);
    ASSERT_TRUE(p.valid()) << error;
    // The test service emits this when start_service_ctrl_dispatcher fails, and then still returns
    // 0 from main, hence the exit code checked below.
    EXPECT_TRUE(wait_event("dispatcher error 1063")) << seen_;
    ASSERT_EQ(p.wait(30000), ProcessWait::Exited);
    EXPECT_EQ(p.exit_code(), 0);

    // A hand-over that no start has issued.
    ScHandle s = install();
    // The variables name a real, installed record, but no start is waiting for this hand-over. The
    // dispatcher must refuse it and leave the record STOPPED.
    SpawnOptions forged;
    forged.environment = {"VO_SERVICE_HANDOVER=0123456789abcdef", "VO_SERVICE_HANDOVER_STAGE=2",
                          "VO_SERVICE_RECORD=" + root_ + "/scm/" + kName};
    Process f = Process::spawn({test_service_binary()}, error, forged);
    ASSERT_TRUE(f.valid()) << error;
    // The earlier wait used up the first such line, so this one needs a new line from the second
    // process.
    EXPECT_TRUE(wait_event("dispatcher error 1063")) << seen_;
    ASSERT_EQ(f.wait(30000), ProcessWait::Exited);
    EXPECT_EQ(query(s).current_state, kServiceStopped);

    // The service side's calls outside a dispatcher.
    EXPECT_EQ(register_service_ctrl_handler(
                  kName, [](uint32_t) {}, error),
              nullptr);
    EXPECT_EQ(error, kErrFailedServiceControllerConnect);
    EXPECT_FALSE(set_service_status(nullptr, ServiceStatus{}, error));
    EXPECT_EQ(error, kErrInvalidHandle);
}

TEST_F(ServiceManagerTest, StartsThatNeverReport) {
    // Three ways for a start to fail before any report. /bin/true runs and ends without calling
    // the dispatcher, so it gets the same error as a service that dies early. A missing binary is
    // accepted at install and found only by the start.
    struct Case {
        const char* what;
        std::string binary;
        const char* mode;
        uint32_t error;
    } cases[] = {
        {"dies before its first report", test_service_binary(), "die_before_report",
         kErrServiceRequestTimeout},
        {"no service program", "/bin/true", nullptr, kErrServiceRequestTimeout},
        {"no such binary", dir_ + "/missing_binary", nullptr, kErrFileNotFound},
    };
    for (const auto& c : cases) {
        uint32_t error = 0;
        ScHandle s = create_service(manager_, kName, "Test Service", kServiceWin32OwnProcess,
                                    kServiceAutoStart, kServiceErrorIgnore, c.binary, error);
        ASSERT_TRUE(s.valid()) << error;
        // The mode is set or cleared in every round, since the environment would otherwise carry
        // it over from the round before.
        if (c.mode)
            ::setenv("VO_TEST_SERVICE_MODE", c.mode, 1);
        else
            ::unsetenv("VO_TEST_SERVICE_MODE");
        EXPECT_FALSE(start_service(s, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        ServiceStatus st = query(s);
        EXPECT_EQ(st.current_state, kServiceStopped) << c.what;
        // The error of the failed start is also kept as the service's exit code, where a later
        // query finds it.
        EXPECT_EQ(st.win32_exit_code, c.error) << c.what;
        // Frees the name for the next round, whose create_service would otherwise be refused. That
        // is why a failure here ends the test.
        ASSERT_TRUE(delete_service(s, error)) << error;
    }
}

TEST_F(ServiceManagerTest, FailedStartReportsStoppedWithItsExitCode) {
    ScHandle s = install();
    ::setenv("VO_TEST_SERVICE_MODE", "fail_start", 1);
    uint32_t error = 0;
    // The service main reports START_PENDING before it looks at its mode, and that first report is
    // enough for start_service to succeed. The failure shows only in the status afterwards.
    EXPECT_TRUE(start_service(s, error)) << "it did report: the start itself succeeded";
    EXPECT_TRUE(wait_event("failed start")) << seen_;
    EXPECT_TRUE(wait_event("dispatcher returned")) << seen_;
    ServiceStatus st = query(s);
    EXPECT_EQ(st.current_state, kServiceStopped);
    EXPECT_EQ(st.win32_exit_code, kErrServiceSpecificError);
}

TEST_F(ServiceManagerTest, SignalDuringStartIsDeliveredOnceAccepted) {
    ScHandle s = install();
    std::string go = dir_ + "/go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // Opened for both directions so that the open succeeds before the service has opened its end.
    // The byte written later stays in the FIFO even if the service, which emits "holding" first,
    // has not come to its read yet.
    int go_fd = ::open(go.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(go_fd, 0);
    ::setenv("VO_TEST_SERVICE_GO", go.c_str(), 1);
    ::setenv("VO_TEST_SERVICE_MODE", "hold_start", 1);
    uint32_t error = 0, pid = 0;
    ASSERT_TRUE(start_service(s, error)) << error;
    ASSERT_TRUE(wait_event("holding")) << seen_;
    EXPECT_EQ(query(s).current_state, kServiceStartPending);
    ServiceStatus st;
    // The service reports no accepted controls while it is starting, so STOP is refused.
    // INTERROGATE below is answered all the same, as it only asks for the status.
    EXPECT_FALSE(control_service(s, kServiceControlStop, st, error));
    EXPECT_EQ(error, kErrServiceCannotAcceptCtrl);
    EXPECT_TRUE(control_service(s, kServiceControlInterrogate, st, error)) << error;
    EXPECT_EQ(st.current_state, kServiceStartPending);

    ASSERT_TRUE(query_service_process_id(s, pid, error));
    // The order matters: the signal is sent while the service is still held in START_PENDING, and
    // only then does the byte let it go on to RUNNING.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_EQ(::write(go_fd, "g", 1), 1);
    EXPECT_TRUE(wait_event("dispatcher returned")) << seen_;
    // The SHUTDOWN waited for the service to take it (it may come before the service's
    // own "running" line, which follows its RUNNING report).
    EXPECT_NE(seen_.find("control 5;"), std::string::npos) << seen_;
    // Searched in seen_ and not waited for, because the two lines may come in either order and the
    // wait above has already consumed both.
    EXPECT_NE(seen_.find("running;"), std::string::npos) << seen_;
    EXPECT_TRUE(process_ends_within(pid, 30000));
    EXPECT_EQ(query(s).current_state, kServiceStopped);
    ::close(go_fd);
    ::unsetenv("VO_TEST_SERVICE_GO");
}

TEST_F(ServiceManagerTest, ControlsTheServiceDoesNotAccept) {
    ScHandle s = install();
    ::setenv("VO_TEST_SERVICE_ACCEPT", std::to_string(kServiceAcceptStop).c_str(), 1);
    start_running(s);
    uint32_t error = 0;
    ServiceStatus st;
    // The first three are known controls left out of the accepted set; the others are no valid
    // control codes. The large values also catch a cut to one byte, where 0xFFFFFFFF would become
    // 255, a code a service may define for itself.
    for (uint32_t control : {kServiceControlPause, kServiceControlContinue, kServiceControlShutdown,
                             0u, 6u, 127u, 256u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(control_service(s, control, st, error)) << control;
        EXPECT_EQ(error, kErrInvalidServiceControl) << control;
        // Even a refused control fills in the current status.
        EXPECT_EQ(st.current_state, kServiceRunning) << control;
    }
    EXPECT_TRUE(control_service(s, kServiceControlStop, st, error)) << error;
    EXPECT_TRUE(wait_event("dispatcher returned")) << seen_;
}

TEST_F(ServiceManagerTest, ConcurrentStartsLaunchOneService) {
    ScHandle s = install();
    std::atomic<int> started{0}, already{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // Each thread opens its own handle, and the threads only count results; the checks run
        // after the join. Of three starts one must win and two must hear that the service is
        // already running, even if it is still starting at that moment. The fixture's TearDown
        // ends the service.
        threads.emplace_back([&] {
            uint32_t error = 0;
            ScHandle mine = open_service(manager_, kName, error);
            if (start_service(mine, error))
                ++started;
            else if (error == kErrServiceAlreadyRunning)
                ++already;
            else
                ++other;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(already.load(), 2);
    EXPECT_EQ(other.load(), 0);
}

TEST_F(ServiceManagerTest, ConsoleModeTakesSignalsAsControls) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime holds back an asynchronous signal that reaches a
    // thread outside the calls it watches until that thread comes back, which
    // can be after the child's own time limit. The address-sanitizer run covers
    // the signals; this run covers the rest of the manager's threads.
    GTEST_SKIP() << "signal delivery is held back under ThreadSanitizer";
#endif
    struct Case {
        int sig;
        const char* event;
    } cases[] = {{SIGINT, "console control 1"}, {SIGTERM, "console control 5"}};
    for (const auto& c : cases) {
        uint32_t error = 0;
        Process p = Process::spawn({test_service_binary(), "-d"}, error);
        ASSERT_TRUE(p.valid()) << error;
        // The service emits this only after its handler is set. A signal sent earlier would meet
        // the default action and kill the process.
        ASSERT_TRUE(wait_event("console ready")) << seen_;
        ASSERT_TRUE(p.send_signal(c.sig));
        EXPECT_TRUE(wait_event(c.event)) << seen_;
        // "console end" means that the handler woke the waiting main; without a signal the line
        // would be "console timeout" after 60 seconds.
        EXPECT_TRUE(wait_event("console end")) << seen_;
        ASSERT_EQ(p.wait(30000), ProcessWait::Exited);
        EXPECT_EQ(p.exit_code(), 0) << "the signal was taken, not fatal";
    }
}

// A state root whose socket paths do not fit a socket address.
class LongRootTest : public ServiceManagerTest {
protected:
    // The suffix alone has 122 characters (two slashes and twice 60). After the 18 of the temp
    // folder and the 6 of "/state", root_ has 146, while a Linux socket address holds a path of
    // 108 bytes.
    LongRootTest() : ServiceManagerTest("/" + std::string(60, 'd') + "/" + std::string(60, 'e')) {}
};

TEST_F(LongRootTest, ServiceRunsUnderALongPath) {
    // Guards the premise: with a shorter root the test would pass without trying a long path.
    ASSERT_GT(root_.size(), 120u);
    ScHandle s = install();
    start_running(s);
    uint32_t error = 0;
    ServiceStatus st;
    // A control has to reach the running process, so PAUSE and STOP show that the service can be
    // reached under this root, not just started.
    ASSERT_TRUE(control_service(s, kServiceControlPause, st, error)) << error;
    EXPECT_EQ(st.current_state, kServicePaused);
    ASSERT_TRUE(control_service(s, kServiceControlStop, st, error)) << error;
    EXPECT_TRUE(wait_event("dispatcher returned")) << seen_;
}

} // namespace
