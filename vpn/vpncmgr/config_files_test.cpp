/*
 * Tests the files behind VpnConfig inside a temporary root, where the registry's
 * persistentConfigDir names etc/ and XDG_CONFIG_HOME names home/. Each test writes files by hand
 * or through the model, then reads them back and checks values, exact text, file modes, leftover
 * names, error codes and service log lines. Registry pointer, root-only flag and XDG_CONFIG_HOME
 * are process-wide, so SetUp and TearDown set and restore them around every test. Some tests fork
 * children: to run as another user, to save under a file-size limit, or to save concurrently.
 * Tests that need root skip themselves otherwise.
 */
#include "vpncmgr/config_files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/encrypter.h"
#include "vpncmgr/testing/test_service_logs.h"

namespace vantrel::vpncmgr {
namespace {

using testing::TestServiceLogs;

// Used as both user and group id for children that drop root and for chown, so a file or folder
// can belong to someone other than the running user.
constexpr uid_t kNobody = 65534;

// A password as another installation stored it (the default scramble text).
constexpr const char* kStoredByOther = "D3S:2f412a8b282289e661fc6e69bd0d15d006c61aa1a61153e52e935e652263c311";
// The clear text the tests expect kStoredByOther to read back as, showing that another
// installation's scrambled password is accepted.
constexpr const char* kClearByOther = "Tr0ub4dor&3 p\xC3\xA4ssword";

// Reads the whole file as bytes, so text is compared exactly, line breaks included.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Sorted so the result can be compared with a fixed list whatever order the directory returns;
// tests use it to prove a failed or finished save leaves no temporary file behind.
std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `body` in a forked child as nobody; its result is the exit status.
int asNobody(const std::function<int()>& body) {
    // The child returns its result only through _exit, so nothing it changes reaches the parent's
    // model or files except through the disk.
    const pid_t pid = fork();
    if (pid == 0) {
        // Groups are dropped first and the user id last: once the user id is no longer root,
        // setgroups and setgid would fail. Exit code 100 marks a child that could not drop root,
        // so bodies must return other values.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    // -1 when the child ended by a signal or waitpid failed, so a crash never counts as a passing
    // status.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// persistent.cfg under etc/ and the user's files under home/ of a test root.
class ConfigFilesTest : public ::testing::Test {
protected:
    // etc/ is 0755 so a root reader, which refuses folders writable by group or others, accepts
    // it; the previous XDG_CONFIG_HOME is kept for TearDown.
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        ASSERT_EQ(mkdir(etc_.c_str(), 0755), 0);
        ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", etc_));
        VpnConfig::setRegistry(&registry_);
        const char* old = getenv("XDG_CONFIG_HOME");
        if (old) oldXdg_ = old;
        setenv("XDG_CONFIG_HOME", (root_ / "home").c_str(), 1);
    }
    // Both statics outlive the fixture; without resetting them, a test that turns on the root-only
    // flag would make every later test refuse non-root files.
    void TearDown() override {
        VpnConfig::setRegistry(nullptr);
        VpnConfig::setRootOwnedOnly(false);
        if (oldXdg_)
            setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

    // Loads persistent.cfg written as `text` into a fresh model.
    bool loadPersistentText(const std::string& text, VpnConfig& config) {
        // The file is written before loading, so each case sees only its own text.
        put(persistentPath_, text);
        return config.loadPersistent();
    }

    // Declared first because the members below are initialised from it, and members initialise in
    // declaration order.
    utils::testing::TempFolder root_;
    std::string etc_ = root_ / "etc";
    std::string persistentPath_ = etc_ + "/persistent.cfg";
    platform::FileRegistry registry_{root_ / "registry"};
    std::optional<std::string> oldXdg_;
};

// portRead is what comes back: ports 0, -1 and 65536 are all read as 4090, while 1 and 65535
// survive unchanged.
TEST_F(ConfigFilesTest, PersistentRoundTrips) {
    struct Case {
        const char* name;
        std::string server;
        int32_t port;
        std::string username;
        std::string password;
        std::string fingerprint;
        bool active;
        int32_t portRead;
    };
    const Case kCases[] = {
        {"plain", "vpn.example.com", 4090, "alice", "secret", "AB:CD", true, 4090},
        {"markup", "a<b>&c\"d'e", 443, "<user>&", "p&<>\"'w", "&lt;", false, 443},
        {"unicode and blanks", "s\xC3\xBCrv \xE2\x82\xAC", 1, "\xF0\x9F\x98\x80 x\ty", " lead trail ", "", true, 1},
        {"empty", "", 0, "", "", "", false, 4090},
        {"largest", std::string(255, 's'), 65535, std::string(127, 'u'), std::string(255, 'p'), std::string(47, 'F'),
         true, 65535},
        {"negative port", "h", -1, "u", "p", "", false, 4090},
        {"port too big", "h", 65536, "u", "p", "", false, 4090},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        VpnConfig out;
        auto& p = out.persistentConn();
        // The persistent connection has no description in the file, so this value must not come
        // back.
        p.description = "not written for the persistent connection";
        p.server = c.server;
        p.port = c.port;
        p.username = c.username;
        p.password = c.password;
        p.fingerprint = c.fingerprint;
        p.active = c.active;
        ASSERT_TRUE(out.savePersistentConfig()) << out.errorText();
        // Only passwords of four or more bytes are looked for: a shorter one such as "p" could
        // appear by chance in the scrambled text or the markup.
        if (c.password.size() > 3) {
            EXPECT_EQ(contents(persistentPath_).find(c.password), std::string::npos);
        }
        VpnConfig in;
        ASSERT_TRUE(in.loadPersistent()) << in.errorText();
        const auto& r = in.persistentConn();
        EXPECT_EQ(r.description, "");
        EXPECT_EQ(r.server, c.server);
        EXPECT_EQ(r.port, c.portRead);
        EXPECT_EQ(r.username, c.username);
        EXPECT_EQ(r.password, c.password);
        EXPECT_EQ(r.fingerprint, c.fingerprint);
        EXPECT_EQ(r.active, c.active);
        // A file holding only a persistent entry gives a model with no user connections.
        EXPECT_TRUE(in.userConns().empty());
    }
}

// Pins the exact bytes of persistent.cfg: indentation, element order, escaping of "&", and that
// user connections and application settings of the same model are left out.
TEST_F(ConfigFilesTest, PersistentFileAsWritten) {
    VpnConfig config;
    auto& p = config.persistentConn();
    p.server = "gw&1";
    p.port = 8443;
    p.username = "bob";
    p.password = "ab";
    p.fingerprint = "00:11";
    p.active = true;
    config.userConns().push_back(std::make_unique<VpnConfig::UserConn>());
    config.applicationSettings().showStatus = true;
    ASSERT_TRUE(config.savePersistentConfig());
    // The scrambled password differs each time: checked apart.
    std::string text = contents(persistentPath_);
    // 10 is the length of "<password>", so from is the first character of the scrambled value.
    const std::size_t from = text.find("<password>") + 10;
    const std::size_t to = text.find("</password>");
    ASSERT_LT(from, to);
    EXPECT_EQ(Encrypter::instance().decrypt(text.substr(from, to - from)), "ab");
    EXPECT_TRUE(text.substr(from, to - from).starts_with("D3S:"));
    // The scrambled value is replaced by one star so the rest of the file can be compared as a
    // fixed text.
    text.replace(from, to - from, "*");
    // Only the persistent connection.
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<config>\n"
              "  <connections>\n"
              "    <connection type=\"persistent\">\n"
              "      <description></description>\n"
              "      <server>gw&amp;1</server>\n"
              "      <port>8443</port>\n"
              "      <username>bob</username>\n"
              "      <password>*</password>\n"
              "      <fingerprint>00:11</fingerprint>\n"
              "      <active>1</active>\n"
              "    </connection>\n"
              "  </connections>\n"
              "</config>\n");
    struct stat st {};
    ASSERT_EQ(stat(persistentPath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Only a root writer can make the file root's; other runs check just the mode.
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    // The file is replaced through a temporary name; nothing else may be left in the folder.
    EXPECT_EQ(names(etc_), std::vector<std::string>{"persistent.cfg"});
}

// Element names and the type value are matched without regard to case, unknown elements and the
// description are skipped, a later persistent entry replaces an earlier one, and the port keeps
// only its leading digits, so "443x" reads as 443.
TEST_F(ConfigFilesTest, PersistentFileFromAnotherWriter) {
    VpnConfig config;
    ASSERT_TRUE(
        loadPersistentText("<?xml version='1.0'?>\n"
                           "<!-- written by hand -->\n"
                           "<CONFIG><Connections extra='1'>\n"
                           " <connection type='persistent'><server>first</server><active>1</active></connection>\n"
                           " <Connection TYPE='x' type='PerSistent'>\n"
                           "  <SERVER>gw.example.net</SERVER><PORT>443x</PORT><UserName>carol</UserName>\n"
                           "  <Password>" +
                               std::string(kStoredByOther) +
                               "</Password><FingerPrint>AA:BB</FingerPrint><Active>00</Active>\n"
                               "  <description>ignored</description><unknown>z</unknown>\n"
                               "  <username>dave &amp; &lt;eve&gt;</username>\n"
                               " </Connection>\n"
                               "</Connections></CONFIG>\n",
                           config))
        << config.errorText();
    const auto& p = config.persistentConn();
    EXPECT_EQ(p.server, "gw.example.net");  // the last persistent entry wins
    EXPECT_EQ(p.port, 443);
    EXPECT_EQ(p.username, "dave & <eve>");  // a repeated element overwrites
    EXPECT_EQ(p.password, kClearByOther);
    EXPECT_EQ(p.fingerprint, "AA:BB");
    // "00" reads as true: per the next test, active is false only when missing, empty or exactly
    // "0".
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.description, "");
}

// Traced cases: no port element leaves the model's 0; "0", "65536", "abc" and empty read as 4090;
// "443a" reads 443. Active is true for "1", "x", "00" and " 0", false for missing, empty or "0";
// CDATA is read like text.
TEST_F(ConfigFilesTest, PortAndActiveReadings) {
    struct Case {
        const char* name;
        const char* children;
        int32_t port;
        bool active;
    };
    const Case kCases[] = {
        {"no port element", "<active>0</active>", 0, false},
        {"zero", "<port>0</port><active>1</active>", 4090, true},
        {"too big", "<port>65536</port><active>x</active>", 4090, true},
        {"letters", "<port>abc</port><active></active>", 4090, false},
        {"empty", "<port></port><active/>", 4090, false},
        {"trailing letter", "<port>443a</port><active>00</active>", 443, true},
        {"highest", "<port>65535</port><active> 0</active>", 65535, true},
        {"cdata", "<port><![CDATA[22]]></port><active><![CDATA[0]]></active>", 22, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        VpnConfig config;
        ASSERT_TRUE(loadPersistentText(std::string("<config><connections><connection type='persistent'>") + c.children +
                                           "</connection></connections></config>",
                                       config));
        EXPECT_EQ(config.persistentConn().port, c.port);
        EXPECT_EQ(config.persistentConn().active, c.active);
    }
    // A missing port is written as the default.
    VpnConfig config;
    ASSERT_TRUE(config.savePersistentConfig());
    EXPECT_NE(contents(persistentPath_).find("<port>4090</port>"), std::string::npos);
}

// Every failing load must leave the model's earlier values in place and set a code and message
// matching the failure.
TEST_F(ConfigFilesTest, BadFilesKeepTheModel) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        ConfigLoadError code;
        std::string message;
    };
    const std::string path = persistentPath_;
    const Case kCases[] = {
        {"missing", nullptr, kConfigMissing, "File '" + path + "' does not exist."},
        {"not XML", "<config><connections>", kConfigNotParsed, "Configuration '" + path + "' not parsed successfully."},
        {"empty", "", kConfigNotParsed, "Configuration '" + path + "' not parsed successfully."},
        {"wrong root", "<configuration/>", kConfigWrongRoot,
         "Configuration '" + path + "' of the wrong type, root node is not 'config'."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Removed first so the "missing" case is not served by a file from the case before.
        std::filesystem::remove(path);
        if (c.text) put(path, c.text);
        VpnConfig config;
        config.persistentConn().server = "kept";
        EXPECT_FALSE(config.loadPersistent());
        EXPECT_EQ(config.errorCode(), c.code);
        EXPECT_EQ(config.errorText(), c.message);
        EXPECT_EQ(config.persistentConn().server, "kept");
    }
}

// Neither the external entity, which names a real file, nor the internal one ends up in the model:
// both read as empty, so the file's content never reaches the server field.
TEST_F(ConfigFilesTest, EntitiesAreNeverExpanded) {
    const std::string secret = root_ / "secret";
    put(secret, "SECRET");
    VpnConfig config;
    ASSERT_TRUE(
        loadPersistentText("<?xml version='1.0'?>\n"
                           "<!DOCTYPE config [<!ENTITY x SYSTEM 'file://" +
                               secret +
                               "'>"
                               "<!ENTITY y 'inner'>]>\n"
                               "<config><connections><connection type='persistent'>"
                               "<server>&x;</server><username>&y;</username></connection></connections></config>",
                           config));
    EXPECT_EQ(config.persistentConn().server, "");
    EXPECT_EQ(config.persistentConn().username, "");
}

// 100 euro signs make 300 bytes; the 255-byte limit falls exactly after 85 whole characters. The
// username is cut from 200 to 127 bytes and the decrypted password from 300 to 255.
TEST_F(ConfigFilesTest, OverlongValuesAreCut) {
    VpnConfig config;
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    std::string server;
    for (int i = 0; i < 100; ++i) server += euro;  // 300 bytes
    ASSERT_TRUE(loadPersistentText("<config><connections><connection type='persistent'><server>" + server +
                                       "</server><username>" + std::string(200, 'u') + "</username><password>" +
                                       Encrypter::instance().encrypt(std::string(300, 'p')) +
                                       "</password></connection></connections></config>",
                                   config));
    EXPECT_EQ(config.persistentConn().server, server.substr(0, 255));  // 85 whole characters
    EXPECT_EQ(config.persistentConn().username, std::string(127, 'u'));
    EXPECT_EQ(config.persistentConn().password, std::string(255, 'p'));
}

// Each failure must report kConfigPersistentNotSaved and leave what was on disk as it was.
TEST_F(ConfigFilesTest, PersistentSaveFailsClosed) {
    // A folder that does not exist.
    {
        VpnConfig config;
        ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", root_ / "none"));
        EXPECT_FALSE(config.savePersistentConfig());
        EXPECT_EQ(config.errorCode(), kConfigPersistentNotSaved);
        EXPECT_EQ(config.errorText(),
                  "Cannot save persistent configuration into the file '" + (root_ / "none") + "/persistent.cfg'.");
        // Puts the registry back so the cases below use etc/ again.
        ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", etc_));
    }
    // A link planted at the file's place.
    const std::string victim = root_ / "victim";
    put(victim, "victim");
    // A symbolic link at persistent.cfg must make the save fail and leave the linked file
    // untouched.
    ASSERT_EQ(symlink(victim.c_str(), persistentPath_.c_str()), 0);
    {
        VpnConfig config;
        EXPECT_FALSE(config.savePersistentConfig());
        EXPECT_EQ(config.errorCode(), kConfigPersistentNotSaved);
        EXPECT_EQ(contents(victim), "victim");
    }
    ASSERT_EQ(unlink(persistentPath_.c_str()), 0);
    // A writer that cannot make the file root's: nothing is saved.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    put(persistentPath_, "old");
    // Folder and file belong to the child's user, so it could write them; the save must still fail
    // because the file cannot be given to root, keeping "old" and leaving no temporary file.
    ASSERT_EQ(chown(etc_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(persistentPath_.c_str(), kNobody, kNobody), 0);
    const int status = asNobody([] {
        VpnConfig config;
        config.persistentConn().server = "new";
        if (config.savePersistentConfig()) return 1;
        return config.errorCode() == kConfigPersistentNotSaved ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contents(persistentPath_), "old");
    EXPECT_EQ(names(etc_), std::vector<std::string>{"persistent.cfg"});
}

// As root, loadPersistent refuses a folder writable by group (0775) even though the flag was never
// set, and restores the flag to false afterwards. With the flag on, 0755 is accepted, 0777
// refused, and a file owned by another user refused.
TEST_F(ConfigFilesTest, RootReaderRefusesUntrustedFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    VpnConfig writer;
    writer.persistentConn().server = "trusted";
    ASSERT_TRUE(writer.savePersistentConfig());
    // Root reads only root's files, asked to or not.
    ASSERT_EQ(chmod(etc_.c_str(), 0775), 0);
    {
        VpnConfig config;
        EXPECT_FALSE(config.loadPersistent());
        EXPECT_EQ(config.errorCode(), kConfigMissing);
        EXPECT_FALSE(VpnConfig::rootOwnedOnly());
    }
    ASSERT_EQ(chmod(etc_.c_str(), 0755), 0);
    VpnConfig::setRootOwnedOnly(true);
    {
        VpnConfig config;
        ASSERT_TRUE(config.loadPersistent());
        EXPECT_EQ(config.persistentConn().server, "trusted");
    }
    ASSERT_EQ(chmod(etc_.c_str(), 0777), 0);
    {
        VpnConfig config;
        EXPECT_FALSE(config.loadPersistent());
        EXPECT_EQ(config.errorCode(), kConfigMissing);
    }
    ASSERT_EQ(chmod(etc_.c_str(), 0755), 0);
    ASSERT_EQ(chown(persistentPath_.c_str(), kNobody, 0), 0);
    VpnConfig config;
    EXPECT_FALSE(config.loadPersistent());
}

// Starts each search one byte after the last match, so overlapping occurrences are counted too.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// `echo /etc/vantrel/vpnclient > .../persistentConfigDir` ends the value with
// a line break; the folder is the one without it.
TEST_F(ConfigFilesTest, RegistryValueWrittenByEchoNamesTheFolder) {
    // The value is written straight to the registry's backing file, trailing break included;
    // persistentPath must name etc/ without it, and the file there must load.
    for (const char* lineBreak : {"\n", "\r\n"}) {
        put(root_ / "registry/SOFTWARE/Vantrel/tvxgui/persistentConfigDir", etc_ + lineBreak);
        EXPECT_EQ(VpnConfig::persistentPath(), persistentPath_);
        VpnConfig config;
        ASSERT_TRUE(
            loadPersistentText("<config><connections><connection type='persistent'><server>vpn.example.com"
                               "</server><active>1</active></connection></connections></config>",
                               config));
        EXPECT_TRUE(config.persistentConn().active);
    }
}

// The service says once, not at every reload, why the persistent connection
// cannot come up, and warns about a file others may read.
TEST_F(ConfigFilesTest, ServiceLogsWhatIsWrongWithPersistentFileOnce) {
    // Runs as root so the files are root's and pass the root-only check; the flag is set below so
    // loadPersistent takes the logging path.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string file =
        "<config><connections><connection type='persistent'><server>s</server>"
        "</connection></connections></config>";
    // make prepares the faulty state, log names the log file, and line is the text that must
    // appear exactly once there.
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* log;
        std::string line;
    };
    const std::string none = root_ / "none";
    // With "\n\n" one break remains in the folder name, so the folder does not exist and printable
    // shows that break as the two characters backslash and n.
    const Case cases[] = {
        {"folder missing",
         [&] { ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", none)); },
         "error.log",
         "VpnConfig: Persistent configuration folder '" + none +
             "' (registry value persistentConfigDir) does not exist; the persistent connection cannot be used."},
        {"folder with a line break",
         [&] { ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", etc_ + "\n\n")); },
         "error.log", "VpnConfig: Persistent configuration folder '" + etc_ + "\\n' (registry value"},
        {"file missing", [] {}, "debug.log",
         "VpnConfig: Persistent configuration '" + persistentPath_ + "' does not exist."},
        {"file others may read",
         [&] {
             put(persistentPath_, file);
             ASSERT_EQ(chmod(persistentPath_.c_str(), 0644), 0);
         },
         "error.log",
         "VpnConfig: Persistent configuration '" + persistentPath_ +
             "' is readable by group or others (mode 0644); it holds the connection's scrambled password: make it "
             "0600."},
    };
    VpnConfig::setRootOwnedOnly(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServiceLogs logs;
        ASSERT_TRUE(logs.open());
        c.make();
        // Three fresh models load in turn; the last finding is kept process-wide, not per model,
        // so only the first load logs.
        for (int reload = 0; reload < 3; ++reload) {
            VpnConfig config;
            config.loadPersistent();
        }
        const std::string text = logs.read(c.log);
        EXPECT_EQ(count(text, c.line), 1u) << text;
        // Resets file and registry for the next case. The remembered finding is not reset, but
        // each case's finding differs from the one before, so each still logs once.
        std::filesystem::remove(persistentPath_);
        ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", etc_));
    }
    // A private file of root's is read without a word, and the first finding
    // after it is said again.
    TestServiceLogs logs;
    ASSERT_TRUE(logs.open());
    put(persistentPath_, file);
    ASSERT_EQ(chmod(persistentPath_.c_str(), 0600), 0);
    VpnConfig config;
    ASSERT_TRUE(config.loadPersistent());
    ASSERT_EQ(chmod(persistentPath_.c_str(), 0644), 0);
    ASSERT_TRUE(config.loadPersistent());
    EXPECT_EQ(count(logs.read("error.log"), "is readable by group or others"), 1u);
}

// A folder the service refuses is the one reason it logs: nothing about the
// file in it, which it never looked at, and the error text says the same.
TEST_F(ConfigFilesTest, ARefusedFolderIsTheOnlyReasonLogged) {
    // A 0777 folder is refused whether or not a file is in it; the refusal is both the error text
    // and the single error line, and the file checks that follow a read are skipped, so neither
    // "does not exist" nor "cannot be read" appears.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(chmod(etc_.c_str(), 0777), 0);
    const std::string refusal =
        "Persistent configuration '" + persistentPath_ + "' ignored: its folder is writable by group or others.";
    VpnConfig::setRootOwnedOnly(true);
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "file there" : "no file");
        if (present) {
            put(persistentPath_, "<config><connections/></config>");
            ASSERT_EQ(chmod(persistentPath_.c_str(), 0600), 0);
        }
        TestServiceLogs logs;
        ASSERT_TRUE(logs.open());
        VpnConfig config;
        EXPECT_FALSE(config.loadPersistent());
        EXPECT_EQ(config.errorText(), refusal);
        const std::string errors = logs.read("error.log");
        EXPECT_EQ(count(errors, "VpnConfig: " + refusal), 1u) << errors;
        const std::string all = errors + logs.read("debug.log");
        EXPECT_EQ(all.find("does not exist"), std::string::npos) << all;
        EXPECT_EQ(all.find("cannot be read"), std::string::npos) << all;
    }
}

// Each connection lives in its own heap object, so the returned reference stays valid while later
// calls grow the list.
VpnConfig::UserConn& addUser(VpnConfig& config, const std::string& description, const std::string& server, int32_t port,
                             const std::string& username, const std::string& password, bool savePassword,
                             bool persistent) {
    VpnConfig::UserConn& u = *config.addUserConn();
    u.description = description;
    u.server = server;
    u.port = port;
    u.username = username;
    u.password = password;
    u.savePassword = savePassword;
    u.persistent = persistent;
    return u;
}

// Two entries share server "b.example" with ports 4090 and 443; they stay separate because
// connections are told apart by server and port together.
TEST_F(ConfigFilesTest, UserRoundTripKeepsOrderAndSettings) {
    ASSERT_TRUE(makeUserDir());
    VpnConfig out;
    addUser(out, "home <&>", "b.example", 4090, "u1", "pw1", true, false);
    addUser(out, "", "", 0, "", "not saved", false, true);
    addUser(out, std::string(255, 'd'), "a.example", 65535, std::string(127, 'n'), std::string(255, '&'), true, true);
    addUser(out, "\xE4\xB8\xAD\xE6\x96\x87", "b.example", 443, "q\"'", "", true, false);
    out.applicationSettings().showStatus = true;
    out.applicationSettings().language = "de<";
    ASSERT_TRUE(out.saveUserConfig()) << out.errorText();
    const std::string text = contents(userConfigPath());
    EXPECT_EQ(text.find("pw1"), std::string::npos);
    // The second entry has savePassword false, so its password is not written at all.
    EXPECT_EQ(text.find("not saved"), std::string::npos);

    VpnConfig in;
    ASSERT_TRUE(in.readUserConfig()) << in.errorText();
    ASSERT_EQ(in.userConns().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& a = *out.userConns()[i];
        const auto& b = *in.userConns()[i];
        EXPECT_EQ(b.description, a.description);
        EXPECT_EQ(b.server, a.server);
        // Port 0 is written and read back as 4090.
        EXPECT_EQ(b.port, a.port == 0 ? 4090 : a.port);
        EXPECT_EQ(b.username, a.username);
        EXPECT_EQ(b.password, a.savePassword ? a.password : "");
        EXPECT_EQ(b.savePassword, a.savePassword);
        EXPECT_EQ(b.persistent, a.persistent);
    }
    EXPECT_TRUE(in.applicationSettings().showStatus);
    EXPECT_EQ(in.applicationSettings().language, "de<");
    EXPECT_EQ(in.findUserConn("b.example", 443), in.userConns()[3].get());
    EXPECT_EQ(in.findUserConn("b.example", 4090), in.userConns()[0].get());
    // The server is compared exactly, so a different letter case finds nothing.
    EXPECT_EQ(in.findUserConn("B.example", 443), nullptr);

    struct stat st {};
    ASSERT_EQ(stat(userConfigPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string folder;
    ASSERT_TRUE(userDir(folder));
    EXPECT_EQ(folder, root_ / "home/Vantrel/VpnClient");
    // makeUserDir made every missing level from home/ down, each 0700.
    for (const std::string& f : {root_ / "home", root_ / "home/Vantrel", folder}) {
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
    }
}

TEST_F(ConfigFilesTest, ControlCharactersDoNotSpoilTheFile) {
    ASSERT_TRUE(makeUserDir());
    VpnConfig out;
    // The literal is split so each hex escape ends before the next letter; "\x01b" in one piece
    // would be a single escape. The length 10 counts exactly the bytes listed.
    std::string description(
        "a\x01"
        "b\x1F"
        "c\n\r\td\xFF",
        10);
    // Appended as a character because a NUL inside a literal would end the string.
    description += '\0';
    description += "e\xC3";  // a character cut short
    addUser(out, description, "s", 1, "u", "", false, false);
    ASSERT_TRUE(out.saveUserConfig());
    VpnConfig in;
    ASSERT_TRUE(in.readUserConfig()) << in.errorText();
    ASSERT_EQ(in.userConns().size(), 1u);
    // Control characters other than line breaks and tab, the byte 0xFF, the NUL and the cut-short
    // character are dropped; newline, carriage return and tab survive.
    EXPECT_EQ(in.userConns()[0]->description, "abc\n\r\tde");
}

// Another writer's user.cfg: root and element names in any case, an entry without a type counts as
// a user entry, a "Persistent" typed one fills the persistent connection, and a second empty
// connections element changes nothing.
TEST_F(ConfigFilesTest, UserFileFromAnotherWriter) {
    ASSERT_TRUE(makeUserDir());
    put(userConfigPath(),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Config>\n"
        "  <connections>\n"
        "    <connection type=\"user\"><description>Office</description><server>o.example</server>"
        "<port>8443</port><username>al</username><password>" +
            std::string(kStoredByOther) +
            "</password>"
            "<savePassword>1</savePassword><persistent>0</persistent></connection>\n"
            "    <CONNECTION><server>n.example</server><savepassword></savepassword></CONNECTION>\n"
            "    <connection type=\"Persistent\"><server>machine</server></connection>\n"
            "  </connections>\n"
            "  <connections/>\n"
            "  <Application><ShowStatus>1</ShowStatus><Language>fr</Language></Application>\n"
            "</Config>\n");
    VpnConfig config;
    addUser(config, "old", "old", 1, "", "", false, false);
    ASSERT_TRUE(config.readUserConfig()) << config.errorText();
    ASSERT_EQ(config.userConns().size(), 2u);
    const auto& a = *config.userConns()[0];
    EXPECT_EQ(a.description, "Office");
    EXPECT_EQ(a.server, "o.example");
    EXPECT_EQ(a.port, 8443);
    EXPECT_EQ(a.username, "al");
    EXPECT_EQ(a.password, kClearByOther);
    EXPECT_TRUE(a.savePassword);
    EXPECT_FALSE(a.persistent);
    const auto& b = *config.userConns()[1];
    EXPECT_EQ(b.server, "n.example");
    // No port element leaves port 0, and an empty savepassword reads as false.
    EXPECT_EQ(b.port, 0);
    EXPECT_FALSE(b.savePassword);
    EXPECT_EQ(config.persistentConn().server, "machine");
    EXPECT_TRUE(config.applicationSettings().showStatus);
    EXPECT_EQ(config.applicationSettings().language, "fr");

    // A file without user entries leaves the list as it was.
    put(userConfigPath(), "<config><connections></connections></config>");
    ASSERT_TRUE(config.readUserConfig());
    EXPECT_EQ(config.userConns().size(), 2u);
}

// The older format keeps fields as elements with a name attribute matched without regard to case;
// table and listitem entries are read in file order, and other elements are skipped. Server text
// "host:port" is split by serverPart and portPart, AutoConnect becomes persistent.
TEST_F(ConfigFilesTest, OldFileImport) {
    ASSERT_TRUE(makeUserDir());
    put(oldConfigPath(),
        "<config>\n"
        " <table><a name='Description'>first</a><b name='SERVER'>h1:8443</b>"
        "<c name='username'>u1</c><d name='Password'>" +
            std::string(kStoredByOther) +
            "</d><e name='SavePassword'>1</e>"
            "<f name='AutoConnect'>1</f><g name='Other'>x</g><h>no name</h></table>\n"
            " <list>\n"
            "  <listitem><x name='Server'>h2:</x></listitem>\n"
            "  <ListItem><x name='Server'>h3:99999</x><y name='AutoConnect'>0</y></ListItem>\n"
            "  <other><x name='Server'>skipped</x></other>\n"
            " </list>\n"
            " <table><x name='Server'>h4</x></table>\n"
            "</config>\n");
    VpnConfig config;
    // The import replaces this entry rather than adding to it, and leaves the persistent
    // connection alone.
    addUser(config, "", "replaced", 1, "", "", false, false);
    config.persistentConn().server = "untouched";
    ASSERT_TRUE(config.importOldConfig()) << config.errorText();
    ASSERT_EQ(config.userConns().size(), 4u);
    const auto& first = *config.userConns()[0];
    EXPECT_EQ(first.description, "first");
    EXPECT_EQ(first.server, "h1");
    EXPECT_EQ(first.port, 8443);
    EXPECT_EQ(first.username, "u1");
    EXPECT_EQ(first.password, kClearByOther);
    EXPECT_TRUE(first.savePassword);
    EXPECT_TRUE(first.persistent);
    EXPECT_EQ(config.userConns()[1]->server, "h2");
    EXPECT_EQ(config.userConns()[1]->port, 4090);
    EXPECT_EQ(config.userConns()[2]->server, "h3");
    EXPECT_EQ(config.userConns()[2]->port, 4090);
    EXPECT_FALSE(config.userConns()[2]->persistent);
    EXPECT_EQ(config.userConns()[3]->server, "h4");
    EXPECT_EQ(config.userConns()[3]->port, 4090);
    EXPECT_EQ(config.persistentConn().server, "untouched");
}

// "a:1:2" gives port 1 because the port text "1:2" keeps only its leading digits; "host:99999" and
// an empty port give 4090.
TEST_F(ConfigFilesTest, ServerAndPortParts) {
    struct Case {
        const char* in;
        const char* server;
        int32_t port;
    };
    const Case kCases[] = {{"host:8443", "host", 8443},
                           {"host:", "host", 4090},
                           {"host:99999", "host", 4090},
                           {"host", "host", 4090},
                           {"a:1:2", "a", 1},
                           {":5", "", 5},
                           {"", "", 4090}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(serverPart(c.in), c.server);
        EXPECT_EQ(portPart(c.in), c.port);
    }
}

TEST_F(ConfigFilesTest, OldFileImportedOnceOnly) {
    // No folder yet: the first run makes it and imports.
    put(root_ / "tvxln.cfg", "");
    ASSERT_TRUE(std::filesystem::create_directories(root_ / "home/Vantrel/VpnClient"));
    const std::string old =
        "<config><table><x name='Server'>h1:1</x></table>"
        "<list><listitem><x name='Server'>h2:2</x></listitem></list></config>";
    put(oldConfigPath(), old);
    {
        VpnConfig config;
        // user.cfg is missing, so the older file's two entries are imported.
        ASSERT_TRUE(readOrImportUserConfig(config));
        ASSERT_EQ(config.userConns().size(), 2u);
        // Importing again replaces, never adds.
        ASSERT_TRUE(config.importOldConfig());
        ASSERT_EQ(config.userConns().size(), 2u);
        addUser(config, "", "h3", 3, "", "", false, false);
        // The save writes the imported entries plus h3 to user.cfg, so later runs no longer
        // import.
        ASSERT_TRUE(config.saveUserConfig());
    }
    // Later runs read user.cfg, whatever the older file says now.
    put(oldConfigPath(), "<config><table><x name='Server'>changed:9</x></table></config>");
    for (int run = 0; run < 2; ++run) {
        VpnConfig config;
        ASSERT_TRUE(readOrImportUserConfig(config));
        ASSERT_EQ(config.userConns().size(), 3u);
        EXPECT_EQ(config.userConns()[0]->server, "h1");
        EXPECT_EQ(config.userConns()[2]->server, "h3");
        ASSERT_TRUE(config.saveUserConfig());
    }
    // Reading and saving never change the older file.
    EXPECT_EQ(contents(oldConfigPath()), "<config><table><x name='Server'>changed:9</x></table></config>");
    // A broken user.cfg is not replaced by the import.
    put(userConfigPath(), "<config>");
    VpnConfig config;
    EXPECT_FALSE(readOrImportUserConfig(config));
    EXPECT_EQ(config.errorCode(), kConfigNotParsed);
    EXPECT_TRUE(config.userConns().empty());
}

// With no file at all, the read succeeds with an empty list and leaves the user's folder made,
// 0700.
TEST_F(ConfigFilesTest, FirstRunWithoutAnyFile) {
    VpnConfig config;
    EXPECT_TRUE(readOrImportUserConfig(config));
    EXPECT_TRUE(config.userConns().empty());
    struct stat st {};
    ASSERT_EQ(stat((root_ / "home/Vantrel/VpnClient").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// user.cfg freshly read: server -> (user name, password) of each entry,
// and the settings' language.
std::map<std::string, std::pair<std::string, std::string>> savedUsers(std::string* language = nullptr) {
    // Keyed by server, so only callers whose servers differ get every entry; a later entry of the
    // same server would overwrite an earlier one.
    VpnConfig file;
    EXPECT_TRUE(file.readUserConfig()) << file.errorText();
    std::map<std::string, std::pair<std::string, std::string>> users;
    for (const auto& conn : file.userConns()) users[conn->server] = {conn->username, conn->password};
    if (language) *language = file.applicationSettings().language;
    return users;
}

// Two copies of the program with one home (one home on two machines), each
// reading user.cfg at its start and saving after its connects: neither
// loses what the other saved, passwords included. A connection both
// changed is the later save's.
TEST_F(ConfigFilesTest, TwoCopiesWithOneHomeKeepEachOthersConnections) {
    // Trace: one saves [a,b]; two, whose last read saw only a, adds c and finds [a,b] on file; a
    // is unchanged against its read, so the file's a stays, c is appended, giving [a,b,c]. Two
    // changed the language, so "de" is saved.
    ASSERT_TRUE(makeUserDir());
    {
        VpnConfig first;
        addUser(first, "", "a.example", 4090, "al", "a-pw", true, false);
        ASSERT_TRUE(first.saveUserConfig());
    }
    VpnConfig one;
    VpnConfig two;
    ASSERT_TRUE(one.readUserConfig());
    ASSERT_TRUE(two.readUserConfig());

    addUser(one, "", "b.example", 4090, "bo", "b-pw", true, false);
    ASSERT_TRUE(one.saveUserConfig()) << one.errorText();
    addUser(two, "", "c.example", 443, "cy", "c-pw", true, true);
    two.applicationSettings().language = "de";
    ASSERT_TRUE(two.saveUserConfig()) << two.errorText();
    std::string language;
    using Users = std::map<std::string, std::pair<std::string, std::string>>;
    EXPECT_EQ(savedUsers(&language),
              (Users{{"a.example", {"al", "a-pw"}}, {"b.example", {"bo", "b-pw"}}, {"c.example", {"cy", "c-pw"}}}));
    EXPECT_EQ(language, "de");
    // The saver's model holds what it wrote, in the file's order.
    ASSERT_EQ(two.userConns().size(), 3u);
    EXPECT_EQ(two.userConns()[1]->server, "b.example");
    EXPECT_EQ(two.userConns()[2]->server, "c.example");

    // One changes a's password; the other connects to a server it had
    // saved, unchanged: a keeps the new password, the language stays.
    one.findUserConn("a.example", 4090)->password = "a-new";
    // One's a now differs from what one last wrote, so it replaces the file's a. One's settings
    // are unchanged since its own save, so the file's "de" is kept; two then finds a unchanged
    // against its base and keeps the file's new password.
    ASSERT_TRUE(one.saveUserConfig());
    ASSERT_TRUE(two.saveUserConfig());
    EXPECT_EQ(savedUsers(&language)["a.example"], (std::pair<std::string, std::string>{"al", "a-new"}));
    EXPECT_EQ(language, "de");

    // Both change b: the later save's.
    one.findUserConn("b.example", 4090)->password = "b-one";
    // Both differ from their base, so each save replaces b; the later save's value stays.
    two.findUserConn("b.example", 4090)->password = "b-two";
    ASSERT_TRUE(one.saveUserConfig());
    ASSERT_TRUE(two.saveUserConfig());
    EXPECT_EQ(savedUsers()["b.example"].second, "b-two");
    EXPECT_EQ(savedUsers().size(), 3u);

    // A file removed meanwhile gets the model's connections back, as whole
    // writes gave them; the objects the model holds stay the same.
    const VpnConfig::UserConn* kept = one.findUserConn("c.example", 443);
    // With the file gone, every model connection is missing from it and goes back in;
    // saveUserConfig reuses the model's existing objects, so the pointer held before stays valid.
    ASSERT_EQ(unlink(userConfigPath().c_str()), 0);
    ASSERT_TRUE(one.saveUserConfig());
    EXPECT_EQ(savedUsers().size(), 3u);
    EXPECT_EQ(one.findUserConn("c.example", 443), kept);
}

// Copies saving at the same moment: each waits for the writers' lock, so
// every one's connection is in the file afterwards.
TEST_F(ConfigFilesTest, CopiesSavingAtOnceKeepEveryConnection) {
    ASSERT_TRUE(makeUserDir());
    {
        VpnConfig first;
        addUser(first, "", "base.example", 4090, "u", "p", true, false);
        ASSERT_TRUE(first.saveUserConfig());
    }
    constexpr int kCopies = 8;
    // A pipe as a start barrier: each child blocks in read until every write end is closed, then
    // read returns 0 and all save together.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kCopies; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // The child closes its inherited write end; while any copy stays open, read would
            // never see end of file.
            close(go[1]);
            VpnConfig copy;
            // Each child reads the file before the barrier, so all share the same base and each
            // adds one server the others do not know.
            if (!copy.readUserConfig()) _exit(2);
            addUser(copy, "", "s" + std::to_string(i) + ".example", 4090, "u", "pw" + std::to_string(i), true, false);
            char byte = 0;
            if (read(go[0], &byte, 1) != 0) _exit(3);  // all start when the pipe closes
            _exit(copy.saveUserConfig() ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Closing the parent's write end is what releases all children at once.
    close(go[0]);
    close(go[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const auto users = savedUsers();
    // The writers' lock serialises the saves; each merges the file as it then is, so the base
    // entry and all eight added ones survive.
    EXPECT_EQ(users.size(), kCopies + 1u);
    for (int i = 0; i < kCopies; ++i) {
        EXPECT_EQ(users.count("s" + std::to_string(i) + ".example"), 1u) << i;
    }
}

// A save waits for another writer's lock and gives up after its wait,
// leaving the file; a file that cannot be read as a configuration is not
// written over.
TEST_F(ConfigFilesTest, AUserSaveHonoursTheLockAndSparesADamagedFile) {
    ASSERT_TRUE(makeUserDir());
    VpnConfig config;
    addUser(config, "", "a.example", 4090, "u", "p", true, false);
    ASSERT_TRUE(config.saveUserConfig());
    const std::string before = contents(userConfigPath());

    // The lock file exists because the earlier save made it; holding an exclusive flock on it
    // stands in for another writer.
    const int held = open((userConfigPath() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // A 50 ms wait, so the blocked save gives up quickly instead of waiting for the lock.
    config.setUserLockWait(std::chrono::milliseconds(50));
    addUser(config, "", "b.example", 4090, "u", "p", true, false);
    EXPECT_FALSE(config.saveUserConfig());
    EXPECT_EQ(config.errorCode(), kConfigUserNotSaved);
    EXPECT_EQ(contents(userConfigPath()), before);
    close(held);
    // With the lock released, the same save succeeds and b is added.
    ASSERT_TRUE(config.saveUserConfig());
    EXPECT_EQ(savedUsers().size(), 2u);

    // Unparsed text, a wrong root and plain text must each make the save fail and stay on disk
    // unchanged, even though the model holds a changed password.
    for (const std::string damaged : {"<config>", "<other/>", "not xml"}) {
        SCOPED_TRACE(damaged);
        put(userConfigPath(), damaged);
        config.findUserConn("a.example", 4090)->password = "changed " + damaged;
        EXPECT_FALSE(config.saveUserConfig());
        EXPECT_EQ(config.errorCode(), kConfigUserNotSaved);
        EXPECT_EQ(contents(userConfigPath()), damaged);
    }
}

TEST_F(ConfigFilesTest, InterruptedUserSavesKeepTheOldFile) {
    ASSERT_TRUE(makeUserDir());
    VpnConfig config;
    addUser(config, std::string(200, 'd'), "s", 1, "u", "p", true, false);
    ASSERT_TRUE(config.saveUserConfig());
    const std::string before = contents(userConfigPath());
    for (int i = 0; i < 50; ++i)
        addUser(config, std::string(200, 'e'), "t" + std::to_string(i), 2, "u", "p", true, false);
    std::string folder;
    userDir(folder);

    // The disk fills up half way through the write.
    const pid_t pid = fork();
    if (pid == 0) {
        // Ignoring SIGXFSZ makes a write over the limit fail with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        // Limits files to 4096 bytes; fifty entries of 200-byte descriptions need far more, so the
        // new file's write fails part way.
        const struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        if (config.saveUserConfig()) _exit(1);
        _exit(config.errorCode() == kConfigUserNotSaved ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(contents(userConfigPath()), before);
    // The temporary file of the failed write is gone; only the file and its lock remain.
    EXPECT_EQ(names(folder), (std::vector<std::string>{"user.cfg", "user.cfg.lock"}));

    // A folder the user may not write.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
        EXPECT_FALSE(config.saveUserConfig());
        EXPECT_EQ(config.errorCode(), kConfigUserNotSaved);
        EXPECT_EQ(config.errorText(), "Cannot save user configuration into the file '" + userConfigPath() + "'.");
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    } else {
        // Root may write any folder, so the folder is given to another user and made 0500, with
        // every parent opened to 0755 so that user can reach it, yet cannot write there.
        ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(userConfigPath().c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
        ASSERT_EQ(chmod((root_ / "home/Vantrel").c_str(), 0755), 0);
        ASSERT_EQ(chmod((root_ / "home").c_str(), 0755), 0);
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        EXPECT_EQ(asNobody([&] {
                      if (config.saveUserConfig()) return 1;
                      return config.errorCode() == kConfigUserNotSaved ? 0 : 2;
                  }),
                  0);
    }
    // Neither unwritable-folder case changes the file or leaves a temporary one.
    EXPECT_EQ(contents(userConfigPath()), before);
    EXPECT_EQ(names(folder), (std::vector<std::string>{"user.cfg", "user.cfg.lock"}));
}

TEST_F(ConfigFilesTest, LinksAreNeitherFollowedNorReplaced) {
    ASSERT_TRUE(makeUserDir());
    const std::string victim = root_ / "victim";
    put(victim, "victim");
    std::string folder;
    userDir(folder);
    // Links at the first temporary names are stepped over...
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(symlink(victim.c_str(),
                          (folder + "/.user.cfg." + std::to_string(getpid()) + "." + std::to_string(k)).c_str()),
                  0);
    VpnConfig config;
    addUser(config, "", "s", 1, "", "", false, false);
    ASSERT_TRUE(config.saveUserConfig());
    EXPECT_EQ(contents(victim), "victim");
    // ...and one at the file's own place refuses the save.
    ASSERT_EQ(unlink(userConfigPath().c_str()), 0);
    // A link at user.cfg itself makes the save fail with kConfigUserNotSaved, and the linked file
    // keeps its text.
    ASSERT_EQ(symlink(victim.c_str(), userConfigPath().c_str()), 0);
    EXPECT_FALSE(config.saveUserConfig());
    EXPECT_EQ(config.errorCode(), kConfigUserNotSaved);
    EXPECT_EQ(contents(victim), "victim");
}

TEST_F(ConfigFilesTest, PasswordsAreNeverWrittenInTheClear) {
    ASSERT_TRUE(makeUserDir());
    VpnConfig config;
    addUser(config, "", "s1", 1, "u", "first-clear-password", true, false);
    // Saved with savePassword false, so only an empty element is written for this password.
    addUser(config, "", "s2", 2, "u", "second-clear-password", false, false);
    config.persistentConn().password = "machine-clear-password";
    ASSERT_TRUE(config.saveUserConfig());
    ASSERT_TRUE(config.savePersistentConfig());
    const std::string user = contents(userConfigPath());
    // The first password is scrambled and the second not written, so neither clear text appears;
    // the persistent file is checked the same way.
    EXPECT_EQ(user.find("clear-password"), std::string::npos);
    EXPECT_EQ(contents(persistentPath_).find("clear-password"), std::string::npos);
    // The one not to be saved is an empty element.
    EXPECT_NE(user.find("<password></password>"), std::string::npos);
    VpnConfig in;
    ASSERT_TRUE(in.readUserConfig());
    ASSERT_TRUE(in.loadPersistent());
    // Scrambled passwords read back as the clear text, and the unsaved one reads back empty.
    EXPECT_EQ(in.userConns()[0]->password, "first-clear-password");
    EXPECT_EQ(in.userConns()[1]->password, "");
    EXPECT_EQ(in.persistentConn().password, "machine-clear-password");
}

}  // namespace
}  // namespace vantrel::vpncmgr
