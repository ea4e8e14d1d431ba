/*
 * Checks the status record's wire form byte for byte against the sample record and sample bytes,
 * then decodes hand-built records to pin every offset and the flag and text rules, and round-trips
 * a record. Update packets are tested both ways with hand-written headers, and state names are
 * checked over 0-7 and outside that range.
 */
#include "vpncmgr/vpn_status.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "vpncmgr/testing/status_samples.h"

namespace vantrel::vpncmgr {
namespace {

using testing::sampleStatus;
using testing::sampleWire;

TEST(VpnStatusWire, RecordFollowsTheTableByteForByte) {
    std::array<uint8_t, kVpnStatusWireSize> out;
    // Prefilling with 0xAA shows that the encoder sets every byte of the buffer, not only the
    // fields it fills.
    out.fill(0xAA);
    encodeVpnStatus(sampleStatus(), out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), sampleWire());
}

TEST(VpnStatusWire, UnterminatedTextsStayTerminated) {
    VpnStatus s;
    // Texts fill their whole arrays with no terminator; encoding must still end each wire field
    // with zero and keep the byte just before it.
    std::memset(s.server, 'x', sizeof s.server);
    std::memset(s.user, 'y', sizeof s.user);
    std::memset(s.reserved, 'z', sizeof s.reserved);
    std::array<uint8_t, kVpnStatusWireSize> out;
    encodeVpnStatus(s, out);
    // The last bytes of server, user and reserved sit at offsets 291, 419 and 451.
    EXPECT_EQ(out[36 + 255], 0);
    EXPECT_EQ(out[36 + 254], 'x');
    EXPECT_EQ(out[292 + 127], 0);
    EXPECT_EQ(out[420 + 31], 0);
}

TEST(VpnStatusWire, DecodesTheSampleRecord) {
    auto decoded = decodeVpnStatus(sampleWire());
    ASSERT_TRUE(decoded);
    VpnStatus expected = sampleStatus();
    expected.persistent = 1;  // a flag reads back as 0 or 1
    EXPECT_EQ(*decoded, expected);
}

// A record written from the table, with values the encoder never writes.
TEST(VpnStatusWire, DecodesEveryFieldFromItsOffset) {
    std::vector<uint8_t> w(452, 0);
    const uint8_t head[36] = {
        0xFF, 0xFF, 0xFF, 0xFE,  // vpnId 4294967294
        0x00, 0x00, 0x00, 0x06,  // state 6
        0x00, 0x00, 0x00, 0x01,  // persistent: a big-endian 1 is still non-zero
        0xFF, 0xFF, 0xFF, 0xFF,  // error -1
        0x01, 0xBB, 0x00, 0x00,  // port 443 as stored
        0x00, 0x01, 0x00, 0x00,  // isOwner: non-zero in its second byte
        0x00, 0x00, 0x00, 0x00,  // sameUser
        0xFF, 0xFF, 0xFF, 0xFF,  // safeLan
        0x00, 0x00, 0x00, 0x00,  // connectedSince
    };
    std::memcpy(w.data(), head, sizeof head);
    std::memset(w.data() + 36, 's', 256);  // no terminator
    std::memcpy(w.data() + 292, "bob", 3);
    std::memcpy(w.data() + 420, "r", 1);

    auto s = decodeVpnStatus(w);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->vpnId, 4294967294u);
    EXPECT_EQ(s->state, 6);
    EXPECT_EQ(s->persistent, 1);
    EXPECT_EQ(s->error, -1);
    const uint8_t port[4] = {0x01, 0xBB, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(&s->port, port, 4), 0);
    // The raw bytes 01 BB equal htons(443) in memory, so the field holds network order on the wire
    // and in the record alike.
    EXPECT_EQ(s->port, uint32_t{htons(443)});
    EXPECT_EQ(s->isOwner, 1);
    EXPECT_EQ(s->sameUser, 0);
    EXPECT_EQ(s->safeLan, 1);
    EXPECT_EQ(s->connectedSince, 0u);
    // 256 's' bytes with no terminator come back as 255, the last byte turned into the terminator.
    EXPECT_EQ(std::string(s->server), std::string(255, 's')) << "the last byte keeps the terminator";
    EXPECT_STREQ(s->user, "bob");
    EXPECT_STREQ(s->reserved, "r");
}

TEST(VpnStatusWire, DecodeRefusesAnyOtherLength) {
    // Sizes just below and above 452, and the packet data limit of 504, are all refused.
    for (std::size_t size : {0, 1, 451, 453, 455, 504}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(decodeVpnStatus(std::vector<uint8_t>(size, 0)));
    }
}

TEST(VpnStatusWire, RoundTrip) {
    // Texts are one byte short of full and flags are already 0 or 1, so nothing is cut or
    // normalised and the decoded record must equal the original.
    VpnStatus s;
    s.vpnId = 77;
    s.state = 2;
    s.persistent = 1;
    s.error = 145;
    std::memset(s.server, 'a', sizeof s.server - 1);
    s.port = htons(4090);
    std::memset(s.user, 'u', sizeof s.user - 1);
    s.isOwner = 0;
    s.sameUser = 1;
    s.safeLan = 0;
    s.connectedSince = 1700000000;
    std::array<uint8_t, kVpnStatusWireSize> wire;
    encodeVpnStatus(s, wire);
    auto back = decodeVpnStatus(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(UpdatePackets, StatusAndNotificationByHand) {
    // 0x01C4 is 452, the wire record's length.
    std::vector<uint8_t> status{0xFE, 0x01, 0xC4};
    const std::vector<uint8_t> wire = sampleWire();
    status.insert(status.end(), wire.begin(), wire.end());
    auto packet = decodeUpdatePacket(status);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->kind, kUpdateStatus);
    EXPECT_EQ(std::vector<uint8_t>(packet->data.begin(), packet->data.end()), wire);

    const std::vector<uint8_t> note{0xFD, 0x00, 0x04, 'a', 'b', 'c', 0x00};
    packet = decodeUpdatePacket(note);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->kind, kUpdateNotification);
    EXPECT_EQ(std::vector<uint8_t>(packet->data.begin(), packet->data.end()),
              (std::vector<uint8_t>{'a', 'b', 'c', 0x00}));

    // Rebuilding the notification from its four data bytes must give back exactly the hand-written
    // packet.
    std::array<uint8_t, kUpdateHeaderSize + kMaxUpdateData> built;
    const std::span<const uint8_t> text(note.data() + 3, 4);
    EXPECT_EQ(std::vector<uint8_t>(built.begin(), built.begin() + buildUpdatePacket(0xFD, text, built)), note);
}

TEST(UpdatePackets, LengthMustCountTheBytesThatFollow) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // In the last case the high byte 0x01 makes the length 256, but only one data byte follows.
    const Case cases[] = {
        {"empty", {}},
        {"kind only", {0xFD}},
        {"half a length", {0xFD, 0x00}},
        {"length past the end", {0xFD, 0x00, 0x05, 'a', 'b', 'c', 0x00}},
        {"bytes left over", {0xFD, 0x00, 0x03, 'a', 'b', 'c', 0x00}},
        {"length high byte", {0xFE, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeUpdatePacket(c.bytes));
    }
    // A zero length with no data is a valid packet whose data is empty.
    auto empty = decodeUpdatePacket(std::vector<uint8_t>{0xFD, 0x00, 0x00});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());
}

TEST(VpnStateNames, EveryValue) {
    struct Case {
        int state;
        const char* name;
    };
    constexpr Case kCases[] = {{0, "disconnected"},
                               {1, "connecting"},
                               {2, "checking certificate"},
                               {3, "connected"},
                               {4, "disconnecting"},
                               {5, "error"},
                               {6, "error - reconnect"},
                               {7, "lost connection with VPN Client Service"},
                               {8, "unknown"},
                               {-1, "unknown"}};
    for (const Case& c : kCases) EXPECT_STREQ(vpnStateName(c.state), c.name) << c.state;
}

}  // namespace
}  // namespace vantrel::vpncmgr
