#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::platform {

// The BOOTP message: fixed fields, then the magic cookie, then options.
inline constexpr std::size_t kBootpCookieOffset = 236;
inline constexpr std::size_t kBootpOptionsOffset = 240;
inline constexpr uint8_t kDhcpCookie[4] = {99, 130, 83, 99};

// Option codes (RFC 2132) and message types.
enum DhcpOptionCode : uint8_t {
    kDhcpOptMask = 1,
    kDhcpOptDns = 6,
    kDhcpOptDomain = 15,
    kDhcpOptWins = 44,
    kDhcpOptRequestedIp = 50,
    kDhcpOptLeaseTime = 51,
    kDhcpOptMessageType = 53,
    kDhcpOptServerId = 54,
    kDhcpOptParameterList = 55,
    kDhcpOptRenewalTime = 58,
    kDhcpOptRebindingTime = 59,
    kDhcpOptEnd = 255,
};
enum DhcpMessageType : uint8_t {
    kDhcpDiscover = 1,
    kDhcpOffer = 2,
    kDhcpRequest = 3,
    kDhcpAck = 5,
    kDhcpNak = 6,
};

// How a walk over DHCP options ended.
enum class DhcpOptionWalk {
    kEnded,       // the end option was reached
    kIncomplete,  // a code without its length byte, or data past the end
    kNoEnd,       // the bytes ran out before the end option
    kRejected,    // the visitor refused an option
};

// Walks DHCP options (RFC 2132: 0 pads, 255 ends, any other code is
// followed by a length byte and that many data bytes), handing each option
// to `visit(code, data)`, which answers false to stop the walk. Every length
// is checked against the end of `options` before its data is touched.
template <class Visit>
DhcpOptionWalk walkDhcpOptions(std::span<const uint8_t> options, Visit&& visit) {
    for (std::size_t i = 0; i < options.size();) {
        const uint8_t code = options[i];
        if (code == 0) {
            ++i;
            continue;
        }
        if (code == kDhcpOptEnd) return DhcpOptionWalk::kEnded;
        if (i + 1 >= options.size() || i + 2 + options[i + 1] > options.size()) {
            return DhcpOptionWalk::kIncomplete;
        }
        const std::size_t len = options[i + 1];
        if (!visit(code, options.subspan(i + 2, len))) return DhcpOptionWalk::kRejected;
        i += 2 + len;
    }
    return DhcpOptionWalk::kNoEnd;
}

}  // namespace vantrel::platform
