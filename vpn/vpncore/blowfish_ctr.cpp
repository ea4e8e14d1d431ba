#include "vpncore/blowfish_ctr.h"

#include <cstring>

#include "crypto/wipe.h"
#include "vpncore/blowfish_ctr_kernels.h"

namespace vantrel::vpncore {
namespace {

static_assert(sizeof(BF_LONG) == 4, "the schedule is read as 32-bit words");

inline uint64_t loadLe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // x86 and arm64 hosts are little-endian
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "counter arithmetic assumes a little-endian host");

// Widened to 64 bits first, so that all four lookups address off one base
// register with a constant displacement (a 32-bit index sum would need an
// add of its own each time), and the third byte comes from a high-byte
// register (movzbl %ch).
inline uint32_t feistel(const BF_LONG* s, uint32_t word) {
    const uint64_t x = word;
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
    uint64_t stream = __builtin_bswap32(l) | uint64_t{__builtin_bswap32(r)} << 32;
    if (n == 8) {
        uint64_t v;
        std::memcpy(&v, in, 8);
        v ^= stream;
        std::memcpy(out, &v, 8);
        return;
    }
    for (std::size_t i = 0; i < n; ++i, stream >>= 8) out[i] = in[i] ^ static_cast<uint8_t>(stream);
}

// Runs groups of `Ways` blocks. The rest (fewer than `Ways` blocks, the last
// one maybe short) is one more group when it fills more than half of it (a
// group costs about the same filled or not), else goes to half the width.
template <int Ways>
void transform(const BF_KEY& key, uint64_t c, const uint8_t* src, uint8_t* dst, std::size_t left) {
    constexpr std::size_t kGroup = 8 * static_cast<std::size_t>(Ways);
    uint32_t l[Ways], r[Ways];
    for (; left >= kGroup; c += Ways, src += kGroup, dst += kGroup, left -= kGroup) {
        for (int i = 0; i < Ways; ++i) splitCounter(c + static_cast<uint64_t>(i), l[i], r[i]);
        encryptBlocks<Ways>(key, l, r);
        for (int i = 0; i < Ways; ++i) xorBlock(src + 8 * i, dst + 8 * i, 8, l[i], r[i]);
    }
    if (left == 0) return;
    const std::size_t blocks = (left + 7) / 8;
    if constexpr (Ways > 1) {
        if (blocks <= Ways / 2) return transform<Ways / 2>(key, c, src, dst, left);
    }
    for (int i = 0; i < Ways; ++i) splitCounter(c + static_cast<uint64_t>(i), l[i], r[i]);
    encryptBlocks<Ways>(key, l, r);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t n = left - 8 * i < 8 ? left - 8 * i : 8;
        xorBlock(src + 8 * i, dst + 8 * i, n, l[i], r[i]);
    }
}

// The scalar width: the fastest in bench/data_path (ctr_interleaved), though
// 16 halves and the pointers do not all fit x86-64's registers.
constexpr int kScalarWays = 8;

// Bytes below which the byte-sliced kernel's last group is left to the
// scalar code (the break-even in bench/data_path, ctr_impl).
constexpr std::size_t kVbmiShortestGroup = 176;

struct CpuFeatures {
    bool avx2 = false;
    bool avx512 = false;  // F and BW
    bool avx512Vbmi = false;
};

CpuFeatures detect() {
    CpuFeatures f;
#if defined(VANTREL_BLOWFISH_X86)
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2");
    f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    f.avx512Vbmi = f.avx512 && __builtin_cpu_supports("avx512vbmi");
#endif
    return f;
}

const CpuFeatures& cpu() {
    static const CpuFeatures features = detect();
    return features;
}

// Vector kernel (if any) over the leading groups, the scalar transform over
// the rest; the counter moves as the scalar transform alone would move it.
void run(BlowfishCtrImpl impl, const BlowfishCtrKey& ctrKey, CtrBlock& counter, std::span<const uint8_t> in,
         std::span<uint8_t> out) {
    const BF_KEY& key = ctrKey.schedule();
    const uint8_t* src = in.data();
    uint8_t* dst = out.data();
    const std::size_t n = in.size();
    const uint64_t c = loadLe64(counter.data());
    std::size_t done = 0;
#if defined(VANTREL_BLOWFISH_X86)
    switch (impl) {
        case BlowfishCtrImpl::kScalar: break;
        case BlowfishCtrImpl::kAvx2Gather: done = internal::blowfishCtrAvx2Gather(key, c, src, dst, n); break;
        case BlowfishCtrImpl::kAvx512Gather: done = internal::blowfishCtrAvx512Gather(key, c, src, dst, n); break;
        case BlowfishCtrImpl::kAvx512Perm: done = internal::blowfishCtrAvx512Perm(key, c, src, dst, n); break;
        case BlowfishCtrImpl::kAvx512Vbmi: {
            // A group costs the same however few of its 64 blocks are used:
            // a short last group is cheaper in scalar code.
            const std::size_t vector = n % 512 < kVbmiShortestGroup ? n - n % 512 : n;
            done = internal::blowfishCtrAvx512Vbmi(key, ctrKey.slicedSboxes(), c, src, dst, vector);
            break;
        }
    }
#else
    (void)impl;
#endif
    if (done < n) transform<kScalarWays>(key, c + done / 8, src + done, dst + done, n - done);
    const uint64_t next = c + n / 8 + 1;
    std::memcpy(counter.data(), &next, 8);
}

}  // namespace

const char* blowfishCtrImplName(BlowfishCtrImpl impl) {
    switch (impl) {
        case BlowfishCtrImpl::kScalar: return "scalar";
        case BlowfishCtrImpl::kAvx2Gather: return "avx2_gather";
        case BlowfishCtrImpl::kAvx512Gather: return "avx512_gather";
        case BlowfishCtrImpl::kAvx512Vbmi: return "avx512_vbmi";
        case BlowfishCtrImpl::kAvx512Perm: return "avx512_perm";
    }
    return "?";
}

bool blowfishCtrImplSupported(BlowfishCtrImpl impl) {
    switch (impl) {
        case BlowfishCtrImpl::kScalar: return true;
        case BlowfishCtrImpl::kAvx2Gather: return cpu().avx2;
        case BlowfishCtrImpl::kAvx512Gather: return cpu().avx512;
        case BlowfishCtrImpl::kAvx512Vbmi: return cpu().avx512Vbmi;
        case BlowfishCtrImpl::kAvx512Perm: return cpu().avx512;
    }
    return false;
}

BlowfishCtrKey::~BlowfishCtrKey() {
    crypto::wipe(&schedule_, sizeof schedule_);
    crypto::wipe(sliced_);
}

void BlowfishCtrKey::set(std::span<const uint8_t> raw) {
    BF_KEY schedule;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Blowfish is what the server speaks; OpenSSL 3 keeps it only here and in
    // the legacy provider.
    BF_set_key(&schedule, static_cast<int>(raw.size()), raw.data());
#pragma GCC diagnostic pop
    set(schedule);
    crypto::wipe(&schedule, sizeof schedule);
}

void BlowfishCtrKey::set(const BF_KEY& schedule) {
    schedule_ = schedule;
#if defined(VANTREL_BLOWFISH_X86)
    if (cpu().avx512Vbmi) internal::blowfishSliceSboxes(schedule_, sliced_.data());
#endif
}

void blowfishCtrWith(BlowfishCtrImpl impl, const BlowfishCtrKey& key, CtrBlock& counter, std::span<const uint8_t> in,
                     std::span<uint8_t> out) {
    run(impl, key, counter, in, out);
}

void blowfishCtr(const BlowfishCtrKey& key, CtrBlock& counter, std::span<const uint8_t> in, std::span<uint8_t> out) {
    // The gathers and the vpermi2d lookups lose to the scalar code on the
    // CPUs measured so far (bench/data_path, ctr_impl); they stay selectable
    // for the benchmark, where other CPUs can be measured.
    static const BlowfishCtrImpl best = cpu().avx512Vbmi ? BlowfishCtrImpl::kAvx512Vbmi : BlowfishCtrImpl::kScalar;
    run(best, key, counter, in, out);
}

template <int Ways>
void blowfishCtrInterleaved(const BF_KEY& key, CtrBlock& counter, std::span<const uint8_t> in, std::span<uint8_t> out) {
    const uint64_t c = loadLe64(counter.data());
    transform<Ways>(key, c, in.data(), out.data(), in.size());
    const uint64_t next = c + in.size() / 8 + 1;
    std::memcpy(counter.data(), &next, 8);
}

template void blowfishCtrInterleaved<1>(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>);
template void blowfishCtrInterleaved<2>(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>);
template void blowfishCtrInterleaved<4>(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>);
template void blowfishCtrInterleaved<6>(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>);
template void blowfishCtrInterleaved<8>(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>);

}  // namespace vantrel::vpncore
