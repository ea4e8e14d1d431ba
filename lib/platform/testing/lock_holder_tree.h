#pragma once

// Processes that hold a lock file the way users and older versions could:
// for tests only.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace vantrel::platform::testing {

// Processes in a group of their own that hold an exclusive flock on `path`
// through a descriptor that crosses fork and exec: the first opens and
// locks it as `uid` (descriptor `fd`), then runs `then`, which calls `ready`
// from the process that holds the lock in the end. Killed with their group
// when it goes.
class HolderTree {
public:
    using Then = std::function<void(int fd, const std::function<void()>& ready)>;

    // A `then` that sends the locked open file over a unix socket nobody
    // reads and closes its own descriptor: the socket's queue keeps the
    // lock, no process has the file open.
    static void sendAway(int fd, const std::function<void()>& ready) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) _exit(1);
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
        if (sendmsg(pair[0], &message, 0) != 1 || close(fd) != 0) _exit(1);
        ready();
    }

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
            then(fd, [&] {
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
