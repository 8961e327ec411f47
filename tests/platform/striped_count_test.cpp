#include "platform/striped_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(StripedCount, EnteredOnOneThreadLeftOnAnother) {
    platform::StripedCount count;
    EXPECT_EQ(count.count(), 0);
    EXPECT_TRUE(count.waitZero(0));
    size_t stripe = 0;
    std::thread([&] { stripe = count.enter(); }).join();
    EXPECT_EQ(count.count(), 1);
    EXPECT_FALSE(count.waitZero(5));
    count.leave(stripe);
    EXPECT_EQ(count.count(), 0);
    EXPECT_TRUE(count.waitZero(1000));
}

// An event handed on from thread to thread: each thread enters the next one on
// its own stripe before the one it takes over leaves the stripe it entered on.
// Something is in flight the whole time, so no look may ever see 0, however
// its reads of the stripes fall between the hand-overs.
TEST(StripedCount, AnEventHandedOnAcrossStripesIsNeverSeenAsNone) {
    platform::StripedCount count;
    constexpr int kThreads = 4;
    constexpr int kPasses = 200000;
    // The relay ends after kPasses hand-overs or after kBudget, whichever comes
    // first: each hand-over waits until the right one of five busy threads has
    // a processor, which takes milliseconds on a loaded machine (and under
    // ThreadSanitizer, whose runtime slows every atomic step) instead of
    // microseconds on an idle one.
    constexpr auto kBudget = std::chrono::seconds(3);
    const auto until = std::chrono::steady_clock::now() + kBudget;
    std::atomic<int> turn{0};
    std::atomic<int> passes{0};
    std::atomic<bool> done{false};
    size_t held = count.enter(); // the first event, entered on this thread

    std::vector<std::thread> relay;
    for (int i = 0; i < kThreads; ++i)
        relay.emplace_back([&, i] {
            while (true) {
                int t = turn.load();
                while (t % kThreads != i && t < kPasses) {
                    std::this_thread::yield();
                    t = turn.load();
                }
                if (t >= kPasses)
                    return;
                if (std::chrono::steady_clock::now() >= until) {
                    turn.store(kPasses); // the others end too
                    return;
                }
                const size_t next = count.enter();
                count.leave(held);
                held = next;
                passes.fetch_add(1);
                turn.store(t + 1);
            }
        });

    int64_t zeroSeen = 0;
    uint64_t looks = 0;
    std::thread watcher([&] {
        while (!done.load()) {
            if (count.count() == 0)
                ++zeroSeen;
            ++looks;
        }
    });
    for (std::thread& t : relay)
        t.join();
    done.store(true);
    watcher.join();

    EXPECT_GT(passes.load(), 0);
    EXPECT_EQ(zeroSeen, 0) << "0 seen in " << zeroSeen << " of " << looks << " looks, over "
                           << passes.load() << " hand-overs";
    EXPECT_EQ(count.count(), 1);
    count.leave(held);
    EXPECT_TRUE(count.waitZero(1000));
}

} // namespace
