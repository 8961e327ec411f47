// WebSocket echo load: N connections, each sending one masked text message at a
// time and waiting for its echo (closed loop), for a fixed time.
//
//   ws_bench <port> <path> <connections> <message bytes> <seconds>
//
// Prints one line: "messages <n> rate <messages/s> p50 <ms> p99 <ms> errors <n>".
// Latency is the time from the send of a message to the last byte of its echo.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool recvAll(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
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
    for (size_t i = 0; i < n; ++i)
        f += static_cast<char>(payload[i] ^ k[i & 3]);
    return f;
}

// Reads one frame; its payload length, or -1.
int64_t readFrame(int fd, std::vector<char>& buffer) {
    unsigned char h[2];
    if (!recvAll(fd, reinterpret_cast<char*>(h), 2))
        return -1;
    uint64_t n = h[1] & 0x7F;
    if (n == 126) {
        unsigned char e[2];
        if (!recvAll(fd, reinterpret_cast<char*>(e), 2))
            return -1;
        n = (static_cast<uint64_t>(e[0]) << 8) | e[1];
    } else if (n == 127) {
        unsigned char e[8];
        if (!recvAll(fd, reinterpret_cast<char*>(e), 8))
            return -1;
        n = 0;
        for (unsigned char b : e)
            n = (n << 8) | b;
    }
    if (h[1] & 0x80) {
        char key[4];
        if (!recvAll(fd, key, 4))
            return -1;
    }
    if (buffer.size() < n)
        buffer.resize(n);
    if (!recvAll(fd, buffer.data(), n))
        return -1;
    if ((h[0] & 0x0F) == 8)
        return -1; // closed by the server
    return static_cast<int64_t>(n);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <port> <path> <connections> <message bytes> <seconds>\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string path = argv[2];
    const int connections = std::atoi(argv[3]);
    const size_t size = static_cast<size_t>(std::atol(argv[4]));
    const double seconds = std::atof(argv[5]);

    std::string payload(size, 'x');
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>('a' + i % 26);

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long> errors{0};
    std::mutex merge;
    std::vector<double> latencies; // ms
    Clock::time_point start, stop;

    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            int fd = connectTo(port);
            bool ok = fd >= 0 && handshake(fd, port, path);
            if (!ok)
                ++errors;
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            std::vector<double> mine;
            mine.reserve(100000);
            std::mt19937 rng(static_cast<unsigned>(c + 1));
            std::vector<char> buffer(size + 16);
            while (ok && Clock::now() < stop) {
                std::string f = makeFrame(payload, static_cast<uint32_t>(rng()));
                auto t0 = Clock::now();
                if (!sendAll(fd, f.data(), f.size())) {
                    ++errors;
                    break;
                }
                int64_t n = readFrame(fd, buffer);
                if (n != static_cast<int64_t>(size)) {
                    ++errors;
                    break;
                }
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            if (fd >= 0) {
                const char closeFrame[] = {
                    static_cast<char>(0x88),     static_cast<char>(0x82),    1, 2, 3, 4,
                    static_cast<char>(0x03 ^ 1), static_cast<char>(0xE8 ^ 2)};
                sendAll(fd, closeFrame, sizeof closeFrame);
                ::close(fd);
            }
            std::lock_guard<std::mutex> g(merge);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    while (ready.load() < connections)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    start = Clock::now();
    stop = start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    go = true;
    for (std::thread& t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        if (latencies.empty())
            return 0.0;
        size_t i = static_cast<size_t>(p * (latencies.size() - 1));
        return latencies[i];
    };
    std::printf("messages %zu rate %.0f p50 %.3f p99 %.3f errors %ld\n", latencies.size(),
                latencies.size() / elapsed, pct(0.50), pct(0.99), errors.load());
    return errors.load() == 0 ? 0 : 1;
}
