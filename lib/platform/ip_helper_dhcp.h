#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::platform {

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
        if (code == 255) return DhcpOptionWalk::kEnded;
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
