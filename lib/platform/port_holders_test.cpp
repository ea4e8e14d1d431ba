#include "platform/port_holders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vantrel::platform {
namespace {

constexpr uid_t kNobody = 65534;

// Another process, running as `uid`, that binds a socket of `type` at
// `host` (IPv4 or IPv6 text) to a port the system picks and holds it until
// the object goes.
class PortSquatter {
public:
    PortSquatter(int type, const char* host, uid_t uid) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            prctl(PR_SET_NAME, "squat\nter");
            uint16_t port = 0;
            if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) port = bindAt(type, host);
            if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        if (pid_ <= 0 || read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        close(ready[0]);
    }
    ~PortSquatter() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    static uint16_t bindAt(int type, const char* host) {
        sockaddr_storage address{};
        socklen_t length = 0;
        const bool v6 = std::strchr(host, ':') != nullptr;
        if (v6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, host, &in6.sin6_addr);
            length = sizeof in6;
        } else {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            inet_pton(AF_INET, host, &in.sin_addr);
            length = sizeof in;
        }
        const int fd = socket(v6 ? AF_INET6 : AF_INET, type, 0);
        const int off = 0;
        if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return 0;
        if (type == SOCK_STREAM && listen(fd, 1) != 0) return 0;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
        return ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                        : reinterpret_cast<sockaddr_in&>(address).sin_port);
    }

    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Whoever holds 127.0.0.1:port, directly or through an address that covers
// it, is named with pid, process name and uid.
TEST(PortHolders, TheHolderOfTheLoopbackPortIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to look at another user's process";
    struct Case {
        int type;
        const char* host;
        bool covers;
    };
    const Case cases[] = {
        {SOCK_STREAM, "127.0.0.1", true}, {SOCK_STREAM, "0.0.0.0", true}, {SOCK_STREAM, "::", true},
        {SOCK_DGRAM, "127.0.0.1", true},  {SOCK_DGRAM, "0.0.0.0", true},  {SOCK_DGRAM, "::", true},
        {SOCK_DGRAM, "127.0.0.2", false}, {SOCK_STREAM, "::1", false},
    };
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (const Case& c : cases) {
        const int protocol = c.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        SCOPED_TRACE(std::string(c.host) + (protocol == IPPROTO_TCP ? " TCP" : " UDP"));
        const PortSquatter squatter(c.type, c.host, kNobody);
        ASSERT_NE(squatter.port(), 0);
        const std::string port = std::to_string(squatter.port());
        if (!c.covers) {
            EXPECT_TRUE(portHolders(protocol, loopback, squatter.port()).empty());
            EXPECT_EQ(portHolderText(protocol, loopback, squatter.port()), "");
            continue;
        }
        const std::vector<PortHolder> holders = portHolders(protocol, loopback, squatter.port());
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].pid, squatter.pid());
        EXPECT_EQ(holders[0].uid, kNobody);
        EXPECT_EQ(holders[0].command, "squat?ter");
        EXPECT_EQ(portHolderText(protocol, loopback, squatter.port()),
                  "127.0.0.1:" + port + (protocol == IPPROTO_TCP ? " (TCP)" : " (UDP)") + " is held by process " +
                      std::to_string(squatter.pid()) + " (squat?ter) of uid 65534");
    }
}

}  // namespace
}  // namespace vantrel::platform
