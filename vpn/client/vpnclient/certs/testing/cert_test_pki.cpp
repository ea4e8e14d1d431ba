/*
 * Builds a small OpenSSL PKI for the certificate tests: P-256 keys, a self-signed authority,
 * leaves it issues, and leaves that another authority's key signs under its name. It also makes
 * CRLs and X509 stores trusting chosen roots and CRLs, and builders return an empty pointer when
 * an OpenSSL step fails. It can move the calling thread into its own network namespace with
 * loopback up. It can also run the openssl ocsp command as a child responder, fed from an index
 * file written for the authority's certificates, waiting on its stderr until it says it listens.
 */
#include "client/vpnclient/certs/testing/cert_test_pki.h"

#include <fcntl.h>
#include <net/if.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

// The environment passed to the spawned openssl, so it sees the test's own.
extern char** environ;

namespace vantrel::vpnclient::certs::testing {

namespace {

using BignumPtr = std::unique_ptr<BIGNUM, utils::CDeleter<BN_free>>;
using AsnTimePtr = std::unique_ptr<ASN1_TIME, utils::CDeleter<ASN1_TIME_free>>;

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // With issuer and subject in the context, hash derives the subject key identifier from cert's
    // key and keyid copies the issuer's.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    // X509_add_ext adds a copy, so the extension is freed here either way.
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// "bmp:<field>" stores the value's bytes as a BMPString (UTF-16BE).
bool addNameEntry(X509_NAME* name, const std::string& field, const std::string& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    const int length = static_cast<int>(value.size());
    if (field.starts_with("bmp:"))
        return X509_NAME_add_entry_by_txt(name, field.substr(4).c_str(), V_ASN1_BMPSTRING, bytes, length, -1, 0) == 1;
    return X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8, bytes, length, -1, 0) == 1;
}

// `issuer` null: self-signed with `subjectKey`.
TestX509Ptr makeCertificate(const LeafRequest& request, bool authority, EVP_PKEY* subjectKey, X509* issuer,
                            EVP_PKEY* issuerKey) {
    TestX509Ptr cert(X509_new());
    // Version value 2 is X.509 v3. The validity offsets are seconds relative to now, so a negative
    // notAfterOffset gives an expired certificate.
    if (!cert || X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), request.serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), request.notBeforeOffset) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.notAfterOffset) == nullptr ||
        X509_set_pubkey(cert.get(), subjectKey) != 1)
        return {};
    X509_NAME* subject = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : request.subject) {
        if (!addNameEntry(subject, field, value)) return {};
    }
    // Self-signed certificates name their own subject as issuer, so the subject is filled first.
    if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1) return {};
    X509* signer = issuer ? issuer : cert.get();
    // Every certificate gets a subject key identifier, which issued certificates point back to
    // through the authority key identifier added below.
    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (authority) {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        std::string names;
        // Entries are joined by commas; for example, dnsNames {a.test, b.test} give
        // DNS:a.test,DNS:b.test.
        for (const std::string& dns : request.dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
        for (const std::string& ip : request.ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        if (!names.empty()) ok = ok && addExtension(cert.get(), signer, NID_subject_alt_name, names);
        std::string responders;
        if (!request.ocspUrl.empty()) responders = "OCSP;URI:" + request.ocspUrl;
        for (const std::string& url : request.moreOcspUrls) responders += ",OCSP;URI:" + url;
        // Each responder URL becomes an OCSP entry of the authority information access extension.
        if (!responders.empty()) ok = ok && addExtension(cert.get(), signer, NID_info_access, responders);
    }
    if (issuer) ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    // The signature uses issuerKey, which for a forged leaf is not the key of the certificate
    // named as issuer.
    if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return {};
    return cert;
}

std::string serialHex(X509* cert) {
    const BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    // Zero or a failed conversion gives 00. BN_bn2hex writes whole bytes in upper case, so serial
    // 0x501 becomes 0501.
    if (!number || BN_is_zero(number.get())) return "00";
    char* hex = BN_bn2hex(number.get());
    std::string text(hex);
    OPENSSL_free(hex);
    return text;
}

}  // namespace

TestKeyPtr makeTestKey() { return TestKeyPtr(EVP_EC_gen("P-256")); }

// Serial 1, valid from a day ago to a year ahead. Without a key, cert_ stays empty and issue
// returns an empty pointer.
TestAuthority::TestAuthority(const std::string& name) : key_(makeTestKey()) {
    LeafRequest request;
    request.serial = 1;
    request.subject = {{"CN", name}};
    request.notBeforeOffset = -24 * 3600;
    request.notAfterOffset = 365L * 24 * 3600;
    if (key_) cert_ = makeCertificate(request, true, key_.get(), nullptr, key_.get());
}

TestX509Ptr TestAuthority::issue(const LeafRequest& request) const {
    const TestKeyPtr leafKey = makeTestKey();
    if (!leafKey || !cert_) return {};
    return makeCertificate(request, false, leafKey.get(), cert_.get(), key_.get());
}

// Issuer name and authority key identifier come from named's certificate, and the signature from
// this authority's key. The leaf therefore looks issued by named but does not verify against it.
TestX509Ptr TestAuthority::forge(const LeafRequest& request, const TestAuthority& named) const {
    const TestKeyPtr leafKey = makeTestKey();
    if (!leafKey || !key_ || !named.cert_) return {};
    return makeCertificate(request, false, leafKey.get(), named.cert_.get(), key_.get());
}

TestCrlPtr TestAuthority::crl(const std::vector<X509*>& revoked) const {
    TestCrlPtr list(X509_CRL_new());
    // lastUpdate is an hour back and nextUpdate a day ahead; each listed certificate is revoked as
    // of lastUpdate.
    const AsnTimePtr last(ASN1_TIME_adj(nullptr, std::time(nullptr), 0, -3600));
    const AsnTimePtr next(ASN1_TIME_adj(nullptr, std::time(nullptr), 1, 0));
    // Version value 1 is a v2 CRL, and the issuer name is this authority's subject so stores can
    // match the CRL to it.
    if (!list || !last || !next || X509_CRL_set_version(list.get(), 1) != 1 ||
        X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(cert_.get())) != 1 ||
        X509_CRL_set1_lastUpdate(list.get(), last.get()) != 1 || X509_CRL_set1_nextUpdate(list.get(), next.get()) != 1)
        return {};
    for (X509* cert : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        if (entry == nullptr ||
            X509_REVOKED_set_serialNumber(entry, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(cert))) != 1 ||
            X509_REVOKED_set_revocationDate(entry, last.get()) != 1 || X509_CRL_add0_revoked(list.get(), entry) != 1) {
            // On success add0 passed the entry to the list; only a failed entry is freed here.
            X509_REVOKED_free(entry);
            return {};
        }
    }
    // Entries are sorted by serial before signing, so the signature covers the final order.
    if (X509_CRL_sort(list.get()) != 1 || X509_CRL_sign(list.get(), key_.get(), EVP_sha256()) <= 0) return {};
    return list;
}

bool TestAuthority::writePem(const std::string& folder, const std::string& name) const {
    FILE* certFile = std::fopen((folder + "/" + name + ".pem").c_str(), "w");
    FILE* keyFile = std::fopen((folder + "/" + name + ".key").c_str(), "w");
    bool ok = certFile && keyFile && PEM_write_X509(certFile, cert_.get()) == 1 &&
              PEM_write_PrivateKey(keyFile, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Both files are closed even after a failed write, and a failed close also makes the result
    // false.
    if (certFile) ok = std::fclose(certFile) == 0 && ok;
    if (keyFile) ok = std::fclose(keyFile) == 0 && ok;
    return ok;
}

// Signed by its own key, with no CA extensions.
TestX509Ptr selfSignedLeaf(const LeafRequest& request) {
    const TestKeyPtr key = makeTestKey();
    if (!key) return {};
    return makeCertificate(request, false, key.get(), nullptr, key.get());
}

SharedX509Store storeTrusting(const std::vector<X509*>& roots, const std::vector<X509_CRL*>& crls) {
    SharedX509Store store(X509_STORE_new(), X509StoreDeleter{});
    if (!store) return {};
    for (X509* root : roots) {
        // Any failure drops the partly filled store and returns empty.
        if (X509_STORE_add_cert(store.get(), root) != 1) return {};
    }
    for (X509_CRL* crl : crls) {
        if (X509_STORE_add_crl(store.get(), crl) != 1) return {};
    }
    return store;
}

// Returns an empty string on success, otherwise the step that failed and the system's reason.
std::string enterOwnNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        error = std::string("lo: ") + std::strerror(errno);
    } else {
        // Loopback starts down in a new network namespace; the flags read above are kept and
        // IFF_UP is added.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) error = std::string("lo up: ") + std::strerror(errno);
    }
    ::close(fd);
    return error;
}

OcspResponder::OcspResponder(const TestAuthority& authority, std::string folder, int port,
                             const std::vector<std::pair<X509*, char>>& index, const TestAuthority* signer)
    : authority_(authority),
      signer_(signer ? *signer : authority),
      folder_(std::move(folder)),
      port_(port),
      index_(index) {}

OcspResponder::~OcspResponder() {
    // SIGTERM first, then waitpid reaps the child so it does not linger as a zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (stderrFd_ >= 0) ::close(stderrFd_);
}

std::string OcspResponder::start() {
    // A non-empty return is the error text; empty means the responder listens on port_.
    if (!authority_.writePem(folder_) || !signer_.writePem(folder_, "signer"))
        return "cannot write the authority's files";
    {
        std::ofstream index(folder_ + "/index.txt");
        // One tab-separated index line per certificate: a status letter, a fixed expiry, and a
        // revocation time only for status R. Then come the serial in hex, the file field unknown,
        // and a subject built from the serial.
        for (const auto& [cert, status] : index_) {
            const std::string serial = serialHex(cert);
            index << status << "\t491231235959Z\t" << (status == 'R' ? "240101000000Z" : "") << "\t" << serial
                  << "\tunknown\t/CN=serial-" << serial << "\n";
        }
        std::ofstream attributes(folder_ + "/index.txt.attr");
        // unique_subject = no lets the index hold repeated subjects.
        attributes << "unique_subject = no\n";
        if (!index || !attributes) return "cannot write the index";
    }
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe ends out of the child. The dup2 onto stderr makes a descriptor
    // without that flag, so only stderr carries the pipe into it.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    stderrFd_ = pipeFds[0];
    const std::string indexPath = folder_ + "/index.txt";
    const std::string caPath = folder_ + "/ca.pem";
    const std::string signerPath = folder_ + "/signer.pem";
    const std::string keyPath = folder_ + "/signer.key";
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {"openssl",  "ocsp",  "-index", indexPath, "-port", port,         "-rsigner",
                                     signerPath, "-rkey", keyPath,  "-CA",     caPath,  "-ignore_err"};
    std::vector<char*> argv;
    // argv needs char*, so it points into args, which outlives the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    // The child's stdout is discarded; only stderr is read.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        // There is no child to stop, so the destructor must not signal pid_.
        pid_ = -1;
        return std::string("posix_spawnp openssl: ") + std::strerror(spawned);
    }
    // The responder says it waits for connections once it listens.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stderr text accumulates across reads, so the phrase is found even when split between reads;
    // the whole wait is capped at 30 seconds.
    while (said.find("waiting for OCSP client connections") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The child is left running here; the destructor ends it, since pid_ is set.
        if (left.count() <= 0) return "the responder did not listen in time: " + said;
        pollfd pfd{stderrFd_, POLLIN, 0};
        // A timeout or interrupted poll loops back to the deadline check.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(stderrFd_, buffer, sizeof buffer);
        if (got <= 0) return "the responder ended: " + said;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    return {};
}

}  // namespace vantrel::vpnclient::certs::testing
