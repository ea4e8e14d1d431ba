/*
 * Tests runService in service mode and application mode through a fake service host, a recording
 * event log and instance locks kept in a temporary folder. Each test sets up the static
 * FakeEngine, starts runService on another thread with start(), then drives controls through the
 * host. It then checks the recorded statuses, console lines, event log entries and lock state.
 * FakeEngine's statics are shared by every test and reset by the fixture constructor, so these
 * tests cannot run concurrently in one process. The last test checks instanceEventName on its own.
 */
#include "platform/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/event_log.h"
#include "platform/instance_lock.h"
#include "platform/service_host.h"
#include "platform/testing/fake_service_host.h"
#include "platform/testing/recording_event_log.h"
#include "utils/format.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;

// The engine the wrapper starts: comes up (or fails) after a delay, then
// waits for the stop request.
struct FakeEngine {
    // kRuns sets running and then waits for stopFlag. kFailsToStart reports an error without ever
    // setting running. kFailsAfterRunning sets running, then reports an error 300 ms later.
    enum Kind { kRuns, kFailsToStart, kFailsAfterRunning };
    static inline Kind kind = kRuns;
    static inline std::chrono::milliseconds delay{0};
    // Points at the fixture's d_, which the constructor sets, because run receives only the opaque
    // argument from the wrapper.
    static inline ServiceDescriptor* descriptor = nullptr;
    // Holds the argument the wrapper passed to run. The value -1 means run was never called, which
    // tests use to show that no engine started.
    static inline std::atomic<intptr_t> mode{-1};

    static void fail(ServiceDescriptor& d, const char* text) {
        utils::safeSnprintf(d.errorText, sizeof d.errorText, "%s", text);
        d.errorFlag = 1;
    }

    static void run(void* arg) {
        // The void* argument is read back as an integer: the tests expect 1 in service mode and 0
        // in application mode.
        mode = reinterpret_cast<intptr_t>(arg);
        ServiceDescriptor& d = *descriptor;
        std::this_thread::sleep_for(delay);
        // This returns before running is set, so the wrapper never sees the engine come up.
        if (kind == kFailsToStart) return fail(d, "Failed to initialize vpn driver.");
        d.running = 1;
        if (kind == kFailsAfterRunning) {
            std::this_thread::sleep_for(300ms);
            return fail(d, "Failed to start VPN Client Service.");
        }
        while (!d.stopFlag) std::this_thread::sleep_for(10ms);
    }
};

constexpr const char* kEvent = "Global\\VPNChkEvent";
constexpr const char* kReportTail = "\n\nVantrel VPN Client Service 6.6.0 build 5729\nService: tvxsvc";

class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() {
        d_.dialogClassName = "tvxsvc";
        d_.serviceName = "tvxsvc";
        d_.eventName = kEvent;
        d_.displayName = "Vantrel VPN Client Service";
        d_.versionText = "6.6.0 build 5729";
        d_.osFlags = 0x1000;  // XP: named objects take "Global\"
        d_.runCallback = FakeEngine::run;
        FakeEngine::descriptor = &d_;
        FakeEngine::kind = FakeEngine::kRuns;
        FakeEngine::delay = 0ms;
        FakeEngine::mode = -1;
    }

    // setStartPending tells the fake host which mode to act out. runService runs on an async
    // thread so the test thread can wait for states and send controls. Across these tests the
    // future yields 0 for a clean stop, 1 for an engine error, 2 for a second instance and 3 for a
    // dispatcher failure.
    std::future<int> start(bool serviceMode) {
        host_.setStartPending(serviceMode);
        // The lambda captures this, so the future must finish before the fixture is destroyed;
        // every test waits on it.
        return std::async(std::launch::async, [this] { return runService(d_, 1, platform_); });
    }

    // Statuses of `state`, in order.
    std::vector<ServiceStatus> statusesOf(uint32_t state) const {
        std::vector<ServiceStatus> out;
        for (const ServiceStatus& s : host_.statuses()) {
            if (s.state == state) out.push_back(s);
        }
        return out;
    }

    // The check points 2, 3, ... of the start poll; their number.
    std::size_t countPolls() const {
        std::size_t polls = 0;
        for (const ServiceStatus& s : statusesOf(platform::kServiceStartPending)) {
            // Check point 1 is the first start-pending report, with a 3000 ms hint. Only later
            // check points are polls, and they must run on from 2 without gaps, each with a 500 ms
            // hint and no controls accepted.
            if (s.checkPoint < 2) continue;
            EXPECT_EQ(s.checkPoint, polls + 2);
            EXPECT_EQ(s.waitHintMs, 500u);
            EXPECT_EQ(s.controlsAccepted, 0u);
            ++polls;
        }
        return polls;
    }

    void runApplicationMode(const std::function<void()>& stop);

    utils::testing::TempFolder folder_;
    // locks_ uses folder_ and platform_ uses host_, eventLog_ and locks_, so they are declared in
    // that order to be constructed in that order.
    platform::InstanceLocks locks_{folder_ / "run"};
    platform::testing::FakeServiceHost host_;
    platform::testing::RecordingEventLog eventLog_;
    ServicePlatform platform_{host_, eventLog_, locks_};
    ServiceDescriptor d_;
};

TEST_F(ServiceTest, ServiceStartsRunsAndStops) {
    // The delay is long enough that several start polls happen before the engine sets running.
    FakeEngine::delay = 700ms;
    std::future<int> result = start(true);
    ASSERT_TRUE(host_.waitForState(platform::kServiceRunning, 30s));
    EXPECT_TRUE(locks_.isHeld(kEvent));  // not "Global\Global\..."
    host_.sendControl(platform::kControlStop);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);

    EXPECT_EQ(d_.serviceMode, 1);
    // The engine received the service-mode argument, and stopFlag 1 records a stop control.
    EXPECT_EQ(FakeEngine::mode, 1);
    EXPECT_EQ(d_.stopFlag, 1);
    // The host was asked to dispatch exactly one service name, the descriptor's serviceName.
    EXPECT_EQ(host_.askedNames(), std::vector<std::string>{"tvxsvc"});
    const std::vector<ServiceStatus> all = host_.statuses();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all.front().state, platform::kServiceStartPending);
    EXPECT_EQ(all.front().checkPoint, 1u);
    EXPECT_EQ(all.front().waitHintMs, 3000u);
    // 700 ms at one poll per 200 ms after a first 200 ms wait.
    const std::size_t polls = countPolls();
    EXPECT_GE(polls, 2u);
    EXPECT_LE(polls, 6u);
    // Index 0 is check point 1 and indices 1 to polls are the polls, so the running report follows
    // them. For example, with 3 polls all[4] is running and all[5] is stop pending.
    const ServiceStatus& running = all[polls + 1];
    EXPECT_EQ(running.state, platform::kServiceRunning);
    EXPECT_EQ(running.controlsAccepted, 5u);
    const ServiceStatus& stopping = all[polls + 2];
    EXPECT_EQ(stopping.state, platform::kServiceStopPending);
    EXPECT_EQ(stopping.checkPoint, 1u);
    EXPECT_EQ(stopping.waitHintMs, 4000u);
    EXPECT_EQ(all.back().state, platform::kServiceStopped);
    EXPECT_EQ(all.back().exitCode, 0u);
    // A clean run writes nothing to the event log and releases the instance lock by the end.
    EXPECT_TRUE(eventLog_.events().empty());
    EXPECT_FALSE(locks_.isHeld(kEvent));
}

TEST_F(ServiceTest, ControlsWhileStartingAndRunning) {
    FakeEngine::delay = 500ms;
    std::future<int> result = start(true);
    ASSERT_TRUE(host_.waitForState(platform::kServiceStartPending, 30s));
    // This interrogation arrives while the service is still start pending; the second one, below,
    // arrives after it is running.
    host_.sendControl(platform::kControlInterrogate);
    ASSERT_TRUE(host_.waitForState(platform::kServiceRunning, 30s));
    host_.sendControl(platform::kControlInterrogate);
    host_.sendControl(platform::kControlShutdown);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    // A shutdown control is expected to leave stopFlag at 2, where a stop control leaves 1.
    EXPECT_EQ(d_.stopFlag, 2);

    // Interrogations repeat the last state, with no controls while starting.
    std::vector<ServiceStatus> repeats;
    for (const ServiceStatus& s : host_.statuses()) {
        // Start polls and the stop-pending report carry non-zero check points. Dropping those, the
        // stopped report and any running report with text leaves only the interrogation answers.
        if (s.checkPoint == 0 && s.state != platform::kServiceStopped &&
            !(s.state == platform::kServiceRunning && !s.text.empty())) {
            repeats.push_back(s);
        }
    }
    ASSERT_EQ(repeats.size(), 2u);
    EXPECT_EQ(repeats[0].state, platform::kServiceStartPending);
    EXPECT_EQ(repeats[0].controlsAccepted, 0u);
    EXPECT_EQ(repeats[1].state, platform::kServiceRunning);
    EXPECT_EQ(repeats[1].controlsAccepted, 5u);
}

TEST_F(ServiceTest, StopWhileStartingIsKept) {
    FakeEngine::delay = 400ms;
    std::future<int> result = start(true);
    ASSERT_TRUE(host_.waitForState(platform::kServiceStartPending, 30s));
    host_.sendControl(platform::kControlStop);  // SIGTERM cannot be refused
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(d_.stopFlag, 1);
    // The stop during start pending is honoured: there is one stop-pending report and no running
    // report ever appears.
    EXPECT_EQ(statusesOf(platform::kServiceStopPending).size(), 1u);
    EXPECT_TRUE(statusesOf(platform::kServiceRunning).empty());
    EXPECT_EQ(host_.statuses().back().state, platform::kServiceStopped);
}

TEST_F(ServiceTest, StartErrorReachesEventLogAndExitStatus) {
    FakeEngine::kind = FakeEngine::kFailsToStart;
    FakeEngine::delay = 1000ms;
    std::future<int> result = start(true);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);

    const std::size_t polls = countPolls();
    EXPECT_GE(polls, 3u);  // check points 2 to about 6
    EXPECT_LE(polls, 7u);
    const ServiceStatus last = host_.statuses().back();
    EXPECT_EQ(last.state, platform::kServiceStopped);
    // The service-specific exit code carries the engine's status 1, and the status text is the
    // engine's errorText.
    EXPECT_EQ(last.exitCode, platform::kErrorServiceSpecific);
    EXPECT_EQ(last.serviceExitCode, 1u);
    EXPECT_EQ(last.text, "Failed to initialize vpn driver.");
    EXPECT_TRUE(statusesOf(platform::kServiceRunning).empty());
    const std::vector<platform::testing::RecordingEventLog::Event> events = eventLog_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "Vantrel VPN Client Service");
    // The event text is the engine's error followed by kReportTail, which holds the display name,
    // version and service name.
    EXPECT_EQ(events[0].text, std::string("Failed to initialize vpn driver.") + kReportTail);
}

TEST_F(ServiceTest, FailureAfterRunningIsNoCleanStop) {
    FakeEngine::kind = FakeEngine::kFailsAfterRunning;
    // With no delay, the engine reports running at once and fails 300 ms later.
    std::future<int> result = start(true);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    // There is exactly one running report, yet the run ends with exit code 1 rather than a clean
    // stop.
    EXPECT_EQ(statusesOf(platform::kServiceRunning).size(), 1u);
    const ServiceStatus last = host_.statuses().back();
    EXPECT_EQ(last.state, platform::kServiceStopped);
    EXPECT_EQ(last.serviceExitCode, 1u);
    ASSERT_EQ(eventLog_.events().size(), 1u);
    EXPECT_EQ(eventLog_.events()[0].text, std::string("Failed to start VPN Client Service.") + kReportTail);
}

TEST_F(ServiceTest, SecondInstanceIsRefusedInBothModes) {
    // The test holds the instance lock itself, so both runs below find it taken.
    const platform::InstanceLock first = locks_.acquire(kEvent);
    ASSERT_TRUE(first);
    for (const bool serviceMode : {true, false}) {
        SCOPED_TRACE(serviceMode);
        std::future<int> result = start(serviceMode);
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), 2);
    }
    EXPECT_EQ(FakeEngine::mode, -1);  // no engine started
    // Service mode: stopped with code 2 within the first check point.
    const std::vector<ServiceStatus> all = host_.statuses();
    // Application mode reports no statuses, so these two come from the service-mode run alone.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].checkPoint, 1u);
    EXPECT_EQ(all[1].state, platform::kServiceStopped);
    EXPECT_EQ(all[1].exitCode, platform::kErrorServiceSpecific);
    EXPECT_EQ(all[1].serviceExitCode, 2u);
    // Which lock is held, and by whom: this test's own process here.
    const std::string why = "Service is already running: lock file " + locks_.folder() +
                            "/VPNChkEvent.lock is held by process " + std::to_string(getpid());
    // rfind(why, 0) == 0 is a prefix test: the text may go on after the expected sentence.
    EXPECT_EQ(all[1].text.rfind(why, 0), 0u) << all[1].text;
    EXPECT_EQ(d_.wrapperError.rfind(why, 0), 0u) << d_.wrapperError;
    const std::vector<platform::testing::RecordingEventLog::Event> events = eventLog_.events();
    // One event is written per refused run, one in each mode.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.text.rfind(why, 0), 0u) << e.text;
        EXPECT_TRUE(e.text.ends_with(kReportTail)) << e.text;
    }
}

TEST_F(ServiceTest, DispatcherFailure) {
    // The fake host fails to open the dispatcher, so runService returns 3 before any engine
    // starts.
    host_.setOpenFails(true);
    std::future<int> result = start(true);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 3);
    EXPECT_EQ(FakeEngine::mode, -1);
    ASSERT_EQ(eventLog_.events().size(), 1u);
    // The expected text has nothing between the colon and space and the report tail.
    EXPECT_EQ(eventLog_.events()[0].text, std::string("Cannot start service dispatcher: ") + kReportTail);
}

// Application mode until "Engine is running", then `stop`; checks the lines.
void ServiceTest::runApplicationMode(const std::function<void()>& stop) {
    FakeEngine::delay = 300ms;
    std::future<int> result = start(false);
    // The third console line marks the engine as up; the lock must be held from then on.
    ASSERT_TRUE(host_.waitForLine("Engine is running", 30s));
    EXPECT_TRUE(locks_.isHeld(kEvent));
    stop();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(d_.serviceMode, 0);
    EXPECT_EQ(FakeEngine::mode, 0);
    EXPECT_EQ(d_.stopFlag, 1);
    // Exactly these three lines are printed in application mode, in this order.
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"Vantrel VPN Client Service 6.6.0 build 5729 engine status",
                                                       "Starting engine ...", "Engine is running"}));
    // Application mode sends no service statuses and writes no events for a clean stop.
    EXPECT_TRUE(host_.statuses().empty());
    EXPECT_TRUE(eventLog_.events().empty());
    EXPECT_FALSE(locks_.isHeld(kEvent));
}

// Idle and running, the service wakes for nothing: the dispatcher waits for
// controls without taking turns, and in application mode only the stop
// check (timer 2, every 500 ms) stays once "Engine is running" was shown.
TEST_F(ServiceTest, IdleServiceWaitsForControlsWithoutTurns) {
    {
        std::future<int> result = start(true);
        ASSERT_TRUE(host_.waitForState(platform::kServiceRunning, 30s));
        // waits() counts the fake host's waits, so any increase while idle shows the dispatcher
        // took a turn.
        const int before = host_.waits();
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(host_.waits() - before, 0) << "service mode: the dispatcher took turns";
        host_.sendControl(platform::kControlStop);
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
    }
    // The fixture is not rebuilt between the two runs, so the flags the first run left must be
    // cleared by hand.
    d_.stopFlag = 0;
    d_.running = 0;
    {
        std::future<int> result = start(false);
        ASSERT_TRUE(host_.waitForLine("Engine is running", 30s));
        const int before = host_.waits();
        std::this_thread::sleep_for(1200ms);
        // About 1200 ms at one tick per 500 ms gives two or three ticks, and the bound of 4 leaves
        // room for timing jitter.
        EXPECT_LE(host_.waits() - before, 4) << "application mode: more than timer 2";
        host_.sendControl(platform::kControlStop);
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
    }
}

TEST_F(ServiceTest, ApplicationModeEndsOnCtrlC) {
    // In application mode, a stop control sent through the host is how Ctrl-C reaches runService
    // in this test.
    runApplicationMode([this] { host_.sendControl(platform::kControlStop); });
}

TEST_F(ServiceTest, ApplicationModeEndsOnStopRequest) {
    runApplicationMode([this] { d_.stopFlag = 1; });  // seen by the 500 ms timer
}

// A failed start ends application mode by itself, with status 1: no Ctrl-C
// is needed, and the lock is free again.
TEST_F(ServiceTest, ApplicationModeEndsAtOnceOnStartError) {
    for (const FakeEngine::Kind kind : {FakeEngine::kFailsToStart, FakeEngine::kFailsAfterRunning}) {
        SCOPED_TRACE(kind);
        FakeEngine::kind = kind;
        FakeEngine::delay = 300ms;
        // Counting events first lets each loop pass check only the entry its own run added.
        const std::size_t before = eventLog_.events().size();
        std::future<int> result = start(false);
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), 1);
        const char* text = kind == FakeEngine::kFailsToStart ? "Failed to initialize vpn driver."
                                                             : "Failed to start VPN Client Service.";
        EXPECT_EQ(host_.lines().back(), text);
        ASSERT_EQ(eventLog_.events().size(), before + 1);
        EXPECT_EQ(eventLog_.events().back().text, std::string(text) + kReportTail);
        EXPECT_FALSE(locks_.isHeld(kEvent));
        // These flags are cleared by hand because the fixture is not rebuilt between loop passes.
        d_.errorFlag = 0;
        d_.running = 0;
        d_.stopFlag = 0;
    }
}

TEST(InstanceEventName, GlobalPrefixAddedOnce) {
    struct Case {
        const char* name;
        uint32_t flags;
        const char* out;
    };
    // An existing prefix is never doubled, and among these flags only 0x1000 adds one to a bare
    // name.
    constexpr Case kCases[] = {
        {"VPNChkEvent", 0x1000, "Global\\VPNChkEvent"},
        {"Global\\VPNChkEvent", 0x1000, "Global\\VPNChkEvent"},
        {"Global\\VPNChkEvent", 0x4000, "Global\\VPNChkEvent"},
        {"VPNChkEvent", 0x400000, "VPNChkEvent"},  // Vista: no prefix
        {"VPNChkEvent", 0, "VPNChkEvent"},         // Linux
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(instanceEventName(c.name, c.flags), c.out);
    }
}

}  // namespace
}  // namespace vantrel::platform
