// The tunnel end to end: the tunnel client over the driver-call layer, the
// packet core and a real TAP adapter in one network namespace, the test VPN
// server with its data channel and its own TAP device in another, the two
// joined by a veth pair. The server's public address sits one hop behind
// the client's router, so that the client adds a host route to it.
//
// The test's main thread moves into a fresh namespace of its own for each
// test (the client's); every thread it starts stays there. The server's
// namespace is a thread of its own. Both vanish with their threads, also
// when a test fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libvpn/callbacks.h"
#include "libvpn/client.h"
#include "libvpn/ssl_helper.h"
#include "libvpn/status_codes.h"
#include "libvpn/vvpn_calls.h"
#include "platform/ip_helper.h"
#include "platform/tap_device.h"
#include "platform/testing/commands.h"
#include "platform/testing/netns_fixture.h"
#include "utils/log_ration.h"
#include "utils/sockets.h"
#include "utils/testing/program_path.h"
#include "utils/testing/temp_folder.h"
#include "utils/unique_fd.h"
#include "vpn_server/tunnel_data_channel.h"
#include "vpncore/pxfcommon.h"
#include "vpncore/testing/core_log_recorder.h"

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;
using platform::testing::NetnsThread;
using platform::testing::uniqueName;

// Addresses of the two namespaces (network order where the layers take it).
constexpr char kServerVeth[] = "198.18.0.1";
constexpr char kClientVeth[] = "198.18.0.2";
constexpr char kServerPublic[] = "198.19.0.1";  // on the server's lo, one hop away
constexpr char kGateway[] = "10.99.0.1";        // the server's TAP: the VPN gateway
constexpr char kPushedHost[] = "10.200.0.1";    // on the server's lo, in the pushed network
constexpr uint16_t kPort = 4090;
constexpr uint16_t kConnectionNumber = 1;
constexpr auto kSlice = 50ms;  // the client's wait slice: disconnects within it

uint32_t ip(const char* text) { return inet_addr(text); }

// ---- programs in the calling thread's namespace -----------------------------------

using platform::testing::eventually;
using platform::testing::mustRun;
using platform::testing::Output;
using platform::testing::run;
using platform::testing::spawnWithOutput;

struct PingResult {
    int sent = 0, received = 0, duplicates = 0;
};

// `count` pings at 20 ms intervals. The answers are awaited for up to 3 s
// after the last one goes out: ping's own wait after the last request is
// twice the longest round trip, which a loaded machine's scheduling
// exceeds, and a late answer would count as lost. With a deadline ping
// keeps sending past `count` until `count` answers came, and the answers to
// the extra requests that arrive with them are counted too: `received` is
// capped at `count` (all answered), duplicates stay apart.
PingResult ping(const char* address, int count) {
    const int deadline = count / 50 + 4;
    const Output out =
        run({"ping", "-q", "-n", "-c", std::to_string(count), "-i", "0.02", "-w", std::to_string(deadline), address});
    PingResult r;
    std::smatch m;
    if (std::regex_search(out.text, m, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) {
        r.sent = std::stoi(m[1]);
        r.received = std::min(std::stoi(m[2]), count);
    }
    if (std::regex_search(out.text, m, std::regex(R"(\+(\d+) duplicates)"))) r.duplicates = std::stoi(m[1]);
    return r;
}

// ---- what the tunnel reports --------------------------------------------------------

// The client service's side of the callback table: statuses, and the
// server certificate accepted when it is the test server's.
class TunnelEvents {
public:
    TunnelEvents() {
        vpn::LibVpnCallbacks& table = vpn::libVpnCallbacks();
        table.setStatus(&TunnelEvents::onStatus, this);
        table.setCertificateCheck(&TunnelEvents::onCertificate, this);
        table.setLocalInfo(&TunnelEvents::onLocalInfo);
    }
    ~TunnelEvents() {
        vpn::LibVpnCallbacks& table = vpn::libVpnCallbacks();
        table.setStatus(nullptr, nullptr);
        table.setCertificateCheck(nullptr, nullptr);
        table.setLocalInfo(nullptr);
    }
    TunnelEvents(const TunnelEvents&) = delete;
    TunnelEvents& operator=(const TunnelEvents&) = delete;

    std::string expectedFingerprint;  // set before connecting

    std::vector<int> statuses() const {
        std::lock_guard lock(mu_);
        return statuses_;
    }
    bool waitStatus(int status, std::chrono::milliseconds timeout = 20s) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout,
                            [&] { return std::find(statuses_.begin(), statuses_.end(), status) != statuses_.end(); });
    }
    void clear() {
        std::lock_guard lock(mu_);
        statuses_.clear();
    }
    std::string text() const {
        std::string t;
        for (int s : statuses()) t += std::to_string(s) + " ";
        return t;
    }

private:
    static void onStatus(void* self, void*, int status) {
        auto* e = static_cast<TunnelEvents*>(self);
        {
            std::lock_guard lock(e->mu_);
            e->statuses_.push_back(status);
        }
        e->cv_.notify_all();
    }
    static int onCertificate(void* self, void*, X509* certificate) {
        std::string fingerprint;
        vpn::getCertificateFingerprint(certificate, fingerprint);
        return fingerprint == static_cast<TunnelEvents*>(self)->expectedFingerprint ? 1 : 0;
    }
    static void onLocalInfo(uint8_t* major, uint8_t* minor, uint8_t* revision, uint16_t* build) {
        *major = 6;
        *minor = 6;
        *revision = 0;
        *build = 5729;
    }

    mutable std::mutex mu_;  // guards statuses_
    mutable std::condition_variable cv_;
    std::vector<int> statuses_;
};

// What the tunnel may change on the client and must put back.
struct ClientState {
    std::vector<platform::AdapterAddress> adapterAddresses;
    std::vector<platform::SystemRoute> routes;
    std::optional<bool> carrier;
    uint32_t mtu = 0;
};

// A counter of the Ip line of /proc/net/snmp in the calling thread's
// namespace (FragCreates: datagrams this host cut into fragments).
uint64_t ipCounter(const std::string& name) {
    FILE* f = std::fopen("/proc/thread-self/net/snmp", "r");
    if (!f) return ~0ull;
    char names[4096], values[4096];
    uint64_t found = ~0ull;
    while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
        if (std::strncmp(names, "Ip:", 3) != 0) continue;
        std::istringstream n(names + 3), v(values + 3);
        std::string key;
        uint64_t value = 0;
        while (n >> key && v >> value) {
            if (key == name) found = value;
        }
    }
    std::fclose(f);
    return found;
}

// Whether `routes` hold destination/prefix through `nextHop` (0: on the
// link) on `ifIndex` (0: any interface).
bool hasRoute(const std::vector<platform::SystemRoute>& routes, const char* destination, int prefix, uint32_t nextHop,
              uint32_t ifIndex = 0) {
    return std::any_of(routes.begin(), routes.end(), [&](const platform::SystemRoute& r) {
        return r.destination == ip(destination) && r.mask == platform::maskFromPrefix(prefix) && r.nextHop == nextHop &&
               (ifIndex == 0 || r.ifIndex == ifIndex);
    });
}

// ---- the fixture ---------------------------------------------------------------------

class TunnelEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { utils::socketsStartup(); }

    void SetUp() override {
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
        for (const char* path :
             {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
            utils::UniqueFd f(open(path, O_WRONLY | O_CLOEXEC));
            if (f) (void)!::write(f.get(), "1", 1);
        }
        server_ = std::make_unique<NetnsThread>();
        if (!server_->error().empty()) GTEST_SKIP() << "no network namespace: " << server_->error();
        if (run({"ip", "-V"}).status != 0) GTEST_SKIP() << "iproute2 missing (scripts/install-deps)";

        pid_t serverTid = 0;
        server_->run([&] { serverTid = gettid(); });
        clientVeth_ = uniqueName("vc");
        serverVeth_ = uniqueName("vs");
        mustRun({"ip", "link", "set", "lo", "up"});
        mustRun({"ip", "link", "add", clientVeth_, "type", "veth", "peer", "name", serverVeth_, "netns",
                 std::to_string(serverTid)});
        mustRun({"ip", "addr", "add", std::string(kClientVeth) + "/30", "dev", clientVeth_});
        mustRun({"ip", "link", "set", clientVeth_, "up"});
        mustRun({"ip", "route", "add", "default", "via", kServerVeth});
        server_->run([&] {
            mustRun({"ip", "addr", "add", std::string(kServerVeth) + "/30", "dev", serverVeth_});
            mustRun({"ip", "link", "set", serverVeth_, "up"});
            mustRun({"ip", "addr", "add", std::string(kServerPublic) + "/32", "dev", "lo"});
            mustRun({"ip", "addr", "add", std::string(kPushedHost) + "/32", "dev", "lo"});
        });

        adapterName_ = uniqueName("vt");
        std::string why;
        adapter_ = platform::testing::createTap(adapterName_, platform::kAdapterDescription, &why);
        ASSERT_NE(adapter_, 0u) << why;

        pxfcommon::setLogCallback(coreLines_);
        // The run folder of this test's programs, where the adapter's ownership lock lives.
        vpn::setAdapterLockFolder(runFolder());
        int driverStatus = -1;
        ASSERT_EQ(vpn::initApi(&driverStatus), 0) << "driver status " << driverStatus;
        apiUp_ = true;
        vpn::SslHelperClient::instance().initialize("");
        int error = -1;
        vpn::ClientSettings settings;
        settings.waitSlice = kSlice;
        client_ = vpn::createClient(error, "", settings);
        ASSERT_TRUE(client_) << error;
        before_ = clientState();
    }

    void TearDown() override {
        if (client_) client_->disconnect();
        client_.reset();
        if (apiUp_) vpn::closeApi();
        vpn::setAdapterLockFolder({});
        if (server_) server_->run([&] { tunnelServer_.reset(); });
        pxfcommon::setLogCallback(nullptr);
        if (!adapterName_.empty()) platform::testing::removeTap(adapterName_);
        server_.reset();
    }

    // The test server in its namespace, pushing 10.200.0.0/16, in place of
    // the one before; the statuses start afresh.
    void startServer(vpn_server::ServerOptions options = {}, vpn_server::DataChannelOptions data = {}) {
        if (tunnelServer_) server_->run([&] { tunnelServer_.reset(); });
        events_.clear();
        options.listenAddress = ntohl(ip(kServerPublic));
        options.listenPort = kPort;
        if (!options.routes)
            options.routes = vpn::RoutesMessage{vpn::kRoutesBegin | vpn::kRoutesEnd, {{0x0AC80000, 0xFFFF0000}}};
        data.tapName = uniqueName("vts");
        std::string error;
        server_->run([&] {
            tunnelServer_ = std::make_unique<vpn_server::TunnelServer>(options, data);
            error = tunnelServer_->start();
        });
        ASSERT_EQ(error, "");
        vpn::getCertificateFingerprint(control().certificate(), events_.expectedFingerprint);
    }

    int connect(const char* password = "vpnpass") {
        return client_->connect(kServerPublic, htons(kPort), "vpnuser", password, kConnectionNumber, nullptr);
    }

    // Connected, with the pushed route in place.
    void connectUp() {
        ASSERT_EQ(connect(), 0);
        ASSERT_TRUE(events_.waitStatus(vpn::VPNERR_CONNECTED)) << "statuses: " << events_.text();
        ASSERT_TRUE(eventually([&] {
            return hasRoute(clientState().routes, "10.200.0.0", 16, ip(kGateway), adapter_);
        })) << "the pushed route never arrived";
    }

    ClientState clientState() const {
        ClientState s;
        std::vector<platform::AdapterAddress> all;
        platform::readAdapterAddresses(all);
        for (const platform::AdapterAddress& a : all) {
            if (a.ifIndex == adapter_) s.adapterAddresses.push_back(a);
        }
        platform::readSystemRoutes(s.routes);
        s.carrier = platform::testing::linkCarrier(adapter_);
        platform::getLinkMtu(adapter_, s.mtu);
        return s;
    }

    // The tunnel ended and everything it changed on the client is as before.
    void expectRestored() {
        ASSERT_TRUE(eventually([&] { return !client_->isRunning(); })) << "statuses: " << events_.text();
        const ClientState after = clientState();
        EXPECT_EQ(after.adapterAddresses, before_.adapterAddresses);
        EXPECT_EQ(after.routes, before_.routes);
        EXPECT_EQ(after.carrier, before_.carrier);
        EXPECT_EQ(after.mtu, before_.mtu) << "the adapter's MTU from before the tunnel";
        EXPECT_FALSE(hasRoute(after.routes, kServerPublic, 32, ip(kServerVeth)))
            << "host route to the server left behind";
    }

    // The neighbour entry of `address` on the adapter: its MAC text, or empty.
    std::string neighbour(const char* address) const {
        const Output out = run({"ip", "-4", "neigh", "show", "dev", adapterName_, "to", address});
        std::smatch m;
        if (std::regex_search(out.text, m, std::regex(R"(lladdr ([0-9a-f:]{17}))"))) return m[1];
        return {};
    }

    std::string runFolder() const { return root_.path() + "/run/vantrel"; }

    vpn_server::VpnTestServer& control() { return tunnelServer_->control(); }
    vpn_server::TunnelDataChannel& data() { return tunnelServer_->data(); }

    utils::testing::TempFolder root_;  // the programs' test root
    std::unique_ptr<NetnsThread> server_;
    std::string clientVeth_, serverVeth_, adapterName_;
    uint32_t adapter_ = 0;
    bool apiUp_ = false;
    std::shared_ptr<vpncore::testing::CoreLogRecorder> coreLines_ =
        std::make_shared<vpncore::testing::CoreLogRecorder>();
    TunnelEvents events_;
    std::unique_ptr<vpn::Client> client_;
    std::unique_ptr<vpn_server::TunnelServer> tunnelServer_;  // made and destroyed in the server's namespace
    ClientState before_;
};

TEST_F(TunnelEndToEnd, UpPingAndDisconnectPutsEverythingBack) {
    startServer();
    connectUp();

    const ClientState up = clientState();
    ASSERT_EQ(up.adapterAddresses.size(), 1u);
    EXPECT_EQ(up.adapterAddresses[0].address, ip("10.99.0.2"));
    EXPECT_EQ(up.adapterAddresses[0].mask, platform::maskFromPrefix(24));
    EXPECT_EQ(up.carrier, std::optional<bool>(true));
    EXPECT_TRUE(hasRoute(up.routes, "10.99.0.0", 24, 0, adapter_));
    EXPECT_TRUE(hasRoute(up.routes, kServerPublic, 32, ip(kServerVeth))) << "no host route to the server";
    // A full frame fits one datagram on the 1500-byte veth toward the server.
    EXPECT_EQ(before_.mtu, 1500u);
    EXPECT_EQ(up.mtu, 1440u);

    // Answered by the server's kernel: at its TAP and on a host in the pushed network.
    const PingResult gateway = ping(kGateway, 5);
    EXPECT_EQ(gateway.received, 5);
    EXPECT_EQ(ping(kPushedHost, 5).received, 5);
    // The gateway's MAC as the packet core answers it: the connection's, 44:45:53:53 and the client id.
    EXPECT_EQ(neighbour(kGateway), "44:45:53:53:01:00");
    EXPECT_EQ(data().stats().droppedFromClients, 0u);

    client_->disconnect();
    EXPECT_EQ(events_.statuses().back(), vpn::VPNERR_ABORTED);
    expectRestored();
    EXPECT_EQ(neighbour(kGateway), "");
}

TEST_F(TunnelEndToEnd, PushedRoutesIntoTheMachinesOwnRangesAreRefused) {
    // Host order, as the server writes them; the allowed one last, so that
    // when it is routed the others have been dealt with.
    vpn_server::ServerOptions options;
    options.routes = vpn::RoutesMessage{vpn::kRoutesBegin | vpn::kRoutesEnd,
                                        {{0x7F000000, 0xFF000000},    // loopback
                                         {0xA9FE0000, 0xFFFF0000},    // link-local
                                         {0xE0000000, 0xF0000000},    // multicast
                                         {0xC6130001, 0xFFFFFFFF},    // the server itself
                                         {0x0AC80000, 0xFFFF0000}}};  // 10.200.0.0/16
    startServer(options);
    connectUp();
    std::vector<platform::SystemRoute> throughTunnel;
    for (const platform::SystemRoute& r : clientState().routes) {
        if (r.ifIndex == adapter_ && r.nextHop != 0) throughTunnel.push_back(r);
    }
    ASSERT_EQ(throughTunnel.size(), 1u);
    EXPECT_EQ(throughTunnel[0].destination, ip("10.200.0.0"));
    EXPECT_TRUE(hasRoute(clientState().routes, kServerPublic, 32, ip(kServerVeth))) << "the host route to the server";
    EXPECT_EQ(ping(kPushedHost, 3).received, 3);
    EXPECT_EQ(ping("127.0.0.1", 1).received, 1);
}

TEST_F(TunnelEndToEnd, TcpBothWaysThroughTheTunnel) {
    startServer();
    connectUp();

    // A TCP peer on the server's end of the tunnel: reads everything, then
    // sends back as much as it read, each byte complemented.
    utils::UniqueFd listener;
    server_->run([&] {
        listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip(kGateway);
        a.sin_port = htons(5001);
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener.get(), 1), 0);
    });
    std::jthread peer([&] {
        utils::UniqueFd c(accept(listener.get(), nullptr, nullptr));
        std::string got;
        char buffer[65536];
        for (ssize_t n; (n = read(c.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, n);
        for (char& ch : got) ch = static_cast<char>(~ch);
        for (std::size_t at = 0; at < got.size();) {
            const ssize_t n = write(c.get(), got.data() + at, got.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
    });

    const uint64_t clientFragments = ipCounter("FragCreates");
    uint64_t serverFragments = 0;
    server_->run([&] { serverFragments = ipCounter("FragCreates"); });
    ASSERT_NE(clientFragments, ~0ull);

    constexpr std::size_t kBytes = 2 << 20;
    std::string sent(kBytes, '\0');
    for (std::size_t i = 0; i < kBytes; ++i) sent[i] = static_cast<char>(i * 131 + (i >> 9));
    utils::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval timeout{10, 0};
    setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip(kGateway);
    to.sin_port = htons(5001);
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    for (std::size_t at = 0; at < sent.size();) {
        const ssize_t n = write(s.get(), sent.data() + at, sent.size() - at);
        ASSERT_GT(n, 0) << std::strerror(errno);
        at += static_cast<std::size_t>(n);
    }
    shutdown(s.get(), SHUT_WR);
    std::string back;
    char buffer[65536];
    for (ssize_t n; (n = read(s.get(), buffer, sizeof buffer)) > 0;) back.append(buffer, n);
    ASSERT_EQ(back.size(), kBytes);
    for (char& ch : back) ch = static_cast<char>(~ch);
    EXPECT_TRUE(back == sent);
    EXPECT_EQ(data().stats().droppedFromClients, 0u);
    // Full-size segments both ways, and not one datagram cut in two.
    EXPECT_EQ(ipCounter("FragCreates"), clientFragments);
    server_->run([&] { EXPECT_EQ(ipCounter("FragCreates"), serverFragments); });
}

TEST_F(TunnelEndToEnd, TrafficSurvivesKeyChanges) {
    vpn_server::ServerOptions options;
    options.keyPeriod = 2;  // a key change every second
    startServer(options);
    connectUp();
    const uint8_t firstSlot = client_->cipherSlot();
    const int changesBefore = control().facts(0)->keyChanges;

    // Pings over 2.4 seconds: two key changes or more happen under them.
    const PingResult r = ping(kGateway, 120);
    EXPECT_EQ(r.received, 120);
    const int changes = control().facts(0)->keyChanges;
    EXPECT_GE(changes - changesBefore, 2);
    EXPECT_EQ(client_->cipherSlot(), (firstSlot + changes) % 2);
    EXPECT_EQ(data().stats().droppedFromClients, 0u);
    EXPECT_EQ(coreLines_->count("checksum"), 0);
    EXPECT_EQ(coreLines_->count("dropping duplicate"), 0);
    // And the data still flows under the newest key.
    EXPECT_EQ(ping(kGateway, 3).received, 3);
}

// The tunnel is a user's (his connect started it): the lines about what
// his server sends count for him, as a whole, as the tunnel's own do.
TEST_F(TunnelEndToEnd, ReplayedAndCorruptedPacketsAreDropped) {
    constexpr int64_t kUser = 4321;
    vpn_server::DataChannelOptions data;
    data.replayEvery = 1;   // every packet to the client twice
    data.corruptEvery = 2;  // every second one after a corrupted copy
    startServer({}, data);
    {
        const utils::LogCallerScope user(kUser, true);
        connectUp();
    }

    // A loaded machine may lose an answer to its time-out; what counts is
    // that answers come through and none twice.
    const PingResult r = ping(kGateway, 10);
    EXPECT_GT(r.received, 0);
    EXPECT_EQ(r.duplicates, 0);
    // The server counts a copy after it went out, so the last ones may be
    // counted only after the ping has its answer: read the figures again
    // until they settle. Each copy is dropped by the packet core, for the
    // reason it was made, and none reaches the adapter; the lines of each
    // reason are rationed to 10 from one server in 10 s.
    auto logged = [](int lines, uint64_t copies) {
        return copies <= 10 ? lines == static_cast<int>(copies) : lines >= 10 && lines <= static_cast<int>(copies);
    };
    vpn_server::DataChannelStats sent;
    EXPECT_TRUE(eventually([&] {
        sent = this->data().stats();
        return sent.replaysSent >= static_cast<uint64_t>(r.received) && sent.corruptSent > 0 &&
               logged(coreLines_->count("dropping duplicate packet"), sent.replaysSent) &&
               logged(coreLines_->count("is incorrect, should be"), sent.corruptSent);
    })) << "replays "
        << sent.replaysSent << ", corrupted " << sent.corruptSent << ", duplicates "
        << coreLines_->count("dropping duplicate packet") << ", checksums "
        << coreLines_->count("is incorrect, should be");
    for (const vpncore::testing::CoreLogLine& line : coreLines_->lines()) {
        if (line.text.find("dropping duplicate packet") == std::string::npos &&
            line.text.find("VPN replay attack protection") == std::string::npos &&
            line.text.find("is incorrect, should be") == std::string::npos) {
            continue;
        }
        EXPECT_EQ(line.caller, std::optional<int64_t>(kUser)) << line.text;
        EXPECT_TRUE(line.asAWhole) << line.text;
    }
}

TEST_F(TunnelEndToEnd, ServerClosingEndsTheTunnelWith142) {
    startServer();
    connectUp();

    ASSERT_TRUE(control().closeSession(0));
    ASSERT_TRUE(events_.waitStatus(vpn::VPNERR_CLOSED_BY_PEER)) << "statuses: " << events_.text();
    expectRestored();
    const std::vector<int> statuses = events_.statuses();
    EXPECT_EQ(statuses.front(), vpn::VPNERR_CONNECTED);
    EXPECT_TRUE(
        std::all_of(statuses.begin() + 1, statuses.end(), [](int s) { return s == vpn::VPNERR_CLOSED_BY_PEER; }));
}

TEST_F(TunnelEndToEnd, DeletedAdapterEndsTheTunnelAtOnceAndCleansUp) {
    startServer();
    connectUp();
    events_.clear();

    // The status check is 60 s away: only the adapter's removal itself can
    // end the tunnel within seconds. The end names the adapter's loss (104,
    // what every reconnect without it reports), not a closed connection.
    const auto deleted = std::chrono::steady_clock::now();
    mustRun({"ip", "link", "del", adapterName_});
    ASSERT_TRUE(events_.waitStatus(vpn::VPNERR_REGISTER_CONNECTION, 10s)) << "statuses: " << events_.text();
    EXPECT_LT(std::chrono::steady_clock::now() - deleted, 5s);
    EXPECT_EQ(events_.statuses(), std::vector<int>{vpn::VPNERR_REGISTER_CONNECTION});
    ASSERT_TRUE(eventually([&] { return !client_->isRunning(); }));
    EXPECT_TRUE(coreLines_->contains("VPN adapter is gone"));
    EXPECT_TRUE(coreLines_->contains("Unable to get status for connection to 198.19.0.1"));

    // The clean-up ran: the host route to the server went with the rest.
    std::vector<platform::SystemRoute> routes;
    platform::readSystemRoutes(routes);
    EXPECT_EQ(routes, before_.routes);
    EXPECT_FALSE(hasRoute(routes, kServerPublic, 32, ip(kServerVeth))) << "host route to the server left behind";
}

TEST_F(TunnelEndToEnd, SetUpFailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        const char* password;
        std::optional<uint8_t> refuseRegistration;
        int status;
    };
    const Case cases[] = {
        {"wrong password", "wrong", std::nullopt, vpn::VPNERR_AUTHENTICATION},
        {"registration refused", "vpnpass", vpn::kErrDuplicateConnection, vpn::VPNERR_DUPLICATE_CONNECTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vpn_server::DataChannelOptions data;
        data.refuseRegistration = c.refuseRegistration;
        startServer({}, data);
        ASSERT_EQ(connect(c.password), 0);
        ASSERT_TRUE(events_.waitStatus(c.status)) << "statuses: " << events_.text();
        expectRestored();
        const std::vector<int> statuses = events_.statuses();
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), vpn::VPNERR_CONNECTED), 0);
    }
    EXPECT_EQ(data().stats().registrations, 1u);
}

TEST_F(TunnelEndToEnd, OlderProtocolVersionsCarryData) {
    // 1: no packet ids or checksums; 2: with them, but the basic IP configuration.
    for (const uint8_t version : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(version));
        vpn_server::ServerOptions options;
        options.version = version;
        startServer(options);
        connectUp();
        EXPECT_EQ(ping(kGateway, 3).received, 3);
        EXPECT_EQ(data().stats().droppedFromClients, 0u);
        client_->disconnect();
        expectRestored();
    }
}

// The tunnel client program, started in the calling thread's namespace;
// what it prints is collected as it comes.
class ClientProgram {
public:
    explicit ClientProgram(const std::vector<std::string>& argv) : pid_(spawnWithOutput(argv, readEnd_)) {
        if (pid_ == 0) return;
        reader_ = std::jthread([this] {
            char buffer[4096];
            for (ssize_t n; (n = read(readEnd_.get(), buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(mu_);
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~ClientProgram() {
        if (pid_ > 0) stop(SIGKILL);
    }
    ClientProgram(const ClientProgram&) = delete;
    ClientProgram& operator=(const ClientProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string text() const {
        std::lock_guard lock(mu_);
        return text_;
    }
    bool waitFor(std::string_view line, std::chrono::milliseconds timeout = 30s) const {
        return eventually([&] { return text().find(line) != std::string::npos; }, timeout);
    }
    // Sends `signal` and waits for the end; the exit status, or -1 when killed.
    int stop(int signal) {
        kill(pid_, signal);
        return waitEnd();
    }
    // The exit status once the program ended by itself within `timeout`;
    // else it is killed and the answer is -1.
    int exitStatus(std::chrono::milliseconds timeout = 30s) {
        if (!eventually([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout)) return stop(SIGKILL);
        pid_ = 0;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    int waitEnd() {
        waitpid(pid_, &status_, 0);
        pid_ = 0;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    utils::UniqueFd readEnd_;  // before pid_: the spawn fills it
    pid_t pid_ = 0;
    int status_ = 0;
    mutable std::mutex mu_;  // guards text_
    std::string text_;
    std::jthread reader_;
};

TEST_F(TunnelEndToEnd, OneProgramHoldsTheAdapterAndAKilledOneLeavesNothingThatStopsTheNext) {
    startServer();
    // The program opens the adapter itself; this process lets it go. The
    // adapter is made as the adapter script makes it, with several queues:
    // the kernel lets any number of programs attach to it.
    client_.reset();
    vpn::closeApi();
    apiUp_ = false;
    ASSERT_TRUE(platform::testing::removeTap(adapterName_));
    std::string why;
    adapter_ = platform::testing::createTap(adapterName_, platform::kAdapterDescription, &why, 1500, true);
    ASSERT_NE(adapter_, 0u) << why;
    // The pushed host is reachable through the tunnel only.
    mustRun({"ip", "route", "del", "default"});
    mustRun({"ip", "route", "add", "198.19.0.0/16", "via", kServerVeth});
    before_ = clientState();
    ASSERT_EQ(ping(kPushedHost, 1).received, 0);

    char folder[] = "/tmp/vantrel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string passwordFile = std::string(folder) + "/password";
    {
        utils::UniqueFd f(open(passwordFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(f);
        ASSERT_EQ(::write(f.get(), "vpnpass\n", 8), 8);
    }
    const std::vector<std::string> argv = {"env",
                                           "VANTREL_ROOT=" + root_.path(),
                                           utils::testing::fromThisProgram(VANTREL_TUNNEL_CLIENT),
                                           "--server",
                                           std::string(kServerPublic) + ":4090",
                                           "--user",
                                           "vpnuser",
                                           "--password-file",
                                           passwordFile,
                                           "--fingerprint",
                                           events_.expectedFingerprint};
    const std::string upLine = "route + 10.200.0.0/16";
    {
        ClientProgram first(argv);
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(first.waitFor(upLine)) << first.text();
        ASSERT_EQ(ping(kPushedHost, 3).received, 3);
        const ClientState up = clientState();

        // Another program, under this test root or another, and this
        // process are refused and touch nothing.
        utils::testing::TempFolder otherRoot;
        std::vector<std::string> elsewhere = argv;
        elsewhere[1] = "VANTREL_ROOT=" + otherRoot.path();
        const std::string byPid =
            "The VPN adapter is in use by another program (process " + std::to_string(first.pid());
        for (const auto& [args, message] :
             {std::pair{argv, byPid},
              std::pair{elsewhere, std::string("The VPN adapter is in use by another program\n")}}) {
            ClientProgram other(args);
            EXPECT_EQ(other.exitStatus(), 1) << other.text();
            EXPECT_NE(other.text().find(message), std::string::npos) << other.text();
        }
        int driverStatus = -1;
        EXPECT_EQ(vpn::initApi(&driverStatus), vpn::kVVpnInitFailed);
        EXPECT_EQ(driverStatus, vpn::VVPN_STATUS_API_ALREADY_OPENED);
        const ClientState after = clientState();
        EXPECT_EQ(after.adapterAddresses, up.adapterAddresses);
        EXPECT_EQ(after.routes, up.routes);
        EXPECT_EQ(after.carrier, std::optional<bool>(true));
        EXPECT_EQ(after.mtu, up.mtu);
        EXPECT_EQ(ping(kPushedHost, 3).received, 3) << "the first tunnel carries on";
        EXPECT_EQ(first.text().find("status 142"), std::string::npos) << first.text();

        EXPECT_EQ(first.stop(SIGKILL), -1);
    }
    // What the killed run left: its address, its routes, the host route.
    const ClientState left = clientState();
    EXPECT_FALSE(left.adapterAddresses.empty());
    EXPECT_TRUE(hasRoute(left.routes, "10.200.0.0", 16, ip(kGateway), adapter_));
    EXPECT_TRUE(hasRoute(left.routes, kServerPublic, 32, ip(kServerVeth)));

    ClientProgram second(argv);
    ASSERT_TRUE(second.waitFor(upLine)) << second.text();
    EXPECT_EQ(second.text().find("already exists in system routing table"), std::string::npos);
    EXPECT_EQ(ping(kPushedHost, 5).received, 5) << second.text();

    // A hang-up ends it as cleanly as a stop.
    EXPECT_EQ(second.stop(SIGHUP), 0) << second.text();
    EXPECT_NE(second.text().find("disconnected"), std::string::npos) << second.text();
    const ClientState after = clientState();
    EXPECT_EQ(after.adapterAddresses, before_.adapterAddresses);
    EXPECT_EQ(after.routes, before_.routes);
    std::remove(passwordFile.c_str());
    rmdir(folder);
}

}  // namespace
}  // namespace vantrel::e2e
