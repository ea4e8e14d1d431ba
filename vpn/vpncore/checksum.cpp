#include "vpncore/checksum.h"

#include <cstring>

#include "utils/ones_sum.h"

namespace vantrel::vpncore {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are summed as little-endian loads");

// Running one's-complement sum. Words are taken as little-endian loads of
// memory; the folded result stored back natively is the network-order sum
// (RFC 1071, byte-order independence).
class Summer {
public:
    void add(std::span<const uint8_t> piece) {
        const uint8_t* p = piece.data();
        std::size_t n = piece.size();
        if (n == 0) return;
        if (odd_) {  // this byte is the high half of the word begun before
            sum_ += static_cast<uint64_t>(*p) << 8;
            ++p;
            --n;
            odd_ = false;
        }
        const std::size_t even = n & ~std::size_t{1};
        sum_ = utils::addOnesWords(sum_, std::span(p, even));
        p += even;
        n -= even;
        if (n == 1) {
            sum_ += *p;
            odd_ = true;
        }
    }

    uint16_t result() const { return static_cast<uint16_t>(~utils::foldOnesSum(sum_)); }

private:
    uint64_t sum_ = 0;
    bool odd_ = false;
};

}  // namespace

uint16_t internetChecksum(std::initializer_list<std::span<const uint8_t>> pieces) {
    Summer s;
    for (std::span<const uint8_t> piece : pieces) s.add(piece);
    return s.result();
}

uint16_t internetChecksum(std::span<const uint8_t> data) {
    Summer s;
    s.add(data);
    return s.result();
}

uint16_t internetChecksumAfter(uint16_t sum12, std::size_t frameLength, std::span<const uint8_t> tail) {
    uint16_t tailSum = utils::foldOnesSum(utils::addOnesWords(0, tail));
    // After an odd number of bytes the tail's bytes take the other half of
    // each word: its sum comes byte-swapped (RFC 1071).
    if ((frameLength - 12) % 2 != 0) tailSum = static_cast<uint16_t>(tailSum << 8 | tailSum >> 8);
    return static_cast<uint16_t>(~utils::foldOnesSum(uint64_t{sum12} + tailSum));
}

uint16_t udpChecksum(uint32_t source, uint32_t destination, const uint8_t* udp, uint8_t protocol, uint16_t udpLength) {
    uint8_t pseudo[12];
    std::memcpy(pseudo, &source, 4);
    std::memcpy(pseudo + 4, &destination, 4);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    pseudo[10] = static_cast<uint8_t>(udpLength >> 8);
    pseudo[11] = static_cast<uint8_t>(udpLength);
    return internetChecksum(
        {std::span<const uint8_t>(pseudo, sizeof pseudo), std::span<const uint8_t>(udp, udpLength)});
}

}  // namespace vantrel::vpncore
