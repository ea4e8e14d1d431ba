#pragma once

#include <QString>

#include <functional>
#include <string>

#include "client/vpnclient/connect_dlg.h"
#include "vpncmgr/persistent_undo.h"

namespace vantrel::vpnclient {

// Whether this process writes persistent.cfg itself: its effective uid is 0.
// Everyone else goes through the elevated helper (ComConfig).
bool hasPersistentRights();

// The connect window the tray program shows: ConnectDlg with the steps of
// the machine-wide persistent connection. As root the program writes
// persistent.cfg through Config; otherwise the elevated helper writes it,
// and only for a caller the helper finds elevated.
class PersistentDlg : public ConnectDlg {
    Q_OBJECT
public:
    using RightsCheck = std::function<bool()>;

    explicit PersistentDlg(CheckCertRelay* checks = nullptr);

    bool checkPersistentRights() override;
    PersistentSave savePersistentOnAccept(const certs::CheckCertificate& job) override;
    bool undoPersistentSave() override;
    bool confirmPersistentDisconnect() override;

    // The persistent connection, active, into persistent.cfg. As root,
    // undoPersistentSave can take it back.
    bool savePersistentConnection(const QString& server, QWidget* parent, int port, const std::string& fingerprint,
                                  const QString& user, const crypto::SecretBytes& password);
    // The persistent connection marked inactive.
    bool savePersistentInactive(QWidget* parent);

    // Replaces hasPersistentRights (tests run as root; false takes them
    // through the helper).
    void setRightsCheckForTest(RightsCheck check) { rights_ = std::move(check); }

public slots:
    // The administrator shield on Connect while "Persistent connection" is
    // ticked.
    void slotPersistentChanged() override;

private:
    RightsCheck rights_ = hasPersistentRights;
    // Root's last save, to take back (the helper keeps its own).
    vpncmgr::PersistentUndo undo_;
};

}  // namespace vantrel::vpnclient
