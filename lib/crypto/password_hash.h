#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/random_source.h"

namespace vantrel::crypto {

// Salt length, work factor and key length of the password hash.
inline constexpr std::size_t kPasswordSaltBytes = 8;
inline constexpr int kPasswordHashIterations = 10000;
inline constexpr std::size_t kPasswordKeyBytes = 20;

// The salted one-way hash of `password` (up to its terminating zero):
// "SHA:", 16 lower-case hex digits of an 8-byte salt taken from `random`, 40
// of the PBKDF2-HMAC-SHA1 key (10000 rounds): 60 characters. nullopt for a
// null password or when the source gives no salt, never an unsalted hash.
std::optional<std::string> hashPassword(const char* password, utils::RandomSource& random);
std::optional<std::string> hashPassword(const char* password);

// Splits a stored value "TAG[.SUB]:data". Texts of 1 to 3 characters and any
// text not of that form are plain: method "NUL", the whole text as data; an
// empty text leaves all three empty. Always true.
bool parseTaggedValue(std::string_view text, std::string& method, std::string& subMethod, std::string& data);

}  // namespace vantrel::crypto
