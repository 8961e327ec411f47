/*
 * Wraps the platform locks in two layers. The lock classes turn blocking and try calls into result
 * codes, 0 for a lock taken and 1 for a try that found it busy. The scoped lockers keep that code
 * in result, or 3 when they were given no lockable, and their destructors unlock only on 0. The
 * two guards at the end work on a platform::RwLock directly and can let go early through release.
 */
#include "zvn/IpcLock.h"

// ---- IpcLockRW --------------------------------------------------------------

int IpcLockRW::lock(ExecutionInfo*, DWORD) {
    lock_.lock();
    return 0;
}

int IpcLockRW::tryLock(ExecutionInfo*) {
    return lock_.try_lock() ? 0 : 1;
}

bool IpcLockRW::unlock(ExecutionInfo* info) {
    // Checked first, so that an unlock without an exclusive hold reports 81001 and returns false,
    // leaving the lock untouched.
    if (!lock_.held_exclusive()) {
        if (info)
            info->add(false, ZVN_HERE, 2, 81001, nullptr, 0, "error the locker pointer is NULL");
        return false;
    }
    lock_.unlock();
    return true;
}

int IpcLockRW::readLock(ExecutionInfo*, DWORD) {
    lock_.lock_shared();
    return 0;
}

int IpcLockRW::tryReadLock(ExecutionInfo*) {
    return lock_.try_lock_shared() ? 0 : 1;
}

bool IpcLockRW::readUnlock(ExecutionInfo* info) {
    // An exclusive hold is refused here too: it has to end through unlock, not through the shared
    // release below.
    if (!lock_.held() || lock_.held_exclusive()) {
        if (info)
            info->add(false, ZVN_HERE, 2, 81001, nullptr, 0,
                      "error the read locker pointer is NULL");
        return false;
    }
    lock_.unlock_shared();
    return true;
}

IpcLockRW::~IpcLockRW() {
    if (lock_.held_exclusive())
        lock_.unlock();
}

// ---- IpcLock ----------------------------------------------------------------

int IpcLock::lock(ExecutionInfo*, DWORD) {
    lock_.lock();
    return 0;
}

int IpcLock::tryLock(ExecutionInfo*) {
    return lock_.try_lock() ? 0 : 1;
}

bool IpcLock::unlock(ExecutionInfo*) {
    lock_.unlock();
    return true;
}

IpcLock::~IpcLock() = default;

// ---- scoped lockers ---------------------------------------------------------

IpcLockerBase::~IpcLockerBase() {
    // Serves both exclusive lockers. The lockable and info are raw pointers used here, so both
    // must outlive the locker.
    if (result == 0) {
        lockable->unlock(info);
        result = 3;
    }
}

IpcLocker::IpcLocker(ExecutionInfo* info_, IpcLockerInterface* lockable_, DWORD timeoutMs)
    : IpcLockerBase(info_, lockable_) {
    result = lockable ? lockable->lock(info, timeoutMs) : 3;
}

IpcTryLocker::IpcTryLocker(ExecutionInfo* info_, IpcLockerInterface* lockable_)
    : IpcLockerBase(info_, lockable_) {
    // A busy lock gives 1, so the caller must test result before touching what the lock protects.
    result = lockable ? lockable->tryLock(info) : 3;
}

IpcReadLockerBase::~IpcReadLockerBase() = default;

IpcReadLocker::IpcReadLocker(ExecutionInfo* info_, IpcReadLockerInterface* lockable_)
    : IpcReadLockerBase(info_, lockable_) {
    result = lockable ? lockable->readLock(info, ZVN_INFINITE) : 3;
}

IpcReadLocker::~IpcReadLocker() {
    // After a null lockable result is 3, so the pointer is not followed.
    if (result == 0)
        lockable->readUnlock(info);
}

IpcReadTryLocker::IpcReadTryLocker(ExecutionInfo* info_, IpcReadLockerInterface* lockable_)
    : IpcReadLockerBase(info_, lockable_) {
    result = lockable ? lockable->tryReadLock(info) : 3;
}

IpcReadTryLocker::~IpcReadTryLocker() {
    if (result == 0)
        lockable->readUnlock(info);
}

// ---- guards -----------------------------------------------------------------

SrwExclusiveGuard_t::SrwExclusiveGuard_t(platform::RwLock* lock_) : lock(lock_) {
    if (lock)
        lock->lock();
}

SrwExclusiveGuard_t::~SrwExclusiveGuard_t() {
    release();
}

void SrwExclusiveGuard_t::release() {
    if (lock && lock->held())
        lock->unlock();
    // Forgetting the lock makes a second release, such as the destructor's after an early call, do
    // nothing.
    lock = nullptr;
}

SrwSharedGuard_t::SrwSharedGuard_t(platform::RwLock* lock_) : lock(lock_) {
    if (lock)
        lock->lock_shared();
}

SrwSharedGuard_t::~SrwSharedGuard_t() {
    release();
}

void SrwSharedGuard_t::release() {
    if (lock && lock->held())
        lock->unlock_shared();
    lock = nullptr;
}
