#pragma once

#include <QDateTime>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "client/vpnclient/base_widget.h"
#include "client/vpnclient/v_window.h"
#include "ui_tray_wnd.h"

class QAction;
class QMenu;

// The tray program's main widget: the notification-area icon with its menu,
// tool tip and balloons that follow the connection, the connect window, and
// (with the argument "debug") the debug window listing the debug messages.
namespace vantrel::vpnclient {

class ConnectWindowAccess;

// What the desktop's tray offers, as far as the tray window cares.
struct TrayHost {
    bool available = true;           // a tray exists at all
    bool reportsDoubleClick = true;  // XEmbed trays do; StatusNotifier hosts do not
    bool drawsMenu = false;          // StatusNotifier hosts draw the menu themselves

    // The desktop's: QSystemTrayIcon's answer and whether a StatusNotifier
    // watcher runs on the session bus.
    static TrayHost detect();
};

class TrayWnd : public BaseWidget<VWindow<Ui::TTrayWnd, QWidget>> {
    Q_OBJECT
public:
    // What the window asks of the application that owns it (none in tests).
    struct Hooks {
        // Writes the program's start-up lines, once loadData has released
        // the queued debug lines.
        std::function<void()> startupLog;
        // Loads the translation Settings chose, before the texts are set again.
        std::function<void()> languageChosen;
    };

    // `debug`: the window is the debug window and lists the debug messages.
    explicit TrayWnd(bool debug = false, Hooks hooks = {});
    ~TrayWnd() override;

    void loadData() override;
    void slotStatusChanged(const VpnStatus& status) override;

    // Sets every text again (after a change of language) without balloons.
    void retranslate();
    // A balloon (information or warning) when allowed and enabled.
    void showBalloon(const QString& message, QSystemTrayIcon::MessageIcon icon);
    // The tool tip: the title, a line feed and `text`.
    void setStatusText(const QString& text);

    // Which tray the window is built for; set before construction.
    static void setTrayHostForTest(const TrayHost& host);
    static void clearTrayHostForTest();

    QSystemTrayIcon* trayIcon() const { return trayIcon_; }
    QMenu* menu() const { return menu_; }
    QAction* openAction() const { return actOpen_; }
    QAction* disconnectAction() const { return actDisconnect_; }
    QAction* settingsAction() const { return actSettings_; }
    QAction* aboutAction() const { return actAbout_; }
    QAction* exitAction() const { return actExit_; }
    ConnectWindowAccess* connectWindow() const { return connect_.get(); }
    // ":/tray_con.png" or ":/tray_discon.png": the icon shown now.
    QString iconNameForTest() const { return iconName_; }
    const TrayHost& trayHost() const { return host_; }
    // The last balloon shown (title, text, icon); empty when none.
    QString lastBalloonForTest() const { return lastBalloon_; }
    QSystemTrayIcon::MessageIcon lastBalloonIconForTest() const { return lastBalloonIcon_; }
    int balloonCountForTest() const { return balloonCount_; }
    const Hooks& hooks() const { return hooks_; }

public slots:
    void slotDoubleClick();
    void slotDebugMessage(int channel, int level, const QString& text, const QDateTime& time);
    void slotIconActivated(QSystemTrayIcon::ActivationReason reason);
    void slotOpen();
    void slotDisconnect();
    void slotSettings();
    void slotAbout();

protected:
    // The debug list's column follows its viewport's width.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setIcon(bool connected);
    // The list's column: the widest line, at least the list's width.
    void fitLogColumn();

    TrayHost host_;
    bool debug_;
    Hooks hooks_;
    std::unique_ptr<ConnectWindowAccess> connect_;
    QMenu* menu_ = nullptr;
    QAction* actOpen_ = nullptr;
    QAction* actDisconnect_ = nullptr;
    QAction* actSettings_ = nullptr;
    QAction* actAbout_ = nullptr;
    QAction* actExit_ = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr;
    bool balloonsAllowed_ = true;
    // The status of the connection the service holds (connecting, up,
    // disconnecting or about to reconnect); none once it ended.
    std::optional<VpnStatus> connection_;
    QString iconName_;
    QString lastBalloon_;
    QSystemTrayIcon::MessageIcon lastBalloonIcon_ = QSystemTrayIcon::NoIcon;
    int balloonCount_ = 0;
    int widestLogLine_ = 0;
};

}  // namespace vantrel::vpnclient
