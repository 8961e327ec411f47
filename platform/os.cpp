/*
 * Wraps kernel and C library calls in small functions that give back plain values. They share no
 * state beyond the cached thread id and the clock's start value, both set on first use. A failed
 * lookup of the host name or executable path gives an empty string, a failed random read gives
 * false.
 */
#include "platform/os.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <time.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::string local_host_name() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    std::string name;
    if (::getaddrinfo("localhost", nullptr, &hints, &res) == 0 && res && res->ai_canonname)
        name = res->ai_canonname;
    if (res)
        ::freeaddrinfo(res);
    return name;
}

bool random_bytes(void* out, size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    size_t got = 0;
    while (got < size) {
        // getrandom may give fewer bytes than asked or be cut short by a signal, so the loop asks
        // again for the rest from where it stopped.
        const ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            return false;
    }
    return true;
}

uint32_t thread_id() {
    thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

uint32_t process_id() {
    return static_cast<uint32_t>(::getpid());
}

std::string executable_path() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

std::string executable_dir() {
    std::string p = executable_path();
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return p.substr(0, slash);
}

uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonic_ms() {
    // Set before the subtraction below reads the clock, so the difference cannot go below zero.
    static const uint64_t start = monotonic_ns();
    return (monotonic_ns() - start) / 1000000ull;
}

void exit_process_now(int code) {
    ::_exit(code);
}

void sleep_ms(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left back into ts, so the repeat sleeps only the
    // remainder.
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

LocalTime local_time_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::localtime_r(&ts.tv_sec, &t);
    // tm counts years from 1900 and months from 0: 126 and 0 become 2026 and 1.
    return LocalTime{t.tm_year + 1900,
                     t.tm_mon + 1,
                     t.tm_mday,
                     t.tm_hour,
                     t.tm_min,
                     t.tm_sec,
                     static_cast<int>(ts.tv_nsec / 1000000L),
                     t.tm_wday};
}

const char* weekday_name(int weekday) {
    static const char* const names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    if (weekday < 0 || weekday > 6)
        return "???";
    return names[weekday];
}

} // namespace platform
