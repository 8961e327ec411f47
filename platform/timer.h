// Periodic timer whose ticks run on the work pool (stands in for a thread-pool
// timer).
//
// - start(period_ms): the first tick comes one period after the start, then
//   one every period, measured from the start (no drift). A period of 0 gives
//   one tick at once and nothing more.
// - Ticks run on workers (platform/threadpool.h), never on an I/O thread. When
//   a tick is still running as the next one falls due, the next one runs beside
//   it on another worker; at most one tick per timer waits in the queue, so a
//   stuck tick does not pile up work.
// - stop() drops a tick that is queued and not yet started, and waits for
//   ticks that are running, except for the caller's own: stop() called from the
//   timer's own tick does not wait for that tick. After stop() returns no tick
//   starts until the next start().
// - The destructor stops the timer. platform::shutdown() stops every timer.
// All operations are safe from any thread, including from a tick.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class Timer {
public:
    explicit Timer(std::function<void()> tick);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // False when the timer is running already.
    bool start(uint32_t period_ms);
    void stop();
    bool running() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace platform
