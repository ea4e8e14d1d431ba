/*
 * Checks the logs from the outside: openLogs and closeLogs are called through a fixture, lines are
 * written with logDebug and logError, and the files are read back after closing. The tests cover
 * category names in debug lines, the source prefix and the format cut in error lines, silence
 * before opening and after closing, and the files' mode bits. Each test gets a fresh temporary
 * root, and TearDown closes the logs only when a test left them open.
 */
#include "vpncmgr/service_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log_man.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vpncmgr {
namespace {

// A file that cannot be opened gives an empty vector, so a missing log reads as a log with no
// lines.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    // Lines end with "\r\n".
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// A program's logs under a test root, closed at the end.
class ServiceLogs : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test when the temporary root could not be made; every path below is built on
        // it.
        ASSERT_FALSE(root_.path().empty());
        folder_ = root_.path() + "/var/log/vantrel/";
    }
    void TearDown() override {
        // opened_ is cleared by closeAndRead, so a test that already closed the logs does not
        // close them a second time.
        if (opened_) closeLogs(manager_);
    }
    void open() {
        ASSERT_TRUE(openLogs(folder_, manager_)) << manager_.getErrorText();
        opened_ = true;
    }
    // Closing flushes and releases the files.
    std::vector<std::string> closeAndRead(const char* name) {
        closeLogs(manager_);
        opened_ = false;
        return lines(folder_ + name);
    }

    utils::testing::TempFolder root_;
    std::string folder_;
    log::LogMan manager_{""};
    bool opened_ = false;
};

TEST_F(ServiceLogs, EveryCategoryWritesUnderItsName) {
    open();
    struct Case {
        unsigned category;
        const char* name;
    };
    constexpr Case kCases[] = {{1, "warning"}, {2, "info"},     {3, "vpnRpc"},    {4, "vpnMgr"},
                               {5, "engine"},  {6, "libVpn"},   {7, "vpnClient"}, {8, "vpnCipher"},
                               {9, "vpnSSL"},  {10, "vpnMain"}, {11, "vpnSys"},   {12, "vpnCore"}};
    for (const Case& c : kCases) logDebug(c.category, "line of %u", c.category);
    const std::vector<std::string> got = closeAndRead("debug.log");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string text = "line of " + std::to_string(c.category);
        bool found = false;
        for (const std::string& line : got) {
            // The line must end with the text, so "line of 1" does not match the line for category
            // 10, which ends "line of 10".
            if (line.find(text) == std::string::npos || line.size() != line.find(text) + text.size()) continue;
            found = true;
            EXPECT_NE(line.find(std::string("{") + c.name + "}"), std::string::npos) << line;
            EXPECT_EQ(line[0], '[') << "date prefix: " << line;
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(ServiceLogs, ErrorLinesBeginWithTheirSource) {
    open();
    logError("engine", "Failed to load persistent config: %s (%d).", "File 'x' does not exist.", 1);
    // The source holds a '%', and the expected line shows it unchanged.
    logError("100%", "rate %d", 7);
    const std::vector<std::string> got = closeAndRead("error.log");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("] engine: Failed to load persistent config: File 'x' does not exist. (1)."),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find("] 100%: rate 7"), std::string::npos) << "a source is never a format: " << got[1];
}

TEST_F(ServiceLogs, LongFormatLosesItsEnd) {
    open();
    const std::string longText(600, 'a');
    // Source, ": " and the format's first 503 characters make 511; the "%d"
    // at the end of the format falls away.
    logError("source", (longText + "%d").c_str(), 5);
    // Cut inside a conversion: the broken conversion is dropped too.
    logError("s", (std::string(506, 'b') + "%llu").c_str(), 1ull);
    const std::vector<std::string> got = closeAndRead("error.log");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("] source: " + std::string(503, 'a')), std::string::npos);
    EXPECT_EQ(got[0].substr(got[0].size() - 4), "aaaa") << "cut at 511 characters of format";
    EXPECT_EQ(got[0].find("a5"), std::string::npos);
    // "s", ": " and 506 'b's make 509 characters, so only "%l" of "%llu" fits in 511, and that
    // broken conversion is dropped.
    EXPECT_EQ(got[1].substr(got[1].size() - 3), "bbb");
}

TEST_F(ServiceLogs, WithoutOpenLogsNothingIsWrittenAndNothingFails) {
    logError("engine", "nobody reads %s", "this");
    logDebug(kLogEngine, "nor %s", "this");
    struct stat st;
    // Logging before openLogs must not even create the log folder.
    EXPECT_NE(stat(folder_.c_str(), &st), 0) << "no folder made";
    open();
    // Closing here leaves an empty error.log, which shows that the call made before opening was
    // not held back and written later.
    closeAndRead("error.log");
    logError("engine", "after close %d", 1);
    // The line logged after closeLogs must not reach the file left behind.
    EXPECT_TRUE(lines(folder_ + "error.log").empty());
}

TEST_F(ServiceLogs, FilesAreReadableByTheGroupOnly) {
    open();
    logError("x", "y");
    closeAndRead("error.log");
    for (const char* name : {"debug.log", "error.log"}) {
        struct stat st;
        ASSERT_EQ(stat((folder_ + name).c_str(), &st), 0) << name;
        // The 07777 mask keeps the permission bits together with the setuid, setgid and sticky
        // bits and drops the file-type bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
}

}  // namespace
}  // namespace vantrel::vpncmgr
