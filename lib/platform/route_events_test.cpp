/*
 * Checks RouteEvents inside a fresh network namespace, and skips when none can be made. One test
 * adds a real address to loopback and expects wait to wake and consume the announcement. The other
 * sends a forged RTM_NEWADDR from a second netlink socket and expects it to be ignored.
 */
#include "platform/route_events.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/ip_helper.h"
#include "platform/testing/netns_fixture.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

// Returns the address in network byte order, as in_addr::s_addr holds it.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(RouteEvents, AnAddressChangeWakesTheWait) {
    testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        // Opened before the address is added, so the announcement is queued for it.
        RouteEvents events(RouteEvents::kAddresses);
        ASSERT_TRUE(events.valid());
        // With a zero timeout, wait drains once, finds left <= 0 and returns false.
        EXPECT_FALSE(events.wait(0ms)) << "nothing changed yet";
        ASSERT_EQ(addAdapterAddress(if_nametoindex("lo"), ip("10.77.0.1"), ip("255.255.255.0")), 0);
        EXPECT_TRUE(events.wait(10s));
        EXPECT_FALSE(events.wait(0ms)) << "the announcement was taken";
    });
}

// Any local process may send to the socket's port: only the kernel's
// announcements count, so that nobody else can keep the waiters looking.
TEST(RouteEvents, MessagesFromOtherProcessesAreNoChange) {
    testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        RouteEvents events(RouteEvents::kAddresses | RouteEvents::kRoutes);
        ASSERT_TRUE(events.valid());
        sockaddr_nl own{};
        socklen_t length = sizeof own;
        // getsockname gives the port id assigned at bind, which the stranger needs as its
        // destination.
        ASSERT_EQ(::getsockname(events.fd(), reinterpret_cast<sockaddr*>(&own), &length), 0);

        // This socket joins no group, and the receiver sees its own port id, not 0, as the sender.
        utils::UniqueFd stranger(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        ASSERT_TRUE(stranger.valid());
        struct {
            nlmsghdr header;
            ifaddrmsg body;
        } message{};
        // Only a header and an empty ifaddrmsg: the content does not matter, because drain looks
        // only at the sender.
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = RTM_NEWADDR;
        message.body.ifa_family = AF_INET;
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = own.nl_pid;
        ASSERT_EQ(::sendto(stranger.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof message));
        // The message is read and ignored, poll then waits out the full 200 ms, and wait returns
        // false.
        EXPECT_FALSE(events.wait(200ms)) << "a stranger's message counted as a change";
        EXPECT_FALSE(events.drain());
    });
}

}  // namespace
}  // namespace vantrel::platform
