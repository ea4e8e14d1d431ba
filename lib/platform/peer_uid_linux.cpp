#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/peer_uid.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {

namespace {

constexpr int kReceiveTimeoutMs = 1000;

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// A sock_diag socket that has sent `req` to the kernel; empty when either
// failed. Its answers come within the receive time-out.
utils::UniqueFd sendDiagRequest(const DiagRequest& req) {
    utils::UniqueFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl) return {};
    timeval tv{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.get(), &req, sizeof(req), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(req))) {
        return {};
    }
    return nl;
}

// Asks the kernel for the socket of `protocol` with the four values, and
// returns its uid when the answer names the socket bound to `owner`.
std::optional<uid_t> diagUid(uint8_t protocol, const sockaddr_in& src, const sockaddr_in& dst,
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
        return static_cast<uid_t>(msg->idiag_uid);
    }
    return std::nullopt;
}

// Whether a socket of `family` bound to `bound` (the kernel's idiag_src)
// takes datagrams to the IPv4 `address`. ::ffff:0.0.0.0 is the IPv4
// wildcard to the kernel, as 0.0.0.0 is.
bool coversAddress(uint8_t family, const uint32_t* bound, uint32_t address) {
    if (family == AF_INET) return bound[0] == address || bound[0] == htonl(INADDR_ANY);
    const bool zeroHead = bound[0] == 0 && bound[1] == 0;
    const bool any = zeroHead && bound[2] == 0 && bound[3] == 0;
    const bool mapped = zeroHead && bound[2] == htonl(0xFFFF) && (bound[3] == address || bound[3] == htonl(INADDR_ANY));
    return any || mapped;
}

// Whether the kernel's answer `h` marks its IPv6 socket IPV6_V6ONLY: such
// a socket at :: takes no datagram sent to an IPv4 address. The kernel
// adds the flag unasked for unconnected sockets; an answer without it
// counts as dual-stack.
bool v6Only(const nlmsghdr* h) {
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    auto* attr = reinterpret_cast<const rtattr*>(msg + 1);
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
        if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1) {
            return *static_cast<const uint8_t*>(RTA_DATA(attr)) != 0;
        }
    }
    return false;
}

// Adds the UDP sockets of `family` that take datagrams to `port` at
// `address` to `found`; false when the dump could not be read to its end.
bool dumpUdpPort(uint8_t family, uint32_t address, uint16_t port, std::vector<UdpPortSocket>& found) {
    DiagRequest req{};
    req.header.nlmsg_len = sizeof(req);
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.header.nlmsg_seq = 1;
    req.body.sdiag_family = family;
    req.body.sdiag_protocol = IPPROTO_UDP;
    req.body.idiag_states = ~0U;  // bound and connected alike
    // The kernel passes over the sockets of other ports itself; each answer
    // is still checked below.
    req.body.id.idiag_sport = htons(port);
    const utils::UniqueFd nl = sendDiagRequest(req);
    if (!nl) return false;
    alignas(nlmsghdr) std::array<char, 32768> buf{};
    for (;;) {
        const ssize_t n = recv(nl.get(), buf.data(), buf.size(), 0);
        if (n <= 0) return false;
        long left = n;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (msg->idiag_family != family || ntohs(msg->id.idiag_sport) != port ||
                !coversAddress(family, msg->id.idiag_src, address) || (family == AF_INET6 && v6Only(h))) {
                continue;
            }
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(family, msg->id.idiag_src, text, sizeof text);
            found.push_back({static_cast<uid_t>(msg->idiag_uid), text, port, msg->idiag_inode});
        }
    }
}

}  // namespace

std::optional<std::vector<UdpPortSocket>> udpPortSockets(uint32_t address, uint16_t port) {
    std::vector<UdpPortSocket> found;
    if (!dumpUdpPort(AF_INET, address, port, found)) return std::nullopt;
    // Without IPv6 in the kernel there is nothing of that family to find.
    std::vector<UdpPortSocket> v6;
    if (dumpUdpPort(AF_INET6, address, port, v6)) {
        found.insert(found.end(), v6.begin(), v6.end());
    } else {
        const utils::UniqueFd probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (probe || errno != EAFNOSUPPORT) return std::nullopt;
    }
    return found;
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
    return diagUid(IPPROTO_TCP, client, server, client);
}

// For UDP the kernel looks up the socket that would receive a datagram from
// `src` to `dst`: the sender's socket is found by a datagram back to it.
std::optional<uid_t> LinuxPeerUidLookup::udpSenderUid(const sockaddr_in& sender, const sockaddr_in& server) {
    return diagUid(IPPROTO_UDP, server, sender, sender);
}

PeerUidLookup& systemPeerUidLookup() {
    static LinuxPeerUidLookup lookup;
    return lookup;
}

}  // namespace vantrel::platform
