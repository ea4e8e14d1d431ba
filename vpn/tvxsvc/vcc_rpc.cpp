#include "tvxsvc/vcc_rpc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cellbase/server.h"
#include "vpncmgr/service_log.h"

namespace vantrel::tvxsvc {
namespace {

using vpncmgr::logDebug;
using enum vpncmgr::LogCategory;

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

VCCRpc::VCCRpc(const cellbase::CellbaseSession* session, VpnClientWorker* worker, std::string userName,
               bool ownerEligible, EventSender sender)
    : VpnClientCtrl(ownerEligible, std::move(userName), worker),
      session_(session),
      sender_(sender ? std::move(sender) : EventSender(cellbase::cellbase_server_send_event)) {}

bool VCCRpc::sendUpdate(uint8_t kind, std::span<const uint8_t> data) {
    std::array<uint8_t, kUpdateHeaderSize + kMaxUpdateData> packet;
    const std::size_t length = buildUpdatePacket(kind, data, packet);
    if (length != 0 && sender_(packet.data(), length, session_) == 0) return true;
    logDebug(kLogVpnRpc, "CellBase RPC Client Failed to send event (%s).",
             kind == kUpdateNotification ? "notification" : "status changed");
    return false;
}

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
