/*
 * Wraps descriptor calls and IPv4 lookups so that failures come back as Windows numbers and
 * success as 0. Errors of socket calls pass through errno and socket_error, while the resolver's
 * own codes are translated separately. The functions that return text have no status: they build
 * on the address calls and format whatever those left in a zeroed structure.
 */
#include "platform/socket_ops.h"

#include "platform/errors.h"
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Reads errno, so it has to run directly after the failed call, before another call can overwrite
// it.
uint32_t socket_error() {
    return to_windows_error(errno, ErrorSite::SocketCall);
}

} // namespace

uint32_t set_non_blocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return socket_error();
    return 0;
}

uint32_t set_abortive_close(int fd) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        return socket_error();
    return 0;
}

uint32_t shutdown_send(int fd) {
    if (::shutdown(fd, SHUT_WR) != 0)
        return socket_error();
    return 0;
}

uint32_t close_socket(int fd) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(fd) != 0 && errno != EINTR)
        return socket_error();
    return 0;
}

uint32_t socket_local_address(int fd, sockaddr* out) {
    static_assert(sizeof(sockaddr) == 16, "the address area is 16 bytes");
    if (!out)
        return kWsaEinval;
    std::memset(out, 0, sizeof(sockaddr));
    // On input this is the room in out, so the kernel writes at most 16 bytes and cuts a longer
    // address short.
    socklen_t len = sizeof(sockaddr);
    if (::getsockname(fd, out, &len) != 0)
        return socket_error();
    return 0;
}

uint32_t socket_peer_address(int fd, sockaddr* out) {
    if (!out)
        return kWsaEinval;
    std::memset(out, 0, sizeof(sockaddr));
    socklen_t len = sizeof(sockaddr);
    if (::getpeername(fd, out, &len) != 0)
        return socket_error();
    return 0;
}

std::string ipv4_host_text(const sockaddr_in& address) {
    char host[INET_ADDRSTRLEN] = "0.0.0.0";
    if (!::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host))
        return "0.0.0.0";
    return host;
}

std::string ipv4_address_text(const sockaddr_in& address) {
    return ipv4_host_text(address) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string socket_local_address_text(int fd) {
    sockaddr_in a{};
    // The status is ignored because a failed call leaves the structure zeroed, and that still
    // formats as a valid text.
    socket_local_address(fd, reinterpret_cast<sockaddr*>(&a));
    return ipv4_address_text(a);
}

std::string socket_peer_address_text(int fd) {
    sockaddr_in a{};
    socket_peer_address(fd, reinterpret_cast<sockaddr*>(&a));
    return ipv4_address_text(a);
}

uint32_t resolve_ipv4(const std::string& host, unsigned port, bool stream, sockaddr_in* out) {
    if (!out)
        return kWsaEinval;
    std::memset(out, 0, sizeof *out);
    // Port 65535 passes and 65536 is refused here, before any lookup; out is already zeroed by
    // then.
    if (port > 0xFFFF)
        return kWsaEinval;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM only says that the cause is in errno; other codes belong to the resolver's
        // own numbering and need the other translation.
        if (rc == EAI_SYSTEM)
            return socket_error();
        return to_windows_error(rc, ErrorSite::Resolver);
    }
    // Stays the result when the lookup succeeds but its list holds no usable IPv4 entry.
    uint32_t result = kWsaHostNotFound;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            out->sin_family = AF_INET;
            out->sin_port = in->sin_port;
            out->sin_addr = in->sin_addr;
            result = 0;
            break;
        }
    }
    ::freeaddrinfo(list);
    return result;
}

uint32_t resolve_ipv4_text(const std::string& host, std::string* dotted) {
    sockaddr_in a{};
    // Port 0 is only a filler, since the text leaves the port out. On failure *dotted keeps its
    // old value.
    uint32_t rc = resolve_ipv4(host, 0, true, &a);
    if (rc == 0 && dotted)
        *dotted = ipv4_host_text(a);
    return rc;
}

} // namespace platform
