#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ip_helper.h"
#include "vpnapi/vvpn_api.h"
#include "vpncore/dhcp_server.h"
#include "vpncore/ip_config.h"

namespace vantrel::vpncore {

// How long a first address may take to appear on the adapter: `rounds`
// times `interval` (30 s by default). The wait ends as soon as the address
// appears; the lease is forced when the station has not asked within the
// first interval (at once where the system runs no DHCP client of its own),
// and the abort flag is looked at every interval.
struct AddressWait {
    int rounds = 300;
    std::chrono::milliseconds interval{100};
};

// The adapter's addresses, reference counted so that several users of one
// address share it. The first goes on through the DHCP responder (cable in,
// the station asks for its lease); further ones, in multiple-address mode,
// directly. Addresses and masks in network byte order. Operations run on
// session threads; every one holds the list's lock (a first address holds
// it for the whole wait).
class IfaceIpList {
public:
    struct Entry {
        uint32_t mask = 0;
        uint32_t refCount = 0;
        bool primary = false;  // the first address, given through DHCP
        bool operator==(const Entry&) const = default;
    };

    // `driver`, `dhcp` and `ipHelper` must outlive the list; the adapter's
    // interface index is the driver's.
    IfaceIpList(vpnapi::VVpnApi& driver, DhcpServer& dhcp, platform::IpHelper& ipHelper = platform::systemIpHelper(),
                AddressWait wait = {});
    // Waits for a lease renewal still running.
    virtual ~IfaceIpList();
    IfaceIpList(const IfaceIpList&) = delete;
    IfaceIpList& operator=(const IfaceIpList&) = delete;

    virtual bool cableUp();
    // Releases the adapter's lease, then pulls the cable.
    virtual bool cableDown();
    // The first address, through the DHCP responder. `abort` (may be null)
    // ends the wait early when it becomes true.
    virtual bool setStaticIp(const IpConfig& config, const std::atomic<bool>* abort);
    virtual bool addAddress(uint32_t address, uint32_t mask);
    virtual bool deleteAddress(uint32_t address);

    // One more reference to config's address (added when new).
    bool add(const IpConfig& config, const std::atomic<bool>* abort);
    // One reference less; the address leaves the adapter with the last.
    bool release(uint32_t address);
    // The adapter's own address; turns multiple-address mode on.
    bool setPrimary(uint32_t address, uint32_t mask, const std::atomic<bool>* abort);
    // Turns multiple-address mode off and releases the first address.
    bool releasePrimary();

    // Whether `address` is still on the adapter; true when the system's
    // addresses cannot be read.
    bool onAdapter(uint32_t address) const;

    bool empty() const;
    std::map<uint32_t, Entry> entries() const;

private:
    void startRenewal();

    vpnapi::VVpnApi& driver_;
    DhcpServer& dhcp_;
    platform::IpHelper& ipHelper_;
    const AddressWait wait_;

    // Guards everything below; re-entrant because release and setPrimary
    // call back into the list. Taken after the packet core's list lock.
    mutable std::recursive_mutex mu_;
    bool multipleAddresses_ = false;
    std::map<uint32_t, Entry> addresses_;
    std::jthread renewal_;  // the last forced lease renewal; joined before the next
};

}  // namespace vantrel::vpncore
