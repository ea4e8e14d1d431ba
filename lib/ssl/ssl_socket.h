#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/openssl_ptr.h"
#include "ssl/ssl_context.h"
#include "utils/tick.h"
#include "utils/vsock.h"

namespace vantrel::crypto {
class Certificate;
}

namespace vantrel::ssl {

// A VSock whose raw reads and writes go through a TLS session. One thread
// reads and writes; another thread may call shutdownSsl(), which wakes a
// blocked read or write and waits for it to return before it frees the
// session and closes the socket. Nothing throws; failures are results, with
// codes in the calling thread's SslErrHandler list.
class VSslSocket : public utils::VSock {
public:
    // `watchdog` (not owned, may be null) runs while a read, write or
    // pending() is in progress: restarted when one begins, stopped when it ends.
    explicit VSslSocket(utils::IntervalTimer* watchdog = nullptr);
    // Flushes and shuts an active session down; then closes the socket.
    ~VSslSocket() override;

    // No byte buffered, none waiting in the system and none inside the session.
    bool isInputEmpty() override;
    // Bytes buffered here or inside the session (decrypted or not): a read
    // returns without waiting on the socket. No system call.
    bool hasBufferedInput();
    // Reads take a record and whatever follows it in one system call instead
    // of the header and the body apart. Bytes may then wait inside the
    // session while the socket has none: a caller that sleeps on the socket
    // asks hasBufferedInput() or isInputEmpty() first. For the next sessions.
    void setReadAhead(bool on) { readAhead_ = on; }
    // attachSsl(socket, false).
    bool attach(utils::UniqueFd socket) override;
    // With an active session: flush, then shutdownSsl(). Otherwise nothing.
    void close() override;

    // Uses `context` (which must outlive the socket) for the next sessions.
    // False while a session is active.
    bool setContext(SslContext& context);
    // Takes over a connected socket and makes a session for it. False without
    // a context or while a session is active (the socket is then closed).
    // OpenSSL 3 retries reads after non-application records itself, so
    // `autoRetry` is always in effect.
    virtual bool attachSsl(utils::UniqueFd socket, bool autoRetry);
    // Server handshake that gives up at `startTick` + `timeoutMs`
    // (milliseconds of utils::tickCount64); -1 blocks like accept(). Between
    // its steps it sleeps until the socket is ready as the step asks (or the
    // deadline comes), so a silent peer costs no wake-ups.
    virtual bool acceptUntil(uint64_t startTick, int64_t timeoutMs);
    virtual bool acceptWithin(int64_t timeoutMs);
    // Blocking server and client handshakes.
    virtual bool accept();
    virtual bool connect();
    // The client handshake with a deadline, as acceptUntil.
    bool connectUntil(uint64_t startTick, int64_t timeoutMs);
    bool connectWithin(int64_t timeoutMs);
    // Sends the close-notify that ends the session politely, once, without
    // waiting for the peer's; the session stays until shutdownSsl(). False
    // without a session or when the send failed.
    bool sendCloseNotify();
    // Unbuffered transfers, for bytes that must not stay in the stream's
    // buffers (secrets). writeAll sends what is buffered, then all of `data`
    // straight through the session; readFull fills `out` from what is
    // buffered, then straight from the session. False when a write or read
    // failed or the peer ended first; errno then holds the system call's.
    bool writeAll(std::span<const uint8_t> data);
    bool readFull(std::span<uint8_t> out);
    // Ends the session without a close-notify and closes the socket; safe
    // from another thread while a read or write is blocked.
    virtual void shutdownSsl();

    // After a failed read or write: POLLIN or POLLOUT when it failed only
    // because a non-blocking socket must first be ready for that (the same
    // call is then made again), else 0. Such a wait is not recorded as an
    // error.
    short lastWait() const { return lastWait_; }

    // Bytes buffered inside the session, -1 without an active session.
    int pending();
    // The peer's certificate (the caller's own reference); false when the
    // peer sent none or there is no session.
    bool peerCertificate(crypto::Certificate& target);
    // Keying material of the session's own (RFC 5705/8446 exporter) under
    // `label`, without a context: both ends of one session get the same
    // bytes, nobody else can. False without an active session.
    bool exportKeyingMaterial(std::string_view label, std::span<uint8_t> out);

    bool isSessionActive() const { return sessionActive_.load(); }
    // Seconds since 1970 at which the read, write or pending() in progress
    // began; 0 when none is in progress.
    int64_t operationStart() const { return operationStart_.load(); }

protected:
    int readRaw(std::span<uint8_t> buffer) override;
    int writeRaw(std::span<const uint8_t> data) override;

private:
    // Marks an operation as begun; false (and ended again) without a session.
    bool beginOperation();
    void endOperation();
    // One SSL_read or SSL_write (`call` with the size as int) inside
    // begin/endOperation; failures are recorded.
    template <typename Call>
    int transfer(std::size_t size, Call call);
    bool handshake(bool server);
    bool handshakeUntil(bool server, uint64_t startTick, int64_t timeoutMs);

    crypto::SslPtr ssl_;
    SslContext ownContext_;
    SslContext* context_ = nullptr;
    bool contextAssigned_ = false;
    bool readAhead_ = false;
    std::atomic<bool> sessionActive_{false};
    std::atomic<int64_t> operationStart_{0};
    short lastWait_ = 0;  // the reading and writing thread's
    utils::IntervalTimer* watchdog_;
};

}  // namespace vantrel::ssl
