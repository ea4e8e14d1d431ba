#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

#include "vpncmgr/vpn_status.h"

namespace vantrel::vpnclient {

// What a VpnStatus in the GUI stands for (`resultCode`).
enum ResultCode : int32_t {
    kResultStatus = 1000,              // a status from the service
    kResultCallDone = 1001,            // the call named by `operation` succeeded
    kResultCallFailed = 1002,          // it failed
    kResultServiceUnreachable = 1003,  // the service could not be reached
};

// The service's status record as the GUI carries it through queued signals:
// the record, what it stands for, and the call's name for 1001-1003.
struct VpnStatus : vpncmgr::VpnStatus {
    int32_t resultCode = kResultStatus;
    QString operation;
    // The link to the service it came over (GuiVpnClientControl::linkNumber);
    // 0 for none.
    uint64_t link = 0;
};

// Registers VpnStatus with Qt under the name "VpnStatus", so that it can
// travel through queued connections. Safe to call more than once.
void registerVpnStatusMetaType();

}  // namespace vantrel::vpnclient

Q_DECLARE_METATYPE(vantrel::vpnclient::VpnStatus)
