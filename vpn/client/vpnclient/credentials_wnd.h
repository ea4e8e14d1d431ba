#pragma once

#include <QWidget>

#include "client/vpnclient/v_window.h"
#include "client/vpnclient/vwidgets.h"
#include "ui_credentials_wnd.h"

namespace vantrel::vpnclient {

// The input fields of one VPN connection (server, user name, password, "Save
// password", "Persistent connection"). No behaviour of its own: the connect
// window sets its validators, reads and writes its fields and wires them.
class CredentialsWnd : public VWindow<Ui::TCredentialsWnd, QWidget> {
    Q_OBJECT
public:
    explicit CredentialsWnd(QWidget* parent = nullptr, Qt::WindowFlags flags = {}) : VWindow(parent, flags) {}
};

}  // namespace vantrel::vpnclient
