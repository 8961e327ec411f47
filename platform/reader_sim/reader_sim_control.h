// In-process control of the simulated reader library (libvo_reader_sim.so), for unit tests.
//
// The simulator serves the calls of reader_api.h. What it does is set by a scenario: text of
// one `key=value` a line, `#` comments, blank lines ignored:
//   device=present|absent      absent: OpenDevice gives DEVICE_OPEN_FAIL
//   width=260 height=300       frame size (16..2048); also the device information's
//   version=4.8                GetVersion's major.minor
//   frames=5 frame_ms=20       frames per Capture/Verify (0..1000), delay before each (0..10000)
//   frames_pgm=<path>          frames from a PGM file (P5 or P2, one or more images, cycled;
//                              cut or padded with white to width x height, which default to
//                              the first image's size)
//   finger=right-index         the finger on the reader ([a-z0-9_-], 1..32); finger=none: no
//                              finger (Capture and Verify give CAPTURE_TIMEOUT after the frames)
//   template_chars=600         body length of the template texts made by Capture (16..1048576)
//   template_body=random       random|repetitive: repetitive bodies compress very well
//   serial=<n>                 serial of the next template (default: from the clock)
//   gate_timeout_ms=30000      longest wait at a gate; the call then goes on (reported)
//   fail.<Function>=<code>[@n] the function (name without "NBioAPI_") returns code (a number,
//                              0x hex, or a name of VO_READER_RESULT_CODES such as
//                              CAPTURE_TIMEOUT) on every call, or only on its n-th call
//                              (counted from when the scenario was set or last changed)
//   gate.<Function>=<path>     each call of the function waits until the file exists
//
// Outside tests the scenario comes from the file named by VO_READER_SCENARIO or, without it,
// from vo_reader.scenario beside the program; it is re-read when it changes. VO_READER_LOG
// names a file that gets the call log's lines appended; VO_READER_FRAMES a folder that gets
// every delivered frame as frame_NNNNNN.pgm.
//
// Template text: "VOSIM1:<finger>:<serial>:<R|L>:<body>", printable ASCII; the body is
// derived from the other fields (random 64-symbol characters, or a repeated block for L), so
// any change to a text makes it invalid (INVALID_TEMPLATE). Two templates match when their
// finger names are equal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reader_sim/reader_api.h"

#define VO_READER_SIM_API __attribute__((visibility("default")))

namespace vo_reader_sim {

// One completed call of the library.
struct CallRecord {
    std::string function; // without "NBioAPI_", e.g. "Capture"
    std::string args;     // "key=value key=value ..." (inputs, then outputs)
    uint32_t result = 0;  // the code returned (GetOpenedDeviceID: the id)
    std::string line;     // the log line: function, args, "->", result as 0x%04x and its name

    // The value of one key of args ("" when absent), e.g. arg("timeout") == "10000".
    VO_READER_SIM_API std::string arg(std::string_view key) const;
};

// What the library has handed out and not yet taken back.
struct Resources {
    int libraries = 0; // library handles from Init not terminated
    int devices = 0;   // open devices
    int templates = 0; // template handles (Capture, FDxToNBioBSP)
    int audits = 0;    // audit-data handles (Capture, Verify)
    int texts = 0;     // text templates (GetExtendedTextFIRFromHandle)
    int payloads = 0;  // filled payloads (Verify, VerifyMatch)
    int exports = 0;   // export data (NBioBSPToFDx)
    int leaked = 0;    // resources still held when their library handle was terminated

    // What a caller must give back within a command: everything but libraries and devices.
    int transient() const { return templates + audits + texts + payloads + exports; }
};

// Sets the scenario from text; it holds until reset() (the scenario file is then not read).
// False, with *error set, on a line it does not understand (nothing is changed then).
VO_READER_SIM_API bool configure(std::string_view scenario, std::string* error = nullptr);

// Back to the start: every handle, device, resource, call record, count, misuse report and
// gate forgotten, the scenario again from the file. No call may be inside the library.
VO_READER_SIM_API void reset();

// The calls completed since the start or the last reset()/clear_calls(), oldest first.
VO_READER_SIM_API std::vector<CallRecord> calls();
// The same as text, one line a call.
VO_READER_SIM_API std::string call_log();
VO_READER_SIM_API void clear_calls();

VO_READER_SIM_API Resources resources();
// resources().transient().
VO_READER_SIM_API int outstanding();

// Strictness reports (unknown handles, null pointers, wrong lengths, two threads inside at
// once, leaks at Terminate), as also written to standard error.
VO_READER_SIM_API std::vector<std::string> misuse();
// How many times a call entered while another thread was inside the library.
VO_READER_SIM_API int concurrent_entries();

// In-process gates: while closed, every call of the function (name without "NBioAPI_") waits
// at its entry (it counts as inside the library) until the gate opens or gate_timeout_ms.
VO_READER_SIM_API void close_gate(std::string_view function);
VO_READER_SIM_API void open_gate(std::string_view function);
// Waits until at least one call of the function waits at its gate (in-process or file gate);
// false after timeout_ms.
VO_READER_SIM_API bool wait_at_gate(std::string_view function, int timeout_ms);

// Frames delivered to callbacks since the start or the last reset().
VO_READER_SIM_API uint64_t frames_delivered();

// Template texts of the simulator's form. make_template: finger as in the scenario, body_chars
// 16..1048576, repetitive: a body that compresses very well. parse_template: true for a valid
// text, with its finger and serial.
VO_READER_SIM_API std::string make_template(std::string_view finger, uint64_t serial,
                                            size_t body_chars = 600, bool repetitive = false);
VO_READER_SIM_API bool parse_template(std::string_view text, std::string* finger = nullptr,
                                      uint64_t* serial = nullptr);

// The name of a result code of VO_READER_RESULT_CODES ("NONE" for 0), or "" when unknown.
VO_READER_SIM_API const char* code_name(uint32_t code);

} // namespace vo_reader_sim
