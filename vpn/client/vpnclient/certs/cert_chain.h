#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Judges a VPN server's certificate against the trusted root certificates
// (the system CA bundle) with OpenSSL. Four separate questions (revocation,
// root, name, chain), each blind to the others' problems, plus the
// certificate's own validity period, collected in one check flags word.
// Revocation, when the user's setting is on: a CRL at hand (in the trust
// store, or <hash>.r0 files beside the system's certificates), else the OCSP
// responders the certificate names, but only for a chain whose signatures
// were verified up to a trusted root (a certificate that merely names a
// trusted issuer makes us contact nobody), and only so many and for so long
// in all; no usable answer counts as unknown, never as good. Runs on the
// certificate-check thread: it may wait for OCSP responders.
namespace vantrel::vpnclient::certs {

// The check flags word. verifyServerCertificate clears it, the checks only set bits.
inline constexpr uint32_t CERTCHK_ROOT_FAILED = 0x001;    // the issuer is not trusted
inline constexpr uint32_t CERTCHK_ROOT_ERROR = 0x002;     // the root check could not run
inline constexpr uint32_t CERTCHK_NAME_FAILED = 0x004;    // the server name does not match
inline constexpr uint32_t CERTCHK_NAME_ERROR = 0x008;     // the name check could not run
inline constexpr uint32_t CERTCHK_CHAIN_FAILED = 0x010;   // the chain itself is not valid
inline constexpr uint32_t CERTCHK_CHAIN_ERROR = 0x020;    // the chain check could not run
inline constexpr uint32_t CERTCHK_NOT_YET_VALID = 0x040;  // the certificate is not valid yet
inline constexpr uint32_t CERTCHK_EXPIRED = 0x080;        // the certificate has expired
inline constexpr uint32_t CERTCHK_REVOKED = 0x100;        // revoked: no further check was made
inline constexpr uint32_t CERTCHK_REV_UNKNOWN = 0x200;    // the revocation status could not be learned
inline constexpr uint32_t CERTCHK_REV_ERROR = 0x400;      // the revocation check could not run
inline constexpr uint32_t CERTCHK_REV_OFF = 0x800;        // not checked: the user's setting is off

// Result codes of verifyServerCertificate (the caller only compares with 0).
inline constexpr int kCertCheckDone = 0;
inline constexpr int kCertCheckNoDer = 120;        // the certificate cannot be encoded as DER
inline constexpr int kCertCheckNoInput = 171;      // no certificate or no output word
inline constexpr int kCertCheckNoRootStore = 172;  // the trusted root store cannot be made
inline constexpr int kCertCheckNoChain = 174;      // the chain cannot be built

// Verdicts of the single questions: 0 passed, 1 failed, -1 could not run.
// The revocation question also answers 2 status unknown, 3 not checked.
inline constexpr int kRevocationUnknown = 2;
inline constexpr int kRevocationOff = 3;

struct X509StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using SharedX509Store = std::shared_ptr<X509_STORE>;

// Where the checks take their trust, settings and time-outs from; the
// defaults are the system's.
struct CertCheckOptions {
    // The trusted roots, and any CRLs at hand (X509_STORE_add_crl). Null:
    // the system CA bundle (OpenSSL's default paths, /etc/ssl/certs).
    SharedX509Store trustedRoots;
    // The user's "CertificateRevocation" setting: false when it cannot be
    // read. Empty: platform::readRevocationSetting.
    std::function<bool(uint32_t& value)> readRevocationSetting;
    // For each OCSP responder asked: connect, send and read. Kept short,
    // the user waits for the answer.
    std::chrono::seconds ocspTimeout{5};
    // All responders of one check together, and how many of them are asked
    // at most: a certificate may name any number.
    std::chrono::seconds ocspTotalTimeout{10};
    int ocspMaxResponders = 4;
};

// A store of the system CA bundle; null when OpenSSL cannot make one.
SharedX509Store systemRootStore();

// Clears `*flags` once the certificate is known to encode, then runs the
// checks for a server reached as `server` (host name or IP address text).
// kCertCheckDone, or one of the result codes above.
int verifyServerCertificate(uint32_t* flags, X509* certificate, const std::string& server,
                            const CertCheckOptions& options = {});

// The name question alone: 0 the certificate names `server` (an IP address
// only as an iPAddress entry), 1 it does not (a name with a NUL never
// matches), -1 it could not be asked.
int checkChainName(X509* leaf, const std::string& server);

}  // namespace vantrel::vpnclient::certs
