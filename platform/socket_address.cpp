/*
 * Reads a socket address as dotted host text and as a port in host byte order.
 */
#include "platform/tcp_socket.h"

#include "platform/socket_ops.h"

#include <arpa/inet.h>

namespace platform {

std::string address_host(const SocketAddress& address) {
    return ipv4_host_text(address);
}

uint16_t address_port(const SocketAddress& address) {
    return ntohs(address.sin_port);
}

} // namespace platform
