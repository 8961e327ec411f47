#include "zvn/sys/IpcMutexFactory.h"

#include "zvn/IpcSemaphore.h"

#include "platform/os.h"
#include "platform/sync.h"
#include "platform/threadpool.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace {

// How long a start waits for the worker to report back.
constexpr DWORD kStartTimeoutMs = 30000;

struct FactoryGlobals {
    ExecutionInfo* shared = nullptr;
    int64_t instances = 0;
    IpcSemaphore startExecution;
    IpcSemaphore endExecution;
    IpcMutexFactory::REQUEST slot;
    IpcLock lock;
    std::atomic<int> state{IpcMutexFactory::STOPPED};
    // The running worker: its thread and its end, which stop waits for.
    std::atomic<uint32_t> workerThreadId{0};
    std::shared_ptr<platform::Latch> workerEnded;
    // The hand-over between a start and its worker: each start has a generation
    // of its own, so that a worker which comes after its start gave up leaves
    // without touching the factory.
    std::mutex handshake;
    uint64_t generation = 0;
    std::atomic<DWORD> startTimeoutMs{kStartTimeoutMs};
};

// What a start hands to its worker.
struct WorkerStart {
    IpcSemaphore startThread;
    uint64_t generation = 0;
};

// Built before main (no kernel object, no thread), destroyed at exit.
FactoryGlobals g;

// The shared record, made at its first use.
ExecutionInfo& sharedRecord() {
    if (!g.shared)
        g.shared = new ExecutionInfo;
    return *g.shared;
}

// The factory's own reports: entries of the shared record, written at once.
void report(int line, int conCode, int retCode, const char* text) {
    sharedRecord().add(true, "IpcMutexFactory", line, conCode, retCode, nullptr, 0, "%s", text);
}
// Reports that carry the record's last codes.
void reportLast(int line, const char* text) {
    const ExecutionInfo& shared = sharedRecord();
    report(line, shared.conCode, shared.retCode, text);
}

} // namespace

const char* IpcMutexFactory::stateWord(int s) {
    switch (s) {
    case STARTING:
        return "starting";
    case STARTED:
        return "started";
    case STOPPING:
        return "stopping";
    default:
        return "stopped";
    }
}

int IpcMutexFactory::state() {
    return g.state.load();
}
int64_t IpcMutexFactory::instanceCount() {
    return g.instances;
}

IpcMutexFactory::IpcMutexFactory() {
    ExecutionInfo info;
    if (g.lock.lock(&info, ZVN_INFINITE) != 0) {
        reportLast(__LINE__, "error locking on IpcMutexFactory constructor");
        return;
    }
    sharedRecord();
    ++g.instances;
    if (g.state.load() != STARTED)
        ensureStarted();
    g.lock.unlock(&info);
}

IpcMutexFactory::~IpcMutexFactory() {
    ExecutionInfo info;
    if (g.lock.lock(&info, ZVN_INFINITE) != 0) {
        reportLast(__LINE__, "error locking on IpcMutexFactory destructor");
    } else {
        if (--g.instances == 0) {
            stopIfRunning();
            delete g.shared; // written to the log as it goes
            g.shared = nullptr;
        }
        g.lock.unlock(&info);
    }
    // The member mutex closes a handle it still holds as it is destroyed.
}

bool IpcMutexFactory::create(ExecutionInfo* info, const char* name) {
    REQUEST r{.operation = 0, .info = info, .name = name, .factory = this};
    return run(r);
}

bool IpcMutexFactory::release(ExecutionInfo* info) {
    REQUEST r{.operation = 1, .info = info, .factory = this};
    return run(r);
}

bool IpcMutexFactory::close(ExecutionInfo* info) {
    REQUEST r{.operation = 2, .info = info, .factory = this};
    return run(r);
}

bool IpcMutexFactory::run(REQUEST& request) {
    ExecutionInfo local;
    ExecutionInfo* info = request.info ? request.info : &local;
    g.lock.lock(info, ZVN_INFINITE);
    if (g.state.load() != STARTED && !ensureStarted()) {
        info->add(false, ZVN_HERE, 2, 78300, nullptr, 0,
                  "the mutex factory is %s and it is impossible to put on started state",
                  stateWord(g.state.load()));
        g.lock.unlock(info);
        return false;
    }
    g.slot = request;
    if (!g.startExecution.unlock(g.shared)) {
        bool r = fail(info, "Unrecoverable failure when unlocking start execution semaphore");
        g.lock.unlock(info);
        return r;
    }
    if (g.endExecution.lock(g.shared, ZVN_INFINITE) != 0) {
        bool r = fail(info, "Unrecoverable failure when locking end execution semaphore");
        g.lock.unlock(info);
        return r;
    }
    request = g.slot;
    g.lock.unlock(info);
    return request.result;
}

void IpcMutexFactory::workerThread(void* arg) {
    auto* start = static_cast<WorkerStart*>(arg);
    platform::callback_may_run_long();
    {
        std::lock_guard<std::mutex> h(g.handshake);
        if (start->generation != g.generation || g.state.load() != STARTING)
            return; // its start gave up waiting: nothing here is ours any more
        g.workerThreadId = platform::thread_id();
        report(__LINE__, 0, 0, "Mutex factory is started");
        g.state = STARTED;
    }
    if (!start->startThread.unlock(g.shared)) {
        g.state = STOPPING;
        reportLast(__LINE__, "Mutex factory start, error unlocking execution semaphore");
    }
    while (g.state.load() == STARTED) {
        if (g.startExecution.lock(g.shared, ZVN_INFINITE) != 0) {
            reportLast(__LINE__, "Unrecoverable failure when locking start execution semaphore");
            break;
        }
        if (g.state.load() != STARTED)
            break;
        REQUEST& slot = g.slot;
        ExecutionInfo local;
        ExecutionInfo* info = slot.info ? slot.info : &local;
        switch (slot.operation) {
        case 0:
            slot.result = slot.factory->mutex.create(info, slot.name, true, true);
            break;
        case 1:
            slot.result = slot.factory->mutex.unlock(info);
            break;
        case 2:
            slot.result = slot.factory->mutex.close(info);
            break;
        default:
            break;
        }
        if (!g.endExecution.unlock(g.shared)) {
            reportLast(__LINE__, "Unrecoverable failure when unlocking end execution semaphore");
            break;
        }
    }
    stopIfRunning();
}

bool IpcMutexFactory::start() {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> h(g.handshake);
        generation = ++g.generation;
        g.state = STARTING;
    }
    report(__LINE__, 0, 0, "Mutex factory is starting");
    if (!g.startExecution.createUnnamed(g.shared, 0)) {
        reportLast(__LINE__, "Mutex factory start, error creating start execution semaphore");
        return false;
    }
    if (!g.endExecution.createUnnamed(g.shared, 0)) {
        reportLast(__LINE__, "Mutex factory start, error creating end execution semaphore");
        return false;
    }
    // Shared with the worker, which may come after this start gave up waiting.
    auto handOver = std::make_shared<WorkerStart>();
    handOver->generation = generation;
    if (!handOver->startThread.createUnnamed(g.shared, 0)) {
        reportLast(__LINE__, "Mutex factory start, error creating start thread semaphore");
        return false;
    }
    auto ended = std::make_shared<platform::Latch>();
    g.workerEnded = ended;
    uint32_t error = 0;
    bool submitted = platform::submit(
        [handOver, ended] {
            workerThread(handOver.get());
            ended->signal();
        },
        &error);
    if (!submitted) {
        g.workerEnded.reset();
        report(__LINE__, 2, static_cast<int>(error),
               "Mutex factory start, error  starting thread to process mutex factoring");
        return false;
    }
    // The worker reports back within a bounded time, or this start fails.
    handOver->startThread.lock(g.shared, g.startTimeoutMs.load());
    bool came;
    {
        std::lock_guard<std::mutex> h(g.handshake);
        came = g.state.load() == STARTED;
        if (g.state.load() == STARTING) {
            // The worker has not run yet; when it does it leaves at once.
            g.state = STOPPING;
            g.workerEnded.reset();
        }
    }
    if (!came) {
        reportLast(__LINE__, "Mutex factory start, error locking start thread semaphore");
        return false;
    }
    return true;
}

void IpcMutexFactory::setStartTimeout(DWORD ms) {
    g.startTimeoutMs = ms;
}

bool IpcMutexFactory::ensureStarted() {
    if (g.state.load() == STARTED)
        return true;
    if (start())
        return true;
    stop();
    return false;
}

void IpcMutexFactory::stopIfRunning() {
    int s = g.state.load();
    if (s == STARTING || s == STARTED)
        stop();
}

void IpcMutexFactory::stop() {
    {
        std::lock_guard<std::mutex> h(g.handshake);
        g.state = STOPPING;
    }
    reportLast(__LINE__, "Mutex factory is stopping");
    if (g.startExecution.isOpen() && !g.startExecution.unlock(g.shared))
        reportLast(__LINE__,
                   "Mutex factory stop, error on unlock start execution semaphore to stop service");
    // The worker leaves its loop before the semaphores it waits on are closed
    // (unless this is the worker itself, ending its loop).
    std::shared_ptr<platform::Latch> ended = std::move(g.workerEnded);
    if (ended && g.workerThreadId.load() != platform::thread_id())
        ended->wait(platform::kInfinite);
    if (!g.startExecution.close(g.shared))
        reportLast(__LINE__, "Mutex factory stop, error on close start execution semaphore");
    if (!g.endExecution.close(g.shared))
        reportLast(__LINE__, "Mutex factory stop, error on close end execution semaphore");
    g.workerThreadId = 0;
    {
        std::lock_guard<std::mutex> h(g.handshake);
        g.state = STOPPED;
    }
    reportLast(__LINE__, "Mutex factory is stopped");
}

bool IpcMutexFactory::fail(ExecutionInfo* info, const char* message) {
    reportLast(__LINE__, message);
    if (info)
        *info = *g.shared;
    stopIfRunning();
    return false;
}
