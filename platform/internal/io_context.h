// The process's asio::io_context, for the platform layer's own sources (sockets,
// timers, waits) and its tests. Nothing above the platform layer includes this
// header: it reaches the workers through platform/threadpool.h,
// platform/tcp_socket.h, platform/timer.h and platform/wait.h.
#pragma once

#include "platform/threadpool.h"

#include <asio/io_context.hpp>

namespace platform {

// The process's io_context; the workers that run it start on the first call.
// Every asynchronous socket and timer of the process is created on it.
// Handlers run on the workers, which also run the work items: a handler that
// may block for long hands that work to submit().
asio::io_context& io_context();

// The io_context for a new socket: one of the socket lanes, in turn.
asio::io_context& socket_io_context();

namespace internal {

// Marks a callback of this layer that runs on a worker (a socket completion):
// while it lives, submit() and post_completion() on this thread fill the
// worker's run-next slot, and when the outermost scope ends the slot runs,
// right after the callback. Nothing on threads that are not workers.
class CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    void* worker_;
};

// Queues a completion of this layer: to the calling worker's run-next slot
// inside a callback, else to the shared queue. It never runs inside this call
// and is never refused.
void post_completion(WorkItem fn);

} // namespace internal

} // namespace platform
