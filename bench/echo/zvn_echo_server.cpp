// Echo server on the engine: the context manager with the TCP transport and no
// protocol chain. Every accepted connection reads up to 16 KiB and writes back
// what it read, then reads again.
//
//   zvn_echo_server [--port N] [--io-thread] [--ipc NAME]
//
// --ipc listens as the local IPC server NAME instead of a TCP port (prints
// "ipc NAME").
// --io-thread runs each completion on the I/O thread that received it instead
// of on a work item of the pool (Context_Manager_t::completeOnIoThread).
//
// Prints "port N" once it listens; stops at SIGTERM or SIGINT.
#include "zvn/IpcAsyncSocket.h"
#include "zvn/context_manager.h"
#include "zvn/engine.h"
#include "zvn/zvn_log.h"

#include "platform/process.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr uint64_t kReadSize = 16384;

class EchoContext : public Context_t {
public:
    using Context_t::Context_t;

    Context_Evaluate_e OnMessage(Message_s* m) override {
        const uint64_t handleId = m->handleId_;
        if (m->ioResult_ != 0)
            return EVALUATE_CLOSE;
        switch (m->type_) {
        case ACCEPT:
            return read(handleId, kReadSize) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        case READ:
            if (m->bytesTransferred_ == 0)
                return EVALUATE_CLOSE;
            if (write(handleId, m->buffer_, m->bytesTransferred_) != 0)
                return EVALUATE_ERROR;
            return read(handleId, kReadSize) == 0 ? EVALUATE_WAIT : EVALUATE_ERROR;
        default:
            return EVALUATE_WAIT;
        }
    }
    uint8_t kind() const override { return 0; }
};

class EchoManager : public Context_Manager_t {
public:
    using Context_Manager_t::Context_Manager_t;
    Context_t* createContext(uint8_t) override { return new EchoContext(this); }
};

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool onIoThread = false;
    const char* ipcName = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--io-thread") == 0)
            onIoThread = true;
        else if (std::strcmp(argv[i], "--ipc") == 0 && i + 1 < argc)
            ipcName = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--port N] [--io-thread] [--ipc NAME]\n", argv[0]);
            return 2;
        }
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // No log file: the echo has nothing to report.
    zvn_log_init(
        0x0F, false, [](const char*, unsigned) {}, 0, 0);
    Zvn_Engine_t engine;
    auto* manager = engine.makeManager<EchoManager>();
    if (onIoThread)
        manager->completeOnIoThread();
    int rc = -1;
    if (ipcName) {
        IpcAsyncSocket::registerTransport();
        rc = manager->start(0, 0, nullptr, ipcName);
    }
    for (int attempt = 0; attempt < 20 && rc != 0 && !ipcName; ++attempt) {
        int tryPort = port > 0 ? port : platform::pick_free_tcp_port().port;
        rc = manager->start(tryPort, 0);
        if (rc == 0)
            port = tryPort;
        else if (port > 0)
            break;
    }
    if (rc != 0) {
        std::fprintf(stderr, "zvn_echo_server: start failed: %d\n", rc);
        return 1;
    }
    if (ipcName)
        std::printf("ipc %s\n", ipcName);
    else
        std::printf("port %d\n", port);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);

    std::thread([&engine] { engine.stop(); }).join();
    engine.shutdown();
    return 0;
}
