#include "vpncore/datagram_batch.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace vantrel::vpncore {
namespace {

// The kernel takes at most 64 segments per send, within one IP datagram.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxOffloadBytes = 65000;

// Errors by which a path refuses segmentation offload (EMSGSIZE: a segment
// above the route's MTU); for a segmented send anything else is a plain
// send failure.
bool refusesOffload(int err) {
    return err == EMSGSIZE || err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace

DatagramBatch::DatagramBatch() : bytes_(kCapacity * kDatagramSize) {
    peer_.sin_family = AF_INET;
}

std::span<uint8_t> DatagramBatch::next() {
    return std::span<uint8_t>(bytes_.data() + count_ * kDatagramSize, kDatagramSize);
}

void DatagramBatch::commit(uint32_t address, uint16_t port, std::size_t length) {
    entries_[count_] = {address, port, static_cast<uint16_t>(length)};
    ++count_;
}

std::size_t DatagramBatch::build(std::size_t first, std::size_t last, bool gso) {
    std::size_t m = 0;
    for (std::size_t k = first; k < last; ++m) {
        // A group: datagrams of one length, the last one possibly shorter.
        const std::size_t segment = entries_[k].length;
        std::size_t g = k + 1;
        std::size_t total = segment;
        if (gso) {
            while (g < last && g - k < kMaxSegments && entries_[g].length <= segment &&
                   total + entries_[g].length <= kMaxOffloadBytes) {
                total += entries_[g].length;
                ++g;
                if (entries_[g - 1].length < segment) break;
            }
        }
        for (std::size_t i = k; i < g; ++i) vectors_[i] = {bytes_.data() + i * kDatagramSize, entries_[i].length};
        msghdr& h = messages_[m].msg_hdr;
        h = msghdr{};
        h.msg_name = &peer_;
        h.msg_namelen = sizeof peer_;
        h.msg_iov = &vectors_[k];
        h.msg_iovlen = g - k;
        if (g - k > 1) {
            h.msg_control = control_[m].data();
            h.msg_controllen = kControlSize;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t size = static_cast<uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        messageFirst_[m] = k;
        messageCount_[m] = g - k;
        k = g;
    }
    return m;
}

std::size_t DatagramBatch::send(int fd, std::size_t first, std::size_t last, bool& gso) {
    peer_.sin_addr.s_addr = entries_[first].address;
    peer_.sin_port = entries_[first].port;
    std::size_t sent = 0;
    std::size_t from = first;
    while (from < last) {
        const std::size_t messages = build(from, last, gso);
        const int n = ::sendmmsg(fd, messages_.data(), static_cast<unsigned>(messages), 0);
        const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
        for (std::size_t m = 0; m < done; ++m) sent += messageCount_[m];
        if (done == messages) break;
        // Message `done` failed. Offload refused: again without it from there;
        // any other failure loses that message only.
        if (messageCount_[done] > 1 && refusesOffload(errno)) {
            gso = false;
            from = messageFirst_[done];
        } else {
            from = messageFirst_[done] + messageCount_[done];
        }
    }
    return sent;
}

}  // namespace vantrel::vpncore
