// The manager's side: install, open, configure, query, control, start and
// remove services through their records (platform/service_manager.h).
#include "platform/internal/service_manager.h"

#include "platform/errors.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/state_root.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform {

using namespace scm;

namespace {

// A request names a service through a handle of the manager; else the error.
bool check_manager_and_name(const ScHandle& manager, const std::string& name, uint32_t& error) {
    if (!ScAccess::is_manager(manager)) {
        error = kErrInvalidHandle;
        return false;
    }
    if (!valid_service_name(name)) {
        error = kErrInvalidName;
        return false;
    }
    return true;
}

} // namespace

ScHandle open_sc_manager(uint32_t& error) {
    const std::string root = state_root();
    if (root.empty()) {
        error = file_error(EACCES); // a refused root: no service records
        return ScHandle();
    }
    std::string dir = root + "/scm";
    if (!make_dirs(dir, 0700)) {
        error = file_error(errno);
        return ScHandle();
    }
    error = 0;
    return ScAccess::make(ScAccess::kManager, dir, std::string());
}

ScHandle create_service(const ScHandle& manager, const std::string& name,
                        const std::string& display_name, uint32_t service_type, uint32_t start_type,
                        uint32_t error_control, const std::string& binary_path, uint32_t& error) {
    if (!check_manager_and_name(manager, name, error))
        return ScHandle();
    if (binary_path.empty()) {
        error = kErrInvalidParameter;
        return ScHandle();
    }
    const std::string& scm = ScAccess::dir(manager);
    std::string record = scm + "/" + name;
    if (settle_deleted(record)) {
        error = kErrServiceMarkedForDelete;
        return ScHandle();
    }
    if (file_exists(record)) {
        error = kErrServiceExists;
        return ScHandle();
    }
    // Written aside and moved in place whole, so a record is never seen half written.
    std::string tmpl = scm + "/.new-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        error = file_error(errno);
        return ScHandle();
    }
    ServiceConfig config;
    config.service_type = service_type;
    config.start_type = start_type;
    config.error_control = error_control;
    config.binary_path = binary_path;
    config.display_name = display_name;
    uint32_t err = 0;
    if (!write_file_atomic(config_path(tmpl), format_config(config), err)) {
        remove_record(tmpl);
        error = err;
        return ScHandle();
    }
    ::chmod(tmpl.c_str(), 0700);
    if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, record.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        remove_record(tmpl);
        error = err == EEXIST ? kErrServiceExists : file_error(err);
        return ScHandle();
    }
    error = 0;
    return ScAccess::make(ScAccess::kService, record, name);
}

ScHandle open_service(const ScHandle& manager, const std::string& name, uint32_t& error) {
    if (!check_manager_and_name(manager, name, error))
        return ScHandle();
    std::string record = ScAccess::dir(manager) + "/" + name;
    if (settle_deleted(record) || !file_exists(config_path(record))) {
        error = kErrServiceDoesNotExist;
        return ScHandle();
    }
    error = 0;
    return ScAccess::make(ScAccess::kService, record, name);
}

namespace {

// The record of a service handle that still exists, else the error.
bool service_record(const ScHandle& service, std::string& record, uint32_t& error) {
    if (!ScAccess::is_service(service)) {
        error = kErrInvalidHandle;
        return false;
    }
    record = ScAccess::dir(service);
    if (!file_exists(config_path(record))) {
        error = kErrServiceDoesNotExist;
        return false;
    }
    error = 0;
    return true;
}

} // namespace

bool query_service_config(const ScHandle& service, ServiceConfig& config, uint32_t& error) {
    std::string record;
    if (!service_record(service, record, error))
        return false;
    config = ServiceConfig();
    if (!read_config(record, config)) {
        error = kErrServiceDoesNotExist;
        return false;
    }
    return true;
}

bool change_service_description(const ScHandle& service, const std::string& description,
                                uint32_t& error) {
    std::string record;
    if (!service_record(service, record, error))
        return false;
    ServiceConfig config;
    if (!read_config(record, config)) {
        error = kErrServiceDoesNotExist;
        return false;
    }
    config.description = description;
    uint32_t err = 0;
    if (!write_file_atomic(config_path(record), format_config(config), err)) {
        error = err;
        return false;
    }
    return true;
}

bool query_service_status(const ScHandle& service, ServiceStatus& status, uint32_t& error) {
    std::string record, text;
    if (!service_record(service, record, error))
        return false;
    ServiceStatus published;
    bool have = read_file(status_path(record), text) && parse_status(text, published, nullptr);
    if (service_process_runs(record)) {
        if (!have) {
            published = ServiceStatus{};
            published.service_type = kServiceWin32OwnProcess;
            published.current_state = kServiceStartPending;
        }
        status = published;
        return true;
    }
    status = ServiceStatus{};
    status.service_type = have ? published.service_type : kServiceWin32OwnProcess;
    if (lock_held(start_lock_path(record))) {
        status.current_state = kServiceStartPending; // a start is launching it
        return true;
    }
    status.current_state = kServiceStopped;
    if (have && published.current_state == kServiceStopped) {
        status.win32_exit_code = published.win32_exit_code;
        status.service_specific_exit_code = published.service_specific_exit_code;
    } else if (have) {
        status.win32_exit_code = kErrProcessAborted; // ended without reporting STOPPED
    }
    return true;
}

bool query_service_process_id(const ScHandle& service, uint32_t& process_id, uint32_t& error) {
    std::string record, text;
    if (!service_record(service, record, error))
        return false;
    process_id = 0;
    ServiceStatus s;
    uint32_t pid = 0;
    if (service_process_runs(record) && read_file(status_path(record), text) &&
        parse_status(text, s, &pid))
        process_id = pid;
    return true;
}

bool control_service(const ScHandle& service, uint32_t control, ServiceStatus& status,
                     uint32_t& error) {
    std::string record;
    if (!service_record(service, record, error))
        return false;
    if (!service_process_runs(record)) {
        uint32_t ignored;
        query_service_status(service, status, ignored);
        error = kErrServiceNotActive;
        return false;
    }
    int err = 0;
    int conn = connect_to(record, kControlSocket, err);
    if (conn < 0) {
        uint32_t ignored;
        query_service_status(service, status, ignored);
        error = kErrServiceNotActive;
        return false;
    }
    std::string line;
    LineResult r = LineResult::Closed;
    if (write_all(conn, "C " + std::to_string(control) + "\n"))
        r = read_line(conn, line, monotonic_ms() + kControlTimeoutMs);
    close_socket_fd(conn);
    unsigned long answer = 0;
    size_t sp = line.find(' ');
    if (r != LineResult::Line || sp == std::string::npos ||
        !parse_status(line.substr(sp + 1), status, nullptr)) {
        uint32_t ignored;
        query_service_status(service, status, ignored);
        error = r == LineResult::TimedOut ? kErrServiceRequestTimeout : kErrServiceNotActive;
        return false;
    }
    answer = std::strtoul(line.c_str(), nullptr, 10);
    error = static_cast<uint32_t>(answer);
    return error == 0;
}

bool delete_service(const ScHandle& service, uint32_t& error) {
    std::string record;
    if (!service_record(service, record, error))
        return false;
    if (file_exists(deleted_path(record))) {
        error = kErrServiceMarkedForDelete;
        return false;
    }
    if (service_process_runs(record)) {
        uint32_t err = 0;
        if (!write_file_atomic(deleted_path(record), "1\n", err)) {
            error = err;
            return false;
        }
        // The service may have ended meanwhile, before it could see the mark.
        settle_deleted(record);
        return true;
    }
    remove_record(record);
    return true;
}

namespace {

// The start's side of the hand-over: the socket on which the first stage of
// the service process tells the daemon's id (or why it could not start it)
// and the daemon tells its first report. Each connection carries one line:
// "pid N" or "error E" from the first stage, "ready" from the daemon at its
// first report. A connection that ends without a line is the daemon's, ended
// before it reported.
class StartHandover {
public:
    enum class Outcome { Waiting, Ready, Failed };

    ~StartHandover() {
        for (const Conn& c : conns_)
            ::close(c.fd);
        close_socket_fd(daemon_);
        close_socket_fd(listener_);
        if (listening_)
            remove_socket(record_, kHandoverSocket);
    }

    // Listens on the record's hand-over socket; 0 or the Windows number.
    uint32_t listen(const std::string& record) {
        record_ = record;
        int err = 0;
        listener_ = listen_at(record, kHandoverSocket, err);
        listening_ = listener_ >= 0;
        return listening_ ? 0 : file_error(err);
    }

    // Once the first stage has ended, its message (the daemon's id) waits in
    // the queue; the daemon's own connection may be there too. Waits for the
    // daemon's first report until the deadline: 0, or the failure's number.
    uint32_t await_report(uint64_t deadline) {
        sweep();
        if (outcome_ == Outcome::Waiting && daemon_ < 0)
            outcome_ =
                Outcome::Failed; // the first stage said nothing: no service program, or it died
        while (outcome_ == Outcome::Waiting) {
            std::vector<pollfd> p;
            p.push_back(pollfd{daemon_, POLLIN, 0});
            p.push_back(pollfd{listener_, POLLIN, 0});
            for (const Conn& c : conns_)
                p.push_back(pollfd{c.fd, POLLIN, 0});
            int rc = ::poll(p.data(), p.size(), ms_until(deadline));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc <= 0) {
                outcome_ = Outcome::Failed; // no report in time
                break;
            }
            sweep(); // what it sent before it ended still counts
            if (outcome_ == Outcome::Waiting && (p[0].revents & POLLIN))
                outcome_ = Outcome::Failed;
        }
        if (daemon_ >= 0 && outcome_ == Outcome::Failed) {
            // Its connection can close before its lock is released: let it end
            // first, so that the failed start is not seen as a running service.
            pollfd p{daemon_, POLLIN, 0};
            ::poll(&p, 1, std::min(ms_until(deadline), 5000));
        }
        return outcome_ == Outcome::Ready ? 0 : failure_;
    }

private:
    struct Conn {
        int fd;
        std::string data;
    };

    void on_line(const std::string& line) {
        unsigned long value = 0;
        if (line == "ready") {
            outcome_ = Outcome::Ready;
        } else if (std::sscanf(line.c_str(), "pid %lu", &value) == 1 && daemon_ < 0) {
            daemon_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(value), 0));
            if (daemon_ < 0)
                outcome_ = Outcome::Failed; // already gone
        } else if (std::sscanf(line.c_str(), "error %lu", &value) == 1) {
            outcome_ = Outcome::Failed;
            if (value)
                failure_ = static_cast<uint32_t>(value);
        } else {
            outcome_ = Outcome::Failed;
        }
    }

    // Reads what the connection holds; true when it is done (a line, its end,
    // or more than a line may hold).
    bool read_connection(Conn& c) {
        bool closed = false;
        char buf[256];
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
            if (n > 0) {
                c.data.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            closed = n == 0;
            break;
        }
        size_t nl = c.data.find('\n');
        bool done = nl != std::string::npos || closed || c.data.size() > 4096;
        if (nl != std::string::npos)
            on_line(c.data.substr(0, nl));
        else if (done)
            outcome_ = Outcome::Failed;
        return done;
    }

    // Takes the waiting connections and reads every one.
    void sweep() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                break;
            conns_.push_back(Conn{fd, std::string()});
        }
        for (size_t i = 0; i < conns_.size() && outcome_ == Outcome::Waiting;) {
            if (read_connection(conns_[i])) {
                ::close(conns_[i].fd);
                conns_.erase(conns_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }

    std::string record_;
    int listener_ = -1;
    bool listening_ = false;
    int daemon_ = -1; // pidfd of the daemon
    std::vector<Conn> conns_;
    Outcome outcome_ = Outcome::Waiting;
    uint32_t failure_ = kErrServiceRequestTimeout;
};

// The record's start lock, held for the whole start: starts are serialised.
class StartLock {
public:
    explicit StartLock(const std::string& record, uint32_t& error)
        : fd_(open_lock_file(start_lock_path(record), error)) {
        if (fd_ >= 0)
            take_lock(fd_, true);
    }
    ~StartLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// The configuration of a service that may be started now.
bool startable_service(const ScHandle& service, std::string& record, ServiceConfig& config,
                       uint32_t& error) {
    if (!service_record(service, record, error))
        return false;
    if (file_exists(deleted_path(record))) {
        error = kErrServiceMarkedForDelete;
        return false;
    }
    if (!read_config(record, config)) {
        error = kErrServiceDoesNotExist;
        return false;
    }
    return true;
}

// Launches the recorded binary with the hand-over in its environment and waits
// for its first stage to end; 0 or the failure's number.
uint32_t launch_first_stage(const std::string& record, const ServiceConfig& config,
                            const std::string& token, uint64_t deadline) {
    SpawnOptions options;
    options.environment = {std::string(kEnvToken) + "=" + token,
                           std::string(kEnvRecord) + "=" + record};
    uint32_t spawn_error = 0;
    Process relay = Process::spawn({config.binary_path}, spawn_error, options);
    if (!relay.valid())
        return spawn_error;
    if (relay.wait(static_cast<uint32_t>(ms_until(deadline))) != ProcessWait::Exited)
        return kErrServiceRequestTimeout;
    return 0;
}

// A failed start that left no service process running records STOPPED with the
// failure as its exit code; the token goes either way.
void settle_start(const std::string& record, const ServiceConfig& config, uint32_t result) {
    if (result != 0 && !service_process_runs(record)) {
        ServiceStatus failed;
        failed.service_type = config.service_type;
        failed.current_state = kServiceStopped;
        failed.win32_exit_code = result;
        uint32_t ignored = 0;
        write_file_atomic(status_path(record), format_status(failed, 0), ignored);
    }
    ::unlink(token_path(record).c_str());
}

} // namespace

bool start_service(const ScHandle& service, uint32_t& error) {
    std::string record;
    ServiceConfig config;
    if (!startable_service(service, record, config, error))
        return false;
    StartLock start_lock(record, error);
    if (!start_lock.held())
        return false;
    if (service_process_runs(record)) {
        error = kErrServiceAlreadyRunning;
        return false;
    }
    const uint64_t deadline = monotonic_ms() + kStartTimeoutMs;
    uint32_t result;
    {
        StartHandover handover;
        if ((error = handover.listen(record)) != 0)
            return false;
        const std::string token = random_token();
        // The last run's status goes: until the new process reports, it is starting.
        ::unlink(status_path(record).c_str());
        if (!write_file_atomic(token_path(record), token, error))
            return false;
        result = launch_first_stage(record, config, token, deadline);
        if (result == 0)
            result = handover.await_report(deadline);
    }
    settle_start(record, config, result);
    error = result;
    return result == 0;
}

} // namespace platform
