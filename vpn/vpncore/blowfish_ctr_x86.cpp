// Vector kernels of the Blowfish counter-mode transform. Each function
// carries its own target attribute (no global -m flags): the binary runs on
// any x86-64 and blowfish_ctr.cpp calls a kernel only when the CPU has it.

#include "vpncore/blowfish_ctr_kernels.h"

#if defined(VANTREL_BLOWFISH_X86)

#include <cstring>

// GCC 12's AVX-512 headers build "undefined" registers from themselves.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "crypto/wipe.h"

namespace vantrel::vpncore::internal {
namespace {

#define VANTREL_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define VANTREL_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline
#define VANTREL_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline

// ---- gathers: one block per 32-bit lane -------------------------------------

VANTREL_AVX2 __m256i feistel8(const int* s, __m256i x) {
    const __m256i ff = _mm256_set1_epi32(0xff);
    const __m256i a = _mm256_i32gather_epi32(s, _mm256_srli_epi32(x, 24), 4);
    const __m256i b = _mm256_i32gather_epi32(s + 0x100, _mm256_and_si256(_mm256_srli_epi32(x, 16), ff), 4);
    const __m256i c = _mm256_i32gather_epi32(s + 0x200, _mm256_and_si256(_mm256_srli_epi32(x, 8), ff), 4);
    const __m256i d = _mm256_i32gather_epi32(s + 0x300, _mm256_and_si256(x, ff), 4);
    return _mm256_add_epi32(_mm256_xor_si256(_mm256_add_epi32(a, b), c), d);
}

VANTREL_AVX2 __m256i bswap32x8(__m256i v) {
    const __m256i k = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11,
                                       10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(v, k);
}

}  // namespace

__attribute__((target("avx2"))) std::size_t blowfishCtrAvx2Gather(const BF_KEY& key, uint64_t c, const uint8_t* src,
                                                                  uint8_t* dst, std::size_t n) {
    const int* s = reinterpret_cast<const int*>(key.S);
    const BF_LONG* p = key.P;
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::size_t done = 0;
    for (; n - done >= 64; done += 64, c += 8) {
        // Blocks c..c+7: low words c_lo + i, high words c_hi plus the carry
        // out of the low word (the sum wrapped iff it is below i).
        const __m256i lo = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(c)), iota);
        const __m256i noCarry = _mm256_cmpeq_epi32(_mm256_max_epu32(lo, iota), lo);  // -1 or 0
        const __m256i hi = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>((c >> 32) + 1)), noCarry);
        __m256i l = bswap32x8(lo), r = bswap32x8(hi);
        l = _mm256_xor_si256(l, _mm256_set1_epi32(static_cast<int>(p[0])));
        for (int round = 1; round <= BF_ROUNDS; round += 2) {
            r = _mm256_xor_si256(r, _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(p[round])), feistel8(s, l)));
            l = _mm256_xor_si256(l,
                                 _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(p[round + 1])), feistel8(s, r)));
        }
        const __m256i outL = bswap32x8(_mm256_xor_si256(r, _mm256_set1_epi32(static_cast<int>(p[BF_ROUNDS + 1]))));
        const __m256i outR = bswap32x8(l);
        const __m256i a = _mm256_unpacklo_epi32(outL, outR);  // blocks 0, 1 | 4, 5
        const __m256i b = _mm256_unpackhi_epi32(outL, outR);  // blocks 2, 3 | 6, 7
        const __m256i k0 = _mm256_permute2x128_si256(a, b, 0x20);
        const __m256i k1 = _mm256_permute2x128_si256(a, b, 0x31);
        const __m256i* in = reinterpret_cast<const __m256i*>(src + done);
        __m256i* out = reinterpret_cast<__m256i*>(dst + done);
        const __m256i d0 = _mm256_loadu_si256(in), d1 = _mm256_loadu_si256(in + 1);
        _mm256_storeu_si256(out, _mm256_xor_si256(d0, k0));
        _mm256_storeu_si256(out + 1, _mm256_xor_si256(d1, k1));
    }
    return done;
}

namespace {

VANTREL_AVX512 __m512i feistel16(const int* s, __m512i x) {
    const __m512i ff = _mm512_set1_epi32(0xff);
    const __m512i a = _mm512_i32gather_epi32(_mm512_srli_epi32(x, 24), s, 4);
    const __m512i b = _mm512_i32gather_epi32(_mm512_and_si512(_mm512_srli_epi32(x, 16), ff), s + 0x100, 4);
    const __m512i c = _mm512_i32gather_epi32(_mm512_and_si512(_mm512_srli_epi32(x, 8), ff), s + 0x200, 4);
    const __m512i d = _mm512_i32gather_epi32(_mm512_and_si512(x, ff), s + 0x300, 4);
    return _mm512_add_epi32(_mm512_xor_si512(_mm512_add_epi32(a, b), c), d);
}

VANTREL_AVX512 __m512i bswap32x16(__m512i v) {
    const __m512i k = _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    return _mm512_shuffle_epi8(v, k);
}

}  // namespace

__attribute__((target("avx512f,avx512bw"))) std::size_t blowfishCtrAvx512Gather(const BF_KEY& key, uint64_t c,
                                                                                const uint8_t* src, uint8_t* dst,
                                                                                std::size_t n) {
    const int* s = reinterpret_cast<const int*>(key.S);
    const BF_LONG* p = key.P;
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i lowHalf = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i highHalf = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    std::size_t done = 0;
    for (; n - done >= 128; done += 128, c += 16) {
        const __m512i lo = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(c)), iota);
        const __mmask16 carry = _mm512_cmplt_epu32_mask(lo, iota);  // the low word wrapped
        const __m512i hiBase = _mm512_set1_epi32(static_cast<int>(c >> 32));
        const __m512i hi = _mm512_mask_add_epi32(hiBase, carry, hiBase, _mm512_set1_epi32(1));
        __m512i l = bswap32x16(lo), r = bswap32x16(hi);
        l = _mm512_xor_si512(l, _mm512_set1_epi32(static_cast<int>(p[0])));
        for (int round = 1; round <= BF_ROUNDS; round += 2) {
            r = _mm512_ternarylogic_epi32(r, _mm512_set1_epi32(static_cast<int>(p[round])), feistel16(s, l), 0x96);
            l = _mm512_ternarylogic_epi32(l, _mm512_set1_epi32(static_cast<int>(p[round + 1])), feistel16(s, r), 0x96);
        }
        const __m512i outL = bswap32x16(_mm512_xor_si512(r, _mm512_set1_epi32(static_cast<int>(p[BF_ROUNDS + 1]))));
        const __m512i outR = bswap32x16(l);
        const __m512i k0 = _mm512_permutex2var_epi32(outL, lowHalf, outR);
        const __m512i k1 = _mm512_permutex2var_epi32(outL, highHalf, outR);
        const uint8_t* in = src + done;
        uint8_t* out = dst + done;
        const __m512i d0 = _mm512_loadu_si512(in), d1 = _mm512_loadu_si512(in + 64);
        _mm512_storeu_si512(out, _mm512_xor_si512(d0, k0));
        _mm512_storeu_si512(out + 64, _mm512_xor_si512(d1, k1));
    }
    return done;
}

// ---- in-register S-boxes: one block per 32-bit lane, vpermi2d ------------
//
// Each S-box (256 words) is 16 registers; a lookup is 8 two-register
// permutes (5 index bits each) and a blend tree over index bits 5, 6 and 7.
// The tables come straight from the key schedule.

namespace {

VANTREL_AVX512 __m512i permLookup(const BF_LONG* table, __m512i i) {
    const __m512i* t = reinterpret_cast<const __m512i*>(table);
    __m512i p[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        p[j] = _mm512_permutex2var_epi32(_mm512_loadu_si512(t + 2 * j), i, _mm512_loadu_si512(t + 2 * j + 1));
    }
    const __mmask16 b5 = _mm512_test_epi32_mask(i, _mm512_set1_epi32(0x20));
    const __mmask16 b6 = _mm512_test_epi32_mask(i, _mm512_set1_epi32(0x40));
    const __mmask16 b7 = _mm512_test_epi32_mask(i, _mm512_set1_epi32(0x80));
    const __m512i q0 = _mm512_mask_blend_epi32(b5, p[0], p[1]), q1 = _mm512_mask_blend_epi32(b5, p[2], p[3]);
    const __m512i q2 = _mm512_mask_blend_epi32(b5, p[4], p[5]), q3 = _mm512_mask_blend_epi32(b5, p[6], p[7]);
    const __m512i r0 = _mm512_mask_blend_epi32(b6, q0, q1), r1 = _mm512_mask_blend_epi32(b6, q2, q3);
    return _mm512_mask_blend_epi32(b7, r0, r1);
}

VANTREL_AVX512 __m512i feistelPerm(const BF_LONG* s, __m512i x) {
    const __m512i ff = _mm512_set1_epi32(0xff);
    const __m512i a = permLookup(s, _mm512_srli_epi32(x, 24));
    const __m512i b = permLookup(s + 0x100, _mm512_and_si512(_mm512_srli_epi32(x, 16), ff));
    const __m512i c = permLookup(s + 0x200, _mm512_and_si512(_mm512_srli_epi32(x, 8), ff));
    const __m512i d = permLookup(s + 0x300, x);  // vpermi2d reads the low 5 bits, the blends bits 5-7
    return _mm512_add_epi32(_mm512_xor_si512(_mm512_add_epi32(a, b), c), d);
}

}  // namespace

__attribute__((target("avx512f,avx512bw"))) std::size_t blowfishCtrAvx512Perm(const BF_KEY& key, uint64_t c,
                                                                              const uint8_t* src, uint8_t* dst,
                                                                              std::size_t n) {
    const BF_LONG* s = key.S;
    const BF_LONG* p = key.P;
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i lowHalf = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i highHalf = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    std::size_t done = 0;
    for (; n - done >= 128; done += 128, c += 16) {
        const __m512i lo = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(c)), iota);
        const __mmask16 carry = _mm512_cmplt_epu32_mask(lo, iota);
        const __m512i hiBase = _mm512_set1_epi32(static_cast<int>(c >> 32));
        const __m512i hi = _mm512_mask_add_epi32(hiBase, carry, hiBase, _mm512_set1_epi32(1));
        __m512i l = bswap32x16(lo), r = bswap32x16(hi);
        l = _mm512_xor_si512(l, _mm512_set1_epi32(static_cast<int>(p[0])));
        for (int round = 1; round <= BF_ROUNDS; round += 2) {
            r = _mm512_ternarylogic_epi32(r, _mm512_set1_epi32(static_cast<int>(p[round])), feistelPerm(s, l), 0x96);
            l = _mm512_ternarylogic_epi32(l, _mm512_set1_epi32(static_cast<int>(p[round + 1])), feistelPerm(s, r),
                                          0x96);
        }
        const __m512i outL = bswap32x16(_mm512_xor_si512(r, _mm512_set1_epi32(static_cast<int>(p[BF_ROUNDS + 1]))));
        const __m512i outR = bswap32x16(l);
        const __m512i k0 = _mm512_permutex2var_epi32(outL, lowHalf, outR);
        const __m512i k1 = _mm512_permutex2var_epi32(outL, highHalf, outR);
        const __m512i d0 = _mm512_loadu_si512(src + done), d1 = _mm512_loadu_si512(src + done + 64);
        _mm512_storeu_si512(dst + done, _mm512_xor_si512(d0, k0));
        _mm512_storeu_si512(dst + done + 64, _mm512_xor_si512(d1, k1));
    }
    return done;
}

// ---- byte-sliced: 64 blocks, each 32-bit half as 4 registers of bytes -------
//
// Plane b of a half holds byte b (b = 0 least significant) of that half for
// 64 blocks, one per byte lane. An S-box lookup is then a byte table lookup
// per plane: each S-box is split into 4 byte tables of 256 entries, 4
// registers each, looked up by two vpermi2b (7 index bits) and a blend on the
// index's top bit. Additions carry from plane to plane by hand.

namespace {

struct alignas(64) SlicedSboxes {
    __m512i t[4][4][4];  // [S-box][byte plane][quarter of the 256 entries]
};

static_assert(sizeof(SlicedSboxes) == 4 * 4 * 256);

VANTREL_VBMI void sliceSboxes(const BF_KEY& key, SlicedSboxes& out) {
    // Byte b of the 16 words in a register to bytes 16b..16b+15.
    alignas(64) static constexpr uint8_t kGatherBytes[64] = {
        0,  4,  8,  12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 1,  5,  9,  13, 17, 21,
        25, 29, 33, 37, 41, 45, 49, 53, 57, 61, 2,  6,  10, 14, 18, 22, 26, 30, 34, 38, 42, 46,
        50, 54, 58, 62, 3,  7,  11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 51, 55, 59, 63};
    const __m512i gather = _mm512_load_si512(kGatherBytes);
#pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 8
        for (int q = 0; q < 4; ++q) {
            const BF_LONG* words = key.S + 256 * k + 64 * q;
            __m512i b[4];
#pragma GCC unroll 8
            for (int j = 0; j < 4; ++j) b[j] = _mm512_permutexvar_epi8(gather, _mm512_loadu_si512(words + 16 * j));
            // 4x4 transpose of 128-bit chunks: chunk b of b[j] to chunk j of plane b.
            const __m512i t0 = _mm512_shuffle_i64x2(b[0], b[1], 0x44);
            const __m512i t1 = _mm512_shuffle_i64x2(b[0], b[1], 0xEE);
            const __m512i t2 = _mm512_shuffle_i64x2(b[2], b[3], 0x44);
            const __m512i t3 = _mm512_shuffle_i64x2(b[2], b[3], 0xEE);
            out.t[k][0][q] = _mm512_shuffle_i64x2(t0, t2, 0x88);
            out.t[k][1][q] = _mm512_shuffle_i64x2(t0, t2, 0xDD);
            out.t[k][2][q] = _mm512_shuffle_i64x2(t1, t3, 0x88);
            out.t[k][3][q] = _mm512_shuffle_i64x2(t1, t3, 0xDD);
        }
    }
}

using Half = __m512i[4];

// r = S-box k at the 64 indexes in `x`, as 4 planes.
VANTREL_VBMI void lookup(const SlicedSboxes& sb, int k, __m512i x, Half& r) {
    const __mmask64 high = _mm512_movepi8_mask(x);  // index >= 128
#pragma GCC unroll 8
    for (int b = 0; b < 4; ++b) {
        // Unaligned loads: the owner of the tables may not be 64-byte aligned.
        const __m512i* t = sb.t[k][b];
        const __m512i lo = _mm512_permutex2var_epi8(_mm512_loadu_si512(t), x, _mm512_loadu_si512(t + 1));
        const __m512i hi = _mm512_permutex2var_epi8(_mm512_loadu_si512(t + 2), x, _mm512_loadu_si512(t + 3));
        r[b] = _mm512_mask_blend_epi8(high, lo, hi);
    }
}

// a += b, modulo 2^32 per block.
VANTREL_VBMI void add(Half& a, const Half& b) {
    const __m512i one = _mm512_set1_epi8(1);
    __m512i sum = _mm512_add_epi8(a[0], b[0]);
    __mmask64 carry = _mm512_cmplt_epu8_mask(sum, a[0]);
    a[0] = sum;
#pragma GCC unroll 8
    for (int i = 1; i < 3; ++i) {
        sum = _mm512_add_epi8(a[i], b[i]);
        __mmask64 out = _mm512_cmplt_epu8_mask(sum, a[i]);
        sum = _mm512_mask_add_epi8(sum, carry, sum, one);
        // Adding the carry overflows only a byte that was 0xFF: it is 0 now.
        out |= _mm512_mask_cmpeq_epi8_mask(carry, sum, _mm512_setzero_si512());
        carry = out;
        a[i] = sum;
    }
    sum = _mm512_add_epi8(a[3], b[3]);
    a[3] = _mm512_mask_add_epi8(sum, carry, sum, one);
}

// to ^= p ^ F(x)
VANTREL_VBMI void round(const SlicedSboxes& sb, const Half& x, uint32_t p, Half& to) {
    Half f, t;
    lookup(sb, 0, x[3], f);
    lookup(sb, 1, x[2], t);
    add(f, t);
    lookup(sb, 2, x[1], t);
#pragma GCC unroll 8
    for (int b = 0; b < 4; ++b) f[b] = _mm512_xor_si512(f[b], t[b]);
    lookup(sb, 3, x[0], t);
    add(f, t);
#pragma GCC unroll 8
    for (int b = 0; b < 4; ++b) {
        to[b] = _mm512_ternarylogic_epi32(to[b], f[b], _mm512_set1_epi8(static_cast<char>(p >> (8 * b))), 0x96);
    }
}

// Register k holds bytes 64k..64k+63 of the group (blocks 8k..8k+7) <->
// register b holds byte b of blocks 0..63. Byte b of block 8k+j moves from
// (register k, byte 8j+b) to (register b, byte 8k+j) in two steps: a byte
// shuffle within each register (8j+b <-> 8b+j) and an 8x8 transpose of
// 64-bit words across registers. Each step is its own inverse; keystream64
// runs them in one order on the way in and in the other on the way out.
VANTREL_VBMI void shuffleBytes(__m512i (&v)[8]) {
    alignas(64) static constexpr uint8_t kSwap[64] = {0, 8,  16, 24, 32, 40, 48, 56, 1, 9,  17, 25, 33, 41, 49, 57,
                                                      2, 10, 18, 26, 34, 42, 50, 58, 3, 11, 19, 27, 35, 43, 51, 59,
                                                      4, 12, 20, 28, 36, 44, 52, 60, 5, 13, 21, 29, 37, 45, 53, 61,
                                                      6, 14, 22, 30, 38, 46, 54, 62, 7, 15, 23, 31, 39, 47, 55, 63};
    const __m512i swap = _mm512_load_si512(kSwap);
#pragma GCC unroll 8
    for (__m512i& r : v) r = _mm512_permutexvar_epi8(swap, r);
}

VANTREL_VBMI void transposeWords(__m512i (&v)[8]) {
    // Swap the off-diagonal s x s blocks for s = 4, 2, 1.
    const __m512i lo4 = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11),
                  hi4 = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    const __m512i lo2 = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13),
                  hi2 = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    const __m512i lo1 = _mm512_setr_epi64(0, 8, 2, 10, 4, 12, 6, 14),
                  hi1 = _mm512_setr_epi64(1, 9, 3, 11, 5, 13, 7, 15);
    const __m512i lo[3] = {lo4, lo2, lo1}, hi[3] = {hi4, hi2, hi1};
#pragma GCC unroll 8
    for (int stage = 0, s = 4; stage < 3; ++stage, s /= 2) {
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) {
            if (r & s) continue;
            const __m512i a = v[r], b = v[r + s];
            v[r] = _mm512_permutex2var_epi64(a, lo[stage], b);
            v[r + s] = _mm512_permutex2var_epi64(a, hi[stage], b);
        }
    }
}

// Keystream of 64 blocks from counter c on, as 8 registers of 8 blocks.
VANTREL_VBMI void keystream64(const SlicedSboxes& sb, const BF_LONG* p, uint64_t c, __m512i (&v)[8]) {
    const __m512i iota = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) v[k] = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(c + 8 * k)), iota);
    shuffleBytes(v);
    transposeWords(v);
    // Byte 0 of the block is the top byte of the left half.
    Half l = {v[3], v[2], v[1], v[0]}, r = {v[7], v[6], v[5], v[4]};
#pragma GCC unroll 8
    for (int b = 0; b < 4; ++b) l[b] = _mm512_xor_si512(l[b], _mm512_set1_epi8(static_cast<char>(p[0] >> (8 * b))));
#pragma GCC unroll 8
    for (int i = 1; i <= BF_ROUNDS; i += 2) {
        round(sb, l, p[i], r);
        round(sb, r, p[i + 1], l);
    }
#pragma GCC unroll 8
    for (int b = 0; b < 4; ++b) {
        r[b] = _mm512_xor_si512(r[b], _mm512_set1_epi8(static_cast<char>(p[BF_ROUNDS + 1] >> (8 * b))));
    }
    // The halves swap at the end: r comes first.
    v[0] = r[3], v[1] = r[2], v[2] = r[1], v[3] = r[0];
    v[4] = l[3], v[5] = l[2], v[6] = l[1], v[7] = l[0];
    transposeWords(v);
    shuffleBytes(v);
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void blowfishSliceSboxes(const BF_KEY& key, uint8_t* out) {
    SlicedSboxes sb;
    sliceSboxes(key, sb);
    std::memcpy(out, &sb, sizeof sb);
    crypto::wipe(&sb, sizeof sb);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t blowfishCtrAvx512Vbmi(const BF_KEY& key,
                                                                                         const uint8_t* sliced,
                                                                                         uint64_t c, const uint8_t* src,
                                                                                         uint8_t* dst, std::size_t n) {
    const SlicedSboxes& sb = *reinterpret_cast<const SlicedSboxes*>(sliced);
    for (std::size_t done = 0; done < n; done += 512, c += 64) {
        __m512i v[8];
        keystream64(sb, key.P, c, v);
        const std::size_t left = n - done;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const std::size_t at = done + 64 * static_cast<std::size_t>(k);
            if (left >= 512) {
                _mm512_storeu_si512(dst + at, _mm512_xor_si512(_mm512_loadu_si512(src + at), v[k]));
                continue;
            }
            const std::size_t here = at >= n ? 0 : n - at;
            const __mmask64 m = here >= 64 ? ~__mmask64{0} : (__mmask64{1} << here) - 1;
            _mm512_mask_storeu_epi8(dst + at, m, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, src + at), v[k]));
        }
    }
    return n;
}

}  // namespace vantrel::vpncore::internal

#endif
