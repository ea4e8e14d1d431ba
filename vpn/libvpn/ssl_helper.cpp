#include "libvpn/ssl_helper.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "crypto/openssl_init.h"
#include "libvpn/callbacks.h"
#include "libvpn/status_codes.h"
#include "ssl/ssl_context.h"
#include "utils/hex.h"

namespace vantrel::vpn {

SSLHelper::SSLHelper() { crypto::OpenSslInit::instance(); }

SSLHelper::~SSLHelper() {
    lock_.writeLock();
    cell::MutexGuard guard(&lock_);
    context_.reset();
}

const SSL_METHOD* SSLHelper::method() const { return TLS_server_method(); }

SslPtr SSLHelper::newSession() const {
    lock_.readLock();
    cell::MutexGuard guard(&lock_);
    return SslPtr(context_ ? SSL_new(context_.get()) : nullptr);
}

void SSLHelper::log(int level, int status, int detail, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logV(level, status, detail, format, args);
    va_end(args);
}

void SSLHelper::logV(int, int, int, const char*, va_list) {}

void SslHelper::logV(int level, int status, int detail, const char* format, va_list args) {
    if (level == 0) {
        libVpnCallbacks().vlog(LibVpnCallbacks::kVpnSsl, format, args);
    } else {
        libVpnCallbacks().verror(LibVpnCallbacks::kVpnSsl, status, detail, format, args);
    }
}

int SslHelper::initialize(const std::string& /*folder*/) {
    lock_.writeLock();
    cell::MutexGuard guard(&lock_);
    if (initialized_) return VPNERR_SUCCESS;
    if (createClientContext()) {
        initialized_ = true;
    } else {
        log(2, VPNERR_SSL_HANDSHAKE, 0, "Unable to initialize SSL. Please check VPN certificate and private key.");
    }
    return VPNERR_SUCCESS;
}

bool SslHelper::initialized() const {
    lock_.readLock();
    cell::MutexGuard guard(&lock_);
    return initialized_;
}

bool SslHelper::createClientContext() {
    lock_.writeLock();
    cell::MutexGuard guard(&lock_);
    context_.reset();
    ERR_clear_error();
    SslCtxPtr ctx = ssl::newTlsContext(method());
    if (!ctx) {
        const unsigned long code = ERR_get_error();
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        log(2, VPNERR_SSL_CONTEXT, static_cast<int>(code), "Unable to create client SSL context: %s", text);
        return false;
    }
    if (SSL_CTX_set_cipher_list(ctx.get(), kTunnelCipherList) != 1) {
        ERR_clear_error();
        libVpnCallbacks().log(LibVpnCallbacks::kVpnCipher, "CIPHER CIPHER CIPHER: SSL_CTX_set_cipher_list() failed");
    }
    context_ = std::move(ctx);
    return true;
}

const SSL_METHOD* SslHelperClient::method() const { return TLS_client_method(); }

SslHelperClient& SslHelperClient::instance() {
    static SslHelperClient helper;
    return helper;
}

int getCertificateFingerprint(X509* certificate, std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_md5(), digest, &size) != 1 || size == 0) {
        ERR_clear_error();
        return VPNERR_OUT_OF_MEMORY;
    }
    char hex[3 * EVP_MAX_MD_SIZE];
    utils::formatHexColons(hex, digest, size);
    std::string result(hex);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    text = std::move(result);
    return VPNERR_SUCCESS;
}

}  // namespace vantrel::vpn
