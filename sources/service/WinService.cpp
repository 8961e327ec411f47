#include "sources/service/WinService.h"

#include "platform/eventlog.h"
#include "platform/os.h"
#include "platform/service_manager.h"
#include "platform/state_root.h"
#include "platform/sysinfo.h"
#include "sources/common/Util.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace {

Svc_Program_s g_program = {"", "", "", "1.1", nullptr};

// The one status record: the running service's reports and the target of the
// command-line queries. Both the service-main thread and the control handler
// write it, so every change and its report happen under one lock.
platform::ServiceStatus g_status;
std::mutex g_statusLock;
platform::ServiceStatusHandle g_statusHandle = nullptr;

// The commands' handles of the manager and of the installed service.
platform::ScHandle g_manager;
platform::ScHandle g_service;

// The tests' hooks around a command's STOP control (empty: none).
std::function<void()> g_beforeStopControl;
std::function<void()> g_afterStopControl;

constexpr int64_t kPollLimitSeconds = 30;
constexpr uint32_t kPollIntervalMs = 500;

// A command run from the command line also prints the line of each failure it
// reports on standard error (the event log alone would leave a user guessing).
std::atomic<bool> g_echoFailures{false};

void echoLastReport() {
    if (!g_echoFailures)
        return;
    const Exec_Status_s s = copyExecStatus(processExecStatus());
    std::fprintf(stderr, "%s\n", s.message);
    std::fflush(stderr);
}

#define REPORT(comCode, retCode, ...)                                                              \
    do {                                                                                           \
        const int reportCode_ = (comCode);                                                         \
        logEvent(processExecStatus(), __FILE__, __LINE__, reportCode_, retCode, nullptr, 0,        \
                 __VA_ARGS__);                                                                     \
        if (reportCode_ != 0)                                                                      \
            echoLastReport();                                                                      \
    } while (0)

// The warnings and errors that the started service itself wrote to the event
// log since `from` (its daemon's standard streams go nowhere): a reader or a
// port it could not use, a line of its files it did not understand. Printed on
// standard error by the command that started it, at most a screenful.
void echoServiceReports(uint64_t from) {
    if (!g_echoFailures)
        return;
    constexpr size_t kMostBytes = 256 * 1024;
    constexpr size_t kMostLines = 20;
    size_t shown = 0;
    for (const platform::EventRecord& r : platform::read_event_log_from(from, kMostBytes)) {
        if (r.source != g_program.serviceName || r.pid == platform::process_id() ||
            (r.type != platform::EventType::Error && r.type != platform::EventType::Warning))
            continue;
        if (++shown > kMostLines)
            break;
        std::string line;
        for (const std::string& part : r.strings)
            line += (line.empty() ? "" : " - ") + part;
        std::fprintf(stderr, "%s: %s\n", g_program.serviceName, line.c_str());
    }
    std::fflush(stderr);
}

int64_t nowSeconds() {
    return static_cast<int64_t>(platform::monotonic_ms() / 1000);
}

// Changes the state (and, when given, the accepted controls and the exit codes)
// and publishes the record; false with the error when the report failed.
bool setState(uint32_t state, uint32_t& error, const uint32_t* accepted = nullptr,
              uint32_t exitCode = 0, uint32_t specificExitCode = 0) {
    std::lock_guard<std::mutex> guard(g_statusLock);
    g_status.current_state = state;
    if (accepted)
        g_status.controls_accepted = *accepted;
    g_status.win32_exit_code = exitCode;
    g_status.service_specific_exit_code = specificExitCode;
    error = 0;
    return platform::set_service_status(g_statusHandle, g_status, error);
}

// Publishes the record once more as it stands.
bool republish(uint32_t& error) {
    std::lock_guard<std::mutex> guard(g_statusLock);
    error = 0;
    return platform::set_service_status(g_statusHandle, g_status, error);
}

uint32_t currentState() {
    std::lock_guard<std::mutex> guard(g_statusLock);
    return g_status.current_state;
}

void closeHandles() {
    platform::close_service_handle(g_service);
    platform::close_service_handle(g_manager);
}

bool openServiceManager(const char* action) {
    uint32_t error = 0;
    g_manager = platform::open_sc_manager(error);
    if (!g_manager) {
        REPORT(2, static_cast<int>(error), "%s error on connect to the service control manager",
               action);
        return false;
    }
    return true;
}

bool openInstalledService(const char* action) {
    uint32_t error = 0;
    g_service = platform::open_service(g_manager, g_program.serviceName, error);
    if (!g_service) {
        REPORT(2, static_cast<int>(error), "%s %s", action,
               error == platform::kErrServiceDoesNotExist ? "error, the service doesn't exists"
                                                          : "error");
        closeHandles();
        return false;
    }
    return true;
}

bool queryServiceState(const char* action) {
    uint32_t error = 0;
    platform::ServiceStatus status;
    bool ok = platform::query_service_status(g_service, status, error);
    {
        std::lock_guard<std::mutex> guard(g_statusLock);
        if (ok)
            g_status = status;
    }
    if (!ok) {
        REPORT(2, static_cast<int>(error), "%s error on query to the service control manager",
               action);
        closeHandles();
        return false;
    }
    return true;
}

bool openAndQuery(const char* action) {
    return openServiceManager(action) && openInstalledService(action) && queryServiceState(action);
}

// Polls every 500 ms for at most 30 s while keep(state) holds. False when a
// query failed (reported, handles closed); elapsed holds the seconds passed.
template <typename Keep> bool pollState(const char* action, Keep keep, int64_t& elapsed) {
    const int64_t begin = nowSeconds();
    elapsed = 0;
    while ((elapsed = nowSeconds() - begin) < kPollLimitSeconds) {
        if (!queryServiceState(action))
            return false;
        if (!keep(currentState()))
            break;
        platform::sleep_ms(kPollIntervalMs);
    }
    elapsed = nowSeconds() - begin;
    return true;
}

bool stopPending(uint32_t state) {
    return state == platform::kServiceStopPending || state == platform::kServiceRunning;
}

// A stopped service counts as not yet started, unless it has ended with an exit
// code: then its start has failed, and waiting longer cannot change that.
bool notStartedYet(uint32_t state) {
    if (state == platform::kServiceStartPending)
        return true;
    if (state != platform::kServiceStopped)
        return false;
    std::lock_guard<std::mutex> guard(g_statusLock);
    return g_status.win32_exit_code == 0;
}

void printOut(const char* text) {
    std::fputs(text, stdout);
}

} // namespace

void service_frame_test::setStopControlHooks(std::function<void()> before,
                                             std::function<void()> after) {
    g_beforeStopControl = std::move(before);
    g_afterStopControl = std::move(after);
}

void setServiceProgram(const Svc_Program_s& program) {
    g_program = program;
    if (g_program.version == nullptr)
        g_program.version = "1.1";
}

const char* serviceStateWord(uint32_t state) {
    switch (state) {
    case platform::kServiceStopped:
        return "service stopped";
    case platform::kServiceStartPending:
        return "service start pending";
    case platform::kServiceStopPending:
        return "service stop pending";
    case platform::kServiceRunning:
        return "service is executing";
    case platform::kServiceContinuePending:
        return "service continuation pending";
    case platform::kServicePausePending:
        return "service pause pending";
    case platform::kServicePaused:
        return "service is paused";
    default:
        return "unknown service status";
    }
}

// ------------------------------------------------------------------ banner and usage

void printBanner() {
    std::printf("\n\n");
    std::printf("* %s - %s\n", g_program.serviceName, g_program.displayName);
    std::printf("* %s\n", g_program.description);
    std::printf("* version: %s\n", g_program.version);
    std::printf("*\n");
}

void printUsage() {
    printBanner();
    printOut("* Options:\n*\n");
    printOut("* \tnone or '-s' or '-service' : execute as a service\n");
    printOut("* \t'-i' or '-install'         : install service\n");
    printOut("* \t'-u' or '-uninstall'       : uninstall service\n");
    printOut("* \t'-a' or '-start'           : start service\n");
    printOut("* \t'-o' or '-stop'            : stop service\n");
    printOut("* \t'-q' or '-query'           : query service\n");
    printOut("* \t'-d' or '-hide'            : execute in desktop hiding window\n");
    printOut("* \t'-dv' or '-desktop'        : execute in desktop visible window\n");
    printOut("* \t'-id' or '-instdesk'\t    : install desktop\n");
    printOut("* \t'-ud' or '-uninstdesk'     : uninstall desktop mode\n");
    printOut("*\n*\n\n(press ENTER or close window)\n\n");
    std::fflush(stdout);
    (void)std::getchar();
}

// ------------------------------------------------------------------ command line

Svc_Action_e parseOption(int argc, char** argv) {
    static const struct {
        const char* option;
        Svc_Action_e action;
    } options[] = {
        {"", SVC_RUN_SERVICE},
        {"-s", SVC_RUN_SERVICE},
        {"-service", SVC_RUN_SERVICE},
        {"-a", SVC_START},
        {"-start", SVC_START},
        {"-o", SVC_STOP},
        {"-stop", SVC_STOP},
        {"-i", SVC_INSTALL},
        {"-install", SVC_INSTALL},
        {"-u", SVC_UNINSTALL},
        {"-uninstall", SVC_UNINSTALL},
        {"-q", SVC_QUERY},
        {"-query", SVC_QUERY},
        {"-d", SVC_DESKTOP_HIDDEN},
        {"-hide", SVC_DESKTOP_HIDDEN},
        {"-dv", SVC_DESKTOP_VISIBLE},
        {"-desktop", SVC_DESKTOP_VISIBLE},
        {"-id", SVC_INSTALL_DESKTOP},
        {"-instdesk", SVC_INSTALL_DESKTOP},
        {"-ud", SVC_UNINSTALL_DESKTOP},
        {"-uninstdesk", SVC_UNINSTALL_DESKTOP},
    };
    const char* arg = argc > 1 && argv[1] != nullptr ? argv[1] : "";
    for (const auto& o : options)
        if (std::strcmp(arg, o.option) == 0)
            return o.action;
    printUsage();
    return SVC_USAGE;
}

namespace {

void consoleControl(uint32_t control) {
    if ((control == platform::kServiceControlStop ||
         control == platform::kServiceControlShutdown) &&
        g_program.service != nullptr)
        g_program.service->signalStop();
}

bool runConsole(int argc, char** argv, Svc_Action_e action) {
    platform::set_event_console_echo(true);
    uint32_t error = 0;
    platform::set_console_control_handler(consoleControl, error);
    bool ok = g_program.service->runAsApplication(argc, argv, action);
    platform::set_console_control_handler(platform::ServiceControlHandler(), error);
    return ok;
}

} // namespace

int serviceFrameMain(int argc, char** argv) {
    // Requests and answers of several megabytes come and go: their memory
    // goes back to the system when they do.
    platform::return_large_blocks();
    Svc_Action_e action = parseOption(argc, argv);
    // Service records, named objects and the event log live under the state
    // root: a root that another user could have prepared is never used (the
    // refusal says why on standard error and in syslog).
    if (action != SVC_USAGE && platform::state_root().empty())
        return 1;
    // Console mode prints every report already; a service has no terminal.
    g_echoFailures = action != SVC_DESKTOP_HIDDEN && action != SVC_DESKTOP_VISIBLE;
    bool ok = true;
    switch (action) {
    case SVC_RUN_SERVICE:
        ok = runServiceDispatcher();
        break;
    case SVC_START:
        ok = startServiceCommand();
        break;
    case SVC_STOP:
        ok = stopServiceCommand();
        break;
    case SVC_INSTALL:
        ok = installService();
        break;
    case SVC_UNINSTALL:
        ok = uninstallService();
        break;
    case SVC_QUERY:
        ok = queryServiceCommand();
        break;
    case SVC_DESKTOP_HIDDEN:
    case SVC_DESKTOP_VISIBLE:
        ok = runConsole(argc, argv, action);
        break;
    case SVC_INSTALL_DESKTOP:
        ok = installEventLogSource(processExecStatus());
        if (!ok)
            echoLastReport();
        break;
    case SVC_UNINSTALL_DESKTOP:
        ok = removeEventLogSource(processExecStatus());
        if (!ok)
            echoLastReport();
        break;
    case SVC_USAGE:
        return -1;
    }
    // A command that failed says so in its exit status as well.
    return ok ? 0 : 1;
}

// ------------------------------------------------------------------ the service process

bool runServiceDispatcher() {
    uint32_t error = 0;
    if (!platform::start_service_ctrl_dispatcher(g_program.serviceName, serviceMain, error)) {
        REPORT(2, static_cast<int>(error), "error on start service control dispatcher");
        return false;
    }
    return true;
}

void serviceMain(int argc, char** argv) {
    g_echoFailures = false;
    REPORT(0, 0, "starting service");
    {
        std::lock_guard<std::mutex> guard(g_statusLock);
        g_status = platform::ServiceStatus();
        g_status.service_type = platform::kServiceWin32;
        g_status.current_state = platform::kServiceStopped;
    }
    uint32_t error = 0;
    g_statusHandle =
        platform::register_service_ctrl_handler(g_program.serviceName, serviceCtrlHandler, error);
    if (g_statusHandle == nullptr) {
        REPORT(2, static_cast<int>(error),
               "error when registering a function to handle service control requests");
        return;
    }
    setState(platform::kServiceStartPending, error);

    SvcInterface* service = g_program.service;
    const bool started = service != nullptr && service->start(argc, argv);
    if (started) {
        const uint32_t accepted = platform::kServiceAcceptStop |
                                  platform::kServiceAcceptPauseContinue |
                                  platform::kServiceAcceptShutdown;
        setState(platform::kServiceRunning, error, &accepted);
        REPORT(0, 0, "service started");
        service->run();
        REPORT(0, 0, "stopping service");
        setState(platform::kServiceStopPending, error);
        service->stop();
    }
    uint32_t accepted = 0;
    {
        std::lock_guard<std::mutex> guard(g_statusLock);
        accepted = g_status.controls_accepted &
                   ~(platform::kServiceAcceptStop | platform::kServiceAcceptShutdown);
    }
    // A failed start is no success: it ends with a service-specific exit code.
    if (started)
        setState(platform::kServiceStopped, error, &accepted);
    else
        setState(platform::kServiceStopped, error, &accepted, platform::kErrServiceSpecificError,
                 1);
    REPORT(0, 0, "service stopped");
}

void serviceCtrlHandler(uint32_t control) {
    SvcInterface* service = g_program.service;
    uint32_t error = 0;
    switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
        if (!setState(platform::kServiceStopPending, error))
            REPORT(2, static_cast<int>(error), "error when set service status 'stop pending'");
        if (service)
            service->signalStop();
        return;
    case platform::kServiceControlPause:
        if (!setState(platform::kServicePausePending, error))
            REPORT(2, static_cast<int>(error), "error when set service status 'pause pending'");
        if (service && service->pause())
            REPORT(0, 0, "service paused");
        else
            REPORT(0, 0, "can't pause, the service may be inoperative");
        if (!setState(platform::kServicePaused, error))
            REPORT(2, static_cast<int>(error), "error when set service status after pause request");
        break;
    case platform::kServiceControlContinue:
        if (!setState(platform::kServiceContinuePending, error))
            REPORT(2, static_cast<int>(error), "error when set service status 'continue pending'");
        if (service && service->resume()) {
            REPORT(0, 0, "service continued");
            if (!setState(platform::kServiceRunning, error))
                REPORT(2, static_cast<int>(error),
                       "error when set service status after continue request");
        } else {
            REPORT(0, 0, "can't continue service, the service is inoperative");
        }
        break;
    case platform::kServiceControlInterrogate:
        break;
    default:
        REPORT(0, -1, "unknown service control code: %d", static_cast<int>(control));
        break;
    }
    republish(error);
}

// ------------------------------------------------------------------ commands

bool installService() {
    uint32_t error = 0;
    g_manager = platform::open_sc_manager(error);
    if (!g_manager) {
        REPORT(2, static_cast<int>(error),
               "install error on connect to the service control manager");
        return false;
    }
    g_service =
        platform::create_service(g_manager, g_program.serviceName, g_program.displayName,
                                 platform::kServiceWin32OwnProcess, platform::kServiceAutoStart,
                                 platform::kServiceErrorIgnore, platform::executable_path(), error);
    if (!g_service) {
        REPORT(2, static_cast<int>(error), "%s",
               error == platform::kErrServiceExists
                   ? "service installation error, the service is already installed"
                   : "service installation error");
        closeHandles();
        return false;
    }
    bool described = platform::change_service_description(g_service, g_program.description, error);
    if (!described)
        REPORT(2, static_cast<int>(error), "error setting service description");
    closeHandles();
    REPORT(0, 0, "%s",
           described ? "the service installation was successful"
                     : "the service was installed but without description");
    if (!installEventLogSource(processExecStatus()))
        echoLastReport();
    return true;
}

bool startServiceCommand() {
    const char* const action = "start";
    if (!openAndQuery(action))
        return false;
    const uint32_t state = currentState();
    if (state == platform::kServiceRunning) {
        REPORT(0, -1, "the service is already running");
        closeHandles();
        return true;
    }
    const uint64_t logFrom = platform::event_log_end();
    if (state == platform::kServiceStopped) {
        uint32_t error = 0;
        if (!platform::start_service(g_service, error)) {
            REPORT(2, static_cast<int>(error), "start service error");
            closeHandles();
            return false;
        }
    }
    int64_t elapsed = 0;
    const bool polled = pollState(action, notStartedYet, elapsed);
    echoServiceReports(logFrom);
    if (!polled)
        return false;
    bool ok = currentState() == platform::kServiceRunning;
    if (ok)
        REPORT(0, 0, "service started");
    else if (elapsed < kPollLimitSeconds)
        REPORT(2, -1, "the service was not started");
    else
        REPORT(2, -1, "timeout on starting service");
    closeHandles();
    return ok;
}

// The texts of one command's stop: the failed control, and a service that
// did not reach STOPPED before or after the 30 seconds of the poll.
struct Stop_Texts {
    const char* controlFailed;
    const char* notStopped;
    const char* timedOut;
};

enum class Stop_Outcome { Stopped, NotStopped, Failed };

// Whether a refused STOP found the service on its way down all the same: it
// began stopping on its own after the query (and takes no control while it
// stops), or has stopped already. It is then waited for as after our STOP.
bool stoppingAnyway(uint32_t error, const platform::ServiceStatus& answer) {
    return (error == platform::kErrServiceCannotAcceptCtrl ||
            error == platform::kErrServiceNotActive) &&
           (answer.current_state == platform::kServiceStopPending ||
            answer.current_state == platform::kServiceStopped);
}

// Sends the STOP control when `send` (a failure ends here: reported, handles
// closed), then polls while the service is stopping or running, and reports
// a service that did not stop. Failed also when a query failed (reported,
// handles closed); otherwise the handles stay open.
Stop_Outcome stopAndWait(const char* action, bool send, const Stop_Texts& texts) {
    if (send) {
        if (g_beforeStopControl)
            g_beforeStopControl();
        uint32_t error = 0;
        platform::ServiceStatus answer;
        const bool sent =
            platform::control_service(g_service, platform::kServiceControlStop, answer, error);
        if (g_afterStopControl)
            g_afterStopControl();
        if (!sent && !stoppingAnyway(error, answer)) {
            REPORT(2, static_cast<int>(error), "%s", texts.controlFailed);
            closeHandles();
            return Stop_Outcome::Failed;
        }
    }
    int64_t elapsed = 0;
    if (!pollState(action, stopPending, elapsed))
        return Stop_Outcome::Failed;
    if (currentState() == platform::kServiceStopped)
        return Stop_Outcome::Stopped;
    REPORT(2, -1, "%s", elapsed < kPollLimitSeconds ? texts.notStopped : texts.timedOut);
    return Stop_Outcome::NotStopped;
}

bool stopServiceCommand() {
    const char* const action = "stop";
    if (!openAndQuery(action))
        return false;
    const uint32_t state = currentState();
    if (state == platform::kServiceStopped) {
        REPORT(0, -1, "the service is already stopped");
        closeHandles();
        return true;
    }
    // Paused or pending: nothing is sent, the state is only waited on.
    const Stop_Outcome outcome = stopAndWait(
        action, state == platform::kServiceRunning,
        {"stop service error", "the service was not stopped", "timeout on stopping service"});
    if (outcome == Stop_Outcome::Failed)
        return false;
    if (outcome == Stop_Outcome::Stopped)
        REPORT(0, 0, "service stopped");
    closeHandles();
    return outcome == Stop_Outcome::Stopped;
}

bool uninstallService() {
    const char* const action = "uninstall";
    if (!openAndQuery(action))
        return false;
    // A service that would not stop is deleted all the same, but the command failed.
    bool stopped = true;
    const uint32_t state = currentState();
    if (state != platform::kServiceStopped) {
        // STOP goes to a service in any state, paused included, but one that
        // is stopping already takes no control: it is only waited for.
        const Stop_Outcome outcome = stopAndWait(action, state != platform::kServiceStopPending,
                                                 {"uninstall error, can't stop service",
                                                  "uninstall error, the service was not stopped",
                                                  "uninstall error, timeout on stopping service"});
        if (outcome == Stop_Outcome::Failed)
            return false;
        stopped = outcome == Stop_Outcome::Stopped;
    }
    uint32_t error = 0;
    bool deleted = platform::delete_service(g_service, error);
    if (deleted)
        REPORT(0, 0, "the service has been successfully uninstalled");
    else
        REPORT(2, static_cast<int>(error), "error when uninstalling service");
    closeHandles();
    if (!removeEventLogSource(processExecStatus()) && deleted)
        echoLastReport();
    return deleted && stopped;
}

bool queryServiceCommand() {
    const char* const action = "query";
    if (!openAndQuery(action))
        return false;
    const char* word = serviceStateWord(currentState());
    REPORT(0, 0, "service status: %s", word);
    // The state found is the answer the user asked for.
    std::printf("service status: %s\n", word);
    std::fflush(stdout);
    closeHandles();
    return true;
}
