// One named mutex of the handshake between the service program and its agents:
// the run mutex (created owned by the service, "Global\KRV_<agent>_<port>",
// keeps the agent running) and the instance mutex (created owned by the agent,
// "Global\KRV_<agent>", tells the service the agent is alive).
//
// Ownership belongs to the handle that took it, so a release works from any
// thread of the owning process; a mutex whose owning process ends, or whose
// owning handle is closed without a release, is abandoned and its next waiter
// gets it.
#pragma once

#include "sources/common/Util.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class NamedMutex;
}

class KRVMutex {
public:
    explicit KRVMutex(Exec_Status_s* status);
    ~KRVMutex();
    KRVMutex(const KRVMutex&) = delete;
    KRVMutex& operator=(const KRVMutex&) = delete;

    // Creates "KRV_" + name, initially owned. True with a handle, also when the
    // mutex existed already (the handle then refers to it, without ownership).
    bool create(const char* name, bool global);
    // Probes whether the mutex exists (resets the status record first). A missing
    // mutex gives false without a report and lastError() 2.
    bool exists(const char* name, bool global);
    // Opens an existing mutex and keeps the handle.
    bool open(const char* name, bool global);
    // Waits for the held handle: acquired or abandoned: true; timed out: reported
    // (retCode 258) and true; failure: reported, false.
    bool wait(uint32_t milliseconds);
    // The agent's single instance: creates and owns "Global\KRV_" + name, false
    // when another instance owns it.
    bool createSingleInstance(const char* name);
    bool isOpen() const;
    // Gives up one ownership; true also when this handle does not own it.
    bool release();
    bool close();

    const char* getName() const { return name_.c_str(); }
    bool isGlobal() const { return global_; }
    // Windows number of the last operation (0 on success; 2 after a probe of a
    // missing mutex, 258 after a timed-out wait).
    uint32_t lastError() const { return lastError_; }
    // The platform handle, for waits on several objects; null when none is held.
    platform::NamedMutex* nativeHandle() const { return handle_.get(); }

private:
    // Builds the full name; false (lastError 206) when it would pass 259 characters.
    bool setName(const char* name, bool global);

    bool global_ = false;
    std::string name_;
    Exec_Status_s* status_;
    std::unique_ptr<platform::NamedMutex> handle_;
    uint32_t lastError_ = 0;
};
