#include "utils/log_ration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "utils/testing/fake_clock.h"
#include "utils/thread.h"
#include "utils/thread_name.h"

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

TEST(LogRation, TheFirstLineLeftOutOfAWindowIsMarked) {
    testing::FakeClock clock;
    LogRation ration(clock, 2, 1000);
    std::vector<bool> first;
    for (int i = 0; i < 5; ++i) first.push_back(ration.take().firstHeld);
    EXPECT_EQ(first, (std::vector<bool>{false, false, true, false, false}));
    clock.advance(1s);
    const LogRation::Turn t = ration.take();
    EXPECT_TRUE(t.log);
    EXPECT_FALSE(t.firstHeld);
    EXPECT_EQ(t.notLogged, 3u);
}

TEST(LogRations, EachUidAndSiteHasItsOwn) {
    testing::FakeClock clock;
    LogRations rations(clock, 2, 1000);
    auto logged = [&](LogRations::Key key, int times) {
        int n = 0;
        for (int i = 0; i < times; ++i) n += rations.take(key).log;
        return n;
    };
    EXPECT_EQ(logged({65534, 1}, 10), 2);
    EXPECT_EQ(logged({65534, 2}, 10), 2) << "another site";
    EXPECT_EQ(logged({1000, 1}, 10), 2) << "another uid";
    EXPECT_EQ(logged({std::nullopt, 1}, 10), 2) << "the program's own";
    clock.advance(1s);
    EXPECT_EQ(rations.take({65534, 1}).notLogged, 8u);
}

TEST(LogRations, PastTheKeyLimitASiteSharesItsUidsRation) {
    testing::FakeClock clock;
    LogRations rations(clock, 1, 1000, 4);
    for (uint64_t site = 1; site <= 4; ++site) EXPECT_TRUE(rations.take({7, site}).log);
    // Full of live windows: sites 5 and 6 share site 0.
    EXPECT_TRUE(rations.take({7, 5}).log);
    EXPECT_FALSE(rations.take({7, 6}).log);
    // Ended windows with nothing to report make room again.
    clock.advance(1s);
    EXPECT_TRUE(rations.take({7, 6}).log);
    EXPECT_FALSE(rations.take({7, 6}).log);
    EXPECT_TRUE(rations.take({7, 8}).log);
}

// Ended windows hand their counts over once, the shared ration's too, and
// are forgotten; a window still running keeps its count until `all`.
TEST(LogRations, EndedWindowsHandOverTheirCountsAndAreForgotten) {
    testing::FakeClock clock;
    LogRations rations(clock, 1, 1000, 2);
    for (int i = 0; i < 3; ++i) rations.take({7, 1}, "one %d", 3);
    rations.take({7, 2}, "two %d", 4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rations.take({7, 5 + static_cast<uint64_t>(i)}, "x", 6).shared);
    EXPECT_TRUE(rations.takeEnded().empty());
    EXPECT_TRUE(rations.holdsBack());
    clock.advance(500ms);
    EXPECT_TRUE(rations.take({8, 9}, "late", 1).shared) << "another uid's share";
    rations.take({8, 9}, "late", 1);
    clock.advance(500ms);
    const std::vector<LogRations::HeldBack> ended = rations.takeEnded();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].key, (LogRations::Key{7, 0}));
    EXPECT_EQ(ended[0].label, "");
    EXPECT_EQ(ended[0].tag, 6u);
    EXPECT_EQ(ended[0].count, 3u);
    EXPECT_EQ(ended[1].key, (LogRations::Key{7, 1}));
    EXPECT_EQ(ended[1].label, "one %d");
    EXPECT_EQ(ended[1].tag, 3u);
    EXPECT_EQ(ended[1].count, 2u);
    EXPECT_TRUE(rations.takeEnded().empty()) << "once";
    // Room again: a place gets a ration of its own.
    EXPECT_FALSE(rations.take({7, 5}, "x", 6).shared);
    const std::vector<LogRations::HeldBack> all = rations.takeEnded(true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].key, (LogRations::Key{8, 0}));
    EXPECT_EQ(all[0].count, 1u);
    EXPECT_FALSE(rations.holdsBack());
}

// A uid's share holds back its lines of every place once spent, checked
// before the place's ration (a held line uses none of it); a line of a
// caller taken as a whole counts in the share only. The share's count is
// handed over when its window ends.
TEST(LogRations, AUidsShareBoundsAllItsPlacesTogether) {
    testing::FakeClock clock;
    LogRations rations(clock, 2, 1000, 1024, 100);
    EXPECT_TRUE(rations.take({7, 1}, "a", 1, 60).log);
    EXPECT_TRUE(rations.take({7, 2}, "b", 1, 60).log);
    const LogRations::Turn held = rations.take({7, 3}, "c", 2, 10);
    EXPECT_FALSE(held.log);
    EXPECT_TRUE(held.shareFirstHeld);
    EXPECT_FALSE(held.firstHeld);
    const LogRations::Turn again = rations.take({7, 1}, "a", 1, 10);
    EXPECT_FALSE(again.log);
    EXPECT_FALSE(again.shareFirstHeld);
    EXPECT_TRUE(rations.take({8, 1}, "a", 1, 60).log) << "another uid's share";
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(rations.take({9, 1}, "t", 3, 10, true).log) << "more than the place's " << i;
    EXPECT_FALSE(rations.take({9, 1}, "t", 3, 10, true).log);
    EXPECT_TRUE(rations.holdsBack());
    clock.advance(1000ms);
    const std::vector<LogRations::HeldBack> ended = rations.takeEnded();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_TRUE(ended[0].share);
    EXPECT_EQ(ended[0].key, (LogRations::Key{7, 0}));
    EXPECT_EQ(ended[0].tag, 2u);
    EXPECT_EQ(ended[0].count, 2u);
    EXPECT_EQ(ended[1].key, (LogRations::Key{9, 0}));
    EXPECT_EQ(ended[1].count, 1u);
    EXPECT_FALSE(rations.holdsBack());
    EXPECT_TRUE(rations.take({7, 3}, "c", 2, 60).log) << "a new window";
    EXPECT_EQ(rations.take({7, 3}, "c", 2, 60).shareNotLogged, 0u) << "handed over once";
}

// Once a uid's share is spent, the lines that say what was tried and how
// it ended still have a reserve of their own, that window only; other lines
// stay held back and are counted. Outcome lines count in the share only,
// never per place.
TEST(LogRations, OutcomeLinesHaveAReservePastTheShare) {
    testing::FakeClock clock;
    LogRations rations(clock, 2, 1000, 1024, 100, 50);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(rations.take({7, 1}, "outcome", 1, 20, false, true).log) << "share, more than the place's " << i;
    }
    EXPECT_FALSE(rations.take({7, 2}, "other", 1, 20).log) << "the share is spent";
    EXPECT_TRUE(rations.take({7, 1}, "outcome", 1, 20, false, true).log) << "the reserve";
    EXPECT_TRUE(rations.take({7, 3}, "tunnel's outcome", 1, 20, true, true).log) << "the reserve";
    EXPECT_TRUE(rations.take({7, 1}, "outcome", 1, 20, false, true).log) << "the reserve's last";
    const LogRations::Turn spent = rations.take({7, 1}, "outcome", 1, 20, false, true);
    EXPECT_FALSE(spent.log) << "the reserve is spent too";
    EXPECT_FALSE(rations.take({7, 2}, "other", 1, 20, true).log);
    EXPECT_TRUE(rations.take({8, 1}, "outcome", 1, 20, false, true).log) << "another uid's share";

    clock.advance(1000ms);
    const LogRations::Turn next = rations.take({7, 1}, "outcome", 1, 100, false, true);
    EXPECT_TRUE(next.log);
    EXPECT_EQ(next.shareNotLogged, 3u);
    EXPECT_TRUE(rations.take({7, 1}, "outcome", 1, 50, false, true).log) << "a new window's reserve";
    EXPECT_FALSE(rations.take({7, 1}, "outcome", 1, 50, false, true).log);

    LogRations noReserve(clock, 2, 1000, 1024, 100);
    EXPECT_TRUE(noReserve.take({7, 1}, "outcome", 1, 100, false, true).log);
    EXPECT_FALSE(noReserve.take({7, 1}, "outcome", 1, 20, false, true).log);
}

// A caller taken as a whole is set with its scope and put back after; a
// plain caller set later is counted per place again.
TEST(LogCaller, AsAWholeLastsForItsScope) {
    EXPECT_FALSE(logCallerAsAWhole());
    {
        const LogCallerScope scope(1000, true);
        EXPECT_EQ(logCaller(), 1000);
        EXPECT_TRUE(logCallerAsAWhole());
        {
            const LogCallerScope inner(std::nullopt);
            EXPECT_FALSE(logCallerAsAWhole());
        }
        EXPECT_TRUE(logCallerAsAWhole());
        setLogCaller(7);
        EXPECT_FALSE(logCallerAsAWhole());
    }
    EXPECT_EQ(logCaller(), std::nullopt);
    EXPECT_FALSE(logCallerAsAWhole());
}

// A scope over a shared caller follows its changes on the thread that
// works for it (a user's tunnel that becomes the machine's), and another
// scope or caller set inside it puts it aside for as long as it lasts.
TEST(LogCaller, AScopeOverASharedCallerFollowsItsChanges) {
    SharedLogCaller tunnel(1000);
    std::optional<int64_t> seen[3];
    bool wholeAfter = true;
    std::thread([&] {
        const LogCallerScope scope(tunnel, true);
        seen[0] = logCaller();
        tunnel.set(std::nullopt);
        seen[1] = logCaller();
        wholeAfter = logCallerAsAWhole();
        tunnel.set(7);
        {
            const LogCallerScope job(65534);
            seen[2] = logCaller();
        }
    }).join();
    EXPECT_EQ(seen[0], 1000);
    EXPECT_EQ(seen[1], std::nullopt) << "the program's own from the change on";
    EXPECT_FALSE(wholeAfter) << "no caller to count for";
    EXPECT_EQ(seen[2], 65534);

    const LogCallerScope scope(tunnel, true);
    EXPECT_EQ(logCaller(), 7);
    EXPECT_TRUE(logCallerAsAWhole());
    {
        const LogCallerScope inner(std::nullopt);
        EXPECT_EQ(logCaller(), std::nullopt);
    }
    EXPECT_EQ(logCaller(), 7) << "followed again after the inner scope";
    setLogCaller(3);
    EXPECT_EQ(logCaller(), 3);
    tunnel.set(8);
    EXPECT_EQ(logCaller(), 3) << "a caller set replaces the shared one";
    setLogCaller(std::nullopt);
}

// Work a thread starts on its behalf is the program's own: a thread starts
// without its creator's caller.
TEST(LogCaller, ThreadsStartAsTheProgramsOwn) {
    setLogCaller(65534);
    std::optional<int64_t> named = 1, started = 1;
    startNamedThread("caller", [&] { named = logCaller(); }).join();
    cell::ThreadHandle handle;
    ASSERT_TRUE(cell::startThread(
        &handle, [](void* out) { *static_cast<std::optional<int64_t>*>(out) = logCaller(); }, &started, "caller"));
    cell::joinThread(handle);
    EXPECT_EQ(logCaller(), 65534) << "the creator keeps its own";
    setLogCaller(std::nullopt);
    EXPECT_EQ(named, std::nullopt);
    EXPECT_EQ(started, std::nullopt);
}

}  // namespace
}  // namespace vantrel::utils
