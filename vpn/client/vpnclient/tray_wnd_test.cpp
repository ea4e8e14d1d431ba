/*
 * Tests the tray window against fakes. A fake control link made through setControlLinkBuilder
 * stands in for the service, and fake connect windows count loads, disconnects and retranslations.
 * A test home and a message box recorder keep settings and dialogs local to the test. Each fixture
 * test installs the link builder and a default TrayHost in SetUp, before any TrayWnd is built,
 * because the window takes its host at construction; TearDown clears the override. Statuses go
 * straight to slotStatusChanged or through the fake's control object, and the checks read the tool
 * tip, the icon name, the Disconnect item and the balloons through the window's accessors. Further
 * tests cover the debug list, the about and settings dialogs, and the meta-object names that
 * connections rely on.
 */
#include "client/vpnclient/tray_wnd.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenu>
#include <QMetaMethod>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/vpnclient/about_dlg.h"
#include "client/vpnclient/application.h"
#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/persistent_dlg.h"
#include "client/vpnclient/settings_dlg.h"
#include "client/vpnclient/testing/fake_connect_window.h"
#include "client/vpnclient/testing/fake_control_link.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/vwidgets.h"

namespace vantrel::vpnclient {
namespace {

// Builds a status with the given state, port, error and result code; persistent becomes 1 or 0.
// The server is a fixed name so that expected texts can quote it. The defaults give a plain,
// non-persistent status with no error.
VpnStatus makeStatus(int state, bool persistent = false, int port = 4090, int error = 0, int resultCode = 1000) {
    VpnStatus status;
    status.state = state;
    status.persistent = persistent ? 1 : 0;
    status.error = error;
    status.resultCode = resultCode;
    std::strcpy(status.server, "vpn.example.org");
    // The port is stored in network byte order, as htons gives it. memcpy copies the two bytes
    // whatever the field's declared type. The persistent rows expect ':443' or ':4433' in the
    // balloon, so the port has to be written the way the window reads it back.
    const uint16_t networkPort = htons(static_cast<uint16_t>(port));
    std::memcpy(&status.port, &networkPort, sizeof networkPort);
    return status;
}

// Pumps the event loop in slices of up to 20 ms until done() holds or ms milliseconds pass. It
// then asks done() once more, so a condition met in the last slice still counts. Used where a
// result arrives through queued events or the window system.
bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Screenshots go to the build tree's screenshots folder, to be looked at.
void screenshot(QWidget* widget, const QString& name) {
    const QString folder = QStringLiteral(VANTREL_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    // A failed save fails the test and names the picture. ASSERT_TRUE in a void helper returns
    // only from the helper, so the calling test goes on.
    ASSERT_TRUE(widget->grab().save(folder + "/" + name + ".png")) << name.toStdString();
}

// Shared setup for the tray and settings tests. The members are built before SetUp and destroyed
// after TearDown, so the test home, the recorder and the fake connect windows outlive every
// TrayWnd made in a test body.
class TrayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object must exist before any widget does. Settings are then pointed at
        // the test organisation and application names.
        testing::testApp();
        ut::UtHoldall::instance().setSettings(ut::kSettingsOrganisation, ut::kSettingsApplication);
        // One Shared object serves every link the builder makes. Through it a test reaches the
        // control object the window registered, as shared_->control.
        shared_ = std::make_shared<testing::FakeControlLink::Shared>();
        // The builder runs when the window creates its link, not here. link_ then points at the
        // newest link, which the window owns.
        setControlLinkBuilder([this](const std::string&) {
            auto link = std::make_unique<testing::FakeControlLink>(shared_);
            link_ = link.get();
            return link;
        });
        // A default TrayHost: a tray exists, double clicks are reported and the menu is the
        // window's own. This holds whatever desktop the tests run on.
        TrayWnd::setTrayHostForTest(TrayHost{});
    }
    // Clears the override so that the next test starts without it.
    void TearDown() override { TrayWnd::clearTrayHostForTest(); }

    // Every line of the debug list from now on.
    void recordDebugLines() {
        // Only the text is kept; channel, level and time are dropped. Expectations can therefore
        // compare plain message strings.
        QObject::connect(&ut::CDebugObject::instance(), &ut::CDebugObject::signalDebugMessage,
                         [this](int, int, const QString& text, const QDateTime&) { debugLines_.push_back(text); });
    }

    testing::TestHome home_;
    testing::MessageBoxRecorder boxes_;
    testing::FakeConnectWindows connectWindows_;
    std::shared_ptr<testing::FakeControlLink::Shared> shared_;
    // Not owned, since the window owns its link. nullptr until the builder has run.
    testing::FakeControlLink* link_ = nullptr;
    std::vector<QString> debugLines_;
};

using TrayWndTest = TrayFixture;

// One expected outcome of a status: tool tip, icon resource, whether Disconnect is enabled, and
// the balloon text and icon, if any.
struct StatusRow {
    VpnStatus status;
    QString tip;
    QString icon;
    bool disconnectEnabled;
    QString balloon;  // empty: none
    QSystemTrayIcon::MessageIcon balloonIcon;
};

TEST_F(TrayWndTest, ToolTipIconMenuAndBalloonFollowEachStatus) {
    const QString title = "Vantrel VPN Client\n";
    const QString con = ":/tray_con.png";
    const QString discon = ":/tray_discon.png";
    const auto info = QSystemTrayIcon::Information;
    const auto warning = QSystemTrayIcon::Warning;
    const auto none = QSystemTrayIcon::NoIcon;
    // Only state 6 with persistent set keeps Disconnect enabled among the disconnected rows. A
    // persistent connection's balloon adds ':port' after the server; a plain one does not. Error
    // texts are built with stateText from the same state and error, so the test does not spell
    // them out.
    const std::vector<StatusRow> rows = {
        {makeStatus(1), title + "Connecting...", discon, true, "", none},
        {makeStatus(3), title + "Connected to 'vpn.example.org'", con, true,
         "VPN connection to 'vpn.example.org' has been established successfully.", info},
        {makeStatus(3, true, 443), title + "Connected to 'vpn.example.org' (persistent)", con, true,
         "Persistent VPN connection to 'vpn.example.org:443' has been established successfully.", info},
        {makeStatus(5, false, 4090, 142), title + "Disconnected", discon, false,
         "VPN connection to 'vpn.example.org' failed due to error: " + stateText(5, 142) + ".", warning},
        // The persistent connection about to reconnect can be disconnected.
        {makeStatus(6, true, 4433, 142), title + "Disconnected", discon, true,
         "Persistent VPN connection to 'vpn.example.org:4433' failed due to error: " + stateText(6, 142) + ".",
         warning},
        {makeStatus(0, false, 4090, 0, 1003), title + "Disconnected", discon, false,
         "VPN connection to 'vpn.example.org' failed due to error: The Vantrel VPN Client Service is not running..",
         warning},
        {makeStatus(0), title + "Disconnected", discon, false, "", none},
        {makeStatus(2), title + "Connecting...", discon, false, "", none},
        {makeStatus(4), title + "Disconnecting...", discon, false, "", none},
        {makeStatus(0), title + "Disconnected", discon, false, "", none},
        {makeStatus(7), title + "Disconnected", discon, false, "", none},
    };
    // One window for every row, so each row checks the step from the previous status, not the
    // status alone. For example, the plain state 0 row right after the result-1003 row shows no
    // second balloon.
    TrayWnd tray;
    tray.loadData();
    for (const StatusRow& row : rows) {
        SCOPED_TRACE(row.tip.toStdString() + " state " + std::to_string(row.status.state));
        // Balloons are counted rather than only read. That way a row without a balloon proves none
        // appeared, even though lastBalloonForTest still holds the previous one.
        const int before = tray.balloonCountForTest();
        tray.slotStatusChanged(row.status);
        EXPECT_EQ(tray.trayIcon()->toolTip(), row.tip);
        EXPECT_EQ(tray.iconNameForTest(), row.icon);
        // The icon must have loaded from the resource, not just had its name set.
        EXPECT_FALSE(tray.trayIcon()->icon().isNull());
        EXPECT_EQ(tray.disconnectAction()->isEnabled(), row.disconnectEnabled);
        if (row.balloon.isEmpty()) {
            EXPECT_EQ(tray.balloonCountForTest(), before);
        } else {
            EXPECT_EQ(tray.balloonCountForTest(), before + 1);
            EXPECT_EQ(tray.lastBalloonForTest(), row.balloon);
            EXPECT_EQ(tray.lastBalloonIconForTest(), row.balloonIcon);
        }
    }
    // Results of local calls change nothing.
    tray.slotStatusChanged(makeStatus(3));
    // After a connected status, results 1001 and 1002 leave the icon connected and Disconnect
    // enabled, yet lastStatus still records each code.
    for (int code : {1001, 1002}) {
        tray.slotStatusChanged(makeStatus(0, false, 4090, 0, code));
        EXPECT_EQ(tray.iconNameForTest(), con);
        EXPECT_TRUE(tray.disconnectAction()->isEnabled());
        EXPECT_EQ(tray.lastStatus(), code);
    }
}

// The service stopped, restarted or killed ends the connection it held: the
// link reports a status of zeros (state 7), and the balloon names the server
// of the connection that was lost; without a connection there is none.
TEST_F(TrayWndTest, ALostServiceEndsTheConnectionWithABalloon) {
    VpnStatus lost;
    lost.state = 7;
    // Each row feeds the statuses in before to a fresh window and then sends lost. balloon is the
    // expected warning, or empty when none may appear.
    struct Row {
        const char* name;
        std::vector<VpnStatus> before;
        QString balloon;  // empty: none
    };
    // The balloon follows the connection held before the loss. A connection that is connecting, up
    // or about to reconnect gets one, naming the server and, when persistent, its port. The second
    // row shows that a later local result (1001 on port 4090) does not replace the held persistent
    // connection. Disconnected, failed or already lost connections get no balloon.
    const Row rows[] = {
        {"connected",
         {makeStatus(3)},
         "VPN connection to 'vpn.example.org' failed due to error: lost connection with VPN Client Service."},
        {"persistent on its own port",
         {makeStatus(3, true, 443), makeStatus(0, false, 4090, 0, 1001)},
         "Persistent VPN connection to 'vpn.example.org:443' failed due to error: lost connection with VPN Client "
         "Service."},
        {"connecting",
         {makeStatus(1)},
         "VPN connection to 'vpn.example.org' failed due to error: lost connection with VPN Client Service."},
        {"about to reconnect",
         {makeStatus(6, false, 4090, 142)},
         "VPN connection to 'vpn.example.org' failed due to error: lost connection with VPN Client Service."},
        {"disconnected", {makeStatus(3), makeStatus(0)}, ""},
        {"ended with an error", {makeStatus(5, false, 4090, 161)}, ""},
        {"lost already", {makeStatus(3), lost}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh window per row, so no row inherits another row's connection.
        TrayWnd tray;
        tray.loadData();
        for (const VpnStatus& status : row.before) tray.slotStatusChanged(status);
        const int before = tray.balloonCountForTest();
        tray.slotStatusChanged(lost);
        // Tool tip and icon go to disconnected in every row, with or without a balloon.
        EXPECT_EQ(tray.trayIcon()->toolTip(), "Vantrel VPN Client\nDisconnected");
        EXPECT_EQ(tray.iconNameForTest(), ":/tray_discon.png");
        if (row.balloon.isEmpty()) {
            EXPECT_EQ(tray.balloonCountForTest(), before);
        } else {
            EXPECT_EQ(tray.balloonCountForTest(), before + 1);
            EXPECT_EQ(tray.lastBalloonForTest(), row.balloon);
            EXPECT_EQ(tray.lastBalloonIconForTest(), QSystemTrayIcon::Warning);
        }
    }

    // In German.
    QTranslator german;
    // The German catalogue sits in translations beside the test program. The test stops here if it
    // cannot be loaded.
    ASSERT_TRUE(german.load(QCoreApplication::applicationDirPath() + "/translations/tvxgui.de.qm"));
    QCoreApplication::installTranslator(&german);
    // Built after the translator is installed, so its texts are German from the start.
    TrayWnd tray;
    tray.loadData();
    tray.slotStatusChanged(makeStatus(1));
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Vantrel VPN-Client\nVerbindung wird hergestellt...");
    tray.slotStatusChanged(makeStatus(3));
    tray.slotStatusChanged(lost);
    EXPECT_EQ(tray.lastBalloonForTest(),
              "Die VPN-Verbindung zu 'vpn.example.org' ist wegen eines Fehlers gescheitert: "
              "Verbindung zum VPN-Client-Dienst verloren.");
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Vantrel VPN-Client\nGetrennt");
    // Removed so that later tests see English again.
    QCoreApplication::removeTranslator(&german);
}

// Goes the service's way: OnStatusChanged on the registered control object reaches the window only
// later, through the event loop. That is why the test waits for the icon to change.
TEST_F(TrayWndTest, StatusesFromTheServiceArriveThroughTheControlObject) {
    TrayWnd tray;
    tray.loadData();
    // loadData must already have built the link and registered the control object.
    ASSERT_NE(shared_->control.load(), nullptr);
    vpncmgr::VpnStatus status = makeStatus(3);
    shared_->control.load()->OnStatusChanged(status);
    EXPECT_TRUE(waitFor([&] { return tray.iconNameForTest() == ":/tray_con.png"; }));
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Vantrel VPN Client\nConnected to 'vpn.example.org'");
    // The real availability check excuses a run without a tray, even though the fixture's host
    // claims one.
    EXPECT_TRUE(tray.trayIcon()->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable());
}

TEST_F(TrayWndTest, NoBalloonWhenTheSettingIsOff) {
    // Written before the window exists. Neither the connected nor the failed status then shows a
    // balloon, while icon and tool tip still follow.
    ut::UtHoldall::instance().writeBool(ut::kKeyEnableBalloonMsg, false);
    TrayWnd tray;
    tray.loadData();
    tray.slotStatusChanged(makeStatus(3));
    tray.slotStatusChanged(makeStatus(5, false, 4090, 142));
    EXPECT_EQ(tray.balloonCountForTest(), 0);
    EXPECT_EQ(tray.iconNameForTest(), ":/tray_discon.png") << "icon and tool tip still change";
}

TEST_F(TrayWndTest, RetranslateShowsNoBalloonForAStatusThatDidNotChange) {
    // Reset so the next assertion proves that loadData built a new link.
    link_ = nullptr;
    TrayWnd tray;
    tray.loadData();
    ASSERT_NE(link_, nullptr);
    link_->status = makeStatus(3);
    // retranslate takes the status from the link instead of replaying a change. A connected status
    // set on the link therefore gives the connected icon but no balloon.
    tray.retranslate();
    EXPECT_EQ(tray.iconNameForTest(), ":/tray_con.png");
    EXPECT_EQ(tray.balloonCountForTest(), 0);
    // The fake connect window counts retranslations: one at construction and one from this call.
    EXPECT_EQ(connectWindows_.counts->retranslations, 2) << "construction and now";
}

TEST_F(TrayWndTest, MenuItemsInOrderAndTheirActions) {
    TrayWnd tray;
    tray.loadData();
    std::vector<QString> texts;
    // Separators appear as '-' so that the whole layout compares in one vector.
    for (QAction* action : tray.menu()->actions()) texts.push_back(action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(texts, (std::vector<QString>{"Open", "Disconnect", "-", "Settings", "-", "About Vantrel VPN Client", "-",
                                           "Exit"}));
    EXPECT_TRUE(tray.openAction()->font().bold());

    // The fake connect window's widget, made when the tray window was built.
    QWidget* window = connectWindows_.counts->window;
    tray.openAction()->trigger();
    EXPECT_TRUE(window->isVisible());
    // The connect window is loaded only when Open finds it hidden. A second Open keeps the count
    // at 1.
    EXPECT_EQ(connectWindows_.counts->loads, 1);
    tray.openAction()->trigger();
    EXPECT_EQ(connectWindows_.counts->loads, 1) << "an open window is only brought forward";

    // Disconnect works only while its item is enabled.
    tray.slotStatusChanged(makeStatus(0));
    tray.slotDisconnect();
    EXPECT_EQ(connectWindows_.counts->disconnects, 0);
    tray.slotStatusChanged(makeStatus(3));
    tray.disconnectAction()->trigger();
    EXPECT_EQ(connectWindows_.counts->disconnects, 1);

    // Exit is triggered once the loop runs. A 20-second timer would end the loop with 99 instead,
    // so a broken Exit fails the expectation rather than hanging the test.
    QTimer::singleShot(0, tray.exitAction(), &QAction::trigger);
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "Exit ends the event loop";
}

// Which activation opens the connect window depends on the tray. A host that reports double clicks
// opens only on DoubleClick. A host that reports none also opens on a plain Trigger.
TEST_F(TrayWndTest, ClicksOnTheIconByKindOfTray) {
    struct Case {
        TrayHost host;
        QSystemTrayIcon::ActivationReason reason;
        bool opens;
    };
    // Fields in order: available, reportsDoubleClick, drawsMenu.
    const TrayHost xembed{true, true, false};
    const TrayHost statusNotifier{true, false, true};
    const std::vector<Case> cases = {
        {xembed, QSystemTrayIcon::DoubleClick, true},         {xembed, QSystemTrayIcon::Trigger, false},
        {xembed, QSystemTrayIcon::MiddleClick, false},        {statusNotifier, QSystemTrayIcon::Trigger, true},
        {statusNotifier, QSystemTrayIcon::DoubleClick, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        // Set before construction, since the window takes its host then; a fresh window is made
        // for each case.
        TrayWnd::setTrayHostForTest(c.host);
        TrayWnd tray;
        tray.loadData();
        tray.slotIconActivated(c.reason);
        EXPECT_EQ(connectWindows_.counts->window->isVisible(), c.opens);
        // The host draws the menu itself only for StatusNotifier; ours has
        // the stripe.
        EXPECT_EQ(tray.trayIcon()->contextMenu() == tray.menu(), c.host.drawsMenu);
        // When the host draws the menu, the menu is handed over as the context menu and is not a
        // VStripeMenu. Otherwise it is a VStripeMenu with a 28-pixel stripe, and it is not set as
        // the context menu.
        auto* stripe = qobject_cast<VStripeMenu*>(tray.menu());
        EXPECT_EQ(stripe != nullptr, !c.host.drawsMenu);
        if (stripe) {
            EXPECT_EQ(stripe->stripeWidth(), 28);
        }
    }
}

// A modal dialog blocks the icon. Activations during it are logged as ignored, by the reason's
// number, and neither the menu nor the connect window appears.
TEST_F(TrayWndTest, TheMenuPopsUpOnContextAndNothingWhileADialogIsModal) {
    TrayWnd tray;
    tray.loadData();
    recordDebugLines();
    // Context pops up the menu while nothing modal is open. Recording has already begun, and this
    // popup logs nothing.
    tray.slotIconActivated(QSystemTrayIcon::Context);
    EXPECT_TRUE(tray.menu()->isVisible());
    tray.menu()->hide();

    QDialog question;
    bool menuShown = true;
    // Runs inside question.exec(), while the dialog is modal. It rejects the dialog so that exec
    // returns.
    QTimer::singleShot(0, &question, [&] {
        tray.slotIconActivated(QSystemTrayIcon::Context);
        tray.slotIconActivated(QSystemTrayIcon::DoubleClick);
        menuShown = tray.menu()->isVisible();
        question.reject();
    });
    question.exec();
    EXPECT_FALSE(menuShown);
    EXPECT_FALSE(connectWindows_.counts->window->isVisible());
    // Reasons 1 and 2 are Qt's Context and DoubleClick values.
    EXPECT_EQ(debugLines_, (std::vector<QString>{"trayicon reason '1' ignored", "trayicon reason '2' ignored"}));
}

TEST_F(TrayWndTest, WithoutATrayTheConnectWindowOpens) {
    // With no tray the window shows the connect window itself, not at once, hence waitFor.
    TrayWnd::setTrayHostForTest(TrayHost{false, true, false});
    TrayWnd tray;
    tray.loadData();
    EXPECT_TRUE(waitFor([&] { return connectWindows_.counts->window->isVisible(); }));
}

TEST_F(TrayWndTest, TheDebugWindowListsTheDebugMessages) {
    // The real start-up hook: after loadData releases the queued debug lines,
    // Application::writeStartupLog adds the program's start-up lines. No language hook is given.
    TrayWnd tray(true, {&Application::writeStartupLog, {}});
    tray.loadData();
    // The error level gets a red background and level 6 a light grey one, as checked below.
    ut::CDebugObject::instance().write(ut::kDebugChannelLog, ut::kDebugLevelError, "a red line");
    ut::CDebugObject::instance().write(ut::kDebugChannelLog, 6, "a grey line");
    const int count = tray.m_lvLog->topLevelItemCount();
    ASSERT_GE(count, 9) << "the start-up lines and the two above";
    EXPECT_TRUE(tray.m_lvLog->topLevelItem(count - 2)->text(0).endsWith("] a red line"));
    EXPECT_EQ(tray.m_lvLog->topLevelItem(count - 2)->background(0).color(), QColor(Qt::red));
    EXPECT_EQ(tray.m_lvLog->topLevelItem(count - 1)->background(0).color(), QColor(Qt::lightGray));
    QStringList texts;
    // Each line reads '[...] text'; taking the section after the first '] ' leaves the message
    // alone.
    for (int i = 0; i < count; ++i) texts << tray.m_lvLog->topLevelItem(i)->text(0).section("] ", 1);
    // A final build has no debugging switch on: no red warning at every start.
    EXPECT_FALSE(texts.contains("VDEBUG_IN_RELEASE is defined in final version.")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("file=%1").arg(QCoreApplication::applicationFilePath())));
    EXPECT_TRUE(texts.contains("version=6.6.0.5729"));
    // elevated is 1 only when the effective user is root.
    EXPECT_TRUE(texts.contains(QString("elevated=%1").arg(::geteuid() == 0 ? 1 : 0)));
    EXPECT_TRUE(texts.contains("userDir=" + userDataDir()));
    EXPECT_EQ(tray.windowTitle(), "Vantrel VPN Client Debugging");

    // The list keeps the newest lines only.
    for (std::size_t i = 0; i < ut::kMaxDebugLines + 5; ++i) {
        tray.slotDebugMessage(0, 10, QString("line %1").arg(i), QDateTime::currentDateTime());
    }
    EXPECT_EQ(tray.m_lvLog->topLevelItemCount(), static_cast<int>(ut::kMaxDebugLines));
    EXPECT_TRUE(tray.m_lvLog->topLevelItem(0)->text(0).endsWith(" line 5"));

    // Cleared so the screenshot shows three lines of different levels.
    tray.m_lvLog->clear();
    tray.slotDebugMessage(0, 10, "file=/usr/bin/tvxgui", QDateTime(QDate(2026, 12, 15), QTime(8, 1, 2)));
    tray.slotDebugMessage(0, 9, "RT_Fail from 'getVersion()'", QDateTime(QDate(2026, 12, 15), QTime(8, 1, 3)));
    tray.slotDebugMessage(0, 6, "trayicon reason '1' ignored", QDateTime(QDate(2026, 12, 15), QTime(8, 1, 4)));
    tray.show();
    screenshot(&tray, "debug_window");
}

// A line longer than the debug window is there whole, reached by the
// horizontal scroll bar.
TEST_F(TrayWndTest, TheDebugWindowScrollsToALongLine) {
    TrayWnd tray(true);
    tray.loadData();
    tray.show();
    // arg replaces every %1, so both copies of the gateway name get the number 7.
    const QString longLine = "RT_Fail from 'connect()': " + QString("gateway-%1.example.test ").repeated(2).arg(7);
    tray.slotDebugMessage(0, 9, longLine, QDateTime(QDate(2026, 12, 15), QTime(8, 1, 3)));
    tray.slotDebugMessage(0, 10, "short", QDateTime(QDate(2026, 12, 15), QTime(8, 1, 4)));
    QTreeWidget* list = tray.m_lvLog;
    // The long line is second to last and 'short' is last.
    QTreeWidgetItem* item = list->topLevelItem(list->topLevelItemCount() - 2);
    ASSERT_TRUE(item->text(0).endsWith(longLine));
    // The column is at least as wide as the whole text of the long line, so nothing of it is cut
    // off.
    EXPECT_GE(list->columnWidth(0), QFontMetrics(list->font()).horizontalAdvance(item->text(0)));
    // The scroll range follows layout, which happens later, so the test waits for it.
    EXPECT_TRUE(waitFor([&] { return list->horizontalScrollBar()->maximum() > 0; }));
    screenshot(&tray, "debug_window_long_line");
    list->horizontalScrollBar()->setValue(list->horizontalScrollBar()->maximum());
    // Scrolled to the end, the item's right edge meets the viewport's last pixel column, its width
    // minus one.
    EXPECT_EQ(list->visualItemRect(item).right(), list->viewport()->width() - 1) << "its end in sight";
    screenshot(&tray, "debug_window_long_line_end");
    // Wider than the longest line: the lines span the list, nothing to scroll.
    const int room = QGuiApplication::primaryScreen()->availableGeometry().width();
    // The screen must leave at least 100 pixels beyond the column. Widened to that room, the
    // column stretches to the viewport's width and the horizontal range falls to zero.
    ASSERT_LT(list->columnWidth(0) + 100, room);
    tray.resize(room - 20, tray.height());
    EXPECT_TRUE(waitFor([&] { return list->horizontalScrollBar()->maximum() == 0; }));
    EXPECT_EQ(list->columnWidth(0), list->viewport()->width());
    screenshot(&tray, "debug_window_wide");
}

TEST_F(TrayWndTest, TheTrayMenuScreenshot) {
    TrayWnd tray;
    tray.loadData();
    tray.slotStatusChanged(makeStatus(3));
    // The menu of a connected window, popped up at a fixed point so that it can be grabbed.
    tray.menu()->popup(QPoint(10, 10));
    screenshot(tray.menu(), "tray_menu");
}

// The text label of the balloon Qt draws itself (no notification service),
// once it shows `name` (break opportunities aside).
QLabel* balloonMessageLabel(const QString& name) {
    // Qt's own balloon widget is matched by its class name string and must be visible. Zero-width
    // spaces are stripped from each label before the search. Returns nullptr when no visible
    // balloon holds name.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (qstrcmp(window->metaObject()->className(), "QBalloonTip") != 0 || !window->isVisible()) continue;
        for (QLabel* label : window->findChildren<QLabel*>()) {
            if (QString(label->text()).remove(QChar(0x200B)).contains(name)) return label;
        }
    }
    return nullptr;
}

// The tray icon at the sizes trays give it (16, 22, 24 pixels) and on a
// screen of twice the scale is drawn for that size: never the 16-pixel
// picture blown up or left small.
TEST_F(TrayWndTest, TheTrayIconHasAPictureForEachSizeAndScale) {
    TrayWnd tray;
    tray.loadData();
    // State 3 gives the connected picture and state 1 the disconnected one, so both icon files are
    // checked.
    for (const int state : {3, 1}) {
        tray.slotStatusChanged(makeStatus(state));
        const QIcon icon = tray.trayIcon()->icon();
        SCOPED_TRACE(tray.iconNameForTest().toStdString());
        for (const int size : {16, 22, 24}) {
            for (const qreal scale : {1.0, 2.0}) {
                // At scale 2 the pixmap must have twice the pixels, e.g. 44×44 for size 22, not
                // the 22-pixel picture.
                const QPixmap picture = icon.pixmap(QSize(size, size), scale);
                EXPECT_EQ(picture.size(), QSize(size, size) * scale) << size << " at " << scale;
            }
        }
    }
}

// Only on an X display with a tray (run the test program with
// QT_QPA_PLATFORM=xcb under Xvfb and a tray host such as trayer): the icon in
// the tray and a balloon, from a screenshot of the whole screen.
TEST_F(TrayWndTest, TrayIconAndBalloonOnAnXDisplay) {
    // Run by on_x_with_tray.sh, the tray host may still be starting: wait
    // for it, and fail rather than skip when it does not come.
    if (qEnvironmentVariableIsSet("VANTREL_EXPECT_TRAY")) {
        // When the script asks for a tray, the platform must be xcb, and the tray host gets up to
        // 30 seconds to appear.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        QDeadlineTimer deadline(30000);
        while (!QSystemTrayIcon::isSystemTrayAvailable() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host";
    }
    // Otherwise a run without xcb or without a tray skips the test rather than failing it.
    if (QGuiApplication::platformName() != "xcb" || !QSystemTrayIcon::isSystemTrayAvailable()) {
        GTEST_SKIP() << "needs an X display with a tray";
    }
    // Drops the fixture's host so that the window detects the real one.
    TrayWnd::clearTrayHostForTest();
    TrayWnd tray;
    tray.loadData();
    EXPECT_TRUE(tray.trayIcon()->isVisible());
    tray.slotStatusChanged(makeStatus(3));
    // Gives the tray and the balloon 1.5 seconds to be drawn before the whole screen is grabbed.
    QDeadlineTimer settle(1500);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QString folder = QStringLiteral(VANTREL_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    ASSERT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(folder + "/tray_icon_balloon_x11.png"));
    // An error status, for the screenshot of the warning balloon.
    tray.slotStatusChanged(makeStatus(5, false, 4090, 142));
    QDeadlineTimer settle2(1500);
    while (!settle2.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(folder + "/tray_icon_error_x11.png"));

    // A long server name without a space shows whole in the balloon, in
    // either language: the label needs no more room than it has.
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        QTranslator translator;
        if (std::string(language) == "de") {
            ASSERT_TRUE(translator.load(QCoreApplication::applicationDirPath() + "/translations/tvxgui.de.qm"));
            QCoreApplication::installTranslator(&translator);
        }
        VpnStatus longName = makeStatus(3, false, 4433);
        const std::string name = std::string(140, 'a') + ".example.test";  // 161 with the port
        std::strcpy(longName.server, name.c_str());
        // Connecting first makes the long name's connected status a change, so a new balloon
        // appears for it.
        tray.slotStatusChanged(makeStatus(1));
        tray.slotStatusChanged(longName);
        QLabel* message = nullptr;
        ASSERT_TRUE(waitFor([&] {
            message = balloonMessageLabel(QString::fromStdString(name));
            return message && message->isVisible();
        })) << "no balloon";
        QDeadlineTimer painted(1000);
        while (!painted.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QFontMetrics metrics(message->font());
        // The room the wrapped text needs at the label's width, with ample height to grow into. It
        // must fit inside the label both across and down.
        const QRect needed = metrics.boundingRect(QRect(0, 0, message->width(), 100000),
                                                  Qt::TextWordWrap | int(message->alignment()), message->text());
        EXPECT_LE(needed.width(), message->width());
        EXPECT_LE(needed.height(), message->height());
        ASSERT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(
            folder + QStringLiteral("/tray_balloon_long_name_x11_%1.png").arg(language)));
        // For English nothing was installed, and removing it then only returns false.
        QCoreApplication::removeTranslator(&translator);
    }
}

// Without a test's factory the tray window holds the program's connect
// window, and a change of language reaches it.
TEST(TrayWndProgramTest, TheConnectWindowIsTheConnectDialog) {
    // No fixture and no fake connect windows: the window holds the program's own dialog, reached
    // through connectWindow()->widget().
    testing::testApp();
    testing::TestHome home;
    testing::MessageBoxRecorder boxes;
    auto shared = std::make_shared<testing::FakeControlLink::Shared>();
    setControlLinkBuilder([shared](const std::string&) { return std::make_unique<testing::FakeControlLink>(shared); });
    TrayWnd::setTrayHostForTest(TrayHost{});
    TrayWnd tray;
    tray.loadData();
    auto* dialog = qobject_cast<PersistentDlg*>(tray.connectWindow()->widget());
    ASSERT_NE(dialog, nullptr);
    tray.slotOpen();
    EXPECT_TRUE(dialog->isVisible());
    // The password field's dummyText property is translated. After German and back again it must
    // match, showing that retranslate reaches the dialog both ways.
    const QString before = dialog->m_wndDisconnected->m_edPassword->property("dummyText").toString();
    QTranslator german;
    ASSERT_TRUE(german.load(QCoreApplication::applicationDirPath() + "/translations/tvxgui.de.qm"));
    QCoreApplication::installTranslator(&german);
    tray.retranslate();
    EXPECT_EQ(tray.openAction()->text(), QString::fromUtf8("Öffnen"));
    // The open dialog stays open across the change of language.
    EXPECT_TRUE(dialog->isVisible());
    QCoreApplication::removeTranslator(&german);
    tray.retranslate();
    EXPECT_EQ(dialog->m_wndDisconnected->m_edPassword->property("dummyText").toString(), before);
    dialog->hide();
    // Cleared by hand, since a plain TEST has no TearDown.
    TrayWnd::clearTrayHostForTest();
}

TEST(AboutDlgTest, VersionsAndUnavailableParts) {
    testing::testApp();
    // As the details show, the first argument is the driver version and the second the service
    // version.
    AboutDlg reported("Unknown", "6.6.0.5729");
    reported.loadData();
    EXPECT_EQ(reported.m_lblVersion->text(), "Version: 6.6.0 build 5729");
    EXPECT_EQ(reported.windowTitle(), "About Vantrel VPN Client");
    const QString details = reported.m_edtDetails->toPlainText();
    EXPECT_EQ(details, "GUI: 6.6.0.5729\nDriver: Unknown\nService: 6.6.0.5729\n");
    // The details are rich text set in the application's font family.
    EXPECT_TRUE(reported.m_edtDetails->toHtml().contains(QApplication::font().family()));
    screenshot(&reported, "about");

    // Empty versions show as 'unavailable'.
    AboutDlg unreachable("", "");
    unreachable.loadData();
    EXPECT_EQ(unreachable.m_edtDetails->toPlainText(), "GUI: 6.6.0.5729\nDriver: unavailable\nService: unavailable\n");
    // The service's texts are shown, never read as markup.
    AboutDlg markup("<b>x</b>", "");
    markup.loadData();
    EXPECT_TRUE(markup.m_edtDetails->toPlainText().contains("Driver: <b>x</b>"));
}

TEST_F(TrayWndTest, AboutAsksTheServiceForItsVersions) {
    TrayWnd tray;
    tray.loadData();
    QString details;
    // slotAbout runs the dialog modally, so this timer fires inside its loop, reads the details
    // and accepts the dialog. The fake link answers the version queries.
    QTimer::singleShot(0, [&] {
        auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!about) return;
        details = static_cast<AboutDlg*>(about)->m_edtDetails->toPlainText();
        about->accept();
    });
    tray.slotAbout();
    EXPECT_EQ(details, "GUI: 6.6.0.5729\nDriver: driver\nService: 6.6.0.5729\n");
    // The version query leaves 1001, a local call's result, as the last status.
    EXPECT_EQ(tray.lastStatus(), 1001);
}

using SettingsDlgTest = TrayFixture;

TEST_F(SettingsDlgTest, OffersTheTranslatedLanguagesAndWritesTheSettings) {
    SettingsDlg dialog;
    std::vector<QString> names;
    for (const auto& language : dialog.languages()) names.push_back(language.name);
    // 'Automatic' comes first, then one row per language, in this order.
    EXPECT_EQ(names, (std::vector<QString>{"Automatic", "Deutsch", "English"}));
    EXPECT_EQ(dialog.m_cboLanguage->count(), 3);
    EXPECT_EQ(dialog.windowTitle(), "Vantrel VPN Client Settings");
    EXPECT_FALSE(dialog.languages()[1].flag.isNull());

    dialog.loadData();
    // Row 0, Automatic, when no language is stored.
    EXPECT_EQ(dialog.loadedRow(), 0);
    EXPECT_TRUE(dialog.m_chkEnableBalloonMsg->isChecked()) << "the older default: on";
    screenshot(&dialog, "settings");
    dialog.m_cboLanguage->setCurrentIndex(1);
    dialog.m_chkEnableBalloonMsg->setChecked(false);
    // accept writes both settings to the ini file. The second dialog's reject then writes nothing.
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    QSettings file(ut::UtHoldall::instance().settingsFileName(), QSettings::IniFormat);
    EXPECT_EQ(file.value("preferredLanguage").toString(), "de");
    EXPECT_EQ(file.value("enableBalloonMsg").toBool(), false);

    SettingsDlg again;
    again.loadData();
    EXPECT_EQ(again.loadedRow(), 1);
    EXPECT_FALSE(again.m_chkEnableBalloonMsg->isChecked());
    again.m_cboLanguage->setCurrentIndex(2);
    again.reject();
    QSettings unchanged(ut::UtHoldall::instance().settingsFileName(), QSettings::IniFormat);
    EXPECT_EQ(unchanged.value("preferredLanguage").toString(), "de") << "Cancel writes nothing";
}

TEST_F(SettingsDlgTest, ALanguageWithoutItsFileSelectsAutomatic) {
    // A stored language with no translation file loads as Automatic. Accepting then stores an
    // empty string, read back with 'x' as the default so that an absent key would show.
    ut::UtHoldall::instance().writeString(ut::kKeyPreferredLanguage, "fr");
    SettingsDlg dialog;
    dialog.loadData();
    EXPECT_EQ(dialog.loadedRow(), 0);
    dialog.accept();
    EXPECT_EQ(ut::UtHoldall::instance().readString(ut::kKeyPreferredLanguage, "x"), "");
}

TEST_F(SettingsDlgTest, InGerman) {
    QTranslator german;
    ASSERT_TRUE(german.load(QCoreApplication::applicationDirPath() + "/translations/tvxgui.de.qm"));
    QCoreApplication::installTranslator(&german);
    // Qt's own buttons too, as the program loads them (when the system has them).
    QTranslator qtGerman;
    // qtbase_de may be missing from the system's Qt; the test then goes on with the program's
    // translation alone.
    if (qtGerman.load("qtbase_de", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&qtGerman);
    }
    SettingsDlg dialog;
    dialog.loadData();
    EXPECT_EQ(dialog.windowTitle(), "Einstellungen des Vantrel VPN-Clients");
    EXPECT_EQ(dialog.m_chkEnableBalloonMsg->text(), "Sprechblasen-Meldungen anzeigen");
    screenshot(&dialog, "settings_de");
    AboutDlg about("", "");
    about.loadData();
    EXPECT_EQ(about.m_edtDetails->toPlainText(),
              "GUI: 6.6.0.5729\nTreiber: nicht verfügbar\nDienst: nicht verfügbar\n");
    screenshot(&about, "about_de");
    TrayWnd tray;
    tray.loadData();
    tray.slotStatusChanged(makeStatus(3));
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Vantrel VPN-Client\nVerbunden mit 'vpn.example.org'");
    tray.menu()->popup(QPoint(10, 10));
    screenshot(tray.menu(), "tray_menu_de");
    QCoreApplication::removeTranslator(&german);
    QCoreApplication::removeTranslator(&qtGerman);
}

// The names other parts and translations rely on.
TEST(MetaObjectTest, SignalsAndSlotsKeepTheirNames) {
    // Connections made by signature string depend on these names. The list must match in order and
    // count, so a slot added, removed or renamed fails here.
    const QMetaObject& tray = TrayWnd::staticMetaObject;
    std::vector<QByteArray> methods;
    // From methodOffset on, only TrayWnd's own methods are listed, not those of its bases.
    for (int i = tray.methodOffset(); i < tray.methodCount(); ++i) methods.push_back(tray.method(i).methodSignature());
    EXPECT_EQ(methods, (std::vector<QByteArray>{"slotDoubleClick()", "slotDebugMessage(int,int,QString,QDateTime)",
                                                "slotIconActivated(QSystemTrayIcon::ActivationReason)", "slotOpen()",
                                                "slotDisconnect()", "slotSettings()", "slotAbout()"}));
    EXPECT_EQ(tray.className(), QByteArray("vantrel::vpnclient::TrayWnd"));
    const QMetaObject& app = Application::staticMetaObject;
    // Application declares exactly one method of its own.
    EXPECT_EQ(app.methodCount() - app.methodOffset(), 1);
    EXPECT_GE(app.indexOfSlot("slotMessageReceived(QString)"), 0);
    EXPECT_GE(ut::CDebugObject::staticMetaObject.indexOfSignal("signalDebugMessage(int,int,QString,QDateTime)"), 0);
    EXPECT_GE(GuiVpnClientControlSlot::staticMetaObject.indexOfSignal("signalStatusChanged(VpnStatus)"), 0);
    EXPECT_GE(GuiVpnClientControlSlot::staticMetaObject.indexOfSignal("signalNotification(QString)"), 0);
    // The dialogs declare no signals or slots of their own.
    for (const QMetaObject* dialog : {&AboutDlg::staticMetaObject, &SettingsDlg::staticMetaObject}) {
        EXPECT_EQ(dialog->methodCount(), dialog->methodOffset()) << dialog->className();
    }
}

}  // namespace
}  // namespace vantrel::vpnclient
