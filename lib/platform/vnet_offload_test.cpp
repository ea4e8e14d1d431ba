/*
 * Tests the vnet offload functions by building frames byte by byte from the IPv4, TCP and UDP
 * header layouts and comparing what the code under test makes against frames built the same way.
 * The helpers write big-endian fields, take ones' complement sums through testing::onesSum, and
 * build TCP or UDP frames whose transport checksum is either complete or left as the pseudo
 * header's sum, as the kernel leaves it for offload. The cutting tests run packets through
 * planSegments and writeSegment, or through a VnetReceiver, and check each frame and its sum12.
 * The coalescing tests load frames into FrameBuffers, split a batch with coalescibleFrames and
 * check the head that writeHead builds.
 */
#include "platform/vnet_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/testing/ones_sum.h"

namespace vantrel::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Frames written from the header layouts (RFC 791, 793, 768) ----------

void put16(Bytes& b, std::size_t at, uint16_t v) {
    // Network order, high byte first: put16(b, 12, 0x0800) leaves 0x08 then 0x00.
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}
// Reads a big-endian 16-bit field, the inverse of put16.
uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The pieces are joined into one run of bytes before summing, so a piece of odd length is followed
// by the next piece's bytes instead of being summed on its own.
uint16_t onesSum(std::initializer_list<Bytes> pieces) {
    Bytes all;
    for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return testing::onesSum({all});
}
// The complement of the sum, as stored in a checksum field; the receiver's sum over the covered
// bytes then comes to 0xFFFF, which the tests check.
uint16_t checksum(std::initializer_list<Bytes> pieces) { return static_cast<uint16_t>(~onesSum(pieces)); }

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Source and destination addresses (IP bytes 12 to 20), a zero byte, the protocol and the
// transport length (TCP header plus payload, or the UDP length), as the transport checksum covers
// them.
Bytes pseudoHeader(const Bytes& frame, std::size_t ipStart, uint8_t protocol, std::size_t length) {
    Bytes p = slice(frame, ipStart + 12, ipStart + 20);
    p.insert(p.end(), {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    return p;
}

// Bits of TCP header byte 13.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kCwr = 0x80;

// The fields of one TCP/IPv4 segment; the defaults give a plain ACK with DF set and 100 payload
// bytes.
struct Segment {
    uint32_t seq = 1000;
    uint32_t ack = 77;
    uint8_t flags = kAck;
    uint16_t id = 0x1234;
    uint16_t ipFlags = 0x4000;  // DF
    uint16_t srcPort = 40000, dstPort = 5201;
    uint16_t window = 512;
    Bytes ipOptions;
    Bytes tcpOptions;
    std::size_t payload = 100;
    uint8_t fill = 0;  // payload byte i is fill + offset + i
    // The payload's distance from the start of a larger segment, so that a frame cut from it
    // carries the same bytes as one built directly.
    uint32_t offset = 0;
};

// Partial: the TCP checksum field holds the pseudo header's sum, as the
// kernel leaves it for offload. Else the full checksum.
Bytes tcpFrame(const Segment& s, bool partial = false) {
    // Options count in the header lengths, which go out in 4-byte words, so the options used here
    // are 4 or 12 bytes long.
    const std::size_t ihl = 20 + s.ipOptions.size();
    const std::size_t thl = 20 + s.tcpOptions.size();
    Bytes f(14 + ihl + thl + s.payload, 0);
    const Bytes macs = {0x02, 0, 0, 0, 0, 0xB, 0x44, 0x45, 0x53, 0x53, 0x01, 0x00};
    std::copy(macs.begin(), macs.end(), f.begin());
    put16(f, 12, 0x0800);
    const std::size_t ip = 14;
    // Version 4 in the high nibble, the header length in words in the low one (0x45 without
    // options).
    f[ip] = static_cast<uint8_t>(0x40 | ihl / 4);
    put16(f, ip + 2, static_cast<uint16_t>(ihl + thl + s.payload));
    put16(f, ip + 4, s.id);
    put16(f, ip + 6, s.ipFlags);
    f[ip + 8] = 64;
    f[ip + 9] = 6;
    const Bytes addrs = {10, 8, 0, 2, 10, 8, 0, 1};
    std::copy(addrs.begin(), addrs.end(), f.begin() + ip + 12);
    std::copy(s.ipOptions.begin(), s.ipOptions.end(), f.begin() + ip + 20);
    // Computed once every other IP header byte, options included, is in place and the checksum
    // field is still zero.
    put16(f, ip + 10, checksum({slice(f, ip, ip + ihl)}));
    const std::size_t tcp = ip + ihl;
    put16(f, tcp, s.srcPort);
    put16(f, tcp + 2, s.dstPort);
    put32(f, tcp + 4, s.seq);
    put32(f, tcp + 8, s.ack);
    // Data offset in words in the high nibble: a 32-byte header gives 8 << 4 = 0x80.
    f[tcp + 12] = static_cast<uint8_t>(thl / 4 << 4);
    f[tcp + 13] = s.flags;
    put16(f, tcp + 14, s.window);
    std::copy(s.tcpOptions.begin(), s.tcpOptions.end(), f.begin() + static_cast<std::ptrdiff_t>(tcp + 20));
    for (std::size_t i = 0; i < s.payload; ++i) f[tcp + thl + i] = static_cast<uint8_t>(s.fill + s.offset + i);
    const Bytes pseudo = pseudoHeader(f, ip, 6, thl + s.payload);
    // Last, because the TCP checksum covers the payload; `partial` stores the pseudo header's sum
    // uncomplemented instead.
    put16(f, tcp + 16, partial ? onesSum({pseudo}) : checksum({pseudo, slice(f, tcp, f.size())}));
    return f;
}

// A UDP frame (no IP options); `partial` as above.
Bytes udpFrame(const Bytes& payload, bool partial) {
    // Fixed layout: Ethernet at 0, IP at 14, UDP at 34, payload at 42.
    Bytes f(14 + 20 + 8 + payload.size(), 0);
    put16(f, 12, 0x0800);
    f[14] = 0x45;
    put16(f, 16, static_cast<uint16_t>(28 + payload.size()));
    f[22] = 64;
    f[23] = 17;
    const Bytes addrs = {10, 8, 0, 2, 10, 8, 0, 1};
    std::copy(addrs.begin(), addrs.end(), f.begin() + 26);
    put16(f, 24, checksum({slice(f, 14, 34)}));
    put16(f, 34, 53000);
    put16(f, 36, 53);
    put16(f, 38, static_cast<uint16_t>(8 + payload.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + 42);
    const Bytes pseudo = pseudoHeader(f, 14, 17, 8 + payload.size());
    uint16_t sum = partial ? onesSum({pseudo}) : checksum({pseudo, slice(f, 34, f.size())});
    // A complete UDP checksum of 0 is sent as 0xFFFF, mirroring finishChecksum; a partial one
    // stays as summed.
    if (!partial && sum == 0) sum = 0xFFFF;
    put16(f, 40, sum);
    return f;
}

// struct virtio_net_hdr as bytes, 16-bit fields little-endian.
Bytes vnetHeader(uint8_t flags, uint8_t gsoType, uint16_t hdrLen, uint16_t gsoSize, uint16_t csumStart,
                 uint16_t csumOffset) {
    // Low byte first.
    auto le = [](uint16_t v) { return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; };
    Bytes h = {flags, gsoType};
    for (uint16_t v : {hdrLen, gsoSize, csumStart, csumOffset}) {
        const Bytes b = le(v);
        h.insert(h.end(), b.begin(), b.end());
    }
    return h;
}

const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0x10, 0, 0, 0, 0x20, 0};  // NOP NOP TS val ecr

// Everything a packet read with `header` yields, frame by frame.
std::vector<Bytes> cut(const Bytes& header, const Bytes& packet) {
    SegmentPlan plan;
    // A refused packet yields no frames; a frame that does not fit the buffer comes back empty,
    // since writeSegment then returns 0.
    if (!planSegments(readVnetHeader(header), packet, plan)) return {};
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < plan.count; ++i) {
        Bytes out(kFrameCapacity);
        out.resize(writeSegment(plan, packet, i, out));
        frames.push_back(out);
    }
    return frames;
}

TEST(VnetOffloadTest, HeaderFieldsAreLittleEndian) {
    // 0x81 is kGsoTcpV4 with kGsoEcn; 1388 (0x056C) is stored as 0x6C, 0x05.
    const Bytes bytes = vnetHeader(1, 0x81, 66, 1388, 34, 16);
    const VnetHeader h = readVnetHeader(bytes);
    EXPECT_EQ(h.flags, 1);
    EXPECT_EQ(h.gsoType, 0x81);
    EXPECT_EQ(h.hdrLen, 66);
    EXPECT_EQ(h.gsoSize, 1388);
    EXPECT_EQ(h.csumStart, 34);
    EXPECT_EQ(h.csumOffset, 16);
    Bytes back(kVnetHeaderSize);
    writeVnetHeader(h, back);
    EXPECT_EQ(back, bytes);
}

TEST(VnetOffloadTest, ATcpSegmentIsCutIntoTheFramesTheSenderWouldHaveSent) {
    // 2500 bytes with gso_size 1000, CWR, PSH and FIN on the segment, with
    // timestamps (a 32-byte TCP header) and an IP option (NOP x4).
    Segment whole;
    whole.seq = 0xFFFFFC00;  // the sequence number wraps inside the segment
    whole.flags = kAck | kPsh | kFin | kCwr;
    whole.ipOptions = {1, 1, 1, 1};
    whole.tcpOptions = kTimestamps;
    // Ids of the three frames are 0xFFFF, 0 and 1.
    whole.id = 0xFFFF;  // and so does the IP id
    whole.payload = 2500;
    whole.fill = 7;
    const Bytes packet = tcpFrame(whole, true);
    // 14 Ethernet, 24 IP (20 plus 4 option bytes) and 32 TCP (20 plus 12 timestamp bytes); the
    // checksum starts at 14 + 24 = 38.
    const std::size_t headers = 14 + 24 + 32;
    const std::vector<Bytes> frames = cut(vnetHeader(1, 0x81, headers, 1000, 38, 16), packet);

    // 2500 payload bytes at 1000 per segment give frames of 1000, 1000 and 500.
    ASSERT_EQ(frames.size(), 3u);
    // CWR on the first frame only, PSH and FIN on the last only.
    const uint8_t flags[] = {kAck | kCwr, kAck, kAck | kPsh | kFin};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Segment s = whole;
        // For the third frame 0xFFFFFC00 + 2000 wraps to 976.
        s.seq = whole.seq + static_cast<uint32_t>(1000 * i);
        s.id = static_cast<uint16_t>(whole.id + i);
        s.flags = flags[i];
        s.payload = i < 2 ? 1000 : 500;
        s.offset = static_cast<uint32_t>(1000 * i);
        // The expected frame is built directly from its fields, with complete checksums.
        EXPECT_EQ(frames[i], tcpFrame(s));
        // And the checksums hold by the receiver's check.
        EXPECT_EQ(onesSum({slice(frames[i], 14, 38)}), 0xFFFF);
        EXPECT_EQ(
            onesSum({pseudoHeader(frames[i], 14, 6, frames[i].size() - 38), slice(frames[i], 38, frames[i].size())}),
            0xFFFF);
    }
}

TEST(VnetOffloadTest, PartialChecksumsAreFinished) {
    Segment s;
    s.payload = 333;  // odd: the last word is padded
    const Bytes udpPayload = {1, 2, 3, 4, 5};
    // A UDP payload whose checksum comes out 0, which must go as 0xFFFF: the
    // last word makes the sum 0xFFFF.
    Bytes zero = {9, 9, 0, 0};
    {
        const Bytes f = udpFrame(zero, false);
        // The sum of everything the UDP checksum covers but its checksum field and the payload's
        // last word (still 0); that word set to 0xFFFF - rest brings the whole sum to 0xFFFF,
        // whose complement is 0.
        const uint16_t rest = onesSum({pseudoHeader(f, 14, 17, 12), slice(f, 34, 40), zero});
        put16(zero, 2, static_cast<uint16_t>(0xFFFF - rest));
    }
    struct Case {
        const char* name;
        Bytes partial;
        uint16_t csumStart, csumOffset;
        Bytes expected;
    };
    // Checksums start after Ethernet and IP at 34; the TCP checksum sits 16 bytes in, the UDP
    // checksum 6.
    const Case cases[] = {
        {"tcp", tcpFrame(s, true), 34, 16, tcpFrame(s)},
        {"udp", udpFrame(udpPayload, true), 34, 6, udpFrame(udpPayload, false)},
        {"udp summing to zero", udpFrame(zero, true), 34, 6, udpFrame(zero, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> frames = cut(vnetHeader(1, 0, 0, 0, c.csumStart, c.csumOffset), c.partial);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], c.expected);
    }
    // The expected frame itself carries 0xFFFF, so the third case exercises the zero rule.
    EXPECT_EQ(get16(udpFrame(zero, false), 40), 0xFFFF);
    // Without the flag the frame passes untouched.
    const Bytes plain = tcpFrame(s);
    EXPECT_EQ(cut(vnetHeader(0, 0, 0, 0, 0, 0), plain), std::vector<Bytes>{plain});
}

TEST(VnetOffloadTest, PacketsThatCannotBeCutAreRefused) {
    Segment s;
    s.payload = 3000;
    const Bytes good = tcpFrame(s, true);
    // TCPv4 segmentation with 54 header bytes (14 + 20 + 20): the unchanged packet gives three
    // frames, so each case below fails on its one change alone.
    const Bytes gso = vnetHeader(1, 1, 54, 1000, 34, 16);
    ASSERT_EQ(cut(gso, good).size(), 3u);
    // A copy of the good packet with the byte at `at` set to `value`.
    auto with = [&](std::size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Segment fragment = s;
    fragment.ipFlags = 0x2000;  // MF
    struct Case {
        const char* name;
        Bytes header;
        Bytes packet;
    };
    // Byte 12 is the EtherType's high byte, byte 14 the IP version and header length (0x65 is
    // version 6, 0x44 a 4-word header), 23 the protocol and 17 the low byte of the total length;
    // an offset of size - 35 puts the 2-byte checksum field one byte past the end.
    const Case cases[] = {
        {"UDP segmentation was not offered", vnetHeader(1, 3, 42, 1000, 34, 6), good},
        {"TCPv6 was not offered", vnetHeader(1, 4, 54, 1000, 34, 16), good},
        {"segment size 0", vnetHeader(1, 1, 54, 0, 34, 16), good},
        {"not IPv4", gso, with(12, 0x86)},
        {"IPv6 version nibble", gso, with(14, 0x65)},
        {"header length below 5 words", gso, with(14, 0x44)},
        {"UDP protocol", gso, with(23, 17)},
        {"total length short of the packet", gso, with(17, static_cast<uint8_t>(good[17] - 1))},
        {"a fragment", gso, tcpFrame(fragment, true)},
        {"cut short", gso, slice(good, 0, 40)},
        {"checksum beyond the frame", vnetHeader(1, 0, 0, 0, 34, static_cast<uint16_t>(good.size() - 34 - 1)), good},
        {"checksum start beyond the frame", vnetHeader(1, 0, 0, 0, 60000, 16), good},
        {"shorter than Ethernet", vnetHeader(0, 0, 0, 0, 0, 0), slice(good, 0, 13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentPlan plan;
        EXPECT_FALSE(planSegments(readVnetHeader(c.header), c.packet, plan));
    }
}

TEST(VnetOffloadTest, FramesThatDoNotFitTheBatchWaitForTheNextOne) {
    Segment s;
    s.payload = 2500;
    s.flags = kAck | kPsh;
    const Bytes packet = tcpFrame(s, true);
    // Frames of 14 + 20 + 20 + 1000 = 1054, 1054 and 554 bytes.
    const std::vector<Bytes> expected = cut(vnetHeader(1, 1, 54, 1000, 34, 16), packet);
    ASSERT_EQ(expected.size(), 3u);

    VnetReceiver rx;
    Bytes read = vnetHeader(1, 1, 54, 1000, 34, 16);
    read.insert(read.end(), packet.begin(), packet.end());
    std::copy(read.begin(), read.end(), rx.readSpace().begin());
    rx.take(read.size());

    // Two buffers for three frames: the first fill takes two and leaves the third pending.
    std::vector<FrameBuffer> storage(2);
    std::vector<FrameBuffer*> batch = {&storage[0], &storage[1]};
    auto frame = [](const FrameBuffer& b) { return Bytes(b.data.begin(), b.data.begin() + b.length); };
    ASSERT_EQ(rx.fill(batch, 0), 2u);
    EXPECT_EQ(frame(storage[0]), expected[0]);
    EXPECT_EQ(frame(storage[1]), expected[1]);
    EXPECT_TRUE(rx.pending());

    // fill leaves each buffer's length at its frame's length, so the capacity is restored before
    // the next batch.
    for (FrameBuffer& b : storage) b.length = kFrameCapacity;
    ASSERT_EQ(rx.fill(batch, 0), 1u);
    EXPECT_EQ(frame(storage[0]), expected[2]);
    EXPECT_FALSE(rx.pending());
    EXPECT_EQ(rx.dropped(), 0u);

    // A frame too large for the buffer is dropped and counted; the next
    // that fits takes the buffer (1054, 1054 and 554 bytes into 600).
    std::copy(read.begin(), read.end(), rx.readSpace().begin());
    rx.take(read.size());
    // Only the first buffer shrinks to 600: both 1054-byte frames are dropped and the 554-byte one
    // takes it, after which nothing is pending.
    storage[0].length = 600;
    ASSERT_EQ(rx.fill(batch, 0), 1u);
    EXPECT_EQ(rx.dropped(), 2u);
    EXPECT_EQ(frame(storage[0]), expected[2]);
    Bytes single(kFrameCapacity);
    EXPECT_EQ(rx.next(single), 0u);

    // One frame at a time, as the single-frame reads take them.
    std::copy(read.begin(), read.end(), rx.readSpace().begin());
    rx.take(read.size());
    for (const Bytes& e : expected) {
        single.resize(kFrameCapacity);
        single.resize(rx.next(single));
        EXPECT_EQ(single, e);
    }

    // A malformed read yields nothing and is counted.
    rx.take(4);
    EXPECT_FALSE(rx.pending());
    EXPECT_EQ(rx.dropped(), 3u);
}

// ---- Coalescing ------------------------------------------------------------

// A flow of `count` full segments of 1000 bytes.
std::vector<Segment> flow(std::size_t count, std::size_t payload = 1000) {
    // Consecutive segments of one flow: sequence numbers and payload bytes advance by `payload`,
    // ids by 1, and each carries timestamps.
    std::vector<Segment> f;
    for (std::size_t i = 0; i < count; ++i) {
        Segment s;
        s.seq = 5000 + static_cast<uint32_t>(payload * i);
        s.id = static_cast<uint16_t>(0x100 + i);
        s.payload = payload;
        s.offset = static_cast<uint32_t>(payload * i);
        s.tcpOptions = kTimestamps;
        f.push_back(s);
    }
    return f;
}

// `withSums`: each frame comes with the sum of its bytes from 12 on (as the
// tunnel hands over what it opened), as FrameBuffer::sum12 stores it.
struct Batch {
    // sum12 is copied in as two bytes, high first, so it holds the sum in network byte order
    // whatever the host's order.
    explicit Batch(const std::vector<Bytes>& frames, bool withSums = false) : storage(frames.size()) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            std::copy(frames[i].begin(), frames[i].end(), storage[i].data.begin());
            storage[i].length = static_cast<uint32_t>(frames[i].size());
            if (withSums) {
                const uint16_t sum = onesSum({slice(frames[i], 12, frames[i].size())});
                const uint8_t stored[2] = {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
                std::memcpy(&storage[i].sum12, stored, 2);
            }
            pointers.push_back(&storage[i]);
        }
    }
    // How the batch is split into writes.
    std::vector<std::size_t> groups() const {
        std::vector<std::size_t> sizes;
        // Each call counts from where the previous group ended; 0 only comes for an empty rest,
        // which ends the loop.
        for (std::size_t i = 0; i < pointers.size();) {
            const std::size_t n = coalescibleFrames(std::span(pointers).subspan(i));
            if (n == 0) break;
            sizes.push_back(n);
            i += n;
        }
        return sizes;
    }
    std::vector<FrameBuffer> storage;
    std::vector<FrameBuffer*> pointers;
};

std::vector<Bytes> frames(const std::vector<Segment>& segments) {
    std::vector<Bytes> out;
    for (const Segment& s : segments) out.push_back(tcpFrame(s));
    return out;
}

// A frame cut from a large segment comes with the sum of its bytes from 12
// on (which the tunnel's packet checksum starts from), made with its
// checksums: for a 1-byte payload, frames of MTU-1 and MTU bytes, odd tails,
// options, and a 64 KB segment. Other frames come without (0).
TEST(VnetOffloadTest, ACutFrameCarriesTheSumOfItsBytesFrom12On) {
    struct Case {
        const char* name;
        std::size_t payload;
        uint16_t gsoSize;
        Bytes ipOptions, tcpOptions;
    };
    const Case kCases[] = {
        {"1-byte payload", 1, 1000, {}, {}},
        {"MTU-1 frames and a 1-byte tail", 1459 * 2 + 1, 1459, {}, {}},
        {"MTU frames, an odd tail", 1460 * 2 + 333, 1460, {}, {}},
        {"options, odd segments", 2999, 999, {1, 1, 1, 1}, kTimestamps},
        {"64 KB", 65535 - 20 - 20, 1448, {}, {}},
        {"64 KB with timestamps", 65535 - 20 - 32, 1448, {}, kTimestamps},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Segment s;
        s.flags = kAck | kPsh;
        s.payload = c.payload;
        s.fill = 0x9B;
        s.ipOptions = c.ipOptions;
        s.tcpOptions = c.tcpOptions;
        const Bytes packet = tcpFrame(s, true);
        const std::size_t headers = 14 + 20 + c.ipOptions.size() + 20 + c.tcpOptions.size();
        Bytes read = vnetHeader(1, 1, static_cast<uint16_t>(headers), c.gsoSize,
                                static_cast<uint16_t>(14 + 20 + c.ipOptions.size()), 16);
        read.insert(read.end(), packet.begin(), packet.end());
        VnetReceiver rx;
        std::copy(read.begin(), read.end(), rx.readSpace().begin());
        rx.take(read.size());
        std::vector<FrameBuffer> storage(64);
        std::vector<FrameBuffer*> batch;
        for (FrameBuffer& f : storage) batch.push_back(&f);
        const std::size_t n = rx.fill(batch, 0);
        // One frame per gsoSize bytes, rounded up: 2999 at 999 gives 4 frames, the last with 2
        // bytes.
        ASSERT_EQ(n, (c.payload + c.gsoSize - 1) / c.gsoSize);
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            const Bytes frame(storage[i].data.begin(), storage[i].data.begin() + storage[i].length);
            uint8_t stored[2];
            std::memcpy(stored, &storage[i].sum12, 2);
            // sum12 is read back high byte first and compared with the sum from the EtherType
            // (byte 12) to the frame's end.
            EXPECT_EQ(static_cast<uint16_t>(stored[0] << 8 | stored[1]), onesSum({slice(frame, 12, frame.size())}));
        }
    }

    // Not cut: a plain frame and one whose checksum is finished here.
    for (bool partial : {false, true}) {
        const Bytes frame = udpFrame(Bytes(301, 0x44), partial);
        Bytes read = partial ? vnetHeader(1, 0, 0, 0, 34, 6) : vnetHeader(0, 0, 0, 0, 0, 0);
        read.insert(read.end(), frame.begin(), frame.end());
        VnetReceiver rx;
        std::copy(read.begin(), read.end(), rx.readSpace().begin());
        rx.take(read.size());
        FrameBuffer buffer;
        buffer.sum12 = 0x1234;
        FrameBuffer* one[] = {&buffer};
        ASSERT_EQ(rx.fill(one, 0), 1u);
        EXPECT_EQ(buffer.sum12, 0);
    }
}

TEST(VnetOffloadTest, OnlyPlainlyConsecutiveSegmentsOfOneFlowAreCoalesced) {
    using Segments = std::vector<Segment>;
    using Frames = std::vector<Bytes>;
    struct Case {
        const char* name;
        void (*segments)(Segments&);  // edits before the frames are made
        void (*frames)(Frames&);      // edits of the bytes made
        std::vector<std::size_t> groups;
    };
    // Four 1000-byte segments form one group; a change splits them where it falls, e.g. repeated
    // ids 0x100 on frames 2 and 3 leave each alone, CWR on the first keeps it apart, and a
    // 1001-byte second frame opens a group that the 1000-byte third may end. Byte 80 lies in the
    // first payload (headers end at 66), byte 24 is the IP checksum, and a byte appended after the
    // IP total length keeps the last frame apart.
    const Case cases[] = {
        {"one flow", nullptr, nullptr, {4}},
        {"shorter last with PSH", [](Segments& s) { s[3].payload = 400, s[3].flags |= kPsh; }, nullptr, {4}},
        {"gap in sequence", [](Segments& s) { s[2].seq += 1, s[3].seq += 1; }, nullptr, {2, 2}},
        {"other port", [](Segments& s) { s[2].srcPort = s[3].srcPort = 40001; }, nullptr, {2, 2}},
        {"other ack", [](Segments& s) { s[2].ack = s[3].ack = 78; }, nullptr, {2, 2}},
        {"other window", [](Segments& s) { s[2].window = s[3].window = 600; }, nullptr, {2, 2}},
        {"other timestamp", [](Segments& s) { s[2].tcpOptions[7] = s[3].tcpOptions[7] = 1; }, nullptr, {2, 2}},
        {"ids not following", [](Segments& s) { s[2].id = s[3].id = 0x100; }, nullptr, {2, 1, 1}},
        {"SYN", [](Segments& s) { s[1].flags |= kSyn; }, nullptr, {1, 1, 2}},
        {"FIN", [](Segments& s) { s[1].flags |= kFin; }, nullptr, {1, 1, 2}},
        {"RST", [](Segments& s) { s[1].flags |= kRst; }, nullptr, {1, 1, 2}},
        {"URG", [](Segments& s) { s[1].flags |= kUrg; }, nullptr, {1, 1, 2}},
        {"CWR", [](Segments& s) { s[0].flags |= kCwr; }, nullptr, {1, 3}},
        {"no ACK", [](Segments& s) { s[0].flags = 0; }, nullptr, {1, 3}},
        {"PSH in the middle", [](Segments& s) { s[1].flags |= kPsh; }, nullptr, {2, 2}},
        {"shorter in the middle", [](Segments& s) { s[1].payload = 500; }, nullptr, {2, 2}},
        {"longer after the first",
         [](Segments& s) { s[1].payload = 1001, s[2].seq += 1, s[3].seq += 1; },
         nullptr,
         {1, 2, 1}},
        {"no payload", [](Segments& s) { s[1].payload = 0; }, nullptr, {1, 1, 2}},
        // clang-format off
        {"IP options", [](Segments& s) { for (Segment& x : s) x.ipOptions = {1, 1, 1, 1}; }, nullptr, {1, 1, 1, 1}},
        {"no DF", [](Segments& s) { for (Segment& x : s) x.ipFlags = 0; }, nullptr, {1, 1, 1, 1}},
        // clang-format on
        {"bad TCP checksum", nullptr, [](Frames& f) { f[2][80] ^= 1; }, {2, 1, 1}},
        {"bad IP checksum", nullptr, [](Frames& f) { f[2][24] ^= 1; }, {2, 1, 1}},
        {"other MAC", nullptr, [](Frames& f) { f[2][0] ^= 1, f[3][0] ^= 1; }, {2, 2}},
        {"other TTL",
         nullptr,
         [](Frames& f) {
             for (Bytes* x : {&f[2], &f[3]}) {
                 (*x)[22] = 63;
                 (*x)[24] = (*x)[25] = 0;
                 // The IP checksum is redone, so TTL is the only difference between the frames.
                 put16(*x, 24, checksum({slice(*x, 14, 34)}));
             }
         },
         {2, 2}},
        {"Ethernet padding", nullptr, [](Frames& f) { f[3].push_back(0); }, {3, 1}},
    };
    // The checksums are checked from the frames' sums where these are known.
    for (const bool withSums : {false, true}) {
        SCOPED_TRACE(withSums ? "with sums" : "without sums");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Segments segments = flow(4);
            if (c.segments) c.segments(segments);
            Frames f = frames(segments);
            if (c.frames) c.frames(f);
            EXPECT_EQ(Batch(f, withSums).groups(), c.groups);
        }
        // 64 KB in all at most.
        EXPECT_EQ(Batch(frames(flow(47, 1400)), withSums).groups(), (std::vector<std::size_t>{46, 1}));
    }
    // A run of mixed sizes as GRO hands it over, with odd payloads.
    Segments mixed = flow(6, 1001);
    mixed[5].payload = 1;
    mixed[5].flags |= kPsh;
    EXPECT_EQ(Batch(frames(mixed), true).groups(), (std::vector<std::size_t>{6}));
    Frames bad = frames(mixed);
    // Batch sums the altered bytes, so sum12 agrees with them while the TCP checksum no longer
    // holds.
    bad[5].back() ^= 0x10;  // the 1-byte payload, its checksum not redone
    EXPECT_EQ(Batch(bad, true).groups(), (std::vector<std::size_t>{5, 1}));
    // The sum is what the check goes by: intact bytes with a wrong sum stay apart.
    Batch wrongSum(frames(flow(2)), true);
    // Flips a bit of the stored sum while the frame's bytes and checksums stay intact.
    wrongSum.storage[1].sum12 ^= 0x0100;
    EXPECT_EQ(wrongSum.groups(), (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(Batch({}).groups(), std::vector<std::size_t>{});
}

TEST(VnetOffloadTest, ACoalescedWriteLeadsWithTheHeadersTheKernelSegmentsFrom) {
    std::vector<Segment> segments = flow(3);
    segments[2].payload = 300;
    segments[2].flags |= kPsh;
    const Batch batch(frames(segments));
    ASSERT_EQ(coalescibleFrames(batch.pointers), 3u);

    Bytes head(kMaxWriteHead);
    const WriteHead h = writeHead(batch.pointers, head);
    // 14 Ethernet, 20 IP and 32 TCP header bytes.
    const std::size_t headers = 14 + 20 + 32;
    ASSERT_EQ(h.length, kVnetHeaderSize + headers);
    EXPECT_EQ(h.payloadOffset, headers);
    head.resize(h.length);
    // Needs-checksum with TCPv4 segmentation, hdrLen 66, the first frame's 1000-byte payload as
    // segment size, checksum at 34 + 16.
    EXPECT_EQ(slice(head, 0, kVnetHeaderSize), vnetHeader(1, 1, headers, 1000, 34, 16));

    // The first segment's headers grown to 2300 bytes, PSH from the last, and
    // in the checksum field the pseudo header's sum (the kernel adds the rest).
    Segment whole = segments[0];
    // 1000 + 1000 + 300 payload bytes.
    whole.payload = 2300;
    whole.flags |= kPsh;
    // The partial frame's checksum field holds the pseudo header's sum; only its headers are
    // compared.
    const Bytes expected = slice(tcpFrame(whole, true), 0, headers);
    EXPECT_EQ(slice(head, kVnetHeaderSize, head.size()), expected);

    // A single frame goes behind a plain header, whole.
    const WriteHead one = writeHead(std::span(batch.pointers).first(1), head);
    EXPECT_EQ(one.length, kVnetHeaderSize);
    EXPECT_EQ(one.payloadOffset, 0u);
    // A plain header is all zero bytes, with the frame following from offset 0.
    EXPECT_EQ(slice(head, 0, kVnetHeaderSize), Bytes(kVnetHeaderSize, 0));
}

}  // namespace
}  // namespace vantrel::platform
