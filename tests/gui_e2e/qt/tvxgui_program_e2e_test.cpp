// The tray program tvxgui itself, run by an ordinary user (uid 65534) on
// the offscreen platform against the real tvxsvc: it reaches the service,
// and when the service is killed it shows the lost connection, keeps
// trying and comes back by itself, however often.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../service_e2e/tunnel_network.h"
#include "../service_process.h"
#include "utils/testing/program_path.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::tvxsvc::e2e {
namespace {

constexpr uid_t kNobody = 65534;

// How often `text` stands in `haystack`.
std::size_t countOf(const std::string& haystack, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++n;
    return n;
}

// tvxgui started as uid 65534 with SIGPIPE at its default (as a session
// starts it), its files in `home`; killed when the object goes.
class TrayProgram {
public:
    TrayProgram(const std::string& program, const std::string& home, const std::string& root, uint16_t port) {
        const std::vector<std::string> env = {
            "QT_QPA_PLATFORM=offscreen",
            "HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/config",
            "XDG_STATE_HOME=" + home + "/state",
            "XDG_RUNTIME_DIR=" + home + "/runtime",
            "VANTREL_ROOT=" + root,
            "VANTREL_CONTROL_PORT=" + std::to_string(port),
            "PATH=/usr/bin:/bin",
        };
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const std::string output = home + "/output";
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            // The test ignores SIGPIPE; a program started by a session does not.
            signal(SIGPIPE, SIG_DFL);
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0 || dup2(out, STDOUT_FILENO) < 0 ||
                dup2(out, STDERR_FILENO) < 0) {
                _exit(120);
            }
            execve(argv[0], argv, envp.data());
            _exit(121);
        }
        close(out);
    }
    ~TrayProgram() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // "running", or how it ended.
    std::string state() {
        if (pid_ <= 0) return "not started";
        int status = 0;
        if (ended_.empty() && waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                         : "exited with " + std::to_string(WEXITSTATUS(status));
        }
        return ended_.empty() ? "running" : ended_;
    }

private:
    pid_t pid_ = -1;
    std::string ended_;
};

class TrayProgramEndToEnd : public TunnelNetwork {
protected:
    uint16_t port_ = randomPort();  // each test has its own namespace
};

TEST_F(TrayProgramEndToEnd, AnOrdinaryUsersTrayProgramOutlivesTheServiceAndComesBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    network();
    // The test root stands in for /: every user may enter it and /var/lib.
    std::filesystem::create_directories(root_.path() + "/var/lib");
    for (const char* folder : {"", "/var", "/var/lib"}) {
        ASSERT_EQ(chmod((root_.path() + folder).c_str(), 0755), 0);
    }
    auto service = std::make_unique<Service>(root_.path(), port_);
    ASSERT_TRUE(service->waitFor("Engine is running", 30)) << service->output();

    // The program where the user can reach it, wherever the clone is.
    const utils::testing::TempFolder bin;
    ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
    const std::string program = bin / "tvxgui";
    std::filesystem::copy_file(utils::testing::fromThisProgram(TVXGUI_PROGRAM), program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const utils::testing::TempFolder home;
    for (const char* folder : {"", "/config", "/state", "/runtime"}) {
        const std::string path = home.path() + folder;
        std::filesystem::create_directories(path);
        ASSERT_EQ(chmod(path.c_str(), 0700), 0);
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
    const std::string log = home.path() + "/state/Vantrel/logs/debug.log";
    const std::string connected = "CellBase RPC Client v0.5 connected.";

    TrayProgram tray(program, home.path(), root_.path(), port_);
    auto trace = [&] { return "tvxgui " + tray.state() + "\n" + readAll(home.path() + "/output") + readAll(log); };
    ASSERT_TRUE(eventually([&] { return countOf(readAll(log), connected) == 1; }, 30s)) << trace();
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::size_t failedBefore = countOf(readAll(log), "CellBase RPC Client connection failed");
        service->kill9();
        // It noticed, and keeps trying while the service is away.
        ASSERT_TRUE(eventually(
            [&] {
                return tray.state() != "running" ||
                       countOf(readAll(log), "CellBase RPC Client connection failed") > failedBefore;
            },
            30s))
            << trace();
        ASSERT_EQ(tray.state(), "running") << trace();
        EXPECT_NE(readAll(log).find("CellBase RPC Client connection lost."), std::string::npos) << trace();
        service = std::make_unique<Service>(root_.path(), port_);
        ASSERT_TRUE(service->waitFor("Engine is running", 30)) << service->output();
        ASSERT_TRUE(eventually([&] { return countOf(readAll(log), connected) == round + 1; }, 30s)) << trace();
        EXPECT_EQ(tray.state(), "running") << trace();
    }
}

}  // namespace
}  // namespace vantrel::tvxsvc::e2e
