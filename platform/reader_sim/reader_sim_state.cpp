// The simulated reader's state behind the calls: the libraries, devices and resources it
// hands out, the scenario file, the call log and the misuse reports, and one call.
#include "platform/reader_sim/reader_sim_internal.h"

#include "platform/eventlog.h"
#include "platform/service_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vo_reader_sim_internal {

namespace {

constexpr size_t kMaxCallRecords = 20000;
constexpr size_t kMaxMisuse = 1000;

std::atomic<int> g_inside{0};
std::atomic<const char*> g_inside_fn{nullptr};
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

// Started as a service, the program that loaded the library reads its scenario
// while it loads: the lines it does not understand are in the event log before
// the service reports that it runs, and the command that started it prints them
// on its console. Its other runs (the commands, the start's first stage, a
// console) read it at their first call, so a typo is said once. This runs
// before the globals of the library are made: it touches none that has a
// constructor (the state, the program's path and the log's name are made on
// first use).
__attribute__((constructor)) void read_scenario_at_service_start() {
    if (!platform::started_as_service_daemon()) {
        return;
    }
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    refresh_scenario(s);
}

} // namespace

State& state() {
    static State* s = new State; // never destroyed: calls may come during exit
    return *s;
}

std::atomic<int> g_concurrent{0};
std::atomic<uint64_t> g_frames{0};

void note_misuse(State& s, const std::string& text) {
    std::fprintf(stderr, "vo_reader_sim: %s\n", text.c_str());
    std::fflush(stderr);
    if (s.misuse.size() < kMaxMisuse) {
        s.misuse.push_back(text);
    }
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

Call::Call(Fn fn) : fn_(fn) {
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

Call::~Call() {
    g_inside_fn.store(nullptr);
    g_inside.fetch_sub(1);
}

uint32_t Call::finish(uint32_t result) {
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

uint32_t Call::finish(std::unique_lock<std::mutex>& lk, uint32_t result) {
    if (lk.owns_lock()) {
        lk.unlock();
    }
    return finish(result);
}

Library* Call::library(std::unique_lock<std::mutex>& lk, vo_reader_handle h) {
    auto it = state().libs.find(h);
    if (it != state().libs.end()) {
        return &it->second;
    }
    result_ = misuse(lk, VO_READER_E_INVALID_HANDLE, "unknown library handle " + hex64(h));
    return nullptr;
}

uint32_t Call::misuse(std::unique_lock<std::mutex>& lk, uint32_t code, const std::string& what) {
    if (lk.owns_lock()) {
        lk.unlock();
    }
    return misuse(code, what);
}

uint32_t Call::misuse(uint32_t code, const std::string& what) {
    {
        std::lock_guard<std::mutex> lk(state().m);
        note_misuse(state(), std::string("NBioAPI_") + kFnNames[fn_] + ": " + what);
    }
    return finish(code);
}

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

} // namespace vo_reader_sim_internal
