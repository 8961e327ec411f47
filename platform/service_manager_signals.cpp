// SIGTERM and SIGINT as controls: the handler writes each signal to a pipe,
// whatever thread takes it, and the dispatcher or the console thread reads
// them there as SHUTDOWN and STOP. Also the eventfds that wake their polls.
#include "platform/internal/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform::scm {

namespace {

// The pipe is made by the first install and stays open after removal, so a handler that is still
// running has a valid descriptor to write to.
int g_signal_pipe[2] = {-1, -1};
std::mutex g_signal_mutex;
// Installs not yet removed, guarded by g_signal_mutex; the process's handlers change only on the
// steps 0 to 1 and 1 to 0.
int g_signal_users = 0;
struct sigaction g_old_term {
}, g_old_int{};

void on_stop_signal(int sig) {
    // The interrupted code may be about to read errno, so the write must leave it unchanged. The
    // pipe is non-blocking: when it is full, the byte is dropped and the handler does not hang.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

uint32_t control_of_signal(unsigned char sig) {
    return sig == SIGTERM ? kServiceControlShutdown : kServiceControlStop;
}

} // namespace

bool install_stop_signals(uint32_t& error) {
    std::lock_guard<std::mutex> g(g_signal_mutex);
    if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = file_error(errno);
        return false;
    }
    if (g_signal_users++ == 0) {
        // Bytes left from an earlier use would reach the new user as controls. Draining comes
        // before sigaction so that no signal caught by the new handler is thrown away.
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

int stop_signal_fd() {
    return g_signal_pipe[0];
}

uint32_t take_stop_signals() {
    uint32_t control = 0;
    // The last signal wins: SIGTERM followed by SIGINT gives STOP, and an empty pipe gives 0.
    deliver_stop_signals([&](uint32_t c) { control = c; });
    return control;
}

void deliver_stop_signals(const std::function<void(uint32_t control)>& control) {
    unsigned char sig;
    while (::read(g_signal_pipe[0], &sig, 1) == 1)
        control(control_of_signal(sig));
}

std::thread quiet_thread(std::function<void()> body) {
    // A thread inherits its creator's mask, so blocking before the thread is constructed leaves no
    // moment in which it could take a signal.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread t(std::move(body));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

int make_wake_fd() {
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void signal_wake_fd(int fd) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
}

void drain_wake_fd(int fd) {
    // One read resets the eventfd's counter to zero, so three wakes need only one drain.
    uint64_t n;
    (void)!::read(fd, &n, sizeof(n));
}

} // namespace platform::scm
