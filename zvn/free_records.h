// The free list of a pool's records (messages, handles). A record carries a
// `listed_` flag so that it is never listed twice; the pool passes the mutex
// that guards its list and the flags, a leaf lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

template <class T> struct Free_Records_t {
    // What a pool's attempt to take a record from the list found.
    enum Take_e {
        TAKEN, // the record is the taker's now
        BUSY,  // free, but locked for a moment: it stays on the list, tried last
        GONE   // taken outside the list meanwhile: listed again when freed
    };

    // Lists a record that has just become free.
    static void put(std::mutex& lock, std::vector<T*>& list, T* record) {
        std::lock_guard<std::mutex> g(lock);
        if (!record->listed_) {
            record->listed_ = true;
            list.push_back(record);
        }
    }

    // The most recently freed record that tryTake (T*) -> Take_e takes, or
    // null when the list holds none that can be taken now. count (when given)
    // follows the list's length.
    template <class TryTake>
    static T* take(std::mutex& lock, std::vector<T*>& list, TryTake tryTake,
                   std::atomic<size_t>* count = nullptr) {
        T* taken = nullptr;
        std::vector<T*> busy;
        for (;;) {
            T* record;
            {
                std::lock_guard<std::mutex> g(lock);
                if (list.empty())
                    break;
                record = list.back();
                list.pop_back();
                record->listed_ = false;
                if (count)
                    count->store(list.size(), std::memory_order_relaxed);
            }
            const Take_e result = tryTake(record);
            if (result == TAKEN) {
                taken = record;
                break;
            }
            if (result == BUSY)
                busy.push_back(record);
        }
        if (!busy.empty()) {
            std::lock_guard<std::mutex> g(lock);
            for (T* record : busy)
                if (!record->listed_) {
                    record->listed_ = true;
                    list.insert(list.begin(), record); // tried last next time
                }
            if (count)
                count->store(list.size(), std::memory_order_relaxed);
        }
        return taken;
    }
};
