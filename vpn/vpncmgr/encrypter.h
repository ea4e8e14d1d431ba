#pragma once

#include <string>
#include <string_view>

#include "cellbase/secret_value.h"

namespace vantrel::platform {
class Registry;
}

namespace vantrel::vpncmgr {

// Scrambles and unscrambles the passwords of the configuration files through
// the secret-value encoder ("D3S:" and hex), under the scramble key made
// from the installation's scramble text (one setting shared by the service,
// the tray program and the helper).
class Encrypter {
public:
    // The process's scrambler, built on first use from the scramble text of
    // VpnConfig's registry; destroyed at exit.
    static Encrypter& instance();

    // Scramble key and password method of `settings`.
    explicit Encrypter(const cellbase::SecretSettings& settings);
    // The scramble text of `registry` (its default when unset) and "D3S".
    explicit Encrypter(platform::Registry& registry);
    virtual ~Encrypter();
    Encrypter(const Encrypter&) = delete;
    Encrypter& operator=(const Encrypter&) = delete;

    // The clear text of a stored value. A value that cannot be reversed
    // comes back as stored (its method tag included); an empty value is an
    // empty text.
    std::string decrypt(std::string_view stored) const;
    // The stored form ("D3S:" and hex) of a clear text; a leading "NUL:" is
    // taken as the clear-text tag. Empty when the encoder fails.
    std::string encrypt(std::string_view clear) const;

private:
    cellbase::SecretSettings settings_;
};

}  // namespace vantrel::vpncmgr
