// The first, lock-free look at a pool's id index. Pools of the engine hand out
// records (handles, contexts) that are never deleted while the pool lives and
// that carry their current id in an atomic of their own. Every completion looks
// its handle and its context up by id, on whatever thread it arrives, and a
// shared lock around the index would make all of them write to one cache line.
// This table keeps, for each slot id % Slots, the record last given an id of
// that slot: a look-up reads the slot and checks that the record still carries
// the id, with no store at all. A miss (an id of a record closed meanwhile, or
// a slot taken over by a later id) goes on to the pool's locked index, which
// stays the one that answers for every id.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

template <class T, size_t Slots> class Recent_Index_t {
    static_assert(Slots > 0 && (Slots & (Slots - 1)) == 0, "a power of two");

public:
    Recent_Index_t() : slots_(new std::atomic<T*>[Slots]()) {}
    Recent_Index_t(const Recent_Index_t&) = delete;
    Recent_Index_t& operator=(const Recent_Index_t&) = delete;

    // The record now carries id. Called once its id is set: a reader that finds
    // it here sees what was written to it before.
    void note(uint64_t id, T* record) { slot(id).store(record, std::memory_order_release); }
    // The record no longer carries id; its slot is cleared unless a later id took it.
    void forget(uint64_t id, T* record) {
        T* expected = record;
        slot(id).compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
    // The record last noted in id's slot, or null. It may carry another id by
    // now: the caller checks.
    T* candidate(uint64_t id) const { return slot(id).load(std::memory_order_acquire); }

private:
    std::atomic<T*>& slot(uint64_t id) const { return slots_[id & (Slots - 1)]; }

    const std::unique_ptr<std::atomic<T*>[]> slots_;
};
