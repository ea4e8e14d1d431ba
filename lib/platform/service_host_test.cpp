/*
 * Tests SystemdServiceHost and SystemdUnits. For the host they cover the notify text, its delivery
 * over a real datagram socket, the path from a signal to a stop control, and wake-ups. For the
 * units they cover writing unit files into a temporary folder, enabling them through install, and
 * removing them through uninstall. They also check update, the refusal of values that could break
 * a setting into others, ordering, and the recovery drop-in. Some tests change process-wide state
 * (NOTIFY_SOCKET, and the SIGTERM and SIGINT dispositions) and put it back before they end.
 */
#include "platform/service_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "utils/testing/temp_folder.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {
namespace {

TEST(SystemdServiceHost, NotifyMessages) {
    struct Case {
        const char* name;
        ServiceStatus status;
        const char* message;
    };
    // The cases cover several rules. Wait hints become microseconds only in the two pending
    // states, so 3000 gives 3000000 and 500 gives 500000. READY=1 or STOPPING=1 comes before
    // STATUS. A newline inside the text becomes a space, so "bad\nREADY=1" stays inside STATUS
    // instead of becoming a second assignment. A stopped status with no text yields an empty
    // message.
    const Case kCases[] = {
        // clang-format off
        {"start pending", {kServiceStartPending, 0, 0, 0, 1, 3000, "Starting engine ..."},
         // clang-format on
         "STATUS=Starting engine ...\nEXTEND_TIMEOUT_USEC=3000000\n"},
        {"poll", {kServiceStartPending, 0, 0, 0, 2, 500, ""}, "EXTEND_TIMEOUT_USEC=500000\n"},
        // clang-format off
        {"running", {kServiceRunning, 5, 0, 0, 0, 0, "Engine is running"},
         "READY=1\nSTATUS=Engine is running\n"},
        {"stop pending", {kServiceStopPending, 5, 0, 0, 1, 4000, ""},
         "STOPPING=1\nEXTEND_TIMEOUT_USEC=4000000\n"},
        {"stopped with error", {kServiceStopped, 5, 1066, 1, 0, 0, "bad\nREADY=1"},
         "STATUS=bad READY=1\n"},
        // clang-format on
        {"stopped", {kServiceStopped, 0, 0, 0, 0, 0, ""}, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // notifyMessage is static, so these cases need no socket.
        EXPECT_EQ(SystemdServiceHost::notifyMessage(c.status), c.message);
    }
}

// A notify socket in a temporary folder, announced through NOTIFY_SOCKET.
class NotifySocket {
public:
    // Binds a datagram socket at path; sun_path is zero-initialized and the copy stops one byte
    // short, so the path stays terminated.
    explicit NotifySocket(const std::string& path) {
        fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        // bound_ is false when either the socket or the bind failed; callers assert on it before
        // relying on receive.
        bound_ = fd_ && bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Overwrites any NOTIFY_SOCKET inherited by the test process.
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket() { unsetenv("NOTIFY_SOCKET"); }
    bool bound() const { return bound_; }
    std::string receive() {
        pollfd p{fd_.get(), POLLIN, 0};
        // Waits at most 2000 ms and returns a marker string, so a missing message shows up in the
        // comparison instead of blocking the test.
        if (poll(&p, 1, 2000) != 1) return "(nothing)";
        char buf[512];
        const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "(error)";
    }

private:
    utils::UniqueFd fd_;
    bool bound_ = false;
};

TEST(SystemdServiceHost, ReportsThroughNotifySocket) {
    utils::testing::TempFolder folder;
    SystemdServiceHost host;
    // Clears any NOTIFY_SOCKET the runner may have inherited, so the first check sees no pending
    // start.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(host.isStartPending("tvxsvc"));
    NotifySocket notify(folder / "notify");
    ASSERT_TRUE(notify.bound());
    EXPECT_TRUE(host.isStartPending("tvxsvc"));
    // setStatus reaches the bound socket through sd_notify, which reads NOTIFY_SOCKET.
    host.setStatus({kServiceRunning, 5, 0, 0, 0, 0, "Engine is running"});
    EXPECT_EQ(notify.receive(), "READY=1\nSTATUS=Engine is running\n");
}

TEST(SystemdServiceHost, StopSignalsBecomeStopControls) {
    SystemdServiceHost host;
    ASSERT_TRUE(host.openControls());
    // While the first opening is active, a second one is refused.
    EXPECT_FALSE(host.openControls());  // one opening at a time
    // A zero timeout returns at once when no byte is pending.
    EXPECT_EQ(host.waitControl(0), kControlNone);
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // raise runs the handler before returning, so the stop byte is already in the pipe when
        // the wait begins.
        ASSERT_EQ(raise(sig), 0);
        EXPECT_EQ(host.waitControl(2000), kControlStop);
    }
    host.closeControls();
    struct sigaction current {};
    sigaction(SIGTERM, nullptr, &current);
    // The default disposition is expected here only because the test process starts with it;
    // closeControls puts back whatever was there before.
    EXPECT_EQ(current.sa_handler, SIG_DFL);  // the previous disposition is back
    // Once closed, waitControl returns without polling.
    EXPECT_EQ(host.waitControl(0), kControlNone);
}

// A wait without limit ends on a wake-up (no control) or on a stop signal,
// whichever comes; a wake-up given before the wait ends the next one.
TEST(SystemdServiceHost, WaitWithoutLimitEndsOnWakeOrStop) {
    SystemdServiceHost host;
    ASSERT_TRUE(host.openControls());
    // A wake-up given before the wait leaves a byte in the pipe, so a wait without limit returns
    // at once.
    host.wakeControlWait();
    EXPECT_EQ(host.waitControl(-1), kControlNone);
    // The 50 ms delay lets the main thread block in poll first; the wake-up still gets through
    // because waitControl does not hold the mutex while waiting.
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        host.wakeControlWait();
    });
    EXPECT_EQ(host.waitControl(-1), kControlNone);
    waker.join();
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(host.waitControl(-1), kControlStop);
    host.closeControls();
    // Once closed, wakeControlWait returns without writing.
    host.wakeControlWait();  // closed: nothing to wake
}

// A file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SystemdUnits, InstallWritesAndEnablesUninstallRemoves) {
    utils::testing::TempFolder folder;
    const SystemdUnits units(folder / "system");
    // The program path holds a space, a "$" and a "%". The expected ExecStart shows the escaping:
    // the path stays one quoted argument, with the characters doubled to $$ and %%.
    const ServiceUnit unit{"tvxsvc",
                           "tvxsvc",
                           "/opt/vantrel 6/bin/tvx$svc%",
                           15,
                           {},
                           {},
                           {},
                           SocketUnit{"tvxsvc", "port", {"127.0.0.1:43434"}, {"127.0.0.1:43434"}}};
    ASSERT_TRUE(units.install(unit));

    const std::string text = readAll(units.unitPath("tvxsvc"));
    // The install mark heads the file; uninstall and update later check for it.
    EXPECT_TRUE(text.starts_with(SystemdUnits::installMark("tvxsvc") + "\n[Unit]\n")) << text;
    for (const char* line :
         {"Description=tvxsvc\n", "Type=notify\n", "ExecStart=\"/opt/vantrel 6/bin/tvx$$svc%%\"\n",
          "Restart=on-failure\n", "RestartSec=15\n", "StartLimitIntervalSec=0\n", "WantedBy=multi-user.target\n",
          "Requires=tvxsvc.socket\n", "After=tvxsvc.socket\n", "Sockets=tvxsvc.socket\n", "Also=tvxsvc.socket\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    EXPECT_EQ(
        readAll(units.socketPath("tvxsvc")),
        SystemdUnits::installMark("tvxsvc") +
            "\n[Unit]\nDescription=port\nRefuseManualStop=yes\nWants=tvxsvc-port.service\n\n[Socket]\nListenStream=127."
            "0.0.1:43434\n"
            "ListenDatagram=127.0.0.1:43434\nService=tvxsvc-port.service\n\n[Install]\nWantedBy=sockets.target\n");
    // The keeper unit is written but not enabled, since the socket unit starts it; it is removed
    // again on uninstall.
    const std::string keeper = folder / "system/tvxsvc-port.service";
    EXPECT_EQ(readAll(keeper),
              SystemdUnits::installMark("tvxsvc") +
                  "\n[Unit]\nDescription=port keeper\nDefaultDependencies=no\n"
                  "BindsTo=tvxsvc.socket\nPartOf=tvxsvc.socket\nAfter=tvxsvc.socket\n"
                  "Before=sockets.target shutdown.target\nConflicts=shutdown.target\n\n"
                  "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n"
                  "CapabilityBoundingSet=\nNoNewPrivileges=yes\nRestrictAddressFamilies=AF_UNIX AF_NETLINK\n"
                  "SystemCallArchitectures=native\n");
    for (const std::string& file : {units.unitPath("tvxsvc"), units.socketPath("tvxsvc"), keeper}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // Each file is written with mode 0644 exactly.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    // The enable links are absolute symlinks back into the unit folder.
    EXPECT_EQ(std::filesystem::read_symlink(units.wantsLinkPath("tvxsvc")), units.unitPath("tvxsvc"));
    EXPECT_EQ(std::filesystem::read_symlink(units.socketLinkPath("tvxsvc")), units.socketPath("tvxsvc"));

    errno = 0;
    // All the files already exist, so the second install is refused with EEXIST before anything is
    // written.
    EXPECT_FALSE(units.install(unit));
    EXPECT_EQ(errno, EEXIST);

    ASSERT_TRUE(units.uninstall("tvxsvc", "tvxsvc"));
    for (const std::string& path : {units.unitPath("tvxsvc"), units.socketPath("tvxsvc"), units.wantsLinkPath("tvxsvc"),
                                    units.socketLinkPath("tvxsvc"), keeper}) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    }
    // The wants folder itself remains, now empty.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "system/multi-user.target.wants"));
    errno = 0;
    // With the service file gone, a second uninstall finds nothing and reports ENOENT.
    EXPECT_FALSE(units.uninstall("tvxsvc", "tvxsvc"));
    EXPECT_EQ(errno, ENOENT);
}

// Only what install wrote is removed: a package's unit elsewhere and its
// links, an administrator's own unit file or mask in the folder, stay as
// they are, and uninstall says why it did nothing.
TEST(SystemdUnits, UninstallLeavesAUnitItDidNotWriteAlone) {
    utils::testing::TempFolder folder;
    const SystemdUnits units(folder / "system");
    std::filesystem::create_directories(folder / "system/multi-user.target.wants");
    std::filesystem::create_directories(folder / "system/sockets.target.wants");
    const std::string packageUnit = "/lib/systemd/system/tvxsvc.service";
    // These links enable a package's units outside the folder; uninstall removes a link only when
    // it points at the folder's own file.
    std::filesystem::create_symlink(packageUnit, units.wantsLinkPath("tvxsvc"));
    std::filesystem::create_symlink("/lib/systemd/system/tvxsvc.socket", units.socketLinkPath("tvxsvc"));
    const auto unchanged = [&] {
        EXPECT_EQ(std::filesystem::read_symlink(units.wantsLinkPath("tvxsvc")), packageUnit);
        EXPECT_EQ(std::filesystem::read_symlink(units.socketLinkPath("tvxsvc")), "/lib/systemd/system/tvxsvc.socket");
    };
    errno = 0;
    EXPECT_FALSE(units.uninstall("tvxsvc", "tvxsvc"));
    EXPECT_EQ(errno, ENOENT);
    unchanged();

    // An administrator's copy, and a mask.
    std::ofstream(units.unitPath("tvxsvc")) << "[Service]\nExecStart=/usr/sbin/tvxsvc\n";
    errno = 0;
    EXPECT_FALSE(units.uninstall("tvxsvc", "tvxsvc"));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(readAll(units.unitPath("tvxsvc")), "[Service]\nExecStart=/usr/sbin/tvxsvc\n");
    unchanged();
    std::filesystem::remove(units.unitPath("tvxsvc"));
    // A mask is a symlink to /dev/null; it is examined without being followed, so as a non-regular
    // file it also gives EPERM.
    std::filesystem::create_symlink("/dev/null", units.unitPath("tvxsvc"));
    errno = 0;
    EXPECT_FALSE(units.uninstall("tvxsvc", "tvxsvc"));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(std::filesystem::read_symlink(units.unitPath("tvxsvc")), "/dev/null");
    unchanged();
    errno = 0;
    // update applies the same ownership check before writing.
    EXPECT_FALSE(units.update(ServiceUnit{"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {}, {}}));
    EXPECT_EQ(errno, EPERM);
}

TEST(SystemdUnits, RefusesWhatCannotBeAUnit) {
    utils::testing::TempFolder folder;
    const SystemdUnits units(folder / "system");
    ServiceSandbox splitCalls;
    splitCalls.deniedSystemCalls = {"@privileged\nUser=nobody"};
    // Each entry breaks exactly one rule. The rules are an absolute, single-line program path;
    // one-line descriptions; names and directory names without ".."; and one-word list items with
    // no blank, newline or quote. Device and writable paths must be absolute and non-empty, the
    // umask may not exceed 0777, and socket names and addresses follow the same rules.
    const ServiceUnit kBad[] = {
        {"tvxsvc", "tvxsvc", "relative/tvxsvc", 15, {}, {}, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc\nExecStartPre=/bin/evil", 15, {}, {}, {}, {}},
        {"tvxsvc", "two\nlines", "/bin/tvxsvc", 15, {}, {}, {}, {}},
        {"../tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, "../vantrel", {}, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, "vantrel\nUser=nobody", {}, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, ServiceSandbox{{"CAP_NET_ADMIN\nUser=nobody"}, {}, {}, {}}, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, ServiceSandbox{{}, {"AF_INET AF_PACKET"}, {}, {}}, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, ServiceSandbox{{}, {}, {"net/tun"}, {}}, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, ServiceSandbox{{}, {}, {}, {"/run/x\"y"}}, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, ServiceSandbox{{}, {}, {}, {""}}, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, ServiceSandbox{{}, {}, {}, {}, 01777}, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, splitCalls, {}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {"network-online.target\nUser=nobody"}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {"a.target b.target"}, {}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {}, SocketUnit{"../x", "port", {}, {}}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {}, SocketUnit{"x", "two\nlines", {}, {}}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {}, SocketUnit{"x", "port", {"1.2.3.4:5 6"}, {}}},
        {"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {}, SocketUnit{"x", "port", {}, {"a\nListenFIFO=/x"}}},
    };
    for (const ServiceUnit& unit : kBad) {
        // The trace shows the unit text that would have been written for the failing case.
        SCOPED_TRACE(SystemdUnits::unitText(unit));
        errno = 0;
        EXPECT_FALSE(units.install(unit));
        EXPECT_EQ(errno, EINVAL);
    }
    // No refused case leaves a file behind.
    EXPECT_FALSE(std::filesystem::exists(units.unitPath("tvxsvc")));
}

TEST(SystemdUnits, UpdateRewritesOnlyAnInstalledUnit) {
    utils::testing::TempFolder folder;
    const SystemdUnits units(folder / "system");
    ServiceUnit unit{"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {}, {}};
    errno = 0;
    // update only rewrites a unit that install wrote; before that it gives ENOENT.
    EXPECT_FALSE(units.update(unit));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(units.install(unit));
    // With no directory name, no LogsDirectory, StateDirectory or RuntimeDirectory line is
    // written.
    EXPECT_EQ(readAll(units.unitPath("tvxsvc")).find("Directory="), std::string::npos);
    unit.description = "Vantrel VPN Client Service";
    unit.directoryName = "vantrel";
    ASSERT_TRUE(units.update(unit));
    // update rewrites the whole file, as the mark followed by the new unit text.
    EXPECT_EQ(readAll(units.unitPath("tvxsvc")),
              SystemdUnits::installMark("tvxsvc") + "\n" + SystemdUnits::unitText(unit));
    // The enable link made by install survives the update.
    EXPECT_TRUE(std::filesystem::is_symlink(units.wantsLinkPath("tvxsvc")));
}

TEST(SystemdUnits, OrderedAfterTheUnitsItWants) {
    ServiceUnit unit{"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {"network-online.target"}, {}};
    const std::string text = SystemdUnits::unitText(unit);
    const std::size_t service = text.find("[Service]");
    // Both lines must fall in the [Unit] section, ahead of [Service].
    EXPECT_LT(text.find("\nWants=network-online.target\n"), service) << text;
    EXPECT_LT(text.find("\nAfter=network-online.target\n"), service) << text;
    unit.after.clear();
    // With no wanted units and no socket, no After= line is written at all.
    EXPECT_EQ(SystemdUnits::unitText(unit).find("After="), std::string::npos);
}

// A drop-in gives an installed unit the restart settings that the unit's
// own text would carry, and nothing else.
TEST(SystemdUnits, RecoveryDropInHoldsTheUnitsRestartSettings) {
    utils::testing::TempFolder folder;
    const SystemdUnits units(folder / "system");
    const ServiceUnit unit{"tvxsvc", "tvxsvc", "/bin/tvxsvc", 15, {}, {}, {}, {}};
    const std::string text = SystemdUnits::recoveryText(unit);
    // A restartDelaySec of 15 becomes RestartSec=15; the drop-in holds these settings and nothing
    // else.
    EXPECT_EQ(text, "[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestart=on-failure\nRestartSec=15\n");
    const std::string full = SystemdUnits::unitText(unit);
    for (const char* line : {"StartLimitIntervalSec=0\n", "Restart=on-failure\n", "RestartSec=15\n"}) {
        EXPECT_NE(full.find(line), std::string::npos) << line;
    }
    ASSERT_TRUE(units.writeDropIn("tvxsvc", "recovery", text));
    // Drop-ins go into name.service.d under the unit folder, named dropIn plus ".conf".
    EXPECT_EQ(units.dropInPath("tvxsvc", "recovery"), folder / "system/tvxsvc.service.d/recovery.conf");
    EXPECT_EQ(readAll(units.dropInPath("tvxsvc", "recovery")), text);
    // Writing again replaces the same file instead of failing.
    ASSERT_TRUE(units.writeDropIn("tvxsvc", "recovery", text));  // again: the same file
    // A name or drop-in with ".." or a slash could point outside the folder, so each is refused
    // with EINVAL.
    for (const auto& [name, dropIn] : {std::pair{"../tvxsvc", "recovery"}, {"a/b", "recovery"}, {"tvxsvc", "../x"}}) {
        errno = 0;
        EXPECT_FALSE(units.writeDropIn(name, dropIn, text)) << name << " " << dropIn;
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
}  // namespace vantrel::platform
