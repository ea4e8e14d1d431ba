#pragma once

// Vector kernels of the counter-mode transform (blowfish_ctr_x86.cpp), for
// blowfish_ctr.cpp only. Each encrypts the blocks c, c+1, ... over the first
// bytes of `src` into `dst` and returns how many bytes it covered (a whole
// number of its groups; the caller does the rest). Callers check the CPU.

#include <openssl/blowfish.h>

#include <cstddef>
#include <cstdint>

namespace vantrel::vpncore::internal {

#if defined(__x86_64__)
#define VANTREL_BLOWFISH_X86 1
std::size_t blowfishCtrAvx2Gather(const BF_KEY& key, uint64_t c, const uint8_t* src, uint8_t* dst, std::size_t n);
std::size_t blowfishCtrAvx512Gather(const BF_KEY& key, uint64_t c, const uint8_t* src, uint8_t* dst, std::size_t n);
std::size_t blowfishCtrAvx512Perm(const BF_KEY& key, uint64_t c, const uint8_t* src, uint8_t* dst, std::size_t n);
// Splits the S-boxes into the byte tables blowfishCtrAvx512Vbmi reads
// (4 KB at `out`).
void blowfishSliceSboxes(const BF_KEY& key, uint8_t* out);
// Covers all `n` bytes (the last group is masked). `sliced`: from
// blowfishSliceSboxes.
std::size_t blowfishCtrAvx512Vbmi(const BF_KEY& key, const uint8_t* sliced, uint64_t c, const uint8_t* src,
                                  uint8_t* dst, std::size_t n);
#endif

}  // namespace vantrel::vpncore::internal
