#include "client/vpnclient/connect_window_access.h"

#include <utility>

#include "client/vpnclient/credentials_wnd.h"
#include "client/vpnclient/persistent_dlg.h"
#include "client/vpnclient/vwidgets.h"

namespace vantrel::vpnclient {

namespace {

// The program's connect window: the connect dialog with the persistent
// connection's steps.
class ProgramConnectWindow : public ConnectWindowAccess {
public:
    QWidget* widget() override { return &dialog_; }
    void loadData() override { dialog_.loadData(); }
    void slotDisconnect() override { dialog_.slotDisconnect(); }
    void retranslate() override {
        dialog_.retranslateUi(&dialog_);
        for (CredentialsWnd* page : {dialog_.m_wndDisconnected, dialog_.m_wndConnected}) {
            page->retranslateUi(page);
            page->m_edPassword->setSavedPasswordHint();
        }
        // The status shown again in the new language; a connection that is
        // up must not hide the window now.
        const bool hide = dialog_.hideOnConnected();
        dialog_.setHideOnConnected(false);
        dialog_.pollStatus();
        dialog_.setHideOnConnected(hide);
    }

private:
    PersistentDlg dialog_;
};

ConnectWindowFactory& factory() {
    static ConnectWindowFactory current;
    return current;
}

}  // namespace

ConnectWindowFactory setConnectWindowFactory(ConnectWindowFactory replacement) {
    return std::exchange(factory(), std::move(replacement));
}

std::unique_ptr<ConnectWindowAccess> makeConnectWindow() {
    if (factory()) return factory()();
    return std::make_unique<ProgramConnectWindow>();
}

}  // namespace vantrel::vpnclient
