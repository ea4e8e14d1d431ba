#include "libvpn/ssl_helper.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <set>
#include <string>
#include <vector>

#include "crypto/openssl_ptr.h"
#include "libvpn/callbacks.h"
#include "libvpn/status_codes.h"

namespace vantrel::vpn {
namespace {

// Made with `openssl req -x509 -newkey ec`; its MD5 fingerprint as the
// openssl tool prints it is below.
constexpr char kCertificatePem[] = R"(-----BEGIN CERTIFICATE-----
MIIBizCCATGgAwIBAgIUFZKK4ARi7QqUKJfJIT46ITVwAb4wCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQZmluZ2VycHJpbnQudGVzdDAeFw0yNjEyMTQxNDEzMzJaFw0z
NjEyMTExNDEzMzJaMBsxGTAXBgNVBAMMEGZpbmdlcnByaW50LnRlc3QwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAAQgAkkfpxUiL9zIQS8fi0C/nxdyFaEjQyxAFkZf
EX2kwRsWWuR33POQ2VODLEWZKy6AZsBd519c9dHpLqz/JsiMo1MwUTAdBgNVHQ4E
FgQUPpPoh2GBiyt/xvtDP+jJEH/0ebwwHwYDVR0jBBgwFoAUPpPoh2GBiyt/xvtD
P+jJEH/0ebwwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAqoiV
s5nluPqxj/vqqDt+fJXb61Ox6Zhd/buiijFY3EoCIBKt17bdl6BtuZYUQiuztke3
n808iZxQocQECzGNUlJd
-----END CERTIFICATE-----
)";
constexpr char kMd5Fingerprint[] = "74:82:58:2B:85:E4:93:A2:A6:7F:FE:80:10:DE:BD:BC";

crypto::X509Ptr loadCertificate() {
    crypto::BioPtr bio(BIO_new_mem_buf(kCertificatePem, -1));
    return crypto::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

TEST(SslHelper, FingerprintIsUppercaseMd5Pairs) {
    const auto cert = loadCertificate();
    ASSERT_TRUE(cert);
    std::string text = "old";
    ASSERT_EQ(getCertificateFingerprint(cert.get(), text), 0);
    EXPECT_EQ(text, kMd5Fingerprint);
    EXPECT_EQ(text.size(), 47u);

    std::string untouched = "old";
    EXPECT_EQ(getCertificateFingerprint(nullptr, untouched), VPNERR_OUT_OF_MEMORY);
    EXPECT_EQ(untouched, "old");
}

TEST(SslHelper, ClientContextIsTls12OrNewerWithTheTunnelCiphers) {
    SslHelperClient& helper = SslHelperClient::instance();
    EXPECT_EQ(&helper, &SslHelperClient::instance());
    ASSERT_EQ(helper.initialize(""), 0);
    ASSERT_TRUE(helper.initialized());
    const SslPtr session = helper.newSession();
    ASSERT_TRUE(session);
    EXPECT_FALSE(SSL_is_server(session.get()));
    EXPECT_EQ(SSL_get_min_proto_version(session.get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_get_verify_mode(session.get()), SSL_VERIFY_NONE);
    EXPECT_EQ(SSL_get_certificate(session.get()), nullptr);

    // Up to TLS 1.2 only the list's suites that this OpenSSL still has.
    std::set<std::string> legacy;
    for (int i = 0; const char* name = SSL_get_cipher_list(session.get(), i); ++i) {
        if (std::string(name).rfind("TLS_", 0) != 0) legacy.insert(name);
    }
    EXPECT_TRUE(legacy.count("AES256-SHA"));
    for (const std::string& name : legacy) EXPECT_TRUE(name == "AES256-SHA" || name == "DES-CBC3-SHA") << name;
}

TEST(SslHelper, SecondInitializeKeepsTheContext) {
    SslHelperClient& helper = SslHelperClient::instance();
    ASSERT_EQ(helper.initialize(""), 0);
    const SslPtr first = helper.newSession();
    ASSERT_EQ(helper.initialize("/elsewhere/"), 0);
    const SslPtr second = helper.newSession();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(SSL_get_SSL_CTX(first.get()), SSL_get_SSL_CTX(second.get()));
}

TEST(SslHelper, BaseHelperHasNoContextUntilMade) {
    SslHelper server;  // the server-side method of the base
    EXPECT_FALSE(server.newSession());
    ASSERT_TRUE(server.createClientContext());
    const SslPtr session = server.newSession();
    ASSERT_TRUE(session);
    EXPECT_TRUE(SSL_is_server(session.get()));
}

}  // namespace
}  // namespace vantrel::vpn
