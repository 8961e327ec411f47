// Threads for work that waits for long: a listener that waits for the next
// request, a connection's watcher that waits for its peer's end, a read that
// waits for its peer's next message. Such waits may last as long as a
// connection, so they never run on the work pool (platform/threadpool.h),
// whose workers serve the completions, timers and notifications of every
// connection: many idle local connections must not starve them.
//
// Each item runs on a thread of its own kind; a thread that ends its item
// takes the next queued one or waits a moment for one, then ends. There is no
// cap but the system's: an item never waits for another item to end.
// platform::shutdown() lets idle threads end at once and joins them with the
// other long-running threads.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Runs work on a long-wait thread. False (and *error, the Windows number 8)
// when no thread could be started; the item then never runs.
bool submit_long_wait(std::function<void()> work, uint32_t* error = nullptr);

struct LongWaitStats {
    unsigned threads; // started and not ended
    unsigned busy;    // running an item
};
LongWaitStats long_wait_stats();

// True on a long-wait thread.
bool on_long_wait_thread();

} // namespace platform
