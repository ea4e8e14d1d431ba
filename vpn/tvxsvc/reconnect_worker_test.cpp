/*
 * The worker runs over a FakeClock whose time moves only when a test moves it. advance() then
 * wakes the worker so it works out its wait again. Checks that nothing ran sleep 50 ms first,
 * while checks that something ran poll with eventually(). The cases cover the thread's name, plans
 * that run once, the rule that the earlier plan wins, cancels and stale plans, stop(), which uid a
 * job's lines count for, and real waiting on a fast clock.
 */
#include "tvxsvc/reconnect_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/commands.h"
#include "utils/log_ration.h"
#include "utils/testing/fake_clock.h"
#include "utils/thread_name.h"

namespace vantrel::tvxsvc {
namespace {

using namespace std::chrono_literals;

using platform::testing::eventually;

// The worker over a fake clock, counting pushes and reconnects.
class WorkerTest : public ::testing::Test {
protected:
    // This starts at second 1000, so the worker's first stored time of 0 is already stale.
    utils::testing::FakeClock clock_{1'000'000};
    std::atomic<int> pushes_{0};
    std::atomic<int> reconnects_{0};
    std::mutex mu_;
    std::string pushThread_;
    std::function<void(uint64_t)> onReconnect_;
    // worker_ is declared after the counters and mu_, so it is destroyed before them; its
    // destructor joins the thread before the jobs' captures go away.
    ReconnectWorker worker_{clock_, ReconnectWorker::Jobs{[this] {
                                                              {
                                                                  std::lock_guard lock(mu_);
                                                                  pushThread_ = utils::currentThreadName();
                                                              }
                                                              ++pushes_;
                                                          },
                                                          [this](uint64_t plan) {
                                                              if (onReconnect_) onReconnect_(plan);
                                                              ++reconnects_;
                                                          }}};

    int64_t now() const { return static_cast<int64_t>(clock_.nowMs() / 1000); }
    // Moves the clock and lets the worker look at it.
    void advance(std::chrono::seconds s) {
        clock_.advance(s);
        // The worker worked out its wait from the clock before the move; the wake makes it look
        // again.
        worker_.wakeForTest();
    }
};

TEST_F(WorkerTest, StatusIsPushedOnTheWorkerThread) {
    worker_.markStatusPending();
    ASSERT_TRUE(eventually([&] { return pushes_ >= 1; }));
    std::lock_guard lock(mu_);
    EXPECT_EQ(pushThread_, "VPNClientWorkerThread");
}

TEST_F(WorkerTest, PlanRunsOnceWhenDue) {
    worker_.planReconnect(30);
    EXPECT_EQ(worker_.plannedTime(), now() + 30);
    // After 29 s, 1029 is still before 1030; one more second makes plannedTime_ > now false, so
    // the plan falls due.
    advance(29s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reconnects_, 0);
    advance(1s);
    ASSERT_TRUE(eventually([&] { return reconnects_ == 1; }));
    EXPECT_EQ(worker_.plannedTime(), std::nullopt);
    // The plan was cleared when it was handed out, so a further 60 s brings no second run.
    advance(60s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reconnects_, 1);
}

TEST_F(WorkerTest, TwoPlans) {
    struct Case {
        const char* name;
        int first;
        std::chrono::seconds between;
        bool cancelFirst;
        int second;
        int expectedFromStart;  // planned time after the second plan, from the first plan's second
    };
    const Case kCases[] = {
        {"later plan keeps the earlier time", 30, 10s, false, 30, 30},
        {"earlier plan wins", 30, 10s, false, 5, 15},
        {"cancelled but still in the future: the earlier time still counts", 30, 10s, true, 60, 30},
        {"stale stored time is replaced even by a later one", 5, 10s, true, 30, 40},
        {"stored time of the current second is stale", 10, 10s, true, 30, 40},
    };
    // Worked example for the case "earlier plan wins" with start 0: the first plan is at 30, and
    // 10 s later 10+5 = 15 < 30 replaces it. In "current second", a stored 10 equals now 10, so it
    // is stale and 40 replaces it.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The cancel comes before the 1000 s move, so the worker never finds a live plan that lies
        // in the past; reconnects_ stays 0.
        worker_.cancelReconnect();
        clock_.advance(1000s);  // every earlier stored time is stale now
        const int64_t start = now();
        worker_.planReconnect(c.first);
        if (c.cancelFirst) worker_.cancelReconnect();
        clock_.advance(c.between);
        worker_.planReconnect(c.second);
        EXPECT_EQ(worker_.plannedTime(), start + c.expectedFromStart);
    }
    worker_.cancelReconnect();
    EXPECT_EQ(reconnects_, 0);
}

TEST_F(WorkerTest, PlanOfZeroRunsAtOnceAndReplacesAWaitingOne) {
    worker_.planReconnect(30);
    // The stored 1030 is not before the candidate 1000, so 1000 replaces it, and it is already not
    // later than now.
    worker_.planReconnect(0);
    ASSERT_TRUE(eventually([&] { return reconnects_ == 1; }));
}

TEST_F(WorkerTest, CancelledPlanDoesNotRun) {
    worker_.planReconnect(30);
    worker_.cancelReconnect();
    advance(31s);
    std::this_thread::sleep_for(50ms);
    // planned_ is false, so the worker waits without limit and the wake at 31 s finds nothing to
    // run.
    EXPECT_EQ(reconnects_, 0);
}

TEST_F(WorkerTest, CancelAfterThePlanFellDueMakesItStale) {
    // The plan is handed out, then a connect cancels before the engine's
    // reconnect looks at it.
    std::atomic<bool> stillDue{true};
    onReconnect_ = [&](uint64_t plan) {
        // The cancel bumps the generation after the plan was handed out, so the handed-out number
        // is stale.
        worker_.cancelReconnect();
        stillDue = worker_.planStillDue(plan);
    };
    worker_.planReconnect(0);
    ASSERT_TRUE(eventually([&] { return reconnects_ == 1; }));
    EXPECT_FALSE(stillDue);

    onReconnect_ = [&](uint64_t plan) { stillDue = worker_.planStillDue(plan); };
    // No cancel follows this plan, so its generation still matches.
    worker_.planReconnect(0);
    ASSERT_TRUE(eventually([&] { return reconnects_ == 2; }));
    EXPECT_TRUE(stillDue);
}

TEST_F(WorkerTest, StopWithAPlanWaitingEndsPromptly) {
    worker_.planReconnect(30);
    const auto start = std::chrono::steady_clock::now();
    worker_.stop();
    // stop() signals under the lock, which ends the worker's 30 s wait at once instead of at its
    // end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The thread has ended, so this wake reaches nobody and the plan stays unrun.
    advance(60s);
    EXPECT_EQ(reconnects_, 0);
}

TEST_F(WorkerTest, StopWaitsForARunningReconnect) {
    std::atomic<bool> inside{false}, release{false}, finished{false};
    onReconnect_ = [&](uint64_t) {
        inside = true;
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
    };
    worker_.planReconnect(0);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        release = true;
    });
    worker_.stop();
    // This holds only because join() returns after the job has ended.
    EXPECT_TRUE(finished);
    releaser.join();
}

// The push's lines count for the uid whose call asked for it; the program's
// own when the program asked too. A reconnect is always the program's.
TEST(WorkerCallers, APushCountsForItsRequestersAndAReconnectForTheProgram) {
    utils::testing::FakeClock clock{1'000'000};
    std::mutex mu;  // guards pushes and reconnectCaller
    std::vector<std::optional<int64_t>> pushes;
    // This starts at 1, a value the reconnect job replaces, so the wait below can see that the job
    // ran.
    std::optional<int64_t> reconnectCaller = 1;
    std::atomic<bool> hold{false}, held{false};
    ReconnectWorker worker(clock, ReconnectWorker::Jobs{[&] {
                                                            {
                                                                std::lock_guard lock(mu);
                                                                pushes.push_back(utils::logCaller());
                                                            }
                                                            held = hold.load();
                                                            while (hold) std::this_thread::sleep_for(1ms);
                                                        },
                                                        [&](uint64_t) {
                                                            std::lock_guard lock(mu);
                                                            reconnectCaller = utils::logCaller();
                                                        }});
    auto pushCount = [&] {
        std::lock_guard lock(mu);
        return pushes.size();
    };
    auto asCaller = [](std::optional<int64_t> uid, const std::function<void()>& fn) {
        std::thread([&] {
            utils::setLogCaller(uid);
            fn();
        }).join();
    };
    // A push that keeps the worker busy while the next requests gather.
    hold = true;
    // Uid 7's push blocks on hold; the marks of 8 and 9 gather while it runs.
    asCaller(7, [&] { worker.markStatusPending(); });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    asCaller(8, [&] { worker.markStatusPending(); });
    asCaller(9, [&] { worker.markStatusPending(); });
    hold = false;
    // The two gathered marks make a single push, credited to 8 as the expected list shows.
    ASSERT_TRUE(eventually([&] { return pushCount() == 2; }));
    hold = true;
    held = false;
    asCaller(10, [&] { worker.markStatusPending(); });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    asCaller(11, [&] { worker.markStatusPending(); });
    // An empty caller among the gathered marks makes the push the program's own.
    asCaller(std::nullopt, [&] { worker.markStatusPending(); });
    asCaller(12, [&] { worker.markStatusPending(); });
    hold = false;
    ASSERT_TRUE(eventually([&] { return pushCount() == 4; }));
    // Although uid 13 planned it, the worker sets no caller around the reconnect, so the job sees
    // none.
    asCaller(13, [&] { worker.planReconnect(0); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !reconnectCaller.has_value();
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(pushes, (std::vector<std::optional<int64_t>>{7, 8, 10, std::nullopt}));
}

TEST(WorkerOnAFastClock, WaitsThePlanOnThatClocksTime) {
    // A plan of 30 s on a clock 1000 times as fast falls due in 30 ms, and
    // not before its time.
    utils::ScaledClock clock(1000);
    std::atomic<uint64_t> ranAt{0};
    // pushStatus is empty; run() skips it.
    ReconnectWorker worker(clock, ReconnectWorker::Jobs{nullptr, [&](uint64_t) { ranAt = clock.nowMs(); }});
    const uint64_t planned = clock.nowMs();
    worker.planReconnect(30);
    ASSERT_TRUE(eventually([&] { return ranAt != 0; }, 10s));
    // Plans are whole seconds, so the wait is less than 30 full seconds. Planned at 5500 ms,
    // second 5 plus 30 falls due at 35000 ms, which is 29500 ms later.
    EXPECT_GE(ranAt - planned, 29'000u);
}

}  // namespace
}  // namespace vantrel::tvxsvc
