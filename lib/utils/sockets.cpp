#include "utils/sockets.h"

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

}  // namespace vantrel::utils
