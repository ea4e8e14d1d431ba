#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/testing/commands.h"
#include "platform/testing/netns_fixture.h"
#include "vpncore/connection_list_impl.h"
#include "vpncore/testing/core_test_support.h"

namespace vantrel::vpncore {
namespace {

using namespace testing;
using platform::testing::eventually;

const std::array<uint8_t, 6> kConnectionMac = {0x44, 0x45, 0x53, 0x53, 0x02, 0x01};  // kind 2, client 0x0102

bool sameFrom12(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin() + 12, a.end(), b.begin() + 12);
}

TEST(PacketCore, MissingDriverGivesNoCoreAndTheReason) {
    auto log = recordLog();
    auto device = std::make_unique<platform::testing::FakeTapDevice>();
    device->setAdapters({});
    platform::testing::FakeIpHelper ipHelper;
    CoreOptions options;
    options.device = std::move(device);
    options.ipHelper = &ipHelper;
    EXPECT_EQ(createConnectionList(std::move(options)), nullptr);
    EXPECT_TRUE(log->contains("Unable to initialize vpn core: unable to open VPN driver"));
}

TEST(PacketCore, ConnectionsAreFoundByAddressAndBySecret) {
    auto log = recordLog();
    TestCore t;
    Peer peer;
    const auto secret = makeSecret(1);
    ConnectionParams params;
    params.peerAddress = kLoopback;
    params.peerPort = peer.port();
    params.secret = secret;
    ASSERT_TRUE(t.core->addConnection({}, params, {2, 1, 2}));

    // Same address and secret: refused, the first stays.
    ConnectionParams again = params;
    again.peerPort = htons(1);
    EXPECT_FALSE(t.core->addConnection({}, again, {2, 1, 2}));
    EXPECT_TRUE(log->contains("Unable to add VPN connection to 127.0.0.1: connection already exists"));
    // Same address and port with another secret: refused too.
    ConnectionParams samePort = params;
    samePort.secret = makeSecret(2);
    EXPECT_FALSE(t.core->addConnection({}, samePort, {2, 1, 2}));
    uint16_t bound = 0;
    bool conflict = true;
    ASSERT_TRUE(t.core->checkConnection(kLoopback, secret, bound, conflict));
    EXPECT_EQ(bound, peer.port());
    EXPECT_FALSE(conflict);

    // Added with port 0: known by secret only until a registration binds it.
    ConnectionParams unbound = params;
    unbound.peerPort = 0;
    unbound.secret = makeSecret(3);
    ASSERT_TRUE(t.core->addConnection({}, unbound, {2, 2, 2}));
    ASSERT_TRUE(t.core->checkConnection(kLoopback, unbound.secret, bound, conflict));
    EXPECT_EQ(bound, 0);
    ConnectionStatus status;
    EXPECT_FALSE(t.core->getConnectionStatus(kLoopback, 0, status));
    EXPECT_TRUE(t.core->configureCipher(kLoopback, 0, unbound.secret, 0, 0, true, makeRecord()));

    std::vector<uint8_t> connect = {0x56, 0, 1, 0, 0};
    connect.insert(connect.end(), unbound.secret.begin(), unbound.secret.end());
    t.core->onUdpPacket(connect.data(), connect.size(), kLoopback, htons(4242));
    ASSERT_TRUE(t.core->checkConnection(kLoopback, unbound.secret, bound, conflict));
    EXPECT_EQ(bound, htons(4242));
    EXPECT_TRUE(t.core->addVpnRoute(ip("172.16.0.0"), ip("255.240.0.0"), kLoopback, htons(4242), 0));

    // Deleting by (address, 0, secret) also drops the by-address entry and the routes.
    EXPECT_TRUE(t.core->deleteConnection(kLoopback, 0, unbound.secret));
    EXPECT_FALSE(t.core->getConnectionStatus(kLoopback, htons(4242), status));
    EXPECT_FALSE(t.core->deleteVpnRoute(ip("172.16.0.0"), ip("255.240.0.0")));
    EXPECT_FALSE(t.core->deleteConnection(kLoopback, htons(4242), unbound.secret));
    EXPECT_TRUE(log->contains("Unable to delete connection to 127.0.0.1:4242: connection not found"));

    // By port: the secret argument is not needed.
    EXPECT_TRUE(t.core->deleteConnection(kLoopback, peer.port(), makeSecret(9)));
    EXPECT_FALSE(t.core->checkConnection(kLoopback, secret, bound, conflict));
}

TEST(PacketCore, CipherSlotsAndThePrimaryReference) {
    Connected c;
    auto& core = *c.t.core;
    ConnectionStatus status;
    const std::vector<uint8_t> frame = ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 100);
    uint32_t id = 0;
    ASSERT_TRUE(sameFrom12(c.outbound(frame, &id), frame));
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(core.getConnectionStatus(kLoopback, c.peer.port(), status));
    EXPECT_EQ(status.primarySlot, 0);
    EXPECT_EQ(status.lastSentId, 1u);

    // A key change: slot 1 as secondary keeps slot 0 sending.
    const std::vector<uint8_t> second = makeRecord();
    ASSERT_TRUE(core.configureCipher(kLoopback, c.peer.port(), c.secret, 1, 0, false, second));
    ASSERT_TRUE(sameFrom12(c.outbound(frame, &id), frame));
    EXPECT_EQ(id, 2u);
    ASSERT_TRUE(core.setPrimaryCipher(kLoopback, c.peer.port(), 1));
    c.t.fake->pushFrame(frame);
    const std::vector<uint8_t> packet = c.peer.receive();
    ASSERT_GT(packet.size(), 4u);
    EXPECT_EQ(packet[3], 1);
    PacketSealer newKey(second);
    EXPECT_TRUE(sameFrom12(newKey.open(packet, &id), frame));
    EXPECT_EQ(id, 1u);  // a new slot starts its ids again
    ASSERT_TRUE(core.getConnectionStatus(kLoopback, c.peer.port(), status));
    EXPECT_EQ(status.primarySlot, 1);
    EXPECT_EQ(status.lastSentId, 1u);

    EXPECT_FALSE(core.setPrimaryCipher(kLoopback, c.peer.port(), 2));
    // A refused record empties its slot; the primary reference leaves it.
    EXPECT_FALSE(core.configureCipher(kLoopback, c.peer.port(), c.secret, 1, 0, true, std::vector<uint8_t>(26, 8)));
    EXPECT_FALSE(core.setPrimaryCipher(kLoopback, c.peer.port(), 1));
    EXPECT_TRUE(c.log->contains("Unable to set cipher 1 as primary: cipher not configured"));
    const uint64_t before = core.dropped(Drop::kNoCipher);
    c.t.fake->pushFrame(frame);
    eventually([&] { return core.dropped(Drop::kNoCipher) != before; });
    EXPECT_EQ(core.dropped(Drop::kNoCipher), before + 1);
    ASSERT_TRUE(core.getConnectionStatus(kLoopback, c.peer.port(), status));
    EXPECT_EQ(status.lastSentId, 0u);
}

TEST(PacketCore, SecondaryKeyOnAFreshConnectionMakesNothingPrimary) {
    auto log = recordLog();
    TestCore t;
    Peer peer;
    ConnectionParams params;
    params.peerAddress = kLoopback;
    params.peerPort = peer.port();
    params.secret = makeSecret(5);
    ASSERT_TRUE(t.core->addConnection({}, params, {2, 1, 2}));
    ASSERT_TRUE(t.core->configureCipher(kLoopback, peer.port(), params.secret, 1, 0, false, makeRecord()));
    ASSERT_TRUE(t.core->addVpnRoute(ip("10.0.0.0"), ip("255.0.0.0"), kLoopback, peer.port(), 0));
    FrameBuffer frame;
    const auto bytes = ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 64);
    std::copy(bytes.begin(), bytes.end(), frame.data.begin());
    frame.length = static_cast<uint32_t>(bytes.size());
    t.core->onDriverFrame(frame);
    EXPECT_EQ(t.core->dropped(Drop::kNoCipher), 1u);
    ConnectionStatus status;
    ASSERT_TRUE(t.core->getConnectionStatus(kLoopback, peer.port(), status));
    EXPECT_EQ(status.primarySlot, 0);
    EXPECT_EQ(status.lastSentId, 0u);
}

TEST(PacketCore, AFloodOfInvalidDatagramsIsCountedWholeAndLoggedInRations) {
    auto log = recordLog();
    TestCore t;
    const std::vector<uint8_t> garbage = {0x57, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 1000; ++i) t.core->onUdpPacket(garbage.data(), garbage.size(), kLoopback, htons(4242));
    EXPECT_EQ(t.core->dropped(Drop::kBadMagic), 1000u);
    EXPECT_EQ(log->count("Invalid VPN packet from 127.0.0.1, proto id = 0x57"), 10);

    // Once the window has passed the lines left out are summed up, and logging goes on.
    t.clock.advance(std::chrono::seconds(10));
    t.core->onUdpPacket(garbage.data(), garbage.size(), kLoopback, htons(4242));
    EXPECT_TRUE(log->contains("990 line(s) like \"Invalid VPN packet from %d.%d.%d.%d, ...\" were held back"));
    EXPECT_EQ(log->count("Invalid VPN packet from 127.0.0.1, proto id = 0x57"), 11);
}

TEST(PacketCore, Registrations) {
    auto log = recordLog();
    TestCore t;
    auto add = [&](uint8_t seed, uint16_t port) {
        ConnectionParams params;
        params.peerAddress = kLoopback;
        params.peerPort = port;
        params.secret = makeSecret(seed);
        EXPECT_TRUE(t.core->addConnection({}, params, {2, seed, 2}));
    };
    auto connect = [&](uint8_t seed, uint16_t port, std::size_t length = 133) {
        std::vector<uint8_t> packet = {0x56, 0, 1, 0, 0};
        const auto s = makeSecret(seed);
        packet.insert(packet.end(), s.begin(), s.end());
        packet.resize(length);
        t.core->onUdpPacket(packet.data(), packet.size(), kLoopback, htons(port));
    };
    auto bound = [&](uint8_t seed, bool* conflict = nullptr) {
        uint16_t port = 0;
        bool c = false;
        EXPECT_TRUE(t.core->checkConnection(kLoopback, makeSecret(seed), port, c));
        if (conflict) *conflict = c;
        return ntohs(port);
    };
    add(1, htons(5001));  // bound from the start
    add(2, 0);            // waits for its registration
    add(3, 0);

    connect(1, 5001);  // known address, port and secret: nothing changes
    EXPECT_EQ(bound(1), 5001);
    EXPECT_EQ(t.core->dropped(Drop::kBadRegistration), 0u);

    connect(2, 5002);
    EXPECT_EQ(bound(2), 5002);
    connect(2, 5003);  // another port of the same address
    EXPECT_EQ(bound(2), 5002);
    EXPECT_TRUE(log->contains("Received unexpected secret from 127.0.0.1:5003: port is already set to 5002"));

    connect(9, 5004);  // nobody's secret
    EXPECT_TRUE(log->contains("Received unexpected secret from 127.0.0.1:5004"));

    bool conflict = false;
    connect(3, 5001);  // the port of connection 1
    EXPECT_EQ(bound(3, &conflict), 0);
    EXPECT_TRUE(conflict);
    EXPECT_TRUE(log->contains("Unable to set port for VPN connection from 127.0.0.1:5001 - connection already exists"));

    connect(3, 5006, 132);  // one byte short
    EXPECT_EQ(bound(3), 0);
    EXPECT_EQ(t.core->dropped(Drop::kBadRegistration), 4u);
}

TEST(PacketCore, MalformedDatagramsAreDroppedAndCountedAndTheNextGoodOnePasses) {
    Connected c;
    auto& core = *c.t.core;
    const std::vector<uint8_t> frame = ipv4Frame(ip("10.1.2.3"), ip("10.99.0.2"), 200);
    uint32_t nextId = 1;
    auto good = [&] { return c.sealer.seal(frame, nextId++); };
    auto expectDelivered = [&] {
        ASSERT_TRUE(c.t.fake->waitWritten(1, 2s));
        const auto written = c.t.fake->takeWritten();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_TRUE(std::equal(c.t.adapterMac.begin(), c.t.adapterMac.end(), written[0].begin()));
        EXPECT_TRUE(std::equal(kConnectionMac.begin(), kConnectionMac.end(), written[0].begin() + 6));
        EXPECT_TRUE(sameFrom12(written[0], frame));
    };
    c.peer.sendTo(c.corePort, good());
    expectDelivered();

    std::vector<uint8_t> badSlot = good();
    badSlot[3] = 1;  // slot 1 holds no key
    std::vector<uint8_t> tooHighSlot = good();
    tooHighSlot[3] = 2;

    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        Drop reason;
    };
    std::vector<Case> cases;
    cases.push_back({"short", {0x56, 0, 0, 0}, Drop::kShort});
    std::vector<uint8_t> wrongMagic = good();
    wrongMagic[0] = 0x57;
    cases.push_back({"wrong magic", wrongMagic, Drop::kBadMagic});
    std::vector<uint8_t> wrongKind = good();
    wrongKind[2] = 7;
    cases.push_back({"unknown kind", wrongKind, Drop::kBadKind});
    cases.push_back({"slot without key", badSlot, Drop::kBadSlot});
    cases.push_back({"slot above 1", tooHighSlot, Drop::kBadSlot});
    std::vector<uint8_t> badCounterLength = good();
    badCounterLength[4] = 7;
    cases.push_back({"counter length not 8", badCounterLength, Drop::kUndecryptable});
    std::vector<uint8_t> cut = good();
    cut.resize(cut.size() - 8);  // the length field promises more than is there
    cases.push_back({"cut short", cut, Drop::kUndecryptable});
    PacketSealer noTrailer(c.record, 1);
    cases.push_back({"length field too small for id and checksum",
                     noTrailer.seal(std::vector<uint8_t>(frame.begin(), frame.begin() + 14), 0), Drop::kRunt});
    cases.push_back({"wrong checksum", c.sealer.seal(frame, nextId++, 0, true), Drop::kBadChecksum});
    cases.push_back({"id 0", c.sealer.seal(frame, 0), Drop::kReplayed});
    cases.push_back({"replayed id", c.sealer.seal(frame, 1), Drop::kReplayed});
    cases.push_back({"oversized", std::vector<uint8_t>(9000, 0x56), Drop::kOversized});
    std::vector<uint8_t> redirect = ipv4Frame(ip("10.1.2.3"), ip("10.99.0.2"), 28, 1);
    redirect[34] = 5;
    cases.push_back({"ICMP redirect", c.sealer.seal(redirect, nextId++), Drop::kIcmpRedirect});

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const uint64_t before = core.dropped(k.reason);
        c.peer.sendTo(c.corePort, k.datagram);
        c.peer.sendTo(c.corePort, good());
        expectDelivered();
        EXPECT_EQ(core.dropped(k.reason), before + 1);
    }
    // Other ICMP passes.
    std::vector<uint8_t> echo = ipv4Frame(ip("10.1.2.3"), ip("10.99.0.2"), 28, 1);
    echo[34] = 8;
    c.peer.sendTo(c.corePort, c.sealer.seal(echo, nextId++));
    ASSERT_TRUE(c.t.fake->waitWritten(1, 2s));
    EXPECT_TRUE(sameFrom12(c.t.fake->takeWritten()[0], echo));
    EXPECT_TRUE(c.log->contains("dropping duplicate packet with id 0x00000001"));
}

TEST(PacketCore, DatagramsThatCannotLeaveAreCountedAndLoggedAtABoundedRate) {
    platform::testing::NetnsThread ns;  // only "lo": the peer has no route
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        auto log = recordLog();
        TestCore t;
        const uint32_t peer = ip("10.9.9.9");
        const auto secret = makeSecret(4);
        ConnectionParams params;
        params.peerAddress = peer;
        params.peerPort = htons(4090);
        params.secret = secret;
        ASSERT_TRUE(t.core->addConnection({}, params, {2, 1, 2}));
        ASSERT_TRUE(t.core->configureCipher(peer, params.peerPort, secret, 0, 0, true, makeRecord()));
        ASSERT_TRUE(t.core->addVpnRoute(ip("10.0.0.0"), ip("255.0.0.0"), peer, params.peerPort, 0));
        auto droppedReach = [&](uint64_t n) {
            eventually([&] { return t.core->dropped(Drop::kSendFailed) >= n; });
            return t.core->dropped(Drop::kSendFailed) == n;
        };

        for (int i = 0; i < 5; ++i) t.fake->pushFrame(ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 100));
        ASSERT_TRUE(droppedReach(5));
        // The core's clock stands still: one line for the lot.
        EXPECT_EQ(log->count("Unable to send "), 1);
        EXPECT_TRUE(log->contains("VPN packet(s) to 10.9.9.9:4090: (101) Network is unreachable"));

        t.clock.advance(std::chrono::seconds(1));
        t.fake->pushFrame(ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 100));
        ASSERT_TRUE(droppedReach(6));
        EXPECT_EQ(log->count("Unable to send "), 2);
        EXPECT_EQ(t.core->framesToTunnel(), 0u);
    });
}

TEST(PacketCore, FrameSizeLimitsPerProtocolVersion) {
    struct Case {
        uint8_t version;
        std::size_t length;
        bool sent;
        const char* log;
    };
    const Case kCases[] = {
        {1, 8186, true, nullptr},
        {1, 8187, false, "Unable to process packet from VPN driver - packet too long (8187)"},
        {2, 8180, true, nullptr},
        {2, 8181, false,
         "Unable to encrypt ethernet frame - no space for padding (required len = 8194, buffer len = 8192)"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.length);
        Connected c(k.version);
        const std::vector<uint8_t> frame = ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), k.length - 34);
        const std::vector<uint8_t> got = c.outbound(frame, nullptr, k.sent ? 2s : 200ms);
        EXPECT_EQ(sameFrom12(got, frame), k.sent);
        if (k.log) {
            EXPECT_TRUE(c.log->contains(k.log));
        }
    }
}

TEST(PacketCore, AdapterFramesThatAreDropped) {
    Connected c;
    auto& core = *c.t.core;
    auto feed = [&](std::vector<uint8_t> bytes) {
        FrameBuffer frame;
        std::copy(bytes.begin(), bytes.end(), frame.data.begin());
        frame.length = static_cast<uint32_t>(bytes.size());
        core.onDriverFrame(frame);
    };
    feed(std::vector<uint8_t>(13, 0));
    EXPECT_EQ(core.dropped(Drop::kDriverShort), 1u);
    std::vector<uint8_t> frame = ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 20);
    frame[14] = 0x44;  // header length 4 words
    feed(frame);
    frame[14] = 0x65;  // version 6
    feed(frame);
    frame[14] = 0x4F;  // 60-byte header in a 54-byte frame
    feed(frame);
    EXPECT_EQ(core.dropped(Drop::kDriverBadIp), 3u);
    EXPECT_TRUE(c.log->contains("Received driver IP packet is invalid: wrong IP version 6"));
    EXPECT_TRUE(c.log->contains("Received driver IP packet is too short (54, ip::ihl = 60)"));
    feed(ipv4Frame(ip("10.99.0.2"), ip("192.168.1.1"), 20));
    EXPECT_EQ(core.dropped(Drop::kNoRoute), 1u);
    EXPECT_TRUE(c.log->contains("Unable to send IP packet, 10.99.0.2 -> 192.168.1.1: no route to host"));
    std::vector<uint8_t> redirect = ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 28, 1);
    redirect[34] = 5;
    feed(redirect);
    EXPECT_EQ(core.dropped(Drop::kIcmpRedirect), 1u);
    EXPECT_EQ(core.framesToTunnel(), 0u);
}

TEST(PacketCore, ArpRequestsAreAnsweredWithTheConnectionOrGatewayMac) {
    Connected c;
    const std::array<uint8_t, 6> station = {0x02, 0, 0, 0, 0, 0x99};
    auto request = [&](const char* target) {
        std::vector<uint8_t> f(42, 0);
        std::fill(f.begin(), f.begin() + 6, 0xFF);
        std::copy(station.begin(), station.end(), f.begin() + 6);
        const std::vector<uint8_t> body = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
        std::copy(body.begin(), body.end(), f.begin() + 12);
        std::copy(station.begin(), station.end(), f.begin() + 22);
        const uint32_t sender = ip("10.99.0.2"), wanted = ip(target);
        std::memcpy(&f[28], &sender, 4);
        std::memcpy(&f[38], &wanted, 4);
        c.t.fake->pushFrame(f);
        EXPECT_TRUE(c.t.fake->waitWritten(1, 2s));
        const auto written = c.t.fake->takeWritten();
        return written.empty() ? std::vector<uint8_t>{} : written[0];
    };
    const std::vector<uint8_t> routed = request("10.1.2.3");
    ASSERT_EQ(routed.size(), 42u);
    EXPECT_TRUE(std::equal(kConnectionMac.begin(), kConnectionMac.end(), routed.begin() + 22));
    const std::vector<uint8_t> local = request("192.168.7.7");
    ASSERT_EQ(local.size(), 42u);
    std::array<uint8_t, 6> gateway = c.t.adapterMac;
    ++gateway[5];
    EXPECT_TRUE(std::equal(gateway.begin(), gateway.end(), local.begin() + 22));
    EXPECT_TRUE(std::equal(station.begin(), station.end(), local.begin()));
}

TEST(PacketCore, ConnectionAddressComesWithoutHoldingUpRegistrations) {
    auto log = recordLog();
    TestCore t;
    IpConfig ipConfig;
    ipConfig.address = ip("10.99.0.2");
    ipConfig.mask = ip("255.255.255.0");
    ConnectionParams first;
    first.peerAddress = kLoopback;
    first.peerPort = htons(6001);
    first.secret = makeSecret(1);
    ASSERT_TRUE(t.core->addConnection(ipConfig, first, {2, 1, 2}));
    ConnectionParams second = first;
    second.peerPort = 0;
    second.secret = makeSecret(2);
    ASSERT_TRUE(t.core->addConnection({}, second, {2, 2, 2}));

    // The adapter's lease comes only after a registration went through
    // while the session waits for it.
    // A registration held up behind the wait would leave the session to
    // give up after 30 s.
    std::atomic<bool> renewing{false};
    std::atomic<bool> registered{false};
    std::atomic<bool> giveUp{false};
    t.ipHelper.setInterfaces({7});
    t.ipHelper.onRenew([&](uint32_t ifIndex) {
        renewing = true;
        eventually([&] { return registered.load(); });
        if (registered) t.ipHelper.addAddress({ipConfig.address, ipConfig.mask, ifIndex, 1}, true);
        giveUp = !registered;
        return 0;
    });
    std::atomic<bool> added{false};
    std::thread session([&] { added = t.core->setConnectionIp(kLoopback, first.peerPort, first.secret, &giveUp); });
    // The registration comes while the session waits.
    EXPECT_TRUE(eventually([&] { return renewing.load(); }));
    std::vector<uint8_t> connect = {0x56, 0, 1, 0, 0};
    connect.insert(connect.end(), second.secret.begin(), second.secret.end());
    t.core->onUdpPacket(connect.data(), connect.size(), kLoopback, htons(6002));
    registered = true;
    session.join();
    EXPECT_TRUE(added);
    uint16_t bound = 0;
    bool conflict = false;
    ASSERT_TRUE(t.core->checkConnection(kLoopback, second.secret, bound, conflict));
    EXPECT_EQ(bound, htons(6002));
    EXPECT_EQ(t.ipHelper.addresses().size(), 1u);

    // The address leaves with the connection.
    EXPECT_TRUE(t.core->deleteConnection(kLoopback, first.peerPort, first.secret));
    EXPECT_TRUE(t.ipHelper.addresses().empty());

    // An abort ends the wait at once.
    ConnectionParams third = first;
    third.secret = makeSecret(3);
    ASSERT_TRUE(t.core->addConnection(ipConfig, third, {2, 3, 2}));
    t.ipHelper.onRenew([](uint32_t) { return 0; });
    const std::atomic<bool> abort{true};
    EXPECT_FALSE(t.core->setConnectionIp(kLoopback, third.peerPort, third.secret, &abort));
    EXPECT_TRUE(
        log->contains("Unable to register VPN connection, unable to set IP 10.99.0.2/255.255.255.0 on VPN adapter"));
}

TEST(PacketCore, KeepaliveAfterFiveIdleSecondsAndRegistrationEveryThree) {
    Connected c;
    auto& core = *c.t.core;
    auto next = [&] {
        const std::vector<uint8_t> p = c.peer.receive(50ms);
        return p.size() >= 3 ? static_cast<int>(p[2]) : -1;  // the packet kind, -1 for none
    };
    // Each tick answers the second of the next one it needs: the timer
    // sleeps until then instead of ticking every second.
    EXPECT_EQ(core.onTimer(100), 105);  // sets the keepalive reference
    EXPECT_EQ(core.onTimer(104), 105);
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(core.onTimer(105), 110);
    EXPECT_EQ(next(), VPNPACKET_KEEPALIVE);
    EXPECT_EQ(core.onTimer(109), 110);
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(core.onTimer(110), 115);
    EXPECT_EQ(next(), VPNPACKET_KEEPALIVE);
    // Data postpones it; while data leaves, a tick a second notes when it stops.
    ASSERT_FALSE(c.outbound(ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 10)).empty());
    eventually([&] { return core.framesToTunnel() != 0; });
    EXPECT_EQ(core.onTimer(115), 116);
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(core.onTimer(119), 120);
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(core.onTimer(120), 125);
    EXPECT_EQ(next(), VPNPACKET_KEEPALIVE);
    // A clock that went back sends at once.
    EXPECT_EQ(core.onTimer(50), 55);
    EXPECT_EQ(next(), VPNPACKET_KEEPALIVE);

    // Registration: at once, then every 3 s of the core's clock until stopped.
    c.t.clock.set(200'000);
    ASSERT_TRUE(core.startSendingSecret(kLoopback, c.peer.port()));
    const std::vector<uint8_t> first = c.peer.receive();
    ASSERT_EQ(first.size(), 133u);
    EXPECT_TRUE(std::equal(c.secret.begin(), c.secret.end(), first.begin() + 5));
    EXPECT_EQ(core.onTimer(200), 203);
    EXPECT_EQ(next(), VPNPACKET_KEEPALIVE);  // idle since 50
    EXPECT_EQ(core.onTimer(202), 203);
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(core.onTimer(203), 205);
    EXPECT_EQ(next(), VPNPACKET_CONNECT);
    ASSERT_TRUE(core.stopSendingSecret(kLoopback, c.peer.port()));
    EXPECT_EQ(core.onTimer(206), 211);
    EXPECT_EQ(next(), VPNPACKET_KEEPALIVE);
    EXPECT_EQ(next(), -1);
    EXPECT_FALSE(core.startSendingSecret(kLoopback, htons(1)));
    EXPECT_TRUE(c.log->contains("Unable to start sending secret to 127.0.0.1:1: connection not found"));
}

// The timer thread sleeps until a keepalive or a registration falls due;
// the first data after such a rest wakes it, so that the keepalive time
// moves as a tick a second would move it. The fake clock stands still: only
// wake-ups and the due second (5 s of real time away) end the timer's waits.
TEST(PacketCore, TheTimerRestsAndTheFirstDataAfterARestWakesIt) {
    Connected c(2, makeRecord(), 0, 4, 1, false, 30min);
    auto& core = *c.t.core;
    // Adding the connection woke it once: its keepalive time starts.
    eventually([&] { return core.timerTicksForTest() != 0; });
    ASSERT_EQ(core.timerTicksForTest(), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(core.timerTicksForTest(), 1u) << "ticked while nothing was due";

    ASSERT_FALSE(c.outbound(ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 10)).empty());
    eventually([&] { return core.timerTicksForTest() >= 2; });
    EXPECT_GE(core.timerTicksForTest(), 2u) << "the first data after the rest did not wake the timer";
}

// A frame the adapter layer handed over with the sum of its bytes from 12 on
// (FrameBuffer::sum12) leaves with the packet checksum the server computes
// over its bytes, at odd and even lengths from the shortest to jumbo; the sum
// is what the checksum is made from (a wrong one makes a bad packet).
TEST(PacketCore, AFrameWithItsKnownSumLeavesWithTheSameChecksum) {
    Connected c;
    auto& core = *c.t.core;
    auto send = [&](const std::vector<uint8_t>& bytes, uint16_t sum12) {
        FrameBuffer frame;
        std::copy(bytes.begin(), bytes.end(), frame.data.begin());
        frame.length = static_cast<uint32_t>(bytes.size());
        frame.sum12 = sum12;
        core.onDriverFrame(frame);
        core.onDriverBatchEnd();
        return c.sealer.open(c.peer.receive());
    };
    for (std::size_t length : {34, 35, 1513, 1514, 8000, 8001}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> bytes = ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), length - 34, 6);
        for (std::size_t i = 34; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 13);
        const uint16_t sum12 =
            static_cast<uint16_t>(~internetChecksum(std::span<const uint8_t>(bytes.data() + 12, bytes.size() - 12)));
        EXPECT_TRUE(sameFrom12(send(bytes, sum12), bytes));
        EXPECT_TRUE(send(bytes, static_cast<uint16_t>(sum12 == 1 ? 2 : sum12 - 1)).empty());
    }
}

// A frame opened from the tunnel goes to the adapter with the sum of its
// bytes from 12 on (which the packet checksum's check made), at odd and even
// lengths, so that the adapter's write checks a TCP checksum without summing
// the frame again; without the packet trailer nothing was summed (0).
TEST(PacketCore, AnOpenedFrameGoesToTheAdapterWithItsSum) {
    for (const uint8_t version : {uint8_t{2}, uint8_t{1}}) {
        SCOPED_TRACE(version);
        Connected c(version);
        auto& core = *c.t.core;
        uint32_t id = 0;
        for (std::size_t length : {34, 35, 1513, 1514, 8000, 8001}) {
            SCOPED_TRACE(length);
            std::vector<uint8_t> bytes = ipv4Frame(ip("10.1.2.3"), ip("10.99.0.2"), length - 34, 6);
            for (std::size_t i = 34; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 11);
            const std::vector<uint8_t> packet = c.sealer.seal(bytes, ++id);
            core.onUdpPacket(packet.data(), packet.size(), kLoopback, c.peer.port());
            core.onUdpBatchEnd();
            ASSERT_TRUE(c.t.fake->waitWritten(1, 5s));
            std::vector<uint16_t> sums;
            const auto written = c.t.fake->takeWritten(&sums);
            ASSERT_EQ(written.size(), 1u);
            ASSERT_EQ(sums.size(), 1u);
            EXPECT_TRUE(sameFrom12(written[0], bytes));
            const uint16_t want = version >= 2 ? static_cast<uint16_t>(~internetChecksum(
                                                     std::span<const uint8_t>(bytes.data() + 12, bytes.size() - 12)))
                                               : 0;
            EXPECT_EQ(sums[0], want);
        }
    }
}

// The I/O threads keep their read hold of the list lock from one frame of a
// batch to the next. A registration (which writes) among the data packets of
// one receive round, and connection changes between batches, must still get
// the lock; here the calls a receive round and an adapter read make run on
// a thread of the test, which must finish within a generous deadline.
TEST(PacketCore, TheReadHoldOfABatchGivesWayToRegistrationsAndWriters) {
    Connected c;
    auto& core = *c.t.core;
    ConnectionParams other;
    other.peerAddress = kLoopback;
    other.secret = makeSecret(7);
    ASSERT_TRUE(core.addConnection({}, other, {2, 9, 2}));
    const std::vector<uint8_t> inbound = ipv4Frame(ip("10.1.2.3"), ip("10.99.0.2"), 100);
    const std::vector<uint8_t> data = c.sealer.seal(inbound, 1);
    std::vector<uint8_t> connect = {0x56, 0, 1, 0, 0};
    connect.insert(connect.end(), other.secret.begin(), other.secret.end());
    FrameBuffer outbound;
    const std::vector<uint8_t> out = ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 100);
    std::copy(out.begin(), out.end(), outbound.data.begin());
    outbound.length = static_cast<uint32_t>(out.size());

    std::promise<void> done;
    std::thread io([&] {
        core.onUdpPacket(data.data(), data.size(), kLoopback, c.peer.port());
        core.onUdpPacket(connect.data(), connect.size(), kLoopback, htons(6003));
        core.onUdpPacket(data.data(), data.size(), kLoopback, c.peer.port());  // a replay: dropped
        core.onUdpBatchEnd();
        core.onDriverFrame(outbound);
        core.onDriverBatchEnd();
        EXPECT_TRUE(core.addVpnRoute(ip("172.16.0.0"), ip("255.240.0.0"), kLoopback, c.peer.port(), 0));
        done.set_value();
    });
    if (done.get_future().wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the list lock was not let go within a batch";
        std::_Exit(1);  // the thread is stuck on the lock for good
    }
    io.join();
    uint16_t bound = 0;
    bool conflict = false;
    ASSERT_TRUE(core.checkConnection(kLoopback, other.secret, bound, conflict));
    EXPECT_EQ(bound, htons(6003));
    EXPECT_TRUE(sameFrom12(c.sealer.open(c.peer.receive()), out));
    std::vector<std::vector<uint8_t>> written;
    for (int i = 0; i < 400 && written.empty(); ++i) {
        written = c.t.fake->takeWritten();
        if (written.empty()) std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(sameFrom12(written[0], inbound));
    EXPECT_EQ(core.dropped(Drop::kReplayed), 1u);
}

}  // namespace
}  // namespace vantrel::vpncore
