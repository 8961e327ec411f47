/*
 * Checks the platform layer's locks, semaphore, event, latch and in-flight counter, and then its
 * OS helpers and its mapping of error numbers to Windows ones. Each test builds its own objects,
 * so the tests share no state and can run in any order. Single-threaded steps pin down return
 * values and counts, while threaded ones hold a primitive on the test's thread, start a helper
 * that must block or pass, and then release it. Blocked helpers are mostly watched through futures
 * with a time limit, so a lost wake-up is recorded as a failure.
 */
#include "platform/errors.h"
#include "platform/os.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <netdb.h>
#include <thread>
#include <vector>

using namespace platform;

namespace {
// Bound for anything that should happen "at once" on another thread.
constexpr auto kBound = std::chrono::seconds(10);
} // namespace

TEST(RwLock, HeldReflectsExclusiveAndSharedHolds) {
    RwLock l;
    EXPECT_FALSE(l.held());
    l.lock();
    EXPECT_TRUE(l.held());
    EXPECT_TRUE(l.held_exclusive());
    // The holder's own thread is refused as well: an exclusive hold cannot be entered again, not
    // even for reading.
    EXPECT_FALSE(l.try_lock());
    EXPECT_FALSE(l.try_lock_shared());
    l.unlock();
    EXPECT_FALSE(l.held());

    l.lock_shared();
    // A second shared hold, so that the first unlock_shared below must leave the lock held and
    // only the second frees it.
    EXPECT_TRUE(l.try_lock_shared());
    EXPECT_TRUE(l.held());
    EXPECT_FALSE(l.held_exclusive());
    EXPECT_FALSE(l.try_lock());
    l.unlock_shared();
    EXPECT_TRUE(l.held());
    l.unlock_shared();
    EXPECT_FALSE(l.held());
}

TEST(RwLock, UnlockOfAFreeLockChangesNothing) {
    RwLock l;
    l.unlock();
    l.unlock_shared();
    EXPECT_FALSE(l.held());
    // Taking the lock shows that the two stray unlocks left no trace, such as a reader count below
    // zero.
    EXPECT_TRUE(l.try_lock());
    l.unlock_shared(); // wrong mode: ignored
    EXPECT_TRUE(l.held_exclusive());
    l.unlock();
}

// A hold belongs to the lock and not to a thread, unlike std::shared_mutex, where unlocking from a
// thread that does not hold it is undefined. The join orders the release before the checks that
// follow.
TEST(RwLock, ReleasedByAnotherThreadThanTheTaker) {
    RwLock l;
    l.lock();
    std::thread([&] { l.unlock(); }).join();
    EXPECT_FALSE(l.held());
    EXPECT_TRUE(l.try_lock());
    l.unlock();
}

TEST(RwLock, WriterWaitsForReadersAndExcludesThem) {
    RwLock l;
    l.lock_shared();
    std::atomic<bool> in{false};
    auto writer = std::async(std::launch::async, [&] {
        l.lock();
        in = true;
        l.unlock();
    });
    // The writer cannot get in while the read hold lasts.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Read while the writer may still be running, hence the atomic. The read hold must last until
    // after this check, or the writer could rightly have set it.
    EXPECT_FALSE(in);
    l.unlock_shared();
    ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(in);
}

TEST(RwLock, ManyThreadsKeepACounterExact) {
    RwLock l;
    // A plain long, so two writers inside at once can lose an increment: 8 threads times 2000
    // rounds must give exactly 16000.
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                l.lock();
                ++counter;
                std::this_thread::yield(); // let the others find it held and sleep
                l.unlock();
                l.lock_shared();
                // The volatile target keeps the compiler from dropping an otherwise unused read,
                // so the shared hold really covers an access to the counter.
                volatile long seen = counter;
                (void)seen;
                l.unlock_shared();
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, 16000);
    EXPECT_FALSE(l.held());
}

TEST(RecursiveLock, OwnerReentersAndDepthCounts) {
    RecursiveLock l;
    l.lock();
    EXPECT_TRUE(l.try_lock());
    EXPECT_EQ(l.depth(), 2u);
    EXPECT_TRUE(l.owned_by_caller());
    // Another thread neither gets it nor can release it.
    std::thread([&] {
        EXPECT_FALSE(l.try_lock());
        EXPECT_FALSE(l.owned_by_caller());
        // The result is true although nothing was released, so it does not tell a caller whether
        // it owned the lock; the depth of 2 checked after the join does.
        EXPECT_TRUE(l.unlock()); // ignored
    }).join();
    EXPECT_EQ(l.depth(), 2u);
    EXPECT_TRUE(l.unlock());
    EXPECT_EQ(l.depth(), 1u);
    EXPECT_TRUE(l.unlock());
    EXPECT_EQ(l.depth(), 0u);
    // A different thread has to take it, since the old owner could re-enter even if the lock were
    // still held.
    std::thread([&] {
        EXPECT_TRUE(l.try_lock());
        EXPECT_TRUE(l.unlock());
    }).join();
}

TEST(RecursiveLock, WaiterGetsItWhenTheOwnerLeaves) {
    RecursiveLock l;
    l.lock();
    Latch entered;
    std::thread t([&] {
        l.lock();
        entered.signal();
        l.unlock();
    });
    EXPECT_FALSE(entered.wait(30));
    l.unlock();
    // These checks are EXPECT and not ASSERT because an early return would destroy a joinable
    // std::thread, which calls std::terminate. The join also keeps the lock alive until the
    // helper's unlock, which comes after its signal, has finished.
    EXPECT_TRUE(entered.wait(10000));
    t.join();
}

// Several threads that each enter the lock twice (the second time through the
// try form) while the others sleep on it: one holder at a time, every entry
// counted, and a stray unlock by a thread that holds nothing changes nothing.
TEST(RecursiveLock, ContendedRecursiveHoldersExcludeEachOther) {
    RecursiveLock l;
    constexpr int kThreads = 6, kRounds = 3000;
    long counter = 0; // guarded by l alone
    // Atomics, so that overlaps are counted correctly even if the lock fails to exclude. An entry
    // that finds a previous value other than 0 has met another holder.
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::future<void>> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Adding t staggers the stray unlocks between threads: thread 0 makes them in
                // rounds 0, 7, 14 and so on, thread 3 in rounds 4, 11, 18. They come before
                // lock(), while the caller holds nothing.
                if ((i + t) % 7 == 0)
                    l.unlock(); // holds nothing: ignored
                l.lock();
                if (inside.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                EXPECT_TRUE(l.try_lock());
                EXPECT_EQ(l.depth(), 2u);
                ++counter;
                std::this_thread::yield(); // let the others find it held and sleep
                l.unlock();
                EXPECT_TRUE(l.owned_by_caller());
                // Must precede the last unlock: once the depth reaches 0 another thread may enter,
                // and it would count a false overlap if this one were still included.
                inside.fetch_sub(1);
                l.unlock();
            }
        }));
    // A holder that never wakes a sleeper leaves the others asleep for ever.
    for (auto& t : ts)
        ASSERT_EQ(t.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(l.depth(), 0u);
    EXPECT_FALSE(l.owned_by_caller());
    EXPECT_TRUE(l.try_lock());
    l.unlock();
}

TEST(Semaphore, CountsTimeoutsAndMaximum) {
    struct Case {
        long initial, max;
        int acquires;    // successful try_acquire expected
        long release;    // then release this many
        bool release_ok; // expected answer
    };
    // Each case drains the semaphore first, so the release starts from 0. With {2, 5, 2, 5, true}
    // a release of 5 just reaches the maximum; with {1, 2, 1, 3, false} it would pass 2, so it is
    // refused. The last case shows that releasing 0 is refused too.
    const Case cases[] = {
        {0, 1, 0, 1, true},  {1, 1, 1, 1, true},  {2, 5, 2, 5, true},
        {3, 3, 3, 4, false}, {1, 2, 1, 3, false}, {0, 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        Semaphore s(c.initial, c.max);
        int got = 0;
        while (s.try_acquire())
            ++got;
        EXPECT_EQ(got, c.acquires) << c.initial << "/" << c.max;
        // Starts at a value no count can have, so a release that does not fill it in cannot pass
        // for the expected 0.
        long prev = -1;
        EXPECT_EQ(s.release(c.release, &prev), c.release_ok) << c.initial << "/" << c.max;
        if (c.release_ok) {
            EXPECT_EQ(prev, 0);
            EXPECT_EQ(s.count(), c.release);
        } else {
            // A refused release adds nothing, not even the part that would have fitted under the
            // maximum.
            EXPECT_EQ(s.count(), 0);
        }
    }
}

TEST(Semaphore, TimedAcquireTimesOutThenSucceedsOnRelease) {
    Semaphore s(0, 10);
    const uint64_t t0 = monotonic_ms();
    EXPECT_EQ(s.acquire(50), WaitResult::TimedOut);
    EXPECT_GE(monotonic_ms() - t0, 45u);

    // The release may run before or after this thread starts to wait. Both must work, because a
    // release without a waiter stays in the count; the acquire then takes it, leaving 0.
    auto waiter = std::async(std::launch::async, [&] { return s.acquire(kInfinite); });
    std::thread([&] { EXPECT_TRUE(s.release()); }).join();
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WaitResult::Acquired);
    EXPECT_EQ(s.count(), 0);
}

TEST(Event, AutoResetLetsOneWaiterThroughManualResetStays) {
    // The first argument selects manual reset and the second the initial state: this event starts
    // unset and is cleared by a successful wait, while the one below starts set and stays so until
    // reset().
    Event a(false, false);
    EXPECT_FALSE(a.wait(0));
    a.set();
    EXPECT_TRUE(a.wait(0));
    EXPECT_FALSE(a.wait(0)); // cleared by the first wait

    Event m(true, true);
    EXPECT_TRUE(m.wait(0));
    EXPECT_TRUE(m.wait(0));
    m.reset();
    EXPECT_FALSE(m.wait(10));
    auto waiter = std::async(std::launch::async, [&] { return m.wait(kInfinite); });
    std::thread([&] { m.set(); }).join();
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(Latch, OneShotReleasesEveryWaiter) {
    Latch l;
    EXPECT_FALSE(l.wait(10));
    std::vector<std::future<bool>> ws;
    for (int i = 0; i < 4; ++i)
        ws.push_back(std::async(std::launch::async, [&] { return l.wait(kInfinite); }));
    // Some of the four threads may not be waiting yet. They still pass, because the latch stays
    // signalled and a wait does not use it up.
    l.signal();
    for (auto& w : ws) {
        ASSERT_EQ(w.wait_for(kBound), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
    EXPECT_TRUE(l.signalled());
    EXPECT_TRUE(l.wait(0));
}

TEST(InFlightCount, WaitersPassOnlyOnceTheLastOperationHasLeft) {
    platform::InFlightCount count;
    EXPECT_TRUE(count.wait_zero(0));
    // This operation stays in flight until the final leave, so the count cannot touch zero while
    // the threads below enter and leave.
    count.enter();
    EXPECT_FALSE(count.wait_zero(20)) << "one operation is still in flight";

    // Many threads enter and leave while one operation stays; then a waiter
    // without limit passes as soon as that last one leaves.
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                count.enter();
                count.leave();
            }
        });
    for (auto& t : threads)
        t.join();
    // The 8 times 20000 enter and leave pairs cancel out, which leaves the one operation entered
    // at the start; a lost update would show here.
    EXPECT_EQ(count.count(), 1u);

    auto waiter =
        std::async(std::launch::async, [&] { return count.wait_zero(platform::kInfinite); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    count.leave();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the waiter missed the last leave";
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(count.count(), 0u);
}

TEST(Os, IdentityClockAndTime) {
    EXPECT_NE(thread_id(), 0u);
    uint32_t other = 0;
    std::thread([&] { other = thread_id(); }).join();
    // The helper's id could be reused once it has ended, but not as the id of this thread, which
    // is still running.
    EXPECT_NE(other, thread_id());
    EXPECT_EQ(process_id(), static_cast<uint32_t>(getpid()));

    const std::string exe = executable_path();
    ASSERT_FALSE(exe.empty());
    // rfind with position 0 matches only at the start, so this is a prefix test. It also requires
    // executable_dir() to come without a trailing slash.
    EXPECT_EQ(exe.rfind(executable_dir() + "/", 0), 0u);
    // Ties the test to the name of its binary: renaming the build target means changing this
    // string.
    EXPECT_NE(exe.find("platform_sync_test"), std::string::npos);

    const uint64_t a = monotonic_ms();
    sleep_ms(20);
    EXPECT_GE(monotonic_ms() - a, 19u);

    LocalTime t = local_time_now();
    // The year is the full number, not the offset from 1900 that tm_year holds. Weekdays count
    // from 0 for Sunday, as the table below expects.
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.weekday, 0);
    EXPECT_LE(t.weekday, 6);
    const char* names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(weekday_name(i), names[i]);
}

TEST(Errors, ErrnoMapsToWindowsNumbersBySite) {
    struct Case {
        int err;
        ErrorSite site;
        uint32_t expected;
    };
    // The site is part of the key, since one errno gives different numbers: ECONNREFUSED becomes
    // 1225 for a completion but 10061 for a socket call, and EACCES 10013 or 5. Resolver rows take
    // EAI_ codes from getaddrinfo, which are not errno values.
    const Case cases[] = {
        {ECONNRESET, ErrorSite::Completion, 64},
        {EPIPE, ErrorSite::Completion, 64},
        {ECANCELED, ErrorSite::Completion, 995},
        {ECONNREFUSED, ErrorSite::Completion, 1225},
        {ETIMEDOUT, ErrorSite::Completion, 121},
        {EHOSTUNREACH, ErrorSite::Completion, 1232},
        {ENETUNREACH, ErrorSite::Completion, 1231},
        {ECONNABORTED, ErrorSite::Completion, 1236},
        {EADDRINUSE, ErrorSite::SocketCall, 10048},
        {EACCES, ErrorSite::SocketCall, 10013},
        {EADDRNOTAVAIL, ErrorSite::SocketCall, 10049},
        {EMFILE, ErrorSite::SocketCall, 10024},
        {ECONNREFUSED, ErrorSite::SocketCall, 10061},
        {EAI_NONAME, ErrorSite::Resolver, 11001},
        {EAI_AGAIN, ErrorSite::Resolver, 11002},
        {ENOENT, ErrorSite::KernelObject, 2},
        {EACCES, ErrorSite::KernelObject, 5},
        {EEXIST, ErrorSite::KernelObject, 183},
        {ETIMEDOUT, ErrorSite::KernelObject, 258},
        {EINVAL, ErrorSite::Completion, static_cast<uint32_t>(EINVAL)}, // unmapped passes through
        {ENOSPC, ErrorSite::SocketCall, static_cast<uint32_t>(ENOSPC)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_windows_error(c.err, c.site), c.expected) << "errno " << c.err;
}

TEST(Errors, SystemTextsForPrintedNumbers) {
    EXPECT_EQ(system_error_text(10048), "Only one usage of each socket address (protocol/network "
                                        "address/port) is normally permitted.");
    EXPECT_EQ(system_error_text(2), "The system cannot find the file specified.");
    // Checks only that these numbers have a text of their own. It relies on the fallback text
    // containing "Unknown", which the last check pins down.
    for (uint32_t c : {5u, 64u, 183u, 258u, 288u, 995u, 1225u, 10061u, 11001u})
        EXPECT_EQ(system_error_text(c).find("Unknown"), std::string::npos) << c;
    EXPECT_EQ(system_error_text(123456), "Unknown error 123456.");
}
