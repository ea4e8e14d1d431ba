#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

// What the certificate windows show of a certificate, as UTF-8 text.
namespace vantrel::vpnclient::certs {

// One entry of a certificate name: its attribute's OpenSSL number (NID), the
// attribute's short name ("CN", "OU") and its value.
struct CertNameField {
    int nid = 0;
    std::string shortName;
    std::string value;
};

// What an embedded NUL of a name value shows as: U+2400 SYMBOL FOR NULL, so
// that a name is never cut at a NUL and "a\0.evil" never reads as "a".
inline constexpr const char* kShownNul = "\xE2\x90\x80";

// The value of a name entry as UTF-8 (ASN1_STRING_to_UTF8 decodes every
// string type, BMPString and UniversalString included), with each NUL shown
// as kShownNul and nothing cut. Empty when it cannot be decoded.
std::string nameEntryText(const X509_NAME_ENTRY* entry);

// Every entry of `name` in ascending NID order, entries with the same NID in
// the certificate's order. Empty for a null name.
std::vector<CertNameField> certNameFields(const X509_NAME* name);

// MD5 of the certificate as 16 upper-case hex pairs joined by ":" (47
// characters), as the store keeps it and the user sees it. False, leaving
// `text` alone, when there is no certificate or no digest.
bool certificateFingerprint(X509* certificate, std::string& text);

// The serial number's magnitude, each byte as two lower-case hex digits
// followed by one space ("01 a4 "). Empty without a serial number.
std::string serialNumberText(X509* certificate);

// A date as ASN1_TIME_print writes it ("Jan  2 03:04:05 2030 GMT"); empty
// when it cannot be printed.
std::string certificateTimeText(const ASN1_TIME* time);

}  // namespace vantrel::vpnclient::certs
