/*
 * Implements FakeIpHelper. Every method takes the one mutex, so the setters a test calls and the
 * IpHelper operations under test always see one consistent state. Routes live in routes_, and
 * marked_ holds copies of those added through addSystemRoute or addMarkedRoute; clearAdapterState
 * and deleteStaleHostRoutes remove only routes found in marked_, so routes given with setRoutes
 * survive them. Each address carries a leased flag, which decides what a DHCP release drops. A
 * non-zero routeError_ or addressError_ makes the matching operations fail before they change
 * anything, until a test sets it back to 0.
 */
#include "platform/testing/fake_ip_helper.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

namespace vantrel::platform::testing {

namespace {

// Sets errno and returns kIpHelperFailed, so a caller sees both the generic failure and its
// reason.
int failed(int err) {
    errno = err;
    return kIpHelperFailed;
}

}  // namespace

// Replaces the whole list but leaves marked_ as it is; the removal loops below erase from routes_
// only what they find there, so marked copies with no match do no harm.
void FakeIpHelper::setRoutes(std::vector<SystemRoute> routes) {
    std::lock_guard lock(mu_);
    routes_ = std::move(routes);
}

// Stored in both lists, so the route counts as one the tunnel added and the cleanup operations may
// remove it.
void FakeIpHelper::addMarkedRoute(const SystemRoute& route) {
    std::lock_guard lock(mu_);
    routes_.push_back(route);
    marked_.push_back(route);
}

std::vector<SystemRoute> FakeIpHelper::routes() const {
    std::lock_guard lock(mu_);
    return routes_;
}

void FakeIpHelper::setInterfaces(std::vector<uint32_t> ifIndexes) {
    std::lock_guard lock(mu_);
    interfaces_ = std::move(ifIndexes);
}

void FakeIpHelper::addAddress(const AdapterAddress& address, bool leased) {
    std::lock_guard lock(mu_);
    addresses_.push_back({address, leased});
}

std::vector<AdapterAddress> FakeIpHelper::addresses() const {
    std::lock_guard lock(mu_);
    std::vector<AdapterAddress> out;
    for (const Address& a : addresses_) out.push_back(a.address);
    return out;
}

void FakeIpHelper::setMtu(uint32_t ifIndex, uint32_t mtu) {
    std::lock_guard lock(mu_);
    mtus_[ifIndex] = mtu;
}

// Only interfaces given to setMtu have an MTU; any other answers kIpHelperNotFound and leaves
// `mtu` unchanged.
int FakeIpHelper::getLinkMtu(uint32_t ifIndex, uint32_t& mtu) {
    std::lock_guard lock(mu_);
    const auto it = mtus_.find(ifIndex);
    if (it == mtus_.end()) return kIpHelperNotFound;
    mtu = it->second;
    return kIpHelperOk;
}

// Refuses an interface that was never set instead of creating an entry, so only the test decides
// which interfaces have an MTU.
int FakeIpHelper::setLinkMtu(uint32_t ifIndex, uint32_t mtu) {
    std::lock_guard lock(mu_);
    const auto it = mtus_.find(ifIndex);
    if (it == mtus_.end()) return kIpHelperNotFound;
    it->second = mtu;
    return kIpHelperOk;
}

void FakeIpHelper::addNeighbour(Neighbour n) {
    std::lock_guard lock(mu_);
    neighbours_.push_back(n);
}

std::vector<FakeIpHelper::Neighbour> FakeIpHelper::neighbours() const {
    std::lock_guard lock(mu_);
    return neighbours_;
}

void FakeIpHelper::setRouteError(int err) {
    std::lock_guard lock(mu_);
    routeError_ = err;
}

void FakeIpHelper::setAddressError(int err) {
    std::lock_guard lock(mu_);
    addressError_ = err;
}

void FakeIpHelper::onRenew(std::function<int(uint32_t)> renew) {
    std::lock_guard lock(mu_);
    renew_ = std::move(renew);
}

int FakeIpHelper::renewCount() const {
    std::lock_guard lock(mu_);
    return renewCount_;
}

int FakeIpHelper::releaseCount() const {
    std::lock_guard lock(mu_);
    return releaseCount_;
}

int FakeIpHelper::readSystemRoutes(std::vector<SystemRoute>& out) {
    std::lock_guard lock(mu_);
    // Cleared before the error check, so a failing read hands back an empty list rather than the
    // caller's old contents.
    out.clear();
    if (routeError_ != 0) return failed(routeError_);
    std::copy_if(routes_.begin(), routes_.end(), std::back_inserter(out), isListedRoute);
    return kIpHelperOk;
}

int FakeIpHelper::addSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) {
    std::lock_guard lock(mu_);
    if (routeError_ != 0) return failed(routeError_);
    if (prefixLength(mask) < 0 || (destination & ~mask) != 0) return failed(EINVAL);
    const uint32_t metric = systemRouteMetric(ifIndex);
    // A route counts as a duplicate when destination, mask and metric match, whatever its next hop
    // or interface; such an add fails with EEXIST.
    for (const SystemRoute& r : routes_) {
        if (r.destination == destination && r.mask == mask && r.metric == metric) {
            return failed(EEXIST);
        }
    }
    routes_.push_back({destination, mask, nextHop, ifIndex, metric});
    marked_.push_back(routes_.back());
    return kIpHelperOk;
}

int FakeIpHelper::deleteSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) {
    std::lock_guard lock(mu_);
    if (routeError_ != 0) return failed(routeError_);
    // The delete must match all five fields, including the metric derived from ifIndex; any
    // difference fails with ESRCH.
    const SystemRoute wanted{destination, mask, nextHop, ifIndex, systemRouteMetric(ifIndex)};
    const auto it = std::find(routes_.begin(), routes_.end(), wanted);
    if (it == routes_.end()) return failed(ESRCH);
    routes_.erase(it);
    // The marked copy goes too, so marked_ never names a route this call removed.
    if (const auto m = std::find(marked_.begin(), marked_.end(), wanted); m != marked_.end()) marked_.erase(m);
    return kIpHelperOk;
}

int FakeIpHelper::readAdapterAddresses(std::vector<AdapterAddress>& out) {
    std::lock_guard lock(mu_);
    out.clear();
    if (addressError_ != 0) return failed(addressError_);
    for (const Address& a : addresses_) out.push_back(a.address);
    return kIpHelperOk;
}

int FakeIpHelper::findAddressContext(uint32_t ifIndex, uint32_t address, AddressContext& out) {
    std::lock_guard lock(mu_);
    if (addressError_ != 0) return failed(addressError_);
    for (const Address& a : addresses_) {
        if (a.address.ifIndex == ifIndex && a.address.address == address) {
            // The context carries the prefix length of the stored mask; an address that is not
            // found answers kIpHelperNotFound without setting errno.
            out = {ifIndex, address, static_cast<uint8_t>(prefixLength(a.address.mask))};
            return kIpHelperOk;
        }
    }
    return kIpHelperNotFound;
}

int FakeIpHelper::addAdapterAddress(uint32_t ifIndex, uint32_t address, uint32_t mask) {
    std::lock_guard lock(mu_);
    // Address add and delete return the errno value itself (also stored in errno) instead of
    // kIpHelperFailed; 0 means success.
    if (addressError_ != 0) return errno = addressError_;
    if (prefixLength(mask) < 0) return errno = EINVAL;
    bool primary = true;
    for (const Address& a : addresses_) {
        if (a.address.ifIndex != ifIndex) continue;
        // The same address on the same interface fails with EEXIST even when the mask differs.
        if (a.address.address == address) return errno = EEXIST;
        if ((a.address.address & a.address.mask) == (address & mask)) primary = false;
    }
    // Never leased, so a DHCP release leaves addresses added this way.
    addresses_.push_back({{address, mask, ifIndex, static_cast<uint8_t>(primary ? 1 : 0)}, false});
    return 0;
}

int FakeIpHelper::deleteAdapterAddress(const AddressContext& context) {
    std::lock_guard lock(mu_);
    if (addressError_ != 0) return errno = addressError_;
    // Matches on interface and address only; the prefix length in the context plays no part.
    const auto it = std::find_if(addresses_.begin(), addresses_.end(), [&](const Address& a) {
        return a.address.ifIndex == context.ifIndex && a.address.address == context.address;
    });
    if (it == addresses_.end()) return errno = EADDRNOTAVAIL;
    addresses_.erase(it);
    return 0;
}

int FakeIpHelper::deleteArpEntry(uint32_t ifIndex, uint32_t address) {
    std::lock_guard lock(mu_);
    // Removes the first equal entry only, so duplicates need one delete each; neither error
    // setting affects it.
    const auto it = std::find(neighbours_.begin(), neighbours_.end(), Neighbour{ifIndex, address});
    if (it == neighbours_.end()) return failed(ESRCH);
    neighbours_.erase(it);
    return kIpHelperOk;
}

int FakeIpHelper::renewOrReleaseDhcp(uint32_t ifIndex, bool release) {
    std::function<int(uint32_t)> renew;
    {
        std::lock_guard lock(mu_);
        // An unknown interface answers kIpHelperNotFound before the address error is even checked.
        if (std::find(interfaces_.begin(), interfaces_.end(), ifIndex) == interfaces_.end()) {
            return kIpHelperNotFound;
        }
        if (addressError_ != 0) return failed(addressError_);
        if (release) {
            ++releaseCount_;
            // A release drops only leased addresses on this interface.
            std::erase_if(addresses_, [&](const Address& a) { return a.leased && a.address.ifIndex == ifIndex; });
            return kIpHelperOk;
        }
        ++renewCount_;
        // The callback is copied under the lock and called after it is released, so it may call
        // back into the fake, for example addAddress, without deadlocking.
        renew = renew_;
    }
    return renew ? renew(ifIndex) : kIpHelperOk;
}

int FakeIpHelper::clearAdapterState(uint32_t ifIndex) {
    std::lock_guard lock(mu_);
    // Removes this interface's marked routes and all its addresses, leased or not; only the route
    // error is checked.
    if (std::find(interfaces_.begin(), interfaces_.end(), ifIndex) == interfaces_.end()) {
        return kIpHelperNotFound;
    }
    if (routeError_ != 0) return failed(routeError_);
    for (auto m = marked_.begin(); m != marked_.end();) {
        if (m->ifIndex != ifIndex) {
            ++m;
            continue;
        }
        if (const auto it = std::find(routes_.begin(), routes_.end(), *m); it != routes_.end()) routes_.erase(it);
        // erase returns the next element, so the iterator advances by hand only when the entry
        // stays.
        m = marked_.erase(m);
    }
    std::erase_if(addresses_, [&](const Address& a) { return a.address.ifIndex == ifIndex; });
    return kIpHelperOk;
}

int FakeIpHelper::deleteStaleHostRoutes(uint32_t destination) {
    std::lock_guard lock(mu_);
    if (routeError_ != 0) return failed(routeError_);
    for (auto m = marked_.begin(); m != marked_.end();) {
        // Only marked host routes (all-ones mask) to this destination go, on any interface.
        if (m->destination != destination || m->mask != 0xFFFFFFFFu) {
            ++m;
            continue;
        }
        if (const auto it = std::find(routes_.begin(), routes_.end(), *m); it != routes_.end()) routes_.erase(it);
        m = marked_.erase(m);
    }
    return kIpHelperOk;
}

}  // namespace vantrel::platform::testing
