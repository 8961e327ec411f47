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
