// A tunnel whose adapter address went away (its lease ended unrenewed)
// ends at the next driver status check instead of reporting itself up
// while traffic leaves outside it.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "libvpn/client.h"
#include "libvpn/testing/client_test_support.h"

namespace vantrel::vpn {
namespace {

using namespace std::chrono_literals;
using namespace testing;

using AdapterAddress = TunnelTest;

TEST_F(AdapterAddress, ALostAddressEndsTheTunnelAtTheNextStatusCheck) {
    startServer();
    connectUp();
    clock.advance(60s);  // one check with the address in place
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(client->isRunning());

    platform::AddressContext context;
    ASSERT_EQ(ipHelper.findAddressContext(kAdapterIndex, ip("10.99.0.2"), context), 0);
    ASSERT_EQ(ipHelper.deleteAdapterAddress(context), 0);
    clock.advance(60s);
    ASSERT_TRUE(ended()) << statusText();
    EXPECT_TRUE(log.lines.contains(
        "VPNClient[0007] - Unable to get status of the VPN connection from driver (error 99), disconnecting"));
    EXPECT_EQ(events.statuses(), (std::vector<int>{10, 142}));
    expectNothingLeft();
}

}  // namespace
}  // namespace vantrel::vpn
