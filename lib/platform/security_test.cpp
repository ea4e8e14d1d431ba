/*
 * Tests the file-protection, privilege, owner-only directory, revocation-setting and config-home
 * helpers of the platform security code. Most cases run against a FakeSecurityCalls, which records
 * capability bits, forced failures, owner changes and a reported file-system magic. Others use the
 * real system calls as root and are skipped for other users. Capability changes run in a thread of
 * their own or in a forked child, so that the test process keeps its own credentials and
 * capabilities; after dropping to nobody with setuid, a process cannot get them back.
 */
#include "platform/security.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/testing/fake_security_calls.h"
#include "utils/testing/temp_folder.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {
namespace {

constexpr uid_t kNobody = 65534;

// Asks the system calls for `cap`'s permitted and effective bits; true only when the query returns
// 0 and the effective bit is set, whatever the permitted bit says.
bool effective(int cap) {
    bool p = false;
    bool e = false;
    return systemSecurityCalls().capability(cap, p, e) == 0 && e;
}

// Runs `body` in a thread of its own, so that capability changes stay off
// the test's main thread.
void inThread(const std::function<void()>& body) { std::thread(body).join(); }

// Runs `body` in a forked child; its result is the child's exit status.
int inChild(const std::function<int()>& body) {
    // The child leaves through _exit, so it runs none of the parent's exit handlers. -1 covers a
    // failed fork, a failed wait and a child ended by a signal, which keeps it apart from the exit
    // codes 0 to 255 that callers use to name the step that failed.
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The order matters: supplementary groups and the gid can only be changed while still root, so
// setuid comes last. With keepCaps, PR_SET_KEEPCAPS keeps the permitted set across the setuid; the
// effective set is cleared either way. Stops at the first call that fails.
bool dropToNobody(bool keepCaps) {
    if (keepCaps && prctl(PR_SET_KEEPCAPS, 1) != 0) return false;
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// The file starts as nobody's with mode 0666 and must end as root:root with mode 0600; masking
// with 07777 keeps the permission and set-id bits and drops the file-type bits.
TEST(PersistentFileTest, FileBecomesRootsAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    utils::testing::TempFolder folder;
    const std::string path = folder / "persistent.cfg";
    utils::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666));
    ASSERT_TRUE(fd);
    ASSERT_EQ(fchown(fd.get(), kNobody, kNobody), 0);
    ASSERT_EQ(fchmod(fd.get(), 0666), 0);
    EXPECT_TRUE(protectPersistentFile(fd.get()));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each case gets a fresh fake, so ownerChanges counts from zero. CAP_FOWNER and
// CAP_DAC_READ_SEARCH are always permitted, so only the CAP_CHOWN case fails for lack of
// privilege. In the "mode refused" row ownerChanges is 0, which shows the mode is set before the
// owner and that a failure stops there.
TEST(PersistentFileTest, EachFailingStepFailsTheWhole) {
    utils::testing::TempFolder folder;
    utils::UniqueFd fd(open((folder / "f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(fd);
    struct Case {
        const char* name;
        int failMode;
        int failOwner;
        bool chownPermitted;
        bool ok;
        int ownerChanges;
    };
    const Case kCases[] = {
        {"all well", 0, 0, true, true, 1},
        {"mode refused: owner not tried", EPERM, 0, true, false, 0},
        {"owner refused", 0, EPERM, true, false, 0},
        {"privilege not held", 0, 0, false, false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::FakeSecurityCalls calls;
        calls.failMode = c.failMode;
        calls.failOwner = c.failOwner;
        calls.caps[CAP_CHOWN].permitted = c.chownPermitted;
        calls.caps[CAP_FOWNER].permitted = true;
        calls.caps[CAP_DAC_READ_SEARCH].permitted = true;
        EXPECT_EQ(protectPersistentFile(fd.get(), calls), c.ok);
        EXPECT_EQ(calls.ownerChanges, c.ownerChanges);
        if (c.ownerChanges) {
            EXPECT_EQ(calls.owner, 0u);
        }
        // Whatever happened, no capability stays raised.
        for (const auto& [cap, state] : calls.caps) EXPECT_FALSE(state.effective) << cap;
    }
    // A default fake with no permitted capability; setFileOwner reports this case with 1, not with
    // a bare failure.
    testing::FakeSecurityCalls noPrivilege;
    EXPECT_EQ(setFileOwner(fd.get(), noPrivilege), 1);
}

// A guard that finds the capability already raised leaves it raised when it ends. A guard that
// disables it puts it back on when it ends. The outermost guard lowers it again, back to the state
// it found.
TEST(PrivilegeTest, NestedGuardsRestoreWhatTheyFound) {
    testing::FakeSecurityCalls calls;
    calls.caps[CAP_DAC_READ_SEARCH].permitted = true;
    {
        const PrivilegeGuard outer({{kBackupPrivilege}}, calls);
        ASSERT_TRUE(outer.allSucceeded());
        EXPECT_TRUE(calls.caps[CAP_DAC_READ_SEARCH].effective);
        {
            const PrivilegeGuard inner({{kBackupPrivilege}}, calls);
            EXPECT_TRUE(inner.allSucceeded());
        }
        EXPECT_TRUE(calls.caps[CAP_DAC_READ_SEARCH].effective);
        {
            const PrivilegeGuard disabling({{kBackupPrivilege, false}}, calls);
            EXPECT_FALSE(calls.caps[CAP_DAC_READ_SEARCH].effective);
        }
        EXPECT_TRUE(calls.caps[CAP_DAC_READ_SEARCH].effective);
    }
    EXPECT_FALSE(calls.caps[CAP_DAC_READ_SEARCH].effective);
    // Once no guard is left, restorePrivilege is expected to fail. An unknown privilege name fails
    // too and leaves the token untouched at 0.
    PrivilegeToken token = 0;
    EXPECT_FALSE(restorePrivilege(gettid(), kBackupPrivilege, calls));
    EXPECT_FALSE(enablePrivilege(token, "SeDebugPrivilege", true, calls));
    EXPECT_EQ(token, 0);
}

// CAP_CHOWN is not permitted, so take-ownership fails and the guard reports failure. It still
// lowers the backup capability it had raised when it ends.
TEST(PrivilegeTest, FirstMissingPrivilegeStopsTheGuard) {
    testing::FakeSecurityCalls calls;
    calls.caps[CAP_DAC_READ_SEARCH].permitted = true;
    {
        // Backup is raised, take-ownership is not held, change-notify is not tried.
        const PrivilegeGuard guard({{kBackupPrivilege}, {kTakeOwnershipPrivilege}}, calls);
        EXPECT_FALSE(guard.allSucceeded());
        EXPECT_TRUE(calls.caps[CAP_DAC_READ_SEARCH].effective);
        EXPECT_FALSE(calls.caps[CAP_CHOWN].effective);
    }
    EXPECT_FALSE(calls.caps[CAP_DAC_READ_SEARCH].effective);
}

// Runs in its own thread so that the main thread's capabilities are untouched. Root normally has
// CAP_CHOWN and CAP_FOWNER permitted; clearing their effective bits first lets the test tell a
// raise from the starting state. Take-ownership raises both of them, as the checks after the inner
// guard show.
TEST(PrivilegeTest, RealCapabilitiesRaisedAndRestoredAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    inThread([] {
        // Start from a thread whose CAP_CHOWN is off but permitted.
        ASSERT_EQ(systemSecurityCalls().setCapabilityEffective(CAP_CHOWN, false), 0);
        ASSERT_EQ(systemSecurityCalls().setCapabilityEffective(CAP_FOWNER, false), 0);
        {
            const PrivilegeGuard outer({{kTakeOwnershipPrivilege}});
            ASSERT_TRUE(outer.allSucceeded());
            EXPECT_TRUE(effective(CAP_CHOWN));
            {
                // Take-ownership and restore share CAP_CHOWN.
                const PrivilegeGuard inner({{kRestorePrivilege}, {kTakeOwnershipPrivilege}});
                EXPECT_TRUE(inner.allSucceeded());
            }
            EXPECT_TRUE(effective(CAP_CHOWN));
            EXPECT_TRUE(effective(CAP_FOWNER));
        }
        EXPECT_FALSE(effective(CAP_CHOWN));
        EXPECT_FALSE(effective(CAP_FOWNER));
        {
            const PrivilegeGuard both({{kTakeOwnershipPrivilege}, {kRestorePrivilege}});
            EXPECT_TRUE(effective(CAP_CHOWN));
        }
        EXPECT_FALSE(effective(CAP_CHOWN));
        // Another thread's token cannot be changed from here.
        PrivilegeToken other = getpid() == gettid() ? 1 : getpid();
        // The helper thread's id differs from the process id, so getpid names the main thread; 1
        // is used in the unlikely case that they are equal. Either way the token belongs to
        // another thread and must be refused.
        EXPECT_FALSE(enablePrivilege(other, kBackupPrivilege, true));
        ASSERT_EQ(systemSecurityCalls().setCapabilityEffective(CAP_CHOWN, true), 0);
        ASSERT_EQ(systemSecurityCalls().setCapabilityEffective(CAP_FOWNER, true), 0);
    });
}

// The child's exit codes name the failing step: 10 the drop, 11 and 12 an enable that succeeded or
// changed the token, 13 the guard, 14 the open, 15 to 17 the owner change, 18 change-notify.
TEST(PrivilegeTest, UserWithoutCapabilitiesIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    utils::testing::TempFolder folder;
    const std::string path = folder / "f";
    { std::ofstream(path) << "x"; }
    // The folder and the file are handed to nobody before the fork, so after the drop the child
    // can still open the file. The later refusals then come from missing capabilities, and fstat
    // confirms that the failed protect left the owner as nobody.
    ASSERT_EQ(chown(folder.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    const int status = inChild([&] {
        if (!dropToNobody(false)) return 10;
        PrivilegeToken token = 0;
        if (enablePrivilege(token, kTakeOwnershipPrivilege, true)) return 11;
        if (token != 0) return 12;
        {
            const PrivilegeGuard guard({{kBackupPrivilege}, {kChangeNotifyPrivilege}});
            if (guard.allSucceeded()) return 13;
        }
        const int fd = open(path.c_str(), O_RDWR);
        if (fd < 0) return 14;
        if (setFileOwner(fd) != 1) return 15;
        if (protectPersistentFile(fd)) return 16;
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_uid != kNobody) return 17;
        // Change-notify alone needs nothing.
        const PrivilegeGuard notify({{kChangeNotifyPrivilege}});
        return notify.allSucceeded() ? 0 : 18;
    });
    EXPECT_EQ(status, 0);
}

// With keepCaps, the permitted set survives the setuid while the effective set starts cleared
// (code 11 checks it). The outer guard raises CAP_DAC_READ_SEARCH, the inner one leaves it raised,
// and only the outer guard's end lowers it (code 15 otherwise).
TEST(PrivilegeTest, UserKeepingCapabilitiesRaisesThemForTheGuardOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    const int status = inChild([] {
        // Permitted kept across setuid, effective cleared.
        if (!dropToNobody(true)) return 10;
        if (effective(CAP_DAC_READ_SEARCH)) return 11;
        {
            const PrivilegeGuard outer({{kBackupPrivilege}});
            if (!outer.allSucceeded() || !effective(CAP_DAC_READ_SEARCH)) return 12;
            {
                const PrivilegeGuard inner({{kBackupPrivilege}});
                if (!inner.allSucceeded()) return 13;
            }
            if (!effective(CAP_DAC_READ_SEARCH)) return 14;
        }
        return effective(CAP_DAC_READ_SEARCH) ? 15 : 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(OwnerOnlyDirectoryTest, MadeForTheCallerOnly) {
    utils::testing::TempFolder folder;
    const std::string path = folder / "known";
    // umask(0) lets the check see exactly the mode the function asks for; the old mask is restored
    // right after. lstat keeps a symlink from passing as the directory.
    const mode_t old = umask(0);
    EXPECT_EQ(createOwnerOnlyDirectory(path), 0);
    umask(old);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    errno = 0;
    // An existing path is not reused: the second call fails with EEXIST.
    EXPECT_EQ(createOwnerOnlyDirectory(path), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST(OwnerOnlyDirectoryTest, NetworkFileSystemsAreRefused) {
    utils::testing::TempFolder folder;
    // The fake reports each of these file-system magic numbers in turn. Each must fail with
    // kErrorNotSupported and leave no "d" behind. The default fake then succeeds at the same path,
    // which shows that the refusals created nothing.
    const long kNetwork[] = {0x6969, 0x517B, 0xFF534D42, 0xFE534D42, 0x65735546};
    for (const long magic : kNetwork) {
        SCOPED_TRACE(magic);
        testing::FakeSecurityCalls calls;
        calls.fileSystemMagic = magic;
        errno = 0;
        EXPECT_EQ(createOwnerOnlyDirectory(folder / "d", calls), -1);
        EXPECT_EQ(errno, kErrorNotSupported);
        EXPECT_NE(access((folder / "d").c_str(), F_OK), 0);
    }
    testing::FakeSecurityCalls local;
    EXPECT_EQ(createOwnerOnlyDirectory(folder / "d", local), 0);
}

// The file is read from "<home>/Vantrel/internet-settings.conf". The rows show that CRLF and a
// missing final newline are accepted, that a non-number is found and gives 0, and that the key's
// case must match exactly.
TEST(RevocationSettingTest, ReadsTheUsersSetting) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        bool found;
        uint32_t value;
    };
    const Case kCases[] = {
        {"no file", nullptr, false, 0},
        {"no line", "Other=1\n", false, 0},
        {"on", "Other=7\nCertificateRevocation=1\n", true, 1},
        {"off, CRLF", "CertificateRevocation=0\r\n", true, 0},
        {"no newline", "CertificateRevocation=512", true, 512},
        {"not a number", "CertificateRevocation=yes\n", true, 0},
        {"other case is another name", "certificaterevocation=1\n", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        utils::testing::TempFolder home;
        if (c.text) {
            ASSERT_EQ(mkdir((home / "Vantrel").c_str(), 0700), 0);
            std::ofstream(home / "Vantrel/internet-settings.conf") << c.text;
        }
        // Preset to 99 so that a found value of 0 is really written; the value is only checked
        // when something was found.
        uint32_t value = 99;
        EXPECT_EQ(readRevocationSetting(value, home.path()), c.found);
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
    }
    uint32_t value = 0;
    // An empty home path finds nothing.
    EXPECT_FALSE(readRevocationSetting(value, ""));
}

// The environment is shared by the whole process, so the old XDG_CONFIG_HOME is saved and then
// restored, or unset when it was absent. The relative case can only be checked when HOME is
// absolute.
TEST(UserConfigHomeTest, FollowsTheEnvironment) {
    const char* oldXdg = getenv("XDG_CONFIG_HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "";
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-home", 1);
    EXPECT_EQ(userConfigHome(), "/tmp/xdg-home");
    // A relative value is ignored, as the base-directory rules say.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    const char* home = getenv("HOME");
    if (home && home[0] == '/') {
        EXPECT_EQ(userConfigHome(), std::string(home) + "/.config");
    }
    if (oldXdg)
        setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vantrel::platform
