#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>

#include "vpncore/ip_config.h"

namespace vantrel::vpncore {

class PacketLoop;

// Whether an adapter frame is a DHCP request: IPv4, UDP from port 68 to 67.
bool isDhcpRequestFrame(std::span<const uint8_t> frame);

// What a lease grants: its length and the time of its renewal (T1).
struct DhcpLeaseTimes {
    uint32_t leaseSeconds = 86400;
    uint32_t renewalSeconds = 43200;
};

// The DHCP server the adapter's station talks to: hands out the session's
// address, mask, name servers, domain and WINS servers. Requests run on the
// adapter reader thread, configuration on session threads.
class DhcpServer {
public:
    DhcpServer() = default;
    DhcpServer(const DhcpServer&) = delete;
    DhcpServer& operator=(const DhcpServer&) = delete;

    // Stores the configuration to hand out, derives the server identifier,
    // enables the server and resets the answer counter.
    void configure(const IpConfig& config);
    // False (logged) until configured.
    bool getConfig(IpConfig& out) const;
    uint32_t serverId() const;
    // The lease granted from now on; a day, renewed after half, unless set.
    void setLeaseTimesForTest(const DhcpLeaseTimes& times);
    // Answers sent since the last configure.
    uint32_t answeredRequests() const;

    // The server identifier for a configured address and mask (network
    // order): the network's first host, or its second when the first is the
    // configured address. Always inside the VPN network when it has room.
    static uint32_t serverIdFor(uint32_t address, uint32_t mask);

    // Builds the answer to the request `frame` into `out`: an offer, ack or
    // nak. Returns its length, or 0 when the request gets none (malformed
    // requests are logged and dropped). Does not count the answer.
    std::size_t buildAnswer(std::span<const uint8_t> frame, std::span<uint8_t> out) const;

    // Answers on the adapter: a buffer from `loop`, buildAnswer, queue and
    // flush, count. False when nothing was sent.
    bool handleRequest(std::span<const uint8_t> frame, PacketLoop& loop);

private:
    mutable std::shared_mutex mu_;  // guards all below; taken after the packet core's list lock
    IpConfig config_;
    uint32_t serverId_ = 0;
    bool enabled_ = false;
    uint32_t answered_ = 0;
    DhcpLeaseTimes times_;
};

}  // namespace vantrel::vpncore
