/*
 * Opens a non-blocking rtnetlink socket that has joined the IPv4 address group, the route group or
 * both, and tells callers whether the kernel announced a change. drain empties the socket without
 * blocking and looks only at who sent each message. wait calls drain and poll in turn until
 * something counts or the deadline passes. When construction fails, fd_ stays empty and wait only
 * sleeps.
 */
#include "platform/route_events.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

namespace vantrel::platform {

RouteEvents::RouteEvents(unsigned kinds) {
    utils::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    // When the socket fails, fd_ stays empty, so valid() is false and errno still holds the socket
    // error.
    if (!fd.valid()) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (kinds & kAddresses) local.nl_groups |= RTMGRP_IPV4_IFADDR;
    if (kinds & kRoutes) local.nl_groups |= RTMGRP_IPV4_ROUTE;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    // The descriptor is kept only once bind has joined the groups, so a valid object always
    // receives announcements.
    fd_ = std::move(fd);
}

bool RouteEvents::drain() {
    // Message contents are never parsed, so a datagram longer than the buffer can be cut short
    // without harm.
    std::array<char, 8192> buf;
    bool any = false;
    for (;;) {
        sockaddr_nl from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) {
            // Any local process may send to this port: only the kernel's
            // announcements are changes.
            any = any || from.nl_pid == 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // ENOBUFS: announcements were lost; whatever they said, look again.
        if (n < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        // Zero bytes, EAGAIN (the queue is empty) or any other error ends the loop.
        return any;
    }
}

bool RouteEvents::wait(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    if (!valid()) {
        std::this_thread::sleep_for(timeout);
        return false;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Drain before polling, so that announcements already queued count at once: wait(0ms) with
        // one queued returns true.
        if (drain()) return true;
        // Rounding up keeps 0.4 ms left from becoming 0, which would end the wait before the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        // poll takes an int, so very long timeouts are capped at 2^30 ms and the loop polls again.
        const int wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
        if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
            return false;
        }
    }
}

}  // namespace vantrel::platform
