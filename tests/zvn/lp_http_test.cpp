// The HTTP layer as a browser meets it: the test server (tests/zvn/lp_http_server)
// runs as a child process over a temporary document root, and curl or raw
// loopback sockets talk to it. Raw sockets check the exact bytes of heads and
// pages; curl checks that a real client is served.
#include <gtest/gtest.h>

#include "support/files.h"
#include "platform/child_process.h"
#include "support/http_client.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The one bound for waits in this file, in seconds. curl takes it as it is for --max-time, while
// the socket and child process helpers want milliseconds, so those callers pass it times 1000,
// which is 20000.
constexpr int kTimeoutSeconds = 20;

// Replaces whatever the file held before, and the stream is closed when the function returns, so a
// request sent right after the call finds the full content. Binary mode keeps the bytes as given.
// The path comes back so that a call can name a file and create it in one expression, as types_
// and the entity tag test do.
std::string writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
}

// Reads in binary mode, so the result can be compared byte for byte with a body. A file that
// cannot be opened gives an empty string, the same as an empty file; a test that must tell the two
// apart asks access() instead.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Formats a time as the HTTP date fields carry it, in GMT and to the second. The names of days and
// months come from the tables and not from strftime, whose names follow the locale. Time 0 is a
// Thursday, tm_wday 4, and gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string rfc1123(time_t t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm g;
    gmtime_r(&t, &g);
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday,
             months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return text;
}

// W/"Base64(SHA-1(path + Last-Modified + content type))"
std::string weakTag(const std::string& path, const std::string& contentType) {
    // The modification time enters the tag through its text, so only whole seconds count: two
    // writes of one path within the same second give the same tag.
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The path is hashed as a string, so it must be spelled as the server builds it from its root:
    // root_ + "/a.txt" with a single slash. Another spelling of the same file gives another tag.
    std::string text = path + rfc1123(st.st_mtime) + contentType;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64] = {};
    // Base64 makes 4 characters of every 3 bytes begun, so the 20 bytes of a SHA-1 become 28
    // characters and a terminating zero, well within 64. The returned length leaves the zero out,
    // which is why the string is built with n.
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "W/\"" + std::string(reinterpret_cast<char*>(b64), n) + "\"";
}

// Unpacks a complete gzip stream held in memory and fails the test if the stream is broken or cut
// short. What was unpacked until then is still returned, so the caller's comparison with the file
// fails too.
std::string gunzip(const std::string& packed) {
    z_stream zs{};
    // 31 is 15 + 16: the largest window, and a gzip wrapper required. A bare deflate or a zlib
    // stream is refused with these window bits, so the tests also prove the format that
    // "content-encoding: gzip" announces.
    EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
    std::string out;
    char buf[65536];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    int rc;
    // Each turn offers a fresh 64 KiB of output and keeps what was filled. inflate returns Z_OK
    // while there is more to do and Z_STREAM_END once the trailer has been checked. Input that
    // ends early makes no progress and returns an error code, so the loop ends there as well and
    // the check below reports it.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

// Repeats a sentence of 44 characters until there are at least n and cuts the rest off, so the
// size is exact: for 8191 it takes 187 repetitions, 8228 characters, and drops 37. Exact sizes
// matter because the files 8191 and 8192 bytes long lie on the two sides of the compression
// threshold.
std::string compressible(size_t n) {
    std::string s;
    while (s.size() < n)
        s += "the quick brown fox jumps over the lazy dog ";
    s.resize(n);
    return s;
}

// Hexadecimal digits of random bytes: gzip halves them, no better.
std::string hexText(size_t n, unsigned seed) {
    // One byte gives two digits, so the number of bytes is rounded up and an odd n loses the last
    // digit. For the 1572869 digits of hex.txt that is 786435 bytes and 1572870 digits, of which
    // one is cut. The seed makes the text the same in every run.
    static const char digits[] = "0123456789abcdef";
    std::string bytes = vo_test::seeded_bytes((n + 1) / 2, seed);
    std::string s;
    s.reserve(n + 1);
    for (char c : bytes) {
        s += digits[(static_cast<unsigned char>(c) >> 4) & 15];
        s += digits[static_cast<unsigned char>(c) & 15];
    }
    s.resize(n);
    return s;
}

using Response = vo_test::HttpResponse;

// A loopback client that reads whole answers, each wait bounded.
class RawClient : public vo_test::HttpClient {
public:
    // The base class takes its bound in milliseconds.
    explicit RawClient(int port) : HttpClient(port, kTimeoutSeconds * 1000) {}
};

using vo_test::run_shell;

// The fixture uses the name before its value is given further down. Without extern this line would
// be a definition, and a const pointer needs its initializer there.
extern const char* const kShortFile;

// One server process and one document root serve the tests of this suite, so what a test writes
// stays for the later ones and file names must not clash. The server keeps state as well: once a
// ".rnd" file has failed to shrink, it compresses no other. Tests that need other options, or that
// move the root about, start a server of their own over a folder of their own.
class HttpServer : public ::testing::Test {
protected:
    // Builds the document root first and starts the server last, then waits for its "port N" line.
    // The server prints that line only after it listens, so no test has to retry its first
    // connection.
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the six X, so this must be a writable array and not
        // a pointer to a literal.
        char templ[] = "/tmp/vo_lp_http_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        root_ = dir_ + "/www";
        ::mkdir(root_.c_str(), 0755);
        ::mkdir((root_ + "/docs").c_str(), 0755);
        ::mkdir((root_ + "/app").c_str(), 0755);
        ::mkdir((root_ + "/app/img").c_str(), 0755);
        ::mkdir((root_ + "/img").c_str(), 0755);
        ::mkdir((root_ + "/upload").c_str(), 0755);
        writeFile(root_ + "/index.html", "<html>root index</html>\n");
        writeFile(root_ + "/a.txt", "hello world\n");
        writeFile(root_ + "/empty.txt", "");
        writeFile(root_ + "/docs/index.html", "docs index\n");
        writeFile(root_ + "/app/index.html", "app index\n");
        writeFile(root_ + "/app/img/a.png", "app png");
        writeFile(root_ + "/page.html", "<p>page</p>\n");
        // The two sides of the threshold: with gzip and deflate offered, 8191 bytes go out plain
        // and 8192 compressed.
        writeFile(root_ + "/text8191.txt", compressible(8191));
        writeFile(root_ + "/text8192.txt", compressible(8192));
        writeFile(root_ + "/big.txt", compressible(300000));
        // Text under the name of an image. It would shrink well, so a plain answer shows that the
        // kind of file decided and not its bytes.
        writeFile(root_ + "/image.png", compressible(20000));
        writeFile(root_ + "/IMAGE2.PNG", compressible(20000));
        // These two belong together: the bytes of noise.rnd do not shrink, and the text of
        // text.rnd would, but is sent plain once the server has met the first.
        writeFile(root_ + "/noise.rnd", vo_test::seeded_bytes(50000, 1));
        writeFile(root_ + "/text.rnd", compressible(50000));
        // 3 MiB and 17 bytes, 3145745 in all. The odd tail leaves a short last piece whichever
        // power of two the body is sent in.
        writeFile(root_ + "/large.bin", vo_test::seeded_bytes(3 * 1024 * 1024 + 17, 2));
        writeFile(root_ + "/huge.txt", compressible(9 * 1024 * 1024));
        // Digits of random bytes shrink to about half, so even the compressed answer is larger
        // than 512 KiB and has to go out in several pieces. compressible() text of this size would
        // shrink to almost nothing.
        writeFile(root_ + "/hex.txt", hexText(1536 * 1024 + 5, 3));
        // The link is made only where the system has the file. The test that needs it looks for
        // the link and skips itself otherwise.
        if (::access(kShortFile, R_OK) == 0) {
            EXPECT_EQ(::symlink(kShortFile, (root_ + "/short.txt").c_str()), 0);
        }
        ::mkfifo((root_ + "/fifo.txt").c_str(), 0644);
        // A socket cannot be opened as a file at all; a link is followed.
        {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = root_ + "/socket.txt";
            // Strictly less, so that at least one zero of the cleared address remains behind the
            // name and ends it.
            ASSERT_LT(name.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, name.c_str(), name.size());
            int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(s, 0);
            // bind creates the name in the file system, and closing the descriptor does not remove
            // it. What stays for the tests is a socket's name with nobody listening behind it.
            EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(s);
        }
        EXPECT_EQ(::symlink((root_ + "/a.txt").c_str(), (root_ + "/link.txt").c_str()), 0);
        EXPECT_EQ(::symlink((root_ + "/docs").c_str(), (root_ + "/docs-link").c_str()), 0);
        // The server's loader skips lines that begin with '[' and splits the others at the first
        // '='. "png" and "PNG" are entries of their own, for image.png and IMAGE2.PNG. There is no
        // entry for "bin".
        types_ = writeFile(dir_ + "/types.ini", "[ContentTypes]\nhtml=text/html\ntxt=text/plain\n"
                                                "png=image/png\nPNG=image/png\nrnd=text/x-rnd\n");

        const char* bin = std::getenv("VO_TEST_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        std::string program = std::string(bin) + "/lp_http_server";
        server_ = new vo_test::ChildProcess();
        // Started without --port, the server picks a free port itself, so several runs can go on
        // side by side on one machine. --no-stdin is left out on purpose of the teardown, which
        // ends the server through its input.
        ASSERT_TRUE(server_->start(program, {root_, types_}));
        std::string line = server_->read_line(kTimeoutSeconds * 1000);
        // rfind with position 0 can match only at the start, so this is a test for a prefix. A
        // line with anything else, or no line at all, stops the setup here, before atoi would read
        // a port from it.
        ASSERT_EQ(line.rfind("port ", 0), 0u) << "the server did not report its port: " << line;
        port_ = std::atoi(line.c_str() + 5);
        base_ = "http://127.0.0.1:" + std::to_string(port_);
    }

    // Runs also when the setup gave up half way, hence the test of server_. The folder is removed
    // last, when the server no longer has files of it open.
    static void TearDownTestSuite() {
        if (server_) {
            // The server stops when its input ends.
            server_->close_input();
            // Closing the input ends the read loop of the server's watching thread, which sends
            // the process SIGTERM. The main thread waits for that signal, stops the engine and
            // returns 0 from main.
            int status = server_->wait_exit(kTimeoutSeconds * 1000);
            EXPECT_NE(status, -1) << "the server did not stop when its input ended";
            if (status != -1) {
                // The value is a wait status and not an exit code, so the macros have to take it
                // apart. A server killed by a signal, for instance after a crash during shutdown,
                // fails here although the tests before it passed.
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
            delete server_;
            server_ = nullptr;
        }
        vo_test::remove_tree(dir_);
    }

    // The arguments become part of a shell command, so callers put quotes around values with
    // blanks or special characters. --max-time bounds the whole transfer, and -s keeps the
    // progress display out of the way.
    static std::string curl(const std::string& args) {
        return run_shell("curl -s --max-time " + std::to_string(kTimeoutSeconds) + " " + args);
    }
    // Sends one request on a connection of its own and reads one answer. noBody tells the reader
    // that the head is the whole answer, whatever its Content-Length says. Tests about keep-alive
    // or about stray bytes behind an answer cannot use this, because the connection goes away with
    // the call; they hold a RawClient.
    static Response get(const std::string& request, bool noBody = false) {
        RawClient c(port_);
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send(request));
        Response r = c.read(noBody);
        EXPECT_TRUE(r.ok) << request;
        return r;
    }
    // The layer's error page, byte for byte. The head announces the page's length and the tests
    // compare the whole text, so the markup must stay exactly as the server sends it, odd places
    // included. The detail is inserted as it is: the caller passes it already escaped for HTML.
    static std::string page(int status, const std::string& description, const std::string& detail) {
        return "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
               "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">"
               "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
               "<meta http-equiv=\"Content-Type\" content=\"text/html'..textCharset..'\"><title>"
               "vo-test- Error report</title><style type=\"text/css\"><!--"
               "BODY {font-family:Tahoma,Arial,sans-serif;color:blue;background-color:white;}"
               "H1 {font-size:22px;}H2 {font-size:16px;}H3 {font-size:14px;}b {font-size:14px;}"
               "P {font-size:12px;}HR {color : Blue;}"
               "--></style></head><body><h3>Server: vo-test</h3><hr/><h1>HTTP Status: " +
               std::to_string(status) + "</h1><hr/><b>description: </b>&nbsp;" + description +
               "</h1><hr/><b>detailed message: </b>&nbsp;" + detail + "<hr/></body></html>";
    }

    // Filled once by SetUpTestSuite and then read by the tests. dir_ holds the root and the
    // content types file, so removing it clears both; base_ is the address without a trailing
    // slash, so that paths can be appended.
    static inline std::string dir_, root_, types_, base_;
    static inline int port_ = 0;
    static inline vo_test::ChildProcess* server_ = nullptr;
};

// A sysfs file: its status announces 4096 bytes, reading it gives a few.
const char* const kShortFile = "/sys/devices/system/cpu/online";

// The description that the 404 page carries beside the URL; page() takes it as its second
// argument.
const char* const kNotFound =
    "The requested page could not be found but may be available again in the future";

TEST_F(HttpServer, StaticHeadHasItsFieldsInOrderWithWeakTagAndDate) {
    // Taken before and after the request, because a second may pass in between. The answer's Date
    // has to be one of the two texts.
    time_t before = time(nullptr);
    Response r = get("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    time_t after = time(nullptr);
    std::string path = root_ + "/a.txt";
    // Server and Content-Length lead, and the others follow in the order of their names. 12 is the
    // length of "hello world" with its line feed. headWithoutDate() puts "*" where the Date value
    // was, which makes the rest of the head comparable.
    std::string expected = "HTTP/1.1 200 OK\r\nServer: vo-test\r\nContent-Length: 12\r\n"
                           "Content-Type: text/plain\r\nETag: " +
                           weakTag(path, "text/plain") + "\r\nLast-Modified: ";
    struct stat st;
    ::stat(path.c_str(), &st);
    expected += rfc1123(st.st_mtime) + "\r\nDate: *\r\n\r\n";
    EXPECT_EQ(r.headWithoutDate(), expected);
    EXPECT_EQ(r.body, "hello world\n");
    std::string date = r.field("Date");
    EXPECT_TRUE(date == rfc1123(before) || date == rfc1123(after)) << date;

    // A request with Origin: the writer adds the CORS field in name order.
    r = get("GET /a.txt HTTP/1.1\r\nHost: x\r\nOrigin: http://o.example\r\n\r\n");
    // The lines are counted without the status line: 0 is Server and 1 is Content-Length, so the
    // sorted fields begin at 2, and Access-Control-Allow-Origin comes before Content-Type there.
    ASSERT_GE(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[2], "Access-Control-Allow-Origin: *");
    EXPECT_EQ(r.lines[3], "Content-Type: text/plain");
}

TEST_F(HttpServer, CodesBelowOneHundredGoOutAs200WithTheirOwnReason) {
    // The server program adds the status 93 with the reason "stop and close" to its configuration,
    // and the echo application sets the status from the query. Such a code never reaches the
    // status line as a number: the line says 200 and only the reason tells which code it was.
    Response r = get("GET /ajax?status=93 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 stop and close");
    EXPECT_EQ(r.body, "echo GET /ajax\n");
    // 0 has no entry in the status table, which gives the fallback reason, spelled as the server
    // sends it. 302 is above the limit and goes out with its own number and reason.
    r = get("GET /ajax?status=0 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 Unknow status");
    r = get("GET /ajax?status=302 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 302 Found");
}

TEST_F(HttpServer, EntityTagGives304UntilTheFileChanges) {
    // A file of the test's own, because its time is changed below and the tags of shared files
    // must stay as they are.
    std::string path = writeFile(root_ + "/tagged.txt", "version one\n");
    Response r = get("GET /tagged.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    // The server's own tag is what a browser sends back.
    const std::string tag = r.field("ETag");
    // field() gives a marker text for an absent field, so the presence is checked apart from the
    // value.
    ASSERT_TRUE(r.has("ETag"));
    EXPECT_EQ(tag, weakTag(path, "text/plain"));

    RawClient c(port_);
    ASSERT_TRUE(
        c.send("GET /tagged.txt HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag + "\r\n\r\n"));
    r = c.read();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(r.field("ETag"), tag);
    EXPECT_TRUE(r.has("Last-Modified"));
    EXPECT_FALSE(r.has("Content-Length"));
    EXPECT_FALSE(r.has("Content-Type"));
    // No body followed: the next answer on the connection starts right away.
    ASSERT_TRUE(c.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.read().body, "hello world\n");

    // The time moves back by an hour while the content stays. Writing the file again could fall
    // into the same second and leave the tag as it was. The 200 that follows shows that the tag
    // depends on the modification time and not on the bytes.
    utimbuf times{time(nullptr) - 3600, time(nullptr) - 3600};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    r = get("GET /tagged.txt HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag + "\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(r.has("ETag"));
    EXPECT_NE(r.field("ETag"), tag);
    EXPECT_EQ(r.body, "version one\n");
    // The new tag gives 304 again.
    r = get("GET /tagged.txt HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + r.field("ETag") + "\r\n\r\n",
            true);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 304 Not Modified");
}

// Compression needs three things at once: a client that offers gzip and deflate together, a file
// of at least 8192 bytes whose kind is compressed, and a result that is smaller. The table below
// breaks one condition in each row.
TEST_F(HttpServer, GzipOnlyWhenOfferedWorthwhileAndShrinking) {
    const std::string both = "Accept-Encoding: gzip, deflate\r\n";
    Response r = get("GET /text8192.txt HTTP/1.1\r\nHost: x\r\n" + both + "\r\n");
    EXPECT_EQ(r.field("content-encoding"), "gzip");
    // The announced length counts the bytes as sent, after compression, and not those of the file.
    EXPECT_EQ(std::stoul(r.field("Content-Length")), r.body.size());
    EXPECT_EQ(gunzip(r.body), readFile(root_ + "/text8192.txt"));
    // Field order with compression: content-encoding sorts before Content-Type.
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2], "content-encoding: gzip");

    // The rows run in this order, each on its own connection, and the last one depends on the one
    // before it: text.rnd goes out plain only because noise.rnd has been tried already.
    struct Case {
        const char* request;
        const char* file;
    } plain[] = {
        {"GET /text8191.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n",
         "/text8191.txt"},
        {"GET /text8192.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n", "/text8192.txt"},
        {"GET /text8192.txt HTTP/1.1\r\nHost: x\r\n\r\n", "/text8192.txt"},
        {"GET /image.png HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n",
         "/image.png"},
        {"GET /IMAGE2.PNG HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n",
         "/IMAGE2.PNG"},
        // Random bytes do not shrink: sent plain, and from then on no ".rnd"
        // file is compressed, however well it would shrink.
        {"GET /noise.rnd HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n",
         "/noise.rnd"},
        {"GET /text.rnd HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n",
         "/text.rnd"},
    };
    for (const Case& c : plain) {
        Response p = get(c.request);
        EXPECT_FALSE(p.has("content-encoding")) << c.request;
        EXPECT_EQ(p.body, readFile(root_ + c.file)) << c.request;
        EXPECT_EQ(p.field("Content-Length"), std::to_string(p.body.size())) << c.request;
    }

    // curl as the client: it offers both and decodes.
    std::string got = curl("--compressed -o - " + base_ + "/big.txt");
    EXPECT_EQ(got, readFile(root_ + "/big.txt"));
}

// The compression of one connection serves all of its answers: files of
// growing and shrinking sizes (one above what a connection keeps between
// answers), a HEAD between them, and the same file again each decode to their
// file, whole.
TEST_F(HttpServer, CompressedAnswersOnOneConnectionEachDecodeToTheirFile) {
    // The sizes go 8192, 300000, 8192, 1572869, 300000 and 8192 bytes, so the compression state is
    // used again after smaller and after larger files. Anything left from the file before would
    // spoil the next stream.
    const char* const files[] = {"/text8192.txt", "/big.txt", "/text8192.txt",
                                 "/hex.txt",      "/big.txt", "/text8192.txt"};
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    for (const char* file : files) {
        ASSERT_TRUE(c.send(std::string("GET ") + file +
                           " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n"));
        Response r = c.read();
        ASSERT_TRUE(r.ok) << file;
        EXPECT_EQ(r.field("content-encoding"), "gzip") << file;
        EXPECT_EQ(r.field("Content-Length"), std::to_string(r.body.size())) << file;
        // Compared inside EXPECT_TRUE and not with EXPECT_EQ, so that a mismatch prints the file's
        // name and not megabytes of content.
        EXPECT_TRUE(gunzip(r.body) == readFile(root_ + file)) << file;
        // The HEAD has to announce the same compressed length as the GET before it. Its answer
        // carries no body, so the next GET of the loop would stumble over any bytes sent behind
        // the head.
        ASSERT_TRUE(c.send(std::string("HEAD ") + file +
                           " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n"));
        Response head = c.read(true);
        EXPECT_EQ(head.headWithoutDate(), r.headWithoutDate()) << file;
    }
    // All of them asked for at once on another connection: the answers in order.
    RawClient piped(port_);
    std::string all;
    for (const char* file : files)
        all += std::string("GET ") + file +
               " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n";
    ASSERT_TRUE(piped.send(all));
    for (const char* file : files) {
        Response r = piped.read();
        ASSERT_TRUE(r.ok) << file;
        EXPECT_TRUE(gunzip(r.body) == readFile(root_ + file)) << file;
    }
}

TEST_F(HttpServer, NotFoundPageIsExactAndEscapesTheUrl) {
    // The escapes decode to '<', '>', '&' and a double quote, and the single quotes are sent as
    // they are. The page shows the decoded URL, so each of the five has to appear as an entity:
    // %3C comes back as &lt; and never as a tag.
    Response r = get("GET /nope%3Cscript%3Ealert('x')%26%22.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string body =
        page(404, kNotFound, "URL: /nope&lt;script&gt;alert(&#39;x&#39;)&amp;&quot;.txt");
    EXPECT_EQ(r.headWithoutDate(), "HTTP/1.1 404 Not Found\r\nServer: vo-test\r\nContent-Length: " +
                                       std::to_string(body.size()) +
                                       "\r\nContent-Type: text/html\r\nDate: *\r\n\r\n");
    EXPECT_EQ(r.body, body);
}

TEST_F(HttpServer, PathRules) {
    // An empty body means that only the status line is checked. Some rows are less obvious: %23
    // decodes to '#', and the name ends there, so page.html is served; "/docs/../a.txt" is refused
    // although the file it leads to exists; "/a.txt/x" treats a file as a folder; a FIFO and a
    // socket exist but are no files to serve, while links to a file and to a folder are followed.
    struct Case {
        const char* url;
        const char* statusLine;
        std::string body;
    } cases[] = {
        {"/", "HTTP/1.1 200 OK", "<html>root index</html>\n"},
        {"/docs", "HTTP/1.1 200 OK", "docs index\n"},
        {"/docs/", "HTTP/1.1 200 OK", "docs index\n"},
        {"/page.html%23top", "HTTP/1.1 200 OK", "<p>page</p>\n"},
        {"/docs/../a.txt", "HTTP/1.1 404 Not Found", ""},
        {"/a.txt/x", "HTTP/1.1 404 Not Found", ""},
        {"/fifo.txt", "HTTP/1.1 404 Not Found", ""},
        {"/socket.txt", "HTTP/1.1 404 Not Found", ""},
        {"/link.txt", "HTTP/1.1 200 OK", "hello world\n"},
        {"/docs-link/", "HTTP/1.1 200 OK", "docs index\n"},
        {"/long-name-"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         ".txt",
         "HTTP/1.1 404 Not Found", ""},
        {"/app/", "HTTP/1.1 200 OK", "app index\n"},
        {"/app/img/a.png", "HTTP/1.1 200 OK", "app png"},
    };
    for (const Case& c : cases) {
        Response r = get(std::string("GET ") + c.url + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(r.statusLine, c.statusLine) << c.url;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.url;
        }
    }
}

// The registered site is "/app", and without the slash at the end relative links of its page would
// resolve against the parent. The new address is put together from the request's Host, port
// included. An HTTP/1.0 request without Host gives nothing to build it from, so the answer is 406.
TEST_F(HttpServer, SiteWithoutSlashIsRedirected) {
    Response r = get("GET /app HTTP/1.1\r\nHost: h.example:81\r\n\r\n");
    EXPECT_EQ(r.headWithoutDate(), "HTTP/1.1 302 Found\r\nServer: vo-test\r\n"
                                   "location: http://h.example:81/app/\r\n"
                                   "Transfer-Encoding: chunked\r\nDate: *\r\n\r\n");
    // The redirect is sent chunked and not with a length, so the body is just the last chunk,
    // which reads as empty.
    EXPECT_EQ(r.body, "");
    r = get("GET /app HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 406 Not Acceptable");
}

TEST_F(HttpServer, KeepAliveAndHttp10) {
    RawClient c(port_);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        Response r = c.read();
        EXPECT_FALSE(r.has("Connection"));
        EXPECT_EQ(r.body, "hello world\n");
    }
    // HTTP/1.0 closes after one answer unless the client asks for keep-alive, and the server says
    // so with "Connection: close". HTTP/1.1 is the other way round, as the loop above shows with
    // its three requests.
    RawClient old(port_);
    ASSERT_TRUE(old.send("GET /a.txt HTTP/1.0\r\n\r\n"));
    Response r = old.read();
    EXPECT_EQ(r.field("Connection"), "close");
    EXPECT_EQ(r.lines[1], "Connection: close");
    EXPECT_EQ(r.body, "hello world\n");
    // The answer that says "Connection: close" is the connection's last.
    EXPECT_TRUE(old.closedByPeer());
    RawClient oldKept(port_);
    ASSERT_TRUE(oldKept.send("GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    r = oldKept.read();
    EXPECT_FALSE(r.has("Connection"));
    EXPECT_TRUE(oldKept.quietFor(300));
    // A second request on the same connection proves that it was kept open, not merely slow to
    // close.
    ASSERT_TRUE(oldKept.send("GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(oldKept.read().body, "hello world\n");

    // "Connection: close" on every kind of answer: a file, a page of the layer,
    // the application's answer; a pipelined request behind it is not answered.
    const std::string requests[] = {
        "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /large.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /missing.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "POST /ajax HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi",
        "POST /ajax HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi",
    };
    // Each request is sent in one piece with another GET behind it. Reading until the close must
    // then give nothing: the second request may already lie in the server's buffer, and it must be
    // dropped with the connection.
    for (const std::string& request : requests) {
        RawClient c(port_);
        ASSERT_TRUE(c.send(request + "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        Response answer = c.read();
        EXPECT_TRUE(answer.ok) << request;
        EXPECT_EQ(answer.field("Connection"), "close") << request;
        // Starts as false so that a reader which stops for another reason, such as its bound, is
        // not taken for the end of the connection.
        bool closed = false;
        EXPECT_EQ(c.readUntilClose(&closed), "") << request;
        EXPECT_TRUE(closed) << request;
    }

    // num_connects counts the connections that curl opened for one transfer: 1 for the first URL
    // and 0 for the second, which used the same connection again.
    std::string out = curl("-o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " +
                           base_ + "/a.txt " + base_ + "/large.bin");
    EXPECT_EQ(out, "200 1\n200 0\n");
    // curl, told by the answers that the connection ends, connects anew.
    for (const char* option : {"-H 'Connection: close'", "-0"}) {
        out = curl(std::string(option) +
                   " -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " + base_ +
                   "/a.txt " + base_ + "/ajax");
        EXPECT_EQ(out, "200 1\n200 1\n") << option;
    }
}

TEST_F(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    RawClient c(port_);
    // All five requests go out in one send. The POST's body "ping" touches the next "GET", so only
    // its Content-Length of 4 tells the server where that request starts. The file of 3 MiB in
    // second place makes the later answers wait for a long body.
    ASSERT_TRUE(c.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
                       "POST /ajax HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                       "Content-Length: 4\r\n\r\nping"
                       "GET /docs/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.read().body, "hello world\n");
    Response large = c.read();
    EXPECT_TRUE(large.body == readFile(root_ + "/large.bin")) << large.body.size();
    EXPECT_EQ(c.read().statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(c.read().body, "echo POST /ajax\nping");
    EXPECT_EQ(c.read().body, "docs index\n");
}

// Large answers go out in several pieces at a time: on parallel connections,
// each with plain and compressed large files pipelined behind each other, every
// body arrives whole and in its own answer's place.
TEST_F(HttpServer, LargeFilesOnParallelConnectionsArriveWholeAndInOrder) {
    const std::string large = readFile(root_ + "/large.bin");
    const std::string hex = readFile(root_ + "/hex.txt");
    const std::string gzipGet =
        "GET /hex.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n";
    // Four connections at the same time, with four answers on each: plain large, compressed large,
    // the same file plain, and a small file that shows whether the stream is still in step.
    constexpr int kConnections = 4;
    // The threads only record and the main thread checks after the join, because a fatal assertion
    // inside a thread's lambda would leave just the lambda. The vector has its full size before
    // the first thread starts, so it never moves, and each thread writes to its own element.
    struct Outcome {
        bool sent = false;
        std::vector<Response> answers;
    };
    std::vector<Outcome> outcomes(kConnections);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        // i is captured by value, since the loop goes on changing it while the threads run. The
        // references to the vector and the request text hold because both outlive the join below.
        clients.emplace_back([&, i] {
            RawClient c(port_);
            outcomes[i].sent = c.send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n" + gzipGet +
                                      "GET /hex.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
            for (int k = 0; k < 4; ++k)
                outcomes[i].answers.push_back(c.read());
        });
    }
    for (std::thread& t : clients)
        t.join();
    for (int i = 0; i < kConnections; ++i) {
        const Outcome& o = outcomes[i];
        ASSERT_TRUE(o.sent) << i;
        ASSERT_EQ(o.answers.size(), 4u);
        for (const Response& r : o.answers)
            ASSERT_TRUE(r.ok) << i;
        EXPECT_TRUE(o.answers[0].body == large) << i << ": " << o.answers[0].body.size();
        EXPECT_EQ(o.answers[1].field("content-encoding"), "gzip") << i;
        // The file carries 786435 random bytes in its digits, and gzip cannot get below what they
        // hold, so the compressed body is certain to exceed this bound. It makes sure that the
        // test really covers a compressed answer in several pieces.
        EXPECT_GT(o.answers[1].body.size(), 512u * 1024) << i;
        EXPECT_TRUE(gunzip(o.answers[1].body) == hex) << i;
        EXPECT_FALSE(o.answers[2].has("content-encoding")) << i;
        EXPECT_TRUE(o.answers[2].body == hex) << i << ": " << o.answers[2].body.size();
        EXPECT_EQ(o.answers[3].body, "hello world\n") << i;
    }
}

TEST_F(HttpServer, HeadAnswersTheHeadOfGet) {
    RawClient c(port_);
    ASSERT_TRUE(c.send("HEAD /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = c.read(true);
    // 3145745, the size of the file, although no body follows. The reader is told so by
    // read(true); otherwise it would wait for 3 MiB.
    EXPECT_EQ(r.field("Content-Length"), std::to_string(3 * 1024 * 1024 + 17));
    ASSERT_TRUE(c.send("HEAD /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
    r = c.read(true);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
    // The error page is measured for a HEAD too, and its length is announced without the page
    // being sent.
    EXPECT_NE(r.field("Content-Length"), "0");
    ASSERT_TRUE(c.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.read().body, "hello world\n"); // no body bytes came before it
    EXPECT_EQ(curl("-I -o /dev/null -w '%{http_code} %{size_download}' " + base_ + "/big.txt"),
              "200 0");

    // The same compression decision and the same head as the GET of the same
    // file, compressed or plain; no body follows.
    const std::string both = "Accept-Encoding: gzip, deflate\r\n";
    // Each entry is a request without its method and without the blank line at the end, so the
    // same text can be sent once as a GET and once as a HEAD. The three entries are compressed,
    // plain for lack of an offer, and plain because the file is too small.
    const std::string asks[] = {"/text8192.txt HTTP/1.1\r\nHost: x\r\n" + both,
                                "/text8192.txt HTTP/1.1\r\nHost: x\r\n",
                                "/text8191.txt HTTP/1.1\r\nHost: x\r\n" + both};
    for (const std::string& asked : asks) {
        // If the send fails the answer stays empty, and the comparisons below report it without
        // waiting for an answer that cannot come.
        Response get = c.send("GET " + asked + "\r\n") ? c.read() : Response{};
        ASSERT_TRUE(c.send("HEAD " + asked + "\r\n"));
        Response head = c.read(true);
        EXPECT_EQ(head.headWithoutDate(), get.headWithoutDate()) << asked;
        EXPECT_EQ(head.field("Content-Length"), std::to_string(get.body.size())) << asked;
    }
    ASSERT_TRUE(c.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.read().body, "hello world\n");
}

TEST_F(HttpServer, RequestWithoutASiteFallsBackOnItsReferer) {
    // "*" begins with no '/', so no site has it and the "Referer" decides.
    writeFile(root_ + "/*", "star\n");
    struct Case {
        std::string referer;
        std::string statusLine;
        std::string detail; // the page's detailed message, or the file's body
    };
    const Case cases[] = {
        {"", "HTTP/1.1 404 Not Found", "URL: *"},
        {"nohost", "HTTP/1.1 406 Not Acceptable", "HTTP error, malformed referrer: nohost"},
        {"http://h", "HTTP/1.1 406 Not Acceptable", "HTTP error, malformed referrer: http://h"},
        // The site /app: "/app*" names nothing behind the site, so its default page.
        {"http://h/app/index.html", "HTTP/1.1 200 OK", "app index\n"},
        // The site "/": "/*" is the file "*".
        {"http://h/q?x=1", "HTTP/1.1 200 OK", "star\n"},
    };
    for (const auto& c : cases) {
        // An empty referer leaves the field out altogether; it does not send one without a value.
        std::string fields = c.referer.empty() ? "" : "Referer: " + c.referer + "\r\n";
        Response r = get("GET * HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
        ASSERT_TRUE(r.ok) << c.referer;
        EXPECT_EQ(r.statusLine, c.statusLine) << c.referer;
        if (c.statusLine == "HTTP/1.1 200 OK") {
            EXPECT_EQ(r.body, c.detail) << c.referer;
        } else {
            // The text around the detail is searched along with it, so the detail must match as a
            // whole. A longer URL that merely begins with "*" would not pass.
            EXPECT_NE(r.body.find("<b>detailed message: </b>&nbsp;" + c.detail + "<hr/>"),
                      std::string::npos)
                << c.referer << ": " << r.body;
        }
    }
}

TEST_F(HttpServer, HeadToTheApplicationGetsItsHeadAlone) {
    // The application answers a HEAD as it answers a GET; the layer sends the
    // head only. Each HEAD is followed on the same connection by a GET whose
    // answer must start right behind the head (a stray body byte would not).
    struct Case {
        const char* name;
        std::string extra;
        // "16" is the length of "echo HEAD /ajax" with its line feed: 4 + 1 + 4 + 1 + 5 + 1. The
        // other value, which begins with a control character, is what field() returns for an
        // absent field, so comparing with it checks that the answer does not have the field.
        std::string lengthField;
        std::string encodingField;
    };
    const Case cases[] = {
        {"plain", "", "16", "\x01(none)"},
        {"chunked", "X-Chunked: 1\r\n", "\x01(none)", "chunked"},
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        // Both requests go out together, so the answer to the GET follows the head at once and no
        // pause can hide stray bytes between them.
        ASSERT_TRUE(client.send("HEAD /ajax HTTP/1.1\r\nHost: x\r\n" + c.extra +
                                "\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        Response head = client.read(true);
        ASSERT_TRUE(head.ok) << c.name;
        EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK") << c.name;
        EXPECT_EQ(head.field("Content-Length"), c.lengthField) << c.name;
        EXPECT_EQ(head.field("Transfer-Encoding"), c.encodingField) << c.name;
        Response next = client.read();
        ASSERT_TRUE(next.ok) << c.name;
        EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK") << c.name;
        EXPECT_EQ(next.body, "hello world\n") << c.name;
        EXPECT_TRUE(client.quietFor(100)) << c.name;
    }
    // A chunked GET still carries its body and its last chunk.
    RawClient client(port_);
    ASSERT_TRUE(client.send("GET /ajax HTTP/1.1\r\nHost: x\r\nX-Chunked: 1\r\n\r\n"));
    Response r = client.read();
    EXPECT_EQ(r.field("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, "echo GET /ajax\n");
}

TEST_F(HttpServer, EmptyBodiesCarryContentLengthZero) {
    Response r = get("GET /empty.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    // The zero has to be written out. Without a length a client on a kept connection could not
    // tell that the answer is over and would wait for more.
    EXPECT_EQ(r.field("Content-Length"), "0");
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{size_download}' " + base_ + "/empty.txt"),
              "200 0");
}

TEST_F(HttpServer, UnknownMethodGets501AndBadHeaderGets400ThenClose) {
    RawClient c(port_);
    // The method is unknown but the request is well formed, so the server knows where it ends and
    // can go on with the connection. The word "HHTP" below is the server's own spelling and must
    // stay that way here.
    ASSERT_TRUE(c.send("PATCH /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = c.read();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 501 Not Implemented");
    EXPECT_NE(r.body.find("Unknown HHTP method: PATCH"), std::string::npos);
    // The connection reads on.
    ASSERT_TRUE(c.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.read().body, "hello world\n");

    RawClient bad(port_);
    // A line without a colon breaks the parsing of the head. Where the next request would start is
    // then unknown, so the answer is the connection's last, and it says so with "Connection:
    // close".
    ASSERT_TRUE(bad.send("GET /a.txt HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n"));
    r = bad.read();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.field("Connection"), "close");
    EXPECT_NE(r.body.find("parse error"), std::string::npos);
    EXPECT_TRUE(bad.closedByPeer());

    // A blank before the colon: the body's length would be taken from a field
    // that the layer does not see under that name.
    RawClient blank(port_);
    // Had the field been skipped silently, the request would count as one without a body, while
    // another reader of the same bytes might take the 5 seriously and see the second request begin
    // elsewhere. The refusal together with the close rules out both readings.
    ASSERT_TRUE(blank.send("POST /ajax HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\n"
                           "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    r = blank.read();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_NE(r.body.find("LPHP_FIELD_NAME_EMPTY_FRAGMENT"), std::string::npos) << r.body;
    EXPECT_TRUE(blank.closedByPeer());
}

TEST_F(HttpServer, DownloadParameter) {
    Response r = get("GET /a.txt?download=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string tag = weakTag(root_ + "/a.txt", "text/plain");
    // The eight fields listed below, then Last-Modified and Date. Asserted first, because the loop
    // indexes the lines without a check of its own.
    ASSERT_GE(r.lines.size(), 10u);
    std::vector<std::string> expected = {
        "Server: vo-test",
        "Content-Length: 12",
        "Cache-Control: private",
        "Content-Description: File Transfer",
        "Content-Disposition: attachment; filename=a.txt",
        "Content-Transfer-Encoding: binary",
        "Content-Type: application/octet-stream",
        "ETag: " + tag,
    };
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(r.lines[i], expected[i]);
    EXPECT_EQ(r.body, "hello world\n");
    // Only the value "1" asks for a download. With "yes" the file goes out under its own type and
    // without a disposition.
    r = get("GET /a.txt?download=yes HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.field("Content-Type"), "text/plain");
    EXPECT_FALSE(r.has("Content-Disposition"));
}

TEST_F(HttpServer, PreflightHeads) {
    const std::string tail = "Date: *\r\n\r\n";
    // Without Access-Control-Request-Headers the answer lists a fixed set of fields, and the Host
    // comes back as it was sent. A 204 has no body, which is why no length is expected here.
    Response r = get("OPTIONS /ajax HTTP/1.1\r\nHost: h:1\r\nOrigin: http://o\r\n\r\n");
    EXPECT_EQ(r.headWithoutDate(),
              "HTTP/1.1 204 No Content\r\nServer: vo-test\r\n"
              "Access-Control-Allow-Headers: content-type, x-requested-with, origin, accept\r\n"
              "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
              "Access-Control-Allow-Origin: *\r\nAccess-Control-Max-Age: 600\r\n"
              "Host: h:1\r\nVary: Accept-Encoding, Origin\r\n" +
                  tail);

    RawClient c(port_);
    ASSERT_TRUE(c.send("OPTIONS /ajax HTTP/1.1\r\nHost: h:1\r\nOrigin: http://o\r\n"
                       "Access-Control-Request-Headers: x-custom, content-type\r\n\r\n"));
    r = c.read();
    // With the request field present, its value replaces the fixed list, in the client's order and
    // spelling.
    EXPECT_EQ(r.field("Access-Control-Allow-Headers"), "x-custom, content-type");
    // The lines of a repeated field make one list.
    ASSERT_TRUE(c.send("OPTIONS /ajax HTTP/1.1\r\nHost: h:1\r\nOrigin: http://o\r\n"
                       "Access-Control-Request-Headers: x-a\r\n"
                       "Access-Control-Request-Headers: x-b, x-c\r\n\r\n"));
    r = c.read();
    EXPECT_EQ(r.field("Access-Control-Allow-Headers"), "x-a, x-b, x-c");
    // After the preflight the connection serves the dynamic request.
    ASSERT_TRUE(c.send("POST /ajax HTTP/1.1\r\nHost: h\r\nOrigin: http://o\r\n"
                       "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
    r = c.read();
    EXPECT_EQ(r.body, "echo POST /ajax\n{}");
    EXPECT_EQ(r.field("Access-Control-Allow-Origin"), "*");

    RawClient noOrigin(port_);
    // A preflight without an Origin, or without a Host, gets no answer: the connection just ends.
    // The second one is sent as HTTP/1.0, where leaving out the Host is allowed, so its absence
    // alone does not make the head malformed.
    ASSERT_TRUE(noOrigin.send("OPTIONS /ajax HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(noOrigin.closedByPeer());
    RawClient noHost(port_);
    ASSERT_TRUE(noHost.send("OPTIONS /ajax HTTP/1.0\r\nOrigin: http://o\r\n\r\n"));
    EXPECT_TRUE(noHost.closedByPeer());
}

// The preflight wrote the Host back as it came ("a\xff\xfe<b>" came back as
// sent), and so did the redirect to a folder. A Host that no host can be is
// answered 400 on every route, the connection ends and the value is written
// nowhere; every form that a host may take is still served.
TEST_F(HttpServer, AHostThatNoHostCanBeIsRefusedAndNeverEchoed) {
    // Three ways in which a Host is used: written back by the preflight, not used at all for a
    // file, and built into the redirect's address. The texts stop before the Host and the blank
    // line, which the loops append.
    const std::vector<std::string> routes{
        "OPTIONS /ajax HTTP/1.1\r\nOrigin: http://o\r\n",
        "GET /a.txt HTTP/1.1\r\n",
        "GET /app HTTP/1.1\r\n",
    };
    struct Case {
        const char* what;
        std::string heads;
        std::string echo; // what must not come back
    };
    // Each row breaks one rule of the host syntax. The names are short and unusual, such as "qq"
    // and "zz", so that finding them in an answer can only mean that the value was copied there.
    // In the last row either host alone would be fine; it is the repetition that is refused.
    const std::vector<Case> refused{
        {"bytes beyond ASCII and markup", "Host: a\xff\xfe<b>\r\n", "\xff\xfe<b>"},
        {"a space", "Host: qq zz\r\n", "qq zz"},
        {"a path", "Host: qq/zz\r\n", "qq/zz"},
        {"a quote", "Host: qq\"zz\r\n", "qq\"zz"},
        {"a second colon", "Host: qq:1:2\r\n", "qq:1:2"},
        {"a port with letters", "Host: qq:8a\r\n", "qq:8a"},
        {"a bracket left open", "Host: [::1\r\n", "[::1"},
        {"markup in an IP literal", "Host: [::1<zz>]\r\n", "<zz>"},
        {"a broken escape", "Host: qq%4g\r\n", "qq%4g"},
        {"two hosts", "Host: qq\r\nHost: zz\r\n", "Host: zz"},
    };
    for (const std::string& route : routes) {
        for (const Case& c : refused) {
            SCOPED_TRACE(route + c.what);
            RawClient client(port_);
            ASSERT_TRUE(client.send(route + c.heads + "\r\n"));
            Response r = client.read();
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.status(), 400);
            // The head and the body are searched together, as the value could return in a field as
            // well as in the error page.
            EXPECT_EQ((r.head + r.body).find(c.echo), std::string::npos) << r.head << r.body;
            if (r.status() != 400)
                continue; // an answered request keeps its connection
            EXPECT_EQ(r.field("Connection"), "close");
            EXPECT_TRUE(client.closedByPeer());
        }
    }
    // The accepted forms: a name with and without a port, IPv4, a bracketed IPv6 address, the
    // bracketed form for future versions, and a name with all sorts of permitted punctuation, a
    // valid escape and a colon without a port behind it. All of them must come back unchanged.
    for (const std::string host :
         {"h", "h:1", "127.0.0.1:8080", "[::1]:80", "[v1.a:b]", "a-b.c_d~!$&'()*+,;=%41:"}) {
        SCOPED_TRACE(host);
        Response r = get(routes[0] + "Host: " + host + "\r\n\r\n");
        EXPECT_EQ(r.status(), 204);
        EXPECT_EQ(r.field("Host"), host);
        r = get("GET /app HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(r.status(), 302);
        EXPECT_EQ(r.field("Location"), "http://" + host + "/app/");
    }
}

TEST_F(HttpServer, SlicedUpload) {
    const std::string upload = "X-REQUESTED-UPLOAD: XMLHttpUpload\r\n"
                               "Content-Type: application/octet-stream\r\n";
    // Builds one slice as a request of its own. The first slice of a file brings file-name,
    // file-size and slices in its extra fields; the later ones bring none, because the upload
    // belongs to the connection. They therefore have to be sent over the same RawClient.
    auto slice = [&](const std::string& extra, const std::string& body) {
        return "POST /up HTTP/1.1\r\nHost: x\r\n" + upload + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    RawClient c(port_);
    // 10 bytes in three slices of 4, 4 and 2. The percentage counts slices and not bytes: after
    // the first it is 33, one of three rounded down, although 4 of 10 bytes have arrived. Status 0
    // means that more is expected, and 9 that the upload is complete.
    ASSERT_TRUE(c.send(slice("file-name: ten.bin\r\nfile-size: 10\r\nslices: 3\r\n", "abcd")));
    Response r = c.read();
    EXPECT_EQ(r.headWithoutDate(), "HTTP/1.1 200 Unknow status\r\nServer: vo-test\r\n"
                                   "Content-Length: " +
                                       std::to_string(r.body.size()) + "\r\nDate: *\r\n\r\n");
    EXPECT_EQ(
        r.body,
        "{status:0, filename:'ten.bin', slice:1, slices:3, percentage:33, bytes:4, filesize:10}");
    ASSERT_TRUE(c.send(slice("", "efgh")));
    EXPECT_EQ(
        c.read().body,
        "{status:0, filename:'ten.bin', slice:2, slices:3, percentage:66, bytes:8, filesize:10}");
    ASSERT_TRUE(c.send(slice("", "ij")));
    EXPECT_EQ(c.read().body, "{status:9, filename:'ten.bin', slice:3, slices:3, percentage:100, "
                             "bytes:10, filesize:10}");
    EXPECT_EQ(readFile(root_ + "/upload/ten.bin"), "abcdefghij");

    // A new file name while an upload is in progress starts a new upload.
    ASSERT_TRUE(c.send(slice("file-name: one.bin\r\nfile-size: 4\r\nslices: 2\r\n", "12")));
    EXPECT_NE(c.read().body.find("status:0"), std::string::npos);
    ASSERT_TRUE(c.send(slice("file-name: two.bin\r\nfile-size: 2\r\nslices: 1\r\n", "xy")));
    EXPECT_NE(c.read().body.find("status:9, filename:'two.bin'"), std::string::npos);
    EXPECT_EQ(readFile(root_ + "/upload/one.bin"), "12");
    EXPECT_EQ(readFile(root_ + "/upload/two.bin"), "xy");

    // The fields of a first slice that must be refused, and the exact answer. One row at a time a
    // field is missing, is not a decimal number or has a value that cannot be: no slices, a size
    // of "4x", a count of -2, or a folder that does not exist.
    struct Bad {
        std::string fields;
        std::string answer;
    } bad[] = {
        {"file-name: z0.bin\r\nfile-size: 4\r\nslices: 0\r\n",
         "{status:1, message:'error the file must have at least one slice, file z0.bin'}"},
        {"file-name: z1.bin\r\nslices: 1\r\n",
         "{status:1, message:'error the parameter file size is missing, file z1.bin'}"},
        {"file-name: z2.bin\r\nfile-size: 4\r\n",
         "{status:1, message:'error the parameter slices is missing, file z2.bin'}"},
        {"file-name: z3.bin\r\nfile-size: 4x\r\nslices: 1\r\n",
         "{status:1, message:'error the parameter file size is not a decimal number, file "
         "z3.bin'}"},
        {"file-name: z4.bin\r\nfile-size: 4\r\nslices: -2\r\n",
         "{status:1, message:'error the parameter slices is not a decimal number, file z4.bin'}"},
        {"file-size: 4\r\nslices: 1\r\n",
         "{status:1, message:'error the parameter file name is missing'}"},
        {"file-name: nodir/z5.bin\r\nfile-size: 4\r\nslices: 1\r\n",
         "{status:1, message:'error opening file nodir/z5.bin'}"},
    };
    for (const Bad& b : bad) {
        // A new connection for each row, since a refused or half finished upload could otherwise
        // influence the next.
        RawClient u(port_);
        ASSERT_TRUE(u.send(slice(b.fields, "data")));
        EXPECT_EQ(u.read().body, b.answer) << b.fields;
    }
    // The fields are checked before the file is opened, so a refusal leaves not even an empty file
    // behind.
    for (const char* name : {"z0.bin", "z1.bin", "z2.bin", "z3.bin", "z4.bin"})
        EXPECT_NE(::access((root_ + "/upload/" + name).c_str(), F_OK), 0) << name;

    RawClient dots(port_);
    // A name with ".." is not answered with an upload message but with the ordinary 404. Had it
    // been followed, the file would have appeared in the root, one level above the upload folder,
    // and that is where the next check looks.
    ASSERT_TRUE(
        dots.send(slice("file-name: ../evil.bin\r\nfile-size: 4\r\nslices: 1\r\n", "data")));
    EXPECT_EQ(dots.read().statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_NE(::access((root_ + "/evil.bin").c_str(), F_OK), 0);

    // curl as the client.
    std::string answer = curl("-H 'X-REQUESTED-UPLOAD: XMLHttpUpload' -H 'file-name: c.bin' "
                              "-H 'file-size: 3' -H 'slices: 1' -H 'Content-Type: "
                              "application/octet-stream' --data-binary abc " +
                              base_ + "/up");
    EXPECT_EQ(
        answer,
        "{status:9, filename:'c.bin', slice:1, slices:1, percentage:100, bytes:3, filesize:3}");
    EXPECT_EQ(readFile(root_ + "/upload/c.bin"), "abc");
}

// Uploads within bounds: the announced size across the slices of one
// connection, one file, and the whole upload folder. What is refused is
// answered 413 with the reason, leaves no file and keeps the connection.
TEST_F(HttpServer, OversizedUploadsAreRefusedWith413) {
    // The limits are options of the process, so this test runs its own server. Its root is its own
    // as well, because the limit on the folder counts the files in it and those of other tests
    // would use up the room.
    const std::string top = vo_test::make_temp_dir("vo_lp_http_bounds_");
    ASSERT_FALSE(top.empty());
    const std::string root = top + "/www";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/upload").c_str(), 0700), 0);
    vo_test::ChildProcess server;
    // At most 1000 bytes in one file and 3000 in the whole folder. The numbers in the blocks below
    // are chosen around these two.
    ASSERT_TRUE(server.start(std::string(std::getenv("VO_TEST_BIN_DIR")) + "/lp_http_server",
                             {root, types_, "--upload-limits", "1000", "3000"}));
    const std::string line = server.read_line(kTimeoutSeconds * 1000);
    ASSERT_EQ(line.rfind("port ", 0), 0u) << "the server did not report its port: " << line;
    const int port = std::atoi(line.c_str() + 5);

    auto slice = [](const std::string& fields, const std::string& body) {
        return "POST /up HTTP/1.1\r\nHost: x\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\n" + fields +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // The fields that only a first slice has; the following slices pass an empty string in their
    // place.
    auto first = [](const std::string& name, size_t size, int slices) {
        return "file-name: " + name + "\r\nfile-size: " + std::to_string(size) +
               "\r\nslices: " + std::to_string(slices) + "\r\n";
    };
    auto there = [&](const std::string& name) {
        return ::access((root + "/upload/" + name).c_str(), F_OK) == 0;
    };
    const std::string tooLarge = "HTTP/1.1 413 Payload Too Large";

    {
        // 5 MB announced as 10 bytes.
        RawClient c(port);
        // The body is 5242880 bytes long and is measured against the 10 it announced. The whole
        // request still gets its answer, so the server deals with the body before it refuses.
        ASSERT_TRUE(c.send(slice(first("ten.bin", 10, 1), std::string(5 * 1024 * 1024, 'x'))));
        Response r = c.read();
        EXPECT_EQ(r.statusLine, tooLarge);
        EXPECT_EQ(r.body, "{status:1, message:'error the slices exceed the file size, file "
                          "ten.bin, bytes received: 5242880, file size: 10'}");
        EXPECT_FALSE(there("ten.bin"));
    }
    {
        // Five slices on one connection, past the announced size at the third.
        RawClient c(port);
        // Five slices of 400 bytes against an announced 1000. After two there are 800 and the
        // upload goes on; the third would make 1200 and is refused. What the first two had written
        // is removed with it.
        ASSERT_TRUE(c.send(slice(first("five.bin", 1000, 5), std::string(400, 'a'))));
        EXPECT_NE(c.read().body.find("{status:0,"), std::string::npos);
        ASSERT_TRUE(c.send(slice("", std::string(400, 'b'))));
        EXPECT_NE(c.read().body.find("{status:0,"), std::string::npos);
        ASSERT_TRUE(c.send(slice("", std::string(400, 'c'))));
        Response r = c.read();
        EXPECT_EQ(r.statusLine, tooLarge);
        EXPECT_EQ(r.body, "{status:1, message:'error the slices exceed the file size, file "
                          "five.bin, bytes received: 1200, file size: 1000'}");
        EXPECT_FALSE(there("five.bin"));
        // The slices that follow start nothing, and the connection goes on.
        ASSERT_TRUE(c.send(slice("", std::string(400, 'd'))));
        r = c.read();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 Unknow status");
        EXPECT_EQ(r.body, "{status:1, message:'error the parameter file name is missing'}");
        ASSERT_TRUE(c.send(slice(first("next.bin", 4, 1), "next")));
        EXPECT_NE(c.read().body.find("{status:9,"), std::string::npos);
        EXPECT_EQ(readFile(root + "/upload/next.bin"), "next");
    }
    {
        // Announced larger than a file may be.
        RawClient c(port);
        // The announcement alone is enough: 1001 is one more than a file may have, and the single
        // byte that came with it does not matter.
        ASSERT_TRUE(c.send(slice(first("huge.bin", 1001, 1), "x")));
        Response r = c.read();
        EXPECT_EQ(r.statusLine, tooLarge);
        EXPECT_EQ(r.body, "{status:1, message:'error the file size 1001 is over the limit of "
                          "1000 bytes, file huge.bin'}");
        EXPECT_FALSE(there("huge.bin"));
    }
    // The folder fills up: 4 + 3 x 998 bytes of 3000, and 3 more do not fit.
    for (const char* name : {"f1.bin", "f2.bin", "f3.bin"}) {
        // next.bin from above holds 4 bytes and these add 2994, which makes 2998 of 3000. Three
        // more would be 3001. The sum works out only because the refused uploads left nothing in
        // the folder.
        RawClient c(port);
        ASSERT_TRUE(c.send(slice(first(name, 998, 1), std::string(998, 'f'))));
        EXPECT_NE(c.read().body.find("{status:9,"), std::string::npos) << name;
    }
    const std::string answer = curl("-w ' %{http_code}' -H 'X-REQUESTED-UPLOAD: XMLHttpUpload' "
                                    "-H 'file-name: f4.bin' -H 'file-size: 3' -H 'slices: 1' "
                                    "-H 'Content-Type: application/octet-stream' --data-binary xyz "
                                    "http://127.0.0.1:" +
                                    std::to_string(port) + "/up");
    EXPECT_EQ(answer, "{status:1, message:'error the upload folder is full (limit 3000 bytes), "
                      "file f4.bin'} 413");
    EXPECT_FALSE(there("f4.bin"));

    server.close_input();
    EXPECT_NE(server.wait_exit(kTimeoutSeconds * 1000), -1);
    vo_test::remove_tree(top);
}

// A page that a browser uploads is handed back as a download and never
// runs as a page of the server's origin; the upload answers echo the file
// name as text that no page can take for markup or code.
TEST_F(HttpServer, UploadedFilesComeBackAsDownloadsAndTheirNamesAsText) {
    auto slice = [&](const std::string& name, const std::string& body) {
        return "POST /up HTTP/1.1\r\nHost: x\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\n"
               "Content-Type: application/octet-stream\r\nfile-name: " +
               name + "\r\nfile-size: " + std::to_string(body.size()) +
               "\r\nslices: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    // Serves as the content of the uploaded pages. If a browser ran it as a page of this server,
    // it would change the title.
    const std::string script = "<script>document.title='owned'</script>";
    // The name holds the characters that matter in markup and in a quoted script string: both
    // quotes, angle brackets, an ampersand and a backslash. None of them is a slash, so it is
    // still a plain file name.
    const std::string evil = "a'<img src=x onerror=alert(1)>\"&\\b.html";
    const std::string shown =
        "a\\u0027\\u003cimg src=x onerror=alert(1)\\u003e\\u0022\\u0026\\u005cb.html";
    RawClient c(port_);
    ASSERT_TRUE(c.send(slice(evil, script)));
    EXPECT_EQ(c.read().body, "{status:9, filename:'" + shown +
                                 "', slice:1, slices:1, "
                                 "percentage:100, bytes:" +
                                 std::to_string(script.size()) +
                                 ", filesize:" + std::to_string(script.size()) + "}");
    // Only the answer is escaped. On disk the file has the name exactly as it was sent.
    EXPECT_EQ(readFile(root_ + "/upload/" + evil), script);
    // The refusals echo the name the same way.
    ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: x\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\n"
                       "file-name: q'<.bin\r\nslices: 1\r\nContent-Length: 1\r\n\r\nz"));
    EXPECT_EQ(c.read().body, "{status:1, message:'error the parameter file size is missing, file "
                             "q\\u0027\\u003c.bin'}");

    ASSERT_TRUE(c.send(slice("page.html", script)));
    EXPECT_NE(c.read().body.find("status:9"), std::string::npos);
    ::mkdir((root_ + "/upload/deeper").c_str(), 0755);
    // Written straight to the disk and not uploaded, and yet a download below: the place of a file
    // decides, not the way it got there.
    writeFile(root_ + "/upload/deeper/p.html", script);
    // Every way of naming a file of the upload folder.
    for (const char* url : {"/upload/page.html", "/./upload/page.html", "//upload/page.html",
                            "/upload/deeper/p.html", "/upload//page.html"}) {
        SCOPED_TRACE(url);
        Response r = get(std::string("GET ") + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.field("Content-Disposition"), "attachment");
        EXPECT_EQ(r.field("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.body, script);
    }
    // The download parameter keeps its own disposition, with the file's name.
    Response r = get("GET /upload/page.html?download=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    // Here the disposition comes from the download parameter and names the file, while nosniff is
    // still added because of the folder. Neither rule pushes the other aside.
    EXPECT_EQ(r.field("Content-Disposition"), "attachment; filename=page.html");
    EXPECT_EQ(r.field("X-Content-Type-Options"), "nosniff");
    // Files elsewhere are pages as before.
    r = get("GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n");
    // The same file name and type outside the upload folder, to show that the two fields depend on
    // the folder alone.
    EXPECT_FALSE(r.has("Content-Disposition"));
    EXPECT_FALSE(r.has("X-Content-Type-Options"));
    EXPECT_EQ(r.field("Content-Type"), "text/html");
}

TEST_F(HttpServer, UploadsNeverGoThroughLinksOrOutsideTheRoot) {
    const std::string upload = "X-REQUESTED-UPLOAD: XMLHttpUpload\r\n"
                               "Content-Type: application/octet-stream\r\n";
    // Every attempt writes the four bytes "evil", so a write that got through is easy to recognise
    // in the target.
    auto slice = [&](const std::string& name) {
        return "POST /up HTTP/1.1\r\nHost: x\r\n" + upload + "file-name: " + name +
               "\r\nfile-size: 4\r\nslices: 1\r\nContent-Length: 4\r\n\r\nevil";
    };
    // Targets outside the root, and a file of the root reached through links.
    const std::string outside = dir_ + "/outside";
    ::mkdir(outside.c_str(), 0755);
    writeFile(outside + "/victim.txt", "precious");
    writeFile(root_ + "/keep.txt", "kept");
    // The names to try: a link to an existing file outside the root, one to a file that does not
    // exist yet, one to a folder outside, one to a file within the root, and a second hard name of
    // the outside file. The last is no symbolic link, so its path alone does not give it away.
    ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), (root_ + "/upload/to-victim").c_str()),
              0);
    ASSERT_EQ(::symlink((outside + "/new.txt").c_str(), (root_ + "/upload/dangling").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/upload/outdir").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/keep.txt").c_str(), (root_ + "/upload/inside-link").c_str()), 0);
    ASSERT_EQ(::link((outside + "/victim.txt").c_str(), (root_ + "/upload/hard").c_str()), 0);
    for (const char* name : {"to-victim", "dangling", "outdir/victim.txt", "outdir/fresh.txt",
                             "inside-link", "hard"}) {
        RawClient c(port_);
        ASSERT_TRUE(c.send(slice(name)));
        EXPECT_EQ(c.read().body,
                  std::string("{status:1, message:'error opening file ") + name + "'}")
            << name;
    }
    // The answers alone would not prove it, so the targets are looked at too: the old contents are
    // intact, and nothing was created through the dangling link or the linked folder.
    EXPECT_EQ(readFile(outside + "/victim.txt"), "precious");
    EXPECT_EQ(readFile(root_ + "/keep.txt"), "kept");
    EXPECT_NE(::access((outside + "/new.txt").c_str(), F_OK), 0);
    EXPECT_NE(::access((outside + "/fresh.txt").c_str(), F_OK), 0);

    // A folder under the upload folder, and a link that stays inside the root
    // as a folder, are fine.
    ::mkdir((root_ + "/upload/sub").c_str(), 0755);
    // In contrast to the links above, this one stands for a folder within the root. The upload
    // through it lands in "sub", where the check finds it.
    ASSERT_EQ(::symlink((root_ + "/upload/sub").c_str(), (root_ + "/upload/alias").c_str()), 0);
    for (const char* name : {"sub/ok.bin", "alias/ok2.bin"}) {
        RawClient c(port_);
        ASSERT_TRUE(c.send(slice(name)));
        EXPECT_NE(c.read().body.find("status:9"), std::string::npos) << name;
    }
    EXPECT_EQ(readFile(root_ + "/upload/sub/ok.bin"), "evil");
    EXPECT_EQ(readFile(root_ + "/upload/sub/ok2.bin"), "evil");
}

// Whether a file lies in the upload folder is told the same way whatever
// path names it, whatever links lie on the way or stand for the folder, and
// while the root is renamed and replaced: by a server that opens files along
// their paths without links first, and by one that opens them with links
// followed alone. Both answer every request alike.
TEST_F(HttpServer, UploadFolderFilesAreDownloadsHoweverTheyAreReached) {
    const std::string top = vo_test::make_temp_dir("vo_lp_http_upload_");
    ASSERT_FALSE(top.empty());
    const std::string root = top + "/www";
    // Makes one complete root. Each file contains the mark and its own path, so an answer shows
    // which root and which file it came from, whatever URL was asked. The links are relative and
    // therefore still work after the root is renamed.
    auto build = [&](const std::string& at, const std::string& mark) {
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
        for (const char* folder : {"/upload", "/upload/sub", "/pages", "/uploads"})
            ASSERT_EQ(::mkdir((at + folder).c_str(), 0755), 0);
        for (const char* file :
             {"/index.html", "/upload/x.html", "/upload/index.html", "/upload/sub/y.html",
              "/upload/sub/index.html", "/pages/p.html", "/uploads/x.html", "/upload.txt"})
            writeFile(at + file, mark + file);
        ASSERT_EQ(::symlink("../upload/x.html", (at + "/pages/to-upload").c_str()), 0);
        ASSERT_EQ(::symlink("../pages/p.html", (at + "/upload/to-pages").c_str()), 0);
        ASSERT_EQ(::symlink("upload/sub", (at + "/sub-link").c_str()), 0);
    };
    build(root, "first");

    struct Server {
        vo_test::ChildProcess process;
        int port = 0;
    };
    // An assertion in here leaves only the lambda and not the test; the port then stays 0 and the
    // connections in check fail.
    auto start = [&](Server* server, std::vector<std::string> extra) {
        std::vector<std::string> args = {root, types_};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server->process.start(
            std::string(std::getenv("VO_TEST_BIN_DIR")) + "/lp_http_server", args));
        const std::string line = server->process.read_line(kTimeoutSeconds * 1000);
        ASSERT_EQ(line.rfind("port ", 0), 0u) << "the server did not report its port: " << line;
        server->port = std::atoi(line.c_str() + 5);
    };
    Server usual, byLinks;
    // The two servers share one root and differ only in how they open files. They go on running
    // through the changes below, so anything they had remembered about the folder at the start
    // would show as a wrong answer.
    start(&usual, {});
    start(&byLinks, {"--open-with-links"});

    struct Case {
        const char* url;
        int status;       // 200 or 404
        bool download;    // answered with both fields
        const char* body; // the file's own name, under the mark of its root
    };
    // Asks both servers for every URL, checks each answer against the table, and then compares the
    // two. The state names the stage of the test in a failure message; the mark tells which root
    // must have supplied the file.
    auto check = [&](const char* state, const std::string& mark, std::vector<Case> cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(state) + ": " + c.url);
            Response answers[2];
            int i = 0;
            for (Server* server : {&usual, &byLinks}) {
                RawClient client(server->port);
                ASSERT_TRUE(client.connected());
                ASSERT_TRUE(
                    client.send(std::string("GET ") + c.url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
                Response& r = answers[i++];
                r = client.read();
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(r.statusLine,
                          c.status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found");
                // A missing file has no body or fields to check here, but the comparison of the
                // two servers below still covers its page.
                if (c.status != 200)
                    continue;
                EXPECT_EQ(r.body, mark + c.body);
                EXPECT_EQ(r.has("Content-Disposition"), c.download);
                EXPECT_EQ(r.has("X-Content-Type-Options"), c.download);
                if (c.download) {
                    EXPECT_EQ(r.field("Content-Disposition"), "attachment");
                    EXPECT_EQ(r.field("X-Content-Type-Options"), "nosniff");
                }
            }
            // The two answers come from different moments, so the Date is left out of the
            // comparison.
            EXPECT_EQ(answers[0].headWithoutDate(), answers[1].headWithoutDate());
            EXPECT_EQ(answers[0].body, answers[1].body);
        }
    };

    // Three groups: other spellings of paths into the folder, and links that lead into it, are
    // downloads; a link that leads out of it is not; and "/uploads" and "/upload.txt", which only
    // begin with the same letters, are ordinary files. The place where the file really lies
    // decides, not the text of the URL.
    check("the folder as made", "first",
          {
              {"/upload/x.html", 200, true, "/upload/x.html"},
              {"/./upload/x.html", 200, true, "/upload/x.html"},
              {"/upload//x.html", 200, true, "/upload/x.html"},
              {"//upload/./sub/y.html", 200, true, "/upload/sub/y.html"},
              {"/upload/", 200, true, "/upload/index.html"},
              {"/upload", 200, true, "/upload/index.html"},
              {"/upload/sub/", 200, true, "/upload/sub/index.html"},
              {"/pages/to-upload", 200, true, "/upload/x.html"},
              {"/sub-link/y.html", 200, true, "/upload/sub/y.html"},
              {"/upload/to-pages", 200, false, "/pages/p.html"},
              {"/uploads/x.html", 200, false, "/uploads/x.html"},
              {"/upload.txt", 200, false, "/upload.txt"},
              {"/pages/p.html", 200, false, "/pages/p.html"},
              {"/", 200, false, "/index.html"},
              {"/upload/missing.html", 404, false, ""},
          });

    // The folder's name a link to another folder of the root, then to the
    // root itself.
    ASSERT_EQ(::rename((root + "/upload").c_str(), (root + "/kept").c_str()), 0);
    // From here on "upload" stands for "pages". The files in "pages" become downloads even under
    // their own path, and those of the former folder, now called "kept", stop being downloads
    // although nothing in them has changed.
    ASSERT_EQ(::symlink("pages", (root + "/upload").c_str()), 0);
    check("the folder a link to another", "first",
          {
              {"/pages/p.html", 200, true, "/pages/p.html"},
              {"/upload/p.html", 200, true, "/pages/p.html"},
              {"/kept/x.html", 200, false, "/upload/x.html"},
              {"/uploads/x.html", 200, false, "/uploads/x.html"},
              {"/upload/x.html", 404, false, ""},
          });
    ASSERT_EQ(::unlink((root + "/upload").c_str()), 0);
    // Now the upload folder is the root itself, so everything beneath it counts as uploaded, the
    // default page included.
    ASSERT_EQ(::symlink(".", (root + "/upload").c_str()), 0);
    check("the folder a link to the root", "first",
          {
              {"/index.html", 200, true, "/index.html"},
              {"/", 200, true, "/index.html"},
              {"/upload.txt", 200, true, "/upload.txt"},
              {"/upload/pages/p.html", 200, true, "/pages/p.html"},
          });
    // Removes the link and gives the real folder its name back, so that the old root is complete
    // again for the last stage.
    ASSERT_EQ(::unlink((root + "/upload").c_str()), 0);
    ASSERT_EQ(::rename((root + "/kept").c_str(), (root + "/upload").c_str()), 0);

    // The root renamed and another one made in its place, then its name a
    // link to the old one.
    ASSERT_EQ(::rename(root.c_str(), (top + "/old").c_str()), 0);
    build(root, "second");
    check("the root replaced", "second",
          {
              {"/upload/x.html", 200, true, "/upload/x.html"},
              {"/pages/p.html", 200, false, "/pages/p.html"},
              {"/pages/to-upload", 200, true, "/upload/x.html"},
          });
    vo_test::remove_tree(root);
    // The path is now a link to the renamed first root, so its files come back under the mark
    // "first", and the folder has to be recognised through the link.
    ASSERT_EQ(::symlink("old", root.c_str()), 0);
    check("the root a link", "first",
          {
              {"/upload/x.html", 200, true, "/upload/x.html"},
              {"/upload/", 200, true, "/upload/index.html"},
              {"/pages/p.html", 200, false, "/pages/p.html"},
              {"/uploads/x.html", 200, false, "/uploads/x.html"},
          });

    // A real client gets the same fields.
    const std::string base = "http://127.0.0.1:" + std::to_string(usual.port);
    // --path-as-is keeps curl from tidying "/./" away before it sends the request. The heads of
    // both answers go to the output and the bodies are thrown away.
    const std::string head =
        curl("--path-as-is -o /dev/null -D - " + base + "/./upload/x.html " + base + "/upload.txt");
    EXPECT_NE(head.find("Content-Disposition: attachment\r\n"), std::string::npos) << head;
    // The first and the last occurrence are the same, so there is no second one: only the uploaded
    // file has the field. The line after it makes sure that there is one at all.
    EXPECT_EQ(head.find("nosniff"), head.rfind("nosniff")) << "one answer has it: " << head;
    EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;

    for (Server* server : {&usual, &byLinks}) {
        server->process.close_input();
        const int status = server->process.wait_exit(kTimeoutSeconds * 1000);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    vo_test::remove_tree(top);
}

TEST_F(HttpServer, DynamicRequestsAndProbesReachTheApplication) {
    // --next separates the options, so the second URL is a plain GET without the first one's body.
    // "/ajaxy" reaches the application as well, because the dynamic request is registered as
    // "/ajax" with "*", and that needs no slash in between.
    std::string out = curl("-H 'Content-Type: application/json' -d '{\"a\":1}' " + base_ +
                           "/ajax/poll --next " + base_ + "/ajaxy");
    EXPECT_EQ(out, "echo POST /ajax/poll\n{\"a\":1}echo GET /ajaxy\n");

    // A probe for a missing file goes to the application...
    out = curl("-H 'X-Requested-With: XMLHttpRequest' -H 'Content-Type: application/json' "
               "-d '{\"p\":2}' " +
               base_ + "/missing.json");
    EXPECT_EQ(out, "echo POST /missing.json\n{\"p\":2}");
    // ...a probe for an existing file is served, and other values get the page.
    EXPECT_EQ(curl("-H 'X-Requested-With: XMLHttpRequest' " + base_ + "/a.txt"), "hello world\n");
    // The header's value is compared with regard to case: in small letters the request is no
    // probe, and the missing file gets the usual page.
    Response r = get("GET /missing.json HTTP/1.1\r\nHost: x\r\n"
                     "X-Requested-With: xmlhttprequest\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
}

TEST_F(HttpServer, ChunkedAnswerEndsWithItsLastChunk) {
    RawClient c(port_);
    ASSERT_TRUE(c.send("GET /ajax/chunk?chunked=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = c.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.field("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r.has("Content-Length"));
    // 21 bytes: the size line is "15" in hexadecimal, then the last chunk.
    EXPECT_EQ(r.body, "echo GET /ajax/chunk\n");
    ASSERT_TRUE(c.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.read().body, "hello world\n");
    EXPECT_EQ(curl(base_ + "/ajax/chunk?chunked=1"), "echo GET /ajax/chunk\n");
}

TEST_F(HttpServer, HeadLongerThanTheOutputBufferIsWrittenWhole) {
    std::string asked(30000, 'h');
    // The client's list of 30000 characters has to be written back in one field. Vary sorts behind
    // it, so finding that field in order shows that the head continued correctly after the long
    // value.
    Response r = get("OPTIONS /ajax HTTP/1.1\r\nHost: h\r\nOrigin: http://o\r\n"
                     "Access-Control-Request-Headers: " +
                     asked + "\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 204 No Content");
    EXPECT_EQ(r.field("Access-Control-Allow-Headers"), asked);
    EXPECT_EQ(r.field("Vary"), "Accept-Encoding, Origin");
}

TEST_F(HttpServer, FilesAboveTheCompressionCapGoPlain) {
    // 9 MiB of text that would shrink very well, with both encodings offered. Only the size can be
    // the reason for the plain answer.
    Response r = get("GET /huge.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
    EXPECT_FALSE(r.has("content-encoding"));
    EXPECT_EQ(r.field("Content-Length"), std::to_string(9 * 1024 * 1024));
    EXPECT_TRUE(r.body == readFile(root_ + "/huge.txt"));
}

TEST_F(HttpServer, FileShorterThanAnnouncedIsNotPaddedAndEndsTheConnection) {
    if (::access((root_ + "/short.txt").c_str(), R_OK) != 0)
        GTEST_SKIP() << kShortFile << " is not available";
    RawClient c(port_);
    ASSERT_TRUE(c.send("GET /short.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reads the head alone. A normal read would wait for the 4096 announced bytes and never get
    // them.
    Response r = c.read(true);
    EXPECT_EQ(r.field("Content-Length"), "4096");
    // What the file gave, nothing more, and then the end of the connection.
    EXPECT_EQ(c.readUntilClose(), readFile(kShortFile));
}

// ---- file bodies handed to the socket -----------------------------------------

// A loopback connection of the test's own, read at its own pace: every wait is
// bounded.
class SlowReader {
public:
    // The result of the connect is kept in connected_, because close() clears the descriptor.
    // connected() therefore tells whether the connection was ever made, not whether it is still
    // open.
    explicit SlowReader(int port) : fd_(vo_test::connect_loopback(port)), connected_(fd_ >= 0) {}
    ~SlowReader() { close(); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a peer that has gone into a failed send; the default would be a SIGPIPE
    // that ends the test program. One call has to take all of the bytes, which suits the short
    // requests sent here.
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads until the stream holds at least n bytes (true), or it ends or the
    // bound passes (false).
    bool readAtLeast(size_t n) {
        // n counts from the start of the stream, head included, and not from this call. The last
        // read may bring more than was asked for, up to one buffer, and it stays in received.
        while (received.size() < n)
            if (readSome() <= 0)
                return false;
        return true;
    }
    // Reads until the peer ends the stream: true, or false when the bound passes.
    bool readUntilClose() {
        for (;;) {
            ssize_t n = readSome();
            if (n == 0)
                return true;
            if (n < 0)
                return false;
        }
    }
    // Closes at once; with reset, unread bytes turn the close into a reset.
    void close(bool reset = false) {
        // A second call does nothing, so a test can close early and leave the rest to the
        // destructor.
        if (fd_ < 0)
            return;
        if (reset) {
            // Lingering switched on with a time of zero makes close drop the connection with a
            // reset, where it would otherwise end it in the ordinary way.
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd_);
        fd_ = -1;
    }
    // Everything read so far, heads and bodies in one string. It is only ever appended to, so
    // positions found in it stay valid.
    std::string received;

private:
    // >0 bytes read, 0 end of stream, -1 error or no bytes within the bound.
    ssize_t readSome() {
        // One wait and one read. The bound applies to each wait afresh, so a long body may take
        // longer in total as long as bytes keep coming.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kTimeoutSeconds * 1000) <= 0)
            return -1;
        char buf[256 * 1024];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0)
            received.append(buf, static_cast<size_t>(n));
        // Passes on the 0 of an ended stream and makes every failure -1, the two cases that
        // readUntilClose has to tell apart.
        return n < 0 ? -1 : n;
    }
    // Must stay before connected_: members are initialized in the order of their declaration, and
    // connected_ is computed from fd_.
    int fd_ = -1;
    bool connected_ = false;
};

// Plain file bodies around the sizes where the layer changes how it sends
// them: each arrives byte for byte, with its announced length, and the
// connection goes on with the next request.
TEST_F(HttpServer, PlainFileBodiesOfEverySizeMatchTheFile) {
    constexpr size_t kPiece = 256 * 1024;
    // Up to this size a body goes out with its head, from memory.
    constexpr size_t kWithHead = 16 * 1024;
    // One size on the limit and one on each side where the sending changes: 16384 and 16385 around
    // the body that goes with its head, then 262143, 262144 and 262145 around one piece. The last
    // takes many pieces and leaves 3 bytes for the final one.
    const size_t sizes[] = {0,          1,      kWithHead,  kWithHead + 1,
                            kPiece - 1, kPiece, kPiece + 1, 5 * 1024 * 1024 + 3};
    std::vector<std::string> names, contents;
    for (size_t size : sizes) {
        names.push_back("/sized-" + std::to_string(size) + ".rnd");
        // The seed follows from the size, and for these sizes the seeds are all different: 395 for
        // 16384 bytes and 396 for 16385. A body sent in place of its neighbour would not pass by
        // accident.
        contents.push_back(vo_test::seeded_bytes(size, static_cast<unsigned>(size % 1000 + 11)));
        writeFile(root_ + names.back(), contents.back());
    }
    // One keep-alive connection: each body, the HEAD of the same file, and a
    // small file behind them (nothing of a body is left over before it).
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(c.send("GET " + names[i] + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        Response r = c.read();
        ASSERT_TRUE(r.ok) << names[i];
        EXPECT_EQ(r.field("Content-Length"), std::to_string(sizes[i]));
        EXPECT_FALSE(r.has("content-encoding"));
        EXPECT_TRUE(r.body == contents[i]) << names[i] << ": " << r.body.size();
        // Comes right after the GET of the same file, so both ways of sending a body are compared
        // with the head that carries none.
        ASSERT_TRUE(c.send("HEAD " + names[i] + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        Response head = c.read(true);
        EXPECT_EQ(head.headWithoutDate(), r.headWithoutDate()) << names[i];
        ASSERT_TRUE(c.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(c.read().body, "hello world\n") << "after " << names[i];
    }
    // Every body asked for at once on one connection: the answers in order.
    RawClient piped(port_);
    std::string all;
    for (const std::string& name : names)
        all += "GET " + name + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(piped.send(all));
    for (size_t i = 0; i < names.size(); ++i) {
        Response r = piped.read();
        ASSERT_TRUE(r.ok) << names[i];
        EXPECT_TRUE(r.body == contents[i]) << names[i] << ": " << r.body.size();
    }
    // curl fetches them all over one connection.
    std::string args = "-w '%{http_code} %{size_download} %{num_connects}\\n'";
    std::string expected;
    for (size_t i = 0; i < names.size(); ++i) {
        // The copies go to the folder above the root, where they cannot become files of the site.
        args += " -o '" + dir_ + "/curl-" + std::to_string(i) + "' " + base_ + names[i];
        // The status, the number of bytes and the connections opened for each transfer: a new
        // connection for the first file and none for the others.
        expected += "200 " + std::to_string(sizes[i]) + (i == 0 ? " 1\n" : " 0\n");
    }
    EXPECT_EQ(curl(args), expected);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(readFile(dir_ + "/curl-" + std::to_string(i)) == contents[i]) << names[i];
}

// A TCP transport that sends no file ranges: every plain body goes out in
// blocks behind its head, whole and in order, on one keep-alive connection and
// pipelined.
TEST_F(HttpServer, BodiesGoOutInBlocksOverATransportWithoutFileRanges) {
    const char* bin = std::getenv("VO_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    vo_test::ChildProcess blocks;
    // The option makes the server replace its TCP transport by a copy whose sendFileRange is null.
    // It serves the same root as the suite's server, which goes on running beside it.
    ASSERT_TRUE(
        blocks.start(std::string(bin) + "/lp_http_server", {root_, types_, "--no-file-ranges"}));
    std::string line = blocks.read_line(kTimeoutSeconds * 1000);
    ASSERT_EQ(line.rfind("port ", 0), 0u) << "the server did not report its port: " << line;
    const int port = std::atoi(line.c_str() + 5);
    // A small file, one that needs many blocks, an empty one between two large ones, and another
    // large one at the end, so that the change from one kind to the next is covered in both
    // directions.
    const std::vector<std::string> names = {"/a.txt", "/large.bin", "/empty.txt", "/hex.txt",
                                            "/noise.rnd"};
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    std::string all;
    for (const std::string& name : names) {
        const std::string request = "GET " + name + " HTTP/1.1\r\nHost: x\r\n\r\n";
        all += request;
        ASSERT_TRUE(c.send(request));
        Response r = c.read();
        ASSERT_TRUE(r.ok) << name;
        const std::string content = readFile(root_ + name);
        EXPECT_EQ(r.field("Content-Length"), std::to_string(content.size())) << name;
        EXPECT_TRUE(r.body == content) << name << ": " << r.body.size();
    }
    RawClient piped(port);
    ASSERT_TRUE(piped.send(all));
    for (const std::string& name : names) {
        Response r = piped.read();
        ASSERT_TRUE(r.ok) << name;
        EXPECT_TRUE(r.body == readFile(root_ + name)) << name << ": " << r.body.size();
    }
    blocks.close_input();
    const int status = blocks.wait_exit(kTimeoutSeconds * 1000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A file cut short while its body is on the way: the peer gets the head, the
// file's bytes up to where it ended and then the end of the connection, never
// bytes in place of the missing ones nor the answer of a request behind it.
TEST_F(HttpServer, FileCutWhileBeingSentEndsTheConnection) {
    constexpr size_t kMiB = 1024 * 1024;
    const std::string path = root_ + "/shrinking.rnd";
    // Random bytes at the start and zeros behind them make it visible which part of the file a
    // piece of the body came from. The extension by truncate takes no room on the disk.
    const std::string start = vo_test::seeded_bytes(kMiB, 31);
    writeFile(path, start);
    ASSERT_EQ(::truncate(path.c_str(), 64 * kMiB), 0); // zeros behind the first MiB

    SlowReader c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /shrinking.rnd HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waits for half a MiB and then stops reading. The head is certainly out by then and the
    // sending has begun, while 64 MiB are far too much to fit into the socket buffers, so the
    // server is still in the middle of the body when the file is cut.
    ASSERT_TRUE(c.readAtLeast(kMiB / 2));
    const size_t headEnd = c.received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_NE(c.received.find("Content-Length: " + std::to_string(64 * kMiB)), std::string::npos);
    // Cut to 2 MiB and not to nothing, so that some bytes which the client has not read yet are
    // still in the file.
    ASSERT_EQ(::truncate(path.c_str(), 2 * kMiB), 0);
    ASSERT_TRUE(c.readUntilClose()) << "the connection did not end after " << c.received.size();

    const std::string body = c.received.substr(headEnd + 4);
    // At least the 2 MiB that never left the file must arrive. It may be more, as some of the
    // later zeros can be under way before the cut, but never the whole announced length.
    EXPECT_GE(body.size(), 2 * kMiB);
    EXPECT_LT(body.size(), 64 * kMiB);
    std::string fileBytes = start;
    // The expected body is the random MiB followed by zeros, cut to the length that came. The
    // answer to the second request would show up here as bytes that are not zero.
    fileBytes.resize(body.size(), '\0');
    EXPECT_TRUE(body == fileBytes) << "the body is not the file's bytes";
    // The server goes on serving.
    EXPECT_EQ(get("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello world\n");
}

// Clients that stop reading a large body and go away (closing, or resetting
// the connection): the server lets the file go and keeps serving; it leaks
// nothing (its exit at the end of the suite is checked).
TEST_F(HttpServer, ClientThatStopsReadingAndLeavesDoesNotHoldTheServer) {
    const std::string path = root_ + "/abandoned.rnd";
    writeFile(path, "x");
    // One byte followed by a hole of almost 256 MiB: a body that no client here reads to its end,
    // at no cost in disk space.
    ASSERT_EQ(::truncate(path.c_str(), 256 * 1024 * 1024), 0);
    for (bool reset : {false, true}) {
        // The readers are held by pointer, because a growing vector would copy them and the
        // destructors of the old copies would close descriptors that are still in use.
        std::vector<std::unique_ptr<SlowReader>> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<SlowReader>(port_));
            ASSERT_TRUE(clients.back()->connected());
            ASSERT_TRUE(clients.back()->send("GET /abandoned.rnd HTTP/1.1\r\nHost: x\r\n\r\n"));
            // The first bytes prove that the server has begun to answer. Leaving earlier could end
            // the connection before the file was even opened.
            ASSERT_TRUE(clients.back()->readAtLeast(1));
        }
        for (auto& client : clients)
            client->close(reset);
        // Asked on a new connection right after the four have gone, once for ordinary closes and
        // once for resets.
        EXPECT_EQ(get("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello world\n") << reset;
    }
}

} // namespace
