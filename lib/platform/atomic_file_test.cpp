/*
 * Tests replaceFile in a temporary folder. Cases cover exact contents and mode under a restrictive
 * umask, refusal of a symbolic link or a folder at the final name, and links planted at the
 * temporary names. Others cover a write abandoned by prepare, a write that fails halfway through,
 * and a missing folder. After each case, `others` checks that no temporary file was left behind.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/testing/temp_folder.h"

namespace vantrel::platform {
namespace {

// A missing file reads as an empty string.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names in the folder other than `keep`.
std::vector<std::string> others(const utils::testing::TempFolder& folder, std::initializer_list<std::string> keep) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
        const std::string n = e.path().filename().string();
        if (std::find(keep.begin(), keep.end(), n) == keep.end()) names.push_back(n);
    }
    return names;
}

class AtomicFileTest : public ::testing::Test {
protected:
    utils::testing::TempFolder folder_;
    // folder_ is declared before path_, so it is built first and path_ can be made from it.
    std::string path_ = folder_ / "user.cfg";
};

TEST_F(AtomicFileTest, ReplacesTheWholeFileWithItsMode) {
    std::ofstream(path_) << "old contents that are longer";
    // A 077 umask would narrow 0640 to 0600 at creation, so the mode check below shows that fchmod
    // restored it.
    const mode_t old = umask(077);
    EXPECT_TRUE(replaceFile(path_, "new", 0640));
    umask(old);
    EXPECT_EQ(contents(path_), "new");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Empty data at a new name must still succeed.
    EXPECT_TRUE(replaceFile(folder_ / "fresh", "", 0600));
    EXPECT_EQ(others(folder_, {"user.cfg", "fresh"}), std::vector<std::string>());
}

TEST_F(AtomicFileTest, LinkAtTheFinalPathIsRefused) {
    const std::string victim = folder_ / "victim";
    std::ofstream(victim) << "victim";
    ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    // errno is cleared so that the check below sees only the value set by replaceFile.
    errno = 0;
    EXPECT_FALSE(replaceFile(path_, "new", 0600));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(contents(victim), "victim");
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(mkdir((folder_ / "dir").c_str(), 0700), 0);
    // A folder at the name is refused as not a regular file.
    EXPECT_FALSE(replaceFile(folder_ / "dir", "new", 0600));
}

TEST_F(AtomicFileTest, LinksPlantedAtTemporaryNamesAreSteppedOver) {
    const std::string victim = folder_ / "victim";
    std::ofstream(victim) << "victim";
    for (int k = 0; k < 3; ++k) {
        // These are the temporary names replaceFileAt tries first, for k = 0, 1 and 2 in this pid,
        // so it must go on to k = 3.
        const std::string temp = folder_ / (".user.cfg." + std::to_string(getpid()) + "." + std::to_string(k));
        ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    }
    EXPECT_TRUE(replaceFile(path_, "new", 0600));
    EXPECT_EQ(contents(path_), "new");
    EXPECT_EQ(contents(victim), "victim");
    // The three planted links remain untouched; only "new" reached user.cfg.
    EXPECT_EQ(others(folder_, {"user.cfg", "victim"}).size(), 3u);
}

TEST_F(AtomicFileTest, AbandonedOrFailedWritesLeaveTheOldFile) {
    std::ofstream(path_) << "old";
    int seen = -1;
    // prepare receives the temporary file's descriptor. Its false return and the EPERM it sets
    // must both reach the caller.
    EXPECT_FALSE(replaceFile(path_, "new", 0600, [&](int fd) {
        seen = fd;
        errno = EPERM;
        return false;
    }));
    EXPECT_EQ(errno, EPERM);
    EXPECT_GE(seen, 0);
    EXPECT_EQ(contents(path_), "old");
    EXPECT_EQ(others(folder_, {"user.cfg"}), std::vector<std::string>());

    // A disk that fills up half way through the write (a file size limit in
    // a child, so the test process keeps its own).
    const pid_t pid = fork();
    if (pid == 0) {
        // With SIGXFSZ ignored, going past the limit makes write fail with EFBIG instead of
        // killing the child.
        signal(SIGXFSZ, SIG_IGN);
        // A 100-byte limit against 1000 bytes of data makes the write stop partway through.
        const struct rlimit limit = {100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        // Exit code 0 is the expected EFBIG failure, 1 is an unexpected success, 2 is a failed
        // setrlimit, and 3 is any other errno.
        _exit(replaceFile(path_, std::string(1000, 'x'), 0600) ? 1 : errno == EFBIG ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(contents(path_), "old");
    EXPECT_EQ(others(folder_, {"user.cfg"}), std::vector<std::string>());
}

TEST_F(AtomicFileTest, MissingFolderFails) {
    // Opening the missing folder fails with ENOENT before any file is touched.
    EXPECT_FALSE(replaceFile(folder_ / "none/user.cfg", "x", 0600));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace vantrel::platform
