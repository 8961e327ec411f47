/*
 * Deletes aged files from one directory in a loop on a pool callback. Start stores the directory
 * and period in a process-wide record, makes two semaphores and submits the callback, which scans
 * and then waits on the timeout semaphore before the next scan. Stop releases that semaphore and
 * waits on a condition variable until the callback reports its end, before it closes both
 * semaphores.
 */
#include "sources/vantrel_orvask_service/KRVFileCleaner.h"

#include "platform/files.h"
#include "platform/threadpool.h"
#include "zvn/ExecutionInfo.h"
#include "zvn/IpcLock.h"
#include "zvn/IpcSemaphore.h"
#include "zvn/threadpool_env.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The longest wait between scans: a 32-bit count of milliseconds.
constexpr uint64_t kMaxPeriodSeconds = 2147483;

struct Cleaner_s {
    std::string directory;
    uint64_t period = 0;
    IpcSemaphore timeoutSemaphore; // released by the stop
    IpcSemaphore exitSemaphore;    // held by the cleaner while it runs

    std::mutex lock; // over the three below
    std::condition_variable ended;
    bool running = false;      // started and not yet stopped
    // True at first, so the first start does not wait for a callback that never ran.
    bool callbackEnded = true; // the submitted callback has returned
};

Cleaner_s& cleaner() {
    static Cleaner_s instance;
    return instance;
}

// The cap keeps the product within 32 bits: 60 gives 60000, while 5000000 is cut to 2147483 and
// gives 2147483000 instead of wrapping.
uint32_t waitMilliseconds(uint64_t period) {
    if (period == 0)
        return 1000; // a period of 0 scans every second instead of spinning
    if (period > kMaxPeriodSeconds)
        period = kMaxPeriodSeconds;
    return static_cast<uint32_t>(period * 1000);
}

void fileCleanerCallback(void*) {
    Cleaner_s& c = cleaner();
    platform::callback_may_run_long();
    ExecutionInfo info;
    {
        // The inner scope destroys this locker before callbackEnded is set, since stop may close
        // the semaphore right after that.
        IpcLocker exitLock(&info, &c.exitSemaphore, ZVN_INFINITE);
        cleanTempFiles(c.directory, c.period);
        const uint32_t waitMs = waitMilliseconds(c.period);
        // A result of 1 leads to another scan, any other ends the loop. The wait begins after a
        // scan, so a scan's own duration adds to the interval.
        while (c.timeoutSemaphore.lock(&info, waitMs) == 1)
            cleanTempFiles(c.directory, c.period);
    }
    std::lock_guard<std::mutex> guard(c.lock);
    c.callbackEnded = true;
    c.ended.notify_all();
}

} // namespace

int cleanTempFiles(const std::string& directory, uint64_t periodSeconds) {
    std::vector<platform::FolderEntry> entries;
    if (!platform::list_folder(directory, &entries))
        return 0;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int removed = 0;
    for (const platform::FolderEntry& entry : entries) {
        if (entry.name[0] == '.' || !entry.regular)
            continue;
        // Plain joining: without its final '/', "temp" and "a.png" would give "tempa.png".
        const std::string path = directory + entry.name;
        const int64_t age = now - entry.modified;
        // The sign is tested before the cast: a file dated 5 seconds ahead has age -5, which as
        // unsigned would be huge and pass as old. A file that cannot be removed is not counted.
        if (age >= 0 && static_cast<uint64_t>(age) >= periodSeconds &&
            std::remove(path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

bool fileCleanerRunning() {
    Cleaner_s& c = cleaner();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.running;
}

bool startFileCleaner(Exec_Status_s* status, const char* directory, uint64_t periodSeconds) {
    Cleaner_s& c = cleaner();
    std::unique_lock<std::mutex> guard(c.lock);
    if (c.running) {
        logEvent(status, __FILE__, __LINE__, 2, -1, nullptr, 0,
                 "error starting garbage thread, the garbage thread is already running");
        return false;
    }
    // A callback of an earlier run has let go of everything before the
    // semaphores are made again.
    c.ended.wait(guard, [&] { return c.callbackEnded; });

    ExecutionInfo info;
    c.directory = directory ? directory : "";
    c.period = periodSeconds;
    // Count 0 makes the callback's first wait last; the exit semaphore's count 1 lets it in at
    // once.
    if (!c.timeoutSemaphore.createUnnamed(&info, 0)) {
        logEvent(status, __FILE__, __LINE__, 2, info.retCode, nullptr, 0,
                 "error creating timeout semaphore to garbage thread, the garbage thread is "
                 "disabled");
        return false;
    }
    if (!c.exitSemaphore.createUnnamed(&info, 1)) {
        c.timeoutSemaphore.close(&info);
        logEvent(status, __FILE__, __LINE__, 2, info.retCode, nullptr, 0,
                 "error creating exit semaphore to garbage thread, the garbage thread is disabled");
        return false;
    }
    c.callbackEnded = false;
    DWORD error = 0;
    if (!zvn_submit_work(fileCleanerCallback, nullptr, &error)) {
        // No callback will set this now; left false, the next start would wait forever.
        c.callbackEnded = true;
        c.timeoutSemaphore.close(&info);
        c.exitSemaphore.close(&info);
        logEvent(status, __FILE__, __LINE__, 2, static_cast<int>(error), nullptr, 0,
                 "error starting garbage thread");
        return false;
    }
    c.running = true;
    return true;
}

void stopFileCleaner(Exec_Status_s* status) {
    Cleaner_s& c = cleaner();
    std::unique_lock<std::mutex> guard(c.lock);
    if (!c.running)
        return;
    // Cleared before the wait, which gives up the mutex so the callback can report its end.
    // Meanwhile a second stop returns at once, though a scan may still be running.
    c.running = false;
    ExecutionInfo info;
    if (!c.timeoutSemaphore.unlock(&info))
        logEvent(status, __FILE__, __LINE__, 2, info.retCode, nullptr, 0,
                 "error unlocking timeout semaphore");
    // The cleaner ends after the scan it may be running; nothing of it touches
    // the semaphores once it has ended.
    c.ended.wait(guard, [&] { return c.callbackEnded; });
    if (!c.timeoutSemaphore.close(&info))
        logEvent(status, __FILE__, __LINE__, 2, info.retCode, nullptr, 0,
                 "error closing timeout semaphore");
    if (!c.exitSemaphore.close(&info))
        logEvent(status, __FILE__, __LINE__, 2, info.retCode, nullptr, 0,
                 "error closing exit semaphore");
}
