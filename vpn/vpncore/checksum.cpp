#include "vpncore/checksum.h"

#include <cstring>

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
        while (n >= 8) {
            uint32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + 4, 4);
            sum_ += static_cast<uint64_t>(a) + b;  // 2^64 is out of reach for 8 KB frames
            p += 8;
            n -= 8;
        }
        while (n >= 2) {
            uint16_t w;
            std::memcpy(&w, p, 2);
            sum_ += w;
            p += 2;
            n -= 2;
        }
        if (n == 1) {
            sum_ += *p;
            odd_ = true;
        }
    }

    uint16_t result() const {
        uint64_t s = sum_;
        while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
        return static_cast<uint16_t>(~s);
    }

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

uint16_t udpChecksum(uint32_t source, uint32_t destination, const uint8_t* udp, uint8_t protocol,
                     uint16_t udpLength) {
    uint8_t pseudo[12];
    std::memcpy(pseudo, &source, 4);
    std::memcpy(pseudo + 4, &destination, 4);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    pseudo[10] = static_cast<uint8_t>(udpLength >> 8);
    pseudo[11] = static_cast<uint8_t>(udpLength);
    return internetChecksum({std::span<const uint8_t>(pseudo, sizeof pseudo), std::span<const uint8_t>(udp, udpLength)});
}

}  // namespace vantrel::vpncore
