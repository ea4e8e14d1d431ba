#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "platform/internal/sock_diag.h"
#include "platform/peer_uid.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {

namespace {

using internal::DiagRequest;
using internal::sendDiagRequest;

// Asks the kernel for the socket of `protocol` with the four values, and
// returns who it is when the answer names the socket bound to `owner`.
std::optional<SocketIdentity> diagSocket(uint8_t protocol, const sockaddr_in& src, const sockaddr_in& dst,
                                         const sockaddr_in& owner) {
    DiagRequest req{};
    req.header.nlmsg_len = sizeof(req);
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    req.header.nlmsg_seq = 1;
    req.body.sdiag_family = AF_INET;
    req.body.sdiag_protocol = protocol;
    req.body.idiag_states = ~0U;
    req.body.id.idiag_sport = src.sin_port;
    req.body.id.idiag_dport = dst.sin_port;
    std::memcpy(req.body.id.idiag_src, &src.sin_addr, sizeof(src.sin_addr));
    std::memcpy(req.body.id.idiag_dst, &dst.sin_addr, sizeof(dst.sin_addr));
    req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const utils::UniqueFd nl = sendDiagRequest(req);
    if (!nl) return std::nullopt;

    alignas(nlmsghdr) std::array<char, 8192> buf{};
    const ssize_t n = recv(nl.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    long left = n;  // NLMSG_OK compares it with the unsigned nlmsg_len
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Check the answer names the socket asked for rather than trust it.
        if (msg->id.idiag_sport != owner.sin_port) continue;
        const uint32_t bound = msg->id.idiag_src[0];
        if (bound != owner.sin_addr.s_addr && bound != htonl(INADDR_ANY)) continue;
        // The kernel writes the cookie's low half first.
        const uint64_t cookie = msg->id.idiag_cookie[0] | (uint64_t{msg->id.idiag_cookie[1]} << 32);
        return SocketIdentity{static_cast<uid_t>(msg->idiag_uid), cookie, msg->idiag_inode};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<UdpPortSocket>> udpPortSockets(uint32_t address, uint16_t port) {
    return portSockets(IPPROTO_UDP, address, port);
}

std::string udpPortHeldOnlyBy(uid_t trusted, uint32_t address, uint16_t port) {
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, host, sizeof host);
    const std::string where = std::string(host) + ":" + std::to_string(port) + " (UDP)";
    const auto holders = udpPortSockets(address, port);
    if (!holders) return "the kernel did not say who holds " + where;
    // A user may hold thousands: the first few name the uids, for one line.
    constexpr std::size_t kNamed = 3;
    std::string others;
    std::size_t count = 0;
    for (const UdpPortSocket& s : *holders) {
        if (s.uid == trusted || ++count > kNamed) continue;
        others += (others.empty() ? "" : ", ") + std::string("a socket of uid ") + std::to_string(s.uid) + " at " +
                  s.address + " (inode " + std::to_string(s.inode) + ")";
    }
    if (count > kNamed) others += " and " + std::to_string(count - kNamed) + " more";
    return others.empty() ? std::string() : where + " is also held by " + others;
}

std::optional<uid_t> LinuxPeerUidLookup::clientUid(const sockaddr_in& client, const sockaddr_in& server) {
    const auto socket = diagSocket(IPPROTO_TCP, client, server, client);
    return socket ? std::optional<uid_t>(socket->uid) : std::nullopt;
}

std::optional<uid_t> LinuxPeerUidLookup::udpSenderUid(const sockaddr_in& sender, const sockaddr_in& server) {
    const auto socket = udpReceiver(sender, server);
    return socket ? std::optional<uid_t>(socket->uid) : std::nullopt;
}

// For UDP the kernel looks up the socket that would receive a datagram from
// `src` to `dst`: the sender's socket is found by a datagram back to it.
std::optional<SocketIdentity> LinuxPeerUidLookup::udpReceiver(const sockaddr_in& sender, const sockaddr_in& server) {
    return diagSocket(IPPROTO_UDP, server, sender, sender);
}

PeerUidLookup& systemPeerUidLookup() {
    static LinuxPeerUidLookup lookup;
    return lookup;
}

}  // namespace vantrel::platform
