#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace platform {

uint32_t to_windows_error(int err, ErrorSite site) {
    switch (site) {
    case ErrorSite::Completion:
        switch (err) {
        case ECONNRESET:
        case EPIPE:
            return kErrNetnameDeleted;
        case ECANCELED:
            return kErrOperationAborted;
        case ECONNREFUSED:
            return kErrConnectionRefused;
        case ETIMEDOUT:
            return kErrSemTimeout;
        case EHOSTUNREACH:
            return kErrHostUnreachable;
        case ENETUNREACH:
            return kErrNetworkUnreachable;
        case ECONNABORTED:
            return kErrConnectionAborted;
        }
        break;
    case ErrorSite::SocketCall:
        switch (err) {
        case EADDRINUSE:
            return kWsaEaddrinuse;
        case EACCES:
            return kWsaEacces;
        case EADDRNOTAVAIL:
            return kWsaEaddrnotavail;
        case EMFILE:
        case ENFILE:
            return kWsaEmfile;
        case ECONNREFUSED:
            return kWsaEconnrefused;
        }
        break;
    case ErrorSite::Resolver:
        switch (err) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return kWsaHostNotFound;
        case EAI_AGAIN:
            return kWsaTryAgain;
        }
        break;
    case ErrorSite::KernelObject:
        switch (err) {
        case ENOENT:
            return kErrFileNotFound;
        case EACCES:
        case EPERM:
            return kErrAccessDenied;
        case EEXIST:
            return kErrAlreadyExists;
        case EBADF:
            return kErrInvalidHandle;
        case ETIMEDOUT:
            return kErrWaitTimeout;
        }
        break;
    case ErrorSite::Thread:
        switch (err) {
        case EAGAIN:
        case ENOMEM:
            return kErrNotEnoughMemory;
        case EPERM:
            return kErrAccessDenied;
        case EINVAL:
            return kErrInvalidParameter;
        }
        break;
    case ErrorSite::File:
        switch (err) {
        case ENOENT:
            return kErrFileNotFound;
        case ENOTDIR:
            return kErrPathNotFound;
        case EACCES:
        case EPERM:
            return kErrAccessDenied;
        case EINVAL:
            return kErrInvalidParameter;
        case EEXIST:
            return kErrAlreadyExists;
        case ENAMETOOLONG:
            return kErrFilenameExcedRange;
        }
        break;
    }
    return static_cast<uint32_t>(err);
}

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
    return "Unknown error " + std::to_string(code) + ".";
}

} // namespace platform
