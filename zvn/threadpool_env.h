// The library's thread-pool environment and its three small tools: a periodic
// timer (TimerThreadPool_t), a wait notification that runs a stored function on
// a pool thread when fired or timed out (WaitNotification_t), and one-shot work
// submission (zvn_submit_work). TimerQueue_t offers timers that end themselves.
//
// Everything runs on the process's executors (platform/threadpool.h): ticks and
// callbacks on the work pool, never on the thread that starts, arms or fires.
#pragma once

#include "zvn/zvn_defs.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/sync.h"

namespace platform {
class Timer;
class WaitNotice;
} // namespace platform

class Context_Manager_t;

// The callback environment that every pool object of the library is created
// in. One record per process: the default process pool, no cleanup group,
// normal priority.
struct ZVN_CALLBACK_ENVIRON {
    uint32_t version = 3;
    void* pool = nullptr; // the default process pool
    void* cleanupGroup = nullptr;
    void* cleanupGroupCancelCallback = nullptr;
    void* raceDll = nullptr;
    void* activationContext = nullptr;
    void* finalizationCallback = nullptr;
    uint32_t flags = 0;
    uint32_t callbackPriority = 1; // normal
    uint32_t size = 72;
};

class ThreadPoolEnv_t {
public:
    ThreadPoolEnv_t();
    virtual ~ThreadPoolEnv_t();
    ThreadPoolEnv_t(const ThreadPoolEnv_t&) = delete;
    ThreadPoolEnv_t& operator=(const ThreadPoolEnv_t&) = delete;

    // The process-wide object (built before main; it starts no thread).
    static ThreadPoolEnv_t* instance();
    ZVN_CALLBACK_ENVIRON* environment() { return &env_; }

private:
    ZVN_CALLBACK_ENVIRON env_;
};

// ---------------------------------------------------------------------------
// Periodic timer: calls callback(arg) every `seconds` on a pool thread, the
// first time one period after start(). A period of 0 gives one call at once.
using TimerThreadPool_Callback_t = bool (*)(void* arg);

class TimerThreadPool_t {
public:
    TimerThreadPool_t(TimerThreadPool_Callback_t callback, void* arg, uint64_t seconds);
    // Stops the timer (as stop()).
    virtual ~TimerThreadPool_t();
    TimerThreadPool_t(const TimerThreadPool_t&) = delete;
    TimerThreadPool_t& operator=(const TimerThreadPool_t&) = delete;

    // False when already started.
    bool start();
    // When started: no further call starts, a call that is queued is dropped,
    // and a call that is running is waited for, so that the caller may free the
    // argument afterwards. Called from the timer's own callback it does not
    // wait for that call (which would never end). start() may follow.
    void stop();
    bool started() const;

    // Runs callback(arg); its result is ignored (a callback cannot stop its
    // timer by it).
    static void timerCallback(TimerThreadPool_t* self);

private:
    TimerThreadPool_Callback_t callback_;
    void* arg_;
    uint64_t seconds_;
    mutable std::mutex m_; // over timer_
    std::unique_ptr<platform::Timer> timer_;
};

// ---------------------------------------------------------------------------
// One-shot work: runs function(arg) once on a pool thread. True when queued;
// false (and *error, a Windows number, when given) when the pool refused it.
using zvn_work_function_t = void (*)(void* arg);
bool zvn_submit_work(zvn_work_function_t function, void* arg, DWORD* error = nullptr);

// ---------------------------------------------------------------------------
// Wait notification.
//
// arm(seconds) arms the wait once (0: no timeout); fire() sets its auto-reset
// event. The stored callback then runs once on a pool thread, with timedOut 0
// when the event was set and 1 when the timeout passed first; after it the
// notification is not armed, a fire only leaves the event set, and the
// callback runs as soon as it is armed again. Fires that come before the event
// is consumed give one callback. The callback never runs inside arm() or
// fire(): the firing thread usually holds the context lock that the callback
// takes.
//
// Fields 1 to 8 are the user's: filled before arming and firing, read back by
// the callback on the pool thread.
//
// Lifetime. Create it with new and end it with delete (a std::unique_ptr
// member does that); it cannot be a plain member or live on the stack. delete
// never waits:
// - while a callback is queued or owed (armed, or the event set): that
//   callback never runs;
// - while the callback runs on another thread (that thread may be blocked on a
//   lock that the deleting thread holds): the object stays valid for the
//   callback and is destroyed right after it returns, on its thread;
// - from its own callback: the same, once the callback returns.
// The payload: when payloadFree is set, the notification owns a non-null
// payload and frees it with payloadFree(payload, payloadSize) when it is
// destroyed. A callback that takes the payload over sets payload to null. So a
// queued delivery that a delete cancels frees what it carried, and a
// delivery that its callback consumed is not freed twice.
class WaitNotification_t;
using WaitNotification_Callback_t = void (*)(WaitNotification_t* notification);
using WaitNotification_PayloadFree_t = void (*)(void* payload, uint64_t payloadSize);

class WaitNotification_t {
public:
    // 1. set by the wait callback: 1 when the armed timeout passed, 0 when the
    //    event was set.
    std::atomic<uint8_t> timedOut{0};
    // 2. a flag for the user; the wait callback and cancel() clear it.
    std::atomic<uint8_t> pending{0};
    // 3.-8. for the user.
    void* payload = nullptr;
    uint64_t payloadSize = 0;
    int32_t value = 0;
    uint64_t handleId = 0;
    uint64_t contextId = 0;
    Context_Manager_t* manager = nullptr;
    // How the notification frees a payload it owns (see above); null: the
    // payload is not the notification's.
    WaitNotification_PayloadFree_t payloadFree = nullptr;

    explicit WaitNotification_t(WaitNotification_Callback_t callback);
    WaitNotification_t(const WaitNotification_t&) = delete;
    WaitNotification_t& operator=(const WaitNotification_t&) = delete;

    void arm(int32_t seconds);
    void fire();
    // Disarms, drops a queued callback, waits for a running one (not from the
    // callback itself), clears timedOut and pending. The event stays as it is.
    void cancel();

    // Time (seconds since 1970) of the last arm().
    time_t armedAt() const { return armedAt_.load(); }

    // The stored function's runner on the pool thread.
    static void waitCallback(WaitNotification_t* notification, bool timedOut);

    static void* operator new(std::size_t size);
    static void operator delete(void* p); // only for a constructor that throws
    static void operator delete(WaitNotification_t* p, std::destroying_delete_t);
    // Runs only from destroy: a delete goes through the destroying delete
    // above, which waits for a running callback first. (Public only because
    // some compilers check its access at every delete expression.)
    ~WaitNotification_t();

private:
    static void destroy(WaitNotification_t* p);

    std::unique_ptr<platform::WaitNotice> wait_; // the wait and its event
    WaitNotification_Callback_t callback_;
    std::atomic<time_t> armedAt_{0};
};

// ---------------------------------------------------------------------------
// Timer queue: timers whose callback ends them by returning false. Offered by
// the library; neither program uses it.
class TimerQueue_t {
public:
    struct Entry;

    TimerQueue_t();
    // deleteAll().
    virtual ~TimerQueue_t();
    TimerQueue_t(const TimerQueue_t&) = delete;
    TimerQueue_t& operator=(const TimerQueue_t&) = delete;

    // callback(arg) every `seconds` on a pool thread, the first time after one
    // period; seconds 0: once, at once. True when the timer was set.
    bool addTimer(TimerThreadPool_Callback_t callback, void* arg, uint64_t seconds);
    // Ends one timer: a queued call is dropped and a running one waited for,
    // except when it is the caller (a callback may end its own timer).
    void deleteTimer(Entry* entry);
    // Ends every timer and waits for their running calls (except the caller's
    // own).
    void deleteAll();
    size_t count() const;

    static void timerCallback(const std::shared_ptr<Entry>& entry);

private:
    mutable platform::RwLock lock_; // over entries_
    std::vector<std::shared_ptr<Entry>> entries_;
};
