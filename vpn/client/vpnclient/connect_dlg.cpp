#include "client/vpnclient/connect_dlg.h"

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QLayout>
#include <QLineEdit>
#include <QStackedWidget>
#include <algorithm>
#include <cstring>
#include <string>

#include "client/vpnclient/cert_dlgs.h"
#include "client/vpnclient/check_cert_relay.h"
#include "client/vpnclient/config.h"
#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/host_confirmation.h"
#include "client/vpnclient/message_box.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_system.h"
#include "client/vpnclient/ut/ut_validators.h"
#include "client/vpnclient/ut/ut_window_saver.h"
#include "crypto/wipe.h"
#include "vpncmgr/service_log.h"

namespace vantrel::vpnclient {

namespace {

constexpr int kServerMaxBytes = 255;
constexpr int kUserMaxBytes = 127;
constexpr int kPasswordMaxBytes = 255;
// The service's answer to a disconnect it refused.
constexpr int kDisconnectRefused = 1;
// The tunnel's code for a login the VPN server refused.
constexpr int kAuthenticationFailed = 161;
// The link to the service is lost (the RPC client's status).
constexpr int kStateServiceLost = 7;
// The state of an attempt that waits for the answer to its certificate
// question (shown to its owner only).
constexpr int32_t kCheckingCertificate = 2;
constexpr int32_t kConnecting = 1;

QString utf8Text(const char* text, std::size_t size) {
    return QString::fromUtf8(text, static_cast<qsizetype>(::strnlen(text, size)));
}

// To the debug window and the program's debug.log.
void noteLine(const std::string& text) {
    ut::CDebugObject::instance().info("%s", text.c_str());
    vpncmgr::logDebug(vpncmgr::kLogInfo, "ConnectDlg: %s", text.c_str());
}

uint16_t hostPort(const vpncmgr::VpnStatus& status) {
    uint16_t networkPort = 0;
    std::memcpy(&networkPort, &status.port, sizeof networkPort);
    return ntohs(networkPort);
}

}  // namespace

const char* controlsStateName(ConnectDlg::ControlsState state) {
    switch (state) {
        case ConnectDlg::ControlsState::Disconnected: return "Disconnected";
        case ConnectDlg::ControlsState::Connecting: return "Connecting";
        case ConnectDlg::ControlsState::Ssl: return "Ssl";
        case ConnectDlg::ControlsState::Connected: return "Connected";
        case ConnectDlg::ControlsState::Disconnecting: return "Disconnecting";
        case ConnectDlg::ControlsState::Error: return "Error";
        case ConnectDlg::ControlsState::RpcError: return "RpcError";
        case ConnectDlg::ControlsState::ErrorReconnect: return "ErrorReconnect";
    }
    return "?";
}

ConnectDlg::ConnectDlg(CheckCertRelay* checks)
    : BaseWidget(nullptr, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint),
      checks_(checks ? *checks : CheckCertRelay::instance()) {
    m_fraHeading->setStyleSheet(QStringLiteral("background:rgb(255, 255, 255)"));

    CredentialsWnd* input = m_wndDisconnected;
    auto* serverValidator = new ut::UtJoinValidator(this);
    serverValidator->addValidator(QStringLiteral("server"), new VpnServerValidator(serverValidator));
    serverValidator->addValidator(QStringLiteral("length"),
                                  new ut::UtLengthValidator(serverValidator, kServerMaxBytes));
    input->m_cboServer->lineEdit()->setValidator(serverValidator);
    input->m_cboServer->setDuplicatesEnabled(false);
    input->m_edUsername->setValidator(new ut::UtLengthValidator(this, kUserMaxBytes));
    input->m_edPassword->setValidator(new ut::UtLengthValidator(this, kPasswordMaxBytes));
    input->m_edPassword->setDummyAutomaticResize(true);  // the saved-password hint is shown whole
    input->m_chkPersistent->setEnabled(false);

    saver_ = new ut::UtWindowSaver(this, QStringLiteral("/ConnectDlg"));
    saver_->setPassingHeight([this] { return isMaximized() ? 0 : statusExtra_; });
    saver_->restoreCentred();
    // Closed while a longer status text showed: that room is given back
    // when the next text needs less, as within one run.
    statusExtra_ = saver_->restoredPassingHeight();
    m_btnConnect->setMinimumHeight(26);

    checks_.start();
    installEventFilter(this);
    m_lblStatus1->installEventFilter(this);
    input->m_edPassword->installEventFilter(this);

    connect(input->m_cboServer, &QComboBox::activated, this, &ConnectDlg::slotServerActivated);
    connect(input->m_cboServer, &QComboBox::editTextChanged, this, &ConnectDlg::slotServerChanged);
    connect(input->m_edUsername, &QLineEdit::textChanged, this, &ConnectDlg::slotUserChanged);
    connect(input->m_edPassword, &QLineEdit::textChanged, this, [this] { updateConnectButton(); });
    connect(m_btnConnect, &QPushButton::clicked, this, &ConnectDlg::slotConnect);
    connect(m_btnDisconnect, &QPushButton::clicked, this, &ConnectDlg::slotDisconnect);
    connect(input->m_chkSavePassword, &QCheckBox::clicked, this, &ConnectDlg::slotSavePasswordChanged);
    connect(input->m_chkPersistent, &QCheckBox::clicked, this, &ConnectDlg::slotPersistentChanged);
    // The shield follows the box also where the input page comes back (after
    // another connection was shown).
    connect(m_wsCredentials, &QStackedWidget::currentChanged, this, &ConnectDlg::slotPersistentChanged);
    connect(&checks_, &CheckCertRelay::signalAcceptCert, this, &ConnectDlg::slotAcceptCert);
}

ConnectDlg::~ConnectDlg() = default;

const ConnectDlg::ConnectRequest* ConnectDlg::pendingConnection(uint32_t vpnId) const {
    const auto it = pendingConnections_.find(vpnId);
    return it == pendingConnections_.end() ? nullptr : &it->second;
}

bool ConnectDlg::eventFilter(QObject* object, QEvent* event) {
    if (object == this && event->type() == QEvent::WindowStateChange && isMinimized()) {
        // Minimising closes: the window stays reachable from the tray.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        QCoreApplication::postEvent(this, new QEvent(QEvent::Close));
        return true;
    }
    if (object == m_lblStatus1 && event->type() == QEvent::Resize) fitStatusLine();
    if (object == m_wndDisconnected->m_edPassword && !passwordConfirmed_ && !showing_) {
        const auto reason =
            event->type() == QEvent::FocusIn ? static_cast<QFocusEvent*>(event)->reason() : Qt::OtherFocusReason;
        const bool byUser = reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason ||
                            reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
        // A click into the field counts also when the focus is there already
        // (put there after a failed login).
        if (byUser || event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress) {
            passwordConfirmed_ = true;
            updateConnectButton();
        }
    }
    return BaseWidget::eventFilter(object, event);
}

int ConnectDlg::statusTextHeight(int width) {
    // A label answers no less than its minimum height.
    const int minimum = m_lblStatus1->minimumHeight();
    m_lblStatus1->setMinimumHeight(0);
    const int height = m_lblStatus1->heightForWidth(width);
    m_lblStatus1->setMinimumHeight(minimum);
    return height;
}

int ConnectDlg::minimumHeightWithStatus(int statusHeight) {
    m_lblStatus1->setMinimumHeight(statusHeight);
    // The layouts between the label and the window keep their sizes until
    // told.
    hboxLayout->invalidate();
    gridLayout1->invalidate();
    m_fraHeading->updateGeometry();
    vboxLayout->invalidate();
    layout()->invalidate();
    return layout()->totalMinimumSize().height();
}

void ConnectDlg::fitStatusLine() {
    // A wrapped label gets no height of its own from the layout: a long
    // server name would be cut off below.
    const int needed = statusTextHeight(m_lblStatus1->width());
    if (needed <= 0 || needed == m_lblStatus1->minimumHeight() || !layout()) return;
    // The window grows only by the room a longer text lacks, and gives back
    // what it grew when the text gets shorter; room it had (its stored size,
    // or the user's) takes the text first. So the size stored is the size
    // shown, and the next start, restored to it, grows no further.
    const int before = height() - statusExtra_;
    const int least = minimumHeightWithStatus(needed);
    if (isMaximized() || isMinimized()) return;
    layout()->activate();
    resize(width(), std::max(before, least));
    // Kept on the screen, it may have grown less.
    statusExtra_ = std::max(0, height() - before);
}

void ConnectDlg::hideEvent(QHideEvent* event) {
    saver_->save();
    BaseWidget::hideEvent(event);
}

// ---- what the window shows ---------------------------------------------------

void ConnectDlg::slotStatusChanged(const VpnStatus& status) {
    BaseWidgetSlotInterface::slotStatusChanged(status);
    const int state = lastStatus();
    updateStatusLine(state, status);
    const bool fromService = status.resultCode == kResultStatus;
    if (fromService) dropEndedAttempts(status);
    const bool ours = ownAttempt(status);
    followQuestion(status);
    // While the input page already takes input, only this window's own
    // attempt ends there: another user's connection coming and going must
    // not move the focus or empty the password in the middle of typing.
    const bool wasTakingInput = takingInput();
    // The status shown already, applied again (after a change of language,
    // or read again): its steps ran when it came; what was typed since stays.
    bool repeated = false;
    if (fromService) {
        const ShownStatus shown{status.state, status.vpnId, status.error, status.link};
        repeated = shownStatus_ == shown;
        shownStatus_ = shown;
        serviceStatus_ = status;
    }
    if (fromService && state != 2 && answered_ == Attempt{status.link, status.vpnId}) {
        answered_.reset();  // the question of that connection is over
    }
    // The ids of a lost link may come again for other connections.
    if (fromService && state == kStateServiceLost) answered_.reset();
    if (fromService || state == kResultServiceUnreachable) {
        // Another user's connection while this user may be typing: the page,
        // the fields and the focus stay; the status line says what runs.
        const bool running = state == 1 || state == 2 || state == 3 || state == 4 || state == 6;
        keptInput_ =
            running && !ours && wasTakingInput && isVisible() && m_wsCredentials->currentWidget() == m_pgDisconnected;
    }
    if (ours) {
        const ConnectRequest& request = pendingConnections_.at(status.vpnId);
        if (state == 3) {
            failedConnection_.reset();
        } else if (state == 5 || state == 6 || (state == 0 && status.error != 0)) {
            failedConnection_ = Endpoint{request.server, request.port, request.user};
        }
    }
    switch (state) {
        case 0:
            if (ours) forgetPassword(status.vpnId);
            enableControls(ControlsState::Disconnected);
            showInputPage();
            break;
        case 1:
            if (ours) {
                m_wsCredentials->setCurrentWidget(m_pgDisconnected);
            } else if (!keptInput_) {
                showConnectionPage(status);
            }
            enableControls(ControlsState::Connecting);
            break;
        case 2:
            enableControls(ControlsState::Ssl);
            // Only the owner's session sees this state, and the service
            // says whose: also a connection this program took over from
            // another login of its user (nobody else would be asked).
            if (status.isOwner) requestServerCertificate(status);
            break;
        case 3:
            if (ours) {
                m_wsCredentials->setCurrentWidget(m_pgDisconnected);
            } else if (!keptInput_) {
                showConnectionPage(status);
            }
            enableControls(ControlsState::Connected);
            if (ours) {
                if (hideOnConnected_) hide();
                saveUserConnection(status.vpnId);
            }
            break;
        case 4: enableControls(ControlsState::Disconnecting); break;
        case 5:
            if (ours) forgetPassword(status.vpnId);
            enableControls(ControlsState::Error);
            showInputPage();
            if (!repeated && (ours || !wasTakingInput)) passwordAfterError();
            break;
        case 6:
            enableControls(ControlsState::ErrorReconnect);
            // The persistent connection's login failed: it tries the same
            // password again, and the user types a new one once he has
            // disconnected it.
            if (!repeated && ours && status.error == kAuthenticationFailed) passwordAfterError();
            break;
        case kStateServiceLost:
        case kResultServiceUnreachable: enableControls(ControlsState::RpcError); break;
        default: break;
    }
    // An attempt ended (failed, refused, cancelled or disconnected).
    if (!repeated && (ours || !wasTakingInput) && fromService && (state == 0 || state == 5)) settleInput(ours);
}

bool ConnectDlg::ownAttempt(const VpnStatus& status) const {
    if (status.resultCode != kResultStatus) return false;
    const ConnectRequest* request = pendingConnection(status.vpnId);
    if (!request || request->link != status.link) return false;
    // Another login's connection; the machine's own has no owner.
    const bool machines = !status.isOwner && status.persistent;
    if (!status.isOwner && !machines) return false;
    // The service shows the machine's user name to no user but root.
    const QString user = utf8Text(status.user, sizeof status.user);
    return utf8Text(status.server, sizeof status.server) == request->server && hostPort(status) == request->port &&
           (user == request->user || (machines && user.isEmpty()));
}

void ConnectDlg::dropEndedAttempts(const VpnStatus& status) {
    const bool lost = status.state == kStateServiceLost;
    const auto dropped = std::erase_if(pendingConnections_, [&](const auto& entry) {
        const uint64_t link = entry.second.link;
        if (lost) return link <= status.link;
        return link < status.link || (link == status.link && entry.first < status.vpnId);
    });
    if (lost && dropped > 0) {
        noteLine("Link " + std::to_string(status.link) + " to the service lost: " + std::to_string(dropped) +
                 " connects sent over it forgotten.");
    }
}

bool ConnectDlg::takingInput() const {
    return controlsState_ == ControlsState::Disconnected || controlsState_ == ControlsState::Error || keptInput_;
}

bool ConnectDlg::failedConnectionShown() const {
    if (!failedConnection_) return false;
    const CredentialsWnd* input = m_wndDisconnected;
    const QString shown = input->m_cboServer->currentText();
    return hostPart(shown) == failedConnection_->host && portPart(shown) == failedConnection_->port &&
           input->m_edUsername->text() == failedConnection_->user;
}

void ConnectDlg::updateStatusLine(int state, const VpnStatus& status) {
    QString light;
    QString text;
    // A long server name wraps like in the balloon, instead of making the
    // window as wide as the name.
    const QString server = wrappableText(utf8Text(status.server, sizeof status.server));
    switch (state) {
        case 0:
            light = QStringLiteral(":/dotred.png");
            text = QCoreApplication::translate("ConnectDlg", "Disconnected");
            break;
        case 1:
        case 2:
            light = QStringLiteral(":/dotyellow.png");
            text = QCoreApplication::translate("ConnectDlg", "Connecting...");
            break;
        case 3:
            light = QStringLiteral(":/dotgreen.png");
            if (status.persistent && status.safeLan) {
                text = QCoreApplication::translate("ConnectDlg", "Connected to '%1' in persistent mode (client in LAN)")
                           .arg(server);
            } else if (status.persistent) {
                text = QCoreApplication::translate("ConnectDlg", "Connected to '%1' in persistent mode").arg(server);
            } else if (status.safeLan) {
                text = QCoreApplication::translate("ConnectDlg", "Connected to '%1' (client in LAN)").arg(server);
            } else {
                text = QCoreApplication::translate("ConnectDlg", "Connected to '%1'").arg(server);
            }
            break;
        case 4:
            light = QStringLiteral(":/dotyellow.png");
            text = QCoreApplication::translate("ConnectDlg", "Disconnecting...");
            break;
        case 5:
        case 6:
        case 7:
        case kResultServiceUnreachable:
            light = QStringLiteral(":/warningred.png");
            text = stateText(state, status.error, refusedControlServer());
            break;
        default: return;
    }
    m_lblStatus0->setPixmap(QPixmap(light));
    m_lblStatus0->setProperty("picture", light);  // for tests: which picture shows
    m_lblStatus1->setText(text);
    fitStatusLine();
}

void ConnectDlg::enableControls(ControlsState state) {
    controlsState_ = state;
    ut::CDebugObject::instance().write(ut::kDebugChannelMessage, ut::kDebugLevelInfo,
                                       QStringLiteral("enableControls(%1)").arg(controlsStateName(state)));
    bool pages = false;
    bool connectButton = false;
    bool disconnectButton = false;
    switch (state) {
        case ControlsState::Disconnected:
        case ControlsState::Error: pages = true; break;
        case ControlsState::Connecting:
        case ControlsState::Ssl:
        case ControlsState::Connected:
        case ControlsState::ErrorReconnect: disconnectButton = true; break;
        case ControlsState::Disconnecting:
        case ControlsState::RpcError: break;
    }
    if (keptInput_) pages = true;  // Connect stays off (updateConnectButton)
    m_wsCredentials->setEnabled(pages);
    m_btnConnect->setEnabled(connectButton);
    m_btnDisconnect->setEnabled(disconnectButton);
    if (pages) updateConnectButton();
}

void ConnectDlg::passwordAfterError() {
    // A typed password is gone; an untouched saved one stays.
    VPwdLineEdit* password = m_wndDisconnected->m_edPassword;
    const bool untouchedPlaceholder = password->dummyEnabled() && !password->textEntered();
    if (!untouchedPlaceholder) resetPassword(nullptr);
}

void ConnectDlg::settleInput(bool select) {
    if (!m_wsCredentials->isEnabled() || m_wsCredentials->currentWidget() != m_pgDisconnected) return;
    if (serviceStatus_) showStatusConnection(*serviceStatus_);
    // Where the user types next: else the focus stays where Qt put it when
    // the controls went off or the window opened (the server field, its
    // text selected or the cursor at its end), and a password typed there
    // would go out as a server name in clear.
    CredentialsWnd* input = m_wndDisconnected;
    VPwdLineEdit* password = input->m_edPassword;
    // The server name shown from its start.
    input->m_cboServer->lineEdit()->setCursorPosition(0);
    if (input->m_cboServer->currentText().isEmpty()) {
        input->m_cboServer->setFocus(Qt::OtherFocusReason);
    } else if (input->m_edUsername->text().isEmpty()) {
        input->m_edUsername->setFocus(Qt::OtherFocusReason);
    } else if (password->dummyEnabled() && !password->textEntered() && m_btnConnect->isEnabled() &&
               !failedConnectionShown()) {
        // The saved password needs nothing typed; the field would hide its
        // hint while it had the focus.
        m_btnConnect->setFocus(Qt::OtherFocusReason);
    } else if (password->dummyEnabled() && !password->textEntered()) {
        // The saved password failed: the hint selected under the focus, so
        // that the new password typed replaces it (Enter alone still sends
        // the saved one).
        password->focusOverHint();
    } else {
        password->setFocus(Qt::OtherFocusReason);
        // A password still there (the question refused, a disconnect) is
        // typed over, never added to.
        if (select) password->selectAll();
    }
}

void ConnectDlg::showStatusConnection(const VpnStatus& status) {
    QString host;
    int port = 0;
    QString user;
    const ConnectRequest* request = ownAttempt(status) ? pendingConnection(status.vpnId) : nullptr;
    if (request) {
        host = request->server;
        port = request->port;
        user = request->user;
    } else if (status.isOwner || status.sameUser) {
        // A connection of this user's made before this window knew of it
        // (an earlier run). Never another user's: he would choose the
        // server this user's password goes to.
        host = utf8Text(status.server, sizeof status.server);
        port = hostPort(status);
        user = utf8Text(status.user, sizeof status.user);
    }
    if (host.isEmpty() || user.isEmpty()) return;
    CredentialsWnd* input = m_wndDisconnected;
    QComboBox* box = input->m_cboServer;
    const QString shown = box->currentText();
    // The same connection however it was typed ("name" or "name:4090"):
    // what was typed stays.
    if (hostPart(shown) == host && portPart(shown) == port && input->m_edUsername->text() == user) return;
    const QString server = hostPortText(host, port);
    const int index = box->findText(server, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) {
        box->setCurrentIndex(index);
        if (box->currentText() != server) box->setEditText(server);
        slotServerActivated();
    } else {
        box->setEditText(server);
    }
    if (input->m_edUsername->text() != user) input->m_edUsername->setText(user);
    if (request) {
        input->m_chkSavePassword->setChecked(request->savePassword);
        updatePersistentEnabled();
        input->m_chkPersistent->setChecked(request->persistent);
        slotPersistentChanged();
    }
}

void ConnectDlg::setVisible(bool visible) {
    const bool opening = visible && !isVisible();
    if (opening && keptInput_) {
        // Nobody types now: another user's connection gets its page.
        keptInput_ = false;
        if (serviceStatus_) showConnectionPage(*serviceStatus_);
        enableControls(controlsState_);
    }
    if (opening) settleInput();
    showing_ = opening;
    BaseWidget::setVisible(visible);
    showing_ = false;
}

void ConnectDlg::updateConnectButton() {
    if (keptInput_) {
        // The service takes no connect while another connection runs.
        m_btnConnect->setEnabled(false);
        return;
    }
    CredentialsWnd* input = m_wndDisconnected;
    if (!input->m_cboServer->isEnabled() || !input->m_edUsername->isEnabled()) return;
    const VPwdLineEdit* password = input->m_edPassword;
    // The untouched saved-password hint stands for the stored password.
    const bool untouchedPlaceholder = password->dummyEnabled() && !password->textEntered();
    const bool passwordThere = passwordConfirmed_ || untouchedPlaceholder || !password->realText().isEmpty();
    m_btnConnect->setEnabled(!input->m_cboServer->currentText().isEmpty() && !input->m_edUsername->text().isEmpty() &&
                             passwordThere);
}

void ConnectDlg::showInputPage() {
    if (m_wsCredentials->isEnabled()) m_wsCredentials->setCurrentWidget(m_pgDisconnected);
}

void ConnectDlg::showConnectionPage(const VpnStatus& status) {
    CredentialsWnd* shown = m_wndConnected;
    const QString server = statusServerText(status);
    shown->m_cboServer->setEditText(server);
    shown->m_cboServer->lineEdit()->setCursorPosition(0);
    shown->m_cboServer->setToolTip(server);
    shown->m_edUsername->setText(utf8Text(status.user, sizeof status.user));
    shown->m_chkPersistent->setChecked(status.persistent != 0);
    m_wsCredentials->setCurrentWidget(m_pgConnected);
}

void ConnectDlg::updatePersistentEnabled() {
    CredentialsWnd* input = m_wndDisconnected;
    // The box's own state: the page may be disabled as a whole just now.
    const bool saveEnabled = input->m_chkSavePassword->isEnabledTo(m_wsCredentials);
    input->m_chkPersistent->setEnabled(saveEnabled && input->m_chkSavePassword->isChecked());
}

void ConnectDlg::resetPassword(const vpncmgr::VpnConfig::UserConn* saved) {
    CredentialsWnd* input = m_wndDisconnected;
    if (saved) {
        input->m_edPassword->setDummyEnabled(saved->savePassword);
        input->m_chkSavePassword->setChecked(saved->savePassword);
    } else {
        input->m_edPassword->setDummyEnabled(false);
    }
    clearPasswordField();
}

void ConnectDlg::clearPasswordField() {
    m_wndDisconnected->m_edPassword->showHint();
    passwordConfirmed_ = false;
    updateConnectButton();
    updatePersistentEnabled();
    slotPersistentChanged();
}

// ---- the user's input ----------------------------------------------------------

void ConnectDlg::loadData() {
    vpncmgr::VpnConfig& model = vpncmgr::VpnConfig::instance();
    QComboBox* box = m_wndDisconnected->m_cboServer;
    {
        const QSignalBlocker blocker(box);
        box->clear();
    }
    serverEntries_.clear();
    for (const auto& conn : model.userConns()) {
        const QString text = hostPortText(QString::fromStdString(conn->server), conn->port);
        box->addItem(text);
        serverEntries_[text] = ServerEntry{QString::fromStdString(conn->username), conn->server, conn->port};
    }
    const QString last = ut::UtHoldall::instance().readString(QStringLiteral("/lastConnected"), QString());
    if (!last.isEmpty()) {
        const int index =
            box->findText(hostPortText(hostPart(last), portPart(last)), Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0) box->setCurrentIndex(index);
    }
    slotServerActivated();
    pollStatus();
}

vpncmgr::VpnConfig::UserConn* ConnectDlg::savedConnection(const QString& displayText) const {
    const auto it = serverEntries_.find(displayText);
    if (it == serverEntries_.end()) return nullptr;
    return vpncmgr::VpnConfig::instance().findUserConn(it->second.server, it->second.port);
}

void ConnectDlg::slotServerActivated() {
    CredentialsWnd* input = m_wndDisconnected;
    const QString text = input->m_cboServer->currentText();
    const auto it = serverEntries_.find(text);
    const QString user = it == serverEntries_.end() ? QString() : it->second.user;
    const vpncmgr::VpnConfig::UserConn* saved = savedConnection(text);
    if (!user.isEmpty()) input->m_edUsername->setText(user);
    input->m_chkPersistent->setChecked(saved && saved->persistent);
    resetPassword(saved);
}

void ConnectDlg::slotServerChanged() {
    m_wndDisconnected->m_edPassword->setDummyEnabled(false);
    clearPasswordField();
}

void ConnectDlg::slotUserChanged() { slotServerChanged(); }

void ConnectDlg::slotSavePasswordChanged() {
    updatePersistentEnabled();
    slotPersistentChanged();
}

void ConnectDlg::slotConnect() {
    CredentialsWnd* input = m_wndDisconnected;
    const QString serverText = input->m_cboServer->currentText();
    const vpncmgr::VpnConfig::UserConn* saved = savedConnection(serverText);

    VPwdLineEdit* field = input->m_edPassword;
    QByteArray typed;
    std::string password;
    if (field->textEntered() || !field->dummyEnabled()) {
        typed = field->realText().toUtf8();
        password.assign(typed.constData(), static_cast<std::size_t>(typed.size()));
        typed.fill('\0');
    } else if (saved) {
        password = saved->password;
    }

    const QString host = hostPart(serverText);
    const int port = portPart(serverText);
    const QString user = input->m_edUsername->text();
    const bool savePassword = input->m_chkSavePassword->isChecked();
    const bool persistentBox = input->m_chkPersistent->isChecked();
    const bool persistent = input->m_chkPersistent->isEnabled() && persistentBox;
    if (port == kRefusedPort || (persistent && !checkPersistentRights())) {
        crypto::wipe(password);
        return;
    }

    uint32_t vpnId = 0;
    GuiVpnClientControl& control = vpnClientControl();
    const uint64_t link = control.linkNumber();
    const int result = control.Connect(vpnId, host.toUtf8().toStdString(), htons(static_cast<uint16_t>(port)),
                                       user.toUtf8().toStdString(), password, persistent);
    // Over a link made during the call the id could be any connection's:
    // then no status is taken for this attempt.
    const bool sameLink = control.linkNumber() == link;
    if (result == 0 && !sameLink) {
        noteLine(
            "The link to the service was made again during the connect: its statuses are not taken for "
            "this window's.");
    }
    if (checkResult(result, QStringLiteral("connect")) && sameLink) {
        ConnectRequest& request = pendingConnections_[vpnId];
        request.link = link;
        request.server = host;
        request.port = port;
        request.user = user;
        request.password.assign(password.begin(), password.end());
        request.passwordKept = true;
        request.savePassword = savePassword;
        request.persistent = persistentBox;
    }
    crypto::wipe(password);
}

void ConnectDlg::slotDisconnect() {
    vpncmgr::VpnStatus status{};
    if (!checkResult(vpnClientControl().GetStatus(status), QStringLiteral("getStatus"))) return;
    if (status.persistent && !confirmPersistentDisconnect()) return;
    // The service may refuse (a connection of another login, one that has
    // changed meanwhile): the user is told, else the button seems dead.
    if (vpnClientControl().Disconnect(status.vpnId, status.persistent != 0) != kDisconnectRefused) return;
    const bool othersConnection = !status.isOwner && !status.sameUser;
    messageBox(this, QMessageBox::Warning, ut::utAppTitle(),
               othersConnection ? QCoreApplication::translate("ConnectDlg",
                                                              "This VPN connection was made by another user. Only "
                                                              "that user or an administrator can disconnect it.")
                                : QCoreApplication::translate("ConnectDlg",
                                                              "The Vantrel VPN Client Service refused to disconnect."));
}

void ConnectDlg::forgetPassword(uint32_t vpnId) {
    const auto it = pendingConnections_.find(vpnId);
    if (it == pendingConnections_.end()) return;
    it->second.password.clear();
    it->second.password.shrink_to_fit();  // the wiping allocator clears the old block
    it->second.passwordKept = false;
}

void ConnectDlg::saveUserConnection(uint32_t vpnId) {
    const auto it = pendingConnections_.find(vpnId);
    if (it == pendingConnections_.end()) return;
    ConnectRequest& request = it->second;
    vpncmgr::VpnConfig& model = vpncmgr::VpnConfig::instance();
    const std::string server = request.server.toUtf8().toStdString();
    vpncmgr::VpnConfig::UserConn* conn = model.findUserConn(server, request.port);
    if (!conn) {
        conn = model.addUserConn();
        conn->server = server;
        conn->port = request.port;
    }
    conn->username = request.user.toUtf8().toStdString();
    if (!request.savePassword) {
        crypto::wipe(conn->password);  // not kept in memory when it is not to be kept at all
    } else if (request.passwordKept) {
        crypto::wipe(conn->password);
        conn->password.assign(request.password.begin(), request.password.end());
    }
    conn->savePassword = request.savePassword;
    conn->persistent = request.persistent;
    forgetPassword(vpnId);

    Config& config = Config::instance();
    config.saveStore(this);
    config.saveUser(this);
    ut::UtHoldall::instance().writeString(QStringLiteral("/lastConnected"),
                                          request.server + QLatin1Char(':') + QString::number(request.port));
}

// ---- the certificate question ----------------------------------------------------

void ConnectDlg::requestServerCertificate(const VpnStatus& status) {
    GuiVpnClientControl& control = vpnClientControl();
    // Over another link the id may be another connection's certificate.
    if (control.linkNumber() != status.link) return;
    crypto::X509Ptr certificate;
    const int result = control.GetServerCertificate(certificate, status.vpnId);
    if (!checkResult(result, QStringLiteral("getServerCertificate")) || control.linkNumber() != status.link) return;
    auto job = std::make_unique<certs::CheckCertificate>(
        certificate.get(), utf8Text(status.server, sizeof status.server).toStdString(), hostPort(status),
        status.persistent != 0, static_cast<int>(status.vpnId));
    job->link = status.link;
    checks_.enqueue(std::move(job));
}

bool ConnectDlg::decide(const certs::CheckCertificate& job) {
    if (questionsForTest_)
        return certs::decideCertificate(job, *questionsForTest_, certs::CertStore::instance(), debugListLine);
    return evaluateCertificate(job, this);
}

ConnectDlg::Attempt ConnectDlg::attemptOf(const certs::CheckCertificate& job) {
    return Attempt{job.link, static_cast<uint32_t>(job.vpnId)};
}

bool ConnectDlg::attemptWaits(const certs::CheckCertificate& job) {
    const ConnectRequest* request = pendingConnection(static_cast<uint32_t>(job.vpnId));
    if (!request || request->link != job.link || !request->passwordKept) return false;
    GuiVpnClientControl& control = vpnClientControl();
    if (control.linkNumber() != job.link) return false;
    VpnStatus status;
    if (control.GetStatus(status) != 0 || control.linkNumber() != job.link) return false;
    status.link = job.link;
    return status.state == kCheckingCertificate && status.isOwner && static_cast<int>(status.vpnId) == job.vpnId &&
           ownAttempt(status);
}

void ConnectDlg::followQuestion(const VpnStatus& status) {
    if (status.resultCode == kResultStatus) {
        const Attempt attempt{status.link, status.vpnId};
        if (status.isOwner && status.state == kConnecting && waitingAttempt_ == attempt) {
            return;  // read late: the attempt came before its question, and has not ended
        }
        // Only the owner's session sees the state; the id alone is no proof.
        const bool waits = status.state == kCheckingCertificate && status.isOwner;
        waitingAttempt_ = waits ? attempt : Attempt{};
    } else if (status.resultCode == kResultServiceUnreachable) {
        waitingAttempt_ = Attempt{};
    } else {
        return;
    }
    if (!questionOpen_ || questionEnded_ || waitingAttempt_ == asking_) return;
    questionEnded_ = true;
    // The question's windows (this window's while the question is open) run
    // their own event loops; each ends its own.
    for (QDialog* dialog : findChildren<QDialog*>()) {
        if (dialog->isVisible()) dialog->reject();
    }
}

bool ConnectDlg::stillAsked(const certs::CheckCertificate& job) const {
    const Attempt attempt = attemptOf(job);
    // A job from before a lost link (the service may have started again)
    // names an id that may now be another attempt's.
    if (vpnClientControl().linkNumber() != job.link) return false;
    const ConnectRequest* request = pendingConnection(attempt.vpnId);
    if (request && request->link != job.link) request = nullptr;
    // One this window did not send (taken over from another login of the
    // user) is asked only while the service shows it waiting here.
    if (!request && waitingAttempt_ != attempt) return false;
    return answered_ != attempt && (!waitingAttempt_ || *waitingAttempt_ == attempt);
}

void ConnectDlg::tellAnswerNotUsed(const certs::CheckCertificate& job, bool saveKept) {
    const QString server = wrappableText(QString::fromStdString(job.server));
    QString text;
    if (saveKept) {
        text = QCoreApplication::translate(
            "ConnectDlg",
            "The connection attempt to '%1' has ended, so the answer to its certificate question was not used. "
            "The persistent connection saved for it could not be taken back; an administrator should check the "
            "persistent configuration.");
    } else if (job.persistent) {
        text = QCoreApplication::translate(
            "ConnectDlg",
            "The connection attempt to '%1' has ended, so the answer to its certificate question was not used. "
            "The persistent configuration was not changed.");
    } else {
        text = QCoreApplication::translate(
            "ConnectDlg",
            "The connection attempt to '%1' has ended, so the answer to its certificate question was not used.");
    }
    messageBox(this, QMessageBox::Warning, ut::utAppTitle(), text.arg(server));
}

void ConnectDlg::answer(const certs::CheckCertificate& job) {
    questionOpen_ = true;
    questionEnded_ = false;
    asking_ = attemptOf(job);
    bool accept = decide(job);
    // The link lost while the question was open (its status may still be
    // on its way): the attempt is gone with it.
    const bool ended = questionEnded_ || vpnClientControl().linkNumber() != job.link;
    questionOpen_ = false;
    questionEnded_ = false;
    asking_ = Attempt{};
    if (ended) {
        // Only a Yes is told of: a question that closed as its attempt ended
        // had no answer to drop.
        if (accept) tellAnswerNotUsed(job, false);
        return;
    }
    bool saved = false;
    // The machine's connection is saved only from a connect this window
    // sent: of one taken over it has no password.
    const ConnectRequest* request = pendingConnection(static_cast<uint32_t>(job.vpnId));
    if (accept && job.persistent && request && request->link == job.link) {
        switch (savePersistentOnAccept(job)) {
            case PersistentSave::Saved: saved = true; break;
            // Denied at once (the user saw why): unanswered, the service would
            // wait for its time-out.
            case PersistentSave::NotSaved: accept = false; break;
            case PersistentSave::AttemptOver: tellAnswerNotUsed(job, false); return;
        }
    }
    answered_ = attemptOf(job);
    GuiVpnClientControl& control = vpnClientControl();
    // Only over the link the id holds on.
    const bool sent = control.linkNumber() == job.link;
    const int result = sent ? control.AcceptCertificate(static_cast<uint32_t>(job.vpnId), accept ? 1 : 0) : 0;
    if (sent) checkResult(result, QStringLiteral("acceptCertificate"));
    if (!saved) {
        if (!sent) tellAnswerNotUsed(job, false);
        return;
    }
    // The attempt ended between the check and the answer (or the link to the
    // service broke): the file is put back, with an administrator's
    // connection the save replaced.
    if (!sent || result != 0) {
        const bool undone = undoPersistentSave();
        // A reload in between may have applied the saved connection: the
        // service follows the file as it is again.
        if (undone) control.ReloadConfig();
        tellAnswerNotUsed(job, !undone);
    }
}

void ConnectDlg::slotAcceptCert(const certs::CheckCertificate& job) {
    if (questionOpen_) {
        // A question is open (its window runs its own event loop): never a
        // second one over it.
        if (attemptOf(job) != asking_) waitingJob_ = std::make_unique<certs::CheckCertificate>(job);
        return;
    }
    if (!stillAsked(job)) return;
    answer(job);
    while (waitingJob_) {
        const std::unique_ptr<certs::CheckCertificate> next = std::move(waitingJob_);
        if (stillAsked(*next)) answer(*next);
    }
}

}  // namespace vantrel::vpnclient
