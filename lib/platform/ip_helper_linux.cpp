/*
 * Translates calls made with plain IPv4 numbers into rtnetlink requests through libnl, covering
 * interface addresses, main-table routes, ARP entries and link MTU, and hands lease renewal to the
 * DHCP client. Each public call opens its own NETLINK_ROUTE socket, builds a libnl object, sends
 * one change or reads a kernel dump into plain structs, and frees everything through the
 * unique_ptr aliases. Results are either the kIpHelper codes (0, 3 failed, 6 not found, 7 no
 * memory) with errno set, or, for the address calls, a bare errno value. Routes added here carry
 * kTunnelRouteProtocol, and later cleanup finds them by that mark.
 */
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <netlink/errno.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "platform/dhcp_client.h"
#include "platform/ip_helper.h"
#include "platform/ip_helper_internal.h"

namespace vantrel::platform {

namespace internal {

int nlErrno(int nlError) {
    // Takes the code with either sign, since libnl reports errors as negative NLE_* values. Any
    // code not listed falls through to EIO.
    switch (nlError < 0 ? -nlError : nlError) {
        case NLE_INTR: return EINTR;
        case NLE_AGAIN: return EAGAIN;
        case NLE_NOMEM: return ENOMEM;
        case NLE_EXIST: return EEXIST;
        case NLE_INVAL: return EINVAL;
        case NLE_RANGE: return ERANGE;
        case NLE_MSGSIZE: return EMSGSIZE;
        case NLE_OPNOTSUPP: return EOPNOTSUPP;
        case NLE_AF_NOSUPPORT: return EAFNOSUPPORT;
        case NLE_OBJ_NOTFOUND: return ESRCH;
        case NLE_NOADDR: return EADDRNOTAVAIL;
        case NLE_BUSY: return EBUSY;
        case NLE_NOACCESS: return EACCES;
        case NLE_PERM: return EPERM;
        case NLE_NODEV: return ENODEV;
        case NLE_BAD_SOCK: return EBADF;
        default: return EIO;
    }
}

NlSockPtr connectRoute() {
    NlSockPtr sock(nl_socket_alloc());
    if (!sock) {
        errno = ENOMEM;
        return nullptr;
    }
    // A socket that was allocated but failed to connect is freed by the unique_ptr on return.
    if (int e = nl_connect(sock.get(), NETLINK_ROUTE); e < 0) {
        errno = nlErrno(e);
        return nullptr;
    }
    return sock;
}

NlAddrPtr makeAddr(uint32_t address, int prefix) {
    // Copies the four bytes of `address` as they sit in memory, so the object holds the same byte
    // order the caller uses.
    NlAddrPtr a(nl_addr_build(AF_INET, &address, sizeof address));
    if (!a) {
        errno = ENOMEM;
        return nullptr;
    }
    nl_addr_set_prefixlen(a.get(), prefix);
    return a;
}

uint32_t addrValue(const nl_addr* addr) {
    uint32_t v = 0;
    // Yields 0 for null, for a non-IPv4 address and for one shorter than four bytes; a default
    // route's destination therefore reads as 0.
    if (addr && nl_addr_get_family(addr) == AF_INET && nl_addr_get_len(addr) >= sizeof v) {
        std::memcpy(&v, nl_addr_get_binary_addr(addr), sizeof v);
    }
    return v;
}

int checkLink(nl_sock* sock, uint32_t ifIndex) {
    // Index 0 and anything above INT_MAX are reported as missing without a kernel query, because
    // libnl takes the index as int.
    if (ifIndex == 0 || ifIndex > INT_MAX) return kIpHelperNotFound;
    rtnl_link* raw = nullptr;
    const int e = rtnl_link_get_kernel(sock, static_cast<int>(ifIndex), nullptr, &raw);
    LinkPtr link(raw);
    // Both "no such object" and "no such device" mean the interface is absent, which callers keep
    // apart from a failed query.
    if (e == -NLE_OBJ_NOTFOUND || e == -NLE_NODEV) return kIpHelperNotFound;
    if (e < 0) {
        errno = nlErrno(e);
        return kIpHelperFailed;
    }
    return kIpHelperOk;
}

namespace {

// Interface addresses as the kernel reports them.
struct KernelAddress {
    uint32_t ifIndex;
    uint32_t address;
    int prefix;
    unsigned flags;
};

// Appends to `out` without clearing it. Only IPv4 entries with a positive interface index are
// kept; a failed dump returns 7 for NLE_NOMEM and 3 otherwise.
int dumpAddresses(nl_sock* sock, std::vector<KernelAddress>& out) {
    nl_cache* raw = nullptr;
    if (int e = rtnl_addr_alloc_cache(sock, &raw); e < 0) {
        errno = nlErrno(e);
        return e == -NLE_NOMEM ? kIpHelperNoMemory : kIpHelperFailed;
    }
    NlCachePtr cache(raw);
    try {
        for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
            auto* a = reinterpret_cast<rtnl_addr*>(o);
            if (rtnl_addr_get_family(a) != AF_INET) continue;
            const int index = rtnl_addr_get_ifindex(a);
            if (index <= 0) continue;
            out.push_back({static_cast<uint32_t>(index), addrValue(rtnl_addr_get_local(a)), rtnl_addr_get_prefixlen(a),
                           rtnl_addr_get_flags(a)});
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return kIpHelperNoMemory;
    }
    return kIpHelperOk;
}

// Both objects are allocated before the check, so whichever one did succeed is freed when the
// other failed.
RouteAddrPtr makeAddressObject(uint32_t ifIndex, uint32_t address, int prefix) {
    RouteAddrPtr a(rtnl_addr_alloc());
    NlAddrPtr local = makeAddr(address, prefix);
    if (!a || !local) {
        errno = ENOMEM;
        return nullptr;
    }
    rtnl_addr_set_family(a.get(), AF_INET);
    rtnl_addr_set_ifindex(a.get(), static_cast<int>(ifIndex));
    rtnl_addr_set_local(a.get(), local.get());
    rtnl_addr_set_prefixlen(a.get(), prefix);
    return a;
}

}  // namespace

// Returns errno-style values (0, ENOMEM or the mapped kernel error), not kIpHelper codes.
int deleteAddress(nl_sock* sock, uint32_t ifIndex, uint32_t address, int prefix) {
    RouteAddrPtr a = makeAddressObject(ifIndex, address, prefix);
    if (!a) return errno;
    if (int e = rtnl_addr_delete(sock, a.get(), 0); e < 0) return errno = nlErrno(e);
    return 0;
}

int addAddress(nl_sock* sock, uint32_t ifIndex, uint32_t address, int prefix, uint32_t leaseSeconds) {
    // The prefix range is checked here because makeAddressObject does not check it.
    if (ifIndex == 0 || ifIndex > INT_MAX || prefix < 0 || prefix > 32) return errno = EINVAL;
    RouteAddrPtr a = makeAddressObject(ifIndex, address, prefix);
    if (!a) return errno;
    if (prefix <= 30) {
        NlAddrPtr brd = makeAddr(address | ~maskFromPrefix(prefix), 32);
        if (!brd) return errno;
        rtnl_addr_set_broadcast(a.get(), brd.get());
    }
    // With NLM_F_EXCL an address that already exists fails with EEXIST, as addAdapterAddress's
    // callers see. Without a lease the kernel keeps the address with no lifetime, so
    // removeLeaseAddresses skips it.
    int flags = NLM_F_EXCL;
    if (leaseSeconds != 0) {
        rtnl_addr_set_valid_lifetime(a.get(), leaseSeconds);
        rtnl_addr_set_preferred_lifetime(a.get(), leaseSeconds);
        // A renewed lease refreshes the lifetime of the address it gave.
        flags = NLM_F_REPLACE;
    }
    if (int e = rtnl_addr_add(sock, a.get(), flags); e < 0) return errno = nlErrno(e);
    return 0;
}

namespace {

// Removes the interface's IPv4 addresses, only those with a limited
// lifetime when `leasedOnly`. 0, 3 or 7 with errno set.
int removeAddresses(nl_sock* sock, uint32_t ifIndex, bool leasedOnly) {
    std::vector<KernelAddress> all;
    try {
        // Any return code other than 0 from the dump is passed on unchanged, so 7 reaches the
        // caller.
        if (int r = dumpAddresses(sock, all); r != kIpHelperOk) return r;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return kIpHelperNoMemory;
    }
    for (const KernelAddress& a : all) {
        // With `leasedOnly`, addresses the kernel flags IFA_F_PERMANENT are kept, as are addresses
        // on every other interface.
        if (a.ifIndex != ifIndex || (leasedOnly && (a.flags & IFA_F_PERMANENT) != 0)) continue;
        const int err = deleteAddress(sock, a.ifIndex, a.address, a.prefix);
        // Removing a primary address may already have taken its secondaries.
        if (err != 0 && err != EADDRNOTAVAIL && err != ESRCH) return kIpHelperFailed;
    }
    return kIpHelperOk;
}

}  // namespace

int removeLeaseAddresses(nl_sock* sock, uint32_t ifIndex) {
    // Every non-zero result, 7 included, is reported as 3.
    return removeAddresses(sock, ifIndex, true) == kIpHelperOk ? kIpHelperOk : kIpHelperFailed;
}

}  // namespace internal

using namespace internal;

namespace {

// ENOMEM becomes 7 and every other errno becomes 3; errno keeps the detail.
int failWith(int err) {
    errno = err;
    return err == ENOMEM ? kIpHelperNoMemory : kIpHelperFailed;
}

// Sends one change over a fresh socket; `send` answers libnl's result.
// 0 or 3 with errno set.
template <class Send>
int sendChange(Send send) {
    // If the connect fails, errno stays as connectRoute set it.
    NlSockPtr sock = connectRoute();
    if (!sock) return kIpHelperFailed;
    if (int e = send(sock.get()); e < 0) {
        errno = nlErrno(e);
        return kIpHelperFailed;
    }
    return kIpHelperOk;
}

// A route object for add and delete, so that both name the same route.
RoutePtr makeRouteObject(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) {
    const int prefix = prefixLength(mask);
    if (prefix < 0 || (destination & ~mask) != 0 || ifIndex == 0 || ifIndex > INT_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    RoutePtr route(rtnl_route_alloc());
    NlAddrPtr dst = makeAddr(destination, prefix);
    // The next hop is a raw pointer until rtnl_route_add_nexthop, so every early return before
    // that must free it by hand.
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    if (!route || !dst || !nh) {
        if (nh) rtnl_route_nh_free(nh);
        errno = ENOMEM;
        return nullptr;
    }
    rtnl_route_set_family(route.get(), AF_INET);
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    // The protocol mark and the metric make the route distinct from an otherwise identical route
    // added by someone else. Delete rebuilds this same object, so it only matches the route that
    // add created.
    rtnl_route_set_protocol(route.get(), kTunnelRouteProtocol);
    rtnl_route_set_priority(route.get(), systemRouteMetric(ifIndex));
    // A route with no gateway reaches its destination directly on the link.
    rtnl_route_set_scope(route.get(), nextHop != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
    if (int e = rtnl_route_set_dst(route.get(), dst.get()); e < 0) {
        rtnl_route_nh_free(nh);
        errno = nlErrno(e);
        return nullptr;
    }
    rtnl_route_nh_set_ifindex(nh, static_cast<int>(ifIndex));
    if (nextHop != 0) {
        NlAddrPtr gw = makeAddr(nextHop, 32);
        // makeAddr has already set errno to ENOMEM.
        if (!gw) {
            rtnl_route_nh_free(nh);
            return nullptr;
        }
        rtnl_route_nh_set_gateway(nh, gw.get());
    }
    rtnl_route_add_nexthop(route.get(), nh);  // the route owns nh from here
    return route;
}

}  // namespace

int readSystemRoutes(std::vector<SystemRoute>& out) {
    // Cleared first, so the vector never holds partial data after a failure.
    out.clear();
    NlSockPtr sock = connectRoute();
    if (!sock) return failWith(errno);
    nl_cache* raw = nullptr;
    if (int e = rtnl_route_alloc_cache(sock.get(), AF_INET, 0, &raw); e < 0) {
        return failWith(nlErrno(e));
    }
    NlCachePtr cache(raw);
    try {
        for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
            auto* r = reinterpret_cast<rtnl_route*>(o);
            if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) {
                continue;
            }
            SystemRoute route;
            const nl_addr* dst = rtnl_route_get_dst(r);
            route.destination = addrValue(dst);
            route.mask = maskFromPrefix(dst ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0);
            // Only the first next hop is read. A route without next hops keeps SystemRoute's
            // default nextHop and ifIndex.
            if (rtnl_route_get_nnexthops(r) > 0) {
                rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
                route.nextHop = addrValue(rtnl_route_nh_get_gateway(nh));
                const int index = rtnl_route_nh_get_ifindex(nh);
                route.ifIndex = index > 0 ? static_cast<uint32_t>(index) : 0;
            }
            route.metric = rtnl_route_get_priority(r);
            // isListedRoute drops broadcast and multicast destinations.
            if (isListedRoute(route)) out.push_back(route);
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return failWith(ENOMEM);
    }
    return kIpHelperOk;
}

// Delegates to the object returned by systemIpHelper(), which does the lookup.
bool findSystemRoute(uint32_t address, SystemRoute& out) { return systemIpHelper().findSystemRoute(address, out); }

bool findExactSystemRoute(uint32_t destination, uint32_t mask, SystemRoute& out) {
    return systemIpHelper().findExactSystemRoute(destination, mask, out);
}

uint32_t getInterfaceMetric(uint32_t) { return 0; }

// getInterfaceMetric always returns 0 here, so every route this code makes gets metric 1.
uint32_t systemRouteMetric(uint32_t ifIndex) {
    const uint32_t metric = getInterfaceMetric(ifIndex);
    return metric != 0 ? metric : 1;
}

int addSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) {
    RoutePtr route = makeRouteObject(destination, mask, nextHop, ifIndex);
    if (!route) return kIpHelperFailed;
    // NLM_F_EXCL makes a second add of the same route fail with EEXIST, which is returned as 3.
    return sendChange([&](nl_sock* sock) { return rtnl_route_add(sock, route.get(), NLM_F_EXCL); });
}

int deleteSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) {
    RoutePtr route = makeRouteObject(destination, mask, nextHop, ifIndex);
    if (!route) return kIpHelperFailed;
    return sendChange([&](nl_sock* sock) { return rtnl_route_delete(sock, route.get(), 0); });
}

namespace {

// Deletes every IPv4 route of the main table that carries the tunnel's
// protocol and that `stale` picks. 0 or 3 with errno set.
template <class Pick>
int deleteMarkedRoutes(nl_sock* sock, Pick stale) {
    nl_cache* raw = nullptr;
    // The cache is a snapshot of the table taken now. Deleting from the kernel inside the loop
    // does not change what the loop walks.
    if (int e = rtnl_route_alloc_cache(sock, AF_INET, 0, &raw); e < 0) return failWith(nlErrno(e));
    NlCachePtr cache(raw);
    for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
        auto* r = reinterpret_cast<rtnl_route*>(o);
        if (rtnl_route_get_protocol(r) != kTunnelRouteProtocol || rtnl_route_get_table(r) != RT_TABLE_MAIN) {
            continue;
        }
        const nl_addr* dst = rtnl_route_get_dst(r);
        const int prefix = dst ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
        int index = 0;
        // A route with no next hop is offered to `stale` with interface 0.
        if (rtnl_route_get_nnexthops(r) > 0) index = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, 0));
        if (!stale(addrValue(dst), prefix, index > 0 ? static_cast<uint32_t>(index) : 0u)) continue;
        // A route that is already gone counts as deleted.
        if (int e = rtnl_route_delete(sock, r, 0); e < 0 && e != -NLE_OBJ_NOTFOUND) {
            return failWith(nlErrno(e));
        }
    }
    return kIpHelperOk;
}

}  // namespace

// Order matters: a missing interface returns 6 before anything is touched. Then the marked routes
// through the interface are removed, and then all of its IPv4 addresses, leased or not.
int clearAdapterState(uint32_t ifIndex) {
    NlSockPtr sock = connectRoute();
    if (!sock) return failWith(errno);
    if (int r = checkLink(sock.get(), ifIndex); r != kIpHelperOk) return r;
    // Marked routes that leave by other interfaces are kept, even when their destination matches.
    if (int r = deleteMarkedRoutes(sock.get(), [&](uint32_t, int, uint32_t index) { return index == ifIndex; });
        r != kIpHelperOk) {
        return r;
    }
    return removeAddresses(sock.get(), ifIndex, false);
}

// Matches /32 routes to `destination` on any interface, but only those carrying the tunnel's mark;
// finding none still returns 0.
int deleteStaleHostRoutes(uint32_t destination) {
    NlSockPtr sock = connectRoute();
    if (!sock) return failWith(errno);
    return deleteMarkedRoutes(sock.get(),
                              [&](uint32_t dst, int prefix, uint32_t) { return prefix == 32 && dst == destination; });
}

int readAdapterAddresses(std::vector<AdapterAddress>& out) {
    out.clear();
    NlSockPtr sock = connectRoute();
    if (!sock) return failWith(errno);
    std::vector<KernelAddress> all;
    try {
        if (int r = dumpAddresses(sock.get(), all); r != kIpHelperOk) return r;
        out.reserve(all.size());
        for (const KernelAddress& a : all) {
            // primary is 1 unless the kernel flags the address as secondary. A second address in
            // the same network reads 0.
            out.push_back({a.address, maskFromPrefix(a.prefix), a.ifIndex,
                           static_cast<uint8_t>((a.flags & IFA_F_SECONDARY) == 0 ? 1 : 0)});
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return failWith(ENOMEM);
    }
    return kIpHelperOk;
}

// The first kernel entry matching both interface and address wins. Its prefix is kept so that
// deleteAdapterAddress can name the exact address.
int findAddressContext(uint32_t ifIndex, uint32_t address, AddressContext& out) {
    NlSockPtr sock = connectRoute();
    if (!sock) return failWith(errno);
    std::vector<KernelAddress> all;
    try {
        if (int r = dumpAddresses(sock.get(), all); r != kIpHelperOk) return r;
    } catch (const std::bad_alloc&) {
        return failWith(ENOMEM);
    }
    for (const KernelAddress& a : all) {
        if (a.ifIndex == ifIndex && a.address == address) {
            out = {a.ifIndex, a.address, static_cast<uint8_t>(a.prefix)};
            return kIpHelperOk;
        }
    }
    return kIpHelperNotFound;
}

int addAdapterAddress(uint32_t ifIndex, uint32_t address, uint32_t mask) {
    const int prefix = prefixLength(mask);
    // Returns EINVAL itself, not 3, since this call reports bare errno values.
    if (prefix < 0) return errno = EINVAL;
    NlSockPtr sock = connectRoute();
    if (!sock) return errno;
    // leaseSeconds 0 gives a permanent address that lease cleanup leaves alone.
    return addAddress(sock.get(), ifIndex, address, prefix, 0);
}

int deleteAdapterAddress(const AddressContext& context) {
    // prefixLength is unsigned, so only the upper bound needs checking.
    if (context.ifIndex == 0 || context.ifIndex > INT_MAX || context.prefixLength > 32) {
        return errno = EINVAL;
    }
    NlSockPtr sock = connectRoute();
    if (!sock) return errno;
    return deleteAddress(sock.get(), context.ifIndex, context.address, context.prefixLength);
}

int deleteArpEntry(uint32_t ifIndex, uint32_t address) {
    if (ifIndex == 0 || ifIndex > INT_MAX) {
        errno = EINVAL;
        return kIpHelperFailed;
    }
    NeighPtr neigh(rtnl_neigh_alloc());
    NlAddrPtr dst = makeAddr(address, 32);
    if (!neigh || !dst) {
        errno = ENOMEM;
        return kIpHelperFailed;
    }
    rtnl_neigh_set_family(neigh.get(), AF_INET);
    rtnl_neigh_set_ifindex(neigh.get(), static_cast<int>(ifIndex));
    if (int e = rtnl_neigh_set_dst(neigh.get(), dst.get()); e < 0) {
        errno = nlErrno(e);
        return kIpHelperFailed;
    }
    // Deleting an entry that no longer exists fails in the kernel and returns 3.
    return sendChange([&](nl_sock* sock) { return rtnl_neigh_delete(sock, neigh.get(), 0); });
}

int getLinkMtu(uint32_t ifIndex, uint32_t& mtu) {
    if (ifIndex == 0 || ifIndex > INT_MAX) return kIpHelperNotFound;
    NlSockPtr sock = connectRoute();
    if (!sock) return failWith(errno);
    rtnl_link* raw = nullptr;
    const int e = rtnl_link_get_kernel(sock.get(), static_cast<int>(ifIndex), nullptr, &raw);
    LinkPtr link(raw);
    if (e == -NLE_OBJ_NOTFOUND || e == -NLE_NODEV) return kIpHelperNotFound;
    if (e < 0) return failWith(nlErrno(e));
    // `mtu` is written only on success.
    mtu = rtnl_link_get_mtu(link.get());
    return kIpHelperOk;
}

int setLinkMtu(uint32_t ifIndex, uint32_t mtu) {
    NlSockPtr sock = connectRoute();
    if (!sock) return failWith(errno);
    // Returns 6 before sending anything when the interface is missing; a value the kernel refuses,
    // such as 20, comes back as 3.
    if (int r = checkLink(sock.get(), ifIndex); r != kIpHelperOk) return r;
    LinkPtr change(rtnl_link_alloc());
    if (!change) return failWith(ENOMEM);
    rtnl_link_set_ifindex(change.get(), static_cast<int>(ifIndex));
    rtnl_link_set_mtu(change.get(), mtu);
    // RTM_NEWLINK naming the interface by index alone changes only what
    // the request carries.
    if (int e = rtnl_link_change(sock.get(), change.get(), change.get(), 0); e < 0) return failWith(nlErrno(e));
    return kIpHelperOk;
}

int renewOrReleaseDhcp(uint32_t ifIndex, bool release) {
    DhcpClient& client = systemDhcpClient();
    // Result codes and errno come straight from the DHCP client.
    return release ? client.release(ifIndex) : client.renew(ifIndex);
}

}  // namespace vantrel::platform
