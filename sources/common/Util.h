// The programs' status record and event log, and the small utilities that go
// with them.
//
// Every report of the programs' own code goes through logEvent: it formats the
// message, builds the log line, stores the line and the report's two codes in a
// status record and reports the line to the Application event log under the
// program's service name. The record doubles as its owner's last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Exec_Status_s {
    int32_t comCode; // 0 information, 1 parameters, 2 system call, 3 socket/I/O/agent
    int32_t retCode; // system error number, -1, or a fixed code of the caller
    int64_t length;  // characters of the line in message
    char message[1024];
};

// Event ids of the message file, by comCode and retCode.
constexpr uint32_t kEventIdInformation = 0x40000000u;
constexpr uint32_t kEventIdWarning = 0x8000270Eu;
constexpr uint32_t kEventIdErrorParameters = 0xC0000001u;
constexpr uint32_t kEventIdErrorSystem = 0xC0000002u;
constexpr uint32_t kEventIdErrorCommunication = 0xC0000003u;
constexpr uint32_t kEventIdErrorOther4 = 0xC0000004u;
constexpr uint32_t kEventIdErrorUnknown = 0xC000270Fu;

// The program's service name ("vantrel_orvask_service", "vantrel_orvask_nitgen"):
// the event source and the name in every line. Set once at start-up.
void setServiceName(const char* name);
const char* serviceName();

// The process-wide status record of the program.
Exec_Status_s* processExecStatus();

// Fills the record and reports one event. data/dataSize: raw data attached to
// the event unchanged (may be null). Messages longer than the record are cut.
void logEvent(Exec_Status_s* status, const char* source, int line, int comCode, int retCode,
              const void* data, int dataSize, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

// comCode, retCode and length 0, empty message.
void resetExecStatus(Exec_Status_s* status);

// The fingerprint agent's result text: formats the message (cut at 1023
// characters), stores comCode and retCode and writes "%s, %s, %s" from the timestamp, the
// agent's service name "vantrel_orvask_nitgen" and the message into the record (length: its
// character count). Nothing goes to the event log.
void setExecStatus(Exec_Status_s* status, int comCode, int retCode, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// A consistent copy of a record (records are written under one process-wide lock).
Exec_Status_s copyExecStatus(const Exec_Status_s* status);

// "YYYY-MM-DD hh:mm:ss, www" in local time, weekday "sun".."sat"; returns buffer.
char* formatTimestamp(char* buffer, size_t size);

// The part after the last path separator ('\' or '/'), or the whole path.
const char* getFileName(const char* path);

// Registers / removes the event-log source of the service name in the registry.
bool installEventLogSource(Exec_Status_s* status);
bool removeEventLogSource(Exec_Status_s* status);

// True when every character is a decimal digit, '+' or '-' (the empty text too).
bool isIntegerText(const char* text);

// Makes the folder, or takes an existing one, as a folder that only this
// program's user can list and write (mode 0700). One of another user, one that
// group or others can write, or a symbolic link is refused: the report "error,
// the folder '%s' is refused, %s" with the reason (comCode 2, retCode -1) and
// false.
bool makePrivateFolder(Exec_Status_s* status, const std::string& path);
