// Executors: where the library's asynchronous work runs.
//
// Two kinds of threads serve the whole process:
//
// - I/O threads (a few) run one asio::io_context. Socket completions and timer
//   expiries land there. A handler on an I/O thread does its small bookkeeping
//   (claim the message, update the handle) and hands everything else to the
//   work pool with submit(); it never blocks for long, since every other
//   socket of the process waits behind it.
//
// - Workers run submitted work items in FIFO order. The pool keeps about as
//   many runnable workers as the machine has cores (core_workers()): a
//   submission hands the item to a worker that watches the queue for a
//   moment after its last item, else wakes an idle worker, or starts one
//   while fewer than core_workers() exist; otherwise the item waits for a worker to end its
//   item. Work items may block for long (context locks, agent starts, the
//   device lock), so the pool still grows when work waits: a small monitor
//   thread looks at the queue every few milliseconds, and when the oldest item
//   has waited longer than a short delay with no worker free, it counts the
//   workers held in one item for longer than that delay as blocked and starts
//   new workers until core_workers() can run again, up to kMaxWorkers. Short
//   items thus keep the pool at about core_workers() (a worker only counts as
//   blocked when its item has run longer than the delay), and work that blocks
//   every worker gets a new one within a few tens of milliseconds, so waiting
//   work cannot deadlock the pool while it is below its cap. A worker is never
//   retired while the process runs (a thread that ended would abandon what it
//   owns, such as a lock taken on it).
//
// Nothing starts during static construction: the I/O threads start at the
// first call of io_context() (platform/internal/io_context.h, the layer's own), the first worker
// and the monitor at the first submission. Call shutdown() at the end of main, after the program
// has stopped its own long-running work (accept loops, cleaners).
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Upper bound of the work pool; beyond it, work waits in the queue.
constexpr unsigned kMaxWorkers = 512;
// Number of runnable workers the pool aims at: the number of cores (at least
// 2). Beyond it, workers are only added for work that waits while the others
// are held in long items.
unsigned core_workers();
// Number of threads that run the io_context.
constexpr unsigned kIoThreads = 2;
// Windows number given for a refused submission (ERROR_NOT_ENOUGH_MEMORY).
constexpr uint32_t kErrNotEnoughMemory = 8;

// Queues one work item for the work pool (stands in for
// TrySubmitThreadpoolCallback). True when the item was queued; it then runs
// exactly once on a worker. False when the pool refused it (no worker could be
// started for it, the test hook below, or shutdown() is running): the item was
// not queued and will not run, and *error (when given) receives the Windows
// number of the refusal. Callable from any thread, including I/O threads and
// work items.
bool submit(std::function<void()> work, uint32_t* error = nullptr);

// Runs a long-running loop on a thread of its own (the accept loop may use it
// instead of a work item). The thread is joined by shutdown(), so the loop must
// end when the program stops it. False (and *error) when no thread could be
// started.
bool run_dedicated(std::function<void()> loop, uint32_t* error = nullptr);

// Stands in for CallbackMayRunLong: a hint from a work item that it will block
// for long. The monitor notices blocked workers by itself (every completion
// gives this hint, so it cannot count as blocked), so nothing is needed.
inline void callback_may_run_long() {}

// True on a worker of the pool, on one of the I/O threads.
bool on_worker_thread();
bool on_io_thread();

// Ends the executors: stops every running timer (platform/timer.h) and wait
// timeout (platform/wait.h), lets the I/O threads finish the handlers that are
// ready (then stops the io_context), lets the workers finish the queued work,
// and joins the workers, the monitor and dedicated threads. Waits at most timeout_ms for
// each of those steps; true when everything ended in time. A thread that did
// not end in time is detached and left running (it keeps serving the queue).
// Afterwards the layer is as before its first use: a later call starts it
// again (tests rely on this).
bool shutdown(uint32_t timeout_ms = 30000);

// Counters, for tests and diagnostics.
struct PoolStats {
    unsigned workers;    // started and not ended
    unsigned idle;       // waiting for work
    unsigned queued;     // items not yet taken by a worker
    unsigned io_threads; // I/O threads running the io_context
};
PoolStats pool_stats();

namespace test {
// The next n calls of submit() are refused (with kErrNotEnoughMemory), so that
// the callers' retry and refusal paths can be tested. 0 clears the hook.
void fail_next_submissions(unsigned n);
// While paused, workers take no work from the queue (submissions are still
// accepted), so that tests can hold work in the queued state.
void pause_workers(bool paused);
// Waits until no item is queued or running (workers that watch the queue or
// sleep count as quiet), at most timeout_ms. Woken by the worker that ends the
// last item, so a caller that drives work item by item waits no longer than
// the work takes. True when the pool was quiet; an item queued by another
// thread at that moment may of course start right after.
bool wait_quiet(uint32_t timeout_ms);
// Waits until the I/O threads have finished every handler queued before the
// call (a cancelled timer's included, with what it captured released): one
// handler per I/O thread is queued behind them and all of them must meet. At
// most timeout_ms; true when they met, or when no I/O thread runs.
bool wait_io_quiet(uint32_t timeout_ms);
} // namespace test

namespace detail {
// Internal posting for the timers and wait notifications of this layer: never
// refused by the test hook; when no worker can be started the item waits in
// the queue for a worker that is already there.
void post_internal(std::function<void()> work);
// Registration of the objects that shutdown() stops.
void register_stopper(void* key, std::function<void()> stop);
void unregister_stopper(void* key);
} // namespace detail

} // namespace platform
