/*
 * Appends event reports to a log file as JSON lines, copies them to syslog and optionally to
 * stderr, and turns such lines back into records. A report's strings are cleaned first, then
 * stored one by one in the JSON record and joined into a single text for the other two outputs.
 * The return value reflects the log file alone. Both readers load raw text and pass it to the same
 * parser. The two output switches are process-wide atomics, so they may change while other threads
 * report.
 */
#include "platform/eventlog.h"

#include "platform/errors.h"
#include "platform/state_root.h"
#include "platform/text.h"

#include <atomic>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <mutex>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<bool> g_console_echo{false};
std::atomic<bool> g_syslog{true};

// Covers the ident check and the syslog call together: otherwise another thread could switch the
// ident in between, and the message would go out under the wrong source.
std::mutex g_syslog_mutex;

std::string now_text() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    ::localtime_r(&ts.tv_sec, &tm);
    char date[64], zone[16];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z", &tm);
    char out[96];
    // Integer division cuts nanoseconds down to milliseconds, padded to three digits: 7999999 ns
    // prints as .007.
    std::snprintf(out, sizeof out, "%s.%03ld%s", date, ts.tv_nsec / 1000000L, zone);
    return out;
}

std::string base64(const void* data, size_t size) {
    if (!data || size == 0)
        return "";
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 4 bytes need 4 * 2 + 1 = 9. The resize below drops the NUL again.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<const unsigned char*>(data), static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::vector<uint8_t> unbase64(const std::string& text) {
    if (text.empty())
        return {};
    std::vector<uint8_t> out(3 * (text.size() / 4) + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // Malformed text gives no bytes, so the record around it is kept with empty data.
    if (n < 0)
        return {};
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (text.size() >= 1 && text[text.size() - 1] == '=')
        --len;
    // Tested separately from the last character, because two '=' mean two bytes too many: "QQ=="
    // decodes to 3 bytes and is cut to 1.
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --len;
    out.resize(len);
    return out;
}

int syslog_priority(EventType type) {
    switch (type) {
    case EventType::Error:
    case EventType::AuditFailure:
        return LOG_ERR;
    case EventType::Warning:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

// The text is passed as an argument of "%s", so a percent sign in a report is printed and not
// taken as a format.
void to_syslog(const std::string& source, EventType type, const std::string& text) {
    // openlog keeps the pointer: the name lives on, past the static destructors
    // (a library may report while it loads, before this file's globals are made).
    static std::string* ident = new std::string;
    std::lock_guard<std::mutex> g(g_syslog_mutex);
    // The log is closed before the name changes, since syslog still points at the old characters,
    // which the assignment may overwrite or free. Repeated reports from one source skip the
    // reopening.
    if (*ident != source) {
        ::closelog();
        *ident = source;
        ::openlog(ident->c_str(), LOG_PID, LOG_USER);
    }
    ::syslog(syslog_priority(type), "%s", text.c_str());
}

} // namespace

const char* event_type_name(EventType type) {
    switch (type) {
    case EventType::Error:
        return "error";
    case EventType::Warning:
        return "warning";
    case EventType::Information:
        return "information";
    case EventType::AuditSuccess:
        return "audit_success";
    case EventType::AuditFailure:
        return "audit_failure";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return "information";
}

void set_event_console_echo(bool on) {
    g_console_echo = on;
}
bool event_console_echo() {
    return g_console_echo;
}
void set_event_syslog(bool on) {
    g_syslog = on;
}

// When there is no state folder the path is empty. Opening it then fails, so report_event returns
// an error but still serves syslog and the console.
std::string event_log_path() {
    const std::string dir = state_dir("eventlog");
    return dir.empty() ? std::string() : dir + "/Application.log";
}

uint32_t report_event(const std::string& source, EventType type, uint16_t category,
                      uint32_t event_id, const std::vector<std::string>& strings, const void* data,
                      size_t data_size) {
    cJSON* rec = cJSON_CreateObject();
    cJSON_AddStringToObject(rec, "time", now_text().c_str());
    cJSON_AddStringToObject(rec, "source", log_safe_text(source).c_str());
    cJSON_AddNumberToObject(rec, "pid", static_cast<double>(::getpid()));
    cJSON_AddStringToObject(rec, "type", event_type_name(type));
    // A double holds every 32-bit integer exactly, so large ids such as 1073741824 survive the
    // round trip.
    cJSON_AddNumberToObject(rec, "id", static_cast<double>(event_id));
    cJSON_AddNumberToObject(rec, "category", static_cast<double>(category));
    cJSON* arr = cJSON_AddArrayToObject(rec, "strings");
    std::string joined;
    for (const auto& raw : strings) {
        // One line each in every copy (syslog and the console print them as
        // they are), and valid UTF-8 in the JSON record.
        const std::string s = log_safe_text(raw);
        cJSON_AddItemToArray(arr, cJSON_CreateString(s.c_str()));
        // Tests the text so far, not the position: "" and "a" join to "a", while "a" and "" join
        // to "a - ".
        if (!joined.empty())
            joined += " - ";
        joined += s;
    }
    cJSON_AddStringToObject(rec, "data", base64(data, data_size).c_str());
    char* printed = cJSON_PrintUnformatted(rec);
    cJSON_Delete(rec);
    std::string line = printed ? printed : "";
    cJSON_free(printed);
    // cJSON escapes line breaks inside strings, so this is the only one in the record and readers
    // can split on it.
    line += '\n';

    uint32_t result = 0;
    int fd = ::open(event_log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        result = to_windows_error(errno, ErrorSite::KernelObject);
    } else {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        ssize_t n;
        // An interrupted write that returns -1 has stored nothing, so sending the whole line again
        // cannot duplicate part of it.
        do {
            n = ::write(fd, line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        // A short write sets no errno, so EIO stands in for it; the rest of the line is not sent.
        if (n != static_cast<ssize_t>(line.size()))
            result = to_windows_error(n < 0 ? errno : EIO, ErrorSite::KernelObject);
        ::close(fd); // releases the lock
    }

    // Runs after the file lock is released, so a slow syslog does not hold up other writers, and
    // also when the file failed.
    if (g_syslog)
        to_syslog(source, type, joined);
    if (g_console_echo) {
        std::string out = joined + "\n";
        ssize_t w = ::write(STDERR_FILENO, out.data(), out.size());
        (void)w;
    }
    return result;
}

namespace {

std::vector<EventRecord> parse_records(const std::string& content) {
    std::vector<EventRecord> out;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        cJSON* rec = cJSON_Parse(line.c_str());
        if (!rec)
            continue;
        EventRecord r;
        // A missing or wrongly typed field becomes empty text, or zero in the lambda below, so it
        // does not discard the record.
        auto text = [&](const char* key) {
            cJSON* item = cJSON_GetObjectItemCaseSensitive(rec, key);
            return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
        };
        auto number = [&](const char* key) {
            cJSON* item = cJSON_GetObjectItemCaseSensitive(rec, key);
            return cJSON_IsNumber(item) ? item->valuedouble : 0.0;
        };
        r.time = text("time");
        r.source = text("source");
        r.pid = static_cast<uint32_t>(number("pid"));
        std::string type = text("type");
        // Inverts event_type_name by trying each type, so the names exist in one place; an unknown
        // name leaves the default, Information.
        for (EventType t : {EventType::Error, EventType::Warning, EventType::Information,
                            EventType::AuditSuccess, EventType::AuditFailure})
            if (type == event_type_name(t))
                r.type = t;
        r.id = static_cast<uint32_t>(number("id"));
        r.category = static_cast<uint16_t>(number("category"));
        cJSON* arr = cJSON_GetObjectItemCaseSensitive(rec, "strings");
        cJSON* s;
        cJSON_ArrayForEach(s, arr) {
            if (cJSON_IsString(s))
                r.strings.emplace_back(s->valuestring);
        }
        r.data = unbase64(text("data"));
        out.push_back(std::move(r));
        // Everything needed was copied into the record, so the tree and its strings can go.
        cJSON_Delete(rec);
    }
    return out;
}

} // namespace

// A file that cannot be read gives the same empty result as a log without records.
std::vector<EventRecord> read_event_log(const std::string& path) {
    std::string content;
    if (!read_whole_file(path.empty() ? event_log_path() : path, &content))
        return {};
    return parse_records(content);
}

uint64_t event_log_end(const std::string& path) {
    struct stat st {};
    if (::stat((path.empty() ? event_log_path() : path).c_str(), &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::vector<EventRecord> read_event_log_from(uint64_t offset, size_t most_bytes,
                                             const std::string& path) {
    const int fd = ::open((path.empty() ? event_log_path() : path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // The full bound is allocated up front, whatever the file's size, so callers should keep
    // most_bytes moderate.
    std::string content(most_bytes, '\0');
    size_t got = 0;
    while (got < most_bytes) {
        const ssize_t n =
            ::pread(fd, content.data() + got, most_bytes - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        // Ends at the end of the file or on a read error; what was read before still gets parsed.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    content.resize(got);
    // A record cut by the bound is not one.
    if (got == most_bytes) {
        // With a bound of 100 and the last line break at index 79, 80 bytes stay. If no line break
        // lies within the bound, nothing is returned, so the bound must exceed the longest record.
        const size_t last = content.rfind('\n');
        content.resize(last == std::string::npos ? 0 : last + 1);
    }
    return parse_records(content);
}

} // namespace platform
