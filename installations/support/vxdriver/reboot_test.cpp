/*
 * Tests the restart request against a temporary root, judging by the session's last log line and
 * by the files written under root/run. The cases cover a check before any request, creation, a
 * repeat that returns 1, joining a request another package placed without rewriting its flag, and
 * a missing run folder that is reported as a result instead of an exception.
 */
#include "support/vxdriver/reboot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/session/testing/memory_session.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vxdriver {
namespace {

using session::testing::MemorySession;

// Reads a whole file into a string; a missing file gives "".
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The order matters: the check before any request must log "no request found", and the same check
// at the end must log "executed".
TEST(RestartRequest, PlacedOnceAndShownToTheSystem) {
    utils::testing::TempFolder root;
    // The code writes into root/run, so that folder must exist before the request for creation to
    // succeed.
    std::filesystem::create_directories(root / "run");
    MemorySession s;
    s.machine_.root = root.path();
    s.properties["ProductCode"] = "{PRODUCT}";
    ASSERT_EQ(VXDriverScheduleReboot(s), 0);
    EXPECT_EQ(s.logLines.back(),
              "VXDriver::ScheduleReboot: Processing requests for system restart, no request found, id=0x00000000, "
              "result=0x00000000");
    EXPECT_EQ(requestScheduleReboot(s), 0);
    EXPECT_EQ(s.logLines.back(),
              "VXDriver::ScheduleReboot: System restart is needed, request created, id=0x00000000, result=0x00000000");
    // The second call finds both files and returns 1. The next two checks prove that neither file
    // got a second copy of its line.
    EXPECT_EQ(requestScheduleReboot(s), 1);
    EXPECT_EQ(s.logLines.back(),
              "VXDriver::ScheduleReboot: System restart is needed, request already placed, id=0x00000000, "
              "result=0x00000001");
    EXPECT_EQ(readAll(root / "run/reboot-required"), "*** System restart required ***\n");
    EXPECT_EQ(readAll(root / "run/reboot-required.pkgs"), "vantrel\n");
    ASSERT_EQ(VXDriverScheduleReboot(s), 0);
    EXPECT_EQ(s.logLines.back(),
              "VXDriver::ScheduleReboot: Processing requests for system restart, request executed successfully, "
              "id=0x00000000, result=0x00000000");
}

TEST(RestartRequest, JoinsARequestOfAnotherPackage) {
    utils::testing::TempFolder root;
    std::filesystem::create_directories(root / "run");
    // Another package's request is already in place, so only the .pkgs line should be added.
    std::ofstream(root / "run/reboot-required") << "*** System restart required ***\n";
    std::ofstream(root / "run/reboot-required.pkgs") << "linux-image-amd64\n";
    MemorySession s;
    s.machine_.root = root.path();
    EXPECT_EQ(requestScheduleReboot(s), 0);
    // The package's line is appended after the existing one, and the flag text stays as that
    // package wrote it.
    EXPECT_EQ(readAll(root / "run/reboot-required.pkgs"), "linux-image-amd64\nvantrel\n");
    EXPECT_EQ(readAll(root / "run/reboot-required"), "*** System restart required ***\n");
}

TEST(RestartRequest, AFailureIsReportedNotThrown) {
    utils::testing::TempFolder root;  // no run folder
    MemorySession s;
    s.machine_.root = root.path();
    // Without root/run, both stat and open fail, and the errno is returned as this HRESULT instead
    // of being thrown.
    EXPECT_EQ(requestScheduleReboot(s), static_cast<int32_t>(0x80070002));
    EXPECT_EQ(s.logLines.back(),
              "VXDriver::ScheduleReboot: System restart is needed, request failed, id=0x00000000, result=0x80070002");
}

}  // namespace
}  // namespace vantrel::vxdriver
