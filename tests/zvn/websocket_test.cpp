// The WebSocket side of the HTTP layer, as standard peers meet it.
//
// Server: the test server (tests/zvn/lp_http_server --websocket-echo) runs as a
// child process in a temporary folder (its library log lands there); Python's
// websockets client and raw loopback sockets talk to it. Client: the layer runs
// in this process on an outgoing connection to a websockets server (the fake
// agent) or to a raw server with a wrong handshake answer.
#include <gtest/gtest.h>

#include "support/files.h"
#include "platform/child_process.h"
#include "support/ws_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/engine.h"
#include "zvn/handle.h"
#include "zvn/logical_protocols.h"
#include "zvn/lp_http.h"
#include "zvn/message.h"

namespace {

// One bound for the waits on child processes and on client events. It is generous because it runs
// out only when something hangs; a passing test returns as soon as the awaited line, exit or event
// is there.
constexpr int kTimeoutSeconds = 20;

// A file that cannot be opened gives an empty string and no error. cpuTicks depends on that:
// without text it finds no ')' and answers -1.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every library log file in the folder, concatenated.
std::string libraryLogs(const std::string& dir) {
    std::string all;
    // A folder that cannot be opened leaves the result empty, so a test looking for a log line
    // then fails at its own find. readdir gives the names in no particular order, so lines of
    // different log files may not stand in time order in the result.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            // rfind with start position 0 can match only at the very beginning, which makes this a
            // prefix test. It passes over ".", "..", types.ini and the www folder, which share the
            // directory with the logs.
            if (name.rfind("log_", 0) == 0)
                all += readFile(dir + "/" + name);
        }
        ::closedir(d);
    }
    return all;
}

// Without VO_SOURCE_DIR the path is relative to the working directory, so the tests then have to
// be started from the source root.
std::string peerScript() {
    const char* source = std::getenv("VO_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/zvn/ws_peer.py";
}

using vo_test::ChildProcess;

constexpr int kWaitMs = kTimeoutSeconds * 1000;

// A python peer (tests/zvn/ws_peer.py) in the mode, its input ended at once.
bool startPeer(ChildProcess& child, std::vector<std::string> args) {
    // The interpreter takes the script as its first argument and the mode after it: {"client",
    // "4000"} becomes {script, "client", "4000"}.
    args.insert(args.begin(), peerScript());
    return child.start("/usr/bin/python3", args, "", false);
}

// ---- raw frames ------------------------------------------------------------------------

using Frame = vo_test::WsFrame;

// Builds the bytes of one frame, legal or not. With fin false the frame is a fragment that a later
// frame of opcode 0 continues. rsv is the three reserved bits as a number: frame(1, "x", true,
// true, 4) starts with 0x80 + 0x40 + 1 = 0xC1.
std::string frame(int opcode, const std::string& payload, bool masked, bool fin = true,
                  int rsv = 0) {
    return vo_test::ws_frame(opcode, payload, masked, fin, rsv);
}

class RawSocket : public vo_test::WsPeer {
public:
    // With connectNow false the socket exists but is not connected yet, so a test can set socket
    // options first and then call connect(port) itself.
    explicit RawSocket(int port, bool connectNow = true) : WsPeer(port, connectNow) {}
    bool ok() const { return connected(); }
    // True when the peer ends the stream within the bound; extra receives what
    // came before the end.
    bool endsStream(std::string* extra = nullptr) {
        // The wait has to come before pending(), since the bytes that arrive while waiting for the
        // end belong to what is reported. extra is filled even when the peer did not end the
        // stream.
        bool ended = WsPeer::endsStream();
        if (extra)
            *extra = pending();
        return ended;
    }
};

// A close frame's payload starts with the status code as two bytes, high byte first: 1002 is
// 0x03EA and gives "\x03\xEA". No reason text follows, so comparing a received payload with this
// also checks that the peer sent none.
std::string closePayload(int code) {
    std::string p;
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xFF);
    return p;
}

// CPU time (user + system, in clock ticks) the process has used.
long cpuTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program's name in parentheses, and the name itself may hold spaces
    // or a ')'. Searching from the end finds the parenthesis that really closes it; splitting the
    // whole line at spaces could shift the later fields.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skipping ") " puts the stream at field 3, the process state, which is why the loop below
    // starts counting at 3.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// ---- the server side ---------------------------------------------------------------------

class WebSocketServer : public ::testing::Test {
protected:
    // Runs once for the whole suite, so its tests share one server process, one folder and one
    // growing log. dir_ is set right after the folder is made, so that TearDownTestSuite can
    // remove it even when a later step here fails.
    static void SetUpTestSuite() {
        char templ[] = "/tmp/vo_websocket_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        std::string root = dir_ + "/www";
        ::mkdir(root.c_str(), 0755);
        std::ofstream(dir_ + "/types.ini") << "html=text/html\n";
        std::ofstream(root + "/index.html") << "<html></html>\n";
        const char* bin = std::getenv("VO_TEST_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        server_ = new ChildProcess();
        ASSERT_TRUE(server_->start(std::string(bin) + "/lp_http_server",
                                   {root, dir_ + "/types.ini", "--websocket-echo"}, dir_));
        // The server prints "port N" once it has a port. Waiting for that line keeps the tests
        // from connecting too early, and the 5 characters skipped below are "port ".
        std::string first = server_->read_line(kWaitMs);
        ASSERT_EQ(first.rfind("port ", 0), 0u) << "the server did not report its port: " << first;
        port_ = std::atoi(first.c_str() + 5);
    }

    static void TearDownTestSuite() {
        // The end of its input is what tells the server to stop, so close_input comes before the
        // wait for its exit code. The folder goes last because the running server writes its log
        // there.
        if (server_) {
            server_->close_input();
            EXPECT_EQ(server_->exit_code(kWaitMs), 0) << "the server did not stop cleanly";
            delete server_;
            server_ = nullptr;
        }
        // dir_ is still empty when mkdtemp failed, and an empty path must not reach remove_tree.
        if (!dir_.empty())
            vo_test::remove_tree(dir_);
    }

    // Static because the test framework builds a new fixture object for each test, while the
    // folder, the port and the process have to outlive them. server_ is owned here and deleted in
    // TearDownTestSuite.
    static inline std::string dir_;
    static inline int port_ = 0;
    static inline ChildProcess* server_ = nullptr;
};

TEST_F(WebSocketServer, StandardClientRoundTripsOnAjax) {
    ChildProcess client;
    ASSERT_TRUE(startPeer(client, {"client", std::to_string(port_)}));
    // The peer prints a line for each step it checked itself. Comparing the complete list, not
    // just the exit code, also catches a step that was skipped or came in another order.
    std::vector<std::string> lines = client.lines(kWaitMs);
    EXPECT_EQ(client.exit_code(kWaitMs), 0);
    std::vector<std::string> expected = {"ok start", "ok 125",    "ok 126",  "ok 65535",
                                         "ok 65536", "ok binary", "ok pong", "ok fragmented",
                                         "ok after", "close 1000"};
    EXPECT_EQ(lines, expected);
}

// The key is the worked example of RFC 6455, so the right Sec-WebSocket-Accept value is known
// beforehand. The head is compared as a whole, which pins the order and spelling of its fields as
// well as their values.
TEST_F(WebSocketServer, UpgradeAnswersTheExampleKeyWithItsHead) {
    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send("GET /ajax HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Origin: http://example.com\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::string head = s.readHead();
    // The date differs from run to run. Replacing its value with a star keeps the check that the
    // field is there, and where it stands.
    head = std::regex_replace(head, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
    EXPECT_EQ(head, "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
                    "Connection: Upgrade\r\n"
                    "Access-Control-Allow-Origin: *\r\n"
                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                    "Sec-WebSocket-Location: http://example.com\r\n"
                    "Sec-WebSocket-Origin: server.example.com\r\n"
                    "Sec-WebSocket-Version: 13\r\n"
                    "Upgrade: WebSocket\r\n"
                    "Date: *\r\n\r\n");
    // Frames written by the server are never masked.
    ASSERT_TRUE(s.send(frame(1, "hello", true)));
    // 0x81 is the FIN bit, 0x80, together with opcode 1: a complete text message in one frame.
    Frame f = s.readFrame();
    EXPECT_EQ(f.first, 0x81);
    EXPECT_FALSE(f.masked);
    EXPECT_EQ(f.payload, "hello");
}

TEST_F(WebSocketServer, UpgradeWithoutOriginOrHostIsClosedWithoutAnswer) {
    struct Case {
        const char* missing;
        std::string request;
    } cases[] = {
        {"Origin", "GET /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n"},
        {"Host", "GET /ajax HTTP/1.1\r\nOrigin: http://127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n"},
    };
    // The server ends the connection in each case, so every request needs a socket of its own.
    for (const Case& c : cases) {
        RawSocket s(port_);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.send(c.request));
        std::string extra;
        // An HTTP error answer before the close would show up in extra. Requiring it to be empty
        // proves that the server ends the stream without a word, and the reason stands only in its
        // log.
        EXPECT_TRUE(s.endsStream(&extra)) << c.missing;
        EXPECT_EQ(extra, "") << c.missing;
        std::string line =
            std::string("server handshaking WebSocket header without field '") + c.missing + "'";
        // The log is written when the report ends: the close came after it.
        EXPECT_NE(libraryLogs(dir_).find(line), std::string::npos) << line;
    }
}

TEST_F(WebSocketServer, MaskedFramesInAnyPiecesAreDeliveredWhole) {
    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.upgrade());

    // Lengths at the borders of the three length forms.
    for (size_t n : {1ul, 125ul, 126ul, 65535ul, 65536ul, 200000ul}) {
        std::string payload(n, '\0');
        // The pattern gives characters from 'A' to 'r' and starts at a place that depends on n,
        // for example 25 steps in for n = 125. Bytes that are shifted, or left over from the
        // previous message, therefore do not match.
        for (size_t i = 0; i < n; ++i)
            payload[i] = static_cast<char>('A' + (i * 7 + n) % 50);
        ASSERT_TRUE(s.send(frame(1, payload, true)));
        Frame f = s.readFrame();
        ASSERT_EQ(f.first, 0x81) << n;
        EXPECT_EQ(f.payload, payload) << n;
    }

    // The header lengths the server writes.
    struct HeadCase {
        size_t n;
        // The explicit count in the std::string constructor is needed because the heads contain
        // zero bytes. "\x81\x7E\x00\x7E" taken as a plain C string would stop after two bytes.
        std::string head;
    } heads[] = {{125, std::string("\x81\x7D", 2)},
                 {126, std::string("\x81\x7E\x00\x7E", 4)},
                 {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)}};
    for (const HeadCase& h : heads) {
        // readFrame would hide which length form was used, so the echo's head is read raw. 125
        // fits in the second byte itself (7D), 126 takes 7E and two bytes, and 65536 takes 7F and
        // eight bytes.
        ASSERT_TRUE(s.send(frame(1, std::string(h.n, 'x'), true)));
        std::string got;
        ASSERT_TRUE(s.readExact(got, h.head.size()));
        EXPECT_EQ(got, h.head) << h.n;
        // The payload is read and dropped so that the next echo starts at a frame boundary.
        ASSERT_TRUE(s.readExact(got, h.n));
    }

    // One frame in pieces that split the head, the length, the masking key and
    // the payload; each piece is its own segment.
    std::string payload(70000, 'q');
    payload[0] = 'S';
    payload.back() = 'E';
    std::string bytes = frame(1, payload, true);
    // The head of this frame is 14 bytes: 2 to begin with, 8 of length and 4 of masking key. Cut 1
    // falls in the first pair, 3 and 7 in the length, 11, 12 and 13 in the key, and 40000 in the
    // payload; the last cut is the end of the frame.
    size_t cuts[] = {1, 3, 7, 11, 12, 13, 40000, bytes.size()};
    size_t from = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(s.send(bytes.substr(from, cut - from)));
        from = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // separate segments
    }
    Frame f = s.readFrame();
    EXPECT_EQ(f.payload, payload);

    // Two frames in one segment: two messages, in order.
    ASSERT_TRUE(s.send(frame(1, "one", true) + frame(1, "two", true)));
    EXPECT_EQ(s.readFrame().payload, "one");
    EXPECT_EQ(s.readFrame().payload, "two");
}

// Large and small messages in turn on one connection: one at a time, then
// back to back so that frames share reads and are cut anywhere (in the head,
// the key, the payload at every phase of the key). Every echo comes back
// whole, in order, byte for byte; the payloads differ at every offset, so an
// unmasking that loses its place in the key shows. A message above the kept
// buffer size sits in the middle: the messages after it are still right.
TEST_F(WebSocketServer, AlternatingLargeAndSmallMessagesEchoEveryByte) {
    struct Case {
        size_t n;
        int opcode;
    };
    // Each size follows one of a very different magnitude, so state kept from one message, such as
    // a buffer's length or a place in the key, would spoil the next. The largest, 1200003 bytes,
    // is still well under the 16 MiB cap on a message.
    const Case cases[] = {{100, 1},     {65536, 2}, {3, 1},      {200001, 2}, {125, 2},
                          {65535, 1},   {7, 2},     {126, 1},    {20470, 2},  {20497, 1},
                          {1200003, 2}, {1, 1},     {131073, 2}, {9, 2}};
    // A fixed seed makes a failure repeatable. The generator relies on unsigned arithmetic
    // wrapping at 2^32, and the bytes are taken from bit 16 upwards because the low bits of such a
    // generator repeat after a short period.
    uint32_t seed = 12345;
    std::vector<std::string> payloads;
    std::string wire;
    for (const Case& c : cases) {
        std::string p(c.n, '\0');
        for (char& ch : p) {
            seed = seed * 1103515245u + 12345u;
            // Text stays printable (and never starts a data URL).
            ch = c.opcode == 1 ? static_cast<char>('a' + (seed >> 16) % 26)
                               : static_cast<char>(seed >> 16);
        }
        payloads.push_back(p);
        wire += frame(c.opcode, p, true);
    }

    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.upgrade());
    // False at the first echo that is missing or wrong.
    auto echoesRight = [&](const char* round) {
        for (size_t i = 0; i < payloads.size(); ++i) {
            Frame f = s.readFrame();
            // The payloads are compared into a bool instead of with EXPECT_EQ, which would print
            // both strings, here up to 1.2 million bytes, on a mismatch. The message below gives
            // the first byte and the sizes instead. 0x80 | 2 = 0x82 is a binary message in one
            // frame.
            const bool right = f.first == (0x80 | cases[i].opcode) && f.payload == payloads[i];
            EXPECT_TRUE(right) << round << ", message " << i << ": first byte " << f.first << ", "
                               << f.payload.size() << " of " << payloads[i].size() << " bytes";
            if (!right)
                return false;
        }
        return true;
    };

    // The first pass waits for each echo before it sends the next message, so a fault that shows
    // here does not come from frames sharing a read.
    for (size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_TRUE(s.send(frame(cases[i].opcode, payloads[i], true)));
        Frame f = s.readFrame();
        // A wrong size ends the test at once, since a missing or broken echo leaves nothing useful
        // to compare the later ones with. A wrong byte in an echo of the right size lets the pass
        // go on.
        ASSERT_EQ(f.payload.size(), payloads[i].size()) << "one at a time, message " << i;
        EXPECT_TRUE(f.payload == payloads[i]) << "one at a time, message " << i;
    }

    // Back to back, in one piece and then in pieces of odd sizes; a thread
    // sends while the echoes are read, so neither side waits on the other.
    struct Round {
        const char* name;
        // Bytes per send, with 0 for the whole stream at once. The odd sizes are no multiples of 4
        // (4099 leaves 3 and 65541 leaves 1), so the cuts move through the four places of the
        // masking key.
        size_t piece;
    } rounds[] = {{"back to back", 0}, {"odd pieces", 4099}, {"large odd pieces", 65541}};
    for (const Round& r : rounds) {
        // Written by the sender thread and read by this one, hence atomic. It goes false at the
        // first send that fails, which also ends the sender's loop.
        std::atomic<bool> sent{true};
        std::thread sender([&] {
            // Piece size 0 has to be handled apart: as a step in the loop below it would never
            // advance.
            if (r.piece == 0) {
                sent = s.send(wire);
                return;
            }
            for (size_t at = 0; at < wire.size() && sent; at += r.piece)
                sent = s.send(wire.substr(at, r.piece));
        });
        const bool right = echoesRight(r.name);
        // A sender still blocked behind a failed round is let go.
        if (!right)
            ::shutdown(s.fd(), SHUT_RDWR);
        // The join comes before any return, because destroying a thread that is still joinable
        // ends the program, and because the sender uses variables of this scope by reference.
        // After it, sent has its final value.
        sender.join();
        if (!right)
            return;
        EXPECT_TRUE(sent) << r.name;
    }
}

// What follows the blank line of the request is already WebSocket data. The server must keep those
// bytes and go on from them once it has answered, including the single byte that begins a third
// frame.
TEST_F(WebSocketServer, FramesInTheUpgradeRequestsSegmentAreRead) {
    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send("GET /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n" +
                       frame(1, "early one", true) + frame(1, "early two", true) +
                       frame(1, "a head cut", true).substr(0, 1)));
    EXPECT_EQ(s.readHead().rfind("HTTP/1.1 101 ", 0), 0u);
    EXPECT_EQ(s.readFrame().payload, "early one");
    EXPECT_EQ(s.readFrame().payload, "early two");
    // The rest comes from a second call of frame. That fits whatever masking key each call uses,
    // because the byte sent earlier holds just FIN and the opcode, while the key and the payload
    // masked with it are both in this part.
    ASSERT_TRUE(s.send(frame(1, "a head cut", true).substr(1)));
    EXPECT_EQ(s.readFrame().payload, "a head cut");
}

TEST_F(WebSocketServer, FragmentsAreJoinedAndPingsAnsweredInBetween) {
    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.upgrade());
    // A message in three frames with a ping between the second and the third.
    ASSERT_TRUE(s.send(frame(1, "abc", true, false) + frame(0, "def", true, false) +
                       frame(9, "ping-data", true) + frame(0, "ghi", true, true)));
    // 0x8A is FIN with opcode 10, a pong. It comes ahead of the text although the text was begun
    // first, because the message is complete only with "ghi"; the ping in between must not disturb
    // the fragments collected so far.
    Frame pong = s.readFrame();
    EXPECT_EQ(pong.first, 0x8A);
    EXPECT_EQ(pong.payload, "ping-data");
    Frame whole = s.readFrame();
    EXPECT_EQ(whole.first, 0x81);
    EXPECT_EQ(whole.payload, "abcdefghi");

    // Pings and pongs never reach the application: the next echo is the data.
    ASSERT_TRUE(
        s.send(frame(10, "unasked pong", true) + frame(9, "", true) + frame(1, "data", true)));
    // The pong nobody asked for gets no answer, so the first frame back belongs to the empty ping,
    // and its pong is just as empty.
    pong = s.readFrame();
    EXPECT_EQ(pong.first, 0x8A);
    EXPECT_EQ(pong.payload, "");
    EXPECT_EQ(s.readFrame().payload, "data");
}

// A control frame carries at most 125 bytes: a ping of exactly 125 is
// answered with its payload and the connection goes on; one of 126 (its length
// in the 16-bit form) breaks the protocol and closes with 1002.
TEST_F(WebSocketServer, PingPayloadsUpTo125BytesAreAnsweredLongerOnesCloseWith1002) {
    std::string payload125(125, '\0');
    for (size_t i = 0; i < payload125.size(); ++i)
        payload125[i] = static_cast<char>('a' + i % 26);
    const struct {
        std::string payload;
        bool answered;
    } cases[] = {{payload125, true}, {payload125 + "z", false}};
    for (const auto& c : cases) {
        // Names the payload size, 125 or 126, in the failure messages of this round.
        SCOPED_TRACE(c.payload.size());
        RawSocket s(port_);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.upgrade());
        // The text frame behind the ping tells the two outcomes apart: after the legal ping it is
        // echoed, and after the one that is too long the close frame comes in its place.
        ASSERT_TRUE(s.send(frame(9, c.payload, true) + frame(1, "after", true)));
        Frame f = s.readFrame();
        if (c.answered) {
            EXPECT_EQ(f.first, 0x8A);
            EXPECT_EQ(f.payload, c.payload);
            EXPECT_EQ(s.readFrame().payload, "after");
        } else {
            EXPECT_EQ(f.first, 0x88);
            EXPECT_EQ(f.payload, closePayload(1002));
            EXPECT_TRUE(s.endsStream());
        }
    }
}

TEST_F(WebSocketServer, DataUrlsInTextFramesAreDecoded) {
    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.upgrade());
    // "data:" and 45 letters make 50 characters, so ";base64," starts at offset 50, just past the
    // last place where the server looks for it.
    const std::string far = "data:" + std::string(45, 'p') + ";base64,aGVsbG8=";
    struct Case {
        int opcode;
        // Where sent and expected are equal, the text has to pass through untouched: in a binary
        // frame, without a Base64 marker, or when the part behind the marker is not Base64. The
        // text "AAECAw==" decodes to the bytes 0, 1, 2, 3, which need an explicit count because of
        // the leading zero.
        std::string sent, expected;
    } cases[] = {
        {1, "data:text/plain;base64,aGVsbG8gd29ybGQ=", "hello world"},
        {1, "data:application/octet-stream;base64,AAECAw==", std::string("\0\1\2\3", 4)},
        {2, "data:text/plain;base64,aGVsbG8gd29ybGQ=", "data:text/plain;base64,aGVsbG8gd29ybGQ="},
        {1, far, far}, // the marker starts beyond offset 49
        {1, "data:text/plain,plain text here", "data:text/plain,plain text here"},
        {1, "data:x;base64,!!!!", "data:x;base64,!!!!"}, // does not decode
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(s.send(frame(c.opcode, c.sent, true)));
        Frame f = s.readFrame();
        ASSERT_NE(f.first, -1) << c.sent;
        EXPECT_EQ(f.payload, c.expected) << c.sent;
    }
}

TEST_F(WebSocketServer, EmptyBase64DataUrlsDeliverNothingAndTheConnectionGoesOn) {
    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.upgrade());
    // No Base64 text behind the marker: a message without bytes, which the
    // application is not handed (an empty READ would read as the end).
    for (const char* empty : {"data:a;base64,", "data:text/plain;base64,"})
        ASSERT_TRUE(s.send(frame(1, empty, true)));
    // "eA==" decodes to "x". As its echo is the first frame to come back, neither of the two empty
    // messages before it produced one.
    ASSERT_TRUE(s.send(frame(1, "data:a;base64,eA==", true)));
    Frame f = s.readFrame();
    EXPECT_EQ(f.first, 0x81);
    EXPECT_EQ(f.payload, "x");
}

TEST_F(WebSocketServer, UnmaskedClientFramesCloseWith1002) {
    struct Case {
        const char* name;
        // The last case starts with a properly masked fragment, so it fails only if the server
        // checks the mask on each frame and not just on the one that begins a message.
        std::string bytes;
    } cases[] = {
        {"text", frame(1, "plain", false)},
        {"binary", frame(2, std::string(70000, 'b'), false)},
        {"ping", frame(9, "p", false)},
        {"continuation of a masked start", frame(1, "abc", true, false) + frame(0, "def", false)},
    };
    for (const Case& c : cases) {
        RawSocket s(port_);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.upgrade());
        ASSERT_TRUE(s.send(c.bytes));
        Frame f = s.readFrame();
        EXPECT_EQ(f.first, 0x88) << c.name;
        EXPECT_FALSE(f.masked) << c.name;
        EXPECT_EQ(f.payload, closePayload(1002)) << c.name;
        // endsStream hands over what came after the close frame. An echo or a pong sent there
        // would mean that the server had acted on the frame it refused.
        std::string extra;
        EXPECT_TRUE(s.endsStream(&extra)) << c.name;
        EXPECT_EQ(extra, "") << c.name << ": the unmasked frame was answered";
    }
    EXPECT_NE(libraryLogs(dir_).find("invalid message, the client's frame is not masked"),
              std::string::npos);
    // A new connection shows that the refusals ended just their own connections and the server
    // still serves others.
    RawSocket again(port_);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.upgrade());
    ASSERT_TRUE(again.send(frame(1, "masked is fine", true)));
    EXPECT_EQ(again.readFrame().payload, "masked is fine");
}

TEST_F(WebSocketServer, OneHeadByteThenAPauseCostsNoCpu) {
    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.upgrade());
    // Built once and split, so that both parts belong to the same frame and masking key.
    std::string bytes = frame(1, "after the pause", true);
    ASSERT_TRUE(s.send(bytes.substr(0, 1)));
    // The processor time is read before and after one idle second. Server and test run on the same
    // machine, so /proc shows the child's usage directly.
    long before = cpuTicks(server_->pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = cpuTicks(server_->pid());
    // -1 means that the process's stat file could not be read; without this check the difference
    // below would say nothing.
    ASSERT_GE(before, 0);
    // A loop over the held byte would burn a whole core (about 100 ticks).
    EXPECT_LT(after - before, 30) << "the server spins on an incomplete frame head";
    ASSERT_TRUE(s.send(bytes.substr(1)));
    EXPECT_EQ(s.readFrame().payload, "after the pause");
}

TEST_F(WebSocketServer, AMessageOfExactlyTheCapIsDeliveredWhole) {
    // 16777216 bytes. The limit counts the whole message: the second case has 100 bytes in its
    // first fragment and 16777116 in the other, which add up to exactly this.
    const size_t cap = 16u * 1024 * 1024;
    std::string payload(cap, 'm');
    payload.front() = 'S';
    payload.back() = 'E';
    // In one frame, and in two fragments that add up to the cap.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"one frame", frame(2, payload, true)},
        {"fragments",
         frame(2, payload.substr(0, 100), true, false) + frame(0, payload.substr(100), true)},
    };
    for (const Case& c : cases) {
        RawSocket s(port_);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.upgrade());
        ASSERT_TRUE(s.send(c.bytes)) << c.name;
        Frame f = s.readFrame();
        EXPECT_EQ(f.first, 0x82) << c.name;
        EXPECT_EQ(f.payload.size(), cap) << c.name;
        EXPECT_TRUE(f.payload == payload) << c.name;
    }
}

TEST_F(WebSocketServer, OversizedLengthsCloseWith1009AndTheServerGoesOn) {
    std::string heads[] = {
        // 2^40 bytes announced, masked.
        std::string("\x81\xFF\x00\x00\x01\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14),
        // The top bit of the 64-bit length set.
        std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x10\x01\x02\x03\x04", 14),
        // Just above the 16 MiB message cap.
        std::string("\x81\xFF\x00\x00\x00\x00\x01\x00\x00\x01\x01\x02\x03\x04", 14),
    };
    for (const std::string& head : heads) {
        RawSocket s(port_);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.upgrade());
        // Only the 14 bytes of the head are sent and no payload follows. The server has to refuse
        // by the announced length alone; if it waited for the payload first, no answer would come.
        ASSERT_TRUE(s.send(head));
        Frame f = s.readFrame();
        EXPECT_EQ(f.first, 0x88);
        EXPECT_EQ(f.payload, closePayload(1009));
        EXPECT_TRUE(s.endsStream());
    }
    // Fragments that add up to one byte beyond the cap are refused the same way.
    {
        RawSocket s(port_);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.upgrade());
        // These 100 bytes count towards the message. The next head announces 0xFFFF9D = 16777117
        // more, a legal size for a frame by itself, and the sum of 16777217 is one above the cap.
        ASSERT_TRUE(s.send(frame(1, std::string(100, 'a'), true, false)));
        ASSERT_TRUE(
            s.send(std::string("\x00\xFF\x00\x00\x00\x00\x00\xFF\xFF\x9D\x01\x02\x03\x04", 14)));
        Frame f = s.readFrame();
        EXPECT_EQ(f.first, 0x88);
        EXPECT_EQ(f.payload, closePayload(1009));
    }
    EXPECT_NE(libraryLogs(dir_).find("invalid message, payload too large"), std::string::npos);

    RawSocket again(port_);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.upgrade());
    ASSERT_TRUE(again.send(frame(1, "still here", true)));
    EXPECT_EQ(again.readFrame().payload, "still here");
}

TEST_F(WebSocketServer, BrokenFramesCloseWithTheirLogLine) {
    struct Case {
        // The three ways to break the rules are a reserved bit, an opcode without a meaning and a
        // continuation with nothing to continue. The logged 193 is the whole first byte, 0xC1: FIN
        // 0x80, the reserved bit 0x40 and opcode 1.
        std::string bytes, logLine;
    } cases[] = {
        {frame(1, "x", true, true, 4), "invalid message, RSV flags is nonzero, value: 193"},
        {frame(3, "x", true), "invalid message, invalid operation code: 3"},
        {frame(0, "lonely continuation", true), "invalid message, unexpected fragment"},
    };
    for (const Case& c : cases) {
        RawSocket s(port_);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.upgrade());
        ASSERT_TRUE(s.send(c.bytes));
        Frame f = s.readFrame();
        EXPECT_EQ(f.first, 0x88) << c.logLine;
        EXPECT_EQ(f.payload, closePayload(1002)) << c.logLine;
        EXPECT_TRUE(s.endsStream()) << c.logLine;
        EXPECT_NE(libraryLogs(dir_).find(c.logLine), std::string::npos) << c.logLine;
    }
}

TEST_F(WebSocketServer, CloseFrameIsAnsweredOnceThenTheStreamEnds) {
    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.upgrade());
    // A normal exchange first, so that the close meets a connection that has already carried data.
    // The answer then has to repeat the code 1000.
    ASSERT_TRUE(s.send(frame(1, "last words", true)));
    EXPECT_EQ(s.readFrame().payload, "last words");
    ASSERT_TRUE(s.send(frame(8, closePayload(1000), true)));
    Frame f = s.readFrame();
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.payload, closePayload(1000));
    std::string extra;
    EXPECT_TRUE(s.endsStream(&extra));
    EXPECT_EQ(extra, "") << "a second close frame or more bytes followed";
}

TEST_F(WebSocketServer, CloseWaitsForTheFramesQueuedBeforeIt) {
    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.upgrade());
    // A message too large for the socket buffers, and the close right behind it:
    // the echo is still queued when the close is answered.
    std::string big(8 * 1024 * 1024, 'b');
    big.back() = 'E';
    ASSERT_TRUE(s.send(frame(2, big, true) + frame(8, closePayload(1000), true)));
    // A slow reader: the echo cannot leave until it reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The echo must arrive whole and ahead of the close frame. A server that closed at once, or
    // let the close frame overtake its queue, would lose data the client still had a right to.
    Frame echo = s.readFrame();
    EXPECT_EQ(echo.first, 0x82);
    EXPECT_EQ(echo.payload.size(), big.size());
    EXPECT_TRUE(echo.payload == big);
    Frame f = s.readFrame();
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.payload, closePayload(1000));
    EXPECT_TRUE(s.endsStream());
}

// A reader that takes the echo slowly but steadily: far longer in all than a
// close waits without progress, never that long without reading. Its receive
// buffer is kept small, so most of the echo is still queued at the server when
// the close frame is answered.
TEST_F(WebSocketServer, CloseWaitsForASlowReaderThatKeepsReading) {
    // Left unconnected at first because the receive buffer has to be set before connect: TCP
    // settles the scale of its window during the connection's handshake.
    RawSocket s(port_, false);
    const int small = 64 * 1024;
    ASSERT_EQ(::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(s.connect(port_));
    ASSERT_TRUE(s.upgrade());
    std::string big(8 * 1024 * 1024, 'b');
    big.back() = 'E';
    ASSERT_TRUE(s.send(frame(2, big, true) + frame(8, closePayload(1000), true)));
    // The 10 bytes of head for 8 MiB: 0x82, 0x7F and the length 0x0000000000800000. The zeros
    // behind 0x80 are added as single characters, since inside a C string literal they would end
    // the string.
    const std::string head =
        std::string("\x82\x7F", 2) + std::string(5, '\0') + "\x80" + '\0' + '\0';
    std::string echo;
    // The echo is 8388618 bytes with its head. At 256 KiB per 150 ms that takes 32 full steps and
    // one of 10 bytes, close to five seconds in all.
    while (echo.size() < head.size() + big.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::string part;
        // The last step is cut to what the echo still lacks; a full one would take the close
        // frame's bytes into the echo.
        const size_t step = std::min<size_t>(256 * 1024, head.size() + big.size() - echo.size());
        ASSERT_TRUE(s.readExact(part, step)) << "the echo ended after " << echo.size() << " bytes";
        echo += part;
    }
    EXPECT_EQ(echo.substr(0, head.size()), head);
    EXPECT_TRUE(echo.compare(head.size(), std::string::npos, big) == 0);
    Frame f = s.readFrame();
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.payload, closePayload(1000));
    EXPECT_TRUE(s.endsStream());
}

TEST_F(WebSocketServer, LaterRequestWithKeyIsNotUpgraded) {
    RawSocket s(port_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send("GET /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string head = s.readHead();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    std::string body;
    // The body is read off so that the next readHead starts at the second answer's status line and
    // not in leftover text.
    ASSERT_TRUE(s.readExact(body, std::string("echo GET /ajax\n").size()));
    // The same connection now asks for an upgrade with Origin, Host and key in place. It gets an
    // ordinary 200, because the connection has already served a plain request.
    ASSERT_TRUE(s.send("GET /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    head = s.readHead();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
}

// ---- keys ------------------------------------------------------------------------------------

TEST(WebSocketKeys, AcceptKeyAndClientKey) {
    EXPECT_EQ(LP_HTTP::makeKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // 16 bytes in Base64 are 22 characters and "==", 24 in all. Two calls must differ, since the
    // key is there to tie an answer to its own request.
    std::string a = LP_HTTP::makeClientKey();
    std::string b = LP_HTTP::makeClientKey();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(a.substr(22), "==");
    EXPECT_NE(a, b);
}

// ---- the client side ---------------------------------------------------------------------

using Handler = std::function<Context_Evaluate_e(Context_t*, Message_s*)>;

// Passes each message on to a function the test supplies, so that a test can write its protocol
// steps in one place. It holds a pointer to the manager's handler and not a copy, so a handler set
// later also reaches contexts that already exist.
class ClientContext : public Context_t {
public:
    ClientContext(Context_Manager_t* manager, Handler* handler)
        : Context_t(manager), handler_(handler) {}
    Context_Evaluate_e OnMessage(Message_s* message) override {
        // Without a handler the context just keeps waiting, so a message that comes early is
        // harmless.
        return *handler_ ? (*handler_)(this, message) : EVALUATE_WAIT;
    }
    uint8_t kind() const override { return 'C'; }

private:
    Handler* handler_;
};

class ClientManager : public Context_Manager_t {
public:
    using Context_Manager_t::Context_Manager_t;
    Context_t* createContext(uint8_t) override { return new ClientContext(this, &handler); }
    // Shared by this manager's contexts and owned here. It must be set before a connection starts,
    // because the engine calls it from another thread than the test's.
    Handler handler;
};

// What a handler has seen, shared between the engine's thread and the test's. The handler changes
// it while holding m and then notifies cv; the test reads it with m held too.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    int connects = 0;
    int connectErrors = 0;
    int failedReads = 0; // READs with an error
    int closes = 0;      // empty READs (the peer closed)
    std::vector<std::string> reads;

    // Returns false when the time runs out. The predicate runs with m already held, so it may read
    // the counters but must not lock m itself.
    template <class Pred> bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(kTimeoutSeconds), pred);
    }
};

class WebSocketClient : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = std::make_unique<Zvn_Engine_t>();
        manager_ = engine_->makeManager<ClientManager>();
        // Only the address of parms_ is handed over, so parms_ has to outlive its use by the
        // protocols.
        protocols_.addWebSocket(&parms_);
        ASSERT_EQ(manager_->start(0, 0), 0);
    }
    void TearDown() override {
        // The shutdown's result is tested in every test of the fixture, so a leftover socket
        // operation shows up in the test that caused it. manager_ belongs to the engine and is
        // only forgotten here, not deleted.
        EXPECT_TRUE(engine_->shutdown()) << "socket operations still in flight";
        manager_ = nullptr;
    }

    // Connects a client context to the port; its events go to the handler.
    uint64_t connect(int port, Handler handler) {
        // Set before the context is acquired and the connection begun, so that the very first
        // message already finds the handler in place.
        manager_->handler = std::move(handler);
        Context_t* c = manager_->acquireContext(nullptr, 'C');
        if (!c)
            return 0;
        uint64_t handleId = c->openHandle(&protocols_, HND_KIND_TCP);
        // A nonzero result from connect is a failure to start. Zero says only that the attempt is
        // under way; its outcome reaches the handler later, as a CONNECT message with ioResult_ 0
        // on success.
        if (handleId == 0 || c->connect(handleId, "127.0.0.1", static_cast<uint64_t>(port), false))
            return 0;
        return handleId;
    }

    // Our client against our server over "/", which refuses browsers' origins or not.
    void talkOverTheRootPath(bool refuseOrigin);

    // Declared before protocols_ and engine_, and so destroyed after them: members go in reverse
    // order, and protocols_ was given this object's address.
    HTTP_Parms parms_;
    Logical_Protocols_Parms protocols_;
    std::unique_ptr<Zvn_Engine_t> engine_;
    ClientManager* manager_ = nullptr; // the engine's
};

TEST_F(WebSocketClient, HandshakeWithAStandardServerThenOneTextFramePerWrite) {
    ChildProcess agent;
    ASSERT_TRUE(startPeer(agent, {"agent"}));
    std::string first = agent.read_line(kWaitMs);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    const int port = std::atoi(first.c_str() + 5);

    Events ev;
    const std::string request = R"({"msgType":0,"command":"CAPTURE"})";
    uint64_t handleId = connect(port, [&](Context_t* c, Message_s* m) {
        std::lock_guard<std::mutex> l(ev.m);
        Context_Evaluate_e result = EVALUATE_WAIT;
        if (m->type_ == CONNECT && m->ioResult_ == 0) {
            ++ev.connects;
            // CONNECT is reported after the WebSocket handshake, so the handler may send at once.
            // It asks for no read itself; the reply still arrives as a READ message.
            if (c->write(m->handleId_, request.data(), request.size()) != 0)
                result = EVALUATE_ERROR;
        } else if (m->type_ == CONNECT) {
            ++ev.connectErrors;
            result = EVALUATE_CLOSE;
        } else if (m->type_ == READ && m->ioResult_ != 0) {
            ++ev.failedReads;
            result = EVALUATE_CLOSE;
        } else if (m->type_ == READ && m->bytesTransferred_ == 0) {
            ++ev.closes;
            result = EVALUATE_CLOSE;
        } else if (m->type_ == READ) {
            ev.reads.emplace_back(m->buffer_, m->bytesTransferred_);
            // The application is done: closing sends the close frame.
            result = EVALUATE_CLOSE;
        }
        ev.cv.notify_all();
        return result;
    });
    ASSERT_NE(handleId, 0u);
    // The errors are part of the condition so that a failed connection ends the wait right away
    // instead of after the full timeout.
    ASSERT_TRUE(
        ev.waitFor([&] { return !ev.reads.empty() || ev.failedReads || ev.connectErrors; }));
    {
        std::lock_guard<std::mutex> l(ev.m);
        EXPECT_EQ(ev.connects, 1);
        ASSERT_EQ(ev.reads.size(), 1u);
        // The agent puts the received text into a JSON string, so its inner quotes come back with
        // backslashes. The whole reply reads {"reply": "{\"msgType\":0,\"command\":\"CAPTURE\"}"}.
        EXPECT_EQ(ev.reads[0], R"({"reply": ")" +
                                   std::string(R"({\"msgType\":0,\"command\":\"CAPTURE\"})") +
                                   "\"}");
    }
    std::vector<std::string> lines = agent.lines(kWaitMs);
    EXPECT_EQ(agent.exit_code(kWaitMs), 0);
    // The agent's own view of the handshake and of the data. "close 1000" shows that
    // EVALUATE_CLOSE sent a proper close frame and did not just drop the connection.
    std::vector<std::string> expected = {"path /",         "user-agent Zorvan 1.0.0",
                                         "key-length 24",  "origin own address",
                                         "got " + request, "close 1000"};
    EXPECT_EQ(lines, expected);
}

TEST_F(WebSocketClient, ServerClosesFirstAndGetsAMaskedCloseInReply) {
    ChildProcess agent;
    ASSERT_TRUE(startPeer(agent, {"agent-closes"}));
    std::string first = agent.read_line(kWaitMs);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    const int port = std::atoi(first.c_str() + 5);

    Events ev;
    uint64_t handleId = connect(port, [&](Context_t* c, Message_s* m) {
        std::lock_guard<std::mutex> l(ev.m);
        Context_Evaluate_e result = EVALUATE_WAIT;
        if (m->type_ == CONNECT && m->ioResult_ == 0) {
            ++ev.connects;
            if (c->write(m->handleId_, "{}", 2) != 0)
                result = EVALUATE_ERROR;
        } else if (m->ioResult_ != 0) {
            ++ev.failedReads;
            result = EVALUATE_CLOSE;
        } else if (m->type_ == READ && m->bytesTransferred_ == 0) {
            // The server's close frame (the connection's end arrives the same way).
            ++ev.closes;
            result = EVALUATE_CLOSE;
        } else if (m->type_ == READ) {
            // The result stays EVALUATE_WAIT here, so the client leaves the first close to the
            // server, which is the case under test.
            ev.reads.emplace_back(m->buffer_, m->bytesTransferred_);
        }
        ev.cv.notify_all();
        return result;
    });
    ASSERT_NE(handleId, 0u);
    ASSERT_TRUE(ev.waitFor([&] { return ev.closes > 0 || ev.failedReads > 0; }));
    std::vector<std::string> lines = agent.lines(kWaitMs);
    EXPECT_EQ(agent.exit_code(kWaitMs), 0);
    {
        std::lock_guard<std::mutex> l(ev.m);
        EXPECT_EQ(ev.failedReads, 0);
        // Exactly one: the end of the connection that follows the close frame must not be reported
        // to the application a second time.
        EXPECT_EQ(ev.closes, 1);
        ASSERT_EQ(ev.reads.size(), 1u);
        EXPECT_EQ(ev.reads[0], R"({"reply": "{}"})");
    }
    ASSERT_FALSE(lines.empty());
    // A close frame of the client that a standard server accepts: masked, 1000.
    EXPECT_EQ(lines.back(), "close 1000");
}

TEST_F(WebSocketClient, AFrameBehindTheAnswerInOneSegmentIsDeliveredAfterConnect) {
    ChildProcess server;
    ASSERT_TRUE(startPeer(server, {"eager"}));
    std::string first = server.read_line(kWaitMs);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    const int port = std::atoi(first.c_str() + 5);

    Events ev;
    // Filled by the handler under ev.m. It records the order of events, which counters alone could
    // not show.
    std::vector<std::string> order;
    uint64_t handleId = connect(port, [&](Context_t* c, Message_s* m) {
        std::lock_guard<std::mutex> l(ev.m);
        Context_Evaluate_e result = EVALUATE_WAIT;
        if (m->type_ == CONNECT && m->ioResult_ == 0) {
            order.push_back("connect");
            if (c->read(m->handleId_, 20480) != 0)
                result = EVALUATE_ERROR;
        } else if (m->ioResult_ != 0 || (m->type_ == READ && m->bytesTransferred_ == 0)) {
            ++ev.closes;
            result = EVALUATE_CLOSE;
        } else if (m->type_ == READ) {
            std::string text(m->buffer_, m->bytesTransferred_);
            order.push_back("read " + text);
            if (c->write(m->handleId_, "got it", 6) != 0)
                result = EVALUATE_ERROR;
        }
        ev.cv.notify_all();
        return result;
    });
    ASSERT_NE(handleId, 0u);
    // The server's output ends when it is done, so this takes the place of a waitFor; by then the
    // handler has run for both the connect and the read.
    std::vector<std::string> lines = server.lines(kWaitMs);
    EXPECT_EQ(server.exit_code(kWaitMs), 0);
    std::vector<std::string> expected = {"frame 0x81 masked yes got it"};
    EXPECT_EQ(lines, expected);
    std::lock_guard<std::mutex> l(ev.m);
    std::vector<std::string> expectedOrder = {"connect", "read hello before asked"};
    // Needed before the resize, which would otherwise fill a shorter list with empty strings. The
    // resize itself drops whatever came after the first two events.
    ASSERT_GE(order.size(), 2u);
    order.resize(2);
    EXPECT_EQ(order, expectedOrder);
}

// The service program's road to an agent: "GET /" upgraded by a server whose
// "/" is a static site, then JSON objects both ways, then the client closes.
void WebSocketClient::talkOverTheRootPath(bool refuseOrigin) {
    char templ[] = "/tmp/vo_websocket_link_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string dir = templ;
    ::mkdir((dir + "/www").c_str(), 0755);
    std::ofstream(dir + "/types.ini") << "html=text/html\n";
    const char* bin = std::getenv("VO_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    std::vector<std::string> args = {dir + "/www", dir + "/types.ini", "--websocket-echo"};
    if (refuseOrigin)
        args.push_back("--refuse-origin");
    auto server = std::make_unique<ChildProcess>();
    ASSERT_TRUE(server->start(std::string(bin) + "/lp_http_server", args, dir));
    std::string first = server->read_line(kWaitMs);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    const int port = std::atoi(first.c_str() + 5);

    Events ev;
    // The middle object is longer than 65535 bytes, so it needs the 64-bit length form in both
    // directions, between two short ones.
    const std::vector<std::string> objects = {R"({"msgType":0,"n":1})", std::string(70000, 'j'),
                                              R"({"msgType":0,"n":3})"};
    // Index of the next object to send, used only inside the handler. The connect sends object 0
    // and sets it to 1, each of the first two echoes sends one more, and at the third echo it
    // equals 3, the number of objects, so the client closes.
    size_t next = 0;
    uint64_t handleId = connect(port, [&](Context_t* c, Message_s* m) {
        std::lock_guard<std::mutex> l(ev.m);
        Context_Evaluate_e result = EVALUATE_WAIT;
        if (m->type_ == CONNECT && m->ioResult_ == 0) {
            ++ev.connects;
            if (c->write(m->handleId_, objects[0].data(), objects[0].size()) != 0)
                result = EVALUATE_ERROR;
            next = 1;
        } else if (m->ioResult_ != 0) {
            ++ev.failedReads;
            result = EVALUATE_CLOSE;
        } else if (m->type_ == READ && m->bytesTransferred_ == 0) {
            ++ev.closes;
            result = EVALUATE_CLOSE;
        } else if (m->type_ == READ) {
            ev.reads.emplace_back(m->buffer_, m->bytesTransferred_);
            if (next < objects.size()) {
                if (c->write(m->handleId_, objects[next].data(), objects[next].size()) != 0)
                    result = EVALUATE_ERROR;
                ++next;
            } else {
                result = EVALUATE_CLOSE;
            }
        }
        ev.cv.notify_all();
        return result;
    });
    ASSERT_NE(handleId, 0u);
    // EXPECT and not ASSERT, so that after a timeout the function still goes on to stop the server
    // and remove its folder.
    EXPECT_TRUE(ev.waitFor(
        [&] { return ev.reads.size() == objects.size() || ev.failedReads > 0 || ev.closes > 0; }));
    {
        std::lock_guard<std::mutex> l(ev.m);
        EXPECT_EQ(ev.connects, 1);
        EXPECT_EQ(ev.failedReads, 0);
        EXPECT_EQ(ev.reads, objects);
    }
    // As in the server fixture, the end of its input stops the server, and the folder is removed
    // only once the process has ended.
    server->close_input();
    EXPECT_EQ(server->exit_code(kWaitMs), 0);
    server.reset();
    vo_test::remove_tree(dir);
}

// Both kinds of server take the client: one that asks every upgrade for an
// Origin, and one that serves programs alone (refusing browsers' origins).
TEST_F(WebSocketClient, OurClientAndOurServerTalkOverTheRootPath) {
    for (const bool refuseOrigin : {false, true}) {
        SCOPED_TRACE(refuseOrigin ? "server refusing browsers' origins" : "plain server");
        talkOverTheRootPath(refuseOrigin);
    }
}

// A server that serves programs alone tells a browser's Origin (a scheme and
// "://", or "null", in any case, alone or among others) from a program's own
// address: the first is answered 403 and its connection ends, plain request
// and upgrade alike; the second is served.
TEST(WebSocketOrigins, ARefusingServerTurnsAwayEveryBrowserOrigin) {
    char templ[] = "/tmp/vo_websocket_origin_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string dir = templ;
    ::mkdir((dir + "/www").c_str(), 0755);
    std::ofstream(dir + "/types.ini") << "html=text/html\n";
    // Gives "/" something to serve, so that the plain requests which are let through get a 200.
    std::ofstream(dir + "/www/index.html") << "<html></html>\n";
    const char* bin = std::getenv("VO_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    auto server = std::make_unique<ChildProcess>();
    ASSERT_TRUE(server->start(
        std::string(bin) + "/lp_http_server",
        {dir + "/www", dir + "/types.ini", "--websocket-echo", "--refuse-origin"}, dir));
    std::string first = server->read_line(kWaitMs);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    const int port = std::atoi(first.c_str() + 5);

    struct Case {
        std::string fields; // the Origin fields of the request
        bool refused;
    };
    // The refused origins carry a scheme with "://" or the word null, at any place in the value,
    // in any case, behind a space or a comma or in a second Origin field. An address with a port,
    // or no Origin at all, is served.
    const std::vector<Case> cases{
        {"Origin: http://evil.example\r\n", true},
        {"Origin: http://127.0.0.1\r\n", true},
        {"Origin: HTTPS://EVIL.example:8443\r\n", true},
        {"Origin: chrome-extension://abcdef\r\n", true},
        {"Origin: file://\r\n", true},
        {"Origin: null\r\n", true},
        {"Origin: NuLL\r\n", true},
        {"Origin: null null\r\n", true},
        {"Origin: 127.0.0.1:4000 http://evil.example\r\n", true},
        {"Origin: 127.0.0.1:4000\r\nOrigin: null\r\n", true},
        {"Origin: 127.0.0.1:4000,http://evil.example\r\n", true},
        {"Origin: 127.0.0.1:4000\r\n", false},
        {"Origin: localhost:9090\r\n", false},
        {"", false},
    };
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n";
    for (const Case& c : cases) {
        for (const bool upgrading : {false, true}) {
            SCOPED_TRACE(c.fields + (upgrading ? " (upgrade)" : " (plain request)"));
            RawSocket peer(port);
            ASSERT_TRUE(peer.ok());
            // The Origin fields come last and the empty line after them ends the head, so an empty
            // fields string still makes a complete request.
            ASSERT_TRUE(peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                  (upgrading ? upgrade : std::string()) + c.fields + "\r\n"));
            const std::string head = peer.readHead();
            if (c.refused) {
                EXPECT_EQ(head.rfind("HTTP/1.1 403 ", 0), 0u) << head;
                EXPECT_TRUE(peer.endsStream());
            } else {
                // The same origin has to lead to the same decision on both roads: an upgrade that
                // is let through gets 101, a plain request 200.
                EXPECT_EQ(head.rfind(upgrading ? "HTTP/1.1 101 " : "HTTP/1.1 200 ", 0), 0u) << head;
            }
        }
    }
    server->close_input();
    EXPECT_EQ(server->exit_code(kWaitMs), 0);
    server.reset();
    vo_test::remove_tree(dir);
}

TEST_F(WebSocketClient, WrongOrMissingAcceptIsToldToTheServerAndNoConnectIsReported) {
    struct Case {
        const char* mode;
        const char* notice;
    } cases[] = {{"bad-accept", "Client handshaking accept key does't match"},
                 {"no-accept", "Handshaking no accept Key"}};
    for (const Case& c : cases) {
        ChildProcess server;
        ASSERT_TRUE(startPeer(server, {c.mode}));
        std::string first = server.read_line(kWaitMs);
        ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
        const int port = std::atoi(first.c_str() + 5);

        Events ev;
        // Holds the error of the failed READ and, like ev, is used under ev.m. It lies outside
        // Events because this test alone looks at the exact value.
        int readError = 0;
        uint64_t handleId = connect(port, [&](Context_t*, Message_s* m) {
            std::lock_guard<std::mutex> l(ev.m);
            if (m->type_ == CONNECT && m->ioResult_ == 0)
                ++ev.connects;
            // A failed handshake reaches the application as a READ with an error. The TCP
            // connection did come about, but no successful CONNECT may be reported for it, which
            // the check on ev.connects below makes sure of.
            if (m->type_ == READ && m->ioResult_ != 0) {
                ++ev.failedReads;
                readError = m->ioResult_;
            }
            ev.cv.notify_all();
            return m->ioResult_ != 0 ? EVALUATE_CLOSE : EVALUATE_WAIT;
        });
        ASSERT_NE(handleId, 0u);
        ASSERT_TRUE(ev.waitFor([&] { return ev.failedReads > 0; })) << c.mode;
        std::vector<std::string> lines = server.lines(kWaitMs);
        EXPECT_EQ(server.exit_code(kWaitMs), 0);
        {
            std::lock_guard<std::mutex> l(ev.m);
            EXPECT_EQ(ev.connects, 0) << c.mode;
            EXPECT_EQ(readError, 3) << c.mode;
        }
        // The notice is what the server itself received from the client, so the list proves that
        // the reason travelled over the wire and was not just logged locally. The text is compared
        // literally.
        std::vector<std::string> expected = {"request GET", std::string("got ") + c.notice};
        EXPECT_EQ(lines, expected) << c.mode;
    }
}

} // namespace
