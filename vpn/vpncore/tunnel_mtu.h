#pragma once

#include <cstddef>
#include <cstdint>

#include "vpncore/cipher_blowfish.h"
#include "vpncore/tunnel_packet.h"

namespace vantrel::vpncore {

// What a data packet adds to the Ethernet frame it carries, at most: the
// IPv4 and UDP headers, the packet header, the cipher body's growth over the
// frame (its header less the frame bytes it starts after, and the padding)
// and the packet id and checksum.
inline constexpr std::size_t kTunnelOverhead =
    20 + 8 + kPacketHeaderSize + kCipherBodyHeader - kCipherInnerOffset + kCipherMaxPadding + kPacketTrailerSize;
inline constexpr std::size_t kEthernetHeaderSize = 14;
// Below this the adapter's MTU is left as it is: IPv4 hosts must take 576.
inline constexpr uint32_t kMinAdapterMtu = 576;

// The adapter MTU at which a full frame leaves as one datagram on a path of
// `pathMtu` bytes, rounded down to the cipher's 8-byte block (1440 on a
// 1500-byte path); 0 when that would be below kMinAdapterMtu.
constexpr uint32_t adapterMtuForPath(uint32_t pathMtu) {
    const std::size_t cost = kTunnelOverhead + kEthernetHeaderSize;
    if (pathMtu < cost + kMinAdapterMtu) return 0;
    return static_cast<uint32_t>((pathMtu - cost) / 8 * 8);
}

static_assert(adapterMtuForPath(1500) == 1440);

}  // namespace vantrel::vpncore
