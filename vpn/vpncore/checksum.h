#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace vantrel::vpncore {

// The Internet checksum (RFC 1071) over the pieces in sequence: 16-bit words
// in memory order, a piece ending on an odd byte continuing its word into the
// next piece, folded and complemented. Store the result into a packet as it
// is (memcpy); it is then in network byte order.
uint16_t internetChecksum(std::initializer_list<std::span<const uint8_t>> pieces);
uint16_t internetChecksum(std::span<const uint8_t> data);

// The UDP checksum over the IPv4 pseudo header (source, destination, zero,
// protocol, UDP length) and the UDP header and data at `udp`. Addresses in
// network byte order, `udpLength` in host order (bytes at `udp`).
uint16_t udpChecksum(uint32_t source, uint32_t destination, const uint8_t* udp, uint8_t protocol, uint16_t udpLength);

}  // namespace vantrel::vpncore
