// A count of the bytes that the threads of a process hold for one purpose,
// with a bound: room is taken before the bytes are made, and given back when
// they are freed, so that what many connections hold together stays bounded.
#pragma once

#include <atomic>
#include <cstdint>

class ZVN_Byte_Bound {
public:
    explicit ZVN_Byte_Bound(uint64_t bound) : bound_(bound) {}
    ZVN_Byte_Bound(const ZVN_Byte_Bound&) = delete;
    ZVN_Byte_Bound& operator=(const ZVN_Byte_Bound&) = delete;

    // Takes the room for bytes more; false, and nothing taken, when the count
    // would cross the bound (no room is always there).
    bool take(uint64_t bytes) {
        if (bytes == 0)
            return true;
        const uint64_t bound = bound_.load();
        uint64_t held = held_.load();
        do {
            if (held > bound || bytes > bound - held)
                return false;
        } while (!held_.compare_exchange_weak(held, held + bytes));
        return true;
    }
    void give(uint64_t bytes) { held_ -= bytes; }
    // Counts bytes held whatever the bound (an array that came out larger
    // than the room taken for it).
    void add(uint64_t bytes) { held_ += bytes; }

    uint64_t held() const { return held_.load(); }
    uint64_t bound() const { return bound_.load(); }
    // For tests: another bound.
    void setBound(uint64_t bytes) { bound_ = bytes; }

private:
    std::atomic<uint64_t> held_{0};
    std::atomic<uint64_t> bound_;
};

// Room taken from a bound for as long as the object lives.
class ZVN_Byte_Room {
public:
    ZVN_Byte_Room(ZVN_Byte_Bound& bound, uint64_t bytes)
        : bound_(bound), bytes_(bound.take(bytes) ? bytes : 0), taken_(bytes_ == bytes) {}
    ~ZVN_Byte_Room() { bound_.give(bytes_); }
    ZVN_Byte_Room(const ZVN_Byte_Room&) = delete;
    ZVN_Byte_Room& operator=(const ZVN_Byte_Room&) = delete;

    // Whether the room was there.
    bool taken() const { return taken_; }

private:
    ZVN_Byte_Bound& bound_;
    uint64_t bytes_;
    bool taken_;
};
