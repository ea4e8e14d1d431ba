#pragma once

#include <openssl/types.h>

#include <string>

#include "crypto/openssl_ptr.h"
#include "utils/mutex.h"

namespace vantrel::crypto {
class Certificate;
}

namespace vantrel::ssl {

// A new SSL_CTX of `method` with the TLS baseline every end of this system
// keeps: TLS 1.2 as the lowest version, no compression. Null when OpenSSL
// fails (its errors stay queued for the caller).
crypto::SslCtxPtr newTlsContext(const SSL_METHOD* method);

// An SSL_CTX made on demand, with its certificate and private-key files.
// Method kinds come in triples of client, server and either-end methods:
// 1-3, 4-6, 7-9, 10-12 (and any other value as 6). OpenSSL 3 has no SSL 2.0,
// SSL 3.0 or TLS 1.0 to offer, so every kind gives the version-flexible TLS
// method of its role with TLS 1.2 as the lowest version and no compression.
// Results are 0 for success and -1 for failure, with the OpenSSL errors kept
// in the calling thread's SslErrHandler list.
class SslContext {
public:
    static constexpr int kDefaultKind = 9;

    // Makes sure OpenSslInit exists; no SSL_CTX yet.
    SslContext();
    ~SslContext() = default;
    SslContext(const SslContext&) = delete;
    SslContext& operator=(const SslContext&) = delete;

    // The lock under which contexts are created (and, by their owners, set
    // up). Recursive; a leaf lock apart from OpenSSL's own.
    static cell::VMutex& contextMutex();

    // Creates the SSL_CTX of `kind`. -1 when one exists already (the first
    // kind stays) or OpenSSL fails.
    int create(int kind);
    // create(kDefaultKind) unless a context exists.
    int ensureCreated();

    // Loads a PEM certificate, once: after a successful load later calls
    // return 0 and load nothing. A failed load returns -1 and leaves room
    // for another attempt.
    int useCertificateFile(const std::string& path);
    // Loads a PEM private key and checks it against the certificate, once,
    // like useCertificateFile.
    int usePrivateKeyFile(const std::string& path);
    // Whether the private key matches the certificate.
    int checkPrivateKey();
    // The ciphers offered up to TLS 1.2 (TLS 1.3 keeps its own suites), in
    // OpenSSL's list syntax; names OpenSSL no longer has are skipped. -1 when
    // no context can be made, or when no cipher of the list is left: the
    // context then offers TLS 1.3 alone.
    int setCipherList(const std::string& list);
    // Puts the context's certificate into `target` (which holds its own
    // reference). False when there is none.
    bool getCertificate(crypto::Certificate& target);

    // Frees the SSL_CTX and forgets both files.
    void reset();

    SSL_CTX* get() const { return ctx_.get(); }
    // The kind given to create(); -1 before.
    int kind() const { return kind_; }
    const std::string& certificateFile() const { return certificateFile_; }
    const std::string& privateKeyFile() const { return privateKeyFile_; }

private:
    crypto::SslCtxPtr ctx_;
    int kind_ = -1;
    std::string privateKeyFile_;
    int privateKeyType_ = -1;  // 1 (PEM) once loaded
    std::string certificateFile_;
    int certificateType_ = -1;  // 1 (PEM) once loaded
};

}  // namespace vantrel::ssl
