#pragma once

// Frames for the responder tests, built from the standard formats: ARP over
// Ethernet (RFC 826) and DHCP in BOOTP (RFC 2131, options RFC 2132).

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/testing/addresses.h"
#include "platform/testing/fake_tap_device.h"
#include "vpnapi/vvpn_api.h"
#include "vpncore/checksum.h"
#include "vpncore/packet_loop.h"

namespace vantrel::vpncore::testing {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr Mac kStationMac = {0x02, 0x56, 0x54, 0x00, 0x00, 0x01};

using platform::testing::ip;

inline void put16(Bytes& f, std::size_t at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
}

inline uint16_t get16(std::span<const uint8_t> f, std::size_t at) {
    return static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
}

inline uint32_t get32n(std::span<const uint8_t> f, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, &f[at], 4);
    return v;
}

// An ARP request (operation 1) from the station.
inline Bytes arpRequest(uint32_t sender, uint32_t target, uint16_t op = 1) {
    Bytes f(42);
    std::memset(f.data(), 0xFF, 6);
    std::memcpy(&f[6], kStationMac.data(), 6);
    put16(f, 12, 0x0806);
    put16(f, 14, 1);       // Ethernet
    put16(f, 16, 0x0800);  // IPv4
    f[18] = 6;
    f[19] = 4;
    put16(f, 20, op);
    std::memcpy(&f[22], kStationMac.data(), 6);
    std::memcpy(&f[28], &sender, 4);
    std::memcpy(&f[38], &target, 4);
    return f;
}

// DHCP options as code, data; written in order, then the end option unless
// `end` is false.
struct Option {
    uint8_t code;
    Bytes data;
};

inline Bytes optionBytes(const std::vector<Option>& options, bool end = true) {
    Bytes out;
    for (const Option& o : options) {
        out.push_back(o.code);
        out.push_back(static_cast<uint8_t>(o.data.size()));
        out.insert(out.end(), o.data.begin(), o.data.end());
    }
    if (end) out.push_back(255);
    return out;
}

inline Bytes addressBytes(uint32_t a) {
    Bytes b(4);
    std::memcpy(b.data(), &a, 4);
    return b;
}

// A client message from the station (no address yet: 0.0.0.0 to
// 255.255.255.255, UDP 68 to 67) with the raw option bytes given.
inline Bytes dhcpRequestFrame(std::span<const uint8_t> options, uint32_t clientAddress = 0, uint8_t op = 1,
                              uint32_t xid = 0x12345678) {
    // Headers (42), fixed BOOTP fields with the cookie (240), options.
    Bytes f(42 + 240 + options.size());
    uint8_t* bootp = &f[42];
    bootp[0] = op;
    bootp[1] = 1;
    bootp[2] = 6;
    std::memcpy(&bootp[4], &xid, 4);
    std::memcpy(&bootp[12], &clientAddress, 4);
    std::memcpy(&bootp[28], kStationMac.data(), 6);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(&bootp[236], cookie, 4);
    if (!options.empty()) std::memcpy(&bootp[240], options.data(), options.size());
    const std::size_t bootpSize = 240 + options.size();

    std::memset(f.data(), 0xFF, 6);
    std::memcpy(&f[6], kStationMac.data(), 6);
    put16(f, 12, 0x0800);
    f[14] = 0x45;
    put16(f, 16, static_cast<uint16_t>(28 + bootpSize));
    f[22] = 128;
    f[23] = 17;
    std::memcpy(&f[26], &clientAddress, 4);
    std::memset(&f[30], 0xFF, 4);
    const uint16_t sum = internetChecksum(std::span<const uint8_t>(&f[14], 20));
    std::memcpy(&f[24], &sum, 2);
    put16(f, 34, 68);
    put16(f, 36, 67);
    put16(f, 38, static_cast<uint16_t>(8 + bootpSize));
    return f;
}

inline Bytes dhcpRequestFrame(const std::vector<Option>& options, uint32_t clientAddress = 0) {
    return dhcpRequestFrame(optionBytes(options), clientAddress);
}

// A server answer taken apart; none when its headers or checksums are wrong.
struct Answer {
    Mac ethDst{}, ethSrc{};
    uint32_t ipSrc = 0, ipDst = 0;
    uint16_t srcPort = 0, dstPort = 0;
    uint8_t op = 0;
    uint32_t xid = 0, clientAddress = 0, yourAddress = 0, serverAddress = 0;
    Mac chaddr{};
    std::map<uint8_t, Bytes> options;
    std::vector<uint8_t> order;  // option codes as they came
};

inline std::optional<Answer> parseAnswer(std::span<const uint8_t> f) {
    if (f.size() < 42 + 240 || get16(f, 12) != 0x0800 || f[14] != 0x45 || f[23] != 17) {
        return std::nullopt;
    }
    if (get16(f, 16) != f.size() - 14 || get16(f, 38) != f.size() - 34) return std::nullopt;
    if (internetChecksum(f.subspan(14, 20)) != 0) return std::nullopt;
    Answer a;
    std::memcpy(a.ethDst.data(), &f[0], 6);
    std::memcpy(a.ethSrc.data(), &f[6], 6);
    a.ipSrc = get32n(f, 26);
    a.ipDst = get32n(f, 30);
    // The checksum over pseudo header and datagram, its own field included,
    // sums to zero when right.
    if (udpChecksum(a.ipSrc, a.ipDst, &f[34], 17, static_cast<uint16_t>(f.size() - 34)) != 0) {
        return std::nullopt;
    }
    a.srcPort = get16(f, 34);
    a.dstPort = get16(f, 36);
    const std::span<const uint8_t> b = f.subspan(42);
    a.op = b[0];
    a.xid = get32n(b, 4);
    a.clientAddress = get32n(b, 12);
    a.yourAddress = get32n(b, 16);
    a.serverAddress = get32n(b, 20);
    std::memcpy(a.chaddr.data(), &b[28], 6);
    for (std::size_t i = 240; i < b.size();) {
        if (b[i] == 255) {
            if (i + 1 != b.size()) return std::nullopt;  // nothing after the end
            return a;
        }
        if (b[i] == 0 || i + 1 >= b.size() || i + 2 + b[i + 1] > b.size()) return std::nullopt;
        a.order.push_back(b[i]);
        a.options[b[i]] = Bytes(b.begin() + static_cast<long>(i) + 2, b.begin() + static_cast<long>(i) + 2 + b[i + 1]);
        i += 2 + b[i + 1];
    }
    return std::nullopt;
}

// A packet loop over an opened in-memory adapter, for answers to go out on.
// Frames read from the adapter are ignored.
struct FakeAdapterLoop {
    class Idle : public IDriverPacketConsumer {
    public:
        void onDriverFrame(FrameBuffer&) override {}
    };

    FakeAdapterLoop() {
        uint32_t index = 0;
        opened = driver.open(&index) == 0;
        loop = std::make_unique<PacketLoop>(driver, idle);
    }

    platform::testing::FakeTapDevice* fake = nullptr;
    vpnapi::VVpnApi driver{[this] {
        auto device = std::make_unique<platform::testing::FakeTapDevice>();
        fake = device.get();
        return device;
    }()};
    bool opened = false;
    Idle idle;
    std::unique_ptr<PacketLoop> loop;
};

}  // namespace vantrel::vpncore::testing
