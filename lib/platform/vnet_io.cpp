/*
 * Moves Ethernet frames between a TAP descriptor and the vnet header format. A read fills a
 * VnetReceiver, which cuts the packet into frames. Writes put a header from writeHead in front of
 * the frames and join runs of TCP segments that coalescibleFrames accepts into one GSO write.
 * enableVnetHeader must run on the descriptor before either direction, so that the kernel and this
 * code agree on header size and little-endian order.
 */
#include "platform/vnet_io.h"

#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace vantrel::platform {

namespace {

// Writes `iov` in one call; the TAP takes a write whole or not at all.
ssize_t writeAll(int fd, const iovec* iov, int count) {
    // Only EINTR is retried; a short count is returned as is, and the caller checks it.
    for (;;) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Writes `group` (counted by coalescibleFrames) as one packet; the sum of
// the frame lengths or -1.
ssize_t writeGroup(int fd, std::span<FrameBuffer* const> group) {
    std::array<uint8_t, kMaxWriteHead> head;
    std::array<iovec, 1 + kMaxCoalescedFrames> iov;
    const WriteHead h = writeHead(group, head);
    iov[0] = {head.data(), h.length};
    std::size_t frameBytes = 0, packetBytes = h.length;
    int count = 1;
    for (FrameBuffer* f : group) {
        const std::size_t length = std::min<std::size_t>(f->length, kFrameCapacity);
        // After the head, each frame adds only its bytes past payloadOffset, since the head
        // already carries the headers; with one frame payloadOffset is 0, so the whole frame
        // follows a plain header.
        iov[count++] = {f->data.data() + h.payloadOffset, length - h.payloadOffset};
        frameBytes += length;
        packetBytes += length - h.payloadOffset;
    }
    const ssize_t n = writeAll(fd, iov.data(), count);
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) != packetBytes) {
        errno = EIO;
        return -1;
    }
    // The result counts frame bytes, not bytes written: three 1514-byte frames with 54-byte
    // headers count 4542, while the write is the head plus 3 × 1460 payload bytes.
    return static_cast<ssize_t>(frameBytes);
}

}  // namespace

unsigned vnetOffloadFlags() { return TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN; }

int enableVnetHeader(int fd, bool offloads) {
    int size = static_cast<int>(kVnetHeaderSize);
    int littleEndian = 1;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) return -1;
    if (::ioctl(fd, TUNSETVNETLE, &littleEndian) != 0) return -1;
    const unsigned long flags = offloads ? vnetOffloadFlags() : 0;
    if (::ioctl(fd, TUNSETOFFLOAD, flags) != 0) return -1;
    return 0;
}

void disableVnetOffload(int fd) { (void)::ioctl(fd, TUNSETOFFLOAD, 0ul); }

ssize_t readVnetPacket(int fd, VnetReceiver& rx) {
    const std::span<uint8_t> space = rx.readSpace();
    for (;;) {
        const ssize_t n = ::read(fd, space.data(), space.size());
        if (n < 0 && errno == EINTR) continue;
        // The receiver is told even of a 0-byte read, which it counts as dropped while clearing
        // its plan.
        if (n >= 0) rx.take(static_cast<std::size_t>(n));
        return n;
    }
}

int writeVnetFrames(int fd, std::span<FrameBuffer* const> frames) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < frames.size();) {
        std::size_t n = coalescibleFrames(frames.subspan(i));
        ssize_t sent = writeGroup(fd, frames.subspan(i, n));
        // When the kernel refuses a coalesced write with EINVAL, only the group's first frame is
        // sent again alone; the rest of the group is examined again on the next pass, since i then
        // moves on by 1.
        if (sent < 0 && n > 1 && errno == EINVAL) {
            n = 1;
            sent = writeGroup(fd, frames.subspan(i, 1));
        }
        if (sent < 0) return -1;
        total += static_cast<std::size_t>(sent);
        i += n;
    }
    // The sum is clamped to INT_MAX so that it fits the int return.
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

int writeVnetFrame(int fd, std::span<const uint8_t> frame) {
    if (frame.size() > INT_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    std::array<uint8_t, kVnetHeaderSize> head;
    writeVnetHeader(VnetHeader{}, head);
    const iovec iov[2] = {{head.data(), head.size()}, {const_cast<uint8_t*>(frame.data()), frame.size()}};
    const ssize_t n = writeAll(fd, iov, 2);
    if (n < 0) return -1;
    // The header's size is subtracted so that the caller gets the frame's length.
    return static_cast<int>(n - static_cast<ssize_t>(head.size()));
}

}  // namespace vantrel::platform
