#include "client/vpnclient/certs/cert_chain.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/security.h"
#include "utils/c_deleter.h"
#include "utils/inet_address.h"

namespace vantrel::vpnclient::certs {

namespace {

using utils::CDeleter;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, CDeleter<X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, CDeleter<BIO_free_all>>;
using OcspRequestPtr = std::unique_ptr<OCSP_REQUEST, CDeleter<OCSP_REQUEST_free>>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, CDeleter<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, CDeleter<OCSP_BASICRESP_free>>;
using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, CDeleter<OCSP_CERTID_free>>;

struct ChainDeleter {
    void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainDeleter>;

struct CrlsDeleter {
    void operator()(STACK_OF(X509_CRL) * crls) const { sk_X509_CRL_pop_free(crls, X509_CRL_free); }
};
using CrlsPtr = std::unique_ptr<STACK_OF(X509_CRL), CrlsDeleter>;

struct UrlsDeleter {
    void operator()(STACK_OF(OPENSSL_STRING) * urls) const { X509_email_free(urls); }
};
using UrlsPtr = std::unique_ptr<STACK_OF(OPENSSL_STRING), UrlsDeleter>;

struct OpenSslText {
    char* text = nullptr;
    ~OpenSslText() { OPENSSL_free(text); }
};

// An OCSP answer larger than this is not one.
constexpr std::size_t kMaxOcspResponseBytes = 100 * 1024;
// Clock skew allowed between us and a responder, in seconds.
constexpr long kOcspLeewaySeconds = 300;

enum class Problem { kNone, kRoot, kRootAndChain, kChain, kInternal };

// Which question an OpenSSL verification error belongs to. Wrong usage,
// names and revocation are nobody's here: they have questions of their own
// or none.
Problem problemOf(int error) {
    switch (error) {
        case X509_V_OK:
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        case X509_V_ERR_EMAIL_MISMATCH:
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_CERT_REVOKED:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER: return Problem::kNone;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED: return Problem::kRoot;
        // A signature that does not verify proves no issuer, and breaks the chain.
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return Problem::kRootAndChain;
        case X509_V_ERR_OUT_OF_MEM:
        case X509_V_ERR_UNSPECIFIED: return Problem::kInternal;
        default: return Problem::kChain;  // dates anywhere in the chain, CA flags, path length ...
    }
}

// Keeps verifying past every error, recording each, so that one run answers
// the root and chain questions apart.
int recordError(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_app_data(ctx));
        errors->push_back(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

// 0 good, 1 revoked, 2 no usable CRL at hand for `cert`.
int crlStatus(X509_STORE_CTX* ctx, X509* cert, X509* issuer) {
    const CrlsPtr crls(X509_STORE_CTX_get1_crls(ctx, X509_get_issuer_name(cert)));
    ERR_clear_error();
    int result = kRevocationUnknown;
    EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
    for (int i = 0; crls && issuerKey && i < sk_X509_CRL_num(crls.get()); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(crls.get(), i);
        if (X509_CRL_verify(crl, issuerKey) != 1) continue;
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
        if (X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl)) >= 0) continue;
        if (next != nullptr && X509_cmp_current_time(next) <= 0) continue;  // stale
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_get0_by_cert(crl, &entry, cert) == 1) return 1;
        result = 0;
    }
    ERR_clear_error();
    return result;
}

// What one check may still spend on OCSP responders.
struct OcspBudget {
    std::chrono::steady_clock::time_point deadline;
    int responders = 0;
};

// Asks the OCSP responder at `url` about `cert` for at most `timeout`
// seconds (at least 1): 0 good, 1 revoked, 2 no usable answer (unreachable,
// slow, unsigned, stale, "unknown").
int askResponder(const char* url, X509* cert, X509* issuer, STACK_OF(X509) * chain, X509_STORE* store, int timeout) {
    OpenSslText host, port, path;
    int tls = 0;
    if (OSSL_HTTP_parse_url(url, &tls, nullptr, &host.text, &port.text, nullptr, &path.text, nullptr, nullptr) != 1 ||
        tls != 0)
        return kRevocationUnknown;  // responders speak plain HTTP; their answers are signed
    const OcspCertIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert, issuer));
    OcspRequestPtr request(OCSP_REQUEST_new());
    if (!id || !request) return -1;
    OCSP_CERTID* requestId = OCSP_CERTID_dup(id.get());
    if (requestId == nullptr || OCSP_request_add0_id(request.get(), requestId) == nullptr) {
        OCSP_CERTID_free(requestId);
        return -1;
    }
    if (OCSP_request_add1_nonce(request.get(), nullptr, -1) != 1) return -1;
    const BioPtr requestBytes(
        ASN1_item_i2d_mem_bio(ASN1_ITEM_rptr(OCSP_REQUEST), reinterpret_cast<const ASN1_VALUE*>(request.get())));
    if (!requestBytes) return -1;
    const BioPtr answer(OSSL_HTTP_transfer(nullptr, host.text, port.text, path.text, 0, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, 0, nullptr, "application/ocsp-request",
                                           requestBytes.get(), "application/ocsp-response", 1, kMaxOcspResponseBytes,
                                           timeout, 0));
    if (!answer) return kRevocationUnknown;
    const OcspResponsePtr response(
        reinterpret_cast<OCSP_RESPONSE*>(ASN1_item_d2i_bio(ASN1_ITEM_rptr(OCSP_RESPONSE), answer.get(), nullptr)));
    if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return kRevocationUnknown;
    const OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
    // A nonce that comes back changed is a replayed or forged answer; one
    // not echoed at all is common and covered by the validity window below.
    if (!basic || OCSP_check_nonce(request.get(), basic.get()) == 0) return kRevocationUnknown;
    if (OCSP_basic_verify(basic.get(), chain, store, 0) != 1) return kRevocationUnknown;
    int status = V_OCSP_CERTSTATUS_UNKNOWN;
    int reason = 0;
    ASN1_GENERALIZEDTIME* revokedAt = nullptr;
    ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
    ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
    if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revokedAt, &thisUpdate, &nextUpdate) != 1 ||
        OCSP_check_validity(thisUpdate, nextUpdate, kOcspLeewaySeconds, -1) != 1)
        return kRevocationUnknown;
    if (status == V_OCSP_CERTSTATUS_GOOD) return 0;
    if (status == V_OCSP_CERTSTATUS_REVOKED) return 1;
    return kRevocationUnknown;
}

// One certificate of the chain: a CRL at hand first, then, when `verified`,
// the responders the certificate names, within `budget`. Nothing that
// answers is "unknown", never "good".
int revocationOf(X509_STORE_CTX* ctx, X509* cert, X509* issuer, STACK_OF(X509) * chain, X509_STORE* store,
                 const CertCheckOptions& options, bool verified, OcspBudget& budget) {
    if (issuer == nullptr) return kRevocationUnknown;
    const int fromCrl = crlStatus(ctx, cert, issuer);
    if (fromCrl != kRevocationUnknown || !verified) return fromCrl;
    const UrlsPtr urls(X509_get1_ocsp(cert));
    int result = kRevocationUnknown;
    for (int i = 0; urls && i < sk_OPENSSL_STRING_num(urls.get()); ++i) {
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(budget.deadline - std::chrono::steady_clock::now());
        // A time-out of 0 would be none at all.
        if (budget.responders <= 0 || left.count() < 1) break;
        --budget.responders;
        const auto timeout = std::max<std::chrono::seconds::rep>(1, std::min(options.ocspTimeout, left).count());
        result =
            askResponder(sk_OPENSSL_STRING_value(urls.get(), i), cert, issuer, chain, store, static_cast<int>(timeout));
        if (result == 0 || result == 1) break;
    }
    ERR_clear_error();
    return result;
}

// 0 not revoked, 1 revoked, 2 unknown, 3 setting off, -1 could not run.
// Every certificate but a self-signed root is asked about; responders only
// when the chain's signatures were `verified` up to a trusted root.
int checkChainRevocation(X509_STORE_CTX* ctx, STACK_OF(X509) * chain, X509_STORE* store,
                         const CertCheckOptions& options, bool verified) {
    uint32_t setting = 0;
    const bool readable = options.readRevocationSetting ? options.readRevocationSetting(setting)
                                                        : platform::readRevocationSetting(setting);
    if (!readable || setting == 0) return kRevocationOff;
    const int count = chain ? sk_X509_num(chain) : 0;
    if (count == 0) return -1;
    bool unknown = false;
    bool failed = false;
    OcspBudget budget{std::chrono::steady_clock::now() + options.ocspTotalTimeout, options.ocspMaxResponders};
    for (int i = 0; i < count; ++i) {
        X509* cert = sk_X509_value(chain, i);
        const bool selfSigned = X509_self_signed(cert, 0) == 1;
        if (selfSigned && i > 0) break;  // the root
        X509* issuer = i + 1 < count ? sk_X509_value(chain, i + 1) : nullptr;
        // Nobody vouches for the answers about a self-signed leaf.
        const int status =
            selfSigned ? kRevocationUnknown : revocationOf(ctx, cert, issuer, chain, store, options, verified, budget);
        if (status == 1) return 1;
        if (status == kRevocationUnknown) unknown = true;
        if (status == -1) failed = true;
    }
    if (unknown) return kRevocationUnknown;
    return failed ? -1 : 0;
}

}  // namespace

SharedX509Store systemRootStore() {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return {};
    if (X509_STORE_set_default_paths(store) != 1) {
        X509_STORE_free(store);
        ERR_clear_error();
        return {};
    }
    return SharedX509Store(store, X509StoreDeleter{});
}

int checkChainName(X509* leaf, const std::string& server) {
    if (leaf == nullptr) return -1;
    // A name with a NUL in it would be compared only up to the NUL.
    if (server.empty() || std::memchr(server.data(), '\0', server.size()) != nullptr) return 1;
    unsigned char address[16];
    int result = 0;
    if (utils::parseDottedQuad(server) || inet_pton(AF_INET6, server.c_str(), address) == 1) {
        result = X509_check_ip_asc(leaf, server.c_str(), 0);
    } else {
        result = X509_check_host(leaf, server.data(), server.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    }
    ERR_clear_error();
    if (result == 1) return 0;
    return result == 0 ? 1 : -1;
}

int verifyServerCertificate(uint32_t* flags, X509* certificate, const std::string& server,
                            const CertCheckOptions& options) {
    if (flags == nullptr || certificate == nullptr) return kCertCheckNoInput;
    if (i2d_X509(certificate, nullptr) < 0) {
        ERR_clear_error();
        return kCertCheckNoDer;
    }
    *flags = 0;
    const SharedX509Store store = options.trustedRoots ? options.trustedRoots : systemRootStore();
    if (!store) return kCertCheckNoRootStore;
    const StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), certificate, nullptr) != 1) {
        ERR_clear_error();
        return kCertCheckNoChain;
    }
    std::vector<int> errors;
    X509_STORE_CTX_set_app_data(ctx.get(), &errors);
    X509_STORE_CTX_set_verify_cb(ctx.get(), recordError);
    const bool ran = X509_verify_cert(ctx.get()) == 1;
    const ChainPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
    ERR_clear_error();

    bool rootFailed = false;
    bool chainFailed = false;
    bool internal = !ran || !chain;
    for (const int error : errors) {
        switch (problemOf(error)) {
            case Problem::kRoot: rootFailed = true; break;
            case Problem::kRootAndChain: rootFailed = chainFailed = true; break;
            case Problem::kChain: chainFailed = true; break;
            case Problem::kInternal: internal = true; break;
            case Problem::kNone: break;
        }
    }

    // Only a chain whose every signature checked out up to a trusted root
    // is worth asking about: for anything else a responder's word proves
    // nothing, and the certificate's own list of responders (any number,
    // anywhere) would be ours to contact.
    const bool verified = !internal && !rootFailed;
    switch (checkChainRevocation(ctx.get(), chain.get(), store.get(), options, verified)) {
        case 1: *flags |= CERTCHK_REVOKED; return kCertCheckDone;
        case kRevocationUnknown: *flags |= CERTCHK_REV_UNKNOWN; break;
        case kRevocationOff: *flags |= CERTCHK_REV_OFF; break;
        case -1: *flags |= CERTCHK_REV_ERROR; break;
        default: break;
    }
    if (internal) {
        *flags |= CERTCHK_ROOT_ERROR | CERTCHK_CHAIN_ERROR;
    } else {
        if (rootFailed) *flags |= CERTCHK_ROOT_FAILED;
        if (chainFailed) *flags |= CERTCHK_CHAIN_FAILED;
    }
    const int name = checkChainName(certificate, server);
    if (name == 1) *flags |= CERTCHK_NAME_FAILED;
    if (name == -1) *flags |= CERTCHK_NAME_ERROR;
    // X509_cmp_current_time: 0 is a date that cannot be read, counted against
    // the certificate.
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0) *flags |= CERTCHK_NOT_YET_VALID;
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) *flags |= CERTCHK_EXPIRED;
    ERR_clear_error();
    return kCertCheckDone;
}

}  // namespace vantrel::vpnclient::certs
