// Child processes: detached programs started with their own session, standard
// streams on /dev/null and no inherited descriptors, watched through a process
// descriptor (pidfd) and collected by a reaper once nobody waits for them.
//
// The argument vector is handed to the program as it is (no command line is
// built and parsed again), so arguments may hold spaces, quotes or nothing.
#pragma once

#include "platform/named_object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Windows numbers that a failed start reports besides those of errors.h (3
// kErrPathNotFound, 87 kErrInvalidParameter, 206 kErrFilenameExcedRange); 8 is
// ERROR_NOT_ENOUGH_MEMORY.
constexpr uint32_t kErrBadExeFormat = 193;

struct SpawnOptions {
    // "NAME=value" entries added to the inherited environment; an entry replaces an
    // inherited variable of the same name.
    std::vector<std::string> environment;
    // Start the program in a session of its own (no controlling terminal, not in
    // our process group, so a terminal's signals do not reach it).
    bool new_session = true;
    // The folder the program starts in; empty: the caller's current folder. A
    // folder that cannot be entered fails the start.
    std::string directory;
    // The program writes its standard error where ours goes (a short-lived
    // helper whose failures the caller's console should show); else /dev/null.
    bool share_errors = false;
};

enum class ProcessWait {
    Exited,  // the program has ended; exit_code()/term_signal() tell how
    Running, // the timeout passed and it still runs
    Failed,  // there is no process to wait for
};

// One started program. Destroying the object (or detach()) never stops the
// program: a program that has not been waited for to its end passes to the
// process-wide reaper, which collects it when it ends, so no zombie stays.
class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv[0] with the arguments argv (argv[0] included, as given). A
    // program name without '/' is looked up in the executable's directory first,
    // then along PATH; nothing is appended to it. The child gets the inherited
    // environment plus options.environment, /dev/null as stdin, stdout and stderr
    // (stderr ours with options.share_errors),
    // no other descriptor, an empty signal mask and default signal dispositions.
    // On failure: an invalid Process and error holds the Windows number (2 no such
    // program, 5 not executable, 193 not a program, ...).
    static Process spawn(const std::vector<std::string>& argv, uint32_t& error,
                         const SpawnOptions& options = {});

    bool valid() const { return pid_ > 0; }
    uint32_t id() const { return static_cast<uint32_t>(pid_ > 0 ? pid_ : 0); }

    // Waits at most timeout_ms (kInfinite: for ever) on the monotonic clock for the
    // program to end, and collects it when it has.
    ProcessWait wait(uint32_t timeout_ms);
    // Whether the program still runs (wait(0) == Running).
    bool running() { return wait(0) == ProcessWait::Running; }

    bool exited() const { return collected_; }
    // After Exited: the exit status of a program that ended by itself (else -1) and
    // the signal that ended it (else 0).
    int exit_code() const { return exit_code_; }
    int term_signal() const { return term_signal_; }

    // Sends a signal through the process descriptor (never to a recycled pid).
    bool send_signal(int sig);

    // Gives the program up: the reaper collects it when it ends.
    void detach();

private:
    int pid_ = -1;
    int pidfd_ = -1;
    bool collected_ = false;
    int exit_code_ = -1;
    int term_signal_ = 0;
};

// The file that Process::spawn would start for program: a name without '/' is
// looked up in the executable's directory, then along PATH; a name with '/' is
// taken as it is. Empty when no executable file is found.
std::string find_program(const std::string& program);

// The executable file `name` in the executable's directory, never looked up
// along PATH; empty when name is no bare file name (empty, ".", "..", or
// holding a '/') or no executable file of that name is there.
std::string find_program_beside(const std::string& name);

// A TCP port that is free at the time of the call: an IPv4 socket is bound to
// 0.0.0.0:0, the port that the system assigned is read and the socket closed.
struct FreePort {
    enum Failure { None, Socket, Bind };
    int port = 0;           // 0 on failure
    Failure failure = None; // the call that failed (Bind also covers getsockname)
    uint32_t error = 0;     // its WinSock number
};
FreePort pick_free_tcp_port();

// A blocking connect to the first IPv4 address of "localhost" at port, closed
// at once: whether something listens there.
struct ConnectProbe {
    enum Failure { None, Resolver, Socket, Connect };
    Failure failure = None;  // the call that failed
    uint32_t error = 0;      // its WinSock number (10060 for a timed-out connect)
    uint32_t closeError = 0; // the close's WinSock number, when the close failed
};
ConnectProbe probe_localhost_connect(int port);

} // namespace platform
