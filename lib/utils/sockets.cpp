#include "utils/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

namespace vantrel::utils {
namespace {

std::mutex startMu;  // guards started; a leaf lock
bool started = false;

}  // namespace

int socketsStartup() {
    std::lock_guard lock(startMu);
    if (!started) {
        std::signal(SIGPIPE, SIG_IGN);
        started = true;
    }
    return 0;
}

int socketsCleanup() {
    std::lock_guard lock(startMu);
    started = false;  // SIGPIPE stays ignored: other threads may still write
    return 0;
}

int growSocketBuffer(int fd, int option, int bytes) {
    const int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (geteuid() != 0 || setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
        // Without CAP_NET_ADMIN the kernel caps the request at its limit.
        if (setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) return -1;
    }
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, option, &granted, &length) != 0) return -1;
    return granted;
}

}  // namespace vantrel::utils
