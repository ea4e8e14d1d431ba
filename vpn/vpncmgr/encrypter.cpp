#include "vpncmgr/encrypter.h"

#include <openssl/crypto.h>

#include "cellbase/scramble_setting.h"
#include "platform/registry.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpncmgr {
namespace {

constexpr std::string_view kClearTag = "NUL:";
constexpr std::string_view kTarget = "D3S:";

// Wipes a text holding a password when it goes.
struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

cellbase::SecretSettings settingsFrom(platform::Registry& registry) {
    cellbase::SecretSettings settings;
    Wiped text{cellbase::scrambleKeySetting(registry)};
    settings.setScrambleKey(text.text);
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
    Wiped out;
    if (!cellbase::cellbase_decode_secret(stored, reversible, out.text, settings_.scrambleKey())) return {};
    if (out.text.starts_with(kClearTag)) return out.text.substr(kClearTag.size());
    return out.text;
}

std::string Encrypter::encrypt(std::string_view clear) const {
    Wiped tagged;
    if (!clear.starts_with(kClearTag)) tagged.text = kClearTag;
    tagged.text += clear;
    std::string out;
    if (!cellbase::cellbase_encode_secret(out, settings_.getPasswordMethod(), settings_.scrambleKey(), kTarget,
                                          tagged.text)) {
        return {};
    }
    return out;
}

}  // namespace vantrel::vpncmgr
