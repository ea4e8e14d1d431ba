#include "cellbase/rpc_event_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel::cellbase {
namespace {

using Bytes = std::vector<uint8_t>;

sockaddr_in loopback(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = port;
    return a;
}

// A UDP socket on 127.0.0.1 standing in for the server's event port, or for
// another local process.
struct Peer {
    Peer() {
        sockaddr_in a = loopback();
        bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(address);
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &n);
    }
    // The next datagram within `ms` and where it came from.
    std::optional<std::pair<Bytes, sockaddr_in>> next(int ms) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return std::nullopt;
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t n = sizeof(from);
        const ssize_t got = recvfrom(fd.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) return std::nullopt;
        return std::make_pair(Bytes(buf, buf + got), from);
    }
    void sendTo(const sockaddr_in& to, const Bytes& bytes) {
        sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    utils::UniqueFd fd{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
};

// A registration is one datagram that the server's socket may drop: the
// client sends it again with every keepalive until the first event comes,
// and then no more.
TEST(RpcEventSocket, RegistersAgainWithEachKeepaliveUntilAnEventArrives) {
    Peer server;
    RpcEventSocket events;
    ASSERT_TRUE(events.open(loopback(), server.address, 7));
    const Bytes registration = {0, 0, 0, 7};
    auto first = server.next(2000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, registration);
    const sockaddr_in client = first->second;
    EXPECT_EQ(client.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(events.keepalive());
        auto again = server.next(2000);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->first, registration);
        EXPECT_EQ(again->second.sin_port, client.sin_port);  // the same port: nothing moves
    }
    EXPECT_FALSE(events.eventSeen());

    server.sendTo(client, {22, 'u', 'p'});
    EXPECT_EQ(events.receive(2000), (Bytes{'u', 'p'}));
    EXPECT_TRUE(events.eventSeen());
    EXPECT_TRUE(events.keepalive());
    EXPECT_EQ(server.next(200), std::nullopt);
}

// Only the server's address and port can hand the client an event; a
// datagram of another protocol is dropped.
TEST(RpcEventSocket, TakesEventsFromTheServerOnly) {
    Peer server;
    Peer other;
    RpcEventSocket events;
    ASSERT_TRUE(events.open(loopback(), server.address, 3));
    auto reg = server.next(2000);
    ASSERT_TRUE(reg);
    const sockaddr_in client = reg->second;

    other.sendTo(client, {22, 'f', 'a', 'k', 'e'});
    server.sendTo(client, {23, 'o', 'l', 'd'});
    server.sendTo(client, {22, 'r', 'e', 'a', 'l'});
    EXPECT_EQ(events.receive(2000), (Bytes{'r', 'e', 'a', 'l'}));
    EXPECT_EQ(events.receive(200), std::nullopt);
}

// The client registers, and takes events, only while the port check finds
// the service alone at the port; it checks again with each keepalive.
TEST(RpcEventSocket, RegistersOnlyWhileTheServiceHoldsThePortAlone) {
    Peer server;
    std::string others = "127.0.0.1:43434 (UDP) is also held by a socket of uid 1001";
    RpcEventSocket events;
    events.setPortCheck([&](const sockaddr_in& at) {
        EXPECT_EQ(at.sin_port, server.address.sin_port);
        return others;
    });
    ASSERT_TRUE(events.open(loopback(), server.address, 5));
    EXPECT_EQ(events.refusal(), others);
    EXPECT_EQ(server.next(200), std::nullopt);
    // Its own port is learnt from a registration that is let through once.
    sockaddr_in client{};
    socklen_t n = sizeof(client);
    ASSERT_EQ(getsockname(events.fd(), reinterpret_cast<sockaddr*>(&client), &n), 0);
    server.sendTo(client, {22, 'f', 'o', 'r', 'g', 'e', 'd'});
    EXPECT_EQ(events.receive(200), std::nullopt);
    EXPECT_TRUE(events.keepalive());
    EXPECT_EQ(server.next(200), std::nullopt);

    // Queued before the port was found clean: dropped, not taken later.
    server.sendTo(client, {22, 'o', 'l', 'd'});
    others.clear();
    EXPECT_TRUE(events.keepalive());
    EXPECT_EQ(events.refusal(), "");
    const auto reg = server.next(2000);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->first, (Bytes{0, 0, 0, 5}));
    server.sendTo(client, {22, 'r', 'e', 'a', 'l'});
    EXPECT_EQ(events.receive(2000), (Bytes{'r', 'e', 'a', 'l'}));

    // Someone at the port again: nothing more is taken.
    others = "127.0.0.1:43434 (UDP) is also held by a socket of uid 1002";
    EXPECT_TRUE(events.keepalive());
    EXPECT_EQ(events.refusal(), others);
    server.sendTo(client, {22, 'l', 'a', 't', 'e'});
    EXPECT_EQ(events.receive(200), std::nullopt);
}

// The kernel's answer: a port held by this uid only passes, a port held
// beside it by another uid does not; a crowd is counted, not listed.
TEST(RpcEventSocket, PortCheckNamesOtherHolders) {
    Peer server;
    EXPECT_EQ(portHeldOnlyBy(geteuid(), server.address), "");
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(server.address.sin_port)) + " (UDP)";
    const std::string named = "a socket of uid " + std::to_string(geteuid()) + " at 127.0.0.1 (inode ";
    const std::string one = portHeldOnlyBy(geteuid() + 1, server.address);
    EXPECT_EQ(one.rfind(where + " is also held by " + named, 0), 0u) << one;
    EXPECT_EQ(one.find(", "), std::string::npos) << one;

    const int on = 1;
    setsockopt(server.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    std::vector<utils::UniqueFd> crowd;
    for (int i = 0; i < 5; ++i) {
        crowd.emplace_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        setsockopt(crowd.back().get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ASSERT_EQ(bind(crowd.back().get(), reinterpret_cast<const sockaddr*>(&server.address), sizeof server.address),
                  0);
    }
    const std::string six = portHeldOnlyBy(geteuid() + 1, server.address);
    EXPECT_NE(six.find(named), std::string::npos) << six;
    EXPECT_TRUE(six.ends_with(") and 3 more")) << six;
}

}  // namespace
}  // namespace vantrel::cellbase
