// The UDP packets of the tunnel as bytes written out by hand from their
// layout (header, counter block, length field, packet id, checksum, padding;
// registration; keepalive), against what the packet core sends and takes.
// The cipher is OpenSSL's own Blowfish step by step, not ours.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "vpncore/connection_list_impl.h"
#include "vpncore/testing/blowfish_reference.h"
#include "vpncore/testing/core_test_support.h"

namespace vantrel::vpncore {
namespace {

using namespace testing;

const std::vector<uint8_t> kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
const std::array<uint8_t, 8> kSalt = {0x5A, 0xA5, 0x3C, 0xC3, 0x0F, 0xF0, 0x66, 0x99};

// The 26-byte key record: 16, 8, key, salt.
std::vector<uint8_t> keyRecord() {
    std::vector<uint8_t> r(26);
    r[0] = 16;
    r[1] = 8;
    std::copy(kKey.begin(), kKey.end(), r.begin() + 2);
    std::copy(kSalt.begin(), kSalt.end(), r.begin() + 18);
    return r;
}

// RFC 1071 over big-endian byte pairs; the result as its two wire bytes.
std::array<uint8_t, 2> checksumBytes(const std::vector<uint8_t>& data) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t folded = static_cast<uint16_t>(~sum);
    return {static_cast<uint8_t>(folded >> 8), static_cast<uint8_t>(folded)};
}

// The inner frame of a data packet for `frame`: length field, EtherType and
// payload, then (version 2 and up) id and checksum, then 0xFF padding to a
// multiple of 8.
std::vector<uint8_t> innerFrame(const std::vector<uint8_t>& frame, uint8_t version, uint32_t id) {
    std::vector<uint8_t> tail(frame.begin() + 12, frame.end());  // EtherType on
    if (version >= 2) {
        for (int shift = 24; shift >= 0; shift -= 8) tail.push_back(static_cast<uint8_t>(id >> shift));
        const auto sum = checksumBytes(tail);
        tail.push_back(sum[0]);
        tail.push_back(sum[1]);
    }
    std::vector<uint8_t> inner;
    inner.push_back(static_cast<uint8_t>(tail.size() >> 8));
    inner.push_back(static_cast<uint8_t>(tail.size()));
    for (uint8_t b : tail) inner.push_back(b);
    while (inner.size() % 8 != 0) inner.push_back(0xFF);
    return inner;
}

// A whole data packet: header naming `slot`, 8, the counter XOR salt, then
// the inner frame transformed from `counter` on.
std::vector<uint8_t> dataPacket(const std::vector<uint8_t>& inner, std::array<uint8_t, 8> counter, uint8_t slot) {
    std::vector<uint8_t> packet = {0x56, 0x00, 0x00, slot, 8};
    for (int i = 0; i < 8; ++i) packet.push_back(static_cast<uint8_t>(counter[i] ^ kSalt[i]));
    packet.resize(13 + inner.size());
    testing::referenceCtr(testing::makeBlowfishKey(kKey), counter, inner.data(), packet.data() + 13, inner.size());
    return packet;
}

TEST(PacketLayouts, DataPacketsBothWays) {
    struct Case {
        uint8_t version;
        std::size_t payload;  // bytes after the IPv4 header
    };
    // 61-byte frames need 7 padding bytes with id and checksum, 3 without;
    // 66 bytes (version 2) and 70 bytes (version 1) need none.
    const Case cases[] = {{2, 27}, {2, 32}, {1, 27}, {1, 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << int(c.version) << ", payload " << c.payload);
        Connected k(c.version, keyRecord());
        const std::vector<uint8_t> frame = ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), c.payload, 17, 0x3E);

        // Out: the adapter's frame as the server receives it.
        k.t.fake->pushFrame(frame);
        const std::vector<uint8_t> sent = k.peer.receive();
        ASSERT_GE(sent.size(), 13u);
        std::array<uint8_t, 8> counter;
        for (int i = 0; i < 8; ++i) counter[i] = sent[5 + i] ^ kSalt[i];
        EXPECT_EQ(sent, dataPacket(innerFrame(frame, c.version, 1), counter, 0));

        // In: a packet written here, under slot 0 and id 1.
        const std::array<uint8_t, 8> theirs = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
        std::vector<uint8_t> reply = ipv4Frame(ip("10.1.2.3"), ip("10.99.0.2"), c.payload + 3, 6, 0x7C);
        k.peer.sendTo(k.corePort, dataPacket(innerFrame(reply, c.version, 1), theirs, 0));
        ASSERT_TRUE(k.t.fake->waitWritten(1, 2s));
        const auto written = k.t.fake->takeWritten();
        ASSERT_EQ(written.size(), 1u);
        // Destination: the adapter; source: the connection's MAC (kind 2, client 0x0102).
        std::copy(k.t.adapterMac.begin(), k.t.adapterMac.end(), reply.begin());
        const std::array<uint8_t, 6> connectionMac = {0x44, 0x45, 0x53, 0x53, 0x02, 0x01};
        std::copy(connectionMac.begin(), connectionMac.end(), reply.begin() + 6);
        EXPECT_EQ(written[0], reply);
    }
}

TEST(PacketLayouts, RegistrationAndKeepalive) {
    Connected k(2, keyRecord());
    ASSERT_TRUE(k.t.core->startSendingSecret(kLoopback, k.peer.port()));
    std::vector<uint8_t> registration = {0x56, 0x00, 0x01, 0x00, 0x00};
    registration.insert(registration.end(), k.secret.begin(), k.secret.end());
    ASSERT_EQ(registration.size(), 133u);
    EXPECT_EQ(k.peer.receive(), registration);
    ASSERT_TRUE(k.t.core->stopSendingSecret(kLoopback, k.peer.port()));

    k.t.core->onTimer(100);  // the idle time starts
    k.t.core->onTimer(105);
    EXPECT_EQ(k.peer.receive(), (std::vector<uint8_t>{0x56, 0x00, 0x02, 0x00, 0x00}));

    // The core takes a registration written here: the server's side of one.
    Peer other;
    const std::array<uint8_t, kSecretSize> otherSecret = makeSecret(9);
    ConnectionParams unbound;
    unbound.peerAddress = kLoopback;
    unbound.secret = otherSecret;
    ASSERT_TRUE(k.t.core->addConnection({}, unbound, {2, 3, 2}));
    std::vector<uint8_t> theirs = {0x56, 0x00, 0x01, 0x00, 0x00};
    theirs.insert(theirs.end(), unbound.secret.begin(), unbound.secret.end());
    other.sendTo(k.corePort, theirs);
    uint16_t bound = 0;
    bool conflict = false;
    for (int i = 0; i < 400 && bound == 0; ++i) {
        ASSERT_TRUE(k.t.core->checkConnection(kLoopback, unbound.secret, bound, conflict));
        if (bound == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(bound, other.port());
}

}  // namespace
}  // namespace vantrel::vpncore
