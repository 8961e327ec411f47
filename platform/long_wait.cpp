#include "platform/long_wait.h"

#include "platform/threadpool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace platform {

namespace {

// How long an idle thread waits for the next item before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(2);

thread_local bool t_long_wait = false;

struct LongWaits {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    unsigned threads = 0;
    unsigned busy = 0;
    unsigned idle = 0;
    // Idle threads end at once (shutdown is running); cleared by the next submission.
    bool draining = false;
    bool stopper = false;
};

LongWaits& lw() {
    static auto* l = new LongWaits;
    return *l;
}

void thread_loop() {
    LongWaits& l = lw();
    t_long_wait = true;
    std::unique_lock<std::mutex> lk(l.m);
    while (true) {
        if (l.queue.empty()) {
            ++l.idle;
            l.cv.wait_for(lk, kIdleLinger, [&] { return !l.queue.empty() || l.draining; });
            --l.idle;
            if (l.queue.empty())
                break;
        }
        std::function<void()> work = std::move(l.queue.front());
        l.queue.pop_front();
        ++l.busy;
        lk.unlock();
        work();
        work = nullptr;
        lk.lock();
        --l.busy;
    }
    --l.threads;
}

} // namespace

bool submit_long_wait(std::function<void()> work, uint32_t* error) {
    LongWaits& l = lw();
    bool start = false;
    bool registerStopper = false;
    {
        std::lock_guard<std::mutex> lk(l.m);
        l.draining = false;
        if (!l.stopper) {
            l.stopper = true;
            registerStopper = true;
        }
        l.queue.push_back(std::move(work));
        // Every queued item needs a thread of its own: an idle one, or a new one.
        if (l.queue.size() > l.idle) {
            ++l.threads;
            start = true;
        } else {
            l.cv.notify_one();
        }
    }
    if (registerStopper)
        detail::register_stopper(&l, [] {
            LongWaits& w = lw();
            std::lock_guard<std::mutex> lk(w.m);
            w.draining = true;
            w.stopper = false;
            w.cv.notify_all();
        });
    if (!start)
        return true;
    uint32_t refusal = 0;
    if (run_dedicated(thread_loop, &refusal))
        return true;
    std::lock_guard<std::mutex> lk(l.m);
    --l.threads;
    // Take the item back unless a thread already took it.
    if (!l.queue.empty()) {
        l.queue.pop_back();
        if (error)
            *error = refusal ? refusal : kErrNotEnoughMemory;
        return false;
    }
    return true;
}

LongWaitStats long_wait_stats() {
    LongWaits& l = lw();
    std::lock_guard<std::mutex> lk(l.m);
    return LongWaitStats{l.threads, l.busy};
}

bool on_long_wait_thread() {
    return t_long_wait;
}

} // namespace platform
