#pragma once

// The event socket of a client of an earlier version, for tests of what the
// server still does for one: it registers its port with a UDP registration
// (again with each keepalive until the first event has come) and takes the
// plain events sent to it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "cellbase/rpc_codec.h"
#include "cellbase/rpc_event_socket.h"

namespace vantrel::cellbase::testing {

class RegisteredEventSocket {
public:
    // A socket on `local`'s address connected to `server`; sends the
    // registration of `sessionId`.
    bool open(const sockaddr_in& local, const sockaddr_in& server, uint32_t sessionId,
              uint8_t protocolByte = CB_PROTOCOL_BYTE) {
        // The socket is made as the client of this version makes it; only
        // what goes through it differs.
        if (!socket_.open(local, server)) return false;
        sessionId_ = sessionId;
        protocolByte_ = protocolByte;
        eventSeen_ = false;
        sendRegistration();
        return true;
    }
    // With each keepalive: registers again while no event has come.
    bool keepalive() { return fd() >= 0 && (eventSeen_ || sendRegistration()); }
    bool eventSeen() const { return eventSeen_; }
    int fd() const { return socket_.fd(); }
    void close() { socket_.close(); }

    // The next plain event's payload within `ms`, or nullopt.
    std::optional<std::vector<uint8_t>> receive(int ms) {
        if (fd() < 0) return std::nullopt;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        uint8_t buf[1500];
        for (;;) {
            const ssize_t n = recv(fd(), buf, sizeof(buf), 0);
            if (n >= 0) {
                const auto payload = decodeEvent(std::span(buf, static_cast<std::size_t>(n)), protocolByte_);
                if (!payload) continue;
                eventSeen_ = true;
                return std::vector<uint8_t>(payload->begin(), payload->end());
            }
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd(), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
    }

private:
    bool sendRegistration() {
        const auto reg = encodeUdpRegistration(sessionId_);
        return send(fd(), reg.data(), reg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reg.size());
    }

    RpcEventSocket socket_;
    uint32_t sessionId_ = 0;
    uint8_t protocolByte_ = CB_PROTOCOL_BYTE;
    bool eventSeen_ = false;
};

}  // namespace vantrel::cellbase::testing
