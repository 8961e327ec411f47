// Counting semaphore behind the library's lock interface: unnamed, named in the
// session namespace ("IPC_SEM_" + name) or in the global one ("Global\IPC_SEM_"
// + name), usable within and between processes. Every operation reports its
// failures into the caller's ExecutionInfo.
#pragma once

#include "zvn/IpcLock.h"

#include <memory>

namespace platform {
class NamedSemaphore;
}

class IpcSemaphore : public IpcLockerInterface {
public:
    static constexpr int kMaxNameLength = 237;
    static constexpr long kMaxCount = 0x7FFFFFFF;

    IpcSemaphore();
    // Creates an unnamed semaphore with that count at once.
    explicit IpcSemaphore(int initialCount);
    IpcSemaphore(const IpcSemaphore&) = delete;
    IpcSemaphore& operator=(const IpcSemaphore&) = delete;

    // name null: unnamed (not allowed with global). False when the name exists
    // (183; the handle to it stays until close).
    bool create(ExecutionInfo* info, const char* name, int initialCount, bool global);
    bool createUnnamed(ExecutionInfo* info, int initialCount);
    bool createUnnamedSignalled(ExecutionInfo* info);
    bool open(ExecutionInfo* info, const char* name, bool global);

    // 0 taken, 1 timed out, 3 failure.
    int lock(ExecutionInfo* info, DWORD timeoutMs) override;
    int tryLock(ExecutionInfo* info) override;
    // Adds one to the count.
    bool unlock(ExecutionInfo* info) override;
    bool close(ExecutionInfo* info);
    bool setName(ExecutionInfo* info, const char* name, bool global);
    virtual ~IpcSemaphore();

    bool isOpen() const { return handle != nullptr; }
    platform::NamedSemaphore* nativeHandle() const { return handle.get(); }

    char name[254];
    std::unique_ptr<platform::NamedSemaphore> handle;
};
