/*
 * Starts programs with posix_spawn, follows them through a pidfd and translates failures to
 * Windows numbers. spawn() finds the file, builds the argument and environment arrays and gives
 * back a Process that owns the descriptor; wait() polls it, reaps the child and closes it. A
 * Process dropped before that hands the descriptor to the Reaper, a background thread shared by
 * the whole process, so a descriptor has one owner at a time. Two socket helpers at the end pick a
 * free port and probe a local one.
 */
#include "platform/process.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/sync.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// waitid() on a process descriptor (the constant lives in linux/wait.h only).
constexpr idtype_t kWaitPidfd = static_cast<idtype_t>(3);

constexpr uint32_t kOutOfMemory = 8; // ERROR_NOT_ENOUGH_MEMORY

// Process descriptors through their system calls (the C library's header for them
// is not usable from C++ here).
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// What a start can fail with beyond the file errors that finding and opening the
// program give.
uint32_t spawn_error(int err) {
    switch (err) {
    case EISDIR:
        return kErrAccessDenied;
    case ENOEXEC:
        return kErrBadExeFormat;
    case ENOMEM:
    case EAGAIN:
        return kOutOfMemory;
    case E2BIG:
        return kErrInvalidParameter;
    }
    return to_windows_error(err, ErrorSite::File);
}

// Collects the children that nobody waits for any more: one thread polls their
// process descriptors and reaps each one as it ends. It lives as long as the
// process (never destroyed, so no exit-time order matters).
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    void adopt(int pidfd) {
        {
            std::lock_guard<std::mutex> g(m_);
            fds_.push_back(pidfd);
        }
        // The descriptor is in the list before the wake-up is written, so the round that follows
        // this wake-up is sure to poll it.
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof(one));
    }

private:
    Reaper() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The thread takes no signal: a program that waits for its signals on one
        // thread must not lose them to this one.
        sigset_t all, old;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        // A new thread inherits its creator's signal mask, so the signals are blocked before it
        // starts and the old mask comes back right after.
        std::thread(&Reaper::run, this).detach();
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    // Each round copies the list under the lock and polls the copy without it, so adopt() never
    // waits for a sleeping poll. Slot 0 is the wake-up descriptor, the children follow from 1.
    void run() {
        std::vector<pollfd> polled;
        for (;;) {
            polled.clear();
            polled.push_back(pollfd{wake_, POLLIN, 0});
            {
                std::lock_guard<std::mutex> g(m_);
                for (int fd : fds_)
                    polled.push_back(pollfd{fd, POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), -1) < 0)
                continue;
            if (polled[0].revents) {
                // One read sets the eventfd counter back to zero however many adoptions were added
                // to it; without it poll would return at once for ever.
                uint64_t n;
                (void)!::read(wake_, &n, sizeof(n));
            }
            for (size_t i = 1; i < polled.size(); ++i) {
                if (!polled[i].revents)
                    continue;
                siginfo_t info{};
                int rc =
                    ::waitid(kWaitPidfd, static_cast<id_t>(polled[i].fd), &info, WEXITED | WNOHANG);
                // WNOHANG makes waitid succeed with si_pid still 0 when there is nothing to
                // collect. A waitid that fails falls through, so that descriptor is dropped as
                // well and cannot keep poll awake.
                if (rc == 0 && info.si_pid == 0)
                    continue; // not ended yet
                std::lock_guard<std::mutex> g(m_);
                // Only this thread erases from fds_, so the entry copied at the top of the round
                // is still there to be found.
                fds_.erase(std::find(fds_.begin(), fds_.end(), polled[i].fd));
                ::close(polled[i].fd);
            }
        }
    }

    std::mutex m_;
    std::vector<int> fds_;
    int wake_ = -1;
};

// Inherited entries whose name is in overrides are left out, then the overrides are appended as
// given. With HOME=/a inherited and HOME=/b given, only HOME=/b reaches the child. Two overrides
// of one name are both kept.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = name_of(entry);
        bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                    [&](const std::string& o) { return name_of(o) == name; });
        if (!replaced)
            env.push_back(std::move(entry));
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// Pointers into the strings, closed by the null that exec expects. They hold only while the vector
// of strings lives unchanged, so the caller keeps both until the spawn is done.
std::vector<char*> c_vector(std::vector<std::string>& strings) {
    std::vector<char*> v;
    v.reserve(strings.size() + 1);
    for (auto& s : strings)
        v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

} // namespace

std::string find_program(const std::string& program) {
    if (program.empty())
        return std::string();
    if (program.find('/') != std::string::npos)
        return is_executable_file(program) ? program : std::string();
    std::string beside = executable_dir() + "/" + program;
    if (is_executable_file(beside))
        return beside;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the current folder, as in a shell: "/a::/b" tries /a, then ., then
        // /b.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(candidate))
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::string();
}

std::string find_program_beside(const std::string& name) {
    // A zero byte inside the string would end the path early in a system call, so another file
    // than the one named could be found.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::string();
    std::string beside = executable_dir() + "/" + name;
    return is_executable_file(beside) ? beside : std::string();
}

Process::~Process() {
    detach();
}

// The source loses pid and descriptor, so its destructor has nothing to hand to the reaper and its
// valid() turns false.
Process::Process(Process&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), collected_(other.collected_),
      exit_code_(other.exit_code_), term_signal_(other.term_signal_) {
    other.pid_ = -1;
    other.pidfd_ = -1;
    other.collected_ = false;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The program held so far is given up first: overwriting pidfd_ would lose its descriptor
        // and leave that child uncollected.
        detach();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        collected_ = other.collected_;
        exit_code_ = other.exit_code_;
        term_signal_ = other.term_signal_;
        other.pid_ = -1;
        other.pidfd_ = -1;
        other.collected_ = false;
    }
    return *this;
}

Process Process::spawn(const std::vector<std::string>& argv, uint32_t& error,
                       const SpawnOptions& options) {
    error = 0;
    if (argv.empty() || argv[0].empty()) {
        error = kErrInvalidParameter;
        return Process();
    }
    std::string path = argv[0];
    if (path.find('/') == std::string::npos) {
        path = find_program(argv[0]);
        if (path.empty()) {
            error = kErrFileNotFound;
            return Process();
        }
    }
    if (!options.directory.empty() && path[0] != '/') {
        // A relative program path names a file from the caller's folder, not
        // from the folder the child starts in.
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            error = spawn_error(errno);
            return Process();
        }
        path = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = merged_environment(options.environment);
    std::vector<char*> c_args = c_vector(args);
    std::vector<char*> c_env = c_vector(env);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // Standard streams on /dev/null and nothing else: an inherited listening socket
    // or lock file would outlive us in the child.
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    if (!options.share_errors)
        ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.directory.empty())
        ::posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    // An exec keeps the signal mask and ignored signals, so both are reset; a child started from a
    // thread with blocked signals would otherwise begin with them blocked.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session)
        flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&attr, flags);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, c_args.data(), c_env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself and does not report through errno.
    if (rc != 0) {
        error = spawn_error(rc);
        return Process();
    }
    int fd = open_pidfd(pid);
    if (fd < 0) {
        // Without a descriptor the child cannot be watched safely: end it.
        int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        error = spawn_error(err);
        return Process();
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    Process p;
    p.pid_ = pid;
    p.pidfd_ = fd;
    return p;
}

// Polls the descriptor until the child ends or the time is up, then reaps it once; later calls
// answer from collected_, because the descriptor is closed by then. Failed leaves the object as it
// was.
ProcessWait Process::wait(uint32_t timeout_ms) {
    if (!valid())
        return ProcessWait::Failed;
    if (collected_)
        return ProcessWait::Exited;
    const uint64_t deadline = monotonic_ns() + uint64_t(timeout_ms) * 1000000ull;
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms != kInfinite) {
            uint64_t now = monotonic_ns();
            uint64_t left = now >= deadline ? 0 : deadline - now;
            // Rounded up so that poll does not return before the deadline: 1,500,000 ns left
            // become 2 ms, where 1 ms would report Running too early. With a timeout of 0 nothing
            // is left and poll only looks.
            wait_ms = static_cast<int>((left + 999999ull) / 1000000ull);
        }
        pollfd p{pidfd_, POLLIN, 0};
        int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return ProcessWait::Failed;
        if (rc == 0)
            return ProcessWait::Running;
        break;
    }
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(kWaitPidfd, static_cast<id_t>(pidfd_), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    // Set even when waitid fails, for instance because the child was reaped elsewhere; exit_code_
    // and term_signal_ then keep their -1 and 0.
    collected_ = true;
    if (rc == 0) {
        // si_status holds the exit status after CLD_EXITED and the signal number when a signal
        // killed the program, so just one of the two fields is set.
        if (info.si_code == CLD_EXITED)
            exit_code_ = info.si_status;
        else
            term_signal_ = info.si_status;
    }
    ::close(pidfd_);
    pidfd_ = -1;
    return ProcessWait::Exited;
}

bool Process::send_signal(int sig) {
    if (!valid() || collected_)
        return false;
    return signal_pidfd(pidfd_, sig) == 0;
}

void Process::detach() {
    // The reaper becomes the descriptor's owner, so it is not closed here.
    if (pidfd_ >= 0 && !collected_)
        Reaper::instance().adopt(pidfd_);
    else if (pidfd_ >= 0)
        ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    collected_ = false;
    exit_code_ = -1;
    term_signal_ = 0;
}

FreePort pick_free_tcp_port() {
    FreePort result;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.failure = FreePort::Socket;
        result.error = to_windows_error(errno, ErrorSite::SocketCall);
        return result;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 asks the kernel to choose; getsockname then writes the chosen port into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        result.failure = FreePort::Bind;
        result.error = to_windows_error(errno, ErrorSite::SocketCall);
        ::close(fd);
        return result;
    }
    ::close(fd);
    result.port = ntohs(addr.sin_port);
    return result;
}

namespace {

uint32_t probe_error(int err) {
    if (err == ETIMEDOUT)
        return kWsaEtimedout;
    return to_windows_error(err, ErrorSite::SocketCall);
}

} // namespace

ConnectProbe probe_localhost_connect(int port) {
    ConnectProbe result;
    addrinfo hints{};
    // Restricting the lookup to IPv4 makes the first address a sockaddr_in, which the copy below
    // relies on.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo("localhost", nullptr, &hints, &found);
    if (rc != 0 || !found) {
        result.failure = ConnectProbe::Resolver;
        result.error = to_windows_error(rc, ErrorSite::Resolver);
        if (found)
            ::freeaddrinfo(found);
        return result;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));

    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        result.failure = ConnectProbe::Socket;
        result.error = probe_error(errno);
        return result;
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        result.failure = ConnectProbe::Connect;
        result.error = probe_error(errno);
    }
    // The socket is closed after a failed connect too, and a close error has its own field, so it
    // does not hide the connect's result.
    if (::close(s) != 0)
        result.closeError = probe_error(errno);
    return result;
}

} // namespace platform
