/*
 * Implements a family of locks behind one virtual interface. VMutex maps every kind of lock onto
 * one recursive mutex. VRwMutex uses that same recursive mutex only as a short state lock: it
 * guards a hold counter and parks waiting threads on two condition variables. Each read entry asks
 * readerAdmitted, which consults the admitReader hook, and each read release calls releaseReader.
 * That lets VRepRwMutex keep a per-thread count of read holds in ReadLockers and let threads that
 * already hold one re-enter past waiting writers. Both hooks run with the state lock held.
 */
#include "utils/mutex.h"

#include <unistd.h>

#include "utils/assert_held.h"

namespace vantrel::cell {

pid_t currentThreadId() {
    // Cached per thread, so gettid runs once per thread. The id marks the writer and keys the
    // per-thread read counts.
    static thread_local const pid_t tid = gettid();
    return tid;
}

void VMutex::lock() { cs_.lock(); }
bool VMutex::tryLock() { return cs_.try_lock(); }
void VMutex::unlock() { cs_.unlock(); }
void VMutex::readLock() { lock(); }
void VMutex::writeLock() { lock(); }
bool VMutex::tryReadLock() { return tryLock(); }
bool VMutex::tryWriteLock() { return tryLock(); }
void VMutex::lockState() { lock(); }
void VMutex::unlockState() { unlock(); }
// Asks utils::heldByCaller about the recursive mutex's native handle, so read and write holds are
// reported alike.
bool VMutex::heldByCaller() const { return utils::heldByCaller(cs_.native_handle()); }

void VRwMutex::lockState() { cs_.lock(); }
void VRwMutex::unlockState() { cs_.unlock(); }

bool VRwMutex::heldByCaller() const {
    std::lock_guard state(cs_);
    // Only a negative holds_ names a holder thread. Read holds are not tracked per thread here, so
    // a reader never counts as holding.
    return holds_ < 0 && writer_ == currentThreadId();
}

bool VRwMutex::heldForReading() const {
    std::lock_guard state(cs_);
    return holds_ > 0 || (holds_ < 0 && writer_ == currentThreadId());
}

bool VRwMutex::admitReader(bool) { return false; }
bool VRwMutex::releaseReader() { return true; }

// admitReader is asked only while no writer holds the lock. When it says yes
// the read lock is granted at once, so a thread is counted only when granted.
bool VRwMutex::readerAdmitted() { return holds_ >= 0 && admitReader(waitingWriters_ != 0); }

void VRwMutex::readLock() {
    const pid_t self = currentThreadId();
    std::unique_lock state(cs_);
    if (writer_ == self) {
        --holds_;  // a read lock inside the write hold deepens the write hold
        return;
    }
    // Asked once before waiting and again after each wake, because writers may have come or gone
    // meanwhile. For VRepRwMutex a yes has already recorded the hold, and the loop then exits at
    // once.
    bool admitted = readerAdmitted();
    // With no writer waiting, a reader enters even when the hook says no. A refusal only matters
    // while writers wait.
    while (holds_ < 0 || (waitingWriters_ != 0 && !admitted)) {
        ++waitingReaders_;
        readers_.wait(state);
        --waitingReaders_;
        admitted = readerAdmitted();
    }
    ++holds_;
}

bool VRwMutex::tryReadLock() {
    const pid_t self = currentThreadId();
    std::unique_lock state(cs_);
    if (writer_ == self) {
        --holds_;
        return true;
    }
    const bool admitted = readerAdmitted();
    if (holds_ < 0 || (waitingWriters_ != 0 && !admitted)) return false;
    ++holds_;
    return true;
}

void VRwMutex::writeLock() {
    const pid_t self = currentThreadId();
    std::unique_lock state(cs_);
    // The thread's own write hold lets it nest. Any read hold makes it wait.
    while (holds_ > 0 || (holds_ < 0 && writer_ != self)) {
        ++waitingWriters_;
        writers_.wait(state);
        --waitingWriters_;
    }
    --holds_;
    writer_ = self;
}

bool VRwMutex::tryWriteLock() {
    const pid_t self = currentThreadId();
    std::unique_lock state(cs_);
    if (holds_ > 0 || (holds_ < 0 && writer_ != self)) return false;
    --holds_;
    writer_ = self;
    return true;
}

void VRwMutex::unlock() {
    std::unique_lock state(cs_);
    // Releases one level: a negative count moves toward zero, and a positive one drops a read hold
    // and lets the hook forget it. At zero nothing changes.
    if (holds_ < 0) {
        ++holds_;
    } else if (holds_ > 0) {
        --holds_;
        releaseReader();
    }
    // Only a fully freed lock clears the writer and wakes anyone.
    if (holds_ != 0) return;
    writer_ = -1;
    const bool wakeWriter = waitingWriters_ != 0;
    // A notify takes the condition's own mutex: on a lock that readers take
    // per packet, an unneeded one is a point of contention.
    const bool wakeReaders = !wakeWriter && waitingReaders_ != 0;
    // The state lock is dropped before notifying, so a woken thread does not block straight away
    // on it.
    state.unlock();
    if (wakeWriter) {
        writers_.notify_one();
    } else if (wakeReaders) {
        readers_.notify_all();
    }
}

bool VRepRwMutex::admitReader(bool writersWaiting) { return readLockers_.addReader(writersWaiting); }

bool VRepRwMutex::releaseReader() { return readLockers_.removeReader(); }

// Example: a thread with count 2 goes to 3 whether or not writers wait, while a thread with no
// entry is added only when no writer waits.
bool VRepRwMutex::ReadLockers::addReader(bool onlyIfReading) {
    const pid_t self = currentThreadId();
    auto it = counts_.find(self);
    if (it != counts_.end()) {
        ++it->second;
        return true;
    }
    if (onlyIfReading) return false;
    counts_.emplace(self, 1);
    return true;
}

bool VRepRwMutex::ReadLockers::removeReader() {
    auto it = counts_.find(currentThreadId());
    // A thread with no recorded hold gets false; VRwMutex::unlock ignores the result.
    if (it == counts_.end()) return false;
    if (it->second == 1) {
        counts_.erase(it);
    } else {
        --it->second;
    }
    return true;
}

}  // namespace vantrel::cell
