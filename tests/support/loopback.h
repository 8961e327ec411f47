// A client socket on 127.0.0.1 for tests: whole sends, and reads that keep what
// arrived in a buffer and never wait past their bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/process.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace vo_test {

constexpr int kLoopbackWaitMs = 20000;

// Descriptor-level helpers, for tests that hand a raw connection between threads.

// Repeats a send or receive step (given the bytes done so far) until size
// bytes went through; false when a step fails or meets the end of the stream.
template <class Step> bool all_bytes(size_t size, Step step) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = step(done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            return false;
    }
    return true;
}

// Sends every byte; false when the connection fails first.
inline bool send_all(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    return all_bytes(
        size, [&](size_t done) { return ::send(fd, bytes + done, size - done, MSG_NOSIGNAL); });
}
inline bool send_all(int fd, const std::string& bytes) {
    return send_all(fd, bytes.data(), bytes.size());
}

// Receives exactly size bytes; false at the end of the stream, on an error or
// when a receive waits past the descriptor's bound.
inline bool recv_exact(int fd, void* data, size_t size) {
    char* bytes = static_cast<char*>(data);
    return all_bytes(size, [&](size_t done) { return ::recv(fd, bytes + done, size - done, 0); });
}

// True when the peer ends (or resets) the connection before any byte and
// within the descriptor's bound.
inline bool peer_closes(int fd) {
    char c;
    ssize_t n;
    while ((n = ::recv(fd, &c, 1, 0)) < 0 && errno == EINTR) {
    }
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class LoopbackSocket {
public:
    using Clock = std::chrono::steady_clock;

    // Connected at once unless connectNow is false.
    explicit LoopbackSocket(int port, bool connectNow = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connectNow)
            connect(port);
    }
    ~LoopbackSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // To the port at address (a numeric IPv4 address of this computer; the
    // loopback by default).
    bool connect(int port, const char* address = "127.0.0.1") {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, address, &a.sin_addr) != 1)
            return connected_ = false;
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int one = 1;
        if (connected_)
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return connected_;
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    // Gives the descriptor up to the caller, who closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        connected_ = false;
        return fd;
    }

    bool send(const std::string& bytes) { return send_all(fd_, bytes); }

    // Until text has arrived (false after the bound or at the end of the stream).
    bool waitFor(const std::string& text, int ms = kLoopbackWaitMs) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (pending_.find(text) == std::string::npos)
            if (!fill(until))
                return false;
        return true;
    }
    // Exactly n bytes, taken from the buffer.
    bool readExact(std::string& out, size_t n, int ms = kLoopbackWaitMs) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (pending_.size() < n)
            if (!fill(until))
                return false;
        out = pending_.substr(0, n);
        pending_.erase(0, n);
        return true;
    }
    // Everything up to and with the first empty line ("" when none came).
    std::string readHead(int ms = kLoopbackWaitMs) {
        if (!waitFor("\r\n\r\n", ms))
            return "";
        size_t end = pending_.find("\r\n\r\n") + 4;
        std::string head = pending_.substr(0, end);
        pending_.erase(0, end);
        return head;
    }
    // True when the peer ends the stream within the bound; what came before
    // the end stays in the buffer.
    bool endsStream(int ms = kLoopbackWaitMs) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (fill(until)) {
        }
        return eof_;
    }
    // True when the peer ends the stream within the bound without sending anything.
    bool closedWithoutData(int ms = kLoopbackWaitMs) { return endsStream(ms) && pending_.empty(); }
    // True when nothing arrives within ms and the stream stays open.
    bool silentFor(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return pending_.empty() && ::poll(&p, 1, ms) == 0;
    }

    std::string& pending() { return pending_; }
    bool ended() const { return eof_; }

    // Receives once more into the buffer, waiting at most until the bound.
    bool fill(Clock::time_point until) {
        if (eof_)
            return false;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                eof_ = true;
                return false;
            }
            pending_.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string pending_;
};

// A client connection to 127.0.0.1 (close-on-exec, sent without Nagle's delay,
// each blocking send or receive bounded by kLoopbackWaitMs): its descriptor
// for the caller to close, -1 when it could not connect.
inline int connect_loopback(int port) {
    LoopbackSocket socket(port);
    if (!socket.connected())
        return -1;
    timeval tv{kLoopbackWaitMs / 1000, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return socket.release();
}

// True when a listener could bind the TCP port on every address right now.
inline bool port_is_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

// A TCP port that nobody uses now, for a server that a test starts a moment
// later (often in another process). It is taken below the range from which
// the kernel picks the local ports of outgoing connections and of port-0
// binds: a port from that range may be handed to one of the many connections
// of the tests running beside this one before the server binds it. Random, so
// that tests starting at once seldom pick the same port; a system whose range
// starts too low gets a port from the kernel instead.
inline int free_port() {
    int rangeLow = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int low = 0, high = 0;
        if (std::fscanf(f, "%d %d", &low, &high) == 2)
            rangeLow = low;
        std::fclose(f);
    }
    constexpr int kFirst = 10000;
    if (rangeLow - kFirst >= 1000) {
        std::random_device seed;
        std::mt19937 gen(seed());
        std::uniform_int_distribution<int> pick(kFirst, rangeLow - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int port = pick(gen);
            if (port_is_free(port))
                return port;
        }
    }
    return platform::pick_free_tcp_port().port;
}

// A listening socket on 127.0.0.1, on the port asked for or on an ephemeral one.
class LoopbackListener {
public:
    explicit LoopbackListener(int port = 0, int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(fd_, backlog) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // The port, 0 when the listener could not be opened.
    int port() const { return port_; }

    // The next connection (close-on-exec, sent without Nagle's delay), its
    // descriptor for the caller to close; -1 after ms (when not negative),
    // once the listener is shut down, or on an error.
    int accept(int ms = -1) {
        for (;;) {
            if (ms >= 0) {
                pollfd p{fd_, POLLIN, 0};
                int r = ::poll(&p, 1, ms);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    return -1;
            }
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0 && (errno == EINTR || errno == ECONNABORTED))
                continue;
            if (c >= 0) {
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            return c;
        }
    }

    // Wakes a thread waiting in accept(), which returns -1 from then on.
    void shutdown() {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
    // Stops listening: the port is free again.
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace vo_test
