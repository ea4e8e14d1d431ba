/*
 * Builds a root-only tree under a temporary folder: a "pub" folder (0755) holding "cert.pem"
 * (0644). It rebuilds this tree before each case, lets the case spoil one thing, then checks
 * whether onlyRootCanChange accepts the path and that the reason contains the expected text.
 */
#include "platform/root_only_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "utils/testing/temp_folder.h"

namespace vantrel::platform {
namespace {

// Owner used for files and links that must fail. The expected messages name this uid.
constexpr uid_t kNobody = 65534;

// Under a root-only folder: "pub" (0755) holding "cert.pem" (0644), all
// root's; each case spoils one thing.
TEST(OnlyRootCanChange, EveryPartOfThePathIsJudged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const utils::testing::TempFolder top;
    std::string why;
    // Every folder above top is also judged, so a temporary folder under a folder others can
    // change would fail every case.
    if (!onlyRootCanChange(top.path(), why)) GTEST_SKIP() << "the temporary folder is not root's alone: " << why;
    const std::string pub = top / "pub";
    const std::string cert = pub + "/cert.pem";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string path;   // judged
        std::string fault;  // empty: accepted
    };
    const Case cases[] = {
        {"all root's", [] {}, cert, ""},
        {"sticky folder open to all", [&] { chmod(pub.c_str(), 01777); }, cert, ""},
        {"root's link to the file", [&] { ASSERT_EQ(symlink("pub/cert.pem", (top / "link").c_str()), 0); },
         top / "link", ""},
        {"root's link to the folder", [&] { ASSERT_EQ(symlink(pub.c_str(), (top / "dir").c_str()), 0); },
         top / "dir/cert.pem", ""},
        {"the way back up", [] {}, pub + "/../pub/./cert.pem", ""},
        {"file of a user", [&] { ASSERT_EQ(chown(cert.c_str(), kNobody, kNobody), 0); }, cert,
         cert + " is owned by uid 65534"},
        {"file others may write", [&] { chmod(cert.c_str(), 0666); }, cert, cert + " is writable by group"},
        {"file the group may write", [&] { chmod(cert.c_str(), 0664); }, cert, cert + " is writable by group"},
        {"folder of a user", [&] { ASSERT_EQ(chown(pub.c_str(), kNobody, kNobody), 0); }, cert,
         pub + " is owned by uid 65534"},
        {"folder others may write", [&] { chmod(pub.c_str(), 0777); }, cert, pub + " is writable by group"},
        {"above the folder", [&] { chmod(top.path().c_str(), 0757); }, cert, top.path() + " is writable by group"},
        {"a user's link",
         [&] {
             ASSERT_EQ(symlink("pub/cert.pem", (top / "link").c_str()), 0);
             // lchown changes the link itself, so its root-owned target does not rescue it.
             ASSERT_EQ(lchown((top / "link").c_str(), kNobody, kNobody), 0);
         },
         top / "link", top / "link is owned by uid 65534"},
        {"a file on the way", [] {}, cert + "/x", cert + " is not a folder"},
        {"missing", [] {}, pub + "/none.pem", pub + "/none.pem: No such file"},
        {"a loop of links",
         [&] {
             ASSERT_EQ(symlink("b", (top / "a").c_str()), 0);
             // a and b point at each other, so the walk runs past the 8-link limit.
             ASSERT_EQ(symlink("a", (top / "b").c_str()), 0);
         },
         top / "a", "cannot be followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever an earlier case added, so every case starts from the same tree.
        for (const char* name : {"pub", "link", "dir", "a", "b"}) std::filesystem::remove_all(top / name);
        // Undoes the "above the folder" case's mode on top.
        ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
        ASSERT_TRUE(std::filesystem::create_directory(pub));
        ASSERT_EQ(chmod(pub.c_str(), 0755), 0);
        // Created by the test, which runs as root, so the file is root's.
        std::ofstream(cert) << "x";
        ASSERT_EQ(chmod(cert.c_str(), 0644), 0);
        c.spoil();
        // Cleared so a reason left from the previous case cannot satisfy the match.
        why.clear();
        const bool accepted = onlyRootCanChange(c.path, why);
        EXPECT_EQ(accepted, c.fault.empty()) << why;
        if (!c.fault.empty()) {
            EXPECT_NE(why.find(c.fault), std::string::npos) << why;
        }
    }
}

}  // namespace
}  // namespace vantrel::platform
