// The device layer against the simulated reader library, in-process: every road of a
// command with the library's call log checked against the calls and arguments it must make,
// the notifications the notifier receives (through its test sink), the status that notification
// 99 would carry, the preview files (decoded with the system's libjpeg), and the hard
// cases: the failed close before the reopen, the 4096-character packed template, the
// unpacking room, the frees, nothing outstanding after a command, and the revision query beside
// a running command.
#include "sources/fingerprint/nitgen/Nitgen.h"

#include "fingerprint/jpeg_check.h"
#include "platform/child_process.h"
#include "platform/eventlog.h"
#include "platform/reader_sim/reader_sim_control.h"
#include "sources/fingerprint/Codifier.h"
#include "sources/fingerprint/FingerprintMsg.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Initialising this namespace-scope pointer registers the environment before main runs the tests.
// Googletest takes ownership of the object and deletes it, so nothing here may delete g_env.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new vo_test::StateRootEnvironment);

namespace fs = std::filesystem;
namespace sim = vo_reader_sim;

// Pattern of the prefix in front of each report text: date, time and a lower-case English weekday.
// The clock cannot be fixed from here, so tests either match this pattern or compare just the tail
// of a message with endsWith.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}, (sun|mon|tue|wed|thu|fri|sat))";

// The scenario of every test unless it says otherwise: a present reader, small frames, no
// delay, fixed serials.
const char kBaseScenario[] = "device=present\nwidth=64\nheight=48\nversion=4.8\nframes=2\n"
                             "frame_ms=0\nfinger=right-index\nserial=1000\n";

// Lets a unique_ptr own a whole cJSON tree. cJSON_Delete frees children too, so a node attached to
// a parent must never get a Json of its own, or it would be freed twice.
struct JsonDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Malformed text gives an empty Json rather than a failure here. cJSON_GetObjectItem accepts a
// null object and returns null, so a bad text first shows where a test reads a field from the
// result.
Json parse(const std::string& text) {
    return Json(cJSON_Parse(text.c_str()));
}

// The size test comes first because s.size() - tail.size() is unsigned and would wrap to a huge
// offset when the tail is longer than the text.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Packs a template text as the "Z" value of the wire.
std::string packZ(const std::string& text, size_t capacity = 1 << 22) {
    Exec_Status_s st{};
    Codifier codifier(&st);
    std::vector<char> out(capacity + 1);
    // cap goes in as the room available and comes back as the packed length, which is why the
    // result is built from cap and not from the buffer's size. The buffer holds one character more
    // than the announced room.
    size_t cap = capacity;
    EXPECT_TRUE(codifier.pack(text.data(), text.size(), out.data(), cap)) << st.message;
    return std::string(out.data(), cap);
}

// Unpacks a "Z" value.
std::string unpackZ(const std::string& value) {
    Exec_Status_s st{};
    Codifier codifier(&st);
    // The 4 MiB buffer is larger than the 1 MiB bound the device layer keeps, so the helper can
    // open templates that the layer itself would refuse. As in packZ, cap turns from room into
    // length.
    std::vector<char> out(4 << 20);
    size_t cap = out.size();
    EXPECT_TRUE(codifier.unpack("Z", value.data(), value.size(), out.data(), cap)) << st.message;
    return std::string(out.data(), cap);
}

// Returns a bare pointer that the caller must attach to a tree, which then owns it. cJSON copies
// both strings, so the arguments may be temporaries.
cJSON* fingerprintObject(const std::string& type, const std::string& value) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "codingType", type.c_str());
    cJSON_AddStringToObject(o, "value", value.c_str());
    return o;
}

// {"fingerprint": {...}} and, when given, "fingerprints": [...].
Json verifyParameters(const std::string& type, const std::string& value) {
    // The new object passes into p with cJSON_AddItemToObject, so deleting p frees both. The type
    // and value go in as given, which lets tests pass unknown types and broken values.
    Json p(cJSON_CreateObject());
    cJSON_AddItemToObject(p.get(), "fingerprint", fingerprintObject(type, value));
    return p;
}

// A null stored pointer leaves "fingerprints" out altogether, while a pointer to an empty vector
// writes an empty array. Match answers the two differently, with retCode -1 for the first and
// 99999 for the second, so the distinction must stay.
Json matchParameters(const std::string& value,
                     const std::vector<std::pair<std::string, std::string>>* stored) {
    Json p = verifyParameters("Z", value);
    if (stored) {
        cJSON* a = cJSON_AddArrayToObject(p.get(), "fingerprints");
        for (const auto& [type, v] : *stored)
            cJSON_AddItemToArray(a, fingerprintObject(type, v));
    }
    return p;
}

// Fixture that gives each test a reset simulator, a fresh directory and its own FingerprintMsg,
// whose status record and sink the assertions read. The simulator is process-wide, so a test that
// needs a second clean start calls sim::reset itself and then configures again, in that order.
class NitgenTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_event_syslog(false);
        setServiceName("vantrel_orvask_nitgen");
        // Removes what earlier tests logged, so that a search of the event log for a report cannot
        // succeed on an old line.
        std::remove(platform::event_log_path().c_str());
        sim::reset();
        configure(kBaseScenario);
        std::string templ = (fs::temp_directory_path() / "vo_nitgen_XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a
        // writable, NUL-terminated copy and not the string's constant data.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        root_ = dir_ + "/";
        // Preview paths are expected as root_ + "temp/" + name, with root_ already ending in a
        // slash. The folder is made before a frame can arrive.
        fs::create_directory(dir_ + "/temp");
        msg = std::make_unique<FingerprintMsg>(nullptr, root_.c_str());
        // Stores each notification as text, in posting order. The sink runs on whichever thread
        // posts, and one test runs a command on a second thread, hence the lock. Printing is done
        // before the lock is taken, and the printed text belongs to this lambda, which frees it.
        msg->setSink([this](const cJSON* o) {
            char* p = cJSON_PrintUnformatted(o);
            std::lock_guard<std::mutex> g(notesLock_);
            notes_.emplace_back(p ? p : "");
            cJSON_free(p);
        });
        resetExecStatus(&msg->status);
    }

    void TearDown() override {
        // Checked after every test of the fixture, not just the threaded one: calls into the
        // library must be serialised by the device layer.
        EXPECT_EQ(sim::concurrent_entries(), 0) << "two threads were inside the library at once";
        // msg is declared before notes_ and notesLock_, so the fixture's destructor would destroy
        // it after them, while its sink still refers to both. Dropping it here keeps the sink from
        // outliving what it writes to.
        msg.reset();
        std::error_code ec;
        // The error_code overload does not throw, so a directory that cannot be removed does not
        // fail the test.
        fs::remove_all(dir_, ec);
    }

    // An ASSERT in a helper returns from the helper and not from the calling test. A refused
    // scenario is therefore recorded as a failure, but the test goes on with the scenario it had.
    void configure(const std::string& scenario) {
        std::string error;
        ASSERT_TRUE(sim::configure(scenario, &error)) << error;
    }
    // Repeats the whole base and puts the extra lines after it, where a later line overrides an
    // earlier one with the same key: "frames=2" followed by "frames=3" gives three frames.
    // Settings from a previous configureMore are not carried over, so each call states all its
    // differences from the base.
    void configureMore(const std::string& extra) { configure(std::string(kBaseScenario) + extra); }

    // Reduces the call log to names in call order, so that one comparison checks which calls were
    // made, their order and that there were no others. Results and arguments need sim::calls or
    // callsOf.
    std::vector<std::string> functions() const {
        std::vector<std::string> names;
        for (const auto& c : sim::calls())
            names.push_back(c.function);
        return names;
    }
    // Returns copies of the matching records in call order. The result is empty when the function
    // was not called, so a test that indexes [0] relies on the call having been made.
    std::vector<sim::CallRecord> callsOf(const std::string& function) const {
        std::vector<sim::CallRecord> out;
        for (const auto& c : sim::calls())
            if (c.function == function)
                out.push_back(c);
        return out;
    }
    size_t countOf(const std::string& function) const { return callsOf(function).size(); }

    // Hands out a copy of the record, taken with copyExecStatus, so a test can keep it in a local
    // while later commands write to msg->status.
    Exec_Status_s status() const { return copyExecStatus(&msg->status); }
    // The temporary record lives until the return statement is finished, long enough for
    // std::string to copy its message. Returning a char pointer here would leave it dangling.
    std::string message() const { return status().message; }

    // Copies the list under the lock, so callers can walk it while another thread may still be
    // posting.
    std::vector<std::string> notes() {
        std::lock_guard<std::mutex> g(notesLock_);
        return notes_;
    }
    void clearNotes() {
        std::lock_guard<std::mutex> g(notesLock_);
        notes_.clear();
    }
    // The "reqType" of every notification, in posting order.
    std::vector<int> reqTypes() {
        std::vector<int> types;
        for (const auto& n : notes()) {
            Json o = parse(n);
            const cJSON* r =
                cJSON_GetObjectItem(cJSON_GetObjectItem(o.get(), "notification"), "reqType");
            // A notification without a numeric reqType becomes -1, which makes the comparison with
            // the expected list fail instead of reading through a null pointer.
            types.push_back(cJSON_IsNumber(r) ? r->valueint : -1);
        }
        return types;
    }

    // What the digitalization thread does after a capture: 99 with or without the template.
    Json finishCapture(Nitgen& dev, bool captured) {
        // Earlier notifications are dropped first, so the size check proves that ending the
        // command posts exactly one. If none came, an empty Json is returned.
        clearNotes();
        if (captured)
            msg->sendFingerprint(dev.packedFingerprint());
        else
            msg->sendCompletion();
        auto n = notes();
        EXPECT_EQ(n.size(), 1u);
        return n.empty() ? Json() : parse(n.back());
    }
    // The counterpart of finishCapture for VERIFY, which has no template to send back: the final
    // notification is made from the status record alone.
    Json finishCommand() {
        clearNotes();
        msg->sendCompletion();
        auto n = notes();
        EXPECT_EQ(n.size(), 1u);
        return n.empty() ? Json() : parse(n.back());
    }

    void expectNothingOutstanding(const char* where) {
        // Covers what a command borrows from the library: templates, audit data, texts, payloads
        // and exports. An open device or initialised library is not counted, so the check also
        // holds after a failure that leaves both open, such as a capture timeout.
        const sim::Resources r = sim::resources();
        EXPECT_EQ(r.transient(), 0)
            << where << ": templates " << r.templates << ", audits " << r.audits << ", texts "
            << r.texts << ", payloads " << r.payloads << ", exports " << r.exports;
        EXPECT_EQ(r.leaked, 0) << where;
    }
    // The stricter check, for commands that ran to their normal end: besides the borrowed memory,
    // the library must be terminated and the device closed.
    void expectLibraryReleased(const char* where) {
        const sim::Resources r = sim::resources();
        EXPECT_EQ(r.libraries, 0) << where;
        EXPECT_EQ(r.devices, 0) << where;
        expectNothingOutstanding(where);
    }
    void expectNoMisuse() {
        auto m = sim::misuse();
        EXPECT_TRUE(m.empty()) << (m.empty() ? "" : m.front());
    }

    // The template text of a finger in the simulator's form, packed.
    std::string templateZ(const std::string& finger, uint64_t serial, size_t body = 600,
                          bool repetitive = false) {
        // The finger decides whether two templates match, while the serial makes their texts
        // differ. Tests give each template its own serial because MATCH refuses a stored text
        // identical to the reference before it compares any fingers.
        return packZ(sim::make_template(finger, serial, body, repetitive));
    }

    std::unique_ptr<FingerprintMsg> msg;
    std::string dir_;
    std::string root_;
    std::mutex notesLock_;
    // Guarded by notesLock_. Use notes, reqTypes or clearNotes instead of reading it directly,
    // since the sink may append from another thread.
    std::vector<std::string> notes_;
};

// The seven calls of an open that starts with no library handle. When a handle is still held from
// a failed command, the road starts at GetOpenedDeviceID instead, so this list does not fit a
// reopen.
const std::vector<std::string> kOpenCalls = {
    "Init",       "GetInitInfo",   "SetInitInfo", "GetOpenedDeviceID",
    "OpenDevice", "GetDeviceInfo", "GetVersion"};

// Takes the first list by value and appends to that copy, so the shared kOpenCalls stays as it is.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- Capture ---------------------------------------------------------------------------------

TEST_F(NitgenTest, FirstCaptureMakesTheExpectedCallsAndPacksTheTemplate) {
    configureMore("frames=3\n");
    Nitgen dev;
    ASSERT_TRUE(dev.captureFingerprint(msg.get())) << message();

    // After the seven opening calls come eight more: the capture, the free of the audit data, the
    // text and its free, the free of the template, and the closing three. The indices below rely
    // on this order: calls[7] is Capture, calls[9] the text call and calls[13] CloseDevice.
    EXPECT_EQ(functions(),
              concat(kOpenCalls,
                     {"Capture", "FreeFIRHandle", "GetExtendedTextFIRFromHandle", "FreeTextFIR",
                      "FreeFIRHandle", "GetOpenedDeviceID", "CloseDevice", "Terminate"}));
    const auto calls = sim::calls();
    const std::string handle = calls[0].arg("handle");
    ASSERT_FALSE(handle.empty());
    // One library handle, the one Init gave, has to appear in every call of the command.
    for (const auto& c : calls)
        EXPECT_EQ(c.arg("handle"), handle) << c.line;
    for (const auto& c : calls) {
        // GetOpenedDeviceID returns a device id and not an error code, so it is left out of the
        // zero check. Here it gives 0 at index 3, before the open, and the simulator's id at index
        // 12.
        if (c.function != "GetOpenedDeviceID") {
            EXPECT_EQ(c.result, 0u) << c.line;
        }
    }
    EXPECT_EQ(calls[1].arg("format"), "0");
    EXPECT_EQ(calls[2].arg("format"), "0");
    EXPECT_EQ(calls[2].arg("values"), "0,10,2,10000,50,50,50,7");
    EXPECT_EQ(calls[3].result, 0u) << "no device open before the first open";
    EXPECT_EQ(calls[4].arg("device"), "255");
    EXPECT_EQ(calls[5].arg("device"), "255");
    EXPECT_EQ(calls[5].arg("format"), "0");
    const auto& capture = calls[7];
    EXPECT_EQ(capture.arg("purpose"), "1");
    EXPECT_EQ(capture.arg("timeout"), "10000");
    EXPECT_EQ(capture.arg("audit"), "set");
    EXPECT_EQ(capture.arg("window"), "96");
    EXPECT_EQ(capture.arg("style"), "1");
    EXPECT_EQ(capture.arg("callback"), "set");
    EXPECT_EQ(capture.arg("frames"), "3");
    // The audit-data handle is freed in the capture, the template handle after packing.
    EXPECT_EQ(calls[8].arg("fir"), capture.arg("audit_out"));
    EXPECT_EQ(calls[8].arg("kind"), "audit");
    EXPECT_EQ(calls[9].arg("fir"), capture.arg("fir"));
    EXPECT_EQ(calls[9].arg("wide"), "0");
    EXPECT_EQ(calls[9].arg("format"), "1");
    EXPECT_EQ(calls[11].arg("fir"), capture.arg("fir"));
    EXPECT_EQ(calls[11].arg("kind"), "template");
    EXPECT_EQ(calls[12].result, static_cast<uint32_t>(VO_READER_SIM_DEVICE_ID));
    EXPECT_EQ(calls[13].arg("device"), std::to_string(VO_READER_SIM_DEVICE_ID));

    // 90 with the description, one 91 per frame.
    EXPECT_EQ(reqTypes(), (std::vector<int>{90, 91, 91, 91}));
    Json n90 = parse(notes()[0]);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(n90.get(), "notification"), "description")
                     ->valuestring,
                 "Nitgen v4.8");
    EXPECT_EQ(cJSON_GetObjectItem(n90.get(), "conCode")->valueint, 0);
    EXPECT_EQ(dev.description(), "Nitgen v4.8");
    EXPECT_EQ(dev.deviceInformation().image_width, 64u);
    EXPECT_EQ(dev.deviceInformation().image_height, 48u);

    // The status that 99 carries, and the template.
    const Exec_Status_s st = status();
    EXPECT_EQ(st.comCode, 0);
    EXPECT_EQ(st.retCode, 0);
    EXPECT_TRUE(std::regex_match(
        std::string(st.message),
        std::regex("^" + kStamp + ", vantrel_orvask_nitgen, Fingerprint successfully captured$")))
        << st.message;
    EXPECT_EQ(st.length, static_cast<int64_t>(std::strlen(st.message)));
    const std::string packed = dev.packedFingerprint();
    EXPECT_EQ(static_cast<int32_t>(packed.size()), dev.packedLength());
    std::string finger;
    uint64_t serial = 0;
    // Round trip: unpacking what the layer packed must give back a text that the simulator
    // recognises as its own, with the configured finger and serial.
    EXPECT_TRUE(sim::parse_template(unpackZ(packed), &finger, &serial));
    EXPECT_EQ(finger, "right-index");
    EXPECT_EQ(serial, 1000u);

    Json n99 = finishCapture(dev, true);
    EXPECT_EQ(cJSON_GetObjectItem(n99.get(), "conCode")->valueint, 0);
    EXPECT_EQ(cJSON_GetObjectItem(n99.get(), "retCode")->valueint, 0);
    const cJSON* fp =
        cJSON_GetObjectItem(cJSON_GetObjectItem(n99.get(), "notification"), "fingerprint");
    ASSERT_NE(fp, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(fp, "codingType")->valuestring, "Z");
    EXPECT_EQ(std::string(cJSON_GetObjectItem(fp, "value")->valuestring), packed);

    // A capture that gets the device open adds two to the counter, and one that does not adds one.
    // Both steps come before the preview files are named, as the counter test further down shows
    // with names that carry _2_.
    EXPECT_EQ(dev.counter(), 2);
    EXPECT_EQ(dev.libraryHandle(), 0u);
    EXPECT_EQ(dev.notifier(), nullptr) << "the notifier is let go when the command ends";
    EXPECT_EQ(dev.statusTarget(), nullptr);
    expectLibraryReleased("after the capture");
    expectNoMisuse();
}

TEST_F(NitgenTest, CaptureTimeoutLeavesTheDeviceOpenAndTheNextCaptureReopensIt) {
    configureMore("finger=none\n");
    Nitgen dev;
    EXPECT_FALSE(dev.captureFingerprint(msg.get()));
    // The command stops at the failing Capture: nothing is freed, because nothing was handed out,
    // and neither CloseDevice nor Terminate follows.
    EXPECT_EQ(functions(), concat(kOpenCalls, {"Capture"}));
    EXPECT_EQ(sim::calls().back().result, 0x0203u);
    EXPECT_EQ(sim::calls().back().arg("frames"), "2") << "the frames come before the timeout";
    Exec_Status_s st = status();
    EXPECT_EQ(st.comCode, 2);
    // The driver's code goes into retCode unchanged, in decimal: 0x0203 is 2 * 256 + 3 = 515.
    EXPECT_EQ(st.retCode, 515);
    EXPECT_TRUE(endsWith(st.message, "comCode: 2, retCode: 515, message: Error in capture the "
                                     "fingerprint, driver return: CAPTURE_TIMEOUT"))
        << st.message;
    Json n99 = finishCapture(dev, false);
    EXPECT_EQ(cJSON_GetObjectItem(n99.get(), "conCode")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(n99.get(), "retCode")->valueint, 515);
    EXPECT_TRUE(endsWith(cJSON_GetObjectItem(n99.get(), "message")->valuestring,
                         "Error in capture the fingerprint, driver return: CAPTURE_TIMEOUT"));
    // Left open after the failure: the library initialised and the device open.
    EXPECT_NE(dev.libraryHandle(), 0u);
    sim::Resources r = sim::resources();
    EXPECT_EQ(r.libraries, 1);
    EXPECT_EQ(r.devices, 1);
    expectNothingOutstanding("after the timeout");
    EXPECT_EQ(dev.counter(), 2);

    // The next capture reuses the library and closes the device before it opens it.
    configureMore("serial=2000\n");
    // Changing the scenario and clearing the call log leave the library and device as they were.
    // That is why the list below starts by finding and closing the open device and has no Init,
    // GetInitInfo or SetInitInfo.
    sim::clear_calls();
    resetExecStatus(&msg->status);
    clearNotes();
    ASSERT_TRUE(dev.captureFingerprint(msg.get())) << message();
    EXPECT_EQ(functions(),
              (std::vector<std::string>{
                  "GetOpenedDeviceID", "CloseDevice", "OpenDevice", "GetDeviceInfo", "GetVersion",
                  "Capture", "FreeFIRHandle", "GetExtendedTextFIRFromHandle", "FreeTextFIR",
                  "FreeFIRHandle", "GetOpenedDeviceID", "CloseDevice", "Terminate"}));
    EXPECT_EQ(sim::calls()[1].arg("device"), std::to_string(VO_READER_SIM_DEVICE_ID));
    EXPECT_EQ(status().comCode, 0);
    EXPECT_EQ(reqTypes(), (std::vector<int>{90, 91, 91}));
    // Two for the capture that timed out and two for this one.
    EXPECT_EQ(dev.counter(), 4);
    expectLibraryReleased("after the second capture");
    expectNoMisuse();
}

TEST_F(NitgenTest, DeviceAbsentFailsTheOpenWithoutNotification90) {
    configureMore("device=absent\n");
    Nitgen dev;
    EXPECT_FALSE(dev.captureFingerprint(msg.get()));
    // The road ends at the failed OpenDevice, without CloseDevice or Terminate. The library
    // therefore stays initialised, and so the check at the end covers only borrowed memory.
    EXPECT_EQ(functions(), (std::vector<std::string>{"Init", "GetInitInfo", "SetInitInfo",
                                                     "GetOpenedDeviceID", "OpenDevice"}));
    const Exec_Status_s st = status();
    EXPECT_EQ(st.comCode, 2);
    EXPECT_EQ(st.retCode, 0x0101);
    EXPECT_TRUE(endsWith(st.message,
                         "message: Error when opening the device, driver return: DEVICE_OPEN_FAIL"))
        << st.message;
    EXPECT_TRUE(reqTypes().empty()) << "no 90 without an open device";
    EXPECT_EQ(dev.counter(), 1) << "a capture that did not open the device counts once";
    EXPECT_FALSE(dev.hasDescription());
    expectNothingOutstanding("after the failed open");
    expectNoMisuse();
}

TEST_F(NitgenTest, AnUnknownCodeIsNamedInHex) {
    // Code 0x0610 lies outside the table of names, so the report shows the number itself while
    // retCode still carries the value.
    configureMore("fail.OpenDevice=0x0610\n");
    Nitgen dev;
    EXPECT_FALSE(dev.captureFingerprint(msg.get()));
    const Exec_Status_s st = status();
    EXPECT_EQ(st.comCode, 2);
    EXPECT_EQ(st.retCode, 0x0610);
    EXPECT_TRUE(endsWith(st.message, "Error when opening the device, driver return: 0x0610"))
        << st.message;
}

TEST_F(NitgenTest, EachInitialisationStepReportsItsFailureAndKeepsTheHandle) {
    struct Case {
        const char* function;
        const char* text;
    } cases[] = {{"Init", "Failed to initialize the device"},
                 {"GetInitInfo", "Failed to obtain device parameters"},
                 {"SetInitInfo", "Failed to set device parameters"},
                 {"GetDeviceInfo", "Error, unable to get information about the device"},
                 {"GetVersion", "Error getting the version of driver"}};
    // Each round makes one opening call answer FUNCTION_FAIL, which is code 4, and expects that
    // call to be the last one. The device object lives for a single round, and the reset at the
    // top of the next clears whatever its destructor logged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        sim::reset();
        configureMore(std::string("fail.") + c.function + "=FUNCTION_FAIL\n");
        resetExecStatus(&msg->status);
        Nitgen dev;
        EXPECT_FALSE(dev.captureFingerprint(msg.get()));
        EXPECT_EQ(functions().back(), c.function);
        const Exec_Status_s st = status();
        EXPECT_EQ(st.comCode, 2);
        EXPECT_EQ(st.retCode, 4);
        EXPECT_TRUE(endsWith(st.message, std::string(c.text) + ", driver return: FUNCTION_FAIL"))
            << st.message;
        // A handle exists only once Init has succeeded. For the four later steps it must be kept,
        // so that the next command or the destructor can still close and terminate.
        EXPECT_EQ(dev.libraryHandle() != 0, std::string(c.function) != "Init");
        // Holds even when GetVersion, the last of the opening calls, is the one that fails: a
        // description is not kept until the whole opening has succeeded.
        EXPECT_FALSE(dev.hasDescription());
    }
}

TEST_F(NitgenTest, CloseAndTerminateFailuresAtTheEndOfACapture) {
    {
        configureMore("fail.CloseDevice=DEVICE_LOST_DEVICE\n");
        Nitgen dev;
        // The template was captured without trouble, yet the command still reports failure,
        // because closing is part of its result.
        EXPECT_FALSE(dev.captureFingerprint(msg.get()));
        EXPECT_EQ(functions().back(), "CloseDevice");
        EXPECT_TRUE(
            endsWith(message(), "Error when closing the device, driver return: DEVICE_LOST_DEVICE"))
            << message();
        expectNothingOutstanding("after the failed close");
    }
    {
        // The first block's device object is gone by now, and the reset drops what it left in the
        // simulator along with the calls its destructor logged.
        sim::reset();
        configureMore("fail.Terminate=FUNCTION_FAIL\n");
        resetExecStatus(&msg->status);
        Nitgen dev;
        EXPECT_FALSE(dev.captureFingerprint(msg.get()));
        EXPECT_EQ(functions().back(), "Terminate");
        EXPECT_TRUE(endsWith(message(), "Failed to finalize the device, driver return: "
                                        "FUNCTION_FAIL"))
            << message();
        EXPECT_EQ(dev.libraryHandle(), 0u) << "the handle is let go whatever Terminate gives";
        // With Terminate failed the command counts as not captured, so the final notification goes
        // out without a template and carries the library's error.
        Json n99 = finishCapture(dev, false);
        EXPECT_EQ(cJSON_GetObjectItem(n99.get(), "conCode")->valueint, 2);
    }
}

// Mend: a failed close of the still open device before the reopen is never reported as a
// success (99 with conCode 0, retCode 0 and an empty message).
TEST_F(NitgenTest, FailedCloseBeforeTheReopenIsNeverReportedAsSuccess) {
    configureMore("finger=none\n");
    Nitgen dev;
    EXPECT_FALSE(dev.captureFingerprint(msg.get())); // leaves the device open

    // The suffix @1 confines the failure to the first CloseDevice, so the recovery at the end of
    // this test can close the device normally.
    configureMore("fail.CloseDevice=FUNCTION_FAIL@1\n");
    sim::clear_calls();
    resetExecStatus(&msg->status);
    clearNotes();
    const bool captured = dev.captureFingerprint(msg.get());
    EXPECT_FALSE(captured);
    // The open is attempted even though the close failed. As the device really is still open,
    // OpenDevice answers 0x0104, and that becomes the command's error in the status record.
    EXPECT_EQ(functions(),
              (std::vector<std::string>{"GetOpenedDeviceID", "CloseDevice", "OpenDevice"}));
    Exec_Status_s st = status();
    EXPECT_EQ(st.comCode, 2);
    EXPECT_EQ(st.retCode, 0x0104);
    EXPECT_TRUE(
        endsWith(st.message, "Error when opening the device, driver return: DEVICE_ALREADY_OPENED"))
        << st.message;
    Json n99 = finishCapture(dev, captured);
    EXPECT_NE(cJSON_GetObjectItem(n99.get(), "conCode")->valueint, 0);
    EXPECT_NE(std::string(cJSON_GetObjectItem(n99.get(), "message")->valuestring), "");
    // The close's own failure reached the event log.
    bool logged = false;
    // The status record holds a single report, by now that of the open. The earlier failure of the
    // close can still be found in the event log.
    for (const auto& e : platform::read_event_log())
        if (!e.strings.empty() &&
            e.strings[0].find("Error when closing the device, driver return: FUNCTION_FAIL") !=
                std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);

    // The next command closes the device and goes on.
    sim::clear_calls();
    resetExecStatus(&msg->status);
    // The library handle was kept through the failure, so this capture finds the device open,
    // closes it and runs to its normal end.
    ASSERT_TRUE(dev.captureFingerprint(msg.get())) << message();
    expectLibraryReleased("after the recovery");
}

// The close before the reopen fails while the open still succeeds: the command goes on with
// ok still true, and its notification 90 carries the report.
TEST_F(NitgenTest, FailedCloseBeforeTheReopenLetsTheOpenGoOn) {
    configureMore("finger=none\n");
    Nitgen dev;
    EXPECT_FALSE(dev.captureFingerprint(msg.get())); // device left open
    // The library's device is closed behind the layer's back, so that the layer's close fails
    // and its open succeeds.
    const vo_reader_handle h = dev.libraryHandle();
    ASSERT_EQ(NBioAPI_CloseDevice(h, VO_READER_SIM_DEVICE_ID), 0u);
    // The setting replaces the function's return value, which here is read as a device id. For one
    // call the layer believes that a device is open and tries to close it, and the simulator,
    // whose device is already closed, answers 0x0105.
    configureMore("fail.GetOpenedDeviceID=0x0201@1\n"); // still answers the old id once

    sim::clear_calls();
    resetExecStatus(&msg->status);
    clearNotes();
    ASSERT_TRUE(dev.captureFingerprint(msg.get())) << message();
    EXPECT_EQ(functions()[0], "GetOpenedDeviceID");
    EXPECT_EQ(functions()[1], "CloseDevice");
    EXPECT_EQ(sim::calls()[1].result, 0x0105u);
    // The report of success at the end replaces that of the failed close in the record. The
    // failure is visible only in notification 90, which was sent between the two.
    EXPECT_EQ(status().comCode, 0);
    auto n = notes();
    ASSERT_FALSE(n.empty());
    Json n90 = parse(n[0]);
    EXPECT_EQ(cJSON_GetObjectItem(n90.get(), "conCode")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(n90.get(), "retCode")->valueint, 0x0105);
    EXPECT_TRUE(endsWith(cJSON_GetObjectItem(n90.get(), "message")->valuestring,
                         "Error when closing the device, driver return: DEVICE_NOT_OPENED"));
    expectLibraryReleased("after the capture");
}

// Mend: a free that fails after the real error does not replace it.
TEST_F(NitgenTest, AFreeFailureAfterAnErrorDoesNotReplaceIt) {
    // A capture frees two FIR handles: first the audit data, then the template. The suffix @2
    // therefore hits the template's free, which comes after the text call has already failed. The
    // free returns 1, but retCode must stay 4.
    configureMore("fail.GetExtendedTextFIRFromHandle=FUNCTION_FAIL\n"
                  "fail.FreeFIRHandle=INVALID_HANDLE@2\n");
    Nitgen dev;
    EXPECT_FALSE(dev.captureFingerprint(msg.get()));
    EXPECT_EQ(countOf("FreeFIRHandle"), 2u);
    EXPECT_EQ(sim::calls().back().function, "FreeFIRHandle");
    EXPECT_EQ(sim::calls().back().result, 1u);
    const Exec_Status_s st = status();
    EXPECT_EQ(st.retCode, 4);
    EXPECT_TRUE(endsWith(st.message,
                         "Failed to get the ciphertext from the FIR, driver return: FUNCTION_FAIL"))
        << st.message;
}

TEST_F(NitgenTest, AFreeFailureOnASuccessfulRoadIsTheError) {
    // With no earlier error to protect, the failing free becomes the report and the capture
    // returns false, although the reader delivered a fingerprint.
    configureMore("fail.FreeTextFIR=FUNCTION_FAIL\n");
    Nitgen dev;
    EXPECT_FALSE(dev.captureFingerprint(msg.get()));
    EXPECT_TRUE(endsWith(message(), "Failed to free the memory allocated for the text-encoded "
                                    "FIR, driver return: FUNCTION_FAIL"))
        << message();
    // The template handle is still freed; the text stays with the library that refused it.
    EXPECT_EQ(countOf("FreeFIRHandle"), 2u);
    EXPECT_EQ(sim::resources().texts, 1);
    EXPECT_EQ(sim::resources().templates + sim::resources().audits, 0);
}

// Mend: the packed template buffer holds 4096 characters and the NUL.
TEST_F(NitgenTest, APackedTemplateOfExactly4096CharactersFits) {
    // Find the body length whose template packs to exactly 4096 characters.
    const uint64_t serial = 4242;
    // Measures with room for 8192 characters, so a template that packs to more than 4096 gives a
    // size to compare instead of a failed pack.
    auto packedSize = [&](size_t n) {
        return packZ(sim::make_template("right-index", serial, n), 8192).size();
    };
    // Coarse steps up to the first body that packs to more than 4096, then one by one.
    size_t n = 2000;
    // Moves in steps of 64 as long as the next step still fits, and so stops at most 64 body
    // characters short of a size above 4096. The loop below then needs few packings to find the
    // exact length.
    while (packedSize(n + 64) <= 4096)
        n += 64;
    size_t body = 0;
    // Stops at the first body that packs to exactly 4096, or gives up as soon as a size goes past
    // it. Base64 grows four characters at a time, so 4096 stands for 3070 to 3072 packed bytes and
    // several neighbouring bodies can share the size.
    for (; n < 20000 && body == 0; ++n) {
        const size_t size = packedSize(n);
        if (size == 4096)
            body = n;
        else if (size > 4096)
            break;
    }
    ASSERT_NE(body, 0u) << "no body length packs to 4096 characters";

    configureMore("serial=" + std::to_string(serial) + "\ntemplate_chars=" + std::to_string(body) +
                  "\n");
    Nitgen dev;
    ASSERT_TRUE(dev.captureFingerprint(msg.get())) << message();
    EXPECT_EQ(dev.packedLength(), 4096);
    EXPECT_EQ(std::strlen(dev.packedFingerprint()), 4096u);
    EXPECT_EQ(std::string(dev.packedFingerprint()),
              packZ(sim::make_template("right-index", serial, body)));

    // One more character of body does not fit: a clean refusal, nothing written past the end.
    size_t bigger = body + 1;
    // One more body character may still pack to 4096, because Base64 rounds up to groups of four.
    // The search goes on until the size really exceeds the buffer.
    while (packedSize(bigger) <= 4096)
        ++bigger;
    // The first device object finished its capture and holds no library handle, so the simulator
    // can be reset while that object still exists.
    sim::reset();
    configureMore("serial=" + std::to_string(serial) +
                  "\ntemplate_chars=" + std::to_string(bigger) + "\n");
    resetExecStatus(&msg->status);
    Nitgen dev2;
    EXPECT_FALSE(dev2.captureFingerprint(msg.get()));
    EXPECT_EQ(status().comCode, 2);
    EXPECT_TRUE(status().retCode == 2 || status().retCode == -1) << message();
    // A refused packing must leave an empty result, not the start of a template that a caller
    // could send.
    EXPECT_EQ(dev2.packedLength(), 0);
    EXPECT_STREQ(dev2.packedFingerprint(), "");
    expectNothingOutstanding("after the refused packing");
}

// --- Verify ----------------------------------------------------------------------------------

TEST_F(NitgenTest, VerifyValid) {
    Nitgen dev;
    Json p = verifyParameters("Z", templateZ("right-index", 77));
    EXPECT_TRUE(dev.verify(msg.get(), p.get())) << message();
    // The audit data and the payload that Verify handed out are freed before the device is closed
    // and the library terminated. The single FreeFIRHandle belongs to the audit data, because the
    // template to verify went in as text and has no handle.
    EXPECT_EQ(functions(), concat(kOpenCalls, {"Verify", "FreeFIRHandle", "FreePayload",
                                               "GetOpenedDeviceID", "CloseDevice", "Terminate"}));
    const auto v = callsOf("Verify")[0];
    EXPECT_EQ(v.arg("form"), "4");
    EXPECT_EQ(v.arg("timeout"), "10000");
    EXPECT_EQ(v.arg("payload"), "set");
    EXPECT_EQ(v.arg("audit"), "set");
    EXPECT_EQ(v.arg("window"), "96");
    EXPECT_EQ(v.arg("style"), "1");
    EXPECT_EQ(v.arg("callback"), "set");
    EXPECT_EQ(v.arg("result"), "1");
    EXPECT_EQ(callsOf("FreeFIRHandle")[0].arg("fir"), v.arg("audit_out"));
    const Exec_Status_s st = status();
    EXPECT_EQ(st.comCode, 0);
    EXPECT_EQ(st.retCode, 0);
    EXPECT_TRUE(std::regex_match(
        std::string(st.message),
        std::regex("^" + kStamp + ", vantrel_orvask_nitgen, fingerprint is valid$")))
        << st.message;
    EXPECT_EQ(reqTypes(), (std::vector<int>{90, 91, 91}));
    EXPECT_EQ(dev.counter(), 1);
    Json n99 = finishCommand();
    EXPECT_EQ(cJSON_GetObjectItem(n99.get(), "retCode")->valueint, 0);
    expectLibraryReleased("after the verification");
    expectNoMisuse();
}

TEST_F(NitgenTest, VerifyInvalid) {
    Nitgen dev;
    Json p = verifyParameters("Z", templateZ("left-thumb", 78));
    // A finger that does not match is a normal outcome and not an error. Verify returns false, but
    // comCode stays 0 and retCode is 1, and the command closes and terminates as it does for a
    // match.
    EXPECT_FALSE(dev.verify(msg.get(), p.get()));
    EXPECT_EQ(callsOf("Verify")[0].arg("result"), "0");
    const Exec_Status_s st = status();
    EXPECT_EQ(st.comCode, 0);
    EXPECT_EQ(st.retCode, 1);
    EXPECT_TRUE(endsWith(st.message, ", vantrel_orvask_nitgen, fingerprint is invalid"))
        << st.message;
    expectLibraryReleased("after the verification");
    expectNoMisuse();
}

TEST_F(NitgenTest, VerifyWithNoFingerIsInvalidWithoutReport) {
    configureMore("finger=none\n");
    Nitgen dev;
    Json p = verifyParameters("Z", templateZ("right-index", 79));
    EXPECT_FALSE(dev.verify(msg.get(), p.get()));
    // Nothing came back from Verify, so nothing is freed; the command ends normally.
    EXPECT_EQ(functions(),
              concat(kOpenCalls, {"Verify", "GetOpenedDeviceID", "CloseDevice", "Terminate"}));
    // The same code 0x0203 that makes a capture fail with comCode 2 is taken here as "no match".
    // It is the one driver failure in these tests that lets VERIFY run to its normal end.
    EXPECT_EQ(callsOf("Verify")[0].result, 0x0203u);
    const Exec_Status_s st = status();
    EXPECT_EQ(st.comCode, 0);
    EXPECT_EQ(st.retCode, 1);
    EXPECT_TRUE(endsWith(st.message, "fingerprint is invalid")) << st.message;
    expectLibraryReleased("after the verification");
    expectNoMisuse();
}

TEST_F(NitgenTest, VerifyDriverErrorFreesOnlyWhatCameBack) {
    {
        // A text the library cannot parse.
        Nitgen dev;
        // Type "N" marks plain text, which is handed to the library without unpacking. That way
        // the bad text gets as far as Verify and is refused there with 0x0017.
        Json p = verifyParameters("N", "not a template of this reader");
        EXPECT_FALSE(dev.verify(msg.get(), p.get()));
        // After a driver error nothing follows Verify, so the library and device stay open until
        // the next command or the destructor.
        EXPECT_EQ(functions(), concat(kOpenCalls, {"Verify"}));
        Exec_Status_s st = status();
        EXPECT_EQ(st.comCode, 2);
        EXPECT_EQ(st.retCode, 0x0017);
        EXPECT_TRUE(endsWith(st.message,
                             "Error in fingerprint verification, driver return: INVALID_TEMPLATE"))
            << st.message;
        expectNothingOutstanding("after the refused verification");
        expectNoMisuse();
    }

    // A failure of the reader itself: still nothing freed that was never filled.
    sim::reset();
    configureMore("fail.Verify=DEVICE_LOST_DEVICE\n");
    resetExecStatus(&msg->status);
    Nitgen dev2;
    Json q = verifyParameters("Z", templateZ("right-index", 80));
    EXPECT_FALSE(dev2.verify(msg.get(), q.get()));
    // Verify failed before it filled its outputs. Freeing the audit handle or the payload now
    // would pass the library something it never gave out, which the misuse check at the end would
    // catch.
    EXPECT_EQ(countOf("FreeFIRHandle"), 0u);
    EXPECT_EQ(countOf("FreePayload"), 0u);
    EXPECT_TRUE(endsWith(message(),
                         "Error in fingerprint verification, driver return: DEVICE_LOST_DEVICE"));
    Json n99 = finishCommand();
    EXPECT_EQ(cJSON_GetObjectItem(n99.get(), "conCode")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(n99.get(), "retCode")->valueint, 0x010B);
    expectNothingOutstanding("after the failed verification");
    expectNoMisuse();
}

// Mend: a free's error never overwrites the real one (here the first free's).
TEST_F(NitgenTest, VerifyKeepsTheFirstFreeFailure) {
    // Both frees fail, with different codes, and both must still be attempted. The first one's
    // code 4 stays in retCode and INVALID_POINTER from the second does not replace it.
    configureMore("fail.FreeFIRHandle=FUNCTION_FAIL\nfail.FreePayload=INVALID_POINTER\n");
    Nitgen dev;
    Json p = verifyParameters("Z", templateZ("right-index", 81));
    EXPECT_FALSE(dev.verify(msg.get(), p.get()));
    EXPECT_EQ(countOf("FreePayload"), 1u) << "the payload is still freed";
    const Exec_Status_s st = status();
    EXPECT_EQ(st.retCode, 4);
    EXPECT_TRUE(endsWith(st.message, "Failed to free the memory allocated for the FIR handle, "
                                     "driver return: FUNCTION_FAIL"))
        << st.message;
}

TEST_F(NitgenTest, VerifyWithoutATemplateCountsAndStops) {
    Nitgen dev;
    Json none(cJSON_CreateObject());
    // The parameters are checked before the library is touched and before notification 90 is sent,
    // so a bad request leaves no calls and no notifications.
    EXPECT_FALSE(dev.verify(msg.get(), none.get()));
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_TRUE(reqTypes().empty());
    Exec_Status_s st = status();
    EXPECT_EQ(st.comCode, 1);
    EXPECT_EQ(st.retCode, -1);
    EXPECT_TRUE(endsWith(
        st.message, "the fingerprint to verify is missing, the request has no \"fingerprint\""))
        << st.message;
    EXPECT_EQ(dev.counter(), 1);

    // An empty "value" is treated like an absent one and gives retCode -1, whereas an absent
    // "codingType" gives 99998. A caller can tell the two apart by the number.
    Json noValue(cJSON_Parse(R"({"fingerprint": {"codingType": "Z", "value": ""}})"));
    EXPECT_FALSE(dev.verify(msg.get(), noValue.get()));
    EXPECT_TRUE(endsWith(message(), "the fingerprint to verify doesn't have value"));
    EXPECT_EQ(status().retCode, -1);

    Json noType(cJSON_Parse(R"({"fingerprint": {"value": "abc"}})"));
    EXPECT_FALSE(dev.verify(msg.get(), noType.get()));
    EXPECT_TRUE(endsWith(message(), "the fingerprint to verify doesn't have codingType"));
    EXPECT_EQ(status().retCode, 99998);

    // Null parameters are refused like an object without "fingerprint". All four refused calls
    // have counted, hence the 4.
    EXPECT_FALSE(dev.verify(msg.get(), nullptr));
    EXPECT_EQ(dev.counter(), 4);
    EXPECT_TRUE(sim::calls().empty());
}

// Mend: the unpacking room comes from the header, so a template that compresses 20:1 verifies
// (1.5 times the packed length would not hold it).
TEST_F(NitgenTest, ATemplateThatCompressesTwentyToOneVerifies) {
    const std::string text = sim::make_template("right-index", 90, 40000, true);
    const std::string value = packZ(text);
    // Guards the test's own premise: should the simulator's repetitive text ever compress less
    // well, the test would no longer prove anything about the room and fails here instead.
    ASSERT_GE(text.size(), 20 * value.size())
        << text.size() << " characters packed to " << value.size();
    Nitgen dev;
    Json p = verifyParameters("Z", value);
    EXPECT_TRUE(dev.verify(msg.get(), p.get())) << message();
    // The room is the exact text length plus one for the NUL, not an estimate from the packed
    // length.
    EXPECT_EQ(Nitgen::unpackRoom("Z", value.c_str(), value.size()), text.size() + 1);
    expectLibraryReleased("after the verification");

    // The plain form verifies as well.
    Nitgen dev2;
    Json q = verifyParameters("N", sim::make_template("right-index", 91));
    EXPECT_TRUE(dev2.verify(msg.get(), q.get())) << message();
    expectLibraryReleased("after the plain verification");
}

TEST_F(NitgenTest, UnpackRoomIsTheHeadersLengthBounded) {
    EXPECT_EQ(Nitgen::unpackRoom("Z", "CwAAAAMAAAAAAAAAAAAAAHjaS0xKBgACTQEn", 36), 4u);
    EXPECT_EQ(Nitgen::unpackRoom("Zip", "CwAAAAMAAAAAAAAAAAAAAHjaS0xKBgACTQEn", 36), 4u);
    // Plain text needs its own length and a NUL, so three characters give 4. A type that is not
    // known, or a value too short to contain a header, gives 1: room for the NUL and nothing else.
    EXPECT_EQ(Nitgen::unpackRoom("N", "abc", 3), 4u);
    EXPECT_EQ(Nitgen::unpackRoom("X", "abc", 3), 1u);
    EXPECT_EQ(Nitgen::unpackRoom("Z", "abc", 3), 1u);
    // A header that announces 2 MiB: the room stays at 1 MiB + 1.
    unsigned char header[16] = {11, 0, 0, 0, 0, 0, 0x20, 0};
    char text[32] = {};
    size_t cap = sizeof text;
    Codifier(nullptr).encodeBase64(header, sizeof header, text, cap);
    // The announced length is not trusted beyond kUnpackedMax, so a few characters of input cannot
    // make the layer set aside an arbitrary amount of memory.
    EXPECT_EQ(Nitgen::unpackRoom("Z", text, cap), Nitgen::kUnpackedMax + 1);
    // A negative length: no room but the NUL.
    header[7] = 0x80;
    // The first encoding left its text length in cap, 24 characters for 16 bytes. The full buffer
    // size has to be restored, or the second call would be told that it has less room than there
    // is.
    cap = sizeof text;
    Codifier(nullptr).encodeBase64(header, sizeof header, text, cap);
    EXPECT_EQ(Nitgen::unpackRoom("Z", text, cap), 1u);
}

TEST_F(NitgenTest, ATemplateLargerThanTheBoundIsRefused) {
    // 1 MiB + 1 characters of text: refused by the length check, never written past the room.
    std::string text(Nitgen::kUnpackedMax + 1, 'a');
    const std::string value = packZ(text);
    Nitgen dev;
    Json p = verifyParameters("Z", value);
    EXPECT_FALSE(dev.verify(msg.get(), p.get()));
    EXPECT_EQ(countOf("Verify"), 0u);
    const Exec_Status_s st = status();
    EXPECT_EQ(st.comCode, 2);
    EXPECT_EQ(st.retCode, -1);
    EXPECT_NE(std::string(st.message).find("the size of decompressed data is invalid"),
              std::string::npos)
        << st.message;
    expectNothingOutstanding("after the refused template");
}

TEST_F(NitgenTest, AMalformedTemplateIsReportedByTheCodifier) {
    Nitgen dev;
    // An unknown coding type is reported with comCode 1, unlike the oversized template above,
    // which gives comCode 2. In both cases Verify is not reached.
    Json p = verifyParameters("X", "abc");
    EXPECT_FALSE(dev.verify(msg.get(), p.get()));
    EXPECT_EQ(status().comCode, 1);
    EXPECT_EQ(status().retCode, 999077);
    EXPECT_EQ(countOf("Verify"), 0u);
}

// --- Match -----------------------------------------------------------------------------------

TEST_F(NitgenTest, MatchWithoutStoredFingerprints) {
    Nitgen dev;
    const std::string ref = templateZ("right-index", 100);
    // The reference itself is good and just the list is absent, which isolates the check for
    // "fingerprints". Notification 90 is sent all the same, unlike in a refused VERIFY.
    Json p = matchParameters(ref, nullptr);
    EXPECT_FALSE(dev.match(msg.get(), p.get()));
    EXPECT_TRUE(sim::calls().empty()) << "nothing touches the library";
    EXPECT_EQ(status().comCode, 1);
    EXPECT_EQ(status().retCode, -1);
    EXPECT_TRUE(endsWith(message(), "there isn't saved fingerprints to compare with"));
    // The very first command: 90 carries an empty description.
    ASSERT_EQ(reqTypes(), (std::vector<int>{90}));
    Json n90 = parse(notes()[0]);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(n90.get(), "notification"), "description")
                     ->valuestring,
                 "");
    EXPECT_EQ(dev.counter(), 0) << "MATCH leaves the counter alone";
}

TEST_F(NitgenTest, MatchWithAnEmptyArray) {
    Nitgen dev;
    // An array that is present but empty has its own code, 99999, where an absent one gives -1.
    // Neither case opens the device.
    std::vector<std::pair<std::string, std::string>> none;
    Json p = matchParameters(templateZ("right-index", 101), &none);
    EXPECT_FALSE(dev.match(msg.get(), p.get()));
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_EQ(status().comCode, 1);
    EXPECT_EQ(status().retCode, 99999);
    EXPECT_TRUE(endsWith(message(), "there ins't fingerprint stored to compare"));
}

TEST_F(NitgenTest, MatchRefusesAStoredItemEqualToTheReference) {
    Nitgen dev;
    const std::string ref = templateZ("right-index", 102);
    std::vector<std::pair<std::string, std::string>> stored = {{"Z", ref}};
    Json p = matchParameters(ref, &stored);
    EXPECT_FALSE(dev.match(msg.get(), p.get()));
    EXPECT_EQ(countOf("VerifyMatch"), 0u);
    // The comparison with the reference happens after the device was opened and before
    // VerifyMatch. As with the other refusals at this stage, the device is left open.
    EXPECT_EQ(functions(), kOpenCalls);
    EXPECT_EQ(status().comCode, 1);
    EXPECT_EQ(status().retCode, 99998);
    EXPECT_TRUE(endsWith(message(), "Attempted fraud, digital is exactly equal to stored"));
    expectNothingOutstanding("after the refused match");
}

TEST_F(NitgenTest, MatchStopsAtTheSecondOfThree) {
    Nitgen dev;
    // Open once first, so that the 90 of MATCH carries the last description.
    ASSERT_TRUE(dev.captureFingerprint(msg.get())) << message();
    sim::clear_calls();
    clearNotes();
    resetExecStatus(&msg->status);

    // The first item does not match, the second does, and the third is a value that could not be
    // unpacked. The command succeeds only if it stops at the match and never reads the third.
    std::vector<std::pair<std::string, std::string>> stored = {
        {"Z", templateZ("left-thumb", 103)},
        {"N", sim::make_template("right-index", 104)},
        {"Z", "not even looked at"}};
    Json p = matchParameters(templateZ("right-index", 105), &stored);
    EXPECT_TRUE(dev.match(msg.get(), p.get())) << message();
    // Each VerifyMatch is followed by its own FreePayload, also when the answer was "no match".
    // The payload must not be carried over to the next item.
    EXPECT_EQ(functions(),
              concat(kOpenCalls, {"VerifyMatch", "FreePayload", "VerifyMatch", "FreePayload",
                                  "GetOpenedDeviceID", "CloseDevice", "Terminate"}));
    for (const auto& c : callsOf("VerifyMatch")) {
        EXPECT_EQ(c.arg("form"), "4");
        EXPECT_EQ(c.arg("stored_form"), "4");
        EXPECT_EQ(c.arg("payload"), "set");
    }
    EXPECT_EQ(callsOf("VerifyMatch")[0].arg("result"), "0");
    EXPECT_EQ(callsOf("VerifyMatch")[1].arg("result"), "1");
    EXPECT_EQ(status().comCode, 0);
    EXPECT_EQ(status().retCode, 0);
    EXPECT_TRUE(endsWith(message(), ", vantrel_orvask_nitgen, fingerprint is valid"));
    ASSERT_EQ(reqTypes(), (std::vector<int>{90}));
    Json n90 = parse(notes()[0]);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(n90.get(), "notification"), "description")
                     ->valuestring,
                 "Nitgen v4.8");
    // Both counts come from the capture that opened this test.
    EXPECT_EQ(dev.counter(), 2);
    expectLibraryReleased("after the match");
    expectNoMisuse();
}

TEST_F(NitgenTest, MatchWithNoneMatching) {
    Nitgen dev;
    std::vector<std::pair<std::string, std::string>> stored = {{"Z", templateZ("left-thumb", 106)},
                                                               {"Z", templateZ("left-index", 107)}};
    Json p = matchParameters(templateZ("right-index", 108), &stored);
    // Going through the whole list without a match ends like an invalid VERIFY: comCode 0, retCode
    // 1, and a normal close and terminate.
    EXPECT_FALSE(dev.match(msg.get(), p.get()));
    EXPECT_EQ(countOf("VerifyMatch"), 2u);
    EXPECT_EQ(status().comCode, 0);
    EXPECT_EQ(status().retCode, 1);
    EXPECT_TRUE(endsWith(message(), "fingerprint is invalid"));
    expectLibraryReleased("after the match");
}

TEST_F(NitgenTest, MatchItemFailures) {
    {
        Nitgen dev;
        std::vector<std::pair<std::string, std::string>> stored = {{"Z", ""}};
        Json p = matchParameters(templateZ("right-index", 109), &stored);
        EXPECT_FALSE(dev.match(msg.get(), p.get()));
        // The position in the message counts from 0, so the first stored item is fingerprint 0.
        EXPECT_TRUE(endsWith(message(), "the fingerprint 0 from saved fingerprints array doesn't "
                                        "have value"));
        EXPECT_EQ(countOf("VerifyMatch"), 0u);
        expectNothingOutstanding("after a stored item without value");
    }
    {
        sim::reset();
        configure(kBaseScenario);
        resetExecStatus(&msg->status);
        Nitgen dev;
        // The first item is valid but belongs to another finger, so the search moves on to the
        // second, which the library refuses. That refusal ends the command with an error; the item
        // is not skipped as a mere mismatch.
        std::vector<std::pair<std::string, std::string>> stored = {
            {"Z", templateZ("left-thumb", 110)}, {"N", "garbage"}};
        Json p = matchParameters(templateZ("right-index", 111), &stored);
        EXPECT_FALSE(dev.match(msg.get(), p.get()));
        EXPECT_EQ(countOf("VerifyMatch"), 2u);
        EXPECT_EQ(status().comCode, 2);
        EXPECT_EQ(status().retCode, 0x0017);
        EXPECT_TRUE(endsWith(message(), "message: Error in fingerprint verification"))
            << "this report has no device error name: " << message();
        expectNothingOutstanding("after a stored item the library refused");
    }
}

// Every way out of a command, the early refusals included, lets go of the notifier and the
// status target, so that nothing writes into a record its owner may delete next.
TEST_F(NitgenTest, EveryEarlyEndOfACommandLetsGoOfTheNotifier) {
    const std::string ref = templateZ("right-index", 103);
    std::vector<std::pair<std::string, std::string>> none;
    std::vector<std::pair<std::string, std::string>> same = {{"Z", ref}};
    struct Case {
        const char* name;
        bool verify; // else match
        Json parameters;
    };
    // The cases run from a request with no template at all to a reference found among the stored
    // ones. Each entry owns its JSON tree, which must live until its command has returned.
    Case cases[] = {
        {"verify without a template", true, Json(cJSON_CreateObject())},
        {"match without a reference", false, Json(cJSON_CreateObject())},
        {"match with a reference that does not unpack", false,
         Json(cJSON_Parse(R"({"fingerprint": {"codingType": "X", "value": "abc"},
                              "fingerprints": []})"))},
        {"match without stored templates", false, matchParameters(ref, nullptr)},
        {"match with an empty array", false, matchParameters(ref, &none)},
        {"match with a stored copy of the reference", false, matchParameters(ref, &same)},
    };
    // One device object runs all the cases, so each command also has to start correctly after the
    // one before it has dropped the notifier and status target.
    Nitgen dev;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Catches a mistake in the JSON literal above, which would otherwise pass as null
        // parameters and be refused for the wrong reason.
        ASSERT_NE(k.parameters.get(), nullptr);
        const bool result = k.verify ? dev.verify(msg.get(), k.parameters.get())
                                     : dev.match(msg.get(), k.parameters.get());
        EXPECT_FALSE(result);
        EXPECT_FALSE(dev.ok());
        EXPECT_EQ(dev.notifier(), nullptr);
        EXPECT_EQ(dev.statusTarget(), nullptr);
        EXPECT_NE(status().comCode, 0) << "the refusal is reported: " << message();
    }
}

// --- Revision query --------------------------------------------------------------------------

TEST_F(NitgenTest, DeviceInfoOpensOnceAndThenAnswersTheDescription) {
    Nitgen dev;
    Exec_Status_s record{};
    // Fills the record with an old report, comCode 3 and retCode 5, so that the zeros checked
    // below can come only from the reset inside deviceInfo.
    logEvent(&record, __FILE__, __LINE__, 3, 5, nullptr, 0, "stale");
    const char* info = dev.deviceInfo(&record);
    ASSERT_NE(info, nullptr) << record.message;
    EXPECT_STREQ(info, "Nitgen v4.8");
    EXPECT_EQ(record.comCode, 0);
    EXPECT_EQ(record.length, 0) << "the record is reset first";
    // The query opens the device just to read its description, then closes and terminates without
    // a capture.
    EXPECT_EQ(functions(), concat(kOpenCalls, {"GetOpenedDeviceID", "CloseDevice", "Terminate"}));
    EXPECT_EQ(dev.statusTarget(), nullptr);
    expectLibraryReleased("after the query");

    sim::clear_calls();
    // The description survives Terminate, so the second query is answered from memory with no
    // library calls.
    EXPECT_STREQ(dev.deviceInfo(&record), "Nitgen v4.8");
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_EQ(dev.description(), "Nitgen v4.8");
    EXPECT_TRUE(dev.hasDescription());
}

TEST_F(NitgenTest, DeviceInfoWithoutAReader) {
    configureMore("device=absent\n");
    Nitgen dev;
    Exec_Status_s record{};
    EXPECT_EQ(dev.deviceInfo(&record), nullptr);
    EXPECT_EQ(record.comCode, 2);
    EXPECT_TRUE(
        endsWith(record.message, "Error when opening the device, driver return: DEVICE_OPEN_FAIL"));
    // A command that fails to open the device keeps the library initialised for the next one. The
    // query does not: it terminates even after a failed open, so no handle remains.
    EXPECT_EQ(functions().back(), "Terminate") << "terminated in any case";
    EXPECT_EQ(dev.libraryHandle(), 0u);
    expectLibraryReleased("after the failed query");
    EXPECT_FALSE(dev.hasDescription());
}

// Mend: beside a running command the query copies the description under Nitgen's own lock and
// never touches the library or the command's status target.
TEST_F(NitgenTest, TheDescriptionIsReadBesideARunningCommand) {
    Nitgen dev;
    // A closed gate holds the command's thread inside the named library call. The test can then
    // look at the device object at a known point of a running command, without sleeping and hoping
    // for the right moment.
    sim::close_gate("OpenDevice");
    std::thread command([&] { dev.captureFingerprint(msg.get()); });
    ASSERT_TRUE(sim::wait_at_gate("OpenDevice", 10000));
    // The log is compared before and after reading the description, which shows that the two
    // readers make no library calls of their own.
    const size_t before = sim::calls().size();
    EXPECT_FALSE(dev.hasDescription()) << "no description before the first open";
    EXPECT_EQ(dev.description(), "");
    EXPECT_EQ(sim::calls().size(), before);

    // The Capture gate has to be closed before the OpenDevice gate is opened. In the other order
    // the command could run past Capture before the test begins to wait there.
    sim::close_gate("Capture");
    sim::open_gate("OpenDevice");
    ASSERT_TRUE(sim::wait_at_gate("Capture", 10000));
    EXPECT_TRUE(dev.hasDescription());
    EXPECT_EQ(dev.description(), "Nitgen v4.8");
    sim::open_gate("Capture");
    // The thread uses dev and the fixture's msg by reference, so it must have ended before the
    // status is read and before dev goes out of scope.
    command.join();
    EXPECT_EQ(status().comCode, 0) << message();
    EXPECT_EQ(sim::concurrent_entries(), 0);
    expectLibraryReleased("after the command");
}

// --- Counter and preview files ---------------------------------------------------------------

TEST_F(NitgenTest, TheCounterNamesThePreviewFiles) {
    // Neither 260 nor 300 is a multiple of 8, the side of a JPEG block, so decoding also covers
    // the partly filled blocks at the right and bottom edges.
    configureMore("width=260\nheight=300\nframes=3\n");
    Nitgen dev;
    ASSERT_TRUE(dev.captureFingerprint(msg.get())) << message();
    EXPECT_EQ(dev.counter(), 2);
    auto n = notes();
    // One notification 90 and three frames, so the last entry is a frame and has a filename.
    ASSERT_EQ(n.size(), 4u);
    Json last = parse(n.back());
    const cJSON* note = cJSON_GetObjectItem(last.get(), "notification");
    EXPECT_EQ(cJSON_GetObjectItem(note, "width")->valueint, 260);
    EXPECT_EQ(cJSON_GetObjectItem(note, "height")->valueint, 300);
    const std::string path = cJSON_GetObjectItem(note, "filename")->valuestring;
    EXPECT_TRUE(std::regex_search(path, std::regex("_2_[0-9a-f]{24}\\.jpg$"))) << path;
    // Asking for the name again after the command, with the same counter, must give the same file.
    EXPECT_EQ(path, root_ + "temp/" + msg->previewFileName(IMAGE_JPEG, 2));
    jpeg_check::Decoded d = jpeg_check::decode_file(path);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 260);
    EXPECT_EQ(d.height, 300);
    // One component means a greyscale image, which is what a fingerprint frame is.
    EXPECT_EQ(d.components, 1);
    EXPECT_EQ(d.warnings, 0);

    clearNotes();
    Json p = verifyParameters("Z", templateZ("right-index", 120));
    EXPECT_TRUE(dev.verify(msg.get(), p.get())) << message();
    // A VERIFY adds one, from 2 to 3, and its frames already carry the new number in their names.
    EXPECT_EQ(dev.counter(), 3);
    Json frame = parse(notes().back());
    EXPECT_TRUE(std::regex_search(
        cJSON_GetObjectItem(cJSON_GetObjectItem(frame.get(), "notification"), "filename")
            ->valuestring,
        std::regex("_3_[0-9a-f]{24}\\.jpg$")));

    Json none(cJSON_CreateObject());
    EXPECT_FALSE(dev.verify(msg.get(), none.get()));
    EXPECT_EQ(dev.counter(), 4) << "+1 per VERIFY even without a template";
    std::vector<std::pair<std::string, std::string>> stored = {
        {"Z", templateZ("right-index", 121)}};
    Json m = matchParameters(templateZ("right-index", 122), &stored);
    EXPECT_TRUE(dev.match(msg.get(), m.get())) << message();
    // MATCH shows no frames and leaves the counter alone. The failed open below then brings it
    // from 4 to 5.
    EXPECT_EQ(dev.counter(), 4);
    configureMore("device=absent\n");
    EXPECT_FALSE(dev.captureFingerprint(msg.get()));
    EXPECT_EQ(dev.counter(), 5) << "+1 only when the device did not open";
}

TEST_F(NitgenTest, TheFrameCallbackSendsThroughTheCurrentNotifier) {
    Nitgen dev;
    uint8_t pixels[64 * 48] = {};
    vo_reader_frame_data data{};
    // The callback is static and gets the device object as a plain pointer from the library, so
    // each input is tried on its own: a frame without pixels, a device object with no command
    // running, a null frame and a null device. In every case it returns 0 and sends nothing.
    EXPECT_EQ(Nitgen::frameCallback(&data, &dev), 0u) << "no pixels";
    data.image = pixels;
    EXPECT_EQ(Nitgen::frameCallback(&data, &dev), 0u) << "no notifier";
    EXPECT_EQ(Nitgen::frameCallback(nullptr, &dev), 0u);
    EXPECT_EQ(Nitgen::frameCallback(&data, nullptr), 0u);
    EXPECT_TRUE(notes().empty());
}

// --- The exchange (FDx) road -----------------------------------------------------------------

TEST_F(NitgenTest, TheExchangeRoadCapturesVerifiesAndMatches) {
    Nitgen dev(VO_READER_FDX_FORMAT_EXTENDED);
    ASSERT_TRUE(dev.captureFingerprint(msg.get())) << message();
    // On this road NBioBSPToFDx and FreeExportData take the place of the two text calls.
    // Everything before and after them is the same as in a plain capture.
    EXPECT_EQ(functions(), concat(kOpenCalls, {"Capture", "FreeFIRHandle", "NBioBSPToFDx",
                                               "FreeExportData", "FreeFIRHandle",
                                               "GetOpenedDeviceID", "CloseDevice", "Terminate"}));
    EXPECT_EQ(callsOf("NBioBSPToFDx")[0].arg("form"), "2");
    EXPECT_EQ(callsOf("NBioBSPToFDx")[0].arg("format"), "3");
    // Copied into a string because dev is used again below, and its own buffer belongs to the
    // device object.
    const std::string packed = dev.packedFingerprint();
    ASSERT_FALSE(packed.empty());
    expectLibraryReleased("after the exchange capture");

    sim::clear_calls();
    Json p = verifyParameters("Z", packed);
    EXPECT_TRUE(dev.verify(msg.get(), p.get())) << message();
    // Converting the template creates a handle that the text road does not have. It must live
    // until Verify is finished with it, so it is freed last, after the audit data and the payload.
    EXPECT_EQ(functions(), concat(kOpenCalls, {"FDxToNBioBSP", "Verify", "FreeFIRHandle",
                                               "FreePayload", "FreeFIRHandle", "GetOpenedDeviceID",
                                               "CloseDevice", "Terminate"}));
    EXPECT_EQ(callsOf("FDxToNBioBSP")[0].arg("format"), "3");
    EXPECT_EQ(callsOf("FDxToNBioBSP")[0].arg("purpose"), "1");
    EXPECT_EQ(callsOf("Verify")[0].arg("form"), "2");
    expectLibraryReleased("after the exchange verification");

    sim::clear_calls();
    // A new serial gives the same finger a different template. With the old one the stored text
    // would equal the reference and MATCH would refuse it as a copy.
    configureMore("serial=3000\n");
    Nitgen other(VO_READER_FDX_FORMAT_EXTENDED);
    ASSERT_TRUE(other.captureFingerprint(msg.get())) << message();
    std::vector<std::pair<std::string, std::string>> stored = {
        {"Z", std::string(other.packedFingerprint())}};
    sim::clear_calls();
    Json m = matchParameters(packed, &stored);
    EXPECT_TRUE(dev.match(msg.get(), m.get())) << message();
    // One conversion for the reference and one for the stored item. Both sides then go to
    // VerifyMatch as handles, in form 2.
    EXPECT_EQ(countOf("FDxToNBioBSP"), 2u);
    EXPECT_EQ(callsOf("VerifyMatch")[0].arg("form"), "2");
    EXPECT_EQ(callsOf("VerifyMatch")[0].arg("stored_form"), "2");
    expectLibraryReleased("after the exchange match");
    expectNoMisuse();
}

// --- Destructor, instance, names, helpers ----------------------------------------------------

TEST_F(NitgenTest, TheDestructorClosesAndTerminatesWhatAFailureLeftOpen) {
    configureMore("finger=none\n");
    {
        Nitgen dev;
        EXPECT_FALSE(dev.captureFingerprint(msg.get()));
        EXPECT_EQ(sim::resources().devices, 1);
        // Cleared as the last statement before dev leaves its scope, so the log checked below
        // holds the destructor's calls and nothing else.
        sim::clear_calls();
    }
    EXPECT_EQ(functions(),
              (std::vector<std::string>{"GetOpenedDeviceID", "CloseDevice", "Terminate"}));
    expectLibraryReleased("after the destructor");
}

TEST_F(NitgenTest, TheProcessWideInstance) {
    Nitgen& a = Nitgen::instance();
    EXPECT_EQ(&a, &Nitgen::instance());
    EXPECT_EQ(a.templateFormat(), 1);
    EXPECT_EQ(a.libraryHandle(), 0u);
    // Holds because the other tests here work with local device objects. A test that ran a command
    // on the shared instance earlier in the same process would make this count fail.
    EXPECT_EQ(a.counter(), 0);
}

TEST(NitgenNames, TheTableHas88RowsAndHexForOthers) {
    // Each entry holds the first code of a block and the names that follow it without gaps, so a
    // name's position fixes its code. An empty string marks a code that must have a name, though
    // this table does not spell it out; these are 0x030A to 0x030C.
    const std::vector<std::pair<uint32_t, std::vector<std::string>>> blocks = {
        {0x0000,
         {"NO ERROR",
          "INVALID_HANDLE",
          "INVALID_POINTER",
          "INVALID_TYPE",
          "FUNCTION_FAIL",
          "STRUCTTYPE_NOT_MATCHED",
          "ALREADY_PROCESSED",
          "EXTRACTION_OPEN_FAIL",
          "VERIFICATION_OPEN_FAIL",
          "DATA_PROCESS_FAIL",
          "MUST_BE_PROCESSED_DATA",
          "INTERNAL_CHECKSUM_FAIL",
          "ENCRYPTED_DATA_ERROR",
          "UNKNOWN_FORMAT",
          "UNKNOWN_VERSION",
          "VALIDITY_FAIL",
          "INIT_MAXFINGER",
          "INIT_SAMPLESPERFINGER",
          "INIT_ENROLLQUALITY",
          "INIT_VERIFYQUALITY",
          "INIT_IDENTIFYQUALITY",
          "INIT_SECURITYLEVEL",
          "INVALID_MINSIZE",
          "INVALID_TEMPLATE",
          "EXPIRED_VERSION",
          "INVALID_SAMPLESPERFINGER",
          "UNKNOWN_INPUTFORMAT",
          "INIT_ENROLLSECURITYLEVEL",
          "INIT_NECESSARYENROLLNUM",
          "INIT_RESERVED1",
          "INIT_RESERVED2",
          "INIT_RESERVED3",
          "INIT_RESERVED4",
          "INIT_RESERVED5",
          "INIT_RESERVED6",
          "INIT_RESERVED7"}},
        {0x0100,
         {"BASE_DEVICE", "DEVICE_OPEN_FAIL", "INVALID_DEVICE_ID", "WRONG_DEVICE_ID",
          "DEVICE_ALREADY_OPENED", "DEVICE_NOT_OPENED", "DEVICE_BRIGHTNESS", "DEVICE_CONTRAST",
          "DEVICE_GAIN", "LOWVERSION_DRIVER", "DEVICE_INIT_FAIL", "DEVICE_LOST_DEVICE"}},
        {0x0200,
         {"BASE_UI", "USER_CANCEL", "USER_BACK", "CAPTURE_TIMEOUT", "CAPTURE_FAKE_SUSPICIOUS",
          "ENROLL_EVENT_PLACE", "ENROLL_EVENT_HOLD", "ENROLL_EVENT_REMOVE",
          "ENROLL_EVENT_PLACE_AGAIN", "ENROLL_EVENT_EXTRACT", "ENROLL_EVENT_MATCH_FAILED"}},
        {0x0300,
         {"BASE_NSEARCH", "INIT_MAXCANDIDATE", "NSEARCH_OPEN_FAIL", "NSEARCH_INIT_FAIL",
          "NSEARCH_MEM_OVERFLOW", "NSEARCH_SAVE_DB", "NSEARCH_LOAD_DB", "NSEARCH_INVALD_TEMPLATE",
          "NSEARCH_OVER_LIMIT", "NSEARCH_IDENTIFY_FAIL", "", "", "", "NSEARCH_DUPLICATED_ID",
          "NSEARCH_INVALID_ID"}},
        {0x0400,
         {"BASE_IMGCONV", "IMGCONV_INVALID_PARAM", "IMGCONV_MEMALLOC_FAIL", "IMGCONV_FILEOPEN_FAIL",
          "IMGCONV_FILEWRITE_FAIL"}},
        {0x0500,
         {"BASE_INDEXSEARCH", "INIT_PRESEARCHRATE", "INDEXSEARCH_INIT_FAIL", "INDEXSEARCH_SAVE_DB",
          "INDEXSEARCH_LOAD_DB", "INDEXSEARCH_UNKNOWN_VER", "INDEXSEARCH_IDENTIFY_FAIL",
          "INDEXSEARCH_DUPLICATED_ID", "INDEXSEARCH_IDENTIFY_STOP"}},
    };
    size_t rows = 0;
    for (const auto& [first, names] : blocks) {
        for (size_t i = 0; i < names.size(); ++i, ++rows) {
            // For example, the block at 0x0200 with i = 3 gives 0x0203, which must be
            // CAPTURE_TIMEOUT.
            const uint32_t code = first + static_cast<uint32_t>(i);
            const std::string name = Nitgen::deviceErrorName(code);
            if (names[i].empty()) {
                // The search module's own three: named, not in hex.
                EXPECT_FALSE(name.empty());
                EXPECT_NE(name.substr(0, 2), "0x") << code;
            } else {
                EXPECT_EQ(name, names[i]) << std::hex << code;
            }
            // The library's own names agree (0 is "NONE" there).
            if (code != 0) {
                EXPECT_EQ(name, sim::code_name(code)) << std::hex << code;
            }
        }
        // The code after each block is not in the table.
        char hex[16];
        // The first block has 36 names, so the code after it is 0x0024 and has to come back as
        // "0x0024". This also catches a row added at the end of a block without a change here.
        std::snprintf(hex, sizeof hex, "0x%04x", first + static_cast<uint32_t>(names.size()));
        EXPECT_EQ(Nitgen::deviceErrorName(first + static_cast<uint32_t>(names.size())), hex);
    }
    // 36 + 12 + 11 + 15 + 5 + 9 = 88, with the three unnamed rows counted.
    EXPECT_EQ(rows, 88u);
    EXPECT_EQ(Nitgen::deviceErrorName(0x0610), "0x0610");
    EXPECT_EQ(Nitgen::deviceErrorName(0xFFFF), "0xffff");
    // Four hex digits are a minimum width: shorter codes are padded with zeros, longer ones are
    // not cut.
    EXPECT_EQ(Nitgen::deviceErrorName(0x12345), "0x12345");
}

TEST(NitgenStatus, SetExecStatusWritesTheAgentsLineWithoutAnEvent) {
    platform::set_event_syslog(false);
    setServiceName("vantrel_orvask_nitgen");
    // Counted beforehand and not assumed to be zero, because this test runs without the fixture
    // that clears the event log.
    const size_t events = platform::read_event_log().size();
    Exec_Status_s st{};
    setExecStatus(&st, 0, 1, "fingerprint is %s", "invalid");
    EXPECT_EQ(st.comCode, 0);
    EXPECT_EQ(st.retCode, 1);
    EXPECT_TRUE(std::regex_match(
        std::string(st.message),
        std::regex("^" + kStamp + ", vantrel_orvask_nitgen, fingerprint is invalid$")))
        << st.message;
    EXPECT_EQ(st.length, static_cast<int64_t>(std::strlen(st.message)));
    EXPECT_EQ(platform::read_event_log().size(), events) << "nothing goes to the event log";

    // A long message is cut at the record's size.
    std::string longText(3000, 'x');
    setExecStatus(&st, 2, 7, "%s", longText.c_str());
    EXPECT_EQ(st.comCode, 2);
    EXPECT_EQ(st.retCode, 7);
    // 1023 characters and the NUL fill a message field of 1024. The length field gives what was
    // kept, not the 3000 characters that were asked for.
    EXPECT_EQ(st.length, 1023);
    EXPECT_EQ(std::strlen(st.message), 1023u);
    // A null target must simply be ignored; the call returning is the whole check.
    setExecStatus(nullptr, 0, 0, "nothing");
}

TEST(NitgenTemplate, BioFingerprintReportsWhatIsMissing) {
    Exec_Status_s st{};
    {
        // The constructor does the checking and reports through the record it is given. The third
        // argument is set into the sentence after "the fingerprint", so the same checks serve the
        // template to verify and the numbered items of a stored list.
        BioFingerprint_s f(&st, nullptr, "to verify");
        EXPECT_EQ(f.value, nullptr);
        EXPECT_EQ(st.comCode, 1);
        EXPECT_EQ(st.retCode, -1);
        EXPECT_TRUE(endsWith(st.message, "message: the fingerprint to verify is missing, the "
                                         "request has no \"fingerprint\""))
            << st.message;
    }
    // A value of the wrong JSON type is treated as absent, with the same text and code.
    Json o(cJSON_Parse(R"({"value": 5, "codingType": "Z"})"));
    {
        BioFingerprint_s f(&st, o.get(), "to verify");
        EXPECT_EQ(f.value, nullptr);
        EXPECT_TRUE(endsWith(st.message, "the fingerprint to verify doesn't have value"));
        EXPECT_EQ(st.retCode, -1);
    }
    Json t(cJSON_Parse(R"({"value": "abc", "codingType": ""})"));
    {
        BioFingerprint_s f(&st, t.get(), "3 from saved fingerprints array");
        // value stays null although the JSON has one, because the type is unusable. A caller
        // therefore needs to test only value to know whether the whole template is good.
        EXPECT_EQ(f.value, nullptr);
        EXPECT_TRUE(endsWith(st.message, "the fingerprint 3 from saved fingerprints array "
                                         "doesn't have codingType"));
        EXPECT_EQ(st.retCode, 99998);
    }
    // The odd spelling of the keys is deliberate: cJSON_GetObjectItem ignores case, so "VALUE" and
    // "codingtype" must be found as well.
    Json good(cJSON_Parse(R"({"VALUE": "abcd", "codingtype": "Zip"})"));
    resetExecStatus(&st);
    {
        BioFingerprint_s f(&st, good.get(), "to verify");
        ASSERT_NE(f.value, nullptr);
        EXPECT_STREQ(f.value, "abcd");
        EXPECT_EQ(f.length, 4);
        EXPECT_STREQ(f.codingType, "Zip");
        // No copy is made, so the JSON tree must outlive the structure that points into it.
        EXPECT_EQ(f.value, cJSON_GetObjectItem(good.get(), "value")->valuestring)
            << "points into the JSON";
        EXPECT_EQ(st.length, 0);
    }
}

} // namespace
