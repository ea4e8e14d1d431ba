#include "tvxsvc/engine_holder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "utils/testing/temp_folder.h"

namespace vantrel::tvxsvc {
namespace {

using namespace std::chrono_literals;

// The time scale only moves the engine's clock of a program under a test
// root; a service the system starts keeps real time whatever it is given.
TEST(EngineClock, TheTimeScaleCountsOnlyUnderATestRoot) {
    struct Case {
        const char* root;
        const char* scale;                    // null: unset
        std::chrono::milliseconds reconnect;  // what 30 s of the clock last
    };
    const Case cases[] = {
        {"", "10", 30s},           {"", nullptr, 30s},       {"/tmp/root", nullptr, 30s},
        {"/tmp/root", "10", 3s},   {"/tmp/root", "0", 30s},  {"/tmp/root", "1001", 30s},
        {"/tmp/root", "10x", 30s}, {"/tmp/root", "-5", 30s}, {"/tmp/root", "", 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + (c.scale ? c.scale : "unset"));
        if (c.scale) {
            ::setenv(kTimeScaleVariable, c.scale, 1);
        } else {
            ::unsetenv(kTimeScaleVariable);
        }
        ServiceFolders folders;
        folders.root = c.root;
        const utils::Clock& clock = engineClock(folders);
        EXPECT_EQ(clock.realSpan(30s), c.reconnect);
        EXPECT_EQ(&clock == &utils::steadyClock(), c.reconnect == 30s);
    }
    ::unsetenv(kTimeScaleVariable);
}

// The state folder is left root's and 0755 (older versions made it 0700,
// which kept every user's tray program from the published certificate); one
// that is not root's folder is refused.
TEST(StateFolder, RootsFolderEveryUserMayEnter) {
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
             EXPECT_EQ(chown(state.c_str(), 65534, 65534), 0);
         },
         " is owned by uid 65534, not root"},
        {"a link",
         [&] {
             std::filesystem::create_directories(top / "var/lib");
             std::filesystem::create_directory(top / "elsewhere");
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
        std::filesystem::remove_all(top / "var");
        std::filesystem::remove_all(top / "elsewhere");
        c.make();
        std::string why;
        EXPECT_EQ(prepareStateFolder(state, why), c.fault == nullptr) << why;
        struct stat st {};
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
