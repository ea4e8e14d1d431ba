/*
 * Wraps the cellbase secret codec with a scramble key read from the registry, so stored secrets
 * can be encoded and decoded. One shared instance is built on first use from the VPN
 * configuration's registry. Encrypting prefixes the clear text with a tag before encoding, and
 * decrypting strips that tag again.
 */
#include "vpncmgr/encrypter.h"

#include "cellbase/scramble_setting.h"
#include "crypto/wipe.h"
#include "platform/registry.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpncmgr {
namespace {

constexpr std::string_view kClearTag = "NUL:";
constexpr std::string_view kTarget = "D3S:";

cellbase::SecretSettings settingsFrom(platform::Registry& registry) {
    cellbase::SecretSettings settings;
    const crypto::Wiped<std::string> text(cellbase::scrambleKeySetting(registry));
    settings.setScrambleKey(text.get());
    return settings;
}

}  // namespace

Encrypter& Encrypter::instance() {
    static Encrypter encrypter(VpnConfig::registry());
    return encrypter;
}

Encrypter::Encrypter(const cellbase::SecretSettings& settings) : settings_(settings) {}

Encrypter::Encrypter(platform::Registry& registry) : settings_(settingsFrom(registry)) {}

Encrypter::~Encrypter() = default;

std::string Encrypter::decrypt(std::string_view stored) const {
    bool reversible = false;
    crypto::Wiped<std::string> out;
    // A failed decode yields an empty string, which cannot be told apart from an empty secret.
    if (!cellbase::cellbase_decode_secret(stored, reversible, out.get(), settings_.scrambleKey())) return {};
    if (out.get().starts_with(kClearTag)) return out.get().substr(kClearTag.size());
    // Decoded text without the tag is returned unchanged.
    return out.get();
}

std::string Encrypter::encrypt(std::string_view clear) const {
    crypto::Wiped<std::string> tagged;
    // Text that already carries the tag is not tagged twice, so "NUL:x" and "x" encode the same.
    if (!clear.starts_with(kClearTag)) tagged.get() = kClearTag;
    tagged.get() += clear;
    std::string out;
    if (!cellbase::cellbase_encode_secret(out, settings_.getPasswordMethod(), settings_.scrambleKey(), kTarget,
                                          tagged.get())) {
        return {};
    }
    return out;
}

}  // namespace vantrel::vpncmgr
