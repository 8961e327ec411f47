// An object of each thread, made with the thread's first use of it and
// reachable until the thread's own objects are destroyed: a use after that
// (from a later destructor of the same thread) gets null and does without it.
#pragma once

namespace platform {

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
