// Wait notifications: arm/fire orders, timeouts, cancel, and closing while a
// callback is queued, while it runs and from the callback itself.
#include "platform/wait.h"
#include "support/signals.h"

#include "platform/threadpool.h"
#include "platform/timer.h"

#include <gtest/gtest.h>

#include "support/thread_wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kBound = std::chrono::seconds(20);

using vo_test::Gate;

// Records the callbacks of one notification.
class Calls {
public:
    void add(bool timed_out) {
        std::lock_guard<std::mutex> lk(m_);
        timed_out_.push_back(timed_out);
        cv_.notify_all();
    }
    bool wait_for_at_least(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kBound, [&] { return timed_out_.size() >= n; });
    }
    std::vector<bool> list() {
        std::lock_guard<std::mutex> lk(m_);
        return timed_out_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<bool> timed_out_;
};

// Lets time pass by a signal, not by sleeping: waits for a timer's ticks.
void let_pass(uint32_t ms) {
    Gate passed;
    platform::Timer marker([&] { passed.open(); });
    ASSERT_TRUE(marker.start(ms));
    ASSERT_TRUE(passed.wait());
    marker.stop();
}

// Waits until a queued callback has been taken off the queue and finished
// with: `probe` is held only by the notification's callback.
bool released(const std::weak_ptr<int>& probe) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!probe.expired()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// One step of a sequence: an operation, then the callbacks expected so far.
struct Step {
    std::string op; // "arm <ms>", "fire", "cancel", "pass <ms>"
    std::vector<bool> calls;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    bool armed_at_end;
    bool signaled_at_end;
};

TEST(WaitNotice, ArmFireOrdersAndTimeouts) {
    const std::vector<bool> none;
    const std::vector<bool> fired{false};
    const std::vector<bool> timed{true};
    const Sequence sequences[] = {
        {"arm then fire", {{"arm 0", none}, {"fire", fired}}, false, false},
        {"fire while not armed latches until the arm",
         {{"fire", none}, {"arm 0", fired}},
         false,
         false},
        {"several fires before the arm give one callback",
         {{"fire", none}, {"fire", none}, {"fire", none}, {"arm 0", fired}, {"pass 60", fired}},
         false,
         false},
        {"a second fire without a new arm waits for the next arm",
         {{"arm 0", none},
          {"fire", fired},
          {"fire", fired},
          {"pass 60", fired},
          {"arm 0", {false, false}}},
         false,
         false},
        {"armed without timeout and never fired never calls back",
         {{"arm 0", none}, {"pass 120", none}},
         true,
         false},
        {"the timeout calls back with timed out", {{"arm 40", timed}}, false, false},
        {"a fire after the timeout latches for the next arm",
         {{"arm 40", timed}, {"fire", timed}, {"arm 0", {true, false}}},
         false,
         false},
        {"a fire before the timeout ends the arming",
         {{"arm 60", none}, {"fire", fired}, {"pass 150", fired}},
         false,
         false},
        {"arm while armed takes the new timeout",
         {{"arm 0", none}, {"arm 40", timed}},
         false,
         false},
        {"arm while armed drops the old timeout",
         {{"arm 40", none}, {"arm 0", none}, {"pass 120", none}, {"fire", fired}},
         false,
         false},
        {"cancel disarms; a later fire latches",
         {{"arm 0", none}, {"cancel", none}, {"fire", none}, {"pass 60", none}, {"arm 0", fired}},
         false,
         false},
        {"cancel stops the timeout",
         {{"arm 40", none}, {"cancel", none}, {"pass 120", none}},
         false,
         false},
        {"cancel leaves a latched fire",
         {{"fire", none}, {"cancel", none}, {"arm 0", fired}},
         false,
         false},
    };
    for (const Sequence& seq : sequences) {
        SCOPED_TRACE(seq.name);
        Calls calls;
        platform::WaitNotice notice([&](bool timed_out) { calls.add(timed_out); });
        for (const Step& step : seq.steps) {
            SCOPED_TRACE(step.op);
            if (step.op == "fire")
                notice.fire();
            else if (step.op == "cancel")
                notice.cancel();
            else if (step.op.rfind("arm ", 0) == 0)
                notice.arm(static_cast<uint32_t>(std::stoul(step.op.substr(4))));
            else if (step.op.rfind("pass ", 0) == 0)
                let_pass(static_cast<uint32_t>(std::stoul(step.op.substr(5))));
            ASSERT_TRUE(calls.wait_for_at_least(step.calls.size()));
            EXPECT_EQ(calls.list(), step.calls);
        }
        // No callback still queued or running at the end.
        auto deadline = std::chrono::steady_clock::now() + kBound;
        platform::WaitNotice::Snapshot snap;
        do
            snap = notice.snapshot();
        while ((snap.queued || snap.running) && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(snap.armed, seq.armed_at_end);
        EXPECT_EQ(snap.signaled, seq.signaled_at_end);
        EXPECT_EQ(calls.list(), seq.steps.back().calls);
    }
}

TEST(WaitNotice, CallbackIsQueuedNeverRunInline) {
    // The firing thread holds a lock that the callback takes: an inline call
    // would deadlock (or, with a recursive lock, run on this thread).
    std::mutex context_lock;
    Calls calls;
    std::thread::id callback_thread;
    platform::WaitNotice notice([&](bool timed_out) {
        std::lock_guard<std::mutex> lk(context_lock);
        callback_thread = std::this_thread::get_id();
        calls.add(timed_out);
    });
    {
        std::lock_guard<std::mutex> lk(context_lock);
        notice.arm(0);
        notice.fire();
        EXPECT_TRUE(calls.list().empty());
    }
    ASSERT_TRUE(calls.wait_for_at_least(1));
    std::lock_guard<std::mutex> lk(context_lock);
    EXPECT_NE(callback_thread, std::this_thread::get_id());
}

TEST(WaitNotice, CancelDropsAQueuedCallbackAndWaitsForARunningOne) {
    // Queued: held in the queue while workers are paused.
    {
        auto probe = std::make_shared<int>(0);
        std::weak_ptr<int> weak = probe;
        Calls calls;
        auto notice = std::make_unique<platform::WaitNotice>([&, probe](bool t) { calls.add(t); });
        probe.reset();
        platform::test::pause_workers(true);
        notice->arm(0);
        notice->fire();
        EXPECT_EQ(notice->snapshot().queued, 1u);
        notice->cancel();
        EXPECT_EQ(notice->snapshot().queued, 0u);
        platform::test::pause_workers(false);
        notice.reset();
        ASSERT_TRUE(released(weak)); // the dropped item has left the queue
        EXPECT_TRUE(calls.list().empty());
    }
    // Running: cancel returns only after it ended.
    {
        Gate entered, release;
        std::atomic<bool> finished{false};
        platform::WaitNotice notice([&](bool) {
            entered.open();
            release.wait();
            finished = true;
        });
        notice.arm(0);
        notice.fire();
        ASSERT_TRUE(entered.wait());
        const pid_t canceller = vo_test::this_thread_id();
        std::thread opener([&] {
            // Only once cancel waits: then the callback ends.
            EXPECT_TRUE(vo_test::await_futex_wait(canceller)) << "cancel did not wait";
            release.open();
        });
        notice.cancel();
        EXPECT_TRUE(finished.load());
        opener.join();
    }
}

TEST(WaitNotice, CloseWhileQueuedDropsTheCallbackAndRunsFinallyAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> ops;
    };
    // Every way a callback can be owed when the notice is closed.
    const Case cases[] = {
        {"queued after arm and fire", {"arm", "fire"}},
        {"latched fire", {"fire"}},
        {"armed without timeout", {"arm"}},
        {"armed with timeout", {"arm 30"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = std::make_shared<int>(0);
        std::weak_ptr<int> weak = probe;
        std::atomic<int> calls{0};
        auto* notice = new platform::WaitNotice([&calls, probe](bool) { ++calls; });
        probe.reset();
        platform::test::pause_workers(true);
        for (const std::string& op : c.ops) {
            if (op == "fire")
                notice->fire();
            else if (op == "arm")
                notice->arm(0);
            else
                notice->arm(30);
        }
        bool finally_ran = false;
        auto closed = notice->close([&] {
            finally_ran = true;
            delete notice;
        });
        EXPECT_TRUE(finally_ran) << "finally waited although nothing ran";
        EXPECT_TRUE(closed.dropped);
        EXPECT_FALSE(closed.running);
        platform::test::pause_workers(false);
        let_pass(80); // past the timeout of the last case
        ASSERT_TRUE(released(weak));
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST(WaitNotice, CloseWhileRunningOnAnotherThreadDoesNotWait) {
    // The callback blocks on the lock that the closing thread holds, as a
    // wait callback blocks on the context lock held by a deleter.
    std::mutex context_lock;
    Gate entered;
    std::atomic<bool> callback_done{false};
    std::atomic<bool> finally_done{false};
    Gate finally_gate;
    auto* notice = new platform::WaitNotice([&](bool) {
        entered.open();
        std::lock_guard<std::mutex> lk(context_lock);
        callback_done = true;
    });
    std::unique_lock<std::mutex> lk(context_lock);
    notice->arm(0);
    notice->fire();
    ASSERT_TRUE(entered.wait());
    auto closed = notice->close([&] {
        EXPECT_TRUE(callback_done.load()) << "finally ran before the callback ended";
        delete notice;
        finally_done = true;
        finally_gate.open();
    });
    EXPECT_TRUE(closed.running);
    EXPECT_FALSE(closed.dropped);
    EXPECT_FALSE(finally_done.load());
    lk.unlock();
    ASSERT_TRUE(finally_gate.wait());
}

TEST(WaitNotice, CloseFromItsOwnCallback) {
    Gate finally_gate;
    std::atomic<bool> after_close_in_callback{false};
    std::atomic<bool> finally_after_callback{false};
    std::thread::id callback_thread, finally_thread;
    platform::WaitNotice* notice = nullptr;
    notice = new platform::WaitNotice([&](bool) {
        callback_thread = std::this_thread::get_id();
        auto closed = notice->close([&] {
            finally_after_callback = after_close_in_callback.load();
            finally_thread = std::this_thread::get_id();
            delete notice;
            finally_gate.open();
        });
        EXPECT_TRUE(closed.running);
        after_close_in_callback = true;
    });
    notice->arm(0);
    notice->fire();
    ASSERT_TRUE(finally_gate.wait());
    EXPECT_TRUE(finally_after_callback.load());
    EXPECT_EQ(finally_thread, callback_thread);
}

TEST(WaitNotice, ArmAndFireAfterCloseDoNothing) {
    Calls calls;
    platform::WaitNotice notice([&](bool t) { calls.add(t); });
    notice.close(nullptr);
    notice.arm(10);
    notice.fire();
    let_pass(60);
    EXPECT_TRUE(calls.list().empty());
    EXPECT_TRUE(notice.snapshot().closed);
}

TEST(WaitNotice, ManyNotificationsFiredFromManyThreads) {
    // Each notification is armed and fired once from its own thread while the
    // owner may close it at the same time; each callback runs at most once and
    // everything is freed (ASan/TSan watch this).
    constexpr int kCount = 64;
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<platform::WaitNotice>> notices;
    for (int i = 0; i < kCount; ++i)
        notices.push_back(std::make_unique<platform::WaitNotice>([calls](bool) { ++*calls; }));
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i) {
        threads.emplace_back([&, i] {
            notices[i]->arm(i % 3 == 0 ? 5 : 0);
            notices[i]->fire();
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kCount; i += 2)
        notices[i].reset(); // close while queued, running or done
    EXPECT_LE(calls->load(), kCount);
    for (int i = 1; i < kCount; i += 2) {
        auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!(notices[i]->snapshot().queued == 0 && notices[i]->snapshot().running == 0 &&
                 !notices[i]->snapshot().armed) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    notices.clear();
    EXPECT_GE(calls->load(), kCount / 2);
}

// Runs last: shutdown ends the executors.
TEST(WaitNoticeShutdown, PendingTimeoutsEndAndTheNoticeWorksAfterwards) {
    Calls calls;
    platform::WaitNotice notice([&](bool timed_out) { calls.add(timed_out); });
    notice.arm(60000);
    EXPECT_TRUE(platform::shutdown(20000));
    // Still armed (for a fire), without the timeout.
    EXPECT_TRUE(notice.snapshot().armed);
    notice.fire();
    ASSERT_TRUE(calls.wait_for_at_least(1));
    // A timeout armed after the shutdown runs on the restarted I/O threads.
    notice.arm(20);
    ASSERT_TRUE(calls.wait_for_at_least(2));
    EXPECT_EQ(calls.list(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(platform::shutdown(20000));
}

} // namespace
