// The executors: the elastic work pool, its refusal hook, the io_context,
// dedicated threads and shutdown.
#include "platform/threadpool.h"
#include "support/signals.h"
#include "platform/long_wait.h"
#include "platform/os.h"
#include "platform/internal/io_context.h"
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include "support/thread_wait.h"

#include <asio/post.hpp>

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Generous: starting hundreds of threads under ThreadSanitizer on a loaded
// machine takes long; a bound only ends a test that would otherwise hang.
constexpr auto kBound = std::chrono::seconds(90);

using Counter = vo_test::BasicCounter<90>;
using Gate = vo_test::BasicGate<90>;

// A work item holds any callable, in place or on the heap: it runs what it
// was given, a move leaves one owner of the captures, and emptying or ending
// it releases them once. The pool takes callables that can only be moved.
TEST(WorkItem, HoldsRunsMovesAndReleasesEveryKindOfCallable) {
    using platform::WorkItem;
    struct Case {
        const char* name;
        std::function<WorkItem(const std::shared_ptr<int>&, int*)> make;
        bool holds_capture;
    };
    const Case cases[] = {
        {"pointers only",
         [](const std::shared_ptr<int>&, int* ran) -> WorkItem { return [ran] { ++*ran; }; },
         false},
        {"a shared capture",
         [](const std::shared_ptr<int>& cap, int* ran) -> WorkItem {
             return [cap, ran] { *ran += 1 + *cap; };
         },
         true},
        {"too large to hold in place",
         [](const std::shared_ptr<int>& cap, int* ran) -> WorkItem {
             std::array<char, 2 * WorkItem::kInlineBytes> pad{};
             pad[0] = 1;
             return [cap, ran, pad] { *ran += pad[0] + *cap; };
         },
         true},
        {"movable only",
         [](const std::shared_ptr<int>& cap, int* ran) -> WorkItem {
             return [one = std::make_unique<int>(1), cap, ran] { *ran += *one + *cap; };
         },
         true},
        {"a std::function",
         [](const std::shared_ptr<int>& cap, int* ran) -> WorkItem {
             return std::function<void()>([cap, ran] { *ran += 1 + *cap; });
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cap = std::make_shared<int>(0);
        const long held = c.holds_capture ? 2 : 1;
        int ran = 0;
        WorkItem a = c.make(cap, &ran);
        ASSERT_TRUE(a);
        EXPECT_EQ(cap.use_count(), held);
        WorkItem b(std::move(a));
        EXPECT_FALSE(a);
        ASSERT_TRUE(b);
        b();
        EXPECT_EQ(ran, 1);
        WorkItem d = c.make(cap, &ran);
        EXPECT_EQ(cap.use_count(), 2 * held - 1);
        d = std::move(b); // releases what d held before
        EXPECT_FALSE(b);
        EXPECT_EQ(cap.use_count(), held);
        d();
        EXPECT_EQ(ran, 2);
        d.reset();
        EXPECT_FALSE(d);
        EXPECT_EQ(cap.use_count(), 1);
        { WorkItem e = c.make(cap, &ran); }
        EXPECT_EQ(cap.use_count(), 1) << "an ended item kept its capture";
        EXPECT_EQ(ran, 2);
    }
    WorkItem empty;
    EXPECT_THROW(empty(), std::bad_function_call);

    Counter done;
    std::atomic<int> got{0};
    ASSERT_TRUE(platform::submit([value = std::make_unique<int>(7), &got, &done] {
        got = *value;
        done.add();
    }));
    ASSERT_TRUE(done.wait_for_at_least(1));
    EXPECT_EQ(got.load(), 7);
}

TEST(Executors, WorkRunsOnWorkersAndThePoolGrowsForBlockedItems) {
    // Every item blocks until all of them have started: this only ends when
    // the pool starts a worker per blocked item.
    constexpr int kItems = 40;
    Counter started;
    Gate gate;
    Counter done;
    std::atomic<int> off_worker{0};
    for (int i = 0; i < kItems; ++i) {
        ASSERT_TRUE(platform::submit([&] {
            if (!platform::on_worker_thread())
                ++off_worker;
            started.add();
            gate.wait();
            done.add();
        }));
    }
    ASSERT_TRUE(started.wait_for_at_least(kItems)) << "only " << started.value() << " started";
    EXPECT_GE(platform::pool_stats().workers, static_cast<unsigned>(kItems));
    gate.open();
    ASSERT_TRUE(done.wait_for_at_least(kItems));
    EXPECT_EQ(off_worker.load(), 0);
}

TEST(Executors, IdleWorkersAreReused) {
    Counter done;
    ASSERT_TRUE(platform::submit([&] { done.add(); }));
    ASSERT_TRUE(done.wait_for_at_least(1));
    // Once every worker is idle again, a sequence of single items must not
    // start further workers (idle surplus workers may end meanwhile).
    auto deadline = std::chrono::steady_clock::now() + kBound;
    auto all_idle = [&] {
        const platform::PoolStats s = platform::pool_stats();
        return s.idle == s.workers;
    };
    while (!all_idle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    unsigned before = platform::pool_stats().workers;
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(platform::submit([&] { done.add(); }));
        ASSERT_TRUE(done.wait_for_at_least(2 + i));
        while (!all_idle() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    EXPECT_LE(platform::pool_stats().workers, before);
}

TEST(Executors, ConcurrentSubmittersEachItemRunsOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    Counter done;
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int slot = t * kPerThread + i;
                EXPECT_TRUE(platform::submit([&, slot] {
                    ++runs[slot];
                    done.add();
                }));
            }
        });
    }
    for (auto& s : submitters)
        s.join();
    ASSERT_TRUE(done.wait_for_at_least(kThreads * kPerThread));
    for (auto& r : runs)
        EXPECT_EQ(r.load(), 1);
}

TEST(Executors, RefusalHookRefusesExactlyTheNextSubmissions) {
    platform::test::fail_next_submissions(3);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        uint32_t error = 0;
        EXPECT_FALSE(platform::submit([&] { ++ran; }, &error));
        EXPECT_EQ(error, platform::kErrNotEnoughMemory);
    }
    Counter done;
    uint32_t error = 0;
    EXPECT_TRUE(platform::submit([&] { done.add(); }, &error));
    ASSERT_TRUE(done.wait_for_at_least(1));
    EXPECT_EQ(ran.load(), 0) << "a refused item ran";
}

TEST(Executors, RefusalHookCanBeCleared) {
    platform::test::fail_next_submissions(5);
    platform::test::fail_next_submissions(0);
    Counter done;
    EXPECT_TRUE(platform::submit([&] { done.add(); }));
    ASSERT_TRUE(done.wait_for_at_least(1));
}

TEST(Executors, AnItemMaySubmitFurtherItems) {
    Counter done;
    ASSERT_TRUE(platform::submit([&] {
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(platform::submit([&] { done.add(); }));
    }));
    ASSERT_TRUE(done.wait_for_at_least(5));
}

TEST(Executors, AnExceptionInAnItemDoesNotEndThePool) {
    ASSERT_TRUE(platform::submit([] { throw std::runtime_error("boom"); }));
    Counter done;
    ASSERT_TRUE(platform::submit([&] { done.add(); }));
    ASSERT_TRUE(done.wait_for_at_least(1));
}

// Every worker serves the io_context and the work items. An item submitted
// inside a callback waits in the worker's run-next slot: it never runs inside
// the callback, and it runs on the same worker right after the callback
// returns (another worker may take it when the callback is held long, which a
// loaded machine can do to a round now and then).
TEST(Executors, AnItemSubmittedInACallbackFollowsItOnTheSameWorker) {
    constexpr int kRounds = 20;
    struct Round {
        std::thread::id callback_thread;
        std::thread::id item_thread;
        std::atomic<bool> callback_returned{false};
        std::atomic<bool> item_ran_inside{false};
        std::atomic<int> runs{0};
        std::atomic<bool> on_worker{false};
    };
    std::vector<Round> rounds(kRounds);
    Counter done, returned;
    for (Round& r : rounds) {
        asio::post(platform::io_context(), [&] {
            platform::internal::CallbackScope scope;
            r.callback_thread = std::this_thread::get_id();
            r.on_worker = platform::on_io_thread() && platform::on_worker_thread();
            EXPECT_TRUE(platform::submit([&] {
                r.item_thread = std::this_thread::get_id();
                ++r.runs;
                done.add();
            }));
            if (r.runs.load() != 0)
                r.item_ran_inside = true; // ran before this callback returned
            r.callback_returned = true;
            returned.add();
        });
        // The item may run on another worker while its callback still runs:
        // the round ends once both have.
        const int round = static_cast<int>(&r - rounds.data()) + 1;
        ASSERT_TRUE(done.wait_for_at_least(round));
        ASSERT_TRUE(returned.wait_for_at_least(round));
    }
    int followed = 0;
    for (Round& r : rounds) {
        EXPECT_TRUE(r.on_worker.load());
        EXPECT_EQ(r.runs.load(), 1);
        if (r.item_thread == r.callback_thread) {
            EXPECT_FALSE(r.item_ran_inside.load())
                << "an item ran inside the callback that queued it";
            ++followed;
        }
    }
    // Handed to the shared queue instead, the items run on another worker
    // about every second round, mostly while their callback still runs.
    EXPECT_GE(followed, kRounds * 3 / 4) << "items did not follow their callback on its worker";
}

// A callback that blocks does not hold what it queued in its run-next slot:
// the monitor hands the slot to the shared queue, and another worker runs it
// while the callback still waits, here for that very item (a work item, or a
// completion of this layer).
TEST(Executors, WhatABlockedCallbackQueuedRunsOnAnotherWorker) {
    const std::function<void(std::function<void()>)> queues[] = {
        [](std::function<void()> fn) { EXPECT_TRUE(platform::submit(std::move(fn))); },
        [](std::function<void()> fn) { platform::internal::post_completion(std::move(fn)); },
    };
    for (const auto& queue : queues) {
        Gate opened;
        Counter done;
        std::thread::id callback_thread;
        std::thread::id item_thread;
        asio::post(platform::io_context(), [&] {
            platform::internal::CallbackScope scope;
            callback_thread = std::this_thread::get_id();
            queue([&] {
                item_thread = std::this_thread::get_id();
                opened.open();
            });
            EXPECT_TRUE(opened.wait()) << "the item stayed behind the callback that queued it";
            done.add();
        });
        ASSERT_TRUE(done.wait_for_at_least(1));
        EXPECT_NE(item_thread, callback_thread);
    }
}

TEST(Executors, AFullRunNextSlotKeepsTheOrderOfItsItems) {
    // More items than the slot holds, queued by one callback: each runs once,
    // and those that run on the callback's worker keep their order.
    constexpr int kItems = 100;
    std::mutex m;
    std::vector<int> order;
    std::thread::id callback_thread;
    std::vector<std::thread::id> threads(kItems);
    Counter done;
    asio::post(platform::io_context(), [&] {
        platform::internal::CallbackScope scope;
        callback_thread = std::this_thread::get_id();
        for (int i = 0; i < kItems; ++i)
            EXPECT_TRUE(platform::submit([&, i] {
                {
                    std::lock_guard<std::mutex> lk(m);
                    order.push_back(i);
                    threads[i] = std::this_thread::get_id();
                }
                done.add();
            }));
    });
    ASSERT_TRUE(done.wait_for_at_least(kItems));
    std::lock_guard<std::mutex> lk(m);
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(sorted[i], i) << "an item ran twice or never";
    int last = -1;
    for (int i : order)
        if (threads[i] == callback_thread) {
            EXPECT_GT(i, last) << "items of one worker ran out of order";
            last = i;
        }
}

TEST(Executors, WaitQuietReturnsOnlyOnceQueuedAndRunningWorkHasEnded) {
    const uint32_t bound_ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kBound).count());
    // An idle pool is quiet at once.
    ASSERT_TRUE(platform::test::wait_quiet(bound_ms));

    // An item that is running (held at a gate) keeps the pool busy; once it
    // ends, the items it queued on its way out, and theirs, have run too
    // before the wait returns.
    Gate gate;
    Counter done;
    ASSERT_TRUE(platform::submit([&] {
        gate.wait();
        done.add();
        EXPECT_TRUE(platform::submit([&] {
            done.add();
            EXPECT_TRUE(platform::submit([&] { done.add(); }));
        }));
    }));
    EXPECT_FALSE(platform::test::wait_quiet(50));
    gate.open();
    ASSERT_TRUE(platform::test::wait_quiet(bound_ms));
    EXPECT_EQ(done.value(), 3);

    // An item that waits in the queue keeps it busy as well.
    platform::test::pause_workers(true);
    Counter queued;
    ASSERT_TRUE(platform::submit([&] { queued.add(); }));
    const bool quiet_while_paused = platform::test::wait_quiet(50);
    platform::test::pause_workers(false);
    EXPECT_FALSE(quiet_while_paused);
    ASSERT_TRUE(platform::test::wait_quiet(bound_ms));
    EXPECT_EQ(queued.value(), 1);
}

// An item submitted inside a callback waits in the worker's run-next slot (or,
// the callback being held, on the shared queue): it counts as pending until it
// has run and released what it captured, wherever it waits.
TEST(Executors, WaitQuietAwaitsAnItemQueuedInsideACallback) {
    const uint32_t bound_ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kBound).count());
    auto gate = std::make_shared<Gate>();
    auto held = std::make_shared<int>(1);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    Counter submitted;
    asio::post(platform::io_context(), [gate, held, ran, &submitted] {
        platform::internal::CallbackScope scope;
        EXPECT_TRUE(platform::submit([held, ran] { *ran = true; }));
        submitted.add();
        // Held: the item cannot follow on this worker; another takes it.
        gate->wait();
    });
    ASSERT_TRUE(submitted.wait_for_at_least(1));
    const bool quiet = platform::test::wait_quiet(bound_ms);
    const bool ran_before = ran->load();
    const long shares = held.use_count();
    gate->open();
    EXPECT_TRUE(quiet);
    EXPECT_TRUE(ran_before) << "quiet while an item queued inside a callback had not run";
    // Ours, and the callback's (still held at the gate).
    EXPECT_EQ(shares, 2) << "quiet while the item still held its capture";
}

// Callbacks queue items and are then held: the monitor hands their slots to
// other workers while the callbacks may still be queuing, and every item
// queues a follow-up in the slot of whichever worker runs it. Each item runs
// exactly once, and the pool is quiet only once all of them have run and
// released their captures. A last item is let go once the waiter sleeps: the
// end of its follow-up wakes the waiter (which would otherwise sit out its
// long bound).
TEST(Executors, WaitQuietCoversItemsHandedBetweenWorkers) {
    constexpr int kCallbacks = 4;
    constexpr int kFirst = 3;  // queued before the callback waits for one to run elsewhere
    constexpr int kSecond = 5; // queued while its slot may be being taken
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        struct Shared {
            Gate release_callbacks;
            Counter submitted;
            std::atomic<int> runs[kCallbacks][kFirst + kSecond] = {};
            std::atomic<int> follow_ups{0};
            Counter first_ran[kCallbacks];
            Gate let_last_go;
            std::atomic<bool> last_done{false};
        };
        auto shared = std::make_shared<Shared>();
        auto held = std::make_shared<int>(0);
        for (int c = 0; c < kCallbacks; ++c) {
            asio::post(platform::io_context(), [shared, held, c] {
                platform::internal::CallbackScope scope;
                const auto queue = [&](int i) {
                    EXPECT_TRUE(platform::submit([shared, held, c, i] {
                        ++shared->runs[c][i];
                        EXPECT_TRUE(platform::submit([shared, held] { ++shared->follow_ups; }));
                        shared->first_ran[c].add();
                    }));
                };
                for (int i = 0; i < kFirst; ++i)
                    queue(i);
                // Held in this callback, the slot goes to another worker.
                EXPECT_TRUE(shared->first_ran[c].wait_for_at_least(1));
                for (int i = kFirst; i < kFirst + kSecond; ++i)
                    queue(i);
                shared->submitted.add();
                shared->release_callbacks.wait();
            });
        }
        ASSERT_TRUE(shared->submitted.wait_for_at_least(kCallbacks));
        ASSERT_TRUE(platform::submit([shared, held] {
            shared->let_last_go.wait();
            EXPECT_TRUE(platform::submit([shared, held] { shared->last_done = true; }));
        }));

        // Far beyond the test's own bound: only a wake ends it in time.
        struct Waiter {
            Counter started;
            std::atomic<pid_t> tid{0};
            Counter returned;
            std::atomic<bool> quiet{false};
            int runs_seen = 0;
            int follow_ups_seen = 0;
            bool last_seen = false;
            long captures_seen = 0;
        };
        auto waiter = std::make_shared<Waiter>();
        std::thread([waiter, shared, held] {
            waiter->tid = vo_test::this_thread_id();
            waiter->started.add();
            waiter->quiet = platform::test::wait_quiet(30 * 60 * 1000);
            waiter->last_seen = shared->last_done.load();
            for (auto& per_callback : shared->runs)
                for (auto& runs : per_callback)
                    waiter->runs_seen += runs.load();
            waiter->follow_ups_seen = shared->follow_ups.load();
            waiter->captures_seen = held.use_count();
            waiter->returned.add();
        }).detach();
        ASSERT_TRUE(waiter->started.wait_for_at_least(1));
        const bool slept = vo_test::await_futex_wait(waiter->tid.load());
        shared->let_last_go.open();
        const bool returned = waiter->returned.wait_for_at_least(1);
        shared->release_callbacks.open();
        EXPECT_TRUE(slept) << "wait_quiet did not wait for the last item";
        ASSERT_TRUE(returned) << "wait_quiet was not woken when the work ended";
        EXPECT_TRUE(waiter->quiet.load());
        EXPECT_TRUE(waiter->last_seen) << "quiet before the last follow-up had run";
        constexpr int kItems = kCallbacks * (kFirst + kSecond);
        EXPECT_EQ(waiter->runs_seen, kItems) << "quiet before every item had run";
        EXPECT_EQ(waiter->follow_ups_seen, kItems) << "quiet before every follow-up had run";
        // Ours, the waiter's and the held callbacks': none of the items'.
        EXPECT_EQ(waiter->captures_seen, 2 + kCallbacks) << "quiet while an item held its capture";
        for (auto& per_callback : shared->runs)
            for (auto& runs : per_callback)
                EXPECT_EQ(runs.load(), 1) << "an item ran twice or never";
        ASSERT_TRUE(platform::test::wait_io_quiet(90 * 1000));
    }
}

// The shared io_context and a socket lane alike: the meeting waits for every
// worker of each.
TEST(Executors, WaitIoQuietReturnsOnceEarlierHandlersHaveEndedAndReleasedWhatTheyHeld) {
    const uint32_t bound_ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kBound).count());
    for (asio::io_context* io : {&platform::io_context(), &platform::socket_io_context()}) {
        SCOPED_TRACE(io == &platform::io_context() ? "shared" : "lane");
        // A handler held at a gate keeps a worker busy.
        auto gate = std::make_shared<Gate>();
        auto held = std::make_shared<int>(1);
        std::atomic<bool> ran{false};
        asio::post(*io, [gate, held, &ran] {
            gate->wait();
            ran = true;
        });
        EXPECT_FALSE(platform::test::wait_io_quiet(50));
        // Handlers queued behind it, each holding a share of `held`.
        for (int i = 0; i < 8; ++i)
            asio::post(*io, [held] {});
        gate->open();
        ASSERT_TRUE(platform::test::wait_io_quiet(bound_ms));
        EXPECT_TRUE(ran.load());
        EXPECT_EQ(held.use_count(), 1)
            << "a handler queued before the wait still holds its capture";
        EXPECT_EQ(gate.use_count(), 1);
        // Nothing queued: quiet at once.
        EXPECT_TRUE(platform::test::wait_io_quiet(bound_ms));
    }
}

// Sockets are spread over the lanes in turn, so every lane serves several.
// A callback that holds the lane's worker does not hold the lane: once it has
// been held a while, the monitor adds a worker to the lane, which runs what
// was queued behind it; here the handler that lets the first one go. The
// added worker ends once idle for long.
TEST(Executors, ASocketLaneWhoseWorkerIsHeldIsServedByAnother) {
    asio::io_context& lane = platform::socket_io_context();
    bool shared_again = false;
    for (unsigned i = 0; i <= 2 * platform::core_workers() && !shared_again; ++i)
        shared_again = &platform::socket_io_context() == &lane;
    ASSERT_TRUE(shared_again) << "the lanes are not handed out in turn";
    EXPECT_NE(&lane, &platform::io_context());

    Gate opened;
    Counter done;
    std::thread::id held_thread;
    std::thread::id other_thread;
    asio::post(lane, [&] {
        platform::internal::CallbackScope scope;
        held_thread = std::this_thread::get_id();
        EXPECT_TRUE(opened.wait()) << "the handler behind a held one never ran";
        done.add();
    });
    asio::post(lane, [&] {
        platform::internal::CallbackScope scope;
        other_thread = std::this_thread::get_id();
        opened.open();
        done.add();
    });
    ASSERT_TRUE(done.wait_for_at_least(2));
    EXPECT_NE(held_thread, other_thread);
    ASSERT_TRUE(platform::test::wait_io_quiet(90 * 1000));
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(platform::kRetireAfterMs) + kBound;
    while (platform::pool_stats().lane_workers > platform::core_workers() &&
           std::chrono::steady_clock::now() < deadline)
        ::poll(nullptr, 0, 20);
    EXPECT_EQ(platform::pool_stats().lane_workers, platform::core_workers())
        << "the added worker stayed";
}

// Run by the next test in a child process: reports the pool it started.
TEST(ExecutorsChild, ReportsItsLanes) {
    if (std::getenv("VO_POOL_CHILD") == nullptr)
        GTEST_SKIP() << "run by CoreWorkersAreTheProcessorsTheProcessMayRunOn";
    Gate ran;
    ASSERT_TRUE(platform::submit([&] { ran.open(); }));
    ASSERT_TRUE(ran.wait());
    std::printf("core_workers %u lane_workers %u\n", platform::core_workers(),
                platform::pool_stats().lane_workers);
    std::fflush(stdout);
}

// A process confined to some of the machine's processors (an affinity mask,
// a container's CPU set) runs as many lanes as it has processors, not one per
// processor of the machine, whose lanes would only preempt each other.
TEST(Executors, CoreWorkersAreTheProcessorsTheProcessMayRunOn) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 4)
        GTEST_SKIP() << "fewer than 4 processors: a confined child would not differ";
    // Three of them, inherited by the child that this thread starts.
    cpu_set_t three;
    CPU_ZERO(&three);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &three);
            ++taken;
        }
    const std::string self = platform::executable_path();
    ASSERT_FALSE(self.empty());
    vo_test::ChildProcess child;
    vo_test::ChildOptions options;
    options.keep_input = false;
    options.env = {"VO_POOL_CHILD=1"};
    ASSERT_EQ(::sched_setaffinity(0, sizeof three, &three), 0);
    const bool started =
        child.start(self, {"--gtest_filter=ExecutorsChild.ReportsItsLanes"}, options);
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(child.wait_for_output("lane_workers", 60000)) << child.output();
    EXPECT_NE(child.output().find("core_workers 3 lane_workers 3"), std::string::npos)
        << child.output();
    EXPECT_EQ(child.exit_code(), 0);
}

TEST(Executors, DedicatedThreadRunsBesideThePool) {
    // Shared with the thread, which may still be leaving the gate when the
    // test ends.
    struct Shared {
        Gate stop;
        Counter started;
        std::atomic<bool> on_worker{true};
    };
    auto shared = std::make_shared<Shared>();
    ASSERT_TRUE(platform::run_dedicated([shared] {
        shared->on_worker = platform::on_worker_thread();
        shared->started.add();
        shared->stop.wait();
    }));
    ASSERT_TRUE(shared->started.wait_for_at_least(1));
    EXPECT_FALSE(shared->on_worker.load());
    shared->stop.open();
}

TEST(Executors, ThePoolStopsGrowingAtItsCapAndQueuesTheRest) {
    const unsigned extra = 40;
    const unsigned total = platform::kMaxWorkers + extra;
    Gate gate;
    Counter started;
    Counter done;
    for (unsigned i = 0; i < total; ++i) {
        ASSERT_TRUE(platform::submit([&] {
            started.add();
            gate.wait();
            done.add();
        }));
    }
    const bool grown = started.wait_for_at_least(static_cast<int>(platform::kMaxWorkers));
    EXPECT_TRUE(grown) << "only " << started.value() << " items started";
    if (grown) {
        platform::PoolStats stats = platform::pool_stats();
        EXPECT_EQ(stats.workers, platform::kMaxWorkers);
        EXPECT_EQ(stats.queued, extra);
        EXPECT_EQ(started.value(), static_cast<int>(platform::kMaxWorkers));
    }
    // Every item ends before the counters go out of scope, whatever happened.
    gate.open();
    ASSERT_TRUE(done.wait_for_at_least(static_cast<int>(total)));
}

// The growth rule: about core_workers() runnable workers, more only for work
// that waits while the workers are held in long items. Each case starts from
// an empty pool (the cases above leave many workers behind).
class ExecutorsGrowth : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::shutdown(20000)); }
};

TEST_F(ExecutorsGrowth, WorkQueuedBehindBlockedWorkersGetsANewWorker) {
    // Every worker the pool starts at once is held until an item queued after
    // them runs: without a new worker this never ends.
    const int blockers = static_cast<int>(platform::core_workers()) + 2;
    Gate gate;
    Counter started;
    Counter done;
    for (int i = 0; i < blockers; ++i) {
        ASSERT_TRUE(platform::submit([&] {
            started.add();
            EXPECT_TRUE(gate.wait()) << "the opener never ran";
            done.add();
        }));
    }
    ASSERT_TRUE(platform::submit([&] {
        gate.open();
        done.add();
    }));
    ASSERT_TRUE(done.wait_for_at_least(blockers + 1))
        << "only " << done.value() << " of " << blockers + 1 << " items ended, " << started.value()
        << " started; workers: " << platform::pool_stats().workers;
    EXPECT_GT(platform::pool_stats().workers, platform::core_workers());
}

TEST_F(ExecutorsGrowth, ItemsWaitingForItemsTheyQueuedAllEnd) {
    // Each parent waits for a child it queues itself, as a completion waits for
    // a context lock that another completion holds: more parents than cores.
    const int parents = 3 * static_cast<int>(platform::core_workers());
    Counter done;
    for (int i = 0; i < parents; ++i) {
        ASSERT_TRUE(platform::submit([&] {
            auto child_done = std::make_shared<Gate>();
            EXPECT_TRUE(platform::submit([child_done] { child_done->open(); }));
            EXPECT_TRUE(child_done->wait()) << "a child never ran";
            done.add();
        }));
    }
    ASSERT_TRUE(done.wait_for_at_least(parents))
        << "only " << done.value() << " of " << parents
        << " parents ended; workers: " << platform::pool_stats().workers;
}

TEST_F(ExecutorsGrowth, ShortItemsDoNotGrowThePoolFarBeyondTheCores) {
    // Several threads flood the pool with items that block nowhere, as I/O
    // threads hand over completions. The pool may add a worker when one was
    // descheduled in the middle of an item for long, but it must stay near the
    // core count instead of starting a worker per burst.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    std::atomic<long> sum{0};
    std::atomic<int> ran{0};
    Counter done;
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_TRUE(platform::submit([&, i] {
                    sum += i;
                    if (++ran == kThreads * kPerThread)
                        done.add();
                }));
            }
        });
    }
    for (auto& s : submitters)
        s.join();
    ASSERT_TRUE(done.wait_for_at_least(1)) << ran.load() << " items ran";
    // Workers are never retired: the count now is the most the pool had.
    const unsigned peak = platform::pool_stats().workers;
    EXPECT_EQ(sum.load(), static_cast<long>(kThreads) * kPerThread * (kPerThread - 1) / 2);
    // Room for workers added while others were descheduled on a loaded machine
    // (the suite runs tests in parallel), far below a worker per burst.
    const unsigned bound = 4 * platform::core_workers() + 8;
    EXPECT_LE(peak, bound) << "the pool grew to " << peak << " workers for short items ("
                           << platform::core_workers() << " cores)";
}

// The pool may grow while a caller waits for the handlers queued before it:
// the worker it adds must meet the others too, and the wait still ends only
// once the earlier handler has ended.
TEST_F(ExecutorsGrowth, WaitIoQuietCountsAWorkerStartedWhileItWaits) {
    // A callback held for long, queued before the wait: with the others held
    // in the wait's meeting, the monitor counts one runnable worker short.
    Gate gate;
    Counter started;
    std::atomic<bool> callback_ended{false};
    asio::post(platform::io_context(), [&] {
        platform::internal::CallbackScope scope;
        started.add();
        EXPECT_TRUE(gate.wait());
        callback_ended = true;
    });
    ASSERT_TRUE(started.wait_for_at_least(1));
    const unsigned before = platform::pool_stats().workers;
    std::atomic<bool> returned{false};
    bool met = false;
    bool ended_when_met = false;
    unsigned workers_when_met = 0;
    std::thread waiter([&] {
        met = platform::test::wait_io_quiet(30000);
        ended_when_met = callback_ended.load();
        workers_when_met = platform::pool_stats().workers;
        returned = true;
    });
    // Items keep coming: those queued behind the meeting wait, so the monitor
    // adds a worker, which must meet the others as well.
    Counter items;
    int submitted = 0;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (platform::pool_stats().workers <= before && !returned.load() &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(platform::submit([&] { items.add(); }));
        ++submitted;
        ::poll(nullptr, 0, 1);
    }
    const bool grew = platform::pool_stats().workers > before;
    gate.open();
    waiter.join();
    EXPECT_TRUE(grew) << "the pool did not grow while its workers were held";
    EXPECT_TRUE(met);
    EXPECT_TRUE(ended_when_met) << "the wait ended while a handler queued before it still ran";
    // Not by waiting until the added worker had retired (idle for seconds).
    EXPECT_GT(workers_when_met, before) << "the added worker did not meet the others";
    ASSERT_TRUE(items.wait_for_at_least(submitted));
}

TEST_F(ExecutorsGrowth, WorkersAddedForBlockedWorkEndWhenTheLoadPasses) {
    // Blocked items grow the pool beyond the cores; once they end and the
    // pool is idle, the surplus workers end and the pool serves on.
    const int blockers = static_cast<int>(platform::core_workers()) + 4;
    Gate gate;
    Counter started, done;
    for (int i = 0; i < blockers; ++i)
        ASSERT_TRUE(platform::submit([&] {
            started.add();
            EXPECT_TRUE(gate.wait());
            done.add();
        }));
    ASSERT_TRUE(started.wait_for_at_least(blockers));
    EXPECT_GE(platform::pool_stats().workers, static_cast<unsigned>(blockers));
    gate.open();
    ASSERT_TRUE(done.wait_for_at_least(blockers));
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(platform::kRetireAfterMs) + kBound;
    while (platform::pool_stats().workers > platform::core_workers() &&
           std::chrono::steady_clock::now() < deadline)
        ::poll(nullptr, 0, 20);
    EXPECT_EQ(platform::pool_stats().workers, platform::core_workers());
    Counter again;
    ASSERT_TRUE(platform::submit([&] { again.add(); }));
    ASSERT_TRUE(again.wait_for_at_least(1));
}

// An idle pool does not wake: its workers wait for work without a time limit,
// and the monitor looks at them when a callback begins and while it is young,
// not by a period. Neither a pool with nothing to do nor one whose only
// callback has been held for long (a loop that waits for connections, a lock)
// has it look again and again: over a second, a look every few milliseconds
// would count in the hundreds, one every 100 ms ten.
class ExecutorsIdle : public ExecutorsGrowth {};

TEST_F(ExecutorsIdle, TheMonitorRestsWhileNothingNewBegins) {
    struct Case {
        const char* what;
        bool hold;
        uint64_t most; // looks in the second that follows
    };
    // Held: the look at its beginning and the ones at its delays. Idle: the
    // look that saw the last callback end.
    for (const Case& c :
         {Case{"nothing to do", false, 2}, Case{"one callback held for long", true, 6}}) {
        SCOPED_TRACE(c.what);
        Gate release;
        Counter started, done;
        ASSERT_TRUE(platform::submit([&] {
            started.add();
            if (c.hold) {
                EXPECT_TRUE(release.wait());
            }
            done.add();
        }));
        ASSERT_TRUE(started.wait_for_at_least(1));
        if (!c.hold) {
            ASSERT_TRUE(platform::test::wait_quiet(90 * 1000));
        }
        const uint64_t before = platform::test::monitor_looks();
        ::poll(nullptr, 0, 1000);
        const uint64_t looks = platform::test::monitor_looks() - before;
        release.open();
        ASSERT_TRUE(done.wait_for_at_least(1));
        EXPECT_LE(looks, c.most) << "the monitor looked " << looks << " times in a second";
        ASSERT_TRUE(platform::test::wait_quiet(90 * 1000));
    }
}

// Long waits run beside the work pool: many items blocked for as long as a
// connection lasts neither hold a worker nor keep short work from running, and
// each of them gets a thread at once.
TEST(LongWaits, BlockedItemsLeaveTheWorkPoolFree) {
    constexpr int kWaiters = 64;
    Gate gate;
    Counter started, ended;
    std::atomic<int> onWorker{0};
    for (int i = 0; i < kWaiters; ++i)
        ASSERT_TRUE(platform::submit_long_wait([&] {
            if (platform::on_worker_thread())
                ++onWorker;
            EXPECT_TRUE(platform::on_long_wait_thread());
            started.add();
            gate.wait();
            ended.add();
        }));
    ASSERT_TRUE(started.wait_for_at_least(kWaiters)); // none waits for another to end
    EXPECT_EQ(onWorker.load(), 0);
    EXPECT_GE(platform::long_wait_stats().busy, static_cast<unsigned>(kWaiters));

    // Short work still runs on the pool, which did not grow for the waits.
    const unsigned workersBefore = platform::pool_stats().workers;
    Counter shortDone;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(platform::submit([&] { shortDone.add(); }));
    ASSERT_TRUE(shortDone.wait_for_at_least(100));
    EXPECT_LE(platform::pool_stats().workers,
              std::max(workersBefore, platform::core_workers()) + 2);
    gate.open();
    ASSERT_TRUE(ended.wait_for_at_least(kWaiters));

    // Idle threads are reused for the next items. A thread counts as idle once
    // its item has returned, a moment after the item's last step: wait for that.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (platform::long_wait_stats().busy > 0 && std::chrono::steady_clock::now() < deadline)
        ::poll(nullptr, 0, 5);
    ASSERT_EQ(platform::long_wait_stats().busy, 0u);
    Counter again;
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(platform::submit_long_wait([&] { again.add(); }));
    ASSERT_TRUE(again.wait_for_at_least(8));
    EXPECT_LE(platform::long_wait_stats().threads, static_cast<unsigned>(kWaiters));
}

// Shutdown runs last in this program: it ends the executors and then checks
// that a later use starts them again.
TEST(ExecutorsShutdown, FinishesQueuedWorkJoinsThreadsAndRestarts) {
    // Fill the queue behind a blocked item so that work is still queued when
    // shutdown begins.
    Gate gate;
    Counter started;
    std::atomic<int> ran{0};
    ASSERT_TRUE(platform::submit([&] {
        started.add();
        gate.wait();
        ++ran;
    }));
    ASSERT_TRUE(started.wait_for_at_least(1));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(platform::submit([&] { ++ran; }));
    std::atomic<bool> loop_ended{false};
    Gate loop_stop;
    ASSERT_TRUE(platform::run_dedicated([&] {
        loop_stop.wait();
        loop_ended = true;
    }));
    asio::post(platform::io_context(), [] {});

    const pid_t stopper = vo_test::this_thread_id();
    std::thread opener([&] {
        // Only once shutdown waits: then the held work ends.
        EXPECT_TRUE(vo_test::await_futex_wait(stopper)) << "shutdown did not wait";
        gate.open();
        loop_stop.open();
    });
    EXPECT_TRUE(platform::shutdown(20000));
    opener.join();
    EXPECT_EQ(ran.load(), 11);
    EXPECT_TRUE(loop_ended.load());
    EXPECT_EQ(platform::pool_stats().workers, 0u);
    EXPECT_EQ(platform::pool_stats().io_threads, 0u);
    EXPECT_EQ(platform::long_wait_stats().threads, 0u);

    // A later use starts the layer again.
    Counter done;
    asio::post(platform::io_context(), [&] { EXPECT_TRUE(platform::submit([&] { done.add(); })); });
    ASSERT_TRUE(done.wait_for_at_least(1));
    EXPECT_TRUE(platform::shutdown(20000));
}

TEST(ExecutorsShutdown, ABlockedWorkerIsLeftRunningAfterTheBound) {
    Gate gate;
    Counter started;
    Counter done;
    ASSERT_TRUE(platform::submit([&] {
        started.add();
        gate.wait();
        done.add();
    }));
    ASSERT_TRUE(started.wait_for_at_least(1));
    EXPECT_FALSE(platform::shutdown(100));
    // The worker is still there and finishes its item once released.
    gate.open();
    ASSERT_TRUE(done.wait_for_at_least(1));
    // The layer is usable again.
    Counter again;
    ASSERT_TRUE(platform::submit([&] { again.add(); }));
    ASSERT_TRUE(again.wait_for_at_least(1));
}

} // namespace
