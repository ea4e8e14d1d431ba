#include "tvxsvc/service_shell.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "log/log_man.h"
#include "platform/event_log.h"
#include "platform/fake_service_host.h"
#include "platform/instance_lock.h"
#include "platform/temp_folder.h"
#include "tvxsvc/fake_tunnel.h"
#include "tvxsvc/service_log.h"
#include "tvxsvc/vpn_fsm.h"

namespace vantrel::tvxsvc {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Holder final : public EngineHolder {
public:
    explicit Holder(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    ~Holder() override { --alive_; }

private:
    std::atomic<int>& alive_;
};

// The server thread over the fake tunnel, with the logs and the run folder
// in temporary folders.
class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(openLogs(logs_.path() + "/", manager_));
        logsOpen_ = true;
        initServiceDescriptor(descriptor_, "/opt/vantrel/tvxsvc");
        context_.makeFsm = [this] { return std::make_unique<VpnFSM>(tunnel_); };
        context_.makeHolder = [this](VpnFSM&, const ServiceFolders&) -> std::unique_ptr<EngineHolder> {
            runningWhenBuilt_ = descriptor_.running.load();
            ++built_;
            if (holderFails_) return nullptr;
            return std::make_unique<Holder>(alive_);
        };
    }
    void TearDown() override {
        if (logsOpen_) closeLogs(manager_);
    }
    std::string readLog(const char* name) {
        closeLogs(manager_);
        logsOpen_ = false;
        return readFile(logs_.path() + "/" + name);
    }

    platform::TempFolder logs_;
    platform::TempFolder run_;
    log::LogMan manager_{""};
    bool logsOpen_ = false;
    FakeTunnel tunnel_;
    utils::ServiceDescriptor descriptor_;
    platform::InstanceLocks locks_{run_.path()};
    ShellContext context_{descriptor_, locks_, serviceFolders(""), {}, {}};
    bool holderFails_ = false;
    std::atomic<int> built_{0};
    std::atomic<int> alive_{0};
    int runningWhenBuilt_ = -1;
};

TEST_F(Shell, ConflictingProductsStopTheStartBeforeAnythingRuns) {
    struct Case {
        const char* lock;
        const char* errorText;
        const char* logLine;
    };
    const Case cases[] = {
        {"Global\\GmChkEvent", "Cannot run concurrently with Vantrel Gatemark Firewall.",
         "main: Vantrel VPN Client Service 6.6.0 build 5729 failed to start because Vantrel Gatemark Firewall is "
         "running."},
        {"PXF_VpnClient_hiddenWnd", "Cannot run concurrently with another Vantrel VPN Client.",
         "main: Vantrel VPN Client Service 6.6.0 build 5729 failed to start because another instance of Vantrel VPN "
         "Client is running."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lock);
        platform::InstanceLock held = locks_.acquire(c.lock);
        ASSERT_TRUE(held);
        descriptor_.errorFlag = 0;
        serviceRun(context_);
        EXPECT_EQ(descriptor_.errorFlag, 1);
        EXPECT_STREQ(descriptor_.errorText, c.errorText);
        EXPECT_EQ(descriptor_.running, 0);
    }
    EXPECT_EQ(built_, 0);
    const std::string error = readLog("error.log");
    for (const Case& c : cases) EXPECT_NE(error.find(c.logLine), std::string::npos) << error;
    EXPECT_EQ(readFile(logs_.path() + "/debug.log").find("started."), std::string::npos);
}

TEST_F(Shell, DriverFailureIsReportedBetweenStartedAndStopped) {
    tunnel_.initResult = 1;
    tunnel_.initError = 25;
    serviceRun(context_);
    EXPECT_EQ(descriptor_.errorFlag, 1);
    EXPECT_EQ(descriptor_.running, 0);
    EXPECT_STREQ(descriptor_.errorText, "Failed to initialize vpn driver.");
    EXPECT_EQ(built_, 0);
    const std::string debug = readLog("debug.log");
    const auto started = debug.find("Vantrel VPN Client Service 6.6.0 build 5729 started.");
    const auto stopped = debug.find("Vantrel VPN Client Service 6.6.0 build 5729 stopped.");
    ASSERT_NE(started, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(started, stopped);
    EXPECT_NE(readFile(logs_.path() + "/error.log").find("VpnFSM: Failed to initialize VPN driver (25)."),
              std::string::npos);
}

TEST_F(Shell, RunningOnlyOnceTheHolderExistsAndItGoesAtTheStop) {
    std::thread server([&] { serviceRun(context_); });
    for (int i = 0; i < 500 && !descriptor_.running; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(descriptor_.running, 1);
    EXPECT_EQ(runningWhenBuilt_, 0);
    EXPECT_EQ(alive_, 1);
    descriptor_.stopFlag = 1;
    server.join();
    EXPECT_EQ(alive_, 0);
    EXPECT_EQ(descriptor_.errorFlag, 0);
}

// The wrapper in service mode over the shell: a holder that cannot be built
// never shows "running" and stops the service with its error.
utils::ServiceDescriptor* gDescriptor = nullptr;
ShellContext* gContext = nullptr;
void runShell(void*) { serviceRun(*gContext); }

TEST_F(Shell, FailedHolderEndsTheServiceWithItsError) {
    holderFails_ = true;
    platform::FakeServiceHost host;
    host.setStartPending(true);
    platform::RecordingEventLog events;
    gDescriptor = &descriptor_;
    gContext = &context_;
    descriptor_.runCallback = runShell;
    const int status = utils::runService(descriptor_, 0, utils::ServicePlatform{host, events, locks_});
    EXPECT_EQ(status, 1);
    for (const platform::ServiceStatus& s : host.statuses()) EXPECT_NE(s.state, platform::kServiceRunning);
    ASSERT_FALSE(events.events().empty());
    EXPECT_EQ(events.events().back().text.rfind("Failed to start VPN Client Service.", 0), 0u);
    EXPECT_EQ(descriptor_.running, 0);
}

TEST(ShellText, StartErrorIsCutAndTerminated) {
    utils::ServiceDescriptor d;
    const std::string longText(300, 'x');
    setStartError(d, longText.c_str());
    EXPECT_EQ(std::string(d.errorText), std::string(127, 'x'));
}

TEST(ShellFolders, TestRootMovesEveryFolder) {
    const ServiceFolders f = serviceFolders("/tmp/r");
    EXPECT_EQ(f.logs, "/tmp/r/var/log/vantrel/");
    EXPECT_EQ(f.state, "/tmp/r/var/lib/vantrel");
    EXPECT_EQ(f.run, "/tmp/r/run/vantrel");
    EXPECT_EQ(f.units, "/tmp/r/etc/systemd/system");
    EXPECT_EQ(f.registry, "/tmp/r/etc/vantrel/registry");
}

TEST(ShellInstall, UnitNamesTheFoldersAndRestartsAndGoesAgain) {
    platform::TempFolder root;
    const std::string units = root.path() + "/units";
    ASSERT_TRUE(installTvxsvc("/opt/vantrel/tvxsvc", units));
    const std::string text = readFile(units + "/tvxsvc.service");
    for (const char* line : {"Description=Vantrel VPN Client Service\n", "ExecStart=\"/opt/vantrel/tvxsvc\"\n",
                             "Restart=on-abnormal\n", "RestartSec=15\n", "StartLimitBurst=3\n",
                             "LogsDirectory=vantrel\n", "StateDirectory=vantrel\n", "RuntimeDirectory=vantrel\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    struct stat st{};
    EXPECT_EQ(lstat((units + "/multi-user.target.wants/tvxsvc.service").c_str(), &st), 0);
    EXPECT_FALSE(installTvxsvc("/opt/vantrel/tvxsvc", units));
    EXPECT_EQ(errno, EEXIST);
    ASSERT_TRUE(uninstallTvxsvc(units));
    EXPECT_NE(lstat((units + "/tvxsvc.service").c_str(), &st), 0);
    EXPECT_FALSE(uninstallTvxsvc(units));
}

}  // namespace
}  // namespace vantrel::tvxsvc
