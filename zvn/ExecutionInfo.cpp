/*
 * Collects diagnostic entries in a record and turns them into one log block, and separately prints
 * single error lines to standard error. An add formats and escapes its text at once and stores it
 * with a clock reading; flush later joins the pending entries under a head of time, module name
 * and process/thread ids, keeps the result in text, and hands it to the log. Codes, entries and
 * pendingSize are shared between the two without a lock, so one record must not be used by two
 * threads at once.
 */
#include "zvn/ExecutionInfo.h"

// Texts longer than their buffers are cut at the buffer's size on purpose.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

#include "zvn/zvn_log.h"

#include "platform/errors.h"
#include "platform/os.h"
#include "platform/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

// Cuts the directories, then the last extension: "src/a.b.cpp" gives "a.b". A name whose only dot
// comes first, such as ".conf", stays whole, and null gives an empty string.
std::string zvn_source_name(const char* path) {
    std::string p = path ? path : "";
    size_t sep = p.find_last_of("/\\");
    if (sep != std::string::npos)
        p.erase(0, sep + 1);
    size_t dot = p.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        p.erase(dot);
    return p;
}

ExecutionInfo::MESSAGE::MESSAGE() : clock(platform::monotonic_ms()) {
    memset(text, 0, sizeof(text));
}

ExecutionInfo::MESSAGE::~MESSAGE() = default;

ExecutionInfo::ExecutionInfo() = default;

ExecutionInfo::~ExecutionInfo() {
    flush();
}

ExecutionInfo& ExecutionInfo::operator=(const ExecutionInfo& other) {
    if (this == &other)
        return *this;
    conCode = other.conCode;
    retCode = other.retCode;
    if (other.text) {
        // One byte more than length, which does not count the NUL. allocOutput also zeroes length,
        // so length has to be set after this call.
        allocOutput(other.length + 1);
        memcpy(text.get(), other.text.get(), other.length);
        text[other.length] = '\0';
        length = other.length;
    } else {
        text.reset();
        length = 0;
    }
    return *this;
}

int ExecutionInfo::add(bool flushNow, const char* sourcePath, int line, int conCode_, int retCode_,
                       const char* rawData, size_t rawSize, const char* fmt, ...) {
    char message[8196];
    memset(message, 0, sizeof(message));
    va_list ap;
    va_start(ap, fmt);
    // A null fmt leaves the zero-filled buffer as an empty message; the entry is still added.
    if (fmt)
        vsnprintf(message, sizeof(message), fmt, ap);
    va_end(ap);

    conCode = conCode_;
    retCode = retCode_;
    moduleName();
    // Texts of requests and peers reach the log through the message and the raw
    // data: their control characters are escaped, so that an entry never
    // starts a line of its own.
    const std::string safe = platform::log_safe_text(message);

    auto entry = std::make_unique<MESSAGE>();
    const char* source = baseName(sourcePath ? sourcePath : "");
    // Codes are printed only when one of them is not 0. retCode goes out unsigned, so -1 reads
    // 4294967295.
    if (conCode_ == 0 && retCode_ == 0)
        snprintf(entry->text, sizeof(entry->text), "[%s:%d], %s", source, line, safe.c_str());
    else
        snprintf(entry->text, sizeof(entry->text), "[%s:%d], conCode: %d, retCode: %u, message: %s",
                 source, line, conCode_, static_cast<unsigned>(retCode_), safe.c_str());
    pendingSize += strlen(entry->text) + 7;

    if (rawSize > 0) {
        // Printed as a C string, never past the raw data's own size.
        const size_t shown = rawData ? strnlen(rawData, rawSize) : 0;
        const std::string data =
            platform::log_safe_text(std::string_view(rawData ? rawData : "", shown));
        // The 64 spare bytes hold the fixed text (27 characters), a size of up to 20 digits and
        // the NUL, 48 in all. A longer label needs this sum checked again.
        entry->rawSize = data.size() + 64;
        entry->rawText = std::make_unique<char[]>(entry->rawSize);
        // The size shown is the caller's rawSize, not the printed length: 10 bytes starting "abc"
        // and a NUL give size 10 and data "abc".
        snprintf(entry->rawText.get(), entry->rawSize, ", rawdata: size: %llu, data: \"%s\"",
                 static_cast<unsigned long long>(rawSize), data.c_str());
        pendingSize += strlen(entry->rawText.get());
    }

    entries.push_back(std::move(entry));
    if (flushNow)
        flush();
    return 0;
}

void ExecutionInfo::flush() {
    // With nothing pending, text and length keep the last block, and the destructor after a
    // flushing add writes nothing twice.
    if (entries.empty())
        return;

    std::string block;
    // Only an estimate to avoid regrowth; the string still grows if the block is longer.
    block.reserve(pendingSize + 100 * entries.size() + 256);
    char date[64];
    char header[512];
    snprintf(header, sizeof(header), "%s, ", dateTimeText(date, sizeof(date)));
    block += header;
    block += moduleName();
    snprintf(header, sizeof(header), "(%li/%li),\n", static_cast<long>(platform::process_id()),
             static_cast<long>(platform::thread_id()));
    block += header;
    // The head carries the time and the thread: two blocks that differ in
    // nothing else are the same report for the log.
    const size_t headLength = block.size();

    const uint64_t first = entries.front()->clock;
    for (const auto& entry : entries) {
        char elapsed[32];
        // Times count from the first entry: clocks 1200 and 1500 show 0 and 300. The test keeps
        // the unsigned subtraction from wrapping.
        uint64_t ms = entry->clock >= first ? entry->clock - first : 0;
        snprintf(elapsed, sizeof(elapsed), "%8dms ", static_cast<int>(ms));
        block += elapsed;
        block += entry->text;
        block += '\n';
        if (entry->rawText) {
            block += entry->rawText.get();
            block += '\n';
        }
    }
    entries.clear();
    pendingSize = 0;

    allocOutput(block.size() + 1);
    memcpy(text.get(), block.c_str(), block.size() + 1);
    length = block.size();

    // The codes are those of the latest add, so the last entry alone decides the level of the
    // whole block.
    if (conCode != 0)
        zvn_log_line(ZVN_LOG_E, "LOG", __LINE__, text.get(), headLength);
    else
        zvn_log_line(ZVN_LOG_I, "LOG", __LINE__, text.get(), headLength);
}

void ExecutionInfo::allocOutput(size_t size) {
    // At least one byte, so that the terminator below has room even for size 0.
    text = std::make_unique<char[]>(size > 0 ? size : 1);
    text[0] = '\0';
    length = 0;
}

char* ExecutionInfo::dateTimeText(char* out, size_t size, time_t t) {
    int year, month, day, hour, minute, second, weekday;
    if (t == 0) {
        platform::LocalTime now = platform::local_time_now();
        year = now.year;
        month = now.month;
        day = now.day;
        hour = now.hour;
        minute = now.minute;
        second = now.second;
        weekday = now.weekday;
    } else {
        tm lt{};
        zvn_local_time(&t, &lt);
        // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
        year = lt.tm_year + 1900;
        month = lt.tm_mon + 1;
        day = lt.tm_mday;
        hour = lt.tm_hour;
        minute = lt.tm_min;
        second = lt.tm_sec;
        weekday = lt.tm_wday;
    }
    snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d, %s", year, month, day, hour, minute, second,
             platform::weekday_name(weekday));
    return out;
}

const char* ExecutionInfo::baseName(const char* path) {
    if (!path)
        return "";
    const char* base = path;
    // The scan starts at the second character, so "/tool" comes back whole while "/bin/tool" gives
    // "tool". The result points into path and lives only as long as it does.
    for (const char* p = path + (path[0] ? 1 : 0); *p; ++p) {
        if (*p == '\\' || *p == '/')
            base = p + 1;
    }
    return base;
}

const std::string& ExecutionInfo::moduleName() {
    static const std::string name = [] {
        std::string path = platform::executable_path();
        if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".exe") == 0)
            path.erase(path.size() - 4);
        // Copied into a string because baseName points into the local path, which ends with the
        // lambda.
        return std::string(baseName(path.c_str()));
    }();
    return name;
}

void zvn_format_system_error(DWORD code, char* out, size_t size) {
    std::string text = platform::system_error_text(code);
    snprintf(out, size, "(ERROR = %d) %s.", static_cast<int>(code), text.c_str());
}

void zvn_print_error(int code, const char* sourcePath, int line, const char* message) {
    char now[64];
    time_t t = time(nullptr);
    if (!ctime_r(&t, now))
        now[0] = '\0';
    // ctime_r ends its text with a newline, which would split the report in two.
    size_t n = strlen(now);
    if (n > 0 && now[n - 1] == '\n')
        now[n - 1] = '\0';
    const char* source = sourcePath ? sourcePath : "";

    // Code 0 without a message falls through and prints the system's text for 0.
    if (code == 0 && message) {
        fprintf(stderr, "%s, %s. [%s:%d]\n", now, message, source, line);
        return;
    }
    char system[512];
    zvn_format_system_error(static_cast<DWORD>(code), system, sizeof(system));
    if (message)
        fprintf(stderr, "%s, %s. %s; [%s:%d]\n", now, system, message, source, line);
    else
        fprintf(stderr, "%s, %s [%s:%d]\n", now, system, source, line);
}

void zvn_print_errorv(int code, const char* sourcePath, int line, const char* fmt, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, args);
    zvn_print_error(code, sourcePath, line, text);
}

void zvn_print_errorf(int code, const char* sourcePath, int line, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zvn_print_errorv(code, sourcePath, line, fmt, args);
    va_end(args);
}
