#pragma once

// For tests: a UDP socket on 127.0.0.1 and a free port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "utils/unique_fd.h"
#include "utils/wait_socket.h"

namespace vantrel::utils::testing {

struct UdpReceiver {
    UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;
    UdpReceiver() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    // The next datagram; "<none>" when none came within `waitMs`.
    std::string receive(int waitMs = 2000) {
        if (waitForSocket(fd.get(), true, waitMs) != 1) return "<none>";
        char buf[4096];
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
    }
};

}  // namespace vantrel::utils::testing
