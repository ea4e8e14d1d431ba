#include "client/vpnclient/rpc/known_hosts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "crypto/pem_file.h"
#include "crypto/testing/test_certificate.h"
#include "utils/testing/temp_folder.h"
#include "utils/unique_fd.h"

namespace vantrel::vpnclient::rpc {
namespace {

using crypto::testing::sharedCertificate;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

constexpr char kFp1[] = "aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd";
constexpr char kFp2[] = "11:22:33:44:55:66:77:88:99:00:aa:bb:cc:dd:ee:ff:11:22:33:44";

// A file as a person or the administration console wrote it.
TEST(KnownHosts, ReadsHandWrittenFiles) {
    utils::testing::TempFolder dir;
    const std::string path = dir / "known_hosts.cfg";
    writeAll(path,
             "# console entries\r\n"
             "garbage without separator\n"
             "VPN.Example.COM:43434: " +
                 std::string(kFp1) +
                 "\r\n"
                 "vpn.example.com:43434:" +
                 kFp2 +  // no blank: not an entry
                 "\n"
                 "vpn.example.com:43434: " +
                 kFp2 +
                 "\n"  // the first entry counts
                 "other:1: \n"
                 "10.0.0.1:44333: " +
                 kFp1);  // no line end at the end
    KnownHostsStore store(path);
    struct Case {
        const char* host;
        const char* port;
        int code;
        std::string value;
    };
    const Case cases[] = {
        {"vpn.example.com", "43434", 0, kFp1},
        {"VPN.EXAMPLE.COM", "43434", 0, kFp1},
        {"vpn.example.com", "4343", 0, ""},
        {"other", "1", 604, ""},  // empty value
        {"10.0.0.1", "44333", 0, kFp1},
        {"absent", "1", 0, ""},
        {"", "1", 604, ""},
        {"a\tb", "1", 604, ""},
        {"a\nb", "1", 604, ""},
        {"a: b", "1", 604, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + c.port);
        std::string value = "x";
        EXPECT_EQ(store.get(c.host, c.port, value), c.code);
        EXPECT_EQ(value, c.value);
    }
    std::string value;
    EXPECT_EQ(KnownHostsStore(dir / "missing.cfg").get("a", "1", value), 0);
    EXPECT_EQ(value, "");
}

TEST(KnownHosts, WritesBackKeepingOtherLines) {
    utils::testing::TempFolder dir;
    const std::string path = dir / "known_hosts.cfg";
    writeAll(path, "# console\r\nVPN.example.com:43434: " + std::string(kFp1) + "\r\nvpn.example.com:43434: " + kFp1 +
                       "\r\nconsole.host:44333: " + kFp1 + "\r\nno end");
    KnownHostsStore store(path);
    EXPECT_EQ(store.put("vpn.example.com", "43434", kFp2), 0);
    EXPECT_EQ(store.put("127.0.0.1", "43434", kFp1), 0);
    // The first entry of the key takes the value (its key's spelling kept);
    // the later one, like every other line, stays as it was.
    EXPECT_EQ(readAll(path), "# console\r\nVPN.example.com:43434: " + std::string(kFp2) +
                                 "\r\nvpn.example.com:43434: " + kFp1 + "\r\nconsole.host:44333: " + kFp1 +
                                 "\r\nno end\r\n127.0.0.1:43434: " + kFp1 + "\r\n");
    std::string value;
    EXPECT_EQ(store.get("vpn.example.com", "43434", value), 0);
    EXPECT_EQ(value, kFp2);
    // The same value again changes nothing.
    const std::string before = readAll(path);
    EXPECT_EQ(store.put("127.0.0.1", "43434", kFp1), 0);
    EXPECT_EQ(readAll(path), before);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Keys and values that would break the line are refused, the file kept.
    EXPECT_EQ(store.put("a\tb", "1", kFp1), 604);
    EXPECT_EQ(store.put("a\r\nb", "1", kFp1), 604);
    EXPECT_EQ(store.put("a", "1\n", kFp1), 604);
    EXPECT_EQ(store.put("a", "1", "x\r\ny"), 604);
    EXPECT_EQ(store.put("a", "1", ""), 604);
    EXPECT_EQ(readAll(path), before);
    // No temporary file is left behind (the lock file stays).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// A new entry after a last line of any ending: that line and the new one
// both read back, and the bytes are what a person would expect.
TEST(KnownHosts, NewEntryAfterAnyLastLineEnding) {
    struct Case {
        const char* name;
        const char* last;     // the file's last line as it was
        const char* lastNow;  // that line after the write
    };
    const Case cases[] = {
        {"lone CR", "console.host:44333: c1\r", "console.host:44333: c1\r\n"},
        {"no end", "console.host:44333: c1", "console.host:44333: c1\r\n"},
        {"LF", "console.host:44333: c1\n", "console.host:44333: c1\n"},
        {"CR LF", "console.host:44333: c1\r\n", "console.host:44333: c1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        utils::testing::TempFolder dir;
        const std::string path = dir / "known_hosts.cfg";
        writeAll(path, std::string("# console\r\n") + c.last);
        KnownHostsStore store(path);
        ASSERT_EQ(store.put("vpn.example", "43434", kFp2), 0);
        EXPECT_EQ(readAll(path), std::string("# console\r\n") + c.lastNow + "vpn.example:43434: " + kFp2 + "\r\n");
        std::string value;
        EXPECT_EQ(store.get("vpn.example", "43434", value), 0);
        EXPECT_EQ(value, kFp2);
        EXPECT_EQ(store.get("console.host", "44333", value), 0);
        EXPECT_EQ(value, "c1");
    }
}

// A writer that holds the lock makes another wait, then give up with 703;
// the file keeps the first writer's content.
TEST(KnownHosts, HeldLockGivesLocked) {
    utils::testing::TempFolder dir;
    const std::string path = dir / "known_hosts.cfg";
    KnownHostsStore store(path, std::chrono::milliseconds(300));
    ASSERT_EQ(store.put("a", "1", kFp1), 0);
    utils::UniqueFd held(open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    EXPECT_EQ(store.put("a", "1", kFp2), 703);
    std::string value;
    EXPECT_EQ(store.get("a", "1", value), 0);  // reading needs no lock
    EXPECT_EQ(value, kFp1);
    held.reset();
    EXPECT_EQ(store.put("a", "1", kFp2), 0);
    EXPECT_EQ(store.get("a", "1", value), 0);
    EXPECT_EQ(value, kFp2);
}

// The file lives in the folder shared with the administration console; the
// folders made for it are the user's alone.
TEST(KnownHosts, SharedFolderIsMadePrivate) {
    utils::testing::TempFolder home;
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    const std::string path = KnownHostsStore::defaultPath();
    EXPECT_EQ(path, home.path() + "/config/Vantrel/Admin/known_hosts.cfg");
    EXPECT_EQ(KnownHostsStore::formerDefaultPath(), home.path() + "/config/Vantrel/VpnClient/known_hosts.cfg");
    KnownHostsStore store(path);
    ASSERT_EQ(store.put("127.0.0.1", "43434", kFp1), 0);
    struct stat st {};
    for (const char* folder : {"/config", "/config/Vantrel", "/config/Vantrel/Admin"}) {
        ASSERT_EQ(stat((home.path() + folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The file an older version kept in the tray program's own folder is taken
// over at the first access: the console's entries keep their place and win,
// the older file's other lines follow, the older file goes.
TEST(KnownHosts, FormerFileIsTakenOverOnce) {
    utils::testing::TempFolder dir;
    const std::string path = dir / "Admin/known_hosts.cfg";
    const std::string former = dir / "VpnClient/known_hosts.cfg";
    std::filesystem::create_directories(dir / "VpnClient");
    writeAll(former, "127.0.0.1:43434: " + std::string(kFp1) + "\r\nshared.host:44333: " + kFp1 + "\r");
    writeAll(former + ".lock", "");
    std::filesystem::create_directories(dir / "Admin");
    writeAll(path, "SHARED.host:44333: " + std::string(kFp2) + "\r\n");
    KnownHostsStore store(path, std::chrono::seconds(30), former);
    std::string value;
    EXPECT_EQ(store.get("127.0.0.1", "43434", value), 0);
    EXPECT_EQ(value, kFp1);
    EXPECT_EQ(readAll(path), "SHARED.host:44333: " + std::string(kFp2) + "\r\n127.0.0.1:43434: " + kFp1 + "\r\n");
    EXPECT_FALSE(std::filesystem::exists(former));
    EXPECT_FALSE(std::filesystem::exists(former + ".lock"));
    EXPECT_EQ(store.get("shared.host", "44333", value), 0);
    EXPECT_EQ(value, kFp2);

    // Without a file of its own, the former one's lines become the file.
    utils::testing::TempFolder fresh;
    std::filesystem::create_directories(fresh / "VpnClient");
    writeAll(fresh / "VpnClient/known_hosts.cfg", "a:1: " + std::string(kFp1) + "\r\n");
    KnownHostsStore second(fresh / "Admin/known_hosts.cfg", std::chrono::seconds(30),
                           fresh / "VpnClient/known_hosts.cfg");
    EXPECT_EQ(second.put("b", "2", kFp2), 0);
    EXPECT_EQ(readAll(fresh / "Admin/known_hosts.cfg"), "a:1: " + std::string(kFp1) + "\r\nb:2: " + kFp2 + "\r\n");
    EXPECT_FALSE(std::filesystem::exists(fresh / "VpnClient/known_hosts.cfg"));
}

// Servers other than the local service: asked once, stored under host and
// address; declining stores nothing.
TEST(KnownHosts, OtherServersNeedTheUsersYes) {
    utils::testing::TempFolder dir;
    KnownHostsStore store(dir / "known_hosts.cfg");
    X509* cert = sharedCertificate().get();
    const std::string fp = crypto::testing::fingerprintOf(sharedCertificate());
    int asked = 0;
    HostQuestion seen;
    std::string out;
    EXPECT_EQ(checkKnownHost(
                  store, cert, "admin.example", "44333", "192.0.2.7",
                  [&](const HostQuestion& q) {
                      ++asked;
                      seen = q;
                      return false;
                  },
                  out),
              604);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(seen.shownName, "admin.example (192.0.2.7)");
    EXPECT_EQ(seen.product, "Vantrel Gatemark Firewall");
    EXPECT_FALSE(std::filesystem::exists(dir / "known_hosts.cfg"));
    EXPECT_EQ(checkKnownHost(store, cert, "admin.example", "44333", "192.0.2.7", {}, out), 604);
    EXPECT_EQ(checkKnownHost(
                  store, cert, "admin.example", "44333", "192.0.2.7",
                  [&](const HostQuestion&) {
                      ++asked;
                      return true;
                  },
                  out),
              0);
    EXPECT_EQ(out, fp);
    EXPECT_EQ(readAll(dir / "known_hosts.cfg"), "admin.example:44333: " + fp + "\r\n192.0.2.7:44333: " + fp + "\r\n");
    // Known now: no question.
    EXPECT_EQ(checkKnownHost(store, cert, "ADMIN.example", "44333", "192.0.2.7", {}, out), 0);
    EXPECT_EQ(asked, 2);
}

TEST(KnownHosts, LocalNames) {
    EXPECT_TRUE(isLocalService("localhost", "127.0.0.1"));
    EXPECT_TRUE(isLocalService("LocalHost", ""));
    EXPECT_TRUE(isLocalService("127.0.0.1", "127.0.0.1"));
    EXPECT_TRUE(isLocalService("me", "127.0.1.1"));
    EXPECT_FALSE(isLocalService("vpn.example", "192.0.2.1"));
    EXPECT_FALSE(isLocalService("127.0.0.1.evil.example", "192.0.2.1"));
}

// The published copy counts only when root's and not writable by others.
TEST(PublishedCertificate, OnlyAnEqualRootOwnedCopyMatches) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the copy";
    utils::testing::TempFolder dir;
    const std::string path = dir / "service-cert.pem";
    ASSERT_TRUE(crypto::writePemFile(sharedCertificate(), path, 0644));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    X509* cert = sharedCertificate().get();
    std::string why;
    EXPECT_TRUE(matchesPublishedCertificate(cert, path, why)) << why;

    crypto::Certificate other;
    ASSERT_TRUE(other.createSelfSigned(crypto::testing::weakServerRequest()));
    EXPECT_FALSE(matchesPublishedCertificate(other.get(), path, why));
    EXPECT_NE(why.find("differs"), std::string::npos) << why;

    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
    };
    const Case cases[] = {
        {"group-writable", 0664, 0},
        {"world-writable", 0646, 0},
        {"not world-readable", 0640, 0},
        {"another owner", 0644, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        EXPECT_FALSE(matchesPublishedCertificate(cert, path, why));
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // A link to a good copy is not followed; a missing copy trusts nothing.
    ASSERT_EQ(symlink(path.c_str(), (dir / "link.pem").c_str()), 0);
    EXPECT_FALSE(matchesPublishedCertificate(cert, dir / "link.pem", why));
    EXPECT_FALSE(matchesPublishedCertificate(cert, dir / "missing.pem", why));
    writeAll(dir / "junk.pem", "not a certificate");
    ASSERT_EQ(chmod((dir / "junk.pem").c_str(), 0644), 0);
    EXPECT_FALSE(matchesPublishedCertificate(cert, dir / "junk.pem", why));
}

TEST(PublishedCertificate, DefaultPathFollowsTheTestRoot) {
    unsetenv("VANTREL_ROOT");
    EXPECT_EQ(defaultServiceCertPath(), "/var/lib/vantrel/service-cert.pem");
    setenv("VANTREL_ROOT", "/tmp/root", 1);
    EXPECT_EQ(defaultServiceCertPath(), "/tmp/root/var/lib/vantrel/service-cert.pem");
    unsetenv("VANTREL_ROOT");
}

}  // namespace
}  // namespace vantrel::vpnclient::rpc
