// The process's asio::io_context, for the platform layer's own sources (sockets,
// timers, waits) and its tests. Nothing above the platform layer includes this
// header: it reaches the I/O threads through platform/threadpool.h,
// platform/tcp_socket.h, platform/timer.h and platform/wait.h.
#pragma once

#include <asio/io_context.hpp>

namespace platform {

// The process's io_context; its I/O threads start on the first call. Every
// asynchronous socket and timer of the process is created on it. Completion
// handlers must not block: hand long work to submit().
asio::io_context& io_context();

} // namespace platform
