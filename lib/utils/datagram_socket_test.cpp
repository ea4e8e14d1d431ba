/*
 * Exercises DatagramSocket against a local UdpReceiver: sending from a bound and an unbound
 * socket, the port range check, the close after a failed bind, and draining queued datagrams.
 */
#include "utils/datagram_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "utils/testing/udp_test_receiver.h"
#include "utils/wait_socket.h"

namespace vantrel::utils {
namespace {

using testing::UdpReceiver;

// Views the string's bytes in place, without a copy.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(DatagramSocket, SendsWithAndWithoutBind) {
    UdpReceiver receiver;
    const Inet4Address loopback(0x7F000001);
    DatagramSocket bound;
    EXPECT_TRUE(bound.bindAnyPort());
    // The second bind returns true without binding again, because the socket is already bound.
    EXPECT_TRUE(bound.bindAnyPort());
    EXPECT_EQ(bound.sendTo(loopback, receiver.port, bytes("bound")), 5);
    EXPECT_EQ(receiver.receive(), "bound");
    EXPECT_EQ(bound.sendTo(loopback, 70000, bytes("x")), -1);  // would wrap in 16 bits

    DatagramSocket unbound;
    ASSERT_TRUE(unbound.isOpen());
    EXPECT_EQ(unbound.sendTo(loopback, receiver.port, bytes("unbound")), 7);
    EXPECT_EQ(receiver.receive(), "unbound");
    // The send bound the socket implicitly; binding now fails and closes it.
    EXPECT_FALSE(unbound.bindAnyPort());
    EXPECT_FALSE(unbound.isOpen());
    EXPECT_EQ(unbound.sendTo(loopback, receiver.port, bytes("x")), -1);
}

TEST(DatagramSocket, DiscardInputDropsWaitingDatagrams) {
    DatagramSocket sock;
    ASSERT_TRUE(sock.bindAnyPort());
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ASSERT_EQ(::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&me), &len), 0);

    UdpReceiver sender;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(::sendto(sender.fd.get(), "reply", 5, 0, reinterpret_cast<sockaddr*>(&me), sizeof me), 5);
    // Waits up to 2000 ms until the datagrams are readable, so the drain has something to drop.
    ASSERT_EQ(waitForSocket(sock.fd(), true, 2000), 1);
    std::array<uint8_t, 4096> scratch{};
    // A result of 0 means the final poll found nothing left. The next line confirms that nothing
    // is readable.
    EXPECT_EQ(sock.discardInput(scratch), 0);
    EXPECT_EQ(waitForSocket(sock.fd(), true, 0), 0);
}

}  // namespace
}  // namespace vantrel::utils
