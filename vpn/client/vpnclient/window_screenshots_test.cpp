// The windows in their main states, grabbed into <build>/screenshots for a
// person to look at, with the checks a look would make: texts whole, the
// right pictures, the second language.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>
#include <QWindow>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "client/vpnclient/application.h"
#include "client/vpnclient/cert_dlgs.h"
#include "client/vpnclient/certs/cert_info.h"
#include "client/vpnclient/certs/cert_store.h"
#include "client/vpnclient/certs/testing/cert_questions_double.h"
#include "client/vpnclient/certs/testing/cert_test_pki.h"
#include "client/vpnclient/check_cert_relay.h"
#include "client/vpnclient/com_config.h"
#include "client/vpnclient/config.h"
#include "client/vpnclient/connect_window_access.h"
#include "client/vpnclient/host_confirmation.h"
#include "client/vpnclient/persistent_dlg.h"
#include "client/vpnclient/settings_dlg.h"
#include "client/vpnclient/testing/helper_launcher.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/modal_driver.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/recording_control_link.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/testing/widget_checks.h"
#include "client/vpnclient/tray_wnd.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_regional.h"
#include "client/vpnclient/ut/ut_system.h"
#include "vpncmgr/vpn_config.h"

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
    s.link = 1;  // the fake link's first
    return s;
}

// A status of the attempt a window sent as `user`, as the service gives it.
VpnStatus own(int state, uint32_t vpnId, const char* server, const char* user) {
    VpnStatus s = status(state, vpnId, server);
    s.isOwner = 1;
    std::memset(s.user, 0, sizeof s.user);
    std::strncpy(s.user, user, sizeof s.user - 1);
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
        setControlLinkBuilder([this](const std::string&) {
            auto link = std::make_unique<testing::RecordingControlLink>(shared_, record_);
            link_ = link.get();
            return link;
        });
        Config::instance().readUser(nullptr);
    }
    void german() {
        ut::UtRegional regional(QCoreApplication::applicationDirPath());
        ASSERT_TRUE(translator_.load(regional.findTranslation(ut::kTranslationBaseName, "de")));
        QCoreApplication::installTranslator(&translator_);
        // Qt's own buttons too, as the program loads them (when the system
        // has them).
        if (qtTranslator_.load("qtbase_de", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(&qtTranslator_);
        }
    }
    void english() {
        QCoreApplication::removeTranslator(&qtTranslator_);
        QCoreApplication::removeTranslator(&translator_);
    }
    void TearDown() override { english(); }

    std::unique_ptr<PersistentDlg> connectDlg() {
        auto dlg = std::make_unique<PersistentDlg>(&manager_);
        dlg->loadData();
        dlg->show();
        return dlg;
    }
    // `shown` as it comes while the window is closed, then opened: while
    // the window takes input, another client's connection keeps its page.
    static void showWhileClosed(ConnectDlg& dlg, const VpnStatus& shown) {
        dlg.hide();
        dlg.slotStatusChanged(shown);
        dlg.show();
    }

    testing::TestHome home_;
    std::shared_ptr<testing::FakeControlLink::Shared> shared_;
    std::shared_ptr<testing::RecordingControlLink::Record> record_;
    testing::RecordingControlLink* link_ = nullptr;  // made by the first vpnClientControl()
    CheckCertRelay manager_;
    QTranslator translator_;
    QTranslator qtTranslator_;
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
        showWhileClosed(*dlg, shot.status);
        dlg->adjustSize();
        EXPECT_TRUE(testing::processUntil([&] { return textFits(dlg->m_lblStatus1); }, 5000))
            << dlg->m_lblStatus1->text().toStdString();
        EXPECT_FALSE(testing::saveScreenshot(dlg.get(), shot.name).isEmpty());
    }
}

// A small screen: the connect window, stored larger on another screen or
// grown for a long status text, stays whole inside the screen's room.
TEST_F(WindowScreenshots, ConnectWindowStaysInsideASmallScreen) {
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        ut::UtHoldall& settings = ut::UtHoldall::instance();
        settings.writeInt("/ConnectDlg/x", room.left() + 40);
        settings.writeInt("/ConnectDlg/y", room.bottom() - room.height() / 3);
        settings.writeInt("/ConnectDlg/width", 420);
        // As low as the window goes: a longer text needs more room.
        settings.writeInt("/ConnectDlg/height", 1);
        auto dlg = connectDlg();
        ASSERT_TRUE(testing::processUntil([&] { return dlg->isVisible(); }, 5000));
        EXPECT_TRUE(room.contains(dlg->frameGeometry())) << dlg->frameGeometry().bottom() << " " << room.bottom();
        // A status text of more lines grows the window downwards.
        dlg->move(dlg->x(), room.bottom() - dlg->frameGeometry().height());
        const int height = dlg->height();
        showWhileClosed(
            *dlg,
            status(3, 2, "a-very-long-server-name-that-takes-more-than-one-line-in-the-connect-window.example.test"));
        EXPECT_TRUE(testing::processUntil([&] { return textFits(dlg->m_lblStatus1); }, 5000));
        EXPECT_GT(dlg->height(), height) << "the status text takes two lines";
        EXPECT_TRUE(room.contains(dlg->frameGeometry())) << dlg->frameGeometry().bottom() << " " << room.bottom();
        testing::saveScreenshot(dlg.get(), QStringLiteral("connect_dlg_small_screen_%1").arg(language));
    }
}

// A server name of 160 characters with few break points: the status line
// wraps it as the balloon does, the window with its Disconnect button stays
// on the tests' 800x600 screen, and the width kept for the next start is
// no wider than the screen.
TEST_F(WindowScreenshots, ConnectWindowWithALongServerNameOnASmallScreen) {
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LE(room.width(), 1024);
    const std::string name = std::string(100, 'g') + "." + std::string(46, 'w') + ".example.test";
    ASSERT_EQ(name.size(), 160u);
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        auto dlg = connectDlg();
        ASSERT_TRUE(testing::processUntil([&] { return dlg->isVisible(); }, 5000));
        showWhileClosed(*dlg, status(3, 2, name.c_str()));
        EXPECT_TRUE(testing::processUntil([&] { return textFits(dlg->m_lblStatus1); }, 5000))
            << dlg->m_lblStatus1->width();
        EXPECT_TRUE(QString(dlg->m_lblStatus1->text()).remove(QChar(0x200B)).contains(QString::fromStdString(name)));
        EXPECT_TRUE(room.contains(dlg->frameGeometry())) << dlg->frameGeometry().width();
        const QRect button(dlg->m_btnDisconnect->mapToGlobal(QPoint(0, 0)), dlg->m_btnDisconnect->size());
        EXPECT_TRUE(room.contains(button)) << button.right();
        testing::saveScreenshot(dlg.get(), QStringLiteral("connect_dlg_long_server_name_%1").arg(language));
        dlg->hide();
        EXPECT_LE(ut::UtHoldall::instance().readInt("/ConnectDlg/width", 0), room.width());
    }
}

// The German title of the settings is longer than the form's 350 pixels
// leave a title bar: the dialog is as wide as its title bar needs. The
// screenshot shows the dialog under such a title bar.
TEST_F(WindowScreenshots, SettingsTitleWhole) {
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        SettingsDlg dlg(nullptr);
        dlg.loadData();
        dlg.show();
        QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
        font.setBold(true);
        const QFontMetrics metrics(font);
        // Three buttons of the bar's height (twice the line) and a margin.
        const int bar = 2 * metrics.height();
        const int buttons = 3 * bar + metrics.height();
        const QString title = dlg.windowTitle();
        EXPECT_GE(dlg.width() - buttons, metrics.horizontalAdvance(title)) << dlg.width();

        QPixmap shot(dlg.width(), dlg.height() + bar);
        shot.fill(QColor(0xdd, 0xdd, 0xdd));
        QPainter painter(&shot);
        painter.setFont(font);
        painter.drawText(QRect(metrics.height() / 2, 0, dlg.width() - buttons, bar), Qt::AlignVCenter,
                         metrics.elidedText(title, Qt::ElideRight, dlg.width() - buttons));
        for (int i = 1; i <= 3; ++i) painter.drawRect(dlg.width() - i * bar + 4, 4, bar - 8, bar - 8);
        painter.drawPixmap(0, bar, dlg.grab());
        painter.end();
        EXPECT_TRUE(shot.save(QStringLiteral(VANTREL_SCREENSHOT_DIR "/settings_title_%1.png").arg(language)));
    }
}

TEST_F(WindowScreenshots, ConnectWindowInGerman) {
    german();
    auto dlg = connectDlg();
    showWhileClosed(*dlg, status(3, 2, "vpn.example.test"));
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
    certs::testing::LeafRequest request;
    certs::testing::TestX509Ptr cert = certs::testing::selfSignedLeaf(request);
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

// The question's attempt ended while it was open (root disconnected it):
// the real message box says the answer was not used and nothing changed.
TEST_F(WindowScreenshots, AnAnswerWhoseAttemptEndedWasNotUsed) {
    struct EndingQuestions : certs::testing::CertQuestionsDouble {
        ConnectDlg* dlg = nullptr;
        bool askTrust(const certs::CheckCertificate& job, int ent, bool changed) override {
            dlg->slotStatusChanged(own(0, 5, "vpn.example.test", "alice"));
            return CertQuestionsDouble::askTrust(job, ent, changed);
        }
    };
    const struct {
        const char* language;
        QString text;
    } kLanguages[] = {
        {"en",
         "The connection attempt to 'vpn.example.test' has ended, so the answer to its certificate question was not "
         "used. The persistent configuration was not changed."},
        {"de", QString::fromUtf8("Der Verbindungsversuch zu 'vpn.example.test' ist beendet, daher wurde die Antwort "
                                 "auf seine Zertifikatsfrage nicht verwendet. Die dauerhafte Konfiguration wurde "
                                 "nicht ge\xC3\xA4ndert.")},
    };
    certs::testing::LeafRequest request;
    certs::testing::TestX509Ptr cert = certs::testing::selfSignedLeaf(request);
    for (const auto& l : kLanguages) {
        SCOPED_TRACE(l.language);
        if (std::string(l.language) == "de") german();
        auto dlg = connectDlg();
        EndingQuestions questions;
        questions.dlg = dlg.get();
        questions.answerTrust = true;
        dlg->setCertQuestionsForTest(&questions);
        CredentialsWnd* input = dlg->m_wndDisconnected;
        input->m_cboServer->setEditText("vpn.example.test:4433");
        input->m_edUsername->setText("alice");
        input->m_edPassword->setFocus();
        QTest::keyClicks(input->m_edPassword, "pw");
        record_->nextVpnId = 5;
        dlg->slotConnect();
        VpnStatus waiting = own(2, 5, "vpn.example.test", "alice");
        waiting.persistent = 1;
        dlg->slotStatusChanged(waiting);
        certs::CheckCertificate job(cert.get(), "vpn.example.test", 4433, true, 5);
        job.link = 1;
        job.flags = certs::CERTCHK_ROOT_FAILED;  // checked: an untrusted issuer
        ASSERT_TRUE(certs::certificateFingerprint(cert.get(), job.fingerprint));
        QString shown;
        const MessageBoxHandler recorder = setMessageBoxHandler({});  // the real box
        testing::ModalDriver driver({[&](QWidget* window) {
            auto* box = qobject_cast<QMessageBox*>(window);
            ASSERT_NE(box, nullptr);
            shown = box->text();
            testing::saveScreenshot(box, QStringLiteral("answer_not_used_%1").arg(l.language));
            QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
        }});
        dlg->slotAcceptCert(job);
        setMessageBoxHandler(recorder);
        EXPECT_EQ(driver.done(), 1u);
        EXPECT_EQ(shown, l.text);
        EXPECT_TRUE(record_->answers.empty());
    }
}

// A service that was down when the window opened and came back: the window
// is as tall as one opened with the service up, without a gap under the
// banner, and that is the size kept for the next start; closed while the
// longer text shows, the size kept is the size shown.
TEST_F(WindowScreenshots, ConnectWindowAfterAServiceOutage) {
    vpnClientControl();
    ASSERT_NE(link_, nullptr);
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        // Each language from the window's least height.
        ut::UtHoldall::instance().writeInt("/ConnectDlg/height", 1);
        link_->status = status(0, 0, "");
        auto before = connectDlg();
        ASSERT_TRUE(testing::processUntil([&] { return before->isVisible(); }, 5000));
        const int height = before->height();
        const int heading = before->m_fraHeading->height();
        before->hide();
        before.reset();

        link_->status = status(7, 0, "");
        auto dlg = connectDlg();
        EXPECT_TRUE(testing::processUntil([&] { return textFits(dlg->m_lblStatus1); }, 5000));
        EXPECT_GT(dlg->height(), height) << "the status text takes two lines";
        testing::saveScreenshot(dlg.get(), QStringLiteral("connect_dlg_service_down_%1").arg(language));
        dlg->slotStatusChanged(status(0, 0, ""));
        EXPECT_TRUE(testing::processUntil([&] { return dlg->height() == height; }, 5000)) << dlg->height();
        EXPECT_EQ(dlg->m_fraHeading->height(), heading) << "no gap under the banner";
        EXPECT_TRUE(textFits(dlg->m_lblStatus1));
        testing::saveScreenshot(dlg.get(), QStringLiteral("connect_dlg_after_outage_%1").arg(language));
        dlg->hide();
        EXPECT_EQ(ut::UtHoldall::instance().readInt("/ConnectDlg/height", 0), height);
        // Down again when the window closes: what is kept is what shows.
        dlg->show();
        dlg->slotStatusChanged(status(7, 0, ""));
        EXPECT_TRUE(testing::processUntil([&] { return dlg->height() > height; }, 5000));
        const int shown = dlg->height();
        dlg->hide();
        EXPECT_EQ(ut::UtHoldall::instance().readInt("/ConnectDlg/height", 0), shown);
        dlg.reset();
        // The next start with the service up gives that room back: no empty
        // band under the status, at this start and the one after.
        link_->status = status(0, 0, "");
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            auto again = connectDlg();
            ASSERT_TRUE(testing::processUntil([&] { return again->isVisible(); }, 5000));
            EXPECT_TRUE(testing::processUntil([&] { return again->height() == height; }, 5000)) << again->height();
            EXPECT_EQ(again->m_fraHeading->height(), heading) << "no band under the banner";
            if (start == 1) {
                testing::saveScreenshot(again.get(), QStringLiteral("connect_dlg_after_closing_down_%1").arg(language));
            }
            again->hide();
            EXPECT_EQ(ut::UtHoldall::instance().readInt("/ConnectDlg/height", 0), height);
        }
    }
}

// A server name that wraps to several lines, each start with the size the
// last start stored: the window as tall as that text needs, every start the
// same, and the height kept for the next start the height shown (the offscreen
// platform has no window manager).
TEST_F(WindowScreenshots, TheSizeKeptIsTheSizeShown) {
    vpnClientControl();
    ASSERT_NE(link_, nullptr);
    link_->status = status(3, 9, (std::string(63, 'g') + "." + std::string(63, 'w') + ".example.test").c_str());
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        std::optional<int> first;
        for (int start = 1; start <= 3; ++start) {
            SCOPED_TRACE(start);
            auto dlg = connectDlg();
            ASSERT_TRUE(testing::processUntil(
                [&] {
                    return dlg->isVisible() && dlg->m_lblStatus1->text().contains("gggg") &&
                           textFits(dlg->m_lblStatus1);
                },
                5000));
            const int shown = dlg->height();
            if (start == 1) {
                testing::saveScreenshot(dlg.get(), QStringLiteral("connect_dlg_size_kept_%1").arg(language));
                first = shown;
            }
            EXPECT_EQ(shown, *first) << "grown or shrunk since the first start";
            dlg->hide();
            EXPECT_EQ(ut::UtHoldall::instance().readInt("/ConnectDlg/height", 0), shown);
        }
    }
}

// A wrong password after the certificate question, without it, and on the
// persistent connection (which tries again until disconnected): the
// password field is emptied and has the focus, so the password typed again
// goes there, never over the server name. The focus shows in the
// screenshots.
TEST_F(WindowScreenshots, AfterAFailedLoginThePasswordIsTypedIntoThePasswordField) {
    vpnClientControl();
    ASSERT_NE(link_, nullptr);
    certs::testing::LeafRequest leaf;
    const certs::testing::TestX509Ptr certificate = certs::testing::selfSignedLeaf(leaf);
    record_->certificate = certificate.get();
    enum class Path { kQuestion, kNoQuestion, kPersistent };
    const struct {
        const char* name;
        Path path;
    } kPaths[] = {{"question", Path::kQuestion}, {"no_question", Path::kNoQuestion}, {"persistent", Path::kPersistent}};
    uint32_t vpnId = 0;
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        for (const auto& p : kPaths) {
            SCOPED_TRACE(p.name);
            record_->nextVpnId = ++vpnId;
            auto dlg = connectDlg();
            QApplication::setActiveWindow(dlg.get());
            CredentialsWnd* input = dlg->m_wndDisconnected;
            QTest::keyClicks(input->m_cboServer->lineEdit(), "vpn.example.test:4433");
            QTest::keyClicks(input->m_edUsername, "alice");
            QTest::mouseClick(input->m_edPassword, Qt::LeftButton);
            QTest::keyClicks(input->m_edPassword, "wrong");
            if (p.path == Path::kPersistent) {
                QTest::mouseClick(input->m_chkSavePassword, Qt::LeftButton);
                QTest::mouseClick(input->m_chkPersistent, Qt::LeftButton);
                ASSERT_TRUE(input->m_chkPersistent->isChecked());
            }
            const std::size_t connects = record_->connects.size();
            QTest::mouseClick(dlg->m_btnConnect, Qt::LeftButton);
            ASSERT_EQ(record_->connects.size(), connects + 1);
            VpnStatus connecting = own(1, vpnId, "vpn.example.test", "alice");
            connecting.persistent = p.path == Path::kPersistent;
            dlg->slotStatusChanged(connecting);
            if (p.path == Path::kQuestion) {
                // Yes; the window manager then makes the connect window active again.
                certs::CertStore::instance().remove("vpn.example.test:4433");  // asked in each language
                const std::size_t answers = record_->answers.size();
                testing::ModalDriver question({[&dlg](QWidget* window) {
                    auto* yes = window->findChild<QPushButton*>("m_btnOk");
                    QTimer::singleShot(0, yes, [yes, &dlg] {
                        yes->click();
                        QApplication::setActiveWindow(dlg.get());
                    });
                }});
                dlg->slotStatusChanged(own(2, vpnId, "vpn.example.test", "alice"));
                ASSERT_TRUE(testing::processUntil([&] { return record_->answers.size() > answers; }, 10000));
                EXPECT_EQ(question.done(), 1u);
                EXPECT_EQ(record_->answers.back(), std::make_pair(vpnId, 1));
            }
            VpnStatus failed = own(p.path == Path::kPersistent ? 6 : 5, vpnId, "vpn.example.test", "alice");
            failed.error = 161;
            failed.persistent = p.path == Path::kPersistent;
            dlg->slotStatusChanged(failed);
            if (p.path == Path::kPersistent) {
                // Disconnected: the input page is back. The service may
                // have switched the connection off a moment before the
                // user's Disconnect came (its next try found the file
                // inactive); that Disconnect shows Disconnecting once more.
                EXPECT_FALSE(dlg->m_wsCredentials->isEnabled());
                for (const char* round : {"the service's", "the user's"}) {
                    SCOPED_TRACE(round);
                    dlg->slotStatusChanged(own(4, vpnId, "vpn.example.test", "alice"));
                    dlg->slotStatusChanged(own(0, vpnId, "vpn.example.test", "alice"));
                    EXPECT_TRUE(testing::processUntil(
                        [&] { return QApplication::focusWidget() == input->m_edPassword; }, 5000));
                }
            }
            const bool focused =
                testing::processUntil([&] { return QApplication::focusWidget() == input->m_edPassword; }, 5000);
            EXPECT_TRUE(focused) << (QApplication::focusWidget()
                                         ? QApplication::focusWidget()->objectName().toStdString()
                                         : "none");
            if (!focused) continue;
            EXPECT_TRUE(input->m_edPassword->realText().isEmpty());
            EXPECT_FALSE(input->m_cboServer->lineEdit()->hasSelectedText());
            testing::saveScreenshot(dlg.get(), QStringLiteral("connect_dlg_failed_login_%1_%2").arg(p.name, language));

            QTest::keyClicks(QApplication::focusWidget(), "retyped");
            EXPECT_EQ(input->m_cboServer->currentText(), "vpn.example.test:4433");
            EXPECT_EQ(input->m_edPassword->realText(), "retyped");
            EXPECT_TRUE(dlg->m_btnConnect->isEnabled());
            dlg->hide();
        }
    }
}

// One rule wherever the connect window is shown or an attempt ends: the
// fields show the connection the status speaks of, and what the user types
// next goes into the password field, never into the server name. Each path
// as a user takes it through the tray program's own window: the first open,
// an error, the window closed while connecting and opened again from the
// tray or by a second start after the connect failed (the fields show the
// server that failed, not the one that came up last), No, Escape and Enter
// to the certificate question, and a disconnect. In either language.
TEST_F(WindowScreenshots, WhereverTheWindowOpensOrAnAttemptEndsTypingGoesIntoThePasswordField) {
    vpnClientControl();
    ASSERT_NE(link_, nullptr);
    certs::testing::LeafRequest leaf;
    const certs::testing::TestX509Ptr certificate = certs::testing::selfSignedLeaf(leaf);
    record_->certificate = certificate.get();
    TrayWnd::setTrayHostForTest(TrayHost{});
    // The connection that came up last.
    auto* last = vpncmgr::VpnConfig::instance().addUserConn();
    last->server = "gate-a.example.test";
    last->port = 4090;
    last->username = "alice";

    enum class Path { kFirstOpen, kError, kReopenFromTray, kSecondStart, kNo, kEscape, kEnter, kDisconnect };
    const struct {
        const char* name;
        Path path;
    } kPaths[] = {{"first_open", Path::kFirstOpen},
                  {"error", Path::kError},
                  {"reopen_from_tray", Path::kReopenFromTray},
                  {"second_start", Path::kSecondStart},
                  {"question_no", Path::kNo},
                  {"question_escape", Path::kEscape},
                  {"question_enter", Path::kEnter},
                  {"disconnect", Path::kDisconnect}};
    uint32_t vpnId = 100;
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        const QString server = QStringLiteral("gate-b-%1.example.test:4433").arg(language);
        for (const auto& p : kPaths) {
            SCOPED_TRACE(p.name);
            link_->status = status(0, 0, "");
            ut::UtHoldall::instance().writeString("/lastConnected", "gate-a.example.test:4090");
            TrayWnd tray;
            tray.loadData();
            auto* dlg = qobject_cast<PersistentDlg*>(tray.connectWindow()->widget());
            ASSERT_NE(dlg, nullptr);
            CredentialsWnd* input = dlg->m_wndDisconnected;
            // A status from the service, as the link delivers it.
            const auto deliver = [&](VpnStatus pushed) {
                pushed.isOwner = 1;
                std::strncpy(pushed.user, "bob", sizeof pushed.user - 1);
                link_->status = pushed;
                vpnClientControl().OnStatusChanged(pushed);
            };
            const auto push = [&](const VpnStatus& pushed) {
                deliver(pushed);
                return testing::processUntil([&] { return dlg->lastStatus() == pushed.state; }, 5000);
            };
            // Shown and made active, as the window manager does.
            const auto opened = [&] {
                if (!testing::processUntil([&] { return dlg->isVisible(); }, 5000)) return false;
                QApplication::setActiveWindow(dlg);
                return testing::processUntil([&] { return QApplication::activeWindow() == dlg; }, 5000);
            };
            tray.slotOpen();
            ASSERT_TRUE(opened());
            QString expectedServer = "gate-a.example.test";
            QString expectedUser = "alice";
            QString typedBefore;  // a password still in the field, typed over
            if (p.path != Path::kFirstOpen) {
                // Typed as a user types: another server, user and password.
                input->m_cboServer->lineEdit()->selectAll();
                QTest::keyClicks(input->m_cboServer->lineEdit(), server);
                input->m_edUsername->selectAll();
                QTest::keyClicks(input->m_edUsername, "bob");
                QTest::mouseClick(input->m_edPassword, Qt::LeftButton);
                QTest::keyClicks(input->m_edPassword, "first-try");
                record_->nextVpnId = ++vpnId;
                const std::size_t connects = record_->connects.size();
                QTest::mouseClick(dlg->m_btnConnect, Qt::LeftButton);
                ASSERT_EQ(record_->connects.size(), connects + 1);
                expectedServer = server;
                expectedUser = "bob";
                const QByteArray host = server.section(':', 0, 0).toUtf8();
                ASSERT_TRUE(push(status(1, vpnId, host.constData())));
                VpnStatus failed = status(5, vpnId, host.constData());
                failed.error = 161;
                switch (p.path) {
                    case Path::kFirstOpen: break;
                    case Path::kError: ASSERT_TRUE(push(failed)); break;
                    case Path::kReopenFromTray:
                    case Path::kSecondStart:
                        // Closed while connecting; the connect fails meanwhile.
                        dlg->close();
                        ASSERT_TRUE(push(failed));
                        if (p.path == Path::kReopenFromTray) {
                            tray.openAction()->trigger();
                        } else {
                            // What the program does when a second start asks it.
                            QTimer::singleShot(1, &tray, &TrayWnd::slotDoubleClick);
                        }
                        ASSERT_TRUE(opened());
                        break;
                    case Path::kNo:
                    case Path::kEscape:
                    case Path::kEnter: {
                        certs::CertStore::instance().remove(server.toStdString());  // asked each time
                        const std::size_t answers = record_->answers.size();
                        const Path path = p.path;
                        testing::ModalDriver question({[dlg, path](QWidget* window) {
                            QTimer::singleShot(0, window, [window, dlg, path] {
                                if (path == Path::kNo) {
                                    window->findChild<QPushButton*>("m_btnCancel")->click();
                                } else {
                                    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
                                    QTest::keyClick(target, path == Path::kEscape ? Qt::Key_Escape : Qt::Key_Return);
                                }
                                QApplication::setActiveWindow(dlg);
                            });
                        }});
                        deliver(status(2, vpnId, host.constData()));
                        ASSERT_TRUE(testing::processUntil([&] { return record_->answers.size() > answers; }, 10000));
                        EXPECT_EQ(question.done(), 1u);
                        EXPECT_EQ(record_->answers.back(), std::make_pair(vpnId, 0));
                        // The service ends a refused connection as disconnected.
                        VpnStatus refused = status(0, vpnId, host.constData());
                        refused.error = 199;
                        ASSERT_TRUE(push(refused));
                        typedBefore = "first-try";
                        break;
                    }
                    case Path::kDisconnect:
                        ASSERT_TRUE(push(status(3, vpnId, host.constData())));
                        ASSERT_TRUE(testing::processUntil([&] { return !dlg->isVisible(); }, 5000));
                        tray.slotOpen();
                        ASSERT_TRUE(opened());
                        QTest::mouseClick(dlg->m_btnDisconnect, Qt::LeftButton);
                        ASSERT_FALSE(record_->disconnects.empty());
                        ASSERT_TRUE(push(status(4, vpnId, host.constData())));
                        ASSERT_TRUE(push(status(0, vpnId, host.constData())));
                        break;
                }
            }
            const bool focused =
                testing::processUntil([&] { return QApplication::focusWidget() == input->m_edPassword; }, 5000);
            EXPECT_TRUE(focused) << (QApplication::focusWidget()
                                         ? QApplication::focusWidget()->objectName().toStdString()
                                         : "none");
            EXPECT_EQ(input->m_cboServer->currentText(), expectedServer);
            EXPECT_EQ(input->m_edUsername->text(), expectedUser);
            EXPECT_FALSE(input->m_cboServer->lineEdit()->hasSelectedText());
            EXPECT_EQ(input->m_edPassword->realText(), typedBefore);
            testing::saveScreenshot(dlg, QStringLiteral("connect_dlg_focus_%1_%2").arg(p.name, language));

            QTest::keyClicks(QApplication::focusWidget(), "typed-again");
            EXPECT_EQ(input->m_cboServer->currentText(), expectedServer);
            EXPECT_EQ(input->m_edUsername->text(), expectedUser);
            EXPECT_EQ(input->m_edPassword->realText(), "typed-again");
            EXPECT_TRUE(dlg->m_btnConnect->isEnabled());
            dlg->hide();
        }
    }
    TrayWnd::clearTrayHostForTest();
}

// A saved password the server refuses (changed there): the focus is in the
// password field with the saved password's hint selected, so the new
// password typed replaces it and Enter sends that one, never the refused
// one again; in the window itself and opened again from the tray after the
// failure. Before anything failed, the hint leaves the focus on Connect. In
// either language.
TEST_F(WindowScreenshots, AfterARefusedSavedPasswordTheNewPasswordReplacesItsHint) {
    vpnClientControl();
    ASSERT_NE(link_, nullptr);
    TrayWnd::setTrayHostForTest(TrayHost{});
    auto* saved = vpncmgr::VpnConfig::instance().addUserConn();
    saved->server = "gate.example.test";
    saved->port = 4433;
    saved->username = "alice";
    saved->password = "old-password";
    saved->savePassword = true;
    uint32_t vpnId = 200;
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        for (const bool reopened : {false, true}) {
            SCOPED_TRACE(reopened ? "reopened from the tray" : "in the window");
            link_->status = status(0, 0, "");
            ut::UtHoldall::instance().writeString("/lastConnected", "gate.example.test:4433");
            TrayWnd tray;
            tray.loadData();
            auto* dlg = qobject_cast<PersistentDlg*>(tray.connectWindow()->widget());
            ASSERT_NE(dlg, nullptr);
            VPwdLineEdit* password = dlg->m_wndDisconnected->m_edPassword;
            const auto opened = [&] {
                if (!testing::processUntil([&] { return dlg->isVisible(); }, 5000)) return false;
                QApplication::setActiveWindow(dlg);
                return testing::processUntil([&] { return QApplication::activeWindow() == dlg; }, 5000);
            };
            const auto push = [&](const VpnStatus& pushed) {
                link_->status = pushed;
                vpnClientControl().OnStatusChanged(pushed);
                return testing::processUntil([&] { return dlg->lastStatus() == pushed.state; }, 5000);
            };
            tray.slotOpen();
            ASSERT_TRUE(opened());
            ASSERT_TRUE(password->hintShown());
            EXPECT_TRUE(testing::processUntil([&] { return QApplication::focusWidget() == dlg->m_btnConnect; }, 5000))
                << "nothing failed yet";

            record_->nextVpnId = ++vpnId;
            const std::size_t connects = record_->connects.size();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            ASSERT_EQ(record_->connects.size(), connects + 1);
            EXPECT_EQ(record_->connects.back().password, "old-password");
            ASSERT_TRUE(push(own(1, vpnId, "gate.example.test", "alice")));
            if (reopened) dlg->close();
            VpnStatus refused = own(5, vpnId, "gate.example.test", "alice");
            refused.error = 161;
            ASSERT_TRUE(push(refused));
            if (reopened) {
                tray.openAction()->trigger();
                ASSERT_TRUE(opened());
            }
            const bool focused = testing::processUntil([&] { return QApplication::focusWidget() == password; }, 5000);
            EXPECT_TRUE(focused) << (QApplication::focusWidget()
                                         ? QApplication::focusWidget()->objectName().toStdString()
                                         : "none");
            EXPECT_TRUE(password->hintShown());
            EXPECT_EQ(password->selectedText(), password->dummyText()) << "the hint selected";
            testing::saveScreenshot(
                dlg,
                QStringLiteral("connect_dlg_refused_saved_password_%1%2").arg(language, reopened ? "_reopened" : ""));

            QTest::keyClicks(QApplication::focusWidget(), "new-password");
            EXPECT_EQ(password->realText(), "new-password");
            EXPECT_EQ(password->echoMode(), QLineEdit::Password) << "typed over the hint, never shown";
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            ASSERT_EQ(record_->connects.size(), connects + 2);
            EXPECT_EQ(record_->connects.back().password, "new-password");
            dlg->hide();
        }
    }
    TrayWnd::clearTrayHostForTest();
}

// A change of language after an error: the window shows the error in the new
// language, and the password typed since, the server and the focus stay.
TEST_F(WindowScreenshots, ALanguageChangeKeepsWhatWasTypedAfterAnError) {
    vpnClientControl();
    ASSERT_NE(link_, nullptr);
    VpnStatus failed = status(5, 4, "vpn.example.test");
    failed.error = 161;
    failed.isOwner = 1;
    link_->status = failed;
    const std::unique_ptr<ConnectWindowAccess> window = makeConnectWindow();
    auto* dlg = qobject_cast<ConnectDlg*>(window->widget());
    ASSERT_NE(dlg, nullptr);
    window->loadData();
    dlg->show();
    QApplication::setActiveWindow(dlg);
    ASSERT_EQ(dlg->m_lblStatus1->text(), "Authentication failed");
    CredentialsWnd* input = dlg->m_wndDisconnected;
    input->m_cboServer->setEditText("vpn.example.test:4433");
    input->m_edUsername->setText("alice");
    QTest::mouseClick(input->m_edPassword, Qt::LeftButton);
    QTest::keyClicks(input->m_edPassword, "retyped");

    german();
    window->retranslate();
    EXPECT_EQ(dlg->m_lblStatus1->text(), QCoreApplication::translate("QObject", "Authentication failed"));
    EXPECT_NE(dlg->m_lblStatus1->text(), "Authentication failed") << "not translated";
    EXPECT_EQ(input->m_edPassword->realText(), "retyped");
    EXPECT_EQ(input->m_cboServer->currentText(), "vpn.example.test:4433");
    EXPECT_EQ(input->m_edUsername->text(), "alice");
    EXPECT_EQ(QApplication::focusWidget(), input->m_edPassword);
    EXPECT_TRUE(dlg->m_btnConnect->isEnabled());
    testing::saveScreenshot(dlg, "connect_dlg_language_changed_after_error_de");
    dlg->hide();
}

// What keeps the connection or the link down, said in the status line whole:
// the VPN adapter the service cannot use, and a control server whose
// certificate the user refused. In either language.
TEST_F(WindowScreenshots, ConnectWindowNamesWhatKeepsItDown) {
    vpnClientControl();
    VpnStatus noAdapter = status(6, 2, "vpn.example.test");
    noAdapter.error = 104;
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        auto dlg = connectDlg();
        dlg->slotStatusChanged(noAdapter);
        EXPECT_TRUE(dlg->m_lblStatus1->text().contains("systemctl restart vantrel-adapter@vvnet0"))
            << dlg->m_lblStatus1->text().toStdString();
        EXPECT_TRUE(testing::processUntil([&] { return textFits(dlg->m_lblStatus1); }, 5000))
            << dlg->m_lblStatus1->text().toStdString();
        testing::saveScreenshot(dlg.get(), QStringLiteral("connect_dlg_no_adapter_%1").arg(language));
    }

    // The user says no to the control server's certificate: the window,
    // which showed the lost service, says that the certificate was refused.
    english();
    testing::MessageBoxRecorder no(QMessageBox::No);
    rpc::HostQuestion question;
    question.host = question.address = question.shownName = "198.51.100.7";
    question.port = question.product = "43434";
    question.fingerprint = "aa:bb";
    auto dlg = connectDlg();
    dlg->slotStatusChanged(status(7, 0, ""));
    EXPECT_FALSE(HostConfirmation::instance().confirm(question));
    // A second start would only open this window: the text says what works.
    const QString refused = QStringLiteral(
        "The certificate of the control server '198.51.100.7' was refused. To be asked again, choose Exit in the menu "
        "of the tray icon and start Vantrel VPN Client again.");
    EXPECT_TRUE(testing::processUntil([&] { return dlg->m_lblStatus1->text() == refused; }, 5000))
        << dlg->m_lblStatus1->text().toStdString();
    ASSERT_EQ(no.boxes.size(), 1u);
    EXPECT_EQ(dlg->controlsState(), ConnectDlg::ControlsState::RpcError);
    EXPECT_TRUE(testing::processUntil([&] { return textFits(dlg->m_lblStatus1); }, 5000));
    testing::saveScreenshot(dlg.get(), "connect_dlg_certificate_refused_en");
    german();
    dlg->slotStatusChanged(status(7, 0, ""));
    EXPECT_EQ(dlg->m_lblStatus1->text(),
              QString::fromUtf8("Das Zertifikat des Steuerservers '198.51.100.7' wurde abgelehnt. Um erneut gefragt "
                                "zu werden, w\xC3\xA4hlen Sie im Men\xC3\xBC des Symbols im Infobereich "
                                "\xE2\x80\x9E"
                                "Beenden\xE2\x80\x9C und starten Sie den Vantrel VPN-Client erneut."));
    EXPECT_TRUE(testing::processUntil([&] { return textFits(dlg->m_lblStatus1); }, 5000));
    testing::saveScreenshot(dlg.get(), "connect_dlg_certificate_refused_de");
    // Once the link is up, a later loss is the service's again.
    dlg->slotStatusChanged(status(0, 0, ""));
    vpnClientControl().OnStatusChanged(status(0, 0, ""));
    vpnClientControl().OnStatusChanged(status(7, 0, ""));
    EXPECT_TRUE(testing::processUntil(
        [&] {
            return dlg->m_lblStatus1->text() == QString::fromUtf8("Der Vantrel VPN-Client-Dienst l\xC3\xA4uft nicht.");
        },
        5000))
        << dlg->m_lblStatus1->text().toStdString();
}

// The open language list shows every name whole, in either language.
TEST_F(WindowScreenshots, SettingsLanguageListOpen) {
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        SettingsDlg dlg(nullptr);
        dlg.loadData();
        dlg.show();
        dlg.m_cboLanguage->showPopup();
        QAbstractItemView* list = dlg.m_cboLanguage->view();
        ASSERT_TRUE(testing::processUntil([&] { return list->isVisible(); }, 5000));
        EXPECT_GE(dlg.m_cboLanguage->count(), 3);
        for (int row = 0; row < dlg.m_cboLanguage->count(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            EXPECT_LE(list->sizeHintForIndex(index).width(), list->viewport()->width())
                << dlg.m_cboLanguage->itemText(row).toStdString();
        }
        // The dialog with the open list over it, as a person sees them.
        QWidget* popup = list->window();
        const QRect popupRect(popup->mapToGlobal(QPoint(0, 0)), popup->size());
        const QRect whole = dlg.geometry().united(popupRect);
        QPixmap shot(whole.size());
        shot.fill(Qt::white);
        QPainter painter(&shot);
        painter.drawPixmap(dlg.geometry().topLeft() - whole.topLeft(), dlg.grab());
        painter.drawPixmap(popupRect.topLeft() - whole.topLeft(), popup->grab());
        painter.end();
        const QString path = QStringLiteral(VANTREL_SCREENSHOT_DIR "/settings_language_list_%1.png").arg(language);
        EXPECT_TRUE(shot.save(path));
        dlg.m_cboLanguage->hidePopup();
    }
}

// The certificate view at the size it opens with: every row and the whole
// fingerprint in sight, no scrolling, in either language.
TEST_F(WindowScreenshots, CertificateViewShowsTheFingerprintWhole) {
    const certs::testing::TestAuthority authority("Vantrel Test Root");
    certs::testing::LeafRequest request;
    request.subject = {{"CN", "vpn.example.test"},
                       {"O", "Example Organisation"},
                       {"OU", "Network Operations"},
                       {"C", "DE"},
                       {"L", "Braunschweig"}};
    const certs::testing::TestX509Ptr cert = authority.issue(request);
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        CertificateDlg dlg(nullptr, cert.get());
        dlg.loadData();
        dlg.show();
        QTreeWidget* view = dlg.m_lvCert;
        EXPECT_TRUE(testing::processUntil(
            [&] { return view->horizontalScrollBar()->maximum() == 0 && view->verticalScrollBar()->maximum() == 0; },
            5000))
            << view->horizontalScrollBar()->maximum() << " " << view->verticalScrollBar()->maximum();
        QTreeWidgetItem* fingerprint = view->topLevelItem(view->topLevelItemCount() - 1);
        EXPECT_GE(view->columnWidth(1), QFontMetrics(view->font()).horizontalAdvance(fingerprint->text(1)));
        EXPECT_LE(view->header()->length(), view->viewport()->width());
        EXPECT_FALSE(testing::saveScreenshot(&dlg, QStringLiteral("certificate_dlg_%1").arg(language)).isEmpty());
    }
}

// What a real message box showed: its text as a person reads it (markup
// rendered, plain text as it is), whether that is in a fixed-width font, and
// the screenshot.
struct ShownBox {
    QString shown;
    bool fixedPitch = false;
    QString screenshot;
};

ShownBox showBox(const std::function<void()>& open, const QString& name) {
    ShownBox seen;
    const MessageBoxHandler recorder = setMessageBoxHandler({});
    testing::ModalDriver driver({[&](QWidget* window) {
        auto* label = window->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        if (label) {
            const bool rich = label->textFormat() == Qt::RichText ||
                              (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            QTextDocument document;
            if (rich) {
                document.setHtml(label->text());
            } else {
                document.setPlainText(label->text());
            }
            seen.shown = document.toPlainText();
            const QTextCharFormat format = QTextCursor(&document).charFormat();
            seen.fixedPitch = rich && QFontInfo(format.font()).fixedPitch();
        }
        seen.screenshot = testing::saveScreenshot(window, name);
        auto* box = qobject_cast<QMessageBox*>(window);
        if (box) QTimer::singleShot(0, box, [box] { box->buttons().front()->click(); });
    }});
    open();
    setMessageBoxHandler(recorder);
    EXPECT_EQ(driver.done(), 1u) << name.toStdString();
    return seen;
}

// Another login's connection shows on the read-only page; its Disconnect,
// refused by the service, says why.
TEST_F(WindowScreenshots, ReadOnlyPageAndARefusedDisconnect) {
    vpnClientControl();
    ASSERT_NE(link_, nullptr);
    VpnStatus others = status(3, 9, "vpn.example.test");
    others.user[0] = '\0';  // the service shows no other login's user name
    link_->status = others;
    record_->disconnectResult = 1;
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        auto dlg = connectDlg();
        ASSERT_TRUE(
            testing::processUntil([&] { return dlg->m_wsCredentials->currentWidget() == dlg->m_pgConnected; }, 5000));
        EXPECT_FALSE(dlg->m_wsCredentials->isEnabled());
        EXPECT_TRUE(dlg->m_btnDisconnect->isEnabled());
        EXPECT_EQ(dlg->m_wndConnected->m_cboServer->currentText(), "vpn.example.test:4433");
        EXPECT_EQ(dlg->windowTitle(), std::string(language) == "de" ? "Vantrel VPN-Client" : "Vantrel VPN Client");
        testing::saveScreenshot(dlg.get(), QStringLiteral("connect_dlg_read_only_%1").arg(language));
        const ShownBox refused =
            showBox([&] { dlg->slotDisconnect(); }, QStringLiteral("box_disconnect_refused_%1").arg(language));
        EXPECT_EQ(refused.shown,
                  QCoreApplication::translate("ConnectDlg",
                                              "This VPN connection was made by another user. Only that user or an "
                                              "administrator can disconnect it."));
    }
}

// The saved-password hint whole at the window's own size, also the first
// time it shows: after the user typed the password of a new connection and
// saved it, and opens the window again. In either language.
TEST_F(WindowScreenshots, SavedPasswordHintAfterTyping) {
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        const std::string server = std::string("vpn-") + language + ".example.test";
        auto dlg = connectDlg();
        CredentialsWnd* input = dlg->m_wndDisconnected;
        QTest::keyClicks(input->m_cboServer->lineEdit(), QString::fromStdString(server));
        QTest::keyClicks(input->m_edUsername, "alice");
        input->m_edPassword->setFocus();
        QTest::keyClicks(input->m_edPassword, "secret");
        // The connection came up and was saved with its password.
        auto* saved = vpncmgr::VpnConfig::instance().addUserConn();
        saved->server = server;
        saved->port = 4090;
        saved->username = "alice";
        saved->password = "secret";
        saved->savePassword = true;
        ut::UtHoldall::instance().writeString("/lastConnected", QString::fromStdString(server + ":4090"));
        // The window opened again from the tray.
        dlg->hide();
        dlg->loadData();
        dlg->show();
        VPwdLineEdit* field = input->m_edPassword;
        ASSERT_TRUE(field->hintShown());
        EXPECT_TRUE(testing::showsWholeText(field)) << field->width();
        // Nothing to type: the focus on Connect, the hint left in sight.
        EXPECT_EQ(dlg->focusWidget(), dlg->m_btnConnect);
        testing::saveScreenshot(dlg.get(), QStringLiteral("connect_dlg_saved_password_again_%1").arg(language));
    }
}

// On an X display with a window manager (tests/gui_e2e/qt/on_x_with_wm.sh),
// which frames a window only once it is shown, and meanwhile may report its
// inner corner at the screen's corner for a moment: a first start is
// centred, and that is the place stored; a window stored at the top-left
// corner that widens as it shows (the German saved-password hint) comes
// with its title bar on the screen. Three rounds of each: the window
// manager's moments come and go.
TEST_F(WindowScreenshots, OnAWindowManagersDisplayAFirstStartIsCentredAndATitleBarOnTheScreen) {
    if (!qEnvironmentVariableIsSet("VANTREL_EXPECT_WM")) GTEST_SKIP() << "needs an X display with a window manager";
    german();
    ut::UtHoldall& store = ut::UtHoldall::instance();
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    // Shown by the window manager, framed.
    const auto framed = [](QWidget* window) {
        return window->windowHandle() && window->windowHandle()->isExposed() &&
               window->frameGeometry() != window->geometry();
    };
    const auto nearCentre = [&](const QPoint& point) { return (point - room.center()).manhattanLength() <= 60; };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Nothing stored: what cannot be read counts as missing.
        for (const char* key : {"x", "y", "width", "height", "passingHeight", "maximized"}) {
            store.writeString(QStringLiteral("/ConnectDlg/") + key, QString());
        }
        // As the tray program opens it: made at the start, shown later.
        auto first = std::make_unique<PersistentDlg>(&manager_);
        testing::processUntil([] { return false; }, 200);
        first->loadData();
        ut::utActivateWindow(first.get());
        EXPECT_TRUE(testing::processUntil(
            [&] { return framed(first.get()) && nearCentre(first->frameGeometry().center()); }, 5000))
            << "the frame at " << first->frameGeometry().x() << "," << first->frameGeometry().y();
        const QPoint stored(store.readInt("/ConnectDlg/x", -1000), store.readInt("/ConnectDlg/y", -1000));
        EXPECT_TRUE(nearCentre(stored + QPoint(first->frameGeometry().width(), first->frameGeometry().height()) / 2))
            << "stored " << stored.x() << "," << stored.y();
    }
    // The saved password's hint makes the window wider as it shows.
    auto* saved = vpncmgr::VpnConfig::instance().addUserConn();
    saved->server = "vpn-corner.example.test";
    saved->port = 4090;
    saved->username = "alice";
    saved->password = "secret";
    saved->savePassword = true;
    store.writeString("/lastConnected", "vpn-corner.example.test:4090");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        store.writeInt("/ConnectDlg/x", room.left());
        store.writeInt("/ConnectDlg/y", room.top());
        store.writeInt("/ConnectDlg/width", 281);
        store.writeInt("/ConnectDlg/height", 282);
        auto corner = connectDlg();
        VPwdLineEdit* field = corner->m_wndDisconnected->m_edPassword;
        EXPECT_TRUE(testing::processUntil(
            [&] {
                return framed(corner.get()) && field->hintShown() && corner->width() > 281 &&
                       room.contains(corner->frameGeometry());
            },
            5000))
            << "the frame at " << corner->frameGeometry().x() << "," << corner->frameGeometry().y() << ", "
            << corner->frameGeometry().width() << " wide";
    }
}

// The boxes of the certificate store name the file, the reason and what
// follows, and the helper's box its reason, all in the user's language:
// never the system's English words inside a German sentence.
TEST_F(WindowScreenshots, StoreAndHelperBoxesSayWhyInTheUsersLanguage) {
    const std::string path = home_.path() + "/store/tvxstore.txt";
    ASSERT_EQ(::mkdir((home_.path() + "/store").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // a folder where the file should be
    certs::CertStore store(path);
    CertStoreAdapter<certs::CertStore> access(store);
    struct Expected {
        const char* language;
        QString folder;
        QString again;
        QString missing;
    };
    const Expected expected[] = {
        {"en", "it is a folder, not a file", "you are asked about every server's certificate again",
         "cannot run /nonexistent/pkexec: it does not exist"},
        {"de", "es ist ein Ordner, keine Datei",
         QString::fromUtf8("werden Sie zu jedem Serverzertifikat erneut gefragt"),
         "/nonexistent/pkexec kann nicht ausgef\xC3\xBChrt werden: es ist nicht vorhanden"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.language);
        if (std::string(e.language) == "de") german();
        const QString suffix = QStringLiteral("_%1").arg(e.language);
        Config config(vpncmgr::VpnConfig::instance(), &access);
        const ShownBox unreadable = showBox([&] { config.readStore(nullptr); }, "box_store_unreadable" + suffix);
        EXPECT_TRUE(unreadable.shown.contains(QString::fromStdString(path))) << unreadable.shown.toStdString();
        EXPECT_TRUE(unreadable.shown.contains(e.folder)) << unreadable.shown.toStdString();
        EXPECT_TRUE(unreadable.shown.contains(e.again)) << unreadable.shown.toStdString();
        EXPECT_FALSE(unreadable.shown.contains("certification")) << unreadable.shown.toStdString();
        const ShownBox unsaved = showBox([&] { config.saveStore(nullptr); }, "box_store_not_saved" + suffix);
        EXPECT_TRUE(unsaved.shown.contains(QString::fromStdString(path))) << unsaved.shown.toStdString();
        EXPECT_TRUE(unsaved.shown.contains(e.folder)) << unsaved.shown.toStdString();

        ComConfig::instance().setLauncherForTest(
            std::make_unique<tvxadm::CommandLauncher>(std::vector<std::string>{"/nonexistent/pkexec"}));
        const ShownBox missing = showBox([] { ComConfig::instance().object(nullptr); }, "box_helper_missing" + suffix);
        EXPECT_TRUE(missing.shown.endsWith(e.missing)) << missing.shown.toStdString();
        EXPECT_FALSE(missing.shown.contains("No such file")) << missing.shown.toStdString();
        for (const ShownBox* box : {&unreadable, &unsaved, &missing}) EXPECT_FALSE(box->screenshot.isEmpty());
    }
    ComConfig::instance().setLauncherForTest(testing::pkexecEnding(126));
}

// The boxes whose texts carry line breaks or a layout show them rendered:
// usage and version in a fixed-width layout, the revoked certificate, the
// helper's wrong version; never a raw tag, in either language.
TEST_F(WindowScreenshots, MessageBoxesShowNoMarkup) {
    const certs::testing::TestAuthority authority("Vantrel Test Root");
    certs::testing::LeafRequest request;
    const certs::testing::TestX509Ptr revoked = authority.issue(request);
    const certs::testing::TestCrlPtr crl = authority.crl({revoked.get()});
    certs::CertCheckOptions options;
    options.trustedRoots = certs::testing::storeTrusting({authority.certificate()}, {crl.get()});
    options.readRevocationSetting = [](uint32_t& value) {
        value = 1;
        return true;
    };
    tvxadm::testing::HelperRoot helperRoot;
    testing::useHelperRoot(helperRoot);
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        const QString suffix = QStringLiteral("_%1").arg(language);
        const ShownBox usage = showBox([] { Application::showUsage(); }, "box_usage" + suffix);
        EXPECT_TRUE(
            usage.shown.startsWith(QCoreApplication::translate("Application", "Usage: %1 [option]").arg("tvxgui")))
            << usage.shown.toStdString();
        EXPECT_TRUE(usage.fixedPitch) << "the option column lines up";
        const ShownBox version = showBox([] { Application::showVersion(); }, "box_version" + suffix);
        EXPECT_TRUE(version.fixedPitch);

        certs::CheckCertificate job(revoked.get(), "vpn.example.test", 443, false, 1);
        ASSERT_FALSE(job.check(options));
        const ShownBox revokedBox =
            showBox([&] { CertDialogQuestions(nullptr).showCheckFailed(job); }, "box_revoked" + suffix);
        // Two lines.
        EXPECT_EQ(revokedBox.shown.split(QRegularExpression("[\\n\\x{2028}]")).size(), 2)
            << revokedBox.shown.toStdString();

        ComConfig::instance().setLauncherForTest(testing::versionTwoHelper());
        const ShownBox wrongVersion =
            showBox([] { ComConfig::instance().object(nullptr); }, "box_helper_version" + suffix);
        EXPECT_TRUE(wrongVersion.shown.contains("(2)")) << wrongVersion.shown.toStdString();

        ComConfig::instance().setLauncherForTest(testing::pkexecEnding(127));
        showBox([] { ComConfig::instance().object(nullptr); }, "box_helper_not_authorised" + suffix);
        for (const ShownBox* box : {&usage, &version, &revokedBox, &wrongVersion}) {
            EXPECT_FALSE(box->shown.contains(QRegularExpression("<[a-z/]"))) << box->shown.toStdString();
            EXPECT_FALSE(box->screenshot.isEmpty());
        }
    }
    ComConfig::instance().setLauncherForTest(testing::pkexecEnding(126));
}

// pkexec that could ask nobody (no authentication agent, no polkit) ends
// like a refusal; the box says that no agent runs, in either language.
TEST_F(WindowScreenshots, HelperBoxSaysThatNoAuthenticationAgentRuns) {
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        if (std::string(language) == "de") german();
        ComConfig::instance().setLauncherForTest(std::make_unique<tvxadm::CommandLauncher>(std::vector<std::string>{
            "/bin/sh", "-c",
            "echo 'Error executing command as another user: No authentication agent found.' >&2; "
            "exit 127"}));
        const ShownBox noAgent = showBox([] { ComConfig::instance().object(nullptr); },
                                         QStringLiteral("box_helper_no_agent_%1").arg(language));
        EXPECT_EQ(noAgent.shown,
                  QCoreApplication::translate(
                      "ComConfig",
                      "No authentication agent is running, so no administrator's password can be asked for. Log in "
                      "to a desktop session that runs a polkit authentication agent and try again."));
        EXPECT_FALSE(noAgent.shown.contains(QCoreApplication::translate(
            "ComConfig", "You are not authorised to change the persistent VPN connection of this computer.")));
        EXPECT_FALSE(noAgent.screenshot.isEmpty());
    }
    ComConfig::instance().setLauncherForTest(testing::pkexecEnding(126));
}

}  // namespace
}  // namespace vantrel::vpnclient
