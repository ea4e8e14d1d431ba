#pragma once

#include <netinet/in.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
//
// Connecting does not make the sender the service: while the port is
// systemd's socket with SO_REUSEADDR (boot, a socket restart), any user
// who sets it too can bind beside it, take the registrations and send
// events from the port. Once the service has cleared the flag nobody can
// bind there any more, so before each registration the client asks the
// kernel who holds the port, and takes events only while a check found the
// service alone.
class RpcEventSocket {
public:
    // Who holds `server`'s UDP port: empty when only the service does, else
    // the holders that make it unsafe to register, for the log.
    using PortCheck = std::function<std::string(const sockaddr_in& server)>;

    // Opens a socket on `local` (the client's address of the session's TCP
    // connection; its port is not used) and sends the registration of
    // `sessionId` to `server` (the connection's peer). False when the
    // socket cannot be made; a lost registration is mended by keepalive().
    // While a check finds others at the port no registration goes out and
    // events are dropped; that is no failure (see refusal()).
    bool open(const sockaddr_in& local, const sockaddr_in& server, uint32_t sessionId,
              uint8_t protocolByte = CB_PROTOCOL_BYTE);
    // To call with each keepalive: checks the port again, and registers
    // again while no event has arrived yet. False when the registration
    // could not be sent.
    bool keepalive();
    // Why the last check refused to register (empty: it did not).
    const std::string& refusal() const { return refusal_; }
    // Before open(); the default trusts sockets of uid 0 only.
    void setPortCheck(PortCheck check) { check_ = std::move(check); }
    // The next event's payload within `ms` milliseconds (0: only what is
    // there), or nullopt. Datagrams of another protocol are dropped.
    std::optional<std::vector<uint8_t>> receive(int ms);

    bool eventSeen() const { return eventSeen_; }
    // For the caller's own poll.
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

private:
    bool checkAndRegister(bool registerAgain);
    bool sendRegistration();
    void dropQueued();

    utils::UniqueFd fd_;
    sockaddr_in server_{};
    PortCheck check_;
    std::string refusal_;
    bool cleared_ = false;  // the last check found the service alone
    uint32_t sessionId_ = 0;
    uint8_t protocolByte_ = CB_PROTOCOL_BYTE;
    bool eventSeen_ = false;
};

// The check that trusts only sockets of `trusted`: the holders of another
// uid, as "127.0.0.1:43434 (UDP) is also held by a socket of uid 1001 at
// 127.0.0.1 (inode 5678)" (three named at most, then "and N more"), or why
// the kernel could not be asked.
std::string portHeldOnlyBy(uid_t trusted, const sockaddr_in& server);

}  // namespace vantrel::cellbase
