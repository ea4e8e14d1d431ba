/*
 * Tests certificate creation against OpenSSL's own getters. It covers the shared test
 * certificate's version, key size, exponent, signature, subject, serial and validity, and compares
 * its fingerprint with the openssl command-line tool. It also checks a request with an explicit
 * serial and times, including a failure that clears a built certificate.
 */
#include "crypto/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <regex>
#include <string>

#include "crypto/testing/test_certificate.h"

namespace vantrel::crypto {
namespace {

using testing::sharedCertificate;
using testing::sharedPemFiles;

// Returns the output of a shell command, or an empty string when the command cannot be started.
std::string runCommand(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

std::string subjectField(X509* cert, int nid) {
    // The buffer is zeroed, so a missing field yields an empty string.
    char buf[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
    return buf;
}

TEST(Certificate, SelfSignedIsRaisedToSoundParameters) {
    const Certificate& cert = sharedCertificate();
    X509* x = cert.get();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_get_version(x), 2);  // v3

    EVP_PKEY* key = X509_get0_pubkey(x);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    // 2048 and 65537 are Key's minimum size and exponent.
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    BIGNUM* e = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(key, "e", &e));
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);

    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    // Verifying with the certificate's own key confirms that it was signed by that key.
    EXPECT_EQ(X509_verify(x, cert.key().get()), 1);
    EXPECT_EQ(X509_check_private_key(x, cert.key().get()), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_EQ(subjectField(x, NID_countryName), "US");
    EXPECT_EQ(subjectField(x, NID_organizationName), "Vantrel Technologies");
    EXPECT_EQ(subjectField(x, NID_organizationalUnitName), "vantrel.example");

    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    EXPECT_FALSE(BN_is_zero(bn));
    EXPECT_FALSE(BN_is_negative(bn));
    BN_free(bn);

    int days = 0;
    int seconds = 0;
    ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)));
    // kDefaultValiditySeconds is 3650 days, but the check only asks for at least 3649.
    EXPECT_GE(days, 3649);
    // A result of -1 means notBefore lies before the current time.
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(x)), -1);  // already valid
}

TEST(Certificate, FingerprintIsSha1InLowercaseHexPairs) {
    std::string fp;
    ASSERT_TRUE(sharedCertificate().fingerprint(fp));
    EXPECT_EQ(fp.size(), 59u);
    EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9a-f]{2}:){19}[0-9a-f]{2}"))) << fp;

    // The openssl tool agrees (it writes uppercase).
    std::string tool = runCommand("openssl x509 -noout -fingerprint -sha1 -in '" + sharedPemFiles().certificate + "'");
    // Lowercases the whole line, label included, before comparing.
    for (char& c : tool) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(tool, "sha1 fingerprint=" + fp + "\n");

    Certificate empty;
    std::string untouched = "keep";
    // A certificate with nothing in it fails and leaves the string as it was.
    EXPECT_FALSE(empty.fingerprint(untouched));
    EXPECT_EQ(untouched, "keep");
}

TEST(Certificate, SerialAndValidityFromTheRequestWhenGiven) {
    Certificate cert;
    CertificateRequest request;
    request.serialNumber = 7;
    request.notBeforeOffset = -60;
    request.notAfterOffset = 3600;
    request.nameEntries = {{"CN", "example"}};
    ASSERT_TRUE(cert.createSelfSigned(request));
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 7);
    int days = -1;
    int seconds = 0;
    ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())));
    EXPECT_EQ(days, 0);
    // 3600 - (-60) = 3660. The two times are set by separate calls, so a second or two of slack is
    // allowed.
    EXPECT_NEAR(seconds, 3660, 2);

    // A bad field name fails and leaves nothing half-built.
    request.nameEntries = {{"NoSuchField", "x"}};
    // The object held a good certificate from the first call, so the failed call must clear both
    // the certificate and its key.
    EXPECT_FALSE(cert.createSelfSigned(request));
    EXPECT_EQ(cert.get(), nullptr);
    EXPECT_EQ(cert.key().get(), nullptr);
}

}  // namespace
}  // namespace vantrel::crypto
