#pragma once

// Test certificates made with OpenSSL: a certificate authority, server
// certificates it issues (names, addresses, dates, OCSP responder), CRLs, and
// a real OCSP responder (`openssl ocsp`) run as a child process. For tests only.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/vpnclient/certs/cert_chain.h"
#include "utils/c_deleter.h"

namespace vantrel::vpnclient::certs::testing {

using TestX509Ptr = std::unique_ptr<X509, utils::CDeleter<X509_free>>;
using TestKeyPtr = std::unique_ptr<EVP_PKEY, utils::CDeleter<EVP_PKEY_free>>;
using TestCrlPtr = std::unique_ptr<X509_CRL, utils::CDeleter<X509_CRL_free>>;

// What a server certificate is made of. Offsets are seconds from now.
struct LeafRequest {
    long serial = 0x1000;
    // Subject entries in order: (field name, raw UTF-8 bytes; NULs kept).
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", "vpn.example.test"}};
    std::vector<std::string> dnsNames = {"vpn.example.test"};
    std::vector<std::string> ipAddresses;
    long notBeforeOffset = -3600;
    long notAfterOffset = 30L * 24 * 3600;
    // The authority information access OCSP responder; empty: none.
    std::string ocspUrl;
    // More responders named after it.
    std::vector<std::string> moreOcspUrls;
};

// A fresh P-256 key (fast to make, unlike RSA).
TestKeyPtr makeTestKey();

class TestAuthority {
public:
    // A self-signed CA certificate "CN=<name>", valid from a day ago for a year.
    explicit TestAuthority(const std::string& name);

    X509* certificate() const { return cert_.get(); }
    EVP_PKEY* key() const { return key_.get(); }

    // A server certificate signed by this authority.
    TestX509Ptr issue(const LeafRequest& request) const;
    // A forgery: a server certificate naming `named` as its issuer (name and
    // key identifier) but signed by this authority's key.
    TestX509Ptr forge(const LeafRequest& request, const TestAuthority& named) const;
    // A current CRL signed by this authority listing `revoked`.
    TestCrlPtr crl(const std::vector<X509*>& revoked) const;
    // <name>.pem and <name>.key in `folder`.
    bool writePem(const std::string& folder, const std::string& name = "ca") const;

private:
    TestKeyPtr key_;
    TestX509Ptr cert_;
};

// A server certificate signed by its own key.
TestX509Ptr selfSignedLeaf(const LeafRequest& request);

// A store that trusts `roots` (and holds `crls`, the CRLs at hand).
SharedX509Store storeTrusting(const std::vector<X509*>& roots, const std::vector<X509_CRL*>& crls = {});

// Moves the calling thread (and the children and threads it starts later)
// into a network namespace of its own with "lo" up, so that a responder's
// fixed port collides with nobody. Empty, or why it failed.
std::string enterOwnNetworkNamespace();

// `openssl ocsp` answering for `authority` on all addresses of the current
// network namespace at `port`, from an index listing each certificate as
// valid ('V') or revoked ('R'); certificates not listed are "unknown". Its
// answers are signed by `signer` (a forger when not `authority`).
class OcspResponder {
public:
    OcspResponder(const TestAuthority& authority, std::string folder, int port,
                  const std::vector<std::pair<X509*, char>>& index, const TestAuthority* signer = nullptr);
    // Stops the child and reaps it.
    ~OcspResponder();
    OcspResponder(const OcspResponder&) = delete;
    OcspResponder& operator=(const OcspResponder&) = delete;

    // Starts the child and waits (bounded) until it listens. Empty, or why not.
    std::string start();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    const TestAuthority& authority_;
    const TestAuthority& signer_;
    const std::string folder_;
    const int port_;
    std::vector<std::pair<X509*, char>> index_;
    pid_t pid_ = -1;
    int stderrFd_ = -1;
};

}  // namespace vantrel::vpnclient::certs::testing
