// Load client of the echo benchmark, to 127.0.0.1 only.
//
//   echo_client loop <port> <connections> <seconds> <message bytes> [threads]
//       each connection keeps one message in flight: it sends the message,
//       waits until all of it came back, and sends it again. After a 1 s
//       warm-up it counts for <seconds>; prints messages/s, MB/s (echoed
//       payload, one direction) and the p50/p99 round-trip latency.
//   echo_client idle <port> <connections> <server pid>
//       opens the connections in batches of 1000, each sending one byte and
//       awaiting its echo (so that the server serves every one of them), then
//       prints the server's resident memory (VmRSS) with them all open.
//
// Each loop thread drives its share of the connections through its own epoll set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected blocking socket, or -1 with nothing left open. Because the descriptor stays
// blocking, the receive loops below pass MSG_DONTWAIT on each call.
int openConnection(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Set before connect, since on Linux the send timeout also bounds the connect; a stalled
    // server then costs 10 s per call instead of hanging the client.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm could hold back a small segment until earlier data is
    // acknowledged, and that wait would show up as latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because send may accept only part: of 16384 bytes a first call may take 10000, and the
// next offers 6384 from offset 10000. MSG_NOSIGNAL turns a write to a closed peer into an error
// return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Connection {
    int fd = -1;
    size_t received = 0; // bytes of the current echo
    Clock::time_point sent;
};

// Each worker fills its own Result, so counting needs no lock; loopMode merges them after the
// joins.
struct Result {
    uint64_t messages = 0;
    uint64_t errors = 0;
    std::vector<double> latenciesMs;
};

// Body of one worker. The first sends put one message in flight per connection; from then on each
// completed echo triggers the next send, so the server's speed sets the pace.
void drive(std::vector<Connection>* connections, const std::string* message,
           Clock::time_point measureFrom, Clock::time_point until, Result* result) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < connections->size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        // The index leads back to the Connection and its progress, so the vector must keep its
        // order and size while this runs.
        e.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, (*connections)[i].fd, &e);
    }
    for (Connection& c : *connections) {
        c.sent = Clock::now();
        if (!sendAll(c.fd, message->data(), message->size()))
            ++result->errors;
    }
    std::vector<epoll_event> events(512);
    std::vector<char> chunk(std::max<size_t>(message->size(), 16384));
    // Room for 1048576 samples up front keeps reallocation out of the measured time until that
    // many are stored.
    result->latenciesMs.reserve(1 << 20);
    while (Clock::now() < until) {
        // The 50 ms timeout lets the loop notice the end time even when no echo arrives.
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
        for (int k = 0; k < n; ++k) {
            Connection& c = (*connections)[events[k].data.u64];
            // Asks only for what is still missing, so received never exceeds the message size.
            // With 40000-byte messages, if 30000 have arrived the next call asks for 10000.
            ssize_t got = ::recv(c.fd, chunk.data(), message->size() - c.received, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // Zero means the peer closed. The socket leaves the epoll set because level-triggered
            // polling would report it again on every wait; loopMode still closes the descriptor.
            if (got <= 0) {
                ++result->errors;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                continue;
            }
            c.received += static_cast<size_t>(got);
            if (c.received < message->size())
                continue;
            auto done = Clock::now();
            // Both ends of the round trip must lie inside the window: a message sent 1 ms before
            // measureFrom is left out even if its echo arrives after it.
            if (c.sent >= measureFrom && done < until) {
                ++result->messages;
                result->latenciesMs.push_back(
                    std::chrono::duration<double, std::milli>(done - c.sent).count());
            }
            c.received = 0;
            c.sent = done;
            if (!sendAll(c.fd, message->data(), message->size()))
                ++result->errors;
        }
    }
    ::close(ep);
}

// Skips the six characters of "VmRSS:"; atol then passes over the blanks and stops at the unit.
// Gives -1 if the process or the line is not there.
long residentKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

int loopMode(int port, int count, int seconds, size_t size, int threads) {
    std::vector<std::vector<Connection>> shares(static_cast<size_t>(threads));
    for (int i = 0; i < count; ++i) {
        Connection c;
        c.fd = openConnection(port);
        if (c.fd < 0) {
            std::fprintf(stderr, "connect failed after %d connections\n", i);
            return 1;
        }
        // Round robin keeps the shares within one of each other: 10 connections on 4 threads give
        // 3, 3, 2 and 2.
        shares[static_cast<size_t>(i) % shares.size()].push_back(c);
    }
    std::string message(size, 'x');
    for (size_t i = 0; i < size; ++i)
        message[i] = static_cast<char>('a' + i % 26);
    // Taken only after every connection is open, so connecting does not eat into the warm-up.
    auto measureFrom = Clock::now() + std::chrono::seconds(1);
    auto until = measureFrom + std::chrono::seconds(seconds);
    // Sized before any thread starts, because the workers hold pointers to its elements.
    std::vector<Result> results(shares.size());
    std::vector<std::thread> workers;
    for (size_t t = 0; t < shares.size(); ++t)
        if (!shares[t].empty())
            workers.emplace_back(drive, &shares[t], &message, measureFrom, until, &results[t]);
    for (std::thread& w : workers)
        w.join();
    Result total;
    for (Result& r : results) {
        total.messages += r.messages;
        total.errors += r.errors;
        total.latenciesMs.insert(total.latenciesMs.end(), r.latenciesMs.begin(),
                                 r.latenciesMs.end());
    }
    std::sort(total.latenciesMs.begin(), total.latenciesMs.end());
    // Picks a sample by rank, rounding down, from the sorted list: with 200 samples p99 is index
    // 197 (0.99 * 199 = 197.01). The list must be sorted first.
    auto pct = [&](double p) {
        if (total.latenciesMs.empty())
            return 0.0;
        return total.latenciesMs[static_cast<size_t>(
            p * static_cast<double>(total.latenciesMs.size() - 1))];
    };
    double rate = static_cast<double>(total.messages) / seconds;
    std::printf("connections %d messages/s %.0f MB/s %.2f p50_ms %.3f p99_ms %.3f errors %llu\n",
                count, rate, rate * static_cast<double>(size) / 1e6, pct(0.50), pct(0.99),
                static_cast<unsigned long long>(total.errors));
    for (auto& share : shares)
        for (Connection& c : share)
            ::close(c.fd);
    return total.errors == 0 ? 0 : 1;
}

// Takes the resident size before the first connection and again with all of them open; the
// difference divided by count is the cost of one. Growth from 5000 to 65000 KiB over 10000
// connections prints 6.0.
int idleMode(int port, int count, int pid) {
    long before = residentKb(pid);
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(count));
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<epoll_event> events(1024);
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (static_cast<int>(fds.size()) < count) {
        // The last batch takes the remainder: 2500 connections go as 1000, 1000 and 500. Waiting
        // for each batch's echoes limits how many new connections the server faces at once.
        int batch = std::min(1000, count - static_cast<int>(fds.size()));
        for (int i = 0; i < batch; ++i) {
            int fd = openConnection(port);
            if (fd < 0 || !sendAll(fd, "x", 1)) {
                std::fprintf(stderr, "connect failed after %zu connections\n", fds.size());
                return 1;
            }
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
            fds.push_back(fd);
        }
        int echoed = 0;
        while (echoed < batch) {
            // The deadline is set once, before the first batch, so all batches share the 120 s.
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "echoes missing after 120 s\n");
                return 1;
            }
            int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
            for (int k = 0; k < n; ++k) {
                char c;
                // An echoed connection leaves the epoll set but stays open, so it is counted once
                // and still weighs on the server's memory.
                if (::recv(events[k].data.fd, &c, 1, MSG_DONTWAIT) == 1) {
                    ++echoed;
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, events[k].data.fd, nullptr);
                }
            }
        }
    }
    long with = residentKb(pid);
    std::printf("connections %d rss_before_kib %ld rss_idle_kib %ld per_connection_kib %.1f\n",
                count, before, with, static_cast<double>(with - before) / count);
    for (int fd : fds)
        ::close(fd);
    ::close(ep);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "loop") == 0)
        return loopMode(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                        static_cast<size_t>(std::atol(argv[5])), argc > 6 ? std::atoi(argv[6]) : 4);
    if (argc >= 5 && std::strcmp(argv[1], "idle") == 0)
        return idleMode(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: %s loop <port> <connections> <seconds> <message bytes> [threads]\n"
                 "       %s idle <port> <connections> <server pid>\n",
                 argv[0], argv[0]);
    return 2;
}
