// Two packet cores wired to each other over loopback UDP, each on an
// in-memory adapter: frames cross both ways intact, also across a key change.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "vpncore/connection_list_impl.h"
#include "vpncore/testing/core_test_support.h"

namespace vantrel::vpncore {
namespace {

using namespace testing;

const std::vector<std::size_t> kSizes = {34, 35, 41, 42, 60, 64, 511, 512, 513, 1500, 4000, 8180};

TEST(DataPath, TwoCoresOverLoopbackBothWaysAcrossAKeyChange) {
    Tunnel t;
    const uint32_t hostA = ip("10.1.0.5"), hostB = ip("10.2.0.9");
    t.cross(t.a, t.b, hostA, hostB, kSizes);
    t.cross(t.b, t.a, hostB, hostA, kSizes);

    // The key change as the session drives it: the new key goes into slot 1
    // on both sides as secondary, then each side switches its sending.
    t.key(1, false, makeRecord());
    t.cross(t.a, t.b, hostA, hostB, {100, 1500});
    ASSERT_TRUE(t.a.core->setPrimaryCipher(kLoopback, t.bPort, 1));
    t.cross(t.a, t.b, hostA, hostB, {100, 1500});  // B still sends on slot 0
    t.cross(t.b, t.a, hostB, hostA, {100, 1500});
    ASSERT_TRUE(t.b.core->setPrimaryCipher(kLoopback, t.aPort, 1));
    t.cross(t.b, t.a, hostB, hostA, kSizes);

    ConnectionStatus status;
    ASSERT_TRUE(t.a.core->getConnectionStatus(kLoopback, t.bPort, status));
    EXPECT_EQ(status.primarySlot, 1);
    EXPECT_EQ(status.lastSentId, 2u);  // two frames on the new key
    EXPECT_EQ(status.lastAcceptedId, kSizes.size());
    for (int r = 0; r < static_cast<int>(Drop::kCount); ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(t.a.core->dropped(static_cast<Drop>(r)), 0u);
        EXPECT_EQ(t.b.core->dropped(static_cast<Drop>(r)), 0u);
    }
}

TEST(DataPath, BurstsLargerThanTheWriteBatch) {
    Tunnel t;
    // 80 frames: more than two write batches, still within the default
    // socket receive buffer so that loopback drops nothing.
    const std::vector<std::size_t> burst(80, 600);
    t.cross(t.a, t.b, ip("10.1.0.5"), ip("10.2.0.9"), burst);
    EXPECT_EQ(t.b.core->framesFromTunnel(), 80u);
}

}  // namespace
}  // namespace vantrel::vpncore
