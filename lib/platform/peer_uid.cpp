#include "platform/peer_uid.h"

#include <sys/socket.h>

namespace vantrel::platform {

std::optional<uid_t> PeerUidLookup::clientUidOfAccepted(int fd) {
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peerLen = sizeof(peer);
    socklen_t localLen = sizeof(local);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        peer.sin_family != AF_INET || local.sin_family != AF_INET) {
        return std::nullopt;
    }
    return clientUid(peer, local);
}

std::optional<uid_t> FakePeerUidLookup::clientUid(const sockaddr_in& client,
                                                  const sockaddr_in& /*server*/) {
    std::lock_guard lock(mu_);
    auto it = byPort_.find(ntohs(client.sin_port));
    if (it != byPort_.end()) return it->second;
    return defaultUid_;
}

void FakePeerUidLookup::setDefault(std::optional<uid_t> uid) {
    std::lock_guard lock(mu_);
    defaultUid_ = uid;
}

void FakePeerUidLookup::setForClientPort(uint16_t port, uid_t uid) {
    std::lock_guard lock(mu_);
    byPort_[port] = uid;
}

}  // namespace vantrel::platform
