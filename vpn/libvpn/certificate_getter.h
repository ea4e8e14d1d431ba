#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/openssl_ptr.h"
#include "libvpn/communication_object.h"
#include "utils/thread.h"

namespace vantrel::vpn {

// Fetches a VPN server's certificate without building a tunnel: TCP to the
// server's port, the TLS handshake, the peer certificate, and then the
// remote-certificate entry of the callback table (caller context, status,
// certificate or null). Each fetch runs on a thread of its own, and every
// started fetch reaches the callback exactly once.
//
// Its TLS context accepts any certificate, since the certificate is what the
// user is about to judge; it serves for this fetch only, never for a tunnel.
// Lines go to the "vpnSSL" log entry as "CertificateGetter - ...".
class CertificateGetter : public CommunicationObjectOut {
public:
    // Makes the context; when OpenSSL cannot, the "vpnSSL" error entry gets
    // status VPNERR_SSL_CONTEXT (121) and every fetch ends with
    // VPNERR_SSL_HANDSHAKE (120).
    CertificateGetter();
    // Aborts a running fetch and waits for it (about one wait slice).
    ~CertificateGetter() override;

    // Starts fetching from `serverName` (a name or dotted quad) at `port`
    // (network byte order). 0; VPNERR_FETCH_RUNNING (183) while a fetch runs;
    // VPNERR_THREAD_NOT_STARTED (190) when the thread cannot start.
    // `callerContext` comes back in the callback.
    int start(const std::string& serverName, uint16_t port, void* callerContext);

    // Whether a fetch is in progress.
    bool isRunning() const;

    // Ends the TLS session and closes the socket.
    void close() override;

protected:
    void logMessageV(const char* format, va_list args) override;

private:
    static void threadMain(void* self);
    // The fetch: 0 with the certificate, or a failure status.
    int fetch(crypto::X509Ptr& certificate);

    crypto::SslCtxPtr context_;  // set at construction; read by the fetch thread only after

    // Guarded by the endpoint lock (lock_).
    std::string serverName_;
    uint16_t port_ = 0;  // network byte order
    void* callerContext_ = nullptr;
    std::optional<int64_t> logCaller_;  // whose call started the fetch (utils::logCaller)
    bool running_ = false;
    cell::ThreadHandle thread_;
};

}  // namespace vantrel::vpn
