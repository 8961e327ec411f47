// Locks and hand-over objects with the semantics the library expects of the
// Windows primitives it was designed on: a reader/writer lock that can be
// released by any thread and tells whether it is held, a recursive owner lock,
// counting semaphores with a maximum, auto/manual-reset events and a one-shot
// latch. Every wait takes a timeout in milliseconds; kInfinite waits for ever.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult { Acquired, TimedOut };

// Reader/writer lock, not recursive. Unlike std::shared_mutex it may be released
// by another thread than the one that took it, and held() answers whether anyone
// holds it (the "lock word is non-zero" test).
class RwLock {
public:
    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    bool held() const { return word_.load(std::memory_order_acquire) != 0; }
    bool held_exclusive() const { return word_.load(std::memory_order_acquire) == kWriter; }

private:
    static constexpr int64_t kWriter = -1;
    // Readers take and drop the lock with a compare-and-swap on word_ alone; m_ and
    // cv_ serve only those that must wait (a writer holds it or waits for it).
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<int> waiting_writers_{0};
    std::atomic<int> waiting_readers_{0};
    // 0 free, kWriter held exclusively, n > 0 held by n readers.
    std::atomic<int64_t> word_{0};

    bool try_add_reader();
};

// Recursive lock with an owning thread and a depth (critical-section semantics).
// An unlock by a thread that does not own it is ignored and answers true.
// Taking and giving it back without meeting anybody is one atomic operation
// each; a thread that finds it held by another sleeps on the lock word itself
// until the holder lets go.
class RecursiveLock {
public:
    RecursiveLock() = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock();
    bool try_lock();
    bool unlock();
    bool owned_by_caller() const;
    unsigned depth() const { return depth_.load(std::memory_order_relaxed); }

private:
    // 0 free, 1 held, 2 held and somebody may wait for it.
    std::atomic<uint32_t> word_{0};
    // The holder's thread id (0 when free). A thread compares it with its own
    // id only: it reads its own store, or another value, never a stale own id.
    std::atomic<uint32_t> owner_{0};
    // Entries of the holder: written by the holder only (handed on through
    // word_), readable by anyone.
    std::atomic<unsigned> depth_{0};

    // Whether the caller holds it; if so, one entry more.
    bool reenter(uint32_t me);
    void take(uint32_t me);
};

// Counting semaphore with a maximum count; released by any thread.
class Semaphore {
public:
    Semaphore(long initial, long maximum);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    WaitResult acquire(uint32_t timeout_ms);
    bool try_acquire() { return acquire(0) == WaitResult::Acquired; }
    // Adds count; refused (false, nothing changes) when the result would pass the maximum.
    bool release(long count = 1, long* previous = nullptr);
    long count() const;
    long maximum() const { return max_; }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    long count_;
    const long max_;
};

// Event: manual-reset stays set until reset; auto-reset lets one waiter through
// and clears itself.
class Event {
public:
    explicit Event(bool manual_reset = false, bool initially_set = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    bool wait(uint32_t timeout_ms); // true when signalled, false on timeout
    bool is_set() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    const bool manual_;
    bool set_;
};

// One-shot signal: once raised it stays raised; every waiter passes.
class Latch {
public:
    Latch() = default;
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void signal();
    bool wait(uint32_t timeout_ms); // true when raised, false on timeout
    bool signalled() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// A count of operations in flight whose start and end cost one atomic step;
// wait_zero waits until it is 0. The last one out wakes the waiters under the
// mutex, so a waiter that sees 0 knows the leaving thread is done with the
// counter, and the owner may go.
class InFlightCount {
public:
    InFlightCount() = default;
    InFlightCount(const InFlightCount&) = delete;
    InFlightCount& operator=(const InFlightCount&) = delete;

    void enter() { count_.fetch_add(1, std::memory_order_relaxed); }
    void leave();
    std::size_t count() const { return count_.load(std::memory_order_acquire); }
    bool wait_zero(uint32_t timeout_ms); // true when 0, false on timeout

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<std::size_t> count_{0};
};

} // namespace platform
