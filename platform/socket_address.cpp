#include "platform/tcp_socket.h"

#include <arpa/inet.h>

namespace platform {

std::string address_host(const SocketAddress& address) {
    char host[INET_ADDRSTRLEN] = "0.0.0.0";
    if (!::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host))
        return "0.0.0.0";
    return host;
}

uint16_t address_port(const SocketAddress& address) {
    return ntohs(address.sin_port);
}

} // namespace platform
