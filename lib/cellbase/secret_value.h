#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/random_source.h"

namespace vantrel::cellbase {

// Stored secret values: "TAG[.TGT]:payload" with the method tags
//   "NUL" clear text             "SHA" salted one-way hash
//   "D3S" triple DES (default)   "DE3" single DES ("DES" read as "DE3")
//   "MD5", "XOR" read only       "XXX" keep the old value (never stored)
// The reversible methods cipher under a key derived from the 24-byte
// scramble key.

inline constexpr std::size_t kScrambleKeyBytes = 24;
using ScrambleKey = std::array<uint8_t, kScrambleKeyBytes>;

// The scramble key made from a scramble text (see secret_value.cpp for the
// byte order). An empty text gives the all-zero key.
ScrambleKey scrambleKeyFromText(std::string_view text);

// Cipher key of the reversible methods: all zero when the first byte of
// `scrambleKey` is zero (no key set); otherwise each byte's low seven bits
// with the top bit chosen for odd parity. A key shorter than 24 bytes counts
// as zero-filled.
ScrambleKey deriveCipherKey(std::span<const uint8_t> scrambleKey);

// One of "DE3", "NUL", "SHA", "MD5", "XOR", "D3S" exactly.
bool isKnownMethod(std::string_view tag);

// Rewrites `newValue` (a secret value or plain text) into a stored value in
// `out`. The method is, in order: the new value's target, the old value's
// target, the old value's method, `method`; so a cell keeps its method. A new
// value tagged "XXX" re-encodes the old value. False when the method cannot
// be produced ("XXX", unknown, a cipher failure, no random bytes) or there is
// nothing to re-encode; `out` then means nothing. Random parts (the "D3S"
// prefix, the "SHA" salt) come from `random`.
bool cellbase_encode_secret(std::string& out, std::string_view method, std::span<const uint8_t> key,
                            std::string_view oldValue, std::string_view newValue, utils::RandomSource& random);
// The same with the process's random source.
bool cellbase_encode_secret(std::string& out, std::string_view method, std::span<const uint8_t> key,
                            std::string_view oldValue, std::string_view newValue);

// Decodes a stored value: for a reversible method (or plain text, or an empty
// value) `out` is "NUL:" and the clear text and `reversible` is true;
// otherwise `out` is the method, ":" and the payload as stored (target
// dropped) and `reversible` is false. Always true.
bool cellbase_decode_secret(std::string_view value, bool& reversible, std::string& out, std::span<const uint8_t> key);

// The scramble key and password method a database holds.
class SecretSettings {
public:
    // Replaces the key with scrambleKeyFromText(text).
    void setScrambleKey(std::string_view text);
    const ScrambleKey& scrambleKey() const { return key_; }

    // Accepts only the tags of isKnownMethod ("DES" is refused); false keeps
    // the old method.
    bool setPasswordMethod(std::string_view tag);
    const std::string& getPasswordMethod() const { return method_; }

private:
    ScrambleKey key_{};
    std::string method_ = "D3S";
};

}  // namespace vantrel::cellbase
