/*
 * Answers DHCP discover and request frames seen on the adapter by writing an Ethernet, IPv4, UDP
 * and BOOTP reply into a frame buffer. isDhcpRequestFrame screens frames by their headers alone.
 * handleRequest takes a buffer from the PacketLoop and calls buildAnswer, which validates the
 * request with parseRequest, copies the request up to its options, writes the reply options
 * through OptionWriter, rewrites the addresses and checksums, and hands the frame back for
 * queueing. Configuration, lease times and the answer count are guarded by mu_: readers take it
 * shared, writers exclusive, and no answer is built until configure has set enabled_.
 */
#include "vpncore/dhcp_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/ip_helper.h"
#include "platform/ip_helper_dhcp.h"
#include "vpncore/checksum.h"
#include "vpncore/packet_loop.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {

namespace {

using namespace platform;  // DHCP option codes and message types

// Fixed sizes: the Ethernet header, an IPv4 header without options, and the UDP header.
constexpr std::size_t kEth = 14;
constexpr std::size_t kMinIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;

// Where the parts of a request lie, and what its options say.
struct Request {
    std::size_t ihl = 0;
    std::size_t udp = 0;  // offsets in the frame
    std::size_t bootp = 0;
    std::size_t options = 0;
    uint8_t type = 0;
    bool hasType = false;
    // Set only from the requested-address option; a request without it falls back to the client
    // address in the BOOTP fields.
    std::optional<uint32_t> requested;
    // Points into the request frame, so it is valid only while that frame is.
    std::span<const uint8_t> parameters;
    bool hasParameters = false;
};

// Big-endian read: bytes {0x08, 0x00} give 0x0800.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The length an option of this code must have: an exact size, or 0 for
// "at least one byte". Codes not listed are skipped unchecked.
std::optional<std::size_t> requiredLength(uint8_t code) {
    switch (code) {
        case kDhcpOptMessageType: return 1;
        case kDhcpOptRequestedIp: return 4;
        case kDhcpOptServerId: return 4;
        // 0 means the parameter request list must hold at least one code.
        case kDhcpOptParameterList: return 0;
        default: return std::nullopt;
    }
}

// Validates the request; logs and returns none for anything malformed.
std::optional<Request> parseRequest(std::span<const uint8_t> f) {
    Request r;
    // The IP header length is trusted only as far as the frame reaches.
    r.ihl = f.size() > kEth ? std::size_t{f[kEth] & 0x0Fu} * 4 : 0;
    if (r.ihl < kMinIpHeader) r.ihl = kMinIpHeader;
    r.udp = kEth + r.ihl;
    r.bootp = r.udp + kUdpHeader;
    r.options = r.bootp + platform::kBootpOptionsOffset;
    // M: what follows the UDP header, cut to the UDP length (Ethernet
    // padding is not part of the message).
    long m = static_cast<long>(f.size()) - static_cast<long>(r.bootp);
    // m > 0 means the frame reaches past the UDP header, so the UDP length field read next lies
    // inside it. Example: a 342-byte frame with a 20-byte IP header has bootp at 42 and m = 300; a
    // UDP length of 290 cuts m to 282, while 308 leaves it at 300.
    if (m > 0) {
        const std::size_t udpLen = get16(&f[r.udp + 4]);
        if (udpLen >= kUdpHeader && static_cast<long>(udpLen - kUdpHeader) < m) {
            m = static_cast<long>(udpLen - kUdpHeader);
        }
    }
    // A negative m, from a frame shorter than its own headers, also ends here.
    if (m < static_cast<long>(platform::kBootpOptionsOffset)) {
        pxfcommon::logFailure(0, 0, "DHCP packet received on VPN adapter is too short (%d)", static_cast<int>(m));
        return std::nullopt;
    }
    const std::span<const uint8_t> b = f.subspan(r.bootp, static_cast<std::size_t>(m));
    // A wrong cookie is only logged; parsing goes on.
    if (std::memcmp(&b[platform::kBootpCookieOffset], platform::kDhcpCookie, sizeof platform::kDhcpCookie) != 0) {
        pxfcommon::logFailure(0, 0, "Magic cookie in DHCP packet received on VPN adapter is invalid");
    }
    const platform::DhcpOptionWalk walk = platform::walkDhcpOptions(
        b.subspan(platform::kBootpOptionsOffset), [&](uint8_t code, std::span<const uint8_t> data) {
            if (const std::optional<std::size_t> need = requiredLength(code);
                need && (*need == 0 ? data.empty() : data.size() != *need)) {
                return false;
            }
            // The first occurrence counts.
            if (code == kDhcpOptMessageType && !r.hasType) {
                // Safe: the message type was checked to be one byte long.
                r.type = data[0];
                r.hasType = true;
            } else if (code == kDhcpOptRequestedIp && !r.requested) {
                uint32_t v;
                std::memcpy(&v, data.data(), 4);
                r.requested = v;
            } else if (code == kDhcpOptParameterList && !r.hasParameters) {
                r.parameters = data;
                r.hasParameters = true;
            }
            return true;
        });
    if (walk == platform::DhcpOptionWalk::kIncomplete) {
        pxfcommon::logFailure(0, 0, "Options in DHCP packet received on VPN adapter are incomplete");
        return std::nullopt;
    }
    if (walk != platform::DhcpOptionWalk::kEnded) {
        pxfcommon::logFailure(0, 0, "Options in DHCP packet received on VPN adapter are invalid");
        return std::nullopt;
    }
    // Op 1 is a BOOTP request; it is checked only after the options have been walked.
    if (b[0] != 1) {
        pxfcommon::logFailure(0, 0, "Operation set in DHCP packet received on VPN adapter is invalid");
        return std::nullopt;
    }
    if (!r.hasType) {
        pxfcommon::logFailure(0, 0, "Unknown message type in DHCP packet received on VPN adapter");
        return std::nullopt;
    }
    return r;
}

// Appends options within `room` bytes, one byte always kept for the end.
class OptionWriter {
public:
    explicit OptionWriter(std::span<uint8_t> room) : room_(room) {}

    bool put(uint8_t code, const void* data, std::size_t len) {
        // One byte stays free for the end option. Example: with 10 bytes of room, a 6-byte option
        // needs 2 + 6 + 1 = 9 and fits; used_ becomes 8, and finish writes the end at 8 and
        // returns 9.
        if (len > 255 || used_ + 2 + len + 1 > room_.size()) return false;
        room_[used_] = code;
        room_[used_ + 1] = static_cast<uint8_t>(len);
        std::memcpy(&room_[used_ + 2], data, len);
        used_ += 2 + len;
        return true;
    }
    bool put32(uint8_t code, uint32_t networkValue) { return put(code, &networkValue, 4); }
    bool putPair(uint8_t code, uint32_t first, uint32_t second) {
        const uint32_t both[2] = {first, second};
        // A second value of 0 leaves it out, giving a 4-byte option.
        return put(code, both, second != 0 ? 8 : 4);
    }
    // The end option; there is always room for it.
    std::size_t finish() {
        room_[used_++] = kDhcpOptEnd;
        return used_;
    }

private:
    std::span<uint8_t> room_;
    std::size_t used_ = 0;
};

bool requested(std::span<const uint8_t> parameters, uint8_t code) {
    return std::find(parameters.begin(), parameters.end(), code) != parameters.end();
}

uint32_t network32(uint32_t host) { return htonl(host); }

// Options of an offer or ack; 0 when they do not fit (logged).
std::size_t writeGrantOptions(OptionWriter& w, uint8_t type, const IpConfig& c, uint32_t serverId,
                              const DhcpLeaseTimes& times, std::span<const uint8_t> parameters) {
    // The puts short-circuit, so the first one that does not fit stops the rest. Address fields
    // are passed as stored; only the lease times are turned from host to network order here.
    bool ok = w.put(kDhcpOptMessageType, &type, 1) && w.put32(kDhcpOptServerId, serverId) &&
              w.put32(kDhcpOptMask, c.mask) && w.put32(kDhcpOptLeaseTime, network32(times.leaseSeconds)) &&
              w.put32(kDhcpOptRenewalTime, network32(times.renewalSeconds));
    // DNS servers are written only when a first one is set; the domain rides only with them and
    // only if the client asked for it.
    if (ok && c.dns1 != 0) {
        ok = w.putPair(kDhcpOptDns, c.dns1, c.dns2);
        // The domain is optional: left out when it does not fit.
        if (ok && !c.domain.empty() && c.domain.size() <= 253 && requested(parameters, kDhcpOptDomain)) {
            w.put(kDhcpOptDomain, c.domain.data(), c.domain.size());
        }
    }
    // WINS servers go only to clients that list the option; a WINS option that does not fit drops
    // the whole answer.
    if (ok && c.wins1 != 0 && requested(parameters, kDhcpOptWins)) ok = w.putPair(kDhcpOptWins, c.wins1, c.wins2);
    if (!ok) {
        pxfcommon::log("DHCP: unable to generate options, packet dropped");
        return 0;
    }
    return w.finish();
}

}  // namespace

bool isDhcpRequestFrame(std::span<const uint8_t> f) {
    // The 42-byte minimum keeps every header field read below inside the frame. Accepted:
    // EtherType 0x0800, IP version 4, protocol UDP, source port 68 and destination port 67.
    if (f.size() < kEth + kMinIpHeader + kUdpHeader || get16(&f[12]) != 0x0800) return false;
    const std::size_t ihl = std::size_t{f[kEth] & 0x0Fu} * 4;
    if ((f[kEth] >> 4) != 4 || ihl < kMinIpHeader || f.size() < kEth + ihl + kUdpHeader) return false;
    const uint8_t* udp = &f[kEth + ihl];
    return f[kEth + 9] == IPPROTO_UDP && get16(udp) == 68 && get16(udp + 2) == 67;
}

uint32_t DhcpServer::serverIdFor(uint32_t address, uint32_t mask) {
    const uint32_t a = ntohl(address), m = ntohl(mask), net = a & m;
    const int prefix = platform::prefixLength(mask);
    // Inside the network: its first or second host; a /31 or /32 has no
    // network address of its own to avoid.
    const uint32_t candidates[] = {net + 1, net + 2, prefix >= 31 ? net : net + 1};
    for (uint32_t c : candidates) {
        if ((c & m) == net && c != a) return htonl(c);
    }
    // A /32 leaves no room: last octet 1, or 2 when that is the address.
    const uint32_t first = (net & 0xFFFFFF00u) | 1u;
    return htonl(first == a ? (net & 0xFFFFFF00u) | 2u : first);
}

void DhcpServer::configure(const IpConfig& config) {
    std::unique_lock lock(mu_);
    config_ = config;
    serverId_ = serverIdFor(config.address, config.mask);
    enabled_ = true;
    // A new configuration starts the answer count again.
    answered_ = 0;
}

bool DhcpServer::getConfig(IpConfig& out) const {
    std::shared_lock lock(mu_);
    if (!enabled_) {
        pxfcommon::log("DHCP server disabled");
        return false;
    }
    out = config_;
    return true;
}

void DhcpServer::setLeaseTimesForTest(const DhcpLeaseTimes& times) {
    std::unique_lock lock(mu_);
    times_ = times;
}

uint32_t DhcpServer::serverId() const {
    std::shared_lock lock(mu_);
    return serverId_;
}

uint32_t DhcpServer::answeredRequests() const {
    std::shared_lock lock(mu_);
    return answered_;
}

std::size_t DhcpServer::buildAnswer(std::span<const uint8_t> frame, std::span<uint8_t> out) const {
    // The shared lock is held through the whole build, so configure cannot change the values one
    // answer is made from.
    std::shared_lock lock(mu_);
    if (!enabled_) {
        pxfcommon::log("DHCP server disabled");
        return 0;
    }
    const std::optional<Request> req = parseRequest(frame);
    if (!req) return 0;
    uint8_t type;
    if (req->type == kDhcpDiscover) {
        type = kDhcpOffer;
    } else if (req->type == kDhcpRequest) {
        uint32_t wanted = req->requested.value_or(0);
        if (!req->requested) std::memcpy(&wanted, &frame[req->bootp + 12], 4);
        // A requested address of 0, with no option and no client address, is acknowledged as well;
        // only a different address is refused.
        type = wanted == 0 || wanted == config_.address ? kDhcpAck : kDhcpNak;
    } else {
        // Release, inform, decline and other types get no answer.
        return 0;
    }

    // The buffer must hold the copied headers and fixed fields plus at least one option byte.
    if (out.size() <= req->options) {
        pxfcommon::logFailure(0, 0, "Buffer for DHCP packet to be sent on VPN adapter is too short");
        return 0;
    }
    // The reply keeps the request's fixed fields, such as the transaction id and hardware address,
    // and overwrites only those set below.
    std::copy_n(frame.begin(), req->options, out.begin());
    OptionWriter w(out.subspan(req->options));
    std::size_t optionsLen;
    uint8_t* b = &out[req->bootp];
    if (type == kDhcpNak) {
        // A NAK carries just the type and the server identifier, and clears both addresses.
        if (!w.put(kDhcpOptMessageType, &type, 1) || !w.put32(kDhcpOptServerId, serverId_)) {
            pxfcommon::log("DHCP: unable to generate options, packet dropped");
            return 0;
        }
        optionsLen = w.finish();
        std::memset(b + 16, 0, 4);  // your address
        std::memset(b + 12, 0, 4);  // client address
    } else {
        // Offers and acks are refused without a parameter request list, even an empty one being
        // impossible past parseRequest.
        if (!req->hasParameters) {
            pxfcommon::log("DHCP: unable to generate options, paramter request list not found");
            return 0;
        }
        optionsLen = writeGrantOptions(w, type, config_, serverId_, times_, req->parameters);
        if (optionsLen == 0) return 0;
        // The offered address goes into the "your address" field and the server identifier into
        // the server address field; an offer also clears the client address.
        std::memcpy(b + 16, &config_.address, 4);
        std::memcpy(b + 20, &serverId_, 4);
        if (type == kDhcpOffer) std::memset(b + 12, 0, 4);
    }
    b[0] = 2;                  // reply
    b[3] = 0;                  // hops
    std::memset(b + 8, 0, 2);  // secs

    const std::size_t total = req->options + optionsLen;
    // Ethernet: back to the station, from the gateway MAC beside it.
    std::memcpy(&out[0], &frame[6], 6);
    // The source MAC is the station's with its last byte plus one, wrapping 0xff to 0x00.
    std::memcpy(&out[6], &frame[6], 6);
    out[11] = static_cast<uint8_t>(out[11] + 1);
    // IPv4: from the server identifier to the station, or broadcast while
    // it has no address.
    uint8_t* ip = &out[kEth];
    uint32_t destination;
    std::memcpy(&destination, &frame[kEth + 12], 4);
    if (destination == 0) destination = 0xFFFFFFFFu;
    std::memcpy(ip + 12, &serverId_, 4);
    std::memcpy(ip + 16, &destination, 4);
    // The IP total length excludes Ethernet: a 342-byte frame gives 328. The checksum field is
    // zeroed first and then covers ihl bytes, including any IP options copied from the request.
    put16(ip + 2, static_cast<uint16_t>(total - kEth));
    std::memset(ip + 10, 0, 2);
    const uint16_t ipSum = internetChecksum(std::span<const uint8_t>(ip, req->ihl));
    std::memcpy(ip + 10, &ipSum, 2);
    // UDP: ports swapped, length, checksum over the pseudo header.
    uint8_t* udp = &out[req->udp];
    put16(udp, 67);
    put16(udp + 2, 68);
    // The UDP length runs from the UDP header to the end of the options.
    const auto udpLen = static_cast<uint16_t>(total - req->udp);
    put16(udp + 4, udpLen);
    std::memset(udp + 6, 0, 2);
    uint16_t udpSum = udpChecksum(serverId_, destination, udp, ip[9], udpLen);
    if (udpSum == 0) udpSum = 0xFFFF;  // 0 would mean "no checksum"
    std::memcpy(udp + 6, &udpSum, 2);
    return total;
}

bool DhcpServer::handleRequest(std::span<const uint8_t> frame, PacketLoop& loop) {
    FrameBuffer* buf = loop.getBuffer();
    if (!buf) return false;
    // The answer may use no more than the buffer's length and never more than kFrameCapacity.
    const std::size_t n = buildAnswer(frame, {buf->data.data(), std::min(buf->length, kFrameCapacity)});
    if (n == 0) {
        // A buffer that carries no answer goes back to the loop's pool.
        loop.returnBuffer(buf);
        return false;
    }
    buf->length = static_cast<uint32_t>(n);
    loop.queue(buf);
    // Flushing right away sends the reply without waiting for other traffic to fill the queue.
    loop.flush();
    // The count needs the exclusive lock; buildAnswer's shared lock was released when it returned.
    std::unique_lock lock(mu_);
    ++answered_;
    return true;
}

}  // namespace vantrel::vpncore
