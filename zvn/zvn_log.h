// The library log: one process-wide text file (or, in the other mode, a line
// callback) written line by line under one lock. A line reads
//   YYMMDD_HHMMSS TTTT TAGNNNN L text
// (time stamp, the first four hex digits of the writing thread's id, a
// three-letter module tag with a four-digit number, the level letter, the text).
//
// A writer builds one line between zvn_log_begin and zvn_log_end on the stream
// that zvn_log_stream gives; every other operation returns its stream so that
// calls chain. zvn_log_line does the whole standard composition.
#pragma once

#include "zvn/zvn_defs.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <ostream>
#include <string>

// Level bits; a line is written only when the level mask holds its bit.
constexpr int ZVN_LOG_E = 0x01;
constexpr int ZVN_LOG_W = 0x02;
constexpr int ZVN_LOG_N = 0x04;
constexpr int ZVN_LOG_I = 0x08;
constexpr int ZVN_LOG_D = 0x10;
constexpr int ZVN_LOG_H = 0x20;
constexpr int ZVN_LOG_P = 0x40;

// Receives each finished line in callback mode.
using zvn_log_callback_t = void (*)(const char* line, unsigned length);
// A manipulator of the log stream.
using zvn_log_manipulator_t = std::ostream& (*)(std::ostream&);

// The stream of the current mode: the log file, or the line buffer in callback mode.
std::ostream& zvn_log_stream();

std::ostream& zvn_log_begin(std::ostream& s);
std::ostream& zvn_log_end(std::ostream& s);
std::ostream& zvn_log_prefix(std::ostream& s);
std::ostream& zvn_log_date_prefix(std::ostream& s);

std::ostream& zvn_log_cstr(std::ostream& s, const char* value);
std::ostream& zvn_log_string(std::ostream& s, const std::string& value);
std::ostream& zvn_log_char(std::ostream& s, char value);
std::ostream& zvn_log_short(std::ostream& s, short value);
std::ostream& zvn_log_ushort(std::ostream& s, unsigned short value);
std::ostream& zvn_log_int(std::ostream& s, int value);
std::ostream& zvn_log_uint(std::ostream& s, unsigned value);
std::ostream& zvn_log_long(std::ostream& s, long value);
std::ostream& zvn_log_ulong(std::ostream& s, unsigned long value);
std::ostream& zvn_log_ll(std::ostream& s, long long value);
std::ostream& zvn_log_ull(std::ostream& s, unsigned long long value);
std::ostream& zvn_log_float(std::ostream& s, float value);
std::ostream& zvn_log_double(std::ostream& s, double value);
std::ostream& zvn_log_ptr(std::ostream& s, const void* value);

std::ostream& zvn_log_setw(std::ostream& s, int width);
std::ostream& zvn_log_setfill(std::ostream& s, char fill);
std::ostream& zvn_log_apply(std::ostream& s, zvn_log_manipulator_t manipulator);

// Manipulators.
std::ostream& zvn_log_endl(std::ostream& s);
std::ostream& zvn_log_flush(std::ostream& s);
std::ostream& zvn_log_hex(std::ostream& s);
std::ostream& zvn_log_dec(std::ostream& s);
std::ostream& zvn_log_left(std::ostream& s);
std::ostream& zvn_log_right(std::ostream& s);
std::ostream& zvn_log_internal(std::ostream& s);

// Configuration. The defaults: file mode, dated names, mask 0x0F, a new file
// once one holds 8 MiB, the last 8 files of the process kept. maxBytes 0 never
// rotates; maxFiles 0 keeps every file.
void zvn_log_init(int levelMask, bool fileMode, zvn_log_callback_t lineCallback, int maxFiles,
                  int maxBytes);
void zvn_log_set_base_name(const char* name);
void zvn_log_set_host(const char* host, unsigned port);
bool zvn_log_ready();
bool zvn_log_is_open();
const char* zvn_log_file_name();

// True when a line of the level bit would be written (mask and enabled flag).
bool zvn_log_wants(int level);
// The letter of a level bit ('E', 'W', 'N', 'I', 'D', 'H', 'P'); '?' for others.
char zvn_log_letter(int level);
// One standard line: begin, prefix, tag, the number zero-filled to 4 digits, " ",
// the letter, " ", the text, end of line, end. Written only when zvn_log_wants(level).
// In file mode a report identical to the last one written (the same level, tag,
// number and text from its sameFrom-th character on, which leaves out a head
// that carries a time) is counted instead of written; the count goes out as the
// line "last message repeated N times" with the report's tag, number and letter
// before the next other report, once 30 s of repeats have passed, and at exit.
void zvn_log_line(int level, const char* tag, int number, const char* text, size_t sameFrom = 0);

// At most limit bytes of data for a log line: printable ASCII as it is, a
// backslash doubled, every other byte as "\xHH"; "..." follows when data was
// longer.
std::string zvn_log_excerpt(const char* data, size_t size, size_t limit);

void zvn_log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void zvn_log_printf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Time stamp YYMMDD_HHMMSS (13 characters) into out.
char* zvn_log_date_text(char* out, size_t size);

// Operating-system helpers of the log.
int zvn_local_time(const time_t* t, tm* out);
int zvn_file_exists(const char* path, int mode);
void zvn_sleep(DWORD ms);
// Names (without directory) of the entries that match pattern ('*' and '?' in
// its last component). No match: -1 and an empty list; else 1.
int zvn_list_directory(const char* pattern, std::list<std::string>& names);
void zvn_local_host_name(char* out, int size);
