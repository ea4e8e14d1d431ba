#pragma once

// Test helper: a fixture base with the service's logs and a test root whose
// registry names the folder of persistent.cfg. For tests only.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/registry.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/testing/test_service_logs.h"
#include "vpncmgr/vpn_config.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::tvxsvc::testing {

using vpncmgr::VpnConfig;
using vpncmgr::testing::TestServiceLogs;

class ServiceRootTest : public ::testing::Test {
protected:
    // Opens the logs and points the configuration at the root's registry.
    void setUpRoot() {
        ASSERT_TRUE(logs_.open());
        ASSERT_EQ(mkdir(etc_.c_str(), 0755), 0);
        ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", etc_));
        VpnConfig::setRegistry(&registry_);
    }
    void tearDownRoot() {
        VpnConfig::setRegistry(nullptr);
        logs_.close();
        pxfcommon::setLogCallback(nullptr);
    }

    // persistent.cfg in the root, written as the helper would.
    void writePersistent(const std::string& server, int32_t port, const std::string& password, bool active,
                         const std::string& fingerprint = "", const std::string& user = "machine-user") {
        VpnConfig writer;
        auto conn = std::make_unique<VpnConfig::PersistentConn>();
        conn->description = "machine";
        conn->server = server;
        conn->port = port;
        conn->username = user;
        conn->password = password;
        conn->fingerprint = fingerprint;
        conn->active = active;
        writer.setPersistentConn(std::move(conn));
        ASSERT_TRUE(writer.savePersistentConfig()) << writer.errorText();
    }
    std::string readLog(const char* name) { return logs_.read(name); }

    TestServiceLogs logs_;
    utils::testing::TempFolder root_;
    std::string etc_ = root_ / "etc";
    platform::FileRegistry registry_{root_ / "registry"};
};

}  // namespace vantrel::tvxsvc::testing
