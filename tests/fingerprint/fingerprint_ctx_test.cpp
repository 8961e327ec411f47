// The fingerprint agent's connection protocol, end to end in one process: a
// listener with one HTTP entry whose factory makes FingerprintCtx, the
// simulated reader library, and a real WebSocket client (python3-websockets,
// tests/fingerprint/fp_ws_client.py) over 127.0.0.1.
#include <gtest/gtest.h>

#include <cerrno>

#include <cjson/cJSON.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fingerprint/jpeg_check.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/reader_sim/reader_sim_control.h"
#include "sources/common/KRVParms.h"
#include "sources/fingerprint/Codifier.h"
#include "sources/fingerprint/FingerprintCtx.h"
#include "sources/fingerprint/FingerprintMsg.h"
#include "sources/fingerprint/nitgen/Nitgen.h"
#include "zvn/context_manager.h"
#include "zvn/lp_http.h"
#include "zvn/engine.h"

namespace {

// Upper bound in milliseconds for one exchange with the client process. It only decides how long a
// broken run takes to fail.
constexpr int kAnswerMs = 30000;
constexpr int kWidth = 64;
constexpr int kHeight = 48;
// Message counts in the tests derive from this number. A complete command gives kFrames + 2 = 5
// messages (90, three 91, 99), and a test that has already read the 90 expects kFrames + 1 = 4.
constexpr int kFrames = 3;
// The grey level of each of the three frames a capture delivers, in order.
constexpr uint8_t kFrameLevels[kFrames] = {30, 128, 220};
constexpr const char* kFinger = "right-index";
constexpr const char* kCapture =
    R"({"msgType": 0, "parameters": {"reqType": 0, "command": "CAPTURE"}})";

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The result owns the tree and is null when the text is not JSON. The lookup helpers below accept
// that null, so a failed parse shows up as a failed expectation instead of a crash.
Json parse(const std::string& text) {
    return Json(cJSON_Parse(text.c_str()), &cJSON_Delete);
}

// Gives the member names in the order they stand in the text, so comparing the vector checks order
// as well as presence. Null or a scalar gives an empty vector, and an array gives one empty string
// per element.
std::vector<std::string> keys(const cJSON* object) {
    std::vector<std::string> names;
    for (const cJSON* c = object ? object->child : nullptr; c; c = c->next)
        names.push_back(c->string ? c->string : "");
    return names;
}

// A missing or non-numeric member gives -999999 and not -1, because -1 is a real retCode in the
// expected replies. The name must match in case.
int number(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valueint : -999999;
}

std::string text(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "<none>";
}

// The size test has to come first: the sizes are unsigned, and the subtraction would wrap for a
// string shorter than the ending.
bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The notification number of an agent notification (msgType 2), else -1.
int reqTypeOf(const cJSON* frame) {
    // An agent notification without a numeric reqType gives number()'s -999999, which matches
    // neither -1 nor any notification number used here.
    if (number(frame, "msgType") != 2)
        return -1;
    return number(cJSON_GetObjectItemCaseSensitive(frame, "notification"), "reqType");
}

std::string sourceDir() {
    const char* dir = std::getenv("VO_SOURCE_DIR");
    return dir ? dir : ".";
}

// A bounded wait for a condition that has no signal of its own.
template <class F> bool eventually(F condition) {
    // The steady clock keeps the limit right when the wall time is changed. The condition runs on
    // the calling thread about every 5 ms and is tested before the clock, so one that already
    // holds returns true without sleeping.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Context factory that also remembers each context it made, so that a test can find the object
// behind a given connection. The list only observes the contexts and deletes none of them. mutex_
// guards it, because contexts can be made while the test thread is reading.
class FingerprintHost : public Context_Manager_t {
public:
    FingerprintHost(Message_Pool_t* messages, Handle_Pool_t* handles, KRVParms* parms)
        : Context_Manager_t(messages, handles), parms_(parms) {}
    Context_t* createContext(uint8_t) override {
        // The context is built before the lock is taken, so the mutex covers nothing but the list.
        auto* context = new FingerprintCtx(this, parms_);
        std::lock_guard<std::mutex> guard(mutex_);
        made_.push_back(context);
        return context;
    }
    // Returns a copy, so the caller can walk the contexts without holding the lock. Contexts made
    // after the call are not in it.
    std::vector<FingerprintCtx*> made() {
        std::lock_guard<std::mutex> guard(mutex_);
        return made_;
    }

private:
    // Borrowed from the fixture, which destroys the engine and this manager with it before the
    // parameters.
    KRVParms* parms_;
    std::mutex mutex_;
    std::vector<FingerprintCtx*> made_;
};

// Gives each test its own folder, port, engine and client process, and a freshly reset simulated
// reader. A test drives the client with short text commands, holds the reader at a named gate when
// it needs a command to stay in progress, and then compares the frames the client received with
// the calls the reader recorded.
class FingerprintCtxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vo_fpctx_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Previews are written to this folder; the capture test expects file names below root_ +
        // "/temp/".
        ASSERT_EQ(::mkdir((root_ + "/temp").c_str(), 0700), 0);
        // The library log of the start records lands in the working folder.
        ASSERT_EQ(::chdir(root_.c_str()), 0);
        // The frames file has to exist under root_ before configure() hands its path to the
        // reader.
        writeFrames();

        // The reader's state belongs to the process and not to the fixture, so it is cleared
        // before this test's scenario is set.
        vo_reader_sim::reset();
        configure("device=present");

        parms_ = std::make_unique<KRVParms>("none.ini", "nitgen", &parmsStatus_);
        // The trailing slash makes this folder the site's root, which is why a file in root_ +
        // "/temp/" has a "src" that starts with "/temp/".
        parms_->rootPath = root_ + "/";
        http_.sites.addSite("/", parms_->rootPath, "", nullptr);
        http_.refuseOrigin = true; // as the agent's listener: no web page's request
        protocols_.addHTTP(&http_);

        engine_ = std::make_unique<Zvn_Engine_t>();
        // A null result means success. The manager is made only after the pools are up.
        ASSERT_EQ(engine_->startPools(), nullptr);
        host_ = engine_->makeManager<FingerprintHost>(parms_.get());
        int rc = -1;
        // A port that was free when picked can be taken by another process before start() binds
        // it, so a failure picks a new port, up to 20 times. rc begins at -1 to let the loop run
        // at all.
        for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
            port_ = platform::pick_free_tcp_port().port;
            rc = host_->start(port_, 0, &protocols_);
        }
        ASSERT_EQ(rc, 0);
        // The client receives the port as an argument, so it can start only after the listener has
        // settled on one.
        ASSERT_TRUE(
            client_.start("/usr/bin/python3", {sourceDir() + "/tests/fingerprint/fp_ws_client.py",
                                               std::to_string(port_)}));
    }

    // The order matters. Commands are stopped and waited for before the engine and its contexts go
    // away, and the reader's checks come after that, when no command can still be inside the
    // library.
    void TearDown() override {
        client_.send("quit");
        Exec_Status_s status{};
        EXPECT_TRUE(FingerprintCtx::stopCommands(&status, 30000)) << status.message;
        engine_.reset();
        // The engine owned the manager, so the pointer is dead once the engine is reset.
        host_ = nullptr;
        // The stop flag, the bound on held bytes and the start wait are static and outlive the
        // fixture. Tests change them, for example by leaving the bound at 0, and the next test in
        // the same process would inherit that without these three calls.
        FingerprintCtx::allowCommands();
        FingerprintCtx::setMaxHeldBytes(FingerprintCtx::kMaxHeldBytes);
        fingerprint_test::setStartWaitMs(10010);
        client_.kill_and_reap(SIGKILL);
        // The streamed front() is evaluated only when the expectation fails, that is when the list
        // has an entry, so an empty list is never dereferenced. Both checks must precede the
        // reset, which discards what they look at.
        EXPECT_TRUE(vo_reader_sim::misuse().empty()) << vo_reader_sim::misuse().front();
        EXPECT_EQ(vo_reader_sim::concurrent_entries(), 0);
        vo_reader_sim::reset();
        ::nftw(
            root_.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }

    // Three frames of the reader's size, one grey level each, as one PGM file.
    void writeFrames() {
        // Each image is a text header followed by 64 * 48 = 3072 bytes of one value, and the three
        // images follow each other directly. Binary mode keeps the bytes unchanged; level 220 may
        // be negative as a char but is still written as byte 220.
        std::ofstream out(root_ + "/frames.pgm", std::ios::binary);
        for (uint8_t level : kFrameLevels) {
            out << "P5\n" << kWidth << " " << kHeight << "\n255\n";
            out << std::string(kWidth * kHeight, static_cast<char>(level));
        }
    }

    // Builds the whole scenario on each call, so a test that switches the device between present
    // and absent keeps the same size, frames and finger. The extra lines come last.
    void configure(const std::string& extra) {
        std::string scenario =
            "width=" + std::to_string(kWidth) + "\nheight=" + std::to_string(kHeight) +
            "\nversion=4.8\nframes=" + std::to_string(kFrames) + "\nframe_ms=2\nfinger=" + kFinger +
            "\nframes_pgm=" + root_ + "/frames.pgm\n" + extra + "\n";
        std::string error;
        // A fatal assertion leaves only this function; the caller goes on unless it checks for the
        // failure itself.
        ASSERT_TRUE(vo_reader_sim::configure(scenario, &error)) << error;
    }

    // Sends one command to the client process and returns its answer. The helpers below and the
    // tests build their steps on it.
    std::string ask(const std::string& command) { return client_.ask(command, kAnswerMs); }
    // Connects a peer; its local port (0 on failure).
    int open(const std::string& peer) {
        // The answer is "ok " and the port: for "ok 40312" the three leading characters are
        // skipped and 40312 is returned. rfind with position 0 is a prefix test.
        std::string answer = ask("open " + peer);
        EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
        return answer.rfind("ok ", 0) == 0 ? std::atoi(answer.c_str() + 3) : 0;
    }

    // The context whose connection comes from that local port of the client.
    FingerprintCtx* contextOfPeer(int port) {
        // The agent sees the client's local port as the peer's port, so comparing the two ties a
        // client connection to its context. Contexts with id 0 are passed over, and so are those
        // whose peer name can't be read. Null means that no context matches at this moment.
        for (FingerprintCtx* context : host_->made()) {
            char host[64] = "", service[16] = "";
            if (context->id() != 0 &&
                context->peerName(context->currentHandleId(), host, sizeof host, service,
                                  sizeof service) == 0 &&
                std::atoi(service) == port)
                return context;
        }
        return nullptr;
    }
    void send(const std::string& peer, const std::string& frame) {
        // "ok" is the client's own answer and says nothing about the agent's reply, which has to
        // be fetched with receive().
        ASSERT_EQ(ask("send " + peer + " " + frame), "ok");
    }

    // The next frame of the peer as received; "<...>" when none came.
    std::string receive(const std::string& peer) {
        // The client passes a frame on as "msg " and a JSON string, so line breaks and tabs inside
        // the frame survive the trip, and decoding it restores the exact text. The bracketed
        // results are not valid JSON, so a caller that parses them gets null.
        std::string answer = ask("recv " + peer);
        if (answer.rfind("msg ", 0) != 0)
            return "<" + answer + ">";
        Json decoded = parse(answer.substr(4));
        return cJSON_IsString(decoded.get()) ? decoded->valuestring : "<bad " + answer + ">";
    }
    Json receiveJson(const std::string& peer) {
        // A frame that is missing or malformed is recorded as a failure and returned as null. The
        // expectation can't be a fatal one, since those need a void function.
        std::string frame = receive(peer);
        Json json = parse(frame);
        EXPECT_TRUE(json) << frame;
        return json;
    }

    // Every notification of one command up to and including its 99.
    std::vector<Json> untilResult(const std::string& peer) {
        // Ends at the 99, at the first frame that can't be parsed, or after 100 frames, so an
        // endless stream can't hang the test. The result may therefore be short or empty, and
        // callers check its size before indexing.
        std::vector<Json> frames;
        for (int i = 0; i < 100; ++i) {
            Json frame = receiveJson(peer);
            if (!frame)
                break;
            // Read before the frame is moved into the vector, because the local pointer is null
            // afterwards.
            int reqType = reqTypeOf(frame.get());
            frames.push_back(std::move(frame));
            if (reqType == 99)
                break;
        }
        return frames;
    }

    // Checks that the reply has exactly these three members in this order. Only the end of the
    // message is compared, from "message: " on; whatever the line carries before that is left
    // open.
    void expectErrorReply(const cJSON* reply, int conCode, int retCode, const std::string& end) {
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(keys(reply), (std::vector<std::string>{"conCode", "retCode", "message"}));
        EXPECT_EQ(number(reply, "conCode"), conCode);
        EXPECT_EQ(number(reply, "retCode"), retCode);
        std::string line = text(reply, "message");
        EXPECT_TRUE(endsWith(line, "message: " + end)) << line;
    }

    // A full, successful command: 90, one 91 a frame, then 99 (conCode 0).
    void expectCompleteCommand(const std::string& peer, const std::string& resultText,
                               int retCode = 0) {
        // Must be called before any of the command's notifications have been read, since it
        // expects the leading 90. With three frames, index 0 is the 90, indexes 1 to 3 are the 91s
        // and index 4 is the 99. The fatal size check protects the indexing below it.
        std::vector<Json> frames = untilResult(peer);
        ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames + 2));
        EXPECT_EQ(reqTypeOf(frames.front().get()), 90);
        for (int i = 1; i <= kFrames; ++i)
            EXPECT_EQ(reqTypeOf(frames[i].get()), 91);
        const cJSON* result = frames.back().get();
        EXPECT_EQ(number(result, "conCode"), 0);
        EXPECT_EQ(number(result, "retCode"), retCode);
        EXPECT_TRUE(endsWith(text(result, "message"), resultText)) << text(result, "message");
    }

    // A packed template of the finger, as a capture gives it.
    static std::string packedTemplate(const char* finger) {
        std::string raw = vo_reader_sim::make_template(finger, 7);
        std::vector<char> out(8192);
        // Goes in as the room available, one byte less than the buffer, and comes back as the
        // packed length, which then sizes the returned string.
        size_t capacity = out.size() - 1;
        Exec_Status_s status{};
        EXPECT_TRUE(Codifier(&status).pack(raw.data(), raw.size(), out.data(), capacity));
        return std::string(out.data(), capacity);
    }

    // A capture on the peer that the reader holds at its start, after 90.
    void startHeldCapture(const std::string& peer) {
        // The gate is closed before the request is sent, otherwise the command could run past it.
        // The caller must open it again. The 90 is consumed here, so callers expect four more
        // messages and not five.
        vo_reader_sim::close_gate("Capture");
        send(peer, kCapture);
        EXPECT_EQ(reqTypeOf(receiveJson(peer).get()), 90);
        // Once this returns, the command is known to be inside the reader library. A fatal failure
        // leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(vo_reader_sim::wait_at_gate("Capture", 20000));
    }

    // Waits for the running command and its notifications, the way the
    // agent's stop does, and accepts commands again.
    static void settleCommands() {
        // Stopping is what provides the wait, but it also leaves new commands refused, so
        // acceptance is switched back on before a test sends another request.
        Exec_Status_s status{};
        EXPECT_TRUE(FingerprintCtx::stopCommands(&status, 30000)) << status.message;
        FingerprintCtx::allowCommands();
    }

    std::string root_;
    // The parameters object is given this member's address, so it is declared first and destroyed
    // last of the two.
    Exec_Status_s parmsStatus_{};
    std::unique_ptr<KRVParms> parms_;
    // The listener works with pointers to this and to protocols_. Both are declared before engine_
    // and so outlive it.
    HTTP_Parms http_;
    Logical_Protocols_Parms protocols_;
    std::unique_ptr<Zvn_Engine_t> engine_;
    FingerprintHost* host_ = nullptr; // the engine's
    int port_ = 0;
    vo_test::ChildProcess client_;
};

// First in the file: it needs a process whose reader has never been opened.
TEST_F(FingerprintCtxTest, RevisionQueriesTheDeviceWithoutWaitingForACommand) {
    // The description sits in a process-wide instance and can't be taken back, so in another test
    // order the starting state is gone and the test is skipped, not failed.
    if (Nitgen::instance().hasDescription())
        GTEST_SKIP() << "the reader was opened before in this process";
    open("a");

    // No reader: the full query fails, "device" stays empty, the reply carries the failure.
    configure("device=absent");
    send("a", R"({"msgType": 3, "revision": {"krv": {}}})");
    Json reply = receiveJson("a");
    ASSERT_TRUE(reply);
    // The request's own members stay in front, and the result fields are appended. "message" is
    // there only because the query failed.
    EXPECT_EQ(keys(reply.get()),
              (std::vector<std::string>{"msgType", "revision", "conCode", "retCode", "message"}));
    const cJSON* device = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(reply.get(), "revision"), "device");
    ASSERT_TRUE(cJSON_IsObject(device));
    EXPECT_EQ(device->child, nullptr);
    EXPECT_EQ(number(reply.get(), "conCode"), 2);
    EXPECT_TRUE(endsWith(text(reply.get(), "message"),
                         "Error when opening the device, driver return: DEVICE_OPEN_FAIL"))
        << text(reply.get(), "message");

    // A command that runs before any description exists: the query does not
    // wait for it and does not enter the library beside it.
    configure("device=present");
    // The command is held while it opens the device, so it occupies the reader at a moment when no
    // description exists yet.
    vo_reader_sim::close_gate("OpenDevice");
    send("a", kCapture);
    ASSERT_TRUE(vo_reader_sim::wait_at_gate("OpenDevice", 20000));
    send("a", R"({"msgType": 3, "revision": {"krv": {}}})");
    // The reply arrives while the gate is still closed, which proves that the query did not queue
    // behind the command.
    reply = receiveJson("a");
    ASSERT_TRUE(reply);
    // Without a failure there is no "message": an empty "device" here means not known yet, and
    // conCode is 0.
    EXPECT_EQ(keys(reply.get()),
              (std::vector<std::string>{"msgType", "revision", "conCode", "retCode"}));
    device = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(reply.get(), "revision"), "device");
    ASSERT_TRUE(cJSON_IsObject(device));
    EXPECT_EQ(device->child, nullptr);
    EXPECT_EQ(number(reply.get(), "conCode"), 0);
    vo_reader_sim::open_gate("OpenDevice");
    // The held command had sent nothing before the device opened, so its full sequence from the 90
    // on is still to be read.
    expectCompleteCommand("a", "Fingerprint successfully captured");

    // Afterwards the description is there.
    send("a", R"({"msgType": 3, "revision": {"krv": {}}})");
    reply = receiveJson("a");
    device = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(reply.get(), "revision"), "device");
    EXPECT_EQ(text(device, "info"), "Nitgen v4.8");
}

TEST_F(FingerprintCtxTest, RefusedFramesGetAnErrorReplyAndTheConnectionStaysOpen) {
    struct Case {
        std::string frame;
        int conCode;
        int retCode;
        std::string text; // the end of the reply's line
    };
    // Opening part of a command request; each row using it supplies the command value and the
    // closing braces, so request + "1}}" makes the command the number 1.
    const std::string request = R"({"msgType": 0, "parameters": {"reqType": 0, "command": )";
    // The command must match exactly: lower case and a trailing space are both unknown. A command
    // that is not a string is quoted in the reply as its JSON text, as the rows with 1, null and
    // an array show.
    const std::vector<Case> cases = {
        {"abc", 1, -1,
         "JSON - error, the the string doesn't contains a valid JSON object, cJSON error: 'abc', "
         "message size: 3"},
        {R"({"msgType": "0"})", 1, -1, "Invalid parameters, the msgType isn't numeric"},
        {R"({"type": 0})", 1, -1, "JSON - The field msgType is missing"},
        {"[0, 3]", 1, -1, "JSON - The field msgType is missing"},
        {R"({"msgType": 0})", 1, -1, "JSON - The field parameters is missing"},
        {R"({"msgType": 0, "parameters": {"command": "CAPTURE"}})", 1, -1,
         "JSON - The field reqType is missing"},
        {R"({"msgType": 0, "parameters": {"reqType": "0", "command": "CAPTURE"}})", 1, -1,
         "Invalid parameters, the reqType isn't numeric"},
        {R"({"msgType": 0, "parameters": {"reqType": 0}})", 1, -1, "the command is missing"},
        {request + R"("enroll"}})", 1, -1, "unknown command: 'enroll'"},
        {request + R"("CAPTURE "}})", 1, -1, "unknown command: 'CAPTURE '"},
        {request + "1}}", 1, -1, "unknown command: '1'"},
        {request + "null}}", 1, -1, "unknown command: 'null'"},
        {request + R"(["CAPTURE"]}})", 1, -1, R"(unknown command: '["CAPTURE"]')"},
        {R"({"msgType": 3})", 1, -1, "JSON - The field revision is missing"},
        {R"({"msgType": 3, "revision": "1.0"})", 1, -1, "JSON - The field revision is missing"},
        {R"({"msgType": 2})", 1, -1, "JSON - The field notification is missing"},
        {R"({"msgType": 2, "notification": {}})", 1, -1, "JSON - The field reqType is missing"},
        {R"({"msgType": 2, "notification": {"reqType": "91"}})", 1, -1,
         "Invalid parameters, the reqType isn't numeric"},
    };
    // One connection serves all the rows, so each row also shows that the refusal before it left
    // the connection open.
    open("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        send("a", c.frame);
        // The raw text is kept because the layout is checked as well as the content.
        std::string frame = receive("a");
        // Printed by the formatted printer, members in this order.
        EXPECT_EQ(frame.rfind("{\n\t\"conCode\":\t", 0), 0u) << frame;
        Json reply = parse(frame);
        expectErrorReply(reply.get(), c.conCode, c.retCode, c.text);
    }
    // A parse error prints the text from where the parser stopped, not past the frame.
    send("a", R"({"msgType": 0, x})");
    Json reply = parse(receive("a"));
    ASSERT_TRUE(reply);
    std::string line = text(reply.get(), "message");
    // The 17 is the length of the whole frame, while the quoted remainder is only its last
    // character.
    EXPECT_NE(line.find("cJSON error: '}', message size: 17"), std::string::npos) << line;

    // Deep nesting and too many values are refused before the parser builds anything.
    std::string manyValues = "[0";
    // The array ends up with 100001 zeros in 200003 bytes. It is a single level deep, so only the
    // number of values can be the reason for its refusal.
    for (int i = 0; i < 100000; ++i)
        manyValues += ",0";
    manyValues += "]";
    // Depth 65 is refused here and depth 63 is accepted below, so the two enclose the nesting
    // limit.
    for (const std::string& frame : {std::string(65, '[') + std::string(65, ']'),
                                     std::string(1001, '[') + std::string(1001, ']'), manyValues}) {
        send("a", frame);
        reply = parse(receive("a"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(number(reply.get(), "conCode"), 1);
        line = text(reply.get(), "message");
        EXPECT_NE(line.find("the message is refused: "), std::string::npos) << line;
    }
    // Just within the bounds, it is parsed as usual.
    send("a", std::string(63, '[') + std::string(63, ']'));
    reply = parse(receive("a"));
    ASSERT_TRUE(reply);
    // The nested array is still no usable message and gets an error reply; what counts is that the
    // error is not the early refusal.
    line = text(reply.get(), "message");
    EXPECT_EQ(line.find("refused"), std::string::npos) << line;

    // None of it reached the reader, and the connection still relays.
    EXPECT_TRUE(vo_reader_sim::calls().empty()) << vo_reader_sim::call_log();
    send("a", R"({"msgType": 2, "notification": {"reqType": 1}})");
    EXPECT_EQ(receive("a"), R"({"msgType": 2, "notification": {"reqType": 1}})");
}

TEST_F(FingerprintCtxTest, NotificationsAreWrittenBackByteForByte) {
    // Each frame has something that parsing and printing again could change: missing or extra
    // blanks, an unescaped non-ASCII letter, odd capitals in the names, spaces after the last
    // brace. Comparing whole strings would reveal that.
    const std::vector<std::string> frames = {
        R"({"msgType": 2, "notification": {"reqType": 91}})",
        R"({"msgType":7,"notification":{"reqType":1,"src":"/temp/x.jpg","list":[1,2.5,"é"]}})",
        R"({"MsgType": 9, "NOTIFICATION": {"ReqType": -4}, "extra": null})",
        R"({"msgType": 2, "notification": {"reqType": 99}}   )",
    };
    open("a");
    for (const std::string& frame : frames) {
        SCOPED_TRACE(frame);
        send("a", frame);
        EXPECT_EQ(receive("a"), frame);
    }
    // The peer's close (an empty READ) closes the connection.
    EXPECT_EQ(ask("close a"), "ok 1000");
}

// Large messages that many connections send at once took the agent past
// 300 MB: each one holds four times its size while it is handled, and one
// beyond the bound of them all is answered unread (conCode 2, retCode 7); the
// room is given back when a message has been answered.
TEST_F(FingerprintCtxTest, LargeMessagesAreHandledWithinTheirBound) {
    // The bound is 1048576 bytes. At four times its size, a 204800-byte pad needs 819200 and fits,
    // while a 307200-byte pad needs 1228800 and does not, even with nothing else held.
    FingerprintCtx::setMaxHeldBytes(1024 * 1024);
    open("a");
    const std::string within(200 * 1024, 'w');
    const std::string beyond(300 * 1024, 'b');
    // The pad is an extra member that the revision reply carries back, so its length in the reply
    // shows that the large message came through whole.
    auto revision = [](const std::string& pad) {
        return R"({"msgType": 3, "revision": {}, "pad": ")" + pad + "\"}";
    };
    // One after the other, messages within the bound are all answered.
    for (int i = 0; i < 3; ++i) {
        // Three such messages would need about 2.4 MB together, more than twice the bound, so the
        // second and third succeed only if the room of the previous one has been returned.
        send("a", revision(within));
        Json reply = parse(receive("a"));
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(number(reply.get(), "conCode"), 0) << i;
        EXPECT_EQ(text(reply.get(), "pad").size(), within.size()) << i;
    }
    send("a", revision(beyond));
    Json refused = parse(receive("a"));
    // The size in the text is that of the complete frame, pad and surrounding JSON together.
    expectErrorReply(refused.get(), 2, FingerprintCtx::kBusyRetCode,
                     "the message is refused, the agent holds too many large messages now; send "
                     "it again later, message size: " +
                         std::to_string(revision(beyond).size()));
    // Small messages are never refused for it, and the connection goes on.
    FingerprintCtx::setMaxHeldBytes(0);
    // With a bound of 0 no large message would fit, yet this one is relayed. TearDown restores the
    // normal bound.
    send("a", R"({"msgType": 2, "notification": {"reqType": 1}})");
    EXPECT_EQ(receive("a"), R"({"msgType": 2, "notification": {"reqType": 1}})");
}

TEST_F(FingerprintCtxTest, RevisionReplyKeepsTheObjectAndAppendsTheDevice) {
    open("a");
    // Make sure a description exists (the first open may happen here).
    send("a", R"({"msgType": 3, "revision": {}})");
    // The reply is read and dropped, otherwise the next receive would return it in place of the
    // one under test.
    receive("a");

    send("a", R"({"msgType": 3, "revision": {"krv": {"version": "1.2"}}, "sessionId": "s1"})");
    std::string frame = receive("a");
    Json reply = parse(frame);
    ASSERT_TRUE(reply) << frame;
    // "sessionId" keeps its place from the request, and the result fields follow it. In the same
    // way "device" is added after "krv" inside the revision object.
    EXPECT_EQ(keys(reply.get()),
              (std::vector<std::string>{"msgType", "revision", "sessionId", "conCode", "retCode"}));
    const cJSON* revision = cJSON_GetObjectItemCaseSensitive(reply.get(), "revision");
    EXPECT_EQ(keys(revision), (std::vector<std::string>{"krv", "device"}));
    EXPECT_EQ(keys(cJSON_GetObjectItemCaseSensitive(revision, "device")),
              (std::vector<std::string>{"info"}));
    EXPECT_EQ(text(cJSON_GetObjectItemCaseSensitive(revision, "device"), "info"), "Nitgen v4.8");
    EXPECT_EQ(number(reply.get(), "conCode"), 0);
    EXPECT_EQ(number(reply.get(), "retCode"), 0);

    // Names are matched without regard to case.
    send("a", R"({"MSGTYPE": 3, "Revision": {}})");
    reply = parse(receive("a"));
    ASSERT_TRUE(reply);
    // The member is looked up as "Revision": the agent accepts any capitals but returns the name
    // as the client spelled it.
    EXPECT_EQ(text(cJSON_GetObjectItemCaseSensitive(
                       cJSON_GetObjectItemCaseSensitive(reply.get(), "Revision"), "device"),
                   "info"),
              "Nitgen v4.8");
}

TEST_F(FingerprintCtxTest, CaptureSendsDeviceInfoEveryFrameAndTheTemplate) {
    open("a");
    send("a", kCapture);
    std::vector<Json> frames = untilResult("a");
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames + 2));

    // On success the 90 carries conCode 0 and no message, only the reader's description.
    const cJSON* info = frames.front().get();
    EXPECT_EQ(reqTypeOf(info), 90);
    EXPECT_EQ(number(info, "conCode"), 0);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(info, "message"), nullptr);
    EXPECT_EQ(text(cJSON_GetObjectItemCaseSensitive(info, "notification"), "description"),
              "Nitgen v4.8");

    std::string file;
    for (int i = 1; i <= kFrames; ++i) {
        const cJSON* preview = frames[i].get();
        ASSERT_EQ(reqTypeOf(preview), 91);
        EXPECT_EQ(keys(preview).front(), "notification");
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(preview, "notification");
        EXPECT_EQ(number(n, "width"), kWidth);
        EXPECT_EQ(number(n, "height"), kHeight);
        std::string name = text(n, "filename");
        // The first preview sets the name that the later ones must repeat.
        if (file.empty())
            file = name;
        EXPECT_EQ(name, file) << "every frame of a capture rewrites one file";
        EXPECT_EQ(name.rfind(root_ + "/temp/", 0), 0u) << name;
        // "/temp/" has 6 characters, so cutting root_.size() + 6 from the path leaves the bare
        // file name. With a 20-character root the name starts at index 26, and the client sees it
        // under the site's root.
        EXPECT_EQ(text(n, "src"), "/temp/" + name.substr(root_.size() + 6));
    }
    // The file holds the last frame, as a greyscale JPEG of the reader's size.
    jpeg_check::Decoded jpeg = jpeg_check::decode_file(file);
    ASSERT_TRUE(jpeg.ok) << jpeg.error;
    EXPECT_EQ(jpeg.width, kWidth);
    EXPECT_EQ(jpeg.height, kHeight);
    EXPECT_EQ(jpeg.components, 1);
    long sum = 0;
    for (uint8_t p : jpeg.pixels)
        sum += p;
    ASSERT_FALSE(jpeg.pixels.empty());
    // The average must lie near 220, the last frame's level. JPEG is lossy, hence the tolerance of
    // 4, which is still far from the earlier levels 30 and 128.
    EXPECT_NEAR(static_cast<double>(sum) / jpeg.pixels.size(), kFrameLevels[kFrames - 1], 4.0);

    const cJSON* result = frames.back().get();
    // The result puts conCode first, whereas a preview starts with "notification".
    EXPECT_EQ(keys(result), (std::vector<std::string>{"conCode", "retCode", "message", "msgType",
                                                      "notification"}));
    EXPECT_EQ(number(result, "conCode"), 0);
    EXPECT_EQ(number(result, "retCode"), 0);
    EXPECT_TRUE(endsWith(text(result, "message"), "Fingerprint successfully captured"));
    const cJSON* fingerprint = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(result, "notification"), "fingerprint");
    ASSERT_TRUE(cJSON_IsObject(fingerprint));
    EXPECT_EQ(text(fingerprint, "codingType"), "Z");
    std::string value = text(fingerprint, "value");
    std::vector<char> unpacked(1 << 20);
    // Holds the buffer's room on entry to unpack and the number of unpacked bytes after it; the
    // template is read with that length.
    size_t capacity = unpacked.size();
    Exec_Status_s status{};
    ASSERT_TRUE(
        Codifier(&status).unpack("Z", value.c_str(), value.size(), unpacked.data(), capacity))
        << status.message;
    std::string finger;
    // Unpacking the value and reading the finger back shows that the client received the template
    // of the configured finger, not just some text of the right shape.
    EXPECT_TRUE(vo_reader_sim::parse_template(std::string(unpacked.data(), capacity), &finger));
    EXPECT_EQ(finger, kFinger);
    EXPECT_EQ(vo_reader_sim::outstanding(), 0);
}

TEST_F(FingerprintCtxTest, OneCommandRunsAtATimeAcrossConnections) {
    open("a");
    open("b");
    ASSERT_NO_FATAL_FAILURE(startHeldCapture("a"));

    // The second command waits for the device: nothing comes while the first runs.
    send("b", R"({"msgType": 0, "parameters": {"reqType": 0, "command": "VERIFY", )"
              R"("fingerprint": {"codingType": "Z", "value": ")" +
                  packedTemplate(kFinger) + R"("}}})");
    // The request from b has been sent, but a's command still sits at the gate, so b must not even
    // get its 90.
    EXPECT_EQ(ask("quiet b 300"), "quiet");

    vo_reader_sim::open_gate("Capture");
    std::vector<Json> first = untilResult("a");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(reqTypeOf(first.back().get()), 99);
    // Three previews and the 99; the 90 was read by startHeldCapture.
    EXPECT_EQ(first.size(), static_cast<size_t>(kFrames + 1));
    expectCompleteCommand("b", "fingerprint is valid");

    // In the library, the two commands never overlapped.
    int depth = 0, inits = 0;
    // Init raises the depth and Terminate lowers it. Two commands in turn give 1, 0, 1, 0, while
    // overlapping ones would reach 2.
    for (const vo_reader_sim::CallRecord& call : vo_reader_sim::calls()) {
        if (call.function == "Init") {
            ++depth;
            ++inits;
        } else if (call.function == "Terminate") {
            --depth;
        }
        EXPECT_LE(depth, 1) << vo_reader_sim::call_log();
    }
    // Confirms that both commands were recorded; with an empty log the depth check would pass
    // without proving anything.
    EXPECT_EQ(inits, 2);
}

TEST_F(FingerprintCtxTest, ASecondRequestOnTheSameConnectionWaitsForTheFirstCommand) {
    open("a");
    ASSERT_NO_FATAL_FAILURE(startHeldCapture("a"));
    // The new request replaces the connection's notifier while the first
    // command still sends through the one it started with.
    send("a", kCapture);
    // The second request may not produce its 90 while the first command is held.
    EXPECT_EQ(ask("quiet a 300"), "quiet");
    vo_reader_sim::open_gate("Capture");

    // The first command's notifications, then the second command's, in order.
    std::vector<Json> first = untilResult("a");
    // Only the first command's remaining four messages may come before its 99. A 90 of the second
    // command mixed in would break the count or the checks that follow.
    ASSERT_EQ(first.size(), static_cast<size_t>(kFrames + 1));
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(reqTypeOf(first[i].get()), 91);
    EXPECT_EQ(number(first.back().get(), "conCode"), 0);
    expectCompleteCommand("a", "Fingerprint successfully captured");
}

TEST_F(FingerprintCtxTest, PeerLeavingMidCaptureDropsTheRestAndTheNextCommandRuns) {
    open("a");
    ASSERT_NO_FATAL_FAILURE(startHeldCapture("a"));
    // The peer goes away while the command is held, so the previews and the result are produced
    // with nobody left to receive them.
    ASSERT_EQ(ask("abort a"), "ok");
    vo_reader_sim::open_gate("Capture");
    // Waits for the abandoned command to end before b connects, so b's command starts with the
    // reader free.
    settleCommands();

    open("b");
    send("b", kCapture);
    expectCompleteCommand("b", "Fingerprint successfully captured");
    EXPECT_EQ(vo_reader_sim::outstanding(), 0);
}

TEST_F(FingerprintCtxTest, AReusedContextNeverReceivesTheOldCommandsNotifications) {
    FingerprintCtx* context = contextOfPeer(open("a"));
    ASSERT_NE(context, nullptr);
    // The context object outlives its connection, so the pointer alone can't tell one connection
    // from the next. The id can.
    const uint64_t oldId = context->id();
    ASSERT_NO_FATAL_FAILURE(startHeldCapture("a"));
    ASSERT_EQ(ask("close a"), "ok 1000");
    // A changed id shows that the agent has let go of the old connection, although the client
    // already has its close answer.
    ASSERT_TRUE(eventually([&] { return context->id() != oldId; }));

    // New connections until one is served by that context, while the old
    // command still runs.
    std::string reused;
    std::vector<std::pair<std::string, int>> peers;
    // Opens up to 48 connections, one a round, and stops when one lands on the old context. Each
    // round checks all the peers opened so far, so one that had no match right after it was opened
    // is still found later.
    for (int i = 0; i < 48 && reused.empty(); ++i) {
        std::string peer = "p" + std::to_string(i);
        peers.emplace_back(peer, open(peer));
        for (const auto& [name, port] : peers)
            if (contextOfPeer(port) == context)
                reused = name;
    }
    // Lists the contexts for diagnosis. The gate is opened first because the test is about to end,
    // and TearDown waits for the held command.
    if (reused.empty()) {
        vo_reader_sim::open_gate("Capture");
        for (FingerprintCtx* c : host_->made())
            ADD_FAILURE() << "context " << c << " id " << c->id() << " status " << c->status();
    }
    ASSERT_FALSE(reused.empty()) << "no new connection got the closed connection's context";
    vo_reader_sim::open_gate("Capture");
    settleCommands();
    // By now the old command has finished and its notifications have been dealt with, so silence
    // on each new connection, the reusing one included, shows that none was misdirected.
    for (const auto& peer : peers)
        EXPECT_EQ(ask("quiet " + peer.first + " 200"), "quiet") << peer.first;

    // Its own command is answered from the start.
    send(reused, kCapture);
    // The leading 90 and the exact count would expose a leftover message from the old command.
    expectCompleteCommand(reused, "Fingerprint successfully captured");
}

TEST_F(FingerprintCtxTest, StopWaitsForTheRunningCommandAndRefusesNewOnes) {
    open("a");
    open("b");
    ASSERT_NO_FATAL_FAILURE(startHeldCapture("a"));

    Exec_Status_s stopStatus{};
    bool stopped = false;
    // stopCommands blocks until the running command ends, and that command is held at the gate, so
    // the call needs a thread of its own.
    std::thread stopper([&] { stopped = FingerprintCtx::stopCommands(&stopStatus, 30000); });
    // The request from b must not be sent before the stop is in force, or it would be queued
    // instead of refused.
    ASSERT_TRUE(eventually([] { return FingerprintCtx::commandsStopped(); }));

    send("b", kCapture);
    Json refused = receiveJson("b");
    // The refusal comes at once, while a's command is still held, and has its own conCode 3.
    expectErrorReply(refused.get(), 3, -1, "the agent is stopping, no command is accepted");

    vo_reader_sim::open_gate("Capture");
    // stopped and stopStatus are plain variables written by the other thread, so they may be read
    // only after the join.
    stopper.join();
    EXPECT_TRUE(stopped) << stopStatus.message;
    // The running command ended and its notifications were delivered before the stop returned.
    std::vector<Json> rest = untilResult("a");
    // The stop let the held command finish normally: the four messages after its 90 are complete
    // and the result is a success.
    ASSERT_EQ(rest.size(), static_cast<size_t>(kFrames + 1));
    EXPECT_EQ(number(rest.back().get(), "conCode"), 0);
    EXPECT_EQ(vo_reader_sim::resources().libraries, 0);
}

TEST_F(FingerprintCtxTest, AFailedStartAnswersAnErrorAndGivesTheDeviceBack) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can't capture anything and act
        // only through the static test hooks.
        void (*arrange)();
        int retCode;
        const char* text;
    };
    // Each row prepares one failure at a different point of a command's start. In the last two,
    // EAGAIN is reported as 8 (not enough memory) and EPERM as 5 (access denied).
    const Case cases[] = {
        {"start record not ready", [] { fingerprint_test::failNextStartRecord(); }, -1,
         "the command was not started, its start control semaphore could not be created"},
        {"thread cannot signal its start",
         [] {
             // The start signal never comes in this case, so the wait is cut from 10010 to 2000 ms
             // to keep the test short.
             fingerprint_test::setStartWaitMs(2000);
             fingerprint_test::failNextStartSignal();
         },
         78930, "execution thread, error unlocking thread control semaphore"},
        // The system's refusal reaches the reply as its Windows number.
        {"no thread for lack of resources", [] { fingerprint_test::failNextThreadStart(EAGAIN); },
         8, "error on create digitalization thread"},
        {"no thread, not permitted", [] { fingerprint_test::failNextThreadStart(EPERM); }, 5,
         "error on create digitalization thread"},
    };
    open("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        send("a", kCapture);
        Json reply = receiveJson("a");
        // The error is the first message after the request: a command that fails to start sends no
        // 90.
        expectErrorReply(reply.get(), 2, c.retCode, c.text);
        // Puts the normal wait back before the second capture, which has to start under ordinary
        // conditions.
        fingerprint_test::setStartWaitMs(10010);
        // The command did not run, and the device lock is free again.
        EXPECT_TRUE(vo_reader_sim::calls().empty()) << vo_reader_sim::call_log();
        send("a", kCapture);
        // The hook affected a single start, so this capture must succeed. It could not if the
        // failed one had kept the device.
        expectCompleteCommand("a", "Fingerprint successfully captured");
        // Clears the successful capture's calls so that the next row's check for an empty log
        // looks at its own failed start only.
        vo_reader_sim::clear_calls();
    }
}

} // namespace
