// The library's error carrier, and the one-line error report on standard error.
//
// A caller builds an ExecutionInfo (usually on its stack) and passes it down;
// every layer that meets a failure, or has something to say, adds an entry with
// its source position, two codes and a text. Pending entries are rendered into
// one block and written to the library log as one line when the record is
// flushed: on destruction, or by an add with its flush-now flag.
#pragma once

#include "zvn/zvn_defs.h"

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

class ExecutionInfo {
public:
    // One pending entry.
    class MESSAGE {
    public:
        MESSAGE();
        virtual ~MESSAGE();
        MESSAGE(const MESSAGE&) = delete;
        MESSAGE& operator=(const MESSAGE&) = delete;

        uint64_t clock;                  // monotonic milliseconds at creation
        char text[8196];                 // the entry text, zero-filled at creation
        std::unique_ptr<char[]> rawText; // ", rawdata: ..." when the entry carries raw data
        size_t rawSize = 0;              // size of rawText's buffer, 0 without raw data
    };

    ExecutionInfo();
    virtual ~ExecutionInfo();
    ExecutionInfo(const ExecutionInfo&) = delete;
    // Copies the codes and the rendered text; the pending entries of neither side change.
    ExecutionInfo& operator=(const ExecutionInfo& other);

    // Adds one entry; the record's codes become the entry's. With flushNow the block
    // is written at once. The result carries nothing.
    int add(bool flushNow, const char* sourcePath, int line, int conCode, int retCode,
            const char* rawData, size_t rawSize, const char* fmt, ...)
        __attribute__((format(printf, 9, 10)));
    // Renders the pending entries into text and writes them to the log as one line.
    void flush();
    // Frees text and allocates size bytes (empty text).
    void allocOutput(size_t size);

    // Local time as "YYYY-MM-DD hh:mm:ss, www" (t 0: now).
    static char* dateTimeText(char* out, size_t size, time_t t = 0);
    // The part after the last separator ('\\' or '/'); never the first character.
    static const char* baseName(const char* path);
    // The executable's base name without ".exe", cached after the first call.
    static const std::string& moduleName();

    int conCode = 0;
    int retCode = 0; // shown as an unsigned 32-bit number
    size_t length = 0;
    std::unique_ptr<char[]> text; // the last rendered block, NUL-terminated
    std::vector<std::unique_ptr<MESSAGE>> entries;
    size_t pendingSize = 0;
};

// The library's reports go one of two ways, each through one entry point:
// - to the library log: an ExecutionInfo entry, or for a single text
//   zvn_report, which makes it the one entry of a temporary ExecutionInfo;
// - to standard error: zvn_print_error (and its formatting forms), for the
//   engine's, the transports' and the TLS context's failures.

// One report to the library log: the text (at most 4095 characters) becomes the
// one entry of a temporary ExecutionInfo, written when it ends (level E when
// conCode is not 0, else I). Defined with the trace log.
void zvn_report(bool flushNow, const char* source, int line, int32_t conCode, int32_t retCode,
                const char* data, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 8, 9)));

// "(ERROR = %d) %s." with the system's text for code, into out.
void zvn_format_system_error(DWORD code, char* out, size_t size);

// One line on standard error: the time, then the message (code 0), or the
// system's text for code with or without a message, then [sourcePath:line].
// The library's engine, transport and TLS failures all reach standard error
// through it; the formatting forms cut their text at 1023 characters.
void zvn_print_error(int code, const char* sourcePath, int line, const char* message);
void zvn_print_errorf(int code, const char* sourcePath, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void zvn_print_errorv(int code, const char* sourcePath, int line, const char* fmt, va_list args)
    __attribute__((format(printf, 4, 0)));
