#include "client/vpnclient/persistent_dlg.h"

#include <QCoreApplication>
#include <QIcon>

#include "client/vpnclient/config.h"
#include "client/vpnclient/message_box.h"
#include "client/vpnclient/ut/ut_system.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpnclient {

bool hasPersistentRights() {
    if (ut::isProcessElevated()) return true;
    const std::string path = vpncmgr::VpnConfig::persistentPath();
    return !path.empty() && ut::utIsFileWritable(QString::fromStdString(path));
}

PersistentDlg::PersistentDlg(CheckCertManager* manager) : ConnectDlg(manager) {}

void PersistentDlg::slotPersistentChanged() {
    QCheckBox* box = m_wndDisconnected->m_chkPersistent;
    if (box->isVisibleTo(this) && box->isChecked()) {
        // The desktop theme's shield, else the program's own.
        m_btnConnect->setIcon(QIcon::fromTheme(QStringLiteral("security-high"), QIcon(QStringLiteral(":/shield.png"))));
    } else {
        m_btnConnect->setIcon(QIcon());
    }
}

bool PersistentDlg::checkPersistentRights() {
    if (rights_()) return true;
    messageBox(this, QMessageBox::Warning, ut::utAppTitle(),
               QCoreApplication::translate("PersistentDlg",
                                           "Persistent VPN connection can be established only by an administrator."),
               QMessageBox::Ok);
    return false;
}

bool PersistentDlg::savePersistentOnAccept(const CheckCertificate& job) {
    const ConnectRequest* request = pendingConnection(static_cast<uint32_t>(job.vpnId));
    if (!request) return false;
    return savePersistentConnection(request->server, this, request->port, job.fingerprint, request->user,
                                    request->password);
}

bool PersistentDlg::savePersistentConnection(const QString& server, QWidget* parent, int port,
                                             const std::string& fingerprint, const QString& user,
                                             const crypto::SecretBytes& password) {
    Config& config = Config::instance();
    config.readPersistent(parent);
    vpncmgr::VpnConfig::PersistentConn& conn = config.model().persistentConn();
    conn.server = server.toUtf8().toStdString();
    conn.port = port;
    conn.fingerprint = fingerprint;
    conn.username = user.toUtf8().toStdString();
    conn.password.assign(password.begin(), password.end());
    conn.active = true;
    return config.savePersistent(parent);
}

bool PersistentDlg::confirmPersistentDisconnect() {
    if (!rights_()) {
        messageBox(this, QMessageBox::Warning, ut::utAppTitle(),
                   QCoreApplication::translate(
                       "PersistentDlg", "Persistent VPN connection can be disconnected only by an administrator."),
                   QMessageBox::Ok);
        return false;
    }
    const QMessageBox::StandardButton answer = messageBox(
        this, QMessageBox::Question, ut::utAppTitle(),
        QCoreApplication::translate("PersistentDlg", "Do you really want to disconnect persistent VPN connection?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return false;
    return savePersistentInactive(this);
}

bool PersistentDlg::savePersistentInactive(QWidget* parent) {
    Config& config = Config::instance();
    config.readPersistent(parent);
    config.model().persistentConn().active = false;
    return config.savePersistent(parent);
}

}  // namespace vantrel::vpnclient
