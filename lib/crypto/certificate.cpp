/*
 * Builds a self-signed RSA certificate from a CertificateRequest, writes it as PEM and gives its
 * SHA-1 fingerprint. createSelfSigned works on a local certificate and key and moves them into the
 * members only after the signature succeeds. Each failing OpenSSL step reports through fail(),
 * which keeps the error queue in SslErrHandler.
 */
#include "crypto/certificate.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/ssl_err_handler.h"
#include "utils/hex.h"

namespace vantrel::crypto {
namespace {

// BN_rand with 63 bits gives a value below 2^63, so it fits a positive signed 64-bit integer.
constexpr int kSerialBits = 63;  // a positive 64-bit integer

bool setRandomSerial(X509* cert) {
    BignumPtr bn(BN_new());
    if (!bn) return false;
    // A zero draw is made again, so the serial is always at least 1.
    do {
        if (!BN_rand(bn.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) return false;
    } while (BN_is_zero(bn.get()));
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool fail() {
    SslErrHandler::saveErrors();
    return false;
}

}  // namespace

bool Certificate::createSelfSigned(const CertificateRequest& request) {
    // Nothing half-built stays behind after a failure.
    cert_.reset();
    key_.reset();
    X509Ptr cert(X509_new());
    Key key;
    if (!cert) return fail();
    X509* x = cert.get();

    // OpenSSL 3 refuses versions above v3's value 2.
    const long version = request.version < 0 ? 0 : request.version > 2 ? 2 : request.version;
    if (!X509_set_version(x, version)) return fail();
    if (request.serialNumber > 0 ? !ASN1_INTEGER_set(X509_get_serialNumber(x), request.serialNumber)
                                 : !setRandomSerial(x))
        return fail();
    // The sum is widened to long so it cannot overflow int32. The defaults of 0 and 0 give
    // notAfter = 315360000 seconds from now, while -60 and 3600 give a 3660-second span.
    const long notAfter = request.notAfterOffset > request.notBeforeOffset
                              ? request.notAfterOffset
                              : static_cast<long>(request.notBeforeOffset) + kDefaultValiditySeconds;
    if (!X509_gmtime_adj(X509_getm_notBefore(x), request.notBeforeOffset) ||
        !X509_gmtime_adj(X509_getm_notAfter(x), notAfter))
        return fail();

    // No fail() call here, because generateRsa has already kept its errors.
    if (!key.generateRsa(request.keyBits, request.publicExponent)) return false;
    if (!X509_set_pubkey(x, key.get())) return fail();

    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& [field, value] : request.nameEntries) {
        // A length of -1 takes the value up to its zero byte. Location -1 with set 0 appends each
        // entry as its own name component.
        if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
            return fail();
    }
    // Making the issuer equal to the subject is what makes the certificate self-signed.
    if (!X509_set_issuer_name(x, name)) return fail();
    if (!X509_sign(x, key.get(), EVP_sha256())) return fail();
    cert_ = std::move(cert);
    key_ = std::move(key);
    return true;
}

bool Certificate::write(BIO* bio) const {
    if (!cert_ || !bio) return false;
    if (PEM_write_bio_X509(bio, cert_.get()) == 1) return true;
    return fail();
}

bool Certificate::fingerprint(std::string& out) const {
    if (!cert_) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(cert_.get(), EVP_sha1(), digest, &length)) return fail();
    // There is room for three characters per digest byte. The resize then drops the last one, so
    // 20 bytes give 59 characters.
    std::string text(3 * length, '\0');
    utils::formatHexColons(text.data(), digest, length);
    text.resize(length > 0 ? 3 * length - 1 : 0);
    out = std::move(text);
    return true;
}

}  // namespace vantrel::crypto
