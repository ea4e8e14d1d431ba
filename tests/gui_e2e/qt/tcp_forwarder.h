/*
 * Forwards TCP connections from one IPv4 address to another on the same port, copying bytes both
 * ways on a background jthread that the constructor starts. The constructor binds and listens, and
 * ok() reports whether that worked; only then does the thread run. loop() polls the listener and
 * both sockets of every pair every 50 ms. It accepts a client and connects it to the target,
 * copies what each side reads to the other side, and drops a pair when either side ends or a send
 * falls short. accepted() may be read from the test thread while the loop counts.
 */
#pragma once

// Hands every TCP connection made to one address and port on to another, byte
// for byte both ways: a control server seen at an address that is not the
// local machine's loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/unique_fd.h"

namespace vantrel::tvxsvc::e2e {

class TcpForwarder {
public:
    // Listens on `from`:`port` and connects each client to `to`:`port`.
    TcpForwarder(const std::string& from, const std::string& to, uint16_t port) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = address(from, port);
        ok_ = listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listener_.get(), 8) == 0;
        target_ = address(to, port);
        // The thread starts only after target_ is set, because loop() reads target_ for each new
        // connection.
        if (ok_) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    }
    bool ok() const { return ok_; }
    // Connections accepted so far.
    int accepted() const { return accepted_; }

private:
    static sockaddr_in address(const std::string& text, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &a.sin_addr);
        return a;
    }

    void loop(const std::stop_token& stop) {
        std::vector<std::pair<utils::UniqueFd, utils::UniqueFd>> pairs;
        while (!stop.stop_requested()) {
            std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
            for (auto& [a, b] : pairs) {
                fds.push_back({a.get(), POLLIN, 0});
                fds.push_back({b.get(), POLLIN, 0});
            }
            // A timeout or an error skips the round; the 50 ms timeout bounds how long a stop
            // request waits.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            const std::size_t polled = pairs.size();  // a pair accepted now is polled next round
            if (fds[0].revents & POLLIN) {
                utils::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                utils::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                // A client whose connect to the target fails is neither kept nor counted.
                if (client && server &&
                    ::connect(server.get(), reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) {
                    ++accepted_;
                    pairs.emplace_back(std::move(client), std::move(server));
                }
            }
            std::vector<bool> closed(pairs.size(), false);
            for (std::size_t i = 0; i < polled; ++i) {
                for (int side = 0; side < 2; ++side) {
                    // POLLHUP and POLLERR also lead to a read, whose 0 or -1 result marks the pair
                    // closed. The index follows the push order: for pair 1, side 1 is fds[4].
                    if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const int from = side == 0 ? pairs[i].first.get() : pairs[i].second.get();
                    const int to = side == 0 ? pairs[i].second.get() : pairs[i].first.get();
                    char buf[16384];
                    const ssize_t n = ::read(from, buf, sizeof buf);
                    if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) closed[i] = true;
                }
            }
            // Erasing from the back keeps the indexes of the pairs not yet erased valid.
            for (std::size_t i = pairs.size(); i-- > 0;) {
                if (closed[i]) pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    utils::UniqueFd listener_;
    sockaddr_in target_{};
    bool ok_ = false;
    std::atomic<int> accepted_{0};
    std::jthread thread_;  // last: stopped and joined first
};

}  // namespace vantrel::tvxsvc::e2e
