#include "client/vpnclient/connect_dlg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "client/vpnclient/certs/cert_info.h"
#include "client/vpnclient/certs/cert_store.h"
#include "client/vpnclient/certs/testing/cert_questions_double.h"
#include "client/vpnclient/certs/testing/cert_test_pki.h"
#include "client/vpnclient/check_cert_relay.h"
#include "client/vpnclient/com_config.h"
#include "client/vpnclient/config.h"
#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/persistent_dlg.h"
#include "client/vpnclient/testing/helper_launcher.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/modal_driver.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/recording_control_link.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/testing/widget_checks.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "platform/registry.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/config_files.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpnclient {
namespace {

using testing::RecordingControlLink;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

VpnStatus status(int state, uint32_t vpnId = 1, const char* server = "vpn.example.test", int port = 4090) {
    VpnStatus s;
    s.state = state;
    s.vpnId = vpnId;
    std::strncpy(s.server, server, sizeof s.server - 1);
    std::strncpy(s.user, "carol", sizeof s.user - 1);
    const uint16_t networkPort = htons(static_cast<uint16_t>(port));
    std::memcpy(&s.port, &networkPort, sizeof networkPort);
    s.link = 1;  // the fake link's first
    return s;
}

// A status of the attempt this window sent, as the service gives it: owned
// by this window, with the server, port and user sent.
VpnStatus own(int state, uint32_t vpnId, const char* server, int port, const char* user) {
    VpnStatus s = status(state, vpnId, server, port);
    s.isOwner = 1;
    std::memset(s.user, 0, sizeof s.user);
    std::strncpy(s.user, user, sizeof s.user - 1);
    return s;
}

VpnStatus event(int resultCode) {
    VpnStatus s;
    s.resultCode = resultCode;
    return s;
}

class QuestionsWithAStatus;

class ConnectDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::testApp();
        ut::UtHoldall::instance().setSettings("Vantrel", "tvxgui");
        ut::UtHoldall::instance().setString(ut::kUtHoldAppTitle, QString("Vantrel VPN Client"));
        ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", root_ / "etc"));
        vpncmgr::VpnConfig::setRegistry(&registry_);
        Config::instance().setPersistentSaver([this](vpncmgr::VpnConfig& model) {
            saved_.push_back(model.persistentConn());
            return persistentSaveOk_;
        });
        Config::instance().readUser(nullptr);
        Config::instance().readStore(nullptr);
        shared_ = std::make_shared<testing::FakeControlLink::Shared>();
        record_ = std::make_shared<RecordingControlLink::Record>();
        setControlLinkBuilder([this](const std::string&) {
            auto link = std::make_unique<RecordingControlLink>(shared_, record_);
            link_ = link.get();
            return link;
        });
        options_.trustedRoots = certs::testing::storeTrusting({});
        options_.readRevocationSetting = [](uint32_t& value) {
            value = 0;
            return true;
        };
        manager_ = std::make_unique<CheckCertRelay>(options_);
        dlg_ = std::make_unique<PersistentDlg>(manager_.get());
        dlg_->setRightsCheckForTest([this] { return rights_; });
        dlg_->setCertQuestionsForTest(&questions_);
        // Without rights_ the window asks the real helper, by default one
        // that finds its caller not elevated.
        testing::useHelperRoot(helperRoot_);
        ComConfig::instance().setLauncherForTest(testing::nobodyHelper());
    }
    void TearDown() override {
        ComConfig::instance().setLauncherForTest(testing::pkexecEnding(126));
        dlg_.reset();
        manager_.reset();
        vpncmgr::VpnConfig::setRegistry(nullptr);
    }

    CredentialsWnd& input() { return *dlg_->m_wndDisconnected; }
    VPwdLineEdit& password() { return *input().m_edPassword; }
    void type(QWidget* widget, const QString& text) { QTest::keyClicks(widget, text); }
    void typeServer(const QString& text) { type(input().m_cboServer->lineEdit(), text); }
    // As a user's click: the window active, the field takes the focus.
    void clickIntoPassword() {
        QApplication::setActiveWindow(dlg_.get());
        QTest::mouseClick(&password(), Qt::LeftButton);
    }
    // As a user types a connect to vpn.example.test as alice.
    void typeAlicesConnect(const QString& pw) {
        typeServer("vpn.example.test");
        type(input().m_edUsername, "alice");
        clickIntoPassword();
        type(&password(), pw);
    }

    // A saved connection in the user's configuration.
    vpncmgr::VpnConfig::UserConn& saveConnection(const char* server, int port, const char* user, const char* password,
                                                 bool savePassword, bool persistent = false) {
        auto* conn = vpncmgr::VpnConfig::instance().addUserConn();
        conn->server = server;
        conn->port = port;
        conn->username = user;
        conn->password = password;
        conn->savePassword = savePassword;
        conn->persistent = persistent;
        return *conn;
    }

    // This window's connect to vpn.example.test:4090 as carol (whom
    // status() names), given `vpnId`.
    void connectAs(uint32_t vpnId) {
        input().m_cboServer->setEditText("vpn.example.test");
        input().m_edUsername->setText("carol");
        password().setFocus();
        type(&password(), "pw");
        record_->nextVpnId = vpnId;
        dlg_->slotConnect();
        ASSERT_NE(dlg_->pendingConnection(vpnId), nullptr);
    }

    void askWithAStatusDuring(const VpnStatus& during, QuestionsWithAStatus& questions, certs::CheckCertificate& job);

    QString light() const { return dlg_->m_lblStatus0->property("picture").toString(); }
    QString statusText() const { return dlg_->m_lblStatus1->text(); }
    std::string lastConnected() {
        return ut::UtHoldall::instance().readString("/lastConnected", QString()).toStdString();
    }

    testing::TestHome home_;
    utils::testing::TempFolder root_;
    tvxadm::testing::HelperRoot helperRoot_;
    platform::FileRegistry registry_{root_ / "registry"};
    std::shared_ptr<testing::FakeControlLink::Shared> shared_;
    std::shared_ptr<RecordingControlLink::Record> record_;
    RecordingControlLink* link_ = nullptr;
    certs::CertCheckOptions options_;
    std::unique_ptr<CheckCertRelay> manager_;
    std::unique_ptr<PersistentDlg> dlg_;
    certs::testing::CertQuestionsDouble questions_;
    testing::MessageBoxRecorder boxes_{QMessageBox::No};
    std::vector<vpncmgr::VpnConfig::PersistentConn> saved_;
    bool persistentSaveOk_ = true;
    bool rights_ = true;
};

// ---- the state table -------------------------------------------------------------

TEST_F(ConnectDlgTest, EveryStateSetsLightTextControlsAndPage) {
    dlg_->loadData();
    dlg_->show();
    typeServer("vpn.example.test");
    type(input().m_edUsername, "alice");
    type(input().m_edPassword, "secret");

    const QString notRunning = "The Vantrel VPN Client Service is not running.";
    struct Row {
        VpnStatus status;
        const char* light;
        QString text;
        bool pages;
        bool connect;
        bool disconnect;
        QWidget* page;  // null: the page stays as it was
        ConnectDlg::ControlsState controls;
    };
    VpnStatus persistentLan = status(3);
    persistentLan.persistent = 1;
    persistentLan.safeLan = 1;
    VpnStatus persistent = status(3);
    persistent.persistent = 1;
    VpnStatus lan = status(3);
    lan.safeLan = 1;
    VpnStatus error5 = status(5);
    error5.error = 10;
    VpnStatus error6 = status(6);
    error6.error = 10;
    using CS = ConnectDlg::ControlsState;
    QWidget* input = dlg_->m_pgDisconnected;
    QWidget* shown = dlg_->m_pgConnected;
    // Another client's connection, while the input page takes input: it
    // shows in the status line, what was typed stays (Connect off while it
    // runs); opened again, the window shows its page (below).
    const Row rows[] = {
        {status(0), ":/dotred.png", "Disconnected", true, true, false, input, CS::Disconnected},
        {status(1, 7), ":/dotyellow.png", "Connecting...", true, false, true, input, CS::Connecting},
        {status(2, 7), ":/dotyellow.png", "Connecting...", true, false, true, input, CS::Ssl},
        {status(3, 7), ":/dotgreen.png", "Connected to 'vpn.example.test'", true, false, true, input, CS::Connected},
        {persistentLan, ":/dotgreen.png", "Connected to 'vpn.example.test' in persistent mode (client in LAN)", true,
         false, true, input, CS::Connected},
        {persistent, ":/dotgreen.png", "Connected to 'vpn.example.test' in persistent mode", true, false, true, input,
         CS::Connected},
        {lan, ":/dotgreen.png", "Connected to 'vpn.example.test' (client in LAN)", true, false, true, input,
         CS::Connected},
        {status(4), ":/dotyellow.png", "Disconnecting...", true, false, false, input, CS::Disconnecting},
        {error6, ":/warningred.png", stateText(6, 10), true, false, true, input, CS::ErrorReconnect},
        // Another client's error leaves the typed password.
        {error5, ":/warningred.png", stateText(5, 10), true, true, false, input, CS::Error},
        {status(7), ":/warningred.png", stateText(7, 0), false, false, false, input, CS::RpcError},
        {event(1003), ":/warningred.png", notRunning, false, false, false, input, CS::RpcError},
        // A call's result events leave everything as it is.
        {event(1001), ":/warningred.png", notRunning, false, false, false, input, CS::RpcError},
        {event(1002), ":/warningred.png", notRunning, false, false, false, input, CS::RpcError},
        {status(0), ":/dotred.png", "Disconnected", true, true, false, input, CS::Disconnected},
        {status(1, 8), ":/dotyellow.png", "Connecting...", true, false, true, input, CS::Connecting},
    };
    EXPECT_EQ(stateText(7, 0), notRunning);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status.resultCode == 1000 ? row.status.state : row.status.resultCode);
        dlg_->slotStatusChanged(row.status);
        EXPECT_EQ(light(), row.light);
        EXPECT_EQ(statusText(), row.text);
        EXPECT_EQ(dlg_->m_wsCredentials->isEnabled(), row.pages);
        EXPECT_EQ(dlg_->m_btnConnect->isEnabled(), row.connect);
        EXPECT_EQ(dlg_->m_btnDisconnect->isEnabled(), row.disconnect);
        EXPECT_EQ(dlg_->m_wsCredentials->currentWidget(), row.page);
        EXPECT_EQ(dlg_->controlsState(), row.controls);
        EXPECT_TRUE(dlg_->isVisible()) << "only a connection started here hides the window";
    }
    EXPECT_EQ(password().realText(), "secret");
    // Opened again: another client's connection, its data on the
    // connection page.
    dlg_->hide();
    dlg_->show();
    EXPECT_EQ(dlg_->m_wsCredentials->currentWidget(), shown);
    EXPECT_FALSE(dlg_->m_wsCredentials->isEnabled());
    EXPECT_TRUE(dlg_->m_btnDisconnect->isEnabled());
    EXPECT_EQ(dlg_->m_wndConnected->m_cboServer->currentText(), "vpn.example.test");
    EXPECT_EQ(dlg_->m_wndConnected->m_edUsername->text(), "carol");
    EXPECT_TRUE(record_->connects.empty());
    testing::saveScreenshot(dlg_.get(), "connect_dlg_disconnected");
}

TEST_F(ConnectDlgTest, AnErrorClearsATypedPasswordButKeepsTheSavedPasswordHint) {
    saveConnection("saved.example.test", 4090, "dave", "stored-pw", true);
    dlg_->loadData();
    dlg_->show();
    EXPECT_TRUE(password().hintShown());
    dlg_->slotStatusChanged(status(5));
    EXPECT_TRUE(password().hintShown()) << "an untouched saved password stays";

    clickIntoPassword();
    type(&password(), "typed");
    // The same error shown again (after a change of language) keeps what
    // was typed; the error of a new connect empties it.
    dlg_->slotStatusChanged(status(5));
    EXPECT_EQ(password().realText(), "typed");
    record_->nextVpnId = 2;
    dlg_->slotConnect();
    dlg_->slotStatusChanged(own(1, 2, "saved.example.test", 4090, "dave"));
    dlg_->slotStatusChanged(own(5, 2, "saved.example.test", 4090, "dave"));
    EXPECT_TRUE(password().text().isEmpty());
    EXPECT_FALSE(password().dummyEnabled());
}

// After a wrong password the field is empty: Connect waits until a password
// is typed again (an empty one would only fail again), and sends that one.
// A new server or user name allows an empty password as before.
TEST_F(ConnectDlgTest, AfterAnErrorConnectWaitsForTheNewPassword) {
    dlg_->loadData();
    dlg_->show();
    dlg_->slotStatusChanged(status(0));
    typeServer("vpn.example.test");
    type(input().m_edUsername, "alice");
    password().setFocus();
    type(&password(), "wrong");
    QTest::mouseClick(dlg_->m_btnConnect, Qt::LeftButton);
    ASSERT_EQ(record_->connects.size(), 1u);
    VpnStatus failed = own(5, 1, "vpn.example.test", 4090, "alice");
    failed.error = 161;
    dlg_->slotStatusChanged(failed);
    EXPECT_TRUE(password().realText().isEmpty());
    EXPECT_FALSE(dlg_->m_btnConnect->isEnabled());
    dlg_->slotStatusChanged(own(0, 1, "vpn.example.test", 4090, "alice"));
    EXPECT_FALSE(dlg_->m_btnConnect->isEnabled());
    QTest::mouseClick(dlg_->m_btnConnect, Qt::LeftButton);
    EXPECT_EQ(record_->connects.size(), 1u) << "nothing sent without a password";

    password().setFocus();
    type(&password(), "right");
    EXPECT_TRUE(dlg_->m_btnConnect->isEnabled());
    QTest::mouseClick(dlg_->m_btnConnect, Qt::LeftButton);
    ASSERT_EQ(record_->connects.size(), 2u);
    EXPECT_EQ(record_->connects[1].password, "right");

    dlg_->slotStatusChanged(failed);
    EXPECT_FALSE(dlg_->m_btnConnect->isEnabled());
    input().m_edUsername->setFocus();
    type(input().m_edUsername, "2");
    EXPECT_FALSE(dlg_->m_btnConnect->isEnabled()) << "the password field was emptied again";
    clickIntoPassword();
    EXPECT_TRUE(dlg_->m_btnConnect->isEnabled()) << "another user may have an empty password";
}

// Typing in the server or user field empties the password field; Connect,
// the default button, then waits for a password: Enter in the user field
// sends nothing, where it sent an empty password before.
TEST_F(ConnectDlgTest, AnEmptiedPasswordFieldHoldsConnectBack) {
    saveConnection("saved.example.test", 4090, "dave", "stored-pw", true);
    struct Case {
        const char* name;
        std::function<void()> edit;
    };
    const Case kCases[] = {
        {"server typed", [this] { typeServer("x"); }},
        {"user typed", [this] { type(input().m_edUsername, "x"); }},
        {"saved server chosen",
         [this] {
             input().m_cboServer->setCurrentIndex(0);
             dlg_->slotServerActivated();
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        dlg_->loadData();
        dlg_->show();
        dlg_->slotStatusChanged(status(0));
        input().m_cboServer->setEditText("vpn.example.test");
        input().m_edUsername->setText("alice");
        password().setFocus();
        type(&password(), "secret");
        ASSERT_TRUE(dlg_->m_btnConnect->isEnabled());
        // Without a saved password: the field is empty after the change.
        vpncmgr::VpnConfig::instance().userConns().front()->savePassword = false;
        c.edit();
        EXPECT_TRUE(password().realText().isEmpty());
        EXPECT_FALSE(dlg_->m_btnConnect->isEnabled());
        QTest::keyClick(input().m_edUsername, Qt::Key_Return);
        EXPECT_TRUE(record_->connects.empty()) << "Enter sent a password the user did not choose";
        type(&password(), "again");
        EXPECT_TRUE(dlg_->m_btnConnect->isEnabled());
        vpncmgr::VpnConfig::instance().userConns().front()->savePassword = true;
    }
}

// An account without a password connects after any error or change once the
// user went into the empty password field: a click, Tab or a key there.
TEST_F(ConnectDlgTest, AnEmptyPasswordIsSentOnceTheUserWentIntoTheField) {
    dlg_->loadData();
    dlg_->show();
    QApplication::setActiveWindow(dlg_.get());
    dlg_->slotStatusChanged(status(0));
    typeServer("vpn.example.test");
    type(input().m_edUsername, "nopw");
    const std::function<void()> kWays[] = {
        [this] { clickIntoPassword(); },
        [this] {
            input().m_edUsername->setFocus(Qt::MouseFocusReason);
            QTest::keyClick(input().m_edUsername, Qt::Key_Tab);
        },
        [this] { QTest::keyClick(&password(), Qt::Key_Return); },
    };
    // A first connect with the empty password.
    clickIntoPassword();
    QTest::mouseClick(dlg_->m_btnConnect, Qt::LeftButton);
    std::size_t sent = 1;
    ASSERT_EQ(record_->connects.size(), sent);
    for (const auto& way : kWays) {
        SCOPED_TRACE(sent);
        const auto id = static_cast<uint32_t>(sent);
        VpnStatus failed = own(5, id, "vpn.example.test", 4090, "nopw");
        failed.error = 161;
        dlg_->slotStatusChanged(own(1, id, "vpn.example.test", 4090, "nopw"));
        dlg_->slotStatusChanged(failed);
        dlg_->slotStatusChanged(own(0, id, "vpn.example.test", 4090, "nopw"));
        EXPECT_FALSE(dlg_->m_btnConnect->isEnabled());
        way();
        EXPECT_TRUE(dlg_->m_btnConnect->isEnabled());
        record_->nextVpnId = id + 1;
        if (record_->connects.size() == sent) QTest::mouseClick(dlg_->m_btnConnect, Qt::LeftButton);
        ASSERT_EQ(record_->connects.size(), ++sent);
        EXPECT_EQ(record_->connects.back().password, "");
    }
}

TEST_F(ConnectDlgTest, ConnectStaysOffUntilServerAndUserAreThere) {
    dlg_->loadData();
    dlg_->show();
    dlg_->slotStatusChanged(status(0));
    EXPECT_FALSE(dlg_->m_btnConnect->isEnabled());
    typeServer("vpn.example.test");
    EXPECT_FALSE(dlg_->m_btnConnect->isEnabled());
    type(input().m_edUsername, "alice");
    EXPECT_FALSE(dlg_->m_btnConnect->isEnabled()) << "the password field is not entered yet";
    clickIntoPassword();
    EXPECT_TRUE(dlg_->m_btnConnect->isEnabled()) << "an empty password is allowed";
    input().m_edUsername->clear();
    EXPECT_FALSE(dlg_->m_btnConnect->isEnabled());
}

TEST_F(ConnectDlgTest, APasswordFieldTakesUpTo255BytesAndNeverShowsThem) {
    dlg_->loadData();
    dlg_->show();
    password().setFocus();
    type(&password(), QString(260, 'x'));
    EXPECT_EQ(password().text().size(), 255);
    EXPECT_EQ(password().echoMode(), QLineEdit::Password);
    EXPECT_TRUE(boxes_.boxes.empty());
}

// ---- connecting, and what is saved ----------------------------------------------------

TEST_F(ConnectDlgTest, AConnectionStartedHereHidesTheWindowAndIsSaved) {
    dlg_->loadData();
    dlg_->show();
    dlg_->slotStatusChanged(status(0));
    typeServer("vpn.example.test:4433");
    type(input().m_edUsername, "bob");
    password().setFocus();
    type(&password(), "p\"w)");
    QTest::mouseClick(input().m_chkSavePassword, Qt::LeftButton);
    QTest::mouseClick(dlg_->m_btnConnect, Qt::LeftButton);

    ASSERT_EQ(record_->connects.size(), 1u);
    const auto& call = record_->connects[0];
    EXPECT_EQ(call.server, "vpn.example.test");
    EXPECT_EQ(ntohs(call.port), 4433);
    EXPECT_EQ(call.user, "bob");
    EXPECT_EQ(call.password, "p\"w)");
    EXPECT_FALSE(call.persistent);
    const ConnectDlg::ConnectRequest* request = dlg_->pendingConnection(1);
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(request->passwordKept);

    dlg_->slotStatusChanged(own(1, 1, "vpn.example.test", 4433, "bob"));
    EXPECT_EQ(dlg_->m_wsCredentials->currentWidget(), dlg_->m_pgDisconnected) << "its own input page";
    dlg_->slotStatusChanged(own(3, 1, "vpn.example.test", 4433, "bob"));
    EXPECT_EQ(dlg_->m_wsCredentials->currentWidget(), dlg_->m_pgDisconnected);
    EXPECT_FALSE(dlg_->isVisible());
    EXPECT_FALSE(request->passwordKept) << "the clear password is not kept once the connection is saved";
    EXPECT_TRUE(request->password.empty());

    EXPECT_EQ(lastConnected(), "vpn.example.test:4433");
    const std::string file = readFile(vpncmgr::userConfigPath());
    EXPECT_NE(file.find("<server>vpn.example.test</server>"), std::string::npos) << file;
    EXPECT_NE(file.find("<port>4433</port>"), std::string::npos) << file;
    EXPECT_NE(file.find("<username>bob</username>"), std::string::npos) << file;
    EXPECT_NE(file.find("<savePassword>1</savePassword>"), std::string::npos) << file;
    EXPECT_EQ(file.find("p\"w)"), std::string::npos) << "never in the clear";
    auto* conn = vpncmgr::VpnConfig::instance().findUserConn("vpn.example.test", 4433);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->password, "p\"w)");
    EXPECT_TRUE(boxes_.boxes.empty());

    // Opened again while up: saved again, listed with its port, the saved
    // password as the hint; connecting sends the stored password.
    ::unlink(vpncmgr::userConfigPath().c_str());
    ut::UtHoldall::instance().writeString("/lastConnected", "elsewhere:1");
    link_->status = own(3, 1, "vpn.example.test", 4433, "bob");
    dlg_->loadData();
    dlg_->show();
    EXPECT_EQ(lastConnected(), "vpn.example.test:4433");
    EXPECT_NE(readFile(vpncmgr::userConfigPath()).find("<username>bob</username>"), std::string::npos);
    EXPECT_EQ(conn->password, "p\"w)") << "a second save keeps the saved password";
}

TEST_F(ConnectDlgTest, WithoutHideOnConnectedTheWindowStaysButTheConnectionIsSaved) {
    dlg_->loadData();
    dlg_->show();
    typeServer("vpn.example.test");
    type(input().m_edUsername, "frank");
    dlg_->slotConnect();
    dlg_->setHideOnConnected(false);
    dlg_->slotStatusChanged(own(3, 1, "vpn.example.test", 4090, "frank"));
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_EQ(lastConnected(), "vpn.example.test:4090");
    dlg_->setHideOnConnected(true);
    dlg_->slotStatusChanged(own(3, 1, "vpn.example.test", 4090, "frank"));
    EXPECT_FALSE(dlg_->isVisible());
}

TEST_F(ConnectDlgTest, TheDefaultPortIsListedAsTheHostAloneAndStoredWithItsPort) {
    dlg_->loadData();
    typeServer("plain.example.test");
    type(input().m_edUsername, "erin");
    dlg_->slotConnect();
    ASSERT_EQ(record_->connects.size(), 1u);
    EXPECT_EQ(ntohs(record_->connects[0].port), 4090);
    dlg_->slotStatusChanged(own(3, 1, "plain.example.test", 4090, "erin"));
    EXPECT_EQ(lastConnected(), "plain.example.test:4090");
    saveConnection("other.example.test", 4433, "x", "", false);
    dlg_->loadData();
    QComboBox* box = input().m_cboServer;
    ASSERT_EQ(box->count(), 2);
    EXPECT_EQ(box->itemText(0), "plain.example.test");
    EXPECT_EQ(box->itemText(1), "other.example.test:4433");
    EXPECT_EQ(box->currentText(), "plain.example.test") << "the last connection is chosen";
    EXPECT_EQ(input().m_edUsername->text(), "erin");
}

TEST_F(ConnectDlgTest, TheSavedPasswordHintIsSentUntouchedAndDroppedByTyping) {
    saveConnection("saved.example.test", 4090, "dave", "stored-pw", true);
    ut::UtHoldall::instance().writeString("/lastConnected", "saved.example.test:4090");
    dlg_->loadData();
    dlg_->show();
    EXPECT_EQ(input().m_edUsername->text(), "dave");
    EXPECT_TRUE(password().hintShown());
    EXPECT_EQ(password().text(), "[To change the saved password, click here]");
    EXPECT_TRUE(input().m_chkSavePassword->isChecked());
    EXPECT_TRUE(input().m_chkPersistent->isEnabled());
    testing::saveScreenshot(dlg_.get(), "connect_dlg_saved_password");
    dlg_->slotConnect();
    ASSERT_EQ(record_->connects.size(), 1u);
    EXPECT_EQ(record_->connects[0].password, "stored-pw");

    // Typing in the user name drops it: the field is empty and plain again.
    input().m_edUsername->setFocus();
    type(input().m_edUsername, "x");
    EXPECT_FALSE(password().hintShown());
    EXPECT_TRUE(password().text().isEmpty());
    EXPECT_EQ(password().echoMode(), QLineEdit::Password);
    dlg_->slotConnect();
    ASSERT_EQ(record_->connects.size(), 2u);
    EXPECT_EQ(record_->connects[1].password, "");
}

TEST_F(ConnectDlgTest, AFailedOrUnreachableConnectRemembersNothing) {
    dlg_->loadData();
    typeServer("vpn.example.test");
    type(input().m_edUsername, "alice");
    for (int result : {1, 2}) {
        record_->connectResult = result;
        dlg_->slotConnect();
        EXPECT_EQ(dlg_->pendingConnection(1), nullptr);
    }
    EXPECT_EQ(dlg_->lastStatus(), 1003);
    EXPECT_EQ(statusText(), "The Vantrel VPN Client Service is not running.");
}

TEST_F(ConnectDlgTest, MinimisingClosesTheWindow) {
    dlg_->show();
    dlg_->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(testing::processUntil([&] { return !dlg_->isVisible(); }));
    EXPECT_FALSE(dlg_->isMinimized());
}

// Where an attempt ends, the fields show its connection only when it is
// this user's: another user's connection (a forged user name too) never
// puts its server where this user's password goes.
TEST_F(ConnectDlgTest, OnlyTheUsersOwnConnectionFillsTheFields) {
    saveConnection("saved.example.test", 4090, "dave", "", false);
    ut::UtHoldall::instance().writeString("/lastConnected", "saved.example.test:4090");
    struct Case {
        const char* name;
        bool isOwner;
        bool sameUser;
        bool shown;
    };
    const Case kCases[] = {
        {"another user's", false, false, false},
        {"this user's, from an earlier run", false, true, true},
        {"this window's own", true, false, true},
    };
    uint32_t vpnId = 20;
    for (const Case& c : kCases) {
        for (const int state : {0, 5}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(state));
            dlg_->loadData();
            ASSERT_EQ(input().m_cboServer->currentText(), "saved.example.test");
            VpnStatus ended = status(state, ++vpnId, "elsewhere.example.test", 4433);
            std::strncpy(ended.user, "mallory", sizeof ended.user - 1);
            ended.isOwner = c.isOwner;
            ended.sameUser = c.sameUser;
            // The connection was up before the window opened, and ended.
            VpnStatus up = ended;
            up.state = 3;
            dlg_->slotStatusChanged(up);
            dlg_->show();
            dlg_->slotStatusChanged(ended);
            EXPECT_EQ(input().m_cboServer->currentText(),
                      c.shown ? "elsewhere.example.test:4433" : "saved.example.test");
            EXPECT_EQ(input().m_edUsername->text(), c.shown ? "mallory" : "dave");
            dlg_->hide();
        }
    }
}

// Another user's connection ending or failing while this user types: his
// typing stays where it is, nothing typed is emptied.
TEST_F(ConnectDlgTest, AnotherUsersConnectionEndingLeavesTheTypingAlone) {
    dlg_->loadData();
    dlg_->show();
    QApplication::setActiveWindow(dlg_.get());
    dlg_->slotStatusChanged(status(0, 30));
    for (const int state : {5, 0, 5}) {
        SCOPED_TRACE(state);
        input().m_cboServer->lineEdit()->clear();
        input().m_edUsername->clear();
        password().clear();
        typeAlicesConnect("secret");
        VpnStatus others = status(state, 31, "elsewhere.example.test", 4433);
        others.error = state == 5 ? 161 : 0;
        dlg_->slotStatusChanged(others);
        EXPECT_EQ(QApplication::focusWidget(), &password());
        type(&password(), "123");
        EXPECT_EQ(password().realText(), "secret123");
        EXPECT_EQ(input().m_edUsername->text(), "alice");
    }
}

// Another user's connect while this user types a password: the window
// stays on its input page, every key lands in the field, nothing typed is
// selected when that connection ends; Connect waits while it runs.
// Opened again meanwhile, the window shows that connection's page.
TEST_F(ConnectDlgTest, TypingWhileAnotherUsersConnectionComesAndGoesStaysWhereItIs) {
    dlg_->loadData();
    dlg_->show();
    QApplication::setActiveWindow(dlg_.get());
    dlg_->slotStatusChanged(status(0, 40));
    typeAlicesConnect("ne");
    VpnStatus others = status(1, 41, "elsewhere.example.test", 4433);
    std::strncpy(others.user, "mallory", sizeof others.user - 1);
    QString typed = "ne";
    for (const int state : {1, 3, 4, 0}) {
        SCOPED_TRACE(state);
        others.state = state;
        dlg_->slotStatusChanged(others);
        EXPECT_EQ(dlg_->m_wsCredentials->currentWidget(), dlg_->m_pgDisconnected);
        EXPECT_EQ(QApplication::focusWidget(), &password());
        EXPECT_FALSE(password().hasSelectedText());
        EXPECT_EQ(dlg_->m_btnConnect->isEnabled(), state == 0) << "no connect while another connection runs";
        const QString key = QString::number(state);
        type(&password(), key);
        typed += key;
        EXPECT_EQ(password().realText(), typed);
    }
    EXPECT_EQ(input().m_cboServer->currentText(), "vpn.example.test");
    EXPECT_EQ(input().m_edUsername->text(), "alice");

    others.state = 3;
    dlg_->slotStatusChanged(others);
    dlg_->hide();
    dlg_->show();
    EXPECT_EQ(dlg_->m_wsCredentials->currentWidget(), dlg_->m_pgConnected);
    EXPECT_EQ(dlg_->m_wndConnected->m_cboServer->currentText(), "elsewhere.example.test:4433");
    EXPECT_FALSE(dlg_->m_wsCredentials->isEnabled());
}

// A connection's id is no identity: the service numbers its connections
// from 1 again when it starts again, and another user's connection may come
// under the id of this window's attempt. Such a connection never hides the
// window, writes user.cfg or the last server, or moves the fields: after
// the link to the service was lost and made again, on the same link owned
// by another login, or another server under the id.
TEST_F(ConnectDlgTest, AnotherUsersConnectionUnderTheIdOfThisWindowsAttemptIsNotIt) {
    struct Case {
        const char* name;
        bool serviceRestarted;
        bool isOwner;
        bool persistent;
        bool sameServer;  // the server and user of the attempt
    };
    const Case kCases[] = {
        {"the service started again", true, false, false, false},
        {"the service started again, the same server", true, false, false, true},
        {"owned by another login", false, false, false, true},
        {"another server under the id", false, false, true, false},
    };
    saveConnection("saved.example.test", 4090, "dave", "stored-pw", true);
    ut::UtHoldall::instance().writeString("/lastConnected", "saved.example.test:4090");
    ASSERT_TRUE(Config::instance().saveUser(nullptr));
    const std::string userCfg = readFile(vpncmgr::userConfigPath());
    vpnClientControl();
    ASSERT_NE(link_, nullptr);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        shared_->link = 1;
        dlg_ = std::make_unique<PersistentDlg>(manager_.get());
        dlg_->setRightsCheckForTest([this] { return rights_; });
        dlg_->loadData();
        dlg_->show();
        QApplication::setActiveWindow(dlg_.get());
        // This user's attempt with another password, "Save password" off;
        // it fails.
        clickIntoPassword();
        type(&password(), "tried");
        input().m_chkSavePassword->setChecked(false);
        dlg_->slotSavePasswordChanged();
        record_->nextVpnId = 1;
        QTest::mouseClick(dlg_->m_btnConnect, Qt::LeftButton);
        ASSERT_NE(dlg_->pendingConnection(1), nullptr);
        VpnStatus failed = own(5, 1, "saved.example.test", 4090, "dave");
        failed.error = 10;
        vpnClientControl().OnStatusChanged(failed);
        if (c.serviceRestarted) {
            vpncmgr::VpnStatus lost;
            lost.state = 7;
            vpnClientControl().OnStatusChanged(lost);
            shared_->link = 2;
            vpncmgr::VpnStatus idle;
            vpnClientControl().OnStatusChanged(idle);
        }
        // The user types again; another user's connection comes under id 1.
        clickIntoPassword();
        type(&password(), "next");
        VpnStatus others = c.sameServer ? own(1, 1, "saved.example.test", 4090, "dave")
                                        : own(1, 1, "elsewhere.example.test", 4433, "mallory");
        others.isOwner = c.isOwner;
        others.persistent = c.persistent;
        for (const int state : {1, 3, 4, 0, 1, 5}) {
            others.state = state;
            others.error = state == 5 ? 161 : 0;
            vpnClientControl().OnStatusChanged(others);
            EXPECT_TRUE(dlg_->isVisible()) << state;
        }
        EXPECT_EQ(readFile(vpncmgr::userConfigPath()), userCfg);
        EXPECT_EQ(lastConnected(), "saved.example.test:4090");
        EXPECT_EQ(vpncmgr::VpnConfig::instance().findUserConn("saved.example.test", 4090)->password, "stored-pw");
        EXPECT_EQ(input().m_cboServer->currentText(), "saved.example.test");
        EXPECT_EQ(input().m_edUsername->text(), "dave");
        EXPECT_EQ(password().realText(), "next");
        EXPECT_EQ(QApplication::focusWidget(), &password());
    }
}

// A persistent switch-on, taken over as the machine's connection once
// answered: owned by nobody, its user name not shown to this user. Still
// this window's attempt: up, it hides the window and is saved.
TEST_F(ConnectDlgTest, AnAttemptTakenOverAsTheMachinesConnectionIsStillThisWindows) {
    dlg_->loadData();
    dlg_->show();
    typeAlicesConnect("pw");
    input().m_chkSavePassword->setChecked(true);
    dlg_->slotSavePasswordChanged();
    input().m_chkPersistent->setChecked(true);
    dlg_->slotPersistentChanged();
    record_->nextVpnId = 4;
    dlg_->slotConnect();
    ASSERT_NE(dlg_->pendingConnection(4), nullptr);
    VpnStatus connecting = own(1, 4, "vpn.example.test", 4090, "alice");
    connecting.persistent = 1;
    dlg_->slotStatusChanged(connecting);
    VpnStatus machines = status(3, 4, "vpn.example.test", 4090);
    std::memset(machines.user, 0, sizeof machines.user);
    machines.persistent = 1;
    dlg_->slotStatusChanged(machines);
    EXPECT_FALSE(dlg_->isVisible());
    EXPECT_EQ(lastConnected(), "vpn.example.test:4090");
}

// The link lost and made again before the window has seen the loss: a
// connect sent over the new link is this window's attempt all the same,
// the attempts of the lost link are not.
TEST_F(ConnectDlgTest, AConnectOverTheNewLinkCountsWhereverTheLossIsSeen) {
    vpnClientControl();
    ASSERT_NE(link_, nullptr);
    dlg_->loadData();
    dlg_->show();
    typeAlicesConnect("pw");
    record_->nextVpnId = 3;
    dlg_->slotConnect();
    ASSERT_NE(dlg_->pendingConnection(3), nullptr);
    dlg_->slotStatusChanged(own(5, 3, "vpn.example.test", 4090, "alice"));
    // The loss comes from the link's thread, queued; the link is made again
    // and the user connects before the window took the loss.
    {
        std::thread reconnect([] {
            vpncmgr::VpnStatus lost;
            lost.state = 7;
            vpnClientControl().OnStatusChanged(lost);
        });
        reconnect.join();
    }
    shared_->link = 2;
    clickIntoPassword();
    type(&password(), "pw2");
    record_->nextVpnId = 1;
    dlg_->slotConnect();
    ASSERT_TRUE(testing::processUntil([&] { return dlg_->lastStatus() == 7; }, 5000));
    EXPECT_EQ(dlg_->pendingConnection(3), nullptr) << "the lost link's attempt";
    ASSERT_NE(dlg_->pendingConnection(1), nullptr) << "the new link's attempt";
    VpnStatus up = own(3, 1, "vpn.example.test", 4090, "alice");
    up.link = 2;
    dlg_->slotStatusChanged(up);
    EXPECT_FALSE(dlg_->isVisible()) << "its own connection hides the window";
    EXPECT_EQ(lastConnected(), "vpn.example.test:4090");
}

// ---- "Persistent connection" -------------------------------------------------------

TEST_F(ConnectDlgTest, PersistentCanBeTickedOnlyWhileSavePasswordIs) {
    dlg_->loadData();
    dlg_->show();
    dlg_->slotStatusChanged(status(0));
    QCheckBox* save = input().m_chkSavePassword;
    QCheckBox* persistent = input().m_chkPersistent;
    EXPECT_FALSE(persistent->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_TRUE(persistent->isEnabled());
    QTest::mouseClick(persistent, Qt::LeftButton);
    EXPECT_TRUE(persistent->isChecked());
    EXPECT_FALSE(dlg_->m_btnConnect->icon().isNull()) << "the administrator shield";
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_FALSE(persistent->isEnabled());
    dlg_->slotPersistentChanged();

    // A disabled box does not make the connection persistent.
    typeServer("vpn.example.test");
    type(input().m_edUsername, "alice");
    dlg_->slotConnect();
    ASSERT_EQ(record_->connects.size(), 1u);
    EXPECT_FALSE(record_->connects[0].persistent);
}

// Started while another connection was up (its page shown) and that
// connection disconnected: the input page is back with the saved persistent
// connection ticked, and Connect carries the administrator shield again, as
// it does when the box is ticked by hand.
TEST_F(ConnectDlgTest, TheShieldComesBackWithTheInputPage) {
    saveConnection("saved.example.test", 4090, "dave", "stored-pw", true, true);
    ut::UtHoldall::instance().writeString("/lastConnected", "saved.example.test:4090");
    vpnClientControl();
    ASSERT_NE(link_, nullptr);
    const VpnStatus other = status(3, 7, "other.example.test");
    link_->status = other;
    // The service's push reaches the window at the start, before it opens.
    dlg_->slotStatusChanged(other);
    dlg_->loadData();
    dlg_->show();
    ASSERT_EQ(dlg_->m_wsCredentials->currentWidget(), dlg_->m_pgConnected);
    dlg_->slotStatusChanged(status(4, 7, "other.example.test"));
    dlg_->slotStatusChanged(status(0, 7, "other.example.test"));
    ASSERT_EQ(dlg_->m_wsCredentials->currentWidget(), dlg_->m_pgDisconnected);
    ASSERT_TRUE(input().m_chkPersistent->isChecked());
    ASSERT_TRUE(input().m_chkPersistent->isEnabled());
    EXPECT_FALSE(dlg_->m_btnConnect->icon().isNull()) << "the administrator shield";
    EXPECT_TRUE(testing::processUntil([&] { return testing::showsWholeText(&password()); }, 5000))
        << password().width() << " " << dlg_->width();
    testing::saveScreenshot(dlg_.get(), "connect_dlg_persistent_after_another_connection");
    // Another connection while the page takes input: the page and its
    // shield stay; opened again, its page without the box has none.
    dlg_->slotStatusChanged(status(1, 8, "other.example.test"));
    EXPECT_EQ(dlg_->m_wsCredentials->currentWidget(), dlg_->m_pgDisconnected);
    EXPECT_FALSE(dlg_->m_btnConnect->icon().isNull());
    dlg_->hide();
    dlg_->show();
    EXPECT_EQ(dlg_->m_wsCredentials->currentWidget(), dlg_->m_pgConnected);
    EXPECT_TRUE(dlg_->m_btnConnect->icon().isNull());
}

TEST_F(ConnectDlgTest, APersistentConnectNeedsTheRights) {
    dlg_->loadData();
    dlg_->show();
    dlg_->slotStatusChanged(status(0));
    typeServer("vpn.example.test");
    type(input().m_edUsername, "alice");
    QTest::mouseClick(input().m_chkSavePassword, Qt::LeftButton);
    QTest::mouseClick(input().m_chkPersistent, Qt::LeftButton);
    testing::saveScreenshot(dlg_.get(), "connect_dlg_persistent");
    rights_ = false;
    dlg_->slotConnect();
    EXPECT_TRUE(record_->connects.empty());
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes_.boxes[0].title, "Vantrel VPN Client");
    EXPECT_EQ(boxes_.boxes[0].text, "Persistent VPN connection can be established only by an administrator.");
    rights_ = true;
    dlg_->slotConnect();
    ASSERT_EQ(record_->connects.size(), 1u);
    EXPECT_TRUE(record_->connects[0].persistent);
}

TEST_F(ConnectDlgTest, WithoutRootTheHelperDecidesThePersistentConnect) {
    struct Case {
        const char* name;
        std::unique_ptr<tvxadm::HelperLauncher> launcher;
        bool connects;
        QString text;  // the one box; empty: none
    };
    Case cases[] = {
        {"elevated", testing::rootHelper(), true, QString()},
        {"not elevated", testing::nobodyHelper(), false,
         "Persistent VPN connection can be established only by an administrator."},
        {"dismissed", testing::pkexecEnding(126), false, QString()},
        {"not authorised", testing::pkexecEnding(127), false,
         "You are not authorised to change the persistent VPN connection of this computer."},
    };
    dlg_->loadData();
    dlg_->show();
    dlg_->slotStatusChanged(status(0));
    typeServer("vpn.example.test");
    type(input().m_edUsername, "alice");
    QTest::mouseClick(input().m_chkSavePassword, Qt::LeftButton);
    QTest::mouseClick(input().m_chkPersistent, Qt::LeftButton);
    rights_ = false;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComConfig::instance().setLauncherForTest(std::move(c.launcher));
        record_->connects.clear();
        testing::MessageBoxRecorder boxes;
        dlg_->slotConnect();
        EXPECT_EQ(record_->connects.size(), c.connects ? 1u : 0u);
        if (c.text.isEmpty()) {
            EXPECT_TRUE(boxes.boxes.empty());
        } else {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].text, c.text);
        }
    }
}

// A persistent connect up to the certificate question, answered through the
// real check thread (the self-signed certificate is not trusted).
class PersistentCertTest : public ConnectDlgTest {
protected:
    void SetUp() override {
        ConnectDlgTest::SetUp();
        certs::testing::LeafRequest request;
        cert_ = certs::testing::selfSignedLeaf(request);
        record_->certificate = cert_.get();
        record_->nextVpnId = 5;
        dlg_->loadData();
        dlg_->show();
        dlg_->slotStatusChanged(status(0));
        typeServer("vpn.example.test");
        type(input().m_edUsername, "alice");
        password().setFocus();
        type(&password(), "pw");
        QTest::mouseClick(input().m_chkSavePassword, Qt::LeftButton);
        QTest::mouseClick(input().m_chkPersistent, Qt::LeftButton);
        dlg_->slotConnect();
        ASSERT_EQ(record_->connects.size(), 1u);
        ASSERT_TRUE(record_->connects[0].persistent);
    }
    // The owner's status "checking certificate", then the question's end.
    void checking() {
        VpnStatus s = own(2, 5, "vpn.example.test", 4090, "alice");
        s.persistent = 1;
        link_->status = s;  // the service's, while the attempt waits
        dlg_->slotStatusChanged(s);
        ASSERT_TRUE(testing::processUntil([&] { return questions_.trustQuestions.size() == 1; }));
        QCoreApplication::processEvents();
    }
    // Without root, the helper (started by `launcher`) does not store the
    // accepted connection: denied at once, with `text` as the one box (none
    // when empty).
    void helperFails(std::unique_ptr<tvxadm::HelperLauncher> launcher, const QString& text) {
        rights_ = false;
        ComConfig::instance().setLauncherForTest(std::move(launcher));
        questions_.answerTrust = true;
        checking();
        EXPECT_TRUE(saved_.empty());
        ASSERT_EQ(record_->answers.size(), 1u);
        EXPECT_EQ(record_->answers[0], std::make_pair(5u, 0));
        if (text.isEmpty()) {
            EXPECT_TRUE(boxes_.boxes.empty());
        } else {
            ASSERT_EQ(boxes_.boxes.size(), 1u);
            EXPECT_EQ(boxes_.boxes[0].icon, QMessageBox::Critical);
            EXPECT_EQ(boxes_.boxes[0].text, text);
        }
    }
    certs::testing::TestX509Ptr cert_;
};

TEST_F(PersistentCertTest, AnAcceptedCertificateStoresThePersistentConnectionBeforeTheAnswer) {
    questions_.answerTrust = true;
    checking();
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0].server, "vpn.example.test");
    EXPECT_EQ(saved_[0].port, 4090);
    EXPECT_EQ(saved_[0].username, "alice");
    EXPECT_EQ(saved_[0].password, "pw");
    EXPECT_TRUE(saved_[0].active);
    std::string fingerprint;
    ASSERT_TRUE(certs::certificateFingerprint(cert_.get(), fingerprint));
    EXPECT_EQ(saved_[0].fingerprint, fingerprint);
    ASSERT_EQ(record_->answers.size(), 1u);
    EXPECT_EQ(record_->answers[0], std::make_pair(5u, 1));
}

// A connection another login of this user made (vantrel-control, gone
// since) is this program's once the service says so: its question comes
// here, or the service would wait half an hour for an answer nobody is
// asked. Of it the window has no password: a Yes saves nothing.
TEST_F(PersistentCertTest, AConnectionTakenOverFromAnotherLoginOfTheUserIsAskedAndSavesNothing) {
    questions_.answerTrust = true;
    for (const bool persistent : {false, true}) {
        SCOPED_TRACE(persistent ? "persistent" : "plain");
        // Each with a certificate of its own: a Yes remembers the one it was given.
        certs::testing::LeafRequest request;
        const certs::testing::TestX509Ptr cert = certs::testing::selfSignedLeaf(request);
        record_->certificate = cert.get();
        const uint32_t id = persistent ? 10 : 9;
        VpnStatus taken = own(2, id, "vpn.example.test", 4090, "alice");
        taken.persistent = persistent ? 1 : 0;
        link_->status = taken;
        const std::size_t asked = questions_.trustQuestions.size();
        dlg_->slotStatusChanged(taken);
        ASSERT_TRUE(testing::processUntil([&] { return record_->answers.size() == asked + 1; }));
        EXPECT_EQ(questions_.trustQuestions.size(), asked + 1);
        EXPECT_EQ(record_->answers.back(), std::make_pair(id, 1));
        record_->certificate = cert_.get();
    }
    EXPECT_TRUE(saved_.empty());
    EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(PersistentCertTest, AFailedPersistentSaveDeniesAtOnce) {
    questions_.answerTrust = true;
    persistentSaveOk_ = false;
    checking();
    ASSERT_EQ(record_->answers.size(), 1u);
    EXPECT_EQ(record_->answers[0], std::make_pair(5u, 0));
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].text, "Cannot save persistent configuration.");
}

TEST_F(PersistentCertTest, WithoutRootTheHelperStoresTheConnectionBeforeTheAnswer) {
    rights_ = false;
    ComConfig::instance().setLauncherForTest(testing::rootHelper());
    questions_.answerTrust = true;
    checking();
    EXPECT_TRUE(saved_.empty()) << "this process writes nothing itself";
    std::string xml;
    ASSERT_TRUE(tvxadm::testing::readFile(helperRoot_.persistentPath(), xml));
    EXPECT_NE(xml.find("<server>vpn.example.test</server>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<port>4090</port>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<username>alice</username>"), std::string::npos) << xml;
    std::string fingerprint;
    ASSERT_TRUE(certs::certificateFingerprint(cert_.get(), fingerprint));
    EXPECT_NE(xml.find("<fingerprint>" + fingerprint + "</fingerprint>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<active>1</active>"), std::string::npos) << xml;
    EXPECT_TRUE(boxes_.boxes.empty());
    ASSERT_EQ(record_->answers.size(), 1u);
    EXPECT_EQ(record_->answers[0], std::make_pair(5u, 1));
}

TEST_F(PersistentCertTest, AHelperThatCannotSaveDeniesAtOnce) {
    // The helper leaves a malformed file alone and answers false.
    tvxadm::testing::writeFile(helperRoot_.persistentPath(), "not a configuration");
    helperFails(testing::rootHelper(), "Cannot save persistent configuration.");
    std::string xml;
    ASSERT_TRUE(tvxadm::testing::readFile(helperRoot_.persistentPath(), xml));
    EXPECT_EQ(xml, "not a configuration");
}

TEST_F(PersistentCertTest, ADismissedAuthenticationDeniesWithoutABox) {
    helperFails(testing::pkexecEnding(126), QString());
}

TEST_F(PersistentCertTest, AnUnauthorisedCallerIsToldAndDenied) {
    helperFails(testing::pkexecEnding(127),
                "You are not authorised to change the persistent VPN connection of this computer.");
}

TEST_F(PersistentCertTest, ADeniedCertificateStoresNothing) {
    questions_.answerTrust = false;
    checking();
    EXPECT_TRUE(saved_.empty());
    ASSERT_EQ(record_->answers.size(), 1u);
    EXPECT_EQ(record_->answers[0], std::make_pair(5u, 0));
}

// Calls `during` while the trust question is open, as a status arriving
// through the question window's own event loop would.
class QuestionsWithAStatus : public certs::testing::CertQuestionsDouble {
public:
    std::function<void()> during;
    bool askTrust(const certs::CheckCertificate& job, int ent, bool changed) override {
        if (during) during();
        return CertQuestionsDouble::askTrust(job, ent, changed);
    }
};

// An administrator's saved connection, by hand: a Yes whose attempt has
// ended must leave it as it is.
constexpr char kAdministratorsFile[] =
    "<?xml version=\"1.0\"?>\n<config><connections><connection type=\"persistent\">"
    "<server>gw.example.org</server><port>4090</port><username>admin</username>"
    "<password>D3S:2f412a8b282289e661fc6e69bd0d15d006c61aa1a61153e52e935e652263c311</password>"
    "<fingerprint></fingerprint><active>1</active></connection></connections></config>\n";

// A Yes to a question whose attempt ended saves nothing, whichever way it
// ended; an answer the service refuses after the save puts the file back.
// The window says so.
TEST_F(PersistentCertTest, AYesWhoseAttemptHasEndedLeavesPersistentCfgAsItWas) {
    enum class Way { kAdministratorsReload, kRootEnded, kTimedOut, kRestarted, kNoPush, kRefusedAfterSave };
    const struct {
        const char* name;
        Way way;
        std::vector<std::pair<uint32_t, int>> answers;  // sent to the service
    } kCases[] = {
        {"an administrator's connection and a reload", Way::kAdministratorsReload, {}},
        {"root ended the attempt", Way::kRootEnded, {}},
        {"the service's wait ran out", Way::kTimedOut, {}},
        {"the service restarted", Way::kRestarted, {}},
        {"ended with no status pushed", Way::kNoPush, {}},
        {"the service refused after the save", Way::kRefusedAfterSave, {{0u, 1}}},
    };
    uint32_t vpnId = 10;
    for (const bool root : {false, true}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (root ? " (as root)" : " (through the helper)"));
            ++vpnId;
            VpnStatus waiting = own(2, vpnId, "vpn.example.test", 4090, "alice");
            waiting.persistent = 1;
            VpnStatus ended = own(0, vpnId, "vpn.example.test", 4090, "alice");  // root's disconnect
            VpnStatus timedOut = own(5, vpnId, "vpn.example.test", 4090, "alice");
            timedOut.error = 145;                                           // "Operation timeout"
            VpnStatus administrators = status(1, vpnId, "gw.example.org");  // the replacement got the same id
            administrators.persistent = 1;
            std::vector<VpnStatus> during;
            std::optional<VpnStatus> service;  // GetStatus at the answer, else the last pushed
            switch (c.way) {
                case Way::kAdministratorsReload: during = {administrators}; break;
                case Way::kRootEnded: during = {ended}; break;
                case Way::kTimedOut: during = {timedOut}; break;
                case Way::kRestarted: during = {status(7, 0), status(0, 1)}; break;  // the link lost, then back
                case Way::kNoPush: service = ended; break;
                case Way::kRefusedAfterSave: service = waiting; break;
            }

            rights_ = root;
            const std::string file = root ? (root_ / "etc") + "/persistent.cfg" : helperRoot_.persistentPath();
            tvxadm::testing::makePath(root ? root_ / "etc" : helperRoot_.configDir(), 0755);
            tvxadm::testing::writeFile(file, kAdministratorsFile);
            // As root the program writes the file itself.
            Config::instance().setPersistentSaver(
                [](vpncmgr::VpnConfig& model) { return model.savePersistentConfig(); });
            ComConfig::instance().setLauncherForTest(testing::rootHelper());
            QuestionsWithAStatus questions;
            questions.answerTrust = true;
            questions.during = [&] {
                for (const VpnStatus& s : during) {
                    if (s.resultCode == kResultStatus) link_->status = s;
                    dlg_->slotStatusChanged(s);
                }
                if (service) link_->status = *service;
            };
            dlg_->setCertQuestionsForTest(&questions);
            record_->answers.clear();
            record_->reloads = 0;
            record_->acceptResult = c.way == Way::kRefusedAfterSave ? 1 : 0;
            record_->nextVpnId = vpnId;
            boxes_.boxes.clear();
            certs::CertStore::instance().remove("vpn.example.test:4090");  // asked each time

            // A new persistent attempt, asked about.
            dlg_->slotStatusChanged(status(0, vpnId - 1));
            input().m_cboServer->setEditText("vpn.example.test");
            input().m_edUsername->setText("alice");
            password().setFocus();
            type(&password(), "pw");
            input().m_chkSavePassword->setChecked(true);
            dlg_->slotSavePasswordChanged();
            input().m_chkPersistent->setChecked(true);
            record_->connects.clear();
            dlg_->slotConnect();
            ASSERT_EQ(record_->connects.size(), 1u);
            ASSERT_TRUE(record_->connects[0].persistent);
            link_->status = waiting;
            dlg_->slotStatusChanged(waiting);
            ASSERT_TRUE(testing::processUntil([&] { return questions.trustQuestions.size() == 1; }));
            QCoreApplication::processEvents();

            std::string now;
            ASSERT_TRUE(tvxadm::testing::readFile(file, now));
            EXPECT_EQ(now, kAdministratorsFile);
            std::vector<std::pair<uint32_t, int>> answers = c.answers;
            for (auto& a : answers) a.first = vpnId;
            EXPECT_EQ(record_->answers, answers);
            // After putting the file back, the service is told to read it.
            EXPECT_EQ(record_->reloads, c.way == Way::kRefusedAfterSave ? 1 : 0);
            EXPECT_EQ(boxes_.boxes.size(), 1u);
            for (const auto& box : boxes_.boxes) {
                EXPECT_EQ(box.icon, QMessageBox::Warning);
                EXPECT_EQ(box.text,
                          "The connection attempt to 'vpn.example.test' has ended, so the answer to its certificate "
                          "question was not used. The persistent configuration was not changed.");
            }
            dlg_->setCertQuestionsForTest(&questions_);
        }
    }
}

// An administrator's save between the user's save and the refused answer
// stays; the user learns that hers could not be taken back.
TEST_F(PersistentCertTest, ARefusedAnswerLeavesAnAdministratorsLaterSave) {
    rights_ = false;
    ComConfig::instance().setLauncherForTest(testing::rootHelper());
    const std::string administratorsLater = std::string(kAdministratorsFile) + "<!-- saved again -->\n";
    record_->acceptResult = 1;
    record_->atAnswer = [&] { tvxadm::testing::writeFile(helperRoot_.persistentPath(), administratorsLater); };
    questions_.answerTrust = true;
    checking();
    std::string now;
    ASSERT_TRUE(tvxadm::testing::readFile(helperRoot_.persistentPath(), now));
    EXPECT_EQ(now, administratorsLater);
    EXPECT_EQ(record_->reloads, 0);
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].text,
              "The connection attempt to 'vpn.example.test' has ended, so the answer to its certificate question "
              "was not used. The persistent connection saved for it could not be taken back; an administrator "
              "should check the persistent configuration.");
}

// The real question window ends with its attempt, before anyone says Yes,
// and closes quietly: there was no answer to tell of.
TEST_F(PersistentCertTest, TheQuestionWindowClosesWhenItsAttemptEnds) {
    rights_ = false;
    ComConfig::instance().setLauncherForTest(testing::rootHelper());
    tvxadm::testing::writeFile(helperRoot_.persistentPath(), kAdministratorsFile);
    dlg_->setCertQuestionsForTest(nullptr);
    const VpnStatus ended = own(0, 5, "vpn.example.test", 4090, "alice");  // root disconnected it
    bool stillOpen = false;
    testing::ModalDriver driver({[&](QWidget* window) {
        QTimer::singleShot(0, window, [&, window] {
            link_->status = ended;
            dlg_->slotStatusChanged(ended);
            stillOpen = window->isVisible();
            if (stillOpen) testing::clickButton("m_btnOk")(window);  // her Yes
        });
    }});
    VpnStatus waiting = own(2, 5, "vpn.example.test", 4090, "alice");
    waiting.persistent = 1;
    link_->status = waiting;
    dlg_->slotStatusChanged(waiting);
    ASSERT_TRUE(testing::processUntil([&] { return driver.done() == 1u; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(stillOpen);
    EXPECT_TRUE(record_->answers.empty());
    std::string now;
    ASSERT_TRUE(tvxadm::testing::readFile(helperRoot_.persistentPath(), now));
    EXPECT_EQ(now, kAdministratorsFile);
    // She gave no answer: nothing to tell her of one not used.
    EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes[0].text.toStdString();
}

// The service started again while a job of this window's attempt was on
// its way to the window; the user
// connects again and the new run gives that attempt the same id, with
// another certificate. The old job asks nothing, saves nothing and answers
// nothing; the new attempt's own job is asked, and its Yes saves its own
// certificate.
TEST_F(PersistentCertTest, AJobFromBeforeALostLinkIsNotTakenForTheNewAttemptUnderItsId) {
    // The check thread's jobs, held back until the test hands them over.
    std::mutex mutex;
    std::vector<certs::CheckCertificate> checked;
    ASSERT_TRUE(QObject::disconnect(manager_.get(), &CheckCertRelay::signalAcceptCert, dlg_.get(),
                                    &ConnectDlg::slotAcceptCert));
    QObject::connect(
        manager_.get(), &CheckCertRelay::signalAcceptCert, manager_.get(),
        [&](const certs::CheckCertificate& job) {
            const std::lock_guard lock(mutex);
            checked.push_back(job);
        },
        Qt::DirectConnection);
    const auto checkedCount = [&] {
        const std::lock_guard lock(mutex);
        return checked.size();
    };
    VpnStatus waiting = own(2, 5, "vpn.example.test", 4090, "alice");
    waiting.persistent = 1;
    link_->status = waiting;
    dlg_->slotStatusChanged(waiting);
    ASSERT_TRUE(testing::processUntil([&] { return checkedCount() == 1; }));

    // The link lost, made again to the service started anew.
    dlg_->slotStatusChanged(status(7, 0));
    shared_->link = 2;
    VpnStatus idle = status(0, 0);
    idle.link = 2;
    link_->status = idle;
    dlg_->slotStatusChanged(idle);
    certs::testing::LeafRequest request;
    const certs::testing::TestX509Ptr renewed = certs::testing::selfSignedLeaf(request);
    record_->certificate = renewed.get();
    input().m_cboServer->setEditText("vpn.example.test");
    input().m_edUsername->setText("alice");
    password().setFocus();
    password().selectAll();
    type(&password(), "pw2");
    input().m_chkSavePassword->setChecked(true);
    dlg_->slotSavePasswordChanged();
    input().m_chkPersistent->setChecked(true);
    record_->nextVpnId = 5;
    dlg_->slotConnect();
    ASSERT_EQ(record_->connects.size(), 2u);
    waiting.link = 2;
    link_->status = waiting;
    dlg_->slotStatusChanged(waiting);
    ASSERT_TRUE(testing::processUntil([&] { return checkedCount() == 2; }));

    questions_.answerTrust = true;
    std::vector<certs::CheckCertificate> jobs;
    {
        const std::lock_guard lock(mutex);
        jobs = checked;
    }
    dlg_->slotAcceptCert(jobs[0]);  // the lost link's
    EXPECT_TRUE(questions_.trustQuestions.empty());
    EXPECT_TRUE(record_->answers.empty());
    EXPECT_TRUE(saved_.empty());
    dlg_->slotAcceptCert(jobs[1]);  // the new attempt's own
    EXPECT_EQ(questions_.trustQuestions.size(), 1u);
    EXPECT_EQ(record_->answers, (std::vector<std::pair<uint32_t, int>>{{5u, 1}}));
    ASSERT_EQ(saved_.size(), 1u);
    std::string fingerprint;
    ASSERT_TRUE(certs::certificateFingerprint(renewed.get(), fingerprint));
    EXPECT_EQ(saved_[0].fingerprint, fingerprint);
    EXPECT_EQ(saved_[0].password, "pw2");
}

TEST_F(ConnectDlgTest, APersistentDisconnectAsksAndStoresTheConnectionInactive) {
    link_->status = status(3, 4);
    link_->status.persistent = 1;
    dlg_->slotDisconnect();  // answered "No"
    EXPECT_TRUE(record_->disconnects.empty());
    EXPECT_TRUE(saved_.empty());
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].icon, QMessageBox::Question);
    EXPECT_EQ(boxes_.boxes[0].text, "Do you really want to disconnect persistent VPN connection?");
    EXPECT_EQ(boxes_.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    {
        testing::MessageBoxRecorder yes(QMessageBox::Yes);
        dlg_->slotDisconnect();
    }
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_FALSE(saved_[0].active);
    ASSERT_EQ(record_->disconnects.size(), 1u);
    EXPECT_EQ(record_->disconnects[0], std::make_pair(4u, true));

    // Without root the helper decides: one that finds the caller not
    // elevated refuses after the question.
    rights_ = false;
    {
        testing::MessageBoxRecorder yes(QMessageBox::Yes);
        dlg_->slotDisconnect();
        ASSERT_EQ(yes.boxes.size(), 2u);
        EXPECT_EQ(yes.boxes[1].icon, QMessageBox::Warning);
        EXPECT_EQ(yes.boxes[1].text, "Persistent VPN connection can be disconnected only by an administrator.");
    }
    EXPECT_EQ(record_->disconnects.size(), 1u);
}

TEST_F(ConnectDlgTest, WithoutRootAPersistentDisconnectGoesThroughTheHelper) {
    rights_ = false;
    ComConfig::instance().setLauncherForTest(testing::rootHelper());
    tvxadm::SaveActiveArgs args;
    args.server = "vpn.example.test";
    args.port = 4090;
    args.username = "carol";
    bool saved = false;
    ASSERT_TRUE(ComConfig::instance().saveActive(nullptr, args, saved) && saved);
    link_->status = status(3, 4);
    link_->status.persistent = 1;
    std::string xml;
    dlg_->slotDisconnect();  // answered "No": the file stays active
    EXPECT_TRUE(record_->disconnects.empty());
    ASSERT_TRUE(tvxadm::testing::readFile(helperRoot_.persistentPath(), xml));
    EXPECT_NE(xml.find("<active>1</active>"), std::string::npos) << xml;
    {
        testing::MessageBoxRecorder yes(QMessageBox::Yes);
        dlg_->slotDisconnect();
        ASSERT_EQ(yes.boxes.size(), 1u);
        EXPECT_EQ(yes.boxes[0].text, "Do you really want to disconnect persistent VPN connection?");
    }
    ASSERT_TRUE(tvxadm::testing::readFile(helperRoot_.persistentPath(), xml));
    EXPECT_NE(xml.find("<active>0</active>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<server>vpn.example.test</server>"), std::string::npos) << xml;
    EXPECT_TRUE(saved_.empty());
    ASSERT_EQ(record_->disconnects.size(), 1u);
    EXPECT_EQ(record_->disconnects[0], std::make_pair(4u, true));
}

// A refused disconnect is explained: on the page of another login's
// connection the reason is that login; else the service's refusal.
TEST_F(ConnectDlgTest, ARefusedDisconnectIsExplained) {
    struct Case {
        const char* name;
        bool isOwner;
        bool sameUser;
        int result;
        QString text;  // empty: no box
    };
    const Case cases[] = {
        {"another login's connection", false, false, 1,
         "This VPN connection was made by another user. Only that user or an administrator can disconnect it."},
        {"own connection refused", true, true, 1, "The Vantrel VPN Client Service refused to disconnect."},
        {"same login's connection refused", false, true, 1, "The Vantrel VPN Client Service refused to disconnect."},
        {"done", false, false, 0, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VpnStatus shown = status(3, 4);
        shown.isOwner = c.isOwner;
        shown.sameUser = c.sameUser;
        if (!c.sameUser) shown.user[0] = '\0';
        link_->status = shown;
        record_->disconnectResult = c.result;
        testing::MessageBoxRecorder boxes;
        dlg_->slotStatusChanged(shown);
        EXPECT_EQ(dlg_->m_wsCredentials->currentWidget(), dlg_->m_pgConnected);
        EXPECT_TRUE(dlg_->m_btnDisconnect->isEnabled());
        dlg_->slotDisconnect();
        if (c.text.isEmpty()) {
            EXPECT_TRUE(boxes.boxes.empty());
        } else {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Warning);
            EXPECT_EQ(boxes.boxes[0].text, c.text);
            EXPECT_EQ(boxes.boxes[0].parent, dlg_.get());
        }
    }
}

TEST_F(ConnectDlgTest, APlainDisconnectAsksNothing) {
    link_->status = status(3, 4);
    dlg_->slotDisconnect();
    EXPECT_TRUE(boxes_.boxes.empty());
    ASSERT_EQ(record_->disconnects.size(), 1u);
    EXPECT_EQ(record_->disconnects[0], std::make_pair(4u, false));
}

// ---- the certificate question --------------------------------------------------------

TEST_F(ConnectDlgTest, OnlyTheOwnerFetchesTheCertificate) {
    connectAs(3);
    dlg_->slotStatusChanged(status(2, 3));
    EXPECT_EQ(record_->certificateRequests, 0);
    VpnStatus owned = status(2, 3);
    owned.isOwner = 1;
    dlg_->slotStatusChanged(owned);
    EXPECT_EQ(record_->certificateRequests, 1);
}

// Re-enters the window while its question is open, as a second status in
// state 2 would through the question window's own event loop.
class ReenteringQuestions : public certs::testing::CertQuestionsDouble {
public:
    ConnectDlg* dlg = nullptr;
    std::vector<certs::CheckCertificate> arriveDuringQuestion;
    bool askTrust(const certs::CheckCertificate& job, int ent, bool changed) override {
        const bool result = CertQuestionsDouble::askTrust(job, ent, changed);
        std::vector<certs::CheckCertificate> jobs;
        jobs.swap(arriveDuringQuestion);
        for (const certs::CheckCertificate& next : jobs) dlg->slotAcceptCert(next);
        askedVpnIds.push_back(job.vpnId);
        return result;
    }
    std::vector<int> askedVpnIds;
};

// The checked job (an untrusted issuer) of connection 8 to
// vpn.example.test:4090, come over link 1.
void untrustedJob(certs::CheckCertificate& job) {
    certs::testing::LeafRequest request;
    certs::testing::TestX509Ptr cert = certs::testing::selfSignedLeaf(request);
    job = certs::CheckCertificate(cert.get(), "vpn.example.test", 4090, false, 8);
    job.flags = certs::CERTCHK_ROOT_FAILED;
    job.link = 1;
    ASSERT_TRUE(certs::certificateFingerprint(cert.get(), job.fingerprint));
}

TEST_F(ConnectDlgTest, OneCertificateQuestionPerConnectionAtATime) {
    certs::CheckCertificate job;
    ASSERT_NO_FATAL_FAILURE(untrustedJob(job));
    certs::CheckCertificate other = job;
    other.vpnId = 9;
    connectAs(8);
    connectAs(9);

    ReenteringQuestions questions;
    questions.dlg = dlg_.get();
    questions.answerTrust = false;
    questions.arriveDuringQuestion = {job, job, other, other};
    dlg_->setCertQuestionsForTest(&questions);
    dlg_->slotAcceptCert(job);
    EXPECT_EQ(questions.askedVpnIds, (std::vector<int>{8, 9})) << "the other connection's question came after";
    ASSERT_EQ(record_->answers.size(), 2u);
    EXPECT_EQ(record_->answers[0], std::make_pair(8u, 0));
    EXPECT_EQ(record_->answers[1], std::make_pair(9u, 0));

    // A repeated status of an answered connection asks nothing more, until
    // that connection has left the question.
    dlg_->slotAcceptCert(other);
    EXPECT_EQ(questions.askedVpnIds.size(), 2u);
    dlg_->slotStatusChanged(status(0, 9));
    VpnStatus again = status(2, 9);
    again.isOwner = 1;
    dlg_->slotStatusChanged(again);
    dlg_->slotAcceptCert(other);
    EXPECT_EQ(questions.askedVpnIds.size(), 3u);
}

// Connects as 8 and, while the attempt waits, asks the question of its job;
// `during` arrives while the question is open, which answers Yes.
void ConnectDlgTest::askWithAStatusDuring(const VpnStatus& during, QuestionsWithAStatus& questions,
                                          certs::CheckCertificate& job) {
    ASSERT_NO_FATAL_FAILURE(untrustedJob(job));
    ASSERT_NO_FATAL_FAILURE(connectAs(8));
    VpnStatus waiting = status(2, 8);
    waiting.isOwner = 1;
    questions.answerTrust = true;
    questions.during = [this, during] { dlg_->slotStatusChanged(during); };
    dlg_->setCertQuestionsForTest(&questions);
    dlg_->slotStatusChanged(waiting);
    dlg_->slotAcceptCert(job);
}

// A plain connect's question ends with its attempt too: no answer goes out,
// and a job checked after the end asks nothing.
TEST_F(ConnectDlgTest, AQuestionWhoseAttemptEndedSendsNoAnswerAndALateOneIsNotAsked) {
    VpnStatus timedOut = status(5, 8);
    timedOut.isOwner = 1;
    timedOut.error = 145;  // "Operation timeout"
    QuestionsWithAStatus questions;
    certs::CheckCertificate job;
    ASSERT_NO_FATAL_FAILURE(askWithAStatusDuring(timedOut, questions, job));
    EXPECT_EQ(questions.trustQuestions.size(), 1u);
    EXPECT_TRUE(record_->answers.empty());
    EXPECT_EQ(boxes_.texts(), std::vector<QString>{"The connection attempt to 'vpn.example.test' has ended, so the "
                                                   "answer to its certificate question was not used."});
    // The check thread's job of the same attempt, after its end.
    dlg_->slotAcceptCert(job);
    EXPECT_EQ(questions.trustQuestions.size(), 1u);
}

// A status of the attempt from before its question, read late, has not
// ended it: the answer goes out.
TEST_F(ConnectDlgTest, ALateConnectingStatusOfTheSameAttemptKeepsTheQuestion) {
    VpnStatus connecting = status(1, 8);
    connecting.isOwner = 1;
    QuestionsWithAStatus questions;
    certs::CheckCertificate job;
    ASSERT_NO_FATAL_FAILURE(askWithAStatusDuring(connecting, questions, job));
    EXPECT_EQ(record_->answers, (std::vector<std::pair<uint32_t, int>>{{8u, 1}}));
    EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(ConnectDlgTest, ASecondCheckingStatusDoesNotStackASecondQuestionWindow) {
    certs::testing::LeafRequest request;
    certs::testing::TestX509Ptr cert = certs::testing::selfSignedLeaf(request);  // not trusted: the question comes
    record_->certificate = cert.get();
    dlg_->setCertQuestionsForTest(nullptr);  // the real windows
    int checked = 0;
    QObject::connect(manager_.get(), &CheckCertRelay::signalAcceptCert, dlg_.get(),
                     [&checked](const certs::CheckCertificate&) { ++checked; });
    connectAs(6);
    VpnStatus checking = status(2, 6);
    checking.isOwner = 1;
    testing::ModalDriver driver({[&](QWidget* window) {
                                     // While the question is open the service says "checking" again.
                                     dlg_->slotStatusChanged(checking);
                                     QTimer::singleShot(0, window, [&, window] {
                                         EXPECT_TRUE(testing::processUntil([&] { return checked == 2; }));
                                         EXPECT_EQ(QApplication::activeModalWidget(), window)
                                             << "no second question over the first";
                                         testing::clickButton("m_btnOk")(window);
                                     });
                                 },
                                 testing::clickButton("m_btnCancel")});  // a second window, if one came
    dlg_->slotStatusChanged(checking);
    ASSERT_TRUE(testing::processUntil([&] { return !record_->answers.empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(driver.done(), 1u);
    EXPECT_EQ(record_->certificateRequests, 2);
    ASSERT_EQ(record_->answers.size(), 1u);
    EXPECT_EQ(record_->answers[0], std::make_pair(6u, 1));
    EXPECT_TRUE(certs::CertStore::instance().contains("vpn.example.test:4090"));
}

}  // namespace
}  // namespace vantrel::vpnclient
