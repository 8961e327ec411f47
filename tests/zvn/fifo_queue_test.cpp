// The queue that takes memory only once something is queued: arrival order
// across the ring's wrap and its growth, what it holds while empty, and that
// clear() and the destructor free what it still holds (ASan sees a leak).
#include "zvn/fifo_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace {

TEST(FifoQueue, HoldsNothingUntilTheFirstPushAndAfterClear) {
    Fifo_Queue_t<std::unique_ptr<std::string>> queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.capacity(), 0u);
    queue.push_back(std::make_unique<std::string>("a"));
    EXPECT_GT(queue.capacity(), 0u);
    queue.push_back(std::make_unique<std::string>("b"));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.capacity(), 0u);
    // Usable again after clear(), and what it holds at its end is freed.
    queue.push_back(std::make_unique<std::string>("c"));
    EXPECT_EQ(*queue.front(), "c");
}

// Pushes and pops in every interleaving of a few patterns, against std::deque:
// the ring wraps around before it grows and grows while wrapped.
TEST(FifoQueue, KeepsArrivalOrderAcrossWrapAndGrowth) {
    struct Pattern {
        int pushes;
        int pops;
    };
    const Pattern patterns[] = {{1, 1}, {3, 2}, {4, 3}, {5, 1}, {7, 6}, {9, 9}, {2, 0}};
    for (const Pattern& p : patterns) {
        SCOPED_TRACE(testing::Message() << p.pushes << " pushes, " << p.pops << " pops");
        Fifo_Queue_t<std::unique_ptr<int>> queue;
        std::deque<int> model;
        int next = 0;
        for (int round = 0; round < 12; ++round) {
            for (int i = 0; i < p.pushes; ++i) {
                queue.push_back(std::make_unique<int>(next));
                model.push_back(next++);
            }
            for (int i = 0; i < p.pops && !model.empty(); ++i) {
                ASSERT_FALSE(queue.empty());
                ASSERT_EQ(*queue.front(), model.front());
                queue.pop_front();
                model.pop_front();
            }
            ASSERT_EQ(queue.size(), model.size());
        }
        while (!model.empty()) {
            ASSERT_EQ(*queue.front(), model.front());
            queue.pop_front();
            model.pop_front();
        }
        EXPECT_TRUE(queue.empty());
    }
}

// A popped slot lets go of its element at once, not when the slot is reused.
TEST(FifoQueue, PopReleasesTheElement) {
    auto shared = std::make_shared<int>(1);
    Fifo_Queue_t<std::shared_ptr<int>> queue;
    queue.push_back(shared);
    EXPECT_EQ(shared.use_count(), 2);
    queue.pop_front();
    EXPECT_EQ(shared.use_count(), 1);
}

} // namespace
