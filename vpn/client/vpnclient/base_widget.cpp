/*
 * Lets a window follow the VPN service's status. Each BaseWidgetSlotInterface owns two QObjects:
 * widgetSlot_, which calls back into the window, and ownSlot_, whose status signal is connected
 * directly, so an event from checkResult reaches the window before the call returns. The control
 * object's signals use automatic connections. pollStatus calls GetStatus, runs its result through
 * checkResult, and on success hands the status to the window's virtual slotStatusChanged with
 * resultCode kResultStatus.
 */
#include "client/vpnclient/base_widget.h"

#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/ut/debug_object.h"

namespace vantrel::vpnclient {

// The window's slot is virtual, so a window's own override runs.
void BaseWidgetSlot::slotStatusChanged(VpnStatus status) { window_.slotStatusChanged(status); }

void BaseWidgetSlot::slotNotification(QString text) { window_.slotNotification(text); }

// widgetSlot_ only stores the reference here. Callbacks into the window begin once
// connectToControl has run.
BaseWidgetSlotInterface::BaseWidgetSlotInterface()
    : widgetSlot_(std::make_unique<BaseWidgetSlot>(*this)), ownSlot_(std::make_unique<GuiVpnClientControlSlot>()) {}

BaseWidgetSlotInterface::~BaseWidgetSlotInterface() = default;

void BaseWidgetSlotInterface::connectToControl() {
    QObject::connect(ownSlot_.get(), &GuiVpnClientControlSlot::signalStatusChanged, widgetSlot_.get(),
                     &BaseWidgetSlot::slotStatusChanged, Qt::DirectConnection);
    GuiVpnClientControlSlot* control = vpnClientControl().slot();
    QObject::connect(control, &GuiVpnClientControlSlot::signalStatusChanged, widgetSlot_.get(),
                     &BaseWidgetSlot::slotStatusChanged);
    QObject::connect(control, &GuiVpnClientControlSlot::signalNotification, widgetSlot_.get(),
                     &BaseWidgetSlot::slotNotification);
}

void BaseWidgetSlotInterface::slotStatusChanged(const VpnStatus& status) {
    // For example, an event whose resultCode is kResultCallFailed sets lastStatus_ to that code,
    // while a kResultStatus event stores the service's state. lastError_ always takes the event's
    // error field.
    lastStatus_ = status.resultCode == kResultStatus ? status.state : status.resultCode;
    lastError_ = status.error;
}

void BaseWidgetSlotInterface::slotNotification(const QString& text) {
    ut::CDebugObject::instance().write(ut::kDebugChannelMessage, ut::kDebugLevelInfo, text);
}

bool BaseWidgetSlotInterface::checkResult(int result, const QString& operation) {
    int code = 0;
    switch (result) {
        // Only 0, 1 and 2 produce an event. The event carries just the code and the operation
        // name.
        case 0: code = kResultCallDone; break;
        case 1:
            code = kResultCallFailed;
            ut::CDebugObject::instance().write(ut::kDebugChannelLog, ut::kDebugLevelError, rtFailText(operation));
            break;
        case 2: code = kResultServiceUnreachable; break;
        default: return true;
    }
    VpnStatus event;
    event.resultCode = code;
    event.operation = operation;
    emit ownSlot_->signalStatusChanged(event);
    return code == kResultCallDone;
}

void BaseWidgetSlotInterface::pollStatus() {
    vpncmgr::VpnStatus status{};
    if (!checkResult(vpnClientControl().GetStatus(status), QStringLiteral("getStatus"))) return;
    VpnStatus event;
    // Copies the service's status into the vpncmgr::VpnStatus base of the local event.
    static_cast<vpncmgr::VpnStatus&>(event) = status;
    event.resultCode = kResultStatus;
    // Read after the call: a link made meanwhile is never counted too low.
    event.link = vpnClientControl().linkNumber();
    // Called directly rather than through a signal, so the window's override runs at once.
    slotStatusChanged(event);
}

}  // namespace vantrel::vpnclient
