#include "cellbase/secret_value.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "crypto/password_hash.h"
#include "crypto/stream_crypto.h"
#include "crypto/stream_digest.h"
#include "crypto/wipe.h"
#include "utils/hex.h"

namespace vantrel::cellbase {
namespace {

constexpr int kCipherDes = 0;
constexpr int kCipherDes3 = 1;
constexpr int kModeEcb = 0;
constexpr std::size_t kD3sPrefix = 10;
constexpr std::size_t kDe3Block = 32;
constexpr std::size_t kDe3MaxCopy = 127;
// Mask of the read-only "XOR" values.
constexpr uint8_t kXorMask = 0x5A;

// Clear text that is wiped when it goes.
using Clear = crypto::Wiped<std::string>;

std::string hexDecode(std::string_view hex) {
    std::string bytes(hex.size() / 2, '\0');
    utils::hexDecode(hex.data(), hex.size(), reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

// One whole message through a cipher stream; nullopt on any failure.
std::optional<std::string> runCipher(int kind, std::span<const uint8_t> key, bool encrypt, bool padding,
                                     std::string_view input) {
    crypto::StreamCrypto s(kind, key, {}, kModeEcb, encrypt ? 1 : 0, padding);
    if (s.state() != crypto::StreamCrypto::kReady) return std::nullopt;
    s.write(input.data(), static_cast<std::streamsize>(input.size()));
    s.done();
    std::string out = s.takeOutput();
    if (s.state() != crypto::StreamCrypto::kDone) {
        crypto::wipe(out);
        return std::nullopt;
    }
    return out;
}

// Text up to its first zero byte, as C strings carry it.
std::string_view cText(std::string_view text) { return text.substr(0, std::min(text.find('\0'), text.size())); }

// The "DE3" block: the text (at most 31 characters), a zero byte, then
// filler where byte i is byte i - n plus one (n = text length + 1).
std::array<uint8_t, kDe3Block> de3Block(std::string_view text) {
    std::array<uint8_t, kDe3Block> block{};
    const std::size_t length = std::min(cText(text).size(), kDe3MaxCopy);
    const std::size_t n = std::min(length + 1, kDe3Block);
    std::memcpy(block.data(), text.data(), n - 1);
    block[n - 1] = 0;
    for (std::size_t i = n; i < kDe3Block; ++i) block[i] = static_cast<uint8_t>(block[i - n] + 1);
    return block;
}

// Enciphers `text` with `method` into `payload`; false when the method
// produces nothing or fails.
bool encryptSecret(std::string& payload, std::span<const uint8_t> key, std::string_view text, std::string_view method,
                   utils::RandomSource& random) {
    if (method == "NUL") {
        payload = text;
        return true;
    }
    if (method == "SHA") {
        Clear wiped{std::string(cText(text))};
        auto hash = crypto::hashPassword(wiped.get().c_str(), random);
        if (!hash) return false;
        payload = hash->substr(4);
        return true;
    }
    const ScrambleKey cipherKey = deriveCipherKey(key);
    if (method == "D3S") {
        const std::string prefix = crypto::randomHexString(random);
        if (prefix.size() != kD3sPrefix) return false;
        Clear plain(prefix + std::string(text));
        auto sealed = runCipher(kCipherDes3, cipherKey, true, true, plain.get());
        if (!sealed) return false;
        payload = crypto::toHex(*sealed);
        return true;
    }
    if (method == "DE3" || method == "DES") {
        auto block = de3Block(text);
        auto sealed = runCipher(kCipherDes, std::span(cipherKey).first(8), true, false,
                                std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
        crypto::wipe(block);
        if (!sealed || sealed->size() < kDe3Block) return false;
        payload = crypto::toHex(sealed->substr(0, kDe3Block));
        return true;
    }
    return false;
}

// Deciphers `payload` of `method` into `text`; false when the method is
// one-way or unknown or the payload does not decipher.
bool decryptSecret(std::string_view payload, std::span<const uint8_t> key, std::string& text, std::string_view method) {
    if (method == "NUL" || (method.empty() && payload.empty())) {
        text = payload;
        return true;
    }
    const ScrambleKey cipherKey = deriveCipherKey(key);
    if (method == "D3S") {
        if (payload.empty()) {
            text.clear();
            return true;
        }
        auto plain = runCipher(kCipherDes3, cipherKey, false, true, hexDecode(payload));
        if (!plain || plain->size() < kD3sPrefix) return false;
        text = plain->substr(kD3sPrefix);
        crypto::wipe(*plain);
        return true;
    }
    if (method == "DE3" || method == "DES") {
        // Whole blocks without a padding check, so that all 32 bytes come
        // back and texts of 24 to 31 characters stay whole.
        auto plain = runCipher(kCipherDes, std::span(cipherKey).first(8), false, false, hexDecode(payload));
        if (!plain) return false;
        text = cText(*plain);
        crypto::wipe(*plain);
        return true;
    }
    if (method == "XOR") {
        text = hexDecode(payload);
        for (char& c : text) c = static_cast<char>(static_cast<uint8_t>(c) ^ kXorMask);
        return true;
    }
    return false;
}

std::string composeSecretValue(bool keepTarget, std::string_view method, std::string_view target,
                               std::string_view payload) {
    std::string out(method);
    if (keepTarget && method != target) {
        out += '.';
        out += target;
    }
    out += ':';
    out += payload;
    return out;
}

}  // namespace

// The scramble text's first 24 characters c[0..23] (zero-filled) become the
// key k[0..23] as
//     k[i] = c[(7 * i) mod 23]   for i = 0..22,      k[23] = 0.
// 7 and 23 are coprime, so k[0..22] is c[0..22] shuffled; c[23] has no
// effect. k[0] is the text's first character, so the key is never all zero
// (which deriveCipherKey would make of a zero first byte) unless the text is
// empty. Every program that shares stored values must keep this order.
ScrambleKey scrambleKeyFromText(std::string_view text) {
    std::array<uint8_t, kScrambleKeyBytes> c{};
    const std::string_view chars = cText(text).substr(0, kScrambleKeyBytes);
    std::memcpy(c.data(), chars.data(), chars.size());
    ScrambleKey k{};
    for (std::size_t i = 0; i + 1 < kScrambleKeyBytes; ++i) k[i] = c[(7 * i) % (kScrambleKeyBytes - 1)];
    k[kScrambleKeyBytes - 1] = 0;
    crypto::wipe(c);
    return k;
}

ScrambleKey deriveCipherKey(std::span<const uint8_t> scrambleKey) {
    ScrambleKey key{};
    if (scrambleKey.empty() || scrambleKey[0] == 0) return key;
    for (std::size_t i = 0; i < kScrambleKeyBytes; ++i) {
        const uint8_t low = i < scrambleKey.size() ? static_cast<uint8_t>(scrambleKey[i] & 0x7F) : 0;
        key[i] = std::popcount(low) % 2 == 1 ? low : static_cast<uint8_t>(low | 0x80);
    }
    return key;
}

bool isKnownMethod(std::string_view tag) {
    return tag == "DE3" || tag == "NUL" || tag == "SHA" || tag == "MD5" || tag == "XOR" || tag == "D3S";
}

bool cellbase_encode_secret(std::string& out, std::string_view method, std::span<const uint8_t> key,
                            std::string_view oldValue, std::string_view newValue, utils::RandomSource& random) {
    out.clear();
    if (newValue.empty()) return true;
    std::string oldMethod, oldTarget, oldPayload, newMethod, newTarget, newPayload;
    crypto::parseTaggedValue(oldValue, oldMethod, oldTarget, oldPayload);
    crypto::parseTaggedValue(newValue, newMethod, newTarget, newPayload);
    Clear wipeNew(std::move(newPayload)), wipeOld(std::move(oldPayload));

    std::string target;
    bool keepTarget = false;
    if (!newTarget.empty()) {
        target = newTarget;
        keepTarget = true;
    } else if (!oldTarget.empty()) {
        target = oldTarget;
        keepTarget = true;
    } else if (!oldMethod.empty()) {
        target = oldMethod;
    } else {
        target = method;
    }
    if (target == "XXX") return false;
    if (target == "NUL" || target == "XOR") target = "DE3";
    if (target == "MD5" && newMethod != "MD5") target = "SHA";

    if (newMethod == target) {
        if (!isKnownMethod(target)) return false;
        out = target + ":" + wipeNew.get();
        return true;
    }

    std::string sourceMethod = newMethod;
    std::string* sourcePayload = &wipeNew.get();
    if (newMethod == "XXX") {
        if (oldMethod.empty() || target.empty()) return false;
        sourceMethod = oldMethod;
        sourcePayload = &wipeOld.get();
    }

    Clear plain;
    if (!decryptSecret(*sourcePayload, key, plain.get(), sourceMethod)) {
        out = composeSecretValue(keepTarget, sourceMethod, target, *sourcePayload);
        return true;
    }
    if (target == "DES") target = "DE3";
    std::string payload;
    const bool ok = encryptSecret(payload, key, plain.get(), target, random);
    crypto::wipe(plain.get());
    if (!ok) return false;
    out = target + ":" + payload;
    return true;
}

bool cellbase_encode_secret(std::string& out, std::string_view method, std::span<const uint8_t> key,
                            std::string_view oldValue, std::string_view newValue) {
    return cellbase_encode_secret(out, method, key, oldValue, newValue, utils::processRandomSource());
}

bool cellbase_decode_secret(std::string_view value, bool& reversible, std::string& out, std::span<const uint8_t> key) {
    std::string method, target, payload;
    crypto::parseTaggedValue(value, method, target, payload);
    Clear wipePayload(std::move(payload));
    Clear plain;
    reversible = decryptSecret(wipePayload.get(), key, plain.get(), method);
    out = reversible ? "NUL:" + plain.get() : method + ":" + wipePayload.get();
    return true;
}

void SecretSettings::setScrambleKey(std::string_view text) { key_ = scrambleKeyFromText(text); }

bool SecretSettings::setPasswordMethod(std::string_view tag) {
    if (!isKnownMethod(tag)) return false;
    method_ = tag;
    return true;
}

}  // namespace vantrel::cellbase
