/*
 * Makes salted PBKDF2-HMAC-SHA1 password hashes and splits stored "TAG[.SUB]:data" values into
 * their parts.
 */
#include "crypto/password_hash.h"

#include <cstring>

#include "crypto/stream_digest.h"
#include "crypto/wipe.h"

namespace vantrel::crypto {

std::optional<std::string> hashPassword(const char* password, utils::RandomSource& random) {
    if (!password) return std::nullopt;
    // The source's bytes are cut to 8. Fewer than 8 bytes fail instead of hashing with a short
    // salt.
    std::string salt = random.nextBytes();
    if (salt.size() < kPasswordSaltBytes) return std::nullopt;
    salt.resize(kPasswordSaltBytes);
    std::string key = pbkdf2HmacSha1(std::string_view(password, std::strlen(password)), salt, kPasswordHashIterations,
                                     kPasswordKeyBytes);
    if (key.size() != kPasswordKeyBytes) return std::nullopt;
    std::string text = "SHA:" + toHex(salt) + toHex(key);
    // The raw key is wiped once its hex copy is in the text.
    wipe(key);
    return text;
}

std::optional<std::string> hashPassword(const char* password) {
    return hashPassword(password, utils::processRandomSource());
}

bool parseTaggedValue(std::string_view text, std::string& method, std::string& subMethod, std::string& data) {
    method.clear();
    subMethod.clear();
    data.clear();
    if (text.empty()) return true;
    if (text.size() > 3) {
        // "ABC.DEF:xyz" gives ABC, DEF and "xyz", and "ABC:xyz" gives ABC and "xyz". "ABC.DE:x"
        // matches neither form and is treated as plain.
        if (text[3] == '.' && text.size() > 7 && text[7] == ':') {
            method = text.substr(0, 3);
            subMethod = text.substr(4, 3);
            data = text.substr(8);
            return true;
        }
        if (text[3] == ':') {
            method = text.substr(0, 3);
            data = text.substr(4);
            return true;
        }
    }
    method = "NUL";
    data = text;
    return true;
}

}  // namespace vantrel::crypto
