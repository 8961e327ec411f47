/*
 * Turns Linux failures into Windows error numbers, and such numbers into English text.
 * to_windows_error() looks up the failing call's kind and its error value in a constant table;
 * system_error_text() then works on the resulting number alone and knows nothing of the original
 * errno. Both have a fallback, so neither reports a failure of its own: an unmapped error keeps
 * its number, and a number without a sentence is named in a generic one. Neither function changes
 * shared state.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace platform {

namespace {

// One row of the lookup: the pair of site and err is the key, code the result. The rows are
// searched in order, so a second row with the same pair would never be reached.
struct ErrorMapping {
    // Part of the key because one errno can need different numbers: ECONNREFUSED gives
    // kErrConnectionRefused at Completion but kWsaEconnrefused at SocketCall, and ETIMEDOUT gives
    // kErrSemTimeout at Completion but kErrWaitTimeout at KernelObject.
    ErrorSite site;
    int err;
    uint32_t code;
};

// errno (EAI_* for the resolver) to Windows number, by the call that failed.
constexpr ErrorMapping kErrorMappings[] = {
    {ErrorSite::Completion, ECONNRESET, kErrNetnameDeleted},
    {ErrorSite::Completion, EPIPE, kErrNetnameDeleted},
    {ErrorSite::Completion, ECANCELED, kErrOperationAborted},
    {ErrorSite::Completion, ECONNREFUSED, kErrConnectionRefused},
    {ErrorSite::Completion, ETIMEDOUT, kErrSemTimeout},
    {ErrorSite::Completion, EHOSTUNREACH, kErrHostUnreachable},
    {ErrorSite::Completion, ENETUNREACH, kErrNetworkUnreachable},
    {ErrorSite::Completion, ECONNABORTED, kErrConnectionAborted},

    {ErrorSite::SocketCall, EADDRINUSE, kWsaEaddrinuse},
    {ErrorSite::SocketCall, EACCES, kWsaEacces},
    {ErrorSite::SocketCall, EADDRNOTAVAIL, kWsaEaddrnotavail},
    {ErrorSite::SocketCall, EMFILE, kWsaEmfile},
    {ErrorSite::SocketCall, ENFILE, kWsaEmfile},
    {ErrorSite::SocketCall, ECONNREFUSED, kWsaEconnrefused},

    {ErrorSite::Resolver, EAI_NONAME, kWsaHostNotFound},
#ifdef EAI_NODATA
    {ErrorSite::Resolver, EAI_NODATA, kWsaHostNotFound},
#endif
    {ErrorSite::Resolver, EAI_AGAIN, kWsaTryAgain},

    {ErrorSite::KernelObject, ENOENT, kErrFileNotFound},
    {ErrorSite::KernelObject, EACCES, kErrAccessDenied},
    {ErrorSite::KernelObject, EPERM, kErrAccessDenied},
    {ErrorSite::KernelObject, EEXIST, kErrAlreadyExists},
    {ErrorSite::KernelObject, EBADF, kErrInvalidHandle},
    {ErrorSite::KernelObject, ETIMEDOUT, kErrWaitTimeout},

    {ErrorSite::Thread, EAGAIN, kErrNotEnoughMemory},
    {ErrorSite::Thread, ENOMEM, kErrNotEnoughMemory},
    {ErrorSite::Thread, EPERM, kErrAccessDenied},
    {ErrorSite::Thread, EINVAL, kErrInvalidParameter},

    {ErrorSite::File, ENOENT, kErrFileNotFound},
    {ErrorSite::File, ENOTDIR, kErrPathNotFound},
    {ErrorSite::File, EACCES, kErrAccessDenied},
    {ErrorSite::File, EPERM, kErrAccessDenied},
    {ErrorSite::File, EINVAL, kErrInvalidParameter},
    {ErrorSite::File, EEXIST, kErrAlreadyExists},
    {ErrorSite::File, ENAMETOOLONG, kErrFilenameExcedRange},
};

} // namespace

// Both the site and the value must match, and there is no fallback to another site's rows: EACCES
// is mapped at SocketCall, KernelObject and File, but at Thread it comes back unchanged. The
// caller has to pass the error value itself, since errno is not read here.
uint32_t to_windows_error(int err, ErrorSite site) {
    for (const ErrorMapping& m : kErrorMappings)
        if (m.site == site && m.err == err)
            return m.code;
    // Zero has no row, so success stays 0. An unmapped errno keeps its Linux number, for example
    // EINVAL at KernelObject returns 22. A negative value wraps to a large unsigned one: -4
    // becomes 4294967292.
    return static_cast<uint32_t>(err);
}

// Takes Windows numbers, so an errno goes through to_windows_error() first. The named constants
// and the literal numbers share one switch, where two equal labels do not compile; a new case must
// therefore have a value that is not listed yet, under either form.
std::string system_error_text(uint32_t code) {
    switch (code) {
    case 0:
        return "The operation completed successfully.";
    case kErrFileNotFound:
        return "The system cannot find the file specified.";
    case 3:
        return "The system cannot find the path specified.";
    case kErrAccessDenied:
        return "Access is denied.";
    case 6:
        return "The handle is invalid.";
    case 8:
        return "Not enough memory resources are available to process this command.";
    case 87:
        return "The parameter is incorrect.";
    case kErrNetnameDeleted:
        return "The specified network name is no longer available.";
    case kErrSemTimeout:
        return "The semaphore timeout period has expired.";
    case kErrAlreadyExists:
        return "Cannot create a file when that file already exists.";
    case 206:
        return "The filename or extension is too long.";
    case kErrWaitTimeout:
        return "The wait operation timed out.";
    case kErrNotOwner:
        return "Attempt to release mutex not owned by caller.";
    case kErrOperationAborted:
        return "The I/O operation has been aborted because of either a thread exit or an "
               "application request.";
    case 1052:
        return "The requested control is not valid for this service.";
    case 1053:
        return "The service did not respond to the start or control request in a timely fashion.";
    case 1056:
        return "An instance of the service is already running.";
    case 1060:
        return "The specified service does not exist as an installed service.";
    case 1062:
        return "The service has not been started.";
    case 1063:
        return "The service process could not connect to the service controller.";
    case 1066:
        return "The service has returned a service-specific error code.";
    case 1073:
        return "The specified service already exists.";
    case kErrConnectionRefused:
        return "The remote computer refused the network connection.";
    case kErrNetworkUnreachable:
        return "The network location cannot be reached.";
    // Same sentence as for kErrNetworkUnreachable: the text alone does not tell the two apart,
    // only the code does.
    case kErrHostUnreachable:
        return "The network location cannot be reached.";
    case kErrConnectionAborted:
        return "The network connection was aborted by the local system.";
    case kWsaEacces:
        return "An attempt was made to access a socket in a way forbidden by its access "
               "permissions.";
    case kWsaEmfile:
        return "Too many open sockets.";
    case kWsaEaddrinuse:
        return "Only one usage of each socket address (protocol/network address/port) is "
               "normally permitted.";
    case kWsaEaddrnotavail:
        return "The requested address is not valid in its context.";
    case 10054:
        return "An existing connection was forcibly closed by the remote host.";
    case kWsaEconnrefused:
        return "No connection could be made because the target machine actively refused it.";
    case kWsaHostNotFound:
        return "No such host is known.";
    case kWsaTryAgain:
        return "This is usually a temporary error during hostname resolution and means that "
               "the local server did not receive a response from an authoritative server.";
    }
    // Keeps the number visible when no case matches: 22 gives "Unknown error 22.", so the result
    // is never empty.
    return "Unknown error " + std::to_string(code) + ".";
}

} // namespace platform
