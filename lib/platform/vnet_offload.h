#pragma once

// The offload side of a TAP opened with IFF_VNET_HDR: every packet read from
// it or written to it starts with a virtio-net header that says how the
// kernel left (or is to do) its checksum and TCP segmentation. These are pure
// functions over bytes: the frames that leave the tunnel must be ordinary
// Ethernet frames with complete checksums, and what enters the adapter may go
// as one large TCP segment.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/tap_device.h"

namespace vantrel::platform {

// struct virtio_net_hdr: 10 bytes, its 16-bit fields little-endian (the
// TAP is switched to that order).
inline constexpr std::size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;  // checksum at csumStart + csumOffset to be finished
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoEcn = 0x80;  // with kGsoTcpV4: the first segment carries CWR

struct VnetHeader {
    uint8_t flags = 0;
    uint8_t gsoType = kGsoNone;
    uint16_t hdrLen = 0;      // Ethernet + IP + TCP header bytes of a segmented packet
    uint16_t gsoSize = 0;     // TCP payload bytes per segment
    uint16_t csumStart = 0;   // from the frame's start: where the checksummed part begins
    uint16_t csumOffset = 0;  // from csumStart: where its checksum goes
};

// `bytes` holds at least kVnetHeaderSize bytes.
VnetHeader readVnetHeader(std::span<const uint8_t> bytes);
void writeVnetHeader(const VnetHeader& header, std::span<uint8_t> out);

// The largest packet one read can bring: an IPv4 TCP segment of 64 KB
// behind its Ethernet header.
inline constexpr std::size_t kMaxVnetPacket = 14 + 65535;

// ---- Adapter to tunnel: cutting what the kernel hands over ----------------

// How one packet read from the adapter (the bytes after its header) becomes
// ordinary frames.
struct SegmentPlan {
    std::size_t packetLength = 0;
    std::size_t count = 0;         // frames it yields
    bool cut = false;              // a TCP segment to cut into `count` frames
    std::size_t headerLength = 0;  // cut: Ethernet + IP + TCP header bytes
    std::size_t ipOffset = 0;      // cut: where the IPv4 header starts
    std::size_t tcpOffset = 0;     // cut: where the TCP header starts
    std::size_t segmentSize = 0;   // cut: payload bytes of every frame but the last
    bool finishChecksum = false;   // not cut: checksum to be finished
    std::size_t csumStart = 0;
    std::size_t csumOffset = 0;

    // Bytes of frame `index` (< count).
    std::size_t frameLength(std::size_t index) const;
};

// The plan for `packet` read with `header`. False for a packet that is
// malformed or of a kind the adapter was not offered (to be dropped).
bool planSegments(const VnetHeader& header, std::span<const uint8_t> packet, SegmentPlan& plan);

// Writes frame `index` of `plan` into `out`: for a cut packet the headers
// with the IP total length, id (+index) and header checksum, the TCP
// sequence number (+offset of its payload), flags (CWR on the first frame
// only, FIN and PSH on the last only) and checksum made for that frame; else
// the packet with its checksum finished. Returns the length, 0 when `out`
// is too small. `sum12`, when given, receives the frame's FrameBuffer::sum12
// (known for a cut packet, whose every checksum is made here; else 0).
std::size_t writeSegment(const SegmentPlan& plan, std::span<const uint8_t> packet, std::size_t index,
                         std::span<uint8_t> out, uint16_t* sum12 = nullptr);

// Finishes in place the checksum whose partial sum (the pseudo header's) the
// kernel left at `csumStart + csumOffset`, summing from `csumStart` to the
// end. A UDP checksum (offset 6) that comes out 0 is sent as 0xFFFF, since 0
// means none. False when the offsets lie outside the frame.
bool finishChecksum(std::span<uint8_t> frame, std::size_t csumStart, std::size_t csumOffset);

// The frames of packets read from a vnet-header TAP, handed out in order
// over as many calls as it takes, so that a batch that fills up loses
// nothing. One reader only.
class VnetReceiver {
public:
    VnetReceiver();  // allocates the read buffer once

    // Where the next read of the TAP goes (header and packet); read only
    // when nothing is pending.
    std::span<uint8_t> readSpace() { return {buffer_.get(), kBufferSize}; }
    // Takes a read of `n` bytes into readSpace. A malformed packet is
    // dropped and counted.
    void take(std::size_t n);

    bool pending() const { return next_ < plan_.count; }
    // The next pending frame into `out`: its length, 0 when none is pending.
    // A frame larger than `out` is dropped and counted. `sum12` as for
    // writeSegment.
    std::size_t next(std::span<uint8_t> out, uint16_t* sum12 = nullptr);
    // Fills batch[filled..] with pending frames (each buffer's length is its
    // capacity on entry and the frame length on return, with its sum12);
    // returns the number of buffers filled in all.
    std::size_t fill(std::span<FrameBuffer* const> batch, std::size_t filled);

    uint64_t dropped() const { return dropped_; }

private:
    static constexpr std::size_t kBufferSize = kVnetHeaderSize + kMaxVnetPacket;
    // Left unwritten until a read: a queue that carries little touches few pages.
    std::unique_ptr<uint8_t[]> buffer_;
    SegmentPlan plan_;
    std::size_t next_ = 0;
    uint64_t dropped_ = 0;
};

// ---- Tunnel to adapter: coalescing toward the kernel ----------------------

// Room for the header bytes of any write: vnet header, Ethernet, IP and TCP
// headers of the largest size.
inline constexpr std::size_t kMaxWriteHead = kVnetHeaderSize + 14 + 60 + 60;
// The most frames one write carries.
inline constexpr std::size_t kMaxCoalescedFrames = 64;

// How many frames from the start of `frames` go to the adapter in one
// write: more than one only for consecutive segments of one TCP/IPv4 flow
// that the kernel may take as one (same Ethernet and IP header bytes but for
// length, id and checksum, no IP options, DF, ids and sequence numbers that
// follow on, the same TCP header bytes but for the sequence number,
// checksum and PSH, ACK set and no SYN, FIN, RST, URG or CWR, PSH on the last
// only, payloads of one size but the last which may be shorter, intact
// checksums, 64 KB in all). 0 for an empty batch. A frame's TCP checksum is
// checked from its FrameBuffer::sum12 where that is known.
std::size_t coalescibleFrames(std::span<FrameBuffer* const> frames);

// The bytes that lead the write of `frames` (as counted by
// coalescibleFrames): what `out` (kMaxWriteHead bytes) receives.
struct WriteHead {
    std::size_t length = 0;         // bytes written to `out`
    std::size_t payloadOffset = 0;  // each frame follows from this offset on
};
// One frame: a plain vnet header, then the whole frame. Several: a header
// for TCPv4 segmentation with the checksum to be finished by the kernel,
// then the first frame's headers made to cover all payloads (IP total
// length and checksum, PSH of the last, the pseudo header sum in the TCP
// checksum), then each frame's TCP payload.
WriteHead writeHead(std::span<FrameBuffer* const> frames, std::span<uint8_t> out);

}  // namespace vantrel::platform
