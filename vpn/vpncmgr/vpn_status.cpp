#include "vpncmgr/vpn_status.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vantrel::vpncmgr {
namespace {

void putBig32(uint8_t* p, uint32_t v) {
    const uint32_t n = htonl(v);
    std::memcpy(p, &n, 4);
}

// A flag as a word 0 or 1 in the order the tray program reads it.
void putFlag(uint8_t* p, uint8_t flag) {
    p[0] = flag ? 1 : 0;
    p[1] = p[2] = p[3] = 0;
}

// A text field whole, its last byte always zero.
template <std::size_t N>
void putText(uint8_t* p, const char (&text)[N]) {
    std::memcpy(p, text, N);
    p[N - 1] = 0;
}

}  // namespace

const char* vpnStateName(int state) {
    static constexpr const char* kNames[] = {"disconnected", "connecting", "checking certificate",
                                             "connected",    "disconnecting", "error",
                                             "error - reconnect", "lost connection with VPN Client Service"};
    if (state < 0 || state >= static_cast<int>(std::size(kNames))) return "unknown";
    return kNames[state];
}

void encodeVpnStatus(const VpnStatus& s, std::span<uint8_t, kVpnStatusWireSize> out) {
    uint8_t* p = out.data();
    std::fill(out.begin(), out.end(), uint8_t{0});
    putBig32(p + 0, s.vpnId);
    putBig32(p + 4, static_cast<uint32_t>(s.state));
    putFlag(p + 8, s.persistent);
    putBig32(p + 12, static_cast<uint32_t>(s.error));
    std::memcpy(p + 16, &s.port, 4);
    putFlag(p + 20, s.isOwner);
    putFlag(p + 24, s.sameUser);
    putFlag(p + 28, s.safeLan);
    putBig32(p + 32, s.connectedSince);
    putText(p + 36, s.server);
    putText(p + 292, s.user);
    putText(p + 420, s.reserved);
}

std::size_t buildUpdatePacket(uint8_t kind, std::span<const uint8_t> data, std::span<uint8_t> out) {
    if (data.size() > kMaxUpdateData || out.size() < kUpdateHeaderSize + data.size()) return 0;
    out[0] = kind;
    out[1] = static_cast<uint8_t>(data.size() >> 8);
    out[2] = static_cast<uint8_t>(data.size() & 0xFF);
    std::copy(data.begin(), data.end(), out.begin() + kUpdateHeaderSize);
    return kUpdateHeaderSize + data.size();
}

}  // namespace vantrel::vpncmgr
