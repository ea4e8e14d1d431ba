#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/openssl_ptr.h"
#include "utils/mutex.h"
#include "utils/unique_fd.h"

namespace vantrel::vpn {

using crypto::SslPtr;

// Answers whether an endpoint's abort flag is set; every wait asks it. A
// wait also polls the wake-up descriptor (when there is one), which becomes
// readable when the flag is set, so that an abort ends it at once.
class SocketHelper {
public:
    using Probe = bool (*)(void* context);
    SocketHelper(Probe probe, void* context, int wakeFd = -1) : probe_(probe), context_(context), wakeFd_(wakeFd) {}
    bool aborted() const { return probe_ != nullptr && probe_(context_); }
    int wakeFd() const { return wakeFd_; }

private:
    Probe probe_;
    void* context_;
    int wakeFd_;
};

// Bits answered by waitForSockets; 0 means aborted.
inline constexpr int kSocketReadable = 1;
inline constexpr int kSocketWritable = 2;
inline constexpr int kSocketException = 4;
inline constexpr int kSocketWaitFailed = 8;
inline constexpr int kSocketTimedOut = 16;

inline constexpr std::chrono::milliseconds kWaitSlice{500};
// Wait counts in slices: 60 s during the set-up, 10 s once the tunnel is up.
inline constexpr int kSetupWaitCount = 120;
inline constexpr int kEstablishedWaitCount = 20;

// Waits for the sockets (-1: none) in slices of `slice`. After every slice
// in which nothing happened it asks `probe` (set: answers 0) and counts the
// slice: a count of 1 answers kSocketTimedOut, 0 or less waits without limit.
// The probe's wake-up descriptor ends the wait at once when the probe says
// aborted. Otherwise answers the bits of what is ready. A socket with an
// error condition (a refused connect, a reset) counts as an exception and as
// readable, never as writable.
int waitForSockets(int readFd, int writeFd, int exceptFd, const SocketHelper& probe, int slices,
                   std::chrono::milliseconds slice = kWaitSlice);

// Whether an SSL call's failure (result, SSL_get_error code) means that the
// peer closed the TCP connection: an EOF without close-notify.
bool isPeerEof(int result, int sslError);

// One end of the tunnel's control channel: a TCP socket with an SSL session
// on it, frames written whole and read byte by byte, and waits that another
// thread can abort. The connection thread of the owner is the only user of
// socket and session; other threads only abort().
class CommunicationObject {
public:
    CommunicationObject(const CommunicationObject&) = delete;
    CommunicationObject& operator=(const CommunicationObject&) = delete;
    virtual ~CommunicationObject();

    // Undoes the connection; the owner decides how much. Safe to call again.
    virtual void close() = 0;

    // Sets the abort flag: running waits return VPNERR_ABORTED (140) at
    // once (within one slice when the wake-up descriptor could not be made).
    void abort();
    // Clears it when a new connection starts.
    void clearAbort();
    bool isAborted() const;

    // Slices per wait before it times out.
    int waitCount() const;
    void setWaitCount(int count);

    // Length of one wait slice (500 ms). Tests shorten it to run time-outs fast.
    void setWaitSlice(std::chrono::milliseconds slice) { slice_ = slice; }

    // Builds one frame and writes it whole. 0; VPNERR_CLOSED_BY_PEER (142)
    // without a session or when the peer closed; VPNERR_ABORTED (140),
    // VPNERR_TIMEOUT (145) or VPNERR_NETWORK (146) from a failed wait;
    // VPNERR_UNKNOWN (255) for another SSL error or a payload too large.
    // Every failure but the last closes.
    int sendFrame(uint8_t type, std::span<const uint8_t> payload);

    // Reads one whole frame into `buffer` (callers pass kFrameBufferSize
    // bytes) and sets `length` to its size, header included. 0;
    // VPNERR_CLOSED_BY_PEER (142) without a session or when the peer closed;
    // 140/145/146 from a failed wait (with close); VPNERR_MESSAGE_LENGTH (149)
    // for a frame with an invalid length; VPNERR_BUFFER_TOO_SMALL (194) when
    // it outgrows `buffer`; VPNERR_UNKNOWN (255) for another SSL error (with
    // close).
    int readFrame(std::span<uint8_t> buffer, std::size_t& length);

    // Wait for the socket with `count` slices: 0 ready, VPNERR_ABORTED (140),
    // VPNERR_TIMEOUT (145) when timed out, VPNERR_NETWORK (146) for a network
    // error. Each failure is logged; the endpoint closes itself only when it
    // closes on wait failures.
    int waitReadable(int count);
    int waitWritable(int count);

    // Agreed in the version exchange.
    uint8_t protocolVersion() const { return protocolVersion_; }
    void setProtocolVersion(uint8_t version) { protocolVersion_ = version; }

    // Local end of the TCP connection, host order; 0 until connected.
    uint32_t localAddress() const { return localAddress_; }
    uint16_t localPort() const { return localPort_; }

    const SocketHelper& abortProbe() const { return probe_; }

protected:
    // `closeOnWaitFailure`: failed waits close the endpoint themselves.
    explicit CommunicationObject(bool closeOnWaitFailure);

    // Lines go to the owner's log; the base writes nothing. Outside text is
    // always an argument, never the format.
    [[gnu::format(printf, 2, 3)]] void logMessage(const char* format, ...);
    [[gnu::format(printf, 4, 5)]] void logFailure(int status, int detail, const char* format, ...);
    virtual void logMessageV(const char* format, va_list args);
    virtual void logFailureV(int status, int detail, const char* format, va_list args);

    // Creates a non-blocking TCP socket and connects it to `address`:`port`
    // (host order), waiting for writability with the wait count; then reads
    // and logs the local address. 0; VPNERR_ABORTED (140) when aborted before
    // connecting; VPNERR_SOCKET (192) socket() failed; VPNERR_CONNECT (193)
    // connect() failed at once (socket closed); else the failed wait's status
    // (the socket stays for the caller to close).
    // `pendingError` receives the socket's pending error after the wait, or
    // ETIMEDOUT when the wait timed out before the connection was made.
    int connectTcp(uint32_t address, uint16_t port, int& pendingError);

    // Runs the client handshake of `ssl` (made from the caller's context) on
    // the connected socket. 0; VPNERR_SSL_HANDSHAKE (120) without a session or
    // for an SSL error; VPNERR_CLOSED_BY_PEER (142) when the peer closed; a
    // failed wait's status. Failures close.
    int handshake(SslPtr ssl);

    // Ends the SSL session (close-notify when it can go out without waiting)
    // and closes the socket.
    void closeConnection();

    SSL* ssl() const { return ssl_.get(); }
    int socketFd() const { return socket_.get(); }
    // Readable while the abort flag is set; -1 when it could not be made
    // (waits then look at the flag once a slice).
    int abortFd() const { return wake_.get(); }

    // Next driver status check of the tunnel client, guarded by lock_.
    int64_t statusCheckTime_ = 0;

    // The endpoint lock: guards the abort flag, the wait count and
    // statusCheckTime_, and whatever an owner adds under it. Writers may
    // re-enter. Taken before the owners' other locks; never held across I/O.
    mutable cell::GmRwMutex lock_;

private:
    static bool probeAbort(void* self);
    int waitSocket(bool reading, int count);
    // After an SSL call failed with `sslError`: wait as OpenSSL asks.
    // Returns 0 to retry, or the failed wait's status (already closed).
    int waitForSsl(int sslError);

    const bool closeOnWaitFailure_;
    // An eventfd holding a count while the abort flag is set (both changed
    // under lock_).
    utils::UniqueFd wake_;
    SocketHelper probe_;
    std::atomic<std::chrono::milliseconds> slice_{kWaitSlice};
    bool aborted_ = false;             // guarded by lock_
    int waitCount_ = kSetupWaitCount;  // guarded by lock_
    uint8_t protocolVersion_ = 0;
    uint32_t localAddress_ = 0;
    uint16_t localPort_ = 0;
    bool sslBroken_ = false;  // a fatal SSL error: no close-notify
    SslPtr ssl_;
    utils::UniqueFd socket_;
};

// The intermediate base of the tunnel client and the certificate getter.
class CommunicationObjectOut : public virtual CommunicationObject {
protected:
    using CommunicationObject::CommunicationObject;
    // The most derived class constructs the virtual base, so this initializer
    // never runs; clang wants it spelled out all the same.
    CommunicationObjectOut() : CommunicationObject(false) {}
};

}  // namespace vantrel::vpn
