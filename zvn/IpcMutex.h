// Mutex behind the library's lock interface: unnamed, named in the session
// namespace ("IPC_MUTEX_" + name) or in the global one ("Global\IPC_MUTEX_" +
// name). Ownership belongs to the handle that acquired it (so to its process);
// a mutex whose owner ended or closed its handle without releasing it is
// acquired by the next waiter as abandoned (lock result 2).
#pragma once

#include "zvn/IpcLock.h"

#include <memory>

namespace platform {
class NamedMutex;
}

class IpcMutex : public IpcLockerInterface {
public:
    static constexpr int kMaxNameLength = 235;

    IpcMutex();
    IpcMutex(const IpcMutex&) = delete;
    IpcMutex& operator=(const IpcMutex&) = delete;

    // False when the name exists (183): the handle to it stays, without ownership.
    bool create(ExecutionInfo* info, const char* name, bool initialOwner, bool global);
    bool open(ExecutionInfo* info, const char* name, bool global);

    // 0 acquired, 1 timed out, 2 acquired as abandoned, 3 failure.
    int lock(ExecutionInfo* info, DWORD timeoutMs) override;
    int tryLock(ExecutionInfo* info) override;
    bool unlock(ExecutionInfo* info) override;
    bool close(ExecutionInfo* info);
    bool setName(ExecutionInfo* info, const char* name, bool global);
    virtual ~IpcMutex();

    bool isOpen() const { return handle != nullptr; }
    platform::NamedMutex* nativeHandle() const { return handle.get(); }

    char name[254];
    std::unique_ptr<platform::NamedMutex> handle;
};
