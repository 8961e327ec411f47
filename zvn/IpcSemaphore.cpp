/*
 * Wraps a platform semaphore as a lock with a count and no owner: lock takes one from the count
 * and unlock adds one, so one thread or process may release what another waits for. Create and
 * open build the prefixed name and fill handle, and lock and unlock work on that handle until
 * close drops it. Failures are reported into the caller's ExecutionInfo and returned as false or
 * 3.
 */
#include "zvn/IpcSemaphore.h"

#include "platform/errors.h"
#include "platform/named_object.h"

#include <cstdio>
#include <cstring>

IpcSemaphore::IpcSemaphore() {
    name[0] = '\0';
}

// The reports go into a local ExecutionInfo and are lost with it, so the caller learns of a
// failure, such as a negative count, from isOpen().
IpcSemaphore::IpcSemaphore(int initialCount) : IpcSemaphore() {
    ExecutionInfo info;
    createUnnamed(&info, initialCount);
}

IpcSemaphore::~IpcSemaphore() {
    if (handle) {
        ExecutionInfo info;
        close(&info);
    }
}

bool IpcSemaphore::setName(ExecutionInfo* info, const char* newName, bool global) {
    if (global && !newName) {
        info->add(false, ZVN_HERE, 2, 99900, nullptr, 0,
                  "error, the global semaphores must have name");
        return false;
    }
    if (newName) {
        size_t len = std::strlen(newName);
        if (len == 0 || len > static_cast<size_t>(kMaxNameLength)) {
            info->add(false, ZVN_HERE, 2, 99901, nullptr, 0,
                      "error, the semaphore name must have at leas 1 character and no more than %d",
                      kMaxNameLength);
            return false;
        }
        // The longest result fits the buffer: 15 characters of global prefix, 237 of name and the
        // terminator make 253 of 254 bytes.
        std::snprintf(name, sizeof name, "%s%s", global ? "Global\\IPC_SEM_" : "IPC_SEM_", newName);
    } else {
        name[0] = '\0';
    }
    return true;
}

bool IpcSemaphore::create(ExecutionInfo* info, const char* newName, int initialCount, bool global) {
    // Tested before setName, so a refused create leaves the name of the open semaphore as it was.
    // After an "already exists" failure the handle is still held, so another create is refused
    // here until close is called.
    if (handle) {
        info->add(false, ZVN_HERE, 2, 99910, nullptr, 0,
                  "error the semaphore  %s is already opened", name);
        return false;
    }
    if (!setName(info, newName, global))
        return false;
    // A negative count becomes an error without asking the platform; handle is still null then,
    // and the test for it below reports the failure.
    uint32_t r = initialCount < 0
                     ? platform::kErrInvalidParameter
                     : platform::NamedSemaphore::create(name, initialCount, kMaxCount, handle);
    if (r == platform::kErrAlreadyExists) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0,
                  "The semaphore %s already exists", name);
        return false;
    }
    if (!handle) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0,
                  "error creating semaphore %s", name);
        return false;
    }
    return true;
}

bool IpcSemaphore::createUnnamed(ExecutionInfo* info, int initialCount) {
    return create(info, nullptr, initialCount, false);
}

bool IpcSemaphore::createUnnamedSignalled(ExecutionInfo* info) {
    return createUnnamed(info, 1);
}

bool IpcSemaphore::open(ExecutionInfo* info, const char* newName, bool global) {
    if (!setName(info, newName, global))
        return false;
    uint32_t r = platform::NamedSemaphore::open(name, handle);
    if (r != 0) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0, "error opening semaphore %s",
                  name);
        return false;
    }
    return true;
}

int IpcSemaphore::lock(ExecutionInfo* info, DWORD timeoutMs) {
    // Preset for the case without a handle, where no wait runs to set it: the report then carries
    // the invalid-handle number and the result is 3.
    uint32_t error = platform::kErrInvalidHandle;
    platform::ObjectWait r =
        handle ? handle->wait(timeoutMs, &error) : platform::ObjectWait::Failed;
    switch (r) {
    case platform::ObjectWait::Acquired:
        return 0;
    case platform::ObjectWait::TimedOut:
        return 1;
    default:
        info->add(false, ZVN_HERE, 2, static_cast<int>(error), nullptr, 0,
                  "error waiting semaphore %s", name);
        return 3;
    }
}

int IpcSemaphore::tryLock(ExecutionInfo* info) {
    return this->lock(info, 0);
}

bool IpcSemaphore::unlock(ExecutionInfo* info) {
    if (!handle) {
        info->add(false, ZVN_HERE, 2, 99950, nullptr, 0, "the semaphore is closed");
        return false;
    }
    uint32_t r = handle->release(1);
    if (r != 0) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0,
                  "error unlocking semaphore %s", name);
        return false;
    }
    return true;
}

bool IpcSemaphore::close(ExecutionInfo*) {
    handle.reset();
    return true;
}
