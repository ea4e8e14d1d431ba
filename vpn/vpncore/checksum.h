#pragma once

#include <cstddef>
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

// internetChecksum over a frame's bytes from 12 to `frameLength` followed by
// `tail` (the packet id), from the folded sum of the frame's part that the
// adapter layer handed over (FrameBuffer::sum12, not 0): no pass over the
// frame. `frameLength` is at least 12.
uint16_t internetChecksumAfter(uint16_t sum12, std::size_t frameLength, std::span<const uint8_t> tail);

// The UDP checksum over the IPv4 pseudo header (source, destination, zero,
// protocol, UDP length) and the UDP header and data at `udp`. Addresses in
// network byte order, `udpLength` in host order (bytes at `udp`).
uint16_t udpChecksum(uint32_t source, uint32_t destination, const uint8_t* udp, uint8_t protocol, uint16_t udpLength);

}  // namespace vantrel::vpncore
