// Basic names shared by the whole network library: the Windows-sized integer
// that its signatures use, and the source position that every log line and
// report carries.
#pragma once

#include <cstdint>
#include <string>

// 32-bit unsigned, as the library's timeouts and error codes are.
using DWORD = uint32_t;

// Timeout that waits without limit.
constexpr DWORD ZVN_INFINITE = 0xFFFFFFFFu;

// The base name of a source path without its directory or extension:
// "zvn/IpcLock.cpp" -> "IpcLock". Splits on '/' and '\\'.
std::string zvn_source_name(const char* path);

// The name of the current source file as reports show it ("IpcLock"),
// computed once per use site.
#define ZVN_SOURCE                                                                                 \
    ([]() -> const char* {                                                                         \
        static const std::string zvn_source_ = zvn_source_name(__FILE__);                          \
        return zvn_source_.c_str();                                                                \
    }())

// Source name and line of the current position, for the (source, line) arguments
// of reports, log entries and trace records.
#define ZVN_HERE ZVN_SOURCE, __LINE__
