#pragma once

// Blowfish in counter mode as the wire defines it, one OpenSSL
// BF_ecb_encrypt per step: the reference the tests hold our cipher and
// hand-built packets to. For tests only.

#include <openssl/blowfish.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::vpncore::testing {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the reference is OpenSSL's own Blowfish

inline BF_KEY makeBlowfishKey(const std::vector<uint8_t>& key) {
    BF_KEY k;
    BF_set_key(&k, static_cast<int>(key.size()), key.data());
    return k;
}

// Transforms `count` bytes with the counter block `c` (a 64-bit
// little-endian number), which advances by count / 8 + 1.
inline void referenceCtr(const BF_KEY& key, std::array<uint8_t, 8>& c, const uint8_t* in, uint8_t* out,
                         std::size_t count) {
    for (std::size_t round = 0; round < count / 8 + 1; ++round) {
        uint8_t e[8];
        BF_ecb_encrypt(c.data(), e, &key, BF_ENCRYPT);
        for (std::size_t i = 0; i < 8 && round * 8 + i < count; ++i) out[round * 8 + i] = in[round * 8 + i] ^ e[i];
        for (uint8_t& b : c)
            if (++b != 0) break;
    }
}

#pragma GCC diagnostic pop

}  // namespace vantrel::vpncore::testing
