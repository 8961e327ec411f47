/*
 * Checks the in-process locks and the scoped lockers built on them. The scoped lockers first run
 * against a counting fake, so the kept result and the number of releases can be read apart from
 * real locking. IpcLockRW and IpcLock are then tried from a second thread, because a busy answer
 * of 1 needs another holder. Where a thread must hold a lock across several checks, latches fix
 * the order: it signals once it has the lock and keeps it until told to release. Several tests end
 * by requiring an empty ExecutionInfo, since a busy lock is an answer and not a reported error.
 */
#include "zvn/IpcLock.h"

#include "core_test_util.h"

#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

::testing::Environment* const temp_cwd =
    ::testing::AddGlobalTestEnvironment(new core_test::TempCwdEnvironment());

// A lockable whose operations answer a configured result and count the calls.
class FakeLockable : public IpcReadLockerInterface {
public:
    explicit FakeLockable(int answer) : answer(answer) {}
    virtual ~FakeLockable() = default;

    int lock(ExecutionInfo*, DWORD timeoutMs) override {
        ++locks;
        lastTimeout = timeoutMs;
        return answer;
    }
    int tryLock(ExecutionInfo*) override {
        ++tryLocks;
        return answer;
    }
    bool unlock(ExecutionInfo*) override {
        ++unlocks;
        // True whatever the configured answer is, so a release that should not have happened shows
        // only in the counter.
        return true;
    }
    int readLock(ExecutionInfo*, DWORD timeoutMs) override {
        ++readLocks;
        lastTimeout = timeoutMs;
        return answer;
    }
    int tryReadLock(ExecutionInfo*) override {
        ++tryReadLocks;
        return answer;
    }
    bool readUnlock(ExecutionInfo*) override {
        ++readUnlocks;
        return true;
    }

    int answer;
    int locks = 0, tryLocks = 0, unlocks = 0, readLocks = 0, tryReadLocks = 0, readUnlocks = 0;
    // Written by both lock and readLock, so a test has to read it before the next timed call
    // overwrites it.
    DWORD lastTimeout = 0;
};

// Every lock result that a lockable may give, through each scoped locker: the
// locker keeps the result and gives the lock back exactly once, only for 0.
TEST(ScopedLockers, KeepTheResultAndReleaseOnlyAHeldLock) {
    for (int answer : {0, 1, 2, 3}) {
        SCOPED_TRACE("lock result " + std::to_string(answer));
        ExecutionInfo info;
        // One fake serves every scope of a pass, so its counters add up. For answer 0 unlocks goes
        // 1, 2, 3 after the timed, try and deleted lockers; for 1, 2 and 3 it stays 0.
        FakeLockable fake(answer);
        {
            IpcLocker locker(&info, &fake, 7000);
            EXPECT_EQ(answer, locker.result);
            EXPECT_EQ(1, fake.locks);
            EXPECT_EQ(7000u, fake.lastTimeout);
            EXPECT_EQ(0, fake.unlocks);
        }
        EXPECT_EQ(answer == 0 ? 1 : 0, fake.unlocks);
        {
            IpcTryLocker locker(&info, &fake);
            EXPECT_EQ(answer, locker.result);
            EXPECT_EQ(1, fake.tryLocks);
        }
        EXPECT_EQ(answer == 0 ? 2 : 0, fake.unlocks);
        {
            IpcReadLocker locker(&info, &fake);
            EXPECT_EQ(answer, locker.result);
            // Without a timeout argument the locker passes 0xFFFFFFFF. The field still held 7000
            // from the exclusive locker, so the match proves that readLock wrote it.
            EXPECT_EQ(0xFFFFFFFFu, fake.lastTimeout);
        }
        EXPECT_EQ(answer == 0 ? 1 : 0, fake.readUnlocks);
        {
            IpcReadTryLocker locker(&info, &fake);
            EXPECT_EQ(answer, locker.result);
            EXPECT_EQ(1, fake.tryReadLocks);
        }
        EXPECT_EQ(answer == 0 ? 2 : 0, fake.readUnlocks);
        // A locker held by pointer gives the lock back when it is deleted.
        IpcLockerBase* held = new IpcLocker(&info, &fake, 0);
        // The delete goes through the base type, so the release depends on a virtual destructor.
        delete held;
        EXPECT_EQ(answer == 0 ? 3 : 0, fake.unlocks);
        EXPECT_TRUE(info.entries.empty());
    }
}

TEST(ScopedLockers, NullLockableGivesThreeAndCallsNothing) {
    ExecutionInfo info;
    {
        IpcLocker a(&info, nullptr, 100);
        IpcTryLocker b(&info, nullptr);
        IpcReadLocker c(&info, nullptr);
        IpcReadTryLocker d(&info, nullptr);
        EXPECT_EQ(3, a.result);
        EXPECT_EQ(3, b.result);
        EXPECT_EQ(3, c.result);
        EXPECT_EQ(3, d.result);
    } // destructors call nothing on a null lockable (no crash)
    EXPECT_TRUE(info.entries.empty());
}

// Runs fn on another thread and waits for it (bounded by the test's timeout).
template <class F> void on_other_thread(F fn) {
    // The thread gets its own copy of fn, but the lambdas capture the test's locals by reference.
    // Joining before the return keeps those locals alive for as long as the thread uses them.
    std::thread t(fn);
    t.join();
}

TEST(IpcLockRW, ResultsOfEachOperation) {
    ExecutionInfo info;
    IpcLockRW rw;
    EXPECT_EQ(0, rw.lock(&info, 0));
    on_other_thread([&] {
        EXPECT_EQ(1, rw.tryLock(&info));
        EXPECT_EQ(1, rw.tryReadLock(&info));
    });
    EXPECT_TRUE(rw.unlock(&info));
    EXPECT_EQ(0, rw.readLock(&info, 0));
    on_other_thread([&] {
        EXPECT_EQ(0, rw.tryReadLock(&info)); // shared holders coexist
        // The thread drops its own shared hold first, so the refused tryLock below is due to the
        // main thread's shared hold alone.
        EXPECT_TRUE(rw.readUnlock(&info));
        EXPECT_EQ(1, rw.tryLock(&info));
    });
    EXPECT_TRUE(rw.readUnlock(&info));
    // Succeeds only if both shared holds, one from each thread, have been given back.
    EXPECT_EQ(0, rw.tryLock(&info));
    EXPECT_TRUE(rw.unlock(&info));
    EXPECT_TRUE(info.entries.empty());
}

TEST(IpcLockRW, UnlockOfAFreeLockIsReported) {
    struct Case {
        bool shared;
        const char* text;
    };
    for (const Case& c : {Case{false, "error the locker pointer is NULL"},
                          Case{true, "error the read locker pointer is NULL"}}) {
        SCOPED_TRACE(c.text);
        ExecutionInfo info;
        IpcLockRW rw;
        EXPECT_FALSE(c.shared ? rw.readUnlock(&info) : rw.unlock(&info));
        // The ExecutionInfo is new for each case, so exactly one entry means that the failed
        // unlock reported once.
        ASSERT_EQ(1u, info.entries.size());
        EXPECT_EQ(2, info.conCode);
        EXPECT_EQ(81001, info.retCode);
        std::string text = info.entries[0]->text;
        EXPECT_NE(std::string::npos,
                  text.find(std::string("conCode: 2, retCode: 81001, message: ") + c.text))
            << text;
        // rfind from position 0 can match only at index 0, which makes this a test of the prefix.
        EXPECT_TRUE(text.rfind("[IpcLock:", 0) == 0) << text;
        // The lock is untouched: it can be taken at once.
        EXPECT_EQ(0, rw.tryLock(&info));
        EXPECT_TRUE(rw.unlock(&info));
    }
    ExecutionInfo* none = nullptr;
    IpcLockRW rw;
    EXPECT_FALSE(rw.unlock(none)); // no record to report into
}

TEST(IpcLockRW, LockWaitsForTheHolderWhateverTheTimeout) {
    IpcLockRW rw;
    ExecutionInfo info;
    platform::Latch held, release, done;
    // -1 is not a lock result, so it marks that the waiter has not come back yet.
    std::atomic<int> result{-1};
    std::thread holder([&] {
        rw.lock(nullptr, 0);
        held.signal();
        release.wait(platform::kInfinite);
        rw.unlock(nullptr);
    });
    ASSERT_TRUE(held.wait(10000));
    // Started only after held was signalled, so this lock call is sure to meet a lock that is
    // already taken.
    std::thread waiter([&] {
        result = rw.lock(nullptr, 7000);
        done.signal();
    });
    EXPECT_FALSE(done.wait(200)); // still waiting: the timeout is not honoured, nor 1 given
    EXPECT_EQ(-1, result.load());
    release.signal();
    EXPECT_TRUE(done.wait(10000));
    EXPECT_EQ(0, result.load());
    waiter.join();
    holder.join();
    // The waiter took the lock and ended without releasing it. The main thread gives it back here,
    // so an IpcLockRW may be unlocked by a thread other than the one that locked it, unlike the
    // IpcLock tested below.
    EXPECT_TRUE(rw.unlock(&info));
}

TEST(IpcLockRW, TryLockerOnAHeldLockGivesOneAndReleasesNothing) {
    IpcLockRW rw;
    ExecutionInfo info;
    platform::Latch held, release;
    std::thread holder([&] {
        rw.lock(nullptr, 0);
        held.signal();
        release.wait(platform::kInfinite);
        rw.unlock(nullptr);
    });
    ASSERT_TRUE(held.wait(10000));
    {
        IpcTryLocker locker(&info, &rw);
        EXPECT_EQ(1, locker.result);
        IpcReadTryLocker reader(&info, &rw);
        EXPECT_EQ(1, reader.result);
    }
    // Had either try locker released the lock in its destructor, this would give 0.
    EXPECT_EQ(1, rw.tryLock(&info)); // still held by the other thread
    release.signal();
    holder.join();
    EXPECT_TRUE(info.entries.empty());
}

TEST(IpcLockRW, DestroyingAHeldLockReleasesItFreeDoesNothing) {
    ExecutionInfo info;
    auto* held = new IpcLockRW();
    EXPECT_EQ(0, held->lock(&info, 0));
    delete held; // releases the exclusive hold; no report
    auto* free = new IpcLockRW();
    delete free;
    EXPECT_TRUE(info.entries.empty());
}

TEST(IpcLock, RecursiveForItsOwnerAndIgnoresOtherThreadsUnlock) {
    ExecutionInfo info;
    IpcLock lock;
    EXPECT_EQ(0, lock.lock(&info, 7000));
    EXPECT_EQ(0, lock.tryLock(&info)); // the owner enters again
    on_other_thread([&] {
        EXPECT_EQ(1, lock.tryLock(&info));
        EXPECT_TRUE(lock.unlock(&info)); // not the holder: ignored, still true
        EXPECT_EQ(1, lock.tryLock(&info));
    });
    // The owner entered twice, so this takes the depth from 2 to 1 and the lock stays closed to
    // other threads.
    EXPECT_TRUE(lock.unlock(&info));
    on_other_thread([&] { EXPECT_EQ(1, lock.tryLock(&info)); }); // depth 1 left
    EXPECT_TRUE(lock.unlock(&info));
    on_other_thread([&] {
        EXPECT_EQ(0, lock.tryLock(&info));
        // The thread that took the lock must release it before it ends, because an unlock from the
        // main thread would be ignored.
        EXPECT_TRUE(lock.unlock(&info));
    });
    {
        IpcLocker locker(&info, &lock, 5);
        EXPECT_EQ(0, locker.result);
        on_other_thread([&] { EXPECT_EQ(1, lock.tryLock(&info)); });
    }
    on_other_thread([&] {
        EXPECT_EQ(0, lock.tryLock(&info));
        lock.unlock(&info);
    });
    EXPECT_TRUE(info.entries.empty());
}

TEST(SrwGuards, NullGuardsTakeNothingAndEarlyReleaseHappensOnce) {
    {
        SrwSharedGuard_t shared(nullptr);
        SrwExclusiveGuard_t exclusive(nullptr);
        shared.release();
        exclusive.release();
    }
    platform::RwLock lock;
    {
        SrwExclusiveGuard_t guard(&lock);
        EXPECT_TRUE(lock.held_exclusive());
        // Releases now and disarms the guard, so its destructor has nothing left to give back.
        guard.release();
        EXPECT_FALSE(lock.held());
        // Another holder takes the lock; the guard's destructor must not release it.
        ASSERT_TRUE(lock.try_lock());
    }
    // Still held after the guard's scope ended: the hold taken by try_lock survived the
    // destructor, and the test releases it itself.
    EXPECT_TRUE(lock.held_exclusive());
    lock.unlock();
    {
        SrwSharedGuard_t guard(&lock);
        EXPECT_TRUE(lock.held());
        EXPECT_FALSE(lock.try_lock());
    }
    EXPECT_FALSE(lock.held());
}

} // namespace
