/*
 * Generates RSA keys through OpenSSL's EVP interface and writes them as unencrypted PEM. The
 * Crypto base constructor loads OpenSSL's error strings for each wrapper.
 */
#include "crypto/key.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "crypto/ssl_err_handler.h"

namespace vantrel::crypto {

Crypto::Crypto() {
    // Loads the error strings once per process; later calls return at once.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

bool Key::generateRsa(int bits, uint32_t exponent) {
    // The key is cleared first, so any failure below leaves no key.
    key_.reset();
    if (bits < kMinBits) bits = kMinBits;
    // Even or too-small exponents fall back to the minimum: 65538 and 3 both become 65537.
    if (exponent < kMinExponent || exponent % 2 == 0) exponent = kMinExponent;

    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    BignumPtr e(BN_new());
    EVP_PKEY* raw = nullptr;
    // The chain stops at the first failing step. ctx and e are freed on every path, and raw is set
    // only by a successful generate.
    if (!ctx || !e || !BN_set_word(e.get(), exponent) || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
        SslErrHandler::saveErrors();
        return false;
    }
    key_.reset(raw);
    return true;
}

bool Key::write(BIO* bio) const {
    if (!key_ || !bio) return false;
    // With a null cipher and password, the key is written unencrypted.
    if (PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) return true;
    SslErrHandler::saveErrors();
    return false;
}

}  // namespace vantrel::crypto
