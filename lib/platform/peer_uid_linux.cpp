#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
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

}  // namespace

std::optional<uid_t> LinuxPeerUidLookup::clientUid(const sockaddr_in& client,
                                                   const sockaddr_in& server) {
    utils::UniqueFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl) return std::nullopt;
    timeval tv{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    DiagRequest req{};
    req.header.nlmsg_len = sizeof(req);
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    req.header.nlmsg_seq = 1;
    req.body.sdiag_family = AF_INET;
    req.body.sdiag_protocol = IPPROTO_TCP;
    req.body.idiag_states = ~0U;
    req.body.id.idiag_sport = client.sin_port;
    req.body.id.idiag_dport = server.sin_port;
    std::memcpy(req.body.id.idiag_src, &client.sin_addr, sizeof(client.sin_addr));
    std::memcpy(req.body.id.idiag_dst, &server.sin_addr, sizeof(server.sin_addr));
    req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.get(), &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(req))) {
        return std::nullopt;
    }

    alignas(nlmsghdr) std::array<char, 8192> buf{};
    const ssize_t n = recv(nl.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The kernel matched on all four values; check them again rather
        // than trust an answer for another socket.
        if (msg->id.idiag_sport != client.sin_port || msg->id.idiag_dport != server.sin_port ||
            std::memcmp(msg->id.idiag_src, &client.sin_addr, 4) != 0 ||
            std::memcmp(msg->id.idiag_dst, &server.sin_addr, 4) != 0) {
            continue;
        }
        return static_cast<uid_t>(msg->idiag_uid);
    }
    return std::nullopt;
}

PeerUidLookup& systemPeerUidLookup() {
    static LinuxPeerUidLookup lookup;
    return lookup;
}

}  // namespace vantrel::platform
