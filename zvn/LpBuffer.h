// Growable byte buffers of the protocol layers. The base class holds the bytes
// and does the copying; each subclass decides, through roundSize, how much to
// allocate when the buffer must hold n bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

struct Message_s;

class ZVN_LP_BUFFER {
public:
    // When the array is taken: at construction, or only once bytes must go in
    // (a buffer of a connection that mostly waits holds no array meanwhile).
    enum class Array_e { AT_ONCE, ON_DEMAND };

    explicit ZVN_LP_BUFFER(uint64_t size, Array_e array = Array_e::AT_ONCE);
    virtual ~ZVN_LP_BUFFER();
    ZVN_LP_BUFFER(const ZVN_LP_BUFFER&) = delete;
    ZVN_LP_BUFFER& operator=(const ZVN_LP_BUFFER&) = delete;

    // Capacity to allocate so that the buffer holds n bytes.
    virtual uint64_t roundSize(uint64_t n) const = 0;

    // Makes room for n more bytes; the buffer never shrinks here.
    void reserve(uint64_t n);
    // Drops the content and makes room for n bytes, possibly giving memory back
    // (an ON_DEMAND buffer asked for no room gives its whole array back).
    void discardAndReserve(uint64_t n);
    // Makes room for the next take bytes of a payload that still expects
    // pending bytes (take among them): at least take, doubling what the buffer
    // holds so far, never beyond pending. A payload grows as its bytes arrive,
    // never by what a peer merely announces.
    void growFor(uint64_t take, uint64_t pending);
    void append(const std::string& text) { append(text.data(), text.size()); }
    void append(const void* bytes, uint64_t n) {
        // Bytes from elsewhere that fit in the room left: copied at once.
        const char* src = static_cast<const char*>(bytes);
        if (n != 0 && src != nullptr && n <= capacity - length && !within(src)) {
            std::memcpy(data + length, src, n);
            length += n;
            return;
        }
        appendGrowing(bytes, n);
    }
    // Appends the bytes a completed read brought in.
    void appendMessage(const Message_s* message);
    // Replaces the content by the last n bytes of the block; the block may be
    // this buffer's own content. n above blockLength throws std::out_of_range.
    void keepTail(const void* block, uint64_t blockLength, uint64_t n);
    // An empty buffer whose array holds more than `above` bytes goes back to
    // its size at construction (a connection does not keep the memory of its
    // largest message; an ON_DEMAND buffer gives its array back). A buffer
    // that holds bytes is left alone.
    void shrink(uint64_t above);
    // An empty buffer gives its array back; the next bytes take a new one of
    // at least the size at construction. A buffer that holds bytes is left
    // alone.
    void release();
    bool hasArray() const { return storage_ != nullptr; }

    uint64_t capacity;
    uint64_t length;
    // The start of the array; it belongs to the buffer and moves when the
    // array is replaced. Without an array (capacity 0) it points at an empty
    // spot, never null.
    char* data;
    uint64_t minimum;

protected:
    // a + b, refused with std::length_error when it does not fit 64 bits.
    static uint64_t checkedAdd(uint64_t a, uint64_t b);

private:
    // Whether p points into the array.
    bool within(const char* p) const {
        const auto at = reinterpret_cast<uintptr_t>(p);
        const auto start = reinterpret_cast<uintptr_t>(data);
        return at >= start && at - start < capacity;
    }
    // append when the array may have to grow or the bytes lie in it.
    void appendGrowing(const void* bytes, uint64_t n);
    // Takes over a fresh array of size bytes; its content is not carried over.
    void adopt(std::unique_ptr<char[]> fresh, uint64_t size);
    // The capacity for n bytes: roundSize(n), and the size at construction
    // when the buffer takes a new array after holding none.
    uint64_t sizeFor(uint64_t n) const;

    std::unique_ptr<char[]> storage_;
    bool onDemand_;
};

// Ciphertext drained from the write BIO: exactly what is asked for.
class ZVN_BIO_BUFFER : public ZVN_LP_BUFFER {
public:
    explicit ZVN_BIO_BUFFER(uint64_t size = 20480) : ZVN_LP_BUFFER(size) {}
    uint64_t roundSize(uint64_t n) const override;
};

// Decrypted bytes: whole TLS record sizes, one block more for an exact multiple.
class ZVN_SSL_BUFFER : public ZVN_LP_BUFFER {
public:
    explicit ZVN_SSL_BUFFER(uint64_t size = 16384) : ZVN_LP_BUFFER(size) {}
    uint64_t roundSize(uint64_t n) const override;
};

// The HTTP message being written.
class ZVN_HTTP_MESSAGE : public ZVN_LP_BUFFER {
public:
    explicit ZVN_HTTP_MESSAGE(uint64_t size = 20480, Array_e array = Array_e::AT_ONCE)
        : ZVN_LP_BUFFER(size, array) {}
    uint64_t roundSize(uint64_t n) const override;
};

// Left-over bytes and WebSocket / framing payloads: always one byte spare.
class ZVN_WS_BUFFER : public ZVN_LP_BUFFER {
public:
    explicit ZVN_WS_BUFFER(uint64_t size = 20480, Array_e array = Array_e::AT_ONCE)
        : ZVN_LP_BUFFER(size, array) {}
    uint64_t roundSize(uint64_t n) const override;
};

// Body of a parsed HTTP message: always one byte spare.
class LPHP_BODY : public ZVN_LP_BUFFER {
public:
    explicit LPHP_BODY(uint64_t size = 20480, Array_e array = Array_e::AT_ONCE)
        : ZVN_LP_BUFFER(size, array) {}
    uint64_t roundSize(uint64_t n) const override;
};
