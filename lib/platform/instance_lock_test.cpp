#include "platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/lock_holder_tree.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::platform {
namespace {

using testing::HolderTree;

constexpr uid_t kNobody = 65534;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

std::string commandOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Another process that opens `path` (as root), then runs as `uid` and
// holds a flock of `operation` on it until the object goes. Unless it is
// given a name, it then runs sleep(1): a forked copy of this process would
// make every page the test writes meanwhile a copy-on-write fault, which
// takes minutes under AddressSanitizer on a busy machine.
class Holder {
public:
    Holder(const std::string& path, uid_t uid, int operation, const char* name = nullptr) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (name) prctl(PR_SET_NAME, name);
            const int fd = open(path.c_str(), O_RDONLY);  // kept across exec
            const bool ok = fd >= 0 && (uid == 0 || setresuid(uid, uid, uid) == 0) && flock(fd, operation) == 0;
            const char byte = ok ? 1 : 0;
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            if (!name) execl("/bin/sleep", "sleep", "infinity", static_cast<char*>(nullptr));
            for (;;) pause();
        }
        close(ready[1]);
        char byte = 0;
        held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 1;
        // Once sleep runs, the pipe's end closes: the holder's name is settled.
        while (held_ && !name && read(ready[0], &byte, 1) > 0) {}
        close(ready[0]);
    }
    ~Holder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Whether a process running as `uid` can open `path` for reading.
bool opensAs(uid_t uid, const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setresuid(uid, uid, uid) != 0) _exit(2);
        _exit(open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a replacement left in `folder` beside the lock files and its
// guard, by name.
std::string leftBeside(const std::string& folder) {
    std::string left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name != ".replace.lock" && !(name.ends_with(".lock") && name[0] != '.')) left += name + " ";
    }
    return left;
}

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        // Others may walk to the run folder, as to /run.
        ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
    }
    // The run folder and one lock file as an older version left them:
    // readable by everyone.
    void leaveReadable(mode_t fileMode) {
        ASSERT_TRUE(std::filesystem::create_directory(run_));
        ASSERT_EQ(chmod(run_.c_str(), 0755), 0);
        std::ofstream(lock_).put('\0');
        ASSERT_EQ(chmod(lock_.c_str(), fileMode), 0);
    }

    utils::testing::TempFolder folder_;
    const std::string run_ = folder_ / "run";
    const std::string lock_ = run_ + "/VPNChkEvent.lock";
    InstanceLocks locks_{run_};
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilReleased) {
    EXPECT_FALSE(locks_.isHeld("Global\\VPNChkEvent"));
    InstanceLock first = locks_.acquire("Global\\VPNChkEvent");
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::exists(lock_));
    EXPECT_TRUE(locks_.isHeld("Global\\VPNChkEvent"));
    EXPECT_TRUE(locks_.isHeld("VPNChkEvent"));  // the same machine-wide event

    errno = 0;
    std::string why;
    EXPECT_FALSE(locks_.acquire("Global\\VPNChkEvent", &why));
    EXPECT_EQ(errno, EEXIST);
    const std::string self =
        "lock file " + lock_ + " is held by process " + std::to_string(getpid()) + " (" + commandOf(getpid()) + ")";
    EXPECT_EQ(why, self);
    EXPECT_EQ(locks_.holderText("VPNChkEvent"), self);
    EXPECT_TRUE(locks_.acquire("Global\\GmChkEvent"));  // another name is free

    first.release();
    EXPECT_FALSE(locks_.isHeld("Global\\VPNChkEvent"));
    EXPECT_EQ(locks_.holderText("VPNChkEvent"), "");
    EXPECT_TRUE(locks_.acquire("Global\\VPNChkEvent"));
}

TEST_F(InstanceLockTest, FolderAndFilesAreRootsAlone) {
    const mode_t old = umask(0);
    const InstanceLock lock = locks_.acquire("VPNChkEvent");
    umask(old);
    ASSERT_TRUE(lock);
    EXPECT_EQ(modeOf(run_), 0700u);
    EXPECT_EQ(modeOf(lock_), 0600u);
    EXPECT_FALSE(opensAs(kNobody, lock_));
}

TEST_F(InstanceLockTest, ReadableFolderOfRootsIsClosed) {
    ASSERT_TRUE(std::filesystem::create_directory(run_));
    ASSERT_EQ(chmod(run_.c_str(), 0755), 0);
    ASSERT_TRUE(locks_.acquire("VPNChkEvent"));
    EXPECT_EQ(modeOf(run_), 0700u);
}

// A user who could open the lock file and holds a lock on it must not keep
// the service from starting; a root holder is an instance and is refused.
TEST_F(InstanceLockTest, FileOthersCouldOpenIsReplacedUnlessRootHoldsIt) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t holder;
        int operation;
        bool acquired;
    };
    const Case cases[] = {
        {"readable, a user's shared lock", 0644, kNobody, LOCK_SH, true},
        {"readable, a user's exclusive lock", 0644, kNobody, LOCK_EX, true},
        {"private, a user's exclusive lock", 0600, kNobody, LOCK_EX, true},
        {"private, a user's shared lock", 0600, kNobody, LOCK_SH, true},
        {"readable, root's shared lock", 0644, 0, LOCK_SH, false},
        {"private, root's exclusive lock", 0600, 0, LOCK_EX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(run_);
        leaveReadable(c.mode);
        if (c.mode == 0644) {
            EXPECT_TRUE(opensAs(kNobody, lock_));
        }
        const ino_t planted = inodeOf(lock_);
        const Holder holder(lock_, c.holder, c.operation);
        ASSERT_TRUE(holder.held());
        std::string why;
        errno = 0;
        // Only a root holder is an instance that counts (the probe's own
        // shared lock passes beside a shared one).
        if (c.operation == LOCK_EX) {
            EXPECT_EQ(locks_.isHeld("VPNChkEvent"), !c.acquired);
        }
        const InstanceLock lock = locks_.acquire("VPNChkEvent", &why);
        EXPECT_EQ(static_cast<bool>(lock), c.acquired) << why;
        if (c.acquired) {
            EXPECT_NE(inodeOf(lock_), planted);
            EXPECT_EQ(leftBeside(run_), "");
            EXPECT_EQ(modeOf(lock_), 0600u);
            EXPECT_FALSE(opensAs(kNobody, lock_));
        } else {
            EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(inodeOf(lock_), planted);
            EXPECT_EQ(why, "lock file " + lock_ + " is held by process " + std::to_string(holder.pid()) + " (" +
                               commandOf(holder.pid()) + ")");
        }
    }
}

// The uids of process `pid` as /proc shows them ("real effective saved fs").
std::string uidsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Uid:")) {
            std::replace(line.begin(), line.end(), '\t', ' ');
            return line.substr(5);
        }
    }
    return {};
}

// Only processes that are root now hold the event as an instance, whoever
// took the lock: a user's lock on a file he could open does not keep the
// service out when the process that took it has exited and its child keeps
// it, when it has started a setuid program since, or when no process has
// the file open any more (it is in flight in a unix socket).
TEST_F(InstanceLockTest, OnlyHoldersThatAreRootNowCount) {
    // A setuid-root program that a user can start and that keeps the
    // descriptors it was given, as su waiting for a password does.
    const std::string setuidSleep = folder_ / "setuid-sleep";
    std::filesystem::copy_file("/bin/sleep", setuidSleep);
    ASSERT_EQ(chmod(setuidSleep.c_str(), 04755), 0);
    struct Case {
        const char* name;
        uid_t locker;
        HolderTree::Then then;
        bool firstExits;         // reaped before the test asks
        const char* holderUids;  // the holder's uids once settled; null: any
        bool acquired;
    };
    auto childKeepsIt = [](int, const std::function<void()>& ready) {
        if (fork() == 0) {
            ready();
            for (;;) pause();
        }
        _exit(0);
    };
    const Case cases[] = {
        {"a user's lock, its taker exited and its child keeps it", kNobody, childKeepsIt, true, nullptr, true},
        {"a user's lock, its taker ran a setuid program", kNobody,
         [&](int, const std::function<void()>& ready) {
             ready();
             execl(setuidSleep.c_str(), "setuid-sleep", "1000", nullptr);
             _exit(1);
         },
         false, "65534 0 0 0", true},
        {"root's lock, its taker then ran as a user", 0,
         [](int, const std::function<void()>& ready) {
             if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(1);
             ready();
         },
         false, nullptr, true},
        {"a user's lock, sent over a unix socket that nobody reads", kNobody, HolderTree::sendAway, false, nullptr,
         true},
        {"root's lock, its taker exited and its child keeps it", 0, childKeepsIt, true, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(run_);
        leaveReadable(0644);
        const ino_t planted = inodeOf(lock_);
        const HolderTree tree(lock_, c.locker, c.then);
        ASSERT_NE(tree.holder(), 0);
        if (c.firstExits) {
            ASSERT_EQ(waitpid(tree.first(), nullptr, 0), tree.first());
            ASSERT_NE(tree.holder(), tree.first());
        }
        if (c.holderUids) {
            for (int i = 0; i < 3000 && uidsOf(tree.holder()) != c.holderUids; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(uidsOf(tree.holder()), c.holderUids);
        }
        EXPECT_EQ(locks_.isHeld("VPNChkEvent"), !c.acquired);
        std::string why;
        errno = 0;
        const InstanceLock lock = locks_.acquire("VPNChkEvent", &why);
        EXPECT_EQ(static_cast<bool>(lock), c.acquired) << why;
        if (c.acquired) {
            EXPECT_NE(inodeOf(lock_), planted);
            EXPECT_EQ(modeOf(lock_), 0600u);
        } else {
            EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(inodeOf(lock_), planted);
            EXPECT_EQ(why, "lock file " + lock_ + " is held by process " + std::to_string(tree.holder()) + " (" +
                               commandOf(tree.holder()) + ")");
        }
    }
}

// Root processes that replace a user's file at the same moment: one of them
// holds the event afterwards, under its name, and the others are refused.
TEST_F(InstanceLockTest, ConcurrentReplacementsLeaveOneHolder) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(run_);
        leaveReadable(0644);
        const Holder user(lock_, kNobody, LOCK_EX);
        ASSERT_TRUE(user.held());
        constexpr int kRacers = 4;
        InstanceLock locks[kRacers];
        std::atomic<int> ready{0};
        {
            std::vector<std::jthread> racers;
            for (int i = 0; i < kRacers; ++i) {
                racers.emplace_back([&, i] {
                    ++ready;
                    while (ready < kRacers) std::this_thread::yield();
                    locks[i] = locks_.acquire("VPNChkEvent");
                });
            }
        }
        EXPECT_EQ(std::count_if(std::begin(locks), std::end(locks), [](const InstanceLock& l) { return bool(l); }), 1);
        EXPECT_FALSE(locks_.acquire("VPNChkEvent"));
        EXPECT_TRUE(locks_.isHeld("VPNChkEvent"));
        EXPECT_EQ(leftBeside(run_), "");
    }
}

// Any user names his own processes; the name goes into log lines.
TEST_F(InstanceLockTest, HolderNamesCannotBreakTheMessage) {
    ASSERT_TRUE(locks_.acquire("VPNChkEvent"));  // makes the file, then lets go
    const Holder holder(lock_, 0, LOCK_EX, "x\nmain: fake");
    ASSERT_TRUE(holder.held());
    std::string why;
    EXPECT_FALSE(locks_.acquire("VPNChkEvent", &why));
    EXPECT_EQ(why, "lock file " + lock_ + " is held by process " + std::to_string(holder.pid()) + " (x?main: fake)");
}

// A file no user could have opened (root's, 0600) whose holder this
// process cannot see, as a sandboxed service cannot see a root process with
// more capabilities than its own: an instance, not replaced.
TEST_F(InstanceLockTest, APrivateFileWhoseHolderIsOutOfSightIsAnInstance) {
    leaveReadable(0600);
    const ino_t planted = inodeOf(lock_);
    const HolderTree tree(lock_, 0, HolderTree::sendAway);
    ASSERT_NE(tree.holder(), 0);
    EXPECT_TRUE(locks_.isHeld("VPNChkEvent"));
    std::string why;
    errno = 0;
    EXPECT_FALSE(locks_.acquire("VPNChkEvent", &why));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(why, "lock file " + lock_ + " is held by another process");
    EXPECT_EQ(inodeOf(lock_), planted);
}

TEST_F(InstanceLockTest, ReadableFileNobodyHoldsIsReplaced) {
    leaveReadable(0644);
    ASSERT_EQ(chown(lock_.c_str(), kNobody, kNobody), 0);  // planted by a user
    ASSERT_TRUE(locks_.acquire("VPNChkEvent"));
    struct stat st {};
    ASSERT_EQ(stat(lock_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(InstanceLockTest, UntrustedPlacesAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;
    };
    const Case cases[] = {
        {"folder writable by others",
         [&] {
             std::filesystem::create_directory(run_);
             chmod(run_.c_str(), 0777);
         },
         " is writable by group or others"},
        {"folder of a user",
         [&] {
             std::filesystem::create_directory(run_);
             ASSERT_EQ(chown(run_.c_str(), kNobody, kNobody), 0);
         },
         " is owned by uid 65534, not root"},
        {"lock file a link",
         [&] {
             std::filesystem::create_directory(run_);
             std::filesystem::create_symlink(folder_ / "elsewhere", lock_);
         },
         "/VPNChkEvent.lock is a symbolic link"},
        {"lock file a folder",
         [&] {
             std::filesystem::create_directory(run_);
             std::filesystem::create_directory(lock_);
         },
         "/VPNChkEvent.lock is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(run_);
        c.make();
        std::string why;
        errno = 0;
        EXPECT_FALSE(locks_.acquire("VPNChkEvent", &why));
        EXPECT_EQ(errno, EPERM);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_NE(why.find(run_), std::string::npos) << why;
    }
    EXPECT_FALSE(std::filesystem::exists(folder_ / "elsewhere"));
}

TEST_F(InstanceLockTest, MalformedNamesAreRefused) {
    const char* kBad[] = {"",         "Global\\", "Global\\Global\\VPNChkEvent", "../x", ".hidden", "a/b",
                          "Local\\x", "sp ace"};
    for (const char* name : kBad) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_FALSE(locks_.acquire(name));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(locks_.isHeld(name));
    }
}

}  // namespace
}  // namespace vantrel::platform
