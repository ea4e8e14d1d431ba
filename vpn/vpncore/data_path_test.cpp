// Two packet cores wired to each other over loopback UDP, each on an
// in-memory adapter: frames cross both ways intact, also across a key change.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "vpncore/connection_list_impl.h"
#include "vpncore/internal/core_test_support.h"

namespace vantrel::vpncore {
namespace {

using namespace internal;

struct Tunnel {
    Tunnel() {
        // B stands in for the server: it learns A's port from A's registration.
        ConnectionParams toA;
        toA.localAddress = kLoopback;
        toA.peerAddress = kLoopback;
        toA.secret = secret;
        EXPECT_TRUE(b.core->addConnection({}, toA, {2, 7, 2}));
        uint32_t address = 0;
        EXPECT_TRUE(b.core->connectionEndpoint(kLoopback, secret, address, bPort));

        ConnectionParams toB = toA;
        toB.peerPort = bPort;
        EXPECT_TRUE(a.core->addConnection({}, toB, {2, 9, 2}));
        EXPECT_TRUE(a.core->connectionEndpoint(kLoopback, secret, address, aPort));
        EXPECT_TRUE(a.core->startSendingSecret(kLoopback, bPort));
        uint16_t bound = 0;
        bool conflict = false;
        for (int i = 0; i < 400 && bound == 0; ++i) {
            EXPECT_TRUE(b.core->checkConnection(kLoopback, secret, bound, conflict));
            if (bound == 0) std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(bound, aPort);
        EXPECT_TRUE(a.core->stopSendingSecret(kLoopback, bPort));

        key(0, true, makeRecord());
        EXPECT_TRUE(a.core->addVpnRoute(ip("10.2.0.0"), ip("255.255.0.0"), kLoopback, bPort, 0));
        EXPECT_TRUE(b.core->addVpnRoute(ip("10.1.0.0"), ip("255.255.0.0"), kLoopback, aPort, 0));
    }

    void key(uint8_t slot, bool primary, const std::vector<uint8_t>& record) {
        EXPECT_TRUE(a.core->configureCipher(kLoopback, bPort, secret, slot, 0, primary, record));
        EXPECT_TRUE(b.core->configureCipher(kLoopback, aPort, secret, slot, 0, primary, record));
    }

    // Sends `count` frames of each size from `from` to `to` and checks that
    // `to`'s adapter gets each one intact, in order.
    void cross(TestCore& from, TestCore& to, uint32_t source, uint32_t destination,
               const std::vector<std::size_t>& sizes) {
        std::vector<std::vector<uint8_t>> sent;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::vector<uint8_t> f = ipv4Frame(source, destination, sizes[i] - 34, 17, static_cast<uint8_t>(i));
            from.fake->pushFrame(f);
            sent.push_back(std::move(f));
        }
        ASSERT_TRUE(to.fake->waitWritten(sent.size(), 3s));
        const auto got = to.fake->takeWritten();
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(sizes[i]);
            ASSERT_EQ(got[i].size(), sent[i].size());
            EXPECT_TRUE(std::equal(sent[i].begin() + 12, sent[i].end(), got[i].begin() + 12));
            EXPECT_TRUE(std::equal(to.adapterMac.begin(), to.adapterMac.end(), got[i].begin()));
        }
    }

    std::shared_ptr<LogRecorder> log = recordLog();
    TestCore a;
    TestCore b;
    std::array<uint8_t, kSecretSize> secret = makeSecret(42);
    uint16_t aPort = 0;
    uint16_t bPort = 0;
};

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
