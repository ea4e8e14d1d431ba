#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <span>

namespace vantrel::vpncore::testing {

// Sends `data` from `fd` to `to` as one run of `segment`-byte datagrams, the
// last one shorter when the length says so (UDP_SEGMENT): on loopback a
// receiver with UDP_GRO takes the run as one message. What sendmsg returns.
inline ssize_t sendUdpRun(int fd, const sockaddr_in& to, std::span<const uint8_t> data, uint16_t segment) {
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return ::sendmsg(fd, &m, 0);
}

}  // namespace vantrel::vpncore::testing
