#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "client/vpnclient/base_widget.h"
#include "client/vpnclient/certs/check_cert.h"
#include "client/vpnclient/credentials_wnd.h"
#include "client/vpnclient/v_window.h"
#include "crypto/secret_bytes.h"
#include "ui_connect_dlg.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpnclient {

class CheckCertRelay;

namespace ut {
class UtWindowSaver;
}

// The window in which the user enters server, user name and password,
// connects and disconnects, and follows the state of the connection. It
// answers the service's certificate question for connections it owns, and
// records a connection it started in user.cfg and "/lastConnected" once it
// is up. Abstract: the persistent connection's three steps are
// PersistentDlg's.
class ConnectDlg : public BaseWidget<VDialog<Ui::TConnectDlg>> {
    Q_OBJECT
public:
    // What the controls show; each enableControls writes its name to the
    // debug list.
    enum class ControlsState {
        Disconnected = 0,
        Connecting = 1,
        Ssl = 2,
        Connected = 3,
        Disconnecting = 4,
        Error = 5,
        RpcError = 6,
        ErrorReconnect = 7,
    };

    // `checks`: the certificate-check thread (the process's by default),
    // started here.
    explicit ConnectDlg(CheckCertRelay* checks = nullptr);
    ~ConnectDlg() override;

    // The server list from the user's connections, "/lastConnected" chosen,
    // then the service's status.
    void loadData() override;
    void saveData() override {}
    bool checkData() override { return true; }

    // May the user make this connection persistent; false cancels the connect.
    virtual bool checkPersistentRights() = 0;
    // What became of the persistent connection an accepted certificate was
    // for.
    enum class PersistentSave {
        Saved,
        NotSaved,     // the certificate is denied at once
        AttemptOver,  // the attempt no longer waits for the answer: nothing is sent
    };
    // Stores the persistent connection whose certificate was accepted, only
    // while attemptWaits(job) right before the file is written.
    virtual PersistentSave savePersistentOnAccept(const certs::CheckCertificate& job) = 0;
    // Takes back the last save of savePersistentOnAccept, the file as it was
    // before (the service did not take the answer it was made for); false
    // when it could not be put back.
    virtual bool undoPersistentSave() = 0;
    // Asks before the persistent connection is disconnected and stores it
    // inactive; false cancels the disconnect.
    virtual bool confirmPersistentDisconnect() = 0;

    void slotStatusChanged(const VpnStatus& status) override;

    // Cleared by the tray window while it re-applies the status after a
    // change of language.
    bool hideOnConnected() const { return hideOnConnected_; }
    void setHideOnConnected(bool on) { hideOnConnected_ = on; }

    ControlsState controlsState() const { return controlsState_; }

    // What a connect this window sent (and the service accepted) was made
    // of. The password is kept only until the connection is saved or ends.
    struct ConnectRequest {
        QString server;  // the host part of the server field
        int port = 0;
        QString user;
        crypto::SecretBytes password;  // UTF-8; wiped when freed
        bool passwordKept = false;
        bool savePassword = false;
        bool persistent = false;  // the "Persistent connection" box
        uint64_t link = 0;        // the link to the service the connect went over
    };
    const ConnectRequest* pendingConnection(uint32_t vpnId) const;

    // The questions evaluateCertificate would ask through the certificate
    // windows; null restores them.
    void setCertQuestionsForTest(certs::CertQuestions* questions) { questionsForTest_ = questions; }

public slots:
    void slotDisconnect();
    virtual void slotPersistentChanged() {}
    void slotAcceptCert(const vantrel::vpnclient::certs::CheckCertificate& job);
    void slotConnect();
    void slotServerActivated();
    void slotServerChanged();
    void slotUserChanged();
    void slotSavePasswordChanged();

public:
    // Opening: the input settled first (settleInput).
    void setVisible(bool visible) override;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

    void enableControls(ControlsState state);
    void updateConnectButton();
    void updateStatusLine(int state, const VpnStatus& status);
    void showInputPage();
    void showConnectionPage(const VpnStatus& status);
    // Placeholder mode and "Save password" from `saved` (none: placeholder
    // off), the field reset, "Persistent connection" enabled by the rule.
    void resetPassword(const vpncmgr::VpnConfig::UserConn* saved);
    // A job for the certificate of this window's attempt `status` shows
    // checking it, stamped with the link the status came over.
    void requestServerCertificate(const VpnStatus& status);
    // Whether the attempt `job` asks about still waits for this window's
    // answer: read now over the job's link, the service shows this window's
    // attempt (ownAttempt) checking the certificate, owned by this window's
    // session, and the password of its connect is still kept.
    bool attemptWaits(const certs::CheckCertificate& job);
    void saveUserConnection(uint32_t vpnId);

private:
    // One line of the server list: a saved user connection.
    struct ServerEntry {
        QString user;
        std::string server;  // the saved connection's key, looked up when needed
        int32_t port = 0;
    };

    vpncmgr::VpnConfig::UserConn* savedConnection(const QString& displayText) const;
    void updatePersistentEnabled();
    // Empties the password field (or puts the saved-password hint back):
    // Connect waits until the user goes into the field again.
    void clearPasswordField();
    // After a failed login or another error: a typed password emptied (an
    // untouched saved one kept).
    void passwordAfterError();
    // The one rule wherever the window is shown or an attempt ends: while
    // the input page takes input, its fields show the connection the status
    // speaks of (when it is this user's), and the focus is in the first
    // field that needs input (the password when server and user are there).
    // `select`: a password still there is selected (typed over), which
    // another user's connection ending never does.
    void settleInput(bool select = true);
    // Server and user (and, for a connect sent from here, its two boxes) of
    // the connection `status` speaks of; nothing for another user's.
    void showStatusConnection(const VpnStatus& status);
    // The status is about the attempt this window sent: its id on the link
    // it came over (a service started again numbers from 1 again), owned by
    // this window or the machine's, to the server and as the user sent. The
    // one test of "this window's attempt", the certificate question's too.
    bool ownAttempt(const VpnStatus& status) const;
    // Forgets the attempts a status from the service says are over: all
    // sent over a link it says is lost, and those before the connection it
    // speaks of (the service runs one at a time).
    void dropEndedAttempts(const VpnStatus& status);
    // The input page takes input (also while another user's connection
    // shows only in the status line).
    bool takingInput() const;
    // The fields show the connection whose last attempt from here failed.
    bool failedConnectionShown() const;
    void fitStatusLine();
    // The status text's height at `width`, its minimum aside.
    int statusTextHeight(int width);
    // The window's least height with the status label that tall (which it
    // then keeps as its minimum).
    int minimumHeightWithStatus(int statusHeight);
    void forgetPassword(uint32_t vpnId);
    bool decide(const certs::CheckCertificate& job);
    void answer(const certs::CheckCertificate& job);
    // The question ends with its attempt: a status that no longer shows it
    // waiting (or a lost link) closes the question's windows and voids its
    // answer.
    void followQuestion(const VpnStatus& status);
    // Whether `job` is still to be asked: not answered, sent over the link
    // there is now, its attempt still this window's on that link, and the
    // one the last status showed waiting (when one came).
    bool stillAsked(const certs::CheckCertificate& job) const;
    // The answer to `job` was not used; `saveKept`: the persistent
    // connection saved for it could not be taken back.
    void tellAnswerNotUsed(const certs::CheckCertificate& job, bool saveKept);

    CheckCertRelay& checks_;
    std::map<QString, ServerEntry> serverEntries_;
    std::map<uint32_t, ConnectRequest> pendingConnections_;
    // An attempt as the service names it: its id on the link it holds on.
    struct Attempt {
        uint64_t link = 0;  // 0: none
        uint32_t vpnId = 0;
        bool operator==(const Attempt&) const = default;
    };
    static Attempt attemptOf(const certs::CheckCertificate& job);
    bool hideOnConnected_ = true;
    // The user went into the password field (focus or a key) since it was
    // last emptied. An emptied field counts as a password only then: else
    // Connect (the default button) would send an empty password the user
    // never chose, and an account without one confirms it this way.
    bool passwordConfirmed_ = false;
    // What a status from the service last showed; the same again changes
    // no field.
    struct ShownStatus {
        int32_t state = -1;
        uint32_t vpnId = 0;
        int32_t error = 0;
        uint64_t link = 0;
        bool operator==(const ShownStatus&) const = default;
    };
    std::optional<ShownStatus> shownStatus_;
    // The last status from the service, whose connection the fields show.
    std::optional<VpnStatus> serviceStatus_;
    // Being shown: QDialog sends the focus widget a focus event "by Tab"
    // then, which is no user's.
    bool showing_ = false;
    // Another user's connection came while the shown input page took input:
    // it shows in the status line only, and what is typed stays where it is
    // (Connect off while it runs). Until it ends or the window opens again.
    bool keptInput_ = false;
    // The connection of this window's last attempt, when it failed (a
    // refused login, another error, a refused certificate): a saved
    // password's hint then gets no focus on Connect.
    struct Endpoint {
        QString host;
        int port = 0;
        QString user;
    };
    std::optional<Endpoint> failedConnection_;
    ControlsState controlsState_ = ControlsState::Disconnected;
    ut::UtWindowSaver* saver_ = nullptr;  // a child of the window
    int statusExtra_ = 0;                 // what the window grew for a status text of more lines

    // One certificate question at a time: while one is open, a newer job
    // for another connection waits here (the newest only); a job for the
    // connection being asked about, or one already answered, is dropped.
    bool questionOpen_ = false;
    bool questionEnded_ = false;  // the open question's attempt ended
    Attempt asking_;
    std::optional<Attempt> answered_;
    // This window's attempt the last status showed waiting for its answer
    // (none, also after a lost link); unset before the first status.
    std::optional<Attempt> waitingAttempt_;
    std::unique_ptr<certs::CheckCertificate> waitingJob_;
    certs::CertQuestions* questionsForTest_ = nullptr;
};

const char* controlsStateName(ConnectDlg::ControlsState state);

}  // namespace vantrel::vpnclient
