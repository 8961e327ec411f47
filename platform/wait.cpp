/*
 * Turns each arming into at most one callback on the work pool, caused by a fire or by the
 * timeout, whichever takes the lock first. A fire that finds nothing armed is remembered and used
 * up by the next arm. One mutex guards the shared state, and the callback runs without it, so it
 * may arm, fire, cancel or close its own notice. Work already handed to the timer or the pool is
 * not recalled but recognised as stale by its generation number. Closing is final: later arms,
 * fires and cancels do nothing.
 */
#include "platform/wait.h"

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

// Shared between the WaitNotice, its pending timeout on the io_context and its
// queued or running callbacks: whoever lets go last frees it.
struct WaitNotice::State : std::enable_shared_from_this<WaitNotice::State> {
    explicit State(Callback c) : callback(std::move(c)) {}

    const Callback callback;
    mutable std::mutex m;
    std::condition_variable cv;
    bool armed = false;
    bool signaled = false; // the auto-reset event
    bool closed = false;
    uint64_t arm_generation = 0;   // changes whenever an arming ends: stale timeouts do nothing
    uint64_t queue_generation = 0; // changes when queued callbacks are dropped
    unsigned queued = 0;           // queued callbacks of the current queue generation
    // Threads inside callback(); cancel() waits on this list, and close() uses it to decide who
    // runs finally.
    std::vector<std::thread::id> runners;
    std::optional<asio::steady_timer> timer; // made at the first arm with a timeout
    bool stopper_registered = false;
    // Set when close() finds callbacks running; the last of them takes it.
    std::function<void()> finally;

    // Cancelling the timer is not enough, since an expiry may already be on its way with no error;
    // the new generation makes timeout() ignore it.
    void end_arming_locked() {
        armed = false;
        ++arm_generation;
        if (timer)
            timer->cancel();
    }

    void queue_locked(bool timed_out) {
        ++queued;
        detail::post_internal([self = shared_from_this(), gen = queue_generation, timed_out] {
            self->run(gen, timed_out);
        });
    }

    void run(uint64_t gen, bool timed_out) {
        {
            std::lock_guard<std::mutex> lk(m);
            // This test must come before the decrement: cancel() and close() have already set
            // queued to 0, so a dropped item would wrap the count.
            if (gen != queue_generation)
                return; // dropped by cancel() or close()
            --queued;
            runners.push_back(std::this_thread::get_id());
        }
        callback(timed_out);
        std::function<void()> fin;
        {
            std::lock_guard<std::mutex> lk(m);
            runners.erase(std::find(runners.begin(), runners.end(), std::this_thread::get_id()));
            // close() changed the queue generation, so no new runner can join once closed is set.
            // The list therefore empties once, and finally runs once, outside the lock.
            if (closed && runners.empty())
                fin.swap(finally);
            cv.notify_all();
        }
        if (fin)
            fin();
    }

    void timeout(uint64_t gen) {
        std::lock_guard<std::mutex> lk(m);
        // Example: a first arm(100) waits with generation 1. A fire() moves it to 2, so a late
        // expiry carrying 1 queues nothing.
        if (closed || !armed || gen != arm_generation)
            return;
        armed = false;
        ++arm_generation;
        queue_locked(true);
    }

    // Called by platform::shutdown(): pending timeouts end; the waits stay
    // armed for a fire.
    void stop_timeout() {
        std::lock_guard<std::mutex> lk(m);
        stopper_registered = false;
        ++arm_generation;
        if (timer)
            timer->cancel();
    }
};

WaitNotice::WaitNotice(Callback callback) : state_(std::make_shared<State>(std::move(callback))) {}

WaitNotice::~WaitNotice() {
    bool closed;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        closed = state_->closed;
    }
    if (!closed)
        close(nullptr);
}

void WaitNotice::arm(uint32_t timeout_ms) {
    State& s = *state_;
    std::lock_guard<std::mutex> lk(s.m);
    if (s.closed)
        return;
    s.end_arming_locked();
    // The signal is a flag, not a count: three fires before this arm give one callback, and the
    // arming ends at once without a timer.
    if (s.signaled) {
        s.signaled = false;
        s.queue_locked(false);
        return;
    }
    s.armed = true;
    if (timeout_ms == 0)
        return;
    // io_context() also starts the I/O threads again after a shutdown.
    asio::io_context& io = io_context();
    if (!s.timer)
        s.timer.emplace(io);
    if (!s.stopper_registered) {
        // A weak pointer, so that the registration does not keep the state alive.
        std::weak_ptr<State> weak = state_;
        detail::register_stopper(&s, [weak] {
            if (auto st = weak.lock())
                st->stop_timeout();
        });
        s.stopper_registered = true;
    }
    s.timer->expires_after(std::chrono::milliseconds(timeout_ms));
    s.timer->async_wait([self = state_, gen = s.arm_generation](const std::error_code& ec) {
        if (!ec)
            self->timeout(gen);
    });
}

void WaitNotice::fire() {
    State& s = *state_;
    std::lock_guard<std::mutex> lk(s.m);
    if (s.closed)
        return;
    if (s.armed) {
        s.end_arming_locked();
        s.queue_locked(false);
    } else {
        s.signaled = true;
    }
}

void WaitNotice::cancel() {
    State& s = *state_;
    std::unique_lock<std::mutex> lk(s.m);
    if (s.closed)
        return;
    s.end_arming_locked();
    if (s.queued > 0) {
        ++s.queue_generation;
        s.queued = 0;
    }
    // A callback that cancels its own notice must not wait for itself. The wait releases the
    // mutex, which run() needs to take its thread off the list.
    auto self_id = std::this_thread::get_id();
    s.cv.wait(lk, [&] {
        return std::all_of(s.runners.begin(), s.runners.end(),
                           [&](std::thread::id id) { return id == self_id; });
    });
}

WaitNotice::Closed WaitNotice::close(std::function<void()> finally) {
    std::shared_ptr<State> st = state_; // `finally` may destroy *this
    Closed result{};
    {
        std::lock_guard<std::mutex> lk(st->m);
        if (st->closed)
            return result;
        // Taken before the fields below are cleared: true when a wait, a remembered fire or a
        // queued callback is given up.
        result.dropped = st->armed || st->signaled || st->queued > 0;
        result.running = !st->runners.empty();
        st->closed = true;
        st->end_arming_locked();
        st->signaled = false;
        ++st->queue_generation;
        st->queued = 0;
        if (st->stopper_registered) {
            detail::unregister_stopper(st.get());
            st->stopper_registered = false;
        }
        // Does not wait: the last running callback calls finally, which may be after this returns.
        // With none running, it is called here, after the lock is released.
        if (result.running) {
            st->finally = std::move(finally);
            return result;
        }
    }
    if (finally)
        finally();
    return result;
}

WaitNotice::Snapshot WaitNotice::snapshot() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return Snapshot{state_->armed, state_->signaled, state_->queued,
                    static_cast<unsigned>(state_->runners.size()), state_->closed};
}

} // namespace platform
