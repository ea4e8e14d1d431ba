/*
 * Tests the VPN adapter install actions against FakeAdapterDevices and a MemorySession. They cover
 * the command parser, the name check, and the immediate lookup, create and remove actions that
 * publish properties and schedule deferred commands. They also cover the deferred action that runs
 * the device steps, the command-line message texts and the boot-time path. Each case builds a
 * Fixture, then drives the devices through three maps: a name in `adapters` is an existing
 * adapter, a name in `others` is a different device, and an entry in `failures` makes that step
 * return an error. Assertions compare the recorded `calls`, log lines, scheduled actions, errors
 * and progress.
 */
#include "support/vxdriver/adapter_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/session/testing/memory_session.h"
#include "support/vxdriver/testing/fake_adapter_devices.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vxdriver {
namespace {

using session::testing::MemorySession;
using testing::FakeAdapterDevices;
using Lines = std::vector<std::string>;

// Each row gives a command string and the four fields parseAdapterCommand must produce. '|' and
// ',' both split, blanks around fields are trimmed, and runs of separators count as one. The
// command word is upper-cased, and a comma inside the path splits it, so "/lib/a,b.service" keeps
// only "/lib/a". REMOVE drops any path, and an unknown word such as DELETE keeps its text and name
// but gets kAdapterUnknown.
TEST(ParseAdapterCommand, FieldsAndCodes) {
    struct Case {
        const char* command;
        int code;
        const char* text;
        const char* device;
        const char* path;
    };
    const Case cases[] = {
        {"CREATE|vvnet0|/lib/a.service", kAdapterCreate, "CREATE", "vvnet0", "/lib/a.service"},
        {"  create , vvnet0 ,  /lib/a.service ", kAdapterCreate, "CREATE", "vvnet0", "/lib/a.service"},
        {"update||vvnet0|||/lib/a", kAdapterUpdate, "UPDATE", "vvnet0", "/lib/a"},
        {"UPDATE|vvnet0|/lib/a,b.service", kAdapterUpdate, "UPDATE", "vvnet0", "/lib/a"},
        {"REMOVE|vvnet0|/ignored", kAdapterRemove, "REMOVE", "vvnet0", ""},
        {"Remove", kAdapterRemove, "REMOVE", "", ""},
        {"DELETE|vvnet0", kAdapterUnknown, "DELETE", "vvnet0", ""},
        {"", kAdapterUnknown, "", "", ""},
        {"|||", kAdapterUnknown, "", "", ""},
    };
    for (const Case& c : cases) {
        const ParsedAdapterCommand p = parseAdapterCommand(c.command);
        // Streaming the command names the failing row, since all rows share one loop.
        EXPECT_EQ(p.code, c.code) << c.command;
        EXPECT_EQ(p.text, c.text) << c.command;
        EXPECT_EQ(p.deviceName, c.device) << c.command;
        EXPECT_EQ(p.setupPath, c.path) << c.command;
    }
}

// Names of up to 15 letters, digits, '_', '.' or '-' are accepted, unless they start with '-' or
// '.'. So "abcdefghijklmno" (15) passes and the same with 'p' added (16) fails. "..", "-x" and
// anything holding '/', a blank, ':' or a newline fail.
TEST(ValidAdapterName, AsTheAdapterScriptTakesThem) {
    for (const char* good : {"vvnet0", "a", "tap_1.x-y", "abcdefghijklmno"})
        EXPECT_TRUE(validAdapterName(good)) << good;
    for (const char* bad : {"", "-x", ".x", "a/b", "a b", "a:b", "abcdefghijklmnop", "..", "vv\nnet"}) {
        EXPECT_FALSE(validAdapterName(bad)) << bad;
    }
}

// A session with the adapter's properties and a setup file in a test root.
struct Fixture {
    // The unit folder is created before the setup file is written because std::ofstream does not
    // create folders. The file must exist because the deferred action rejects a setup path that
    // doesn't exist.
    Fixture() {
        s.machine_.root = root.path();
        std::filesystem::create_directories(s.machine_.systemUnitFolder());
        std::ofstream(setupFile()) << "[Unit]\n";
        // The first property names the interface, and the other two name the component keys whose
        // status and action adapterCreate logs and checks.
        s.properties = {{"VXDriverVPNDeviceName", "vvnet0"},
                        {"VXDriverVPNDeviceConfig", "AdapterUnit"},
                        {"VXDriverVPNDeviceDriver", "AdapterProgram"}};
        // The fields are status, action, key path and a fourth left at 0, as the create log
        // "AdapterUnit, status = 2, action = 3" shows. With action 3 on both components,
        // adapterCreate goes ahead and schedules the device commands.
        s.components["AdapterUnit"] = {2, 3, setupFile(), 0};
        s.components["AdapterProgram"] = {2, 3, "", 0};
    }
    // The create log splits this path into "Directory = <unit folder>/" and "KeyPath =
    // vantrel-adapter@.service".
    std::string setupFile() const { return s.machine_.systemUnitFolder() + "/vantrel-adapter@.service"; }

    utils::testing::TempFolder root;
    MemorySession s;
    FakeAdapterDevices devices;
};

TEST(AdapterLookup, PublishesWhetherTheAdapterExists) {
    Fixture f;
    // These stale values show that a lookup which does not find the adapter erases both published
    // properties instead of leaving them in place.
    f.s.properties["VXDRIVER_VPNDEVICE_FOUND"] = "Yes";
    f.s.properties["VXDRIVER_VPNDEVICE_CLASS"] = "{old}";
    EXPECT_EQ(adapterLookup(f.s, f.devices), 0);
    EXPECT_EQ(f.s.properties.count("VXDRIVER_VPNDEVICE_FOUND"), 0u);
    EXPECT_EQ(f.s.properties.count("VXDRIVER_VPNDEVICE_CLASS"), 0u);
    EXPECT_EQ(f.s.logLines, (Lines{"VXDriver::VXDriverVPNAdapterLookup: Looking up VPN device...",
                                   "VXDriver::VXDriverVPNAdapterLookup: VXDriverVPNDeviceName = vvnet0 ",
                                   "VXDriver::VXDriverVPNAdapterLookup: Device was not found, error=0x800F020B."}));

    f.s.logLines.clear();
    // An entry in `adapters` makes find report the adapter, so the lookup publishes FOUND and the
    // fixed class string, each logged with a trailing blank.
    f.devices.adapters["vvnet0"] = "";
    EXPECT_EQ(adapterLookup(f.s, f.devices), 0);
    EXPECT_EQ(f.s.properties.at("VXDRIVER_VPNDEVICE_FOUND"), "Yes");
    EXPECT_EQ(f.s.properties.at("VXDRIVER_VPNDEVICE_CLASS"), "{4D36E972-E325-11CE-BFC1-08002BE10318}");
    EXPECT_EQ(
        f.s.logLines,
        (Lines{
            "VXDriver::VXDriverVPNAdapterLookup: Looking up VPN device...",
            "VXDriver::VXDriverVPNAdapterLookup: VXDriverVPNDeviceName = vvnet0 ",
            "VXDriver::VXDriverVPNAdapterLookup: Device was found.",
            "VXDriver::VXDriverVPNAdapterLookup: VXDRIVER_VPNDEVICE_FOUND = Yes ",
            "VXDriver::VXDriverVPNAdapterLookup: VXDRIVER_VPNDEVICE_CLASS = {4D36E972-E325-11CE-BFC1-08002BE10318} "}));

    // A device of that name that is not the adapter is not the adapter.
    f.devices.adapters.clear();
    // A name held only in `others` logs a different error code than a plain missing device, while
    // the lookup still returns 0 and publishes nothing.
    f.devices.others["vvnet0"] = "";
    EXPECT_EQ(adapterLookup(f.s, f.devices), 0);
    EXPECT_EQ(f.s.properties.count("VXDRIVER_VPNDEVICE_FOUND"), 0u);
    EXPECT_EQ(f.s.logLines.back(), "VXDriver::VXDriverVPNAdapterLookup: Device was not found, error=0x800700B7.");

    // Without the device name property the lookup fails with 1603, and its last log line names the
    // missing property.
    f.s.properties.erase("VXDriverVPNDeviceName");
    f.s.logLines.clear();
    EXPECT_EQ(adapterLookup(f.s, f.devices), 1603);
    EXPECT_EQ(f.s.logLines.back(), "VXDriver::VXDriverVPNAdapterLookup: Property is not set, VXDriverVPNDeviceName");
}

// The rollback REMOVE is scheduled ahead of the deferred CREATE, so a failure later in the
// installation can undo a device the CREATE made. The "rollback not scheduled" row below shows
// that when the rollback cannot be scheduled, no CREATE is scheduled either.
TEST(AdapterCreate, SchedulesTheRollbackBeforeTheCreation) {
    Fixture f;
    ASSERT_EQ(adapterCreate(f.s, f.devices), 0);
    ASSERT_EQ(f.s.scheduled.size(), 2u);
    EXPECT_EQ(f.s.scheduled[0].action, "VXDriverVPNAdapterActionRollback");
    EXPECT_EQ(f.s.scheduled[0].data, "REMOVE|vvnet0");
    EXPECT_EQ(f.s.scheduled[1].action, "VXDriverVPNAdapterActionDeferred");
    EXPECT_EQ(f.s.scheduled[1].data, "CREATE|vvnet0|" + f.setupFile());
    // The progress message and expectedTicks both carry 800000, that is eight of the 100000-tick
    // units the deferred action's progress is counted in.
    EXPECT_EQ(f.s.progress, (Lines{"3 800000"}));
    EXPECT_EQ(f.s.expectedTicks, 800000);
    const std::string p = "VXDriver::VXDriverVPNAdapterCreate: ";
    // The log follows the order of work: component states, the setup file path, a lookup, then the
    // two scheduled entries, each logged with a trailing blank.
    EXPECT_EQ(f.s.logLines,
              (Lines{p + "Installing device...", p + "AdapterUnit, status = 2, action = 3",
                     p + "AdapterProgram, status = 2, action = 3",
                     p + "AdapterUnit, Directory = " + f.s.machine_.systemUnitFolder() +
                         "/, KeyPath = vantrel-adapter@.service",
                     p + "AdapterUnit = " + f.setupFile() + " ", p + "Looking up device...",
                     p + "Device was not found, error=0x800F020B.", p + "Configuring device installation setup...",
                     p + "VXDriverVPNAdapterActionRollback = REMOVE|vvnet0 ",
                     p + "VXDriverVPNAdapterActionDeferred = CREATE|vvnet0|" + f.setupFile() + " ",
                     p + "Device installation setup configured."}));
}

// When the adapter already exists, the deferred command is UPDATE and no rollback is scheduled, so
// a failed upgrade does not remove an adapter that was there before.
TEST(AdapterCreate, UpdatesAnExistingAdapterWithoutRollback) {
    Fixture f;
    f.devices.adapters["vvnet0"] = "";
    ASSERT_EQ(adapterCreate(f.s, f.devices), 0);
    ASSERT_EQ(f.s.scheduled.size(), 1u);
    EXPECT_EQ(f.s.scheduled[0].action, "VXDriverVPNAdapterActionDeferred");
    EXPECT_EQ(f.s.scheduled[0].data, "UPDATE|vvnet0|" + f.setupFile());
    EXPECT_NE(std::find(f.s.logLines.begin(), f.s.logLines.end(),
                        "VXDriver::VXDriverVPNAdapterCreate: Device already exists, upgrade needed."),
              f.s.logLines.end());
}

// Rows vary the components' actions, a missing property and a scheduling error. With config action
// 2 and driver action 1, nothing is scheduled and 0 is returned, while driver action 3 alone is
// enough to schedule both entries.
TEST(AdapterCreate, DecisionsWithoutScheduling) {
    struct Case {
        const char* name;
        int configAction;
        int driverAction;
        const char* missing;
        uint32_t rollbackError;
        int result;
        const char* lastLine;
        std::size_t scheduled;
    };
    const Case cases[] = {
        {"nothing local", 2, 1, nullptr, 0, 0, "No action taken, components will not be installed", 0},
        {"driver local only", 2, 3, nullptr, 0, 0, "Device installation setup configured.", 2},
        {"no config property", 3, 3, "VXDriverVPNDeviceConfig", 0, 1603, "Property is not set, VXDriverVPNDeviceConfig",
         0},
        {"rollback not scheduled", 3, 3, nullptr, 1603, 1603,
         "Failed to configure custom action, action = VXDriverVPNAdapterActionRollback, error = 1603, result=1603.", 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.s.components["AdapterUnit"].action = c.configAction;
        f.s.components["AdapterProgram"].action = c.driverAction;
        if (c.missing != nullptr) f.s.properties.erase(c.missing);
        // doActionErrors makes scheduling that action fail. The row expects 1603 and nothing
        // scheduled, because the rollback is the first entry adapterCreate schedules.
        if (c.rollbackError != 0) f.s.doActionErrors["VXDriverVPNAdapterActionRollback"] = c.rollbackError;
        EXPECT_EQ(adapterCreate(f.s, f.devices), c.result) << c.name;
        EXPECT_EQ(f.s.logLines.back(), std::string("VXDriver::VXDriverVPNAdapterCreate: ") + c.lastLine) << c.name;
        EXPECT_EQ(f.s.scheduled.size(), c.scheduled) << c.name;
        // adapterCreate only schedules; no row creates a device in FakeAdapterDevices.
        EXPECT_TRUE(f.devices.adapters.empty());
    }
}

// The driver component's installed status and action decide removal. "kept" (3, 3) schedules
// nothing, while action 1, action 2 or installed status 1 schedule a deferred REMOVE. If the
// adapter is already gone, the not-found line ends the log and nothing is scheduled. Every row
// returns 0.
TEST(AdapterRemove, SchedulesOnlyForARemovedDriverComponent) {
    struct Case {
        const char* name;
        int driverInstalled;
        int driverAction;
        bool exists;
        const char* lastLine;
        bool scheduled;
    };
    const Case cases[] = {
        {"kept", 3, 3, true, "No action taken.", false},
        {"removed", 3, 1, true, "Device removal configured, rollback not available", true},
        {"absent", 3, 2, true, "Device removal configured, rollback not available", true},
        {"advertised", 1, 3, true, "Device removal configured, rollback not available", true},
        {"gone already", 3, 1, false, "Device was not found, error=0x800F020B.", false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.s.components["AdapterProgram"] = {c.driverInstalled, c.driverAction, "", 0};
        if (c.exists) f.devices.adapters["vvnet0"] = "";
        EXPECT_EQ(adapterRemove(f.s, f.devices), 0) << c.name;
        EXPECT_EQ(f.s.logLines.back(), std::string("VXDriver::VXDriverVPNAdapterRemove: ") + c.lastLine) << c.name;
        ASSERT_EQ(f.s.scheduled.size(), c.scheduled ? 1u : 0u) << c.name;
        if (c.scheduled) {
            EXPECT_EQ(f.s.scheduled[0].action, "VXDriverVPNAdapterActionDeferred");
            EXPECT_EQ(f.s.scheduled[0].data, "REMOVE|vvnet0");
            // A scheduled removal reports the same 800000 ticks as a create.
            EXPECT_EQ(f.s.progress, (Lines{"3 800000"}));
        }
    }
}

// Each row feeds CustomActionData to adapterAction, then checks the result, the single reported
// error, the device calls and the progress. Errors read "28201: command | step | code | text",
// with "<unknown>" when there is no command. Validation failures stop before any device call, and
// lookup failures stop right after find. CREATE runs create, update, enable and configure with 23,
// while UPDATE skips create and configures with 6.
TEST(AdapterAction, CommandsStepsErrorsAndProgress) {
    struct Case {
        const char* name;
        std::string data;  // "%S" stands for the setup file
        bool exists;
        bool other;
        const char* failStep;
        int result;
        const char* error;  // "" for none
        Lines calls;
        long long doneUnits;  // progress in units of 100000 (after the first message)
    };
    // A successful create or update adds up to 9 units (2+1+1+1+1+3), while both removals and
    // every failing row add up to 8. The last term of a failing row makes up the rest: "enable
    // fails" is 2+1+1+4. "path climbing out" starts with the setup file's path, yet its ".." parts
    // lead out of the unit folder, so it is rejected as outside it.
    const Case cases[] = {
        {"create",
         "CREATE|vvnet0|%S",
         false,
         false,
         nullptr,
         0,
         "",
         {"find vvnet0", "create vvnet0", "update vvnet0 %S", "enable vvnet0",
          "configure vvnet0 23 Vantrel Virtual Network"},
         2 + 1 + 1 + 1 + 1 + 3},
        {"update",
         "update , vvnet0 , %S",
         true,
         false,
         nullptr,
         0,
         "",
         {"find vvnet0", "update vvnet0 %S", "enable vvnet0", "configure vvnet0 6 Vantrel Virtual Network"},
         2 + 1 + 1 + 1 + 1 + 3},
        {"remove", "REMOVE|vvnet0", true, false, nullptr, 0, "", {"find vvnet0", "remove vvnet0"}, 2 + 1 + 5},
        {"remove missing", "REMOVE|vvnet0|x", false, false, nullptr, 0, "", {"find vvnet0"}, 2 + 6},
        {"no data", "", false, false, nullptr, 1603, "28201: <unknown> | ValidateParameters | 0x00000057", {}, 8},
        {"unknown",
         "DELETE|vvnet0",
         false,
         false,
         nullptr,
         1603,
         "28201: DELETE | ValidateArguments | E_NOTIMPL | unsupported custom action command",
         {},
         8},
        {"no device",
         "CREATE",
         false,
         false,
         nullptr,
         1603,
         "28201: CREATE | ValidateArguments | E_INVALIDARG | missing device name",
         {},
         8},
        {"bad device",
         "CREATE|-rf|%S",
         false,
         false,
         nullptr,
         1603,
         "28201: CREATE | ValidateArguments | E_INVALIDARG | invalid device name",
         {},
         8},
        {"no path",
         "CREATE|vvnet0",
         false,
         false,
         nullptr,
         1603,
         "28201: CREATE | ValidateArguments | E_INVALIDARG | missing configuration filename",
         {},
         8},
        {"missing path",
         "CREATE|vvnet0|%S.missing",
         false,
         false,
         nullptr,
         1603,
         "28201: CREATE | ValidateArguments | 0x80070002 | specified path doesn't exist",
         {},
         8},
        {"path outside",
         "CREATE|vvnet0|/etc/passwd",
         false,
         false,
         nullptr,
         1603,
         "28201: CREATE | ValidateArguments | E_INVALIDARG | configuration file outside the unit folder",
         {},
         8},
        {"path climbing out",
         "CREATE|vvnet0|%S/../../../etc/passwd",
         false,
         false,
         nullptr,
         1603,
         "28201: CREATE | ValidateArguments | E_INVALIDARG | configuration file outside the unit folder",
         {},
         8},
        {"create existing",
         "CREATE|vvnet0|%S",
         true,
         false,
         nullptr,
         1603,
         "28201: CREATE | LookupDevice | E_UNEXPECTED | device is already registered",
         {"find vvnet0"},
         2 + 6},
        {"update missing",
         "UPDATE|vvnet0|%S",
         false,
         false,
         nullptr,
         1603,
         "28201: UPDATE | LookupDevice | E_UNEXPECTED | device can not be updated, it doesn't exists",
         {"find vvnet0"},
         2 + 6},
        {"remove another device",
         "REMOVE|vvnet0",
         false,
         true,
         nullptr,
         1603,
         "28201: REMOVE | LookupDevice | 0x800700B7 | a device of that name is not the VPN adapter",
         {"find vvnet0"},
         2 + 6},
        {"create fails",
         "CREATE|vvnet0|%S",
         false,
         false,
         "create",
         1603,
         "28201: CREATE | CreateDevice | 0x80070001 | Failed to register device.",
         {"find vvnet0", "create vvnet0"},
         2 + 6},
        {"update fails",
         "UPDATE|vvnet0|%S",
         true,
         false,
         "update",
         1603,
         "28201: UPDATE | UpdateDevice | 0x80070001 | unspecified error",
         {"find vvnet0", "update vvnet0 %S"},
         2 + 1 + 5},
        {"enable fails",
         "UPDATE|vvnet0|%S",
         true,
         false,
         "enable",
         1603,
         "28201: UPDATE | EnableDevice | 0x80070001 | Failed to change device properties.",
         {"find vvnet0", "update vvnet0 %S", "enable vvnet0"},
         2 + 1 + 1 + 4},
        {"configure fails",
         "UPDATE|vvnet0|%S",
         true,
         false,
         "configure",
         1603,
         "28201: UPDATE | ConfigDevice | 0x80070001 | unspecified error",
         {"find vvnet0", "update vvnet0 %S", "enable vvnet0", "configure vvnet0 6 Vantrel Virtual Network"},
         2 + 1 + 1 + 1 + 3},
        {"remove fails",
         "REMOVE|vvnet0",
         true,
         false,
         "remove",
         1603,
         "28201: REMOVE | RemoveDevice | 0x80070001 | unspecified error",
         {"find vvnet0", "remove vvnet0"},
         2 + 5},
    };
    for (const Case& c : cases) {
        Fixture f;
        const auto expand = [&](std::string text) {
            // Advancing past the inserted path keeps the loop from scanning the replacement again;
            // every "%S" in the text gets the full setup path.
            for (std::size_t at = 0; (at = text.find("%S", at)) != std::string::npos; at += f.setupFile().size()) {
                text.replace(at, 2, f.setupFile());
            }
            return text;
        };
        // An empty data string leaves CustomActionData unset, which gives the "<unknown> |
        // ValidateParameters" error.
        if (!c.data.empty()) f.s.properties["CustomActionData"] = expand(c.data);
        if (c.exists) f.devices.adapters["vvnet0"] = "";
        if (c.other) f.devices.others["vvnet0"] = "";
        if (c.failStep != nullptr) {
            // Only create and enable failures carry a reason. The expected errors show
            // kReasonRegister and kReasonProperties as their texts, and a reason of 0 as
            // "unspecified error".
            const int reason = std::string(c.failStep) == "create"   ? kReasonRegister
                               : std::string(c.failStep) == "enable" ? kReasonProperties
                                                                     : 0;
            // The entry pairs the result code that step returns with the reason it reports.
            f.devices.failures[c.failStep] = {static_cast<int32_t>(0x80070001), reason};
        }
        EXPECT_EQ(adapterAction(f.s, f.devices), c.result) << c.name;
        if (*c.error == '\0') {
            // The message is only streamed when the check fails, so errors is non-empty whenever
            // front() is read.
            EXPECT_TRUE(f.s.errors.empty()) << c.name << ": " << f.s.errors.front();
        } else {
            ASSERT_EQ(f.s.errors.size(), 1u) << c.name;
            EXPECT_EQ(f.s.errors[0], c.error) << c.name;
        }
        Lines calls;
        for (const std::string& call : c.calls) calls.push_back(expand(call));
        EXPECT_EQ(f.devices.calls, calls) << c.name;
        // Every row expects the same first progress message, "1 100000", whatever the command or
        // failure.
        EXPECT_EQ(f.s.progress.front(), "1 100000") << c.name;
        // doneUnits is scaled by 100000 ticks, so "create" expects 9 × 100000 = 900000.
        EXPECT_EQ(f.s.doneTicks, c.doneUnits * 100000) << c.name;
        // The final log line matches the returned result: "completed." for 0, "failed." otherwise.
        EXPECT_EQ(f.s.logLines.back(), std::string("VXDriver::VXDriverVPNAdapterAction: Device installation setup ") +
                                           (c.result == 0 ? "completed." : "failed."))
            << c.name;
    }
}

// Whichever step after the device is made fails, the rollback that the
// installation then runs removes the device again, and nothing of it is
// left to stop a later installation.
TEST(AdapterAction, ACreateThatFailsIsUndoneByItsRollback) {
    // Each step in the list runs after create, so its failure leaves an adapter behind. The run
    // schedules through adapterCreate and feeds the deferred CREATE to a failing step. It then
    // clears the failures and feeds the scheduled REMOVE.
    for (const char* step : {"update", "enable", "configure"}) {
        SCOPED_TRACE(step);
        Fixture f;
        ASSERT_EQ(adapterCreate(f.s, f.devices), 0);
        ASSERT_EQ(f.s.scheduled.size(), 2u);
        f.devices.failures[step] = {static_cast<int32_t>(0x80070001), 0};
        // scheduled[1] holds the CREATE data and scheduled[0] the rollback's REMOVE, in the order
        // adapterCreate schedules them.
        f.s.properties["CustomActionData"] = f.s.scheduled[1].data;
        EXPECT_EQ(adapterAction(f.s, f.devices), 1603);
        f.devices.failures.clear();
        f.s.properties["CustomActionData"] = f.s.scheduled[0].data;
        EXPECT_EQ(adapterAction(f.s, f.devices), 0);
        // The rollback removed the adapter, so a later lookup only calls find and publishes no
        // FOUND property.
        EXPECT_TRUE(f.devices.adapters.empty());
        f.devices.calls.clear();
        EXPECT_EQ(adapterLookup(f.s, f.devices), 0);
        EXPECT_EQ(f.s.properties.count("VXDRIVER_VPNDEVICE_FOUND"), 0u);
        EXPECT_EQ(f.devices.calls, (Lines{"find vvnet0"}));
    }
}

// With restartNeeded set, a successful REMOVE writes run/reboot-required under the machine root.
// When run is missing that write fails, but the action still returns 0.
TEST(AdapterAction, RestartNeededPlacesTheRequest) {
    Fixture f;
    f.devices.adapters["vvnet0"] = "";
    f.devices.restartNeeded = true;
    f.s.properties["CustomActionData"] = "REMOVE|vvnet0";
    ASSERT_EQ(adapterAction(f.s, f.devices), 0);
    struct stat st {};
    EXPECT_EQ(stat((f.root / "run/reboot-required").c_str(), &st), -1) << "no /run in the root: the request fails";
    std::filesystem::create_directories(f.root / "run");
    // The first REMOVE deleted the adapter, so it is added back for the second run to find.
    f.devices.adapters["vvnet0"] = "";
    ASSERT_EQ(adapterAction(f.s, f.devices), 0);
    EXPECT_EQ(stat((f.root / "run/reboot-required").c_str(), &st), 0);
}

// runAdapterAction turns each outcome into one message whose lines are joined by "\r\n". The whole
// command may be wrapped in double quotes, as the first row shows, but a quote inside the device
// name makes the name invalid. A create failure adds its reason text after "\n", while a reason of
// 0 gives "(an unspecified error)".
TEST(RunAdapterAction, MessageTexts) {
    struct Case {
        const char* name;
        std::string command;
        bool exists;
        const char* failStep;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {"remove missing", "\"REMOVE|vvnet0\"", false, nullptr, true,
         "VPN device setup has been completed successfuly.\r\nAction: REMOVE\r\nReboot: Not required"},
        {"create", "CREATE|vvnet0|%S", false, nullptr, true,
         "VPN device setup has been completed successfuly.\r\nAction: CREATE\r\nReboot: Not required"},
        {"unknown", "MAKE|vvnet0", false, nullptr, false,
         "VPN device setup has failed.\r\nInvalid action command (MAKE)."},
        {"quote inside", "CREATE|vv\"net0|%S", false, nullptr, false,
         "VPN device setup has failed.\r\nInvalid device name (vv\"net0)."},
        {"no path", "CREATE|vvnet0", false, nullptr, false,
         "VPN device setup has failed.\r\nMissing device setup configuration filename."},
        {"missing path", "UPDATE|vvnet0|/x", false, nullptr, false,
         "VPN device setup has failed.\r\nSpecified path doesn't exist (/x)"},
        {"update missing", "UPDATE|vvnet0|%S", false, nullptr, false,
         "VPN device setup has failed.\r\nDevice vvnet0 was not found, can't update unregistered device."},
        {"create existing", "CREATE|vvnet0|%S", true, nullptr, false,
         "VPN device setup has failed.\r\nDevice vvnet0 is already registered."},
        {"create fails", "CREATE|vvnet0|%S", false, "create", false,
         "VPN device setup has failed.\r\nFunction 'CreateDevice' has failed with result 0x80070001.\nReason: Failed "
         "to register device."},
        {"configure fails", "UPDATE|vvnet0|%S", true, "configure", false,
         "VPN device setup has failed.\r\nFunction 'ConfigDevice' has failed with result 0x80070001 (an unspecified "
         "error)."},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::string command = c.command;
        // Each command holds at most one "%S", so replacing the first is enough.
        if (const std::size_t at = command.find("%S"); at != std::string::npos) command.replace(at, 2, f.setupFile());
        if (c.exists) f.devices.adapters["vvnet0"] = "";
        if (c.failStep != nullptr) {
            f.devices.failures[c.failStep] = {static_cast<int32_t>(0x80070001),
                                              std::string(c.failStep) == "create" ? kReasonRegister : 0};
        }
        std::string text;
        // runAdapterAction takes the machine rather than the session and returns true only on
        // success, with the message in text.
        EXPECT_EQ(runAdapterAction(command, f.s.machine(), f.devices, text), c.ok) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

// bootAdapter creates the adapter only when find reports no device, then configures with 6 and
// enables. That is the reverse of adapterAction's enable-then-configure order. A second call skips
// create, and a name held by another device stops after find with kNameTaken.
TEST(BootAdapter, MakesTheAdapterOnlyWhereNoOtherDeviceIs) {
    FakeAdapterDevices devices;
    std::string text;
    EXPECT_EQ(bootAdapter(devices, "vvnet0", text), 0);
    EXPECT_EQ(devices.calls,
              (Lines{"find vvnet0", "create vvnet0", "configure vvnet0 6 Vantrel Virtual Network", "enable vvnet0"}));
    devices.calls.clear();
    EXPECT_EQ(bootAdapter(devices, "vvnet0", text), 0);
    EXPECT_EQ(devices.calls, (Lines{"find vvnet0", "configure vvnet0 6 Vantrel Virtual Network", "enable vvnet0"}));
    devices.calls.clear();
    devices.others["eth0"] = "";
    EXPECT_EQ(bootAdapter(devices, "eth0", text), kNameTaken);
    EXPECT_EQ(devices.calls, (Lines{"find eth0"}));
    // The name is checked first, so "-x" returns kInvalidArgError before find is reached.
    EXPECT_EQ(bootAdapter(devices, "-x", text), session::kInvalidArgError);
}

}  // namespace
}  // namespace vantrel::vxdriver
