/*
 * Turns OpenSSL certificate data into UTF-8 text for display: name entries with embedded NULs made
 * visible, a name's entries sorted by NID, an MD5 fingerprint, the serial number and a printed
 * date. The functions keep no state. After an OpenSSL failure they clear the thread's error queue
 * and return an empty result or false.
 */
#include "client/vpnclient/certs/cert_info.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "utils/c_deleter.h"

namespace vantrel::vpnclient::certs {

namespace {

using utils::CDeleter;
using BioPtr = std::unique_ptr<BIO, CDeleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, CDeleter<BN_free>>;

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

std::string nameEntryText(const X509_NAME_ENTRY* entry) {
    const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (data == nullptr) return {};
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    // A negative length is the conversion's failure result. Clearing the error queue keeps this
    // failure out of a later, unrelated error check.
    if (length < 0 || utf8 == nullptr) {
        ERR_clear_error();
        return {};
    }
    std::string text;
    // This is only a lower bound, since each NUL grows the text by three bytes.
    text.reserve(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        if (utf8[i] == 0) {
            text += kShownNul;
        } else {
            text += static_cast<char>(utf8[i]);
        }
    }
    OPENSSL_free(utf8);
    return text;
}

std::vector<CertNameField> certNameFields(const X509_NAME* name) {
    std::vector<CertNameField> fields;
    const int count = name ? X509_NAME_entry_count(name) : 0;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        const char* shortName = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        fields.push_back({nid, shortName ? shortName : "", nameEntryText(entry)});
    }
    // The sort is stable, so entries with the same NID, such as two OU entries, keep the
    // certificate's order.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const CertNameField& a, const CertNameField& b) { return a.nid < b.nid; });
    return fields;
}

bool certificateFingerprint(X509* certificate, std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_md5(), digest, &size) != 1 || size == 0) {
        ERR_clear_error();
        return false;
    }
    std::string result;
    // Each digest byte becomes two hex digits, with colons only between bytes. The 16 MD5 bytes
    // give 32 digits and 15 colons, 47 characters in all.
    for (unsigned int i = 0; i < size; ++i) {
        if (i > 0) result += ':';
        result += kUpperHex[digest[i] >> 4];
        result += kUpperHex[digest[i] & 0x0f];
    }
    text = std::move(result);
    return true;
}

std::string serialNumberText(X509* certificate) {
    const ASN1_INTEGER* serial = certificate ? X509_get0_serialNumber(certificate) : nullptr;
    if (serial == nullptr) return {};
    const BignumPtr number(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!number) {
        ERR_clear_error();
        return {};
    }
    // BN_bn2bin writes the magnitude big-endian, most significant byte first, so serial 0x1a2b
    // gives the bytes 0x1a, 0x2b and the text "1a 2b ". A zero serial has no bytes and gives an
    // empty text.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), bytes.data());
    std::string text;
    for (const unsigned char byte : bytes) {
        text += kLowerHex[byte >> 4];
        text += kLowerHex[byte & 0x0f];
        text += ' ';
    }
    return text;
}

std::string certificateTimeText(const ASN1_TIME* time) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || time == nullptr || ASN1_TIME_print(bio.get(), time) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    // The memory BIO's data carries no terminating NUL, so the string is built from the returned
    // length.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace vantrel::vpnclient::certs
