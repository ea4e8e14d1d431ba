#include "vpncore/ordered_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/commands.h"

namespace vantrel::vpncore {
namespace {

using namespace std::chrono_literals;

// Records which thread worked it and appends its tag to a shared log when it
// completes; the work sleeps a given time so that later jobs overtake it.
struct TagJob final : OrderedJob {
    std::vector<int>* completions = nullptr;
    std::atomic<int>* inComplete = nullptr;
    int tag = 0;
    std::chrono::microseconds delay{0};
    std::thread::id worker;
    int worked = 0;

    void work() override {
        worker = std::this_thread::get_id();
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        worked = tag;
    }
    void complete() override {
        // Never two completions at once: the log needs no lock of its own.
        EXPECT_EQ(inComplete->fetch_add(1), 0);
        EXPECT_EQ(worked, tag);  // work() is over before complete() starts
        completions->push_back(tag);
        inComplete->fetch_sub(1);
    }
};

TEST(OrderedWorkers, CompletesInSubmissionOrderThroughARingOfReusedJobs) {
    OrderedWorkers workers(4, "test-tx");
    workers.start();
    std::vector<int> completions;
    std::atomic<int> inComplete{0};
    std::vector<TagJob> ring(6);
    std::mt19937 random(7);
    constexpr int kJobs = 600;
    for (int i = 0; i < kJobs; ++i) {
        TagJob& job = ring[i % ring.size()];
        workers.waitCompleted(job.sequence());
        job.completions = &completions;
        job.inComplete = &inComplete;
        job.tag = i;
        job.delay = std::chrono::microseconds(random() % 200);
        workers.run(job, i % 5 == 0);
    }
    workers.waitCompleted(kJobs);
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i) expected[i] = i;
    EXPECT_EQ(completions, expected);
    EXPECT_GT(workers.handedOff(), 0u);
}

TEST(OrderedWorkers, EachLoneHandOffWakesASleepingWorker) {
    // The workers are asleep before many of the jobs: a wake-up lost, or
    // left for a worker that finds nothing, leaves waitCompleted waiting
    // for ever; one that is left over makes no job run twice.
    OrderedWorkers workers(3, "test-tx");
    workers.start();
    std::vector<int> completions;
    std::atomic<int> inComplete{0};
    TagJob job;
    job.completions = &completions;
    job.inComplete = &inComplete;
    constexpr int kJobs = 300;
    for (int i = 0; i < kJobs; ++i) {
        job.tag = i;
        workers.run(job, /*small=*/false);
        workers.waitCompleted(job.sequence());
        if (i % 3 == 0) std::this_thread::sleep_for(200us);  // past the workers' look-ahead
    }
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i) expected[i] = i;
    EXPECT_EQ(completions, expected);
    EXPECT_EQ(workers.handedOff(), static_cast<uint64_t>(kJobs));
}

TEST(OrderedWorkers, ALoneSmallBatchStaysOnTheCallerAndABusyPoolTakesTheNext) {
    OrderedWorkers workers(2, "test-rx");
    workers.start();
    std::vector<int> completions;
    std::atomic<int> inComplete{0};
    TagJob lone, slow, behind;
    for (TagJob* j : {&lone, &slow, &behind}) {
        j->completions = &completions;
        j->inComplete = &inComplete;
    }
    lone.tag = 1;
    EXPECT_TRUE(workers.run(lone, true));
    EXPECT_EQ(lone.worker, std::this_thread::get_id());
    EXPECT_EQ(completions, std::vector<int>{1});

    slow.tag = 2;
    slow.delay = 50ms;
    EXPECT_FALSE(workers.run(slow, false));  // not small: handed off
    behind.tag = 3;
    EXPECT_FALSE(workers.run(behind, true));  // small, but the pool is busy
    workers.waitCompleted(behind.sequence());
    EXPECT_NE(slow.worker, std::this_thread::get_id());
    EXPECT_NE(behind.worker, std::this_thread::get_id());
    EXPECT_EQ(completions, (std::vector<int>{1, 2, 3}));
}

TEST(OrderedWorkers, StopWhileBusyCompletesEverySubmittedJobAndLaterOnesRunInline) {
    std::vector<int> completions;
    std::atomic<int> inComplete{0};
    std::vector<TagJob> jobs(20);
    OrderedWorkers workers(3, "test-stop");
    workers.start();
    for (int i = 0; i < 20; ++i) {
        jobs[i].completions = &completions;
        jobs[i].inComplete = &inComplete;
        jobs[i].tag = i;
        jobs[i].delay = std::chrono::microseconds((20 - i) * 300);
        workers.run(jobs[i], false);
    }
    workers.stop();
    ASSERT_EQ(completions.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(completions[i], i);

    TagJob late;
    late.completions = &completions;
    late.inComplete = &inComplete;
    late.tag = 20;
    EXPECT_TRUE(workers.run(late, false));
    EXPECT_EQ(completions.back(), 20);
    workers.stop();  // again: nothing to do
}

// Threads of this process named `name`.
int threadsNamed(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string got;
        if (std::getline(comm, got) && got == name) ++n;
    }
    return n;
}

// Started when needed, a pool that sees only small batches has no thread;
// the first batch handed off starts them, and it is worked by one.
TEST(OrderedWorkers, StartedWhenNeededTheThreadsComeWithTheFirstHandOff) {
    std::vector<int> completions;
    std::atomic<int> inComplete{0};
    TagJob small, large;
    for (TagJob* j : {&small, &large}) {
        j->completions = &completions;
        j->inComplete = &inComplete;
    }
    OrderedWorkers workers(2, "test-lazy");
    workers.startWhenNeeded();
    small.tag = 1;
    EXPECT_TRUE(workers.run(small, true));
    EXPECT_FALSE(workers.threadsRunning());
    EXPECT_EQ(threadsNamed("test-lazy"), 0);

    large.tag = 2;
    EXPECT_FALSE(workers.run(large, false));
    workers.waitCompleted(large.sequence());
    EXPECT_TRUE(workers.threadsRunning());
    EXPECT_NE(large.worker, std::this_thread::get_id());
    // Each thread names itself once it runs.
    platform::testing::eventually([&] { return threadsNamed("test-lazy") >= 2; });
    EXPECT_EQ(threadsNamed("test-lazy"), 2);
    EXPECT_EQ(completions, (std::vector<int>{1, 2}));
    workers.stop();
    EXPECT_EQ(threadsNamed("test-lazy"), 0);
}

TEST(OrderedWorkers, DefaultCountLeavesRoomForTheIoThreads) {
    const std::size_t n = OrderedWorkers::defaultCount();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 3u);
}

}  // namespace
}  // namespace vantrel::vpncore
