#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "utils/unique_fd.h"

namespace vantrel::platform::testing {

// A UDP socket of `uid` (also its gid) with SO_REUSEADDR, bound to
// 127.0.0.1:`port` beside a socket of ours, as any user can bind beside a
// socket that has the flag on. A child of that uid makes it and hands it
// over: the kernel keeps its owner. Empty when any step fails. Needs root.
inline utils::UniqueFd reuseUdpSocketOf(uid_t uid, uint16_t port) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    const utils::UniqueFd ours(pair[0]), theirs(pair[1]);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) _exit(2);
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        _exit(sendmsg(pair[1], &msg, 0) == 1 ? 0 : 3);
    }
    if (child < 0) return {};
    int status = 0;
    waitpid(child, &status, 0);
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    pollfd p{ours.get(), POLLIN, 0};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || poll(&p, 1, 5000) != 1 ||
        recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC) != 1) {
        return {};
    }
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return {};
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return utils::UniqueFd(fd);
}

}  // namespace vantrel::platform::testing
