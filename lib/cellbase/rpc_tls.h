#pragma once

// The control RPC's TLS, the same at both ends.
namespace vantrel::cellbase {

// The ciphers of TLS 1.2 and older. OpenSSL 3 no longer has the old names
// in it; what is left is its default list in its own order.
inline constexpr const char* kRpcCipherList = "DEFAULT:!LOW:!EXPORT:!SSLv2:!ADH:RC4+RSA:+HIGH:+MEDIUM";

}  // namespace vantrel::cellbase
