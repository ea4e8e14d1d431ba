#pragma once

// Shared test material: RSA key generation is slow, so each test binary
// makes one self-signed certificate and reuses it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/certificate.h"
#include "crypto/pem_file.h"

namespace vantrel::crypto::testing {

// The request the database server makes (1024-bit key, exponent 3, serial 0,
// no validity period), which generation raises to sound values.
inline CertificateRequest weakServerRequest() {
    CertificateRequest request;
    request.version = 3;
    request.serialNumber = 0;
    request.notBeforeOffset = 0;
    request.notAfterOffset = 0;
    request.keyBits = 1024;
    request.publicExponent = 3;
    request.nameEntries = {{"C", "US"}, {"O", "Vantrel Technologies"}, {"OU", "vantrel.example"}};
    return request;
}

inline const Certificate& sharedCertificate() {
    static const Certificate cert = [] {
        Certificate c;
        if (!c.createSelfSigned(weakServerRequest())) std::abort();
        return c;
    }();
    return cert;
}

// The fingerprint, or "" when there is none.
inline std::string fingerprintOf(const Certificate& cert) {
    std::string fp;
    return cert.fingerprint(fp) ? fp : std::string();
}

// A temporary folder removed when the test binary ends.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// sharedCertificate() written as "server.crt" and "key.pem".
struct PemFiles {
    TempDir dir;
    std::string certificate = dir.file("server.crt");
    std::string key = dir.file("key.pem");
    PemFiles() {
        if (!writePemFile(sharedCertificate(), certificate, kCertificateFileMode) ||
            !writePemFile(sharedCertificate().key(), key, kPrivateKeyFileMode))
            std::abort();
    }
};

inline const PemFiles& sharedPemFiles() {
    static const PemFiles files;
    return files;
}

}  // namespace vantrel::crypto::testing
