// One interface for every lockable object of the library, so that code takes and
// gives back an in-process lock and a named kernel object the same way, and the
// scoped lockers over it. Failures are reported into the caller's ExecutionInfo.
//
// Lock result of every lock and try-lock:
//   0 held by the caller, 1 not acquired (timeout, or a try found it busy),
//   2 acquired after the previous owner ended without releasing it (IpcMutex only),
//   3 failure or nothing to lock (also a scoped locker's state after its release).
#pragma once

#include "zvn/ExecutionInfo.h"
#include "zvn/zvn_defs.h"

#include "platform/sync.h"

// Exclusive locking. Implementations declare their own virtual destructor; the
// interface is never deleted through.
class IpcLockerInterface {
public:
    virtual int lock(ExecutionInfo* info, DWORD timeoutMs) = 0;
    virtual int tryLock(ExecutionInfo* info) = 0;
    virtual bool unlock(ExecutionInfo* info) = 0;

protected:
    ~IpcLockerInterface() = default;
};

// Exclusive and shared locking.
class IpcReadLockerInterface : public IpcLockerInterface {
public:
    virtual int readLock(ExecutionInfo* info, DWORD timeoutMs) = 0;
    virtual int tryReadLock(ExecutionInfo* info) = 0;
    virtual bool readUnlock(ExecutionInfo* info) = 0;

protected:
    ~IpcReadLockerInterface() = default;
};

// Reader/writer lock, not recursive. The timeouts are accepted and not used: the
// waits have no limit.
class IpcLockRW : public IpcReadLockerInterface {
public:
    IpcLockRW() = default;
    IpcLockRW(const IpcLockRW&) = delete;
    IpcLockRW& operator=(const IpcLockRW&) = delete;

    int lock(ExecutionInfo* info, DWORD timeoutMs) override;
    int tryLock(ExecutionInfo* info) override;
    // Gives back an exclusive hold; a lock that is not held so is reported (81001), false.
    bool unlock(ExecutionInfo* info) override;
    int readLock(ExecutionInfo* info, DWORD timeoutMs) override;
    int tryReadLock(ExecutionInfo* info) override;
    // Gives back a shared hold; a lock that is not held so is reported (81001), false.
    bool readUnlock(ExecutionInfo* info) override;
    // Releases an exclusive hold that is still there.
    virtual ~IpcLockRW();

private:
    platform::RwLock lock_;
};

// Recursive lock of its owning thread. The timeout is accepted and not used.
class IpcLock : public IpcLockerInterface {
public:
    IpcLock() = default;
    IpcLock(const IpcLock&) = delete;
    IpcLock& operator=(const IpcLock&) = delete;

    int lock(ExecutionInfo* info, DWORD timeoutMs) override;
    int tryLock(ExecutionInfo* info) override;
    // Always true; an unlock by a thread that does not hold the lock is ignored.
    bool unlock(ExecutionInfo* info) override;
    virtual ~IpcLock();

private:
    platform::RecursiveLock lock_;
};

// Scoped exclusive locker: the derived constructor makes one attempt; the
// destructor gives the lock back when the attempt gave 0.
class IpcLockerBase {
public:
    virtual ~IpcLockerBase();
    IpcLockerBase(const IpcLockerBase&) = delete;
    IpcLockerBase& operator=(const IpcLockerBase&) = delete;

    IpcLockerInterface* lockable;
    ExecutionInfo* info;
    int result = 3;

protected:
    IpcLockerBase(ExecutionInfo* info_, IpcLockerInterface* lockable_)
        : lockable(lockable_), info(info_) {}
};

class IpcLocker : public IpcLockerBase {
public:
    IpcLocker(ExecutionInfo* info, IpcLockerInterface* lockable, DWORD timeoutMs);
};

class IpcTryLocker : public IpcLockerBase {
public:
    IpcTryLocker(ExecutionInfo* info, IpcLockerInterface* lockable);
};

// Scoped shared locker.
class IpcReadLockerBase {
public:
    virtual ~IpcReadLockerBase();
    IpcReadLockerBase(const IpcReadLockerBase&) = delete;
    IpcReadLockerBase& operator=(const IpcReadLockerBase&) = delete;

    IpcReadLockerInterface* lockable;
    ExecutionInfo* info;
    int result = 3;

protected:
    IpcReadLockerBase(ExecutionInfo* info_, IpcReadLockerInterface* lockable_)
        : lockable(lockable_), info(info_) {}
};

class IpcReadLocker : public IpcReadLockerBase {
public:
    IpcReadLocker(ExecutionInfo* info, IpcReadLockerInterface* lockable);
    ~IpcReadLocker() override;
};

class IpcReadTryLocker : public IpcReadLockerBase {
public:
    IpcReadTryLocker(ExecutionInfo* info, IpcReadLockerInterface* lockable);
    ~IpcReadTryLocker() override;
};

// Plain scoped guards over a reader/writer lock; they report nothing. A null lock
// is neither taken nor released. release() gives the lock back early, once; the
// destructor then does nothing.
class SrwExclusiveGuard_t {
public:
    explicit SrwExclusiveGuard_t(platform::RwLock* lock);
    ~SrwExclusiveGuard_t();
    SrwExclusiveGuard_t(const SrwExclusiveGuard_t&) = delete;
    SrwExclusiveGuard_t& operator=(const SrwExclusiveGuard_t&) = delete;
    void release();

    platform::RwLock* lock;
};

class SrwSharedGuard_t {
public:
    explicit SrwSharedGuard_t(platform::RwLock* lock);
    ~SrwSharedGuard_t();
    SrwSharedGuard_t(const SrwSharedGuard_t&) = delete;
    SrwSharedGuard_t& operator=(const SrwSharedGuard_t&) = delete;
    void release();

    platform::RwLock* lock;
};
