#pragma once

// Helpers shared by the packet core's tests: a core over the in-memory
// adapter, a log recorder, frame builders and a hand-driven peer that seals
// data packets the way the server does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/fake_ip_helper.h"
#include "platform/testing/fake_tap_device.h"
#include "utils/testing/fake_clock.h"
#include "utils/unique_fd.h"
#include "vpncore/checksum.h"
#include "vpncore/cipher_blowfish.h"
#include "vpncore/connection_list_impl.h"
#include "vpncore/pxfcommon.h"
#include "vpncore/testing/core_log_recorder.h"

namespace vantrel::vpncore::testing {

using namespace std::chrono_literals;

inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

inline uint32_t ip(const char* text) { return inet_addr(text); }

using LogRecorder = testing::CoreLogRecorder;

inline std::shared_ptr<LogRecorder> recordLog() {
    auto recorder = std::make_shared<LogRecorder>();
    pxfcommon::setLogCallback(recorder);
    return recorder;
}

// A packet core over the in-memory adapter and IP helper, with a fake clock.
// A timer thread runs only with a `timerPeriod` (its longest wait) under an
// hour; otherwise the tests call onTimer themselves. `cipherWorkers`, `inlineBatch` and `adapterQueues` as
// in CoreOptions (an inline batch of 0 hands every batch to the workers).
// `polledAdapter`: the adapter offers a descriptor for its first queue, as
// the TAP does, so that the UDP receiver's thread reads it.
struct TestCore {
    explicit TestCore(std::chrono::milliseconds timerPeriod = 1h, std::size_t cipherWorkers = 0,
                      std::size_t inlineBatch = 4, std::size_t adapterQueues = 1, bool polledAdapter = false) {
        auto device = std::make_unique<platform::testing::FakeTapDevice>();
        fake = device.get();
        fake->setDeviceQueues(adapterQueues);
        fake->offerReadyDescriptor(polledAdapter);
        CoreOptions options;
        options.device = std::move(device);
        options.ipHelper = &ipHelper;
        options.clock = &clock;
        options.timerLongestWait = timerPeriod;
        options.timerThread = timerPeriod < 1h;
        options.cipherWorkers = cipherWorkers;
        options.inlineBatch = inlineBatch;
        options.adapterQueues = adapterQueues;
        core = std::make_unique<ConnectionListImpl>(std::move(options));
        std::array<uint8_t, 6> mac;
        uint32_t ifIndex;
        core->getAdapterInfo(ifIndex, mac);
        adapterMac = mac;
    }
    platform::testing::FakeTapDevice* fake = nullptr;
    platform::testing::FakeIpHelper ipHelper;
    utils::testing::FakeClock clock{1'000'000};
    std::array<uint8_t, 6> adapterMac{};
    std::unique_ptr<ConnectionListImpl> core;
};

inline std::array<uint8_t, kSecretSize> makeSecret(uint8_t seed) {
    std::array<uint8_t, kSecretSize> s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed + i * 7);
    return s;
}

inline std::vector<uint8_t> makeRecord() {
    std::vector<uint8_t> r = {16, 8};
    r.resize(26);
    RAND_bytes(r.data() + 2, 24);
    return r;
}

// An Ethernet frame with an IPv4 header (no options) and `payload` bytes.
inline std::vector<uint8_t> ipv4Frame(uint32_t source, uint32_t destination, std::size_t payload, uint8_t protocol = 17,
                                      uint8_t fill = 0xA5) {
    std::vector<uint8_t> f(14 + 20 + payload, fill);
    for (int i = 0; i < 12; ++i) f[i] = static_cast<uint8_t>(0x10 + i);
    f[12] = 0x08;
    f[13] = 0x00;
    f[14] = 0x45;
    f[15] = 0;
    const uint16_t total = static_cast<uint16_t>(20 + payload);
    f[16] = static_cast<uint8_t>(total >> 8);
    f[17] = static_cast<uint8_t>(total);
    f[22] = 64;
    f[23] = protocol;
    std::memcpy(&f[26], &source, 4);
    std::memcpy(&f[30], &destination, 4);
    return f;
}

// A UDP socket on 127.0.0.1 standing in for the VPN server.
class Peer {
public:
    Peer() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = sa.sin_port;
    }
    uint16_t port() const { return port_; }

    void sendTo(uint16_t port, const std::vector<uint8_t>& datagram) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        sa.sin_port = port;
        ASSERT_EQ(::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                  static_cast<ssize_t>(datagram.size()));
    }

    // The next datagram within `timeout`, empty when none came. The default
    // is a deadline only a fault reaches.
    std::vector<uint8_t> receive(std::chrono::milliseconds timeout = 30s) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
        std::vector<uint8_t> buf(9000);
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }

private:
    utils::UniqueFd fd_;
    uint16_t port_ = 0;
};

// Seals Ethernet frames into data packets as the server does, and opens the
// packets the core sends.
class PacketSealer {
public:
    explicit PacketSealer(const std::vector<uint8_t>& record, uint8_t protocolVersion = 2) : version_(protocolVersion) {
        EXPECT_TRUE(cipher_.configure(record));
    }
    // The packet for `frame`, naming `slot`, with packet id `id` (version 2+).
    // `badChecksum` stores a checksum off by one.
    std::vector<uint8_t> seal(std::vector<uint8_t> frame, uint32_t id, uint8_t slot = 0, bool badChecksum = false) {
        std::vector<uint8_t> buf(8192);
        std::copy(frame.begin(), frame.end(), buf.begin());
        std::size_t n = frame.size();
        if (version_ >= 2) {
            buf[n] = static_cast<uint8_t>(id >> 24);
            buf[n + 1] = static_cast<uint8_t>(id >> 16);
            buf[n + 2] = static_cast<uint8_t>(id >> 8);
            buf[n + 3] = static_cast<uint8_t>(id);
            const uint16_t sum = static_cast<uint16_t>(
                internetChecksum(std::span<const uint8_t>(buf.data() + 12, n + 4 - 12)) + (badChecksum ? 1 : 0));
            std::memcpy(&buf[n + 4], &sum, 2);
            n += 6;
        }
        std::vector<uint8_t> packet(4 + 8191);
        std::size_t body = 0;
        EXPECT_TRUE(cipher_.encrypt(buf, n, std::span(packet).subspan(4), body));
        packet.resize(4 + body);
        packet[0] = 0x56;
        packet[1] = 0;
        packet[2] = 0;
        packet[3] = slot;
        return packet;
    }
    // The Ethernet frame (bytes 12 on are meaningful) a packet carries, with
    // its trailer checked and removed; empty when the packet is no good.
    std::vector<uint8_t> open(const std::vector<uint8_t>& packet, uint32_t* id = nullptr) {
        if (packet.size() < 5 || packet[0] != 0x56 || packet[2] != 0) return {};
        std::vector<uint8_t> frame(8192);
        std::size_t n = 0;
        if (!cipher_.decrypt(std::span(packet).subspan(4), frame, n)) return {};
        if (version_ >= 2) {
            if (n < 20) return {};
            uint16_t sum;
            std::memcpy(&sum, &frame[n - 2], 2);
            if (sum != internetChecksum(std::span<const uint8_t>(frame.data() + 12, n - 2 - 12))) return {};
            if (id)
                *id = (uint32_t{frame[n - 6]} << 24) | (uint32_t{frame[n - 5]} << 16) | (uint32_t{frame[n - 4]} << 8) |
                      frame[n - 3];
            n -= 6;
        }
        frame.resize(n);
        return frame;
    }

private:
    DataCipher cipher_;
    uint8_t version_;
};

// A packet core with one connection to a Peer standing in for the server,
// keyed with `key` in slot 0, with 10.0.0.0/8 routed into it. Client id
// 0x0102, kind 2. `timerPeriod` as in TestCore.
struct Connected {
    explicit Connected(uint8_t version = 2, std::vector<uint8_t> key = makeRecord(), std::size_t cipherWorkers = 0,
                       std::size_t inlineBatch = 4, std::size_t adapterQueues = 1, bool polledAdapter = false,
                       std::chrono::milliseconds timerPeriod = 1h)
        : t(timerPeriod, cipherWorkers, inlineBatch, adapterQueues, polledAdapter),
          record(std::move(key)),
          sealer(record, version) {
        IpConfig ipConfig;
        ipConfig.address = ip("10.99.0.2");
        ipConfig.mask = ip("255.255.255.0");
        ConnectionParams params;
        params.peerAddress = kLoopback;
        params.peerPort = peer.port();
        params.secret = secret;
        EXPECT_TRUE(t.core->addConnection(ipConfig, params, {2, 0x0102, version}));
        EXPECT_TRUE(t.core->configureCipher(kLoopback, peer.port(), secret, 0, 0, true, record));
        EXPECT_TRUE(t.core->addVpnRoute(ip("10.0.0.0"), ip("255.0.0.0"), kLoopback, peer.port(), 0));
        uint32_t address = 0;
        EXPECT_TRUE(t.core->connectionEndpointForTest(kLoopback, secret, address, corePort));
    }

    // Pushes a frame into the adapter and returns what the peer received.
    std::vector<uint8_t> outbound(const std::vector<uint8_t>& frame, uint32_t* id = nullptr,
                                  std::chrono::milliseconds timeout = 30s) {
        t.fake->pushFrame(frame);
        return sealer.open(peer.receive(timeout), id);
    }

    std::shared_ptr<LogRecorder> log = recordLog();
    TestCore t;
    Peer peer;
    std::array<uint8_t, kSecretSize> secret = makeSecret(1);
    std::vector<uint8_t> record;
    PacketSealer sealer;
    uint16_t corePort = 0;
};

// Two packet cores wired to each other over loopback UDP, each on an
// in-memory adapter; B stands in for the server. `cipherWorkers` and
// `inlineBatch` as in TestCore.
struct Tunnel {
    explicit Tunnel(std::size_t cipherWorkers = 0, std::size_t inlineBatch = 4)
        : a(1h, cipherWorkers, inlineBatch), b(1h, cipherWorkers, inlineBatch) {
        // B learns A's port from A's registration.
        ConnectionParams toA;
        toA.localAddress = kLoopback;
        toA.peerAddress = kLoopback;
        toA.secret = secret;
        EXPECT_TRUE(b.core->addConnection({}, toA, {2, 7, 2}));
        uint32_t address = 0;
        EXPECT_TRUE(b.core->connectionEndpointForTest(kLoopback, secret, address, bPort));

        ConnectionParams toB = toA;
        toB.peerPort = bPort;
        EXPECT_TRUE(a.core->addConnection({}, toB, {2, 9, 2}));
        EXPECT_TRUE(a.core->connectionEndpointForTest(kLoopback, secret, address, aPort));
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
        ASSERT_TRUE(to.fake->waitWritten(sent.size(), 30s));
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

}  // namespace vantrel::vpncore::testing
