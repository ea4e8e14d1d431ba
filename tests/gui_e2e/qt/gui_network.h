#pragma once

// The tray program's end-to-end fixture: the service's network with the
// tray program's environment pointed at the service under the test root.

#include <stdlib.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "../../service_e2e/tunnel_network.h"
#include "../service_process.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "platform/registry.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxsvc::e2e {

class GuiNetwork : public TunnelNetwork {
protected:
    static constexpr auto kGuiWait = std::chrono::seconds(30);

    void SetUp() override {
        TunnelNetwork::SetUp();
        // The tray program finds the service's port and published copy
        // where the service under the test root has them.
        setenv("VANTREL_ROOT", root_.path().c_str(), 1);
        setenv("VANTREL_CONTROL_PORT", std::to_string(port_).c_str(), 1);
    }
    void TearDown() override {
        if (registry_) vpncmgr::VpnConfig::setRegistry(nullptr);
        unsetenv("VANTREL_CONTROL_PORT");
        unsetenv("VANTREL_ROOT");
        TunnelNetwork::TearDown();
    }

    // The QApplication with the program's settings store.
    static void startGui() {
        vpnclient::testing::testApp();
        vpnclient::ut::UtHoldall::instance().setSettings(vpnclient::ut::kSettingsOrganisation,
                                                         vpnclient::ut::kSettingsApplication);
    }

    // Runs the GUI thread's event loop until `done` holds; false after kGuiWait.
    static bool eventually(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + kGuiWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return true;
    }

    // persistent.cfg's folder under the test root, named in the registry
    // there (which the service under the test root reads too); the file's
    // path.
    std::string usePersistentFolder() {
        const std::string etc = root_.path() + "/etc/vantrel/vpnclient";
        std::filesystem::create_directories(etc);
        registry_ = std::make_unique<platform::FileRegistry>(root_.path() + "/etc/vantrel/registry");
        EXPECT_TRUE(registry_->writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", etc));
        vpncmgr::VpnConfig::setRegistry(registry_.get());
        return etc + "/persistent.cfg";
    }

    vpnclient::testing::TestHome home_;
    std::unique_ptr<platform::FileRegistry> registry_;
    uint16_t port_ = randomPort();  // each test has its own namespace
};

}  // namespace vantrel::tvxsvc::e2e
