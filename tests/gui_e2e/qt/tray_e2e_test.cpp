// The tray program as a user drives it, against the real tvxsvc in the
// test's network namespace with the test VPN server one hop away: the
// connect window typed into, the certificate question answered, the tray
// following the connection, and the accepted certificate remembered.

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/vpnclient/certs/cert_store.h"
#include "client/vpnclient/config.h"
#include "client/vpnclient/connect_dlg.h"
#include "client/vpnclient/connect_window_access.h"
#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/gui_logs.h"
#include "client/vpnclient/persistent_dlg.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/modal_driver.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/tray_wnd.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "gui_network.h"
#include "utils/testing/program_path.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/config_files.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxsvc::e2e {
namespace {

using vpnclient::PersistentDlg;
using vpnclient::TrayHost;
using vpnclient::TrayWnd;
using vpnclient::testing::clickButton;
using vpnclient::testing::ModalDriver;

// The service in the test's network and the tray program's tray window,
// whose connect window shows "Disconnected" to begin with.
class TrayEndToEnd : public GuiNetwork {
protected:
    void TearDown() override {
        tray_.reset();
        TrayWnd::clearTrayHostForTest();
        service_.reset();
        GuiNetwork::TearDown();
    }

    void startTray() {
        network();
        startServer({});
        service_ = std::make_unique<Service>(root_.path(), port_);
        ASSERT_TRUE(service_->waitFor("Engine is running", 30)) << service_->output();
        startGui();
        TrayWnd::setTrayHostForTest(TrayHost{});
        tray_ = std::make_unique<TrayWnd>();
        tray_->loadData();
        window_ = qobject_cast<PersistentDlg*>(tray_->connectWindow()->widget());
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(eventually([&] { return status() == "Disconnected"; })) << status().toStdString();
    }
    QString status() const { return window_->m_lblStatus1->text(); }
    // Yes to the certificate question; then the connect window is active
    // again, as a window manager makes it.
    ModalDriver::Step yesAndBack() const {
        return [window = window_](QWidget* question) {
            auto* yes = question->findChild<QPushButton*>("m_btnOk");
            QTimer::singleShot(0, yes, [yes, window] {
                yes->click();
                window->activateWindow();
            });
        };
    }

    std::unique_ptr<Service> service_;
    std::unique_ptr<TrayWnd> tray_;
    PersistentDlg* window_ = nullptr;
};

TEST_F(TrayEndToEnd, ConnectAnswerTheCertificateDisconnectAndTheStoreRemembersIt) {
    vpnclient::testing::MessageBoxRecorder boxes;
    startTray();
    TrayWnd& tray = *tray_;
    PersistentDlg* window = window_;
    EXPECT_EQ(tray.iconNameForTest(), ":/tray_discon.png");

    // Typed as a user types, Connect clicked; the question answered with Yes.
    tray.slotOpen();
    auto& input = *window->m_wndDisconnected;
    QTest::keyClicks(input.m_cboServer->lineEdit(), QString("%1:%2").arg(kServerPublic).arg(kPort));
    QTest::keyClicks(input.m_edUsername, "vpnuser");
    QTest::keyClicks(input.m_edPassword, "vpnpass");
    {
        ModalDriver question({clickButton("m_btnOk")});
        QTest::mouseClick(window->m_btnConnect, Qt::LeftButton);
        const QString connected = QString("Connected to '%1'").arg(kServerPublic);
        ASSERT_TRUE(eventually([&] { return status() == connected; }))
            << status().toStdString() << "\n"
            << readAll(root_.path() + "/var/log/vantrel/debug.log");
        EXPECT_EQ(question.done(), 1u) << "one certificate question";
    }
    EXPECT_FALSE(window->isVisible()) << "a connection started here hides the window";
    EXPECT_EQ(tray.iconNameForTest(), ":/tray_con.png");
    EXPECT_TRUE(tray.trayIcon()->toolTip().contains("Connected")) << tray.trayIcon()->toolTip().toStdString();

    // The tray's Disconnect ends it.
    tray.disconnectAction()->trigger();
    ASSERT_TRUE(eventually([&] { return status() == "Disconnected"; })) << status().toStdString();
    EXPECT_EQ(tray.iconNameForTest(), ":/tray_discon.png");

    // The accepted certificate is in tvxstore.txt ...
    std::ifstream in(vpnclient::certs::CertStore::storePath());
    const std::string store((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(store.find(std::string(kServerPublic) + ":" + std::to_string(kPort)), std::string::npos) << store;

    // ... so the next connect asks nothing.
    tray.slotOpen();
    ASSERT_TRUE(eventually([&] { return window->m_btnConnect->isEnabled() || input.m_edPassword->isEnabled(); }));
    QTest::keyClicks(input.m_edPassword, "vpnpass");
    ModalDriver none({clickButton("m_btnCancel")});
    QTest::mouseClick(window->m_btnConnect, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return status().startsWith("Connected to"); })) << status().toStdString();
    EXPECT_EQ(none.done(), 0u) << "asked again: " << (none.titles.empty() ? "" : none.titles[0].toStdString());
    tray.disconnectAction()->trigger();
    ASSERT_TRUE(eventually([&] { return status() == "Disconnected"; }));
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text.toStdString();
}

// A mistyped password against the real service, once with the certificate
// question (answered Yes) and once without it (the certificate accepted by
// then): after "Authentication failed" the focus is in the emptied password
// field, so the password typed again goes there and the connect that
// follows comes up, to the server typed at first.
TEST_F(TrayEndToEnd, AfterAFailedLoginThePasswordTypedAgainGoesIntoThePasswordField) {
    vpnclient::testing::MessageBoxRecorder boxes;
    startTray();
    TrayWnd& tray = *tray_;
    PersistentDlg* window = window_;
    tray.slotOpen();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto& input = *window->m_wndDisconnected;
    QTest::keyClicks(input.m_cboServer->lineEdit(), QString("%1:%2").arg(kServerPublic).arg(kPort));
    QTest::keyClicks(input.m_edUsername, "vpnuser");
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "with the question" : "without it");
        // Typed at first, then as the saved connection lists it.
        const QString server = input.m_cboServer->currentText();
        QTest::mouseClick(input.m_edPassword, Qt::LeftButton);
        QTest::keyClicks(input.m_edPassword, "wrong");
        {
            ModalDriver question({yesAndBack(), yesAndBack()});
            QTest::mouseClick(window->m_btnConnect, Qt::LeftButton);
            ASSERT_TRUE(eventually([&] { return status() == "Authentication failed"; })) << status().toStdString();
            EXPECT_EQ(question.done(), asked ? 1u : 0u);
            ASSERT_TRUE(eventually([&] { return QApplication::focusWidget() == input.m_edPassword; }))
                << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
            EXPECT_TRUE(input.m_edPassword->realText().isEmpty());

            // Typed where the focus is, and Enter.
            QTest::keyClicks(QApplication::focusWidget(), "vpnpass");
            EXPECT_EQ(input.m_cboServer->currentText(), server);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            const QString connected = QString("Connected to '%1'").arg(kServerPublic);
            ASSERT_TRUE(eventually([&] { return status() == connected; })) << status().toStdString();
            EXPECT_EQ(question.done(), asked ? 1u : 0u) << "asked again";
        }
        tray.disconnectAction()->trigger();
        ASSERT_TRUE(eventually([&] { return status() == "Disconnected"; })) << status().toStdString();
        // Opened from the tray and made active, as the window manager does.
        tray.slotOpen();
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text.toStdString();
}

// The same on the persistent connection (run as root, which saves
// persistent.cfg itself): its login fails and it tries again, the input
// page off; once the user has disconnected it, the focus is in the emptied
// password field.
TEST_F(TrayEndToEnd, AfterAFailedPersistentLoginThePasswordIsTypedIntoThePasswordField) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to save persistent.cfg";
    usePersistentFolder();
    vpnclient::testing::MessageBoxRecorder yesToEveryBox(QMessageBox::Yes);
    startTray();
    PersistentDlg* window = window_;
    tray_->slotOpen();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto& input = *window->m_wndDisconnected;
    const QString server = QString(kServerPublic);
    QTest::keyClicks(input.m_cboServer->lineEdit(), server);
    QTest::keyClicks(input.m_edUsername, "vpnuser");
    QTest::mouseClick(input.m_edPassword, Qt::LeftButton);
    QTest::keyClicks(input.m_edPassword, "wrong");
    QTest::mouseClick(input.m_chkSavePassword, Qt::LeftButton);
    QTest::mouseClick(input.m_chkPersistent, Qt::LeftButton);
    ASSERT_TRUE(input.m_chkPersistent->isChecked());
    ModalDriver question({yesAndBack()});
    QTest::mouseClick(window->m_btnConnect, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] {
        return status() == "Authentication failed" &&
               window->controlsState() == vpnclient::ConnectDlg::ControlsState::ErrorReconnect;
    })) << status().toStdString();
    EXPECT_EQ(question.done(), 1u);
    EXPECT_TRUE(input.m_edPassword->realText().isEmpty());

    // The user disconnects it (and says Yes to the question about it).
    QTest::mouseClick(window->m_btnDisconnect, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return status() == "Disconnected"; })) << status().toStdString();
    ASSERT_TRUE(eventually([&] { return QApplication::focusWidget() == input.m_edPassword; }))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
    QTest::keyClicks(QApplication::focusWidget(), "vpnpass");
    EXPECT_EQ(input.m_cboServer->currentText(), server);
    EXPECT_EQ(input.m_edPassword->realText(), "vpnpass");
    EXPECT_TRUE(window->m_btnConnect->isEnabled());
}

// The service killed under a connection: the tray turns grey and a balloon
// says that the connection was lost, naming its server.
TEST_F(TrayEndToEnd, AConnectionLostWithTheServiceIsReportedByABalloon) {
    vpnclient::testing::MessageBoxRecorder boxes;
    startTray();
    TrayWnd& tray = *tray_;
    PersistentDlg* window = window_;
    tray.slotOpen();
    auto& input = *window->m_wndDisconnected;
    QTest::keyClicks(input.m_cboServer->lineEdit(), QString("%1:%2").arg(kServerPublic).arg(kPort));
    QTest::keyClicks(input.m_edUsername, "vpnuser");
    QTest::keyClicks(input.m_edPassword, "vpnpass");
    ModalDriver question({clickButton("m_btnOk")});
    QTest::mouseClick(window->m_btnConnect, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return tray.iconNameForTest() == ":/tray_con.png"; })) << status().toStdString();
    const int balloons = tray.balloonCountForTest();

    service_.reset();  // killed
    ASSERT_TRUE(eventually([&] { return tray.iconNameForTest() == ":/tray_discon.png"; }));
    ASSERT_TRUE(eventually([&] { return tray.balloonCountForTest() > balloons; }));
    EXPECT_EQ(tray.lastBalloonForTest(),
              QString("VPN connection to '%1' failed due to error: lost connection with VPN Client Service.")
                  .arg(vpnclient::hostPortText(QString(kServerPublic), kPort)));
    EXPECT_EQ(tray.lastBalloonIconForTest(), QSystemTrayIcon::Warning);
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Vantrel VPN Client\nDisconnected");
}

// The window closed while a connect to another server was under way, and
// opened again after that connect failed, from the tray and then as a second
// start does: the fields show the server that failed (not the one that came
// up last), and the password typed then goes into the password field, never
// onto the server's name.
TEST_F(TrayEndToEnd, OpenedAgainAfterAFailedConnectTheFieldsShowThatServer) {
    vpnclient::testing::MessageBoxRecorder boxes;
    startTray();
    TrayWnd& tray = *tray_;
    PersistentDlg* window = window_;
    auto& input = *window->m_wndDisconnected;
    // The server that comes up, saved as the last one.
    tray.slotOpen();
    QTest::keyClicks(input.m_cboServer->lineEdit(), QString(kServerPublic));
    QTest::keyClicks(input.m_edUsername, "vpnuser");
    QTest::keyClicks(input.m_edPassword, "vpnpass");
    {
        ModalDriver question({clickButton("m_btnOk")});
        QTest::mouseClick(window->m_btnConnect, Qt::LeftButton);
        ASSERT_TRUE(eventually([&] { return status() == QString("Connected to '%1'").arg(kServerPublic); }))
            << status().toStdString();
    }
    tray.disconnectAction()->trigger();
    ASSERT_TRUE(eventually([&] { return status() == "Disconnected"; })) << status().toStdString();

    // Another server, where nobody listens; the window closed at once.
    const QString other(kServerVeth);
    for (const bool secondStart : {false, true}) {
        SCOPED_TRACE(secondStart ? "second start" : "from the tray");
        tray.slotOpen();
        ASSERT_TRUE(eventually([&] { return window->isVisible(); }));
        // At first the last one that came up; then the one that failed.
        EXPECT_EQ(input.m_cboServer->currentText(), secondStart ? other : QString(kServerPublic));
        input.m_cboServer->lineEdit()->selectAll();
        QTest::keyClicks(input.m_cboServer->lineEdit(), other);
        QTest::mouseClick(input.m_edPassword, Qt::LeftButton);
        QTest::keyClicks(input.m_edPassword, "vpnpass");
        QTest::mouseClick(window->m_btnConnect, Qt::LeftButton);
        window->close();
        ASSERT_TRUE(eventually([&] { return window->controlsState() == vpnclient::ConnectDlg::ControlsState::Error; }))
            << status().toStdString();
        const QString failed = status();
        if (secondStart) {
            QTimer::singleShot(1, &tray, &TrayWnd::slotDoubleClick);  // as the program does on a second start
        } else {
            tray.openAction()->trigger();
        }
        ASSERT_TRUE(eventually([&] { return window->isVisible(); }));
        QApplication::setActiveWindow(window);  // as the window manager does
        ASSERT_TRUE(eventually([&] { return QApplication::focusWidget() == input.m_edPassword; }))
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
        EXPECT_EQ(status(), failed);
        EXPECT_EQ(input.m_cboServer->currentText(), other);
        EXPECT_EQ(input.m_edUsername->text(), "vpnuser");
        QTest::keyClicks(QApplication::focusWidget(), "vpnpass");
        EXPECT_EQ(input.m_cboServer->currentText(), other);
        EXPECT_EQ(input.m_edPassword->realText(), "vpnpass");
        window->hide();
    }
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text.toStdString();
}

// vantrel-control run as uid 65534 with `script` on its standard input,
// while the GUI thread's events go on; what it printed.
std::string runControlAsNobody(const std::string& root, uint16_t port, const std::string& script) {
    constexpr uid_t kNobody = 65534;
    // The program where that user can reach it, wherever the clone is.
    const utils::testing::TempFolder bin;
    chmod(bin.path().c_str(), 0755);
    const std::string program = bin / "vantrel-control";
    std::filesystem::copy_file(utils::testing::fromThisProgram(CONTROL_PROGRAM), program);
    chmod(program.c_str(), 0755);
    { std::ofstream(bin / "script") << script; }
    const std::string output = bin / "output";
    const int in = open((bin / "script").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string portText = std::to_string(port);
    const std::string rootEnv = "VANTREL_ROOT=" + root;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--port"),
                    const_cast<char*>(portText.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(rootEnv.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(out, STDERR_FILENO) < 0) {
            _exit(120);
        }
        execve(argv[0], argv, envp);
        _exit(121);
    }
    close(in);
    close(out);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return readAll(output) + "(exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

// The service started again while the tray runs (it numbers its
// connections from 1 again), then another user's connection comes up under
// the id of the attempt the tray sent before: the tray's window stays, its
// fields and what is typed stay, user.cfg and the last server stay as they
// were (the attempt had "Save password" off: its saved password is kept).
TEST_F(TrayEndToEnd, AfterAServiceRestartAnotherUsersConnectionUnderTheTraysOldIdIsNotTheTrays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    vpnclient::testing::MessageBoxRecorder boxes;
    startTray();
    TrayWnd& tray = *tray_;
    PersistentDlg* window = window_;
    // Another user may read the service's published certificate.
    for (const char* folder : {"", "/var", "/var/lib"}) {
        ASSERT_EQ(chmod((root_.path() + folder).c_str(), 0755), 0);
    }
    // A saved connection with its password, the last one connected.
    auto* saved = vpncmgr::VpnConfig::instance().addUserConn();
    saved->server = kServerVeth;
    saved->port = kPort;
    saved->username = "vpnuser";
    saved->password = "saved-pw";
    saved->savePassword = true;
    ASSERT_TRUE(vpnclient::Config::instance().saveUser(nullptr));
    const QString server = vpnclient::hostPortText(QString(kServerVeth), kPort);
    vpnclient::ut::UtHoldall::instance().writeString("/lastConnected", QString("%1:%2").arg(kServerVeth).arg(kPort));
    const std::string userCfg = readAll(vpncmgr::userConfigPath());
    ASSERT_NE(userCfg.find("<savePassword>1</savePassword>"), std::string::npos) << userCfg;

    // This user's attempt, another password and "Save password" off, where
    // nobody listens: it fails. The first connect of this service run.
    tray.slotOpen();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto& input = *window->m_wndDisconnected;
    ASSERT_EQ(input.m_cboServer->currentText(), server);
    QTest::mouseClick(input.m_edPassword, Qt::LeftButton);
    QTest::keyClicks(input.m_edPassword, "tried");
    input.m_chkSavePassword->setChecked(false);
    window->slotSavePasswordChanged();
    QTest::mouseClick(window->m_btnConnect, Qt::LeftButton);
    ASSERT_NE(window->pendingConnection(1), nullptr);
    ASSERT_TRUE(eventually([&] { return window->controlsState() == vpnclient::ConnectDlg::ControlsState::Error; }))
        << status().toStdString();

    // Started again; the tray finds it again.
    service_.reset();
    ASSERT_TRUE(eventually([&] { return window->lastStatus() == 7; })) << status().toStdString();
    service_ = std::make_unique<Service>(root_.path(), port_);
    ASSERT_TRUE(service_->waitFor("Engine is running", 30)) << service_->output();
    ASSERT_TRUE(eventually([&] { return window->lastStatus() == 0; })) << status().toStdString();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::mouseClick(input.m_edPassword, Qt::LeftButton);
    QTest::keyClicks(input.m_edPassword, "next");

    // Another user connects (the new run's first id, 1), accepts the
    // certificate, is up and disconnects.
    const int balloons = tray.balloonCountForTest();
    const std::string others = runControlAsNobody(
        root_.path(), port_,
        QString("select connect('%1', %2, 'vpnuser', 'vpnpass', 0)\nwait 2 30\nselect acceptCertificate($vpnId, "
                "1)\nwait 3 30\nselect disconnect($vpnId, 0)\nwait 0 30\n")
            .arg(kServerPublic)
            .arg(kPort)
            .toStdString());
    ASSERT_NE(others.find("row 0 1\n"), std::string::npos) << "not under the id 1: " << others;
    ASSERT_NE(others.find("(exit 0)"), std::string::npos) << others;
    ASSERT_TRUE(eventually([&] { return tray.balloonCountForTest() > balloons && window->lastStatus() == 0; }))
        << status().toStdString();

    EXPECT_TRUE(window->isVisible()) << "hidden as if its own connection had come up";
    EXPECT_EQ(input.m_cboServer->currentText(), server);
    EXPECT_EQ(input.m_edUsername->text(), "vpnuser");
    EXPECT_EQ(input.m_edPassword->realText(), "next");
    EXPECT_EQ(readAll(vpncmgr::userConfigPath()), userCfg);
    EXPECT_EQ(vpnclient::ut::UtHoldall::instance().readString("/lastConnected", QString()),
              QString("%1:%2").arg(kServerVeth).arg(kPort));
    EXPECT_EQ(window->pendingConnection(1), nullptr);
    const std::string guiLog = readAll(vpnclient::guiLogFolder() + "debug.log");
    EXPECT_NE(guiLog.find("ConnectDlg: Link 1 to the service lost: 1 connects sent over it forgotten."),
              std::string::npos)
        << guiLog;
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text.toStdString();
}

}  // namespace
}  // namespace vantrel::tvxsvc::e2e
