/*
 * Tests UtRegional against a temporary program folder whose translations subfolder SetUp creates.
 * Each test creates empty files by name, since findTranslation and filterLanguages look only at
 * file names. The system language is set with QLocale::setDefault. The stamp test uses the
 * process-wide UtHoldall and connects a DebugList to CDebugObject's debug signal to collect the
 * lines checkTranslationVersions logs.
 */
#include "client/vpnclient/ut/ut_regional.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLocale>
#include <fstream>
#include <initializer_list>

#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vpnclient::ut {
namespace {

class UtRegionalTest : public ::testing::Test {
protected:
    void SetUp() override {
        vpnclient::testing::testApp();
        ::mkdir((program_ / "translations").c_str(), 0700);
    }
    // Creates each named file, empty, in the translations folder.
    void files(std::initializer_list<const char*> names) {
        for (const char* name : names) std::ofstream(program_ / ("translations/" + std::string(name))) << "";
    }
    // The path findTranslation should return for a file, built the same way files() builds it.
    QString path(const char* name) const {
        return QString::fromStdString(program_ / ("translations/" + std::string(name)));
    }

    utils::testing::TempFolder program_;
    // Declared after program_, so the folder exists before this object is constructed with its
    // path.
    UtRegional regional_{QString::fromStdString(program_.path())};
};

TEST_F(UtRegionalTest, SystemLanguageIsTheLocalesFirstTwoLetters) {
    // setDefault stays in force after this test; the tests whose results depend on the system
    // language set it themselves.
    QLocale::setDefault(QLocale("de_AT"));
    EXPECT_EQ(UtRegional::systemLanguage(), "de");
}

TEST_F(UtRegionalTest, PreferredThenSystemThenEnglish) {
    QLocale::setDefault(QLocale("de_AT"));
    files({"tvxgui.de.qm", "tvxgui.en.qm", "tvxgui.fr.qm"});
    EXPECT_EQ(regional_.findTranslation(kTranslationBaseName, "fr"), path("tvxgui.fr.qm"));
    // "ja" has no file, so the system language's de file wins over English.
    EXPECT_EQ(regional_.findTranslation(kTranslationBaseName, "ja"), path("tvxgui.de.qm"));
    EXPECT_EQ(regional_.findTranslation(kTranslationBaseName, ""), path("tvxgui.de.qm"));
    QLocale::setDefault(QLocale("ja_JP"));
    // With system "ja", neither the preferred language nor the system language has a file, which
    // leaves English.
    EXPECT_EQ(regional_.findTranslation(kTranslationBaseName, ""), path("tvxgui.en.qm"));
    EXPECT_EQ(regional_.findTranslation(kTranslationBaseName, "it"), path("tvxgui.en.qm"));
}

TEST_F(UtRegionalTest, BaseNameIsExactAndSuffixInAnyCase) {
    // System "ja" and no English file, so every miss below gives an empty result instead of a
    // fallback.
    QLocale::setDefault(QLocale("ja_JP"));
    files({"TVXGUI.de.qm", "tvxgui.fr.QM", "tvxgui.it.old.qm", "tvxgui.es.ts"});
    // The base name is compared case-sensitively, so "TVXGUI." does not match.
    EXPECT_EQ(regional_.findTranslation(kTranslationBaseName, "de"), "");
    // The suffix is compared in any letter case.
    EXPECT_EQ(regional_.findTranslation(kTranslationBaseName, "fr"), path("tvxgui.fr.QM"));
    // The base name of "tvxgui.it.old.qm" is "tvxgui.it.old", not "tvxgui.it".
    EXPECT_EQ(regional_.findTranslation(kTranslationBaseName, "it"), "");
    EXPECT_EQ(regional_.findTranslation(kTranslationBaseName, "es"), "");
}

TEST_F(UtRegionalTest, NoFolderNoTranslation) {
    // A program folder that does not exist has neither translations folder, so nothing is found
    // and filterLanguages removes every code.
    UtRegional nowhere(QString::fromStdString(program_ / "missing"));
    EXPECT_EQ(nowhere.findTranslation(kTranslationBaseName, "en"), "");
    QStringList codes{"en", "de"};
    nowhere.filterLanguages(codes, kTranslationBaseName);
    EXPECT_TRUE(codes.isEmpty());
}

TEST_F(UtRegionalTest, InstalledFolderBesideBin) {
    utils::testing::TempFolder prefix;
    ::mkdir((prefix / "bin").c_str(), 0700);
    ::mkdir((prefix / "share").c_str(), 0700);
    ::mkdir((prefix / "share/vantrel").c_str(), 0700);
    ::mkdir((prefix / "share/vantrel/translations").c_str(), 0700);
    std::ofstream(prefix / "share/vantrel/translations/tvxgui.de.qm") << "";
    // prefix/bin has no translations folder of its own, so translationsFolder goes up to the share
    // path.
    UtRegional installed(QString::fromStdString(prefix / "bin"));
    EXPECT_EQ(installed.findTranslation(kTranslationBaseName, "de").toStdString(),
              prefix / "share/vantrel/translations/tvxgui.de.qm");
}

TEST_F(UtRegionalTest, SettingsDialogOffersOnlyLanguagesWithAFile) {
    files({"tvxgui.de.old.qm", "tvxgui.FR.qm", "other.it.qm", "tvxgui.es.txt"});
    QStringList codes{"en", "de", "fr", "it", "es"};
    regional_.filterLanguages(codes, kTranslationBaseName);
    // de counts through "tvxgui.de.old", fr through the lowered "FR"; it is under another base
    // name, es has no .qm suffix and en has no file.
    EXPECT_EQ(codes, (QStringList{"de", "fr"}));
    QStringList any{"en", "de", "fr", "it", "es"};
    regional_.filterLanguages(any, "");
    // With an empty base name, "other.it" counts as well.
    EXPECT_EQ(any, (QStringList{"de", "fr", "it"}));
}

TEST_F(UtRegionalTest, WithoutTranslationTheStampsAreNotConfirmed) {
    UtHoldall::instance().setString(kUtHoldTsVersionLibplugin, QString(kTsVersionLibplugin));
    UtHoldall::instance().setString(kUtHoldTsVersionApp, QString(kTsVersionApp));
    DebugList list;
    CDebugObject::instance().setQueueing(false);
    QObject::connect(&CDebugObject::instance(), &CDebugObject::signalDebugMessage, &list, &DebugList::slotDebugMessage);
    // No translation here turns either stamp into "ok", so translate returns each version text and
    // both fail.
    EXPECT_FALSE(regional_.checkTranslationVersions());
    // One line per stored stamp, in kStamps order: the plugin stamp first, then the app stamp.
    ASSERT_EQ(list.lines().size(), 2u);
    EXPECT_EQ(list.lines()[0].text, "_TS_VERSION_LIBPLUGIN=8.6.12.0");
    EXPECT_EQ(list.lines()[0].level, kDebugLevelError);
    EXPECT_EQ(list.lines()[1].text, "_TS_VERSION_APP=9.3.2.0");
}

}  // namespace
}  // namespace vantrel::vpnclient::ut
