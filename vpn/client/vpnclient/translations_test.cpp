/*
 * Checks the translations from both ends. The built .qm files beside the test program must load
 * through UtRegional, turn the GUI's texts into German, name the product one way and pass the
 * version check. The checked-in .ts files must survive an lupdate refresh unchanged and keep their
 * English sources spelled right. loadTranslation must follow the language setting down to English.
 * The .ts checks go through readTs, which flattens a file into a map from (context, source,
 * comment) to a typed translation.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QTranslator>
#include <QXmlStreamReader>
#include <map>
#include <string>
#include <tuple>

#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/translation_loader.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_regional.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vpnclient {
namespace {

// The .qm files the build made beside this test program.
class TranslationsTest : public ::testing::Test {
protected:
    // The one QApplication has to exist first: applicationDirPath reads it, and regional_ is built
    // from this folder before any test body runs.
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
    // The GUI helpers translate through QCoreApplication, so the translator must be installed, not
    // just loaded, for their texts to change.
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    EXPECT_EQ(vpnErrorText(161), QString::fromUtf8("Authentifizierung fehlgeschlagen"));
    EXPECT_EQ(stateText(7, 0), QString::fromUtf8("Der Vantrel VPN-Client-Dienst l\xC3\xA4uft nicht."));
    EXPECT_EQ(QCoreApplication::translate("Config", "Cannot read user configuration."),
              "Die Benutzerkonfiguration kann nicht gelesen werden.");
    // Every tunnel text has its German form (none stays English).
    QCoreApplication::removeTranslator(&translator);
    // The English forms are gathered with the translator removed. Each code's German form must
    // then differ from the English one at the same index.
    QStringList english;
    for (int i = 0; i < vpnErrorCodeCount(); ++i) english << vpnErrorText(vpnErrorCodeAt(i));
    QCoreApplication::installTranslator(&translator);
    for (int i = 0; i < vpnErrorCodeCount(); ++i) {
        SCOPED_TRACE(vpnErrorCodeAt(i));
        EXPECT_NE(vpnErrorText(vpnErrorCodeAt(i)), english[i]);
    }
    // With the store holding the version stamps this build knows, checkTranslationVersions must
    // report true.
    ut::UtHoldall::instance().setString(ut::kUtHoldTsVersionLibplugin, QString(ut::kTsVersionLibplugin));
    ut::UtHoldall::instance().setString(ut::kUtHoldTsVersionApp, QString(ut::kTsVersionApp));
    EXPECT_TRUE(regional_.checkTranslationVersions());
    QCoreApplication::removeTranslator(&translator);
    // Once the translator is removed the English text comes back, which shows the German came from
    // this file alone.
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
        // QTranslator returns an empty string for a message the file lacks, and the next line
        // turns that into a failure instead of a silent pass.
        const QString german = translator.translate(t.context, t.source, t.comment);
        ASSERT_FALSE(german.isEmpty());
        EXPECT_TRUE(german.contains("Vantrel VPN-Client")) << german.toStdString();
        EXPECT_FALSE(german.contains("Vantrel VPN Client")) << german.toStdString();
        // 23 is the length of the whole genitive form. Wherever the phrase starting with "des"
        // appears, it must go on to the final s.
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
    EXPECT_EQ(vpnErrorText(199), "A problem with VPN server's certificate has occurred");
    // Only the application stamp is written before the version check here.
    ut::UtHoldall::instance().setString(ut::kUtHoldTsVersionApp, QString(ut::kTsVersionApp));
    EXPECT_TRUE(regional_.checkTranslationVersions());
}

// What a .ts file says to translators and to lrelease, per message (context,
// source, comment): the translation and its state. Where the message was
// found (file and line) and the order of the entries are left out.
using TsMessages = std::map<std::tuple<QString, QString, QString>, QString>;

// Walks the XML once, keeping the current context, source, comment and translation, and stores
// them when a message ends. A file that cannot be opened is reported as a failure and gives an
// empty map, which the callers' own counts then also flag.
TsMessages readTs(const QString& path) {
    TsMessages messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot open " << path.toStdString();
        return messages;
    }
    QXmlStreamReader xml(&file);
    QString context;
    QString source;
    QString comment;
    QString translation;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            if (name == QLatin1String("context")) {
                context.clear();
            } else if (name == QLatin1String("name")) {
                context = xml.readElementText();
            } else if (name == QLatin1String("message")) {
                // A message without a comment or translation must not inherit the previous
                // message's, so all three are reset at each message start.
                source.clear(), comment.clear(), translation.clear();
            } else if (name == QLatin1String("source")) {
                source = xml.readElementText();
            } else if (name == QLatin1String("comment")) {
                comment = xml.readElementText();
            } else if (name == QLatin1String("translation")) {
                const QString type = xml.attributes().value(QLatin1String("type")).toString();
                // The type attribute goes into the stored value, so a change between finished,
                // unfinished, obsolete or vanished counts as a change. A translation without the
                // attribute is stored with the prefix "[] ". IncludeChildElements reads a
                // translation that holds child elements, such as plural forms, as text instead of
                // stopping with an error.
                translation = "[" + type + "] " + xml.readElementText(QXmlStreamReader::IncludeChildElements);
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("message")) {
            // When a key repeats, the last message read is kept.
            messages[{context, source, comment}] = translation;
        }
    }
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return messages;
}

// Formats one entry for a failure message: the context, the quoted source, then the stored
// translation, or "missing" when the map lacks the key.
std::string describe(const std::tuple<QString, QString, QString>& key, const TsMessages& messages) {
    const auto it = messages.find(key);
    return (std::get<0>(key) + " \"" + std::get<1>(key) + "\": " + (it == messages.end() ? "missing" : it->second))
        .toStdString();
}

// The documented refresh (the target vpnclient_lupdate) run on copies of the
// checked-in .ts files leaves every message as it is: no text moves to
// another context (where the German form would be lost), none is new and
// untranslated, none vanishes.
TEST(TranslationSources, RefreshChangesNoMessage) {
    const utils::testing::TempFolder folder;
    const QString work = QString::fromStdString(folder.path());
    QProcess project;
    // The CMake script writes the lupdate project as JSON into the work folder, from the input the
    // build names.
    project.start(QStringLiteral(VANTREL_CMAKE),
                  {"-DIN_FILE=" VANTREL_LUPDATE_PROJECT, "-DOUT_FILE=" + work + "/project.json", "-P",
                   QStringLiteral(VANTREL_LUPDATE_PROJECT_MAKER)});
    ASSERT_TRUE(project.waitForFinished(60000));
    ASSERT_EQ(project.exitCode(), 0) << project.readAllStandardError().toStdString();

    QFile json(work + "/project.json");
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    QJsonObject settings = QJsonDocument::fromJson(json.readAll()).object();
    json.close();
    QJsonArray copies;
    std::map<QString, QString> checkedIn;  // copy -> file in the tree
    // Each listed .ts file is copied into the work folder and the list is pointed at the copies,
    // so lupdate rewrites only the copies and leaves the tree untouched. checkedIn remembers the
    // original of each copy. Two listed files with the same name would make the second copy fail,
    // since QFile::copy does not overwrite.
    for (const QJsonValue& value : settings.value("translations").toArray()) {
        const QString original = value.toString();
        const QString copy = work + "/" + QFileInfo(original).fileName();
        ASSERT_TRUE(QFile::copy(original, copy)) << original.toStdString();
        copies.append(copy);
        checkedIn[copy] = original;
    }
    ASSERT_FALSE(checkedIn.empty());
    settings.insert("translations", copies);
    ASSERT_TRUE(json.open(QIODevice::WriteOnly | QIODevice::Truncate));
    json.write(QJsonDocument(settings).toJson());
    json.close();

    QProcess lupdate;
    lupdate.start(QStringLiteral(VANTREL_LUPDATE), {"-silent", "-project", work + "/project.json"});
    ASSERT_TRUE(lupdate.waitForFinished(120000));
    ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAllStandardError().toStdString();

    for (const auto& [copy, original] : checkedIn) {
        SCOPED_TRACE(original.toStdString());
        const TsMessages before = readTs(original);
        const TsMessages after = readTs(copy);
        EXPECT_FALSE(before.empty());
        // Every entry after the refresh must have existed before with the same typed translation,
        // which catches new, moved and retyped messages. The second loop catches dropped ones.
        for (const auto& [key, translation] : after) {
            EXPECT_TRUE(before.contains(key) && before.at(key) == translation)
                << "was " << describe(key, before) << ", becomes " << describe(key, after);
        }
        for (const auto& [key, translation] : before) {
            EXPECT_TRUE(after.contains(key)) << "dropped: " << describe(key, before);
        }
    }
}

// The English texts are spelled right, and the German ones stay attached to
// them.
TEST(TranslationSources, EnglishTextsSayOccurred) {
    for (const char* language : {"de", "en"}) {
        SCOPED_TRACE(language);
        int occurred = 0;
        for (const auto& [key, translation] : readTs(QStringLiteral(VANTREL_TS_FOLDER "/tvxgui.%1.ts").arg(language))) {
            EXPECT_FALSE(std::get<1>(key).contains("occured")) << std::get<1>(key).toStdString();
            // Each source that says "occurred" must keep a translation with no type attribute, and
            // each file must hold exactly five such sources.
            if (std::get<1>(key).contains("occurred")) {
                ++occurred;
                EXPECT_TRUE(translation.startsWith("[] ")) << std::get<1>(key).toStdString();
            }
        }
        EXPECT_EQ(occurred, 5);
    }
}

TEST(TranslationLoaderTest, LanguageSettingChoosesTheFileAndEnglishIsTheFallback) {
    // The temporary home comes before the application and the store, so the settings are written
    // under it. The Japanese default locale stands for a system language that has no translation
    // file.
    testing::TestHome home;
    testing::testApp();
    QLocale::setDefault(QLocale("ja_JP"));
    ut::UtHoldall& store = ut::UtHoldall::instance();
    store.setSettings(ut::kSettingsOrganisation, ut::kSettingsApplication);
    struct Case {
        const char* language;
        const char* title;
    };
    // Traced: "de" loads the German file and the title changes. "fr" finds no file, and the empty
    // setting falls to the system language ja, which has none either. Both of these load the
    // English file, so loadTranslation still returns true.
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
        // Removing the translator before the next case keeps one case's file from answering for
        // the next.
        QCoreApplication::removeTranslator(&translator);
    }
}

}  // namespace
}  // namespace vantrel::vpnclient
