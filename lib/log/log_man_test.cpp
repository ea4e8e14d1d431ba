/*
 * Exercises the log manager through real Log objects in temporary folders, with a fixture whose
 * clocks the tests advance by hand. Registry, dump and settings tests call the manager directly.
 * The housekeeping tests start the thread with a 5 ms interval and poll its effects with
 * eventually. Tests built on HookedMan set a zero interval and call housekeep themselves, so
 * notices and rotations happen at chosen moments. The last test runs writers and a scheduling
 * thread at once to show that the two lock orders meet without deadlock.
 */
#include "log/log_man.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/testing/log_test_util.h"
#include "utils/testing/thread_sleeps.h"

namespace vantrel::log {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using utils::testing::sleepsOfThreads;
using Texts = std::vector<std::string>;

// Defaults to kLineEnding, whose lines end in "\r\n" in the file tests, a keep of 1 and a limit of
// 0.
LogTarget target(const std::string& url, uint32_t flags = kLineEnding, uint32_t keep = 1, uint64_t limit = 0) {
    return LogTarget(utils::Url(url), flags, keep, limit);
}

// Waits (at most 30 s) for `done`.
template <class F>
bool eventually(F done) {
    // 3000 polls 10 ms apart make 30 s; the check after the loop covers a condition met during the
    // final sleep.
    for (int i = 0; i < 3000; ++i) {  // 30 s: a deadline only a fault reaches
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(LogMan, RegistryKeepsTheLaterLogOfAName) {
    testing::Fixture f;
    auto first = std::make_unique<Log>(f.man, "debug", 256, target("rec:///1"));
    Log second(f.man, "debug", 256, target("rec:///2"));
    // The later registration replaces the earlier entry, and lookup is exact, so "Debug" finds
    // nothing; sequence numbers follow registration order.
    EXPECT_EQ(f.man.findLog("debug"), &second);
    EXPECT_EQ(f.man.findLog("Debug"), nullptr);
    EXPECT_EQ(second.getSequence(), first->getSequence() + 1);
    // Destroying the first log erases the name even though the entry points at the second, since
    // unregistering works by name.
    first.reset();
    EXPECT_EQ(f.man.findLog("debug"), nullptr) << "unregistering either removes the entry";
}

TEST(LogMan, DumpWritesSchemesAndLogsIntoTheLogFolder) {
    testing::TempDir dir;
    testing::Fixture f(dir.folder());
    Log error(f.man, "error", 256, target("file:///error.log"));
    Log debug(f.man, "debug", 256, target("file:///debug.log"));
    ASSERT_TRUE(f.man.dump());
    // The seven schemes in key order ("rec" besides the six built-in ones), then each log as "key:
    // name", sorted by key.
    EXPECT_EQ(readFile(dir.file("dump.log")),
              "file\nradius\nrec\nsmtp\nstderr\nsyslog\nwinlog\ndebug: debug\nerror: error\n");
}

TEST(LogMan, DumpRefusesWithoutAFolderAndThroughLinks) {
    testing::TempDir dir;
    {
        // The working directory is never the target.
        const auto old = std::filesystem::current_path();
        // With an empty folder the dump path has no slash; the temp dir is the working directory,
        // so a file dump wrongly made would show up there.
        std::filesystem::current_path(dir.file(""));
        testing::Fixture f("");
        EXPECT_FALSE(f.man.dump());
        EXPECT_FALSE(std::filesystem::exists(dir.file("dump.log")));
        std::filesystem::current_path(old);
    }
    testing::TempDir logs;
    const std::string victim = dir.file("victim");
    {
        std::FILE* v = std::fopen(victim.c_str(), "w");
        std::fputs("keep", v);
        std::fclose(v);
    }
    testing::Fixture f(logs.folder());
    // A symbolic link named dump.log fails the O_NOFOLLOW open; the hard link below passes the
    // open but shows two links. In neither case is the victim truncated.
    std::filesystem::create_symlink(victim, logs.file("dump.log"));
    EXPECT_FALSE(f.man.dump());
    std::filesystem::remove(logs.file("dump.log"));
    std::filesystem::create_hard_link(victim, logs.file("dump.log"));
    EXPECT_FALSE(f.man.dump());
    EXPECT_EQ(readFile(victim), "keep");
}

TEST(LogMan, SetLogDirectoryMovesRelativeFileStreams) {
    testing::TempDir first;
    testing::TempDir second;
    testing::TempDir absolute;
    testing::Fixture f(first.folder());
    Log debug(f.man, "debug", 256, target("file:///debug.log"));
    Log fixed(f.man, "fixed", 256, target("file:///" + absolute.file("fixed.log")));
    f.man.start();
    debug.write("one");
    fixed.write("one");
    // Moving the folder leaves "one" in the first folder's file and reopens the relative stream in
    // the second.
    f.man.setLogDirectory(second.folder());
    debug.write("two");
    fixed.write("two");
    EXPECT_EQ(readFile(first.file("debug.log")), "one\r\n");
    EXPECT_EQ(readFile(second.file("debug.log")), "two\r\n");
    EXPECT_EQ(readFile(absolute.file("fixed.log")), "two\r\n") << "opened again without append";
}

TEST(LogMan, AFolderWithoutSeparatorGetsOne) {
    testing::TempDir parent;
    const std::string logs = parent.file("logs");
    ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
    testing::Fixture f(logs);
    // The separator is added at construction and again by setLogDirectory; without it the file
    // would be "logsdebug.log" beside the folder.
    EXPECT_EQ(f.man.getLogDirectory(), logs + "/");
    Log debug(f.man, "debug", 256, target("file:///debug.log"));
    f.man.start();
    debug.write("one");
    f.man.setLogDirectory(logs);
    EXPECT_EQ(f.man.getLogDirectory(), logs + "/");
    debug.write("two");
    // Reopening the same file starts it afresh, so only "two" remains.
    EXPECT_EQ(readFile(logs + "/debug.log"), "two\r\n");
    EXPECT_FALSE(std::filesystem::exists(parent.file("logsdebug.log")));
}

TEST(LogMan, SettingsRoundTrip) {
    testing::Fixture f("/var/log/vantrel/");
    EXPECT_FALSE(f.man.beginSetup());
    f.man.setMailFrom("vpn@example.org");
    f.man.setSmtpServer(utils::Url("smtp://user:pw@mail.example.org:25"));
    f.man.setErrorText("Failed to open debug log\n");
    EXPECT_EQ(f.man.getLogDirectory(), "/var/log/vantrel/");
    EXPECT_EQ(f.man.getMailFrom(), "vpn@example.org");
    EXPECT_EQ(f.man.getSmtpServer().getHost(), "mail.example.org");
    EXPECT_EQ(f.man.getErrorText(), "Failed to open debug log\n");
    // 2000 characters are cut to the first 1023.
    f.man.setErrorText(std::string(2000, 'e'));
    EXPECT_EQ(f.man.getErrorText().size(), 1023u);
}

TEST(LogMan, ObserversAreNotified) {
    struct Observer : LogObserver {
        void notify(uint32_t a, uint32_t b) override { seen.emplace_back(a, b); }
        std::vector<std::pair<uint32_t, uint32_t>> seen;
    } observer;
    testing::Fixture f;
    f.man.addObserver(observer);
    f.man.notifyObservers(1, 2);
    EXPECT_EQ(observer.seen, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}}));
}

// The housekeeping thread, not the test, brings the summary of an idle run
// and a rotation that fell due.
TEST(LogMan, HousekeepingThreadFoldsAndRotates) {
    testing::TempDir dir;
    // The second argument is the housekeeping interval, 5 ms here.
    testing::Fixture f(dir.folder(), 5ms);
    LogTarget daily = target("file:///debug.log");
    daily.rotationMode = kDaily;
    daily.nextRotation = 0;
    Log file(f.man, "debug", 256, daily);
    Log rec(f.man, "rec", 256, target("rec:///a"));
    f.man.start();
    for (int i = 0; i < 3; ++i) rec.write("a");
    // Six seconds on the interval clock leave the run idle, so a round of the thread writes the
    // summary after the single "a" written on its own.
    f.clock.advance(6s);
    const auto stream = f.recorder->made.at(0);
    EXPECT_TRUE(eventually([&] { return stream->texts() == Texts{"a", "Last message repeated 3 times"}; }));

    file.write("before midnight");
    // The daily rotation time gets planned once a line is written; until then it reads 0 or
    // kNotScheduled.
    ASSERT_TRUE(eventually([&] { return file.nextRotationTime() != 0 && file.nextRotationTime() != kNotScheduled; }));
    // Three calendar hours pass the planned time, so the thread's rounds rotate the file, and
    // debug.log.1 keeps the earlier line.
    f.calendar.advance(std::chrono::hours(3));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.file("debug.log.1")); }));
    EXPECT_EQ(readFile(dir.file("debug.log.1")), "before midnight\r\n");
}

// With nothing left to summarise, the housekeeping thread sleeps until the
// next line instead of taking its rounds; that line wakes it, and the run it
// starts is summarised as before.
TEST(LogMan, HousekeeperSleepsUntilTheNextLine) {
    testing::TempDir dir;
    testing::Fixture f(dir.folder(), 5ms);
    Log rec(f.man, "rec", 256, target("rec:///a"));
    f.man.start();
    for (int i = 0; i < 3; ++i) rec.write("a");
    f.clock.advance(6s);
    const auto stream = f.recorder->made.at(0);
    ASSERT_TRUE(eventually([&] { return stream->texts() == Texts{"a", "Last message repeated 3 times"}; }));

    // Ten quiet seconds exceed the seven-second threshold, and no rotation is planned, so the next
    // round puts the thread to sleep without a timer.
    f.clock.advance(10s);  // quiet
    // Rounds every 5 ms would wake it 20 times in 100 ms.
    bool asleep = false;
    for (int i = 0; i < 50 && !asleep; ++i) {
        // An unchanged count of the named thread's sleeps over 100 ms means it waits untimed; up
        // to 50 tries allow for the round in progress.
        const long before = sleepsOfThreads("LogHousekeep");
        std::this_thread::sleep_for(100ms);
        asleep = sleepsOfThreads("LogHousekeep") == before;
    }
    ASSERT_TRUE(asleep) << "the housekeeper kept taking its rounds";

    // These writes go through noteWritten, which clears the idle flag and wakes the thread, so the
    // new run is summarised as before.
    for (int i = 0; i < 3; ++i) rec.write("b");
    f.clock.advance(6s);
    EXPECT_TRUE(eventually([&] {
        return stream->texts() == Texts{"a", "Last message repeated 3 times", "b", "Last message repeated 3 times"};
    }));
}

// Hooks record what the log and its streams report.
class HookedMan : public LogMan {
public:
    explicit HookedMan(const std::string& folder, LogManOptions options) : LogMan(folder, std::move(options)) {}
    // Stops the thread before mu and the counters are destroyed, since the hooks may still run
    // from its rounds.
    ~HookedMan() override { stopHousekeeping(); }
    void streamAdded(std::shared_ptr<LogStream> s) override {
        std::lock_guard lock(mu);
        added.push_back(std::move(s));
    }
    // Counts the two kinds of activity report apart.
    void logActivity(Log&, bool rotated) override { (rotated ? rotations : notices)++; }
    std::mutex mu;
    std::vector<std::shared_ptr<LogStream>> added;
    std::atomic<int> notices{0};
    std::atomic<int> rotations{0};
};

TEST(LogMan, ActivityNoticesAtMostOnceASecond) {
    utils::testing::FakeClock clock(1'000'000);
    utils::testing::FakeClock calendar(testing::kDecember13Ms);
    testing::TempDir dir;
    // Zero interval: no thread runs, so the housekeep calls below are the only rounds and the
    // counts are exact.
    HookedMan man(dir.folder(), LogManOptions{&clock, &calendar, {}, 0ms});
    Log log(man, "debug", 256, target("file:///debug.log", kLineEnding, 1, 10));
    man.start();
    log.write("first");
    // The first line reports activity at once.
    EXPECT_EQ(man.notices, 1);
    clock.advance(1001ms);
    man.housekeep();
    EXPECT_EQ(man.notices, 1) << "nothing was written since the last notice";
    log.write("second");
    log.write("third");
    // "second" reports because a second has passed since the last notice; "third", within the same
    // second, waits for a round.
    EXPECT_EQ(man.notices, 2) << "once within the second";
    clock.advance(1001ms);
    man.housekeep();
    EXPECT_EQ(man.notices, 3) << "a message was written since the last notice";
}

// Writers rotate by size (write lock, then the options) while another
// thread changes the schedule and runs the rotation pass (options, then the
// write lock). Both orders meet without deadlock.
TEST(LogMan, RotatingWhileChangingTheScheduleDoesNotDeadlock) {
    utils::testing::FakeClock clock(1'000'000);
    utils::testing::FakeClock calendar(testing::kDecember13Ms);
    testing::TempDir dir;
    HookedMan man(dir.folder(), LogManOptions{&clock, &calendar, {}, 0ms});
    // A keep of 2 and a limit of 64 make the writers rotate by size often, alongside the hourly
    // schedule.
    LogTarget t = target("file:///debug.log", kLineEnding, 2, 64);
    t.rotationMode = kHourly;
    t.nextRotation = 0;
    Log log(man, "debug", 256, t);
    man.start();
    ASSERT_EQ(man.added.size(), 1u);
    const std::shared_ptr<LogStream> stream = man.added[0];
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread scheduler([&] {
        for (int i = 0; !done; ++i) {
            // Each round moves the minute of the hourly rotation and advances the calendar an
            // hour, so housekeep finds a rotation due.
            stream->setRotation(kHourly, static_cast<uint32_t>(i % 60), 0, 1);
            calendar.advance(std::chrono::hours(1));
            man.housekeep();
            ++rounds;
        }
    });
    // On a busy machine the scheduler may get no round in while the lines
    // are written, and rounds after them may find the file just rotated by
    // size, empty: the writers start once it takes its rounds, and further
    // lines give it something to rotate.
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // only a fault reaches it
    while (rounds == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // Four writers of 2000 lines each log while the scheduler's rounds run.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i) log.log("writer %d message %d", w, i);
        });
    }
    for (auto& w : writers) w.join();
    while (man.rotations == 0 && std::chrono::steady_clock::now() < deadline) {
        log.log("after the writers");
        std::this_thread::sleep_for(1ms);
    }
    done = true;
    scheduler.join();
    EXPECT_GT(man.rotations.load(), 0);
    // debug.log.1 shows that at least one rotation renamed the file.
    EXPECT_TRUE(std::filesystem::exists(dir.file("debug.log.1")));
}

}  // namespace
}  // namespace vantrel::log
