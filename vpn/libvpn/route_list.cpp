/*
 * Keeps the list of routes a tunnel server pushes and mirrors it into the system routing table
 * through the VVpn calls, under the lock mu_. An update is a mark-and-sweep: beginUpdate clears
 * every entry's touched flag, addRoute touches known routes or adds new ones, and endUpdate drops
 * the untouched ones that are not permanent. System routes that overlap a reserved range or would
 * capture the VPN server's own address are refused. The first few refusals per tunnel are logged
 * singly and the rest are counted by kind in unshown_, then summed in one error line by endUpdate
 * or clear. setPeer must come before addRoute, since adding and refusing both read the peer
 * address, port and gateway.
 */
#include "libvpn/route_list.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "libvpn/callbacks.h"
#include "libvpn/internal/endpoint_support.h"
#include "libvpn/status_codes.h"
#include "libvpn/vvpn_calls.h"

namespace vantrel::vpn {
namespace {

// Cuts the log prefix to 255 characters, which fits LogText's 256-byte buffer with its terminating
// 0.
constexpr std::size_t kMaxText = 255;
// Refused routes of a tunnel logged one by one; the rest are summed up at
// the end of their update, so that a server cannot fill the error log.
constexpr uint32_t kRefusalsShown = 3;
// Refused routes remembered per tunnel (each is logged or counted once);
// past that they are counted again when repeated.
constexpr std::size_t kRefusalsKept = 4096;

using internal::LogText;

// Eight "%d" arguments: the network's four octets, then the mask's four.
#define ROUTE_ARGS(network, mask) VPN_IP_ARGS(network), VPN_IP_ARGS(mask)

const char* kindText(const RtNetworkWithMask& e) { return e.systemRoute ? "sys" : "loc"; }
const char* addedText(const RtNetworkWithMask& e) { return e.added ? "added" : "not_added"; }

// Ranges no pushed route may take into the tunnel (host order).
struct Reserved {
    uint32_t network;
    uint32_t mask;
    const char* name;
};
// The order is the refusal kind: index i counts into unshown_[i] and is named by kKindNames[i],
// and the first overlapping range wins.
constexpr Reserved kReserved[] = {
    {0x7F000000, 0xFF000000, "loopback (127.0.0.0/8)"},
    {0xE0000000, 0xF0000000, "multicast (224.0.0.0/4)"},
    {0x00000000, 0xFF000000, "0.0.0.0/8"},
    {0xA9FE0000, 0xFFFF0000, "link-local (169.254.0.0/16)"},
};
static_assert(std::size(kReserved) + 1 == RouteList::kRefusalKinds);
// The kinds in the summary: kReserved's, then the VPN server's address.
constexpr const char* kKindNames[] = {"loopback", "multicast", "0.0.0.0/8", "link-local", "VPN server"};
static_assert(std::size(kKindNames) == RouteList::kRefusalKinds);

// Whether the address sets network/mask of a and b share an address (host
// order; masks need not be contiguous).
bool overlap(uint32_t networkA, uint32_t maskA, uint32_t networkB, uint32_t maskB) {
    return ((networkA ^ networkB) & maskA & maskB) == 0;
}

// Whether `inner` has every bit of `outer` and more: a strictly longer prefix.
bool moreSpecific(uint32_t inner, uint32_t outer) { return (inner & outer) == outer && inner != outer; }

// Ids start at 1 and are unique across every RouteList; relaxed order is enough because only
// uniqueness matters.
uint64_t nextRouteId() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

RouteList::RouteList() = default;

RouteList::~RouteList() = default;

void RouteList::setPeer(uint32_t peerAddress, uint16_t peerPort, uint32_t gateway) {
    cell::WriteGuard hold(mu_);
    peerAddress_ = peerAddress;
    peerPort_ = peerPort;
    gateway_ = gateway;
}

void RouteList::setLogPrefix(std::string_view prefix) {
    cell::WriteGuard hold(mu_);
    prefix_.assign(prefix.substr(0, kMaxText));
}

void RouteList::beginUpdate() {
    cell::WriteGuard hold(mu_);
    logMessage("maintenance started");
    // Anything not touched again before endUpdate is swept out there, unless it is permanent.
    for (auto& [key, entry] : entries_) entry->touched = false;
}

int RouteList::addRoute(uint32_t network, uint32_t mask, bool permanent, bool systemRoute) {
    cell::WriteGuard hold(mu_);
    // The key is in host order, while the entry keeps network and mask in network order.
    const Key key{ntohl(network), ntohl(mask)};

    // A known route is only marked touched, even when the system route behind it failed to add; it
    // is never retried here.
    if (auto it = entries_.find(key); it != entries_.end()) {
        it->second->touched = true;
        logMessage("route %d.%d.%d.%d/%d.%d.%d.%d (%s) touched", ROUTE_ARGS(network, mask), kindText(*it->second));
        return 0;
    }
    if (systemRoute) {
        if (const std::optional<Refusal> why = refusal(network, mask)) {
            // A repeat of a remembered refusal is neither logged nor counted. Once refused_ holds
            // kRefusalsKept keys, newer refusals are counted again on each update.
            if (refused_.contains(key)) return 0;
            if (refused_.size() < kRefusalsKept) refused_.insert(key);
            // refusedInTunnel_ resets only in clear, so after three refusals in a tunnel every
            // later one goes to the summary.
            if (++refusedInTunnel_ <= kRefusalsShown) {
                logFailure(VPNERR_ADD_ROUTE, 0, "route %d.%d.%d.%d/%d.%d.%d.%d refused - it covers %s",
                           ROUTE_ARGS(network, mask), why->text.c_str());
            } else {
                ++unshown_[why->kind];
            }
            return 0;
        }
    }
    // An exact route already in the system table stays out of the list, so endUpdate never deletes
    // it.
    if (systemRoute && VVpnExactRouteExists(network, mask)) {
        logMessage(
            "system route %d.%d.%d.%d/%d.%d.%d.%d not added into list"
            " (already exists in system routing table)",
            ROUTE_ARGS(network, mask));
        return 0;
    }

    auto entry = std::make_shared<RtNetworkWithMask>();
    entry->network = network;
    entry->mask = mask;
    entry->touched = true;
    entry->permanent = permanent;
    entry->systemRoute = systemRoute;
    entry->id = nextRouteId();
    // The entry is stored before the system add, so a failed add still stays listed with added
    // false, and endUpdate will not try to delete it.
    RtNetworkWithMask& e = *entries_.emplace(key, std::move(entry)).first->second;

    e.added = VVpnRouteAdd(systemRoute, peerPort_, network, mask, peerAddress_, systemRoute ? gateway_ : 0) ==
              VVPN_STATUS_SUCCESS;
    logMessage("route %d.%d.%d.%d/%d.%d.%d.%d (%s/%s) added into list", ROUTE_ARGS(network, mask), kindText(e),
               addedText(e));
    return 0;
}

void RouteList::endUpdate() {
    cell::WriteGuard hold(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        const RtNetworkWithMask& e = *it->second;
        if (e.touched || e.permanent) {
            ++it;
            continue;
        }
        logMessage("route %d.%d.%d.%d/%d.%d.%d.%d (%s/%s) removed from list", ROUTE_ARGS(e.network, e.mask),
                   kindText(e), addedText(e));
        // Only system routes whose add succeeded are deleted from the system table.
        if (e.systemRoute && e.added) VVpnRouteDelete(e.network, e.mask);
        it = entries_.erase(it);
    }
    summarizeRefusals();
    logMessage("maintenance done");
}

void RouteList::clear() {
    cell::WriteGuard hold(mu_);
    // An update whose end never came still gets its summary.
    summarizeRefusals();
    entries_.clear();
    refused_.clear();
    refusedInTunnel_ = 0;
}

void RouteList::summarizeRefusals() {
    // Example: unshown_ = {2,0,0,0,1} logs "3 more routes refused (2 loopback, 1 VPN server)".
    uint64_t total = 0;
    for (const uint64_t n : unshown_) total += n;
    if (total == 0) return;
    std::string kinds;
    for (std::size_t i = 0; i < kRefusalKinds; ++i) {
        if (unshown_[i] == 0) continue;
        if (!kinds.empty()) kinds += ", ";
        kinds += std::to_string(unshown_[i]) + " " + kKindNames[i];
    }
    logFailure(VPNERR_ADD_ROUTE, 0, "%llu more routes refused (%s); %llu refused in this tunnel",
               static_cast<unsigned long long>(total), kinds.c_str(),
               static_cast<unsigned long long>(refusedInTunnel_));
    unshown_.fill(0);
}

std::optional<RouteList::Refusal> RouteList::refusal(uint32_t network, uint32_t mask) const {
    const uint32_t net = ntohl(network);
    const uint32_t bits = ntohl(mask);
    if (bits != 0) {
        for (std::size_t i = 0; i < std::size(kReserved); ++i) {
            if (overlap(net, bits, kReserved[i].network, kReserved[i].mask)) return Refusal{i, kReserved[i].name};
        }
    }
    const uint32_t server = ntohl(peerAddress_);
    if (((server ^ net) & bits) != 0) return std::nullopt;
    // The tunnel's own packets to the server must not enter it: the route
    // the system takes to the server now must stay the better one.
    uint32_t gateway = 0;
    uint32_t adapter = 0;
    uint32_t serverRouteMask = 0;
    uint32_t vpnAdapter = 0;
    // Allowed only if the system already routes to the server through another adapter with a
    // strictly longer mask. For example, a /32 host route beats a pushed /0. Any failed lookup
    // refuses the route.
    const bool kept = VVpnGetRoute(gateway, adapter, peerAddress_, &serverRouteMask) == VVPN_STATUS_SUCCESS &&
                      VVpnGetVpnAdapterIndex(vpnAdapter) == VVPN_STATUS_SUCCESS && adapter != vpnAdapter &&
                      moreSpecific(ntohl(serverRouteMask), bits);
    if (kept) return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "the VPN server's address %d.%d.%d.%d", VPN_IP_ARGS(peerAddress_));
    // Kind std::size(kReserved) is the last name in kKindNames, "VPN server".
    return Refusal{std::size(kReserved), text};
}

// Returns copies, so callers see a snapshot that later updates do not change.
std::vector<RtNetworkWithMask> RouteList::entries() const {
    cell::ReadGuard hold(mu_);
    std::vector<RtNetworkWithMask> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(*entry);
    return out;
}

void RouteList::logMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const LogText text(format, args);
    va_end(args);
    // The text is formatted before the lock is taken; the lock guards only the read of prefix_.
    cell::ReadGuard hold(mu_);
    libVpnCallbacks().log(LibVpnCallbacks::kVpnMainRoutes, "%s - %s", prefix_.c_str(), text.chars);
}

void RouteList::logFailure(int status, int detail, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const LogText text(format, args);
    va_end(args);
    cell::ReadGuard hold(mu_);
    libVpnCallbacks().error(LibVpnCallbacks::kVpnMainRoutes, status, detail, "%s - %s", prefix_.c_str(), text.chars);
}

}  // namespace vantrel::vpn
