/*
 * Checks DhcpServer by building request frames with the test helpers, running them through
 * buildAnswer into a frame-sized buffer and parsing what comes back, then comparing headers,
 * option order, option contents and the last logged line. The fixture installs a log recorder as
 * the core's log callback and configures the server with a /24 tunnel configuration before each
 * test, then removes the callback afterwards. Separate tests trace serverIdFor over a table of
 * prefixes, and send answers through handleRequest on a fake adapter loop to check that only
 * answers actually written are counted.
 */
#include "vpncore/dhcp_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ip_helper.h"
#include "platform/testing/addresses.h"
#include "platform/testing/fake_tap_device.h"
#include "vpnapi/vvpn_api.h"
#include "vpncore/packet_loop.h"
#include "vpncore/pxfcommon.h"
#include "vpncore/testing/core_log_recorder.h"
#include "vpncore/testing/dhcp_server_test_frames.h"

namespace vantrel::vpncore {
namespace {

using platform::testing::pfx;

using namespace testing;
using namespace std::chrono_literals;

IpConfig tunnelConfig() {
    IpConfig c;
    c.address = ip(10, 0, 0, 5);
    c.mask = pfx(24);
    c.dns1 = ip(10, 0, 0, 53);
    c.dns2 = ip(10, 0, 0, 54);
    c.domain = "corp.example";
    c.wins1 = ip(10, 0, 0, 137);
    c.wins2 = ip(10, 0, 0, 138);
    return c;
}

// Option 53 is the DHCP message type (1 DISCOVER, 3 REQUEST); option 55 is the parameter request
// list, asking for mask, router, DNS, domain, WINS and lease time.
const Option kDiscover{53, {1}};
const Option kRequest{53, {3}};
const Option kAllParameters{55, {1, 3, 6, 15, 44, 51}};

class DhcpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pxfcommon::setLogCallback(log_);
        server_.configure(tunnelConfig());
    }
    void TearDown() override { pxfcommon::setLogCallback(nullptr); }

    // The buffer is refilled with 0xEE before each call, so bytes the server never writes stay
    // visible. A 0 return means no answer; otherwise the buffer is cut to the returned length
    // before it is parsed.
    std::optional<Answer> answer(const Bytes& request) {
        out_.assign(platform::kFrameCapacity, 0xEE);
        const std::size_t n = server_.buildAnswer(request, out_);
        if (n == 0) return std::nullopt;
        out_.resize(n);
        return parseAnswer(out_);
    }
    std::string lastLog() const { return log_->lastText(); }

    std::shared_ptr<testing::CoreLogRecorder> log_ = std::make_shared<testing::CoreLogRecorder>();
    DhcpServer server_;
    Bytes out_;
};

TEST_F(DhcpServerTest, DiscoverGetsAnOfferWithTheTunnelConfiguration) {
    ASSERT_TRUE(isDhcpRequestFrame(dhcpRequestFrame({kDiscover, kAllParameters})));
    std::optional<Answer> a = answer(dhcpRequestFrame({kDiscover, kAllParameters}));
    ASSERT_TRUE(a) << "malformed answer";
    const uint32_t serverId = ip(10, 0, 0, 1);
    // The answer's Ethernet source is the station's MAC with its last byte raised by one.
    Mac gateway = kStationMac;
    gateway[5] += 1;
    EXPECT_EQ(a->ethDst, kStationMac);
    EXPECT_EQ(a->ethSrc, gateway);
    EXPECT_EQ(a->ipSrc, serverId);
    // The request's client address is 0, so the offer goes to the broadcast address.
    EXPECT_EQ(a->ipDst, 0xFFFFFFFFu);
    EXPECT_EQ(a->srcPort, 67);
    EXPECT_EQ(a->dstPort, 68);
    EXPECT_EQ(a->op, 2);
    EXPECT_EQ(a->xid, 0x12345678u);
    EXPECT_EQ(a->chaddr, kStationMac);
    EXPECT_EQ(a->yourAddress, ip(10, 0, 0, 5));
    EXPECT_EQ(a->serverAddress, serverId);
    EXPECT_EQ(a->clientAddress, 0u);
    // Options 53, 54, 1, 51 and 58 come first in every offer here, followed by the asked-for ones
    // among 6, 15 and 44. Router (3) is asked for but never sent.
    EXPECT_EQ(a->order, (std::vector<uint8_t>{53, 54, 1, 51, 58, 6, 15, 44}));
    EXPECT_EQ(a->options[53], Bytes{2});
    EXPECT_EQ(a->options[54], addressBytes(serverId));
    EXPECT_EQ(a->options[1], addressBytes(pfx(24)));
    // 0x00015180 is 86400 seconds and 0xA8C0 in option 58 is 43200, matching the default
    // DhcpLeaseTimes of one day renewed after half.
    EXPECT_EQ(a->options[51], (Bytes{0x00, 0x01, 0x51, 0x80}));
    EXPECT_EQ(a->options[58], (Bytes{0x00, 0x00, 0xA8, 0xC0}));
    Bytes dns = addressBytes(ip(10, 0, 0, 53));
    const Bytes dns2 = addressBytes(ip(10, 0, 0, 54));
    dns.insert(dns.end(), dns2.begin(), dns2.end());
    EXPECT_EQ(a->options[6], dns);
    const std::string domain = tunnelConfig().domain;
    EXPECT_EQ(a->options[15], Bytes(domain.begin(), domain.end()));
    EXPECT_EQ(a->options[44].size(), 8u);
}

// Each case edits the base configuration and the parameter list, then checks which options come
// back. For example, clearing dns1 drops both 6 and 15 even when they are asked for. With dns2 and
// wins1 cleared, 6 carries one address and 44 disappears although wins2 is still set. A 253-byte
// domain is sent, but a 254-byte one is left out.
TEST_F(DhcpServerTest, OptionsFollowTheParameterListAndTheConfiguration) {
    struct Case {
        const char* name;
        std::function<void(IpConfig&)> change;
        Bytes parameters;
        std::vector<uint8_t> order;
    };
    const Case cases[] = {
        {"no 15 or 44 asked: DNS still sent", [](IpConfig&) {}, {1, 3, 6}, {53, 54, 1, 51, 58, 6}},
        // clang-format off
        {"no DNS: neither 6 nor 15",
         [](IpConfig& c) { c.dns1 = 0; },
         {1, 6, 15, 44},
         {53, 54, 1, 51, 58, 44}},
        // clang-format on
        {"one DNS server",
         [](IpConfig& c) {
             c.dns2 = 0;
             c.wins1 = 0;
         },
         {6, 15, 44},
         {53, 54, 1, 51, 58, 6, 15}},
        {"empty domain", [](IpConfig& c) { c.domain.clear(); }, {6, 15}, {53, 54, 1, 51, 58, 6}},
        {"domain of 253 bytes fits",
         [](IpConfig& c) { c.domain.assign(253, 'd'); },
         {6, 15},
         {53, 54, 1, 51, 58, 6, 15}},
        {"domain of 254 bytes left out",
         [](IpConfig& c) { c.domain.assign(254, 'd'); },
         {6, 15},
         {53, 54, 1, 51, 58, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpConfig config = tunnelConfig();
        c.change(config);
        // Reconfiguring inside the loop resets the server to each case's configuration; the server
        // from SetUp is reused.
        server_.configure(config);
        auto a = answer(dhcpRequestFrame({kDiscover, {55, c.parameters}}));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->order, c.order);
        // Only cases whose answer ends with option 6 check its length: 8 bytes with two name
        // servers, 4 with one.
        if (c.order.back() == 6) {
            EXPECT_EQ(a->options[6].size(), config.dns2 != 0 ? 8u : 4u);
        }
    }
}

// A REQUEST gets an ack (5) when its option 50 names the configured address. Without option 50,
// the client address field decides, and 0 also counts as ours. Anything else gets a nak (6). A nak
// carries only options 53 and 54 and zeroes both address fields. Either answer goes to the client
// address when one is set, and otherwise to broadcast.
TEST_F(DhcpServerTest, RequestGetsAckOrNak) {
    const uint32_t mine = ip(10, 0, 0, 5), other = ip(10, 0, 0, 9);
    struct Case {
        const char* name;
        std::vector<Option> options;
        uint32_t clientAddress;
        uint8_t type;
    };
    const Case cases[] = {
        {"requested address is ours", {kRequest, {50, addressBytes(mine)}, kAllParameters}, 0, 5},
        {"another address", {kRequest, {50, addressBytes(other)}, kAllParameters}, 0, 6},
        {"no option 50, no client address", {kRequest, kAllParameters}, 0, 5},
        {"no option 50, our client address", {kRequest, kAllParameters}, mine, 5},
        {"no option 50, another client address", {kRequest, kAllParameters}, other, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = answer(dhcpRequestFrame(c.options, c.clientAddress));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->options[53], Bytes{c.type});
        EXPECT_EQ(a->options[54], addressBytes(ip(10, 0, 0, 1)));
        EXPECT_EQ(a->ipDst, c.clientAddress != 0 ? c.clientAddress : 0xFFFFFFFFu);
        if (c.type == 6) {
            EXPECT_EQ(a->order, (std::vector<uint8_t>{53, 54}));
            EXPECT_EQ(a->yourAddress, 0u);
            EXPECT_EQ(a->clientAddress, 0u);
        } else {
            EXPECT_EQ(a->yourAddress, mine);
            EXPECT_EQ(a->clientAddress, c.clientAddress) << "kept for an ack";
        }
    }
}

// A DISCOVER without option 55, a RELEASE (7) and an INFORM (8) all get no answer. The log text is
// compared exactly as the server writes it.
TEST_F(DhcpServerTest, SomeRequestsGetNoAnswer) {
    EXPECT_FALSE(answer(dhcpRequestFrame({kDiscover})));
    EXPECT_EQ(lastLog(), "DHCP: unable to generate options, paramter request list not found");
    EXPECT_FALSE(answer(dhcpRequestFrame({{53, {7}}, kAllParameters})));  // release
    EXPECT_FALSE(answer(dhcpRequestFrame({{53, {8}}, kAllParameters})));  // inform

    // A server that was never configured answers nothing, and getConfig reports failure.
    DhcpServer disabled;
    Bytes out(platform::kFrameCapacity);
    EXPECT_EQ(disabled.buildAnswer(dhcpRequestFrame({kDiscover, kAllParameters}), out), 0u);
    EXPECT_EQ(lastLog(), "DHCP server disabled");
    IpConfig c;
    EXPECT_FALSE(disabled.getConfig(c));

    // No room for the options in the answer buffer.
    const Bytes request = dhcpRequestFrame({kDiscover, kAllParameters});
    // 282 bytes is 14 Ethernet + 20 IP + 8 UDP + 236 BOOTP + 4 cookie, so the headers fit exactly
    // but there is no byte for options. With 20 more bytes, the headers check passes but the full
    // option set still does not fit.
    out.assign(282, 0);
    EXPECT_EQ(server_.buildAnswer(request, out), 0u);
    EXPECT_EQ(lastLog(), "Buffer for DHCP packet to be sent on VPN adapter is too short");
    out.assign(282 + 20, 0);
    EXPECT_EQ(server_.buildAnswer(request, out), 0u);
    EXPECT_EQ(lastLog(), "DHCP: unable to generate options, packet dropped");
}

// Every malformed frame is dropped with its own log line and is followed by a good request that
// must still be answered, so a drop leaves no state behind.
TEST_F(DhcpServerTest, MalformedRequestsAreDroppedAndTheNextOneAnswered) {
    const Bytes good = optionBytes({kDiscover, kAllParameters});
    auto withOptions = [](Bytes options) { return dhcpRequestFrame(options); };
    struct Case {
        const char* name;
        Bytes frame;
        const char* log;
    };
    Bytes truncated = withOptions(good);
    // 42 bytes of Ethernet, IP and UDP headers plus 239 message bytes: one byte short of the 240
    // the fixed message and cookie need, and 239 is the length the log reports.
    truncated.resize(42 + 239);
    Bytes lyingUdp = withOptions(good);
    // Offset 38 is the UDP length field (14 + 20 + 4). The value 8 + 240 + 2 covers only option
    // 53's code and length, so its value byte falls outside the message.
    put16(lyingUdp, 38, 8 + 240 + 2);  // the message ends inside option 53
    // The third argument sets the BOOTP op to 2, a reply.
    Bytes wrongOp = dhcpRequestFrame(good, 0, 2);
    const Case cases[] = {
        {"shorter than BOOTP", truncated, "DHCP packet received on VPN adapter is too short (239)"},
        {"headers only", Bytes(truncated.begin(), truncated.begin() + 42),
         "DHCP packet received on VPN adapter is too short (0)"},
        {"code without length", withOptions({53}), "Options in DHCP packet received on VPN adapter are incomplete"},
        {"length past the end", withOptions({53, 1, 1, 55, 9, 1, 3}),
         "Options in DHCP packet received on VPN adapter are incomplete"},
        {"UDP length cuts the options", lyingUdp, "Options in DHCP packet received on VPN adapter are incomplete"},
        {"no end option", withOptions({53, 1, 1, 55, 1, 1}),
         "Options in DHCP packet received on VPN adapter are invalid"},
        {"message type of 2 bytes", withOptions(optionBytes({{53, {1, 1}}, kAllParameters})),
         "Options in DHCP packet received on VPN adapter are invalid"},
        {"requested address of 3 bytes", withOptions(optionBytes({kRequest, {50, {10, 0, 0}}, kAllParameters})),
         "Options in DHCP packet received on VPN adapter are invalid"},
        {"empty parameter list", withOptions(optionBytes({kDiscover, {55, {}}})),
         "Options in DHCP packet received on VPN adapter are invalid"},
        {"reply sent as a request", wrongOp, "Operation set in DHCP packet received on VPN adapter is invalid"},
        {"no message type", withOptions(optionBytes({kAllParameters})),
         "Unknown message type in DHCP packet received on VPN adapter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(answer(c.frame));
        EXPECT_EQ(lastLog(), c.log);
        EXPECT_TRUE(answer(withOptions(good))) << "the next good request";
    }
}

TEST_F(DhcpServerTest, AWrongCookieIsLoggedAndTheRequestStillAnswered) {
    Bytes f = dhcpRequestFrame({kDiscover, kAllParameters});
    // Byte 42 + 236 is the first byte of the magic cookie. The server logs the bad cookie as the
    // first line and still answers.
    f[42 + 236] = 0;
    EXPECT_TRUE(answer(f));
    EXPECT_EQ(log_->lines().front().text, "Magic cookie in DHCP packet received on VPN adapter is invalid");
}

TEST(DhcpServerIdTest, ServerIdentifierLiesInsideTheVpnNetwork) {
    struct Case {
        uint32_t address;
        int prefix;
        uint32_t serverId;
    };
    const Case cases[] = {
        // clang-format off
        {ip(10, 0, 0, 1), 24, ip(10, 0, 0, 2)},
        {ip(10, 0, 0, 5), 24, ip(10, 0, 0, 1)},
        {ip(10, 1, 2, 3), 16, ip(10, 1, 0, 1)},
        {ip(10, 0, 0, 205), 29, ip(10, 0, 0, 201)},
        {ip(10, 0, 0, 201), 29, ip(10, 0, 0, 202)},
        {ip(10, 0, 0, 6), 30, ip(10, 0, 0, 5)},
        {ip(10, 0, 0, 5), 30, ip(10, 0, 0, 6)},
        {ip(10, 0, 0, 6), 31, ip(10, 0, 0, 7)},
        {ip(10, 0, 0, 7), 31, ip(10, 0, 0, 6)},
        {ip(10, 0, 0, 9), 32, ip(10, 0, 0, 1)},  // no room inside a /32
    };
    // clang-format on
    for (const Case& c : cases) {
        // Both traces are set, so a failing row shows its prefix and its address.
        SCOPED_TRACE(c.prefix);
        SCOPED_TRACE(c.address);
        EXPECT_EQ(DhcpServer::serverIdFor(c.address, pfx(c.prefix)), c.serverId);
    }
}

// Answers go out on the adapter, and each one counts.
TEST_F(DhcpServerTest, HandleRequestWritesTheAnswerToTheAdapterAndCounts) {
    // The second request lacks option 55, so handleRequest returns false, writes nothing and does
    // not count it. One frame is written, and configure sets the counter back to 0.
    FakeAdapterLoop adapter;
    ASSERT_TRUE(adapter.opened);
    PacketLoop& loop = *adapter.loop;

    EXPECT_TRUE(server_.handleRequest(dhcpRequestFrame({kDiscover, kAllParameters}), loop));
    EXPECT_FALSE(server_.handleRequest(dhcpRequestFrame({kDiscover}), loop));
    EXPECT_EQ(server_.answeredRequests(), 1u);
    const auto written = adapter.fake->takeWritten();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(parseAnswer(written[0]));
    server_.configure(tunnelConfig());
    EXPECT_EQ(server_.answeredRequests(), 0u);
}

}  // namespace
}  // namespace vantrel::vpncore
