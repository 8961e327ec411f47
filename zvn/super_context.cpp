/*
 * Builds the engine's trace records and appends them to one log file that the whole process
 * shares. The tracing methods turn a context, message or handle into a header line and pass it,
 * with optional data bytes, to write_record, which opens the file on demand and writes under the
 * lock of the single TraceState. The trace flags are consulted here only after a stop, to decide
 * whether a record may start a new file. Joined writes, timestamp text and the forwarding of
 * reports to ExecutionInfo are here too.
 */
#include "zvn/super_context.h"

#include "zvn/ExecutionInfo.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/message.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

#include "platform/files.h"
#include "platform/os.h"
#include "platform/sync.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

// Atomic, so they can be read without the trace lock. After a stop, either one being nonzero is
// enough to let records open a file again.
std::atomic<unsigned char> zvn_trace_flag{0};
std::atomic<unsigned char> zvn_trace_data_flag{0};

namespace {

// A null file means none is open; the next record may open one. The name outlives the closing of
// its file.
struct TraceState {
    platform::RwLock lock; // held for the whole writing of each record
    FILE* file = nullptr;
    std::string name;
    // The trace was switched off: records still under way are dropped rather
    // than opening a new file, until a flag is set again.
    bool stopped = false;
};

// Built on first use and never destroyed: records may be written during exit.
TraceState& trace_state() {
    static TraceState* state = new TraceState();
    return *state;
}

// Formats in two passes, one to measure and one to write. The first pass runs on a copy because
// vsnprintf uses up the va_list it is given.
std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // Negative means a formatting error, zero an empty result; both give an empty string.
    if (n <= 0)
        return std::string();
    // One extra byte for the terminator that vsnprintf writes: for "id 7" n is 4, the buffer 5,
    // and the resize below drops the terminator again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vformat(fmt, ap);
    va_end(ap);
    return out;
}

// Opens a new trace file (the caller holds the trace lock). A name already taken
// (a second file in the same second, or another process of the same program)
// gets the next free suffix instead of being truncated.
bool open_locked(TraceState& T) {
    if (T.file)
        return true;
    std::string base = platform::executable_path();
    size_t exe = base.find(".exe");
    // The name is cut from ".exe" on, so app.exe gives "app", a space, the timestamp and ".log".
    if (exe != std::string::npos)
        base.erase(exe);
    char when[32];
    zvn_file_date_time(when);
    base += " ";
    base += when;
    int err = 0;
    // Only a taken name moves on to the next suffix; any other error ends the loop at once with no
    // file open.
    for (int suffix = 0; suffix < 1000; ++suffix) {
        std::string name =
            suffix == 0 ? base + ".log" : base + "_" + std::to_string(suffix) + ".log";
        bool taken = false;
        T.file = platform::create_new_file(name, &err, &taken);
        if (!T.file && taken)
            continue;
        // Set even when the creation failed, since the error message below prints it.
        T.name = name;
        break;
    }
    if (!T.file) {
        fprintf(stderr, "%s, [%s:%d], error on open file %s, error: %d\n", when, ZVN_HERE,
                T.name.c_str(), err);
        return false;
    }
    return true;
}

// Writes one record: the header, the data block when data is given, the dash line.
void write_record(const std::string& header, const void* data, uint64_t size) {
    static const std::string dashes(168, '-');
    TraceState& T = trace_state();
    // Taken before the file is opened and held past the flush, so records of different threads
    // never interleave and only one thread opens the file.
    T.lock.lock();
    // With a file open, records pass even after a stop, as when zvn_open_trace_log was called
    // since. Without one, both flags at zero drop the record; otherwise the trace resumes in a new
    // file.
    if (T.stopped && !T.file) {
        if (zvn_trace_flag.load() == 0 && zvn_trace_data_flag.load() == 0) {
            T.lock.unlock();
            return;
        }
        T.stopped = false;
    }
    // When the file can't be opened this record is lost, and the next one tries again.
    if (open_locked(T)) {
        fwrite(header.data(), 1, header.size(), T.file);
        if (data && size > 0) {
            fputs(">>>>>>>\n", T.file);
            fwrite(data, 1, static_cast<size_t>(size), T.file);
            fputs("\n<<<<<<<\n", T.file);
        }
        fwrite(dashes.data(), 1, dashes.size(), T.file);
        fputc('\n', T.file);
        // Hands each record to the system at once, so it isn't lost in the stdio buffer if the
        // process dies.
        fflush(T.file);
    }
    T.lock.unlock();
}

} // namespace

Super_Context::~Super_Context() = default;

// Copies both parts into one buffer so that they go out as a single message; a null or empty part
// is skipped. The buffer ends with this call, so postWrite must not keep the pointer.
int Super_Context::postWriteJoined(Handle_s* handle, uint64_t* messageId, const void* head,
                                   uint64_t headSize, const void* tail, uint64_t tailSize) {
    std::string joined;
    if (headSize > 0 && head)
        joined.append(static_cast<const char*>(head), static_cast<size_t>(headSize));
    if (tailSize > 0 && tail)
        joined.append(static_cast<const char*>(tail), static_cast<size_t>(tailSize));
    return postWrite(handle, messageId, joined.data(), joined.size());
}

// The header's form depends on the type and handle: MESSAGE_NONE gives a bare context line and no
// data, a null handle leaves out the type, message id and result, and an IPC handle adds its
// socket and both names. ACCEPT and CONNECT print no size.
void Super_Context::traceIo(const char* source, int line, int32_t type, int32_t ioResult,
                            uint64_t size, const void* data, uint64_t messageId, Handle_s* handle) {
    char when[32];
    zvn_file_date_time(when);
    const char* src = zvn_base_name(source);
    const void* self = this;
    const unsigned long long ctx = id();
    const unsigned long long sz = size;
    const unsigned long long msg = messageId;
    std::string header;
    if (type == MESSAGE_NONE) {
        header = format("%s, [%s:%d], context(%p):id(%llu), handle: %llu\n", when, src, line, self,
                        ctx, handle ? static_cast<unsigned long long>(handle->id()) : 0ull);
        write_record(header, nullptr, 0);
        return;
    }
    if (!handle) {
        header = format("%s, [%s:%d], context(%p):id(%llu), size: %llu\n", when, src, line, self,
                        ctx, sz);
    } else {
        const char* name = zvn_message_type_name(type);
        const unsigned long long hnd = handle->id();
        const bool ipc = handle->kind() == HND_KIND_IPC;
        const bool opening = type == ACCEPT || type == CONNECT;
        if (ipc) {
            std::string local = handle->localName();
            std::string peer = handle->peerName();
            const void* socket = handle->asyncSocket();
            if (opening)
                header = format("%s, [%s:%d], context(%p):id(%llu),%s (%llu), Message ID(%llu),\n"
                                "socket(%p), local(%s), peer(%s), IoResult: %d\n",
                                when, src, line, self, ctx, name, hnd, msg, socket, local.c_str(),
                                peer.c_str(), ioResult);
            else
                header = format("%s, [%s:%d], context(%p):id(%llu),%s (%llu), Message ID(%llu),\n"
                                "socket(%p), local(%s), peer(%s), IoResult: %d, size: %llu\n",
                                when, src, line, self, ctx, name, hnd, msg, socket, local.c_str(),
                                peer.c_str(), ioResult, sz);
        } else {
            if (opening)
                header = format("%s, [%s:%d], context(%p):id(%llu),%s (%llu), Message ID(%llu), "
                                "IoResult: %d\n",
                                when, src, line, self, ctx, name, hnd, msg, ioResult);
            else
                header = format("%s, [%s:%d], context(%p):id(%llu),%s (%llu), Message ID(%llu), "
                                "IoResult: %d, size: %llu\n",
                                when, src, line, self, ctx, name, hnd, msg, ioResult, sz);
        }
    }
    write_record(header, data, size);
}

// Finds the handle by id through the owner, so one that is gone yields null and the shorter
// header. The data logged is what was transferred, not the buffer's size: 300 bytes read into a
// 20480-byte block log 300.
void Super_Context::traceMessage(const char* source, int line, Message_s* message) {
    if (!message) {
        traceIo(source, line, MESSAGE_NONE, 0, 0, nullptr, 0, nullptr);
        return;
    }
    Context_Manager_t* owner = message->owner_;
    Handle_s* handle = owner ? owner->findHandle(message->handleId_) : nullptr;
    traceIo(source, line, message->type_, message->ioResult_, message->bytesTransferred_,
            message->buffer_, message->messageId_, handle);
}

// The formatted text takes the place of the message's buffer, and its length that of the
// transferred size; text beyond 2047 characters is cut.
void Super_Context::traceMessageText(const char* source, int line, Message_s* message,
                                     const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    Context_Manager_t* owner = message ? message->owner_ : nullptr;
    Handle_s* handle = owner ? owner->findHandle(message->handleId_) : nullptr;
    traceIo(source, line, message ? message->type_ : MESSAGE_NONE, message ? message->ioResult_ : 0,
            strlen(text), text, message ? message->messageId_.load() : 0, handle);
}

// Ids and size are printed as 32-bit values: id 4294967301 appears as 5.
void Super_Context::traceRequest(const char* source, int line, uint64_t handleId,
                                 uint64_t messageId, int32_t type, uint64_t size,
                                 const void* data) {
    char when[32];
    zvn_file_date_time(when);
    std::string header = format(
        "%s, [%s:%d], context(%u), Message ID(%u), request %s %u, size: %u\n", when,
        zvn_base_name(source), line, static_cast<unsigned>(id()), static_cast<unsigned>(messageId),
        zvn_message_type_name(type), static_cast<unsigned>(handleId), static_cast<unsigned>(size));
    // Without data the header still shows the requested size, but no data block follows.
    write_record(header, data, data ? size : 0);
}

void zvn_trace_text(const char* source, int line, const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    char when[32];
    zvn_file_date_time(when);
    // The text goes in as an argument, so percent signs in it are not formatted a second time.
    write_record(format("%s, [%s:%d], %s\n", when, zvn_base_name(source), line, text), nullptr, 0);
}

bool zvn_open_trace_log() {
    TraceState& T = trace_state();
    T.lock.lock();
    bool open = open_locked(T);
    T.lock.unlock();
    return open;
}

// Leaves the flags and the stopped mark alone, so unless the trace was stopped, the next record
// opens a new file.
void zvn_close_trace_log() {
    TraceState& T = trace_state();
    T.lock.lock();
    if (T.file) {
        fclose(T.file);
        T.file = nullptr;
    }
    T.lock.unlock();
}

void zvn_stop_trace_log() {
    TraceState& T = trace_state();
    T.lock.lock();
    // Cleared under the lock together with the mark and the file: a record waiting for the lock
    // then finds all three changed and is dropped.
    zvn_trace_flag.store(0);
    zvn_trace_data_flag.store(0);
    T.stopped = true;
    if (T.file) {
        fclose(T.file);
        T.file = nullptr;
    }
    T.lock.unlock();
}

// Returns a copy made under the shared lock; empty until a first file was tried.
std::string zvn_trace_file_name() {
    TraceState& T = trace_state();
    T.lock.lock_shared();
    std::string name = T.name;
    T.lock.unlock_shared();
    return name;
}

// Accepts both separators and returns a pointer into path, valid only as long as path is:
// "a/b.cpp" gives "b.cpp", a trailing separator an empty string.
const char* zvn_base_name(const char* path) {
    if (!path)
        return "";
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/')
            base = p + 1;
    return base;
}

// Needs room for 32 bytes. Dashes stand in the time because the text becomes part of a file name,
// where Windows forbids colons.
char* zvn_file_date_time(char* out) {
    platform::LocalTime t = platform::local_time_now();
    snprintf(out, 32, "%04d-%02d-%02d %02d-%02d-%02d", t.year % 10000, t.month, t.day, t.hour,
             t.minute, t.second);
    return out;
}

// Also needs 32 bytes: date, time and spaces take 20, which leaves 11 characters for the weekday
// before snprintf cuts it.
char* zvn_weekday_date_time(char* out) {
    platform::LocalTime t = platform::local_time_now();
    snprintf(out, 32, "%04d-%02d-%02d %02d:%02d:%02d %s", t.year % 10000, t.month, t.day, t.hour,
             t.minute, t.second, platform::weekday_name(t.weekday));
    return out;
}

void zvn_report(bool flushNow, const char* source, int line, int32_t conCode, int32_t retCode,
                const char* data, size_t size, const char* fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    ExecutionInfo info;
    // Passed through "%s" because the text is already formatted and may itself contain percent
    // signs.
    info.add(flushNow, source, line, conCode, retCode, data, size, "%s", text);
}
