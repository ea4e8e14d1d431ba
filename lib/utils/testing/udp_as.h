#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace vantrel::utils::testing {

// Sends `data` from `fd` to `to` with `source` (network order) as the
// datagram's source address (IP_PKTINFO): any local socket may send as a
// local address it does not hold. What sendmsg returns.
inline ssize_t sendUdpAs(int fd, std::span<const uint8_t> data, const sockaddr_in& to, uint32_t source) {
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = source;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return sendmsg(fd, &msg, 0);
}

// The ports (host order) of the UDP sockets connected to 127.0.0.1:`port`,
// as any user finds them in /proc/net/udp.
inline std::vector<uint16_t> udpSocketsConnectedTo(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::vector<uint16_t> found;
    std::string line;
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        unsigned localPort = 0;
        char local[16], rem[32];
        if (std::sscanf(line.c_str(), " %*d: %15[0-9A-F]:%X %31s", local, &localPort, rem) == 3 &&
            std::string(rem) == remote) {
            found.push_back(static_cast<uint16_t>(localPort));
        }
    }
    return found;
}

}  // namespace vantrel::utils::testing
