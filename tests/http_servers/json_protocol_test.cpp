// The browser's JSON session protocol over real HTTP: the echo-session server
// (json_echo_server) runs as a child process on a free loopback port and raw
// sockets play the browser. With a python3-websockets fake agent behind it, the
// same server relays "execute" requests to the application server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_servers/json_context.h"
#include "support/files.h"
#include "support/json_browser.h"
#include "support/ws_peer.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/text.h"

using json_test::Browser;
using json_test::Reply;
using json_test::request;

namespace {

std::string sourceDir() {
    const char* dir = std::getenv("VO_SOURCE_DIR");
    return dir ? dir : ".";
}

class Server {
public:
    // env: "NAME=value" entries for the server beside this process's.
    explicit Server(std::vector<std::string> args, std::vector<std::string> env = {}) {
        char dir[] = "/tmp/vo_json_test_XXXXXX";
        if (::mkdtemp(dir) != nullptr)
            workdir_ = dir;
        args.push_back("--workdir");
        args.push_back(workdir_);
        vo_test::ChildOptions options;
        options.env = std::move(env);
        if (!child_.start(vo_test::test_program("json_echo_server"), args, options))
            return;
        std::string line = child_.read_line(json_test::kWaitMs);
        if (line.rfind("port ", 0) == 0)
            port = std::atoi(line.c_str() + 5);
    }
    ~Server() {
        stop();
        removeWorkdir();
    }
    // Stops the server; true when it ended cleanly (sanitizers included).
    bool stop() {
        if (stopped_)
            return cleanExit_;
        stopped_ = true;
        int status = child_.kill_and_reap(SIGTERM);
        cleanExit_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return cleanExit_;
    }
    // Everything the server wrote into its library log.
    std::string log() const {
        std::string all;
        if (DIR* d = ::opendir(workdir_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name.rfind("log_", 0) == 0) {
                    std::ifstream in(workdir_ + "/" + name);
                    std::stringstream s;
                    s << in.rdbuf();
                    all += s.str();
                }
            }
            ::closedir(d);
        }
        return all;
    }

    // The permission bits of each file of the server's library log.
    std::vector<unsigned> logModes() const {
        std::vector<unsigned> modes;
        if (DIR* d = ::opendir(workdir_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                struct stat st {};
                if (std::string(e->d_name).rfind("log_", 0) == 0 &&
                    ::stat((workdir_ + "/" + e->d_name).c_str(), &st) == 0)
                    modes.push_back(st.st_mode & 07777);
            }
            ::closedir(d);
        }
        return modes;
    }

    // Starts a session and returns its id ("" on failure).
    std::string start() {
        Browser b(port);
        Reply r = b.post(request("start", ""));
        return r.code() == 91 ? r.member("session-id") : "";
    }

    pid_t pid() const { return child_.pid(); }

    // The collection passes the server's session manager has run (-1 when it does not say).
    long passes() {
        std::string line = child_.ask("passes", json_test::kWaitMs);
        return line.rfind("passes ", 0) == 0 ? std::atol(line.c_str() + 7) : -1;
    }

    int port = 0;

private:
    void removeWorkdir() {
        if (workdir_.empty())
            return;
        if (DIR* d = ::opendir(workdir_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..")
                    ::unlink((workdir_ + "/" + name).c_str());
            }
            ::closedir(d);
        }
        ::rmdir(workdir_.c_str());
    }

    vo_test::ChildProcess child_;
    std::string workdir_;
    bool stopped_ = false;
    bool cleanExit_ = false;
};

using vo_test::status_kb;

// The address sanitizer keeps freed memory in a quarantine (256 MB by
// default) that would hide what the server gives back: a server whose memory
// is measured keeps a small one.
std::vector<std::string> smallQuarantine() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan ? asan : "";
    if (!options.empty())
        options += ':';
    return {"ASAN_OPTIONS=" + options + "quarantine_size_mb=4"};
}

// A refusal of the session's bounds: the HTTP status, code and retCode, and
// a message that says why; the connection stays for the next request.
void expectRefusal(const Reply& r, int status, int retCode, const std::string& says) {
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.httpStatus, status) << r.raw;
    EXPECT_EQ(r.code(), status);
    EXPECT_EQ(r.number("conCode"), 2);
    EXPECT_EQ(r.number("retCode"), retCode);
    EXPECT_NE(r.member("message").find(says), std::string::npos) << r.member("message");
    EXPECT_EQ(r.header("connection"), "<none>");
}

bool isSessionId(const std::string& id) {
    return std::regex_match(id, std::regex("[0-9A-F]{16}")) && id[0] != '0';
}

// The text of the poll's answer that echoes the request object: the object
// (deleted here) with the status the session adds to an answer of code 200, as
// the JSON library prints it.
std::string printedEcho(cJSON* echoed) {
    cJSON* status = cJSON_AddObjectToObject(echoed, "status");
    cJSON_AddStringToObject(
        status, "description",
        "The request is OK (this is the standard response for successful HTTP requests)");
    cJSON_AddNumberToObject(status, "code", 200);
    char* printed = cJSON_Print(echoed);
    std::string text = printed ? printed : "";
    cJSON_free(printed);
    cJSON_Delete(echoed);
    return text;
}

// ---------------------------------------------------------------- the protocol table

TEST(JsonProtocol, RequestsWithoutAValidSessionAreAnsweredByTheTable) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_TRUE(isSessionId(id)) << id;

    struct Case {
        const char* name;
        std::string body;
        int code;
        std::string description;
    } cases[] = {
        {"start with a session id", request("start", id), 96,
         "the field session-id can't be informed in session start"},
        {"no action", "{}", 97, "the field action is missing"},
        // JSON texts that are not objects have no "action" either.
        {"a number", "5", 97, "the field action is missing"},
        {"a string", "\"x\"", 97, "the field action is missing"},
        {"null", "null", 97, "the field action is missing"},
        {"an empty array", "[]", 97, "the field action is missing"},
        {"an array", "[1,2,3]", 97, "the field action is missing"},
        {"execute without session", request("execute", ""), 95,
         "the field session is missing or have invalid length"},
        {"session id of 17 characters", request("execute", "0123456789ABCDEF0"), 95,
         "the field session is missing or have invalid length"},
        {"session id that is a number", R"({"action":"execute","session-id":12})", 95,
         "the field session is missing or have invalid length"},
        {"unknown action", request("jump", id), 98, "the action informed is invalid"},
        {"Start is not start, without id", request("Start", ""), 95,
         "the field session is missing or have invalid length"},
        {"Start is not start, with id", request("Start", id), 98, "the action informed is invalid"},
        {"action that is not a text", R"({"action":1,"session-id":")" + id + "\"}", 98,
         "the action informed is invalid"},
        {"upper-case member names", R"({"ACTION":"execute","Session-Id":")" + id + "\"}", 92,
         "the request was accepted by the session"},
    };
    // One keep-alive connection carries them all.
    Browser b(server.port);
    for (const Case& c : cases) {
        Reply r = b.post(c.body);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.httpStatus, 200) << c.name;
        EXPECT_EQ(r.code(), c.code) << c.name;
        EXPECT_EQ(r.description(), c.description) << c.name;
        EXPECT_EQ(r.header("connection"), "<none>") << c.name;
        EXPECT_EQ(r.header("content-type"), "application/json;charset=\"UTF-8\"") << c.name;
        EXPECT_EQ(r.member("session-id"), "<none>") << c.name;
    }
    EXPECT_TRUE(server.stop());
}

TEST(JsonProtocol, StartAnswers91WithARandomSixteenDigitId) {
    Server server({});
    ASSERT_NE(server.port, 0);
    Browser b(server.port);
    Reply first = b.post(request("start", ""));
    Reply second = b.post(request("start", ""));
    ASSERT_TRUE(first.ok && second.ok);
    for (const Reply* r : {&first, &second}) {
        EXPECT_EQ(r->code(), 91);
        EXPECT_EQ(r->reason, "started");
        EXPECT_TRUE(isSessionId(r->member("session-id"))) << r->member("session-id");
        EXPECT_EQ(r->description(), "session '" + r->member("session-id") + "' started");
    }
    // Not counted down from one another.
    uint64_t a = std::stoull(first.member("session-id"), nullptr, 16);
    uint64_t c = std::stoull(second.member("session-id"), nullptr, 16);
    EXPECT_NE(a, c);
    EXPECT_NE(a - c, 1u);
    EXPECT_TRUE(server.stop());
}

TEST(JsonProtocol, TheBytesOfOne91Reply) {
    Server server({});
    ASSERT_NE(server.port, 0);
    Browser b(server.port);
    Reply r = b.post(request("start", ""));
    ASSERT_TRUE(r.ok);
    const std::string id = r.member("session-id");
    ASSERT_TRUE(isSessionId(id));
    const std::string body = "{\n\t\"session-id\":\t\"" + id +
                             "\",\n\t\"status\":\t{\n\t\t\"description\":\t\"session '" + id +
                             "' started\",\n\t\t\"code\":\t91\n\t}\n}";
    const std::string head = "HTTP/1.1 200 started\r\nServer: vo-test\r\nContent-Length: " +
                             std::to_string(body.size()) +
                             "\r\nContent-Type: application/json;charset=\"UTF-8\"\r\n";
    ASSERT_EQ(r.raw.substr(0, head.size()), head);
    std::string rest = r.raw.substr(head.size());
    EXPECT_TRUE(std::regex_match(
        rest.substr(0, rest.size() - body.size()),
        std::regex(
            "Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n\r\n")))
        << rest;
    EXPECT_EQ(rest.substr(rest.size() - body.size()), body);
    EXPECT_TRUE(server.stop());
}

// The body of a reply that holds only its status, as the server prints it.
std::string statusBody(const std::string& description, int code) {
    return "{\n\t\"status\":\t{\n\t\t\"description\":\t\"" + description + "\",\n\t\t\"code\":\t" +
           std::to_string(code) + "\n\t}\n}";
}

TEST(JsonProtocol, TheBytesOfRepliesOfTheStatusAlone) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    struct Case {
        std::string body;
        int code;
        std::string description;
    } cases[] = {
        {request("execute", id), 92, "the request was accepted by the session"},
        {"{}", 97, "the field action is missing"},
        {request("bogus", id), 98, "the action informed is invalid"},
        {request("start", id), 96, "the field session-id can't be informed in session start"},
        {request("execute", ""), 95, "the field session is missing or have invalid length"},
    };
    // Each reply twice in a row, and the whole table twice: a reply printed
    // before is the same text as the first one.
    Browser b(server.port);
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases)
            for (int again = 0; again < 2; ++again) {
                Reply r = b.post(c.body);
                ASSERT_TRUE(r.ok) << c.body;
                EXPECT_EQ(r.body, statusBody(c.description, c.code)) << c.body;
                EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
            }
    // A description that takes the request's text differs with it.
    for (const char* unknown : {"FFFF", "EEEE", "FFFF"}) {
        Browser fresh(server.port);
        Reply r = fresh.post(request("execute", unknown));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.body, statusBody(std::string("the session '") + unknown +
                                         "' doesn't exists, command: get session from string",
                                     90));
    }
    EXPECT_TRUE(server.stop());
}

TEST(JsonProtocol, AnEchoedRequestIsPrintedAsTheJsonLibraryPrintsIt) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    // Whole numbers on both sides of 10^15 and of the 32-bit range, negative
    // zero, fractions and exponents, in objects and arrays.
    const std::string numbers =
        "\"zero\":0,\"negativeZero\":-0.0,\"one\":1,\"minus\":-17,\"int32\":2147483647,"
        "\"beyond32\":2147483648,\"below32\":-2147483649,\"largest\":999999999999999,"
        "\"smallest\":-999999999999999,\"tenTo15\":1e15,\"minusTenTo15\":-1e15,"
        "\"twoTo53\":9007199254740993,\"half\":0.5,\"tiny\":-2.5e-7,\"huge\":1e300,"
        "\"wholeAsFraction\":42.0,\"list\":[3,-4,5.25,[6,{\"deep\":7}]],"
        "\"nested\":{\"code\":200,\"pi\":3.141592653589793}";
    const std::string body = request("execute", id, numbers);
    Browser requests(server.port);
    Browser poll(server.port);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(requests.post(body).code(), 92);
        Reply r = poll.post(request("polling", id));
        ASSERT_TRUE(r.ok);
        // The request as the library parses and prints it, with the status the
        // session adds.
        cJSON* expected = cJSON_Parse(body.c_str());
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(r.body, printedEcho(expected));
    }
    EXPECT_TRUE(server.stop());
}

// Texts of an echoed request that are not UTF-8 go back made valid (every
// stray byte one U+FFFD), in member names and values alike, wherever in the
// text the stray byte stands; UTF-8 and ASCII texts of any length go back as
// they came.
TEST(JsonProtocol, EchoedTextsAreMadeValidUtf8WhereverTheStrayByteStands) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    const std::string eight = "abcdefgh";
    const std::vector<std::string> texts = {
        "",
        "a",
        "abcdefg",
        eight,
        eight + "i",
        eight + eight,
        "\xFF" + eight + eight,
        "abcdefg\xFF" + eight,
        eight + "\xFF",
        eight + "abcdefg\xFF",
        eight + eight + "\xFF",
        eight + eight + "abc\xC3",               // a sequence cut at the end
        "caf\xC3\xA9 " + eight + "\xE2\x82\xAC", // UTF-8 as it stands
        eight + "\xC3\xA9\xFE\x80z",
    };
    std::string extra;
    cJSON* expected = cJSON_CreateObject();
    cJSON_AddStringToObject(expected, "action", "execute");
    cJSON_AddStringToObject(expected, "session-id", id.c_str());
    for (size_t i = 0; i < texts.size(); ++i) {
        // Appended piece by piece: GCC 12 at -O3 takes a literal put before a
        // temporary string for an overlapping copy (-Wrestrict).
        const std::string number = std::to_string(i);
        const std::string value = std::string("v").append(number);
        const std::string name = std::string("n").append(number).append(texts[i]);
        extra.append(i ? "," : "").append("\"").append(value).append("\":\"").append(texts[i]);
        extra.append("\",\"").append(name).append("\":").append(number);
        cJSON_AddStringToObject(expected, value.c_str(), platform::valid_utf8(texts[i]).c_str());
        cJSON_AddNumberToObject(expected, platform::valid_utf8(name).c_str(),
                                static_cast<double>(i));
    }
    const std::string want = printedEcho(expected);

    Browser b(server.port);
    ASSERT_EQ(b.post(request("execute", id, extra)).code(), 92);
    Reply r = b.post(request("polling", id));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, want);
    EXPECT_TRUE(server.stop());
}

TEST(JsonProtocol, AnEmptyCharsetGivesTwoAdjacentQuotes) {
    Server server({"--charset", ""});
    ASSERT_NE(server.port, 0);
    Browser b(server.port);
    Reply r = b.post("{}");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header("content-type"), "application/json;charset=\"\"");
    EXPECT_TRUE(server.stop());
}

TEST(JsonProtocol, AnUnknownSessionIsAnswered90AndTheConnectionCloses) {
    Server server({});
    ASSERT_NE(server.port, 0);
    Browser b(server.port);
    Reply r = b.post(request("execute", "FFFF"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.code(), 90);
    EXPECT_EQ(r.reason, "invalid session");
    EXPECT_EQ(r.description(),
              "the session 'FFFF' doesn't exists, command: get session from string");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(b.closedByServer());
    EXPECT_TRUE(server.stop());
}

TEST(JsonProtocol, EmptyAndNonJsonBodiesCloseWithoutAnAnswer) {
    Server server({});
    ASSERT_NE(server.port, 0);
    {
        Browser b(server.port);
        ASSERT_TRUE(b.send(""));
        EXPECT_TRUE(b.closedByServer());
    }
    struct Case {
        std::string body;
        std::string reported; // the text from where parsing failed
    } cases[] = {{"{\"action\": start}", "start}"},
                 {"not json at all", "not json at all"},
                 // Cut short: parsing fails on its last character.
                 {"{\"action\":\"start\"", "\""}};
    for (const Case& c : cases) {
        Browser b(server.port);
        ASSERT_TRUE(b.send(c.body));
        EXPECT_TRUE(b.closedByServer()) << c.body;
    }
    // The connection that follows is served as usual.
    EXPECT_TRUE(isSessionId(server.start()));
    ASSERT_TRUE(server.stop());
    std::string log = server.log();
    for (const Case& c : cases) {
        std::string line = "Error invalid JSON object: '" + c.reported +
                           "', original size: " + std::to_string(c.body.size());
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// Bodies that are not JSON, posted in a loop, cost the log a short line each,
// or a count while they repeat; what follows the excerpt (a command, say)
// never reaches it, and the log is the service user's alone.
TEST(JsonProtocol, InvalidBodiesInALoopKeepTheLogShortAndPrivate) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string secret = "FINGERPRINT-COMMAND";
    const std::string same = "{\"action\": start" + std::string(8000, ' ') + secret + "}";
    const int repeats = 100;
    const int distinct = 30;
    for (int i = 0; i < repeats + distinct; ++i) {
        Browser b(server.port);
        ASSERT_TRUE(b.send(i < repeats ? same
                                       : "not json " + std::to_string(i) + "\x01\xC3\xA9\\" +
                                             std::string(8000, 'z') + secret));
        EXPECT_TRUE(b.closedByServer()) << i;
    }
    ASSERT_TRUE(server.stop());
    const std::string log = server.log();
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_LT(log.size(), 40u * 1024) << "a few hundred bytes a report";
    EXPECT_NE(log.find("Error invalid JSON object: 'start" + std::string(91, ' ') +
                       "...', original size: " + std::to_string(same.size())),
              std::string::npos);
    EXPECT_NE(log.find("E last message repeated " + std::to_string(repeats - 1) + " times\n"),
              std::string::npos)
        << log.substr(0, 4096);
    const std::string last = std::to_string(repeats + distinct - 1);
    EXPECT_NE(log.find("Error invalid JSON object: 'not json " + last + "\\x01\\xC3\\xA9\\\\" +
                       std::string(96 - 13 - last.size(), 'z') + "...'"),
              std::string::npos);
    const std::vector<unsigned> modes = server.logModes();
    ASSERT_FALSE(modes.empty());
    for (unsigned mode : modes)
        EXPECT_EQ(mode, 0600u);
}

// ---------------------------------------------------------------- execute and poll

TEST(JsonProtocol, ExecuteThenPollAndPollThenExecuteInOrder) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    Browser requests(server.port);
    Browser poll(server.port);

    // Three requests first: three polls take them oldest first.
    for (int n = 1; n <= 3; ++n)
        ASSERT_EQ(requests.post(request("execute", id, "\"n\":" + std::to_string(n))).code(), 92);
    for (int n = 1; n <= 3; ++n) {
        Reply r = poll.post(request("polling", id));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.code(), 200);
        EXPECT_EQ(r.number("n"), n);
        EXPECT_EQ(r.member("action"), "execute");
    }

    // A poll that waits is answered by the next request at once.
    ASSERT_TRUE(poll.send(request("polling", id)));
    EXPECT_TRUE(poll.silentFor(300));
    ASSERT_EQ(requests.post(request("execute", id, "\"n\":4")).code(), 92);
    Reply r = poll.receive();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.code(), 200);
    EXPECT_EQ(r.number("n"), 4);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_TRUE(server.stop());
}

TEST(JsonProtocol, AWaitingPollIsAnswered94AfterThePollingTimeout) {
    Server server({"--polling-timeout", "2"});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    Browser poll(server.port);
    auto before = std::chrono::steady_clock::now();
    Reply r = poll.post(request("polling", id));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.code(), 94);
    EXPECT_EQ(r.reason, "session polling");
    EXPECT_EQ(r.description(), "session '" + id + "' polling requisition");
    // The session clock counts whole seconds: two of its ticks have passed, so
    // more than one second and at most three (and a sweep period) after the poll.
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 6.0);
    // The connection goes on: the next poll gets the next message.
    Browser requests(server.port);
    ASSERT_EQ(requests.post(request("execute", id, "\"n\":7")).code(), 92);
    Reply next = poll.post(request("polling", id));
    EXPECT_EQ(next.number("n"), 7);
    EXPECT_TRUE(server.stop());
}

TEST(JsonProtocol, StopQueuesThe99NoticeAndThenTheSessionIsGone) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    Browser b(server.port);
    Reply stop = b.post(request("stop", id));
    EXPECT_EQ(stop.code(), 93);
    EXPECT_EQ(stop.description(), "the stop request was accepted by session");
    // Messages posted after the stop are never delivered.
    Reply late = b.post(request("execute", id, "\"late\":1"));
    EXPECT_EQ(late.code(), 92);
    Reply notice = b.post(request("polling", id));
    EXPECT_EQ(notice.code(), 99);
    EXPECT_EQ(notice.reason, "session finalized");
    EXPECT_EQ(notice.description(), "the session '" + id + "' was gracefully stopped");
    Reply gone = b.post(request("polling", id));
    EXPECT_EQ(gone.code(), 90);
    EXPECT_EQ(gone.header("connection"), "close");
    EXPECT_TRUE(server.stop());
}

// A connection that has used a session finds it gone once the collector has
// taken it, as every other connection does.
TEST(JsonProtocol, ACollectedSessionIsGoneForTheConnectionThatUsedIt) {
    Server server({"--timeout", "1", "--garbage-timeout", "1"});
    ASSERT_NE(server.port, 0);
    Browser b(server.port);
    Reply started = b.post(request("start", ""));
    ASSERT_EQ(started.code(), 91);
    const std::string id = started.member("session-id");
    ASSERT_EQ(b.post(request("execute", id, "\"n\":1")).code(), 92);
    // An unknown action touches no session: it is answered 98 while the
    // session lives, 90 once a pass has collected it.
    int code = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        const long passes = server.passes();
        ASSERT_GE(passes, 0);
        while (server.passes() <= passes && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        code = b.post(request("jump", id)).code();
        if (code != 98)
            break;
    }
    EXPECT_EQ(code, 90);
    EXPECT_TRUE(server.stop());
}

TEST(JsonProtocol, IdleSessionsAreCollectedUnlessTheTimeoutIsZero) {
    Server collecting({"--timeout", "1", "--garbage-timeout", "1"});
    Server keeping({"--timeout", "0", "--garbage-timeout", "1"});
    ASSERT_NE(collecting.port, 0);
    ASSERT_NE(keeping.port, 0);
    const std::string doomed = collecting.start();
    const std::string kept = keeping.start();
    ASSERT_FALSE(doomed.empty());
    ASSERT_FALSE(kept.empty());
    // Collected at the latest one period after it has been idle for more than a second.
    int code = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        Browser b(collecting.port);
        code = b.post(request("jump", doomed)).code();
        if (code == 90)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(code, 90);
    // Three collection passes later, each a second after the last, the other
    // server still has its session.
    const long passes = keeping.passes();
    ASSERT_GE(passes, 0);
    until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (keeping.passes() < passes + 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(keeping.passes(), passes + 3);
    Browser b(keeping.port);
    EXPECT_EQ(b.post(request("jump", kept)).code(), 98);
    EXPECT_TRUE(collecting.stop());
    EXPECT_TRUE(keeping.stop());
}

// ---------------------------------------------------------------- the application server

class Agent {
public:
    Agent() {
        std::string script = sourceDir() + "/tests/http_servers/fake_agent.py";
        if (!child_.start("/usr/bin/python3", {script}))
            return;
        std::string line = child_.read_line(json_test::kWaitMs);
        if (line.rfind("port ", 0) == 0)
            port = std::atoi(line.c_str() + 5);
    }
    ~Agent() { child_.kill_and_reap(SIGTERM); }
    std::string line() { return child_.read_line(json_test::kWaitMs); }
    int port = 0;

private:
    vo_test::ChildProcess child_;
};

TEST(JsonApplicationServer, RequestsGoOutAsTextFramesAndAnswersComeBackOnPolls) {
    Agent agent;
    ASSERT_NE(agent.port, 0);
    Server server({"--agent", "127.0.0.1:" + std::to_string(agent.port)});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    Browser requests(server.port);
    Browser poll(server.port);

    // Two requests at once: the second waits for the connection the first opens.
    ASSERT_EQ(requests.post(request("execute", id, "\"msgType\":0,\"n\":1")).code(), 92);
    ASSERT_EQ(requests.post(request("execute", id, "\"msgType\":0,\"n\":2")).code(), 92);
    EXPECT_EQ(agent.line(), "connection 1");
    EXPECT_EQ(agent.line(),
              R"(got {"action":"execute","msgType":0,"n":1,"session-id":")" + id + "\"}");
    EXPECT_EQ(agent.line(),
              R"(got {"action":"execute","msgType":0,"n":2,"session-id":")" + id + "\"}");
    for (int n = 1; n <= 2; ++n) {
        Reply r = poll.post(request("polling", id));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.code(), 200);
        EXPECT_EQ(r.number("frames"), n);
        cJSON* echo = r.json.at("echo");
        cJSON* number = echo ? cJSON_GetObjectItem(echo, "n") : nullptr;
        EXPECT_TRUE(cJSON_IsNumber(number) && number->valueint == n) << r.body;
    }
    // A later request reuses the connection.
    ASSERT_TRUE(poll.send(request("polling", id)));
    ASSERT_EQ(requests.post(request("execute", id, "\"n\":3")).code(), 92);
    EXPECT_EQ(agent.line(), R"(got {"action":"execute","n":3,"session-id":")" + id + "\"}");
    Reply third = poll.receive();
    EXPECT_EQ(third.number("frames"), 3);

    // A frame that is not JSON gives the error object.
    ASSERT_EQ(requests.post(request("execute", id, "\"nonjson\":1")).code(), 92);
    Reply bad = poll.post(request("polling", id));
    EXPECT_EQ(bad.code(), 200);
    EXPECT_EQ(bad.number("conCode"), 1);
    EXPECT_EQ(bad.number("retCode"), 4);
    EXPECT_EQ(bad.member("message"), "error, the the message from agent doesn't contains a valid "
                                     "JSON object, cJSON error: 'this is not json'");

    // Stop: the stop notice, then 99, then the session is gone; the agent sees the close.
    ASSERT_EQ(requests.post(request("stop", id)).code(), 93);
    Reply notice = poll.post(request("polling", id));
    EXPECT_EQ(notice.number("retCode"), 999);
    EXPECT_EQ(notice.number("conCode"), 0);
    EXPECT_EQ(notice.member("message"), "the terminal session is stopping");
    EXPECT_EQ(poll.post(request("polling", id)).code(), 99);
    EXPECT_EQ(poll.post(request("polling", id)).code(), 90);
    std::string closed;
    do
        closed = agent.line();
    while (closed.rfind("got", 0) == 0);
    EXPECT_EQ(closed.rfind("close", 0), 0u) << closed;
    EXPECT_TRUE(server.stop());
}

TEST(JsonApplicationServer, ARefusedConnectIsQueuedAsAnError) {
    int unused = platform::pick_free_tcp_port().port;
    Server server({"--agent", "127.0.0.1:" + std::to_string(unused)});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    Browser b(server.port);
    ASSERT_EQ(b.post(request("execute", id, "\"n\":1")).code(), 92);
    Reply r = b.post(request("polling", id));
    EXPECT_EQ(r.code(), 200);
    EXPECT_EQ(r.number("conCode"), 3);
    EXPECT_EQ(r.number("retCode"), -1);
    EXPECT_TRUE(std::regex_match(
        r.member("message"),
        std::regex("error on connect request to application server, status: [1-9][0-9]*")))
        << r.member("message");
    // The next request tries again (and fails again the same way).
    ASSERT_EQ(b.post(request("execute", id, "\"n\":2")).code(), 92);
    EXPECT_EQ(b.post(request("polling", id)).member("message"), r.member("message"));
    EXPECT_TRUE(server.stop());
}

TEST(JsonApplicationServer, AConnectionTheAgentClosesIsOpenedAgainByTheNextRequest) {
    Agent agent;
    ASSERT_NE(agent.port, 0);
    Server server({"--agent", "127.0.0.1:" + std::to_string(agent.port), "--report-close"});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    Browser b(server.port);
    ASSERT_EQ(b.post(request("execute", id, "\"n\":1")).code(), 92);
    EXPECT_EQ(agent.line(), "connection 1");
    EXPECT_EQ(agent.line(), R"(got {"action":"execute","n":1,"session-id":")" + id + "\"}");
    EXPECT_EQ(b.post(request("polling", id)).number("frames"), 1);

    // The agent hangs up: the session hears of it and forgets the connection.
    ASSERT_EQ(b.post(request("execute", id, "\"hangup\":1")).code(), 92);
    EXPECT_EQ(agent.line(), R"(got {"action":"execute","hangup":1,"session-id":")" + id + "\"}");
    EXPECT_EQ(agent.line().rfind("close", 0), 0u);
    Reply closed = b.post(request("polling", id));
    EXPECT_EQ(closed.code(), 200);
    EXPECT_EQ(closed.number("conCode"), 3);
    EXPECT_EQ(closed.member("message"), "the application server closed the connection");

    // The next request opens a new connection and is answered on it.
    ASSERT_EQ(b.post(request("execute", id, "\"n\":2")).code(), 92);
    EXPECT_EQ(agent.line(), "connection 2");
    EXPECT_EQ(agent.line(), R"(got {"action":"execute","n":2,"session-id":")" + id + "\"}");
    Reply again = b.post(request("polling", id));
    EXPECT_EQ(again.code(), 200);
    EXPECT_EQ(again.number("frames"), 1);
    EXPECT_TRUE(server.stop());
}

TEST(JsonApplicationServer, ACollectedSessionClosesItsAgentConnection) {
    Agent agent;
    ASSERT_NE(agent.port, 0);
    Server server({"--agent", "127.0.0.1:" + std::to_string(agent.port), "--timeout", "1",
                   "--garbage-timeout", "1"});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    {
        Browser b(server.port);
        ASSERT_EQ(b.post(request("execute", id, "\"n\":1")).code(), 92);
        EXPECT_EQ(b.post(request("polling", id)).number("frames"), 1);
    }
    EXPECT_EQ(agent.line(), "connection 1");
    EXPECT_EQ(agent.line(), R"(got {"action":"execute","n":1,"session-id":")" + id + "\"}");
    // Left idle, the session is collected, and its connection is closed with it.
    const std::string closed = agent.line();
    EXPECT_EQ(closed.rfind("close", 0), 0u) << closed;
    Browser b(server.port);
    EXPECT_EQ(b.post(request("polling", id)).code(), 90);
    EXPECT_TRUE(server.stop());
}

TEST(JsonApplicationServer, StopWithoutAConnectionSendsOnly99) {
    Agent agent;
    ASSERT_NE(agent.port, 0);
    Server server({"--agent", "127.0.0.1:" + std::to_string(agent.port)});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    Browser b(server.port);
    ASSERT_EQ(b.post(request("stop", id)).code(), 93);
    EXPECT_EQ(b.post(request("polling", id)).code(), 99);
    EXPECT_EQ(b.post(request("polling", id)).code(), 90);
    EXPECT_TRUE(server.stop());
}

// ---------------------------------------------------------------- hostile and heavy browsers

TEST(JsonLimits, A59MBArrayIsAnswered413WithoutBeingHeld) {
    Server server({});
    ASSERT_NE(server.port, 0);
    ASSERT_TRUE(isSessionId(server.start()));
    const long before = status_kb(server.pid(), "VmRSS");
    ASSERT_GT(before, 0);

    // 59 MB of small items: announced, and sent in chunks without a length.
    std::string piece = "[";
    while (piece.size() < 1000000)
        piece += "0,";
    const size_t total = 59 * piece.size();
    {
        Browser b(server.port);
        ASSERT_TRUE(b.sendRaw("POST /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(total) + "\r\n\r\n" + piece));
        Reply r = b.receive();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.httpStatus, 413);
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(b.closedByServer());
    }
    {
        Browser b(server.port);
        ASSERT_TRUE(b.sendRaw("POST /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        for (int i = 0; i < 59; ++i)
            if (!b.sendRaw(size + piece + "\r\n"))
                break; // the server has answered and closed
        Reply r = b.receive();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.httpStatus, 413);
    }
    const long after = status_kb(server.pid(), "VmRSS");
    EXPECT_LT(after - before, 100 * 1024) << "kB kept after two refused 59 MB bodies";
    // Served as before.
    EXPECT_TRUE(isSessionId(server.start()));
    EXPECT_TRUE(server.stop());
}

TEST(JsonLimits, TextsWithTooManyValuesOrTooDeepAreRefusedBeforeParsing) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    std::string many = "[";
    for (int i = 0; i < 1000000; ++i)
        many += "0,";
    many += "0]";
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    struct Case {
        const char* name;
        std::string body;
        const char* why;
    } cases[] = {
        {"a million values", request("execute", id, "\"list\":" + many), "too many values"},
        {"nested 100 deep", request("execute", id, "\"deep\":" + deep), "nested too deeply"},
    };
    for (const Case& c : cases) {
        Browser b(server.port);
        Reply r = b.post(c.body);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.httpStatus, 413) << c.name;
        EXPECT_EQ(r.code(), 413) << c.name;
        EXPECT_NE(r.description().find(c.why), std::string::npos) << r.description();
        EXPECT_EQ(r.header("connection"), "close") << c.name;
        EXPECT_TRUE(b.closedByServer()) << c.name;
    }
    // Nothing of them reached the session.
    Browser poll(server.port);
    ASSERT_TRUE(poll.send(request("polling", id)));
    EXPECT_TRUE(poll.silentFor(300));

    // The largest legitimate message passes: a MATCH with 1,000 stored
    // templates of 4,096 characters.
    const std::string value(4096, 'T');
    std::string match = "\"parameters\":{\"command\":\"MATCH\",\"fingerprints\":[";
    for (int i = 0; i < 1000; ++i)
        match += std::string(i ? "," : "") + "{\"codingType\":1,\"value\":\"" + value + "\"}";
    match += "]}";
    Browser b(server.port);
    EXPECT_EQ(b.post(request("execute", id, match)).code(), 92);
    Reply echoed = poll.receive();
    ASSERT_TRUE(echoed.ok);
    cJSON* parameters = echoed.json.at("parameters");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(parameters, "fingerprints")), 1000);
    EXPECT_TRUE(server.stop());
    EXPECT_NE(server.log().find("Error JSON text refused, too many values"), std::string::npos);
}

TEST(JsonLimits, ASecondPollAnswersTheDisplacedOneAt94) {
    Server server({"--polling-timeout", "30"});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    Browser first(server.port);
    Browser second(server.port);
    ASSERT_TRUE(first.send(request("polling", id)));
    EXPECT_TRUE(first.silentFor(300));
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(second.send(request("polling", id)));
    Reply displaced = first.receive(5000);
    ASSERT_TRUE(displaced.ok) << "the displaced poll was left without an answer";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(),
              3.0);
    EXPECT_EQ(displaced.code(), 94);
    EXPECT_EQ(displaced.description(), "session '" + id + "' polling requisition");
    // The second poll is the session's: it gets the next message, the first
    // connection goes on with requests of its own.
    EXPECT_TRUE(second.silentFor(300));
    ASSERT_EQ(first.post(request("execute", id, "\"n\":5")).code(), 92);
    Reply r = second.receive();
    EXPECT_EQ(r.number("n"), 5);
    EXPECT_TRUE(first.silentFor(300)) << "the displaced connection got a second answer";
    EXPECT_TRUE(server.stop());
}

TEST(JsonLimits, ConnectionCloseAndHttp10EndTheConnectionAfterTheAnswer) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    const std::string body = request("execute", id, "\"n\":1");
    const std::string heads[] = {
        "POST /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n",
        "POST /ajax HTTP/1.0\r\n",
    };
    for (const std::string& head : heads) {
        Browser b(server.port);
        ASSERT_TRUE(
            b.sendRaw(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        Reply r = b.receive();
        ASSERT_TRUE(r.ok) << head;
        EXPECT_EQ(r.code(), 92) << head;
        EXPECT_EQ(r.header("connection"), "close") << head;
        EXPECT_TRUE(b.closedByServer()) << head;
    }
    // A poll that asked for the end is answered, then its connection ends.
    Browser poll(server.port);
    const std::string polling = request("polling", id);
    ASSERT_TRUE(poll.sendRaw("POST /ajax HTTP/1.0\r\nContent-Length: " +
                             std::to_string(polling.size()) + "\r\n\r\n" + polling));
    Reply r = poll.receive();
    EXPECT_EQ(r.number("n"), 1);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(poll.closedByServer());
    // Keep-alive requests keep their connection.
    Browser kept(server.port);
    EXPECT_EQ(kept.post(body).code(), 92);
    EXPECT_EQ(kept.post(body).code(), 92);
    EXPECT_TRUE(server.stop());
}

TEST(JsonLimits, APendingLongPollOutlivesTheConnectionBounds) {
    Server server({"--polling-timeout", "3", "--head-timeout", "1", "--idle-timeout", "1"});
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    ASSERT_FALSE(id.empty());
    Browser poll(server.port);
    auto before = std::chrono::steady_clock::now();
    Reply r = poll.post(request("polling", id));
    ASSERT_TRUE(r.ok) << "the pending poll was cut";
    EXPECT_EQ(r.code(), 94);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(),
              2.5);
    // Idle after the answer, the connection ends within its bound.
    EXPECT_TRUE(poll.closedByServer(5000));
    Browser silent(server.port);
    EXPECT_TRUE(silent.closedByServer(5000)) << "a connection that never sends stays";
    EXPECT_TRUE(server.stop());
}

} // namespace

// ---------------------------------------------------------------- bounds

// 50,000 requests without polls used to queue 50,000 answers. At the bound of
// messages "execute" is refused (429), what is queued stays and comes out in
// order, and each poll makes room for one more request.
TEST(JsonBounds, TheQueueRefusesRequestsAtItsMessageBoundAndKeepsWhatItHolds) {
    Server server({}, smallQuarantine());
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    const std::string other = server.start();
    ASSERT_TRUE(isSessionId(id) && isSessionId(other));
    const long before = status_kb(server.pid(), "VmRSS");
    ASSERT_GT(before, 0);

    Browser requests(server.port);
    const int bound = static_cast<int>(JSON_Session::kMaxQueuedMessages);
    for (int n = 1; n <= bound; ++n)
        ASSERT_EQ(requests.post(request("execute", id, "\"n\":" + std::to_string(n))).code(), 92)
            << n;
    for (int i = 0; i < 200; ++i)
        expectRefusal(requests.post(request("execute", id, "\"n\":0")), 429,
                      JSON_Session::kQueueFullRetCode, "queue of answers is full");
    EXPECT_LT(status_kb(server.pid(), "VmRSS") - before, 64 * 1024)
        << "kB for a full queue and 200 refused requests";

    // Another session is served meanwhile.
    Browser otherBrowser(server.port);
    ASSERT_EQ(otherBrowser.post(request("execute", other, "\"x\":1")).code(), 92);
    EXPECT_EQ(otherBrowser.post(request("polling", other)).number("x"), 1);

    // One poll, one more request; then everything comes out in order.
    Browser poll(server.port);
    EXPECT_EQ(poll.post(request("polling", id)).number("n"), 1);
    ASSERT_EQ(requests.post(request("execute", id, "\"n\":" + std::to_string(bound + 1))).code(),
              92);
    expectRefusal(requests.post(request("execute", id, "\"n\":0")), 429,
                  JSON_Session::kQueueFullRetCode, "poll for the queued answers");
    for (int n = 2; n <= bound + 1; ++n) {
        Reply r = poll.post(request("polling", id));
        ASSERT_EQ(r.code(), 200) << n;
        ASSERT_EQ(r.number("n"), n);
    }
    EXPECT_TRUE(server.stop());
}

// Requests of 7 MB whose answers echo them used to be held without end (40
// of them took 391 MB): at the bound of bytes the next such request is
// refused, before its answer could cross it.
TEST(JsonBounds, TheQueueRefusesRequestsWhoseAnswersWouldCrossItsByteBound) {
    Server server({}, smallQuarantine());
    ASSERT_NE(server.port, 0);
    const std::string id = server.start();
    const std::string other = server.start();
    ASSERT_TRUE(isSessionId(id) && isSessionId(other));
    Browser requests(server.port);
    ASSERT_EQ(requests.post(request("execute", id, "\"pad\":\"warm\"")).code(), 92);
    Browser poll(server.port);
    ASSERT_EQ(poll.post(request("polling", id)).member("pad"), "warm");
    const long before = status_kb(server.pid(), "VmRSS");
    ASSERT_GT(before, 0);

    const std::string pad(7 * 1000 * 1000, 'p');
    const uint64_t fit = JSON_Session::kMaxQueuedBytes / (pad.size() + 200);
    int accepted = 0;
    for (int i = 0; i < 16; ++i) {
        Reply r = requests.post(
            request("execute", id, "\"i\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\""));
        ASSERT_TRUE(r.ok) << i;
        if (r.code() == 92) {
            EXPECT_EQ(accepted, i) << "a request accepted after one was refused";
            ++accepted;
        } else {
            expectRefusal(r, 429, JSON_Session::kQueueFullRetCode, "queue of answers is full");
        }
        // A normal client is served all along.
        ASSERT_EQ(requests.post(request("execute", other, "\"i\":" + std::to_string(i))).code(),
                  92);
        ASSERT_EQ(poll.post(request("polling", other)).number("i"), i);
    }
    EXPECT_GE(accepted, static_cast<int>(fit) - 1);
    EXPECT_LE(accepted, static_cast<int>(fit));
    EXPECT_LT(status_kb(server.pid(), "VmRSS") - before, 96 * 1024)
        << "kB held for 16 requests of 7 MB";

    // Every accepted answer is there, whole and in order.
    for (int i = 0; i < accepted; ++i) {
        Reply r = poll.post(request("polling", id));
        ASSERT_EQ(r.number("i"), i);
        EXPECT_EQ(r.member("pad").size(), pad.size());
    }
    EXPECT_EQ(requests.post(request("execute", id, "\"pad\":\"" + pad + "\"")).code(), 92);
    EXPECT_TRUE(server.stop());
}

// 100,000 sessions used to take 369 MB. At the bound "start" is refused
// (503) until a session ends.
TEST(JsonBounds, StartIsRefusedWhileTheMostSessionsLive) {
    Server server({}, smallQuarantine());
    ASSERT_NE(server.port, 0);
    const std::string first = server.start();
    ASSERT_TRUE(isSessionId(first));
    const long before = status_kb(server.pid(), "VmRSS");
    ASSERT_GT(before, 0);

    Browser b(server.port);
    const size_t bound = Session_Manager_t::kDefaultMaxSessions;
    // The sessions come from many pages, each within its share.
    auto pageOf = [](size_t n) {
        return "Origin: http://page-" +
               std::to_string(n / Session_Manager_t::kDefaultMaxSessionsPerHolder) + ".example\r\n";
    };
    for (size_t n = 1; n < bound; ++n)
        ASSERT_EQ(b.post(request("start", ""), json_test::kWaitMs, pageOf(n)).code(), 91) << n;
    const std::string says = "too many sessions are live (at most " + std::to_string(bound) + ")";
    const std::string newPage = "Origin: http://new-page.example\r\n";
    for (int i = 0; i < 3000; ++i) {
        Reply r = b.post(request("start", ""), json_test::kWaitMs, newPage);
        expectRefusal(r, 503, JSON_Context::kTooManySessionsRetCode, says);
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_LT(status_kb(server.pid(), "VmRSS") - before, 64 * 1024)
        << "kB for the most sessions and 3,000 refused starts";

    // The live sessions are served; one that ends makes room for another.
    Browser poll(server.port);
    ASSERT_EQ(b.post(request("execute", first, "\"x\":1")).code(), 92);
    EXPECT_EQ(poll.post(request("polling", first)).number("x"), 1);
    ASSERT_EQ(b.post(request("stop", first)).code(), 93);
    EXPECT_EQ(poll.post(request("polling", first)).code(), 99);
    // The ended session gives its place back once the connection that carried
    // its 99 has finished handling it, which may come a moment after the
    // browser has the answer: a start in between is refused, and a later one
    // is served.
    std::string again;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do
        again = server.start();
    while (!isSessionId(again) && std::chrono::steady_clock::now() < until);
    EXPECT_TRUE(isSessionId(again)) << "the ended session's place was not given back in 10 s";
    EXPECT_EQ(b.post(request("start", ""), json_test::kWaitMs, newPage).code(), 503);
    EXPECT_TRUE(server.stop());
}

// One connection pipelining 2,100 "start" requests used to take every session,
// and every other page was refused (503) for as long as it kept them. Now
// sessions are counted per origin (per peer without one): past its share only
// that origin is refused (429), while another page and a tool without an
// Origin start theirs, and a session the origin ends gives its place back.
TEST(JsonBounds, OneOriginPastItsShareIsRefusedWhileOtherPagesStartSessions) {
    Server server({});
    ASSERT_NE(server.port, 0);
    const std::string hog = "Origin: http://hog.example\r\n";
    const std::string page = "Origin: http://page.example\r\n";
    const size_t share = Session_Manager_t::kDefaultMaxSessionsPerHolder;
    const size_t burst = Session_Manager_t::kDefaultMaxSessions + 100;
    std::string starts;
    for (size_t n = 0; n < burst; ++n)
        starts += Browser::postBytes(request("start", ""), hog);
    Browser pipe(server.port);
    ASSERT_TRUE(pipe.sendRaw(starts));

    // Another page starts a session while the burst is being answered.
    Browser other(server.port);
    Reply r = other.post(request("start", ""), json_test::kWaitMs, page);
    EXPECT_EQ(r.code(), 91) << r.raw;
    const std::string says =
        "this origin keeps its most sessions (at most " + std::to_string(share) + ")";
    std::string kept;
    for (size_t n = 0; n < burst; ++n) {
        r = pipe.receive();
        if (n < share) {
            ASSERT_EQ(r.code(), 91) << n << " " << r.raw;
            kept = r.member("session-id");
        } else {
            expectRefusal(r, 429, JSON_Context::kTooManySessionsRetCode, says);
            if (::testing::Test::HasFailure())
                FAIL() << "start " << n;
        }
    }

    // Past the burst, the other page and a tool still start sessions, and the
    // sessions of the origin are served.
    EXPECT_EQ(other.post(request("start", ""), json_test::kWaitMs, page).code(), 91);
    EXPECT_TRUE(isSessionId(server.start()));
    expectRefusal(pipe.post(request("start", ""), json_test::kWaitMs, hog), 429,
                  JSON_Context::kTooManySessionsRetCode, says);
    Browser poll(server.port);
    ASSERT_EQ(pipe.post(request("execute", kept, "\"x\":1"), json_test::kWaitMs, hog).code(), 92);
    EXPECT_EQ(poll.post(request("polling", kept)).number("x"), 1);
    ASSERT_EQ(pipe.post(request("stop", kept), json_test::kWaitMs, hog).code(), 93);
    EXPECT_EQ(poll.post(request("polling", kept)).code(), 99);
    // The ended session's place comes back once its 99 has been handled.
    int started = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do
        started = pipe.post(request("start", ""), json_test::kWaitMs, hog).code();
    while (started != 91 && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(started, 91) << "the ended session's place was not given back in 10 s";
    EXPECT_EQ(pipe.post(request("start", ""), json_test::kWaitMs, hog).code(), 429);
    EXPECT_TRUE(server.stop());
}

// A browser's WebSocket on the service's port that falls silent is pinged,
// kept while it answers, and closed when it does not.
TEST(JsonBounds, ASilentWebSocketIsPingedAndClosedWithoutAPong) {
    Server server({"--ws-silence", "1", "--ws-pong", "1"});
    ASSERT_NE(server.port, 0);
    const int before = vo_test::open_descriptors(server.pid());

    vo_test::WsPeer answering(server.port);
    vo_test::WsPeer silent(server.port);
    ASSERT_TRUE(answering.upgrade());
    ASSERT_TRUE(silent.upgrade());

    // The one that answers each ping stays, past several silence bounds.
    for (int i = 0; i < 3; ++i) {
        vo_test::WsFrame ping = answering.readFrame();
        ASSERT_EQ(ping.opcode(), 9) << "no ping " << i;
        EXPECT_FALSE(ping.masked);
        ASSERT_TRUE(answering.send(vo_test::ws_frame(10, ping.payload, true)));
    }

    // The silent one gets its ping, then a close frame, then the end.
    EXPECT_EQ(silent.readFrame().opcode(), 9);
    vo_test::WsFrame close = silent.readFrame();
    EXPECT_EQ(close.opcode(), 8);
    EXPECT_TRUE(silent.endsStream());
    EXPECT_FALSE(answering.ended());

    // Its descriptor went back; the HTTP side is served as before.
    EXPECT_LE(vo_test::open_descriptors_within(server.pid(), before + 1, 5000), before + 1);
    EXPECT_TRUE(isSessionId(server.start()));
    EXPECT_TRUE(server.stop());
}
