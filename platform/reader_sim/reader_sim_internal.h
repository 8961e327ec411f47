// What the files of the simulated fingerprint reader library share: the result code and
// function names, the templates, the scenario, the state behind the calls and the one call.
// Private to the library: nothing here is exported.
#pragma once

#include "platform/reader_sim/reader_api.h"
#include "platform/reader_sim/reader_sim_control.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vo_reader_sim_internal {

using Clock = std::chrono::steady_clock;

// ---- result code names -----------------------------------------------------------------

struct CodeName {
    uint32_t code;
    const char* name;
};

inline constexpr CodeName kCodeNames[] = {
#define VO_READER_SIM_NAME_ROW(name, value) {value, #name},
    VO_READER_RESULT_CODES(VO_READER_SIM_NAME_ROW)
#undef VO_READER_SIM_NAME_ROW
};
static_assert(sizeof(kCodeNames) / sizeof(kCodeNames[0]) == VO_READER_RESULT_CODE_COUNT,
              "result code table");

const char* name_of(uint32_t code);

// ---- functions -------------------------------------------------------------------------

enum Fn {
    F_Init,
    F_Terminate,
    F_GetVersion,
    F_GetInitInfo,
    F_SetInitInfo,
    F_OpenDevice,
    F_CloseDevice,
    F_GetOpenedDeviceID,
    F_GetDeviceInfo,
    F_Capture,
    F_Verify,
    F_VerifyMatch,
    F_GetExtendedTextFIRFromHandle,
    F_FreeTextFIR,
    F_FreeFIRHandle,
    F_FreePayload,
    F_NBioBSPToFDx,
    F_FDxToNBioBSP,
    F_FreeExportData,
    F_Count
};

inline constexpr const char* kFnNames[F_Count] = {"Init",
                                                  "Terminate",
                                                  "GetVersion",
                                                  "GetInitInfo",
                                                  "SetInitInfo",
                                                  "OpenDevice",
                                                  "CloseDevice",
                                                  "GetOpenedDeviceID",
                                                  "GetDeviceInfo",
                                                  "Capture",
                                                  "Verify",
                                                  "VerifyMatch",
                                                  "GetExtendedTextFIRFromHandle",
                                                  "FreeTextFIR",
                                                  "FreeFIRHandle",
                                                  "FreePayload",
                                                  "NBioBSPToFDx",
                                                  "FDxToNBioBSP",
                                                  "FreeExportData"};

int fn_index(std::string_view name);

// ---- small helpers ---------------------------------------------------------------------

uint64_t splitmix64(uint64_t& s);
uint64_t fnv1a64(std::string_view s);
std::string hex64(uint64_t v);
std::string trim(std::string_view s);
bool parse_u64(std::string_view s, uint64_t& out, uint64_t max = UINT64_MAX);
bool valid_finger(std::string_view f);

// ---- templates -------------------------------------------------------------------------

inline constexpr size_t kMinBody = 16;
inline constexpr size_t kMaxBody = 1u << 20;
inline constexpr size_t kMaxText = kMaxBody + 128;

struct Template {
    std::string finger;
    uint64_t serial = 0;
    bool repetitive = false;
    size_t body = 600;
};

std::string make_text(const Template& t);
bool parse_text(std::string_view s, Template& t);
// Exchange form: "VOFX", format, kind, finger length, finger, serial (LE 8), body length
// (LE 4), FNV-1a of everything before (LE 4).
std::vector<uint8_t> make_fdx(const Template& t, uint32_t format);
bool parse_fdx(const uint8_t* d, size_t n, uint32_t format, Template& t);

// ---- scenario --------------------------------------------------------------------------

struct Image {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;
};

struct Fail {
    bool set = false;
    uint32_t code = 0;
    uint64_t nth = 0; // 0: every call
};

struct Scenario {
    bool present = true;
    uint32_t width = 260, height = 300;
    bool size_set = false;
    int32_t major = 4, minor = 8;
    uint32_t frames = 5, frame_ms = 20;
    std::string frames_pgm;
    std::shared_ptr<const std::vector<Image>> pgm;
    std::string finger = "right-index"; // empty: no finger
    size_t template_chars = 600;
    bool repetitive = false;
    bool serial_set = false;
    uint64_t serial = 0;
    uint32_t gate_timeout_ms = 30000;
    Fail fail[F_Count];
    std::string gate[F_Count];
};

// Parses a whole scenario. strict: the first bad line fails it; else bad lines are reported
// in *errors and skipped.
bool parse_scenario(std::string_view text, Scenario& sc, bool strict, std::string* errors);

// ---- state -----------------------------------------------------------------------------

struct Library {
    vo_reader_init_info init{0, 10, 2, 10000, 50, 50, 50, 5};
};

struct Fir {
    vo_reader_handle owner = 0;
    bool audit = false;
    Template t;
};

struct Owned {
    vo_reader_handle owner = 0;
    void* memory = nullptr; // freed with std::free
};

struct State {
    std::mutex m;
    std::condition_variable gate_cv;

    Scenario sc;
    bool configured = false; // set in-process: the file is not read
    bool file_known = false;
    std::string file_path;
    bool file_exists = false;
    struct stat file_st {};

    std::map<vo_reader_handle, Library> libs;
    vo_reader_handle device_owner = 0;
    std::map<vo_reader_fir, Fir> firs;
    std::map<const void*, Owned> texts, payloads, exports;
    uint64_t next_id = 1;
    uint64_t next_serial = 0;
    uint64_t call_count[F_Count] = {};
    int leaked = 0;

    std::deque<vo_reader_sim::CallRecord> calls;
    std::vector<std::string> misuse;

    bool gate_closed[F_Count] = {};
    int gate_waiting[F_Count] = {};
};

State& state();

extern std::atomic<int> g_concurrent;
extern std::atomic<uint64_t> g_frames;

void note_misuse(State& s, const std::string& text);
uint64_t new_id(State& s, uint64_t tag);
uint64_t take_serial(State& s);

uint8_t* dup_bytes(const void* p, size_t n);

// Frees everything a library handle still holds (under the lock); the count.
int release_owned(State& s, vo_reader_handle h);

// Under the lock: a new audit-data handle of a capture into *audit (when not null); its text
// for the call record.
std::string add_audit(State& s, vo_reader_handle handle, const Template& t, vo_reader_fir* audit);

void fill_payload(State& s, vo_reader_handle h, vo_reader_payload* p, const Template& t);

// ---- one call --------------------------------------------------------------------------

class Call {
public:
    explicit Call(Fn fn);

    ~Call();

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Adds "key=value" to the call's record.
    template <typename T> void arg(const char* key, const T& value) {
        if (!args_.empty()) {
            args_ += ' ';
        }
        args_ += key;
        args_ += '=';
        if constexpr (std::is_convertible_v<T, std::string_view>) {
            args_ += std::string_view(value);
        } else {
            args_ += std::to_string(value);
        }
    }

    // True when the scenario makes this call fail; finish(injected()) then.
    bool injecting() const { return inject_; }
    uint32_t injected() const { return injected_; }

    // Records the call (under the state lock) and returns its result.
    uint32_t finish(uint32_t result);

    // finish() for a caller that may still hold the state lock.
    uint32_t finish(std::unique_lock<std::mutex>& lk, uint32_t result);

    // Under the lock lk: the library of a handle. Null when the handle is unknown: the call
    // is then refused (result()) and lk released.
    Library* library(std::unique_lock<std::mutex>& lk, vo_reader_handle h);
    uint32_t result() const { return result_; }

    uint32_t misuse(std::unique_lock<std::mutex>& lk, uint32_t code, const std::string& what);

    // Refuses a call that breaks the interface's rules: reported, recorded, returned.
    uint32_t misuse(uint32_t code, const std::string& what);

private:
    Fn fn_;
    bool inject_ = false;
    uint32_t injected_ = 0;
    uint32_t result_ = 0;
    std::string args_;
};

// Under the lock: the library of a handle, or null.
Library* find_lib(State& s, vo_reader_handle h);

// Checks a window option; 0 when it is acceptable (null is: no callback).
uint32_t check_option(Call& c, const vo_reader_window_option* o, std::string& what);

// Under the lock: the template of an input template. 0, or the error with *what set for a
// misuse (empty for a template that is only invalid).
uint32_t resolve_input(State& s, vo_reader_handle h, const vo_reader_input_fir* in, Template& t,
                       std::string& what);

// ---- frames ----------------------------------------------------------------------------

// What Capture and Verify share once their own arguments are checked (bad/what: the window
// option's check): the device must be open, the scenario may fail the call, then the frames
// and the live finger. True with the state lock held again and *finger set; false when the
// call has finished with rc.
bool capture_live(Call& c, std::unique_lock<std::mutex>& lk, vo_reader_handle handle, uint32_t bad,
                  const std::string& what, bool open, const Scenario& sc,
                  const vo_reader_window_option* opt, uint32_t timeout_ms, std::string& finger,
                  uint32_t& rc);

} // namespace vo_reader_sim_internal
