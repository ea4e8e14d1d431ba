/*
 * Tests ComConfig, the process-wide object that reaches the elevated tvxadm helper through a
 * launcher the test swaps in. A helper running as root must write the persistent file owned by
 * root, and one start must serve every later call. Each failing launcher must turn into exactly
 * one critical box with its text, or into no box for a dismissal. The outcome texts are checked
 * for escaping and for German translations. Because ComConfig::instance() is shared by every test,
 * each test sets its own launcher before it uses the object.
 */
#include "client/vpnclient/com_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTranslator>

#include <string>

#include "client/tvxadm/testing/helper_root.h"
#include "client/vpnclient/testing/helper_launcher.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/translation_loader.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_regional.h"

namespace vantrel::vpnclient {
namespace {

using tvxadm::testing::readFile;

class ComConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test application must exist before any box or translation is made.
        testing::testApp();
        // The boxes take their title from this setting, so the title checks below depend on it.
        ut::UtHoldall::instance().setString(ut::kUtHoldAppTitle, QString("Vantrel VPN Client"));
        testing::useHelperRoot(root_);
    }
    // Leaves the shared singleton with a launcher that ends with status 126, so no later test
    // inherits a helper that is still usable.
    void TearDown() override { ComConfig::instance().setLauncherForTest(testing::pkexecEnding(126)); }

    // The same save arguments serve every save, and the test looks for the password "pw" in the
    // written XML.
    tvxadm::SaveActiveArgs args() const {
        tvxadm::SaveActiveArgs a;
        a.server = "vpn.example.test";
        a.port = 4090;
        a.username = "alice";
        a.password = "pw";
        return a;
    }

    tvxadm::testing::HelperRoot root_;
    testing::MessageBoxRecorder boxes_;
    // Start counter: the launchers get its address and raise it once per helper start.
    int starts_ = 0;
};

TEST_F(ComConfigTest, TheHelperStartedOnceWritesTheRootOwnedFile) {
    ComConfig& com = ComConfig::instance();
    com.setLauncherForTest(testing::rootHelper(&starts_));
    bool done = false;
    // isElevated starts the helper; the saves that follow must reuse that start, which the final
    // starts_ == 1 proves.
    ASSERT_TRUE(com.isElevated(nullptr, done));
    EXPECT_TRUE(done);
    ASSERT_TRUE(com.saveActive(nullptr, args(), done));
    EXPECT_TRUE(done);
    struct stat st {};
    ASSERT_EQ(::stat(root_.persistentPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // The mask 07777 keeps the permission and special bits and drops the file-type bits, so only
    // exactly 0600 passes.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string xml;
    ASSERT_TRUE(readFile(root_.persistentPath(), xml));
    EXPECT_NE(xml.find("<server>vpn.example.test</server>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<port>4090</port>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<active>1</active>"), std::string::npos) << xml;
    // Searches for "pw" as the whole text of an element, so it fails if the password appears in
    // the file as written.
    EXPECT_EQ(xml.find(">pw<"), std::string::npos) << "the password is stored scrambled";
    // saveInactive rewrites the same file and flips active to 0, still on the first helper start.
    ASSERT_TRUE(com.saveInactive(nullptr, done));
    EXPECT_TRUE(done);
    ASSERT_TRUE(readFile(root_.persistentPath(), xml));
    EXPECT_NE(xml.find("<active>0</active>"), std::string::npos) << xml;
    EXPECT_EQ(com.apiVersion(), 1);
    EXPECT_EQ(starts_, 1);
    EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(ComConfigTest, EachFailureShowsItsMessageAndADismissalNothing) {
    struct Case {
        const char* name;
        std::unique_ptr<tvxadm::HelperLauncher> launcher;
        QString text;  // empty: no box
    };
    // Each case owns its launcher and hands it over with std::move in the loop, so each entry can
    // be used only once.
    Case cases[] = {
        {"dismissed", testing::pkexecEnding(126, &starts_), QString()},
        {"not authorised", testing::pkexecEnding(127, &starts_),
         "You are not authorised to change the persistent VPN connection of this computer."},
        {"no authentication agent",
         std::make_unique<tvxadm::CommandLauncher>(std::vector<std::string>{
             "/bin/sh", "-c",
             "echo 'Error executing command as another user: No authentication agent found.' >&2; "
             "exit 127"}),
         "No authentication agent is running, so no administrator's password can be asked for. Log in to a desktop "
         "session that runs a polkit authentication agent and try again."},
        {"version 2", testing::versionTwoHelper(),
         "Incorrect version of the Vantrel VPN Client Admin Config API (2).<br>Please reinstall Vantrel VPN Client "
         "to solve this problem."},
        {"no program", std::make_unique<tvxadm::CommandLauncher>(std::vector<std::string>{"/nonexistent/pkexec"}),
         "Cannot start tvxadm due to error: cannot run /nonexistent/pkexec: it does not exist"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder per case keeps the box count of one case from leaking into the next.
        testing::MessageBoxRecorder boxes;
        ComConfig& com = ComConfig::instance();
        com.setLauncherForTest(std::move(c.launcher));
        // Starts as true so the test proves that a failing save clears it.
        bool saved = true;
        EXPECT_FALSE(com.saveActive(nullptr, args(), saved));
        EXPECT_FALSE(saved);
        // After any failed start the singleton keeps no helper object, so the next need starts a
        // helper again.
        EXPECT_FALSE(com.hasObjectForTest());
        // An empty expected text marks the dismissal (status 126), which must show nothing.
        if (c.text.isEmpty()) {
            EXPECT_TRUE(boxes.boxes.empty());
        } else {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Critical);
            EXPECT_EQ(boxes.boxes[0].title, "Vantrel VPN Client");
            EXPECT_EQ(boxes.boxes[0].text, c.text);
        }
    }
    // Nothing was written; a dismissed start is tried again on the next need.
    EXPECT_FALSE(::access(root_.persistentPath().c_str(), F_OK) == 0);
    ComConfig::instance().setLauncherForTest(testing::pkexecEnding(126, &starts_));
    // Reset because the loop's launchers also counted their starts.
    starts_ = 0;
    // Two calls with a dismissing launcher give two starts, so a dismissal is not remembered as a
    // final answer.
    EXPECT_FALSE(ComConfig::instance().object(nullptr));
    EXPECT_FALSE(ComConfig::instance().object(nullptr));
    EXPECT_EQ(starts_, 2);
}

// The texts are shown as rich text: the helper's detail is escaped, and a
// text without a place for it is left as it is (no Qt warning about a
// missing argument on standard error).
TEST(ComConfigTexts, DetailIsEscapedAndOnlyPutWhereThereIsAPlace) {
    testing::testApp();
    // Static because the handler must be a capture-less lambda, which converts to the function
    // pointer qInstallMessageHandler takes.
    static std::vector<QString> warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { warnings.push_back(text); });
    // The angle brackets and the ampersand of the detail become entities, so the detail cannot add
    // markup to the rich-text box.
    EXPECT_EQ(ComConfig::outcomeMessage({tvxadm::Outcome::kStartFailed, "cannot run <b>x</b> & y"}),
              "Cannot start tvxadm due to error: cannot run &lt;b&gt;x&lt;/b&gt; &amp; y");
    // This text has no %1, so the detail "detail" is dropped, and no missing-argument warning may
    // appear.
    EXPECT_EQ(ComConfig::outcomeMessage({tvxadm::Outcome::kNotAuthorised, "detail"}),
              "You are not authorised to change the persistent VPN connection of this computer.");
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.empty()) << warnings.front().toStdString();
}

// Checks each outcome kind: the English text equals tvxadm::outcomeText, and the German text
// differs from it and keeps no unfilled %1.
TEST(ComConfigTexts, EveryMessageHasItsGermanForm) {
    testing::testApp();
    ut::UtRegional regional(QCoreApplication::applicationDirPath());
    QTranslator translator;
    ASSERT_TRUE(translator.load(regional.findTranslation(ut::kTranslationBaseName, "de")));
    const tvxadm::Outcome outcomes[] = {
        {tvxadm::Outcome::kNotAuthorised, ""}, {tvxadm::Outcome::kStartFailed, "x"},
        {tvxadm::Outcome::kWrongVersion, "2"}, {tvxadm::Outcome::kCallFailed, "x"},
        {tvxadm::Outcome::kNoAgent, ""},
    };
    for (const tvxadm::Outcome& o : outcomes) {
        SCOPED_TRACE(o.kind);
        const QString english = ComConfig::outcomeMessage(o);
        EXPECT_EQ(english.toStdString(), tvxadm::outcomeText(o));
        // The translator is installed only around this one call, so `english` on the next pass is
        // made without it.
        QCoreApplication::installTranslator(&translator);
        const QString german = ComConfig::outcomeMessage(o);
        QCoreApplication::removeTranslator(&translator);
        EXPECT_NE(german, english);
        EXPECT_FALSE(german.contains("%1"));
    }
    QCoreApplication::installTranslator(&translator);
    EXPECT_EQ(QCoreApplication::translate("PersistentDlg", "Cannot save persistent configuration."),
              "Die dauerhafte Konfiguration kann nicht gespeichert werden.");
    // The details in parts are German as a whole, the system's reason too.
    for (const char* detail :
         {tvxadm::kDetailCannotRun, tvxadm::kDetailNoProcess, tvxadm::kDetailExitStatus, tvxadm::kDetailSignal,
          tvxadm::kDetailDidNotEnd, tvxadm::kDetailCannotWrite, tvxadm::kDetailNotAnswer, tvxadm::kDetailHelperEnded}) {
        // Each detail piece must have its own translation in the context "ComConfig".
        EXPECT_NE(QCoreApplication::translate("ComConfig", detail), QString::fromLatin1(detail)) << detail;
    }
    // An outcome with structured detail: a piece, its argument and ENOENT. The German text is
    // built from these parts, the system's reason included, not from the English message string.
    tvxadm::Outcome missing(tvxadm::Outcome::kStartFailed, "cannot run /usr/bin/pkexec: No such file or directory");
    missing.detailText = tvxadm::kDetailCannotRun;
    missing.detailArgument = "/usr/bin/pkexec";
    missing.errorNumber = ENOENT;
    EXPECT_EQ(ComConfig::outcomeMessage(missing),
              QString::fromUtf8("tvxadm kann wegen eines Fehlers nicht gestartet werden: /usr/bin/pkexec kann nicht "
                                "ausgef\xC3\xBChrt werden: es ist nicht vorhanden"));
    QCoreApplication::removeTranslator(&translator);
}

}  // namespace
}  // namespace vantrel::vpnclient
