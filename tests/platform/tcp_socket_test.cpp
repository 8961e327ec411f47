#include "platform/errors.h"
#include "platform/internal/tcp_socket_fd.h"
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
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
    std::vector<char> big(32 << 20, 'x');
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
