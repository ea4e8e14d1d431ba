#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/translation_loader.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_regional.h"

namespace vantrel::vpnclient {
namespace {

// The .qm files the build made beside this test program.
class TranslationsTest : public ::testing::Test {
protected:
    static QString programFolder() {
        testing::testApp();
        return QCoreApplication::applicationDirPath();
    }
    ut::UtRegional regional_{programFolder()};
};

TEST_F(TranslationsTest, GermanFileLoadsAndTranslatesTheGuiTexts) {
    const QString file = regional_.findTranslation(ut::kTranslationBaseName, "de");
    ASSERT_TRUE(file.endsWith("/translations/tvxgui.de.qm")) << file.toStdString();
    QTranslator translator;
    ASSERT_TRUE(translator.load(file));
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    EXPECT_EQ(vpnErrorText(161), QString::fromUtf8("Authentifizierung fehlgeschlagen"));
    EXPECT_EQ(stateText(7, 0), QString::fromUtf8("Der Vantrel VPN-Client-Dienst l\xC3\xA4uft nicht."));
    EXPECT_EQ(QCoreApplication::translate("Config", "Cannot read user configuration."),
              "Die Benutzerkonfiguration kann nicht gelesen werden.");
    // Every tunnel text has its German form (none stays English).
    QCoreApplication::removeTranslator(&translator);
    QStringList english;
    for (int i = 0; i < vpnErrorCodeCount(); ++i) english << vpnErrorText(vpnErrorCodeAt(i));
    QCoreApplication::installTranslator(&translator);
    for (int i = 0; i < vpnErrorCodeCount(); ++i) {
        SCOPED_TRACE(vpnErrorCodeAt(i));
        EXPECT_NE(vpnErrorText(vpnErrorCodeAt(i)), english[i]);
    }
    ut::UtHoldall::instance().setString(ut::kUtHoldTsVersionLibplugin, QString(ut::kTsVersionLibplugin));
    ut::UtHoldall::instance().setString(ut::kUtHoldTsVersionApp, QString(ut::kTsVersionApp));
    EXPECT_TRUE(regional_.checkTranslationVersions());
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(vpnErrorText(161), "Authentication failed");
}

// The product's name in German is "Vantrel VPN-Client" wherever it is shown
// (window titles, menu, balloons, boxes), its genitive "des Vantrel
// VPN-Clients".
TEST_F(TranslationsTest, GermanNamesTheProductOneWay) {
    QTranslator translator;
    ASSERT_TRUE(translator.load(regional_.findTranslation(ut::kTranslationBaseName, "de")));
    struct Text {
        const char* context;
        const char* source;
        const char* comment;
    };
    const Text texts[] = {
        {"QObject", "Vantrel VPN Client", nullptr},
        {"TConnectDlg", "Vantrel VPN Client", nullptr},
        {"TAboutDlg", "Vantrel VPN Client", nullptr},
        {"TAboutDlg", "About Vantrel VPN Client", nullptr},
        {"TrayWnd", "About Vantrel VPN Client", nullptr},
        {"TTrayWnd", "Vantrel VPN Client Debugging", nullptr},
        {"SettingsDlg", "Vantrel VPN Client Settings", nullptr},
        {"Application", "Show version of Vantrel VPN Client.", "command line '/version'"},
        {"ComConfig",
         "Incorrect version of the Vantrel VPN Client Admin Config API (%1).<br>Please reinstall Vantrel VPN Client to "
         "solve this problem.",
         nullptr},
        {"QObject", "The Vantrel VPN Client Service is not running.", nullptr},
        {"ConnectDlg", "The Vantrel VPN Client Service refused to disconnect.", nullptr},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(t.source);
        const QString german = translator.translate(t.context, t.source, t.comment);
        ASSERT_FALSE(german.isEmpty());
        EXPECT_TRUE(german.contains("Vantrel VPN-Client")) << german.toStdString();
        EXPECT_FALSE(german.contains("Vantrel VPN Client")) << german.toStdString();
        const qsizetype genitive = german.indexOf("des Vantrel VPN-Client");
        if (genitive >= 0) {
            EXPECT_EQ(german.mid(genitive, 23), "des Vantrel VPN-Clients") << german.toStdString();
        }
    }
    EXPECT_EQ(translator.translate("SettingsDlg", "Vantrel VPN Client Settings"),
              "Einstellungen des Vantrel VPN-Clients");
}

TEST_F(TranslationsTest, EnglishFileCarriesTheStampsAndKeepsTheTexts) {
    const QString file = regional_.findTranslation(ut::kTranslationBaseName, "en");
    ASSERT_TRUE(file.endsWith("/translations/tvxgui.en.qm")) << file.toStdString();
    QTranslator translator;
    ASSERT_TRUE(translator.load(file));
    QCoreApplication::installTranslator(&translator);
    EXPECT_EQ(vpnErrorText(199), "A problem with VPN server's certificate has occured");
    ut::UtHoldall::instance().setString(ut::kUtHoldTsVersionApp, QString(ut::kTsVersionApp));
    EXPECT_TRUE(regional_.checkTranslationVersions());
}

TEST(TranslationLoaderTest, LanguageSettingChoosesTheFileAndEnglishIsTheFallback) {
    testing::TestHome home;
    testing::testApp();
    QLocale::setDefault(QLocale("ja_JP"));
    ut::UtHoldall& store = ut::UtHoldall::instance();
    store.setSettings(ut::kSettingsOrganisation, ut::kSettingsApplication);
    struct Case {
        const char* language;
        const char* title;
    };
    constexpr Case kCases[] = {
        {"de", "Vantrel VPN-Client"},
        {"fr", "Vantrel VPN Client"},  // no French file: English
        {"", "Vantrel VPN Client"},    // system language ja: English
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.language);
        store.writeString(ut::kKeyPreferredLanguage, c.language);
        QTranslator translator;
        ASSERT_TRUE(loadTranslation(translator));
        QCoreApplication::installTranslator(&translator);
        EXPECT_EQ(appTitleText(), QString::fromUtf8(c.title));
        QCoreApplication::removeTranslator(&translator);
    }
}

}  // namespace
}  // namespace vantrel::vpnclient
