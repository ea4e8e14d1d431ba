/*
 * Gives PeerUidLookup its two methods that are built on its own virtual lookups, so any subclass
 * gets them: clientUidOfAccepted turns an accepted IPv4 socket into clientUid's two addresses, and
 * udpReceiver wraps udpSenderUid's uid.
 */
#include "platform/peer_uid.h"

#include <sys/socket.h>

namespace vantrel::platform {

std::optional<uid_t> PeerUidLookup::clientUidOfAccepted(int fd) {
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peerLen = sizeof(peer);
    socklen_t localLen = sizeof(local);
    // Anything but IPv4 at either end yields nullopt, since clientUid takes only sockaddr_in.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || peer.sin_family != AF_INET ||
        local.sin_family != AF_INET) {
        return std::nullopt;
    }
    return clientUid(peer, local);
}

std::optional<SocketIdentity> PeerUidLookup::udpReceiver(const sockaddr_in& sender, const sockaddr_in& server) {
    const std::optional<uid_t> uid = udpSenderUid(sender, server);
    if (!uid) return std::nullopt;
    // Cookie and inode stay 0: this lookup knows the owner only.
    return SocketIdentity{*uid, 0, 0};
}

}  // namespace vantrel::platform
