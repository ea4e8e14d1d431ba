#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vantrel::vpncore {

class PacketLoop;

using MacAddress = std::array<uint8_t, 6>;

// Length of an Ethernet frame carrying an IPv4 ARP message, without padding.
inline constexpr std::size_t kArpFrameLength = 42;

// The MAC given out for addresses no VPN route leads to: the adapter's MAC
// with its last byte one higher (FF wraps to 00).
MacAddress gatewayMac(const MacAddress& adapterMac);

// The target address (network order) of an ARP request from the adapter
// that deserves an answer: EtherType 0x0806, Ethernet/IPv4 address sizes,
// operation 1, a sender address that is neither 0 (a probe) nor the target
// (gratuitous). None for anything else, short or malformed frames included.
std::optional<uint32_t> arpRequestTarget(std::span<const uint8_t> frame);

// Writes the 42-byte reply to `request` (accepted by arpRequestTarget),
// naming `answerMac` as the target's, into `out`. Returns 42, or 0 when
// `out` is too small.
std::size_t buildArpReply(std::span<const uint8_t> request, const MacAddress& answerMac, std::span<uint8_t> out);

// Answers `request` on the adapter: a buffer from `loop`, the reply, queue
// and flush at once. False (logged) when no reply was sent. The caller has
// chosen `answerMac` for the target.
bool answerArp(std::span<const uint8_t> request, const MacAddress& answerMac, PacketLoop& loop);

}  // namespace vantrel::vpncore
