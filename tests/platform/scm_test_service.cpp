// Test service of the service manager tests, written like the service frame.
// Without arguments it runs the dispatcher; "-d" runs console mode. It tells
// what happens, one line per event, into the FIFO named by VO_TEST_SERVICE_EVENTS.
// VO_TEST_SERVICE_MODE: "normal" (default), "die_before_report" (the service main
// ends the process before any report), "fail_start" (reports STOPPED with 1066
// instead of RUNNING), "hold_start" (stays START_PENDING until a byte arrives in
// the FIFO VO_TEST_SERVICE_GO), "hold_stop" (once stopping, stays STOP_PENDING
// until a byte arrives in VO_TEST_SERVICE_GO). VO_TEST_SERVICE_ACCEPT: the controls accepted while
// running (default STOP | PAUSE_CONTINUE | SHUTDOWN).
#include "platform/service_manager.h"
#include "platform/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char* const kName = "vo_test_service";

std::string mode() {
    const char* m = std::getenv("VO_TEST_SERVICE_MODE");
    return m ? m : "normal";
}

void emit(const std::string& event) {
    const char* path = std::getenv("VO_TEST_SERVICE_EVENTS");
    if (!path)
        return;
    int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string line = event + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

platform::ServiceStatusHandle g_handle = nullptr;
std::mutex g_status_mutex;
platform::ServiceStatus g_status;
platform::Latch g_stop;

void report(uint32_t state, uint32_t accepted, uint32_t exit_code = 0) {
    std::lock_guard<std::mutex> g(g_status_mutex);
    g_status.service_type = platform::kServiceWin32;
    g_status.current_state = state;
    g_status.controls_accepted = accepted;
    g_status.win32_exit_code = exit_code;
    uint32_t error = 0;
    if (!platform::set_service_status(g_handle, g_status, error))
        emit("set status error " + std::to_string(error));
}

uint32_t accepted_when_running() {
    const char* a = std::getenv("VO_TEST_SERVICE_ACCEPT");
    return a ? static_cast<uint32_t>(std::strtoul(a, nullptr, 10))
             : platform::kServiceAcceptStop | platform::kServiceAcceptPauseContinue |
                   platform::kServiceAcceptShutdown;
}

void control_handler(uint32_t control) {
    emit("control " + std::to_string(control));
    uint32_t accepted = accepted_when_running();
    switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
        report(platform::kServiceStopPending, 0);
        g_stop.signal();
        break;
    case platform::kServiceControlPause:
        report(platform::kServicePaused, accepted);
        break;
    case platform::kServiceControlContinue:
        report(platform::kServiceRunning, accepted);
        break;
    default:
        break;
    }
}

// Waits for a byte in the FIFO VO_TEST_SERVICE_GO (at once when it is unset).
void wait_for_go() {
    const char* go = std::getenv("VO_TEST_SERVICE_GO");
    int fd = go ? ::open(go, O_RDONLY | O_CLOEXEC) : -1;
    char byte;
    if (fd >= 0) {
        (void)!::read(fd, &byte, 1);
        ::close(fd);
    }
}

void service_main(int argc, char** argv) {
    if (mode() == "die_before_report")
        ::_exit(3);
    uint32_t error = 0;
    g_handle = platform::register_service_ctrl_handler(kName, control_handler, error);
    if (!g_handle) {
        emit("register error " + std::to_string(error));
        return;
    }
    report(platform::kServiceStartPending, 0);
    emit("main argc " + std::to_string(argc) + " argv0 " + (argc > 0 ? argv[0] : ""));
    if (mode() == "hold_start") {
        // Stays starting until the test writes a byte into VO_TEST_SERVICE_GO.
        emit("holding");
        wait_for_go();
    }
    if (mode() == "fail_start") {
        report(platform::kServiceStopped, 0, platform::kErrServiceSpecificError);
        emit("failed start");
        return;
    }
    report(platform::kServiceRunning, accepted_when_running());
    emit("running");
    g_stop.wait(platform::kInfinite);
    report(platform::kServiceStopPending, 0);
    if (mode() == "hold_stop") {
        // Stays stopping until the test writes a byte into VO_TEST_SERVICE_GO.
        emit("holding stop");
        wait_for_go();
    }
    report(platform::kServiceStopped, 0);
    emit("stopped");
}

void console_handler(uint32_t control) {
    emit("console control " + std::to_string(control));
    g_stop.signal();
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "-d") == 0) {
        uint32_t error = 0;
        if (!platform::set_console_control_handler(console_handler, error)) {
            emit("console error " + std::to_string(error));
            return 1;
        }
        emit("console ready");
        bool signalled = g_stop.wait(60000);
        platform::set_console_control_handler(nullptr, error);
        emit(signalled ? "console end" : "console timeout");
        return 0;
    }
    uint32_t error = 0;
    if (!platform::start_service_ctrl_dispatcher(kName, service_main, error))
        emit("dispatcher error " + std::to_string(error));
    else
        emit("dispatcher returned");
    return 0;
}
