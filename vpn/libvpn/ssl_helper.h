#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <memory>
#include <string>

#include "crypto/openssl_ptr.h"
#include "libvpn/communication_object.h"
#include "utils/mutex.h"

namespace vantrel::vpn {

using crypto::SslCtxPtr;

// Cipher list of the tunnel's connections up to TLS 1.2; TLS 1.3 keeps
// OpenSSL's suites.
inline constexpr const char* kTunnelCipherList = "DES-CBC3-SHA:AES256-SHA:@STRENGTH";

// Holds the SSL context of the tunnel's connections.
class SSLHelper {
public:
    // Makes sure the process's OpenSSL set-up exists.
    SSLHelper();
    SSLHelper(const SSLHelper&) = delete;
    SSLHelper& operator=(const SSLHelper&) = delete;
    virtual ~SSLHelper();

    // The method contexts are made with: version-flexible, server side here.
    virtual const SSL_METHOD* method() const;

    // A session made from the context under the read lock; null when no
    // context exists. The session is then used without the helper's lock.
    SslPtr newSession() const;

    // Level 0 is a log line, levels 1 and 2 an error line with status and detail.
    [[gnu::format(printf, 5, 6)]] void log(int level, int status, int detail, const char* format, ...);

protected:
    // Writes nothing here.
    virtual void logV(int level, int status, int detail, const char* format, va_list args);

    // Guards context_. Its write side re-enters (initialize holds it while
    // createClientContext takes it again); a leaf lock otherwise.
    mutable cell::GmRwMutex lock_;
    SslCtxPtr context_;
};

// Writes through the "vpnSSL" entries of the tunnel's callback table.
class SslHelper : public SSLHelper {
public:
    // Makes the client context once. Always 0: a failure is logged, leaves
    // the helper without a context (handshakes then fail with
    // VPNERR_SSL_HANDSHAKE (120)) and the
    // next call tries again. The folder names no file that is read: the
    // tunnel presents no client certificate.
    int initialize(const std::string& folder);

    // Replaces the context by a new one: the method's version-flexible
    // context with TLS 1.2 as the minimum, no compression, the tunnel's
    // cipher list where OpenSSL accepts it, no certificate and no
    // verification (the tunnel client judges the server certificate itself).
    // False, logged with status VPNERR_SSL_CONTEXT (121), when OpenSSL cannot
    // make it.
    bool createClientContext();

    bool initialized() const;

protected:
    void logV(int level, int status, int detail, const char* format, va_list args) override;

private:
    bool initialized_ = false;  // guarded by lock_
};

// The tunnel's client side.
class SslHelperClient : public SslHelper {
public:
    const SSL_METHOD* method() const override;

    // The process-wide helper, made on first use, destroyed at exit.
    static SslHelperClient& instance();
};

// MD5 of the certificate as uppercase hex pairs joined by ":" (47
// characters), as configuration files store a server's fingerprint and the
// user sees it. 0, or VPNERR_OUT_OF_MEMORY (215) when the digest cannot be
// made; `text` is then untouched.
int getCertificateFingerprint(X509* certificate, std::string& text);

}  // namespace vantrel::vpn
