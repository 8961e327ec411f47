/*
 * Wraps one platform semaphore: it builds the optional prefixed name, creates the object and
 * releases it one count at a time. An object keeps at most one handle, until its destructor closes
 * it, and offers no wait of its own; waiters go through nativeHandle. Failures go to the record
 * the caller passes, while the constructor and destructor, which take none, use own_.
 */
#include "sources/common/KRVSemaphore.h"

#include "platform/errors.h"
#include "platform/named_object.h"

#include <cstring>

namespace {
// Fixed codes of this class, reported as retCode where no system error number exists.
constexpr int kErrGlobalWithoutName = 99900;
constexpr int kErrNameLength = 99901;
constexpr int kErrAlreadyOpened = 99910;
constexpr int kErrClosed = 99950;
} // namespace

KRVSemaphore::KRVSemaphore() = default;

KRVSemaphore::KRVSemaphore(long initialCount) {
    // A constructor returns nothing, so callers learn of a failure from isOpen or ownStatus.
    create(&own_, nullptr, initialCount, false);
}

KRVSemaphore::~KRVSemaphore() {
    if (!handle_)
        return;
    // Closed explicitly, because destroying the handle gives no result to report.
    const uint32_t r = handle_->close();
    if (r != 0)
        logEvent(&own_, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0,
                 "error closing semaphore %s", name_.c_str());
    handle_.reset();
}

bool KRVSemaphore::setName(Exec_Status_s* status, const char* name, bool global) {
    const size_t length = name ? std::strlen(name) : 0;
    if (length == 0) {
        if (global) {
            logEvent(status, __FILE__, __LINE__, 2, kErrGlobalWithoutName, nullptr, 0,
                     "error, the global semaphores must have name");
            return false;
        }
        // A name left by an earlier call must not remain, or create would pass it on for an
        // unnamed semaphore.
        name_.clear();
        return true;
    }
    // Limits the caller's part alone: 242 characters plus 8 for "KRV_SEM_" and 7 for "Global\"
    // make 257.
    if (length > kMaxName) {
        logEvent(status, __FILE__, __LINE__, 2, kErrNameLength, nullptr, 0,
                 "error, the semaphore name must have at leas 1 character and no more than %d",
                 static_cast<int>(kMaxName + 1));
        return false;
    }
    name_ = std::string(global ? "Global\\" : "") + "KRV_SEM_" + name;
    return true;
}

bool KRVSemaphore::create(Exec_Status_s* status, const char* name, long initialCount, bool global) {
    if (handle_) {
        logEvent(status, __FILE__, __LINE__, 2, kErrAlreadyOpened, nullptr, 0,
                 "error the semaphore  %s is already opened", name_.c_str());
        return false;
    }
    if (!setName(status, name, global))
        return false;
    const uint32_t r =
        platform::NamedSemaphore::create(name_, initialCount, kMaximumCount, handle_);
    // The handle stays, so isOpen is true despite the false result, and a further create on this
    // object fails with 99910.
    if (r == platform::kErrAlreadyExists && handle_) {
        logEvent(status, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0,
                 "The semaphore %s already exists", name_.c_str());
        return false;
    }
    // Also catches a zero result without a handle, and an existing name for which no handle came
    // back.
    if (r != 0 || !handle_) {
        handle_.reset();
        logEvent(status, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0,
                 "error creating semaphore %s", name_.c_str());
        return false;
    }
    return true;
}

bool KRVSemaphore::unlock(Exec_Status_s* status) {
    if (!handle_) {
        logEvent(status, __FILE__, __LINE__, 2, kErrClosed, nullptr, 0, "the semaphore is closed");
        return false;
    }
    // Each call adds one count, so three calls before any wait let three waits pass.
    const uint32_t r = handle_->release(1);
    if (r != 0) {
        logEvent(status, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0,
                 "error unlocking semaphore %s", name_.c_str());
        return false;
    }
    return true;
}
