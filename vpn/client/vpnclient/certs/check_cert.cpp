/*
 * Turns a server certificate into an accept or deny decision. Each CheckCertificate owns its own
 * X509 duplicate, and check fills flags, fingerprint and failure. entFlags reduces the flags word
 * to three ENT bits. decideCertificate then asks the CertQuestions where needed, and reads or
 * replaces the store entry under server:port.
 */
#include "client/vpnclient/certs/check_cert.h"

#include <cstdio>
#include <utility>

#include "client/vpnclient/certs/cert_info.h"

namespace vantrel::vpnclient::certs {

namespace {

// X509_dup is not called on null, so a copy of a job without a certificate stays without one.
X509* duplicate(X509* certificate) { return certificate ? X509_dup(certificate) : nullptr; }

// Calling an empty std::function would throw std::bad_function_call, so an unset DebugLine is
// skipped.
void write(const DebugLine& debug, const std::string& line) {
    if (debug) debug(line);
}

}  // namespace

// Clears one bit per problem group; for example, an expired certificate with a failed root gives 7
// & ~4 & ~1 = 2, logged as "010".
int entFlags(uint32_t checkFlags) {
    int ent = kEntClean;
    if (checkFlags & (CERTCHK_NOT_YET_VALID | CERTCHK_EXPIRED)) ent &= ~kEntDatesValid;
    if (checkFlags & (CERTCHK_NAME_FAILED | CERTCHK_NAME_ERROR)) ent &= ~kEntNameMatches;
    if (checkFlags & (CERTCHK_ROOT_FAILED | CERTCHK_ROOT_ERROR)) ent &= ~kEntIssuerTrusted;
    return ent;
}

bool checkErrorsPresent(uint32_t checkFlags) {
    return (checkFlags & (CERTCHK_ROOT_ERROR | CERTCHK_NAME_ERROR | CERTCHK_CHAIN_ERROR | CERTCHK_REV_UNKNOWN |
                          CERTCHK_REV_ERROR)) != 0;
}

CheckCertificate::CheckCertificate(X509* certificate, std::string server, int port, bool persistent, int vpnId)
    : server(std::move(server)),
      port(port),
      persistent(persistent),
      vpnId(vpnId),
      certificate_(duplicate(certificate)) {}

CheckCertificate::CheckCertificate(const CheckCertificate& other)
    : server(other.server),
      port(other.port),
      persistent(other.persistent),
      flags(other.flags),
      fingerprint(other.fingerprint),
      checkOk(other.checkOk),
      failure(other.failure),
      vpnId(other.vpnId),
      link(other.link),
      certificate_(duplicate(other.certificate_.get())) {}

CheckCertificate& CheckCertificate::operator=(const CheckCertificate& other) {
    if (this == &other) return *this;
    // The duplicate is made before reset frees the old certificate.
    certificate_.reset(duplicate(other.certificate_.get()));
    server = other.server;
    port = other.port;
    persistent = other.persistent;
    flags = other.flags;
    fingerprint = other.fingerprint;
    checkOk = other.checkOk;
    failure = other.failure;
    vpnId = other.vpnId;
    link = other.link;
    return *this;
}

CheckCertificate::~CheckCertificate() = default;

bool CheckCertificate::check(const CertCheckOptions& options, const DebugLine& debug) {
    failure = CheckFailure::None;
    if (!certificate_) {
        failure = CheckFailure::Unchecked;
        return false;
    }
    write(debug, "before SslHelper");
    const int chainResult = verifyServerCertificate(&flags, certificate_.get(), server, options);
    // The fingerprint is made even when the chain checks fail. The branches below rank a failed
    // run above revocation, and revocation above a missing fingerprint.
    const bool haveFingerprint = certificateFingerprint(certificate_.get(), fingerprint);
    write(debug, "after SslHelper");
    if (chainResult != kCertCheckDone)
        failure = CheckFailure::Unchecked;
    else if (flags & CERTCHK_REVOKED)
        failure = CheckFailure::Revoked;
    else if (!haveFingerprint)
        failure = CheckFailure::NoFingerprint;
    return failure == CheckFailure::None;
}

std::string CheckCertificate::storeKey() const { return server + ':' + std::to_string(port); }

bool CheckCertificate::acceptedByStore(int ent, bool& sameFingerprint, CertStore& store) const {
    const std::string key = storeKey();
    if (ent == kEntClean) {
        // Clean: accepted silently, replacing whatever was stored.
        store.remove(key);
        store.put(key, fingerprint, 0);
        return true;
    }
    sameFingerprint = true;
    if (!store.contains(key)) return false;
    sameFingerprint = store.matches(key, fingerprint);
    if (!sameFingerprint) return false;
    // A problem present now that was not accepted before asks again.
    if ((ent | store.flags(key)) != kEntClean) return false;
    // The accepted set shrinks to the problems present now.
    store.remove(key);
    // ent holds only the three bits, so 7 - ent is exactly the problem bits; for example, stored 7
    // and ent 6 now store 1.
    store.put(key, fingerprint, kEntClean - ent);
    return true;
}

void CheckCertificate::storeAcceptance(int ent, CertStore& store) const {
    const std::string key = storeKey();
    store.remove(key);
    // Replaces any earlier entry, even one with another fingerprint.
    store.put(key, fingerprint, kEntClean - ent);
}

bool decideCertificate(const CheckCertificate& job, CertQuestions& questions, CertStore& store,
                       const DebugLine& debug) {
    if (!job.checkOk) {
        questions.showCheckFailed(job);
        return false;
    }
    // This question comes before the store is consulted, so a stored acceptance never skips it.
    if (checkErrorsPresent(job.flags) && !questions.askCheckErrors(job)) return false;
    const int ent = entFlags(job.flags);
    write(debug, "Certificate fingerprint: " + job.fingerprint);
    char entText[4];
    // Three digits in E, N, T order plus the NUL fill the four bytes; for example, ent 6 prints
    // "110".
    std::snprintf(entText, sizeof entText, "%d%d%d", (ent >> 2) & 1, (ent >> 1) & 1, ent & 1);
    write(debug, std::string("Certificate ENT flags: ") + entText);
    bool sameFingerprint = true;
    // sameFingerprint stays true when no entry exists, so askTrust reports a change only when
    // another fingerprint was stored.
    if (job.acceptedByStore(ent, sameFingerprint, store)) return true;
    if (!questions.askTrust(job, ent, !sameFingerprint)) return false;
    job.storeAcceptance(ent, store);
    return true;
}

}  // namespace vantrel::vpnclient::certs
