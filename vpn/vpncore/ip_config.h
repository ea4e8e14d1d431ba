#pragma once

#include <cstdint>
#include <string>

namespace vantrel::vpncore {

// The address configuration a session received from the server, which the
// packet core also hands out through its DHCP answers. Addresses in network
// byte order; 0 = none.
struct IpConfig {
    uint32_t address = 0;
    uint32_t mask = 0;
    uint32_t dns1 = 0;
    uint32_t dns2 = 0;
    std::string domain;
    uint32_t wins1 = 0;
    uint32_t wins2 = 0;
};

}  // namespace vantrel::vpncore
