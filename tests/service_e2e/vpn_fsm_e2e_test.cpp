// VpnFSM over the real tunnel, in the namespaces of tunnel_network.h.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libvpn/status_codes.h"
#include "libvpn/vvpn_calls.h"
#include "tunnel_network.h"
#include "tvxsvc/testing/fake_fsm_engine.h"
#include "tvxsvc/vpn_fsm.h"

namespace vantrel::tvxsvc {
namespace {

using testing::RecordingEngine;
using namespace std::chrono_literals;
using namespace e2e;

// Fixture with a VpnFSM over the real tunnel that reports to a RecordingEngine; each test sets
// engine_.certificateAnswer before connecting: 1 accepts, 0 denies, 2 leaves the question to the
// owner.
class FsmOverTunnel : public TunnelNetwork {
protected:
    void TearDown() override {
        if (fsm_) {
            // The engine is unhooked before shutdown, so none of shutdown's state changes are
            // reported to it.
            fsm_->setEngine(nullptr);
            fsm_->shutdown();
        }
        fsm_.reset();
        TunnelNetwork::TearDown();
    }

    // The state machine over the real tunnel, initialised, with the engine.
    void ready() {
        fsm_ = std::make_unique<VpnFSM>(tunnel_);
        ASSERT_TRUE(fsm_->init()) << "error " << fsm_->GetStatus(nullptr);
        fsm_->setEngine(&engine_);
    }

    bool connect(const char* password = "vpnpass") {
        // The port goes in network byte order, as htons gives it.
        return fsm_->Connect(kServerPublic, htons(kPort), "vpnuser", password, 1);
    }

    bool waitState(int state, std::chrono::milliseconds timeout = 20s) {
        return eventually([&] { return fsm_->GetStatus(nullptr) == state; }, timeout);
    }

    RecordingEngine engine_;
    std::unique_ptr<VpnFSM> fsm_;
};

TEST_F(FsmOverTunnel, NoAdapterIsErrorWithItsCode) {
    // A namespace of its own without the adapter.
    VpnFSM fsm(tunnel_);
    // No network() call here, so the namespace has no adapter: init fails, the status is kVpnError
    // with VVPN_STATUS_DETECT_NETWORK, and shutdown leaves the API uninitialised.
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
    // Answer 2 passes the question on, so the machine waits in kVpnCheckingCertificate with one
    // question pending until AcceptCertificate(1).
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
    // Of the states up to connected, the engine has recorded only kVpnConnected.
    EXPECT_EQ(engine_.states(), std::vector<int>{kVpnConnected});

    {
        // Disconnect runs with the global mutex held for writing, and right after it the state
        // reads kVpnDisconnecting.
        cell::WriteGuard hold(VpnFSM::globalGmMutex());
        ASSERT_TRUE(fsm_->Disconnect());
        EXPECT_EQ(fsm_->GetStatus(nullptr), kVpnDisconnecting);
    }
    ASSERT_TRUE(waitState(kVpnDisconnected));
    // The last states reach the engine after the machine shows them, so the test waits for all
    // three records before comparing.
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
    // Either the engine denies (0) and the owner is never asked, or the engine asks (2) and the
    // owner denies (0); both end in VPNERR_CERTIFICATE_DENIED.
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
    // The certificate is accepted, so the failure comes from the tunnel's login, and the engine
    // records kVpnError alone.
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
    // One route, flagged as begin, end and safe LAN, so the engine should get exactly one safe-LAN
    // report, true.
    options.routes =
        vpn::RoutesMessage{vpn::kRoutesBegin | vpn::kRoutesEnd | vpn::kRoutesSafeLan, {{0x0AC80000, 0xFFFF0000}}};
    startServer(options);
    ready();
    engine_.certificateAnswer = 1;
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitState(kVpnConnected));
    ASSERT_TRUE(eventually([&] { return !engine_.safeLans().empty(); }));
    EXPECT_EQ(engine_.safeLans(), std::vector<bool>{true});

    // The server goes away: the tunnel ends without a disconnect.
    stopServer();
    // The longer timeout gives the tunnel time to notice the server has gone.
    ASSERT_TRUE(waitState(kVpnError, 60s));
    int error = 0;
    fsm_->GetStatus(&error);
    EXPECT_EQ(error, vpn::VPNERR_CLOSED_BY_PEER);
    // A cleanly closed tunnel reports 142 twice; each is the error again.
    const std::vector<int> states = engine_.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], kVpnConnected);
    // Every state after the first connected one is kVpnError, however many times the end was
    // reported.
    for (std::size_t i = 1; i < states.size(); ++i) EXPECT_EQ(states[i], kVpnError);
}

}  // namespace
}  // namespace vantrel::tvxsvc
