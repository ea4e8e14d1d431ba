#include "utils/log_ration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "utils/testing/fake_clock.h"

namespace vantrel::utils {
namespace {

using namespace std::chrono_literals;

TEST(LogRation, TenLinesAWindowAndTheRestSummedUpInTheNext) {
    testing::FakeClock clock;
    LogRation ration(clock);
    int logged = 0;
    for (int i = 0; i < 25; ++i) {
        const LogRation::Turn t = ration.take();
        EXPECT_EQ(t.notLogged, 0u);
        logged += t.log;
        clock.advance(10ms);  // all within one window
    }
    EXPECT_EQ(logged, 10);

    clock.advance(1s);
    LogRation::Turn t = ration.take();
    EXPECT_TRUE(t.log);
    EXPECT_EQ(t.notLogged, 15u);  // handed over once
    t = ration.take();
    EXPECT_TRUE(t.log);
    EXPECT_EQ(t.notLogged, 0u);

    // A quiet window: nothing to sum up.
    clock.advance(5s);
    t = ration.take();
    EXPECT_TRUE(t.log);
    EXPECT_EQ(t.notLogged, 0u);
}

TEST(LogRation, ThreadsShareOneRation) {
    testing::FakeClock clock;
    LogRation ration(clock, 10, 1000);
    std::atomic<int> logged{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) logged += ration.take().log;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(logged.load(), 10);
    clock.advance(1s);
    EXPECT_EQ(ration.take().notLogged, 3990u);
}

}  // namespace
}  // namespace vantrel::utils
