// Windows error numbers that the library prints, mapped from errno. The mapping
// depends on where the error arose, since Windows reports a refused connection
// as 1225 from a completion and as 10061 from a synchronous socket call.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class ErrorSite {
    Completion,   // overlapped socket operations: 64, 995, 1225, 121, 1231, 1232, 1236
    SocketCall,   // synchronous socket calls: 10048, 10013, 10049, 10024, 10061
    Resolver,     // getaddrinfo: 11001, 11002 (pass the EAI_* value)
    KernelObject, // named objects: 2, 5, 6, 183, 258, 288
    File,         // files and folders: 2, 3, 5, 87, 183, 206
    Thread,       // starting a thread: 5, 8, 87
};

// Windows numbers used directly by the library.
constexpr uint32_t kErrFileNotFound = 2;
constexpr uint32_t kErrPathNotFound = 3;
constexpr uint32_t kErrAccessDenied = 5;
constexpr uint32_t kErrInvalidHandle = 6;
constexpr uint32_t kErrNotEnoughMemory = 8;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrFilenameExcedRange = 206;
constexpr uint32_t kErrNetnameDeleted = 64;
constexpr uint32_t kErrSemTimeout = 121;
constexpr uint32_t kErrAlreadyExists = 183;
constexpr uint32_t kErrWaitTimeout = 258;
constexpr uint32_t kErrNotOwner = 288;
constexpr uint32_t kErrOperationAborted = 995;
constexpr uint32_t kErrConnectionRefused = 1225;
constexpr uint32_t kErrNetworkUnreachable = 1231;
constexpr uint32_t kErrHostUnreachable = 1232;
constexpr uint32_t kErrConnectionAborted = 1236;
constexpr uint32_t kWsaEacces = 10013;
constexpr uint32_t kWsaEmfile = 10024;
constexpr uint32_t kWsaEaddrinuse = 10048;
constexpr uint32_t kWsaEaddrnotavail = 10049;
constexpr uint32_t kWsaEtimedout = 10060;
constexpr uint32_t kWsaEconnrefused = 10061;
constexpr uint32_t kWsaHostNotFound = 11001;
constexpr uint32_t kWsaTryAgain = 11002;

// Maps an errno (or, for ErrorSite::Resolver, an EAI_* value) to the Windows
// number; a value without a mapping passes through unchanged.
uint32_t to_windows_error(int err, ErrorSite site);

// The system's text for a Windows number (stands in for FormatMessage), without a
// trailing line break. Unknown numbers get a generic text naming the number.
std::string system_error_text(uint32_t code);

} // namespace platform
