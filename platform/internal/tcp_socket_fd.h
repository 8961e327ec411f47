// The descriptor under a platform::TcpSocket, for the platform layer and its
// tests only (socket options, diagnostics). Code above the layer works through
// TcpSocket's operations.
#pragma once

#include "platform/tcp_socket.h"

namespace platform::internal {

// The descriptor; -1 once the socket is closed.
int native_handle(const TcpSocket& socket);

} // namespace platform::internal
