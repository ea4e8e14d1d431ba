/*
 * Fetches a server's TLS certificate on a worker thread and hands it to the remote-certificate
 * callback without building a tunnel. The constructor builds one client TLS context whose verify
 * callback accepts any peer certificate. start records the target under lock_ and starts
 * threadMain on a new thread. threadMain runs fetch (resolve, TCP connect, TLS handshake, copy of
 * the peer certificate, close), reports status and certificate once, and only then clears
 * running_. lock_ guards the target, caller context, log caller, running_ and the thread handle;
 * start and the destructor take the handle out under the lock and join it outside the lock.
 */
#include "libvpn/certificate_getter.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <exception>

#include "crypto/openssl_init.h"
#include "libvpn/callbacks.h"
#include "libvpn/internal/endpoint_support.h"
#include "libvpn/ssl_helper.h"
#include "libvpn/status_codes.h"
#include "ssl/ssl_context.h"
#include "utils/log_ration.h"

namespace vantrel::vpn {

namespace {

// Accepts every certificate: the getter fetches it for the user to judge.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

CertificateGetter::CertificateGetter() : CommunicationObject(true) {
    crypto::OpenSslInit::instance();
    // Clears the OpenSSL error queue first, so that when context creation fails, ERR_get_error
    // below returns this failure's code and not one left by an earlier call.
    ERR_clear_error();
    crypto::SslCtxPtr ctx = ssl::newTlsContext(SslHelperClient::instance().method());
    if (!ctx) {
        const unsigned long code = ERR_get_error();
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        libVpnCallbacks().error(LibVpnCallbacks::kVpnSsl, VPNERR_SSL_CONTEXT, static_cast<int>(code),
                                "Unable to create client SSL context: %s", text);
        // context_ stays null; fetch then ends each attempt with VPNERR_SSL_HANDSHAKE after
        // connecting.
        return;
    }
    // A refused cipher list does not stop construction; its error is cleared so that later
    // ERR_get_error calls don't pick it up.
    if (SSL_CTX_set_cipher_list(ctx.get(), kTunnelCipherList) != 1) ERR_clear_error();
    // SSL_VERIFY_PEER makes the handshake request and check the server's certificate, but
    // acceptAnyCertificate returns 1 for every check, so a self-signed or untrusted certificate
    // still lets the handshake complete.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &acceptAnyCertificate);
    context_ = std::move(ctx);
}

CertificateGetter::~CertificateGetter() {
    // Abort first, so that a fetch blocked in a read or wait returns early instead of running to
    // its timeout.
    abort();
    cell::ThreadHandle thread;
    {
        // The handle is taken out and cleared under the lock, but joined after the lock is
        // released, because threadMain takes lock_ for writing as its last step and would block on
        // a joiner holding it.
        cell::WriteGuard guard(lock_);
        thread = thread_;
        thread_ = {};
    }
    cell::joinThread(thread);
    closeConnection();
}

// running_ is set under the same lock that checks it, so of two concurrent calls only one gets
// VPNERR_SUCCESS and the other gets VPNERR_FETCH_RUNNING.
int CertificateGetter::start(const std::string& serverName, uint16_t port, void* callerContext) {
    cell::ThreadHandle previous;
    {
        cell::WriteGuard guard(lock_);
        if (running_) return VPNERR_FETCH_RUNNING;
        running_ = true;
        callerContext_ = callerContext;
        logCaller_ = utils::logCaller();
        serverName_ = serverName;
        port_ = port;
        previous = thread_;
        thread_ = {};
    }
    // Clears an abort left by an earlier fetch or close, since the new fetch checks isAborted
    // after resolving.
    clearAbort();
    // The previous fetch has reported and is about to end.
    cell::joinThread(previous);
    cell::ThreadHandle thread;
    // When the thread cannot start, running_ is reset so a later start is accepted. thread_ stays
    // empty, because the previous handle was already joined.
    if (!cell::startThread(&thread, &CertificateGetter::threadMain, this, "CertGetter")) {
        cell::WriteGuard guard(lock_);
        running_ = false;
        return VPNERR_THREAD_NOT_STARTED;
    }
    cell::WriteGuard guard(lock_);
    thread_ = thread;
    return VPNERR_SUCCESS;
}

bool CertificateGetter::isRunning() const {
    cell::ReadGuard guard(lock_);
    return running_;
}

void CertificateGetter::close() { closeConnection(); }

void CertificateGetter::logMessageV(const char* format, va_list args) {
    const internal::LogText text(format, args);
    libVpnCallbacks().log(LibVpnCallbacks::kVpnSsl, "CertificateGetter - %s", text.chars);
}

// Runs on the fetch thread. The log caller is copied under the read lock because start writes it
// under the write lock.
void CertificateGetter::threadMain(void* self) {
    auto* getter = static_cast<CertificateGetter*>(self);
    std::optional<int64_t> caller;
    {
        cell::ReadGuard guard(getter->lock_);
        caller = getter->logCaller_;
    }
    // A fetch is its starter's call: its lines count for that uid.
    const utils::LogCallerScope scope(caller);
    crypto::X509Ptr certificate;
    int status = VPNERR_UNKNOWN;
    // A std::exception from fetch is caught here. The connection is closed, any certificate is
    // dropped, and status stays VPNERR_UNKNOWN, so the callback still runs.
    try {
        status = getter->fetch(certificate);
    } catch (const std::exception&) {
        getter->close();
        certificate.reset();
    }
    // The callback only borrows the certificate pointer: it is released right after the call
    // returns, so a callee that keeps it must take its own reference.
    libVpnCallbacks().remoteCertificate(getter->callerContext_, status, certificate.get());
    certificate.reset();
    // running_ is cleared after the callback, so isRunning is still true during the callback, and
    // a start made from inside it returns VPNERR_FETCH_RUNNING.
    cell::WriteGuard guard(getter->lock_);
    getter->running_ = false;
}

// Port is kept in network byte order, so ntohs turns it back for connectTcp; for example,
// start(..., htons(443), ...) connects to 443. Each failure after connecting closes the socket
// before returning.
int CertificateGetter::fetch(crypto::X509Ptr& certificate) {
    std::string name;
    uint16_t port = 0;
    {
        cell::ReadGuard guard(lock_);
        name = serverName_;
        port = port_;
    }
    uint32_t address = 0;
    if (!internal::resolveServer(name, address)) {
        logMessage("unable to resolve remote endpoint name");
        return VPNERR_RESOLVE;
    }
    logMessage("remote endpoint name resolved - %d.%d.%d.%d", VPN_IP_ARGS(htonl(address)));
    // An abort that arrives during the name lookup ends the fetch here, before any connection is
    // made.
    if (isAborted()) return VPNERR_ABORTED;

    int pendingError = 0;
    int status = connectTcp(address, ntohs(port), pendingError);
    if (status != VPNERR_SUCCESS) {
        close();
        return status;
    }
    if (!context_) {
        close();
        return VPNERR_SSL_HANDSHAKE;
    }
    status = handshake(crypto::SslPtr(SSL_new(context_.get())));
    if (status != VPNERR_SUCCESS) return status;
    // SSL_get1_peer_certificate takes its own reference, so the certificate outlives the close on
    // the next line.
    certificate.reset(SSL_get1_peer_certificate(ssl()));
    close();
    return VPNERR_SUCCESS;
}

}  // namespace vantrel::vpn
