#include "vpncore/route_table.h"

#include <cerrno>
#include <cstring>

#include "vpncore/internal/ip_args.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {

namespace {

uint16_t hostPort(uint16_t networkPort) {
    uint8_t b[2];
    std::memcpy(b, &networkPort, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace

bool VpnRouteTable::KeyOrder::operator()(const Key& a, const Key& b) const {
    const uint32_t ma = platform::maskOrderKey(a.mask);
    const uint32_t mb = platform::maskOrderKey(b.mask);
    if (ma != mb) return ma > mb;
    return platform::maskOrderKey(a.network) < platform::maskOrderKey(b.network);
}

VpnRouteTable::VpnRouteTable(uint32_t ifIndex, platform::IpHelper& ipHelper) : ifIndex_(ifIndex), ipHelper_(ipHelper) {}

bool VpnRouteTable::add(uint32_t network, uint32_t mask, VpnConnection* connection, uint32_t gateway,
                        uint32_t peerAddress, uint16_t peerPort) {
    const Key key{network, mask};
    if (routes_.contains(key)) {
        pxfcommon::logFailure(0, 0,
                              "Unable to add VPN route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d"
                              " - route already exists",
                              VPNCORE_IP_ARGS(network), VPNCORE_IP_ARGS(mask), VPNCORE_IP_ARGS(gateway));
        return false;
    }
    if (gateway != 0 && ipHelper_.addSystemRoute(network, mask, gateway, ifIndex_) != platform::kIpHelperOk) {
        pxfcommon::logFailure(errno, 0,
                              "Unable to add VPN route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d"
                              " to system",
                              VPNCORE_IP_ARGS(network), VPNCORE_IP_ARGS(mask), VPNCORE_IP_ARGS(gateway));
        return false;
    }
    routes_.emplace(key, VpnRoute{connection, gateway});
    pxfcommon::log("Route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d -> %d.%d.%d.%d:%d added", VPNCORE_IP_ARGS(network),
                   VPNCORE_IP_ARGS(mask), VPNCORE_IP_ARGS(gateway), VPNCORE_IP_ARGS(peerAddress), hostPort(peerPort));
    return true;
}

void VpnRouteTable::dropSystemRoute(const Key& key, const VpnRoute& route) {
    if (route.gateway == 0) return;
    if (ipHelper_.deleteSystemRoute(key.network, key.mask, route.gateway, ifIndex_) == platform::kIpHelperOk) {
        return;
    }
    pxfcommon::logFailure(errno, 0,
                          "Unable to delete VPN route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d"
                          " from system",
                          VPNCORE_IP_ARGS(key.network), VPNCORE_IP_ARGS(key.mask), VPNCORE_IP_ARGS(route.gateway));
}

bool VpnRouteTable::remove(uint32_t network, uint32_t mask) {
    const auto it = routes_.find(Key{network, mask});
    if (it == routes_.end()) {
        pxfcommon::logFailure(0, 0,
                              "Unable to delete VPN route %d.%d.%d.%d/%d.%d.%d.%d"
                              " - route does not exist",
                              VPNCORE_IP_ARGS(network), VPNCORE_IP_ARGS(mask));
        return false;
    }
    dropSystemRoute(it->first, it->second);
    routes_.erase(it);
    return true;
}

bool VpnRouteTable::removeConnection(const VpnConnection* connection) {
    for (auto it = routes_.begin(); it != routes_.end();) {
        if (it->second.connection != connection) {
            ++it;
            continue;
        }
        dropSystemRoute(it->first, it->second);
        it = routes_.erase(it);
    }
    return true;
}

std::optional<VpnRoute> VpnRouteTable::lookup(uint32_t destination) const {
    for (const auto& [key, route] : routes_) {
        if ((destination & key.mask) == key.network) return route;
    }
    return std::nullopt;
}

}  // namespace vantrel::vpncore
