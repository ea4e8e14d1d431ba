// The windows in their main states, grabbed into <build>/screenshots for a
// person to look at, with the checks a look would make: texts whole, the
// right pictures, the second language.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QTest>
#include <QTranslator>
#include <cstring>
#include <memory>

#include "client/vpnclient/cert_dlgs.h"
#include "client/vpnclient/check_cert_manager.h"
#include "client/vpnclient/config.h"
#include "client/vpnclient/persistent_dlg.h"
#include "client/vpnclient/testing/cert_test_pki.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/recording_control_link.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_regional.h"

namespace vantrel::vpnclient {
namespace {

VpnStatus status(int state, uint32_t vpnId, const char* server) {
    VpnStatus s;
    s.state = state;
    s.vpnId = vpnId;
    std::strncpy(s.server, server, sizeof s.server - 1);
    std::strncpy(s.user, "carol", sizeof s.user - 1);
    const uint16_t port = htons(4433);
    std::memcpy(&s.port, &port, sizeof port);
    return s;
}

// Whether `label` shows its whole text on one line or wrapped within its
// width: the text needs no more room than the label has.
bool textFits(const QLabel* label) {
    const QFontMetrics metrics(label->font());
    const QRect needed = metrics.boundingRect(QRect(0, 0, label->width(), 10000),
                                              Qt::TextWordWrap | int(label->alignment()), label->text());
    return needed.width() <= label->width() && needed.height() <= label->height();
}

class WindowScreenshots : public ::testing::Test {
protected:
    void SetUp() override {
        testing::testApp();
        ut::UtHoldall::instance().setSettings("Vantrel", "tvxgui");
        shared_ = std::make_shared<testing::FakeControlLink::Shared>();
        record_ = std::make_shared<testing::RecordingControlLink::Record>();
        setControlLinkBuilder(
            [this](const std::string&) { return std::make_unique<testing::RecordingControlLink>(shared_, record_); });
        Config::instance().readUser(nullptr);
    }
    void german() {
        ut::UtRegional regional(QCoreApplication::applicationDirPath());
        ASSERT_TRUE(translator_.load(regional.findTranslation(ut::kTranslationBaseName, "de")));
        QCoreApplication::installTranslator(&translator_);
    }
    void TearDown() override { QCoreApplication::removeTranslator(&translator_); }

    std::unique_ptr<PersistentDlg> connectDlg() {
        auto dlg = std::make_unique<PersistentDlg>(&manager_);
        dlg->loadData();
        dlg->show();
        return dlg;
    }

    testing::TestHome home_;
    std::shared_ptr<testing::FakeControlLink::Shared> shared_;
    std::shared_ptr<testing::RecordingControlLink::Record> record_;
    CheckCertManager manager_;
    QTranslator translator_;
    testing::MessageBoxRecorder boxes_;
};

TEST_F(WindowScreenshots, ConnectWindowStates) {
    auto dlg = connectDlg();
    QTest::keyClicks(dlg->m_wndDisconnected->m_cboServer->lineEdit(), "vpn.example.test:4433");
    QTest::keyClicks(dlg->m_wndDisconnected->m_edUsername, "alice");
    struct Shot {
        VpnStatus status;
        const char* name;
    };
    VpnStatus error = status(5, 2, "vpn.example.test");
    error.error = 161;
    VpnStatus persistent = status(3, 3, "очень-длинное-имя-сервера.пример.испытание");
    persistent.persistent = 1;
    persistent.safeLan = 1;
    const Shot shots[] = {
        {status(0, 0, ""), "connect_dlg_input"},
        {status(1, 2, "vpn.example.test"), "connect_dlg_connecting_other"},
        {status(3, 2, "vpn.example.test"), "connect_dlg_connected_other"},
        {persistent, "connect_dlg_connected_persistent_long_name"},
        {error, "connect_dlg_error"},
        {status(7, 0, ""), "connect_dlg_service_lost"},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        dlg->slotStatusChanged(shot.status);
        dlg->adjustSize();
        EXPECT_TRUE(testing::processUntil([&] { return textFits(dlg->m_lblStatus1); }, 5000))
            << dlg->m_lblStatus1->text().toStdString();
        EXPECT_FALSE(testing::saveScreenshot(dlg.get(), shot.name).isEmpty());
    }
}

TEST_F(WindowScreenshots, ConnectWindowInGerman) {
    german();
    auto dlg = connectDlg();
    dlg->slotStatusChanged(status(3, 2, "vpn.example.test"));
    dlg->adjustSize();
    EXPECT_EQ(dlg->m_btnConnect->text(), "Verbinden");
    EXPECT_EQ(dlg->m_btnDisconnect->text(), "Trennen");
    EXPECT_EQ(dlg->m_wndConnected->m_lblUsername->text(), "Benutzername:");
    EXPECT_EQ(dlg->m_wndConnected->m_chkPersistent->text(), "Dauerhafte Verbindung");
    EXPECT_EQ(dlg->m_lblStatus1->text(), "Verbunden mit 'vpn.example.test'");
    EXPECT_TRUE(textFits(dlg->m_lblStatus1));
    testing::saveScreenshot(dlg.get(), "connect_dlg_connected_de");
    dlg->slotStatusChanged(status(0, 0, ""));
    dlg->m_wndDisconnected->m_edPassword->setDummyEnabled(true);
    dlg->m_wndDisconnected->m_edPassword->setSavedPasswordHint();
    VPwdLineEdit* field = dlg->m_wndDisconnected->m_edPassword;
    const auto inside = [&] { return field->mapTo(dlg.get(), QPoint(field->width(), 0)).x() <= dlg->width(); };
    EXPECT_TRUE(testing::processUntil(inside, 5000)) << "the hint field lies within the window";
    EXPECT_EQ(dlg->m_wndDisconnected->m_edPassword->text(),
              QString::fromUtf8("[Klicken Sie hier, um das gespeicherte Kennwort zu \xC3\xA4ndern]"));
    EXPECT_GE(dlg->m_wndDisconnected->m_edPassword->width(),
              QFontMetrics(dlg->m_wndDisconnected->m_edPassword->font())
                  .horizontalAdvance(dlg->m_wndDisconnected->m_edPassword->text()));
    testing::saveScreenshot(dlg.get(), "connect_dlg_saved_password_de");
}

TEST_F(WindowScreenshots, CertificateQuestionInGerman) {
    german();
    testing::LeafRequest request;
    testing::TestX509Ptr cert = testing::selfSignedLeaf(request);
    CheckCertDlg dlg(nullptr, cert.get(), "vpn.example.test", 4, true);
    dlg.loadData();
    dlg.show();
    EXPECT_EQ(dlg.m_btnOk->text(), "Ja");
    EXPECT_EQ(dlg.m_btnCancel->text(), "Nein");
    EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("Zertifikat f\xC3\xBCr 'vpn.example.test'"));
    for (QLabel* label : {dlg.m_lblInfo, dlg.m_lblChange, dlg.m_lblTrust, dlg.m_lblExpire, dlg.m_lblMatch}) {
        EXPECT_TRUE(textFits(label)) << label->text().toStdString();
    }
    testing::saveScreenshot(&dlg, "check_cert_dlg_de");
}

}  // namespace
}  // namespace vantrel::vpnclient
