/*
 * Runs basic_tcpclientiostream against a loopback listener in three cases. The first exchanges one
 * line each way with a system-chosen local end and checks close. The second has a read end at the
 * read wait when the server stays silent. The third checks that a refused connect never touches a
 * descriptor number that another socket takes afterwards.
 */
#include "utils/tcp_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "utils/testing/vsock_test_util.h"

namespace vantrel::utils {
namespace {

using testing::LoopbackListener;

InetSocketAddress loopback(uint16_t port) { return InetSocketAddress(Inet4Address(0x7F000001), port); }

TEST(TcpClientStream, ExchangesLinesAndChoosesItsOwnLocalEnd) {
    LoopbackListener listener;
    // The given local address is ignored: the system chooses address and port.
    basic_tcpclientiostream stream(loopback(listener.port), loopback(1));
    stream.connect();
    ASSERT_TRUE(stream.good());
    UniqueFd peer = listener.accept();
    const InetSocketAddress local = stream.rdbuf()->localAddress();
    EXPECT_EQ(local.getAddress().getAddress(), 0x7F000001u);
    // Port 1 was asked for, but bind resets local_, so the system picks the port.
    EXPECT_NE(local.getPort(), 1u);

    stream << "HELO x\r\n" << std::flush;
    EXPECT_TRUE(stream.good());
    // sync with an empty output area sends nothing and returns 0.
    stream.flush();  // nothing pending is no failure
    EXPECT_TRUE(stream.good());
    char buf[64];
    ASSERT_EQ(::recv(peer.get(), buf, sizeof buf, 0), 8);
    EXPECT_EQ(std::string(buf, 8), "HELO x\r\n");

    ASSERT_EQ(::send(peer.get(), "250 ok\r\n", 8, 0), 8);
    std::string line;
    ASSERT_TRUE(std::getline(stream, line));
    // getline stops at the LF, so the CR stays in the line.
    EXPECT_EQ(line, "250 ok\r");

    stream.close();
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(stream.rdbuf()->socket(), -1);
    // close sent the pending output and shut down writing, so the peer's recv sees end of stream.
    EXPECT_EQ(::recv(peer.get(), buf, sizeof buf, 0), 0);  // FIN
    EXPECT_FALSE(std::getline(stream, line));              // no descriptor touched
    stream.clear();
    stream.close();  // nothing open
    // The second close finds no socket and returns false, which sets badbit.
    EXPECT_TRUE(stream.bad());
}

TEST(TcpClientStream, SilentServerEndsReadAfterReadWait) {
    LoopbackListener listener;
    basic_tcpclientiostream stream(loopback(listener.port), InetSocketAddress());
    stream.rdbuf()->setReadWait({1, 0});
    stream.connect();
    ASSERT_TRUE(stream.good());
    UniqueFd peer = listener.accept();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
    const auto took = std::chrono::steady_clock::now() - start;
    // The one-second read wait bounds get(); the range allows for timer slack.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(TcpClientStream, RefusedConnectLeavesNoDescriptor) {
    basic_tcpclientiostream stream(loopback(testing::closedLoopbackPort()), InetSocketAddress());
    stream.connect();
    EXPECT_TRUE(stream.bad());
    EXPECT_EQ(stream.rdbuf()->socket(), -1);

    // Another component gets the freed descriptor number at once.
    LoopbackListener other;
    UniqueFd reused = testing::connectLoopback(other.port);
    ASSERT_TRUE(reused);
    UniqueFd otherPeer = other.accept();

    // bound_ is still set and the socket is -1, so bind is skipped and connect fails without using
    // the number that reused now holds.
    stream.connect();  // must not act on the reused number
    EXPECT_TRUE(stream.bad());
    stream.clear();
    stream << "x" << std::flush;
    stream.close();
    char c;
    // With no socket, the flush and close send nothing to otherPeer; MSG_DONTWAIT makes recv
    // return -1 instead of blocking.
    EXPECT_EQ(::recv(otherPeer.get(), &c, 1, MSG_DONTWAIT), -1);  // nothing arrived
    EXPECT_EQ(::send(reused.get(), "y", 1, MSG_NOSIGNAL), 1);     // still open
}

}  // namespace
}  // namespace vantrel::utils
