/*
 * Receives the client's control-RPC events over a nonblocking UDP socket connected to the server.
 * accept takes only datagrams that decode under the key that seal set, then passes each event's
 * sequence number through fresh. fresh keeps a 64-number bitmap above next_ and rejects numbers
 * that are already taken or already settled. take feeds numbers that arrive over the session into
 * the same window. receive and receiveBy read until an event is accepted or their limit is
 * reached.
 */
#include "cellbase/rpc_event_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace vantrel::cellbase {

bool RpcEventSocket::open(const sockaddr_in& local, const sockaddr_in& server) {
    // Wipes any earlier key as well, so a reopened socket takes nothing until seal is called
    // again.
    close();
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return false;
    // The port is left at 0 so the system picks one; only the address of local is used.
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr = local.sin_addr;
    // Connected, the kernel drops what comes from elsewhere before it is
    // read; what is left still has to be sealed.
    if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&own), sizeof(own)) != 0 ||
        connect(fd_.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        fd_.reset();
        return false;
    }
    return true;
}

uint16_t RpcEventSocket::port() const {
    if (!fd_) return 0;
    sockaddr_in own{};
    socklen_t len = sizeof(own);
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&own), &len) != 0) return 0;
    // Returned as stored, still in network order.
    return own.sin_port;
}

void RpcEventSocket::seal(const EventKey& key, uint8_t protocolByte) {
    key_.get() = key;
    protocolByte_ = protocolByte;
    sealed_ = true;
    // A new key restarts the window at 0; rejected_ is not reset here.
    anyTaken_ = false;
    highest_ = 0;
    next_ = 0;
    taken_ = 0;
    givenUp_ = 0;
}

void RpcEventSocket::close() {
    fd_.reset();
    crypto::wipe(key_.get());
    sealed_ = false;
}

void RpcEventSocket::settleBelow(uint64_t sequence, bool givenUp) {
    while (next_ < sequence) {
        // With nothing taken and the target a full window or more away, this jumps there at once
        // instead of stepping once per number. For example, next_=5 and sequence=70 count 65 as
        // given up and set next_ to 70.
        if (taken_ == 0 && sequence - next_ >= kWindow) {
            if (givenUp) givenUp_ += sequence - next_;
            next_ = sequence;
            break;
        }
        if (!(taken_ & 1) && givenUp) ++givenUp_;
        // The shift keeps bit 0 standing for next_.
        taken_ >>= 1;
        ++next_;
    }
    // What is taken right after it is settled too.
    while (taken_ & 1) {
        taken_ >>= 1;
        ++next_;
    }
}

bool RpcEventSocket::fresh(uint64_t sequence) {
    if (sequence < next_) return false;
    // Example: next_=4 and sequence=68 gives 64 >= kWindow, so giveUpBelow(5) gives up 4 and the
    // shift below is 63.
    if (sequence - next_ >= kWindow) {
        if (deferFarAhead_) {
            ++deferred_;
            return false;
        }
        giveUpBelow(sequence - kWindow + 1);
    }
    const uint64_t bit = uint64_t{1} << (sequence - next_);
    if (taken_ & bit) return false;
    taken_ |= bit;
    if (!anyTaken_ || sequence > highest_) highest_ = sequence;
    anyTaken_ = true;
    // No number lies below next_, so this only runs the second loop, moving next_ past a run of
    // taken numbers.
    giveUpBelow(next_);
    return true;
}

bool RpcEventSocket::take(uint64_t sequence) { return sealed_ && fresh(sequence); }

std::optional<std::vector<uint8_t>> RpcEventSocket::accept(const uint8_t* buf, std::size_t n) {
    const auto event = sealed_ ? decodeSealedEvent(std::span(buf, n), key_.get(), protocolByte_) : std::nullopt;
    // Stale or repeated numbers are dropped but not counted here.
    if (!event) ++rejected_;
    if (!event || !fresh(event->sequence)) return std::nullopt;
    lastSequence_ = event->sequence;
    return std::vector<uint8_t>(event->payload.begin(), event->payload.end());
}

std::optional<std::vector<uint8_t>> RpcEventSocket::receive(int ms) {
    if (!fd_) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // One more byte than an event can have: a longer datagram is dropped,
    // not cut to a size that fits.
    uint8_t buf[kMaxEventDatagram + 1];
    // The cap returns control even when every datagram is junk and the time is not yet up.
    for (int reads = 0; reads < kReadsPerCall; ++reads) {
        const ssize_t n = recv(fd_.get(), buf, sizeof(buf), 0);
        if (n >= 0) {
            if (auto event = accept(buf, static_cast<std::size_t>(n))) return event;
            // Checked at every datagram: a socket that never runs empty
            // must not hold the caller past its time.
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            continue;
        }
        // A datagram the socket sent while nobody had the port comes back
        // as ECONNREFUSED; it changes nothing.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_.get(), POLLIN, 0};
        // Whether poll saw data or timed out, the loop goes back to recv, which decides.
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> RpcEventSocket::receiveBy(std::chrono::steady_clock::time_point until) {
    if (!fd_) return std::nullopt;
    uint8_t buf[kMaxEventDatagram + 1];
    for (;;) {
        const ssize_t n = recv(fd_.get(), buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            // EAGAIN lands here too: an empty socket ends the read at once, with no waiting.
            return std::nullopt;
        }
        if (auto event = accept(buf, static_cast<std::size_t>(n))) return event;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    }
}

}  // namespace vantrel::cellbase
