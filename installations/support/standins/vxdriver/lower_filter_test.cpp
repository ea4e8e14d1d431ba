#include "support/standins/vxdriver/lower_filter.h"

#include <gtest/gtest.h>

#include "support/session/testing/memory_session.h"
#include "support/standins/vxdriver/testing/filter_files.h"
#include "support/standins/vxdriver/testing/net_cfg.h"
#include "support/standins/vxdriver/testing/oem_machine.h"

namespace vantrel::vxdriver {
namespace {

using session::testing::MemorySession;
using testing::StandInFilterFiles;
using testing::StandInNetCfg;
using testing::StandInOemMachine;
using Lines = std::vector<std::string>;

constexpr char kInf[] = "D:\\pkg\\lower.inf";

// The session names the device vt_pxflower, its INF component and its driver component; the INF
// component's key file is kInf, whose class the filter files report as NetService.
struct Fixture {
    Fixture() {
        oem.files = {kInf, "D:\\pkg\\lowermp.inf"};
        oem.keys["SYSTEM\\CurrentControlSet\\Services\\vt_px"] = {};
        files.classes[kInf] = {kNetServiceClass, "NetService"};
        s.properties = {{"VXDriverPXFDeviceName", "vt_pxflower"},
                        {"VXDriverPXFDeviceConfig", "PXFLowerINF"},
                        {"VXDriverPXFDeviceDriver", "PXFLowerSYS"}};
        s.components["PXFLowerINF"] = {2, 3, kInf, 0};
        s.components["PXFLowerSYS"] = {2, 3, "", 0};
    }
    StandInNetCfg netCfg;
    StandInOemMachine oem;
    StandInFilterFiles files;
    LowerFilterSystem system{netCfg, oem, files};
    MemorySession s;
};

TEST(LowerFilter, ParsesCommandStrings) {
    // Fields split on | and on , and empty fields are dropped, so CREATE||D:\a.inf shifts the path
    // into the id and a,b.inf loses its tail; only CREATE and UPDATE keep a path.
    const struct {
        const char* text;
        int code;
        const char* id;
        const char* path;
    } cases[] = {
        {" create | vt_px | D:\\a.inf ", 3, "vt_px", "D:\\a.inf"},
        {"CREATE||D:\\a.inf", 3, "D:\\a.inf", ""},
        {"UPDATE|x|D:\\a,b.inf", 4, "x", "D:\\a"},
        {"lookup|x|y", 1, "x", ""},
        {"REMOVE", 2, "", ""},
        {"DROP|x", 0, "x", ""},
    };
    for (const auto& c : cases) {
        const ParsedFilterCommand p = parseLowerCommand(c.text);
        EXPECT_EQ(p.code, c.code) << c.text;
        EXPECT_EQ(p.id, c.id) << c.text;
        EXPECT_EQ(p.infPath, c.path) << c.text;
    }
}

TEST(LowerFilter, LookupCreateAndRemovePlan) {
    Fixture f;
    ASSERT_EQ(lowerFilterLookup(f.s, f.system), 0);
    // A lookup that finds nothing leaves the found property unset.
    EXPECT_EQ(f.s.properties.count("VXDRIVER_PXFDEVICE_FOUND"), 0u);
    ASSERT_EQ(lowerFilterCreate(f.s, f.system), 0);
    ASSERT_EQ(f.s.scheduled.size(), 2u);
    EXPECT_EQ(f.s.scheduled[0].action, "VXDriverPXFLowerActionRollback");
    EXPECT_EQ(f.s.scheduled[0].data, "REMOVE|vt_pxflower");
    EXPECT_EQ(f.s.scheduled[1].action, "VXDriverPXFLowerActionDeferred");
    EXPECT_EQ(f.s.scheduled[1].data, std::string("CREATE|vt_pxflower|") + kInf);
    // The create plan announces four steps of 100000 ticks.
    EXPECT_EQ(f.s.expectedTicks, 400000);

    // Putting the name under the INF's class makes the device present, which turns the plan into a
    // single UPDATE with no rollback.
    f.netCfg.components[kNetServiceClass] = {"vt_pxflower"};
    ASSERT_EQ(lowerFilterLookup(f.s, f.system), 0);
    EXPECT_EQ(f.s.properties.at("VXDRIVER_PXFDEVICE_FOUND"), "Yes");
    EXPECT_EQ(f.s.properties.at("VXDRIVER_PXFDEVICE_CLASS"), kNetServiceClass);
    f.s.scheduled.clear();
    ASSERT_EQ(lowerFilterCreate(f.s, f.system), 0);
    ASSERT_EQ(f.s.scheduled.size(), 1u);
    EXPECT_EQ(f.s.scheduled[0].data, std::string("UPDATE|vt_pxflower|") + kInf);

    f.s.scheduled.clear();
    f.s.logLines.clear();
    // Changes the driver component's state so the removal plan proceeds.
    f.s.components["PXFLowerSYS"] = {3, 2, "", 0};
    ASSERT_EQ(lowerFilterRemove(f.s, f.system), 0);
    ASSERT_EQ(f.s.scheduled.size(), 1u);
    EXPECT_EQ(f.s.scheduled[0].data, "REMOVE|vt_pxflower");
    // "Configuring device removal..." shows the key-file line's second text.
    EXPECT_NE(std::find(f.s.logLines.begin(), f.s.logLines.end(),
                        "VXDriver::VXDriverPXFLowerUninstall: Configuring device removal..., Directory = D:\\pkg\\, "
                        "KeyPath = lower.inf"),
              f.s.logLines.end());
}

TEST(LowerFilter, DeferredRunsAndRefusals) {
    struct Case {
        const char* name;
        std::string data;
        bool present;
        int result;
        const char* error;
        bool installedAfter;
    };
    const std::string inf = kInf;
    // Error texts join the record's fields with " | " after 28202. A refused create keeps the
    // device the test put there, and LOOKUP fails with no error record because the deferred action
    // has no lookup operation.
    const Case cases[] = {
        {"create", "CREATE|vt_pxflower|" + inf, false, 0, "", true},
        {"create existing", "CREATE|vt_pxflower|" + inf, true, 1603,
         "28202: CREATE | LookupDevice | E_UNEXPECTED | device is already registered", true},
        {"update", "UPDATE|vt_pxflower|" + inf, true, 0, "", true},
        {"update missing", "UPDATE|vt_pxflower|" + inf, false, 1603,
         "28202: UPDATE | LookupDevice | E_UNEXPECTED | device can not be updated, it doesn't exists", false},
        {"remove", "REMOVE|vt_pxflower", true, 0, "", false},
        {"remove missing", "REMOVE|vt_pxflower", false, 0, "", false},
        {"lookup", "LOOKUP|vt_pxflower", true, 1603, "", true},
        {"two separators", "CREATE||" + inf, false, 1603,
         "28202: CREATE | ValidateArguments | E_INVALIDARG | missing configuration filename", false},
        {"missing inf", "CREATE|vt_pxflower|D:\\pkg\\none.inf", false, 1603,
         "28202: CREATE | ValidateArguments | 0x80070002 | specified path doesn't exist", false},
        {"unknown", "DROP|vt_pxflower", false, 1603,
         "28202: DROP | ValidateArguments | E_NOTIMPL | unsupported action requested", false},
        {"no data", "", false, 1603, "28202: <unknown> | ValidateParameters | 0x00000057", false},
    };
    for (const Case& c : cases) {
        Fixture f;
        if (c.present) f.netCfg.components[kNetServiceClass] = {"vt_pxflower"};
        // An empty data string stands for no CustomActionData property at all, which reaches the
        // ValidateParameters refusal.
        if (!c.data.empty()) f.s.properties["CustomActionData"] = c.data;
        EXPECT_EQ(lowerFilterAction(f.s, f.system), c.result) << c.name;
        if (*c.error == '\0') {
            EXPECT_TRUE(f.s.errors.empty()) << c.name;
        } else {
            ASSERT_EQ(f.s.errors.size(), 1u) << c.name;
            EXPECT_EQ(f.s.errors[0], c.error) << c.name;
        }
        std::string guid = kZeroGuid;
        // installedAfter checks the network configuration itself, so a refusal must leave it
        // unchanged.
        EXPECT_EQ(lookupNetComponent(f.netCfg, "vt_pxflower", guid).result == 0, c.installedAfter) << c.name;
        // The full budget, whatever happened; and the folder it found.
        EXPECT_EQ(f.s.doneTicks, 400000) << c.name;
        EXPECT_EQ(f.files.folder, "C:\\Windows\\system32\\") << c.name;
    }
}

TEST(LowerFilter, RunsInTheInfFolderAndGoesBack) {
    Fixture f;
    f.s.properties["CustomActionData"] = std::string("CREATE|vt_pxflower|") + kInf;
    ASSERT_EQ(lowerFilterAction(f.s, f.system), 0);
    // The first change goes to the INF's folder with its trailing backslash; the second is the
    // guard restoring the saved folder.
    EXPECT_EQ(f.files.folders, (Lines{"D:\\pkg\\", "C:\\Windows\\system32\\"}));
}

TEST(LowerFilter, AnUnreadableClassIsRefusedByTheInstall) {
    Fixture f;
    // An empty class passes the INF checks and is refused by the install call, which the error
    // reports under PXFCreateDevice with that call's reason text.
    f.files.classes[kInf] = {"", ""};
    f.s.properties["CustomActionData"] = std::string("CREATE|vt_pxflower|") + kInf;
    EXPECT_EQ(lowerFilterAction(f.s, f.system), 1603);
    ASSERT_EQ(f.s.errors.size(), 1u);
    EXPECT_EQ(f.s.errors[0], "28202: CREATE | PXFCreateDevice | 0x80070057 | Invalid network device class specified.");
}

TEST(LowerFilter, CommandLineTexts) {
    struct Case {
        std::string command;
        bool present;
        bool ok;
        std::string text;
    };
    const std::string inf = kInf;
    // The command-line twin answers LOOKUP itself, reports an absent REMOVE as a completed setup
    // and names failures in plain text; the empty parentheses come from an empty id.
    const Case cases[] = {
        {"LOOKUP|vt_pxflower", true, true,
         "Device 'vt_pxflower' was found.\nClass: {4D36E974-E325-11CE-BFC1-08002BE10318}."},
        {"LOOKUP|vt_pxflower", false, true, "Device 'vt_pxflower' was not found."},
        {"REMOVE|vt_pxflower", false, true,
         "PXF device setup has been completed successfuly.\r\nAction: REMOVE\r\nReboot: Not required"},
        {"CREATE|vt_pxflower|" + inf, false, true,
         "PXF device setup has been completed successfuly.\r\nAction: CREATE\r\nReboot: Not required"},
        {"CREATE|vt_pxflower|" + inf, true, false,
         "PXF device setup has failed.\r\nDevice 'vt_pxflower' is already installed.\nClass: "
         "{4D36E974-E325-11CE-BFC1-08002BE10318}."},
        {"UPDATE|vt_pxflower|" + inf, false, false,
         "PXF device setup has failed.\r\nDevice 'vt_pxflower' was not found, can't update non-existing device."},
        {"CREATE|vt_pxflower", false, false, "PXF device setup has failed.\r\nMissing path to configuration file."},
        {"CREATE", false, false, "PXF device setup has failed.\r\nInvalid device name ()."},
    };
    for (const Case& c : cases) {
        Fixture f;
        if (c.present) f.netCfg.components[kNetServiceClass] = {"vt_pxflower"};
        std::string text;
        EXPECT_EQ(runLowerFilterAction(c.command, f.system, text), c.ok) << c.command;
        EXPECT_EQ(text, c.text) << c.command;
        // The command-line path never changes the current folder.
        EXPECT_TRUE(f.files.folders.empty());
    }
}

}  // namespace
}  // namespace vantrel::vxdriver
