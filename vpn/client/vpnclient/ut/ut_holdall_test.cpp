/*
 * Tests UtHoldall with a store owned by the fixture, so each test starts with an empty map and no
 * settings object. The first tests never call setSettings and check only the map: defaults, UTF-8
 * storage, exact keys and replacement. The later tests call setSettings with an organisation and
 * application pair, then inspect the INI text written under the test home's config folder and the
 * stat modes of that folder and file.
 */
#include "client/vpnclient/ut/ut_holdall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <fstream>
#include <sstream>

#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"

namespace vantrel::vpnclient::ut {
namespace {

class UtHoldallTest : public ::testing::Test {
protected:
    // Calls testApp before each test body, so every Qt call below runs after it.
    void SetUp() override { vpnclient::testing::testApp(); }

    // The path setSettings is expected to use for the current application's pair;
    // WritesReachTheTvxguiFileUnderItsNormalisedKey compares settingsFileName against it.
    std::string settingsFile() const { return home_.config() + "/Vantrel/tvxgui.conf"; }
    // Reads a whole file into a string; a missing file gives an empty string, so the find checks
    // fail and print that text.
    static std::string fileText(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Permission bits including the set-id and sticky bits (mask 07777); 0 when stat fails, which
    // no expected mode equals.
    static unsigned mode(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

    vpnclient::testing::TestHome home_;
    // The fixture's own store rather than UtHoldall::instance(), so nothing stored in one test
    // reaches the next through the map.
    UtHoldall store_;
};

// The names other programs' files and older installations use, written out.
TEST_F(UtHoldallTest, KeysAndNames) {
    struct Case {
        const char* constant;
        const char* expected;
    };
    // Each exported constant against its literal text, so changing a constant fails this test.
    const Case kCases[] = {
        {kUtHoldAppTitle, "utHoldAppTitle"},
        {kUtHoldTsVersionLibutils, "utHoldTsVersionLibutils"},
        {kUtHoldTsVersionLibplugin, "utHoldTsVersionLibplugin"},
        {kUtHoldTsVersionApp, "utHoldTsVersionApp"},
        {kTsVersionLibutils, "7.7.18.0"},
        {kTsVersionLibplugin, "8.6.12.0"},
        {kTsVersionApp, "9.3.2.0"},
        {kSettingsOrganisation, "Vantrel"},
        {kSettingsApplication, "tvxgui"},
        {kLegacySettingsApplication, "VPNClient"},
        {kKeyServiceAddress, "/serviceAddress"},
        {kDefaultServiceAddress, "127.0.0.1"},
        {kKeyPreferredLanguage, "/preferredLanguage"},
        {kKeyEnableBalloonMsg, "/enableBalloonMsg"},
        {kKeyLastConnected, "/lastConnected"},
        {kLegacyKeyEnableBalloon, "/enableBaloon"},
        {kLegacyKeyPreferredLanguage, "/preferredLanguage1"},
    };
    // EXPECT_STREQ compares the characters, not the pointers.
    for (const Case& c : kCases) EXPECT_STREQ(c.constant, c.expected);
}

// setSettings is never called in this test, so every read falls back to its default and every
// write reports false.
TEST_F(UtHoldallTest, WithoutSettingsReadsGiveTheDefaultAndWritesFail) {
    EXPECT_TRUE(store_.readBool(kKeyEnableBalloonMsg, true));
    EXPECT_EQ(store_.readInt("/TrayWnd/x", 17), 17);
    EXPECT_EQ(store_.readString(kKeyServiceAddress, kDefaultServiceAddress), kDefaultServiceAddress);
    EXPECT_FALSE(store_.writeBool(kKeyEnableBalloonMsg, false));
    EXPECT_FALSE(store_.writeInt("/TrayWnd/x", 1));
    EXPECT_FALSE(store_.writeString(kKeyLastConnected, "a"));
    EXPECT_FALSE(store_.setString("k", QString("v"), kKeyLastConnected));
    // The map part of a failed setString was stored all the same.
    EXPECT_EQ(store_.getString("k"), "v");
}

// Two different defaults for the same absent key both come back, which shows the first call did
// not store its default.
TEST_F(UtHoldallTest, AbsentKeyGivesEachCallersDefaultAndStoresNothing) {
    EXPECT_EQ(store_.getString("absent", "one"), "one");
    EXPECT_EQ(store_.getString("absent", "two"), "two");
    EXPECT_EQ(store_.data("absent"), nullptr);
}

TEST_F(UtHoldallTest, TextIsStoredAsUtf8WithOneZeroByte) {
    const QString text = QString::fromUtf8("\xC3\x84") + "b";  // Ä b
    ASSERT_TRUE(store_.setString("t", text));
    const UtHoldall::UtHoldData* entry = store_.data("t");
    ASSERT_NE(entry, nullptr);
    // Ä takes two UTF-8 bytes and b one, and the zero byte is added: 2 + 1 + 1 = 4.
    ASSERT_EQ(entry->size(), 4u);
    EXPECT_EQ(std::string(entry->data(), 4), std::string("\xC3\x84"
                                                         "b\0",
                                                         4));
    // getString decodes the stored bytes back into the same QString.
    EXPECT_EQ(store_.getString("t"), text);
}

// The second put under "Key" replaces the first, leaving "xy"; "key" differs only in case and gets
// an entry of its own.
TEST_F(UtHoldallTest, PutDataReplacesAndKeysAreExact) {
    ASSERT_TRUE(store_.putData("Key", "abc", 3));
    ASSERT_TRUE(store_.putData("Key", "xy", 2));
    ASSERT_TRUE(store_.putData("key", "z", 1));
    EXPECT_EQ(std::string(store_.data("Key")->data(), store_.data("Key")->size()), "xy");
    EXPECT_EQ(std::string(store_.data("key")->data(), store_.data("key")->size()), "z");
}

TEST_F(UtHoldallTest, SettingsKeysAreNormalised) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A missing leading slash is added, and every trailing slash is removed, "//" included.
    constexpr Case kCases[] = {
        {"TrayWnd/width/", "/TrayWnd/width"},
        {"/TrayWnd/width", "/TrayWnd/width"},
        {"TrayWnd/width", "/TrayWnd/width"},
        {"/lastConnected//", "/lastConnected"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(UtHoldall::normaliseKey(c.in), c.out);
    }
}

TEST_F(UtHoldallTest, WritesReachTheTvxguiFileUnderItsNormalisedKey) {
    store_.setSettings(kSettingsOrganisation, kSettingsApplication);
    EXPECT_EQ(store_.settingsFileName().toStdString(), settingsFile());
    ASSERT_TRUE(store_.writeInt("TrayWnd/width/", 333));
    ASSERT_TRUE(store_.writeBool(kKeyEnableBalloonMsg, false));
    ASSERT_TRUE(store_.writeString(kKeyLastConnected, "vpn.example:443"));
    EXPECT_EQ(store_.readInt("/TrayWnd/width", 0), 333);
    const std::string text = fileText(settingsFile());
    // The normalised key /TrayWnd/width is written by QSettings as key width in group [TrayWnd];
    // the two top-level keys are checked only by their key=value line.
    EXPECT_NE(text.find("[TrayWnd]\nwidth=333\n"), std::string::npos) << text;
    EXPECT_NE(text.find("enableBalloonMsg=false\n"), std::string::npos) << text;
    EXPECT_NE(text.find("lastConnected=vpn.example:443\n"), std::string::npos) << text;
    // The map and the settings are separate.
    EXPECT_EQ(store_.getString(kKeyLastConnected, "none"), "none");
}

TEST_F(UtHoldallTest, SettingsFolderIs0700AndFile0600) {
    store_.setSettings(kSettingsOrganisation, kSettingsApplication);
    ASSERT_TRUE(store_.writeString(kKeyPreferredLanguage, "de"));
    EXPECT_EQ(mode(home_.config() + "/Vantrel"), 0700u);
    EXPECT_EQ(mode(settingsFile()), 0600u);
    // A folder and file that an earlier run left open are narrowed.
    ::chmod((home_.config() + "/Vantrel").c_str(), 0755);
    ::chmod(settingsFile().c_str(), 0644);
    // A second write after the modes were widened to 0755 and 0644, so the narrowing must happen
    // on every write and not only when the folder and file are created.
    ASSERT_TRUE(store_.writeString(kKeyPreferredLanguage, "en"));
    EXPECT_EQ(mode(home_.config() + "/Vantrel"), 0700u);
    EXPECT_EQ(mode(settingsFile()), 0600u);
}

TEST_F(UtHoldallTest, ReadsAHandWrittenFileWithDefaultsForAbsentKeys) {
    ::mkdir(home_.config().c_str(), 0700);
    ::mkdir((home_.config() + "/Vantrel").c_str(), 0700);
    // Written by hand before setSettings, in QSettings INI form: a key of [General] is read as a
    // top-level key such as /serviceAddress, and a key of another group as /Group/key.
    std::ofstream(settingsFile()) << "[General]\nserviceAddress=10.1.2.3\npreferredLanguage=de\n"
                                     "[ConnectDlg]\nx=12\nmaximized=true\n";
    store_.setSettings(kSettingsOrganisation, kSettingsApplication);
    EXPECT_EQ(store_.readString(kKeyServiceAddress, kDefaultServiceAddress), "10.1.2.3");
    // With a settings key, getString reads "de" from the file and also stores it under the map key
    // "lang".
    EXPECT_EQ(store_.getString("lang", "", kKeyPreferredLanguage), "de");
    EXPECT_EQ(store_.getString("lang"), "de");  // stored by the read-through
    EXPECT_EQ(store_.readInt("/ConnectDlg/x", 0), 12);
    EXPECT_TRUE(store_.readBool("/ConnectDlg/maximized", false));
    // A key missing from a group that exists still gives its default, 640.
    EXPECT_EQ(store_.readInt("/ConnectDlg/width", 640), 640);
    EXPECT_TRUE(store_.readBool(kKeyEnableBalloonMsg, true));
    EXPECT_EQ(store_.readString(kKeyLastConnected, ""), "");
}

TEST_F(UtHoldallTest, LegacySettingsAreReadFromVpnClient) {
    ::mkdir(home_.config().c_str(), 0700);
    ::mkdir((home_.config() + "/Vantrel").c_str(), 0700);
    std::ofstream(home_.config() + "/Vantrel/VPNClient.conf")
        << "[General]\nenableBaloon=false\npreferredLanguage1=de\n";
    store_.setSettings(kSettingsOrganisation, kLegacySettingsApplication);
    EXPECT_FALSE(store_.readBool(kLegacyKeyEnableBalloon, true));
    EXPECT_EQ(store_.readString(kLegacyKeyPreferredLanguage, ""), "de");
    // setSettings replaces the whole settings object: the current application's file has no legacy
    // key, so readBool falls back to true.
    store_.setSettings(kSettingsOrganisation, kSettingsApplication);
    EXPECT_TRUE(store_.readBool(kLegacyKeyEnableBalloon, true));
}

}  // namespace
}  // namespace vantrel::vpnclient::ut
