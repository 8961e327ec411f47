#include "zvn/LpBuffer.h"
#include "zvn/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

std::string content(const ZVN_LP_BUFFER& b) {
    return std::string(b.data, b.length);
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

struct RoundCase {
    const char* kind;
    uint64_t n;
    uint64_t expected;
};

std::unique_ptr<ZVN_LP_BUFFER> make(const std::string& kind, uint64_t size = 0) {
    if (kind == "bio")
        return std::make_unique<ZVN_BIO_BUFFER>(size ? size : 20480);
    if (kind == "ssl")
        return std::make_unique<ZVN_SSL_BUFFER>(size ? size : 16384);
    if (kind == "http")
        return std::make_unique<ZVN_HTTP_MESSAGE>(size ? size : 20480);
    if (kind == "ws")
        return std::make_unique<ZVN_WS_BUFFER>(size ? size : 20480);
    return std::make_unique<LPHP_BODY>(size ? size : 20480);
}

TEST(LpBuffer, RoundingPerSubclass) {
    const RoundCase cases[] = {
        {"bio", 0, 0},          {"bio", 1, 1},          {"bio", 70000, 70000},
        {"ssl", 1, 16384},      {"ssl", 16384, 16384},  {"ssl", 16385, 32768},
        {"ssl", 32768, 49152},  {"ssl", 40000, 49152},  {"http", 1, 20480},
        {"http", 20480, 20480}, {"http", 20481, 20481}, {"ws", 1, 20480},
        {"ws", 20479, 20480},   {"ws", 20480, 20481},   {"ws", 30000, 30001},
        {"body", 0, 20481},     {"body", 20480, 20481}, {"body", 20481, 20483},
        {"body", 30000, 39521}, {"body", 40960, 40961},
    };
    for (const auto& c : cases) {
        auto b = make(c.kind);
        EXPECT_EQ(b->roundSize(c.n), c.expected) << c.kind << " " << c.n;
    }
}

TEST(LpBuffer, DefaultSizesAndConstruction) {
    EXPECT_EQ(ZVN_BIO_BUFFER().capacity, 20480u);
    EXPECT_EQ(ZVN_SSL_BUFFER().capacity, 16384u);
    EXPECT_EQ(ZVN_HTTP_MESSAGE().capacity, 20480u);
    EXPECT_EQ(ZVN_WS_BUFFER().capacity, 20480u);
    LPHP_BODY body;
    EXPECT_EQ(body.capacity, 20480u);
    EXPECT_EQ(body.minimum, 20480u);
    EXPECT_EQ(body.length, 0u);

    ZVN_BIO_BUFFER zero(0);
    EXPECT_EQ(zero.capacity, 1u);
    EXPECT_EQ(zero.minimum, 0u);
    ZVN_BIO_BUFFER one(1);
    EXPECT_EQ(one.capacity, 1u);
    EXPECT_EQ(one.minimum, 1u);
}

TEST(LpBuffer, ReserveGrowsByPolicyAndKeepsContent) {
    const std::string fill = pattern(20000);
    ZVN_HTTP_MESSAGE http;
    http.append(fill);
    http.reserve(600);
    EXPECT_EQ(http.capacity, 20600u);
    EXPECT_EQ(content(http), fill);

    ZVN_WS_BUFFER ws;
    ws.append(fill);
    ws.reserve(600);
    EXPECT_EQ(ws.capacity, 20601u);
    EXPECT_EQ(content(ws), fill);

    // Enough room already: nothing changes.
    char* before = ws.data;
    ws.reserve(1);
    EXPECT_EQ(ws.data, before);
    EXPECT_EQ(ws.capacity, 20601u);
}

TEST(LpBuffer, AppendGrowsAndIgnoresEmptyText) {
    LPHP_BODY body;
    body.append(std::string());
    EXPECT_EQ(body.length, 0u);
    const std::string a = pattern(15000), b = pattern(15000);
    body.append(a);
    body.append(b);
    EXPECT_EQ(body.length, 30000u);
    EXPECT_EQ(body.capacity, 39521u);
    EXPECT_EQ(content(body), a + b);

    // Appending the buffer's own bytes survives the reallocation it causes.
    ZVN_BIO_BUFFER bio(10);
    bio.append("0123456789", 10);
    bio.append(bio.data + 2, 5);
    EXPECT_EQ(content(bio), "012345678923456");
}

TEST(LpBuffer, DiscardAndReserve) {
    ZVN_HTTP_MESSAGE http;
    http.reserve(100000);
    ASSERT_EQ(http.capacity, 100000u);
    http.length = 50;
    // Rounds to the minimum: the grown array stays.
    http.discardAndReserve(10);
    EXPECT_EQ(http.length, 0u);
    EXPECT_EQ(http.capacity, 100000u);
    // Equal to the capacity: kept.
    http.discardAndReserve(100000);
    EXPECT_EQ(http.capacity, 100000u);
    // Above the minimum and different: exactly that size, even smaller.
    http.discardAndReserve(30000);
    EXPECT_EQ(http.capacity, 30000u);
    http.discardAndReserve(70000);
    EXPECT_EQ(http.capacity, 70000u);

    // The body rounds small requests to 20481, above its minimum.
    LPHP_BODY body;
    body.discardAndReserve(5);
    EXPECT_EQ(body.capacity, 20481u);
    body.discardAndReserve(5);
    EXPECT_EQ(body.capacity, 20481u);
}

TEST(LpBuffer, KeepTailOfForeignBlock) {
    const std::string block = pattern(100);
    ZVN_WS_BUFFER ws;
    ws.append("old");
    ws.keepTail(block.data(), block.size(), 30);
    EXPECT_EQ(content(ws), block.substr(70));
    ws.keepTail(block.data(), block.size(), 0);
    EXPECT_EQ(ws.length, 0u);
    EXPECT_THROW(ws.keepTail(block.data(), block.size(), 101), std::out_of_range);
}

TEST(LpBuffer, KeepTailOfOwnContent) {
    const std::string block = pattern(100);
    // Enough room: the tail moves down over itself.
    ZVN_BIO_BUFFER bio(100);
    bio.append(block);
    bio.keepTail(bio.data, bio.length, 30);
    EXPECT_EQ(content(bio), block.substr(70));
    // A tail longer than half the content overlaps the place it moves to.
    ZVN_BIO_BUFFER overlapping(100);
    overlapping.append(block);
    overlapping.keepTail(overlapping.data, overlapping.length, 70);
    EXPECT_EQ(content(overlapping), block.substr(30));

    // The policy asks for more than the array holds: the tail is read out of
    // the old array before that is released (ASan reports a use after free).
    // The body's rule is not monotonic: 40960 bytes round to 40961, 40959 to 61439.
    const std::string big = pattern(40960);
    LPHP_BODY body;
    body.append(big);
    ASSERT_EQ(body.capacity, 40961u);
    body.keepTail(body.data, body.length, 40959);
    EXPECT_EQ(body.capacity, 61439u);
    EXPECT_EQ(content(body), big.substr(1));

    // A layer that reads straight into the array of its buffer.
    ZVN_WS_BUFFER ws(100);
    std::memcpy(ws.data, block.data(), 100);
    ws.length = 100;
    ws.keepTail(ws.data, ws.length, 99);
    EXPECT_EQ(ws.capacity, 20480u);
    EXPECT_EQ(content(ws), block.substr(1));
}

TEST(LpBuffer, AppendMessageTakesTheReceivedBytes) {
    ZVN_WS_BUFFER ws;
    Message_s none;
    ws.appendMessage(&none); // no buffer
    ws.appendMessage(nullptr);
    EXPECT_EQ(ws.length, 0u);

    Message_s small;
    small.setBuffer(10);
    std::memcpy(small.buffer(), "0123456789", 10);
    small.bytesTransferred_ = 0;
    ws.appendMessage(&small);
    EXPECT_EQ(ws.length, 0u);
    small.bytesTransferred_ = 4;
    ws.appendMessage(&small);
    EXPECT_EQ(content(ws), "0123");

    // A heap buffer above the inline size.
    const std::string big = pattern(30000);
    Message_s large;
    large.setBuffer(big.size());
    std::memcpy(large.buffer(), big.data(), big.size());
    large.bytesTransferred_ = big.size();
    ws.appendMessage(&large);
    EXPECT_EQ(content(ws), "0123" + big);
    large.freeBuffer(); // the message was never posted, so nothing releases it
}

// A buffer of a connection that mostly waits: its array comes with the first
// bytes, at least its size at construction, and goes back once it is empty.
TEST(LpBuffer, OnDemandArrayComesWithBytesAndGoesWhenEmpty) {
    using Array = ZVN_LP_BUFFER::Array_e;
    struct Case {
        const char* kind;
        std::unique_ptr<ZVN_LP_BUFFER> buffer;
        uint64_t taken; // capacity once the first bytes went in
    };
    Case cases[] = {
        {"http", std::make_unique<ZVN_HTTP_MESSAGE>(20480, Array::ON_DEMAND), 20480},
        {"ws", std::make_unique<ZVN_WS_BUFFER>(20480, Array::ON_DEMAND), 20480},
        {"ws, small", std::make_unique<ZVN_WS_BUFFER>(100, Array::ON_DEMAND), 20480},
        {"body", std::make_unique<LPHP_BODY>(20480, Array::ON_DEMAND), 20481},
    };
    const std::string big = pattern(50000);
    for (Case& c : cases) {
        ZVN_LP_BUFFER& b = *c.buffer;
        EXPECT_FALSE(b.hasArray()) << c.kind;
        EXPECT_EQ(b.capacity, 0u) << c.kind;
        EXPECT_NE(b.data, nullptr) << c.kind;
        // Emptying and keeping nothing take no array.
        b.discardAndReserve(0);
        b.keepTail("abc", 3, 0);
        b.append(nullptr, 5);
        b.shrink(0);
        EXPECT_FALSE(b.hasArray()) << c.kind;

        b.append("abc", 3);
        ASSERT_TRUE(b.hasArray()) << c.kind;
        EXPECT_EQ(b.capacity, c.taken) << c.kind;
        EXPECT_EQ(content(b), "abc") << c.kind;
        // A buffer that holds bytes keeps them.
        b.release();
        EXPECT_TRUE(b.hasArray()) << c.kind;
        EXPECT_EQ(content(b), "abc") << c.kind;
        b.discardAndReserve(0);
        EXPECT_EQ(b.capacity, c.taken) << c.kind;
        b.release();
        EXPECT_FALSE(b.hasArray()) << c.kind;
        EXPECT_EQ(b.capacity, 0u) << c.kind;

        // A large message takes what it needs at once, keeps its bytes while
        // it grows and gives everything back after it.
        b.keepTail(big.data(), big.size(), 30000);
        EXPECT_EQ(content(b), big.substr(20000)) << c.kind;
        b.append(big);
        EXPECT_EQ(content(b), big.substr(20000) + big) << c.kind;
        EXPECT_GE(b.capacity, 80000u) << c.kind;
        b.discardAndReserve(0);
        b.shrink(c.taken);
        EXPECT_FALSE(b.hasArray()) << c.kind;

        // Room asked for while empty: at least the size at construction.
        b.discardAndReserve(1);
        EXPECT_EQ(b.capacity, c.taken) << c.kind;
        b.release();
        b.reserve(0);
        EXPECT_EQ(b.capacity, c.taken) << c.kind;
        b.release();
        b.discardAndReserve(60000);
        EXPECT_EQ(b.capacity, b.roundSize(60000)) << c.kind;
    }
}

TEST(LpBuffer, AReleasedBufferTakesItsMinimumAgain) {
    // A buffer made with its array may give it back too; the next bytes bring
    // back the size the layers rely on, whatever the rounding alone would give.
    ZVN_BIO_BUFFER bio;
    bio.release();
    EXPECT_FALSE(bio.hasArray());
    bio.append("x", 1);
    EXPECT_EQ(bio.capacity, 20480u);
    EXPECT_EQ(content(bio), "x");

    // Without bytes to keep, shrinking goes back to the size at construction.
    ZVN_WS_BUFFER ws;
    ws.append(pattern(2 * 1024 * 1024));
    ws.discardAndReserve(0);
    ws.shrink(1024 * 1024);
    EXPECT_TRUE(ws.hasArray());
    EXPECT_EQ(ws.capacity, 20480u);
}

TEST(LpBuffer, ArraysGivenBackServeTheNextBufferOfTheirSizeOnThisThread) {
    // A connection that gives its arrays back while it waits: the next
    // request's buffer gets the same array, not a fresh one. On a thread of
    // its own, whose kept arrays are all this test's.
    std::thread([] {
        const char* given = nullptr;
        {
            ZVN_HTTP_MESSAGE first(20480, ZVN_LP_BUFFER::Array_e::ON_DEMAND);
            first.append("head");
            given = first.data;
            first.discardAndReserve(0);
            first.release();
            EXPECT_FALSE(first.hasArray());
        }
        ZVN_HTTP_MESSAGE next(20480, ZVN_LP_BUFFER::Array_e::ON_DEMAND);
        next.append("next");
        EXPECT_EQ(next.data, given);
        EXPECT_EQ(content(next), "next");

        // A kept array never serves a buffer that needs another size: every byte
        // of a larger message fits the array it gets (the sanitizer sees any
        // write past it).
        next.discardAndReserve(0);
        next.release();
        ZVN_WS_BUFFER larger(40000, ZVN_LP_BUFFER::Array_e::ON_DEMAND);
        larger.append(pattern(40000));
        EXPECT_GE(larger.capacity, 40000u);
        EXPECT_EQ(content(larger), pattern(40000));
    }).join();
}

TEST(LpBuffer, SizeArithmeticIsChecked) {
    ZVN_WS_BUFFER ws;
    ws.append("abc");
    EXPECT_THROW(ws.reserve(UINT64_MAX), std::length_error);
    EXPECT_THROW(ws.reserve(UINT64_MAX - 2), std::length_error);
    EXPECT_EQ(content(ws), "abc");
    EXPECT_THROW(LPHP_BODY().roundSize(UINT64_MAX - 5), std::length_error);
    EXPECT_THROW(ZVN_SSL_BUFFER().roundSize(UINT64_MAX - 5), std::length_error);
    EXPECT_THROW(ZVN_WS_BUFFER().roundSize(UINT64_MAX), std::length_error);
}

} // namespace
