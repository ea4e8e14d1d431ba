#include "support/vxsetup/vxsetup.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netlink/route/link.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tap_device.h"
#include "platform/testing/foreign_udp_socket.h"
#include "platform/testing/links.h"
#include "platform/testing/netns_fixture.h"
#include "platform/vantrel_units.h"
#include "support/session/session.h"
#include "support/vxdriver/adapter_devices.h"
#include "support/vxdriver/entries.h"
#include "support/vxservice/entries.h"
#include "utils/testing/temp_folder.h"
#include "utils/unique_fd.h"

namespace vantrel::vxsetup {
namespace {

struct Result {
    int status = -1;
    std::string out;
};

// Runs the program (from the calling thread, so in its namespace).
Result vxsetup(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VXSETUP_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    session::SpawnRunner runner;
    Result r;
    r.status = runner.run(argv, &r.out);
    return r;
}

// What the kernel says of a link: kind, type, alias, MTU, up.
struct LinkInfo {
    bool exists = false;
    std::string kind;
    unsigned arpType = 0;
    std::string alias;
    unsigned mtu = 0;
    bool up = false;
};

LinkInfo linkInfo(const std::string& name) {
    LinkInfo info;
    platform::internal::NlSockPtr sock = platform::internal::connectRoute();
    rtnl_link* raw = nullptr;
    if (!sock || rtnl_link_get_kernel(sock.get(), 0, name.c_str(), &raw) < 0) return info;
    platform::internal::LinkPtr link(raw);
    info.exists = true;
    if (const char* kind = rtnl_link_get_type(link.get())) info.kind = kind;
    info.arpType = rtnl_link_get_arptype(link.get());
    if (const char* alias = rtnl_link_get_ifalias(link.get())) info.alias = alias;
    info.mtu = rtnl_link_get_mtu(link.get());
    info.up = (rtnl_link_get_flags(link.get()) & IFF_UP) != 0;
    return info;
}

// A TAP that is not the adapter (no alias), as another program makes it.
bool makePlainTap(const std::string& name) {
    utils::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return fd && ioctl(fd.get(), TUNSETIFF, &ifr) == 0 && ioctl(fd.get(), TUNSETPERSIST, 1) == 0;
}

struct Root {
    Root() {
        std::filesystem::create_directories(folder / "lib/systemd/system");
        std::ofstream(setupFile()) << platform::adapterUnitText("/usr/libexec/vantrel/vxsetup");
    }
    std::string setupFile() const { return folder / "lib/systemd/system/vantrel-adapter@.service"; }
    std::vector<std::string> action(const std::string& data) const {
        return {"VXDriverVPNAdapterActionDeferred", "--root", folder.path(), "--property", "CustomActionData=" + data};
    }
    utils::testing::TempFolder folder;
};

TEST(AdapterInNamespace, CreateUpdateRemove) {
    platform::testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << ns.error();
    Root root;
    ns.run([&] {
        ASSERT_EQ(vxsetup(root.action("CREATE|vvnet0|" + root.setupFile())).status, 0);
        LinkInfo info = linkInfo("vvnet0");
        EXPECT_TRUE(info.exists);
        EXPECT_EQ(info.kind, "tun");
        EXPECT_EQ(info.arpType, 1u);  // ARPHRD_ETHER: a TAP
        EXPECT_EQ(info.alias, platform::kAdapterDescription);
        EXPECT_EQ(info.mtu, 1500u);
        EXPECT_TRUE(info.up);
        // The boot unit's enabling is the package's: the actions leave it alone.
        EXPECT_FALSE(std::filesystem::exists(root.folder / "etc/systemd"));

        // The service finds it by its alias and reads it with several queues.
        std::unique_ptr<platform::TapDevice> tap = platform::makeLinuxTapDevice();
        platform::AdapterId id;
        ASSERT_TRUE(tap->findAdapter(platform::kAdapterDescription, id));
        EXPECT_EQ(id.name, "vvnet0");
        tap->setQueueLimit(2);
        ASSERT_TRUE(tap->open(id));
        EXPECT_EQ(tap->queueCount(), 2u);
        tap->close();

        // Creating again fails; updating keeps it.
        EXPECT_EQ(vxsetup(root.action("CREATE|vvnet0|" + root.setupFile())).status, 1);
        ASSERT_EQ(vxsetup(root.action("UPDATE|vvnet0|" + root.setupFile())).status, 0);
        EXPECT_TRUE(linkInfo("vvnet0").exists);

        ASSERT_EQ(vxsetup(root.action("REMOVE|vvnet0")).status, 0);
        EXPECT_FALSE(linkInfo("vvnet0").exists);
        // Removing what is not there succeeds with nothing done.
        EXPECT_EQ(vxsetup(root.action("REMOVE|vvnet0")).status, 0);
    });
}

TEST(AdapterInNamespace, OnlyATapWithTheAliasIsEverRemoved) {
    platform::testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << ns.error();
    Root root;
    ns.run([&] {
        ASSERT_TRUE(makePlainTap("vvnet0"));
        EXPECT_EQ(vxsetup(root.action("REMOVE|vvnet0")).status, 1);
        EXPECT_EQ(vxsetup(root.action("CREATE|vvnet0|" + root.setupFile())).status, 1);
        EXPECT_EQ(vxsetup({"RunVXDriverVPNAdapterAction", "REMOVE|vvnet0"}).status, 1);
        EXPECT_EQ(vxsetup({"adapter-boot", "vvnet0"}).status, 1);
        const LinkInfo info = linkInfo("vvnet0");
        EXPECT_TRUE(info.exists);
        EXPECT_EQ(info.alias, "");
        // The device operation itself refuses too, whoever calls it.
        vxdriver::LinuxAdapterDevices devices;
        bool restart = false;
        EXPECT_EQ(devices.remove("vvnet0", restart), vxdriver::kNameTaken);
        EXPECT_TRUE(linkInfo("vvnet0").exists);
        // "lo" is no TAP at all.
        EXPECT_EQ(vxsetup(root.action("REMOVE|lo")).status, 1);
        EXPECT_TRUE(linkInfo("lo").exists);
    });
}

// The boot unit's own command line, taken from its text, makes the adapter
// again after it was deleted.
TEST(AdapterInNamespace, BootUnitCommandBringsTheAdapterBack) {
    platform::testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << ns.error();
    Root root;
    const Result unit = vxsetup({"adapter-unit", VXSETUP_PROGRAM});
    ASSERT_EQ(unit.status, 0);
    const std::size_t at = unit.out.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos) << unit.out;
    std::string command = unit.out.substr(at + 11, unit.out.find('\n', at + 1) - at - 11);
    std::vector<std::string> argv;
    std::istringstream words(command);
    for (std::string word; words >> word;) {
        if (word.size() > 1 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
        argv.push_back(word == "%i" ? "vvnet0" : word);
    }
    ASSERT_EQ(argv.size(), 3u) << command;
    ASSERT_EQ(argv[0], VXSETUP_PROGRAM);
    argv.erase(argv.begin());
    ns.run([&] {
        ASSERT_EQ(vxsetup(root.action("CREATE|vvnet0|" + root.setupFile())).status, 0);
        std::string why;
        ASSERT_TRUE(platform::testing::deleteLink("vvnet0", &why)) << why;
        ASSERT_FALSE(linkInfo("vvnet0").exists);
        const Result boot = vxsetup(argv);
        EXPECT_EQ(boot.status, 0) << boot.out;
        const LinkInfo info = linkInfo("vvnet0");
        EXPECT_TRUE(info.exists);
        EXPECT_EQ(info.alias, platform::kAdapterDescription);
        EXPECT_TRUE(info.up);
        // Run again at the next boot with the adapter in place: nothing changes.
        EXPECT_EQ(vxsetup(argv).status, 0);
    });
}

// Without /dev/net/tun (an empty /dev/net in a mount namespace of the
// namespace thread) every way of making the adapter fails, keeps its own
// text, and names the missing device file and what gives it.
TEST(AdapterInNamespace, WithoutTheTunDeviceEachFailureNamesIt) {
    platform::testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << ns.error();
    Root root;
    const std::string cause =
        "/dev/net/tun cannot be opened: No such file or directory. Load the kernel's tun module (modprobe tun) or, in "
        "a container, give it /dev/net/tun.";
    const struct {
        std::vector<std::string> args;
        std::string text;
    } kCases[] = {
        {root.action("CREATE|vvnet0|" + root.setupFile()),
         "Error 28201: the VPN adapter could not be set up (CREATE, step CreateDevice: 0x80070002, Failed to register "
         "device. " +
             cause + ")."},
        {{"RunVXDriverVPNAdapterAction", "--root", root.folder.path(), "CREATE|vvnet0|" + root.setupFile()},
         "Function 'CreateDevice' has failed with result 0x80070002.\nReason: Failed to register device.\nCause: " +
             cause},
        {{"adapter-boot", "vvnet0"}, "VPN adapter vvnet0 could not be made. " + cause},
    };
    ns.run([&] {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.args[0]);
            // Both streams: the installer's errors go to its log on stderr.
            std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VXSETUP_PROGRAM};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::string out;
            EXPECT_EQ(session::SpawnRunner().run(argv, &out), 1);
            EXPECT_NE(out.find(c.text), std::string::npos) << out;
            EXPECT_FALSE(linkInfo("vvnet0").exists);
        }
    });
}

TEST(UnitTexts, TheServiceAndSocketUnitsAreTheOnesTvxsvcInstallWrites) {
    const Result unit = vxsetup({"service-unit", "/usr/sbin/tvxsvc"});
    ASSERT_EQ(unit.status, 0);
    EXPECT_EQ(unit.out, platform::SystemdUnits::unitText(platform::tvxsvcUnit("/usr/sbin/tvxsvc")));
    for (const char* line : {"\nExecStart=\"/usr/sbin/tvxsvc\"\n", "\nAfter=network-online.target tvxsvc.socket\n",
                             "\nRequires=tvxsvc.socket\n", "\nSockets=tvxsvc.socket\n", "\nAlso=tvxsvc.socket\n",
                             "\nDescription=Vantrel VPN Client Service\n", "\nRestartSec=15\n"}) {
        EXPECT_NE(unit.out.find(line), std::string::npos) << line;
    }
    const Result socket = vxsetup({"socket-unit", "/usr/sbin/tvxsvc"});
    ASSERT_EQ(socket.status, 0);
    EXPECT_EQ(socket.out,
              "[Unit]\nDescription=Vantrel VPN Client Service control port\nRefuseManualStop=yes\n"
              "Wants=tvxsvc-port.service\n\n[Socket]\n"
              "ListenStream=127.0.0.1:43434\nListenDatagram=127.0.0.1:43434\nService=tvxsvc-port.service\n\n"
              "[Install]\nWantedBy=sockets.target\n");
    // Before any user runs, the keeper turns SO_REUSEADDR off on the UDP
    // socket; traffic while the service is down starts only the keeper.
    const Result keeper = vxsetup({"port-unit", "/usr/libexec/vantrel/vxsetup"});
    ASSERT_EQ(keeper.status, 0);
    EXPECT_EQ(
        keeper.out,
        "[Unit]\nDescription=Vantrel VPN Client Service control port keeper\nDefaultDependencies=no\n"
        "BindsTo=tvxsvc.socket\nPartOf=tvxsvc.socket\nAfter=tvxsvc.socket\nBefore=sockets.target shutdown.target\n"
        "Conflicts=shutdown.target\n\n[Service]\nType=oneshot\nRemainAfterExit=yes\n"
        "ExecStart=-\"/usr/libexec/vantrel/vxsetup\" control-port 43434\nCapabilityBoundingSet=\n"
        "NoNewPrivileges=yes\nRestrictAddressFamilies=AF_UNIX AF_NETLINK\nSystemCallArchitectures=native\n");
    // Without the sockets, or for another port, it fails.
    EXPECT_EQ(vxsetup({"control-port", "43434"}).status, 1);
    EXPECT_EQ(vxsetup({"control-port", "43435"}).status, 1);
    EXPECT_EQ(vxsetup({"port-holders", "43435"}).status, 1);
    for (const char* entry : {"service-unit", "socket-unit", "port-unit", "adapter-unit"}) {
        EXPECT_EQ(vxsetup({entry, "relative/tvxsvc"}).status, 1) << entry;
        EXPECT_EQ(vxsetup({entry, "/usr/sbin/tvx svc"}).status, 1) << entry;
    }
}

// The keeper's run as systemd starts the socket unit, in a network
// namespace of its own: the control port's sockets passed as systemd passes
// them, and in one case another uid's socket already beside the UDP one
// (bound in the moment before the keeper turns SO_REUSEADDR off).
Result keeperRun(bool foreign) {
    const auto bound = [](int type) {
        utils::UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
        const int on = 1;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(platform::kTvxsvcControlPort);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            (type == SOCK_STREAM && listen(fd.get(), 8) != 0)) {
            return utils::UniqueFd();
        }
        return fd;
    };
    Result r;
    const utils::UniqueFd stream = bound(SOCK_STREAM);
    const utils::UniqueFd datagram = bound(SOCK_DGRAM);
    const utils::UniqueFd theirs =
        foreign ? platform::testing::reuseUdpSocketOf(65534, platform::kTvxsvcControlPort) : utils::UniqueFd();
    int out[2];
    if (!stream || !datagram || (foreign && !theirs) || pipe2(out, O_CLOEXEC) != 0) return r;
    // The shell's own pid is the program's after exec.
    const char* argv[] = {"sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=2 exec \"$0\" control-port 43434", VXSETUP_PROGRAM,
                          nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        // Through numbers above 3 and 4: a dup2 onto the descriptor's own
        // number would keep its close-on-exec flag.
        dup2(fcntl(stream.get(), F_DUPFD, 100), 3);
        dup2(fcntl(datagram.get(), F_DUPFD, 100), 4);
        execve("/bin/sh", const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    close(out[1]);
    char buffer[1024];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) r.out.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// What the keeper logs is what it finds: a socket another uid got in
// beside the UDP one is named, with what it means for the clients, and the
// port once.
TEST(ControlPort, TheKeeperSaysWhoElseHoldsTheUdpSocket) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and another uid";
    struct Case {
        bool foreign;
        std::vector<std::string> said;
        std::string notSaid;
    };
    const Case cases[] = {
        {false, {"control port 127.0.0.1:43434: its UDP socket is the service's alone"}, "also held"},
        {true,
         {"control port: 127.0.0.1:43434 (UDP) is also held by a socket of uid 65534 at 127.0.0.1",
          "; clients of this version take no datagram from it"},
         "43434: 127.0.0.1:43434"},
    };
    for (const Case& c : cases) {
        platform::testing::NetnsThread ns;
        ASSERT_EQ(ns.error(), "");
        Result r;
        ns.run([&] { r = keeperRun(c.foreign); });
        EXPECT_EQ(r.status, 0) << r.out;
        for (const std::string& text : c.said) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.notSaid), std::string::npos) << r.out;
    }
}

// The package's message names the holders from this output: with nobody on
// the port it is empty, not a blank line.
TEST(PortHolders, NobodyOnThePortIsNoLineAndOnlyTheControlPortIsTaken) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    platform::testing::NetnsThread ns;
    ASSERT_EQ(ns.error(), "");
    Result free;
    Result other;
    ns.run([&] {
        free = vxsetup({"port-holders", "43434"});
        other = vxsetup({"port-holders", "43435"});
    });
    EXPECT_EQ(free.status, 0) << free.out;
    EXPECT_EQ(free.out, "");
    EXPECT_EQ(other.status, 1) << "another port";
}

TEST(Usage, HelpNamesEveryActionAndEntry) {
    const Result help = vxsetup({"--help"});
    EXPECT_EQ(help.status, 0);
    const auto listed = [&](const std::string& name) {
        const std::size_t at = help.out.find("\n  " + name);
        const std::size_t after = at + 3 + name.size();
        return at != std::string::npos && after < help.out.size() &&
               (help.out[after] == '\n' || help.out[after] == ' ');
    };
    std::vector<std::string> names{"VXDriverVPNAdapterLookup",
                                   "VXDriverVPNAdapterCreate",
                                   "VXDriverVPNAdapterRemove",
                                   "VXDriverVPNAdapterAction",
                                   "RequestScheduleReboot",
                                   "VXDriverScheduleReboot",
                                   "VXServiceConflictDetect",
                                   "VXServiceConflictBackup",
                                   "VXServiceConflictDisable",
                                   "VXServiceConflictRestore",
                                   "VXServiceConflictAction",
                                   "VXServiceProductConfigure",
                                   "VXServiceExecuteAction",
                                   "RunVXDriverVPNAdapterAction",
                                   "adapter-boot",
                                   "service-unit",
                                   "socket-unit",
                                   "port-unit",
                                   "control-port",
                                   "port-holders",
                                   "adapter-unit"};
    // And whatever the tables the program runs hold, so that none is missed.
    for (const auto& entry : vxdriver::actionEntries()) names.push_back(entry.name);
    for (const auto& entry : vxservice::actionEntries()) names.push_back(entry.name);
    for (const auto& entry : vxdriver::commandEntries()) names.push_back(entry.name);
    for (const std::string& name : names) {
        EXPECT_TRUE(listed(name)) << name << "\n" << help.out;
    }
    // The entries that take the control port alone say so.
    for (const char* name : {"port-holders", "control-port"}) {
        const std::size_t at = help.out.find(std::string("\n  ") + name + " ");
        ASSERT_NE(at, std::string::npos) << name;
        const std::string line = help.out.substr(at + 1, help.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(" 43434: "), std::string::npos) << line;
        EXPECT_EQ(line.find("PORT"), std::string::npos) << line;
    }
    // The actions that no Linux installation runs are not there.
    for (const char* name : {"VXDriverPXFLowerLookup", "VXDriverPXFUpperCreate", "VXDriverSigningPolicy"}) {
        EXPECT_EQ(help.out.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(vxsetup({"NoSuchAction"}).status, 2);
}

}  // namespace
}  // namespace vantrel::vxsetup
