#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/ip_helper.h"

namespace vantrel::vpncore {

class VpnConnection;

// Where a VPN route leads: the connection whose tunnel carries it and the
// gateway mirrored into the system table (0: this table only).
struct VpnRoute {
    VpnConnection* connection = nullptr;
    uint32_t gateway = 0;
};

// The packet core's own routes for the virtual adapter. Networks, masks and
// gateways are in network byte order. Not thread-safe: the caller holds the
// packet core's list lock (write lock for add and remove, read lock for
// lookup). Destroying the table leaves the system table alone.
class VpnRouteTable {
public:
    // `ifIndex`: the adapter's interface index, on which gateway routes are
    // mirrored through `ipHelper` (which must outlive the table).
    explicit VpnRouteTable(uint32_t ifIndex, platform::IpHelper& ipHelper = platform::systemIpHelper());

    // Adds network/mask through `connection` (not owned). A gateway other
    // than 0 is also added to the system table first; when that fails nothing
    // is stored (once the adapter is gone, one line says so for all).
    // `peerAddress` and `peerPort` (network order) name the connection in
    // the log line. False when the network/mask exists.
    bool add(uint32_t network, uint32_t mask, VpnConnection* connection, uint32_t gateway, uint32_t peerAddress,
             uint16_t peerPort);

    // Removes network/mask, and its system route when it has a gateway (a
    // failure there is logged and the route goes all the same; a route that
    // went with the adapter is no failure). False when absent.
    bool remove(uint32_t network, uint32_t mask);

    // Removes every route of `connection` as remove does.
    bool removeConnection(const VpnConnection* connection);

    // The first route, longest prefix first, whose network equals
    // destination AND mask.
    std::optional<VpnRoute> lookup(uint32_t destination) const;

    std::size_t size() const { return routes_.size(); }

private:
    struct Key {
        uint32_t network;
        uint32_t mask;
    };
    // Mask descending, then network ascending, as unsigned values of the
    // stored bytes; longer prefixes come first.
    struct KeyOrder {
        bool operator()(const Key& a, const Key& b) const;
    };
    using Map = std::map<Key, VpnRoute, KeyOrder>;

    // Whether the adapter's interface is gone; once seen, for good (a new
    // adapter comes with a new table).
    bool seesAdapterGone();
    // Removes the system route of a route with a gateway; one that went with
    // the adapter (none is asked for once it is seen gone) is counted in
    // `wentWithAdapter`.
    void dropSystemRoute(const Key& key, const VpnRoute& route, std::size_t& wentWithAdapter);
    // One line for the routes that went with the adapter, when any did.
    void logWentWithAdapter(std::size_t count) const;

    uint32_t ifIndex_;
    platform::IpHelper& ipHelper_;
    Map routes_;
    bool adapterGone_ = false;
    bool toldAddsRefused_ = false;  // the line that routes cannot be added
};

}  // namespace vantrel::vpncore
