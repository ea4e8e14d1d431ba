/*
 * Recognises ARP requests coming from the adapter and answers them with a reply frame.
 * arpRequestTarget screens a frame and yields the requested IPv4 address. The caller then picks
 * the MAC to give out, for example from gatewayMac. answerArp takes a buffer from the PacketLoop,
 * fills it through buildArpReply, then queues and flushes it.
 */
#include "vpncore/arp_responder.h"

#include <algorithm>
#include <cstring>

#include "vpncore/packet_loop.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {

namespace {

// Offsets in the frame: Ethernet header, then the ARP body.
constexpr std::size_t kEthDst = 0;
constexpr std::size_t kEthSrc = 6;
constexpr std::size_t kEthType = 12;
constexpr std::size_t kArp = 14;
constexpr std::size_t kArpOp = kArp + 6;
constexpr std::size_t kArpSha = kArp + 8;
constexpr std::size_t kArpSpa = kArp + 14;
constexpr std::size_t kArpTha = kArp + 18;
constexpr std::size_t kArpTpa = kArp + 24;

// Reads a big-endian 16-bit field: bytes 08 06 at offset 12 give 0x0806. There is no bounds check,
// so callers test the frame length first.
uint16_t get16(std::span<const uint8_t> f, std::size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

}  // namespace

MacAddress gatewayMac(const MacAddress& adapterMac) {
    MacAddress mac = adapterMac;
    mac[5] = static_cast<uint8_t>(mac[5] + 1);
    return mac;
}

std::optional<uint32_t> arpRequestTarget(std::span<const uint8_t> frame) {
    // Only a minimum length is required, so a request padded to 60 bytes still passes.
    if (frame.size() < kArpFrameLength || get16(frame, kEthType) != 0x0806) return std::nullopt;
    // Hardware and protocol address sizes decide where the addresses lie:
    // only Ethernet (6) and IPv4 (4, type 0x0800) are understood.
    if (get16(frame, kArp + 2) != 0x0800 || frame[kArp + 4] != 6 || frame[kArp + 5] != 4) {
        return std::nullopt;
    }
    if (get16(frame, kArpOp) != 1) return std::nullopt;
    uint32_t sender, target;
    // The addresses keep network byte order; the checks that follow compare only for zero and
    // equality, which byte order does not affect.
    std::memcpy(&sender, &frame[kArpSpa], 4);
    std::memcpy(&target, &frame[kArpTpa], 4);
    if (sender == 0 || sender == target) return std::nullopt;
    return target;
}

std::size_t buildArpReply(std::span<const uint8_t> request, const MacAddress& answerMac, std::span<uint8_t> out) {
    if (out.size() < kArpFrameLength || request.size() < kArpFrameLength) return 0;
    uint8_t* o = out.data();
    const uint8_t* r = request.data();
    std::memcpy(o + kEthDst, r + kEthSrc, 6);
    std::memcpy(o + kEthSrc, answerMac.data(), 6);
    std::memcpy(o + kEthType, r + kEthType, 2);
    // These fields are copied rather than rewritten, so the reply declares Ethernet/IPv4 only if
    // the request passed arpRequestTarget.
    std::memcpy(o + kArp, r + kArp, 6);  // hardware type, protocol type, sizes
    o[kArpOp] = 0;
    o[kArpOp + 1] = 2;
    std::memcpy(o + kArpSha, answerMac.data(), 6);
    // Sender and target swap. The requested address becomes the reply's sender, and the
    // requester's Ethernet source, not its ARP sender field, becomes the target hardware address.
    std::memcpy(o + kArpSpa, r + kArpTpa, 4);
    std::memcpy(o + kArpTha, r + kEthSrc, 6);
    std::memcpy(o + kArpTpa, r + kArpSpa, 4);
    return kArpFrameLength;
}

bool answerArp(std::span<const uint8_t> request, const MacAddress& answerMac, PacketLoop& loop) {
    FrameBuffer* buf = loop.getBuffer();
    if (!buf) return false;
    // The usable length is the buffer's reported length capped at kFrameCapacity; below 42 bytes,
    // buildArpReply returns 0.
    const std::size_t n = buildArpReply(request, answerMac, {buf->data.data(), std::min(buf->length, kFrameCapacity)});
    if (n == 0) {
        pxfcommon::logFailure(0, 0, "Buffer for ARP packet to be sent on VPN adapter is too short");
        loop.returnBuffer(buf);
        return false;
    }
    // Exactly 42 bytes go out, with no padding to the Ethernet minimum.
    buf->length = static_cast<uint32_t>(n);
    loop.queue(buf);
    loop.flush();
    return true;
}

}  // namespace vantrel::vpncore
