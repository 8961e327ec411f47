#include "platform/threadpool.h"
#include "platform/internal/io_context.h"
#include "platform/striped_count.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/detail/reactor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long queued work may wait, with workers held in long callbacks, before
// the monitor adds workers; also how long a callback must hold its worker to
// count as blocked.
constexpr std::chrono::milliseconds kStarveDelay{10};
// A slot whose worker has stayed this long in one callback goes to the shared
// queue. The monitor looks at the workers when a callback begins while it
// rests without a deadline (the worker wakes it), and then again when a worker
// it saw in one callback or the queued work reaches one of its delays: a
// callback is first seen at the look after it began and its slot moves
// kStealAfter later, without a look in between that could not act (each look
// wakes the monitor, a thread wake-up that costs the workers their core for a
// while). Once every callback it saw has been held past kStarveDelay, and what
// could be done for it is done, nothing is due: the monitor rests until a
// callback begins or work is queued, so that a pool without work, or one whose
// only callbacks wait for long (a listener, a lock), does not wake at all.
constexpr std::chrono::milliseconds kStealAfter{3};
// No look is due.
constexpr Clock::time_point kNothingDue = Clock::time_point::max();
// Room in a worker's run-next slot.
constexpr std::size_t kSlotCapacity = 8;
// Slot items a worker runs one after the other before it hands the rest to the
// shared queue, so that a chain of follow-ups cannot keep it from the others.
constexpr unsigned kMaxRunNext = 64;

void name_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// The processors the process may run on: one confined to some of the
// machine's (an affinity mask, a container's CPU set) runs no more lanes and
// core workers than it has processors, where more would only preempt each
// other and look held to the monitor.
unsigned compute_core_workers() {
    unsigned n = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        n = static_cast<unsigned>(CPU_COUNT(&allowed));
    if (n == 0)
        n = std::thread::hardware_concurrency();
    return std::clamp(n, 2u, kMaxWorkers);
}

template <class F> void run_guarded(F& fn, const char* what) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unhandled exception in %s: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "unhandled exception in %s\n", what);
    }
}

// One queued callable: a work item (held back while the test hook pauses the
// workers) or a completion of this layer, with the stripe of the thread that
// queued it, where it entered the queued and the pending counts (it leaves
// them there, wherever it runs).
struct Entry {
    WorkItem fn;
    bool item = true;
    uint8_t stripe = 0;
};

// A place of a run-next slot. Its sequence number tells who may touch the
// entry: equal to a position, the place is free for the worker to fill at that
// position; one more, it holds the entry of that position for whoever takes it.
struct SlotCell {
    std::atomic<uint32_t> seq{0};
    Entry e;
};

struct Lane;

struct Worker {
    uint64_t serial = 0;
    // The io_context it runs: the shared one, or its lane's.
    asio::io_context* io = nullptr;
    Lane* lane = nullptr;
    uint64_t generation = 0;
    // Started by the monitor beyond the pool's first workers: it may end once
    // idle for kRetireAfterMs, so it waits for work that long at most. The
    // first workers wait without a limit.
    bool extra = false;
    std::thread thread;
    bool done = false;     // ended, to be joined (under Executors::m)
    bool detached = false; // left running by a shutdown; ends by itself (under m)
    // Odd while the worker runs a callback; moves at every callback, so the
    // monitor tells a worker held in one callback from a busy one.
    std::atomic<uint64_t> seq{0};

    // The run-next slot: a ring filled only by the worker itself, at tail,
    // and emptied at head by it or by the monitor. Filling takes no lock and
    // no atomic read-modify-write; taking one entry is one compare-exchange
    // of head, so the worker and the monitor never take the same entry, and
    // a place is filled again only once its entry has been moved out.
    std::array<SlotCell, kSlotCapacity> ring;
    std::atomic<uint32_t> head{0};
    std::atomic<uint32_t> tail{0};
    // Set when the slot went to the shared queue during the running callback:
    // later submissions of that callback follow it there, so that they do not
    // overtake it.
    std::atomic<bool> spilled{false};

    Worker() {
        for (uint32_t i = 0; i < kSlotCapacity; ++i)
            ring[i].seq.store(i, std::memory_order_relaxed);
    }

    // By the worker only: false when the slot is full.
    bool push(WorkItem& fn, bool item, uint8_t stripe) {
        const uint32_t pos = tail.load(std::memory_order_relaxed);
        SlotCell& cell = ring[pos % kSlotCapacity];
        if (cell.seq.load(std::memory_order_acquire) != pos)
            return false; // still holds the entry of the lap before
        cell.e.fn = std::move(fn);
        cell.e.item = item;
        cell.e.stripe = stripe;
        cell.seq.store(pos + 1, std::memory_order_release);
        tail.store(pos + 1, std::memory_order_release);
        return true;
    }

    // By the worker or the monitor: the oldest entry, false when there is none.
    bool pop(Entry& out) {
        uint32_t pos = head.load(std::memory_order_relaxed);
        for (;;) {
            SlotCell& cell = ring[pos % kSlotCapacity];
            const uint32_t seq = cell.seq.load(std::memory_order_acquire);
            const auto ahead = static_cast<int32_t>(seq - (pos + 1));
            if (ahead < 0)
                return false; // not filled
            if (ahead > 0) {
                pos = head.load(std::memory_order_relaxed); // taken by the other side
                continue;
            }
            if (head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                out = std::move(cell.e);
                cell.seq.store(pos + kSlotCapacity, std::memory_order_release);
                return true;
            }
        }
    }

    bool slot_empty() const {
        return head.load(std::memory_order_acquire) == tail.load(std::memory_order_acquire);
    }

    // The monitor's view (under Executors::m).
    uint64_t seen_seq = 0;
    Clock::time_point seen_at;
};

// A meeting of handlers on the workers (test::wait_io_quiet): one handler is
// queued per worker, and each waits in it until every worker holds one.
struct IoMeeting {
    std::mutex m;
    std::condition_variable cv;
    unsigned arrived = 0; // meeting handlers that are waiting in it
    bool met = false;     // every worker held one at the same time
    bool abandoned = false;
    std::chrono::steady_clock::time_point deadline;
};

// A socket lane: an io_context of its own for a share of the sockets, run by
// one worker (its owner) and, while every worker of the lane is held in one
// callback, by the helpers the monitor adds. A socket's completions thus run
// on the thread that waited for them, with the other lanes' sockets on other
// threads: no lock and no wake-up shared by every completion.
struct Lane {
    explicit Lane(std::size_t i) : index(i) {}
    const std::size_t index; // in Executors::lanes
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    unsigned threads = 0;  // workers running it and not ended (under Executors::m)
    unsigned retiring = 0; // of those, idle ones on their way out (under m)
};

thread_local Worker* t_self = nullptr;
thread_local unsigned t_depth = 0; // callbacks of this worker that are running (nested)

// All state lives in one object that is created on first use and never
// destroyed, so that objects destroyed after main (static sockets, timers) still
// find it.
struct Executors {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    // Made once, never changed: read without a lock.
    std::vector<std::unique_ptr<Lane>> lanes;
    std::atomic<unsigned> next_lane{0};
    unsigned lane_threads = 0; // workers of every lane (under m)

    // Calls f(io_context, its guard) for every io_context the workers run: the
    // shared one and each lane's.
    template <typename F> void each_io(F&& f) {
        f(io, guard);
        for (auto& lane : lanes)
            f(lane->io, lane->guard);
    }

    Executors() {
        for (unsigned i = 0; i < core_workers(); ++i) {
            lanes.push_back(std::make_unique<Lane>(i));
            // Its reactor's descriptors are made now, not with the lane's
            // first socket: the process holds the same number from the start.
            asio::use_service<asio::detail::reactor>(lanes.back()->io);
        }
    }

    std::mutex m;
    std::condition_variable exit_cv; // workers and dedicated threads that end
    std::atomic<bool> started{false};
    // Workers of an older generation (before a shutdown) end.
    std::atomic<uint64_t> generation{1};
    std::map<uint64_t, std::unique_ptr<Worker>> workers; // every worker not ended or not joined
    uint64_t next_serial = 1;
    std::atomic<unsigned> live{0}; // workers started and not ended (detached ones included)
    unsigned retiring = 0;         // idle workers on their way out (under m)
    // Entries not yet run (slots, shared queue, held), and entries dispatched
    // and not yet ended, what they captured released (queued, held or
    // running), for test::wait_quiet and shutdown. Striped: every worker
    // counts on a line of its own, and only the monitor, shutdown and the
    // tests add the stripes up.
    StripedCount queued;
    StripedCount pending;
    std::atomic<bool> stopping{false};  // shutdown runs: submit() refuses
    std::atomic<bool> paused{false};    // test hook
    std::deque<Entry> held;             // items taken while paused (under m)
    std::atomic<unsigned> fail_next{0}; // test hook

    // ---- monitor
    std::condition_variable mon_cv;
    std::thread monitor;
    bool mon_running = false;
    bool mon_stop = false;
    // Set while the monitor rests without a deadline: a callback that begins
    // or work that is queued wakes it.
    std::atomic<bool> mon_sleeping{false};
    std::atomic<uint64_t> mon_looks{0}; // test hook
    bool queued_seen = false;
    Clock::time_point queued_since;

    // ---- dedicated threads
    struct Dedicated {
        std::thread thread;
        bool done = false;
    };
    std::map<uint64_t, Dedicated> dedicated;
    unsigned dedicated_live = 0;

    // ---- test::wait_quiet and test::wait_io_quiet
    std::mutex quiet_m;
    std::condition_variable quiet_cv;
    std::atomic<unsigned> quiet_waiters{0};
    std::vector<std::shared_ptr<IoMeeting>> meetings; // under m

    // ---- objects stopped by shutdown
    std::mutex stop_m;
    std::map<void*, std::function<void()>> stoppers;

    // ------------------------------------------------------------------ start

    void ensure_started() {
        if (started.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> lk(m);
        start_locked();
    }

    void start_locked() {
        if (started.load(std::memory_order_relaxed))
            return;
        // The guard first: a worker left running by a shutdown may still end
        // its last handler, and the io_context stops by itself when that takes
        // its work count to zero; with the guard in place it cannot, once
        // restarted, stop again under the new workers.
        each_io([](asio::io_context& c, auto& g) {
            g.emplace(c.get_executor());
            c.restart();
        });
        const uint64_t gen = generation.load(std::memory_order_relaxed);
        unsigned current = 0;
        std::vector<unsigned> lane_current(lanes.size(), 0);
        for (const auto& [serial, w] : workers)
            if (w->generation == gen && !w->done) {
                if (w->lane)
                    ++lane_current[w->lane->index];
                else
                    ++current;
            }
        while (current < core_workers() && start_worker_locked(nullptr))
            ++current;
        if (current == 0)
            std::fprintf(stderr, "no worker thread could be started\n");
        for (std::size_t i = 0; i < lanes.size(); ++i)
            if (lane_current[i] == 0 && !start_worker_locked(nullptr, lanes[i].get()))
                std::fprintf(stderr, "no thread could be started for a socket lane\n");
        start_monitor_locked();
        started.store(true, std::memory_order_release);
    }

    // Starts one worker, of the shared queue or of a lane, one of the first
    // or an extra one; m is held. False when the thread could not be made.
    bool start_worker_locked(uint32_t* error, Lane* lane = nullptr, bool extra = false) {
        auto owned = std::make_unique<Worker>();
        Worker* w = owned.get();
        w->io = lane ? &lane->io : &io;
        w->lane = lane;
        w->extra = extra;
        w->serial = next_serial++;
        w->generation = generation.load(std::memory_order_relaxed);
        w->seen_at = Clock::now();
        // Counted before it runs: a meeting of test::wait_io_quiet must not
        // see it take a meeting handler while it is not yet awaited.
        live.fetch_add(1, std::memory_order_seq_cst);
        try {
            w->thread = std::thread([this, w] { worker_main(w); });
        } catch (const std::system_error&) {
            live.fetch_sub(1, std::memory_order_seq_cst);
            if (error)
                *error = kErrNotEnoughMemory;
            return false;
        }
        workers.emplace(w->serial, std::move(owned));
        if (lane) {
            ++lane->threads;
            ++lane_threads;
        }
        // A meeting in progress now needs this worker too.
        for (const auto& meeting : meetings)
            post_meeting(meeting, *w->io);
        return true;
    }

    void start_monitor_locked() {
        if (mon_running || mon_stop)
            return;
        try {
            monitor = std::thread([this] { monitor_main(); });
        } catch (const std::system_error&) {
            return; // tried again at the next start
        }
        mon_running = true;
    }

    // ---------------------------------------------------------------- workers

    void worker_main(Worker* w) {
        t_self = w;
        name_thread("vo-work");
        Clock::time_point last_work = Clock::now();
        bool retiring = false;
        for (;;) {
            std::size_t ran = 0;
            try {
                // A shutdown stops the io_context, which ends either wait.
                ran = w->extra ? w->io->run_one_for(std::chrono::milliseconds(kRetireAfterMs))
                               : w->io->run_one();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "unhandled exception in a completion: %s\n", e.what());
                ran = 1;
            } catch (...) {
                std::fprintf(stderr, "unhandled exception in a completion\n");
                ran = 1;
            }
            if (w->generation != generation.load(std::memory_order_acquire))
                break;
            const Clock::time_point now = Clock::now();
            if (ran != 0) {
                last_work = now;
                continue;
            }
            if (w->io->stopped()) {
                // A shutdown is about to end this generation.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (now - last_work >= std::chrono::milliseconds(kRetireAfterMs) && may_retire(w)) {
                retiring = true;
                break;
            }
        }
        std::lock_guard<std::mutex> lk(m);
        live.fetch_sub(1, std::memory_order_seq_cst);
        if (Lane* lane = w->lane) {
            --lane->threads;
            --lane_threads;
            if (retiring)
                --lane->retiring;
        } else if (retiring) {
            --this->retiring;
        }
        // A meeting in progress waits for one worker less.
        for (const auto& meeting : meetings) {
            std::lock_guard<std::mutex> ml(meeting->m);
            meeting->cv.notify_all();
        }
        auto it = workers.find(w->serial);
        if (retiring || w->detached) {
            // Nobody joins this thread: it lets go of itself.
            if (w->thread.joinable())
                w->thread.detach();
            workers.erase(it);
        } else {
            w->done = true;
        }
        t_self = nullptr;
        exit_cv.notify_all();
    }

    // An idle worker may end while more than core_workers() workers serve the
    // shared queue, or more than one its lane.
    bool may_retire(Worker* w) {
        std::lock_guard<std::mutex> lk(m);
        if (stopping.load(std::memory_order_relaxed))
            return false;
        if (Lane* lane = w->lane) {
            if (lane->threads - lane->retiring <= 1)
                return false;
            ++lane->retiring;
            return true;
        }
        if (live.load(std::memory_order_relaxed) - lane_threads - retiring <= core_workers())
            return false;
        // Counted out now, so that two idle workers cannot both take the last
        // surplus place.
        ++retiring;
        return true;
    }

    // A callback begins: a monitor that rests without a deadline is woken to
    // look at it. The move and the look at mon_sleeping are sequentially
    // consistent, as is the monitor's setting of mon_sleeping and its last
    // look at the workers' moves before it rests: either it sees this move or
    // this sees it resting.
    void begin_callback(Worker* w) {
        w->seq.store(w->seq.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
        wake_monitor();
    }
    static void end_callback(Worker* w) {
        w->seq.store(w->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Runs an entry inside a callback scope.
    void run_entry(Entry& e) {
        if (e.item && paused.load(std::memory_order_acquire) && hold(e))
            return;
        queued.leave(e.stripe);
        run_guarded(e.fn, e.item ? "a work item" : "a completion");
        e.fn.reset(); // destroy what it captured before the next one runs
        end_entry(e.stripe);
    }

    // An entry has ended: while somebody waits in test::wait_quiet, it is
    // woken to add the stripes up again. The count and the waiters are both
    // sequentially consistent, so either the waiter's look sees this leave or
    // this sees the waiter.
    void end_entry(uint8_t stripe) {
        pending.leave(stripe);
        if (quiet_waiters.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> lk(quiet_m);
            quiet_cv.notify_all();
        }
    }

    // Keeps an item back while the workers are paused; false when the pause
    // ended meanwhile (the caller runs it).
    bool hold(Entry& e) {
        std::lock_guard<std::mutex> lk(m);
        if (!paused.load(std::memory_order_relaxed))
            return false;
        held.push_back(std::move(e));
        return true;
    }

    // Runs the worker's slot until it is empty (the end of a callback).
    void run_next(Worker* w) {
        Entry e;
        for (unsigned ran = 0;; ++ran) {
            if (ran >= kMaxRunNext) {
                w->spilled.store(false, std::memory_order_relaxed);
                spill_slot(w);
                return;
            }
            if (!w->pop(e)) {
                if (w->spilled.load(std::memory_order_relaxed))
                    w->spilled.store(false, std::memory_order_relaxed);
                return;
            }
            // A new callback as far as the monitor is concerned.
            end_callback(w);
            begin_callback(w);
            run_entry(e);
        }
    }

    // Hands what the slot holds to the shared queue, in its order.
    void spill_slot(Worker* w) {
        Entry e;
        while (w->pop(e))
            post_shared(std::move(e));
    }

    // ------------------------------------------------------------- dispatching

    struct SharedHandler {
        Executors* ex;
        Entry e;
        void operator()() {
            internal::CallbackScope scope;
            ex->run_entry(e);
        }
    };

    void post_shared(Entry&& e) { asio::post(io, SharedHandler{this, std::move(e)}); }

    void dispatch(WorkItem&& fn, bool item) {
        // Both counts give the calling thread's stripe.
        const auto stripe = static_cast<uint8_t>(pending.enter());
        queued.enter();
        Worker* w = t_self;
        if (w && t_depth > 0 && w->generation == generation.load(std::memory_order_relaxed)) {
            if (!w->spilled.load(std::memory_order_relaxed) && w->push(fn, item, stripe)) {
                // The monitor may have begun to take the slot between the
                // look at spilled and the push: it marks the slot spilled
                // before it empties it, so either it finds the new entry or
                // this sees the mark and sends the entry after the ones it
                // took, instead of running it ahead of them.
                std::atomic_thread_fence(std::memory_order_seq_cst);
                if (w->spilled.load(std::memory_order_relaxed))
                    spill_slot(w);
                wake_monitor();
                return;
            }
            // Full (or spilled already): the slot and the new entry go to the
            // shared queue in their order.
            w->spilled.store(true, std::memory_order_relaxed);
            spill_slot(w);
        }
        post_shared(Entry{std::move(fn), item, stripe});
        wake_monitor();
    }

    // ------------------------------------------------------------ io meetings

    // Queues one meeting handler behind what an io_context holds.
    void post_meeting(const std::shared_ptr<IoMeeting>& meeting, asio::io_context& where) {
        asio::post(where, [this, meeting] { attend(*meeting); });
    }

    // Settles the meeting (m of the meeting held): met once as many handlers
    // wait in it as workers exist. Decided once, for good.
    bool settled_locked(IoMeeting& meeting) const {
        if (!meeting.met && !meeting.abandoned &&
            meeting.arrived >= live.load(std::memory_order_seq_cst))
            meeting.met = true;
        return meeting.met || meeting.abandoned;
    }

    // A meeting handler: it holds its worker until the meeting is settled,
    // so that no worker can take a handler queued behind the meeting before
    // every worker is in it. One that finds the meeting settled (a worker
    // started during it brought one more) ends at once.
    void attend(IoMeeting& meeting) {
        std::unique_lock<std::mutex> lk(meeting.m);
        if (meeting.met || meeting.abandoned)
            return;
        ++meeting.arrived;
        if (!meeting.cv.wait_until(lk, meeting.deadline, [&] { return settled_locked(meeting); }))
            meeting.abandoned = true;
        meeting.cv.notify_all();
    }

    void wake_monitor() {
        if (!mon_sleeping.load(std::memory_order_seq_cst))
            return;
        {
            std::lock_guard<std::mutex> lk(m);
            mon_sleeping.store(false, std::memory_order_relaxed);
        }
        mon_cv.notify_one();
    }

    // ---------------------------------------------------------------- monitor

    // What the monitor saw of the workers at one look.
    struct WorkerLook {
        unsigned current = 0;      // workers of this generation
        unsigned held_workers = 0; // held in one callback for kStarveDelay or more
        Clock::time_point next;    // when the next look is due for a callback seen running
        // Per lane, its workers held in one callback for kStarveDelay or more.
        std::vector<unsigned> lane_held;
    };

    void monitor_main() {
        name_thread("vo-pool");
        std::unique_lock<std::mutex> lk(m);
        while (!mon_stop) {
            mon_looks.fetch_add(1, std::memory_order_relaxed);
            const Clock::time_point now = Clock::now();
            const WorkerLook look = look_at_workers_locked(now);
            const long q = static_cast<long>(queued.count());
            const bool is_paused = paused.load(std::memory_order_relaxed);
            track_queue_locked(now, q > 0 && !is_paused);
            if (started.load(std::memory_order_relaxed) && !is_paused)
                grow_locked(now, look, q);
            if (started.load(std::memory_order_relaxed))
                help_lanes_locked(look);
            Clock::time_point next = look.next;
            // Queued work is looked at again kStarveDelay after it was first
            // seen, and then every kStarveDelay while it waits (held back by
            // the test pause, or behind workers that cannot be added).
            if (q > 0)
                next = std::min(next, queued_seen && queued_since + kStarveDelay > now
                                          ? queued_since + kStarveDelay
                                          : now + kStarveDelay);
            rest_locked(lk, next);
        }
    }

    // Notes which workers moved since the last look; the slot of one held in
    // one callback since then goes to the shared queue, where an idle worker
    // takes it. m is held.
    WorkerLook look_at_workers_locked(Clock::time_point now) {
        WorkerLook look;
        look.next = kNothingDue;
        look.lane_held.assign(lanes.size(), 0);
        const uint64_t gen = generation.load(std::memory_order_relaxed);
        for (auto& [serial, wp] : workers) {
            Worker& w = *wp;
            if (w.done)
                continue;
            const uint64_t seq = w.seq.load(std::memory_order_acquire);
            const bool busy = (seq & 1) != 0;
            const bool same = seq == w.seen_seq;
            if (!same) {
                w.seen_seq = seq;
                w.seen_at = now;
            }
            if (w.generation == gen && !w.detached && !w.lane)
                ++look.current;
            if (!busy)
                continue;
            if (same && now - w.seen_at >= kStealAfter && !w.slot_empty()) {
                w.spilled.store(true, std::memory_order_relaxed);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                spill_slot(&w);
            }
            if (now - w.seen_at >= kStarveDelay) {
                if (w.lane)
                    ++look.lane_held[w.lane->index];
                else
                    ++look.held_workers;
            }
            look.next = due_before(now, look.next, w.seen_at + kStealAfter);
            look.next = due_before(now, look.next, w.seen_at + kStarveDelay);
        }
        return look;
    }

    // The earlier of next and a delay that ends at due, unless due has passed.
    static Clock::time_point due_before(Clock::time_point now, Clock::time_point next,
                                        Clock::time_point due) {
        return due > now && due < next ? due : next;
    }

    // Since when work has been waiting in the queue (not while paused).
    void track_queue_locked(Clock::time_point now, bool waiting) {
        if (!waiting) {
            queued_seen = false;
        } else if (!queued_seen) {
            queued_seen = true;
            queued_since = now;
        }
    }

    // Adds workers while fewer than core_workers() can run: as many as work
    // waits for once it has waited kStarveDelay, or one when every worker is
    // held (somebody must serve the queue and the timers).
    void grow_locked(Clock::time_point now, const WorkerLook& look, long q) {
        const unsigned runnable = look.current - std::min(look.held_workers, look.current);
        unsigned want = 0;
        if (runnable < core_workers()) {
            if (queued_seen && now - queued_since >= kStarveDelay)
                want = static_cast<unsigned>(
                    std::min<long>(q, static_cast<long>(core_workers() - runnable)));
            else if (runnable == 0 && look.held_workers > 0)
                want = 1; // somebody must serve the queue and the timers
        }
        bool grew = false;
        while (want > 0 && live.load(std::memory_order_relaxed) - lane_threads < kMaxWorkers &&
               start_worker_locked(nullptr, nullptr, true)) {
            --want;
            grew = true;
        }
        if (grew)
            queued_since = now; // the next growth waits for another delay
    }

    // A lane whose every worker has been held in one callback for
    // kStarveDelay gets one more, so that its other sockets are still served.
    void help_lanes_locked(const WorkerLook& look) {
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            Lane& lane = *lanes[i];
            if (lane.threads == 0 || look.lane_held[i] < lane.threads - lane.retiring)
                continue;
            if (lane_threads >= kMaxWorkers)
                return;
            start_worker_locked(nullptr, &lane, true);
        }
    }

    // Waits for the next look: until next when a look is due, else until a
    // callback begins or work is queued (either wakes the monitor).
    void rest_locked(std::unique_lock<std::mutex>& lk, Clock::time_point next) {
        if (next != kNothingDue) {
            mon_cv.wait_until(lk, next, [&] { return mon_stop; });
            return;
        }
        mon_sleeping.store(true, std::memory_order_seq_cst);
        if (queued.count() > 0 || any_moved_locked()) {
            mon_sleeping.store(false, std::memory_order_relaxed);
            return;
        }
        mon_cv.wait(lk, [&] { return mon_stop || !mon_sleeping.load(std::memory_order_relaxed); });
        mon_sleeping.store(false, std::memory_order_relaxed);
    }

    // Whether a worker began or ended a callback since the last look.
    bool any_moved_locked() const {
        for (const auto& [serial, w] : workers)
            if (!w->done && w->seq.load(std::memory_order_seq_cst) != w->seen_seq)
                return true;
        return false;
    }

    bool any_current_busy_locked() const {
        const uint64_t gen = generation.load(std::memory_order_relaxed);
        for (const auto& [serial, w] : workers)
            if (!w->done && w->generation == gen && (w->seq.load(std::memory_order_acquire) & 1))
                return true;
        return false;
    }

    // ---------------------------------------------------------------- shutdown

    // Stops the timers and wait timeouts registered with the pool.
    void run_stoppers() {
        std::map<void*, std::function<void()>> taken;
        {
            std::lock_guard<std::mutex> lk(stop_m);
            taken.swap(stoppers);
        }
        for (auto& [key, stop] : taken)
            stop();
    }

    // From here on submit() refuses; items held by the test pause go to the
    // shared queue, so that they are finished too. m is held.
    void begin_stopping_locked() {
        stopping.store(true, std::memory_order_release);
        if (!paused.load(std::memory_order_relaxed))
            return;
        paused.store(false, std::memory_order_release);
        std::deque<Entry> release;
        release.swap(held);
        for (Entry& r : release)
            post_shared(std::move(r));
    }

    // Lets the queued items finish (socket operations still pending get a
    // moment: the io_context stops by itself once nothing is left), then ends
    // this generation of workers. False when work was left running.
    bool finish_work_locked(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds bound) {
        bool clean = true;
        each_io([](asio::io_context&, auto& g) { g.reset(); });
        const auto drained = [&] { return queued.count() <= 0 && !any_current_busy_locked(); };
        const auto io_stopped = [&] {
            bool stopped = true;
            each_io([&](asio::io_context& c, auto&) { stopped = stopped && c.stopped(); });
            return stopped;
        };
        const auto io_bound = std::min(bound, std::chrono::milliseconds(1000));
        const Clock::time_point io_until = Clock::now() + io_bound;
        const Clock::time_point until = Clock::now() + bound;
        // Polled: the io_context does not tell when it runs dry.
        while (!io_stopped() && Clock::now() < io_until)
            exit_cv.wait_for(lk, std::chrono::milliseconds(1));
        while (!drained() && Clock::now() < until)
            exit_cv.wait_for(lk, std::chrono::milliseconds(1));
        if (!drained()) {
            std::fprintf(stderr, "shutdown: work still running or queued, left running\n");
            clean = false;
        }
        generation.fetch_add(1, std::memory_order_acq_rel);
        each_io([](asio::io_context& c, auto&) { c.stop(); });
        started.store(false, std::memory_order_release);
        return clean;
    }

    // Joins the threads with m released for the while.
    static void join_unlocked(std::unique_lock<std::mutex>& lk, std::vector<std::thread>& threads) {
        lk.unlock();
        for (auto& t : threads)
            t.join();
        lk.lock();
    }

    // Waits for the workers to end and joins them; one still busy after the
    // bound is left running, detached. False when one was.
    bool end_workers_locked(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds bound) {
        bool clean = true;
        if (!exit_cv.wait_for(lk, bound, [&] {
                for (const auto& [serial, w] : workers)
                    if (!w->done && !w->detached)
                        return false;
                return true;
            })) {
            std::fprintf(stderr, "shutdown: worker thread(s) still busy, left running\n");
            clean = false;
        }
        std::vector<std::thread> to_join;
        for (auto it = workers.begin(); it != workers.end();) {
            Worker& w = *it->second;
            if (w.done) {
                to_join.push_back(std::move(w.thread));
                it = workers.erase(it);
            } else {
                if (!w.detached) {
                    w.detached = true;
                    w.thread.detach();
                }
                ++it;
            }
        }
        join_unlocked(lk, to_join);
        return clean;
    }

    void stop_monitor_locked(std::unique_lock<std::mutex>& lk) {
        if (!mon_running)
            return;
        mon_stop = true;
        mon_cv.notify_all();
        std::vector<std::thread> to_join;
        to_join.push_back(std::move(monitor));
        mon_running = false;
        join_unlocked(lk, to_join);
        mon_stop = false;
        mon_sleeping.store(false, std::memory_order_relaxed);
        queued_seen = false;
    }

    // Waits for the dedicated threads to end and joins them; one still busy
    // after the bound is left running, detached. False when one was.
    bool end_dedicated_locked(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds bound) {
        bool clean = true;
        if (!exit_cv.wait_for(lk, bound, [&] { return dedicated_live == 0; })) {
            std::fprintf(stderr, "shutdown: %u long-running thread(s) still busy, left running\n",
                         dedicated_live);
            clean = false;
        }
        std::vector<std::thread> to_join;
        for (auto& [serial, d] : dedicated) {
            if (d.done)
                to_join.push_back(std::move(d.thread));
            else
                d.thread.detach();
        }
        dedicated.clear();
        join_unlocked(lk, to_join);
        return clean;
    }
};

Executors& ex() {
    static Executors* e = new Executors; // never destroyed, see above
    return *e;
}

} // namespace

namespace internal {

CallbackScope::CallbackScope() : worker_(t_self) {
    if (worker_ && t_depth++ == 0)
        ex().begin_callback(static_cast<Worker*>(worker_));
}

CallbackScope::~CallbackScope() {
    if (!worker_)
        return;
    auto* w = static_cast<Worker*>(worker_);
    if (t_depth == 1) {
        ex().run_next(w);
        Executors::end_callback(w);
    }
    --t_depth;
}

void post_completion(WorkItem fn) {
    Executors& e = ex();
    e.ensure_started();
    e.dispatch(std::move(fn), false);
}

} // namespace internal

asio::io_context& io_context() {
    Executors& e = ex();
    e.ensure_started();
    return e.io;
}

asio::io_context& socket_io_context() {
    Executors& e = ex();
    e.ensure_started();
    const unsigned n = e.next_lane.fetch_add(1, std::memory_order_relaxed);
    return e.lanes[n % e.lanes.size()]->io;
}

bool submit(WorkItem work, uint32_t* error) {
    Executors& e = ex();
    if (e.fail_next.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<std::mutex> lk(e.m);
        if (e.fail_next.load(std::memory_order_relaxed) > 0) {
            e.fail_next.fetch_sub(1, std::memory_order_relaxed);
            if (error)
                *error = kErrNotEnoughMemory;
            return false;
        }
    }
    if (e.stopping.load(std::memory_order_acquire)) {
        if (error)
            *error = kErrNotEnoughMemory;
        return false;
    }
    e.ensure_started();
    if (e.live.load(std::memory_order_relaxed) == 0) {
        if (error)
            *error = kErrNotEnoughMemory;
        return false;
    }
    e.dispatch(std::move(work), true);
    return true;
}

bool run_dedicated(std::function<void()> loop, uint32_t* error) {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.m);
    uint64_t serial = e.next_serial++;
    try {
        auto& d = e.dedicated[serial];
        d.thread = std::thread([&e, serial, loop = std::move(loop)]() mutable {
            name_thread("vo-loop");
            run_guarded(loop, "a long-running loop");
            loop = nullptr;
            std::lock_guard<std::mutex> lk2(e.m);
            --e.dedicated_live;
            auto it = e.dedicated.find(serial);
            if (it != e.dedicated.end())
                it->second.done = true;
            e.exit_cv.notify_all();
        });
    } catch (const std::system_error&) {
        e.dedicated.erase(serial);
        if (error)
            *error = kErrNotEnoughMemory;
        return false;
    }
    ++e.dedicated_live;
    return true;
}

unsigned core_workers() {
    static const unsigned n = compute_core_workers();
    return n;
}

bool on_worker_thread() {
    return t_self != nullptr;
}
bool on_io_thread() {
    return t_self != nullptr;
}

PoolStats pool_stats() {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.m);
    unsigned idle = 0;
    for (const auto& [serial, w] : e.workers)
        if (!w->done && !w->lane && (w->seq.load(std::memory_order_acquire) & 1) == 0)
            ++idle;
    const unsigned live = e.live.load(std::memory_order_relaxed);
    const int64_t q = e.queued.count();
    return PoolStats{live - e.lane_threads, idle, static_cast<unsigned>(std::max<int64_t>(q, 0)),
                     live, e.lane_threads};
}

namespace test {
void fail_next_submissions(unsigned n) {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.m);
    e.fail_next.store(n, std::memory_order_relaxed);
}

void pause_workers(bool paused) {
    Executors& e = ex();
    std::deque<Entry> release;
    {
        std::lock_guard<std::mutex> lk(e.m);
        e.paused.store(paused, std::memory_order_release);
        if (!paused)
            release.swap(e.held);
    }
    for (Entry& r : release)
        e.post_shared(std::move(r));
}

bool wait_quiet(uint32_t timeout_ms) {
    Executors& e = ex();
    std::unique_lock<std::mutex> lk(e.quiet_m);
    e.quiet_waiters.fetch_add(1, std::memory_order_seq_cst);
    const bool quiet = e.quiet_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                           [&] { return e.pending.count() == 0; });
    e.quiet_waiters.fetch_sub(1, std::memory_order_seq_cst);
    return quiet;
}

uint64_t monitor_looks() {
    return ex().mon_looks.load(std::memory_order_relaxed);
}

bool wait_io_quiet(uint32_t timeout_ms) {
    Executors& e = ex();
    // The io_context hands its handlers out in order, and a worker takes the
    // next one only once the last has ended (with the run-next slot it
    // filled): once every worker holds a meeting handler at the same time,
    // whatever was queued before them has ended. A worker started meanwhile
    // gets a meeting handler of its own; one that ends is no longer awaited.
    auto meeting = std::make_shared<IoMeeting>();
    meeting->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    {
        std::lock_guard<std::mutex> lk(e.m);
        const unsigned workers = e.live.load(std::memory_order_seq_cst);
        if (!e.started.load(std::memory_order_relaxed) || workers == 0)
            return true;
        e.meetings.push_back(meeting);
        for (const auto& [serial, w] : e.workers)
            if (!w->done)
                e.post_meeting(meeting, *w->io);
    }
    bool met;
    {
        std::unique_lock<std::mutex> lk(meeting->m);
        meeting->cv.wait_until(lk, meeting->deadline, [&] { return e.settled_locked(*meeting); });
        // Given up: the handlers still waiting end, and those still queued
        // end as soon as they run.
        if (!meeting->met)
            meeting->abandoned = true;
        met = meeting->met;
        meeting->cv.notify_all();
    }
    std::lock_guard<std::mutex> lk(e.m);
    e.meetings.erase(std::find(e.meetings.begin(), e.meetings.end(), meeting));
    return met;
}
} // namespace test

namespace detail {
void post_internal(WorkItem work) {
    Executors& e = ex();
    e.ensure_started();
    e.dispatch(std::move(work), true);
}

void register_stopper(void* key, std::function<void()> stop) {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.stop_m);
    e.stoppers[key] = std::move(stop);
}

void unregister_stopper(void* key) {
    Executors& e = ex();
    std::lock_guard<std::mutex> lk(e.stop_m);
    e.stoppers.erase(key);
}
} // namespace detail

bool shutdown(uint32_t timeout_ms) {
    Executors& e = ex();
    const auto bound = std::chrono::milliseconds(timeout_ms);

    // 1. Timers and wait timeouts: no new ticks from here on.
    e.run_stoppers();
    std::unique_lock<std::mutex> lk(e.m);
    e.begin_stopping_locked();

    // 2. Work: the queued items are finished, then the workers of this
    //    generation are told to end.
    bool clean = true;
    if (e.started.load(std::memory_order_relaxed))
        clean = e.finish_work_locked(lk, bound);

    // 3. The workers of this generation end.
    clean = e.end_workers_locked(lk, bound) && clean;

    // 4. The monitor ends with the workers; the next start starts it again.
    e.stop_monitor_locked(lk);

    // 5. Dedicated threads.
    clean = e.end_dedicated_locked(lk, bound) && clean;
    e.stopping.store(false, std::memory_order_release);
    e.fail_next.store(0, std::memory_order_relaxed);
    return clean;
}

} // namespace platform
