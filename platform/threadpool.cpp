#include "platform/threadpool.h"

#include <pthread.h>

#include <algorithm>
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

namespace platform {

namespace {

thread_local bool t_worker = false;
thread_local bool t_io = false;

void name_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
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
    std::mutex m;
    std::condition_variable cv;      // workers wait for work here
    std::condition_variable exit_cv; // shutdown waits for workers here
    std::deque<std::function<void()>> queue;
    std::map<uint64_t, Worker> workers; // joinable workers by serial
    uint64_t next_serial = 1;
    unsigned live = 0; // workers started and not ended (detached ones included)
    unsigned idle = 0;
    bool stopping = false;
    bool paused = false;
    unsigned fail_next = 0;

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
        try {
            Worker& w = workers[serial];
            w.thread = std::thread([this, serial] { worker_main(serial); });
        } catch (const std::system_error&) {
            workers.erase(serial);
            if (error)
                *error = kErrNotEnoughMemory;
            return false;
        }
        ++live;
        return true;
    }

    void worker_main(uint64_t serial) {
        t_worker = true;
        name_thread("vo-work");
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            while ((queue.empty() || paused) && !stopping) {
                ++idle;
                cv.wait(lk);
                --idle;
            }
            if (queue.empty())
                break; // stopping and nothing left
            std::function<void()> fn = std::move(queue.front());
            queue.pop_front();
            lk.unlock();
            run_guarded(fn, "a work item");
            fn = nullptr; // destroy what the item captured before taking the lock
            lk.lock();
        }
        --live;
        auto it = workers.find(serial);
        if (it != workers.end())
            it->second.done = true;
        exit_cv.notify_all();
    }

    // Queues fn; m is held. A worker is started when more items wait than
    // workers are idle.
    bool enqueue_locked(std::function<void()>& fn, bool refusable, uint32_t* error) {
        queue.push_back(std::move(fn));
        if (queue.size() > idle && live < kMaxWorkers && !start_worker_locked(error)) {
            if (refusable) {
                fn = std::move(queue.back());
                queue.pop_back();
                return false;
            }
            // Internal work waits for a worker that is already there.
            if (live == 0)
                std::fprintf(stderr, "no worker thread could be started\n");
        }
        cv.notify_one();
        return true;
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
    return e.enqueue_locked(work, true, error);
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
} // namespace test

namespace detail {
void post_internal(std::function<void()> work) {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.m);
    e.enqueue_locked(work, false, nullptr);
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
