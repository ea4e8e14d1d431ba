#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace vantrel::utils {

// The one's-complement sum of the Internet checksum (RFC 1071), kept
// unfolded: 16-bit words are added as they lie in memory, so the folded sum
// stored back with memcpy is in network byte order on any host. `data` must
// start on a word of the summed stream; an odd last byte is padded with zero.
inline uint64_t addOnesWords(uint64_t sum, std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n >= 8) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
        sum += static_cast<uint64_t>(a) + b;  // 2^64 is far beyond any packet
        p += 8;
        n -= 8;
    }
    while (n >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        const uint8_t last[2] = {*p, 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    return sum;
}

// The unfolded sum folded to 16 bits (not complemented).
inline uint16_t foldOnesSum(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

}  // namespace vantrel::utils
