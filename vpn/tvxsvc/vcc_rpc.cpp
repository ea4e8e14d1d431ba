/*
 * Turns engine callbacks into control-channel pushes. A status is encoded into its fixed wire
 * record, and a notification is taken as its bytes plus the trailing zero. buildUpdatePacket
 * frames either one into a stack buffer, which goes to the sender with this client's session. An
 * empty sender argument falls back to the RPC server's event send.
 */
#include "tvxsvc/vcc_rpc.h"

#include <array>

#include "cellbase/server.h"
#include "vpncmgr/service_log.h"
#include "vpncmgr/vpn_status.h"

namespace vantrel::tvxsvc {

using vpncmgr::buildUpdatePacket;
using vpncmgr::encodeVpnStatus;
using vpncmgr::kMaxUpdateData;
using vpncmgr::kUpdateHeaderSize;
using vpncmgr::kUpdateNotification;
using vpncmgr::kUpdateStatus;
using vpncmgr::kVpnStatusWireSize;
using vpncmgr::logDebug;
using enum vpncmgr::LogCategory;

VCCRpc::VCCRpc(const cellbase::CellbaseSession* session, VpnClientWorker* worker, std::string userName,
               bool ownerEligible, EventSender sender)
    : VpnClientCtrl(ownerEligible, std::move(userName), worker),
      session_(session),
      sender_(sender ? std::move(sender) : EventSender(cellbase::cellbase_server_send_event)) {}

bool VCCRpc::sendUpdate(uint8_t kind, std::span<const uint8_t> data) {
    std::array<uint8_t, kUpdateHeaderSize + kMaxUpdateData> packet;
    const std::size_t length = buildUpdatePacket(kind, data, packet);
    // A zero length means no packet was built, so the sender is skipped. That case and any
    // non-zero send result both end in the same debug line, named by kind.
    if (length != 0 && sender_(packet.data(), length, session_) == 0) return true;
    logDebug(kLogVpnRpc, "CellBase RPC Client Failed to send event (%s).",
             kind == kUpdateNotification ? "notification" : "status changed");
    return false;
}

// A client without a session never counts as root.
bool VCCRpc::actsForRoot() const { return session_ && session_->peerUid == 0; }

void VCCRpc::OnStatusChanged(const VpnStatus& status) {
    std::array<uint8_t, kVpnStatusWireSize> record;
    encodeVpnStatus(status, record);
    sendUpdate(kUpdateStatus, record);
}

void VCCRpc::OnNotification(const std::string& text) {
    // The text with its terminating zero byte.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.c_str());
    sendUpdate(kUpdateNotification, std::span<const uint8_t>(bytes, text.size() + 1));
}

}  // namespace vantrel::tvxsvc
