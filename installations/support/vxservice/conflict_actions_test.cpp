/*
 * Tests the conflict actions against a temporary root, with each systemctl command line answered
 * by RecordingRunner. The tests check the properties written, the log lines, the registry values,
 * the scheduled rollback and deferred data, and the exact commands run. Fixture lists three
 * services in every case unless a test overrides the list: cups enabled and running, avahi-daemon
 * masked, and gone with no unit. The tests run Detect, Backup, Disable, Restore and Action
 * separately and, in the last test, chain them as an installation would.
 */
#include "support/vxservice/conflict_actions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/session/testing/memory_session.h"
#include "support/session/testing/recording_runner.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vxservice {
namespace {

using session::testing::MemorySession;
using session::testing::RecordingRunner;
using Lines = std::vector<std::string>;

// Backup saves under this key and Detect reads from it.
constexpr char kKey[] = "SOFTWARE\\Vantrel\\Conflicts";

// A session over a test root, systemctl answered by a recording runner:
// cups enabled and running, avahi-daemon masked, "gone" not installed.
struct Fixture {
    Fixture() {
        s.machine_.root = root.path();
        s.machine_.runner = &runner;
        // The list holds "unit;display;" pairs: avahi-daemon has an empty display name, and gone
        // is listed but has no unit.
        s.properties = {{"VXServiceConflictServices", "cups;Printing;avahi-daemon;;gone;Gone;"},
                        {"VXServiceConflictRegistry", kKey},
                        {"VXServiceConflictComponent", "Conflicts"}};
        // Answers are keyed by the exact command line; unit-file commands such as is-enabled carry
        // --root.
        runner.answers[ctl(true, "is-enabled -- cups.service")] = {0, "enabled\n"};
        runner.answers[ctl(false, "show --property=Description --value -- cups.service")] = {0, "CUPS Scheduler\n"};
        runner.answers[ctl(false, "is-active -- cups.service")] = {0, "active\n"};
        // The masked answer is what Detect reports as start type 4 for avahi-daemon.
        runner.answers[ctl(true, "is-enabled -- avahi-daemon.service")] = {1, "masked\n"};
        runner.answers[ctl(false, "show --property=Description --value -- avahi-daemon.service")] = {0, "\n"};
        // A failing is-enabled with no output makes the query fail, so gone gets start type -1.
        runner.answers[ctl(true, "is-enabled -- gone.service")] = {1, ""};
    }
    // A systemctl command line as recorded; unit-file commands carry the root.
    std::string ctl(bool unitFile, const std::string& rest) const {
        // For example, ctl(true, "mask -- cups.service") gives "/bin/systemctl --root=<root> mask
        // -- cups.service".
        return std::string("/bin/systemctl ") + (unitFile ? "--root=" + root.path() + " " : "") + rest;
    }
    // This path must be where the session's registry root points, for values the test writes to
    // meet the ones the actions read.
    platform::FileRegistry registry() const { return platform::FileRegistry(root / "etc/vantrel/registry"); }

    utils::testing::TempFolder root;
    RecordingRunner runner;
    MemorySession s;
};

// cups is enabled, so it gets a wanted type of 4 and marks the conflict. Its description "CUPS
// Scheduler" replaces the listed "Printing". avahi-daemon keeps its saved 2 and the user's wanted
// 3, and with a blank description it is shown by its unit name. gone keeps its listed display
// "Gone".
TEST(ConflictDetect, RecordsEachServiceAndDefaultsTheWantedType) {
    Fixture f;
    ASSERT_TRUE(f.registry().writeString(kKey, "avahi-daemon", "2"));
    f.s.properties["VXSVC_AVAHI_DAEMON_START_DLG"] = "3";
    ASSERT_EQ(VXServiceConflictDetect(f.s), 0);
    const std::map<std::string, std::string> expected = {
        {"VXSVC_CUPS_NAME", "cups"},
        {"VXSVC_CUPS_DISPLAY", "CUPS Scheduler"},
        {"VXSVC_CUPS_START_REG", "-1"},
        {"VXSVC_CUPS_START_SYS", "2"},
        {"VXSVC_CUPS_START_DLG", "4"},
        {"VXSVC_AVAHI_DAEMON_NAME", "avahi-daemon"},
        {"VXSVC_AVAHI_DAEMON_DISPLAY", "avahi-daemon"},
        {"VXSVC_AVAHI_DAEMON_START_REG", "2"},
        {"VXSVC_AVAHI_DAEMON_START_SYS", "4"},
        {"VXSVC_AVAHI_DAEMON_START_DLG", "3"},
        {"VXSVC_GONE_NAME", "gone"},
        {"VXSVC_GONE_DISPLAY", "Gone"},
        {"VXSVC_GONE_START_REG", "-1"},
        {"VXSVC_GONE_START_SYS", "-1"},
        {"VXServiceConflictDetected", "Yes"},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_EQ(f.s.properties.count(name), 1u) << name;
        EXPECT_EQ(f.s.properties.at(name), value) << name;
    }
    // A missing unit gets no wanted type.
    EXPECT_EQ(f.s.properties.count("VXSVC_GONE_START_DLG"), 0u);
    EXPECT_EQ(f.s.logLines,
              (Lines{"VXService::DetectService cups: StartType = 2, DisplayName = CUPS Scheduler, Registry = -1",
                     "VXService::DetectService avahi-daemon: StartType = 4, DisplayName = , Registry = 2",
                     "VXService::DetectService gone: StartType = 1060, DisplayName = N/A, Registry = -1"}));
    // Nothing is changed while detecting.
    for (const std::string& call : f.runner.calls) {
        // Only is-enabled and show queries may run while detecting.
        EXPECT_TRUE(call.find(" is-enabled ") != std::string::npos || call.find(" show ") != std::string::npos) << call;
    }
}

// A masked unit leaves the detected flag at "No" and gets no wanted type.
TEST(ConflictDetect, ADisabledServiceIsNoConflict) {
    Fixture f;
    f.s.properties["VXServiceConflictServices"] = "avahi-daemon;Avahi;";
    f.s.properties["VXServiceConflictDetected"] = "No";
    ASSERT_EQ(VXServiceConflictDetect(f.s), 0);
    EXPECT_EQ(f.s.properties.at("VXServiceConflictDetected"), "No");
    EXPECT_EQ(f.s.properties.count("VXSVC_AVAHI_DAEMON_START_DLG"), 0u);
}

// Every list is tried against all four actions. Each must return 1603, log the error, schedule
// nothing and run no systemctl command. "cups" cannot be read as a pair, so no value is shown. The
// other three are read but rejected as unit names. Disable and Restore log under
// "VXServiceConflictAction".
TEST(ConflictActions, UnreadableOrUnsafeListsFail) {
    struct Case {
        const char* list;
        const char* line;
    };
    const Case cases[] = {
        {"cups", "Invalid value of VXServiceConflictServices "},
        {"../etc/passwd;x;", "Invalid value of VXServiceConflictServices (= ../etc/passwd)"},
        {"-cups;x;", "Invalid value of VXServiceConflictServices (= -cups)"},
        {"a/b;x;", "Invalid value of VXServiceConflictServices (= a/b)"},
    };
    const std::pair<const char*, int (*)(session::Session&)> actions[] = {
        {"VXServiceConflictDetect", VXServiceConflictDetect},
        {"VXServiceConflictBackup", VXServiceConflictBackup},
        {"VXServiceConflictAction", VXServiceConflictDisable},
        {"VXServiceConflictAction", VXServiceConflictRestore},
    };
    for (const Case& c : cases) {
        for (const auto& [logName, action] : actions) {
            // A fresh fixture for each combination keeps logs, schedules and calls from leaking
            // between cases.
            Fixture f;
            f.s.properties["VXServiceConflictServices"] = c.list;
            EXPECT_EQ(action(f.s), 1603) << c.list << " " << logName;
            EXPECT_EQ(f.s.logLines.back(), std::string("VXService::") + logName + " : " + c.line) << c.list;
            EXPECT_TRUE(f.s.scheduled.empty());
            EXPECT_TRUE(f.runner.calls.empty()) << c.list;
        }
    }
}

// cups has no saved type and keeps its system 2. avahi-daemon keeps its saved 3 over the system 4.
// ntp's saved 4 counts as disabled, so its system 3 wins. gone has nothing valid and logs 13 with
// no value.
TEST(ConflictBackup, KeepsTheSavedTypeUnlessItIsDisabledOrUnknown) {
    Fixture f;
    f.s.properties["VXServiceConflictServices"] = "cups;;avahi-daemon;;ntp;;gone;;";
    f.s.properties.insert({{"VXSVC_CUPS_START_SYS", "2"},
                           {"VXSVC_CUPS_START_REG", "-1"},
                           {"VXSVC_AVAHI_DAEMON_START_SYS", "4"},
                           {"VXSVC_AVAHI_DAEMON_START_REG", "3"},
                           {"VXSVC_NTP_START_SYS", "3"},
                           {"VXSVC_NTP_START_REG", "4"},
                           {"VXSVC_GONE_START_SYS", "-1"},
                           {"VXSVC_GONE_START_REG", "-1"}});
    ASSERT_EQ(VXServiceConflictBackup(f.s), 0);
    platform::FileRegistry registry = f.registry();
    EXPECT_EQ(registry.readString(kKey, "cups", 16), "2");
    EXPECT_EQ(registry.readString(kKey, "avahi-daemon", 16), "3");
    // Disabled by an earlier installation: the present type is kept instead.
    EXPECT_EQ(registry.readString(kKey, "ntp", 16), "3");
    EXPECT_EQ(registry.readString(kKey, "gone", 16), std::nullopt);
    const std::string k = kKey;
    EXPECT_EQ(f.s.logLines,
              (Lines{"VXService::Save2Registry cups: StartType = 2, RegistryVal = -1, Result = 0, " + k,
                     "VXService::Save2Registry avahi-daemon: StartType = 4, RegistryVal = 3, Result = 0, " + k,
                     "VXService::Save2Registry ntp: StartType = 3, RegistryVal = 4, Result = 0, " + k,
                     "VXService::Save2Registry gone: StartType = -1, RegistryVal = -1, Result = 13, " + k}));
}

// Disable plans only cups: avahi-daemon has no wanted type, and gone's -1 is outside 0 to 4.
// Restore skips avahi-daemon because its saved type is disabled. gone is not planned, and its log
// shows an empty rollback because no system type is set. A wanted 7 is logged but never planned.
TEST(ConflictConfigure, PlansChangesAndTheirRollback) {
    struct Case {
        const char* name;
        bool restore;
        std::map<std::string, std::string> properties;
        const char* deferred;
        const char* rollback;
        Lines lines;
    };
    const Case cases[] = {
        {"disable",
         false,
         {{"VXSVC_CUPS_START_SYS", "2"},
          {"VXSVC_CUPS_START_DLG", "4"},
          {"VXSVC_AVAHI_DAEMON_START_SYS", "4"},
          {"VXSVC_GONE_START_SYS", "-1"},
          {"VXSVC_GONE_START_DLG", "-1"}},
         "cups;4;",
         "cups;2;",
         {"VXService::Action2Script cups: Change service StartType to 4 (or rollback to 2)",
          "VXService::Action2Script avahi-daemon: Change service StartType to  (or rollback to 4)",
          "VXService::Action2Script gone: Change service StartType to -1 (or rollback to -1)"}},
        {"restore",
         true,
         {{"VXSVC_CUPS_START_SYS", "4"},
          {"VXSVC_CUPS_START_REG", "2"},
          {"VXSVC_AVAHI_DAEMON_START_SYS", "4"},
          {"VXSVC_AVAHI_DAEMON_START_REG", "4"},
          {"VXSVC_GONE_START_REG", "-1"}},
         "cups;2;",
         "cups;4;",
         {"VXService::Action2Script cups: Restore service StartType to 2 (or rollback to 4)",
          "VXService::Action2Script avahi-daemon: Restore service StartType to 4 (or rollback to 4)",
          "VXService::Action2Script gone: Restore service StartType to -1 (or rollback to )"}},
        {"wanted type out of range",
         false,
         {{"VXSVC_CUPS_START_SYS", "2"}, {"VXSVC_CUPS_START_DLG", "7"}},
         "",
         "",
         {"VXService::Action2Script cups: Change service StartType to 7 (or rollback to 2)",
          "VXService::Action2Script avahi-daemon: Change service StartType to  (or rollback to )",
          "VXService::Action2Script gone: Change service StartType to  (or rollback to )"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.s.properties.insert(c.properties.begin(), c.properties.end());
        ASSERT_EQ((c.restore ? VXServiceConflictRestore : VXServiceConflictDisable)(f.s), 0) << c.name;
        ASSERT_EQ(f.s.scheduled.size(), 2u) << c.name;
        EXPECT_EQ(f.s.scheduled[0].action, "VXServiceConflictActionRollback");
        EXPECT_EQ(f.s.scheduled[0].data, c.rollback) << c.name;
        EXPECT_EQ(f.s.scheduled[1].action, "VXServiceConflictActionDeferred");
        EXPECT_EQ(f.s.scheduled[1].data, c.deferred) << c.name;
        // Only the first three lines, one per service, are compared.
        const Lines lines(f.s.logLines.begin(), f.s.logLines.begin() + 3);
        EXPECT_EQ(lines, c.lines) << c.name;
        // Planning alone runs no systemctl command.
        EXPECT_TRUE(f.runner.calls.empty());
    }
    // An empty list plans both actions with empty data.
    Fixture f;
    f.s.properties["VXServiceConflictServices"] = "";
    ASSERT_EQ(VXServiceConflictDisable(f.s), 0);
    ASSERT_EQ(f.s.scheduled.size(), 2u);
    EXPECT_EQ(f.s.scheduled[0].data, "");
    EXPECT_EQ(f.s.scheduled[1].data, "");
}

// A leading '*' in an expected call marks a unit-file command that carries --root. Disabling a
// running unit checks is-active, stops it, then masks it. Types 2 and 3 both unmask first, then
// enable or disable, then start. Unknown, empty and unplaceable entries run nothing. Bad data
// stops the loop only after the earlier pairs were applied.
TEST(ConflictAction, ChangesStartTypesAndNeverStartsADisabledUnit) {
    struct Case {
        const char* name;
        const char* data;
        int result;
        Lines calls;  // without the queries' "is-enabled"
        Lines lines;
    };
    const Case cases[] = {
        {"disable a running unit",
         "cups;4;",
         0,
         {"is-active -- cups.service", "stop --no-block -- cups.service", "*mask -- cups.service"},
         {"VXService::ConfigService cups: StartType = 4, StopStarted = <unused>, Result = succeeded."}},
        {"enable again",
         "cups;2;avahi-daemon;3;",
         0,
         {"*unmask -- cups.service", "*enable -- cups.service", "start --no-block -- cups.service",
          "*unmask -- avahi-daemon.service", "*disable -- avahi-daemon.service",
          "start --no-block -- avahi-daemon.service"},
         {"VXService::ConfigService cups: StartType = 2, StopStarted = <unused>, Result = succeeded.",
          "VXService::ConfigService avahi-daemon: StartType = 3, StopStarted = <unused>, Result = succeeded."}},
        {"unknown types and missing units are skipped", "cups;-1;gone;4;cups;;", 0, {}, {}},
        {"empty data", "", 0, {}, {}},
        {"unreadable after a change",
         "avahi-daemon;4;junk",
         1603,
         {"is-active -- avahi-daemon.service", "*mask -- avahi-daemon.service"},
         {"VXService::ConfigService avahi-daemon: StartType = 4, StopStarted = <unused>, Result = succeeded.",
          "VXService::VXServiceConflictAction : Invalid value of CustomActionData (= avahi-daemon;4;junk)"}},
        {"unsafe name",
         "--root=/;4;",
         1603,
         {},
         {"VXService::VXServiceConflictAction : Invalid value of CustomActionData (= --root=/;4;)"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.s.properties["CustomActionData"] = c.data;
        EXPECT_EQ(VXServiceConflictAction(f.s), c.result) << c.name;
        Lines calls;
        for (const std::string& call : f.runner.calls) {
            // Queries are filtered out so that only the changes are compared.
            if (call.find(" is-enabled ") == std::string::npos) calls.push_back(call);
        }
        Lines expected;
        for (const std::string& call : c.calls) {
            expected.push_back(call[0] == '*' ? f.ctl(true, call.substr(1)) : f.ctl(false, call));
        }
        EXPECT_EQ(calls, expected) << c.name;
        EXPECT_EQ(f.s.logLines, c.lines) << c.name;
    }
}

TEST(ConflictAction, AFailedChangeIsLoggedWithTheToolsStatus) {
    Fixture f;
    // A failing mask is logged with the tool's status 1, but the action still returns 0.
    f.runner.answers[f.ctl(true, "mask -- cups.service")] = {1, ""};
    f.s.properties["CustomActionData"] = "cups;4;";
    EXPECT_EQ(VXServiceConflictAction(f.s), 0);
    EXPECT_EQ(f.s.logLines,
              (Lines{"VXService::ConfigService cups: StartType = 4, StopStarted = <unused>, Result = 1"}));
}

// Disable, then the rollback that Disable planned, put a unit back.
TEST(ConflictAction, RollbackRestoresWhatDisableChanged) {
    Fixture f;
    f.s.properties["VXServiceConflictServices"] = "cups;Printing;";
    ASSERT_EQ(VXServiceConflictDetect(f.s), 0);
    ASSERT_EQ(VXServiceConflictDisable(f.s), 0);
    ASSERT_EQ(f.s.scheduled.size(), 2u);
    // Clearing the calls leaves only those made by the two Action runs.
    f.runner.calls.clear();
    // scheduled[1] holds the deferred data and runs first; scheduled[0] holds the rollback data
    // and runs second.
    f.s.properties["CustomActionData"] = f.s.scheduled[1].data;
    ASSERT_EQ(VXServiceConflictAction(f.s), 0);
    f.s.properties["CustomActionData"] = f.s.scheduled[0].data;
    ASSERT_EQ(VXServiceConflictAction(f.s), 0);
    Lines changes;
    for (const std::string& call : f.runner.calls) {
        // The filter also keeps the is-enabled queries, which is why they appear in the expected
        // list.
        if (call.find("mask") != std::string::npos || call.find("enable") != std::string::npos) changes.push_back(call);
    }
    EXPECT_EQ(changes, (Lines{f.ctl(true, "is-enabled -- cups.service"), f.ctl(true, "mask -- cups.service"),
                              f.ctl(true, "is-enabled -- cups.service"), f.ctl(true, "unmask -- cups.service"),
                              f.ctl(true, "enable -- cups.service")}));
}

}  // namespace
}  // namespace vantrel::vxservice
