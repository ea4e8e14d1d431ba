/*
 * Keeps the packet core's VPN routes in a map ordered longest prefix first, mirrors each route
 * that has a gateway into the system routing table through the IP helper, and answers lookups by
 * scanning that order. add stores a route only after the system has taken its gateway route, while
 * remove and removeConnection try the system delete first and erase the entry whatever its
 * outcome. Both paths share adapterGone_, which seesAdapterGone sets once the helper no longer
 * finds the interface; from then on gateway adds are refused under one log line, and removals
 * count the routes the kernel already took, logged as one line per call.
 */
#include "vpncore/route_table.h"

#include <cerrno>
#include <cstring>

#include "vpncore/internal/ip_args.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {

namespace {

// Reads the two stored bytes with the first one high, so a port kept in network order comes out as
// its host value on either byte order: bytes 0x11 0x51 give 4433.
uint16_t hostPort(uint16_t networkPort) {
    uint8_t b[2];
    std::memcpy(b, &networkPort, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace

// Masks compare by their order key descending, so a /24 sorts before a /16 and a scan meets longer
// prefixes first; ties fall to the network's key ascending. Keys equal under this order are one
// map entry, which is how add detects a duplicate network/mask.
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
    // Checked before any system call, so a duplicate never reaches the system table, whatever its
    // gateway.
    if (routes_.contains(key)) {
        pxfcommon::logFailure(0, 0,
                              "Unable to add VPN route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d"
                              " - route already exists",
                              VPNCORE_IP_ARGS(network), VPNCORE_IP_ARGS(mask), VPNCORE_IP_ARGS(gateway));
        return false;
    }
    // Once the adapter is known to be gone the helper is not called at all; the failure path is
    // taken straight away.
    if (gateway != 0 &&
        (adapterGone_ || ipHelper_.addSystemRoute(network, mask, gateway, ifIndex_) != platform::kIpHelperOk)) {
        // errno is captured before seesAdapterGone makes its own helper call; ENODEV covers the
        // case where no call was made.
        const int error = adapterGone_ ? ENODEV : errno;
        // When the interface itself has vanished the failure is not this route's, so it gets the
        // shared line instead of a per-route one.
        if (seesAdapterGone()) {
            // Said once for all the routes that come after.
            if (!toldAddsRefused_) {
                pxfcommon::logFailure(
                    error, 0, "Unable to add VPN routes to system: the adapter (interface %u is gone)", ifIndex_);
            }
            toldAddsRefused_ = true;
            return false;
        }
        pxfcommon::logFailure(error, 0,
                              "Unable to add VPN route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d"
                              " to system",
                              VPNCORE_IP_ARGS(network), VPNCORE_IP_ARGS(mask), VPNCORE_IP_ARGS(gateway));
        return false;
    }
    // Stored only after the system accepted any gateway route, so every stored gateway route was
    // also added to the system.
    routes_.emplace(key, VpnRoute{connection, gateway});
    pxfcommon::log("Route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d -> %d.%d.%d.%d:%d added", VPNCORE_IP_ARGS(network),
                   VPNCORE_IP_ARGS(mask), VPNCORE_IP_ARGS(gateway), VPNCORE_IP_ARGS(peerAddress), hostPort(peerPort));
    return true;
}

bool VpnRouteTable::seesAdapterGone() {
    uint32_t mtu = 0;
    // The MTU call serves only as an existence probe; only kIpHelperNotFound sets the flag, and
    // once set it is never asked again.
    if (!adapterGone_) adapterGone_ = ipHelper_.getLinkMtu(ifIndex_, mtu) == platform::kIpHelperNotFound;
    return adapterGone_;
}

void VpnRouteTable::dropSystemRoute(const Key& key, const VpnRoute& route, std::size_t& wentWithAdapter) {
    // Routes without a gateway were never mirrored, so there is nothing to delete and nothing to
    // count.
    if (route.gateway == 0) return;
    // The kernel removed every route through the adapter with it.
    if (adapterGone_) {
        ++wentWithAdapter;
        return;
    }
    if (ipHelper_.deleteSystemRoute(key.network, key.mask, route.gateway, ifIndex_) == platform::kIpHelperOk) {
        return;
    }
    // Saved before the probe below can overwrite errno.
    const int error = errno;
    if (seesAdapterGone()) {
        ++wentWithAdapter;
        return;
    }
    pxfcommon::logFailure(error, 0,
                          "Unable to delete VPN route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d"
                          " from system",
                          VPNCORE_IP_ARGS(key.network), VPNCORE_IP_ARGS(key.mask), VPNCORE_IP_ARGS(route.gateway));
}

void VpnRouteTable::logWentWithAdapter(std::size_t count) const {
    if (count == 0) return;
    pxfcommon::log("%u VPN route(s) went with the adapter (interface %u is gone)", static_cast<unsigned>(count),
                   ifIndex_);
}

// The system route is dropped while the iterator still holds key and route; the entry is erased
// even when that delete failed.
bool VpnRouteTable::remove(uint32_t network, uint32_t mask) {
    const auto it = routes_.find(Key{network, mask});
    if (it == routes_.end()) {
        pxfcommon::logFailure(0, 0,
                              "Unable to delete VPN route %d.%d.%d.%d/%d.%d.%d.%d"
                              " - route does not exist",
                              VPNCORE_IP_ARGS(network), VPNCORE_IP_ARGS(mask));
        return false;
    }
    std::size_t went = 0;
    dropSystemRoute(it->first, it->second, went);
    routes_.erase(it);
    logWentWithAdapter(went);
    return true;
}

bool VpnRouteTable::removeConnection(const VpnConnection* connection) {
    std::size_t went = 0;
    // erase returns the next iterator, so the loop advances only past entries it keeps; with no
    // matching routes it still returns true and logs nothing.
    for (auto it = routes_.begin(); it != routes_.end();) {
        if (it->second.connection != connection) {
            ++it;
            continue;
        }
        dropSystemRoute(it->first, it->second, went);
        it = routes_.erase(it);
    }
    logWentWithAdapter(went);
    return true;
}

std::optional<VpnRoute> VpnRouteTable::lookup(uint32_t destination) const {
    // Because masks descend in map order, the first match is the longest prefix. A key whose
    // network has bits outside its mask never equals destination AND mask, so it never matches.
    // Each lookup is a linear scan.
    for (const auto& [key, route] : routes_) {
        if ((destination & key.mask) == key.network) return route;
    }
    return std::nullopt;
}

}  // namespace vantrel::vpncore
