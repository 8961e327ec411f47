// The service process's side: the dispatcher that a start hands the service
// to, the control handler's registration and the status reports.
#include "platform/internal/service_manager.h"

#include "platform/errors.h"
#include "platform/os.h"
#include "platform/process.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

struct ServiceStatusContext {
    std::string name;
    std::string record;
    std::mutex m;
    ServiceStatus status;
    ServiceControlHandler handler;
    int handover = -1; // connection to the start until the first report
    int wake = -1;     // eventfd: a status was reported or the main function returned
    std::atomic<bool> main_returned{false};
};

namespace {

using namespace scm;

std::mutex g_context_mutex;
ServiceStatusContext* g_context = nullptr;

// Whether the service takes that control in its current status; else the error.
uint32_t control_refusal(const ServiceStatus& s, uint32_t control) {
    if (control == kServiceControlInterrogate)
        return 0;
    if (s.current_state == kServiceStopped)
        return kErrServiceNotActive;
    if (s.current_state == kServiceStartPending || s.current_state == kServiceStopPending)
        return kErrServiceCannotAcceptCtrl;
    switch (control) {
    case kServiceControlStop:
        return (s.controls_accepted & kServiceAcceptStop) ? 0 : kErrInvalidServiceControl;
    case kServiceControlPause:
    case kServiceControlContinue:
        return (s.controls_accepted & kServiceAcceptPauseContinue) ? 0 : kErrInvalidServiceControl;
    case kServiceControlShutdown:
        return (s.controls_accepted & kServiceAcceptShutdown) ? 0 : kErrInvalidServiceControl;
    }
    return (control >= 128 && control <= 255) ? 0 : kErrInvalidServiceControl;
}

// Hands a control to the handler when the service takes it; answers the error.
uint32_t deliver_control(ServiceStatusContext& ctx, uint32_t control) {
    ServiceControlHandler handler;
    {
        std::lock_guard<std::mutex> g(ctx.m);
        uint32_t refusal = control_refusal(ctx.status, control);
        if (refusal)
            return refusal;
        handler = ctx.handler;
    }
    if (handler)
        handler(control);
    return 0;
}

void answer_control_request(ServiceStatusContext& ctx, int conn) {
    std::string line;
    if (read_line(conn, line, monotonic_ms() + kRequestTimeoutMs) != LineResult::Line)
        return;
    unsigned long control = 0;
    if (std::sscanf(line.c_str(), "C %lu", &control) != 1)
        return;
    uint32_t error = control > 0xFFFFFFFFul ? kErrInvalidServiceControl
                                            : deliver_control(ctx, static_cast<uint32_t>(control));
    ServiceStatus now;
    {
        std::lock_guard<std::mutex> g(ctx.m);
        now = ctx.status;
    }
    write_all(conn, std::to_string(error) + " " + format_status(now, process_id()));
}

// First stage of a started service process: start the daemon (the binary once
// more) and tell the start its process id, then end.
[[noreturn]] void relay_start(const std::string& record) {
    uint32_t error = 0;
    // The daemon keeps no folder of the starter in use.
    (void)!::chdir("/");
    SpawnOptions options;
    options.environment.push_back(std::string(kEnvStage) + "=2");
    options.new_session = false; // already in a session of its own: the daemon leads none
    Process daemon = Process::spawn({executable_path()}, error, options);
    int err = 0;
    int conn = connect_to(record, kHandoverSocket, err);
    if (conn >= 0) {
        write_all(conn, daemon.valid() ? "pid " + std::to_string(daemon.id()) + "\n"
                                       : "error " + std::to_string(error) + "\n");
        ::close(conn);
    }
    ::_exit(0);
}

// The hand-over of a start from the environment; a first-stage process relays
// it to the daemon and ends there. The variables leave the environment: the
// programs that the service starts do not see them.
bool take_handover(std::string& token, std::string& record, uint32_t& error) {
    const char* token_env = std::getenv(kEnvToken);
    const char* record_env = std::getenv(kEnvRecord);
    if (!token_env || !record_env || !*token_env || !*record_env) {
        error = kErrFailedServiceControllerConnect;
        return false;
    }
    token = token_env;
    record = record_env;
    if (!started_as_service_daemon())
        relay_start(record);
    ::unsetenv(kEnvToken);
    ::unsetenv(kEnvRecord);
    ::unsetenv(kEnvStage);
    return true;
}

} // namespace

bool started_as_service_daemon() {
    const char* token = std::getenv(kEnvToken);
    const char* record = std::getenv(kEnvRecord);
    const char* stage = std::getenv(kEnvStage);
    return token && *token && record && *record && stage && std::strcmp(stage, "2") == 0;
}

namespace {

// What the service process holds of its record while it runs.
struct RecordClaim {
    int lock_fd = -1;  // the record's lock: held while this process runs
    int handover = -1; // the start's connection, until the first report
    int control = -1;  // the control socket's listener
};

void release_claim(RecordClaim& claim) {
    close_socket_fd(claim.control);
    close_socket_fd(claim.handover);
    if (claim.lock_fd >= 0)
        ::close(claim.lock_fd);
    claim = RecordClaim{};
}

// Checks the start's token against the record and takes the record: its lock
// (one service process at a time), the start's hand-over connection, the
// control socket and the stop signals.
bool claim_record(const std::string& record, const std::string& token, RecordClaim& claim,
                  uint32_t& error) {
    std::string expected;
    if (!read_file(token_path(record), expected) || expected != token) {
        error = kErrFailedServiceControllerConnect;
        return false;
    }
    claim.lock_fd = open_lock_file(lock_path(record), error);
    if (claim.lock_fd < 0)
        return false;
    if (!take_lock(claim.lock_fd, false)) {
        release_claim(claim);
        error = kErrServiceAlreadyRunning;
        return false;
    }
    int err = 0;
    claim.handover = connect_to(record, kHandoverSocket, err);
    if (claim.handover < 0) {
        release_claim(claim);
        error = kErrFailedServiceControllerConnect;
        return false;
    }
    claim.control = listen_at(record, kControlSocket, err);
    if (claim.control < 0) {
        release_claim(claim);
        error = file_error(err);
        return false;
    }
    if (!install_stop_signals(error)) {
        release_claim(claim);
        return false;
    }
    return true;
}

// Answers controls and turns stop signals into controls until the service has
// reported STOPPED after its start, or its main function has returned.
void serve_controls(ServiceStatusContext& ctx, int control) {
    uint32_t pending = 0; // a stop signal that the service could not take yet
    for (;;) {
        pollfd p[3] = {{control, POLLIN, 0}, {stop_signal_fd(), POLLIN, 0}, {ctx.wake, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0)
            continue;
        if (p[0].revents & POLLIN) {
            int conn = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                answer_control_request(ctx, conn);
                ::close(conn);
            }
        }
        if (p[1].revents & POLLIN) {
            if (uint32_t taken = take_stop_signals())
                pending = taken;
        }
        if (p[2].revents & POLLIN)
            drain_wake_fd(ctx.wake);
        if (pending) {
            uint32_t refusal = deliver_control(ctx, pending);
            if (refusal == 0 || refusal == kErrServiceNotActive)
                pending = 0;
        }
        bool stopped;
        {
            std::lock_guard<std::mutex> g(ctx.m);
            stopped = ctx.status.current_state == kServiceStopped && ctx.handover < 0;
        }
        if (stopped || ctx.main_returned)
            break;
    }
}

} // namespace

bool start_service_ctrl_dispatcher(const std::string& service_name,
                                   const ServiceMainFunction& service_main, uint32_t& error) {
    error = 0;
    std::string token, record;
    if (!take_handover(token, record, error))
        return false;
    RecordClaim claim;
    if (!claim_record(record, token, claim, error))
        return false;

    ServiceStatusContext ctx;
    ctx.name = service_name;
    ctx.record = record;
    ctx.handover = claim.handover;
    claim.handover = -1; // the context reports through it and closes it
    ctx.wake = make_wake_fd();
    ctx.status.service_type = kServiceWin32OwnProcess;
    ctx.status.current_state = kServiceStartPending;
    {
        std::lock_guard<std::mutex> g(g_context_mutex);
        g_context = &ctx;
    }

    std::string arg0 = service_name;
    std::thread main_thread([&] {
        char* argv[] = {arg0.data(), nullptr};
        service_main(1, argv);
        ctx.main_returned = true;
        signal_wake_fd(ctx.wake);
    });

    serve_controls(ctx, claim.control);

    close_socket_fd(claim.control);
    claim.control = -1;
    remove_socket(record, kControlSocket);
    main_thread.join();
    remove_stop_signals();
    {
        std::lock_guard<std::mutex> g(g_context_mutex);
        g_context = nullptr;
    }
    close_socket_fd(ctx.handover); // still open: never reported, the start fails with 1053
    ::close(ctx.wake);
    if (file_exists(deleted_path(record)))
        remove_record(record);
    release_claim(claim); // the record's lock goes last
    return true;
}

ServiceStatusHandle register_service_ctrl_handler(const std::string& service_name,
                                                  const ServiceControlHandler& handler,
                                                  uint32_t& error) {
    (void)service_name;
    std::lock_guard<std::mutex> g(g_context_mutex);
    if (!g_context) {
        error = kErrFailedServiceControllerConnect;
        return nullptr;
    }
    std::lock_guard<std::mutex> h(g_context->m);
    g_context->handler = handler;
    error = 0;
    return g_context;
}

bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status, uint32_t& error) {
    // Held throughout: the dispatcher forgets the context under this lock before it
    // destroys it, so a report from any thread never meets a context that is gone.
    std::lock_guard<std::mutex> context_guard(g_context_mutex);
    if (!handle || handle != g_context) {
        error = kErrInvalidHandle;
        return false;
    }
    ServiceStatusContext& ctx = *handle;
    uint32_t err = 0;
    bool ok;
    {
        std::lock_guard<std::mutex> g(ctx.m);
        ctx.status = status;
        ok = write_file_atomic(status_path(ctx.record), format_status(status, process_id()), err);
        if (ctx.handover >= 0) {
            // The first report completes the start that launched us.
            write_all(ctx.handover, "ready\n");
            close_socket_fd(ctx.handover);
            ctx.handover = -1;
        }
    }
    signal_wake_fd(ctx.wake);
    error = ok ? 0 : err;
    return ok;
}

} // namespace platform
