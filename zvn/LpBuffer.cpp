#include "zvn/LpBuffer.h"

#include "zvn/message.h"

#include <cstring>
#include <stdexcept>

namespace {

// Where data points while a buffer holds no array.
char noArray[1];

// Arrays that buffers let go of, kept by each thread for the next buffer that
// takes one of the same size. A connection that gives its arrays back while it
// waits then costs the next request on this thread no trip to the allocator.
// A few small arrays per thread: what they keep is bounded.
class Spare_Arrays_t {
public:
    std::unique_ptr<char[]> take(uint64_t size) {
        for (Slot_s& slot : slots_)
            if (slot.array && slot.size == size)
                return std::move(slot.array);
        return std::make_unique_for_overwrite<char[]>(size);
    }
    // Keeps the array when it is small enough and a slot is free; frees it
    // otherwise.
    void keep(std::unique_ptr<char[]> array, uint64_t size) {
        if (!array || size > kLargestKept)
            return;
        for (Slot_s& slot : slots_)
            if (!slot.array) {
                slot.array = std::move(array);
                slot.size = size;
                return;
            }
    }

private:
    static constexpr uint64_t kLargestKept = 64 * 1024;
    struct Slot_s {
        std::unique_ptr<char[]> array;
        uint64_t size = 0;
    };
    Slot_s slots_[4];
};

thread_local Spare_Arrays_t spareArrays;

std::unique_ptr<char[]> newArray(uint64_t size) {
    return spareArrays.take(size);
}

} // namespace

ZVN_LP_BUFFER::ZVN_LP_BUFFER(uint64_t size, Array_e array)
    : capacity(0), length(0), data(noArray), minimum(size), onDemand_(array == Array_e::ON_DEMAND) {
    if (!onDemand_) {
        const uint64_t r = size <= 1 ? 1 : size;
        adopt(newArray(r), r);
    }
}

ZVN_LP_BUFFER::~ZVN_LP_BUFFER() = default;

void ZVN_LP_BUFFER::adopt(std::unique_ptr<char[]> fresh, uint64_t size) {
    spareArrays.keep(std::move(storage_), capacity);
    storage_ = std::move(fresh);
    data = storage_.get();
    capacity = size;
}

uint64_t ZVN_LP_BUFFER::checkedAdd(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r))
        throw std::length_error("buffer size out of range");
    return r;
}

uint64_t ZVN_LP_BUFFER::sizeFor(uint64_t n) const {
    const uint64_t r = roundSize(n);
    if (storage_)
        return r;
    const uint64_t least = minimum <= 1 ? 1 : minimum;
    return r < least ? least : r;
}

void ZVN_LP_BUFFER::reserve(uint64_t n) {
    uint64_t r = sizeFor(checkedAdd(length, n));
    if (capacity >= r)
        return;
    auto grown = newArray(r);
    if (length)
        std::memcpy(grown.get(), data, length);
    adopt(std::move(grown), r);
}

void ZVN_LP_BUFFER::growFor(uint64_t take, uint64_t pending) {
    const uint64_t room = length < pending ? length : pending;
    reserve(room > take ? room : take);
}

void ZVN_LP_BUFFER::discardAndReserve(uint64_t n) {
    length = 0;
    if (!storage_) {
        // Nothing to make room for yet: the array comes with the first bytes.
        if (n != 0) {
            const uint64_t r = sizeFor(n);
            adopt(newArray(r), r);
        }
        return;
    }
    uint64_t r = roundSize(n);
    if (r <= minimum || r == capacity)
        return;
    if (n == 0 && onDemand_)
        release();
    else
        adopt(newArray(r), r);
}

void ZVN_LP_BUFFER::shrink(uint64_t above) {
    const uint64_t size = minimum <= 1 ? 1 : minimum;
    if (length != 0 || capacity <= above || capacity <= size)
        return;
    if (onDemand_)
        release();
    else
        adopt(newArray(size), size);
}

void ZVN_LP_BUFFER::release() {
    if (length != 0 || !storage_)
        return;
    spareArrays.keep(std::move(storage_), capacity);
    data = noArray;
    capacity = 0;
}

void ZVN_LP_BUFFER::appendGrowing(const void* bytes, uint64_t n) {
    if (n == 0 || bytes == nullptr)
        return;
    // The source may lie in this buffer's own array, which reserve may release.
    const char* src = static_cast<const char*>(bytes);
    if (src >= data && src < data + capacity) {
        uint64_t offset = static_cast<uint64_t>(src - data);
        reserve(n);
        std::memmove(data + length, data + offset, n);
    } else {
        reserve(n);
        std::memcpy(data + length, src, n);
    }
    length += n;
}

void ZVN_LP_BUFFER::appendMessage(const Message_s* message) {
    if (message == nullptr || message->buffer() == nullptr)
        return;
    // A completion never reports more than the buffer it was given.
    uint64_t n = message->bytesTransferred();
    if (n > message->bufferSize_)
        n = message->bufferSize_;
    append(message->buffer(), n);
}

void ZVN_LP_BUFFER::keepTail(const void* block, uint64_t blockLength, uint64_t n) {
    if (n > blockLength)
        throw std::out_of_range("keepTail: more bytes asked for than the block holds");
    const char* tail = static_cast<const char*>(block) + (blockLength - n);
    length = 0;
    if (n == 0 && !storage_)
        return;
    uint64_t r = sizeFor(n);
    if (capacity >= r) {
        if (n)
            std::memmove(data, tail, n);
    } else {
        // Copy the tail out before the array it may lie in is released.
        auto fresh = newArray(r);
        if (n)
            std::memcpy(fresh.get(), tail, n);
        adopt(std::move(fresh), r);
    }
    length = n;
}

uint64_t ZVN_BIO_BUFFER::roundSize(uint64_t n) const {
    return n;
}

uint64_t ZVN_SSL_BUFFER::roundSize(uint64_t n) const {
    if (n <= 16384)
        return 16384;
    return checkedAdd(n, 16384 - n % 16384);
}

uint64_t ZVN_HTTP_MESSAGE::roundSize(uint64_t n) const {
    return n <= 20480 ? 20480 : n;
}

uint64_t ZVN_WS_BUFFER::roundSize(uint64_t n) const {
    uint64_t r = checkedAdd(n, 1);
    return r <= 20480 ? 20480 : r;
}

uint64_t LPHP_BODY::roundSize(uint64_t n) const {
    if (n <= 20480)
        return 20481;
    return checkedAdd(checkedAdd(n, n % 20480), 1);
}
