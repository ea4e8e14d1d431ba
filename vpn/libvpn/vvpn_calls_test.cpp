/*
 * Tests the old-style VVpn calls through the LayerTest fixture. The fixture counts the cores made
 * in coresMade and collects core log lines in coreLog and error lines in mainLog. It stands a
 * FakeTapDevice, shaped through tapSetup, in for the driver, and an ipHelper in for addresses,
 * routes and link MTUs. Each test opens the layer with init(), initApi or VVpnInit, then checks
 * return codes, status codes and exact log lines. Every call made before an open, or after
 * closeApi, answers ERROR_API_CLOSED. The last test runs the layer over a real TAP adapter in its
 * own network namespace.
 */
#include "libvpn/vvpn_calls.h"
#include <poll.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "libvpn/testing/layer_test_support.h"
#include "platform/testing/netns_fixture.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vpn {
namespace {

using namespace testing;
using platform::SystemRoute;
using platform::TapError;
using platform::TapStatus;
using platform::testing::FakeTapDevice;

// Fills a fixed kStatusTextSize buffer through VVpnStatusString and returns the text up to its
// terminating null byte.
std::string statusText(int status) {
    std::array<char, kStatusTextSize> buffer;
    VVpnStatusString(buffer, status);
    return buffer.data();
}

using DriverCalls = LayerTest;

// Two opens make one core and log the creation once, and two closes log the deletion and close the
// driver once. An open after the close makes a new core, so coresMade goes from 1 to 2.
TEST_F(DriverCalls, InitTwiceMakesOneCoreAndCloseTwiceDeletesIt) {
    EXPECT_FALSE(isApiInitialised());
    init();
    init();
    EXPECT_TRUE(isApiInitialised());
    EXPECT_EQ(coresMade, 1);
    EXPECT_EQ(coreLog->lines.count("oldapi: VVpnInit() -> vpnCore created, SUCCESS"), 1);

    closeApi();
    closeApi();
    EXPECT_FALSE(isApiInitialised());
    EXPECT_EQ(coreLog->lines.count("oldapi: VVpnClose() -> vpnCore deleted, SUCCESS"), 1);
    EXPECT_EQ(mainLog.driver.count("closing VPN driver"), 1);

    // Opened again after a close.
    init();
    EXPECT_EQ(coresMade, 2);
}

// The version comes from the open core only, so it is "fake 1.0" while open and nullopt both
// before init and after closeApi.
TEST_F(DriverCalls, AdapterVersionOnlyWhileOpen) {
    EXPECT_EQ(vpnAdapterVersion(), std::nullopt);
    EXPECT_EQ(coreLog->lines.count("oldapi: vpnAdapterVersion() -> ERROR_API_CLOSED"), 1);
    init();
    EXPECT_EQ(vpnAdapterVersion(), std::optional<std::string>("fake 1.0"));
    closeApi();
    EXPECT_EQ(vpnAdapterVersion(), std::nullopt);
}

// The second VVpnInit fails with VVPN_STATUS_API_ALREADY_OPENED, but the first core stays in use:
// no second core is made, and the adapter index still comes back as kAdapterIndex.
TEST_F(DriverCalls, InitOfAnOpenCoreKeepsItAndFails) {
    int driverStatus = -1;
    ASSERT_EQ(VVpnInit(&driverStatus), 0);
    EXPECT_EQ(VVpnInit(&driverStatus), kVVpnInitFailed);
    EXPECT_EQ(driverStatus, VVPN_STATUS_API_ALREADY_OPENED);
    EXPECT_EQ(coresMade, 1);
    uint32_t index = 0;
    EXPECT_EQ(VVpnGetVpnAdapterIndex(index), 0);
    EXPECT_EQ(index, kAdapterIndex);
}

// Each case breaks the fake device in one way through tapSetup. initApi must then fail with that
// case's status and leave the API closed. It must also add one error line with status 101, the
// case's status as detail and the case's text after "Unable to open VPN driver: ". The EBUSY cases
// add a line naming the holder just before that one.
TEST_F(DriverCalls, FailedInitNamesItsCause) {
    struct Case {
        const char* name;
        std::function<void(FakeTapDevice&)> setup;
        int status;
        const char* text;
        const char* before = nullptr;  // an error line before it
    };
    // A driver API version 3.1, which the layer refuses with status 30 in the last case.
    platform::DriverInfo wrongVersion;
    wrongVersion.apiVersion = 3;
    wrongVersion.apiVersionMinor = 1;
    const Case cases[] = {
        {"driver missing",
         [](FakeTapDevice& d) {
             d.setDriverStatus({TapError::kDriverMissing, ENOENT});
         },
         3, "VPN driver is not properly installed."},
        {"driver not running",
         [](FakeTapDevice& d) {
             d.setDriverStatus({TapError::kDriverNotRunning, 0});
         },
         10, "Unable to open VPN driver. Driver probably disabled."},
        {"no adapter", [](FakeTapDevice& d) { d.setAdapters({}); }, 25, "Unable to detect network."},
        {"device cannot be opened",
         [](FakeTapDevice& d) {
             d.setOpenStatus({TapError::kOpenFailed, EACCES});
         },
         16, "Driver call failed."},
        {"device held by another process",
         [](FakeTapDevice& d) {
             // The third value, 4321, is the holder's process, which the earlier error line names.
             d.setOpenStatus({TapError::kOpenFailed, EBUSY, 4321});
         },
         12, "API already opened.", "The VPN adapter is in use by another program (process 4321)"},
        {"device held, holder unknown",
         [](FakeTapDevice& d) {
             d.setOpenStatus({TapError::kOpenFailed, EBUSY});
         },
         12, "API already opened.", "The VPN adapter is in use by another program"},
        {"driver does not answer", [](FakeTapDevice& d) { d.setInfoError(EIO); }, 16, "Driver call failed."},
        {"wrong driver version", [&](FakeTapDevice& d) { d.setInfo(wrongVersion); }, 30,
         "Incorrect VPN driver version."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tapSetup = c.setup;
        // mainLog keeps the errors of every earlier case, so the count is checked against the size
        // before this case.
        const std::size_t errorsBefore = mainLog.errors().size();
        int driverStatus = -1;
        EXPECT_EQ(initApi(&driverStatus), kVVpnInitFailed);
        EXPECT_EQ(driverStatus, c.status);
        EXPECT_FALSE(isApiInitialised());
        const std::vector<ErrorLine> errors = mainLog.errors();
        // ASSERT ends the test before errors[size - 2] could be read from a list that is too
        // short.
        ASSERT_EQ(errors.size(), errorsBefore + (c.before ? 2 : 1));
        if (c.before) {
            EXPECT_EQ(errors[errors.size() - 2].text, c.before);
        }
        EXPECT_EQ(errors.back().status, 101);
        EXPECT_EQ(errors.back().detail, c.status);
        EXPECT_EQ(errors.back().text, std::string("Unable to open VPN driver: ") + c.text);
        uint32_t index = 0;
        EXPECT_EQ(VVpnGetVpnAdapterIndex(index), ERROR_API_CLOSED);
    }
    // The VVpnInit error line is counted once per failed case, eight in all.
    EXPECT_EQ(coreLog->lines.count("oldapi: VVpnInit() - ERROR"), static_cast<int>(std::size(cases)));

    // The driver back in order: the layer opens.
    tapSetup = nullptr;
    // With tapSetup cleared, the default fake device is back and the same fixture opens normally.
    init();
}

// None of these calls may make a core. The lambdas capture by reference, so the secret, record and
// server are built once for all of them.
TEST_F(DriverCalls, CallsWithoutACoreAnswerApiClosed) {
    const auto secret = makeSecret(1);
    const auto record = makeRecord(1);
    Server server;
    const std::function<int()> calls[] = {
        [&] { return VVpnConnectionAdd(1, connectionRecord(server, secret)); },
        [&] { return VVpnConnectionLocalIpUp(secret, 1, server.address(), server.port(), nullptr); },
        [&] { return VVpnConnectionDelete(secret, 1, server.address(), server.port()); },
        [&] {
            uint8_t slot;
            uint32_t a, b;
            return VVpnConnectionGetStatus(server.address(), server.port(), slot, a, b);
        },
        [&] { return VVpnCipherAdd(server.address(), server.port(), 0, 1, true, record); },
        [&] { return VVpnCipherSetAsPrimary(server.address(), server.port(), 0); },
        [&] { return VVpnSecretStartSending(server.address(), server.port()); },
        [&] { return VVpnSecretStopSending(server.address(), server.port()); },
        [&] { return VVpnRouteAdd(true, server.port(), ip("10.1.0.0"), ip("255.255.0.0"), server.address(), 1); },
        [&] { return VVpnRouteDelete(ip("10.1.0.0"), ip("255.255.0.0")); },
        [&] {
            uint32_t index;
            return VVpnGetVpnAdapterIndex(index);
        },
    };
    // Each call in turn must answer ERROR_API_CLOSED without a core.
    for (const auto& call : calls) EXPECT_EQ(call(), ERROR_API_CLOSED);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnGetVpnAdapterIndex() -> ERROR_API_CLOSED"));
    EXPECT_EQ(coresMade, 0);
}

// Adds connection 42 and refuses the duplicate 43 and a 16-byte secret. It puts keys in slots 0
// and 1, switches the primary, and checks the registration packet. It then checks the answers for
// an unknown port and deletes the connection twice.
TEST_F(DriverCalls, ConnectionCiphersAndSecretThroughTheLayer) {
    init();
    Server server;
    const auto secret = makeSecret(1);
    ASSERT_EQ(VVpnConnectionAdd(42, connectionRecord(server, secret)), 0);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnConnectionAdd(42) -> SUCCESS"));
    // The same server and secret again: refused by the packet core.
    EXPECT_EQ(VVpnConnectionAdd(43, connectionRecord(server, secret)), VVPN_STATUS_FAILED);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnConnectionAdd(43) -> ERROR"));
    // A secret of the wrong size never reaches the core.
    const std::array<uint8_t, 16> shortSecret{};
    EXPECT_EQ(VVpnConnectionAdd(44, connectionRecord(server, shortSecret)), VVPN_STATUS_FAILED);

    // Key in slot 0 as primary, a second key in slot 1 that waits, then the switch.
    ASSERT_EQ(VVpnCipherAdd(server.address(), server.port(), 0, 1, true, makeRecord(1)), 0);
    // Seeded with 9 so that zeros afterwards show the call wrote every output.
    uint8_t slot = 9;
    uint32_t sent = 9, accepted = 9;
    ASSERT_EQ(VVpnConnectionGetStatus(server.address(), server.port(), slot, sent, accepted), 0);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(accepted, 0u);
    // Slot 1 is added with false, so the primary reported stays slot 0 until
    // VVpnCipherSetAsPrimary names slot 1.
    ASSERT_EQ(VVpnCipherAdd(server.address(), server.port(), 1, 1, false, makeRecord(2)), 0);
    ASSERT_EQ(VVpnConnectionGetStatus(server.address(), server.port(), slot, sent, accepted), 0);
    EXPECT_EQ(slot, 0);
    ASSERT_EQ(VVpnCipherSetAsPrimary(server.address(), server.port(), 1), 0);
    ASSERT_EQ(VVpnConnectionGetStatus(server.address(), server.port(), slot, sent, accepted), 0);
    EXPECT_EQ(slot, 1);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnCipherSetAsPrimary() -> SUCCESS"));

    // A record the cipher does not take, a slot that does not exist.
    const std::array<uint8_t, 10> badRecord{16, 8};
    EXPECT_EQ(VVpnCipherAdd(server.address(), server.port(), 0, 1, true, badRecord), VVPN_STATUS_FAILED);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnCipherAdd() -> ERROR"));
    EXPECT_EQ(VVpnCipherSetAsPrimary(server.address(), server.port(), 2), VVPN_STATUS_FAILED);

    // The registration reaches the server at the port given in network order.
    ASSERT_EQ(VVpnSecretStartSending(server.address(), server.port()), 0);
    const auto packet = server.receive(2000);
    ASSERT_TRUE(packet.has_value());
    // 133 bytes whose last 128 bytes are compared with the secret.
    ASSERT_EQ(packet->size(), 133u);
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), packet->end() - 128));
    EXPECT_EQ(VVpnSecretStopSending(server.address(), server.port()), 0);

    // Unknown server.
    const uint16_t otherPort = htons(static_cast<uint16_t>(ntohs(server.port()) + 1));
    EXPECT_EQ(VVpnSecretStartSending(server.address(), otherPort), VVPN_STATUS_FAILED);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnSecretStartSending() -> ERROR_CONNECTION_NOT_FOUND"));
    EXPECT_EQ(VVpnSecretStopSending(server.address(), otherPort), VVPN_STATUS_FAILED);
    EXPECT_EQ(VVpnConnectionGetStatus(server.address(), otherPort, slot, sent, accepted), VVPN_STATUS_FAILED);

    ASSERT_EQ(VVpnConnectionDelete(secret, 42, server.address(), server.port()), 0);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnConnectionDelete(42) -> SUCCESS"));
    // The connection is gone after the first delete, so the second one fails and logs ERROR.
    EXPECT_EQ(VVpnConnectionDelete(secret, 42, server.address(), server.port()), VVPN_STATUS_FAILED);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnConnectionDelete(42) -> ERROR"));
}

// With the disconnect flag already set, VVpnConnectionLocalIpUp fails at once and the carrier
// stays down. Once ipHelper holds an address on the adapter, the call succeeds and raises the
// carrier, and deleting the connection drops the carrier again.
TEST_F(DriverCalls, LocalIpUpPutsTheAddressOnTheAdapterOrGivesUpWhenAsked) {
    init();
    Server server;
    const auto secret = makeSecret(1);
    ASSERT_EQ(VVpnConnectionAdd(1, connectionRecord(server, secret)), 0);

    // Asked to give up: nothing appears, the call ends at once.
    std::atomic<bool> disconnect{true};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VVpnConnectionLocalIpUp(secret, 1, server.address(), server.port(), &disconnect), VVPN_STATUS_FAILED);
    // The 5-second bound shows the call did not wait for an address that was never going to come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnConnectionLocalIpUp(1) -> ERROR"));
    EXPECT_FALSE(tap->carrier());

    // The address shows up on the adapter (as the system's DHCP client would put it there).
    ipHelper.addAddress({ip("10.8.0.2"), ip("255.255.255.0"), kAdapterIndex, 1}, true);
    disconnect = false;
    EXPECT_EQ(VVpnConnectionLocalIpUp(secret, 1, server.address(), server.port(), &disconnect), 0);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnConnectionLocalIpUp(1) -> SUCCESS"));
    EXPECT_TRUE(tap->carrier());

    // Without a port the connection is found by secret; an empty one stands
    // for zeros, which name no connection.
    EXPECT_EQ(VVpnConnectionLocalIpUp({}, 1, server.address(), 0, nullptr), VVPN_STATUS_FAILED);

    // Deleting the connection releases the address: the cable is pulled.
    ASSERT_EQ(VVpnConnectionDelete(secret, 1, server.address(), server.port()), 0);
    EXPECT_FALSE(tap->carrier());
}

// One system route and one local route go into connection 1. Only the system route must appear in
// ipHelper, through the gateway on kAdapterIndex, and only until VVpnRouteDelete removes it.
TEST_F(DriverCalls, RoutesIntoTheConnection) {
    init();
    Server server;
    const auto secret = makeSecret(1);
    ASSERT_EQ(VVpnConnectionAdd(1, connectionRecord(server, secret)), 0);
    const uint32_t gateway = ip("10.8.0.1");

    // A system route is mirrored into the system table through the gateway,
    // a local one is not (even when a gateway is given).
    ASSERT_EQ(VVpnRouteAdd(true, server.port(), ip("10.1.0.0"), ip("255.255.0.0"), server.address(), gateway), 0);
    ASSERT_EQ(VVpnRouteAdd(false, server.port(), ip("10.8.0.0"), ip("255.255.255.0"), server.address(), gateway), 0);
    // The log line shows the port in host order through ntohs and the server as 127.0.0.1.
    const std::string line =
        "oldapi: VVpnRouteAdd(10.1.0.0/255.255.0.0 -> 127.0.0.1:" + std::to_string(ntohs(server.port())) +
        ") -> SUCCESS";
    EXPECT_TRUE(coreLog->lines.contains(line)) << line;
    std::vector<SystemRoute> routes = ipHelper.routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].destination, ip("10.1.0.0"));
    EXPECT_EQ(routes[0].mask, ip("255.255.0.0"));
    EXPECT_EQ(routes[0].nextHop, gateway);
    EXPECT_EQ(routes[0].ifIndex, kAdapterIndex);

    // The same route twice, a route to a server without a connection.
    EXPECT_EQ(VVpnRouteAdd(true, server.port(), ip("10.1.0.0"), ip("255.255.0.0"), server.address(), gateway),
              VVPN_STATUS_FAILED);
    const uint16_t otherPort = htons(static_cast<uint16_t>(ntohs(server.port()) + 1));
    // No connection exists at otherPort, so a route into it fails.
    EXPECT_EQ(VVpnRouteAdd(true, otherPort, ip("10.2.0.0"), ip("255.255.0.0"), server.address(), gateway),
              VVPN_STATUS_FAILED);

    ASSERT_EQ(VVpnRouteDelete(ip("10.1.0.0"), ip("255.255.0.0")), 0);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnRouteDelete(10.1.0.0/255.255.0.0) -> SUCCESS"));
    EXPECT_TRUE(ipHelper.routes().empty());
    // Deleting the same route a second time fails and logs ERROR.
    EXPECT_EQ(VVpnRouteDelete(ip("10.1.0.0"), ip("255.255.0.0")), VVPN_STATUS_FAILED);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnRouteDelete(10.1.0.0/255.255.0.0) -> ERROR"));

    uint32_t index = 0;
    EXPECT_EQ(VVpnGetVpnAdapterIndex(index), 0);
    EXPECT_EQ(index, kAdapterIndex);
}

// In each case, the default route runs the server path through interface 2, whose MTU is pathMtu.
// While the connection is up, the adapter's MTU must be whileUp: 1440 for 1500, 1432 for 1492 and
// 1336 for 1400. It stays 1500 when the path is unknown or is 600. A delete, or a closeApi in its
// place, must bring the MTU back to 1500.
TEST_F(DriverCalls, AdapterMtuFitsThePathWhileConnectedAndComesBack) {
    struct Case {
        const char* name;
        uint32_t pathMtu;  // 0: the path's interface is unknown
        uint32_t whileUp;
        bool closeInsteadOfDelete;
    };
    // The unknown path first: later cases leave interface 2's MTU behind.
    constexpr Case kCases[] = {{"path unknown: left alone", 0, 1500, false},
                               {"1500-byte path", 1500, 1440, false},
                               {"PPPoE path", 1492, 1432, false},
                               {"closed without a delete", 1400, 1336, true},
                               {"path too small: left alone", 600, 1500, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        init();
        ipHelper.setRoutes({{0, 0, ip("192.168.1.1"), 2, 10}});
        ipHelper.setMtu(kAdapterIndex, 1500);
        if (c.pathMtu != 0) ipHelper.setMtu(2, c.pathMtu);
        Server server;
        const auto secret = makeSecret(1);
        ASSERT_EQ(VVpnConnectionAdd(1, connectionRecord(server, secret)), 0);
        uint32_t mtu = 0;
        ASSERT_EQ(ipHelper.getLinkMtu(kAdapterIndex, mtu), 0);
        EXPECT_EQ(mtu, c.whileUp);
        if (c.closeInsteadOfDelete) {
            closeApi();
        } else {
            ASSERT_EQ(VVpnConnectionDelete(secret, 1, server.address(), server.port()), 0);
        }
        ASSERT_EQ(ipHelper.getLinkMtu(kAdapterIndex, mtu), 0);
        EXPECT_EQ(mtu, 1500u);
        // The close-instead-of-delete case closes twice here, which the first test shows is
        // harmless, so each case's init starts from a closed layer.
        closeApi();
    }
}

// An address still on the adapter at init marks a run that was killed with a fitted MTU. In that
// case, init puts 1440 back to 1500, while a clean adapter keeps the user's 1400. A later connect
// and delete must bring the MTU back to the value after init.
TEST_F(DriverCalls, AKilledRunsFittedMtuIsNotKeptForGood) {
    struct Case {
        const char* name;
        bool addressLeft;  // the killed run's address is still on the adapter
        uint32_t mtuAtInit;
        uint32_t afterInit;
    };
    // The clean adapter first: a connection leaves its leased address in the fake.
    constexpr Case kCases[] = {{"clean adapter: the user's MTU stays", false, 1400, 1400},
                               {"killed run: fitted MTU goes", true, 1440, 1500}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ipHelper.setRoutes({{0, 0, ip("192.168.1.1"), 2, 10}});
        ipHelper.setMtu(2, 1500);
        ipHelper.setMtu(kAdapterIndex, c.mtuAtInit);
        if (c.addressLeft) ipHelper.addAddress({ip("10.8.0.2"), ip("255.255.255.0"), kAdapterIndex, 1}, true);
        init();
        uint32_t mtu = 0;
        ASSERT_EQ(ipHelper.getLinkMtu(kAdapterIndex, mtu), 0);
        EXPECT_EQ(mtu, c.afterInit);

        // The next connection restores what init left, not the killed run's MTU.
        Server server;
        const auto secret = makeSecret(1);
        ASSERT_EQ(VVpnConnectionAdd(1, connectionRecord(server, secret)), 0);
        ASSERT_EQ(VVpnConnectionDelete(secret, 1, server.address(), server.port()), 0);
        ASSERT_EQ(ipHelper.getLinkMtu(kAdapterIndex, mtu), 0);
        EXPECT_EQ(mtu, c.afterInit);
        closeApi();
    }
}

// Whether the adapter-gone event polls readable within `ms`.
bool goneEventReadable(int ms) {
    // poll waits up to ms (0 checks at once), and the event counts as readable only when exactly
    // one fd is ready with POLLIN set.
    pollfd p{VVpnAdapterGoneEvent(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// coresMade follows each reopen. It stays 1 while the adapter is there, reaches 2 for a failed
// reopen (a core is made even though the open fails), and reaches 3 for the reopen that succeeds.
TEST_F(DriverCalls, ADeletedAdapterIsOpenedAfreshForTheNextTunnel) {
    init();
    // The adapter is there: the core stays.
    EXPECT_EQ(VVpnReopenGoneAdapter(), 0);
    EXPECT_EQ(coresMade, 1);
    ASSERT_GE(VVpnAdapterGoneEvent(), 0);
    EXPECT_FALSE(goneEventReadable(0));

    // Deleted under the core: its reads say so, and the event wakes whoever
    // sleeps on it.
    tap->failReads(1000, ENODEV);
    EXPECT_TRUE(goneEventReadable(5000));
    EXPECT_TRUE(VVpnAdapterGone());

    // Not made again yet: the next tunnel tries again.
    tapSetup = [](FakeTapDevice& device) { device.setAdapters({}); };
    // No adapters are listed, so the reopen fails, and VVpnAdapterGone() is still expected to be
    // true afterwards.
    EXPECT_NE(VVpnReopenGoneAdapter(), 0);
    EXPECT_EQ(coresMade, 2);

    // Made again: a new core opens it and carries the next tunnel.
    tapSetup = nullptr;
    EXPECT_EQ(VVpnReopenGoneAdapter(), 0);
    EXPECT_EQ(coresMade, 3);
    EXPECT_FALSE(VVpnAdapterGone());
    EXPECT_FALSE(goneEventReadable(0)) << "the new core's adapter is there";
    // The reopen logs this line when it replaces a core whose adapter was deleted.
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnReopenGoneAdapter() - the adapter was deleted, opening it again"));
    Server server;
    const auto secret = makeSecret(1);
    EXPECT_EQ(VVpnConnectionAdd(1, connectionRecord(server, secret)), 0);
    EXPECT_EQ(VVpnConnectionDelete(secret, 1, server.address(), server.port()), 0);
}

TEST_F(DriverCalls, HostRouteToTheServerInTheSystemTable) {
    const uint32_t lanGateway = ip("192.168.1.1");
    ipHelper.setRoutes({
        {ip("0.0.0.0"), ip("0.0.0.0"), lanGateway, 2, 10},
        {ip("192.168.1.0"), ip("255.255.255.0"), 0, 2, 10},
    });
    const uint32_t server = ip("203.0.113.9");

    uint32_t gateway = 0, adapter = 0;
    ASSERT_EQ(VVpnGetRoute(gateway, adapter, server), 0);
    EXPECT_EQ(gateway, lanGateway);
    EXPECT_EQ(adapter, 2u);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnGetRoute(203.0.113.9) -> 192.168.1.1 [0x2] VVPN_STATUS_SUCCESS"));

    EXPECT_FALSE(VVpnExactRouteExists(server, ip("255.255.255.255")));
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnExactRouteExists(203.0.113.9/255.255.255.255) -> false"));
    ASSERT_EQ(VVpnSysRouteAdd(gateway, server), 0);
    EXPECT_TRUE(VVpnExactRouteExists(server, ip("255.255.255.255")));
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnExactRouteExists(203.0.113.9/255.255.255.255) -> true"));
    EXPECT_EQ(VVpnSysRouteAdd(gateway, server), VVPN_STATUS_FAILED);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnSysRouteAdd() failed: " + std::to_string(EEXIST) + " -> ERROR"));

    ASSERT_EQ(VVpnSysRouteDelete(server, ip("255.255.255.255"), gateway, adapter), 0);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnSysRouteDelete() -> SUCCESS"));
    // Only the two routes set up at the start remain once the host route is deleted.
    EXPECT_EQ(ipHelper.routes().size(), 2u);
    EXPECT_NE(VVpnSysRouteDelete(server, ip("255.255.255.255"), gateway, adapter), 0);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnSysRouteDelete() failed: "));

    // No route at all.
    ipHelper.setRoutes({});
    // With an empty table, the lookup answers VVPN_STATUS_ROUTE_NOT_FOUND, and the add, which
    // needs a route to the gateway, fails too.
    EXPECT_EQ(VVpnGetRoute(gateway, adapter, server), VVPN_STATUS_ROUTE_NOT_FOUND);
    EXPECT_TRUE(coreLog->lines.contains("oldapi: VVpnGetRoute(203.0.113.9) -> VVPN_STATUS_ROUTE_NOT_FOUND"));
    EXPECT_EQ(VVpnSysRouteAdd(lanGateway, server), VVPN_STATUS_FAILED);
}

// Status 0 has no text and neither does 27, even though it lies between known statuses; both give
// "Unknown error", as do 99 and -1.
TEST(DriverCallTexts, StatusStrings) {
    struct Case {
        int status;
        const char* text;
    };
    constexpr Case kCases[] = {
        {1, "Unable to read VPN driver configuration from registry - unable to open registry."},
        {13, "API closed."},
        {21, "Route not found."},
        {26, "Buffer too small."},
        {27, "Unknown error"},
        {30, "Incorrect VPN driver version."},
        {0, "Unknown error"},
        {99, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(statusText(c.status), c.text);
    }
}

// The layer over a real TAP adapter in a network namespace of its own.
TEST(DriverCallsRealTap, OpensTheAdapterFoundByItsDescription) {
    platform::testing::NetnsThread ns;
    // The test is skipped, not failed, where a network namespace cannot be made.
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    auto coreLog = std::make_shared<CoreLog>();
    pxfcommon::setLogCallback(coreLog);
    MainLog mainLog;
    const std::string name = platform::testing::uniqueName("vvc");
    utils::testing::TempFolder run;
    // Adapter locks go to a temporary folder, which is cleared again below.
    setAdapterLockFolder(run.path());

    ns.run([&] {
        // No adapter yet.
        int driverStatus = -1;
        // Before any TAP adapter exists, the open fails with VVPN_STATUS_DETECT_NETWORK.
        EXPECT_EQ(initApi(&driverStatus), kVVpnInitFailed);
        EXPECT_EQ(driverStatus, VVPN_STATUS_DETECT_NETWORK);

        std::string why;
        // Returns the new adapter's index, or 0 with the reason in why.
        const uint32_t ifIndex = platform::testing::createTap(name, platform::kAdapterDescription, &why);
        ASSERT_NE(ifIndex, 0u) << why;
        // Packet threads start here and so live in the namespace.
        EXPECT_EQ(initApi(&driverStatus), 0);
        EXPECT_EQ(driverStatus, 0);
        uint32_t index = 0;
        EXPECT_EQ(VVpnGetVpnAdapterIndex(index), 0);
        EXPECT_EQ(index, ifIndex);
        closeApi();
        EXPECT_TRUE(platform::testing::removeTap(name));
    });
    // A failed ASSERT returns from the lambda before its own closeApi, so the layer is closed
    // again here outside the namespace.
    closeApi();
    setAdapterLockFolder({});
    pxfcommon::setLogCallback(nullptr);
}

}  // namespace
}  // namespace vantrel::vpn
