// The lease of the adapter. Linux runs no DHCP client on the TAP adapter, so
// this one asks for the lease itself: DISCOVER, OFFER, REQUEST, ACK over a
// packet socket on the interface; the acknowledged address goes onto the
// interface with the lease's lifetime, and a keeper thread renews it.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/dhcp_client.h"
#include "platform/ip_helper.h"
#include "platform/ip_helper_dhcp.h"
#include "platform/ip_helper_internal.h"
#include "utils/thread_name.h"

namespace vantrel::platform {

namespace internal {

namespace {

// The well-known DHCP ports: requests go from the client port to the server port, and only
// datagrams to the client port are parsed.
constexpr uint16_t kClientPort = 68;
constexpr uint16_t kServerPort = 67;
// An IPv4 header without options, the only form built here; parsed replies may carry a longer one.
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
// Attempts per step when a lease is first asked for; the keeper's renewals send once per try
// instead.
constexpr int kTries = 3;
// Used when the server names no lease time, and in place of a zero or all-ones lease.
constexpr uint32_t kDefaultLeaseSeconds = 86400;

using Mac = std::array<uint8_t, 6>;

// Addresses and the mask are copied as raw bytes and stay in network order, while the three times
// are read with get32 into host order.
struct Reply {
    uint8_t type = 0;
    uint32_t yourAddress = 0;
    uint32_t serverId = 0;
    uint32_t mask = 0;
    bool hasMask = false;
    uint32_t leaseSeconds = kDefaultLeaseSeconds;
    uint32_t renewalSeconds = 0;  // T1; 0 when the server gave none
    uint32_t rebindSeconds = 0;   // T2; 0 when the server gave none
    std::vector<uint32_t> dns;
    std::string domain;
};

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Ones' complement sum of the big-endian 16-bit words with carries folded back in; an odd trailing
// byte would be skipped, which the 20-byte header never has.
uint16_t ipChecksum(std::span<const uint8_t> header) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += get16(&header[i]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// IPv4 + UDP + BOOTP of a client message; returns its length. The UDP
// checksum is left 0 (none), which IPv4 allows.
// `client` is the address held while renewing (ciaddr), else 0.
std::size_t buildMessage(std::span<uint8_t, 576> out, uint8_t type, uint32_t xid, const Mac& mac, uint32_t requested,
                         uint32_t serverId, uint32_t client) {
    // Zeroing first leaves every field not set below at 0: the source address, the IP and UDP
    // checksums, and the BOOTP fields other than op, hardware type and length, xid, flags, ciaddr
    // and chaddr.
    std::fill(out.begin(), out.end(), 0);
    uint8_t* ip = out.data();
    uint8_t* udp = ip + kIpHeader;
    uint8_t* b = udp + kUdpHeader;
    b[0] = 1;  // request
    b[1] = 1;  // Ethernet
    // Hardware address length: the six bytes of the Ethernet address copied into chaddr below.
    b[2] = 6;
    // The xid goes out as its raw bytes and parseReply compares the same bytes, so host byte order
    // does not matter.
    std::memcpy(b + 4, &xid, 4);
    put16(b + 10, 0x8000);  // answer by broadcast: the socket takes no unicast
    std::memcpy(b + 12, &client, 4);
    std::memcpy(b + 28, mac.data(), mac.size());
    std::memcpy(b + kBootpCookieOffset, kDhcpCookie, sizeof kDhcpCookie);
    uint8_t* o = b + kBootpOptionsOffset;
    *o++ = kDhcpOptMessageType;
    *o++ = 1;
    *o++ = type;
    // The requested address and server id appear only when nonzero, which askLease arranges for
    // the REQUEST that follows an OFFER.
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
    // mask, router, DNS, domain, WINS, lease, server id, renewal and rebinding time
    constexpr uint8_t kParams[] = {1, 3, 6, 15, 44, 51, 54, 58, 59};
    *o++ = kDhcpOptParameterList;
    *o++ = sizeof kParams;
    std::memcpy(o, kParams, sizeof kParams);
    o += sizeof kParams;
    *o++ = kDhcpOptEnd;
    // Length from the start of the IP header through the end option, so the datagram is no longer
    // than its options need.
    const auto total = static_cast<std::size_t>(o - ip);

    // Version 4 in the high nibble, a header of five 32-bit words in the low nibble.
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint16_t>(total));
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    std::memset(ip + 16, 0xFF, 4);  // from 0.0.0.0 to 255.255.255.255
    // Computed last, after every header field is set and while the checksum field is still zero
    // from the fill.
    put16(ip + 10, ipChecksum({ip, kIpHeader}));
    put16(udp, kClientPort);
    put16(udp + 2, kServerPort);
    // The UDP length covers the UDP header and the BOOTP payload, everything after the IP header.
    put16(udp + 4, static_cast<uint16_t>(total - kIpHeader));
    return total;
}

// A server answer to `xid` for `mac`, or none for anything else, malformed
// input included.
std::optional<Reply> parseReply(std::span<const uint8_t> pkt, uint32_t xid, const Mac& mac) {
    if (pkt.size() < kIpHeader || (pkt[0] >> 4) != 4 || pkt[9] != IPPROTO_UDP) return std::nullopt;
    // Header length in 32-bit words from the low nibble: 0x45 gives 20 bytes.
    const std::size_t ihl = std::size_t{pkt[0] & 0x0Fu} * 4;
    const std::size_t ipTotal = get16(&pkt[2]);
    // Bytes after the IP total length, such as link padding, are ignored, and the UDP header must
    // fit inside that length.
    if (ihl < kIpHeader || ipTotal > pkt.size() || ipTotal < ihl + kUdpHeader) return std::nullopt;
    const std::span<const uint8_t> udp = pkt.subspan(ihl, ipTotal - ihl);
    const std::size_t udpLen = get16(&udp[4]);
    // Only datagrams to the client port whose UDP length fits the IP payload go on; the UDP
    // checksum is not checked.
    if (get16(&udp[2]) != kClientPort || udpLen < kUdpHeader || udpLen > udp.size()) {
        return std::nullopt;
    }
    const std::span<const uint8_t> b = udp.subspan(kUdpHeader, udpLen - kUdpHeader);
    // A reply (op 2) carrying this exchange's xid, this adapter's hardware address and the DHCP
    // cookie; anything else on the link is dropped.
    if (b.size() < kBootpOptionsOffset || b[0] != 2 || std::memcmp(&b[4], &xid, 4) != 0 ||
        std::memcmp(&b[28], mac.data(), mac.size()) != 0 ||
        std::memcmp(&b[kBootpCookieOffset], kDhcpCookie, sizeof kDhcpCookie) != 0) {
        return std::nullopt;
    }
    Reply r;
    // yiaddr in network order; it may be 0, and leaseOf then falls back to the offered address.
    std::memcpy(&r.yourAddress, &b[16], 4);
    const DhcpOptionWalk walk =
        walkDhcpOptions(b.subspan(kBootpOptionsOffset), [&](uint8_t code, std::span<const uint8_t> v) {
            switch (code) {
                case kDhcpOptMessageType:
                    // A fixed-size option of the wrong length returns false to the walk; only a
                    // walk that reports kEnded is accepted below.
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
                case kDhcpOptRenewalTime:
                    if (v.size() != 4) return false;
                    r.renewalSeconds = get32(v.data());
                    break;
                case kDhcpOptRebindingTime:
                    if (v.size() != 4) return false;
                    r.rebindSeconds = get32(v.data());
                    break;
                case kDhcpOptDns:
                    // Each server takes four bytes; an empty or ragged list is refused as a whole.
                    if (v.empty() || v.size() % 4 != 0) return false;
                    for (std::size_t i = 0; i < v.size(); i += 4) {
                        uint32_t a = 0;
                        std::memcpy(&a, &v[i], 4);
                        r.dns.push_back(a);
                    }
                    break;
                case kDhcpOptDomain: r.domain.assign(v.begin(), v.end()); break;
                default: break;
            }
            return true;
        });
    // A reply without a message type option is refused even when every option parsed.
    if (walk != DhcpOptionWalk::kEnded || r.type == 0) return std::nullopt;
    return r;
}

// One exchange's socket and transaction id; askLease makes a new one for each lease request, so
// each request gets a fresh xid.
class LeaseClient {
public:
    LeaseClient(uint32_t ifIndex, const Mac& mac) : ifIndex_(ifIndex), mac_(mac) {}

    bool start() {
        // A random xid lets this client's replies be told apart from other traffic on the link.
        if (getrandom(&xid_, sizeof xid_, 0) != sizeof xid_) return false;
        // With SOCK_DGRAM the kernel adds and strips the Ethernet header, so messages start at the
        // IP header; binding with ETH_P_IP to the interface limits reception to its IPv4 frames.
        sock_.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
        if (!sock_.valid()) return false;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_IP);
        sll.sll_ifindex = static_cast<int>(ifIndex_);
        return ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0;
    }

    // Sends `type` and waits for one of `wanted` (or a NAK), `tries` times
    // `waitMs` at most. None with errno ECONNREFUSED for a NAK.
    std::optional<Reply> exchange(uint8_t type, uint8_t wanted, uint32_t requested, uint32_t serverId, uint32_t client,
                                  int tries, int waitMs) {
        // Built once, so every retry repeats the same xid and contents.
        std::array<uint8_t, 576> msg{};
        const std::size_t len = buildMessage(msg, type, xid_, mac_, requested, serverId, client);
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (!send({msg.data(), len})) return std::nullopt;
            if (std::optional<Reply> r = await(wanted, waitMs)) return r;
            // Only a timeout leads to another try; a NAK or a socket error ends the exchange at
            // once with its errno kept.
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
        // Every message goes to the Ethernet broadcast address, matching the broadcast IP
        // destination built into the header.
        to.sll_halen = 6;
        std::memset(to.sll_addr, 0xFF, 6);
        const ssize_t n = ::sendto(sock_.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return n == static_cast<ssize_t>(msg.size());
    }

    std::optional<Reply> await(uint8_t wanted, int waitMs) {
        using Clock = std::chrono::steady_clock;
        // One deadline for the whole wait: ignored packets do not restart it, so at most waitMs
        // passes per try.
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        std::array<uint8_t, 2048> buf{};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{sock_.get(), POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::nullopt;
            if (r == 0) break;
            sockaddr_ll from{};
            socklen_t fromLen = sizeof from;
            // MSG_DONTWAIT keeps the read from blocking if the packet poll saw is gone by now;
            // EAGAIN then loops back to poll.
            const ssize_t n = ::recvfrom(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return std::nullopt;
            }
            // The packet socket also sees this client's own outgoing broadcasts, which are
            // skipped.
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            std::optional<Reply> reply = parseReply({buf.data(), static_cast<std::size_t>(n)}, xid_, mac_);
            if (!reply) continue;
            if (reply->type == kDhcpNak) {
                errno = ECONNREFUSED;
                return std::nullopt;
            }
            // Other types, such as a late OFFER while an ACK is awaited, are ignored and the wait
            // goes on.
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
    // Reads the link's attributes from the kernel; a libnl error becomes an errno value.
    if (int e = rtnl_link_get_kernel(sock, static_cast<int>(ifIndex), nullptr, &raw); e < 0) {
        errno = nlErrno(e);
        return false;
    }
    LinkPtr link(raw);
    const nl_addr* a = rtnl_link_get_addr(link.get());
    // Only a six-byte hardware address is usable; a link without one fails with EOPNOTSUPP.
    if (!a || nl_addr_get_len(a) != mac.size()) {
        errno = EOPNOTSUPP;
        return false;
    }
    std::memcpy(mac.data(), nl_addr_get_binary_addr(a), mac.size());
    return true;
}

// A granted lease, its times in seconds.
struct Lease {
    uint32_t address = 0;
    int prefix = 32;
    uint32_t serverId = 0;
    uint32_t seconds = kDefaultLeaseSeconds;
    uint32_t t1 = 0;
    uint32_t t2 = 0;
    LinkDns dns;
};

// The lease an ACK grants, with RFC 2131's T1 (1/2) and T2 (7/8) where the
// server names none. None for an ACK without a usable address or mask.
std::optional<Lease> leaseOf(const Reply& ack, uint32_t offered) {
    Lease l;
    // When renewing, offered is the address already held, so an ACK without yiaddr keeps it.
    l.address = ack.yourAddress != 0 ? ack.yourAddress : offered;
    // No mask option means a /32; a non-contiguous mask gives -1 and the ACK is refused.
    l.prefix = ack.hasMask ? prefixLength(ack.mask) : 32;
    if (l.address == 0 || l.prefix < 0) return std::nullopt;
    l.serverId = ack.serverId;
    // An infinite lease (all ones) still expires eventually here, so that a
    // release can tell the leased address from permanent ones.
    l.seconds = ack.leaseSeconds == 0 || ack.leaseSeconds == 0xFFFFFFFFu ? kDefaultLeaseSeconds : ack.leaseSeconds;
    // Seven eighths computed in two parts so that seconds * 7 cannot overflow 32 bits: a lease of
    // 10 gives 7 + 2*7/8 = 8, and 86400 gives 75600.
    const uint32_t t2 = ack.rebindSeconds != 0 ? ack.rebindSeconds : l.seconds / 8 * 7 + l.seconds % 8 * 7 / 8;
    l.t2 = std::min(t2, l.seconds);
    // T1 defaults to half the lease, and both times are clamped so that T1 ≤ T2 ≤ lease: 86400
    // gives T1 43200.
    l.t1 = std::min(ack.renewalSeconds != 0 ? ack.renewalSeconds : l.seconds / 2, l.t2);
    l.dns.servers = ack.dns;
    l.dns.domain = ack.domain;
    return l;
}

}  // namespace

}  // namespace internal

using namespace internal;

// Per-interface lease state shared by the map in DhcpClient and the keeper thread's lambda, so
// whichever lets go last frees it; lost and renewals are atomics that leaseLost and renewals read
// from other threads.
struct DhcpClient::Keeper {
    uint32_t ifIndex = 0;
    Lease lease;  // the keeper thread's once it runs
    uint64_t startMs = 0;
    bool dnsApplied = false;
    std::mutex mu;  // guards stop; leaf lock
    std::condition_variable cv;
    bool stop = false;
    std::atomic<bool> lost{false};
    std::atomic<int> renewals{0};
    // Stays empty when the thread could not be started, which stopKeeper checks before joining.
    std::jthread thread;
};

namespace {

// Asks the server for the lease, the address held as `client` when renewing.
std::optional<Reply> askLease(nl_sock* sock, uint32_t ifIndex, uint32_t client, int tries, int waitMs,
                              uint32_t& offered) {
    // Each call opens its own socket with a new xid, so a renewal never matches replies to an
    // earlier exchange.
    Mac mac{};
    if (!linkMac(sock, ifIndex, mac)) return std::nullopt;
    LeaseClient c(ifIndex, mac);
    if (!c.start()) return std::nullopt;
    // Renewal sends a single REQUEST with ciaddr set and no requested address or server id;
    // offered becomes the held address for leaseOf.
    if (client != 0) {
        offered = client;
        return c.exchange(kDhcpRequest, kDhcpAck, 0, 0, client, tries, waitMs);
    }
    const std::optional<Reply> offer = c.exchange(kDhcpDiscover, kDhcpOffer, 0, 0, 0, tries, waitMs);
    if (!offer) return std::nullopt;
    offered = offer->yourAddress;
    // The REQUEST names the offered address and the offering server, both taken from the OFFER.
    return c.exchange(kDhcpRequest, kDhcpAck, offer->yourAddress, offer->serverId, 0, tries, waitMs);
}

bool hasDns(const LinkDns& dns) { return !dns.servers.empty() || !dns.domain.empty(); }

}  // namespace

DhcpClient::DhcpClient(LinkResolver& resolver, DhcpClientTiming timing)
    : resolver_(resolver), timing_(timing), clock_(timing.clock ? *timing.clock : utils::steadyClock()) {}

// The map is swapped out under mu_ and the keepers are stopped after the lock is released, so
// joining their threads does not hold mu_ against leaseLost or renewals.
DhcpClient::~DhcpClient() {
    std::map<uint32_t, std::shared_ptr<Keeper>> keepers;
    {
        std::lock_guard lock(mu_);
        keepers.swap(keepers_);
    }
    for (auto& [index, keeper] : keepers) stopKeeper(*keeper);
}

// stop is set under the keeper's lock before notifying, so a keeper between its check and its wait
// cannot miss the wake-up; the join then waits for the thread to end.
void DhcpClient::stopKeeper(Keeper& keeper) {
    {
        std::lock_guard lock(keeper.mu);
        keeper.stop = true;
    }
    keeper.cv.notify_all();
    if (keeper.thread.joinable()) keeper.thread.join();
}

// Finding and erasing under mu_ hands each keeper to at most one caller, so concurrent renew and
// release cannot both stop it.
std::shared_ptr<DhcpClient::Keeper> DhcpClient::take(uint32_t ifIndex) {
    std::lock_guard lock(mu_);
    const auto it = keepers_.find(ifIndex);
    if (it == keepers_.end()) return nullptr;
    std::shared_ptr<Keeper> keeper = std::move(it->second);
    keepers_.erase(it);
    return keeper;
}

int DhcpClient::renew(uint32_t ifIndex) {
    // The old keeper is stopped first, so its thread cannot renew the previous lease while a new
    // one is asked for.
    const std::shared_ptr<Keeper> old = take(ifIndex);
    if (old) stopKeeper(*old);
    NlSockPtr sock = connectRoute();
    if (!sock) return kIpHelperFailed;
    if (int r = checkLink(sock.get(), ifIndex); r != kIpHelperOk) {
        // When the link check fails, the name servers the old lease applied are also reverted.
        if (old && old->dnsApplied) resolver_.revert(ifIndex);
        return r;
    }
    const int waitMs = static_cast<int>(timing_.answerWait.count());
    uint32_t offered = 0;
    // Always a full DISCOVER and REQUEST, even when an earlier lease existed.
    const std::optional<Reply> ack = askLease(sock.get(), ifIndex, 0, kTries, waitMs, offered);
    const std::optional<Lease> lease = ack ? leaseOf(*ack, offered) : std::nullopt;
    if (ack && !lease) errno = EPROTO;
    // The address goes on with the lease's lifetime in seconds, so it expires by itself even if no
    // keeper runs.
    if (!lease || addAddress(sock.get(), ifIndex, lease->address, lease->prefix, lease->seconds) != 0) {
        if (old && old->dnsApplied) resolver_.revert(ifIndex);
        return kIpHelperFailed;
    }
    auto keeper = std::make_shared<Keeper>();
    keeper->ifIndex = ifIndex;
    keeper->lease = *lease;
    keeper->startMs = clock_.nowMs();
    // New name servers replace the old ones; a lease without any reverts what the old lease
    // applied.
    if (hasDns(lease->dns)) {
        keeper->dnsApplied = resolver_.apply(ifIndex, lease->dns) == 0;
    } else if (old && old->dnsApplied) {
        resolver_.revert(ifIndex);
    }
    try {
        // Started here, so that it works in the caller's network namespace.
        keeper->thread = utils::startNamedThread("platform::Lease", [this, keeper] { keep(*keeper); });
    } catch (const std::system_error&) {
        // Kept no longer than its lifetime; the address goes with it.
    }
    std::lock_guard lock(mu_);
    // Stored even without a thread, so leaseLost, renewals and a later release still find it.
    keepers_[ifIndex] = std::move(keeper);
    return kIpHelperOk;
}

int DhcpClient::release(uint32_t ifIndex) {
    const std::shared_ptr<Keeper> keeper = take(ifIndex);
    if (keeper) {
        stopKeeper(*keeper);
        // Name servers are reverted before the interface is checked, so they go even when the
        // interface has vanished.
        if (keeper->dnsApplied) resolver_.revert(ifIndex);
    }
    NlSockPtr sock = connectRoute();
    if (!sock) return kIpHelperFailed;
    if (int r = checkLink(sock.get(), ifIndex); r != kIpHelperOk) return r;
    // Runs also when no keeper was held, removing the interface's lease-lifetime addresses whoever
    // added them.
    return removeLeaseAddresses(sock.get(), ifIndex);
}

bool DhcpClient::leaseLost(uint32_t ifIndex) const {
    std::lock_guard lock(mu_);
    const auto it = keepers_.find(ifIndex);
    // lost stays true after the keeper thread ends, since the entry remains until renew or release
    // takes it.
    return it != keepers_.end() && it->second->lost;
}

int DhcpClient::renewals(uint32_t ifIndex) const {
    std::lock_guard lock(mu_);
    const auto it = keepers_.find(ifIndex);
    return it != keepers_.end() ? it->second->renewals.load() : 0;
}

// Timeline for a 3600-second lease with T1 1800 and T2 3150: the thread sleeps to T1 and sends one
// REQUEST, and an ACK restarts the lease from now. Without an ACK, the next try comes after half
// the time left to T2, at least a minute here: 675 s later, then 337 s, and so on down to every 60
// s. After T2 the halving aims at the lease end, where the address is dropped.
void DhcpClient::keep(Keeper& k) {
    const int waitMs = static_cast<int>(timing_.answerWait.count());
    // The lease ended unrenewed or was refused: the address and the name
    // servers go, as they would with the system's client.
    auto drop = [&] {
        if (NlSockPtr sock = connectRoute()) {
            deleteAddress(sock.get(), k.ifIndex, k.lease.address, k.lease.prefix);
        }
        if (k.dnsApplied) resolver_.revert(k.ifIndex);
        k.dnsApplied = false;
        k.lost = true;
    };
    uint64_t nextTry = k.startMs + uint64_t{k.lease.t1} * 1000;
    for (;;) {
        uint64_t now = clock_.nowMs();
        // Recomputed each pass, since a renewal moves startMs and may change the lease length.
        const uint64_t end = k.startMs + uint64_t{k.lease.seconds} * 1000;
        {
            std::unique_lock lock(k.mu);
            if (k.stop) return;
            if (const uint64_t due = std::min(nextTry, end); now < due) {
                // realSpan turns a span of the client's clock into a real wait; a positive slice
                // caps each wait so the clock is read again at least that often.
                auto span = clock_.realSpan(std::chrono::milliseconds(due - now));
                if (timing_.slice.count() > 0) span = std::min(span, timing_.slice);
                // At least a millisecond: a scaled clock's span can round to 0.
                span = std::max(span, std::chrono::milliseconds(1));
                // True means stop was set; otherwise the loop reads the clock again, so a sliced
                // or spurious wake simply waits again.
                if (k.cv.wait_for(lock, span, [&] { return k.stop; })) return;
                continue;
            }
        }
        if (now >= end) return drop();
        // Renewing before T2, rebinding after it; both go out as link
        // broadcasts, the adapter's only other station being the server.
        const bool rebinding = now >= k.startMs + uint64_t{k.lease.t2} * 1000;
        std::optional<Reply> ack;
        uint32_t offered = 0;
        if (NlSockPtr sock = connectRoute()) {
            ack = askLease(sock.get(), k.ifIndex, k.lease.address, 1, waitMs, offered);
            // A NAK drops the lease at once instead of waiting for its end.
            if (!ack && errno == ECONNREFUSED) return drop();
            const std::optional<Lease> lease = ack ? leaseOf(*ack, offered) : std::nullopt;
            // A changed address: the old one comes off before the new one goes on.
            if (lease && lease->address != k.lease.address) {
                deleteAddress(sock.get(), k.ifIndex, k.lease.address, k.lease.prefix);
            }
            // Only a lease whose address goes onto the interface counts as renewed; otherwise the
            // loop falls through to the retry spacing below.
            if (lease && addAddress(sock.get(), k.ifIndex, lease->address, lease->prefix, lease->seconds) == 0) {
                // Read again because the exchange took up to waitMs; the new lease is timed from
                // its arrival.
                now = clock_.nowMs();
                // Name servers are touched only when they differ, so an unchanged lease does not
                // apply them again.
                if (lease->dns != k.lease.dns) {
                    if (hasDns(lease->dns)) {
                        k.dnsApplied = resolver_.apply(k.ifIndex, lease->dns) == 0;
                    } else if (k.dnsApplied) {
                        resolver_.revert(k.ifIndex);
                        k.dnsApplied = false;
                    }
                }
                k.lease = *lease;
                k.startMs = now;
                ++k.renewals;
                nextTry = now + uint64_t{k.lease.t1} * 1000;
                continue;
            }
        }
        // No answer: again after half the time left to T2 (or to the end),
        // at least a sixteenth of the lease and at most a minute.
        const uint64_t deadline = rebinding ? end : k.startMs + uint64_t{k.lease.t2} * 1000;
        // least is a sixteenth of the lease in milliseconds, capped at 60000 and at least 1: a
        // 480-second lease gives 30000.
        const uint64_t least = std::max<uint64_t>(1, std::min<uint64_t>(60'000, uint64_t{k.lease.seconds} * 1000 / 16));
        // Once the deadline has passed, the half is 0 and least alone sets the spacing.
        nextTry = now + std::max<uint64_t>(deadline > now ? (deadline - now) / 2 : 0, least);
    }
}

// A function-local static built on first use with the system resolver; its destructor stops the
// keepers at process exit.
DhcpClient& systemDhcpClient() {
    static DhcpClient client(systemLinkResolver());
    return client;
}

}  // namespace vantrel::platform
