#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/vpnclient/certs/cert_chain.h"
#include "client/vpnclient/certs/cert_store.h"
#include "utils/c_deleter.h"

namespace vantrel::vpnclient::certs {

// The ENT flags: the verdict on a checked certificate. A set bit is a
// problem absent; 7 is a clean certificate, 7 - ENT the problems present
// (what the store keeps for an acceptance).
inline constexpr int kEntDatesValid = 4;     // E
inline constexpr int kEntNameMatches = 2;    // N
inline constexpr int kEntIssuerTrusted = 1;  // T
inline constexpr int kEntClean = 7;

// From the check flags word; no other bit of it enters.
int entFlags(uint32_t checkFlags);

// Some checks could not run (root, name, chain, revocation status): the
// user is asked whether to go on.
bool checkErrorsPresent(uint32_t checkFlags);

// Where the checks' debug lines go (the tray program's debug list); nowhere
// when empty. Called on the thread that checks or decides.
using DebugLine = std::function<void(const std::string& line)>;

// Why a check reached no verdict; the windows turn it into text.
enum class CheckFailure {
    None,
    Unchecked,      // no certificate, or the checks could not run
    Revoked,        // the certificate is revoked
    NoFingerprint,  // no fingerprint could be made
};

// One server certificate to check: made by the connect window from the
// connection's status, checked on the check thread, handed back to the GUI
// thread as a copy. A value type: every copy owns its own duplicate of the
// certificate.
class CheckCertificate {
public:
    // No certificate, empty texts, port, flags, vpnId and link 0, checkOk true.
    CheckCertificate() = default;
    // Takes its own duplicate of `certificate`; flags 0. `server` is UTF-8.
    CheckCertificate(X509* certificate, std::string server, int port, bool persistent, int vpnId);
    CheckCertificate(const CheckCertificate& other);
    CheckCertificate& operator=(const CheckCertificate& other);
    ~CheckCertificate();

    // On the check thread: the chain checks into `flags`, the fingerprint
    // into `fingerprint`, between the debug lines "before SslHelper" and
    // "after SslHelper". False with `failure` set when no verdict was
    // reached: the checks could not run, the certificate is revoked, or it
    // has no fingerprint.
    bool check(const CertCheckOptions& options = {}, const DebugLine& debug = {});

    // server + ":" + port in decimal: the accepted-certificate store's key.
    std::string storeKey() const;

    // The store decisions, in the GUI thread. acceptedByStore: true when the
    // certificate passes without a question (clean, or only problems the
    // user accepted before for this fingerprint); `sameFingerprint` false
    // when another fingerprint is stored for the key. storeAcceptance: the
    // user accepted `ent`'s problems for this fingerprint.
    bool acceptedByStore(int ent, bool& sameFingerprint, CertStore& store = CertStore::instance()) const;
    void storeAcceptance(int ent, CertStore& store = CertStore::instance()) const;

    X509* certificate() const { return certificate_.get(); }

    std::string server;  // UTF-8, as the status names it
    int port = 0;
    bool persistent = false;
    uint32_t flags = 0;       // the check flags word; 0 until checked
    std::string fingerprint;  // MD5, 16 upper-case hex pairs joined by ":"
    bool checkOk = true;
    CheckFailure failure = CheckFailure::None;
    int vpnId = 0;  // the connection the answer refers to
    // The link to the service the id holds on (the RPC client's count); the
    // same id over another link is another connection.
    uint64_t link = 0;

private:
    std::unique_ptr<X509, utils::CDeleter<X509_free>> certificate_;
};

// What the certificate windows answer; the dialogs implement it, tests
// script it. Each is shown over the evaluation's parent window.
class CertQuestions {
public:
    virtual ~CertQuestions() = default;
    // The check reached no verdict (`job.failure` says why).
    virtual void showCheckFailed(const CheckCertificate& job) = 0;
    // Some checks could not run (the error bits of `job.flags`): true to go on.
    virtual bool askCheckErrors(const CheckCertificate& job) = 0;
    // The certificate is not clean and no earlier acceptance covers it:
    // true to trust it. `changed`: another fingerprint is stored for the
    // server and port.
    virtual bool askTrust(const CheckCertificate& job, int ent, bool changed) = 0;
};

// The decision on a checked job, in the GUI thread: true to accept, false
// to deny. A failed check denies after showCheckFailed; checks that could
// not run ask first; then the fingerprint and ENT flags go to the debug
// lines, and a clean certificate or a stored acceptance passes
// silently, anything else asks and, when the user trusts it, is stored in
// memory (the file is written after the next successful connection).
// The GUI's evaluation is this call with the certificate windows as
// `questions`, shown over the connect window.
bool decideCertificate(const CheckCertificate& job, CertQuestions& questions, CertStore& store = CertStore::instance(),
                       const DebugLine& debug = {});

}  // namespace vantrel::vpnclient::certs
