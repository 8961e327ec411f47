#include "platform/timer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>

#include "platform/threadpool.h"
#include "platform/internal/io_context.h"

namespace platform {

// Shared between the Timer, its pending expiry on the io_context and its
// queued or running tick, so that none of them outlives what it uses.
struct Timer::State : std::enable_shared_from_this<Timer::State> {
    explicit State(std::function<void()> t) : tick(std::move(t)) {}

    const std::function<void()> tick;
    mutable std::mutex m;
    std::condition_variable cv;
    std::optional<asio::steady_timer> timer; // made at the first periodic start
    bool running = false;
    bool queued = false;
    uint64_t generation = 0; // changes at every start and stop
    std::chrono::milliseconds period{0};
    std::chrono::steady_clock::time_point next;
    std::vector<std::thread::id> runners; // threads inside tick()

    void arm_locked(uint64_t gen) {
        timer->expires_at(next);
        // A callback of the pool: the tick it queues runs on this worker
        // right after it, instead of waking another one.
        timer->async_wait([self = shared_from_this(), gen](const std::error_code& ec) {
            internal::CallbackScope scope;
            if (!ec)
                self->expired(gen);
        });
    }

    void queue_tick_locked(uint64_t gen) {
        if (queued)
            return;
        queued = true;
        detail::post_internal([self = shared_from_this(), gen] { self->run_tick(gen); });
    }

    void expired(uint64_t gen) {
        std::lock_guard<std::mutex> lk(m);
        if (!running || gen != generation)
            return;
        queue_tick_locked(gen);
        // Ticks that fell due while the machine was busy are not made up.
        auto now = std::chrono::steady_clock::now();
        next += period;
        if (next <= now)
            next += period * ((now - next) / period + 1);
        arm_locked(gen);
    }

    void run_tick(uint64_t gen) {
        {
            std::lock_guard<std::mutex> lk(m);
            if (!running || gen != generation)
                return;
            queued = false;
            runners.push_back(std::this_thread::get_id());
        }
        tick();
        std::lock_guard<std::mutex> lk(m);
        runners.erase(std::find(runners.begin(), runners.end(), std::this_thread::get_id()));
        cv.notify_all();
    }

    void stop() {
        std::unique_lock<std::mutex> lk(m);
        if (!running)
            return;
        running = false;
        queued = false;
        ++generation;
        if (timer)
            timer->cancel();
        detail::unregister_stopper(this);
        auto self_id = std::this_thread::get_id();
        cv.wait(lk, [&] {
            return std::all_of(runners.begin(), runners.end(),
                               [&](std::thread::id id) { return id == self_id; });
        });
    }
};

Timer::Timer(std::function<void()> tick) : state_(std::make_shared<State>(std::move(tick))) {}

Timer::~Timer() {
    stop();
}

bool Timer::start(uint32_t period_ms) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lk(s.m);
        if (s.running)
            return false;
        s.running = true;
        uint64_t gen = ++s.generation;
        s.period = std::chrono::milliseconds(period_ms);
        if (period_ms == 0) {
            s.queue_tick_locked(gen);
        } else {
            // io_context() also starts the I/O threads again after a shutdown.
            asio::io_context& io = io_context();
            if (!s.timer)
                s.timer.emplace(io);
            s.next = std::chrono::steady_clock::now() + s.period;
            s.arm_locked(gen);
        }
        std::weak_ptr<State> weak = state_;
        detail::register_stopper(state_.get(), [weak] {
            if (auto st = weak.lock())
                st->stop();
        });
    }
    return true;
}

void Timer::stop() {
    state_->stop();
}

bool Timer::running() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->running;
}

} // namespace platform
