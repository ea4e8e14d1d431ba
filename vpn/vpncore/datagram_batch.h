#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vpncore/packet_consumers.h"
#include "vpncore/tunnel_packet.h"

namespace vantrel::vpncore {

// How datagrams may leave for one peer. Owned by the caller (one per peer);
// used by the sending thread only.
struct SendPath {
    // Segmentation offload is tried; cleared when the path refuses it.
    bool offload = true;
    // The longest datagram that may travel as a segment: the route's MTU less
    // the IPv4 and UDP headers. Longer ones leave one by one and the kernel
    // fragments them. 0: no segment fits.
    std::size_t maxSegment = 0;
};

// The largest UDP payload that leaves towards `peerAddress` (network order)
// in one IP packet: the MTU of the route the kernel picks, less 28 bytes;
// 0 when it cannot be learnt. A few system calls: ask once per peer.
std::size_t routeSegmentLimit(uint32_t peerAddress);

// What one send achieved.
struct SendResult {
    std::size_t sent = 0;  // datagrams the kernel took
    int error = 0;         // errno of the last datagram lost, 0 when none was
};

// UDP datagrams collected during one adapter read and sent together: a run
// for one peer goes out in one sendmmsg call, with runs of equal-sized
// datagrams handed to the kernel as one segmentation-offload (UDP GSO) send.
// Buffers are allocated once; nothing allocates per datagram. Owned by one
// thread.
class DatagramBatch {
public:
    // The frames of one 64 KB TCP segment from the adapter fit one batch:
    // one hand-off to a worker and one send per segment instead of two.
    static constexpr std::size_t kCapacity = 64;
    // A data packet: header and the cipher body of a full frame buffer.
    static constexpr std::size_t kDatagramSize = kPacketHeaderSize + kFrameCapacity - 1;

    DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    bool full() const { return count_ == kCapacity; }
    std::size_t size() const { return count_; }
    // Where the next datagram is built (kDatagramSize bytes); valid until commit.
    std::span<uint8_t> next();
    // Keeps the datagram built in next() for (address, port), network order.
    void commit(uint32_t address, uint16_t port, std::size_t length);
    uint32_t address(std::size_t i) const { return entries_[i].address; }
    uint16_t port(std::size_t i) const { return entries_[i].port; }
    void clear() { count_ = 0; }

    // Sends datagrams [first, last), all for the peer of `first`, from `fd`
    // (non-blocking). Runs of equal length no longer than path.maxSegment go
    // as one segmented message while path.offload holds; a path that refuses
    // offload clears it and gets the same datagrams one by one. A partial
    // send goes on with what remains; a full socket buffer is waited for
    // briefly. A datagram the kernel still refuses is lost, as a failed
    // sendto loses one: the result says how many were sent and why the
    // last lost one was.
    SendResult send(int fd, std::size_t first, std::size_t last, SendPath& path);

private:
    struct Entry {
        uint32_t address;
        uint16_t port;
        uint16_t length;
    };

    // Fills messages_ for datagrams [first, last); returns the message count
    // and, per message, its first datagram and datagram count. Segments
    // longer than `maxSegment` (0: every one) go alone.
    std::size_t build(std::size_t first, std::size_t last, std::size_t maxSegment);

    // kCapacity datagrams of kDatagramSize, left unwritten until used: the
    // pages of datagrams never built cost nothing.
    std::unique_ptr<uint8_t[]> bytes_;
    std::array<Entry, kCapacity> entries_{};
    std::size_t count_ = 0;

    sockaddr_in peer_{};
    std::array<mmsghdr, kCapacity> messages_{};
    std::array<iovec, kCapacity> vectors_{};
    std::array<std::size_t, kCapacity> messageFirst_{};
    std::array<std::size_t, kCapacity> messageCount_{};
    // One control block (the segment size) per message.
    static constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(uint16_t));
    std::array<std::array<uint8_t, kControlSize>, kCapacity> control_{};
};

}  // namespace vantrel::vpncore
