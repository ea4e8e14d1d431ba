/*
 * Exercises the lock family with real threads: VMutex recursion, VRwMutex writer preference and
 * wake order, nested write holds, VRepRwMutex readers re-entering past a waiting writer, and
 * MutexGuard unlocking on an exception. A waiting writer cannot be seen directly. Tests therefore
 * poll with eventually until otherReaderRefused reports that a fresh thread's tryReadLock fails,
 * which on a read-held lock means a writer waits. Order records which thread acquired the lock, so
 * tests compare the sequence after joining every thread.
 */
#include "utils/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::cell {
namespace {

using namespace std::chrono_literals;

// Polls `cond` for up to 30 s.
template <typename F>
bool eventually(F cond) {
    for (int i = 0; i < 3000; ++i) {  // 30 s: a deadline only a fault reaches
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check after the loop, so a condition that turns true during the final sleep still
    // counts.
    return cond();
}

// True when a thread other than the caller would be refused a read lock now,
// which on a read-held lock means a writer is waiting.
bool otherReaderRefused(VRwMutex& m) {
    bool refused = false;
    // A separate thread is used because the caller may hold a read lock, and on VRepRwMutex it
    // would be admitted again as a re-entrant reader.
    std::thread([&] {
        refused = !m.tryReadLock();
        // Releases at once so the probe leaves the lock's state as it found it.
        if (!refused) m.unlock();
    }).join();
    return refused;
}

// An ordered record of which thread got the lock.
struct Order {
    std::mutex mu;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard l(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard l(mu);
        return events;
    }
};

TEST(VMutex, IsRecursiveForItsOwner) {
    VMutex m;
    m.lock();
    // A second hold by the owner; two unlocks are needed before another thread can get in.
    ASSERT_TRUE(m.tryLock());
    bool otherGot = true;
    std::thread([&] { otherGot = m.tryLock(); }).join();
    EXPECT_FALSE(otherGot);
    m.unlock();
    std::thread([&] { otherGot = m.tryLock(); }).join();
    EXPECT_FALSE(otherGot) << "one unlock per lock";
    m.unlock();
    std::thread([&] {
        otherGot = m.tryLock();
        if (otherGot) m.unlock();
    }).join();
    EXPECT_TRUE(otherGot);
}

TEST(VRwMutex, WaitingWriterGoesBeforeNewReaders) {
    VRwMutex m;
    Order order;
    m.readLock();
    std::thread writer([&] {
        m.writeLock();
        order.add("writer");
        std::this_thread::sleep_for(20ms);
        m.unlock();
    });
    // Until the writer waits, a new reader could still enter, and the order would not test the
    // preference.
    ASSERT_TRUE(eventually([&] { return otherReaderRefused(m); })) << "writer never waited";
    std::thread reader([&] {
        m.readLock();
        order.add("reader");
        m.unlock();
    });
    // Gives the reader time to block. It must stay out because the writer waits.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(order.get().empty()) << "a reader got in while a writer waited";
    // Freeing the last read hold wakes only the writer. The reader is woken later, when the
    // writer's unlock finds no writer waiting.
    m.unlock();
    writer.join();
    reader.join();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"writer", "reader"}));
}

TEST(VRwMutex, FreedLockWakesOneWriterAndReadersOnlyWhenNoWriterWaits) {
    VRwMutex m;
    Order order;
    std::atomic<int> inWrite{0};
    std::atomic<int> maxInWrite{0};
    m.readLock();
    auto writerBody = [&](std::string name) {
        m.writeLock();
        const int n = ++inWrite;
        // A value above 1 would show two writers inside at once.
        maxInWrite = std::max(maxInWrite.load(), n);
        order.add(name);
        std::this_thread::sleep_for(20ms);
        --inWrite;
        m.unlock();
    };
    std::thread w1(writerBody, "w");
    std::thread w2(writerBody, "w");
    // Readers start only after a writer waits, so they queue behind the writers.
    ASSERT_TRUE(eventually([&] { return otherReaderRefused(m); }));
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            m.readLock();
            order.add("r");
            m.unlock();
        });
    }
    std::this_thread::sleep_for(50ms);
    // Expected trace: the freed lock wakes one writer, whose unlock finds the other writer waiting
    // and wakes it alone. The last writer's unlock finds none waiting and wakes all three readers.
    m.unlock();
    w1.join();
    w2.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(maxInWrite.load(), 1);
    EXPECT_EQ(order.get(), (std::vector<std::string>{"w", "w", "r", "r", "r"}));
}

TEST(VRwMutex, WriterNestsReadAndWriteLocks) {
    VRwMutex m;
    m.writeLock();
    // The writer's read lock deepens the write hold instead of counting as a reader. After the two
    // try calls holds_ is -4, so four unlocks are needed.
    m.readLock();
    EXPECT_TRUE(m.tryWriteLock());
    EXPECT_TRUE(m.tryReadLock());
    m.unlock();
    m.unlock();
    m.unlock();
    bool otherGot = true;
    std::thread([&] { otherGot = m.tryReadLock(); }).join();
    EXPECT_FALSE(otherGot) << "still one write hold left";
    m.unlock();
    std::thread([&] {
        otherGot = m.tryWriteLock();
        if (otherGot) m.unlock();
    }).join();
    EXPECT_TRUE(otherGot) << "lock not free after the last unlock";
}

TEST(VRwMutex, ReadersShareAndExcludeWriters) {
    VRwMutex m;
    m.readLock();
    bool got = false;
    std::thread([&] {
        got = m.tryReadLock();
        if (got) m.unlock();
    }).join();
    EXPECT_TRUE(got);
    // A write lock is refused while any read hold exists.
    std::thread([&] { got = m.tryWriteLock(); }).join();
    EXPECT_FALSE(got);
    m.unlock();
}

// A reader that reads again while a writer waits: allowed on the re-entrant
// lock, refused on the plain one (it would queue behind the writer).
template <typename Mutex>
bool secondReadWhileWriterWaits() {
    Mutex m;
    m.readLock();
    std::thread writer([&] {
        m.writeLock();
        m.unlock();
    });
    EXPECT_TRUE(eventually([&] { return otherReaderRefused(m); }));
    // The thread already holds a read lock. The plain lock refuses it because a writer waits,
    // while the re-entrant one admits it through its per-thread count.
    const bool again = m.tryReadLock();
    if (again) m.unlock();
    m.unlock();
    writer.join();
    return again;
}

TEST(VRepRwMutex, HolderReadsAgainWhileWriterWaits) { EXPECT_TRUE(secondReadWhileWriterWaits<VRepRwMutex>()); }

TEST(VRwMutex, HolderCannotReadAgainWhileWriterWaits) { EXPECT_FALSE(secondReadWhileWriterWaits<VRwMutex>()); }

TEST(VRepRwMutex, BlockingReentryDoesNotDeadlockAndCountsPerThread) {
    VRepRwMutex m;
    m.readLock();
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        m.writeLock();
        writerDone = true;
        m.unlock();
    });
    ASSERT_TRUE(eventually([&] { return otherReaderRefused(m); }));
    m.readLock();  // would deadlock on a non-re-entrant lock
    // Each re-entry raises the thread's count, and the two unlocks below bring it back to the
    // first hold.
    m.readLock();
    m.unlock();
    m.unlock();
    // Gives the writer time to run if the lock had been freed early.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(writerDone) << "the first read hold is still held";
    m.unlock();
    writer.join();
    EXPECT_TRUE(writerDone);
    // The thread's count is gone: with a writer waiting it is now a new reader.
    EXPECT_TRUE(m.tryReadLock());
    m.unlock();
}

TEST(VRepRwMutex, NewReaderWaitsBehindWriter) {
    VRepRwMutex m;
    m.readLock();
    std::thread writer([&] {
        m.writeLock();
        m.unlock();
    });
    ASSERT_TRUE(eventually([&] { return otherReaderRefused(m); }));
    // Releasing the only read hold lets the writer through. The join would hang if the refused
    // probe had left a hold behind.
    m.unlock();
    writer.join();
}

TEST(VRwMutex, TryWriteLockFailsWhileOthersRead) {
    VRwMutex m;
    std::atomic<bool> release{false};
    std::atomic<bool> reading{false};
    std::thread reader([&] {
        m.readLock();
        reading = true;
        while (!release) std::this_thread::sleep_for(1ms);
        m.unlock();
    });
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    // The main thread holds nothing, so the refusal comes from the other thread's read hold.
    EXPECT_FALSE(m.tryWriteLock());
    release = true;
    reader.join();
    EXPECT_TRUE(m.tryWriteLock());
    m.unlock();
}

TEST(MutexGuard, UnlocksAtScopeEndAndOnException) {
    VRwMutex m;
    try {
        m.writeLock();
        // The guard only unlocks, so the write lock is taken just before arming it.
        MutexGuard guard(&m);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {}
    bool got = false;
    std::thread([&] {
        // Succeeds only if the guard released the write hold during unwinding.
        got = m.tryWriteLock();
        if (got) m.unlock();
    }).join();
    EXPECT_TRUE(got);
}

}  // namespace
}  // namespace vantrel::cell
