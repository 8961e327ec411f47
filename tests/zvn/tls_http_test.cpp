// The TLS layer as real clients and servers meet it: the HTTP layer's test
// server with --tls (certificates made per run in a temporary folder) against
// curl and openssl s_client, a proxy that hands the handshake over one byte at
// a time, and the chain's client side (TLS under WebSocket) against our own
// server and a standard Python WebSocket server over TLS.
#include "support/files.h"
#include "support/http_client.h"
#include "platform/child_process.h"
#include "tls_test_util.h"

#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/engine.h"
#include "zvn/handle.h"
#include "zvn/lp_http.h"
#include "zvn/message.h"
#include "zvn/zvn_ssl_context.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vo_test::read_file;
using vo_test::run_shell;
using vo_test::write_file;

// In seconds. Child process reads and the HTTP client take it times 1000, as milliseconds. The
// waits are staggered: 20 s for one command, 40 s in exchange(), 60 s in the proxy's pump(), so
// that the proxy does not give up before the client it serves.
constexpr int kTimeoutSeconds = 20;

// Matches may overlap, because the search goes on one character after the last hit: count("aaa",
// "aa") is 2.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Repeats a run of 26 consecutive characters starting at first, so bytes that are lost, doubled or
// moved show up in a comparison. pattern(28, 'a') is the alphabet followed by "ab".
std::string pattern(size_t n, char first) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(first + i % 26);
    return s;
}

// ASSERT_TRUE needs a function that returns void. On a failure it leaves this function alone, and
// the caller carries on.
void makeCertificate(const std::string& dir, const std::string& name) {
    bool ok = false;
    std::string out = tls_test::makeCertificate(dir, name, &ok);
    ASSERT_TRUE(ok) << out;
}

// A TCP proxy to a target port: for each connection it accepts, the first
// kSlowBytes of each direction go on one byte per segment (a pause after each,
// so that the receiver reads them one at a time), the rest in whole blocks.
class SlowProxy {
public:
    // Counted for each direction on its own. With the pause of 300 microseconds, 2048 single bytes
    // take at least 0.6 s, and as one thread serves both directions, up to 1.2 s is added to a
    // connection.
    static constexpr size_t kSlowBytes = 2048;

    // The thread starts in the body, when every member it uses has been constructed. Without a
    // listening port no thread is started, so tests check port() before they use the proxy.
    explicit SlowProxy(int target) : target_(target) {
        if (listener_.port() > 0)
            thread_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters. stop_ is set first, so that an accept() that returns is taken as the end;
    // the accept thread is joined next, as it is the one that appends to pipes_; only then can the
    // pipes be walked and joined without a lock.
    ~SlowProxy() {
        stop_ = true;
        listener_.shutdown();
        if (thread_.joinable())
            thread_.join();
        for (std::thread& t : pipes_)
            t.join();
    }
    int port() const { return listener_.port(); }
    // Connections whose first bytes went one at a time.
    int slowConnections() const { return slow_.load(); }

private:
    // Runs on thread_ and gives each connection a thread of its own, so a slow handshake does not
    // hold up the next client. A target that cannot be reached costs that client its connection,
    // and the loop goes on.
    void acceptLoop() {
        for (;;) {
            int client = listener_.accept();
            // A connection may still be accepted while the proxy is being destroyed. It is closed
            // here, since no pump will own it.
            if (client < 0 || stop_) {
                if (client >= 0)
                    ::close(client);
                return;
            }
            vo_test::LoopbackSocket upstream(target_);
            // release() takes the descriptor out of the wrapper, which goes out of scope at the
            // end of this round. From then on pump() owns both descriptors and closes them.
            const int server = upstream.connected() ? upstream.release() : -1;
            if (server < 0) {
                ::close(client);
                continue;
            }
            pipes_.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    // Carries both directions on one thread with blocking calls. End of stream or an error on
    // either side ends both directions, and both sockets are closed on the way out.
    void pump(int a, int b) {
        size_t sent[2] = {0, 0};
        int fds[2] = {a, b};
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds * 3);
        bool slowSeen = false;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            // The 100 ms limit is what lets an idle connection notice stop_ or the deadline. A
            // timeout (0) and an interrupted call (-1) both just go round again.
            if (::poll(p, 2, 100) <= 0)
                continue;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                // Hangup and error are let through to recv(), which then reports them and ends the
                // loop. If they were skipped, poll() would return at once every time and the loop
                // would spin.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[16384];
                ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
                if (n <= 0) {
                    done = true;
                    break;
                }
                const int to = fds[1 - i];
                for (ssize_t at = 0; at < n;) {
                    size_t chunk = static_cast<size_t>(n - at);
                    // Decided anew for each piece, so a block that crosses the limit is split:
                    // with 2000 bytes already sent and 1000 received, 48 go one by one and the
                    // other 952 in one send.
                    if (sent[i] < kSlowBytes) {
                        chunk = 1;
                        if (!slowSeen)
                            ++slow_;
                        slowSeen = true;
                    }
                    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise
                    // SIGPIPE would end the whole test process. A short send is treated as the end
                    // of the connection too.
                    if (::send(to, buf + at, chunk, MSG_NOSIGNAL) != static_cast<ssize_t>(chunk)) {
                        done = true;
                        break;
                    }
                    at += static_cast<ssize_t>(chunk);
                    sent[i] += chunk;
                    if (chunk == 1)
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            }
            if (done)
                break;
        }
        ::close(a);
        ::close(b);
    }

    int target_;
    vo_test::LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    // Goes up once per connection, at the first byte forwarded in either direction, so a
    // connection that carries no data is not counted.
    std::atomic<int> slow_{0};
    std::thread thread_;
    std::vector<std::thread> pipes_;
};

// The test server with --tls over a temporary root; "port N" is read from it.
// It serves programs alone, as an agent does (our WebSocket client names its
// own address as Origin, which such a server takes).
class TlsServerProcess {
public:
    // Returns false when the program does not start or when its first line is not the port.
    // Reading that line also makes the caller wait until the server has a port to connect to.
    bool start(const std::string& root, const std::string& types, const std::string& cert,
               const std::string& key) {
        if (!child_.start(vo_test::test_program("lp_http_server"),
                          {root, types, "--websocket-echo", "--refuse-origin", "--tls", cert, key}))
            return false;
        std::string line = child_.read_line(kTimeoutSeconds * 1000);
        // rfind with position 0 tests for a prefix. For "port 41234" the number is then read from
        // offset 5.
        if (line.rfind("port ", 0) != 0)
            return false;
        port_ = std::atoi(line.c_str() + 5);
        return true;
    }
    int port() const { return port_; }

private:
    vo_test::ChildProcess child_;
    int port_ = 0;
};

// One server process, folder and set of certificates is shared by all tests of a suite through the
// static members. TlsClient inherits the suite functions, so its suite gets a fresh server in the
// same members. Tests may add files under www, but those made here must stay as they are, since
// several tests compare against them.
class TlsServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char templ[] = "/tmp/vo_tls_http_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        const std::string root = dir_ + "/www";
        ::mkdir(root.c_str(), 0755);
        write_file(root + "/a.txt", "hello world\n");
        std::string text;
        // The phrase has 44 bytes and is added whole, 682 times, which gives 30008 bytes of
        // repetitive text for the gzip test.
        while (text.size() < 30000)
            text += "the quick brown fox jumps over the lazy dog ";
        write_file(root + "/text.txt", text);
        write_file(dir_ + "/post.bin", pattern(40 * 1024, 'a'));
        types_ = write_file(dir_ + "/types.ini", "[ContentTypes]\ntxt=text/plain\n");
        makeCertificate(dir_, "server");
        // The second pair is there for the failures: its key does not belong to server.pem, and
        // its certificate, used as the CA file, does not vouch for the server.
        makeCertificate(dir_, "other");
        // This one file is both the certificate the server presents and the CA file its clients
        // trust, so their checks stay on and still pass.
        cert_ = dir_ + "/server.pem";
        server_ = new TlsServerProcess();
        ASSERT_TRUE(server_->start(root, types_, cert_, dir_ + "/server.key"));
        port_ = server_->port();
        base_ = "https://localhost:" + std::to_string(port_);
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it serves from. Deleting null is harmless if the setup
        // ended early.
        delete server_;
        server_ = nullptr;
        vo_test::remove_tree(dir_);
    }

    // The arguments pass through a shell, so callers put single quotes around paths and headers.
    // No exit status is handed back: a failed transfer shows as output that differs from what the
    // test expects.
    static std::string curl(const std::string& args) {
        return run_shell("curl -s --max-time " + std::to_string(kTimeoutSeconds) + " --cacert '" +
                         cert_ + "' " + args);
    }
    // s_client against a port with the request on its standard input, and
    // its trace of TLS messages (-msg).
    static std::string sClient(int port, const std::string& options, const std::string& input,
                               int* status) {
        // The shell's printf turns the backslash sequences into CR and LF, which is why callers
        // write them with double backslashes; a percent sign or a single quote in the input would
        // be misread. With -ign_eof the end of the input does not end s_client, so it runs until
        // the server closes, or until timeout stops it with a nonzero status.
        return run_shell("printf '" + input + "' | timeout " + std::to_string(kTimeoutSeconds) +
                             " openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                             " -servername localhost -CAfile '" + cert_ + "' -msg -ign_eof " +
                             options + " 2>&1",
                         status);
    }

    static inline std::string dir_, types_, cert_, base_;
    static inline int port_ = 0;
    static inline TlsServerProcess* server_ = nullptr;
};

TEST_F(TlsServer, StaticFilesWithEtagRevalidationAndGzipOverTls) {
    EXPECT_EQ(curl(base_ + "/a.txt"), "hello world\n");

    std::string head = curl("-D - -o /dev/null " + base_ + "/a.txt");
    size_t at = head.find("ETag: ");
    ASSERT_NE(at, std::string::npos) << head;
    // The value starts 6 characters after the match and ends before the CR. Its double quotes are
    // kept, as If-None-Match needs them.
    std::string tag = head.substr(at + 6, head.find('\r', at) - at - 6);
    EXPECT_EQ(
        curl("-o /dev/null -w '%{http_code}' -H 'If-None-Match: " + tag + "' " + base_ + "/a.txt"),
        "304");

    std::string zipped = curl("--compressed -D - " + base_ + "/text.txt");
    std::string lower = zipped.substr(0, zipped.find("\r\n\r\n"));
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("content-encoding: gzip"), std::string::npos) << lower;
    const std::string file = read_file(dir_ + "/www/text.txt");
    // Must hold before the next line: a shorter answer would make the unsigned subtraction wrap,
    // and substr would throw instead of reporting a failure.
    ASSERT_GT(zipped.size(), file.size());
    // The headers from -D come first in the output and the body, already unpacked by curl, comes
    // last, so the tail is what is compared.
    EXPECT_EQ(zipped.substr(zipped.size() - file.size()), file);
}

// Plain files of several sizes over one TLS connection: each body is the file
// byte for byte (the bytes pass the TLS layer, never straight to the socket).
TEST_F(TlsServer, PlainFileBodiesOfSeveralSizesMatchTheFileOverTls) {
    // A single byte, one byte either side of 256 KiB, and several megabytes that are no multiple
    // of the 16384 bytes a TLS record holds.
    const size_t sizes[] = {1, 256 * 1024 - 1, 256 * 1024 + 1, 3 * 1024 * 1024 + 5};
    // num_connects is the number of new connections a transfer needed. Only the first file may
    // need one, so the second line must read "200 262143 0".
    std::string args = "-w '%{http_code} %{size_download} %{num_connects}\\n'";
    std::string expected;
    std::vector<std::string> contents;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string content = pattern(sizes[i], static_cast<char>('a' + i));
        // Bytes that do not repeat with the TLS record size.
        for (size_t k = 0; k < content.size(); k += 4093)
            content[k] = static_cast<char>(k / 4093);
        const std::string name = "sized-" + std::to_string(i) + ".bin";
        write_file(dir_ + "/www/" + name, content);
        contents.push_back(content);
        args += " -o '" + dir_ + "/got-" + std::to_string(i) + "' " + base_ + "/" + name;
        expected += "200 " + std::to_string(sizes[i]) + (i == 0 ? " 1\n" : " 0\n");
    }
    EXPECT_EQ(curl(args), expected);
    // The comparison is inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of
    // content.
    for (size_t i = 0; i < contents.size(); ++i)
        EXPECT_TRUE(read_file(dir_ + "/got-" + std::to_string(i)) == contents[i]) << sizes[i];
}

TEST_F(TlsServer, PostOf40KbIsEchoedThroughTheDynamicRequest) {
    // 40960 bytes need at least three TLS records of up to 16384 bytes, so the server has to put
    // the body together from several of them.
    std::string answer = curl("--data-binary @'" + dir_ + "/post.bin' " + base_ + "/ajax");
    EXPECT_EQ(answer, "echo POST /ajax\n" + pattern(40 * 1024, 'a'));
}

TEST_F(TlsServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    // curl reports reuse in its verbose text on the error stream, hence the 2>&1. Three requests
    // on one connection mean that it is reused twice.
    std::string out =
        curl("-v " + base_ + "/a.txt " + base_ + "/a.txt " + base_ + "/ajax?x=1 2>&1");
    EXPECT_EQ(count(out, "hello world\n"), 2u) << out;
    EXPECT_EQ(count(out, "echo GET /ajax"), 1u) << out;
    EXPECT_EQ(count(out, "Re-using existing connection"), 2u) << out;
}

TEST_F(TlsServer, FiftyParallelClientsAreAllServed) {
    constexpr int kClients = 50;
    // Sized before the threads start, so each writes to an element of its own, nothing is
    // reallocated and no lock is needed.
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            // Options before --next do not carry over to the second request, so the CA file is
            // given again. Client 7 must get the file followed by "echo POST /ajax" and its own 7,
            // which would expose answers that went to the wrong connection.
            answers[i] = curl(base_ + "/a.txt --next --cacert '" + cert_ + "' -d " +
                              std::to_string(i) + " " + base_ + "/ajax");
        });
    for (std::thread& t : clients)
        t.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(answers[i], "hello world\necho POST /ajax\n" + std::to_string(i)) << i;
}

TEST_F(TlsServer, SClientNegotiatesTls12And13AndTheServersCloseSendsCloseNotify) {
    // The second request does not parse: the server answers 400 and closes.
    const std::string input = "GET /a.txt HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nNONSENSE\\r\\n\\r\\n";
    struct Case {
        const char* option;
        const char* version;
    } cases[] = {{"-tls1_2", "TLS 1.2"}, {"-tls1_3", "TLS 1.3"}};
    for (const Case& c : cases) {
        int status = -1;
        std::string out = sClient(port_, c.option, input, &status);
        EXPECT_EQ(status, 0) << c.option << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << c.option << out;
        EXPECT_NE(out.find("hello world"), std::string::npos) << c.option << out;
        EXPECT_NE(out.find("HTTP/1.1 400"), std::string::npos) << c.option << out;
        // In the -msg trace "<<<" marks what s_client received, so this alert is the server's and
        // not s_client's own.
        EXPECT_NE(out.find(std::string("<<< ") + c.version +
                           ", Alert [length 0002], warning "
                           "close_notify"),
                  std::string::npos)
            << c.option << out;
    }
}

// Requests that come together: each in a record of its own, all in one send
// and followed by the client's close_notify (a Python client over memory
// BIOs), and several in one record (s_client sends its input as one record).
// Every request is answered, in order, before the server's close_notify.
TEST_F(TlsServer, RequestsThatComeTogetherAreAllAnsweredBeforeTheCloseNotify) {
    // The memory BIOs keep the script in control of the socket: tls.write() and tls.unwrap() only
    // fill the outgoing buffer, and one sendall() then carries it all. unwrap() raises
    // SSLWantReadError because the server's close_notify has not come yet, which is expected here.
    const std::string script = write_file(dir_ + "/together.py", R"(
import socket, ssl, sys
port, count, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(ca)
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(inc, out, server_hostname='localhost')
sock = socket.create_connection(('127.0.0.1', port), timeout=20)
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        sock.sendall(out.read())
        data = sock.recv(65536)
        if not data:
            sys.exit('closed in the handshake')
        inc.write(data)
sock.sendall(out.read())
for i in range(count):
    body = b'request %d;' % i
    tls.write(b'POST /ajax HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s' % (len(body), body))
try:
    tls.unwrap()
except ssl.SSLWantReadError:
    pass
sock.sendall(out.read())
got, end = b'', 'no close_notify'
while end == 'no close_notify':
    data = sock.recv(65536)
    if not data:
        break
    inc.write(data)
    while True:
        try:
            chunk = tls.read(65536)
        except ssl.SSLWantReadError:
            break
        except ssl.SSLZeroReturnError:
            chunk = b''
        if not chunk:
            end = 'close_notify'
            break
        got += chunk
print(got.decode('latin-1'))
print(end)
)");
    for (int requests : {1, 3, 60}) {
        int status = -1;
        const std::string out = run_shell(
            "timeout " + std::to_string(kTimeoutSeconds) + " python3 '" + script + "' " +
                std::to_string(port_) + " " + std::to_string(requests) + " '" + cert_ + "' 2>&1",
            &status);
        EXPECT_EQ(status, 0) << requests << out;
        size_t at = 0;
        for (int i = 0; i < requests; ++i) {
            const std::string answer = "echo POST /ajax\nrequest " + std::to_string(i) + ";";
            // Searching on from the previous answer is what checks the order. The semicolon in the
            // text keeps "request 1;" from matching "request 10;".
            at = out.find(answer, at);
            ASSERT_NE(at, std::string::npos) << requests << " " << i << out;
        }
        EXPECT_EQ(count(out, "HTTP/1.1 200"), static_cast<size_t>(requests)) << out;
        EXPECT_NE(out.find("close_notify", at), std::string::npos) << requests << out;
    }
    // Three requests in one record.
    int status = -1;
    const std::string request = "GET /a.txt HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n";
    // "Connection: close" on the last request makes the server end the connection, which lets
    // s_client finish with status 0 instead of running into the timeout.
    const std::string out =
        sClient(port_, "-tls1_3",
                request + request +
                    "GET /ajax?x=1 HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n",
                &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(count(out, "hello world"), 2u) << out;
    EXPECT_NE(out.find("echo GET /ajax\n"), std::string::npos) << out;
    EXPECT_NE(out.find("<<< TLS 1.3, Alert [length 0002], warning close_notify"), std::string::npos)
        << out;
}

TEST_F(TlsServer, Tls11IsRefused) {
    int status = -1;
    std::string out =
        sClient(port_, "-tls1_1", "GET /a.txt HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(out.find("hello world"), std::string::npos) << out;
    // A nonzero status could also come from a timeout or a refused connection; the text ties the
    // failure to the protocol version.
    EXPECT_NE(out.find("protocol version"), std::string::npos) << out;
}

TEST_F(TlsServer, RenegotiationRequestGetsAnAlertAndNoHang) {
    // "R" on its own line makes s_client ask for a renegotiation; its standard
    // input stays open, so that it ends only because of what the server does.
    vo_test::ChildProcess client;
    // Run as a child and not through sClient(), because the test has to react to the output while
    // standard input stays open. TLS 1.2 is forced, as TLS 1.3 has no renegotiation.
    ASSERT_TRUE(client.start("/usr/bin/openssl",
                             {"s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                              "-tls1_2", "-msg", "-CAfile", cert_}));
    std::string out;
    for (std::string line; (line = client.read_line(kTimeoutSeconds * 1000)) != "<eof>";) {
        ASSERT_NE(line, "<timeout>") << "s_client hung: " << out;
        out += line + "\n";
        // This line belongs to the summary s_client prints after the handshake, so the "R" is sent
        // on an established connection.
        if (line.find("Verify return code") != std::string::npos)
            client.send("R");
    }
    EXPECT_NE(out.find("<<< TLS 1.2, Alert [length 0002], warning no_renegotiation"),
              std::string::npos)
        << out;
    // The server goes on.
    EXPECT_EQ(curl(base_ + "/a.txt"), "hello world\n");
}

TEST_F(TlsServer, PlainHttpOnTheTlsPortClosesWithoutAnAnswer) {
    vo_test::HttpClient c(port_, kTimeoutSeconds * 1000);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /ajax HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    std::string got = c.readUntilClose(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
    EXPECT_EQ(got.find("echo"), std::string::npos) << got;
    // What comes is at most a TLS alert record.
    if (!got.empty()) {
        // 0x15 is the content type of an alert, the first byte of the record header.
        EXPECT_EQ(got[0], '\x15');
    }
}

TEST_F(TlsServer, HandshakeByteByByteThroughAProxyCompletes) {
    SlowProxy proxy(port_);
    ASSERT_NE(proxy.port(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(proxy.port()) + "/a.txt";
    for (const char* versions : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"})
        EXPECT_EQ(curl(std::string(versions) + " " + url), "hello world\n") << versions;
    EXPECT_EQ(proxy.slowConnections(), 2);
}

TEST_F(TlsServer, InvalidContextFailsClosed) {
    // A certificate with another certificate's key.
    TlsServerProcess broken;
    // The server is expected to start and report a port even with a key that does not match; the
    // refusal has to come on each connection.
    ASSERT_TRUE(broken.start(dir_ + "/www", types_, cert_, dir_ + "/other.key"));
    int status = -1;
    // With -k curl accepts any certificate, so a failure here comes from the connection and not
    // from curl's own trust check.
    run_shell("curl -s --max-time " + std::to_string(kTimeoutSeconds) +
                  " -k https://127.0.0.1:" + std::to_string(broken.port()) + "/a.txt",
              &status);
    EXPECT_NE(status, 0);
    // Never plain text either.
    vo_test::HttpClient c(broken.port(), kTimeoutSeconds * 1000);
    ASSERT_TRUE(c.connected());
    c.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    std::string got = c.readUntilClose(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
}

// ---- the client side: TLS under WebSocket ----------------------------------------------------

using Handler = std::function<Context_Evaluate_e(Context_t*, Message_s*)>;

// Keeps a pointer to the manager's handler and not a copy, so a handler set later also applies to
// contexts that already exist. While it is empty, events are answered with EVALUATE_WAIT.
class ClientContext : public Context_t {
public:
    ClientContext(Context_Manager_t* manager, Handler* handler)
        : Context_t(manager), handler_(handler) {}
    Context_Evaluate_e OnMessage(Message_s* message) override {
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
    Handler handler;
};

// What the client connection saw.
struct Outcome {
    // Guards the fields below: the handler fills them in as events arrive while the test's thread
    // waits on cv for done.
    std::mutex m;
    std::condition_variable cv;
    int connects = 0;
    int failures = 0; // a CONNECT or READ with an error
    std::string echoed;
    bool done = false;
};

class TlsClient : public TlsServer {
protected:
    // Each test gets its own engine, while the server process is shared by the suite.
    void SetUp() override {
        engine_ = std::make_unique<Zvn_Engine_t>();
        manager_ = engine_->makeManager<ClientManager>();
        ASSERT_EQ(manager_->start(0, 0), 0);
    }
    void TearDown() override {
        EXPECT_TRUE(engine_->shutdown()) << "socket operations still in flight";
        manager_ = nullptr;
    }

    // Connects a WebSocket-over-TLS client with the context to the port, sends
    // the message once connected and closes once it has come back whole.
    void exchange(ZVN_SSL_Context* tls, int port, const std::string& message, Outcome* out) {
        protocols_ = std::make_unique<Logical_Protocols_Parms>();
        // TLS is added before WebSocket, which puts it beneath: frames are sealed on the way out
        // and opened before the WebSocket layer reads them.
        protocols_->addSSL(tls);
        protocols_->addWebSocket(&parms_);
        // The message is captured by copy, as the handler stays in the manager after exchange()
        // has returned.
        manager_->handler = [out, message](Context_t* c, Message_s* m) {
            std::lock_guard<std::mutex> l(out->m);
            Context_Evaluate_e result = EVALUATE_WAIT;
            // Tested before the type, so a CONNECT that carries an error counts as a failure and
            // not as a connect. A refused certificate therefore leaves connects at 0 and failures
            // at 1.
            if (m->ioResult_ != 0) {
                ++out->failures;
                out->done = true;
                result = EVALUATE_CLOSE;
            } else if (m->type_ == CONNECT) {
                ++out->connects;
                // The first read is asked for together with the write. With 40960 bytes due back
                // and reads of 20480, one READ is not enough, so each incomplete one below asks
                // for the next. The completion of the write matches no branch and leaves
                // EVALUATE_WAIT.
                if (c->write(m->handleId_, message.data(), message.size()) != 0 ||
                    c->read(m->handleId_, 20480) != 0)
                    result = EVALUATE_ERROR;
            } else if (m->type_ == READ && m->bytesTransferred_ == 0) {
                // The peer ended the stream early. Setting done lets the test fail on the short
                // echo at once instead of waiting for the timeout.
                out->done = true;
                result = EVALUATE_CLOSE;
            } else if (m->type_ == READ) {
                out->echoed.append(m->buffer_, m->bytesTransferred_);
                if (out->echoed.size() >= message.size()) {
                    out->done = true;
                    result = EVALUATE_CLOSE; // sends the close frame, then close_notify
                } else if (c->read(m->handleId_, 20480) != 0) {
                    result = EVALUATE_ERROR;
                }
            }
            out->cv.notify_all();
            return result;
        };
        Context_t* c = manager_->acquireContext(nullptr, 'C');
        ASSERT_NE(c, nullptr);
        uint64_t handleId = c->openHandle(protocols_.get(), HND_KIND_TCP);
        ASSERT_NE(handleId, 0u);
        // A result of 0 only means that the attempt has started; its outcome reaches the handler
        // as a CONNECT.
        ASSERT_EQ(c->connect(handleId, "127.0.0.1", static_cast<uint64_t>(port), false), 0);
        std::unique_lock<std::mutex> l(out->m);
        // The predicate is checked before waiting, so an exchange that finished before the lock
        // was taken is not missed.
        ASSERT_TRUE(out->cv.wait_for(l, std::chrono::seconds(kTimeoutSeconds * 2),
                                     [&] { return out->done; }));
    }

    HTTP_Parms parms_;
    std::unique_ptr<Logical_Protocols_Parms> protocols_;
    std::unique_ptr<Zvn_Engine_t> engine_;
    ClientManager* manager_ = nullptr; // the engine's
};

TEST_F(TlsClient, WebSocketOverTlsThroughAByteByByteProxyToOurServer) {
    ZVN_SSL_Context tls(nullptr, nullptr, "SSL/TLS_CLIENT", nullptr);
    ASSERT_TRUE(tls.setVerify(cert_.c_str(), "localhost"));
    SlowProxy proxy(port_);
    Outcome out;
    const std::string message = pattern(40 * 1024, 'A');
    exchange(&tls, proxy.port(), message, &out);
    EXPECT_EQ(out.failures, 0);
    EXPECT_EQ(out.connects, 1);
    EXPECT_EQ(out.echoed, message);
    EXPECT_EQ(proxy.slowConnections(), 1);
}

TEST_F(TlsClient, WebSocketOverTlsWithAStandardServer) {
    // Without the variable the script is looked up from the current directory, which must then be
    // the source root.
    const char* source = std::getenv("VO_SOURCE_DIR");
    vo_test::ChildProcess peer;
    ASSERT_TRUE(peer.start("/usr/bin/python3",
                           {std::string(source ? source : ".") + "/tests/zvn/tls_ws_peer.py", cert_,
                            dir_ + "/server.key"}));
    std::string first = peer.read_line(kTimeoutSeconds * 1000);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    ZVN_SSL_Context tls(nullptr, nullptr, "SSL/TLS_CLIENT", nullptr);
    ASSERT_TRUE(tls.setVerify(cert_.c_str(), "127.0.0.1"));
    Outcome out;
    const std::string message = pattern(40 * 1024, 'a');
    exchange(&tls, std::atoi(first.c_str() + 5), message, &out);
    EXPECT_EQ(out.failures, 0);
    EXPECT_EQ(out.echoed, message);
    // The close frame went through the TLS layer as the connection closed.
    EXPECT_EQ(peer.read_line(kTimeoutSeconds * 1000), "got 40960");
    // 1000 is WebSocket's code for a normal closure. The peer reports the message first and the
    // close second, so the two lines are read in that order.
    EXPECT_EQ(peer.read_line(kTimeoutSeconds * 1000), "close 1000");
}

// In each case the server itself is in order and only the client's expectation differs, so the
// refusal has to come from the client's check during the handshake.
TEST_F(TlsClient, ServerThatFailsVerificationGetsNoData) {
    struct Case {
        const char* label;
        const char* caFile; // relative to the folder; empty: the system's store
        const char* host;
    } cases[] = {
        {"not trusted", "", "localhost"},
        {"wrong name", "server.pem", "elsewhere.example"},
        {"wrong address", "server.pem", "127.0.0.2"},
        {"other certificate", "other.pem", "localhost"},
    };
    for (const Case& c : cases) {
        ZVN_SSL_Context tls(nullptr, nullptr, "SSL/TLS_CLIENT", nullptr);
        const std::string ca = *c.caFile ? dir_ + "/" + c.caFile : std::string();
        // Setting up the check succeeds in all four cases, even with an empty CA path; the
        // mismatch shows only once the server presents its certificate.
        ASSERT_TRUE(tls.setVerify(ca.c_str(), c.host)) << c.label;
        Outcome out;
        // Returns normally on a refusal, because the handler's error branch sets done. The message
        // is written only on a successful CONNECT, so with connects at 0 it has not been sent.
        exchange(&tls, port_, "never sent", &out);
        EXPECT_EQ(out.connects, 0) << c.label;
        EXPECT_EQ(out.failures, 1) << c.label;
        EXPECT_EQ(out.echoed, "") << c.label;
    }
}

} // namespace
