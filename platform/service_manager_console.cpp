// Console mode: SIGTERM and SIGINT reach the program's control handler as
// SHUTDOWN and STOP, on a thread of their own.
#include "platform/internal/service_manager.h"

#include <poll.h>
#include <unistd.h>

#include <mutex>

namespace platform {

namespace {

using namespace scm;

// Runs one background thread that waits on the stop-signal descriptor and hands each control taken
// from it to the handler registered last. set_console_control_handler starts the thread with the
// first handler and ends it through a wake descriptor when given an empty one. The mutex guards
// the handler, the thread object and that descriptor.
std::mutex g_console_mutex;
ServiceControlHandler g_console_handler;
std::thread g_console_thread;
int g_console_quit = -1;

void console_loop(int quit) {
    for (;;) {
        pollfd p[2] = {{stop_signal_fd(), POLLIN, 0}, {quit, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents & POLLIN)
            return;
        deliver_stop_signals([](uint32_t control) {
            ServiceControlHandler handler;
            {
                std::lock_guard<std::mutex> g(g_console_mutex);
                // Copied so that the handler runs without the mutex and may itself register
                // another handler.
                handler = g_console_handler;
            }
            if (handler)
                handler(control);
        });
    }
}

} // namespace

bool set_console_control_handler(const ServiceControlHandler& handler, uint32_t& error) {
    error = 0;
    std::unique_lock<std::mutex> g(g_console_mutex);
    if (handler) {
        g_console_handler = handler;
        // The running thread reads g_console_handler afresh for each control, so replacing it is
        // enough.
        if (g_console_thread.joinable())
            return true;
        if (!install_stop_signals(error))
            return false;
        g_console_quit = make_wake_fd();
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
    // console_loop locks this mutex to copy the handler, so joining while holding it could
    // deadlock.
    g.unlock();
    signal_wake_fd(quit);
    t.join();
    ::close(quit);
    remove_stop_signals();
    return true;
}

} // namespace platform
