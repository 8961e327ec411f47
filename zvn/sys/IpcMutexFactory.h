// Mutexes of the IPC layer made, owned, released and closed by one long-running
// worker of the process, whatever pool thread asks. Each instance stands for
// one mutex handled through the worker; the worker runs while at least one
// instance exists. Requests are serialised process-wide and handed to the
// worker over two semaphores.
#pragma once

#include "zvn/IpcMutex.h"

class IpcMutexFactory {
public:
    struct REQUEST {
        int operation = 0; // 0 create and own, 1 release, 2 close
        ExecutionInfo* info = nullptr;
        bool result = false;
        const char* name = nullptr;
        IpcMutexFactory* factory = nullptr;
    };

    enum State { STARTING = 0, STARTED = 1, STOPPING = 2, STOPPED = 3 };

    IpcMutexFactory();
    virtual ~IpcMutexFactory();
    IpcMutexFactory(const IpcMutexFactory&) = delete;
    IpcMutexFactory& operator=(const IpcMutexFactory&) = delete;

    // The worker creates and owns "Global\IPC_MUTEX_" + name.
    bool create(ExecutionInfo* info, const char* name);
    bool release(ExecutionInfo* info);
    bool close(ExecutionInfo* info);

    static bool run(REQUEST& request);
    static bool ensureStarted();
    static bool start();
    static void stopIfRunning();
    static void stop();
    static bool fail(ExecutionInfo* info, const char* message);
    static void workerThread(void* startThreadSemaphore);

    // For tests and diagnostics.
    static int state();
    static int64_t instanceCount();
    static const char* stateWord(int state);
    // How long a start waits for the worker to report back (30 s by default).
    static void setStartTimeout(DWORD ms);

    IpcMutex mutex;
};
