// Every control-frame payload as bytes written out by hand, field by field at
// its offset, and compared both ways with the codec. The test server speaks
// through the same codec, so a layout misread on both sides passes every
// round trip; only bytes that no encoder produced can catch it.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "libvpn/control_frames.h"
#include "libvpn/status_codes.h"

namespace vantrel::vpn {
namespace {

// A zero-filled payload of `size` bytes with fields written at their offsets.
class Wire {
public:
    explicit Wire(std::size_t size) : bytes_(size, 0) {}
    Wire& at(std::size_t offset, std::initializer_list<uint8_t> field) {
        for (uint8_t b : field) bytes_.at(offset++) = b;
        return *this;
    }
    Wire& fill(std::size_t offset, std::size_t count, uint8_t value) {
        for (std::size_t i = 0; i < count; ++i) bytes_.at(offset + i) = value;
        return *this;
    }
    Wire& text(std::size_t offset, std::string_view s) {
        for (char c : s) bytes_.at(offset++) = static_cast<uint8_t>(c);
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> vec(const SecretBytes& s) { return {s.begin(), s.end()}; }

// A cipher configuration record: 16, 8, key 0xA0.., salt 0xC0..
SecretBytes cipherRecord() {
    SecretBytes r = {16, 8};
    for (uint8_t i = 0; i < 16; ++i) r.push_back(static_cast<uint8_t>(0xA0 + i));
    for (uint8_t i = 0; i < 8; ++i) r.push_back(static_cast<uint8_t>(0xC0 + i));
    return r;
}

// Each secret byte differs from its neighbours and from every address byte
// below, so that a field read at the wrong offset shows.
std::array<uint8_t, kSecretSize> secret() {
    std::array<uint8_t, kSecretSize> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x80 | (i & 0x7F));
    return s;
}

TEST(ControlLayouts, FrameHeader) {
    // "V", total length 4 + 3 little-endian, type 2, then "pw" and its 0.
    SecretBytes frame;
    ASSERT_EQ(encodeFrame(VPNMESSAGE_PASSWORD, std::vector<uint8_t>{'p', 'w', 0}, frame), 0);
    EXPECT_EQ(vec(frame), (std::vector<uint8_t>{0x56, 0x07, 0x00, 0x02, 'p', 'w', 0}));
    // A total of 0x0123 bytes: low byte first.
    ASSERT_EQ(encodeFrame(VPNMESSAGE_ROUTES, std::vector<uint8_t>(0x0123 - 4, 0), frame), 0);
    EXPECT_EQ(frame[1], 0x23);
    EXPECT_EQ(frame[2], 0x01);
    EXPECT_EQ(frame[3], 19);
}

TEST(ControlLayouts, TypeNumbers) {
    const std::pair<int, int> types[] = {
        {VPNMESSAGE_USERNAME, 1},
        {VPNMESSAGE_PASSWORD, 2},
        {VPNMESSAGE_OK, 3},
        {VPNMESSAGE_ERR, 4},
        {VPNMESSAGE_Q_IPCONFIG, 5},
        {VPNMESSAGE_R_IPCONFIG, 6},
        {VPNMESSAGE_SECRET_RECEIVED, 7},
        {VPNMESSAGE_Q_KEYCHANGE, 8},
        {VPNMESSAGE_R_KEYCHANGE, 9},
        {VPNMESSAGE_Q_KEEPALIVE, 10},
        {VPNMESSAGE_R_KEEPALIVE, 11},
        {VPNMESSAGE_ROUTES, 19},
        {VPNMESSAGE_VERSION, 22},
    };
    for (auto [ours, wire] : types) EXPECT_EQ(ours, wire);
}

TEST(ControlLayouts, UserNamePasswordAndError) {
    EXPECT_EQ(vec(encodeText("alice")), Wire(6).text(0, "alice").bytes());
    EXPECT_EQ(errorCode(Wire(3).at(0, {1, 2, 0xE2}).bytes()), 0xE2);
}

TEST(ControlLayouts, IpConfigRequestBasic) {
    IpConfigRequest in;
    in.keyPeriod = 0x0E10;  // 3600 s
    in.slot = 1;
    in.cipherRecord = cipherRecord();
    const std::vector<uint8_t> record = vec(cipherRecord());
    Wire wire(4 + 26);
    wire.at(0, {0x0E, 0x10}).at(2, {0}).at(3, {1});
    for (std::size_t i = 0; i < record.size(); ++i) wire.at(4 + i, {record[i]});
    EXPECT_EQ(vec(encodeIpConfigRequest(in)), wire.bytes());

    IpConfigRequest out;
    ASSERT_EQ(parseIpConfigRequest(wire.bytes(), false, out), 0);
    EXPECT_EQ(out.keyPeriod, 3600);
    EXPECT_EQ(out.slot, 1);
    EXPECT_EQ(vec(out.cipherRecord), record);
}

TEST(ControlLayouts, IpConfigRequestExtended) {
    IpConfigRequest in;
    in.keyPeriod = 0x0708;  // 1800 s
    in.slot = 0;
    in.client = ClientInfo{6, 7, 8, 0x1661, "Debian GNU/Linux 12"};
    in.cipherRecord = cipherRecord();
    const std::vector<uint8_t> record = vec(cipherRecord());
    Wire wire(141 + 26);
    wire.at(0, {0x07, 0x08}).at(2, {0}).at(3, {0});
    // clang-format off
    wire.at(4, {6}).at(5, {7}).at(6, {8});   // version components
    wire.at(7, {0x16, 0x61});                // build, big-endian
    wire.at(9, {0, 0, 0, 1});                // always 1, big-endian
    wire.text(13, "Debian GNU/Linux 12");    // 128 bytes, 0-padded
    for (std::size_t i = 0; i < record.size(); ++i) wire.at(141 + i, {record[i]});
    // clang-format on
    EXPECT_EQ(vec(encodeIpConfigRequest(in)), wire.bytes());

    IpConfigRequest out;
    ASSERT_EQ(parseIpConfigRequest(wire.bytes(), true, out), 0);
    ASSERT_TRUE(out.client.has_value());
    EXPECT_EQ(out.client->major, 6);
    EXPECT_EQ(out.client->minor, 7);
    EXPECT_EQ(out.client->revision, 8);
    EXPECT_EQ(out.client->build, 0x1661);
    EXPECT_EQ(out.client->osText, "Debian GNU/Linux 12");
    EXPECT_EQ(out.keyPeriod, 1800);
    EXPECT_EQ(vec(out.cipherRecord), record);

    // A text of 128 characters or more keeps 127 of them; byte 140 stays 0.
    in.client->osText = std::string(130, 'x');
    Wire longText = wire;
    longText.fill(13, 127, 'x').at(140, {0});
    EXPECT_EQ(vec(encodeIpConfigRequest(in)), longText.bytes());
}

TEST(ControlLayouts, IpConfigReplyBasic) {
    const auto s = secret();
    Wire wire(146);
    wire.at(0, {10, 1, 2, 7})         // VPN address
        .at(4, {255, 255, 255, 0})    // mask
        .at(8, {0x0E, 0x10})          // key period 3600, big-endian
        .at(10, {192, 0, 2, 53})      // first DNS
        .at(14, {198, 51, 100, 53});  // second DNS
    for (std::size_t i = 0; i < s.size(); ++i) wire.at(18 + i, {s[i]});

    IpConfigReply out;
    ASSERT_EQ(parseIpConfigReply(wire.bytes(), false, out), 0);
    EXPECT_EQ(out.address, 0x0A010207u);
    EXPECT_EQ(out.mask, 0xFFFFFF00u);
    EXPECT_EQ(out.keyPeriod, 3600);
    EXPECT_EQ(out.dns1, 0xC0000235u);
    EXPECT_EQ(out.dns2, 0xC6336435u);
    EXPECT_EQ(out.domain, "");
    EXPECT_EQ(out.wins1, 0u);
    EXPECT_EQ(out.wins2, 0u);
    EXPECT_EQ(out.secret, s);
    EXPECT_EQ(vec(encodeIpConfigReply(out, false)), wire.bytes());
}

TEST(ControlLayouts, IpConfigReplyExtendedPutsWinsBeforeTheSecret) {
    const auto s = secret();
    Wire wire(410);
    wire.at(0, {10, 1, 2, 7})
        .at(4, {255, 255, 255, 0})
        .at(8, {0x07, 0x08})  // 1800 s
        .at(10, {192, 0, 2, 53})
        .at(14, {198, 51, 100, 53})
        .text(18, "corp.example")       // 256 bytes, 0-ended
        .at(274, {192, 0, 2, 137})      // first WINS
        .at(278, {198, 51, 100, 137});  // second WINS
    for (std::size_t i = 0; i < s.size(); ++i) wire.at(282 + i, {s[i]});

    IpConfigReply out;
    ASSERT_EQ(parseIpConfigReply(wire.bytes(), true, out), 0);
    EXPECT_EQ(out.address, 0x0A010207u);
    EXPECT_EQ(out.keyPeriod, 1800);
    EXPECT_EQ(out.dns1, 0xC0000235u);
    EXPECT_EQ(out.dns2, 0xC6336435u);
    EXPECT_EQ(out.domain, "corp.example");
    EXPECT_EQ(out.wins1, 0xC0000289u);
    EXPECT_EQ(out.wins2, 0xC6336489u);
    EXPECT_EQ(out.secret, s);
    EXPECT_EQ(vec(encodeIpConfigReply(out, true)), wire.bytes());

    // 127.0.0.1 in any DNS or WINS field stands for the VPN network's first host.
    Wire loopbacks = wire;
    loopbacks.at(10, {127, 0, 0, 1}).at(278, {127, 0, 0, 1});
    ASSERT_EQ(parseIpConfigReply(loopbacks.bytes(), true, out), 0);
    EXPECT_EQ(out.dns1, 0x0A010201u);
    EXPECT_EQ(out.wins2, 0x0A010201u);
    EXPECT_EQ(out.wins1, 0xC0000289u);
}

TEST(ControlLayouts, KeyChangeRequest) {
    KeyChangeRequest in{1, cipherRecord()};
    const std::vector<uint8_t> record = vec(cipherRecord());
    Wire wire(2 + 26);
    wire.at(0, {0}).at(1, {1});
    for (std::size_t i = 0; i < record.size(); ++i) wire.at(2 + i, {record[i]});
    EXPECT_EQ(vec(encodeKeyChangeRequest(in)), wire.bytes());
    KeyChangeRequest out;
    ASSERT_EQ(parseKeyChangeRequest(wire.bytes(), out), 0);
    EXPECT_EQ(out.slot, 1);
    EXPECT_EQ(vec(out.cipherRecord), record);
}

TEST(ControlLayouts, Routes) {
    const RoutesMessage in{kRoutesBegin | kRoutesEnd | kRoutesSafeLan,
                           {{0x0AC80000, 0xFFFF0000}, {0xC0A80500, 0xFFFFFF00}}};
    Wire wire(2 + 16);
    // clang-format off
    wire.at(0, {0x07}).at(1, {2})
        .at(2, {10, 200, 0, 0}).at(6, {255, 255, 0, 0})
        .at(10, {192, 168, 5, 0}).at(14, {255, 255, 255, 0});
    // clang-format on
    EXPECT_EQ(encodeRoutes(in), wire.bytes());
    RoutesMessage out;
    ASSERT_EQ(parseRoutes(wire.bytes(), out), 0);
    EXPECT_EQ(out.flags, 0x07);
    EXPECT_EQ(out.routes, in.routes);
    EXPECT_EQ(kRoutesBegin, 0x01);
    EXPECT_EQ(kRoutesEnd, 0x02);
    EXPECT_EQ(kRoutesSafeLan, 0x04);
}

}  // namespace
}  // namespace vantrel::vpn
