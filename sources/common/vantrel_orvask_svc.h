// The fingerprint agent's service object: the one object that the service frame
// drives in the agent program vantrel_orvask_nitgen.
//
// start takes the instance mutex Global\KRV_nitgen (a second instance refuses
// to start), makes the executable's directory current, reads the service
// program's configuration file there, opens (never creates) the run mutex
// Global\KRV_nitgen_<port> that the service program owns, and listens on the
// port with one HTTP entry whose connections get a FingerprintCtx. run waits
// until the run mutex is released or abandoned (the service program let go or
// ended) or the stop signal comes; the run mutex is then given back and closed
// at once, so that a service program started again creates a fresh one.
#pragma once

#include "sources/common/Util.h"
#include "sources/service/WinService.h"

#include <memory>
#include <mutex>

class KRVContextManagerChild;
class KRVParms;
class KRVMutex;
class KRVSemaphore;
class Zvn_Engine_t;

class vantrel_orvask_svc : public SvcInterface {
public:
    explicit vantrel_orvask_svc(Exec_Status_s* status);
    // The agent program: its service object in the service frame. The exit
    // status of serviceFrameMain.
    static int programMain(int argc, char** argv);
    ~vantrel_orvask_svc() override;
    vantrel_orvask_svc(const vantrel_orvask_svc&) = delete;
    vantrel_orvask_svc& operator=(const vantrel_orvask_svc&) = delete;

    bool start(int argc, char** argv) override;
    // True when the run mutex ended the wait, false when the stop signal did.
    bool run() override;
    bool stop() override;
    // Raises the stop signal; one that comes before start has made its
    // semaphore is kept and ends the next run at once. True.
    bool signalStop() override;
    bool resume() override;
    bool pause() override;
    // The console mode ("-d", "-dv"): start, run, stop; true only when the start
    // succeeded and the stop did.
    bool runAsApplication(int argc, char** argv, int action) override;

    bool loadParms();
    // Builds and starts the pools and the context manager on the configured
    // port; a server that fails to start is taken down again at once.
    bool startServer();
    // Stops new commands and waits (at most the command drain) for the running
    // one, then takes the engine down (the context manager, the pools).
    // A command still running then may never return, and it uses the manager,
    // its connection and the parameters: the stop reports it and ends the
    // process at once with exit status 1, freeing nothing under it.
    bool stopServer();
    // Takes the engine down: the context manager, the message pool and the
    // handle pool, in the engine's order.
    void releaseServer();
    // Stops the server and lets go of every object (both mutexes included);
    // called before the process ends. The destructor does the same.
    void release();

    KRVParms* parms() const { return parms_.get(); }

    // The longest wait of a stop for a running device command (the reader gives
    // up a capture after 10 s); tests of a hung command shorten it.
    static constexpr uint32_t kCommandDrainMs = 15000;
    static void setCommandDrainMs(uint32_t ms);

    // The agent's fixed name: its configuration section and both mutex names.
    static constexpr const char* kAgentName = "nitgen";
    static constexpr const char* kConfigurationFile = "vantrel_orvask_service.ini";

private:
    Exec_Status_s* status_;
    std::mutex signalLock_; // the stop semaphore's creation against signalStop
    // Released in the reverse order of their declaration: the engine first
    // (the context manager and the pools), the configuration, then the run
    // mutex, the instance mutex and the stop semaphore.
    std::unique_ptr<KRVSemaphore> stopSemaphore_;
    std::unique_ptr<KRVMutex> instanceMutex_;
    std::unique_ptr<KRVMutex> runMutex_;
    std::unique_ptr<KRVParms> parms_;
    std::unique_ptr<Zvn_Engine_t> engine_;
    KRVContextManagerChild* contextManager_ = nullptr; // the engine's

    bool stopRequested_ = false;
    bool listening_ = false;
};
