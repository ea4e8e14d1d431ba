/*
 * Checks VpnRouteTable against a FakeIpHelper that records system routes and can be made to fail:
 * lookup order, duplicate refusal, the mirroring of gateway routes, and the log line each outcome
 * writes. The fixture installs a CoreLogRecorder as the core's log callback around each test and
 * marks interface 9 present in the fake. The last test runs in a network namespace with real TAP
 * devices and the system IP helper. It deletes an adapter under its routes to check that they are
 * counted rather than reported one by one as failures.
 */
#include "vpncore/route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/addresses.h"
#include "platform/testing/fake_ip_helper.h"
#include "platform/testing/netns_fixture.h"
#include "vpncore/pxfcommon.h"
#include "vpncore/testing/core_log_recorder.h"

namespace vantrel::vpncore {
namespace {

using platform::testing::ip;
using platform::testing::pfx;

using platform::SystemRoute;
using platform::testing::FakeIpHelper;

// Writes the high byte first, which gives the network-order value that hostPort in the table turns
// back into the host value: port(4433) is logged as 4433.
uint16_t port(uint16_t host) {
    const uint8_t b[2] = {static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
    uint16_t v;
    std::memcpy(&v, b, 2);
    return v;
}

// The interface the fixture's table mirrors routes onto; every system route the table adds carries
// it.
constexpr uint32_t kIfIndex = 9;

class VpnRouteTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        pxfcommon::setLogCallback(log_);
        // The per-route failure lines checked below depend on the adapter-gone probe finding this
        // interface.
        system_.setMtu(kIfIndex, 1500);  // the adapter exists
    }
    // Cleared so that nothing writes to the recorder after the fixture is gone.
    void TearDown() override { pxfcommon::setLogCallback(nullptr); }

    // Distinct connection identities; the table never looks inside them.
    VpnConnection* conn(int n) { return reinterpret_cast<VpnConnection*>(&tokens_[n]); }
    std::string lastLog() const { return log_->lastText(); }

    // Kept by the fixture so each test can read back the lines the table wrote.
    std::shared_ptr<testing::CoreLogRecorder> log_ = std::make_shared<testing::CoreLogRecorder>();
    FakeIpHelper system_;
    // Declared after system_, so the helper it holds a reference to is already constructed.
    VpnRouteTable table_{kIfIndex, system_};

private:
    // Four slots whose addresses serve as conn(0) to conn(3); only their identity is compared.
    alignas(8) char tokens_[4][8] = {};
};

TEST_F(VpnRouteTableTest, LookupTakesTheLongestMatchingPrefix) {
    ASSERT_TRUE(table_.add(ip(10, 0, 0, 0), pfx(8), conn(0), 0, ip(198, 51, 100, 1), port(4433)));
    ASSERT_TRUE(table_.add(ip(10, 1, 0, 0), pfx(16), conn(1), 0, ip(198, 51, 100, 2), port(4433)));
    // Bits outside its mask: it can never match.
    ASSERT_TRUE(table_.add(ip(10, 1, 2, 5), pfx(24), conn(2), 0, ip(198, 51, 100, 3), port(4433)));
    // clang-format off
    ASSERT_TRUE(
        table_.add(ip(172, 16, 0, 0), pfx(12), conn(3), 0, ip(198, 51, 100, 4), port(4433)));
    // clang-format on
    struct Case {
        const char* name;
        uint32_t destination;
        int connection;  // -1: no route
    };
    const Case cases[] = {
        {"in the /16", ip(10, 1, 2, 3), 1},
        {"only in the /8", ip(10, 2, 0, 1), 0},
        {"the /24 with host bits never matches", ip(10, 1, 2, 5), 1},
        {"/12 edge", ip(172, 31, 255, 255), 3},
        {"just outside the /12", ip(172, 32, 0, 0), -1},
        {"unrouted", ip(192, 168, 1, 1), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<VpnRoute> r = table_.lookup(c.destination);
        // Presence is asserted first, so the connection is compared only when a route came back.
        ASSERT_EQ(r.has_value(), c.connection >= 0);
        if (r) {
            EXPECT_EQ(r->connection, conn(c.connection));
        }
    }
}

// The second add has a different connection and gateway but the same key, and it must be refused
// before the system sees it.
TEST_F(VpnRouteTableTest, TheSameNetworkTwiceFailsWhateverTheTarget) {
    ASSERT_TRUE(table_.add(ip(10, 0, 0, 0), pfx(8), conn(0), 0, ip(198, 51, 100, 1), port(4433)));
    // clang-format off
    EXPECT_FALSE(table_.add(ip(10, 0, 0, 0), pfx(8), conn(1), ip(10, 8, 0, 1), ip(198, 51, 100, 2),
                            port(4434)));
    EXPECT_EQ(lastLog(),
              "Unable to add VPN route 10.0.0.0/255.0.0.0 gw 10.8.0.1 - route already exists");
    // clang-format on
    EXPECT_TRUE(system_.routes().empty()) << "the refused gateway reached the system";
    EXPECT_EQ(table_.lookup(ip(10, 9, 9, 9))->connection, conn(0));
    EXPECT_FALSE(table_.remove(ip(10, 0, 0, 0), pfx(16)));
    EXPECT_EQ(lastLog(), "Unable to delete VPN route 10.0.0.0/255.255.0.0 - route does not exist");
}

// Sequences of operations and the system routes they leave.
TEST_F(VpnRouteTableTest, GatewayRoutesAreMirroredIntoTheSystemTable) {
    // A route through another interface to the same network; no table operation may disturb it.
    const SystemRoute external{ip(10, 20, 0, 0), pfx(16), ip(192, 168, 1, 1), 2, 30};
    system_.setRoutes({external});
    const uint32_t gw = ip(10, 8, 0, 1);

    // clang-format off
    ASSERT_TRUE(
        table_.add(ip(10, 20, 0, 0), pfx(16), conn(0), gw, ip(198, 51, 100, 7), port(4433)));
    // clang-format on
    EXPECT_EQ(log_->lines().back().kind, pxfcommon::kLogInfo);
    EXPECT_EQ(lastLog(), "Route 10.20.0.0/255.255.0.0 gw 10.8.0.1 -> 198.51.100.7:4433 added");
    ASSERT_TRUE(table_.add(ip(10, 30, 0, 0), pfx(16), conn(0), 0, ip(198, 51, 100, 7), port(4433)));
    // clang-format off
    ASSERT_TRUE(
        table_.add(ip(10, 40, 0, 0), pfx(16), conn(1), gw, ip(198, 51, 100, 8), port(4433)));
    // clang-format on
    const SystemRoute mine20{ip(10, 20, 0, 0), pfx(16), gw, kIfIndex, 1};
    const SystemRoute mine40{ip(10, 40, 0, 0), pfx(16), gw, kIfIndex, 1};
    EXPECT_EQ(system_.routes(), (std::vector<SystemRoute>{external, mine20, mine40}));

    // A route without gateway never touches the system, even when it fails.
    system_.setRouteError(EIO);
    EXPECT_TRUE(table_.remove(ip(10, 30, 0, 0), pfx(16)));
    // Removing 10.30 writes no line, so the newest is still the info line from the last add.
    EXPECT_EQ(log_->lines().back().kind, pxfcommon::kLogInfo);

    // The system refuses: nothing is stored.
    // clang-format off
    EXPECT_FALSE(
        table_.add(ip(10, 50, 0, 0), pfx(16), conn(1), gw, ip(198, 51, 100, 8), port(4433)));
    // clang-format on
    EXPECT_EQ(lastLog(), "Unable to add VPN route 10.50.0.0/255.255.0.0 gw 10.8.0.1 to system");
    // The system refused the add, so no entry was stored and lookup is empty.
    EXPECT_FALSE(table_.lookup(ip(10, 50, 0, 1)));

    // A failed system delete is logged; the route leaves this table anyway.
    EXPECT_TRUE(table_.remove(ip(10, 40, 0, 0), pfx(16)));
    // The probe still finds the adapter, so this is a per-route error, and mine40 stays in the
    // system table.
    EXPECT_EQ(lastLog(), "Unable to delete VPN route 10.40.0.0/255.255.0.0 gw 10.8.0.1 from system");
    EXPECT_FALSE(table_.lookup(ip(10, 40, 0, 1)));
    system_.setRouteError(0);

    // Deleting the connection takes its system routes, exactly those added.
    EXPECT_TRUE(table_.removeConnection(conn(0)));
    EXPECT_EQ(table_.size(), 0u);
    // Only the 10.20 route was left for conn(0); mine40 survives because its delete failed under
    // EIO.
    EXPECT_EQ(system_.routes(), (std::vector<SystemRoute>{external, mine40}));
}

TEST_F(VpnRouteTableTest, RemovingAConnectionKeepsTheOthers) {
    // The peer address 1 and port only feed the log line.
    ASSERT_TRUE(table_.add(ip(10, 1, 0, 0), pfx(16), conn(0), ip(10, 8, 0, 1), 1, port(1)));
    ASSERT_TRUE(table_.add(ip(10, 2, 0, 0), pfx(16), conn(1), ip(10, 9, 0, 1), 2, port(1)));
    ASSERT_TRUE(table_.add(ip(10, 3, 0, 0), pfx(16), conn(0), 0, 1, port(1)));
    EXPECT_TRUE(table_.removeConnection(conn(0)));
    EXPECT_EQ(table_.size(), 1u);
    EXPECT_EQ(table_.lookup(ip(10, 2, 0, 1))->gateway, ip(10, 9, 0, 1));
    // Only conn(1)'s gateway route remains in the system; the gateway-less 10.3 route never
    // reached it.
    EXPECT_EQ(system_.routes().size(), 1u);
}

TEST_F(VpnRouteTableTest, DestroyingTheTableLeavesTheSystemTable) {
    {
        // On leaving the scope the table is destroyed without asking the helper to delete
        // anything.
        VpnRouteTable table(kIfIndex, system_);
        ASSERT_TRUE(table.add(ip(10, 1, 0, 0), pfx(16), conn(0), ip(10, 8, 0, 1), 1, port(1)));
    }
    EXPECT_EQ(system_.routes().size(), 1u);
}

// The kernel takes a device's routes with it: when the adapter is deleted
// under a tunnel, its routes are gone already and none of them is an error.
// One line says where they went, and one that routes pushed after it cannot
// be added; a route through another device stays. A route gone by other
// hands while the adapter is there is still an error.
TEST_F(VpnRouteTableTest, RoutesThatWentWithTheAdapterAreNoFailure) {
    platform::testing::NetnsThread ns;
    // Without a namespace, creating TAP devices and changing routes could touch the host, so the
    // test is skipped instead.
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        std::string why;
        const std::string adapter = platform::testing::uniqueName("vrt");
        const std::string other = platform::testing::uniqueName("vro");
        const uint32_t index = platform::testing::createTap(adapter, "route table test", &why);
        ASSERT_NE(index, 0u) << why;
        const uint32_t otherIndex = platform::testing::createTap(other, "route table test", &why);
        ASSERT_NE(otherIndex, 0u) << why;
        ASSERT_EQ(platform::addAdapterAddress(index, ip(10, 8, 0, 2), pfx(24)), 0);
        ASSERT_EQ(platform::addAdapterAddress(otherIndex, ip(10, 9, 0, 2), pfx(24)), 0);
        const uint32_t gw = ip(10, 8, 0, 1);
        VpnRouteTable table(index, platform::systemIpHelper());
        VpnRouteTable otherTable(otherIndex, platform::systemIpHelper());
        for (uint8_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(table.add(ip(10, 40, i, 0), pfx(24), conn(0), gw, ip(198, 51, 100, 7), port(4433)));
        }
        ASSERT_TRUE(table.add(ip(10, 41, 0, 0), pfx(24), conn(1), gw, ip(198, 51, 100, 8), port(4433)));
        ASSERT_TRUE(
            otherTable.add(ip(10, 50, 0, 0), pfx(24), conn(2), ip(10, 9, 0, 1), ip(198, 51, 100, 9), port(4433)));

        // Gone by other hands: the adapter is still there.
        ASSERT_EQ(platform::deleteSystemRoute(ip(10, 40, 2, 0), pfx(24), gw, index), 0);
        EXPECT_TRUE(table.remove(ip(10, 40, 2, 0), pfx(24)));
        EXPECT_EQ(lastLog(), "Unable to delete VPN route 10.40.2.0/255.255.255.0 gw 10.8.0.1 from system");
        EXPECT_EQ(log_->lines().back().kind, pxfcommon::kLogError);

        ASSERT_TRUE(platform::testing::removeTap(adapter));
        const std::size_t before = log_->lines().size();
        // conn(0) holds 10.40.0 and 10.40.1. The first delete fails and the probe sees the adapter
        // gone; the second is skipped through adapterGone_. Both are counted, which gives the line
        // starting with 2.
        EXPECT_TRUE(table.removeConnection(conn(0)));
        // Routes pushed after it are refused, said once for all.
        for (uint8_t i = 0; i < 3; ++i) {
            // adapterGone_ is set, so no helper call is made; only the first refusal logs.
            EXPECT_FALSE(table.add(ip(10, 42, i, 0), pfx(24), conn(1), gw, ip(198, 51, 100, 8), port(4433)));
        }
        // The one conn(1) route left is counted by itself: the line starting with 1.
        EXPECT_TRUE(table.remove(ip(10, 41, 0, 0), pfx(24)));
        EXPECT_EQ(table.size(), 0u);
        const std::vector<testing::CoreLogLine> lines = log_->lines();
        std::vector<std::string> texts;
        for (std::size_t i = before; i < lines.size(); ++i) texts.push_back(lines[i].text);
        const std::string gone = "(interface " + std::to_string(index) + " is gone)";
        const std::string went = " VPN route(s) went with the adapter " + gone;
        EXPECT_EQ(texts, (std::vector<std::string>{
                             "2" + went, "Unable to add VPN routes to system: the adapter " + gone, "1" + went}));
        ASSERT_EQ(lines.size(), before + 3);
        // The count lines are info; the refusal in between is the only failure.
        EXPECT_EQ(lines[before].kind, pxfcommon::kLogInfo);
        EXPECT_EQ(lines[before + 2].kind, pxfcommon::kLogInfo);

        // The other device's route is its own.
        std::vector<SystemRoute> routes;
        ASSERT_EQ(platform::readSystemRoutes(routes), 0);
        // Removing one adapter took only its own routes.
        EXPECT_EQ(std::count_if(routes.begin(), routes.end(),
                                [&](const SystemRoute& r) { return r.destination == ip(10, 50, 0, 0); }),
                  1);
        // Cleaned up while the device exists, so its delete goes through the kernel.
        EXPECT_TRUE(otherTable.removeConnection(conn(2)));
        ASSERT_TRUE(platform::testing::removeTap(other));
    });
}

}  // namespace
}  // namespace vantrel::vpncore
