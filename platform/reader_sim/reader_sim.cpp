// The simulated fingerprint reader library: serves the calls of reader_api.h from a scenario
// (reader_sim_control.h), strictly: unknown handles, null pointers, wrong record lengths,
// unknown forms and unreturned resources are refused and reported on standard error; a
// scenario file's lines that it does not understand also go to the event log.
#include "platform/eventlog.h"
#include "platform/reader_sim/reader_api.h"
#include "platform/reader_sim/reader_sim_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---- result code names -----------------------------------------------------------------

struct CodeName {
    uint32_t code;
    const char* name;
};

constexpr CodeName kCodeNames[] = {
#define VO_READER_SIM_NAME_ROW(name, value) {value, #name},
    VO_READER_RESULT_CODES(VO_READER_SIM_NAME_ROW)
#undef VO_READER_SIM_NAME_ROW
};
static_assert(sizeof(kCodeNames) / sizeof(kCodeNames[0]) == VO_READER_RESULT_CODE_COUNT,
              "result code table");

const char* name_of(uint32_t code) {
    for (const CodeName& c : kCodeNames) {
        if (c.code == code) {
            return c.name;
        }
    }
    return "";
}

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

constexpr const char* kFnNames[F_Count] = {"Init",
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

int fn_index(std::string_view name) {
    for (int i = 0; i < F_Count; ++i) {
        if (name == kFnNames[i]) {
            return i;
        }
    }
    return -1;
}

// ---- small helpers ---------------------------------------------------------------------

uint64_t splitmix64(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t fnv1a64(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

std::string hex64(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
    return b;
}

std::string trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) {
        ++a;
    }
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) {
        --b;
    }
    return std::string(s.substr(a, b - a));
}

bool parse_u64(std::string_view s, uint64_t& out, uint64_t max = UINT64_MAX) {
    if (s.empty() || s.size() > 20) {
        return false;
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            return false;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (v > max) {
        return false;
    }
    out = v;
    return true;
}

bool valid_finger(std::string_view f) {
    if (f.empty() || f.size() > 32 || f == "none") {
        return false;
    }
    for (char c : f) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// ---- templates -------------------------------------------------------------------------

constexpr size_t kMinBody = 16;
constexpr size_t kMaxBody = 1u << 20;
constexpr size_t kMaxText = kMaxBody + 128;
constexpr char kTextMagic[] = "VOSIM1:";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Template {
    std::string finger;
    uint64_t serial = 0;
    bool repetitive = false;
    size_t body = 600;
};

std::string make_body(const Template& t) {
    uint64_t seed = fnv1a64(t.finger) ^ (t.serial * 0xD1342543DE82EF95ull) ^
                    (t.repetitive ? 0x4C4C4C4C4C4C4C4Cull : 0x5252525252525252ull) ^
                    (static_cast<uint64_t>(t.body) << 32); // a cut text does not stay valid
    std::string out;
    out.reserve(t.body);
    size_t unit = t.repetitive ? 16 : t.body;
    while (out.size() < unit) {
        uint64_t r = splitmix64(seed);
        for (int i = 0; i < 10 && out.size() < unit; ++i, r >>= 6) {
            out.push_back(kAlphabet[r & 63]);
        }
    }
    while (out.size() < t.body) {
        out.append(out, 0, std::min(unit, t.body - out.size()));
    }
    return out;
}

std::string make_text(const Template& t) {
    std::string s = kTextMagic;
    s += t.finger;
    s += ':';
    s += std::to_string(t.serial);
    s += t.repetitive ? ":L:" : ":R:";
    s += make_body(t);
    return s;
}

bool parse_text(std::string_view s, Template& t) {
    std::string_view magic = kTextMagic;
    if (s.size() > kMaxText || s.substr(0, magic.size()) != magic) {
        return false;
    }
    s.remove_prefix(magic.size());
    size_t p = s.find(':');
    if (p == std::string_view::npos || !valid_finger(s.substr(0, p))) {
        return false;
    }
    t.finger = std::string(s.substr(0, p));
    s.remove_prefix(p + 1);
    p = s.find(':');
    if (p == std::string_view::npos || p == 0 || s[0] == '0' ||
        s.substr(0, p).find_first_not_of("0123456789") != std::string_view::npos ||
        !parse_u64(s.substr(0, p), t.serial)) {
        return false;
    }
    s.remove_prefix(p + 1);
    if (s.size() < 2 || (s[0] != 'R' && s[0] != 'L') || s[1] != ':') {
        return false;
    }
    t.repetitive = s[0] == 'L';
    s.remove_prefix(2);
    if (s.size() < kMinBody || s.size() > kMaxBody) {
        return false;
    }
    t.body = s.size();
    return make_body(t) == s;
}

// Exchange form: "VOFX", format, kind, finger length, finger, serial (LE 8), body length
// (LE 4), FNV-1a of everything before (LE 4).
std::vector<uint8_t> make_fdx(const Template& t, uint32_t format) {
    std::vector<uint8_t> b = {'V',
                              'O',
                              'F',
                              'X',
                              static_cast<uint8_t>(format),
                              static_cast<uint8_t>(t.repetitive ? 'L' : 'R'),
                              static_cast<uint8_t>(t.finger.size())};
    b.insert(b.end(), t.finger.begin(), t.finger.end());
    for (int i = 0; i < 8; ++i) {
        b.push_back(static_cast<uint8_t>(t.serial >> (8 * i)));
    }
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(t.body >> (8 * i)));
    }
    uint32_t h = static_cast<uint32_t>(
        fnv1a64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(h >> (8 * i)));
    }
    return b;
}

bool parse_fdx(const uint8_t* d, size_t n, uint32_t format, Template& t) {
    if (n < 7 + 1 + 16 || std::memcmp(d, "VOFX", 4) != 0 || d[4] != format ||
        (d[5] != 'R' && d[5] != 'L')) {
        return false;
    }
    size_t fl = d[6];
    if (n != 7 + fl + 16) {
        return false;
    }
    uint32_t h =
        static_cast<uint32_t>(fnv1a64(std::string_view(reinterpret_cast<const char*>(d), n - 4)));
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) {
        stored |= static_cast<uint32_t>(d[n - 4 + i]) << (8 * i);
    }
    if (h != stored) {
        return false;
    }
    t.finger.assign(reinterpret_cast<const char*>(d + 7), fl);
    t.repetitive = d[5] == 'L';
    t.serial = 0;
    for (int i = 0; i < 8; ++i) {
        t.serial |= static_cast<uint64_t>(d[7 + fl + i]) << (8 * i);
    }
    uint32_t body = 0;
    for (int i = 0; i < 4; ++i) {
        body |= static_cast<uint32_t>(d[7 + fl + 8 + i]) << (8 * i);
    }
    t.body = body;
    return valid_finger(t.finger) && t.serial != 0 && t.body >= kMinBody && t.body <= kMaxBody;
}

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

// Reads the images of a PGM file (P5 or P2, several may follow one another).
bool load_pgm(const std::string& path, std::vector<Image>& out, std::string& error) {
    // "e": close-on-exec, so that no program started meanwhile inherits the file.
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (256u << 20)) {
        data.append(buf, n);
    }
    std::fclose(f);
    size_t pos = 0;
    auto skip_ws = [&] {
        while (pos < data.size()) {
            if (data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') {
                    ++pos;
                }
            } else if (std::isspace(static_cast<unsigned char>(data[pos]))) {
                ++pos;
            } else {
                break;
            }
        }
    };
    auto number = [&](uint32_t& v) {
        skip_ws();
        uint64_t x = 0;
        size_t start = pos;
        while (pos < data.size() && data[pos] >= '0' && data[pos] <= '9' && pos - start < 9) {
            x = x * 10 + static_cast<uint64_t>(data[pos++] - '0');
        }
        v = static_cast<uint32_t>(x);
        return pos > start;
    };
    while (true) {
        skip_ws();
        if (pos >= data.size()) {
            break;
        }
        if (pos + 2 > data.size() || data[pos] != 'P' ||
            (data[pos + 1] != '5' && data[pos + 1] != '2')) {
            error = path + ": not a PGM image at byte " + std::to_string(pos);
            return false;
        }
        bool binary = data[pos + 1] == '5';
        pos += 2;
        Image im;
        uint32_t maxval = 0;
        if (!number(im.w) || !number(im.h) || !number(maxval) || im.w == 0 || im.h == 0 ||
            im.w > 4096 || im.h > 4096 || maxval == 0 || maxval > 255) {
            error = path + ": unsupported PGM header (8-bit images up to 4096x4096)";
            return false;
        }
        size_t count = static_cast<size_t>(im.w) * im.h;
        im.px.resize(count);
        if (binary) {
            ++pos; // the one whitespace after maxval
            if (data.size() - std::min(pos, data.size()) < count) {
                error = path + ": PGM image data cut short";
                return false;
            }
            for (size_t i = 0; i < count; ++i) {
                im.px[i] =
                    static_cast<uint8_t>(static_cast<unsigned char>(data[pos + i]) * 255u / maxval);
            }
            pos += count;
        } else {
            for (size_t i = 0; i < count; ++i) {
                uint32_t v;
                if (!number(v) || v > maxval) {
                    error = path + ": PGM image data cut short";
                    return false;
                }
                im.px[i] = static_cast<uint8_t>(v * 255u / maxval);
            }
        }
        out.push_back(std::move(im));
        if (out.size() > 1000) {
            break;
        }
    }
    if (out.empty()) {
        error = path + ": no image";
        return false;
    }
    return true;
}

bool parse_code(std::string_view s, uint32_t& code) {
    uint64_t v;
    if (parse_u64(s, v, 0xFFFFFFFFu)) {
        code = static_cast<uint32_t>(v);
        return true;
    }
    std::string_view name = s;
    for (const CodeName& c : kCodeNames) {
        if (name == c.name) {
            code = c.code;
            return true;
        }
    }
    return false;
}

// What is wrong with a fail. or gate. key whose function is unknown.
std::string unknown_function(const std::string& key) {
    std::string names;
    for (const char* n : kFnNames) {
        names += names.empty() ? "" : ", ";
        names += n;
    }
    return "no function " + key.substr(5) + " (" + key.substr(0, 5) +
           " takes a name of reader_api.h without NBioAPI_: " + names + ")";
}

// Applies one line; "" when understood, else what is wrong with it.
std::string apply_line(Scenario& sc, const std::string& key, const std::string& value) {
    uint64_t v = 0;
    auto num = [&](uint64_t lo, uint64_t hi) { return parse_u64(value, v) && v >= lo && v <= hi; };
    if (key == "device") {
        if (value != "present" && value != "absent") {
            return "device is present or absent";
        }
        sc.present = value == "present";
    } else if (key == "width" || key == "height") {
        if (!num(16, 2048)) {
            return key + " is 16..2048";
        }
        (key == "width" ? sc.width : sc.height) = static_cast<uint32_t>(v);
        sc.size_set = true;
    } else if (key == "version") {
        size_t dot = value.find('.');
        uint64_t a, b;
        if (dot == std::string::npos || !parse_u64(value.substr(0, dot), a, 999) ||
            !parse_u64(value.substr(dot + 1), b, 999)) {
            return "version is <major>.<minor>";
        }
        sc.major = static_cast<int32_t>(a);
        sc.minor = static_cast<int32_t>(b);
    } else if (key == "frames") {
        if (!num(0, 1000)) {
            return "frames is 0..1000";
        }
        sc.frames = static_cast<uint32_t>(v);
    } else if (key == "frame_ms") {
        if (!num(0, 10000)) {
            return "frame_ms is 0..10000";
        }
        sc.frame_ms = static_cast<uint32_t>(v);
    } else if (key == "frames_pgm") {
        auto images = std::make_shared<std::vector<Image>>();
        std::string error;
        if (!load_pgm(value, *images, error)) {
            return error;
        }
        sc.frames_pgm = value;
        sc.pgm = images;
    } else if (key == "finger") {
        if (value == "none") {
            sc.finger.clear();
        } else if (valid_finger(value)) {
            sc.finger = value;
        } else {
            return "finger is none or 1..32 of a-z 0-9 - _";
        }
    } else if (key == "template_chars") {
        if (!num(kMinBody, kMaxBody)) {
            return "template_chars is 16..1048576";
        }
        sc.template_chars = v;
    } else if (key == "template_body") {
        if (value != "random" && value != "repetitive") {
            return "template_body is random or repetitive";
        }
        sc.repetitive = value == "repetitive";
    } else if (key == "serial") {
        if (!num(1, 9999999999999999ull)) {
            return "serial is 1..9999999999999999";
        }
        sc.serial = v;
        sc.serial_set = true;
    } else if (key == "gate_timeout_ms") {
        if (!num(0, 3600000)) {
            return "gate_timeout_ms is 0..3600000";
        }
        sc.gate_timeout_ms = static_cast<uint32_t>(v);
    } else if (key.rfind("fail.", 0) == 0) {
        int f = fn_index(std::string_view(key).substr(5));
        if (f < 0) {
            return unknown_function(key);
        }
        Fail fl;
        std::string code = value;
        size_t at = value.find('@');
        if (at != std::string::npos) {
            code = value.substr(0, at);
            if (!parse_u64(value.substr(at + 1), fl.nth) || fl.nth == 0) {
                return "the call number after @ is 1 or more";
            }
        }
        if (!parse_code(code, fl.code)) {
            return "unknown result code " + code;
        }
        fl.set = true;
        sc.fail[f] = fl;
    } else if (key.rfind("gate.", 0) == 0) {
        int f = fn_index(std::string_view(key).substr(5));
        if (f < 0) {
            return unknown_function(key);
        }
        if (value.empty()) {
            return "gate needs a file path";
        }
        sc.gate[f] = value;
    } else {
        return "unknown key " + key;
    }
    return "";
}

// Parses a whole scenario. strict: the first bad line fails it; else bad lines are reported
// in *errors and skipped.
bool parse_scenario(std::string_view text, Scenario& sc, bool strict, std::string* errors) {
    sc = Scenario{};
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++line_no;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t eq = line.find('=');
        std::string problem;
        if (eq == std::string::npos) {
            problem = "no '=' in the line";
        } else {
            problem = apply_line(sc, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
        }
        if (!problem.empty()) {
            std::string msg = "scenario line " + std::to_string(line_no) + ": " + problem;
            if (strict) {
                if (errors) {
                    *errors = msg;
                }
                return false;
            }
            if (errors) {
                *errors += msg + "\n";
            }
        }
    }
    if (sc.pgm && !sc.size_set) {
        sc.width = std::clamp<uint32_t>((*sc.pgm)[0].w, 16, 2048);
        sc.height = std::clamp<uint32_t>((*sc.pgm)[0].h, 16, 2048);
    }
    return true;
}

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

constexpr size_t kMaxCallRecords = 20000;
constexpr size_t kMaxMisuse = 1000;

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

State& state() {
    static State* s = new State; // never destroyed: calls may come during exit
    return *s;
}

std::atomic<int> g_inside{0};
std::atomic<const char*> g_inside_fn{nullptr};
std::atomic<int> g_concurrent{0};
std::atomic<uint64_t> g_frames{0};
std::atomic<uint64_t> g_frame_files{0};
std::mutex g_log_mutex;

// The program that loaded the library: its folder and its file name.
const std::string& exe_path() {
    static const std::string path = [] {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }();
    return path;
}

std::string exe_dir() {
    size_t slash = exe_path().rfind('/');
    return slash == std::string::npos ? std::string(".") : exe_path().substr(0, slash);
}

std::string exe_name() {
    size_t slash = exe_path().rfind('/');
    return slash == std::string::npos ? std::string("vo_reader_sim") : exe_path().substr(slash + 1);
}

void note_misuse(State& s, const std::string& text) {
    std::fprintf(stderr, "vo_reader_sim: %s\n", text.c_str());
    std::fflush(stderr);
    if (s.misuse.size() < kMaxMisuse) {
        s.misuse.push_back(text);
    }
}

// A scenario file's line that the simulator does not understand: a warning in
// the event log under the name of the program that loaded the library (a
// daemon's standard error goes nowhere), and a misuse report.
void note_scenario_problem(State& s, const std::string& text) {
    note_misuse(s, text);
    platform::report_event(exe_name(), platform::EventType::Warning, 0, 0,
                           {"vo_reader_sim: " + text});
}

void append_log_file(const std::string& line) {
    const char* path = std::getenv("VO_READER_LOG");
    if (!path || !*path) {
        return;
    }
    std::lock_guard<std::mutex> lk(g_log_mutex);
    if (FILE* f = std::fopen(path, "ae")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

uint64_t clock_seed() {
    uint64_t s =
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 40);
    return splitmix64(s) % 1000000000000ull + 1;
}

// Takes the scenario file into account when it changed (called under the lock).
void refresh_scenario(State& s) {
    if (s.configured) {
        return;
    }
    const char* env = std::getenv("VO_READER_SCENARIO");
    std::string path = env && *env ? std::string(env) : exe_dir() + "/vo_reader.scenario";
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (s.file_known && path == s.file_path && exists == s.file_exists &&
        (!exists ||
         (st.st_ino == s.file_st.st_ino && st.st_dev == s.file_st.st_dev &&
          st.st_size == s.file_st.st_size && st.st_mtim.tv_sec == s.file_st.st_mtim.tv_sec &&
          st.st_mtim.tv_nsec == s.file_st.st_mtim.tv_nsec))) {
        return;
    }
    s.file_known = true;
    s.file_path = path;
    s.file_exists = exists;
    s.file_st = st;
    Scenario sc;
    if (exists) {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "rbe")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) {
                text.append(buf, n);
            }
            std::fclose(f);
        }
        std::string errors;
        parse_scenario(text, sc, false, &errors);
        size_t p = 0;
        while (p < errors.size()) {
            size_t nl = errors.find('\n', p);
            note_scenario_problem(s, path + ": " + errors.substr(p, nl - p));
            p = nl + 1;
        }
    }
    s.sc = std::move(sc);
    if (s.sc.serial_set) {
        s.next_serial = s.sc.serial;
    }
    std::fill(std::begin(s.call_count), std::end(s.call_count), 0);
}

uint64_t new_id(State& s, uint64_t tag) {
    return (tag << 40) | (s.next_id++ & 0xFFFFFFFFFFull);
}

uint64_t take_serial(State& s) {
    if (s.next_serial == 0) {
        s.next_serial = clock_seed();
    }
    return s.next_serial++;
}

// ---- one call --------------------------------------------------------------------------

class Call {
public:
    explicit Call(Fn fn) : fn_(fn) {
        const char* name = kFnNames[fn];
        if (g_inside.fetch_add(1) > 0) {
            const char* other = g_inside_fn.load();
            g_concurrent.fetch_add(1);
            std::lock_guard<std::mutex> lk(state().m);
            note_misuse(state(), std::string("two threads inside the library at once: NBioAPI_") +
                                     name + " entered while NBioAPI_" + (other ? other : "?") +
                                     " runs");
        }
        g_inside_fn.store(name);
        State& s = state();
        std::unique_lock<std::mutex> lk(s.m);
        refresh_scenario(s);
        uint64_t n = ++s.call_count[fn];
        const Fail& f = s.sc.fail[fn];
        if (f.set && (f.nth == 0 || f.nth == n)) {
            inject_ = true;
            injected_ = f.code;
        }
        std::string path = s.sc.gate[fn];
        if (!s.gate_closed[fn] && path.empty()) {
            return;
        }
        // Wait at the gate (counts as inside the library).
        if (!path.empty()) {
            lk.unlock();
            append_log_file(std::string(name) + " waiting at gate " + path);
            lk.lock();
        }
        ++s.gate_waiting[fn];
        s.gate_cv.notify_all();
        auto deadline = Clock::now() + std::chrono::milliseconds(s.sc.gate_timeout_ms);
        auto open = [&] {
            return !s.gate_closed[fn] && (path.empty() || ::access(path.c_str(), F_OK) == 0);
        };
        while (!open()) {
            if (Clock::now() >= deadline) {
                note_misuse(s, std::string("NBioAPI_") + name + ": gate still closed after " +
                                   std::to_string(s.sc.gate_timeout_ms) + " ms; the call goes on");
                break;
            }
            if (path.empty()) {
                s.gate_cv.wait_until(lk, deadline);
            } else {
                s.gate_cv.wait_for(lk, std::chrono::milliseconds(5));
            }
        }
        --s.gate_waiting[fn];
    }

    ~Call() {
        g_inside_fn.store(nullptr);
        g_inside.fetch_sub(1);
    }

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
    uint32_t finish(uint32_t result) {
        State& s = state();
        vo_reader_sim::CallRecord r;
        r.function = kFnNames[fn_];
        r.args = args_;
        r.result = result;
        char code[64];
        const char* nm = fn_ == F_GetOpenedDeviceID ? "" : name_of(result);
        std::snprintf(code, sizeof code, "0x%04x%s%s", result, *nm ? " " : "", nm);
        r.line = r.function + (args_.empty() ? "" : " ") + args_ + " -> " + code;
        append_log_file(r.line);
        std::lock_guard<std::mutex> lk(s.m);
        s.calls.push_back(std::move(r));
        if (s.calls.size() > kMaxCallRecords) {
            s.calls.pop_front();
        }
        return result;
    }

    // finish() for a caller that may still hold the state lock.
    uint32_t finish(std::unique_lock<std::mutex>& lk, uint32_t result) {
        if (lk.owns_lock()) {
            lk.unlock();
        }
        return finish(result);
    }

    // Under the lock lk: the library of a handle. Null when the handle is unknown: the call
    // is then refused (result()) and lk released.
    Library* library(std::unique_lock<std::mutex>& lk, vo_reader_handle h) {
        auto it = state().libs.find(h);
        if (it != state().libs.end()) {
            return &it->second;
        }
        result_ = misuse(lk, VO_READER_E_INVALID_HANDLE, "unknown library handle " + hex64(h));
        return nullptr;
    }
    uint32_t result() const { return result_; }

    uint32_t misuse(std::unique_lock<std::mutex>& lk, uint32_t code, const std::string& what) {
        if (lk.owns_lock()) {
            lk.unlock();
        }
        return misuse(code, what);
    }

    // Refuses a call that breaks the interface's rules: reported, recorded, returned.
    uint32_t misuse(uint32_t code, const std::string& what) {
        {
            std::lock_guard<std::mutex> lk(state().m);
            note_misuse(state(), std::string("NBioAPI_") + kFnNames[fn_] + ": " + what);
        }
        return finish(code);
    }

private:
    Fn fn_;
    bool inject_ = false;
    uint32_t injected_ = 0;
    uint32_t result_ = 0;
    std::string args_;
};

// Under the lock: the library of a handle, or null.
Library* find_lib(State& s, vo_reader_handle h) {
    auto it = s.libs.find(h);
    return it == s.libs.end() ? nullptr : &it->second;
}

// Checks a window option; 0 when it is acceptable (null is: no callback).
uint32_t check_option(Call& c, const vo_reader_window_option* o, std::string& what) {
    if (!o) {
        c.arg("window", "null");
        return 0;
    }
    c.arg("window", o->length);
    c.arg("style", o->window_style);
    c.arg("callback", o->callback ? "set" : "null");
    if (o->length != sizeof(vo_reader_window_option)) {
        what = "window option length " + std::to_string(o->length) + ", not 96";
        return VO_READER_E_STRUCTTYPE_NOT_MATCHED;
    }
    if (o->window_style > VO_READER_WINDOW_STYLE_INVISIBLE) {
        what = "unknown window style " + std::to_string(o->window_style);
        return VO_READER_E_INVALID_TYPE;
    }
    if (o->callback_type != VO_READER_CALLBACK_FRAMES) {
        what = "unknown callback type " + std::to_string(o->callback_type);
        return VO_READER_E_INVALID_TYPE;
    }
    return 0;
}

// Under the lock: the template of an input template. 0, or the error with *what set for a
// misuse (empty for a template that is only invalid).
uint32_t resolve_input(State& s, vo_reader_handle h, const vo_reader_input_fir* in, Template& t,
                       std::string& what) {
    if (!in) {
        what = "null input template";
        return VO_READER_E_INVALID_POINTER;
    }
    if (in->form == VO_READER_INPUT_FORM_TEXT) {
        const vo_reader_text_fir* tf = in->input.text;
        if (!tf || !tf->text) {
            what = "null text template";
            return VO_READER_E_INVALID_POINTER;
        }
        if (tf->is_wide != VO_READER_TEXT_NARROW) {
            what = "wide text templates are not supported";
            return VO_READER_E_INVALID_TYPE;
        }
        size_t n = ::strnlen(tf->text, kMaxText + 1);
        if (!parse_text(std::string_view(tf->text, n), t)) {
            return VO_READER_E_INVALID_TEMPLATE;
        }
        return 0;
    }
    if (in->form == VO_READER_INPUT_FORM_HANDLE) {
        if (!in->input.handle) {
            what = "null template handle address";
            return VO_READER_E_INVALID_POINTER;
        }
        auto it = s.firs.find(*in->input.handle);
        if (it == s.firs.end() || it->second.owner != h) {
            what = "unknown template handle " + hex64(*in->input.handle);
            return VO_READER_E_INVALID_HANDLE;
        }
        if (it->second.audit) {
            what = "audit-data handle given as a template";
            return VO_READER_E_INVALID_TYPE;
        }
        t = it->second.t;
        return 0;
    }
    what = "unknown input template form " + std::to_string(in->form);
    return VO_READER_E_UNKNOWN_INPUTFORMAT;
}

// ---- frames ----------------------------------------------------------------------------

void render_frame(const Scenario& sc, uint32_t index, std::vector<uint8_t>& px) {
    const uint32_t w = sc.width, h = sc.height;
    px.assign(static_cast<size_t>(w) * h, 255);
    if (sc.pgm) {
        const Image& im = (*sc.pgm)[index % sc.pgm->size()];
        for (uint32_t y = 0; y < std::min(h, im.h); ++y) {
            std::memcpy(&px[static_cast<size_t>(y) * w], &im.px[static_cast<size_t>(y) * im.w],
                        std::min(w, im.w));
        }
        return;
    }
    if (sc.finger.empty()) {
        // An empty platen: light grey with a little sensor noise.
        uint64_t seed = 0x5EED0000ull + index;
        for (size_t i = 0; i < px.size(); i += 8) {
            uint64_t r = splitmix64(seed);
            for (size_t k = 0; k < 8 && i + k < px.size(); ++k, r >>= 8) {
                px[i + k] = static_cast<uint8_t>(232 + (r & 7));
            }
        }
        return;
    }
    // A fingertip: ridges around a core, drifting and turning a little from frame to frame.
    const uint64_t fh = fnv1a64(sc.finger);
    const double shape = 0.6 + static_cast<double>(fh & 0xFF) / 512.0;
    const double cx = w * 0.5 + 4.0 * std::sin(index * 0.7);
    const double cy = h * 0.55 + 3.0 * std::cos(index * 0.5);
    const double phase = index * 0.9 + static_cast<double>((fh >> 8) & 0xFF) / 40.0;
    const double rx = w * 0.40, ry = h * 0.46;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            double dx = x - cx, dy = y - cy;
            double e = (dx * dx) / (rx * rx) + (dy * dy) / (ry * ry);
            if (e >= 1.0) {
                continue;
            }
            double r = std::sqrt(dx * dx + dy * dy * shape);
            double a = std::atan2(dy, dx);
            double v = std::sin(r * 0.62 + 1.4 * std::sin(a * 2.0 + phase * 0.3) + phase);
            double edge = e > 0.8 ? (1.0 - e) / 0.2 : 1.0;
            double g = 255.0 - edge * (110.0 + 100.0 * v);
            px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
        }
    }
}

void write_frame_file(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
    const char* dir = std::getenv("VO_READER_FRAMES");
    if (!dir || !*dir) {
        return;
    }
    char name[64];
    std::snprintf(name, sizeof name, "/frame_%06llu.pgm",
                  static_cast<unsigned long long>(g_frame_files.fetch_add(1)));
    std::string path = std::string(dir) + name;
    std::string tmp = path + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wbe")) {
        std::fprintf(f, "P5\n%u %u\n255\n", w, h);
        bool ok = std::fwrite(px.data(), 1, px.size(), f) == px.size();
        ok = std::fclose(f) == 0 && ok;
        if (ok) {
            std::rename(tmp.c_str(), path.c_str());
        } else {
            std::remove(tmp.c_str());
        }
    }
}

enum class Delivery { Done, TimedOut, Cancelled, NoThread };

// Delivers the scenario's frames to the option's callback from a thread of the library while
// the calling thread waits.
Delivery deliver_frames(const Scenario& sc, const vo_reader_window_option* opt, uint32_t timeout_ms,
                        uint32_t& delivered) {
    Delivery outcome = Delivery::Done;
    delivered = 0;
    auto body = [&] {
        auto start = Clock::now();
        std::vector<uint8_t> px;
        for (uint32_t i = 0; i < sc.frames; ++i) {
            if (sc.frame_ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(sc.frame_ms));
            }
            if (timeout_ms && Clock::now() - start > std::chrono::milliseconds(timeout_ms)) {
                outcome = Delivery::TimedOut;
                return;
            }
            render_frame(sc, i, px);
            write_frame_file(px, sc.width, sc.height);
            ++delivered;
            g_frames.fetch_add(1);
            if (opt && opt->callback) {
                vo_reader_frame_data d{};
                d.frame_index = i;
                d.image_quality = sc.finger.empty() ? 0 : 80;
                d.image = px.data();
                d.width = sc.width;
                d.height = sc.height;
                if (opt->callback(&d, opt->user_param) != 0) {
                    outcome = Delivery::Cancelled;
                    return;
                }
            }
        }
    };
    try {
        std::thread t(body);
        t.join();
    } catch (const std::system_error&) {
        return Delivery::NoThread;
    }
    return outcome;
}

uint8_t* dup_bytes(const void* p, size_t n) {
    auto* d = static_cast<uint8_t*>(std::malloc(n + 1));
    if (d) {
        std::memcpy(d, p, n);
        d[n] = 0;
    }
    return d;
}

// Frees everything a library handle still holds (under the lock); the count.
int release_owned(State& s, vo_reader_handle h) {
    int n = 0;
    for (auto it = s.firs.begin(); it != s.firs.end();) {
        if (h == 0 || it->second.owner == h) {
            it = s.firs.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    for (auto* m : {&s.texts, &s.payloads}) {
        for (auto it = m->begin(); it != m->end();) {
            if (h == 0 || it->second.owner == h) {
                std::free(it->second.memory);
                it = m->erase(it);
                ++n;
            } else {
                ++it;
            }
        }
    }
    for (auto it = s.exports.begin(); it != s.exports.end();) {
        if (h == 0 || it->second.owner == h) {
            auto* t = static_cast<vo_reader_fdx_template*>(it->second.memory);
            std::free(t->data);
            std::free(t);
            it = s.exports.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

// What Capture and Verify share once their own arguments are checked (bad/what: the window
// option's check): the device must be open, the scenario may fail the call, then the frames
// and the live finger. True with the state lock held again and *finger set; false when the
// call has finished with rc.
bool capture_live(Call& c, std::unique_lock<std::mutex>& lk, vo_reader_handle handle, uint32_t bad,
                  const std::string& what, bool open, const Scenario& sc,
                  const vo_reader_window_option* opt, uint32_t timeout_ms, std::string& finger,
                  uint32_t& rc) {
    if (bad) {
        rc = c.misuse(bad, what);
        return false;
    }
    if (!open) {
        rc = c.misuse(VO_READER_E_DEVICE_NOT_OPENED, "no device is open on this handle");
        return false;
    }
    if (c.injecting()) {
        rc = c.finish(c.injected());
        return false;
    }
    uint32_t frames = 0;
    Delivery d = deliver_frames(sc, opt, timeout_ms, frames);
    c.arg("frames", frames);
    if (d != Delivery::Done || sc.finger.empty()) {
        rc = c.finish(d == Delivery::NoThread    ? VO_READER_E_FUNCTION_FAIL
                      : d == Delivery::Cancelled ? VO_READER_E_USER_CANCEL
                                                 : VO_READER_E_CAPTURE_TIMEOUT);
        return false;
    }
    lk.lock();
    State& s = state();
    if (s.libs.count(handle) == 0 || s.device_owner != handle) {
        rc =
            c.misuse(lk, VO_READER_E_DEVICE_NOT_OPENED, "the device was closed during the capture");
        return false;
    }
    finger = sc.finger;
    return true;
}

// Under the lock: a new audit-data handle of a capture into *audit (when not null); its text
// for the call record.
std::string add_audit(State& s, vo_reader_handle handle, const Template& t, vo_reader_fir* audit) {
    if (!audit) {
        return "null";
    }
    vo_reader_fir ah = new_id(s, 0x415544); // "AUD"
    s.firs[ah] = Fir{handle, true, t};
    *audit = ah;
    return hex64(ah);
}

void fill_payload(State& s, vo_reader_handle h, vo_reader_payload* p, const Template& t) {
    std::string text = "vosim-payload:" + std::to_string(t.serial);
    uint8_t* d = dup_bytes(text.data(), text.size());
    if (!d) {
        return;
    }
    p->length = static_cast<uint32_t>(text.size());
    p->data = d;
    s.payloads[d] = Owned{h, d};
}

} // namespace

// ---- the calls -------------------------------------------------------------------------

extern "C" {

vo_reader_result NBioAPI_Init(vo_reader_handle* handle) {
    Call c(F_Init);
    if (!handle) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null handle address");
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    State& s = state();
    {
        std::lock_guard<std::mutex> lk(s.m);
        vo_reader_handle h = new_id(s, 0x4C4942); // "LIB"
        s.libs[h] = Library{};
        *handle = h;
    }
    std::fputs("simulated fingerprint reader\n", stderr);
    std::fflush(stderr);
    c.arg("handle", hex64(*handle));
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_Terminate(vo_reader_handle handle) {
    Call c(F_Terminate);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    if (s.device_owner == handle) {
        s.device_owner = 0;
        c.arg("closed", "device");
    }
    int n = release_owned(s, handle);
    if (n) {
        s.leaked += n;
        note_misuse(s, "NBioAPI_Terminate: " + std::to_string(n) +
                           " resources (templates, texts, payloads, exports) were never freed");
        c.arg("leaked", n);
    }
    s.libs.erase(handle);
    return c.finish(lk, VO_READER_E_NONE);
}

vo_reader_result NBioAPI_GetVersion(vo_reader_handle handle, vo_reader_version* version) {
    Call c(F_GetVersion);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (!version) {
        return c.misuse(lk, VO_READER_E_INVALID_POINTER, "null version record");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    version->major = s.sc.major;
    version->minor = s.sc.minor;
    lk.unlock();
    c.arg("version", std::to_string(version->major) + "." + std::to_string(version->minor));
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_GetInitInfo(vo_reader_handle handle, uint8_t format,
                                     vo_reader_init_info* info) {
    Call c(F_GetInitInfo);
    c.arg("handle", hex64(handle));
    c.arg("format", static_cast<unsigned>(format));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    Library* lib = c.library(lk, handle);
    if (!lib) {
        return c.result();
    }
    if (!info) {
        return c.misuse(lk, VO_READER_E_INVALID_POINTER, "null initialisation record");
    }
    if (format != VO_READER_RECORD_FORMAT_0) {
        return c.misuse(lk, VO_READER_E_UNKNOWN_FORMAT,
                        "unknown record format " + std::to_string(format));
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    *info = lib->init;
    return c.finish(lk, VO_READER_E_NONE);
}

vo_reader_result NBioAPI_SetInitInfo(vo_reader_handle handle, uint8_t format,
                                     const vo_reader_init_info* info) {
    Call c(F_SetInitInfo);
    c.arg("handle", hex64(handle));
    c.arg("format", static_cast<unsigned>(format));
    if (info) {
        char v[160];
        std::snprintf(v, sizeof v, "%u,%u,%u,%u,%u,%u,%u,%u", info->structure_type,
                      info->max_fingers_per_enroll, info->samples_per_finger,
                      info->default_timeout_ms, info->enroll_image_quality,
                      info->verify_image_quality, info->identify_image_quality,
                      info->security_level);
        c.arg("values", v);
    }
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    Library* lib = c.library(lk, handle);
    if (!lib) {
        return c.result();
    }
    lk.unlock();
    if (!info) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null initialisation record");
    }
    if (format != VO_READER_RECORD_FORMAT_0) {
        return c.misuse(VO_READER_E_UNKNOWN_FORMAT,
                        "unknown record format " + std::to_string(format));
    }
    // Values outside what a reader accepts are refused with the code that names them.
    if (info->structure_type != 0) {
        return c.misuse(VO_READER_E_STRUCTTYPE_NOT_MATCHED, "structure type not 0");
    }
    if (info->max_fingers_per_enroll < 1 || info->max_fingers_per_enroll > 10) {
        return c.finish(VO_READER_E_INIT_MAXFINGER);
    }
    if (info->samples_per_finger < 1 || info->samples_per_finger > 10) {
        return c.finish(VO_READER_E_INIT_SAMPLESPERFINGER);
    }
    if (info->enroll_image_quality > 100) {
        return c.finish(VO_READER_E_INIT_ENROLLQUALITY);
    }
    if (info->verify_image_quality > 100) {
        return c.finish(VO_READER_E_INIT_VERIFYQUALITY);
    }
    if (info->identify_image_quality > 100) {
        return c.finish(VO_READER_E_INIT_IDENTIFYQUALITY);
    }
    if (info->security_level < 1 || info->security_level > 9) {
        return c.finish(VO_READER_E_INIT_SECURITYLEVEL);
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    lk.lock();
    if ((lib = find_lib(s, handle)) != nullptr) {
        lib->init = *info;
    }
    return c.finish(lk, VO_READER_E_NONE);
}

vo_reader_device_id NBioAPI_GetOpenedDeviceID(vo_reader_handle handle) {
    Call c(F_GetOpenedDeviceID);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!find_lib(s, handle)) {
        lk.unlock();
        return static_cast<vo_reader_device_id>(
            c.misuse(0, "unknown library handle " + hex64(handle)));
    }
    if (c.injecting()) {
        lk.unlock();
        return static_cast<vo_reader_device_id>(c.finish(c.injected() & 0xFFFF));
    }
    vo_reader_device_id id = s.device_owner == handle ? VO_READER_SIM_DEVICE_ID : 0;
    lk.unlock();
    return static_cast<vo_reader_device_id>(c.finish(id));
}

vo_reader_result NBioAPI_OpenDevice(vo_reader_handle handle, vo_reader_device_id device_id) {
    Call c(F_OpenDevice);
    c.arg("handle", hex64(handle));
    c.arg("device", device_id);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (device_id != VO_READER_DEVICE_AUTO) {
        return c.misuse(lk, VO_READER_E_INVALID_DEVICE_ID,
                        "device id " + std::to_string(device_id) + " (only 255 is known)");
    }
    if (s.device_owner != 0) {
        bool mine = s.device_owner == handle;
        return c.misuse(lk, VO_READER_E_DEVICE_ALREADY_OPENED,
                        mine ? "the device is already open"
                             : "the device is open on another handle");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    if (!s.sc.present) {
        return c.finish(lk, VO_READER_E_DEVICE_OPEN_FAIL);
    }
    s.device_owner = handle;
    return c.finish(lk, VO_READER_E_NONE);
}

vo_reader_result NBioAPI_CloseDevice(vo_reader_handle handle, vo_reader_device_id device_id) {
    Call c(F_CloseDevice);
    c.arg("handle", hex64(handle));
    c.arg("device", device_id);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (s.device_owner != handle) {
        return c.misuse(lk, VO_READER_E_DEVICE_NOT_OPENED, "no device is open on this handle");
    }
    if (device_id != VO_READER_SIM_DEVICE_ID) {
        return c.misuse(lk, VO_READER_E_WRONG_DEVICE_ID,
                        "device id " + std::to_string(device_id) + " is not the open device's " +
                            std::to_string(VO_READER_SIM_DEVICE_ID));
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    s.device_owner = 0;
    return c.finish(lk, VO_READER_E_NONE);
}

vo_reader_result NBioAPI_GetDeviceInfo(vo_reader_handle handle, vo_reader_device_id device_id,
                                       uint8_t format, vo_reader_device_info* info) {
    Call c(F_GetDeviceInfo);
    c.arg("handle", hex64(handle));
    c.arg("device", device_id);
    c.arg("format", static_cast<unsigned>(format));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    lk.unlock();
    if (!info) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null device information record");
    }
    if (device_id != VO_READER_DEVICE_AUTO) {
        return c.misuse(VO_READER_E_INVALID_DEVICE_ID,
                        "device id " + std::to_string(device_id) + " (only 255 is known)");
    }
    if (format != VO_READER_RECORD_FORMAT_0) {
        return c.misuse(VO_READER_E_UNKNOWN_FORMAT,
                        "unknown record format " + std::to_string(format));
    }
    lk.lock();
    if (s.device_owner != handle) {
        return c.misuse(lk, VO_READER_E_DEVICE_NOT_OPENED, "no device is open on this handle");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    *info = vo_reader_device_info{};
    info->image_width = s.sc.width;
    info->image_height = s.sc.height;
    info->brightness = 50;
    info->contrast = 50;
    info->gain = 100;
    lk.unlock();
    c.arg("width", info->image_width);
    c.arg("height", info->image_height);
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_Capture(vo_reader_handle handle, uint8_t purpose, vo_reader_fir* fir,
                                 int32_t timeout_ms, vo_reader_fir* audit,
                                 const vo_reader_window_option* option) {
    Call c(F_Capture);
    c.arg("handle", hex64(handle));
    c.arg("purpose", static_cast<unsigned>(purpose));
    c.arg("timeout", timeout_ms);
    c.arg("audit", audit ? "set" : "null");
    std::string what;
    uint32_t bad = check_option(c, option, what);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    Library* lib = c.library(lk, handle);
    if (!lib) {
        return c.result();
    }
    uint32_t timeout =
        timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : lib->init.default_timeout_ms;
    bool open = s.device_owner == handle;
    Scenario sc = s.sc;
    lk.unlock();
    if (!fir) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null template handle address");
    }
    if (purpose < VO_READER_PURPOSE_VERIFY || purpose > VO_READER_PURPOSE_AUDIT) {
        return c.misuse(VO_READER_E_INVALID_TYPE, "unknown purpose " + std::to_string(purpose));
    }
    std::string finger;
    uint32_t rc = 0;
    if (!capture_live(c, lk, handle, bad, what, open, sc, option, timeout, finger, rc)) {
        return rc;
    }
    Template t{finger, take_serial(s), sc.repetitive, sc.template_chars};
    vo_reader_fir h = new_id(s, 0x464952); // "FIR"
    s.firs[h] = Fir{handle, false, t};
    *fir = h;
    std::string audit_text = add_audit(s, handle, t, audit);
    lk.unlock();
    c.arg("fir", hex64(h));
    c.arg("audit_out", audit_text);
    c.arg("finger", t.finger);
    c.arg("serial", t.serial);
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_Verify(vo_reader_handle handle, const vo_reader_input_fir* stored,
                                vo_reader_bool* result, vo_reader_payload* payload,
                                int32_t timeout_ms, vo_reader_fir* audit,
                                const vo_reader_window_option* option) {
    Call c(F_Verify);
    c.arg("handle", hex64(handle));
    c.arg("form", stored ? std::to_string(stored->form) : std::string("null"));
    c.arg("timeout", timeout_ms);
    c.arg("payload", payload ? "set" : "null");
    c.arg("audit", audit ? "set" : "null");
    std::string what;
    uint32_t bad = check_option(c, option, what);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    Library* lib = c.library(lk, handle);
    if (!lib) {
        return c.result();
    }
    uint32_t timeout =
        timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : lib->init.default_timeout_ms;
    bool open = s.device_owner == handle;
    Scenario sc = s.sc;
    Template t;
    std::string in_what;
    uint32_t in_code = resolve_input(s, handle, stored, t, in_what);
    lk.unlock();
    if (!result) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null result address");
    }
    *result = 0;
    if (in_code) {
        return in_what.empty() ? c.finish(in_code) : c.misuse(in_code, in_what);
    }
    std::string finger;
    uint32_t rc = 0;
    if (!capture_live(c, lk, handle, bad, what, open, sc, option, timeout, finger, rc)) {
        return rc;
    }
    *result = finger == t.finger ? 1 : 0;
    if (payload) {
        fill_payload(s, handle, payload, t);
    }
    std::string audit_text = add_audit(
        s, handle, Template{finger, take_serial(s), sc.repetitive, sc.template_chars}, audit);
    lk.unlock();
    c.arg("result", *result);
    c.arg("audit_out", audit_text);
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_VerifyMatch(vo_reader_handle handle, const vo_reader_input_fir* processed,
                                     const vo_reader_input_fir* stored, vo_reader_bool* result,
                                     vo_reader_payload* payload) {
    Call c(F_VerifyMatch);
    c.arg("handle", hex64(handle));
    c.arg("form", processed ? std::to_string(processed->form) : std::string("null"));
    c.arg("stored_form", stored ? std::to_string(stored->form) : std::string("null"));
    c.arg("payload", payload ? "set" : "null");
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    Template a, b;
    std::string wa, wb;
    uint32_t ca = resolve_input(s, handle, processed, a, wa);
    uint32_t cb = ca ? 0 : resolve_input(s, handle, stored, b, wb);
    lk.unlock();
    if (!result) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null result address");
    }
    *result = 0;
    if (ca) {
        return wa.empty() ? c.finish(ca) : c.misuse(ca, wa);
    }
    if (cb) {
        return wb.empty() ? c.finish(cb) : c.misuse(cb, wb);
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    *result = a.finger == b.finger ? 1 : 0;
    if (payload) {
        lk.lock();
        fill_payload(s, handle, payload, b);
        lk.unlock();
    }
    c.arg("result", *result);
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_GetExtendedTextFIRFromHandle(vo_reader_handle handle, vo_reader_fir fir,
                                                      vo_reader_text_fir* text,
                                                      vo_reader_bool is_wide,
                                                      uint32_t text_format) {
    Call c(F_GetExtendedTextFIRFromHandle);
    c.arg("handle", hex64(handle));
    c.arg("fir", hex64(fir));
    c.arg("wide", is_wide);
    c.arg("format", text_format);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    auto it = s.firs.find(fir);
    if (it == s.firs.end() || it->second.owner != handle) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE, "unknown template handle " + hex64(fir));
    }
    if (it->second.audit) {
        return c.misuse(lk, VO_READER_E_INVALID_TYPE, "audit-data handle has no template text");
    }
    Template t = it->second.t;
    lk.unlock();
    if (!text) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null text template");
    }
    if (is_wide != VO_READER_TEXT_NARROW) {
        return c.misuse(VO_READER_E_INVALID_TYPE, "wide text templates are not supported");
    }
    if (text_format != VO_READER_TEXT_FORMAT_EXTENDED) {
        return c.misuse(VO_READER_E_UNKNOWN_FORMAT,
                        "unknown text format " + std::to_string(text_format));
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    std::string s_text = make_text(t);
    auto* p = reinterpret_cast<char*>(dup_bytes(s_text.data(), s_text.size()));
    if (!p) {
        return c.finish(VO_READER_E_FUNCTION_FAIL);
    }
    lk.lock();
    s.texts[p] = Owned{handle, p};
    lk.unlock();
    text->is_wide = VO_READER_TEXT_NARROW;
    text->text = p;
    c.arg("length", s_text.size());
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_FreeTextFIR(vo_reader_handle handle, vo_reader_text_fir* text) {
    Call c(F_FreeTextFIR);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (!text) {
        return c.misuse(lk, VO_READER_E_INVALID_POINTER, "null text template");
    }
    auto it = s.texts.find(text->text);
    if (!text->text || it == s.texts.end() || it->second.owner != handle) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE,
                        "text template not from this library handle");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    std::free(it->second.memory);
    s.texts.erase(it);
    lk.unlock();
    text->text = nullptr;
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_FreeFIRHandle(vo_reader_handle handle, vo_reader_fir fir) {
    Call c(F_FreeFIRHandle);
    c.arg("handle", hex64(handle));
    c.arg("fir", hex64(fir));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    auto it = s.firs.find(fir);
    if (it == s.firs.end() || it->second.owner != handle) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE, "unknown template handle " + hex64(fir));
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    c.arg("kind", it->second.audit ? "audit" : "template");
    s.firs.erase(it);
    return c.finish(lk, VO_READER_E_NONE);
}

vo_reader_result NBioAPI_FreePayload(vo_reader_handle handle, vo_reader_payload* payload) {
    Call c(F_FreePayload);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (!payload) {
        return c.misuse(lk, VO_READER_E_INVALID_POINTER, "null payload");
    }
    auto it = s.payloads.find(payload->data);
    if (!payload->data || it == s.payloads.end() || it->second.owner != handle) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE,
                        payload->data ? "payload not from this library handle"
                                      : "payload was never filled");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    std::free(it->second.memory);
    s.payloads.erase(it);
    lk.unlock();
    *payload = vo_reader_payload{};
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_NBioBSPToFDx(vo_reader_handle handle, const vo_reader_input_fir* fir,
                                      vo_reader_export_data* export_data, uint32_t fdx_format) {
    Call c(F_NBioBSPToFDx);
    c.arg("handle", hex64(handle));
    c.arg("form", fir ? std::to_string(fir->form) : std::string("null"));
    c.arg("format", fdx_format);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    Template t;
    std::string what;
    uint32_t code = resolve_input(s, handle, fir, t, what);
    lk.unlock();
    if (code) {
        return what.empty() ? c.finish(code) : c.misuse(code, what);
    }
    if (!export_data) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null export record");
    }
    if (fdx_format != VO_READER_FDX_FORMAT_COMPACT && fdx_format != VO_READER_FDX_FORMAT_EXTENDED) {
        return c.finish(VO_READER_E_UNKNOWN_FORMAT);
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    std::vector<uint8_t> bytes = make_fdx(t, fdx_format);
    auto* rec =
        static_cast<vo_reader_fdx_template*>(std::calloc(1, sizeof(vo_reader_fdx_template)));
    uint8_t* data = dup_bytes(bytes.data(), bytes.size());
    if (!rec || !data) {
        std::free(rec);
        std::free(data);
        return c.finish(VO_READER_E_FUNCTION_FAIL);
    }
    rec->length = static_cast<uint32_t>(bytes.size());
    rec->data = data;
    lk.lock();
    s.exports[rec] = Owned{handle, rec};
    lk.unlock();
    export_data->format = fdx_format;
    export_data->template_count = 1;
    export_data->templates = rec;
    c.arg("length", bytes.size());
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_FDxToNBioBSP(vo_reader_handle handle, const uint8_t* data, uint32_t length,
                                      uint32_t fdx_format, uint8_t purpose, vo_reader_fir* fir) {
    Call c(F_FDxToNBioBSP);
    c.arg("handle", hex64(handle));
    c.arg("length", length);
    c.arg("format", fdx_format);
    c.arg("purpose", static_cast<unsigned>(purpose));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    lk.unlock();
    if (!data || !fir) {
        return c.misuse(VO_READER_E_INVALID_POINTER,
                        !data ? "null data" : "null template handle address");
    }
    if (purpose < VO_READER_PURPOSE_VERIFY || purpose > VO_READER_PURPOSE_AUDIT) {
        return c.misuse(VO_READER_E_INVALID_TYPE, "unknown purpose " + std::to_string(purpose));
    }
    if (fdx_format != VO_READER_FDX_FORMAT_COMPACT && fdx_format != VO_READER_FDX_FORMAT_EXTENDED) {
        return c.finish(VO_READER_E_UNKNOWN_FORMAT);
    }
    Template t;
    if (!parse_fdx(data, length, fdx_format, t)) {
        return c.finish(VO_READER_E_INVALID_TEMPLATE);
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    lk.lock();
    if (!find_lib(s, handle)) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE,
                        "library handle terminated during the call");
    }
    vo_reader_fir h = new_id(s, 0x464952);
    s.firs[h] = Fir{handle, false, t};
    lk.unlock();
    *fir = h;
    c.arg("fir", hex64(h));
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_FreeExportData(vo_reader_handle handle,
                                        vo_reader_export_data* export_data) {
    Call c(F_FreeExportData);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (!export_data) {
        return c.misuse(lk, VO_READER_E_INVALID_POINTER, "null export record");
    }
    auto it = s.exports.find(export_data->templates);
    if (!export_data->templates || it == s.exports.end() || it->second.owner != handle) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE, "export data not from this library handle");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    auto* rec = static_cast<vo_reader_fdx_template*>(it->second.memory);
    std::free(rec->data);
    std::free(rec);
    s.exports.erase(it);
    lk.unlock();
    *export_data = vo_reader_export_data{};
    return c.finish(VO_READER_E_NONE);
}

} // extern "C"

// ---- control ---------------------------------------------------------------------------

namespace vo_reader_sim {

std::string CallRecord::arg(std::string_view key) const {
    std::string_view a = args;
    while (!a.empty()) {
        size_t sp = a.find(' ');
        std::string_view tok = a.substr(0, sp);
        a.remove_prefix(sp == std::string_view::npos ? a.size() : sp + 1);
        size_t eq = tok.find('=');
        if (eq != std::string_view::npos && tok.substr(0, eq) == key) {
            return std::string(tok.substr(eq + 1));
        }
    }
    return "";
}

bool configure(std::string_view scenario, std::string* error) {
    Scenario sc;
    if (!parse_scenario(scenario, sc, true, error)) {
        return false;
    }
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.sc = std::move(sc);
    s.configured = true;
    if (s.sc.serial_set) {
        s.next_serial = s.sc.serial;
    }
    std::fill(std::begin(s.call_count), std::end(s.call_count), 0);
    s.gate_cv.notify_all();
    return true;
}

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    release_owned(s, 0);
    s.libs.clear();
    s.device_owner = 0;
    s.sc = Scenario{};
    s.configured = false;
    s.file_known = false;
    s.next_serial = 0;
    s.leaked = 0;
    std::fill(std::begin(s.call_count), std::end(s.call_count), 0);
    std::fill(std::begin(s.gate_closed), std::end(s.gate_closed), false);
    s.calls.clear();
    s.misuse.clear();
    g_concurrent.store(0);
    g_frames.store(0);
    s.gate_cv.notify_all();
}

std::vector<CallRecord> calls() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    return std::vector<CallRecord>(s.calls.begin(), s.calls.end());
}

std::string call_log() {
    std::string out;
    for (const CallRecord& r : calls()) {
        out += r.line;
        out += '\n';
    }
    return out;
}

void clear_calls() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.calls.clear();
}

Resources resources() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    Resources r;
    r.libraries = static_cast<int>(s.libs.size());
    r.devices = s.device_owner ? 1 : 0;
    for (const auto& [h, f] : s.firs) {
        (f.audit ? r.audits : r.templates)++;
    }
    r.texts = static_cast<int>(s.texts.size());
    r.payloads = static_cast<int>(s.payloads.size());
    r.exports = static_cast<int>(s.exports.size());
    r.leaked = s.leaked;
    return r;
}

int outstanding() {
    return resources().transient();
}

std::vector<std::string> misuse() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    return s.misuse;
}

int concurrent_entries() {
    return g_concurrent.load();
}

void close_gate(std::string_view function) {
    int f = fn_index(function);
    if (f < 0) {
        return;
    }
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.gate_closed[f] = true;
}

void open_gate(std::string_view function) {
    int f = fn_index(function);
    if (f < 0) {
        return;
    }
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.gate_closed[f] = false;
    s.gate_cv.notify_all();
}

bool wait_at_gate(std::string_view function, int timeout_ms) {
    int f = fn_index(function);
    if (f < 0) {
        return false;
    }
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    return s.gate_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                              [&] { return s.gate_waiting[f] > 0; });
}

uint64_t frames_delivered() {
    return g_frames.load();
}

std::string make_template(std::string_view finger, uint64_t serial, size_t body_chars,
                          bool repetitive) {
    Template t{std::string(finger), serial, repetitive, std::clamp(body_chars, kMinBody, kMaxBody)};
    return make_text(t);
}

bool parse_template(std::string_view text, std::string* finger, uint64_t* serial) {
    Template t;
    if (!parse_text(text, t)) {
        return false;
    }
    if (finger) {
        *finger = t.finger;
    }
    if (serial) {
        *serial = t.serial;
    }
    return true;
}

const char* code_name(uint32_t code) {
    return name_of(code);
}

} // namespace vo_reader_sim
