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

#include <mutex>

class Message_Pool_t;
class Handle_Pool_t;
class KRVContextManagerChild;
class KRVParms;
class KRVMutex;
class KRVSemaphore;

class vantrel_orvask_svc : public SvcInterface {
public:
    explicit vantrel_orvask_svc(Exec_Status_s* status);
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
    bool startServer();
    bool stopServer();
    void releaseServer();
    // Stops the server and lets go of every object (both mutexes included);
    // called before the process ends. The destructor does the same.
    void release();

    KRVParms* parms() const { return parms_; }

    // The agent's fixed name: its configuration section and both mutex names.
    static constexpr const char* kAgentName = "nitgen";
    static constexpr const char* kConfigurationFile = "vantrel_orvask_service.ini";

private:
    Exec_Status_s* status_;
    Message_Pool_t* messagePool_ = nullptr;
    Handle_Pool_t* handlePool_ = nullptr;
    KRVContextManagerChild* contextManager_ = nullptr;
    KRVParms* parms_ = nullptr;
    KRVMutex* instanceMutex_ = nullptr;
    KRVMutex* runMutex_ = nullptr;
    KRVSemaphore* stopSemaphore_ = nullptr;

    std::mutex signalLock_; // the stop semaphore's creation against signalStop
    bool stopRequested_ = false;
    bool listening_ = false;
};
