/*
 * Runs TLS over a plain VSock descriptor. setContext picks the SslContext, attach or attachSsl
 * builds the SSL session on the socket, accept and connect do the handshake (optionally with a
 * deadline), and readRaw, writeRaw and the helpers built on them move data. Each read, write,
 * pending query and close-notify is bracketed by beginOperation and endOperation. These set
 * operationStart_, restart or stop the optional watchdog, and check sessionActive_. shutdownSsl
 * clears sessionActive_ first, wakes blocked calls by shutting the socket down, waits until
 * operationStart_ is zero, and only then frees the session and closes the descriptor.
 */
#include "ssl/ssl_socket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

#include "crypto/certificate.h"
#include "crypto/ssl_err_handler.h"
#include "ssl/socket_bio.h"
#include "utils/wait_socket.h"

namespace vantrel::ssl {
namespace {

// How often shutdownSsl() checks whether an in-flight read or write has returned.
constexpr auto kShutdownPoll = std::chrono::milliseconds(20);

bool setBlocking(int fd, bool blocking) {
    // Reads the flags first so only O_NONBLOCK changes; false when either fcntl call fails.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

VSslSocket::VSslSocket(utils::IntervalTimer* watchdog) : watchdog_(watchdog) {}

VSslSocket::~VSslSocket() {
    // Buffered plaintext is flushed through the live session before shutdown, so it goes out
    // encrypted.
    if (contextAssigned_ && sessionActive_) {
        flush();
        shutdownSsl();
    }
    // Whatever is still buffered must never reach the wire unencrypted
    // through the plain socket's close.
    resetBuffers();
}

bool VSslSocket::isInputEmpty() {
    // Decrypted data not yet read counts as input even when the socket itself has nothing to read.
    if (hasBufferedInput()) return false;
    return VSock::isInputEmpty();
}

bool VSslSocket::hasBufferedInput() {
    if (bufferedInput() > 0) return true;
    // SSL_has_pending also sees read-ahead bytes of records not yet opened,
    // which SSL_pending does not count.
    return sessionActive_ && ssl_ && SSL_has_pending(ssl_.get()) == 1;
}

bool VSslSocket::attach(utils::UniqueFd socket) { return attachSsl(std::move(socket), false); }

void VSslSocket::close() {
    if (contextAssigned_ && sessionActive_) {
        flush();
        shutdownSsl();
    }
}

bool VSslSocket::setContext(SslContext& context) {
    if (sessionActive_) return false;
    // The built-in context is freed once another takes its place; no session is active to use it.
    if (context_ == &ownContext_) ownContext_.reset();
    context_ = &context;
    contextAssigned_ = true;
    return true;
}

bool VSslSocket::attachSsl(utils::UniqueFd socket, bool autoRetry) {
    if (!contextAssigned_ || sessionActive_) return false;
    // The descriptor goes to VSock before the session is built, and any earlier SSL object is
    // freed.
    VSock::attach(std::move(socket));
    ssl_.reset();
    if (context_->ensureCreated() != 0) return false;
    crypto::SslPtr ssl(SSL_new(context_->get()));
    if (!ssl) {
        crypto::SslErrHandler::saveErrors();
        return false;
    }
    // AUTO_RETRY makes a blocking SSL_read retry after non-application records instead of
    // reporting WANT_READ; attach() leaves it off.
    if (autoRetry) SSL_set_mode(ssl.get(), SSL_MODE_AUTO_RETRY);
    if (readAhead_) SSL_set_read_ahead(ssl.get(), 1);
    if (!attachSocket(ssl.get(), this->socket())) {
        crypto::SslErrHandler::saveErrors();
        return false;
    }
    ssl_ = std::move(ssl);
    sessionActive_ = true;
    return true;
}

bool VSslSocket::handshake(bool server) {
    if (!sessionActive_ || !ssl_) return false;
    // OpenSSL's error queue is emptied so that the errors recorded after a failure belong to this
    // handshake.
    ERR_clear_error();
    const int rc = server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
    if (rc > 0) return true;
    crypto::SslErrHandler::recordSslError(rc, ssl_.get());
    crypto::SslErrHandler::saveErrors();
    return false;
}

bool VSslSocket::accept() { return handshake(true); }

bool VSslSocket::connect() { return handshake(false); }

bool VSslSocket::acceptWithin(int64_t timeoutMs) { return acceptUntil(utils::tickCount64(), timeoutMs); }

// The deadline counts from `startTick`, not from now. With startTick 1000 and timeoutMs 500 the
// deadline is tick 1500; if the clock already reads 1600, one attempt is still made before
// failing.
bool VSslSocket::acceptUntil(uint64_t startTick, int64_t timeoutMs) {
    return handshakeUntil(true, startTick, timeoutMs);
}

bool VSslSocket::connectWithin(int64_t timeoutMs) { return connectUntil(utils::tickCount64(), timeoutMs); }

bool VSslSocket::connectUntil(uint64_t startTick, int64_t timeoutMs) {
    return handshakeUntil(false, startTick, timeoutMs);
}

bool VSslSocket::handshakeUntil(bool server, uint64_t startTick, int64_t timeoutMs) {
    if (!sessionActive_ || !ssl_) return false;
    // -1 means no deadline, so one blocking handshake is made. Any other negative value gives a
    // deadline equal to startTick, so only one attempt is made.
    if (timeoutMs == -1) return handshake(server);
    const int fd = socket();
    // Non-blocking mode makes SSL_accept and SSL_connect return WANT_READ or WANT_WRITE instead of
    // stalling. The descriptor is set blocking again on every way out, whatever it was before.
    if (!setBlocking(fd, false)) return false;
    const uint64_t deadline = startTick + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    bool done = false;
    while (true) {
        ERR_clear_error();
        const int rc = server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
        if (rc > 0) {
            done = true;
            break;
        }
        const int code = SSL_get_error(ssl_.get(), rc);
        const bool retry = code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ||
                           code == SSL_ERROR_WANT_ACCEPT || code == SSL_ERROR_WANT_CONNECT;
        const uint64_t now = utils::tickCount64();
        // A non-retryable error or a passed deadline ends the loop only after an attempt, with
        // OpenSSL's errors kept for the caller.
        if (!retry || now >= deadline) {
            crypto::SslErrHandler::recordSslError(rc, ssl_.get());
            crypto::SslErrHandler::saveErrors();
            break;
        }
        // Sleeps until the peer's next bytes (or room for ours) or the
        // deadline: a peer that says nothing wakes nobody.
        const int left = static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX));
        // Waits for readability unless OpenSSL wants to write. `left` is capped at INT32_MAX to
        // fit the int timeout.
        if (utils::waitForSocket(fd, code != SSL_ERROR_WANT_WRITE, left) < 0) {
            crypto::SslErrHandler::recordSslError(rc, ssl_.get());
            break;
        }
    }
    setBlocking(fd, true);
    return done;
}

bool VSslSocket::sendCloseNotify() {
    if (!beginOperation()) return false;
    // SSL_shutdown returns 0 when our close-notify is sent but the peer's is not yet seen, and 1
    // when both are; only a negative result is an error.
    const int rc = SSL_shutdown(ssl_.get());
    if (rc < 0) {
        crypto::SslErrHandler::recordSslError(rc, ssl_.get());
        crypto::SslErrHandler::saveErrors();
    }
    endOperation();
    return rc >= 0;
}

bool VSslSocket::writeAll(std::span<const uint8_t> data) {
    // Plaintext already buffered is flushed first, so it reaches the peer before `data`.
    if (pendingOutput() > 0 && flush() != 0) return false;
    while (!data.empty()) {
        const int n = writeRaw(data);
        // WANT_WRITE on a non-blocking socket also gives n < 1, ending the loop with part of
        // `data` possibly already sent.
        if (n < 1) return false;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool VSslSocket::readFull(std::span<uint8_t> out) {
    while (!out.empty()) {
        // Buffered plaintext is drained before new records are decrypted, which keeps the byte
        // order.
        const int n = bufferedInput() > 0 ? static_cast<int>(read(out)) : readRaw(out);
        if (n < 1) return false;
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool VSslSocket::beginOperation() {
    ERR_clear_error();
    // Holds seconds since the epoch and is nonzero while an operation runs; shutdownSsl() waits
    // for it to return to zero.
    operationStart_ = static_cast<int64_t>(std::time(nullptr));
    if (watchdog_) watchdog_->restart();
    // The start is visible before the check, so shutdownSsl() either waits
    // for this operation or this operation sees the session gone.
    if (sessionActive_ && ssl_) return true;
    endOperation();
    return false;
}

void VSslSocket::endOperation() {
    operationStart_ = 0;
    if (watchdog_) watchdog_->stop();
}

template <typename Call>
int VSslSocket::transfer(std::size_t size, Call call) {
    lastWait_ = 0;
    if (!beginOperation()) return -1;
    const std::shared_ptr<crypto::SslErrHandler> keep = crypto::SslErrHandler::instance();
    // SSL_read and SSL_write take an int length, so a larger span is cut to INT32_MAX bytes per
    // call; writeAll loops over the rest.
    const int rc = call(size > INT32_MAX ? INT32_MAX : static_cast<int>(size));
    // The failed system call's errno outlasts the bookkeeping, for the caller.
    const int error = errno;
    if (rc < 1) {
        const int code = SSL_get_error(ssl_.get(), rc);
        // WANT_READ and WANT_WRITE leave in lastWait_ the poll event to wait for before retrying,
        // and are not recorded as errors.
        if (code == SSL_ERROR_WANT_READ) {
            lastWait_ = POLLIN;
        } else if (code == SSL_ERROR_WANT_WRITE) {
            lastWait_ = POLLOUT;
        } else {
            crypto::SslErrHandler::recordSslError(rc, ssl_.get());
        }
    }
    endOperation();
    errno = error;
    return rc;
}

int VSslSocket::readRaw(std::span<uint8_t> buffer) {
    return transfer(buffer.size(), [&](int size) { return SSL_read(ssl_.get(), buffer.data(), size); });
}

int VSslSocket::writeRaw(std::span<const uint8_t> data) {
    return transfer(data.size(), [&](int size) { return SSL_write(ssl_.get(), data.data(), size); });
}

int VSslSocket::pending() {
    if (!beginOperation()) return -1;
    // Counts only decrypted bytes of the current record, unlike SSL_has_pending in
    // hasBufferedInput().
    const int n = SSL_pending(ssl_.get());
    endOperation();
    return n;
}

bool VSslSocket::peerCertificate(crypto::Certificate& target) {
    target.reset();
    if (!sessionActive_ || !ssl_) return false;
    // get1 returns a new reference, which `target` now owns; it is null when the peer sent no
    // certificate.
    X509* cert = SSL_get1_peer_certificate(ssl_.get());
    target.reset(cert);
    return cert != nullptr;
}

bool VSslSocket::exportKeyingMaterial(std::string_view label, std::span<uint8_t> out) {
    if (!sessionActive_ || !ssl_) return false;
    // Fills all of `out` with keying material exported under `label`, with no context value.
    return SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(), nullptr, 0, 0) ==
           1;
}

void VSslSocket::shutdownSsl() {
    if (!contextAssigned_) return;
    // From now on reads and writes fail at once; only one caller goes on.
    if (!sessionActive_.exchange(false)) return;
    // Wake a read or write blocked on the socket, but keep the descriptor
    // until it has returned: closing it first could let the blocked call
    // act on a reused descriptor number.
    if (socket() >= 0) ::shutdown(socket(), SHUT_RDWR);
    while (operationStart_ != 0) std::this_thread::sleep_for(kShutdownPoll);
    // Quiet shutdown closes the session without attempting a close-notify over the socket already
    // shut down.
    if (ssl_) SSL_set_quiet_shutdown(ssl_.get(), 1);
    ssl_.reset();
    // The descriptor is closed only now, after every in-flight call has returned and the session
    // is freed.
    closeSocket(SHUT_RDWR);
    resetBuffers();
}

}  // namespace vantrel::ssl
