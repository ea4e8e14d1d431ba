#include "vpncmgr/vpn_status.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "vpncmgr/testing/status_samples.h"

namespace vantrel::vpncmgr {
namespace {

using testing::sampleStatus;
using testing::sampleWire;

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
}  // namespace vantrel::vpncmgr
