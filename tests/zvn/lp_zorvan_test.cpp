// The framing layer in a chain of its own: frame heads written, frames put
// together from any pieces, several frames in one block, bad and oversized heads.
#include "chain_test_util.h"

#include "zvn/context.h"
#include "zvn/handle.h"
#include "zvn/lp_zorvan.h"
#include "zvn/zvn_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

using namespace chain_test;

namespace {

// Library log lines, caught instead of written to a file.
std::mutex logMutex;
// Shared by the tests of this process and not emptied between them, so a check can look for a text
// but cannot rely on the number of lines.
std::vector<std::string> logLines;

// The line is taken by its length, without relying on a closing NUL. The lock is there because
// lines may come from pool threads as well as from the test.
void catchLine(const char* line, unsigned length) {
    std::lock_guard<std::mutex> g(logMutex);
    logLines.emplace_back(line, length);
}

std::string allLogLines() {
    std::lock_guard<std::mutex> g(logMutex);
    std::string all;
    for (const std::string& l : logLines)
        all += l + "\n";
    return all;
}

// Builds frame bytes from numbers, since a plain string literal would end at the first zero, and
// heads are full of zeros.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// Each test starts on an announced connection with one event recorded, the ACCEPT, and one read of
// 20480 bytes posted. The first event a test causes is therefore events()[1], and the read counts
// include that first read.
class Framing : public ChainFixture {
protected:
    void SetUp() override {
        // The log catcher is installed before the chain exists, and the framing layer is added to
        // the parameters before attach uses them.
        zvn_log_init(0x0F, false, catchLine, 0, 0);
        ChainFixture::SetUp();
        parms_.addZorvan();
        attach(&parms_);
        // The application reads once it has the connection, and after every
        // READ unless told otherwise.
        manager_->handler = [this](Context_t* c, Message_s* m) {
            // A failure also arrives as an ACCEPT, so the result is checked to keep the handler
            // from reading on a failed connection.
            if (m->type_ == ACCEPT && m->ioResult_ == 0) {
                EXPECT_EQ(c->read(handleId_, 20480), 0);
            }
            if (m->type_ == READ && readOn) {
                EXPECT_EQ(c->read(handleId_, 20480), 0);
            }
            return EVALUATE_WAIT;
        };
        complete(ACCEPT);
        ASSERT_EQ(recorder().events().size(), 1u);
        ASSERT_EQ(recorder().readsPosted(), 1u);
    }

    LP_ZORVAN* layer() {
        return static_cast<LP_ZORVAN*>(chain()->find(PROTOCOL_FAMILY_FRAMING, PROTOCOL_ZORVAN));
    }

    // Only what reached the application as READ, in order; blocks that the layer keeps for an
    // unfinished frame do not show up here.
    std::vector<Event> reads() {
        std::vector<Event> out;
        for (const Event& e : recorder().events())
            if (e.type == READ)
                out.push_back(e);
        return out;
    }

    // Sizes of the reads posted to the network, starting with the one from SetUp. A read served
    // from held bytes adds nothing, which lets the tests tell the two apart.
    std::vector<uint64_t> readSizes() {
        std::vector<uint64_t> out;
        for (const Posted& p : recorder().posted())
            if (p.type == READ)
                out.push_back(p.size);
        return out;
    }

    bool readOn = true;
    Logical_Protocols_Parms parms_;
};

// ---- the writer
// ----------------------------------------------------------------------------------

struct HeadCase {
    uint64_t length;
    std::string head;
};

// Takes the last length of each smaller width and the first of the next: 255 still fits one byte,
// while 256 needs two and is written 02 01 00.
TEST(FramingHead, SmallestWidthThatHoldsTheLength) {
    const HeadCase cases[] = {
        {0, bytes({1, 0})},
        {255, bytes({1, 0xFF})},
        {256, bytes({2, 1, 0})},
        {65535, bytes({2, 0xFF, 0xFF})},
        {65536, bytes({4, 0, 1, 0, 0})},
        {4294967295ull, bytes({4, 0xFF, 0xFF, 0xFF, 0xFF})},
        {4294967296ull, bytes({8, 0, 0, 0, 1, 0, 0, 0, 0})},
    };
    for (const HeadCase& c : cases) {
        unsigned char out[9];
        const unsigned n = LP_ZORVAN::writeHeader(c.length, out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.head) << c.length;
    }
}

TEST_F(Framing, ApplicationWritesBecomeOneFrameEach) {
    // Zero is included because an empty write still sends a frame, the two bytes 01 00. The others
    // lie on both sides of a change of width.
    for (uint64_t n : {0ull, 255ull, 256ull, 65535ull, 65536ull}) {
        const std::string data(static_cast<size_t>(n), 'p');
        int result = -1;
        asEvent([&](Context_t* c) {
            result = c->write(handleId_, data.data(), data.size());
            return EVALUATE_WAIT;
        });
        EXPECT_EQ(result, 0);
        // Head and payload are expected together in the last posted write, so for 65536 bytes it
        // holds 5 + 65536.
        const Posted last = recorder().posted().back();
        ASSERT_EQ(last.type, WRITE);
        unsigned char head[9];
        const unsigned h = LP_ZORVAN::writeHeader(n, head);
        EXPECT_EQ(last.data, std::string(reinterpret_cast<char*>(head), h) + data) << n;
    }
}

TEST_F(Framing, WriteCompletionsGoUpOnceAnnounced) {
    // The ACCEPT in SetUp set the second flag. The comparison is exact, so a further flag would
    // fail it too.
    EXPECT_EQ(layer()->flags, static_cast<uint32_t>(LPF_ESTABLISHED | LPF_ANNOUNCED));
    complete(WRITE, "sent");
    ASSERT_EQ(recorder().events().size(), 2u);
    EXPECT_EQ(recorder().events()[1].type, WRITE);
}

// ---- the reader
// --------------------------------------------------------------------------------------

TEST_F(Framing, FrameDeliveredOneByteAtATime) {
    // Eight blocks of one byte. The first two leave the head open and lead to full reads; the
    // third completes it and asks for 5. The four letters that follow ask for 5, 4, 3 and 2, and
    // the last one delivers the frame.
    const std::string frame = bytes({2, 0, 5}) + "hello";
    for (char c : frame)
        complete(READ, std::string(1, c));
    const std::vector<Event> got = reads();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "hello");
    EXPECT_EQ(got[0].ioResult, 0);
    // Each read asks for what the frame still missed before the last block,
    // then the application's next read is a full block again.
    EXPECT_EQ(readSizes(), (std::vector<uint64_t>{20480, 20480, 20480, 5, 5, 4, 3, 2, 20480}));
}

TEST_F(Framing, PayloadInTheBlockAfterTheHead) {
    complete(READ, bytes({2, 0, 5}));
    EXPECT_TRUE(reads().empty());
    complete(READ, "world");
    ASSERT_EQ(reads().size(), 1u);
    EXPECT_EQ(reads()[0].data, "world");
}

TEST_F(Framing, TwoFramesInOneBlockTheSecondFromHeldBytes) {
    // "de" is already in the layer when the application asks for its second frame, so no network
    // read is needed. It may come up after complete() has returned, hence the waits for three
    // events and an idle pool.
    complete(READ, bytes({1, 3}) + "abc" + bytes({1, 2}) + "de");
    ASSERT_TRUE(recorder().waitEvents(3));
    ASSERT_TRUE(waitPoolIdle());
    std::vector<Event> got = reads();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "abc");
    EXPECT_EQ(got[1].data, "de");
    // The first read, then the one after "de": none in between.
    EXPECT_EQ(recorder().readsPosted(), 2u);
}

TEST_F(Framing, SecondFrameWaitsForTheApplicationsRead) {
    // Has to be set before the block arrives, otherwise the handler reads at once and the second
    // frame comes up by itself.
    readOn = false;
    complete(READ, bytes({1, 1}) + "x" + bytes({1, 1}) + "y");
    ASSERT_EQ(reads().size(), 1u);
    EXPECT_EQ(appRead(20480), 0);
    ASSERT_TRUE(recorder().waitEvents(3));
    EXPECT_EQ(reads()[1].data, "y");
    // Still the read from SetUp alone: the application's own read was answered with the held "y".
    EXPECT_EQ(recorder().readsPosted(), 1u);
}

TEST_F(Framing, PartialHeadAfterAFrameWaitsForTheNetwork) {
    // After "a" the layer holds a width of 2 and the first of two length bytes. The 02 that comes
    // later completes the length 00 02, which covers "bc".
    complete(READ, bytes({1, 1}) + "a" + bytes({2, 0}));
    ASSERT_TRUE(waitPoolIdle());
    ASSERT_EQ(reads().size(), 1u);
    // The held partial head is not processable: the next read goes out.
    EXPECT_EQ(recorder().readsPosted(), 2u);
    // False although two bytes are held: it tells whether they can be processed now. If it were
    // true here, the next read would wait for held bytes that cannot make a frame.
    EXPECT_FALSE(locked([&] { return layer()->haveLeftOverData(); }));
    complete(READ, bytes({2}) + "bc");
    ASSERT_EQ(reads().size(), 2u);
    EXPECT_EQ(reads()[1].data, "bc");
}

TEST_F(Framing, EightByteLengthIsAccepted) {
    complete(READ, bytes({8, 0, 0, 0, 0, 0, 0, 0, 3}) + "xyz");
    ASSERT_EQ(reads().size(), 1u);
    EXPECT_EQ(reads()[0].data, "xyz");
}

// An empty frame is delivered, not skipped, so an application sees a successful READ with no data
// and has to tell it from a closed connection itself.
TEST_F(Framing, EmptyFrameIsAReadWithoutBytes) {
    complete(READ, bytes({1, 0}));
    ASSERT_EQ(reads().size(), 1u);
    EXPECT_EQ(reads()[0].data, "");
    EXPECT_EQ(reads()[0].ioResult, 0);
}

TEST_F(Framing, BadWidthFailsTheConnectionOnceItsHeadIsThere) {
    // The first byte is already wrong, but the layer reaches its verdict with the fourth byte.
    // Until then the connection stays open and no event goes up.
    complete(READ, bytes({3, 0, 0}));
    EXPECT_EQ(recorder().events().size(), 1u) << "three bytes: the head may still come";
    EXPECT_NE(handle_->state(), HND_CLOSE);
    complete(READ, bytes({0x41}));
    const std::vector<Event> events = recorder().events();
    ASSERT_EQ(events.size(), 2u);
    // Announced connection: the failure comes as a second ACCEPT with error 12.
    EXPECT_EQ(events[1].type, ACCEPT);
    EXPECT_EQ(events[1].ioResult, 12);
    EXPECT_EQ(handle_->state(), HND_CLOSE) << "EVALUATE_CLOSE closed the connection";
    // The log counts the three held bytes and the new one as 4 leftover bytes, and the last block
    // alone as a message of 1.
    const std::string log = allLogLines();
    EXPECT_NE(log.find("invalid data length: 3, leftover length: 4, message length: 1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("leftover data:"), std::string::npos) << log;
    EXPECT_NE(log.find("Message data:"), std::string::npos) << log;
}

TEST_F(Framing, OversizedFrameIsRefusedWithoutReservingIt) {
    // 2^40 bytes announced: refused before anything is reserved.
    complete(READ, bytes({8, 0, 0, 1, 0, 0, 0, 0, 0}));
    // The head alone is enough for the refusal: the second event comes without a single payload
    // byte having arrived.
    const std::vector<Event> events = recorder().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, ACCEPT);
    EXPECT_EQ(events[1].ioResult, 12);
    EXPECT_EQ(handle_->state(), HND_CLOSE);
}

// The head the layer's own writer puts before a payload of n bytes.
std::string frameHead(uint64_t n) {
    unsigned char out[9];
    const unsigned size = LP_ZORVAN::writeHeader(n, out);
    return std::string(reinterpret_cast<char*>(out), size);
}

TEST_F(Framing, AnnouncedLengthIsNotReservedBeforeItsBytesArrive) {
    // The largest frame the layer accepts, announced and then nothing sent:
    // neither the payload nor the next read is sized by the announcement.
    complete(READ, frameHead(layer()->maxFrameLength) + "abc");
    EXPECT_TRUE(reads().empty());
    // Read under the chain's lock through locked(), as the layer's state may be in use by pool
    // threads.
    const uint64_t held = locked([&] { return layer()->payload->capacity; });
    EXPECT_LT(held, 64u * 1024) << "the payload holds 3 bytes";
    // The frame misses far more than this, so the next read is cut to the layer's limit instead of
    // asking for the whole rest.
    EXPECT_LE(readSizes().back(), LP_ZORVAN::kLargestPayloadRead);
    EXPECT_NE(handle_->state(), HND_CLOSE);
}

TEST_F(Framing, LargeFrameInSmallPiecesGrowsAsItArrivesAndShrinksAfter) {
    // 3145745 bytes, so the head has width 4 and takes five bytes.
    const uint64_t size = 3 * 1024 * 1024 + 17;
    std::string payload(size, '\0');
    for (uint64_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    const std::string head = frameHead(size);
    const uint64_t headSize = head.size();
    const std::string frame = head + payload;
    // Pieces of uneven sizes, so that no piece ends on a doubling.
    uint64_t at = 0;
    uint64_t largestHeld = 0;
    // piece runs 1, 1003, 4009 and so on, giving blocks of 2, 1004 and 4010 bytes; the remainder
    // keeps a block at 70000 or less. The first block ends inside the head. piece may wrap around,
    // which is defined for unsigned values.
    for (uint64_t piece = 1; at < frame.size(); piece = piece * 3 + 1000) {
        const uint64_t n = std::min<uint64_t>(piece % 70000 + 1, frame.size() - at);
        complete(READ, frame.substr(at, n));
        at += n;
        // The frame must come up with its last byte and not earlier.
        EXPECT_TRUE(at == frame.size() || reads().empty());
        // While the head is incomplete, at - headSize would wrap around to a huge number. After
        // the last piece the payload has been delivered and may have shrunk, so that is measured
        // separately.
        if (at >= headSize && at < frame.size()) {
            const uint64_t arrived = at - headSize;
            const uint64_t held = locked([&] { return layer()->payload->capacity; });
            // Never more than twice what arrived (plus a block), never the whole frame early.
            EXPECT_LE(held, 2 * arrived + LP_ZORVAN::kBlockSize + 1) << "after " << arrived;
            largestHeld = std::max(largestHeld, held);
        }
    }
    ASSERT_EQ(reads().size(), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MB.
    EXPECT_TRUE(reads()[0].data == payload) << "the payload came up changed";
    // Shows that the growth limit above was tested on a payload that really filled up, not on one
    // whose buffer stayed small.
    EXPECT_GE(largestHeld, size / 2);
    for (uint64_t s : readSizes())
        EXPECT_LE(s, LP_ZORVAN::kLargestPayloadRead);
    const uint64_t after = locked([&] { return layer()->payload->capacity; });
    EXPECT_LE(after, LP_ZORVAN::kKeptPayloadSize) << "the frame's memory was kept";
    // The connection goes on with small frames.
    complete(READ, bytes({1, 2}) + "ok");
    ASSERT_EQ(reads().size(), 2u);
    EXPECT_EQ(reads()[1].data, "ok");
}

TEST_F(Framing, FrameLengthLimitCanBeLowered) {
    // The limit is changed under the lock because the layer reads it while handling blocks.
    locked([&] {
        layer()->maxFrameLength = 4;
        return 0;
    });
    // The limit itself is still allowed: four bytes pass and five are refused, although both
    // frames arrive complete.
    complete(READ, bytes({1, 4}) + "four");
    ASSERT_EQ(reads().size(), 1u);
    complete(READ, bytes({1, 5}) + "fiver");
    const std::vector<Event> events = recorder().events();
    // The ACCEPT from SetUp, the READ with "four" and the failure. The refused frame adds no READ
    // of its own.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].ioResult, 12);
}

} // namespace
