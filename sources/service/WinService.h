// The service frame that both programs carry: the process entry, the command
// line, the commands that install, start, stop, query and remove the service
// through the service control manager, the service main function and the
// control handler. The frame drives exactly one process-wide service object
// through SvcInterface; each program hands it its three constants and that
// object (setServiceProgram) and then calls serviceFrameMain from main.
//
// Everything the frame has to say goes through logEvent into the program's
// process-wide status record. Printed are the banner and the usage text and the
// state that "-q" found, on standard output, and a command's failures, on
// standard error.
#pragma once

#include <cstdint>
#include <functional>

class SvcInterface {
public:
    // Brings the service object up (the service arguments, or the process's
    // own in console mode).
    virtual bool start(int argc, char** argv) = 0;
    // Blocks until signalStop (or the program's own end condition).
    virtual bool run() = 0;
    // Tears down after run has returned.
    virtual bool stop() = 0;
    // Makes run return; called on another thread than run.
    virtual bool signalStop() = 0;
    virtual bool resume() = 0;
    virtual bool pause() = 0;
    virtual ~SvcInterface() = default;
    // The console mode for "-d" (SVC_DESKTOP_HIDDEN) and "-dv" (SVC_DESKTOP_VISIBLE).
    virtual bool runAsApplication(int argc, char** argv, int action) = 0;
};

enum Svc_Action_e : int32_t {
    SVC_RUN_SERVICE = 0,       // no argument, "-s", "-service"
    SVC_START = 1,             // "-a", "-start"
    SVC_STOP = 2,              // "-o", "-stop"
    SVC_INSTALL = 3,           // "-i", "-install"
    SVC_UNINSTALL = 4,         // "-u", "-uninstall"
    SVC_QUERY = 5,             // "-q", "-query"
    SVC_DESKTOP_HIDDEN = 6,    // "-d", "-hide"
    SVC_DESKTOP_VISIBLE = 7,   // "-dv", "-desktop"
    SVC_INSTALL_DESKTOP = 8,   // "-id", "-instdesk"
    SVC_UNINSTALL_DESKTOP = 9, // "-ud", "-uninstdesk"
    SVC_USAGE = 10,            // anything else
};

// The program's constants and its service object.
struct Svc_Program_s {
    const char* serviceName;
    const char* displayName;
    const char* description;
    const char* version;
    SvcInterface* service;
};

// Set once at start-up, before serviceFrameMain.
void setServiceProgram(const Svc_Program_s& program);

// The process entry: parseOption, then the action. 0 when the action
// succeeded, 1 when it failed (a command then also prints the event-log line of
// its failure on standard error), -1 for SVC_USAGE. "-q" prints the state found.
int serviceFrameMain(int argc, char** argv);

// The action of argv[1] (of the empty text when argc is 1), compared byte for
// byte; anything else prints the usage, waits for one character and gives
// SVC_USAGE.
Svc_Action_e parseOption(int argc, char** argv);

// Runs the dispatcher; returns when the service has stopped.
bool runServiceDispatcher();
void serviceMain(int argc, char** argv);
void serviceCtrlHandler(uint32_t control);

bool installService();
bool uninstallService();
bool startServiceCommand();
bool stopServiceCommand();
bool queryServiceCommand();

void printBanner();
void printUsage();

// The word of a service state ("service stopped", "service is executing", ...).
const char* serviceStateWord(uint32_t state);

// Hooks for the tests of races that a test cannot stage from outside.
namespace service_frame_test {
// Called by the stop and uninstall commands right before they send STOP to the
// service that they found up, and right after its answer; empty: none.
void setStopControlHooks(std::function<void()> before, std::function<void()> after);
} // namespace service_frame_test
