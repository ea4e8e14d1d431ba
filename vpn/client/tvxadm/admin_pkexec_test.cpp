// The client through the real pkexec and polkitd, in a mount namespace of
// this test process: a private system bus on a tmpfs over /run/dbus (which
// starts polkitd on demand) and a folder holding only the helper's action,
// written by "RegServer", bound over polkit's actions folder. Nothing of the
// machine's bus or polkit set-up is touched. No authentication agent runs,
// so only the outcomes without a prompt are tested: root passes, a user
// without authorisation is refused.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/tvxadm/admin_client.h"
#include "client/tvxadm/testing/helper_root.h"

namespace vantrel::tvxadm {
namespace {

using namespace std::chrono_literals;

constexpr char kDbusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr char kBusFolder[] = "/run/dbus";
constexpr char kBusSocket[] = "/run/dbus/system_bus_socket";
constexpr char kActions[] = "/usr/share/polkit-1/actions";

class PkexecTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {kPkexecPath, kDbusDaemon, kPolkitd}) {
            if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
        }
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        mkdir(kBusFolder, 0755);
        ASSERT_EQ(mount("tmpfs", kBusFolder, "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        // The action as "RegServer" writes it, naming the helper's copy that
        // every user can reach: pkexec run by a user must find the program
        // before it asks polkit, wherever the build tree lies (a clone in a
        // 0700 folder).
        HelperProcess reg = testing::spawnHelper(root_.path(), {"-RegServer"}, 0);
        ASSERT_EQ(testing::finish(reg), 0);
        ASSERT_EQ(mount((root_.path() + kActions).c_str(), kActions, nullptr, MS_BIND, nullptr), 0) << strerror(errno);

        bus_ = fork();
        ASSERT_GE(bus_, 0);
        if (bus_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execl(kDbusDaemon, kDbusDaemon, "--system", "--nofork", "--nopidfile", static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (access(kBusSocket, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(access(kBusSocket, F_OK), 0) << "the private system bus did not start";
    }

    void TearDown() override {
        // polkitd leaves with its bus.
        if (bus_ > 0) {
            kill(bus_, SIGTERM);
            waitpid(bus_, nullptr, 0);
        }
        // Only needed when several cases share one process.
        umount2(kActions, MNT_DETACH);
        umount2(kBusFolder, MNT_DETACH);
    }

    static AdminHelperClient pkexecClient() {
        return AdminHelperClient(std::make_unique<CommandLauncher>(
            std::vector<std::string>{kPkexecPath, testing::helperProgramForOtherUsers()}));
    }

    testing::HelperRoot root_;
    pid_t bus_ = -1;
};

TEST_F(PkexecTest, RootPassesAndGetsAnElevatedHelper) {
    AdminHelperClient client = pkexecClient();
    const Outcome o = client.object();
    ASSERT_TRUE(o.ok()) << outcomeText(o);
    bool elevated = false;
    ASSERT_TRUE(client.isElevated(elevated).ok());
    EXPECT_TRUE(elevated);
    EXPECT_EQ(client.apiVersion(), 1);
}

TEST_F(PkexecTest, AUserWithoutAuthorisationIsRefusedWithTheClearMessage) {
    const passwd* pw = getpwnam("nobody");
    const uid_t nobody = pw ? pw->pw_uid : 65534;
    const gid_t group = pw ? pw->pw_gid : 65534;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 || setresuid(nobody, nobody, nobody) != 0)
            _exit(100);
        AdminHelperClient client = pkexecClient();
        const Outcome o = client.object();
        const bool clear =
            outcomeText(o) == "You are not authorised to change the persistent VPN connection of this computer.";
        _exit(o.kind == Outcome::kNotAuthorised && clear && !client.hasObject() ? 0 : 10 + o.kind);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "outcome kind " << WEXITSTATUS(status) - 10;
}

// Without polkit (its bus gone) pkexec asks nobody and still ends with 127:
// the user is told that no authentication agent runs, not that the request
// was refused.
TEST_F(PkexecTest, WithoutPolkitNobodyIsAskedAndTheMessageSaysSo) {
    kill(bus_, SIGTERM);
    waitpid(bus_, nullptr, 0);
    bus_ = -1;
    const passwd* pw = getpwnam("nobody");
    const uid_t nobody = pw ? pw->pw_uid : 65534;
    const gid_t group = pw ? pw->pw_gid : 65534;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 || setresuid(nobody, nobody, nobody) != 0)
            _exit(100);
        AdminHelperClient client = pkexecClient();
        const Outcome o = client.object();
        _exit(o.kind == Outcome::kNoAgent && !client.hasObject() ? 0 : 10 + o.kind);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "outcome kind " << WEXITSTATUS(status) - 10;
}

}  // namespace
}  // namespace vantrel::tvxadm
