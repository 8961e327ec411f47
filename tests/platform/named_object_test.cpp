/*
 * Exercises named mutexes, semaphores and shared regions through their public handles, checking
 * result codes, counts, ownership and the files that stand behind the names. Tests work first on
 * several handles inside this process, then against child programs that take one command line and
 * give back one answer line, so that a holder can be killed or can wait in another process. Names
 * come mostly from a helper that numbers them, which keeps one case's files out of the next.
 * Threads that block on an object are started through futures or bounded waits, and the main
 * thread then releases, closes or kills the holder and checks how the wait ended.
 */
#include "platform/named_object.h"
#include "platform/errors.h"
#include "platform/state_root.h"
#include "platform/sync.h"
#include "platform/threadpool.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;
using vo_test::ChildProcess;

namespace {

// Runs during static initialisation, so the environment is registered before the tests start. The
// framework takes ownership of the object; the pointer is kept to read the root back and must not
// be deleted here.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new vo_test::StateRootEnvironment);

// A fresh name per test, so the cases never see each other's objects.
std::string unique_name(const std::string& prefix = "Global\\T_") {
    // One counter serves the whole process, so two calls inside one test differ as well: the
    // suffixes might be _7 and _8. The name also takes in the running test's own name, so this
    // must be called from within a test, when current_test_info() is not null.
    static std::atomic<int> n{0};
    return prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(n++);
}

// Asks the file system and not the store, so it also sees a file whose holders are dead. False
// means that stat failed for whatever reason.
bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Reading the greeting here leaves the pipe at the first real answer; otherwise "ready" would be
// taken as the reply to the first command. ASSERT macros need a function returning void, and a
// failure leaves this helper, not the test that called it.
void start_child(ChildProcess& c) {
    ASSERT_TRUE(c.start(vo_test::test_program("named_object_child")));
    ASSERT_EQ(c.read_line(), "ready");
}

} // namespace

// state_dir both names the folder and leaves it in place: nothing else here creates it before the
// existence check.
TEST(StateRoot, FollowsTheEnvironment) {
    EXPECT_EQ(state_root(), static_cast<vo_test::StateRootEnvironment*>(g_env)->root());
    std::string ipc = state_dir("ipc/global");
    EXPECT_EQ(ipc, state_root() + "/ipc/global");
    EXPECT_TRUE(file_exists(ipc));
}

// The prefix picks the folder and a bare name goes to the local one. Separators are escaped so a
// name stays one file, and the percent sign is escaped too, or the names "a/b" and "a%2Fb" would
// share a file.
TEST(NamedObjectStore, NamesMapToEscapedFilesPerNamespace) {
    std::string p;
    ASSERT_EQ(named_object_path("Global\\a/b\\c", &p), 0u);
    EXPECT_EQ(p, state_root() + "/ipc/global/a%2Fb%5Cc");
    // Unescaped, this name would mean the parent folder. Escaping the first dot is enough to make
    // it an ordinary file name.
    ASSERT_EQ(named_object_path("..", &p), 0u);
    EXPECT_EQ(p, state_root() + "/ipc/local/%2E.");
    ASSERT_EQ(named_object_path("Local\\x%y", &p), 0u);
    EXPECT_EQ(p, state_root() + "/ipc/local/x%25y");
    // A prefix with nothing behind it would leave no file name.
    EXPECT_EQ(named_object_path("Global\\", &p), kErrInvalidName);

    // The limit is on the file name: 255 bytes pass, 256 are refused, never cut.
    EXPECT_EQ(named_object_path("Global\\" + std::string(255, 'n'), &p), 0u);
    EXPECT_EQ(named_object_path("Global\\" + std::string(256, 'n'), &p), kErrFilenameExcedRange);
    // The length counts after escaping: a slash becomes the three bytes %2F, so 85 of them make
    // 255 bytes and pass, while 86 make 258 and are refused.
    EXPECT_EQ(named_object_path(std::string(85, '/'), &p), 0u);
    EXPECT_EQ(named_object_path(std::string(86, '/'), &p), kErrFilenameExcedRange);

    // Creation reports the same error as the path mapping and leaves the handle empty; one byte
    // less gives a working object.
    std::unique_ptr<NamedMutex> m;
    EXPECT_EQ(NamedMutex::create("Global\\" + std::string(256, 'n'), false, m),
              kErrFilenameExcedRange);
    EXPECT_FALSE(m);
    EXPECT_EQ(NamedMutex::create("Global\\" + std::string(255, 'n'), false, m), 0u);
    EXPECT_TRUE(m);
}

// Follows one object from its first create to its last close; the file is there exactly as long as
// a handle is, whichever handle that may be.
TEST(NamedObjectStore, ExistsWhileAHandleIsOpen) {
    const std::string name = unique_name();
    std::string path;
    ASSERT_EQ(named_object_path(name, &path), 0u);

    std::unique_ptr<NamedSemaphore> a, b, c;
    EXPECT_EQ(NamedSemaphore::open(name, a), kErrFileNotFound);
    EXPECT_FALSE(named_object_exists(name));
    ASSERT_EQ(NamedSemaphore::create(name, 0, 10, a), 0u);
    EXPECT_TRUE(named_object_exists(name));
    EXPECT_TRUE(file_exists(path));

    // A second create joins the object: a handle, 183, the first count and maximum.
    ASSERT_EQ(NamedSemaphore::create(name, 5, 20, b), kErrAlreadyExists);
    ASSERT_TRUE(b);
    // The count of 5 and maximum of 20 asked for by the second create are ignored: b reads the 0
    // and 10 that a set.
    EXPECT_EQ(b->count(), 0);
    EXPECT_EQ(b->maximum(), 10);
    ASSERT_EQ(NamedSemaphore::open(name, c), 0u);

    // Another kind under the same name is refused.
    std::unique_ptr<NamedMutex> m;
    // Both ways in check the kind. The semaphore's handles are still open here, so the name cannot
    // be reclaimed for a mutex.
    EXPECT_EQ(NamedMutex::create(name, false, m), kErrInvalidHandle);
    EXPECT_EQ(NamedMutex::open(name, m), kErrInvalidHandle);

    // Closes the creator's handle first: the object must outlive it, since c came from open and
    // still holds it.
    a.reset();
    b.reset();
    EXPECT_TRUE(named_object_exists(name));
    // The object is not just listed but still usable: three posts on a count of 0 stay below the
    // maximum of 10.
    EXPECT_EQ(c->release(3), 0u);
    EXPECT_EQ(c->count(), 3);
    c.reset();
    EXPECT_FALSE(named_object_exists(name));
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(NamedSemaphore::open(name, a), kErrFileNotFound);
}

// The second create returns 0 and not kErrAlreadyExists, which shows that the bare name did not
// meet the global object. The open then shows that a bare name and its Local form are one.
TEST(NamedObjectStore, GlobalAndLocalNamesAreDistinct) {
    std::unique_ptr<NamedMutex> g, l, l2;
    ASSERT_EQ(NamedMutex::create("Global\\Same", false, g), 0u);
    ASSERT_EQ(NamedMutex::create("Same", false, l), 0u);
    EXPECT_EQ(NamedMutex::open("Local\\Same", l2), 0u);
}

// Ownership belongs to the handle, not the thread. All calls come from one thread, yet the second
// handle is kept out while the first one owns the mutex.
TEST(NamedMutex, OwnerRecursionReleaseAndNotOwner) {
    const std::string name = unique_name();
    std::unique_ptr<NamedMutex> owner, other;
    ASSERT_EQ(NamedMutex::create(name, true, owner), 0u);
    EXPECT_TRUE(owner->owned());
    ASSERT_EQ(NamedMutex::open(name, other), 0u);
    EXPECT_FALSE(other->owned());
    EXPECT_EQ(other->release(), kErrNotOwner);

    // Counted: two acquisitions through the owner need two releases.
    EXPECT_EQ(owner->wait(0), ObjectWait::Acquired);
    EXPECT_EQ(other->wait(0), ObjectWait::TimedOut);
    EXPECT_EQ(other->wait(30), ObjectWait::TimedOut);
    EXPECT_EQ(owner->release(), 0u);
    EXPECT_EQ(other->wait(0), ObjectWait::TimedOut);
    EXPECT_EQ(owner->release(), 0u);
    EXPECT_EQ(owner->release(), kErrNotOwner);
    EXPECT_EQ(other->wait(0), ObjectWait::Acquired);
    EXPECT_EQ(owner->wait(0), ObjectWait::TimedOut);
    EXPECT_EQ(other->release(), 0u);
}

// The ownership flag counts only for the call that makes the object. A caller that gets
// kErrAlreadyExists has a valid handle but must still wait for the mutex.
TEST(NamedMutex, CreateOnExistingGivesNoOwnership) {
    const std::string name = unique_name();
    std::unique_ptr<NamedMutex> a, b;
    ASSERT_EQ(NamedMutex::create(name, true, a), 0u);
    ASSERT_EQ(NamedMutex::create(name, true, b), kErrAlreadyExists);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->owned());
    EXPECT_EQ(b->wait(0), ObjectWait::TimedOut);
}

// The mutex is acquired on the test's thread and released on a pool thread through the same
// handle, which works because no thread identity is tied to the ownership.
TEST(NamedMutex, ReleaseWorksFromAPoolThread) {
    const std::string name = unique_name();
    std::unique_ptr<NamedMutex> run, agent;
    ASSERT_EQ(NamedMutex::create(name, true, run), 0u);
    ASSERT_EQ(NamedMutex::open(name, agent), 0u);

    // The agent side waits without limit on its own thread.
    auto waiting = std::async(std::launch::async, [&] { return agent->wait(kInfinite); });

    std::promise<uint32_t> released;
    ASSERT_TRUE(platform::submit([&] { released.set_value(run->release()); }));
    // Taking the future after the submit is fine even if the task has already run: the promise has
    // its shared state from construction and keeps the value.
    auto f = released.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0u);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ObjectWait::Acquired);
    EXPECT_FALSE(run->owned());
    EXPECT_EQ(agent->release(), 0u);
}

// The waiter may be blocked already or may begin after the close. Both orders must end as
// Abandoned, so the test needs no sleep to line the threads up.
TEST(NamedMutex, ClosingTheOwnerAbandonsIt) {
    const std::string name = unique_name();
    std::unique_ptr<NamedMutex> owner, waiter;
    ASSERT_EQ(NamedMutex::create(name, true, owner), 0u);
    ASSERT_EQ(NamedMutex::open(name, waiter), 0u);
    auto waiting = std::async(std::launch::async, [&] { return waiter->wait(kInfinite); });
    owner.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ObjectWait::Abandoned);
    // Abandoned is a successful acquisition with a warning: the waiter now owns the mutex and owes
    // a release.
    EXPECT_TRUE(waiter->owned());
    // Released properly now: the next acquisition is an ordinary one.
    EXPECT_EQ(waiter->release(), 0u);
    EXPECT_EQ(waiter->wait(0), ObjectWait::Acquired);
    EXPECT_EQ(waiter->release(), 0u);
}

// The same counting as with two handles, on a single one: creation and the wait make 2, two
// releases bring it to 0, and the third finds no owner. The mutex can then be taken again.
TEST(NamedMutex, UnnamedMutexBelongsToItsHandle) {
    std::unique_ptr<NamedMutex> m;
    ASSERT_EQ(NamedMutex::create("", true, m), 0u);
    EXPECT_TRUE(m->owned());
    EXPECT_EQ(m->wait(0), ObjectWait::Acquired);
    EXPECT_EQ(m->release(), 0u);
    EXPECT_EQ(m->release(), 0u);
    EXPECT_EQ(m->release(), kErrNotOwner);
    EXPECT_EQ(m->wait(0), ObjectWait::Acquired);
    std::unique_ptr<NamedMutex> o;
    EXPECT_EQ(NamedMutex::open("", o), kErrInvalidName);
}

// An initial count must lie between 0 and the maximum, so 3 of 2 and -1 of 2 are both refused
// before a valid semaphore is made.
TEST(NamedSemaphore, CountsMaximumAndTimeouts) {
    std::unique_ptr<NamedSemaphore> s;
    EXPECT_EQ(NamedSemaphore::create("", 3, 2, s), kErrInvalidParameter);
    EXPECT_EQ(NamedSemaphore::create("", -1, 2, s), kErrInvalidParameter);
    ASSERT_EQ(NamedSemaphore::create("", 0, 2, s), 0u);
    EXPECT_EQ(s->wait(0), ObjectWait::TimedOut);
    EXPECT_EQ(s->wait(20), ObjectWait::TimedOut);
    long prev = -1;
    // The out parameter gets the count from before the release, here 0, not the new count of 2.
    EXPECT_EQ(s->release(2, &prev), 0u);
    EXPECT_EQ(prev, 0);
    // One more post would make 3 of 2. The release is refused and the count stays 2, as the next
    // line checks.
    EXPECT_EQ(s->release(1), kErrTooManyPosts);
    EXPECT_EQ(s->count(), 2);
    EXPECT_EQ(s->wait(0), ObjectWait::Acquired);
    // Waiting without limit cannot hang here: one post of the two is left, and this wait takes it.
    EXPECT_EQ(s->wait(kInfinite), ObjectWait::Acquired);
    EXPECT_EQ(s->wait(0), ObjectWait::TimedOut);
}

TEST(NamedSemaphore, HandsOverBetweenThreadsThroughTwoHandles) {
    const std::string name = unique_name();
    std::unique_ptr<NamedSemaphore> a, b;
    ASSERT_EQ(NamedSemaphore::create(name, 0, 0x7FFFFFFF, a), 0u);
    ASSERT_EQ(NamedSemaphore::open(name, b), 0u);
    // A plain int on purpose of the check: the consumer reads it after 200 acquisitions, which
    // need all 200 releases, and each increment precedes its release. The semaphore must therefore
    // order memory between the threads as well as count.
    int payload = 0;
    constexpr int kRounds = 200;
    std::thread consumer([&] {
        for (int i = 0; i < kRounds; ++i)
            ASSERT_EQ(b->wait(10000), ObjectWait::Acquired);
        EXPECT_EQ(payload, kRounds);
    });
    for (int i = 0; i < kRounds; ++i) {
        ++payload;
        a->release(1);
    }
    consumer.join();
}

// Watching for a post takes nothing: the count stays for the waiter that
// takes it, and a release from another handle wakes the watch.
TEST(NamedSemaphore, WaitPostedWatchesWithoutTaking) {
    const std::string name = unique_name();
    std::unique_ptr<NamedSemaphore> watcher, poster;
    ASSERT_EQ(NamedSemaphore::create(name, 0, 0x7FFFFFFF, watcher), 0u);
    ASSERT_EQ(NamedSemaphore::open(name, poster), 0u);
    // With the count at 0 the watch reports false, both when it only polls and when it runs out
    // its time.
    EXPECT_FALSE(watcher->wait_posted(0));
    EXPECT_FALSE(watcher->wait_posted(20));
    auto watching = std::async(std::launch::async, [&] { return watcher->wait_posted(kInfinite); });
    poster->release(1);
    ASSERT_EQ(watching.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the release did not wake the watch";
    EXPECT_TRUE(watching.get());
    // The watch that was woken took nothing, so a second watch succeeds and the count is still 1.
    // Once the poster's own wait takes the post, the watch reports false again.
    EXPECT_TRUE(watcher->wait_posted(0));
    EXPECT_EQ(watcher->count(), 1);
    EXPECT_EQ(poster->wait(0), ObjectWait::Acquired);
    EXPECT_FALSE(watcher->wait_posted(0));
}

// Several threads wait on one semaphore through handles of their own while
// another posts in bursts: a post finds its waiter asleep or about to sleep or
// not yet waiting, and only a sleeping one costs a wake-up. Every post lets
// exactly one wait through and none is lost (each wait is bounded).
TEST(NamedSemaphore, EveryPostLetsOneWaitThroughAndNoneIsLost) {
    const std::string name = unique_name();
    std::unique_ptr<NamedSemaphore> posting;
    ASSERT_EQ(NamedSemaphore::create(name, 0, 0x7FFFFFFF, posting), 0u);
    constexpr int kWaiters = 3;
    constexpr int kEach = 3000;
    // Sized before the threads start and not resized afterwards, so a thread can use its own slot
    // without a lock.
    std::vector<std::unique_ptr<NamedSemaphore>> handles(kWaiters);
    for (auto& h : handles)
        ASSERT_EQ(NamedSemaphore::open(name, h), 0u);
    std::atomic<int> taken{0};
    std::atomic<int> lost{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w)
        waiters.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                // A waiter gives up at its first timeout. That raises lost, and leaves taken short
                // of the total instead of hanging the test.
                if (handles[w]->wait(10000) != ObjectWait::Acquired) {
                    lost.fetch_add(1);
                    return;
                }
                taken.fetch_add(1);
            }
        });
    std::thread poster([&] {
        for (int i = 0; i < kWaiters * kEach;) {
            // Starting at 0, i moves 0, 1, 3, 4, 6, so bursts of one and two posts alternate. The
            // second condition of the inner loop keeps the total at exactly kWaiters * kEach, 9000
            // posts.
            const int burst = 1 + i % 3;
            for (int k = 0; k < burst && i < kWaiters * kEach; ++k, ++i)
                posting->release(1);
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });
    poster.join();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(lost.load(), 0) << "a wait timed out: a post was lost";
    EXPECT_EQ(taken.load(), kWaiters * kEach);
    // With 9000 posts and 9000 takes, any remainder would mean that a wait passed without using up
    // a post.
    EXPECT_EQ(posting->count(), 0);
}

// Waits on a semaphore and a mutex together, and checks which one ended the wait and how. The
// index is the position in the list, or -1 when time ran out.
TEST(WaitAny, TakesTheFirstAvailable) {
    std::unique_ptr<NamedSemaphore> stop;
    std::unique_ptr<NamedMutex> run, agent;
    const std::string name = unique_name();
    ASSERT_EQ(NamedSemaphore::create("", 0, 1, stop), 0u);
    ASSERT_EQ(NamedMutex::create(name, true, run), 0u);
    ASSERT_EQ(NamedMutex::open(name, agent), 0u);

    auto r = wait_any({stop.get(), agent.get()}, 20);
    EXPECT_EQ(r.index, -1);
    EXPECT_EQ(r.result, ObjectWait::TimedOut);

    auto waiting = std::async(std::launch::async, [&] {
        return wait_any({stop.get(), agent.get()}, kInfinite);
    });
    // The mutex is still held by run, so the semaphore is the one object that can end this wait.
    stop->release(1);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    r = waiting.get();
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.result, ObjectWait::Acquired);

    // The earlier wait_any took the single post, so the semaphore is back at 0 and the second wait
    // depends on the mutex. The old future was emptied by get(), so assigning over it does not
    // block.
    waiting = std::async(std::launch::async, [&] {
        return wait_any({stop.get(), agent.get()}, kInfinite);
    });
    run.reset(); // abandoned
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    r = waiting.get();
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(r.result, ObjectWait::Abandoned);
}

// Offset 999 is the last byte of 1000, so writing through one handle and reading through the other
// shows that the views share memory up to the very end.
TEST(SharedRegion, HandlesShareTheBytes) {
    const std::string name = unique_name();
    std::unique_ptr<SharedRegion> a, b;
    ASSERT_EQ(SharedRegion::create(name, 1000, a), 0u);
    ASSERT_EQ(a->size(), 1000u);
    static_cast<char*>(a->data())[999] = 'z';
    ASSERT_EQ(SharedRegion::open(name, b), 0u);
    EXPECT_EQ(b->size(), 1000u);
    EXPECT_EQ(static_cast<char*>(b->data())[999], 'z');
}

// A region opened for more bytes than it has is refused: a view of the asked
// size would pass its end. Its file lies on a memory file system when the
// machine has one, and goes with its last handle.
TEST(SharedRegion, OpenRefusesARegionSmallerThanAsked) {
    const std::string name = unique_name();
    std::unique_ptr<SharedRegion> a, b;
    ASSERT_EQ(SharedRegion::create(name, 1000, a), 0u);
    // An expected size is a lower bound: 0 asks for no minimum, 999 and 1000 fit into the 1000
    // bytes, 1001 does not. SIZE_MAX covers a size so large that rounding it up or adding to it
    // would wrap to a small number.
    struct Case {
        size_t expected;
        uint32_t result;
    } cases[] = {{0, 0u},
                 {999, 0u},
                 {1000, 0u},
                 {1001, kErrInvalidParameter},
                 {SIZE_MAX, kErrInvalidParameter}};
    for (const Case& c : cases) {
        // Emptied each time, so that the null check below speaks of this open and not of the one
        // before. The handle a keeps the region alive meanwhile.
        b.reset();
        EXPECT_EQ(SharedRegion::open(name, c.expected, b), c.result) << c.expected;
        EXPECT_EQ(b != nullptr, c.result == 0u) << c.expected;
    }
    // A missing region has its own error, distinct from one that is too small.
    EXPECT_EQ(SharedRegion::open(unique_name(), 1, b), kErrFileNotFound);
}

TEST(SharedRegion, KeptOnAMemoryFileSystemAndRemovedWithTheLastHandle) {
    const std::string name = unique_name();
    std::string path, objectPath;
    ASSERT_EQ(shared_region_path(name, &path), 0u);
    ASSERT_EQ(named_object_path(name, &objectPath), 0u);
    struct statfs fs;
    // The folder counts when it exists, is really a tmpfs and can be written to. Where one of
    // these fails, the checks that depend on it are skipped and the rest still run.
    const bool shm = ::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
                     ::access("/dev/shm", W_OK) == 0;
    if (shm) {
        EXPECT_EQ(path.rfind("/dev/shm/", 0), 0u) << path;
        EXPECT_NE(path, objectPath);
    }
    std::unique_ptr<SharedRegion> a;
    ASSERT_EQ(SharedRegion::create(name, 4096, a), 0u);
    EXPECT_TRUE(file_exists(path));
    // Asks about the region's own file, so the result shows where the bytes really lie and not
    // just what the path looks like.
    ASSERT_EQ(::statfs(path.c_str(), &fs), 0);
    if (shm) {
        EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
    }
    // The name is known to the store even when the bytes lie elsewhere, and both must go with the
    // last handle.
    EXPECT_TRUE(named_object_exists(name));
    a.reset();
    EXPECT_FALSE(file_exists(path));
    EXPECT_FALSE(named_object_exists(name));
    if (shm) {
        EXPECT_FALSE(file_exists(shared_region_dir())); // no empty folder left behind
    }
}

// ---- between processes ----------------------------------------------------

TEST(NamedObjectsAcrossProcesses, KilledOwnerLeavesTheMutexAbandoned) {
    const std::string name = unique_name();
    ChildProcess child;
    start_child(child);
    ASSERT_EQ(child.ask("mcreate " + name + " 1"), "r 0");

    std::unique_ptr<NamedMutex> m;
    // Asking for ownership has no effect, since the child made the object first; the poll on the
    // next line confirms that the child holds it.
    ASSERT_EQ(NamedMutex::create(name, true, m), kErrAlreadyExists);
    EXPECT_EQ(m->wait(0), ObjectWait::TimedOut);
    auto waiting = std::async(std::launch::async, [&] { return m->wait(kInfinite); });
    // SIGKILL lets no code run in the child, so the mutex is neither released nor closed by it.
    // The waiter here must still learn that the owner is gone.
    child.kill_and_reap(SIGKILL);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ObjectWait::Abandoned);
    // After this release the abandonment is over, and the next wait reports an ordinary
    // acquisition.
    EXPECT_EQ(m->release(), 0u);
    EXPECT_EQ(m->wait(0), ObjectWait::Acquired);
    EXPECT_EQ(m->release(), 0u);
}

// The child answers a wait with the number of its ObjectWait: "r 0" is acquired and "r 1" timed
// out. For mrelease, "r 0" is the success code.
TEST(NamedObjectsAcrossProcesses, ReleasedByTheOwningProcess) {
    const std::string name = unique_name();
    ChildProcess child;
    start_child(child);
    ASSERT_EQ(child.ask("mcreate " + name + " 1"), "r 0");
    std::unique_ptr<NamedMutex> m;
    ASSERT_EQ(NamedMutex::open(name, m), 0u);
    EXPECT_EQ(m->wait(0), ObjectWait::TimedOut);
    ASSERT_EQ(child.ask("mrelease"), "r 0");
    EXPECT_EQ(m->wait(10000), ObjectWait::Acquired);
    // Now the child waits, and gets it after our release.
    EXPECT_EQ(child.ask("mwait 0"), "r 1");
    EXPECT_EQ(m->release(), 0u);
    EXPECT_EQ(child.ask("mwait 10000"), "r 0");
    EXPECT_EQ(child.ask("exit"), "r 0");
}

TEST(NamedObjectsAcrossProcesses, ObjectLivesWhileAnyProcessHoldsIt) {
    const std::string name = unique_name();
    ChildProcess a, b;
    start_child(a);
    start_child(b);
    ASSERT_EQ(a.ask("screate " + name + " 0"), "r 0");
    ASSERT_EQ(b.ask("sopen " + name), "r 0");
    ASSERT_EQ(a.ask("close"), "r 0");
    // B still works, with the state A left.
    EXPECT_EQ(b.ask("srelease"), "r 0");
    // The post made through B raised the count from 0 to 1: this wait takes it, and the same wait
    // again times out.
    EXPECT_EQ(b.ask("swait 0"), "r 0");
    EXPECT_EQ(b.ask("swait 0"), "r 1");
    // Here 1 means yes, unlike the wait answers above, where it means a timeout.
    EXPECT_EQ(b.ask("exists " + name), "r 1");
    ASSERT_EQ(b.ask("close"), "r 0");
    EXPECT_EQ(b.ask("exists " + name), "r 0");
    EXPECT_FALSE(named_object_exists(name));
    std::unique_ptr<NamedSemaphore> s;
    EXPECT_EQ(NamedSemaphore::open(name, s), kErrFileNotFound);
}

// Kills a holder twice, and reaches the leftover once through a create and once through an
// existence query.
TEST(NamedObjectsAcrossProcesses, KilledCreatorLeavesNoStaleName) {
    const std::string name = unique_name();
    std::string path;
    ASSERT_EQ(named_object_path(name, &path), 0u);
    {
        ChildProcess child;
        start_child(child);
        ASSERT_EQ(child.ask("mcreate " + name + " 1"), "r 0");
        child.kill_and_reap(SIGKILL);
    }
    EXPECT_TRUE(file_exists(path)); // left behind by the killed process
    std::unique_ptr<NamedMutex> m;
    // The result is 0 and not kErrAlreadyExists, and ownership is granted, so no state of the dead
    // child's mutex is carried over.
    ASSERT_EQ(NamedMutex::create(name, true, m), 0u); // reclaimed: a new object
    EXPECT_TRUE(m->owned());
    // Must close before the next child starts: a live mutex under this name would make its
    // semaphore create fail as the wrong kind.
    m.reset();
    {
        ChildProcess child;
        start_child(child);
        ASSERT_EQ(child.ask("screate " + name + " 0"), "r 0");
        child.kill_and_reap(SIGKILL);
    }
    // The query itself has to clear the leftover: nothing else touches the name between the kill
    // and the file check below.
    EXPECT_FALSE(named_object_exists(name));
    EXPECT_FALSE(file_exists(path));
}

// Objects whose holders were all killed leave their files; whatever their
// names, a process's first use of the store sweeps them, and an object that a
// live process holds stays.
TEST(NamedObjectsAcrossProcesses, TheFirstUseOfTheStoreSweepsObjectsOfKilledHolders) {
    // The dead objects are one global and one local, so the sweep has to cover both folders.
    const std::string dead_mutex = unique_name(), dead_sem = unique_name("Local\\T_"),
                      live = unique_name(), probe = unique_name();
    std::string dead_mutex_path, dead_sem_path, live_path;
    ASSERT_EQ(named_object_path(dead_mutex, &dead_mutex_path), 0u);
    ASSERT_EQ(named_object_path(dead_sem, &dead_sem_path), 0u);
    ASSERT_EQ(named_object_path(live, &live_path), 0u);
    ChildProcess holder;
    start_child(holder);
    ASSERT_EQ(holder.ask("mcreate " + live + " 1"), "r 0");
    {
        // Two holders share the mutex and both are killed, so the sweep must find that none of its
        // holders is left; the semaphore has one.
        ChildProcess a, b;
        start_child(a);
        start_child(b);
        ASSERT_EQ(a.ask("mcreate " + dead_mutex + " 1"), "r 0");
        ASSERT_EQ(b.ask("mopen " + dead_mutex), "r 0");
        ASSERT_EQ(b.ask("screate " + dead_sem + " 1"), "r 0");
        a.kill_and_reap(SIGKILL);
        b.kill_and_reap(SIGKILL);
    }
    EXPECT_TRUE(file_exists(dead_mutex_path));
    EXPECT_TRUE(file_exists(dead_sem_path));

    // A new process touches the store under another name only.
    ChildProcess next;
    start_child(next);
    // This is the new child's first command that uses the store. The probe name was never created,
    // so the answer is 0 and the vanished files are owed to the sweep alone.
    EXPECT_EQ(next.ask("exists " + probe), "r 0");
    EXPECT_FALSE(file_exists(dead_mutex_path));
    EXPECT_FALSE(file_exists(dead_sem_path));
    EXPECT_TRUE(file_exists(live_path));
    // The sweep must not merely leave the live file in place: the object also still counts as
    // existing for the new process.
    EXPECT_EQ(next.ask("exists " + live), "r 1");

    // The explicit sweep: the holder dies too, and its object goes.
    holder.kill_and_reap(SIGKILL);
    EXPECT_TRUE(file_exists(live_path));
    EXPECT_GE(sweep_stale_named_objects(), 1u); // earlier cases may have left some too
    EXPECT_FALSE(file_exists(live_path));
    // Nothing was left over by the sweep before it, so a repeat removes nothing and reports 0.
    EXPECT_EQ(sweep_stale_named_objects(), 0u);
}

// A region whose creator was killed leaves its file on the memory file system
// until a sweep; the sweep removes it and the folder it leaves empty.
TEST(NamedObjectsAcrossProcesses, TheSweepRemovesRegionsOfKilledHolders) {
    const std::string name = unique_name();
    std::string path;
    ASSERT_EQ(shared_region_path(name, &path), 0u);
    {
        ChildProcess child;
        start_child(child);
        ASSERT_EQ(child.ask("rcreate " + name + " 65536"), "r 0");
        child.kill_and_reap(SIGKILL);
    }
    EXPECT_TRUE(file_exists(path));
    EXPECT_GE(sweep_stale_named_objects(), 1u);
    EXPECT_FALSE(file_exists(path));
    // Where regions lie in the state root's own ipc folder, that folder is not expected to go, so
    // the check is made for a separate region folder.
    if (shared_region_dir() != state_root() + "/ipc") {
        EXPECT_FALSE(file_exists(shared_region_dir()));
    }
}

TEST(NamedObjectsAcrossProcesses, SemaphoreWakesAWaiterInAnotherProcess) {
    const std::string name = unique_name();
    std::unique_ptr<NamedSemaphore> s;
    ASSERT_EQ(NamedSemaphore::create(name, 0, 0x7FFFFFFF, s), 0u);
    ChildProcess child;
    start_child(child);
    ASSERT_EQ(child.ask("sopen " + name), "r 0");
    // The child may post before this thread has begun to wait. The count keeps the post, so both
    // orders end in Acquired, and the wait brings the count back to 0 for the second half.
    auto waiting = std::async(std::launch::async, [&] { return s->wait(kInfinite); });
    EXPECT_EQ(child.ask("srelease"), "r 0");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ObjectWait::Acquired);
    // And the other way round, with the child blocked first.
    std::thread release_later([&] {
        // The child's answer comes only once it was woken.
        s->release(1);
    });
    EXPECT_EQ(child.ask("swait 10000"), "r 0");
    release_later.join();
}

// Two processes bat a token back and forth through two semaphores, as the two
// ends of a local connection do: each post comes as its peer goes to sleep or
// just before. A lost wake-up shows as a bounded wait that times out, with the
// round it happened in.
TEST(NamedObjectsAcrossProcesses, PingPongLosesNoWakeUp) {
    // The first name is the semaphore the child waits on and the second the one it posts, so a
    // round runs: parent posts ping, child takes it and posts pong, parent takes that. Swapping
    // the names in the command would leave both sides waiting.
    const std::string ping = unique_name(), pong = unique_name();
    std::unique_ptr<NamedSemaphore> to_child, from_child;
    ASSERT_EQ(NamedSemaphore::create(ping, 0, 0x7FFFFFFF, to_child), 0u);
    ASSERT_EQ(NamedSemaphore::create(pong, 0, 0x7FFFFFFF, from_child), 0u);
    ChildProcess child;
    start_child(child);
    // Both sides must run the same number of rounds, so the constant also goes into the child's
    // command.
    constexpr long kRounds = 10000;
    std::atomic<long> failed_round{0};
    // Needs a thread of its own, because the main thread blocks in ask until the child has
    // finished its rounds.
    std::thread parent([&] {
        for (long i = 0; i < kRounds; ++i) {
            to_child->release(1);
            if (from_child->wait(10000) != ObjectWait::Acquired) {
                // Stored from 1, so that 0 can mean that no round failed.
                failed_round.store(i + 1);
                return;
            }
        }
    });
    const std::string answer =
        child.ask("pingpong " + ping + " " + pong + " " + std::to_string(kRounds), 120000);
    parent.join();
    EXPECT_EQ(answer, "r 0") << "the child's wait timed out (negative: its round)";
    EXPECT_EQ(failed_round.load(), 0) << "the parent's wait timed out in that round";
    // Each side took as many posts as the other made, so a count above 0 would show a post that no
    // wait used up.
    EXPECT_EQ(to_child->count(), 0);
    EXPECT_EQ(from_child->count(), 0);
}
