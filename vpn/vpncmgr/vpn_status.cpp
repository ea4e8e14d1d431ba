/*
 * Encodes and decodes the fixed 452-byte status record at fixed offsets, and frames update packets
 * as a kind byte, a 16-bit big-endian length and the data. Each helper writes or reads one field:
 * 32-bit numbers big-endian, flags as four-byte words with the value in the first byte, and texts
 * copied whole with the last byte forced to zero. The port skips both conversions and travels as
 * its stored bytes.
 */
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
    // Any non-zero flag is written as 1, so decoding gives back 0 or 1.
    p[0] = flag ? 1 : 0;
    p[1] = p[2] = p[3] = 0;
}

// A text field whole, its last byte always zero.
template <std::size_t N>
void putText(uint8_t* p, const char (&text)[N]) {
    // N comes from the array type, so the whole field is copied, padding included; forcing the
    // last byte to zero cuts a text that fills all N bytes to N-1.
    std::memcpy(p, text, N);
    p[N - 1] = 0;
}

uint32_t getBig32(const uint8_t* p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return ntohl(n);
}

// A non-zero byte anywhere in the word counts, so a big-endian 1 or a value in the second byte
// still reads as set.
uint8_t getFlag(const uint8_t* p) { return (p[0] | p[1] | p[2] | p[3]) != 0 ? 1 : 0; }

template <std::size_t N>
void getText(char (&text)[N], const uint8_t* p) {
    std::memcpy(text, p, N);
    text[N - 1] = '\0';
}

}  // namespace

const char* vpnStateName(int state) {
    static constexpr const char* kNames[] = {
        "disconnected",  "connecting", "checking certificate", "connected",
        "disconnecting", "error",      "error - reconnect",    "lost connection with VPN Client Service"};
    // std::size ties the bound to the table, so negatives and values of 8 or more give "unknown"
    // instead of indexing past it.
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
    // Copied raw with no byte-order change: a port stored with htons(443) goes out as 01 BB 00 00.
    std::memcpy(p + 16, &s.port, 4);
    putFlag(p + 20, s.isOwner);
    putFlag(p + 24, s.sameUser);
    putFlag(p + 28, s.safeLan);
    putBig32(p + 32, s.connectedSince);
    putText(p + 36, s.server);
    putText(p + 292, s.user);
    putText(p + 420, s.reserved);
}

std::optional<VpnStatus> decodeVpnStatus(std::span<const uint8_t> in) {
    // Any other length, shorter or longer, gives nothing rather than a partial record.
    if (in.size() != kVpnStatusWireSize) return std::nullopt;
    const uint8_t* p = in.data();
    VpnStatus s;
    s.vpnId = getBig32(p + 0);
    s.state = static_cast<int32_t>(getBig32(p + 4));
    s.persistent = getFlag(p + 8);
    s.error = static_cast<int32_t>(getBig32(p + 12));
    std::memcpy(&s.port, p + 16, 4);
    s.isOwner = getFlag(p + 20);
    s.sameUser = getFlag(p + 24);
    s.safeLan = getFlag(p + 28);
    s.connectedSince = getBig32(p + 32);
    getText(s.server, p + 36);
    getText(s.user, p + 292);
    getText(s.reserved, p + 420);
    return s;
}

std::size_t buildUpdatePacket(uint8_t kind, std::span<const uint8_t> data, std::span<uint8_t> out) {
    // The cap keeps the length within the two header bytes, written high byte first; for example,
    // 452 data bytes become 0x01, 0xC4. When 0 is returned, nothing has been written.
    if (data.size() > kMaxUpdateData || out.size() < kUpdateHeaderSize + data.size()) return 0;
    out[0] = kind;
    out[1] = static_cast<uint8_t>(data.size() >> 8);
    out[2] = static_cast<uint8_t>(data.size() & 0xFF);
    std::copy(data.begin(), data.end(), out.begin() + kUpdateHeaderSize);
    return kUpdateHeaderSize + data.size();
}

std::optional<UpdatePacket> decodeUpdatePacket(std::span<const uint8_t> in) {
    if (in.size() < kUpdateHeaderSize) return std::nullopt;
    // The total must match exactly, so leftover bytes and a length past the end both fail;
    // kMaxUpdateData is not checked here.
    const std::size_t length = (std::size_t{in[1]} << 8) | in[2];
    if (in.size() != kUpdateHeaderSize + length) return std::nullopt;
    // data views into `in`, so it is valid only while the caller's buffer lives.
    return UpdatePacket{in[0], in.subspan(kUpdateHeaderSize)};
}

}  // namespace vantrel::vpncmgr
