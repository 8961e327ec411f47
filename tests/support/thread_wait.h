// Whether a thread of this process sleeps in a futex wait (a mutex, a condition
// variable, a join), read from /proc: a test waits until a stop or a cancel
// really waits for the work it holds back, instead of sleeping a while.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace vo_test {

// The calling thread's id, to hand to another thread.
inline pid_t this_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// True when the thread is inside the futex system call right now.
inline bool thread_in_futex_wait(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

// Until the thread sleeps in a futex wait; false after timeout_ms.
inline bool await_futex_wait(pid_t tid, int timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!thread_in_futex_wait(tid)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        ::poll(nullptr, 0, 1);
    }
    return true;
}

} // namespace vo_test
