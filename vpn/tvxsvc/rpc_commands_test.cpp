// The control commands over the real TLS RPC server on 127.0.0.1, the real
// engine and manager, and the scripted tunnel. Which uid owns a connection
// comes from a table keyed by the client's port.

#include "tvxsvc/rpc_commands.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "cellbase/server.h"
#include "cellbase/testing/rpc_test_client.h"
#include "crypto/certificate.h"
#include "crypto/testing/test_certificate.h"
#include "libvpn/ssl_helper.h"
#include "log/log_man.h"
#include "platform/peer_uid.h"
#include "platform/registry.h"
#include "platform/testing/fake_peer_uid_lookup.h"
#include "tvxsvc/testing/fake_tunnel.h"
#include "tvxsvc/testing/test_service_root.h"
#include "tvxsvc/vcc_rpc.h"
#include "tvxsvc/vpn_engine.h"
#include "tvxsvc/vpn_manager.h"
#include "utils/testing/fake_clock.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/service_log.h"
#include "vpncmgr/vpn_config.h"
#include "vpncmgr/vpn_status.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::tvxsvc {
namespace {

using testing::FakeTunnel;
using testing::ServiceRootTest;
using vpncmgr::kUpdateStatus;
using namespace std::chrono_literals;
using cellbase::testing::RpcTestClient;

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {  // 30 s: a deadline only a fault reaches
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Certificate getters alive in this process (each test runs in its own).
int liveGetters() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "CertGetter") ++n;
    }
    return n;
}

// A TCP listener on 127.0.0.1 that completes connections and never answers:
// a certificate getter against it waits until the listener closes.
struct SilentServer {
    utils::UniqueFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::string port;
    bool listen() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0) {
            return false;
        }
        port = std::to_string(localPort(fd.get()));
        return true;
    }
    // Resets every queued connection.
    void close() { fd.reset(); }
};

// The user name field of a status push.
std::string pushedUser(const std::vector<uint8_t>& push) {
    if (push.size() != 455) return "<no status>";
    return std::string(reinterpret_cast<const char*>(push.data() + 3 + 292));
}

// One logged-in session with its own UDP socket for the pushes.
struct Session {
    RpcTestClient rpc;
    utils::UniqueFd udp;

    // Rows of a reply as (int, text); empty with `status` set on an error.
    struct Reply {
        uint32_t status = 0;
        std::vector<std::pair<int64_t, std::string>> rows;
    };
    Reply query(const std::string& text) {
        Reply out;
        auto r = rpc.query(text);
        if (!r) {
            out.status = 0xFFFFFFFF;
            return out;
        }
        out.status = r->header.status;
        if (r->result) {
            for (const auto& row : r->result->rows) {
                out.rows.emplace_back(row.cells.at(0).number, row.cells.size() > 1 ? row.cells[1].text : "");
            }
        }
        return out;
    }
    // The next push within `ms`.
    std::optional<std::vector<uint8_t>> push(int ms = 2000) {
        pollfd p{udp.get(), POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return std::nullopt;
        uint8_t buf[1500];
        const ssize_t n = recv(udp.get(), buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        auto payload = cellbase::decodeEvent(std::span(buf, static_cast<std::size_t>(n)));
        if (!payload) return std::nullopt;
        return std::vector<uint8_t>(payload->begin(), payload->end());
    }
    // The first status push within 5 s that `match` accepts.
    std::optional<std::vector<uint8_t>> pushWhere(const std::function<bool(const std::vector<uint8_t>&)>& match) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto p = push(100);
            if (p && p->size() == 455 && (*p)[0] == kUpdateStatus && match(*p)) return p;
        }
        return std::nullopt;
    }
    // Drops what was pushed so far; the last status push, if any.
    std::optional<std::vector<uint8_t>> drain() {
        std::optional<std::vector<uint8_t>> last;
        while (auto p = push(100)) {
            if ((*p)[0] == kUpdateStatus) last = p;
        }
        return last;
    }
};

class Commands : public ServiceRootTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(setUpRoot());
        ASSERT_TRUE(fsm_.init());
    }
    void TearDown() override {
        stopAll();
        tearDownRoot();
    }

    // Everything down, so that no thread logs any more.
    void stopAll() {
        stopService();
        fsm_.shutdown();
    }
    // Sessions, server, manager and engine down; the state machine stays.
    void stopService() {
        tunnel_.release();
        sessions_.clear();
        server_.reset();
        vpnManager_.reset();
        engine_.reset();
    }

    void start() {
        engine_ = std::make_unique<VpnEngine>(config_, fsm_, clock_);
        vpnManager_ = std::make_unique<VpnManager>(*engine_, *engine_);
        RpcServerOptions options{0, state_.path(), &registry_, &uids_, 300ms};
        options.clock = serverClock_;
        server_ = startRpcServer(*vpnManager_, options);
        ASSERT_TRUE(server_);
    }

    // A connection to the server that the lookup gives to `uid`.
    utils::UniqueFd connectionOf(uid_t uid) {
        // The uid is in the table before the server can look it up.
        utils::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
        uids_.setForClientPort(localPort(fd.get()), uid);
        addr.sin_port = htons(server_->port());
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
        return fd;
    }

    // A session of `uid` logged in as `login` (default: its own session).
    // `namesPort`: its event port named in the login, as the tray program
    // of this version does (the lookup refuses it); without, as the one of
    // the version before; both register.
    Session* login(uid_t uid, const std::string& description = "ownerEligible", std::string name = {},
                   bool namesPort = true) {
        auto s = std::make_unique<Session>();
        utils::UniqueFd fd = connectionOf(uid);
        if (!fd || !s->rpc.connect(server_->port(), std::move(fd))) return nullptr;
        if (name.empty()) name = "sessionId=" + std::to_string(uid);
        if (!s->rpc.login(name, description, cellbase::CB_MECH_PLAIN | cellbase::CB_MECH_OPEN_SESSION, namesPort)) {
            return nullptr;
        }
        s->udp.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s->udp.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
        uids_.setForClientPort(localPort(s->udp.get()), uid);
        RpcTestClient::sendRegistration(s->udp.get(), server_->port(), s->rpc.sessionId);
        if (s->query("select keepalive()").status != 0) return nullptr;
        sessions_.push_back(std::move(s));
        return sessions_.back().get();
    }
    void leave(Session* s) {
        std::erase_if(sessions_, [&](const auto& p) { return p.get() == s; });
    }

    utils::testing::TempFolder state_;
    platform::testing::FakePeerUidLookup uids_;
    utils::testing::FakeClock clock_{5'000'000};
    const utils::Clock* serverClock_ = nullptr;  // the RPC server's; null: the steady clock
    FakeTunnel tunnel_;
    VpnFSM fsm_{tunnel_};
    VpnConfig config_;
    std::unique_ptr<VpnEngine> engine_;
    std::unique_ptr<VpnManager> vpnManager_;
    std::unique_ptr<RpcServerHolder> server_;
    std::vector<std::unique_ptr<Session>> sessions_;
};

TEST_F(Commands, ArgumentsAreCountedAndNumbersChecked) {
    start();
    Session* a = login(kAlice);
    ASSERT_TRUE(a);
    struct Case {
        const char* query;
        uint32_t status;
    };
    const Case cases[] = {
        {"select connect('vpn.example', '4090', 'alice', 'pw')", 302},
        {"select connect('vpn.example', 'x4090', 'alice', 'pw', '0')", 302},
        {"select connect('vpn.example', '0', 'alice', 'pw', '0')", 302},
        {"select connect('vpn.example', '65536', 'alice', 'pw', '0')", 302},
        {"select disconnect('1')", 302},
        {"select getStatus('1')", 302},
        {"select detectRemoteCertificate('vpn.example', '70000')", 302},
        {"select acceptCertificate('x', '1')", 302},
        {"select notifyVCC('hi')", 302},
        // Out of range, never wrapped into another number.
        {"select disconnect('4294967297', '0')", 302},
        {"select disconnect('-4294967295', '0')", 302},
        {"select getServerCertificate('-2147483649')", 302},
        {"select acceptCertificate('99999999999999999999', '1')", 302},
        {"select acceptCertificate('1', '2')", 302},
        {"select acceptCertificate('1', '-1')", 302},
        // An id above 2^31 as the tray program writes it.
        {"select disconnect('-2147483648', '0')", 0},
        {"select notifyVCC('hi', '4294967296')", 302},
        {"select connect('vpn.example', '4294971386', 'alice', 'pw', '0')", 302},
        {"select keepalive('a', 'b', 'c')", 0},
        {"select getVersion()", 0},
        {"select disconnect('1', '0')", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(a->query(c.query).status, c.status);
    }
    EXPECT_TRUE(a->query("select keepalive(1)").rows.empty());
    EXPECT_TRUE(tunnel_.connects().empty());
}

// The function list is the service's own help: each command called with
// one value per argument its description names must be taken (never 302).
TEST_F(Commands, FuncListDescribesCallsTheServiceTakes) {
    start();
    Session* a = login(kAlice);
    ASSERT_TRUE(a);
    const std::map<std::string, std::string> samples = {
        {"<server>", "vpn.example"},
        {"<port>", "4090"},
        {"<username>", "alice"},
        {"<password>", "pw"},
        {"<vpn ID>", "1"},
        {"<persistent 0|1>", "0"},
        {"<data>", "hi"},
        {"<bcast>", "0"},
        {"<CA_ALLOW(1) | CA_DENY(0)>", "0"},
    };
    auto list = a->rpc.query("select FuncList()");
    ASSERT_TRUE(list && list->result);
    std::set<std::string> named;
    for (const auto& row : list->result->rows) {
        const std::string name = row.cells.at(0).text;
        const std::string description = row.cells.at(1).text;
        SCOPED_TRACE(name + " " + description);
        named.insert(name);
        std::string query = "select " + name + "(";
        for (std::size_t at = description.find('<'); at != std::string::npos; at = description.find('<', at + 1)) {
            const std::size_t end = description.find('>', at);
            ASSERT_NE(end, std::string::npos);
            const auto sample = samples.find(description.substr(at, end - at + 1));
            ASSERT_NE(sample, samples.end()) << "no sample value for " << description.substr(at, end - at + 1);
            query += (query.back() == '(' ? "'" : ", '") + sample->second + "'";
        }
        query += ")";
        EXPECT_EQ(a->query(query).status, 0u) << query;
    }
    EXPECT_EQ(named, (std::set<std::string>{"notifyVCC", "reloadConfig", "getServerCertificate", "acceptCertificate",
                                            "connect", "disconnect", "getStatus", "detectRemoteCertificate",
                                            "getDetectedRemoteCertificate", "getVersion", "keepalive"}));
}

// The tray program pins the service by this copy: it must be the running
// server's certificate, world-readable and never carry the key; a stale or
// loose copy is replaced at each start.
TEST_F(Commands, StartPublishesTheCertificateWithoutItsKey) {
    const std::string published = state_.path() + "/service-cert.pem";
    {
        std::ofstream stale(published);
        stale << "stale";
    }
    ASSERT_EQ(chmod(published.c_str(), 0666), 0);
    start();
    struct stat st {};
    ASSERT_EQ(lstat(published.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    std::ifstream in(published);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << text;
    EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
    // The same certificate as the one the server presents.
    RpcTestClient c;
    ASSERT_TRUE(c.connect(server_->port()));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    crypto::X509Ptr copy(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(copy);
    crypto::Certificate cert;
    cert.reset(copy.release());
    std::string fingerprint;
    ASSERT_TRUE(cert.fingerprint(fingerprint));
    EXPECT_EQ(fingerprint, cellbase::cellbase_server_fingerprint());
}

TEST_F(Commands, ConnectPushesAndOtherLogins) {
    start();
    Session* a = login(kAlice);
    ASSERT_TRUE(a);
    Session* viewer = login(kAlice, "");
    ASSERT_TRUE(viewer);
    Session* b = login(kBob);
    ASSERT_TRUE(b);

    // Not owner-eligible: refused (1, 0).
    auto refused = viewer->query("select connect('vpn.example', '4090', 'alice', 'pw', '0')");
    ASSERT_EQ(refused.rows.size(), 1u);
    EXPECT_EQ(refused.rows[0], (std::pair<int64_t, std::string>{1, ""}));

    auto r = a->query("select connect('vpn.example', '4090', 'alice', 's3cret', '0')");
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].first, 0);
    ASSERT_EQ(tunnel_.connects().size(), 1u);
    EXPECT_EQ(tunnel_.connects()[0].port, htons(4090));
    EXPECT_EQ(tunnel_.connects()[0].password, "s3cret");
    tunnel_.report(10);  // up

    ASSERT_TRUE(eventually([&] {
        auto s = a->query("select getStatus()");
        return s.rows.size() == 10 && s.rows[2].first == kVpnConnected;
    }));
    auto mine = a->query("select getStatus()");
    EXPECT_EQ(mine.rows[0].second, "vpn.example");
    EXPECT_EQ(mine.rows[1].second, "alice");
    EXPECT_EQ(mine.rows[4].first, 4090);
    EXPECT_EQ(mine.rows[5].first, 1);  // isOwner

    auto pushed = a->drain();
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->size(), 455u);
    EXPECT_EQ((*pushed)[1], 0x01);
    EXPECT_EQ((*pushed)[2], 0xC4);
    EXPECT_EQ((*pushed)[3 + 7], kVpnConnected);

    // Another login sees the state but neither the user name nor may it end it.
    auto theirs = b->query("select getStatus()");
    ASSERT_EQ(theirs.rows.size(), 10u);
    EXPECT_EQ(theirs.rows[2].first, kVpnConnected);
    EXPECT_EQ(theirs.rows[1].second, "");
    EXPECT_EQ(theirs.rows[5].first, 0);
    auto bPush = b->drain();
    ASSERT_TRUE(bPush);
    EXPECT_EQ((*bPush)[3 + 292], 0);  // user
    const uint32_t vpnId = static_cast<uint32_t>(mine.rows[1].first);
    EXPECT_EQ(b->query("select disconnect('" + std::to_string(vpnId) + "', '0')").rows[0].first, 1);
    EXPECT_EQ(tunnel_.disconnects(), 0);

    // The same login without eligibility may end it.
    EXPECT_EQ(viewer->query("select disconnect('" + std::to_string(vpnId) + "', '0')").rows[0].first, 0);
    EXPECT_TRUE(eventually([&] { return tunnel_.disconnects() == 1; }));

    stopAll();
    const std::string logs = readLog("debug.log");
    EXPECT_EQ(logs.find("s3cret"), std::string::npos);
}

TEST_F(Commands, OwnershipPassesWithinTheLoginAndTheLastOneDisconnects) {
    start();
    Session* a = login(kAlice);
    Session* a2 = login(kAlice);
    Session* b = login(kBob);
    ASSERT_TRUE(a && a2 && b);
    ASSERT_EQ(a->query("select connect('vpn.example', '4090', 'alice', 'pw', '0')").rows[0].first, 0);
    tunnel_.report(10);
    leave(a);
    EXPECT_TRUE(eventually([&] {
        auto s = a2->query("select getStatus()");
        return s.rows.size() == 10 && s.rows[5].first == 1;
    }));
    EXPECT_EQ(tunnel_.disconnects(), 0);
    leave(a2);
    EXPECT_TRUE(eventually([&] { return tunnel_.disconnects() == 1; }));
}

TEST_F(Commands, NotificationsReachTheLoginAndOnlyAdministratorsBroadcast) {
    start();
    Session* a = login(kAlice);
    Session* a2 = login(kAlice);
    Session* b = login(kBob);
    Session* root = login(0);
    ASSERT_TRUE(a && a2 && b && root);
    for (Session* s : {a, a2, b, root}) s->drain();
    EXPECT_EQ(a->query("select notifyVCC('hello', '0')").rows[0].first, 0);
    auto got = a2->push();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<uint8_t>{0xFD, 0x00, 0x06, 'h', 'e', 'l', 'l', 'o', 0}));
    EXPECT_FALSE(b->push(200));
    EXPECT_FALSE(a->push(200));
    // A user's broadcast is refused and reaches nobody, not even its own login.
    auto refused = a->query("select notifyVCC('Your VPN password expired', '1')");
    ASSERT_EQ(refused.rows.size(), 1u);
    EXPECT_EQ(refused.rows[0], (std::pair<int64_t, std::string>{1, ""}));
    EXPECT_FALSE(b->push(200));
    EXPECT_FALSE(root->push(200));
    EXPECT_FALSE(a2->push(200));
    // Root's reaches every other client.
    EXPECT_EQ(root->query("select notifyVCC('all', '1')").rows[0].first, 0);
    for (Session* s : {a, a2, b}) {
        auto p = s->push();
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, (std::vector<uint8_t>{0xFD, 0x00, 0x04, 'a', 'l', 'l', 0}));
    }
    EXPECT_FALSE(root->push(200));
    // The longest text one event holds reaches the others; a longer one is
    // refused, not reported sent.
    for (const auto& [length, result] : {std::pair{503, 0}, std::pair{504, 1}, std::pair{4000, 1}}) {
        SCOPED_TRACE(length);
        const std::string text(static_cast<std::size_t>(length), 'n');
        EXPECT_EQ(root->query("select notifyVCC('" + text + "', '1')").rows[0].first, result);
        auto p = b->push(result == 0 ? 5000 : 200);
        EXPECT_EQ(p.has_value(), result == 0);
        if (p) {
            EXPECT_EQ(p->size(), 3u + static_cast<std::size_t>(length) + 1u);
        }
    }
}

// A tray program of the version before the sealed pushes is told once,
// when its registration counts, to start again; one of this version never.
TEST_F(Commands, ATrayProgramOfTheEarlierVersionIsToldOnceToStartAgain) {
    start();
    Session* current = login(kAlice);
    Session* earlier = login(kAlice, "ownerEligible", {}, false);
    ASSERT_TRUE(current && earlier);
    const std::string text =
        "The Vantrel VPN Client Service was updated: quit this program and start it again. Until then, the status "
        "and messages it shows may come from another user of this computer.";
    std::vector<uint8_t> note = {0xFD, 0x00, static_cast<uint8_t>(text.size() + 1)};
    note.insert(note.end(), text.begin(), text.end());
    note.push_back(0);
    EXPECT_EQ(earlier->push(5000), note);
    // It registers again (with each keepalive until a push came): nothing
    // more of it.
    RpcTestClient::sendRegistration(earlier->udp.get(), server_->port(), earlier->rpc.sessionId);
    ASSERT_EQ(current->query("select notifyVCC('hello', '0')").rows[0].first, 0);
    const std::vector<uint8_t> hello = {0xFD, 0x00, 0x06, 'h', 'e', 'l', 'l', 'o', 0};
    EXPECT_EQ(earlier->push(), hello);
    ASSERT_EQ(earlier->query("select notifyVCC('hello', '0')").rows[0].first, 0);
    EXPECT_EQ(current->push(), hello) << "its first push";
    for (Session* s : {current, earlier}) {
        while (auto more = s->push(300)) EXPECT_NE(*more, note);
    }
}

TEST_F(Commands, PersistentConnectByAUserDialsTheMachinesConnection) {
    std::string pinned;
    ASSERT_EQ(vpn::getCertificateFingerprint(crypto::testing::sharedCertificate().get(), pinned), 0);
    // Switched on by hand after the start, without a reload: not dialled yet.
    writePersistent("machine.example", 4090, "machine-pw", false, pinned);
    start();
    ASSERT_TRUE(tunnel_.connects().empty());
    writePersistent("machine.example", 4090, "machine-pw", true, pinned);
    Session* a = login(kAlice);
    Session* root = login(0);
    ASSERT_TRUE(a && root);
    struct Case {
        const char* name;
        Session* caller;
        const char* server;
        const char* port;
        int result;
        const char* dialled;  // password the tunnel got; null: nothing dialled
        int certificate;      // the engine's answer to the server's certificate
        int isOwner;
    };
    const Case kCases[] = {
        {"user, another server", a, "evil.example", "4090", 1, nullptr, 0, 0},
        {"user, another port", a, "machine.example", "443", 1, nullptr, 0, 0},
        {"user, the file's names", a, "machine.example", "4090", 0, "machine-pw", 1, 0},
        // It failed (121 below): the service's own redial comes first.
        {"user again, within the redial delay", a, "machine.example", "4090", 1, nullptr, 0, 0},
        {"root moves it with its own", root, "machine.example", "4090", 0, "root-pw", 2, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = tunnel_.connects().size();
        const std::string password = c.caller == root ? "root-pw" : "alice-pw";
        auto r = c.caller->query(std::string("select connect('") + c.server + "', '" + c.port + "', 'machine-user', '" +
                                 password + "', '1')");
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(r.rows[0].first, c.result);
        if (!c.dialled) {
            EXPECT_EQ(tunnel_.connects().size(), before);
            continue;
        }
        ASSERT_EQ(tunnel_.connects().size(), before + 1);
        EXPECT_EQ(tunnel_.connects().back().password, c.dialled);
        EXPECT_EQ(tunnel_.askCertificate(crypto::testing::sharedCertificate().get()), c.certificate);
        auto s = c.caller->query("select getStatus()");
        ASSERT_EQ(s.rows.size(), 10u);
        EXPECT_EQ(s.rows[5].first, c.isOwner);
        EXPECT_EQ(s.rows[6].first, 1);  // persistent
        tunnel_.report(121);
    }
    stopAll();
    const std::string logs = readLog("debug.log");
    EXPECT_NE(logs.find("the persistent connection is the machine's"), std::string::npos);
    EXPECT_EQ(logs.find("alice-pw"), std::string::npos);
}

TEST_F(Commands, OnlyTheOwnersLoginAndRootSeeTheUserName) {
    struct Case {
        const char* name;
        bool persistentCfg;  // the machine's connection, up without an owner
        bool ownerLeaves;    // the owner's login has no eligible client left
        const char* alice;   // what alice's other, not eligible client sees
        const char* bob;
        const char* root;
    };
    const Case kCases[] = {
        {"owned by alice", false, false, "alice", "", "alice"},
        {"owner gone", false, true, "", "", "alice"},
        {"persistent connection", true, false, "", "", "machine-user"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        stopService();
        ASSERT_EQ(fsm_.GetStatus(nullptr), kVpnDisconnected);
        if (c.persistentCfg) {
            writePersistent("machine.example", 4090, "machine-pw", true);
        } else {
            unlink((etc_ + "/persistent.cfg").c_str());
        }
        start();
        Session* owner = login(kAlice);
        Session* viewer = login(kAlice, "");
        Session* b = login(kBob);
        Session* root = login(0);
        ASSERT_TRUE(owner && viewer && b && root);
        if (!c.persistentCfg) {
            ASSERT_EQ(owner->query("select connect('vpn.example', '4090', 'alice', 'pw', '0')").rows[0].first, 0);
        }
        tunnel_.report(10);  // up
        ASSERT_TRUE(eventually([&] { return root->query("select getStatus()").rows.at(2).first == kVpnConnected; }));
        if (c.ownerLeaves) {
            const int before = tunnel_.disconnects();
            leave(owner);
            ASSERT_TRUE(eventually([&] { return tunnel_.disconnects() == before + 1; }));
            // sameUser: alice's login no longer has the owner.
            ASSERT_TRUE(eventually([&] { return viewer->query("select getStatus()").rows.at(7).first == 0; }));
        }
        // A push that surely follows all of the above.
        tunnel_.safeLan(true);
        const std::pair<Session*, const char*> kViews[] = {{viewer, c.alice}, {b, c.bob}, {root, c.root}};
        for (const auto& [session, expected] : kViews) {
            EXPECT_EQ(session->query("select getStatus()").rows.at(1).second, expected);
            auto pushed = session->pushWhere([](const std::vector<uint8_t>& p) { return p[3 + 28] == 1; });
            ASSERT_TRUE(pushed);
            EXPECT_EQ(pushedUser(*pushed), expected);
        }
    }
}

TEST_F(Commands, OneDetectionPerUidUntilItsGetterEnds) {
    start();
    Session* a = login(kAlice);
    Session* a2 = login(kAlice);
    Session* b = login(kBob);
    ASSERT_TRUE(a && a2 && b);
    SilentServer silent;
    ASSERT_TRUE(silent.listen());
    const std::string detect = "select detectRemoteCertificate('127.0.0.1', '" + silent.port + "')";

    auto none = a->query("select getDetectedRemoteCertificate()");
    ASSERT_EQ(none.rows.size(), 3u);
    EXPECT_EQ(none.rows[1].first, 0);

    EXPECT_EQ(a->query(detect).rows[0].first, 0);
    EXPECT_EQ(a2->query(detect).rows[0].first, 1);
    EXPECT_EQ(b->query(detect).rows[0].first, 0);
    // After the time-out the answer reads as failed, but the getter still runs.
    ASSERT_TRUE(eventually([&] {
        return a->query("select getDetectedRemoteCertificate()").rows.at(1).first == DetectCertificateContext::kFailed;
    }));
    EXPECT_EQ(a->query("select getDetectedRemoteCertificate()").rows.at(2).first, vpn::VPNERR_TIMEOUT);
    EXPECT_EQ(a2->query(detect).rows[0].first, 1);
    // Nor does leaving free the uid.
    leave(a);
    leave(a2);
    Session* again = login(kAlice);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->query(detect).rows[0].first, 1);
    // Once the getters have ended, the uid may detect again.
    silent.close();
    EXPECT_TRUE(eventually([&] { return again->query(detect).rows[0].first == 0; }));
}

TEST_F(Commands, RunningDetectionsAreCapped) {
    start();
    SilentServer silent;
    ASSERT_TRUE(silent.listen());
    const std::string detect = "select detectRemoteCertificate('127.0.0.1', '" + silent.port + "')";
    // Login, detect, logout, each time with another uid.
    constexpr uid_t kFirst = 3000;
    constexpr int kCycles = static_cast<int>(kMaxCertificateGetters) + 4;
    int started = 0;
    for (int i = 0; i < kCycles; ++i) {
        SCOPED_TRACE(i);
        Session* s = login(kFirst + static_cast<uid_t>(i));
        ASSERT_TRUE(s);
        const auto r = s->query(detect);
        ASSERT_EQ(r.rows.size(), 1u);
        if (r.rows[0].first == 0) ++started;
        leave(s);
        ASSERT_LE(liveGetters(), static_cast<int>(kMaxCertificateGetters));
    }
    EXPECT_EQ(started, static_cast<int>(kMaxCertificateGetters));
    // The first uid again: its getter still runs.
    Session* first = login(kFirst);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->query(detect).rows[0].first, 1);
    // All end when the server goes; then detections start again.
    silent.close();
    ASSERT_TRUE(eventually([&] { return liveGetters() == 0; }));
    Session* last = login(kFirst + kCycles);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->query(detect).rows[0].first, 0);
}

// The service's logs on a clock the test moves (their ration windows end
// only when it does), and the server on another, for the library's own
// rations, whose pauses last a hundredth of their span.
class RpcLibraryLines : public Commands {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Commands::SetUp());
        logs_.close();
        ASSERT_TRUE(steppedLogs_.open());
        serverClock_ = &stepped_;
    }

    utils::testing::FakeClock logClock_;
    utils::testing::FakeClock stepped_{1, 100};
    vpncmgr::testing::TestServiceLogs steppedLogs_{&logClock_};  // closed after TearDown has stopped the server
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Each kind of line the RPC library writes has its own ration for each uid,
// and its notices name it: a user's refused logins past theirs leave room
// for the line about a session ended for his next login.
TEST_F(RpcLibraryLines, EachKindHasItsOwnRationAndItsNoticesNameIt) {
    start();
    constexpr int kRefusals = 21;
    for (int i = 0; i < kRefusals; ++i) {
        // Within the library's own ration of 10 a second.
        if (i % 10 == 0) stepped_.advance(1s);
        RpcTestClient c;
        ASSERT_TRUE(c.connect(server_->port(), connectionOf(kAlice)));
        ASSERT_FALSE(c.login("sessionId=" + std::to_string(kBob)));
        // The line is written before the server closes.
        ASSERT_TRUE(cellbase::testing::closedByPeer(c.fd(), 10000));
    }
    // Four other uids fill the table; alice's login ends one of their sessions.
    std::vector<std::unique_ptr<RpcTestClient>> held;
    for (int i = 0; i < cellbase::kMaxSessions; ++i) {
        const uid_t uid = 2000 + static_cast<uid_t>(i / 8);
        held.push_back(std::make_unique<RpcTestClient>());
        ASSERT_TRUE(held.back()->connect(server_->port(), connectionOf(uid)));
        ASSERT_TRUE(held.back()->login("sessionId=" + std::to_string(uid))) << i;
    }
    RpcTestClient alice;
    ASSERT_TRUE(alice.connect(server_->port(), connectionOf(kAlice)));
    ASSERT_TRUE(alice.login("sessionId=" + std::to_string(kAlice)));
    stopAll();
    const std::string log = steppedLogs_.read("error.log");
    EXPECT_EQ(count(log, "RpcServer: Cannot authenticate client: failed credentials (code 64)\r\n"), 20u) << log;
    EXPECT_EQ(count(log,
                    "Lines like \"RpcServer: Cannot authenticate client: failed credentials (code %d)\" are "
                    "held back (uid 1000): more than 20 in 10 s.\r\n"),
              1u)
        << log;
    EXPECT_EQ(count(log, "ended to make room for a client of uid 1000\r\n"), 1u) << log;
}

TEST(Administrators, RootAndGroupMembers) {
    EXPECT_TRUE(isAdministrator(0, ""));
    EXPECT_FALSE(isAdministrator(4242424, "sudo"));  // no such user
    EXPECT_FALSE(isAdministrator(65534, ""));
}

}  // namespace
}  // namespace vantrel::tvxsvc
