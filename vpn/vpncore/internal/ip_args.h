#pragma once

#include <cstdint>
#include <cstring>

namespace vantrel::vpncore::internal {

// Byte `i` (0 first on the wire) of a network-order IPv4 address.
inline int ipByte(uint32_t address, int i) {
    uint8_t bytes[4];
    std::memcpy(bytes, &address, 4);
    return bytes[i];
}

}  // namespace vantrel::vpncore::internal

// The four "%d" arguments of "%d.%d.%d.%d" for a network-order address.
#define VPNCORE_IP_ARGS(a)                                                                      \
    ::vantrel::vpncore::internal::ipByte((a), 0), ::vantrel::vpncore::internal::ipByte((a), 1), \
        ::vantrel::vpncore::internal::ipByte((a), 2), ::vantrel::vpncore::internal::ipByte((a), 3)
