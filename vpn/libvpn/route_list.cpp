#include "libvpn/route_list.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libvpn/callbacks.h"
#include "libvpn/vvpn_calls.h"

namespace vantrel::vpn {
namespace {

constexpr std::size_t kMaxText = 255;

// Holds a lock of the mutex family for writing (or reading) for one scope.
class Hold {
public:
    enum Kind { kRead, kWrite };
    Hold(cell::VMutex& mu, Kind kind) : guard_(&mu) {
        if (kind == kRead) {
            mu.readLock();
        } else {
            mu.writeLock();
        }
    }

private:
    cell::MutexGuard guard_;
};

// The eight "%d" arguments of "%d.%d.%d.%d/%d.%d.%d.%d".
struct NetArgs {
    NetArgs(uint32_t network, uint32_t mask) {
        std::memcpy(n, &network, 4);
        std::memcpy(m, &mask, 4);
    }
    uint8_t n[4];
    uint8_t m[4];
};
#define ROUTE_ARGS(a) (a).n[0], (a).n[1], (a).n[2], (a).n[3], (a).m[0], (a).m[1], (a).m[2], (a).m[3]

const char* kindText(const RtNetworkWithMask& e) { return e.systemRoute ? "sys" : "loc"; }
const char* addedText(const RtNetworkWithMask& e) { return e.added ? "added" : "not_added"; }

// A log text, cut to 255 characters.
struct Text {
    Text(const char* format, va_list args) { std::vsnprintf(chars, sizeof chars, format, args); }
    char chars[kMaxText + 1];
};

uint64_t nextRouteId() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

RouteList::RouteList() = default;

RouteList::~RouteList() = default;

void RouteList::setPeer(uint32_t peerAddress, uint16_t peerPort, uint32_t gateway) {
    Hold hold(mu_, Hold::kWrite);
    peerAddress_ = peerAddress;
    peerPort_ = peerPort;
    gateway_ = gateway;
}

void RouteList::setLogPrefix(std::string_view prefix) {
    Hold hold(mu_, Hold::kWrite);
    prefix_.assign(prefix.substr(0, kMaxText));
}

void RouteList::beginUpdate() {
    Hold hold(mu_, Hold::kWrite);
    logMessage("maintenance started");
    for (auto& [key, entry] : entries_) entry->touched = false;
}

int RouteList::addRoute(uint32_t network, uint32_t mask, bool permanent, bool systemRoute) {
    Hold hold(mu_, Hold::kWrite);
    const NetArgs args(network, mask);
    const Key key{ntohl(network), ntohl(mask)};

    if (auto it = entries_.find(key); it != entries_.end()) {
        it->second->touched = true;
        logMessage("route %d.%d.%d.%d/%d.%d.%d.%d (%s) touched", ROUTE_ARGS(args), kindText(*it->second));
        return 0;
    }
    if (systemRoute && VVpnExactRouteExists(network, mask)) {
        logMessage("system route %d.%d.%d.%d/%d.%d.%d.%d not added into list"
                   " (already exists in system routing table)",
                   ROUTE_ARGS(args));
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
    logMessage("route %d.%d.%d.%d/%d.%d.%d.%d (%s/%s) added into list", ROUTE_ARGS(args), kindText(e),
               addedText(e));
    return 0;
}

void RouteList::endUpdate() {
    Hold hold(mu_, Hold::kWrite);
    for (auto it = entries_.begin(); it != entries_.end();) {
        const RtNetworkWithMask& e = *it->second;
        if (e.touched || e.permanent) {
            ++it;
            continue;
        }
        const NetArgs args(e.network, e.mask);
        logMessage("route %d.%d.%d.%d/%d.%d.%d.%d (%s/%s) removed from list", ROUTE_ARGS(args), kindText(e),
                   addedText(e));
        if (e.systemRoute && e.added) VVpnRouteDelete(e.network, e.mask);
        it = entries_.erase(it);
    }
    logMessage("maintenance done");
}

void RouteList::clear() {
    Hold hold(mu_, Hold::kWrite);
    entries_.clear();
}

std::vector<RtNetworkWithMask> RouteList::entries() const {
    Hold hold(mu_, Hold::kRead);
    std::vector<RtNetworkWithMask> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(*entry);
    return out;
}

void RouteList::logMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Text text(format, args);
    va_end(args);
    Hold hold(mu_, Hold::kRead);
    libVpnCallbacks().log(LibVpnCallbacks::kVpnMainRoutes, "%s - %s", prefix_.c_str(), text.chars);
}

void RouteList::logFailure(int status, int detail, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Text text(format, args);
    va_end(args);
    Hold hold(mu_, Hold::kRead);
    libVpnCallbacks().error(LibVpnCallbacks::kVpnMainRoutes, status, detail, "%s - %s", prefix_.c_str(), text.chars);
}

}  // namespace vantrel::vpn
