#pragma once

// Test helper: one status and its wire form written out by hand from the
// record's table. For tests only.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vpncmgr/vpn_status.h"

namespace vantrel::vpncmgr::testing {

inline VpnStatus sampleStatus() {
    VpnStatus s;
    s.vpnId = 0x01020304;
    s.state = 3;
    s.persistent = 7;  // any non-zero value is 1 on the wire
    s.error = 142;
    std::strcpy(s.server, "vpn.example");
    s.port = htons(4090);
    std::strcpy(s.user, "alice");
    s.isOwner = 1;
    s.sameUser = 0;
    s.safeLan = 1;
    s.connectedSince = 0x5F000001;
    return s;
}

// The record as the tray program reads it, byte by byte.
inline std::vector<uint8_t> sampleWire() {
    std::vector<uint8_t> w(452, 0);
    const uint8_t head[36] = {
        0x01, 0x02, 0x03, 0x04,  // vpnId
        0x00, 0x00, 0x00, 0x03,  // state
        0x01, 0x00, 0x00, 0x00,  // persistent
        0x00, 0x00, 0x00, 0x8E,  // error 142
        0x0F, 0xFA, 0x00, 0x00,  // port 4090 as stored
        0x01, 0x00, 0x00, 0x00,  // isOwner
        0x00, 0x00, 0x00, 0x00,  // sameUser
        0x01, 0x00, 0x00, 0x00,  // safeLan
        0x5F, 0x00, 0x00, 0x01,  // connectedSince
    };
    std::memcpy(w.data(), head, sizeof head);
    std::memcpy(w.data() + 36, "vpn.example", 11);
    std::memcpy(w.data() + 292, "alice", 5);
    return w;
}

}  // namespace vantrel::vpncmgr::testing
