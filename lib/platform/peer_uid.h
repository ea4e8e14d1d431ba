#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/port_holders.h"

namespace vantrel::platform {

// One socket as the kernel names it: its owner, and the cookie and inode
// that tell it from every socket made before or after it.
struct SocketIdentity {
    uid_t uid = 0;
    uint64_t cookie = 0;
    uint64_t inode = 0;
    bool operator==(const SocketIdentity&) const = default;
};

// Who owns the client end of a local TCP connection, as the kernel knows it.
class PeerUidLookup {
public:
    virtual ~PeerUidLookup() = default;
    // The uid owning the socket bound to `client` and connected to `server`
    // (both IPv4, network order); nullopt when the kernel reports none (the
    // client is gone, or lives on another machine).
    virtual std::optional<uid_t> clientUid(const sockaddr_in& client, const sockaddr_in& server) = 0;
    // The uid owning the UDP socket that sent from `sender` to `server`.
    virtual std::optional<uid_t> udpSenderUid(const sockaddr_in& sender, const sockaddr_in& server) = 0;
    // The UDP socket that takes datagrams sent from `server` to `sender`:
    // its owner (as udpSenderUid) and which socket it is. This one knows
    // the owner only (cookie and inode 0).
    virtual std::optional<SocketIdentity> udpReceiver(const sockaddr_in& sender, const sockaddr_in& server);
    // clientUid for the accepted socket `fd`, by its own two addresses.
    std::optional<uid_t> clientUidOfAccepted(int fd);
};

// NETLINK_SOCK_DIAG: one inet_diag request for exactly that connection.
class LinuxPeerUidLookup final : public PeerUidLookup {
public:
    std::optional<uid_t> clientUid(const sockaddr_in& client, const sockaddr_in& server) override;
    std::optional<uid_t> udpSenderUid(const sockaddr_in& sender, const sockaddr_in& server) override;
    std::optional<SocketIdentity> udpReceiver(const sockaddr_in& sender, const sockaddr_in& server) override;
};

// A UDP socket that holds a local port, as the kernel reports it.
using UdpPortSocket = PortSocket;

// Every UDP socket of this network namespace that takes datagrams sent to
// `address` (IPv4, network order) at `port` (host order): portSockets of
// IPPROTO_UDP. Nullopt when the kernel cannot be asked.
std::optional<std::vector<UdpPortSocket>> udpPortSockets(uint32_t address, uint16_t port);

// The holders of another uid than `trusted` among udpPortSockets(address,
// port), as "127.0.0.1:43434 (UDP) is also held by a socket of uid 1001 at
// 127.0.0.1 (inode 5678)" (three named at most, then "and N more"); empty
// when there are none; why not when the kernel could not be asked.
std::string udpPortHeldOnlyBy(uid_t trusted, uint32_t address, uint16_t port);

// The process's lookup: the kernel's.
PeerUidLookup& systemPeerUidLookup();

}  // namespace vantrel::platform
