/*
 * Tests the socket waits, TCP connect, abort handling, handshake failures and session-less frame
 * calls of the communication object, using real loopback listeners and Unix socket pairs.
 * `TestEndpoint` counts its `close()` calls and keeps each log line, so a test can check what a
 * failed wait or handshake closed and logged. Waits run in 20 ms slices, so a slice count is also
 * a time bound. Each test builds its own endpoints and sockets. The abort tests start a second
 * thread that calls `abort()` while the main thread is blocked in a wait or handshake.
 */
#include "libvpn/communication_object.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/openssl_ptr.h"
#include "libvpn/control_frames.h"
#include "libvpn/status_codes.h"
#include "utils/sockets.h"
#include "utils/unique_fd.h"

namespace vantrel::vpn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Length of one wait slice; the time bounds below are multiples of it, for example 40 slices is
// 800 ms.
constexpr auto kSlice = 20ms;

// An endpoint whose close only ends the connection and which keeps its log.
class TestEndpoint : public CommunicationObjectOut {
public:
    // The short slice keeps time-out and abort tests fast; `closeOnWaitFailure` decides whether a
    // failed wait calls `close()`, as the FailedWaits table shows.
    explicit TestEndpoint(bool closeOnWaitFailure) : CommunicationObject(closeOnWaitFailure) { setWaitSlice(kSlice); }
    // Counts each call and only drops the connection, so tests can check that a failure closed
    // exactly once and that the socket is gone.
    void close() override {
        ++closes;
        closeConnection();
    }
    using CommunicationObject::connectTcp;
    using CommunicationObject::handshake;
    using CommunicationObject::socketFd;

    int closes = 0;
    std::vector<std::string> lines;

protected:
    // `vsnprintf` cuts a message to 255 characters plus its 0 byte, so a longer log line is stored
    // cut off.
    void logMessageV(const char* format, va_list args) override {
        char text[256];
        vsnprintf(text, sizeof text, format, args);
        lines.emplace_back(text);
    }
};

// A listening TCP socket on 127.0.0.1 with a free port.
struct Listener {
    // `SOCK_CLOEXEC` keeps the descriptor out of any child process.
    utils::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;

    // Binding with port 0, left so by the zeroed `a`, lets the kernel pick a free port, which
    // `getsockname` then reads back. A failure is recorded without stopping the test.
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 4) != 0 ||
            getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            ADD_FAILURE() << "listener: " << errno;
        }
        port = ntohs(a.sin_port);
    }
    utils::UniqueFd accept() { return utils::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// A port on 127.0.0.1 on which nobody listens.
uint16_t closedPort() {
    // Once `l` is destroyed nothing listens on this port, so a connect to it is refused unless
    // another socket takes the port first.
    Listener l;
    return l.port;  // the listener closes on return
}

// A connected pair of Unix stream sockets: bytes written to `b` make `a` readable, and closing `b`
// makes `a` see the end.
struct SocketPair {
    utils::UniqueFd a, b;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << errno;
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

class CommunicationObjectTest : public ::testing::Test {
protected:
    // Runs once before any test of the suite, ahead of every socket call below.
    static void SetUpTestSuite() { utils::socketsStartup(); }
};

// A helper with no probe; the tests use it as one that never asks for an abort.
const SocketHelper kNeverAborted(nullptr, nullptr);

TEST_F(CommunicationObjectTest, SocketWaitBits) {
    SocketPair p;
    // A fresh socket can be written at once; -1 leaves a set unwatched, here the read set.
    EXPECT_EQ(waitForSockets(-1, p.a.get(), p.a.get(), kNeverAborted, 2, kSlice), kSocketWritable);
    EXPECT_EQ(waitForSockets(p.a.get(), -1, p.a.get(), kNeverAborted, 2, kSlice), kSocketTimedOut);
    ASSERT_EQ(write(p.b.get(), "x", 1), 1);
    EXPECT_EQ(waitForSockets(p.a.get(), -1, p.a.get(), kNeverAborted, 2, kSlice), kSocketReadable);
    // A closed peer reads as readable: the next read reports the end.
    SocketPair q;
    q.b.reset();
    EXPECT_EQ(waitForSockets(q.a.get(), -1, -1, kNeverAborted, 2, kSlice), kSocketReadable);
    // No descriptor is open under this number, so the wait itself fails instead of timing out.
    EXPECT_EQ(waitForSockets(900000, -1, -1, kNeverAborted, 2, kSlice), kSocketWaitFailed);
}

TEST_F(CommunicationObjectTest, SocketWaitCountsSlicesAndAsksTheProbe) {
    SocketPair p;
    const auto start = Clock::now();
    // A limit of 5 slices must last at least 4 slices before it reports the time-out.
    EXPECT_EQ(waitForSockets(p.a.get(), -1, -1, kNeverAborted, 5, kSlice), kSocketTimedOut);
    EXPECT_GE(Clock::now() - start, 4 * kSlice);

    int asked = 0;
    // Counts the times it is asked and answers true on the third, which ends the wait.
    const SocketHelper abortOnThird([](void* c) { return ++*static_cast<int*>(c) == 3; }, &asked);
    // A count of 0 sets no slice limit, so only the probe ends this wait, and it returns 0.
    EXPECT_EQ(waitForSockets(p.a.get(), -1, -1, abortOnThird, 0, kSlice), 0);
    EXPECT_EQ(asked, 3);

    // Without a limit the wait lasts until data comes.
    std::jthread writer([&] {
        // Writes one byte after 5 slices, so the unlimited wait below must outlast several slices
        // before reporting readable.
        std::this_thread::sleep_for(5 * kSlice);
        (void)!write(p.b.get(), "x", 1);
    });
    EXPECT_EQ(waitForSockets(p.a.get(), -1, -1, kNeverAborted, 0, kSlice), kSocketReadable);
}

TEST_F(CommunicationObjectTest, RefusedConnectIsAnException) {
    const uint16_t port = closedPort();
    utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // A non-blocking connect to a closed port returns at once, usually with `EINPROGRESS`; the
    // refusal arrives later.
    ASSERT_TRUE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS);
    // The same descriptor is watched for writing and for exceptions; a refused connect is reported
    // as an exception and not as writable.
    const int bits = waitForSockets(-1, fd.get(), fd.get(), kNeverAborted, 50, kSlice);
    EXPECT_TRUE(bits & kSocketException);
    EXPECT_FALSE(bits & kSocketWritable);
}

TEST_F(CommunicationObjectTest, FailedWaits) {
    struct Case {
        const char* name;
        bool closeOnFailure;
        bool abort;  // else the wait runs out of slices
        int status;
        std::vector<std::string> lines;
    };
    // The abort lines log the same message whether or not the endpoint closes; a time-out only
    // logs when `closeOnFailure` is set.
    const Case cases[] = {
        {"abort, tunnel client", false, true, VPNERR_ABORTED, {"read operation aborted, closing connection"}},
        {"abort, closing endpoint", true, true, VPNERR_ABORTED, {"read operation aborted, closing connection"}},
        // The tunnel's one-slice waits in its receive loop time out silently.
        {"time-out, tunnel client", false, false, VPNERR_TIMEOUT, {}},
        {"time-out, closing endpoint", true, false, VPNERR_TIMEOUT, {"read operation timeout, closing connection"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        TestEndpoint e(c.closeOnFailure);
        int pending = 0;
        // The listener never accepts; the kernel still completes the connection, so the endpoint's
        // read wait sees no data.
        ASSERT_EQ(e.connectTcp(INADDR_LOOPBACK, l.port, pending), 0);
        // Drops the line that connecting logged, so only the wait's own lines are compared.
        e.lines.clear();
        // Measured from the abort, as the aborter may start late on a loaded
        // machine; a wait that missed the abort or its slices would last for
        // ever.
        std::atomic<Clock::time_point> from{Clock::now()};
        std::jthread aborter;
        if (c.abort) {
            aborter = std::jthread([&] {
                std::this_thread::sleep_for(3 * kSlice);
                from = Clock::now();
                e.abort();
            });
        }
        // Count 0 waits only for the abort; count 3 times out after three slices.
        EXPECT_EQ(e.waitReadable(c.abort ? 0 : 3), c.status);
        EXPECT_LT(Clock::now() - from.load(), 40 * kSlice);
        EXPECT_EQ(e.lines, c.lines);
        // `close()` runs only when the endpoint was built to close on a failed wait.
        EXPECT_EQ(e.closes, c.closeOnFailure ? 1 : 0);
        // The flag stays until a new connection clears it.
        EXPECT_EQ(e.isAborted(), c.abort);
        e.clearAbort();
        EXPECT_FALSE(e.isAborted());
    }
}

TEST_F(CommunicationObjectTest, WaitCountDefaults) {
    TestEndpoint e(false);
    // A new endpoint allows 120 slices per wait; `kEstablishedWaitCount` lowers that to 20.
    EXPECT_EQ(e.waitCount(), 120);
    e.setWaitCount(kEstablishedWaitCount);
    EXPECT_EQ(e.waitCount(), 20);
}

TEST_F(CommunicationObjectTest, FramesWithoutASessionAnswer142) {
    // Never connected, so there is no session: both sending and reading report the peer as gone.
    TestEndpoint e(false);
    std::vector<uint8_t> buffer(kFrameBufferSize);
    std::size_t length = 0;
    const uint8_t zero = 0;
    EXPECT_EQ(e.sendFrame(VPNMESSAGE_Q_KEEPALIVE, {&zero, 1}), VPNERR_CLOSED_BY_PEER);
    EXPECT_EQ(e.readFrame(buffer, length), VPNERR_CLOSED_BY_PEER);
}

TEST_F(CommunicationObjectTest, ConnectTcp) {
    Listener l;
    TestEndpoint e(false);
    int pending = -1;
    // `pending` starts at -1 to show that a successful connect sets it to 0.
    ASSERT_EQ(e.connectTcp(INADDR_LOOPBACK, l.port, pending), 0);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(e.localAddress(), INADDR_LOOPBACK);
    EXPECT_NE(e.localPort(), 0);
    // The connect logs the local end as dotted address and port.
    EXPECT_EQ(e.lines.back(), "local TCP address = 127.0.0.1:" + std::to_string(e.localPort()));

    TestEndpoint refused(false);
    // A refused connect returns `VPNERR_NETWORK` and leaves the socket error, here `ECONNREFUSED`,
    // in `pending`.
    EXPECT_EQ(refused.connectTcp(INADDR_LOOPBACK, closedPort(), pending), VPNERR_NETWORK);
    EXPECT_EQ(pending, ECONNREFUSED);

    TestEndpoint aborted(false);
    // An abort set before connecting makes `connectTcp` return at once, with no socket left open.
    aborted.abort();
    EXPECT_EQ(aborted.connectTcp(INADDR_LOOPBACK, l.port, pending), VPNERR_ABORTED);
    EXPECT_LT(aborted.socketFd(), 0);
}

TEST_F(CommunicationObjectTest, HandshakeFailures) {
    // A client context is enough, as each case fails before any certificate is checked.
    crypto::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);
    struct Case {
        const char* name;
        const char* peerSends;  // null: the peer closes at once
        int status;
    };
    const Case cases[] = {
        {"peer closes", nullptr, VPNERR_SSL_HANDSHAKE},
        {"peer speaks something else", "HTTP/1.0 400 Bad Request\r\n\r\n", VPNERR_SSL_HANDSHAKE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        TestEndpoint e(false);
        int pending = 0;
        ASSERT_EQ(e.connectTcp(INADDR_LOOPBACK, l.port, pending), 0);
        // Accepted only so the peer can write plain bytes or close, neither of which is a TLS
        // answer.
        utils::UniqueFd peer = l.accept();
        if (c.peerSends) {
            ASSERT_GT(write(peer.get(), c.peerSends, strlen(c.peerSends)), 0);
        }
        peer.reset();
        EXPECT_EQ(e.handshake(SslPtr(SSL_new(ctx.get()))), c.status);
        // A failed handshake closes exactly once and leaves no socket.
        EXPECT_EQ(e.closes, 1);
        EXPECT_LT(e.socketFd(), 0);
    }

    TestEndpoint noSession(false);
    // With no SSL object the handshake fails before touching any socket.
    EXPECT_EQ(noSession.handshake(nullptr), VPNERR_SSL_HANDSHAKE);

    // A silent peer: the handshake waits until it is aborted.
    Listener l;
    TestEndpoint e(false);
    int pending = 0;
    ASSERT_EQ(e.connectTcp(INADDR_LOOPBACK, l.port, pending), 0);
    std::jthread aborter([&] {
        std::this_thread::sleep_for(3 * kSlice);
        e.abort();
    });
    EXPECT_EQ(e.handshake(SslPtr(SSL_new(ctx.get()))), VPNERR_ABORTED);
    EXPECT_LT(e.socketFd(), 0);
}

}  // namespace
}  // namespace vantrel::vpn
