// One agent of the service program: a server program that the service starts
// on this machine (types 1 and 2) or only connects to (type 3), with its run
// mutex and the process id of the program it started.
//
// The handshake: before it launches a program the service creates the run
// mutex "Global\KRV_<agent>_<port>", owned; the program creates its instance
// mutex "Global\KRV_<agent>" once it listens, and runs while the run mutex is
// owned. Stopping the agent releases and closes the run mutex.
#pragma once

#include "platform/sync.h"
#include "sources/common/Util.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class KRVMutex;

namespace platform {
class Process;
}

// The "type" key of an agent section.
enum Agent_Type_e : int32_t {
    AGENT_TYPE_PROGRAM = 1, // started with the configuration, its name and a free port
    AGENT_TYPE_SERVICE = 2, // a launcher started with "-a" that starts the installed service
    AGENT_TYPE_REMOTE = 3,  // never started; host and port from the configuration
};

enum Agent_State_e : int32_t {
    AGENT_STOPPED = 0,
    AGENT_RUNNING = 2, // started by this service and found up
    AGENT_REMOTE = 3,  // a remote agent, never started
};

class KRVAgent {
public:
    KRVAgent(const std::string& name, int type, const std::string& program, const std::string& host,
             int port);
    virtual ~KRVAgent();
    KRVAgent(const KRVAgent&) = delete;
    KRVAgent& operator=(const KRVAgent&) = delete;

    // A remote agent counts as started; any other is launched (again, also
    // when it runs already).
    bool start(Exec_Status_s* status, const char* configurationPath, int64_t timeoutSeconds);
    // Stops a running agent (reporting when its instance is up but did not take
    // the connection) and launches it again; a remote agent: true.
    bool restart(Exec_Status_s* status, const char* configurationPath, int64_t timeoutSeconds);
    // A running agent gives up its run mutex; every agent ends up stopped. True.
    bool stop(Exec_Status_s* status);

    // A TCP port that is free now; 0 after a report.
    static int pickFreePort(Exec_Status_s* status);
    // Connects to localhost on the agent's port: 0 connected, 1 try again, 255
    // refused or failed (reported), -1 no socket or no address (reported).
    int testConnect(Exec_Status_s* status);

    const std::string& getName() const { return name_; }
    const std::string& getProgram() const { return program_; }
    const std::string& getHost() const { return host_; }
    int getType() const { return type_; }
    // True when the agent was made from these settings (a program agent's port
    // is its own choice and is not compared).
    bool sameSettings(int type, const std::string& program, const std::string& host,
                      int port) const;
    // The port to connect to; a program agent gets a new one at every start.
    int getPort() const { return port_.load(); }
    int getState() const { return state_.load(); }
    uint32_t getProcessId() const { return processId_.load(); }

private:
    bool startProgram(Exec_Status_s* status, const char* configurationPath, int64_t timeoutSeconds);
    bool stopProgram(Exec_Status_s* status);
    bool createRunMutex(Exec_Status_s* status);
    void deleteRunMutex();
    // Waits for the instance of an earlier start to end before a new one is
    // launched (a second instance would refuse to run).
    bool waitPreviousInstance(Exec_Status_s* status, int64_t timeoutSeconds, uint64_t startMs);
    bool waitProcess(Exec_Status_s* status, platform::Process& process);
    void reportWaitFailure(Exec_Status_s* status);
    // Waits within the start-up timeout for a service agent's launcher to end:
    // 1 it started the service, 0 it failed (reported), -1 the time is up.
    // The report of a launcher that ended with exitCode: with the cause that can
    // be seen from here (the agent's port held by another program).
    void reportLauncherFailure(Exec_Status_s* status, int exitCode);
    int waitLauncher(Exec_Status_s* status, platform::Process& process, int64_t timeoutSeconds,
                     uint64_t startMs);
    bool waitStartup(Exec_Status_s* status, platform::Process& process, int64_t timeoutSeconds,
                     uint64_t startMs);
    void reportTimeout(Exec_Status_s* status, uint64_t startMs);

    platform::RwLock lock_; // taken exclusively by start, restart and stop
    const std::string name_;
    const std::string program_;
    const std::string host_;
    std::atomic<int32_t> port_;
    const int32_t configuredPort_;
    const int32_t type_;
    std::atomic<int32_t> state_;
    std::unique_ptr<KRVMutex> runMutex_;
    std::atomic<uint32_t> processId_{0};
};
