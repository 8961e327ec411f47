// Wait notification: an auto-reset event watched by a one-shot wait with an
// optional timeout, whose callback runs on the work pool (stands in for a
// thread-pool wait on an event).
//
// - fire() sets the event. arm(timeout_ms) arms the wait once: when the event
//   is set, or as soon as it is set, the wait is used up, the event is cleared
//   and one callback with timed_out false is queued; when timeout_ms (not 0)
//   passes first, the wait is used up and one callback with timed_out true is
//   queued. 0 means no timeout.
// - A fire while the wait is not armed stays latched in the event and queues
//   the callback at the next arm, at once. Fires that come before the event is
//   consumed coalesce: they give one callback.
// - arm() while armed re-arms with the new timeout.
// - The callback is always queued to a worker, never run inside arm() or
//   fire(): the firing thread usually holds a lock that the callback takes.
// - Callbacks of one notification may run side by side when it is re-armed
//   and fired while a callback runs.
// - cancel() disarms the wait, drops a queued callback and waits for running
//   ones (not for the caller's own); the latched event stays as it is.
// - close() ends the notification without waiting for anything (see there).
//   It may be called while a callback is queued, while one runs on another
//   thread (that thread may be blocked on a lock that the closing thread
//   holds) and from the callback itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class WaitNotice {
public:
    using Callback = std::function<void(bool timed_out)>;

    explicit WaitNotice(Callback callback);
    // close(nullptr) when not closed yet.
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

    void arm(uint32_t timeout_ms);
    void fire();
    void cancel();

    // What close() found.
    struct Closed {
        // A callback was owed and will never run: the wait was armed, the event
        // was set or a callback was queued.
        bool dropped;
        // Callbacks were running (on other threads or on the caller's own).
        bool running;
    };
    // Disarms, clears the event, drops a queued callback and stops the
    // timeout; nothing runs after it but the callbacks that are running now.
    // `finally` runs once none of them runs any more: at once on the caller's
    // thread when none runs, else on the thread of the last one to return,
    // right after it. It may destroy this WaitNotice (and what holds it).
    // Further arm() and fire() calls do nothing.
    Closed close(std::function<void()> finally);

    // The present state, for tests and diagnostics.
    struct Snapshot {
        bool armed;
        bool signaled; // the event is set
        unsigned queued;
        unsigned running;
        bool closed;
    };
    Snapshot snapshot() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace platform
