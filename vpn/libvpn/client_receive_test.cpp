#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libvpn/client.h"
#include "libvpn/control_frames.h"
#include "libvpn/status_codes.h"
#include "libvpn/testing/client_test_support.h"
#include "utils/testing/thread_sleeps.h"

namespace vantrel::vpn {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using vpn_server::ServerOptions;
using vpn_server::SessionFacts;

using ReceiveLoop = TunnelTest;

// A few passes of the receive loop on real time.
void settle() { std::this_thread::sleep_for(200ms); }

TEST_F(ReceiveLoop, AnsweredKeepalivesKeepTheTunnelUp) {
    startServer();
    connectUp();
    for (int i = 1; i <= 5; ++i) {
        clock.advance(60s);
        ASSERT_TRUE(waitFacts([&](const SessionFacts& f) { return f.keepalives == i; })) << i;
        ASSERT_TRUE(eventually([&] { return log.lines.count("VPNClient[0007] - received R_KEEPALIVE message") == i; }));
    }
    // Five minutes on the clock, more than twice the receive time-out.
    settle();
    EXPECT_TRUE(client->isRunning());
    EXPECT_EQ(events.statuses(), std::vector<int>{10});
}

// An idle tunnel sleeps until its next timer (60 s of the clock away, as
// long in real time on the fake clock) instead of taking a turn every
// slice, and a stop ends that sleep at once (the slice here is 10 s).
TEST_F(ReceiveLoop, AnIdleTunnelSleepsUntilItsNextTimerAndStopsAtOnce) {
    startServer();
    ClientSettings s = settings();
    s.waitSlice = 10s;
    s.idleCheck = 0ms;
    int error = -1;
    client = createClient(error, "", s);
    ASSERT_TRUE(client);
    connectUp();
    const std::string thread = "VPNClient[0007]";
    long before = -1;
    // Asleep once its count stands still for a while.
    ASSERT_TRUE(eventually([&] {
        const long now = utils::testing::sleepsOfThreads(thread);
        std::this_thread::sleep_for(100ms);
        before = utils::testing::sleepsOfThreads(thread);
        return before > 0 && before == now;
    }));
    std::this_thread::sleep_for(1s);
    EXPECT_LE(utils::testing::sleepsOfThreads(thread) - before, 1) << "the idle loop woke without cause";

    const auto stop = std::chrono::steady_clock::now();
    client->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s);
    EXPECT_EQ(events.statuses(), (std::vector<int>{10, VPNERR_ABORTED}));
}

TEST_F(ReceiveLoop, ReceiveDeadlineMovesWithEveryFrame) {
    ServerOptions options;
    options.unanswered = {VPNMESSAGE_Q_KEEPALIVE};
    startServer(options);
    connectUp();

    clock.advance(100s);  // a keepalive goes out and stays unanswered
    ASSERT_TRUE(waitFacts([](const SessionFacts& f) { return f.keepalives == 1; }));
    // An unknown frame is logged, ignored and counts as a sign of life.
    const uint8_t byte = 1;
    ASSERT_TRUE(server->sendFrame(0, 30, {&byte, 1}));
    ASSERT_TRUE(
        eventually([&] { return log.lines.contains("VPNClient[0007] - received invalid/unknown message (30)"); }));
    // The frame's deadline is 120 s after the clock's time when the loop got
    // to it: 100 s, or 200 s when the next move of the clock came first.
    clock.advance(100s);  // past the first deadline, before the new one
    settle();
    EXPECT_TRUE(client->isRunning());

    clock.advance(121s);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(log.lines.contains("VPNClient[0007] - connection timeout, terminating connection"));
    // A silent server, not one that closed the connection.
    EXPECT_EQ(events.statuses(), (std::vector<int>{10, VPNERR_SERVER_NOT_RESPONDING}));
    expectNothingLeft();
}

TEST_F(ReceiveLoop, KeyChangesAfterHalfThePeriod) {
    ServerOptions options;
    options.keyPeriod = 20;
    startServer(options);
    connectUp();
    EXPECT_EQ(corePrimarySlot(), 0);

    clock.advance(9s);
    settle();
    EXPECT_EQ(facts()->keyChanges, 0);

    // The new key goes into the other slot; the answer makes it the one to send with.
    clock.advance(1s);
    ASSERT_TRUE(waitFacts([](const SessionFacts& f) { return f.keyChanges == 1 && f.primarySlot == 1; }));
    ASSERT_TRUE(eventually([&] { return corePrimarySlot() == 1; }));
    EXPECT_EQ(client->cipherSlot(), 1);
    EXPECT_EQ(client->keyChangeState(), 0);
    EXPECT_TRUE(log.lines.contains("VPNClient[0007]: secondary cipher added in driver"));
    EXPECT_TRUE(log.lines.contains("VPNClient[0007] - received R_KEYCHANGE message"));
    EXPECT_TRUE(log.lines.contains("VPNClient[0007]: cipher set as primary in driver"));

    clock.advance(10s);
    ASSERT_TRUE(waitFacts([](const SessionFacts& f) { return f.keyChanges == 2 && f.primarySlot == 0; }));
    ASSERT_TRUE(eventually([&] { return corePrimarySlot() == 0; }));
    EXPECT_TRUE(client->isRunning());
}

TEST_F(ReceiveLoop, NoSecondKeyChangeWhileOneIsUnanswered) {
    ServerOptions options;
    options.keyPeriod = 20;
    options.unanswered = {VPNMESSAGE_Q_KEYCHANGE};
    startServer(options);
    connectUp();

    clock.advance(10s);
    ASSERT_TRUE(waitFacts([](const SessionFacts& f) { return f.keyChanges == 1; }));
    ASSERT_TRUE(eventually([&] { return client->keyChangeState() == 2; }));
    // Due again by time, but the packet core still sends with the old key.
    clock.advance(15s);
    settle();
    EXPECT_EQ(facts()->keyChanges, 1);
    EXPECT_EQ(corePrimarySlot(), 0);
    EXPECT_EQ(client->cipherSlot(), 1);

    // The late answer switches keys; the overdue change follows.
    const uint8_t zero = 0;
    ASSERT_TRUE(server->sendFrame(0, VPNMESSAGE_R_KEYCHANGE, {&zero, 1}));
    ASSERT_TRUE(waitFacts([](const SessionFacts& f) { return f.keyChanges == 2 && f.primarySlot == 0; }));
    EXPECT_EQ(client->cipherSlot(), 0);
    EXPECT_TRUE(client->isRunning());
}

// Reports the packet core's status with counters raised, or a failure.
class CountingClient : public Client {
public:
    explicit CountingClient(ClientSettings settings) : CommunicationObject(false), Client(settings) {}
    ~CountingClient() override { disconnect(); }

    std::atomic<uint32_t> extraPackets{0};   // added to the first counter (packets sent)
    std::atomic<uint32_t> extraReceived{0};  // added to the second (packets accepted)
    std::atomic<int> failure{0};

protected:
    int driverConnectionStatus(uint8_t& slot, uint32_t& first, uint32_t& second) override {
        if (failure != 0) return failure;
        const int status = Client::driverConnectionStatus(slot, first, second);
        first += extraPackets;
        second += extraReceived;
        return status;
    }
};

TEST_F(ReceiveLoop, DriverStatusChecks) {
    startServer();
    auto counting = std::make_unique<CountingClient>(settings());
    CountingClient& c = *counting;
    client = std::move(counting);
    connectUp();

    // A key that carried more packets than allowed is changed at the next check.
    c.extraPackets = Client::kPacketCounterLimit;
    clock.advance(60s);
    ASSERT_TRUE(waitFacts([](const SessionFacts& f) { return f.keepalives == 1; }));
    settle();
    EXPECT_EQ(facts()->keyChanges, 0);
    c.extraPackets = Client::kPacketCounterLimit + 1;
    clock.advance(60s);
    ASSERT_TRUE(waitFacts([](const SessionFacts& f) { return f.keyChanges == 1; }));
    EXPECT_TRUE(log.lines.contains("VPNClient[0007] - going to change cipher [0] 02000001/00000000"));
    ASSERT_TRUE(eventually([&] { return c.keyChangeState() == 0; }));

    // So is one that received too many: the second counter counts as well.
    c.extraPackets = 0;
    c.extraReceived = Client::kPacketCounterLimit + 1;
    clock.advance(60s);
    ASSERT_TRUE(waitFacts([](const SessionFacts& f) { return f.keyChanges == 2; }));
    EXPECT_TRUE(log.lines.contains("VPNClient[0007] - going to change cipher [1] 00000000/02000001"));
    ASSERT_TRUE(eventually([&] { return c.keyChangeState() == 0; }));
    c.extraReceived = 0;

    // A packet core that cannot tell ends the tunnel.
    c.failure = VVPN_STATUS_FAILED;
    clock.advance(60s);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(log.lines.contains(
        "VPNClient[0007] - Unable to get status of the VPN connection from driver (error 99), disconnecting"));
    EXPECT_EQ(events.statuses(), (std::vector<int>{10, 142}));
    expectNothingLeft();
}

TEST_F(ReceiveLoop, PushedRoutesAndSafeLan) {
    startServer();
    connectUp();
    const uint32_t a = 0x0A010000;  // 10.1.0.0/16
    const uint32_t b = 0x0A020000;  // 10.2.0.0/16
    const uint32_t mask = 0xFFFF0000;

    ASSERT_TRUE(server->sendRoutes(0, {kRoutesBegin | kRoutesEnd, {{a, mask}, {b, mask}, {b, mask}}}));
    ASSERT_TRUE(eventually([&] { return client->routes().size() == 3; }));
    // Mirrored into the system table through the VPN gateway.
    bool mirrored = false;
    for (const platform::SystemRoute& r : ipHelper.routes()) {
        mirrored |= r.destination == ip("10.1.0.0") && r.mask == ip("255.255.0.0") && r.nextHop == ip("10.99.0.1");
    }
    EXPECT_TRUE(mirrored);

    ASSERT_TRUE(server->sendRoutes(0, {kRoutesSafeLan, {}}));
    ASSERT_TRUE(server->sendRoutes(0, {kRoutesSafeLan, {}}));
    // An update without routes drops the pushed ones and keeps the VPN network.
    ASSERT_TRUE(server->sendRoutes(0, {kRoutesBegin | kRoutesEnd, {}}));
    ASSERT_TRUE(eventually([&] { return client->routes().size() == 1; }));
    EXPECT_TRUE(client->routes()[0].permanent);
    // The flag's callback follows the route update on the connection thread.
    EXPECT_TRUE(eventually([&] { return events.safeLan().size() == 2; }));
    EXPECT_EQ(events.safeLan(), (std::vector<bool>{true, false}));
    EXPECT_EQ(log.lines.count("VPNClient[0007] - received ROUTES message"), 4);
    EXPECT_TRUE(client->isRunning());
}

TEST_F(ReceiveLoop, MalformedRoutesEndTheTunnel) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        const char* line;
    };
    const Case cases[] = {
        // Flags without the count byte.
        {"one byte", {kRoutesBegin}, "VPNClient[0007] - received ROUTES message with invalid structure"},
        // clang-format off
        {"count 1, one byte short", {0, 1, 10, 1, 0, 0, 255, 255, 0},
         // clang-format on
         "VPNClient[0007] - received ROUTES message with invalid structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startServer();
        events.clear();
        connectUp();
        ASSERT_TRUE(server->sendFrame(0, VPNMESSAGE_ROUTES, c.payload));
        ASSERT_TRUE(ended());
        EXPECT_TRUE(log.lines.contains(c.line));
        EXPECT_EQ(events.statuses(), (std::vector<int>{10, 142}));
    }
}

}  // namespace
}  // namespace vantrel::vpn
