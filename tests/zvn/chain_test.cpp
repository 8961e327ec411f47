// The protocol chain with layers made for the test: events up, reads and
// writes down, READ accounting with kept READs, left-over passes, failures.
#include "chain_test_util.h"

#include "zvn/HttpParms.h"
#include "zvn/context.h"
#include "zvn/handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace chain_test;

namespace {

// How a test layer behaves.
struct LayerPlan {
    // Marks what the layer writes: with the name "a" the bytes x become a(x), so a posted string
    // shows which layers it went through and in what order.
    std::string name;
    // The first value that the chain's find compares, with type as the second; several layers of
    // one chain may share an id and differ in type.
    int id = 90;
    int type = 90;
    // Lines mode: received bytes are held and every complete line ("...\n") is
    // passed up (or answered, see answer) on its own.
    bool lines = false;
    // Lines mode: the layer answers each line itself with a write "re:<line>"
    // below itself and then reads on.
    bool answer = false;
    // blockSize (r) = r * mul + add.
    uint64_t mul = 1;
    uint64_t add = 0;
    // A nonzero value is returned by makeMessage as it is, before any output is built, so a test
    // can make the way down fail.
    int makeError = 0;
    // Replaces the default handling of process when set.
    std::function<Context_Evaluate_e(Logical_Protocol*, Message_s*)> onProcess = nullptr;
};

// A layer steered by a plan that it points to and does not copy. A test can therefore change the
// plan after the chain is built, as the write test does with makeError, and the plan has to live
// as long as events can reach the layer.
class TestLayer : public Logical_Protocol {
public:
    TestLayer(Logical_Protocols_Shared_s* shared, LayerPlan* plan)
        : Logical_Protocol(shared), plan(plan) {
        // A start value; a read that comes down through the layer replaces it with the size the
        // layer computed.
        currentBlockSize = 100;
    }

    int protocolId() override { return plan->id; }
    Logical_Protocol_Type_e protocolType() override {
        return static_cast<Logical_Protocol_Type_e>(plan->type);
    }
    // Counts the calls as well as dropping the held bytes, so a test can tell one reset from two
    // even when nothing was held.
    void reset() override {
        ++resets;
        held.clear();
    }
    // Only a complete line counts. If a partial one such as "thr" did too, the chain would route
    // passes in which the layer has nothing to cut, instead of reading more from the network.
    bool haveLeftOverData() override { return held.find('\n') != std::string::npos; }
    uint64_t blockSize(uint64_t requested) override { return requested * plan->mul + plan->add; }

    // Notes the type before anything else, so seen also lists messages that onProcess takes over.
    // A message the chain swallows or routes past the layer leaves no entry, and the tests rely on
    // that.
    Context_Evaluate_e process(Message_s* m) override {
        seen.push_back(m->type_);
        if (plan->onProcess)
            return plan->onProcess(this, m);
        if (!plan->lines || m->type_ != READ)
            return passUp(m);
        // A READ without bytes adds nothing, but the search below still finds a line held from an
        // earlier block.
        if (m->bytesTransferred_ > 0)
            held.append(m->buffer_, static_cast<size_t>(m->bytesTransferred_));
        // Each branch returns, so one call handles at most one line and the others stay in held
        // for a later pass. With "one\ntwo\nthr" the first call takes "one" and leaves "two\nthr".
        for (;;) {
            const size_t end = held.find('\n');
            // No complete line yet: the bytes stay held and the layer asks for more, so nothing
            // goes up for this block.
            if (end == std::string::npos)
                return requestRead(m);
            // The line is copied out before the erase, because the erase moves the remaining bytes
            // to the front; end + 1 drops the newline too.
            const std::string line = held.substr(0, end);
            held.erase(0, end + 1);
            if (!plan->answer)
                return passUpEvent(READ, 0, line.data(), line.size());
            const std::string reply = "re:" + line;
            // Naming itself as the writer sends the reply through the layers below only, so it
            // does not come back through this layer's own makeMessage.
            if (owner->write(reply.data(), reply.size(), this) != 0)
                return EVALUATE_ERROR;
            // Reads on after each answer; the chain routes a held line at once.
            return requestRead(m);
        }
    }

    // Leaves the result in out, where outputData and outputSize pick it up. The next call
    // overwrites it, so a pointer from outputData holds only until then.
    int makeMessage(const void* data, uint64_t size) override {
        if (plan->makeError)
            return plan->makeError;
        out = plan->name + "(" + std::string(static_cast<const char*>(data), size) + ")";
        return 0;
    }
    const char* outputData() override { return out.data(); }
    uint64_t outputSize() override { return out.size(); }
    // Works on the layer's own fields and does not read the plan, which is a local of the test
    // body and may be gone when the chain is closed in the teardown.
    void close() override {
        flags = 0;
        closed = true;
    }

    LayerPlan* plan;
    std::string held;
    std::string out;
    std::vector<int32_t> seen;
    int resets = 0;
    bool closed = false;
};

// List entries of this kind are built by makeTestLayer. The id and type a layer reports come from
// its plan and may differ from it, as in the search test with ids 2 and 5.
constexpr int32_t kTestKind = 90;

// The entry's data pointer must be a LayerPlan, since the cast cannot check it; build puts one
// there.
Logical_Protocol* makeTestLayer(Logical_Protocols_Shared_s* shared,
                                const Logical_Protocol_Parm* entry) {
    return new TestLayer(shared, static_cast<LayerPlan*>(entry->data));
}

class Chain : public ChainFixture {
protected:
    void SetUp() override {
        ChainFixture::SetUp();
        // The factory has to be known before a chain is built from entries of this kind, so it is
        // registered ahead of every test body.
        zvn_set_protocol_factory(kTestKind, makeTestLayer);
    }
    void TearDown() override {
        // The engine is shut down first and the factory withdrawn after it. The registration is
        // not bound to an engine, so it would otherwise outlast the test.
        ChainFixture::TearDown();
        zvn_set_protocol_factory(kTestKind, nullptr);
    }

    // A chain of test layers, index 0 first.
    void build(std::vector<LayerPlan*> plans) {
        // The entries go into the fixture's own list, which outlives the test body, because attach
        // hands the handle the address of the list.
        for (LayerPlan* s : plans)
            parms_.add(new Logical_Protocol_Parm(kTestKind, s));
        attach(&parms_);
    }
    // Valid only for chains made with build: the cast is unchecked and the library's own layers
    // are not TestLayers. The pointer must not be used once the handle is closed.
    TestLayer* layer(size_t i) { return static_cast<TestLayer*>(chain()->layerAt(i)); }

    HTTP_Parms httpParms_;
    Logical_Protocols_Parms parms_;
};

std::vector<std::string> dataOf(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events)
        out.push_back(e.data);
    return out;
}

// ---- building, finding ---------------------------------------------------------------------

TEST(ChainParms, EntriesAndTheTlsCell) {
    Logical_Protocols_Parms parms;
    EXPECT_EQ(parms.sslFlag, 0);
    // A made-up address that is only stored and compared here, so no TLS context has to exist.
    auto* tls = reinterpret_cast<ZVN_SSL_Context*>(0x1234);
    parms.addZorvan();
    parms.addSSL(tls);
    parms.addHTTP(nullptr);
    parms.addWebSocket(nullptr);
    parms.addHTTPXHR(nullptr);
    ASSERT_EQ(parms.parms().size(), 5u);
    EXPECT_EQ(parms.sslFlag, 1);
    const int32_t kinds[] = {PROTOCOL_ZORVAN, PROTOCOL_SSL, PROTOCOL_HTTP, PROTOCOL_WEBSOCKET,
                             PROTOCOL_HTTP_XHR};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(parms.parms()[i]->kind, kinds[i]);
    EXPECT_EQ(parms.parms()[0]->data, nullptr);
    // The TLS entry holds the context in a cell of its own.
    EXPECT_NE(parms.parms()[1]->data, static_cast<void*>(tls));
    EXPECT_EQ(parms.parms()[1]->sslContext(), tls);
    EXPECT_EQ(parms.parms()[0]->sslContext(), nullptr);
}

TEST_F(Chain, LayersAreBuiltInListOrderAndFoundByFamilyAndType) {
    LayerPlan a{"a", 2, 2}, b{"b", 2, 3}, c{"c", 5, 5};
    // It stands first in the list but yields no layer, so layer indexes are not list indexes: plan
    // a is the second entry and layer 0.
    parms_.add(new Logical_Protocol_Parm(4242, nullptr)); // a kind without a layer
    build({&a, &b, &c});
    ASSERT_EQ(chain()->layerCount(), 3u);
    EXPECT_EQ(layer(0)->plan, &a);
    EXPECT_EQ(layer(2)->plan, &c);
    EXPECT_EQ(layer(0)->owner, chain());
    EXPECT_EQ(layer(0)->context, context_);
    EXPECT_EQ(layer(0)->handle, handle_);

    // A type of 0 matches any type. findNext goes on from where the search before it stopped, so
    // the order of these calls matters: the same findNext(2) gives layer 1 first and then null.
    EXPECT_EQ(chain()->find(2, 0), layer(0));
    EXPECT_EQ(chain()->findNext(2), layer(1));
    EXPECT_EQ(chain()->findNext(2), nullptr);
    EXPECT_EQ(chain()->find(2, 3), layer(1));
    EXPECT_EQ(chain()->find(1, 0), nullptr) << "no TLS layer";
    EXPECT_EQ(chain()->find(5, 0), layer(2));
    Logical_Protocol* found = locked([&] { return context_->findProtocol(handleId_, 2, 3); });
    EXPECT_EQ(found, layer(1));
}

// An application finds the library's own layers by their named families.
TEST_F(Chain, LibraryLayersAnswerTheirNamedFamilies) {
    parms_.addZorvan();
    parms_.addWebSocket(&httpParms_);
    attach(&parms_);
    ASSERT_EQ(chain()->layerCount(), 2u);
    Logical_Protocol* http = locked(
        [&] { return context_->findProtocol(handleId_, PROTOCOL_FAMILY_HTTP, PROTOCOL_ANY); });
    EXPECT_EQ(http, chain()->layerAt(1));
    EXPECT_EQ(chain()->find(PROTOCOL_FAMILY_HTTP, PROTOCOL_WEBSOCKET), chain()->layerAt(1));
    // The family matches but the type does not: the one HTTP family layer here is the WebSocket
    // one, and a named type has to match as well.
    EXPECT_EQ(chain()->find(PROTOCOL_FAMILY_HTTP, PROTOCOL_HTTP), nullptr) << "another kind";
    EXPECT_EQ(chain()->find(PROTOCOL_FAMILY_FRAMING, PROTOCOL_ANY), chain()->layerAt(0));
    EXPECT_EQ(chain()->find(PROTOCOL_FAMILY_TLS, PROTOCOL_ANY), nullptr);
}

TEST_F(Chain, LayersKnowTheirPlaceOnlyThroughTheChain) {
    LayerPlan a{"a"}, b{"b"}, c{"c"};
    build({&a, &b, &c});
    EXPECT_EQ(chain()->layerAt(3), nullptr) << "past the top";
    EXPECT_EQ(chain()->top(), layer(2));
    EXPECT_TRUE(layer(0)->atBottom());
    EXPECT_FALSE(layer(1)->atBottom());
    EXPECT_FALSE(chain()->isBottom(nullptr));
    EXPECT_EQ(chain()->findLayer(layer(1)), layer(1));
    // The address of a plan is a real address but not that of a layer, so the lookup must compare
    // it with the chain's layers and not trust it.
    EXPECT_EQ(chain()->findLayer(&a), nullptr) << "an address that holds no layer of the chain";

    // The stream below the middle layer ends: only the layer above it drops what it holds.
    for (size_t i = 0; i < 3; ++i)
        layer(i)->held = "partial";
    // The layer given is itself left alone: with layer 1 of three, only layer 2 is reset.
    chain()->resetAbove(layer(1));
    EXPECT_EQ(layer(0)->resets, 0);
    EXPECT_EQ(layer(1)->resets, 0);
    EXPECT_EQ(layer(2)->resets, 1);
    EXPECT_EQ(layer(1)->held, "partial");
    EXPECT_EQ(layer(2)->held, "");
    chain()->resetAbove(layer(2));
    EXPECT_EQ(layer(2)->resets, 1) << "nothing above the top";
}

TEST(ChainWithoutLayers, HasNoTopNoBottomAndNoLayerAtAnyIndex) {
    Logical_Protocols chain(nullptr, nullptr, nullptr);
    EXPECT_EQ(chain.layerCount(), 0u);
    EXPECT_EQ(chain.layerAt(0), nullptr);
    EXPECT_EQ(chain.top(), nullptr);
    // In an empty chain layer 0 is null too, so a plain comparison with the bottom layer would
    // wrongly call null the bottom.
    EXPECT_FALSE(chain.isBottom(nullptr));
    EXPECT_EQ(chain.findLayer(nullptr), nullptr);
}

TEST_F(Chain, ClosingTheHandleClosesAndDeletesEveryLayer) {
    LayerPlan a{"a"}, b{"b"};
    build({&a, &b});
    asEvent([&](Context_t* c) {
        c->closeHandle(handleId_, true);
        return EVALUATE_WAIT;
    });
    // The chain is gone with the close, so the check is made on the handle; layer(i) would go
    // through a null chain from here on.
    EXPECT_EQ(handle_->protocols(), nullptr);
    EXPECT_EQ(handle_->state(), HND_CLOSE);
}

// ---- events up ---------------------------------------------------------------------------------

TEST_F(Chain, AcceptTravelsThroughEveryLayerOnce) {
    LayerPlan a{"a"}, b{"b"};
    build({&a, &b});
    complete(ACCEPT);
    ASSERT_EQ(recorder().events().size(), 1u);
    EXPECT_EQ(recorder().events()[0].type, ACCEPT);
    EXPECT_EQ(layer(0)->seen, std::vector<int32_t>{ACCEPT});
    EXPECT_EQ(layer(1)->seen, std::vector<int32_t>{ACCEPT});
    EXPECT_EQ(layer(0)->serverSide, 1);
    EXPECT_EQ(layer(1)->serverSide, 1);

    // The same chain gets the other opening event, which shows that serverSide is set anew by each
    // one: 1 for ACCEPT, 0 for CONNECT.
    complete(CONNECT);
    EXPECT_EQ(layer(0)->serverSide, 0);
    EXPECT_EQ(recorder().events().size(), 2u);
}

TEST_F(Chain, EmptyReadOrIoErrorResetsEveryLayerAndSkipsThem) {
    LayerPlan a{"a"}, b{"b"};
    a.lines = true;
    build({&a, &b});
    layer(0)->held = "partial";
    // Empty data gives a READ with 0 bytes and an ioResult of 0, which is how the end of the
    // stream looks to the chain.
    complete(READ, ""); // the peer closed
    complete(WRITE, "xyz", 10054);
    const std::vector<Event> events = recorder().events();
    ASSERT_EQ(events.size(), 2u) << "both reach the application without a read request";
    EXPECT_EQ(events[0].type, READ);
    EXPECT_EQ(events[0].data, "");
    EXPECT_EQ(events[1].type, WRITE);
    EXPECT_EQ(events[1].ioResult, 10054);
    EXPECT_TRUE(layer(0)->seen.empty());
    EXPECT_TRUE(layer(1)->seen.empty());
    // One reset for the empty READ and one for the failed WRITE.
    EXPECT_EQ(layer(0)->resets, 2);
    EXPECT_EQ(layer(1)->resets, 2);
    EXPECT_EQ(layer(0)->held, "");
}

TEST_F(Chain, ErrorPassedUpByAMiddleLayerSkipsTheLayersAbove) {
    LayerPlan a{"a"}, b{"b"}, c{"c"};
    // The layer turns a good WRITE into one with error 33. An error goes from here straight to the
    // application, so the top layer sees nothing.
    b.onProcess = [](Logical_Protocol* self, Message_s*) {
        return self->passUpEvent(WRITE, 33, nullptr, 0);
    };
    build({&a, &b, &c});
    complete(WRITE, "w");
    ASSERT_EQ(recorder().events().size(), 1u);
    EXPECT_EQ(recorder().events()[0].ioResult, 33);
    EXPECT_TRUE(layer(2)->seen.empty());
}

// ---- READ accounting ---------------------------------------------------------------------------

TEST_F(Chain, UnaskedReadIsKeptAndDeliveredByTheNextApplicationRead) {
    LayerPlan a{"a"};
    build({&a});
    complete(READ, "abc");
    EXPECT_TRUE(recorder().events().empty()) << "no read was asked for";
    EXPECT_EQ(locked([&] { return chain()->keptCount(); }), 1u);

    EXPECT_EQ(appRead(10), 0);
    // A kept READ is handed over by an event on the work pool and not inside the read call, so the
    // test has to wait for it.
    ASSERT_TRUE(recorder().waitEvents(1));
    const Event e = recorder().events()[0];
    EXPECT_EQ(e.type, READ);
    EXPECT_EQ(e.data, "abc");
    EXPECT_TRUE(e.nulAfterData) << "the copy ends with a 0 byte";
    // Three data bytes and the 0 byte after them.
    EXPECT_EQ(e.bufferSize, 4u);
    EXPECT_EQ(recorder().readsPosted(), 0u) << "served without a network read";
    EXPECT_EQ(locked([&] { return chain()->keptCount(); }), 0u);
    // The read that asked stays counted: the next READ goes up at once.
    EXPECT_EQ(locked([&] { return chain()->appReadRequests(); }), 1u);
    // The count of 1 left by appRead lets this READ up within the completion itself, so no wait is
    // needed, and brings the count to 0.
    complete(READ, "def");
    ASSERT_EQ(recorder().events().size(), 2u);
    EXPECT_EQ(recorder().events()[1].data, "def");
    EXPECT_EQ(locked([&] { return chain()->appReadRequests(); }), 0u);
}

TEST_F(Chain, ApplicationReadsWhileANetworkReadIsPendingPostNothingMore) {
    LayerPlan a{"a"};
    a.add = 7;
    build({&a});
    EXPECT_EQ(appRead(10), 0);
    EXPECT_EQ(appRead(10), 0);
    ASSERT_EQ(recorder().readsPosted(), 1u);
    // The requested 10 plus the 7 this layer adds. The second read only raises the count to 2,
    // because one network read is already out.
    EXPECT_EQ(recorder().posted()[0].size, 17u);
    EXPECT_TRUE(locked([&] { return chain()->readPending(); }));
    EXPECT_EQ(locked([&] { return chain()->appReadRequests(); }), 2u);
    complete(READ, "x");
    EXPECT_FALSE(locked([&] { return chain()->readPending(); }));
    EXPECT_EQ(recorder().events().size(), 1u);
}

TEST_F(Chain, KeptReadsAreDeliveredInArrivalOrder) {
    LayerPlan a{"a"};
    build({&a});
    complete(READ, "1");
    complete(READ, "2");
    complete(READ, "3");
    // One read hands "1" over and stays counted; a READ that reaches the top
    // before that delivery has run takes its place behind "3", and the
    // counted read hands over the next kept one, "2".
    asEvent([&](Context_t* c) {
        EXPECT_EQ(c->read(handleId_, 10), 0);
        // Built by hand and given to the chain inside the same event, so that it surely arrives
        // before the delivery that the read above has set off.
        Message_s m;
        m.type_ = READ;
        m.handleId_ = handleId_;
        m.owner_ = manager_;
        // The byte lives on the stack and is gone when the event ends, while "4" is delivered much
        // later, so the chain has to keep a copy.
        char byte = '4';
        m.buffer_ = &byte;
        m.bufferSize_ = m.bytesTransferred_ = 1;
        EXPECT_EQ(chain()->process(&m), EVALUATE_WAIT);
        return EVALUATE_WAIT;
    });
    ASSERT_TRUE(recorder().waitEvents(2));
    // Waiting for the second event alone would not reveal a third that should not come; once the
    // pool is idle, a surplus delivery would have been recorded.
    ASSERT_TRUE(waitPoolIdle());
    EXPECT_EQ(dataOf(recorder().events()), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(appRead(10), 0);
    ASSERT_TRUE(recorder().waitEvents(3));
    EXPECT_EQ(appRead(10), 0);
    ASSERT_TRUE(recorder().waitEvents(4));
    EXPECT_EQ(dataOf(recorder().events()), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(recorder().readsPosted(), 0u);
}

TEST_F(Chain, ReadArrivingWhileADeliveryIsUnderWayIsNotLeftBehind) {
    // The application has two reads out and gets a kept READ for the first;
    // the network READ for the second arrives before that delivery has run.
    LayerPlan a{"a"};
    build({&a});
    complete(READ, "kept");
    asEvent([&](Context_t* c) {
        EXPECT_EQ(c->read(handleId_, 10), 0); // hands "kept" over
        EXPECT_EQ(c->read(handleId_, 10), 0); // goes to the network
        Message_s m;
        m.type_ = READ;
        m.handleId_ = handleId_;
        m.owner_ = manager_;
        char byte = 'n';
        m.buffer_ = &byte;
        m.bufferSize_ = m.bytesTransferred_ = 1;
        EXPECT_EQ(chain()->process(&m), EVALUATE_WAIT);
        return EVALUATE_WAIT;
    });
    ASSERT_TRUE(recorder().waitEvents(2));
    EXPECT_EQ(dataOf(recorder().events()), (std::vector<std::string>{"kept", "n"}));
    // Only the second read went to the network; the first was served by "kept".
    EXPECT_EQ(recorder().readsPosted(), 1u);
}

TEST_F(Chain, TwoReadsInOneEventHandOverTwoKeptReads) {
    LayerPlan a{"a"};
    build({&a});
    complete(READ, "1");
    complete(READ, "2");
    complete(READ, "3");
    asEvent([&](Context_t* c) {
        EXPECT_EQ(c->read(handleId_, 10), 0);
        EXPECT_EQ(c->read(handleId_, 10), 0);
        return EVALUATE_WAIT;
    });
    ASSERT_TRUE(recorder().waitEvents(2));
    ASSERT_TRUE(waitPoolIdle());
    EXPECT_EQ(dataOf(recorder().events()), (std::vector<std::string>{"1", "2"}));
    // Three were kept and two reads took one each, so "3" remains for a later read.
    EXPECT_EQ(locked([&] { return chain()->keptCount(); }), 1u);
    EXPECT_EQ(recorder().readsPosted(), 0u);
}

// More kept READs than the first queue block holds, handed over in batches
// while others are still kept: every one arrives once, in arrival order.
TEST_F(Chain, ManyKeptReadsAreHandedOverInBatchesInArrivalOrder) {
    LayerPlan a{"a"};
    build({&a});
    std::vector<std::string> sent;
    for (int i = 0; i < 11; ++i) {
        sent.push_back("r" + std::to_string(i));
        complete(READ, sent.back());
    }
    EXPECT_EQ(locked([&] { return chain()->keptCount(); }), 11u);
    size_t delivered = 0;
    // 6 + 3 + 2 makes the 11 kept READs. Each batch is asked for within one event, and the next
    // starts only when the pool is idle.
    for (size_t batch : {6u, 3u, 2u}) {
        asEvent([&](Context_t* c) {
            for (size_t i = 0; i < batch; ++i)
                EXPECT_EQ(c->read(handleId_, 10), 0);
            return EVALUATE_WAIT;
        });
        delivered += batch;
        ASSERT_TRUE(recorder().waitEvents(delivered));
        ASSERT_TRUE(waitPoolIdle());
    }
    EXPECT_EQ(dataOf(recorder().events()), sent);
    EXPECT_EQ(locked([&] { return chain()->keptCount(); }), 0u);
    EXPECT_EQ(recorder().readsPosted(), 0u);
}

TEST_F(Chain, KeptReadsEndWithTheChain) {
    LayerPlan a{"a"};
    build({&a});
    complete(READ, "kept-1");
    complete(READ, "kept-2");
    // One of them is on its way to the application when the handle closes.
    asEvent([&](Context_t* c) {
        // The read starts the delivery of "kept-1" and the close follows in the same event, before
        // that delivery can run; "kept-2" is still in the queue.
        EXPECT_EQ(c->read(handleId_, 10), 0);
        c->closeHandle(handleId_, true);
        return EVALUATE_WAIT;
    });
    EXPECT_EQ(handle_->protocols(), nullptr);
    // The pending delivery must have had its chance to run before an empty record proves anything.
    ASSERT_TRUE(waitPoolIdle());
    EXPECT_TRUE(recorder().events().empty()) << "nothing is delivered for a closed handle";
    // (The sanitizer run reports the copies if they were not freed.)
}

// ---- reads down and left-over passes
// ----------------------------------------------------------------

TEST_F(Chain, ReadSizeIsEveryLayersBlockSizeTopToBottom) {
    LayerPlan a{"a"}, b{"b"};
    a.mul = 2;
    b.add = 10;
    build({&a, &b});
    EXPECT_EQ(appRead(100), 0);
    ASSERT_EQ(recorder().readsPosted(), 1u);
    // From the top down: b makes 100 + 10 = 110, then a makes 110 * 2 = 220. The other order would
    // give 210.
    EXPECT_EQ(recorder().posted()[0].size, 220u);
    EXPECT_EQ(layer(1)->currentBlockSize, 110u);
    EXPECT_EQ(layer(0)->currentBlockSize, 220u);
}

TEST_F(Chain, HeldUnitBelowTheReaderIsServedWithoutANetworkRead) {
    LayerPlan a{"a"}, b{"b"};
    a.lines = true;
    build({&a, &b});
    // The application reads again after each READ it gets, from inside the event. That read finds
    // "two" held in the layer below and gets it by a left-over pass.
    manager_->handler = [&](Context_t* c, Message_s* m) {
        if (m->type_ == READ) {
            EXPECT_EQ(c->read(handleId_, 100), 0);
        }
        return EVALUATE_WAIT;
    };
    EXPECT_EQ(appRead(100), 0);
    complete(READ, "one\ntwo\nthr");
    ASSERT_TRUE(recorder().waitEvents(2));
    EXPECT_EQ(dataOf(recorder().events()), (std::vector<std::string>{"one", "two"}));
    // The second line came from the layer's held bytes; the partial third
    // does not count as held: the read after "two" goes to the network.
    ASSERT_TRUE(recorder().waitPosted(2));
    EXPECT_EQ(recorder().readsPosted(), 2u);
    // The bytes are looked at under the context's lock, because the passes that change them run on
    // pool threads.
    EXPECT_EQ(locked([&] { return layer(0)->held; }), "thr");
    complete(READ, "ee\n");
    ASSERT_TRUE(recorder().waitEvents(3));
    EXPECT_EQ(recorder().events()[2].data, "three");
}

TEST_F(Chain, LayerThatAnswersItselfRoutesItsNextHeldUnitAtOnce) {
    // Two units in one block, answered by the layer itself: the second is
    // answered without waiting for more bytes from the network.
    LayerPlan a{"a"}, b{"b"};
    b.lines = true;
    b.answer = true;
    build({&a, &b});
    // The layer starts reading on its own, with no message at hand and no application read, so the
    // application's read count stays 0.
    asEvent([&](Context_t*) { return layer(1)->requestRead(nullptr); });
    ASSERT_EQ(recorder().readsPosted(), 1u);
    complete(READ, "x\ny\nz");
    // The four posts are the first read, the answers to x and y, and one read for the rest of z.
    // The idle wait after it would let a fifth show up.
    ASSERT_TRUE(recorder().waitPosted(4));
    ASSERT_TRUE(waitPoolIdle());
    const std::vector<Posted> posted = recorder().posted();
    ASSERT_EQ(posted.size(), 4u) << "and the partial unit does not spin";
    EXPECT_EQ(posted[1].type, WRITE);
    EXPECT_EQ(posted[1].data, "a(re:x)") << "written through the layers below only";
    EXPECT_EQ(posted[2].type, WRITE);
    EXPECT_EQ(posted[2].data, "a(re:y)");
    EXPECT_EQ(posted[3].type, READ);
    EXPECT_TRUE(recorder().events().empty());
}

TEST_F(Chain, FailedReadPostIsReportedAndLeavesNothingPending) {
    LayerPlan a{"a"};
    build({&a});
    context_->postResult = -3;
    EXPECT_EQ(appRead(10), -3);
    // If the failed read still counted as pending, the next appRead would rely on it, post nothing
    // and wait for a completion that cannot come.
    EXPECT_FALSE(locked([&] { return chain()->readPending(); }));
    context_->postResult = 0;
    EXPECT_EQ(appRead(10), 0);
    EXPECT_EQ(recorder().readsPosted(), 1u);
}

// ---- writes down
// -------------------------------------------------------------------------------------

TEST_F(Chain, WritesAreTransformedByTheLayersBelowTheWriter) {
    LayerPlan a{"a"}, b{"b"};
    build({&a, &b});
    asEvent([&](Context_t* c) {
        // A write by the application starts at the top, so b wraps first and a wraps the result:
        // x, b(x), a(b(x)). A write by layer 0 has no layer below it and goes out unchanged.
        EXPECT_EQ(c->write(handleId_, "x", 1), 0);
        EXPECT_EQ(chain()->write("y", 1, layer(1)), 0);
        EXPECT_EQ(chain()->write("z", 1, layer(0)), 0);
        return EVALUATE_WAIT;
    });
    const std::vector<Posted> posted = recorder().posted();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].data, "a(b(x))");
    EXPECT_EQ(posted[1].data, "a(y)");
    EXPECT_EQ(posted[2].data, "z");

    // The plan is changed while the chain is in use. Layer b has already wrapped the data when a
    // fails, yet nothing may be posted, so the count stays at 3.
    a.makeError = 77;
    int result = 0;
    asEvent([&](Context_t* c) {
        result = c->write(handleId_, "x", 1);
        return EVALUATE_WAIT;
    });
    EXPECT_EQ(result, 77);
    EXPECT_EQ(recorder().posted().size(), 3u);
}

// ---- handshakes and failures
// ----------------------------------------------------------------------------

TEST_F(Chain, HandshakeCompletionsAreSwallowedOnceEstablished) {
    LayerPlan a{"a"};
    a.onProcess = [](Logical_Protocol* self, Message_s* m) {
        if (m->type_ == ACCEPT) {
            // A handshake read, then the layer is up.
            const Context_Evaluate_e r = self->requestRead(m);
            // Raised after the read is posted, so the layer is already established when that read
            // completes, and the completion is swallowed by its id.
            self->flags |= LPF_ESTABLISHED;
            return r;
        }
        return self->passUp(m);
    };
    build({&a});
    complete(ACCEPT);
    ASSERT_EQ(recorder().readsPosted(), 1u);
    const uint64_t handshakeRead = recorder().posted()[0].messageId;
    EXPECT_EQ(layer(0)->ownMessageIds, std::vector<uint64_t>{handshakeRead});
    // The handshake read is still out, so this one only adds to the read count and posts nothing.
    EXPECT_EQ(appRead(10), 0) << "served by the read already pending";
    complete(READ, "hs", 0, handshakeRead);
    EXPECT_EQ(layer(0)->seen, std::vector<int32_t>{ACCEPT}) << "swallowed before process";
    EXPECT_TRUE(layer(0)->ownMessageIds.empty());
    // This READ does not carry the id of the handshake read, so it passes the layer and meets the
    // application read still counted. ACCEPT was not passed up, so it is the only event recorded.
    complete(READ, "data");
    ASSERT_EQ(recorder().events().size(), 1u);
    EXPECT_EQ(recorder().events()[0].data, "data");
}

TEST_F(Chain, FailureBeforeTheAnnouncementHandsTheFailingMessageUp) {
    LayerPlan a{"a"}, b{"b"};
    // No layer has set LPF_ANNOUNCED, so the application gets the WRITE itself with error 12, and
    // the layer above is skipped.
    a.onProcess = [](Logical_Protocol* self, Message_s* m) { return self->fail(m, 12); };
    build({&a, &b});
    complete(WRITE, "w");
    ASSERT_EQ(recorder().events().size(), 1u);
    EXPECT_EQ(recorder().events()[0].type, WRITE);
    EXPECT_EQ(recorder().events()[0].ioResult, 12);
    EXPECT_EQ(layer(0)->failed, 1);
    EXPECT_TRUE(layer(1)->seen.empty());
}

TEST_F(Chain, FailureOfAnAnnouncedConnectionComesAsASecondAcceptOrConnect) {
    for (Message_Type_e opening : {ACCEPT, CONNECT}) {
        LayerPlan a{"a"}, b{"b"};
        a.onProcess = [](Logical_Protocol* self, Message_s* m) {
            // The opening event passes, so b can announce the connection; the READ after it then
            // fails below b.
            if (m->type_ == READ)
                return self->fail(m, 12);
            return self->passUp(m);
        };
        b.onProcess = [](Logical_Protocol* self, Message_s* m) {
            self->flags |= LPF_ANNOUNCED;
            return self->passUp(m);
        };
        Logical_Protocols_Parms parms;
        parms.add(new Logical_Protocol_Parm(kTestKind, &a));
        parms.add(new Logical_Protocol_Parm(kTestKind, &b));
        // The recorder is shared by both rounds of the loop, so events are counted from here: the
        // opening event and the failure make two more.
        const size_t before = recorder().events().size();
        attach(&parms);
        complete(opening);
        complete(READ, "r");
        const std::vector<Event> events = recorder().events();
        ASSERT_EQ(events.size(), before + 2);
        // The READ failed, but the application sees the opening type again, with the error and
        // without the READ's data.
        EXPECT_EQ(events[before + 1].type, opening);
        EXPECT_EQ(events[before + 1].ioResult, 12);
        EXPECT_EQ(events[before + 1].data, "");
        // The handle is closed inside the loop, because the plans and the list it was built from
        // end with this round.
        asEvent([&](Context_t* c) {
            c->closeHandle(handleId_, true);
            return EVALUATE_WAIT;
        });
    }
}

TEST_F(Chain, LayerWhoseReadCannotBePostedFailsWithTheReadsError) {
    LayerPlan a{"a"};
    a.lines = true;
    build({&a});
    context_->postResult = -3;
    // Without a newline the layer has to read on, and that read fails with -3. The application
    // gets the error although it had asked for no read.
    complete(READ, "no line yet");
    ASSERT_EQ(recorder().events().size(), 1u);
    EXPECT_EQ(recorder().events()[0].type, READ);
    EXPECT_EQ(recorder().events()[0].ioResult, -3);
}

} // namespace
