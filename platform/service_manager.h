// The service control manager of the programs: install, start, control, query
// and remove a service, and the service side (dispatcher, control handler,
// status reports). Calls, states, controls and error numbers follow the
// Windows service API that the service frame was written against.
//
// Every installed service has a record, the folder <state root>/scm/<name>/:
//   config         binary path, display name, description, type, start type,
//                  error control
//   status         the status that the running service published last
//   lock           held by the running service process for its lifetime: a
//                  free lock means that no service process runs (also after a
//                  crash)
//   start.lock     held by a start while it runs (starts are serialised)
//   control.sock   where the running service answers controls
//   token, handover.sock   the hand-over of a start to the service process
//
// Starting launches the recorded binary with no arguments as a daemon: it is
// started with a hand-over token in its environment, in a session of its own,
// with /dev/null as its standard streams and no inherited descriptor; that
// first process starts the binary once more (so the daemon is no session leader
// and no child of the starter) and ends. The daemon's dispatcher checks the token
// against the record; a program run without one (from a console) gets 1063. The
// start returns once the service has reported its first status, 1053 when the
// daemon ends before that or does not report within 30 s.
//
// SIGTERM and SIGINT reach the service's control handler as SHUTDOWN and STOP,
// in a service process and, through set_console_control_handler, in console mode.
#pragma once

#include "platform/named_object.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace platform {

// Service types.
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceWin32ShareProcess = 0x20;
constexpr uint32_t kServiceWin32 = 0x30;
// Start types and error control.
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceErrorIgnore = 0;
constexpr uint32_t kServiceErrorNormal = 1;

// Current states.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceContinuePending = 5;
constexpr uint32_t kServicePausePending = 6;
constexpr uint32_t kServicePaused = 7;

// Controls (128..255: the service's own controls, always handed to its handler).
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlPause = 2;
constexpr uint32_t kServiceControlContinue = 3;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;

// Controls accepted.
constexpr uint32_t kServiceAcceptStop = 0x1;
constexpr uint32_t kServiceAcceptPauseContinue = 0x2;
constexpr uint32_t kServiceAcceptShutdown = 0x4;

// Windows numbers of this API (besides kErrInvalidHandle 6, kErrInvalidParameter 87 and
// kErrInvalidName 123 of named_object.h).
constexpr uint32_t kErrInvalidServiceControl = 1052; // the service does not accept that control
constexpr uint32_t kErrServiceRequestTimeout = 1053; // no report or answer in time
constexpr uint32_t kErrServiceAlreadyRunning = 1056;
constexpr uint32_t kErrServiceDoesNotExist = 1060;
constexpr uint32_t kErrServiceCannotAcceptCtrl = 1061; // start or stop pending
constexpr uint32_t kErrServiceNotActive = 1062;
constexpr uint32_t kErrFailedServiceControllerConnect = 1063; // not started as a service
constexpr uint32_t kErrServiceSpecificError = 1066;
constexpr uint32_t kErrProcessAborted = 1067; // the service process ended without reporting STOPPED
constexpr uint32_t kErrServiceMarkedForDelete = 1072;
constexpr uint32_t kErrServiceExists = 1073;

struct ServiceStatus {
    uint32_t service_type = 0;
    uint32_t current_state = 0;
    uint32_t controls_accepted = 0;
    uint32_t win32_exit_code = 0;
    uint32_t service_specific_exit_code = 0;
    uint32_t check_point = 0;
    uint32_t wait_hint = 0;
};

struct ServiceConfig {
    uint32_t service_type = 0;
    uint32_t start_type = 0;
    uint32_t error_control = 0;
    std::string binary_path;
    std::string display_name;
    std::string description;
};

// A handle of the manager or of one service (move-only; closed when destroyed).
class ScHandle {
public:
    ScHandle() = default;
    ScHandle(ScHandle&& other) noexcept
        : kind_(other.kind_), dir_(std::move(other.dir_)), name_(std::move(other.name_)) {
        other.kind_ = Kind::None;
    }
    ScHandle& operator=(ScHandle&& other) noexcept {
        kind_ = other.kind_;
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        if (this != &other)
            other.kind_ = Kind::None;
        return *this;
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;

    bool valid() const { return kind_ != Kind::None; }
    explicit operator bool() const { return valid(); }
    void close() { *this = ScHandle(); }

private:
    enum class Kind { None, Manager, Service };
    Kind kind_ = Kind::None;
    std::string dir_;  // the scm folder or the service's record
    std::string name_; // the service's name
    friend struct ScAccess;
};

// The manager (OpenSCManager): creates <state root>/scm when missing.
ScHandle open_sc_manager(uint32_t& error);

// Records a service (CreateService); 1073 when it exists, 123 for a name that is
// empty, too long or no plain file name.
ScHandle create_service(const ScHandle& manager, const std::string& name,
                        const std::string& display_name, uint32_t service_type, uint32_t start_type,
                        uint32_t error_control, const std::string& binary_path, uint32_t& error);

// Opens an installed service (OpenService); 1060 when there is none.
ScHandle open_service(const ScHandle& manager, const std::string& name, uint32_t& error);

// Sets the description (ChangeServiceConfig2 with the description).
bool change_service_description(const ScHandle& service, const std::string& description,
                                uint32_t& error);

// The recorded configuration (QueryServiceConfig with the description).
bool query_service_config(const ScHandle& service, ServiceConfig& config, uint32_t& error);

// Starts the service without arguments (StartService): 1056 when it runs, 1053
// when its process ends before its first report or does not report in time, the
// start error of the binary (2, 5, ...) when it cannot be launched.
bool start_service(const ScHandle& service, uint32_t& error);

// Sends a control and answers the service's status after it (ControlService):
// 1052 for a control the service does not accept, 1061 while it is starting or
// stopping, 1062 when it does not run, 1053 when it does not answer in 30 s.
bool control_service(const ScHandle& service, uint32_t control, ServiceStatus& status,
                     uint32_t& error);

// The published status (QueryServiceStatus); STOPPED when no service process
// runs, with exit code 1067 when the last one ended without reporting STOPPED.
bool query_service_status(const ScHandle& service, ServiceStatus& status, uint32_t& error);

// The id of the running service process, 0 when none runs.
bool query_service_process_id(const ScHandle& service, uint32_t& process_id, uint32_t& error);

// Removes the service (DeleteService). A service that still runs is marked: it is
// no longer found by open_service and its record goes when its process ends;
// handles opened before still control it.
bool delete_service(const ScHandle& service, uint32_t& error);

inline void close_service_handle(ScHandle& handle) {
    handle.close();
}

// ---- the service process ----

using ServiceMainFunction = std::function<void(int argc, char** argv)>;
using ServiceControlHandler = std::function<void(uint32_t control)>;

struct ServiceStatusContext;
using ServiceStatusHandle = ServiceStatusContext*;

// Runs the service (StartServiceCtrlDispatcher): service_main runs on a thread of
// its own with argv = { service name }, while the calling thread hands the
// controls to the registered handler. Returns once the service has reported
// STOPPED (or its main function has returned) and its main thread has ended.
// Without the hand-over of a start: false with 1063, at once.
bool start_service_ctrl_dispatcher(const std::string& service_name,
                                   const ServiceMainFunction& service_main, uint32_t& error);

// True in the process that a start launched to run the service (its daemon), from
// its first instruction until start_service_ctrl_dispatcher takes the hand-over:
// code that runs before main, such as a library's load, tells it from the
// program's other runs (its commands, the start's first stage) by this.
bool started_as_service_daemon();

// Registers the control handler (RegisterServiceCtrlHandler); null with 1063
// outside a dispatcher.
ServiceStatusHandle register_service_ctrl_handler(const std::string& service_name,
                                                  const ServiceControlHandler& handler,
                                                  uint32_t& error);

// Publishes the service's status (SetServiceStatus); thread-safe.
bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status, uint32_t& error);

// Console mode: SIGTERM and SIGINT call handler with SHUTDOWN and STOP on a
// thread of its own (SetConsoleCtrlHandler). An empty handler removes it and
// gives the signals their default action back.
bool set_console_control_handler(const ServiceControlHandler& handler, uint32_t& error);

} // namespace platform
