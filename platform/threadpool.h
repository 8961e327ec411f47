// Executors: where the library's asynchronous work runs.
//
// One pool of workers serves the whole process. The workers of the shared
// queue run the shared asio::io_context (timer expiries, wait timeouts) and
// the submitted work items; the sockets are spread, in turn as they are made,
// over socket lanes (as many as core_workers()), each an io_context of its own
// run by one worker of its own. A socket's completions thus run on the thread
// that waited for them, and the work they hand on follows on that thread,
// without a lock or a wake-up shared with the other lanes:
//
// - A lane whose every worker has been held in one callback for a short delay
//   gets one more from the monitor, so that its other sockets are still
//   served; a lane worker beyond the first that found nothing to do for
//   kRetireAfterMs ends.
// - A submit() made inside a callback (a socket completion of this layer or a
//   work item) goes to the calling worker's run-next slot, a small bounded
//   queue that the worker runs right after the callback returns. When the slot
//   is full, its items and the new one go to the shared queue in their order.
//   A submit() from any other thread goes to the shared queue, which every
//   idle worker serves.
// - A callback that holds its worker for long does not hold its slot: the
//   monitor (a small thread that looks at the workers when a callback begins
//   and then every few milliseconds while one is young) hands the slot of a
//   worker found in the same callback twice in a row to the shared queue,
//   where another worker takes it.
// - Idle, nothing wakes: the workers wait for their io_context without a time
//   limit (an extra worker, which may retire, for kRetireAfterMs), and the
//   monitor rests until a callback begins or work is queued, also while its
//   only callbacks are ones it has already seen held for long (a loop that
//   waits for connections, a lock).
// - The pool keeps about as many runnable workers as the machine has cores
//   (core_workers(), started at the first use). Work items may block for long
//   (context locks, agent starts, the device lock, the accept loop), so the
//   pool grows when work waits: when items have been queued for longer than a
//   short delay and fewer than core_workers() workers can run because the
//   others are held in one callback for longer than that delay, the monitor
//   starts workers until core_workers() can run again (at most one per queued
//   item, up to kMaxWorkers), and when every worker is held it starts one
//   more so that timers and the queue are still served. A worker that found
//   nothing to do for kRetireAfterMs ends while more than core_workers()
//   workers exist: the pool shrinks back when the load passes. Only an idle
//   worker ends, never one inside a callback.
//
// Nothing starts during static construction: the workers and the monitor start
// at the first call of io_context() (platform/internal/io_context.h, the
// layer's own) or submit(). Call shutdown() at the end of main, after the
// program has stopped its own long-running work (accept loops, cleaners).
#pragma once

#include "platform/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

// A queued callable without arguments, like std::function<void()> but only
// movable and with room for a larger capture: one of up to kInlineBytes (that
// moves without throwing) is held in place, so that handing a completion to
// its work item allocates nothing. A larger one lives on the heap.
class WorkItem {
public:
    static constexpr std::size_t kInlineBytes = 56;

    WorkItem() noexcept = default;
    WorkItem(std::nullptr_t) noexcept {}
    template <class F, class D = std::decay_t<F>,
              std::enable_if_t<!std::is_same_v<D, WorkItem> && std::is_invocable_v<D&>, int> = 0>
    WorkItem(F&& f) {
        if constexpr (kInline<D>) {
            ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
            ops_ = &kInlineOps<D>;
        } else {
            D* held = new D(std::forward<F>(f));
            std::memcpy(storage_, &held, sizeof held);
            ops_ = &kHeapOps<D>;
        }
    }
    WorkItem(WorkItem&& other) noexcept { take(other); }
    WorkItem& operator=(WorkItem&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;
    ~WorkItem() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    // Runs it; an empty one throws std::bad_function_call.
    void operator()() {
        if (!ops_)
            throw std::bad_function_call();
        ops_->invoke(storage_);
    }
    // Destroys what it holds (its captures), leaving it empty.
    void reset() noexcept {
        if (ops_ && ops_->destroy)
            ops_->destroy(storage_);
        ops_ = nullptr;
    }

private:
    // move and destroy are null for a capture that is copied byte for byte and
    // needs no destruction (the common case: pointers and numbers).
    struct Ops {
        void (*invoke)(void* self);
        void (*move)(void* to, void* from) noexcept; // constructs to, destroys from
        void (*destroy)(void* self) noexcept;
    };

    template <class D>
    static constexpr bool
        kInline = sizeof(D) <= kInlineBytes &&
                  alignof(D) <= alignof(void*) && std::is_nothrow_move_constructible_v<D>;
    template <class D>
    static constexpr bool kPlain =
        std::is_trivially_copyable_v<D>&& std::is_trivially_destructible_v<D>;

    template <class D> static void invokeInline(void* self) { (*static_cast<D*>(self))(); }
    template <class D> static void moveInline(void* to, void* from) noexcept {
        ::new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
    }
    template <class D> static void destroyInline(void* self) noexcept {
        static_cast<D*>(self)->~D();
    }
    template <class D> static D* heldOnHeap(void* self) {
        D* held;
        std::memcpy(&held, self, sizeof held);
        return held;
    }
    template <class D> static void invokeHeap(void* self) { (*heldOnHeap<D>(self))(); }
    template <class D> static void destroyHeap(void* self) noexcept { delete heldOnHeap<D>(self); }

    template <class D>
    static constexpr Ops kInlineOps{&invokeInline<D>, kPlain<D> ? nullptr : &moveInline<D>,
                                    kPlain<D> ? nullptr : &destroyInline<D>};
    template <class D> static constexpr Ops kHeapOps{&invokeHeap<D>, nullptr, &destroyHeap<D>};

    void take(WorkItem& other) noexcept {
        ops_ = other.ops_;
        if (!ops_)
            return;
        if (ops_->move)
            ops_->move(storage_, other.storage_);
        else
            std::memcpy(storage_, other.storage_, kInlineBytes);
        other.ops_ = nullptr;
    }

    alignas(void*) unsigned char storage_[kInlineBytes];
    const Ops* ops_ = nullptr;
};

// Upper bound of the work pool; beyond it, work waits in the queue.
constexpr unsigned kMaxWorkers = 512;
// Number of runnable workers the pool aims at, and of socket lanes: the
// number of processors the process may run on when the pool starts (at least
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
bool submit(WorkItem work, uint32_t* error = nullptr);

// Runs a long-running loop on a thread of its own (the accept loop may use it
// instead of a work item). The thread is joined by shutdown(), so the loop must
// end when the program stops it. False (and *error) when no thread could be
// started.
bool run_dedicated(std::function<void()> loop, uint32_t* error = nullptr);

// Stands in for CallbackMayRunLong: a hint from a work item that it will block
// for long. The monitor notices blocked workers by itself (every completion
// gives this hint, so it cannot count as blocked), so nothing is needed.
inline void callback_may_run_long() {}

// True on a worker of the pool; every worker also serves an io_context, so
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
    unsigned workers;      // of the shared queue, started and not ended
    unsigned idle;         // of those, waiting for work
    unsigned queued;       // items not yet taken by a worker
    unsigned io_threads;   // threads running an io_context: every worker
    unsigned lane_workers; // of those, the workers of the socket lanes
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
// Woken by every worker that ends one while it waits, so a caller that drives
// work item by item waits no longer than the work takes. True when the pool was
// quiet; an item queued by another thread at that moment may of course start
// right after. Not from a worker.
bool wait_quiet(uint32_t timeout_ms);
// The looks the monitor has taken at the workers since the process started.
uint64_t monitor_looks();
// Waits until the workers have finished every handler queued on the
// io_contexts (the shared one and the lanes') before the call (a cancelled
// timer's included, with what it captured released, and the run-next slot it
// filled): one handler per worker is queued behind them on the io_context it
// runs and all of them must meet, a worker started meanwhile included. At
// most timeout_ms; true when they met, or when no worker runs. Not from a
// worker (it could not meet the others).
bool wait_io_quiet(uint32_t timeout_ms);
} // namespace test

namespace detail {
// Internal posting for the timers and wait notifications of this layer: never
// refused by the test hook; when no worker can be started the item waits in
// the queue for a worker that is already there.
void post_internal(WorkItem work);
// Registration of the objects that shutdown() stops.
void register_stopper(void* key, std::function<void()> stop);
void unregister_stopper(void* key);
} // namespace detail

} // namespace platform
