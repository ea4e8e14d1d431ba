#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "auth/sasl.h"

namespace vantrel::auth {

// PLAIN (RFC 4616): one response, NUL user NUL password.
class PlainClient : public SaslClient {
public:
    using SaslClient::SaslClient;
    int step(std::string& text) override;
    std::string mechanismName() const override { return "PLAIN"; }
};

// LOGIN: the user name for the prompt "Username:", then the password for
// "Password:" (both base64, compared as received).
class LoginClient : public SaslClient {
public:
    using SaslClient::SaslClient;
    int step(std::string& text) override;
    std::string mechanismName() const override { return "LOGIN"; }
};

// CRAM-MD5 (RFC 2195): user, space, HMAC-MD5 of the challenge in hex.
class CramMD5Client : public SaslClient {
public:
    using SaslClient::SaslClient;
    int step(std::string& text) override;
    std::string mechanismName() const override { return "CRAM-MD5"; }
};

// DIGEST-MD5 (RFC 2831), quality of protection "auth" only: the response to
// the challenge, then the check of the server's rspauth.
class DigestMD5Client : public SaslClient {
public:
    // Makes a client nonce; empty means failure.
    using NonceSource = std::function<std::string()>;

    // The client nonce is the hex of 16 bytes of the process's random source.
    explicit DigestMD5Client(const AuthParam& param);
    DigestMD5Client(const AuthParam& param, NonceSource clientNonce);
    int step(std::string& text) override;
    std::string mechanismName() const override { return "DIGEST-MD5"; }

    // Parses "name=value,name=\"quoted\",..." into `out` (repeated names
    // keep the last value). False on an empty text, a missing "=", an
    // unterminated quote or text after a closing quote.
    static bool parseDirectives(std::string_view text, std::map<std::string, std::string>& out);

private:
    std::map<std::string, std::string> directives_;
    std::string expectedRspauth_;
    NonceSource clientNonce_;
};

// HMAC-MD5 (RFC 2104) of `data` under `key`, 32 lower-case hex digits.
std::string hmacMd5Hex(std::string_view key, std::string_view data);

}  // namespace vantrel::auth
