// The engine under stop and start with live traffic: the test HTTP server
// (tests/zvn/lp_http_server, its WebSocket echo on) stops its whole engine and
// starts a new one on the same port again and again, at moments of the test's
// choosing, while client threads open connections, use them (keep-alive
// requests, WebSocket messages, long polls) and cut them at random moments.
// Built with a sanitizer, the server ends at its first report: the test fails
// on any report, a crash, a hang, or a server that stops answering.
//
// It runs for VO_ENGINE_STRESS_SECONDS (20 by default), so that a longer run
// can be asked for.
#include "core_test_util.h"

#include "support/http_client.h"
#include "support/ws_peer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

::testing::Environment* const temp_cwd =
    ::testing::AddGlobalTestEnvironment(new core_test::TempCwdEnvironment());

using Clock = std::chrono::steady_clock;

// The bound of each client read: a server that is restarting closes its
// connections, one that runs answers at once.
constexpr int kReadMs = 5000;
// The bound of the server's own steps (a restart, the end).
constexpr int kServerMs = 60000;

int stressSeconds() {
    const char* text = std::getenv("VO_ENGINE_STRESS_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 20;
}

// The lines of a sanitizer's report in the server's standard error.
bool sanitizerReport(const std::string& errors) {
    for (const char* mark : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer",
                             "UndefinedBehaviorSanitizer", "runtime error:"})
        if (errors.find(mark) != std::string::npos)
            return true;
    return false;
}

// What the clients got through; each kind must have got somewhere.
struct Tally {
    std::atomic<int> answers{0}; // keep-alive answers
    std::atomic<int> echoes{0};  // WebSocket messages echoed
    std::atomic<int> polls{0};   // long polls left waiting, then cut
    std::atomic<int> cuts{0};    // connections cut by the client
};

// One client thread: connections of a random kind, used for a random while,
// cut at a random moment in a random way.
class Client {
public:
    Client(int port, unsigned seed, Tally* tally) : port_(port), rng_(seed), tally_(tally) {}

    void run(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            switch (pick(3)) {
            case 0:
                keepAlive();
                break;
            case 1:
                webSocket();
                break;
            default:
                longPoll();
                break;
            }
            // A connection refused during a restart is tried again soon, not at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(5)));
        }
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // Ends the connection as a peer may: a reset, the end of its stream, or a close.
    void cut(vo_test::LoopbackSocket& socket) {
        tally_->cuts.fetch_add(1);
        switch (pick(3)) {
        case 0: {
            linger reset{1, 0};
            ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            break;
        }
        case 1:
            ::shutdown(socket.fd(), SHUT_WR);
            socket.silentFor(pick(50));
            break;
        default:
            break;
        }
    }

    void keepAlive() {
        vo_test::HttpClient client(port_, kReadMs);
        if (!client.connected())
            return;
        const int requests = 1 + pick(4);
        for (int i = 0; i < requests; ++i) {
            const std::string request =
                "GET /ajax/keep?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (pick(8) == 0) {
                // Cut in the middle of a request.
                client.send(request.substr(0, 1 + pick(static_cast<int>(request.size()) - 1)));
                break;
            }
            if (!client.send(request))
                break;
            const vo_test::HttpResponse answer = client.read();
            if (!answer.ok || answer.status() != 200)
                break;
            if (answer.body.rfind("echo GET /ajax/keep", 0) == 0)
                tally_->answers.fetch_add(1);
        }
        cut(client);
    }

    void webSocket() {
        vo_test::WsPeer peer(port_);
        if (!peer.connected() || !peer.upgrade())
            return;
        const int messages = 1 + pick(4);
        for (int i = 0; i < messages; ++i) {
            const std::string text = "message " + std::to_string(i) + std::string(pick(300), 'w');
            const std::string frame = vo_test::ws_frame(1, text, true);
            if (pick(8) == 0) {
                // Cut in the middle of a frame.
                peer.send(frame.substr(0, 1 + pick(static_cast<int>(frame.size()) - 1)));
                break;
            }
            if (!peer.send(frame))
                break;
            const vo_test::WsFrame echo = peer.readFrame(kReadMs);
            if (echo.first < 0)
                break;
            if (echo.payload == text)
                tally_->echoes.fetch_add(1);
        }
        if (pick(2) == 0)
            peer.send(vo_test::ws_frame(8, std::string("\x03\xe8", 2), true));
        cut(peer);
    }

    void longPoll() {
        vo_test::HttpClient client(port_, kReadMs);
        if (!client.connected())
            return;
        if (!client.send("GET /ajax/poll HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Hold: 1\r\n\r\n"))
            return;
        // The request waits for its answer (or for the server's restart) a while.
        if (client.silentFor(pick(300)))
            tally_->polls.fetch_add(1);
        cut(client);
    }

    const int port_;
    std::mt19937 rng_;
    Tally* tally_;
};

TEST(EngineStress, StopAndStartUnderTrafficStaysClean) {
    const std::string dir = core_test::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string root = dir + "/www";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    std::ofstream(root + "/index.html") << "index\n";
    const std::string types = dir + "/types.ini";
    std::ofstream(types) << "[ContentTypes]\nhtml=text/html\ntxt=text/plain\n";

    vo_test::ChildProcess server;
    vo_test::ChildOptions options;
    options.capture_errors = true;
    ASSERT_TRUE(server.start(vo_test::test_program("lp_http_server"),
                             {root, types, "--websocket-echo"}, options));
    const std::string first = server.read_line(kServerMs);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first << "\n" << server.errors();
    const int port = std::atoi(first.c_str() + 5);

    Tally tally;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    for (unsigned i = 0; i < 6; ++i)
        clients.emplace_back([&, i] { Client(port, seed + i, &tally).run(stop); });

    // Restarts at random moments until the time is up; each must end with the
    // server listening again.
    std::mt19937 rng(seed);
    int restarts = 0;
    bool listening = true;
    const auto end = Clock::now() + std::chrono::seconds(stressSeconds());
    while (listening && Clock::now() < end) {
        // Traffic for a while (the server's output is read meanwhile).
        const auto until = Clock::now() + std::chrono::milliseconds(
                                              std::uniform_int_distribution<int>(100, 700)(rng));
        while (Clock::now() < until)
            server.pump(20);
        server.signal(SIGUSR1);
        const std::string again = server.read_line(kServerMs);
        listening = again == "port " + std::to_string(port);
        EXPECT_TRUE(listening) << "after " << restarts << " restarts: " << again << "\n"
                               << server.errors();
        restarts += listening ? 1 : 0;
    }
    stop.store(true);
    for (std::thread& t : clients)
        t.join();

    // The server stops when its input ends.
    server.close_input();
    const int status = server.wait_exit(kServerMs);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n"
        << server.errors();
    EXPECT_FALSE(sanitizerReport(server.errors())) << server.errors();
    EXPECT_GE(restarts, 3);
    EXPECT_GT(tally.answers.load(), 0);
    EXPECT_GT(tally.echoes.load(), 0);
    EXPECT_GT(tally.polls.load(), 0);
    std::printf("restarts %d, answers %d, echoes %d, long polls %d, cuts %d\n", restarts,
                tally.answers.load(), tally.echoes.load(), tally.polls.load(), tally.cuts.load());
    core_test::remove_tree(dir);
}

} // namespace
