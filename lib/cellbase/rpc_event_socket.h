#pragma once

#include <netinet/in.h>

#include <chrono>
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
    // a number already taken or given up, is dropped. Reads at most
    // kReadsPerCall datagrams and returns by its time whatever keeps
    // arriving: another local user can fill the socket with junk.
    std::optional<std::vector<uint8_t>> receive(int ms);
    static constexpr int kReadsPerCall = 64;
    // The next event of those waiting, read until `until` (checked after
    // each datagram, so that a socket that never runs empty holds nobody
    // past it), or nullopt once the socket is empty or the time is up.
    // Nothing stale or junk ends the read before then.
    std::optional<std::vector<uint8_t>> receiveBy(std::chrono::steady_clock::time_point until);
    // The number of the event receive() returned last.
    uint64_t lastSequence() const { return lastSequence_; }

    // Takes `sequence` of an event that came another way (over the
    // session): false when it was taken already or given up.
    bool take(uint64_t sequence);
    // The lowest number neither taken nor given up: every event before it
    // is settled. 0 before any.
    uint64_t wanted() const { return next_; }
    // Whether an event after wanted() was taken: one before it is missing.
    bool gap() const { return anyTaken_ && highest_ >= next_; }
    // Gives up every number below `sequence` not taken yet.
    void giveUpBelow(uint64_t sequence) { settleBelow(sequence, true); }
    // Settles every number below `sequence` not taken yet without counting
    // it as given up: events the sender says nobody needs (superseded).
    void skipBelow(uint64_t sequence) { settleBelow(sequence, false); }
    // With `on`, an event kWindow or more ahead of wanted() is not taken:
    // it is left for the sender to make up with those before it, which
    // would otherwise be given up. Counted in deferred().
    void deferFarAhead(bool on) { deferFarAhead_ = on; }
    uint64_t deferred() const { return deferred_; }
    // Numbers given up since the key was set: not taken when a later one
    // left them too far behind, or by giveUpBelow.
    uint64_t givenUp() const { return givenUp_; }
    // Datagrams that were not events sealed for this session, since the
    // socket was opened.
    uint64_t rejected() const { return rejected_; }

    // For the caller's own poll.
    int fd() const { return fd_.get(); }
    void close();

private:
    // Whether `sequence` is new: at or above wanted() and not taken yet,
    // at most kWindow - 1 above it (a higher one moves the window and gives
    // up what falls out of it). Marks it taken.
    bool fresh(uint64_t sequence);
    void settleBelow(uint64_t sequence, bool givenUp);
    // The event in `buf` when it is sealed for this session and fresh.
    std::optional<std::vector<uint8_t>> accept(const uint8_t* buf, std::size_t n);
    static constexpr uint64_t kWindow = 64;

    utils::UniqueFd fd_;
    crypto::Wiped<EventKey> key_;
    bool sealed_ = false;
    uint8_t protocolByte_ = CB_PROTOCOL_BYTE;
    bool anyTaken_ = false;
    uint64_t highest_ = 0;  // the highest taken
    uint64_t next_ = 0;     // wanted()
    uint64_t taken_ = 0;    // bit n: next_ + n was taken
    uint64_t givenUp_ = 0;
    uint64_t rejected_ = 0;
    uint64_t lastSequence_ = 0;
    bool deferFarAhead_ = false;
    uint64_t deferred_ = 0;
};

}  // namespace vantrel::cellbase
