#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "utils/c_deleter.h"

namespace vantrel::crypto {

// OpenSSL objects in unique_ptr, freed by their own free function.
using utils::CDeleter;

using BioPtr = std::unique_ptr<BIO, CDeleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, CDeleter<BN_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, CDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, CDeleter<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, CDeleter<X509_free>>;
using SslPtr = std::unique_ptr<SSL, CDeleter<SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, CDeleter<SSL_CTX_free>>;

}  // namespace vantrel::crypto
