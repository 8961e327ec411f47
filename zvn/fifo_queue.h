// First-in first-out queue that holds no memory while it has never held
// anything: its ring of slots is made by the first push and grows by doubling.
// (A std::deque takes a map and a first block when it is built, which every
// waiting connection would pay for queues that are empty nearly always.)
// clear() gives the ring back. Not thread-safe: its owner locks.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

template <typename T> class Fifo_Queue_t {
public:
    Fifo_Queue_t() = default;
    Fifo_Queue_t(const Fifo_Queue_t&) = delete;
    Fifo_Queue_t& operator=(const Fifo_Queue_t&) = delete;

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    // The ring's slots (0 before the first push and after clear()).
    size_t capacity() const { return capacity_; }

    T& front() { return slots_[head_]; }
    const T& front() const { return slots_[head_]; }

    void push_back(T value) {
        if (size_ == capacity_)
            grow();
        slots_[(head_ + size_) & (capacity_ - 1)] = std::move(value);
        ++size_;
    }

    void pop_front() {
        slots_[head_] = T();
        head_ = (head_ + 1) & (capacity_ - 1);
        --size_;
    }

    void clear() {
        slots_.reset();
        capacity_ = head_ = size_ = 0;
    }

private:
    void grow() {
        const size_t capacity = capacity_ ? capacity_ * 2 : kFirstCapacity;
        std::unique_ptr<T[]> slots(new T[capacity]());
        for (size_t i = 0; i < size_; ++i)
            slots[i] = std::move(slots_[(head_ + i) & (capacity_ - 1)]);
        slots_ = std::move(slots);
        capacity_ = capacity;
        head_ = 0;
    }

    static constexpr size_t kFirstCapacity = 4; // a power of two, as every capacity
    std::unique_ptr<T[]> slots_;
    size_t capacity_ = 0;
    size_t head_ = 0;
    size_t size_ = 0;
};
