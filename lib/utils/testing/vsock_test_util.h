#pragma once

// Loopback TCP helpers for tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <utility>

#include "utils/unique_fd.h"

namespace vantrel::utils::testing {

// A socket listening on 127.0.0.1 at a port the system chose.
struct LoopbackListener {
    UniqueFd fd;
    uint16_t port = 0;

    LoopbackListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 8) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            fd.reset();
            return;
        }
        port = ntohs(sa.sin_port);
    }

    UniqueFd accept() const { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

inline UniqueFd connectLoopback(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
    return fd;
}

// Two ends of one loopback TCP connection: {client, server}.
inline std::pair<UniqueFd, UniqueFd> connectedPair() {
    LoopbackListener listener;
    UniqueFd client = connectLoopback(listener.port);
    UniqueFd server = listener.accept();
    return {std::move(client), std::move(server)};
}

// A loopback port on which nothing listens (bound for a moment, then freed).
inline uint16_t closedLoopbackPort() {
    LoopbackListener listener;
    return listener.port;
}

}  // namespace vantrel::utils::testing
