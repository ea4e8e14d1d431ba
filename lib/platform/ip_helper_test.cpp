/*
 * Tests the IPv4 helper at three levels. Route choice is checked as pure functions over route
 * lists. The fake helper is checked to follow the kernel's add and delete rules. Everything else
 * runs against the real tables inside a private network namespace that holds a TAP adapter, and a
 * LeaseServer thread answers DHCP on that adapter so that renew and release can run end to end.
 * Each namespace test does its work inside `ns_.run`, because the helper's sockets use the calling
 * thread's namespace.
 */
#include "platform/ip_helper.h"
#include "platform/testing/addresses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ip_helper_internal.h"
#include "platform/tap_device.h"
#include "platform/testing/fake_ip_helper.h"
#include "platform/testing/netns_fixture.h"

namespace vantrel::platform {
namespace {

using testing::ip;
using testing::pfx;

// --- Pure route choice -------------------------------------------------------

TEST(RouteChoiceTest, LongestMaskWinsAndTheFirstAmongEquals) {
    // Fields are destination, mask, next hop, interface index and metric, the same order the route
    // comparisons below use.
    const std::vector<SystemRoute> routes = {
        {ip(0, 0, 0, 0), pfx(0), ip(192, 168, 1, 1), 2, 100},
        {ip(10, 0, 0, 0), pfx(8), ip(192, 168, 1, 2), 2, 5},
        {ip(10, 1, 0, 0), pfx(16), ip(192, 168, 1, 3), 3, 50},
        {ip(10, 1, 0, 0), pfx(16), ip(192, 168, 1, 4), 3, 1},  // lower metric, listed later
        {ip(10, 1, 2, 3), pfx(32), 0, 4, 0},
    };
    // An empty nextHop would mean no route is expected; every case here expects a match.
    struct Case {
        const char* name;
        uint32_t address;
        std::optional<uint32_t> nextHop;
    };
    const Case cases[] = {
        {"outside 10/8 takes the default", ip(8, 8, 8, 8), ip(192, 168, 1, 1)},
        {"inside 10/8", ip(10, 2, 0, 1), ip(192, 168, 1, 2)},
        {"equal masks: first listed, metric ignored", ip(10, 1, 9, 9), ip(192, 168, 1, 3)},
        {"host route", ip(10, 1, 2, 3), 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SystemRoute> r = chooseRoute(routes, c.address);
        ASSERT_EQ(r.has_value(), c.nextHop.has_value());
        if (r) {
            EXPECT_EQ(r->nextHop, *c.nextHop);
        }
    }
    EXPECT_FALSE(chooseRoute(std::span(routes).subspan(1), ip(8, 8, 8, 8)));

    // An exact match needs both destination and mask equal; the first listed /16 wins, so the
    // metric is 50, not 1.
    const auto exact = chooseExactRoute(routes, ip(10, 1, 0, 0), pfx(16));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->metric, 50u);
    EXPECT_FALSE(chooseExactRoute(routes, ip(10, 1, 0, 0), pfx(17)));
}

TEST(RouteChoiceTest, BroadcastAndMulticastDestinationsAreNotListed) {
    struct Case {
        uint32_t destination;
        bool listed;
    };
    const Case cases[] = {
        {ip(10, 0, 0, 255), false},      {ip(255, 255, 255, 255), false}, {ip(224, 0, 0, 0), false},
        {ip(239, 255, 255, 250), false}, {ip(223, 0, 0, 0), true},        {ip(240, 0, 0, 0), true},
        {ip(10, 255, 0, 0), true},       {ip(0, 0, 0, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(isListedRoute({c.destination, pfx(32), 0, 1, 1}), c.listed);
    }
}

TEST(RouteChoiceTest, MasksOrderByTheirLittleEndianReading) {
    EXPECT_EQ(maskOrderKey(ip(255, 0, 0, 0)), 0x000000FFu);
    EXPECT_EQ(maskOrderKey(ip(255, 255, 255, 0)), 0x00FFFFFFu);
    for (int bits = 0; bits < 32; ++bits) {
        SCOPED_TRACE(bits);
        EXPECT_LT(maskOrderKey(pfx(bits)), maskOrderKey(pfx(bits + 1)));
        EXPECT_EQ(prefixLength(pfx(bits)), bits);
    }
    EXPECT_EQ(prefixLength(pfx(32)), 32);
    // Masks whose one-bits are not contiguous have no prefix length.
    EXPECT_EQ(prefixLength(ip(255, 0, 255, 0)), -1);
    EXPECT_EQ(prefixLength(ip(0, 0, 0, 255)), -1);
}

// --- The fake keeps the system's rules -----------------------------------------

TEST(FakeIpHelperTest, DeleteNeedsTheRouteAsAdded) {
    testing::FakeIpHelper fake;
    // The preset route has metric 50, while the one added through the fake will differ, so delete
    // must leave the preset route alone.
    fake.setRoutes({{ip(10, 99, 0, 0), pfx(16), ip(10, 77, 0, 1), 5, 50}});
    ASSERT_EQ(fake.addSystemRoute(ip(10, 99, 0, 0), pfx(16), ip(10, 77, 0, 1), 5), 0);
    EXPECT_EQ(fake.addSystemRoute(ip(10, 99, 0, 0), pfx(16), ip(10, 77, 0, 1), 5), 3);
    ASSERT_EQ(fake.deleteSystemRoute(ip(10, 99, 0, 0), pfx(16), ip(10, 77, 0, 1), 5), 0);
    // clang-format off
    EXPECT_EQ(fake.routes(),
              (std::vector<SystemRoute>{{ip(10, 99, 0, 0), pfx(16), ip(10, 77, 0, 1), 5, 50}}));
    // clang-format on
    EXPECT_EQ(fake.deleteSystemRoute(ip(10, 99, 0, 0), pfx(16), ip(10, 77, 0, 1), 5), 3);
}

// --- The system tables, inside a namespace of the test's own ------------------

class IpHelperNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the test, rather than failing it, when the host cannot make a namespace.
        if (!ns_.error().empty()) GTEST_SKIP() << "no network namespace: " << ns_.error();
        ns_.run([&] {
            name_ = testing::uniqueName("iph");
            std::string why;
            // Index 0 means the TAP could not be created, and `why` says why.
            index_ = testing::createTap(name_, "ip helper test", &why);
            ASSERT_NE(index_, 0u) << why;
        });
    }

    // Runs a shell command inside the namespace (the child inherits it).
    static int sh(const std::string& command) { return std::system((command + " 2>&1").c_str()); }

    // Keeps only this test's adapter, since the namespace also holds loopback.
    std::vector<uint32_t> addressesOnAdapter() {
        std::vector<AdapterAddress> all;
        EXPECT_EQ(readAdapterAddresses(all), 0);
        std::vector<uint32_t> out;
        for (const AdapterAddress& a : all) {
            if (a.ifIndex == index_) out.push_back(a.address);
        }
        return out;
    }

    testing::NetnsThread ns_;
    std::string name_;
    uint32_t index_ = 0;
};

TEST_F(IpHelperNetnsTest, RoutesAreAddedFoundAndRemovedLeavingTheTableAsItWas) {
    ns_.run([&] {
        // Adding the address brings the kernel's own network route, so the route table is not
        // empty before the test's routes go in.
        ASSERT_EQ(addAdapterAddress(index_, ip(10, 77, 0, 2), pfx(24)), 0);
        std::vector<SystemRoute> before;
        ASSERT_EQ(readSystemRoutes(before), 0);
        ASSERT_TRUE(std::any_of(before.begin(), before.end(), [&](const SystemRoute& r) {
            return r.destination == ip(10, 77, 0, 0) && r.ifIndex == index_;
        })) << "the address brings its network route";

        const uint32_t gw = ip(10, 77, 0, 1);
        ASSERT_EQ(addSystemRoute(ip(10, 99, 0, 0), pfx(16), gw, index_), 0) << std::strerror(errno);
        ASSERT_EQ(addSystemRoute(ip(192, 0, 2, 7), pfx(32), gw, index_), 0) << std::strerror(errno);
        EXPECT_EQ(addSystemRoute(ip(10, 99, 0, 0), pfx(16), gw, index_), 3) << "exists already";
        EXPECT_EQ(errno, EEXIST);

        SystemRoute r;
        ASSERT_TRUE(findExactSystemRoute(ip(10, 99, 0, 0), pfx(16), r));
        // Metric 1 comes from systemRouteMetric.
        EXPECT_EQ(r, (SystemRoute{ip(10, 99, 0, 0), pfx(16), gw, index_, 1}));
        ASSERT_TRUE(findSystemRoute(ip(10, 99, 3, 4), r));
        EXPECT_EQ(r.destination, ip(10, 99, 0, 0));
        ASSERT_TRUE(findSystemRoute(ip(192, 0, 2, 7), r));
        EXPECT_EQ(r.mask, pfx(32));
        ASSERT_TRUE(findSystemRoute(ip(10, 77, 0, 9), r));
        EXPECT_EQ(r.nextHop, 0u) << "on-link network";
        EXPECT_FALSE(findSystemRoute(ip(8, 8, 8, 8), r)) << "no default route here";

        EXPECT_EQ(deleteSystemRoute(ip(10, 99, 0, 0), pfx(16), gw, index_), 0);
        EXPECT_EQ(deleteSystemRoute(ip(192, 0, 2, 7), pfx(32), gw, index_), 0);
        std::vector<SystemRoute> after;
        ASSERT_EQ(readSystemRoutes(after), 0);
        // Deleting both added routes restores exactly the table read earlier.
        EXPECT_EQ(after, before);
        EXPECT_EQ(deleteSystemRoute(ip(10, 99, 0, 0), pfx(16), gw, index_), 3);
    });
}

TEST_F(IpHelperNetnsTest, LinkMtuIsReadAndSet) {
    ns_.run([&] {
        ASSERT_EQ(sh("ip link set " + name_ + " mtu 1400"), 0);
        uint32_t mtu = 0;
        ASSERT_EQ(getLinkMtu(index_, mtu), 0);
        EXPECT_EQ(mtu, 1400u);
        ASSERT_EQ(setLinkMtu(index_, 1280), 0) << std::strerror(errno);
        ASSERT_EQ(getLinkMtu(index_, mtu), 0);
        EXPECT_EQ(mtu, 1280u);
        EXPECT_EQ(setLinkMtu(index_, 20), kIpHelperFailed) << "below what IPv4 needs";
        // An index that no interface has gives 6 on both read and write.
        EXPECT_EQ(getLinkMtu(0x7FFFFFF0u, mtu), kIpHelperNotFound);
        EXPECT_EQ(setLinkMtu(0x7FFFFFF0u, 1400), kIpHelperNotFound);
    });
}

TEST_F(IpHelperNetnsTest, DeleteRemovesExactlyTheRouteAddCreated) {
    ns_.run([&] {
        ASSERT_EQ(addAdapterAddress(index_, ip(10, 77, 0, 2), pfx(24)), 0);
        // Someone else's route to the same network, with another metric.
        ASSERT_EQ(sh("ip route add 10.99.0.0/16 via 10.77.0.1 dev " + name_ + " metric 50"), 0);
        const uint32_t gw = ip(10, 77, 0, 1);
        ASSERT_EQ(addSystemRoute(ip(10, 99, 0, 0), pfx(16), gw, index_), 0);
        ASSERT_EQ(deleteSystemRoute(ip(10, 99, 0, 0), pfx(16), gw, index_), 0);
        // The second delete fails because the metric-50 route does not match what add built.
        EXPECT_EQ(deleteSystemRoute(ip(10, 99, 0, 0), pfx(16), gw, index_), 3);
        SystemRoute r;
        ASSERT_TRUE(findExactSystemRoute(ip(10, 99, 0, 0), pfx(16), r));
        EXPECT_EQ(r.metric, 50u);
    });
}

TEST_F(IpHelperNetnsTest, LeftoversOfAnEarlierRunGoAndNothingElse) {
    ns_.run([&] {
        ASSERT_EQ(addAdapterAddress(index_, ip(10, 77, 0, 2), pfx(24)), 0);
        ASSERT_EQ(addAdapterAddress(index_, ip(10, 78, 0, 2), pfx(24)), 0);
        const uint32_t gw = ip(10, 77, 0, 1);
        // What a killed run leaves: its routes, with the tunnel's protocol.
        ASSERT_EQ(addSystemRoute(ip(10, 99, 0, 0), pfx(16), gw, index_), 0);
        // Index 1 is taken to be loopback inside the fresh namespace.
        const uint32_t lo = 1;  // the host route leaves by another interface
        ASSERT_EQ(addSystemRoute(ip(192, 0, 2, 7), pfx(32), 0, lo), 0) << std::strerror(errno);
        ASSERT_EQ(addSystemRoute(ip(10, 97, 0, 0), pfx(16), 0, lo), 0) << "a marked route elsewhere";
        // Routes of others (the adapter's own go with its last address).
        ASSERT_EQ(sh("ip route add 10.98.0.0/16 dev lo"), 0);
        ASSERT_EQ(sh("ip route add 192.0.2.7/32 dev lo metric 40"), 0);
        ASSERT_EQ(sh("ip route add 192.0.2.8/32 dev lo"), 0);

        EXPECT_EQ(clearAdapterState(index_), 0) << std::strerror(errno);
        // Checked after the real clear; an unknown interface gives 6.
        EXPECT_EQ(clearAdapterState(index_ + 100), 6);
        EXPECT_TRUE(addressesOnAdapter().empty());
        std::vector<SystemRoute> routes;
        ASSERT_EQ(readSystemRoutes(routes), 0);
        auto has = [&](uint32_t destination, int prefix, uint32_t metric) {
            return std::any_of(routes.begin(), routes.end(), [&](const SystemRoute& r) {
                return r.destination == destination && r.mask == pfx(prefix) && r.metric == metric;
            });
        };
        EXPECT_FALSE(has(ip(10, 99, 0, 0), 16, 1));
        // Marked, but leaving by loopback, so clearing this adapter keeps it.
        EXPECT_TRUE(has(ip(10, 97, 0, 0), 16, 1));
        EXPECT_TRUE(has(ip(10, 98, 0, 0), 16, 0));
        EXPECT_TRUE(has(ip(192, 0, 2, 7), 32, 1)) << "a host route goes only by its server";

        EXPECT_EQ(deleteStaleHostRoutes(ip(192, 0, 2, 7)), 0);
        // Running it a second time finds nothing marked and still returns 0.
        EXPECT_EQ(deleteStaleHostRoutes(ip(192, 0, 2, 7)), 0) << "none left is no failure";
        ASSERT_EQ(readSystemRoutes(routes), 0);
        EXPECT_FALSE(has(ip(192, 0, 2, 7), 32, 1));
        // The metric-40 route has no tunnel mark and survives.
        EXPECT_TRUE(has(ip(192, 0, 2, 7), 32, 40));
        EXPECT_TRUE(has(ip(192, 0, 2, 8), 32, 0));
    });
}

TEST_F(IpHelperNetnsTest, RoutesThatCannotBeExpressedFail) {
    ns_.run([&] {
        // A non-contiguous mask has no prefix, so the route cannot be expressed and errno is
        // EINVAL.
        EXPECT_EQ(addSystemRoute(ip(10, 0, 0, 0), ip(255, 0, 255, 0), 0, index_), 3);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(addSystemRoute(ip(10, 1, 0, 0), pfx(8), 0, index_), 3) << "host bits set";
        EXPECT_EQ(addSystemRoute(ip(10, 1, 0, 0), pfx(16), 0, 0), 3);
    });
}

TEST_F(IpHelperNetnsTest, AddressesAreAddedFoundAndRemoved) {
    ns_.run([&] {
        std::vector<AdapterAddress> before;
        ASSERT_EQ(readAdapterAddresses(before), 0);
        ASSERT_EQ(addAdapterAddress(index_, ip(10, 77, 0, 2), pfx(24)), 0);
        ASSERT_EQ(addAdapterAddress(index_, ip(10, 77, 0, 3), pfx(24)), 0);
        // Address calls return errno values, so the duplicate shows as EEXIST and not as 3.
        EXPECT_EQ(addAdapterAddress(index_, ip(10, 77, 0, 3), pfx(24)), EEXIST);
        EXPECT_EQ(addAdapterAddress(index_, ip(10, 78, 0, 3), ip(255, 0, 255, 0)), EINVAL);

        std::vector<AdapterAddress> all;
        ASSERT_EQ(readAdapterAddresses(all), 0);
        auto has = [&](const AdapterAddress& a) { return std::find(all.begin(), all.end(), a) != all.end(); };
        EXPECT_TRUE(has({ip(10, 77, 0, 2), pfx(24), index_, 1}));
        EXPECT_TRUE(has({ip(10, 77, 0, 3), pfx(24), index_, 0})) << "second in its network";

        AddressContext ctx;
        ASSERT_EQ(findAddressContext(index_, ip(10, 77, 0, 3), ctx), 0);
        EXPECT_EQ(ctx.prefixLength, 24);
        // A wrong interface gives 6 even though the address exists elsewhere.
        EXPECT_EQ(findAddressContext(index_ + 1, ip(10, 77, 0, 3), ctx), 6);
        ASSERT_EQ(deleteAdapterAddress(ctx), 0);
        ASSERT_EQ(findAddressContext(index_, ip(10, 77, 0, 2), ctx), 0);
        ASSERT_EQ(deleteAdapterAddress(ctx), 0);
        EXPECT_EQ(findAddressContext(index_, ip(10, 77, 0, 2), ctx), 6);

        std::vector<AdapterAddress> after;
        ASSERT_EQ(readAdapterAddresses(after), 0);
        // Deleting both addresses restores the address list read before.
        EXPECT_EQ(after, before);
    });
}

TEST_F(IpHelperNetnsTest, ArpEntryIsDeleted) {
    ns_.run([&] {
        ASSERT_EQ(addAdapterAddress(index_, ip(10, 77, 0, 2), pfx(24)), 0);
        ASSERT_EQ(sh("ip neigh add 10.77.0.1 lladdr 02:00:00:00:00:01 nud permanent dev " + name_), 0);
        EXPECT_EQ(deleteArpEntry(index_, ip(10, 77, 0, 1)), 0);
        // The second delete finds no entry and returns 3.
        EXPECT_EQ(deleteArpEntry(index_, ip(10, 77, 0, 1)), 3) << "already gone";
    });
}

// A lease server for one address, answering on the adapter as the packet
// core's responder does.
class LeaseServer {
public:
    // thread_ is the last member, so every other member is initialized before serve() starts
    // running.
    LeaseServer(TapDevice& dev, uint32_t address, int prefix, bool nak)
        : dev_(dev), address_(address), prefix_(prefix), nak_(nak), thread_([this] { serve(); }) {}
    ~LeaseServer() {
        // stop_ is set before cancelRead, so the woken read finds the loop ready to exit.
        stop_ = true;
        dev_.cancelRead();
        thread_.join();
    }
    int answered() const { return answered_; }

private:
    void serve() {
        FrameBuffer buf;
        FrameBuffer* batch[] = {&buf};
        while (!stop_) {
            buf.length = kFrameCapacity;
            // Anything other than one frame, including a cancelled read, loops back and checks
            // stop_ again.
            if (dev_.read(batch) != 1) continue;
            const std::span<const uint8_t> f(buf.data.data(), buf.length);
            // Ethernet, IPv4 without options, UDP to 67, BOOTP with cookie.
            if (f.size() < 14 + 20 + 8 + 240 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17 || f[36] != 0 ||
                f[37] != 67) {
                continue;
            }
            // Offset 42 is 14 Ethernet, 20 IPv4 and 8 UDP bytes; the options follow 240 bytes into
            // the BOOTP message.
            const std::span<const uint8_t> b = f.subspan(42);
            uint8_t type = 0;
            // Scans length-prefixed options for code 53, the DHCP message type.
            for (std::size_t i = 240; i + 2 < b.size() && b[i] != 255; i += 2 + b[i + 1]) {
                if (b[i] == 53) type = b[i + 2];
            }
            if (type != 1 && type != 3) continue;
            // Discover (1) gets an Offer (2); Request (3) gets an Ack (5), or a Nak (6) when the
            // server refuses.
            const uint8_t answer = type == 1 ? 2 : nak_ ? 6 : 5;
            const std::vector<uint8_t> reply = build(f, b, answer);
            // Counted before it leaves: the client may act on the answer
            // before this thread runs again.
            ++answered_;
            // A failed write takes the count back.
            if (dev_.write(reply) <= 0) --answered_;
        }
    }

    std::vector<uint8_t> build(std::span<const uint8_t> req, std::span<const uint8_t> b, uint8_t type) const {
        const uint32_t server = (address_ & maskFromPrefix(prefix_)) | ip(0, 0, 0, 1);
        // Copying the request's fixed fields keeps its transaction id and hardware address; byte 0
        // = 2 marks a reply, and offset 16 carries the offered address, or zero on a Nak.
        std::vector<uint8_t> bootp(b.begin(), b.begin() + 240);
        bootp[0] = 2;
        std::memcpy(&bootp[16], type == 6 ? &kZero : &address_, 4);
        const uint32_t mask = maskFromPrefix(prefix_);
        const uint8_t lease[4] = {0, 0, 0x0E, 0x10};  // 3600 s
        auto option = [&](uint8_t code, const void* data, uint8_t len) {
            bootp.push_back(code);
            bootp.push_back(len);
            const auto* p = static_cast<const uint8_t*>(data);
            bootp.insert(bootp.end(), p, p + len);
        };
        option(53, &type, 1);
        option(54, &server, 4);
        // A Nak carries only the type and the server id.
        if (type != 6) {
            option(1, &mask, 4);
            option(51, lease, 4);
        }
        bootp.push_back(255);

        std::vector<uint8_t> f(14 + 20 + 8 + bootp.size());
        // Sent back to the client's MAC. The source MAC is the same address with the low bit of
        // its last byte flipped, so the two differ.
        std::memcpy(&f[0], &req[6], 6);
        std::memcpy(&f[6], &req[6], 6);
        f[11] ^= 1;
        f[12] = 0x08;
        const std::size_t ipLen = 20 + 8 + bootp.size();
        f[14] = 0x45;
        f[16] = static_cast<uint8_t>(ipLen >> 8);
        f[17] = static_cast<uint8_t>(ipLen);
        f[22] = 64;
        f[23] = 17;
        std::memcpy(&f[26], &server, 4);
        // Sent from the server address to the limited broadcast address.
        std::memset(&f[30], 0xFF, 4);
        uint32_t sum = 0;
        // Sums the 20-byte IPv4 header as 16-bit words while its checksum field is still zero,
        // folds the carries, and stores the complement at bytes 24–25.
        for (int i = 14; i < 34; i += 2) sum += f[i] << 8 | f[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        f[24] = static_cast<uint8_t>(~sum >> 8);
        f[25] = static_cast<uint8_t>(~sum);
        // UDP from port 67 to port 68; the UDP checksum stays zero.
        f[35] = 67;
        f[37] = 68;
        f[38] = static_cast<uint8_t>((8 + bootp.size()) >> 8);
        f[39] = static_cast<uint8_t>(8 + bootp.size());
        std::copy(bootp.begin(), bootp.end(), f.begin() + 42);
        return f;
    }

    static constexpr uint32_t kZero = 0;
    TapDevice& dev_;
    uint32_t address_;
    int prefix_;
    bool nak_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

TEST_F(IpHelperNetnsTest, LeaseIsRenewedOverTheAdapterAndReleasedAgain) {
    ns_.run([&] {
        // An interface that does not exist gives 6 for both release and renew.
        EXPECT_EQ(renewOrReleaseDhcp(index_ + 100, true), 6);
        EXPECT_EQ(renewOrReleaseDhcp(index_ + 100, false), 6);

        auto dev = makeLinuxTapDevice();
        AdapterId id;
        ASSERT_TRUE(dev->findAdapter("ip helper test", id));
        ASSERT_TRUE(dev->open(id));
        // Carrier is switched on so that frames pass over the adapter.
        ASSERT_EQ(dev->setCarrier(true), 0);
        // A permanent address, which release must keep.
        ASSERT_EQ(addAdapterAddress(index_, ip(10, 88, 0, 9), pfx(24)), 0);  // kept by release

        const uint32_t leased = ip(10, 66, 0, 5);
        {
            LeaseServer server(*dev, leased, 24, false);
            ASSERT_EQ(renewOrReleaseDhcp(index_, false), 0) << std::strerror(errno);
            // Two answers: the Offer, then the Ack.
            EXPECT_EQ(server.answered(), 2);
        }
        std::vector<AdapterAddress> all;
        ASSERT_EQ(readAdapterAddresses(all), 0);
        // The leased address appears as primary, with the /24 the server gave.
        EXPECT_NE(std::find(all.begin(), all.end(), AdapterAddress{leased, pfx(24), index_, 1}), all.end());

        ASSERT_EQ(renewOrReleaseDhcp(index_, true), 0);
        // Only the permanent address remains after release.
        EXPECT_EQ(addressesOnAdapter(), std::vector<uint32_t>{ip(10, 88, 0, 9)});

        LeaseServer refusing(*dev, leased, 24, true);
        EXPECT_EQ(renewOrReleaseDhcp(index_, false), 3);
        // A Nak makes renew fail with 3 and ECONNREFUSED, and no address is added.
        EXPECT_EQ(errno, ECONNREFUSED);
        EXPECT_EQ(addressesOnAdapter(), std::vector<uint32_t>{ip(10, 88, 0, 9)});
    });
}

}  // namespace
}  // namespace vantrel::platform
