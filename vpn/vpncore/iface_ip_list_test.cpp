#include "vpncore/iface_ip_list.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dhcp_client.h"
#include "platform/testing/addresses.h"
#include "platform/testing/fake_ip_helper.h"
#include "platform/testing/fake_link_resolver.h"
#include "platform/testing/fake_tap_device.h"
#include "platform/testing/netns_fixture.h"
#include "utils/clock.h"
#include "utils/testing/fake_clock.h"
#include "utils/testing/thread_sleeps.h"
#include "vpncore/arp_responder.h"
#include "vpncore/packet_loop.h"
#include "vpncore/pxfcommon.h"
#include "vpncore/testing/core_log_recorder.h"
#include "vpncore/testing/dhcp_server_test_frames.h"

namespace vantrel::vpncore {
namespace {

using platform::testing::pfx;

using namespace testing;
using namespace std::chrono_literals;
using platform::AdapterAddress;
using platform::testing::FakeIpHelper;
using utils::testing::sleepsOfThreads;

// The adapter's side of the packet core: DHCP requests go to the server,
// ARP requests get the gateway MAC.
class Responders : public IDriverPacketConsumer {
public:
    Responders(DhcpServer& dhcp, const MacAddress& adapterMac) : dhcp_(dhcp), gateway_(gatewayMac(adapterMac)) {}
    void attach(PacketLoop& loop) { loop_ = &loop; }

    // Requests go unanswered while set: a server that does not answer.
    std::atomic<bool> ignoreDhcp{false};

    void onDriverFrame(FrameBuffer& frame) override {
        const std::span<const uint8_t> f(frame.data.data(), frame.length);
        if (!loop_) return;
        if (isDhcpRequestFrame(f)) {
            if (ignoreDhcp) return;
            dhcp_.handleRequest(f, *loop_);
        } else if (arpRequestTarget(f)) {
            answerArp(f, gateway_, *loop_);
        }
    }

private:
    DhcpServer& dhcp_;
    MacAddress gateway_;
    std::atomic<PacketLoop*> loop_{nullptr};
};

IpConfig config(uint32_t address, uint32_t mask) {
    IpConfig c;
    c.address = address;
    c.mask = mask;
    return c;
}

constexpr uint32_t kIfIndex = 7;  // the fake adapter's

class IfaceIpListTest : public ::testing::Test {
protected:
    IfaceIpListTest() {
        auto device = std::make_unique<platform::testing::FakeTapDevice>();
        tap_ = device.get();
        driver_ = std::make_unique<vpnapi::VVpnApi>(std::move(device));
        uint32_t index = 0;
        EXPECT_EQ(driver_->open(&index), 0);
        system_.setInterfaces({kIfIndex});
        // The lease the station obtains when asked to renew.
        system_.onRenew([this](uint32_t ifIndex) {
            IpConfig c;
            if (!dhcp_.getConfig(c)) return 3;
            system_.addAddress({c.address, c.mask, ifIndex, 1}, true);
            return 0;
        });
        list_ = std::make_unique<IfaceIpList>(*driver_, dhcp_, system_, AddressWait{100, 2ms});
    }
    void SetUp() override { pxfcommon::setLogCallback(log_); }
    void TearDown() override { pxfcommon::setLogCallback(nullptr); }

    std::vector<uint32_t> adapterAddresses() const {
        std::vector<uint32_t> out;
        for (const AdapterAddress& a : system_.addresses()) out.push_back(a.address);
        return out;
    }

    std::shared_ptr<testing::CoreLogRecorder> log_ = std::make_shared<testing::CoreLogRecorder>();
    platform::testing::FakeTapDevice* tap_ = nullptr;
    std::unique_ptr<vpnapi::VVpnApi> driver_;
    FakeIpHelper system_;
    DhcpServer dhcp_;
    std::unique_ptr<IfaceIpList> list_;
};

TEST_F(IfaceIpListTest, FirstAddressComesThroughTheLeaseAndIsReferenceCounted) {
    const uint32_t a = ip(10, 0, 0, 5);
    ASSERT_TRUE(list_->add(config(a, pfx(24)), nullptr));
    EXPECT_TRUE(tap_->carrier());
    EXPECT_EQ(system_.renewCount(), 1) << "nobody asked, so a renewal was forced";
    EXPECT_TRUE(log_->hasLine("Forcing DHCP RENEW on VPN adapter"));
    EXPECT_TRUE(log_->hasLine("Primary IP address 10.0.0.5/255.255.255.0 added on VPN adapter"));
    IpConfig handed;
    ASSERT_TRUE(dhcp_.getConfig(handed));
    EXPECT_EQ(handed.address, a);

    ASSERT_TRUE(list_->add(config(a, pfx(24)), nullptr));
    EXPECT_TRUE(log_->hasLine("Refcount for IP address 10.0.0.5/255.255.255.0 incremented to 2"));
    EXPECT_FALSE(list_->add(config(a, pfx(16)), nullptr));
    EXPECT_TRUE(
        log_->hasLine("Unable to add IP 10.0.0.5/255.255.0.0 on VPN adapter: the same "
                      "address with mask 255.255.255.0 already exists"));
    EXPECT_FALSE(list_->add(config(ip(10, 0, 0, 6), pfx(24)), nullptr));
    EXPECT_TRUE(
        log_->hasLine("Unable to add IP 10.0.0.6/255.255.255.0 on VPN adapter: primary IP "
                      "is already set and multiple IPs are not allowed"));
    EXPECT_EQ(list_->entries(), (std::map<uint32_t, IfaceIpList::Entry>{{a, {pfx(24), 2, true}}}));

    ASSERT_TRUE(list_->release(a));
    EXPECT_EQ(adapterAddresses(), std::vector<uint32_t>{a}) << "one reference left";
    ASSERT_TRUE(list_->release(a));
    EXPECT_TRUE(log_->hasLine("Refcount for IP address 10.0.0.5 decremented to 0, address deleted"));
    EXPECT_FALSE(tap_->carrier());
    EXPECT_TRUE(adapterAddresses().empty()) << "the lease was released";
    EXPECT_TRUE(list_->empty());
    EXPECT_FALSE(list_->release(a));
    EXPECT_TRUE(log_->hasLine("Unable to release IP 10.0.0.5 on VPN adapter: the address does not exist"));
}

TEST_F(IfaceIpListTest, AnAddressThatNeverAppearsPullsTheCableAgain) {
    system_.onRenew([](uint32_t) { return 0; });
    EXPECT_FALSE(list_->add(config(ip(10, 0, 0, 5), pfx(24)), nullptr));
    EXPECT_FALSE(tap_->carrier());
    EXPECT_EQ(system_.releaseCount(), 1);
    EXPECT_TRUE(list_->empty());
}

TEST_F(IfaceIpListTest, AbortEndsTheWait) {
    system_.onRenew([](uint32_t) { return 0; });
    IfaceIpList slow(*driver_, dhcp_, system_, AddressWait{300, 100ms});
    std::atomic<bool> abort{false};
    std::thread aborter([&] {
        std::this_thread::sleep_for(50ms);
        abort = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(slow.add(config(ip(10, 0, 0, 5), pfx(24)), &abort));
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(tap_->carrier());
}

TEST_F(IfaceIpListTest, NoRenewalIsForcedWhenTheStationAskedItself) {
    Responders responders(dhcp_, {0x02, 0x56, 0x54, 0, 0, 1});
    PacketLoop loop(*driver_, responders);
    responders.attach(loop);
    loop.start();
    // The station asks as soon as the cable is in and is given the address.
    std::thread station([&] {
        while (!tap_->carrier()) std::this_thread::sleep_for(1ms);
        tap_->pushFrame(dhcpRequestFrame({{53, {1}}, {55, {1, 3, 6}}}));
        if (tap_->waitWritten(1, 2s)) system_.addAddress({ip(10, 0, 0, 5), pfx(24), kIfIndex, 1}, true);
    });
    IfaceIpList list(*driver_, dhcp_, system_, AddressWait{25, 200ms});
    EXPECT_TRUE(list.add(config(ip(10, 0, 0, 5), pfx(24)), nullptr));
    station.join();
    EXPECT_EQ(system_.renewCount(), 0);
    EXPECT_EQ(dhcp_.answeredRequests(), 1u);
}

TEST_F(IfaceIpListTest, FurtherAddressesGoOnDirectlyInMultipleAddressMode) {
    const uint32_t primary = ip(10, 0, 0, 5), second = ip(10, 0, 0, 6);
    ASSERT_TRUE(list_->setPrimary(primary, pfx(24), nullptr));
    EXPECT_FALSE(list_->setPrimary(second, pfx(24), nullptr));
    EXPECT_TRUE(log_->hasLine("Unable to set primary IP on VPN adapter: other address already set"));
    ASSERT_TRUE(list_->add(config(second, pfx(24)), nullptr));
    EXPECT_TRUE(log_->hasLine("IP address 10.0.0.6/255.255.255.0 added on VPN adapter"));
    EXPECT_EQ(system_.renewCount(), 1) << "only the first went through the lease";
    EXPECT_EQ(adapterAddresses(), (std::vector<uint32_t>{primary, second}));

    // A failed removal keeps the reference.
    system_.setAddressError(EIO);
    EXPECT_FALSE(list_->release(second));
    EXPECT_TRUE(log_->hasLine("IfaceIpList::release() - ROLLBACK"));
    EXPECT_EQ(list_->entries().at(second).refCount, 1u);
    system_.setAddressError(0);
    ASSERT_TRUE(list_->release(second));
    EXPECT_EQ(adapterAddresses(), std::vector<uint32_t>{primary});

    ASSERT_TRUE(list_->releasePrimary());
    EXPECT_TRUE(adapterAddresses().empty());
    EXPECT_FALSE(tap_->carrier());
    // Multiple-address mode ended with it.
    ASSERT_TRUE(list_->add(config(primary, pfx(24)), nullptr));
    EXPECT_FALSE(list_->add(config(second, pfx(24)), nullptr));
}

TEST_F(IfaceIpListTest, CableCallsOnAClosedDriverFail) {
    driver_->unload_module();
    EXPECT_FALSE(list_->cableUp());
    EXPECT_FALSE(list_->add(config(ip(10, 0, 0, 5), pfx(24)), nullptr));
}

// The MAC the kernel holds for `address` on the interface, if any.
std::optional<MacAddress> neighbourMac(uint32_t ifIndex, uint32_t address) {
    using namespace platform::internal;
    NlSockPtr sock = connectRoute();
    nl_cache* raw = nullptr;
    if (!sock || rtnl_neigh_alloc_cache(sock.get(), &raw) < 0) return std::nullopt;
    NlCachePtr cache(raw);
    NlAddrPtr dst = makeAddr(address, 32);
    NeighPtr neigh(rtnl_neigh_get(cache.get(), static_cast<int>(ifIndex), dst.get()));
    if (!neigh) return std::nullopt;
    const nl_addr* ll = rtnl_neigh_get_lladdr(neigh.get());
    if (!ll || nl_addr_get_len(ll) != 6) return std::nullopt;
    MacAddress mac{};
    std::memcpy(mac.data(), nl_addr_get_binary_addr(ll), 6);
    return mac;
}

// A real adapter in the calling thread's namespace, opened, with the
// packet core's responders answering on it.
struct RealAdapter {
    explicit RealAdapter(const char* prefix)
        : name(platform::testing::uniqueName(prefix)),
          index(platform::testing::createTap(name, platform::kAdapterDescription, &why)) {
        if (index == 0) return;
        uint32_t opened = 0;
        if (driver.open(&opened) != 0 || driver.get_mac(mac) != 0) {
            why = "the driver cannot open the adapter";
            return;
        }
        responders = std::make_unique<Responders>(dhcp, mac);
        loop = std::make_unique<PacketLoop>(driver, *responders);
        responders->attach(*loop);
        loop->start();
    }
    bool ready() const { return loop != nullptr; }

    std::string why;
    const std::string name;
    const uint32_t index;
    vpnapi::VVpnApi driver;
    MacAddress mac{};
    DhcpServer dhcp;
    std::unique_ptr<Responders> responders;
    std::unique_ptr<PacketLoop> loop;  // first to go
};

// The whole road on a real adapter: the address is leased over the TAP from
// the responder, the kernel's ARP gets the gateway MAC, and everything is
// cleaned up again.
TEST(IfaceIpListNetnsTest, AddressIsLeasedOverTheAdapterAndRemovedAgain) {
    platform::testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        RealAdapter adapter("vvi");
        ASSERT_TRUE(adapter.ready()) << adapter.why;
        const uint32_t index = adapter.index;
        const MacAddress& mac = adapter.mac;
        DhcpServer& dhcp = adapter.dhcp;
        IfaceIpList list(adapter.driver, dhcp, platform::systemIpHelper(), AddressWait{100, 100ms});

        const uint32_t a = ip(10, 66, 0, 5);
        ASSERT_TRUE(list.add(config(a, pfx(24)), nullptr));
        std::vector<AdapterAddress> present;
        ASSERT_EQ(platform::readAdapterAddresses(present), 0);
        EXPECT_NE(std::find(present.begin(), present.end(), AdapterAddress{a, pfx(24), index, 1}), present.end());
        EXPECT_GE(dhcp.answeredRequests(), 2u);
        EXPECT_EQ(platform::testing::linkCarrier(index), true);

        // Traffic to the server identifier makes the kernel ask for its MAC.
        const uint32_t server = dhcp.serverId();
        platform::internal::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = server;
        ASSERT_EQ(::sendto(udp.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
        const MacAddress gateway = gatewayMac(mac);
        bool resolved = false;
        for (int i = 0; i < 3000 && !resolved; ++i) {
            std::this_thread::sleep_for(10ms);
            resolved = neighbourMac(index, server) == gateway;
        }
        EXPECT_TRUE(resolved) << "the responder's answer gave the neighbour entry its MAC";
        EXPECT_EQ(platform::deleteArpEntry(index, server), 0);
        EXPECT_FALSE(neighbourMac(index, server)) << "the neighbour entry was cleaned";

        ASSERT_TRUE(list.release(a));
        ASSERT_EQ(platform::readAdapterAddresses(present), 0);
        for (const AdapterAddress& p : present) EXPECT_NE(p.ifIndex, index);
        EXPECT_EQ(platform::testing::linkCarrier(index), false);
    });
}

// The kernel's valid lifetime of the address, in seconds; -1 when absent
// or permanent.
int validLifetime(const std::string& device, uint32_t address) {
    const std::string command = "ip -4 -o addr show dev " + device;
    std::unique_ptr<FILE, decltype(&pclose)> p(popen(command.c_str(), "r"), &pclose);
    if (!p) return -1;
    char text[256];
    inet_ntop(AF_INET, &address, text, sizeof text);
    const std::string wanted = std::string("inet ") + text + "/";
    char line[1024];
    while (fgets(line, sizeof line, p.get())) {
        const std::string l(line);
        if (l.find(wanted) == std::string::npos) continue;
        const auto at = l.find("valid_lft ");
        if (at == std::string::npos || l.compare(at + 10, 7, "forever") == 0) return -1;
        return std::atoi(l.c_str() + at + 10);
    }
    return -1;
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {  // 30 s: a deadline only a fault reaches
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A lease of a few seconds on the clock: renewed at T1 for many lease
// periods while the address stays; refused (NAK) or left unanswered, it
// ends, the address goes and the list sees it.
TEST(IfaceIpListNetnsTest, LeaseIsKeptForManyPeriodsAndEndsWhenNotRenewed) {
    platform::testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        RealAdapter adapter("vvl");
        ASSERT_TRUE(adapter.ready()) << adapter.why;
        const uint32_t index = adapter.index;
        const std::string& name = adapter.name;
        DhcpServer& dhcp = adapter.dhcp;
        dhcp.setLeaseTimesForTest({4, 2});
        Responders& responders = *adapter.responders;
        vpnapi::VVpnApi& driver = adapter.driver;
        utils::testing::FakeClock clock;
        platform::testing::FakeLinkResolver resolver;
        platform::DhcpClient leases(resolver, {&clock, 10ms, 300ms});
        const std::unique_ptr<platform::IpHelper> helper = platform::makeSystemIpHelperForTest(leases);
        IfaceIpList list(driver, dhcp, *helper, AddressWait{100, 100ms});

        const uint32_t a = ip(10, 66, 0, 5);
        IpConfig c = config(a, pfx(24));
        c.dns1 = ip(10, 66, 0, 53);
        c.dns2 = ip(10, 66, 0, 54);
        c.domain = "corp.example";
        ASSERT_TRUE(list.add(c, nullptr));
        const platform::LinkDns dns{{c.dns1, c.dns2}, "corp.example"};
        EXPECT_EQ(resolver.links(), (std::map<uint32_t, platform::LinkDns>{{index, dns}}));
        const int lifetime = validLifetime(name, a);
        EXPECT_GT(lifetime, 0) << "the address's lifetime follows the lease";
        EXPECT_LE(lifetime, 4);

        // Ten lease periods: a renewal every T1, the address always there.
        for (int renewal = 1; renewal <= 20; ++renewal) {
            clock.advance(2s);
            ASSERT_TRUE(eventually([&] { return leases.renewals(index) == renewal; })) << renewal;
            ASSERT_TRUE(list.onAdapter(a)) << renewal;
        }
        EXPECT_FALSE(leases.leaseLost(index));

        // The server refuses the renewal: the address and its name servers go.
        IpConfig other = c;
        other.address = ip(10, 66, 0, 6);
        dhcp.configure(other);
        clock.advance(2s);
        ASSERT_TRUE(eventually([&] { return leases.leaseLost(index); }));
        EXPECT_FALSE(list.onAdapter(a));
        EXPECT_TRUE(resolver.links().empty());
        ASSERT_TRUE(list.release(a));

        // A server that stops answering: renewal and rebinding fail, the lease ends.
        ASSERT_TRUE(list.add(c, nullptr));
        ASSERT_TRUE(list.onAdapter(a));
        responders.ignoreDhcp = true;
        for (int step = 0; step < 3 && !leases.leaseLost(index); ++step) {
            clock.advance(1s);
            std::this_thread::sleep_for(400ms);  // an unanswered request waits 300 ms
            EXPECT_TRUE(list.onAdapter(a)) << "before the lease's end " << step;
        }
        clock.advance(1s);
        ASSERT_TRUE(eventually([&] { return leases.leaseLost(index); }));
        EXPECT_FALSE(list.onAdapter(a));
        EXPECT_TRUE(resolver.links().empty());
        ASSERT_TRUE(list.release(a));
    });
}

// Between taking the lease and its renewal at T1 the keeper sleeps through:
// on a clock 100 times as fast, T1 of 300 s comes after 3 s, which a keeper
// that looked at the clock four times a second would wake a dozen times for.
TEST(IfaceIpListNetnsTest, LeaseKeeperSleepsUntilItsRenewalTime) {
    platform::testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        RealAdapter adapter("vvk");
        ASSERT_TRUE(adapter.ready()) << adapter.why;
        const uint32_t index = adapter.index;
        adapter.dhcp.setLeaseTimesForTest({600, 300});
        utils::ScaledClock clock(100);
        platform::testing::FakeLinkResolver resolver;
        platform::DhcpClient leases(resolver, {&clock});
        const std::unique_ptr<platform::IpHelper> helper = platform::makeSystemIpHelperForTest(leases);
        IfaceIpList list(adapter.driver, adapter.dhcp, *helper, AddressWait{100, 100ms});

        const uint32_t a = ip(10, 66, 0, 5);
        const uint64_t asked = clock.nowMs();  // before the lease's start
        ASSERT_TRUE(list.add(config(a, pfx(24)), nullptr));
        long before = 0;
        ASSERT_TRUE(eventually([&] { return (before = sleepsOfThreads("platform::Lease")) > 0; }));
        bool renewed = false;
        for (int i = 0; i < 2000 && !renewed; ++i) {
            std::this_thread::sleep_for(10ms);
            renewed = leases.renewals(index) >= 1;
        }
        ASSERT_TRUE(renewed) << "renewed at T1";
        EXPECT_GE(clock.nowMs() - asked, 300'000u) << "not before T1";
        EXPECT_LE(sleepsOfThreads("platform::Lease") - before, 6) << "woken for the renewal only";
        EXPECT_TRUE(list.onAdapter(a));
        ASSERT_TRUE(list.release(a));
    });
}

// The first address's wait ends when the address appears, not at the next
// look: with an hour between looks, an address put on while the list waits
// ends the wait at once. The responder leases nothing, so the forced lease
// cannot be what ends it.
TEST(IfaceIpListNetnsTest, AddressWaitEndsWhenTheAddressAppears) {
    platform::testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        RealAdapter adapter("vvw");
        ASSERT_TRUE(adapter.ready()) << adapter.why;
        adapter.responders->ignoreDhcp = true;
        const uint32_t index = adapter.index;
        platform::testing::FakeLinkResolver resolver;
        platform::DhcpClient leases(resolver, {nullptr, 0ms, 100ms});
        const std::unique_ptr<platform::IpHelper> helper = platform::makeSystemIpHelperForTest(leases);
        IfaceIpList list(adapter.driver, adapter.dhcp, *helper, AddressWait{2, 1h});
        const uint32_t a = ip(10, 66, 0, 5);
        // Put on by hand once the wait has plugged the cable in.
        std::promise<int> added;
        std::future<int> addedResult = added.get_future();
        std::jthread station([&] {
            for (int i = 0; i < 6000 && platform::testing::linkCarrier(index) != true; ++i) {
                std::this_thread::sleep_for(5ms);
            }
            std::this_thread::sleep_for(20ms);
            added.set_value(platform::addAdapterAddress(index, a, pfx(24)));
        });
        std::atomic<bool> abort{false};
        auto waited = std::async(std::launch::async, [&] { return list.add(config(a, pfx(24)), &abort); });
        ASSERT_EQ(addedResult.get(), 0);
        const bool ended = waited.wait_for(30s) == std::future_status::ready;
        abort = true;  // a wait that missed the address ends at its next look
        ASSERT_TRUE(ended) << "the address's appearance ended the wait";
        EXPECT_TRUE(waited.get());
        EXPECT_TRUE(list.release(a));
    });
}

// Linux runs no DHCP client on the adapter, so nothing would ask within the
// first interval: the lease is asked for at once. With an hour between
// looks it is leased over the adapter well before the first look.
TEST(IfaceIpListNetnsTest, LeaseIsAskedForAtOnceWhereTheSystemAsksForNone) {
    platform::testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        RealAdapter adapter("vvl");
        ASSERT_TRUE(adapter.ready()) << adapter.why;
        ASSERT_FALSE(platform::systemIpHelper().systemAsksForLeases());
        IfaceIpList list(adapter.driver, adapter.dhcp, platform::systemIpHelper(), AddressWait{2, 1h});
        const uint32_t a = ip(10, 66, 0, 5);
        std::atomic<bool> abort{false};
        auto waited = std::async(std::launch::async, [&] { return list.add(config(a, pfx(24)), &abort); });
        const bool ended = waited.wait_for(30s) == std::future_status::ready;
        abort = true;
        ASSERT_TRUE(ended) << "the lease was not asked for before the first interval ended";
        EXPECT_TRUE(waited.get());
        EXPECT_GE(adapter.dhcp.answeredRequests(), 2u) << "discover and request answered";
        EXPECT_TRUE(list.release(a));
    });
}

// An address that never comes: the wait still ends at its deadline, not
// before, with the cable pulled again.
TEST(IfaceIpListNetnsTest, AddressWaitEndsAtItsDeadlineWhenNoAddressComes) {
    platform::testing::NetnsThread ns;
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        RealAdapter adapter("vvd");
        ASSERT_TRUE(adapter.ready()) << adapter.why;
        adapter.responders->ignoreDhcp = true;
        platform::testing::FakeLinkResolver resolver;
        platform::DhcpClient leases(resolver, {nullptr, 0ms, 100ms});
        const std::unique_ptr<platform::IpHelper> helper = platform::makeSystemIpHelperForTest(leases);
        IfaceIpList list(adapter.driver, adapter.dhcp, *helper, AddressWait{4, 150ms});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(list.add(config(ip(10, 66, 0, 5), pfx(24)), nullptr));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
        EXPECT_EQ(platform::testing::linkCarrier(adapter.index), false);
        EXPECT_TRUE(list.empty());
    });
}

}  // namespace
}  // namespace vantrel::vpncore
