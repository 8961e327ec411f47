// Figures about the running process and the machine, and the few process and
// directory calls that the library's free helpers stand on.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class Process;

// Descriptors open in this process (/proc/self/fd); 0 when it cannot be read.
uint32_t open_descriptor_count();

// Resident set size of this process in bytes (/proc/self/statm); 0 when it
// cannot be read.
uint64_t resident_set_bytes();

// Has the C library take every block of at least kLargeBlockBytes straight
// from the system and give it back when it is freed, and give back the free
// top of its heaps beyond kKeptFreeBytes: a program whose requests and answers
// are large does not keep the memory of its busiest moment. Call it once, at
// the start, before threads run.
void return_large_blocks();
constexpr uint64_t kLargeBlockBytes = 256 * 1024;
constexpr uint64_t kKeptFreeBytes = 4 * 1024 * 1024;

// Gives the free memory of the C library's heaps back to the system (what
// return_large_blocks leaves behind: the free pages among smaller blocks).
void release_free_memory();

// The calling thread's last system error (errno) as a Windows number.
uint32_t last_system_error();

// Makes path the current directory: 0, or the Windows number of the failure.
uint32_t change_directory(const std::string& path);

// Ends the program at once (SIGKILL through its process descriptor). false
// when it could not be signalled (it has ended or was never started).
bool kill_process(Process& process);

// The machine's host name, always whole and terminated: 0 and *out, or the
// Windows number of the failure.
uint32_t host_name(std::string* out);

} // namespace platform
