#include "sources/common/Util.h"

#include "platform/eventlog.h"
#include "platform/os.h"
#include "platform/registry.h"
#include "platform/state_root.h"
#include "platform/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_name_mutex;
std::string g_service_name;

// Records are written and read under this lock, so a record is never seen
// half written, whichever threads share it.
std::mutex g_status_mutex;

const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\services\\eventlog\\Application\\";

// The text of a format and its arguments; an empty text without a format.
// Longer texts are cut at the limit.
void formatMessage(char* out, size_t size, const char* format, va_list args) {
    out[0] = '\0';
    if (format)
        std::vsnprintf(out, size, format, args);
}

// Fills a record with a report: its codes and its line.
void storeStatus(Exec_Status_s* status, int comCode, int retCode,
                 const char (&text)[sizeof(Exec_Status_s::message)]) {
    std::lock_guard<std::mutex> g(g_status_mutex);
    status->comCode = comCode;
    status->retCode = retCode;
    std::memcpy(status->message, text, sizeof text);
    status->length = static_cast<int64_t>(std::strlen(status->message));
}

// The event type and id of a report, and whether the return code follows the
// line as a second string: comCode 0 is information whatever the retCode.
struct EventKind {
    platform::EventType type;
    uint32_t id;
    bool twoStrings;
};

EventKind eventKind(int comCode, int retCode) {
    if (comCode == 0)
        return {platform::EventType::Information, kEventIdInformation, false};
    if (retCode == 0)
        return {platform::EventType::Warning, kEventIdWarning, false};
    switch (comCode) {
    case 1:
        return {platform::EventType::Error, kEventIdErrorParameters, true};
    case 2:
        return {platform::EventType::Error, kEventIdErrorSystem, true};
    case 3:
        return {platform::EventType::Error, kEventIdErrorCommunication, true};
    case 4:
        return {platform::EventType::Error, kEventIdErrorOther4, true};
    default:
        return {platform::EventType::Error, kEventIdErrorUnknown, true};
    }
}

} // namespace

void setServiceName(const char* name) {
    std::lock_guard<std::mutex> g(g_name_mutex);
    g_service_name = name ? name : "";
}

// A copy taken under the lock, for use while another thread might set the name.
static std::string serviceNameCopy() {
    std::lock_guard<std::mutex> g(g_name_mutex);
    return g_service_name;
}

const char* serviceName() {
    std::lock_guard<std::mutex> g(g_name_mutex);
    // The name is set once at start-up; its buffer stays valid until the next set.
    return g_service_name.c_str();
}

Exec_Status_s* processExecStatus() {
    static Exec_Status_s status{};
    return &status;
}

char* formatTimestamp(char* buffer, size_t size) {
    if (!buffer || size == 0)
        return buffer;
    buffer[0] = '\0';
    platform::LocalTime t = platform::local_time_now();
    int n = std::snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d, %3s", t.year, t.month,
                          t.day, t.hour, t.minute, t.second, platform::weekday_name(t.weekday));
    if (n < 0)
        buffer[0] = '\0';
    return buffer;
}

const char* getFileName(const char* path) {
    if (!path)
        return path;
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/')
            name = p + 1;
    return name;
}

bool isIntegerText(const char* text) {
    if (!text)
        return false;
    for (const char* p = text; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '+' || *p == '-'))
            return false;
    return true;
}

void resetExecStatus(Exec_Status_s* status) {
    if (!status)
        return;
    std::lock_guard<std::mutex> g(g_status_mutex);
    status->comCode = 0;
    status->retCode = 0;
    status->length = 0;
    status->message[0] = '\0';
}

void setExecStatus(Exec_Status_s* status, int comCode, int retCode, const char* format, ...) {
    if (!status)
        return;
    char message[1024];
    va_list args;
    va_start(args, format);
    formatMessage(message, sizeof message, format, args);
    va_end(args);
    char timestamp[128];
    formatTimestamp(timestamp, sizeof timestamp);
    char text[1024];
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    std::snprintf(text, sizeof text, "%s, %s, %s", timestamp, "vantrel_orvask_nitgen", message);
#pragma GCC diagnostic pop
    storeStatus(status, comCode, retCode, text);
}

Exec_Status_s copyExecStatus(const Exec_Status_s* status) {
    Exec_Status_s copy{};
    if (status) {
        std::lock_guard<std::mutex> g(g_status_mutex);
        copy = *status;
    }
    return copy;
}

void logEvent(Exec_Status_s* status, const char* source, int line, int comCode, int retCode,
              const void* data, int dataSize, const char* format, ...) {
    const EventKind kind = eventKind(comCode, retCode);

    char ret_text[64];
    std::snprintf(ret_text, sizeof ret_text, "return code : %d", retCode);

    char message[1024];
    va_list args;
    va_start(args, format);
    formatMessage(message, sizeof message, format, args);
    va_end(args);

    char timestamp[128];
    formatTimestamp(timestamp, sizeof timestamp);
    std::string name = serviceNameCopy();
    const char* file = getFileName(source ? source : "");
    unsigned pid = platform::process_id();

    // The message may carry texts of a request or a peer: its control
    // characters are escaped, so that it stays one line of every log, and it is
    // made valid UTF-8, since the line is also answered in JSON.
    const std::string safe = platform::log_safe_text(message);
    char composed[4 * sizeof message + 512];
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    if (comCode == 0 && retCode == 0)
        std::snprintf(composed, sizeof composed, "%s, %s(%d), [%s:%d], %s", timestamp, name.c_str(),
                      static_cast<int>(pid), file, line, safe.c_str());
    else
        std::snprintf(composed, sizeof composed,
                      "%s, %s(%d), [%s:%d], comCode: %d, retCode: %d, message: %s", timestamp,
                      name.c_str(), static_cast<int>(pid), file, line, comCode, retCode,
                      safe.c_str());
#pragma GCC diagnostic pop
    // Longer lines are cut at the limit, never inside a character.
    std::string cut = platform::valid_utf8(composed);
    char text[1024];
    platform::cut_utf8(cut, sizeof text - 1);
    std::memcpy(text, cut.c_str(), cut.size() + 1);
    std::memset(text + cut.size() + 1, 0, sizeof text - cut.size() - 1);

    if (status)
        storeStatus(status, comCode, retCode, text);

    // Without a source name no event can be written; the record holds the report.
    if (name.empty())
        return;
    std::vector<std::string> strings{text};
    if (kind.twoStrings)
        strings.emplace_back(ret_text);
    platform::report_event(name, kind.type, static_cast<uint16_t>(comCode), kind.id, strings, data,
                           data && dataSize > 0 ? static_cast<size_t>(dataSize) : 0);
}

// A registry call that failed: reported with its result (comCode 1); false.
static bool registryFailure(Exec_Status_s* status, int line, uint32_t result, const char* text) {
    logEvent(status, __FILE__, line, 1, static_cast<int>(result), nullptr, 0, "%s", text);
    return false;
}

bool installEventLogSource(Exec_Status_s* status) {
    platform::RegKey app;
    uint32_t r = platform::reg_open_key(platform::reg_local_machine(), kEventLogKey, &app);
    if (status)
        status->retCode = static_cast<int32_t>(r);
    if (r != 0)
        return registryFailure(status, __LINE__, r, "error opening registry event log key");
    const std::string name = serviceNameCopy();
    platform::RegKey source;
    r = platform::reg_open_key(app, name, &source);
    if (r == 2) {
        r = platform::reg_create_key(app, name, &source);
        if (r != 0)
            return registryFailure(status, __LINE__, r,
                                   "error creating application key on registry");
    } else if (r != 0) {
        return registryFailure(status, __LINE__, r, "error opening application key on registry");
    }
    r = platform::reg_set_dword(source, "TypesSupported", 31);
    if (r != 0)
        return registryFailure(status, __LINE__, r,
                               "error creating value TypesSupported on registry");
    std::string message_file = platform::executable_dir() + "/SvcMsgResTbl.dll";
    r = platform::reg_set_string(source, "EventMessageFile", message_file);
    if (r != 0)
        return registryFailure(status, __LINE__, r,
                               "error creating value EventMessageFile on registry");
    logEvent(status, __FILE__, __LINE__, 0, 0, nullptr, 0,
             "log formatter parameters successfully configured on registry");
    return true;
}

bool removeEventLogSource(Exec_Status_s* status) {
    platform::RegKey app;
    uint32_t r = platform::reg_open_key(platform::reg_local_machine(), kEventLogKey, &app);
    if (r != 0)
        return registryFailure(status, __LINE__, r, "error opening registry event log key");
    r = platform::reg_delete_key(app, serviceNameCopy());
    if (r != 0)
        return registryFailure(status, __LINE__, r, "error deleting application key on registry");
    logEvent(status, __FILE__, __LINE__, 0, 0, nullptr, 0,
             "log formatter parameters successfully removed from registry");
    return true;
}

bool makePrivateFolder(Exec_Status_s* status, const std::string& path) {
    const std::string why = platform::make_private_dir(path);
    if (why.empty())
        return true;
    logEvent(status, __FILE__, __LINE__, 2, -1, nullptr, 0, "error, the folder '%s' is refused, %s",
             path.c_str(), why.c_str());
    return false;
}
