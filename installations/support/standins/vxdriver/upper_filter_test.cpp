#include "support/standins/vxdriver/upper_filter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/session/testing/memory_session.h"
#include "support/standins/vxdriver/testing/driver_services.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vxdriver {
namespace {

using session::testing::MemorySession;
using testing::StandInDriverServices;
using Lines = std::vector<std::string>;

// Only the first field decides the code, after trimming and upper-casing. " update |x" gives 4 and
// "remove,CREATE" gives 2, so a comma ends the first field too. An empty string gives 0.
TEST(UpperFilter, ParsesTheFirstWordOnly) {
    const std::pair<const char*, int> cases[] = {{"CREATE", 3}, {" update |x", 4}, {"remove,CREATE", 2},
                                                 {"LOOKUP", 1}, {"DELETE", 0},     {"", 0}};
    for (const auto& [text, code] : cases) {
        std::string word;
        EXPECT_EQ(parseFilterCommand(text, word), code) << text;
    }
}

TEST(UpperFilter, LookupPublishesTheService) {
    StandInDriverServices services;
    MemorySession s;
    // Setting the property to "Yes" first shows that a miss removes it, since the count is 0
    // afterwards, rather than leaving an old value behind.
    s.properties["VXDRIVER_PXFUPPER_FOUND"] = "Yes";
    EXPECT_EQ(upperFilterLookup(s, services), 0);
    EXPECT_EQ(s.properties.count("VXDRIVER_PXFUPPER_FOUND"), 0u);
    EXPECT_EQ(s.logLines.back(), "VXDriver::VXDriverPXFUpperLookup: Driver was not found, it doesn't exist.");
    services.services["pxfupper"] = upperFilterService();
    EXPECT_EQ(upperFilterLookup(s, services), 0);
    EXPECT_EQ(s.properties.at("VXDRIVER_PXFUPPER_FOUND"), "Yes");
    // A failing query still returns 0. Its Win32 code 5 is logged in HRESULT form, 0x80070005,
    // unlike the plain "doesn't exist" wording of a missing service.
    services.queryError = 5;
    EXPECT_EQ(upperFilterLookup(s, services), 0);
    EXPECT_EQ(s.logLines.back(), "VXDriver::VXDriverPXFUpperLookup: Driver was not found, error=0x80070005.");
}

// Each case gives the installed and action states of the PXFUpperSYS64 component, whether the
// service is already registered, the (action, data) pairs expected in the schedule, and the last
// log line.
TEST(UpperFilter, CreateAndRemovePlan) {
    struct Case {
        const char* name;
        bool remove;
        int installed, action;
        bool registered;
        std::vector<std::pair<std::string, std::string>> scheduled;
        const char* lastLine;
    };
    // A new create schedules the rollback REMOVE before the deferred CREATE. An existing service
    // gets only UPDATE, with no rollback. The "remove absent" case reaches the lookup although its
    // action is 3, because its installed state is 1.
    const Case cases[] = {
        {"create new",
         false,
         2,
         3,
         false,
         {{"VXDriverPXFUpperActionRollback", "REMOVE"}, {"VXDriverPXFUpperActionDeferred", "CREATE"}},
         "VXDriver::VXDriverPXFUpperInstall: System driver setup configured."},
        {"create existing",
         false,
         3,
         3,
         true,
         {{"VXDriverPXFUpperActionDeferred", "UPDATE"}},
         "VXDriver::VXDriverPXFUpperInstall: System driver setup configured."},
        {"create not local",
         false,
         2,
         2,
         false,
         {},
         "VXDriver::VXDriverPXFUpperInstall: No action taken, components will not be installed"},
        {"remove",
         true,
         3,
         2,
         true,
         {{"VXDriverPXFUpperActionDeferred", "REMOVE"}},
         "VXDriver::VXDriverPXFUpperUninstall: System driver uninstallation configured, rollback not available"},
        {"remove kept", true, 3, 3, true, {}, "VXDriver::VXDriverPXFUpperUninstall: No action taken."},
        {"remove absent",
         true,
         1,
         3,
         false,
         {},
         "VXDriver::VXDriverPXFUpperUninstall: System driver was not found, it is not registered."},
    };
    for (const Case& c : cases) {
        StandInDriverServices services;
        if (c.registered) services.services["pxfupper"] = upperFilterService();
        MemorySession s;
        // The third and fourth members are left empty and zero; only the two states drive the
        // plan.
        s.components["PXFUpperSYS64"] = {c.installed, c.action, "", 0};
        EXPECT_EQ((c.remove ? upperFilterRemove : upperFilterCreate)(s, services), 0) << c.name;
        std::vector<std::pair<std::string, std::string>> scheduled;
        for (const auto& one : s.scheduled) scheduled.emplace_back(one.action, one.data);
        EXPECT_EQ(scheduled, c.scheduled) << c.name;
        EXPECT_EQ(s.logLines.back(), c.lastLine) << c.name;
        // Exactly 200000 ticks are announced whenever anything was scheduled, and none when
        // nothing was.
        EXPECT_EQ(s.expectedTicks, c.scheduled.empty() ? 0 : 200000) << c.name;
    }
    // "Looking up system driver..." fills field 2 only: the component line's
    // second text stays.
    StandInDriverServices services;
    services.services["pxfupper"] = upperFilterService();
    MemorySession s;
    s.components["PXFUpperSYS64"] = {3, 2, "", 0};
    ASSERT_EQ(upperFilterRemove(s, services), 0);
    EXPECT_EQ(s.logLines[1],
              "VXDriver::VXDriverPXFUpperUninstall: Looking up system driver..., status = 3, action = 2");
}

// Each case gives the CustomActionData text, the starting registry and open handles, the expected
// result, the single error record if there is one, whether the service remains, and whether a
// reboot marker appears. Lower-case "update" and the extra "|x" field are accepted. Removing an
// absent service succeeds. An open handle keeps the service and asks for a reboot instead.
TEST(UpperFilter, DeferredCommands) {
    struct Case {
        const char* name;
        const char* data;
        bool registered;
        int openHandles;
        int result;
        const char* error;
        bool present;
        bool restart;
    };
    const Case cases[] = {
        {"create", "CREATE", false, 0, 0, "", true, false},
        {"create existing", "CREATE", true, 0, 1603,
         "28202: CREATE | LookupDriver | E_UNEXPECTED | driver is already registered", true, false},
        {"update", "update", true, 0, 0, "", true, false},
        {"update absent", "UPDATE", false, 0, 1603,
         "28202: UPDATE | LookupDriver | E_UNEXPECTED | can't update unregistered driver.", false, false},
        {"remove", "REMOVE|x", true, 0, 0, "", false, false},
        {"remove absent", "REMOVE", false, 0, 0, "", false, false},
        {"remove while open", "REMOVE", true, 1, 0, "", true, true},
        {"unknown", "DELETE", true, 0, 1603,
         "28202: DELETE | ValidateArguments | E_NOTIMPL | unsupported action requested", true, false},
        {"lookup", "LOOKUP", true, 0, 1603, "", true, false},
        {"no data", "", true, 0, 1603, "28202: <unknown> | ValidateParameters | 0x00000057", true, false},
    };
    for (const Case& c : cases) {
        utils::testing::TempFolder root;
        // The reboot request is written as a file under run/ in the machine root, so that folder
        // must exist first.
        std::filesystem::create_directories(root / "run");
        StandInDriverServices services;
        services.openHandles = c.openHandles;
        if (c.registered) services.services["pxfupper"] = upperFilterService();
        MemorySession s;
        s.machine_.root = root.path();
        // The "no data" case leaves the property unset, which exercises the required-property
        // failure with the 0x00000057 code.
        if (*c.data != '\0') s.properties["CustomActionData"] = c.data;
        EXPECT_EQ(upperFilterAction(s, services), c.result) << c.name;
        if (*c.error == '\0') {
            EXPECT_TRUE(s.errors.empty()) << c.name;
        } else {
            ASSERT_EQ(s.errors.size(), 1u) << c.name;
            EXPECT_EQ(s.errors[0], c.error) << c.name;
        }
        EXPECT_EQ(services.services.count("pxfupper") == 1, c.present) << c.name;
        // The marker exists only in the case where a removal met an open handle.
        EXPECT_EQ(std::filesystem::exists(root / "run/reboot-required"), c.restart) << c.name;
        // Every run uses up the two steps Create or Remove announced.
        EXPECT_EQ(s.doneTicks, c.result == 0 || *c.error != '\0' || std::string(c.data) == "LOOKUP" ? 200000 : 0)
            << c.name;
    }
    StandInDriverServices services;
    MemorySession s;
    s.properties["CustomActionData"] = "CREATE";
    ASSERT_EQ(upperFilterAction(s, services), 0);
    const DriverService& made = services.services.at("pxfupper");
    EXPECT_EQ(made.displayName, "Vantrel Gatemark Firewall Driver - Upper Layer");
    EXPECT_EQ(made.binaryPath, "System32\\DRIVERS\\pxfupper.sys");
    EXPECT_EQ(made.dependencies, "pxflower");
    EXPECT_EQ(made.description, "This is a part of Vantrel Gatemark Firewall");
    EXPECT_EQ(made.type, 1u);
    EXPECT_EQ(made.startType, 3u);
}

// Quotes around the command are stripped before parsing. Every text uses "\r\n" between lines.
// REMOVE with an open handle still reports "Not required" on this path.
TEST(UpperFilter, CommandLineTexts) {
    struct Case {
        const char* command;
        bool registered;
        int openHandles;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {"\"LOOKUP\"", false, 0, true, "System driver 'pxfupper' was not found."},
        {"LOOKUP", true, 0, true, "System driver 'pxfupper' was found."},
        {"REMOVE", false, 0, true,
         "PXF system driver setup has been completed successfuly.\r\nAction: REMOVE\r\nReboot: Not required"},
        {"REMOVE", true, 1, true,
         "PXF system driver setup has been completed successfuly.\r\nAction: REMOVE\r\nReboot: Not required"},
        {"CREATE", true, 0, false, "PXF system driver setup has failed.\r\nSystem driver 'pxfupper' already exists."},
        {"UPDATE", false, 0, false,
         "PXF system driver setup has failed.\r\nSystem driver 'pxfupper' was not found, can't update non-existing "
         "device."},
        {"MAKE", false, 0, false, "PXF system driver setup has failed.\r\nInvalid action command (MAKE)."},
    };
    for (const Case& c : cases) {
        StandInDriverServices services;
        services.openHandles = c.openHandles;
        if (c.registered) services.services["pxfupper"] = upperFilterService();
        std::string text;
        EXPECT_EQ(runUpperFilterAction(c.command, services, text), c.ok) << c.command;
        EXPECT_EQ(text, c.text) << c.command;
    }
    StandInDriverServices services;
    // An injected create failure of 5 appears as the failing function name with the HRESULT
    // 0x80070005.
    services.failCreate = 5;
    std::string text;
    EXPECT_FALSE(runUpperFilterAction("CREATE", services, text));
    EXPECT_EQ(text,
              "PXF system driver setup has failed.\r\nFunction 'PXFUpperCreate' has failed with result 0x80070005.");
}

}  // namespace
}  // namespace vantrel::vxdriver
