#pragma once

#include <openssl/x509.h>

#include <string>

#include "crypto/openssl_ptr.h"
#include "vpn_server/server_options.h"

namespace vantrel::vpn_server {

// The control channel's TLS context: the options' versions and cipher list,
// and their certificate files or, without them, one self-signed RSA
// certificate made once per process. Null with `error` set on failure.
crypto::SslCtxPtr makeServerContext(const ServerOptions& options, std::string& error);

}  // namespace vantrel::vpn_server
