#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crypto/key.h"

namespace vantrel::crypto {

// What a self-signed certificate is made of.
struct CertificateRequest {
    // X509_set_version's value: 2 is X.509 v3. 3 (v3 by its name) counts as 2.
    int32_t version = 2;
    // 0 or negative: a random 63-bit serial number.
    int32_t serialNumber = 0;
    // Seconds from the moment of creation. When the end is not after the
    // start, the certificate is valid for kDefaultValiditySeconds.
    int32_t notBeforeOffset = 0;
    int32_t notAfterOffset = 0;
    // Raised to Key::kMinBits and Key::kMinExponent when smaller.
    int32_t keyBits = Key::kMinBits;
    uint32_t publicExponent = Key::kMinExponent;
    // Subject entries in order: OpenSSL short or long field name ("C", "O",
    // "OU", "CN" ...) and a UTF-8 value.
    std::vector<std::pair<std::string, std::string>> nameEntries;
};

// An X.509 certificate; after createSelfSigned it also holds its key pair.
class Certificate : public Crypto, public WritableEntity {
public:
    // Ten years.
    static constexpr int32_t kDefaultValiditySeconds = 3650 * 24 * 3600;

    Certificate() = default;
    Certificate(Certificate&&) = default;
    Certificate& operator=(Certificate&&) = default;

    // A new RSA key pair and a certificate for it signed by itself with
    // SHA-256, without extensions. False on failure (errors in SslErrHandler).
    bool createSelfSigned(const CertificateRequest& request);

    // PEM of the certificate; key().write() writes the private key.
    bool write(BIO* bio) const override;

    // SHA-1 of the certificate as 20 lowercase hex pairs joined by ":"
    // (59 characters). False, leaving `out` alone, without a certificate
    // or when the digest fails.
    bool fingerprint(std::string& out) const;

    X509* get() const { return cert_.get(); }
    // Takes ownership of `cert` (may be null).
    void reset(X509* cert = nullptr) { cert_.reset(cert); }
    const Key& key() const { return key_; }

private:
    Key key_;
    X509Ptr cert_;
};

}  // namespace vantrel::crypto
