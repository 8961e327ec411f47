// The service program as a black box: its command line and usage text, the
// whole service lifecycle through the service manager (install, start, query,
// pause and continue, stop, uninstall) with the event-log line of each step,
// the console mode and its command loop, and the start failures (a port in
// use, a configuration with a missing key).
#include "svc_test_util.h"

#include "platform/service_manager.h"
#include "support/port_holder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace svc_test;

// Used both as the name handed to `open_service` and as the folder name that `sourceRegistered`
// looks for. The checks on `/scm/vantrel_orvask_service` and on the configuration file spell the
// name out as literals, so a rename has to touch those as well.
const char* const kService = "vantrel_orvask_service";

// The tests compare this text as a whole, so a space, a tab or a blank line counts: the `-id`
// line, for instance, has a tab before its colon where its neighbours have spaces. The last line
// and its two line breaks are also what `TheUsageWaitsForOneCharacter` waits for.
std::string usageText() {
    return "\n\n"
           "* vantrel_orvask_service - Vantrel Orvask HTTP Service\n"
           "* HTTP Proxy service to manage the resilience of 'Vantrel Orvask Servers'\n"
           "* version: 1.1\n"
           "*\n"
           "* Options:\n*\n"
           "* \tnone or '-s' or '-service' : execute as a service\n"
           "* \t'-i' or '-install'         : install service\n"
           "* \t'-u' or '-uninstall'       : uninstall service\n"
           "* \t'-a' or '-start'           : start service\n"
           "* \t'-o' or '-stop'            : stop service\n"
           "* \t'-q' or '-query'           : query service\n"
           "* \t'-d' or '-hide'            : execute in desktop hiding window\n"
           "* \t'-dv' or '-desktop'        : execute in desktop visible window\n"
           "* \t'-id' or '-instdesk'\t    : install desktop\n"
           "* \t'-ud' or '-uninstdesk'     : uninstall desktop mode\n"
           "*\n*\n\n(press ENTER or close window)\n\n";
}

// True when nothing accepts connections on the port.
bool refused(int port) {
    // The probe is a temporary that lives for this one statement, so the helper can be called
    // again and again inside `eventually`.
    return !vo_test::LoopbackSocket(port).connected();
}

// Compares the whole body as well as the status, so an answer from some other server that happens
// to hold the port does not pass for the service's page.
bool servesIndex(int port) {
    HttpResponse a = http_request(port, "GET", "/");
    return a.status() == 200 && a.body == "<html><body>vantrel orvask</body></html>\n";
}

// The event-log source's key in the runtime's registry.
bool sourceRegistered(const Runtime& rt) {
    // With an `error_code` the iterator does not throw when the registry folder does not exist
    // yet. It then equals the end iterator, the loop is skipped and the answer is false, which is
    // what a Runtime without any registration needs.
    std::error_code ec;
    // The match looks at the last two parts of the path, `Application` and the service's name, so
    // the levels above them may change without breaking it. An error while stepping ends the
    // search as "not registered".
    for (auto it = std::filesystem::recursive_directory_iterator(rt.state + "/registry", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory() && it->path().filename() == kService &&
            it->path().parent_path().filename() == "Application")
            return true;
    return false;
}

// Opens its own handles on each call, so a test can poll it while the service changes state or
// disappears. When the service cannot be opened the query is skipped and the default status comes
// back, whose `current_state` is 0; the test of the failed continue relies on that after `-u`.
platform::ServiceStatus queryStatus(const Runtime& rt) {
    // The calls below run in the test process and not in the service program, so this process has
    // to be set to the Runtime's state before the manager is opened.
    useStateOf(rt);
    uint32_t error = 0;
    platform::ServiceStatus status;
    platform::ScHandle manager = platform::open_sc_manager(error);
    platform::ScHandle service = platform::open_service(manager, kService, error);
    if (service)
        platform::query_service_status(service, status, error);
    return status;
}

// Installs the service and starts it through the service manager; once started
// it serves its index page.
void installAndStart(const Runtime& rt) {
    // An ASSERT in a helper returns from the helper, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE; without that a test would go on with a
    // service that is not running.
    ASSERT_EQ(rt.run({"-i"}).status, 0);
    ASSERT_EQ(rt.run({"-a"}).status, 0);
    // Two lines are expected, one from the `-a` command and one from the service process. Waiting
    // for both gives the tests a fixed starting count: a later start brings the total to 4.
    ASSERT_TRUE(rt.waitEvent("service started", 2));
    ASSERT_TRUE(servesIndex(rt.port));
}

// ------------------------------------------------------------------ command line

TEST(ServiceCommandLine, UnknownOptionsPrintTheUsageAndEndWith255) {
    Runtime rt;
    rt.writeIni();
    // Case matters, and only whole options count.
    for (const char* option : {"-S", "-x", "/s", "--service", "-dd", "-Q"}) {
        SCOPED_TRACE(option);
        // The line break is the key press that ends the program's wait after the usage text.
        Result r = rt.run({option}, "\n");
        // 255 sets a wrong command line apart from a known option that fails, which ends with 1 in
        // the tests below.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usageText());
    }
    // The end of input ends the wait as well.
    Result r = rt.run({"-x"}, "");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, usageText());
    // Nothing acts: no service record, no event.
    EXPECT_FALSE(std::filesystem::exists(rt.state + "/scm/vantrel_orvask_service"));
    EXPECT_EQ(rt.countEvents("service status: service stopped"), 0u);
}

// The test above supplies its input in advance and so cannot show that the program waits. Here the
// input stays open and empty until the whole text has arrived.
TEST(ServiceCommandLine, TheUsageWaitsForOneCharacter) {
    Runtime rt;
    rt.writeIni();
    ChildProcess c;
    ASSERT_TRUE(c.start(rt.program, {"-S"}, programOptions(rt.env())));
    ASSERT_TRUE(c.wait_for_output("(press ENTER or close window)\n\n", 20000)) << c.output();
    // The whole text is out and the program blocks on its input.
    int st = 0;
    // With WNOHANG, `waitpid` returns 0 while the child still runs and the child's pid once it has
    // ended, so 0 is the proof that the program is blocked.
    EXPECT_EQ(::waitpid(c.pid(), &st, WNOHANG), 0) << "ended without waiting for a key";
    // A single character without a line break has to be enough; a program that read a whole line
    // would go on waiting here.
    ASSERT_TRUE(c.write("k"));
    EXPECT_EQ(c.exit_code(20000), 255);
    // Compared again after the exit: the key is not echoed and nothing follows the usage text.
    EXPECT_EQ(c.output(), usageText());
}

TEST(ServiceCommandLine, NoArgumentFromAConsoleReportsTheDispatcherError) {
    Runtime rt;
    rt.writeIni();
    // Outside the service manager the dispatcher cannot run: a failure, said on
    // standard error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-s"}, {"-service"}}) {
        // No argument, `-s` and `-service` are three spellings of one request, so the same status,
        // empty output and error text are expected from all of them.
        Result r = rt.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(failedWith(r, "error on start service control dispatcher")) << r.err;
    }
    // The lines are matched by their ending, so whatever the log puts in front of the message does
    // not matter.
    auto lines = rt.eventLines();
    size_t n = 0;
    for (const auto& l : lines)
        if (Runtime::endsWith(l, "comCode: 2, retCode: 1063, message: error on start service "
                                 "control dispatcher"))
            ++n;
    // One line from each of the three runs above.
    EXPECT_EQ(n, 3u);
}

TEST(ServiceCommandLine, DesktopOptionsRegisterAndRemoveTheEventLogSource) {
    Runtime rt;
    rt.writeIni();
    // The second spelling runs while the key from the first is still there, which makes it the
    // repeated registration as well.
    for (const char* option : {"-id", "-instdesk"}) {
        Result r = rt.run({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_TRUE(sourceRegistered(rt));
    }
    // Registering twice overwrites the values.
    EXPECT_EQ(rt.countEvents("log formatter parameters successfully configured on registry"), 2u);
    EXPECT_EQ(rt.run({"-ud"}).status, 0);
    EXPECT_FALSE(sourceRegistered(rt));
    EXPECT_EQ(rt.countEvents("log formatter parameters successfully removed from registry"), 1u);
    // Removing an absent source fails with the registry's error.
    Result r = rt.run({"-uninstdesk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(failedWith(r, "error deleting application key on registry")) << r.err;
    // The count is 1 because the earlier `-ud` succeeded. The line is found although the source is
    // gone by now, so the events can be read whether or not the source is registered.
    EXPECT_EQ(rt.countEvents("error deleting application key on registry"), 1u);
    // None of them touches the service manager.
    EXPECT_FALSE(std::filesystem::exists(rt.state + "/scm/vantrel_orvask_service"));
}

// ------------------------------------------------------------------ service lifecycle

TEST(ServiceLifecycle, InstallStartQueryStopUninstallEachWithItsEvent) {
    // One Runtime serves the whole test, so the event counts are running totals and not counts per
    // step. The status line for a stopped service, for example, is expected once after the first
    // `-q` and twice after the one that follows `-stop`. A step added in the middle can shift the
    // numbers further down.
    Runtime rt;
    rt.writeIni();
    // Declared after `rt` and therefore destroyed before it, while the Runtime still exists. Its
    // destructor also runs when a failed ASSERT leaves the test before the service has been
    // uninstalled.
    DaemonGuard guard(rt, kService);

    Result r = rt.run({"-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // A failed query keeps standard output empty and gives its reason on standard error, so a
    // script that reads the output does not take an error for a state.
    EXPECT_TRUE(failedWith(r, "query error, the service doesn't exists")) << r.err;
    EXPECT_EQ(rt.countEvents("query error, the service doesn't exists"), 1u);

    // Success is quiet.
    r = rt.run({"-i"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rt.countEvents("the service installation was successful"), 1u);
    EXPECT_EQ(rt.countEvents("log formatter parameters successfully configured on registry"), 1u);
    EXPECT_TRUE(sourceRegistered(rt));

    // A second install leaves the event-log source alone.
    r = rt.run({"-install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(failedWith(r, "service installation error, the service is already installed"))
        << r.err;
    EXPECT_EQ(rt.countEvents("service installation error, the service is already installed"), 1u);
    // Still 1: the refused install did not get as far as writing the registry values again.
    EXPECT_EQ(rt.countEvents("log formatter parameters successfully configured on registry"), 1u);

    // "-q" prints the state it found.
    r = rt.run({"-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "service status: service stopped\n");
    EXPECT_EQ(r.err, "");
    // The state goes to two places, standard output and the event log, and both are checked with
    // the same text.
    EXPECT_EQ(rt.countEvents("service status: service stopped"), 1u);
    // Installing does not start anything; the port stays closed until `-a`.
    EXPECT_TRUE(refused(rt.port));

    // "-a" with a further argument: the argument is ignored.
    r = rt.run({"-a", "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    // One report of the command, one of the service itself.
    EXPECT_TRUE(rt.waitEvent("service started", 2));
    // Here a lower bound is enough, unlike the exact counts around it.
    EXPECT_GE(rt.countEvents("starting service"), 1u);
    EXPECT_EQ(
        rt.countEvents("Orvask Service Manager - listening on port " + std::to_string(rt.port)),
        1u);
    EXPECT_TRUE(servesIndex(rt.port));
    // The running state is checked from two sides: the page shows that the server answers, the
    // status shows that the service reported itself as running to the service manager.
    EXPECT_EQ(queryStatus(rt).current_state, platform::kServiceRunning);

    // Already running is no failure.
    r = rt.run({"-start"});
    // Starting a running service and stopping a stopped one both end with 0 and an "already" line,
    // so a script may repeat either command without handling an error.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rt.countEvents("the service is already running"), 1u);

    r = rt.run({"-query"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "service status: service is executing\n");
    EXPECT_EQ(rt.countEvents("service status: service is executing"), 1u);

    r = rt.run({"-o"});
    EXPECT_EQ(r.status, 0);
    // The command's report and the service's last one.
    EXPECT_TRUE(rt.waitEvent("service stopped", 2));
    EXPECT_EQ(rt.countEvents("stopping service"), 1u);
    EXPECT_EQ(rt.countEvents("stopped listening on port " + std::to_string(rt.port)), 1u);
    EXPECT_TRUE(refused(rt.port));
    platform::ServiceStatus st = queryStatus(rt);
    EXPECT_EQ(st.current_state, platform::kServiceStopped);
    // A requested stop leaves 0 here. The tests below expect other codes for a process that was
    // killed and for a start that failed.
    EXPECT_EQ(st.win32_exit_code, 0u);

    r = rt.run({"-stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rt.countEvents("the service is already stopped"), 1u);

    r = rt.run({"-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "service status: service stopped\n");
    EXPECT_EQ(rt.countEvents("service status: service stopped"), 2u);

    r = rt.run({"-u"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rt.countEvents("the service has been successfully uninstalled"), 1u);
    EXPECT_EQ(rt.countEvents("log formatter parameters successfully removed from registry"), 1u);
    EXPECT_FALSE(sourceRegistered(rt));

    r = rt.run({"-q"});
    EXPECT_EQ(r.status, 1);
    // One from the query before the installation and one from this query after the removal.
    EXPECT_EQ(rt.countEvents("query error, the service doesn't exists"), 2u);
    r = rt.run({"-uninstall"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(failedWith(r, "uninstall error, the service doesn't exists")) << r.err;
    EXPECT_EQ(rt.countEvents("uninstall error, the service doesn't exists"), 1u);
}

// There is no `-o` before the `-u`: the uninstall command has to stop the running service itself
// before it removes it.
TEST(ServiceLifecycle, UninstallStopsARunningService) {
    Runtime rt;
    rt.writeIni();
    DaemonGuard guard(rt, kService);
    ASSERT_NO_FATAL_FAILURE(installAndStart(rt));

    EXPECT_EQ(rt.run({"-u"}).status, 0);
    EXPECT_EQ(rt.countEvents("the service has been successfully uninstalled"), 1u);
    // These lines come from the service process, which may still be writing them when `-u` has
    // returned, so they are waited for and not just counted.
    EXPECT_TRUE(rt.waitEvent("stopped listening on port " + std::to_string(rt.port)));
    EXPECT_TRUE(rt.waitEvent("service stopped"));
    EXPECT_TRUE(refused(rt.port));
    EXPECT_EQ(rt.countEvents("uninstall error, the service was not stopped"), 0u);
}

TEST(ServiceLifecycle, PauseAndContinueStopAndRestartTheServer) {
    Runtime rt;
    rt.writeIni();
    DaemonGuard guard(rt, kService);
    ASSERT_NO_FATAL_FAILURE(installAndStart(rt));
    // The two texts are counted as running totals. "Listening" is 1 after the start, 2 after the
    // first continue and 3 after the second; "stopped" is 1 and 2 after the two pauses and 3 after
    // the final SIGTERM.
    const std::string listening =
        "Orvask Service Manager - listening on port " + std::to_string(rt.port);
    const std::string stopped = "stopped listening on port " + std::to_string(rt.port);

    // The command line has no option for pause or continue, so the test sends these controls
    // itself through the service manager's functions.
    useStateOf(rt);
    uint32_t error = 0;
    platform::ScHandle manager = platform::open_sc_manager(error);
    platform::ScHandle service = platform::open_service(manager, kService, error);
    ASSERT_TRUE(service) << error;

    platform::ServiceStatus answer;
    ASSERT_TRUE(platform::control_service(service, platform::kServiceControlPause, answer, error))
        << error;
    // The answer already holds the final state: when the call returns, the service is paused and
    // not on its way there.
    EXPECT_EQ(answer.current_state, platform::kServicePaused);
    EXPECT_TRUE(rt.waitEvent(stopped));
    EXPECT_EQ(rt.countEvents("service paused"), 1u);
    // A pause closes the listening port, so clients are refused and do not hang on a server that
    // accepts without answering.
    EXPECT_TRUE(refused(rt.port));
    EXPECT_EQ(rt.run({"-q"}).status, 0);
    EXPECT_EQ(rt.countEvents("service status: service is paused"), 1u);

    ASSERT_TRUE(
        platform::control_service(service, platform::kServiceControlContinue, answer, error))
        << error;
    EXPECT_EQ(answer.current_state, platform::kServiceRunning);
    // The second listening line comes from the continue, which starts the server anew on the same
    // port.
    EXPECT_TRUE(rt.waitEvent(listening, 2));
    EXPECT_EQ(rt.countEvents("service continued"), 1u);
    EXPECT_TRUE(servesIndex(rt.port));

    // A control the program does not know is reported and changes nothing.
    platform::control_service(service, 200, answer, error);
    // The return value and the answer of the unknown control are left unchecked. What counts is
    // that the service logs the code and goes on serving.
    EXPECT_TRUE(rt.waitEvent("unknown service control code: 200"));
    EXPECT_TRUE(servesIndex(rt.port));

    // A second pause and continue work the same way.
    ASSERT_TRUE(platform::control_service(service, platform::kServiceControlPause, answer, error));
    EXPECT_TRUE(rt.waitEvent(stopped, 2));
    EXPECT_TRUE(refused(rt.port));
    ASSERT_TRUE(
        platform::control_service(service, platform::kServiceControlContinue, answer, error));
    EXPECT_TRUE(rt.waitEvent(listening, 3));
    EXPECT_TRUE(servesIndex(rt.port));

    // SIGTERM reaches the service as SHUTDOWN: a clean stop.
    uint32_t pid = 0;
    // The service was started by the `-a` run and is not a child of the test, so its pid has to
    // come from the service manager.
    ASSERT_TRUE(platform::query_service_process_id(service, pid, error));
    // Must hold before the kill: signal calls take pid 0 as the caller's own process group, and
    // the SIGTERM would hit the test itself.
    ASSERT_GT(pid, 0u);
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // `waitpid` cannot wait for a process that is not a child of the test, so the end is seen by
    // polling the recorded state for up to 30 seconds.
    EXPECT_TRUE(eventually(
        [&] { return queryStatus(rt).current_state == platform::kServiceStopped; }, 30000));
    EXPECT_TRUE(rt.waitEvent("service stopped"));
    // Two pauses and the shutdown. A pause that had left the server running, or a stop reported
    // twice, would change the number.
    EXPECT_EQ(rt.countEvents(stopped), 3u);
    EXPECT_EQ(queryStatus(rt).win32_exit_code, 0u);
    EXPECT_TRUE(refused(rt.port));

    EXPECT_EQ(rt.run({"-u"}).status, 0);
}

TEST(ServiceLifecycle, AFailedContinueLeavesTheServiceContinuePendingAndUninstallStopsIt) {
    Runtime rt;
    rt.writeIni();
    DaemonGuard guard(rt, kService);
    ASSERT_NO_FATAL_FAILURE(installAndStart(rt));

    useStateOf(rt);
    uint32_t error = 0;
    platform::ScHandle manager = platform::open_sc_manager(error);
    platform::ScHandle service = platform::open_service(manager, kService, error);
    ASSERT_TRUE(service) << error;
    platform::ServiceStatus answer;
    ASSERT_TRUE(platform::control_service(service, platform::kServiceControlPause, answer, error));
    ASSERT_EQ(answer.current_state, platform::kServicePaused);
    // Checked before the port is taken below, since this test's own holder must not be mistaken
    // for the service or hide that the pause failed to close the port.
    ASSERT_TRUE(refused(rt.port));

    // Somebody else takes the port while the service is paused.
    vo_test::PortHeldElsewhere busy(rt.port);
    // Makes sure the holder really got the service's port; with any other port the continue would
    // succeed and the failure would not be exercised.
    ASSERT_EQ(busy.port(), rt.port);
    platform::control_service(service, platform::kServiceControlContinue, answer, error);
    // A failed continue does not fall back to paused. The state stays at continue pending, and the
    // commands that follow are tested against exactly that state.
    EXPECT_EQ(answer.current_state, platform::kServiceContinuePending);
    EXPECT_TRUE(
        rt.waitEvent("Orvask Service Manager - start error on port " + std::to_string(rt.port)));
    EXPECT_TRUE(rt.waitEvent("can't continue service, the service is inoperative"));
    // The success line must be missing; the two lines above give the cause and the outcome
    // instead.
    EXPECT_EQ(rt.countEvents("service continued"), 0u);
    EXPECT_EQ(rt.run({"-q"}).status, 0);
    EXPECT_EQ(rt.countEvents("service status: service continuation pending"), 1u);

    // "-o" sends nothing in that state, and fails; "-u" sends STOP in any state.
    Result r = rt.run({"-o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(failedWith(r, "the service was not stopped")) << r.err;
    EXPECT_EQ(rt.countEvents("the service was not stopped"), 1u);
    EXPECT_EQ(rt.run({"-u"}).status, 0);
    EXPECT_TRUE(rt.waitEvent("service stopped"));
    EXPECT_EQ(rt.countEvents("the service has been successfully uninstalled"), 1u);
    // Shows that `-u` got the service stopped from the pending state in which `-o` had just given
    // up.
    EXPECT_EQ(rt.countEvents("uninstall error, the service was not stopped"), 0u);
    EXPECT_EQ(queryStatus(rt).current_state, 0u); // no such service any more
}

TEST(ServiceLifecycle, AServiceProcessThatDiedCanBeStartedAgain) {
    Runtime rt;
    rt.writeIni();
    DaemonGuard guard(rt, kService);
    ASSERT_NO_FATAL_FAILURE(installAndStart(rt));

    useStateOf(rt);
    uint32_t error = 0, pid = 0;
    platform::ScHandle manager = platform::open_sc_manager(error);
    platform::ScHandle service = platform::open_service(manager, kService, error);
    // Needs a running service: the pid recorded by the manager is the target of the SIGKILL below,
    // and as before it must not be 0.
    ASSERT_TRUE(platform::query_service_process_id(service, pid, error));
    ASSERT_GT(pid, 0u);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // It ended without reporting STOPPED.
    ASSERT_TRUE(eventually(
        [&] {
            // SIGKILL cannot be caught, so the service has no chance to report its own end and the
            // status has to reflect that the process is gone. The exit code is checked together
            // with the state, because "stopped" alone would also fit an orderly stop.
            platform::ServiceStatus st = queryStatus(rt);
            return st.current_state == platform::kServiceStopped &&
                   st.win32_exit_code == platform::kErrProcessAborted;
        },
        30000));
    // A dead process counts as stopped: `-o` has nothing to send and ends with 0.
    EXPECT_EQ(rt.run({"-o"}).status, 0);
    EXPECT_EQ(rt.countEvents("the service is already stopped"), 1u);

    // The old exit code does not fail the next start.
    ASSERT_TRUE(eventually([&] { return refused(rt.port); }, 10000));
    EXPECT_EQ(rt.run({"-a"}).status, 0);
    // Two lines from `installAndStart` and two from this start, again one from the command and one
    // from the service.
    EXPECT_TRUE(rt.waitEvent("service started", 4));
    EXPECT_EQ(rt.countEvents("the service was not started"), 0u);
    EXPECT_TRUE(servesIndex(rt.port));
    EXPECT_EQ(rt.run({"-u"}).status, 0);
    // The second process's last report; the first one never made it.
    EXPECT_TRUE(rt.waitEvent("service stopped"));
    EXPECT_TRUE(refused(rt.port));
}

TEST(ServiceLifecycle, AStartThatFailsEndsStoppedAndIsReportedAsNotStarted) {
    Runtime rt;
    rt.writeIni();
    DaemonGuard guard(rt, kService);
    vo_test::PortHeldElsewhere busy(rt.port);
    // The holder keeps the port from before the installation until the end of the test, so the
    // service cannot get it at any point. The check makes sure that it holds this port and no
    // other.
    ASSERT_EQ(busy.port(), rt.port);
    ASSERT_EQ(rt.run({"-i"}).status, 0);

    // Without the poll noticing the failed start, "-a" would wait 30 s and
    // then report a timeout.
    Result r = rt.run({"-a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(failedWith(r, "the service was not started")) << r.err;
    // The cause is in the service's own line about the port; the command reports just the outcome,
    // that the service was not started.
    EXPECT_TRUE(
        rt.waitEvent("Orvask Service Manager - start error on port " + std::to_string(rt.port)));
    EXPECT_EQ(rt.countEvents("the service was not started"), 1u);
    // Tells the two ways to fail apart: the command ended because it saw the failed start, not
    // because its time ran out.
    EXPECT_EQ(rt.countEvents("timeout on starting service"), 0u);
    EXPECT_TRUE(rt.waitEvent("service stopped"));
    // Checked after the wait for "service stopped", when the service process has come to its last
    // report and a late "service started" is no longer to be expected.
    EXPECT_EQ(rt.countEvents("service started"), 0u);

    platform::ServiceStatus st = queryStatus(rt);
    EXPECT_EQ(st.current_state, platform::kServiceStopped);
    // The service reported the failure itself, which gives a different code from the one recorded
    // for a process that was killed.
    EXPECT_EQ(st.win32_exit_code, platform::kErrServiceSpecificError);
    // The query succeeds even though the start failed, since it reports the state and not how the
    // service got there.
    EXPECT_EQ(rt.run({"-q"}).status, 0);
    EXPECT_EQ(rt.countEvents("service status: service stopped"), 1u);

    EXPECT_EQ(rt.run({"-u"}).status, 0);
    EXPECT_EQ(rt.countEvents("the service has been successfully uninstalled"), 1u);
}

// ------------------------------------------------------------------ console mode

TEST(ServiceConsole, CommandsStopStartAndQuit) {
    Runtime rt;
    rt.writeIni();
    ChildProcess c;
    ASSERT_TRUE(rt.console(c));
    // The first prompt comes after the server has started, so the events and the page can be
    // checked right away without `waitEvent`.
    ASSERT_TRUE(c.wait_for_output("Enter command:\n", 30000)) << c.output() << c.errors();
    const std::string listening =
        "Orvask Service Manager - listening on port " + std::to_string(rt.port);
    const std::string stopped = "stopped listening on port " + std::to_string(rt.port);
    EXPECT_EQ(rt.countEvents(listening), 1u);
    EXPECT_TRUE(servesIndex(rt.port));
    // In console mode each report is also printed on the error stream.
    EXPECT_TRUE(c.wait_for_output(listening, 10000));

    // Waits until `n` prompts have appeared since the program began, not `n` new ones, so the
    // number grows by one with each line sent. A prompt appears after the command before it has
    // finished, which is why the checks that follow one need no wait of their own.
    auto prompts = [&](size_t n) { return waitPrompts(c, n); };

    // The commands are named before the first prompt.
    EXPECT_EQ(c.output().find("Commands: start, stop, quit.\nEnter command:\n"), 0u) << c.output();
    // An empty line only repeats the prompt; an unknown word does nothing but
    // names the commands again.
    ASSERT_TRUE(c.write("\n"));
    ASSERT_TRUE(prompts(2));
    EXPECT_EQ(c.count_output("unknown command"), 0u);
    // The byte 0x01 has to come back as `?` in the message, so a control character typed by the
    // user is not sent on to the terminal.
    ASSERT_TRUE(c.write("help\x01\n"));
    ASSERT_TRUE(prompts(3));
    EXPECT_EQ(c.count_output("unknown command \"help?\"; Commands: start, stop, quit.\n"), 1u)
        << c.output();
    EXPECT_TRUE(servesIndex(rt.port));

    // Commands are matched without regard to case: `STOP`, `Stop`, `sTaRt` and `QUIT` all have to
    // work.
    ASSERT_TRUE(c.write("STOP\n"));
    ASSERT_TRUE(prompts(4));
    EXPECT_EQ(rt.countEvents(stopped), 1u);
    EXPECT_TRUE(refused(rt.port));

    // The carriage return before the line break must not become part of the word, or this would be
    // an unknown command.
    ASSERT_TRUE(c.write("start\r\n"));
    ASSERT_TRUE(prompts(5));
    EXPECT_EQ(rt.countEvents(listening), 2u);
    EXPECT_TRUE(servesIndex(rt.port));

    ASSERT_TRUE(c.write("Stop\n"));
    ASSERT_TRUE(prompts(6));
    EXPECT_EQ(rt.countEvents(stopped), 2u);
    EXPECT_TRUE(refused(rt.port));
    ASSERT_TRUE(c.write("sTaRt\n"));
    ASSERT_TRUE(prompts(7));
    EXPECT_TRUE(servesIndex(rt.port));

    // A start while the server runs replaces it.
    ASSERT_TRUE(c.write("start\n"));
    ASSERT_TRUE(prompts(8));
    // The initial start, `start`, `sTaRt` and this `start` make 4. The absence of a start error
    // below shows that the old server gave up the port before the new one asked for it.
    EXPECT_EQ(rt.countEvents(listening), 4u);
    EXPECT_EQ(
        rt.countEvents("Orvask Service Manager - start error on port " + std::to_string(rt.port)),
        0u);
    EXPECT_TRUE(servesIndex(rt.port));

    // A line longer than a command is one line: one prompt, nothing done.
    ASSERT_TRUE(c.write("stop" + std::string(300, 'x') + "\n"));
    // The line begins with `stop` but must not be cut down to it. Exactly one prompt follows, so
    // the rest of the long line is not read as further commands either.
    ASSERT_TRUE(prompts(9));
    ASSERT_TRUE(c.write(std::string(200, ' ') + "\n"));
    ASSERT_TRUE(prompts(10));
    // Covers both long lines at once: neither the one that begins with `stop` nor the one of 200
    // spaces may have touched the server.
    EXPECT_TRUE(servesIndex(rt.port));

    ASSERT_TRUE(c.write("QUIT\n"));
    EXPECT_EQ(c.exit_code(30000), 0);
    // One prompt at the start and one after each of the nine lines before `QUIT`; the quit itself
    // prints none.
    EXPECT_EQ(c.count_output("Enter command:\n"), 10u);
    // `STOP`, `Stop`, the replacement by the last `start`, and the quit, which closes the running
    // server too.
    EXPECT_EQ(rt.countEvents(stopped), 4u);
    EXPECT_TRUE(refused(rt.port));
    EXPECT_EQ(rt.countEvents("Error starting temporary directory cleaner."), 0u);
}

TEST(ServiceConsole, EndOfInputSigtermAndSigintEndTheLoopCleanly) {
    // 0 is no signal here but the marker for the case in which the input is closed.
    for (const int signal : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == 0 ? "end of input" : strsignal(signal));
        Runtime rt;
        rt.writeIni();
        ChildProcess c;
        // The choice of option also covers two more spellings: `-dv` with SIGTERM and `-hide` in
        // the other two cases. The prompt and the clean end are expected from both.
        ASSERT_TRUE(rt.console(c, signal == SIGTERM ? "-dv" : "-hide"));
        ASSERT_TRUE(c.wait_for_output("Enter command:\n", 30000)) << c.output() << c.errors();
        ASSERT_TRUE(servesIndex(rt.port));
        if (signal != 0)
            c.signal(signal);
        else
            c.close_input();
        // A signal must not simply kill the process: the program has to leave its loop, close the
        // port with the usual line and return 0.
        EXPECT_EQ(c.exit_code(30000), 0) << c.errors();
        EXPECT_EQ(c.count_output("Enter command:\n"), 1u);
        EXPECT_EQ(rt.countEvents("stopped listening on port " + std::to_string(rt.port)), 1u);
        EXPECT_TRUE(refused(rt.port));
    }
}

TEST(ServiceConsole, TheCleanerRunsOnTheTempDirectoryOfTheDocumentRoot) {
    Runtime rt;
    // A small timeout lets files expire within the 20 seconds that the test is ready to wait.
    rt.main["temp_files_timeout"] = "1";
    rt.writeIni();
    const std::string temp = rt.dir + "/www/temp/";
    // Three files mark the limits of the cleaning: a preview that has to go, a `.keep` in the same
    // folder that has to stay, and a page outside the folder that must not be touched.
    writeFile(temp + "preview.jpg", "jpeg");
    writeFile(temp + ".keep", "x");
    writeFile(rt.dir + "/www/page.html", "page");
    ChildProcess c;
    ASSERT_TRUE(rt.console(c));
    ASSERT_TRUE(c.wait_for_output("Enter command:\n", 30000)) << c.output() << c.errors();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(temp + "preview.jpg"); }, 20000));
    // A preview written while it runs goes as well.
    writeFile(temp + "later.jpg", "jpeg");
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(temp + "later.jpg"); }, 20000));
    ASSERT_TRUE(c.write("quit\n"));
    EXPECT_EQ(c.exit_code(30000), 0);
    // Looked at after the program has ended, so that the whole working time of the cleaner is
    // covered and not just its first pass.
    EXPECT_TRUE(std::filesystem::exists(temp + ".keep"));
    EXPECT_TRUE(std::filesystem::exists(rt.dir + "/www/page.html"));
    EXPECT_TRUE(std::filesystem::exists(rt.dir + "/www/index.html"));
}

// The folder of the agents' previews is the user's own: kept mode 0700, and
// refused (the service does not start) when another user owns it or others
// can write into it.
TEST(ServiceConsole, ThePreviewFolderIsOwnerOnly) {
    Runtime rt;
    rt.writeIni();
    const std::string temp = rt.dir + "/www/temp";
    // 0755 lets others read but not write. Such a folder is not refused; the program narrows it to
    // 0700 and starts.
    ASSERT_EQ(::chmod(temp.c_str(), 0755), 0);
    {
        ChildProcess c;
        ASSERT_TRUE(rt.console(c));
        ASSERT_TRUE(c.wait_for_output("Enter command:\n", 30000)) << c.output() << c.errors();
        struct stat st;
        ASSERT_EQ(::stat(temp.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky: a directory with mode 040700 gives 0700. The comparison therefore allows no
        // other bit.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_TRUE(c.write("quit\n"));
        EXPECT_EQ(c.exit_code(30000), 0);
    }
    // Each case breaks one rule and keeps the other: the first folder has the right mode but a
    // foreign owner, the second has the right owner but an open mode. This shows that either fault
    // is enough for a refusal and that the reason names the right one.
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        std::string reason;
    } cases[] = {
        {"another user's", 65534, 0700, "it belongs to user 65534, not to user 0"},
        {"writable by others", 0, 0777, "its group or other users can write into it"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Giving a folder to another user needs root, and the expected texts name user 0 as the
        // program's own user, so this test has to run as root.
        ASSERT_EQ(::chown(temp.c_str(), k.owner, 65534), 0);
        ASSERT_EQ(::chmod(temp.c_str(), k.mode), 0);
        writeFile(temp + "/theirs.jpg", "jpeg");
        // The `quit` is there for the case that the program starts after all: it would then end
        // with 0 and fail the status check, not wait for a command.
        Result r = rt.runProgram(rt.program, {"-d"}, "quit\n", 30000);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_GE(rt.countEvents("error, the folder 'www/temp/' is refused, " + k.reason), 1u)
            << r.out;
        EXPECT_TRUE(std::filesystem::exists(temp + "/theirs.jpg")); // the cleaner never ran there
        struct stat st;
        ASSERT_EQ(::stat(temp.c_str(), &st), 0);
        // A refused folder is left as it was found. The second case stays at 0777, while the 0755
        // folder above was corrected.
        EXPECT_EQ(st.st_mode & 07777, k.mode);
        ASSERT_EQ(::chown(temp.c_str(), 0, 0), 0);
    }
}

// Another user made the state root first and planted a service record in it:
// neither program reads from it or writes into it, and both say why.
TEST(ServiceStateRoot, ARootThatAnotherUserMadeIsRefused) {
    Runtime rt;
    rt.writeIni();
    // The state root has to exist before the program runs for the first time, or the program would
    // create it under its own user and there would be nothing to refuse.
    ASSERT_EQ(::mkdir(rt.state.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((rt.state + "/scm").c_str(), 0755), 0);
    // The planted record belongs to the other service, `vantrel_orvask_nitgen`, and its
    // configuration names a binary to run. That is what a program reading this folder would pick
    // up.
    ASSERT_EQ(::mkdir((rt.state + "/scm/vantrel_orvask_nitgen").c_str(), 0755), 0);
    writeFile(rt.state + "/scm/vantrel_orvask_nitgen/config", "binary_path=/tmp/planted\n");
    for (const char* p :
         {"", "/scm", "/scm/vantrel_orvask_nitgen", "/scm/vantrel_orvask_nitgen/config"})
        ASSERT_EQ(::chown((rt.state + p).c_str(), 65534, 65534), 0);
    // Lists the paths below the state root, so comparing it before and after the runs shows any
    // entry that was added or removed.
    auto tree = [&] {
        std::string out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(rt.state))
            out += e.path().string() + "\n";
        return out;
    };
    const std::string before = tree();
    // The console mode, a query, an installation and a start: the refusal has to come before any
    // of them does its work, whether it would read the state or write it.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-d"}, {"-q"}, {"-i"}, {"-a"}}) {
        SCOPED_TRACE(args[0]);
        Result r = rt.runProgram(rt.program, args, "quit\n", 30000);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The reason is expected on standard error and not among the events, because the program
        // may not write into this state folder.
        EXPECT_NE(r.err.find("vantrel_orvask: the state folder '" + rt.state +
                             "' is refused, it belongs to user 65534, not to user 0; nothing is "
                             "read from it or written into it"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Enter command:"), std::string::npos) << r.out;
    }
    EXPECT_EQ(tree(), before);
}

TEST(ServiceConsole, TheConfigurationIsNamedAfterTheExecutable) {
    // The name loses its last four characters when it holds a '.'.
    for (const char* file : {"other", "other.exe"}) {
        SCOPED_TRACE(file);
        Runtime rt;
        rt.writeIni();
        std::string ini = readFile(rt.dir + "/vantrel_orvask_service.ini");
        // Replaces by position and length, so it relies on `writeIni` putting the section's header
        // at the very beginning of the file.
        ini.replace(0, std::string("[vantrel_orvask_service]").size(), "[other]");
        writeFile(rt.dir + "/other.ini", ini);
        // With the usual file gone, the start can succeed only through `other.ini`.
        std::filesystem::remove(rt.dir + "/vantrel_orvask_service.ini");
        const std::string program = rt.dir + "/" + file;
        std::filesystem::copy_file(rt.program, program);
        ChildProcess c;
        ASSERT_TRUE(c.start(program, {"-d"}, programOptions(rt.env())));
        ASSERT_TRUE(c.wait_for_output("Enter command:\n", 30000)) << c.output() << c.errors();
        EXPECT_TRUE(servesIndex(rt.port));
        ASSERT_TRUE(c.write("quit\n"));
        EXPECT_EQ(c.exit_code(30000), 0);
    }
}

// A program agent that the service starts inherits no descriptor of the
// service: no file (configuration, logs, pages), socket or pipe of it.
TEST(ServiceConsole, AnAgentInheritsNoDescriptorOfTheService) {
    Runtime rt;
    // The agent is copied next to the service program because a `program` value has to be the bare
    // name of a file there.
    std::filesystem::copy_file(testBinDir() + "/vo_fake_agent", rt.dir + "/vo_fake_agent",
                               std::filesystem::copy_options::overwrite_existing);
    // Adds a section of its own for the agent after the service's section; the leading line break
    // keeps its header on a separate line.
    rt.writeIni("\r\n[printer]\r\ntype=1\r\nprogram=vo_fake_agent\r\n");
    const std::string fds = rt.dir + "/agent_fds";
    std::vector<std::string> env = rt.env();
    // The variable is set for the service and has to reach the agent through the environment that
    // the service passes on. It names the file in which the fake agent lists the descriptors it
    // finds open.
    env.push_back("VO_FAKE_AGENT_FDS=" + fds);
    ChildProcess c;
    ASSERT_TRUE(c.start(rt.program, {"-d"}, programOptions(env)));
    ASSERT_TRUE(c.wait_for_output("Enter command:\n", 30000)) << c.output() << c.errors();
    // The agent runs on its own after the prompt, so its file is waited for. An empty file then
    // means that nothing was inherited, while a missing one would mean that the agent did not run.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(fds); }, 20000));
    EXPECT_EQ(readFile(fds), "") << "descriptors the agent inherited";
    ASSERT_TRUE(c.write("quit\n"));
    EXPECT_EQ(c.exit_code(30000), 0) << c.errors();
}

TEST(ServiceConsole, ABusyPortFailsTheStart) {
    Runtime rt;
    rt.writeIni();
    vo_test::PortHeldElsewhere busy(rt.port);
    ASSERT_EQ(busy.port(), rt.port);
    // A console whose start fails ends with a failure status.
    ChildProcess c;
    ASSERT_TRUE(rt.console(c));
    // No input is sent: the program has to end by itself and not sit at a prompt without a server.
    EXPECT_EQ(c.exit_code(30000), 1) << c.errors();
    EXPECT_EQ(c.count_output("Enter command:"), 0u);
    EXPECT_EQ(
        rt.countEvents("Orvask Service Manager - start error on port " + std::to_string(rt.port)),
        1u);
    EXPECT_EQ(
        rt.countEvents("Orvask Service Manager - listening on port " + std::to_string(rt.port)),
        0u);
}

TEST(ServiceConsole, AStartThatFailsEndsTheLoop) {
    // Differs from the busy port above in its timing. The first start succeeds, and the port is
    // lost between a `stop` and the next `start`, when the command loop is already running.
    Runtime rt;
    rt.writeIni();
    ChildProcess c;
    ASSERT_TRUE(rt.console(c));
    ASSERT_TRUE(c.wait_for_output("Enter command:\n", 30000)) << c.output() << c.errors();
    ASSERT_TRUE(c.write("stop\n"));
    ASSERT_TRUE(eventually(
        [&] {
            // `pump` takes in fresh output on each round; without it the count would keep looking
            // at the text already received.
            c.pump(20);
            return c.count_output("Enter command:\n") >= 2;
        },
        30000));
    // Has to come before the holder takes the port, since it shows that the `stop` released it.
    ASSERT_TRUE(refused(rt.port));
    vo_test::PortHeldElsewhere busy(rt.port);
    ASSERT_EQ(busy.port(), rt.port);
    ASSERT_TRUE(c.write("start\n"));
    EXPECT_EQ(c.exit_code(30000), 1) << c.errors();
    // One prompt from the start and one after `stop`. The failed `start` ends the loop and is not
    // followed by another.
    EXPECT_EQ(c.count_output("Enter command:\n"), 2u);
    EXPECT_EQ(
        rt.countEvents("Orvask Service Manager - start error on port " + std::to_string(rt.port)),
        1u);
}

TEST(ServiceConsole, AMissingKeyFailsTheLoad) {
    // Each key gets a fresh Runtime, so one key is missing at a time and the event counts begin at
    // zero.
    for (const char* key : {"port", "root_path", "temp_files_timeout"}) {
        SCOPED_TRACE(key);
        Runtime rt;
        rt.main.erase(key);
        rt.writeIni();
        ChildProcess c;
        ASSERT_TRUE(rt.console(c));
        EXPECT_EQ(c.exit_code(30000), 1) << c.errors();
        EXPECT_EQ(c.count_output("Enter command:"), 0u);
        // The line has to name both the key and the section, so that the user can find the place
        // in the file.
        EXPECT_EQ(rt.countEvents(std::string("The value '") + key +
                                 "' from section 'vantrel_orvask_service' is missing"),
                  1u);
        EXPECT_EQ(
            rt.countEvents("Orvask Service Manager - listening on port " + std::to_string(rt.port)),
            0u);
        EXPECT_TRUE(refused(rt.port));
    }
}

// A stored file is read as it is written: zeros and numbers that an update
// could not set start the service, each with a warning line, and a zero keeps
// its meaning (polling_timeout=0: every poll is answered 94 at the next sweep).
TEST(ServiceConsole, StoredZerosAndLooseNumbersStartTheService) {
    Runtime rt;
    rt.main["timeout"] = "0";
    rt.main["polling_timeout"] = "0";
    rt.main["start_agent_timeout"] = "0";
    // The digits at the front are used and the rest is dropped, so `60s` is read as 60. The
    // warning still comes although 60 lies within the range, because the text as a whole is not a
    // number.
    rt.main["garbage_timeout"] = "60s";
    rt.writeIni();
    ChildProcess c;
    ASSERT_TRUE(rt.console(c));
    ASSERT_TRUE(c.wait_for_output("Enter command:\n", 30000)) << c.output() << c.errors();
    EXPECT_TRUE(servesIndex(rt.port));
    // The warnings give the range that an update would accept next to the value actually in use.
    // Exactly one line per value is expected, so a value must not be reported again each time it
    // is read.
    for (const std::string& warning :
         {std::string("The value 'timeout' from section 'vantrel_orvask_service' is not a number "
                      "from 1 to 604800, it is read as 0"),
          std::string("The value 'polling_timeout' from section 'vantrel_orvask_service' is not "
                      "a number from 1 to 600, it is read as 0"),
          std::string("The value 'start_agent_timeout' from section 'vantrel_orvask_service' is "
                      "not a number from 1 to 3600, it is read as 0"),
          std::string("The value 'garbage_timeout' from section 'vantrel_orvask_service' is not "
                      "a number from 1 to 86400, it is read as 60")})
        EXPECT_EQ(rt.countEvents(warning), 1u) << warning;
    SessionBrowser b(rt.port);
    ASSERT_TRUE(b.start());
    // The effect of `polling_timeout=0` as seen by a client: the poll is answered with 94 and not
    // held open.
    EXPECT_EQ(b.poll().code(), 94);
    EXPECT_EQ(b.stop().code(), 93);
    c.close_input();
    EXPECT_EQ(c.exit_code(30000), 0) << c.errors();
}

// A port that reads as 0 (a stored text that is not a number) loads as the
// file says, but the service is never said to listen on it: nothing listens.
TEST(ServiceConsole, APortThatReadsAsZeroIsSaidToListenNowhere) {
    Runtime rt;
    rt.main["port"] = "abc";
    rt.writeIni();
    ChildProcess c;
    ASSERT_TRUE(rt.console(c));
    // The prompt appears and the program later ends with 0, so a port read as 0 is not a failed
    // start, in contrast to a port that is in use.
    ASSERT_TRUE(c.wait_for_output("Enter command:\n", 30000)) << c.output() << c.errors();
    EXPECT_EQ(
        rt.countEvents("Orvask Service Manager - not listening, the port 0 is not a port number"),
        1u);
    EXPECT_EQ(rt.countEvents("Orvask Service Manager - listening on port"), 0u);
    c.close_input();
    EXPECT_EQ(c.exit_code(30000), 0) << c.errors();
}

// A file that holds values the program cannot use safely (a root that serves
// the whole file system, a text that breaks the answers' heads, a program
// that is not a bare file name) fails the start with a line that names the
// value, and nothing is served or started.
TEST(ServiceConsole, AValueThatCannotBeUsedFailsTheLoad) {
    // A case either sets one key of the service's section or, with a null `key`, appends a whole
    // section through `extra`.
    struct Case {
        const char* key;
        const char* value;
        std::string extra;
        std::string report;
    };
    // The charset value closes a quoted string and adds a parameter of its own, and the program
    // value is a path where a bare file name is required. Each expected line states the rule that
    // the value breaks.
    const std::vector<Case> cases{
        {"root_path", "/", "",
         "The value 'root_path' from section 'vantrel_orvask_service' is invalid, it must be an "
         "existing folder that is not the file system's root"},
        {"charset", "utf-8\"; x=\"y", "",
         "The value 'charset' from section 'vantrel_orvask_service' is invalid, it must be a "
         "charset name of at most 64 characters"},
        {nullptr, nullptr, "\r\n[evil]\r\ntype=1\r\nprogram=/bin/sh\r\n",
         "The value 'program' from section 'evil' is invalid, it must be the file name of a "
         "program beside the service program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        Runtime rt;
        // The test for null is needed because a null pointer must not be turned into a
        // `std::string`, neither as the key nor as the value.
        if (c.key)
            rt.main[c.key] = c.value;
        rt.writeIni(c.extra);
        ChildProcess c2;
        ASSERT_TRUE(rt.console(c2));
        EXPECT_EQ(c2.exit_code(30000), 1) << c2.errors();
        EXPECT_EQ(c2.count_output("Enter command:"), 0u);
        // On a failure the whole event log is printed, which shows what the program reported in
        // place of the expected line.
        EXPECT_EQ(rt.countEvents(c.report), 1u) << ::testing::PrintToString(rt.eventLines());
        EXPECT_TRUE(refused(rt.port));
    }
}

TEST(ServiceConsole, AMissingConfigurationFileFailsTheLoad) {
    Runtime rt; // no configuration file written
    ChildProcess c;
    ASSERT_TRUE(rt.console(c));
    EXPECT_EQ(c.exit_code(30000), 1) << c.errors();
    EXPECT_EQ(c.count_output("Enter command:"), 0u);
    // The line names the file that the program looked for, which follows from the name of the
    // executable.
    EXPECT_EQ(rt.countEvents("error on load file: 'vantrel_orvask_service.ini'"), 1u);
}

} // namespace
