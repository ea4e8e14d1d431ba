// The lease renewal of the adapter. Linux runs no DHCP client on the TAP
// adapter, so a renewal asks for the lease itself: DISCOVER, OFFER, REQUEST,
// ACK over a packet socket on the interface, then the acknowledged address
// goes onto the interface with the lease's lifetime.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <span>

#include "platform/ip_helper.h"
#include "platform/ip_helper_dhcp.h"
#include "platform/ip_helper_internal.h"

namespace vantrel::platform::internal {

namespace {

constexpr uint16_t kClientPort = 68;
constexpr uint16_t kServerPort = 67;
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr int kTries = 3;
constexpr int kWaitMs = 1000;
constexpr uint32_t kDefaultLeaseSeconds = 86400;

using Mac = std::array<uint8_t, 6>;

struct Reply {
    uint8_t type = 0;
    uint32_t yourAddress = 0;
    uint32_t serverId = 0;
    uint32_t mask = 0;
    bool hasMask = false;
    uint32_t leaseSeconds = kDefaultLeaseSeconds;
};

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint16_t ipChecksum(std::span<const uint8_t> header) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += get16(&header[i]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// IPv4 + UDP + BOOTP of a client message; returns its length. The UDP
// checksum is left 0 (none), which IPv4 allows.
std::size_t buildMessage(std::span<uint8_t, 576> out, uint8_t type, uint32_t xid, const Mac& mac,
                         uint32_t requested, uint32_t serverId) {
    std::fill(out.begin(), out.end(), 0);
    uint8_t* ip = out.data();
    uint8_t* udp = ip + kIpHeader;
    uint8_t* b = udp + kUdpHeader;
    b[0] = 1;  // request
    b[1] = 1;  // Ethernet
    b[2] = 6;
    std::memcpy(b + 4, &xid, 4);
    put16(b + 10, 0x8000);  // answer by broadcast: no address yet
    std::memcpy(b + 28, mac.data(), mac.size());
    std::memcpy(b + kBootpCookieOffset, kDhcpCookie, sizeof kDhcpCookie);
    uint8_t* o = b + kBootpOptionsOffset;
    *o++ = kDhcpOptMessageType;
    *o++ = 1;
    *o++ = type;
    if (requested != 0) {
        *o++ = kDhcpOptRequestedIp;
        *o++ = 4;
        std::memcpy(o, &requested, 4);
        o += 4;
    }
    if (serverId != 0) {
        *o++ = kDhcpOptServerId;
        *o++ = 4;
        std::memcpy(o, &serverId, 4);
        o += 4;
    }
    // mask, router, DNS, domain, WINS, lease, server id, renewal time
    constexpr uint8_t kParams[] = {1, 3, 6, 15, 44, 51, 54, 58};
    *o++ = kDhcpOptParameterList;
    *o++ = sizeof kParams;
    std::memcpy(o, kParams, sizeof kParams);
    o += sizeof kParams;
    *o++ = kDhcpOptEnd;
    const auto total = static_cast<std::size_t>(o - ip);

    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint16_t>(total));
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    std::memset(ip + 16, 0xFF, 4);  // from 0.0.0.0 to 255.255.255.255
    put16(ip + 10, ipChecksum({ip, kIpHeader}));
    put16(udp, kClientPort);
    put16(udp + 2, kServerPort);
    put16(udp + 4, static_cast<uint16_t>(total - kIpHeader));
    return total;
}

// A server answer to `xid` for `mac`, or none for anything else, malformed
// input included.
std::optional<Reply> parseReply(std::span<const uint8_t> pkt, uint32_t xid, const Mac& mac) {
    if (pkt.size() < kIpHeader || (pkt[0] >> 4) != 4 || pkt[9] != IPPROTO_UDP) return std::nullopt;
    const std::size_t ihl = std::size_t{pkt[0] & 0x0Fu} * 4;
    const std::size_t ipTotal = get16(&pkt[2]);
    if (ihl < kIpHeader || ipTotal > pkt.size() || ipTotal < ihl + kUdpHeader) return std::nullopt;
    const std::span<const uint8_t> udp = pkt.subspan(ihl, ipTotal - ihl);
    const std::size_t udpLen = get16(&udp[4]);
    if (get16(&udp[2]) != kClientPort || udpLen < kUdpHeader || udpLen > udp.size()) {
        return std::nullopt;
    }
    const std::span<const uint8_t> b = udp.subspan(kUdpHeader, udpLen - kUdpHeader);
    if (b.size() < kBootpOptionsOffset || b[0] != 2 || std::memcmp(&b[4], &xid, 4) != 0 ||
        std::memcmp(&b[28], mac.data(), mac.size()) != 0 ||
        std::memcmp(&b[kBootpCookieOffset], kDhcpCookie, sizeof kDhcpCookie) != 0) {
        return std::nullopt;
    }
    Reply r;
    std::memcpy(&r.yourAddress, &b[16], 4);
    const DhcpOptionWalk walk = walkDhcpOptions(b.subspan(kBootpOptionsOffset),
                                                [&](uint8_t code, std::span<const uint8_t> v) {
                                                    switch (code) {
                                                    case kDhcpOptMessageType:
                                                        if (v.size() != 1) return false;
                                                        r.type = v[0];
                                                        break;
                                                    case kDhcpOptServerId:
                                                        if (v.size() != 4) return false;
                                                        std::memcpy(&r.serverId, v.data(), 4);
                                                        break;
                                                    case kDhcpOptMask:
                                                        if (v.size() != 4) return false;
                                                        std::memcpy(&r.mask, v.data(), 4);
                                                        r.hasMask = true;
                                                        break;
                                                    case kDhcpOptLeaseTime:
                                                        if (v.size() != 4) return false;
                                                        r.leaseSeconds = get32(v.data());
                                                        break;
                                                    default:
                                                        break;
                                                    }
                                                    return true;
                                                });
    if (walk != DhcpOptionWalk::kEnded || r.type == 0) return std::nullopt;
    return r;
}

class LeaseClient {
public:
    LeaseClient(uint32_t ifIndex, const Mac& mac) : ifIndex_(ifIndex), mac_(mac) {}

    bool start() {
        if (getrandom(&xid_, sizeof xid_, 0) != sizeof xid_) return false;
        sock_.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
        if (!sock_.valid()) return false;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_IP);
        sll.sll_ifindex = static_cast<int>(ifIndex_);
        return ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0;
    }

    // Sends `type` and waits for one of `wanted` (or a NAK); retries.
    std::optional<Reply> exchange(uint8_t type, uint8_t wanted, uint32_t requested,
                                  uint32_t serverId) {
        std::array<uint8_t, 576> msg{};
        const std::size_t len = buildMessage(msg, type, xid_, mac_, requested, serverId);
        for (int attempt = 0; attempt < kTries; ++attempt) {
            if (!send({msg.data(), len})) return std::nullopt;
            if (std::optional<Reply> r = await(wanted)) return r;
            if (errno != ETIMEDOUT) return std::nullopt;
        }
        errno = ETIMEDOUT;
        return std::nullopt;
    }

private:
    bool send(std::span<const uint8_t> msg) {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_IP);
        to.sll_ifindex = static_cast<int>(ifIndex_);
        to.sll_halen = 6;
        std::memset(to.sll_addr, 0xFF, 6);
        const ssize_t n = ::sendto(sock_.get(), msg.data(), msg.size(), 0,
                                   reinterpret_cast<sockaddr*>(&to), sizeof to);
        return n == static_cast<ssize_t>(msg.size());
    }

    std::optional<Reply> await(uint8_t wanted) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        std::array<uint8_t, 2048> buf{};
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{sock_.get(), POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::nullopt;
            if (r == 0) break;
            sockaddr_ll from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return std::nullopt;
            }
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            std::optional<Reply> reply =
                parseReply({buf.data(), static_cast<std::size_t>(n)}, xid_, mac_);
            if (!reply) continue;
            if (reply->type == kDhcpNak) {
                errno = ECONNREFUSED;
                return std::nullopt;
            }
            if (reply->type == wanted) return reply;
        }
        errno = ETIMEDOUT;
        return std::nullopt;
    }

    uint32_t ifIndex_;
    Mac mac_;
    uint32_t xid_ = 0;
    UniqueFd sock_;
};

bool linkMac(nl_sock* sock, uint32_t ifIndex, Mac& mac) {
    rtnl_link* raw = nullptr;
    if (int e = rtnl_link_get_kernel(sock, static_cast<int>(ifIndex), nullptr, &raw); e < 0) {
        errno = nlErrno(e);
        return false;
    }
    LinkPtr link(raw);
    const nl_addr* a = rtnl_link_get_addr(link.get());
    if (!a || nl_addr_get_len(a) != mac.size()) {
        errno = EOPNOTSUPP;
        return false;
    }
    std::memcpy(mac.data(), nl_addr_get_binary_addr(a), mac.size());
    return true;
}

}  // namespace

int renewLease(nl_sock* sock, uint32_t ifIndex) {
    if (ifIndex == 0 || ifIndex > INT_MAX) {
        errno = EINVAL;
        return kIpHelperFailed;
    }
    Mac mac{};
    if (!linkMac(sock, ifIndex, mac)) return kIpHelperFailed;
    LeaseClient client(ifIndex, mac);
    if (!client.start()) return kIpHelperFailed;
    const std::optional<Reply> offer = client.exchange(kDhcpDiscover, kDhcpOffer, 0, 0);
    if (!offer) return kIpHelperFailed;
    const std::optional<Reply> ack =
        client.exchange(kDhcpRequest, kDhcpAck, offer->yourAddress, offer->serverId);
    if (!ack) return kIpHelperFailed;
    const uint32_t address = ack->yourAddress != 0 ? ack->yourAddress : offer->yourAddress;
    const int prefix = ack->hasMask ? prefixLength(ack->mask) : 32;
    if (address == 0 || prefix < 0) {
        errno = EPROTO;
        return kIpHelperFailed;
    }
    // An infinite lease (all ones) still expires eventually here, so that a
    // release can tell the leased address from permanent ones.
    const uint32_t lease = ack->leaseSeconds == 0 || ack->leaseSeconds == 0xFFFFFFFFu
                               ? kDefaultLeaseSeconds
                               : ack->leaseSeconds;
    if (addAddress(sock, ifIndex, address, prefix, lease) != 0) return kIpHelperFailed;
    return kIpHelperOk;
}

}  // namespace vantrel::platform::internal
