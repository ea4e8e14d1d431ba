#pragma once

#include <QString>

#include <functional>
#include <string>

#include "client/vpnclient/connect_dlg.h"

namespace vantrel::vpnclient {

// Whether this process may write persistent.cfg itself: it runs as root, or
// its effective ids may write the file. Every doubt answers false.
bool hasPersistentRights();

// The connect window the tray program shows: ConnectDlg with the steps of
// the machine-wide persistent connection. The program writes persistent.cfg
// through Config (whose saver the elevated helper may replace); without the
// rights to do so the persistent steps are refused with a warning.
class PersistentDlg : public ConnectDlg {
    Q_OBJECT
public:
    using RightsCheck = std::function<bool()>;

    explicit PersistentDlg(CheckCertManager* manager = nullptr);

    bool checkPersistentRights() override;
    bool savePersistentOnAccept(const CheckCertificate& job) override;
    bool confirmPersistentDisconnect() override;

    // The persistent connection, active, into persistent.cfg.
    bool savePersistentConnection(const QString& server, QWidget* parent, int port, const std::string& fingerprint,
                                  const QString& user, const crypto::SecretBytes& password);
    // The persistent connection marked inactive.
    bool savePersistentInactive(QWidget* parent);

    // Replaces hasPersistentRights (tests run as root).
    void setRightsCheckForTest(RightsCheck check) { rights_ = std::move(check); }

public slots:
    // The administrator shield on Connect while "Persistent connection" is
    // ticked.
    void slotPersistentChanged() override;

private:
    RightsCheck rights_ = hasPersistentRights;
};

}  // namespace vantrel::vpnclient
