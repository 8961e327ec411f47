#include "platform/service_manager.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/state_root.h"
#include "platform/sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace platform {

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

namespace {

// Environment of a start's hand-over to the service process.
constexpr const char* kEnvToken = "VO_SERVICE_HANDOVER";
constexpr const char* kEnvRecord = "VO_SERVICE_RECORD";
constexpr const char* kEnvStage = "VO_SERVICE_HANDOVER_STAGE";

constexpr uint64_t kStartTimeoutMs = 30000;   // a start waits this long for the first report
constexpr uint64_t kControlTimeoutMs = 30000; // a control waits this long for its answer
constexpr uint64_t kRequestTimeoutMs = 5000;  // the service waits this long for a request line
constexpr size_t kMaxNameLength = 256;

uint32_t file_error(int err) {
    return to_windows_error(err, ErrorSite::KernelObject);
}

bool valid_service_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name[0] == '.')
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool file_exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// Writes the whole file or nothing, durably: readers see the old or the new
// content. error receives the Windows number of a failure.
bool write_file_atomic(const std::string& path, const std::string& text, uint32_t& error) {
    error = replace_file(path, text, 0600);
    return error == 0;
}

std::string escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::string format_config(const ServiceConfig& c) {
    return "type=" + std::to_string(c.service_type) + "\nstart=" + std::to_string(c.start_type) +
           "\nerror=" + std::to_string(c.error_control) + "\nbinary=" + escape(c.binary_path) +
           "\ndisplay=" + escape(c.display_name) + "\ndescription=" + escape(c.description) + "\n";
}

bool parse_config(const std::string& text, ServiceConfig& c) {
    std::istringstream in(text);
    std::string line;
    bool has_binary = false;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "type")
            c.service_type = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "start")
            c.start_type = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "error")
            c.error_control = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "binary")
            c.binary_path = unescape(value), has_binary = true;
        else if (key == "display")
            c.display_name = unescape(value);
        else if (key == "description")
            c.description = unescape(value);
    }
    return has_binary;
}

std::string format_status(const ServiceStatus& s, uint32_t pid) {
    char buf[160];
    std::snprintf(buf, sizeof(buf), "%u %u %u %u %u %u %u %u\n", s.service_type, s.current_state,
                  s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code,
                  s.check_point, s.wait_hint, pid);
    return buf;
}

bool parse_status(const std::string& text, ServiceStatus& s, uint32_t* pid) {
    unsigned v[8];
    if (std::sscanf(text.c_str(), "%u %u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7]) != 8)
        return false;
    s = ServiceStatus{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    if (pid)
        *pid = v[7];
    return true;
}

// ---- record files ----

std::string config_path(const std::string& record) {
    return record + "/config";
}
std::string status_path(const std::string& record) {
    return record + "/status";
}
std::string lock_path(const std::string& record) {
    return record + "/lock";
}
std::string start_lock_path(const std::string& record) {
    return record + "/start.lock";
}
std::string token_path(const std::string& record) {
    return record + "/token";
}
std::string deleted_path(const std::string& record) {
    return record + "/deleted";
}

// Whole-file write lock of an open file description: released when the last
// descriptor of that open goes, so also when its process dies.
bool take_lock(int fd, bool wait) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether somebody holds the lock of that file, without taking it.
bool lock_held(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

bool service_process_runs(const std::string& record) {
    return lock_held(lock_path(record));
}

// Removes a record: it is first moved aside, so nobody finds a half-removed one.
void remove_record(const std::string& record) {
    size_t slash = record.find_last_of('/');
    std::string aside = record.substr(0, slash + 1) + ".removed-" + std::to_string(::getpid()) +
                        "-" + std::to_string(monotonic_ns());
    if (::rename(record.c_str(), aside.c_str()) != 0)
        return;
    if (DIR* d = ::opendir(aside.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((aside + "/" + e->d_name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(aside.c_str());
}

std::string random_token() {
    unsigned char bytes[16] = {};
    random_bytes(bytes, sizeof bytes);
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

// ---- Unix sockets in a record ----

// The address of dir/name; a path too long for sun_path goes through an open
// descriptor of the folder (/proc/self/fd/<n>/name), which dir_fd then holds.
bool socket_address(const std::string& dir, const char* name, sockaddr_un& addr, int& dir_fd) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    dir_fd = -1;
    std::string path = dir + "/" + name;
    if (path.size() >= sizeof(addr.sun_path)) {
        dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0)
            return false;
        path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
        if (path.size() >= sizeof(addr.sun_path)) {
            ::close(dir_fd);
            dir_fd = -1;
            errno = ENAMETOOLONG;
            return false;
        }
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A Unix stream socket at dir/name: listening (any earlier socket file there
// replaced) or connected to the one listening there. -1 with err set on failure.
int unix_socket_at(const std::string& dir, const char* name, bool listening, int& err) {
    sockaddr_un addr;
    int dir_fd;
    if (!socket_address(dir, name, addr, dir_fd)) {
        err = errno;
        return -1;
    }
    if (listening)
        ::unlink((dir + "/" + name).c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (listening ? SOCK_NONBLOCK : 0), 0);
    bool ready = fd >= 0;
    if (ready && listening) {
        // Only the service's own user may connect (a STOP needs the rights of
        // whoever installed and started it).
        ready = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                ::chmod(addr.sun_path, 0600) == 0 && ::listen(fd, 16) == 0;
    } else if (ready) {
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        } while (rc != 0 && errno == EINTR);
        ready = rc == 0;
    }
    if (!ready) {
        err = errno;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (dir_fd >= 0)
        ::close(dir_fd);
    return fd;
}

int listen_at(const std::string& dir, const char* name, int& err) {
    return unix_socket_at(dir, name, true, err);
}

int connect_to(const std::string& dir, const char* name, int& err) {
    return unix_socket_at(dir, name, false, err);
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int ms_until(uint64_t deadline_ms) {
    uint64_t now = monotonic_ms();
    return now >= deadline_ms ? 0 : static_cast<int>(deadline_ms - now);
}

enum class LineResult { Line, Closed, TimedOut };

// Reads one line (without its '\n') of a connection that carries one line.
LineResult read_line(int fd, std::string& line, uint64_t deadline_ms) {
    line.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, ms_until(deadline_ms));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return LineResult::TimedOut;
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return LineResult::Closed;
        line.append(buf, static_cast<size_t>(n));
        size_t nl = line.find('\n');
        if (nl != std::string::npos) {
            line.resize(nl);
            return LineResult::Line;
        }
        if (line.size() > 4096)
            return LineResult::Closed;
    }
}

// ---- the stop signals ----

int g_signal_pipe[2] = {-1, -1};
std::mutex g_signal_mutex;
int g_signal_users = 0;
struct sigaction g_old_term {
}, g_old_int{};

void on_stop_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

// SIGTERM and SIGINT are written to a pipe, whatever thread takes them.
bool install_stop_signals(uint32_t& error) {
    std::lock_guard<std::mutex> g(g_signal_mutex);
    if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = file_error(errno);
        return false;
    }
    if (g_signal_users++ == 0) {
        unsigned char drain[64];
        while (::read(g_signal_pipe[0], drain, sizeof(drain)) > 0) {
        }
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sa.sa_flags = SA_RESTART;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, &g_old_term);
        ::sigaction(SIGINT, &sa, &g_old_int);
    }
    return true;
}

void remove_stop_signals() {
    std::lock_guard<std::mutex> g(g_signal_mutex);
    if (g_signal_users > 0 && --g_signal_users == 0) {
        ::sigaction(SIGTERM, &g_old_term, nullptr);
        ::sigaction(SIGINT, &g_old_int, nullptr);
    }
}

uint32_t control_of_signal(unsigned char sig) {
    return sig == SIGTERM ? kServiceControlShutdown : kServiceControlStop;
}

// Threads of this file take no signal, so that the signals reach the handler
// installed above on whichever thread the program leaves them unblocked.
template <class F> std::thread quiet_thread(F&& f) {
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread t(std::forward<F>(f));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

} // namespace

// ---- the service process's side ----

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

std::mutex g_context_mutex;
ServiceStatusContext* g_context = nullptr;

void wake(ServiceStatusContext& ctx) {
    uint64_t one = 1;
    (void)!::write(ctx.wake, &one, sizeof(one));
}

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

void publish(ServiceStatusContext& ctx, const ServiceStatus& status, uint32_t& err, bool& ok) {
    ok = write_file_atomic(status_path(ctx.record), format_status(status, process_id()), err);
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
    int conn = connect_to(record, "handover.sock", err);
    if (conn >= 0) {
        write_all(conn, daemon.valid() ? "pid " + std::to_string(daemon.id()) + "\n"
                                       : "error " + std::to_string(error) + "\n");
        ::close(conn);
    }
    ::_exit(0);
}

} // namespace

bool start_service_ctrl_dispatcher(const std::string& service_name,
                                   const ServiceMainFunction& service_main, uint32_t& error) {
    error = 0;
    const char* token_env = std::getenv(kEnvToken);
    const char* record_env = std::getenv(kEnvRecord);
    if (!token_env || !record_env || !*token_env || !*record_env) {
        error = kErrFailedServiceControllerConnect;
        return false;
    }
    std::string token = token_env, record = record_env;
    const char* stage = std::getenv(kEnvStage);
    if (!stage || std::strcmp(stage, "2") != 0)
        relay_start(record);
    // The hand-over is ours alone: programs that the service starts do not see it.
    ::unsetenv(kEnvToken);
    ::unsetenv(kEnvRecord);
    ::unsetenv(kEnvStage);

    std::string expected;
    if (!read_file(token_path(record), expected) || expected != token) {
        error = kErrFailedServiceControllerConnect;
        return false;
    }
    int lock_fd = ::open(lock_path(record).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
        error = file_error(errno);
        return false;
    }
    if (!take_lock(lock_fd, false)) {
        ::close(lock_fd);
        error = kErrServiceAlreadyRunning;
        return false;
    }
    int err = 0;
    int handover = connect_to(record, "handover.sock", err);
    if (handover < 0) {
        ::close(lock_fd);
        error = kErrFailedServiceControllerConnect;
        return false;
    }
    int control = listen_at(record, "control.sock", err);
    if (control < 0 || !install_stop_signals(error)) {
        if (control >= 0)
            ::close(control);
        else
            error = file_error(err);
        ::close(handover);
        ::close(lock_fd);
        return false;
    }

    ServiceStatusContext ctx;
    ctx.name = service_name;
    ctx.record = record;
    ctx.handover = handover;
    ctx.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
        wake(ctx);
    });

    uint32_t pending = 0; // a stop signal that the service could not take yet
    for (;;) {
        pollfd p[3] = {{control, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}, {ctx.wake, POLLIN, 0}};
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
            unsigned char sig;
            while (::read(g_signal_pipe[0], &sig, 1) == 1)
                pending = control_of_signal(sig);
        }
        if (p[2].revents & POLLIN) {
            uint64_t n;
            (void)!::read(ctx.wake, &n, sizeof(n));
        }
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

    ::close(control);
    ::unlink((record + "/control.sock").c_str());
    main_thread.join();
    remove_stop_signals();
    {
        std::lock_guard<std::mutex> g(g_context_mutex);
        g_context = nullptr;
    }
    if (ctx.handover >= 0)
        ::close(ctx.handover); // never reported: the start fails with 1053
    ::close(ctx.wake);
    if (file_exists(deleted_path(record)))
        remove_record(record);
    ::close(lock_fd);
    return true;
}

ServiceStatusHandle register_service_ctrl_handler(const std::string& service_name,
                                                  const ServiceControlHandler& handler,
                                                  uint32_t& error) {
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
        publish(ctx, status, err, ok);
        if (ctx.handover >= 0) {
            // The first report completes the start that launched us.
            write_all(ctx.handover, "ready\n");
            ::close(ctx.handover);
            ctx.handover = -1;
        }
    }
    wake(ctx);
    error = ok ? 0 : err;
    return ok;
}

// ---- console mode ----

namespace {

std::mutex g_console_mutex;
ServiceControlHandler g_console_handler;
std::thread g_console_thread;
int g_console_quit = -1;

void console_loop(int quit) {
    for (;;) {
        pollfd p[2] = {{g_signal_pipe[0], POLLIN, 0}, {quit, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents & POLLIN)
            return;
        unsigned char sig;
        while (::read(g_signal_pipe[0], &sig, 1) == 1) {
            ServiceControlHandler handler;
            {
                std::lock_guard<std::mutex> g(g_console_mutex);
                handler = g_console_handler;
            }
            if (handler)
                handler(control_of_signal(sig));
        }
    }
}

} // namespace

bool set_console_control_handler(const ServiceControlHandler& handler, uint32_t& error) {
    error = 0;
    std::unique_lock<std::mutex> g(g_console_mutex);
    if (handler) {
        g_console_handler = handler;
        if (g_console_thread.joinable())
            return true;
        if (!install_stop_signals(error))
            return false;
        g_console_quit = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int quit = g_console_quit;
        g_console_thread = quiet_thread([quit] { console_loop(quit); });
        return true;
    }
    g_console_handler = nullptr;
    if (!g_console_thread.joinable())
        return true;
    std::thread t = std::move(g_console_thread);
    int quit = g_console_quit;
    g_console_quit = -1;
    g.unlock();
    uint64_t one = 1;
    (void)!::write(quit, &one, sizeof(one));
    t.join();
    ::close(quit);
    remove_stop_signals();
    return true;
}

// ---- the manager's side ----

ScHandle open_sc_manager(uint32_t& error) {
    std::string dir = state_root() + "/scm";
    if (!make_dirs(dir, 0755)) {
        error = file_error(errno);
        return ScHandle();
    }
    error = 0;
    return ScAccess::make(ScAccess::kManager, dir, std::string());
}

namespace {

// A record marked deleted whose service no longer runs is removed for good.
// Answers whether the name is (still) taken by a marked record.
bool settle_deleted(const std::string& record) {
    if (!file_exists(deleted_path(record)))
        return false;
    if (service_process_runs(record))
        return true;
    remove_record(record);
    return false;
}

} // namespace

ScHandle create_service(const ScHandle& manager, const std::string& name,
                        const std::string& display_name, uint32_t service_type, uint32_t start_type,
                        uint32_t error_control, const std::string& binary_path, uint32_t& error) {
    if (!ScAccess::is_manager(manager)) {
        error = kErrInvalidHandle;
        return ScHandle();
    }
    if (!valid_service_name(name)) {
        error = kErrInvalidName;
        return ScHandle();
    }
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
    ::chmod(tmpl.c_str(), 0755);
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
    if (!ScAccess::is_manager(manager)) {
        error = kErrInvalidHandle;
        return ScHandle();
    }
    if (!valid_service_name(name)) {
        error = kErrInvalidName;
        return ScHandle();
    }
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
    std::string record, text;
    if (!service_record(service, record, error))
        return false;
    config = ServiceConfig();
    if (!read_file(config_path(record), text) || !parse_config(text, config)) {
        error = kErrServiceDoesNotExist;
        return false;
    }
    return true;
}

bool change_service_description(const ScHandle& service, const std::string& description,
                                uint32_t& error) {
    std::string record, text;
    if (!service_record(service, record, error))
        return false;
    ServiceConfig config;
    if (!read_file(config_path(record), text) || !parse_config(text, config)) {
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
    int conn = connect_to(record, "control.sock", err);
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
    ::close(conn);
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

bool start_service(const ScHandle& service, uint32_t& error) {
    std::string record, text;
    if (!service_record(service, record, error))
        return false;
    if (file_exists(deleted_path(record))) {
        error = kErrServiceMarkedForDelete;
        return false;
    }
    ServiceConfig config;
    if (!read_file(config_path(record), text) || !parse_config(text, config)) {
        error = kErrServiceDoesNotExist;
        return false;
    }
    int start_fd = ::open(start_lock_path(record).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (start_fd < 0) {
        error = file_error(errno);
        return false;
    }
    take_lock(start_fd, true); // one start at a time
    if (service_process_runs(record)) {
        ::close(start_fd);
        error = kErrServiceAlreadyRunning;
        return false;
    }

    const uint64_t deadline = monotonic_ms() + kStartTimeoutMs;
    int err = 0;
    int listener = listen_at(record, "handover.sock", err);
    std::string token = random_token();
    // The last run's status goes: until the new process reports, it is starting.
    ::unlink(status_path(record).c_str());
    uint32_t written = 0;
    if (listener < 0 || !write_file_atomic(token_path(record), token, written)) {
        error = listener < 0 ? file_error(err) : written;
        if (listener >= 0)
            ::close(listener);
        ::close(start_fd);
        return false;
    }
    auto finish = [&](uint32_t result) {
        if (result != 0 && !service_process_runs(record)) {
            ServiceStatus failed;
            failed.service_type = config.service_type;
            failed.current_state = kServiceStopped;
            failed.win32_exit_code = result;
            uint32_t ignored = 0;
            write_file_atomic(status_path(record), format_status(failed, 0), ignored);
        }
        ::close(listener);
        ::unlink((record + "/handover.sock").c_str());
        ::unlink(token_path(record).c_str());
        ::close(start_fd);
        error = result;
        return result == 0;
    };

    SpawnOptions options;
    options.environment = {std::string(kEnvToken) + "=" + token,
                           std::string(kEnvRecord) + "=" + record};
    uint32_t spawn_error = 0;
    Process relay = Process::spawn({config.binary_path}, spawn_error, options);
    if (!relay.valid())
        return finish(spawn_error);
    if (relay.wait(static_cast<uint32_t>(ms_until(deadline))) != ProcessWait::Exited)
        return finish(kErrServiceRequestTimeout);

    // The first stage has ended, so its message (the daemon's id) waits in the
    // queue; the daemon's own connection may be there too. Each connection carries
    // one line: "pid N" or "error E" from the first stage, "ready" from the daemon
    // at its first report. A connection that ends without a line is the daemon's,
    // ended before it reported.
    struct Conn {
        int fd;
        std::string data;
    };
    std::vector<Conn> conns;
    int daemon = -1;
    enum { Waiting, Ready, Failed } outcome = Waiting;
    uint32_t failure = kErrServiceRequestTimeout;
    auto on_line = [&](const std::string& line) {
        unsigned long value = 0;
        if (line == "ready") {
            outcome = Ready;
        } else if (std::sscanf(line.c_str(), "pid %lu", &value) == 1 && daemon < 0) {
            daemon = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(value), 0));
            if (daemon < 0)
                outcome = Failed; // already gone
        } else if (std::sscanf(line.c_str(), "error %lu", &value) == 1) {
            outcome = Failed;
            if (value)
                failure = static_cast<uint32_t>(value);
        } else {
            outcome = Failed;
        }
    };
    auto sweep = [&] {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                break;
            conns.push_back(Conn{fd, std::string()});
        }
        for (size_t i = 0; i < conns.size() && outcome == Waiting;) {
            bool closed = false;
            char buf[256];
            for (;;) {
                ssize_t n = ::recv(conns[i].fd, buf, sizeof(buf), 0);
                if (n > 0) {
                    conns[i].data.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                closed = n == 0;
                break;
            }
            size_t nl = conns[i].data.find('\n');
            bool done = nl != std::string::npos || closed || conns[i].data.size() > 4096;
            if (nl != std::string::npos)
                on_line(conns[i].data.substr(0, nl));
            else if (done)
                outcome = Failed;
            if (done) {
                ::close(conns[i].fd);
                conns.erase(conns.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    };
    sweep();
    if (outcome == Waiting && daemon < 0)
        outcome = Failed; // the first stage said nothing: no service program, or it died
    while (outcome == Waiting) {
        std::vector<pollfd> p;
        p.push_back(pollfd{daemon, POLLIN, 0});
        p.push_back(pollfd{listener, POLLIN, 0});
        for (const Conn& c : conns)
            p.push_back(pollfd{c.fd, POLLIN, 0});
        int rc = ::poll(p.data(), p.size(), ms_until(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0) {
            outcome = Failed; // no report in time
            break;
        }
        sweep(); // what it sent before it ended still counts
        if (outcome == Waiting && (p[0].revents & POLLIN))
            outcome = Failed;
    }
    for (const Conn& c : conns)
        ::close(c.fd);
    if (daemon >= 0) {
        if (outcome == Failed) {
            // Its connection can close before its lock is released: let it end
            // first, so that the failed start is not seen as a running service.
            pollfd p{daemon, POLLIN, 0};
            ::poll(&p, 1, std::min(ms_until(deadline), 5000));
        }
        ::close(daemon);
    }
    return finish(outcome == Ready ? 0 : failure);
}

} // namespace platform
