/*
 * Tests the certificate windows and the evaluation through them, using a self-signed test
 * certificate whose subject holds an embedded NUL, a non-ASCII name and repeated units.
 * ModalDriver steps act on each modal window as it opens, and the click helper presses a named
 * button from inside the modal loop. The tests check which picture and text each finding shows,
 * that Return answers no, the rows and their order in the certificate window, dates written under
 * a loaded translation, and the order of the check texts. The last tests run evaluateCertificate
 * against a message box recorder and the certificate store, so the questions, the answers and what
 * gets stored are seen together.
 */
#include "client/vpnclient/cert_dlgs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <functional>
#include <string>
#include <vector>

#include "client/vpnclient/certs/cert_chain.h"
#include "client/vpnclient/certs/cert_info.h"
#include "client/vpnclient/certs/cert_store.h"
#include "client/vpnclient/certs/testing/cert_test_pki.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/modal_driver.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/recording_control_link.h"
#include "client/vpnclient/testing/test_home.h"

namespace vantrel::vpnclient {
namespace {

using namespace std::string_literals;

using testing::ModalDriver;

// A step for ModalDriver that optionally saves a screenshot, then clicks the named button; a
// missing button fails the test.
ModalDriver::Step click(const char* button, const char* screenshot = nullptr) {
    return [button, screenshot](QWidget* window) {
        if (screenshot) testing::saveScreenshot(window, screenshot);
        auto* target = window->findChild<QPushButton*>(button);
        ASSERT_NE(target, nullptr) << button;
        // The click is posted with a zero timer, so it runs in the modal loop after the step
        // returns instead of inside the driver's call.
        QTimer::singleShot(0, target, [target] { target->click(); });
    };
}

class CertDlgsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::testApp();
        certs::testing::LeafRequest request;
        request.serial = 0x01a4;
        // The two units are given Second before First to show that the rows keep this order rather
        // than sorting it.
        request.subject = {{"C", "CZ"},
                           {"O", "Example s.r.o."},
                           {"OU", "Second Unit"},
                           {"OU", "First Unit"},
                           {"CN", "good.example.test\0.evil.test"s},
                           {"CN", "сервер.пример.испытание"},
                           {"emailAddress", "admin@example.test"}};
        cert_ = certs::testing::selfSignedLeaf(request);
        ASSERT_TRUE(cert_);
        // Dates of known names (a UTCTime and, from 2050, a GeneralizedTime);
        // the signature does not matter to the windows.
        ASSERT_EQ(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert_.get()), "260305080910Z"), 1);
        ASSERT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert_.get()), "20500102230405Z"), 1);
        ASSERT_TRUE(certs::certificateFingerprint(cert_.get(), fingerprint_));
    }
    certs::CheckCertificate job(uint32_t flags) const {
        // The store key used below, "vpn.example.test:4090", is made from this server and port.
        certs::CheckCertificate job(cert_.get(), "vpn.example.test", 4090, false, 3);
        job.flags = flags;
        job.fingerprint = fingerprint_;
        return job;
    }
    // The rows of the certificate window as "label|value".
    static std::vector<QString> rows(const CertificateDlg& dlg) {
        std::vector<QString> out;
        for (int i = 0; i < dlg.m_lvCert->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = dlg.m_lvCert->topLevelItem(i);
            out.push_back(item->text(0) + "|" + item->text(1));
        }
        return out;
    }

    testing::TestHome home_;
    certs::testing::TestX509Ptr cert_;
    std::string fingerprint_;
};

TEST_F(CertDlgsTest, TheTrustQuestionShowsOneRowPerFinding) {
    struct Case {
        int ent;
        bool changed;
        const char* trust;
        const char* expire;
        const char* match;
    };
    const char* permit = ":/permit.png";
    const char* warning = ":/warning.png";
    // The expectations below read bit 1 as trust, bit 2 as the name and bit 4 as the dates. So ent
    // 6 shows a warning for trust and permits for the dates and the name, and ent 0 shows three
    // warnings.
    const Case cases[] = {
        {6, false, warning, permit, permit},
        {5, true, permit, permit, warning},
        {3, false, permit, warning, permit},
        {0, true, warning, warning, warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ent);
        CheckCertDlg dlg(nullptr, cert_.get(), "vpn.example.test", c.ent, c.changed);
        dlg.loadData();
        dlg.show();
        EXPECT_EQ(dlg.windowTitle(), "Certificate for 'vpn.example.test'");
        // Visibility is checked after show(), since widgets of a hidden window never report
        // visible.
        EXPECT_EQ(dlg.m_lblChange->isVisible(), c.changed);
        EXPECT_EQ(dlg.m_pxChange->isVisible(), c.changed);
        EXPECT_EQ(dlg.m_pxTrust->property("picture").toString(), c.trust);
        EXPECT_EQ(dlg.m_pxExpire->property("picture").toString(), c.expire);
        EXPECT_EQ(dlg.m_pxMatch->property("picture").toString(), c.match);
        EXPECT_EQ(dlg.m_lblTrust->text(),
                  c.ent & 1 ? "The security certificate was issued by a trusted certificate authority."
                            : "The security certificate was issued by an untrusted certificate authority.");
        EXPECT_EQ(dlg.m_lblExpire->text(),
                  c.ent & 4 ? "Date of the certificate is valid."
                            : "The security certificate is not valid yet or its validity has already expired.");
        EXPECT_EQ(dlg.m_lblMatch->text(),
                  c.ent & 2 ? "The name referred in the certificate matches the server's name."
                            : "The name referred in the certificate does not match with the server's name.");
        EXPECT_EQ(dlg.focusWidget(), dlg.m_btnCancel);
        if (c.ent == 0) testing::saveScreenshot(&dlg, "check_cert_dlg_changed");
        if (c.ent == 6) testing::saveScreenshot(&dlg, "check_cert_dlg");
    }
}

TEST_F(CertDlgsTest, EnterAnswersNo) {
    for (int which = 0; which < 2; ++which) {
        std::unique_ptr<QDialog> dlg;
        if (which == 0) {
            auto* check = new CheckCertDlg(nullptr, cert_.get(), "vpn.example.test", 6, false);
            check->loadData();
            dlg.reset(check);
        } else {
            auto* error = new CertErrorDlg(nullptr, cert_.get(), "vpn.example.test", "details");
            error->loadData();
            dlg.reset(error);
        }
        // Return is pressed on the window itself, so whichever button owns the default decides;
        // both dialogs must come back Rejected.
        ModalDriver driver({[](QWidget* window) {
            QTimer::singleShot(0, window, [window] { QTest::keyClick(window, Qt::Key_Return); });
        }});
        EXPECT_EQ(dlg->exec(), QDialog::Rejected) << which;
        EXPECT_EQ(driver.done(), 1u);
    }
}

TEST_F(CertDlgsTest, TheErrorQuestionAddsTheQuestionToTheDetails) {
    CertErrorDlg dlg(nullptr, cert_.get(), "vpn.example.test",
                     "Unable to check whether the VPN server's security certificate has or has not been revoked.");
    dlg.loadData();
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), "Certificate for 'vpn.example.test'");
    EXPECT_EQ(dlg.m_lblChange->text(),
              "Unable to check whether the VPN server's security certificate has or has not been revoked.\n\n"
              "Do you want to continue?");
    // Plain text, so details carrying markup are shown as written.
    EXPECT_EQ(dlg.m_lblChange->textFormat(), Qt::PlainText);
    EXPECT_FALSE(dlg.m_pxChange->pixmap().isNull());
    testing::saveScreenshot(&dlg, "cert_error_dlg");
}

TEST_F(CertDlgsTest, TheCertificateWindowShowsNamesWholeInTheCertificatesOrder) {
    CertificateDlg dlg(nullptr, cert_.get());
    dlg.loadData();
    dlg.resize(560, 360);
    dlg.show();
    const QString nul = QString::fromUtf8(certs::kShownNul);
    // The certificate is self-signed, so the issuer block below repeats the same rows; the NUL
    // appears as kShownNul and the value carries on after it.
    const std::vector<QString> name = {
        "Common name (CN)|good.example.test" + nul + ".evil.test",
        "Common name (CN)|сервер.пример.испытание",
        "Country name (C)|CZ",
        "Organization name (O)|Example s.r.o.",
        "Organizational unit (OU)|Second Unit",
        "Organizational unit (OU)|First Unit",
        "E-mail address (emailAddress)|admin@example.test",
    };
    std::vector<QString> expected = {"Issued to:|"};
    expected.insert(expected.end(), name.begin(), name.end());
    // The serial set in SetUp shown as hex bytes, each followed by a space.
    expected.push_back("Serial number|01 a4 ");
    expected.push_back("Issued by:|");
    expected.insert(expected.end(), name.begin(), name.end());
    expected.push_back("Validity|");
    expected.push_back("Issued on|Thursday, March 5, 2026 8:09:10 AM UTC");
    expected.push_back("Expires on|Sunday, January 2, 2050 11:04:05 PM UTC");
    expected.push_back("Fingerprints|");
    expected.push_back("MD5 fingerprint|" + QString::fromStdString(fingerprint_));
    EXPECT_EQ(rows(dlg), expected);
    EXPECT_TRUE(dlg.m_lvCert->topLevelItem(0)->font(0).bold());
    EXPECT_EQ(dlg.m_lvCert->textElideMode(), Qt::ElideNone);
    // The value column is as wide as its longest value: nothing is cut.
    const QFontMetrics metrics(dlg.m_lvCert->font());
    // The column must fit the longest value, the one with the shown NUL, so no name is cut.
    EXPECT_GE(dlg.m_lvCert->columnWidth(1), metrics.horizontalAdvance("good.example.test" + nul + ".evil.test"));
    testing::saveScreenshot(&dlg, "certificate_dlg");
}

// Dates as the language shown writes them, never OpenSSL's English form;
// the translation names its locale.
TEST_F(CertDlgsTest, TheCertificateWindowWritesDatesInTheLanguageShown) {
    QTranslator translator;
    ASSERT_TRUE(translator.load(QCoreApplication::applicationDirPath() + "/translations/tvxgui.de.qm"));
    QCoreApplication::installTranslator(&translator);
    CertificateDlg dlg(nullptr, cert_.get());
    dlg.loadData();
    dlg.show();
    const std::vector<QString> all = rows(dlg);
    testing::saveScreenshot(&dlg, "certificate_dlg_dates_de");
    // The translator is removed before the assertions, so a failing expectation cannot leave it
    // installed for later tests.
    QCoreApplication::removeTranslator(&translator);
    // The last five rows are Validity, Issued on, Expires on, Fingerprints and the fingerprint;
    // end-5 to end-2 keeps the first three of them.
    const std::vector<QString> validity(all.end() - 5, all.end() - 2);
    EXPECT_EQ(validity,
              (std::vector<QString>{QString::fromUtf8("G\u00fcltigkeit|"),
                                    QString::fromUtf8("Ausgestellt am|Donnerstag, 5. M\u00e4rz 2026 08:09:10 UTC"),
                                    QString::fromUtf8("G\u00fcltig bis|Sonntag, 2. Januar 2050 23:04:05 UTC")}));
}

TEST_F(CertDlgsTest, ViewOpensOneCertificateWindowPerClick) {
    CheckCertDlg dlg(nullptr, cert_.get(), "vpn.example.test", 6, false);
    dlg.loadData();
    ModalDriver driver(
        {click("m_btnView"), click("pushButton4"), click("m_btnView"), click("pushButton4"), click("m_btnOk")});
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    EXPECT_EQ(driver.done(), 5u);
    EXPECT_EQ(driver.titles[1], "Certificate");
    EXPECT_EQ(driver.titles[3], "Certificate");
}

// ---- the texts of checks without a verdict ---------------------------------------------

TEST(CheckErrorsTextTest, TextsInOrderWithNothingBetween) {
    QString text = "before:";
    // The flags are given in the reverse of the order the texts come out in.
    EXPECT_FALSE(checkErrorsText(
        certs::CERTCHK_REV_ERROR | certs::CERTCHK_CHAIN_ERROR | certs::CERTCHK_NAME_ERROR | certs::CERTCHK_ROOT_ERROR,
        text));
    EXPECT_EQ(text.toStdString(),
              "before:"
              "An error occurred while checking the certificate root."
              "An error occurred while checking the certificate CN."
              "An error occurred while checking the certificate chain's validity."
              "Unable to check whether the VPN server's security certificate has or has not been revoked.");
    QString none;
    // Only the four error flags add text; these flags add nothing, so the call returns true and
    // the text stays empty.
    EXPECT_TRUE(checkErrorsText(certs::CERTCHK_ROOT_FAILED | certs::CERTCHK_NAME_FAILED | certs::CERTCHK_CHAIN_FAILED |
                                    certs::CERTCHK_REV_OFF | certs::CERTCHK_EXPIRED,
                                none));
    EXPECT_TRUE(none.isEmpty());
    QString unknown;
    EXPECT_FALSE(checkErrorsText(certs::CERTCHK_REV_UNKNOWN, unknown));
    EXPECT_EQ(unknown.toStdString(),
              "Unable to check whether the VPN server's security certificate has or has not been revoked.");
}

TEST(CheckFailedTextTest, OneTextPerFailure) {
    EXPECT_TRUE(checkFailedText(certs::CheckFailure::None).isEmpty());
    EXPECT_EQ(checkFailedText(certs::CheckFailure::Unchecked).toStdString(), "Unable to check the server certificate.");
    EXPECT_EQ(checkFailedText(certs::CheckFailure::Revoked).toStdString(),
              "<nobr>Validity of the security certificate has been revoked!<br>VPN servers with revoked security "
              "certificates are not trusted.</nobr>");
    EXPECT_EQ(checkFailedText(certs::CheckFailure::NoFingerprint).toStdString(),
              "Unable to get fingerprint of the server certificate.");
}

// ---- the evaluation through the windows -------------------------------------------------

TEST_F(CertDlgsTest, AFailedCheckIsACriticalBoxAndADeny) {
    testing::MessageBoxRecorder boxes;
    certs::CheckCertificate failed = job(0);
    failed.checkOk = false;
    failed.failure = certs::CheckFailure::Unchecked;
    // A failed check shows one critical box with only Ok, and the certificate is denied.
    EXPECT_FALSE(evaluateCertificate(failed, nullptr));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.boxes[0].title, "Certificate for 'vpn.example.test'");
    EXPECT_EQ(boxes.boxes[0].text, "Unable to check the server certificate.");
    EXPECT_EQ(boxes.boxes[0].buttons, QMessageBox::Ok);
}

TEST_F(CertDlgsTest, ChecksThatCouldNotRunAskFirstThenTheTrustQuestionIsStored) {
    certs::CertStore& store = certs::CertStore::instance();
    const certs::CheckCertificate untrusted = job(certs::CERTCHK_ROOT_FAILED | certs::CERTCHK_REV_UNKNOWN);
    {
        // Cancel on the first question, the one about checks that could not run, denies at once,
        // and nothing is stored.
        ModalDriver driver({click("m_btnCancel")});
        EXPECT_FALSE(evaluateCertificate(untrusted, nullptr));
        EXPECT_EQ(driver.done(), 1u);
        EXPECT_FALSE(store.contains("vpn.example.test:4090"));
    }
    {
        // OK on both questions accepts; the trust answer is then stored under host:port with the
        // fingerprint and flags 1.
        ModalDriver driver({click("m_btnOk"), click("m_btnOk")});
        EXPECT_TRUE(evaluateCertificate(untrusted, nullptr));
        EXPECT_EQ(driver.done(), 2u);
        EXPECT_EQ(driver.titles,
                  (std::vector<QString>{"Certificate for 'vpn.example.test'", "Certificate for 'vpn.example.test'"}));
    }
    EXPECT_TRUE(store.matches("vpn.example.test:4090", fingerprint_));
    EXPECT_EQ(store.flags("vpn.example.test:4090"), 1);
    // Accepted before: only the check that could not run asks again.
    {
        // With the trust stored, only the question about checks that could not run is asked, and
        // one OK accepts.
        ModalDriver driver({click("m_btnOk")});
        EXPECT_TRUE(evaluateCertificate(untrusted, nullptr));
        EXPECT_EQ(driver.done(), 1u);
    }
}

}  // namespace
}  // namespace vantrel::vpnclient
