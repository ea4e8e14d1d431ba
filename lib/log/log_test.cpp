#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_test_util.h"
#include "utils/thread.h"
#include "utils/thread_name.h"

namespace vantrel::log {
namespace {

using testing::Fixture;
using Texts = std::vector<std::string>;

constexpr unsigned kCategories = 256;

LogTarget recTarget(const char* url = "rec:///a", uint32_t flags = 0) {
    return LogTarget(utils::Url(url), flags, 0, 0);
}

// A started manager with one log on one recorder.
struct Started : Fixture {
    explicit Started(uint32_t flags = 0) : log(man, "debug", kCategories, recTarget("rec:///a", flags)) {
        man.start();
        stream = recorder->made.at(0);
    }
    Log log;
    std::shared_ptr<testing::RecordingStream> stream;
};

TEST(Log, RepeatsFoldIntoASummaryWhenAnotherMessageArrives) {
    Started f;
    ASSERT_TRUE(f.log.registerCategory({"vpnRpc", "Vpncrpc information", 3, 0, false}));
    ASSERT_TRUE(f.log.setCategory(3, true));
    for (int i = 0; i < 4; ++i) f.log.log(3u, "%s", "a");
    f.log.log(3u, "b");
    EXPECT_EQ(f.stream->texts(), (Texts{"{vpnRpc} a", "{vpnRpc} Last message repeated 4 times", "{vpnRpc} b"}));
}

TEST(Log, TwoOccurrencesAreWrittenTwice) {
    Started f;
    f.log.write("a");
    f.log.write("a");
    f.log.write("b");
    EXPECT_EQ(f.stream->texts(), (Texts{"a", "a", "b"}));
}

TEST(Log, ARunBelongsToOneThread) {
    Started f;
    f.log.write("a");
    std::thread([&] { f.log.write("a"); }).join();
    f.log.write("b");
    EXPECT_EQ(f.stream->texts(), (Texts{"a", "a", "b"}));
}

TEST(Log, ThreeEqualMessagesFromTwoThreadsAreTwoRuns) {
    Started f;
    f.log.write("a");
    std::thread([&] {
        f.log.write("a");
        f.log.write("a");
    }).join();
    f.log.write("b");
    EXPECT_EQ(f.stream->texts(), (Texts{"a", "a", "a", "b"})) << "no summary of three";
}

TEST(Log, WrittenTextCannotForgeALine) {
    Started f;
    f.log.write("eve\n[13/Dec/2026 21:07:18] root\r\x1b[2J\t\x7f");
    f.log.write(std::string("nul\0end", 7));
    EXPECT_EQ(f.stream->texts(), (Texts{"eve\\n[13/Dec/2026 21:07:18] root\\r\\x1b[2J\t\\x7f", "nul\\x00end"}));
}

TEST(Log, SummaryFollowsAnIdleRunAtHousekeeping) {
    Started f;
    for (int i = 0; i < 3; ++i) f.log.write("a");
    f.man.housekeep();
    EXPECT_EQ(f.stream->texts(), (Texts{"a"})) << "not idle for 5 s yet";
    f.clock.advance(std::chrono::milliseconds(5001));
    f.man.housekeep();
    EXPECT_EQ(f.stream->texts(), (Texts{"a", "Last message repeated 3 times"}));
    f.log.write("a");
    EXPECT_EQ(f.stream->texts().back(), "a") << "a new run begins";
}

TEST(Log, StreamFlagsChooseRepeatsOrNothing) {
    Fixture f;
    Log log(f.man, "debug", kCategories, recTarget("rec:///plain"));
    Log all(f.man, "all", kCategories, recTarget("rec:///all", kAllMessages));
    Log none(f.man, "none", kCategories, recTarget("rec:///none", kNoText));
    f.man.start();
    for (Log* l : {&log, &all, &none}) {
        for (int i = 0; i < 4; ++i) l->write("a");
        l->write("b");
    }
    ASSERT_EQ(f.recorder->made.size(), 3u);
    // Registry order is by name: all, debug, none.
    EXPECT_EQ(f.recorder->made[0]->texts(), (Texts{"a", "a", "a", "a", "b"}));
    EXPECT_EQ(f.recorder->made[1]->texts(), (Texts{"a", "Last message repeated 4 times", "b"}));
    EXPECT_EQ(f.recorder->made[2]->texts(), Texts{});
}

TEST(Log, CategoriesFilterAndPrefix) {
    Started f;
    EXPECT_FALSE(f.log.registerCategory({"zero", "", 0, 0, false}));
    EXPECT_FALSE(f.log.registerCategory({"big", "", 300, 0, false}));
    ASSERT_TRUE(f.log.registerCategory({"vpnRpc", "Vpncrpc information", 3, 0, false}));
    EXPECT_FALSE(f.log.setCategory(4, true)) << "not registered";
    EXPECT_FALSE(f.log.setCategory("nope", true));

    f.log.log(3u, "off");
    f.log.log(4u, "unknown");
    f.log.log(kNoCategory, "no category");
    ASSERT_TRUE(f.log.setCategory("vpnRpc", true));
    f.log.log(3u, "on");
    // Re-registering renames the prefix and keeps the switch.
    ASSERT_TRUE(f.log.registerCategory({"rpc", "renamed", 3, 0, false}));
    f.log.log(3u, "renamed");
    ASSERT_TRUE(f.log.setCategory(3, false));
    f.log.log(3u, "off again");
    EXPECT_EQ(f.stream->texts(), (Texts{"no category", "{vpnRpc} on", "{rpc} renamed"}));
}

TEST(Log, CategoryCapacityLimitsNumbers) {
    Fixture f;
    Log log(f.man, "small", 8, recTarget());
    EXPECT_TRUE(log.registerCategory({"seven", "", 7, 0, false}));
    EXPECT_FALSE(log.registerCategory({"eight", "", 8, 0, false}));
}

TEST(Log, MessagesBeforeStartAreQueuedInOrder) {
    Fixture f;
    Log log(f.man, "debug", kCategories, recTarget());
    log.write("one");
    log.write("two");
    f.man.flushPendingAll();  // before start: nothing
    f.man.start();
    ASSERT_EQ(f.recorder->made.size(), 1u);
    EXPECT_EQ(f.recorder->made[0]->texts(), Texts{}) << "the queue drains with the first message after start";
    log.write("three");
    EXPECT_EQ(f.recorder->made[0]->texts(), (Texts{"one", "two", "three"}));
}

TEST(Log, ALogCreatedAfterStartReachesNoStreamUntilOpened) {
    Fixture f;
    f.man.start();
    Log log(f.man, "late", kCategories, recTarget());
    log.write("lost");
    EXPECT_TRUE(f.recorder->made.empty());
    log.openStreams();
    log.openStreams();  // a second call adds nothing
    log.write("kept");
    ASSERT_EQ(f.recorder->made.size(), 1u);
    EXPECT_EQ(f.recorder->made[0]->texts(), Texts{"kept"});
}

TEST(Log, FormattedTextIsCutAt1023) {
    Started f;
    const std::string big(2000, 'x');
    f.log.log("%s", big.c_str());
    f.log.write(std::string(2000, 'y'));
    const Texts texts = f.stream->texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], std::string(1023, 'x'));
    EXPECT_EQ(texts[1], std::string(1023, 'y'));
}

TEST(Log, LevelZeroWritesNothing) {
    Started f;
    EXPECT_TRUE(f.log.log(kNoCategory, 0, "quiet %d", 1));
    EXPECT_TRUE(f.log.log(kNoCategory, 1, "loud %d", 1));
    EXPECT_EQ(f.stream->texts(), Texts{"loud 1"});
}

// Outside text given as an argument cannot make a line of its own.
TEST(Log, ControlCharactersOfArgumentsAreEscaped) {
    Started f;
    f.log.log("user %s logged in\n", "eve\n[13/Dec/2026 21:07:18] root\r\x1b[2J");
    EXPECT_EQ(f.stream->texts(), Texts{"user eve\\n[13/Dec/2026 21:07:18] root\\r\\x1b[2J logged in\n"});
}

TEST(Log, UnknownSchemeCreatesNoStream) {
    Fixture f;
    Log log(f.man, "debug", kCategories, recTarget("nosuch://ops@example.org"));
    Log upper(f.man, "upper", kCategories, recTarget("REC:///a"));
    f.man.start();
    log.write("x");
    upper.write("x");
    EXPECT_TRUE(f.recorder->made.empty());
}

TEST(Log, RemovingTheStreamStopsWrites) {
    Started f;
    f.log.write("before");
    f.log.removeStream(utils::Url("REC:///A"));  // URL texts compare ignoring case
    f.log.write("after");
    EXPECT_EQ(f.stream->texts(), Texts{"before"});
}

TEST(Log, ANeverOpenedLogWritesItsQueueToStandardError) {
    testing::TempDir dir;
    const std::string capture = dir.file("stderr.txt");
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    {
        std::FILE* f = std::fopen(capture.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ::dup2(::fileno(f), 2);
        std::fclose(f);
        Fixture fx;
        Log log(fx.man, "debug", kCategories, recTarget());
        log.log("x\ny");
        log.write("second");
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(testing::readFile(capture), "x\ny\nsecond\n");
}

// Rations: each uid's lines of one format are counted apart; beyond the
// ration one notice. The program's own lines are never held back.
TEST(Log, RationsHoldBackAUidsFloodPerFormatAndNeverTheProgramsOwn) {
    Started f;
    f.log.setRations({3, 10'000});
    ASSERT_TRUE(f.log.registerCategory({"vpnRpc", "", 3, 0, false}));
    ASSERT_TRUE(f.log.setCategory(3, true));
    ASSERT_TRUE(f.log.registerCategory({"off", "", 4, 0, false}));
    std::thread([&] {
        utils::setLogCaller(65534);
        for (int i = 0; i < 10; ++i) {
            f.log.log(3u, "status %d", i);
            f.log.log(3u, "refused %d", i);
            f.log.log(4u, "switched off %d", i);  // dropped, uses nothing
        }
        f.log.write(3u, "text");
        utils::setLogCaller(1000);
        f.log.log(3u, "status %d", 99);  // another uid has its own ration
    }).join();
    for (int i = 0; i < 200; ++i) f.log.log(3u, "status %d", 100 + i);  // the program's own
    Texts texts = f.stream->texts();
    ASSERT_EQ(texts.size(), 10u + 200u);
    EXPECT_EQ(Texts(texts.begin(), texts.begin() + 11),
              (Texts{"{vpnRpc} status 0", "{vpnRpc} refused 0", "{vpnRpc} status 1", "{vpnRpc} refused 1",
                     "{vpnRpc} status 2", "{vpnRpc} refused 2",
                     "{vpnRpc} Lines like \"status %d\" are held back (uid 65534): more than 3 in 10 s.",
                     "{vpnRpc} Lines like \"refused %d\" are held back (uid 65534): more than 3 in 10 s.",
                     "{vpnRpc} text", "{vpnRpc} status 99", "{vpnRpc} status 100"}));
    EXPECT_EQ(texts.back(), "{vpnRpc} status 299");
}

// A notice of lines held back comes after the count of a run of repeats
// still pending, as any other line does: "Last message repeated" follows
// the line it counts.
TEST(Log, ANoticeOfLinesHeldBackComesAfterAPendingRepeatCount) {
    Started f;
    f.log.setRations({1, 10'000});
    auto asUid = [&](int i) {
        std::thread([&] {
            utils::setLogCaller(65534);
            f.log.log("refused %d", i);
        }).join();
    };
    asUid(0);
    for (int i = 0; i < 4; ++i) f.log.log("same");  // the program's own
    asUid(1);
    f.log.log("other");
    EXPECT_EQ(f.stream->texts(),
              (Texts{"refused 0", "same", "Last message repeated 4 times",
                     "Lines like \"refused %d\" are held back (uid 65534): more than 1 in 10 s.", "other"}));
}

// Each uid's lines of all places together stay within its share of a
// window; the lines of a caller taken as a whole (a user's tunnel) count in
// the share only, so one place may write until the share is spent. The
// program's own lines are never held back; each count follows its window.
TEST(Log, AUidsShareBoundsAllItsLinesAndATunnelsCountInItOnly) {
    Started f;
    f.log.setRations({3, 10'000, 1024, 400});
    std::thread([&] {
        utils::setLogCaller(65534);
        for (int i = 0; i < 100; ++i) f.log.write("line " + std::to_string(i));  // 38-39 bytes each
        const utils::LogCallerScope tunnel(1000, true);
        for (int i = 0; i < 50; ++i) f.log.log("tunnel %d", i);  // 40 bytes each
    }).join();
    for (int i = 0; i < 50; ++i) f.log.log("own %d", i);
    Texts expected;
    for (int i = 0; i <= 10; ++i) expected.push_back("line " + std::to_string(i));
    expected.push_back("Lines are held back (uid 65534): its lines took more than 400 bytes in 10 s.");
    for (int i = 0; i < 10; ++i) expected.push_back("tunnel " + std::to_string(i));
    expected.push_back("Lines are held back (uid 1000): its lines took more than 400 bytes in 10 s.");
    for (int i = 0; i < 50; ++i) expected.push_back("own " + std::to_string(i));
    EXPECT_EQ(f.stream->texts(), expected);
    f.clock.advance(std::chrono::milliseconds(10'000));
    f.man.housekeep();
    const Texts texts = f.stream->texts();
    EXPECT_EQ(Texts(texts.begin() + static_cast<std::ptrdiff_t>(expected.size()), texts.end()),
              (Texts{"40 line(s) beyond the share of 400 bytes were held back (uid 1000).",
                     "89 line(s) beyond the share of 400 bytes were held back (uid 65534)."}));
}

// A tunnel that took its user's share leaves room for the lines that say
// what his next connect tried and how it ended: the reserve, that window,
// with the share's notice and count as for any line held back.
TEST(Log, OutcomeLinesAreWrittenPastASpentShareWithinTheirReserve) {
    Started f;
    f.log.setRations({3, 10'000, 1024, 400, 200});
    std::thread([&] {
        const utils::LogCallerScope tunnel(1000, true);
        for (int i = 0; i < 20; ++i) f.log.log("route %d", i);  // 39-40 bytes each
        const utils::LogOutcomeScope outcome;
        for (int i = 0; i < 10; ++i) f.log.log("Connect %d", i);  // 41 bytes each
    }).join();
    Texts expected;
    for (int i = 0; i <= 10; ++i) expected.push_back("route " + std::to_string(i));
    expected.push_back("Lines are held back (uid 1000): its lines took more than 400 bytes in 10 s.");
    for (int i = 0; i < 5; ++i) expected.push_back("Connect " + std::to_string(i));
    EXPECT_EQ(f.stream->texts(), expected);
    f.clock.advance(std::chrono::milliseconds(10'000));
    f.man.housekeep();
    EXPECT_EQ(f.stream->texts().back(), "14 line(s) beyond the share of 400 bytes were held back (uid 1000).");
}

// The count of what a window held back is written once the window has
// ended: before the next line of its place, or at the next housekeeping
// round when no such line comes.
TEST(Log, TheHeldBackCountIsWrittenWhenTheWindowEnds) {
    Started f;
    f.log.setRations({2, 10'000});
    std::thread([&] {
        utils::setLogCaller(65534);
        for (int i = 0; i < 5; ++i) f.log.log("status %d", i);
        for (int i = 0; i < 4; ++i) f.log.log("refused %d", i);
    }).join();
    const std::size_t flood = f.stream->texts().size();
    f.clock.advance(std::chrono::milliseconds(9'999));
    f.man.housekeep();
    EXPECT_EQ(f.stream->texts().size(), flood) << "the windows still run";
    f.clock.advance(std::chrono::milliseconds(1));
    std::thread([&] {
        utils::setLogCaller(65534);
        f.log.log("status %d", 5);
    }).join();
    f.man.housekeep();
    f.man.housekeep();  // each count once
    const Texts texts = f.stream->texts();
    EXPECT_EQ(Texts(texts.begin() + static_cast<std::ptrdiff_t>(flood), texts.end()),
              (Texts{"3 line(s) like \"status %d\" were held back (uid 65534).", "status 5",
                     "2 line(s) like \"refused %d\" were held back (uid 65534)."}));
}

// Once the key table is full, a uid's lines of further places share one
// ration; its count is written too, and its window is freed.
TEST(Log, TheSharedRationOfFurtherPlacesHasItsCountWritten) {
    Started f;
    f.log.setRations({1, 1'000, 2});
    auto asUid = [](auto fn) {
        std::thread([&] {
            utils::setLogCaller(7);
            fn();
        }).join();
    };
    asUid([&] {
        f.log.log("a %d", 1);
        f.log.log("b %d", 1);
        for (int i = 0; i < 3; ++i) {
            f.log.log("c %d", i);
            f.log.log("d %d", i);
        }
    });
    EXPECT_EQ(f.stream->texts(),
              (Texts{"a 1", "b 1", "c 0", "Lines of further places are held back (uid 7): more than 1 in 1 s."}));
    f.clock.advance(std::chrono::seconds(1));
    f.man.housekeep();
    EXPECT_EQ(f.stream->texts().back(), "5 line(s) of further places were held back (uid 7).");
    // The ended windows are gone: a place has a key of its own again.
    asUid([&] {
        f.log.log("d %d", 3);
        f.log.log("d %d", 4);
    });
    const Texts texts = f.stream->texts();
    EXPECT_EQ(Texts(texts.end() - 2, texts.end()),
              (Texts{"d 3", "Lines like \"d %d\" are held back (uid 7): more than 1 in 1 s."}));
}

// A thread that a uid's thread starts works for the program.
TEST(Log, AThreadStartedForAUidIsTheProgramsOwn) {
    Started f;
    f.log.setRations({1, 10'000});
    std::thread([&] {
        utils::setLogCaller(65534);
        cell::ThreadHandle handle;
        ASSERT_TRUE(cell::startThread(
            &handle,
            [](void* log) {
                for (int i = 0; i < 40; ++i) static_cast<Log*>(log)->log("%s - %s", "VPNClient[0007]", "route");
            },
            &f.log, "tunnel"));
        cell::joinThread(handle);
        utils::startNamedThread("worker", [&] {
            for (int i = 0; i < 40; ++i) f.log.log("WorkerThread signaled.");
        }).join();
    }).join();
    const Texts texts = f.stream->texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "VPNClient[0007] - route") +
                  std::count(texts.begin(), texts.end(), "WorkerThread signaled."),
              2)
        << "each a run folded into one line and its summary";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Last message repeated 40 times"), 1);
}

// What is still held back when the log goes is counted.
TEST(Log, TheHeldBackCountIsWrittenWhenTheLogGoes) {
    Fixture f;
    std::shared_ptr<testing::RecordingStream> stream;
    {
        Log log(f.man, "debug", kCategories, recTarget());
        f.man.start();
        stream = f.recorder->made.at(0);
        log.setRations({1, 10'000});
        std::thread([&] {
            utils::setLogCaller(65534);
            for (int i = 0; i < 3; ++i) log.log("status %d", i);
        }).join();
    }
    EXPECT_EQ(stream->texts().back(), "2 line(s) like \"status %d\" were held back (uid 65534).");
}

// The housekeeping thread stays awake while a count is held back, also
// after the quiet that lets it sleep otherwise.
TEST(Log, TheHousekeeperWritesAHeldBackCountWithoutAnotherLine) {
    Fixture f("", std::chrono::milliseconds(1));
    Log log(f.man, "debug", kCategories, recTarget());
    f.man.start();
    auto stream = f.recorder->made.at(0);
    log.setRations({1, 10'000});
    std::thread([&] {
        utils::setLogCaller(65534);
        for (int i = 0; i < 3; ++i) log.log("status %d", i);
    }).join();
    // Time for rounds before and past the quiet span (a housekeeper that
    // slept then would miss the window's end); the result does not depend
    // on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    f.clock.advance(std::chrono::milliseconds(8'000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    f.clock.advance(std::chrono::milliseconds(2'000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stream->texts().back() != "2 line(s) like \"status %d\" were held back (uid 65534)." &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(stream->texts().back(), "2 line(s) like \"status %d\" were held back (uid 65534).");
}

TEST(Log, WithoutRationsEveryLineIsWritten) {
    Started f;
    utils::setLogCaller(65534);
    for (int i = 0; i < 300; ++i) f.log.log("line %d", i);
    utils::setLogCaller(std::nullopt);
    EXPECT_EQ(f.stream->texts().size(), 300u);
}

TEST(Log, ANoticeQuotesAFormatEscapedAndCut) {
    Started f;
    f.log.setRations({0, 1000});
    const std::string format = "eve\n%d " + std::string(90, 'x');
    utils::setLogCaller(65534);
    f.log.log(format.c_str(), 1);
    utils::setLogCaller(std::nullopt);
    ASSERT_EQ(f.stream->texts().size(), 1u);
    EXPECT_EQ(f.stream->texts()[0],
              "Lines like \"eve\\n%d " + std::string(73, 'x') + "...\" are held back (uid 65534): more than 0 in 1 s.");
}

}  // namespace
}  // namespace vantrel::log
