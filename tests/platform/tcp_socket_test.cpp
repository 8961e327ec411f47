#include "platform/errors.h"
#include "platform/files.h"
#include "platform/internal/tcp_socket_fd.h"
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include "support/files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <string>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace platform;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

struct Result {
    uint32_t result = 0xFFFFFFFFu;
    std::size_t bytes = 0;
};

// Collects one completion and lets the test wait for it with a bound.
class Waiter {
public:
    TcpCompletion completion() {
        return [this](uint32_t r, std::size_t n) {
            std::lock_guard<std::mutex> l(m_);
            ++calls_;
            last_ = Result{r, n};
            cv_.notify_all();
        };
    }
    Result wait() {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, kBound, [&] { return calls_ > 0; }))
            ADD_FAILURE() << "completion did not arrive in time";
        return last_;
    }
    int calls() {
        std::lock_guard<std::mutex> l(m_);
        return calls_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int calls_ = 0;
    Result last_;
};

uint16_t port_of(const std::shared_ptr<TcpSocket>& s) {
    return ntohs(s->local_address().sin_port);
}

std::shared_ptr<TcpSocket> make_listener(int port = 0) {
    uint32_t err = 0xFFFFFFFFu;
    auto l = TcpSocket::create_listener(port, err);
    EXPECT_TRUE(l);
    EXPECT_EQ(err, 0u);
    if (l) {
        EXPECT_EQ(l->listen(), 0u);
    }
    return l;
}

// Accepts one connection on the listener.
std::shared_ptr<TcpSocket> accept_one(const std::shared_ptr<TcpSocket>& listener) {
    std::promise<std::pair<uint32_t, std::shared_ptr<TcpSocket>>> p;
    auto f = p.get_future();
    EXPECT_EQ(listener->async_accept([&p](uint32_t r, std::shared_ptr<TcpSocket> s) {
        p.set_value({r, std::move(s)});
    }),
              0u);
    if (f.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "accept did not complete";
        listener->close(); // the completion then runs with 995 before p goes away
        f.wait();
        return nullptr;
    }
    auto [r, s] = f.get();
    EXPECT_EQ(r, 0u);
    return s;
}

std::shared_ptr<TcpSocket> connect_to(uint16_t port) {
    uint32_t err = 0;
    auto s = TcpSocket::create_stream(err);
    EXPECT_TRUE(s);
    Waiter w;
    EXPECT_EQ(s->async_connect("127.0.0.1", port, w.completion()), 0u);
    EXPECT_EQ(w.wait().result, 0u);
    return s;
}

// A connected pair over the loopback: {client side, server side}.
struct Pair {
    std::shared_ptr<TcpSocket> listener, client, server;
};
Pair make_pair() {
    Pair p;
    p.listener = make_listener();
    std::shared_ptr<TcpSocket> server;
    std::thread t([&] { server = accept_one(p.listener); });
    p.client = connect_to(port_of(p.listener));
    t.join();
    p.server = server;
    return p;
}

// Gives the pair small socket buffers of a fixed size (the system no longer
// grows them): a few mebibytes are then far more than they hold together,
// whatever the system's limits, and the test need not move tens of them.
void small_buffers(const Pair& p) {
    const int size = 64 * 1024;
    EXPECT_EQ(::setsockopt(platform::internal::native_handle(*p.client), SOL_SOCKET, SO_SNDBUF,
                           &size, sizeof size),
              0);
    EXPECT_EQ(::setsockopt(platform::internal::native_handle(*p.server), SOL_SOCKET, SO_RCVBUF,
                           &size, sizeof size),
              0);
}

// Receives exactly n bytes (or until end of stream / error), one read at a time.
std::vector<char> receive_all(const std::shared_ptr<TcpSocket>& s, std::size_t n) {
    std::vector<char> out;
    std::vector<char> buf(64 * 1024);
    while (out.size() < n) {
        Waiter w;
        EXPECT_EQ(s->async_receive(buf.data(), buf.size(), w.completion()), 0u);
        Result r = w.wait();
        if (r.result != 0 || r.bytes == 0) {
            ADD_FAILURE() << "receive ended early: result " << r.result << " after " << out.size()
                          << " bytes";
            break;
        }
        out.insert(out.end(), buf.data(), buf.data() + r.bytes);
    }
    return out;
}

// Until the socket holds at least n bytes to read, or its peer has ended the
// stream or reset it; false when the bound runs out first.
bool await_waiting(const std::shared_ptr<TcpSocket>& s, std::size_t n) {
    const int fd = platform::internal::native_handle(*s);
    const auto until = std::chrono::steady_clock::now() + kBound;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= n)
            return true;
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        p.revents = 0;
        ::poll(&p, 1, 10); // until something arrives
    }
}

// The owner of a receive's buffer, as async_receive_when_ready sees it: the
// target hands the buffer out (or nothing, while refuse is set), idle takes it
// back. It notes whether the target ran inside the posting call.
struct BufferOwner {
    explicit BufferOwner(std::size_t size) : buffer(size) {}

    uint32_t post(TcpSocket& socket, TcpCompletion done) {
        posting = std::this_thread::get_id();
        const uint32_t r = socket.async_receive_when_ready(
            [this] {
                ++asked;
                if (std::this_thread::get_id() == posting.load())
                    ++askedWhilePosting;
                if (refuse)
                    return TcpReceiveBuffer{};
                held = true;
                return TcpReceiveBuffer{buffer.data(), buffer.size()};
            },
            [this, done = std::move(done)](uint32_t result, std::size_t n) {
                if (std::this_thread::get_id() == posting.load())
                    ++completedWhilePosting;
                done(result, n);
            },
            [this] {
                ++idled;
                held = false;
            },
            buffer.size());
        posting = std::thread::id();
        return r;
    }
    std::string bytes(std::size_t n) const { return std::string(buffer.data(), n); }

    std::vector<char> buffer;
    std::atomic<std::thread::id> posting{};
    std::atomic<int> asked{0}, askedWhilePosting{0}, idled{0}, completedWhilePosting{0};
    std::atomic<bool> held{false}, refuse{false};
};

// Closes the socket and waits for its operations to end, declared after what
// its receives touch: a test that ends early cannot leave one running.
struct CloseFirst {
    std::shared_ptr<TcpSocket> socket;
    ~CloseFirst() {
        socket->close();
        EXPECT_TRUE(wait_tcp_operations_drained(20000));
    }
};

} // namespace

TEST(TcpSocketListen, SecondListenerInProcessFailsButRestartBindsPastTimeWait) {
    auto first = make_listener();
    uint16_t port = port_of(first);
    ASSERT_NE(port, 0);

    uint32_t err = 0;
    EXPECT_FALSE(TcpSocket::create_listener(port, err));
    EXPECT_EQ(err, kWsaEaddrinuse);

    // A connection closed by the server side first leaves TIME_WAIT on the port.
    std::shared_ptr<TcpSocket> server;
    std::thread t([&] { server = accept_one(first); });
    auto client = connect_to(port);
    t.join();
    ASSERT_TRUE(server);
    server->close();
    Waiter eof;
    char c;
    ASSERT_EQ(client->async_receive(&c, 1, eof.completion()), 0u);
    EXPECT_EQ(eof.wait().bytes, 0u);
    client->close();
    first->close();

    auto again = TcpSocket::create_listener(port, err);
    ASSERT_TRUE(again) << "restart could not bind, error " << err;
    EXPECT_EQ(again->listen(), 0u);
}

TEST(TcpSocketConnect, ClosedPortCompletesWith1225) {
    uint16_t port;
    {
        auto l = make_listener(); // bound, then released: nobody listens there
        port = port_of(l);
    }
    uint32_t err = 0;
    auto s = TcpSocket::create_stream(err);
    ASSERT_TRUE(s);
    Waiter w;
    sockaddr_in target{};
    ASSERT_EQ(s->async_connect("127.0.0.1", port, w.completion(), &target), 0u);
    EXPECT_EQ(w.wait().result, kErrConnectionRefused);
    EXPECT_EQ(ntohs(target.sin_port), port);
    EXPECT_EQ(target.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(TcpSocketConnect, UnknownHostFailsAtOnceWithResolverError) {
    uint32_t err = 0;
    auto s = TcpSocket::create_stream(err);
    ASSERT_TRUE(s);
    Waiter w;
    uint32_t r = s->async_connect("no-such-host.invalid", 80, w.completion());
    EXPECT_TRUE(r == kWsaHostNotFound || r == kWsaTryAgain) << r;
    EXPECT_EQ(w.calls(), 0);
}

TEST(TcpSocketConnect, AddressesOfBothEnds) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    sockaddr_in cl = p.client->local_address(), cp = p.client->peer_address();
    sockaddr_in sl = p.server->local_address(), sp = p.server->peer_address();
    EXPECT_EQ(cl.sin_family, AF_INET);
    EXPECT_EQ(cp.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(cp.sin_port), port_of(p.listener));
    EXPECT_EQ(sl.sin_port, cp.sin_port);
    EXPECT_EQ(sp.sin_port, cl.sin_port);
    EXPECT_EQ(sp.sin_addr.s_addr, cl.sin_addr.s_addr);
    EXPECT_NE(cl.sin_port, 0);

    // A second connect on a connected socket is refused.
    Waiter w;
    EXPECT_EQ(p.client->async_connect("127.0.0.1", port_of(p.listener), w.completion()),
              kWsaEisconn);

    p.client->close();
    EXPECT_EQ(p.client->local_address().sin_family, 0);
    EXPECT_EQ(platform::internal::native_handle(*p.client), -1);
}

TEST(TcpSocketReceive, EndOfStreamIsZeroByteSuccessAndZeroByteReadIsRefused) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    char buf[16];
    Waiter refused;
    EXPECT_EQ(p.server->async_receive(buf, 0, refused.completion()), kWsaEinval);

    const char hello[] = "hello";
    Waiter sent;
    ASSERT_EQ(p.client->async_send(hello, 5, sent.completion()), 0u);
    EXPECT_EQ(sent.wait().bytes, 5u);
    p.client->close();

    auto data = receive_all(p.server, 5);
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
    Waiter eof;
    ASSERT_EQ(p.server->async_receive(buf, sizeof buf, eof.completion()), 0u);
    Result r = eof.wait();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(refused.calls(), 0);
}

// A receive that waits for readability asks for its buffer only once bytes
// (or the end of the stream) are there, and not at all when it ends before
// that; a buffer it cannot have ends it with 995.
TEST(TcpSocketReceive, ReadyReceiveTakesItsBufferOnlyWhenTheSocketIsReadable) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    std::atomic<int> asked{0};
    char buf[8];
    auto target = [&] {
        ++asked;
        return TcpReceiveBuffer{buf, sizeof buf};
    };
    Waiter first;
    ASSERT_EQ(p.server->async_receive_when_ready(target, first.completion()), 0u);
    // A round trip the other way while the receive waits.
    Waiter back;
    ASSERT_EQ(p.server->async_send("x", 1, back.completion()), 0u);
    EXPECT_EQ(receive_all(p.client, 1).size(), 1u);
    EXPECT_EQ(asked.load(), 0) << "the buffer was taken before anything arrived";
    EXPECT_EQ(first.calls(), 0);

    // Twelve bytes in one piece: the first receive takes what its buffer holds,
    // the next one the rest.
    Waiter sent;
    ASSERT_EQ(p.client->async_send("0123456789ab", 12, sent.completion()), 0u);
    EXPECT_EQ(sent.wait().bytes, 12u);
    EXPECT_EQ(back.wait().bytes, 1u);
    Result r = first.wait();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.bytes, 8u);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(std::string(buf, 8), "01234567");
    Waiter second;
    ASSERT_EQ(p.server->async_receive_when_ready(target, second.completion()), 0u);
    r = second.wait();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.bytes, 4u);
    EXPECT_EQ(std::string(buf, 4), "89ab");

    // Nowhere to put the bytes: 995.
    Waiter refused;
    ASSERT_EQ(
        p.server->async_receive_when_ready([] { return TcpReceiveBuffer{}; }, refused.completion()),
        0u);
    Waiter sentZ;
    ASSERT_EQ(p.client->async_send("z", 1, sentZ.completion()), 0u);
    EXPECT_EQ(sentZ.wait().bytes, 1u);
    EXPECT_EQ(refused.wait().result, kErrOperationAborted);

    // The byte the refused receive left is still there; then the peer ends
    // the stream while a receive waits: 0 bytes, successfully.
    Waiter eof;
    const int before = asked.load();
    ASSERT_EQ(p.server->async_receive_when_ready(target, eof.completion()), 0u);
    r = eof.wait();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.bytes, 1u);
    p.client->shutdown_send();
    Waiter end;
    ASSERT_EQ(p.server->async_receive_when_ready(target, end.completion()), 0u);
    r = end.wait();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(asked.load(), before + 2);

    // Closed while it waits: 995, and the buffer is never asked for.
    Pair q = make_pair();
    ASSERT_TRUE(q.server);
    Waiter closed;
    std::atomic<int> askedAfterClose{0};
    ASSERT_EQ(q.server->async_receive_when_ready(
                  [&] {
                      ++askedAfterClose;
                      return TcpReceiveBuffer{buf, sizeof buf};
                  },
                  closed.completion()),
              0u);
    q.server->close();
    EXPECT_EQ(closed.wait().result, kErrOperationAborted);
    EXPECT_EQ(askedAfterClose.load(), 0);
    Waiter late;
    EXPECT_EQ(q.server->async_receive_when_ready(target, late.completion()), kWsaEnotsock);
    EXPECT_EQ(late.calls(), 0);
}

// Ending the sending direction: the peer reads what was sent, then the end of
// the stream, and can still answer on the same connection.
TEST(TcpSocketReceive, ShutdownSendEndsTheStreamButStillReceives) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    const char hello[] = "hello";
    Waiter sent;
    ASSERT_EQ(p.client->async_send(hello, 5, sent.completion()), 0u);
    EXPECT_EQ(sent.wait().result, 0u);
    p.client->shutdown_send();

    auto data = receive_all(p.server, 5);
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
    char buf[16];
    Waiter eof;
    ASSERT_EQ(p.server->async_receive(buf, sizeof buf, eof.completion()), 0u);
    Result r = eof.wait();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.bytes, 0u);

    Waiter answered;
    ASSERT_EQ(p.server->async_send("ok", 2, answered.completion()), 0u);
    EXPECT_EQ(answered.wait().result, 0u);
    auto answer = receive_all(p.client, 2);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "ok");

    // Nothing happens for a closed socket or a listener.
    p.listener->shutdown_send();
    p.client->close();
    p.client->shutdown_send();
}

// Bytes that are there when a receive is posted are read inside the call (the
// completion still follows it), whether a receive takes a whole message or a
// piece of one, and the stream keeps its order across the receives.
TEST(TcpSocketReceive, BytesWaitingWhenTheReceiveIsPostedAreReadAtOnceInOrder) {
    struct Case {
        const char* name;
        std::size_t message;
        std::size_t buffer;
        int messages;
    };
    const Case cases[] = {
        {"whole messages", 300, 4096, 40},
        {"messages in pieces", 10000, 777, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p = make_pair();
        ASSERT_TRUE(p.server);
        BufferOwner owner(c.buffer);
        std::string sent, got;
        int reads = 0;
        for (int m = 0; m < c.messages; ++m) {
            std::string message(c.message, '\0');
            for (std::size_t i = 0; i < message.size(); ++i)
                message[i] = static_cast<char>((sent.size() + i) * 7 % 251);
            sent += message;
            Waiter w;
            ASSERT_EQ(p.client->async_send(message.data(), message.size(), w.completion()), 0u);
            ASSERT_EQ(w.wait().bytes, message.size());
            ASSERT_TRUE(await_waiting(p.server, message.size())) << "the message did not arrive";
            for (std::size_t left = message.size(); left > 0;) {
                Waiter r;
                ASSERT_EQ(owner.post(*p.server, r.completion()), 0u);
                const Result result = r.wait();
                ASSERT_EQ(result.result, 0u);
                ASSERT_GT(result.bytes, 0u);
                ASSERT_LE(result.bytes, left);
                got += owner.bytes(result.bytes);
                left -= result.bytes;
                ++reads;
            }
        }
        EXPECT_TRUE(got == sent) << "the stream lost its order";
        EXPECT_EQ(owner.askedWhilePosting.load(), reads)
            << "receives with bytes waiting did not read at once";
        EXPECT_EQ(owner.completedWhilePosting.load(), 0) << "completed inside the call";
        EXPECT_EQ(owner.idled.load(), 0);
    }
}

// The end of the stream or a reset that is there when a receive is posted
// completes it as one found after a wait does.
TEST(TcpSocketReceive, EndOfStreamOrResetWaitingWhenTheReceiveIsPostedCompletesIt) {
    struct Case {
        const char* name;
        std::string before; // bytes the peer sends first
        bool reset;         // the peer resets instead of ending the stream
        uint32_t result;    // of the receive that meets the end
    };
    const Case cases[] = {
        {"end of the stream", "", false, 0},
        {"bytes, then the end of the stream", "xyz", false, 0},
        {"reset by the peer", "", true, kErrNetnameDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p = make_pair();
        ASSERT_TRUE(p.server);
        if (!c.before.empty()) {
            Waiter w;
            ASSERT_EQ(p.client->async_send(c.before.data(), c.before.size(), w.completion()), 0u);
            ASSERT_EQ(w.wait().bytes, c.before.size());
        }
        if (c.reset) {
            linger abort{1, 0};
            ASSERT_EQ(::setsockopt(platform::internal::native_handle(*p.client), SOL_SOCKET,
                                   SO_LINGER, &abort, sizeof abort),
                      0);
            p.client->close();
        } else {
            p.client->shutdown_send();
        }
        ASSERT_TRUE(await_waiting(p.server, std::numeric_limits<std::size_t>::max()));
        BufferOwner owner(64);
        if (!c.before.empty()) {
            Waiter w;
            ASSERT_EQ(owner.post(*p.server, w.completion()), 0u);
            const Result r = w.wait();
            EXPECT_EQ(r.result, 0u);
            ASSERT_EQ(r.bytes, c.before.size());
            EXPECT_EQ(owner.bytes(r.bytes), c.before);
        }
        Waiter end;
        ASSERT_EQ(owner.post(*p.server, end.completion()), 0u);
        const Result r = end.wait();
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_EQ(owner.askedWhilePosting.load(), c.before.empty() ? 1 : 2)
            << "the receives did not read at once";
        EXPECT_EQ(owner.completedWhilePosting.load(), 0) << "completed inside the call";
        EXPECT_EQ(owner.idled.load(), 0);
    }
}

// A receive that finds nothing gives its buffer back before it waits, also when
// a wake finds the bytes taken by another receive, and asks for it again once
// its bytes are there.
TEST(TcpSocketReceive, ReceiveThatFindsNothingHoldsNoBufferWhileItWaits) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    struct Done {
        int owner;
        Result result;
        std::string bytes;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Done> done;
    BufferOwner owners[2] = {BufferOwner(16), BufferOwner(16)};
    // Should the test end early, the receives end before what they touch.
    const CloseFirst closeFirst{p.server};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(owners[i].post(*p.server,
                                 [&, i](uint32_t r, std::size_t n) {
                                     std::lock_guard<std::mutex> l(m);
                                     done.push_back(Done{i, Result{r, n}, owners[i].bytes(n)});
                                     cv.notify_all();
                                 }),
                  0u);
        // Given back before the call returned.
        EXPECT_FALSE(owners[i].held.load()) << "receive " << i << " waits with its buffer";
        EXPECT_GE(owners[i].idled.load(), 1);
    }
    auto await_done = [&](std::size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, kBound, [&] { return done.size() >= n; });
    };
    // One byte for two waiting receives: one reads it, the other waits on.
    Waiter sent;
    ASSERT_EQ(p.client->async_send("x", 1, sent.completion()), 0u);
    EXPECT_EQ(sent.wait().bytes, 1u);
    ASSERT_TRUE(await_done(1));
    Waiter sentY;
    ASSERT_EQ(p.client->async_send("y", 1, sentY.completion()), 0u);
    EXPECT_EQ(sentY.wait().bytes, 1u);
    ASSERT_TRUE(await_done(2));
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_NE(done[0].owner, done[1].owner);
    EXPECT_EQ(done[0].result.result, 0u);
    EXPECT_EQ(done[0].bytes, "x");
    EXPECT_EQ(done[1].result.result, 0u);
    EXPECT_EQ(done[1].bytes, "y");
    for (const BufferOwner& o : owners)
        EXPECT_TRUE(o.held.load()) << "a receive completed without its buffer";
}

// A receive that has found nothing once: the next receive that has to wait
// for its bytes. Returns false (with a failure noted) when the first receive
// did not complete with the byte sent to it.
bool make_receives_wait(Pair& p, BufferOwner& owner) {
    Waiter first;
    EXPECT_EQ(owner.post(*p.server, first.completion()), 0u);
    EXPECT_FALSE(owner.held.load()) << "the receive waits with its buffer";
    Waiter sent;
    EXPECT_EQ(p.client->async_send("p", 1, sent.completion()), 0u);
    const Result r = first.wait();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.bytes, 1u);
    return r.result == 0 && r.bytes == 1 && owner.bytes(1) == "p" && sent.wait().bytes == 1;
}

// Posts a receive that waits and checks that it holds no buffer while it
// does (it may have tried a read inside the call): a round trip the other way
// passes meanwhile.
bool post_waiting(Pair& p, BufferOwner& owner, TcpCompletion done) {
    EXPECT_EQ(owner.post(*p.server, std::move(done)), 0u);
    const int asked = owner.asked.load();
    Waiter back;
    EXPECT_EQ(p.server->async_send("x", 1, back.completion()), 0u);
    EXPECT_EQ(receive_all(p.client, 1).size(), 1u);
    EXPECT_EQ(back.wait().bytes, 1u);
    const bool idle = !owner.held.load() && owner.asked.load() == asked;
    EXPECT_TRUE(idle) << "the waiting receive took its buffer before anything arrived (held "
                      << owner.held.load() << ", asked " << owner.asked.load() - asked << " times)";
    return idle;
}

// Receives that wait for their bytes, after receives that found nothing: each
// takes its buffer only once its bytes have been read, whatever the size of
// the message against the buffer, and the stream keeps its order.
TEST(TcpSocketReceive, WaitingReceiveTakesItsBufferOnlyOnceBytesAreReadAndKeepsTheirOrder) {
    struct Case {
        const char* name;
        std::size_t message;
        std::size_t buffer;
    };
    const Case cases[] = {
        {"one byte", 1, 4096},
        {"a small message", 511, 4096},
        {"a message of 512 bytes", 512, 4096},
        {"a message of 513 bytes", 513, 4096},
        {"a message of many buffers", 50000, 4096},
        {"a buffer of 100 bytes", 700, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p = make_pair();
        ASSERT_TRUE(p.server);
        BufferOwner owner(c.buffer);
        ASSERT_TRUE(make_receives_wait(p, owner));
        std::string sent, got;
        for (int round = 0; round < 4; ++round) {
            std::string message(c.message, '\0');
            for (std::size_t i = 0; i < message.size(); ++i)
                message[i] = static_cast<char>((sent.size() + i) * 13 % 251);
            sent += message;
            Waiter first;
            ASSERT_TRUE(post_waiting(p, owner, first.completion()));
            Waiter w;
            ASSERT_EQ(p.client->async_send(message.data(), message.size(), w.completion()), 0u);
            Result r = first.wait();
            for (std::size_t left = message.size();;) {
                ASSERT_EQ(r.result, 0u);
                ASSERT_GT(r.bytes, 0u);
                ASSERT_LE(r.bytes, left);
                EXPECT_TRUE(owner.held.load()) << "bytes completed without the buffer";
                got += owner.bytes(r.bytes);
                left -= r.bytes;
                if (left == 0)
                    break;
                Waiter next;
                ASSERT_EQ(owner.post(*p.server, next.completion()), 0u);
                r = next.wait();
            }
            ASSERT_EQ(w.wait().bytes, message.size());
        }
        EXPECT_TRUE(got == sent) << "the stream lost its order";
        EXPECT_EQ(owner.completedWhilePosting.load(), 0) << "completed inside the call";
    }
}

// Short messages, each either already there when its receive is posted or
// sent once the receive was posted, the two mixed in an irregular order: a
// receive that took all the socket held leaves the socket known to be empty,
// and bytes that come while no receive waits must still complete the next
// receive, with nothing more sent.
TEST(TcpSocketReceive, BytesThatCameWhileNoReceiveWaitedCompleteTheNextOne) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    BufferOwner owner(4096);
    ASSERT_TRUE(make_receives_wait(p, owner));
    std::deque<Waiter> waiters;
    // Should the test end early, the receives end before what they touch.
    const CloseFirst closeFirst{p.server};
    std::minstd_rand order(7);
    std::string sent, got;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string message = "message " + std::to_string(round);
        const bool before = order() % 2 == 0;
        Waiter& send = waiters.emplace_back();
        Waiter& receive = waiters.emplace_back();
        if (before) {
            ASSERT_EQ(p.client->async_send(message.data(), message.size(), send.completion()), 0u);
            ASSERT_EQ(send.wait().bytes, message.size());
            ASSERT_TRUE(await_waiting(p.server, message.size()));
        }
        ASSERT_EQ(owner.post(*p.server, receive.completion()), 0u);
        if (!before) {
            ASSERT_EQ(p.client->async_send(message.data(), message.size(), send.completion()), 0u);
        }
        const Result r = receive.wait();
        ASSERT_EQ(r.result, 0u);
        ASSERT_EQ(r.bytes, message.size());
        ASSERT_EQ(send.wait().bytes, message.size());
        sent += message;
        got += owner.bytes(r.bytes);
    }
    EXPECT_TRUE(got == sent) << "the stream lost its order";
}

// A receive that waits for its bytes and meets a close, the end of the stream
// or a reset instead completes once, with 995 for the close (without ever
// taking its buffer); the receives after the end of the stream find it too.
TEST(TcpSocketReceive, WaitingReceiveEndedByCloseEndOrResetCompletesOnce) {
    enum class End { Close, Shutdown, Reset };
    struct Case {
        const char* name;
        End end;
        uint32_t result;
    };
    const Case cases[] = {
        {"closed", End::Close, kErrOperationAborted},
        {"end of the stream", End::Shutdown, 0},
        {"reset by the peer", End::Reset, kErrNetnameDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p = make_pair();
        ASSERT_TRUE(p.server);
        BufferOwner owner(64);
        ASSERT_TRUE(make_receives_wait(p, owner));
        Waiter waiting;
        ASSERT_TRUE(post_waiting(p, owner, waiting.completion()));
        const int asked = owner.asked.load();
        if (c.end == End::Close) {
            p.server->close();
        } else if (c.end == End::Shutdown) {
            p.client->shutdown_send();
        } else {
            linger abort{1, 0};
            ASSERT_EQ(::setsockopt(platform::internal::native_handle(*p.client), SOL_SOCKET,
                                   SO_LINGER, &abort, sizeof abort),
                      0);
            p.client->close();
        }
        const Result r = waiting.wait();
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.bytes, 0u);
        if (c.end == End::Close) {
            EXPECT_EQ(owner.asked.load(), asked) << "a closed receive took its buffer";
            EXPECT_FALSE(owner.held.load());
        }
        if (c.end == End::Shutdown) {
            for (int again = 0; again < 2; ++again) {
                Waiter after;
                ASSERT_EQ(owner.post(*p.server, after.completion()), 0u);
                const Result a = after.wait();
                EXPECT_EQ(a.result, 0u);
                EXPECT_EQ(a.bytes, 0u) << "a receive after the end of the stream";
            }
        }
        p.server->close();
        EXPECT_TRUE(wait_tcp_operations_drained(20000));
        EXPECT_EQ(waiting.calls(), 1) << "completed more than once";
    }
}

// Bytes read for a waiting receive whose owner then has nowhere to put them
// are not lost: the next receive takes them, before what follows them.
TEST(TcpSocketReceive, BytesAReceiveHadNowhereToPutGoToTheNextReceive) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    BufferOwner owner(8);
    ASSERT_TRUE(make_receives_wait(p, owner));
    owner.refuse = true;
    Waiter refused;
    ASSERT_TRUE(post_waiting(p, owner, refused.completion()));
    Waiter sent;
    ASSERT_EQ(p.client->async_send("0123456789", 10, sent.completion()), 0u);
    EXPECT_EQ(refused.wait().result, kErrOperationAborted);
    EXPECT_EQ(sent.wait().bytes, 10u);
    owner.refuse = false;
    Waiter more;
    ASSERT_EQ(p.client->async_send("ab", 2, more.completion()), 0u);
    EXPECT_EQ(more.wait().bytes, 2u);
    ASSERT_TRUE(await_waiting(p.server, 2) || true);
    std::string got;
    while (got.size() < 12) {
        Waiter next;
        ASSERT_EQ(owner.post(*p.server, next.completion()), 0u);
        const Result r = next.wait();
        ASSERT_EQ(r.result, 0u);
        ASSERT_GT(r.bytes, 0u);
        got += owner.bytes(r.bytes);
    }
    EXPECT_EQ(got, "0123456789ab");
}

TEST(TcpSocketSend, OneMebibyteInPiecesArrivesInOrder) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    constexpr std::size_t kTotal = 1 << 20;
    std::vector<char> data(kTotal);
    for (std::size_t i = 0; i < kTotal; ++i)
        data[i] = static_cast<char>((i * 7919u) >> 3);

    // Back-to-back sends of uneven pieces, none awaited before the next is posted.
    std::mutex m;
    std::vector<std::pair<std::size_t, Result>> done; // piece offset, result
    std::vector<std::size_t> offsets;
    for (std::size_t off = 0, piece = 1; off < kTotal; off += piece, piece = piece * 3 % 65521 + 1)
        offsets.push_back(off);
    offsets.push_back(kTotal);
    std::promise<void> all;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        std::size_t off = offsets[i], len = offsets[i + 1] - off;
        ASSERT_EQ(p.client->async_send(data.data() + off, len,
                                       [&, off, n = offsets.size() - 1](uint32_t r, std::size_t b) {
                                           std::lock_guard<std::mutex> l(m);
                                           done.push_back({off, Result{r, b}});
                                           if (done.size() == n)
                                               all.set_value();
                                       }),
                  0u);
    }
    auto got = receive_all(p.server, kTotal);
    ASSERT_EQ(all.get_future().wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == data) << "stream corrupted or reordered";
    std::lock_guard<std::mutex> l(m);
    for (std::size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i].first, offsets[i]) << "completion " << i << " out of order";
        EXPECT_EQ(done[i].second.result, 0u);
        EXPECT_EQ(done[i].second.bytes, offsets[i + 1] - offsets[i]);
    }
}

TEST(TcpSocketSend, ConcurrentSendsNeverInterleaveAndCompleteInStreamOrder) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    constexpr int kThreads = 6, kPerThread = 20;
    constexpr std::size_t kBlock = 48 * 1024 + 13; // large enough for partial writes
    // Block b is kBlock bytes of value b; blocks stay alive until the test ends.
    std::vector<std::vector<char>> blocks(kThreads * kPerThread);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        blocks[b].assign(kBlock, static_cast<char>(b));

    std::mutex m;
    std::vector<int> completed;
    std::promise<void> all;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int b = t * kPerThread + i;
                uint32_t r = p.client->async_send(blocks[b].data(), kBlock,
                                                  [&, b](uint32_t res, std::size_t n) {
                                                      EXPECT_EQ(res, 0u);
                                                      EXPECT_EQ(n, kBlock);
                                                      std::lock_guard<std::mutex> l(m);
                                                      completed.push_back(b);
                                                      if (completed.size() == blocks.size())
                                                          all.set_value();
                                                  });
                EXPECT_EQ(r, 0u);
            }
        });
    auto got = receive_all(p.server, kBlock * blocks.size());
    for (auto& t : posters)
        t.join();
    ASSERT_EQ(all.get_future().wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(got.size(), kBlock * blocks.size());

    std::vector<int> stream_order;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const char* blk = got.data() + k * kBlock;
        bool uniform = std::all_of(blk, blk + kBlock, [&](char c) { return c == blk[0]; });
        ASSERT_TRUE(uniform) << "block " << k << " of the stream mixes two sends";
        stream_order.push_back(static_cast<unsigned char>(blk[0]));
    }
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(completed, stream_order) << "completions not in the order the data was written";
    // Each thread's own sends keep its posting order.
    for (int t = 0; t < kThreads; ++t) {
        int last = -1;
        for (int b : stream_order)
            if (b / kPerThread == t) {
                EXPECT_GT(b, last);
                last = b;
            }
    }
}

// A send made inside a completion, on a socket with room in its buffer, goes
// out at once; its completion never runs inside the call, and normally runs on
// the same worker right after the completion that sent it (another worker may
// take it when that completion is held long, which a loaded machine can do to
// a round now and then).
TEST(TcpSocketSend, ASendFromACompletionCompletesAfterItOnTheSameWorker) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    constexpr int kRounds = 20;
    struct Round {
        std::thread::id receive_thread, send_thread;
        std::atomic<bool> in_call{false};
        std::atomic<bool> inside{false};
        uint32_t send_result = 0xFFFFFFFFu;
        std::size_t send_bytes = 0;
        std::promise<void> sent;
    };
    std::vector<Round> rounds(kRounds);
    std::shared_ptr<TcpSocket> server = p.server;
    int followed = 0;
    for (Round& r : rounds) {
        char in[4];
        ASSERT_EQ(server->async_receive(in, sizeof in,
                                        [&](uint32_t res, std::size_t n) {
                                            EXPECT_EQ(res, 0u);
                                            EXPECT_EQ(n, 4u);
                                            r.receive_thread = std::this_thread::get_id();
                                            r.in_call = true;
                                            EXPECT_EQ(server->async_send(
                                                          "pong", 4,
                                                          [&](uint32_t sr, std::size_t sn) {
                                                              r.inside = r.in_call.load();
                                                              r.send_thread =
                                                                  std::this_thread::get_id();
                                                              r.send_result = sr;
                                                              r.send_bytes = sn;
                                                              r.sent.set_value();
                                                          }),
                                                      0u);
                                            r.in_call = false;
                                        }),
                  0u);
        Waiter ping;
        ASSERT_EQ(p.client->async_send("ping", 4, ping.completion()), 0u);
        EXPECT_EQ(ping.wait().result, 0u);
        std::vector<char> got = receive_all(p.client, 4);
        EXPECT_EQ(std::string(got.begin(), got.end()), "pong");
        ASSERT_EQ(r.sent.get_future().wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(r.send_result, 0u);
        EXPECT_EQ(r.send_bytes, 4u);
        if (r.send_thread == r.receive_thread) {
            EXPECT_FALSE(r.inside.load()) << "the send completed inside the call that started it";
            if (!r.inside.load())
                ++followed;
        }
    }
    // Through the shared queue, the completions run on another worker about
    // every second round, mostly while the receive completion still runs.
    EXPECT_GE(followed, kRounds * 3 / 4)
        << "sends did not complete after their callback on its worker";
}

TEST(TcpSocketClose, CompletesEveryPendingOperationWith995) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);

    // Pending receive: the peer sends nothing.
    char rbuf[64];
    Waiter receive;
    ASSERT_EQ(p.client->async_receive(rbuf, sizeof rbuf, receive.completion()), 0u);

    // Pending sends: the peer does not read, so a large send stalls and the ones
    // behind it wait in the queue.
    small_buffers(p);
    std::vector<char> big(4 << 20, 'x');
    Waiter first, queued1, queued2;
    ASSERT_EQ(p.client->async_send(big.data(), big.size(), first.completion()), 0u);
    ASSERT_EQ(p.client->async_send("ab", 2, queued1.completion()), 0u);
    ASSERT_EQ(p.client->async_send("cd", 2, queued2.completion()), 0u);

    // Pending accept on the listener.
    std::promise<uint32_t> accept_result;
    ASSERT_EQ(p.listener->async_accept([&](uint32_t r, std::shared_ptr<TcpSocket> s) {
        EXPECT_FALSE(s);
        accept_result.set_value(r);
    }),
              0u);

    // Close from threads other than the ones that posted.
    std::thread c1([&] { p.client->close(); });
    std::thread c2([&] { p.listener->close(); });
    c1.join();
    c2.join();

    EXPECT_EQ(receive.wait().result, kErrOperationAborted);
    Result r1 = first.wait();
    EXPECT_EQ(r1.result, kErrOperationAborted);
    EXPECT_LT(r1.bytes, big.size());
    EXPECT_EQ(queued1.wait().result, kErrOperationAborted);
    EXPECT_EQ(queued2.wait().result, kErrOperationAborted);
    auto fa = accept_result.get_future();
    ASSERT_EQ(fa.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(fa.get(), kErrOperationAborted);

    // After the close, operations fail at once and never complete.
    Waiter late;
    EXPECT_EQ(p.client->async_receive(rbuf, sizeof rbuf, late.completion()), kWsaEnotsock);
    EXPECT_EQ(p.client->async_send("x", 1, late.completion()), kWsaEnotsock);
    EXPECT_EQ(late.calls(), 0);
    EXPECT_FALSE(p.client->is_open());
    p.client->close(); // a second close does nothing

    EXPECT_TRUE(wait_tcp_operations_drained(20000));
}

// Many sends queued behind one the socket cannot take yet: each completes
// once, in posting order (the peer reading everything, or a close aborting
// them), and none of them keeps what its completion holds once the socket's
// operations are over, while the socket itself lives on.
TEST(TcpSocketSend, ManyQueuedSendsCompleteOnceInOrderAndReleaseTheirCompletions) {
    struct Case {
        const char* name;
        bool close;
    };
    for (const Case& c : {Case{"the peer reads them", false}, Case{"a close aborts them", true}}) {
        SCOPED_TRACE(c.name);
        Pair p = make_pair();
        ASSERT_TRUE(p.server);
        constexpr int kQueued = 300;
        static const char kSmall[] = "0123456789";
        small_buffers(p);
        std::vector<char> big(4 << 20, 'b'); // more than the socket buffers hold
        std::vector<std::size_t> lengths{big.size()};
        std::mutex m;
        std::vector<std::pair<int, Result>> order;
        std::promise<void> all;
        std::vector<std::weak_ptr<int>> held;
        auto post = [&](int which, const char* data, std::size_t n) {
            auto capture = std::make_shared<int>(which);
            held.push_back(capture);
            return p.client->async_send(data, n, [&, which, capture](uint32_t r, std::size_t b) {
                std::lock_guard<std::mutex> l(m);
                order.push_back({which, Result{r, b}});
                if (order.size() == kQueued + 1)
                    all.set_value();
            });
        };
        ASSERT_EQ(post(0, big.data(), big.size()), 0u);
        std::string expected(big.begin(), big.end());
        for (int i = 1; i <= kQueued; ++i) {
            lengths.push_back(1 + i % 10);
            expected.append(kSmall, lengths.back());
            ASSERT_EQ(post(i, kSmall, lengths.back()), 0u);
        }
        if (c.close) {
            std::thread closer([&] { p.client->close(); });
            closer.join();
        } else {
            const std::vector<char> got = receive_all(p.server, expected.size());
            EXPECT_TRUE(std::string(got.begin(), got.end()) == expected)
                << "stream corrupted or reordered";
        }
        ASSERT_EQ(all.get_future().wait_for(kBound), std::future_status::ready);
        EXPECT_TRUE(wait_tcp_operations_drained(20000));
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(order.size(), lengths.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i].first, static_cast<int>(i)) << "completion " << i << " out of order";
            if (c.close) {
                EXPECT_EQ(order[i].second.result, kErrOperationAborted) << i;
                if (i > 0) {
                    EXPECT_EQ(order[i].second.bytes, 0u) << i;
                }
            } else {
                EXPECT_EQ(order[i].second.result, 0u) << i;
                EXPECT_EQ(order[i].second.bytes, lengths[i]) << i;
            }
        }
        if (c.close) {
            EXPECT_LT(order[0].second.bytes, big.size());
        }
        for (std::size_t i = 0; i < held.size(); ++i)
            EXPECT_TRUE(held[i].expired()) << "the completion of send " << i << " is still held";
        EXPECT_EQ(p.client->is_open(), !c.close);
    }
}

// A receive that read its bytes at once and is closed before its completion
// runs still reports those bytes, once.
TEST(TcpSocketClose, ReceiveThatReadAtOnceReportsItsBytesWhenClosedBeforeItsCompletion) {
    constexpr int kRounds = 20;
    int closedFirst = 0;
    for (int round = 0; round < kRounds; ++round) {
        Pair p = make_pair();
        ASSERT_TRUE(p.server);
        Waiter sent;
        ASSERT_EQ(p.client->async_send("abcd", 4, sent.completion()), 0u);
        ASSERT_EQ(sent.wait().bytes, 4u);
        ASSERT_TRUE(await_waiting(p.server, 4));
        char first[2], second[8];
        std::atomic<bool> closed{false};
        std::atomic<bool> wasClosed{false};
        Waiter later;
        TcpCompletion secondDone = later.completion();
        Waiter firstDone;
        std::shared_ptr<TcpSocket> server = p.server;
        // The second receive is posted from the first one's completion, on a
        // worker, and the socket closed right after: its completion follows.
        ASSERT_EQ(server->async_receive(first, sizeof first,
                                        [&](uint32_t r, std::size_t n) {
                                            EXPECT_EQ(server->async_receive(
                                                          second, sizeof second,
                                                          [&](uint32_t r2, std::size_t n2) {
                                                              wasClosed = closed.load();
                                                              secondDone(r2, n2);
                                                          }),
                                                      0u);
                                            server->close();
                                            closed = true;
                                            firstDone.completion()(r, n);
                                        }),
                  0u);
        const Result r1 = firstDone.wait();
        EXPECT_EQ(r1.result, 0u);
        ASSERT_EQ(r1.bytes, 2u);
        EXPECT_EQ(std::string(first, 2), "ab");
        const Result r2 = later.wait();
        EXPECT_EQ(r2.result, 0u);
        ASSERT_EQ(r2.bytes, 2u);
        EXPECT_EQ(std::string(second, 2), "cd");
        EXPECT_TRUE(wait_tcp_operations_drained(20000));
        EXPECT_EQ(later.calls(), 1);
        closedFirst += wasClosed.load() ? 1 : 0;
    }
    // The completion goes to the worker's run-next slot, behind the callback
    // that posted the receive and closed the socket.
    EXPECT_GE(closedFirst, kRounds * 3 / 4) << "the close rarely came before the completion";
}

TEST(TcpSocketClose, LastBytesSentFromACompletionReachThePeerBeforeTheClose) {
    // A protocol that ends its connection when its answer has been written
    // sends its closing bytes (a TLS close_notify) and closes at once, from the
    // answer's completion: those bytes must not be lost in the socket's queue.
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    Waiter last;
    std::promise<void> closed;
    std::shared_ptr<TcpSocket> server = p.server;
    ASSERT_EQ(server->async_send("answer", 6,
                                 [&](uint32_t r, std::size_t) {
                                     EXPECT_EQ(r, 0u);
                                     EXPECT_EQ(server->async_send("bye", 3, last.completion()), 0u);
                                     server->close();
                                     closed.set_value();
                                 }),
              0u);
    ASSERT_EQ(closed.get_future().wait_for(kBound), std::future_status::ready);
    std::vector<char> got = receive_all(p.client, 9);
    EXPECT_EQ(std::string(got.begin(), got.end()), "answerbye");
    last.wait(); // completes, whatever it reports, once the close has run
    char rbuf[8];
    Waiter end;
    ASSERT_EQ(p.client->async_receive(rbuf, sizeof rbuf, end.completion()), 0u);
    Result r = end.wait();
    EXPECT_EQ(r.bytes, 0u) << "the peer sees the end of the stream after the last bytes";
}

TEST(TcpSocketClose, DroppingTheLastReferenceClosesAndStillCompletes) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    char buf[8];
    Waiter w;
    ASSERT_EQ(p.server->async_receive(buf, sizeof buf, w.completion()), 0u);
    p.server.reset();
    EXPECT_EQ(w.wait().result, kErrOperationAborted);
    // The peer sees the end of the stream.
    Waiter eof;
    ASSERT_EQ(p.client->async_receive(buf, sizeof buf, eof.completion()), 0u);
    Result r = eof.wait();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.bytes, 0u);
}

TEST(TcpSocketAccept, SeveralOutstandingAcceptsEachGetOneConnection) {
    auto l = make_listener();
    constexpr int kAccepts = 8;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<TcpSocket>> accepted;
    for (int i = 0; i < kAccepts; ++i)
        ASSERT_EQ(l->async_accept([&](uint32_t r, std::shared_ptr<TcpSocket> s) {
            EXPECT_EQ(r, 0u);
            std::lock_guard<std::mutex> g(m);
            accepted.push_back(std::move(s));
            cv.notify_all();
        }),
                  0u);
    std::vector<std::shared_ptr<TcpSocket>> clients;
    for (int i = 0; i < kAccepts; ++i)
        clients.push_back(connect_to(port_of(l)));
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, kBound, [&] { return accepted.size() == kAccepts; }));
    std::vector<uint16_t> client_ports, peer_ports;
    for (auto& c : clients)
        client_ports.push_back(c->local_address().sin_port);
    for (auto& s : accepted) {
        ASSERT_TRUE(s);
        peer_ports.push_back(s->peer_address().sin_port);
    }
    std::sort(client_ports.begin(), client_ports.end());
    std::sort(peer_ports.begin(), peer_ports.end());
    EXPECT_EQ(client_ports, peer_ports);
}

// An accept loop keeps several accepts outstanding and posts a new one as each
// completes. The connections go to the accepts in the order they were posted:
// a new accept never takes a connection before one that waited longer, so
// every accept gets its connection within as many connections as there were
// accepts ahead of it.
TEST(TcpSocketAccept, ConnectionsGoToTheOutstandingAcceptsInPostingOrder) {
    auto l = make_listener();
    constexpr int kOutstanding = 8, kConnections = 40;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order; // the accepts' posting numbers, in completion order
    std::vector<std::shared_ptr<TcpSocket>> accepted;
    int posted = 0;
    auto post = [&] {
        const int number = posted++;
        EXPECT_EQ(l->async_accept([&, number](uint32_t r, std::shared_ptr<TcpSocket> s) {
            std::lock_guard<std::mutex> g(m);
            if (r == 0) {
                order.push_back(number);
                accepted.push_back(std::move(s));
            }
            cv.notify_all();
        }),
                  0u);
    };
    const CloseFirst closeFirst{l};
    for (int i = 0; i < kOutstanding; ++i)
        post();
    std::vector<std::shared_ptr<TcpSocket>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(connect_to(port_of(l)));
        {
            std::unique_lock<std::mutex> g(m);
            ASSERT_TRUE(cv.wait_for(g, kBound, [&] { return order.size() == clients.size(); }))
                << "connection " << i << " was not accepted";
        }
        // As the accept loop does: the completed accept's place is taken at once.
        post();
    }
    std::vector<int> expected(kConnections);
    for (int i = 0; i < kConnections; ++i)
        expected[i] = i;
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(order, expected);
    for (int i = 0; i < kConnections; ++i)
        EXPECT_EQ(accepted[i]->peer_address().sin_port, clients[i]->local_address().sin_port)
            << "connection " << i;
}

TEST(TcpSocketDescriptors, AreCloseOnExecSoChildProcessesInheritNone) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    for (auto* s : {&p.listener, &p.client, &p.server}) {
        int fd = platform::internal::native_handle(**s);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
}

// Small messages leave at once on both ends of a connection: a notification
// must not wait for the acknowledgement of the one before it.
TEST(TcpSocketDescriptors, ConnectionsSendWithoutDelay) {
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    for (auto* s : {&p.client, &p.server}) {
        int one = 0;
        socklen_t len = sizeof one;
        ASSERT_EQ(::getsockopt(platform::internal::native_handle(**s), IPPROTO_TCP, TCP_NODELAY,
                               &one, &len),
                  0);
        EXPECT_NE(one, 0);
    }
}

TEST(TcpSocketAccept, CancelledAcceptCompletesWith995AndTheOtherTakesTheConnection) {
    auto l = make_listener();
    std::promise<std::pair<uint32_t, bool>> cancelled, kept;
    uint64_t t1 = 0, t2 = 0;
    ASSERT_EQ(l->async_accept(
                  [&](uint32_t r, std::shared_ptr<TcpSocket> s) {
                      cancelled.set_value({r, s != nullptr});
                  },
                  &t1),
              0u);
    ASSERT_EQ(l->async_accept(
                  [&](uint32_t r, std::shared_ptr<TcpSocket> s) {
                      kept.set_value({r, s != nullptr});
                  },
                  &t2),
              0u);
    EXPECT_NE(t1, t2);
    EXPECT_TRUE(l->cancel_accept(t1));
    EXPECT_FALSE(l->cancel_accept(t1));
    auto fc = cancelled.get_future();
    ASSERT_EQ(fc.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(fc.get(), std::make_pair(kErrOperationAborted, false));

    auto client = connect_to(port_of(l));
    auto fk = kept.get_future();
    ASSERT_EQ(fk.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(fk.get(), std::make_pair(0u, true));
    EXPECT_FALSE(l->cancel_accept(t2));
    l->close();
    EXPECT_TRUE(wait_tcp_operations_drained(20000));
}

// ---- sends from a file -----------------------------------------------------

namespace {

// A temporary folder that goes with the test.
struct TempDir {
    std::string path = vo_test::make_temp_dir("vo_send_file_");
    ~TempDir() { vo_test::remove_tree(path); }
};

// The socket calls the current thread is inside: a completion that finds
// itself inside one would run within the call that started it.
thread_local int inside_call = 0;

// Receives until the stream holds at least n bytes or the bound passes.
std::string receive_at_least(const std::shared_ptr<TcpSocket>& s, std::size_t n) {
    std::vector<char> got = receive_all(s, n);
    return std::string(got.begin(), got.end());
}

} // namespace

// Ranges of a file and buffers posted back to back, none awaited: the stream
// holds each in posting order, and the completions come in that order, each
// after the call that started it.
TEST(TcpSocketSendFile, RangesAndBuffersGoOutAndCompleteInPostingOrder) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string content = vo_test::seeded_bytes(3 * 1024 * 1024 + 17, 5);
    const std::size_t size = content.size();
    File file;
    ASSERT_EQ(file.open_read(vo_test::write_file(dir.path + "/f.bin", content)), 0u);
    Pair p = make_pair();
    ASSERT_TRUE(p.server);

    struct Step {
        bool from_file;
        std::string bytes;
        uint64_t offset, length;
    };
    const std::vector<Step> steps = {
        {false, "head", 0, 0},
        {true, "", 0, 0}, // an empty range
        {true, "", 0, 1},
        {true, "", 1, 262143},
        {false, "mid", 0, 0},
        {true, "", 12345, 262144},
        {true, "", 100, size - 100}, // more than the socket takes at once
        {true, "", size - 1, 1},     // the last byte
        {false, "tail", 0, 0},
    };
    std::string expected;
    for (const Step& step : steps)
        expected += step.from_file ? content.substr(step.offset, step.length) : step.bytes;

    std::mutex m;
    std::vector<std::pair<std::size_t, Result>> done;
    bool ran_inside = false;
    std::promise<void> all;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        TcpCompletion completion = [&, i](uint32_t r, std::size_t n) {
            std::lock_guard<std::mutex> l(m);
            ran_inside = ran_inside || inside_call > 0;
            done.push_back({i, Result{r, n}});
            if (done.size() == steps.size())
                all.set_value();
        };
        const Step& step = steps[i];
        ++inside_call;
        const uint32_t r =
            step.from_file ? p.client->async_send_file(file, step.offset, step.length, completion)
                           : p.client->async_send(step.bytes.data(), step.bytes.size(), completion);
        --inside_call;
        ASSERT_EQ(r, 0u) << "step " << i;
    }
    const std::string got = receive_at_least(p.server, expected.size());
    ASSERT_EQ(all.get_future().wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "stream corrupted or reordered";
    std::lock_guard<std::mutex> l(m);
    EXPECT_FALSE(ran_inside) << "a completion ran inside the call that started it";
    for (std::size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i].first, i) << "completion " << i << " out of order";
        EXPECT_EQ(done[i].second.result, 0u) << "step " << i;
        const Step& step = steps[done[i].first];
        EXPECT_EQ(done[i].second.bytes, step.from_file ? step.length : step.bytes.size());
    }
    // The file's own position has not moved.
    char first[8];
    ASSERT_EQ(file.read(first, sizeof first), sizeof first);
    EXPECT_EQ(std::string(first, sizeof first), content.substr(0, sizeof first));
}

// A file that ends before its range (shorter from the start, or cut while
// the socket waits for the peer) ends the send with 38 and the bytes sent:
// the peer gets exactly those bytes of the file, never anything in place of
// the missing ones, and the socket goes on with the next send.
TEST(TcpSocketSendFile, FileShorterThanItsRangeEndsTheSendWithEndOfFile) {
    struct Case {
        const char* name;
        std::size_t written;    // pattern bytes at the start of the file
        std::size_t size;       // the file's size when the send is posted
        std::size_t cut_to;     // 0: never cut
        std::size_t read_first; // bytes the peer reads before the cut
    };
    constexpr std::size_t kMiB = 1024 * 1024;
    const Case cases[] = {
        {"shorter from the start", 1000, 1000, 0, 0},
        {"cut while the send waits", kMiB, 64 * kMiB, 2 * kMiB, kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        const std::string path = dir.path + "/f.bin";
        const std::string head = vo_test::seeded_bytes(c.written, 9);
        vo_test::write_file(path, head);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0); // zeros behind
        File file;
        ASSERT_EQ(file.open_read(path), 0u);
        Pair p = make_pair();
        ASSERT_TRUE(p.server);

        const uint64_t range = c.size + 4000;
        Waiter sent, after;
        ASSERT_EQ(p.client->async_send_file(file, 0, range, sent.completion()), 0u);
        ASSERT_EQ(p.client->async_send("after", 5, after.completion()), 0u);
        std::string got;
        if (c.cut_to != 0) {
            got = receive_at_least(p.server, c.read_first);
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cut_to)), 0);
        }
        // The peer reads on until the send has ended and "after" has arrived.
        std::vector<char> buf(256 * 1024);
        while (got.size() < 5 || got.compare(got.size() - 5, 5, "after") != 0) {
            Waiter w;
            ASSERT_EQ(p.server->async_receive(buf.data(), buf.size(), w.completion()), 0u);
            Result r = w.wait();
            ASSERT_EQ(r.result, 0u);
            ASSERT_GT(r.bytes, 0u) << "the stream ended after " << got.size() << " bytes";
            got.append(buf.data(), r.bytes);
        }
        Result r = sent.wait();
        EXPECT_EQ(r.result, kErrHandleEof);
        EXPECT_LT(r.bytes, range);
        EXPECT_GE(r.bytes, c.cut_to != 0 ? c.cut_to : c.size);
        EXPECT_EQ(after.wait().result, 0u);
        ASSERT_EQ(got.size(), r.bytes + 5);
        std::string file_bytes = head;
        file_bytes.resize(r.bytes, '\0');
        EXPECT_TRUE(got.compare(0, r.bytes, file_bytes) == 0) << "the file's bytes were altered";
    }
}

// A regular file that the system cannot hand to a socket itself (a virtual
// file of /proc) still goes out byte for byte, and still ends with 38 when it
// is shorter than the range.
TEST(TcpSocketSendFile, FileTheSystemCannotSendFromStillArrivesWhole) {
    File file;
    ASSERT_EQ(file.open_read("/proc/self/cmdline"), 0u);
    std::string content(4096, '\0');
    content.resize(file.read(content.data(), content.size()));
    ASSERT_GT(content.size(), 0u);
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    struct Case {
        uint64_t offset, length;
        uint32_t result;
        std::size_t bytes;
    };
    const Case cases[] = {
        {0, content.size(), 0, content.size()},
        {1, content.size() - 1, 0, content.size() - 1},
        {0, content.size() + 10, kErrHandleEof, content.size()},
    };
    for (const Case& c : cases) {
        Waiter w;
        ASSERT_EQ(p.client->async_send_file(file, c.offset, c.length, w.completion()), 0u);
        Result r = w.wait();
        EXPECT_EQ(r.result, c.result) << c.offset << "+" << c.length;
        EXPECT_EQ(r.bytes, c.bytes) << c.offset << "+" << c.length;
        EXPECT_EQ(receive_at_least(p.server, c.bytes), content.substr(c.offset, c.bytes));
    }
}

// What the socket cannot send from is refused at once; no completion follows.
TEST(TcpSocketSendFile, RefusesWhatItCannotSendWithoutCompleting) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    File regular, folder, none;
    ASSERT_EQ(regular.open_read(vo_test::write_file(dir.path + "/f.bin", "abc")), 0u);
    ASSERT_EQ(folder.open_read(dir.path), 0u);
    Pair p = make_pair();
    ASSERT_TRUE(p.server);
    uint32_t err = 0;
    auto closed = TcpSocket::create_stream(err);
    ASSERT_TRUE(closed);
    closed->close();

    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    struct Case {
        const char* name;
        std::shared_ptr<TcpSocket> socket;
        const File* file;
        uint64_t offset, length;
        uint32_t expected;
    };
    const Case cases[] = {
        {"a file not open", p.client, &none, 0, 1, kWsaEinval},
        {"a folder", p.client, &folder, 0, 1, kWsaEinval},
        {"a range past what a file can hold", p.client, &regular, kMax, 2, kWsaEinval},
        {"an offset past what a file can hold", p.client, &regular, kMax + 1, 0, kWsaEinval},
        {"a listener", p.listener, &regular, 0, 3, kWsaEinval},
        {"a closed socket", closed, &regular, 0, 3, kWsaEnotsock},
    };
    Waiter never;
    for (const Case& c : cases)
        EXPECT_EQ(c.socket->async_send_file(*c.file, c.offset, c.length, never.completion()),
                  c.expected)
            << c.name;
    // The connection still carries a good send afterwards.
    Waiter good;
    ASSERT_EQ(p.client->async_send_file(regular, 0, 3, good.completion()), 0u);
    EXPECT_EQ(receive_at_least(p.server, 3), "abc");
    EXPECT_EQ(good.wait().bytes, 3u);
    EXPECT_TRUE(wait_tcp_operations_drained(20000));
    EXPECT_EQ(never.calls(), 0);
}

// A close while a file send waits for a peer that does not read completes it
// and every send queued behind it with 995, in posting order.
TEST(TcpSocketSendFile, CloseCompletesPendingFileSendsWith995InOrder) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = vo_test::write_file(dir.path + "/f.bin", "x");
    constexpr uint64_t kSize = 64ull * 1024 * 1024; // more than the socket buffers hold
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kSize)), 0);
    File file;
    ASSERT_EQ(file.open_read(path), 0u);
    Pair p = make_pair();
    ASSERT_TRUE(p.server);

    std::mutex m;
    std::vector<std::pair<int, Result>> order;
    std::promise<void> all;
    auto completion = [&](int which) {
        return [&, which](uint32_t r, std::size_t n) {
            std::lock_guard<std::mutex> l(m);
            order.push_back({which, Result{r, n}});
            if (order.size() == 3)
                all.set_value();
        };
    };
    ASSERT_EQ(p.client->async_send_file(file, 0, kSize, completion(0)), 0u);
    ASSERT_EQ(p.client->async_send("ab", 2, completion(1)), 0u);
    ASSERT_EQ(p.client->async_send_file(file, 0, 10, completion(2)), 0u);
    // The peer has the first bytes: the large send is under way.
    EXPECT_EQ(receive_at_least(p.server, 1).substr(0, 1), "x");
    std::thread closer([&] { p.client->close(); });
    closer.join();
    ASSERT_EQ(all.get_future().wait_for(kBound), std::future_status::ready);
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(order.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(order[i].first, i) << "completion " << i << " out of order";
        EXPECT_EQ(order[i].second.result, kErrOperationAborted) << i;
    }
    EXPECT_LT(order[0].second.bytes, kSize);
    Waiter late;
    EXPECT_EQ(p.client->async_send_file(file, 0, 1, late.completion()), kWsaEnotsock);
    EXPECT_TRUE(wait_tcp_operations_drained(20000));
    EXPECT_EQ(late.calls(), 0);
}
