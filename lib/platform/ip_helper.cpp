/*
 * Implements the route-choice helpers over plain route lists and the system-backed IpHelper. The
 * pure functions compare masks and destinations as network-order values. findSystemRoute and
 * findExactSystemRoute read the table through the virtual readSystemRoutes, so a derived helper's
 * table is searched the same way. SystemIpHelper forwards each operation to the free platform
 * functions and sends lease work to an injected DhcpClient or the process-wide one. It prefers a
 * kernel address watch and falls back to a sleep-only one.
 */
#include "platform/ip_helper.h"

#include "platform/dhcp_client.h"
#include "platform/route_events.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <thread>

namespace vantrel::platform {

namespace {

// Copies the value's bytes as they lie in memory, which for network-order values are the dotted
// octets: b[0] is the first.
std::array<uint8_t, 4> octets(uint32_t value) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &value, 4);
    return b;
}

}  // namespace

uint32_t maskOrderKey(uint32_t mask) {
    const auto b = octets(mask);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

bool isListedRoute(const SystemRoute& route) {
    const auto b = octets(route.destination);
    return b[3] != 255 && (b[0] < 224 || b[0] > 239);
}

std::optional<SystemRoute> chooseRoute(std::span<const SystemRoute> routes, uint32_t address) {
    std::optional<SystemRoute> best;
    for (const SystemRoute& r : routes) {
        if ((address & r.mask) != r.destination) continue;
        // The strict comparison keeps the earlier route when masks tie; a default route (mask 0,
        // destination 0) matches every address and wins only when nothing longer matches.
        if (!best || maskOrderKey(r.mask) > maskOrderKey(best->mask)) best = r;
    }
    return best;
}

std::optional<SystemRoute> chooseExactRoute(std::span<const SystemRoute> routes, uint32_t destination, uint32_t mask) {
    for (const SystemRoute& r : routes) {
        if (r.destination == destination && r.mask == mask) return r;
    }
    return std::nullopt;
}

int prefixLength(uint32_t mask) {
    const uint32_t host = ntohl(mask);
    const uint32_t inverted = ~host;
    // Contiguous: the host bits form a run of low ones.
    if ((inverted & (inverted + 1)) != 0) return -1;
    return __builtin_popcount(host);
}

uint32_t maskFromPrefix(int prefix) {
    // The bounds keep the shift below 32, where shifting a 32-bit value is undefined; prefix 24
    // shifts by 8 to 0xFFFFFF00 before the byte swap.
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - prefix));
}

bool IpHelper::findSystemRoute(uint32_t address, SystemRoute& out) {
    std::vector<SystemRoute> routes;
    // A read failure returns false without touching out, the same as no match.
    if (readSystemRoutes(routes) != kIpHelperOk) return false;
    const std::optional<SystemRoute> best = chooseRoute(routes, address);
    if (best) out = *best;
    return best.has_value();
}

bool IpHelper::findExactSystemRoute(uint32_t destination, uint32_t mask, SystemRoute& out) {
    std::vector<SystemRoute> routes;
    if (readSystemRoutes(routes) != kIpHelperOk) return false;
    const std::optional<SystemRoute> found = chooseExactRoute(routes, destination, mask);
    if (found) out = *found;
    return found.has_value();
}

namespace {

class TimeOnlyWatch final : public AddressWatch {
public:
    // Sleeps the whole timeout and never reports a change.
    bool wait(std::chrono::milliseconds timeout) override {
        std::this_thread::sleep_for(timeout);
        return false;
    }
};

class KernelAddressWatch final : public AddressWatch {
public:
    KernelAddressWatch() : events_(RouteEvents::kAddresses) {}
    bool valid() const { return events_.valid(); }
    bool wait(std::chrono::milliseconds timeout) override { return events_.wait(timeout); }

private:
    RouteEvents events_;
};

}  // namespace

std::unique_ptr<AddressWatch> IpHelper::watchAddresses() { return std::make_unique<TimeOnlyWatch>(); }

namespace {

class SystemIpHelper final : public IpHelper {
public:
    explicit SystemIpHelper(DhcpClient* dhcp = nullptr) : dhcp_(dhcp) {}

    int readSystemRoutes(std::vector<SystemRoute>& out) override { return platform::readSystemRoutes(out); }
    int addSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) override {
        return platform::addSystemRoute(destination, mask, nextHop, ifIndex);
    }
    int deleteSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) override {
        return platform::deleteSystemRoute(destination, mask, nextHop, ifIndex);
    }
    int readAdapterAddresses(std::vector<AdapterAddress>& out) override { return platform::readAdapterAddresses(out); }
    int findAddressContext(uint32_t ifIndex, uint32_t address, AddressContext& out) override {
        return platform::findAddressContext(ifIndex, address, out);
    }
    int addAdapterAddress(uint32_t ifIndex, uint32_t address, uint32_t mask) override {
        return platform::addAdapterAddress(ifIndex, address, mask);
    }
    int deleteAdapterAddress(const AddressContext& context) override { return platform::deleteAdapterAddress(context); }
    int deleteArpEntry(uint32_t ifIndex, uint32_t address) override {
        return platform::deleteArpEntry(ifIndex, address);
    }
    int renewOrReleaseDhcp(uint32_t ifIndex, bool release) override {
        DhcpClient& client = dhcp();
        return release ? client.release(ifIndex) : client.renew(ifIndex);
    }
    bool appliesNameServers() const override { return dhcp().resolver().name() != nullptr; }
    // No DHCP client of the system runs on our adapter: ours is the only one.
    bool systemAsksForLeases() const override { return false; }
    int clearAdapterState(uint32_t ifIndex) override { return platform::clearAdapterState(ifIndex); }
    int deleteStaleHostRoutes(uint32_t destination) override { return platform::deleteStaleHostRoutes(destination); }
    int getLinkMtu(uint32_t ifIndex, uint32_t& mtu) override { return platform::getLinkMtu(ifIndex, mtu); }
    int setLinkMtu(uint32_t ifIndex, uint32_t mtu) override { return platform::setLinkMtu(ifIndex, mtu); }
    // Falls back to the sleep-only watch when the kernel event subscription could not be opened.
    std::unique_ptr<AddressWatch> watchAddresses() override {
        auto watch = std::make_unique<KernelAddressWatch>();
        if (watch->valid()) return watch;
        return IpHelper::watchAddresses();
    }

private:
    // Resolved on each call, so without an injected client systemDhcpClient is first built when
    // lease work is first needed.
    DhcpClient& dhcp() const { return dhcp_ ? *dhcp_ : systemDhcpClient(); }

    DhcpClient* const dhcp_;  // null: the process's
};

}  // namespace

IpHelper& systemIpHelper() {
    // A function-local static, built once on first call even across threads, and shared by every
    // caller.
    static SystemIpHelper helper;
    return helper;
}

// Each call makes a separate helper holding a pointer to dhcp, not a copy of it.
std::unique_ptr<IpHelper> makeSystemIpHelperForTest(DhcpClient& dhcp) {
    return std::make_unique<SystemIpHelper>(&dhcp);
}

}  // namespace vantrel::platform
