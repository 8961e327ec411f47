// The fingerprint agent's semaphore: a counting semaphore (maximum 2147483647),
// unnamed, or named "Global\KRV_SEM_<name>" / "KRV_SEM_<name>" for a name of 1
// to 242 characters. The agent's stop signal is one: released by the control
// handler, awaited by the service object's run, and a release that comes before
// the wait stays counted.
#pragma once

#include "sources/common/Util.h"

#include <memory>
#include <string>

namespace platform {
class NamedSemaphore;
}

class KRVSemaphore {
public:
    // Creates an unnamed semaphore at once with the initial count; a failure is
    // reported into a record of the semaphore's own.
    explicit KRVSemaphore(long initialCount);
    // No semaphore yet: create makes one.
    KRVSemaphore();
    // Closes the handle; a failure is reported into the semaphore's own record.
    virtual ~KRVSemaphore();
    KRVSemaphore(const KRVSemaphore&) = delete;
    KRVSemaphore& operator=(const KRVSemaphore&) = delete;

    // Creates the semaphore (name null or empty: unnamed; a global one needs a
    // name). When one of that name exists already: false, reported, and the
    // handle to it is kept.
    bool create(Exec_Status_s* status, const char* name, long initialCount, bool global);
    // Builds the full name; false (reported) for a global one without a name or
    // a name of the wrong length.
    bool setName(Exec_Status_s* status, const char* name, bool global);
    // Releases the semaphore by one.
    bool unlock(Exec_Status_s* status);

    bool isOpen() const { return handle_ != nullptr; }
    const char* getName() const { return name_.c_str(); }
    // The platform handle, for waits on several objects; null when none is held.
    platform::NamedSemaphore* nativeHandle() const { return handle_.get(); }
    // The record of the constructor's own creation.
    const Exec_Status_s& ownStatus() const { return own_; }

    static constexpr long kMaximumCount = 2147483647;
    static constexpr size_t kMaxName = 242;

private:
    Exec_Status_s own_{};
    std::string name_;
    std::unique_ptr<platform::NamedSemaphore> handle_;
};
