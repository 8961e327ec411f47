// The Application event log. Every report appends one JSON line to
// <state root>/eventlog/Application.log:
//   {"time": "2026-03-03T09:05:07.123+0100", "source": "...", "pid": 4711,
//    "type": "information", "id": 1073741824, "category": 0,
//    "strings": ["..."], "data": "<Base64>"}
// (the file is opened with O_APPEND and each record is one write under an
// exclusive file lock, so both programs share it), and goes to syslog with the
// source as ident (the strings joined by " - "). In console mode the record's
// strings are also printed on stderr, one line per report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class EventType : uint16_t {
    Error = 0x0001,
    Warning = 0x0002,
    Information = 0x0004,
    AuditSuccess = 0x0008,
    AuditFailure = 0x0010,
};

// "error", "warning", "information", "audit_success", "audit_failure".
const char* event_type_name(EventType type);

struct EventRecord {
    std::string time;
    std::string source;
    uint32_t pid = 0;
    EventType type = EventType::Information;
    uint32_t id = 0;
    uint16_t category = 0;
    std::vector<std::string> strings;
    std::vector<uint8_t> data;
};

// Appends one record (stands in for RegisterEventSource + ReportEvent +
// DeregisterEventSource). 0, or the Windows number of the failure (the log
// file could not be opened or written); syslog and stderr never fail a report.
uint32_t report_event(const std::string& source, EventType type, uint16_t category,
                      uint32_t event_id, const std::vector<std::string>& strings,
                      const void* data = nullptr, size_t data_size = 0);

// Console mode: also print each report on stderr (off by default).
void set_event_console_echo(bool on);
bool event_console_echo();

// Copy to syslog (on by default; tests switch it off).
void set_event_syslog(bool on);

// <state root>/eventlog/Application.log
std::string event_log_path();

// Reads the records of a log file (event_log_path() when empty); lines that
// are not records are skipped. For tests and tools.
std::vector<EventRecord> read_event_log(const std::string& path = "");

// The size of the log file now (0 when there is none): where the records that
// come next will begin.
uint64_t event_log_end(const std::string& path = "");

// The records that begin at or after offset, reading at most most_bytes of the
// file (a record cut by that bound is left out).
std::vector<EventRecord> read_event_log_from(uint64_t offset, size_t most_bytes,
                                             const std::string& path = "");

} // namespace platform
