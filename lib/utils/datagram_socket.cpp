/*
 * Wraps an IPv4 UDP descriptor: the constructor opens it, bindAnyPort binds it once, sendTo sends
 * with retries, and discardInput drains datagrams already queued. Every failure is stored as the
 * thread's socket error through setSocketError. Binding, sending and destruction run under mu_,
 * first through writeLock and then through a MutexGuard for the rest of the call. discardInput
 * reads fd_ without taking the lock.
 */
#include "utils/datagram_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "utils/error_text.h"

namespace vantrel::utils {
namespace {

// discardInput never asks recv for more than this. For UDP, the rest of a longer datagram is
// dropped with it.
constexpr std::size_t kMaxDatagram = 4096;
constexpr int kSendAttempts = 3;

}  // namespace

DatagramSocket::DatagramSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // A failed socket() leaves fd_ invalid, and the errno is kept as the socket error.
    if (!fd_) setSocketError(errno);
}

DatagramSocket::~DatagramSocket() {
    mu_.writeLock();
    cell::MutexGuard guard(&mu_);
    fd_.reset();
    bound_ = false;
}

bool DatagramSocket::bindAnyPort() {
    mu_.writeLock();
    cell::MutexGuard guard(&mu_);
    if (!fd_) return false;
    if (bound_) return true;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        setSocketError(errno);
        // After a failed bind there is no descriptor, so later binds return false and sends return
        // -1 with EBADF.
        fd_.reset();
        return false;
    }
    bound_ = true;
    return true;
}

int DatagramSocket::sendTo(const Inet4Address& address, uint32_t port, std::span<const uint8_t> data) {
    mu_.writeLock();
    cell::MutexGuard guard(&mu_);
    if (!fd_) {
        setSocketError(EBADF);
        return -1;
    }
    // The port is checked before it is narrowed to 16 bits: 70000 would otherwise become 4464.
    if (port == 0 || port > 65535) {
        setSocketError(EINVAL);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(address.getAddress());
    ssize_t sent = -1;
    // The call retries while sendto fails or sends fewer bytes. An error from an earlier attempt
    // stays set even when a later attempt succeeds.
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        sent = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to);
        if (sent < 0) setSocketError(errno);
        if (sent >= 0 && static_cast<std::size_t>(sent) == data.size()) break;
    }
    return static_cast<int>(sent);
}

int DatagramSocket::discardInput(std::span<uint8_t> scratch) {
    const int fd = fd_.get();
    if (fd < 0) {
        setSocketError(EBADF);
        return -1;
    }
    // The read size is the smaller of the scratch size and kMaxDatagram.
    const std::size_t size = scratch.size() < kMaxDatagram ? scratch.size() : kMaxDatagram;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // A zero timeout checks the queue without waiting.
        const int rc = ::poll(&p, 1, 0);
        if (rc < 0) setSocketError(errno);
        // Returns 0 once the queue is empty and a negative value on a poll error. A ready
        // descriptor without POLLIN, such as one reporting only an error, returns the positive
        // count.
        if (rc <= 0 || !(p.revents & POLLIN)) return rc;
        // EAGAIN means nothing was there to read, so the loop polls again.
        if (::recv(fd, scratch.data(), size, MSG_DONTWAIT) < 0 && errno != EAGAIN) {
            setSocketError(errno);
            return rc;
        }
    }
}

}  // namespace vantrel::utils
