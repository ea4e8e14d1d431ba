#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "cellbase/rpc_codec.h"
#include "crypto/wipe.h"
#include "utils/unique_fd.h"

namespace vantrel::cellbase {

// A client's end of the control RPC's events: a UDP socket beside the
// session's TCP connection, whose port the client names in its login
// dialogue (CB_CMD_EVENT_PORT). Where a datagram comes from proves nothing:
// any local user can send one that seems to come from the server's address
// and port (from another local address with IP_PKTINFO, or from a socket
// that shares the port). So only datagrams sealed under the session's key,
// which both ends derive from their TLS session, count, each sequence
// number once.
class RpcEventSocket {
public:
    // Opens a socket on `local`'s address (the client's address of the
    // session's TCP connection; the system picks the port), connected to
    // `server`. False when it cannot be made.
    bool open(const sockaddr_in& local, const sockaddr_in& server);
    // The socket's port (network order), to name to the server; 0 when not
    // open.
    uint16_t port() const;
    // From now on events sealed under `key` with `protocolByte` are taken;
    // before, none is.
    void seal(const EventKey& key, uint8_t protocolByte = CB_PROTOCOL_BYTE);
    bool sealed() const { return sealed_; }
    // The next event's payload within `ms` milliseconds (0: only what is
    // there), or nullopt. Anything not sealed under the key, or sealed with
    // a number already taken or too far back, is dropped.
    std::optional<std::vector<uint8_t>> receive(int ms);

    // For the caller's own poll.
    int fd() const { return fd_.get(); }
    void close();

private:
    // Whether `sequence` is new: above the highest taken, or one of the 63
    // below it not taken yet (the kernel may reorder datagrams sent on
    // different processors). Marks it taken.
    bool fresh(uint64_t sequence);

    utils::UniqueFd fd_;
    crypto::Wiped<EventKey> key_;
    bool sealed_ = false;
    uint8_t protocolByte_ = CB_PROTOCOL_BYTE;
    bool anyTaken_ = false;
    uint64_t highest_ = 0;
    uint64_t taken_ = 0;  // bit n: highest_ - n was taken
};

}  // namespace vantrel::cellbase
