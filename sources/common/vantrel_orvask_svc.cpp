#include "sources/common/vantrel_orvask_svc.h"

#include "platform/errors.h"
#include "platform/named_object.h"
#include "platform/os.h"
#include "platform/sync.h"
#include "sources/common/KRVContextManager.h"
#include "sources/common/KRVMutex.h"
#include "sources/common/KRVParms.h"
#include "sources/common/KRVSemaphore.h"
#include "sources/fingerprint/FingerprintCtx.h"
#include "zvn/engine.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The result of a wait on several objects that failed.
constexpr int kWaitFailed = -1;
// A running command that outlasted the drain.
constexpr int kWaitTimeout = static_cast<int>(platform::kErrWaitTimeout);

std::atomic<uint32_t> commandDrainMs{vantrel_orvask_svc::kCommandDrainMs};

} // namespace

void vantrel_orvask_svc::setCommandDrainMs(uint32_t ms) {
    commandDrainMs.store(ms);
}

int vantrel_orvask_svc::programMain(int argc, char** argv) {
    static vantrel_orvask_svc service(processExecStatus());
    setServiceName("vantrel_orvask_nitgen");
    setServiceProgram({"vantrel_orvask_nitgen", "Vantrel Orvask Nitgen Service",
                       "Service to interact with Nitgen FDU04 and FDU06 devices", "1.1", &service});
    const int result = serviceFrameMain(argc, argv);
    // Server, parameters and mutexes go while the process's pools still run.
    service.release();
    return result;
}

vantrel_orvask_svc::vantrel_orvask_svc(Exec_Status_s* status) : status_(status) {}

vantrel_orvask_svc::~vantrel_orvask_svc() {
    release();
}

void vantrel_orvask_svc::release() {
    stopServer();
    parms_.reset();
    // Closing the handles gives up the instance mutex (and a run mutex still held).
    runMutex_.reset();
    instanceMutex_.reset();
    std::lock_guard<std::mutex> guard(signalLock_);
    stopSemaphore_.reset();
}

bool vantrel_orvask_svc::start(int, char**) {
    if (instanceMutex_ == nullptr)
        instanceMutex_ = std::make_unique<KRVMutex>(status_);
    if (runMutex_ == nullptr)
        runMutex_ = std::make_unique<KRVMutex>(status_);
    {
        std::lock_guard<std::mutex> guard(signalLock_);
        if (stopSemaphore_ == nullptr) {
            stopSemaphore_ = std::make_unique<KRVSemaphore>(0);
            // A stop that came before the semaphore existed still ends run.
            if (stopRequested_)
                stopSemaphore_->unlock(status_);
        }
    }

    if (!instanceMutex_->isOpen() && !instanceMutex_->createSingleInstance(kAgentName))
        return false;
    if (!loadParms())
        return false;
    const std::string runName = std::string(kAgentName) + "_" + std::to_string(parms_->port);
    // A run mutex that the service program did not create keeps the agent from running.
    if (!runMutex_->isOpen() && !runMutex_->open(runName.c_str(), true))
        return false;
    return startServer();
}

bool vantrel_orvask_svc::run() {
    platform::NamedSemaphore* stop = nullptr;
    {
        std::lock_guard<std::mutex> guard(signalLock_);
        stop = stopSemaphore_ ? stopSemaphore_->nativeHandle() : nullptr;
    }
    platform::NamedMutex* running = runMutex_ ? runMutex_->nativeHandle() : nullptr;
    if (stop == nullptr || running == nullptr) {
        logEvent(status_, __FILE__, __LINE__, 2, kWaitFailed, nullptr, 0,
                 "error waiting control server shutdown with error. cod error: %lu",
                 static_cast<unsigned long>(platform::kErrInvalidHandle));
        return true;
    }
    const platform::WaitAnyResult r = platform::wait_any({stop, running}, platform::kInfinite);
    if (r.index == 0)
        return false;
    if (r.index == 1) {
        // Given back at once: holding it while the agent stops would let a service
        // program started meanwhile believe that the run mutex it creates is fresh
        // and its own, and its next agent would end at once.
        runMutex_->release();
        runMutex_->close();
        return true;
    }
    logEvent(status_, __FILE__, __LINE__, 2, kWaitFailed, nullptr, 0,
             "error waiting control server shutdown with error. cod error: %lu",
             static_cast<unsigned long>(r.error));
    return true;
}

bool vantrel_orvask_svc::signalStop() {
    std::lock_guard<std::mutex> guard(signalLock_);
    stopRequested_ = true;
    if (stopSemaphore_ != nullptr && stopSemaphore_->isOpen())
        stopSemaphore_->unlock(status_);
    return true;
}

bool vantrel_orvask_svc::stop() {
    return stopServer();
}

bool vantrel_orvask_svc::pause() {
    return stopServer();
}

bool vantrel_orvask_svc::resume() {
    return startServer();
}

bool vantrel_orvask_svc::runAsApplication(int argc, char** argv, int) {
    // A terminal has no console window to hide: both console options act alike.
    const bool started = start(argc, argv);
    if (started)
        run();
    const bool stopped = stop();
    return started && stopped;
}

bool vantrel_orvask_svc::loadParms() {
    // The configuration file lies beside the program.
    std::error_code ec;
    std::filesystem::current_path(platform::executable_dir(), ec);
    if (parms_ != nullptr && contextManager_ == nullptr)
        parms_.reset();
    if (parms_ != nullptr)
        return true; // the running server keeps the parameters it was built on
    parms_ = std::make_unique<KRVParms>(kConfigurationFile, kAgentName, status_);
    return parms_->load();
}

bool vantrel_orvask_svc::startServer() {
    if (parms_ == nullptr)
        return false;
    if (contextManager_ != nullptr)
        stopServer();

    engine_ = std::make_unique<Zvn_Engine_t>();
    contextManager_ = engine_->makeManager<KRVContextManagerChild>(parms_.get());
    if (const char* failure = engine_->startPools()) {
        logEvent(status_, __FILE__, __LINE__, 2, -1, nullptr, 0, "%s", failure);
        stopServer();
        return false;
    }
    FingerprintCtx::allowCommands();
    contextManager_->setLoopbackOnly(parms_->loopbackOnly);
    const int r = contextManager_->start(parms_->port, 0, &parms_->protocols, nullptr, false);
    if (r != 0) {
        logEvent(status_, __FILE__, __LINE__, 2, r, nullptr, 0,
                 "Agent '%s' - start error on port %d", kAgentName, parms_->port);
        stopServer();
        return false;
    }
    listening_ = true;
    logEvent(status_, __FILE__, __LINE__, 0, 0, nullptr, 0,
             "Agent '%s' - started and listening on port %d", kAgentName, parms_->port);
    return true;
}

bool vantrel_orvask_svc::stopServer() {
    if (contextManager_ == nullptr)
        return true;
    // No new command starts; the running one ends before its connection goes.
    const uint32_t drainMs = commandDrainMs.load();
    if (!FingerprintCtx::stopCommands(status_, drainMs)) {
        // The command still runs on the manager, its connection and the
        // parameters, and may never return: none of them is freed under it.
        logEvent(status_, __FILE__, __LINE__, 2, kWaitTimeout, nullptr, 0,
                 "Agent '%s' - a fingerprint command did not end within %u ms, the agent ends "
                 "without releasing what it uses",
                 kAgentName, static_cast<unsigned>(drainMs));
        platform::exit_process_now(1);
    }
    releaseServer();
    // A server whose start failed never listened: nothing to report.
    if (listening_)
        logEvent(status_, __FILE__, __LINE__, 0, 0, nullptr, 0, "stopped listening on port %d",
                 parms_ ? parms_->port : 0);
    listening_ = false;
    return true;
}

void vantrel_orvask_svc::releaseServer() {
    contextManager_ = nullptr;
    engine_.reset();
}
