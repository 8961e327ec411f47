#include "platform/threadpool.h"
#include "platform/internal/io_context.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a queued item may wait, with every worker busy, before the monitor
// looks for workers held in long items; also the monitor's period.
constexpr std::chrono::milliseconds kStarveDelay{10};
// A worker that ends an item and finds the queue empty watches it this long
// before it sleeps, so that the next item needs no wake-up; at most
// kMaxSpinners workers do so at a time.
constexpr std::chrono::microseconds kSpin{50};
constexpr unsigned kMaxSpinners = 2;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

thread_local bool t_worker = false;
thread_local bool t_io = false;

void name_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

unsigned compute_core_workers() {
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 2u, kMaxWorkers);
}

void run_guarded(std::function<void()>& fn, const char* what) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unhandled exception in %s: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "unhandled exception in %s\n", what);
    }
}

// All state lives in one object that is created on first use and never
// destroyed, so that objects destroyed after main (static sockets, timers) still
// find it.
struct Executors {
    // ---- I/O threads
    std::mutex io_m;
    std::condition_variable io_cv;
    asio::io_context io{static_cast<int>(kIoThreads)};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> io_threads;
    unsigned io_running = 0; // io threads inside run()
    bool io_started = false;

    // ---- work pool
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    // What the monitor knows of a worker; kept for every worker that has not
    // ended, detached ones included.
    struct Slot {
        bool busy = false;
        Clock::time_point since; // when the item it runs was taken
    };
    struct Item {
        std::function<void()> fn;
        Clock::time_point queued_at;
    };
    std::mutex m;
    std::condition_variable cv;       // workers wait for work here
    std::condition_variable exit_cv;  // shutdown waits for workers here
    std::condition_variable quiet_cv; // test::wait_quiet waits here
    std::deque<Item> queue;
    std::map<uint64_t, Worker> workers; // joinable workers by serial
    std::map<uint64_t, Slot> slots;     // every worker that has not ended, by serial
    uint64_t next_serial = 1;
    unsigned live = 0;                  // workers started and not ended (detached ones included)
    unsigned idle = 0;                  // workers waiting on cv
    unsigned wakes = 0;                 // notifications sent to idle workers and not yet taken
    unsigned spinning = 0;              // workers watching the queue before they sleep
    unsigned spin_claims = 0;           // queued items that a spinning worker is to take
    unsigned running = 0;               // items taken by a worker and not yet ended
    unsigned quiet_waiters = 0;         // callers in test::wait_quiet
    std::atomic<std::size_t> queued{0}; // queue.size(), for spinning workers
    bool stopping = false;
    bool paused = false;
    unsigned fail_next = 0;

    // ---- starvation monitor
    std::condition_variable mon_cv;
    std::thread monitor;
    bool mon_running = false;
    bool mon_sleeping = false; // waiting without a bound for the next submission
    bool mon_stop = false;
    uint64_t submissions = 0;

    // ---- dedicated threads
    std::map<uint64_t, Worker> dedicated;
    unsigned dedicated_live = 0;

    // ---- objects stopped by shutdown
    std::mutex stop_m;
    std::map<void*, std::function<void()>> stoppers;

    void start_io_locked() {
        if (io_started)
            return;
        io.restart();
        guard.emplace(io.get_executor());
        io_started = true;
        for (unsigned i = 0; i < kIoThreads; ++i) {
            ++io_running;
            io_threads.emplace_back([this] {
                t_io = true;
                name_thread("vo-io");
                for (;;) {
                    try {
                        io.run();
                        break;
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "unhandled exception on an I/O thread: %s\n",
                                     e.what());
                    }
                }
                std::lock_guard<std::mutex> lk(io_m);
                --io_running;
                io_cv.notify_all();
            });
        }
    }

    // Starts one worker; m is held. False when the thread could not be made.
    bool start_worker_locked(uint32_t* error) {
        uint64_t serial = next_serial++;
        Slot* slot = &slots[serial];
        try {
            Worker& w = workers[serial];
            w.thread = std::thread([this, serial, slot] { worker_main(serial, *slot); });
        } catch (const std::system_error&) {
            workers.erase(serial);
            slots.erase(serial);
            if (error)
                *error = kErrNotEnoughMemory;
            return false;
        }
        ++live;
        return true;
    }

    // Finds a worker for a queued item: a spinning one, or else an idle one
    // unless enough are on their way already; m is held. *wake tells the
    // caller to notify cv (after unlocking). False when no worker is free.
    bool claim_worker_locked(bool* wake) {
        *wake = false;
        if (spinning > spin_claims) {
            ++spin_claims;
            return true;
        }
        if (idle > wakes) {
            *wake = true;
            ++wakes;
            return true;
        }
        return false;
    }

    // Watches the queue for a moment without the lock; lk is held on entry
    // and on return.
    void spin(std::unique_lock<std::mutex>& lk) {
        ++spinning;
        lk.unlock();
        const Clock::time_point end = Clock::now() + kSpin;
        for (unsigned i = 0; queued.load(std::memory_order_relaxed) == 0; ++i) {
            cpu_relax();
            if (i % 64 == 63 && Clock::now() >= end)
                break;
        }
        lk.lock();
        --spinning;
        if (spin_claims > 0)
            --spin_claims;
    }

    void worker_main(uint64_t serial, Slot& slot) {
        t_worker = true;
        name_thread("vo-work");
        std::unique_lock<std::mutex> lk(m);
        bool may_spin = false;
        for (;;) {
            if (may_spin && queue.empty() && !paused && !stopping && spinning < kMaxSpinners) {
                may_spin = false;
                spin(lk);
                continue;
            }
            while ((queue.empty() || paused) && !stopping) {
                ++idle;
                cv.wait(lk);
                --idle;
                if (wakes > 0)
                    --wakes;
            }
            if (queue.empty())
                break; // stopping and nothing left
            std::function<void()> fn = std::move(queue.front().fn);
            queue.pop_front();
            queued.store(queue.size(), std::memory_order_relaxed);
            // Items queued while this worker was on its way get a worker of
            // their own.
            bool wake = false;
            if (!queue.empty() && !paused)
                claim_worker_locked(&wake);
            slot.busy = true;
            slot.since = Clock::now();
            ++running;
            lk.unlock();
            if (wake)
                cv.notify_one();
            run_guarded(fn, "a work item");
            fn = nullptr; // destroy what the item captured before taking the lock
            lk.lock();
            slot.busy = false;
            --running;
            if (quiet_waiters > 0 && running == 0 && queue.empty())
                quiet_cv.notify_all();
            may_spin = true;
        }
        --live;
        slots.erase(serial);
        auto it = workers.find(serial);
        if (it != workers.end())
            it->second.done = true;
        exit_cv.notify_all();
    }

    // Queues fn; m is held. An idle worker is woken for it; when none is free
    // and fewer than core_workers() workers run, one is started; otherwise the
    // item waits for a worker that ends its item, and the monitor adds one when
    // it waits too long. *wake tells the caller to notify cv, *wake_monitor to
    // notify mon_cv (after unlocking).
    bool enqueue_locked(std::function<void()>& fn, bool refusable, uint32_t* error, bool* wake,
                        bool* wake_monitor) {
        queue.push_back(Item{std::move(fn), Clock::now()});
        queued.store(queue.size(), std::memory_order_relaxed);
        ++submissions;
        if (!claim_worker_locked(wake) && live < core_workers() && !start_worker_locked(error)) {
            if (refusable) {
                fn = std::move(queue.back().fn);
                queue.pop_back();
                queued.store(queue.size(), std::memory_order_relaxed);
                return false;
            }
            // The item waits for a worker that is already there.
            if (live == 0)
                std::fprintf(stderr, "no worker thread could be started\n");
        }
        *wake_monitor = start_monitor_locked();
        return true;
    }

    // Makes sure the monitor runs and looks at the queue; m is held. True when
    // the caller must notify mon_cv.
    bool start_monitor_locked() {
        if (mon_running) {
            if (!mon_sleeping)
                return false;
            mon_sleeping = false;
            return true;
        }
        if (mon_stop)
            return false; // shutdown is ending it; the next submission starts it again
        try {
            monitor = std::thread([this] { monitor_main(); });
        } catch (const std::system_error&) {
            return false; // tried again at the next submission
        }
        mon_running = true;
        return false;
    }

    // Adds workers while queued work starves: when the oldest item has waited
    // kStarveDelay with no worker idle, and fewer than core_workers() workers
    // can run because the others are held in items taken kStarveDelay ago or
    // earlier (blocked, or long), workers are started until that many can run
    // again (at most one per queued item, up to kMaxWorkers).
    void monitor_main() {
        name_thread("vo-pool");
        std::unique_lock<std::mutex> lk(m);
        uint64_t seen = submissions;
        while (!mon_stop) {
            const Clock::time_point now = Clock::now();
            if (!queue.empty() && !paused && idle == 0 &&
                now - queue.front().queued_at >= kStarveDelay) {
                unsigned held = 0;
                for (const auto& [serial, slot] : slots)
                    if (slot.busy && now - slot.since >= kStarveDelay)
                        ++held;
                unsigned runnable = live - std::min(held, live);
                std::size_t started = 0;
                while (runnable < core_workers() && live < kMaxWorkers && started < queue.size() &&
                       start_worker_locked(nullptr)) {
                    ++runnable;
                    ++started;
                }
            }
            if (queue.empty() && submissions == seen) {
                // Nothing happened for a whole period: sleep until the next
                // submission.
                mon_sleeping = true;
                mon_cv.wait(lk, [&] { return !mon_sleeping || mon_stop; });
                mon_sleeping = false;
            } else {
                seen = submissions;
                mon_cv.wait_for(lk, kStarveDelay, [&] { return mon_stop; });
            }
        }
    }
};

Executors& ex() {
    static Executors* e = new Executors; // never destroyed, see above
    return *e;
}

template <class Pred>
bool wait_until_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                    uint32_t timeout_ms, Pred pred) {
    return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred);
}

} // namespace

asio::io_context& io_context() {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.io_m);
    e.start_io_locked();
    return e.io;
}

bool submit(std::function<void()> work, uint32_t* error) {
    Executors& e = ex();
    bool wake = false;
    bool wake_monitor = false;
    {
        std::lock_guard<std::mutex> lk(e.m);
        if (e.fail_next > 0) {
            --e.fail_next;
            if (error)
                *error = kErrNotEnoughMemory;
            return false;
        }
        if (e.stopping) {
            if (error)
                *error = kErrNotEnoughMemory;
            return false;
        }
        if (!e.enqueue_locked(work, true, error, &wake, &wake_monitor))
            return false;
    }
    if (wake)
        e.cv.notify_one();
    if (wake_monitor)
        e.mon_cv.notify_one();
    return true;
}

bool run_dedicated(std::function<void()> loop, uint32_t* error) {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.m);
    uint64_t serial = e.next_serial++;
    try {
        auto& w = e.dedicated[serial];
        w.thread = std::thread([&e, serial, loop = std::move(loop)]() mutable {
            name_thread("vo-loop");
            run_guarded(loop, "a long-running loop");
            loop = nullptr;
            std::lock_guard<std::mutex> lk2(e.m);
            --e.dedicated_live;
            auto it = e.dedicated.find(serial);
            if (it != e.dedicated.end())
                it->second.done = true;
            e.exit_cv.notify_all();
        });
    } catch (const std::system_error&) {
        e.dedicated.erase(serial);
        if (error)
            *error = kErrNotEnoughMemory;
        return false;
    }
    ++e.dedicated_live;
    return true;
}

unsigned core_workers() {
    static const unsigned n = compute_core_workers();
    return n;
}

bool on_worker_thread() {
    return t_worker;
}
bool on_io_thread() {
    return t_io;
}

PoolStats pool_stats() {
    Executors& e = ex();
    unsigned io_threads;
    {
        std::lock_guard<std::mutex> lk(e.io_m);
        io_threads = e.io_running;
    }
    std::lock_guard<std::mutex> lk(e.m);
    return PoolStats{e.live, e.idle, static_cast<unsigned>(e.queue.size()), io_threads};
}

namespace test {
void fail_next_submissions(unsigned n) {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.m);
    e.fail_next = n;
}

void pause_workers(bool paused) {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.m);
    e.paused = paused;
    e.cv.notify_all();
}

bool wait_quiet(uint32_t timeout_ms) {
    Executors& e = ex();
    std::unique_lock<std::mutex> lk(e.m);
    ++e.quiet_waiters;
    const bool quiet = wait_until_for(lk, e.quiet_cv, timeout_ms,
                                      [&] { return e.queue.empty() && e.running == 0; });
    --e.quiet_waiters;
    return quiet;
}

bool wait_io_quiet(uint32_t timeout_ms) {
    Executors& e = ex();
    {
        std::lock_guard<std::mutex> lk(e.io_m);
        if (!e.io_started || e.io_running == 0)
            return true;
    }
    // The handlers leave the queue in order, and a thread takes the next one
    // only after the last has ended: once every I/O thread holds one of these
    // at the same time, whatever was queued before them has ended. One that
    // gives up (its bound passed) ends the meeting: later arrivals do not count.
    struct Meeting {
        std::mutex m;
        std::condition_variable cv;
        unsigned arrived = 0;
        bool abandoned = false;
    };
    auto meeting = std::make_shared<Meeting>();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (unsigned i = 0; i < kIoThreads; ++i)
        asio::post(e.io, [meeting, deadline] {
            std::unique_lock<std::mutex> lk(meeting->m);
            if (meeting->abandoned)
                return;
            ++meeting->arrived;
            meeting->cv.notify_all();
            if (!meeting->cv.wait_until(lk, deadline, [&] {
                    return meeting->arrived >= kIoThreads || meeting->abandoned;
                })) {
                meeting->abandoned = true;
                meeting->cv.notify_all();
            }
        });
    std::unique_lock<std::mutex> lk(meeting->m);
    meeting->cv.wait_until(lk, deadline,
                           [&] { return meeting->arrived >= kIoThreads || meeting->abandoned; });
    const bool met = meeting->arrived >= kIoThreads;
    if (!met) {
        meeting->abandoned = true;
        meeting->cv.notify_all();
    }
    return met;
}
} // namespace test

namespace detail {
void post_internal(std::function<void()> work) {
    Executors& e = ex();
    bool wake = false;
    bool wake_monitor = false;
    {
        std::lock_guard<std::mutex> lk(e.m);
        e.enqueue_locked(work, false, nullptr, &wake, &wake_monitor);
    }
    if (wake)
        e.cv.notify_one();
    if (wake_monitor)
        e.mon_cv.notify_one();
}

void register_stopper(void* key, std::function<void()> stop) {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.stop_m);
    e.stoppers[key] = std::move(stop);
}

void unregister_stopper(void* key) {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.stop_m);
    e.stoppers.erase(key);
}
} // namespace detail

namespace {
// Joins the threads of `threads` that have ended and detaches the others.
void join_or_detach(std::map<uint64_t, Executors::Worker>& threads,
                    std::unique_lock<std::mutex>& lk) {
    std::vector<std::thread> to_join;
    for (auto& [serial, w] : threads) {
        if (w.done)
            to_join.push_back(std::move(w.thread));
        else
            w.thread.detach();
    }
    threads.clear();
    lk.unlock();
    for (auto& t : to_join)
        t.join();
    lk.lock();
}
} // namespace

bool shutdown(uint32_t timeout_ms) {
    Executors& e = ex();
    bool clean = true;

    // 1. Timers and wait timeouts: no new ticks from here on.
    std::map<void*, std::function<void()>> stoppers;
    {
        std::lock_guard<std::mutex> lk(e.stop_m);
        stoppers.swap(e.stoppers);
    }
    for (auto& [key, stop] : stoppers)
        stop();

    // 2. I/O threads: finish what is ready, then stop.
    {
        std::unique_lock<std::mutex> lk(e.io_m);
        if (e.io_started) {
            e.guard.reset();
            // Handlers that are ready run within a moment; operations still
            // pending on open sockets would keep run() busy for ever.
            uint32_t drain_ms = std::min<uint32_t>(timeout_ms, 1000);
            if (!wait_until_for(lk, e.io_cv, drain_ms, [&] { return e.io_running == 0; })) {
                // Sockets that are still open keep run() busy: stop it.
                e.io.stop();
                if (!wait_until_for(lk, e.io_cv, timeout_ms, [&] { return e.io_running == 0; }))
                    clean = false;
            }
            std::vector<std::thread> threads;
            threads.swap(e.io_threads);
            e.io_started = false;
            lk.unlock();
            for (auto& t : threads) {
                if (clean)
                    t.join();
                else
                    t.detach();
            }
        }
    }

    // 3. Workers: the queue is finished, then every worker ends.
    {
        std::unique_lock<std::mutex> lk(e.m);
        e.stopping = true;
        e.paused = false;
        e.cv.notify_all();
        if (!wait_until_for(lk, e.exit_cv, timeout_ms, [&] { return e.live == 0; })) {
            std::fprintf(stderr, "shutdown: %u worker thread(s) still busy, left running\n",
                         e.live);
            clean = false;
        }
        join_or_detach(e.workers, lk);
        // The monitor ends with the workers; a submission made meanwhile (by a
        // worker left running) starts it again.
        if (e.mon_running) {
            e.mon_stop = true;
            e.mon_cv.notify_all();
            std::thread monitor = std::move(e.monitor);
            e.mon_running = false;
            e.mon_sleeping = false;
            lk.unlock();
            monitor.join();
            lk.lock();
            e.mon_stop = false;
        }
        if (!wait_until_for(lk, e.exit_cv, timeout_ms, [&] { return e.dedicated_live == 0; })) {
            std::fprintf(stderr, "shutdown: %u long-running thread(s) still busy, left running\n",
                         e.dedicated_live);
            clean = false;
        }
        join_or_detach(e.dedicated, lk);
        e.stopping = false;
        e.fail_next = 0;
    }
    return clean;
}

} // namespace platform
