#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vpncore/packet_consumers.h"
#include "vpncore/tunnel_packet.h"

namespace vantrel::vpncore {

// UDP datagrams collected during one adapter read and sent together: a run
// for one peer goes out in one sendmmsg call, with runs of equal-sized
// datagrams handed to the kernel as one segmentation-offload (UDP GSO) send.
// Buffers are allocated once; nothing allocates per datagram. Owned by one
// thread.
class DatagramBatch {
public:
    static constexpr std::size_t kCapacity = 32;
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

    // Sends datagrams [first, last), all for the peer of `first`, from `fd`.
    // Returns how many were sent; the others are lost as a failed sendto
    // loses one. `gso` says whether segmentation offload may be tried for
    // this peer; it is cleared when the path refuses it (a segment above the
    // route's MTU, no kernel support).
    std::size_t send(int fd, std::size_t first, std::size_t last, bool& gso);

private:
    struct Entry {
        uint32_t address;
        uint16_t port;
        uint16_t length;
    };

    // Fills messages_ for datagrams [first, last); returns the message count
    // and, per message, its first datagram and datagram count.
    std::size_t build(std::size_t first, std::size_t last, bool gso);

    std::vector<uint8_t> bytes_;  // kCapacity datagrams of kDatagramSize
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
