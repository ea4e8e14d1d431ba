#pragma once

// Small helpers shared by the tunnel client and the certificate getter.

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "utils/inet_address.h"

namespace vantrel::vpn::internal {

// A log text formatted from the caller's format, cut to 255 characters.
struct LogText {
    LogText(const char* format, va_list args) { std::vsnprintf(chars, sizeof chars, format, args); }
    char chars[256];
};

// Byte `i` (0 first) of the dotted form of an address in network byte order.
inline int octet(uint32_t networkOrder, int i) { return static_cast<int>(ntohl(networkOrder) >> (24 - 8 * i) & 0xFF); }
// The four "%d" arguments of "%d.%d.%d.%d" for an address in network byte order.
#define VPN_IP_ARGS(a)                                                                \
    ::vantrel::vpn::internal::octet((a), 0), ::vantrel::vpn::internal::octet((a), 1), \
        ::vantrel::vpn::internal::octet((a), 2), ::vantrel::vpn::internal::octet((a), 3)

// IPv4 host lookup, first address (host order). False when the name does
// not resolve, and for an empty name or "0", which would reach this host.
inline bool resolveServer(const std::string& name, uint32_t& address) {
    try {
        address = utils::Inet4Address::resolve(name).getAddress();
        return address != 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vantrel::vpn::internal
