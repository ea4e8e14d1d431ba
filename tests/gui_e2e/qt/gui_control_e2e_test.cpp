// The tray program's control object over its default link (the RPC client)
// against the real tvxsvc: status pushes reach a slot in the GUI thread, each
// once, as queued Qt signals.

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/vpnclient/certs/testing/cert_questions_double.h"
#include "client/vpnclient/certs/testing/cert_test_pki.h"
#include "client/vpnclient/check_cert_relay.h"
#include "client/vpnclient/com_config.h"
#include "client/vpnclient/config.h"
#include "client/vpnclient/credentials_wnd.h"
#include "client/vpnclient/gui_status.h"
#include "client/vpnclient/gui_vpn_client_control.h"
#include "client/vpnclient/persistent_dlg.h"
#include "client/vpnclient/rpc/known_hosts.h"
#include "client/vpnclient/testing/fake_connect_window.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/tray_wnd.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "crypto/certificate.h"
#include "crypto/openssl_ptr.h"
#include "gui_network.h"
#include "tcp_forwarder.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/testing/program_path.h"
#include "vpncmgr/vpn_config.h"

// The window's text makes Qt load fonts; LeakSanitizer reports blocks that
// fontconfig keeps until exit (not ours).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vantrel::tvxsvc::e2e {
namespace {

using vpnclient::GuiVpnClientControl;
using vpnclient::GuiVpnClientControlSlot;
using vpnclient::VpnStatus;

class GuiControlEndToEnd : public GuiNetwork {
protected:
    // Runs the GUI thread's event loop until a status in `state` arrived at
    // or after `from`; its index in `at`.
    bool waitState(int state, std::size_t from, std::size_t* at = nullptr) {
        return eventually([&] {
            for (std::size_t i = from; i < seen_.size(); ++i) {
                if (seen_[i].state != state) continue;
                if (at) *at = i;
                return true;
            }
            return false;
        });
    }

    // Check options that trust no root, so that the server's certificate
    // is asked about, with revocation checks off.
    static vpnclient::certs::CertCheckOptions askingOptions() {
        vpnclient::certs::CertCheckOptions options;
        options.trustedRoots = vpnclient::certs::testing::storeTrusting({});
        options.readRevocationSetting = [](uint32_t& value) {
            value = 0;
            return true;
        };
        return options;
    }

    // Types a connect to the server as `user` into the window's fields.
    static void typeConnect(vpnclient::CredentialsWnd& input, const char* user, const char* password) {
        QTest::keyClicks(input.m_cboServer->lineEdit(), QString(kServerPublic));
        QTest::keyClicks(input.m_edUsername, user);
        input.m_edPassword->setFocus();
        QTest::keyClicks(input.m_edPassword, password);
    }

    // Every status the GUI thread gets goes into seen_ and to `dlg`.
    void passStatuses(vpnclient::PersistentDlg& dlg) {
        QObject::connect(vpnclient::vpnClientControl().slot(), &GuiVpnClientControlSlot::signalStatusChanged, &dlg,
                         [this, &dlg](const VpnStatus& status) {
                             seen_.push_back(status);
                             dlg.slotStatusChanged(status);
                         });
    }

    std::vector<VpnStatus> seen_;
    int offGuiThread_ = 0;
};

TEST_F(GuiControlEndToEnd, PushesReachTheGuiThreadOnceEach) {
    network();
    startServer({});
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();

    startGui();
    GuiVpnClientControl& control = vpnclient::vpnClientControl();
    QObject receiver;
    QObject::connect(control.slot(), &GuiVpnClientControlSlot::signalStatusChanged, &receiver,
                     [this](const VpnStatus& status) {
                         if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offGuiThread_;
                         seen_.push_back(status);
                     });

    uint32_t vpnId = 0;
    ASSERT_EQ(control.Connect(vpnId, kServerPublic, htons(kPort), "vpnuser", "vpnpass", false), 0);
    std::size_t at = 0;
    ASSERT_TRUE(waitState(kVpnCheckingCertificate, 0, &at));
    crypto::X509Ptr certificate;
    ASSERT_EQ(control.GetServerCertificate(certificate, vpnId), 0);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(control.AcceptCertificate(vpnId, 1), 0);
    ASSERT_TRUE(waitState(kVpnConnected, at, &at));
    EXPECT_EQ(seen_[at].vpnId, vpnId);
    EXPECT_EQ(seen_[at].resultCode, vpnclient::kResultStatus);
    EXPECT_EQ(std::string(seen_[at].server), kServerPublic);
    EXPECT_EQ(control.Disconnect(vpnId, false), 0);
    ASSERT_TRUE(waitState(kVpnDisconnected, at, &at));

    EXPECT_EQ(offGuiThread_, 0);
    // Each push once: no record repeats the one before it, and the way up
    // and down passes "connected" once.
    for (std::size_t i = 1; i < seen_.size(); ++i) {
        EXPECT_FALSE(static_cast<const vpncmgr::VpnStatus&>(seen_[i]) ==
                     static_cast<const vpncmgr::VpnStatus&>(seen_[i - 1]))
            << "status " << i << " state " << seen_[i].state;
    }
    EXPECT_EQ(std::count_if(seen_.begin(), seen_.end(), [](const VpnStatus& s) { return s.state == kVpnConnected; }),
              1);
}

// The VPN adapter deleted under a connection: the service ends it, and its
// reconnects find no adapter to use (104, every 30 s of its clock). From the
// first status after the deletion on, the connect window and the tray's
// balloon name the adapter and the command that makes it again.
TEST_F(GuiControlEndToEnd, ADeletedAdapterIsNamedWithTheWayBack) {
    network();
    startServer({});
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();

    startGui();
    vpnclient::Config::instance().readUser(nullptr);
    vpnclient::Config::instance().readStore(nullptr);
    vpnclient::CheckCertRelay manager(askingOptions());
    vpnclient::certs::testing::CertQuestionsDouble questions;
    questions.answerTrust = true;
    vpnclient::testing::MessageBoxRecorder boxes;
    vpnclient::testing::FakeConnectWindows trayConnectWindows;
    vpnclient::TrayWnd::setTrayHostForTest(vpnclient::TrayHost{});
    vpnclient::TrayWnd tray;
    tray.loadData();
    vpnclient::PersistentDlg dlg(&manager);
    dlg.setCertQuestionsForTest(&questions);
    GuiVpnClientControl& control = vpnclient::vpnClientControl();
    QObject::connect(control.slot(), &GuiVpnClientControlSlot::signalStatusChanged, &dlg,
                     [this](const VpnStatus& status) { seen_.push_back(status); });
    dlg.loadData();
    dlg.show();
    vpnclient::CredentialsWnd& input = *dlg.m_wndDisconnected;
    typeConnect(input, "vpnuser", "vpnpass");
    dlg.slotConnect();
    std::size_t at = 0;
    ASSERT_TRUE(waitState(kVpnConnected, 0, &at)) << service.output();

    const QString named =
        "Unable to register VPN connection: the VPN adapter vvnet0 is missing or cannot be used; an administrator "
        "makes it again with \"systemctl restart vantrel-adapter@vvnet0\"";
    // What the window and the balloon show at the first error status, before
    // the reconnect 30 s later could say more.
    QString firstLabel;
    QString firstBalloon;
    const QMetaObject::Connection watch = QObject::connect(
        control.slot(), &GuiVpnClientControlSlot::signalStatusChanged, &dlg, [&](const VpnStatus& status) {
            if (status.state != 5 && status.state != 6) return;
            QTimer::singleShot(0, &dlg, [&] {
                if (firstLabel.isEmpty()) firstLabel = dlg.m_lblStatus1->text();
                if (firstBalloon.isEmpty()) firstBalloon = tray.lastBalloonForTest();
            });
        });
    mustRun({"ip", "link", "del", adapterName_});
    std::size_t first = 0;
    ASSERT_TRUE(eventually([&] {
        for (std::size_t i = at; i < seen_.size(); ++i) {
            if (seen_[i].state == 5 || seen_[i].state == 6) {
                first = i;
                return true;
            }
        }
        return false;
    })) << service.output();
    EXPECT_EQ(seen_[first].error, 104) << "state " << seen_[first].state;
    ASSERT_TRUE(eventually([&] { return !firstLabel.isEmpty() && !firstBalloon.isEmpty(); }));
    EXPECT_EQ(firstLabel, named);
    EXPECT_EQ(firstBalloon, "VPN connection to '" + QString(kServerPublic) + "' failed due to error: " + named + ".");
    ASSERT_TRUE(eventually([&] {
        return std::any_of(seen_.begin() + static_cast<std::ptrdiff_t>(at), seen_.end(), [](const VpnStatus& s) {
            return s.state == 6 && s.error == 104;
        });  // error, reconnect planned
    })) << service.output();
    EXPECT_EQ(dlg.m_lblStatus1->text(), named);
    EXPECT_EQ(tray.lastBalloonForTest(),
              "VPN connection to '" + QString(kServerPublic) + "' failed due to error: " + named + ".");
    QObject::disconnect(watch);
    vpnclient::TrayWnd::clearTrayHostForTest();
}

// The connect window run as root with "Persistent connection" ticked: the
// accepted certificate stores the connection in persistent.cfg, and the
// service started again brings the tunnel up without a question; a
// persistent disconnect asks first and leaves the file inactive.
TEST_F(GuiControlEndToEnd, APersistentConnectFromTheWindowComesBackWithTheService) {
    network();
    startServer({});
    const std::string persistentPath = usePersistentFolder();
    auto service = std::make_unique<Service>(root_.path(), port_);
    ASSERT_TRUE(service->waitFor("Engine is running", 30)) << service->output();

    startGui();
    vpnclient::Config::instance().readUser(nullptr);
    vpnclient::Config::instance().readStore(nullptr);
    vpnclient::CheckCertRelay manager(askingOptions());
    vpnclient::certs::testing::CertQuestionsDouble questions;
    questions.answerTrust = true;
    auto boxes = std::make_unique<vpnclient::testing::MessageBoxRecorder>(QMessageBox::No);
    vpnclient::PersistentDlg dlg(&manager);
    dlg.setCertQuestionsForTest(&questions);
    passStatuses(dlg);
    dlg.loadData();
    dlg.show();
    vpnclient::CredentialsWnd& input = *dlg.m_wndDisconnected;
    typeConnect(input, "vpnuser", "vpnpass");
    QTest::mouseClick(input.m_chkSavePassword, Qt::LeftButton);
    QTest::mouseClick(input.m_chkPersistent, Qt::LeftButton);
    ASSERT_TRUE(input.m_chkPersistent->isChecked());
    dlg.slotConnect();
    std::size_t at = 0;
    ASSERT_TRUE(waitState(kVpnConnected, 0, &at)) << service->output();
    EXPECT_EQ(seen_[at].persistent, 1);
    EXPECT_EQ(questions.trustQuestions.size(), 1u);
    EXPECT_TRUE(boxes->boxes.empty());

    struct stat st {};
    ASSERT_EQ(::stat(persistentPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string xml = readAll(persistentPath);
    EXPECT_NE(xml.find(std::string("<server>") + kServerPublic + "</server>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<username>vpnuser</username>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<active>1</active>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("vpnpass"), std::string::npos) << xml;

    // The service started again: up on its own, no second question (the
    // window's link finds the new service by itself).
    service.reset();
    const std::size_t restarted = seen_.size();
    service = std::make_unique<Service>(root_.path(), port_);
    ASSERT_TRUE(service->waitFor("Engine is running", 30)) << service->output();
    ASSERT_TRUE(waitState(kVpnConnected, restarted, &at)) << service->output();
    EXPECT_EQ(seen_[at].persistent, 1);
    EXPECT_EQ(questions.trustQuestions.size(), 1u);

    // "No" keeps it; "Yes" stores it inactive and disconnects.
    dlg.slotDisconnect();
    ASSERT_EQ(boxes->boxes.size(), 1u);
    EXPECT_EQ(boxes->boxes[0].text, "Do you really want to disconnect persistent VPN connection?");
    EXPECT_NE(readAll(persistentPath).find("<active>1</active>"), std::string::npos);
    boxes.reset();
    vpnclient::testing::MessageBoxRecorder yes(QMessageBox::Yes);
    dlg.slotDisconnect();
    ASSERT_EQ(yes.boxes.size(), 1u);
    xml = readAll(persistentPath);
    EXPECT_NE(xml.find("<active>0</active>"), std::string::npos) << xml;
    EXPECT_NE(xml.find(std::string("<server>") + kServerPublic + "</server>"), std::string::npos) << xml;
    ASSERT_TRUE(waitState(kVpnDisconnected, at, &at)) << service->output();
}

// A Yes to a persistent connect's question whose attempt has ended, with
// the real service and the real helper tvxadm (as pkexec would start it):
// persistent.cfg keeps the administrator's connection, byte for byte, and
// the user is told.
class EndedAttemptAnswer : public GuiControlEndToEnd {
protected:
    enum class Way { kAdministratorsReload, kRootEnded, kServiceRestarted };
    // The state the tray's link reports when it lost the service.
    static constexpr int32_t kServiceLost = 7;

    // Calls `during` while the trust question is open, then says Yes.
    class QuestionsWithAStep : public vpnclient::certs::testing::CertQuestionsDouble {
    public:
        std::function<void()> during;
        bool askTrust(const vpnclient::certs::CheckCertificate& job, int ent, bool changed) override {
            if (during) during();
            return CertQuestionsDouble::askTrust(job, ent, changed);
        }
    };

    void yesAfter(Way way) {
        network();
        startServer({});
        // The administrator's connection: saved active at the reload, before
        // the attempt otherwise.
        savePersistent("vpnpass", false);
        const std::string persistentPath = usePersistentFolder();
        std::string administrators = readAll(persistentPath);
        auto service = std::make_unique<Service>(root_.path(), port_);
        ASSERT_TRUE(service->waitFor("Engine is running", 30)) << service->output();

        startGui();
        vpnclient::Config::instance().readUser(nullptr);
        vpnclient::Config::instance().readStore(nullptr);
        vpnclient::ComConfig::instance().setLauncherForTest(std::make_unique<tvxadm::CommandLauncher>(
            std::vector<std::string>{utils::testing::fromThisProgram(TVXADM_PROGRAM)}));
        vpnclient::CheckCertRelay manager(askingOptions());
        QuestionsWithAStep questions;
        questions.answerTrust = true;
        vpnclient::testing::MessageBoxRecorder boxes;
        vpnclient::PersistentDlg dlg(&manager);
        dlg.setRightsCheckForTest([] { return false; });  // through the helper, as an ordinary user
        dlg.setCertQuestionsForTest(&questions);
        GuiVpnClientControl& control = vpnclient::vpnClientControl();
        passStatuses(dlg);
        std::size_t asked = 0;
        questions.during = [&] {
            asked = seen_.size();
            switch (way) {
                case Way::kAdministratorsReload:
                    savePersistent("vpnpass", true);
                    administrators = readAll(persistentPath);
                    EXPECT_EQ(control.ReloadConfig(), 0);
                    break;
                case Way::kRootEnded: EXPECT_EQ(control.Disconnect(seen_.back().vpnId, false), 0); break;
                case Way::kServiceRestarted:
                    service.reset();
                    EXPECT_TRUE(eventually([&] {
                        return std::any_of(seen_.begin() + static_cast<std::ptrdiff_t>(asked), seen_.end(),
                                           [](const VpnStatus& s) { return s.state == kServiceLost; });
                    }));
                    asked = seen_.size();
                    service = std::make_unique<Service>(root_.path(), port_);
                    EXPECT_TRUE(service->waitFor("Engine is running", 30)) << service->output();
                    break;
            }
            // The status that says so reaches the window before the Yes.
            EXPECT_TRUE(waitState(way == Way::kAdministratorsReload ? kVpnConnected : kVpnDisconnected, asked))
                << service->output();
        };
        dlg.loadData();
        dlg.show();
        vpnclient::CredentialsWnd& input = *dlg.m_wndDisconnected;
        typeConnect(input, "alice", "her password");
        QTest::mouseClick(input.m_chkSavePassword, Qt::LeftButton);
        QTest::mouseClick(input.m_chkPersistent, Qt::LeftButton);
        dlg.slotConnect();
        // Answered once the question has returned: the rest runs in the same call.
        ASSERT_TRUE(eventually([&] { return !questions.trustQuestions.empty(); })) << service->output();
        EXPECT_EQ(readAll(persistentPath), administrators);
        EXPECT_EQ(boxes.texts(), std::vector<QString>{"The connection attempt to '" + QString(kServerPublic) +
                                                      "' has ended, so the answer to its certificate question was "
                                                      "not used. The persistent configuration was not changed."});
        const std::string debugLog = readAll(root_.path() + "/var/log/vantrel/debug.log");
        EXPECT_NE(debugLog.find("VpnFSM: GetCertificate()"), std::string::npos) << "the service's debug log is read";
        EXPECT_EQ(debugLog.find("AcceptCertificate"), std::string::npos) << "no answer sent";
    }
};

TEST_F(EndedAttemptAnswer, AnAdministratorsConnectionAndAReload) { yesAfter(Way::kAdministratorsReload); }
TEST_F(EndedAttemptAnswer, RootEndedTheAttempt) { yesAfter(Way::kRootEnded); }
TEST_F(EndedAttemptAnswer, TheServiceRestarted) { yesAfter(Way::kServiceRestarted); }

// The service reached at an address that is not the local machine's (a
// "/serviceAddress" of another computer): its certificate is trusted only on
// the user's word, asked once with the server, the port and the fingerprint.
class RemoteControlServer : public GuiControlEndToEnd {
protected:
    static constexpr char kRemote[] = "198.51.100.7";

    void startRemote() {
        network();  // the service needs its adapter
        service_ = std::make_unique<Service>(root_.path(), port_);
        ASSERT_TRUE(service_->waitFor("Engine is running", 30)) << service_->output();
        mustRun({"ip", "addr", "add", std::string(kRemote) + "/32", "dev", "lo"});
        forwarder_ = std::make_unique<TcpForwarder>(kRemote, "127.0.0.1", port_);
        ASSERT_TRUE(forwarder_->ok());
        startGui();
        vpnclient::ut::UtHoldall::instance().writeString(vpnclient::ut::kKeyServiceAddress, QString(kRemote));
    }
    std::string knownHosts() const { return readAll(home_.config() + "/Vantrel/Admin/known_hosts.cfg"); }
    std::string published() const { return root_.path() + "/var/lib/vantrel/service-cert.pem"; }

    std::unique_ptr<Service> service_;
    std::unique_ptr<TcpForwarder> forwarder_;
};

TEST_F(RemoteControlServer, TrustedOnTheUsersYes) {
    startRemote();
    vpnclient::testing::MessageBoxRecorder yes(QMessageBox::Yes);
    GuiVpnClientControl& control = vpnclient::vpnClientControl();
    VpnStatus status;
    ASSERT_TRUE(eventually([&] { return control.GetStatus(status) == 0; })) << service_->output();
    ASSERT_EQ(yes.boxes.size(), 1u);
    crypto::BioPtr pem(BIO_new_file(published().c_str(), "r"));
    ASSERT_TRUE(pem);
    crypto::Certificate certificate;
    certificate.reset(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
    std::string fingerprint;
    ASSERT_TRUE(certificate.fingerprint(fingerprint));
    const QString text = yes.boxes[0].text;
    EXPECT_TRUE(text.startsWith(QString("This server is not known yet:\n\n%1\nPort %2\n").arg(kRemote).arg(port_)))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString(fingerprint))) << text.toStdString();
    EXPECT_EQ(yes.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    // Host and address are one text: one line.
    EXPECT_EQ(knownHosts(), std::string(kRemote) + ":" + std::to_string(port_) + ": " + fingerprint + "\r\n");
}

TEST_F(RemoteControlServer, RefusedOnTheUsersNoAndNotAskedAgain) {
    startRemote();
    vpnclient::testing::MessageBoxRecorder no(QMessageBox::No);
    GuiVpnClientControl& control = vpnclient::vpnClientControl();
    ASSERT_TRUE(eventually([&] { return !no.boxes.empty(); }));
    // The reconnects that follow are refused without a question.
    const int attempts = forwarder_->accepted();
    ASSERT_TRUE(eventually([&] { return forwarder_->accepted() >= attempts + 3; }));
    EXPECT_EQ(no.boxes.size(), 1u);
    VpnStatus status;
    EXPECT_NE(control.GetStatus(status), 0);
    EXPECT_EQ(knownHosts(), "");
    // The window says why there is no link, not that the service is away.
    vpnclient::CheckCertRelay manager;
    vpnclient::PersistentDlg dlg(&manager);
    dlg.loadData();
    EXPECT_EQ(dlg.m_lblStatus1->text(),
              QString("The certificate of the control server '%1' was refused. To be asked again, choose Exit in the "
                      "menu of the tray icon and start Vantrel VPN Client again.")
                  .arg(kRemote));
}

}  // namespace
}  // namespace vantrel::tvxsvc::e2e
