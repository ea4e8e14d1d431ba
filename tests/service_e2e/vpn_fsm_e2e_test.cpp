// VpnFSM over the real tunnel. The test's main thread moves into a fresh
// network namespace for each test (the client's, with its TAP adapter); the
// test VPN server runs in a namespace thread of its own, one hop away over a
// veth pair. Both vanish with their threads, also when a test fails.

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libvpn/ssl_helper.h"
#include "libvpn/status_codes.h"
#include "libvpn/vvpn_calls.h"
#include "log/log_man.h"
#include "platform/tap_device.h"
#include "platform/temp_folder.h"
#include "platform/testing/commands.h"
#include "platform/testing/netns_fixture.h"
#include "tvxsvc/fake_fsm_engine.h"
#include "tvxsvc/service_log.h"
#include "tvxsvc/tunnel_api.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/sockets.h"
#include "vpn_server/tunnel_data_channel.h"

namespace vantrel::tvxsvc {
namespace {

using namespace std::chrono_literals;
using platform::testing::NetnsThread;
using platform::testing::uniqueName;

constexpr char kServerVeth[] = "198.18.0.1";
constexpr char kClientVeth[] = "198.18.0.2";
constexpr char kServerPublic[] = "198.19.0.1";  // on the server's lo, one hop away
constexpr uint16_t kPort = 4090;

using platform::testing::eventually;
using platform::testing::mustRun;
using platform::testing::run;

class FsmOverTunnel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { utils::socketsStartup(); }

    void SetUp() override {
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
        ASSERT_TRUE(openLogs(logs_.path() + "/", manager_));
        logsOpen_ = true;
        mustRun({"ip", "link", "set", "lo", "up"});
    }

    void TearDown() override {
        if (fsm_) {
            fsm_->setEngine(nullptr);
            fsm_->shutdown();
        }
        fsm_.reset();
        if (server_) server_->run([&] { tunnelServer_.reset(); });
        if (!adapterName_.empty()) platform::testing::removeTap(adapterName_);
        server_.reset();
        if (logsOpen_) closeLogs(manager_);
    }

    // The server's namespace one hop away and the client's adapter.
    void network() {
        server_ = std::make_unique<NetnsThread>();
        if (!server_->error().empty()) GTEST_SKIP() << "no network namespace: " << server_->error();
        if (run({"ip", "-V"}).status != 0) GTEST_SKIP() << "iproute2 missing (scripts/install-deps)";
        pid_t serverTid = 0;
        server_->run([&] { serverTid = gettid(); });
        const std::string clientVeth = uniqueName("fc");
        const std::string serverVeth = uniqueName("fs");
        mustRun({"ip", "link", "add", clientVeth, "type", "veth", "peer", "name", serverVeth, "netns",
                 std::to_string(serverTid)});
        mustRun({"ip", "addr", "add", std::string(kClientVeth) + "/30", "dev", clientVeth});
        mustRun({"ip", "link", "set", clientVeth, "up"});
        mustRun({"ip", "route", "add", "default", "via", kServerVeth});
        server_->run([&] {
            mustRun({"ip", "link", "set", "lo", "up"});
            mustRun({"ip", "addr", "add", std::string(kServerVeth) + "/30", "dev", serverVeth});
            mustRun({"ip", "link", "set", serverVeth, "up"});
            mustRun({"ip", "addr", "add", std::string(kServerPublic) + "/32", "dev", "lo"});
        });
        adapterName_ = uniqueName("ft");
        std::string why;
        ASSERT_NE(platform::testing::createTap(adapterName_, platform::kAdapterDescription, &why), 0u) << why;
    }

    void startServer(vpn_server::ServerOptions options = {}) {
        options.listenAddress = ntohl(inet_addr(kServerPublic));
        options.listenPort = kPort;
        if (!options.routes) {
            options.routes = vpn::RoutesMessage{vpn::kRoutesBegin | vpn::kRoutesEnd, {{0x0AC80000, 0xFFFF0000}}};
        }
        vpn_server::DataChannelOptions data;
        data.tapName = uniqueName("fts");
        std::string error;
        server_->run([&] {
            tunnelServer_ = std::make_unique<vpn_server::TunnelServer>(options, data);
            error = tunnelServer_->start();
        });
        ASSERT_EQ(error, "");
    }

    // The state machine over the real tunnel, initialised, with the engine.
    void ready() {
        fsm_ = std::make_unique<VpnFSM>(tunnel_);
        ASSERT_TRUE(fsm_->init()) << "error " << fsm_->GetStatus(nullptr);
        fsm_->setEngine(&engine_);
    }

    bool connect(const char* password = "vpnpass") {
        return fsm_->Connect(kServerPublic, htons(kPort), "vpnuser", password, 1);
    }

    bool waitState(int state, std::chrono::milliseconds timeout = 20s) {
        return eventually([&] { return fsm_->GetStatus(nullptr) == state; }, timeout);
    }

    std::string serverFingerprint() {
        std::string fingerprint;
        vpn::getCertificateFingerprint(tunnelServer_->control().certificate(), fingerprint);
        return fingerprint;
    }

    platform::TempFolder logs_;
    log::LogMan manager_{""};
    bool logsOpen_ = false;
    std::unique_ptr<NetnsThread> server_;
    std::string adapterName_;
    std::unique_ptr<vpn_server::TunnelServer> tunnelServer_;  // made and destroyed in the server's namespace
    LibVpnTunnel tunnel_{[] {
        vpn::ClientSettings settings;
        settings.waitSlice = 50ms;
        settings.certificatePoll = 10ms;
        return settings;
    }()};
    RecordingEngine engine_;
    std::unique_ptr<VpnFSM> fsm_;
};

TEST_F(FsmOverTunnel, NoAdapterIsErrorWithItsCode) {
    // A namespace of its own without the adapter.
    VpnFSM fsm(tunnel_);
    EXPECT_FALSE(fsm.init());
    int error = 0;
    EXPECT_EQ(fsm.GetStatus(&error), kVpnError);
    EXPECT_EQ(error, vpn::VVPN_STATUS_DETECT_NETWORK);
    fsm.shutdown();
    EXPECT_FALSE(vpn::isApiInitialised());
}

TEST_F(FsmOverTunnel, AskedCertificateAcceptedThenConnectedAndDisconnected) {
    network();
    startServer();
    ready();
    engine_.certificateAnswer = 2;
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitState(kVpnCheckingCertificate));
    EXPECT_EQ(engine_.pending(), 1);
    crypto::X509Ptr certificate;
    ASSERT_TRUE(fsm_->GetCertificate(&certificate));
    std::string fingerprint;
    vpn::getCertificateFingerprint(certificate.get(), fingerprint);
    EXPECT_EQ(fingerprint, serverFingerprint());

    ASSERT_TRUE(fsm_->AcceptCertificate(1));
    ASSERT_TRUE(waitState(kVpnConnected));
    EXPECT_EQ(engine_.states(), std::vector<int>{kVpnConnected});

    {
        cell::WriteGuard hold(VpnFSM::globalGmMutex());
        ASSERT_TRUE(fsm_->Disconnect());
        EXPECT_EQ(fsm_->GetStatus(nullptr), kVpnDisconnecting);
    }
    ASSERT_TRUE(waitState(kVpnDisconnected));
    EXPECT_TRUE(eventually([&] { return engine_.states().size() == 3; }));
    EXPECT_EQ(engine_.states(), (std::vector<int>{kVpnConnected, kVpnDisconnecting, kVpnDisconnected}));

    // And once more on the same client.
    engine_.certificateAnswer = 1;
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitState(kVpnConnected));
}

TEST_F(FsmOverTunnel, CertificateDeniedIsError) {
    network();
    startServer();
    ready();
    struct Case {
        const char* name;
        int engineAnswer;
        int ownerAnswer;  // -1: not asked
    };
    constexpr Case kCases[] = {{"by the engine", 0, -1}, {"by the owner", 2, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        engine_.certificateAnswer = c.engineAnswer;
        ASSERT_TRUE(connect());
        if (c.ownerAnswer >= 0) {
            ASSERT_TRUE(waitState(kVpnCheckingCertificate));
            ASSERT_TRUE(fsm_->AcceptCertificate(c.ownerAnswer));
        }
        ASSERT_TRUE(waitState(kVpnError));
        int error = 0;
        fsm_->GetStatus(&error);
        EXPECT_EQ(error, vpn::VPNERR_CERTIFICATE_DENIED);
        EXPECT_EQ(engine_.states().back(), kVpnError);
    }
}

TEST_F(FsmOverTunnel, WrongPasswordIsErrorWithTheTunnelsCode) {
    network();
    startServer();
    ready();
    engine_.certificateAnswer = 1;
    ASSERT_TRUE(connect("wrong"));
    ASSERT_TRUE(waitState(kVpnError));
    int error = 0;
    fsm_->GetStatus(&error);
    EXPECT_EQ(error, vpn::VPNERR_AUTHENTICATION);
    EXPECT_EQ(engine_.states(), std::vector<int>{kVpnError});
}

TEST_F(FsmOverTunnel, SafeLanAndServerGoneWhileUp) {
    network();
    vpn_server::ServerOptions options;
    options.routes = vpn::RoutesMessage{vpn::kRoutesBegin | vpn::kRoutesEnd | vpn::kRoutesSafeLan,
                                        {{0x0AC80000, 0xFFFF0000}}};
    startServer(options);
    ready();
    engine_.certificateAnswer = 1;
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitState(kVpnConnected));
    ASSERT_TRUE(eventually([&] { return !engine_.safeLans().empty(); }));
    EXPECT_EQ(engine_.safeLans(), std::vector<bool>{true});

    // The server goes away: the tunnel ends without a disconnect.
    server_->run([&] { tunnelServer_.reset(); });
    ASSERT_TRUE(waitState(kVpnError, 60s));
    int error = 0;
    fsm_->GetStatus(&error);
    EXPECT_EQ(error, vpn::VPNERR_CLOSED_BY_PEER);
    // A cleanly closed tunnel reports 142 twice; each is the error again.
    const std::vector<int> states = engine_.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], kVpnConnected);
    for (std::size_t i = 1; i < states.size(); ++i) EXPECT_EQ(states[i], kVpnError);
}

}  // namespace
}  // namespace vantrel::tvxsvc
