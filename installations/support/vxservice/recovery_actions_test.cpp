/*
 * Tests the recovery actions against an in-memory session whose machine root is a temporary
 * folder. Each fixture places a unit file for tvxsvc in the root's lib/systemd/system. The drop-in
 * is expected under etc/systemd/system, byte for byte as kDropIn. The tests cover the scheduling
 * with and without a product name and the parsing of well-formed and bad data. They also check
 * names that are refused, the log and error lines each case writes, and that a second run leaves
 * one unchanged file.
 */
#include "support/vxservice/recovery_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/session/testing/memory_session.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vxservice {
namespace {

using session::testing::MemorySession;
using Lines = std::vector<std::string>;

// Written by hand: restarted 15 s after each failure; no start limit, which
// would count an administrator's restarts too.
constexpr char kDropIn[] =
    "[Unit]\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "Restart=on-failure\n"
    "RestartSec=15\n";

// Gives an empty string for a missing file, so a drop-in that was never written fails the
// comparison instead of throwing.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Fixture {
    Fixture() {
        // The session's machine resolves its unit folders under this root, so nothing outside the
        // temporary folder is touched.
        s.machine_.root = root.path();
        std::filesystem::create_directories(root / "lib/systemd/system");
        std::ofstream(root / "lib/systemd/system/tvxsvc.service") << "[Unit]\n";
    }
    std::string dropIn() const { return root / "etc/systemd/system/tvxsvc.service.d/recovery.conf"; }
    utils::testing::TempFolder root;
    MemorySession s;
};

TEST(ProductConfigure, SchedulesTheDeferredActionWhateverTheName) {
    for (const char* name : {"tvxsvc", ""}) {
        Fixture f;
        // For the empty name the property stays unset, so the scheduled data ends in a bare ';'.
        if (*name != '\0') f.s.properties["VXServiceProductName"] = name;
        EXPECT_EQ(VXServiceProductConfigure(f.s), 0);
        ASSERT_EQ(f.s.scheduled.size(), 1u);
        EXPECT_EQ(f.s.scheduled[0].action, "VXServiceExecuteActionDeferred");
        EXPECT_EQ(f.s.scheduled[0].data, std::string("SERVICE_CONFIG_FAILURE_ACTIONS;") + name);
        // The trailing space is the one before the value template's optional group, which drops
        // out with no fourth field.
        EXPECT_EQ(f.s.logLines.back(), std::string("VXService::VXServiceProductConfigure : "
                                                   "VXServiceExecuteActionDeferred = SERVICE_CONFIG_FAILURE_ACTIONS;") +
                                           name + " ");
    }
    Fixture f;
    // A failing deferred action still leaves the immediate one returning 0.
    f.s.doActionErrors["VXServiceExecuteActionDeferred"] = 1603;
    EXPECT_EQ(VXServiceProductConfigure(f.s), 0);
}

TEST(ExecuteAction, WritesTheRecoveryDropIn) {
    struct Case {
        const char* data;
        int result;
        const char* error;
        Lines lines;
    };
    const std::string p = "VXService::VXServiceExecuteAction : ";
    // Each case gives the data, the exit code, the single error line expected (empty for success)
    // and, where not empty, the exact log lines.
    const Case cases[] = {
        {"SERVICE_CONFIG_FAILURE_ACTIONS;tvxsvc",
         0,
         "",
         {p + "tvxsvc, SERVICE_CONFIG_FAILURE_ACTIONS",
          p + "tvxsvc, SERVICE_CONFIG_FAILURE_ACTIONS, using default settings",
          p + "tvxsvc, SERVICE_CONFIG_FAILURE_ACTIONS, succeeded (result = 0x00000000)"}},
        {" service_config_failure_actions ;tvxsvc;60",
         0,
         "",
         {p + "tvxsvc, SERVICE_CONFIG_FAILURE_ACTIONS, 60",
          p + "tvxsvc, SERVICE_CONFIG_FAILURE_ACTIONS, parameters ignored, using default settings",
          p + "tvxsvc, SERVICE_CONFIG_FAILURE_ACTIONS, succeeded (result = 0x00000000)"}},
        {"SERVICE_CONFIG_FAILURE_ACTIONS",
         1603,
         "28023: Invalid action parameters |  | E_NOTIMPL",
         {"VXService::VXServiceExecuteAction : Invalid value of CustomActionData (= SERVICE_CONFIG_FAILURE_ACTIONS)"}},
        {"SERVICE_CONFIG_RESTART;tvxsvc",
         1603,
         "28023: Invalid action parameters | SERVICE_CONFIG_RESTART | E_NOTIMPL",
         {"VXService::VXServiceExecuteAction : Invalid value of CustomActionData (= SERVICE_CONFIG_RESTART;tvxsvc)"}},
        {"SERVICE_CONFIG_FAILURE_ACTIONS;missing",
         1603,
         "28023: Failed to execute action | SERVICE_CONFIG_FAILURE_ACTIONS | 0x80070424",
         {}},
        {"SERVICE_CONFIG_FAILURE_ACTIONS;",
         1603,
         "28023: Failed to execute action | SERVICE_CONFIG_FAILURE_ACTIONS | 0x80070424",
         {}},
        // A name that climbs to a unit that exists is still no unit name.
        {"SERVICE_CONFIG_FAILURE_ACTIONS;../system/tvxsvc",
         1603,
         "28023: Failed to execute action | SERVICE_CONFIG_FAILURE_ACTIONS | 0x80070424",
         {}},
        {"SERVICE_CONFIG_FAILURE_ACTIONS;../../tvxsvc",
         1603,
         "28023: Failed to execute action | SERVICE_CONFIG_FAILURE_ACTIONS | 0x80070424",
         {}},
    };
    // A fresh fixture per case, so a drop-in from one case cannot satisfy the next.
    for (const Case& c : cases) {
        Fixture f;
        f.s.properties["CustomActionData"] = c.data;
        EXPECT_EQ(VXServiceExecuteAction(f.s), c.result) << c.data;
        if (*c.error == '\0') {
            EXPECT_TRUE(f.s.errors.empty()) << c.data;
            EXPECT_EQ(readAll(f.dropIn()), kDropIn);
        } else {
            ASSERT_EQ(f.s.errors.size(), 1u) << c.data;
            EXPECT_EQ(f.s.errors[0], c.error) << c.data;
            // On any failure not even the unit folder is created, which shows the validation
            // happens before any write.
            EXPECT_FALSE(std::filesystem::exists(f.root / "etc/systemd/system")) << c.data;
        }
        // Cases with an empty line list skip the log check and test only the result and the error.
        if (!c.lines.empty()) {
            EXPECT_EQ(f.s.logLines, c.lines) << c.data;
        }
    }
}

// The drop-in is overwritten in place: after two runs there is exactly one file in
// tvxsvc.service.d and its text is unchanged.
TEST(ExecuteAction, RunningTwiceLeavesTheSameSettings) {
    Fixture f;
    f.s.properties["CustomActionData"] = "SERVICE_CONFIG_FAILURE_ACTIONS;tvxsvc";
    ASSERT_EQ(VXServiceExecuteAction(f.s), 0);
    ASSERT_EQ(VXServiceExecuteAction(f.s), 0);
    EXPECT_EQ(readAll(f.dropIn()), kDropIn);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.root / "etc/systemd/system/tvxsvc.service.d"),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace vantrel::vxservice
