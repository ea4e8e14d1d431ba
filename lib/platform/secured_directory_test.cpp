/*
 * Checks how account kinds map to users and groups, how local and network paths are judged, and
 * createSecuredDirectory. A new folder must end up at exactly 0700, and a second call must fail
 * and leave it alone. Links, network paths and unknown kinds must be refused before anything is
 * created.
 */
#include "platform/secured_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "utils/testing/temp_folder.h"

namespace vantrel::platform {
namespace {

TEST(WellKnownSid, KindsMapToAccounts) {
    struct Case {
        int kind;
        bool isGroup;
        bool root;
    };
    // kSidCreatorOwner is checked apart from the table because its uid is geteuid(), not 0.
    // kSidUsers is a group, so its uid is not checked.
    constexpr Case kCases[] = {{kSidAdministrators, false, true},
                               {kSidLocalSystem, false, true},
                               {kSidUsers, true, false},
                               {kSidService, false, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.kind);
        WellKnownSid sid;
        ASSERT_EQ(allocateWellKnownSid(c.kind, sid), 0);
        EXPECT_EQ(sid.isGroup, c.isGroup);
        if (c.root) {
            EXPECT_EQ(sid.uid, 0u);
        }
    }
    WellKnownSid owner;
    ASSERT_EQ(allocateWellKnownSid(kSidCreatorOwner, owner), 0);
    EXPECT_EQ(owner.uid, geteuid());
    WellKnownSid none;
    // 5 and -1 lie just outside the defined kinds on both sides.
    EXPECT_EQ(allocateWellKnownSid(5, none), EINVAL);
    EXPECT_EQ(allocateWellKnownSid(-1, none), EINVAL);
}

TEST(FixedDrive, NetworkAndLocalPaths) {
    // Two leading backslashes or slashes give false before statfs is ever called.
    EXPECT_FALSE(isOnFixedDrive("\\\\server\\share\\dir"));
    EXPECT_FALSE(isOnFixedDrive("//server/share"));
    utils::testing::TempFolder tmp;
    EXPECT_TRUE(isOnFixedDrive(tmp.path()));
    // The missing path is judged by walking up to tmp, the nearest part that exists.
    EXPECT_TRUE(isOnFixedDrive(tmp / "not/yet/there"));
    // This fails statfs, walks up to "relative" and then to ".", so the test's working folder must
    // be local.
    EXPECT_TRUE(isOnFixedDrive("relative/path"));
}

TEST(SecuredDirectory, CreatesPrivateFolderOnce) {
    utils::testing::TempFolder tmp;
    const std::string dir = tmp / "dbSSL";
    // Restored right after the call so later tests see the old mask.
    const mode_t oldMask = umask(0);  // the mode must not depend on the umask
    ASSERT_EQ(createSecuredDirectory(dir, kSidAdministrators, kSidLocalSystem), 0);
    umask(oldMask);
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so any extra special bit fails
    // the check.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
    }

    // A second call leaves the folder as it was.
    ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
    EXPECT_EQ(createSecuredDirectory(dir, kSidAdministrators, kSidLocalSystem), 1);
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(SecuredDirectory, RefusesLinksNetworkPathsAndUnknownKinds) {
    utils::testing::TempFolder tmp;
    const std::string target = tmp / "elsewhere";
    const std::string link = tmp / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The link dangles, and mkdir does not follow it, so it fails with EEXIST and the call returns
    // 1.
    EXPECT_EQ(createSecuredDirectory(link, kSidAdministrators, kSidLocalSystem), 1);
    struct stat st {};
    EXPECT_NE(lstat(target.c_str(), &st), 0);  // nothing made through the link

    // The network check runs before the kinds are looked at, so this gives 50.
    EXPECT_EQ(createSecuredDirectory("\\\\host\\share\\dbSSL", 0, 1), 50);
    EXPECT_EQ(createSecuredDirectory(tmp / "bad", 0, 9), EINVAL);
    EXPECT_NE(lstat((tmp / "bad").c_str(), &st), 0);
}

}  // namespace
}  // namespace vantrel::platform
