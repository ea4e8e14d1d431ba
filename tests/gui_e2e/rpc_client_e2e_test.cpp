// The tray program's RpcClient against the real tvxsvc, started in
// application mode in the test's network namespace (all its folders under a
// test root), with the test VPN server one hop away.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../service_e2e/tunnel_network.h"
#include "client/vpnclient/rpc/rpc_client.h"
#include "client/vpnclient/rpc/rpc_transport.h"
#include "client/vpnclient/rpc/testing/recording_observer.h"
#include "crypto/pem_file.h"
#include "crypto/testing/test_certificate.h"
#include "platform/testing/commands.h"
#include "service_process.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/testing/program_path.h"

namespace vantrel::tvxsvc::e2e {
namespace {

using vpnclient::rpc::defaultLoginName;
using vpnclient::rpc::RpcClient;
using vpnclient::rpc::RpcClientOptions;
using vpnclient::rpc::RpcLinkState;
using vpnclient::rpc::testing::RecordingObserver;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kWait = 30s;
constexpr uid_t kNobody = 65534;

class GuiEndToEnd : public TunnelNetwork {
protected:
    void SetUp() override {
        TunnelNetwork::SetUp();
        // The tray program finds the published copy under the test root.
        setenv("VANTREL_ROOT", root_.path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VANTREL_ROOT");
        TunnelNetwork::TearDown();
    }
    RpcClientOptions options() {
        RpcClientOptions o;
        o.port = port_;
        o.knownHosts = std::make_shared<vpnclient::rpc::KnownHostsStore>(home_.path() + "/known_hosts.cfg");
        return o;
    }
    std::string published() { return root_.path() + "/var/lib/vantrel/service-cert.pem"; }
    std::string allLogs() {
        return readAll(root_.path() + "/var/log/vantrel/debug.log") +
               readAll(root_.path() + "/var/log/vantrel/error.log") + readAll(logs_.path() + "/debug.log") +
               readAll(logs_.path() + "/error.log");
    }

    utils::testing::TempFolder home_;
    uint16_t port_ = randomPort();  // each test has its own namespace
};

// A password that would end the quoted argument and the call.
constexpr char kPassword[] = "p\"a)ss, 'x\\";

TEST_F(GuiEndToEnd, ConnectAcceptPushesDisconnectAndTheServiceKilledAndBack) {
    network();
    vpn_server::ServerOptions serverOptions;
    serverOptions.password.assign(kPassword, kPassword + std::strlen(kPassword));
    startServer(serverOptions);
    auto service = std::make_unique<Service>(root_.path(), port_);
    ASSERT_TRUE(service->waitFor("Engine is running", 30)) << service->output();

    // The service published its certificate: root's, 0644, the one of dbSSL.
    struct stat st {};
    ASSERT_EQ(stat(published().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(readAll(published()), readAll(root_.path() + "/var/lib/vantrel/dbSSL/server.crt"));

    RecordingObserver observer;
    RpcClient client(options());
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer)) << client.lastConnectError();

    uint32_t vpnId = 0;
    ASSERT_EQ(client.Connect(vpnId, kServerPublic, htons(kPort), "vpnuser", kPassword, false), 0);
    std::size_t at = 0;
    ASSERT_TRUE(observer.waitState(kVpnCheckingCertificate, kWait, 0, &at));
    crypto::X509Ptr certificate;
    ASSERT_EQ(client.GetServerCertificate(certificate, vpnId), 0);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(X509_cmp(certificate.get(), tunnelServer_->control().certificate()), 0);
    EXPECT_EQ(client.AcceptCertificate(vpnId, 1), 0);
    ASSERT_TRUE(observer.waitState(kVpnConnected, kWait, at, &at)) << allLogs();
    vpncmgr::VpnStatus status;
    ASSERT_EQ(client.GetStatus(status), 0);
    EXPECT_EQ(status.state, kVpnConnected);
    EXPECT_EQ(status.vpnId, vpnId);
    EXPECT_TRUE(status.isOwner);
    EXPECT_EQ(std::string(status.server), kServerPublic);

    EXPECT_EQ(client.Disconnect(vpnId, false), 0);
    ASSERT_TRUE(observer.waitState(kVpnDisconnected, kWait, at, &at));
    // Each push once: the connection's way up and down has no repeated record.
    const auto statuses = observer.statuses();
    for (std::size_t i = 1; i < statuses.size(); ++i) {
        EXPECT_FALSE(statuses[i] == statuses[i - 1]) << "status " << i << " state " << statuses[i].state;
    }
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(), [](const auto& s) { return s.state == kVpnConnected; }),
              1);

    // The service dies: the client says so (state 7), then finds it again.
    const std::size_t beforeKill = observer.statusCount();
    service->kill9();
    ASSERT_TRUE(observer.waitState(kVpnLostService, kWait, beforeKill, &at));
    EXPECT_NE(client.linkState(), RpcLinkState::kConnected);
    EXPECT_EQ(client.GetStatus(status), 2);
    service = std::make_unique<Service>(root_.path(), port_);
    ASSERT_TRUE(service->waitFor("Engine is running", 30)) << service->output();
    ASSERT_TRUE(observer.waitState(kVpnDisconnected, kWait, at + 1)) << allLogs();
    EXPECT_EQ(client.linkState(), RpcLinkState::kConnected);
    EXPECT_EQ(client.GetStatus(status), 0);

    // No thread is stuck: disconnect ends at once.
    auto done = std::async(std::launch::async, [&] { client.disconnect(); });
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(client.linkState(), RpcLinkState::kDisconnected);

    // The password was carried, never written down.
    EXPECT_EQ(allLogs().find(kPassword), std::string::npos);
    EXPECT_EQ(allLogs().find("p\\\"a)ss"), std::string::npos);
}

// An ordinary user's tray program: as uid 65534, the service's published
// certificate can be read and pins the service, which takes the user's
// login; the RPC key cannot be read. (The service made its state folder
// 0700 at every start, so no user reached it.)
TEST_F(GuiEndToEnd, AnOrdinaryUserReadsThePublishedCertificateButNotTheKey) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    network();
    // The test root stands in for /: root's, and every user may enter it
    // and /var/lib, as on a system.
    std::filesystem::create_directories(root_.path() + "/var/lib");
    for (const char* folder : {"", "/var", "/var/lib"}) {
        ASSERT_EQ(chmod((root_.path() + folder).c_str(), 0755), 0);
    }
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    utils::testing::TempFolder home;
    ASSERT_EQ(chown(home.path().c_str(), kNobody, kNobody), 0);
    const std::string key = root_.path() + "/var/lib/vantrel/dbSSL/key.pem";
    // Each step has its own exit status.
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(10);
        }
        if (utils::UniqueFd(open(published().c_str(), O_RDONLY | O_CLOEXEC)).get() < 0) _exit(11);
        if (utils::UniqueFd(open(key.c_str(), O_RDONLY | O_CLOEXEC)).get() >= 0 || errno != EACCES) _exit(12);
        vpnclient::rpc::KnownHostsStore store(home.path() + "/known_hosts.cfg");
        auto opened = vpnclient::rpc::RpcConnection::open("127.0.0.1", port_, {}, store, {});
        if (!opened.connection) _exit(opened.code == vpnclient::rpc::kKnownHostsRefused ? 13 : 14);
        cellbase::LoginInfo info;
        if (opened.connection->login("sessionId=" + std::to_string(kNobody), "ownerEligible", info) != 0) _exit(15);
        cellbase::WireResult result;
        if (opened.connection->query("select getVersion()", result) != 0) _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no uid, 11 the copy unreadable, 12 the key readable, 13 the copy "
                                         "refused, 14 no connection, 15 login refused, 16 query failed";
}

// SIGPIPE at its default, as in a program that never touched it, for the
// length of a test; the suite's socket start-up ignores it otherwise.
class DefaultSigpipe {
public:
    DefaultSigpipe() {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &fallback, &old_);
    }
    ~DefaultSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }
    DefaultSigpipe(const DefaultSigpipe&) = delete;
    DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

private:
    struct sigaction old_ {};
};

// The link's own writes (a keepalive's request, the alert of a read that
// meets the end of the connection) must not raise SIGPIPE when the service
// dies: the link reports state 7, keeps trying while the service is away
// and comes back by itself, each time. Before, the process ended here.
TEST_F(GuiEndToEnd, TheLinkOutlivesTheServiceKilledWithSigpipeAtItsDefault) {
    network();
    const DefaultSigpipe sigpipe;
    auto service = std::make_unique<Service>(root_.path(), port_);
    ASSERT_TRUE(service->waitFor("Engine is running", 30)) << service->output();
    RecordingObserver observer;
    RpcClientOptions o = options();
    o.notifyRound = 50ms;  // a keepalive every quarter second
    RpcClient client(o);
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer)) << client.lastConnectError();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::size_t at = 0;
        const std::size_t before = observer.statusCount();
        service->kill9();
        ASSERT_TRUE(observer.waitState(kVpnLostService, kWait, before, &at));
        // Reconnects fail while the service is away.
        ASSERT_TRUE(eventually([&] { return client.lastConnectCode() == vpnclient::rpc::kErrNetwork; }, kWait));
        service = std::make_unique<Service>(root_.path(), port_);
        ASSERT_TRUE(service->waitFor("Engine is running", 30)) << service->output();
        ASSERT_TRUE(observer.waitState(kVpnDisconnected, kWait, at + 1)) << allLogs();
        EXPECT_EQ(client.linkState(), RpcLinkState::kConnected);
        vpncmgr::VpnStatus status;
        EXPECT_EQ(client.GetStatus(status), 0);
    }
    client.disconnect();
}

// A server on the service's port whose certificate is not the published one
// is refused with a clear reason; the real one is accepted.
TEST_F(GuiEndToEnd, LocalCertificatePin) {
    network();
    Service service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    const std::string good = readAll(published());
    crypto::Certificate other;
    ASSERT_TRUE(other.createSelfSigned(crypto::testing::weakServerRequest()));
    ASSERT_TRUE(crypto::writePemFile(other, published(), 0644));
    ASSERT_EQ(chmod(published().c_str(), 0644), 0);
    {
        RecordingObserver observer;
        RpcClient client(options());
        EXPECT_FALSE(client.connect(defaultLoginName(), true));
        EXPECT_EQ(client.lastConnectCode(), 604);
        EXPECT_NE(client.lastConnectError().find("differs from its published copy"), std::string::npos)
            << client.lastConnectError();
    }
    {
        std::ofstream out(published(), std::ios::trunc);
        out << good;
    }
    RpcClient client(options());
    EXPECT_TRUE(client.connect(defaultLoginName(), true)) << client.lastConnectError();
    std::string driver, version;
    EXPECT_EQ(client.GetVersion(driver, version), 0);
    EXPECT_NE(version, "");
    client.disconnect();
}

}  // namespace
}  // namespace vantrel::tvxsvc::e2e
