#include "platform/ip_helper.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace vantrel::platform {

namespace {

std::array<uint8_t, 4> octets(uint32_t value) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &value, 4);
    return b;
}

}  // namespace

uint32_t maskOrderKey(uint32_t mask) {
    const auto b = octets(mask);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

bool isListedRoute(const SystemRoute& route) {
    const auto b = octets(route.destination);
    return b[3] != 255 && (b[0] < 224 || b[0] > 239);
}

std::optional<SystemRoute> chooseRoute(std::span<const SystemRoute> routes, uint32_t address) {
    std::optional<SystemRoute> best;
    for (const SystemRoute& r : routes) {
        if ((address & r.mask) != r.destination) continue;
        if (!best || maskOrderKey(r.mask) > maskOrderKey(best->mask)) best = r;
    }
    return best;
}

std::optional<SystemRoute> chooseExactRoute(std::span<const SystemRoute> routes,
                                            uint32_t destination, uint32_t mask) {
    for (const SystemRoute& r : routes) {
        if (r.destination == destination && r.mask == mask) return r;
    }
    return std::nullopt;
}

int prefixLength(uint32_t mask) {
    const uint32_t host = ntohl(mask);
    const uint32_t inverted = ~host;
    // Contiguous: the host bits form a run of low ones.
    if ((inverted & (inverted + 1)) != 0) return -1;
    return __builtin_popcount(host);
}

uint32_t maskFromPrefix(int prefix) {
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - prefix));
}

}  // namespace vantrel::platform
