// Periodic timers on the work pool.
#include "platform/timer.h"
#include "support/signals.h"

#include "platform/os.h"
#include "platform/threadpool.h"

#include <gtest/gtest.h>

#include "support/thread_wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr auto kBound = std::chrono::seconds(20);

using vo_test::Counter;
using vo_test::Gate;

TEST(Timer, FirstTickAfterOnePeriodThenPeriodicOnWorkers) {
    constexpr uint32_t kPeriod = 100;
    std::mutex m;
    std::vector<uint64_t> at;
    std::atomic<bool> off_worker{false};
    Counter ticks;
    platform::Timer timer([&] {
        if (!platform::on_worker_thread())
            off_worker = true;
        {
            std::lock_guard<std::mutex> lk(m);
            at.push_back(platform::monotonic_ns());
        }
        ticks.add();
    });
    uint64_t started = platform::monotonic_ns();
    ASSERT_TRUE(timer.start(kPeriod));
    EXPECT_TRUE(timer.running());
    ASSERT_TRUE(ticks.wait_for_at_least(3));
    timer.stop();
    EXPECT_FALSE(timer.running());
    std::lock_guard<std::mutex> lk(m);
    // Ticks are due at start + k periods and never come early.
    for (size_t k = 0; k < at.size(); ++k)
        EXPECT_GE(at[k] - started, (k + 1) * kPeriod * 1000000ull) << "tick " << k;
    EXPECT_FALSE(off_worker.load());
}

TEST(Timer, PeriodZeroGivesOneImmediateTick) {
    Counter once;
    platform::Timer timer([&] { once.add(); });
    ASSERT_TRUE(timer.start(0));
    ASSERT_TRUE(once.wait_for_at_least(1));
    // A second timer's ticks mark time passing; the first one stays at one.
    Counter reference;
    platform::Timer clock([&] { reference.add(); });
    ASSERT_TRUE(clock.start(20));
    ASSERT_TRUE(reference.wait_for_at_least(5));
    clock.stop();
    EXPECT_EQ(once.value(), 1);
    EXPECT_TRUE(timer.running()) << "a one-shot timer stays started until stopped";
    EXPECT_FALSE(timer.start(0));
}

TEST(Timer, StartWhileRunningIsRefusedAndRestartAfterStopWorks) {
    Counter ticks;
    platform::Timer timer([&] { ticks.add(); });
    ASSERT_TRUE(timer.start(10));
    EXPECT_FALSE(timer.start(10));
    ASSERT_TRUE(ticks.wait_for_at_least(1));
    timer.stop();
    timer.stop(); // a second stop does nothing
    int after_stop = ticks.value();
    ASSERT_TRUE(timer.start(10));
    ASSERT_TRUE(ticks.wait_for_at_least(after_stop + 2));
}

// After stop() returns, no tick runs and none starts: queued ticks are
// dropped and running ones are waited for.
TEST(Timer, StopDropsQueuedTicksAndWaitsForRunningOnes) {
    struct Case {
        const char* name;
        uint32_t period_ms;
    };
    const Case cases[] = {{"one-shot", 0}, {"periodic 1 ms", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stopped{false};
        std::atomic<int> inside{0};
        std::atomic<int> late{0};
        platform::Timer timer([&] {
            if (stopped)
                ++late;
            ++inside;
            std::this_thread::yield();
            --inside;
        });
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(timer.start(c.period_ms));
            if (i % 2)
                std::this_thread::yield();
            timer.stop();
            stopped = true;
            EXPECT_EQ(inside.load(), 0) << "stop returned while a tick ran";
            stopped = false;
        }
        EXPECT_EQ(late.load(), 0);
    }
}

TEST(Timer, StopWaitsForABlockedTick) {
    Gate release;
    Counter entered;
    std::atomic<bool> tick_done{false};
    platform::Timer timer([&] {
        entered.add();
        release.wait();
        tick_done = true;
    });
    ASSERT_TRUE(timer.start(0));
    ASSERT_TRUE(entered.wait_for_at_least(1));
    const pid_t stopper = vo_test::this_thread_id();
    std::thread opener([&] {
        // Only once stop waits: then the tick ends.
        EXPECT_TRUE(vo_test::await_futex_wait(stopper)) << "stop did not wait";
        release.open();
    });
    timer.stop();
    EXPECT_TRUE(tick_done.load()) << "stop returned before the running tick ended";
    opener.join();
}

// A tick that falls due while an earlier one runs starts beside it, so on a
// busy machine a second tick may begin before the first one reaches stop().
// What must hold: every stop() called from a tick returns, and once the ticks
// that began before the stop have ended, none follows.
TEST(Timer, StopFromItsOwnTickDoesNotWaitForItself) {
    Counter started;
    Counter returned;
    std::unique_ptr<platform::Timer> timer;
    timer = std::make_unique<platform::Timer>([&] {
        started.add();
        timer->stop();
        returned.add();
    });
    ASSERT_TRUE(timer->start(5));
    ASSERT_TRUE(returned.wait_for_at_least(1)) << "stop() called from the tick did not return";
    // Mark time with another timer: twice five of its periods, each many of the
    // stopped one's. The count of the second stretch must match the first.
    Counter reference;
    platform::Timer clock([&] { reference.add(); });
    ASSERT_TRUE(clock.start(10));
    ASSERT_TRUE(reference.wait_for_at_least(5));
    const int settled = started.value();
    ASSERT_TRUE(returned.wait_for_at_least(settled)) << "a tick's stop() did not return";
    ASSERT_TRUE(reference.wait_for_at_least(10));
    clock.stop();
    EXPECT_EQ(started.value(), settled) << "the timer ticked on after its stop";
    EXPECT_EQ(returned.value(), settled);
    EXPECT_FALSE(timer->running());
}

TEST(Timer, DestroyedFromItsOwnTick) {
    auto done = std::make_shared<Counter>();
    auto holder = std::make_shared<platform::Timer*>(nullptr);
    *holder = new platform::Timer([holder, done] {
        delete *holder; // what the tick captured lives on until it returns
        done->add();
    });
    ASSERT_TRUE((*holder)->start(0));
    ASSERT_TRUE(done->wait_for_at_least(1));
}

TEST(Timer, ATickThatRunsLongDoesNotHoldBackTheNextOne) {
    // The first tick waits for the second: this only ends when ticks of one
    // timer may run side by side, as thread-pool timers do.
    Gate second_started;
    std::atomic<int> n{0};
    Counter finished;
    platform::Timer timer([&] {
        int k = ++n;
        if (k == 1)
            EXPECT_TRUE(second_started.wait());
        else if (k == 2)
            second_started.open();
        finished.add();
    });
    ASSERT_TRUE(timer.start(20));
    ASSERT_TRUE(finished.wait_for_at_least(2));
    timer.stop();
}

// Runs last: shutdown ends the executors.
TEST(TimerShutdown, ShutdownStopsRunningTimers) {
    Counter ticks;
    platform::Timer timer([&] { ticks.add(); });
    ASSERT_TRUE(timer.start(5));
    ASSERT_TRUE(ticks.wait_for_at_least(2));
    EXPECT_TRUE(platform::shutdown(20000));
    EXPECT_FALSE(timer.running());
    int at_shutdown = ticks.value();
    Counter reference;
    platform::Timer clock([&] { reference.add(); });
    ASSERT_TRUE(clock.start(10));
    ASSERT_TRUE(reference.wait_for_at_least(5));
    clock.stop();
    EXPECT_EQ(ticks.value(), at_shutdown);
    // The same timer starts again after the shutdown.
    ASSERT_TRUE(timer.start(5));
    ASSERT_TRUE(ticks.wait_for_at_least(at_shutdown + 2));
    timer.stop();
    EXPECT_TRUE(platform::shutdown(20000));
}

} // namespace
