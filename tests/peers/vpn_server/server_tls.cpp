/*
 * Builds the server-side OpenSSL context from ServerOptions: compression off, the version bounds,
 * an optional cipher list, then either the PEM chain and key files or a process-wide self-signed
 * identity. sharedIdentity creates that identity once and gives every later context the same
 * certificate and key. opensslError turns the earliest queued OpenSSL error into the text returned
 * through `error`.
 */
#include "vpn_server/server_tls.h"

#include <openssl/err.h>

#include "crypto/certificate.h"
#include "crypto/openssl_init.h"

namespace vantrel::vpn_server {

namespace {

// Key generation is slow, and tests start many servers.
const crypto::Certificate* sharedIdentity() {
    static crypto::Certificate cert;
    // A function-local static is initialised once, even with concurrent callers. If
    // createSelfSigned fails, `made` stays false and every later call returns null without trying
    // again.
    static const bool made = [] {
        crypto::CertificateRequest request;
        // Valid from an hour before creation until 365 days after it (31,536,000 s).
        request.notBeforeOffset = -3600;
        request.notAfterOffset = 365 * 24 * 3600;
        request.nameEntries = {{"O", "Vantrel test peers"}, {"CN", "vpn-test-server"}};
        return cert.createSelfSigned(request);
    }();
    return made ? &cert : nullptr;
}

std::string opensslError(const char* what) {
    char text[256];
    // ERR_get_error takes the earliest queued error; clearing the rest keeps stale entries out of
    // the next message.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

}  // namespace

crypto::SslCtxPtr makeServerContext(const ServerOptions& options, std::string& error) {
    crypto::OpenSslInit::instance();
    crypto::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        error = opensslError("SSL_CTX_new");
        return nullptr;
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_min_proto_version(ctx.get(), options.tlsMinVersion) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), options.tlsMaxVersion) != 1) {
        error = opensslError("TLS versions");
        return nullptr;
    }
    if (!options.cipherList.empty() && SSL_CTX_set_cipher_list(ctx.get(), options.cipherList.c_str()) != 1) {
        error = opensslError("cipher list");
        return nullptr;
    }
    // Setting either name takes this branch, and an empty other name makes its load fail.
    if (!options.certificateFile.empty() || !options.keyFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1) {
            error = opensslError("certificate files");
            return nullptr;
        }
        return ctx;
    }
    const crypto::Certificate* identity = sharedIdentity();
    if (identity == nullptr || SSL_CTX_use_certificate(ctx.get(), identity->get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), identity->key().get()) != 1) {
        error = opensslError("self-signed certificate");
        return nullptr;
    }
    return ctx;
}

}  // namespace vantrel::vpn_server
