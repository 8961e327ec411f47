/*
 * Creates, opens, probes, waits for and releases one named system mutex, and builds on these the
 * check that a single agent instance runs. create, exists and open first compose the full name and
 * then ask the platform layer; the object keeps at most one handle, which wait, release and close
 * work on. Each of these operations leaves its result in lastError_, and failures are also
 * reported to the status record. A true result alone does not prove ownership: create on an
 * existing mutex and a timed-out wait both give true.
 */
#include "sources/common/KRVMutex.h"

#include "platform/errors.h"
#include "platform/named_object.h"

namespace {
// The limit counts the prefixes too: with 7 characters for "Global\" and 4 for "KRV_", a global
// name passed in may have 248 characters, a local one 255.
constexpr size_t kMaxFullName = 259;
} // namespace

KRVMutex::KRVMutex(Exec_Status_s* status) : status_(status) {}

KRVMutex::~KRVMutex() {
    // close reports a missing handle as an error, so an object that holds none must skip it.
    if (handle_)
        close();
}

bool KRVMutex::setName(const char* name, bool global) {
    global_ = global;
    std::string full = std::string(global ? "Global\\" : "") + "KRV_" + (name ? name : "");
    if (full.size() > kMaxFullName) {
        // Never cut: a cut name could meet another agent's mutex.
        name_ = full;
        // create, exists and open take this value as their result when the name is refused, and
        // then do not call the platform.
        lastError_ = platform::kErrFilenameExcedRange;
        return false;
    }
    name_ = full;
    return true;
}

bool KRVMutex::create(const char* name, bool global) {
    uint32_t r =
        setName(name, global) ? platform::NamedMutex::create(name_, true, handle_) : lastError_;
    lastError_ = r;
    if (handle_ && (r == 0 || r == platform::kErrAlreadyExists))
        return true; // existing mutex: a handle without ownership
    if (r == platform::kErrAlreadyExists)
        logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0,
                 "The mutex %s alredy exists", name_.c_str());
    else
        logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0,
                 "error creating mutex '%s'", name_.c_str());
    return false;
}

bool KRVMutex::exists(const char* name, bool global) {
    bool named = setName(name, global);
    resetExecStatus(status_);
    // A handle still held would keep its mutex in existence, so a probe of the same name would
    // find this object's own. Dropping it also ends any ownership it had.
    handle_.reset();
    uint32_t r = named ? platform::NamedMutex::open(name_, handle_) : lastError_;
    lastError_ = r;
    if (r == 0)
        return close();
    if (r == platform::kErrFileNotFound)
        return false;
    logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0,
             "error opening mutex '%s'", name_.c_str());
    return false;
}

bool KRVMutex::open(const char* name, bool global) {
    uint32_t r = setName(name, global) ? platform::NamedMutex::open(name_, handle_) : lastError_;
    lastError_ = r;
    if (r == 0)
        return true;
    if (r == platform::kErrFileNotFound)
        logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0,
                 "error, mutex  '%s' doesn't exist", name_.c_str());
    else
        logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0,
                 "error opening mutex '%s'", name_.c_str());
    return false;
}

bool KRVMutex::wait(uint32_t milliseconds) {
    uint32_t error = platform::kErrInvalidHandle;
    platform::ObjectWait r =
        handle_ ? handle_->wait(milliseconds, &error) : platform::ObjectWait::Failed;
    switch (r) {
    case platform::ObjectWait::Acquired:
    case platform::ObjectWait::Abandoned:
        lastError_ = 0;
        return true;
    case platform::ObjectWait::TimedOut:
        // Callers tell a timeout from an acquired mutex by this value, since both return true.
        lastError_ = platform::kErrWaitTimeout;
        logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(lastError_), nullptr, 0,
                 "The mutex '%s' exited by time out", name_.c_str());
        return true;
    default:
        lastError_ = error;
        logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(error), nullptr, 0,
                 "error waiting mutex '%s'", name_.c_str());
        return false;
    }
}

// create also succeeds on another instance's mutex, so the wait of 0 milliseconds settles
// ownership: the first instance acquires at once, while a second one times out with 258 and gives
// up its handle.
bool KRVMutex::createSingleInstance(const char* name) {
    if (!create(name, true)) {
        if (lastError_ == platform::kErrAlreadyExists || lastError_ == platform::kErrAccessDenied)
            logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(lastError_), nullptr, 0,
                     "there is another agent instance named '%s'", name_.c_str());
        return false;
    }
    if (!wait(0)) {
        close();
        return false;
    }
    // The outcome of this wait decides, not an older report left in the record.
    if (lastError_ == platform::kErrWaitTimeout) {
        // Reported before close, which sets lastError_ back to 0.
        logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(lastError_), nullptr, 0,
                 "there is another agent instance named '%s'", name_.c_str());
        close();
        return false;
    }
    return true;
}

bool KRVMutex::isOpen() const {
    return handle_ != nullptr;
}

bool KRVMutex::release() {
    uint32_t r = handle_ ? handle_->release() : platform::kErrInvalidHandle;
    lastError_ = r;
    // lastError_ keeps kErrNotOwner here, so a caller can still tell that nothing was given up.
    if (r == 0 || r == platform::kErrNotOwner)
        return true;
    logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0,
             "error releasing mutex '%s'", name_.c_str());
    return false;
}

bool KRVMutex::close() {
    if (!handle_) {
        lastError_ = platform::kErrInvalidHandle;
        logEvent(status_, __FILE__, __LINE__, 2, static_cast<int>(lastError_), nullptr, 0,
                 "error closing mutex '%s'", name_.c_str());
        return false;
    }
    handle_.reset();
    lastError_ = 0;
    return true;
}
