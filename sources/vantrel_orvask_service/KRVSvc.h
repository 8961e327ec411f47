// The service program's service object: the one object that the service frame
// drives. It finds its own name and configuration file (both next to the
// executable, whose directory it makes current), loads the configuration,
// starts the temporary-directory cleaner, builds and starts the server
// (message and handle pools, browser session manager, JSON context manager on
// the configured port) and the agents, waits for the stop signal and takes it
// all down again. It also runs the console mode ("-d", "-dv") with its small
// command loop on standard input ("start", "stop", "quit").
#pragma once

#include "platform/console_input.h"
#include "platform/sync.h"
#include "sources/common/Util.h"
#include "sources/service/WinService.h"

#include <memory>
#include <string>

class KRVSvcParms;
class KRVSvcSessionManager;
class WDHS_Context_Manager_JSON;
class Zvn_Engine_t;

class KRVSvc : public SvcInterface {
public:
    // Takes the executable's name (without its extension) as the main section's
    // name and that name + ".ini" as the configuration file, and makes the
    // executable's directory current.
    explicit KRVSvc(Exec_Status_s* status);
    ~KRVSvc() override;
    KRVSvc(const KRVSvc&) = delete;
    KRVSvc& operator=(const KRVSvc&) = delete;

    // Loads the configuration (a configuration in use is replaced only once the
    // new one has loaded; its server and cleaner are stopped first), starts the
    // cleaner and the server.
    bool start(int argc, char** argv) override;
    // Blocks until the stop signal; true.
    bool run() override;
    // Stops the cleaner, then the server.
    bool stop() override;
    // Raises the one-shot stop signal (also ends the console loop); true.
    bool signalStop() override;
    bool resume() override;
    bool pause() override;
    bool runAsApplication(int argc, char** argv, int action) override;

    // Builds and starts pools, session manager and context manager on the
    // configured port, then starts the agents. A server that exists is stopped
    // first; a server that fails to start is taken down again at once.
    bool startServer();
    // Stops the engine (the context manager, then the wait for its network
    // operations), stops and deletes the session manager, then takes the rest
    // of the engine down (closes the handle pool and the message pool, deletes
    // the context manager and both pools). True.
    bool stopServer();
    // Stops everything and deletes the configuration (its agents end with their
    // run mutexes); the destructor does the same. Called before the process ends.
    void release();

    // The console loop on an input descriptor (standard input for "-d"): "start",
    // "stop" and "quit" in any case; the end of input or the stop signal ends it
    // like "quit". Returns the outcome as runAsApplication does, without the start.
    bool commandLoop(int inputFd, bool ok);

    const std::string& baseName() const { return baseName_; }
    const std::string& iniPath() const { return iniPath_; }
    KRVSvcParms* parms() const { return parms_.get(); }
    bool serverRunning() const { return contextManager_ != nullptr; }

private:
    // 1 a line, 0 end of input, -1 the stop signal.
    int readCommand(int inputFd, std::string& line);
    // Stops and deletes what the server has; answers whether it had a context manager.
    bool takeDownServer();

    platform::Latch stopLock_;
    Exec_Status_s* status_;
    std::string baseName_;
    std::string iniPath_;
    platform::InterruptibleInput console_; // interrupted by the stop signal
    std::string input_;                    // bytes read after the last line
    // The configuration outlives the server built on it. The server is taken
    // down by takeDownServer: the engine stops, the session manager goes, then
    // the engine with the pools and the context manager.
    std::unique_ptr<KRVSvcParms> parms_;
    std::unique_ptr<Zvn_Engine_t> engine_;
    std::unique_ptr<KRVSvcSessionManager> sessionManager_;
    WDHS_Context_Manager_JSON* contextManager_ = nullptr; // the engine's
};
