/*
 * Keeps a table of live sessions and carries the answers of each one to the browser connection
 * that polls for them. A request enters through a dispatch method, which holds the session's busy_
 * lock around the OnBrowserMessage hook; what is posted is printed, queued, and written by the
 * polling connection in an event of its own. Locks are taken in the order table lock, busy_,
 * writeLock_, queueLock_, and new code has to keep that order. One timer collects idle sessions,
 * and a second one has polls answered that have waited too long. Queued bytes and the room held
 * for awaited answers count both in the session and in a total shared through the manager, so
 * whatever is added has to be taken off again by the same amount.
 */
#include "http_servers/json_session.h"
#include "http_servers/json_status.h"
#include "http_servers/json_text.h"
#include "zvn/json_prescan.h"

#include "platform/os.h"
#include "platform/sysinfo.h"

#include <algorithm>
#include <utility>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "zvn/HttpParms.h"
#include "zvn/context_manager.h"
#include "zvn/lp_http.h"
#include "zvn/race_points.h"
#include "zvn/threadpool_env.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

namespace {
// Null means that the steady clock is read; a function stored here replaces it for both the second
// and the millisecond clock below.
std::atomic<Session_Clock_f> sessionClock{nullptr};
} // namespace

void zvn_set_session_clock(Session_Clock_f clock) {
    sessionClock.store(clock);
}

int64_t zvn_session_clock() {
    if (Session_Clock_f clock = sessionClock.load())
        return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t zvn_session_clock_ms() {
    // A replaced clock counts whole seconds, so its milliseconds move in steps of 1000: a clock at
    // 7 reads as 7000 here.
    if (Session_Clock_f clock = sessionClock.load())
        return clock() * 1000;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ------------------------------------------------------------------ Session_t

Session_t::Session_t(Context_Manager_t* manager, uint64_t ownerId, const char* name) {
    init(manager, ownerId, name);
}

Session_t::~Session_t() = default;

// Serves the constructor and takeFromPool alike, so a session taken from a pool gets a new id and
// a new owner. It begins as running, which keeps idleSeconds at 0 and the collector away until its
// owner has released it.
void Session_t::init(Context_Manager_t* manager, uint64_t ownerId, const char* name) {
    id_ = nextId();
    name_ = name ? name : "";
    running_ = 1;
    ownerId_ = ownerId;
    contextManager_ = manager;
    activity_ = zvn_session_clock();
    pooled_ = false;
    setIdText();
}

uint64_t Session_t::nextId() {
    // Ids name sessions to whoever reaches the port: they must not be guessed.
    for (;;) {
        uint64_t value = 0;
        if (!platform::random_bytes(&value, sizeof value)) {
            // No kernel randomness: fall back on the library's own source.
            std::random_device device;
            value = (static_cast<uint64_t>(device()) << 32) ^ device();
        }
        // A value whose top four bits are zero is drawn again. Every id therefore prints as
        // sixteen hexadecimal digits, and none is 0, the value that idFromText returns for a text
        // it cannot read.
        if ((value >> 60) != 0)
            return value;
    }
}

// The text is made again along with the id, because notices name the session by idText_. It may be
// called only while the session is not listed, since the table is keyed by the id.
void Session_t::renewId() {
    id_ = nextId();
    setIdText();
}

void Session_t::setIdText() {
    std::snprintf(idText_, sizeof idText_, "%llX", static_cast<unsigned long long>(id()));
}

// The exchange from 0 to 1 lets one of several threads win. A loser changes nothing, so the
// owner's id stays that of the winner.
bool Session_t::tryAcquire(uint64_t ownerId) {
    int32_t expected = 0;
    if (!running_.compare_exchange_strong(expected, 1))
        return false;
    ownerId_ = ownerId;
    return true;
}

// The activity time is set before running_ drops to 0. idleSeconds reads them in the opposite
// order, so a session just released cannot be taken for one that has been idle since its previous
// event.
void Session_t::release() {
    activity_ = zvn_session_clock();
    ownerId_ = 0;
    running_ = 0;
}

// A running session counts as not idle however long its event takes, and a clock that has gone
// backwards gives 0 and not a huge unsigned number.
uint64_t Session_t::idleSeconds() const {
    if (running_.load() != 0)
        return 0;
    int64_t idle = zvn_session_clock() - activity_.load();
    return idle > 0 ? static_cast<uint64_t>(idle) : 0;
}

// Waits for the event in progress, unlike tryAcquire, which gives up. Once busy_ is held, running_
// is set without looking at its old value, so a session still marked as running by its creator can
// be locked too.
void Session_t::lock(uint64_t ownerId) {
    busy_.lock();
    ownerId_ = ownerId;
    running_ = 1;
}

bool Session_t::tryLock(uint64_t ownerId) {
    if (!busy_.try_lock())
        return false;
    ownerId_ = ownerId;
    running_ = 1;
    return true;
}

// The owner and the running mark are cleared while busy_ is still held. The other way round, this
// thread could wipe out the owner that the next thread has just entered.
void Session_t::unlock() {
    release();
    busy_.unlock();
}

// An unforced close succeeds only on a session that is not running, and it leaves the session
// marked as running. A second unforced close then fails until something releases the session, so
// two threads do not both remove it.
bool Session_t::close(bool force) {
    if (force)
        return true;
    return tryAcquire(ownerId_.load());
}

// ------------------------------------------------------------------ Session_Manager_t

Session_Manager_t::Session_Manager_t() = default;

Session_Manager_t::~Session_Manager_t() {
    // Runs again after a derived destructor has already stopped the manager; the timer is then
    // null and the table empty, so the second call finds nothing to do.
    Session_Manager_t::stop();
}

namespace {
// The holder of the sessions that addSession lists on this thread (see
// Session_Manager_t::Holder_Scope); null: nobody's.
thread_local const std::string* creatingHolder = nullptr;
} // namespace

// Scopes may nest: each one remembers the holder before it and puts it back at its end. Only the
// address is kept, so the string must outlive the scope, and sessions added on other threads are
// not counted against it.
Session_Manager_t::Holder_Scope::Holder_Scope(const std::string& holder)
    : previous_(creatingHolder) {
    creatingHolder = &holder;
}

Session_Manager_t::Holder_Scope::~Holder_Scope() {
    creatingHolder = previous_;
}

// Owns the session from its first line, so a refused session is deleted here and the caller must
// not touch its pointer after a null result. The bounds are checked and the session is listed
// under one exclusive lock; otherwise two threads could both take the last place.
Session_Ptr Session_Manager_t::addSession(Session_t* session) {
    Session_Ptr entry(session);
    const std::string holder = creatingHolder ? *creatingHolder : std::string();
    std::unique_lock<std::shared_mutex> table(tableLock_);
    // An empty holder is nobody's and has no share to exceed. With a share of 3, a holder that has
    // 3 sessions listed is refused its fourth until one of them is unlisted.
    const auto held = holder.empty() ? holders_.end() : holders_.find(holder);
    if (sessions_.size() >= maxSessions_.load() ||
        (held != holders_.end() && held->second >= maxSessionsPerHolder_.load())) {
        // Deleted outside the table lock.
        table.unlock();
        entry.reset();
        return nullptr;
    }
    ++required_;
    session->setPooled(pools_.count(session->name()) != 0);
    listLocked(entry, holder);
    return entry;
}

// The caller holds the table lock exclusively. The holder is kept in the session itself, so that
// unlistedLocked lowers the same count that was raised here, whichever thread removes the session.
void Session_Manager_t::listLocked(const Session_Ptr& session, const std::string& holder) {
    // Assigning over an id in use would drop the session already listed under it, so the newcomer
    // takes another id first.
    while (sessions_.count(session->id()) != 0)
        session->renewId();
    sessions_[session->id()] = session;
    session->setListed(true);
    session->holder_ = holder;
    if (!holder.empty())
        ++holders_[holder];
}

// Undoes the counting of listLocked but leaves the table entry to the caller. A holder's count is
// erased when it reaches 0, so holders that have gone leave nothing behind in the map.
void Session_Manager_t::unlistedLocked(Session_t& session) {
    session.setListed(false);
    if (session.holder_.empty())
        return;
    auto held = holders_.find(session.holder_);
    if (held != holders_.end() && --held->second == 0)
        holders_.erase(held);
    session.holder_.clear();
}

bool Session_Manager_t::freeSession(uint64_t id) {
    Session_Ptr removed;
    {
        std::unique_lock<std::shared_mutex> table(tableLock_);
        ++freed_;
        auto it = sessions_.find(id);
        if (it == sessions_.end())
            return false;
        // A session that is handling an event refuses to close. It then stays listed and the
        // caller gets false, so freeing it can be tried again later.
        if (!it->second->close(false))
            return false;
        removed = std::move(it->second);
        sessions_.erase(it);
        unlistedLocked(*removed);
        if (removed->isPooled()) {
            auto pool = pools_.find(removed->name());
            if (pool != pools_.end()) {
                // A pooled session is kept for takeFromPool instead of being deleted. The pool's
                // capacity is not looked at here; a collection pass trims what is above it.
                pool->second->sessions.push_back(std::move(removed));
                return true;
            }
        }
    }
    // The last reference (here or in a thread that still uses the session)
    // deletes it, outside the table lock.
    removed.reset();
    releaseFreeMemory(false);
    return true;
}

// The time of the last release is shared by every manager of the process. If it was 5000, a call
// at 5900 does nothing and one at 6000 goes on; passing now skips this wait.
void Session_Manager_t::releaseFreeMemory(bool now) {
    // At most once a second for the sessions that stop: giving memory back
    // walks the C library's heaps.
    static std::atomic<int64_t> last{0};
    const int64_t at = zvn_session_clock_ms();
    int64_t before = last.load();
    if (!now && at - before < 1000)
        return;
    // Of several threads that find the second over, the exchange lets one go on, and the others
    // leave the walk to it.
    if (!last.compare_exchange_strong(before, at) && !now)
        return;
    platform::release_free_memory();
}

// Returns false while a collector exists. One that failed to start is dropped again, so that a
// later call is not mistaken for a second start.
bool Session_Manager_t::start() {
    std::lock_guard<std::mutex> guard(timerLock_);
    if (collector_)
        return false;
    collector_ = std::make_unique<TimerThreadPool_t>(&Session_Manager_t::collectTimerCallback, this,
                                                     collectPeriod_);
    if (!collector_->start()) {
        collector_.reset();
        return false;
    }
    return true;
}

bool Session_Manager_t::collectTimerCallback(void* manager) {
    static_cast<Session_Manager_t*>(manager)->collectGarbage();
    return true;
}

// The timer is moved out under the lock and stopped after it. However long stopping takes, the
// lock is free meanwhile, and a second caller finds null and returns.
void Session_Manager_t::stopCollector() {
    std::unique_ptr<TimerThreadPool_t> timer;
    {
        std::lock_guard<std::mutex> guard(timerLock_);
        timer = std::move(collector_);
    }
    if (timer)
        timer->stop();
}

// Moves the sessions out of the table and the pools and releases them with the table lock free.
// Listed sessions go first in the order of their ids, then the pooled ones, which are appended
// after the sort.
void Session_Manager_t::emptyTable() {
    std::vector<Session_Ptr> sessions;
    {
        std::unique_lock<std::shared_mutex> table(tableLock_);
        for (auto& [id, session] : sessions_) {
            unlistedLocked(*session);
            sessions.push_back(std::move(session));
        }
        // The moves above have left null pointers in the map, so it must be emptied before the
        // lock is let go; getInfo, for one, follows each pointer.
        sessions_.clear();
        std::sort(sessions.begin(), sessions.end(),
                  [](const Session_Ptr& a, const Session_Ptr& b) { return a->id() < b->id(); });
        for (auto& [name, pool] : pools_)
            for (Session_Ptr& session : pool->sessions)
                sessions.push_back(std::move(session));
        pools_.clear();
    }
    for (Session_Ptr& session : sessions) {
        // Even a forced close fails while a JSON session handles an event, so this waits and tries
        // again each second. Shutdown lasts as long as the longest event still running.
        while (!session->close(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        session.reset();
    }
}

void Session_Manager_t::stop() {
    // No collection pass may run over sessions that are being released.
    stopCollector();
    emptyTable();
}

// A look at one moment that lets a caller refuse early with a proper answer. The place can be gone
// by the time a session is added, so addSession decides for itself.
bool Session_Manager_t::isFull() {
    std::shared_lock<std::shared_mutex> table(tableLock_);
    return sessions_.size() >= maxSessions_.load();
}

size_t Session_Manager_t::heldBy(const std::string& holder) {
    std::shared_lock<std::shared_mutex> table(tableLock_);
    auto held = holders_.find(holder);
    return held == holders_.end() ? 0 : held->second;
}

bool Session_Manager_t::holderFull(const std::string& holder) {
    return !holder.empty() && heldBy(holder) >= maxSessionsPerHolder_.load();
}

void Session_Manager_t::getInfo(std::string& out) {
    int idle = 0;
    int running = 0;
    size_t inUse = 0;
    {
        std::shared_lock<std::shared_mutex> table(tableLock_);
        inUse = sessions_.size();
        // Idle and running are told apart by the running mark alone, so a session that its creator
        // has not yet released counts as running.
        for (auto& [id, session] : sessions_) {
            if (session->isRunning())
                ++running;
            else
                ++idle;
        }
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "\n***      Session Manager Info      ***\nRequired          = %10ld\nIn use "
                  "(a+b)      = %10d\n  (a) Idle        = %10d\n  (b) Running     = %10d\nFreed  "
                  "           = %10ld\nGarbage collected = %10ld\n",
                  static_cast<long>(required_.load()), static_cast<int>(inUse), idle, running,
                  static_cast<long>(freed_.load()), static_cast<long>(collected_.load()));
    out += text;
}

Session_Ptr Session_Manager_t::findSession(uint64_t id) {
    std::shared_lock<std::shared_mutex> table(tableLock_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

Session_Ptr Session_Manager_t::findSession(const char* idText) {
    if (idText == nullptr)
        return nullptr;
    return findSession(idFromText(idText));
}

uint64_t Session_Manager_t::idFromText(const char* text) {
    // Reads what a hexadecimal stream extraction reads: blanks skipped, an
    // optional sign (a minus negates modulo 2^64), an optional "0x", then the
    // longest run of digits; no digits or an overflow read as 0.
    if (text == nullptr)
        return 0;
    const char* at = text;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r'))
        ++at;
    bool negative = false;
    // The sign is remembered and applied to the finished value: "-1" reads as FFFFFFFFFFFFFFFF.
    if (*at == '+' || *at == '-')
        negative = *at++ == '-';
    bool found = false;
    if (at[0] == '0') {
        found = true;
        ++at;
        if (*at == 'x' || *at == 'X')
            ++at;
    }
    uint64_t value = 0;
    for (;; ++at) {
        unsigned digit;
        const char c = *at;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        // Another digit shifts the value by four bits, so its top four bits must still be zero.
        // Sixteen F digits are read in full, because fifteen of them just equal this limit; a
        // seventeenth makes the result 0. Leading zeros do not count towards the sixteen.
        if (value > (UINT64_MAX >> 4))
            return 0;
        value = (value << 4) | digit;
        found = true;
    }
    if (!found)
        return 0;
    return negative ? 0 - value : value;
}

// A null result has two meanings, told apart through busy: 0 when no such session is listed, 1
// when it is listed but running. On success busy is not written, so a caller should not read it
// then.
Session_Ptr Session_Manager_t::acquireSession(uint64_t id, uint64_t ownerId, int* busy) {
    std::shared_lock<std::shared_mutex> table(tableLock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        if (busy)
            *busy = 0;
        return nullptr;
    }
    // The running mark is taken while the table is still locked. freeSession needs that lock
    // exclusively, so the session cannot be unlisted between being found and being acquired.
    if (it->second->tryAcquire(ownerId))
        return it->second;
    if (busy)
        *busy = 1;
    return nullptr;
}

Session_Ptr Session_Manager_t::acquireSession(const char* idText, uint64_t ownerId, int* busy) {
    if (idText == nullptr) {
        if (busy)
            *busy = 0;
        return nullptr;
    }
    return acquireSession(idFromText(idText), ownerId, busy);
}

// The capacity does not bound what freeSession puts into the pool, only how many sessions a
// collection pass leaves in it. Sessions are returned to a pool only if it existed under their
// name when they were added.
void Session_Manager_t::addPool(const char* name, uint64_t capacity) {
    if (capacity == 0 || name == nullptr)
        return;
    std::unique_lock<std::shared_mutex> table(tableLock_);
    pools_[name] = std::make_unique<Session_Pool_s>(capacity);
}

// Returns null when the pool is unknown or empty, and the caller then has to create a session
// itself. The one that has waited longest is taken from the front, while trimming removes from the
// back.
Session_Ptr Session_Manager_t::takeFromPool(Context_Manager_t* manager, uint64_t ownerId,
                                            const char* name) {
    if (name == nullptr)
        return nullptr;
    std::unique_lock<std::shared_mutex> table(tableLock_);
    auto pool = pools_.find(name);
    if (pool == pools_.end() || pool->second->sessions.empty())
        return nullptr;
    Session_Ptr session = std::move(pool->second->sessions.front());
    pool->second->sessions.erase(pool->second->sessions.begin());
    // The new id matters here: a browser that still knows the id of the session's former life no
    // longer reaches it.
    session->init(manager, ownerId, name);
    // init has just cleared this mark. Without setting it again, the next freeSession would delete
    // the session instead of returning it to its pool.
    session->setPooled(true);
    listLocked(session, std::string());
    return session;
}

size_t Session_Manager_t::count() {
    std::shared_lock<std::shared_mutex> table(tableLock_);
    return sessions_.size();
}

// Works in two steps: idle sessions are closed under the shared lock, where look-ups go on, and
// are then removed under the exclusive one. The collecting_ flag makes a pass that overlaps
// another return at once.
void Session_Manager_t::collectGarbage() {
    bool expected = false;
    if (!collecting_.compare_exchange_strong(expected, true))
        return;
    std::vector<uint64_t> picked;
    {
        std::shared_lock<std::shared_mutex> table(tableLock_);
        // These plain pointers hold no reference. They are good only while the shared lock keeps
        // the sessions in the table, which is why just the ids are carried on to the second step.
        std::vector<std::pair<uint64_t, Session_t*>> walk;
        walk.reserve(sessions_.size());
        for (auto& [id, session] : sessions_)
            walk.emplace_back(id, session.get());
        std::sort(walk.begin(), walk.end());
        for (auto& [id, session] : walk) {
            // A limit of 0 turns collection off. With a limit of 300, a session idle for 300
            // seconds stays and one idle for 301 goes. close comes last in the condition because
            // it acts: a JSON session posts its closing notice and empties its queue.
            if (idleLimit_ > 0 && session->idleSeconds() > idleLimit_ && session->close(false))
                picked.push_back(id);
        }
    }
    std::vector<Session_Ptr> doomed;
    {
        std::unique_lock<std::shared_mutex> table(tableLock_);
        for (auto& [name, pool] : pools_) {
            while (pool->sessions.size() > pool->capacity) {
                Session_Ptr session = std::move(pool->sessions.back());
                pool->sessions.pop_back();
                session->close(true);
                doomed.push_back(std::move(session));
            }
        }
        for (uint64_t id : picked) {
            // The table was unlocked between the two steps, so an id picked above may have left it
            // since.
            auto it = sessions_.find(id);
            if (it == sessions_.end())
                continue;
            ++collected_;
            unlistedLocked(*it->second);
            doomed.push_back(std::move(it->second));
            sessions_.erase(it);
        }
        collecting_ = false;
    }
    // Released outside the table lock: a destructor may post to connections.
    doomed.clear();
    // What the collected sessions held goes back to the system.
    releaseFreeMemory(true);
    ++passes_;
}

// ------------------------------------------------------------------ json_message_s

json_message_s::json_message_s(int code, int connectionKind, const char* jsonText)
    : code(code), connectionKind(connectionKind) {
    // A text that is refused leaves body null, which is how the caller learns of it; postText
    // tests for that before it adds the status. The size and nesting checks of the pre-scan come
    // before cJSON builds any tree.
    const char* text = jsonText ? jsonText : "";
    ZVN_JSON_Prescan_s scan;
    if (!zvn_json_prescan(text, std::strlen(text), &scan)) {
        zvn_report(true, ZVN_HERE, 2, -1, nullptr, 0,
                   "JSON - error, the message is refused, %s, size: %zu",
                   zvn_json_prescan_text(scan.result), std::strlen(text));
        return;
    }
    const char* end = nullptr;
    cJSON* parsed = cJSON_ParseWithLengthOpts(text, std::strlen(text), &end, false);
    if (parsed == nullptr || !cJSON_IsObject(parsed)) {
        // A syntax error is reported from the place where cJSON stopped. A text that parsed but is
        // no object, such as an array, has no such place and is reported from its start.
        const char* at = parsed == nullptr && end != nullptr ? end : text;
        cJSON_Delete(parsed);
        zvn_report(true, ZVN_HERE, 2, -1, nullptr, 0,
                   "JSON - error, the the message doesn't contains a valid JSON object, cJSON "
                   "error: '%s', message: %s",
                   at, text);
        return;
    }
    body = parsed;
}

json_message_s::~json_message_s() {
    cJSON_Delete(body);
}

// Swaps the tree for its text, so a queued message does not hold both. If printing fails, the tree
// stays, and writeMessage then sends the message from the tree.
bool json_message_s::printBody() {
    size_t length = 0;
    char* allocated = nullptr;
    const char* printed = json_print_answer(body, &length, &allocated);
    if (printed == nullptr)
        return false;
    // Copied before the free, as the printed text may lie in the allocated block.
    text.assign(printed, length);
    cJSON_free(allocated);
    cJSON_Delete(body);
    body = nullptr;
    return true;
}

uint64_t json_message_s::footprintNow() const {
    return printed() ? sizeof(json_message_s) + text.capacity() : footprintOf(body);
}

// Walks the tree with a stack of its own and not by recursion, so deep nesting cannot exhaust the
// thread's stack. For {"a":"xy"} it counts the message, two cJSON items, 2 bytes for the name and
// 3 for the value, each with its closing null.
uint64_t json_message_s::footprintOf(const cJSON* body) {
    uint64_t bytes = sizeof(json_message_s);
    // The thread's walk keeps its room from one message to the next.
    thread_local std::vector<const cJSON*> walk;
    walk.clear();
    if (body != nullptr)
        walk.push_back(body);
    while (!walk.empty()) {
        const cJSON* item = walk.back();
        walk.pop_back();
        bytes += sizeof(cJSON);
        if (item->string != nullptr)
            bytes += std::strlen(item->string) + 1;
        if (item->valuestring != nullptr)
            bytes += std::strlen(item->valuestring) + 1;
        // The root's own siblings are left out, since they are not part of this message.
        if (item != body && item->next != nullptr)
            walk.push_back(item->next);
        if (item->child != nullptr)
            walk.push_back(item->child);
    }
    return bytes;
}

// ------------------------------------------------------------------ JSON_Session

JSON_Session::JSON_Session(Context_Manager_t* manager, Session_Manager_t* sessionManager,
                           uint64_t ownerId, const char* name, HTTP_Status_t* status)
    : Session_t(manager, ownerId, name), status_(status), sessionManager_(sessionManager) {
    // Under another kind of manager there is no shared total, and the session's own bounds are the
    // only ones. The total's bound is read once here, so a later change does not reach sessions
    // that already exist.
    if (auto* json = dynamic_cast<JSON_Session_Manager*>(sessionManager)) {
        totalQueued_ = json->queuedBytesCounter();
        totalQueuedBound_ = json->maxQueuedBytesTotal();
    }
}

// Takes what is still queued or held off the shared total. Otherwise a deleted session would go on
// using up room that other sessions need.
JSON_Session::~JSON_Session() {
    std::lock_guard<std::mutex> queue(queueLock_);
    clearQueued();
}

// The caller holds queueLock_. The footprint is measured once and kept in the message, so
// popQueued takes off exactly what was added, even if the message would measure differently by
// then.
void JSON_Session::pushQueued(std::unique_ptr<json_message_s> message) {
    if (message->footprint == 0)
        message->footprint = message->footprintNow();
    queuedBytes_ += message->footprint;
    if (totalQueued_)
        *totalQueued_ += message->footprint;
    queue_.push_back(std::move(message));
}

// The caller holds queueLock_ and has made sure that the queue is not empty.
std::unique_ptr<json_message_s> JSON_Session::popQueued() {
    std::unique_ptr<json_message_s> message = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= message->footprint;
    if (totalQueued_)
        *totalQueued_ -= message->footprint;
    // The browser takes its answers again: a later refusal is told anew.
    overflowed_ = false;
    return message;
}

// The caller holds queueLock_. The shared total is lowered before queuedBytes_ is zeroed, as that
// is the amount to take off.
void JSON_Session::clearQueued() {
    if (totalQueued_)
        *totalQueued_ -= queuedBytes_;
    queuedBytes_ = 0;
    queue_.clear();
    // No answer is awaited any more either.
    giveBack(reserved_);
    admitted_ = 0;
    awaited_.clear();
}

// reserved_ is the sum of admitted_, the room of the request being handled, and the entries of
// awaited_, the rooms of requests whose answers are still to come. Whoever changes one side has to
// change the other under the same queueLock_.
void JSON_Session::hold(uint64_t bytes) {
    reserved_ += bytes;
    if (totalQueued_)
        *totalQueued_ += bytes;
}

void JSON_Session::giveBack(uint64_t bytes) {
    reserved_ -= bytes;
    if (totalQueued_)
        *totalQueued_ -= bytes;
}

// The request being handled comes first, then the oldest one still awaiting its answer. With
// neither, the result is 0 and the answer has to fit into what is free.
uint64_t JSON_Session::roomForAnswer() const {
    if (admitted_ != 0)
        return admitted_;
    return awaited_.empty() ? 0 : awaited_.front();
}

// Makes the same choice as roomForAnswer. Both run under one hold of queueLock_ in enqueueLocked,
// so the room given back is the room that was measured.
void JSON_Session::takeRoomForAnswer() {
    if (admitted_ != 0) {
        giveBack(admitted_);
        admitted_ = 0;
    } else if (!awaited_.empty()) {
        giveBack(awaited_.front());
        awaited_.pop_front();
    }
}

// Leaves admitted_ alone: that room belongs to a request still being handled, and dispatchRequest
// settles it afterwards.
void JSON_Session::dropAwaitedAnswers() {
    std::lock_guard<std::mutex> queue(queueLock_);
    while (!awaited_.empty()) {
        giveBack(awaited_.front());
        awaited_.pop_front();
    }
    awaited_.clear();
}

uint64_t JSON_Session::reservedBytes() {
    std::lock_guard<std::mutex> queue(queueLock_);
    return reserved_;
}

// messages already includes the one to be added, and room is what the answer replaces. With a
// bound of 1000, 600 queued, 300 reserved and a room of 300, an answer of 400 fits and one of 401
// does not. Each sum is compared with its bound before being subtracted from it, so the unsigned
// difference cannot wrap.
bool JSON_Session::beyondBounds(size_t messages, uint64_t more, uint64_t room) const {
    const uint64_t bytes = queuedBytes_ + reserved_ - room;
    if (messages > maxQueuedMessages_ || bytes > maxQueuedBytes_ || more > maxQueuedBytes_ - bytes)
        return true;
    if (!totalQueued_)
        return false;
    // The room is counted in the total as well.
    const uint64_t all = totalQueued_->load();
    // Other sessions change the total without this session's lock, so the subtraction is kept from
    // going below 0.
    const uint64_t total = all > room ? all - room : 0;
    return total > totalQueuedBound_ || more > totalQueuedBound_ - total;
}

// Only a look, which holds nothing. dispatchRequest checks again and takes the room in the same
// step.
bool JSON_Session::queueFull(uint64_t requestBytes) {
    std::lock_guard<std::mutex> queue(queueLock_);
    return overflowed_ || beyondBounds(queue_.size() + 1, requestBytes);
}

// Lower bounds drop nothing that is already queued; new answers are refused until polls have
// brought the queue below them.
void JSON_Session::setQueueBounds(size_t messages, uint64_t bytes) {
    std::lock_guard<std::mutex> queue(queueLock_);
    maxQueuedMessages_ = messages;
    maxQueuedBytes_ = bytes;
}

uint64_t JSON_Session::queuedBytes() {
    std::lock_guard<std::mutex> queue(queueLock_);
    return queuedBytes_;
}

// postMessage calls this with writeLock_ held. On false the message is still the caller's and the
// room held for it is untouched. An unbounded message takes no room, so a notice does not use up
// the place of an awaited answer.
bool JSON_Session::enqueueLocked(std::unique_ptr<json_message_s>& message, bool bounded) {
    if (message->footprint == 0)
        message->footprint = message->footprintNow();
    std::lock_guard<std::mutex> queue(queueLock_);
    if (bounded) {
        // The answer takes the place of the room held for it.
        const uint64_t room = roomForAnswer();
        if (beyondBounds(queue_.size() + 1, message->footprint, room))
            return false;
        takeRoomForAnswer();
    }
    pushQueued(std::move(message));
    return true;
}

// Brings the session back to the state before its first poll. writeLock_ is held throughout, so no
// message is written or queued while the poll fields change.
void JSON_Session::reset() {
    std::lock_guard<std::mutex> write(writeLock_);
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        clearQueued();
        overflowed_ = false;
    }
    pollPending_ = false;
    pollStarted_ = false;
    stopped_ = false;
    pollContextId_ = 0;
}

uint64_t JSON_Session::pollSeconds() const {
    if (!pollStarted_.load())
        return 0;
    // Whole seconds that have passed: a poll that began late in a second is
    // not due at the next tick of a clock that counts in seconds.
    int64_t ms = zvn_session_clock_ms() - pollTime_.load();
    // Rounded down: after 1999 milliseconds the poll has waited 1 second.
    return ms > 0 ? static_cast<uint64_t>(ms / 1000) : 0;
}

bool JSON_Session::isQueueEmpty() {
    std::lock_guard<std::mutex> queue(queueLock_);
    return queue_.empty();
}

size_t JSON_Session::queuedCount() {
    std::lock_guard<std::mutex> queue(queueLock_);
    return queue_.size();
}

void JSON_Session::dispatchMessage(uint64_t ownerId, cJSON* request) {
    dispatchMessage(ownerId, request, JSON_Request_Source_s{});
}

// The source is kept just for the length of the hook and then cleared, so that one request's
// source is not seen by a later event of the session.
void JSON_Session::dispatchMessage(uint64_t ownerId, cJSON* request,
                                   const JSON_Request_Source_s& source) {
    lock(ownerId);
    requestSource_ = source;
    OnBrowserMessage(request);
    requestSource_ = JSON_Request_Source_s{};
    unlock();
}

void JSON_Session::dispatchMessage(uint64_t ownerId, cJSON* request,
                                   const JSON_Request_Source_Reader& reader) {
    lock(ownerId);
    handBrowserMessage(request, reader);
    unlock();
}

// Stores the address of the caller's reader, and the source is read only if the hook asks for it.
// requestSource sets the pointer to null when it reads, so a null afterwards means that there is a
// copy to clear.
void JSON_Session::handBrowserMessage(cJSON* request, const JSON_Request_Source_Reader& reader) {
    sourceReader_ = &reader;
    OnBrowserMessage(request);
    if (sourceReader_ == nullptr)
        requestSource_ = JSON_Request_Source_s{};
    sourceReader_ = nullptr;
}

// Returns false, without having called the hook, when the queue has no room for an answer.
// Otherwise the room is held before the request is handed over, so the answer to an admitted
// request has a place kept for it.
bool JSON_Session::dispatchRequest(uint64_t ownerId, cJSON* request, uint64_t requestBytes,
                                   const JSON_Request_Source_Reader& reader) {
    zvn_race_point(ZVN_RACE_SESSION_REQUEST_ARRIVING, id());
    lock(ownerId);
    {
        // Checked and held at once: two requests that arrive together cannot
        // both take the last room. After a refused answer the agent
        // connection may have ended with it: nothing is taken until the
        // browser has taken a message.
        std::lock_guard<std::mutex> queue(queueLock_);
        const uint64_t room = requestRoom(requestBytes);
        if (overflowed_ || beyondBounds(queue_.size() + 1, room)) {
            unlock();
            return false;
        }
        hold(room);
        admitted_ = room;
    }
    awaitingAnswer_ = false;
    handBrowserMessage(request, reader);
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        // Still set when the hook posted no bounded message that used the room. If awaitingAnswer_
        // was set during the hook, the room is kept for the answer to come; otherwise it is given
        // back. For example, with 4096 held, an answer of 500 posted in the hook has already
        // turned that reservation into 500 queued bytes.
        if (admitted_ != 0) {
            if (awaitingAnswer_)
                awaited_.push_back(admitted_);
            else
                giveBack(admitted_);
            admitted_ = 0;
        }
    }
    awaitingAnswer_ = false;
    unlock();
    return true;
}

const JSON_Request_Source_s& JSON_Session::requestSource() const {
    if (const JSON_Request_Source_Reader* reader = sourceReader_) {
        // Cleared before the reading, so the reader is asked once for a request and later calls
        // return the kept copy. The reference holds good until the hook returns.
        sourceReader_ = nullptr;
        reader->readSource(requestSource_);
    }
    return requestSource_;
}

void JSON_Session::dispatchReadError(uint64_t ownerId, const char* text, size_t length) {
    lock(ownerId);
    OnBrowserReadError(text, length);
    unlock();
}

void JSON_Session::dispatchWriteDone(uint64_t ownerId, const char* data, size_t size) {
    lock(ownerId);
    OnBrowserWriteDone(data, size);
    unlock();
}

void JSON_Session::dispatchWriteError(uint64_t ownerId, const char* data, size_t size,
                                      const char* text, size_t length) {
    lock(ownerId);
    OnBrowserWriteError(text, length);
    unlock();
}

void JSON_Session::stop(uint64_t ownerId, bool flag) {
    // A quick way out that does not wait for busy_. The test is repeated under the lock, since
    // another thread may have stopped the session meanwhile, and OnStop must run once.
    if (stopped_.load())
        return;
    lock(ownerId);
    if (!stopped_.load()) {
        OnStop(flag);
        // Has to come before stopped_ is set, because postMessage drops whatever is posted to a
        // stopped session.
        postCloseNotice(false);
        stopped_ = true;
    }
    unlock();
}

// ------------------------------------------------------------------ the poll road

bool JSON_Poll_Connection::notifyPoll(Context_Manager_t* manager, uint64_t contextId,
                                      uint64_t sessionId, bool notice) {
    // Context id 0 stands for no poll attached.
    if (manager == nullptr || contextId == 0)
        return false;
    // The event runs later, so it carries the session's id by value and no pointer to a session
    // that may be gone by then.
    return manager->submitEvent(contextId, 0, [sessionId, notice](Context_t* c, Handle_s*) {
        // The id may name another kind of context by now.
        auto* connection = dynamic_cast<JSON_Poll_Connection*>(c);
        return connection ? connection->OnPollEvent(sessionId, notice) : EVALUATE_WAIT;
    });
}

bool JSON_Poll_Connection::notifyDisplacedPoll(Context_Manager_t* manager, uint64_t contextId,
                                               uint64_t sessionId) {
    if (manager == nullptr || contextId == 0)
        return false;
    return manager->submitEvent(contextId, 0, [sessionId](Context_t* c, Handle_s*) {
        auto* connection = dynamic_cast<JSON_Poll_Connection*>(c);
        return connection ? connection->OnDisplacedPoll(sessionId) : EVALUATE_WAIT;
    });
}

// Registers the connection as the one that waits, then answers it from the queue if something is
// there. With an empty queue it returns true and the poll stays open, until postMessage or the
// sweep sends it an event.
bool JSON_Session::attachPoll(JSON_Poll_Connection* connection) {
    uint64_t displaced = 0;
    {
        std::lock_guard<std::mutex> write(writeLock_);
        // A poll of another connection that still waits is answered at once:
        // only one poll of a session waits for its messages.
        if (pollPending_.load() && pollContextId_.load() != 0 &&
            pollContextId_.load() != connection->pollConnectionId())
            displaced = pollContextId_.load();
        pollContextId_ = connection->pollConnectionId();
        pollTime_ = zvn_session_clock_ms();
        pollStarted_ = true;
        pollPending_ = true;
    }
    // Sent once writeLock_ is free, because the displaced connection's answer takes that lock
    // itself.
    if (displaced != 0)
        JSON_Poll_Connection::notifyDisplacedPoll(contextManager_, displaced, id());
    if (isQueueEmpty())
        return true;
    return writeMessage(connection);
}

// The notice goes straight to the old connection and past the queue, where the new poll would have
// taken it. pollPending_ stays as it is, since it now speaks for the new poll.
void JSON_Session::answerDisplacedPoll(JSON_Poll_Connection* connection) {
    std::unique_ptr<json_message_s> notice =
        makeStatusMessage(JSON_SESSION_POLLING, CONNECTION_KEEP_ALIVE, idText_);
    std::lock_guard<std::mutex> write(writeLock_);
    // The connection polls for this session no more (it cannot poll again
    // before its poll has been answered).
    if (connection->pollConnectionId() == pollContextId_.load())
        return;
    connection->writeJSON(notice->code, notice->connectionKind, notice->body);
}

void JSON_Session::pollTimedOut() {
    if (stopped_.load())
        return;
    // Only tried: a session that handles an event is swept again next time.
    // The sweep is not an event of the session, so its activity time stays.
    if (!busy_.try_lock())
        return;
    uint64_t contextId = pollContextId_.load();
    // Only asks the polling connection to act and writes nothing here. Things can change before
    // that event runs, so pushPollNotice tests them again.
    if (pollPending_.load() && isQueueEmpty() && contextId != 0)
        JSON_Poll_Connection::notifyPoll(contextManager_, contextId, id(), true);
    busy_.unlock();
}

// Runs in the polling connection's event. If a message has been queued since the sweep, nothing is
// added: the poll is to be answered with that message, for which postMessage has sent its own
// event.
void JSON_Session::pushPollNotice(JSON_Poll_Connection* connection) {
    bool queued = false;
    {
        std::lock_guard<std::mutex> write(writeLock_);
        if (!pollPending_.load() || pollContextId_.load() != connection->pollConnectionId())
            return;
        std::lock_guard<std::mutex> queue(queueLock_);
        if (queue_.empty()) {
            // Queued directly and not through postMessage, which would take writeLock_ a second
            // time and send this connection another event.
            pushQueued(makeStatusMessage(JSON_SESSION_POLLING, CONNECTION_KEEP_ALIVE, idText_));
            queued = true;
        }
    }
    if (queued)
        writeMessage(connection);
}

std::unique_ptr<json_message_s> JSON_Session::makeStatusMessageV(int code, int connectionKind,
                                                                 va_list args) {
    const HTTP_SD_s* sd = status_ ? status_->get(code) : nullptr;
    // Formatted as into a 20480-byte buffer, in one of this thread's that the
    // description is copied out of at once.
    thread_local std::vector<char> description;
    if (description.empty())
        description.resize(20480);
    // Clears what the previous message on this thread left in the buffer, for a code without a
    // description prints nothing into it.
    description[0] = '\0';
    if (sd && sd->description)
        std::vsnprintf(description.data(), description.size(), sd->description, args);
    cJSON* body = cJSON_CreateObject();
    // The description may echo texts of the request: JSON texts are UTF-8.
    json_add_status(body, code, platform::valid_utf8(description.data()).c_str());
    return std::make_unique<json_message_s>(code, connectionKind, body);
}

std::unique_ptr<json_message_s> JSON_Session::makeStatusMessage(int code, int connectionKind, ...) {
    va_list args;
    va_start(args, connectionKind);
    std::unique_ptr<json_message_s> message = makeStatusMessageV(code, connectionKind, args);
    va_end(args);
    return message;
}

bool JSON_Session::postMessage(std::unique_ptr<json_message_s> message) {
    // The session's own notices pass the bounds; answers do not.
    const bool notice =
        message->code >= JSON_INVALID_SESSION && message->code <= JSON_SESSION_FINALIZED;
    return postMessage(std::move(message), !notice);
}

// False does not mean that the message is lost: it is also returned when the message was queued
// but no poll waits for it. True means that the session has stopped or that the polling
// connection's event was submitted.
bool JSON_Session::postMessage(std::unique_ptr<json_message_s> message, bool bounded) {
    // A stopped session drops the message.
    if (stopped_.load())
        return true;
    // Printed here, where its tree was just built: the polling connection,
    // often on another thread, then writes one text.
    message->printBody();
    uint64_t contextId = 0;
    bool refused = false;
    {
        // Under the write lock, so that a poll that attaches meanwhile either
        // sees this message in the queue or is seen pending here.
        std::lock_guard<std::mutex> write(writeLock_);
        refused = !enqueueLocked(message, bounded);
        if (!refused && pollPending_.load())
            contextId = pollContextId_.load();
    }
    if (refused) {
        message.reset();
        bool first = false;
        {
            // The hook runs for the first refusal only; popQueued and reset clear the mark, after
            // which a refusal is told again. Meanwhile queueFull reports the session as full even
            // if bytes are free.
            std::lock_guard<std::mutex> queue(queueLock_);
            first = !overflowed_;
            overflowed_ = true;
        }
        if (first)
            OnQueueOverflow();
        return false;
    }
    if (contextId == 0)
        return false;
    // The answer is written by the polling connection's own event, never from
    // this thread.
    return JSON_Poll_Connection::notifyPoll(contextManager_, contextId, id(), false);
}

const char* JSON_Session::statusDescription(int code) const {
    const HTTP_SD_s* sd = status_ ? status_->get(code) : nullptr;
    return sd ? sd->description : nullptr;
}

// Takes over body, which the message deletes, so the caller must not use or free it afterwards.
// The description goes in as it stands in the table, without its format being filled in.
std::unique_ptr<json_message_s> JSON_Session::makeObjectMessage(int code, const char* text,
                                                                cJSON* body) {
    if (body == nullptr)
        body = cJSON_CreateObject();
    if (text != nullptr)
        cJSON_AddStringToObject(body, "message", text);
    json_add_status(body, code, statusDescription(code));
    return std::make_unique<json_message_s>(code, CONNECTION_KEEP_ALIVE, body);
}

bool JSON_Session::postObject(int code, const char* text, cJSON* body) {
    return postMessage(makeObjectMessage(code, text, body));
}

// Passes the bounds whatever its code, while postObject is bounded unless the code is one of the
// session's own.
void JSON_Session::postNotice(int code, const char* text, cJSON* body) {
    postMessage(makeObjectMessage(code, text, body), false);
}

void JSON_Session::OnQueueOverflow() {
    cJSON* notice = cJSON_CreateObject();
    cJSON_AddNumberToObject(notice, "conCode", 2);
    cJSON_AddNumberToObject(notice, "retCode", kQueueFullRetCode);
    cJSON_AddStringToObject(notice, "message",
                            "the session's queue of answers is full, an answer was refused; "
                            "poll for the queued answers before sending more requests");
    // Must be posted as a notice: 200 is not a session code, so postObject would measure it
    // against the full queue and refuse it too. It waits behind the answers already queued.
    postNotice(200, nullptr, notice);
}

bool JSON_Session::postStatus(int code, ...) {
    va_list args;
    va_start(args, code);
    std::unique_ptr<json_message_s> message = makeStatusMessageV(code, CONNECTION_KEEP_ALIVE, args);
    va_end(args);
    return postMessage(std::move(message));
}

// A text that is no JSON object gives false and queues nothing. As with postMessage, false can
// also mean that no poll was waiting.
bool JSON_Session::postText(int code, const char* jsonText) {
    auto message = std::make_unique<json_message_s>(code, CONNECTION_KEEP_ALIVE, jsonText);
    if (message->body == nullptr)
        return false;
    json_add_status(message->body, code, statusDescription(code));
    return postMessage(std::move(message));
}

void JSON_Session::postCloseNotice(bool byCollector) {
    postMessage(makeStatusMessage(JSON_SESSION_FINALIZED, CONNECTION_KEEP_ALIVE, idText_,
                                  byCollector ? "has been closed by garbage collector"
                                              : "was gracefully stopped"));
}

// Answers one poll with one message. writeLock_ is held through the write, so two threads cannot
// both answer the same poll; a caller that comes second finds it no longer pending and returns
// true.
bool JSON_Session::writeMessage(JSON_Poll_Connection* connection) {
    std::lock_guard<std::mutex> write(writeLock_);
    if (!pollPending_.load())
        return true;
    if (connection == nullptr) {
        zvn_report(true, ZVN_HERE, 2, -3, nullptr, 0,
                   "error, it is impossible to write message because context is null");
        return false;
    }
    // Only the polling connection answers its poll.
    if (connection->pollConnectionId() != pollContextId_.load())
        return true;
    std::unique_ptr<json_message_s> message;
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        if (queue_.empty()) {
            zvn_report(true, ZVN_HERE, 2, -4, nullptr, 0,
                       "logical error, it is impossible to write message to browser because "
                       "there isn't message on messages vector");
            return false;
        }
        message = popQueued();
    }
    // Cleared before the write, so messages posted from now on wait for the next poll. The message
    // has left the queue and is not put back if the write fails.
    pollPending_ = false;
    bool written =
        message->printed()
            ? connection->writeJSONText(message->code, message->connectionKind, message->text)
            : connection->writeJSON(message->code, message->connectionKind, message->body);
    // A failed write is told to the session only for answers, not for its own notices. The hook
    // then runs with writeLock_ held, so it must not post a message.
    if (written)
        pollTime_ = zvn_session_clock_ms();
    else if (message->code > JSON_SESSION_FINALIZED)
        OnBrowserWriteError(connection->errorText(), connection->errorLength());
    return written;
}

void JSON_Session::clearMessages(bool noWait) {
    if (!noWait) {
        // Allows one second for each message queued at the start, so three messages wait at most
        // about three seconds, and less if polls empty the queue sooner. Polls can do so
        // meanwhile, since writeMessage does not need busy_.
        size_t waits = queuedCount();
        for (size_t i = 0; i < waits && !isQueueEmpty(); ++i)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::lock_guard<std::mutex> queue(queueLock_);
    clearQueued();
}

bool JSON_Session::close(bool force) {
    // Locks busy_ directly and not through tryLock, which would set the running mark and so make
    // the unforced Session_t::close below fail every time.
    if (!busy_.try_lock())
        return false;
    // Posted before the queue is cleared, so that in an unforced close a waiting browser has time
    // to fetch the notice.
    if (!stopped_.load())
        postCloseNotice(true);
    clearMessages(force);
    bool result = Session_t::close(force);
    busy_.unlock();
    return result;
}

// ------------------------------------------------------------------ JSON_Session_Manager

JSON_Session_Manager::JSON_Session_Manager(uint64_t pollTimeoutSeconds)
    : pollTimeout_(pollTimeoutSeconds) {}

JSON_Session_Manager::~JSON_Session_Manager() {
    JSON_Session_Manager::stop();
}

bool JSON_Session_Manager::start() {
    if (!Session_Manager_t::start())
        return false;
    // Requests and answers of megabytes come and go: their blocks go back to
    // the system when they do, not to the heaps of the threads that had them.
    platform::return_large_blocks();
    std::lock_guard<std::mutex> guard(pollTimerLock_);
    if (pollTimer_)
        return false;
    pollTimer_ =
        std::make_unique<TimerThreadPool_t>(&JSON_Session_Manager::pollTimerCallback, this, 1);
    // When the poll timer cannot start, the collector that the base class has started is stopped
    // as well. The manager is then wholly stopped, and start can be called again.
    if (!pollTimer_->start()) {
        pollTimer_.reset();
        stopCollector();
        return false;
    }
    return true;
}

bool JSON_Session_Manager::pollTimerCallback(void* manager) {
    static_cast<JSON_Session_Manager*>(manager)->checkPolls();
    return true;
}

// The poll timer goes first, then the base class stops the collector and empties the table.
void JSON_Session_Manager::stop() {
    std::unique_ptr<TimerThreadPool_t> timer;
    {
        std::lock_guard<std::mutex> guard(pollTimerLock_);
        timer = std::move(pollTimer_);
    }
    if (timer)
        timer->stop();
    Session_Manager_t::stop();
}

JSON_Session_Ptr JSON_Session_Manager::findJSONSession(uint64_t id) {
    Session_Ptr found = findSession(id);
    // The reference found is handed on as it is, not taken a second time.
    auto* session = dynamic_cast<JSON_Session*>(found.get());
    // The new pointer shares the reference count of the one found and points to the JSON session
    // in it. A session of another kind gives null, and its reference is dropped on return.
    return session ? JSON_Session_Ptr(std::move(found), session) : nullptr;
}

// Gathers the overdue polls under the shared table lock and handles them after it. The references
// in due keep the sessions alive meanwhile, even if they are freed from the table. An overlapping
// sweep returns at once.
void JSON_Session_Manager::checkPolls() {
    bool expected = false;
    if (!sweeping_.compare_exchange_strong(expected, true))
        return;
    std::vector<JSON_Session_Ptr> due;
    {
        std::shared_lock<std::shared_mutex> table(tableLock_);
        for (auto& [id, session] : sessions_) {
            auto* json = dynamic_cast<JSON_Session*>(session.get());
            // With a timeout of 30, a poll is due once 30 whole seconds have passed; at 29999
            // milliseconds it still waits.
            if (json && json->isPollPending() && json->pollSeconds() >= pollTimeout_)
                due.push_back(std::static_pointer_cast<JSON_Session>(session));
        }
    }
    std::sort(due.begin(), due.end(), [](const JSON_Session_Ptr& a, const JSON_Session_Ptr& b) {
        return a->id() < b->id();
    });
    for (JSON_Session_Ptr& session : due)
        session->pollTimedOut();
    // The references are dropped before the flag is cleared. This may be the last reference to a
    // session that was freed during the sweep, which is then deleted here, outside the table lock.
    due.clear();
    sweeping_ = false;
    ++sweeps_;
}
