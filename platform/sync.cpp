/*
 * Builds locks, semaphores, events, latches and in-flight counts from atomics, mutexes and
 * condition variables. Waits with a timeout go through one helper, which checks its condition
 * under the object's mutex. The reader/writer and recursive locks settle uncontended calls on an
 * atomic word. When contended, the first announces its waiters in counters and parks them on a
 * condition variable, while the second parks them on the word itself. Their releasing side wakes
 * sleepers only when a counter or the word says there may be some.
 */
#include "platform/sync.h"

#include "platform/os.h"

#include <chrono>

namespace platform {

namespace {

// Waits on cv until pred() holds or timeout_ms passes; kInfinite waits for ever.
template <class Pred>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint32_t timeout_ms,
              Pred pred) {
    // Taken as a number, kInfinite would end the wait after about 49.7 days.
    if (timeout_ms == kInfinite) {
        cv.wait(lk, pred);
        return true;
    }
    // steady_clock is monotonic: a change of the wall clock does not stretch the wait.
    return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred);
}

} // namespace

// ---- RwLock ----------------------------------------------------------------

void RwLock::lock() {
    int64_t free = 0;
    if (word_.compare_exchange_strong(free, kWriter, std::memory_order_seq_cst))
        return;
    std::unique_lock lk(m_);
    // Announced before word_ is tried again: either that try sees the word freed, or the unlock
    // that frees it sees this count and notifies. From here on new readers are held back too.
    waiting_writers_.fetch_add(1, std::memory_order_seq_cst);
    cv_.wait(lk, [&] {
        int64_t expected = 0;
        return word_.compare_exchange_strong(expected, kWriter, std::memory_order_seq_cst);
    });
    waiting_writers_.fetch_sub(1, std::memory_order_seq_cst);
}

bool RwLock::try_lock() {
    int64_t expected = 0;
    return word_.compare_exchange_strong(expected, kWriter, std::memory_order_seq_cst);
}

void RwLock::unlock() {
    // A compare-and-swap, not a plain store, so that an unlock without a writer changes nothing:
    // with three readers the word stays 3.
    int64_t expected = kWriter;
    if (!word_.compare_exchange_strong(expected, 0, std::memory_order_seq_cst))
        return;
    // Taken under m_ so that a waiter between its check and its wait cannot miss it.
    if (waiting_writers_.load(std::memory_order_seq_cst) != 0 ||
        waiting_readers_.load(std::memory_order_seq_cst) != 0) {
        { std::lock_guard lk(m_); }
        // Readers and writers share cv_. Waking just one could pick a reader that goes back to
        // sleep because a writer waits, and the wake-up would be lost.
        cv_.notify_all();
    }
}

// One more reader unless a writer holds the lock or waits for it.
bool RwLock::try_add_reader() {
    int64_t w = word_.load(std::memory_order_seq_cst);
    // A failed exchange reloads w, and both conditions are checked again before the next try: 2
    // becomes 3, while -1 or a waiting writer ends the loop.
    while (w >= 0 && waiting_writers_.load(std::memory_order_seq_cst) == 0)
        if (word_.compare_exchange_weak(w, w + 1, std::memory_order_seq_cst))
            return true;
    return false;
}

void RwLock::lock_shared() {
    if (try_add_reader())
        return;
    // Writers that wait take precedence, so a stream of readers cannot starve them.
    std::unique_lock lk(m_);
    waiting_readers_.fetch_add(1, std::memory_order_seq_cst);
    cv_.wait(lk, [&] { return try_add_reader(); });
    waiting_readers_.fetch_sub(1, std::memory_order_seq_cst);
}

bool RwLock::try_lock_shared() {
    return try_add_reader();
}

void RwLock::unlock_shared() {
    int64_t w = word_.load(std::memory_order_seq_cst);
    do {
        if (w <= 0)
            return; // not held shared: ignored
    } while (!word_.compare_exchange_weak(w, w - 1, std::memory_order_seq_cst));
    // w is the count before this reader left, so 1 means the lock is now free. Waiting readers
    // need no wake-up here: a writer holds them back, and its unlock wakes them.
    if (w == 1 && waiting_writers_.load(std::memory_order_seq_cst) != 0) {
        { std::lock_guard lk(m_); }
        cv_.notify_all();
    }
}

// ---- RecursiveLock ---------------------------------------------------------

namespace {

// The lock word was found held (seen is 1 or 2): marks it as waited for and
// sleeps on it until the holder lets go, then holds it. Kept out of the callers
// so that their path without a wait stays short.
[[gnu::noinline]] void take_when_free(std::atomic<uint32_t>& word, uint32_t seen) {
    // The exchange both leaves the mark and tries to take the lock: if the holder let go meanwhile
    // it returns 0, and the caller holds the lock with the word at 2.
    if (seen != 2)
        seen = word.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        // Returns at once when the word is no longer 2, so a release just before the sleep is not
        // missed.
        word.wait(2, std::memory_order_relaxed);
        // Takes the lock as 2, not 1: others may still sleep, and a release that found 1 would
        // wake none of them.
        seen = word.exchange(2, std::memory_order_acquire);
    }
}

} // namespace

inline bool RecursiveLock::reenter(uint32_t me) {
    if (owner_.load(std::memory_order_relaxed) != me)
        return false;
    // A separate load and store are enough, since only the owning thread gets here.
    depth_.store(depth_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

inline void RecursiveLock::take(uint32_t me) {
    owner_.store(me, std::memory_order_relaxed);
    depth_.store(1, std::memory_order_relaxed);
}

void RecursiveLock::lock() {
    const uint32_t me = thread_id();
    if (reenter(me))
        return;
    uint32_t seen = 0;
    // On failure seen receives the value found, 1 or 2, which tells take_when_free whether the
    // mark is already there.
    if (!word_.compare_exchange_strong(seen, 1, std::memory_order_acquire))
        take_when_free(word_, seen);
    take(me);
}

bool RecursiveLock::try_lock() {
    const uint32_t me = thread_id();
    if (reenter(me))
        return true;
    uint32_t seen = 0;
    if (!word_.compare_exchange_strong(seen, 1, std::memory_order_acquire))
        return false;
    take(me);
    return true;
}

bool RecursiveLock::unlock() {
    if (owner_.load(std::memory_order_relaxed) != thread_id())
        return true; // not ours: ignored
    const unsigned left = depth_.load(std::memory_order_relaxed) - 1;
    depth_.store(left, std::memory_order_relaxed);
    if (left != 0)
        return true;
    // Cleared before the word is released; afterwards the next holder may have stored its id,
    // which this would wipe out.
    owner_.store(0, std::memory_order_relaxed);
    if (word_.exchange(0, std::memory_order_release) == 2)
        word_.notify_one();
    return true;
}

bool RecursiveLock::owned_by_caller() const {
    return owner_.load(std::memory_order_relaxed) == thread_id();
}

// ---- Semaphore -------------------------------------------------------------

Semaphore::Semaphore(long initial, long maximum)
    : count_(initial < 0 ? 0 : (initial > maximum ? maximum : initial)),
      max_(maximum < 1 ? 1 : maximum) {}

WaitResult Semaphore::acquire(uint32_t timeout_ms) {
    std::unique_lock lk(m_);
    if (!wait_for(cv_, lk, timeout_ms, [&] { return count_ > 0; }))
        return WaitResult::TimedOut;
    --count_;
    return WaitResult::Acquired;
}

bool Semaphore::release(long count, long* previous) {
    if (count <= 0)
        return false;
    {
        std::lock_guard lk(m_);
        // Written as a subtraction so that the sum cannot overflow. With a maximum of 5 and a
        // count of 3, releasing 2 is accepted and releasing 3 is refused.
        if (count > max_ - count_)
            return false;
        if (previous)
            *previous = count_;
        count_ += count;
    }
    if (count == 1)
        cv_.notify_one();
    else
        cv_.notify_all();
    return true;
}

long Semaphore::count() const {
    std::lock_guard lk(m_);
    return count_;
}

// ---- Event -----------------------------------------------------------------

Event::Event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}

void Event::set() {
    {
        std::lock_guard lk(m_);
        set_ = true;
    }
    // An auto-reset event admits one waiter per set, so one is woken. With nobody waiting set_
    // stays true for the next wait, and several sets before it still count as one.
    if (manual_)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void Event::reset() {
    std::lock_guard lk(m_);
    set_ = false;
}

bool Event::wait(uint32_t timeout_ms) {
    std::unique_lock lk(m_);
    if (!wait_for(cv_, lk, timeout_ms, [&] { return set_; }))
        return false;
    // Cleared under the same hold of m_ as the check, so no second waiter can pass on the same
    // set.
    if (!manual_)
        set_ = false;
    return true;
}

bool Event::is_set() const {
    std::lock_guard lk(m_);
    return set_;
}

// ---- Latch -----------------------------------------------------------------

void Latch::signal() {
    {
        std::lock_guard lk(m_);
        raised_ = true;
    }
    cv_.notify_all();
}

bool Latch::wait(uint32_t timeout_ms) {
    std::unique_lock lk(m_);
    return wait_for(cv_, lk, timeout_ms, [&] { return raised_; });
}

bool Latch::signalled() const {
    std::lock_guard lk(m_);
    return raised_;
}

// ---- InFlightCount ---------------------------------------------------------

void InFlightCount::leave() {
    std::size_t n = count_.load(std::memory_order_relaxed);
    // Only a leave that cannot be the last skips the mutex: 3 becomes 2 here, but from 1 the step
    // is made under m_.
    while (n > 1)
        if (count_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel))
            return;
    std::lock_guard lk(m_);
    // The count may have risen since it was read, so the old value decides whether to notify. Each
    // leave needs its own enter, as the unsigned count would wrap below 0.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        cv_.notify_all();
}

bool InFlightCount::wait_zero(uint32_t timeout_ms) {
    std::unique_lock lk(m_);
    return wait_for(cv_, lk, timeout_ms,
                    [&] { return count_.load(std::memory_order_acquire) == 0; });
}

} // namespace platform
