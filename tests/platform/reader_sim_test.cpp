// The simulated reader library in-process: the calls' rules, scenarios, frames delivered from
// the library's own thread, template texts, the call log and the resource count.
#include "platform/reader_sim/reader_api.h"
#include "platform/reader_sim/reader_sim_control.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim = vo_reader_sim;

namespace {

// Collects what the library hands to the capture callback.
struct Frames {
    // The callback runs on the library's own thread, so every append is made under this lock.
    // Tests read the vectors without it, which works because they do so only after the capturing
    // call has returned.
    std::mutex m;
    std::vector<std::vector<uint8_t>> images;
    std::vector<uint32_t> widths, heights;
    std::set<std::thread::id> threads;
    // Zero leaves the capture to run to its own end. A test that wants a cancel sets this before
    // the call that captures.
    uint32_t stop_after = 0; // non-zero: return 1 on that frame

    static uint32_t callback(const vo_reader_frame_data* d, void* param) {
        // param is the user_param that window() stored, so the Frames object has to stay alive
        // until the capturing call has returned.
        auto* self = static_cast<Frames*>(param);
        std::lock_guard<std::mutex> lk(self->m);
        // The pixels are copied, one byte each, so that tests can compare frames after the
        // callback has returned. The cast widens width before the multiplication, so the size is
        // worked out as size_t rather than as a 32-bit product.
        self->images.emplace_back(d->image, d->image + size_t(d->width) * d->height);
        self->widths.push_back(d->width);
        self->heights.push_back(d->height);
        self->threads.insert(std::this_thread::get_id());
        // The frame just stored is counted. With stop_after = 2, the first frame gives 1 >= 2 and
        // returns 0, while the second gives 2 >= 2 and returns 1.
        return self->stop_after && self->images.size() >= self->stop_after ? 1 : 0;
    }
};

// A null frames gives a capture without a callback, for tests that need only the resulting
// handles. Otherwise the option keeps a plain pointer to the caller's Frames.
vo_reader_window_option window(Frames* frames) {
    vo_reader_window_option o{};
    // The library checks this length. One that is a byte short is refused with
    // VO_READER_E_STRUCTTYPE_NOT_MATCHED in the rules test, so it has to be set before the option
    // is used.
    o.length = sizeof o;
    o.window_style = VO_READER_WINDOW_STYLE_INVISIBLE;
    o.callback_type = VO_READER_CALLBACK_FRAMES;
    o.callback = frames ? &Frames::callback : nullptr;
    o.user_param = frames;
    return o;
}

// The returned input points at t, and t points into the buffer of text. Both must outlive the
// input, and text must not be changed meanwhile, so callers keep them as named locals.
vo_reader_input_fir text_input(vo_reader_text_fir& t, const std::string& text) {
    t = {};
    // The structure's member is a non-const char pointer, hence the cast. The string is lent to
    // the library here and must not be given to NBioAPI_FreeTextFIR, which refuses texts the
    // library did not hand out.
    t.text = const_cast<char*>(text.c_str());
    vo_reader_input_fir in{};
    in.form = VO_READER_INPUT_FORM_TEXT;
    in.input.text = &t;
    return in;
}

class ReaderSim : public ::testing::Test {
protected:
    // The simulator's state is shared by the whole process, so it is cleared on both sides of each
    // test. The exact call lists and resource counts checked below depend on starting from
    // nothing.
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }

    void configure(const std::string& scenario) {
        std::string error;
        // A failed ASSERT leaves only this helper, not the test that called it. The test then
        // carries on, with the scenario error already printed.
        ASSERT_TRUE(sim::configure(scenario, &error)) << error;
    }

    // Init with the agent's initialisation values, then open the first reader.
    vo_reader_handle init_open() {
        // EXPECT is used throughout this helper because the fatal ASSERT macros work only in
        // functions returning void. A failed step is therefore recorded and the next one still
        // runs.
        vo_reader_handle h = 0;
        EXPECT_EQ(NBioAPI_Init(&h), 0u);
        vo_reader_init_info info{};
        EXPECT_EQ(NBioAPI_GetInitInfo(h, 0, &info), 0u);
        // In order: structure type 0, at most 10 fingers, 2 samples per finger, a 10000 ms default
        // timeout, three quality values of 50 and security level 7. What GetInitInfo returned is
        // overwritten completely.
        info = {0, 10, 2, 10000, 50, 50, 50, 7};
        EXPECT_EQ(NBioAPI_SetInitInfo(h, 0, &info), 0u);
        // Zero means that no device is open, which must hold between Init and OpenDevice.
        EXPECT_EQ(NBioAPI_GetOpenedDeviceID(h), 0);
        EXPECT_EQ(NBioAPI_OpenDevice(h, VO_READER_DEVICE_AUTO), 0u);
        return h;
    }

    void close_terminate(vo_reader_handle h) {
        // The id has to be asked for, since OpenDevice is called with VO_READER_DEVICE_AUTO but
        // CloseDevice refuses that value with VO_READER_E_WRONG_DEVICE_ID. The device is closed
        // before the handle is terminated, because afterwards the handle is unknown.
        vo_reader_device_id id = NBioAPI_GetOpenedDeviceID(h);
        EXPECT_EQ(NBioAPI_CloseDevice(h, id), 0u);
        EXPECT_EQ(NBioAPI_Terminate(h), 0u);
    }

    // One capture turned into its text; everything the library returned is freed.
    std::string capture_text(vo_reader_handle h, Frames* frames = nullptr) {
        vo_reader_window_option o = window(frames);
        // Both handles start at zero and are filled by the capture. Together with the text below,
        // that makes three resources, each needing its own free call before Terminate.
        vo_reader_fir fir = 0, audit = 0;
        EXPECT_EQ(NBioAPI_Capture(h, VO_READER_PURPOSE_VERIFY, &fir, 10000, &audit, &o), 0u);
        vo_reader_text_fir text{};
        EXPECT_EQ(NBioAPI_GetExtendedTextFIRFromHandle(h, fir, &text, 0, 1), 0u);
        // The characters are copied out before FreeTextFIR releases them. The null check keeps a
        // failed conversion from crashing the test, which then gets an empty string.
        std::string s = text.text ? text.text : "";
        EXPECT_EQ(NBioAPI_FreeTextFIR(h, &text), 0u);
        EXPECT_EQ(NBioAPI_FreeFIRHandle(h, fir), 0u);
        EXPECT_EQ(NBioAPI_FreeFIRHandle(h, audit), 0u);
        return s;
    }

    // Lists the logged calls in order, by names without the NBioAPI_ prefix, so that a whole
    // session can be compared with one expected vector.
    static std::vector<std::string> functions() {
        std::vector<std::string> f;
        for (const auto& c : sim::calls()) {
            f.push_back(c.function);
        }
        return f;
    }
};

TEST_F(ReaderSim, FullCaptureRunsAsTheAgentDrivesIt) {
    configure("frames=4\nframe_ms=1\nwidth=64\nheight=48\nversion=5.12\n");
    ::testing::internal::CaptureStderr();
    vo_reader_handle h = init_open();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("simulated fingerprint reader\n"), std::string::npos) << err;
    EXPECT_NE(h, 0u);
    EXPECT_EQ(NBioAPI_GetOpenedDeviceID(h), VO_READER_SIM_DEVICE_ID);

    vo_reader_device_info info{};
    ASSERT_EQ(NBioAPI_GetDeviceInfo(h, VO_READER_DEVICE_AUTO, 0, &info), 0u);
    EXPECT_EQ(info.image_width, 64u);
    EXPECT_EQ(info.image_height, 48u);
    vo_reader_version v{};
    ASSERT_EQ(NBioAPI_GetVersion(h, &v), 0u);
    EXPECT_EQ(v.major, 5);
    EXPECT_EQ(v.minor, 12);

    Frames frames;
    std::string text = capture_text(h, &frames);
    std::string finger;
    ASSERT_TRUE(sim::parse_template(text, &finger));
    EXPECT_EQ(finger, "right-index");

    // Frames: width x height each, from a thread other than the caller's, and moving.
    ASSERT_EQ(frames.images.size(), 4u);
    // The caller's thread id must be missing from the set the callback gathered, which shows that
    // no frame was delivered on the thread blocked inside Capture.
    EXPECT_EQ(frames.threads.count(std::this_thread::get_id()), 0u);
    for (size_t i = 0; i < frames.images.size(); ++i) {
        EXPECT_EQ(frames.widths[i], 64u);
        EXPECT_EQ(frames.heights[i], 48u);
        EXPECT_EQ(frames.images[i].size(), 64u * 48u);
    }
    EXPECT_NE(frames.images[0], frames.images[1]);
    std::set<uint8_t> greys(frames.images[0].begin(), frames.images[0].end());
    EXPECT_GT(greys.size(), 20u) << "a ridge pattern has many grey levels";
    EXPECT_EQ(sim::frames_delivered(), 4u);

    close_terminate(h);
    // The first two counts cover libraries and devices still open, and transient() covers
    // handed-out objects not yet freed. leaked has to be checked separately, because Terminate
    // clears the transient ones and moves their number there.
    sim::Resources r = sim::resources();
    EXPECT_EQ(r.libraries, 0);
    EXPECT_EQ(r.devices, 0);
    EXPECT_EQ(r.transient(), 0);
    EXPECT_EQ(r.leaked, 0);
    EXPECT_TRUE(sim::misuse().empty());

    // GetOpenedDeviceID appears three times: from init_open before the open, from the direct check
    // after it, and from close_terminate. The sim:: control functions leave no entry, so checks
    // made through them do not disturb the list.
    std::vector<std::string> expected = {"Init",          "GetInitInfo",
                                         "SetInitInfo",   "GetOpenedDeviceID",
                                         "OpenDevice",    "GetOpenedDeviceID",
                                         "GetDeviceInfo", "GetVersion",
                                         "Capture",       "GetExtendedTextFIRFromHandle",
                                         "FreeTextFIR",   "FreeFIRHandle",
                                         "FreeFIRHandle", "GetOpenedDeviceID",
                                         "CloseDevice",   "Terminate"};
    EXPECT_EQ(functions(), expected);
    auto calls = sim::calls();
    // The indexes below are positions in the expected list: 2 is SetInitInfo, 4 OpenDevice, 5 the
    // second GetOpenedDeviceID, 8 Capture and 9 GetExtendedTextFIRFromHandle. A call added earlier
    // in the test shifts them all.
    EXPECT_EQ(calls[2].arg("values"), "0,10,2,10000,50,50,50,7");
    EXPECT_EQ(calls[4].arg("device"), "255");
    EXPECT_EQ(calls[5].result, unsigned(VO_READER_SIM_DEVICE_ID));
    EXPECT_EQ(calls[8].arg("purpose"), "1");
    EXPECT_EQ(calls[8].arg("timeout"), "10000");
    // The logged window value is the length that window() put into the option, so this also pins
    // the size of the structure at 96 bytes.
    EXPECT_EQ(calls[8].arg("window"), "96");
    EXPECT_EQ(calls[8].arg("frames"), "4");
    EXPECT_EQ(calls[9].arg("wide"), "0");
    EXPECT_EQ(calls[9].arg("format"), "1");
    EXPECT_NE(calls[8].line.find(" -> 0x0000 NONE"), std::string::npos) << calls[8].line;
    EXPECT_EQ(sim::call_log().find("Init handle="), 0u);
}

TEST_F(ReaderSim, CallsBreakingTheRulesAreRefusedAndReported) {
    configure("frame_ms=0\nframes=1\n");
    vo_reader_handle h = init_open();
    // Only one library handle exists here, so any other value is unknown to the simulator.
    const vo_reader_handle bogus = h + 12345;
    Frames frames;
    vo_reader_window_option good = window(&frames);
    vo_reader_window_option short_opt = good;
    // One byte below the accepted 96. The other fields stay as in the good option, so the length
    // alone can cause the refusal.
    short_opt.length = 95;
    vo_reader_window_option bad_style = good;
    bad_style.window_style = 7;
    vo_reader_fir fir = 0, audit = 0;
    vo_reader_bool result = 0;
    vo_reader_payload payload{};
    vo_reader_text_fir text{};
    vo_reader_version version{};
    vo_reader_device_info info{};
    // These are acceptable values, so that SetInitInfo with the bogus handle can fail only because
    // of the handle.
    vo_reader_init_info init{0, 10, 2, 10000, 50, 50, 50, 7};
    vo_reader_export_data exp{};
    std::string tmpl = sim::make_template("left-thumb", 7);
    vo_reader_text_fir tt{};
    vo_reader_input_fir in = text_input(tt, tmpl);
    vo_reader_input_fir odd_form = in;
    odd_form.form = 3;
    vo_reader_input_fir null_text{};
    null_text.form = VO_READER_INPUT_FORM_TEXT;
    // A stack array can never be released by a library. The refusal must therefore come from
    // recognising that the pointer was not handed out, before anything is freed.
    char not_ours[] = "text that the library never handed out";
    vo_reader_text_fir foreign_text{0, 0, not_ours};
    uint8_t bytes[4] = {1, 2, 3, 4};
    vo_reader_payload foreign_payload{4, 0, bytes};

    struct Case {
        const char* what;
        uint32_t got;
        uint32_t want;
    };
    // The calls run while this array is being initialised, from top to bottom, and the loop below
    // only compares the stored results. Order matters: "OpenDevice twice" needs the device
    // init_open opened, and "FreePayload never filled" needs payload still untouched after the
    // refused Verify calls. A new row should break one rule only, so that its code is unambiguous.
    const Case cases[] = {
        {"Init null", NBioAPI_Init(nullptr), VO_READER_E_INVALID_POINTER},
        {"Terminate unknown", NBioAPI_Terminate(bogus), VO_READER_E_INVALID_HANDLE},
        {"Terminate 0", NBioAPI_Terminate(0), VO_READER_E_INVALID_HANDLE},
        {"GetVersion unknown", NBioAPI_GetVersion(bogus, &version), VO_READER_E_INVALID_HANDLE},
        {"GetVersion null", NBioAPI_GetVersion(h, nullptr), VO_READER_E_INVALID_POINTER},
        {"GetInitInfo null", NBioAPI_GetInitInfo(h, 0, nullptr), VO_READER_E_INVALID_POINTER},
        {"GetInitInfo format", NBioAPI_GetInitInfo(h, 1, &init), VO_READER_E_UNKNOWN_FORMAT},
        {"SetInitInfo unknown", NBioAPI_SetInitInfo(bogus, 0, &init), VO_READER_E_INVALID_HANDLE},
        {"GetOpenedDeviceID unknown", NBioAPI_GetOpenedDeviceID(bogus), 0},
        {"OpenDevice unknown", NBioAPI_OpenDevice(bogus, 255), VO_READER_E_INVALID_HANDLE},
        {"OpenDevice id", NBioAPI_OpenDevice(h, 1), VO_READER_E_INVALID_DEVICE_ID},
        {"OpenDevice twice", NBioAPI_OpenDevice(h, 255), VO_READER_E_DEVICE_ALREADY_OPENED},
        {"CloseDevice 255", NBioAPI_CloseDevice(h, 255), VO_READER_E_WRONG_DEVICE_ID},
        {"GetDeviceInfo id", NBioAPI_GetDeviceInfo(h, 1, 0, &info), VO_READER_E_INVALID_DEVICE_ID},
        {"GetDeviceInfo null", NBioAPI_GetDeviceInfo(h, 255, 0, nullptr),
         VO_READER_E_INVALID_POINTER},
        {"Capture null fir", NBioAPI_Capture(h, 1, nullptr, 10000, &audit, &good),
         VO_READER_E_INVALID_POINTER},
        {"Capture window length", NBioAPI_Capture(h, 1, &fir, 10000, &audit, &short_opt),
         VO_READER_E_STRUCTTYPE_NOT_MATCHED},
        {"Capture window style", NBioAPI_Capture(h, 1, &fir, 10000, &audit, &bad_style),
         VO_READER_E_INVALID_TYPE},
        {"Capture purpose", NBioAPI_Capture(h, 99, &fir, 10000, &audit, &good),
         VO_READER_E_INVALID_TYPE},
        {"Verify null result", NBioAPI_Verify(h, &in, nullptr, &payload, 10000, &audit, &good),
         VO_READER_E_INVALID_POINTER},
        {"Verify null input", NBioAPI_Verify(h, nullptr, &result, &payload, 10000, &audit, &good),
         VO_READER_E_INVALID_POINTER},
        {"Verify null text", NBioAPI_Verify(h, &null_text, &result, &payload, 10000, &audit, &good),
         VO_READER_E_INVALID_POINTER},
        {"Verify form", NBioAPI_Verify(h, &odd_form, &result, &payload, 10000, &audit, &good),
         VO_READER_E_UNKNOWN_INPUTFORMAT},
        {"Verify window", NBioAPI_Verify(h, &in, &result, &payload, 10000, &audit, &short_opt),
         VO_READER_E_STRUCTTYPE_NOT_MATCHED},
        {"VerifyMatch form", NBioAPI_VerifyMatch(h, &in, &odd_form, &result, &payload),
         VO_READER_E_UNKNOWN_INPUTFORMAT},
        {"VerifyMatch null result", NBioAPI_VerifyMatch(h, &in, &in, nullptr, &payload),
         VO_READER_E_INVALID_POINTER},
        {"text of unknown handle", NBioAPI_GetExtendedTextFIRFromHandle(h, 42, &text, 0, 1),
         VO_READER_E_INVALID_HANDLE},
        {"FreeTextFIR foreign", NBioAPI_FreeTextFIR(h, &foreign_text), VO_READER_E_INVALID_HANDLE},
        {"FreeTextFIR null", NBioAPI_FreeTextFIR(h, nullptr), VO_READER_E_INVALID_POINTER},
        {"FreeFIRHandle unknown", NBioAPI_FreeFIRHandle(h, 42), VO_READER_E_INVALID_HANDLE},
        {"FreeFIRHandle 0", NBioAPI_FreeFIRHandle(h, 0), VO_READER_E_INVALID_HANDLE},
        {"FreePayload never filled", NBioAPI_FreePayload(h, &payload), VO_READER_E_INVALID_HANDLE},
        {"FreePayload foreign", NBioAPI_FreePayload(h, &foreign_payload),
         VO_READER_E_INVALID_HANDLE},
        {"FreeExportData empty", NBioAPI_FreeExportData(h, &exp), VO_READER_E_INVALID_HANDLE},
        {"FDxToNBioBSP null", NBioAPI_FDxToNBioBSP(h, nullptr, 4, 2, 1, &fir),
         VO_READER_E_INVALID_POINTER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // Nothing was handed out by the refused calls, and each was reported.
    EXPECT_EQ(sim::outstanding(), 0);
    // Several refused captures carried a working callback, so an empty list shows that arguments
    // are checked before any frame is delivered.
    EXPECT_EQ(frames.images.size(), 0u);
    // The bound is one below the number of rows, so the check still holds if a single row adds no
    // entry to the misuse list.
    EXPECT_GE(sim::misuse().size(), std::size(cases) - 1);
    close_terminate(h);

    // Calls after Terminate find the handle unknown.
    EXPECT_EQ(NBioAPI_OpenDevice(h, 255), VO_READER_E_INVALID_HANDLE);
    EXPECT_EQ(NBioAPI_CloseDevice(h, VO_READER_SIM_DEVICE_ID), VO_READER_E_INVALID_HANDLE);
}

TEST_F(ReaderSim, DeviceStateFollowsOpenAndClose) {
    configure("frame_ms=0\n");
    vo_reader_handle h = 0;
    ASSERT_EQ(NBioAPI_Init(&h), 0u);
    vo_reader_device_info info{};
    EXPECT_EQ(NBioAPI_GetDeviceInfo(h, 255, 0, &info), VO_READER_E_DEVICE_NOT_OPENED);
    EXPECT_EQ(NBioAPI_CloseDevice(h, VO_READER_SIM_DEVICE_ID), VO_READER_E_DEVICE_NOT_OPENED);
    vo_reader_fir fir = 0;
    // The window itself is acceptable, so the capture can be refused only because no device is
    // open yet.
    vo_reader_window_option o = window(nullptr);
    EXPECT_EQ(NBioAPI_Capture(h, 1, &fir, 10000, nullptr, &o), VO_READER_E_DEVICE_NOT_OPENED);

    // Another library handle cannot take the reader while this one holds it.
    ASSERT_EQ(NBioAPI_OpenDevice(h, 255), 0u);
    vo_reader_handle other = 0;
    ASSERT_EQ(NBioAPI_Init(&other), 0u);
    EXPECT_NE(other, h);
    EXPECT_EQ(NBioAPI_GetOpenedDeviceID(other), 0);
    // The code is the same as for a second open through the owning handle, so callers can't tell
    // from it which handle holds the reader.
    EXPECT_EQ(NBioAPI_OpenDevice(other, 255), VO_READER_E_DEVICE_ALREADY_OPENED);
    EXPECT_EQ(NBioAPI_Terminate(other), 0u);

    // Terminate closes the device it holds.
    EXPECT_EQ(sim::resources().devices, 1);
    // CloseDevice is left out on purpose. The device count must fall from 1 to 0 through Terminate
    // alone.
    EXPECT_EQ(NBioAPI_Terminate(h), 0u);
    EXPECT_EQ(sim::resources().devices, 0);
    EXPECT_EQ(sim::resources().libraries, 0);
}

TEST_F(ReaderSim, InitialisationValuesOutsideTheirRangesAreRefused) {
    vo_reader_handle h = 0;
    ASSERT_EQ(NBioAPI_Init(&h), 0u);
    const vo_reader_init_info good{0, 10, 2, 10000, 50, 50, 50, 7};
    struct Case {
        // field is the position of a value inside vo_reader_init_info, counted from 0. Position 7,
        // for instance, is the security level.
        int field;
        uint32_t value;
        uint32_t want;
    } cases[] = {
        {0, 1, VO_READER_E_STRUCTTYPE_NOT_MATCHED}, {1, 0, VO_READER_E_INIT_MAXFINGER},
        {1, 11, VO_READER_E_INIT_MAXFINGER},        {2, 0, VO_READER_E_INIT_SAMPLESPERFINGER},
        {4, 101, VO_READER_E_INIT_ENROLLQUALITY},   {5, 101, VO_READER_E_INIT_VERIFYQUALITY},
        {6, 101, VO_READER_E_INIT_IDENTIFYQUALITY}, {7, 0, VO_READER_E_INIT_SECURITYLEVEL},
        {7, 10, VO_READER_E_INIT_SECURITYLEVEL},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the good values, so exactly one field is out of
        // range. The good values also show that 10 fingers is accepted where 0 and 11 are not.
        vo_reader_init_info info = good;
        // The structure is treated as a row of eight uint32_t values. This relies on every member
        // having that type and order; a member added or moved would make the cases hit the wrong
        // fields.
        reinterpret_cast<uint32_t*>(&info)[c.field] = c.value;
        EXPECT_EQ(NBioAPI_SetInitInfo(h, 0, &info), c.want) << c.field << "=" << c.value;
    }
    // After all the refusals the good values must still be accepted, and reading them back shows
    // that they were stored.
    ASSERT_EQ(NBioAPI_SetInitInfo(h, 0, &good), 0u);
    vo_reader_init_info back{};
    ASSERT_EQ(NBioAPI_GetInitInfo(h, 0, &back), 0u);
    EXPECT_EQ(back.security_level, 7u);
    EXPECT_EQ(back.default_timeout_ms, 10000u);
    EXPECT_EQ(NBioAPI_Terminate(h), 0u);
}

TEST_F(ReaderSim, AbsentDeviceFailsTheOpen) {
    configure("device=absent\n");
    vo_reader_handle h = 0;
    ASSERT_EQ(NBioAPI_Init(&h), 0u);
    EXPECT_EQ(NBioAPI_OpenDevice(h, 255), VO_READER_E_DEVICE_OPEN_FAIL);
    // A failed open leaves the handle usable but without a device, so Terminate below needs no
    // CloseDevice first.
    EXPECT_EQ(NBioAPI_GetOpenedDeviceID(h), 0);
    EXPECT_EQ(NBioAPI_Terminate(h), 0u);
    EXPECT_TRUE(sim::misuse().empty()) << "an absent reader is no misuse";
}

TEST_F(ReaderSim, FailKeysHitTheNamedCallOrItsNthCall) {
    // A fail key takes a code by name, in hexadecimal or in decimal. "@2" limits it to the second
    // call of that function, and without "@" every call fails, as both GetVersion calls show.
    configure("frame_ms=0\nframes=1\nfail.Capture=CAPTURE_TIMEOUT@2\n"
              "fail.GetVersion=0x0610\nfail.CloseDevice=260@1\n");
    vo_reader_handle h = init_open();
    vo_reader_version v{};
    EXPECT_EQ(NBioAPI_GetVersion(h, &v), 0x0610u);
    EXPECT_EQ(NBioAPI_GetVersion(h, &v), 0x0610u);
    vo_reader_window_option o = window(nullptr);
    uint32_t results[3];
    for (uint32_t& r : results) {
        vo_reader_fir fir = 0;
        r = NBioAPI_Capture(h, 1, &fir, 10000, nullptr, &o);
        // Only a successful capture hands out a handle. The middle round fails and leaves fir at
        // 0, which FreeFIRHandle would refuse.
        if (r == 0) {
            EXPECT_EQ(NBioAPI_FreeFIRHandle(h, fir), 0u);
        }
    }
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], unsigned(VO_READER_E_CAPTURE_TIMEOUT));
    EXPECT_EQ(results[2], 0u);
    // The failed close leaves the device open; a second close goes through.
    EXPECT_EQ(NBioAPI_CloseDevice(h, VO_READER_SIM_DEVICE_ID), 260u);
    EXPECT_EQ(NBioAPI_GetOpenedDeviceID(h), VO_READER_SIM_DEVICE_ID);
    EXPECT_EQ(NBioAPI_OpenDevice(h, 255), VO_READER_E_DEVICE_ALREADY_OPENED);
    // The rule for CloseDevice named its first call only and has been used up, so the ordinary
    // closing sequence now succeeds.
    close_terminate(h);
    EXPECT_EQ(sim::outstanding(), 0);
    auto calls = sim::calls();
    ASSERT_FALSE(calls.empty());
    bool named = false;
    for (const auto& c : calls) {
        // The trailing space in "Capture " and the match at position 0 pick out log lines of that
        // function alone. One such line with both the hexadecimal code and its name is enough.
        named |= c.line.find("Capture ") == 0 &&
                 c.line.find("-> 0x0203 CAPTURE_TIMEOUT") != std::string::npos;
    }
    EXPECT_TRUE(named) << sim::call_log();
}

TEST_F(ReaderSim, ScenarioTextErrorsAreRefusedWhole) {
    const char* bad[] = {
        "device=maybe\n",
        "width=8\n",
        "frames=-1\n",
        "fail.Scan=1\n",
        "fail.Capture=NOPE\n",
        "fail.Capture=515@0\n",
        "finger=Right Index\n",
        "colour=blue\n",
        "no equals sign\n",
        "gate.Capture=\n",
        "frames_pgm=/nonexistent/file.pgm\n",
    };
    for (const char* s : bad) {
        std::string error;
        EXPECT_FALSE(sim::configure(std::string("finger=left-thumb\n") + s, &error)) << s;
        EXPECT_NE(error.find("scenario line 2"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_TRUE(
        sim::configure("# comment\n\n  finger = left-thumb  \r\nfail.Capture=515\n", &error))
        << error;
}

TEST_F(ReaderSim, NoFingerEndsCaptureAndVerifyWithATimeoutAfterTheirFrames) {
    configure("finger=none\nframes=3\nframe_ms=1\n");
    vo_reader_handle h = init_open();
    Frames frames;
    vo_reader_window_option o = window(&frames);
    vo_reader_fir fir = 0, audit = 0;
    EXPECT_EQ(NBioAPI_Capture(h, 1, &fir, 10000, &audit, &o), VO_READER_E_CAPTURE_TIMEOUT);
    // The call that timed out must leave both handles at zero, so there is nothing for the caller
    // to free.
    EXPECT_EQ(fir, 0u);
    EXPECT_EQ(audit, 0u);
    EXPECT_EQ(frames.images.size(), 3u);

    std::string tmpl = sim::make_template("right-index", 3);
    vo_reader_text_fir tt{};
    vo_reader_input_fir in = text_input(tt, tmpl);
    // Starting from 1 makes the later check meaningful: the 0 can only have been written by the
    // failing call.
    vo_reader_bool result = 1;
    vo_reader_payload payload{};
    EXPECT_EQ(NBioAPI_Verify(h, &in, &result, &payload, 10000, &audit, &o),
              VO_READER_E_CAPTURE_TIMEOUT);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(payload.data, nullptr);
    // The same Frames object serves both calls, so the 3 frames from Capture and the 3 from Verify
    // add up to 6.
    EXPECT_EQ(frames.images.size(), 6u);
    EXPECT_EQ(sim::outstanding(), 0);
    close_terminate(h);
}

TEST_F(ReaderSim, CaptureTimesOutWhenFramesOutlastTheTimeout) {
    // All frames would take 200 * 20 = 4000 ms, far beyond the 60 ms limit given below, so the
    // timeout comes first. Only about three frames fit, but the test asks just for fewer than 200
    // so that it does not depend on exact scheduling.
    configure("frames=200\nframe_ms=20\n");
    vo_reader_handle h = init_open();
    Frames frames;
    vo_reader_window_option o = window(&frames);
    vo_reader_fir fir = 0;
    EXPECT_EQ(NBioAPI_Capture(h, 1, &fir, 60, nullptr, &o), VO_READER_E_CAPTURE_TIMEOUT);
    EXPECT_LT(frames.images.size(), 200u);
    close_terminate(h);
}

TEST_F(ReaderSim, ACallbackThatAsksToStopCancelsTheCapture) {
    configure("frames=5\nframe_ms=0\n");
    vo_reader_handle h = init_open();
    Frames frames;
    frames.stop_after = 2;
    vo_reader_window_option o = window(&frames);
    vo_reader_fir fir = 0;
    EXPECT_EQ(NBioAPI_Capture(h, 1, &fir, 10000, nullptr, &o), VO_READER_E_USER_CANCEL);
    // The count is exact: the second frame's callback returns 1 and none of the three remaining
    // frames may follow. The cancelled capture also hands out no template, hence the zero
    // outstanding below.
    EXPECT_EQ(frames.images.size(), 2u);
    EXPECT_EQ(sim::outstanding(), 0);
    close_terminate(h);
}

TEST_F(ReaderSim, VerifyAndVerifyMatchCompareFingerNames) {
    configure("frame_ms=0\nframes=2\nfinger=right-index\n");
    vo_reader_handle h = init_open();
    std::string a = capture_text(h);
    std::string b = capture_text(h);
    EXPECT_NE(a, b) << "two captures of one finger differ";
    // The scenario is replaced while the library and the device stay open. The following capture
    // uses the new finger without a new Init or OpenDevice.
    configure("frame_ms=0\nframes=2\nfinger=left-thumb\n");
    std::string c = capture_text(h);

    Frames frames;
    vo_reader_window_option o = window(&frames);
    vo_reader_text_fir ta{}, tb{}, tc{};
    // These inputs point into a, b and c, so the three strings must stay unchanged to the end of
    // the test. The damaged variants further down are made from copies for that reason.
    vo_reader_input_fir ia = text_input(ta, a), ib = text_input(tb, b), ic = text_input(tc, c);

    // The live finger is now left-thumb.
    struct Case {
        const vo_reader_input_fir* stored;
        vo_reader_bool want;
    } cases[] = {{&ia, 0}, {&ic, 1}};
    for (const Case& k : cases) {
        // The library must overwrite this with 0 or 1. Left at -1, it would count as a match and
        // fail the case that expects none.
        vo_reader_bool result = -1;
        vo_reader_payload payload{};
        vo_reader_fir audit = 0;
        ASSERT_EQ(NBioAPI_Verify(h, k.stored, &result, &payload, 10000, &audit, &o), 0u);
        EXPECT_EQ(result != 0, k.want != 0);
        // A payload is handed out even when the fingers differ, so it has to be freed after every
        // successful Verify and not only after a match.
        ASSERT_NE(payload.data, nullptr);
        EXPECT_EQ(NBioAPI_FreePayload(h, &payload), 0u);
        EXPECT_EQ(payload.data, nullptr);
        EXPECT_EQ(NBioAPI_FreeFIRHandle(h, audit), 0u);
    }
    // Two Verify calls with two frames each give 4. The VerifyMatch calls below compare stored
    // templates and use no window.
    EXPECT_EQ(frames.images.size(), 4u);

    struct Pair {
        const vo_reader_input_fir* x;
        const vo_reader_input_fir* y;
        // The first pair holds different texts of one finger and must match, which shows that
        // finger names are compared and not whole texts.
        vo_reader_bool want;
    } pairs[] = {{&ia, &ib, 1}, {&ia, &ic, 0}, {&ic, &ic, 1}};
    for (const Pair& p : pairs) {
        vo_reader_bool result = -1;
        vo_reader_payload payload{};
        ASSERT_EQ(NBioAPI_VerifyMatch(h, p.x, p.y, &result, &payload), 0u);
        EXPECT_EQ(result != 0, p.want != 0);
        EXPECT_EQ(NBioAPI_FreePayload(h, &payload), 0u);
        result = -1;
        // The payload is optional for VerifyMatch. With a null pointer the answer must be the same
        // and there is nothing to free.
        ASSERT_EQ(NBioAPI_VerifyMatch(h, p.x, p.y, &result, nullptr), 0u);
        EXPECT_EQ(result != 0, p.want != 0);
    }

    // Texts it cannot parse, or that were changed, are invalid templates, not misuse.
    std::string changed = a;
    // One character in the middle is replaced by one that is certain to differ: 'A' becomes 'B',
    // and anything else becomes 'A'.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    std::string renamed = a;
    // The finger name stands readable in the text, and 11 is the length of "right-index". Swapping
    // the name while keeping the rest must be noticed, or one finger's template could pass for
    // another's.
    renamed.replace(renamed.find("right-index"), 11, "left-thumb");
    for (const std::string& bad :
         {std::string(""), std::string("hello"), changed, renamed, a.substr(0, a.size() - 1)}) {
        vo_reader_text_fir tbad{};
        vo_reader_input_fir ibad = text_input(tbad, bad);
        vo_reader_bool result = 1;
        EXPECT_EQ(NBioAPI_VerifyMatch(h, &ia, &ibad, &result, nullptr),
                  VO_READER_E_INVALID_TEMPLATE)
            << bad.substr(0, 40);
        // An invalid template also has to set the result to "no match", so a caller who looks only
        // at result does not read the initial 1.
        EXPECT_EQ(result, 0);
        vo_reader_payload payload{};
        EXPECT_EQ(NBioAPI_Verify(h, &ibad, &result, &payload, 10000, nullptr, &o),
                  VO_READER_E_INVALID_TEMPLATE);
    }
    EXPECT_TRUE(sim::misuse().empty());
    EXPECT_EQ(sim::outstanding(), 0);
    close_terminate(h);
}

// Compresses at level 9, zlib's strongest, and returns the number of bytes produced. Tests use it
// to judge how compressible a template text is.
size_t deflated_size(const std::string& s) {
    // n is used in both directions: it goes in as the buffer capacity, which compressBound makes
    // large enough for the worst case, and comes back as the actual compressed size.
    uLongf n = compressBound(s.size());
    std::vector<Bytef> out(n);
    EXPECT_EQ(compress2(out.data(), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), 9),
              Z_OK);
    return n;
}

TEST_F(ReaderSim, TemplateTextsArePrintableAndHardToCompress) {
    // The fixed seed gives the same comparison strings on every run, so a failure can be repeated.
    std::mt19937 rng(1);
    for (size_t chars : {16u, 600u, 4000u}) {
        std::string t = sim::make_template("right-index", 123456789, chars);
        for (char ch : t) {
            // The range 0x21 to 0x7E is printable ASCII without the space, so a template text
            // contains no blanks, line breaks or control characters.
            ASSERT_TRUE(ch >= 0x21 && ch <= 0x7E) << int(ch);
        }
        std::string finger;
        uint64_t serial = 0;
        ASSERT_TRUE(sim::parse_template(t, &finger, &serial));
        EXPECT_EQ(finger, "right-index");
        EXPECT_EQ(serial, 123456789u);
        std::string hex;
        for (size_t i = 0; i < t.size(); ++i) {
            // Random hexadecimal digits of the same length serve as the yardstick. Each carries 4
            // bits in an 8-bit character, so they deflate to roughly half, and the template must
            // not come out smaller than that.
            hex += "0123456789abcdef"[rng() & 15];
        }
        EXPECT_GE(deflated_size(t), deflated_size(hex)) << chars;
    }
    // The repetitive body compresses far better than 20:1.
    std::string rep = sim::make_template("right-index", 5, 40000, true);
    ASSERT_TRUE(sim::parse_template(rep));
    // This is an integer division, so "greater than 20" means a ratio of at least 21 to 1.
    EXPECT_GT(rep.size() / deflated_size(rep), 20u);
    EXPECT_NE(sim::make_template("right-index", 5), sim::make_template("right-index", 6));
    // Even one extra character at the end makes the text invalid, so the parser has to account for
    // the whole string.
    EXPECT_FALSE(sim::parse_template(sim::make_template("right-index", 5) + "x"));
}

TEST_F(ReaderSim, CapturedTemplatesFollowTheScenario) {
    configure("frame_ms=0\nframes=1\nfinger=left-ring\nserial=41\ntemplate_chars=4000\n"
              "template_body=repetitive\n");
    vo_reader_handle h = init_open();
    // The two declarations are evaluated from left to right, so t1 takes the configured serial 41
    // and t2 the next one, 42.
    std::string t1 = capture_text(h), t2 = capture_text(h);
    std::string finger;
    uint64_t serial = 0;
    ASSERT_TRUE(sim::parse_template(t1, &finger, &serial));
    EXPECT_EQ(finger, "left-ring");
    EXPECT_EQ(serial, 41u);
    ASSERT_TRUE(sim::parse_template(t2, &finger, &serial));
    EXPECT_EQ(serial, 42u);
    // A captured text can be rebuilt from finger, serial, size and body style alone. Tests can
    // therefore predict a capture exactly.
    EXPECT_EQ(t1, sim::make_template("left-ring", 41, 4000, true));
    EXPECT_GT(t1.size() / deflated_size(t1), 20u);
    close_terminate(h);
}

TEST_F(ReaderSim, ExchangeFormatConversionsAreReversible) {
    configure("frame_ms=0\nframes=1\n");
    vo_reader_handle h = init_open();
    vo_reader_window_option o = window(nullptr);
    vo_reader_fir fir = 0;
    ASSERT_EQ(NBioAPI_Capture(h, 1, &fir, 10000, nullptr, &o), 0u);
    vo_reader_text_fir text{};
    ASSERT_EQ(NBioAPI_GetExtendedTextFIRFromHandle(h, fir, &text, 0, 1), 0u);
    std::string original = text.text;
    ASSERT_EQ(NBioAPI_FreeTextFIR(h, &text), 0u);

    for (uint32_t format : {VO_READER_FDX_FORMAT_COMPACT, VO_READER_FDX_FORMAT_EXTENDED}) {
        vo_reader_input_fir in{};
        in.form = VO_READER_INPUT_FORM_HANDLE;
        // In the handle form the input holds a pointer to the fir variable and not the handle's
        // value, so the variable must remain in scope and unchanged while the input is used.
        in.input.handle = &fir;
        vo_reader_export_data exp{};
        ASSERT_EQ(NBioAPI_NBioBSPToFDx(h, &in, &exp, format), 0u);
        ASSERT_EQ(exp.template_count, 1u);
        ASSERT_NE(exp.templates, nullptr);
        // The exported bytes are copied before FreeExportData, which releases them and sets
        // exp.templates to null.
        std::vector<uint8_t> bytes(exp.templates[0].data,
                                   exp.templates[0].data + exp.templates[0].length);
        ASSERT_EQ(NBioAPI_FreeExportData(h, &exp), 0u);
        EXPECT_EQ(exp.templates, nullptr);

        vo_reader_fir back = 0;
        // Importing creates a new template handle, separate from fir, which has to be freed on its
        // own. Its text must equal the original exactly.
        ASSERT_EQ(NBioAPI_FDxToNBioBSP(h, bytes.data(), uint32_t(bytes.size()), format, 1, &back),
                  0u);
        vo_reader_text_fir t2{};
        ASSERT_EQ(NBioAPI_GetExtendedTextFIRFromHandle(h, back, &t2, 0, 1), 0u);
        EXPECT_EQ(std::string(t2.text), original);
        EXPECT_EQ(NBioAPI_FreeTextFIR(h, &t2), 0u);
        EXPECT_EQ(NBioAPI_FreeFIRHandle(h, back), 0u);

        // From the text form too, and damaged or mislabelled data is refused.
        vo_reader_text_fir tt{};
        vo_reader_input_fir tin = text_input(tt, original);
        ASSERT_EQ(NBioAPI_NBioBSPToFDx(h, &tin, &exp, format), 0u);
        // Exporting from the text must give the same bytes as exporting from the handle, so both
        // input forms lead to the same template.
        EXPECT_EQ(std::vector<uint8_t>(exp.templates[0].data,
                                       exp.templates[0].data + exp.templates[0].length),
                  bytes);
        ASSERT_EQ(NBioAPI_FreeExportData(h, &exp), 0u);
        std::vector<uint8_t> damaged = bytes;
        // A single flipped bit must be enough for the import to be refused. No handle results from
        // the refused imports, which the outstanding count after the loop confirms.
        damaged[8] ^= 1;
        EXPECT_EQ(
            NBioAPI_FDxToNBioBSP(h, damaged.data(), uint32_t(damaged.size()), format, 1, &back),
            VO_READER_E_INVALID_TEMPLATE);
        // The two formats have the values 2 and 3, and this picks the one not in use. Undamaged
        // bytes under the wrong label must be refused as well.
        uint32_t other = format == 2 ? 3 : 2;
        EXPECT_EQ(NBioAPI_FDxToNBioBSP(h, bytes.data(), uint32_t(bytes.size()), other, 1, &back),
                  VO_READER_E_INVALID_TEMPLATE);
    }
    vo_reader_export_data exp{};
    vo_reader_input_fir in{};
    in.form = VO_READER_INPUT_FORM_HANDLE;
    in.input.handle = &fir;
    EXPECT_EQ(NBioAPI_NBioBSPToFDx(h, &in, &exp, 9), VO_READER_E_UNKNOWN_FORMAT);
    EXPECT_EQ(NBioAPI_FreeFIRHandle(h, fir), 0u);
    EXPECT_EQ(sim::outstanding(), 0);
    close_terminate(h);
}

TEST_F(ReaderSim, ResourcesLeftAtTerminateAreCountedAsLeaked) {
    configure("frame_ms=0\nframes=1\n");
    vo_reader_handle h = init_open();
    vo_reader_window_option o = window(nullptr);
    vo_reader_fir fir = 0, audit = 0;
    ASSERT_EQ(NBioAPI_Capture(h, 1, &fir, 10000, &audit, &o), 0u);
    vo_reader_text_fir text{};
    ASSERT_EQ(NBioAPI_GetExtendedTextFIRFromHandle(h, fir, &text, 0, 1), 0u);
    sim::Resources r = sim::resources();
    EXPECT_EQ(r.templates, 1);
    EXPECT_EQ(r.audits, 1);
    EXPECT_EQ(r.texts, 1);
    // One template, one audit and one text make 3. The open library and device are not part of
    // this sum.
    EXPECT_EQ(r.transient(), 3);
    EXPECT_EQ(sim::outstanding(), 3);
    // A text handed out by one handle cannot be freed through another.
    vo_reader_handle other = 0;
    ASSERT_EQ(NBioAPI_Init(&other), 0u);
    // Ownership belongs to the handle that produced the object. After both refusals the text and
    // the template still belong to h, and the count of 3 reported below depends on that.
    EXPECT_EQ(NBioAPI_FreeTextFIR(other, &text), VO_READER_E_INVALID_HANDLE);
    EXPECT_EQ(NBioAPI_FreeFIRHandle(other, fir), VO_READER_E_INVALID_HANDLE);
    EXPECT_EQ(NBioAPI_Terminate(other), 0u);

    ::testing::internal::CaptureStderr();
    // Nothing was freed, so Terminate has to clear the three objects itself, report them on stderr
    // and move them from the transient count to leaked.
    EXPECT_EQ(NBioAPI_Terminate(h), 0u);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("3 resources"), std::string::npos) << err;
    r = sim::resources();
    EXPECT_EQ(r.transient(), 0);
    EXPECT_EQ(r.leaked, 3);
    EXPECT_EQ(r.libraries, 0);
}

TEST_F(ReaderSim, PgmFramesAreDeliveredInTurn) {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vo_reader_pgm_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/frames.pgm";
    {
        // The enclosing block closes the stream, and so flushes it, before configure reads the
        // file.
        std::ofstream f(path, std::ios::binary);
        // Two binary images of 40 x 30 pixels, one filled with grey 10 and the other with 200. The
        // comment line in each header checks that the reader skips it.
        for (int k = 0; k < 2; ++k) {
            f << "P5\n# frame " << k << "\n40 30\n255\n";
            f << std::string(40 * 30, char(k == 0 ? 10 : 200));
        }
        // The third image in the same file is plain text with a maximum of 15, so its values need
        // scaling to the 0 to 255 range. Every sixteenth pixel, starting at index 15, is 15 and
        // must arrive as 255.
        f << "P2\n40 30\n15\n";
        for (int i = 0; i < 40 * 30; ++i) {
            f << (i % 16 == 15 ? 15 : 0) << (i % 20 == 19 ? "\n" : " ");
        }
    }
    configure("frames=4\nframe_ms=0\nframes_pgm=" + path + "\n");
    vo_reader_handle h = init_open();
    vo_reader_device_info info{};
    // The scenario sets no width or height, so the reported size has to come from the images in
    // the file.
    ASSERT_EQ(NBioAPI_GetDeviceInfo(h, 255, 0, &info), 0u);
    EXPECT_EQ(info.image_width, 40u);
    EXPECT_EQ(info.image_height, 30u);
    Frames frames;
    capture_text(h, &frames);
    // Three images serve four frames, so the last frame starts again with the first image. Each
    // has 40 * 30 = 1200 pixels.
    ASSERT_EQ(frames.images.size(), 4u);
    EXPECT_EQ(frames.images[0], std::vector<uint8_t>(1200, 10));
    EXPECT_EQ(frames.images[1], std::vector<uint8_t>(1200, 200));
    EXPECT_EQ(frames.images[2][15], 255);
    EXPECT_EQ(frames.images[2][0], 0);
    EXPECT_EQ(frames.images[3], frames.images[0]);

    // A set size cuts or pads the images (white).
    configure("frames=1\nframe_ms=0\nwidth=50\nheight=20\nframes_pgm=" + path + "\n");
    Frames more;
    capture_text(h, &more);
    ASSERT_EQ(more.images.size(), 1u);
    EXPECT_EQ(more.widths[0], 50u);
    EXPECT_EQ(more.images[0][0], 10);
    // Index 45 lies in the first row, beyond the 40 columns of the image, and so falls in the
    // white padding. The height goes the other way, with 30 rows cut to 20.
    EXPECT_EQ(more.images[0][45], 255);
    close_terminate(h);
    // The file goes first because rmdir removes only an empty directory.
    std::remove(path.c_str());
    ::rmdir(dir);
}

TEST_F(ReaderSim, AGatedCallHoldsAndASecondThreadInsideIsReported) {
    configure("frame_ms=0\nframes=1\n");
    vo_reader_handle h = init_open();
    // The gate is closed before the thread starts; otherwise the capture might run through before
    // anything could hold it.
    sim::close_gate("Capture");
    // This starting value stands for "not returned yet". It is atomic because the main thread
    // reads it while the other thread may be writing it.
    std::atomic<uint32_t> rc{0xFFFF};
    std::thread t([&] {
        vo_reader_window_option o = window(nullptr);
        vo_reader_fir fir = 0;
        rc = NBioAPI_Capture(h, 1, &fir, 10000, nullptr, &o);
        if (rc == 0) {
            NBioAPI_FreeFIRHandle(h, fir);
        }
    });
    // Waits until the thread really is inside Capture. Without this the call below could come
    // first, and there would be no overlap to report.
    ASSERT_TRUE(sim::wait_at_gate("Capture", 10000));
    EXPECT_EQ(rc.load(), 0xFFFFu) << "the call is held at its gate";
    EXPECT_EQ(sim::concurrent_entries(), 0);
    ::testing::internal::CaptureStderr();
    // The overlapping call is reported but still answered with the right id. It is the reporting
    // that changes the counter from 0 to 1.
    EXPECT_EQ(NBioAPI_GetOpenedDeviceID(h), VO_READER_SIM_DEVICE_ID);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sim::concurrent_entries(), 1);
    EXPECT_NE(err.find("two threads inside the library at once"), std::string::npos) << err;
    // The gate must be opened before join, since the thread can't leave Capture while it is held
    // there and join would wait for ever.
    sim::open_gate("Capture");
    t.join();
    EXPECT_EQ(rc.load(), 0u);
    close_terminate(h);
    EXPECT_EQ(sim::outstanding(), 0);
    bool reported = false;
    for (const std::string& m : sim::misuse()) {
        // The report names both functions, the one entering first and then the one already
        // running. One matching entry is enough, whatever else the list holds.
        reported |= m.find("NBioAPI_GetOpenedDeviceID entered while NBioAPI_Capture runs") !=
                    std::string::npos;
    }
    EXPECT_TRUE(reported);
}

TEST_F(ReaderSim, CallsFromOneThreadAfterAnotherAreNotReported) {
    configure("frame_ms=1\nframes=2\n");
    vo_reader_handle h = init_open();
    // The agent's way: calls handed from thread to thread, never two at once.
    for (int i = 0; i < 4; ++i) {
        std::thread t([&] { EXPECT_FALSE(capture_text(h).empty()); });
        // Joining inside the loop ends each thread's calls before the next thread starts. The
        // library sees five different threads in turn, counting the main one, but never two
        // together.
        t.join();
    }
    close_terminate(h);
    EXPECT_EQ(sim::concurrent_entries(), 0);
    EXPECT_TRUE(sim::misuse().empty());
}

TEST_F(ReaderSim, EveryResultCodeHasAName) {
    EXPECT_STREQ(sim::code_name(0), "NONE");
    EXPECT_STREQ(sim::code_name(0x0203), "CAPTURE_TIMEOUT");
    EXPECT_STREQ(sim::code_name(0x0101), "DEVICE_OPEN_FAIL");
    EXPECT_STREQ(sim::code_name(0x0508), "INDEXSEARCH_IDENTIFY_STOP");
    // A code without a name gives an empty string and not a null pointer, so callers can put the
    // result into a log line unchecked. 0x0610 can still be injected by a fail key, as the fail
    // key test does.
    EXPECT_STREQ(sim::code_name(0x0610), "");
    EXPECT_STREQ(sim::code_name(0x0024), "");
}

} // namespace
