/*
 * Runs the GUI log setup in a home made by testing::TestHome. It checks the folder chosen from the
 * environment, the 0700 and 0600 modes left on disk, and that a logged line reaches error.log.
 */
#include "client/vpnclient/gui_logs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/vpnclient/testing/test_home.h"
#include "log/log_man.h"
#include "vpncmgr/service_log.h"

namespace vantrel::vpnclient {
namespace {

// Returns 0 when stat fails, so a missing file fails the mode checks too.
unsigned mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(GuiLogsTest, FolderFollowsXdgStateHome) {
    testing::TestHome home;
    EXPECT_EQ(guiLogFolder(), home.state() + "/Vantrel/logs/");
    ::setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored
    EXPECT_EQ(guiLogFolder(), home.path() + "/.local/state/Vantrel/logs/");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(guiLogFolder(), home.path() + "/.local/state/Vantrel/logs/");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(guiLogFolder(), "");
}

TEST(GuiLogsTest, LogsArePrivateAndWritten) {
    testing::TestHome home;
    ::umask(022);
    const std::string folder = home.state() + "/Vantrel/logs";
    {
        log::LogMan manager("");
        ASSERT_TRUE(openGuiLogs(manager));
        vpncmgr::logError("GuiLogsTest", "line %d", 7);
        vpncmgr::logDebug(vpncmgr::kLogInfo, "debug %s", "line");
        // The logs are closed before error.log is read back.
        vpncmgr::closeLogs(manager);
    }
    EXPECT_EQ(mode(home.state() + "/Vantrel"), 0700u);
    EXPECT_EQ(mode(folder), 0700u);
    for (const char* name : {"debug.log", "debug.log.idx", "error.log", "error.log.idx"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode(folder + "/" + name), 0600u);
    }
    std::ifstream in(folder + "/error.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("GuiLogsTest: line 7"), std::string::npos) << text.str();
}

// A folder left 0755 and a file left 0644 must be narrowed by chmod and fchmod, not just kept as
// they are.
TEST(GuiLogsTest, OpenFolderAndFilesOfAnEarlierRunAreNarrowed) {
    testing::TestHome home;
    const std::string folder = home.state() + "/Vantrel/logs";
    ::mkdir(home.state().c_str(), 0755);
    ::mkdir((home.state() + "/Vantrel").c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    std::ofstream(folder + "/error.log") << "";
    ::chmod((folder + "/error.log").c_str(), 0644);
    log::LogMan manager("");
    ASSERT_TRUE(openGuiLogs(manager));
    vpncmgr::closeLogs(manager);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder + "/error.log"), 0600u);
}

}  // namespace
}  // namespace vantrel::vpnclient
