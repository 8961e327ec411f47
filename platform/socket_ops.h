// Plain calls on a socket descriptor and IPv4 address texts, for code that
// holds a descriptor of its own rather than a TcpSocket. Results are 0 or a
// Windows number (platform/errors.h).
#pragma once

#include <cstdint>
#include <string>

struct sockaddr;
struct sockaddr_in;

namespace platform {

// Switches the descriptor to non-blocking mode.
uint32_t set_non_blocking(int fd);
// A later close resets the connection (SO_LINGER on, with a time of 0).
uint32_t set_abortive_close(int fd);
// Ends the sending direction (shutdown SHUT_WR).
uint32_t shutdown_send(int fd);
// Closes the descriptor.
uint32_t close_socket(int fd);

// The socket's own / its peer's address into out (16 bytes, zero-filled first).
uint32_t socket_local_address(int fd, sockaddr* out);
uint32_t socket_peer_address(int fd, sockaddr* out);

// The dotted IPv4 address ("127.0.0.1") and that with ":" and the port in
// decimal ("127.0.0.1:8080"); the port is read in network byte order. The one
// conversion of an address to text (address_host of tcp_socket.h gives this too).
std::string ipv4_host_text(const sockaddr_in& address);
std::string ipv4_address_text(const sockaddr_in& address);

// The texts of ipv4_address_text for the socket's own / its peer's address;
// "0.0.0.0:0" when the socket has none.
std::string socket_local_address_text(int fd);
std::string socket_peer_address_text(int fd);

// Resolves host to its first IPv4 address for a stream (or datagram) socket
// and port: 0 and *out (family, port and address; the rest zero), or the
// resolver's Windows number (11001 no such host, ...). out is zeroed first.
uint32_t resolve_ipv4(const std::string& host, unsigned port, bool stream, sockaddr_in* out);
// The dotted text of host's first IPv4 address: 0 and *dotted, or the
// resolver's Windows number.
uint32_t resolve_ipv4_text(const std::string& host, std::string* dotted);

} // namespace platform
