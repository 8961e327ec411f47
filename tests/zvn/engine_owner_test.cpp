// The engine's owner (Zvn_Engine_t): its shutdown order with live connections
// and pending reads, repeated stops and shutdowns, and the order in which
// several managers stop and go. Over real TCP on 127.0.0.1.
#include "zvn/context_manager.h"
#include "zvn/engine.h"

#include "support/loopback.h"
#include "support/signals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kReadSize = 64;

// What the managers and contexts of one test report, in the order it happened.
struct Journal {
    std::mutex m;
    std::vector<std::string> lines;
    vo_test::Counter readsPosted;
    std::atomic<int> contextsMade{0};
    std::atomic<int> contextsGone{0};

    void add(const std::string& line) {
        std::lock_guard<std::mutex> lk(m);
        lines.push_back(line);
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lk(m);
        return lines;
    }
};

// Handles of the pool that are not closed, from the pool's own report.
size_t openHandles(Handle_Pool_t* pool) {
    std::string info;
    pool->getInfo(info);
    std::istringstream in(info);
    std::string line;
    size_t open = 0;
    while (std::getline(in, line)) {
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        const std::string label = line.substr(0, line.find(' '));
        if (label != "Close" && label != "Total" && label != "Nulls")
            open += std::stoul(line.substr(eq + 3));
    }
    return open;
}

// Reads on every accepted connection and keeps the read outstanding.
class ReadingContext : public Context_t {
public:
    ReadingContext(Context_Manager_t* manager, Journal* journal)
        : Context_t(manager), journal_(journal) {
        journal_->contextsMade.fetch_add(1);
    }
    ~ReadingContext() override { journal_->contextsGone.fetch_add(1); }

    Context_Evaluate_e OnMessage(Message_s* m) override {
        if (m->type_ != ACCEPT || m->ioResult_ != 0)
            return EVALUATE_WAIT;
        if (read(m->handleId_, kReadSize) != 0)
            return EVALUATE_ERROR;
        journal_->readsPosted.add();
        return EVALUATE_WAIT;
    }
    uint8_t kind() const override { return 0; }

private:
    Journal* journal_;
};

// Reports its first effective stop and its deletion, and how the pools stood
// when it was deleted.
class ReportingManager : public Context_Manager_t {
public:
    ReportingManager(Message_Pool_t* messages, Handle_Pool_t* handles, Journal* journal,
                     const char* name)
        : Context_Manager_t(messages, handles), journal_(journal), name_(name) {}
    ~ReportingManager() override {
        Context_Manager_t::stop();
        // The message pool still exists (a deleted one is a sanitizer report
        // here) and every handle has been closed.
        messagePool()->count();
        journal_->add("delete " + name_ + " open handles " +
                      std::to_string(openHandles(handlePool())));
    }
    void stop() override {
        if (running())
            journal_->add("stop " + name_);
        Context_Manager_t::stop();
    }
    Context_t* createContext(uint8_t) override { return new ReadingContext(this, journal_); }

private:
    Journal* journal_;
    std::string name_;
};

// A server on the engine: a manager named name listening on a free port. Its
// port, or 0.
int startServer(Zvn_Engine_t& engine, Journal& journal, const char* name,
                ReportingManager** made = nullptr) {
    ReportingManager* manager = engine.makeManager<ReportingManager>(&journal, name);
    if (made)
        *made = manager;
    for (int attempt = 0; manager && attempt < 20; ++attempt) {
        const int port = vo_test::free_port();
        if (manager->start(port, 0) == 0)
            return port;
    }
    return 0;
}

// A client connection whose accepted side has a read outstanding.
class ReadingClient {
public:
    ReadingClient(int port, Journal& journal, int readsBefore)
        : fd_(vo_test::connect_loopback(port)) {
        connected_ = fd_ >= 0 && journal.readsPosted.wait_for_at_least(readsBefore + 1);
    }
    ~ReadingClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool connected() const { return connected_; }
    // The engine ended the connection.
    bool closedByServer() const { return vo_test::peer_closes(fd_); }

private:
    int fd_;
    bool connected_ = false;
};

} // namespace

// Destroyed with a connected client and its read outstanding: the connection
// ends, every context goes, the manager goes only after the handles have
// closed, and nothing is left in flight or leaked.
TEST(EngineOwner, DestroyedWithLiveConnectionsAndPendingReads) {
    Journal journal;
    auto engine = std::make_unique<Zvn_Engine_t>();
    ASSERT_EQ(engine->startPools(), nullptr);
    const int port = startServer(*engine, journal, "server");
    ASSERT_NE(port, 0);
    ReadingClient first(port, journal, 0);
    ASSERT_TRUE(first.connected());
    ReadingClient second(port, journal, 1);
    ASSERT_TRUE(second.connected());

    engine.reset();

    EXPECT_TRUE(first.closedByServer());
    EXPECT_TRUE(second.closedByServer());
    EXPECT_TRUE(Zvn_Engine_t::waitIdle(0)) << "transport operations left in flight";
    EXPECT_EQ(journal.taken(),
              (std::vector<std::string>{"stop server", "delete server open handles 0"}));
    EXPECT_GE(journal.contextsMade.load(), 2);
    EXPECT_EQ(journal.contextsGone.load(), journal.contextsMade.load());
}

// stop ends the connections and keeps the pools; stop and shutdown may come
// again, and do nothing more; a shut-down engine makes no manager.
TEST(EngineOwner, StopAndShutdownTwiceAreHarmless) {
    Journal journal;
    Zvn_Engine_t engine;
    ASSERT_EQ(engine.startPools(), nullptr);
    ReportingManager* manager = nullptr;
    const int port = startServer(engine, journal, "server", &manager);
    ASSERT_NE(port, 0);
    ReadingClient client(port, journal, 0);
    ASSERT_TRUE(client.connected());

    EXPECT_TRUE(engine.stop());
    EXPECT_TRUE(client.closedByServer());
    EXPECT_FALSE(manager->running());
    EXPECT_NE(engine.messagePool(), nullptr);
    EXPECT_NE(engine.handlePool(), nullptr);
    EXPECT_EQ(engine.managerCount(), 1u);
    EXPECT_TRUE(engine.stop());
    EXPECT_EQ(journal.taken(), (std::vector<std::string>{"stop server"}));

    EXPECT_TRUE(engine.shutdown());
    EXPECT_TRUE(engine.shutdown());
    EXPECT_TRUE(engine.stop());
    EXPECT_EQ(engine.messagePool(), nullptr);
    EXPECT_EQ(engine.handlePool(), nullptr);
    EXPECT_EQ(engine.managerCount(), 0u);
    EXPECT_EQ(engine.makeManager<ReportingManager>(&journal, "late"), nullptr);
    EXPECT_EQ(journal.taken(),
              (std::vector<std::string>{"stop server", "delete server open handles 0"}));
    EXPECT_EQ(journal.contextsGone.load(), journal.contextsMade.load());
}

// Several managers stop in the order they were made and go the last made
// first, each after every handle has closed; one that never started stops
// and goes as well.
TEST(EngineOwner, ManagersStopInOrderAndGoLastFirst) {
    Journal journal;
    {
        Zvn_Engine_t engine;
        ASSERT_EQ(engine.startPools(), nullptr);
        const int port = startServer(engine, journal, "first");
        ASSERT_NE(port, 0);
        ASSERT_EQ(engine.makeManager<ReportingManager>(&journal, "second")->init(), 0);
        engine.makeManager<ReportingManager>(&journal, "never started");
        EXPECT_EQ(engine.managerCount(), 3u);
        ReadingClient client(port, journal, 0);
        ASSERT_TRUE(client.connected());
    }
    EXPECT_EQ(journal.taken(), (std::vector<std::string>{
                                   "stop first",
                                   "stop second",
                                   "delete never started open handles 0",
                                   "delete second open handles 0",
                                   "delete first open handles 0",
                               }));
}
