// WebSocket echo load: N connections served by a few client threads with epoll,
// each connection keeping D masked text messages in flight (D = 1: send, wait for
// the echo, send again), for a fixed time.
//
//   ws_bench <port> <path> <connections> <message bytes> <seconds> [depth] [threads]
//
// Prints one line: "messages <n> rate <messages/s> p50 <ms> p99 <ms> errors <n>".
// Latency is the time from the send of a message to the last byte of its echo; with
// a depth above one it includes the time the message waited behind the others of
// its connection. The frames are masked once at start (a handful of keys used in
// turn), so the client spends its time on the sockets, not on masking, and can keep
// a server busy with fewer cores than the server uses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool handshake(int fd, int port, const std::string& path) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nOrigin: http://127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(fd, request.data(), request.size()))
        return false;
    // Byte by byte, so that nothing after the head is taken from the socket.
    std::string head;
    char c;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1)
            return false;
        head += c;
    }
    return head.find(" 101 ") != std::string::npos;
}

// A masked text frame of the payload.
std::string makeFrame(const std::string& payload, uint32_t key) {
    std::string f;
    f += static_cast<char>(0x81);
    uint64_t n = payload.size();
    if (n <= 125) {
        f += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int s = 56; s >= 0; s -= 8)
            f += static_cast<char>((n >> s) & 0xFF);
    }
    unsigned char k[4];
    std::memcpy(k, &key, 4);
    f.append(reinterpret_cast<char*>(k), 4);
    const size_t at = f.size();
    f.resize(at + n);
    for (size_t i = 0; i < n; ++i)
        f[at + i] = static_cast<char>(payload[i] ^ k[i & 3]);
    return f;
}

// Length of the first frame in [p, p + n), or 0 when it is not complete yet; sets
// `payload` and `opcode`.
size_t frameLength(const unsigned char* p, size_t n, uint64_t& payload, int& opcode) {
    if (n < 2)
        return 0;
    size_t head = 2;
    uint64_t len = p[1] & 0x7F;
    if (len == 126) {
        if (n < 4)
            return 0;
        len = (static_cast<uint64_t>(p[2]) << 8) | p[3];
        head = 4;
    } else if (len == 127) {
        if (n < 10)
            return 0;
        len = 0;
        for (int i = 2; i < 10; ++i)
            len = (len << 8) | p[i];
        head = 10;
    }
    if (p[1] & 0x80)
        head += 4;
    if (n < head || n - head < len)
        return 0;
    payload = len;
    opcode = p[0] & 0x0F;
    return head + static_cast<size_t>(len);
}

struct Connection {
    int fd = -1;
    std::string out;  // frames not yet written
    size_t outAt = 0; // bytes of `out` already written
    std::vector<unsigned char> in;
    size_t inUsed = 0;
    std::deque<Clock::time_point> sent; // one per message in flight
    unsigned next = 0;                  // which prepared frame goes next
    bool done = false;
};

struct Shared {
    const std::vector<std::string>* frames;
    size_t size;
    int depth;
    Clock::time_point stop;
    std::atomic<long> errors{0};
    std::mutex merge;
    std::vector<double> latencies; // ms
};

void queueMessage(Connection& c, const Shared& s) {
    const std::string& f = (*s.frames)[c.next++ % s.frames->size()];
    if (c.outAt > 0 && c.outAt == c.out.size()) {
        c.out.clear();
        c.outAt = 0;
    }
    c.out += f;
    c.sent.push_back(Clock::now());
}

// Writes what the connection has; false on a failure.
bool flush(Connection& c) {
    while (c.outAt < c.out.size()) {
        ssize_t w = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
        if (w < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        c.outAt += static_cast<size_t>(w);
    }
    c.out.clear();
    c.outAt = 0;
    return true;
}

// Reads what the socket has and takes the complete echoes; false on a failure.
bool receive(Connection& c, Shared& s, std::vector<double>& mine) {
    for (;;) {
        if (c.in.size() - c.inUsed < 65536)
            c.in.resize(c.inUsed + 65536 + s.size);
        ssize_t r = ::recv(c.fd, c.in.data() + c.inUsed, c.in.size() - c.inUsed, 0);
        if (r == 0)
            return false;
        if (r < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        c.inUsed += static_cast<size_t>(r);
        size_t at = 0;
        for (;;) {
            uint64_t payload = 0;
            int opcode = 0;
            size_t n = frameLength(c.in.data() + at, c.inUsed - at, payload, opcode);
            if (n == 0)
                break;
            if (opcode == 8 || payload != s.size || c.sent.empty())
                return false;
            const auto now = Clock::now();
            mine.push_back(std::chrono::duration<double, std::milli>(now - c.sent.front()).count());
            c.sent.pop_front();
            if (now < s.stop)
                queueMessage(c, s);
            at += n;
        }
        if (at > 0) {
            std::memmove(c.in.data(), c.in.data() + at, c.inUsed - at);
            c.inUsed -= at;
        }
    }
}

void closeConnection(Connection& c) {
    const char closeFrame[] = {static_cast<char>(0x88),     static_cast<char>(0x82),    1, 2, 3, 4,
                               static_cast<char>(0x03 ^ 1), static_cast<char>(0xE8 ^ 2)};
    int flags = ::fcntl(c.fd, F_GETFL);
    ::fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
    sendAll(c.fd, closeFrame, sizeof closeFrame);
    ::close(c.fd);
    c.fd = -1;
}

// One client thread: runs its connections until every one has its last echo
// (or the grace time after the stop has passed).
void runClient(std::vector<Connection*> mine, Shared& s) {
    std::vector<double> latencies;
    latencies.reserve(200000);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (Connection* c : mine) {
        int flags = ::fcntl(c->fd, F_GETFL);
        ::fcntl(c->fd, F_SETFL, flags | O_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT | EPOLLET;
        e.data.ptr = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &e);
        for (int i = 0; i < s.depth; ++i)
            queueMessage(*c, s);
        if (!flush(*c)) {
            ++s.errors;
            c->done = true;
        }
    }
    const auto grace = s.stop + std::chrono::seconds(10);
    size_t open = std::count_if(mine.begin(), mine.end(), [](Connection* c) { return !c->done; });
    std::vector<epoll_event> events(64);
    while (open > 0) {
        if (Clock::now() > grace) {
            s.errors += static_cast<long>(open);
            break;
        }
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            Connection& c = *static_cast<Connection*>(events[i].data.ptr);
            if (c.done)
                continue;
            bool ok = receive(c, s, latencies) && flush(c);
            if (!ok) {
                ++s.errors;
            }
            if (!ok || c.sent.empty()) {
                c.done = true;
                --open;
            }
        }
    }
    ::close(ep);
    std::lock_guard<std::mutex> g(s.merge);
    s.latencies.insert(s.latencies.end(), latencies.begin(), latencies.end());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s <port> <path> <connections> <message bytes> <seconds> [depth] "
                     "[threads]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string path = argv[2];
    const int connections = std::atoi(argv[3]);
    const size_t size = static_cast<size_t>(std::atol(argv[4]));
    const double seconds = std::atof(argv[5]);
    const int depth = argc > 6 ? std::max(1, std::atoi(argv[6])) : 1;
    const int threads = std::clamp(argc > 7 ? std::atoi(argv[7]) : 2, 1, std::max(1, connections));

    std::string payload(size, 'x');
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>('a' + i % 26);
    std::vector<std::string> frames;
    std::mt19937 rng(12345);
    for (int i = 0; i < 8; ++i)
        frames.push_back(makeFrame(payload, static_cast<uint32_t>(rng())));

    Shared shared;
    shared.frames = &frames;
    shared.size = size;
    shared.depth = depth;

    std::vector<Connection> all(static_cast<size_t>(connections));
    for (Connection& c : all) {
        c.fd = connectTo(port);
        if (c.fd < 0 || !handshake(c.fd, port, path)) {
            std::fprintf(stderr, "ws_bench: could not open a WebSocket connection\n");
            return 1;
        }
    }

    std::vector<std::vector<Connection*>> parts(static_cast<size_t>(threads));
    for (size_t i = 0; i < all.size(); ++i)
        parts[i % parts.size()].push_back(&all[i]);

    const Clock::time_point start = Clock::now();
    shared.stop = start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    std::vector<std::thread> workers;
    for (auto& part : parts)
        workers.emplace_back(runClient, part, std::ref(shared));
    for (std::thread& t : workers)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (Connection& c : all)
        if (c.fd >= 0)
            closeConnection(c);

    std::vector<double>& latencies = shared.latencies;
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        if (latencies.empty())
            return 0.0;
        size_t i = static_cast<size_t>(p * (latencies.size() - 1));
        return latencies[i];
    };
    std::printf("messages %zu rate %.0f p50 %.3f p99 %.3f errors %ld\n", latencies.size(),
                latencies.size() / elapsed, pct(0.50), pct(0.99), shared.errors.load());
    return shared.errors.load() == 0 ? 0 : 1;
}
