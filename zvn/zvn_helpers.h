// Free helpers of the network library for the operating system, processes,
// time texts, file names, strings, numbers, sockets and identifiers. They keep
// no state except the thread-index table; texts go into caller-given buffers
// (always terminated, never written when the size is 0) or come back as
// std::string. Character classes are those of ASCII on unsigned bytes: a byte
// of 0x80 or above is never a letter, a blank or printable.
//
// The library's log uses five more (zvn_local_time, zvn_file_exists,
// zvn_sleep, zvn_list_directory, zvn_local_host_name; see zvn/zvn_log.h).
#pragma once

#include "zvn/zvn_defs.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

struct sockaddr;
struct sockaddr_in;

// ---------------------------------------------------------------- kernel objects

// An object that the helpers hand out by handle: a semaphore or a started
// program. A handle stays valid until zvn_close_handle; the helpers refuse
// (with false, or ZVN_WAIT_FAILED) a handle that is null, invalid, or closed.
struct zvn_kernel_object;
using zvn_handle_t = zvn_kernel_object*;
// The "no handle" value of a process record.
extern const zvn_handle_t ZVN_INVALID_HANDLE;

// Results of zvn_wait.
constexpr DWORD ZVN_WAIT_OBJECT_0 = 0;
constexpr DWORD ZVN_WAIT_FAILED = 0xFFFFFFFFu;

// A started program: the handle of its process (ZVN_INVALID_HANDLE once it is
// known to have ended with a non-zero code, or after zvn_kill_process), and
// its id. There is no separate thread handle: thread is always null and
// threadId 0.
struct zvn_process_info_t {
    zvn_handle_t process = nullptr;
    zvn_handle_t thread = nullptr;
    DWORD processId = 0;
    DWORD threadId = 0;
};

// A socket descriptor, passed by address to the socket helpers.
using zvn_socket_t = int;
constexpr zvn_socket_t ZVN_INVALID_SOCKET = -1;
// What the socket helpers that answer an int give on failure.
constexpr int ZVN_SOCKET_ERROR = -1;

// A 16-byte identifier; its bytes are taken in memory order.
struct zvn_guid_t {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(zvn_guid_t) == 16, "an identifier is 16 bytes");

// Results of zvn_create_guid.
constexpr int32_t ZVN_S_OK = 0;
constexpr int32_t ZVN_E_POINTER = static_cast<int32_t>(0x80004003u);
constexpr int32_t ZVN_E_FAIL = static_cast<int32_t>(0x80004005u);

// A counter with its own lock (zvn_locked_pre_increment / _post_increment).
struct zvn_locked_counter_t {
    int value = 0;
    std::mutex lock;
};

// ---------------------------------------------------------------- system and process information

// The text of an error code into out (size bytes with its NUL): empty for 0,
// the library's own texts for a negative code and for the codes of lost
// connections, time-outs and host look-ups, the system's text for any other.
void zvn_error_text(int code, char* out, unsigned size);
// The calling thread's last system error as a Windows number.
DWORD zvn_last_error();
// Descriptors open in this process.
DWORD zvn_process_handle_count();
// The resident memory of this process in units of 1,000,000 bytes.
size_t zvn_working_set_mb();
// A small number for the calling thread: 0 to 63, the same on every call while
// the thread lives; 99 when 64 live threads already hold one. The number of a
// thread that has ended goes to the next new thread that asks.
unsigned short zvn_thread_index();
// Reports the formatted text (cut at 255 characters) as one event of the
// source: information for an id below 1001, error otherwise. 0 on success; on
// failure the failure text goes to standard output ("* ...") and, with its
// caption, to standard error, and 1 is answered.
int zvn_report_event(DWORD eventId, const char* sourceName, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The folder of the running program, without a trailing '/' (except the root
// "/"), cut to fit size bytes with its NUL.
void zvn_module_directory(char* out, size_t size);
std::string zvn_module_directory_string();
// Makes that folder the current one: 0, or -1.
int zvn_chdir_module_directory();
// Starts the command line (blank-separated words; a double-quoted word may hold
// blanks, \" is a quote) in directory. Without noWait, waits for the program to
// end. *exitCode: the program's exit code (0 while it still runs with noWait),
// or the Windows number of a failed start. Answers whether the code is 0.
bool zvn_run_process(char* commandLine, bool noWait, const char* directory, DWORD* exitCode,
                     zvn_process_info_t* info);
// Ends a started program at once and closes its handle; see the .cpp for the
// texts. Answers whether that worked, or true for a program already handled.
bool zvn_kill_process(zvn_process_info_t* info, std::string* message);
// out = the host name and, when it resolves, "(" + its first IPv4 address + ")".
// 0, or the failure of the host-name call (error gets a line about it).
int zvn_host_name_and_address(std::string& out, std::string& error);

// ---------------------------------------------------------------- synchronisation and identifiers

// A semaphore with count 0 and the maximum 0x7FFFFFFF.
zvn_handle_t zvn_create_semaphore();
// Waits without limit for the semaphore (one count) or for the program to end.
DWORD zvn_wait(zvn_handle_t handle);
bool zvn_release_semaphore(zvn_handle_t handle);
bool zvn_close_handle(zvn_handle_t handle);
void zvn_sleep_ms(DWORD ms);
// Adds 1 under the counter's lock; the new value / the value before. The value
// wraps from INT_MAX to INT_MIN.
int zvn_locked_pre_increment(zvn_locked_counter_t& counter);
int zvn_locked_post_increment(zvn_locked_counter_t& counter);
// A new random identifier (version 4, RFC 4122 variant).
int32_t zvn_create_guid(zvn_guid_t* guid);
// A new identifier as 32 upper-case hex digits.
std::string zvn_guid_text();
// "[XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX]" of 16 bytes; the string overload takes
// its first 16 bytes, a shorter string counting as filled up with zero bytes.
std::string zvn_id_text(const unsigned char* bytes16);
std::string zvn_id_text(const std::string& bytes);
// Appends two upper-case hex digits for each of the 4 bytes.
void zvn_append_hex4(std::string& out, const unsigned char* bytes4);

// ---------------------------------------------------------------- time and date texts

// Local date "DD/MM/YYYY" and time "hh:mm:ss" into out (11 and 9 bytes); an
// empty text when the time cannot be converted.
char* zvn_date_text(time_t t, char* out);
char* zvn_time_text(time_t t, char* out);

// ---------------------------------------------------------------- strings

// Comparison without regard to ASCII case: <0, 0 or >0. A null text sorts before
// every text; two null texts are equal.
int zvn_stricmp(const char* a, const char* b);
int zvn_stricmp(const std::string& a, const char* b);
int zvn_stricmp(const char* a, const std::string& b);
int zvn_stricmp(const std::string& a, const std::string& b);
int zvn_strnicmp(const char* a, const char* b, size_t n);
// vsnprintf: cut at size - 1 characters and terminated (nothing written for a
// size of 0 or below); the length of the whole text, or -1.
int zvn_snprintf(char* buf, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// printf into a string, of any length.
std::string zvn_format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string zvn_format_text_v(const char* format, va_list args);
// strtok with a position of its own for each thread.
char* zvn_strtok(char* text, const char* delimiters);
std::string& zvn_trim_left(std::string& text);
std::string& zvn_trim_right(std::string& text);
std::string& zvn_trim(std::string& text);
std::string& zvn_pad_left(std::string& text, int width, char fill);
std::string& zvn_pad_right(std::string& text, int width, char fill);
// Every run of blanks becomes one blank.
std::string& zvn_collapse_blanks(std::string& text);
// The pieces between the delimiters, as getline reads them (no empty piece
// after a final delimiter); with skipEmpty, empty pieces are left out.
void zvn_split_into(const std::string& text, char delimiter, std::vector<std::string>& parts,
                    bool skipEmpty);
std::vector<std::string> zvn_split(const std::string& text, char delimiter, bool skipEmpty);
// The path with the extension of its last component replaced (or added); without
// newExtension the path unchanged. A new[] array the caller deletes; null for an
// empty result or a null path.
char* zvn_change_extension(const char* path, const char* newExtension);
// Printable bytes, LF, CR and TAB as they are (a backslash doubled), every other
// byte as a backslash and its three-digit decimal value.
std::string zvn_escape_text(const char* data, size_t length);
// Two upper-case hex digits per byte; empty for a length of 0 or below.
std::string zvn_bytes_hex_text(const char* data, int length);

// ---------------------------------------------------------------- numbers

// The decimal digits of value taken as unsigned, padded in front to width.
std::string& zvn_uint_text_into(int value, std::string& out, int width, char fill);
// The decimal digits with "-" for a negative value, padded in front to width
// (the fill stands before the sign: -5, 4, '0' gives "00-5").
std::string zvn_int_text(int value, int width, char fill);
std::string& zvn_hex_text_into(unsigned value, std::string& out, bool lowerCase, int width,
                               char fill);
std::string zvn_hex_text(unsigned value, bool lowerCase, int width, char fill);

// ---------------------------------------------------------------- sockets

// Nothing to start on this system: 0.
int zvn_wsa_startup();
// Non-blocking mode. On failure the socket is closed, *s becomes
// ZVN_INVALID_SOCKET and false is answered.
bool zvn_set_non_blocking(zvn_socket_t* s);
// A later close resets the connection. 0 or ZVN_SOCKET_ERROR.
int zvn_set_abortive_close(zvn_socket_t* s);
int zvn_shutdown_send(zvn_socket_t* s);
// 16 bytes zero-filled, then the socket's own / its peer's address.
void zvn_local_address(zvn_socket_t* s, sockaddr* out);
void zvn_peer_address(zvn_socket_t* s, sockaddr* out);
// "a.b.c.d:port" into out, which holds 22 bytes.
constexpr size_t ZVN_ADDRESS_TEXT_SIZE = 22;
char* zvn_address_text(char* out, const sockaddr_in* address);
std::string zvn_address_string(const sockaddr_in* address);
std::string zvn_local_address_text(zvn_socket_t* s);
std::string zvn_peer_address_text(zvn_socket_t* s);
// The first IPv4 address of host for port; out zero-filled first.
bool zvn_resolve_ipv4(const std::string& host, unsigned port, sockaddr_in* out, bool stream);
