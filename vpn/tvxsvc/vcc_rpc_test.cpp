/*
 * Checks VCCRpc's update packets byte for byte by giving it a Sent recorder as its event sender,
 * and reads the service's debug log to confirm that failures are logged. Each test gets fresh logs
 * in a temporary folder. debugLog closes them first so the lines reach the file, and TearDown then
 * skips a second close.
 */
#include "tvxsvc/vcc_rpc.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "cellbase/server.h"
#include "log/log_man.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/service_log.h"
#include "vpncmgr/testing/status_samples.h"

namespace vantrel::tvxsvc {
namespace {

using vpncmgr::closeLogs;
using vpncmgr::openLogs;
using vpncmgr::testing::sampleStatus;
using vpncmgr::testing::sampleWire;

// Records what would go out as event datagrams.
struct Sent {
    std::vector<std::vector<uint8_t>> packets;
    const cellbase::CellbaseSession* session = nullptr;
    int32_t result = 0;
    // The lambda captures this, so the Sent must outlive the client; sent_ is declared before
    // client_ in the fixture and is therefore destroyed after it.
    VCCRpc::EventSender sender() {
        return [this](const void* data, std::size_t length, const cellbase::CellbaseSession* s) {
            const auto* p = static_cast<const uint8_t*>(data);
            packets.emplace_back(p, p + length);
            session = s;
            return result;
        };
    }
};

class VCCRpcTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(openLogs(logs_.path() + "/", manager_)); }
    void TearDown() override {
        if (open_) closeLogs(manager_);
    }
    std::string debugLog() {
        closeLogs(manager_);
        open_ = false;
        std::ifstream in(logs_.path() + "/debug.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    utils::testing::TempFolder logs_;
    log::LogMan manager_{""};
    bool open_ = true;
    Sent sent_;
    cellbase::CellbaseSession session_;
    VCCRpc client_{&session_, nullptr, "sessionId=1000", true, sent_.sender()};
};

TEST_F(VCCRpcTest, StatusPushIs455Bytes) {
    client_.OnStatusChanged(sampleStatus());
    ASSERT_EQ(sent_.packets.size(), 1u);
    // Header: kind byte 0xFE, then a two-byte length, high byte first, of 0x01C4 = 452 for the
    // status record, so 3 + 452 = 455.
    std::vector<uint8_t> expected{0xFE, 0x01, 0xC4};
    const std::vector<uint8_t> wire = sampleWire();
    expected.insert(expected.end(), wire.begin(), wire.end());
    EXPECT_EQ(sent_.packets[0].size(), 455u);
    EXPECT_EQ(sent_.packets[0], expected);
    EXPECT_EQ(sent_.session, &session_);
}

TEST_F(VCCRpcTest, NotificationCarriesItsZeroByte) {
    client_.OnNotification("abc");
    ASSERT_EQ(sent_.packets.size(), 1u);
    EXPECT_EQ(sent_.packets[0], (std::vector<uint8_t>{0xFD, 0x00, 0x04, 'a', 'b', 'c', 0x00}));
}

TEST_F(VCCRpcTest, LongestNotificationsAndTooLongOnes) {
    // 503 characters plus the zero byte give 504 = 0x01F8 data bytes and 507 with the header. 504
    // characters need 505 bytes and are refused, so no second packet is recorded.
    client_.OnNotification(std::string(503, 'n'));
    ASSERT_EQ(sent_.packets.size(), 1u);
    EXPECT_EQ(sent_.packets[0].size(), 507u);
    EXPECT_EQ(sent_.packets[0][1], 0x01);
    EXPECT_EQ(sent_.packets[0][2], 0xF8);
    client_.OnNotification(std::string(504, 'n'));
    EXPECT_EQ(sent_.packets.size(), 1u);
    EXPECT_NE(debugLog().find("CellBase RPC Client Failed to send event (notification)."), std::string::npos);
}

TEST_F(VCCRpcTest, FailedSendIsLoggedAsStatusChanged) {
    // Any non-zero result from the sender counts as a failed send.
    sent_.result = 100;
    client_.OnStatusChanged(VpnStatus{});
    EXPECT_NE(debugLog().find("CellBase RPC Client Failed to send event (status changed)."), std::string::npos);
}

}  // namespace
}  // namespace vantrel::tvxsvc
