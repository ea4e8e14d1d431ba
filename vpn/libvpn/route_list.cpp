#include "libvpn/route_list.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdarg>

#include "libvpn/callbacks.h"
#include "libvpn/internal/endpoint_support.h"
#include "libvpn/vvpn_calls.h"

namespace vantrel::vpn {
namespace {

constexpr std::size_t kMaxText = 255;

using internal::LogText;

#define ROUTE_ARGS(network, mask) VPN_IP_ARGS(network), VPN_IP_ARGS(mask)

const char* kindText(const RtNetworkWithMask& e) { return e.systemRoute ? "sys" : "loc"; }
const char* addedText(const RtNetworkWithMask& e) { return e.added ? "added" : "not_added"; }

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
    for (auto& [key, entry] : entries_) entry->touched = false;
}

int RouteList::addRoute(uint32_t network, uint32_t mask, bool permanent, bool systemRoute) {
    cell::WriteGuard hold(mu_);
    const Key key{ntohl(network), ntohl(mask)};

    if (auto it = entries_.find(key); it != entries_.end()) {
        it->second->touched = true;
        logMessage("route %d.%d.%d.%d/%d.%d.%d.%d (%s) touched", ROUTE_ARGS(network, mask), kindText(*it->second));
        return 0;
    }
    if (systemRoute && VVpnExactRouteExists(network, mask)) {
        logMessage("system route %d.%d.%d.%d/%d.%d.%d.%d not added into list"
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
                   kindText(e),
                   addedText(e));
        if (e.systemRoute && e.added) VVpnRouteDelete(e.network, e.mask);
        it = entries_.erase(it);
    }
    logMessage("maintenance done");
}

void RouteList::clear() {
    cell::WriteGuard hold(mu_);
    entries_.clear();
}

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
