#include "cellbase/rpc_event_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "platform/peer_uid.h"

namespace vantrel::cellbase {

namespace {

// The largest datagram a client reads.
constexpr std::size_t kMaxEventDatagram = 1500;

}  // namespace

bool RpcEventSocket::open(const sockaddr_in& local, const sockaddr_in& server, uint32_t sessionId,
                          uint8_t protocolByte) {
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return false;
    sessionId_ = sessionId;
    protocolByte_ = protocolByte;
    eventSeen_ = false;
    cleared_ = false;
    refusal_.clear();
    server_ = server;
    // The server takes a registration only from its session's address.
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr = local.sin_addr;
    // Connected, the socket takes datagrams from the server's address and
    // port only.
    if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&own), sizeof(own)) != 0 ||
        connect(fd_.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        fd_.reset();
        return false;
    }
    checkAndRegister(true);
    return true;
}

bool RpcEventSocket::checkAndRegister(bool registerAgain) {
    refusal_ = check_ ? check_(server_) : portHeldOnlyBy(0, server_);
    if (!refusal_.empty()) {
        cleared_ = false;
        return true;
    }
    if (!cleared_) {
        // What came before this check may be from a socket that has left
        // the port since.
        dropQueued();
        cleared_ = true;
        registerAgain = true;
    }
    return !registerAgain || sendRegistration();
}

void RpcEventSocket::dropQueued() {
    uint8_t buf[kMaxEventDatagram];
    while (recv(fd_.get(), buf, sizeof(buf), 0) >= 0 || errno == EINTR || errno == ECONNREFUSED) {}
}

bool RpcEventSocket::sendRegistration() {
    const auto reg = encodeUdpRegistration(sessionId_);
    return send(fd_.get(), reg.data(), reg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reg.size());
}

bool RpcEventSocket::keepalive() {
    if (!fd_) return false;
    return checkAndRegister(!eventSeen_);
}

std::optional<std::vector<uint8_t>> RpcEventSocket::receive(int ms) {
    if (!fd_) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[kMaxEventDatagram];
    for (;;) {
        const ssize_t n = recv(fd_.get(), buf, sizeof(buf), 0);
        if (n >= 0) {
            if (!cleared_) continue;
            const auto payload = decodeEvent(std::span(buf, static_cast<std::size_t>(n)), protocolByte_);
            if (!payload) continue;
            eventSeen_ = true;
            return std::vector<uint8_t>(payload->begin(), payload->end());
        }
        // A registration sent while nobody had the port comes back as
        // ECONNREFUSED; it changes nothing.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
    }
}

std::string portHeldOnlyBy(uid_t trusted, const sockaddr_in& server) {
    return platform::udpPortHeldOnlyBy(trusted, server.sin_addr.s_addr, ntohs(server.sin_port));
}

}  // namespace vantrel::cellbase
