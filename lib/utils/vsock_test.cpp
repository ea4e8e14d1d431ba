#include "utils/vsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "utils/testing/vsock_test_util.h"
#include "utils/wait_socket.h"

namespace vantrel::utils {
namespace {

using testing::connectedPair;

timeval socketTimeout(int fd, int option) {
    timeval tv{-1, -1};
    socklen_t len = sizeof tv;
    getsockopt(fd, SOL_SOCKET, option, &tv, &len);
    return tv;
}

TEST(VSock, TimeoutsRoundUpToSeconds) {
    struct Case {
        int ms;
        long seconds;
    };
    const Case kCases[] = {{1, 1}, {1000, 1}, {1500, 2}, {0, 0}};
    auto [client, server] = connectedPair();
    VSock sock;
    sock.attach(std::move(client));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ms);
        sock.setReadTimeout(c.ms);
        sock.setWriteTimeout(c.ms);
        for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            const timeval tv = socketTimeout(sock.socket(), option);
            EXPECT_EQ(tv.tv_sec, c.seconds);
            EXPECT_EQ(tv.tv_usec, 0);
        }
    }
}

TEST(VSock, ReadTimeoutEndsABlockedRead) {
    auto [client, server] = connectedPair();
    VSock sock;
    sock.attach(std::move(client));
    sock.setReadTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock.getChar(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(sock.atEnd());
}

TEST(VSock, ExchangesAndCloses) {
    auto [client, server] = connectedPair();
    VSock sock;
    EXPECT_TRUE(sock.isClosed());
    sock.attach(std::move(client));
    EXPECT_FALSE(sock.isClosed());
    EXPECT_TRUE(sock.isInputEmpty());

    ASSERT_EQ(::send(server.get(), "pong", 4, 0), 4);
    ASSERT_EQ(waitForSocket(sock.socket(), true, 2000), 1);
    EXPECT_FALSE(sock.isInputEmpty());  // waiting in the system, none buffered
    EXPECT_EQ(sock.getChar(), 'p');
    EXPECT_FALSE(sock.isInputEmpty());  // buffered

    sock.write(std::string_view("ping"));
    sock.close();  // flushes, then FIN
    EXPECT_EQ(sock.socket(), -1);
    EXPECT_TRUE(sock.isClosed());
    char buf[16];
    std::string got;
    ssize_t n;
    while ((n = ::recv(server.get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "ping");
}

TEST(VSock, PeerCloseEndsReads) {
    auto [client, server] = connectedPair();
    VSock sock;
    sock.attach(std::move(client));
    server.reset();
    EXPECT_EQ(sock.getChar(), -1);
    EXPECT_TRUE(sock.atEnd());
}

TEST(WaitForSocket, WorksAboveDescriptor1023) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    constexpr int kHigh = 1500;
    if (rl.rlim_cur <= kHigh) {
        rl.rlim_cur = rl.rlim_max;
        if (rl.rlim_cur <= kHigh || setrlimit(RLIMIT_NOFILE, &rl) != 0) GTEST_SKIP() << "descriptor limit too low";
    }
    auto [client, server] = connectedPair();
    UniqueFd high(fcntl(client.get(), F_DUPFD_CLOEXEC, kHigh));
    ASSERT_GE(high.get(), kHigh);
    EXPECT_EQ(waitForSocket(high.get(), true, 0), 0);
    EXPECT_EQ(waitForSocket(high.get(), false, 1000), 1);
    ASSERT_EQ(::send(server.get(), "x", 1, 0), 1);
    EXPECT_EQ(waitForSocket(high.get(), true, 2000), 1);
    EXPECT_EQ(waitForSocket(-1, true, 0), -1);
}

}  // namespace
}  // namespace vantrel::utils
