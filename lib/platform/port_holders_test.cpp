#include "platform/port_holders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "utils/unique_fd.h"

namespace vantrel::platform {
namespace {

constexpr uid_t kNobody = 65534;

// Another process, running as `uid` under the name `name`, that holds what
// `make` opens (`make` returns the port it holds, 0 when a step failed)
// until the object goes; `children` processes forked from it once the
// sockets are open hold them too.
class Holder {
public:
    Holder(uid_t uid, const char* name, const std::function<uint16_t()>& make, int children = 0) {
        int ready[2];
        if (pipe(ready) != 0) return;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            prctl(PR_SET_NAME, name);
            uint16_t port = 0;
            if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) port = make();
            std::vector<pid_t> forked;
            for (int i = 0; i < children && port != 0; ++i) {
                const pid_t child = fork();
                if (child == 0) {
                    for (;;) pause();
                }
                forked.push_back(child);
            }
            const auto count = static_cast<uint32_t>(forked.size());
            if (write(ready[1], &port, sizeof port) != sizeof port || write(ready[1], &count, sizeof count) < 0 ||
                write(ready[1], forked.data(), forked.size() * sizeof(pid_t)) < 0) {
                _exit(1);
            }
            for (;;) pause();
        }
        close(ready[1]);
        if (pid > 0) pids_.push_back(pid);
        uint32_t count = 0;
        if (pid <= 0 || read(ready[0], &port_, sizeof port_) != sizeof port_ ||
            read(ready[0], &count, sizeof count) != sizeof count) {
            port_ = 0;
        }
        std::vector<pid_t> forked(count);
        if (count > 0 && read(ready[0], forked.data(), count * sizeof(pid_t)) != ssize_t(count * sizeof(pid_t))) {
            port_ = 0;
        }
        pids_.insert(pids_.end(), forked.begin(), forked.end());
        close(ready[0]);
    }
    ~Holder() {
        for (const pid_t pid : pids_) kill(pid, SIGKILL);
        if (!pids_.empty()) waitpid(pids_.front(), nullptr, 0);
    }
    uint16_t port() const { return port_; }
    pid_t pid(std::size_t i = 0) const { return pids_.at(i); }

private:
    std::vector<pid_t> pids_;  // the holder first, then its children
    uint16_t port_ = 0;
};

// A socket of `type` bound at `host` (IPv4 or IPv6 text) and `port` (0: the
// system picks, and `port` is set to its pick), with SO_REUSEPORT when
// asked, dual-stack unless `v6Only`; empty when a step failed.
utils::UniqueFd bindAt(int type, const char* host, uint16_t& port, bool reusePort = false, bool v6Only = false) {
    sockaddr_storage address{};
    socklen_t length = 0;
    const bool v6 = std::strchr(host, ':') != nullptr;
    if (v6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        inet_pton(AF_INET6, host, &in6.sin6_addr);
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        inet_pton(AF_INET, host, &in.sin_addr);
        length = sizeof in;
    }
    utils::UniqueFd fd(socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
    const int on = 1, only = v6Only ? 1 : 0;
    if (!fd) return {};
    if (v6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    if (reusePort) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                    : reinterpret_cast<sockaddr_in&>(address).sin_port);
    return fd;
}

// For a holder: the socket's port, its descriptor left open for the
// holder's life; 0 when a step failed.
uint16_t held(utils::UniqueFd fd, uint16_t port) {
    if (!fd) return 0;
    static_cast<void>(fd.release());
    return port;
}

utils::UniqueFd listening(const char* host, uint16_t& port, bool v6Only = false) {
    utils::UniqueFd fd = bindAt(SOCK_STREAM, host, port, false, v6Only);
    return fd && listen(fd.get(), 1) == 0 ? std::move(fd) : utils::UniqueFd();
}

sockaddr_in loopbackAt(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// Whether this kernel reports TCP sockets that are only bound (Linux 6.8
// does, 6.1 does not).
bool reportsBoundTcp() {
    utsname name{};
    int major = 0, minor = 0;
    return uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 8));
}

std::string userName(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : "";
}

// Whoever holds 127.0.0.1:port, directly or through an address that covers
// it, listening or only bound, is named with pid, process name and uid.
TEST(PortHolders, TheHolderOfTheLoopbackPortIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to look at another user's process";
    struct Case {
        int type;
        const char* host;
        bool listens;
        bool covers;
    };
    const Case cases[] = {
        {SOCK_STREAM, "127.0.0.1", true, true}, {SOCK_STREAM, "0.0.0.0", true, true},
        {SOCK_STREAM, "::", true, true},        {SOCK_STREAM, "127.0.0.1", false, true},
        {SOCK_DGRAM, "127.0.0.1", false, true}, {SOCK_DGRAM, "0.0.0.0", false, true},
        {SOCK_DGRAM, "::", false, true},        {SOCK_DGRAM, "127.0.0.2", false, false},
        {SOCK_STREAM, "::1", true, false},
    };
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (const Case& c : cases) {
        const int protocol = c.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        SCOPED_TRACE(std::string(c.host) + (protocol == IPPROTO_TCP ? " TCP" : " UDP") +
                     (c.listens ? " listening" : ""));
        if (protocol == IPPROTO_TCP && !c.listens && !reportsBoundTcp()) continue;
        const Holder squatter(kNobody, "squat\nter", [&] {
            uint16_t port = 0;
            utils::UniqueFd fd = c.listens ? listening(c.host, port) : bindAt(c.type, c.host, port);
            return held(std::move(fd), port);
        });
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

// Every socket that keeps the port from being bound, whatever its state; not
// a connection's remains nor an IPv6-only socket.
TEST(PortSockets, EveryStateThatHoldsThePort) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    auto count = [&](int protocol, uint16_t port) {
        const auto found = portSockets(protocol, loopback, port);
        return found ? static_cast<int>(found->size()) : -1;
    };
    // Listening, then a connection accepted: the listener and the accepted
    // end hold the port, the client's end (another port) does not.
    uint16_t port = 0;
    utils::UniqueFd listener = listening("127.0.0.1", port);
    ASSERT_TRUE(listener);
    EXPECT_EQ(count(IPPROTO_TCP, port), 1);
    utils::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = loopbackAt(port);
    ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    utils::UniqueFd accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(count(IPPROTO_TCP, port), 2);
    // The accepted end closes first: its remains wait in TIME_WAIT, owned
    // by no file.
    accepted.reset();
    listener.reset();
    char byte = 0;
    EXPECT_EQ(read(client.get(), &byte, 1), 0);
    client.reset();
    EXPECT_EQ(count(IPPROTO_TCP, port), 0);

    uint16_t v6Only = 0;
    const utils::UniqueFd v6OnlyListener = listening("::", v6Only, true);
    ASSERT_TRUE(v6OnlyListener);
    EXPECT_EQ(count(IPPROTO_TCP, v6Only), 0);

    if (reportsBoundTcp()) {
        uint16_t bound = 0;
        const utils::UniqueFd boundOnly = bindAt(SOCK_STREAM, "0.0.0.0", bound);
        ASSERT_TRUE(boundOnly);
        EXPECT_EQ(count(IPPROTO_TCP, bound), 1);
    }

    // A UDP socket connected elsewhere still holds its port.
    uint16_t udp = 0;
    const utils::UniqueFd connected = bindAt(SOCK_DGRAM, "127.0.0.1", udp);
    ASSERT_TRUE(connected);
    const sockaddr_in discard = loopbackAt(9);
    ASSERT_EQ(connect(connected.get(), reinterpret_cast<const sockaddr*>(&discard), sizeof discard), 0);
    EXPECT_EQ(count(IPPROTO_UDP, udp), 1);
}

// An administrator's lines: every kind of holder named with uid, user and
// pid, names from outside in printable ASCII, three sockets and three
// processes a socket named at most, the holders not yet named first.
TEST(PortHolderLines, NamesEachHolderAndCountsTheRest) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to look at another user's process";
    if (!reportsBoundTcp()) GTEST_SKIP() << "this kernel does not report TCP sockets that are only bound";
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    // UDP sockets of one uid with SO_REUSEPORT bind side by side.
    const Holder many(
        kNobody, "many",
        [] {
            uint16_t port = 0;
            for (int i = 0; i < 50; ++i) {
                utils::UniqueFd fd = bindAt(SOCK_DGRAM, "127.0.0.1", port, true);
                if (held(std::move(fd), port) == 0) return uint16_t{0};
            }
            return port;
        },
        3);
    const uint16_t port = many.port();
    ASSERT_NE(port, 0);
    const Holder bound(kNobody, "squat\nter\x9b\\c", [port] {
        uint16_t same = port;
        return held(bindAt(SOCK_STREAM, "127.0.0.1", same), port);
    });
    ASSERT_EQ(bound.port(), port);
    const Holder connected(kNobody, "udp", [port] {
        uint16_t same = port;
        utils::UniqueFd fd = bindAt(SOCK_DGRAM, "127.0.0.1", same, true);
        const sockaddr_in discard = loopbackAt(9);
        if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&discard), sizeof discard) != 0) {
            return uint16_t{0};
        }
        return held(std::move(fd), port);
    });
    ASSERT_EQ(connected.port(), port);

    const auto text = portHolderLines(loopback, port);
    ASSERT_TRUE(text);
    std::vector<std::string> lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << *text;
    EXPECT_EQ(lines.back(), "and 49 more sockets");
    lines.pop_back();
    std::sort(lines.begin(), lines.end());
    const std::string who = ": uid 65534 (" + userName(kNobody) + "), ";
    const std::string at = "127.0.0.1:" + std::to_string(port);
    auto process = [](const std::string& name, pid_t pid) {
        return "process " + name + " (pid " + std::to_string(pid) + ")";
    };
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "TCP " + at + who + process("squat?ter?\\c", bound.pid()),
                         "UDP " + at + who + process("many", many.pid(0)) + ", " + process("many", many.pid(1)) + ", " +
                             process("many", many.pid(2)) + " and 1 more",
                         "UDP " + at + who + process("udp", connected.pid()),
                     }))
        << *text;
}

}  // namespace
}  // namespace vantrel::platform
