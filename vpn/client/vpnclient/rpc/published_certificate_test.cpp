// The local service's published certificate as an ordinary user's tray
// program judges it: checked in a process that really runs as another uid.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "client/vpnclient/rpc/known_hosts.h"
#include "crypto/pem_file.h"
#include "crypto/testing/test_certificate.h"
#include "platform/root_only_path.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vpnclient::rpc {
namespace {

constexpr uid_t kNobody = 65534;

// matchesPublishedCertificate for the shared certificate and `path`, run as
// uid 65534: "" when it matches, else the reason.
std::string judgedByAnotherUser(const std::string& path) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string why = "no other uid";
        if (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
            setresuid(kNobody, kNobody, kNobody) == 0) {
            why = matchesPublishedCertificate(crypto::testing::sharedCertificate().get(), path, why) ? "" : why;
        }
        _exit(write(pipeFds[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string why;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) why.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return why;
}

// A copy that a user planted, or could replace because he may change the
// file or a folder on its way, pins nothing; root's copy in root's folders
// does, read by any user.
TEST(PublishedCertificate, AnotherUserTrustsOnlyRootsCopyInRootsFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    const utils::testing::TempFolder top;
    if (std::string why; !platform::onlyRootCanChange(top.path(), why)) {
        GTEST_SKIP() << "the temporary folder is not root's alone: " << why;
    }
    const std::string state = top / "state";
    const std::string path = state + "/service-cert.pem";
    const std::string elsewhere = top / "elsewhere.pem";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* fault;  // in the reason; null: trusted
    };
    const Case cases[] = {
        {"root's copy", [] {}, nullptr},
        {"planted by the user", [&] { ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0); },
         "is not root's and world-readable"},
        {"writable by all", [&] { chmod(path.c_str(), 0666); }, "is not root's and world-readable"},
        {"readable by root only", [&] { chmod(path.c_str(), 0600); }, "cannot be read"},
        {"a link to root's copy",
         [&] {
             std::filesystem::rename(path, elsewhere);
             ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         "cannot be read"},
        {"in the user's folder", [&] { ASSERT_EQ(chown(state.c_str(), kNobody, kNobody), 0); },
         " is owned by uid 65534, not root"},
        {"in a folder all may write", [&] { chmod(state.c_str(), 0777); }, " is writable by group or others"},
        {"below a folder all may write", [&] { chmod(top.path().c_str(), 0777); }, " is writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        std::filesystem::remove(elsewhere);
        ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
        ASSERT_TRUE(std::filesystem::create_directory(state));
        ASSERT_EQ(chmod(state.c_str(), 0755), 0);
        ASSERT_TRUE(crypto::writePemFile(crypto::testing::sharedCertificate(), path, 0644));
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        c.spoil();
        const std::string why = judgedByAnotherUser(path);
        if (!c.fault) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.fault), std::string::npos) << why;
        }
    }
}

}  // namespace
}  // namespace vantrel::vpnclient::rpc
