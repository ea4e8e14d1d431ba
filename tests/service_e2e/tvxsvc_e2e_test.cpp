// The program tvxsvc end to end: started in application mode in the
// client's network namespace (all its folders under a test root), driven
// over its TLS control channel on 127.0.0.1 as the tray program drives it,
// against the test VPN server one hop away.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cellbase/testing/rpc_test_client.h"
#include "platform/registry.h"
#include "platform/testing/commands.h"
#include "tunnel_network.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/testing/program_path.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/vpn_client_ctrl.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxsvc::e2e {
namespace {

using cellbase::testing::RpcTestClient;
using vpncmgr::kVpnErrorReconnect;
using vpncmgr::VpnConfig;
using SteadyClock = std::chrono::steady_clock;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One run of the program with its output collected.
class Program {
public:
    // The service's clock runs kTimeScale times as fast: its 30 s reconnect delay lasts 3 s.
    static constexpr int kTimeScale = 10;

    Program(const std::string& root, uint16_t port, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{"env", "VANTREL_ROOT=" + root, "VANTREL_CONTROL_PORT=" + std::to_string(port),
                                      "VANTREL_TIME_SCALE=" + std::to_string(kTimeScale),
                                      utils::testing::fromThisProgram(TVXSVC_PROGRAM)};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = platform::testing::spawnWithOutput(argv, out_);
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Whether the output shows `text` within `seconds`.
    bool waitFor(const std::string& text, int seconds) {
        const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
        while (text_.find(text) == std::string::npos && SteadyClock::now() < end) {
            pollfd p{out_.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out_.get(), buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return text_.find(text) != std::string::npos;
    }
    // The exit status within `seconds`, or -1.
    int wait(int seconds) {
        for (int i = 0; i < seconds * 20 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    // Reads what is left in the pipe until its end.
    void drain() {
        char buf[512];
        for (int i = 0; i < 50; ++i) {
            pollfd p{out_.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(out_.get(), buf, sizeof buf);
            if (n <= 0) return;
            text_.append(buf, static_cast<std::size_t>(n));
        }
    }
    void signal(int sig) { kill(pid_, sig); }
    const std::string& output() const { return text_; }

private:
    utils::UniqueFd out_;
    pid_t pid_ = 0;
    std::string text_;
};

struct Push {
    std::vector<uint8_t> bytes;
    // A big-endian word of the record.
    uint32_t word(std::size_t offset) const {
        const uint8_t* p = bytes.data() + 3 + offset;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    uint32_t state() const { return word(4); }
    uint32_t error() const { return word(12); }
};

// Status pushes until one with `state` (the pushes seen on the way in
// `seen`), or nullopt after `seconds`.
std::optional<Push> waitState(RpcTestClient& c, uint32_t state, int seconds, std::vector<uint32_t>* seen = nullptr) {
    const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < end) {
        auto event = c.event(200);
        if (!event || event->empty() || (*event)[0] != 0xFE || event->size() != 455) continue;
        Push p{*event};
        if (seen) seen->push_back(p.state());
        if (p.state() == state) return p;
    }
    return std::nullopt;
}

// The first row's two numbers of a pair reply; {-1, -1} on an error.
std::pair<int64_t, int64_t> pairOf(RpcTestClient& c, const std::string& query) {
    auto r = c.query(query);
    if (!r || r->header.status != 0 || !r->result || r->result->rows.empty()) return {-1, -1};
    return {r->result->rows[0].cells.at(0).number, r->result->rows[0].cells.at(1).number};
}

uint16_t randomPort() {
    std::random_device rd;
    return static_cast<uint16_t>(20000 + rd() % 20000);
}

class ServiceEndToEnd : public TunnelNetwork {
protected:
    std::string ownName() { return "sessionId=" + std::to_string(getuid()); }
    // Registers `c` for events and waits until the service has the
    // registration, which it reads on a thread of its own: a status push
    // sent before would be lost. A second login of the same uid sends a
    // note (which reaches the uid's other logins) until `c` gets one.
    bool registerAndWait(RpcTestClient& c) {
        if (!c.registerEvents()) return false;
        RpcTestClient other;
        if (!other.connect(port_) || !other.login(ownName(), "")) return false;
        const auto end = SteadyClock::now() + std::chrono::seconds(30);
        while (SteadyClock::now() < end) {
            if (!other.query("select notifyVCC('registered', '0')")) return false;
            const auto event = c.event(200);
            if (event && !event->empty() && (*event)[0] == 0xFD) return true;
            if (!c.keepalive()) return false;  // registers again
        }
        return false;
    }
    std::string connectQuery(const std::string& password) {
        return std::string("select connect('") + kServerPublic + "', '" + std::to_string(kPort) + "', 'vpnuser', '" +
               password + "', '0')";
    }
    // What the service logged, for failure messages.
    std::string serviceLog() { return readAll(root_.path() + "/var/log/vantrel/debug.log"); }
    // Each test has its own namespace, so the port is free there.
    uint16_t port_ = randomPort();
};

TEST_F(ServiceEndToEnd, LoginConnectCertificatePushesReconnectAndStop) {
    network();
    startServer();
    Program service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();

    // A second instance is refused.
    {
        Program second(root_.path(), port_);
        EXPECT_EQ(second.wait(30), 2);
        EXPECT_NE(second.output().find("Cannot run concurrently with another Vantrel VPN Client."), std::string::npos)
            << second.output();
    }

    // Another uid's session is not ours to claim.
    RpcTestClient intruder;
    ASSERT_TRUE(intruder.connect(port_));
    EXPECT_FALSE(intruder.login("sessionId=" + std::to_string(getuid() + 4242), "ownerEligible"));

    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login(ownName(), "ownerEligible"));
    ASSERT_TRUE(registerAndWait(c));

    // Connect, the certificate question, the answer, connected.
    auto [result, vpnId] = pairOf(c, connectQuery("vpnpass"));
    ASSERT_EQ(result, 0) << serviceLog();
    ASSERT_TRUE(waitState(c, kVpnCheckingCertificate, 30));
    EXPECT_EQ(pairOf(c, "select acceptCertificate('" + std::to_string(vpnId) + "', '1')").first, 0);
    auto up = waitState(c, kVpnConnected, 30);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->bytes.size(), 455u);
    EXPECT_EQ(up->bytes[0], 0xFE);

    // Disconnect: 4, then 0.
    std::vector<uint32_t> seen;
    EXPECT_EQ(pairOf(c, "select disconnect('" + std::to_string(vpnId) + "', '0')").first, 0);
    ASSERT_TRUE(waitState(c, kVpnDisconnected, 30, &seen));
    EXPECT_NE(std::find(seen.begin(), seen.end(), kVpnDisconnecting), seen.end());

    // A wrong password (checked after the certificate) ends in an error
    // with the tunnel's code.
    std::tie(result, vpnId) = pairOf(c, connectQuery("wrong"));
    ASSERT_EQ(result, 0) << serviceLog();
    ASSERT_TRUE(waitState(c, kVpnCheckingCertificate, 30));
    EXPECT_EQ(pairOf(c, "select acceptCertificate('" + std::to_string(vpnId) + "', '1')").first, 0);
    auto failed = waitState(c, kVpnError, 30);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->error(), 0u);

    // Up again; the server closing gives 6 with 142 and a planned reconnect.
    std::tie(result, vpnId) = pairOf(c, connectQuery("vpnpass"));
    ASSERT_EQ(result, 0) << serviceLog();
    ASSERT_TRUE(waitState(c, kVpnCheckingCertificate, 30));
    EXPECT_EQ(pairOf(c, "select acceptCertificate('" + std::to_string(vpnId) + "', '1')").first, 0);
    ASSERT_TRUE(waitState(c, kVpnConnected, 30));
    stopServer();
    auto lost = waitState(c, kVpnErrorReconnect, 30);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->error(), 142u);
    // The planned reconnect (30 s on the program's own clock, a tenth of it
    // here) finds the server back and asks about its certificate again.
    startServer();
    EXPECT_TRUE(waitState(c, kVpnCheckingCertificate, 20)) << serviceLog();

    // SIGTERM ends the service normally.
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();

    const std::string logs =
        readAll(root_.path() + "/var/log/vantrel/debug.log") + readAll(root_.path() + "/var/log/vantrel/error.log");
    EXPECT_NE(logs.find("Vantrel VPN Client Service 6.6.0 build 5729 stopped."), std::string::npos);
    EXPECT_EQ(logs.find("vpnpass"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(root_.path() + "/var/lib/vantrel/dbSSL/server.crt"));
}

TEST_F(ServiceEndToEnd, PersistentConfigurationComesUpAtStart) {
    network();
    startServer();
    // persistent.cfg in a root-owned folder that the registry stand-in names,
    // with the server's fingerprint: no question, no owner.
    const std::string etc = root_.path() + "/etc/vantrel/vpnclient";
    std::filesystem::create_directories(etc);
    platform::FileRegistry registry(root_.path() + "/etc/vantrel/registry");
    ASSERT_TRUE(registry.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", etc));
    VpnConfig::setRegistry(&registry);
    {
        VpnConfig writer;
        auto conn = std::make_unique<VpnConfig::PersistentConn>();
        conn->description = "machine";
        conn->server = kServerPublic;
        conn->port = kPort;
        conn->username = "vpnuser";
        conn->password = "vpnpass";
        conn->fingerprint = serverFingerprint();
        conn->active = true;
        writer.setPersistentConn(std::move(conn));
        ASSERT_TRUE(writer.savePersistentConfig()) << writer.errorText();
    }
    VpnConfig::setRegistry(nullptr);

    Program service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login(ownName(), "ownerEligible"));
    ASSERT_TRUE(c.registerEvents());
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        auto r = c.query("select getStatus()");
        ASSERT_TRUE(r && r->result && r->result->rows.size() == 10);
        up = r->result->rows[2].cells[0].number == kVpnConnected;
        if (up) {
            EXPECT_EQ(r->result->rows[5].cells[0].number, 0);  // no owner
            EXPECT_EQ(r->result->rows[6].cells[0].number, 1);  // persistent
        } else {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(up);
    // SIGTERM ends the service with the machine's connection up.
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();
}

TEST(ServiceInstall, InstallAndUninstallUnderATestRoot) {
    utils::testing::TempFolder root;
    {
        Program install(root.path(), 1, {"--install"});
        EXPECT_EQ(install.wait(30), 0);
        EXPECT_NE(install.output().find("Service successfully installed"), std::string::npos) << install.output();
    }
    const std::string unit = readAll(root.path() + "/etc/systemd/system/tvxsvc.service");
    for (const char* line : {"Description=Vantrel VPN Client Service\n", "LogsDirectory=vantrel\n",
                             "StateDirectory=vantrel\n", "RuntimeDirectory=vantrel\n", "RestartSec=15\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    }
    {
        Program again(root.path(), 1, {"--install"});
        EXPECT_NE(again.wait(30), 0);
    }
    {
        Program uninstall(root.path(), 1, {"--uninstall"});
        EXPECT_EQ(uninstall.wait(30), 0);
        EXPECT_NE(uninstall.output().find("Service successfully uninstalled"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc/systemd/system/tvxsvc.service"));
}

}  // namespace
}  // namespace vantrel::tvxsvc::e2e
