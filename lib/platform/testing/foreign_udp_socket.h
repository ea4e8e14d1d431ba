#pragma once

#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "utils/unique_fd.h"

namespace vantrel::platform::testing {

// A UDP socket of `uid`: a socket's owner is the file-system uid of the
// thread that makes it, so this thread takes `uid` for that call alone.
inline utils::UniqueFd udpSocketOf(uid_t uid, int family) {
    const int before = setfsuid(uid);
    utils::UniqueFd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    setfsuid(before);
    return fd;
}

// A UDP socket of `uid` with SO_REUSEADDR, bound to 127.0.0.1:`port`
// beside a socket of ours, as any user can bind beside a socket that has
// the flag on. Empty when a step fails. Needs root.
inline utils::UniqueFd reuseUdpSocketOf(uid_t uid, uint16_t port) {
    utils::UniqueFd fd = udpSocketOf(uid, AF_INET);
    const int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        return {};
    }
    return fd;
}

// A UDP socket of `uid` bound to [::]:`port` with IPV6_V6ONLY, which any
// user may bind beside an IPv4 socket of the port (no SO_REUSEADDR needed)
// and which takes nothing sent to an IPv4 address. Empty when a step fails.
// Needs root.
inline utils::UniqueFd v6OnlyUdpSocketOf(uid_t uid, uint16_t port) {
    utils::UniqueFd fd = udpSocketOf(uid, AF_INET6);
    const int on = 1;
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(port);
    at.sin6_addr = in6addr_any;
    if (!fd || setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        return {};
    }
    return fd;
}

}  // namespace vantrel::platform::testing
