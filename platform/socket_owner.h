// Who owns a TCP socket of this machine: the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6) name the user of every socket, so a
// program can tell whether the other end of a loopback connection is a program
// of its own user, of root, or of somebody else.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The user id of the live socket whose own address is local_host:local_port and
// whose peer is remote_host:remote_port (numeric IPv4 or IPv6 texts; an IPv4
// address also matches its IPv4-mapped IPv6 form). For a connection of this
// process, pass the connection's peer as local and its own address as remote
// to learn who owns the other end. False when no such socket is found, and
// also for one in TIME_WAIT, which the tables show without its owner.
bool tcp_socket_owner(const std::string& local_host, int local_port, const std::string& remote_host,
                      int remote_port, uint32_t* uid);

// Whether uid is this process's effective user or root.
bool is_own_or_root_uid(uint32_t uid);

} // namespace platform
