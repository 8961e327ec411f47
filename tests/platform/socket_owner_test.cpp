// The owner of the other end of a loopback connection, from the kernel's socket
// tables: our own sockets, a socket of another user (a child run as nobody), IPv6,
// sockets that their process has let go (orphaned while they close, TIME_WAIT)
// and texts that name no socket.
#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "support/other_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// A numeric address and port of a socket (its own or its peer's).
struct Named {
    std::string host;
    int port = 0;
};

Named name_of(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    Named out;
    if (rc != 0)
        return out;
    char text[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        out.port = ntohs(a->sin_port);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        out.port = ntohs(a->sin6_port);
    }
    out.host = text;
    return out;
}

// The loopback address of the family at port; its length.
socklen_t loopback(int family, int port, sockaddr_storage* ss) {
    *ss = sockaddr_storage{};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *a;
}

// A listener on the loopback address of the family (port picked by the system).
int listen_loopback(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    const socklen_t len = loopback(family, 0, &ss);
    if (fd >= 0 &&
        (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_to(int family, int port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    const socklen_t len = loopback(family, port, &ss);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener on every IPv6 and IPv4 address: its IPv4 clients' connections
// are IPv6 sockets with IPv4-mapped addresses on its side.
int listen_dual_stack() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (fd >= 0 &&
        (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
         ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SocketOwner, BothEndsOfOwnConnections) {
    const struct {
        const char* what;
        std::function<int()> listen;
        int clientFamily;
        const char* peerHost; // the client's address as the accepting side sees it
    } cases[] = {
        {"IPv4", [] { return listen_loopback(AF_INET); }, AF_INET, "127.0.0.1"},
        {"IPv6", [] { return listen_loopback(AF_INET6); }, AF_INET6, "::1"},
        {"IPv4 client of a dual-stack listener", listen_dual_stack, AF_INET, "::ffff:127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fd listener{c.listen()};
        ASSERT_GE(listener.fd, 0);
        Fd client{connect_to(c.clientFamily, name_of(listener.fd, false).port)};
        ASSERT_GE(client.fd, 0);
        Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
        ASSERT_GE(accepted.fd, 0);
        const Named own = name_of(accepted.fd, false);
        const Named peer = name_of(accepted.fd, true);
        EXPECT_EQ(peer.host, c.peerHost);

        // Seen from the accepting side: the peer's socket is the client's.
        uint32_t uid = 12345;
        ASSERT_TRUE(platform::tcp_socket_owner(peer.host, peer.port, own.host, own.port, &uid));
        EXPECT_EQ(static_cast<uint32_t>(::geteuid()), uid);
        // Seen from the connecting side: the accepted socket.
        uid = 12345;
        ASSERT_TRUE(platform::tcp_socket_owner(own.host, own.port, peer.host, peer.port, &uid));
        EXPECT_EQ(static_cast<uint32_t>(::geteuid()), uid);
        // A peer port of neither end names no socket.
        EXPECT_FALSE(platform::tcp_socket_owner(peer.host, peer.port, own.host, peer.port, &uid));
    }
    // An IPv4 address also names its IPv4-mapped form.
    Fd listener{listen_dual_stack()};
    ASSERT_GE(listener.fd, 0);
    Fd client{connect_to(AF_INET, name_of(listener.fd, false).port)};
    ASSERT_GE(client.fd, 0);
    Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(accepted.fd, 0);
    uint32_t uid = 12345;
    EXPECT_TRUE(platform::tcp_socket_owner("127.0.0.1", name_of(accepted.fd, true).port,
                                           "127.0.0.1", name_of(accepted.fd, false).port, &uid));
    EXPECT_EQ(static_cast<uint32_t>(::geteuid()), uid);
}

TEST(SocketOwner, AnotherUsersSocketAndItsEnd) {
    if (!vo_test::can_act_as_other_user())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    Fd listener{listen_loopback(AF_INET)};
    ASSERT_GE(listener.fd, 0);
    const int port = name_of(listener.fd, false).port;
    vo_test::ChildProcess child;
    ASSERT_TRUE(child.start(
        vo_test::setpriv_program(),
        vo_test::as_other_user("/usr/bin/python3", {"-c",
                                                    "import socket,sys\n"
                                                    "s=socket.create_connection(('127.0.0.1',"
                                                    "int(sys.argv[1])))\n"
                                                    "print(s.getsockname()[1],flush=True)\n"
                                                    "sys.stdin.readline(); s.close()",
                                                    std::to_string(port)})));
    ASSERT_NE("", child.read_line(20000)) << "the child did not connect";
    Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(accepted.fd, 0);
    const Named own = name_of(accepted.fd, false);
    const Named peer = name_of(accepted.fd, true);

    uint32_t uid = 0;
    ASSERT_TRUE(platform::tcp_socket_owner(peer.host, peer.port, own.host, own.port, &uid));
    EXPECT_EQ(vo_test::kOtherUid, uid);
    EXPECT_FALSE(platform::is_own_or_root_uid(uid));

    // The child closes first: its socket is nobody's now, yet it lives on
    // (FIN_WAIT2) as long as we keep our end, and the tables show it as
    // root's; that must not pass for root.
    ASSERT_TRUE(child.send("close"));
    ASSERT_EQ(0, child.exit_code(20000));
    char byte;
    ASSERT_EQ(0, ::recv(accepted.fd, &byte, 1, 0)); // its end of the stream
    uid = 12345;
    EXPECT_FALSE(platform::tcp_socket_owner(peer.host, peer.port, own.host, own.port, &uid))
        << "the closed socket has owner " << uid;
    // Then we close: its socket waits in TIME_WAIT, also shown as root's.
    ::close(accepted.fd);
    accepted.fd = -1;
    bool found = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (found && std::chrono::steady_clock::now() < until) {
        found = platform::tcp_socket_owner(peer.host, peer.port, own.host, own.port, &uid);
        if (found)
            std::this_thread::yield();
    }
    EXPECT_FALSE(found) << "the ended socket still has owner " << uid;
}

// Whether a process still holds the socket decides, not how far its
// connection has ended: a socket whose sending side or whose peer's has ended
// keeps its owner while its process keeps it; once the process closes it,
// nobody owns it, although the kernel keeps it until its last packets are
// through.
TEST(SocketOwner, AnOwnerOnlyWhileAProcessHoldsTheSocket) {
    Fd listener{listen_loopback(AF_INET)};
    ASSERT_GE(listener.fd, 0);
    const int port = name_of(listener.fd, false).port;
    char byte;
    const struct {
        const char* what;
        // Brings the client's socket (client) into the state, the accepted
        // socket (accepted) being its peer.
        std::function<void(Fd& client, Fd& accepted)> stage;
        bool owned;
    } cases[] = {
        {"open", [](Fd&, Fd&) {}, true},
        {"its sending side ended (FIN_WAIT2)",
         [&](Fd& client, Fd& accepted) {
             ASSERT_EQ(0, ::shutdown(client.fd, SHUT_WR));
             ASSERT_EQ(0, ::recv(accepted.fd, &byte, 1, 0));
         },
         true},
        {"its peer's sending side ended (CLOSE_WAIT)",
         [&](Fd& client, Fd& accepted) {
             ASSERT_EQ(0, ::shutdown(accepted.fd, SHUT_WR));
             ASSERT_EQ(0, ::recv(client.fd, &byte, 1, 0));
         },
         true},
        {"closed by its process, the peer still open (orphaned FIN_WAIT2)",
         [&](Fd& client, Fd& accepted) {
             ::close(client.fd);
             client.fd = -1;
             ASSERT_EQ(0, ::recv(accepted.fd, &byte, 1, 0));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fd client{connect_to(AF_INET, port)};
        ASSERT_GE(client.fd, 0);
        Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
        ASSERT_GE(accepted.fd, 0);
        const Named own = name_of(accepted.fd, false);
        const Named peer = name_of(accepted.fd, true);
        c.stage(client, accepted);
        uint32_t uid = 12345;
        const bool found =
            platform::tcp_socket_owner(peer.host, peer.port, own.host, own.port, &uid);
        EXPECT_EQ(c.owned, found) << "owner " << uid;
        if (c.owned && found) {
            EXPECT_EQ(static_cast<uint32_t>(::geteuid()), uid);
        }
    }
}

TEST(SocketOwner, TextsThatNameNoSocket) {
    uint32_t uid = 7;
    const struct {
        const char* local;
        int localPort;
        const char* remote;
        int remotePort;
    } cases[] = {
        {"localhost", 80, "127.0.0.1", 81}, // names, not numeric addresses
        {"127.0.0.1", 0, "127.0.0.1", 81},  // no port
        {"127.0.0.1", 80, "127.0.0.1", 70000}, {"", 80, "127.0.0.1", 81},
        {"127.0.0.1", 1, "127.0.0.1", 1}, // nobody's
        {"127.0.0.1", 80, "::1", 81},     // two families
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(platform::tcp_socket_owner(c.local, c.localPort, c.remote, c.remotePort, &uid))
            << c.local << ":" << c.localPort;
        EXPECT_EQ(7u, uid);
    }
    EXPECT_FALSE(platform::tcp_socket_owner("127.0.0.1", 80, "127.0.0.1", 81, nullptr));
}

TEST(SocketOwner, OwnOrRoot) {
    EXPECT_TRUE(platform::is_own_or_root_uid(0));
    EXPECT_TRUE(platform::is_own_or_root_uid(static_cast<uint32_t>(::geteuid())));
    if (::geteuid() != vo_test::kOtherUid) {
        EXPECT_FALSE(platform::is_own_or_root_uid(vo_test::kOtherUid));
    }
}

} // namespace
