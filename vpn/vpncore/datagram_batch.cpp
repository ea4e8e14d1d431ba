#include "vpncore/datagram_batch.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "utils/unique_fd.h"

namespace vantrel::vpncore {
namespace {

// The kernel takes at most 64 segments per send, within one IP datagram.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxOffloadBytes = 65000;
constexpr std::size_t kIpUdpHeaders = 28;  // IPv4 without options, UDP
// A full socket buffer is waited for this long, at most this often per
// send, before the datagram in hand is given up: the reader stalls at most
// 80 ms instead of dropping a burst.
constexpr int kWritableWaitMs = 20;
constexpr int kMaxWritableWaits = 4;

// Errors by which a path refuses segmentation offload (EINVAL, EMSGSIZE: a
// segment above the path's MTU); for a segmented send anything else is a
// plain send failure.
bool refusesOffload(int err) {
    return err == EMSGSIZE || err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

bool bufferFull(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

}  // namespace

std::size_t routeSegmentLimit(uint32_t peerAddress) {
    utils::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = peerAddress;
    sa.sin_port = htons(9);
    // A UDP connect sends nothing; it only picks the route, whose MTU IP_MTU reads.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return 0;
    int mtu = 0;
    socklen_t length = sizeof mtu;
    if (::getsockopt(probe.get(), IPPROTO_IP, IP_MTU, &mtu, &length) != 0) return 0;
    return mtu > static_cast<int>(kIpUdpHeaders) ? static_cast<std::size_t>(mtu) - kIpUdpHeaders : 0;
}

DatagramBatch::DatagramBatch() : bytes_(std::make_unique_for_overwrite<uint8_t[]>(kCapacity * kDatagramSize)) {
    peer_.sin_family = AF_INET;
}

std::span<uint8_t> DatagramBatch::next() {
    return std::span<uint8_t>(bytes_.get() + count_ * kDatagramSize, kDatagramSize);
}

void DatagramBatch::commit(uint32_t address, uint16_t port, std::size_t length) {
    entries_[count_] = {address, port, static_cast<uint16_t>(length)};
    ++count_;
}

std::size_t DatagramBatch::build(std::size_t first, std::size_t last, std::size_t maxSegment) {
    std::size_t m = 0;
    for (std::size_t k = first; k < last; ++m) {
        // A group: datagrams of one length, the last one possibly shorter.
        const std::size_t segment = entries_[k].length;
        std::size_t g = k + 1;
        std::size_t total = segment;
        if (segment <= maxSegment) {
            while (g < last && g - k < kMaxSegments && entries_[g].length <= segment &&
                   total + entries_[g].length <= kMaxOffloadBytes) {
                total += entries_[g].length;
                ++g;
                if (entries_[g - 1].length < segment) break;
            }
        }
        for (std::size_t i = k; i < g; ++i) vectors_[i] = {bytes_.get() + i * kDatagramSize, entries_[i].length};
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

SendResult DatagramBatch::send(int fd, std::size_t first, std::size_t last, SendPath& path) {
    peer_.sin_addr.s_addr = entries_[first].address;
    peer_.sin_port = entries_[first].port;
    SendResult result;
    int waits = 0;
    std::size_t from = first;
    while (from < last) {
        const std::size_t messages = build(from, last, path.offload ? path.maxSegment : 0);
        const int n = ::sendmmsg(fd, messages_.data(), static_cast<unsigned>(messages), 0);
        if (n > 0) {
            // A partial count sets no errno: the next call meets the failing
            // message again and tells why.
            const std::size_t done = static_cast<std::size_t>(n);
            for (std::size_t m = 0; m < done; ++m) result.sent += messageCount_[m];
            from = messageFirst_[done - 1] + messageCount_[done - 1];
            continue;
        }
        const int err = n < 0 ? errno : EAGAIN;  // about message 0
        if (err == EINTR) continue;
        if (messageCount_[0] > 1 && refusesOffload(err)) {
            path.offload = false;  // the same datagrams again, one by one
            continue;
        }
        if (bufferFull(err) && waits < kMaxWritableWaits) {
            ++waits;
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, kWritableWaitMs);
            continue;
        }
        result.error = err;
        from = messageFirst_[0] + messageCount_[0];
    }
    return result;
}

}  // namespace vantrel::vpncore
