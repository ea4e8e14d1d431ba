/*
 * Runs a service under systemd. Status goes out as notify messages over the socket named in
 * NOTIFY_SOCKET, and SIGTERM and SIGINT become stop controls through a pipe that points back into
 * the process. openControls creates the pipe and installs the handlers. The handler writes a stop
 * byte to the pipe, waitControl polls for and reads one byte, and wakeControlWait writes a wake
 * byte. closeControls restores the earlier handlers and closes the pipe. All of this state lives
 * in one Controls instance under a mutex, and only one opening may be active at a time.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/service_host.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};
constexpr char kStopByte = 1;
constexpr char kWakeByte = 2;

// Write end of the signal pipe, -1 while no opening is active. The handler
// may run on any thread, so it only writes one byte.
std::atomic<int> gSignalPipe{-1};

void onStopSignal(int) {
    // write may change errno, and the code the signal interrupted may still be about to read
    // errno, so it is restored on the way out.
    const int saved = errno;
    const int fd = gSignalPipe.load();
    if (fd >= 0) {
        // The pipe is non-blocking, so a full pipe makes this write fail instead of hanging the
        // handler; the byte is then dropped and the result ignored.
        [[maybe_unused]] const ssize_t n = write(fd, &kStopByte, 1);
    }
    errno = saved;
}

// The state of the one active opening.
struct Controls {
    std::mutex mu;  // guards the members; never held while waiting
    bool open = false;
    utils::UniqueFd readEnd;
    utils::UniqueFd writeEnd;
    struct sigaction previous[std::size(kStopSignals)]{};
};

Controls& controls() {
    static Controls c;
    return c;
}

}  // namespace

bool SystemdServiceHost::isStartPending(const std::string&) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // A set, non-empty NOTIFY_SOCKET counts as a pending start; the name argument is not
    // consulted.
    return socket && *socket;
}

std::string SystemdServiceHost::notifyMessage(const ServiceStatus& status) {
    std::string msg;
    switch (status.state) {
        case kServiceRunning: msg += "READY=1\n"; break;
        case kServiceStopPending: msg += "STOPPING=1\n"; break;
        default: break;
    }
    if (!status.text.empty()) {
        // One line: a line break would start another assignment.
        std::string text = status.text;
        for (char& c : text) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        msg += "STATUS=" + text + "\n";
    }
    // Only pending states extend the timeout, and a zero hint adds nothing; the hint is widened to
    // 64 bits before the multiply, so 3000 ms becomes EXTEND_TIMEOUT_USEC=3000000 without
    // overflow.
    if (status.waitHintMs != 0 && (status.state == kServiceStartPending || status.state == kServiceStopPending)) {
        msg += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHintMs} * 1000) + "\n";
    }
    return msg;
}

void SystemdServiceHost::setStatus(const ServiceStatus& status) {
    const std::string msg = notifyMessage(status);
    // A status that yields no assignments, such as stopped with no text, sends nothing.
    if (!msg.empty()) sd_notify(0, msg.c_str());
}

bool SystemdServiceHost::openControls() {
    Controls& c = controls();
    std::lock_guard lock(c.mu);
    if (c.open) {
        errno = EBUSY;
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    c.readEnd.reset(fds[0]);
    c.writeEnd.reset(fds[1]);
    // The handler's pipe is published before the handlers are installed, so a signal arriving just
    // after installation already finds somewhere to write.
    gSignalPipe.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        // The earlier dispositions are kept in c.previous for closeControls to put back.
        sigaction(kStopSignals[i], &action, &c.previous[i]);
    }
    c.open = true;
    return true;
}

uint32_t SystemdServiceHost::waitControl(int timeoutMs) {
    int fd;
    {
        Controls& c = controls();
        std::lock_guard lock(c.mu);
        if (!c.open) return kControlNone;
        // Only the descriptor is copied out; the lock is released before poll so that
        // wakeControlWait and closeControls are not blocked by a waiting thread.
        fd = c.readEnd.get();
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return kControlNone;
    char byte;
    // Each call consumes one byte, so every signal or wake-up ends exactly one wait; a wake byte
    // or a failed read gives kControlNone.
    return read(fd, &byte, 1) == 1 && byte == kStopByte ? kControlStop : kControlNone;
}

void SystemdServiceHost::wakeControlWait() {
    Controls& c = controls();
    std::lock_guard lock(c.mu);
    if (!c.open) return;
    [[maybe_unused]] const ssize_t n = write(c.writeEnd.get(), &kWakeByte, 1);
}

void SystemdServiceHost::closeControls() {
    Controls& c = controls();
    std::lock_guard lock(c.mu);
    if (!c.open) return;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        sigaction(kStopSignals[i], &c.previous[i], nullptr);
    }
    // The handlers are restored and the handler's pipe cleared before the write end closes, so a
    // late signal does not write into a closed or reused descriptor.
    gSignalPipe.store(-1);
    c.writeEnd.reset();
    c.readEnd.reset();
    c.open = false;
}

void SystemdServiceHost::printStatus(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

ServiceHost& systemServiceHost() {
    static SystemdServiceHost host;
    return host;
}

}  // namespace vantrel::platform
