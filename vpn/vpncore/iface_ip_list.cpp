/*
 * Keeps the VPN adapter's addresses in a map from address to a reference-counted Entry, guarded by
 * a recursive mutex that every public operation takes. The first address goes on through the DHCP
 * responder: setStaticIp configures it, plugs the cable and waits until the system lists the
 * address on the adapter. If the station has not asked for a lease by then, a renewal is forced on
 * its own thread. Further addresses are allowed only in multiple-address mode, which setPrimary
 * turns on, and go straight through the IP helper. release removes an address with its last
 * reference, by releasing the lease and pulling the cable for the primary or by a direct delete
 * otherwise; a failed removal restores the count.
 */
#include "vpncore/iface_ip_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "utils/error_text.h"
#include "utils/thread_name.h"
#include "vpncore/internal/ip_args.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {

IfaceIpList::IfaceIpList(vpnapi::VVpnApi& driver, DhcpServer& dhcp, platform::IpHelper& ipHelper, AddressWait wait)
    : driver_(driver), dhcp_(dhcp), ipHelper_(ipHelper), wait_(wait) {}

IfaceIpList::~IfaceIpList() {
    if (renewal_.joinable()) renewal_.join();
}

bool IfaceIpList::cableUp() {
    std::lock_guard lock(mu_);
    // A zero return from the driver counts as success; 1 plugs the cable in.
    return driver_.set_cable_status(1) == 0;
}

bool IfaceIpList::cableDown() {
    std::lock_guard lock(mu_);
    // The `true` argument asks for the lease to be released. A failure is only logged, and the
    // cable still goes down; the result reflects only the cable status.
    if (ipHelper_.renewOrReleaseDhcp(driver_.ifIndex(), true) != platform::kIpHelperOk) {
        pxfcommon::log("DHCP RELEASE failed on VPN adapter: %s", utils::systemErrorText());
    }
    return driver_.set_cable_status(0) == 0;
}

// A previous renewal thread is joined first, and the new thread uses the interface index read now.
// If the thread cannot start, the error is swallowed; setStaticIp still marks the renewal as
// started, so that wait will not try again.
void IfaceIpList::startRenewal() {
    if (renewal_.joinable()) renewal_.join();
    try {
        renewal_ = utils::startNamedThread(
            "vpncore::Renew", [this, ifIndex = driver_.ifIndex()] { ipHelper_.renewOrReleaseDhcp(ifIndex, false); });
    } catch (const std::system_error&) {
        // No renewal this time; the wait goes on without it.
    }
}

bool IfaceIpList::setStaticIp(const IpConfig& config, const std::atomic<bool>* abort) {
    using Clock = std::chrono::steady_clock;
    std::lock_guard lock(mu_);
    // Configuring first resets the answer counter and makes sure any request the station sends
    // once the cable is in gets this configuration.
    dhcp_.configure(config);
    if (!cableUp()) return false;
    // Opened before the first look, so that an address that comes in
    // between still ends the wait.
    const std::unique_ptr<platform::AddressWatch> watch = ipHelper_.watchAddresses();
    const auto start = Clock::now();
    // With the default AddressWait, 300 rounds of 100 ms give a 30-second deadline.
    const auto deadline = start + wait_.rounds * wait_.interval;
    // The station may ask by itself within the first interval, where the
    // system has a DHCP client that does.
    auto nextRenewalCheck = ipHelper_.systemAsksForLeases() ? start + wait_.interval : start;
    bool renewalStarted = false;
    std::vector<platform::AdapterAddress> present;
    for (;;) {
        // A failed read of the system's addresses is not an error; the loop just waits and looks
        // again. A match needs this adapter's index, the address and the mask.
        if (ipHelper_.readAdapterAddresses(present) == platform::kIpHelperOk) {
            for (const platform::AdapterAddress& a : present) {
                if (a.ifIndex == driver_.ifIndex() && a.address == config.address && a.mask == config.mask) {
                    // The lease's name servers follow its address: the
                    // renewal ends right after putting them on.
                    if (renewal_.joinable()) renewal_.join();
                    return true;
                }
            }
        }
        if (abort && abort->load()) break;
        auto now = Clock::now();
        // The renewal is forced only when the station has not asked.
        if (!renewalStarted && now >= nextRenewalCheck) {
            // Once the station has been answered, the check only moves on by one interval, so no
            // renewal is forced while requests keep coming.
            if (dhcp_.answeredRequests() == 0) {
                pxfcommon::log("Forcing DHCP RENEW on VPN adapter");
                startRenewal();
                renewalStarted = true;
            } else {
                nextRenewalCheck = now + wait_.interval;
            }
        }
        if (now >= deadline) break;
        // An address change ends the wait at once; the interval bounds it so
        // that the abort flag and the renewal are looked at in time.
        auto until = std::min(deadline, now + wait_.interval);
        if (!renewalStarted) until = std::min(until, nextRenewalCheck);
        watch->wait(std::chrono::ceil<std::chrono::milliseconds>(until - now));
    }
    // A renewal still asking could put the address on after the release.
    if (renewal_.joinable()) renewal_.join();
    // On timeout or abort, the lease is released and the cable pulled. The DHCP server keeps the
    // configuration it was given.
    cableDown();
    return false;
}

bool IfaceIpList::addAddress(uint32_t address, uint32_t mask) {
    std::lock_guard lock(mu_);
    const int err = ipHelper_.addAdapterAddress(driver_.ifIndex(), address, mask);
    if (err != 0) {
        // The IP helper's error code is passed to the caller through errno.
        errno = err;
        return false;
    }
    return true;
}

bool IfaceIpList::deleteAddress(uint32_t address) {
    std::lock_guard lock(mu_);
    platform::AddressContext context;
    // An address with no context on this adapter counts as a failed delete.
    if (ipHelper_.findAddressContext(driver_.ifIndex(), address, context) != platform::kIpHelperOk) {
        return false;
    }
    return ipHelper_.deleteAdapterAddress(context) == 0;
}

bool IfaceIpList::add(const IpConfig& config, const std::atomic<bool>* abort) {
    std::lock_guard lock(mu_);
    // The same address with the same mask only gains a reference; a different mask is refused, and
    // the existing entry is left untouched.
    if (const auto it = addresses_.find(config.address); it != addresses_.end()) {
        if (it->second.mask != config.mask) {
            pxfcommon::logFailure(0, 0,
                                  "Unable to add IP %d.%d.%d.%d/%d.%d.%d.%d on VPN adapter: the same "
                                  "address with mask %d.%d.%d.%d already exists",
                                  VPNCORE_IP_ARGS(config.address), VPNCORE_IP_ARGS(config.mask),
                                  VPNCORE_IP_ARGS(it->second.mask));
            return false;
        }
        ++it->second.refCount;
        pxfcommon::log("Refcount for IP address %d.%d.%d.%d/%d.%d.%d.%d incremented to %d",
                       VPNCORE_IP_ARGS(config.address), VPNCORE_IP_ARGS(config.mask),
                       static_cast<int>(it->second.refCount));
        return true;
    }
    const bool first = addresses_.empty();
    if (!first && !multipleAddresses_) {
        pxfcommon::logFailure(0, 0,
                              "Unable to add IP %d.%d.%d.%d/%d.%d.%d.%d on VPN adapter: primary IP is "
                              "already set and multiple IPs are not allowed",
                              VPNCORE_IP_ARGS(config.address), VPNCORE_IP_ARGS(config.mask));
        return false;
    }
    // The entry is recorded only after the address is actually on the adapter. setStaticIp relocks
    // the recursive mutex this thread already holds.
    if (!(first ? setStaticIp(config, abort) : addAddress(config.address, config.mask))) return false;
    addresses_[config.address] = Entry{config.mask, 1, first};
    if (first && config.dns1 != 0 && !ipHelper_.appliesNameServers()) {
        // The flag is static, so the warning appears at most once per process, across all lists.
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) {
            pxfcommon::log("Neither systemd-resolved nor resolvconf found: name servers of the VPN are not applied");
        }
    }
    pxfcommon::log("%sIP address %d.%d.%d.%d/%d.%d.%d.%d added on VPN adapter", first ? "Primary " : "",
                   VPNCORE_IP_ARGS(config.address), VPNCORE_IP_ARGS(config.mask));
    return true;
}

bool IfaceIpList::release(uint32_t address) {
    std::lock_guard lock(mu_);
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) {
        pxfcommon::log("Unable to release IP %d.%d.%d.%d on VPN adapter: the address does not exist",
                       VPNCORE_IP_ARGS(address));
        return false;
    }
    Entry& entry = it->second;
    // Only the last reference takes the address off the adapter; earlier releases just log the new
    // count.
    if (--entry.refCount > 0) {
        pxfcommon::log("Refcount for IP address %d.%d.%d.%d decremented to %d", VPNCORE_IP_ARGS(address),
                       static_cast<int>(entry.refCount));
        return true;
    }
    if (!(entry.primary ? cableDown() : deleteAddress(address))) {
        // A failed removal puts the count back to 1 and keeps the entry, so a later release can
        // try again.
        ++entry.refCount;
        pxfcommon::logFailure(0, 0, "IfaceIpList::release() - ROLLBACK");
        return false;
    }
    pxfcommon::log("Refcount for IP address %d.%d.%d.%d decremented to 0, address deleted", VPNCORE_IP_ARGS(address));
    addresses_.erase(it);
    return true;
}

bool IfaceIpList::setPrimary(uint32_t address, uint32_t mask, const std::atomic<bool>* abort) {
    std::lock_guard lock(mu_);
    if (!addresses_.empty()) {
        pxfcommon::logFailure(0, 0, "Unable to set primary IP on VPN adapter: other address already set");
        return false;
    }
    IpConfig config;
    config.address = address;
    config.mask = mask;
    // The configuration carries only address and mask, so the DHCP answer has no name servers. The
    // mode is switched on only after the add succeeds, which works because an empty list makes
    // this the first address.
    if (!add(config, abort)) return false;
    multipleAddresses_ = true;
    return true;
}

bool IfaceIpList::releasePrimary() {
    std::lock_guard lock(mu_);
    // The mode goes off even when there is nothing to release. The call then drops one reference
    // of the map's first entry, the lowest address key.
    multipleAddresses_ = false;
    if (addresses_.empty()) return false;
    return release(addresses_.begin()->first);
}

bool IfaceIpList::onAdapter(uint32_t address) const {
    std::vector<platform::AdapterAddress> present;
    // This reads the system's addresses without taking the list's lock, and a failed read answers
    // true.
    if (ipHelper_.readAdapterAddresses(present) != platform::kIpHelperOk) return true;
    return std::any_of(present.begin(), present.end(), [&](const platform::AdapterAddress& a) {
        return a.ifIndex == driver_.ifIndex() && a.address == address;
    });
}

bool IfaceIpList::empty() const {
    std::lock_guard lock(mu_);
    return addresses_.empty();
}

std::map<uint32_t, IfaceIpList::Entry> IfaceIpList::entries() const {
    std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so callers can iterate it without holding the lock.
    return addresses_;
}

}  // namespace vantrel::vpncore
