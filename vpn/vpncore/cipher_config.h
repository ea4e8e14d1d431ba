#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantrel::vpncore {

// The data-channel key record as it travels in the control frames and as
// configureCipher takes it: [key length][salt length][key][salt]. Generated
// records always have a 16-byte Blowfish key and an 8-byte counter salt.
// Holds a key: wipe copies with crypto::wipe.
struct CipherConfig {
    static constexpr std::size_t kKeyLength = 16;
    static constexpr std::size_t kSaltLength = 8;

    uint8_t keyLength = kKeyLength;
    uint8_t saltLength = kSaltLength;
    std::array<uint8_t, kKeyLength> key{};
    std::array<uint8_t, kSaltLength> salt{};
};

// The record is sent and received as these bytes exactly, no padding.
inline constexpr std::size_t kCipherConfigSize = 26;
static_assert(sizeof(CipherConfig) == kCipherConfigSize);

}  // namespace vantrel::vpncore
