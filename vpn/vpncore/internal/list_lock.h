#pragma once

#include "utils/mutex.h"

namespace vantrel::vpncore::internal {

// Holds a lock of the mutex family for reading until scope end.
class ReadLock {
public:
    explicit ReadLock(cell::VMutex& mu) : mu_(mu) { mu_.readLock(); }
    ~ReadLock() { mu_.unlock(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    cell::VMutex& mu_;
};

// Holds it for writing until scope end or an earlier unlock().
class WriteLock {
public:
    explicit WriteLock(cell::VMutex& mu) : mu_(&mu) { mu_->writeLock(); }
    ~WriteLock() { unlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    void unlock() {
        if (mu_) mu_->unlock();
        mu_ = nullptr;
    }

private:
    cell::VMutex* mu_;
};

}  // namespace vantrel::vpncore::internal
