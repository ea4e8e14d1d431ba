#pragma once

// The Internet checksum (RFC 1071) written the plain way, for tests to check
// the data path's own sums against. For tests only.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace vantrel::platform::testing {

// The one's-complement sum of the pieces laid end to end as big-endian
// 16-bit words, a zero byte padding an odd end. A packet whose checksum
// holds sums to 0xFFFF; the checksum to store is its complement.
inline uint16_t onesSum(std::initializer_list<std::span<const uint8_t>> pieces) {
    uint32_t sum = 0;
    std::size_t at = 0;  // position in the whole
    for (std::span<const uint8_t> piece : pieces) {
        for (uint8_t byte : piece) {
            sum += at % 2 == 0 ? static_cast<uint32_t>(byte) << 8 : byte;
            sum = (sum & 0xFFFF) + (sum >> 16);
            ++at;
        }
    }
    return static_cast<uint16_t>(sum);
}

// Whether an Ethernet frame's IPv4 header checksum and, for TCP or UDP (with
// a checksum), the transport checksum hold. Frames of other kinds pass.
inline bool ipv4ChecksumsHold(std::span<const uint8_t> frame) {
    if (frame.size() < 34 || frame[12] != 0x08 || frame[13] != 0x00) return true;
    const std::size_t ihl = (frame[14] & 0x0F) * 4u;
    if (frame.size() < 14 + ihl || onesSum({frame.subspan(14, ihl)}) != 0xFFFF) return false;
    const std::size_t total = static_cast<std::size_t>(frame[16] << 8 | frame[17]);
    if (total < ihl || frame.size() < 14 + total) return false;
    const uint8_t protocol = frame[23];
    if (protocol != 6 && protocol != 17) return true;
    const std::span<const uint8_t> l4 = frame.subspan(14 + ihl, total - ihl);
    if (protocol == 17 && l4.size() >= 8 && l4[6] == 0 && l4[7] == 0) return true;  // none sent
    const uint8_t rest[4] = {0, protocol, static_cast<uint8_t>(l4.size() >> 8), static_cast<uint8_t>(l4.size())};
    return onesSum({frame.subspan(26, 8), rest, l4}) == 0xFFFF;
}

}  // namespace vantrel::platform::testing
