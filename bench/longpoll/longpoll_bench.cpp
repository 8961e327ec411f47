// Long-poll load against the JSON session server's echo session.
//
//   longpoll_bench loop <port> <sessions> <seconds> [threads]
//       every session has one keep-alive connection and loops "execute" (answered
//       92) then "polling" (answered with the echoed request); prints round trips
//       per second and the p50/p99 latency of one round trip (execute sent to
//       echo received), then how that round trip splits between the server
//       (each request sent to its answer's arrival in this program's socket,
//       from the kernel's receive timestamps, both legs) and this program's
//       own delay (an answer waiting in its socket until its thread reads it).
//   longpoll_bench paced <port> <sessions> <seconds> <rate> [threads]
//       the same loop with each session's round trips started on a fixed
//       schedule, together <rate> per second: each latency runs from the
//       round trip's place in the schedule (a round trip that could not start
//       on time counts its wait), and the round trips of the measured seconds
//       are all waited for, so a server that falls behind shows in the tail
//   longpoll_bench idle <port> <sessions> <server pid>
//       starts the sessions, leaves one "polling" request waiting on each
//       connection and prints the server's resident memory before, with the
//       sessions, and with the polls pending (once it has stopped growing).
//
// Each thread drives its share of the connections through its own epoll set.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int openConnection(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string post(const std::string& body) {
    return "POST /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes one whole reply off the front of buffer; false while it is incomplete.
bool takeReply(std::string& buffer, std::string& body) {
    size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    size_t at = buffer.find("Content-Length: ");
    if (at == std::string::npos || at > headEnd)
        return false;
    size_t length = std::strtoull(buffer.c_str() + at + 16, nullptr, 10);
    if (buffer.size() < headEnd + 4 + length)
        return false;
    body = buffer.substr(headEnd + 4, length);
    buffer.erase(0, headEnd + 4 + length);
    return true;
}

int replyCode(const std::string& body) {
    size_t at = body.rfind("\"code\":");
    return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 7);
}

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Blocking request on a fresh connection: starts a session, returns its id.
std::string startSession(int fd) {
    if (!sendAll(fd, post("{\"action\":\"start\"}")))
        return "";
    std::string buffer, body;
    char chunk[4096];
    while (!takeReply(buffer, body)) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return "";
        buffer.append(chunk, static_cast<size_t>(n));
    }
    // The value's text, whatever white space the server puts after the colon.
    size_t at = body.find("\"session-id\":");
    if (at == std::string::npos)
        return "";
    size_t open = body.find('"', at + 13);
    size_t close = open == std::string::npos ? open : body.find('"', open + 1);
    return close == std::string::npos ? "" : body.substr(open + 1, close - open - 1);
}

struct Session {
    int fd = -1;
    std::string id;
    std::string execute;
    std::string polling;
    std::string buffer;
    bool waitingEcho = false;
    Clock::time_point sent; // the round trip's start, or its place in the schedule
    // On the kernel's receive-timestamp clock (CLOCK_REALTIME), in ms: when
    // the leg's request was sent, and the server's time in the first leg.
    double legSentMs = 0;
    double firstLegServerMs = 0;
};

struct Result {
    uint64_t roundTrips = 0;
    uint64_t errors = 0;
    std::vector<double> latenciesMs;
    std::vector<double> serverMs; // the server's share of each round trip
};

double milliseconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double realtimeMs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return milliseconds(t);
}

// Reads what the socket holds; arrivedMs is the kernel's receive timestamp of
// the last bytes read (now when there is none).
ssize_t receiveStamped(int fd, char* data, size_t size, double& arrivedMs) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec part{data, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &message, 0);
    arrivedMs = realtimeMs();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            arrivedMs = milliseconds(t);
        }
    return got;
}

// Drives the sessions' round trips, each session's next one at once (period
// zero) or, paced, period after the place of its last one in the schedule;
// the sessions' first places are spread evenly over one period, starting at
// the first session's first.
void driveLoop(std::vector<Session>* sessions, Clock::duration period, Clock::time_point first,
               Clock::time_point measureFrom, Clock::time_point until, Result* result) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < sessions->size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, (*sessions)[i].fd, &e);
        int on = 1;
        ::setsockopt((*sessions)[i].fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    auto start = [&](Session& s, Clock::time_point slot) {
        s.sent = slot;
        s.waitingEcho = false;
        s.legSentMs = realtimeMs();
        sendAll(s.fd, s.execute);
    };
    const bool paced = period != Clock::duration::zero();
    // Paced: the sessions between round trips, by the place of their next.
    using Place = std::pair<Clock::time_point, size_t>;
    std::priority_queue<Place, std::vector<Place>, std::greater<Place>> waiting;
    size_t inFlight = 0;
    for (size_t i = 0; i < sessions->size(); ++i) {
        if (paced) {
            waiting.push({first + period * i / sessions->size(), i});
        } else {
            start((*sessions)[i], Clock::now());
            ++inFlight;
        }
    }
    // Paced, the round trips placed before until are waited for (up to 5 s).
    const auto end = paced ? until + std::chrono::seconds(5) : until;
    std::vector<epoll_event> events(256);
    char chunk[16384];
    std::string body;
    for (;;) {
        auto now = Clock::now();
        while (!waiting.empty() && waiting.top().first <= now) {
            start((*sessions)[waiting.top().second], waiting.top().first);
            waiting.pop();
            ++inFlight;
        }
        if (now >= end || (now >= until && (!paced || (inFlight == 0 && waiting.empty()))))
            break;
        timespec timeout{0, 100'000'000};
        if (!waiting.empty()) {
            auto wait =
                std::chrono::duration_cast<std::chrono::nanoseconds>(waiting.top().first - now);
            // At least 0.2 ms, so that the threads are not woken for every
            // place of the schedule: a start up to that late counts in its
            // latency.
            if (wait < std::chrono::microseconds(200))
                wait = std::chrono::microseconds(200);
            if (wait < std::chrono::milliseconds(100))
                timeout = timespec{0, static_cast<long>(wait.count())};
        }
        int n =
            ::epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
        for (int k = 0; k < n; ++k) {
            Session& s = (*sessions)[events[k].data.u64];
            double arrivedMs = 0;
            ssize_t got = receiveStamped(s.fd, chunk, sizeof chunk, arrivedMs);
            if (got <= 0) {
                ++result->errors;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
                continue;
            }
            s.buffer.append(chunk, static_cast<size_t>(got));
            while (takeReply(s.buffer, body)) {
                int code = replyCode(body);
                if (!s.waitingEcho) {
                    if (code != 92)
                        ++result->errors;
                    s.waitingEcho = true;
                    s.firstLegServerMs = arrivedMs - s.legSentMs;
                    s.legSentMs = realtimeMs();
                    sendAll(s.fd, s.polling);
                } else {
                    if (code != 200)
                        ++result->errors;
                    auto done = Clock::now();
                    if (s.sent >= measureFrom && (paced ? s.sent < until : done < until)) {
                        ++result->roundTrips;
                        result->latenciesMs.push_back(
                            std::chrono::duration<double, std::milli>(done - s.sent).count());
                        result->serverMs.push_back(s.firstLegServerMs + arrivedMs - s.legSentMs);
                    }
                    --inFlight;
                    s.waitingEcho = false;
                    // Paced, a session whose next place is past until has
                    // no round trip left.
                    const auto next = paced ? s.sent + period : done;
                    if (!paced || next < until) {
                        if (next <= done) {
                            start(s, next);
                            ++inFlight;
                        } else {
                            waiting.push({next, static_cast<size_t>(&s - sessions->data())});
                        }
                    }
                }
            }
        }
    }
    ::close(ep);
}

long residentKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

std::vector<Session> openSessions(int port, int count) {
    std::vector<Session> sessions(static_cast<size_t>(count));
    for (Session& s : sessions) {
        s.fd = openConnection(port);
        if (s.fd < 0) {
            std::fprintf(stderr, "connect failed after %zu sessions\n", &s - sessions.data());
            std::exit(1);
        }
        s.id = startSession(s.fd);
        if (s.id.size() != 16) {
            std::fprintf(stderr, "start failed\n");
            std::exit(1);
        }
        s.execute = post("{\"action\":\"execute\",\"session-id\":\"" + s.id +
                         "\",\"msgType\":0,\"payload\":\"0123456789abcdef\"}");
        s.polling = post("{\"action\":\"polling\",\"session-id\":\"" + s.id + "\"}");
    }
    return sessions;
}

// rate: round trips per second of the schedule, or 0 for the closed loop.
int loopMode(int port, int count, int seconds, int threads, double rate) {
    std::vector<Session> all = openSessions(port, count);
    std::vector<std::vector<Session>> shares(static_cast<size_t>(threads));
    for (size_t i = 0; i < all.size(); ++i)
        shares[i % shares.size()].push_back(std::move(all[i]));
    std::vector<Result> results(shares.size());
    const auto first = Clock::now() + std::chrono::milliseconds(100);
    auto measureFrom = Clock::now() + std::chrono::seconds(2); // warm-up
    auto until = measureFrom + std::chrono::seconds(seconds);
    const auto period = rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(count / rate))
                                 : Clock::duration::zero();
    std::vector<std::thread> workers;
    for (size_t t = 0; t < shares.size(); ++t)
        workers.emplace_back(driveLoop, &shares[t], period, first + period * t / count, measureFrom,
                             until, &results[t]);
    for (std::thread& w : workers)
        w.join();
    Result total;
    std::vector<double> ownMs; // each round trip less the server's share
    for (Result& r : results) {
        total.roundTrips += r.roundTrips;
        total.errors += r.errors;
        total.latenciesMs.insert(total.latenciesMs.end(), r.latenciesMs.begin(),
                                 r.latenciesMs.end());
        total.serverMs.insert(total.serverMs.end(), r.serverMs.begin(), r.serverMs.end());
        for (size_t i = 0; i < r.latenciesMs.size(); ++i)
            ownMs.push_back(r.latenciesMs[i] - r.serverMs[i]);
    }
    auto pct = [](std::vector<double>& v, double p) {
        if (v.empty())
            return 0.0;
        size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
        return v[at];
    };
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
    };
    if (rate > 0)
        std::printf("paced at %.0f round trips/s: p99.9 %.2f ms, max %.2f ms\n  ", rate,
                    pct(total.latenciesMs, 0.999), pct(total.latenciesMs, 1.0));
    std::printf("sessions %d, seconds %d, round trips %llu, round trips/s %.0f, p50 %.2f ms, "
                "p99 %.2f ms, errors %llu\n",
                count, seconds, static_cast<unsigned long long>(total.roundTrips),
                static_cast<double>(total.roundTrips) / seconds, pct(total.latenciesMs, 0.50),
                pct(total.latenciesMs, 0.99), static_cast<unsigned long long>(total.errors));
    std::printf("  of a round trip (mean %.2f ms): the server's share (requests sent to their "
                "answers in the socket) mean %.2f, p50 %.2f, p99 %.2f ms; this program's own "
                "delay mean %.2f, p50 %.2f, p99 %.2f ms\n",
                mean(total.latenciesMs), mean(total.serverMs), pct(total.serverMs, 0.50),
                pct(total.serverMs, 0.99), mean(ownMs), pct(ownMs, 0.50), pct(ownMs, 0.99));
    for (auto& share : shares)
        for (Session& s : share)
            ::close(s.fd);
    return total.errors == 0 ? 0 : 1;
}

int idleMode(int port, int count, int pid) {
    long before = residentKb(pid);
    std::vector<Session> sessions = openSessions(port, count);
    long started = residentKb(pid);
    for (Session& s : sessions)
        sendAll(s.fd, s.polling);
    // Let the server take every poll in: its memory stops growing (a reading
    // every 500 ms that moved by less than 64 KiB), within 30 s.
    long polling = residentKb(pid);
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long now = residentKb(pid);
        bool settled = now - polling < 64 && i >= 2;
        polling = now;
        if (settled)
            break;
    }
    // Each poll still waits (nothing answered it).
    int answered = 0;
    for (Session& s : sessions) {
        char c;
        if (::recv(s.fd, &c, 1, MSG_DONTWAIT) > 0)
            ++answered;
    }
    std::printf("sessions %d, resident KiB: before %ld, with sessions %ld, with pending polls %ld "
                "(%.1f KiB per pending poll over the start), answered early %d\n",
                count, before, started, polling, static_cast<double>(polling - before) / count,
                answered);
    for (Session& s : sessions)
        ::close(s.fd);
    return answered == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "loop") == 0)
        return loopMode(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                        argc > 5 ? std::atoi(argv[5]) : 4, 0);
    if (argc >= 6 && std::strcmp(argv[1], "paced") == 0 && std::atof(argv[5]) > 0)
        return loopMode(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                        argc > 6 ? std::atoi(argv[6]) : 4, std::atof(argv[5]));
    if (argc >= 5 && std::strcmp(argv[1], "idle") == 0)
        return idleMode(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: %s loop <port> <sessions> <seconds> [threads]\n"
                 "       %s paced <port> <sessions> <seconds> <rate> [threads]\n"
                 "       %s idle <port> <sessions> <server pid>\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
