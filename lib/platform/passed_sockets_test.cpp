/*
 * Runs takePassedSockets in forked children that lay out descriptors and environment variables the
 * way systemd does. The children send back a short text, which the test compares by prefix. Each
 * child gets a free loopback port and opens its sockets with `make`. The child then checks
 * afterwards that the variables are gone, that the kinds are right, that the UDP port is not
 * shared and that the descriptors from 3 upward are closed.
 */
#include "platform/passed_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::platform {
namespace {

// A socket of `type` at 127.0.0.1 (or `host`) and `port` (0: any), listening
// when `listening`, with SO_REUSEADDR as systemd makes them; -1 on failure.
int socketAt(int type, uint16_t port, bool listening = true, const char* host = "127.0.0.1") {
    // SO_REUSEADDR lets the TCP and the UDP socket bind to the port that `takeInChild` found free
    // a moment before.
    const int fd = socket(AF_INET, type, 0);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    if (type == SOCK_STREAM && listening && listen(fd, 4) != 0) return -1;
    return fd;
}

// On failure of getsockname the address stays zeroed and the result is 0.
uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int typeOf(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 ? type : -1;
}

// What takePassedSockets makes of the descriptors that `make` returns for
// the port it is given, passed as systemd passes them (from descriptor 3 on,
// LISTEN_FDS and LISTEN_PID), in a child process: "passed", "none" or
// "refused: " and the error, with " (variables left)", " (kinds wrong)" or
// " (descriptors left)" when the result is unsound.
std::string takeInChild(const std::function<std::vector<int>(uint16_t port)>& make, bool ownPid = true) {
    int result[2];
    if (pipe(result) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        // The write end is moved to 200 or above, with close-on-exec, so that the dup2 calls into
        // 3 and upward cannot overwrite it. This also keeps it out of the descriptor range that is
        // checked.
        const int out = fcntl(result[1], F_DUPFD_CLOEXEC, 200);
        // Binding to port 0 and closing again yields a free port, which `make` then binds afresh.
        const int first = socketAt(SOCK_STREAM, 0);
        const uint16_t port = portOf(first);
        close(first);
        std::vector<int> fds = make(port);
        // Every descriptor is first copied to 100 or above, so that placing one at 3+i cannot
        // clobber another that still waits to be placed (for example one at 3 meant for 4).
        for (int& fd : fds) fd = fcntl(fd, F_DUPFD, 100);
        for (std::size_t i = 0; i < fds.size(); ++i) dup2(fds[i], 3 + static_cast<int>(i));
        if (!fds.empty()) {
            setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
            // Giving the parent's pid makes sd_listen_fds treat the sockets as another process's
            // and return 0, so the result is "none".
            setenv("LISTEN_PID", std::to_string(ownPid ? getpid() : getppid()).c_str(), 1);
        }
        PassedSockets sockets = takePassedSockets(port);
        std::string text = sockets.passed() ? "passed" : sockets.error.empty() ? "none" : "refused: " + sockets.error;
        // sd_listen_fds(1) should have removed both variables; this is only checked when the pid
        // was the child's own.
        if (ownPid && (getenv("LISTEN_FDS") || getenv("LISTEN_PID"))) text += " (variables left)";
        if (sockets.passed() &&
            (typeOf(sockets.stream.get()) != SOCK_STREAM || typeOf(sockets.datagram.get()) != SOCK_DGRAM ||
             portOf(sockets.stream.get()) != port)) {
            text += " (kinds wrong)";
        }
        // Another user's socket with SO_REUSEADDR must not share the UDP
        // port (it would take the datagrams).
        if (sockets.passed()) {
            // A second UDP socket with SO_REUSEADDR on the same port only succeeds while the
            // passed socket still allows reuse.
            const int other = socketAt(SOCK_DGRAM, port);
            if (other >= 0) text += " (UDP port shared)";
            if (other >= 0) close(other);
        }
        sockets.stream.reset();
        sockets.datagram.reset();
        // After the slots are reset, no descriptor from 3 upward should remain open, whether it
        // was taken or refused.
        for (std::size_t i = 0; i < fds.size() && ownPid; ++i) {
            if (fcntl(3 + static_cast<int>(i), F_GETFD) >= 0) text += " (descriptors left)";
        }
        // The port in the text as "PORT", so that cases can name it.
        for (std::size_t at; (at = text.find(":" + std::to_string(port))) != std::string::npos;) {
            text.replace(at + 1, std::to_string(port).size(), "PORT");
        }
        // _exit keeps the forked copy from running exit handlers of the parent's state, such as
        // the test framework's.
        if (write(out, text.data(), text.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent closes its write end so that read reaches end of file once the child exits;
    // otherwise the loop would block.
    close(result[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(result[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(result[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// Each expected text is a prefix. For a UDP socket at an unknown ephemeral port only the part
// before the port can be named. The pipe case stops at descriptor 5, after both sockets filled
// their slots. The last call passes valid sockets under the parent's pid.
TEST(PassedSockets, PickedByKindAndRefusedUnlessAtTheLoopbackPort) {
    struct Case {
        const char* name;
        std::function<std::vector<int>(uint16_t)> make;
        std::string result;
    };
    const Case cases[] = {
        {"TCP and UDP",
         [](uint16_t p) {
             return std::vector{socketAt(SOCK_STREAM, p), socketAt(SOCK_DGRAM, p)};
         },
         "passed"},
        {"UDP first",
         [](uint16_t p) {
             return std::vector{socketAt(SOCK_DGRAM, p), socketAt(SOCK_STREAM, p)};
         },
         "passed"},
        {"none", [](uint16_t) { return std::vector<int>{}; }, "none"},
        {"TCP on every address",
         [](uint16_t p) {
             return std::vector{socketAt(SOCK_STREAM, p, true, "0.0.0.0"), socketAt(SOCK_DGRAM, p)};
         },
         "refused: systemd passed descriptor 3 (TCP 0.0.0.0:PORT), not a listening TCP or a UDP socket at "
         "127.0.0.1:PORT"},
        {"UDP at another port",
         [](uint16_t p) {
             return std::vector{socketAt(SOCK_STREAM, p), socketAt(SOCK_DGRAM, 0)};
         },
         "refused: systemd passed descriptor 4 (UDP 127.0.0.1:"},
        {"TCP not listening",
         [](uint16_t p) {
             return std::vector{socketAt(SOCK_STREAM, p, false), socketAt(SOCK_DGRAM, p)};
         },
         "refused: systemd passed descriptor 3 (TCP 127.0.0.1:PORT), not a listening TCP"},
        {"TCP alone", [](uint16_t p) { return std::vector{socketAt(SOCK_STREAM, p)}; },
         "refused: systemd passed no UDP socket at 127.0.0.1:PORT"},
        {"a pipe beside them",
         [](uint16_t p) {
             int ends[2];
             return pipe(ends) == 0 ? std::vector{socketAt(SOCK_STREAM, p), socketAt(SOCK_DGRAM, p), ends[0]}
                                    : std::vector<int>{};
         },
         "refused: systemd passed descriptor 5 (not a socket)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string result = takeInChild(c.make);
        // rfind from position 0 returns 0 only when `result` starts with the expected text.
        EXPECT_EQ(result.rfind(c.result, 0), 0u) << result;
        EXPECT_EQ(result.find("left)"), std::string::npos) << result;
        EXPECT_EQ(result.find("wrong)"), std::string::npos) << result;
        EXPECT_EQ(result.find("shared)"), std::string::npos) << result;
    }
    // Passed to another process: not ours to take.
    EXPECT_EQ(takeInChild(
                  [](uint16_t p) {
                      return std::vector{socketAt(SOCK_STREAM, p), socketAt(SOCK_DGRAM, p)};
                  },
                  false),
              "none");
}

}  // namespace
}  // namespace vantrel::platform
