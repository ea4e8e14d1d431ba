#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// The system's IPv4 configuration: routes, adapter addresses, neighbour
// entries and the adapter's lease. Addresses, masks and next hops are 32-bit
// values in network byte order (their bytes in memory are the dotted
// order). Nothing here logs; callers log the results. Every function works
// in the network namespace of the calling thread, keeps no state and may be
// called from any thread.
namespace vantrel::platform {

// Result codes.
enum IpHelperResult : int {
    kIpHelperOk = 0,
    kIpHelperFailed = 3,    // the system call failed; errno holds the cause
    kIpHelperNotFound = 6,  // adapter or address not found
    kIpHelperNoMemory = 7,
};

struct SystemRoute {
    uint32_t destination = 0;
    uint32_t mask = 0;
    uint32_t nextHop = 0;  // 0 for a route straight onto the link
    uint32_t ifIndex = 0;
    uint32_t metric = 0;
    bool operator==(const SystemRoute&) const = default;
};

struct AdapterAddress {
    uint32_t address = 0;
    uint32_t mask = 0;
    uint32_t ifIndex = 0;
    uint8_t primary = 0;  // 1: the interface's primary address
    bool operator==(const AdapterAddress&) const = default;
};

// What identifies an address for its removal.
struct AddressContext {
    uint32_t ifIndex = 0;
    uint32_t address = 0;
    uint8_t prefixLength = 0;
};

// --- Pure route choice, over a list as readSystemRoutes gives it ---------

// Masks ordered as the system compares them: the four bytes in dotted order
// read with the last byte most significant. For contiguous masks, longer
// prefixes give larger keys.
uint32_t maskOrderKey(uint32_t mask);
// Whether a route belongs in the list: not a broadcast destination (last
// octet 255) and not multicast (first octet 224 to 239).
bool isListedRoute(const SystemRoute& route);
// The matching route ((address AND mask) == destination) with the greatest
// mask key; the first in list order among equal masks. Metrics play no part.
std::optional<SystemRoute> chooseRoute(std::span<const SystemRoute> routes, uint32_t address);
// The first route with exactly this destination and mask.
std::optional<SystemRoute> chooseExactRoute(std::span<const SystemRoute> routes, uint32_t destination, uint32_t mask);
// Prefix length of a contiguous mask, or -1.
int prefixLength(uint32_t mask);
// The contiguous mask of `prefix` bits (0 to 32).
uint32_t maskFromPrefix(int prefix);

// --- The system table ------------------------------------------------------

// The IPv4 unicast routes of the main table in the system's order, filtered
// by isListedRoute. Clears `out` first. 0, kIpHelperFailed (3) or kIpHelperNoMemory (7).
int readSystemRoutes(std::vector<SystemRoute>& out);
// chooseRoute over the system's routes; false when they cannot be read.
bool findSystemRoute(uint32_t address, SystemRoute& out);
bool findExactSystemRoute(uint32_t destination, uint32_t mask, SystemRoute& out);

// The interface's own route metric; Linux keeps none, so 0.
uint32_t getInterfaceMetric(uint32_t ifIndex);
// The metric addSystemRoute gives a route on the interface: the interface
// metric, or 1 when that is 0. deleteSystemRoute uses the same, so that it
// removes exactly the route added and no other route to the same network.
uint32_t systemRouteMetric(uint32_t ifIndex);

// The routing protocol number every route of the tunnel carries, so that
// what an earlier, crashed run left behind is recognised at the next start.
inline constexpr uint8_t kTunnelRouteProtocol = 86;

// Adds destination/mask via nextHop (0: straight onto the link) on the
// interface with metric systemRouteMetric and kTunnelRouteProtocol. A
// route that already exists fails. 0 or kIpHelperFailed (3).
int addSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex);
// Deletes the route addSystemRoute created with these values. 0 or
// kIpHelperFailed (3).
int deleteSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex);

// Removes what an earlier run of the tunnel left on the adapter: the routes
// through it that carry kTunnelRouteProtocol and all its IPv4 addresses.
// Other routes stay. 0, kIpHelperFailed (3) or kIpHelperNotFound (6) (no such interface).
int clearAdapterState(uint32_t ifIndex);
// Removes the routes to destination/32 that carry kTunnelRouteProtocol, on
// any interface: a host route to a server left by an earlier run. 0 (also
// when there was none) or kIpHelperFailed (3).
int deleteStaleHostRoutes(uint32_t destination);

// --- Addresses -----------------------------------------------------------

// Every IPv4 address of every interface. Clears `out` first. 0,
// kIpHelperFailed (3) or kIpHelperNoMemory (7).
int readAdapterAddresses(std::vector<AdapterAddress>& out);
// The context of `address` on interface `ifIndex`. 0, kIpHelperFailed (3),
// kIpHelperNotFound (6) or kIpHelperNoMemory (7).
int findAddressContext(uint32_t ifIndex, uint32_t address, AddressContext& out);
// Adds address/mask to the interface as a permanent address. Returns 0 or
// the errno value of the failure (also left in errno).
int addAdapterAddress(uint32_t ifIndex, uint32_t address, uint32_t mask);
// Removes the address the context names. 0 or the errno value.
int deleteAdapterAddress(const AddressContext& context);

// --- Link MTU -----------------------------------------------------------------

// The interface's MTU in bytes. 0, kIpHelperFailed (3) or kIpHelperNotFound (6).
int getLinkMtu(uint32_t ifIndex, uint32_t& mtu);
// Sets the interface's MTU in bytes. 0, kIpHelperFailed (3) (errno holds the cause) or
// kIpHelperNotFound (6).
int setLinkMtu(uint32_t ifIndex, uint32_t mtu);

// --- Neighbours and the lease -----------------------------------------------

// Removes the ARP entry of `address` on the interface. 0 or kIpHelperFailed (3).
int deleteArpEntry(uint32_t ifIndex, uint32_t address);

// Release: stops keeping the lease, removes its name servers from the link
// and the addresses the interface holds by lease (those with a limited
// lifetime). Renew: asks for a lease over the interface (discover, request),
// puts the address it acknowledges on the interface with the lease's
// lifetime and its name servers on the link, and keeps renewing it until
// the release (systemDhcpClient()). 0, kIpHelperFailed (3) (errno holds the cause),
// or kIpHelperNotFound (6) when no interface has that index.
int renewOrReleaseDhcp(uint32_t ifIndex, bool release);

// --- The same operations as an object ---------------------------------------

// A wait for changes of the system's IPv4 addresses; opened before they are
// read, so that a change in between is not missed.
class AddressWatch {
public:
    virtual ~AddressWatch() = default;
    // Returns when an address changed (true) or `timeout` passed (false).
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

// What the tunnel engine changes in the system's configuration, so that its
// users run on in-memory tables in tests (FakeIpHelper). Results as above.
class IpHelper {
public:
    virtual ~IpHelper() = default;

    virtual int readSystemRoutes(std::vector<SystemRoute>& out) = 0;
    virtual int addSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) = 0;
    virtual int deleteSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) = 0;
    virtual int readAdapterAddresses(std::vector<AdapterAddress>& out) = 0;
    virtual int findAddressContext(uint32_t ifIndex, uint32_t address, AddressContext& out) = 0;
    virtual int addAdapterAddress(uint32_t ifIndex, uint32_t address, uint32_t mask) = 0;
    virtual int deleteAdapterAddress(const AddressContext& context) = 0;
    virtual int deleteArpEntry(uint32_t ifIndex, uint32_t address) = 0;
    virtual int renewOrReleaseDhcp(uint32_t ifIndex, bool release) = 0;
    virtual int clearAdapterState(uint32_t ifIndex) = 0;
    virtual int deleteStaleHostRoutes(uint32_t destination) = 0;
    virtual int getLinkMtu(uint32_t ifIndex, uint32_t& mtu) = 0;
    virtual int setLinkMtu(uint32_t ifIndex, uint32_t mtu) = 0;
    // Whether a lease's name servers reach the system's resolver.
    virtual bool appliesNameServers() const = 0;
    // Whether the system's own DHCP client asks for a lease when an
    // adapter's cable comes in. When it does not, a lease is asked for at
    // once instead of after a first wait for the station.
    virtual bool systemAsksForLeases() const { return true; }

    // A watch of the addresses of readAdapterAddresses. This default one
    // only lets the time pass: its users look again after each wait.
    virtual std::unique_ptr<AddressWatch> watchAddresses();
    // chooseRoute and chooseExactRoute over readSystemRoutes.
    bool findSystemRoute(uint32_t address, SystemRoute& out);
    bool findExactSystemRoute(uint32_t destination, uint32_t mask, SystemRoute& out);
};

// The system's configuration through the functions above.
IpHelper& systemIpHelper();

class DhcpClient;
// The system's tables, with the leases through `dhcp` (which must outlive
// it) instead of systemDhcpClient(): for tests on an injected clock.
std::unique_ptr<IpHelper> makeSystemIpHelperForTest(DhcpClient& dhcp);

}  // namespace vantrel::platform
