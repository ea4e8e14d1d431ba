#pragma once

// The network of the service's end-to-end tests. The test's main thread
// moves into a fresh network namespace for each test (the client's, with
// its TAP adapter); the test VPN server runs in a namespace thread of its
// own, one hop away over a veth pair. Both vanish with their threads, also
// when a test fails.

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "libvpn/ssl_helper.h"
#include "libvpn/vvpn_calls.h"
#include "log/log_man.h"
#include "platform/registry.h"
#include "platform/tap_device.h"
#include "platform/testing/commands.h"
#include "platform/testing/netns_fixture.h"
#include "tvxsvc/tunnel_api.h"
#include "utils/sockets.h"
#include "utils/testing/temp_folder.h"
#include "vpn_server/tunnel_data_channel.h"
#include "vpncmgr/service_log.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxsvc::e2e {

using vpncmgr::closeLogs;
using vpncmgr::openLogs;
using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::mustRun;
using platform::testing::NetnsThread;
using platform::testing::run;
using platform::testing::uniqueName;

constexpr char kServerVeth[] = "198.18.0.1";
constexpr char kClientVeth[] = "198.18.0.2";
constexpr char kServerPublic[] = "198.19.0.1";  // on the server's lo, one hop away
constexpr char kGateway[] = "10.99.0.1";        // the server's TAP: the VPN gateway, through the tunnel
constexpr uint16_t kPort = 4090;

class TunnelNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() { utils::socketsStartup(); }

    void SetUp() override {
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
        ASSERT_TRUE(openLogs(logs_.path() + "/", manager_));
        logsOpen_ = true;
        mustRun({"ip", "link", "set", "lo", "up"});
        // Where this process keeps the adapter's ownership lock, as the program under the test root does.
        vpn::setAdapterLockFolder(root_.path() + "/run/vantrel");
    }

    // After the test's own teardown.
    void TearDown() override {
        vpn::setAdapterLockFolder({});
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

    void startServer(vpn_server::ServerOptions options = {}, vpn_server::DataChannelOptions data = {}) {
        options.listenAddress = ntohl(inet_addr(kServerPublic));
        options.listenPort = kPort;
        if (!options.routes) {
            options.routes = vpn::RoutesMessage{vpn::kRoutesBegin | vpn::kRoutesEnd, {{0x0AC80000, 0xFFFF0000}}};
        }
        data.tapName = uniqueName("fts");
        std::string error;
        server_->run([&] {
            tunnelServer_ = std::make_unique<vpn_server::TunnelServer>(options, data);
            error = tunnelServer_->start();
        });
        ASSERT_EQ(error, "");
    }

    std::string serverFingerprint() {
        std::string fingerprint;
        vpn::getCertificateFingerprint(tunnelServer_->control().certificate(), fingerprint);
        return fingerprint;
    }
    // Saves persistent.cfg under the test root as the administrator's
    // helper does: the test server's tunnel, active, with the server's
    // fingerprint and `password`, in a root-owned folder that the registry
    // stand-in names.
    void savePersistent(const std::string& password = "vpnpass", bool active = true) {
        const std::string etc = root_.path() + "/etc/vantrel/vpnclient";
        std::filesystem::create_directories(etc);
        platform::FileRegistry registry(root_.path() + "/etc/vantrel/registry");
        ASSERT_TRUE(registry.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", etc));
        vpncmgr::VpnConfig::setRegistry(&registry);
        vpncmgr::VpnConfig writer;
        auto conn = std::make_unique<vpncmgr::VpnConfig::PersistentConn>();
        conn->description = "machine";
        conn->server = kServerPublic;
        conn->port = kPort;
        conn->username = "vpnuser";
        conn->password = password;
        conn->fingerprint = serverFingerprint();
        conn->active = active;
        writer.setPersistentConn(std::move(conn));
        const bool saved = writer.savePersistentConfig();
        vpncmgr::VpnConfig::setRegistry(nullptr);
        ASSERT_TRUE(saved) << writer.errorText();
    }
    // The server goes away; its clients see the connection end.
    void stopServer() {
        server_->run([&] { tunnelServer_.reset(); });
    }

    utils::testing::TempFolder root_;  // the test root of the program and of this process
    utils::testing::TempFolder logs_;
    log::LogMan manager_{""};
    bool logsOpen_ = false;
    std::unique_ptr<NetnsThread> server_;
    std::string adapterName_;
    std::unique_ptr<vpn_server::TunnelServer> tunnelServer_;  // made and destroyed in the server's namespace
    // The real tunnel with short waits.
    LibVpnTunnel tunnel_{[] {
        vpn::ClientSettings settings;
        settings.waitSlice = 50ms;
        settings.certificatePoll = 10ms;
        return settings;
    }()};
};

}  // namespace vantrel::tvxsvc::e2e
