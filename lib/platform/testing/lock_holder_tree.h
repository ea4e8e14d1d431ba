#pragma once

// Processes that hold a lock file the way users and older versions could:
// for tests only.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace vantrel::platform::testing {

// Processes in a group of their own that hold an exclusive flock on `path`
// through a descriptor that crosses fork and exec: the first opens and
// locks it as `uid`, then runs `then`, which calls `ready` from the process
// that holds the lock in the end. Killed with their group when it goes.
class HolderTree {
public:
    using Then = std::function<void(const std::function<void()>& ready)>;
    HolderTree(const std::string& path, uid_t uid, const Then& then) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        first_ = fork();
        if (first_ == 0) {
            setpgid(0, 0);
            close(pipeFds[0]);
            const bool as = uid == 0 || (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
                                         setresuid(uid, uid, uid) == 0);
            const int fd = as ? open(path.c_str(), O_RDONLY) : -1;
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            then([&] {
                const pid_t self = getpid();
                if (write(pipeFds[1], &self, sizeof self) != sizeof self) _exit(1);
            });
            for (;;) pause();
        }
        close(pipeFds[1]);
        setpgid(first_, first_);  // either side may come first
        if (first_ < 0 || read(pipeFds[0], &holder_, sizeof holder_) != sizeof holder_) holder_ = 0;
        close(pipeFds[0]);
    }
    ~HolderTree() {
        if (first_ <= 0) return;
        kill(-first_, SIGKILL);
        waitpid(first_, nullptr, 0);
    }
    // The first process, which took the lock.
    pid_t first() const { return first_; }
    // The process that holds it now; 0 when the tree failed.
    pid_t holder() const { return holder_; }

private:
    pid_t first_ = -1;
    pid_t holder_ = 0;
};

}  // namespace vantrel::platform::testing
