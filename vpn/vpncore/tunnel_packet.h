#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::vpncore {

// UDP packets between the packet core and the VPN server. Every packet starts
// with [kPacketMagic, 0, kind, slot]; only data packets carry a slot.
inline constexpr uint8_t kPacketMagic = 0x56;  // "V"
inline constexpr std::size_t kPacketHeaderSize = 4;

enum VpnPacketKind : uint8_t {
    VPNPACKET_DATA = 0,       // header, then the cipher body
    VPNPACKET_CONNECT = 1,    // header, 0, the 128-byte secret
    VPNPACKET_KEEPALIVE = 2,  // header, 0
};

inline constexpr std::size_t kSecretSize = 128;
inline constexpr std::size_t kConnectPacketSize = kPacketHeaderSize + 1 + kSecretSize;  // 133
inline constexpr std::size_t kKeepalivePacketSize = 5;
inline constexpr std::size_t kMinPacketSize = 5;

inline constexpr std::array<uint8_t, kKeepalivePacketSize> kKeepalivePacket = {kPacketMagic, 0, VPNPACKET_KEEPALIVE, 0,
                                                                               0};

// Data packets of protocol version 2 and above carry a packet id and a
// checksum after the frame, inside the encryption.
inline constexpr uint8_t kPacketIdProtocolVersion = 2;
inline constexpr std::size_t kPacketIdSize = 4;
inline constexpr std::size_t kPacketChecksumSize = 2;
inline constexpr std::size_t kPacketTrailerSize = kPacketIdSize + kPacketChecksumSize;

// Writes the registration packet for `secret`. The packet holds the secret:
// wipe it after sending.
inline void buildConnectPacket(std::span<const uint8_t, kSecretSize> secret,
                               std::array<uint8_t, kConnectPacketSize>& out) {
    out[0] = kPacketMagic;
    out[1] = 0;
    out[2] = VPNPACKET_CONNECT;
    out[3] = 0;
    out[4] = 0;
    for (std::size_t i = 0; i < kSecretSize; ++i) out[5 + i] = secret[i];
}

}  // namespace vantrel::vpncore
