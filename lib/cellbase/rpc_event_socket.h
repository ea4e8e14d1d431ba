#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "cellbase/rpc_codec.h"
#include "utils/unique_fd.h"

namespace vantrel::cellbase {

// A client's end of the control RPC's events: a UDP socket that registers
// for one session's events and reads them. It takes datagrams from the
// server's address and port only (the socket is connected to it), so no
// other local process can slip it an event. A registration is one
// datagram, which the server's socket can drop when others fill it; so
// until the first event has arrived, the client registers again with each
// keepalive of its session.
class RpcEventSocket {
public:
    // Opens a socket on `local` (the client's address of the session's TCP
    // connection; its port is not used) and sends the registration of
    // `sessionId` to `server` (the connection's peer). False when the
    // socket cannot be made; a lost registration is mended by keepalive().
    bool open(const sockaddr_in& local, const sockaddr_in& server, uint32_t sessionId,
              uint8_t protocolByte = CB_PROTOCOL_BYTE);
    // To call with each keepalive: registers again while no event has
    // arrived yet. False when the registration could not be sent.
    bool keepalive();
    // The next event's payload within `ms` milliseconds (0: only what is
    // there), or nullopt. Datagrams of another protocol are dropped.
    std::optional<std::vector<uint8_t>> receive(int ms);

    bool eventSeen() const { return eventSeen_; }
    // For the caller's own poll.
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

private:
    bool sendRegistration();

    utils::UniqueFd fd_;
    uint32_t sessionId_ = 0;
    uint8_t protocolByte_ = CB_PROTOCOL_BYTE;
    bool eventSeen_ = false;
};

}  // namespace vantrel::cellbase
