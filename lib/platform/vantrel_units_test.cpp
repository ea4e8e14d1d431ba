/*
 * Tests the systemd units for tvxsvc and the adapter. installService and uninstallService make a
 * round trip in a temporary folder, and the texts from tvxsvcUnit, SystemdUnits and
 * adapterUnitText are checked line by line. Where /usr/bin/systemd-analyze exists, the written
 * files also go through its verify and security commands; without it, each test is skipped from
 * that point on.
 */
#include "platform/vantrel_units.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/testing/temp_folder.h"

namespace vantrel::platform {
namespace {

// Reads the whole file; a file that cannot be opened yields an empty string, so a starts_with
// check on it fails.
std::string unitFileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct AnalyzeRun {
    int status = -1;
    std::string output;  // stdout and stderr
};

// Runs the command through the shell with stderr joined to stdout; status stays -1 when popen
// fails or the child did not exit normally, and is otherwise the exit code.
AnalyzeRun runAnalyze(const std::string& command) {
    AnalyzeRun run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Looks for the tool only at this fixed path; a systemd-analyze found elsewhere on PATH still
// leads to a skip.
bool haveAnalyzeTool() { return access("/usr/bin/systemd-analyze", X_OK) == 0; }

TEST(InstallService, WritesTheServiceAndItsSocketAndRemovesThem) {
    utils::testing::TempFolder folder;
    const SystemdUnits units(folder / "system");
    ASSERT_TRUE(installService("/usr/sbin/tvxsvc", units));
    for (const std::string& path : {units.unitPath("tvxsvc"), units.socketPath("tvxsvc")}) {
        // Both files must begin with the install mark line, which lets uninstallService tell its
        // own files from others.
        EXPECT_TRUE(unitFileText(path).starts_with(SystemdUnits::installMark("tvxsvc") + "\n")) << path;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(units.wantsLinkPath("tvxsvc")));
    EXPECT_TRUE(std::filesystem::is_symlink(units.socketLinkPath("tvxsvc")));
    // errno is cleared first so the EEXIST checked below can only come from the second install.
    errno = 0;
    EXPECT_FALSE(installService("/usr/sbin/tvxsvc", units));
    EXPECT_EQ(errno, EEXIST);
    ASSERT_TRUE(uninstallService(units));
    // is_empty throws on a missing folder, so these checks also require that the wants folders
    // remain, emptied of their links.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "system/multi-user.target.wants"));
    EXPECT_TRUE(std::filesystem::is_empty(folder / "system/sockets.target.wants"));
    EXPECT_FALSE(std::filesystem::exists(units.unitPath("tvxsvc")));
    EXPECT_FALSE(std::filesystem::exists(units.socketPath("tvxsvc")));
    // A second uninstall finds no tvxsvc.service and returns false.
    EXPECT_FALSE(uninstallService(units));
}

// The socket unit holds the control port for the service, which takes it
// by name; traffic while the service is down starts only the keeper; no
// start limit. systemd reads all three without a warning.
TEST(TvxsvcUnit, StartedWithItsSocketUnit) {
    const ServiceUnit unit = tvxsvcUnit("/usr/sbin/tvxsvc");
    ASSERT_TRUE(unit.socket);
    // The socket names tvxsvc-port.service as its Service, so traffic while tvxsvc is down starts
    // that unit and not tvxsvc itself.
    EXPECT_EQ(SystemdUnits::socketText(*unit.socket),
              "[Unit]\nDescription=Vantrel VPN Client Service control port\nRefuseManualStop=yes\n"
              "Wants=tvxsvc-port.service\n\n[Socket]\n"
              "ListenStream=127.0.0.1:43434\nListenDatagram=127.0.0.1:43434\nService=tvxsvc-port.service\n\n"
              "[Install]\nWantedBy=sockets.target\n");
    const std::string text = SystemdUnits::unitText(unit);
    for (const char* line : {"\nRequires=tvxsvc.socket\n", "\nAfter=network-online.target tvxsvc.socket\n",
                             "\nSockets=tvxsvc.socket\n", "\nStartLimitIntervalSec=0\n", "\nAlso=tvxsvc.socket\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    if (!haveAnalyzeTool()) GTEST_SKIP() << "no systemd-analyze";
    utils::testing::TempFolder folder;
    const SystemdUnits units(folder.path());
    // /bin/true is an executable that verify can find for ExecStart; verify also reads the
    // tvxsvc-port.service that the install writes beside the units.
    ASSERT_TRUE(installService("/bin/true", units));
    const AnalyzeRun verify = runAnalyze("/usr/bin/systemd-analyze verify " + units.socketPath("tvxsvc") + " " +
                                         units.unitPath("tvxsvc") + " " + folder.path() + "/tvxsvc-port.service");
    EXPECT_EQ(verify.status, 0) << verify.output;
    // Empty output means systemd printed no warning at all, not only that it found no error.
    EXPECT_EQ(verify.output, "");
}

// The adapter's boot unit makes a TAP device with CAP_NET_ADMIN alone and is
// otherwise closed, more than tvxsvc, which talks IP and keeps its files
// readable for its group: systemd reads it without a warning and rates its
// exposure low (9.6 without a sandbox).
TEST(AdapterUnit, SandboxedToMakingATapDevice) {
    const std::string text = adapterUnitText("/usr/libexec/vantrel/vxsetup");
    for (const char* line :
         {"\nExecStart=\"/usr/libexec/vantrel/vxsetup\" adapter-boot %i\n", "\nBefore=tvxsvc.service\n",
          "\nCapabilityBoundingSet=CAP_NET_ADMIN\n", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n",
          "\nDevicePolicy=closed\n", "\nDeviceAllow=/dev/net/tun rw\n", "\nRestrictAddressFamilies=AF_NETLINK\n",
          "\nWantedBy=multi-user.target\n", "\nDefaultInstance=vvnet0\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    const std::string service = SystemdUnits::unitText(tvxsvcUnit("/usr/sbin/tvxsvc"));
    for (const char* line : {"\nIPAddressDeny=any\n", "\nPrivateIPC=yes\n", "\nUMask=0077\n", "\nProcSubset=pid\n",
                             "\nSystemCallFilter=~@privileged @resources\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        EXPECT_EQ(service.find(line), std::string::npos) << line << "\n" << service;
    }
    // The first list sets the filter's kind: the "~" list must come after the
    // allowed calls to narrow them.
    EXPECT_LT(text.find("\nSystemCallFilter=@system-service\n"), text.find("\nSystemCallFilter=~"));
    if (!haveAnalyzeTool()) GTEST_SKIP() << "no systemd-analyze";
    utils::testing::TempFolder folder;
    // The file is named as an instance of the template, so systemd-analyze reads %i as vvnet0.
    const std::string unit = folder / "vantrel-adapter@vvnet0.service";
    std::ofstream(unit) << adapterUnitText("/bin/true");
    const AnalyzeRun verify = runAnalyze("/usr/bin/systemd-analyze verify " + unit);
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output, "");
    // security exits non-zero when the unit's exposure is above the threshold of 20, so a status
    // of 0 confirms the low rating.
    const AnalyzeRun security = runAnalyze("/usr/bin/systemd-analyze security --offline=yes --threshold=20 " + unit);
    EXPECT_EQ(security.status, 0) << security.output;
}

}  // namespace
}  // namespace vantrel::platform
