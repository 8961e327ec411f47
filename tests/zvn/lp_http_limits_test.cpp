// What one connection, or many, may cost the HTTP layer: the test server
// (tests/zvn/lp_http_server) runs as a child process with short connection
// lifetimes, and raw loopback sockets play clients that never finish their
// request, stay idle, exhaust the descriptors or announce huge WebSocket
// frames. Memory and CPU are read from the server's /proc entries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "platform/child_process.h"
#include "support/ws_peer.h"
#include "zvn/lp_http.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 20000;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using vo_test::status_kb;

// CPU time (user + system, in clock ticks) the process has used.
long cpuTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::atol(field.c_str());
    return ticks;
}

// A loopback client with bounded waits, and a WebSocket peer once upgraded.
class Client : public vo_test::WsPeer {
public:
    explicit Client(int port, bool connectNow = true) : WsPeer(port, connectNow) {}
    bool ok() const { return connected(); }

    // Seconds until the server ends the stream (reading and dropping what
    // comes before); -1 when it does not within ms.
    double secondsToClose(int ms = kWaitMs) {
        auto start = Clock::now();
        return endsStream(ms) ? secondsSince(start) : -1;
    }
    // True when the connection stays open and silent for ms.
    bool openAndQuietFor(int ms) {
        pollfd p{fd(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }
    const std::string& received() { return pending(); }
    void clear() { pending().clear(); }

    // One whole frame from the server (unmasked); its payload, or "\x01" when
    // none arrived.
    std::string readFramePayload(int* first = nullptr) {
        vo_test::WsFrame f = readFrame();
        if (f.first < 0)
            return "\x01";
        if (first)
            *first = f.first;
        return f.payload;
    }
};

// The head of a masked client frame (text, final) announcing length bytes.
std::string maskedHead(uint64_t length, int opcode = 1) {
    return vo_test::ws_masked_head(length, opcode);
}

std::string maskedFrame(const std::string& payload, int opcode = 1) {
    return maskedHead(payload.size(), opcode) + payload;
}

// How the undefined-behaviour sanitizer's reports of the server are taken.
enum class TypeProbes {
    Strict,
    // The server runs out of descriptors. The sanitizer checks a dynamic type
    // the first time it meets it by probing memory through a pipe; without a
    // free descriptor the probe fails and the object is reported as having an
    // invalid vptr. The build lets that check go on after its report, and here
    // the server does: its reports go to a file, where the test reads them
    // (sanitizerReports). Every other undefined behaviour still ends it.
    OutOfDescriptors,
};

class Server {
public:
    Server(const std::vector<std::string>& options, TypeProbes probes = TypeProbes::Strict) {
        char dir[] = "/tmp/vo_lp_http_limits_XXXXXX";
        if (::mkdtemp(dir) == nullptr)
            return;
        dir_ = dir;
        std::string root = dir_ + "/www";
        ::mkdir(root.c_str(), 0755);
        std::ofstream(root + "/index.html") << "<html>index</html>\n";
        std::ofstream(root + "/a.txt") << "hello world\n";
        std::ofstream(dir_ + "/types.ini") << "txt=text/plain\nhtml=text/html\n";
        std::vector<std::string> args = {root, dir_ + "/types.ini"};
        args.insert(args.end(), options.begin(), options.end());
        vo_test::ChildOptions child;
        if (probes == TypeProbes::OutOfDescriptors) {
            // No stack traces: the symbolizer needs descriptors as well.
            child.env = {"UBSAN_OPTIONS=print_stacktrace=0:halt_on_error=0"};
            child.error_file = dir_ + "/stderr.txt";
        }
        if (!child_.start(vo_test::test_program("lp_http_server"), args, child))
            return;
        std::string line = child_.read_line(kWaitMs);
        if (line.rfind("port ", 0) == 0)
            port = std::atoi(line.c_str() + 5);
    }
    ~Server() {
        if (port != 0)
            stop();
        if (!dir_.empty())
            vo_test::remove_tree(dir_);
    }
    bool stop() {
        int status = child_.kill_and_reap(SIGTERM);
        port = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pid_t pid() const { return child_.pid(); }

    // The end of what the server wrote to its error file
    // (TypeProbes::OutOfDescriptors).
    std::string errorsWritten() const {
        std::ifstream in(dir_ + "/stderr.txt");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.size() > 8000 ? all.substr(all.size() - 8000) : all;
    }

    // The server's sanitizer reports, each a "runtime error" line and the
    // line after it (TypeProbes::OutOfDescriptors).
    std::vector<std::string> sanitizerReports() const {
        std::vector<std::string> reports;
        std::ifstream in(dir_ + "/stderr.txt");
        std::string line, next;
        while (std::getline(in, line))
            if (line.find("runtime error:") != std::string::npos) {
                std::getline(in, next);
                reports.push_back(line + "\n" + next);
            }
        return reports;
    }

    int port = 0;

private:
    vo_test::ChildProcess child_;
    std::string dir_;
};

const std::string kGet = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";

// Whether a normal client is served within ms. While the places of closed
// connections are being taken again by those that waited in the backlog, a
// server out of descriptors may have none left to open the page with and
// answer with an error page: the client then asks again, as a browser would.
bool servedWithin(int port, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    do {
        Client c(port);
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        if (c.ok() && c.send(kGet) && c.waitFor("hello world\n", std::max(left, 1)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < until);
    return false;
}

// Raises this process's descriptor limit to at least n for the test's
// lifetime; false when the hard limit is lower.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t n) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0 || saved_.rlim_max < n)
            return;
        rlimit raised = saved_;
        raised.rlim_cur = std::max<rlim_t>(saved_.rlim_cur, n);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~DescriptorLimit() {
        if (ok_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

} // namespace

TEST(HttpConnectionLifetimes, UnfinishedHeadsAndIdleConnectionsAreClosedInTime) {
    Server server({"--head-timeout", "1", "--idle-timeout", "2", "--websocket-echo"});
    ASSERT_NE(server.port, 0);

    Client silent(server.port);
    Client partial(server.port);
    Client slow(server.port);
    Client keepAlive(server.port);
    Client upgraded(server.port);
    ASSERT_TRUE(silent.ok() && partial.ok() && slow.ok() && keepAlive.ok() && upgraded.ok());
    auto start = Clock::now();
    ASSERT_TRUE(partial.send("GET /a.txt HTTP/1.1\r\nHo"));
    ASSERT_TRUE(keepAlive.send(kGet));
    ASSERT_TRUE(keepAlive.waitFor("hello world\n"));
    ASSERT_TRUE(upgraded.upgrade());

    // A head that trickles in a byte at a time is cut all the same.
    const std::string head = "GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    double slowClosedAt = -1;
    for (size_t i = 0; i < 60 && slowClosedAt < 0; ++i) {
        if (!slow.send(std::string(1, i < head.size() ? head[i] : 'z')) ||
            !slow.openAndQuietFor(100))
            slowClosedAt = secondsSince(start);
    }
    EXPECT_GE(slowClosedAt, 0.9) << "a slow head must not be cut before its bound";
    EXPECT_LT(slowClosedAt, 4.0) << "a head that never ends keeps its connection";

    double silentAt = silent.secondsToClose();
    EXPECT_GE(silentAt, 0) << "a connection that sends nothing is never closed";
    EXPECT_LT(secondsSince(start), 6.0);
    EXPECT_GE(partial.secondsToClose(), 0) << "an unfinished head keeps its connection";

    // The idle bound counts from the answer: still open past the head bound.
    EXPECT_GE(keepAlive.secondsToClose(), 0) << "an idle keep-alive connection stays forever";
    EXPECT_GE(secondsSince(start), 1.9);

    // A WebSocket connection is subject to neither bound.
    EXPECT_TRUE(upgraded.openAndQuietFor(100));
    ASSERT_TRUE(upgraded.send(maskedFrame("still here")));
    EXPECT_EQ(upgraded.readFramePayload(), "still here");

    // Served as before.
    Client fresh(server.port);
    ASSERT_TRUE(fresh.send(kGet));
    EXPECT_TRUE(fresh.waitFor("hello world\n"));
    EXPECT_TRUE(server.stop());
}

// The bounds of one keep-alive connection as it goes from request to request:
// each answer starts the idle bound again, however many came before, and a
// head begun while the longer idle bound is pending is cut by its own shorter
// bound.
TEST(HttpConnectionLifetimes, EachAnswerRestartsTheIdleBoundAndAHeadKeepsItsOwn) {
    Server server({"--head-timeout", "1", "--idle-timeout", "5"});
    ASSERT_NE(server.port, 0);
    Client cut(server.port);
    ASSERT_TRUE(cut.ok());

    // Cut: one answer, then half a head once the head bound of the connection's
    // start has passed.
    ASSERT_TRUE(cut.send(kGet));
    ASSERT_TRUE(cut.waitFor("hello world\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(cut.send("GET /a.txt HTTP/1.1\r\nHo"));
    auto partialAt = Clock::now();

    // Busy: a request every 0.8 s for longer than the idle bound.
    Client busy(server.port);
    ASSERT_TRUE(busy.ok());
    for (int i = 0; i < 8; ++i) {
        busy.clear();
        ASSERT_TRUE(busy.send(kGet)) << i;
        ASSERT_TRUE(busy.waitFor("hello world\n")) << "request " << i << " was not answered";
        if (i == 1) {
            // The half head ends its connection by the head bound, well before
            // the idle bound that the answer before it started would have.
            EXPECT_GE(cut.secondsToClose(), 0) << "an unfinished head keeps its connection";
            EXPECT_LT(secondsSince(partialAt), 2.5) << "the head bound waited for the idle one";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    // Silent from now on: the idle bound counts from the last answer alone.
    auto lastAnswer = Clock::now() - std::chrono::milliseconds(800);
    EXPECT_GE(busy.secondsToClose(), 0) << "an idle keep-alive connection stays forever";
    EXPECT_GE(secondsSince(lastAnswer), 4.9) << "closed before its idle bound";
    EXPECT_TRUE(server.stop());
}

TEST(HttpConnectionLifetimes, ABodyMayBeSlowButMustKeepArriving) {
    // A request whose head is complete takes the time its body needs, longer
    // than the bounds altogether, as long as its bytes keep coming (a piece
    // every 200 ms, well inside the 1 s bounds on a loaded machine).
    Server server({"--head-timeout", "1", "--idle-timeout", "1"});
    ASSERT_NE(server.port, 0);
    Client c(server.port);
    const std::string body(600000, 'b');
    ASSERT_TRUE(c.send("POST /ajax HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    for (size_t at = 0; at < body.size(); at += 50000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(c.send(body.substr(at, 50000)));
    }
    EXPECT_TRUE(c.waitFor("echo POST /ajax\n" + body));

    // A body that stops arriving ends its connection within the head bound,
    // announced or chunked, for a dynamic request or any other.
    const char* const heads[] = {
        "POST /ajax HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nhalf",
        "POST /ajax HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n",
        "PUT /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
    };
    for (const char* head : heads) {
        Client stalled(server.port);
        ASSERT_TRUE(stalled.send(head));
        EXPECT_GE(stalled.secondsToClose(), 0) << "a stalled body keeps its connection: " << head;
        EXPECT_EQ(stalled.received().find("echo"), std::string::npos) << head;
    }
    EXPECT_TRUE(server.stop());
}

TEST(HttpConnectionLifetimes, StalledBodiesGiveTheirDescriptorsBack) {
    Server server({"--head-timeout", "1"});
    ASSERT_NE(server.port, 0);
    {
        Client warm(server.port);
        ASSERT_TRUE(warm.send(kGet));
        ASSERT_TRUE(warm.waitFor("hello world\n"));
    }
    const int before = vo_test::open_descriptors(server.pid());

    // 500 requests whose bodies stop half way, held open by their clients.
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 500; ++i) {
        stalled.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(stalled.back()->send("POST /ajax HTTP/1.1\r\nHost: x\r\n"
                                         "Content-Length: 100000\r\n\r\n" +
                                         std::string(50000, 's')))
            << i;
    }
    // A normal client is served meanwhile.
    Client normal(server.port);
    ASSERT_TRUE(normal.send(kGet));
    EXPECT_TRUE(normal.waitFor("hello world\n"));

    // Every one of them is closed by the server, and the descriptors go back.
    for (size_t i = 0; i < stalled.size(); ++i)
        ASSERT_GE(stalled[i]->secondsToClose(), 0) << "stalled body " << i << " kept";
    EXPECT_LE(vo_test::open_descriptors_within(server.pid(), before + 5, 5000), before + 5)
        << "descriptors held after the stalled bodies were cut";
    stalled.clear();
    EXPECT_TRUE(server.stop());
}

TEST(HttpConnectionLifetimes, OutOfDescriptorsTheAcceptLoopWaitsAndRecovers) {
    // The test itself needs more than 1,100 descriptors.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1300)
        GTEST_SKIP() << "the descriptor limit of the test is too low: " << limit.rlim_max;
    rlimit raised = limit;
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1300);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    // Bounds longer than opening the 1,100 connections below takes on a loaded
    // machine: the server must be full before it starts cutting them.
    Server server({"--nofile", "1024", "--head-timeout", "12", "--idle-timeout", "12"},
                  TypeProbes::OutOfDescriptors);
    ASSERT_NE(server.port, 0);
    // The roads the server takes while out of descriptors (a request, a close
    // by the client, a close by the head bound) are taken once before, so that
    // the sanitizer knows their types already.
    {
        Client warm(server.port);
        Client silent(server.port);
        ASSERT_TRUE(warm.send(kGet));
        ASSERT_TRUE(warm.waitFor("hello world\n"));
        EXPECT_GE(silent.secondsToClose(), 0);
    }
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 1100; ++i) {
        idle.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(idle.back()->ok()) << i;
    }
    // Until the server has taken all it can (its descriptors stop growing).
    auto descriptors = [&] { return vo_test::open_descriptors(server.pid()); };
    // The bound is generous: on a loaded machine the sanitized server takes
    // the connections slowly, and the loop ends as soon as it has them.
    int held = 0;
    for (int i = 0; i < 1200 && held < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held = descriptors();
    }
    EXPECT_GE(held, 1000) << "the server did not take the connections it could";
    const auto filled = Clock::now();

    // The server cannot take more connections: it must not spin meanwhile.
    long before = cpuTicks(server.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    long after = cpuTicks(server.pid());
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, 40) << "the accept loop spins while descriptors are exhausted";

    // A normal client is served once connections have been cut, and asks
    // again while the server has no descriptor to open the page with.
    EXPECT_TRUE(servedWithin(server.port, 45000));
    EXPECT_LT(secondsSince(filled), 40.0);

    // And at once when the descriptors are given back by the clients.
    idle.clear();
    EXPECT_TRUE(servedWithin(server.port, 5000));
    EXPECT_TRUE(server.stop()) << server.errorsWritten();
    // A type first met while out of descriptors (a helper thread of the pool,
    // say) cannot be probed; any other report is a fault.
    for (const std::string& report : server.sanitizerReports())
        EXPECT_NE(report.find("object has invalid vptr"), std::string::npos) << report;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Out of descriptors with every connection stalled in a request body, and
// bounds far longer than the test: the server closes the connections that
// have sent the least of a request (oldest first among equals) to take those
// that wait, so a normal client is served long before a bound could cut
// anything, while the connection that has sent most of its body, the oldest
// of all, is left to finish its request.
TEST(HttpConnectionLifetimes, OutOfDescriptorsThoseThatSentTheLeastAreClosedFirst) {
    DescriptorLimit limit(1300);
    if (!limit.ok())
        GTEST_SKIP() << "the descriptor limit of the test is too low";
    Server server({"--nofile", "1024", "--head-timeout", "300", "--idle-timeout", "300"},
                  TypeProbes::OutOfDescriptors);
    ASSERT_NE(server.port, 0);
    {
        Client warm(server.port);
        ASSERT_TRUE(warm.send(kGet));
        ASSERT_TRUE(warm.waitFor("hello world\n"));
    }
    const std::string body(1000, 'b');
    const std::string head =
        "POST /ajax HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    Client advanced(server.port);
    ASSERT_TRUE(advanced.send(head + body.substr(0, 900)));
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 1100; ++i) {
        stalled.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(stalled.back()->ok()) << i;
        ASSERT_TRUE(stalled.back()->send(head + body.substr(0, 10))) << i;
    }
    int held = 0;
    for (int i = 0; i < 1200 && held < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held = vo_test::open_descriptors(server.pid());
    }
    EXPECT_GE(held, 1000) << "the server did not take the connections it could";

    EXPECT_TRUE(servedWithin(server.port, 60000)) << "a normal client waited behind stalled bodies";
    ASSERT_TRUE(advanced.send(body.substr(900)));
    EXPECT_TRUE(advanced.waitFor("echo POST /ajax\n" + body))
        << "the connection that had sent the most was closed";
    stalled.clear();
    EXPECT_TRUE(server.stop()) << server.errorsWritten();
    for (const std::string& report : server.sanitizerReports())
        EXPECT_NE(report.find("object has invalid vptr"), std::string::npos) << report;
}

TEST(HttpMemoryBounds, AnnouncedWebSocketLengthsReserveNothing) {
    Server server({"--websocket-echo"});
    ASSERT_NE(server.port, 0);
    // Warm up: the first connections set up the pools.
    {
        Client warm(server.port);
        ASSERT_TRUE(warm.upgrade());
        ASSERT_TRUE(warm.send(maskedFrame("warm")));
        ASSERT_EQ(warm.readFramePayload(), "warm");
    }
    const long rssBefore = status_kb(server.pid(), "VmRSS");
    const long dataBefore = status_kb(server.pid(), "VmData");
    ASSERT_GT(rssBefore, 0);

    const uint64_t announced = 16ull * 1024 * 1024 - 1;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(clients.back()->upgrade()) << i;
        ASSERT_TRUE(clients.back()->send(maskedHead(announced) + std::string(1000, 'x'))) << i;
    }
    // What the 200 connections cost, sampled while they hold their frames.
    long rssPeak = 0, dataPeak = 0;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rssPeak = std::max(rssPeak, status_kb(server.pid(), "VmRSS"));
        dataPeak = std::max(dataPeak, status_kb(server.pid(), "VmData"));
    }
    // Reserving each announced frame would take 3.2 GB of address space.
    EXPECT_LT(dataPeak - dataBefore, 512 * 1024) << "kB of data mapped for 200 frames";
    EXPECT_LT(rssPeak - rssBefore, 256 * 1024) << "kB resident for 200 frames";

    // The frames are still read whole as their bytes arrive.
    Client& one = *clients.front();
    std::string rest(announced - 1000, 'y');
    ASSERT_TRUE(one.send(rest));
    std::string echo = one.readFramePayload();
    ASSERT_EQ(echo.size(), announced);
    EXPECT_EQ(echo.substr(0, 1000), std::string(1000, 'x'));
    EXPECT_EQ(echo.back(), 'y');
    clients.clear();
    EXPECT_TRUE(server.stop());
}

TEST(HttpMemoryBounds, BuffersShrinkBackAfterALargeMessage) {
    Server server({"--websocket-echo"});
    ASSERT_NE(server.port, 0);
    auto capacities = [](const std::string& text, const char* name) {
        size_t at = text.find(std::string(name) + "=");
        return at == std::string::npos
                   ? ~0ull
                   : std::strtoull(text.c_str() + at + std::strlen(name) + 1, nullptr, 10);
    };
    const unsigned long long kKept = 1024 * 1024 + 1;

    // Twenty WebSocket connections, each after one 10 MB message.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(server.port));
        Client& c = *clients.back();
        ASSERT_TRUE(c.upgrade());
        std::string big(10 * 1000 * 1000, static_cast<char>('a' + i));
        ASSERT_TRUE(c.send(maskedFrame(big, 2)));
        ASSERT_EQ(c.readFramePayload().size(), big.size()) << i;
        ASSERT_TRUE(c.send(maskedFrame("vo:buffers")));
        std::string report = c.readFramePayload();
        for (const char* name : {"payload", "leftover", "output"})
            EXPECT_LE(capacities(report, name), kKept) << name << " of " << report;
    }

    // An HTTP connection after a large body.
    Client http(server.port);
    std::string body(6 * 1000 * 1000, 'p');
    ASSERT_TRUE(http.send("POST /ajax HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(http.waitFor(body));
    http.clear();
    ASSERT_TRUE(http.send("GET /ajax HTTP/1.1\r\nHost: x\r\nX-Buffers: 1\r\n\r\n"));
    ASSERT_TRUE(http.waitFor("output="));
    ASSERT_TRUE(http.waitFor("\n", 5000));
    for (const char* name : {"body", "leftover", "output"})
        EXPECT_LE(capacities(http.received(), name), kKept) << name << " of " << http.received();
    clients.clear();
    EXPECT_TRUE(server.stop());
}

// A connection that waits, for the answer of its request (a long poll) or for
// its next request, holds no buffer array; the buffers come back for the
// messages that need them: a body, pipelined requests, a large answer.
TEST(HttpMemoryBounds, WaitingConnectionsHoldNoBufferArray) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string none = "body=0 leftover=0 output=0";
    // The figures of the connection left waiting, asked for on another one:
    // "held none" until the server has taken the request, and the buffers of a
    // request still being read until it has been passed up; asked again until
    // they are the figures of a waiting connection, within the bound.
    auto held = [&](const char* what) {
        std::string line;
        const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
        do {
            Client asker(server.port);
            if (!asker.send(std::string("GET /ajax HTTP/1.1\r\nHost: x\r\nX-Held: ") + what +
                            "\r\nConnection: close\r\n\r\n") ||
                !asker.waitFor("held ") || !asker.waitFor("\n", kWaitMs))
                return std::string("no answer");
            const std::string& text = asker.received();
            size_t at = text.find("held ");
            line = text.substr(at + 5, text.find('\n', at) - at - 5);
        } while (line != none && Clock::now() < end);
        return line;
    };

    Client poll(server.port);
    const std::string body(3000, 'q');
    ASSERT_TRUE(poll.send("POST /ajax HTTP/1.1\r\nHost: x\r\nX-Hold: 1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(held("report"), none) << "while the request waits for its answer";
    EXPECT_EQ(held("answer"), none) << "while the request waits for its answer";
    ASSERT_TRUE(poll.waitFor("answered\n"));
    poll.clear();
    // Idle between requests: the figures once the answer's completion, which
    // may still be on its way, has been handled.
    auto idle = [&] {
        std::string line;
        const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while ((line = held("report")) != none && Clock::now() < end) {
        }
        return line;
    };
    EXPECT_EQ(idle(), none) << "between keep-alive requests";

    // The same connection goes on: a body, then two pipelined requests, then
    // a large body and its echo; the buffers are there while they are used.
    ASSERT_TRUE(poll.send("POST /ajax HTTP/1.1\r\nHost: x\r\nX-Buffers: 1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(poll.waitFor(body));
    EXPECT_NE(poll.received().find("buffers body=20481 leftover=0 output=0\n"), std::string::npos)
        << poll.received();
    poll.clear();
    ASSERT_TRUE(poll.send("GET /ajax/one HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /ajax/two HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(poll.waitFor("echo GET /ajax/two\n"));
    EXPECT_NE(poll.received().find("echo GET /ajax/one\n"), std::string::npos);
    poll.clear();
    const std::string large(3 * 1000 * 1000, 'L');
    ASSERT_TRUE(poll.send("PUT /ajax HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(large.size()) + "\r\n\r\n" + large));
    ASSERT_TRUE(poll.waitFor(large));
    poll.clear();
    EXPECT_EQ(idle(), none) << "after a large message";
    EXPECT_TRUE(server.stop());
}

// 120 connections sending bodies of 8 MB at once took the service past 1 GB.
// The large bodies of all connections together take at most their bound: a
// body that would cross it is answered 503 and its connection closed, small
// requests are served meanwhile, and the room comes back once the bodies have
// been handled.
TEST(HttpMemoryBounds, LargeBodiesOfAllConnectionsTakeAtMostTheirBound) {
    Server server({"--bodies-held", std::to_string(6 * 1024 * 1024)});
    ASSERT_NE(server.port, 0);
    auto bodiesHeld = [&] {
        Client asker(server.port);
        if (!asker.send("GET /ajax HTTP/1.1\r\nHost: x\r\nX-Bodies: 1\r\n"
                        "Connection: close\r\n\r\n") ||
            !asker.waitFor("bodies held=") || !asker.waitFor("\n", kWaitMs))
            return ~0ull;
        const std::string& text = asker.received();
        return std::strtoull(text.c_str() + text.find("bodies held=") + 12, nullptr, 10);
    };
    // Asked until it answers the condition, within the wait's bound.
    auto heldUntil = [&](const std::function<bool(unsigned long long)>& wanted) {
        unsigned long long held = 0;
        const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!wanted(held = bodiesHeld()) && Clock::now() < end) {
        }
        return held;
    };
    auto post = [](size_t size) {
        return "POST /ajax HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
               "\r\n\r\n";
    };

    // A body of 3 MB, all but its last byte, is held while it arrives.
    Client first(server.port);
    const std::string firstBody(3 * 1000 * 1000, 'a');
    ASSERT_TRUE(first.send(post(firstBody.size() + 1) + firstBody));
    const unsigned long long held =
        heldUntil([&](unsigned long long n) { return n >= firstBody.size() && n != ~0ull; });
    ASSERT_GE(held, firstBody.size());
    EXPECT_LE(held, 6ull * 1024 * 1024);

    // Another of 5 MB would cross the bound.
    Client second(server.port);
    const std::string secondBody(5 * 1000 * 1000, 'b');
    second.send(post(secondBody.size()) + secondBody); // cut short when refused
    ASSERT_TRUE(second.waitFor("\r\n\r\n")) << "no answer to the body beyond the bound";
    EXPECT_EQ(second.received().rfind("HTTP/1.1 503 ", 0), 0u) << second.received().substr(0, 200);
    EXPECT_NE(second.received().find("Connection: close\r\n"), std::string::npos);
    EXPECT_GE(second.secondsToClose(), 0);
    // A small request is served meanwhile.
    Client small(server.port);
    ASSERT_TRUE(small.send(post(5) + "small"));
    EXPECT_TRUE(small.waitFor("echo POST /ajax\nsmall"));

    // The first body, completed, is served and gives its room back: the
    // second one is served now.
    ASSERT_TRUE(first.send("z"));
    EXPECT_TRUE(first.waitFor(firstBody + "z"));
    EXPECT_EQ(heldUntil([](unsigned long long n) { return n == 0; }), 0u);
    Client again(server.port);
    ASSERT_TRUE(again.send(post(secondBody.size()) + secondBody));
    EXPECT_TRUE(again.waitFor(secondBody));
    EXPECT_TRUE(server.stop());
}

TEST(HttpMemoryBounds, DynamicRequestsHaveTheirOwnBodyCap) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const uint64_t cap = 8ull * 1024 * 1024;
    // Above the cap: 413 as soon as the head announces it, then the end.
    struct Case {
        const char* name;
        std::string head;
        std::string body;
    } cases[] = {
        {"announced",
         "POST /ajax HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(cap + 1) +
             "\r\n\r\n",
         ""},
        {"chunked", "POST /ajax/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "100000\r\n" + std::string(0x100000, 'c') + "\r\n"},
        // Any other URL takes no body: a small one is read and dropped, a
        // larger one refused, announced or chunked.
        {"no body",
         "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: " +
             std::to_string(LP_HTTP::kNoBodyMaxSize + 1) + "\r\n\r\n",
         ""},
        {"no body, chunked", "GET /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "4000\r\n" + std::string(0x4000, 'c') + "\r\n"},
        {"preflight",
         "OPTIONS /a.txt HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n"
         "Content-Length: " +
             std::to_string(LP_HTTP::kNoBodyMaxSize + 1) + "\r\n\r\n",
         ""},
    };
    for (const Case& c : cases) {
        Client client(server.port);
        ASSERT_TRUE(client.send(c.head)) << c.name;
        // The chunked body goes on until the server has had enough.
        for (int i = 0; i < 12 && !c.body.empty(); ++i)
            if (!client.send(c.body))
                break;
        ASSERT_TRUE(client.waitFor("\r\n\r\n")) << c.name;
        EXPECT_EQ(client.received().rfind("HTTP/1.1 413 ", 0), 0u) << client.received();
        EXPECT_NE(client.received().find("Connection: close\r\n"), std::string::npos) << c.name;
        EXPECT_GE(client.secondsToClose(), 0) << c.name;
    }
    // A file's request with a body up to its cap is served; a probe, which
    // may reach the application, has a dynamic request's cap.
    {
        Client file(server.port);
        ASSERT_TRUE(file.send("GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(LP_HTTP::kNoBodyMaxSize) + "\r\n\r\n" +
                              std::string(LP_HTTP::kNoBodyMaxSize, 'f')));
        EXPECT_TRUE(file.waitFor("hello world\n"));
        file.clear();
        // The next request on the connection is served as well.
        ASSERT_TRUE(file.send(kGet));
        EXPECT_TRUE(file.waitFor("hello world\n"));
        Client probe(server.port);
        const std::string body(1000000, 'q');
        ASSERT_TRUE(probe.send("POST /missing.txt HTTP/1.1\r\nHost: x\r\n"
                               "X-REQUESTED-WITH: XMLHttpRequest\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body));
        EXPECT_TRUE(probe.waitFor("echo POST /missing.txt\n" + body));
    }
    // The cap itself is accepted.
    Client at(server.port);
    std::string body(cap, 'k');
    ASSERT_TRUE(at.send("POST /ajax HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(cap) +
                        "\r\n\r\n" + body));
    EXPECT_TRUE(at.waitFor("echo POST /ajax\n" + body, 60000));
    EXPECT_TRUE(server.stop());
}
