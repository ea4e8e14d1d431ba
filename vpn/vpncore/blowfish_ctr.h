#pragma once

#include <openssl/blowfish.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::vpncore {

// 8-byte counter block, incremented as a 64-bit little-endian number.
using CtrBlock = std::array<uint8_t, 8>;

// Counter-mode transform over a key schedule built by BF_set_key. XORs
// `in` with E(C), E(C+1), ... into `out` (out.size() >= in.size(); the two
// must not overlap partially). Advances `counter` by in.size() / 8 + 1
// blocks: the last step is taken even when it has no bytes left to cover,
// because the peer's counter arithmetic counts it too.
//
// `Ways` counter blocks go through the Blowfish rounds interleaved, so that
// the S-box lookups of independent blocks overlap. Every width gives the
// same bytes as BF_encrypt per block; instantiated for 1, 2, 4 and 8.
template <int Ways>
void blowfishCtrInterleaved(const BF_KEY& key, CtrBlock& counter, std::span<const uint8_t> in, std::span<uint8_t> out);

// The width the data path uses (the fastest in bench/data_path).
inline constexpr int kBlowfishCtrWays = 8;

inline void blowfishCtr(const BF_KEY& key, CtrBlock& counter, std::span<const uint8_t> in, std::span<uint8_t> out) {
    blowfishCtrInterleaved<kBlowfishCtrWays>(key, counter, in, out);
}

}  // namespace vantrel::vpncore
