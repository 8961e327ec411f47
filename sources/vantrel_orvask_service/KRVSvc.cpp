#include "sources/vantrel_orvask_service/KRVSvc.h"

#include "Wendle_html_server/wdhc_context_json.h"
#include "platform/os.h"
#include "sources/vantrel_orvask_service/KRVFileCleaner.h"
#include "sources/vantrel_orvask_service/KRVSvcParms.h"
#include "sources/vantrel_orvask_service/KRVSvcSession.h"
#include "zvn/context_manager.h"
#include "zvn/handle.h"
#include "zvn/message.h"
#include "zvn/sys/wsa_socket_functions.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

namespace {

// The console reads lines of at most 79 characters; the rest of a longer line
// is discarded.
constexpr size_t kMaxCommand = 79;
// The longest wait for the network operations of a stopped server to end.
constexpr uint32_t kDrainMs = 20000;

bool sameCommand(const std::string& line, const char* command) {
    return ::strcasecmp(line.c_str(), command) == 0;
}

} // namespace

KRVSvc::KRVSvc(Exec_Status_s* status) : status_(status) {
    const std::string path = platform::executable_path();
    baseName_ = getFileName(path.c_str());
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) {
        const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        // Every relative path of the program is relative to its directory.
        (void)!::chdir(dir.c_str());
    }
    // The extension goes: a name that holds a '.' loses its last four characters.
    if (baseName_.find('.') != std::string::npos && baseName_.size() > 4)
        baseName_.resize(baseName_.size() - 4);
    iniPath_ = baseName_ + ".ini";
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe_[0] = wakePipe_[1] = -1;
}

KRVSvc::~KRVSvc() {
    release();
    for (int& fd : wakePipe_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

void KRVSvc::release() {
    stopFileCleaner(status_);
    stopServer();
    releaseServer();
    delete parms_;
    parms_ = nullptr;
}

bool KRVSvc::start(int, char**) {
    auto* fresh = new KRVSvcParms(baseName_.c_str(), iniPath_.c_str(), status_);
    if (!fresh->loaded.load()) {
        // The load has reported why; a configuration in use stays.
        delete fresh;
        return false;
    }
    if (parms_ != nullptr) {
        // A start again: nothing may refer to the earlier configuration when it goes.
        stopFileCleaner(status_);
        stopServer();
        delete parms_;
    }
    parms_ = fresh;

    if (!startFileCleaner(status_, parms_->tempDirectory.get().c_str(),
                          static_cast<uint64_t>(parms_->tempFilesTimeout.load()))) {
        logEvent(status_, __FILE__, __LINE__, 2, -1, nullptr, 0,
                 "Error starting temporary directory cleaner.");
        return false;
    }
    return startServer();
}

bool KRVSvc::run() {
    stopLock_.wait(platform::kInfinite);
    return true;
}

bool KRVSvc::signalStop() {
    stopLock_.signal();
    if (wakePipe_[1] >= 0) {
        const char byte = 1;
        (void)!::write(wakePipe_[1], &byte, 1);
    }
    return true;
}

bool KRVSvc::stop() {
    stopFileCleaner(status_);
    return stopServer();
}

bool KRVSvc::pause() {
    return stopServer();
}

bool KRVSvc::resume() {
    return startServer();
}

bool KRVSvc::startServer() {
    if (parms_ == nullptr)
        return false;
    if (contextManager_ != nullptr || sessionManager_ != nullptr)
        stopServer();

    messagePool_ = new Message_Pool_t();
    handlePool_ = new Handle_Pool_t();
    sessionManager_ = new KRVSvcSessionManager(parms_);
    contextManager_ =
        new WDHS_Context_Manager_JSON(messagePool_, handlePool_, sessionManager_,
                                      parms_->httpParms.status, &parms_->agentProtocols);
    if (!messagePool_->start()) {
        logEvent(status_, __FILE__, __LINE__, 2, -1, nullptr, 0, "Error starting message pool.");
        return false;
    }
    if (!handlePool_->start()) {
        logEvent(status_, __FILE__, __LINE__, 2, -1, nullptr, 0, "Error starting handle pool.");
        return false;
    }
    if (!sessionManager_->start()) {
        logEvent(status_, __FILE__, __LINE__, 2, -1, nullptr, 0, "Error starting session manager.");
        return false;
    }
    const int port = parms_->port.load();
    const int r = contextManager_->start(port, 0, &parms_->listenerProtocols);
    if (r != 0) {
        logEvent(status_, __FILE__, __LINE__, 2, r, nullptr, 0,
                 "Orvask Service Manager - start error on port %d", port);
        return false;
    }
    logEvent(status_, __FILE__, __LINE__, 0, 0, nullptr, 0,
             "Orvask Service Manager - listening on port %d", port);
    parms_->startAll();
    return true;
}

bool KRVSvc::stopServer() {
    if (contextManager_ == nullptr && sessionManager_ == nullptr)
        return true;
    if (contextManager_ != nullptr) {
        contextManager_->stop();
        zvn_wsa_wait_idle(kDrainMs);
    }
    // The session manager goes before its contexts: its timers and sessions
    // would otherwise run over a deleted context manager.
    if (sessionManager_ != nullptr) {
        sessionManager_->stop();
        delete sessionManager_;
        sessionManager_ = nullptr;
    }
    if (handlePool_ != nullptr) {
        handlePool_->closeAll();
        zvn_wsa_wait_idle(kDrainMs);
    }
    if (messagePool_ != nullptr)
        messagePool_->closeAll();
    const bool existed = contextManager_ != nullptr;
    releaseServer();
    if (existed)
        logEvent(status_, __FILE__, __LINE__, 0, 0, nullptr, 0, "stopped listening on port %d",
                 parms_ ? parms_->port.load() : 0);
    return true;
}

void KRVSvc::releaseServer() {
    delete contextManager_;
    contextManager_ = nullptr;
    delete messagePool_;
    messagePool_ = nullptr;
    delete handlePool_;
    handlePool_ = nullptr;
}

int KRVSvc::readCommand(int inputFd, std::string& line) {
    line.clear();
    for (;;) {
        while (!input_.empty()) {
            const char c = input_.front();
            input_.erase(0, 1);
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return 1;
            }
            if (line.size() < kMaxCommand)
                line += c; // the rest of a longer line is dropped
        }
        pollfd fds[2] = {{inputFd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        const int n = ::poll(fds, wakePipe_[0] >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (wakePipe_[0] >= 0 && (fds[1].revents & POLLIN))
            return -1;
        if (stopLock_.signalled())
            return -1;
        char buffer[4096];
        const ssize_t got = ::read(inputFd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            // The end of input: a last line without its line end still counts.
            if (!line.empty())
                return 1;
            return 0;
        }
        input_.append(buffer, static_cast<size_t>(got));
    }
}

bool KRVSvc::commandLoop(int inputFd, bool ok) {
    if (ok) {
        std::string line;
        for (;;) {
            std::printf("Enter command:\n");
            std::fflush(stdout);
            const int got = readCommand(inputFd, line);
            if (got <= 0)
                break; // the end of input or the stop signal: as "quit"
            if (sameCommand(line, "quit"))
                break;
            if (sameCommand(line, "start")) {
                if (!start(0, nullptr)) {
                    ok = false;
                    break;
                }
            } else if (sameCommand(line, "stop")) {
                if (!stop())
                    return false;
            }
        }
    }
    return stop() ? ok : false;
}

bool KRVSvc::runAsApplication(int argc, char** argv, int action) {
    // action SVC_DESKTOP_HIDDEN would hide the console window; a terminal has none to hide.
    (void)action;
    const bool ok = start(argc, argv);
    return commandLoop(STDIN_FILENO, ok);
}
