#include "platform/vnet_offload.h"

#include <algorithm>
#include <cstring>

#include "utils/byte_order.h"
#include "utils/ones_sum.h"

namespace vantrel::platform {

namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kIpHeader = 20;   // without options
constexpr std::size_t kTcpHeader = 20;  // without options
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kProtocolTcp = 6;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpChecksumOffset = 6;
constexpr std::size_t kMaxIpTotalLength = 65535;

// TCP flags (header byte 13).
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kUrg = 0x20;
constexpr uint8_t kCwr = 0x80;

using utils::addOnesWords;
using utils::foldOnesSum;
using utils::loadBe16;
using utils::loadBe32;
using utils::loadLe16;
using utils::storeBe16;
using utils::storeBe32;
using utils::storeLe16;

void storeSum(uint8_t* at, uint16_t memoryOrderSum) { std::memcpy(at, &memoryOrderSum, 2); }

// The sum of the IPv4 pseudo header of a TCP segment of `tcpLength` bytes.
uint64_t pseudoHeaderSum(const uint8_t* ipHeader, std::size_t tcpLength) {
    const uint8_t rest[4] = {0, kProtocolTcp, static_cast<uint8_t>(tcpLength >> 8), static_cast<uint8_t>(tcpLength)};
    return addOnesWords(addOnesWords(0, std::span(ipHeader + 12, 8)), rest);
}

constexpr uint8_t kZeroWord[2] = {0, 0};

// `sum` with the 16-bit word at `from` replaced by the one at `to`
// (one's-complement subtraction adds the complement).
uint64_t replaceWord(uint64_t sum, const uint8_t* from, const uint8_t* to) {
    uint16_t a, b;
    std::memcpy(&a, from, 2);
    std::memcpy(&b, to, 2);
    return sum + static_cast<uint16_t>(~a) + b;
}

// Recomputes the IPv4 header checksum of `ihl` header bytes.
void setIpChecksum(uint8_t* ipHeader, std::size_t ihl) {
    ipHeader[10] = ipHeader[11] = 0;
    storeSum(ipHeader + 10, static_cast<uint16_t>(~foldOnesSum(addOnesWords(0, std::span(ipHeader, ihl)))));
}

std::span<const uint8_t> frameBytes(const FrameBuffer* f) {
    return std::span<const uint8_t>(f->data.data(), std::min<std::size_t>(f->length, kFrameCapacity));
}

// A frame that may join a coalesced write, as far as it alone tells.
struct TcpSegment {
    std::size_t headerLength = 0;  // Ethernet + IP + TCP
    std::size_t payload = 0;
    uint16_t id = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
};

constexpr std::size_t kTcpStart = kEthernetHeader + kIpHeader;

// IPv4 without options, DF and no fragment, TCP with payload, ACK and none
// of SYN, FIN, RST, URG, CWR; both checksums intact (the kernel does not
// check again what it gets with the checksum left to it).
bool coalescibleSegment(std::span<const uint8_t> f, uint16_t sum12, TcpSegment& s) {
    if (f.size() < kTcpStart + kTcpHeader) return false;
    if (loadBe16(&f[12]) != kEtherTypeIpv4) return false;
    const uint8_t* ip = &f[kEthernetHeader];
    if (ip[0] != 0x45 || ip[9] != kProtocolTcp) return false;
    if (loadBe16(ip + 6) != 0x4000) return false;  // DF only: no fragment, no reserved bit
    if (loadBe16(ip + 2) != f.size() - kEthernetHeader) return false;
    if (foldOnesSum(addOnesWords(0, std::span(ip, kIpHeader))) != 0xFFFF) return false;
    const uint8_t* tcp = &f[kTcpStart];
    const std::size_t tcpHeader = (tcp[12] >> 4) * 4u;
    if (tcpHeader < kTcpHeader || kTcpStart + tcpHeader >= f.size()) return false;
    const uint8_t flags = tcp[13];
    if ((flags & kAck) == 0 || (flags & (kSyn | kFin | kRst | kUrg | kCwr)) != 0) return false;
    const std::size_t tcpLength = f.size() - kTcpStart;
    if (sum12 != 0) {
        // The frame's sum less that of bytes 12 to the TCP header is the
        // segment's (one's-complement subtraction: adding the complement);
        // an intact checksum leaves 0 modulo 0xFFFF, which folds to 0xFFFF
        // or, by this route, 0.
        const uint16_t headers = foldOnesSum(addOnesWords(0, f.subspan(12, kTcpStart - 12)));
        const uint16_t check = foldOnesSum(pseudoHeaderSum(ip, tcpLength) + sum12 + static_cast<uint16_t>(~headers));
        if (check != 0xFFFF && check != 0) return false;
    } else if (foldOnesSum(addOnesWords(pseudoHeaderSum(ip, tcpLength), f.subspan(kTcpStart))) != 0xFFFF) {
        return false;
    }
    s.headerLength = kTcpStart + tcpHeader;
    s.payload = f.size() - s.headerLength;
    s.id = loadBe16(ip + 4);
    s.seq = loadBe32(tcp + 4);
    s.flags = flags;
    return true;
}

// Whether `next` continues the write that `first` leads and `prev` ends.
bool continues(std::span<const uint8_t> first, const TcpSegment& a, const TcpSegment& prev,
               std::span<const uint8_t> next, const TcpSegment& n) {
    if (n.headerLength != a.headerLength) return false;
    if (std::memcmp(first.data(), next.data(), kEthernetHeader) != 0) return false;
    const uint8_t* ipA = first.data() + kEthernetHeader;
    const uint8_t* ipN = next.data() + kEthernetHeader;
    // Equal but for total length (2-3), id (4-5) and checksum (10-11).
    if (std::memcmp(ipA, ipN, 2) != 0 || std::memcmp(ipA + 6, ipN + 6, 4) != 0 ||
        std::memcmp(ipA + 12, ipN + 12, 8) != 0) {
        return false;
    }
    const uint8_t* tcpA = first.data() + kTcpStart;
    const uint8_t* tcpN = next.data() + kTcpStart;
    // Equal but for sequence number (4-7), PSH and checksum (16-17);
    // options (timestamps too) byte for byte, as GRO asks.
    if (std::memcmp(tcpA, tcpN, 4) != 0 || std::memcmp(tcpA + 8, tcpN + 8, 5) != 0 ||
        ((tcpA[13] ^ tcpN[13]) & ~kPsh) != 0 || std::memcmp(tcpA + 14, tcpN + 14, 2) != 0 ||
        std::memcmp(tcpA + 18, tcpN + 18, a.headerLength - kTcpStart - 18) != 0) {
        return false;
    }
    if (n.id != static_cast<uint16_t>(prev.id + 1)) return false;
    if (n.seq != static_cast<uint32_t>(prev.seq + prev.payload)) return false;
    // Every segment but the last is full; PSH marks the last.
    return (prev.flags & kPsh) == 0 && prev.payload == a.payload && n.payload <= a.payload;
}

}  // namespace

VnetHeader readVnetHeader(std::span<const uint8_t> bytes) {
    VnetHeader h;
    h.flags = bytes[0];
    h.gsoType = bytes[1];
    h.hdrLen = loadLe16(&bytes[2]);
    h.gsoSize = loadLe16(&bytes[4]);
    h.csumStart = loadLe16(&bytes[6]);
    h.csumOffset = loadLe16(&bytes[8]);
    return h;
}

void writeVnetHeader(const VnetHeader& h, std::span<uint8_t> out) {
    out[0] = h.flags;
    out[1] = h.gsoType;
    storeLe16(&out[2], h.hdrLen);
    storeLe16(&out[4], h.gsoSize);
    storeLe16(&out[6], h.csumStart);
    storeLe16(&out[8], h.csumOffset);
}

std::size_t SegmentPlan::frameLength(std::size_t index) const {
    if (!cut) return packetLength;
    const std::size_t payload = packetLength - headerLength;
    return headerLength + std::min(segmentSize, payload - index * segmentSize);
}

bool planSegments(const VnetHeader& header, std::span<const uint8_t> packet, SegmentPlan& plan) {
    plan = {};
    plan.packetLength = packet.size();
    if (packet.size() < kEthernetHeader) return false;
    if (header.gsoType == kGsoNone) {
        plan.count = 1;
        if ((header.flags & kVnetNeedsCsum) != 0) {
            if (header.csumStart > packet.size() || header.csumOffset + 2u > packet.size() - header.csumStart) {
                return false;
            }
            plan.finishChecksum = true;
            plan.csumStart = header.csumStart;
            plan.csumOffset = header.csumOffset;
        }
        return true;
    }
    if ((header.gsoType & ~kGsoEcn) != kGsoTcpV4 || header.gsoSize == 0) return false;
    if (loadBe16(&packet[12]) != kEtherTypeIpv4 || packet.size() < kEthernetHeader + kIpHeader) return false;
    const uint8_t* ip = &packet[kEthernetHeader];
    const std::size_t ihl = (ip[0] & 0x0F) * 4u;
    if ((ip[0] >> 4) != 4 || ihl < kIpHeader || ip[9] != kProtocolTcp) return false;
    if ((loadBe16(ip + 6) & 0x3FFF) != 0) return false;  // a fragment cannot be cut
    if (loadBe16(ip + 2) != packet.size() - kEthernetHeader) return false;
    const std::size_t tcp = kEthernetHeader + ihl;
    if (packet.size() < tcp + kTcpHeader) return false;
    const std::size_t tcpHeader = (packet[tcp + 12] >> 4) * 4u;
    if (tcpHeader < kTcpHeader || packet.size() <= tcp + tcpHeader) return false;
    plan.cut = true;
    plan.ipOffset = kEthernetHeader;
    plan.tcpOffset = tcp;
    plan.headerLength = tcp + tcpHeader;
    plan.segmentSize = header.gsoSize;
    const std::size_t payload = packet.size() - plan.headerLength;
    plan.count = (payload + plan.segmentSize - 1) / plan.segmentSize;
    return true;
}

std::size_t writeSegment(const SegmentPlan& plan, std::span<const uint8_t> packet, std::size_t index,
                         std::span<uint8_t> out, uint16_t* sum12) {
    if (sum12) *sum12 = 0;
    if (index >= plan.count || packet.size() != plan.packetLength) return 0;
    const std::size_t length = plan.frameLength(index);
    if (out.size() < length) return 0;
    if (!plan.cut) {
        std::memcpy(out.data(), packet.data(), length);
        if (plan.finishChecksum) finishChecksum(out.first(length), plan.csumStart, plan.csumOffset);
        return length;
    }
    // Every sum comes from the packet read and from the changed fields'
    // values, never from bytes just stored: a read of those waits for the
    // stores before it, and the copy into a buffer last written on another
    // core is slow to land.
    const std::size_t offset = index * plan.segmentSize;
    const std::size_t ihl = plan.tcpOffset - plan.ipOffset;
    const std::size_t tcpHeader = plan.headerLength - plan.tcpOffset;
    const std::size_t tcpLength = length - plan.tcpOffset;
    const uint8_t* srcIp = packet.data() + plan.ipOffset;
    const uint8_t* srcTcp = packet.data() + plan.tcpOffset;

    uint8_t ipFields[4];  // total length, id
    storeBe16(ipFields, static_cast<uint16_t>(length - plan.ipOffset));
    storeBe16(ipFields + 2, static_cast<uint16_t>(loadBe16(srcIp + 4) + index));
    uint64_t ipSum = addOnesWords(0, std::span(srcIp, ihl));
    ipSum = replaceWord(ipSum, srcIp + 2, ipFields);
    ipSum = replaceWord(ipSum, srcIp + 4, ipFields + 2);
    ipSum = replaceWord(ipSum, srcIp + 10, kZeroWord);
    const uint16_t ipChecksum = static_cast<uint16_t>(~foldOnesSum(ipSum));

    uint8_t tcpFields[6];  // sequence number, data offset and flags
    storeBe32(tcpFields, static_cast<uint32_t>(loadBe32(srcTcp + 4) + offset));
    uint8_t flags = srcTcp[13];
    if (index > 0) flags = static_cast<uint8_t>(flags & ~kCwr);
    if (index + 1 < plan.count) flags = static_cast<uint8_t>(flags & ~(kFin | kPsh));
    tcpFields[4] = srcTcp[12];
    tcpFields[5] = flags;
    uint64_t tcpSum = addOnesWords(0, std::span(srcTcp, tcpHeader));
    tcpSum = replaceWord(tcpSum, srcTcp + 4, tcpFields);
    tcpSum = replaceWord(tcpSum, srcTcp + 6, tcpFields + 2);
    tcpSum = replaceWord(tcpSum, srcTcp + 12, tcpFields + 4);
    tcpSum = replaceWord(tcpSum, srcTcp + kTcpChecksumOffset, kZeroWord);
    // The TCP header is whole 32-bit words: the payload's sum adds on.
    const std::span<const uint8_t> payload = packet.subspan(plan.headerLength + offset, length - plan.headerLength);
    tcpSum = addOnesWords(tcpSum, payload);
    const uint16_t checksum = static_cast<uint16_t>(~foldOnesSum(pseudoHeaderSum(srcIp, tcpLength) + tcpSum));
    if (sum12) {
        // Bytes 12 on: the EtherType, the IP header as sent, the TCP segment.
        // The TCP header starts an even number of bytes after byte 12, so
        // the sums of the parts add up.
        *sum12 = foldOnesSum(addOnesWords(0, packet.subspan(12, 2)) + ipSum + ipChecksum + tcpSum + checksum);
    }

    std::memcpy(out.data(), packet.data(), plan.headerLength);
    uint8_t* ip = out.data() + plan.ipOffset;
    std::memcpy(ip + 2, ipFields, 4);
    storeSum(ip + 10, ipChecksum);
    uint8_t* tcp = out.data() + plan.tcpOffset;
    std::memcpy(tcp + 4, tcpFields, 4);
    tcp[13] = flags;
    storeSum(tcp + kTcpChecksumOffset, checksum);
    std::memcpy(out.data() + plan.headerLength, payload.data(), payload.size());
    return length;
}

bool finishChecksum(std::span<uint8_t> frame, std::size_t csumStart, std::size_t csumOffset) {
    if (csumStart > frame.size() || csumOffset + 2 > frame.size() - csumStart) return false;
    uint16_t sum = static_cast<uint16_t>(~foldOnesSum(addOnesWords(0, frame.subspan(csumStart))));
    if (sum == 0 && csumOffset == kUdpChecksumOffset) sum = 0xFFFF;
    storeSum(&frame[csumStart + csumOffset], sum);
    return true;
}

VnetReceiver::VnetReceiver() : buffer_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}

void VnetReceiver::take(std::size_t n) {
    next_ = 0;
    plan_ = {};
    if (n < kVnetHeaderSize || n > kBufferSize) {
        ++dropped_;
        return;
    }
    const std::span<const uint8_t> bytes(buffer_.get(), n);
    if (!planSegments(readVnetHeader(bytes), bytes.subspan(kVnetHeaderSize), plan_)) {
        plan_ = {};
        ++dropped_;
    }
}

std::size_t VnetReceiver::next(std::span<uint8_t> out, uint16_t* sum12) {
    const std::span<const uint8_t> packet(buffer_.get() + kVnetHeaderSize, plan_.packetLength);
    while (pending()) {
        const std::size_t n = writeSegment(plan_, packet, next_++, out, sum12);
        if (n > 0) return n;
        ++dropped_;
    }
    return 0;
}

std::size_t VnetReceiver::fill(std::span<FrameBuffer* const> batch, std::size_t filled) {
    while (filled < batch.size() && pending()) {
        FrameBuffer* buf = batch[filled];
        const std::size_t cap = std::min<std::size_t>(buf->length, kFrameCapacity);
        const std::size_t n = next(std::span(buf->data).first(cap), &buf->sum12);
        if (n == 0) break;
        buf->length = static_cast<uint32_t>(n);
        ++filled;
    }
    return filled;
}

std::size_t coalescibleFrames(std::span<FrameBuffer* const> frames) {
    if (frames.empty()) return 0;
    const std::span<const uint8_t> first = frameBytes(frames[0]);
    TcpSegment a;
    if (!coalescibleSegment(first, frames[0]->sum12, a) || (a.flags & kPsh) != 0) return 1;
    TcpSegment prev = a;
    std::size_t ipLength = first.size() - kEthernetHeader;
    std::size_t n = 1;
    while (n < frames.size() && n < kMaxCoalescedFrames) {
        const std::span<const uint8_t> next = frameBytes(frames[n]);
        TcpSegment s;
        if (!coalescibleSegment(next, frames[n]->sum12, s) || !continues(first, a, prev, next, s)) break;
        if (ipLength + s.payload > kMaxIpTotalLength) break;
        ipLength += s.payload;
        prev = s;
        ++n;
        if (s.payload < a.payload || (s.flags & kPsh) != 0) break;  // the last
    }
    return n;
}

WriteHead writeHead(std::span<FrameBuffer* const> frames, std::span<uint8_t> out) {
    VnetHeader h;
    if (frames.size() <= 1) {
        writeVnetHeader(h, out);
        return {kVnetHeaderSize, 0};
    }
    const std::span<const uint8_t> first = frameBytes(frames[0]);
    const std::size_t headerLength = kTcpStart + (first[kTcpStart + 12] >> 4) * 4u;
    std::size_t payload = 0;
    for (const FrameBuffer* f : frames) payload += frameBytes(f).size() - headerLength;

    h.flags = kVnetNeedsCsum;
    h.gsoType = kGsoTcpV4;
    h.hdrLen = static_cast<uint16_t>(headerLength);
    h.gsoSize = static_cast<uint16_t>(first.size() - headerLength);
    h.csumStart = static_cast<uint16_t>(kTcpStart);
    h.csumOffset = static_cast<uint16_t>(kTcpChecksumOffset);
    writeVnetHeader(h, out);

    uint8_t* frame = out.data() + kVnetHeaderSize;
    std::memcpy(frame, first.data(), headerLength);
    uint8_t* ip = frame + kEthernetHeader;
    const std::size_t tcpLength = headerLength - kTcpStart + payload;
    storeBe16(ip + 2, static_cast<uint16_t>(kIpHeader + tcpLength));
    setIpChecksum(ip, kIpHeader);
    uint8_t* tcp = frame + kTcpStart;
    tcp[13] = static_cast<uint8_t>(tcp[13] | (frameBytes(frames.back())[kTcpStart + 13] & kPsh));
    tcp[16] = tcp[17] = 0;
    storeSum(tcp + kTcpChecksumOffset, foldOnesSum(pseudoHeaderSum(ip, tcpLength)));
    return {kVnetHeaderSize + headerLength, headerLength};
}

}  // namespace vantrel::platform
