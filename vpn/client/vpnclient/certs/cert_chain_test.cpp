/*
 * Tests verifyServerCertificate end to end with certificates from test authorities, answered by
 * local OCSP responders, by listeners that never reply, and by trust stores that may carry a CRL.
 * SetUp puts each test in its own network namespace and clears proxy variables; the tests then
 * issue certificates, start responders and compare the whole flags word. A table covers each kind
 * of certificate and flag. Other tests check that a forged issuer makes no responder be asked,
 * that time and count bounds cap hanging responders, that missing input leaves the word untouched,
 * and that the setting and the trust fall back to the user's file and the system bundle.
 */
#include "client/vpnclient/certs/cert_chain.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/vpnclient/certs/testing/cert_test_pki.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vpnclient::certs {
namespace {

using testing::LeafRequest;
using testing::OcspResponder;
using testing::TestAuthority;
using testing::TestX509Ptr;

// Each test runs in its own process and network namespace, so fixed ports
// collide with nobody.
constexpr int kResponderPort = 18080;
// Nothing in the test listens here, so the connection is refused and the status ends unknown.
constexpr int kClosedPort = 18081;
constexpr int kSilentPort = 18082;  // listens, never answers
// Its answers claim revoked; the case table expects unknown, because OCSP_basic_verify rejects
// them.
constexpr int kForgerPort = 18083;  // answers signed by a key nobody trusts

// Plain http only: askResponder returns unknown for any URL that parses as TLS. The trailing slash
// gives the request a path.
std::string localUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Replaces the platform reader. When `readable` is false it leaves `out` unchanged and returns
// false, which checkChainRevocation treats as off whatever `value` is ("setting absent" passes 1
// and still expects CERTCHK_REV_OFF).
std::function<bool(uint32_t&)> revocationSetting(bool readable, uint32_t value) {
    return [readable, value](uint32_t& out) {
        if (readable) out = value;
        return readable;
    };
}

// A socket that takes connections into its backlog and never reads them.
int silentListener(int port) {
    // The listen backlog lets the kernel complete the handshake with no accept call, so the
    // client's connect succeeds and it then waits for a reply until its time-out. Returns -1 if
    // socket, bind or listen fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        return -1;
    return fd;
}

// Cases that name no responder pass an empty URL.
LeafRequest leaf(long serial, const std::string& ocspUrl) {
    LeafRequest request;
    request.serial = serial;
    request.ocspUrl = ocspUrl;
    return request;
}

class CertChainTest : public ::testing::Test {
protected:
    // askResponder gives OSSL_HTTP_transfer no proxy, and OpenSSL then takes one from these
    // variables, so they must be unset before any request.
    void SetUp() override {
        // The local responders are reached directly.
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        const std::string netns = testing::enterOwnNetworkNamespace();
        // The helper returns error text, empty on success.
        ASSERT_EQ(netns, "");
        ASSERT_NE(authority_.certificate(), nullptr);
        ASSERT_NE(otherAuthority_.certificate(), nullptr);
    }

    // EXPECT rather than ASSERT: a null certificate is still returned, and the later check of the
    // result code fails on kCertCheckNoInput.
    TestX509Ptr issue(const LeafRequest& request) {
        TestX509Ptr cert = authority_.issue(request);
        EXPECT_TRUE(cert);
        return cert;
    }

    TestAuthority authority_{"Vantrel Test Root"};
    // Never put into a trust store: it is the stranger that signs foreign leaves, forged answers
    // and forgeries.
    TestAuthority otherAuthority_{"Unknown Root"};
    utils::testing::TempFolder folder_;
};

TEST_F(CertChainTest, FlagsForEachKindOfCertificate) {
    const TestX509Ptr good = issue(leaf(0x1001, localUrl(kResponderPort)));
    const TestX509Ptr revoked = issue(leaf(0x1002, localUrl(kResponderPort)));
    // Not given to the responder below, so its answer is "unknown".
    const TestX509Ptr notInIndex = issue(leaf(0x1003, localUrl(kResponderPort)));
    const TestX509Ptr unreachable = issue(leaf(0x1004, localUrl(kClosedPort)));
    const TestX509Ptr silent = issue(leaf(0x1005, localUrl(kSilentPort)));
    const TestX509Ptr noResponder = issue(leaf(0x1006, ""));
    const TestX509Ptr crlRevoked = issue(leaf(0x1007, ""));
    // Revoked by the CRL, listed valid by the responder: the CRL at hand wins.
    const TestX509Ptr crlRevokedOcspGood = issue(leaf(0x1008, localUrl(kResponderPort)));
    LeafRequest expiredRequest = leaf(0x1009, localUrl(kResponderPort));
    // Offsets are seconds from now: valid from ten days ago until one day ago.
    expiredRequest.notBeforeOffset = -10L * 24 * 3600;
    expiredRequest.notAfterOffset = -24 * 3600;
    const TestX509Ptr expired = issue(expiredRequest);
    LeafRequest futureRequest = leaf(0x100a, localUrl(kResponderPort));
    futureRequest.notBeforeOffset = 24 * 3600;
    futureRequest.notAfterOffset = 10L * 24 * 3600;
    const TestX509Ptr notYetValid = issue(futureRequest);
    LeafRequest ipRequest = leaf(0x100b, "");
    ipRequest.subject = {{"CN", "127.0.0.1"}};
    ipRequest.dnsNames = {"127.0.0.1"};
    ipRequest.ipAddresses = {"10.1.2.3", "fd00::5"};
    const TestX509Ptr ipNamed = issue(ipRequest);
    LeafRequest wildcardRequest = leaf(0x100c, "");
    wildcardRequest.dnsNames = {"*.example.test"};
    const TestX509Ptr wildcard = issue(wildcardRequest);
    const TestX509Ptr foreign = otherAuthority_.issue(leaf(0x100d, localUrl(kResponderPort)));
    // Issued by nobody: checkChainRevocation gives a self-signed leaf "unknown" without asking
    // anyone.
    const TestX509Ptr selfSigned = testing::selfSignedLeaf(leaf(0x100e, ""));
    const TestX509Ptr forgedAnswer = issue(leaf(0x100f, localUrl(kForgerPort)));
    ASSERT_TRUE(foreign && selfSigned);

    // 'V' entries are answered good and 'R' entries revoked, as the expected flags below show.
    OcspResponder responder(authority_, folder_.path(), kResponderPort,
                            {{good.get(), 'V'},
                             {revoked.get(), 'R'},
                             {crlRevokedOcspGood.get(), 'V'},
                             {expired.get(), 'V'},
                             {notYetValid.get(), 'V'}});
    ASSERT_EQ(responder.start(), "");
    utils::testing::TempFolder forgerFolder;
    // Uses the trusted authority's data but signs with otherAuthority_, so verification against
    // the trusted store fails and its "revoked" is ignored.
    OcspResponder forger(authority_, forgerFolder.path(), kForgerPort, {{forgedAnswer.get(), 'R'}}, &otherAuthority_);
    ASSERT_EQ(forger.start(), "");
    const int silentFd = silentListener(kSilentPort);
    ASSERT_GE(silentFd, 0);

    // Lists two leaves; only cases with withCrl use the store that carries it.
    const testing::TestCrlPtr crl = authority_.crl({crlRevoked.get(), crlRevokedOcspGood.get()});
    ASSERT_TRUE(crl);
    const SharedX509Store trusted = testing::storeTrusting({authority_.certificate()});
    const SharedX509Store trustedWithCrl = testing::storeTrusting({authority_.certificate()}, {crl.get()});

    struct Case {
        const char* name;
        X509* cert;
        std::string server;
        bool settingReadable;
        uint32_t setting;
        bool withCrl;
        uint32_t flags;
    };
    const std::string host = "vpn.example.test";
    // Expired and not-yet-valid leaves also get CERTCHK_CHAIN_FAILED, since problemOf puts date
    // errors under the chain question. For the foreign leaf with revocation on, `verified` is
    // false and no CRL is at hand, so the result is unknown without any responder being contacted.
    // "not on the CRL at hand" ends 0 because the CRL answer comes first and no responder is
    // needed.
    const Case cases[] = {
        {"trusted, revocation off", good.get(), host, true, 0, false, CERTCHK_REV_OFF},
        {"trusted, setting absent", good.get(), host, false, 1, false, CERTCHK_REV_OFF},
        {"trusted, responder says good", good.get(), host, true, 1, false, 0},
        {"revoked by the responder", revoked.get(), host, true, 1, false, CERTCHK_REVOKED},
        {"revoked, but revocation off", revoked.get(), host, true, 0, false, CERTCHK_REV_OFF},
        {"unknown to the responder", notInIndex.get(), host, true, 1, false, CERTCHK_REV_UNKNOWN},
        {"responder unreachable", unreachable.get(), host, true, 1, false, CERTCHK_REV_UNKNOWN},
        {"responder silent past the time-out", silent.get(), host, true, 1, false, CERTCHK_REV_UNKNOWN},
        {"answer signed by a stranger", forgedAnswer.get(), host, true, 1, false, CERTCHK_REV_UNKNOWN},
        {"no responder named", noResponder.get(), host, true, 1, false, CERTCHK_REV_UNKNOWN},
        {"revoked by a CRL at hand", crlRevoked.get(), host, true, 1, true, CERTCHK_REVOKED},
        {"CRL at hand before the responder", crlRevokedOcspGood.get(), host, true, 1, true, CERTCHK_REVOKED},
        {"not on the CRL at hand", noResponder.get(), host, true, 1, true, 0},
        {"expired", expired.get(), host, true, 0, false, CERTCHK_EXPIRED | CERTCHK_CHAIN_FAILED | CERTCHK_REV_OFF},
        {"expired, revocation good", expired.get(), host, true, 1, false, CERTCHK_EXPIRED | CERTCHK_CHAIN_FAILED},
        {"not yet valid", notYetValid.get(), host, true, 0, false,
         CERTCHK_NOT_YET_VALID | CERTCHK_CHAIN_FAILED | CERTCHK_REV_OFF},
        {"wrong name", good.get(), "other.example.test", true, 0, false, CERTCHK_NAME_FAILED | CERTCHK_REV_OFF},
        {"name with a NUL", good.get(), std::string("vpn.example.test\0.evil", 22), true, 0, false,
         CERTCHK_NAME_FAILED | CERTCHK_REV_OFF},
        {"empty name", good.get(), "", true, 0, false, CERTCHK_NAME_FAILED | CERTCHK_REV_OFF},
        {"IPv4 address in the certificate", ipNamed.get(), "10.1.2.3", true, 0, false, CERTCHK_REV_OFF},
        {"IPv6 address in the certificate", ipNamed.get(), "fd00::5", true, 0, false, CERTCHK_REV_OFF},
        {"address not in the certificate", ipNamed.get(), "10.1.2.4", true, 0, false,
         CERTCHK_NAME_FAILED | CERTCHK_REV_OFF},
        // An address written as a DNS name or common name proves nothing.
        {"address only as a DNS name", ipNamed.get(), "127.0.0.1", true, 0, false,
         CERTCHK_NAME_FAILED | CERTCHK_REV_OFF},
        {"wildcard name", wildcard.get(), host, true, 0, false, CERTCHK_REV_OFF},
        {"wildcard covers one label only", wildcard.get(), "a.vpn.example.test", true, 0, false,
         CERTCHK_NAME_FAILED | CERTCHK_REV_OFF},
        {"untrusted root", foreign.get(), host, true, 0, false, CERTCHK_ROOT_FAILED | CERTCHK_REV_OFF},
        // No trusted issuer vouches for the responder's answer.
        {"untrusted root, revocation on", foreign.get(), host, true, 1, false,
         CERTCHK_ROOT_FAILED | CERTCHK_REV_UNKNOWN},
        {"self-signed", selfSigned.get(), host, true, 0, false, CERTCHK_ROOT_FAILED | CERTCHK_REV_OFF},
        {"self-signed, revocation on", selfSigned.get(), host, true, 1, false,
         CERTCHK_ROOT_FAILED | CERTCHK_REV_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertCheckOptions options;
        options.trustedRoots = c.withCrl ? trustedWithCrl : trusted;
        options.readRevocationSetting = revocationSetting(c.settingReadable, c.setting);
        // Keeps the silent-responder case to about one second; the total budget stays at its
        // default of ten.
        options.ocspTimeout = std::chrono::seconds(1);
        // A nonzero start shows that the call clears the word rather than only adding bits.
        uint32_t flags = 0xdeadbeef;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(verifyServerCertificate(&flags, c.cert, c.server, options), kCertCheckDone);
        EXPECT_EQ(flags, c.flags) << std::hex << "got 0x" << flags << " want 0x" << c.flags;
        // The time-out bounds the wait for a silent responder.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    ::close(silentFd);
}

// Listeners that take connections into their backlog and never answer: a
// responder that hangs, and a record of who was asked.
class SilentResponders {
public:
    // Listeners on consecutive ports from firstPort, each with its own URL.
    SilentResponders(int firstPort, int count) {
        for (int i = 0; i < count; ++i) {
            fds_.push_back(silentListener(firstPort + i));
            urls_.push_back(localUrl(firstPort + i));
        }
    }
    ~SilentResponders() {
        for (const int fd : fds_) ::close(fd);
    }
    // False when any listener could not be made.
    bool ok() const { return std::find(fds_.begin(), fds_.end(), -1) == fds_.end(); }
    LeafRequest naming(long serial) const {
        // The first URL goes in ocspUrl and the rest in moreOcspUrls, so the certificate names all
        // of them.
        LeafRequest request = leaf(serial, urls_.front());
        request.moreOcspUrls.assign(urls_.begin() + 1, urls_.end());
        return request;
    }
    // How many of them were connected to (a connection waits in the backlog).
    int asked() const {
        int n = 0;
        for (const int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) ++n;
        }
        return n;
    }

private:
    std::vector<int> fds_;
    std::vector<std::string> urls_;
};

// A certificate that only names a trusted authority as its issuer, signed by
// any other key, proves nothing: none of the responders it names is asked.
TEST_F(CertChainTest, ForgedIssuerMakesNoResponderBeAsked) {
    // Ports 18100 to 18111.
    const SilentResponders responders(18100, 12);
    ASSERT_TRUE(responders.ok());
    // Names authority_ as issuer but is signed by another key: the signature error maps to
    // kRootAndChain, which sets both ROOT_FAILED and CHAIN_FAILED and leaves the chain unverified.
    const TestX509Ptr forged = otherAuthority_.forge(responders.naming(0x3001), authority_);
    ASSERT_TRUE(forged);
    CertCheckOptions options;
    options.trustedRoots = testing::storeTrusting({authority_.certificate()});
    options.readRevocationSetting = revocationSetting(true, 1);
    options.ocspTimeout = std::chrono::seconds(1);
    uint32_t flags = 0;
    ASSERT_EQ(verifyServerCertificate(&flags, forged.get(), "vpn.example.test", options), kCertCheckDone);
    EXPECT_EQ(flags, CERTCHK_ROOT_FAILED | CERTCHK_CHAIN_FAILED | CERTCHK_REV_UNKNOWN) << std::hex << flags;
    // With `verified` false, revocationOf stops after the CRL step and never reads the
    // certificate's URLs.
    EXPECT_EQ(responders.asked(), 0);
}

// A real certificate naming twelve responders that all hang: the check asks
// no more of them than its bounds allow, in time and in number.
TEST_F(CertChainTest, HangingRespondersAreAskedWithinTheBounds) {
    struct Case {
        const char* name;
        int total;       // seconds for all responders
        int responders;  // at most
        int maxAsked;
    };
    // First case: each silent responder uses its one-second time-out, so after about three the
    // budget has under a second left and the loop stops, at most 3 asked. Second case: the
    // budget's count of 2 reaches zero after two responders, well before the sixty seconds run
    // out.
    const Case cases[] = {
        {"time runs out first", 3, 12, 3},
        {"number runs out first", 60, 2, 2},
    };
    // Advanced by 12 per case (18200 to 18211, then 18212 to 18223), so no port is used by both
    // cases.
    int port = 18200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SilentResponders responders(port, 12);
        port += 12;
        ASSERT_TRUE(responders.ok());
        const TestX509Ptr cert = issue(responders.naming(0x3002));
        CertCheckOptions options;
        options.trustedRoots = testing::storeTrusting({authority_.certificate()});
        options.readRevocationSetting = revocationSetting(true, 1);
        options.ocspTimeout = std::chrono::seconds(1);
        options.ocspTotalTimeout = std::chrono::seconds(c.total);
        options.ocspMaxResponders = c.responders;
        uint32_t flags = 0;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(verifyServerCertificate(&flags, cert.get(), "vpn.example.test", options), kCertCheckDone);
        const auto took = std::chrono::steady_clock::now() - started;
        // The chain is real and the name matches, so only the revocation bit remains.
        EXPECT_EQ(flags, CERTCHK_REV_UNKNOWN) << std::hex << flags;
        EXPECT_GE(responders.asked(), 1);
        EXPECT_LE(responders.asked(), c.maxAsked);
        // Each responder has its second; twelve of them would take twelve.
        EXPECT_LT(took, std::chrono::seconds(std::min(c.total, c.maxAsked) + 3));
    }
}

TEST_F(CertChainTest, NoCertificateOrNoOutputWord) {
    const TestX509Ptr cert = issue(leaf(0x2001, ""));
    uint32_t flags = 0x55;
    // The null checks come before the word is cleared, so `flags` keeps its value.
    EXPECT_EQ(verifyServerCertificate(nullptr, cert.get(), "vpn.example.test"), kCertCheckNoInput);
    EXPECT_EQ(verifyServerCertificate(&flags, nullptr, "vpn.example.test"), kCertCheckNoInput);
    EXPECT_EQ(flags, 0x55u);
}

// The setting is read from the user's file when no reader is given.
TEST_F(CertChainTest, RevocationSettingFromTheUsersFile) {
    const TestX509Ptr crlRevoked = issue(leaf(0x3001, ""));
    const testing::TestCrlPtr crl = authority_.crl({crlRevoked.get()});
    CertCheckOptions options;
    options.trustedRoots = testing::storeTrusting({authority_.certificate()}, {crl.get()});
    // The folder has no settings file yet, so the setting cannot be read and counts as off, though
    // the CRL would revoke.
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1), 0);

    uint32_t flags = 0;
    ASSERT_EQ(verifyServerCertificate(&flags, crlRevoked.get(), "vpn.example.test", options), kCertCheckDone);
    EXPECT_EQ(flags, CERTCHK_REV_OFF);

    ASSERT_EQ(::mkdir((folder_ / "Vantrel").c_str(), 0700), 0);
    // With the setting on, the CRL in the store answers revoked and no further check is made.
    std::ofstream(folder_ / "Vantrel/internet-settings.conf") << "CertificateRevocation=1\n";
    ASSERT_EQ(verifyServerCertificate(&flags, crlRevoked.get(), "vpn.example.test", options), kCertCheckDone);
    EXPECT_EQ(flags, CERTCHK_REVOKED);
}

// Without a store of its own the check trusts the system's CA bundle: one of
// its roots passes the root question, our test authority's leaf does not.
TEST_F(CertChainTest, SystemBundleIsTheDefaultTrust) {
    // The first certificate in the system bundle file serves as a root the system trusts.
    FILE* bundle = std::fopen("/etc/ssl/certs/ca-certificates.crt", "r");
    if (bundle == nullptr) GTEST_SKIP() << "no system CA bundle";
    const TestX509Ptr systemRoot(PEM_read_X509(bundle, nullptr, nullptr, nullptr));
    std::fclose(bundle);
    ASSERT_TRUE(systemRoot);
    CertCheckOptions options;
    options.readRevocationSetting = revocationSetting(true, 0);

    uint32_t flags = 0;
    // The name cannot match, so only the root bits are checked.
    ASSERT_EQ(verifyServerCertificate(&flags, systemRoot.get(), "nobody.invalid", options), kCertCheckDone);
    EXPECT_EQ(flags & (CERTCHK_ROOT_FAILED | CERTCHK_ROOT_ERROR), 0u);

    const TestX509Ptr ours = issue(leaf(0x4001, ""));
    ASSERT_EQ(verifyServerCertificate(&flags, ours.get(), "vpn.example.test", options), kCertCheckDone);
    // The test authority is not in the system bundle, so only the root question fails; the setting
    // is off.
    EXPECT_EQ(flags, CERTCHK_ROOT_FAILED | CERTCHK_REV_OFF);
}

}  // namespace
}  // namespace vantrel::vpnclient::certs
