// VpnEngine over the real state machine and tunnel, in the namespaces of
// tunnel_network.h; reconnect delays on a fake clock.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libvpn/status_codes.h"
#include "platform/registry.h"
#include "tunnel_network.h"
#include "tvxsvc/vpn_engine.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/clock.h"
#include "utils/testing/fake_clock.h"
#include "vpncmgr/testing/recording_client.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxsvc {
namespace {

using vpncmgr::kVpnErrorReconnect;
using vpncmgr::testing::inOrder;
using vpncmgr::testing::RecordingClient;
using vpncmgr::testing::StatusPusher;
using namespace std::chrono_literals;
using namespace e2e;

class EngineOverTunnel : public TunnelNetwork {
protected:
    void SetUp() override {
        TunnelNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(mkdir(etc_.c_str(), 0755), 0);
        ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", etc_));
        VpnConfig::setRegistry(&registry_);
    }
    void TearDown() override {
        if (engine_ && pusher_) {
            cell::WriteGuard hold(Subject::globalGmMutex());
            engine_->detach(&*pusher_);
        }
        pusher_.reset();
        engine_.reset();
        if (fsm_) fsm_->shutdown();
        fsm_.reset();
        VpnConfig::setRegistry(nullptr);
        TunnelNetwork::TearDown();
    }

    // The state machine over the real tunnel and the engine over it, with
    // `owner_` and `other_` receiving pushes.
    void ready() {
        fsm_ = std::make_unique<VpnFSM>(tunnel_);
        ASSERT_TRUE(fsm_->init()) << "error " << fsm_->GetStatus(nullptr);
        engine_ = std::make_unique<VpnEngine>(config_, *fsm_, clock_);
        pusher_.emplace(*engine_);
        pusher_->add(&owner_);
        pusher_->add(&other_);
        engine_->attach(&*pusher_);
    }

    void writePersistent(const std::string& password, const std::string& fingerprint) {
        VpnConfig writer;
        auto conn = std::make_unique<VpnConfig::PersistentConn>();
        conn->server = kServerPublic;
        conn->port = kPort;
        conn->username = "vpnuser";
        conn->password = password;
        conn->fingerprint = fingerprint;
        conn->active = true;
        writer.setPersistentConn(std::move(conn));
        ASSERT_TRUE(writer.savePersistentConfig()) << writer.errorText();
    }

    // The pushed state as `client` sees it.
    bool waitPushed(RecordingClient& client, int state, std::chrono::milliseconds timeout = 20s) {
        return eventually([&] { return client.last() == state; }, timeout);
    }
    bool waitFsm(int state, std::chrono::milliseconds timeout = 20s) {
        return eventually([&] { return fsm_->GetStatus(nullptr) == state; }, timeout);
    }
    // The owner connects and accepts the server's certificate; the vpnId.
    uint32_t connectAsOwner() {
        uint32_t id = 0;
        EXPECT_EQ(engine_->Connect(id, kServerPublic, htons(kPort), "vpnuser", "vpnpass", false, &owner_), 0);
        acceptAsOwner(id);
        return id;
    }
    // Answers the certificate question as the owner, checking it is the server's.
    void acceptAsOwner(uint32_t id) {
        ASSERT_TRUE(waitPushed(owner_, kVpnCheckingCertificate));
        crypto::X509Ptr certificate;
        ASSERT_EQ(engine_->GetServerCertificate(certificate, id, &owner_), 0);
        std::string fingerprint;
        vpn::getCertificateFingerprint(certificate.get(), fingerprint);
        EXPECT_EQ(fingerprint, serverFingerprint());
        ASSERT_EQ(engine_->AcceptCertificate(id, 1, &owner_), 0);
    }

    utils::testing::TempFolder root_;
    std::string etc_ = root_ / "etc";
    platform::FileRegistry registry_{root_ / "registry"};
    utils::testing::FakeClock clock_{1'000'000};
    VpnConfig config_;
    std::unique_ptr<VpnFSM> fsm_;
    std::unique_ptr<VpnEngine> engine_;
    RecordingClient owner_{true, "sessionId=1000", nullptr};
    RecordingClient other_{true, "sessionId=2000", nullptr};
    std::optional<StatusPusher> pusher_;
};

TEST_F(EngineOverTunnel, ConnectAnswerServerGoneAndPlannedReconnect) {
    network();
    startServer();
    ready();
    const uint32_t id = connectAsOwner();
    ASSERT_TRUE(waitPushed(owner_, kVpnConnected));
    EXPECT_TRUE(inOrder(owner_.states(), {kVpnConnecting, kVpnCheckingCertificate, kVpnConnecting, kVpnConnected}))
        << ::testing::PrintToString(owner_.states());
    EXPECT_TRUE(inOrder(other_.states(), {kVpnConnecting, kVpnConnected})) << ::testing::PrintToString(other_.states());

    // The server goes: every client sees "error - reconnect", a reconnect waits 30 s.
    stopServer();
    ASSERT_TRUE(waitPushed(owner_, kVpnErrorReconnect, 60s));
    ASSERT_TRUE(waitPushed(other_, kVpnErrorReconnect));
    ASSERT_TRUE(engine_->plannedReconnect().has_value());
    EXPECT_EQ(*engine_->plannedReconnect(), static_cast<int64_t>(clock_.nowMs() / 1000) + 30);

    startServer();
    // The closed tunnel reports its end twice; when the second report comes
    // after the clock moved, it plans again from the new time. Move the clock
    // on until the plan is due.
    ASSERT_TRUE(eventually(
        [&] {
            if (const std::optional<int64_t> plan = engine_->plannedReconnect()) {
                const int64_t now = static_cast<int64_t>(clock_.nowMs() / 1000);
                if (*plan > now) clock_.advance(std::chrono::seconds(*plan - now));
            }
            engine_->wakeWorkerForTest();
            return owner_.last() == kVpnCheckingCertificate;
        },
        20s));
    // Same connection again: same vpnId and owner; the owner answers again.
    acceptAsOwner(id);
    ASSERT_TRUE(waitPushed(owner_, kVpnConnected));
    VpnStatus status;
    engine_->GetStatus(status, &owner_);
    EXPECT_EQ(status.vpnId, id);
    EXPECT_EQ(status.isOwner, 1);
}

TEST_F(EngineOverTunnel, PersistentConnectionAtStartAndReloadConfig) {
    network();
    startServer();
    writePersistent("vpnpass", serverFingerprint());
    ready();
    // Up without a question: the fingerprint matches.
    ASSERT_TRUE(waitFsm(kVpnConnected));
    VpnStatus status;
    engine_->GetStatus(status, &owner_);
    EXPECT_EQ(status.persistent, 1);
    EXPECT_EQ(status.isOwner, 0);

    // Unchanged file: the tunnel stays as it is.
    EXPECT_EQ(engine_->ReloadConfig(), 0);
    EXPECT_EQ(fsm_->GetStatus(nullptr), kVpnConnected);

    // The server's password changed and the file with it: down and up again.
    stopServer();
    ASSERT_TRUE(waitFsm(kVpnError, 60s));
    vpn_server::ServerOptions options;
    options.password = {'n', 'e', 'w', 'p', 'a', 's', 's'};
    startServer(options);
    writePersistent("newpass", serverFingerprint());
    EXPECT_EQ(engine_->ReloadConfig(), 0);
    ASSERT_TRUE(waitFsm(kVpnConnected, 60s));
    int error = 0;
    fsm_->GetStatus(&error);
    EXPECT_EQ(error, 0);
}

TEST_F(EngineOverTunnel, TeardownWhileAReconnectIsDue) {
    network();
    startServer();
    ready();
    connectAsOwner();
    ASSERT_TRUE(waitFsm(kVpnConnected));
    stopServer();
    ASSERT_TRUE(waitPushed(owner_, kVpnErrorReconnect, 60s));
    startServer();
    clock_.advance(31s);  // due; the worker has not looked yet
    {
        cell::WriteGuard hold(Subject::globalGmMutex());
        engine_->detach(&*pusher_);
    }
    engine_.reset();
    EXPECT_EQ(fsm_->GetStatus(nullptr), kVpnDisconnected);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fsm_->GetStatus(nullptr), kVpnDisconnected) << "no reconnect behind the teardown";
}

TEST_F(EngineOverTunnel, DetectRemoteCertificate) {
    network();
    startServer();
    ready();
    DetectionInfo info;
    crypto::X509Ptr certificate;
    // Before any detection: pending, no certificate.
    ASSERT_EQ(engine_->GetDetectedRemoteCertificate(info, certificate, nullptr), 0);
    EXPECT_EQ(info.state, DetectCertificateContext::kPending);
    EXPECT_EQ(certificate, nullptr);

    struct Case {
        const char* name;
        uint16_t port;
        int state;
    };
    const Case kCases[] = {{"the server", kPort, DetectCertificateContext::kLoaded},
                           {"nobody listening", kPort + 1, DetectCertificateContext::kFailed}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DetectContextHolder holder;
        ASSERT_EQ(engine_->DetectRemoteCertificate(holder, kServerPublic, htons(c.port)), 0);
        ASSERT_TRUE(eventually([&] { return holder->state() != DetectCertificateContext::kPending; }, 20s));
        ASSERT_EQ(engine_->GetDetectedRemoteCertificate(info, certificate, holder), 0);
        EXPECT_EQ(info.state, c.state);
        EXPECT_EQ(info.server, kServerPublic);
        EXPECT_EQ(info.port, htons(c.port));
        EXPECT_EQ(certificate != nullptr, c.state == DetectCertificateContext::kLoaded);
        if (certificate) {
            std::string fingerprint;
            vpn::getCertificateFingerprint(certificate.get(), fingerprint);
            EXPECT_EQ(fingerprint, serverFingerprint());
        } else {
            EXPECT_NE(info.error, 0);
        }
    }
}

}  // namespace
}  // namespace vantrel::tvxsvc
