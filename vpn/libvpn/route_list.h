#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/mutex.h"

namespace vantrel::vpn {

// One network reached through the tunnel. Network and mask in network byte
// order.
struct RtNetworkWithMask {
    uint32_t network = 0;
    uint32_t mask = 0;
    bool touched = true;       // heard about since the last begin of an update
    bool permanent = false;    // never dropped by an update (the VPN network)
    bool systemRoute = false;  // pushed by the server ("sys"); else "loc"
    bool added = false;        // the packet core accepted it
    uint64_t id = 0;           // process-wide, from 1
};

// The networks of one tunnel: the VPN network and the routes the server
// pushes, kept in step with the packet core's routes of this connection
// through the driver-call layer. A server update is a begin, the routes and
// an end; the end drops the routes not heard about since the begin.
//
// Only the tunnel client's connection thread changes the list; the lock
// keeps configuration and updates apart. Packet-core calls are made with
// the lock held.
class RouteList {
public:
    RouteList();
    virtual ~RouteList();
    RouteList(const RouteList&) = delete;
    RouteList& operator=(const RouteList&) = delete;

    // The VPN server of this connection (address and port in network byte
    // order) and the gateway given to the packet core with pushed routes.
    void setPeer(uint32_t peerAddress, uint16_t peerPort, uint32_t gateway);
    // Starts every log line ("VPNClient[%04d]"); cut to 255 characters.
    void setLogPrefix(std::string_view prefix);

    // Marks every entry untouched.
    void beginUpdate();
    // Lists network/mask (or marks it touched when listed) and gives a new
    // route to the packet core. A system route that the system table
    // already holds exactly is not listed. A route the packet core refuses
    // stays listed as not added. A system route that would take traffic the
    // machine must keep out of the tunnel (see refusal()) is refused: never
    // listed; the first few of a tunnel are logged one by one, the rest
    // summed up by kind in one line at the end of their update (or at
    // clear()). Each is counted once per tunnel. Returns 0.
    int addRoute(uint32_t network, uint32_t mask, bool permanent, bool systemRoute);
    // Drops the entries neither touched nor permanent; the added system
    // routes among them leave the packet core too.
    void endUpdate();
    // Drops every entry without telling the packet core (its connection,
    // and with it the routes, is deleted anyway).
    void clear();

    // Kinds of refused routes: loopback, multicast, 0.0.0.0/8, link-local,
    // the VPN server's address.
    static constexpr std::size_t kRefusalKinds = 5;

    // A copy of the entries in list order.
    std::vector<RtNetworkWithMask> entries() const;

    // "%s - %s" with the prefix and the formatted text (at most 255
    // characters) to the route list's "vpnMain" log, or error, entry.
    [[gnu::format(printf, 2, 3)]] virtual void logMessage(const char* format, ...);
    [[gnu::format(printf, 4, 5)]] virtual void logFailure(int status, int detail, const char* format, ...);

private:
    // Ordered by the addresses as dotted text reads (host order values).
    using Key = std::pair<uint32_t, uint32_t>;

    // What a pushed route would take from the machine, or nullopt when it may
    // be routed: loopback, multicast, 0.0.0.0/8 and link-local, by any
    // overlap (the default route excepted: every more specific route of the
    // machine, the local table's loopback among them, still wins over it);
    // and the VPN server's address, unless the system reaches the server
    // through a more specific route outside the tunnel (the host route to
    // the server), which keeps the tunnel's own packets out of it.
    struct Refusal {
        std::size_t kind;  // below kRefusalKinds
        std::string text;  // what the route would cover
    };
    std::optional<Refusal> refusal(uint32_t network, uint32_t mask) const;
    // One error line for the refusals not logged one by one, if any.
    void summarizeRefusals();

    // Guards everything below. Taken before the API lock and the packet
    // core's locks (held across the driver calls).
    mutable cell::GmRwMutex mu_;
    std::map<Key, std::shared_ptr<RtNetworkWithMask>> entries_;
    std::set<Key> refused_;                          // refused since the last clear, each counted once
    uint64_t refusedInTunnel_ = 0;                   // since the last clear
    std::array<uint64_t, kRefusalKinds> unshown_{};  // not logged one by one nor summed up yet
    uint32_t peerAddress_ = 0;
    uint16_t peerPort_ = 0;
    uint32_t gateway_ = 0;
    std::string prefix_;
};

}  // namespace vantrel::vpn
