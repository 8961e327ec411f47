// Message and handle pools: ids, buffers, the posting lock handed out with a
// message, close passes, handle closing and the pools' information texts.
#include "zvn/handle.h"
#include "zvn/message.h"

#include "core_test_util.h"

#include "platform/os.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

// The handle's test accessor (see Handle_s): states and flags that no
// operation reaches, for the pool's report of every state, and the handle's
// lock, held as another thread's close would hold it.
struct Handle_Test_Access {
    static void set(Handle_s& h, Handle_State_e state, bool reading, bool writing) {
        h.reading_ = reading;
        h.writing_ = writing;
        h.state_ = state;
    }
    static bool reading(const Handle_s& h) { return h.reading_.load() != 0; }
    // The handle's lock, held as a close pass or a close would hold it.
    static platform::RwLock& lock(Handle_s& h) { return h.lock_; }
};

namespace {

::testing::Environment* const temp_cwd =
    ::testing::AddGlobalTestEnvironment(new core_test::TempCwdEnvironment());

// Declared first: the first handle of the process gets id 1.
TEST(Ids, StartAtOneAndNeverRepeat) {
    Message_Pool_t messages;
    Message_s* m = messages.get(10);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1u, m->messageId_.load());
    m->unlock();
    m->release();
    Message_s* again = messages.get(10);
    EXPECT_EQ(m, again);                     // the free record is reused...
    EXPECT_EQ(2u, again->messageId_.load()); // ...under a new id
    again->unlock();
    again->release();
    Message_Pool_t other;
    Message_s* first = other.get(1);
    EXPECT_EQ(1u, first->messageId_.load()); // each message pool counts on its own
    first->unlock();
    first->release();

    Handle_Pool_t a, b;
    Handle_s* h1 = a.get(HND_LISTEN, HND_KIND_TCP);
    EXPECT_EQ(1u, h1->id());
    Handle_s* h2 = b.get(HND_CONNECTING, HND_KIND_TCP);
    EXPECT_EQ(2u, h2->id()); // one counter for every handle pool
    h1->setInUse(false);
    ASSERT_TRUE(h1->close());
    Handle_s* h3 = a.get(HND_ACCEPTING, HND_KIND_TCP);
    EXPECT_EQ(h1, h3);
    EXPECT_EQ(3u, h3->id());
    h2->setInUse(false);
    h3->setInUse(false);
}

TEST(MessagePool, DataBlockUpTo20480HeapBlockAbove) {
    Message_Pool_t pool;
    struct Case {
        uint64_t size;
        bool block;
    };
    for (const Case& c :
         {Case{1, true}, Case{20480, true}, Case{20481, false}, Case{65536, false}}) {
        SCOPED_TRACE(c.size);
        Message_s* m = pool.get(c.size);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(MESSAGE_POSTED, m->state());
        EXPECT_EQ(c.size, m->bufferSize_);
        EXPECT_EQ(c.block, m->holdsBlock());
        // The whole area is writable; a heap block has one byte more than asked.
        memset(m->buffer(), 'x', c.size);
        if (!c.block)
            m->buffer()[c.size] = '\0';
        m->unlock();
        m->release();
        EXPECT_EQ(MESSAGE_FREE, m->state());
        EXPECT_EQ(nullptr, m->buffer());
        EXPECT_EQ(0u, m->bufferSize_);
    }
    EXPECT_EQ(1u, pool.count());
    Message_s* none = pool.get(0); // size 0 leaves buffer and size as they are
    EXPECT_EQ(nullptr, none->buffer());
    EXPECT_EQ(0u, none->bufferSize_);
    none->setBuffer(100);
    EXPECT_TRUE(none->holdsBlock());
    none->setBuffer(0);
    EXPECT_EQ(100u, none->bufferSize_);
    none->setBuffer(30000); // a larger size replaces the buffer (no leak under ASan)
    none->setBuffer(40000);
    EXPECT_EQ(40000u, none->bufferSize_);
    none->unlock();
    none->release();
}

// Buffers up to 20480 bytes are data blocks of the pool: taken with the
// buffer, given back when the message is released (or its block detached),
// kept for the next messages up to a bound, and freed with the pool (ASan's
// leak check sees any block lost on the way).
TEST(MessagePool, DataBlocksAreTakenWithTheBufferAndGoBackToThePool) {
    Message_Pool_t pool;
    Message_s* small = pool.get(100);
    Message_s* full = pool.get(20480);
    Message_s* large = pool.get(30000);
    EXPECT_EQ(2u, pool.blocksInUse()) << "the heap block is not a data block";
    EXPECT_EQ(0u, pool.blocksKept());

    // A read waiting for its socket: no block, the size kept.
    small->detachBlock();
    EXPECT_EQ(nullptr, small->buffer());
    EXPECT_EQ(100u, small->bufferSize_);
    EXPECT_EQ(1u, pool.blocksInUse());
    EXPECT_EQ(1u, pool.blocksKept());
    EXPECT_TRUE(small->attachBlock());
    ASSERT_NE(nullptr, small->buffer());
    EXPECT_TRUE(small->holdsBlock());
    EXPECT_EQ(2u, pool.blocksInUse());
    EXPECT_EQ(0u, pool.blocksKept()) << "the kept block is reused";
    memset(small->buffer(), 's', ZVN_MESSAGE_BLOCK_SIZE); // the whole block is there
    // The same for a heap block: attached again with its size.
    large->detachBlock();
    EXPECT_EQ(nullptr, large->buffer());
    EXPECT_TRUE(large->attachBlock());
    memset(large->buffer(), 'l', 30001);

    for (Message_s* m : {small, full, large}) {
        m->unlock();
        m->release();
    }
    EXPECT_EQ(0u, pool.blocksInUse());
    EXPECT_EQ(2u, pool.blocksKept());
    EXPECT_FALSE(small->attachBlock()) << "a free message takes no block";
    EXPECT_EQ(0u, pool.blocksInUse());

    // Many messages at once: every block goes back, and only a bounded number
    // stays kept.
    std::vector<Message_s*> many;
    for (int i = 0; i < 200; ++i)
        many.push_back(pool.get(1 + i));
    EXPECT_EQ(200u, pool.blocksInUse());
    for (Message_s* m : many) {
        m->unlock();
        m->release();
    }
    EXPECT_EQ(0u, pool.blocksInUse());
    EXPECT_GT(pool.blocksKept(), 0u);
    EXPECT_LT(pool.blocksKept(), 200u);
}

// A record that carried a large buffer may keep its block for its next large
// use; whatever it reuses, every buffer holds its whole size (ASan checks the
// writes) and a released record shows no buffer.
TEST(MessagePool, LargeBuffersOfAReusedRecordAlwaysHoldTheirSize) {
    Message_Pool_t pool;
    for (uint64_t size : {300000ull, 100000ull, 300000ull, 600000ull, 20481ull, 5ull, 524289ull}) {
        SCOPED_TRACE(size);
        Message_s* m = pool.get(size);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(size, m->bufferSize_);
        EXPECT_EQ(size <= 20480, m->holdsBlock());
        memset(m->buffer(), 'y', size);
        if (size > 20480)
            m->buffer()[size] = '\0';
        m->unlock();
        m->release();
        EXPECT_EQ(nullptr, m->buffer());
        EXPECT_EQ(0u, m->bufferSize_);
    }
    EXPECT_EQ(1u, pool.count());
}

// A record keeps the largest block it carried (up to its bound) for any later
// large use, whatever smaller sizes come in between. (Freed blocks are held
// back by the address sanitizer, so a block freed and allocated again would
// show another address.)
TEST(MessagePool, RecordKeepsItsLargestBlockAcrossAlternatingSizes) {
    Message_Pool_t pool;
    auto take = [&](uint64_t size) {
        Message_s* m = pool.get(size);
        EXPECT_NE(nullptr, m);
        char* block = m ? m->buffer() : nullptr;
        if (m) {
            memset(m->buffer(), 'z', size);
            m->unlock();
            m->release();
        }
        return block;
    };
    take(20496);
    char* large = take(65552);
    struct Case {
        uint64_t size;
        bool sameBlock;
    };
    for (const Case& c : {Case{65552, true}, Case{20496, true}, Case{45000, true}, Case{100, false},
                          Case{65552, true}, Case{65553, false}}) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(c.sameBlock, take(c.size) == large);
    }
    EXPECT_EQ(1u, pool.count());
}

// Blocks taken on some threads and given back on others are counted exactly:
// the count is spread over the threads, not lost between them.
TEST(MessagePool, BlocksInUseAreCountedWhateverThreadGivesThemBack) {
    Message_Pool_t pool;
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<Message_s*> taken[kThreads];
    std::vector<std::thread> takers;
    for (int t = 0; t < kThreads; ++t)
        takers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Message_s* m = pool.get(100 + i);
                m->unlock();
                taken[t].push_back(m);
            }
        });
    for (std::thread& t : takers)
        t.join();
    EXPECT_EQ(size_t{kThreads * kEach}, pool.blocksInUse());
    std::vector<std::thread> givers;
    for (int t = 0; t < kThreads; ++t)
        givers.emplace_back([&, t] {
            // Each thread gives back what another one took.
            for (Message_s* m : taken[(t + 1) % kThreads])
                m->release();
        });
    for (std::thread& t : givers)
        t.join();
    EXPECT_EQ(0u, pool.blocksInUse());
}

// The bytes that records keep over the process are bounded; what the threads
// that kept and released them took of that bound goes back when they end, so
// that threads coming and going never use it up. (A hundred threads each
// keeping a large block for a while would go far beyond the bound if what they
// took stayed taken.)
TEST(MessagePool, WhatEndedThreadsKeptDoesNotStayCounted) {
    for (int i = 0; i < 100; ++i) {
        std::thread([] {
            Message_Pool_t pool;
            Message_s* m = pool.get(400000);
            ASSERT_NE(nullptr, m);
            memset(m->buffer(), 't', 400001);
            m->unlock();
            m->release(); // kept by its record until the pool goes
        }).join();
    }
    Message_Pool_t pool;
    auto take = [&](uint64_t size) {
        Message_s* m = pool.get(size);
        char* block = m->buffer();
        memset(block, 'k', size + 1);
        m->unlock();
        m->release();
        return block;
    };
    char* first = take(400000);
    EXPECT_EQ(first, take(400000)) << "the record still keeps its block";
}

TEST(MessagePool, MessagesAreHandedOutLockedAndPostRefusesTakenOnes) {
    Message_Pool_t pool;
    Message_s* m = pool.get(64);
    std::thread([&] {
        EXPECT_FALSE(m->tryLock());    // locked by its taker
        EXPECT_FALSE(m->post(10, 99)); // lock busy
    }).join();
    m->unlock();
    EXPECT_FALSE(m->post(10, 99)); // not free
    EXPECT_NE(99u, m->messageId_.load());
    // A second taker gets another record while the first is posted.
    Message_s* n = pool.get(64);
    EXPECT_NE(m, n);
    EXPECT_EQ(2u, pool.count());
    n->unlock();
    n->release();
    m->release();
}

TEST(MessagePool, MarkHandledWaitsUntilTheTakerUnlocks) {
    Message_Pool_t pool;
    Message_s* m = pool.get(128);
    platform::Latch started, done;
    std::atomic<int> result{-1};
    std::thread completion([&] {
        started.signal();
        result = m->markHandled() ? 1 : 0;
        done.signal();
    });
    ASSERT_TRUE(started.wait(10000));
    EXPECT_FALSE(done.wait(200)); // blocked while the operation is being set up
    EXPECT_EQ(MESSAGE_POSTED, m->state());
    m->unlock();
    ASSERT_TRUE(done.wait(10000));
    completion.join();
    EXPECT_EQ(1, result.load());
    EXPECT_EQ(MESSAGE_HANDLED, m->state());
    EXPECT_FALSE(m->markHandled()); // a message completes at most once
    m->release();
    EXPECT_FALSE(m->markHandled()); // a free message is never claimed
}

TEST(MessagePool, TakerReleasesItsOwnLockedMessage) {
    // A failed start releases the message while its taker still holds the lock.
    Message_Pool_t pool;
    Message_s* m = pool.get(10);
    m->release();
    EXPECT_EQ(MESSAGE_FREE, m->state());
    m->unlock();
    std::thread([&] {
        EXPECT_TRUE(m->tryLock());
        m->unlock();
    }).join();
}

// The message lock is recursive for its holder; another thread neither takes
// it nor lets it go, and one waiting for it takes it when the holder's last
// entry is given back.
TEST(MessagePool, MessageLockIsRecursiveAndOnlyItsHolderGivesItBack) {
    Message_s m;
    m.lock();
    ASSERT_TRUE(m.tryLock()); // entered again by its holder
    std::thread([&] {
        EXPECT_FALSE(m.tryLock());
        m.unlock(); // not this thread's: ignored
    }).join();
    m.unlock(); // one entry left: still held
    platform::Latch waiting, taken;
    std::thread waiter([&] {
        waiting.signal();
        m.lock();
        taken.signal();
        m.unlock();
    });
    ASSERT_TRUE(waiting.wait(10000));
    EXPECT_FALSE(taken.wait(100));
    m.unlock(); // the last entry: the waiter takes it
    ASSERT_TRUE(taken.wait(10000));
    waiter.join();
    EXPECT_TRUE(m.tryLock());
    m.unlock();
}

// A reused record must not carry the previous connection's target, port or
// listener into its next operation.
TEST(MessagePool, ReleaseClearsTheConnectionRecord) {
    Message_Pool_t pool;
    Handle_s listening;
    Message_s* m = pool.get(72);
    ASSERT_NE(nullptr, m);
    m->type_ = CONNECT;
    m->connection_.target = "peer.example";
    m->connection_.port = 8080;
    m->connection_.areaSize = 1u << 20;
    m->connection_.fileBacked = true;
    m->connection_.listening = &listening;
    m->unlock();
    m->release();
    Message_s* again = pool.get(72);
    ASSERT_EQ(m, again);
    EXPECT_EQ(MESSAGE_NONE, again->type_);
    EXPECT_TRUE(again->connection_.target.empty());
    EXPECT_EQ(0, again->connection_.port);
    EXPECT_EQ(0u, again->connection_.areaSize);
    EXPECT_FALSE(again->connection_.fileBacked);
    EXPECT_EQ(nullptr, again->connection_.listening);
    again->unlock();
    again->release();
}

TEST(MessagePool, FindAndFindPosted) {
    Message_Pool_t pool;
    Message_s* m = pool.get(10);
    m->unlock();
    const uint64_t id = m->messageId_;
    EXPECT_EQ(nullptr, pool.find(0));
    EXPECT_EQ(m, pool.find(id));
    EXPECT_EQ(nullptr, pool.find(id + 100));
    EXPECT_EQ(m, pool.findPosted(id));
    EXPECT_EQ(MESSAGE_HANDLED, m->state());
    EXPECT_EQ(nullptr, pool.findPosted(id)); // handled already: released, none
    EXPECT_EQ(MESSAGE_FREE, m->state());
}

TEST(MessagePool, ConcurrentTakersGetDistinctMessagesAndIds) {
    Message_Pool_t pool;
    std::mutex mutex;
    std::set<uint64_t> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                Message_s* m = pool.get(i % 2 ? 100 : 30000);
                ASSERT_NE(nullptr, m);
                uint64_t id = m->messageId_;
                m->type_ = READ;
                m->unlock();
                std::thread completion([m] {
                    EXPECT_TRUE(m->markHandled());
                    m->release();
                });
                completion.join();
                std::lock_guard<std::mutex> lock(mutex);
                EXPECT_TRUE(ids.insert(id).second) << id;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(800u, ids.size());
    EXPECT_TRUE(pool.tryCloseAll()); // nothing left in use: no wait
}

TEST(MessagePool, GetInfo) {
    Message_Pool_t pool;
    Message_s* a = pool.get(10);
    Message_s* b = pool.get(10);
    Message_s* c = pool.get(30000);
    Message_s* d = pool.get(10);
    Message_s* e = pool.get(10);
    for (Message_s* m : {a, b, c, d, e})
        m->unlock();
    a->type_ = ACCEPT;
    b->type_ = READ;
    c->type_ = WRITE;
    EXPECT_TRUE(d->markHandled());
    e->release();
    std::string info = "before";
    pool.getInfo(info);
    EXPECT_EQ("before\n*** Message Pool Info ***\n"
              "Free             =        1\n"
              "Posted in accept =        1\n"
              "Posted           =        2\n"
              "Handled          =        1\n"
              "Total            =        5\n"
              "Buffer memory    =   111920 bytes\n",
              info);
    for (Message_s* m : {a, b, c, d})
        m->release();
}

TEST(MessagePool, CloseAllWaitsBoundedThenReleasesByForce) {
    Message_Pool_t pool;
    Message_s* left = pool.get(30000);
    left->type_ = READ;
    left->unlock(); // posted, its operation outstanding
    Message_s* done = pool.get(10);
    done->unlock();
    done->release();
    const uint64_t start = platform::monotonic_ms();
    core_test::StderrCapture err;
    pool.closeAll();
    const uint64_t elapsed = platform::monotonic_ms() - start;
    EXPECT_EQ("", err.take());
    EXPECT_GE(elapsed, 9000u); // ten counts 1 s apart, then one 100 ms pause
    EXPECT_LT(elapsed, 60000u);
    EXPECT_EQ(MESSAGE_FREE, left->state());
    EXPECT_EQ(nullptr, left->buffer());
    EXPECT_FALSE(left->markHandled()); // a late completion is ignored
    EXPECT_TRUE(pool.start());
    // Released by force, both records are free again: the next takers reuse them.
    Message_s* a = pool.get(10);
    Message_s* b = pool.get(10);
    EXPECT_EQ(2u, pool.count());
    EXPECT_EQ((std::set<Message_s*>{left, done}), (std::set<Message_s*>{a, b}));
    EXPECT_EQ(b, pool.find(b->messageId_));
    for (Message_s* m : {a, b}) {
        m->unlock();
        m->release();
    }
}

// A stand-in transport that records what the handles ask of it.
struct FakeTransport {
    static std::atomic<int> starts, closes;
    static std::atomic<int> lastType;
    static int start(Handle_s*, Message_s* m) {
        ++starts;
        lastType = m->type_;
        return 10054;
    }
    static void closeSocket(Handle_s*) { ++closes; }
    static std::string local(const Handle_s*) { return "local-name"; }
};
std::atomic<int> FakeTransport::starts{0};
std::atomic<int> FakeTransport::closes{0};
std::atomic<int> FakeTransport::lastType{0};

const Handle_Transport_s fake_transport = {&FakeTransport::start,
                                           &FakeTransport::closeSocket,
                                           &FakeTransport::local,
                                           nullptr,
                                           nullptr,
                                           nullptr};

class TransportScope {
public:
    explicit TransportScope(Handle_Kind_e kind) : kind_(kind) {
        zvn_set_handle_transport(kind_, &fake_transport);
        FakeTransport::starts = 0;
        FakeTransport::closes = 0;
    }
    ~TransportScope() { zvn_set_handle_transport(kind_, nullptr); }

private:
    Handle_Kind_e kind_;
};

std::atomic<int> chains_deleted{0};
void delete_chain(Logical_Protocols*) {
    ++chains_deleted;
}

TEST(Handle, CloseCases) {
    Handle_Pool_t pool;
    int dummy = 0;
    Logical_Protocols* chain = reinterpret_cast<Logical_Protocols*>(&dummy);
    {
        Handle_s closed;
        EXPECT_EQ(HND_CLOSE, closed.state());
        EXPECT_TRUE(closed.close()); // nothing to do
    }
    {
        SCOPED_TRACE("in use");
        Handle_s* h = pool.get(HND_CONNECTING, HND_KIND_TCP);
        h->setProtocols(chain, delete_chain);
        const uint64_t id = h->id();
        core_test::StderrCapture err;
        EXPECT_FALSE(h->close());
        std::string text = err.take();
        EXPECT_TRUE(
            std::regex_search(text, std::regex("WARNING: HND: " + std::to_string(id) +
                                               " state: 3 esta em uso\\. \\[handle:\\d+\\]\n")))
            << text;
        EXPECT_EQ(HND_CONNECTING, h->state());
        EXPECT_EQ(id, h->id());
        EXPECT_EQ(chain, h->protocols());
        EXPECT_EQ(0, chains_deleted.load());
        h->setInUse(false);
    }
    {
        SCOPED_TRACE("connect being issued");
        TransportScope tcp(HND_KIND_TCP);
        Handle_s* h = pool.find(pool.get(HND_CONNECTING, HND_KIND_TCP)->id());
        h->setInUse(false);
        h->beginConnect();
        core_test::StderrCapture err;
        EXPECT_FALSE(h->close());
        std::string text = err.take();
        EXPECT_NE(std::string::npos, text.find("IGNORE CLOSE ISCONN")) << text;
        EXPECT_TRUE(h->endConnect()); // the close was handed over
        EXPECT_EQ(HND_CONNECTING, h->state());
        EXPECT_EQ(0, FakeTransport::closes.load()); // the socket stays open
        EXPECT_TRUE(h->close());                    // the connect start closes it later
        EXPECT_EQ(1, FakeTransport::closes.load());
    }
    {
        SCOPED_TRACE("open handle with a chain");
        TransportScope tcp(HND_KIND_TCP);
        Handle_s* h = pool.get(HND_ACCEPT, HND_KIND_TCP);
        h->setProtocols(chain, delete_chain);
        h->setInUse(false);
        h->startedTransfer(READ);
        h->setContextId(77);
        core_test::StderrCapture err;
        EXPECT_TRUE(h->close());
        EXPECT_EQ("", err.take());
        EXPECT_EQ(1, chains_deleted.load());
        EXPECT_EQ(1, FakeTransport::closes.load());
        EXPECT_EQ(HND_CLOSE, h->state());
        EXPECT_EQ(HND_KIND_NONE, h->kind());
        EXPECT_EQ(0u, h->id());
        EXPECT_EQ(0u, h->contextId());
        EXPECT_EQ(nullptr, h->protocols());
        EXPECT_FALSE(Handle_Test_Access::reading(*h));
        EXPECT_TRUE(h->close());
        EXPECT_EQ(1, chains_deleted.load());
    }
}

TEST(Handle, DispatchRoutesByKindAndType) {
    Handle_Pool_t pool;
    Message_Pool_t messages;
    Message_s* m = messages.get(10);
    Handle_s* tcp = pool.get(HND_CONNECT, HND_KIND_TCP);
    Handle_s* none = pool.get(HND_CONNECT, HND_KIND_NONE);
    struct Case {
        Handle_s* handle;
        Message_Type_e type;
        bool registered;
        int result;
        int starts;
    };
    for (const Case& c :
         {Case{tcp, ACCEPT, true, 0, 0}, Case{tcp, READ, true, 10054, 1},
          Case{tcp, WRITE, true, 10054, 1}, Case{tcp, CONNECT, true, 10054, 1},
          Case{tcp, HTTP_PAGE_REQUEST, true, -1, 0}, Case{tcp, MESSAGE_NONE, true, -1, 0},
          Case{none, READ, true, -1, 0}, Case{tcp, READ, false, -1, 0}}) {
        SCOPED_TRACE(std::to_string(c.type) + (c.registered ? " registered" : " none"));
        std::unique_ptr<TransportScope> scope;
        if (c.registered)
            scope = std::make_unique<TransportScope>(HND_KIND_TCP);
        m->type_ = c.type;
        EXPECT_EQ(c.result, c.handle->dispatch(m));
        EXPECT_EQ(c.starts, FakeTransport::starts.load());
        if (c.starts) {
            EXPECT_EQ(c.type, FakeTransport::lastType.load());
        }
        FakeTransport::starts = 0;
    }
    EXPECT_EQ(-1, tcp->dispatch(nullptr));
    m->unlock();
    m->release();
    tcp->setInUse(false);
    none->setInUse(false);
}

TEST(Handle, NamesAndAsyncSocketOfLocalIpcHandles) {
    Handle_Pool_t pool;
    Handle_s* ipc = pool.get(HND_CONNECTING, HND_KIND_IPC);
    EXPECT_EQ("", ipc->localName()); // no transport
    {
        TransportScope scope(HND_KIND_IPC);
        EXPECT_EQ("local-name", ipc->localName());
        EXPECT_EQ("", ipc->peerName()); // not offered
        core_test::StderrCapture err;
        EXPECT_EQ(nullptr, ipc->createAsyncSocket());
        std::string text = err.take();
        EXPECT_NE(std::string::npos, text.find("(ERROR = -9998)")) << text;
        EXPECT_NE(std::string::npos, text.find("impossible to create a new IpcAsyncSocket class"))
            << text;
    }
    Handle_s* tcp = pool.get(HND_CONNECTING, HND_KIND_TCP);
    {
        TransportScope scope(HND_KIND_IPC);
        EXPECT_EQ("", tcp->localName()); // names belong to local IPC handles only
    }
    EXPECT_EQ(nullptr, ipc->detachAsyncSocket());
    ipc->setInUse(false);
    tcp->setInUse(false);
}

// What a transport table with the file-range and direct-send entries was asked.
struct EntryTransport {
    static std::atomic<int> ranges, directs, ends;
    static std::atomic<uint32_t> lastDrain;
    static std::atomic<int> directResult;
    static int sendFileRange(Handle_s*, Message_s*) {
        ++ranges;
        return 0;
    }
    static int sendDirect(Handle_s*, const std::string& bytes, uint32_t drainMs) {
        ++directs;
        lastDrain = drainMs;
        EXPECT_EQ("frame", bytes);
        return directResult.load();
    }
    static void endSending(Handle_s*) { ++ends; }
    static Handle_Transport_s table() {
        Handle_Transport_s t = fake_transport;
        t.sendFileRange = sendFileRange;
        t.sendDirect = sendDirect;
        t.endSending = endSending;
        return t;
    }
    static void clear() {
        ranges = directs = ends = 0;
        lastDrain = 12345;
        directResult = 0;
    }
};
std::atomic<int> EntryTransport::ranges{0};
std::atomic<int> EntryTransport::directs{0};
std::atomic<int> EntryTransport::ends{0};
std::atomic<uint32_t> EntryTransport::lastDrain{0};
std::atomic<int> EntryTransport::directResult{0};

TEST(Handle, WriteOfAFileRangeGoesToTheTransportsEntryOrIsRefused) {
    Handle_Pool_t pool;
    Message_Pool_t messages;
    Message_s* m = messages.get(10);
    Handle_s* tcp = pool.get(HND_CONNECT, HND_KIND_TCP);
    m->fileRange_.file = std::make_shared<platform::File>();
    {
        SCOPED_TRACE("no file-range entry: refused, nothing started");
        TransportScope scope(HND_KIND_TCP);
        EntryTransport::clear();
        EXPECT_FALSE(tcp->sendsFileRanges());
        m->type_ = WRITE;
        EXPECT_EQ(HND_UNUSABLE, tcp->dispatch(m));
        EXPECT_EQ(0, FakeTransport::starts.load());
    }
    {
        SCOPED_TRACE("with the entry");
        const Handle_Transport_s table = EntryTransport::table();
        zvn_set_handle_transport(HND_KIND_TCP, &table);
        EntryTransport::clear();
        FakeTransport::starts = 0;
        EXPECT_TRUE(tcp->sendsFileRanges());
        m->type_ = WRITE;
        EXPECT_EQ(0, tcp->dispatch(m));
        EXPECT_EQ(1, EntryTransport::ranges.load());
        EXPECT_EQ(0, FakeTransport::starts.load());
        // Only a WRITE carries a range; anything else starts as usual.
        m->type_ = READ;
        EXPECT_EQ(10054, tcp->dispatch(m));
        EXPECT_EQ(1, FakeTransport::starts.load());
        // Without a range a WRITE sends its buffer.
        m->fileRange_.clear();
        m->type_ = WRITE;
        EXPECT_EQ(10054, tcp->dispatch(m));
        EXPECT_EQ(2, FakeTransport::starts.load());
        EXPECT_EQ(1, EntryTransport::ranges.load());
        zvn_set_handle_transport(HND_KIND_TCP, nullptr);
        FakeTransport::starts = 0;
    }
    m->unlock();
    m->release();
    tcp->setInUse(false);
}

// The handle whose chain sends as it is deleted, and what its sends answered.
Handle_s* closing_handle = nullptr;
std::vector<int> sends_while_closing;
void chain_sending_as_it_closes(Logical_Protocols*) {
    sends_while_closing.push_back(closing_handle->sendDirect("frame", 1000));
    closing_handle->endSending();
}

TEST(Handle, DirectSendThroughTheTransportAndWhileTheHandleCloses) {
    Handle_Pool_t pool;
    Handle_s* h = pool.get(HND_CONNECT, HND_KIND_TCP);
    h->setInUse(false);
    {
        TransportScope scope(HND_KIND_TCP);
        EXPECT_EQ(HND_DIRECT_UNAVAILABLE, h->sendDirect("frame", 1000)) << "no entry";
        h->endSending(); // nothing to do
    }
    const Handle_Transport_s table = EntryTransport::table();
    zvn_set_handle_transport(HND_KIND_TCP, &table);
    struct Case {
        int transport;
        int result;
    };
    // Not closing: the transport's answer, and no socket means the chain's path.
    for (const Case& c :
         {Case{0, 0}, Case{10054, 10054}, Case{HND_NO_SOCKET, HND_DIRECT_UNAVAILABLE}}) {
        SCOPED_TRACE(c.transport);
        EntryTransport::clear();
        EntryTransport::directResult = c.transport;
        EXPECT_EQ(c.result, h->sendDirect("frame", 1000));
        EXPECT_EQ(1000u, EntryTransport::lastDrain.load()) << "the caller's drain";
    }
    h->endSending();
    EXPECT_EQ(1, EntryTransport::ends.load());

    // While the close runs on this thread (its chain is deleted under the
    // handle's lock) nothing waits to drain, no socket is an error, and the
    // sending direction stays as it is.
    for (const Case& c : {Case{0, 0}, Case{HND_NO_SOCKET, HND_UNUSABLE}}) {
        SCOPED_TRACE(c.transport);
        Handle_s* closing = pool.get(HND_CONNECT, HND_KIND_TCP);
        closing->setProtocols(reinterpret_cast<Logical_Protocols*>(&closing_handle),
                              chain_sending_as_it_closes);
        closing->setInUse(false);
        closing_handle = closing;
        sends_while_closing.clear();
        EntryTransport::clear();
        EntryTransport::directResult = c.transport;
        EXPECT_TRUE(closing->close());
        EXPECT_EQ(std::vector<int>{c.result}, sends_while_closing);
        EXPECT_EQ(0u, EntryTransport::lastDrain.load());
        EXPECT_EQ(0, EntryTransport::ends.load());
    }
    zvn_set_handle_transport(HND_KIND_TCP, nullptr);
}

TEST(HandlePool, FindAndUseAndReuse) {
    Handle_Pool_t pool;
    Handle_s* h = pool.get(HND_LISTEN, HND_KIND_TCP);
    EXPECT_TRUE(h->inUse());
    h->setInUse(false);
    EXPECT_EQ(nullptr, pool.find(0));
    EXPECT_EQ(nullptr, pool.findAndUse(0));
    EXPECT_EQ(h, pool.find(h->id()));
    EXPECT_FALSE(h->inUse());
    EXPECT_EQ(h, pool.findAndUse(h->id()));
    EXPECT_TRUE(h->inUse());
    h->setInUse(false);
    // A handle that is not Close is never assigned again.
    EXPECT_FALSE(h->tryAssign(999, HND_LISTEN, HND_KIND_TCP));
    Handle_s* second = pool.get(HND_LISTEN, HND_KIND_TCP);
    EXPECT_NE(h, second);
    second->setInUse(false);
    EXPECT_EQ(2u, pool.count());
}

TEST(HandlePool, CloseAllOfClosedHandlesIsOneQuietPass) {
    Handle_Pool_t pool;
    for (int i = 0; i < 3; ++i) {
        Handle_s* h = pool.get(HND_ACCEPTING, HND_KIND_TCP);
        h->setInUse(false);
        ASSERT_TRUE(h->close());
    }
    core_test::StderrCapture err;
    const uint64_t start = platform::monotonic_ms();
    pool.closeAll();
    EXPECT_LT(platform::monotonic_ms() - start, 100u); // no second pass, no 100 ms pause
    EXPECT_TRUE(pool.start());
    EXPECT_EQ("", err.take());
}

TEST(HandlePool, TryCloseAllCountsAndReportsOpenHandles) {
    Handle_Pool_t pool;
    Handle_s* busy = pool.get(HND_CONNECTING, HND_KIND_TCP); // in use: refuses the close
    Handle_s* locked = pool.get(HND_IDLE, HND_KIND_TCP);
    locked->setInUse(false);
    Handle_s* open = pool.get(HND_WORKING, HND_KIND_TCP);
    open->setInUse(false);
    platform::Latch held, release;
    std::thread holder([&] {
        Handle_Test_Access::lock(*locked).lock();
        held.signal();
        release.wait(platform::kInfinite);
        Handle_Test_Access::lock(*locked).unlock();
    });
    ASSERT_TRUE(held.wait(10000));
    {
        core_test::StderrCapture err;
        EXPECT_FALSE(pool.tryCloseAll(0)); // try 0 reports only the refused close itself
        std::string text = err.take();
        EXPECT_EQ(std::string::npos, text.find("@@@ TRY")) << text;
        EXPECT_EQ(std::string::npos, text.find("HNDID")) << text;
    }
    EXPECT_EQ(HND_CLOSE, open->state());
    {
        core_test::StderrCapture err;
        EXPECT_FALSE(pool.tryCloseAll(2));
        std::string text = err.take();
        EXPECT_TRUE(std::regex_search(
            text, std::regex("@@@ TRY: 2 Nao conseguiu fechar HND: " + std::to_string(busy->id()) +
                             " \\(abertos: 1\\)\\. \\[handle:\\d+\\]")))
            << text;
        EXPECT_TRUE(std::regex_search(
            text, std::regex("HND: +0x[0-9a-f]+ HNDID: " + std::to_string(locked->id()) +
                             " status: 10\\. \\[handle:\\d+\\]")))
            << text;
    }
    release.signal();
    holder.join();
    busy->setInUse(false);
    EXPECT_TRUE(pool.tryCloseAll(3));
}

TEST(HandlePool, GetInfo) {
    Handle_Pool_t pool;
    struct Setup {
        Handle_State_e state;
        uint8_t reading, writing;
    };
    for (const Setup& s :
         {Setup{HND_LISTEN, 0, 0}, Setup{HND_ACCEPTING, 0, 0}, Setup{HND_ACCEPTING, 0, 0},
          Setup{HND_WORKING, 1, 0}, Setup{HND_WORKING, 0, 1}, Setup{HND_WORKING, 0, 0},
          Setup{HND_IDLE, 1, 0}, Setup{HND_IDLE, 0, 0}, Setup{HND_READ_X, 0, 0},
          Setup{static_cast<Handle_State_e>(42), 0, 0}, Setup{HND_CLOSE, 0, 0}}) {
        Handle_s* h = pool.get(HND_CONNECT, HND_KIND_NONE);
        h->setInUse(false);
        Handle_Test_Access::set(*h, s.state, s.reading, s.writing);
    }
    std::string info;
    pool.getInfo(info);
    EXPECT_EQ("\n*** Handle Pool Info ***\n"
              "Listen     = 1\n"
              "Accepting  = 2\n"
              "Reading    = 1\n"
              "Read       = 1\n"
              "Writing    = 1\n"
              "Read_x     = 1\n"
              "Working    = 1\n"
              "Idle       = 1\n"
              "Others     = 1\n"
              "Close      = 1\n"
              "Total      = 11\n",
              info);
    Handle_s* odd = pool.find(0);
    EXPECT_EQ(nullptr, odd);
    // Let the pool's destructor close them without a 60 s retry loop.
    pool.getInfo(info);
}

// ---- free lists and id look-ups ---------------------------------------------------------

TEST(MessagePool, LookUpFollowsTheCurrentIdOfAReusedRecord) {
    Message_Pool_t pool;
    Message_s* m = pool.get(10);
    const uint64_t first = m->messageId_;
    m->unlock();
    m->release();
    EXPECT_EQ(m, pool.find(first)); // a free message keeps its id until the next use
    Message_s* again = pool.get(10);
    ASSERT_EQ(m, again);
    const uint64_t second = again->messageId_;
    EXPECT_EQ(nullptr, pool.find(first)); // the old id names nothing any more
    EXPECT_EQ(nullptr, pool.findPosted(first));
    EXPECT_EQ(MESSAGE_POSTED, again->state()); // and a stale findPosted left it alone
    EXPECT_EQ(again, pool.find(second));
    again->unlock();
    again->release();
}

TEST(MessagePool, FreeRecordLockedElsewhereIsSkippedAndTakenLater) {
    // A late completion may hold a free message's lock for a moment: the taker
    // moves on, and the record stays free for a later taker.
    Message_Pool_t pool;
    Message_s* m = pool.get(10);
    m->unlock();
    m->release();
    platform::Latch held, letGo;
    std::thread completion([&] {
        m->lock();
        held.signal();
        letGo.wait(platform::kInfinite);
        m->unlock();
    });
    ASSERT_TRUE(held.wait(10000));
    Message_s* other = pool.get(10);
    EXPECT_NE(m, other);
    EXPECT_EQ(MESSAGE_FREE, m->state());
    letGo.signal();
    completion.join();
    Message_s* later = pool.get(10);
    EXPECT_EQ(m, later);
    EXPECT_EQ(2u, pool.count());
    for (Message_s* x : {other, later}) {
        x->unlock();
        x->release();
    }
}

TEST(MessagePool, ManyThreadsTakeAndReleaseWithoutSharingARecord) {
    // Takers, completions on other threads, failed starts (released while still
    // locked by the taker) and late completions poking free records, all at once.
    Message_Pool_t pool;
    constexpr int kThreads = 8, kRounds = 1500;
    std::mutex idsMutex;
    std::set<uint64_t> ids;
    std::mutex holdersMutex;
    std::set<Message_s*> held; // records a taker holds right now
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> lastId{0};
    std::thread poker([&] {
        while (!stop.load()) {
            const uint64_t last = lastId.load();
            for (uint64_t id = last > 40 ? last - 40 : 1; id <= last; ++id)
                if (Message_s* m = pool.find(id); m && m->tryLock())
                    m->unlock();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<uint64_t> mine;
            for (int i = 0; i < kRounds; ++i) {
                const uint64_t size = (i + t) % 7 == 0 ? 30000 : 100;
                Message_s* m = pool.get(size);
                ASSERT_NE(nullptr, m);
                {
                    std::lock_guard<std::mutex> g(holdersMutex);
                    ASSERT_TRUE(held.insert(m).second) << "handed out twice";
                }
                const uint64_t id = m->messageId_;
                EXPECT_EQ(MESSAGE_POSTED, m->state());
                EXPECT_EQ(size, m->bufferSize_);
                memset(m->buffer(), 'a' + t, size);
                EXPECT_EQ(m, pool.find(id));
                mine.push_back(id);
                lastId = id;
                const bool failedStart = i % 3 == 0;
                {
                    std::lock_guard<std::mutex> g(holdersMutex);
                    held.erase(m);
                }
                if (failedStart) {
                    m->release(); // the taker still holds its lock
                    m->unlock();
                } else {
                    m->type_ = READ;
                    m->unlock();
                    std::thread([m] {
                        EXPECT_TRUE(m->markHandled());
                        m->release();
                    }).join();
                }
            }
            std::lock_guard<std::mutex> g(idsMutex);
            for (uint64_t id : mine)
                EXPECT_TRUE(ids.insert(id).second) << id;
        });
    for (auto& th : threads)
        th.join();
    stop = true;
    poker.join();
    EXPECT_EQ(size_t(kThreads) * kRounds, ids.size());
    EXPECT_EQ(1u, *ids.begin());
    EXPECT_EQ(uint64_t(kThreads) * kRounds, *ids.rbegin()); // no id skipped or repeated
    // Reused, not grown per take.
    EXPECT_LT(pool.count(), 200u);
    std::string info;
    pool.getInfo(info);
    EXPECT_NE(std::string::npos,
              info.find("Free             = " +
                        std::string(8 - std::to_string(pool.count()).size(), ' ') +
                        std::to_string(pool.count())))
        << info;
    EXPECT_TRUE(pool.tryCloseAll());
}

TEST(HandlePool, LookUpFollowsAssignmentAndClose) {
    Handle_Pool_t pool;
    Handle_s* h = pool.get(HND_CONNECTING, HND_KIND_NONE);
    const uint64_t first = h->id();
    EXPECT_EQ(h, pool.find(first));
    h->setInUse(false);
    ASSERT_TRUE(h->close());
    EXPECT_EQ(nullptr, pool.find(first)); // closed: its id names nothing
    EXPECT_EQ(nullptr, pool.findAndUse(first));
    Handle_s* again = pool.get(HND_LISTEN, HND_KIND_NONE);
    ASSERT_EQ(h, again);
    EXPECT_EQ(nullptr, pool.find(first));
    EXPECT_EQ(again, pool.findAndUse(again->id()));
    // A free handle whose lock a close pass holds for a moment is skipped, and
    // taken by a later getter.
    again->setInUse(false);
    ASSERT_TRUE(again->close());
    platform::Latch held, letGo;
    std::thread pass([&] {
        Handle_Test_Access::lock(*again).lock();
        held.signal();
        letGo.wait(platform::kInfinite);
        Handle_Test_Access::lock(*again).unlock();
    });
    ASSERT_TRUE(held.wait(10000));
    Handle_s* other = pool.get(HND_LISTEN, HND_KIND_NONE);
    EXPECT_NE(h, other);
    letGo.signal();
    pass.join();
    Handle_s* later = pool.get(HND_LISTEN, HND_KIND_NONE);
    EXPECT_EQ(h, later);
    EXPECT_EQ(2u, pool.count());
    other->setInUse(false);
    later->setInUse(false);
}

// Look-ups first read a table with a slot per id modulo its size. Two live
// handles whose ids share a slot, and a closed one whose slot a live handle
// took over, must each still be found (or not) by their own id.
TEST(HandlePool, IdsThatShareALookUpSlotAreEachFoundByTheirOwn) {
    constexpr uint64_t kSlots = 16384; // the table's size in the pool
    Handle_Pool_t pool;
    Handle_s* older = pool.get(HND_CONNECTING, HND_KIND_NONE);
    const uint64_t olderId = older->id();
    // The next id lands on the same slot.
    zvn_handle_id_counter() += kSlots - 1;
    Handle_s* newer = pool.get(HND_CONNECTING, HND_KIND_NONE);
    const uint64_t newerId = newer->id();
    ASSERT_EQ(olderId + kSlots, newerId);
    EXPECT_EQ(older, pool.find(olderId));
    EXPECT_EQ(newer, pool.find(newerId));
    EXPECT_EQ(older, pool.findAndUse(olderId));
    EXPECT_EQ(nullptr, pool.find(newerId + kSlots)); // an id not given yet
    // The newer one closes: the older is still found, the newer's id is not.
    newer->setInUse(false);
    ASSERT_TRUE(newer->close());
    EXPECT_EQ(nullptr, pool.find(newerId));
    EXPECT_EQ(older, pool.find(olderId));
    // Its record is reused under a new id; the older's id still names the older.
    Handle_s* reused = pool.get(HND_LISTEN, HND_KIND_NONE);
    ASSERT_EQ(newer, reused);
    EXPECT_EQ(reused, pool.find(reused->id()));
    EXPECT_EQ(nullptr, pool.find(newerId));
    EXPECT_EQ(older, pool.find(olderId));
    // And once the older closes, its id names nothing, though its slot's
    // record is the older's own.
    older->setInUse(false);
    ASSERT_TRUE(older->close());
    EXPECT_EQ(nullptr, pool.find(olderId));
    EXPECT_EQ(nullptr, pool.findAndUse(olderId));
    reused->setInUse(false);
}

TEST(HandlePool, ManyThreadsAssignAndCloseWhileClosePassesRun) {
    Handle_Pool_t pool;
    constexpr int kThreads = 8, kRounds = 1500;
    std::mutex mutex;
    std::set<uint64_t> ids;
    std::set<Handle_s*> held;
    std::atomic<bool> stop{false};
    // Close passes find every taken handle in use (or locked) and leave it alone.
    std::thread passes([&] {
        core_test::StderrCapture err; // refused closes report themselves
        while (!stop.load())
            pool.tryCloseAll(0);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                Handle_s* h = pool.get(HND_CONNECTING, HND_KIND_NONE);
                ASSERT_NE(nullptr, h);
                const uint64_t id = h->id();
                {
                    std::lock_guard<std::mutex> g(mutex);
                    ASSERT_TRUE(held.insert(h).second) << "handed out twice";
                    EXPECT_TRUE(ids.insert(id).second) << id;
                }
                EXPECT_EQ(HND_CONNECTING, h->state());
                EXPECT_EQ(h, pool.findAndUse(id));
                {
                    std::lock_guard<std::mutex> g(mutex);
                    held.erase(h);
                }
                // Closed under its own lock so that a close pass cannot slip in
                // between clearing the flag and the close.
                Handle_Test_Access::lock(*h).lock();
                h->setInUse(false);
                EXPECT_TRUE(h->closeLocked());
                Handle_Test_Access::lock(*h).unlock();
                EXPECT_EQ(nullptr, pool.find(id));
            }
        });
    for (auto& th : threads)
        th.join();
    stop = true;
    passes.join();
    EXPECT_EQ(size_t(kThreads) * kRounds, ids.size());
    EXPECT_LT(pool.count(), 200u); // reused, not grown per take
    EXPECT_TRUE(pool.tryCloseAll(0));
}

} // namespace
