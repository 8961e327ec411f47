// Server-side sessions of the JSON session server.
//
// Session_t is one browser session: a random 64-bit id and its hexadecimal
// text, a name, a busy lock with an owner, and the time of its last activity.
// Session_Manager_t owns the sessions (reference-counted, so a session that a
// thread has looked up stays alive until that thread lets go of it), finds them
// by id or id text and deletes idle ones from a periodic collector.
//
// JSON_Session adds the queue of messages waiting for the browser and the
// state of its pending long poll; JSON_Session_Manager adds the one-second
// sweep that answers polls that waited too long, and the factory through which
// the browser's context creates sessions.
//
// Lock order: a context's lock, then a session's busy lock, then its write
// lock, then its queue lock. The session table lock is never held while a
// busy lock is waited for.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <cjson/cJSON.h>

#include "zvn/fifo_queue.h"
#include "zvn/super_context.h"

class Context_Manager_t;
class HTTP_Status_t;
class TimerThreadPool_t;

// The codes of the session protocol's own answers.
enum JSON_Status_e : int32_t {
    JSON_INVALID_SESSION = 90,
    JSON_STARTED = 91,
    JSON_REQUEST = 92,
    JSON_STOP_AND_CLOSE = 93,
    JSON_SESSION_POLLING = 94,
    JSON_SESSION_MISSING = 95,
    JSON_INVALID_SESSION_FIELD = 96,
    JSON_MISSING_ACTION = 97,
    JSON_INVALID_ACTION = 98,
    JSON_SESSION_FINALIZED = 99,
};

// The browser connection that answers a session's poll, as the session sees
// it (the connection's JSON context is one). The session has the polling
// connection answer on that connection's own event road, never from the
// thread that queued the message: the context is looked up by id, locked and
// checked again.
class JSON_Poll_Connection {
public:
    // The id of the connection's context.
    virtual uint64_t pollConnectionId() const = 0;
    // Writes one answer to the browser; false when it failed (errorText and
    // errorLength then tell why).
    virtual bool writeJSON(int code, int connectionKind, cJSON* body) = 0;
    // The same with the body printed already (json_print_answer).
    virtual bool writeJSONText(int code, int connectionKind, const std::string& text) = 0;
    virtual const char* errorText() const = 0;
    virtual uint64_t errorLength() const = 0;
    // On this connection's event road for a session's poll: the 94 notice
    // (notice) or the oldest queued message.
    virtual Context_Evaluate_e OnPollEvent(uint64_t sessionId, bool notice) = 0;
    // On this connection's event road when another poll displaced its own.
    virtual Context_Evaluate_e OnDisplacedPoll(uint64_t sessionId) = 0;

    // Has the poll of the session answered on the polling connection's own
    // event road: the 94 notice when notice is set, else the oldest queued
    // message. False when the event could not be queued.
    static bool notifyPoll(Context_Manager_t* manager, uint64_t contextId, uint64_t sessionId,
                           bool notice);
    // Has a poll that another poll of its session displaced answered with the
    // 94 notice at once, on the displaced connection's own event road. False
    // when the event could not be queued.
    static bool notifyDisplacedPoll(Context_Manager_t* manager, uint64_t contextId,
                                    uint64_t sessionId);

protected:
    ~JSON_Poll_Connection() = default;
};

// Whole seconds of a monotonic clock: activity and poll times are measured on
// it, so a step of the wall clock neither collects sessions nor answers polls.
int64_t zvn_session_clock();
// Puts another source of seconds behind zvn_session_clock (a test holds the
// time still or moves it by hand); nullptr puts the monotonic clock back.
using Session_Clock_f = int64_t (*)();
void zvn_set_session_clock(Session_Clock_f clock);
// The same clock in milliseconds (a held clock's seconds times 1000).
int64_t zvn_session_clock_ms();

class Session_t {
public:
    Session_t(Context_Manager_t* manager, uint64_t ownerId, const char* name);
    virtual ~Session_t();
    Session_t(const Session_t&) = delete;
    Session_t& operator=(const Session_t&) = delete;

    // With force, true at once; otherwise succeeds only when nobody holds the
    // session, and then leaves it marked running.
    virtual bool close(bool force);
    virtual int reserved() = 0;

    // A new id, name, owner (running for it), manager and activity time.
    void init(Context_Manager_t* manager, uint64_t ownerId, const char* name);
    // A random id: never 0, its top hexadecimal digit never 0 (16 digits).
    static uint64_t nextId();

    uint64_t id() const { return id_.load(std::memory_order_relaxed); }
    const char* idText() const { return idText_; }
    const std::string& name() const { return name_; }
    bool isRunning() const { return running_.load() != 0; }
    void setPooled(bool pooled) { pooled_ = pooled; }
    bool isPooled() const { return pooled_; }
    // Whether the session is in its manager's table, under its id (set by the
    // manager, under the table lock, as it enters and leaves it).
    void setListed(bool listed) { listed_.store(listed, std::memory_order_release); }
    bool isListed() const { return listed_.load(std::memory_order_acquire); }
    uint64_t ownerId() const { return ownerId_.load(); }
    Context_Manager_t* contextManager() const { return contextManager_; }

    bool tryAcquire(uint64_t ownerId);
    void release();
    // 0 while running; else the whole seconds since the last release.
    uint64_t idleSeconds() const;
    // The busy lock: every event a session handles runs between lock and unlock.
    void lock(uint64_t ownerId);
    bool tryLock(uint64_t ownerId);
    void unlock();

    // For the manager: a new id when the drawn one is in use already.
    void renewId();
    // For tests: moves the last activity back by seconds.
    void ageActivity(int64_t seconds) { activity_ -= seconds; }

protected:
    void setIdText();

    std::atomic<int64_t> activity_{0};
    char idText_[24] = {0};
    std::string name_;
    std::mutex busy_;
    std::atomic<int32_t> running_{0};
    std::atomic<uint64_t> ownerId_{0};
    bool pooled_ = false;
    Context_Manager_t* contextManager_ = nullptr;
    // Atomic: a connection that keeps the session it found last reads it
    // without the table lock (see isListed).
    std::atomic<uint64_t> id_{0};
    std::atomic<bool> listed_{false};

private:
    friend class Session_Manager_t;
    // Who asked for the session, as its manager counts it against that one's
    // share (empty: nobody's); set by the manager under its table lock.
    std::string holder_;
};

using Session_Ptr = std::shared_ptr<Session_t>;

struct Session_Pool_s {
    explicit Session_Pool_s(uint64_t capacity) : capacity(capacity) {
        sessions.reserve(static_cast<size_t>(capacity * 5));
    }
    uint64_t capacity;
    std::vector<Session_Ptr> sessions;
};

class Session_Manager_t {
public:
    Session_Manager_t();
    virtual ~Session_Manager_t();
    Session_Manager_t(const Session_Manager_t&) = delete;
    Session_Manager_t& operator=(const Session_Manager_t&) = delete;

    // Takes the session over; it enters the table under an id that no session
    // in the table has.
    virtual Session_Ptr addSession(Session_t* session);
    virtual bool freeSession(uint64_t id);
    virtual bool start();
    // Stops the collector (waiting for a pass that runs), then closes and
    // releases every session.
    virtual void stop();
    virtual void getInfo(std::string& out);

    Session_Ptr findSession(uint64_t id);
    Session_Ptr findSession(const char* idText);
    static uint64_t idFromText(const char* text);
    Session_Ptr acquireSession(uint64_t id, uint64_t ownerId, int* busy);
    Session_Ptr acquireSession(const char* idText, uint64_t ownerId, int* busy);
    void addPool(const char* name, uint64_t capacity);
    Session_Ptr takeFromPool(Context_Manager_t* manager, uint64_t ownerId, const char* name);

    uint64_t idleLimit() const { return idleLimit_; }
    uint64_t collectPeriod() const { return collectPeriod_; }
    size_t count();

    // The most sessions that live at once: addSession refuses a session beyond
    // it (and deletes it), so that whoever reaches the port cannot fill the
    // memory with sessions. Far above the handful a reader's users keep.
    static constexpr size_t kDefaultMaxSessions = 2000;
    size_t maxSessions() const { return maxSessions_.load(); }
    // For tests: another bound.
    void setMaxSessions(size_t most) { maxSessions_ = most; }
    bool isFull();

    // One holder (the origin of the page that starts sessions, or the peer's
    // address for a request that names none) keeps at most this many sessions
    // at once: past its share only that holder is refused, and a page that
    // starts sessions in a loop leaves room for every other page. Far above
    // the handful that one page of a reader's users keeps.
    static constexpr size_t kDefaultMaxSessionsPerHolder = 100;
    size_t maxSessionsPerHolder() const { return maxSessionsPerHolder_.load(); }
    // For tests: another share.
    void setMaxSessionsPerHolder(size_t most) { maxSessionsPerHolder_ = most; }
    // Whether the holder keeps its share of sessions.
    bool holderFull(const std::string& holder);
    // The sessions that the holder keeps.
    size_t heldBy(const std::string& holder);
    // While it lives, the sessions that addSession lists on this thread are
    // the holder's: addSession refuses one past the holder's share. The
    // subclasses' session factories call addSession inside one.
    class Holder_Scope {
    public:
        explicit Holder_Scope(const std::string& holder);
        ~Holder_Scope();
        Holder_Scope(const Holder_Scope&) = delete;
        Holder_Scope& operator=(const Holder_Scope&) = delete;

    private:
        const std::string* previous_;
    };
    int64_t garbageCollected() const { return collected_.load(); }
    int64_t freedCount() const { return freed_.load(); }
    // Collection passes run to their end.
    int64_t collectPasses() const { return passes_.load(); }

    static bool collectTimerCallback(void* manager);
    void collectGarbage();
    // Gives the free memory of the process back to the system: now, or, for
    // a session that ends, unless that was done within the last second.
    static void releaseFreeMemory(bool now);

protected:
    void stopCollector();
    void emptyTable();
    // The session enters the table (under an id that no listed session has)
    // for the holder; under the exclusive table lock.
    void listLocked(const Session_Ptr& session, const std::string& holder);
    // The session has left the table; under the exclusive table lock.
    void unlistedLocked(Session_t& session);

    uint64_t idleLimit_ = 60;
    uint64_t collectPeriod_ = 180;
    std::atomic<size_t> maxSessions_{kDefaultMaxSessions};
    std::atomic<size_t> maxSessionsPerHolder_{kDefaultMaxSessionsPerHolder};
    std::shared_mutex tableLock_;
    // Hashed for the look-up of every request; the passes that walk the
    // table go through it in ascending id order.
    std::unordered_map<uint64_t, Session_Ptr> sessions_;

private:
    // The sessions listed per holder (holders with none are not kept);
    // under the table lock.
    std::unordered_map<std::string, size_t> holders_;
    std::atomic<bool> collecting_{false};
    std::map<std::string, std::unique_ptr<Session_Pool_s>> pools_;
    std::unique_ptr<TimerThreadPool_t> collector_;
    std::mutex timerLock_;
    std::atomic<int64_t> required_{0};
    std::atomic<int64_t> freed_{0};
    std::atomic<int64_t> collected_{0};
    std::atomic<int64_t> passes_{0};
};

// One message waiting for the browser's next poll.
struct json_message_s {
    json_message_s(int code, int connectionKind, cJSON* body)
        : code(code), connectionKind(connectionKind), body(body) {}
    // Parses the text as one JSON object; body stays null (and the failure is
    // reported) when it is not one.
    json_message_s(int code, int connectionKind, const char* jsonText);
    virtual ~json_message_s();
    json_message_s(const json_message_s&) = delete;
    json_message_s& operator=(const json_message_s&) = delete;

    // Prints the body as the browser gets it into text and lets go of the
    // tree (body is null afterwards); false, with the body kept, when there
    // is no memory to print it.
    bool printBody();
    // Whether printBody has printed the body (text stands for it now).
    bool printed() const { return body == nullptr && !text.empty(); }
    // The memory the message holds now: the record, and its text or every
    // JSON item of its body with their texts.
    uint64_t footprintNow() const;

    int32_t code;
    int32_t connectionKind;
    cJSON* body = nullptr;
    // The body printed, once printBody has printed it.
    std::string text;
    // The memory the message holds, counted against its session's bounds
    // (set when it is queued).
    uint64_t footprint = 0;

    // The memory a message with this body holds: the record, every JSON item
    // and its texts.
    static uint64_t footprintOf(const cJSON* body);
};

// Where a browser request came from, as its connection saw it: for requests
// whose effect reaches beyond the session (the configuration), the session
// decides from it whether the sender may ask for that.
struct JSON_Request_Source_s {
    std::string peerHost;   // the peer's numeric address; empty when unknown
    int peerPort = 0;       // the peer's port; 0 when unknown
    std::string localHost;  // the numeric address the request reached; empty when unknown
    int localPort = 0;      // the port the request reached; 0 when unknown
    size_t originCount = 0; // Origin header fields of the request
    std::string origin;     // the first one's value
    bool holdsNul = false;  // the body held a NUL character, raw or escaped
};

// Tells where a request came from when the session first asks: most requests
// never need their source, whose addresses take look-ups to find.
class JSON_Request_Source_Reader {
public:
    virtual void readSource(JSON_Request_Source_s& source) const = 0;

protected:
    ~JSON_Request_Source_Reader() = default;
};

class JSON_Session : public Session_t {
public:
    JSON_Session(Context_Manager_t* manager, Session_Manager_t* sessionManager, uint64_t ownerId,
                 const char* name, HTTP_Status_t* status);
    ~JSON_Session() override;

    bool close(bool force) override;
    int reserved() override { return 0; }

    virtual void OnStop(bool flag) = 0;
    virtual void OnBrowserMessage(cJSON* request) = 0;
    virtual void OnBrowserReadError(const char* text, size_t length) = 0;
    virtual void OnBrowserWriteDone(const char* data, size_t size) = 0;
    virtual void OnBrowserWriteError(const char* text, size_t length) = 0;

    void reset();
    static const char* libraryRevision() { return "1982"; }
    static const char* libraryDate() { return "2018/01/27 14:10:26"; }
    uint64_t contextId() const { return pollContextId_.load(); }
    uint64_t pollSeconds() const;
    void touchPoll() { pollTime_ = zvn_session_clock_ms(); }
    bool isQueueEmpty();
    bool isStopped() const { return stopped_.load(); }
    bool isPollPending() const { return pollPending_.load(); }
    size_t queuedCount();
    // The memory the queued messages hold.
    uint64_t queuedBytes();

    // The queue of answers of a session is bounded in messages and in bytes
    // (and all sessions' queues together in bytes, see JSON_Session_Manager):
    // well above what a reader session queues between two polls (a capture's
    // live frames are a few hundred bytes each, its result a few kilobytes),
    // far below what would strain the service. At the bound the session takes
    // no further "execute" request (queueFull), and an answer that would cross
    // it is refused and the session told so (OnQueueOverflow); what is queued
    // already is never dropped for it. Notices of the protocol itself (codes
    // 90 to 99) are always queued.
    static constexpr size_t kMaxQueuedMessages = 4096;
    static constexpr uint64_t kMaxQueuedBytes = 32ull * 1024 * 1024;
    // The retCode (with conCode 2) of the answers that say the queue is full.
    static constexpr int kQueueFullRetCode = 7;
    // Whether a request of requestBytes may not be taken: the queue holds its
    // most messages, or its bytes and the request's (whose answer may echo
    // it) would cross a bound, or an answer has been refused since the
    // browser last took a message (the session has said that it is full).
    bool queueFull(uint64_t requestBytes = 0);
    // For tests: other bounds.
    void setQueueBounds(size_t messages, uint64_t bytes);

    // An "execute" request of requestBytes, handed to OnBrowserMessage when
    // the bounds admit the room its answer will take (requestRoom); false,
    // and nothing handed over, when they do not. The room is held, counted
    // like queued bytes, until an answer is queued in its place: one queued
    // while OnBrowserMessage runs, or, when the hook has called awaitAnswer,
    // the next answer that comes later. The bounds are judged under the
    // session's busy lock, which its other events hold too: an answer that
    // overflows the queue on another road comes wholly before the request
    // (which a session that has refused an answer then refuses too) or after
    // it has been handled, never between.
    bool dispatchRequest(uint64_t ownerId, cJSON* request, uint64_t requestBytes,
                         const JSON_Request_Source_Reader& reader);
    // Inside OnBrowserMessage: the request's answer comes later (from an
    // application server), so the room held for it stays, in order, until
    // an answer takes it or dropAwaitedAnswers gives it back.
    void awaitAnswer() { awaitingAnswer_ = true; }
    // No awaited answer will come (the application server's connection ended).
    void dropAwaitedAnswers();
    // The room held for requests whose answers are not queued yet.
    uint64_t reservedBytes();

    void dispatchMessage(uint64_t ownerId, cJSON* request);
    // As above; source describes the request while OnBrowserMessage runs.
    void dispatchMessage(uint64_t ownerId, cJSON* request, const JSON_Request_Source_s& source);
    // As above; the reader fills the source in when OnBrowserMessage first asks for it.
    void dispatchMessage(uint64_t ownerId, cJSON* request,
                         const JSON_Request_Source_Reader& reader);
    // Inside OnBrowserMessage: where the request came from (empty fields when
    // its connection did not tell).
    const JSON_Request_Source_s& requestSource() const;
    void dispatchReadError(uint64_t ownerId, const char* text, size_t length);
    void dispatchWriteDone(uint64_t ownerId, const char* data, size_t size);
    void dispatchWriteError(uint64_t ownerId, const char* data, size_t size, const char* text,
                            size_t length);

    void stop(uint64_t ownerId, bool flag);
    // From the polling connection's own event: the poll waits, or is answered
    // at once with the oldest queued message.
    bool attachPoll(JSON_Poll_Connection* connection);
    void pollTimedOut();
    // On the polling connection's own event: queues the 94 notice when nothing
    // is queued and the poll still waits, then answers the poll.
    void pushPollNotice(JSON_Poll_Connection* connection);
    // On the event road of a connection whose poll another poll displaced:
    // answers it with the 94 notice (the queue is left alone).
    void answerDisplacedPoll(JSON_Poll_Connection* connection);

    // An answer refused for the bound: the first of a run of refusals queues
    // a notice {"conCode": 2, "retCode": 7, "message"} beyond the bound (the
    // run ends when the browser has taken a message). WDHS_Session_JSON also
    // closes its server connection, whose answers could not be delivered.
    virtual void OnQueueOverflow();
    // Queues a notice of the session itself, whatever the bound.
    void postNotice(int code, const char* text, cJSON* body);

    std::unique_ptr<json_message_s> makeStatusMessage(int code, int connectionKind, ...);
    // Queues the message (the session takes it over) and, when a poll waits,
    // has the polling connection answer it on its own event road. True when
    // an answer has been asked for (or the message was dropped because the
    // session stopped).
    bool postMessage(std::unique_ptr<json_message_s> message);
    bool postObject(int code, const char* text, cJSON* body);
    bool postStatus(int code, ...);
    bool postText(int code, const char* jsonText);
    void postCloseNotice(bool byCollector);
    // Answers the pending poll with the oldest queued message, when connection
    // is the polling connection and its event is being handled. Exactly one
    // writer clears the pending poll.
    bool writeMessage(JSON_Poll_Connection* connection);
    void clearMessages(bool noWait);

    Session_Manager_t* sessionManager() const { return sessionManager_; }
    HTTP_Status_t* statusTable() const { return status_; }

protected:
    // The room a request of requestBytes holds until its answer is queued:
    // the answer may echo the request.
    virtual uint64_t requestRoom(uint64_t requestBytes) const { return requestBytes; }
    std::unique_ptr<json_message_s> makeStatusMessageV(int code, int connectionKind, va_list args);
    // The code's description as the status table holds it (not formatted);
    // null when the table has none.
    const char* statusDescription(int code) const;
    // The application form of a message (see postObject).
    std::unique_ptr<json_message_s> makeObjectMessage(int code, const char* text, cJSON* body);
    // Queues the message, or refuses it (false) when it is an answer that
    // would cross the bounds; under the write lock.
    bool enqueueLocked(std::unique_ptr<json_message_s>& message, bool bounded);
    // The queue changes under queueLock_, counted in queuedBytes_ and the
    // manager's total.
    void pushQueued(std::unique_ptr<json_message_s> message);
    std::unique_ptr<json_message_s> popQueued();
    void clearQueued();
    // Whether the queue with messages and more bytes lies beyond the bounds,
    // counted with the room held for requests, but for room bytes of it that
    // the more bytes take the place of; under queueLock_.
    bool beyondBounds(size_t messages, uint64_t more, uint64_t room = 0) const;
    // Room held (hold) and given back (giveBack), in reserved_ and the
    // manager's total; under queueLock_.
    void hold(uint64_t bytes);
    void giveBack(uint64_t bytes);
    // The room that a bounded answer takes the place of: the request being
    // handled, else the oldest awaited one; under queueLock_.
    uint64_t roomForAnswer() const;
    void takeRoomForAnswer();
    bool postMessage(std::unique_ptr<json_message_s> message, bool bounded);
    // OnBrowserMessage, with the reader telling the request's source when it
    // is first asked for; under the session's lock.
    void handBrowserMessage(cJSON* request, const JSON_Request_Source_Reader& reader);

    HTTP_Status_t* status_;
    std::atomic<bool> stopped_{false};
    Session_Manager_t* sessionManager_;
    std::atomic<uint64_t> pollContextId_{0};
    std::atomic<int64_t> pollTime_{0}; // zvn_session_clock_ms
    std::atomic<bool> pollPending_{false};
    std::mutex writeLock_;
    std::atomic<bool> pollStarted_{false};
    std::mutex queueLock_;
    Fifo_Queue_t<std::unique_ptr<json_message_s>> queue_;
    uint64_t queuedBytes_ = 0; // under queueLock_
    size_t maxQueuedMessages_ = kMaxQueuedMessages;
    uint64_t maxQueuedBytes_ = kMaxQueuedBytes;
    // An answer has been refused since the browser last took a message.
    bool overflowed_ = false; // under queueLock_
    // Room held for requests whose answers are not queued yet: that of the
    // request being handled (admitted_) and those of the requests whose
    // answers are awaited, oldest first; reserved_ is their sum. Under
    // queueLock_.
    uint64_t admitted_ = 0;
    Fifo_Queue_t<uint64_t> awaited_;
    uint64_t reserved_ = 0;
    // Set by awaitAnswer while OnBrowserMessage runs (under the session's lock).
    bool awaitingAnswer_ = false;
    // The manager's count of all sessions' queued bytes (shared, so that a
    // session released after its manager still counts down), and its bound.
    std::shared_ptr<std::atomic<uint64_t>> totalQueued_;
    uint64_t totalQueuedBound_ = 0;
    // Set under the session's lock around OnBrowserMessage (by the reader, if
    // there is one, on the first ask).
    mutable JSON_Request_Source_s requestSource_;
    mutable const JSON_Request_Source_Reader* sourceReader_ = nullptr;
};

using JSON_Session_Ptr = std::shared_ptr<JSON_Session>;

class JSON_Session_Manager : public Session_Manager_t {
public:
    explicit JSON_Session_Manager(uint64_t pollTimeoutSeconds);
    ~JSON_Session_Manager() override;

    bool start() override;
    // Stops the poll sweep and the collector (waiting for them), then the sessions.
    void stop() override;
    // Creates the session, held by the given context and bound to the given
    // context manager, and registers it.
    virtual JSON_Session_Ptr createSession(uint64_t ownerContextId, Context_Manager_t* manager) = 0;

    JSON_Session_Ptr findJSONSession(uint64_t id);
    uint64_t pollTimeout() const { return pollTimeout_; }

    // All sessions' queues, with the room held for their requests' answers,
    // together hold at most this many bytes: beyond it every session refuses
    // requests and answers as at its own bound.
    static constexpr uint64_t kMaxQueuedBytesTotal = 256ull * 1024 * 1024;
    uint64_t queuedBytesTotal() const { return queuedBytes_->load(); }
    uint64_t maxQueuedBytesTotal() const { return maxQueuedBytesTotal_.load(); }
    // For tests, before the first session: another bound.
    void setMaxQueuedBytesTotal(uint64_t bytes) { maxQueuedBytesTotal_ = bytes; }
    const std::shared_ptr<std::atomic<uint64_t>>& queuedBytesCounter() const {
        return queuedBytes_;
    }

    static bool pollTimerCallback(void* manager);
    void checkPolls();
    // Poll sweeps run to their end.
    int64_t sweepPasses() const { return sweeps_.load(); }

protected:
    uint64_t pollTimeout_;

private:
    std::unique_ptr<TimerThreadPool_t> pollTimer_;
    std::mutex pollTimerLock_;
    std::atomic<bool> sweeping_{false};
    std::atomic<int64_t> sweeps_{0};
    std::shared_ptr<std::atomic<uint64_t>> queuedBytes_ =
        std::make_shared<std::atomic<uint64_t>>(0);
    std::atomic<uint64_t> maxQueuedBytesTotal_{kMaxQueuedBytesTotal};
};
