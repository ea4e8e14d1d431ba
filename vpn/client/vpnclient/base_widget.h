#pragma once

#include <QDialog>
#include <QObject>
#include <QString>

#include <memory>
#include <type_traits>
#include <utility>

#include "client/vpnclient/gui_status.h"
#include "client/vpnclient/gui_vpn_client_control.h"

// The mixin through which a window follows the service: every status and
// notification of the control object reaches the window in the GUI thread,
// the result of each control call becomes a local status event (1001 done,
// 1002 failed, 1003 service unreachable), and the window may poll the status.
namespace vantrel::vpnclient {

class BaseWidgetSlotInterface;

// Receives the control object's signals for one window (a QObject without
// parent, so that the window's own base need not be one).
class BaseWidgetSlot : public QObject {
    Q_OBJECT
public:
    explicit BaseWidgetSlot(BaseWidgetSlotInterface& window) : window_(window) {}

public slots:
    void slotStatusChanged(vantrel::vpnclient::VpnStatus status);
    void slotNotification(QString text);

private:
    BaseWidgetSlotInterface& window_;
};

// What a window that follows the service implements.
class BaseWidgetSlotInterface {
public:
    BaseWidgetSlotInterface();
    virtual ~BaseWidgetSlotInterface();
    BaseWidgetSlotInterface(const BaseWidgetSlotInterface&) = delete;
    BaseWidgetSlotInterface& operator=(const BaseWidgetSlotInterface&) = delete;

    // Records lastStatus() and lastError(); windows do the same first (call
    // this) and then update their controls.
    virtual void slotStatusChanged(const VpnStatus& status);
    // Notifications go to the GUI debug list; the status shown is left as it
    // is (the service sends none unless asked).
    virtual void slotNotification(const QString& text);

    // The state of the last event with resultCode 1000, else its resultCode
    // (1001, 1002, 1003); -1 before the first.
    int lastStatus() const { return lastStatus_; }
    // The error field of the last event; -1 before the first.
    int lastError() const { return lastError_; }

    // Turns a control call's result into a local event for this window
    // (delivered before it returns): 0 gives 1001 and true, 1 gives 1002 and
    // "RT_Fail from '<operation>()'" in the GUI debug list and false, 2 gives
    // 1003 and false; any other result no event and true.
    bool checkResult(int result, const QString& operation);
    // GetStatus on the control object; when checkResult("getStatus") lets it
    // go on, the status itself follows with resultCode 1000.
    void pollStatus();

    GuiVpnClientControlSlot* ownSlotForTest() const { return ownSlot_.get(); }

protected:
    // Connects the window to its own slot object (direct) and to the control
    // object's signals (automatic: queued from the RPC client's threads);
    // the first call builds the control object.
    void connectToControl();

private:
    int lastStatus_ = -1;
    int lastError_ = -1;
    std::unique_ptr<BaseWidgetSlot> widgetSlot_;
    std::unique_ptr<GuiVpnClientControlSlot> ownSlot_;
};

// The mixin over a window template T (VWindow or VDialog of a form).
template <class T>
class BaseWidget : public T, public BaseWidgetSlotInterface {
public:
    // A dialog gets a title bar with its system menu when no flags are given.
    explicit BaseWidget(QWidget* parent = nullptr, Qt::WindowFlags flags = {})
        : T(parent, flags ? flags : defaultFlags()) {
        connectToControl();
    }

private:
    static Qt::WindowFlags defaultFlags() {
        if constexpr (std::is_base_of_v<QDialog, T>) {
            return Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
        } else {
            return {};
        }
    }
};

}  // namespace vantrel::vpnclient
