// Executors: where the library's asynchronous work runs.
//
// One pool of workers serves the whole process. Every worker runs the
// asio::io_context (socket completions, timer expiries) and the submitted
// work items alike, so a completion and the work it hands on usually run on
// the thread that received the completion, without waking another one:
//
// - A submit() made inside a callback (a socket completion of this layer or a
//   work item) goes to the calling worker's run-next slot, a small bounded
//   queue that the worker runs right after the callback returns. When the slot
//   is full, its items and the new one go to the shared queue in their order.
//   A submit() from any other thread goes to the shared queue, which every
//   idle worker serves.
// - A callback that holds its worker for long does not hold its slot: the
//   monitor (a small thread that looks at the workers every few milliseconds)
//   hands the slot of a worker found in the same callback twice in a row to
//   the shared queue, where another worker takes it.
// - The pool keeps about as many runnable workers as the machine has cores
//   (core_workers(), started at the first use). Work items may block for long
//   (context locks, agent starts, the device lock, the accept loop), so the
//   pool grows when work waits: when items have been queued for longer than a
//   short delay and fewer than core_workers() workers can run because the
//   others are held in one callback for longer than that delay, the monitor
//   starts workers until core_workers() can run again (at most one per queued
//   item, up to kMaxWorkers), and when every worker is held it starts one
//   more so that the sockets are still served. The workers it adds serve I/O
//   like the others. A worker that found nothing to do for kRetireAfterMs ends
//   while more than core_workers() workers exist: the pool shrinks back when
//   the load passes. Only an idle worker ends, never one inside a callback.
//
// Nothing starts during static construction: the workers and the monitor start
// at the first call of io_context() (platform/internal/io_context.h, the
// layer's own) or submit(). Call shutdown() at the end of main, after the
// program has stopped its own long-running work (accept loops, cleaners).
#pragma once

#include "platform/errors.h"

#include <cstdint>
#include <functional>

namespace platform {

// Upper bound of the work pool; beyond it, work waits in the queue.
constexpr unsigned kMaxWorkers = 512;
// Number of runnable workers the pool aims at: the number of cores (at least
// 2). Beyond it, workers are only added for work that waits while the others
// are held in long items.
unsigned core_workers();
// A worker beyond core_workers() that had nothing to do for this long ends.
constexpr unsigned kRetireAfterMs = 3000;
// A refused submission gives kErrNotEnoughMemory (errors.h).

// Queues one work item for the pool (stands in for
// TrySubmitThreadpoolCallback): to the calling worker's run-next slot when
// called inside a callback, else to the shared queue. True when the item was
// queued; it then runs exactly once on a worker, never inside this call. False when the pool
// refused it (no worker could be started for it, the test hook below, or shutdown() is running):
// the item was not queued and will not run, and *error (when given) receives the Windows number of
// the refusal. Callable from any thread, including I/O threads and work items.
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

// True on a worker of the pool; every worker also serves the io_context, so
// both are true on the same threads.
bool on_worker_thread();
bool on_io_thread();

// Ends the executors: stops every running timer (platform/timer.h) and wait
// timeout (platform/wait.h), lets the workers finish the queued work (and, for
// up to a second, the socket operations still pending), stops the io_context,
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
    unsigned io_threads; // threads running the io_context (the workers)
};
PoolStats pool_stats();

namespace test {
// The next n calls of submit() are refused (with kErrNotEnoughMemory), so that
// the callers' retry and refusal paths can be tested. 0 clears the hook.
void fail_next_submissions(unsigned n);
// While paused, workers take no work from the queue (submissions are still
// accepted), so that tests can hold work in the queued state.
void pause_workers(bool paused);
// Waits until no item or completion of this layer is queued, waits in a
// run-next slot or runs (what it captured released), at most timeout_ms.
// Woken by the worker that ends the last one, so a caller that drives work
// item by item waits no longer than the work takes. True when the pool was
// quiet; an item queued by another thread at that moment may of course start
// right after. Not from a worker.
bool wait_quiet(uint32_t timeout_ms);
// Waits until the workers have finished every handler queued on the
// io_context before the call (a cancelled timer's included, with what it
// captured released, and the run-next slot it filled): one handler per worker
// is queued behind them and all of them must meet, a worker started meanwhile
// included. At most timeout_ms; true when they met, or when no worker runs.
// Not from a worker (it could not meet the others).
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
