#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ip_helper.h"

namespace vantrel::platform::testing {

// In-memory routes, addresses and neighbour entries for tests of the users of
// IpHelper. Routes behave as the system's: adding an existing one fails, and
// a delete must name the route exactly (metric included). Safe from any thread.
class FakeIpHelper final : public IpHelper {
public:
    struct Neighbour {
        uint32_t ifIndex = 0;
        uint32_t address = 0;
        bool operator==(const Neighbour&) const = default;
    };
    struct Address {
        AdapterAddress address;
        bool leased = false;  // given by a lease: a release removes it
    };

    // --- Set-up and observation --------------------------------------------
    // Routes of others: clearAdapterState and deleteStaleHostRoutes leave them.
    void setRoutes(std::vector<SystemRoute> routes);
    // A route as the tunnel adds it (marked with its protocol), for an
    // earlier run's leftovers.
    void addMarkedRoute(const SystemRoute& route);
    std::vector<SystemRoute> routes() const;
    void setInterfaces(std::vector<uint32_t> ifIndexes);  // known to renewOrReleaseDhcp
    void addAddress(const AdapterAddress& address, bool leased);
    std::vector<AdapterAddress> addresses() const;
    // An interface's MTU; getLinkMtu answers 6 for one never set.
    void setMtu(uint32_t ifIndex, uint32_t mtu);
    void addNeighbour(Neighbour n);
    std::vector<Neighbour> neighbours() const;
    // The next operations of each kind fail with 3 (or the errno value where
    // the operation answers one) and errno `err`; 0 heals.
    void setRouteError(int err);
    void setAddressError(int err);
    // What a renewal does on an interface known to setInterfaces; by default
    // nothing, answering 0. Runs without the fake's lock held.
    void onRenew(std::function<int(uint32_t ifIndex)> renew);
    int renewCount() const;
    int releaseCount() const;

    // --- IpHelper ---------------------------------------------------------
    int readSystemRoutes(std::vector<SystemRoute>& out) override;
    int addSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) override;
    int deleteSystemRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t ifIndex) override;
    int readAdapterAddresses(std::vector<AdapterAddress>& out) override;
    int findAddressContext(uint32_t ifIndex, uint32_t address, AddressContext& out) override;
    int addAdapterAddress(uint32_t ifIndex, uint32_t address, uint32_t mask) override;
    int deleteAdapterAddress(const AddressContext& context) override;
    int deleteArpEntry(uint32_t ifIndex, uint32_t address) override;
    int renewOrReleaseDhcp(uint32_t ifIndex, bool release) override;
    int clearAdapterState(uint32_t ifIndex) override;
    int deleteStaleHostRoutes(uint32_t destination) override;
    int getLinkMtu(uint32_t ifIndex, uint32_t& mtu) override;
    int setLinkMtu(uint32_t ifIndex, uint32_t mtu) override;
    bool appliesNameServers() const override { return true; }

private:
    mutable std::mutex mu_;  // guards everything below; leaf lock
    std::vector<SystemRoute> routes_;
    std::vector<SystemRoute> marked_;  // those of routes_ the tunnel added
    std::vector<Address> addresses_;
    std::vector<Neighbour> neighbours_;
    std::vector<uint32_t> interfaces_;
    std::map<uint32_t, uint32_t> mtus_;  // by interface index
    int routeError_ = 0;
    int addressError_ = 0;
    std::function<int(uint32_t)> renew_;
    int renewCount_ = 0;
    int releaseCount_ = 0;
};

}  // namespace vantrel::platform::testing
