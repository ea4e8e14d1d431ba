/*
 * Carries out the persistent-connection steps of the connect window: the rights check, the save
 * when a certificate is accepted, its undo, the disconnect question and the save as inactive. Each
 * step branches on rights_(). When it is true, this process edits persistent.cfg through Config
 * and keeps undo_ for its last save. Otherwise every step needs ComConfig's helper object first. A
 * failed helper call returns false with no box from this file, while a helper that answers "not
 * saved" gets the "Cannot save" box.
 */
#include "client/vpnclient/persistent_dlg.h"

#include <QCoreApplication>
#include <QIcon>

#include "client/tvxadm/admin_client.h"
#include "client/vpnclient/com_config.h"
#include "client/vpnclient/config.h"
#include "client/vpnclient/message_box.h"
#include "client/vpnclient/ut/ut_system.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpnclient {

namespace {

// Translated in the "PersistentDlg" context when shown, so texts passed here must be marked in
// that same context, as the two constants below are.
void warning(QWidget* parent, const char* text) {
    messageBox(parent, QMessageBox::Warning, ut::utAppTitle(), QCoreApplication::translate("PersistentDlg", text),
               QMessageBox::Ok);
}

void cannotSave(QWidget* parent) {
    messageBox(parent, QMessageBox::Critical, ut::utAppTitle(),
               QCoreApplication::translate("PersistentDlg", "Cannot save persistent configuration."), QMessageBox::Ok);
}

const char* const kOnlyAdminConnects =
    QT_TRANSLATE_NOOP("PersistentDlg", "Persistent VPN connection can be established only by an administrator.");
const char* const kOnlyAdminDisconnects =
    QT_TRANSLATE_NOOP("PersistentDlg", "Persistent VPN connection can be disconnected only by an administrator.");

}  // namespace

bool hasPersistentRights() { return tvxadm::hasPersistentRights(); }

PersistentDlg::PersistentDlg(CheckCertRelay* checks) : ConnectDlg(checks) {}

void PersistentDlg::slotPersistentChanged() {
    QCheckBox* box = m_wndDisconnected->m_chkPersistent;
    // A box hidden from this window counts as unticked, so Connect shows no shield then.
    if (box->isVisibleTo(this) && box->isChecked()) {
        // The desktop theme's shield, else the program's own.
        m_btnConnect->setIcon(QIcon::fromTheme(QStringLiteral("security-high"), QIcon(QStringLiteral(":/shield.png"))));
    } else {
        m_btnConnect->setIcon(QIcon());
    }
}

bool PersistentDlg::checkPersistentRights() {
    if (rights_()) return true;
    // Every doubt refuses: no helper, a failed call or a helper that is not
    // elevated (the helper's failures are shown by ComConfig).
    ComConfig& com = ComConfig::instance();
    bool elevated = false;
    if (!com.object(this) || !com.isElevated(this, elevated)) return false;
    // Elevation is asked only of the helper; a reachable helper answering "not elevated" is the
    // only case that shows the warning.
    if (elevated) return true;
    warning(this, kOnlyAdminConnects);
    return false;
}

ConnectDlg::PersistentSave PersistentDlg::savePersistentOnAccept(const certs::CheckCertificate& job) {
    // The helper first: the administrator's authentication may take long,
    // and the attempt may end meanwhile.
    if (!rights_() && !ComConfig::instance().object(this)) return PersistentSave::NotSaved;
    // Only while the attempt waits, with the password it was made with: a
    // file saved for an ended attempt would hold a connection nobody
    // answered for, or no password at all.
    if (!attemptWaits(job)) return PersistentSave::AttemptOver;
    // attemptWaits(job) passed just above, so the request is looked up only for an attempt that
    // still waits.
    const ConnectRequest* request = pendingConnection(static_cast<uint32_t>(job.vpnId));
    return savePersistentConnection(request->server, this, request->port, job.fingerprint, request->user,
                                    request->password)
               ? PersistentSave::Saved
               : PersistentSave::NotSaved;
}

bool PersistentDlg::undoPersistentSave() {
    // Without rights, the undo is the helper's, and it counts only when the call succeeds and the
    // helper reports it undone.
    if (!rights_()) {
        ComConfig& com = ComConfig::instance();
        bool undone = false;
        return com.object(this) && com.undoSaveActive(this, undone) && undone;
    }
    return undo_.undo();
}

bool PersistentDlg::savePersistentConnection(const QString& server, QWidget* parent, int port,
                                             const std::string& fingerprint, const QString& user,
                                             const crypto::SecretBytes& password) {
    if (!rights_()) {
        // The helper writes the file; this process may not even read it.
        tvxadm::SaveActiveArgs args;
        args.server = server.toUtf8().toStdString();
        args.port = port;
        args.fingerprint = fingerprint;
        args.username = user.toUtf8().toStdString();
        args.password.assign(password.begin(), password.end());
        ComConfig& com = ComConfig::instance();
        bool saved = false;
        if (!com.object(parent) || !com.saveActive(parent, args, saved)) return false;
        // A false from saveActive means the call itself failed; a true with saved false means the
        // helper answered and could not write, which is the only case this file reports.
        if (!saved) cannotSave(parent);
        return saved;
    }
    Config& config = Config::instance();
    config.readPersistent(parent);
    // Taken before the model changes, so the undo holds the state before this save; after() runs
    // only once the save succeeded, and forget() drops it on failure so nothing unsaved can be
    // taken back.
    const bool undoable = undo_.before();
    vpncmgr::VpnConfig::PersistentConn& conn = config.model().persistentConn();
    conn.server = server.toUtf8().toStdString();
    conn.port = port;
    conn.fingerprint = fingerprint;
    conn.username = user.toUtf8().toStdString();
    conn.password.assign(password.begin(), password.end());
    conn.active = true;
    if (!config.savePersistent(parent)) {
        undo_.forget();
        return false;
    }
    if (undoable) undo_.after();
    return true;
}

bool PersistentDlg::confirmPersistentDisconnect() {
    // No is the default button, so Enter alone keeps the connection.
    const QMessageBox::StandardButton answer = messageBox(
        this, QMessageBox::Question, ut::utAppTitle(),
        QCoreApplication::translate("PersistentDlg", "Do you really want to disconnect persistent VPN connection?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Any answer but Yes, closing the box included, leaves the connection as it is.
    if (answer != QMessageBox::Yes) return false;
    return savePersistentInactive(this);
}

bool PersistentDlg::savePersistentInactive(QWidget* parent) {
    if (!rights_()) {
        ComConfig& com = ComConfig::instance();
        bool elevated = false;
        if (!com.object(parent) || !com.isElevated(parent, elevated)) return false;
        // Unlike the save, the disconnect asks for elevation before the helper is asked to write.
        if (!elevated) {
            warning(parent, kOnlyAdminDisconnects);
            return false;
        }
        bool saved = false;
        if (!com.saveInactive(parent, saved)) return false;
        if (!saved) cannotSave(parent);
        return saved;
    }
    // The record of root's last save is dropped before the file changes again.
    undo_.forget();
    Config& config = Config::instance();
    config.readPersistent(parent);
    config.model().persistentConn().active = false;
    return config.savePersistent(parent);
}

}  // namespace vantrel::vpnclient
