#include "client/tvxadm/admin_server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/tvxadm/testing/helper_root.h"
#include "platform/registry.h"
#include "utils/testing/fake_clock.h"
#include "utils/thread_name.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxadm {
namespace {

using namespace std::chrono_literals;
using testing::ask;
using testing::exchangeMessage;
using testing::finish;
using testing::HelperRoot;
using testing::plainRequest;
using testing::readFile;
using testing::saveActiveRequest;
using testing::spawnHelper;
using testing::writeFile;

constexpr char kFingerprint[] = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";

SaveActiveArgs goodArgs() {
    SaveActiveArgs a;
    a.server = "vpn.example.com";
    a.port = 50000;
    a.fingerprint = kFingerprint;
    a.username = "alice";
    a.password = "pa<ss&\"word";
    return a;
}

uid_t nobodyUid() {
    const passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

// The text of element `name` in `xml`; "(none)" when it is not there.
std::string element(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::size_t at = xml.find(open);
    if (at == std::string::npos) return xml.find("<" + name + "/>") != std::string::npos ? "" : "(none)";
    const std::size_t end = xml.find("</" + name + ">", at);
    return xml.substr(at + open.size(), end - at - open.size());
}

TEST(TvxadmProgram, TheFourMethodsOnARealFile) {
    HelperRoot root;
    HelperProcess helper = spawnHelper(root.path());
    ASSERT_GT(helper.pid, 0);

    auto version = ask(helper, plainRequest(Method::kGetApiVersion));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->method, Method::kGetApiVersion);
    EXPECT_EQ(version->value, 1);
    auto elevated = ask(helper, plainRequest(Method::kIsElevated));
    ASSERT_TRUE(elevated);
    EXPECT_EQ(elevated->value, 1);

    // No file yet: saveActive creates it, active, with the port above 32767.
    auto saved = ask(helper, saveActiveRequest(goodArgs()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->method, Method::kSaveActive);
    EXPECT_EQ(saved->value, 1);
    std::string xml;
    ASSERT_TRUE(readFile(root.persistentPath(), xml));
    EXPECT_EQ(element(xml, "server"), "vpn.example.com");
    EXPECT_EQ(element(xml, "port"), "50000");
    EXPECT_EQ(element(xml, "username"), "alice");
    EXPECT_EQ(element(xml, "fingerprint"), kFingerprint);
    EXPECT_EQ(element(xml, "active"), "1");
    EXPECT_EQ(element(xml, "password").rfind("D3S:", 0), 0u) << xml;
    EXPECT_EQ(xml.find("pa&lt;ss"), std::string::npos) << "clear password in the file";
    struct stat st {};
    ASSERT_EQ(stat(root.persistentPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Deactivating keeps every other field.
    auto inactive = ask(helper, plainRequest(Method::kSaveInactive));
    ASSERT_TRUE(inactive);
    EXPECT_EQ(inactive->value, 1);
    std::string after;
    ASSERT_TRUE(readFile(root.persistentPath(), after));
    EXPECT_EQ(element(after, "active"), "0");
    EXPECT_EQ(element(after, "port"), "50000");
    EXPECT_EQ(element(after, "server"), "vpn.example.com");
    EXPECT_EQ(element(after, "fingerprint"), kFingerprint);

    // A malformed file is left as it is, by both savers.
    const std::string broken = "<config><connections><connection type=\"persistent\">";
    writeFile(root.persistentPath(), broken);
    for (const Request& r : {saveActiveRequest(goodArgs()), plainRequest(Method::kSaveInactive)}) {
        auto answer = ask(helper, r);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value, 0);
        std::string now;
        ASSERT_TRUE(readFile(root.persistentPath(), now));
        EXPECT_EQ(now, broken);
    }
    EXPECT_EQ(finish(helper), 0);
}

TEST(TvxadmProgram, SaveInactiveWithoutAFileWritesAnEmptyInactiveConnection) {
    HelperRoot root;
    HelperProcess helper = spawnHelper(root.path());
    auto answer = ask(helper, plainRequest(Method::kSaveInactive));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, 1);
    std::string xml;
    ASSERT_TRUE(readFile(root.persistentPath(), xml));
    EXPECT_EQ(element(xml, "server"), "");
    EXPECT_EQ(element(xml, "username"), "");
    EXPECT_EQ(element(xml, "fingerprint"), "");
    EXPECT_EQ(element(xml, "port"), "4090");
    EXPECT_EQ(element(xml, "active"), "0");
    EXPECT_EQ(element(xml, "password").rfind("D3S:", 0), 0u);
    EXPECT_EQ(finish(helper), 0);
}

TEST(TvxadmProgram, RefusedArgumentsWriteNothing) {
    HelperRoot root;
    HelperProcess helper = spawnHelper(root.path());
    struct Case {
        const char* name;
        void (*change)(SaveActiveArgs&);
    };
    const Case kCases[] = {
        {"server too long", [](SaveActiveArgs& a) { a.server = std::string(256, 'a'); }},
        {"server with NUL", [](SaveActiveArgs& a) { a.server = std::string("vpn\0.example", 12); }},
        {"server with line break", [](SaveActiveArgs& a) { a.server = "vpn\n.example"; }},
        {"username too long", [](SaveActiveArgs& a) { a.username = std::string(128, 'u'); }},
        {"username with line break", [](SaveActiveArgs& a) { a.username = "al\nice"; }},
        {"password too long", [](SaveActiveArgs& a) { a.password = std::string(256, 'p'); }},
        {"password with NUL", [](SaveActiveArgs& a) { a.password = std::string("pa\0ss", 5); }},
        {"password with line break", [](SaveActiveArgs& a) { a.password = "pa\r\nss"; }},
        {"bad fingerprint", [](SaveActiveArgs& a) { a.fingerprint = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8"; }},
        {"port 0", [](SaveActiveArgs& a) { a.port = 0; }},
        {"port 65536", [](SaveActiveArgs& a) { a.port = 65536; }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SaveActiveArgs args = goodArgs();
        c.change(args);
        auto answer = ask(helper, saveActiveRequest(args));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value, 0);
        EXPECT_NE(access(root.persistentPath().c_str(), F_OK), 0) << "file written";
    }
    // An existing file stays as it was too.
    ASSERT_EQ(ask(helper, saveActiveRequest(goodArgs()))->value, 1);
    std::string before;
    ASSERT_TRUE(readFile(root.persistentPath(), before));
    SaveActiveArgs bad = goodArgs();
    bad.port = 65536;
    ASSERT_EQ(ask(helper, saveActiveRequest(bad))->value, 0);
    std::string after;
    ASSERT_TRUE(readFile(root.persistentPath(), after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(finish(helper), 0);
}

TEST(TvxadmProgram, HandWrittenRequestOverThePipe) {
    HelperRoot root;
    HelperProcess helper = spawnHelper(root.path());
    const std::vector<uint8_t> request = {
        0x00, 0x00, 0x00, 0x18,                                     // 24 bytes
        0x01,                                                       // saveActive
        0x00, 0x09, 'g',  'w',  '.', 't', 'e', 's', 't', '.', 'x',  // server
        0x00, 0x00, 0x01, 0xBB,                                     // port 443
        0x00, 0x00,                                                 // fingerprint
        0x00, 0x01, 'u',                                            // username
        0x00, 0x01, 'p',                                            // password
    };
    auto answer = exchangeMessage(helper, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, 1);
    std::string xml;
    ASSERT_TRUE(readFile(root.persistentPath(), xml));
    EXPECT_EQ(element(xml, "server"), "gw.test.x");
    EXPECT_EQ(element(xml, "port"), "443");
    EXPECT_EQ(finish(helper), 0);
}

TEST(TvxadmProgram, WhatIsNoMessageEndsTheSession) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case kCases[] = {
        {"length 0", {0, 0, 0, 0}},
        {"length above the limit", {0, 0, 0x10, 0x01}},
        {"unknown method", {0, 0, 0, 1, 0x07}},
        {"short saveActive", {0, 0, 0, 3, 0x01, 0x00, 0x05}},
        {"cut inside the body", {0, 0, 0, 9, 0x01}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        HelperRoot root;
        HelperProcess helper = spawnHelper(root.path());
        ASSERT_TRUE(writeAll(helper.toHelper.get(), c.bytes));
        EXPECT_EQ(finish(helper), 2);
        crypto::SecretBytes body;
        EXPECT_EQ(readMessage(helper.fromHelper.get(), body), ReadResult::kClosed);
        EXPECT_NE(access(root.persistentPath().c_str(), F_OK), 0);
    }
}

// Half a request with the caller's end still open: the helper gives up
// after kRequestMs of its clock (a thousandth of it under the test's time
// scale) instead of waiting for the rest.
TEST(TvxadmProgram, HalfARequestEndsTheSessionAtItsDeadline) {
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } kCases[] = {
        {"half a length", {0, 0}},
        {"half a body", {0, 0, 0, 9, 0x01}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HelperRoot root;
        HelperProcess helper = spawnHelper(root.path());
        ASSERT_TRUE(ask(helper, plainRequest(Method::kGetApiVersion)));
        ASSERT_TRUE(writeAll(helper.toHelper.get(), c.bytes));
        const int status = testing::waitExit(helper);
        if (status == -1) {
            kill(helper.pid, SIGKILL);
            waitpid(helper.pid, nullptr, 0);
        }
        EXPECT_EQ(status, 2);
        crypto::SecretBytes body;
        EXPECT_EQ(readMessage(helper.fromHelper.get(), body), ReadResult::kClosed);
    }
}

TEST(TvxadmProgram, RegServerAndUnregServerManageThePolkitAction) {
    HelperRoot root;
    const std::string policy = root.path() + "/usr/share/polkit-1/actions/com.vantrel.tvxadm.policy";
    for (const char* word : {"/RegServer", "-regserver"}) {
        SCOPED_TRACE(word);
        HelperProcess run = spawnHelper(root.path(), {word});
        EXPECT_EQ(finish(run), 0);
        std::string text;
        ASSERT_TRUE(readFile(policy, text));
        EXPECT_NE(text.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + testing::helperProgram() +
                            "</annotate>"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("<action id=\"com.vantrel.tvxadm\">"), std::string::npos);
        EXPECT_NE(text.find("<allow_active>auth_admin_keep</allow_active>"), std::string::npos);
        EXPECT_NE(text.find("<allow_inactive>no</allow_inactive>"), std::string::npos);
        EXPECT_NE(text.find("<allow_any>no</allow_any>"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(stat(policy.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    HelperProcess unreg = spawnHelper(root.path(), {"-UNREGSERVER"});
    EXPECT_EQ(finish(unreg), 0);
    EXPECT_NE(access(policy.c_str(), F_OK), 0);
    HelperProcess again = spawnHelper(root.path(), {"/UnregServer"});
    EXPECT_EQ(finish(again), 0);

    for (const char* bad : {"RegServer", "--", "-Register"}) {
        HelperProcess run = spawnHelper(root.path(), {bad});
        EXPECT_EQ(finish(run), 2) << bad;
    }
    EXPECT_NE(access(policy.c_str(), F_OK), 0);
}

TEST(TvxadmProgram, PolicyPathIsXmlEscaped) {
    const std::string text = policyText("/opt/a&b/<x>/tvxadm");
    EXPECT_NE(text.find(">/opt/a&amp;b/&lt;x&gt;/tvxadm</annotate>"), std::string::npos);
    EXPECT_EQ(text.find("@TVXADM_PATH@"), std::string::npos);
}

// The environment's test root and caller uid move nothing unless the real
// uid is 0: checked in a child whose real uid is nobody's, once with root's
// effective uid kept (as a set-uid start would have it) and once without.
TEST(TvxadmEnvironment, TestRootOnlyForARealRoot) {
    ASSERT_EQ(setenv(kRootVariable, "/some/root", 1), 0);
    EXPECT_EQ(testRoot(), "/some/root");
    const uid_t nobody = nobodyUid();
    for (const bool keepEffectiveRoot : {true, false}) {
        SCOPED_TRACE(keepEffectiveRoot ? "euid 0" : "euid nobody");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const uid_t effective = keepEffectiveRoot ? 0 : nobody;
            if (setresuid(nobody, effective, effective) != 0) _exit(3);
            _exit(testRoot().empty() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The whole program run as nobody with a test root in its environment: it
// answers that it is not elevated and writes nothing, neither under the
// root (whose folder nobody may write) nor anywhere the root would name.
TEST(TvxadmEnvironment, ProgramRunAsAnotherUserIsNotElevatedAndIgnoresTheRoot) {
    HelperRoot root;
    chmod(root.configDir().c_str(), 0777);
    HelperProcess helper = spawnHelper(root.path(), {}, nobodyUid());
    auto elevated = ask(helper, plainRequest(Method::kIsElevated));
    ASSERT_TRUE(elevated);
    EXPECT_EQ(elevated->value, 0);
    auto saved = ask(helper, saveActiveRequest(goodArgs()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->value, 0);
    EXPECT_NE(access(root.persistentPath().c_str(), F_OK), 0);
    EXPECT_EQ(finish(helper), 0);
}

// PKEXEC_UID counts only for a real root whose parent process has that real
// uid, as pkexec leaves it; root starting the helper directly is root. A
// claim that is not believed is named, also when it equals the uid taken.
TEST(TvxadmEnvironment, CallerUidBelievesPkexecOnlyForTheParentsUid) {
    const struct {
        uid_t real;
        const char* claimed;
        std::optional<uid_t> parent;
        uint32_t uid;
        const char* ignored;
    } kCases[] = {
        {0, "1000", 1000, 1000, ""},  // started by pkexec from uid 1000
        {0, "0", 0, 0, ""},           // root through pkexec
        {0, nullptr, 1000, 0, ""},    // no claim: the real uid
        {1000, nullptr, 0, 1000, ""},
        // root's shell with a forged claim
        {0, "1000", 0, 0, "PKEXEC_UID=1000 ignored: the process that started the helper runs as uid 0"},
        // a non-root parent claiming root for a helper started as root
        {0, "0", 1000, 0, "PKEXEC_UID=0 ignored: the process that started the helper runs as uid 1000"},
        {0, "1000", 1001, 0, "PKEXEC_UID=1000 ignored: the process that started the helper runs as uid 1001"},
        {0, "1000", std::nullopt, 0, "PKEXEC_UID=1000 ignored: the process that started the helper is unknown"},
        // not root: never a claim
        {1000, "0", 0, 1000, "PKEXEC_UID=0 ignored: the helper's real uid is 1000, not root's"},
        {1000, "1000", 1000, 1000, "PKEXEC_UID=1000 ignored: the helper's real uid is 1000, not root's"},
        {0, "", 0, 0, "PKEXEC_UID ignored: not a uid"},
        {0, "12a", 12, 0, "PKEXEC_UID ignored: not a uid"},
        {0, "-5", 0, 0, "PKEXEC_UID ignored: not a uid"},
        {0, " 7", 7, 0, "PKEXEC_UID ignored: not a uid"},
        {0, "0\nforged line", 0, 0, "PKEXEC_UID ignored: not a uid"},
        {0, "99999999999", 0, 0, "PKEXEC_UID ignored: not a uid"},
        {0, "4294967296", 0, 0, "PKEXEC_UID=4294967296 ignored: the process that started the helper runs as uid 0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.claimed ? c.claimed : "(none)") + " real " + std::to_string(c.real) + " parent " +
                     (c.parent ? std::to_string(*c.parent) : "?"));
        const Caller caller = callerFrom(c.real, c.claimed, c.parent);
        EXPECT_EQ(caller.uid, c.uid);
        EXPECT_EQ(caller.ignoredClaim, c.ignored);
    }
}

// The same with what the kernel says: this root process, started by root,
// with a forged claim is root; a root child of a parent whose real uid is
// nobody's (as pkexec leaves it: real uid of its caller, effective root)
// is believed when it claims nobody's uid, and named when it claims root.
TEST(TvxadmEnvironment, CallerUidFromTheKernelsParent) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(parentRealUid(), 0u) << "the test runs under root's parent";
    ASSERT_EQ(setenv(kCallerUidVariable, "1000", 1), 0);
    EXPECT_EQ(caller().uid, 0u);
    const uid_t nobody = nobodyUid();
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        if (setresuid(nobody, 0, 0) != 0) _exit(20);
        const pid_t child = fork();
        if (child < 0) _exit(21);
        if (child == 0) {
            if (setresuid(0, 0, 0) != 0) _exit(22);
            if (parentRealUid() != nobody) _exit(23);
            if (setenv(kCallerUidVariable, std::to_string(nobody).c_str(), 1) != 0 || caller().uid != nobody ||
                !caller().ignoredClaim.empty())
                _exit(24);
            if (setenv(kCallerUidVariable, "1000", 1) != 0 || caller().uid != 0) _exit(25);
            const std::string forged =
                "PKEXEC_UID=0 ignored: the process that started the helper runs as uid " + std::to_string(nobody);
            if (setenv(kCallerUidVariable, "0", 1) != 0 || caller().uid != 0 || caller().ignoredClaim != forged)
                _exit(26);
            _exit(0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) _exit(27);
        _exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    unsetenv(kCallerUidVariable);
}

// A folder the service would not trust: the helper answers "not saved" with
// the reason and writes nothing there, for either save.
TEST(TvxadmProgram, AnUntrustedFolderIsRefusedNotSaved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The folder itself, its parent, or a folder three levels up (the
    // test root's etc).
    const struct {
        int up;
        mode_t mode;
        uid_t owner;
    } kCases[] = {{0, 0777, 0}, {0, 01777, 0},          {0, 0775, 0}, {0, 0755, nobodyUid()},
                  {1, 0777, 0}, {1, 0755, nobodyUid()}, {2, 0775, 0}, {2, 01777, nobodyUid()}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.up) + " up: " + std::to_string(c.mode) + " uid " + std::to_string(c.owner));
        HelperRoot root;
        std::string folder = root.configDir();
        for (int i = 0; i < c.up; ++i) folder.erase(folder.rfind('/'));
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
        HelperProcess helper = spawnHelper(root.path());
        auto saved = ask(helper, saveActiveRequest(goodArgs()));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->value, 0);
        auto inactive = ask(helper, plainRequest(Method::kSaveInactive));
        ASSERT_TRUE(inactive);
        EXPECT_EQ(inactive->value, 0);
        EXPECT_NE(access(root.persistentPath().c_str(), F_OK), 0);
        EXPECT_EQ(finish(helper), 0);
    }
}

// The methods in this process over a test root: what goes to syslog names
// the caller and never the password.
class AdminMainTest : public ::testing::Test {
protected:
    AdminMainTest() : registry_(root_.path() + platform::kDefaultRegistryRoot) {
        vpncmgr::VpnConfig::setRegistry(&registry_);
    }
    ~AdminMainTest() override { vpncmgr::VpnConfig::setRegistry(nullptr); }

    HelperRoot root_;
    platform::FileRegistry registry_;
    vpncmgr::VpnConfig config_;
    std::vector<std::string> lines_;
    AdminMain main_{config_, Caller{1234, {}}, [this](const std::string& line) { lines_.push_back(line); }};
};

TEST_F(AdminMainTest, SyslogNamesTheCallerNeverThePassword) {
    SaveActiveArgs args = goodArgs();
    EXPECT_TRUE(main_.saveActive(args));
    args.port = 0;
    EXPECT_FALSE(main_.saveActive(args));
    EXPECT_TRUE(main_.saveInactive());
    writeFile(root_.persistentPath(), "not xml");
    EXPECT_FALSE(main_.saveActive(goodArgs()));
    ASSERT_EQ(lines_.size(), 4u);
    EXPECT_EQ(lines_[0], "uid 1234 saved the persistent connection to vpn.example.com:50000 as active");
    EXPECT_EQ(lines_[1], "uid 1234: persistent connection not saved: refused argument (port)");
    EXPECT_EQ(lines_[2], "uid 1234 deactivated the persistent connection");
    EXPECT_EQ(lines_[3].rfind("uid 1234: persistent connection not saved: ", 0), 0u) << lines_[3];
    for (const std::string& line : lines_) EXPECT_EQ(line.find("pa<ss"), std::string::npos) << line;
    // Nor does the model keep the clear password after a save.
    EXPECT_TRUE(config_.persistentConn().password.empty());
}

TEST_F(AdminMainTest, TheAuditLineSaysWhyAFolderIsNotTrusted) {
    const std::string above = root_.path() + "/etc/vantrel";
    const struct {
        std::string folder;
        std::string why;
    } kCases[] = {
        {root_.configDir(), "its folder " + root_.configDir() + " is writable by group or others"},
        {above,
         "its folder " + root_.configDir() + " is not root's alone: " + above + " is writable by group or others"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.folder);
        lines_.clear();
        ASSERT_EQ(chmod(c.folder.c_str(), 0777), 0);
        EXPECT_FALSE(main_.saveActive(goodArgs()));
        EXPECT_FALSE(main_.saveInactive());
        ASSERT_EQ(chmod(c.folder.c_str(), 0755), 0);
        ASSERT_EQ(lines_.size(), 2u);
        const std::string why = root_.persistentPath() + " is not trusted: " + c.why;
        EXPECT_EQ(lines_[0], "uid 1234: persistent connection not saved: " + why);
        EXPECT_EQ(lines_[1], "uid 1234: persistent connection not deactivated: " + why);
    }
    EXPECT_TRUE(main_.saveInactive());
}

// A save the service did not take is taken back byte for byte (a password
// the caller never knew included), and only while nobody changed the file
// since.
TEST_F(AdminMainTest, AnUndoPutsBackWhatWasThereBeforeTheSaveOnly) {
    // An administrator's connection, written by hand.
    const std::string administrators =
        "<?xml version=\"1.0\"?>\n<config><connections><connection type=\"persistent\">"
        "<server>gw.example.org</server><port>4090</port><username>admin</username>"
        "<password>D3S:00112233445566778899AABBCCDDEEFF</password><fingerprint/><active>1</active>"
        "</connection></connections></config>\n";
    const std::string bySomeoneElse = "<config><!-- saved meanwhile --></config>\n";
    enum class Between { kNothing, kFileReplaced, kSavedInactive, kUndoneBefore };
    const struct {
        const char* name;
        std::optional<std::string> file;  // before the save; nullopt: none
        Between between;
        bool undone;
        std::optional<std::string> after;  // nullopt: no file; "" : what the last save wrote
        const char* line;
    } kCases[] = {
        {"an administrator's connection", administrators, Between::kNothing, true, administrators,
         "uid 1234 put the persistent connection back as it was before its save"},
        {"no file", std::nullopt, Between::kNothing, true, std::nullopt,
         "uid 1234 put the persistent connection back as it was before its save"},
        {"replaced since", administrators, Between::kFileReplaced, false, bySomeoneElse,
         "uid 1234: persistent connection not put back: the file changed since its save"},
        {"deactivated since", administrators, Between::kSavedInactive, false, "",
         "uid 1234: persistent connection not put back: no save of this program to take back"},
        {"undone already", administrators, Between::kUndoneBefore, false, administrators,
         "uid 1234: persistent connection not put back: no save of this program to take back"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ::unlink(root_.persistentPath().c_str());
        if (c.file) writeFile(root_.persistentPath(), *c.file);
        ASSERT_TRUE(main_.saveActive(goodArgs()));
        switch (c.between) {
            case Between::kNothing: break;
            case Between::kFileReplaced: writeFile(root_.persistentPath(), bySomeoneElse); break;
            case Between::kSavedInactive: ASSERT_TRUE(main_.saveInactive()); break;
            case Between::kUndoneBefore: ASSERT_TRUE(main_.undoSaveActive()); break;
        }
        std::string expected;
        if (c.after) {
            expected = *c.after;
            if (expected.empty()) {
                ASSERT_TRUE(readFile(root_.persistentPath(), expected));
            }
        }
        lines_.clear();
        EXPECT_EQ(main_.undoSaveActive(), c.undone);
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0], c.line);
        std::string now;
        if (!c.after) {
            EXPECT_FALSE(readFile(root_.persistentPath(), now)) << now;
            continue;
        }
        ASSERT_TRUE(readFile(root_.persistentPath(), now));
        EXPECT_EQ(now, expected);
        struct stat st {};
        ASSERT_EQ(stat(root_.persistentPath().c_str(), &st), 0);
        if (c.undone) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
}

// A link or anything but a file in persistent.cfg's place is never
// replaced; the audit line says what is there.
TEST_F(AdminMainTest, TheAuditLineSaysWhyTheFileIsNotReplaced) {
    const std::string path = root_.persistentPath();
    const std::string other = root_.configDir() + "/other.cfg";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string why;
    } kCases[] = {
        {"link", [&] { ASSERT_EQ(symlink("other.cfg", path.c_str()), 0); }, path + " is a symbolic link"},
        {"dangling link", [&] { ASSERT_EQ(symlink("missing.cfg", path.c_str()), 0); }, path + " is a symbolic link"},
        {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, path + " is not a regular file"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        writeFile(other, "kept");
        c.make();
        EXPECT_FALSE(main_.saveActive(goodArgs()));
        EXPECT_FALSE(main_.saveInactive());
        ASSERT_EQ(lines_.size(), 2u);
        EXPECT_EQ(lines_[0], "uid 1234: persistent connection not saved: " + c.why);
        EXPECT_EQ(lines_[1], "uid 1234: persistent connection not deactivated: " + c.why);
        std::string kept;
        ASSERT_TRUE(readFile(other, kept));
        EXPECT_EQ(kept, "kept");
        std::filesystem::remove_all(path);
    }
}

// A claim that was not believed stands in every audit line.
TEST_F(AdminMainTest, TheAuditLineNamesAnIgnoredClaim) {
    const std::string claim = "PKEXEC_UID=0 ignored: the process that started the helper runs as uid 1000";
    AdminMain main(config_, Caller{0, claim}, [this](const std::string& line) { lines_.push_back(line); });
    EXPECT_TRUE(main.saveActive(goodArgs()));
    EXPECT_TRUE(main.saveInactive());
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "uid 0 (" + claim + ") saved the persistent connection to vpn.example.com:50000 as active");
    EXPECT_EQ(lines_[1], "uid 0 (" + claim + ") deactivated the persistent connection");
}

// serve() with `main` on pipes, in a thread of its own, on a fake clock.
// Whatever a test's checks find, the server ends before the test does: its
// caller leaves and its linger passes.
class ServedPipes {
public:
    explicit ServedPipes(AdminMain& main, std::function<void()> released = {}) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        inRead_.reset(in[0]);
        toServer.reset(in[1]);
        fromServer.reset(out[0]);
        outWrite_.reset(out[1]);
        server_ = utils::startNamedThread("tvxadm-serve", [this, &main, released = std::move(released)] {
            thread = gettid();
            status = serve(inRead_.get(), outWrite_.get(), main, clock, released);
        });
    }
    ~ServedPipes() {
        toServer.reset();
        for (int i = 0; i < 10000 && status.load() == -1; ++i) {
            clock.advance(std::chrono::hours(1));
            std::this_thread::sleep_for(2ms);
        }
    }

    utils::testing::FakeClock clock;
    utils::UniqueFd toServer;
    utils::UniqueFd fromServer;
    std::atomic<int> status{-1};
    std::atomic<pid_t> thread{0};

private:
    utils::UniqueFd inRead_;
    utils::UniqueFd outWrite_;
    std::jthread server_;
};

bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return done();
}

// One getApiVersion asked and answered.
bool versionAnswered(ServedPipes& pipes) {
    if (!writeAll(pipes.toServer.get(), encodeRequest(plainRequest(Method::kGetApiVersion)))) return false;
    crypto::SecretBytes body;
    Answer answer;
    return readMessage(pipes.fromServer.get(), body) == ReadResult::kMessage && decodeAnswer(body, answer) &&
           answer.value == 1;
}

TEST_F(AdminMainTest, ServeLingersAfterTheCallerLeft) {
    std::atomic<bool> released{false};
    ServedPipes pipes(main_, [&] { released = true; });
    ASSERT_TRUE(versionAnswered(pipes));

    pipes.toServer.reset();
    ASSERT_TRUE(waitFor([&] { return released.load(); }));
    // Not before the idle time and the pause have both passed.
    pipes.clock.advance(std::chrono::milliseconds(kIdleMs + kExitPauseMs - 1));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(pipes.status.load(), -1);
    pipes.clock.advance(std::chrono::milliseconds(kExitPauseMs));
    EXPECT_TRUE(waitFor([&] { return pipes.status.load() == 0; }));
}

// The deadline counts from a request's first byte, not from the last
// answer: a request after hours of quiet is answered; one cut off is given
// up after kRequestMs, with a line to the audit.
TEST_F(AdminMainTest, ServeBoundsTheMiddleOfARequestOnly) {
    ServedPipes pipes(main_);
    pipes.clock.advance(std::chrono::hours(5));
    ASSERT_TRUE(versionAnswered(pipes));

    // Half a request: the rest does not come.
    const crypto::SecretBytes request = encodeRequest(plainRequest(Method::kGetApiVersion));
    ASSERT_TRUE(writeAll(pipes.toServer.get(), std::span(request).first(3)));
    // The server has read what came (the pipe is empty) and sleeps: it waits
    // for the rest, its deadline taken.
    const auto sleeping = [&] {
        std::ifstream stat("/proc/self/task/" + std::to_string(pipes.thread.load()) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(')');
        return end != std::string::npos && line.compare(end, 3, ") S") == 0;
    };
    ASSERT_TRUE(waitFor([&] {
        int queued = -1;
        return ioctl(pipes.toServer.get(), FIONREAD, &queued) == 0 && queued == 0 && sleeping();
    }));
    pipes.clock.advance(std::chrono::milliseconds(kRequestMs - 1));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(pipes.status.load(), -1);
    pipes.clock.advance(1ms);
    ASSERT_TRUE(waitFor([&] { return pipes.status.load() == 2; }));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "uid 1234: session ended: a request stopped half-way (not whole within 10 s)");
}

}  // namespace
}  // namespace vantrel::tvxadm
