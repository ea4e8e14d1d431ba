/*
 * Runs the control channel's client end: a non-blocking TCP socket with an OpenSSL session on it,
 * and waits that another thread can cut short. Connect, handshake, frame writes and byte-by-byte
 * frame reads each loop on their OpenSSL or socket call. On WANT_READ or WANT_WRITE they wait
 * through waitForSsl, waitSocket and waitForSockets, which poll in slices and ask the abort probe
 * between slices. The abort flag, the wait count and an eventfd change together under lock_, so
 * abort() ends a running poll at once. The expected order is connectTcp, then handshake, then
 * sendFrame and readFrame.
 */
#include "libvpn/communication_object.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "libvpn/control_frames.h"
#include "libvpn/status_codes.h"

namespace vantrel::vpn {

namespace {

// Adds `fd` with `events` to the poll set, merging with an entry for the same fd.
void addPoll(pollfd* fds, nfds_t& count, int fd, short events) {
    // A negative descriptor means no socket for that role, so nothing is added.
    if (fd < 0) return;
    // waitSocket passes one socket as both read (or write) and exception descriptor; merging gives
    // one entry, e.g. POLLIN|POLLPRI with count 1, instead of two entries reporting the same
    // revents.
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd == fd) {
            fds[i].events = static_cast<short>(fds[i].events | events);
            return;
        }
    }
    // At most three socket entries plus the wake-up entry fit in fds[4].
    fds[count++] = pollfd{fd, events, 0};
}

// Searches only the first `count` entries, so the wake-up entry is never mistaken for a socket; an
// absent fd answers 0.
short reventsOf(const pollfd* fds, nfds_t count, int fd) {
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd == fd) return fds[i].revents;
    }
    return 0;
}

}  // namespace

int waitForSockets(int readFd, int writeFd, int exceptFd, const SocketHelper& probe, int slices,
                   std::chrono::milliseconds slice) {
    pollfd fds[4];
    nfds_t count = 0;
    addPoll(fds, count, readFd, POLLIN);
    addPoll(fds, count, writeFd, POLLOUT);
    addPoll(fds, count, exceptFd, POLLPRI);
    // The wake-up descriptor goes last, never merged with a socket's entry.
    nfds_t polled = count;
    // Placed at index `count`, which the check after the readiness bits relies on.
    if (probe.wakeFd() >= 0) fds[polled++] = pollfd{probe.wakeFd(), POLLIN, 0};
    const int sliceMs = static_cast<int>(slice.count());
    while (true) {
        for (nfds_t i = 0; i < polled; ++i) fds[i].revents = 0;
        const int rc = poll(fds, polled, sliceMs);
        if (rc < 0) {
            // The retry restarts the whole slice without counting it.
            if (errno == EINTR) continue;  // a signal is no network failure
            return kSocketWaitFailed;
        }
        // Abort is checked before the time-out, so it wins. With slices = 3, the empty slices
        // leave 2, then 1, and the third answers kSocketTimedOut: 1.5 s at 500 ms. A count of 0 or
        // less is never decremented and waits without limit.
        if (rc == 0) {
            if (probe.aborted()) return 0;
            if (slices == 1) return kSocketTimedOut;
            if (slices > 1) --slices;
            continue;
        }
        int bits = 0;
        const short errorMask = POLLERR | POLLNVAL;
        if (readFd >= 0) {
            const short r = reventsOf(fds, count, readFd);
            // POLLNVAL means the descriptor is not open, which is a wait failure rather than
            // readiness.
            if (r & POLLNVAL) return kSocketWaitFailed;
            // A hang-up or error counts as readable, so the following read call sees the EOF or
            // error itself.
            if (r & (POLLIN | POLLHUP | POLLERR)) bits |= kSocketReadable;
        }
        if (writeFd >= 0) {
            const short r = reventsOf(fds, count, writeFd);
            if (r & POLLNVAL) return kSocketWaitFailed;
            // A failed connect shows POLLOUT with POLLERR: an exception, not a ready socket.
            if ((r & POLLOUT) && !(r & POLLERR)) bits |= kSocketWritable;
        }
        if (exceptFd >= 0) {
            const short r = reventsOf(fds, count, exceptFd);
            if (r & POLLNVAL) return kSocketWaitFailed;
            // A reset socket can set kSocketReadable and kSocketException together when both roles
            // share one fd.
            if (r & (errorMask | POLLPRI)) bits |= kSocketException;
        }
        if (bits != 0) return bits;
        // The eventfd stays readable until clearAbort() reads it, so keeping it in the set would
        // make every poll return at once; after dropping it, the flag is only checked on empty
        // slices.
        if (polled > count && fds[count].revents != 0) {
            if (probe.aborted()) return 0;
            // Readable without the flag cannot happen while both change
            // under one lock; from here on the flag is asked once a slice.
            polled = count;
        }
        // Only conditions nobody asked about (a hang-up on a write-only wait): go on.
    }
}

bool isPeerEof(int result, int sslError) {
    // Callers clear the error queue before each SSL call, so the last queued error belongs to that
    // call.
    if (sslError == SSL_ERROR_SYSCALL && result <= 0) return true;
    // OpenSSL 3 reports a TCP close without close-notify as a protocol error.
    return sslError == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// wake_ is declared before probe_, so its descriptor exists when probe_ is built; if eventfd fails
// it is -1 and waits fall back to checking the flag once per slice.
CommunicationObject::CommunicationObject(bool closeOnWaitFailure)
    : closeOnWaitFailure_(closeOnWaitFailure),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      probe_(&CommunicationObject::probeAbort, this, wake_.get()) {}

CommunicationObject::~CommunicationObject() = default;

// Static so it fits SocketHelper's plain function-pointer Probe, with `this` as context.
bool CommunicationObject::probeAbort(void* self) { return static_cast<const CommunicationObject*>(self)->isAborted(); }

void CommunicationObject::abort() {
    lock_.writeLock();
    cell::MutexGuard guard(&lock_);
    // Returning on a repeated abort keeps the eventfd count at one write; flag and count change
    // under the same write lock.
    if (aborted_) return;
    aborted_ = true;
    const uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

bool CommunicationObject::isAborted() const {
    lock_.readLock();
    cell::MutexGuard guard(&lock_);
    return aborted_;
}

int CommunicationObject::waitCount() const {
    lock_.readLock();
    cell::MutexGuard guard(&lock_);
    return waitCount_;
}

void CommunicationObject::setWaitCount(int count) {
    lock_.writeLock();
    cell::MutexGuard guard(&lock_);
    waitCount_ = count;
}

void CommunicationObject::clearAbort() {
    lock_.writeLock();
    cell::MutexGuard guard(&lock_);
    aborted_ = false;
    uint64_t count = 0;
    // Reading an eventfd returns its count and resets it to zero; being non-blocking, it fails
    // with EAGAIN instead of blocking when nothing was written.
    if (wake_) (void)!::read(wake_.get(), &count, sizeof count);
}

void CommunicationObject::logMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logMessageV(format, args);
    va_end(args);
}

void CommunicationObject::logFailure(int status, int detail, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFailureV(status, detail, format, args);
    va_end(args);
}

// The base writes no log; owners override these hooks.
void CommunicationObject::logMessageV(const char*, va_list) {}
void CommunicationObject::logFailureV(int, int, const char*, va_list) {}

int CommunicationObject::waitReadable(int count) { return waitSocket(true, count); }

int CommunicationObject::waitWritable(int count) { return waitSocket(false, count); }

int CommunicationObject::waitSocket(bool reading, int count) {
    struct Texts {
        const char* aborted;
        const char* timedOut;
        const char* failed;
    };
    static constexpr Texts kRead = {"read operation aborted, closing connection",
                                    "read operation timeout, closing connection",
                                    "network error occured while reading message from peer, closing connection"};
    static constexpr Texts kWrite = {"write operation aborted, closing connection",
                                     "write operation timeout, closing connection",
                                     "network error occured while sending message to peer, closing connection"};
    const int fd = socket_.get();
    // Read waits watch readable and exception conditions, write waits writable and exception; the
    // slice length is loaded once per wait.
    const int bits = waitForSockets(reading ? fd : -1, reading ? -1 : fd, fd, probe_, count, slice_.load());
    // Only the wanted bit succeeds; an exception or wait failure alone becomes VPNERR_NETWORK.
    if (bits & (reading ? kSocketReadable : kSocketWritable)) return VPNERR_SUCCESS;
    const Texts& texts = reading ? kRead : kWrite;
    int status = VPNERR_NETWORK;
    const char* text = texts.failed;
    if (bits == 0) {
        status = VPNERR_ABORTED;
        text = texts.aborted;
    } else if (bits & kSocketTimedOut) {
        status = VPNERR_TIMEOUT;
        text = texts.timedOut;
    }
    // The receive loop's one-slice read waits time out silently.
    if (!reading || status != VPNERR_TIMEOUT || closeOnWaitFailure_) logMessage("%s", text);
    if (closeOnWaitFailure_) close();
    return status;
}

// Anything other than WANT_READ waits for writability. It closes on failure even when waitSocket
// did not, relying on close() tolerating a second call.
int CommunicationObject::waitForSsl(int sslError) {
    const int count = waitCount();
    const int status = sslError == SSL_ERROR_WANT_READ ? waitReadable(count) : waitWritable(count);
    if (status != VPNERR_SUCCESS) close();
    return status;
}

int CommunicationObject::sendFrame(uint8_t type, std::span<const uint8_t> payload) {
    if (!ssl_) return VPNERR_CLOSED_BY_PEER;
    SecretBytes frame;
    try {
        // A failed or out-of-memory encoding returns without closing, since nothing was sent.
        if (encodeFrame(type, payload, frame) != VPNERR_SUCCESS) return VPNERR_UNKNOWN;
    } catch (const std::bad_alloc&) {
        return VPNERR_OUT_OF_MEMORY;
    }
    while (true) {
        // Clearing the queue makes SSL_get_error and ERR_peek_last_error describe this call alone.
        ERR_clear_error();
        // After a WANT, the same buffer and size are passed again, as OpenSSL requires when
        // retrying SSL_write.
        const int written = SSL_write(ssl_.get(), frame.data(), static_cast<int>(frame.size()));
        if (written > 0) return VPNERR_SUCCESS;  // without partial writes SSL_write sends all
        const int error = SSL_get_error(ssl_.get(), written);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const int status = waitForSsl(error);
            if (status != VPNERR_SUCCESS) return status;
            continue;
        }
        // Marks the session so closeConnection skips close-notify.
        if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) sslBroken_ = true;
        close();
        return error == SSL_ERROR_ZERO_RETURN ? VPNERR_CLOSED_BY_PEER : VPNERR_UNKNOWN;
    }
}

int CommunicationObject::readFrame(std::span<uint8_t> buffer, std::size_t& length) {
    if (!ssl_) return VPNERR_CLOSED_BY_PEER;
    FrameAssembler assembler(buffer);
    while (true) {
        uint8_t byte = 0;
        ERR_clear_error();
        // One byte at a time, so no bytes past the frame's end are taken; they stay in the SSL
        // buffer for the next call.
        const int got = SSL_read(ssl_.get(), &byte, 1);
        if (got > 0) {
            const FrameAssembler::Result result = assembler.feed(byte);
            if (result == FrameAssembler::Result::kComplete) {
                length = assembler.frame().size();
                return VPNERR_SUCCESS;
            }
            // Assembler failures such as a bad length or an overflow are mapped by assemblerStatus
            // and do not close.
            if (result != FrameAssembler::Result::kMore) return assemblerStatus(result);
            continue;
        }
        const int error = SSL_get_error(ssl_.get(), got);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const int status = waitForSsl(error);
            if (status != VPNERR_SUCCESS) return status;
            continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            logMessage("connection closed by peer");
            close();
            return VPNERR_CLOSED_BY_PEER;
        }
        sslBroken_ = true;
        if (isPeerEof(got, error)) {
            close();
            logMessage("connection closed by remote peer");
            return VPNERR_CLOSED_BY_PEER;
        }
        char text[256];
        // The error text is taken before close(), because closeConnection clears the error queue.
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        close();
        logMessage("SSL error %d/%d %s", got, error, text);
        return VPNERR_UNKNOWN;
    }
}

int CommunicationObject::connectTcp(uint32_t address, uint16_t port, int& pendingError) {
    pendingError = 0;
    if (isAborted()) return VPNERR_ABORTED;
    utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        logMessage("unable to establish connection - call to socket() failed");
        return VPNERR_SOCKET;
    }
    // Returning here releases the new socket through its UniqueFd.
    if (isAborted()) return VPNERR_ABORTED;
    const int flags = fcntl(fd.get(), F_GETFL);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    // A non-blocking connect usually fails with EINPROGRESS, which means it is still running.
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0 ||
        (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS)) {
        logMessage("unable to establish connection - call to connect() failed");
        return VPNERR_CONNECT;
    }
    // Any earlier session and socket are dropped before the new socket takes their place.
    closeConnection();
    socket_ = std::move(fd);
    const int status = waitWritable(waitCount());
    // The wait may already have closed the socket when the endpoint closes on wait failures.
    if (socket_) {
        socklen_t size = sizeof pendingError;
        // SO_ERROR carries the connect result, e.g. ECONNREFUSED; a failing getsockopt reports its
        // own errno instead.
        if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &pendingError, &size) < 0) pendingError = errno;
    }
    // Linux keeps trying for minutes; the wait's end is the time-out here.
    if (status == VPNERR_TIMEOUT && pendingError == 0) pendingError = ETIMEDOUT;
    if (status != VPNERR_SUCCESS) return status;
    if (pendingError != 0) return VPNERR_CONNECT;

    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        localAddress_ = ntohl(local.sin_addr.s_addr);
        localPort_ = ntohs(local.sin_port);
    } else {
        logMessage("unable to get local socket's address");
        localAddress_ = 0;
        localPort_ = 0;
    }
    // The host-order address is split into octets, e.g. 0x0A000002 prints as 10.0.0.2.
    logMessage("local TCP address = %d.%d.%d.%d:%d", static_cast<int>(localAddress_ >> 24),
               static_cast<int>(localAddress_ >> 16 & 0xFF), static_cast<int>(localAddress_ >> 8 & 0xFF),
               static_cast<int>(localAddress_ & 0xFF), static_cast<int>(localPort_));
    return VPNERR_SUCCESS;
}

int CommunicationObject::handshake(SslPtr ssl) {
    // A failure here still closes, so the caller never keeps a socket that has no session.
    if (!ssl || !socket_ || SSL_set_fd(ssl.get(), socket_.get()) != 1) {
        close();
        return VPNERR_SSL_HANDSHAKE;
    }
    ssl_ = std::move(ssl);
    // A new session starts clean, even if the previous one had failed.
    sslBroken_ = false;
    while (true) {
        ERR_clear_error();
        const int result = SSL_connect(ssl_.get());
        if (result == 1) {
            logMessage("SSL connection successfully established");
            return VPNERR_SUCCESS;
        }
        const int error = SSL_get_error(ssl_.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const int status = waitForSsl(error);
            if (status != VPNERR_SUCCESS) return status;
            continue;
        }
        sslBroken_ = true;
        close();
        if (error == SSL_ERROR_ZERO_RETURN) {
            logMessage("unable to establish SSL connection - connection closed by peer");
            return VPNERR_CLOSED_BY_PEER;
        }
        logMessage("unable to establish SSL connection - SSL error %d/%d", result, error);
        return VPNERR_SSL_HANDSHAKE;
    }
}

void CommunicationObject::closeConnection() {
    if (ssl_) {
        // One try at close-notify; no waiting, and none after a fatal error.
        if (!sslBroken_ && SSL_is_init_finished(ssl_.get())) SSL_shutdown(ssl_.get());
        ssl_.reset();
        // Drops errors left by the shutdown so later calls start with an empty queue.
        ERR_clear_error();
    }
    socket_.reset();
    sslBroken_ = false;
}

}  // namespace vantrel::vpn
