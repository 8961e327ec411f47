// The trace log: an optional second log of the network library that receives one
// record per traced context event, I/O request or completed message, with the
// message's raw data. Two process-wide flags switch it on (the configuration key
// logOn sets both); the code that writes a record tests them first.
//
// The file is "<program path without .exe> YYYY-MM-DD hh-mm-ss.log", opened at
// the first record (and again after zvn_close_trace_log). Every record is a
// header line "<time>, [<source>:<line>], ...", an optional data block between
// ">>>>>>>" and "<<<<<<<" lines, and a line of 168 dashes; it is flushed whole.
#pragma once

// zvn_report, the one-call report to the library log, lives with this source.
#include "zvn/ExecutionInfo.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

extern std::atomic<unsigned char> zvn_trace_flag;      // context events and messages
extern std::atomic<unsigned char> zvn_trace_data_flag; // I/O data

// One text record (the text at most 2047 characters).
void zvn_trace_text(const char* source, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Opens the trace file when it is closed; true when it is open.
bool zvn_open_trace_log();
// Closes the trace file; the next record opens a new one.
void zvn_close_trace_log();
// Switches both flags off and closes the trace file. A record that was under
// way meanwhile is dropped instead of opening a new file; once a flag is set
// again, the next record opens a new one.
void zvn_stop_trace_log();
// The name of the trace file last opened (empty before the first).
std::string zvn_trace_file_name();

// The text after the last '\\' or '/' (the whole path without one).
const char* zvn_base_name(const char* path);
// Local time as "YYYY-MM-DD hh-mm-ss" into out (at least 32 bytes).
char* zvn_file_date_time(char* out);
// Local time as "YYYY-MM-DD hh:mm:ss www" into out (at least 32 bytes).
char* zvn_weekday_date_time(char* out);
