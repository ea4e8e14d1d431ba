/*
 * Tests the lock checks in utils/assert_held.h. heldByCaller() is checked for std::mutex and the
 * cell:: mutexes in three cases: held by this thread, held by none, and held by another thread. In
 * debug builds, assertHeld and assertReadHeld must pass under a hold and abort with their message
 * without one. whileHeldElsewhere gives the third case by parking a second thread inside the lock
 * while the check runs.
 */
#include "utils/assert_held.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "utils/mutex.h"

namespace vantrel::utils {
namespace {

// Runs `fn` while another thread holds a lock through `lock` and `unlock`.
void whileHeldElsewhere(const std::function<void()>& lock, const std::function<void()>& unlock,
                        const std::function<void()>& fn) {
    // `held` makes fn wait until the other thread has the lock; `done` keeps that thread holding
    // it until fn returns, so the check never sees the lock free.
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
        lock();
        held.set_value();
        done.get_future().wait();
        unlock();
    });
    held.get_future().wait();
    fn();
    done.set_value();
    // Joined before returning, as the thread's lambda refers to this frame's promises and to the
    // callers' locks.
    holder.join();
}

TEST(HeldByCaller, PlainMutexesByOwner) {
    std::mutex plain;
    EXPECT_FALSE(heldByCaller(plain.native_handle()));
    {
        std::lock_guard lock(plain);
        EXPECT_TRUE(heldByCaller(plain.native_handle()));
    }
    EXPECT_FALSE(heldByCaller(plain.native_handle()));
    whileHeldElsewhere([&] { plain.lock(); }, [&] { plain.unlock(); },
                       [&] { EXPECT_FALSE(heldByCaller(plain.native_handle())); });

    cell::GmMutex family;
    EXPECT_FALSE(family.heldByCaller());
    family.lock();
    family.lock();  // re-entrant
    EXPECT_TRUE(family.heldByCaller());
    family.unlock();
    // Re-entrant holds are counted: after two locks, the first unlock still leaves the caller
    // owning it.
    EXPECT_TRUE(family.heldByCaller()) << "one hold is left";
    family.unlock();
    EXPECT_FALSE(family.heldByCaller());
    whileHeldElsewhere([&] { family.lock(); }, [&] { family.unlock(); }, [&] { EXPECT_FALSE(family.heldByCaller()); });
}

TEST(HeldByCaller, ReaderWriterMutexes) {
    cell::VRepRwMutex mu;
    EXPECT_FALSE(mu.heldByCaller());
    EXPECT_FALSE(mu.heldForReading());
    mu.writeLock();
    EXPECT_TRUE(mu.heldByCaller());
    EXPECT_TRUE(mu.heldForReading()) << "the write hold covers reading";
    mu.unlock();
    mu.readLock();
    EXPECT_FALSE(mu.heldByCaller()) << "a read hold is no write hold";
    EXPECT_TRUE(mu.heldForReading());
    mu.unlock();
    EXPECT_FALSE(mu.heldForReading());
    whileHeldElsewhere([&] { mu.writeLock(); }, [&] { mu.unlock(); },
                       [&] {
                           EXPECT_FALSE(mu.heldByCaller());
                           EXPECT_FALSE(mu.heldForReading()) << "another thread's write hold";
                       });
}

// The checks abort only in debug builds; release builds compile them away.
class AssertHeldDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef NDEBUG
        GTEST_SKIP() << "the lock checks run in debug builds only";
#endif
        // The threadsafe style runs each death test in a freshly started copy of the binary rather
        // than a plain fork, which suits a process that has started threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(AssertHeldDeathTest, PassesWhenHeldAbortsWhenNot) {
    std::mutex plain;
    cell::GmMutex family;
    cell::GmRwMutex rw;
    {
        std::lock_guard lock(plain);
        assertHeld(plain);
    }
    {
        cell::WriteGuard hold(family);
        assertHeld(family);
    }
    {
        cell::WriteGuard hold(rw);
        assertHeld(rw);
        assertReadHeld(rw);
    }
    {
        cell::ReadGuard hold(rw);
        assertReadHeld(rw);
    }
    EXPECT_DEATH(assertHeld(plain), "lock not held by the caller");
    EXPECT_DEATH(assertHeld(family), "lock not held by the caller");
    EXPECT_DEATH(assertReadHeld(rw), "lock not held by the caller");
    {
        cell::ReadGuard hold(rw);
        EXPECT_DEATH(assertHeld(rw), "lock not held by the caller") << "read hold, write wanted";
    }
    // In the child the test runs again up to this statement, so there too the other thread holds
    // the lock while the check runs.
    whileHeldElsewhere([&] { plain.lock(); }, [&] { plain.unlock(); },
                       [&] { EXPECT_DEATH(assertHeld(plain), "lock not held"); });
}

}  // namespace
}  // namespace vantrel::utils
