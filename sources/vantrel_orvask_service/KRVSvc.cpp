#include "sources/vantrel_orvask_service/KRVSvc.h"

#include "Wendle_html_server/wdhc_context_json.h"
#include "platform/os.h"
#include "sources/vantrel_orvask_service/KRVFileCleaner.h"
#include "sources/vantrel_orvask_service/KRVSvcParms.h"
#include "sources/vantrel_orvask_service/KRVSvcSession.h"
#include "zvn/engine.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

// The console reads lines of at most 79 characters; the rest of a longer line
// is discarded.
constexpr size_t kMaxCommand = 79;

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The command in any case (ASCII letters only).
bool sameCommand(const std::string& line, const char* command) {
    size_t i = 0;
    for (; command[i] != '\0'; ++i)
        if (i >= line.size() || asciiLower(line[i]) != asciiLower(command[i]))
            return false;
    return i == line.size();
}

// What the console understands, shown before the first prompt and after a line
// it does not.
constexpr const char* kCommandsText = "Commands: start, stop, quit.";

// A console line as it may be shown back: control bytes as '?'.
std::string printable(const std::string& line) {
    std::string shown(line);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

} // namespace

KRVSvc::KRVSvc(Exec_Status_s* status) : status_(status) {
    const std::string path = platform::executable_path();
    baseName_ = getFileName(path.c_str());
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) {
        const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        // Every relative path of the program is relative to its directory.
        std::error_code ignored;
        std::filesystem::current_path(dir, ignored);
    }
    // The extension goes: a name that holds a '.' loses its last four characters.
    if (baseName_.find('.') != std::string::npos && baseName_.size() > 4)
        baseName_.resize(baseName_.size() - 4);
    iniPath_ = baseName_ + ".ini";
}

KRVSvc::~KRVSvc() {
    release();
}

void KRVSvc::release() {
    stopFileCleaner(status_);
    stopServer();
    parms_.reset();
}

bool KRVSvc::start(int, char**) {
    auto fresh = std::make_unique<KRVSvcParms>(baseName_.c_str(), iniPath_.c_str(), status_);
    if (!fresh->loaded.load()) {
        // The load has reported why; a configuration in use stays.
        return false;
    }
    if (parms_ != nullptr) {
        // A start again: nothing may refer to the earlier configuration when it goes.
        stopFileCleaner(status_);
        stopServer();
    }
    parms_ = std::move(fresh);

    // The preview images of the agents: a folder that only this user can list.
    if (!makePrivateFolder(status_, parms_->tempDirectory.get()) ||
        !startFileCleaner(status_, parms_->tempDirectory.get().c_str(),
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
    console_.interrupt();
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

    engine_ = std::make_unique<Zvn_Engine_t>();
    sessionManager_ = std::make_unique<KRVSvcSessionManager>(parms_.get());
    contextManager_ = engine_->makeManager<WDHS_Context_Manager_JSON>(
        sessionManager_.get(), parms_->httpParms.status, &parms_->agentProtocols);
    const char* failure = engine_->startPools();
    if (failure == nullptr && !sessionManager_->start())
        failure = "Error starting session manager.";
    if (failure != nullptr) {
        logEvent(status_, __FILE__, __LINE__, 2, -1, nullptr, 0, "%s", failure);
        takeDownServer();
        return false;
    }
    const int port = parms_->port.load();
    const int r = contextManager_->start(port, 0, &parms_->listenerProtocols);
    if (r != 0) {
        logEvent(status_, __FILE__, __LINE__, 2, r, nullptr, 0,
                 "Orvask Service Manager - start error on port %d", port);
        // It never listened: taken down without "stopped listening".
        takeDownServer();
        return false;
    }
    if (port <= 0) {
        // The configuration names no port (a stored text that reads as 0): the
        // server runs, but nothing listens, and the log must not say otherwise.
        logEvent(status_, __FILE__, __LINE__, 0, 0, nullptr, 0,
                 "Orvask Service Manager - not listening, the port %d is not a port number", port);
    } else {
        logEvent(status_, __FILE__, __LINE__, 0, 0, nullptr, 0,
                 "Orvask Service Manager - listening on port %d", port);
    }
    parms_->startAll();
    return true;
}

bool KRVSvc::takeDownServer() {
    if (engine_ != nullptr)
        engine_->stop();
    // The session manager goes before its contexts: its timers and sessions
    // would otherwise run over a deleted context manager.
    if (sessionManager_ != nullptr) {
        sessionManager_->stop();
        sessionManager_.reset();
    }
    const bool existed = contextManager_ != nullptr;
    contextManager_ = nullptr;
    engine_.reset();
    return existed;
}

bool KRVSvc::stopServer() {
    if (contextManager_ == nullptr && sessionManager_ == nullptr)
        return true;
    if (takeDownServer())
        logEvent(status_, __FILE__, __LINE__, 0, 0, nullptr, 0, "stopped listening on port %d",
                 parms_ ? parms_->port.load() : 0);
    return true;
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
        if (stopLock_.signalled())
            return -1;
        char buffer[4096];
        const long got = console_.read(inputFd, buffer, sizeof buffer);
        if (got < 0)
            return -1;
        if (got == 0) {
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
        std::printf("%s\n", kCommandsText);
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
            } else if (!line.empty()) {
                // The line is otherwise ignored; say what would have been understood.
                std::printf("unknown command \"%s\"; %s\n", printable(line).c_str(), kCommandsText);
            }
        }
    }
    return stop() ? ok : false;
}

bool KRVSvc::runAsApplication(int argc, char** argv, int action) {
    // action SVC_DESKTOP_HIDDEN would hide the console window; a terminal has none to hide.
    (void)action;
    const bool ok = start(argc, argv);
    return commandLoop(platform::kStandardInput, ok);
}
