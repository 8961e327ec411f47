// Process and thread identity, the executable's location, clocks and local time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

uint32_t thread_id();  // kernel thread id (gettid)
uint32_t process_id(); // getpid

std::string executable_path(); // /proc/self/exe resolved
std::string executable_dir();  // directory of executable_path(), without a trailing '/'

// Milliseconds of a monotonic clock, counted from the first call in this process.
uint64_t monotonic_ms();
// Monotonic clock in nanoseconds (CLOCK_MONOTONIC), for deadlines.
uint64_t monotonic_ns();

void sleep_ms(uint32_t ms);

// Ends the process at once with that exit status (_exit): no destructor, no
// exit handler, nothing freed; descriptors and named objects go with the process.
[[noreturn]] void exit_process_now(int code);

// The canonical name the resolver gives "localhost"; empty when it gives none.
std::string local_host_name();

// Fills out with size bytes of the kernel's randomness (fit for names and ids
// that must not be guessed). false when the kernel gave fewer bytes.
bool random_bytes(void* out, size_t size);

struct LocalTime {
    int year;   // e.g. 2026
    int month;  // 1..12
    int day;    // 1..31
    int hour;   // 0..23
    int minute; // 0..59
    int second; // 0..60
    int millisecond;
    int weekday; // 0 = Sunday .. 6 = Saturday
};

LocalTime local_time_now();
// "sun", "mon", ... "sat": fixed English names, never locale-dependent.
const char* weekday_name(int weekday);

} // namespace platform
