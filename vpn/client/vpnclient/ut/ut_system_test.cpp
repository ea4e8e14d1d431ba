#include "client/vpnclient/ut/ut_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "client/vpnclient/ut/ut_holdall.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vpnclient::ut {
namespace {

constexpr uid_t kNobody = 65534;

// Runs `check` in a child whose ids are set by setresuid(ruid, euid, suid);
// its answer is the child's exit status (1 true, 0 false, 2 ids not set).
int answerAs(uid_t ruid, uid_t euid, uid_t suid, const std::function<bool()>& check) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresuid(ruid, euid, suid) != 0) ::_exit(2);
        ::_exit(check() ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(UtSystemTest, ElevatedOnlyWithEffectiveUidZero) {
    ASSERT_EQ(::geteuid(), 0u) << "the test forks children with other ids";
    EXPECT_TRUE(isProcessElevated());
    // Real uid 0 but effective uid not: not elevated.
    EXPECT_EQ(answerAs(0, kNobody, 0, isProcessElevated), 0);
    EXPECT_EQ(answerAs(kNobody, kNobody, kNobody, isProcessElevated), 0);
}

TEST(UtSystemTest, WritabilityFollowsTheEffectiveUid) {
    ASSERT_EQ(::geteuid(), 0u);
    utils::testing::TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const std::string rootFile = folder / "persistent.cfg";
    std::ofstream(rootFile) << "<config/>";
    ::chmod(rootFile.c_str(), 0644);
    const QString path = QString::fromStdString(rootFile);
    const QString missingInRootFolder = QString::fromStdString(folder / "missing.cfg");
    auto writable = [](const QString& p) { return [p] { return utIsFileWritable(p); }; };

    EXPECT_TRUE(utIsFileWritable(path));
    EXPECT_TRUE(utIsFileWritable(missingInRootFolder));
    // Real uid 0 with another effective uid: the effective one decides.
    EXPECT_EQ(answerAs(0, kNobody, 0, writable(path)), 0);
    EXPECT_EQ(answerAs(kNobody, kNobody, kNobody, writable(path)), 0);
    EXPECT_EQ(answerAs(kNobody, kNobody, kNobody, writable(missingInRootFolder)), 0);
    // Doubt answers false.
    EXPECT_FALSE(utIsFileWritable(QString()));
    EXPECT_FALSE(utIsFileWritable(QString::fromStdString(folder / "no-folder/persistent.cfg")));
    // A file the user owns is writable for them.
    ASSERT_EQ(::chown(rootFile.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(answerAs(kNobody, kNobody, kNobody, writable(path)), 1);
}

TEST(UtSystemTest, WindowsVersionQuestionsAreFalseOnLinux) {
    EXPECT_FALSE(utIsVista());
    EXPECT_FALSE(utIsWindows2000());
}

TEST(UtSystemTest, VersionsAndTitle) {
    EXPECT_EQ(utModuleVersion(), "6.6.0.5729");
    EXPECT_EQ(utVersionString("6.6.0 build 5729", "T"), "6.6.0 build 5729");
    EXPECT_EQ(utVersionString("other"), "6.6.0 build 5729");  // kept from the first call
    EXPECT_EQ(utAppTitle(), "");
    UtHoldall::instance().setString(kUtHoldAppTitle, QString("Vantrel VPN Client"));
    EXPECT_EQ(utAppTitle(), "Vantrel VPN Client");
}

TEST(UtSystemTest, TextConversions) {
    const QString text = QString::fromUtf8("a\xC3\xA4\xE2\x82\xAC");  // a ä €
    EXPECT_EQ(utToStdWString(text), std::wstring(L"a\u00E4\u20AC"));
    EXPECT_EQ(utToStdString(QString::fromUtf8("a\xC3\xA4")), std::string("a\xE4"));
}

}  // namespace
}  // namespace vantrel::vpnclient::ut
