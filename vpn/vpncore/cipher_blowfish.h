#pragma once

#include <openssl/blowfish.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "vpncore/blowfish_ctr.h"
#include "vpncore/cipher_algorithm.h"

namespace vantrel::vpncore {

// The body layout below: a length byte and the masked counter, then the
// frame from byte 10 on, padded with up to 7 bytes to the 8-byte block.
inline constexpr std::size_t kCipherBodyHeader = 9;
inline constexpr std::size_t kCipherInnerOffset = 10;
inline constexpr std::size_t kCipherMaxPadding = 7;

// Blowfish in counter mode over the data channel. Each packet body is
// [8][counter XOR salt][encrypted inner frame]; the inner frame starts at
// Ethernet frame byte 10 with the 16-bit length written over the last two
// source-MAC bytes and is padded with 0xFF to a multiple of 8 bytes.
// The send counter starts random and only ever advances. Instantiated for
// <16, 8> only; the key and salt are wiped on destruction.
template <std::size_t KeyLength, std::size_t SaltLength>
class CipherBlowfish final : public ICipherAlgorithm {
    static_assert(SaltLength == sizeof(CtrBlock), "the salt masks one counter block");

public:
    CipherBlowfish() = default;
    ~CipherBlowfish() override;
    CipherBlowfish(const CipherBlowfish&) = delete;
    CipherBlowfish& operator=(const CipherBlowfish&) = delete;

    bool configure(std::span<const uint8_t> record) override;
    bool decrypt(std::span<const uint8_t> body, std::span<uint8_t> frame, std::size_t& frameLength) const override;
    bool encrypt(std::span<uint8_t> frame, std::size_t frameLength, std::span<uint8_t> out,
                 std::size_t& outLength) override;
    CtrBlock claimCounter(std::size_t frameLength) override;
    bool encryptAt(const CtrBlock& counter, std::span<uint8_t> frame, std::size_t frameLength, std::span<uint8_t> out,
                   std::size_t& outLength) const override;

private:
    CtrBlock counter_{};
    CtrBlock salt_{};
    BlowfishCtrKey key_;
    bool configured_ = false;
};

using DataCipher = CipherBlowfish<16, 8>;

}  // namespace vantrel::vpncore
