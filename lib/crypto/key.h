#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "crypto/openssl_ptr.h"

namespace vantrel::crypto {

// Base of the OpenSSL wrappers; constructing one makes sure OpenSSL's error
// strings are loaded.
class Crypto {
public:
    Crypto();
    virtual ~Crypto() = default;
};

// Something that writes itself as PEM.
class WritableEntity {
public:
    virtual ~WritableEntity() = default;
    // True when the whole PEM text went into `bio`.
    virtual bool write(BIO* bio) const = 0;
};

// An RSA private key (with its public half).
class Key : public Crypto, public WritableEntity {
public:
    // Smallest modulus and exponent generated, whatever a caller asks for.
    static constexpr int kMinBits = 2048;
    static constexpr uint32_t kMinExponent = 65537;

    Key() = default;
    Key(Key&&) = default;
    Key& operator=(Key&&) = default;

    // Replaces the key with a new RSA key of at least kMinBits bits and an
    // odd public exponent of at least kMinExponent. False (and no key) on
    // failure, with the OpenSSL errors kept in SslErrHandler.
    bool generateRsa(int bits, uint32_t exponent);

    // Unencrypted PEM (PKCS #8).
    bool write(BIO* bio) const override;

    EVP_PKEY* get() const { return key_.get(); }
    // Takes ownership of `key` (may be null).
    void reset(EVP_PKEY* key = nullptr) { key_.reset(key); }

private:
    EvpPkeyPtr key_;
};

}  // namespace vantrel::crypto
