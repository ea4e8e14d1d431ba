/*
 * Checks the ARP helpers on frames built by arpRequest: which frames are accepted, the exact bytes
 * of a reply, the MAC increment with its wraparound, and that answerArp puts one reply frame on a
 * fake adapter.
 */
#include "vpncore/arp_responder.h"

#include <gtest/gtest.h>

#include "vpncore/testing/dhcp_server_test_frames.h"

namespace vantrel::vpncore {
namespace {

using namespace testing;

TEST(ArpResponderTest, OnlyRealRequestsAreAnswered) {
    const uint32_t station = ip(10, 0, 0, 5), target = ip(10, 0, 0, 1);
    struct Case {
        const char* name;
        Bytes frame;
        bool answered;
    };
    Bytes shortFrame = arpRequest(station, target);
    shortFrame.pop_back();
    // Each mutated copy breaks one check. Byte 13 turns the EtherType into 0x0800, byte 18 is the
    // hardware address size, and bytes 16-17 are the protocol type, set to 0x86DD. A frame padded
    // to 60 bytes must still be accepted.
    Bytes wrongType = arpRequest(station, target);
    wrongType[13] = 0x00;
    Bytes longHardware = arpRequest(station, target);
    longHardware[18] = 8;
    Bytes ipv6Protocol = arpRequest(station, target);
    ipv6Protocol[16] = 0x86;
    ipv6Protocol[17] = 0xDD;
    Bytes padded = arpRequest(station, target);
    padded.resize(60, 0);
    const Case cases[] = {
        {"request", arpRequest(station, target), true},
        {"padded to the Ethernet minimum", padded, true},
        {"probe: sender 0", arpRequest(0, target), false},
        {"gratuitous: sender is target", arpRequest(target, target), false},
        {"reply", arpRequest(station, target, 2), false},
        {"41 bytes", shortFrame, false},
        {"not ARP", wrongType, false},
        {"hardware size 8", longHardware, false},
        {"protocol not IPv4", ipv6Protocol, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<uint32_t> t = arpRequestTarget(c.frame);
        EXPECT_EQ(t.has_value(), c.answered);
        // Accepted frames must also yield the target address, not the sender's.
        if (t) {
            EXPECT_EQ(*t, target);
        }
    }
}

TEST(ArpResponderTest, ReplyNamesTheAnswerMac) {
    const uint32_t station = ip(10, 0, 0, 5), target = ip(10, 0, 0, 1);
    const MacAddress connection = {0x44, 0x45, 0x53, 0x53, 0xc0, 0xc1};
    const Bytes request = arpRequest(station, target);
    Bytes reply(42);
    ASSERT_EQ(buildArpReply(request, connection, reply), 42u);

    // The expected reply assumes arpRequest sends from kStationMac. Addresses are copied in memory
    // order, matching how arpRequestTarget reads them.
    Bytes expected(42);
    std::memcpy(&expected[0], kStationMac.data(), 6);
    std::memcpy(&expected[6], connection.data(), 6);
    put16(expected, 12, 0x0806);
    put16(expected, 14, 1);
    put16(expected, 16, 0x0800);
    expected[18] = 6;
    expected[19] = 4;
    put16(expected, 20, 2);
    std::memcpy(&expected[22], connection.data(), 6);
    std::memcpy(&expected[28], &target, 4);
    std::memcpy(&expected[32], kStationMac.data(), 6);
    std::memcpy(&expected[38], &station, 4);
    EXPECT_EQ(reply, expected);

    // One byte short of 42 makes buildArpReply return 0 before writing anything.
    Bytes small(41);
    EXPECT_EQ(buildArpReply(request, connection, small), 0u);
}

TEST(ArpResponderTest, GatewayMacIsTheAdapterMacPlusOne) {
    EXPECT_EQ(gatewayMac({2, 0, 0, 0, 0, 0x41}), (MacAddress{2, 0, 0, 0, 0, 0x42}));
    // 0xFF wraps to 0x00 with no carry into byte 4, which stays 0x10.
    EXPECT_EQ(gatewayMac({2, 0, 0, 0, 0x10, 0xFF}), (MacAddress{2, 0, 0, 0, 0x10, 0x00}));
}

TEST(ArpResponderTest, AnswerGoesOutOnTheAdapterAtOnce) {
    FakeAdapterLoop adapter;
    ASSERT_TRUE(adapter.opened);
    const MacAddress gateway = gatewayMac({0x02, 0x56, 0x54, 0, 0, 0x01});
    ASSERT_TRUE(answerArp(arpRequest(ip(10, 0, 0, 5), ip(10, 9, 9, 9)), gateway, *adapter.loop));
    const auto written = adapter.fake->takeWritten();
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(written[0].size(), 42u);
    // Offset 20 is the ARP operation, 2 for a reply, and offset 22 is the sender hardware address,
    // which must be the gateway MAC.
    EXPECT_EQ(get16(written[0], 20), 2);
    EXPECT_EQ(0, std::memcmp(&written[0][22], gateway.data(), 6));
}

}  // namespace
}  // namespace vantrel::vpncore
