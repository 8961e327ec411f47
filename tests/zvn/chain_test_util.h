// Fixture of the protocol chain tests: a running context manager whose
// contexts record every event they get and every read and write they post
// (nothing reaches a socket), and a handle whose chain is built from a
// protocol list. Completions are injected through the completion processing;
// the chain's own events (left-over passes, deferred deliveries) run on the
// work pool and are awaited with a bound.
#pragma once

#include "zvn/context_manager.h"
#include "zvn/engine.h"
#include "zvn/logical_protocol.h"
#include "zvn/logical_protocols.h"
#include "zvn/message.h"

#include "platform/threadpool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace chain_test {

constexpr auto kBound = std::chrono::seconds(20);

struct Event {
    int32_t type;
    int32_t ioResult;
    std::string data;
    bool nulAfterData; // the byte after the data is 0
    uint64_t bufferSize;
};

struct Posted {
    int32_t type; // READ or WRITE
    uint64_t size;
    std::string data;
    uint64_t messageId;
};

class Recorder {
public:
    void add(const Event& e) {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    void post(const Posted& p) {
        std::lock_guard<std::mutex> g(m_);
        posted_.push_back(p);
        cv_.notify_all();
    }
    // Waits (bounded) until at least n events have been recorded.
    bool waitEvents(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kBound, [&] { return events_.size() >= n; });
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    std::vector<Posted> posted() {
        std::lock_guard<std::mutex> g(m_);
        return posted_;
    }
    // Waits (bounded) until at least n reads and writes have been posted.
    bool waitPosted(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kBound, [&] { return posted_.size() >= n; });
    }
    size_t readsPosted() {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (const Posted& p : posted_)
            n += p.type == READ;
        return n;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<Posted> posted_;
};

using Handler = std::function<Context_Evaluate_e(Context_t*, Message_s*)>;

class RecordingContext : public Context_t {
public:
    RecordingContext(Context_Manager_t* manager, Recorder* recorder, Handler* handler)
        : Context_t(manager), recorder_(recorder), handler_(handler) {}

    Context_Evaluate_e OnMessage(Message_s* m) override {
        Event e{m->type_, m->ioResult_, std::string(), false, m->bufferSize_};
        if (m->buffer_ && m->bytesTransferred_ > 0)
            e.data.assign(m->buffer_, static_cast<size_t>(m->bytesTransferred_));
        e.nulAfterData = m->buffer_ && m->bufferSize_ > m->bytesTransferred_ &&
                         m->buffer_[m->bytesTransferred_] == 0;
        recorder_->add(e);
        return *handler_ ? (*handler_)(this, m) : EVALUATE_WAIT;
    }
    uint8_t kind() const override { return 0; }

    // Nothing reaches a socket: reads and writes are recorded with made-up ids.
    int postRead(Handle_s*, uint64_t* messageId, uint64_t size) override {
        if (postResult != 0)
            return postResult;
        *messageId = ++nextId_;
        recorder_->post(Posted{READ, size, std::string(), *messageId});
        return 0;
    }
    int postWrite(Handle_s*, uint64_t* messageId, const void* data, uint64_t size) override {
        if (postResult != 0)
            return postResult;
        *messageId = ++nextId_;
        recorder_->post(Posted{
            WRITE, size, std::string(static_cast<const char*>(data), static_cast<size_t>(size)),
            *messageId});
        return 0;
    }
    // Joined writes are recorded as one write, as a socket would see them.
    int postWriteJoined(Handle_s* handle, uint64_t* messageId, const void* head, uint64_t headSize,
                        const void* tail, uint64_t tailSize) override {
        return Super_Context::postWriteJoined(handle, messageId, head, headSize, tail, tailSize);
    }

    int postResult = 0;

private:
    Recorder* recorder_;
    Handler* handler_;
    uint64_t nextId_ = 1000;
};

class RecordingManager : public Context_Manager_t {
public:
    using Context_Manager_t::Context_Manager_t;
    Context_t* createContext(uint8_t) override {
        return new RecordingContext(this, &recorder, &handler);
    }
    Recorder recorder;
    Handler handler;
};

class ChainFixture : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = std::make_unique<Zvn_Engine_t>();
        manager_ = engine_->makeManager<RecordingManager>();
        ASSERT_EQ(manager_->start(0, 0), 0);
    }

    void TearDown() override {
        // The chain's own events hold the manager: let them end first.
        EXPECT_TRUE(waitPoolIdle());
        EXPECT_TRUE(engine_->shutdown());
        manager_ = nullptr;
    }

    // A handle with a chain built from parms, attached to a new context. The
    // handle is of the local IPC kind, whose completions need no socket (an
    // injected ACCEPT goes straight to the chain).
    void attach(Logical_Protocols_Parms* parms) {
        handle_ = manager_->acquireHandle(HND_CONNECT, HND_KIND_IPC);
        ASSERT_NE(handle_, nullptr);
        handle_->setInUse(false);
        Context_t* c = manager_->acquireContext(handle_, 0);
        ASSERT_NE(c, nullptr);
        context_ = static_cast<RecordingContext*>(c);
        handle_->setProtocolParms(parms);
        handle_->attachContext(context_);
        ASSERT_NE(chain(), nullptr);
        handleId_ = handle_->id();
    }

    Logical_Protocols* chain() { return handle_->protocols(); }

    // One completion of the handle, run through the completion processing.
    void complete(Message_Type_e type, const std::string& data = std::string(),
                  int32_t ioResult = 0, uint64_t messageId = 0) {
        Message_s* m = manager_->acquireMessage(data.size() > 0 ? data.size() : 64);
        ASSERT_NE(m, nullptr);
        if (messageId != 0)
            m->messageId_.store(messageId);
        m->type_ = type;
        m->handleId_ = handleId_;
        m->owner_ = manager_;
        m->ioResult_ = ioResult;
        m->bytesTransferred_ = data.size();
        if (!data.empty())
            memcpy(m->buffer_, data.data(), data.size());
        m->unlock();
        ASSERT_TRUE(m->markHandled());
        Context_Manager_t::processCompletion(m);
    }

    // Runs f under the context's lock, as an event of the context (the way
    // an application works on its connection outside of OnMessage).
    void asEvent(const std::function<Context_Evaluate_e(Context_t*)>& f) {
        ASSERT_TRUE(manager_->deliverEvent(context_->id(), handleId_,
                                           [&](Context_t* c, Handle_s*) { return f(c); }));
    }

    // An application read of the handle, as an event of its own.
    int appRead(uint64_t size) {
        int result = -100;
        asEvent([&](Context_t* c) {
            result = c->read(handleId_, size);
            return EVALUATE_WAIT;
        });
        return result;
    }

    Recorder& recorder() { return manager_->recorder; }

    // Runs f under the context's lock and returns its value (chain state is
    // read there, not while a pool thread may work on it).
    template <class F> auto locked(F f) -> decltype(f()) {
        decltype(f()) value{};
        asEvent([&](Context_t*) {
            value = f();
            return EVALUATE_WAIT;
        });
        return value;
    }

    // Waits (bounded) until the work pool has nothing queued or running.
    static bool waitPoolIdle() {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            const platform::PoolStats s = platform::pool_stats();
            if (s.queued == 0 && s.idle == s.workers)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::unique_ptr<Zvn_Engine_t> engine_;
    RecordingManager* manager_ = nullptr; // the engine's
    Handle_s* handle_ = nullptr;
    RecordingContext* context_ = nullptr;
    uint64_t handleId_ = 0;
};

} // namespace chain_test
