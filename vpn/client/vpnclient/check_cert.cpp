/*
 * Checks a VPN server's certificate and decides whether a connection may use it. CheckCertificate
 * keeps its own copy of the X509, made on construction, copy and assignment. check() runs chain
 * verification and the fingerprint and sets errorText when it fails. decideCertificate then reads
 * checkOk, flags and fingerprint from the job, asks the user through CertQuestions where needed,
 * and records the accepted problems in a CertStore under the key "server:port". entFlags turns
 * check flags into a set of clean properties, and the store holds the bits missing from that set,
 * which are the problems the user accepted.
 */
#include "client/vpnclient/check_cert.h"

#include "client/vpnclient/cert_info.h"
#include "client/vpnclient/ut/debug_object.h"

namespace vantrel::vpnclient {

namespace {

// A null certificate stays null, so a job without one can still be copied; check() then reports
// that it cannot check.
X509* duplicate(X509* certificate) { return certificate ? X509_dup(certificate) : nullptr; }

}  // namespace

// Starts from every clean bit and clears one per problem class, so ent is always a subset of
// kEntClean. For example, CERTCHK_EXPIRED|CERTCHK_NAME_FAILED leaves only kEntIssuerTrusted. Chain
// and revocation flags clear nothing here.
int entFlags(uint32_t checkFlags) {
    int ent = kEntClean;
    if (checkFlags & (CERTCHK_NOT_YET_VALID | CERTCHK_EXPIRED)) ent &= ~kEntDatesValid;
    if (checkFlags & (CERTCHK_NAME_FAILED | CERTCHK_NAME_ERROR)) ent &= ~kEntNameMatches;
    if (checkFlags & (CERTCHK_ROOT_FAILED | CERTCHK_ROOT_ERROR)) ent &= ~kEntIssuerTrusted;
    return ent;
}

// Appends one sentence per error class, with no separator. It compares the size before and after,
// so text already in `text` does not count: true means nothing was appended.
bool checkErrorsText(uint32_t checkFlags, QString& text) {
    const qsizetype before = text.size();
    if (checkFlags & CERTCHK_ROOT_ERROR)
        text += CheckCertificate::tr("An error occured while checking the certificate root.");
    if (checkFlags & CERTCHK_NAME_ERROR)
        text += CheckCertificate::tr("An error occured while checking the certificate CN.");
    if (checkFlags & CERTCHK_CHAIN_ERROR)
        text += CheckCertificate::tr("An error occured while checking the certificate chain's validity.");
    if (checkFlags & (CERTCHK_REV_UNKNOWN | CERTCHK_REV_ERROR))
        text += CheckCertificate::tr(
            "Unable to check whether the VPN server's security certificate has or has not been revoked.");
    return text.size() == before;
}

// The certificate is duplicated, so the caller keeps its own pointer and may free it.
CheckCertificate::CheckCertificate(X509* certificate, const QString& server, int port, bool persistent, int vpnId)
    : server(server), port(port), persistent(persistent), vpnId(vpnId), certificate_(duplicate(certificate)) {}

// Each copy, such as one delivered to the GUI thread through a queued signal, owns a separate
// duplicate of the certificate.
CheckCertificate::CheckCertificate(const CheckCertificate& other)
    : server(other.server),
      port(other.port),
      persistent(other.persistent),
      flags(other.flags),
      fingerprint(other.fingerprint),
      checkOk(other.checkOk),
      errorText(other.errorText),
      vpnId(other.vpnId),
      certificate_(duplicate(other.certificate_.get())) {}

CheckCertificate& CheckCertificate::operator=(const CheckCertificate& other) {
    if (this == &other) return *this;
    // The replacement is duplicated before reset frees the old certificate.
    certificate_.reset(duplicate(other.certificate_.get()));
    server = other.server;
    port = other.port;
    persistent = other.persistent;
    flags = other.flags;
    fingerprint = other.fingerprint;
    checkOk = other.checkOk;
    errorText = other.errorText;
    vpnId = other.vpnId;
    return *this;
}

CheckCertificate::~CheckCertificate() = default;

// Returns false only for a missing certificate, an unfinished verification, revocation or a
// missing fingerprint, in that order of precedence. Other problems, such as an expired certificate
// or a wrong name, stay in flags for decideCertificate.
bool CheckCertificate::check(const CertCheckOptions& options) {
    if (!certificate_) {
        errorText = tr("Unable to check the server certificate.");
        return false;
    }
    ut::CDebugObject& debug = ut::CDebugObject::instance();
    debug.info("before SslHelper");
    const int chainResult = verifyServerCertificate(&flags, certificate_.get(), server.toStdString(), options);
    // The fingerprint is computed even when verification did not finish.
    const bool haveFingerprint = certificateFingerprint(certificate_.get(), fingerprint);
    debug.info("after SslHelper");
    if (chainResult != kCertCheckDone) {
        errorText = tr("Unable to check the server certificate.");
        return false;
    }
    if (flags & CERTCHK_REVOKED) {
        errorText =
            tr("<nobr>Validity of the security certificate has been revoked!<br>VPN servers with revoked "
               "security certificates are not trusted.</nobr>");
        return false;
    }
    if (!haveFingerprint) {
        errorText = tr("Unable to get fingerprint of the server certificate.");
        return false;
    }
    return true;
}

// For example "vpn.example.test:443".
QString CheckCertificate::storeKey() const { return server + QLatin1Char(':') + QString::number(port); }

// A clean certificate overwrites the entry with no accepted problems. Otherwise the stored
// fingerprint must match and every bit missing now must have been accepted before. For example,
// with the name problem stored and only kEntNameMatches missing now, ent | stored equals
// kEntClean. If the dates then also fail, the user is asked again.
bool CheckCertificate::acceptedByStore(int ent, bool& sameFingerprint, CertStore& store) const {
    const std::string key = storeKey().toStdString();
    if (ent == kEntClean) {
        // Clean: accepted silently, replacing whatever was stored.
        store.remove(key);
        store.put(key, fingerprint, 0);
        return true;
    }
    // A missing entry is not reported as a changed fingerprint.
    sameFingerprint = true;
    if (!store.contains(key)) return false;
    sameFingerprint = store.matches(key, fingerprint);
    if (!sameFingerprint) return false;
    // A problem present now that was not accepted before asks again.
    if ((ent | store.flags(key)) != kEntClean) return false;
    // The accepted set shrinks to the problems present now.
    store.remove(key);
    // kEntClean - ent is exactly the set of cleared bits, because ent is a subset of kEntClean.
    store.put(key, fingerprint, kEntClean - ent);
    return true;
}

void CheckCertificate::storeAcceptance(int ent, CertStore& store) const {
    const std::string key = storeKey().toStdString();
    store.remove(key);
    store.put(key, fingerprint, kEntClean - ent);
}

// A failed check is shown and refused. Error texts need the user's agreement before the trust
// decision. A stored acceptance answers silently; otherwise askTrust is told whether the
// fingerprint changed, and the acceptance is saved only after a yes.
bool decideCertificate(const CheckCertificate& job, CertQuestions& questions, CertStore& store) {
    if (!job.checkOk) {
        questions.showCheckFailed(job);
        return false;
    }
    QString details;
    if (!checkErrorsText(job.flags, details) && !questions.askCheckErrors(job, details)) return false;
    const int ent = entFlags(job.flags);
    ut::CDebugObject& debug = ut::CDebugObject::instance();
    debug.info("Certificate fingerprint: %s", job.fingerprint.c_str());
    // Prints the three bits from high to low, for example "101" for ent 5.
    debug.info("Certificate ENT flags: %1d%1d%1d", (ent >> 2) & 1, (ent >> 1) & 1, ent & 1);
    bool sameFingerprint = true;
    if (job.acceptedByStore(ent, sameFingerprint, store)) return true;
    if (!questions.askTrust(job, ent, !sameFingerprint)) return false;
    job.storeAcceptance(ent, store);
    return true;
}

}  // namespace vantrel::vpnclient
