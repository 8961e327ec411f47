/*
 * Wraps a platform named mutex as a lock that is first created or opened and then taken and given
 * back with the library's common lock results. Create and open build the full object name in the
 * name member, which later reports quote, and then fill handle, without which lock, tryLock and
 * unlock refuse to work. Failures go into the caller's ExecutionInfo and come back as false or 3.
 */
#include "zvn/IpcMutex.h"

#include "platform/errors.h"
#include "platform/named_object.h"

#include <cstdio>
#include <cstring>

IpcMutex::IpcMutex() {
    name[0] = '\0';
}

IpcMutex::~IpcMutex() {
    if (handle) {
        ExecutionInfo info;
        close(&info);
    }
}

// Checks the name before it touches the member, so a refused name leaves the previous one in
// place. A null name is accepted when the mutex is not global and leaves name empty.
bool IpcMutex::setName(ExecutionInfo* info, const char* newName, bool global) {
    if (global && !newName) {
        info->add(false, ZVN_HERE, 2, 99998, nullptr, 0, "error, the global mutex must have name");
        return false;
    }
    if (newName) {
        size_t len = std::strlen(newName);
        if (len == 0 || len > static_cast<size_t>(kMaxNameLength)) {
            info->add(false, ZVN_HERE, 2, 99998, nullptr, 0,
                      "error, the mutex name must have at leas 1 character and no more than %d",
                      kMaxNameLength);
            return false;
        }
        // The longest result fits the buffer: 17 characters of global prefix, 235 of name and the
        // terminator make 253 of 254 bytes.
        std::snprintf(name, sizeof name, "%s%s", global ? "Global\\IPC_MUTEX_" : "IPC_MUTEX_",
                      newName);
    } else {
        name[0] = '\0';
    }
    return true;
}

bool IpcMutex::create(ExecutionInfo* info, const char* newName, bool initialOwner, bool global) {
    if (!setName(info, newName, global))
        return false;
    uint32_t r = platform::NamedMutex::create(name, initialOwner, handle);
    // Counts as a failure, yet handle is not reset here as it is for other errors below, so
    // isOpen() may be true after a false return.
    if (r == platform::kErrAlreadyExists) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0,
                  "The mutex %s already exists", name);
        return false;
    }
    if (r != 0) {
        handle.reset();
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0, "error creating mutex %s",
                  name);
        return false;
    }
    return true;
}

bool IpcMutex::open(ExecutionInfo* info, const char* newName, bool global) {
    if (!setName(info, newName, global))
        return false;
    uint32_t r = platform::NamedMutex::open(name, handle);
    if (r == platform::kErrFileNotFound) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0,
                  "error, mutex  %s doesn't exist", name);
        return false;
    }
    if (r != 0) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0, "error opening mutex %s",
                  name);
        return false;
    }
    return true;
}

int IpcMutex::lock(ExecutionInfo* info, DWORD timeoutMs) {
    if (!handle) {
        info->add(false, ZVN_HERE, 2, 91111, nullptr, 0, "create or open mutex before lock it");
        return 3;
    }
    uint32_t error = 0;
    switch (handle->wait(timeoutMs, &error)) {
    case platform::ObjectWait::Acquired:
        return 0;
    // The caller owns the mutex here too and has to unlock it, but the data it guards may have
    // been left half changed.
    case platform::ObjectWait::Abandoned:
        return 2;
    case platform::ObjectWait::TimedOut:
        return 1;
    default:
        info->add(false, ZVN_HERE, 2, static_cast<int>(error), nullptr, 0, "error waiting mutex %s",
                  name);
        return 3;
    }
}

int IpcMutex::tryLock(ExecutionInfo* info) {
    if (!handle) {
        info->add(false, ZVN_HERE, 2, 91111, nullptr, 0, "create or open mutex before try lock it");
        return 3;
    }
    // A zero timeout makes the wait a single test: a busy mutex gives 1 and an abandoned one still
    // gives 2.
    return this->lock(info, 0);
}

bool IpcMutex::unlock(ExecutionInfo* info) {
    if (!handle) {
        info->add(false, ZVN_HERE, 2, 91111, nullptr, 0, "create or open mutex before release it");
        return false;
    }
    uint32_t r = handle->release();
    if (r != 0) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0, "error unlocking mutex %s",
                  name);
        return false;
    }
    return true;
}

bool IpcMutex::close(ExecutionInfo*) {
    handle.reset();
    return true;
}
