#include "support/standins/scriptreg/scriptreg.h"

#include <gtest/gtest.h>

#include "support/standins/scriptreg/testing/standin_system.h"

namespace vantrel::scriptreg {
namespace {

using testing::StandInSystem;
using Lines = std::vector<std::string>;

const std::string kNative = "start C:\\Windows\\system32\\regsvr32.exe C:\\Windows\\system32\\vbscript.dll /s";
const std::string kWow = "start C:\\Windows\\SysWOW64\\regsvr32.exe C:\\Windows\\SysWOW64\\vbscript.dll /s";

TEST(Scriptreg, RunsOnceOrTwiceAndReportsWhatHappened) {
    struct Case {
        const char* name;
        std::optional<bool> wow64;
        bool failStart, failDisable, failRevert;
        uint32_t toolCode;
        int exit;
        Lines calls;
        std::string report;
    };
    const std::string wowExit = "C:\\Windows\\SysWOW64\\regsvr32.exe exited with ";
    const std::string nativeExit = "C:\\Windows\\system32\\regsvr32.exe exited with ";
    // Only wow64 true leads to a second run; false and nullopt (no IsWow64Process) both stop after
    // the SysWOW64 run. A failed disable records no second start, while a failed revert still
    // follows a complete native run.
    const Case cases[] = {
        {"32-bit Windows", false, false, false, false, 0, 0, {kWow}, wowExit + "0\n"},
        {"no IsWow64Process", std::nullopt, false, false, false, 0, 0, {kWow}, wowExit + "0\n"},
        {"64-bit Windows",
         true,
         false,
         false,
         false,
         0,
         0,
         {kWow, "disable", kNative, "revert 4660"},
         wowExit + "0\n" + nativeExit + "0\n"},
        {"start fails",
         false,
         true,
         false,
         false,
         0,
         1,
         {kWow},
         "C:\\Windows\\SysWOW64\\regsvr32.exe could not be started\n"},
        {"tool fails", false, false, false, false, 5, 1, {kWow}, wowExit + "5\n"},
        {"redirection stays on",
         true,
         false,
         true,
         false,
         0,
         1,
         {kWow, "disable"},
         wowExit + "0\nfile-system redirection could not be switched off\n"},
        {"redirection not back",
         true,
         false,
         false,
         true,
         0,
         1,
         {kWow, "disable", kNative, "revert 4660"},
         wowExit + "0\n" + nativeExit + "0\nfile-system redirection could not be switched back on\n"},
    };
    for (const Case& c : cases) {
        StandInSystem system;
        system.wow64 = c.wow64;
        system.failStart = c.failStart;
        system.failDisable = c.failDisable;
        system.failRevert = c.failRevert;
        system.exitCodeOfTool = c.toolCode;
        std::string report;
        EXPECT_EQ(scriptregMain(system, report), c.exit) << c.name;
        EXPECT_EQ(system.calls, c.calls) << c.name;
        EXPECT_EQ(report, c.report) << c.name;
    }
}

// A second run that fails still switches the redirection back on.
TEST(Scriptreg, RedirectionIsRestoredAfterAFailedSecondRun) {
    StandInSystem system;
    system.wow64 = true;
    system.exitCodeOfTool = 0;
    system.nativeFolder = std::string(300, 'x');  // does not fit: the second run fails
    std::string report;
    EXPECT_EQ(scriptregMain(system, report), 1);
    EXPECT_FALSE(system.redirectionOff());
    EXPECT_EQ(system.calls.back(), "revert 4660");
    EXPECT_NE(report.find("the system folder could not be read\n"), std::string::npos);
}

TEST(Scriptreg, WaitsInStepsOf100msWhileTheToolRuns) {
    StandInSystem system;
    system.wow64 = false;
    system.pollsPerRun = 42;
    std::string report;
    EXPECT_EQ(scriptregMain(system, report), 0);
    // 42 still-active answers plus the final one make 43 polls, and the expectation counts one 100
    // ms sleep for each of them.
    EXPECT_EQ(system.sleptMs, 43 * 100);
}

// 260 characters plus a terminator fail while 259 fit, so the program must ask with room for
// exactly 260.
TEST(Scriptreg, ASystemFolderThatDoesNotFitFails) {
    StandInSystem system;
    system.wowFolder = std::string(260, 'x');  // 261 with its terminator
    std::string report;
    EXPECT_EQ(scriptregMain(system, report), 1);
    EXPECT_TRUE(system.calls.empty());
    system.wowFolder = std::string(259, 'x');  // fits exactly
    report.clear();
    system.wow64 = false;
    EXPECT_EQ(scriptregMain(system, report), 0);
}

}  // namespace
}  // namespace vantrel::scriptreg
