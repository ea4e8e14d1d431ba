#include "tvxsvc/vcc_rpc.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "cellbase/server.h"
#include "log/log_man.h"
#include "tvxsvc/service_log.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::tvxsvc {
namespace {

// Records what would go out as event datagrams.
struct Sent {
    std::vector<std::vector<uint8_t>> packets;
    const cellbase::CellbaseSession* session = nullptr;
    int32_t result = 0;
    VCCRpc::EventSender sender() {
        return [this](const void* data, std::size_t length, const cellbase::CellbaseSession* s) {
            const auto* p = static_cast<const uint8_t*>(data);
            packets.emplace_back(p, p + length);
            session = s;
            return result;
        };
    }
};

VpnStatus sampleStatus() {
    VpnStatus s;
    s.vpnId = 0x01020304;
    s.state = 3;
    s.persistent = 7;  // any non-zero value is 1 on the wire
    s.error = 142;
    std::strcpy(s.server, "vpn.example");
    s.port = htons(4090);
    std::strcpy(s.user, "alice");
    s.isOwner = 1;
    s.sameUser = 0;
    s.safeLan = 1;
    s.connectedSince = 0x5F000001;
    return s;
}

// The record as the tray program reads it, byte by byte.
std::vector<uint8_t> sampleWire() {
    std::vector<uint8_t> w(452, 0);
    const uint8_t head[36] = {
        0x01, 0x02, 0x03, 0x04,  // vpnId
        0x00, 0x00, 0x00, 0x03,  // state
        0x01, 0x00, 0x00, 0x00,  // persistent
        0x00, 0x00, 0x00, 0x8E,  // error 142
        0x0F, 0xFA, 0x00, 0x00,  // port 4090 as stored
        0x01, 0x00, 0x00, 0x00,  // isOwner
        0x00, 0x00, 0x00, 0x00,  // sameUser
        0x01, 0x00, 0x00, 0x00,  // safeLan
        0x5F, 0x00, 0x00, 0x01,  // connectedSince
    };
    std::memcpy(w.data(), head, sizeof head);
    std::memcpy(w.data() + 36, "vpn.example", 11);
    std::memcpy(w.data() + 292, "alice", 5);
    return w;
}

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

TEST(VpnStatusWire, RecordFollowsTheTableByteForByte) {
    std::array<uint8_t, kVpnStatusWireSize> out;
    out.fill(0xAA);
    encodeVpnStatus(sampleStatus(), out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), sampleWire());
}

TEST(VpnStatusWire, UnterminatedTextsStayTerminated) {
    VpnStatus s;
    std::memset(s.server, 'x', sizeof s.server);
    std::memset(s.user, 'y', sizeof s.user);
    std::memset(s.reserved, 'z', sizeof s.reserved);
    std::array<uint8_t, kVpnStatusWireSize> out;
    encodeVpnStatus(s, out);
    EXPECT_EQ(out[36 + 255], 0);
    EXPECT_EQ(out[36 + 254], 'x');
    EXPECT_EQ(out[292 + 127], 0);
    EXPECT_EQ(out[420 + 31], 0);
}

TEST_F(VCCRpcTest, StatusPushIs455Bytes) {
    client_.OnStatusChanged(sampleStatus());
    ASSERT_EQ(sent_.packets.size(), 1u);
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
    sent_.result = 100;
    client_.OnStatusChanged(VpnStatus{});
    EXPECT_NE(debugLog().find("CellBase RPC Client Failed to send event (status changed)."), std::string::npos);
}

TEST(VpnStateNames, EveryValue) {
    struct Case {
        int state;
        const char* name;
    };
    constexpr Case kCases[] = {{0, "disconnected"},  {1, "connecting"}, {2, "checking certificate"},
                               {3, "connected"},     {4, "disconnecting"}, {5, "error"},
                               {6, "error - reconnect"}, {7, "lost connection with VPN Client Service"},
                               {8, "unknown"},       {-1, "unknown"}};
    for (const Case& c : kCases) EXPECT_STREQ(vpnStateName(c.state), c.name) << c.state;
}

}  // namespace
}  // namespace vantrel::tvxsvc
