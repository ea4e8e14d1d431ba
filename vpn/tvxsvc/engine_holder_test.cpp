/*
 * Runs prepareStateFolder as root on six shapes of var/lib/vantrel under a temporary folder.
 * Accepted folders must end up 0755 and owned by uid 0, and refused ones must give the exact
 * reason text.
 */
#include "tvxsvc/engine_holder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "utils/testing/temp_folder.h"

namespace vantrel::tvxsvc {
namespace {

// The state folder is left root's and 0755 (older versions made it 0700,
// which kept every user's tray program from the published certificate); one
// that is not root's folder is refused.
TEST(StateFolder, RootsFolderEveryUserMayEnter) {
    // Ownership checks and chown need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const utils::testing::TempFolder top;
    const std::string state = top / "var/lib/vantrel";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* fault;  // null: accepted
    };
    const Case cases[] = {
        {"missing", [] {}, nullptr},
        {"an older version's", [&] { std::filesystem::create_directories(state), chmod(state.c_str(), 0700); },
         nullptr},
        {"open to all", [&] { std::filesystem::create_directories(state), chmod(state.c_str(), 01777); }, nullptr},
        {"a user's",
         [&] {
             std::filesystem::create_directories(state);
             // The chown needs root, and uid 65534 makes a folder that is not root's.
             ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
         },
         " is owned by uid 65534, not root"},
        {"a link",
         [&] {
             std::filesystem::create_directories(top / "var/lib");
             std::filesystem::create_directory(top / "elsewhere");
             // lstat sees the link itself, not its target, so this case is refused as not a
             // folder.
             std::filesystem::create_directory_symlink(top / "elsewhere", state);
         },
         " is not a folder"},
        {"a file",
         [&] {
             std::filesystem::create_directories(top / "var/lib");
             std::ofstream(state) << "x";
         },
         " is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's folder, link or file.
        std::filesystem::remove_all(top / "var");
        std::filesystem::remove_all(top / "elsewhere");
        c.make();
        std::string why;
        EXPECT_EQ(prepareStateFolder(state, why), c.fault == nullptr) << why;
        struct stat st {};
        // The path must exist afterwards, including the "missing" case, whose folder
        // prepareStateFolder created.
        ASSERT_EQ(lstat(state.c_str(), &st), 0);
        if (!c.fault) {
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_EQ(st.st_uid, 0u);
        } else {
            EXPECT_EQ(why, "state folder " + state + c.fault);
        }
    }
}

}  // namespace
}  // namespace vantrel::tvxsvc
