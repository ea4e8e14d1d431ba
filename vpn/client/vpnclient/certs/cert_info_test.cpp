/*
 * Checks the certificate text helpers against self-signed leaves from the test PKI. The tests
 * cover name decoding and ordering, serial formatting, fingerprint shape, date printing and the
 * results for null input.
 */
#include "client/vpnclient/certs/cert_info.h"

#include <gtest/gtest.h>

#include <string>

#include "client/vpnclient/certs/testing/cert_test_pki.h"

namespace vantrel::vpnclient::certs {
namespace {

using namespace std::string_literals;

// Names as a server may send them: other scripts, a BMPString, and a NUL that
// would cut "vpn.example.test\0.evil" to the trusted-looking part.
TEST(CertInfoTest, NameFieldsAsUtf8WithNulsShown) {
    testing::LeafRequest request;
    request.serial = 0x1a2b;
    request.subject = {
        {"OU", "second-in-order"},
        {"CN", "vpn.example.test\0.evil"s},
        {"O", "Z\u00fcrich \u0416 \u6771\u4eac"},
        {"bmp:OU", "\x04\x16\x00\x41"s},  // U+0416 U+0041 as UTF-16BE
        {"C", "DE"},
    };
    const testing::TestX509Ptr cert = testing::selfSignedLeaf(request);
    ASSERT_TRUE(cert);

    const std::vector<CertNameField> fields = certNameFields(X509_get_subject_name(cert.get()));
    ASSERT_EQ(fields.size(), 5u);
    struct Expected {
        int nid;
        const char* shortName;
        std::string value;
    };
    // The expected order is ascending NID, not the request's order, and the two OU entries keep
    // the order they were requested in.
    const Expected expected[] = {
        {NID_commonName, "CN", "vpn.example.test\u2400.evil"},
        {NID_countryName, "C", "DE"},
        {NID_organizationName, "O", "Z\u00fcrich \u0416 \u6771\u4eac"},
        {NID_organizationalUnitName, "OU", "second-in-order"},  // two OUs keep the certificate's order
        {NID_organizationalUnitName, "OU", "\u0416A"},
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fields[i].nid, expected[i].nid);
        EXPECT_EQ(fields[i].shortName, expected[i].shortName);
        EXPECT_EQ(fields[i].value, expected[i].value);
    }
    // A null name gives an entry count of 0 and so an empty vector.
    EXPECT_TRUE(certNameFields(nullptr).empty());
    // 0x1a2b is stored as the bytes 0x1a and 0x2b, each printed as two lower-case digits followed
    // by a space.
    EXPECT_EQ(serialNumberText(cert.get()), "1a 2b ");
}

TEST(CertInfoTest, FingerprintAndDates) {
    const testing::TestX509Ptr cert = testing::selfSignedLeaf({});
    ASSERT_TRUE(cert);
    // The sentinel value shows that a failed call leaves the output string untouched.
    std::string fingerprint = "unchanged";
    EXPECT_FALSE(certificateFingerprint(nullptr, fingerprint));
    EXPECT_EQ(fingerprint, "unchanged");
    ASSERT_TRUE(certificateFingerprint(cert.get(), fingerprint));
    ASSERT_EQ(fingerprint.size(), 47u);
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        const char c = fingerprint[i];
        // Every third character from index 2 (2, 5, 8, …) is a colon, and the rest are upper-case
        // hex digits.
        if (i % 3 == 2) {
            EXPECT_EQ(c, ':');
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << fingerprint;
        }
    }

    ASN1_TIME* time = ASN1_TIME_new();
    ASSERT_EQ(ASN1_TIME_set_string(time, "20300102030405Z"), 1);
    // ASN1_TIME_print pads a one-digit day with a space, hence the two spaces after the month.
    EXPECT_EQ(certificateTimeText(time), "Jan  2 03:04:05 2030 GMT");
    ASN1_TIME_free(time);
    // With a null time the memory BIO is still made, but the null check fails and the result is
    // empty.
    EXPECT_EQ(certificateTimeText(nullptr), "");
}

}  // namespace
}  // namespace vantrel::vpnclient::certs
