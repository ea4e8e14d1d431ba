// What a local user without rights, and a user's own VPN server, can make
// the real tvxsvc write into its logs: the program runs in application mode
// under a test root in the client's network namespace; the user is a child
// process that really runs as another uid and speaks over the control port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cellbase/server.h"
#include "cellbase/testing/rpc_test_client.h"
#include "platform/ip_helper.h"
#include "platform/testing/commands.h"
#include "tunnel_network.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/ones_sum.h"
#include "utils/testing/program_copy.h"
#include "utils/testing/program_path.h"
#include "utils/testing/udp_as.h"
#include "utils/unique_fd.h"
#include "vpncmgr/vpn_status.h"

// A namespace of its own: the folder compiles in one unity batch.
namespace vantrel::tvxsvc::e2e::local_user {
namespace {

using cellbase::testing::connectAs;
using cellbase::testing::RpcTestClient;
using cellbase::testing::sessionAs;
using SteadyClock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// How many times a line holding `what` was logged: the log folds a line
// repeated at once by the same thread into the line and "Last message
// repeated N times" (N counting the first) right after it.
std::size_t countLogged(const std::string& log, const std::string& what) {
    static const std::string kRepeated = "Last message repeated ";
    std::istringstream in(log);
    std::string line;
    std::size_t n = 0;
    bool after = false;  // the line before held `what`
    while (std::getline(in, line)) {
        const std::size_t at = line.find(kRepeated);
        if (after && at != std::string::npos) {
            n += std::stoull(line.substr(at + kRepeated.size())) - 1;
            after = false;
            continue;
        }
        after = line.find(what) != std::string::npos;
        if (after) ++n;
    }
    return n;
}

// The service on its own clock (no time scale: the log rations' windows are
// real seconds) unless `timeScale` is given, its output collected.
class Service : public platform::testing::ProgramWithOutput {
public:
    Service(const std::string& root, uint16_t port, int timeScale = 1)
        : ProgramWithOutput({"env", "VANTREL_ROOT=" + root, "VANTREL_CONTROL_PORT=" + std::to_string(port),
                             "VANTREL_TIME_SCALE=" + std::to_string(timeScale),
                             utils::testing::fromThisProgram(TVXSVC_PROGRAM)}) {}
};

// Starts a child running as `uid` that runs `queries` `rounds` times over
// one session, once `go` (a pipe's read end) reads end of file; -1 when it
// cannot. `keep` is the write end, which the child closes.
pid_t startQueriesAs(uid_t uid, uint16_t port, const std::vector<std::string>& queries, int rounds, int go = -1,
                     int keep = -1) {
    const pid_t child = fork();
    if (child != 0) return child;
    if (keep >= 0) close(keep);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(10);
    char byte;
    while (go >= 0 && read(go, &byte, 1) != 0) {}
    RpcTestClient c;
    if (!c.connect(port) || !c.login("sessionId=" + std::to_string(uid), "")) _exit(11);
    for (int i = 0; i < rounds; ++i) {
        for (const std::string& q : queries) {
            const auto reply = c.query(q);
            if (!reply || reply->header.status != 0) _exit(12);
        }
    }
    _exit(0);
}

// The child's exit status: 0 when every query was answered.
int waitForChild(pid_t child) {
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int queriesAs(uid_t uid, uint16_t port, const std::vector<std::string>& queries, int rounds) {
    return waitForChild(startQueriesAs(uid, port, queries, rounds));
}

// Children made while this process has no busy thread (a copy of a lock
// that the test server's TLS or the tunnel held at the fork would never be
// let go), each as its own uid, that start their queries at go().
class Flood {
public:
    Flood(uid_t firstUid, uid_t uids, uint16_t port, const std::vector<std::string>& queries, int rounds) {
        if (pipe2(pipe_, O_CLOEXEC) != 0) return;
        for (uid_t uid = firstUid; uid < firstUid + uids; ++uid) {
            children_.push_back(startQueriesAs(uid, port, queries, rounds, pipe_[0], pipe_[1]));
        }
        close(pipe_[0]);
    }
    ~Flood() { finish(); }
    void go() {
        if (pipe_[1] >= 0) close(pipe_[1]);
        pipe_[1] = -1;
    }
    // The children's exit statuses.
    std::vector<int> finish() {
        go();
        std::vector<int> statuses;
        for (const pid_t child : children_) statuses.push_back(waitForChild(child));
        children_.clear();
        return statuses;
    }

private:
    int pipe_[2] = {-1, -1};
    std::vector<pid_t> children_;
};

// The sum of N over the lines "N line(s) like "<site>" were held back (uid <uid>)."
uint64_t heldBack(const std::string& log, const std::string& site, uid_t uid) {
    const std::string tail = " line(s) like \"" + site + "\" were held back (uid " + std::to_string(uid) + ").";
    uint64_t sum = 0;
    for (std::size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + tail.size())) {
        std::size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(log[start - 1]))) --start;
        sum += std::stoull(log.substr(start, at - start));
    }
    return sum;
}

// How many routes 10.1.<i>.0/24 the system's table holds.
std::size_t pushedRoutesInPlace() {
    std::vector<platform::SystemRoute> routes;
    if (platform::readSystemRoutes(routes) != 0) return 0;
    return static_cast<std::size_t>(std::count_if(routes.begin(), routes.end(), [](const platform::SystemRoute& r) {
        return (ntohl(r.destination) & 0xFFFF0000) == 0x0A010000 && r.mask == htonl(0xFFFFFF00);
    }));
}

uint16_t randomPort() {
    // Below the kernel's ephemeral ports (32768 on), so that no connection
    // another test opens meanwhile holds it for a moment as its own end.
    std::random_device rd;
    return static_cast<uint16_t>(20000 + rd() % 12000);
}

class LocalUser : public TunnelNetwork {
protected:
    std::string debugLog() const { return root_.path() + "/var/log/vantrel/debug.log"; }
    std::string errorLog() const { return root_.path() + "/var/log/vantrel/error.log"; }
    // Whether error.log comes to hold each text as many times as paired
    // with it, within 30 s.
    bool errorLogCounts(const std::vector<std::pair<std::string, std::size_t>>& expected) const {
        const auto end = SteadyClock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::string log = readAll(errorLog());
            if (std::all_of(expected.begin(), expected.end(),
                            [&](const auto& e) { return count(log, e.first) == e.second; })) {
                return true;
            }
            if (SteadyClock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The state of the connection c's login sees, or -1.
    static int64_t stateOf(RpcTestClient& c) {
        auto s = c.query("select getStatus()");
        return s && s->result && s->result->rows.size() == 10 ? s->result->rows[2].cells[0].number : -1;
    }
    // Asks for a tunnel to the test server; its vpnId, or -1.
    static int64_t connectToServer(RpcTestClient& c) {
        auto r = c.query(std::string("select connect('") + kServerPublic + "', '" + std::to_string(kPort) +
                         "', 'vpnuser', 'vpnpass', '0')");
        if (!r || !r->result || r->result->rows.empty() || r->result->rows[0].cells.at(0).number != 0) return -1;
        return r->result->rows[0].cells.at(1).number;
    }
    // Answers the certificate question of tunnel vpnId; whether it is up
    // within 30 s.
    bool acceptedAndConnected(RpcTestClient& c, int64_t vpnId) const {
        if (!eventually([&] { return stateOf(c) == kVpnCheckingCertificate; }, 30s)) return false;
        c.query("select acceptCertificate('" + std::to_string(vpnId) + "', '1')");
        return eventually([&] { return stateOf(c) == kVpnConnected; }, 30s);
    }
    // Deletes the adapter under the test server's tunnel once its
    // `routes` pushed routes are in place: the tunnel ends with its own
    // line (104), and no route that went with the adapter is an error.
    void deleteAdapterUnderTunnel(std::size_t routes) {
        ASSERT_TRUE(eventually([&] { return pushedRoutesInPlace() == routes; }, 30s)) << pushedRoutesInPlace();
        mustRun({"ip", "link", "del", adapterName_});
        const std::string end =
            "libVPN: Unable to register VPN connection(104) - User: vpnuser, Server " + std::string(kServerPublic);
        ASSERT_TRUE(eventually([&] { return readAll(errorLog()).find(end) != std::string::npos; }, 30s))
            << readAll(errorLog());
        const std::string errors = readAll(errorLog());
        EXPECT_EQ(count(errors, "Unable to delete VPN route"), 0u) << errors.substr(0, 3000);
    }
    uint16_t port_ = randomPort();
};

// Two refused calls in turn defeat the folding of repeated lines; each uid
// gets a ration per log site instead. 4000 calls wrote more than 500 KB
// before; now the first lines of each site stay, a notice says that more
// were held back, and the log grows by some 30 KB a 10 s window.
TEST_F(LocalUser, AlternatingRefusedCallsGrowTheDebugLogByABoundedAmount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as another uid";
    network();
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    const uint64_t before = fileSize(debugLog());

    const std::vector<std::string> flood = {"select getStatus()", "select disconnect('0', '0')",
                                            "select getServerCertificate('0')", "select notifyVCC('x', '1')"};
    constexpr int kRounds = 1000;
    const auto started = SteadyClock::now();
    ASSERT_EQ(queriesAs(kNobody, port_, flood, kRounds), 0);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - started).count();

    // Each site may write a ration every window (10 s) with two notices:
    // about 30 KB a window here, from the uid's sites and the service's own
    // (its status pushes); the run may span a few windows on a loaded
    // machine.
    const uint64_t grown = fileSize(debugLog()) - before;
    const uint64_t windows = static_cast<uint64_t>(seconds) / 10 + 2;
    const std::string log = readAll(debugLog());
    EXPECT_LT(grown, windows * 40 * 1024) << "in " << seconds << " s\n" << log.substr(log.size() - 4000);
    // The first lines of a site are kept, the rest held back, and the log says so.
    const std::size_t refused = count(log, "} NotifyVCC refused: only administrators notify other logins (uid 65534).");
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, windows * 20);
    EXPECT_NE(log.find("Lines like \"NotifyVCC refused: only administrators notify other logins (uid %lld).\" are "
                       "held back (uid 65534): more than 20 in 10 s."),
              std::string::npos)
        << log.substr(log.size() - 4000);
}

// Four users with 8 idle sessions each fill the control port. Root and a
// fifth user still log in: each time the user holding most (of those tied,
// the one who came last) gives up his oldest idle session. A session stalled inside a TLS record is ended after
// the stall limit, 30 s of the service's clock (3 s here).
TEST_F(LocalUser, UsersFillingTheControlPortLeaveRoomForRootAndAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
    network();
    constexpr int kTimeScale = 10;
    Service service(root_.path(), port_, kTimeScale);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    const uid_t kUids[] = {40001, 40002, 40003, 40004};
    std::vector<std::unique_ptr<RpcTestClient>> held[std::size(kUids)];
    for (int round = 0; round < 8; ++round) {
        for (std::size_t u = 0; u < std::size(kUids); ++u) {
            held[u].push_back(sessionAs(kUids[u], port_));
            ASSERT_TRUE(held[u].back()) << "uid " << kUids[u] << " session " << round;
        }
    }
    RpcTestClient root;
    ASSERT_TRUE(root.connect(port_));
    ASSERT_TRUE(root.login("sessionId=0"));
    auto status = root.query("select getStatus()");
    ASSERT_TRUE(status && status->result);
    EXPECT_TRUE(held[3][0]->closed());
    auto fifth = sessionAs(kNobody, port_);
    ASSERT_TRUE(fifth);
    EXPECT_TRUE(held[2][0]->closed());
    // The library's line reaches the service's error log.
    EXPECT_TRUE(errorLogCounts(
        {{"ended to make room for a client of uid 0", 1}, {"ended to make room for a client of uid 65534", 1}}))
        << readAll(errorLog());

    const std::string text = "select getStatus()";
    std::vector<uint8_t> request(cellbase::kRequestHeaderSize + text.size() + 1);
    cellbase::encodeQuery(text, request);
    RpcTestClient& stalled = *held[2][3];
    ASSERT_TRUE(stalled.sendPartOfRecord(request, 10));
    const auto t0 = SteadyClock::now();
    EXPECT_TRUE(cellbase::testing::closedByPeer(stalled.fd(), 30000));
    EXPECT_GE(SteadyClock::now() - t0, 2500ms);
    // Everybody else is still served.
    held[3][0].reset();
    held[2][0].reset();
    held[2][3].reset();
    for (std::size_t u = 0; u < std::size(kUids); ++u) {
        for (std::size_t i = 0; i < held[u].size(); ++i) {
            if (held[u][i]) {
                EXPECT_TRUE(held[u][i]->keepalive()) << "uid " << kUids[u] << " session " << i;
            }
        }
    }
    EXPECT_TRUE(root.keepalive());
    EXPECT_TRUE(fifth->keepalive());
}

// Four users keep every session of theirs inside a request (a keepalive
// sent a byte at a time, the next one's first byte with the last of the one
// before), beside three users' single idle sessions. Root, again and again,
// and a fifth user still log in: each time the user holding most gives up a
// session, whatever it is doing, never a user's only one; error.log says
// which was ended for whom. The service runs on real time: the requests
// take 15 s each, the stall limit is 30 s, and nobody waits for either.
TEST_F(LocalUser, UsersKeepingTheirSessionsBusyLeaveRoomForRootAndAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
    signal(SIGPIPE, SIG_IGN);  // the next byte of an ended session
    network();
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    constexpr int kSingles = 3;
    std::vector<std::unique_ptr<RpcTestClient>> singles;
    for (int i = 0; i < kSingles; ++i) {
        singles.push_back(sessionAs(static_cast<uid_t>(40011 + i), port_));
        ASSERT_TRUE(singles.back()) << "single " << i;
    }
    std::vector<std::unique_ptr<RpcTestClient>> greedy;
    std::vector<RpcTestClient*> busySessions;
    for (int n = 0; n < cellbase::kMaxSessions - kSingles; ++n) {
        greedy.push_back(sessionAs(static_cast<uid_t>(40001 + n / 8), port_));
        ASSERT_TRUE(greedy.back()) << "session " << n;
        busySessions.push_back(greedy.back().get());
    }
    cellbase::testing::BusySessions busy(busySessions, std::chrono::milliseconds(500));
    ASSERT_TRUE(busy.start());

    std::vector<std::unique_ptr<RpcTestClient>> roots;
    for (int i = 0; i < 4; ++i) {
        roots.push_back(std::make_unique<RpcTestClient>());
        RpcTestClient& root = *roots.back();
        ASSERT_TRUE(root.connect(port_) && root.login("sessionId=0")) << "root's login " << i;
        auto status = root.query("select getStatus()");
        ASSERT_TRUE(status && status->result) << "root's login " << i;
    }
    auto fifth = sessionAs(kNobody, port_);
    ASSERT_TRUE(fifth);
    for (auto& c : singles) EXPECT_TRUE(c->keepalive()) << "a user's only session";
    for (auto& c : roots) EXPECT_TRUE(c->keepalive());
    EXPECT_TRUE(fifth->keepalive());
    EXPECT_TRUE(errorLogCounts(
        {{"ended to make room for a client of uid 0", 4}, {"ended to make room for a client of uid 65534", 1}}))
        << readAll(errorLog());
}

// A tunnel's work is the service's, never held back with what users repeat:
// a server pushing 40 routes while 16 uids flood the service with refused
// calls. Every route's line and the route list's maintenance reach
// debug.log; each uid's refused calls are written up to its ration and the
// rest counted, the count written when the window ends, with no later line.
TEST_F(LocalUser, A40RouteTunnelBesideA16UidFloodLogsEveryRouteAndCountsTheFlood) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as other uids";
    constexpr uid_t kFirstUid = 61000;
    constexpr uid_t kUids = 16;
    constexpr int kRounds = 300;
    const std::vector<std::string> refused = {"select notifyVCC('x', '1')", "select disconnect('0', '0')",
                                              "select getServerCertificate('0')"};
    Flood flood(kFirstUid, kUids, port_, refused, kRounds);
    network();
    vpn_server::ServerOptions options;
    vpn::RoutesMessage routes{vpn::kRoutesBegin | vpn::kRoutesEnd, {}};
    for (uint32_t i = 0; i < 40; ++i) routes.routes.push_back({0x0A010000 | i << 8, 0xFFFFFF00});
    options.routes = routes;
    startServer(options);
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();

    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login("sessionId=" + std::to_string(getuid()), "ownerEligible"));
    const int64_t vpnId = connectToServer(c);
    ASSERT_GE(vpnId, 0);

    // From here on the tunnel is root's: the other uids' disconnects are refused too.
    const auto started = SteadyClock::now();
    flood.go();
    ASSERT_TRUE(acceptedAndConnected(c, vpnId)) << readAll(errorLog());
    EXPECT_EQ(flood.finish(), std::vector<int>(kUids, 0));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - started).count();

    // The routes come right after the registration; maintenance ends their list.
    ASSERT_TRUE(eventually([&] { return count(readAll(debugLog()), " - maintenance done") >= 1; }, 30s))
        << readAll(debugLog());
    const std::string routeLines = readAll(debugLog());
    for (uint32_t i = 0; i < 40; ++i) {
        const std::string route = " - route 10.1." + std::to_string(i) + ".0/255.255.255.0 (sys/added) added into list";
        EXPECT_EQ(count(routeLines, route), 1u) << route;
    }

    // Each uid's refused calls: written up to the ration, the rest counted;
    // the count comes when the window ends, without another line.
    const std::string site = "NotifyVCC refused: only administrators notify other logins (uid %lld).";
    auto written = [&](const std::string& log, uid_t uid) {
        return countLogged(
            log, "} NotifyVCC refused: only administrators notify other logins (uid " + std::to_string(uid) + ").");
    };
    auto allCounted = [&](const std::string& log) {
        for (uid_t uid = kFirstUid; uid < kFirstUid + kUids; ++uid) {
            if (written(log, uid) + heldBack(log, site, uid) != kRounds) return false;
        }
        return true;
    };
    ASSERT_TRUE(eventually([&] { return allCounted(readAll(debugLog())); }, 60s)) << readAll(debugLog());
    const std::string log = readAll(debugLog());
    const uint64_t windows = static_cast<uint64_t>(seconds) / 10 + 2;
    for (uid_t uid = kFirstUid; uid < kFirstUid + kUids; ++uid) EXPECT_LE(written(log, uid), windows * 20) << uid;
}

// In a loop's child: closes `keep` (the pipe's write end), becomes `uid`
// and, once `go` reads end of file, logs `c` in as that uid's session.
// Exits the child when a step fails.
void loginOnceGone(uid_t uid, uint16_t port, int go, int keep, RpcTestClient& c) {
    close(keep);
    // Nothing else of the parent's: a later loop's pipe must see its end.
    if (dup2(go, 3) != 3 || close_range(4, ~0u, 0) != 0) _exit(9);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(10);
    char byte;
    while (read(3, &byte, 1) != 0) {}
    if (!c.connect(port) || !c.login("sessionId=" + std::to_string(uid), "ownerEligible")) _exit(11);
}

// As `uid`, from the moment `go` (a pipe's read end) reads end of file,
// connects in a loop for `seconds`: without `server`, connects that fail in
// turn on a name that never resolves, a refused TCP connection and a wrong
// password; with `server`, to that VPN server. A server's certificate is
// accepted and a tunnel that comes up is ended again. Each connect waits for
// the end of the one before; `persistent` ones carry the persistent flag.
// `keep` is the write end, which the child closes. Exits 0 when every call
// was answered.
pid_t startConnectLoopAs(uid_t uid, uint16_t port, const std::string& server, int seconds, bool persistent, int go,
                         int keep) {
    const pid_t child = fork();
    if (child != 0) return child;
    RpcTestClient c;
    loginOnceGone(uid, port, go, keep, c);
    auto state = [&] {
        auto s = c.query("select getStatus()");
        if (!s || !s->result || s->result->rows.size() != 10) _exit(12);
        return s->result->rows[2].cells[0].number;
    };
    const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    for (int round = 0; SteadyClock::now() < end; ++round) {
        std::string name = server;
        std::string password = "vpnpass";
        if (server.empty()) {
            switch (round % 3) {
                case 0: name = "n" + std::to_string(round) + ".vantrel-test.invalid"; break;
                case 1: name = kServerVeth; break;  // nothing listens there
                default: name = kServerPublic; password = "wrong";
            }
        }
        auto r = c.query("select connect('" + name + "', '" + std::to_string(kPort) + "', 'vpnuser', '" + password +
                         "', '" + (persistent ? "1" : "0") + "')");
        if (!r || !r->result || r->result->rows.empty()) _exit(13);
        if (r->result->rows[0].cells.at(0).number != 0) {
            // The machine's failing connection waits for the service's redial.
            if (!persistent) _exit(14);
            std::this_thread::sleep_for(10ms);
            continue;
        }
        const std::string vpnId = std::to_string(r->result->rows[0].cells.at(1).number);
        const auto limit = SteadyClock::now() + 30s;
        for (;;) {
            if (SteadyClock::now() > limit) _exit(15);
            const auto now = state();
            if (now == kVpnDisconnected || now == kVpnError || now == vpncmgr::kVpnErrorReconnect) break;
            if (now == kVpnCheckingCertificate) c.query("select acceptCertificate('" + vpnId + "', '1')");
            if (now == kVpnConnected) c.query("select disconnect('" + vpnId + "', '0')");
            std::this_thread::sleep_for(5ms);
        }
    }
    _exit(0);
}

// As `uid`, once `go` reads end of file, asks for connects to a port that
// refuses at once, one right after the other, for `seconds`: each changes
// the status twice. `keep` is the write end, which the child closes. Exits
// 0 when every call was answered.
pid_t startRefusedConnectsAs(uid_t uid, uint16_t port, int seconds, int go, int keep) {
    const pid_t child = fork();
    if (child != 0) return child;
    RpcTestClient c;
    loginOnceGone(uid, port, go, keep, c);
    const std::string connect =
        std::string("select connect('") + kServerVeth + "', '" + std::to_string(kPort) + "', 'vpnuser', 'pw', '0')";
    for (const auto end = SteadyClock::now() + std::chrono::seconds(seconds); SteadyClock::now() < end;) {
        if (!c.query(connect)) _exit(13);
    }
    _exit(0);
}

// A connect loop made while this process has no busy thread (see Flood).
class ConnectLoop {
public:
    ConnectLoop(uid_t uid, uint16_t port, const std::string& server, int seconds, bool persistent = false) {
        if (pipe2(pipe_, O_CLOEXEC) != 0) return;
        child_ = startConnectLoopAs(uid, port, server, seconds, persistent, pipe_[0], pipe_[1]);
        close(pipe_[0]);
    }
    ~ConnectLoop() { finish(); }
    // Lets the loop begin without waiting for its end.
    void go() {
        if (pipe_[1] >= 0) close(pipe_[1]);
        pipe_[1] = -1;
    }
    // Runs the loop to its end; its exit status.
    int finish() {
        if (pipe_[1] >= 0) close(pipe_[1]);
        pipe_[1] = -1;
        return waitForChild(std::exchange(child_, -1));
    }

private:
    int pipe_[2] = {-1, -1};
    pid_t child_ = -1;
};

// The text of a log from `offset` on; all of it when it rotated since.
std::string readFrom(const std::string& path, uint64_t offset) {
    const std::string text = readAll(path);
    return offset <= text.size() ? text.substr(offset) : text;
}

// How much a log grew since it was `before` bytes; a rotation (10 MB) counts as more than anything.
uint64_t grownSince(const std::string& path, uint64_t before) {
    const uint64_t now = fileSize(path);
    return now >= before ? now - before : UINT64_MAX;
}

// Runs `loop` of `uid` to its end; what debug.log gained. The logs grow by
// bytes a second of the time the loop ran, one window (10 s) more for the
// share a window may spend at its start: about 10 KB of debug.log and 2 KB
// of error.log at most.
std::string loopAddsABoundedAmount(ConnectLoop& loop, uid_t uid, const std::string& debugLog,
                                   const std::string& errorLog) {
    const uint64_t debugBefore = fileSize(debugLog);
    const uint64_t errorBefore = fileSize(errorLog);
    const auto started = SteadyClock::now();
    EXPECT_EQ(loop.finish(), 0) << uid;
    // Nothing held back vanishes: each window's notice gets its count
    // when the window ends.
    const std::string whose = "(uid " + std::to_string(uid) + ")";
    for (const std::string& path : {debugLog, errorLog}) {
        const std::size_t notices = count(readAll(path), " are held back " + whose);
        EXPECT_TRUE(eventually([&] { return count(readAll(path), " were held back " + whose + ".") >= notices; }, 30s))
            << path;
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count() + 10;
    const std::string debug = readFrom(debugLog, debugBefore);
    EXPECT_LE(grownSince(debugLog, debugBefore), seconds * 10 * 1024) << uid << " in " << seconds << " s:\n"
                                                                      << debug.substr(0, 3000);
    EXPECT_LE(grownSince(errorLog, errorBefore), seconds * 2 * 1024) << uid << " in " << seconds << " s:\n"
                                                                     << readFrom(errorLog, errorBefore).substr(0, 3000);
    return debug;
}

// A server pushing `count` routes 10.1.<i>.0/24 after the registration.
vpn_server::ServerOptions routesPushed(uint32_t count) {
    vpn_server::ServerOptions options;
    vpn::RoutesMessage routes{vpn::kRoutesBegin | vpn::kRoutesEnd, {}};
    for (uint32_t i = 0; i < count; ++i) routes.routes.push_back({0x0A010000 | i << 8, 0xFFFFFF00});
    options.routes = routes;
    return options;
}

std::string routeLine(uint32_t i) {
    return " - route 10.1." + std::to_string(i) + ".0/255.255.255.0 (sys/added) added into list";
}

// A user's session that may connect (as his tray program's), on a
// connection a child running as `uid` opened; null when a step failed.
std::unique_ptr<RpcTestClient> trayAs(uid_t uid, uint16_t port) {
    auto c = std::make_unique<RpcTestClient>();
    if (!c->connect(port, connectAs(uid, port)) || !c->login("sessionId=" + std::to_string(uid), "ownerEligible")) {
        return nullptr;
    }
    return c;
}

// Asks for a tunnel; its vpnId, or -1.
int64_t connectTo(RpcTestClient& c, const std::string& server, bool persistent = false,
                  const std::string& password = "vpnpass") {
    auto r = c.query("select connect('" + server + "', '" + std::to_string(kPort) + "', 'vpnuser', '" + password +
                     "', '" + (persistent ? "1" : "0") + "')");
    if (!r || !r->result || r->result->rows.empty() || r->result->rows[0].cells.at(0).number != 0) return -1;
    return r->result->rows[0].cells.at(1).number;
}

// One user connecting in a loop, failing (a name that never resolves, a
// refused connection, a wrong password) or to a server pushing 60 routes
// that he disconnects again, adds a bounded amount
// to the logs: his tunnels' lines are his, within his share of each 10 s
// ration window, and what is held back is counted. The first tunnel of a
// user is logged whole; root's tunnel is never held back.
TEST_F(LocalUser, AUsersLoopOfFailingConnectsAddsABoundedAmountToTheLogs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
    constexpr uid_t kFailing = 61500;
    constexpr uid_t kRouter = 61501;
    constexpr int kSeconds = 15;
    constexpr uint32_t kRoutes = 60;
    ConnectLoop failing(kFailing, port_, "", kSeconds);
    ConnectLoop routed(kRouter, port_, kServerPublic, kSeconds);
    network();
    // Names fail at once, as with a name server that answers: the system's
    // name servers are unreachable here rather than silent.
    std::ifstream resolvConf("/etc/resolv.conf");
    for (std::string word; resolvConf >> word;) {
        std::string address;
        if (word == "nameserver" && resolvConf >> address && address.find(':') == std::string::npos &&
            address.rfind("127.", 0) != 0) {
            mustRun({"ip", "route", "add", "unreachable", address + "/32"});
        }
    }
    startServer(routesPushed(kRoutes));
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();

    loopAddsABoundedAmount(failing, kFailing, debugLog(), errorLog());
    const std::string errors = readAll(errorLog());
    for (const char* failure :
         {"Unable to resolve server name(191)", "Connection refused by server(166)", "Authentication failed(161)"}) {
        EXPECT_NE(errors.find(failure), std::string::npos) << failure;
    }
    const std::string first = loopAddsABoundedAmount(routed, kRouter, debugLog(), errorLog());
    for (uint32_t i = 0; i < kRoutes; ++i) EXPECT_GE(count(first, routeLine(i)), 1u) << routeLine(i);

    // Root's tunnel: every route and the list's maintenance.
    const uint64_t rootFrom = fileSize(debugLog());
    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login("sessionId=" + std::to_string(getuid()), "ownerEligible"));
    const int64_t vpnId = connectToServer(c);
    ASSERT_GE(vpnId, 0);
    ASSERT_TRUE(acceptedAndConnected(c, vpnId)) << readAll(errorLog());
    // Maintenance ends the adapter's own route, then the pushed ones.
    ASSERT_TRUE(eventually([&] { return count(readFrom(debugLog(), rootFrom), " - maintenance done") >= 2; }, 30s));
    const std::string rootLines = readFrom(debugLog(), rootFrom);
    for (uint32_t i = 0; i < kRoutes; ++i) EXPECT_EQ(count(rootLines, routeLine(i)), 1u) << routeLine(i);
}

// vantrel-control as another uid: a copy of the program, and beside it a
// root holding the service's published certificate, where that uid can
// reach them (the clone may be closed to other users).
class ControlAsUser {
public:
    explicit ControlAsUser(const std::string& serviceRoot)
        : program_(utils::testing::fromThisProgram(CONTROL_PROGRAM)),
          root_(std::filesystem::path(program_.path()).parent_path() / "root") {
        namespace fs = std::filesystem;
        const fs::path certificate = root_ / "var/lib/vantrel/service-cert.pem";
        fs::create_directories(certificate.parent_path());
        fs::copy_file(serviceRoot + "/var/lib/vantrel/service-cert.pem", certificate);
        for (fs::path p = certificate.parent_path(); p != root_.parent_path(); p = p.parent_path()) {
            chmod(p.c_str(), 0755);
        }
        chmod(certificate.c_str(), 0644);
    }
    // Runs `script` as `uid`.
    platform::testing::Output run(uid_t uid, uint16_t port, const std::string& script) const {
        const std::string path = root_.string() + "/script-" + std::to_string(uid);
        {
            std::ofstream out(path);
            out << script;
        }
        chmod(path.c_str(), 0644);
        const std::string id = std::to_string(uid);
        return platform::testing::run(
            {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "env", "VANTREL_ROOT=" + root_.string(),
             "sh", "-c", "exec \"$0\" --port \"$1\" < \"$2\"", program_.path(), std::to_string(port), path});
    }

private:
    const utils::testing::ProgramCopy program_;
    const std::filesystem::path root_;
};

// One user asks for connects to a port that refuses at once, one after the
// other: each changes the status twice, thousands of times a second, and
// each change is an event to every login. Meanwhile root sends 40 notes to
// every login: another user's vantrel-control (which reads as the tray
// program does) prints each exactly once.
TEST_F(LocalUser, AUsersConnectLoopCostsAnotherUsersClientNoNote) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as other uids";
    constexpr uid_t kLooper = 61700;
    constexpr uid_t kOther = 61701;
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    const pid_t looper = startRefusedConnectsAs(kLooper, port_, 12, pipeEnds[0], pipeEnds[1]);
    close(pipeEnds[0]);
    network();
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    const ControlAsUser control(root_.path());
    RpcTestClient root;
    ASSERT_TRUE(root.connect(port_));
    ASSERT_TRUE(root.login("sessionId=" + std::to_string(getuid()), "ownerEligible"));
    const std::vector<uint16_t> before = utils::testing::udpSocketsConnectedTo(port_);
    auto other = std::async(std::launch::async, [&] { return control.run(kOther, port_, "pushes 12000\n"); });
    ASSERT_TRUE(eventually(
        [&] {
            for (uint16_t p : utils::testing::udpSocketsConnectedTo(port_)) {
                if (std::find(before.begin(), before.end(), p) == before.end()) return true;
            }
            return false;
        },
        30s))
        << "vantrel-control's event socket did not show";
    // The loop is under way: root's own session sees the status change.
    close(pipeEnds[1]);
    // (Slower on a loaded machine and under the sanitizers: a while to see them.)
    std::size_t changes = 0;
    for (auto start = SteadyClock::now(); changes <= 10 && SteadyClock::now() - start < 20s;) {
        changes += root.event(100).has_value();
    }
    ASSERT_GT(changes, 10u);
    constexpr int kNotes = 40;
    for (int i = 0; i < kNotes; ++i) {
        ASSERT_TRUE(root.query("select notifyVCC('note " + std::to_string(i) + "', '1')"));
        std::this_thread::sleep_for(20ms);
    }
    const platform::testing::Output said = other.get();
    EXPECT_EQ(said.status, 0) << said.text.substr(0, 3000);
    for (int i = 0; i < kNotes; ++i) {
        const std::string line = "push note note " + std::to_string(i) + "\n";
        EXPECT_EQ(count(said.text, line), 1u) << line;
    }
    EXPECT_EQ(said.text.find("pushes off"), std::string::npos) << said.text.substr(0, 3000);
    EXPECT_EQ(waitForChild(looper), 0);
}

// The persistent connection switched on as the tray program does it: an
// ordinary user connects with "Persistent connection" ticked, and at the
// certificate question an administrator's helper (tvxadm, after polkit
// asked for an administrator's password) saves this very connection before
// the user answers. From then on the tunnel is the machine's: a server
// pushing 250 routes gets every route line and the list's maintenance into
// debug.log, nothing is held back for the user, and when the adapter is
// deleted under it the routes that went with it are no errors and its end
// line is written.
TEST_F(LocalUser, TheMachinesConnectionSwitchedOnFromAUsersConnectIsNeverHeldBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    constexpr uid_t kUser = 61600;
    constexpr uint32_t kRoutes = 250;
    network();
    startServer(routesPushed(kRoutes));
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();

    auto tray = trayAs(kUser, port_);
    ASSERT_TRUE(tray);
    const uint64_t from = fileSize(debugLog());
    const int64_t vpnId = connectTo(*tray, kServerPublic, true);
    ASSERT_GE(vpnId, 0);
    ASSERT_TRUE(eventually([&] { return stateOf(*tray) == kVpnCheckingCertificate; }, 30s)) << readAll(errorLog());
    ASSERT_NO_FATAL_FAILURE(savePersistent());
    tray->query("select acceptCertificate('" + std::to_string(vpnId) + "', '1')");
    ASSERT_TRUE(eventually([&] { return stateOf(*tray) == kVpnConnected; }, 30s)) << readAll(errorLog());

    // Maintenance ends the adapter's own route, then the pushed ones.
    ASSERT_TRUE(eventually([&] { return count(readFrom(debugLog(), from), " - maintenance done") >= 2; }, 30s))
        << readFrom(debugLog(), from).substr(0, 3000);
    const std::string lines = readFrom(debugLog(), from);
    for (uint32_t i = 0; i < kRoutes; ++i) EXPECT_EQ(count(lines, routeLine(i)), 1u) << routeLine(i);
    // His share is not touched (his own calls may still meet their ration).
    const std::string spent = "Lines are held back (uid " + std::to_string(kUser) + "): its lines took more than";
    EXPECT_EQ(count(lines, spent), 0u) << lines.substr(0, 3000);

    ASSERT_NO_FATAL_FAILURE(deleteAdapterUnderTunnel(kRoutes));
    const std::string errors = readAll(errorLog());
    EXPECT_EQ(count(errors, spent), 0u) << errors.substr(0, 3000);
    EXPECT_EQ(count(readAll(debugLog()), " VPN route(s) went with the adapter"), 1u);
}

// A row of the status c's login sees (2 the state, 6 persistent), or -1.
int64_t statusRow(RpcTestClient& c, std::size_t row) {
    auto s = c.query("select getStatus()");
    return s && s->result && s->result->rows.size() == 10 ? s->result->rows[row].cells[0].number : -1;
}

// Where a switch-on from the tray is.
enum class SwitchOn { kConnected, kAsked, kSaved };

// Switches the machine's connection on as the tray does with
// "Persistent connection" ticked: the connect, at the certificate question
// the administrator's save, then the answer; `meanwhile` runs after each of
// the first three. Whether all was sent.
bool switchedOnFromTheTray(RpcTestClient& tray, const std::string& password, const std::function<void()>& saveIt,
                           const std::function<void(SwitchOn)>& meanwhile) {
    const int64_t vpnId = connectTo(tray, kServerPublic, true, password);
    if (vpnId < 0) return false;
    meanwhile(SwitchOn::kConnected);
    if (!eventually([&] { return statusRow(tray, 2) == kVpnCheckingCertificate; }, 30s)) return false;
    meanwhile(SwitchOn::kAsked);
    saveIt();
    meanwhile(SwitchOn::kSaved);
    tray.query("select acceptCertificate('" + std::to_string(vpnId) + "', '1')");
    return true;
}

// Every route line of a 250-route server's tunnel since `from` in debug.log,
// its list maintained, nothing held back for `uid`.
void machinesTunnelLoggedWhole(const std::string& debugLog, uint64_t from, uid_t uid) {
    constexpr uint32_t kRoutes = 250;
    // Maintenance ends the adapter's own route, then the pushed ones.
    ASSERT_TRUE(eventually([&] { return count(readFrom(debugLog, from), " - maintenance done") >= 2; }, 30s))
        << readFrom(debugLog, from).substr(0, 3000);
    const std::string lines = readFrom(debugLog, from);
    std::size_t whole = 0;
    for (uint32_t i = 0; i < kRoutes; ++i) whole += count(lines, routeLine(i)) == 1 ? 1 : 0;
    EXPECT_EQ(whole, kRoutes) << "route lines";
    EXPECT_EQ(count(lines, "The connection is the machine's persistent connection now (it was uid " +
                               std::to_string(uid) + "'s)."),
              1u);
    const std::string spent = "Lines are held back (uid " + std::to_string(uid) + "): its lines took more than";
    EXPECT_EQ(count(lines, spent), 0u) << lines.substr(0, 3000);
}

// Any user may reload, and sees in his status when another switches the
// machine's connection on from his tray (persistent, connecting). His
// reload, right after that connect, with its certificate question open or
// once the administrator saved it, changes nothing of it: the user says yes
// and the tunnel is the machine's, logged whole. Each switch-on is switched
// off again for the next.
TEST_F(LocalUser, AnotherUsersReloadLeavesASwitchOnFromTheTrayAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
    constexpr uid_t kOther = 61610;
    struct Case {
        const char* name;
        uid_t user;
        SwitchOn when;
    };
    const Case kCases[] = {{"right after the connect", 61611, SwitchOn::kConnected},
                           {"with the question open", 61612, SwitchOn::kAsked},
                           {"saved, not yet answered", 61614, SwitchOn::kSaved}};
    network();
    startServer(routesPushed(250));
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    auto other = trayAs(kOther, port_);
    ASSERT_TRUE(other);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto tray = trayAs(c.user, port_);
        ASSERT_TRUE(tray);
        const uint64_t from = fileSize(debugLog());
        ASSERT_TRUE(switchedOnFromTheTray(
            *tray, "vpnpass", [&] { ASSERT_NO_FATAL_FAILURE(savePersistent()); },
            [&](SwitchOn now) {
                if (now != c.when) return;
                EXPECT_EQ(statusRow(*other, 6), 1) << "what he times it by";
                // Its answer does not count: the first finds no persistent.cfg.
                auto r = other->query("select reloadConfig()");
                ASSERT_TRUE(r && r->result && !r->result->rows.empty());
            }))
            << readAll(errorLog());
        ASSERT_TRUE(eventually([&] { return stateOf(*tray) == kVpnConnected; }, 30s)) << readAll(errorLog());
        EXPECT_EQ(statusRow(*tray, 6), 1);
        ASSERT_NO_FATAL_FAILURE(machinesTunnelLoggedWhole(debugLog(), from, c.user));
        ASSERT_NO_FATAL_FAILURE(savePersistent("vpnpass", false));
        tray->query("select disconnect('" + std::to_string(statusRow(*tray, 1)) + "', '1')");
        ASSERT_TRUE(eventually([&] { return stateOf(*tray) == kVpnDisconnected; }, 30s));
    }
}

// A switch-on with a mistyped password (the server refuses it after the
// certificate step), switched off and on again with the right one at once,
// each saved by an administrator: the second tunnel is the machine's too,
// logged whole, although it is the same uid's second within 30 s.
TEST_F(LocalUser, AnAdministratorsSecondSwitchOnWithinTheRedialDelayIsLoggedWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    constexpr uid_t kUser = 61613;
    network();
    startServer(routesPushed(250));
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    auto tray = trayAs(kUser, port_);
    ASSERT_TRUE(tray);
    const auto nothing = [](SwitchOn) {};
    ASSERT_TRUE(switchedOnFromTheTray(
        *tray, "mistyped", [&] { ASSERT_NO_FATAL_FAILURE(savePersistent("mistyped")); }, nothing));
    const std::string failed = "libVPN: Authentication failed(161) - User: vpnuser, Server ";
    ASSERT_TRUE(eventually([&] { return count(readAll(errorLog()), failed) == 1; }, 30s)) << readAll(errorLog());
    ASSERT_NO_FATAL_FAILURE(savePersistent("mistyped", false));
    tray->query("select disconnect('" + std::to_string(statusRow(*tray, 1)) + "', '1')");
    ASSERT_TRUE(eventually([&] { return stateOf(*tray) == kVpnDisconnected; }, 30s));

    const uint64_t from = fileSize(debugLog());
    ASSERT_TRUE(switchedOnFromTheTray(
        *tray, "vpnpass", [&] { ASSERT_NO_FATAL_FAILURE(savePersistent()); }, nothing));
    ASSERT_TRUE(eventually([&] { return stateOf(*tray) == kVpnConnected; }, 30s)) << readAll(errorLog());
    ASSERT_NO_FATAL_FAILURE(machinesTunnelLoggedWhole(debugLog(), from, kUser));
}

// The machine's connection is down: persistent.cfg holds a password its
// server refuses after the certificate step. A user who knows it dials it in
// a loop with the persistent flag, as his tray program would: each dial is
// refused until the service's own redial, 30 s after the failed login, is
// due, so the server sees no more logins with the machine's credentials than
// the service's own, and the loop adds a bounded amount to the logs.
TEST_F(LocalUser, AUsersLoopOfConnectsOfTheMachinesFailingConnectionAddsABoundedAmountToTheLogs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    constexpr uid_t kUser = 61602;
    ConnectLoop loop(kUser, port_, kServerPublic, 15, true);
    network();
    startServer();
    ASSERT_NO_FATAL_FAILURE(savePersistent("wrong"));
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    const std::string failed = "libVPN: Authentication failed(161) - User: vpnuser, Server ";
    ASSERT_TRUE(eventually([&] { return count(readAll(errorLog()), failed) == 1; }, 30s)) << readAll(errorLog());
    const auto firstFailed = SteadyClock::now();

    loopAddsABoundedAmount(loop, kUser, debugLog(), errorLog());
    const auto redials = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - firstFailed) / 30s;
    EXPECT_LE(count(readAll(errorLog()), failed), static_cast<std::size_t>(redials) + 2)
        << "logins with the machine's credentials beside the service's redials";
    EXPECT_GE(count(readAll(debugLog()), "the machine's persistent connection failed; the service dials it again"), 1u)
        << "the loop dialled";
}

// A user's tunnel to a server pushing 250 routes takes his share of
// debug.log for the window; his next connect, to another server, right
// after it fails: what it tried (server and user) and how it ended still
// reach debug.log, and error.log's line names them. A tunnel of his whose
// adapter is deleted ends with its own line (104), no route that went with
// the adapter counted as an error.
TEST_F(LocalUser, AUsersConnectRightAfterABigTunnelSaysWhatItTriedAndHowItEnded) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    constexpr uid_t kUser = 61601;
    network();
    startServer(routesPushed(250));
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    auto tray = trayAs(kUser, port_);
    ASSERT_TRUE(tray);
    const std::string whose = "(uid " + std::to_string(kUser) + ")";

    const auto started = SteadyClock::now();
    int64_t vpnId = connectTo(*tray, kServerPublic);
    ASSERT_GE(vpnId, 0);
    ASSERT_TRUE(acceptedAndConnected(*tray, vpnId)) << readAll(errorLog());
    ASSERT_TRUE(eventually([&] { return count(readAll(debugLog()), "Lines are held back " + whose) >= 1; }, 30s))
        << "the tunnel took the share";
    tray->query("select disconnect('" + std::to_string(vpnId) + "', '0')");
    ASSERT_TRUE(eventually([&] { return stateOf(*tray) == kVpnDisconnected; }, 30s));

    // Nothing listens there: refused.
    const std::string other = std::string(kServerVeth) + ":" + std::to_string(kPort);
    vpnId = connectTo(*tray, kServerVeth);
    ASSERT_GE(vpnId, 0);
    ASSERT_TRUE(eventually([&] { return stateOf(*tray) == kVpnError; }, 30s));
    const bool sameWindow = SteadyClock::now() - started < 9s;
    char id[16];
    std::snprintf(id, sizeof id, "id[%04u]", static_cast<unsigned>(vpnId));
    ASSERT_TRUE(eventually(
        [&] {
            return readAll(errorLog())
                       .find("libVPN: Connection refused by server(166) - User: vpnuser, Server " + other + ", " + id +
                             ".") != std::string::npos;
        },
        30s))
        << readAll(errorLog());
    const std::string debug = readAll(debugLog());
    EXPECT_EQ(count(debug, "Connect(User: vpnuser, Server " + other + ", " + id + ")."), 1u) << debug.substr(0, 3000);
    EXPECT_NE(debug.find("Callback StatusChanged called from libVpn(error 166)."), std::string::npos);
    if (sameWindow) {
        EXPECT_EQ(count(debug, " - connecting to " + other), 0u) << "the tunnel's other lines stay held back";
    }

    vpnId = connectTo(*tray, kServerPublic);
    ASSERT_GE(vpnId, 0);
    ASSERT_TRUE(acceptedAndConnected(*tray, vpnId)) << readAll(errorLog());
    deleteAdapterUnderTunnel(250);
}

// The UDP port a socket holds on `address` in this namespace (the
// tunnel's data socket on the client's own address); 0 when none.
uint16_t udpPortOn(const char* address) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    // The address as the kernel prints it: its network-order bytes as a number.
    char wanted[9];
    std::snprintf(wanted, sizeof wanted, "%08X", static_cast<unsigned>(inet_addr(address)));
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;  // local: "ADDRESS:PORT" in hex
        if (local.size() == 13 && local.compare(0, 8, wanted) == 0) {
            return static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16));
        }
    }
    return 0;
}

// Sends `count` echo requests to `address`, one every 10 ms, and counts the
// answers that came by 3 s after the last request; -1 without a raw socket.
int echoAnswers(const char* address, int count) {
    const utils::UniqueFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(address);
    const auto id = static_cast<uint16_t>(gettid());
    std::vector<char> answered(static_cast<std::size_t>(count), 0);
    int answers = 0;
    // Takes answers until `until`, or until all are in.
    auto collect = [&](SteadyClock::time_point until) {
        while (answers < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
            if (left.count() < 0) return;
            pollfd p{fd.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            uint8_t in[1500];
            const ssize_t n = recv(fd.get(), in, sizeof in, MSG_DONTWAIT);
            if (n < 20) continue;
            const std::size_t header = (in[0] & 0x0Fu) * 4;
            if (static_cast<std::size_t>(n) < header + 8) continue;
            const uint8_t* icmp = in + header;
            const unsigned seq = icmp[6] << 8 | icmp[7];
            if (icmp[0] != 0 || (icmp[4] << 8 | icmp[5]) != id || seq >= answered.size() || answered[seq]) continue;
            answered[seq] = 1;
            ++answers;
        }
    };
    auto next = SteadyClock::now();
    for (int seq = 0; seq < count; ++seq) {
        uint8_t request[64] = {8,
                               0,
                               0,
                               0,
                               static_cast<uint8_t>(id >> 8),
                               static_cast<uint8_t>(id),
                               static_cast<uint8_t>(seq >> 8),
                               static_cast<uint8_t>(seq)};
        const uint16_t sum = static_cast<uint16_t>(~utils::foldOnesSum(utils::addOnesWords(0, request)));
        std::memcpy(request + 2, &sum, 2);
        sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        next += 10ms;
        collect(next);
    }
    collect(SteadyClock::now() + 3s);
    return answers;
}

// Sends `packet` to address:port at about `perSecond` datagrams a second
// until it is destroyed, each from the next of `fds` (an ordinary user's
// sockets) in turn, so that no two lines about them in a row are the same
// (the log folds repeats); what it sent is sent(). With `as`, each is sent
// as the next of those local addresses (IP_PKTINFO: any socket may).
class UdpFlood {
public:
    UdpFlood(const std::vector<utils::UniqueFd>& fds, const char* address, uint16_t port, std::vector<uint8_t> packet,
             uint64_t perSecond, const std::vector<std::string>& as = {})
        : packet_(std::move(packet)) {
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = inet_addr(address);
        to_.sin_port = htons(port);
        for (const utils::UniqueFd& fd : fds) fds_.push_back(fd.get());
        for (const std::string& source : as) as_.push_back(inet_addr(source.c_str()));
        thread_ = std::thread([this, perSecond] { run(perSecond); });
    }
    ~UdpFlood() {
        stop_ = true;
        thread_.join();
    }
    uint64_t sent() const { return sent_.load(); }

private:
    void run(uint64_t perSecond) {
        const auto start = SteadyClock::now();
        std::size_t next = 0;
        while (!stop_) {
            // Paced: what is due by now.
            const auto elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
            const auto due = static_cast<uint64_t>(elapsed * static_cast<double>(perSecond));
            if (due <= sent_) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            for (uint64_t n = std::min<uint64_t>(due - sent_, 64); n > 0; --n, ++next) {
                if (send(fds_[next % fds_.size()], as_.empty() ? 0 : as_[next % as_.size()]) > 0) ++sent_;
            }
        }
    }
    // From `fd`, as `source` unless it is 0.
    ssize_t send(int fd, uint32_t source) {
        if (source == 0) {
            return sendto(fd, packet_.data(), packet_.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        }
        return utils::testing::sendUdpAs(fd, packet_, to_, source);
    }

    std::vector<uint8_t> packet_;
    std::vector<int> fds_;
    std::vector<uint32_t> as_;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// An ordinary user floods the UDP port of root's running tunnel with
// registrations whose secret no connection has, then with junk at the same
// rate: the registrations cost the tunnel no more pings than the junk (they
// lost 25-85 % of them while each was logged under the connection list's
// write lock), and the logs grow by a bounded amount (1.6 MB/s before).
TEST_F(LocalUser, ARegistrationFloodCostsRootsTunnelNoMoreThanJunkAndTheLogsStayBounded) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the user's socket and the raw ping socket";
    network();
    startServer();
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login("sessionId=" + std::to_string(getuid()), "ownerEligible"));
    const int64_t vpnId = connectToServer(c);
    ASSERT_GE(vpnId, 0);
    ASSERT_TRUE(acceptedAndConnected(c, vpnId)) << readAll(errorLog());
    ASSERT_EQ(echoAnswers(kGateway, 5), 5) << "the tunnel carries pings";
    const uint16_t tunnelPort = udpPortOn(kClientVeth);
    ASSERT_NE(tunnelPort, 0);
    std::vector<utils::UniqueFd> users;
    for (int i = 0; i < 16; ++i) {
        users.push_back(cellbase::testing::connectAs(kNobody, 0, SOCK_DGRAM));
        ASSERT_TRUE(users.back());
    }

    constexpr int kPings = 200;  // 2 s a flood
    constexpr uint64_t kRate = 100'000;
    std::vector<uint8_t> junk(133);
    std::vector<uint8_t> registration = {0x56, 0, 1, 0, 0};
    std::mt19937 random(std::random_device{}());
    for (uint8_t& b : junk) b = static_cast<uint8_t>(random() % 0x56);  // never a tunnel packet
    while (registration.size() < 133) registration.push_back(static_cast<uint8_t>(random()));
    struct Run {
        int answers = 0;
        uint64_t sent = 0;
        double seconds = 0;
        uint64_t debugGrown = 0;
        uint64_t errorGrown = 0;
    };
    auto underFlood = [&](const std::vector<uint8_t>& packet, uint64_t perSecond) {
        Run r;
        const uint64_t debugBefore = fileSize(debugLog());
        const uint64_t errorBefore = fileSize(errorLog());
        const auto started = SteadyClock::now();
        {
            UdpFlood flood(users, kClientVeth, tunnelPort, packet, perSecond);
            r.answers = echoAnswers(kGateway, kPings);
            r.sent = flood.sent();
        }
        r.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
        r.debugGrown = grownSince(debugLog(), debugBefore);
        r.errorGrown = grownSince(errorLog(), errorBefore);
        return r;
    };
    // The junk goes at the rate the registrations reached (a loaded machine
    // slows the sender, which shares the processors with the service); when
    // it falls short the pair runs again, and after three tries the slower
    // junk is the baseline, which only makes the comparison stricter. The two
    // floods run one after the other, so a load that changes between them
    // shifts the comparison: a pair that lost more under the registrations
    // runs again too; a flood that really costs the tunnel does so each time.
    Run registrationRun;
    Run junkRun;
    std::ostringstream what;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        registrationRun = underFlood(registration, kRate);
        junkRun = underFlood(
            junk, static_cast<uint64_t>(static_cast<double>(registrationRun.sent) / registrationRun.seconds));
        what << "registrations: " << registrationRun.answers << " of " << kPings << " answered, "
             << registrationRun.sent << " datagrams in " << registrationRun.seconds << " s, debug.log +"
             << registrationRun.debugGrown << " bytes, error.log +" << registrationRun.errorGrown
             << " bytes; junk: " << junkRun.answers << " answered, " << junkRun.sent << " datagrams in "
             << junkRun.seconds << " s. ";
        if (junkRun.sent * 10 >= registrationRun.sent * 9 && registrationRun.answers >= junkRun.answers - kPings / 20) {
            break;
        }
    }
    RecordProperty("floods", what.str());
    // Lost: no more than under junk, give or take 5 %.
    EXPECT_GE(registrationRun.answers, junkRun.answers - kPings / 20) << what.str();
    // At most 10 lines from one sender and 50 in all a 10 s window, with a
    // count; the service's own lines besides.
    const double windows = registrationRun.seconds / 10 + 2;
    EXPECT_LE(registrationRun.debugGrown, windows * 10 * 1024) << what.str();
    EXPECT_LE(registrationRun.errorGrown, windows * 10 * 1024) << what.str();
    // The count of what was held back comes once the window has passed.
    EXPECT_TRUE(eventually(
        [&] {
            return readAll(debugLog()).find(" line(s) like \"Received unexpected secret from") != std::string::npos;
        },
        30s))
        << what.str();
    // And the tunnel works on.
    EXPECT_EQ(echoAnswers(kGateway, 5), 5);
    EXPECT_EQ(stateOf(c), kVpnConnected);
}

// A user's own VPN server sends every data packet twice, to a tunnel of his:
// each copy is dropped, and its lines (1 MB/s to each log before) are
// rationed and counted, as the user's; his tunnel works on.
TEST_F(LocalUser, AUsersServerSendingEachPacketTwiceAddsABoundedAmountToTheLogs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid and for the raw ping socket";
    constexpr uid_t kUser = 61600;
    network();
    vpn_server::DataChannelOptions data;
    data.replayEvery = 1;
    startServer({}, data);
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_, cellbase::testing::connectAs(kUser, port_)));
    ASSERT_TRUE(c.login("sessionId=" + std::to_string(kUser), "ownerEligible"));
    const int64_t vpnId = connectToServer(c);
    ASSERT_GE(vpnId, 0);
    ASSERT_TRUE(acceptedAndConnected(c, vpnId)) << readAll(errorLog());

    const uint64_t debugBefore = fileSize(debugLog());
    const uint64_t errorBefore = fileSize(errorLog());
    const auto started = SteadyClock::now();
    // Answers come twice: the first of each is taken, the copy dropped.
    constexpr int kPings = 1000;
    const int answers = echoAnswers(kGateway, kPings);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    const uint64_t debugGrown = grownSince(debugLog(), debugBefore);
    const uint64_t errorGrown = grownSince(errorLog(), errorBefore);
    EXPECT_GE(answers, kPings * 9 / 10);
    const double windows = seconds / 10 + 2;
    EXPECT_LE(debugGrown, windows * 10 * 1024) << "in " << seconds << " s";
    EXPECT_LE(errorGrown, windows * 10 * 1024) << "in " << seconds << " s";
    const std::string errors = readFrom(errorLog(), errorBefore);
    EXPECT_NE(errors.find("VPN replay attack protection: duplicate ID received"), std::string::npos) << errors;
    EXPECT_TRUE(eventually(
        [&] {
            return readAll(errorLog()).find(" line(s) like \"VPN replay attack protection: ...\" were held back") !=
                   std::string::npos;
        },
        30s));
    EXPECT_EQ(stateOf(c), kVpnConnected);
}

// An ordinary user floods the UDP port of root's tunnel with junk sent as
// eight loopback addresses while root's VPN server sends every packet
// twice: the outsiders soon use up the lines of all senders together, but
// the lines about the copies that root's server sent are written all the
// same.
TEST_F(LocalUser, AFloodAsManyAddressesHoldsBackNoLineOfRootsTunnelsServer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the user's sockets and the raw ping socket";
    network();
    vpn_server::DataChannelOptions data;
    data.replayEvery = 1;
    startServer({}, data);
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login("sessionId=" + std::to_string(getuid()), "ownerEligible"));
    const int64_t vpnId = connectToServer(c);
    ASSERT_GE(vpnId, 0);
    ASSERT_TRUE(acceptedAndConnected(c, vpnId)) << readAll(errorLog());
    const uint16_t tunnelPort = udpPortOn(kClientVeth);
    ASSERT_NE(tunnelPort, 0);
    std::vector<utils::UniqueFd> users;
    std::vector<std::string> as;
    for (int i = 0; i < 8; ++i) {
        users.push_back(connectAs(kNobody, 0, SOCK_DGRAM));
        ASSERT_TRUE(users.back());
        as.push_back("127.0.0." + std::to_string(10 + i));
    }
    std::vector<uint8_t> junk(64);
    std::mt19937 random(std::random_device{}());
    for (uint8_t& b : junk) b = static_cast<uint8_t>(random() % 0x56);  // never a tunnel packet

    const uint64_t before = fileSize(errorLog());
    UdpFlood flood(users, kClientVeth, tunnelPort, junk, 20'000, as);
    ASSERT_TRUE(eventually(
        [&] { return countLogged(readFrom(errorLog(), before), "Invalid VPN packet from 127.0.0.") >= 50; }, 30s))
        << readFrom(errorLog(), before);
    // Within the outsiders' 10 s window: every copy is refused at once.
    const uint64_t pings = fileSize(errorLog());
    EXPECT_GT(echoAnswers(kGateway, 10), 0);
    EXPECT_TRUE(eventually(
        [&] {
            return readFrom(errorLog(), pings).find("VPN replay attack protection: duplicate ID received") !=
                   std::string::npos;
        },
        3s))
        << readFrom(errorLog(), before);
    EXPECT_EQ(stateOf(c), kVpnConnected);
}

// A user's own VPN server pushing 255 routes that the tunnel refuses: the
// error log gets the first few and one summary line per tunnel, not 255.
TEST_F(LocalUser, AServerPushing255RefusedRoutesGivesOneSummaryLinePerTunnel) {
    network();
    vpn_server::ServerOptions options;
    vpn::RoutesMessage routes{vpn::kRoutesBegin | vpn::kRoutesEnd, {}};
    for (uint32_t i = 0; i < 200; ++i) routes.routes.push_back({0x7F000000 | i << 8, 0xFFFFFF00});
    for (uint32_t i = 0; i < 55; ++i) routes.routes.push_back({0xE0000000 | i << 8, 0xFFFFFF00});
    options.routes = routes;
    startServer(options);
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();

    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login("sessionId=" + std::to_string(getuid()), "ownerEligible"));
    for (int tunnel = 0; tunnel < 2; ++tunnel) {
        const int64_t vpnId = connectToServer(c);
        ASSERT_GE(vpnId, 0);
        ASSERT_TRUE(acceptedAndConnected(c, vpnId)) << readAll(errorLog());
        // The routes come right after the registration; the summary at their end.
        ASSERT_TRUE(eventually([&] { return count(readAll(errorLog()), "more routes refused") == tunnel + 1u; }, 30s))
            << readAll(errorLog());
        c.query("select disconnect('" + std::to_string(vpnId) + "', '0')");
        ASSERT_TRUE(eventually([&] { return stateOf(c) == kVpnDisconnected; }, 30s));
    }
    const std::string errors = readAll(errorLog());
    EXPECT_EQ(count(errors, "refused - it covers"), 6u) << errors;
    EXPECT_EQ(count(errors, " - 252 more routes refused (197 loopback, 55 multicast); 255 refused in this tunnel"), 2u)
        << errors;
}

}  // namespace
}  // namespace vantrel::tvxsvc::e2e::local_user
