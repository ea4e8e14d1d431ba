#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "vpncmgr/vpn_client_ctrl.h"

namespace vantrel::cellbase {
struct CellbaseSession;
}

// The status pushes of the control channel: the 452-byte wire form of a
// client's VpnStatus, the update packets that carry it or a notification in
// one event datagram, and the session's client object that sends them.
namespace vantrel::tvxsvc {

using vpncmgr::VpnClientCtrl;
using vpncmgr::VpnClientWorker;
using vpncmgr::VpnStatus;

inline constexpr std::size_t kVpnStatusWireSize = 452;
inline constexpr uint8_t kUpdateNotification = 0xFD;
inline constexpr uint8_t kUpdateStatus = 0xFE;
// Keeps the event datagram's payload under 508 bytes.
inline constexpr std::size_t kMaxUpdateData = 504;
inline constexpr std::size_t kUpdateHeaderSize = 3;

// The wire form: numbers big-endian, the four flags as little-endian words
// 0 or 1, the port's bytes as stored, texts zero-padded.
void encodeVpnStatus(const VpnStatus& status, std::span<uint8_t, kVpnStatusWireSize> out);

// Kind, data length big-endian and the data into `out`; the bytes written,
// 0 when `data` is longer than kMaxUpdateData or `out` too small.
std::size_t buildUpdatePacket(uint8_t kind, std::span<const uint8_t> data, std::span<uint8_t> out);

// One RPC session's client: forwards the session's commands to the engine
// and pushes status and notifications to the session's registered UDP port.
class VCCRpc final : public VpnClientCtrl {
public:
    // Sends one event payload to a session; 0 when sent.
    using EventSender = std::function<int32_t(const void* data, std::size_t length,
                                              const cellbase::CellbaseSession* session)>;

    // `session` and `worker` must outlive the client. `sender` empty: the
    // RPC server's event datagrams.
    VCCRpc(const cellbase::CellbaseSession* session, VpnClientWorker* worker, std::string userName,
           bool ownerEligible, EventSender sender = {});

    // False (and a debug line) when the data is too long or the send failed.
    bool sendUpdate(uint8_t kind, std::span<const uint8_t> data);

    void OnStatusChanged(const VpnStatus& status) override;
    void OnNotification(const std::string& text) override;
    // The kernel's uid for the session is 0.
    bool actsForRoot() const override;

    const cellbase::CellbaseSession* session() const { return session_; }

private:
    const cellbase::CellbaseSession* const session_;
    const EventSender sender_;
};

}  // namespace vantrel::tvxsvc
