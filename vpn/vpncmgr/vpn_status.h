#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The status each client receives: the `VpnStatus` record, the names of the
// `VpnState` values, the record's 452-byte wire form and the update packets
// that carry it or a notification in one event datagram of the control RPC.
namespace vantrel::vpncmgr {

// `VpnState` beyond the stored and reported states of the state machine.
inline constexpr int kVpnErrorReconnect = 6;

// The name of a `VpnState` value for log lines; "unknown" outside 0-7.
const char* vpnStateName(int state);

// One client's own view of the connection.
struct VpnStatus {
    uint32_t vpnId = 0;
    int32_t state = 0;
    uint8_t persistent = 0;
    int32_t error = 0;
    char server[256] = {};
    uint32_t port = 0;  // 16 bits in network byte order in the first two bytes, the rest zero
    char user[128] = {};
    uint8_t isOwner = 0;
    uint8_t sameUser = 0;
    uint8_t safeLan = 0;
    uint32_t connectedSince = 0;  // seconds since 1970 (UTC); 0 unless state is 3
    char reserved[32] = {};

    bool operator==(const VpnStatus&) const = default;
};

inline constexpr std::size_t kVpnStatusWireSize = 452;
inline constexpr uint8_t kUpdateNotification = 0xFD;
inline constexpr uint8_t kUpdateStatus = 0xFE;
// Keeps the event datagram's payload under 508 bytes.
inline constexpr std::size_t kMaxUpdateData = 504;
inline constexpr std::size_t kUpdateHeaderSize = 3;

// The wire form: numbers big-endian, the four flags as little-endian words
// 0 or 1, the port's bytes as stored, texts zero-padded.
void encodeVpnStatus(const VpnStatus& status, std::span<uint8_t, kVpnStatusWireSize> out);

// The record from its wire form, as a client reads a status push: numbers
// from big-endian, a flag 1 for any non-zero word, the port's four bytes as
// they come, each text cut where needed to keep its terminator. Nothing
// unless `in` is exactly kVpnStatusWireSize bytes.
std::optional<VpnStatus> decodeVpnStatus(std::span<const uint8_t> in);

// Kind, data length big-endian and the data into `out`; the bytes written,
// 0 when `data` is longer than kMaxUpdateData or `out` too small.
std::size_t buildUpdatePacket(uint8_t kind, std::span<const uint8_t> data, std::span<uint8_t> out);

// One received update packet.
struct UpdatePacket {
    uint8_t kind = 0;
    std::span<const uint8_t> data;  // within the bytes decoded
};
// Nothing when `in` is shorter than the header or its length field does not
// count exactly the bytes that follow it.
std::optional<UpdatePacket> decodeUpdatePacket(std::span<const uint8_t> in);

}  // namespace vantrel::vpncmgr
