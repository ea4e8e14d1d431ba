// The tray program's control object over its default link (the RPC client)
// against the real tvxsvc: status pushes reach a slot in the GUI thread, each
// once, as queued Qt signals.

#include <arpa/inet.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../../service_e2e/tunnel_network.h"
#include "../service_process.h"
#include "client/vpnclient/gui_status.h"
#include "client/vpnclient/gui_vpn_client_control.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "tvxsvc/vpn_fsm.h"

namespace vantrel::tvxsvc::e2e {
namespace {

using vpnclient::GuiVpnClientControl;
using vpnclient::GuiVpnClientControlSlot;
using vpnclient::VpnStatus;

constexpr auto kWait = std::chrono::seconds(30);

class GuiControlEndToEnd : public TunnelNetwork {
protected:
    void SetUp() override {
        TunnelNetwork::SetUp();
        // The tray program finds the service's port and published copy
        // where the service under the test root has them.
        setenv("VANTREL_ROOT", root_.path().c_str(), 1);
        setenv("VANTREL_CONTROL_PORT", std::to_string(port_).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VANTREL_CONTROL_PORT");
        unsetenv("VANTREL_ROOT");
        TunnelNetwork::TearDown();
    }

    // Runs the GUI thread's event loop until a status in `state` arrived at
    // or after `from`; its index in `at`.
    bool waitState(int state, std::size_t from, std::size_t* at = nullptr) {
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            for (std::size_t i = from; i < seen_.size(); ++i) {
                if (seen_[i].state != state) continue;
                if (at) *at = i;
                return true;
            }
        }
        return false;
    }

    vpnclient::testing::TestHome home_;
    uint16_t port_ = randomPort();  // each test has its own namespace
    std::vector<VpnStatus> seen_;
    int offGuiThread_ = 0;
};

TEST_F(GuiControlEndToEnd, PushesReachTheGuiThreadOnceEach) {
    network();
    startServer({});
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();

    vpnclient::testing::testApp();
    vpnclient::ut::UtHoldall::instance().setSettings(vpnclient::ut::kSettingsOrganisation,
                                                     vpnclient::ut::kSettingsApplication);
    GuiVpnClientControl& control = vpnclient::vpnClientControl();
    QObject receiver;
    QObject::connect(control.slot(), &GuiVpnClientControlSlot::signalStatusChanged, &receiver,
                     [this](const VpnStatus& status) {
                         if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offGuiThread_;
                         seen_.push_back(status);
                     });

    uint32_t vpnId = 0;
    ASSERT_EQ(control.Connect(vpnId, kServerPublic, htons(kPort), "vpnuser", "vpnpass", false), 0);
    std::size_t at = 0;
    ASSERT_TRUE(waitState(kVpnCheckingCertificate, 0, &at));
    crypto::X509Ptr certificate;
    ASSERT_EQ(control.GetServerCertificate(certificate, vpnId), 0);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(control.AcceptCertificate(vpnId, 1), 0);
    ASSERT_TRUE(waitState(kVpnConnected, at, &at));
    EXPECT_EQ(seen_[at].vpnId, vpnId);
    EXPECT_EQ(seen_[at].resultCode, vpnclient::kResultStatus);
    EXPECT_EQ(std::string(seen_[at].server), kServerPublic);
    EXPECT_EQ(control.Disconnect(vpnId, false), 0);
    ASSERT_TRUE(waitState(kVpnDisconnected, at, &at));

    EXPECT_EQ(offGuiThread_, 0);
    // Each push once: no record repeats the one before it, and the way up
    // and down passes "connected" once.
    for (std::size_t i = 1; i < seen_.size(); ++i) {
        EXPECT_FALSE(static_cast<const vpncmgr::VpnStatus&>(seen_[i]) ==
                     static_cast<const vpncmgr::VpnStatus&>(seen_[i - 1]))
            << "status " << i << " state " << seen_[i].state;
    }
    EXPECT_EQ(std::count_if(seen_.begin(), seen_.end(), [](const VpnStatus& s) { return s.state == kVpnConnected; }),
              1);
}

}  // namespace
}  // namespace vantrel::tvxsvc::e2e
