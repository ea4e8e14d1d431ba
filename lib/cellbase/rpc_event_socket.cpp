#include "cellbase/rpc_event_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace vantrel::cellbase {

bool RpcEventSocket::open(const sockaddr_in& local, const sockaddr_in& server) {
    close();
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return false;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr = local.sin_addr;
    // Connected, the kernel drops what comes from elsewhere before it is
    // read; what is left still has to be sealed.
    if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&own), sizeof(own)) != 0 ||
        connect(fd_.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        fd_.reset();
        return false;
    }
    return true;
}

uint16_t RpcEventSocket::port() const {
    if (!fd_) return 0;
    sockaddr_in own{};
    socklen_t len = sizeof(own);
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&own), &len) != 0) return 0;
    return own.sin_port;
}

void RpcEventSocket::seal(const EventKey& key, uint8_t protocolByte) {
    key_.get() = key;
    protocolByte_ = protocolByte;
    sealed_ = true;
    anyTaken_ = false;
    highest_ = 0;
    taken_ = 0;
}

void RpcEventSocket::close() {
    fd_.reset();
    crypto::wipe(key_.get());
    sealed_ = false;
}

bool RpcEventSocket::fresh(uint64_t sequence) {
    if (!anyTaken_ || sequence > highest_) {
        const uint64_t shift = anyTaken_ ? sequence - highest_ : 64;
        taken_ = shift >= 64 ? 1 : (taken_ << shift) | 1;
        highest_ = sequence;
        anyTaken_ = true;
        return true;
    }
    const uint64_t back = highest_ - sequence;
    if (back >= 64 || (taken_ & (uint64_t{1} << back))) return false;
    taken_ |= uint64_t{1} << back;
    return true;
}

std::optional<std::vector<uint8_t>> RpcEventSocket::receive(int ms) {
    if (!fd_) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // One more byte than an event can have: a longer datagram is dropped,
    // not cut to a size that fits.
    uint8_t buf[kMaxEventDatagram + 1];
    for (;;) {
        const ssize_t n = recv(fd_.get(), buf, sizeof(buf), 0);
        if (n >= 0) {
            if (!sealed_) continue;
            const auto event =
                decodeSealedEvent(std::span(buf, static_cast<std::size_t>(n)), key_.get(), protocolByte_);
            if (!event || !fresh(event->sequence)) continue;
            return std::vector<uint8_t>(event->payload.begin(), event->payload.end());
        }
        // A datagram the socket sent while nobody had the port comes back
        // as ECONNREFUSED; it changes nothing.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
    }
}

}  // namespace vantrel::cellbase
