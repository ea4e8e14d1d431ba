/*
 * Tests Config against a real VpnConfig in a temporary home. A file registry names the persistent
 * folder for the model. Behind the store interface sits either FakeStore, whose answers and call
 * counts the test sets, or a real CertStore on a file. Every box goes to a MessageBoxRecorder,
 * whose texts, titles, icons and parents the tests compare. The tests cover the first-run import,
 * the creation of missing folders, duplicate removal, read-once behaviour, and damaged or
 * unreadable files that are never overwritten. They also cover the persistent-saver seam, the
 * store's retries, translated texts and the older-installation defaults.
 */
#include "client/vpnclient/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QCoreApplication>
#include <QTranslator>
#include <QWidget>
#include <fstream>
#include <sstream>

#include "client/vpnclient/certs/cert_store.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "platform/registry.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/config_files.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpnclient {
namespace {

// A certificate store whose answers the test sets.
class FakeStore : public CertStoreAccess {
public:
    // Counts calls so that tests can see how often an unread store is retried.
    bool load() override {
        ++loads;
        return loadOk;
    }
    bool save() override {
        ++saves;
        return saveOk;
    }
    int lastError() const override { return error; }
    int lastErrno() const override { return errorNumber; }
    // A fixed path that appears only in the expected box texts.
    std::string path() const override { return "/home/user/.local/share/Vantrel/VpnClient/tvxstore.txt"; }

    bool loadOk = true;
    bool saveOk = true;
    int error = 0;
    int errorNumber = 0;
    int loads = 0;
    int saves = 0;
};

// The temporary stream truncates the file and flushes when it is destroyed at the end of the
// statement.
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The store's boxes: the file, the reason, what follows.
QString storeReadBox(const std::string& path, const QString& reason) {
    return QString::fromStdString("The store of accepted server certificates \"" + path + "\" cannot be read: ") +
           reason +
           ".\n\nUntil it can be read, you are asked about every server's certificate again, and no answer is saved.";
}
QString storeSaveBox(const std::string& path, const QString& reason) {
    return QString::fromStdString("The store of accepted server certificates \"" + path + "\" cannot be saved: ") +
           reason +
           ".\n\nYour answers hold until Vantrel VPN Client ends; unless a later save succeeds, you are asked about "
           "those servers again after that.";
}

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr char kUserDir[] = "/Vantrel/VpnClient";

class ConfigTest : public ::testing::Test {
protected:
    // Creates the etc folder and records it as persistentConfigDir in the file registry, which
    // VpnConfig consults once setRegistry is called.
    void SetUp() override {
        testing::testApp();
        ut::UtHoldall::instance().setString(ut::kUtHoldAppTitle, QString("Vantrel VPN Client"));
        ::mkdir(etc_.c_str(), 0755);
        ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", etc_));
        vpncmgr::VpnConfig::setRegistry(&registry_);
    }
    // Clears the registry pointer before registry_ is destroyed, so no later test reaches a dead
    // object.
    void TearDown() override { vpncmgr::VpnConfig::setRegistry(nullptr); }

    std::string userDir() const { return home_.config() + kUserDir; }
    void makeUserDir() {
        ::mkdir(home_.config().c_str(), 0700);
        ::mkdir((home_.config() + "/Vantrel").c_str(), 0700);
        ::mkdir(userDir().c_str(), 0700);
    }
    static std::string userConn(const char* description, const char* server, int port) {
        return std::string("<connection type=\"user\"><description>") + description + "</description><server>" +
               server + "</server><port>" + std::to_string(port) +
               "</port><username>u</username><savePassword>0</savePassword><persistent>0</persistent></connection>";
    }

    testing::TestHome home_;
    // Members are built in declaration order: the application must exist before window_, and root_
    // before etc_ and registry_, which use its path.
    QApplication& app_ = testing::testApp();  // before the window
    utils::testing::TempFolder root_;
    std::string etc_ = root_ / "etc";
    platform::FileRegistry registry_{root_ / "registry"};
    vpncmgr::VpnConfig model_;
    FakeStore store_;
    // Declared after model_ and store_ because it keeps a reference and a pointer to them.
    Config config_{model_, &store_};
    testing::MessageBoxRecorder boxes_;
    QWidget window_;
};

TEST_F(ConfigTest, FirstStartImportsTheOlderFileAndTheFirstSaveWritesUserCfg) {
    makeUserDir();
    // The older file holds "old.example:8443" in its table and one list item. The import splits
    // the first into server and port, and the list item becomes the second connection.
    put(userDir() + "/tvxln.cfg",
        "<config><table><x name='Server'>old.example:8443</x></table>"
        "<list><listitem><x name='Server'>second.example</x></listitem></list></config>");
    config_.readUser(&window_);
    EXPECT_TRUE(boxes_.boxes.empty());
    EXPECT_TRUE(config_.userRead());
    ASSERT_EQ(model_.userConns().size(), 2u);
    EXPECT_EQ(model_.userConns()[0]->server, "old.example");
    EXPECT_EQ(model_.userConns()[0]->port, 8443);
    ASSERT_TRUE(config_.saveUser(&window_));
    const std::string written = read(userDir() + "/user.cfg");
    EXPECT_NE(written.find("<server>old.example</server>"), std::string::npos) << written;
    EXPECT_NE(written.find("<server>second.example</server>"), std::string::npos) << written;
}

TEST_F(ConfigTest, MissingUserFolderIsMadePrivate) {
    // With no user folder at all, the read counts as a missing file: the folder is made at 0700
    // and the list stays empty.
    config_.readUser(&window_);
    EXPECT_TRUE(config_.userRead());
    EXPECT_TRUE(boxes_.boxes.empty());
    struct stat st {};
    ASSERT_EQ(::stat(userDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(model_.userConns().empty());
}

TEST_F(ConfigTest, LaterDuplicatesOfServerAndPortAreDropped) {
    makeUserDir();
    // Five connections: "second" and "third" repeat the server and port of "first" and are
    // dropped, while "other port" differs by port and "other" by server.
    put(userDir() + "/user.cfg", "<config><connections>" + userConn("first", "a.example", 443) +
                                     userConn("other port", "a.example", 444) + userConn("second", "a.example", 443) +
                                     userConn("other", "b.example", 443) + userConn("third", "a.example", 443) +
                                     "</connections></config>");
    config_.readUser(&window_);
    ASSERT_EQ(model_.userConns().size(), 3u);
    EXPECT_EQ(model_.userConns()[0]->description, "first");
    EXPECT_EQ(model_.userConns()[1]->description, "other port");
    EXPECT_EQ(model_.userConns()[2]->description, "other");
}

TEST_F(ConfigTest, MalformedUserFileIsReportedAndNeverOverwritten) {
    makeUserDir();
    // An unterminated document makes the read fail for a reason other than a missing file.
    const std::string damaged = "<config><connections><connection type=\"user\"><server>x";
    put(userDir() + "/user.cfg", damaged);
    config_.readUser(&window_);
    EXPECT_FALSE(config_.userRead());
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].text, "Cannot read user configuration.");
    EXPECT_EQ(boxes_.boxes[0].title, "Vantrel VPN Client");
    EXPECT_EQ(boxes_.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes_.boxes[0].buttons, QMessageBox::Ok);
    EXPECT_EQ(boxes_.boxes[0].parent, &window_);
    EXPECT_FALSE(config_.saveUser(&window_));
    EXPECT_EQ(boxes_.texts().back(), "Cannot save user configuration.");
    EXPECT_EQ(read(userDir() + "/user.cfg"), damaged);
    // The next read tries again.
    config_.readUser(&window_);
    // The failed read is not remembered, so the retry shows a third box after the read box and the
    // save box.
    EXPECT_EQ(boxes_.boxes.size(), 3u);
}

TEST_F(ConfigTest, UnreadableUserFileIsNotTakenForAMissingOne) {
    makeUserDir();
    const std::string kept = "<config><connections>" + userConn("mine", "a.example", 443) + "</connections></config>";
    put(userDir() + "/user.cfg", kept);
    // A folder in place of the file: there, but not readable as a file.
    ::unlink((userDir() + "/user.cfg").c_str());
    ::mkdir((userDir() + "/user.cfg").c_str(), 0700);
    put(userDir() + "/tvxln.cfg", "<config><table><x name='Server'>old.example</x></table></config>");
    config_.readUser(&window_);
    EXPECT_FALSE(config_.userRead());
    EXPECT_EQ(boxes_.texts(), (std::vector<QString>{"Cannot read user configuration."}));
    EXPECT_TRUE(model_.userConns().empty());
}

TEST_F(ConfigTest, UserFileIsReadOncePerRun) {
    makeUserDir();
    put(userDir() + "/user.cfg",
        "<config><connections>" + userConn("one", "a.example", 443) + "</connections></config>");
    config_.readUser(&window_);
    put(userDir() + "/user.cfg", "<config><connections>" + userConn("two", "b.example", 443) +
                                     userConn("three", "c.example", 443) + "</connections></config>");
    // The read flag is already set, so the changed file is not read again.
    config_.readUser(&window_);
    ASSERT_EQ(model_.userConns().size(), 1u);
    EXPECT_EQ(model_.userConns()[0]->description, "one");
}

TEST_F(ConfigTest, PersistentFile) {
    // Missing: read, the folder made, nothing shown; saved through the seam.
    ::rmdir(etc_.c_str());
    int saved = 0;
    // The saver answers false on the first call and true on the second, because ++saved > 1 first
    // holds when saved reaches 2.
    config_.setPersistentSaver([&](vpncmgr::VpnConfig&) { return ++saved > 1; });
    config_.readPersistent(&window_);
    EXPECT_TRUE(config_.persistentRead());
    EXPECT_TRUE(boxes_.boxes.empty());
    struct stat st {};
    EXPECT_EQ(::stat(etc_.c_str(), &st), 0);
    EXPECT_FALSE(config_.savePersistent(&window_));
    EXPECT_EQ(boxes_.texts(), (std::vector<QString>{"Cannot save persistent configuration."}));
    EXPECT_TRUE(config_.savePersistent(&window_));
    EXPECT_EQ(saved, 2);
}

TEST_F(ConfigTest, MalformedPersistentFileIsReportedAndNotSaved) {
    ::chmod(etc_.c_str(), 0700);
    // The folder and the file get private modes, so the read fails on the content and not on
    // access.
    put(etc_ + "/persistent.cfg", "<configuration/>");
    ::chmod((etc_ + "/persistent.cfg").c_str(), 0600);
    bool saverCalled = false;
    config_.setPersistentSaver([&](vpncmgr::VpnConfig&) { return saverCalled = true; });
    config_.readPersistent(&window_);
    EXPECT_FALSE(config_.persistentRead());
    EXPECT_FALSE(config_.savePersistent(&window_));
    EXPECT_FALSE(saverCalled);
    EXPECT_EQ(boxes_.texts(),
              (std::vector<QString>{"Cannot read persistent configuration.", "Cannot save persistent configuration."}));
}

TEST_F(ConfigTest, CertificateStore) {
    struct Case {
        const char* name;
        bool loadOk;
        int error;
        bool read;
    };
    // In the "read" case there is one load and one save. kLoadFailed counts as an empty store. Any
    // other error makes each readStore load again and show a box, and the save then loads a third
    // time and fails without calling save().
    constexpr Case kCases[] = {
        {"read", true, 0, true},
        {"cannot be opened (missing)", false, CertStoreAccess::kLoadFailed, true},
        {"other failure", false, 2, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeStore store;
        store.loadOk = c.loadOk;
        store.error = c.error;
        // EACCES is the reason each box names, in the text "permission denied".
        store.errorNumber = EACCES;
        Config config(model_, &store);
        testing::MessageBoxRecorder boxes;
        config.readStore(&window_);
        config.readStore(&window_);
        EXPECT_EQ(config.storeRead(), c.read);
        EXPECT_EQ(store.loads, c.read ? 1 : 2);
        const bool saved = config.saveStore(&window_);
        // An unread store is tried again at the save.
        EXPECT_EQ(store.loads, c.read ? 1 : 3);
        EXPECT_EQ(saved, c.read);
        EXPECT_EQ(store.saves, c.read ? 1 : 0);
        if (c.read) {
            EXPECT_TRUE(boxes.boxes.empty());
        } else {
            const QString read = storeReadBox(store.path(), "permission denied");
            EXPECT_EQ(boxes.texts(),
                      (std::vector<QString>{read, read, storeSaveBox(store.path(), "permission denied")}));
        }
    }
    // The fixture's store reads fine but cannot save; EIO reaches the box as "system error EIO".
    store_.saveOk = false;
    store_.errorNumber = EIO;
    config_.readStore(&window_);
    EXPECT_FALSE(config_.saveStore(&window_));
    EXPECT_EQ(boxes_.texts(), (std::vector<QString>{storeSaveBox(store_.path(), "system error EIO")}));
}

// A store file over the read limit holds every other server's acceptance:
// the user is told it cannot be read, and no later save replaces it.
TEST_F(ConfigTest, StoreThatCannotBeReadIsNeverWritten) {
    makeUserDir();
    const std::string path = userDir() + "/tvxstore.txt";
    const std::string line = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\t001\tserver:443\n";
    std::string text;
    while (text.size() <= 16 * 1024 * 1024) text += line;
    put(path, text);
    certs::CertStore store(path);
    CertStoreAdapter<certs::CertStore> access(store);
    Config config(model_, &access);
    config.readStore(&window_);
    EXPECT_FALSE(config.storeRead());
    // The question is asked again and its answer kept in memory; the save
    // after the connection must not make the file that one line.
    ASSERT_TRUE(store.put("vpn.example.test:4433", "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00", 1));
    EXPECT_FALSE(config.saveStore(&window_));
    // The file is unchanged byte for byte, although the store holds a new answer in memory.
    EXPECT_EQ(read(path), text);
    EXPECT_EQ(boxes_.texts(), (std::vector<QString>{storeReadBox(path, "the file is too large"),
                                                    storeSaveBox(path, "the file is too large")}));
}

// A store file that could not be read at start and is mended later (here: a
// folder in its place, then the file) is read again at the next save, which
// keeps the file's entries and adds the answers given meanwhile.
TEST_F(ConfigTest, StoreMendedAfterAFailedReadIsSavedAgain) {
    makeUserDir();
    const std::string path = userDir() + "/tvxstore.txt";
    // A folder at the store's path makes the load fail with the reason "it is a folder, not a
    // file".
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    certs::CertStore store(path);
    CertStoreAdapter<certs::CertStore> access(store);
    Config config(model_, &access);
    config.readStore(&window_);
    EXPECT_FALSE(config.storeRead());
    const std::string answer = "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\t001\tvpn.example.test:4433\n";
    ASSERT_TRUE(store.put("vpn.example.test:4433", "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00", 1));
    EXPECT_FALSE(config.saveStore(&window_));

    // The folder is replaced by a file holding one entry; the next saveStore loads it, then writes
    // it back with the answer added after it.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    const std::string kept = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\t010\tkept.example.test:443\n";
    put(path, kept);
    EXPECT_TRUE(config.saveStore(&window_));
    EXPECT_TRUE(config.storeRead());
    EXPECT_EQ(read(path), kept + answer);
    EXPECT_EQ(boxes_.texts(), (std::vector<QString>{storeReadBox(path, "it is a folder, not a file"),
                                                    storeSaveBox(path, "it is a folder, not a file")}));
}

TEST_F(ConfigTest, BoxTextsTranslateInTheContextConfig) {
    QTranslator translator;
    // The German catalogue next to the test binary; Config's texts must be found in the context
    // "Config".
    ASSERT_TRUE(translator.load(QCoreApplication::applicationDirPath() + "/translations/tvxgui.de.qm"));
    QCoreApplication::installTranslator(&translator);
    makeUserDir();
    // An unterminated document fails the read, so the read box is shown, here in German.
    put(userDir() + "/user.cfg", "<config>");
    config_.readUser(&window_);
    EXPECT_EQ(boxes_.texts(), (std::vector<QString>{"Die Benutzerkonfiguration kann nicht gelesen werden."}));
    QCoreApplication::removeTranslator(&translator);
}

TEST_F(ConfigTest, OlderInstallationDefaults) {
    ::mkdir(home_.config().c_str(), 0700);
    ::mkdir((home_.config() + "/Vantrel").c_str(), 0700);
    // The older settings file, in the place where the settings of organisation "Vantrel" and
    // application "VPNClient" are read.
    put(home_.config() + "/Vantrel/VPNClient.conf", "[General]\nenableBaloon=false\npreferredLanguage1=de\n");
    DefaultConfig defaults;
    // Before load() the defaults are true and empty.
    EXPECT_TRUE(defaults.enableBalloon());
    defaults.load();
    EXPECT_FALSE(defaults.enableBalloon());
    EXPECT_EQ(defaults.language(), "de");
    // With no current setting the older one decides; the older file is not written.
    ut::UtHoldall& store = ut::UtHoldall::instance();
    // Switches to the current settings, which have no balloon key, so the older value passed in as
    // the default decides.
    store.setSettings(ut::kSettingsOrganisation, ut::kSettingsApplication);
    EXPECT_FALSE(store.readBool(ut::kKeyEnableBalloonMsg, defaults.enableBalloon()));
    EXPECT_EQ(read(home_.config() + "/Vantrel/VPNClient.conf"),
              "[General]\nenableBaloon=false\npreferredLanguage1=de\n");
}

}  // namespace
}  // namespace vantrel::vpnclient
