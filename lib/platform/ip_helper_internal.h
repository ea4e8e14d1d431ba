#pragma once

// rtnetlink and fd plumbing shared by the address, route, lease and adapter
// code of this library. Not for other libraries.

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/route.h>

#include <cstdint>
#include <memory>

#include "utils/c_deleter.h"
#include "utils/unique_fd.h"

namespace vantrel::platform::internal {

using utils::CDeleter;
using utils::UniqueFd;

using NlSockPtr = std::unique_ptr<nl_sock, CDeleter<nl_socket_free>>;
using NlCachePtr = std::unique_ptr<nl_cache, CDeleter<nl_cache_free>>;
using NlAddrPtr = std::unique_ptr<nl_addr, CDeleter<nl_addr_put>>;
using RouteAddrPtr = std::unique_ptr<rtnl_addr, CDeleter<rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, CDeleter<rtnl_route_put>>;
using NeighPtr = std::unique_ptr<rtnl_neigh, CDeleter<rtnl_neigh_put>>;
using LinkPtr = std::unique_ptr<rtnl_link, CDeleter<rtnl_link_put>>;

// The errno value closest to a libnl error (negative NLE_* code).
int nlErrno(int nlError);

// A NETLINK_ROUTE socket in the calling thread's network namespace. On
// failure null, with errno set.
NlSockPtr connectRoute();

// An IPv4 address object; null with errno ENOMEM on failure.
NlAddrPtr makeAddr(uint32_t address, int prefix);

// The first four bytes of an IPv4 address object, or 0.
uint32_t addrValue(const nl_addr* addr);

// Whether an interface with that index exists. 0 yes, kIpHelperNotFound (6)
// no, kIpHelperFailed (3) failure.
int checkLink(nl_sock* sock, uint32_t ifIndex);

// Removes the IPv4 addresses of the interface that carry a limited
// lifetime (those given by a lease). 0 or kIpHelperFailed (3) with errno
// set.
int removeLeaseAddresses(nl_sock* sock, uint32_t ifIndex);

// Adds address/prefix to the interface; `leaseSeconds` 0 makes it
// permanent, else it expires after that many seconds. 0 or an errno value.
int addAddress(nl_sock* sock, uint32_t ifIndex, uint32_t address, int prefix, uint32_t leaseSeconds);

// Removes address/prefix from the interface. 0 or an errno value.
int deleteAddress(nl_sock* sock, uint32_t ifIndex, uint32_t address, int prefix);

}  // namespace vantrel::platform::internal
