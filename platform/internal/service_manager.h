// What the files of the service manager share, for the platform layer only:
//   service_manager_records.cpp    the record of a service: its files, their
//                                  formats, the locks that tell whether a
//                                  service process or a start runs
//   service_manager_sockets.cpp    the Unix sockets of a record (control and
//                                  hand-over), one line per connection
//   service_manager_signals.cpp    SIGTERM and SIGINT turned into controls
//   service_manager_dispatcher.cpp the service process's side
//   service_manager_console.cpp    the console mode's control handler
//   service_manager.cpp            the manager's side (install, start,
//                                  control, query, remove)
#pragma once

#include "platform/service_manager.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace platform {

// Builds and reads the handles of the manager and of a service.
struct ScAccess {
    static ScHandle make(ScHandle::Kind kind, std::string dir, std::string name) {
        ScHandle h;
        h.kind_ = kind;
        h.dir_ = std::move(dir);
        h.name_ = std::move(name);
        return h;
    }
    static bool is_manager(const ScHandle& h) { return h.kind_ == ScHandle::Kind::Manager; }
    static bool is_service(const ScHandle& h) { return h.kind_ == ScHandle::Kind::Service; }
    static const std::string& dir(const ScHandle& h) { return h.dir_; }
    static const std::string& name(const ScHandle& h) { return h.name_; }
    static constexpr ScHandle::Kind kManager = ScHandle::Kind::Manager;
    static constexpr ScHandle::Kind kService = ScHandle::Kind::Service;
};

namespace scm {

// Environment of a start's hand-over to the service process.
inline constexpr const char* kEnvToken = "VO_SERVICE_HANDOVER";
inline constexpr const char* kEnvRecord = "VO_SERVICE_RECORD";
inline constexpr const char* kEnvStage = "VO_SERVICE_HANDOVER_STAGE";

// The sockets of a record.
inline constexpr const char* kControlSocket = "control.sock";
inline constexpr const char* kHandoverSocket = "handover.sock";

inline constexpr uint64_t kStartTimeoutMs = 30000;   // a start waits this long for the first report
inline constexpr uint64_t kControlTimeoutMs = 30000; // a control waits this long for its answer
inline constexpr uint64_t kRequestTimeoutMs = 5000;  // the service waits this long for a request
inline constexpr size_t kMaxNameLength = 256;
// The largest record file that is read (config, status, token).
inline constexpr size_t kMaxRecordFile = 64 * 1024;

// ---- records ----

uint32_t file_error(int err);
bool valid_service_name(const std::string& name);
bool file_exists(const std::string& path);
// The whole record file (close-on-exec, bounded by kMaxRecordFile).
bool read_file(const std::string& path, std::string& text);
// Writes the whole file or nothing, durably: readers see the old or the new
// content. error receives the Windows number of a failure.
bool write_file_atomic(const std::string& path, const std::string& text, uint32_t& error);

std::string format_config(const ServiceConfig& c);
bool parse_config(const std::string& text, ServiceConfig& c);
// The recorded configuration of a record.
bool read_config(const std::string& record, ServiceConfig& c);
std::string format_status(const ServiceStatus& s, uint32_t pid);
bool parse_status(const std::string& text, ServiceStatus& s, uint32_t* pid);

std::string config_path(const std::string& record);
std::string status_path(const std::string& record);
std::string lock_path(const std::string& record);
std::string start_lock_path(const std::string& record);
std::string token_path(const std::string& record);
std::string deleted_path(const std::string& record);

// Opens a lock file of a record (created when missing): a descriptor, or -1
// with the Windows number in error.
int open_lock_file(const std::string& path, uint32_t& error);
// Whole-file write lock of an open file description: released when the last
// descriptor of that open goes, so also when its process dies.
bool take_lock(int fd, bool wait);
// Whether somebody holds the lock of that file, without taking it.
bool lock_held(const std::string& path);
bool service_process_runs(const std::string& record);
// Removes a record: it is first moved aside, so nobody finds a half-removed one.
void remove_record(const std::string& record);
// A record marked deleted whose service no longer runs is removed for good.
// Answers whether the name is (still) taken by a marked record.
bool settle_deleted(const std::string& record);
std::string random_token();

// ---- Unix sockets in a record ----

// A listening socket at dir/name that only this user may reach; -1 and errno in err.
int listen_at(const std::string& dir, const char* name, int& err);
int connect_to(const std::string& dir, const char* name, int& err);
void close_socket_fd(int fd);
void remove_socket(const std::string& dir, const char* name);
bool write_all(int fd, const std::string& text);
int ms_until(uint64_t deadline_ms);

enum class LineResult { Line, Closed, TimedOut };
// Reads one line (without its '\n') of a connection that carries one line.
LineResult read_line(int fd, std::string& line, uint64_t deadline_ms);

// ---- the stop signals ----

// SIGTERM and SIGINT are written to a pipe, whatever thread takes them; one
// install per user, the dispositions come back with the last remove.
bool install_stop_signals(uint32_t& error);
void remove_stop_signals();
// The pipe's reading end (non-blocking).
int stop_signal_fd();
// The signals taken since the last call, as controls (0: none); the last wins.
uint32_t take_stop_signals();
// Calls control for each signal taken since the last call.
void deliver_stop_signals(const std::function<void(uint32_t control)>& control);
// A thread that takes no signal, so that the signals reach the handler
// installed above on whichever thread the program leaves them unblocked.
std::thread quiet_thread(std::function<void()> body);

// ---- waiting ----

// An eventfd that wakes a poll; -1 when none could be made.
int make_wake_fd();
void signal_wake_fd(int fd);
void drain_wake_fd(int fd);

} // namespace scm
} // namespace platform
