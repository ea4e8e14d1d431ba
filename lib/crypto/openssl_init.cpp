/*
 * Runs OpenSSL's SSL and crypto initialisation with error strings once, through a function-local
 * static, and records whether it succeeded.
 */
#include "crypto/openssl_init.h"

#include <openssl/ssl.h>

#include "crypto/ssl_err_handler.h"

namespace vantrel::crypto {

OpenSslInit::OpenSslInit() {
    ready_ = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
    if (!ready_) SslErrHandler::saveErrors();
}

OpenSslInit& OpenSslInit::instance() {
    static OpenSslInit init;
    return init;
}

}  // namespace vantrel::crypto
