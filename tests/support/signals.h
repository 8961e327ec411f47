// Signals between the threads of a test, every wait bounded: a counter that
// waiters block on until it reaches a number, and a gate that stays shut until
// it is opened. The bound (in seconds) only ends a test that would hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vo_test {

template <int BoundSeconds = 20> class BasicCounter {
public:
    void add() {
        std::lock_guard<std::mutex> lk(m_);
        ++n_;
        cv_.notify_all();
    }
    // Until at least n arrivals; false after the bound.
    bool wait_for_at_least(int n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(BoundSeconds), [&] { return n_ >= n; });
    }
    int value() {
        std::lock_guard<std::mutex> lk(m_);
        return n_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

template <int BoundSeconds = 20> class BasicGate {
public:
    void open() {
        std::lock_guard<std::mutex> lk(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Until the gate is open; false after the bound.
    bool wait() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(BoundSeconds), [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

using Counter = BasicCounter<>;
using Gate = BasicGate<>;

} // namespace vo_test
