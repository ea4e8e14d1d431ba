#include "vpncore/blowfish_ctr.h"

#include <cstring>

namespace vantrel::vpncore {
namespace {

static_assert(sizeof(BF_LONG) == 4, "the schedule is read as 32-bit words");

inline uint32_t loadBe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void storeBe32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline uint64_t loadLe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // x86 and arm64 hosts are little-endian
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "counter arithmetic assumes a little-endian host");

inline uint32_t feistel(const BF_LONG* s, uint32_t x) {
    return ((s[x >> 24] + s[0x100 + ((x >> 16) & 0xff)]) ^ s[0x200 + ((x >> 8) & 0xff)]) + s[0x300 + (x & 0xff)];
}

// Encrypts N blocks at once, each held as its big-endian halves (l, r), the
// way BF_ecb_encrypt loads bytes; the result halves come back swapped in
// place exactly as BF_encrypt stores them.
template <int N>
inline void encryptBlocks(const BF_KEY& key, uint32_t (&l)[N], uint32_t (&r)[N]) {
    const BF_LONG* p = key.P;
    const BF_LONG* s = key.S;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) l[i] ^= p[0];
#pragma GCC unroll 8
    for (int round = 1; round <= BF_ROUNDS; round += 2) {
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) r[i] ^= p[round] ^ feistel(s, l[i]);
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) l[i] ^= p[round + 1] ^ feistel(s, r[i]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        const uint32_t t = r[i] ^ p[BF_ROUNDS + 1];
        r[i] = l[i];
        l[i] = t;
    }
}

// Counter value v as the byte block Blowfish sees: bytes 0-3 and 4-7 of the
// little-endian number, each read big-endian.
inline void splitCounter(uint64_t v, uint32_t& l, uint32_t& r) {
    l = __builtin_bswap32(static_cast<uint32_t>(v));
    r = __builtin_bswap32(static_cast<uint32_t>(v >> 32));
}

inline void xorBlock(const uint8_t* in, uint8_t* out, std::size_t n, uint32_t l, uint32_t r) {
    if (n == 8) {
        storeBe32(out, loadBe32(in) ^ l);
        storeBe32(out + 4, loadBe32(in + 4) ^ r);
        return;
    }
    uint8_t stream[8];
    storeBe32(stream, l);
    storeBe32(stream + 4, r);
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] ^ stream[i];
}

// Runs groups of `Ways` blocks, then hands the rest to half the width, down
// to single blocks; a short final block is XORed byte by byte.
template <int Ways>
void transform(const BF_KEY& key, uint64_t& c, const uint8_t*& src, uint8_t*& dst, std::size_t& left) {
    constexpr std::size_t kGroup = 8 * static_cast<std::size_t>(Ways);
    while (left >= kGroup || (Ways == 1 && left > 0)) {
        uint32_t l[Ways], r[Ways];
        for (int i = 0; i < Ways; ++i) splitCounter(c + static_cast<uint64_t>(i), l[i], r[i]);
        encryptBlocks<Ways>(key, l, r);
        const std::size_t n = left < kGroup ? left : kGroup;  // below kGroup only for Ways == 1
        if (n == kGroup) {
            for (int i = 0; i < Ways; ++i) xorBlock(src + 8 * i, dst + 8 * i, 8, l[i], r[i]);
        } else {
            xorBlock(src, dst, n, l[0], r[0]);
        }
        c += Ways;
        src += n;
        dst += n;
        left -= n;
    }
    if constexpr (Ways > 1) transform<Ways / 2>(key, c, src, dst, left);
}

}  // namespace

template <int Ways>
void blowfishCtrInterleaved(const BF_KEY& key, CtrBlock& counter, std::span<const uint8_t> in, std::span<uint8_t> out) {
    const uint8_t* src = in.data();
    uint8_t* dst = out.data();
    std::size_t left = in.size();
    uint64_t c = loadLe64(counter.data());
    transform<Ways>(key, c, src, dst, left);
    // The closing step covers no bytes when the length is a multiple of 8
    // (otherwise the partial block was it); only the counter moves.
    if (in.size() % 8 == 0) ++c;
    std::memcpy(counter.data(), &c, 8);
}

template void blowfishCtrInterleaved<1>(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>);
template void blowfishCtrInterleaved<2>(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>);
template void blowfishCtrInterleaved<4>(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>);
template void blowfishCtrInterleaved<8>(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>);

}  // namespace vantrel::vpncore
