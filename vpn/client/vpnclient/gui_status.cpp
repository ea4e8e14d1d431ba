/*
 * Registers VpnStatus with Qt; the function-local static runs registration once.
 */
#include "client/vpnclient/gui_status.h"

namespace vantrel::vpnclient {

void registerVpnStatusMetaType() {
    static const int id = qRegisterMetaType<VpnStatus>("VpnStatus");
    Q_UNUSED(id);
}

}  // namespace vantrel::vpnclient
