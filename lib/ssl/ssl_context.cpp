/*
 * Makes and configures one OpenSSL SSL_CTX per SslContext. The context is created either once by
 * create or lazily by ensureCreated with kDefaultKind. It is then loaded with a PEM certificate
 * and key, given a cipher list, or read for its certificate. Each OpenSSL failure goes through
 * fail(), which moves the queued errors into the calling thread's SslErrHandler list and yields
 * -1.
 */
#include "ssl/ssl_context.h"

#include <openssl/ssl.h>

#include "crypto/certificate.h"
#include "crypto/openssl_init.h"
#include "crypto/ssl_err_handler.h"

namespace vantrel::ssl {
namespace {

constexpr int kPem = 1;

// Kinds 1, 4, 7, 10 name client methods and 2, 5, 8, 11 server methods;
// everything else either end.
const SSL_METHOD* methodOf(int kind) {
    // For example, kind 7 gives TLS_client_method, while 9 (the default) and 0 both give
    // TLS_method.
    switch (kind) {
        case 1:
        case 4:
        case 7:
        case 10: return TLS_client_method();
        case 2:
        case 5:
        case 8:
        case 11: return TLS_server_method();
        default: return TLS_method();
    }
}

int fail() {
    crypto::SslErrHandler::saveErrors();
    return -1;
}

}  // namespace

crypto::SslCtxPtr newTlsContext(const SSL_METHOD* method) {
    crypto::SslCtxPtr ctx(SSL_CTX_new(method));
    // A context that refuses the minimum version is freed by SslCtxPtr and null is returned,
    // leaving OpenSSL's errors queued for the caller.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return nullptr;
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
    return ctx;
}

SslContext::SslContext() { crypto::OpenSslInit::instance(); }

cell::VMutex& SslContext::contextMutex() {
    static cell::VMutex mutex;
    return mutex;
}

int SslContext::create(int kind) {
    cell::VMutex& mu = contextMutex();
    mu.writeLock();
    cell::MutexGuard guard(&mu);
    // An existing context wins: -1 with no errors saved and kind_ unchanged.
    if (ctx_) return -1;
    crypto::SslCtxPtr ctx = newTlsContext(methodOf(kind));
    if (!ctx) return fail();
    ctx_ = std::move(ctx);
    kind_ = kind;
    return 0;
}

int SslContext::ensureCreated() { return ctx_ ? 0 : create(kDefaultKind); }

int SslContext::useCertificateFile(const std::string& path) {
    // Once a certificate is loaded, a new path is neither loaded nor recorded, so
    // certificateFile() keeps the good one. The path is stored before loading, so it also names a
    // failed attempt.
    if (certificateType_ == kPem) return 0;
    certificateFile_ = path;
    if (ensureCreated() != 0) return -1;
    if (SSL_CTX_use_certificate_file(ctx_.get(), path.c_str(), SSL_FILETYPE_PEM) <= 0) return fail();
    certificateType_ = kPem;
    return 0;
}

int SslContext::usePrivateKeyFile(const std::string& path) {
    if (privateKeyType_ == kPem) return 0;
    if (ensureCreated() != 0) return -1;
    privateKeyFile_ = path;
    if (SSL_CTX_use_PrivateKey_file(ctx_.get(), path.c_str(), SSL_FILETYPE_PEM) < 1) return fail();
    // A key that does not match the certificate is reported like a failed load. privateKeyType_
    // stays unset, so the next call loads again.
    if (checkPrivateKey() != 0) return -1;
    privateKeyType_ = kPem;
    return 0;
}

int SslContext::checkPrivateKey() {
    if (ensureCreated() != 0) return -1;
    return SSL_CTX_check_private_key(ctx_.get()) > 0 ? 0 : fail();
}

int SslContext::setCipherList(const std::string& list) {
    if (ensureCreated() != 0) return -1;
    return SSL_CTX_set_cipher_list(ctx_.get(), list.c_str()) == 1 ? 0 : fail();
}

bool SslContext::getCertificate(crypto::Certificate& target) {
    target.reset();
    if (ensureCreated() != 0) return false;
    X509* cert = SSL_CTX_get0_certificate(ctx_.get());
    // get0 only lends the context's pointer; the extra reference lets `target` outlive reset().
    if (!cert || !X509_up_ref(cert)) {
        crypto::SslErrHandler::saveErrors();
        return false;
    }
    target.reset(cert);
    return true;
}

void SslContext::reset() {
    ctx_.reset();
    kind_ = -1;
    privateKeyFile_.clear();
    privateKeyType_ = -1;
    certificateFile_.clear();
    certificateType_ = -1;
}

}  // namespace vantrel::ssl
