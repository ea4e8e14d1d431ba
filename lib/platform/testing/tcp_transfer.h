#pragma once

// A TCP stream between two network namespaces, for tests of what carries
// it. For tests only.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <future>
#include <span>
#include <vector>

#include "platform/ip_helper_internal.h"
#include "platform/testing/netns_fixture.h"

namespace vantrel::platform::testing {

// `count` bytes of a pattern that does not repeat every 256 bytes.
inline std::vector<uint8_t> streamPattern(std::size_t count) {
    std::vector<uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Sends `data` over one TCP connection from namespace `from` to a listener
// on `toAddress` (network order) in namespace `to`, then closes it; returns
// what the listener received until the end of the stream (short when a step
// failed or 10 s passed without progress).
inline std::vector<uint8_t> transferTcp(NetnsThread& from, NetnsThread& to, uint32_t toAddress,
                                        std::span<const uint8_t> data) {
    const timeval limit{10, 0};
    internal::UniqueFd listener, client;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = toAddress;
    to.run([&] {
        listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t len = sizeof peer;
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
            listener.reset();
        }
    });
    from.run([&] { client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); });
    if (!listener.valid() || !client.valid()) return {};
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    auto receiver = std::async(std::launch::async, [&] {
        std::vector<uint8_t> got;
        internal::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.valid()) return got;
        ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::recv(conn.get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        return got;
    });
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = ::send(client.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(client.get(), SHUT_WR);
    } else {
        ::shutdown(listener.get(), SHUT_RDWR);  // ends the accept
    }
    return receiver.get();
}

}  // namespace vantrel::platform::testing
