// What each thread has of its own: an object made with the thread's first use
// of it, and a number.
#pragma once

#include <atomic>
#include <cstddef>

namespace platform {

// The calling thread's number: 0, 1, 2, ... in the order the threads first
// ask. Counts and stores kept in a few pieces take the piece of this number
// modulo their count, so that the threads spread over them in turn.
inline size_t thread_number() {
    static std::atomic<size_t> next{0};
    thread_local const size_t number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

// An object of each thread, made with the thread's first use of it and
// reachable until the thread's own objects are destroyed: a use after that
// (from a later destructor of the same thread) gets null and does without it.

template <typename T> class ThreadStore {
public:
    // The calling thread's object; null once the thread's objects are gone.
    static T* get() {
        if (current_ == nullptr && !gone_) {
            thread_local Owner_s owner;
            (void)owner;
        }
        return current_;
    }

private:
    struct Owner_s {
        Owner_s() { current_ = &store; }
        ~Owner_s() {
            current_ = nullptr;
            gone_ = true;
        }
        T store;
    };
    static inline thread_local T* current_ = nullptr;
    static inline thread_local bool gone_ = false;
};

} // namespace platform
