// Who owns a TCP socket of this machine: the kernel's socket-diagnostics
// interface names the user of every socket that a process holds, so a program
// can tell whether the other end of a loopback connection is a program of its
// own user, of root, or of somebody else.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The user id of the socket whose own address is local_host:local_port and
// whose peer is remote_host:remote_port (numeric IPv4 or IPv6 texts; an IPv4
// address also matches its IPv4-mapped IPv6 form and the other way round). For
// a connection of this process, pass the connection's peer as local and its
// own address as remote to learn who owns the other end.
//
// An owner is known only for a socket that a process still holds, in a state
// of an open connection. False, the owner unknown, for everything else: no
// such socket; a socket that its process has closed (orphaned, still sending
// or waiting for the last packets, or in TIME_WAIT), which the kernel lists
// with root's user id although nobody holds it any more; more than one match;
// texts that are no numeric address; or a kernel that cannot be asked.
bool tcp_socket_owner(const std::string& local_host, int local_port, const std::string& remote_host,
                      int remote_port, uint32_t* uid);

// Whether uid is this process's effective user or root.
bool is_own_or_root_uid(uint32_t uid);

} // namespace platform
