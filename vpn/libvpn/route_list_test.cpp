#include "libvpn/route_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "libvpn/testing/layer_test_support.h"

namespace vantrel::vpn {
namespace {

using namespace testing;
using platform::SystemRoute;

std::string dotted(uint32_t address) {
    in_addr a{address};
    return inet_ntoa(a);
}

std::string describe(const RtNetworkWithMask& e) {
    return dotted(e.network) + "/" + dotted(e.mask) + (e.systemRoute ? " sys " : " loc ") +
           (e.added ? "added" : "not_added") + (e.permanent ? " permanent" : "");
}

std::string describe(const SystemRoute& r) {
    return dotted(r.destination) + "/" + dotted(r.mask) + " via " + dotted(r.nextHop);
}

const SystemRoute kLan{ip("192.168.1.0"), ip("255.255.255.0"), 0, 2, 10};

// A tunnel whose VPN network 10.8.0.0/24 is up, with its route list.
class RouteListTest : public LayerTest {
protected:
    // `peer`: the VPN server's address as the tunnel knows it (nothing is
    // sent to it); 0: the stand-in on 127.0.0.1.
    void start(const std::vector<SystemRoute>& systemRoutes, uint32_t peer = 0) {
        closeApi();
        ipHelper.setRoutes(systemRoutes);
        init();
        VVpnConnectionRecord record = connectionRecord(server, secret);
        if (peer != 0) record.serverAddress = peer;
        ASSERT_EQ(VVpnConnectionAdd(1, record), 0);
        list = std::make_unique<RouteList>();
        list->setPeer(record.serverAddress, server.port(), ip("10.8.0.1"));
        list->setLogPrefix("VPNClient[0007]");
        list->beginUpdate();
        list->addRoute(ip("10.8.0.0"), ip("255.255.255.0"), true, false);
        list->endUpdate();
        coreLog->lines.clear();
        mainLog.routes.clear();
    }

    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        for (const RtNetworkWithMask& e : list->entries()) out.push_back(describe(e));
        return out;
    }

    // The system routes the tunnel added.
    std::vector<std::string> systemRoutes() const {
        std::vector<std::string> out;
        for (const SystemRoute& r : ipHelper.routes()) {
            if (r.ifIndex == kAdapterIndex) out.push_back(describe(r));
        }
        return out;
    }

    Server server;
    std::array<uint8_t, 128> secret = makeSecret(1);
    std::unique_ptr<RouteList> list;
};

const char* const kVpnNet = "10.8.0.0/255.255.255.0 loc added permanent";

TEST_F(RouteListTest, UpdatesKeepTheSystemTableInStep) {
    // b: begin, a: add a pushed (system) route, e: end, c: clear,
    // x: the system table refuses changes, h: it takes them again.
    struct Step {
        char op;
        const char* network = nullptr;
        const char* mask = nullptr;
    };
    struct Case {
        const char* name;
        std::vector<SystemRoute> before;
        std::vector<Step> steps;
        std::vector<std::string> listed;
        std::vector<std::string> system;
        int routeDeletes;  // packet-core route removals
    };
    const Step b{'b'}, e{'e'}, c{'c'}, x{'x'}, h{'h'};
    const Step a1{'a', "10.1.0.0", "255.255.0.0"}, a2{'a', "10.2.0.0", "255.255.0.0"};
    const Step lan{'a', "192.168.1.0", "255.255.255.0"};
    const std::string r1 = "10.1.0.0/255.255.0.0 sys added", r2 = "10.2.0.0/255.255.0.0 sys added";
    const std::string s1 = "10.1.0.0/255.255.0.0 via 10.8.0.1", s2 = "10.2.0.0/255.255.0.0 via 10.8.0.1";

    const Case cases[] = {
        {"tunnel up lists its network only", {}, {}, {kVpnNet}, {}, 0},
        {"pushed routes are listed and routed", {}, {b, a1, a2, e}, {r1, r2, kVpnNet}, {s1, s2}, 0},
        {"a route twice in one update is one entry", {}, {b, a1, a1, e}, {r1, kVpnNet}, {s1}, 0},
        {"an empty update drops every pushed route", {}, {b, a1, a2, e, b, e}, {kVpnNet}, {}, 2},
        {"a route not heard again is dropped", {}, {b, a1, a2, e, b, a1, e}, {r1, kVpnNet}, {s1}, 1},
        {"an update without begin only adds", {}, {b, a1, e, a2, e}, {r1, r2, kVpnNet}, {s1, s2}, 0},
        {"an update without end drops nothing", {}, {b, a1, e, b, a2}, {r1, r2, kVpnNet}, {s1, s2}, 0},
        {"a route the system already has is not listed", {kLan}, {b, lan, e, b, e}, {kVpnNet}, {}, 0},
        {"a refused route stays listed as not added",
         {},
         {x, b, a1, h, e},
         {"10.1.0.0/255.255.0.0 sys not_added", kVpnNet},
         {},
         0},
        {"a refused route leaves without a removal", {}, {x, b, a1, h, e, b, e}, {kVpnNet}, {}, 0},
        {"clear drops entries, not routes", {}, {b, a1, a2, e, c}, {}, {s1, s2}, 0},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        start(cs.before);
        for (const Step& s : cs.steps) {
            switch (s.op) {
                case 'b': list->beginUpdate(); break;
                case 'a': EXPECT_EQ(list->addRoute(ip(s.network), ip(s.mask), false, true), 0); break;
                case 'e': list->endUpdate(); break;
                case 'c': list->clear(); break;
                case 'x': ipHelper.setRouteError(EPERM); break;
                case 'h': ipHelper.setRouteError(0); break;
            }
        }
        EXPECT_EQ(listed(), cs.listed);
        EXPECT_EQ(systemRoutes(), cs.system);
        EXPECT_EQ(coreLog->lines.count("oldapi: VVpnRouteDelete("), cs.routeDeletes);
        // Routes the tunnel did not make stay as they were.
        for (const SystemRoute& r : cs.before) {
            EXPECT_NE(std::find(ipHelper.routes().begin(), ipHelper.routes().end(), r), ipHelper.routes().end());
        }
    }
}

TEST_F(RouteListTest, LogsEachStepWithThePrefix) {
    start({kLan});
    list->beginUpdate();
    list->addRoute(ip("10.1.0.0"), ip("255.255.0.0"), false, true);
    list->addRoute(ip("10.1.0.0"), ip("255.255.0.0"), false, true);
    list->addRoute(ip("192.168.1.0"), ip("255.255.255.0"), false, true);
    list->endUpdate();
    list->beginUpdate();
    list->endUpdate();

    const std::vector<std::string> expected = {
        "VPNClient[0007] - maintenance started",
        "VPNClient[0007] - route 10.1.0.0/255.255.0.0 (sys/added) added into list",
        "VPNClient[0007] - route 10.1.0.0/255.255.0.0 (sys) touched",
        "VPNClient[0007] - system route 192.168.1.0/255.255.255.0 not added into list"
        " (already exists in system routing table)",
        "VPNClient[0007] - maintenance done",
        "VPNClient[0007] - maintenance started",
        "VPNClient[0007] - route 10.1.0.0/255.255.0.0 (sys/added) removed from list",
        "VPNClient[0007] - maintenance done",
    };
    EXPECT_EQ(mainLog.routes.all(), expected);

    // A long prefix is cut, and the route list's own failure entry carries it.
    list->setLogPrefix(std::string(300, 'p'));
    list->logFailure(105, 99, "unable to add route %d", 3);
    const std::vector<ErrorLine> errors = mainLog.errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().status, 105);
    EXPECT_EQ(errors.back().detail, 99);
    EXPECT_EQ(errors.back().text, std::string(255, 'p') + " - unable to add route 3");
}

TEST_F(RouteListTest, RoutesThatWouldTakeTheMachinesOwnTrafficAreRefused) {
    const uint32_t peer = ip("192.0.2.10");
    const SystemRoute lan{ip("192.168.1.0"), ip("255.255.255.0"), 0, 2, 100};
    // The host route the tunnel client adds toward the server.
    const SystemRoute hostRoute{peer, ip("255.255.255.255"), ip("192.168.1.1"), 2, 1};
    const SystemRoute toServersNetwork{ip("192.0.0.0"), ip("255.0.0.0"), ip("192.168.1.1"), 2, 100};
    // The server on the machine's own link, reached without a gateway.
    const SystemRoute onLink{ip("192.0.2.0"), ip("255.255.255.0"), 0, 2, 100};
    const std::vector<SystemRoute> withHostRoute{lan, hostRoute};
    const std::vector<SystemRoute> withoutHostRoute{lan, toServersNetwork};
    const std::vector<SystemRoute> noRouteToServer{lan};
    const std::vector<SystemRoute> serverOnLink{onLink};
    struct Case {
        const char* network;
        const char* mask;
        const std::vector<SystemRoute>* system;
        const char* covers;  // null: routed through the tunnel
    };
    const Case cases[] = {
        {"10.1.0.0", "255.255.0.0", &withHostRoute, nullptr},
        // Everything else keeps its more specific route, the server its host route.
        {"0.0.0.0", "0.0.0.0", &withHostRoute, nullptr},
        {"127.0.0.0", "255.0.0.0", &withHostRoute, "loopback (127.0.0.0/8)"},
        {"127.0.0.1", "255.255.255.255", &withHostRoute, "loopback (127.0.0.0/8)"},
        {"126.0.0.0", "254.0.0.0", &withHostRoute, "loopback (127.0.0.0/8)"},
        {"224.0.0.0", "240.0.0.0", &withHostRoute, "multicast (224.0.0.0/4)"},
        {"239.255.255.250", "255.255.255.255", &withHostRoute, "multicast (224.0.0.0/4)"},
        {"192.0.0.0", "192.0.0.0", &withHostRoute, "multicast (224.0.0.0/4)"},
        {"0.0.0.0", "255.0.0.0", &withHostRoute, "0.0.0.0/8"},
        {"0.0.0.0", "128.0.0.0", &withHostRoute, "loopback (127.0.0.0/8)"},
        {"169.254.0.0", "255.255.0.0", &withHostRoute, "link-local (169.254.0.0/16)"},
        {"169.254.169.254", "255.255.255.255", &withHostRoute, "link-local (169.254.0.0/16)"},
        {"192.0.2.10", "255.255.255.255", &withHostRoute, "the VPN server's address 192.0.2.10"},
        {"192.0.2.0", "255.255.255.0", &withHostRoute, nullptr},
        // Without the host route the server's packets follow the most specific route.
        {"192.0.2.0", "255.255.255.0", &withoutHostRoute, "the VPN server's address 192.0.2.10"},
        {"192.0.0.0", "255.0.0.0", &withoutHostRoute, "the VPN server's address 192.0.2.10"},
        {"0.0.0.0", "0.0.0.0", &withoutHostRoute, nullptr},
        {"10.1.0.0", "255.255.0.0", &withoutHostRoute, nullptr},
        {"0.0.0.0", "0.0.0.0", &noRouteToServer, "the VPN server's address 192.0.2.10"},
        // A server on the link stays there unless a route as specific as the link's comes.
        {"192.0.0.0", "255.255.0.0", &serverOnLink, nullptr},
        {"0.0.0.0", "0.0.0.0", &serverOnLink, nullptr},
        {"192.0.2.0", "255.255.255.0", &serverOnLink, "the VPN server's address 192.0.2.10"},
        {"192.0.2.0", "255.255.255.128", &serverOnLink, "the VPN server's address 192.0.2.10"},
    };
    for (const Case& c : cases) {
        const std::string route = std::string(c.network) + "/" + c.mask;
        SCOPED_TRACE(route);
        start(*c.system, peer);
        // Pushed in two updates, as a server repeats its routes.
        for (int update = 0; update < 2; ++update) {
            list->beginUpdate();
            EXPECT_EQ(list->addRoute(ip(c.network), ip(c.mask), false, true), 0);
            list->endUpdate();
        }
        std::vector<std::string> expected = {kVpnNet};
        std::vector<std::string> expectedTable;
        if (!c.covers) {
            expected.push_back(route + " sys added");
            expectedTable.push_back(route + " via 10.8.0.1");
        }
        std::vector<std::string> got = listed();
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(systemRoutes(), expectedTable);
        std::vector<ErrorLine> refusals = mainLog.errors();
        if (c.covers) {
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_EQ(refusals[0].status, 105);
            EXPECT_EQ(refusals[0].text, "VPNClient[0007] - route " + route + " refused - it covers " + c.covers);
        } else {
            EXPECT_TRUE(refusals.empty());
        }
        // The machine's own routes are untouched.
        for (const SystemRoute& r : *c.system) {
            EXPECT_NE(std::find(ipHelper.routes().begin(), ipHelper.routes().end(), r), ipHelper.routes().end());
        }
        mainLog.clearErrors();
    }
}

TEST_F(RouteListTest, ARefusedRouteIsLoggedAgainOnlyInTheNextTunnel) {
    start({});
    for (int update = 0; update < 3; ++update) {
        list->beginUpdate();
        list->addRoute(ip("127.0.0.0"), ip("255.0.0.0"), false, true);
        list->addRoute(ip("224.0.0.0"), ip("240.0.0.0"), false, true);
        list->endUpdate();
    }
    EXPECT_EQ(mainLog.errors().size(), 2u);
    list->clear();
    list->beginUpdate();
    list->addRoute(ip("127.0.0.0"), ip("255.0.0.0"), false, true);
    list->endUpdate();
    EXPECT_EQ(mainLog.errors().size(), 3u);
    EXPECT_TRUE(systemRoutes().empty());
}

// A server pushing many refused routes: the first few are logged one by one,
// the rest summed up by kind in one line at the end of the update.
TEST_F(RouteListTest, ManyRefusedRoutesGiveOneSummaryLine) {
    const uint32_t peer = ip("192.0.2.10");
    start({}, peer);
    auto pushAll = [&](bool end) {
        list->beginUpdate();
        for (uint32_t i = 0; i < 250; ++i) list->addRoute(htonl(0x7F000000 | i << 8), ip("255.255.255.0"), false, true);
        for (uint32_t i = 0; i < 3; ++i) list->addRoute(htonl(0xE0000000 | i << 16), ip("255.255.0.0"), false, true);
        list->addRoute(ip("169.254.0.0"), ip("255.255.0.0"), false, true);
        list->addRoute(peer, ip("255.255.255.255"), false, true);
        list->addRoute(ip("10.1.0.0"), ip("255.255.0.0"), false, true);  // routed
        if (end) list->endUpdate();
    };
    pushAll(true);
    std::vector<ErrorLine> errors = mainLog.errors();
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].text,
              "VPNClient[0007] - route 127.0.0.0/255.255.255.0 refused - it covers loopback (127.0.0.0/8)");
    EXPECT_EQ(errors[2].text,
              "VPNClient[0007] - route 127.0.2.0/255.255.255.0 refused - it covers loopback (127.0.0.0/8)");
    EXPECT_EQ(errors[3].status, 105);
    EXPECT_EQ(errors[3].text,
              "VPNClient[0007] - 252 more routes refused (247 loopback, 3 multicast, 1 link-local, 1 VPN server); 255 "
              "refused in this tunnel");
    EXPECT_EQ(systemRoutes(), (std::vector<std::string>{"10.1.0.0/255.255.0.0 via 10.8.0.1"}));

    // The server repeats them: nothing new to say.
    pushAll(true);
    EXPECT_EQ(mainLog.errors().size(), 4u);

    // The next tunnel, whose update never ends: summed up when it closes.
    list->clear();
    mainLog.clearErrors();
    pushAll(false);
    EXPECT_EQ(mainLog.errors().size(), 3u);
    list->clear();
    errors = mainLog.errors();
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[3].text.find("VPNClient[0007] - 252 more routes refused ("), 0u) << errors[3].text;
    list->clear();
    EXPECT_EQ(mainLog.errors().size(), 4u);
}

TEST_F(RouteListTest, EntriesTakeRisingIds) {
    start({});
    list->beginUpdate();
    list->addRoute(ip("10.2.0.0"), ip("255.255.0.0"), false, true);
    list->addRoute(ip("10.1.0.0"), ip("255.255.0.0"), false, true);
    list->endUpdate();
    const std::vector<RtNetworkWithMask> entries = list->entries();
    ASSERT_EQ(entries.size(), 3u);
    // Listed in address order, numbered in the order heard.
    EXPECT_EQ(entries[0].network, ip("10.1.0.0"));
    EXPECT_EQ(entries[1].network, ip("10.2.0.0"));
    EXPECT_EQ(entries[2].network, ip("10.8.0.0"));
    EXPECT_GT(entries[0].id, entries[1].id);
    EXPECT_GT(entries[1].id, entries[2].id);
    EXPECT_GE(entries[2].id, 1u);
}

}  // namespace
}  // namespace vantrel::vpn
