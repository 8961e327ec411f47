#include "zvn/zvn_log.h"

// Names and texts longer than their buffers are cut at the buffer's size on purpose.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/sync.h"
#include "platform/text.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <vector>

namespace {

// Output buffer over an open file; writes reach the file on sync (every line
// end flushes).
class FileBuf : public std::streambuf {
public:
    FileBuf() { setp(nullptr, nullptr); }
    ~FileBuf() override { close(); }

    void attach(platform::File file) {
        close();
        file_ = std::move(file);
        position_ = 0;
        setp(buf_, buf_ + sizeof(buf_));
    }
    void close() {
        if (file_.is_open()) {
            drain();
            file_.close();
        }
        setp(nullptr, nullptr);
    }
    bool is_open() const { return file_.is_open(); }
    uint64_t position() const { return position_ + static_cast<uint64_t>(pptr() - pbase()); }

protected:
    int overflow(int c) override {
        if (!file_.is_open() || drain() != 0)
            return traits_type::eof();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
            return c;
        }
        return 0;
    }
    int sync() override { return file_.is_open() ? drain() : 0; }

private:
    int drain() {
        uint32_t error = 0;
        const size_t written = file_.write(pbase(), static_cast<size_t>(pptr() - pbase()), &error);
        position_ += written;
        setp(buf_, buf_ + sizeof(buf_));
        return error == 0 ? 0 : -1;
    }

    platform::File file_;
    uint64_t position_ = 0;
    char buf_[4096];
};

// Unless zvn_log_init says otherwise, a file is closed and the next one opened
// once it holds kDefaultMaxBytes, and a process keeps its last kDefaultMaxFiles
// files: whatever it is made to log, its files take at most about their product.
constexpr int kDefaultMaxBytes = 8 * 1024 * 1024;
constexpr int kDefaultMaxFiles = 8;
// A report repeated without end has its count written at least this often.
constexpr uint64_t kRepeatPeriodMs = 30 * 1000;

struct LogState {
    std::atomic<bool> enabled{true};
    std::atomic<bool> fileMode{true};
    bool dated = true;
    std::atomic<int> levelMask{0x0F};
    char baseName[256] = "log_";
    char fileName[256] = "log_";
    bool opened = false;
    zvn_log_callback_t lineCallback = nullptr;
    int maxFiles = kDefaultMaxFiles;
    int maxBytes = kDefaultMaxBytes;
    char host[80] = {};
    uint16_t port = 0;
    char localHost[80] = {};
    platform::RwLock lock;
    FileBuf fileBuf;
    std::ostream file{&fileBuf};
    std::ostringstream lineBuffer;
    std::list<std::string> datedFiles;
    // The last report written to the file (its level, tag, number and the
    // text that tells it from others), and how many identical ones followed
    // it unwritten since repeatedSince.
    struct Report_s {
        bool valid = false;
        int level = 0;
        std::string tag;
        int number = 0;
        std::string text;
    } last;
    uint64_t repeated = 0;
    uint64_t repeatedSince = 0;
};

void write_repeat_count(LogState& L);

// Built on first use and never destroyed: objects destroyed at exit may still
// write lines. Each line is flushed when it ends, so nothing is lost at exit.
LogState& log_state() {
    static LogState* state = [] {
        auto* fresh = new LogState();
        // The count of a report repeated up to the end is not lost. A line that
        // another thread is writing as the process ends is left to it.
        std::atexit([] {
            LogState& L = log_state();
            if (L.lock.try_lock()) {
                write_repeat_count(L);
                L.lock.unlock();
            }
        });
        return fresh;
    }();
    return *state;
}

// What the library logs (requests refused, peers' texts) is the service user's alone.
constexpr unsigned kLogFileMode = 0600;

// Makes fileName from baseName (and clears dated for a fixed name). suffix > 0
// gives the next free dated name: log_YYMMDD_HHMMSS_<suffix>.txt.
void make_file_name(LogState& L, const char* stamp, int suffix) {
    if (L.baseName[0] == '*') {
        L.dated = false;
        snprintf(L.fileName, sizeof(L.fileName), "%s", L.baseName + 1);
        return;
    }
    L.dated = true;
    if (suffix > 0)
        snprintf(L.fileName, sizeof(L.fileName), "%s%s_%d.txt", L.baseName, stamp, suffix);
    else
        snprintf(L.fileName, sizeof(L.fileName), "%s%s.txt", L.baseName, stamp);
}

// Opens a new dated file: the name of this second, or the next free one, so that
// two processes started in the same second never truncate each other's file.
platform::File open_dated(LogState& L) {
    char stamp[32];
    zvn_log_date_text(stamp, sizeof(stamp));
    platform::File file;
    for (int suffix = 0; suffix < 1000; ++suffix) {
        make_file_name(L, stamp, suffix);
        if (file.create(L.fileName, platform::File::Create::New, kLogFileMode) !=
            platform::kErrAlreadyExists)
            break;
    }
    return file;
}

platform::File open_fixed(LogState& L) {
    platform::File file;
    file.create(L.fileName, platform::File::Create::Truncate, kLogFileMode);
    return file;
}

void attach(LogState& L, platform::File file) {
    L.file.clear();
    if (file.is_open())
        L.fileBuf.attach(std::move(file));
}

// The fixed-name file goes aside as <name>.bak, replacing an older one.
void keep_as_bak(const char* name) {
    const std::string bak = std::string(name) + ".bak";
    platform::remove_file(bak);
    platform::rename_file(name, bak);
}

// Opens the file once (the caller holds the log lock).
void log_open(LogState& L) {
    if (L.opened)
        return;
    if (L.baseName[0] == '*') {
        make_file_name(L, "", 0);
        if (zvn_file_exists(L.fileName, 0) == 0)
            keep_as_bak(L.fileName);
        attach(L, open_fixed(L));
    } else {
        attach(L, open_dated(L));
    }
    if (L.fileBuf.is_open()) {
        L.opened = true;
        if (L.dated)
            L.datedFiles.push_front(L.fileName);
    } else {
        L.enabled = false;
    }
}

// In file mode: opens the file when needed; true when the file is open. In
// callback mode: always true.
bool ready_to_write(LogState& L) {
    if (!L.fileMode)
        return true;
    log_open(L);
    return L.fileBuf.is_open();
}

void trim_files(LogState& L) {
    if (L.maxFiles <= 0)
        return; // keep every file, the current one included
    while (L.datedFiles.size() > static_cast<size_t>(L.maxFiles)) {
        std::string name = L.datedFiles.back();
        L.datedFiles.pop_back();
        platform::remove_file(name);
        if (L.fileBuf.is_open())
            L.file << "*** removeu " << name << '\n' << std::flush;
    }
}

void rotate_fixed(LogState& L) {
    L.file << "{END LOG}" << '\n' << std::flush;
    L.fileBuf.close();
    keep_as_bak(L.fileName);
    attach(L, open_fixed(L));
    if (L.fileBuf.is_open())
        L.file << "*** continuando log do arquivo " << L.fileName << '\n' << std::flush;
}

// The next file gets the name of this second, or the next free one: no wait
// for a new second, which would hold every thread that logs.
void rotate_dated(LogState& L) {
    std::string old = L.fileName;
    L.file << "{END LOG}" << '\n' << std::flush;
    L.fileBuf.close();
    attach(L, open_dated(L));
    if (L.fileBuf.is_open()) {
        L.datedFiles.push_front(L.fileName);
        L.file << "*** continuando log do arquivo " << old << '\n' << std::flush;
    }
    trim_files(L);
}

void remove_old_files(LogState& L) {
    if (L.baseName[0] == '*')
        return;
    std::list<std::string> suffixed;
    zvn_list_directory((std::string(L.baseName) + "??????_??????.txt").c_str(), L.datedFiles);
    zvn_list_directory((std::string(L.baseName) + "??????_??????_*.txt").c_str(), suffixed);
    L.datedFiles.splice(L.datedFiles.end(), suffixed);
    L.datedFiles.sort([](const std::string& a, const std::string& b) { return a > b; });
    if (L.maxFiles <= 0)
        return;
    while (L.datedFiles.size() >= static_cast<size_t>(L.maxFiles)) {
        std::string name = L.datedFiles.back();
        L.datedFiles.pop_back();
        platform::remove_file(name);
    }
}

template <class T> std::ostream& insert(std::ostream& s, const T& value) {
    if (ready_to_write(log_state()))
        s << value;
    return s;
}

void vline(int level, int number, const char* fmt, va_list ap) {
    char text[511];
    vsnprintf(text, sizeof(text), fmt, ap); // at most 510 characters
    // One line, whatever texts of requests the format was given.
    zvn_log_line(level, "LOG", number, platform::log_safe_text(text).c_str());
}

} // namespace

std::ostream& zvn_log_stream() {
    LogState& L = log_state();
    if (L.fileMode)
        return L.file;
    return L.lineBuffer;
}

std::ostream& zvn_log_begin(std::ostream& s) {
    LogState& L = log_state();
    L.lock.lock();
    if (!L.fileMode) {
        L.lineBuffer.str(std::string());
        L.lineBuffer.clear();
    }
    return s;
}

std::ostream& zvn_log_end(std::ostream& s) {
    LogState& L = log_state();
    if (L.fileMode) {
        if (L.maxBytes != 0 && L.fileBuf.is_open() &&
            L.fileBuf.position() >= static_cast<uint64_t>(L.maxBytes)) {
            if (L.dated)
                rotate_dated(L);
            else
                rotate_fixed(L);
        }
    } else if (L.lineCallback) {
        std::string line = L.lineBuffer.str();
        L.lineCallback(line.c_str(), static_cast<unsigned>(line.size()));
    }
    L.lock.unlock();
    return s;
}

std::ostream& zvn_log_prefix(std::ostream& s) {
    if (!ready_to_write(log_state()))
        return s;
    char stamp[32];
    char tid[16];
    snprintf(tid, sizeof(tid), "%04X", platform::thread_id());
    tid[4] = '\0'; // the first four characters only
    s << zvn_log_date_text(stamp, sizeof(stamp)) << ' ' << tid << ' ';
    return s;
}

std::ostream& zvn_log_date_prefix(std::ostream& s) {
    if (!ready_to_write(log_state()))
        return s;
    char stamp[32];
    s << zvn_log_date_text(stamp, sizeof(stamp)) << ' ';
    return s;
}

std::ostream& zvn_log_cstr(std::ostream& s, const char* value) {
    return insert(s, value ? value : "(null)");
}
std::ostream& zvn_log_string(std::ostream& s, const std::string& value) {
    return insert(s, value);
}
std::ostream& zvn_log_char(std::ostream& s, char value) {
    return insert(s, value);
}
std::ostream& zvn_log_short(std::ostream& s, short value) {
    return insert(s, value);
}
std::ostream& zvn_log_ushort(std::ostream& s, unsigned short value) {
    return insert(s, value);
}
std::ostream& zvn_log_int(std::ostream& s, int value) {
    return insert(s, value);
}
std::ostream& zvn_log_uint(std::ostream& s, unsigned value) {
    return insert(s, value);
}
std::ostream& zvn_log_long(std::ostream& s, long value) {
    return insert(s, value);
}
std::ostream& zvn_log_ulong(std::ostream& s, unsigned long value) {
    return insert(s, value);
}
std::ostream& zvn_log_ll(std::ostream& s, long long value) {
    return insert(s, value);
}
std::ostream& zvn_log_ull(std::ostream& s, unsigned long long value) {
    return insert(s, value);
}
std::ostream& zvn_log_float(std::ostream& s, float value) {
    return insert(s, value);
}
std::ostream& zvn_log_double(std::ostream& s, double value) {
    return insert(s, value);
}
std::ostream& zvn_log_ptr(std::ostream& s, const void* value) {
    return insert(s, value);
}

std::ostream& zvn_log_setw(std::ostream& s, int width) {
    s.width(width);
    return s;
}
std::ostream& zvn_log_setfill(std::ostream& s, char fill) {
    s.fill(fill);
    return s;
}
std::ostream& zvn_log_apply(std::ostream& s, zvn_log_manipulator_t manipulator) {
    return manipulator ? manipulator(s) : s;
}

std::ostream& zvn_log_endl(std::ostream& s) {
    if (ready_to_write(log_state()))
        s << '\n' << std::flush;
    return s;
}
std::ostream& zvn_log_flush(std::ostream& s) {
    LogState& L = log_state();
    if (L.fileMode)
        s << std::flush;
    else
        s << '\n';
    return s;
}
std::ostream& zvn_log_hex(std::ostream& s) {
    return s << std::hex;
}
std::ostream& zvn_log_dec(std::ostream& s) {
    return s << std::dec;
}
std::ostream& zvn_log_left(std::ostream& s) {
    return s << std::left;
}
std::ostream& zvn_log_right(std::ostream& s) {
    return s << std::right;
}
std::ostream& zvn_log_internal(std::ostream& s) {
    return s << std::internal;
}

void zvn_log_init(int levelMask, bool fileMode, zvn_log_callback_t lineCallback, int maxFiles,
                  int maxBytes) {
    LogState& L = log_state();
    platform::RwLock& lock = L.lock;
    lock.lock();
    L.fileMode = fileMode;
    L.maxFiles = maxFiles;
    L.maxBytes = maxBytes;
    if (fileMode)
        remove_old_files(L);
    else
        L.lineCallback = lineCallback;
    L.levelMask = levelMask;
    lock.unlock();
}

void zvn_log_set_base_name(const char* name) {
    LogState& L = log_state();
    L.lock.lock();
    snprintf(L.baseName, sizeof(L.baseName), "%s", name ? name : "");
    L.lock.unlock();
}

void zvn_log_set_host(const char* host, unsigned port) {
    LogState& L = log_state();
    L.lock.lock();
    snprintf(L.host, sizeof(L.host), "%s", host ? host : "");
    L.port = static_cast<uint16_t>(port);
    zvn_local_host_name(L.localHost, sizeof(L.localHost));
    L.lock.unlock();
}

bool zvn_log_ready() {
    LogState& L = log_state();
    if (!L.fileMode)
        return true;
    L.lock.lock_shared();
    bool open = L.fileBuf.is_open();
    L.lock.unlock_shared();
    return open;
}

bool zvn_log_is_open() {
    return zvn_log_ready();
}

const char* zvn_log_file_name() {
    return log_state().fileName;
}

bool zvn_log_wants(int level) {
    LogState& L = log_state();
    return L.enabled && (L.levelMask & level) != 0;
}

char zvn_log_letter(int level) {
    switch (level) {
    case ZVN_LOG_E:
        return 'E';
    case ZVN_LOG_W:
        return 'W';
    case ZVN_LOG_N:
        return 'N';
    case ZVN_LOG_I:
        return 'I';
    case ZVN_LOG_D:
        return 'D';
    case ZVN_LOG_H:
        return 'H';
    case ZVN_LOG_P:
        return 'P';
    default:
        return '?';
    }
}

namespace {

// The standard composition of one line, between zvn_log_begin and zvn_log_end.
void compose_line(std::ostream& s, int level, const char* tag, int number, const char* text) {
    zvn_log_prefix(s);
    zvn_log_cstr(s, tag);
    zvn_log_setw(s, 4);
    zvn_log_setfill(s, '0');
    zvn_log_int(s, number);
    zvn_log_cstr(s, " ");
    zvn_log_char(s, zvn_log_letter(level));
    zvn_log_cstr(s, " ");
    zvn_log_cstr(s, text);
    zvn_log_apply(s, zvn_log_endl);
}

// Whether the report repeats the last one written (the caller holds the lock).
bool repeats_last(const LogState& L, int level, const char* tag, int number,
                  std::string_view text) {
    return L.last.valid && L.last.level == level && L.last.number == number && L.last.tag == tag &&
           L.last.text == text;
}

void write_repeat_count(LogState& L) {
    if (L.repeated == 0)
        return;
    char text[64];
    snprintf(text, sizeof(text), "last message repeated %llu times",
             static_cast<unsigned long long>(L.repeated));
    L.repeated = 0;
    compose_line(L.file, L.last.level, L.last.tag.c_str(), L.last.number, text);
}

} // namespace

void zvn_log_line(int level, const char* tag, int number, const char* text, size_t sameFrom) {
    if (!zvn_log_wants(level))
        return;
    LogState& L = log_state();
    std::ostream& s = zvn_log_stream();
    zvn_log_begin(s);
    if (L.fileMode) {
        // In the file, a report identical to the last one is counted instead:
        // the count is written before the next other report, or once the
        // repeats have gone on for a period.
        if (tag == nullptr)
            tag = "";
        const char* body = text ? text : "";
        const size_t size = strlen(body);
        const std::string_view same(body + std::min(sameFrom, size),
                                    size - std::min(sameFrom, size));
        if (repeats_last(L, level, tag, number, same)) {
            const uint64_t now = platform::monotonic_ms();
            if (L.repeated++ == 0)
                L.repeatedSince = now;
            if (now - L.repeatedSince >= kRepeatPeriodMs)
                write_repeat_count(L);
            zvn_log_end(s);
            return;
        }
        write_repeat_count(L);
        L.last.valid = true;
        L.last.level = level;
        L.last.tag = tag;
        L.last.number = number;
        L.last.text.assign(same);
    }
    compose_line(s, level, tag, number, text);
    zvn_log_end(s);
}

std::string zvn_log_excerpt(const char* data, size_t size, size_t limit) {
    static const char kHex[] = "0123456789ABCDEF";
    const size_t shown = data == nullptr ? 0 : std::min(size, limit);
    std::string out;
    out.reserve(shown + 8);
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (shown < size)
        out += "...";
    return out;
}

void zvn_log_info(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vline(ZVN_LOG_I, __LINE__, fmt, ap);
    va_end(ap);
}

void zvn_log_printf(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    switch (level) {
    case ZVN_LOG_E:
        vline(level, __LINE__, fmt, ap);
        break;
    case ZVN_LOG_W:
        vline(level, __LINE__, fmt, ap);
        break;
    case ZVN_LOG_N:
        vline(level, __LINE__, fmt, ap);
        break;
    case ZVN_LOG_I:
        vline(level, __LINE__, fmt, ap);
        break;
    case ZVN_LOG_D:
        vline(level, __LINE__, fmt, ap);
        break;
    case ZVN_LOG_H:
        vline(level, __LINE__, fmt, ap);
        break;
    case ZVN_LOG_P:
        vline(level, __LINE__, fmt, ap);
        break;
    default:
        if (level & ZVN_LOG_I)
            vline(ZVN_LOG_I, __LINE__, fmt, ap);
        break;
    }
    va_end(ap);
}

char* zvn_log_date_text(char* out, size_t size) {
    platform::LocalTime t = platform::local_time_now();
    snprintf(out, size, "%02d%02d%02d_%02d%02d%02d", (t.year - 2000) % 100, t.month, t.day, t.hour,
             t.minute, t.second);
    return out;
}

int zvn_local_time(const time_t* t, tm* out) {
    return ::localtime_r(t, out) ? 0 : EINVAL;
}

int zvn_file_exists(const char* path, int mode) {
    return path != nullptr && platform::file_accessible(path, mode) ? 0 : -1;
}

void zvn_sleep(DWORD ms) {
    platform::sleep_ms(ms);
}

int zvn_list_directory(const char* pattern, std::list<std::string>& names) {
    names.clear();
    std::string p = pattern ? pattern : "";
    size_t slash = p.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string mask = slash == std::string::npos ? p : p.substr(slash + 1);
    std::vector<platform::FolderEntry> entries;
    if (!platform::list_folder(dir, &entries))
        return -1;
    for (const platform::FolderEntry& e : entries)
        if (platform::name_matches(mask, e.name))
            names.push_back(e.name);
    return names.empty() ? -1 : 1;
}

void zvn_local_host_name(char* out, int size) {
    if (!out || size <= 0)
        return;
    memset(out, 0, static_cast<size_t>(size));
    const std::string name = platform::local_host_name();
    snprintf(out, static_cast<size_t>(size), "%s", name.empty() ? "unknown" : name.c_str());
}
