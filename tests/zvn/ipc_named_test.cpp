/*
 * Tests named and unnamed semaphores, named mutexes and the factory whose worker thread owns
 * mutexes on behalf of callers. Objects are reached through two handles in one process, from other
 * threads, and from a child process that obeys text commands and answers "r" with a code. Log
 * lines go into a shared buffer, which the factory tests search for start and stop messages. The
 * factory's state and instance count are static, so each factory test has to destroy its factories
 * and leave the worker stopped for the next one. Return codes are read right after the call that
 * failed, because the fixture's ExecutionInfo is reused.
 */
#include "zvn/IpcMutex.h"
#include "zvn/IpcSemaphore.h"
#include "zvn/sys/IpcMutexFactory.h"
#include "zvn/zvn_log.h"

#include "platform/named_object.h"
#include "platform/threadpool.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. Registering it in an
// initializer puts it in place before the tests run.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new vo_test::StateRootEnvironment);

// The library log, captured line by line.
std::mutex g_lines_mutex;
// Guarded by g_lines_mutex, because the log callback may run on a thread other than the test's.
std::vector<std::string> g_lines;
void capture(const char* line, unsigned length) {
    std::lock_guard<std::mutex> g(g_lines_mutex);
    // Built from the given length, so the line needs no terminating zero.
    g_lines.emplace_back(line, length);
}
std::vector<std::string> take_lines() {
    std::lock_guard<std::mutex> g(g_lines_mutex);
    // Copies out and empties under one lock, so no line is lost or seen twice: each call returns
    // just what was logged since the previous one.
    return std::exchange(g_lines, {});
}
// Position of the first line at or after `from` that holds text, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos)
            return i;
    return -1;
}

// Entries pile up when one ExecutionInfo serves several calls, so the last entry is the newest
// report. With no entries the result is an empty string, and a search for a message then fails
// instead of reading past the end.
std::string last_text(const ExecutionInfo& info) {
    return info.entries.empty() ? std::string() : std::string(info.entries.back()->text);
}

std::string unique(const std::string& base) {
    static int n = 0;
    // The counter is shared by all bases, so a first call with "sem" gives "sem1" and a following
    // one with "mx" gives "mx2". Tests in one run therefore do not meet each other's named
    // objects.
    return base + std::to_string(++n);
}

class IpcNamedTest : public ::testing::Test {
protected:
    void SetUp() override {
        zvn_log_init(0x0F, false, capture, 0, 0);
        // Drops what earlier tests or the log start left behind, so a search finds only lines of
        // the current test.
        take_lines();
    }
    // Shared by the checks of one test. retCode tells of the latest report, so it has to be
    // compared before another call fails.
    ExecutionInfo info;
};

} // namespace

TEST_F(IpcNamedTest, SemaphoreNames) {
    struct Case {
        const char* name;
        bool global;
        bool ok;
        int retCode;
        const char* text;
    } cases[] = {
        {nullptr, true, false, 99900, "error, the global semaphores must have name"},
        {"", false, false, 99901,
         "error, the semaphore name must have at leas 1 character and no more than 237"},
        {"x", true, true, 0, ""},
    };
    for (const auto& c : cases) {
        IpcSemaphore s;
        ExecutionInfo i;
        // A null global name gets its own code, 99900, while an empty name falls under the length
        // rule and gets 99901.
        EXPECT_EQ(s.create(&i, c.name, 0, c.global), c.ok);
        if (!c.ok) {
            EXPECT_EQ(i.conCode, 2);
            EXPECT_EQ(i.retCode, c.retCode);
            EXPECT_NE(last_text(i).find(c.text), std::string::npos) << last_text(i);
            EXPECT_FALSE(s.isOpen());
        }
    }
    IpcSemaphore at, over, local;
    // Both sides of the length limit. The prefix "Global\IPC_SEM_" has 15 characters, so the
    // longest accepted name makes 15 + 237 = 252 in full.
    std::string n237(237, 's'), n238(238, 's');
    EXPECT_TRUE(at.create(&info, n237.c_str(), 0, true));
    EXPECT_EQ(std::string(at.name), "Global\\IPC_SEM_" + n237);
    EXPECT_FALSE(over.create(&info, n238.c_str(), 0, true));
    EXPECT_EQ(info.retCode, 99901);
    // A local semaphore gets the IPC_SEM_ prefix without the Global part.
    EXPECT_TRUE(local.create(&info, "loc", 0, false));
    EXPECT_STREQ(local.name, "IPC_SEM_loc");
    IpcSemaphore unnamed;
    EXPECT_TRUE(unnamed.createUnnamed(&info, 0));
    EXPECT_STREQ(unnamed.name, "");
}

TEST_F(IpcNamedTest, SemaphoreCreateExistingCountsAndClose) {
    const std::string name = unique("sem");
    IpcSemaphore first, second;
    ASSERT_TRUE(first.create(&info, name.c_str(), 0, true));
    // Returns false although the handle is opened: 183 says that the name existed, and the object
    // is usable from here on. A caller that takes false for "nothing is open" would leave a handle
    // behind.
    EXPECT_FALSE(second.create(&info, name.c_str(), 5, true));
    EXPECT_EQ(info.retCode, 183);
    EXPECT_NE(last_text(info).find("The semaphore Global\\IPC_SEM_" + name + " already exists"),
              std::string::npos);
    EXPECT_TRUE(second.isOpen()); // the handle to the existing one stays
    // The object still holds the handle from the call above, so a further create is refused with
    // 99910 before the name matters.
    EXPECT_FALSE(second.create(&info, name.c_str(), 0, true));
    EXPECT_EQ(info.retCode, 99910);
    EXPECT_NE(
        last_text(info).find("error the semaphore  Global\\IPC_SEM_" + name + " is already opened"),
        std::string::npos);

    // The two handles are one semaphore.
    EXPECT_EQ(second.tryLock(&info), 1);
    // The count is still 0: the 5 passed to the second create was not applied to the existing
    // semaphore.
    EXPECT_EQ(first.lock(&info, 0), 1);
    EXPECT_TRUE(first.unlock(&info));
    // The single unlock through first raised the count to 1. This lock takes it through second,
    // and the next one finds 0 again.
    EXPECT_EQ(second.lock(&info, 0), 0);
    EXPECT_EQ(second.lock(&info, 0), 1);

    EXPECT_TRUE(second.close(&info));
    // Closing a closed semaphore succeeds, so close may be repeated.
    EXPECT_TRUE(second.close(&info));
    EXPECT_FALSE(second.unlock(&info));
    EXPECT_EQ(info.retCode, 99950);
    EXPECT_NE(last_text(info).find("the semaphore is closed"), std::string::npos);
    // A wait on a closed semaphore gives 3, apart from 1 for a count that is not available in
    // time.
    EXPECT_EQ(second.lock(&info, 0), 3);
    EXPECT_NE(last_text(info).find("error waiting semaphore"), std::string::npos);

    IpcSemaphore opened;
    EXPECT_TRUE(opened.open(&info, name.c_str(), true));
    first.close(&info);
    opened.close(&info);
    // With second, first and opened all closed, no handle keeps the name alive, so open finds
    // nothing and reports 2.
    EXPECT_FALSE(opened.open(&info, name.c_str(), true));
    EXPECT_EQ(info.retCode, 2);
    EXPECT_NE(last_text(info).find("error opening semaphore Global\\IPC_SEM_" + name),
              std::string::npos);
}

TEST_F(IpcNamedTest, SemaphoreWakesAWaiterOnAnotherThread) {
    IpcSemaphore s;
    ASSERT_TRUE(s.createUnnamed(&info, 0));
    auto waiting = std::async(std::launch::async, [&] {
        // The thread reports into its own ExecutionInfo, so it never shares one with the test
        // thread.
        ExecutionInfo i;
        return s.lock(&i, ZVN_INFINITE);
    });
    ExecutionInfo i2;
    // May run before or after the other thread starts to wait. The count keeps the release, so
    // both orders wake the waiter.
    EXPECT_TRUE(s.unlock(&i2));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);

    IpcSemaphore signalled;
    ASSERT_TRUE(signalled.createUnnamedSignalled(&info));
    // createUnnamedSignalled starts with a count of 1: the first try takes it and the second finds
    // 0.
    EXPECT_EQ(signalled.tryLock(&info), 0);
    EXPECT_EQ(signalled.tryLock(&info), 1);
    IpcSemaphore counted(2);
    EXPECT_EQ(counted.tryLock(&info), 0);
    EXPECT_EQ(counted.tryLock(&info), 0);
    EXPECT_EQ(counted.tryLock(&info), 1);
}

TEST_F(IpcNamedTest, MutexNamesAndClosedHandle) {
    IpcMutex m;
    EXPECT_FALSE(m.create(&info, nullptr, false, true));
    EXPECT_EQ(info.retCode, 99998);
    EXPECT_NE(last_text(info).find("error, the global mutex must have name"), std::string::npos);
    // The mutex limit is two characters lower than the semaphore's because its prefix
    // "Global\IPC_MUTEX_" is two longer: 17 + 235 = 252, the same full length.
    std::string n235(235, 'm'), n236(236, 'm');
    EXPECT_FALSE(m.create(&info, n236.c_str(), false, true));
    EXPECT_EQ(info.retCode, 99998);
    EXPECT_NE(last_text(info).find(
                  "error, the mutex name must have at leas 1 character and no more than 235"),
              std::string::npos);
    EXPECT_FALSE(m.create(&info, "", false, false));
    EXPECT_EQ(info.retCode, 99998);
    // The three refused creates left m closed, so it can still be created with a valid name.
    EXPECT_TRUE(m.create(&info, n235.c_str(), false, true));
    EXPECT_EQ(std::string(m.name), "Global\\IPC_MUTEX_" + n235);

    IpcMutex closed;
    // A mutex that was never opened answers 3 to both lock and tryLock. The code is 91111, and the
    // message names the operation that was tried.
    EXPECT_EQ(closed.lock(&info, 0), 3);
    EXPECT_EQ(info.retCode, 91111);
    EXPECT_NE(last_text(info).find("create or open mutex before lock it"), std::string::npos);
    EXPECT_EQ(closed.tryLock(&info), 3);
    EXPECT_NE(last_text(info).find("create or open mutex before try lock it"), std::string::npos);
    EXPECT_FALSE(closed.unlock(&info));
    EXPECT_NE(last_text(info).find("create or open mutex before release it"), std::string::npos);
    EXPECT_TRUE(closed.close(&info));

    const std::string missing = unique("missing");
    EXPECT_FALSE(closed.open(&info, missing.c_str(), true));
    EXPECT_EQ(info.retCode, 2);
    EXPECT_NE(last_text(info).find("error, mutex  Global\\IPC_MUTEX_" + missing + " doesn't exist"),
              std::string::npos);
}

TEST_F(IpcNamedTest, MutexOwnershipExistingAndNotOwner) {
    const std::string name = unique("mx");
    IpcMutex owner, other;
    ASSERT_TRUE(owner.create(&info, name.c_str(), true, true));
    EXPECT_FALSE(other.create(&info, name.c_str(), true, true));
    EXPECT_EQ(info.retCode, 183);
    EXPECT_NE(last_text(info).find("The mutex Global\\IPC_MUTEX_" + name + " already exists"),
              std::string::npos);
    ASSERT_TRUE(other.isOpen());
    // Both objects are used on one thread, yet the try is refused: ownership belongs to the
    // IpcMutex that took it and is not shared with another handle of the same thread.
    EXPECT_EQ(other.tryLock(&info), 1);
    EXPECT_FALSE(other.unlock(&info));
    EXPECT_EQ(info.retCode, 288);
    EXPECT_NE(last_text(info).find("error unlocking mutex Global\\IPC_MUTEX_" + name),
              std::string::npos);
    EXPECT_EQ(owner.lock(&info, 0), 0); // recursive for its owner
    EXPECT_TRUE(owner.unlock(&info));
    // Created owned and then locked once more, the mutex has depth 2, so it takes two unlocks
    // before other can get it.
    EXPECT_TRUE(owner.unlock(&info));
    EXPECT_EQ(other.lock(&info, 1000), 0);
    EXPECT_TRUE(other.unlock(&info));
}

TEST_F(IpcNamedTest, MutexOfAKilledProcessIsAbandoned) {
    const std::string name = unique("killed");
    vo_test::ChildProcess child;
    ASSERT_TRUE(child.start(vo_test::test_program("ipc_named_child")));
    ASSERT_EQ(child.read_line(), "ready");
    ASSERT_EQ(child.ask("mcreate " + name), "r 0");

    IpcMutex m;
    // Opened while the child is alive, so the mutex outlives the killed child and can report the
    // abandonment.
    ASSERT_TRUE(m.open(&info, name.c_str(), true));
    EXPECT_EQ(m.tryLock(&info), 1);
    auto waiting = std::async(std::launch::async, [&] {
        ExecutionInfo i;
        return m.lock(&i, ZVN_INFINITE);
    });
    child.kill_and_reap(SIGKILL);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // 2 means that the previous owner died while holding it. The waiter owns the mutex all the
    // same, so it must be unlocked like after 0.
    EXPECT_EQ(waiting.get(), 2);
    // The async thread took the mutex through m, and the test thread gives it back through the
    // same object.
    EXPECT_TRUE(m.unlock(&info));
    // 0 and not 2: the abandonment is reported to one taker and then cleared.
    EXPECT_EQ(m.lock(&info, 0), 0);
    EXPECT_TRUE(m.unlock(&info));
}

TEST_F(IpcNamedTest, SemaphoreBetweenProcesses) {
    const std::string name = unique("xsem");
    IpcSemaphore s;
    ASSERT_TRUE(s.create(&info, name.c_str(), 0, true));
    vo_test::ChildProcess child;
    ASSERT_TRUE(child.start(vo_test::test_program("ipc_named_child")));
    ASSERT_EQ(child.read_line(), "ready");
    ASSERT_EQ(child.ask("sopen " + name), "r 0");
    auto waiting = std::async(std::launch::async, [&] {
        ExecutionInfo i;
        return s.lock(&i, ZVN_INFINITE);
    });
    // The count starts at 0 and nothing in this process raises it, so only the child's release can
    // end the wait.
    EXPECT_EQ(child.ask("srelease"), "r 0");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
}

TEST_F(IpcNamedTest, FactoryWorkerOwnsTheMutexesAndStartsAndStops) {
    // The state is static, so this also checks that earlier tests left no worker running.
    ASSERT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
    const std::string name = unique("fac");
    {
        IpcMutexFactory factory;
        // Already STARTED when the constructor returns, so the constructor waits for the worker to
        // come up.
        EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STARTED);
        EXPECT_EQ(IpcMutexFactory::instanceCount(), 1);
        auto lines = take_lines();
        int starting = find_line(lines, "Mutex factory is starting");
        EXPECT_GE(starting, 0);
        EXPECT_GT(find_line(lines, "Mutex factory is started", starting), starting);

        ASSERT_TRUE(factory.create(&info, name.c_str()));
        EXPECT_STREQ(factory.mutex.name, ("Global\\IPC_MUTEX_" + name).c_str());
        IpcMutex peer;
        ASSERT_TRUE(peer.open(&info, name.c_str(), true));
        // The test thread asked for the mutex, but the worker created it owned, so even this
        // process finds it busy and the 20 ms run out.
        EXPECT_EQ(peer.lock(&info, 20), 1); // owned by the worker
        // A release asked from a pool thread runs on the worker, which owns it.
        std::promise<bool> released;
        ASSERT_TRUE(platform::submit([&] {
            ExecutionInfo i;
            released.set_value(factory.release(&i));
        }));
        auto r = released.get_future();
        ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(r.get());
        EXPECT_EQ(peer.lock(&info, 10000), 0);
        EXPECT_TRUE(peer.unlock(&info));

        // A second create of the same name reports the existing mutex.
        IpcMutexFactory second;
        EXPECT_EQ(IpcMutexFactory::instanceCount(), 2);
        // factory has released the mutex but still has it open, so the name exists and create
        // reports 183. second gets a handle nevertheless, which is why it is closed next.
        EXPECT_FALSE(second.create(&info, name.c_str()));
        EXPECT_EQ(info.retCode, 183);
        EXPECT_TRUE(second.close(&info));
        EXPECT_TRUE(factory.close(&info));
        EXPECT_FALSE(factory.mutex.isOpen());
        // Releasing a closed mutex goes through the worker and reports there.
        EXPECT_FALSE(factory.release(&info));
        EXPECT_EQ(info.retCode, 91111);
        // Empties the buffer before the factories are destroyed, so the lines read below come from
        // the stop.
        take_lines();
    }
    // The worker stops with the last instance, and the destructor returns only once the state is
    // STOPPED.
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
    EXPECT_EQ(IpcMutexFactory::instanceCount(), 0);
    auto lines = take_lines();
    int stopping = find_line(lines, "Mutex factory is stopping");
    EXPECT_GE(stopping, 0);
    EXPECT_GT(find_line(lines, "Mutex factory is stopped", stopping), stopping);
    EXPECT_EQ(find_line(lines, "Unrecoverable"), -1);

    // A new first instance starts the worker again.
    {
        IpcMutexFactory again;
        EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STARTED);
        EXPECT_GE(find_line(take_lines(), "Mutex factory is started"), 0);
    }
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
}

TEST_F(IpcNamedTest, FactoryRequestsFromManyThreads) {
    constexpr int kThreads = 4;
    // Each thread has its own factory but all share one worker, which gets 4 x 20 x 3 = 240
    // requests from four threads at once.
    std::vector<std::unique_ptr<IpcMutexFactory>> factories;
    for (int i = 0; i < kThreads; ++i)
        factories.push_back(std::make_unique<IpcMutexFactory>());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ExecutionInfo i;
            std::string name = "many_" + std::to_string(t);
            for (int round = 0; round < 20; ++round) {
                // The name stays the same in all 20 rounds, so create succeeds again only if the
                // close before it really gave up the name. The chain stops at the first failure,
                // so a round counts at most once.
                if (!factories[t]->create(&i, name.c_str()) || !factories[t]->release(&i) ||
                    !factories[t]->close(&i))
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // Done after the joins, since the threads use the factories until they end.
    factories.clear();
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
}

TEST_F(IpcNamedTest, FactoryStartRefusedByThePool) {
    const std::string name = unique("refused");
    // Two refusals are needed: one is used up by the start in the constructor, the other by the
    // new start that create attempts on finding the factory stopped.
    platform::test::fail_next_submissions(2);
    IpcMutexFactory factory; // its start is refused
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
    EXPECT_FALSE(factory.create(&info, name.c_str())); // and this one too
    EXPECT_EQ(info.conCode, 2);
    EXPECT_EQ(info.retCode, 78300);
    EXPECT_NE(last_text(info).find(
                  "the mutex factory is stopped and it is impossible to put on started state"),
              std::string::npos);
    auto lines = take_lines();
    EXPECT_GE(find_line(lines, "Mutex factory start, error  starting thread to process mutex "
                               "factoring"),
              0);
    EXPECT_GE(find_line(lines, "Mutex factory is stopped"), 0);
    // The next request starts a new worker.
    EXPECT_TRUE(factory.create(&info, name.c_str()));
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STARTED);
    EXPECT_TRUE(factory.release(&info));
}

TEST_F(IpcNamedTest, FactoryStartGivesUpOnAWorkerThatDoesNotCome) {
    const std::string name = unique("late");
    // A short wait keeps the two failing starts quick. The setting is static, so it is raised
    // again below before the create that has to succeed.
    IpcMutexFactory::setStartTimeout(100);
    platform::test::pause_workers(true);
    // The paused pool accepts the work but does not run it, so the constructor gives up after 100
    // ms. The create below tries once more, which leaves two late workers queued.
    std::unique_ptr<IpcMutexFactory> factory = std::make_unique<IpcMutexFactory>();
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
    EXPECT_FALSE(factory->create(&info, name.c_str()));
    EXPECT_EQ(info.retCode, 78300);
    EXPECT_GE(find_line(take_lines(), "Mutex factory start, error locking start thread semaphore"),
              0);
    // The workers that come late leave without touching the factory.
    platform::test::pause_workers(false);
    IpcMutexFactory::setStartTimeout(30000);
    EXPECT_TRUE(factory->create(&info, name.c_str())) << last_text(info);
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STARTED);
    IpcMutex peer;
    ASSERT_TRUE(peer.open(&info, name.c_str(), true));
    // Busy for the peer, so a newly started worker owns the mutex despite the late ones.
    EXPECT_EQ(peer.tryLock(&info), 1);
    EXPECT_TRUE(factory->release(&info));
    EXPECT_EQ(peer.lock(&info, 10000), 0);
    EXPECT_TRUE(peer.unlock(&info));
    factory.reset();
    EXPECT_EQ(IpcMutexFactory::state(), IpcMutexFactory::STOPPED);
}

TEST_F(IpcNamedTest, KilledCreatorLeavesANameThatCreateReclaims) {
    const std::string name = unique("reclaim");
    {
        vo_test::ChildProcess child;
        ASSERT_TRUE(child.start(vo_test::test_program("ipc_named_child")));
        ASSERT_EQ(child.read_line(), "ready");
        ASSERT_EQ(child.ask("mcreate " + name), "r 0");
        child.kill_and_reap(SIGKILL);
    }
    // No handle to the mutex was open in this process when the child died, unlike in the
    // abandonment test. The name left over does not count as existing, so create succeeds instead
    // of reporting 183.
    IpcMutex m;
    EXPECT_TRUE(m.create(&info, name.c_str(), true, true)) << last_text(info);
    EXPECT_EQ(m.lock(&info, 0), 0); // a new mutex, owned: no abandonment to report
    EXPECT_TRUE(m.unlock(&info));
    // The second unlock matches the ownership taken by create, the first one the extra lock.
    EXPECT_TRUE(m.unlock(&info));
}
