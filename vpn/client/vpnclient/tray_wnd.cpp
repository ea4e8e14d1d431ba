/*
 * The tray icon and its menu front the connect window. The constructor detects how the desktop's
 * tray behaves, builds a menu to match and sets up the window's debug log list. loadData then
 * polls the status and shows the icon, and slotStatusChanged turns each status into the icon
 * picture, tooltip, balloon and the Disconnect item's state. Clicks and menu items open the
 * connect window, disconnect through it, or show the settings and about windows. A new language
 * goes through retranslate, which refreshes every text, the connect window's included. connection_
 * carries the last live connection across updates, so a lost service can still name its server.
 */
#include "client/vpnclient/tray_wnd.h"

#include <QAction>
#include <QApplication>
#include <QBrush>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEvent>
#include <QFont>
#include <QHeaderView>
#include <QIcon>
#include <QMenu>
#include <QTimer>
#include <QTreeWidgetItem>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/vpnclient/about_dlg.h"
#include "client/vpnclient/config.h"
#include "client/vpnclient/connect_window_access.h"
#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/host_confirmation.h"
#include "client/vpnclient/settings_dlg.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_regional.h"
#include "client/vpnclient/ut/ut_system.h"
#include "client/vpnclient/ut/ut_window_saver.h"
#include "client/vpnclient/vwidgets.h"

namespace vantrel::vpnclient {

namespace {

// The balloon of a connection that ended with `reason`.
QString failedText(const VpnStatus& status, bool persistent, const QString& reason) {
    // The reason follows "error:" after the space passed as %2. For example, the reason "lost
    // connection with VPN Client Service" ends the text with "failed due to error: lost connection
    // with VPN Client Service."
    return (persistent
                ? QCoreApplication::translate("TrayWnd", "Persistent VPN connection to '%1' failed due to error:%2%3.")
                : QCoreApplication::translate("TrayWnd", "VPN connection to '%1' failed due to error:%2%3."))
        .arg(wrappableText(statusServerText(status)), QStringLiteral(" "), reason);
}

// A function-local static shared by the test setters and detect. Only windows built after
// setTrayHostForTest see the override, since each window reads its host once, when it is built.
std::optional<TrayHost>& hostOverride() {
    static std::optional<TrayHost> host;
    return host;
}

constexpr char kIconConnected[] = ":/tray_con.png";
constexpr char kIconDisconnected[] = ":/tray_discon.png";
// The state the link to the service reports when it lost the service.
constexpr int kStateServiceLost = 7;

// The 16-pixel picture `name` and its larger drawings ("<name>_<size>.png"):
// a tray at twice the scale gets a picture of its own size instead of the
// small one blown up.
QIcon trayPicture(const QString& name) {
    // Example: ":/tray_con.png" loses its ".png", and the files ":/tray_con_22.png" through
    // ":/tray_con_48.png" are added for the five sizes, so QIcon can pick a drawing near the
    // tray's size.
    QIcon icon(name);
    const QString stem = name.chopped(4);
    for (const int size : {22, 24, 32, 44, 48}) icon.addFile(QStringLiteral("%1_%2.png").arg(stem).arg(size));
    return icon;
}

}  // namespace

TrayHost TrayHost::detect() {
    // A test's override wins over the real desktop, so tests get the same host on any machine.
    if (hostOverride()) return *hostOverride();
    TrayHost host;
    host.available = QSystemTrayIcon::isSystemTrayAvailable();
    // Qt talks to a StatusNotifier host when a watcher runs on the session
    // bus; such a host sends no double click and draws the menu itself.
    QDBusConnection bus = QDBusConnection::sessionBus();
    const bool statusNotifier = bus.isConnected() && bus.interface() &&
                                bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher"));
    // Both flags follow from the one check: with no watcher, the classic tray sends double clicks
    // and needs our own menu.
    host.reportsDoubleClick = !statusNotifier;
    host.drawsMenu = statusNotifier;
    return host;
}

void TrayWnd::setTrayHostForTest(const TrayHost& host) { hostOverride() = host; }
void TrayWnd::clearTrayHostForTest() { hostOverride().reset(); }

TrayWnd::TrayWnd(bool debug, Hooks hooks) : host_(TrayHost::detect()), debug_(debug), hooks_(std::move(hooks)) {
    // The connect window and the menu actions must exist before the retranslate call at the end,
    // which sets their texts and calls into the connect window.
    connect_ = makeConnectWindow();
    balloonsAllowed_ = true;
    // Where the host draws the menu, our drawing of it would never be seen:
    // a plain menu there.
    if (host_.drawsMenu || ut::utIsVista()) {
        menu_ = new QMenu(this);
    } else {
        auto* stripe = new VStripeMenu(this);
        stripe->setPixmaps(QPixmap(QStringLiteral(":/popup.png")), QPixmap(QStringLiteral(":/popup_rest.png")));
        menu_ = stripe;
    }
    // The actions start with empty texts that retranslate fills, so a change of language needs no
    // rebuilding of the menu.
    actOpen_ = menu_->addAction(QString(), this, &TrayWnd::slotOpen);
    actDisconnect_ = menu_->addAction(QString(), this, &TrayWnd::slotDisconnect);
    menu_->addSeparator();
    actSettings_ = menu_->addAction(QString(), this, &TrayWnd::slotSettings);
    menu_->addSeparator();
    actAbout_ = menu_->addAction(QString(), this, &TrayWnd::slotAbout);
    menu_->addSeparator();
    actExit_ = menu_->addAction(QString(), qApp, &QCoreApplication::quit);
    QFont bold = actOpen_->font();
    bold.setBold(true);
    // The bold Open marks the item a double click also runs.
    actOpen_->setFont(bold);

    trayIcon_ = new QSystemTrayIcon(this);
    // A StatusNotifier host shows the menu on its own right click and sends
    // no Context activation.
    if (host_.drawsMenu) trayIcon_->setContextMenu(menu_);
    m_lvLog->header()->hide();
    // A line longer than the window is scrolled to, not cut.
    m_lvLog->header()->setStretchLastSection(false);
    m_lvLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The filter lets eventFilter refit the log column whenever the viewport changes size.
    m_lvLog->viewport()->installEventFilter(this);
    retranslate();

    if (debug_) {
        // Only in debug mode is the window's geometry saved and restored and its list fed with
        // debug messages.
        auto* saver = new ut::UtWindowSaver(this, QStringLiteral("/TrayWnd"));
        saver->restore(0, 0, width(), height());
        connect(&ut::CDebugObject::instance(), &ut::CDebugObject::signalDebugMessage, this, &TrayWnd::slotDebugMessage);
    }
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &TrayWnd::slotIconActivated);
}

TrayWnd::~TrayWnd() = default;

void TrayWnd::loadData() {
    ut::CDebugObject& debugObject = ut::CDebugObject::instance();
    // Queueing is turned off and the queue flushed first, so messages queued before loadData are
    // passed on before the startup log and the status poll add their own.
    debugObject.setQueueing(false);
    debugObject.flush();
    if (hooks_.startupLog) hooks_.startupLog();
    ut::UtRegional::instance().checkTranslationVersions();
    pollStatus();
    trayIcon_->setVisible(true);
    Config::instance().readUser(connect_->widget());
    Config::instance().readStore(connect_->widget());
    // With no tray at all, nothing would show that the program runs: the
    // connect window opens instead (closing it leaves the program running).
    if (!host_.available) QTimer::singleShot(1, this, &TrayWnd::slotDoubleClick);
}

void TrayWnd::retranslate() {
    retranslateUi(this);
    actOpen_->setText(QCoreApplication::translate("TrayWnd", "Open"));
    actDisconnect_->setText(QCoreApplication::translate("TrayWnd", "Disconnect"));
    actSettings_->setText(QCoreApplication::translate("TrayWnd", "Settings"));
    actAbout_->setText(QCoreApplication::translate("TrayWnd", "About Vantrel VPN Client"));
    actExit_->setText(QCoreApplication::translate("TrayWnd", "Exit"));
    connect_->retranslate();
    // Balloons are off while pollStatus runs, so re-reading the status for the new texts raises no
    // balloon. They are back on afterwards.
    balloonsAllowed_ = false;
    pollStatus();
    balloonsAllowed_ = true;
}

void TrayWnd::setIcon(bool connected) {
    iconName_ = QString::fromLatin1(connected ? kIconConnected : kIconDisconnected);
    trayIcon_->setIcon(trayPicture(iconName_));
}

// The tooltip is the application title, a line break, then the state text.
void TrayWnd::setStatusText(const QString& text) { trayIcon_->setToolTip(appTitleText() + "\n" + text); }

void TrayWnd::showBalloon(const QString& message, QSystemTrayIcon::MessageIcon icon) {
    // Two gates apply: the pause set by retranslate, and the balloon setting, whose default comes
    // from the default config. Only a balloon that passes both is remembered in lastBalloon_,
    // lastBalloonIcon_ and balloonCount_ and is shown, with 10000 ms asked for.
    if (!balloonsAllowed_) return;
    if (!ut::UtHoldall::instance().readBool(ut::kKeyEnableBalloonMsg, DefaultConfig::instance().enableBalloon())) {
        return;
    }
    lastBalloon_ = message;
    lastBalloonIcon_ = icon;
    ++balloonCount_;
    trayIcon_->showMessage(appTitleText(), message, icon, 10000);
}

void TrayWnd::slotStatusChanged(const VpnStatus& status) {
    BaseWidgetSlotInterface::slotStatusChanged(status);
    // A plain status report carries its meaning in state; any other result code is itself the case
    // to handle. For example, resultCode kResultStatus with state 3 gives code 3, the established
    // connection.
    const int code = status.resultCode != kResultStatus ? status.resultCode : status.state;
    // The service's loss comes as a status of zeros: the server of the
    // connection it ended is the one seen last.
    const std::optional<VpnStatus> connection = std::exchange(connection_, std::nullopt);
    // connection_ is taken and cleared on every update and set again only by codes 1, 2, 3, 4 and
    // 6, so after any other code it is empty. Call results put the taken value back unchanged.
    if (code == 1 || code == 2 || code == 3 || code == 4 || code == 6) connection_ = status;
    const bool persistent = status.persistent != 0;
    // server is a fixed-size char array that need not end in a zero byte, so its length is bounded
    // by the array's size.
    const QString serverName =
        QString::fromUtf8(status.server, static_cast<qsizetype>(::strnlen(status.server, sizeof status.server)));
    switch (code) {
        case 1:
            setStatusText(QCoreApplication::translate("TrayWnd", "Connecting..."));
            setIcon(false);
            actDisconnect_->setEnabled(true);
            break;
        case 2:
        case 4:
            setStatusText(code == 2 ? QCoreApplication::translate("TrayWnd", "Connecting...")
                                    : QCoreApplication::translate("TrayWnd", "Disconnecting..."));
            setIcon(false);
            actDisconnect_->setEnabled(false);
            break;
        case 3:
            showBalloon(
                (persistent ? QCoreApplication::translate(
                                  "TrayWnd", "Persistent VPN connection to '%1' has been established successfully.")
                            : QCoreApplication::translate("TrayWnd",
                                                          "VPN connection to '%1' has been established successfully."))
                    .arg(wrappableText(statusServerText(status))),
                QSystemTrayIcon::Information);
            setStatusText((persistent ? QCoreApplication::translate("TrayWnd", "Connected to '%1' (persistent)")
                                      : QCoreApplication::translate("TrayWnd", "Connected to '%1'"))
                              .arg(serverName));
            setIcon(true);
            actDisconnect_->setEnabled(true);
            break;
        case 5:
        case 6:
        case kResultServiceUnreachable:
            showBalloon(failedText(status, persistent, stateText(code, status.error, refusedControlServer())),
                        QSystemTrayIcon::Warning);
            setStatusText(QCoreApplication::translate("TrayWnd", "Disconnected"));
            setIcon(false);
            // The persistent connection about to reconnect is ended by a
            // Disconnect, as in the connect window.
            actDisconnect_->setEnabled(code == 6);
            break;
        case kStateServiceLost:
            // The service stopped, restarted or was killed: the connection
            // it held is gone with it.
            if (connection) {
                // connection is empty unless the update before was one of codes 1, 2, 3, 4 or 6. A
                // loss with no stored connection only resets the tooltip, icon and Disconnect
                // item.
                showBalloon(
                    failedText(*connection, connection->persistent != 0,
                               QCoreApplication::translate("TrayWnd", "lost connection with VPN Client Service")),
                    QSystemTrayIcon::Warning);
            }
            setStatusText(QCoreApplication::translate("TrayWnd", "Disconnected"));
            setIcon(false);
            actDisconnect_->setEnabled(false);
            break;
        case kResultCallDone:
        // Call results change nothing on show and keep the last connection for a later loss.
        case kResultCallFailed: connection_ = connection; break;
        default:
            setStatusText(QCoreApplication::translate("TrayWnd", "Disconnected"));
            setIcon(false);
            actDisconnect_->setEnabled(false);
            break;
    }
}

void TrayWnd::slotDoubleClick() { slotOpen(); }

void TrayWnd::slotOpen() {
    QWidget* window = connect_->widget();
    // Data is loaded only into a hidden window, so showing an open one again does not reload it.
    if (!window->isVisible()) connect_->loadData();
    window->show();
    ut::utActivateWindow(window);
}

void TrayWnd::slotDisconnect() {
    // The guard mirrors the menu item, so a call while the item is disabled sends nothing to the
    // connect window.
    if (actDisconnect_->isEnabled()) connect_->slotDisconnect();
}

void TrayWnd::slotDebugMessage(int, int level, const QString& text, const QDateTime& time) {
    // The list keeps the newest lines only, so a flood cannot grow it
    // without bound.
    while (m_lvLog->topLevelItemCount() >= static_cast<int>(ut::kMaxDebugLines)) {
        const std::unique_ptr<QTreeWidgetItem> oldest(m_lvLog->takeTopLevelItem(0));  // taken: ours to free
    }
    // The loop above leaves fewer than kMaxDebugLines lines, so with this one the list holds at
    // most that many.
    auto* item = new QTreeWidgetItem(m_lvLog);
    item->setText(0, time.toString(QStringLiteral("[dd/MMM/yyyy hh:mm:ss]")) + " " + text);
    if (level == ut::kDebugLevelError) {
        item->setBackground(0, QBrush(Qt::red));
    } else if (level == 6) {
        item->setBackground(0, QBrush(Qt::lightGray));
    }
    // widestLogLine_ only grows, so the column never narrows below the widest line seen, even
    // after that line has been dropped.
    widestLogLine_ = std::max(widestLogLine_, m_lvLog->sizeHintForIndex(m_lvLog->indexFromItem(item)).width());
    fitLogColumn();
    m_lvLog->scrollToItem(item);
}

// The column is at least the viewport's width, so short lines fill the view and the horizontal
// scroll bar appears only for wider lines.
void TrayWnd::fitLogColumn() { m_lvLog->setColumnWidth(0, std::max(widestLogLine_, m_lvLog->viewport()->width())); }

bool TrayWnd::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_lvLog->viewport() && event->type() == QEvent::Resize) fitLogColumn();
    return BaseWidget::eventFilter(watched, event);
}

void TrayWnd::slotIconActivated(QSystemTrayIcon::ActivationReason reason) {
    // While any modal window is open, every activation is only logged, so neither the menu nor the
    // connect window opens beside it.
    if (QApplication::activeModalWidget()) {
        ut::CDebugObject::instance().info("trayicon reason '%d' ignored", static_cast<int>(reason));
        return;
    }
    switch (reason) {
        case QSystemTrayIcon::Context:
            menu_->popup(QCursor::pos());
            menu_->activateWindow();
            break;
        case QSystemTrayIcon::DoubleClick: slotOpen(); break;
        case QSystemTrayIcon::Trigger:
            // A host without double clicks opens the window on one click.
            if (!host_.reportsDoubleClick) slotOpen();
            break;
        case QSystemTrayIcon::MiddleClick: break;
        default: ut::CDebugObject::instance().info("trayicon reason '%d' unhandled", static_cast<int>(reason)); break;
    }
}

void TrayWnd::slotSettings() {
    SettingsDlg dialog;
    dialog.loadData();
    // Only an accepted dialog whose selected row differs from the one it loaded counts as a new
    // language. The hook runs before retranslate and the version check.
    if (dialog.exec() == QDialog::Accepted && dialog.selectedRow() != dialog.loadedRow()) {
        if (hooks_.languageChosen) hooks_.languageChosen();
        retranslate();
        ut::UtRegional::instance().checkTranslationVersions();
    }
}

void TrayWnd::slotAbout() {
    std::string driver;
    std::string service;
    const int result = vpnClientControl().GetVersion(driver, service);
    // The about window opens whatever the result was, with the version strings as GetVersion left
    // them.
    checkResult(result, QStringLiteral("getVersion"));
    AboutDlg about(driver, service);
    about.loadData();
    about.exec();
}

}  // namespace vantrel::vpnclient
