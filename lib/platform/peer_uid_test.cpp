/*
 * Checks the kernel-backed lookups against loopback sockets the test makes itself: TCP connections
 * of this uid and of another, a UDP sender, a UDP socket and its successor at a port, every socket
 * that takes a UDP port, and the text naming other holders of a port. Tests that need a second uid
 * skip unless run as root, then give a forked child or a helper socket to nobody. The last test
 * checks that the fake answers a port's own entry before its default.
 */
#include "platform/peer_uid.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/testing/fake_peer_uid_lookup.h"
#include "platform/testing/foreign_udp_socket.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {
namespace {

// 65534 is the usual uid of nobody, the second user of the root-only tests.
constexpr uid_t kNobody = 65534;

// A listener on 127.0.0.1 at a port of the system's choice.
utils::UniqueFd listenLoopback(sockaddr_in& addr) {
    utils::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Port 0 lets bind choose a free port, and getsockname writes the chosen one back into addr so
    // callers can connect to it; any failing step returns an invalid fd, which the caller's
    // ASSERT_TRUE catches.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd.get(), 4) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return {};
    }
    return fd;
}

TEST(LinuxPeerUid, OwnConnection) {
    sockaddr_in addr{};
    utils::UniqueFd listener = listenLoopback(addr);
    ASSERT_TRUE(listener);
    utils::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    utils::UniqueFd accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);

    LinuxPeerUidLookup lookup;
    // The accepted socket's two addresses lead to the client socket of this same process, so its
    // owner is the effective uid.
    EXPECT_EQ(lookup.clientUidOfAccepted(accepted.get()), geteuid());

    // A connection that does not exist has no owner.
    sockaddr_in bogus = addr;
    // No socket of this test is bound at port 1, so no connection matches and the lookup reports
    // none.
    bogus.sin_port = htons(1);
    EXPECT_EQ(lookup.clientUid(bogus, addr), std::nullopt);
    // After the client is gone, neither.
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    // The client's address is read before it closes, while the accepted socket still names its
    // peer.
    ASSERT_EQ(getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
    // A linger of zero seconds makes close reset the connection and drop the client socket at
    // once, so none of it stays for the kernel to report.
    struct linger hard {
        1, 0
    };
    setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    client.reset();
    EXPECT_EQ(lookup.clientUid(peer, addr), std::nullopt);
}

TEST(LinuxPeerUid, ConnectionOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another uid";
    sockaddr_in addr{};
    utils::UniqueFd listener = listenLoopback(addr);
    ASSERT_TRUE(listener);
    // The pipe keeps the child, and so its connection, alive until the parent has looked it up.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    utils::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child drops its group before its user, as after setuid it could no longer change the
    // group; exit codes 2 to 4 name the step that failed.
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
        char c;
        if (read(pipeFds[0], &c, 1) < 0) _exit(4);  // holds the connection until told
        _exit(0);
    }
    // The parent drops its copy of the read end; only the child reads from the pipe.
    readEnd.reset();
    utils::UniqueFd accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    LinuxPeerUidLookup lookup;
    // The peer is the child's socket, owned by nobody after setuid rather than by root who forked
    // it.
    EXPECT_EQ(lookup.clientUidOfAccepted(accepted.get()), kNobody);
    // Releasing the child only after the lookup keeps its connection open while it is asked about.
    ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit status 0 shows that each of the child's steps succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LinuxPeerUid, UdpSender) {
    utils::UniqueFd server(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    utils::UniqueFd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in serverAddr{}, senderAddr{};
    for (auto* p : {&serverAddr, &senderAddr}) {
        p->sin_family = AF_INET;
        p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    socklen_t len = sizeof(serverAddr);
    ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&serverAddr), len), 0);
    ASSERT_EQ(getsockname(server.get(), reinterpret_cast<sockaddr*>(&serverAddr), &len), 0);
    ASSERT_EQ(bind(sender.get(), reinterpret_cast<sockaddr*>(&senderAddr), len), 0);
    ASSERT_EQ(getsockname(sender.get(), reinterpret_cast<sockaddr*>(&senderAddr), &len), 0);
    LinuxPeerUidLookup lookup;
    EXPECT_EQ(lookup.udpSenderUid(senderAddr, serverAddr), geteuid());
    // Once the sender closes, nothing takes datagrams at its address, so there is no owner to
    // report.
    sender.reset();
    EXPECT_EQ(lookup.udpSenderUid(senderAddr, serverAddr), std::nullopt);
}

// A socket bound to the port of one that was closed is another socket to
// the kernel, even for the same owner.
TEST(LinuxPeerUid, UdpReceiverTellsASocketFromItsSuccessorAtThePort) {
    utils::UniqueFd server(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in serverAddr{}, at{};
    for (auto* p : {&serverAddr, &at}) {
        p->sin_family = AF_INET;
        p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    socklen_t len = sizeof(serverAddr);
    ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&serverAddr), len), 0);
    ASSERT_EQ(getsockname(server.get(), reinterpret_cast<sockaddr*>(&serverAddr), &len), 0);
    utils::UniqueFd first(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(first.get(), reinterpret_cast<sockaddr*>(&at), len), 0);
    ASSERT_EQ(getsockname(first.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    struct stat st {};
    // fstat of the socket gives the inode that the lookup must report for it.
    ASSERT_EQ(fstat(first.get(), &st), 0);

    LinuxPeerUidLookup lookup;
    const auto before = lookup.udpReceiver(at, serverAddr);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->uid, geteuid());
    EXPECT_EQ(before->inode, st.st_ino);
    EXPECT_NE(before->cookie, 0u);
    EXPECT_EQ(lookup.udpReceiver(at, serverAddr), before) << "asked twice, the same socket";

    // With first closed nothing holds that port, so the lookup reports none rather than the closed
    // socket.
    first.reset();
    EXPECT_EQ(lookup.udpReceiver(at, serverAddr), std::nullopt);
    utils::UniqueFd second(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The second socket takes first's exact address and owner; only the cookie tells them apart,
    // and the defaulted == compares all three fields.
    ASSERT_EQ(bind(second.get(), reinterpret_cast<sockaddr*>(&at), len), 0);
    const auto after = lookup.udpReceiver(at, serverAddr);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->uid, geteuid());
    EXPECT_NE(after->cookie, before->cookie);
    EXPECT_NE(after, before);
}

// A UDP socket on `address` and `port` (host order; 0: the system's
// choice) of `family`, with SO_REUSEADDR as systemd sets it (and
// IPV6_V6ONLY when `v6Only`); invalid on failure. `port` comes back as
// bound.
utils::UniqueFd boundUdp(int family, const char* address, uint16_t& port, bool v6Only = false) {
    utils::UniqueFd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // SO_REUSEADDR on every socket lets the test's several sockets share one UDP port.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int only = v6Only ? 1 : 0;
    // IPV6_V6ONLY is set either way, so a dual-stack socket does not depend on the system's
    // default.
    if (family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_storage at{};
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&at);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address, &a->sin_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a->sin6_addr);
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        return {};
    }
    // The bound port comes back in host order, for the caller's next socket at the same port.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
    return fd;
}

TEST(UdpPortSockets, EverySocketThatTakesTheAddress) {
    uint16_t port = 0;
    utils::UniqueFd first = boundUdp(AF_INET, "127.0.0.1", port);
    ASSERT_TRUE(first);
    // Sockets that take datagrams to 127.0.0.1 at the port, and those that
    // do not (another address, IPv6 only, another port).
    struct Case {
        int family;
        const char* address;
        bool v6Only;
        bool counted;
    };
    const Case cases[] = {{AF_INET, "127.0.0.1", false, true},
                          {AF_INET, "0.0.0.0", false, true},
                          {AF_INET6, "::", false, true},
                          {AF_INET6, "::ffff:127.0.0.1", false, true},
                          {AF_INET6, "::ffff:0.0.0.0", false, true},
                          {AF_INET, "127.0.0.2", false, false},
                          {AF_INET6, "::1", false, false},
                          {AF_INET6, "::", true, false}};
    std::vector<utils::UniqueFd> held;
    // Starts at 1 for first; the five counted cases bring it to six.
    std::size_t counted = 1;
    for (const Case& c : cases) {
        // A copy, since boundUdp writes the bound port back into it.
        uint16_t same = port;
        held.push_back(boundUdp(c.family, c.address, same, c.v6Only));
        ASSERT_TRUE(held.back()) << c.address;
        if (c.counted) ++counted;
    }
    uint16_t other = 0;
    // A socket at another port must not be found.
    utils::UniqueFd elsewhere = boundUdp(AF_INET, "127.0.0.1", other);

    const auto found = udpPortSockets(htonl(INADDR_LOOPBACK), port);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), counted);
    std::vector<std::string> addresses;
    for (const UdpPortSocket& s : *found) {
        EXPECT_EQ(s.uid, geteuid());
        EXPECT_EQ(s.port, port);
        EXPECT_NE(s.inode, 0u);
        addresses.push_back(s.address);
    }
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"0.0.0.0", "127.0.0.1", "127.0.0.1", "::", "::ffff:0.0.0.0",
                                                   "::ffff:127.0.0.1"}));

    // With every socket at the port closed the answer is an empty list, not nullopt: the kernel
    // was asked and found none.
    first.reset();
    held.clear();
    const auto none = udpPortSockets(htonl(INADDR_LOOPBACK), port);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(UdpPortSockets, SocketOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another uid";
    uint16_t port = 0;
    utils::UniqueFd own = boundUdp(AF_INET, "127.0.0.1", port);
    ASSERT_TRUE(own);
    // An IPv6-only socket at :: takes nothing sent to 127.0.0.1: any user
    // may bind one beside ours, and it does not count.
    const utils::UniqueFd v6Only = testing::v6OnlyUdpSocketOf(kNobody, port);
    ASSERT_TRUE(v6Only);
    const auto alone = udpPortSockets(htonl(INADDR_LOOPBACK), port);
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->size(), 1u);
    // Only own remains, and it is root's, since this test runs as root.
    EXPECT_EQ(alone->front().uid, 0u);

    const utils::UniqueFd theirs = testing::reuseUdpSocketOf(kNobody, port);
    ASSERT_TRUE(theirs);
    const auto found = udpPortSockets(htonl(INADDR_LOOPBACK), port);
    ASSERT_TRUE(found);
    std::vector<uid_t> uids;
    for (const UdpPortSocket& s : *found) uids.push_back(s.uid);
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<uid_t>{0, kNobody}));
}

// The kernel's answer: a port held by this uid only passes, a port held
// beside it by another uid does not; a crowd is counted, not listed.
TEST(UdpPortHeldOnlyBy, NamesOtherHoldersAndCountsACrowd) {
    uint16_t port = 0;
    const utils::UniqueFd server = boundUdp(AF_INET, "127.0.0.1", port);
    ASSERT_TRUE(server);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto portHeldOnlyBy = [&](uid_t trusted) { return udpPortHeldOnlyBy(trusted, htonl(INADDR_LOOPBACK), port); };
    // Only this uid holds the port, so nothing is reported.
    EXPECT_EQ(portHeldOnlyBy(geteuid()), "");
    const std::string where = "127.0.0.1:" + std::to_string(port) + " (UDP)";
    const std::string named = "a socket of uid " + std::to_string(geteuid()) + " at 127.0.0.1 (inode ";
    // Trusting another uid makes the own socket the other holder: the text starts with the place
    // and names exactly one socket, with no comma.
    const std::string one = portHeldOnlyBy(geteuid() + 1);
    EXPECT_EQ(one.rfind(where + " is also held by " + named, 0), 0u) << one;
    EXPECT_EQ(one.find(", "), std::string::npos) << one;

    const int on = 1;
    // SO_REUSEADDR is set on server before the crowd binds, so their binds to the same port can
    // succeed.
    setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    std::vector<utils::UniqueFd> crowd;
    for (int i = 0; i < 5; ++i) {
        crowd.emplace_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        setsockopt(crowd.back().get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ASSERT_EQ(bind(crowd.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    const std::string six = portHeldOnlyBy(geteuid() + 1);
    EXPECT_NE(six.find(named), std::string::npos) << six;
    // Six sockets are held by an untrusted uid; three are named and the other 6 - 3 = 3 are
    // counted after the last inode's ")".
    EXPECT_TRUE(six.ends_with(") and 3 more")) << six;
}

TEST(FakePeerUid, TableThenDefault) {
    testing::FakePeerUidLookup fake;
    sockaddr_in client{}, server{};
    client.sin_port = htons(5000);
    // With no entry and no default, the fake knows no owner.
    EXPECT_EQ(fake.clientUid(client, server), std::nullopt);
    fake.setDefault(1000);
    EXPECT_EQ(fake.clientUid(client, server), 1000u);
    fake.setForClientPort(5000, 7);
    // The port's own entry wins over the default of 1000.
    EXPECT_EQ(fake.clientUid(client, server), 7u);
}

}  // namespace
}  // namespace vantrel::platform
