#pragma once

#include <openssl/blowfish.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::vpncore {

// 8-byte counter block, incremented as a 64-bit little-endian number.
using CtrBlock = std::array<uint8_t, 8>;

// A Blowfish key for the counter-mode transform: BF_set_key's schedule and
// what the vector kernels derive from it once (the S-boxes split into byte
// tables). Wiped on destruction.
class BlowfishCtrKey {
public:
    BlowfishCtrKey() = default;
    explicit BlowfishCtrKey(const BF_KEY& schedule) { set(schedule); }
    ~BlowfishCtrKey();
    BlowfishCtrKey(const BlowfishCtrKey&) = default;
    BlowfishCtrKey& operator=(const BlowfishCtrKey&) = default;

    // The raw key bytes, as BF_set_key takes them (1 to 72 bytes).
    void set(std::span<const uint8_t> raw);
    void set(const BF_KEY& schedule);

    const BF_KEY& schedule() const { return schedule_; }
    const uint8_t* slicedSboxes() const { return sliced_.data(); }

private:
    BF_KEY schedule_{};
    // [S-box][byte of the word][entry]; filled only where the CPU runs the
    // byte-sliced kernel.
    alignas(64) std::array<uint8_t, 4 * 4 * 256> sliced_{};
};

// Counter-mode transform. XORs `in` with E(C), E(C+1), ... into `out`
// (out.size() >= in.size(); the two must not overlap partially). Advances
// `counter` by in.size() / 8 + 1 blocks: the last step is taken even when it
// has no bytes left to cover, because the peer's counter arithmetic counts it
// too. The counter wraps modulo 2^64.
//
// Picks the fastest implementation this CPU runs for the length.
void blowfishCtr(const BlowfishCtrKey& key, CtrBlock& counter, std::span<const uint8_t> in, std::span<uint8_t> out);

// The implementations blowfishCtr chooses from. All give the same bytes.
enum class BlowfishCtrImpl : uint8_t {
    kScalar,        // 8 blocks interleaved in general-purpose registers; any CPU
    kAvx2Gather,    // 8 blocks, one per 32-bit lane, S-boxes read by vpgatherdd
    kAvx512Gather,  // 16 blocks in zmm lanes, S-boxes read by vpgatherdd
    kAvx512Vbmi,    // 64 blocks byte-sliced, S-boxes looked up in registers by vpermi2b
    kAvx512Perm,    // 16 blocks in zmm lanes, S-boxes looked up by vpermi2d and blends
};
inline constexpr BlowfishCtrImpl kBlowfishCtrImpls[] = {BlowfishCtrImpl::kScalar, BlowfishCtrImpl::kAvx2Gather,
                                                        BlowfishCtrImpl::kAvx512Gather, BlowfishCtrImpl::kAvx512Vbmi,
                                                        BlowfishCtrImpl::kAvx512Perm};

const char* blowfishCtrImplName(BlowfishCtrImpl impl);

// Whether this CPU (and this build) runs `impl`.
bool blowfishCtrImplSupported(BlowfishCtrImpl impl);

// blowfishCtr with a given implementation, for tests and benchmarks. `impl`
// must be supported.
void blowfishCtrWith(BlowfishCtrImpl impl, const BlowfishCtrKey& key, CtrBlock& counter, std::span<const uint8_t> in,
                     std::span<uint8_t> out);

// The scalar transform with `Ways` counter blocks interleaved through the
// rounds, so that the S-box lookups of independent blocks overlap; for the
// benchmark of widths. Instantiated for 1, 2, 4, 6 and 8.
template <int Ways>
void blowfishCtrInterleaved(const BF_KEY& key, CtrBlock& counter, std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace vantrel::vpncore
