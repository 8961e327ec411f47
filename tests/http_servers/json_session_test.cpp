// Sessions, their manager and the long poll in-process: ids, id texts, the
// collector's rules, and browsers on real loopback sockets racing poll answers
// against queued messages (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Wendle_html_server/wdhc_context_json.h"
#include "http_servers/json_context.h"
#include "http_servers/json_session.h"
#include "support/json_browser.h"
#include "support/race_hook.h"
#include "support/ws_peer.h"
#include "platform/process.h"
#include "zvn/HttpParms.h"
#include "zvn/engine.h"
#include "zvn/logical_protocols.h"
#include "zvn/lp_http.h"

using json_test::Browser;
using json_test::Reply;
using json_test::request;

namespace {

class PlainSession : public Session_t {
public:
    PlainSession() : Session_t(nullptr, 7, "plain") {}
    ~PlainSession() override { ++destroyed; }
    int reserved() override { return 0; }
    static std::atomic<int> destroyed;
};
std::atomic<int> PlainSession::destroyed{0};

class PlainManager : public Session_Manager_t {
public:
    explicit PlainManager(uint64_t idleLimit, uint64_t period = 180) {
        idleLimit_ = idleLimit;
        collectPeriod_ = period;
    }
};

TEST(Sessions, IdsAreRandomSixteenDigitsAndNeverZero) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        uint64_t id = Session_t::nextId();
        EXPECT_NE(id, 0u);
        EXPECT_NE(id >> 60, 0u);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    PlainManager manager(60);
    Session_Ptr a = manager.addSession(new PlainSession);
    Session_Ptr b = manager.addSession(new PlainSession);
    EXPECT_NE(a->id(), b->id());
    EXPECT_TRUE(std::regex_match(a->idText(), std::regex("[1-9A-F][0-9A-F]{15}"))) << a->idText();
    EXPECT_EQ(Session_Manager_t::idFromText(a->idText()), a->id());
}

TEST(Sessions, IdTextsAreReadAsTheirLeadingHexadecimalNumber) {
    struct Case {
        const char* text;
        uint64_t id;
    } cases[] = {{"1a2B", 0x1A2B},
                 {"  ff", 0xFF},
                 {"12zz", 0x12},
                 {"zz", 0},
                 {"", 0},
                 {"-", 0},
                 {"0x1F", 0x1F},
                 {"\t+a", 0xA},
                 {"00000000000000000001", 1},
                 {"10000000000000000", 0},
                 {"FFFFFFFFFFFFFFFF", UINT64_MAX}};
    for (const Case& c : cases)
        EXPECT_EQ(Session_Manager_t::idFromText(c.text), c.id) << c.text;
    EXPECT_EQ(Session_Manager_t::idFromText(nullptr), 0u);
    PlainManager manager(60);
    EXPECT_EQ(manager.findSession(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(manager.findSession("zz"), nullptr);
}

// The session clock held still for one test, moved only by the test.
class HeldSessionClock {
public:
    HeldSessionClock() { zvn_set_session_clock(&now); }
    ~HeldSessionClock() { zvn_set_session_clock(nullptr); }
    static void advance(int64_t s) { seconds += s; }

private:
    static int64_t now() { return seconds.load(); }
    static inline std::atomic<int64_t> seconds{1000000};
};

TEST(Sessions, TheCollectorTakesOnlyFreeSessionsIdleLongerThanTheLimit) {
    HeldSessionClock clock;
    PlainManager manager(5);
    Session_Ptr exact = manager.addSession(new PlainSession);
    Session_Ptr older = manager.addSession(new PlainSession);
    Session_Ptr busy = manager.addSession(new PlainSession);
    exact->release();
    older->release();
    busy->release();
    // Clock steps of the wall clock do not matter: the ages are monotonic.
    exact->ageActivity(5);
    older->ageActivity(7);
    busy->ageActivity(1000);
    busy->lock(99);
    const uint64_t exactId = exact->id(), olderId = older->id(), busyId = busy->id();
    older.reset();
    int destroyedBefore = PlainSession::destroyed.load();
    manager.collectGarbage();
    EXPECT_NE(manager.findSession(exactId), nullptr);
    EXPECT_EQ(manager.findSession(olderId), nullptr);
    EXPECT_NE(manager.findSession(busyId), nullptr);
    EXPECT_EQ(manager.garbageCollected(), 1);
    EXPECT_EQ(PlainSession::destroyed.load(), destroyedBefore + 1);
    // One second later the first is past the limit too; a collected session
    // that a thread still holds lives until it lets go.
    clock.advance(1);
    manager.collectGarbage();
    EXPECT_EQ(manager.findSession(exactId), nullptr);
    EXPECT_EQ(PlainSession::destroyed.load(), destroyedBefore + 1);
    exact.reset();
    EXPECT_EQ(PlainSession::destroyed.load(), destroyedBefore + 2);
    busy->unlock();
}

TEST(Sessions, IdleLimitZeroCollectsNothing) {
    PlainManager manager(0);
    Session_Ptr s = manager.addSession(new PlainSession);
    s->release();
    s->ageActivity(1000000);
    manager.collectGarbage();
    EXPECT_EQ(manager.count(), 1u);
}

TEST(Sessions, FreeRefusesHeldAndUnknownSessionsAndCountsEveryCall) {
    PlainManager manager(60);
    Session_Ptr s = manager.addSession(new PlainSession);
    const uint64_t id = s->id();
    EXPECT_FALSE(manager.freeSession(id)); // still held by its creator
    EXPECT_FALSE(manager.freeSession(id ^ 1));
    s->release();
    EXPECT_TRUE(manager.freeSession(id));
    EXPECT_EQ(manager.findSession(id), nullptr);
    EXPECT_EQ(manager.freedCount(), 3);
}

TEST(Sessions, ASecondStartIsRefusedAndStopWaitsForTheCollector) {
    PlainManager manager(1, 1);
    ASSERT_TRUE(manager.start());
    EXPECT_FALSE(manager.start());
    Session_Ptr s = manager.addSession(new PlainSession);
    s->release();
    s->ageActivity(10);
    const uint64_t id = s->id();
    s.reset();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (manager.findSession(id) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(manager.findSession(id), nullptr);
    manager.stop();
    EXPECT_TRUE(manager.start());
    manager.stop();
}

// ---------------------------------------------------------------- in-process server

class EchoSession : public WDHS_Session_JSON {
public:
    EchoSession(Context_Manager_t* m, Session_Manager_t* s, uint64_t owner, HTTP_Status_t* st)
        : WDHS_Session_JSON(m, s, owner, "TerminalHTTP", "127.0.0.1", 0, st) {}
    void OnStop(bool) override {}
    void OnBrowserMessage(cJSON* request) override {
        std::function<void(cJSON*)> gate;
        {
            std::lock_guard<std::mutex> l(takingLock);
            gate = taking;
        }
        if (gate)
            gate(request);
        postObject(200, nullptr, cJSON_Duplicate(request, true));
    }
    static void setTaking(std::function<void(cJSON*)> f) {
        std::lock_guard<std::mutex> l(takingLock);
        taking = std::move(f);
    }

    void OnBrowserReadError(const char*, size_t) override {}
    void OnBrowserWriteDone(const char*, size_t) override {}
    void OnBrowserWriteError(const char*, size_t) override {}
    Context_Evaluate_e OnServerConnect() override { return EVALUATE_WAIT; }
    void OnServerConnectFailed(const char*, size_t) override {}
    void OnServerConnectError(const char*, size_t) override {}
    Context_Evaluate_e OnServerRead(const char*, size_t) override { return EVALUATE_WAIT; }
    void OnServerReadError(const char*, size_t) override {}
    Context_Evaluate_e OnServerWriteDone(const char*, size_t) override { return EVALUATE_WAIT; }
    void OnServerWriteError(const char*, size_t, const char*, size_t) override {}
    void OnServerClose() override {}
    void OnServerUnknownEvent(const char*, size_t) override {}

private:
    // Called with each request as the session takes it (a test's gate).
    static inline std::mutex takingLock;
    static inline std::function<void(cJSON*)> taking;
};

class EchoSessions : public WDHS_Session_Manager_JSON {
public:
    EchoSessions(uint64_t pollTimeout, HTTP_Status_t* status)
        : WDHS_Session_Manager_JSON(nullptr, 0, pollTimeout), status_(status) {}
    JSON_Session_Ptr createSession(uint64_t owner, Context_Manager_t* manager) override {
        return std::static_pointer_cast<JSON_Session>(
            addSession(new EchoSession(manager, this, owner, status_)));
    }

private:
    HTTP_Status_t* status_;
};

class InProcessServer : public ::testing::Test {
protected:
    void startServer(uint64_t pollTimeout) {
        parms_.hostName = std::string("vo-test");
        parms_.charset = std::string("utf-8");
        HTTP_Site* site = parms_.sites.addSite("/", "/nonexistent/", "index.html", nullptr);
        parms_.dynamicRequests.add("/ajax", "*", site);
        browser_.addHTTP(&parms_);
        agents_.addWebSocket(&parms_);
        engine_ = std::make_unique<Zvn_Engine_t>();
        sessions_ = std::make_unique<EchoSessions>(pollTimeout, parms_.status);
        manager_ = engine_->makeManager<WDHS_Context_Manager_JSON>(sessions_.get(), parms_.status,
                                                                   &agents_);
        ASSERT_TRUE(sessions_->start());
        int rc = -1;
        for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
            port_ = platform::pick_free_tcp_port().port;
            rc = manager_->start(port_, 0, &browser_);
        }
        ASSERT_EQ(rc, 0);
    }
    // Starts a session over b: its id, "" when no session started.
    static std::string startSession(Browser& b) {
        Reply started = b.post(request("start", ""));
        return started.code() == 91 ? started.member("session-id") : "";
    }
    // Starts a session and finds it in the manager (null when either failed).
    JSON_Session_Ptr startListedSession(Browser& b, std::string& id) {
        id = startSession(b);
        return id.empty() ? nullptr
                          : sessions_->findJSONSession(Session_Manager_t::idFromText(id.c_str()));
    }
    void TearDown() override {
        if (!manager_)
            return;
        sessions_->stop();
        EXPECT_TRUE(engine_->shutdown()) << "socket operations still in flight";
        manager_ = nullptr;
        sessions_.reset();
    }

    HTTP_Parms parms_;
    Logical_Protocols_Parms browser_;
    Logical_Protocols_Parms agents_;
    std::unique_ptr<Zvn_Engine_t> engine_;
    std::unique_ptr<EchoSessions> sessions_;
    WDHS_Context_Manager_JSON* manager_ = nullptr; // the engine's
    int port_ = 0;
};

// "execute" hands the request to its session before it answers 92: a browser
// that hears 92 and sends its next request at once, on another connection,
// never overtakes the first. While the session is still taking the request,
// no answer has gone out.
TEST_F(InProcessServer, ExecuteIsAnsweredOnceTheSessionHasTheRequest) {
    startServer(30);
    Browser starter(port_);
    const std::string id = startSession(starter);
    ASSERT_FALSE(id.empty());

    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    EchoSession::setTaking([&](cJSON* taken) {
        if (!cJSON_GetObjectItem(taken, "gate"))
            return;
        std::unique_lock<std::mutex> l(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
    });
    auto openGate = [&] {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    };
    Browser first(port_);
    ASSERT_TRUE(first.send(request("execute", id, "\"gate\":true,\"n\":1")));
    {
        std::unique_lock<std::mutex> l(m);
        const bool in = cv.wait_for(l, std::chrono::seconds(20), [&] { return entered; });
        if (!in) {
            l.unlock();
            openGate();
            EchoSession::setTaking(nullptr);
            FAIL() << "the session never took the request";
        }
    }
    EXPECT_TRUE(first.silentFor(300)) << "92 went out before the session had the request";
    openGate();
    EXPECT_EQ(first.receive().code(), 92);
    Browser second(port_);
    EXPECT_EQ(second.post(request("execute", id, "\"n\":2")).code(), 92);
    EchoSession::setTaking(nullptr);

    Browser poll(port_);
    for (int n = 1; n <= 2; ++n) {
        Reply r = poll.post(request("polling", id));
        ASSERT_EQ(r.code(), 200) << r.raw;
        EXPECT_EQ(r.number("n"), n);
    }
}

// A poller and a requester on two connections: each message is delivered
// exactly once and in order, whether it is queued before the poll arrives,
// while it waits, or while an answer (a message or a 94 notice) is being written.
TEST_F(InProcessServer, PollAnswersRaceQueuedMessagesWithoutLossOrDuplicates) {
    startServer(0); // every waiting poll also races a 94 notice from the sweep
    Browser starter(port_);
    Reply started = starter.post(request("start", ""));
    ASSERT_EQ(started.code(), 91);
    const std::string id = started.member("session-id");

    constexpr int kMessages = 300;
    std::atomic<bool> failed{false};
    std::thread requester([&] {
        Browser b(port_);
        for (int n = 1; n <= kMessages && !failed; ++n) {
            if (b.post(request("execute", id, "\"n\":" + std::to_string(n))).code() != 92)
                failed = true;
        }
    });
    std::vector<int> received;
    int notices = 0;
    Browser poll(port_);
    while (static_cast<int>(received.size()) < kMessages && !failed) {
        Reply r = poll.post(request("polling", id));
        if (!r.ok) {
            failed = true;
            break;
        }
        if (r.code() == 94)
            ++notices;
        else if (r.code() == 200)
            received.push_back(static_cast<int>(r.number("n")));
        else
            failed = true;
    }
    requester.join();
    ASSERT_FALSE(failed);
    ASSERT_EQ(received.size(), static_cast<size_t>(kMessages));
    for (int n = 1; n <= kMessages; ++n)
        EXPECT_EQ(received[n - 1], n);
    // Nothing more is queued: the next poll waits for the sweep's notice.
    Reply last = poll.post(request("polling", id));
    EXPECT_EQ(last.code(), 94);
}

// Two connections poll one session by turns while messages are queued: each
// poll displaces the other's waiting poll (answered 94), and every message is
// still written exactly once, to one of them.
TEST_F(InProcessServer, TwoPollConnectionsOfOneSessionShareItsMessagesWithoutLoss) {
    startServer(30); // no sweep notice: every 94 comes from a displaced poll
    Browser starter(port_);
    Reply started = starter.post(request("start", ""));
    ASSERT_EQ(started.code(), 91);
    const std::string id = started.member("session-id");

    constexpr int kMessages = 200;
    std::atomic<bool> failed{false};
    std::atomic<int> receivedCount{0};
    std::vector<int> received[2];
    std::atomic<int> displaced[2] = {0, 0};
    auto poller = [&](int which) {
        Browser b(port_);
        // Until a message with n = 0, one of which is queued for each poller at the end.
        while (!failed) {
            Reply r = b.post(request("polling", id));
            if (!r.ok) {
                failed = true;
            } else if (r.code() == 200 && r.number("n") == 0) {
                // One answer per poll: nothing else follows on the connection.
                if (!b.silentFor(200))
                    failed = true;
                return;
            } else if (r.code() == 200) {
                received[which].push_back(static_cast<int>(r.number("n")));
                ++receivedCount;
            } else if (r.code() == 94) {
                ++displaced[which];
            } else {
                failed = true;
            }
        }
    };
    std::thread first(poller, 0);
    std::thread second(poller, 1);
    // With nothing queued yet, the two pollers displace each other's waiting
    // poll; the messages come only once that has been seen, so that a fast
    // server cannot have every poll find a message waiting.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (displaced[0] + displaced[1] == 0 && !failed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(displaced[0] + displaced[1], 0) << "no waiting poll was displaced";
    Browser requests(port_);
    for (int n = 1; n <= kMessages && !failed; ++n)
        if (requests.post(request("execute", id, "\"n\":" + std::to_string(n))).code() != 92)
            failed = true;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (receivedCount.load() < kMessages && !failed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(receivedCount.load(), kMessages);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(requests.post(request("execute", id, "\"n\":0")).code(), 92);
    first.join();
    second.join();
    ASSERT_FALSE(failed);
    std::vector<int> all(received[0]);
    all.insert(all.end(), received[1].begin(), received[1].end());
    std::sort(all.begin(), all.end());
    std::vector<int> expected(kMessages);
    for (int n = 1; n <= kMessages; ++n)
        expected[n - 1] = n;
    EXPECT_EQ(all, expected);
    // Each connection gets its share in order.
    for (const std::vector<int>& share : received)
        EXPECT_TRUE(std::is_sorted(share.begin(), share.end()));
}

// The poll sweep answers a waiting poll 94 once it has waited the polling
// timeout on the session clock, and not a tick before.
TEST_F(InProcessServer, AWaitingPollIsAnswered94WhenItHasWaitedThePollingTimeout) {
    HeldSessionClock clock;
    startServer(3);
    Browser b(port_);
    Reply started = b.post(request("start", ""));
    ASSERT_EQ(started.code(), 91);
    const std::string id = started.member("session-id");
    JSON_Session_Ptr session = std::static_pointer_cast<JSON_Session>(
        sessions_->findSession(Session_Manager_t::idFromText(id.c_str())));
    ASSERT_TRUE(session);
    Browser poll(port_);
    ASSERT_TRUE(poll.send(request("polling", id)));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!session->isPollPending() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(session->isPollPending());
    // Two whole sweeps after the clock reached one tick short of the timeout.
    clock.advance(2);
    const int64_t sweeps = sessions_->sweepPasses();
    while (sessions_->sweepPasses() < sweeps + 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(sessions_->sweepPasses(), sweeps + 2);
    EXPECT_TRUE(poll.silentFor(0)) << "answered before the timeout";
    clock.advance(1);
    Reply r = poll.receive(10000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.code(), 94);
}

// Many sessions at once, each with its own poller and requester.
TEST_F(InProcessServer, ManySessionsPollAndExecuteAtOnce) {
    startServer(30);
    constexpr int kSessions = 8;
    constexpr int kRounds = 40;
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSessions; ++s) {
        threads.emplace_back([&] {
            Browser b(port_);
            Reply started = b.post(request("start", ""));
            if (started.code() != 91) {
                ++errors;
                return;
            }
            const std::string id = started.member("session-id");
            Browser poll(port_);
            for (int n = 1; n <= kRounds; ++n) {
                if (!poll.send(request("polling", id)) ||
                    b.post(request("execute", id, "\"n\":" + std::to_string(n))).code() != 92 ||
                    poll.receive().number("n") != n) {
                    ++errors;
                    return;
                }
            }
            if (b.post(request("stop", id)).code() != 93 ||
                poll.post(request("polling", id)).code() != 99)
                ++errors;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    // Each finished session has been freed by the connection that wrote its 99.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sessions_->count() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sessions_->count(), 0u);
}

// A browser that leaves while its poll waits: the message queued afterwards
// waits for the next poll on another connection.
TEST_F(InProcessServer, AMessageForAPollWhoseConnectionIsGoneWaitsForTheNextPoll) {
    startServer(30);
    Browser b(port_);
    Reply started = b.post(request("start", ""));
    ASSERT_EQ(started.code(), 91);
    const std::string id = started.member("session-id");
    uint64_t pollContext = 0;
    {
        Browser leaving(port_);
        ASSERT_TRUE(leaving.send(request("polling", id)));
        EXPECT_TRUE(leaving.silentFor(200));
        JSON_Session_Ptr session = std::static_pointer_cast<JSON_Session>(
            sessions_->findSession(Session_Manager_t::idFromText(id.c_str())));
        ASSERT_TRUE(session);
        pollContext = session->contextId();
        ASSERT_NE(pollContext, 0u);
    }
    // Until the server has seen the end of that connection and freed its context.
    auto gone = [&] {
        Context_t* c = manager_->peekContext(pollContext);
        return c == nullptr || c->id() != pollContext || c->status() == CONTEXT_FREE;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gone() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(gone()) << "the server did not notice the end of the poll's connection";
    ASSERT_EQ(b.post(request("execute", id, "\"n\":1")).code(), 92);
    Browser poll(port_);
    Reply r = poll.post(request("polling", id));
    // The end of the first connection has ended its context, so the answer
    // asked for it found nobody and the message stayed queued.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.code(), 200);
    EXPECT_EQ(r.number("n"), 1);
}

} // namespace

// ---------------------------------------------------------------- bounds of the queues

// An answer that would cross the session's bound is refused: what is queued
// stays, the first refusal of a run queues a notice beyond the bound, and
// once the browser has taken its answers the session queues again.
// A queued answer reaches the browser as the whole reply it always was: the
// body printed formatted with its status last, every name and string made
// valid UTF-8, whole numbers as their digits; the HTTP head states its length
// and type. Answers queued while a poll waits and before it comes are alike.
TEST_F(InProcessServer, AQueuedAnswerIsWrittenAsItsPrintedBody) {
    startServer(30);
    Browser b(port_);
    std::string id;
    JSON_Session_Ptr session = startListedSession(b, id);
    ASSERT_TRUE(session);
    auto answer = [] {
        cJSON* body = cJSON_CreateObject();
        cJSON_AddNumberToObject(body, "whole", -42);
        cJSON_AddNumberToObject(body, "half", 2.5);
        cJSON_AddStringToObject(body, "bad \xC3",
                                "a\xFF"
                                "b \"q\"");
        cJSON* list = cJSON_AddArrayToObject(body, "list");
        cJSON_AddItemToArray(list, cJSON_CreateTrue());
        cJSON_AddItemToArray(list, cJSON_CreateString("caf\xC3\xA9"));
        return body;
    };
    const std::string expected =
        "{\n\t\"whole\":\t-42,\n\t\"half\":\t2.5,\n"
        "\t\"bad \xEF\xBF\xBD\":\t\"a\xEF\xBF\xBD"
        "b \\\"q\\\"\",\n"
        "\t\"list\":\t[true, \"caf\xC3\xA9\"],\n"
        "\t\"status\":\t{\n\t\t\"description\":\t\"The request is OK (this is the "
        "standard response for successful HTTP requests)\",\n"
        "\t\t\"code\":\t200\n\t}\n}";
    // Queued before the poll comes.
    session->postObject(200, nullptr, answer());
    Browser poll(port_);
    Reply first = poll.post(request("polling", id));
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.body, expected);
    EXPECT_EQ(first.header("content-length"), std::to_string(expected.size()));
    EXPECT_EQ(first.header("content-type"), "application/json;charset=\"UTF-8\"");
    // Queued while the poll waits.
    std::thread poster([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!session->isPollPending() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        // Without a waiting poll the answer is queued all the same.
        session->postObject(200, nullptr, answer());
    });
    Reply second = poll.post(request("polling", id));
    poster.join();
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.body, expected);
    EXPECT_EQ(second.raw, first.raw.substr(0, first.raw.find("Date: ")) +
                              second.raw.substr(second.raw.find("Date: ")));
    EXPECT_EQ(session->queuedBytes(), 0u);
}

TEST_F(InProcessServer, AnAnswerBeyondTheBoundIsRefusedAndTheSessionSaysSo) {
    startServer(30);
    Browser b(port_);
    std::string id;
    JSON_Session_Ptr session = startListedSession(b, id);
    ASSERT_TRUE(session);
    session->setQueueBounds(3, JSON_Session::kMaxQueuedBytes);

    auto answer = [](int n) {
        cJSON* body = cJSON_CreateObject();
        cJSON_AddNumberToObject(body, "n", n);
        return body;
    };
    for (int n = 1; n <= 5; ++n)
        session->postObject(200, nullptr, answer(n));
    EXPECT_EQ(session->queuedCount(), 4u) << "three answers and one notice";
    EXPECT_TRUE(session->queueFull());
    EXPECT_EQ(b.post(request("execute", id, "\"n\":6")).code(), 429);
    EXPECT_EQ(session->queuedCount(), 4u);

    Browser poll(port_);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(poll.post(request("polling", id)).number("n"), n);
    Reply notice = poll.post(request("polling", id));
    EXPECT_EQ(notice.code(), 200);
    EXPECT_EQ(notice.number("conCode"), 2);
    EXPECT_EQ(notice.number("retCode"), JSON_Session::kQueueFullRetCode);
    EXPECT_NE(notice.member("message").find("queue of answers is full, an answer was refused"),
              std::string::npos)
        << notice.body;
    EXPECT_EQ(session->queuedBytes(), 0u);
    EXPECT_EQ(sessions_->queuedBytesTotal(), 0u);

    // Room again: requests are taken and answered.
    EXPECT_EQ(b.post(request("execute", id, "\"n\":7")).code(), 92);
    EXPECT_EQ(poll.post(request("polling", id)).number("n"), 7);
    // The notices of the protocol pass a full queue: "stop" still ends it.
    for (int n = 8; n <= 11; ++n)
        session->postObject(200, nullptr, answer(n));
    ASSERT_EQ(b.post(request("stop", id)).code(), 93);
    for (int n = 8; n <= 10; ++n)
        EXPECT_EQ(poll.post(request("polling", id)).number("n"), n);
    EXPECT_EQ(poll.post(request("polling", id)).number("retCode"), JSON_Session::kQueueFullRetCode);
    EXPECT_EQ(poll.post(request("polling", id)).code(), 99);
    session.reset();
    EXPECT_EQ(sessions_->queuedBytesTotal(), 0u);
}

// An answer refused for the bound while a request is on its way to the
// session (here posted by a hook at the moment the request arrives, as an
// agent's answer does on its own thread) refuses that request too, though the
// request alone would fit: the session has said that it is full, and a
// request taken now would find what the refusal ended (the agent connection)
// gone. Once the browser has taken a message, requests are taken again.
TEST_F(InProcessServer, ARequestArrivingAsTheQueueOverflowsIsRefused) {
    startServer(30);
    Browser b(port_);
    std::string id;
    JSON_Session_Ptr session = startListedSession(b, id);
    ASSERT_TRUE(session);
    const std::string pad(4000, 'p');
    auto answer = [&pad](int n) {
        cJSON* body = cJSON_CreateObject();
        cJSON_AddNumberToObject(body, "n", n);
        cJSON_AddStringToObject(body, "pad", pad.c_str());
        return body;
    };
    session->postObject(200, nullptr, answer(1));
    ASSERT_EQ(session->queuedCount(), 1u);
    // Room for small requests and the notice, not for a second answer.
    const uint64_t bound = session->queuedBytes() + 3000;
    session->setQueueBounds(100, bound);

    std::atomic<int> overflows{0};
    {
        vo_test::RaceHook hook([&](Zvn_Race_Point_e point, uint64_t sessionId) {
            if (point != ZVN_RACE_SESSION_REQUEST_ARRIVING || sessionId != session->id() ||
                overflows.exchange(1) != 0)
                return;
            session->postObject(200, nullptr, answer(2));
        });
        Reply refused = b.post(request("execute", id, "\"n\":3"));
        EXPECT_EQ(overflows.load(), 1);
        EXPECT_EQ(refused.httpStatus, 429) << refused.body;
        EXPECT_EQ(refused.number("retCode"), JSON_Session::kQueueFullRetCode);
    }
    EXPECT_EQ(session->queuedCount(), 2u) << "the first answer and the notice";
    EXPECT_LT(session->queuedBytes() + 100, bound) << "the request alone would have fit";

    Browser poll(port_);
    EXPECT_EQ(poll.post(request("polling", id)).number("n"), 1);
    EXPECT_EQ(b.post(request("execute", id, "\"n\":4")).code(), 92);
    EXPECT_EQ(poll.post(request("polling", id)).number("retCode"), JSON_Session::kQueueFullRetCode);
    EXPECT_EQ(poll.post(request("polling", id)).number("n"), 4);
}

// All sessions' queues together are bounded in bytes: one session's full
// queue refuses another's large request, not its small ones, until it is
// polled.
TEST_F(InProcessServer, AllSessionsTogetherHaveAByteBound) {
    startServer(30);
    sessions_->setMaxQueuedBytesTotal(300000);
    Browser b(port_);
    const std::string a = startSession(b);
    const std::string c = startSession(b);
    ASSERT_FALSE(a.empty() || c.empty());
    const std::string pad = "\"pad\":\"" + std::string(120000, 'p') + "\"";

    EXPECT_EQ(b.post(request("execute", a, pad)).code(), 92);
    EXPECT_EQ(b.post(request("execute", a, pad)).code(), 92);
    const uint64_t held = sessions_->queuedBytesTotal();
    EXPECT_GT(held, 240000u);
    Reply refused = b.post(request("execute", c, pad));
    EXPECT_EQ(refused.httpStatus, 429);
    EXPECT_EQ(refused.number("retCode"), JSON_Session::kQueueFullRetCode);
    EXPECT_EQ(b.post(request("execute", c, "\"small\":1")).code(), 92);

    Browser poll(port_);
    EXPECT_EQ(poll.post(request("polling", a)).member("pad").size(), 120000u);
    EXPECT_EQ(b.post(request("execute", c, pad)).code(), 92);
    EXPECT_EQ(poll.post(request("polling", c)).number("small"), 1);
    EXPECT_EQ(poll.post(request("polling", c)).member("pad").size(), 120000u);
    EXPECT_EQ(poll.post(request("polling", a)).member("pad").size(), 120000u);
    EXPECT_EQ(sessions_->queuedBytesTotal(), 0u);
}

// A browser's WebSocket that falls silent is pinged by the connection's own
// bound, kept while it answers and closed when it does not.
TEST_F(InProcessServer, ASilentWebSocketIsPingedAndClosedWithoutAPong) {
    parms_.webSocketSilenceTimeout = 1;
    parms_.webSocketPongTimeout = 1;
    startServer(30);
    vo_test::WsPeer answering(port_);
    vo_test::WsPeer silent(port_);
    ASSERT_TRUE(answering.upgrade());
    ASSERT_TRUE(silent.upgrade());
    for (int i = 0; i < 2; ++i) {
        vo_test::WsFrame ping = answering.readFrame();
        ASSERT_EQ(ping.opcode(), 9) << i;
        ASSERT_TRUE(answering.send(vo_test::ws_frame(10, ping.payload, true)));
    }
    EXPECT_EQ(silent.readFrame().opcode(), 9);
    EXPECT_EQ(silent.readFrame().opcode(), 8);
    EXPECT_TRUE(silent.endsStream());
    EXPECT_FALSE(answering.ended());
}
