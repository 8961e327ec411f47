// The library's pool tools: periodic timers, one-shot work, wait notifications
// (including their lifetime rules) and the timer queue.
#include "zvn/threadpool_env.h"
#include "support/signals.h"

#include "platform/os.h"
#include "platform/threadpool.h"
#include "platform/timer.h"

#include <gtest/gtest.h>

#include "support/thread_wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Upper limit for waits on other threads, not a delay: Seen::wait_for_calls and the polling loops
// below go on as soon as their condition holds, and only a failing test uses up the 20 seconds.
constexpr auto kBound = std::chrono::seconds(20);

using vo_test::Counter;
using vo_test::Gate;

// Lets time pass by a signal: waits for a platform timer's tick.
void let_pass(uint32_t ms) {
    // An ASSERT in a helper returns from the helper only, so a failure here is recorded while the
    // calling test goes on. The gate is declared before the timer, so it outlives the timer whose
    // callback opens it.
    Gate passed;
    platform::Timer marker([&] { passed.open(); });
    ASSERT_TRUE(marker.start(ms));
    ASSERT_TRUE(passed.wait());
    marker.stop();
}

// What the executors looked like when main began, after every static object
// of the program (the environment among them) had been built.
platform::PoolStats g_at_main{~0u, ~0u, ~0u, ~0u, ~0u};

// GoogleTest calls SetUp after main has begun and before the first test, so the snapshot shows
// what static construction left behind, before a test can start workers.
class RecordAtMain : public ::testing::Environment {
public:
    void SetUp() override {
        // SetUp can run again when the tests are repeated in one process. By then earlier rounds
        // have used the pool, so only the first snapshot counts.
        static bool recorded = false;
        if (!recorded)
            g_at_main = platform::pool_stats();
        recorded = true;
    }
};
// GoogleTest takes ownership of the registered object, so it must come from new and must not be
// deleted here. The variable exists only to make the registration run during static construction.
[[maybe_unused]] ::testing::Environment* const g_record =
    ::testing::AddGlobalTestEnvironment(new RecordAtMain);

// The counters start at ~0u, so this fails rather than passes by chance if the snapshot was never
// taken.
TEST(ThreadPoolEnv, NoThreadStartsDuringStaticConstruction) {
    EXPECT_EQ(g_at_main.workers, 0u);
    EXPECT_EQ(g_at_main.io_threads, 0u);
    EXPECT_EQ(g_at_main.lane_workers, 0u);
}

TEST(ThreadPoolEnv, OneEnvironmentRecordPerProcess) {
    ThreadPoolEnv_t* env = ThreadPoolEnv_t::instance();
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env, ThreadPoolEnv_t::instance());
    EXPECT_EQ(env->environment()->version, 3u);
    EXPECT_EQ(env->environment()->callbackPriority, 1u);
    EXPECT_EQ(env->environment()->size, 72u);
    EXPECT_EQ(env->environment()->pool, nullptr);
}

// ---------------------------------------------------------------------------
struct TimerProbe {
    Counter calls;
    std::mutex m;
    std::vector<uint64_t> at; // monotonic ms of each call
    bool result = true;
};

bool probe_callback(void* arg) {
    auto* p = static_cast<TimerProbe*>(arg);
    {
        // The lock covers only the vector. The time is stored before calls.add(), so a test that
        // has waited for two calls finds at least two entries in it.
        std::lock_guard<std::mutex> lk(p->m);
        p->at.push_back(platform::monotonic_ms());
    }
    p->calls.add();
    return p->result;
}

TEST(TimerThreadPool, OneSecondTimerFirstCallsAfterOneSecondThenEverySecond) {
    TimerProbe probe;
    TimerThreadPool_t timer(probe_callback, &probe, 1);
    // Read before start(), so the measured spans can only come out too long, never too short. Only
    // lower bounds are checked, which keeps a slow machine from failing the test.
    uint64_t started = platform::monotonic_ms();
    ASSERT_TRUE(timer.start());
    EXPECT_FALSE(timer.start()) << "a second start must be refused";
    ASSERT_TRUE(probe.calls.wait_for_at_least(2));
    timer.stop();
    EXPECT_FALSE(timer.started());
    std::lock_guard<std::mutex> lk(probe.m);
    // At least two rather than exactly two, because a third tick may arrive between the wait and
    // stop().
    ASSERT_GE(probe.at.size(), 2u);
    EXPECT_GE(probe.at[0] - started, 1000u);
    EXPECT_GE(probe.at[1] - started, 2000u);
}

TEST(TimerThreadPool, ZeroSecondsCallsOnceAtOnceAndResultIsIgnored) {
    TimerProbe probe;
    probe.result = false; // a false result does not stop a periodic timer
    TimerThreadPool_t once(probe_callback, &probe, 0);
    ASSERT_TRUE(once.start());
    ASSERT_TRUE(probe.calls.wait_for_at_least(1));
    // A timer that wrongly repeated would get 100 ms to show a second call before the count is
    // checked.
    let_pass(100);
    EXPECT_EQ(probe.calls.value(), 1);
    once.stop();
    // Start after stop makes a new timer.
    ASSERT_TRUE(once.start());
    // The counter is not reset between the two starts: one call came from the first, so reaching 2
    // proves that the restarted timer called again.
    ASSERT_TRUE(probe.calls.wait_for_at_least(2));
}

// The callback opens entered and the test opens release. Since done is set only after release,
// finding it true once stop() has returned shows that stop() waited for the whole call.
struct BlockingProbe {
    Gate entered;
    Gate release;
    std::atomic<bool> done{false};
};

bool blocking_callback(void* arg) {
    auto* p = static_cast<BlockingProbe*>(arg);
    p->entered.open();
    p->release.wait();
    p->done = true;
    return true;
}

TEST(TimerThreadPool, StopWaitsForARunningCallSoTheArgumentMayBeFreed) {
    auto probe = std::make_unique<BlockingProbe>();
    TimerThreadPool_t timer(blocking_callback, probe.get(), 0);
    ASSERT_TRUE(timer.start());
    ASSERT_TRUE(probe->entered.wait());
    // Taken on the test's own thread before the opener starts, because that is the thread which
    // will block in stop().
    const pid_t stopper = vo_test::this_thread_id();
    std::thread opener([&] {
        // Only once stop waits: then the call ends.
        EXPECT_TRUE(vo_test::await_futex_wait(stopper)) << "stop did not wait";
        probe->release.open();
    });
    timer.stop();
    EXPECT_TRUE(probe->done.load());
    opener.join();
    probe.reset(); // freeing the argument is safe now (ASan watches)
}

struct SelfStopProbe {
    TimerThreadPool_t* timer = nullptr;
    Counter calls;
    bool destroy = false;
};

bool self_stop_callback(void* arg) {
    auto* p = static_cast<SelfStopProbe*>(arg);
    // After the delete only the probe may be touched. It belongs to the test, so calls.add() still
    // works when the timer is gone.
    if (p->destroy)
        delete p->timer; // the destructor stops the timer from its own call
    else
        p->timer->stop();
    p->calls.add();
    return true;
}

TEST(TimerThreadPool, StopOrDestroyFromItsOwnCallback) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        SelfStopProbe probe;
        probe.destroy = destroy;
        // The pointer is stored in the probe before start(), because a timer of 0 seconds calls at
        // once and its callback reads that pointer.
        probe.timer = new TimerThreadPool_t(self_stop_callback, &probe, 0);
        ASSERT_TRUE(probe.timer->start());
        ASSERT_TRUE(probe.calls.wait_for_at_least(1));
        // In the destroy round the callback has already deleted the timer, so touching or deleting
        // it here would be a use after free.
        if (!destroy) {
            EXPECT_FALSE(probe.timer->started());
            delete probe.timer;
        }
    }
}

// ---------------------------------------------------------------------------
void count_work(void* arg) {
    static_cast<Counter*>(arg)->add();
}

TEST(SubmitWork, RunsOnceAndReportsARefusal) {
    Counter ran;
    ASSERT_TRUE(zvn_submit_work(count_work, &ran));
    ASSERT_TRUE(ran.wait_for_at_least(1));

    // Makes just the next submission fail. The one after it must succeed again, so the final count
    // is 2: the first and the third submission, with nothing from the refused one.
    platform::test::fail_next_submissions(1);
    DWORD error = 0;
    EXPECT_FALSE(zvn_submit_work(count_work, &ran, &error));
    EXPECT_EQ(error, platform::kErrNotEnoughMemory);
    ASSERT_TRUE(zvn_submit_work(count_work, &ran));
    ASSERT_TRUE(ran.wait_for_at_least(2));
    // Gives a refused item that was queued all the same the time to run and push the count to 3.
    let_pass(50);
    EXPECT_EQ(ran.value(), 2);
}

// ---------------------------------------------------------------------------
// What a notification's callback saw.
struct Seen {
    // Guards all the fields below, which a pool thread writes and the test reads.
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    // 0xFF is neither of the flag values the tests expect, so a field that the callback never
    // wrote cannot pass for a real 0 or 1.
    uint8_t timedOut = 0xFF;
    uint8_t pending = 0xFF;
    uint64_t contextId = 0;
    uint64_t handleId = 0;
    int32_t value = 0;
    // Returns false when kBound runs out. The condition is checked before sleeping, so a call that
    // came earlier is not missed.
    bool wait_for_calls(int n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, kBound, [&] { return calls >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> lk(m);
        return calls;
    }
};

// Copies the notification's fields under the lock and notifies while still holding it, so a waiter
// cannot leave wait_for_calls and let the condition variable go before notify_all has returned.
void record_callback(WaitNotification_t* n) {
    auto* seen = static_cast<Seen*>(n->payload);
    std::lock_guard<std::mutex> lk(seen->m);
    ++seen->calls;
    seen->timedOut = n->timedOut;
    seen->pending = n->pending;
    seen->contextId = n->contextId;
    seen->handleId = n->handleId;
    seen->value = n->value;
    seen->cv.notify_all();
}

TEST(WaitNotification, ArmThenFireCallsOnceWithTheUserFields) {
    Seen seen;
    auto* n = new WaitNotification_t(record_callback);
    n->payload = &seen;
    n->contextId = 77;
    n->handleId = 88;
    n->value = -5;
    // Set by hand so that the 0 seen later proves that the flag was cleared before the callback
    // ran.
    n->pending = 1;
    time_t before = time(nullptr);
    // Ten seconds is shorter than kBound. If fire() were ignored, the timeout would still bring
    // the callback within the wait, and the check that timedOut is 0 would expose it.
    n->arm(10);
    EXPECT_GE(n->armedAt(), before);
    n->fire();
    ASSERT_TRUE(seen.wait_for_calls(1));
    {
        std::lock_guard<std::mutex> lk(seen.m);
        EXPECT_EQ(seen.timedOut, 0);
        EXPECT_EQ(seen.pending, 0) << "the callback clears pending";
        EXPECT_EQ(seen.contextId, 77u);
        EXPECT_EQ(seen.handleId, 88u);
        EXPECT_EQ(seen.value, -5);
    }
    // A second fire without a new arm runs nothing until the next arm, which
    // then runs the callback at once, not timed out.
    n->fire();
    let_pass(100);
    EXPECT_EQ(seen.count(), 1);
    n->arm(0);
    ASSERT_TRUE(seen.wait_for_calls(2));
    {
        std::lock_guard<std::mutex> lk(seen.m);
        EXPECT_EQ(seen.timedOut, 0);
    }
    delete n;
}

TEST(WaitNotification, TimeoutAndNoTimeout) {
    // Armed with 0 seconds and never fired: no callback.
    Seen quiet;
    auto* never = new WaitNotification_t(record_callback);
    never->payload = &quiet;
    // Armed before the timed notification, so it has been waiting for more than a second when its
    // count is checked at the end.
    never->arm(0);
    // Armed with 1 second and never fired: one callback after a second,
    // timed out.
    Seen seen;
    auto* timed = new WaitNotification_t(record_callback);
    timed->payload = &seen;
    uint64_t armed = platform::monotonic_ms();
    timed->arm(1);
    ASSERT_TRUE(seen.wait_for_calls(1));
    EXPECT_GE(platform::monotonic_ms() - armed, 1000u);
    {
        std::lock_guard<std::mutex> lk(seen.m);
        EXPECT_EQ(seen.timedOut, 1);
    }
    EXPECT_EQ(quiet.count(), 0);
    delete never;
    delete timed;
}

TEST(WaitNotification, CancelClearsTheFlagsAndDropsAQueuedCallback) {
    Seen seen;
    auto* n = new WaitNotification_t(record_callback);
    n->payload = &seen;
    // Both flags are set by hand so that cancel() has something to clear.
    n->timedOut = 1;
    n->pending = 1;
    // With the workers paused the fired callback stays queued, so cancel() meets it before it can
    // run. Without the pause the callback could win the race.
    platform::test::pause_workers(true);
    n->arm(0);
    n->fire();
    n->cancel();
    platform::test::pause_workers(false);
    EXPECT_EQ(n->timedOut, 0);
    EXPECT_EQ(n->pending, 0);
    let_pass(100);
    EXPECT_EQ(seen.count(), 0);
    delete n;
}

// Payloads that count their frees.
struct Payload {
    std::atomic<int>* freed;
    int data[16];
};

// Has the form that payloadFree expects and checks that the notification passes on its
// payloadSize. The count is raised before the delete because the pointer to it lives inside the
// payload.
void free_payload(void* payload, uint64_t size) {
    auto* p = static_cast<Payload*>(payload);
    EXPECT_EQ(size, sizeof(Payload));
    ++*p->freed;
    delete p;
}

// From here on the notification owns the payload: deleting it frees the payload through
// payloadFree, unless a callback has set the field to null.
void attach_payload(WaitNotification_t* n, std::atomic<int>* freed) {
    n->payload = new Payload{freed, {}};
    n->payloadSize = sizeof(Payload);
    n->payloadFree = free_payload;
}

void must_not_run(WaitNotification_t*) {
    ADD_FAILURE() << "a cancelled callback ran";
}

TEST(WaitNotification, DeleteWhileQueuedCancelsTheCallbackAndFreesThePayload) {
    std::atomic<int> freed{0};
    struct Case {
        const char* name;
        bool arm;
        bool fire;
        int seconds;
    };
    const Case cases[] = {
        {"queued", true, true, 10},
        {"latched fire", false, true, 0},
        {"armed, not fired", true, false, 0},
        {"armed with a timeout", true, false, 1},
    };
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* n = new WaitNotification_t(must_not_run);
        attach_payload(n, &freed);
        // Holds back the callback until the delete is done, so that each case tests the state it
        // names.
        platform::test::pause_workers(true);
        if (c.arm)
            n->arm(c.seconds);
        if (c.fire)
            n->fire();
        delete n;
        // The counter runs on over the cases, so it must read 1, 2, 3 and 4 after the four
        // deletes. The check comes before the workers resume, which shows that the delete itself
        // freed the payload.
        EXPECT_EQ(freed.load(), ++expected) << "the payload is freed by the delete";
        platform::test::pause_workers(false);
    }
    let_pass(1200); // past the timeout of the last case
}

// The callback of a delivery that the owner deletes while the callback is
// blocked on the owner's lock.
struct Owner {
    std::mutex contextLock;
    Gate entered;
    Counter finished;
};

void blocked_delivery(WaitNotification_t* n) {
    // The manager field merely carries the address of an Owner here. Nothing may use it as a real
    // manager, and the cast must mirror the one in the test.
    auto* owner = reinterpret_cast<Owner*>(n->manager);
    // Opened before the lock is taken, so the test knows that the callback is running while it is
    // still blocked.
    owner->entered.open();
    std::lock_guard<std::mutex> lk(owner->contextLock);
    // The notification has been deleted meanwhile; it is still valid here.
    EXPECT_EQ(n->contextId, 4242u);
    EXPECT_NE(n->payload, nullptr);
    owner->finished.add();
}

TEST(WaitNotification, DeleteWhileItsCallbackRunsOnAnotherThreadDoesNotWait) {
    Owner owner;
    std::atomic<int> freed{0};
    auto* n = new WaitNotification_t(blocked_delivery);
    n->manager = reinterpret_cast<Context_Manager_t*>(&owner);
    n->contextId = 4242;
    attach_payload(n, &freed);
    // Must be taken before fire(), or the callback could finish before the delete and the test
    // would no longer cover a running one.
    std::unique_lock<std::mutex> lk(owner.contextLock);
    n->arm(0);
    n->fire();
    ASSERT_TRUE(owner.entered.wait());
    // A delete that waited for the callback would deadlock here, as the callback cannot go on
    // until this thread unlocks.
    delete n; // the callback waits for contextLock, which we hold
    EXPECT_EQ(freed.load(), 0) << "the running callback still owns the payload";
    lk.unlock();
    ASSERT_TRUE(owner.finished.wait_for_at_least(1));
    // The object goes right after the callback returns, with the payload that
    // the callback left in it.
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (freed.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(freed.load(), 1);
}

// A notification that delivers once and frees itself, its payload and its
// object from its own callback (the fingerprint agent's notifications).
void self_freeing_delivery(WaitNotification_t* n) {
    auto* p = static_cast<Payload*>(n->payload);
    // Cleared so that the delete below does not free the payload a second time. The counter's
    // address is copied out next, because the payload holding it is about to go.
    n->payload = nullptr; // taken over
    auto* freed = p->freed;
    free_payload(p, sizeof(Payload));
    delete n;
    ++*freed; // still running after the delete
}

TEST(WaitNotification, DeleteFromItsOwnCallbackWithTheTakenPayload) {
    std::atomic<int> freed{0};
    constexpr int kCount = 32;
    for (int i = 0; i < kCount; ++i) {
        auto* n = new WaitNotification_t(self_freeing_delivery);
        attach_payload(n, &freed);
        n->arm(0);
        // After fire() the test must not touch the notification, since its callback may already
        // have deleted it.
        n->fire();
    }
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (freed.load() < 2 * kCount && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Each round adds two, one in free_payload and one after the delete, so 32 rounds give 64. A
    // payload freed twice would push the count higher.
    EXPECT_EQ(freed.load(), 2 * kCount) << "each payload freed once, each callback ended";
}

void consuming_delivery(WaitNotification_t* n) {
    auto* p = static_cast<Payload*>(n->payload);
    // Must come before the free. The raised count releases the test thread, which then attaches
    // the next payload; clearing the field afterwards could wipe out that new pointer.
    n->payload = nullptr;
    free_payload(p, sizeof(Payload));
}

TEST(WaitNotification, APayloadTakenByTheCallbackIsNotFreedAgainByTheDelete) {
    std::atomic<int> freed{0};
    auto* n = new WaitNotification_t(consuming_delivery);
    for (int round = 1; round <= 3; ++round) {
        attach_payload(n, &freed);
        n->arm(10);
        n->fire();
        auto deadline = std::chrono::steady_clock::now() + kBound;
        while (freed.load() < round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(freed.load(), round);
    }
    delete n;
    EXPECT_EQ(freed.load(), 3);
}

// ---------------------------------------------------------------------------
struct QueueProbe {
    Counter calls;
    std::atomic<int> remaining{0}; // calls before the callback answers false
};

bool queue_callback(void* arg) {
    auto* p = static_cast<QueueProbe*>(arg);
    p->calls.add();
    // Decrements first, so a start value of 1 gives 0 and ends after one call, while 3 gives 2, 1
    // and 0 and ends after the third.
    return --p->remaining > 0;
}

TEST(TimerQueue, TimersEndWhenTheirCallbackAnswersFalse) {
    TimerQueue_t queue;
    QueueProbe once;
    once.remaining = 1;
    QueueProbe thrice;
    thrice.remaining = 3;
    QueueProbe forever;
    forever.remaining = 1000000;
    ASSERT_TRUE(queue.addTimer(queue_callback, &once, 0));
    ASSERT_TRUE(queue.addTimer(queue_callback, &thrice, 1));
    ASSERT_TRUE(queue.addTimer(queue_callback, &forever, 1));
    ASSERT_TRUE(once.calls.wait_for_at_least(1));
    ASSERT_TRUE(thrice.calls.wait_for_at_least(3));
    auto deadline = std::chrono::steady_clock::now() + kBound;
    // The callback counts its call before it answers false, so the queue may still hold the timer
    // when the waits above return. Hence the polling.
    while (queue.count() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(queue.count(), 1u) << "only the endless timer is left";
    // Needed before the probes go out of scope: the queue is declared first and so destroyed last,
    // and the endless timer still points to its probe.
    queue.deleteAll();
    EXPECT_EQ(queue.count(), 0u);
    int at_delete = forever.calls.value();
    // Longer than the one-second period, so a timer that survived deleteAll() would call at least
    // once more.
    let_pass(1200);
    EXPECT_EQ(forever.calls.value(), at_delete);
    EXPECT_EQ(once.calls.value(), 1);
    EXPECT_EQ(thrice.calls.value(), 3);
}

} // namespace
