/*
 * Runs callbacks later or on other threads, on top of the platform timers, pool and wait notices.
 * Periods and timeouts arrive in seconds and are converted to milliseconds in one helper. A single
 * timer, a one-off work item, a notification that ends by firing or by timing out, and a queue of
 * timers each wrap one platform object and route its callback through a static or free function.
 * The timer classes detach their state under a lock and stop the platform timer after releasing
 * it, because stopping can wait for a callback that needs the same lock.
 */
#include "zvn/threadpool_env.h"

#include <algorithm>
#include <climits>
#include <string>

#include "platform/threadpool.h"
#include "platform/timer.h"
#include "platform/wait.h"
#include "zvn/IpcLock.h"
#include "zvn/zvn_log.h"

namespace {

constexpr const char* kTag = "WNO";

// Milliseconds of a period or timeout given in seconds, within what the
// platform timers take.
uint32_t seconds_to_ms(uint64_t seconds) {
    // Keeps the product within 32 bits: 4294966 seconds gives 4294966000 ms, while 4294967 and
    // above saturate to UINT32_MAX.
    if (seconds >= UINT32_MAX / 1000)
        return UINT32_MAX;
    return static_cast<uint32_t>(seconds * 1000);
}

} // namespace

// ---------------------------------------------------------------------------
ThreadPoolEnv_t::ThreadPoolEnv_t() = default;
ThreadPoolEnv_t::~ThreadPoolEnv_t() = default;

ThreadPoolEnv_t* ThreadPoolEnv_t::instance() {
    static ThreadPoolEnv_t env;
    return &env;
}

namespace {
// Built during static construction, as the library expects; it starts nothing.
[[maybe_unused]] ThreadPoolEnv_t* const g_threadPoolEnv = ThreadPoolEnv_t::instance();
} // namespace

// ---------------------------------------------------------------------------
TimerThreadPool_t::TimerThreadPool_t(TimerThreadPool_Callback_t callback, void* arg,
                                     uint64_t seconds)
    : callback_(callback), arg_(arg), seconds_(seconds) {}

TimerThreadPool_t::~TimerThreadPool_t() {
    stop();
}

// Returns false while a timer is already held. A failed platform start leaves timer_ null, so
// start can be tried again.
bool TimerThreadPool_t::start() {
    std::lock_guard<std::mutex> lk(m_);
    if (timer_)
        return false;
    auto timer = std::make_unique<platform::Timer>([this] { timerCallback(this); });
    if (!timer->start(seconds_to_ms(seconds_)))
        return false;
    timer_ = std::move(timer);
    return true;
}

void TimerThreadPool_t::stop() {
    std::unique_ptr<platform::Timer> timer;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Taking the timer out under the lock makes a second stop find nothing. Waiting with m_
        // held would deadlock with a callback that calls started() or stop().
        timer.swap(timer_);
    }
    if (timer)
        timer->stop(); // waits for a running call unless it is ours
}

bool TimerThreadPool_t::started() const {
    std::lock_guard<std::mutex> lk(m_);
    return timer_ != nullptr;
}

// The callback's result is dropped here, whereas in TimerQueue_t a false result removes the timer.
void TimerThreadPool_t::timerCallback(TimerThreadPool_t* self) {
    if (self->callback_)
        (void)self->callback_(self->arg_);
}

// ---------------------------------------------------------------------------
namespace {
struct WorkBlock {
    zvn_work_function_t function;
    void* arg;
};

void zvn_work_callback(WorkBlock* block) {
    platform::callback_may_run_long();
    block->function(block->arg);
    delete block;
}
} // namespace

// An accepted block belongs to zvn_work_callback, which deletes it after the function returns; a
// refused one is deleted here. *error is written on refusal alone.
bool zvn_submit_work(zvn_work_function_t function, void* arg, DWORD* error) {
    auto* block = new WorkBlock{function, arg};
    uint32_t refusal = 0;
    if (platform::submit([block] { zvn_work_callback(block); }, &refusal))
        return true;
    delete block;
    if (error)
        *error = refusal;
    return false;
}

// ---------------------------------------------------------------------------
void* WaitNotification_t::operator new(std::size_t size) {
    return ::operator new(size);
}

// A delete expression prefers the destroying overload below; this one releases the memory if a
// constructor throws during new.
void WaitNotification_t::operator delete(void* p) {
    ::operator delete(p);
}

// The destructor has not run yet on entry, which lets destruction be handed to close and happen
// after delete has returned.
void WaitNotification_t::operator delete(WaitNotification_t* p, std::destroying_delete_t) {
    if (!p->wait_) {
        destroy(p);
        return;
    }
    // Never waits: a running callback keeps the object until it returns.
    p->wait_->close([p] { destroy(p); });
}

// A destroying delete must run the destructor itself and then free the memory, matching the global
// operator new used above.
void WaitNotification_t::destroy(WaitNotification_t* p) {
    p->~WaitNotification_t();
    ::operator delete(p);
}

WaitNotification_t::WaitNotification_t(WaitNotification_Callback_t callback)
    : wait_(std::make_unique<platform::WaitNotice>(
          [this](bool timed) { waitCallback(this, timed); })),
      callback_(callback) {}

WaitNotification_t::~WaitNotification_t() {
    // A payload without payloadFree is left alone.
    if (payloadFree && payload) {
        payloadFree(payload, payloadSize);
        payload = nullptr;
    }
}

void WaitNotification_t::arm(int32_t seconds) {
    if (!wait_) {
        zvn_log_line(ZVN_LOG_E, kTag, __LINE__, "erro, threadPoolWait zerado em notification set!");
        return;
    }
    // 0: no timeout. A negative time lies in the past: the timeout passes at once.
    uint32_t ms = seconds == 0  ? 0
                  : seconds < 0 ? 1
                                : seconds_to_ms(static_cast<uint64_t>(seconds));
    // For example, 30 seconds arms 30000 ms, 0 arms 0 and -5 arms 1.
    wait_->arm(ms);
    armedAt_ = time(nullptr);
    if (zvn_log_wants(ZVN_LOG_D)) {
        std::string text = "armou notificacao de " + std::to_string(seconds) + " segundos";
        zvn_log_line(ZVN_LOG_D, kTag, __LINE__, text.c_str());
    }
}

// Does not call callback_ directly; the call goes through wait_ to waitCallback.
void WaitNotification_t::fire() {
    if (!wait_) {
        zvn_log_line(ZVN_LOG_E, kTag, __LINE__, "event handle zerado ao disparar notificacao");
        return;
    }
    zvn_log_line(ZVN_LOG_D, kTag, __LINE__, "disparando notificacao");
    wait_->fire();
}

void WaitNotification_t::cancel() {
    if (!wait_) {
        zvn_log_line(ZVN_LOG_E, kTag, __LINE__, "erro, threadpool zerada ao cancelar notificacao");
    } else {
        wait_->cancel();
        zvn_log_line(ZVN_LOG_D, kTag, __LINE__, "cancelou notificacao");
    }
    // Both flags are cleared even when there is no wait object.
    timedOut = 0;
    pending = 0;
}

void WaitNotification_t::waitCallback(WaitNotification_t* notification, bool timed) {
    zvn_log_line(ZVN_LOG_D, kTag, __LINE__, "notification callback");
    if (!notification) {
        zvn_log_line(ZVN_LOG_E, kTag, __LINE__, "erro, notificacao zerada no callback!");
        return;
    }
    // The flags are settled before the call, so callback_ can read timedOut and may set pending
    // again without it being overwritten.
    notification->timedOut = timed ? 1 : 0;
    notification->pending = 0;
    if (notification->callback_)
        notification->callback_(notification);
}

// ---------------------------------------------------------------------------
struct TimerQueue_t::Entry {
    std::unique_ptr<platform::Timer> timer;
    TimerThreadPool_Callback_t callback = nullptr;
    void* arg = nullptr;
    // Not owning: the queue must outlive its entries' callbacks, so its destructor stops the
    // timers.
    TimerQueue_t* owner = nullptr;
};

TimerQueue_t::TimerQueue_t() = default;

TimerQueue_t::~TimerQueue_t() {
    deleteAll();
}

bool TimerQueue_t::addTimer(TimerThreadPool_Callback_t callback, void* arg, uint64_t seconds) {
    auto entry = std::make_shared<Entry>();
    entry->callback = callback;
    entry->arg = arg;
    entry->owner = this;
    // The entry owns the timer, which owns the lambda; a shared_ptr captured there would form a
    // cycle and never be freed. Locking it keeps the entry alive through a callback even if it
    // leaves the list meanwhile.
    std::weak_ptr<Entry> weak = entry;
    entry->timer = std::make_unique<platform::Timer>([weak] {
        if (auto e = weak.lock())
            timerCallback(e);
    });
    SrwExclusiveGuard_t hold(&lock_);
    // Listed before the start, with lock_ held across both: a callback that fires at once and
    // returns false waits in deleteTimer until the entry can be found. It also ensures that
    // pop_back removes this very entry.
    entries_.push_back(entry);
    const bool ok = entry->timer->start(seconds_to_ms(seconds));
    if (!ok)
        entries_.pop_back();
    return ok;
}

void TimerQueue_t::timerCallback(const std::shared_ptr<Entry>& entry) {
    // The callback runs without lock_, so it may add timers or ask for the count. Returning true
    // keeps the timer.
    if (entry->callback && !entry->callback(entry->arg))
        entry->owner->deleteTimer(entry.get());
}

void TimerQueue_t::deleteTimer(Entry* entry) {
    std::shared_ptr<Entry> found;
    {
        SrwExclusiveGuard_t hold(&lock_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const std::shared_ptr<Entry>& e) { return e.get() == entry; });
        if (it != entries_.end()) {
            // The moved reference keeps the entry alive until its timer has been stopped outside
            // the lock. If deleteAll took the list first, nothing is found and nothing is done.
            found = std::move(*it);
            entries_.erase(it);
        }
    }
    if (found)
        found->timer->stop();
}

void TimerQueue_t::deleteAll() {
    std::vector<std::shared_ptr<Entry>> all;
    {
        SrwExclusiveGuard_t hold(&lock_);
        // Empties the list in one step, so a concurrent deleteTimer or count sees either all of
        // these entries or none.
        all.swap(entries_);
    }
    for (auto& e : all)
        e->timer->stop();
}

size_t TimerQueue_t::count() const {
    SrwSharedGuard_t hold(&lock_);
    return entries_.size();
}
