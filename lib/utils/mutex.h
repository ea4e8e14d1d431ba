#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vantrel::cell {

// Recursive lock. The whole family shares this virtual interface so that a
// caller can hold any of them through a VMutex* and lock it the same way.
class VMutex {
public:
    VMutex() = default;
    virtual ~VMutex() = default;
    VMutex(const VMutex&) = delete;
    VMutex& operator=(const VMutex&) = delete;

    virtual void lock();
    virtual bool tryLock();
    virtual void unlock();
    virtual void readLock();
    virtual void writeLock();
    virtual bool tryReadLock();
    virtual bool tryWriteLock();
    // Enter and leave the plain lock underneath; VRwMutex uses it as its state lock.
    virtual void lockState();
    virtual void unlockState();
    // Whether the calling thread holds the lock (for writing, where readers
    // and writers differ). For the debug checks of utils::assertHeld.
    virtual bool heldByCaller() const;

protected:
    mutable std::recursive_mutex cs_;
};

// Many readers or one writer, with writer preference: once a writer waits, no
// new read hold is granted, and a freed lock wakes one writer before readers.
// The writer may nest further write or read locks; each needs one unlock().
class VRwMutex : public VMutex {
public:
    VRwMutex() = default;
    ~VRwMutex() override = default;

    void lock() override { writeLock(); }
    bool tryLock() override { return tryWriteLock(); }
    void unlock() override;
    void readLock() override;
    void writeLock() override;
    bool tryReadLock() override;
    bool tryWriteLock() override;
    void lockState() override;
    void unlockState() override;
    bool heldByCaller() const override;
    // Whether some thread holds a read lock or the calling thread holds the
    // write lock (which covers reading).
    bool heldForReading() const;

    // Asked, under the state lock, whether a reader may enter although the
    // writer preference would make it wait. `writersWaiting` tells whether any
    // writer waits. Returns whether the reader is admitted.
    virtual bool admitReader(bool writersWaiting);
    // Called under the state lock for every released read hold.
    virtual bool releaseReader();

private:
    // Whether the calling reader may enter now; called under the state lock.
    bool readerAdmitted();

    // All below guarded by cs_ (the state lock); no other lock is taken under it.
    int32_t holds_ = 0;           // >0 read holds, <0 depth of the write hold, 0 free
    int32_t waitingWriters_ = 0;  // threads blocked in writeLock()
    int32_t waitingReaders_ = 0;  // threads blocked in readLock()
    pid_t writer_ = -1;           // thread holding the write lock
    std::condition_variable_any readers_;
    std::condition_variable_any writers_;
};

// Reader/writer lock whose readers may re-enter while writers wait: a thread
// that already holds a read lock is admitted again, a thread without one waits.
class VRepRwMutex : public VRwMutex {
public:
    class ReadLockers {
    public:
        virtual ~ReadLockers() = default;
        // Counts one more read hold of the calling thread. A thread without a
        // hold is entered only when `onlyIfReading` is false.
        virtual bool addReader(bool onlyIfReading);
        // Drops one read hold of the calling thread; false when it has none.
        virtual bool removeReader();

    private:
        std::unordered_map<pid_t, uint32_t> counts_;  // guarded by the owner's state lock
    };

    bool admitReader(bool writersWaiting) override;
    bool releaseReader() override;

private:
    ReadLockers readLockers_;
};

// The firewall product family's own class identities; nothing added.
class GmMutex : public VMutex {};
class GmRwMutex : public VRwMutex {};

// Unlocks one mutex of the family at scope end. The owner locks the mutex
// (as a rule through writeLock) before arming the guard.
class MutexGuard {
public:
    explicit MutexGuard(VMutex* mutex) : mutex_(mutex) {}
    ~MutexGuard() {
        if (mutex_) mutex_->unlock();
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

    // Leaves the mutex locked at scope end.
    void dismiss() { mutex_ = nullptr; }
    // Unlocks now instead of at scope end.
    void unlock() {
        if (mutex_) mutex_->unlock();
        mutex_ = nullptr;
    }

private:
    VMutex* mutex_;
};

// Takes a mutex of the family for reading and unlocks it at scope end.
class ReadGuard : public MutexGuard {
public:
    explicit ReadGuard(VMutex& mutex) : MutexGuard((mutex.readLock(), &mutex)) {}
};

// Takes a mutex of the family for writing and unlocks it at scope end.
class WriteGuard : public MutexGuard {
public:
    explicit WriteGuard(VMutex& mutex) : MutexGuard((mutex.writeLock(), &mutex)) {}
};

// The calling thread's kernel thread id.
pid_t currentThreadId();

}  // namespace vantrel::cell
