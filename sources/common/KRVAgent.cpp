#include "sources/common/KRVAgent.h"

#include "platform/errors.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "sources/common/KRVMutex.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Pause between two probes while the instance of an earlier start ends.
constexpr uint32_t kInstanceProbeMs = 20;

} // namespace

KRVAgent::KRVAgent(const std::string& name, int type, const std::string& program,
                   const std::string& host, int port)
    : name_(name), program_(program), host_(host), port_(port), configuredPort_(port), type_(type),
      state_(type == AGENT_TYPE_REMOTE ? AGENT_REMOTE : AGENT_STOPPED) {}

bool KRVAgent::sameSettings(int type, const std::string& program, const std::string& host,
                            int port) const {
    if (type != type_ || program != program_ || host != host_)
        return false;
    return type == AGENT_TYPE_PROGRAM || port == configuredPort_;
}

KRVAgent::~KRVAgent() {
    deleteRunMutex();
}

bool KRVAgent::start(Exec_Status_s* status, const char* configurationPath, int64_t timeoutSeconds) {
    std::lock_guard<platform::RwLock> g(lock_);
    if (state_.load() == AGENT_REMOTE)
        return true;
    return startProgram(status, configurationPath, timeoutSeconds);
}

bool KRVAgent::restart(Exec_Status_s* status, const char* configurationPath,
                       int64_t timeoutSeconds) {
    std::lock_guard<platform::RwLock> g(lock_);
    int state = state_.load();
    if (state == AGENT_REMOTE)
        return true;
    if (state == AGENT_RUNNING) {
        KRVMutex probe(status);
        if (probe.exists(name_.c_str(), true))
            logEvent(status, __FILE__, __LINE__, 2, 0, nullptr, 0,
                     "Fail, the agent is running and is not allowed to receive new connections. "
                     "See the firewall settings");
        stopProgram(status);
    }
    return startProgram(status, configurationPath, timeoutSeconds);
}

bool KRVAgent::stop(Exec_Status_s* status) {
    std::lock_guard<platform::RwLock> g(lock_);
    if (state_.load() == AGENT_RUNNING)
        return stopProgram(status);
    state_.store(AGENT_STOPPED);
    return true;
}

int KRVAgent::pickFreePort(Exec_Status_s* status) {
    platform::FreePort p = platform::pick_free_tcp_port();
    if (p.port != 0)
        return p.port;
    logEvent(status, __FILE__, __LINE__, 3, static_cast<int>(p.error), nullptr, 0,
             p.failure == platform::FreePort::Socket ? "error creating listening socket."
                                                     : "error on bind listening socket.");
    return 0;
}

int KRVAgent::testConnect(Exec_Status_s* status) {
    const platform::ConnectProbe probe = platform::probe_localhost_connect(port_.load());
    int result = 0;
    switch (probe.failure) {
    case platform::ConnectProbe::Resolver:
        logEvent(status, __FILE__, __LINE__, 3, static_cast<int>(probe.error), nullptr, 0,
                 "error, no such host. '%s'", "localhost");
        return -1;
    case platform::ConnectProbe::Socket:
        logEvent(status, __FILE__, __LINE__, 3, static_cast<int>(probe.error), nullptr, 0,
                 "error creating test socket.");
        return -1;
    case platform::ConnectProbe::Connect:
        if (probe.error == platform::kWsaEtimedout || probe.error == platform::kWsaHostNotFound) {
            result = 1;
        } else {
            logEvent(status, __FILE__, __LINE__, 3, static_cast<int>(probe.error), nullptr, 0,
                     "error connecting to the localhost");
            result = 255;
        }
        break;
    case platform::ConnectProbe::None:
        break;
    }
    if (probe.closeError != 0)
        logEvent(status, __FILE__, __LINE__, 3, static_cast<int>(probe.closeError), nullptr, 0,
                 "error closing the listener socket");
    return result;
}

bool KRVAgent::createRunMutex(Exec_Status_s* status) {
    deleteRunMutex();
    runMutex_ = std::make_unique<KRVMutex>(status);
    std::string shortName = name_ + "_" + std::to_string(port_.load());
    if (runMutex_->create(shortName.c_str(), true))
        return true;
    Exec_Status_s s = copyExecStatus(status);
    logEvent(status, __FILE__, __LINE__, s.comCode, s.retCode, nullptr, 0,
             "error creating mutex '%s' when starting agent '%s'", shortName.c_str(),
             name_.c_str());
    return false;
}

void KRVAgent::deleteRunMutex() {
    if (!runMutex_)
        return;
    // Closed without a release: the platform's mutex is then abandoned, which
    // ends a program that still waits on it.
    if (runMutex_->isOpen())
        runMutex_->close();
    runMutex_.reset();
}

bool KRVAgent::stopProgram(Exec_Status_s* status) {
    state_.store(AGENT_STOPPED);
    if (!runMutex_)
        return true;
    if (!runMutex_->release()) {
        Exec_Status_s s = copyExecStatus(status);
        logEvent(status, __FILE__, __LINE__, s.comCode, s.retCode, nullptr, 0,
                 "error on release mutex to stop agent '%s'", name_.c_str());
    }
    if (!runMutex_->close()) {
        Exec_Status_s s = copyExecStatus(status);
        logEvent(status, __FILE__, __LINE__, s.comCode, s.retCode, nullptr, 0,
                 "error on close mutex to stop agent '%s'", name_.c_str());
    }
    return true;
}

void KRVAgent::reportTimeout(Exec_Status_s* status, uint64_t startMs) {
    long long elapsed = static_cast<long long>((platform::monotonic_ms() - startMs) / 1000);
    logEvent(status, __FILE__, __LINE__, 2, 11, nullptr, 0,
             "Agent '%s', startup error, timeout on wait to initialize TCP/IP of program:'%s', "
             "seconds elapsed %llds",
             name_.c_str(), program_.c_str(), elapsed);
}

bool KRVAgent::waitPreviousInstance(Exec_Status_s* status, int64_t timeoutSeconds,
                                    uint64_t startMs) {
    for (;;) {
        KRVMutex probe(status);
        if (!probe.exists(name_.c_str(), true))
            return probe.lastError() == platform::kErrFileNotFound;
        uint64_t elapsed = (platform::monotonic_ms() - startMs) / 1000;
        if (static_cast<int64_t>(elapsed) >= timeoutSeconds) {
            reportTimeout(status, startMs);
            return false;
        }
        platform::sleep_ms(kInstanceProbeMs);
    }
}

void KRVAgent::reportWaitFailure(Exec_Status_s* status) {
    logEvent(status, __FILE__, __LINE__, 2, static_cast<int>(platform::kErrInvalidHandle), nullptr,
             0, "Agent '%s', startup error, failed to wait program:'%s'", name_.c_str(),
             program_.c_str());
}

bool KRVAgent::waitProcess(Exec_Status_s* status, platform::Process& process) {
    switch (process.wait(1000)) {
    case platform::ProcessWait::Running:
        return true;
    case platform::ProcessWait::Exited:
        logEvent(status, __FILE__, __LINE__, 2, 0, nullptr, 0,
                 "Agent '%s', startup error, the program:'%s' was aborted", name_.c_str(),
                 program_.c_str());
        return false;
    default:
        reportWaitFailure(status);
        return false;
    }
}

void KRVAgent::reportLauncherFailure(Exec_Status_s* status, int exitCode) {
    // The launcher has reported why in the agent's own event-log lines. The one
    // cause seen from here is the commonest: something else answers on the
    // agent's port, where the agent could not listen.
    const int port = port_.load();
    const bool portTaken =
        platform::probe_localhost_connect(port).failure == platform::ConnectProbe::None;
    char cause[160];
    if (portTaken)
        std::snprintf(cause, sizeof cause, "its port %d is in use by another program (error %u)",
                      port, static_cast<unsigned>(platform::kWsaEaddrinuse));
    else
        std::snprintf(cause, sizeof cause, "its port is %d, the agent's event-log lines say why",
                      port);
    logEvent(status, __FILE__, __LINE__, 2, static_cast<int>(platform::kErrServiceNotActive),
             nullptr, 0,
             "Agent '%s', startup error, the program:'%s' did not start the agent's service, "
             "exit code %d; %s",
             name_.c_str(), program_.c_str(), exitCode, cause);
}

int KRVAgent::waitLauncher(Exec_Status_s* status, platform::Process& process,
                           int64_t timeoutSeconds, uint64_t startMs) {
    const uint64_t limitMs = timeoutSeconds > 0 ? static_cast<uint64_t>(timeoutSeconds) * 1000 : 0;
    const uint64_t elapsedMs = platform::monotonic_ms() - startMs;
    if (elapsedMs >= limitMs)
        return -1;
    const uint64_t leftMs = std::min<uint64_t>(limitMs - elapsedMs, platform::kInfinite - 1);
    switch (process.wait(static_cast<uint32_t>(leftMs))) {
    case platform::ProcessWait::Running:
        return -1;
    case platform::ProcessWait::Exited:
        if (process.exit_code() == 0)
            return 1;
        reportLauncherFailure(status, process.exit_code());
        return 0;
    default:
        reportWaitFailure(status);
        return 0;
    }
}

bool KRVAgent::waitStartup(Exec_Status_s* status, platform::Process& process,
                           int64_t timeoutSeconds, uint64_t startMs) {
    if (timeoutSeconds != 0) {
        if (type_ != AGENT_TYPE_PROGRAM) {
            // The launcher asks the service manager to start the installed
            // service and ends once the service runs, which it reports only
            // once it listens: the agent is up when the launcher has succeeded.
            const int launched = waitLauncher(status, process, timeoutSeconds, startMs);
            if (launched >= 0)
                return launched == 1;
            reportTimeout(status, startMs);
            return false;
        }
        bool seen = false;
        for (;;) {
            // The pass's pause: at most one second waiting for the program to end.
            if (!waitProcess(status, process))
                break;
            if (!seen) {
                KRVMutex probe(status);
                if (probe.exists(name_.c_str(), true))
                    seen = true;
                else if (probe.lastError() != platform::kErrFileNotFound)
                    return false;
            }
            if (seen) {
                int r = testConnect(status);
                if (r == 0)
                    return true;
                if (r != 1) {
                    logEvent(status, __FILE__, __LINE__, 2, 11, nullptr, 0,
                             "Agent '%s', startup error, TCP/IP connection to program:'%s'",
                             name_.c_str(), program_.c_str());
                    return false;
                }
            }
            uint64_t elapsed = (platform::monotonic_ms() - startMs) / 1000;
            if (static_cast<int64_t>(elapsed) >= timeoutSeconds)
                break;
        }
    }
    reportTimeout(status, startMs);
    return false;
}

bool KRVAgent::startProgram(Exec_Status_s* status, const char* configurationPath,
                            int64_t timeoutSeconds) {
    if (type_ == AGENT_TYPE_PROGRAM) {
        int port = pickFreePort(status);
        if (port == 0)
            return false;
        port_.store(port);
    }
    // Giving up the run mutex ends an instance that an earlier start left, so
    // from here on the agent is stopped until the new program is up.
    deleteRunMutex();
    state_.store(AGENT_STOPPED);

    // The new run mutex is created only once that instance has ended: an
    // installed service's run mutex keeps its name from one start to the next,
    // and the ending instance must not take the new one for its own. Its
    // launcher would find the service still stopping, and start nothing.
    uint64_t startMs = platform::monotonic_ms();
    if (timeoutSeconds != 0 && !waitPreviousInstance(status, timeoutSeconds, startMs))
        return false;
    if (!createRunMutex(status))
        return false;

    // Agent programs are files beside the service program, named by a bare
    // file name; nothing is looked up along PATH.
    const std::string file = platform::find_program_beside(program_);
    std::vector<std::string> argv{file.empty() ? program_ : file};
    if (type_ == AGENT_TYPE_PROGRAM) {
        argv.push_back(configurationPath ? configurationPath : "");
        argv.push_back(name_);
        argv.push_back(std::to_string(port_.load()));
    } else {
        argv.push_back("-a");
    }

    uint32_t error = platform::kErrFileNotFound;
    platform::Process process;
    if (!file.empty()) {
        // The launcher of an installed agent ends once the agent runs or has
        // failed, and prints what the agent reported meanwhile: where this
        // program has a console, that shows there.
        platform::SpawnOptions options;
        options.share_errors = type_ != AGENT_TYPE_PROGRAM;
        process = platform::Process::spawn(argv, error, options);
    }
    if (!process.valid()) {
        std::string commandLine;
        for (const std::string& a : argv) {
            if (!commandLine.empty())
                commandLine += ' ';
            commandLine += a;
        }
        logEvent(status, __FILE__, __LINE__, 2, static_cast<int>(error), commandLine.data(),
                 static_cast<int>(commandLine.size()),
                 "Server startup, failed to create agent:'%s' program:'%s'", name_.c_str(),
                 program_.c_str());
        return false;
    }
    if (waitStartup(status, process, timeoutSeconds, startMs)) {
        processId_.store(process.id());
        state_.store(AGENT_RUNNING);
    }
    // A program that still runs passes to the reaper.
    process.detach();
    return state_.load() == AGENT_RUNNING;
}
