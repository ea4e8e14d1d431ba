/*
 * Tests the static port helpers, connection equality and the empty model directly, then drives
 * configDir, persistentPath and readPersistentText against a file registry and folders under a
 * temporary root. The PersistentFolder fixture points VpnConfig's static registry at its own
 * FileRegistry in SetUp, and in TearDown resets it and the root-owned-only switch, so that no test
 * leaves static state behind for the next. TrustedRead adds a vpnclient folder named by the
 * registry value and an open log manager, whose error.log it rereads by closing and reopening the
 * logs. The trust cases need an effective uid of 0 and skip otherwise.
 */
#include "vpncmgr/vpn_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "log/log_man.h"
#include "platform/registry.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/service_log.h"

namespace vantrel::vpncmgr {
namespace {

TEST(VpnConfigPorts, PortTexts) {
    struct Case {
        int32_t port;
        const char* text;
    };
    // Every port outside 1-65535 becomes the default "4090", zero and INT32_MIN included; in-range
    // ports are plain decimal with no padding.
    constexpr Case kCases[] = {{0, "4090"}, {-1, "4090"},     {65536, "4090"}, {INT32_MIN, "4090"},
                               {1, "1"},    {65535, "65535"}, {443, "443"},    {4090, "4090"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(VpnConfig::portText(c.port), c.text);
    }
}

TEST(VpnConfigPorts, PortElementReadings) {
    struct Case {
        const char* text;
        int32_t port;
    };
    // Only leading digits count: "443x" gives 443, "4 43" stops at the space and gives 4, and
    // "0443" gives 443. " 8443" reads 8443, so a leading space is passed over. "-443" has no
    // leading digit and the 20-digit text overflows, so both fall to 4090.
    constexpr Case kCases[] = {
        {"0", 4090},   {"65536", 4090},  {"letters", 4090}, {"", 4090},      {"443x", 443},
        {"1", 1},      {"65535", 65535}, {"-443", 4090},    {" 8443", 8443}, {"99999999999999999999", 4090},
        {"0443", 443}, {"4 43", 4},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VpnConfig::readPort(c.text), c.port);
    }
}

// A fully set persistent connection; each call builds a fresh one, so every case starts from the
// same values.
VpnConfig::PersistentConn persistent() {
    VpnConfig::PersistentConn c;
    c.server = "vpn.example.com";
    c.port = 4090;
    c.username = "alice";
    c.password = "secret";
    c.fingerprint = "AA:BB";
    c.active = true;
    return c;
}

TEST(VpnConfigConnections, EqualOnlyWhenEveryFieldIsEqual) {
    using P = VpnConfig::PersistentConn;
    struct Case {
        const char* name;
        void (*change)(P&);
        bool equal;
    };
    // Each case changes one field of a fresh copy. Only port 0 against 4090 stays equal, because
    // ports are compared as portText writes them.
    const Case kCases[] = {
        {"same", [](P&) {}, true},
        {"password", [](P& c) { c.password = "Secret"; }, false},
        {"server", [](P& c) { c.server = "vpn2.example.com"; }, false},
        {"port", [](P& c) { c.port = 4091; }, false},
        // 0 is written as 4090, so the two read the same.
        {"port 0 for 4090", [](P& c) { c.port = 0; }, true},
        {"username", [](P& c) { c.username = "bob"; }, false},
        {"fingerprint", [](P& c) { c.fingerprint = "AA:BC"; }, false},
        {"active", [](P& c) { c.active = false; }, false},
        {"description", [](P& c) { c.description = "x"; }, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        P changed = persistent();
        c.change(changed);
        EXPECT_EQ(VpnConfig::equalConnections(persistent(), changed), c.equal);
    }
}

TEST(VpnConfigConnections, FieldsDoNotRunIntoEachOther) {
    // A quote in one field must not let two different connections read the
    // same when their fields are laid side by side.
    using P = VpnConfig::PersistentConn;
    struct Case {
        const char* name;
        void (*a)(P&);
        void (*b)(P&);
        bool equal;
    };
    // Joined as name='value' items, each pair spells the same text; for example, the first pair's
    // port 0 is written as 4090, so both read
    // server='a',port=4090,username='b',port=4090,username='c'. The expected false shows that each
    // field is compared on its own. 70000 is out of range and is written as 4090, so it equals
    // 4090.
    const Case kCases[] = {
        {"server into username",
         [](P& c) {
             c.server = "a',port=4090,username='b";
             c.username = "c";
         },
         [](P& c) {
             c.server = "a";
             c.username = "b',port=4090,username='c";
         },
         false},
        {"description into server",
         [](P& c) {
             c.description = "x',server='y";
             c.server = "z";
         },
         [](P& c) {
             c.description = "x";
             c.server = "y',server='z";
         },
         false},
        {"username into password",
         [](P& c) {
             c.username = "u',password='p";
             c.password = "q";
         },
         [](P& c) {
             c.username = "u";
             c.password = "p',password='q";
         },
         false},
        {"password into fingerprint",
         [](P& c) {
             c.password = "p',fingerprint='f";
             c.fingerprint = "g";
         },
         [](P& c) {
             c.password = "p";
             c.fingerprint = "f',fingerprint='g";
         },
         false},
        {"server case counts", [](P& c) { c.server = "VPN.example.com"; }, [](P& c) { c.server = "vpn.example.com"; },
         false},
        {"username case counts", [](P& c) { c.username = "Alice"; }, [](P& c) { c.username = "alice"; }, false},
        {"ports as written", [](P& c) { c.port = 70000; }, [](P& c) { c.port = 4090; }, true},
        {"same quotes", [](P& c) { c.server = "a'b"; }, [](P& c) { c.server = "a'b"; }, true},
    };
    // Both argument orders are checked, so the result must not depend on which object's sameFields
    // does the comparing.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        P a;
        P b;
        c.a(a);
        c.b(b);
        EXPECT_EQ(VpnConfig::equalConnections(a, b), c.equal);
        EXPECT_EQ(VpnConfig::equalConnections(b, a), c.equal);
    }
}

TEST(VpnConfigConnections, UserAndPersistentKindsDiffer) {
    VpnConfig::UserConn user;
    VpnConfig::PersistentConn persistentConn;
    // Even with every shared field empty, the kinds differ, and the kind is checked before any
    // field.
    EXPECT_FALSE(VpnConfig::equalConnections(user, persistentConn));
    VpnConfig::UserConn saved;
    saved.savePassword = true;
    // savePassword exists only in UserConn, yet it takes part in the comparison like the shared
    // fields.
    EXPECT_FALSE(VpnConfig::equalConnections(user, saved));
    VpnConfig::UserConn plain;
    EXPECT_TRUE(VpnConfig::equalConnections(user, plain));
}

// A default-constructed model must read as empty through every accessor; clearUserConns must then
// drop a connection pushed in by hand.
TEST(VpnConfigModel, StartsEmpty) {
    VpnConfig config;
    EXPECT_EQ(config.persistentConn().server, "");
    EXPECT_EQ(config.persistentConn().port, 0);
    EXPECT_FALSE(config.persistentConn().active);
    EXPECT_EQ(config.persistentConn().fingerprint, "");
    EXPECT_TRUE(config.userConns().empty());
    EXPECT_FALSE(config.applicationSettings().showStatus);
    EXPECT_EQ(config.applicationSettings().language, "");
    EXPECT_EQ(config.errorCode(), kConfigOk);
    config.userConns().push_back(std::make_unique<VpnConfig::UserConn>());
    config.clearUserConns();
    EXPECT_TRUE(config.userConns().empty());
}

// The registry stand-in and persistent.cfg under a test root.
class PersistentFolder : public ::testing::Test {
protected:
    // Routes configDir to this fixture's registry, so it reads the value that setFolder writes
    // rather than the machine's.
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        VpnConfig::setRegistry(&registry_);
    }
    // Both settings are static and outlive the fixture; resetting them here returns later tests to
    // the machine's registry and to reads without the ownership rule.
    void TearDown() override {
        VpnConfig::setRegistry(nullptr);
        VpnConfig::setRootOwnedOnly(false);
    }
    void setFolder(const std::string& folder) {
        ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "persistentConfigDir", folder));
    }

    utils::testing::TempFolder root_;
    // Members initialise in declaration order, so root_ exists before this registry's file path is
    // formed under it.
    platform::FileRegistry registry_{root_ / "etc/vantrel/registry"};
};

// The test binary's own folder, from /proc/self/exe; readlink does not terminate the buffer, so
// only n bytes are used, and a failed readlink gives an empty name and therefore an empty folder.
std::string programFolder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string file(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return file.substr(0, file.rfind('/'));
}

TEST_F(PersistentFolder, RegistryValueIsTakenAsItIs) {
    struct Case {
        const char* value;
        const char* path;
    };
    // The value is never normalised: a trailing backslash or slash stays, and "/persistent.cfg" is
    // appended anyway, so "/opt/x/" gives a doubled slash.
    constexpr Case kCases[] = {
        {"/etc/vantrel/vpnclient", "/etc/vantrel/vpnclient/persistent.cfg"},
        {"C:\\Vantrel\\", "C:\\Vantrel\\/persistent.cfg"},
        {"/opt/x/", "/opt/x//persistent.cfg"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        setFolder(c.value);
        // configDir must replace the old content, not append to it.
        std::string folder = "stale";
        EXPECT_TRUE(VpnConfig::configDir(folder));
        EXPECT_EQ(folder, c.value);
        EXPECT_EQ(VpnConfig::persistentPath(), c.path);
    }
}

// The fresh root's registry holds no persistentConfigDir, so the fallback to the program folder is
// taken.
TEST_F(PersistentFolder, WithoutTheValueTheProgramFolder) {
    std::string folder;
    EXPECT_TRUE(VpnConfig::configDir(folder));
    EXPECT_EQ(folder, programFolder());
    EXPECT_EQ(VpnConfig::persistentPath(), programFolder() + "/persistent.cfg");
}

// What readPersistentText makes of persistent.cfg in a folder of the test
// root, and what it logs.
class TrustedRead : public PersistentFolder {
protected:
    // mkdir with 0755 gives a folder with no group or other write bit, and the registry then names
    // it, so persistentPath resolves inside the test root.
    void SetUp() override {
        PersistentFolder::SetUp();
        folder_ = root_ / "vpnclient";
        ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
        setFolder(folder_);
        ASSERT_TRUE(openLogs(logFolder_.path() + "/", manager_));
    }
    void TearDown() override {
        closeLogs(manager_);
        PersistentFolder::TearDown();
    }
    // chmod after writing sets the exact mode whatever the umask; 0600 has no group or other write
    // bit.
    void write(const std::string& text, mode_t mode = 0600) {
        std::ofstream(folder_ + "/persistent.cfg") << text;
        ASSERT_EQ(chmod((folder_ + "/persistent.cfg").c_str(), mode), 0);
    }
    // Closes the logs so that error.log can be read whole, then reopens them so that later reads
    // in the same test still log.
    std::string errorLog() {
        closeLogs(manager_);
        std::ifstream in(logFolder_.path() + "/error.log");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(openLogs(logFolder_.path() + "/", manager_));
        return all;
    }

    std::string folder_;
    utils::testing::TempFolder logFolder_;
    log::LogMan manager_{""};
};

TEST_F(TrustedRead, RootOwnedFileIsRead) {
    // The ownership checks need the file to belong to root, which only a root run can arrange.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    write("<config/>");
    VpnConfig::setRootOwnedOnly(true);
    VpnConfig config;
    std::string text;
    EXPECT_TRUE(config.readPersistentText(text));
    EXPECT_EQ(text, "<config/>");
    // A read that is accepted writes nothing to error.log.
    EXPECT_EQ(errorLog(), "");
}

TEST_F(TrustedRead, UntrustedFilesAreRefusedWithTheReasonLogged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to others";
    struct Case {
        const char* name;
        void (*prepare)(const std::string& folder);
        std::string reason;
    };
    // The parent of vpnclient, which is the temporary root itself; the "folder above" cases change
    // it and the refusal names it.
    const std::string above = folder_.substr(0, folder_.rfind('/'));
    const Case kCases[] = {
        {"file of another user",
         [](const std::string& f) { ASSERT_EQ(chown((f + "/persistent.cfg").c_str(), 65534, 0), 0); },
         "the file is not owned by root"},
        {"file writable by others",
         [](const std::string& f) { ASSERT_EQ(chmod((f + "/persistent.cfg").c_str(), 0666), 0); },
         "the file is writable by group or others"},
        {"file writable by the group",
         [](const std::string& f) { ASSERT_EQ(chmod((f + "/persistent.cfg").c_str(), 0620), 0); },
         "the file is writable by group or others"},
        {"folder of another user", [](const std::string& f) { ASSERT_EQ(chown(f.c_str(), 65534, 0), 0); },
         "its folder is not owned by root"},
        {"folder writable by others", [](const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0777), 0); },
         "its folder is writable by group or others"},
        {"link",
         [](const std::string& f) {
             ASSERT_EQ(rename((f + "/persistent.cfg").c_str(), (f + "/real.cfg").c_str()), 0);
             ASSERT_EQ(symlink("real.cfg", (f + "/persistent.cfg").c_str()), 0);
         },
         "it is a symbolic link"},
        // Whoever may change a folder above can put another folder in its place.
        {"folder above writable by others",
         [](const std::string& f) { ASSERT_EQ(chmod(f.substr(0, f.rfind('/')).c_str(), 0777), 0); },
         "its folder is not root's alone: " + above + " is writable by group or others"},
        {"folder above of another user",
         [](const std::string& f) { ASSERT_EQ(chown(f.substr(0, f.rfind('/')).c_str(), 65534, 0), 0); },
         "its folder is not root's alone: " + above + " is owned by uid 65534, not root"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from root-owned 0755 folders, undoing what the previous case's
        // prepare step changed.
        for (const std::string& folder : {above, folder_}) {
            ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        }
        // Both names are removed, because the link case renames the file and leaves a link in its
        // place.
        unlink((folder_ + "/persistent.cfg").c_str());
        unlink((folder_ + "/real.cfg").c_str());
        write("<config/>");
        c.prepare(folder_);
        VpnConfig::setRootOwnedOnly(true);
        VpnConfig config;
        std::string text = "old";
        // A refusal also clears the output text, and it reports kConfigMissing, the same code as
        // an absent file; only errorText and the log line carry the reason.
        EXPECT_FALSE(config.readPersistentText(text));
        EXPECT_EQ(text, "");
        EXPECT_EQ(config.errorCode(), kConfigMissing);
        const std::string refusal =
            "Persistent configuration '" + folder_ + "/persistent.cfg' ignored: " + c.reason + ".";
        EXPECT_EQ(config.errorText(), refusal);
        const std::string log = errorLog();
        EXPECT_NE(log.find("VpnConfig: " + refusal), std::string::npos) << log;
        // Without the requirement (the tray program) the same file reads.
        VpnConfig::setRootOwnedOnly(false);
        EXPECT_TRUE(config.readPersistentText(text));
        EXPECT_EQ(text, "<config/>");
    }
}

// Runs without root; even with the rule on, an absent file is reported by its code alone and
// leaves error.log empty.
TEST_F(TrustedRead, MissingFileIsSilent) {
    VpnConfig::setRootOwnedOnly(true);
    VpnConfig config;
    std::string text;
    EXPECT_FALSE(config.readPersistentText(text));
    EXPECT_EQ(config.errorCode(), kConfigMissing);
    EXPECT_EQ(errorLog(), "");
}

}  // namespace
}  // namespace vantrel::vpncmgr
