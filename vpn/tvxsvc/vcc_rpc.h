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

// The status pushes of the control channel: the session's client object
// that sends each client's VpnStatus and the notifications as update
// packets in event datagrams.
namespace vantrel::tvxsvc {

using vpncmgr::VpnClientCtrl;
using vpncmgr::VpnClientWorker;
using vpncmgr::VpnStatus;

// One RPC session's client: forwards the session's commands to the engine
// and pushes status and notifications to the session's registered UDP port.
class VCCRpc final : public VpnClientCtrl {
public:
    // Sends one event payload to a session; 0 when sent.
    using EventSender =
        std::function<int32_t(const void* data, std::size_t length, const cellbase::CellbaseSession* session)>;

    // `session` and `worker` must outlive the client. `sender` empty: the
    // RPC server's event datagrams.
    VCCRpc(const cellbase::CellbaseSession* session, VpnClientWorker* worker, std::string userName, bool ownerEligible,
           EventSender sender = {});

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
