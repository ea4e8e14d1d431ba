// RpcClient against the real control RPC server of the database library on
// 127.0.0.1 (TLS, login, UDP events), whose registered functions stand in
// for the service's commands.

#include "client/vpnclient/rpc/rpc_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cellbase/database.h"
#include "cellbase/result.h"
#include "cellbase/server.h"
#include "client/vpnclient/rpc/testing/recording_observer.h"
#include "crypto/pem_file.h"
#include "crypto/testing/test_certificate.h"
#include "log/log_man.h"
#include "platform/peer_uid.h"
#include "utils/testing/temp_folder.h"
#include "utils/testing/thread_sleeps.h"
#include "utils/testing/udp_as.h"
#include "utils/unique_fd.h"
#include "vpncmgr/service_log.h"

namespace vantrel::vpnclient::rpc {
namespace {

using namespace std::chrono_literals;
using cellbase::cellbase_result;
using cellbase::CellbaseSession;
using cellbase::CellbaseValueType;
using testing::RecordingObserver;

constexpr auto kWait = 20s;

// What the stand-in service saw and how it answers.
struct Service {
    std::mutex mu;  // guards the vectors
    std::vector<std::vector<std::string>> calls;
    std::atomic<int> keepalives{0};
    std::atomic<int> statusCode{0};  // a non-zero database error for getStatus
    std::atomic<int> statusRows{10};
    std::atomic<int> statusState{3};
    std::atomic<int> statusError{0};
    // Not negative: right after answering getStatus the service's state
    // changes to this one, and the session is told.
    std::atomic<int> pushAfterStatus{-1};
    // False: as the previous release, whose keepalive holds no events.
    std::atomic<bool> holdsEvents{true};
    // The PEM rows of getServerCertificate: 0 right, 1 a length that does
    // not match its line, 2 none.
    std::atomic<int> certRows{0};
};
Service& service() {
    static Service s;
    return s;
}

void record(const char* name, int argc, const char* const* argv) {
    std::vector<std::string> call{name};
    for (int i = 0; i < argc; ++i) call.emplace_back(argv[i]);
    std::lock_guard lock(service().mu);
    service().calls.push_back(std::move(call));
}

std::unique_ptr<cellbase_result> list() {
    auto r = std::make_unique<cellbase_result>(0);
    r->addColumn("resultInt", CellbaseValueType::INT, 4);
    r->addColumn("resultString", CellbaseValueType::STRING, 128);
    return r;
}
void row(cellbase_result& r, uint32_t value, std::string_view text) {
    r.addRow();
    r.putInt(value);
    r.putText(text);
}
void pemRows(cellbase_result& r) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), crypto::testing::sharedCertificate().get());
    char piece[128];
    int n;
    while ((n = BIO_gets(bio.get(), piece, sizeof piece)) > 0) {
        row(r, static_cast<uint32_t>(n), std::string_view(piece, static_cast<std::size_t>(n)));
    }
}

int fnPair(std::unique_ptr<cellbase_result>& out, uint32_t a, uint32_t b) {
    out = std::make_unique<cellbase_result>(0);
    out->addColumn("result1", CellbaseValueType::INT, 4);
    out->addColumn("result2", CellbaseValueType::INT, 4);
    out->addRow();
    out->putInt(a);
    out->putInt(b);
    return 0;
}

#define RECORDING(fn, answer)                                                                            \
    int fn(std::unique_ptr<cellbase_result>& out, int argc, const char* const* argv, CellbaseSession*) { \
        record(#fn, argc, argv);                                                                         \
        answer;                                                                                          \
    }
RECORDING(connect, return fnPair(out, 0, 77))
RECORDING(disconnect, return fnPair(out, 0, 0))
RECORDING(acceptCertificate, return fnPair(out, 0, 0))
RECORDING(notifyVCC, return fnPair(out, 0, 0))
RECORDING(reloadConfig, return fnPair(out, 5, 0))
RECORDING(detectRemoteCertificate, return fnPair(out, 0, 0))
#undef RECORDING

std::vector<uint8_t> statusPacket(uint32_t state, uint16_t length = 452, uint32_t error = 9);

int getStatus(std::unique_ptr<cellbase_result>& out, int, const char* const*, CellbaseSession* session) {
    if (service().statusCode != 0) return service().statusCode;
    out = list();
    const uint32_t values[10] = {0,
                                 77,
                                 static_cast<uint32_t>(service().statusState.load()),
                                 static_cast<uint32_t>(service().statusError.load()),
                                 4090,
                                 1,
                                 0,
                                 1,
                                 0,
                                 1700000000};
    const char* texts[10] = {"vpn.example", "alice", "r"};
    for (int i = 0; i < service().statusRows; ++i) row(*out, values[i], texts[i] ? texts[i] : "");
    if (const int next = service().pushAfterStatus.exchange(-1); next >= 0) {
        const std::vector<uint8_t> push = statusPacket(static_cast<uint32_t>(next));
        cellbase::cellbase_server_send_event(push.data(), push.size(), session);
    }
    return 0;
}
// As the service's: a keepalive naming an event number gets the session's
// held events from it on.
int keepalive(std::unique_ptr<cellbase_result>& out, int argc, const char* const* argv, CellbaseSession* session) {
    ++service().keepalives;
    if (argc == 1 && service().holdsEvents)
        out = cellbase::cellbase_server_held_events(session, std::strtoull(argv[0], nullptr, 10));
    return 0;
}
int getVersion(std::unique_ptr<cellbase_result>& out, int, const char* const*, CellbaseSession*) {
    out = list();
    row(*out, 0, "6.6.0 (tap)");
    row(*out, 0, "6.6.0 build 5729");
    return 0;
}
int getServerCertificate(std::unique_ptr<cellbase_result>& out, int argc, const char* const* argv, CellbaseSession*) {
    record("getServerCertificate", argc, argv);
    out = list();
    row(*out, 0, "");
    if (service().certRows == 0) pemRows(*out);
    if (service().certRows == 1) row(*out, 5, "-----BEGIN CERTIFICATE-----\n");
    return 0;
}
int getDetectedRemoteCertificate(std::unique_ptr<cellbase_result>& out, int, const char* const*, CellbaseSession*) {
    out = list();
    row(*out, 0, "");
    row(*out, 1, "");
    row(*out, 0, "");
    pemRows(*out);
    return 0;
}

class RpcClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cellbase::cellbase_database()) cellbase::cellbase_init("rpc client test");
        service().statusCode = 0;
        service().statusRows = 10;
        service().statusState = 3;
        service().statusError = 0;
        service().pushAfterStatus = -1;
        service().holdsEvents = true;
        service().certRows = 0;
        {
            std::lock_guard lock(service().mu);
            service().calls.clear();
        }
        using cellbase::cellbase_create_function;
        cellbase_create_function("connect", connect, 0);
        cellbase_create_function("disconnect", disconnect, 0);
        cellbase_create_function("acceptCertificate", acceptCertificate, 0);
        cellbase_create_function("notifyVCC", notifyVCC, 0);
        cellbase_create_function("reloadConfig", reloadConfig, 0);
        cellbase_create_function("detectRemoteCertificate", detectRemoteCertificate, 0);
        cellbase_create_function("getStatus", getStatus, 0);
        cellbase_create_function("keepalive", keepalive, 0);
        cellbase_create_function("getVersion", getVersion, 0);
        cellbase_create_function("getServerCertificate", getServerCertificate, 0);
        cellbase_create_function("getDetectedRemoteCertificate", getDetectedRemoteCertificate, 0);
    }
    void TearDown() override { cellbase::cellbase_server_stop(); }

    // The server (again on the same port after the first start) and its
    // published copy, root's and 0644 as the service writes it.
    void startServer(uint16_t apiMinor = cellbase::CB_API_MINOR, platform::PeerUidLookup* lookup = nullptr) {
        cellbase::CellbaseServerSettings settings;
        settings.port = port_;
        settings.baseDir = state_.path();
        settings.apiMinor = apiMinor;
        settings.peerUidLookup = lookup;
        // As the service's: a status supersedes the one before.
        settings.statusEventKind = vpncmgr::kUpdateStatus;
        start(settings);
    }
    // The server on sockets bound as systemd's socket unit binds them
    // (SO_REUSEADDR on both) at 127.0.0.1:`port`, and passed to it.
    void startServerOnPassedSockets(uint16_t port) {
        const int on = 1;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        utils::UniqueFd stream(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        utils::UniqueFd datagram(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        setsockopt(stream.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(datagram.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ASSERT_EQ(bind(stream.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(listen(stream.get(), 16), 0);
        ASSERT_EQ(bind(datagram.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        cellbase::CellbaseServerSettings settings;
        settings.baseDir = state_.path();
        settings.passedStream = stream.release();
        settings.passedDatagram = datagram.release();
        start(settings);
    }
    void start(cellbase::CellbaseServerSettings& settings) {
        ASSERT_EQ(cellbase::cellbase_server_start(settings), 0) << settings.errorText;
        port_ = settings.port;
        std::filesystem::copy_file(state_ / "dbSSL/server.crt", state_ / "service-cert.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chmod((state_ / "service-cert.pem").c_str(), 0644), 0);
    }

    // A port whose TCP and UDP sides are free now.
    static uint16_t freePort() {
        for (;;) {
            utils::UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(probe.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
            socklen_t len = sizeof at;
            getsockname(probe.get(), reinterpret_cast<sockaddr*>(&at), &len);
            utils::UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (bind(udp.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return ntohs(at.sin_port);
        }
    }

    RpcClientOptions options() {
        RpcClientOptions o;
        o.port = port_;
        o.transport.serviceCertPath = state_ / "service-cert.pem";
        o.knownHosts = std::make_shared<KnownHostsStore>(home_ / "known_hosts.cfg");
        return o;
    }
    // A link of the test's own to the service, logged in.
    void openLink(std::unique_ptr<RpcConnection>& link) {
        KnownHostsStore store(home_ / "known_hosts.cfg");
        auto opened = RpcConnection::open("127.0.0.1", port_, options().transport, store, {});
        ASSERT_TRUE(opened.connection) << opened.error;
        link = std::move(opened.connection);
        cellbase::LoginInfo info;
        ASSERT_EQ(link->login(defaultLoginName(), "ownerEligible", info), 0);
    }
    std::vector<std::vector<std::string>> calls(const std::string& name) {
        std::lock_guard lock(service().mu);
        std::vector<std::vector<std::string>> out;
        for (const auto& c : service().calls) {
            if (c[0] == name) out.push_back(c);
        }
        return out;
    }

    utils::testing::TempFolder state_;
    utils::testing::TempFolder home_;
    uint16_t port_ = 0;
};

TEST_F(RpcClientTest, OperationsCarryTextsAsTypedAndReadTheirRows) {
    startServer();
    RecordingObserver observer;
    RpcClient client(options());
    // The operations' queries; the link's own keepalive, sent from its thread
    // whenever a second has passed, is no operation's.
    std::mutex sentMu;
    std::size_t sentCount = 0;
    client.onQueryForTest = [&](const std::string& q) {
        std::lock_guard lock(sentMu);
        if (q != "select keepalive()") ++sentCount;
    };
    const auto sent = [&] {
        std::lock_guard lock(sentMu);
        return sentCount;
    };
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer)) << client.lastConnectError();
    EXPECT_EQ(client.linkState(), RpcLinkState::kConnected);

    // Texts that would end the quoted argument or the call, or add one.
    const std::string password = "pa\"ss), 'x\\y\x01\x1b\ttail";
    const std::string server = "vpn.example\"), (\"evil";
    const std::string user = "o'neil\nroot";
    uint32_t vpnId = 0;
    EXPECT_EQ(client.Connect(vpnId, server, htons(4090), user, password, true), 0);
    EXPECT_EQ(vpnId, 77u);
    ASSERT_EQ(calls("connect").size(), 1u);
    EXPECT_EQ(calls("connect")[0], (std::vector<std::string>{"connect", server, "4090", user, password, "1"}));

    vpncmgr::VpnStatus status;
    EXPECT_EQ(client.GetStatus(status), 0);
    EXPECT_EQ(status.vpnId, 77u);
    EXPECT_EQ(status.state, 3);
    EXPECT_EQ(std::string(status.server), "vpn.example");
    EXPECT_EQ(std::string(status.user), "alice");
    EXPECT_EQ(std::string(status.reserved), "r");
    uint16_t port;
    std::memcpy(&port, &status.port, 2);
    EXPECT_EQ(ntohs(port), 4090);
    EXPECT_TRUE(status.isOwner);
    EXPECT_FALSE(status.persistent);
    EXPECT_TRUE(status.sameUser);
    EXPECT_EQ(status.connectedSince, 1700000000u);

    std::string driver, serviceVersion;
    EXPECT_EQ(client.GetVersion(driver, serviceVersion), 0);
    EXPECT_EQ(driver, "6.6.0 (tap)");
    EXPECT_EQ(serviceVersion, "6.6.0 build 5729");

    crypto::X509Ptr cert;
    EXPECT_EQ(client.GetServerCertificate(cert, 77), 0);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_cmp(cert.get(), crypto::testing::sharedCertificate().get()), 0);

    EXPECT_EQ(client.AcceptCertificate(77, 1), 0);
    EXPECT_EQ(client.Disconnect(77, false), 0);
    EXPECT_EQ(client.ReloadConfig(), 5);  // the service's result passes through
    EXPECT_EQ(client.NotifyVCC("hello \"all\")", true), 0);
    EXPECT_EQ(calls("notifyVCC").back(), (std::vector<std::string>{"notifyVCC", "hello \"all\")", "1"}));

    vpncmgr::DetectContextHolder holder;
    EXPECT_EQ(client.DetectRemoteCertificate(holder, "host\"), x(", htons(443)), 0);
    EXPECT_EQ(calls("detectRemoteCertificate").back(),
              (std::vector<std::string>{"detectRemoteCertificate", "host\"), x(", "443"}));
    ASSERT_TRUE(holder);
    vpncmgr::DetectionInfo info;
    crypto::X509Ptr detected;
    EXPECT_EQ(client.GetDetectedRemoteCertificate(info, detected, holder), 0);
    EXPECT_EQ(info.state, 1);
    ASSERT_TRUE(detected);
    EXPECT_EQ(holder->state(), 1);
    // Answered from the holder now, without a query.
    const std::size_t before = sent();
    EXPECT_EQ(client.GetDetectedRemoteCertificate(info, detected, holder), 0);
    EXPECT_EQ(sent(), before);

    // Texts that cannot be sent as typed, and a query that does not fit,
    // are refused with 1 and send nothing.
    EXPECT_EQ(client.Connect(vpnId, server, htons(4090), user, std::string("a\0b", 3), false), 1);
    EXPECT_EQ(client.Connect(vpnId, std::string(1000, 's'), htons(4090), user, "pw", false), 1);
    EXPECT_EQ(client.NotifyVCC(std::string(1010, 'n'), false), 1);
    EXPECT_EQ(sent(), before);
    EXPECT_EQ(calls("connect").size(), 1u);
    EXPECT_EQ(client.linkState(), RpcLinkState::kConnected);

    client.disconnect();
    EXPECT_EQ(client.linkState(), RpcLinkState::kDisconnected);
    EXPECT_EQ(client.GetStatus(status), 2);
    EXPECT_EQ(status.state, 7);
}

// The status record as the service's datagram carries it, by hand.
std::vector<uint8_t> statusPacket(uint32_t state, uint16_t length, uint32_t error) {
    std::vector<uint8_t> p(3 + 452, 0);
    p[0] = 0xFE;
    p[1] = static_cast<uint8_t>(length >> 8);
    p[2] = static_cast<uint8_t>(length);
    uint8_t* r = p.data() + 3;
    r[3] = 77;                                  // vpnId
    r[7] = state;                               // state
    r[12] = static_cast<uint8_t>(error >> 24);  // error
    r[13] = static_cast<uint8_t>(error >> 16);
    r[14] = static_cast<uint8_t>(error >> 8);
    r[15] = static_cast<uint8_t>(error);
    r[16] = 0x0F;  // port 4090, network order
    r[17] = 0xFA;
    r[20] = 1;  // isOwner
    std::memcpy(r + 36, "vpn.example", 11);
    std::memcpy(r + 292, "alice", 5);
    return p;
}
std::vector<uint8_t> notePacket(const std::string& text) {
    std::vector<uint8_t> p(3 + text.size() + 1, 0);
    p[0] = 0xFD;
    p[2] = static_cast<uint8_t>(text.size() + 1);
    std::memcpy(p.data() + 3, text.data(), text.size());
    return p;
}
void sendEvent(const std::vector<uint8_t>& p) { cellbase::cellbase_server_send_event(p.data(), p.size(), nullptr); }

TEST_F(RpcClientTest, PushesReachTheObserverOnceEach) {
    startServer();
    RecordingObserver observer;
    RpcClient client(options());
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer));
    // The session takes events once its thread has started it: repeat
    // until one arrives.
    for (int i = 0; i < 200 && !observer.waitNote("primer", 100ms); ++i) sendEvent(notePacket("primer"));
    ASSERT_TRUE(observer.waitNote("primer", 1ms));
    const std::size_t primers = observer.notes().size();

    sendEvent(statusPacket(2));
    sendEvent(statusPacket(3, 451));                         // wrong length field: dropped
    sendEvent({0xFE, 0x01});                                 // too short: dropped
    sendEvent({0x42, 0x00, 0x01, 0x00});                     // unknown kind: dropped
    sendEvent({0xFD, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'});  // no NUL: bounded by its length
    sendEvent(statusPacket(3));
    sendEvent(notePacket("last"));
    ASSERT_TRUE(observer.waitNote("last", kWait));
    const auto statuses = observer.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].state, 2);
    EXPECT_EQ(statuses[1].state, 3);
    EXPECT_EQ(statuses[0].vpnId, 77u);
    EXPECT_EQ(statuses[0].error, 9);
    EXPECT_TRUE(statuses[0].isOwner);
    EXPECT_EQ(std::string(statuses[0].server), "vpn.example");
    EXPECT_EQ(std::string(statuses[0].user), "alice");
    uint16_t port;
    std::memcpy(&port, &statuses[0].port, 2);
    EXPECT_EQ(ntohs(port), 4090);
    const auto notes = observer.notes();
    EXPECT_EQ(std::vector<std::string>(notes.begin() + static_cast<long>(primers), notes.end()),
              (std::vector<std::string>{"abcde", "last"}));
}

// A service whose kernel names another uid for the client's event port does
// not take it: the client says so in the error log, takes no push and reads
// the status over its session with each keepalive instead.
TEST_F(RpcClientTest, WithoutPushesTheStatusIsReadWithEachKeepalive) {
    struct OtherUdpHolder final : platform::PeerUidLookup {
        std::optional<uid_t> clientUid(const sockaddr_in& client, const sockaddr_in& server) override {
            return platform::systemPeerUidLookup().clientUid(client, server);
        }
        std::optional<uid_t> udpSenderUid(const sockaddr_in&, const sockaddr_in&) override { return getuid() + 1; }
    } lookup;
    startServer(cellbase::CB_API_MINOR, &lookup);
    utils::testing::TempFolder logs;
    log::LogMan logMan("");
    ASSERT_TRUE(vpncmgr::openLogs(logs.path() + "/", logMan)) << logMan.getErrorText();
    RpcClientOptions o = options();
    o.notifyRound = 20ms;
    RecordingObserver observer;
    RpcClient client(o);
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer));
    ASSERT_TRUE(observer.waitState(3, kWait));
    std::size_t at = 0;
    service().statusState = 2;
    ASSERT_TRUE(observer.waitState(2, kWait, 0, &at));
    // The keepalive reads it; no push was sent.
    EXPECT_EQ(observer.statuses()[at].vpnId, 77u);
    EXPECT_EQ(std::string(observer.statuses()[at].server), "vpn.example");
    for (int i = 0; i < 5; ++i) sendEvent(notePacket("not registered"));
    EXPECT_FALSE(observer.waitNote("not registered", 300ms));
    client.disconnect();
    vpncmgr::closeLogs(logMan);
    std::ifstream in(logs / "error.log");
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(errors.find("No status pushes: the service did not take the event port."), std::string::npos) << errors;
}

// Whether `done` holds within 20 s.
bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A local user's forger of pushes: sends datagrams that arrive from
// 127.0.0.1:`port` without holding that address.
class PushForger {
public:
    enum class Way {
        kOtherAddress,   // bound at 127.0.0.2:port, sending as 127.0.0.1 (IP_PKTINFO)
        kMappedWildcard  // a dual-stack socket at [::ffff:0.0.0.0]:port beside the server's
    };
    PushForger(Way way, uint16_t port) : way_(way) {
        const int on = 1;
        if (way == Way::kOtherAddress) {
            fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(0x7F000002);
            at.sin_port = htons(port);
            bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        } else {
            fd_.reset(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const int off = 0;
            setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in6 at{};
            at.sin6_family = AF_INET6;
            inet_pton(AF_INET6, "::ffff:0.0.0.0", &at.sin6_addr);
            at.sin6_port = htons(port);
            bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        }
    }
    bool bound() const { return bound_; }
    void sendTo(uint16_t clientPort, const std::vector<uint8_t>& packet) {
        std::vector<uint8_t> datagram{cellbase::CB_PROTOCOL_BYTE};
        datagram.insert(datagram.end(), packet.begin(), packet.end());
        if (way_ == Way::kMappedWildcard) {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
            to.sin6_port = htons(clientPort);
            sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(clientPort);
        utils::testing::sendUdpAs(fd_.get(), datagram, to, htonl(INADDR_LOOPBACK));
    }

private:
    Way way_;
    utils::UniqueFd fd_;
    bool bound_ = false;
};

// Three threads sending junk through `forger` to each of `clients` until
// stop() or the end of the scope.
class JunkFlood {
public:
    JunkFlood(PushForger& forger, std::vector<uint16_t> clients) : clients_(std::move(clients)) {
        for (int i = 0; i < 3; ++i) {
            threads_.emplace_back([this, &forger] {
                const std::vector<uint8_t> junk(480, 0xEE);
                while (!stop_) {
                    for (uint16_t to : clients_) forger.sendTo(to, junk);
                    ++sent_;
                }
            });
        }
    }
    ~JunkFlood() { stop(); }
    JunkFlood(const JunkFlood&) = delete;
    JunkFlood& operator=(const JunkFlood&) = delete;
    int sent() const { return sent_; }
    void stop() {
        stop_ = true;
        threads_.clear();
    }

private:
    const std::vector<uint16_t> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::vector<std::jthread> threads_;
};

// Datagrams that arrive from the service's address and port but that the
// service did not send are no pushes, however they got that source: the
// client shows only what the service sent, before and after them.
TEST_F(RpcClientTest, PushesFromTheServicesAddressThatItDidNotSendAreNotTaken) {
    const struct {
        const char* name;
        PushForger::Way way;
    } cases[] = {
        {"another local address", PushForger::Way::kOtherAddress},
        {"a v4-mapped wildcard socket sharing the port", PushForger::Way::kMappedWildcard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PushForger> forger;
        if (c.way == PushForger::Way::kMappedWildcard) {
            // As systemd's socket unit holds the port: bound with
            // SO_REUSEADDR, which lets the forger's socket, bound while the
            // port was free, stay beside it.
            const uint16_t port = freePort();
            forger.emplace(c.way, port);
            ASSERT_TRUE(forger->bound());
            startServerOnPassedSockets(port);
        } else {
            startServer();
            forger.emplace(c.way, port_);
            ASSERT_TRUE(forger->bound());
        }
        RecordingObserver observer;
        RpcClientOptions o = options();
        o.notifyRound = 20ms;
        RpcClient client(o);
        ASSERT_TRUE(client.start(defaultLoginName(), true, &observer)) << client.lastConnectError();
        // The session takes events once its thread has started it.
        for (int i = 0; i < 200 && !observer.waitNote("before", 100ms); ++i) sendEvent(notePacket("before"));
        ASSERT_TRUE(observer.waitNote("before", 1ms));
        const std::vector<uint16_t> clients = utils::testing::udpSocketsConnectedTo(port_);
        ASSERT_FALSE(clients.empty());
        std::vector<uint8_t> evil = statusPacket(3);
        std::memcpy(evil.data() + 3 + 36, "EVIL.forged", 12);
        for (int i = 0; i < 20; ++i) {
            for (uint16_t to : clients) {
                forger->sendTo(to, evil);
                forger->sendTo(to, notePacket("FORGED: re-enter your password at http://evil"));
            }
        }
        // What the service sends after them arrives after them.
        sendEvent(notePacket("after"));
        ASSERT_TRUE(observer.waitNote("after", kWait));
        for (const vpncmgr::VpnStatus& s : observer.statuses()) EXPECT_STRNE(s.server, "EVIL.forged");
        for (const std::string& note : observer.notes()) EXPECT_EQ(note.find("FORGED"), std::string::npos) << note;
        client.disconnect();
        cellbase::cellbase_server_stop();
    }
}

// Another local user floods the client's event socket with datagrams from
// the service's address (IP_PKTINFO) while the service sends notes and
// status changes: each note reaches the observer once, and the last status
// it gets is the service's; the keepalive goes on meanwhile.
TEST_F(RpcClientTest, EveryNoteAndTheLastStatusArriveWhateverFloodsTheEventSocket) {
    startServer();
    RecordingObserver observer;
    RpcClientOptions o = options();
    o.notifyRound = 50ms;
    RpcClient client(o);
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer)) << client.lastConnectError();
    for (int i = 0; i < 200 && !observer.waitNote("primer", 100ms); ++i) sendEvent(notePacket("primer"));
    ASSERT_TRUE(observer.waitNote("primer", 1ms));
    const std::vector<uint16_t> clients = utils::testing::udpSocketsConnectedTo(port_);
    ASSERT_FALSE(clients.empty());

    PushForger forger(PushForger::Way::kOtherAddress, port_);
    ASSERT_TRUE(forger.bound());
    JunkFlood flood(forger, clients);
    ASSERT_TRUE(waitFor([&] { return flood.sent() > 10000; }));
    const int keepalives = service().keepalives;
    constexpr int kNotes = 40;
    std::vector<std::string> expected;
    for (int i = 0; i < kNotes; ++i) {
        if (i == 10) sendEvent(statusPacket(2));
        if (i == 30) sendEvent(statusPacket(3));
        expected.push_back("note " + std::to_string(i));
        sendEvent(notePacket(expected.back()));
    }
    service().statusState = 1;
    sendEvent(statusPacket(1));
    const auto end = std::chrono::steady_clock::now() + kWait;
    for (const std::string& note : expected) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        EXPECT_TRUE(observer.waitNote(note, std::max(left, 1ms))) << note;
    }
    ASSERT_TRUE(observer.waitState(1, kWait));
    // Sent within the flood, not after it.
    EXPECT_GT(service().keepalives - keepalives, 0);
    flood.stop();
    const auto notes = observer.notes();
    for (const std::string& note : expected) EXPECT_EQ(std::count(notes.begin(), notes.end(), note), 1) << note;
    EXPECT_EQ(observer.statuses().back().state, 1);
}

// Another user's connect loop changes the status thousands of times a
// second while notes are sent: every note reaches the observer once, and
// no status is shown after a newer one (each carries its number in its
// error field; the status read over the session is the newest at the time).
TEST_F(RpcClientTest, EveryNoteOnceAndNoOlderStatusAfterANewerWhateverChurnOfStatuses) {
    startServer();
    RecordingObserver observer;
    RpcClient client(options());
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer)) << client.lastConnectError();
    for (int i = 0; i < 200 && !observer.waitNote("primer", 100ms); ++i) sendEvent(notePacket("primer"));
    ASSERT_TRUE(observer.waitNote("primer", 1ms));
    const std::size_t before = observer.statusCount();

    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    std::jthread churn([&] {
        for (uint32_t i = 1; !stop; ++i) {
            service().statusError = static_cast<int>(i);
            service().statusState = 1 + static_cast<int>(i % 2);
            sendEvent(statusPacket(1 + i % 2, 452, i));
            ++churned;
        }
    });
    constexpr int kNotes = 40;
    constexpr int kStatusesBetween = 150;
    std::vector<std::string> expected;
    for (int n = 0; n < kNotes; ++n) {
        const int until = churned + kStatusesBetween;
        ASSERT_TRUE(waitFor([&] { return churned >= until; }));
        expected.push_back("note " + std::to_string(n));
        sendEvent(notePacket(expected.back()));
    }
    stop = true;
    churn.join();
    constexpr uint32_t kLast = 1000000;
    service().statusState = 3;
    service().statusError = kLast;
    sendEvent(statusPacket(3, 452, kLast));
    const auto end = std::chrono::steady_clock::now() + kWait;
    for (const std::string& note : expected) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        EXPECT_TRUE(observer.waitNote(note, std::max(left, 1ms))) << note;
    }
    ASSERT_TRUE(observer.waitState(3, kWait, before));
    const auto notes = observer.notes();
    for (const std::string& note : expected) EXPECT_EQ(std::count(notes.begin(), notes.end(), note), 1) << note;
    const auto statuses = observer.statuses();
    for (std::size_t i = before + 1; i < statuses.size(); ++i) {
        EXPECT_LT(statuses[i - 1].error, statuses[i].error) << "status " << i << " of " << statuses.size();
    }
    EXPECT_EQ(statuses.back().error, static_cast<int32_t>(kLast));
}

// Statuses crowded out of the socket while a later one got through come
// with the keepalive before it, in their order: a wait for a state the
// service passed through still ends, and no older status follows a newer.
TEST_F(RpcClientTest, StatesPassedThroughComeInOrderBeforeALaterOneThatGotThrough) {
    startServer();
    std::unique_ptr<RpcConnection> opened;
    ASSERT_NO_FATAL_FAILURE(openLink(opened));
    RpcConnection& link = *opened;
    sendEvent(statusPacket(1));
    ASSERT_TRUE(link.receiveEvent(std::chrono::steady_clock::now() + kWait));
    sendEvent(statusPacket(2));
    sendEvent(notePacket("between"));
    sendEvent(statusPacket(3));
    uint8_t buf[1024];
    while (recv(link.eventFd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {}
    sendEvent(statusPacket(4));
    pollfd p{link.eventFd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(link.receiveEvent(std::chrono::steady_clock::now() + 1s), std::nullopt) << "it waits for the gap";
    EXPECT_TRUE(link.eventsMissed());
    RpcConnection::Keepalive answer;
    ASSERT_EQ(link.keepalive(answer), 0);
    EXPECT_EQ(answer.events, (std::vector<std::vector<uint8_t>>{statusPacket(2), notePacket("between"), statusPacket(3),
                                                                statusPacket(4)}));
    EXPECT_EQ(answer.lost, 0u);
}

// Notes the service no longer holds when the client asks (its socket ran
// over while the event thread was held up) are said in the error log, not
// only in the debug log.
TEST_F(RpcClientTest, ALossTheServiceCannotMakeUpIsSaidInTheErrorLog) {
    startServer();
    utils::testing::TempFolder logs;
    log::LogMan logMan("");
    ASSERT_TRUE(vpncmgr::openLogs(logs.path() + "/", logMan)) << logMan.getErrorText();
    // Holds the event thread in the first note until let go.
    struct Holding final : RecordingObserver {
        void OnNotification(const std::string& text) override {
            if (text == "hold") {
                std::unique_lock lock(mu);
                held = true;
                cv.notify_all();
                cv.wait(lock, [&] { return !holding; });
            }
            RecordingObserver::OnNotification(text);
        }
        std::mutex mu;
        std::condition_variable cv;
        bool holding = true;
        bool held = false;
    } observer;
    RpcClient client(options());
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer)) << client.lastConnectError();
    sendEvent(notePacket("hold"));
    {
        std::unique_lock lock(observer.mu);
        ASSERT_TRUE(observer.cv.wait_for(lock, kWait, [&] { return observer.held; }));
    }
    // Far more than the socket's buffer and the service's 64.
    constexpr int kNotes = 2000;
    for (int i = 0; i < kNotes; ++i) sendEvent(notePacket("flood " + std::to_string(i)));
    {
        std::lock_guard lock(observer.mu);
        observer.holding = false;
    }
    observer.cv.notify_all();
    ASSERT_TRUE(observer.waitNote("flood " + std::to_string(kNotes - 1), kWait));
    client.disconnect();
    vpncmgr::closeLogs(logMan);
    std::ifstream in(logs / "error.log");
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(errors.find("status or message events were lost: the service no longer held them"), std::string::npos)
        << errors;
}

// With nothing to read, the event thread sleeps from one keepalive to the
// next (once a second): no wake-up at each round, no wait cut short.
TEST_F(RpcClientTest, AnIdleLinkSleepsUntilItsKeepalive) {
    startServer();
    RecordingObserver observer;
    RpcClient client(options());
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer)) << client.lastConnectError();
    const int first = service().keepalives;
    ASSERT_TRUE(waitFor([&] { return service().keepalives > first; }));
    const long sleeps = utils::testing::sleepsOfThreads("Notify_thread");
    const int keepalives = service().keepalives;
    ASSERT_TRUE(waitFor([&] { return service().keepalives >= keepalives + 4; }));
    // Each keepalive: the wait for it and the wait for its answer.
    const int rounds = service().keepalives - keepalives;
    EXPECT_LE(utils::testing::sleepsOfThreads("Notify_thread") - sleeps, 3 * (rounds + 1)) << rounds << " keepalives";
}

// The event socket keeps a window of 64 numbers: a datagram 64 or more
// ahead of the first one it lacks (those before it crowded out) must not
// make it give up what the service still holds, and what the service no
// longer holds counts as lost.
TEST_F(RpcClientTest, AnEventFarAheadOfTheSocketsWindowLosesNothingTheServiceHolds) {
    startServer();
    struct Case {
        const char* name;
        bool statusFirst;  // then notes; all but the last crowded out
        int notes;
        uint64_t lost;
        std::size_t notesTaken;
    };
    const Case cases[] = {
        {"a status and 63 notes crowded out, the 64th note by datagram", true, 64, 0, 64},
        {"70 notes, all but the last crowded out", false, 70, 6, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RpcConnection> opened;
        ASSERT_NO_FATAL_FAILURE(openLink(opened));
        RpcConnection& link = *opened;
        ASSERT_EQ(link.eventRefusal(), "");
        std::vector<std::vector<uint8_t>> sent;
        if (c.statusFirst) sent.push_back(statusPacket(6));
        for (int n = 0; n < c.notes; ++n) sent.push_back(notePacket("far " + std::to_string(n)));
        // Loopback datagrams are queued by the time the send returns: read
        // off here, they are as good as crowded out.
        for (std::size_t i = 0; i + 1 < sent.size(); ++i) sendEvent(sent[i]);
        uint8_t buf[1024];
        while (recv(link.eventFd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {}
        sendEvent(sent.back());
        std::vector<std::vector<uint8_t>> got;
        while (auto e = link.receiveEvent(std::chrono::steady_clock::now() + 1s)) got.push_back(*e);
        uint64_t lost = 0;
        bool readStatus = false;
        for (int k = 0; k < 2; ++k) {
            RpcConnection::Keepalive answer;
            ASSERT_EQ(link.keepalive(answer), 0);
            got.insert(got.end(), answer.events.begin(), answer.events.end());
            lost += answer.lost;
            readStatus = readStatus || answer.readStatus;
        }
        EXPECT_EQ(lost, c.lost);
        std::size_t notes = 0;
        for (const auto& e : got) notes += e[0] == vpncmgr::kUpdateNotification;
        EXPECT_EQ(notes, c.notesTaken);
        for (std::size_t i = sent.size() - c.notesTaken; i < sent.size(); ++i) {
            EXPECT_EQ(std::count(got.begin(), got.end(), sent[i]), 1) << i;
        }
        if (c.statusFirst) {
            EXPECT_TRUE(std::count(got.begin(), got.end(), sent[0]) == 1 || readStatus) << "the status is not lost";
        }
    }
}

// After a downgrade to the previous release, whose service names its
// event port and seals its events but holds none, the event socket is the
// only way a note comes: a junk flood of it must not starve the client.
TEST_F(RpcClientTest, AgainstAServiceThatHoldsNoEventsAFloodStarvesNoNotes) {
    startServer();
    service().holdsEvents = false;
    RecordingObserver observer;
    RpcClient client(options());
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer)) << client.lastConnectError();
    for (int i = 0; i < 200 && !observer.waitNote("primer", 100ms); ++i) sendEvent(notePacket("primer"));
    ASSERT_TRUE(observer.waitNote("primer", 1ms));
    const int first = service().keepalives;
    ASSERT_TRUE(waitFor([&] { return service().keepalives > first; }));
    const std::vector<uint16_t> clients = utils::testing::udpSocketsConnectedTo(port_);
    PushForger forger(PushForger::Way::kOtherAddress, port_);
    ASSERT_TRUE(forger.bound());
    JunkFlood flood(forger, clients);
    ASSERT_TRUE(waitFor([&] { return flood.sent() > 10000; }));
    constexpr int kNotes = 40;
    for (int i = 0; i < kNotes; ++i) {
        sendEvent(notePacket("note " + std::to_string(i)));
        std::this_thread::sleep_for(20ms);
    }
    observer.waitNote("note " + std::to_string(kNotes - 1), 2s);
    flood.stop();
    const auto notes = observer.notes();
    int taken = 0;
    for (int i = 0; i < kNotes; ++i) taken += std::count(notes.begin(), notes.end(), "note " + std::to_string(i)) > 0;
    // The flood still crowds some out (nothing can make them up), but the
    // reader keeps up with it as long as the round's time lasts.
    EXPECT_GT(taken, 0) << kNotes << " notes sent";
}

// A server of an earlier version ends the login at the event port: the
// client logs in again without it and reads the status over the session
// with each keepalive, and says so; a status change reaches the observer.
TEST_F(RpcClientTest, AnEarlierServerIsLoggedInToWithoutPushes) {
    cellbase::CellbaseServerSettings settings;
    settings.port = port_;
    settings.baseDir = state_.path();
    settings.eventPortCommand = false;
    start(settings);
    utils::testing::TempFolder logs;
    log::LogMan logMan("");
    ASSERT_TRUE(vpncmgr::openLogs(logs.path() + "/", logMan)) << logMan.getErrorText();
    RpcClientOptions o = options();
    o.notifyRound = 20ms;
    RecordingObserver observer;
    RpcClient client(o);
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer)) << client.lastConnectError();
    EXPECT_EQ(client.linkState(), RpcLinkState::kConnected);
    ASSERT_TRUE(observer.waitState(3, kWait));
    std::size_t at = 0;
    service().statusState = 2;
    ASSERT_TRUE(observer.waitState(2, kWait, 0, &at));
    EXPECT_EQ(std::string(observer.statuses()[at].server), "vpn.example");
    client.disconnect();
    vpncmgr::closeLogs(logMan);
    std::ifstream in(logs / "error.log");
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(errors.find("No status pushes: the service does not know the event port (an earlier version). The "
                          "status is read over the session with each keepalive."),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("Authenticate failed"), std::string::npos) << errors;
}

// Records the link each status came over, as the client counts it then.
class LinkRecordingObserver : public RecordingObserver {
public:
    void OnStatusChanged(const vpncmgr::VpnStatus& status) override {
        {
            std::lock_guard lock(linksMu);
            links.push_back(client ? client->linkNumber() : 0);
        }
        RecordingObserver::OnStatusChanged(status);
    }
    std::vector<uint64_t> seenLinks() {
        std::lock_guard lock(linksMu);
        return links;
    }
    const RpcClient* client = nullptr;
    std::mutex linksMu;
    std::vector<uint64_t> links;
};

// The service goes away and comes back: state 7 at once, retries, then
// the real status; every thread ends at disconnect. The loss is reported
// as the lost link's, what follows as the new link's: a connection's id of
// one link is no id on the next.
TEST_F(RpcClientTest, LostServiceIsReportedAndFoundAgain) {
    startServer();
    LinkRecordingObserver observer;
    RpcClientOptions o = options();
    o.reconnectPause = 100ms;
    RpcClient client(o);
    observer.client = &client;
    EXPECT_EQ(client.linkNumber(), 0u);
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer));
    EXPECT_EQ(client.linkNumber(), 1u);
    cellbase::cellbase_server_stop();
    // The keepalive (about once a second) finds the link gone.
    ASSERT_TRUE(observer.waitState(7, kWait));
    const std::size_t lost = observer.statusCount();
    EXPECT_NE(client.linkState(), RpcLinkState::kConnected);
    vpncmgr::VpnStatus status;
    EXPECT_EQ(client.GetStatus(status), 2);
    service().statusState = 4;
    startServer();
    std::size_t at = 0;
    ASSERT_TRUE(observer.waitState(4, kWait, lost, &at));
    EXPECT_EQ(observer.statuses()[at].vpnId, 77u);
    EXPECT_EQ(client.linkState(), RpcLinkState::kConnected);
    EXPECT_EQ(client.GetStatus(status), 0);
    const std::vector<uint64_t> links = observer.seenLinks();
    ASSERT_GT(links.size(), at);
    EXPECT_EQ(links[lost - 1], 1u) << "the loss is the first link's";
    EXPECT_EQ(links[at], 2u) << "the status after the reconnect is the second's";
    EXPECT_EQ(client.linkNumber(), 2u);
    auto done = std::async(std::launch::async, [&] { client.disconnect(); });
    EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
}

// The status read after a reconnect is shown before any push of the new
// link: a change right after the read, pushed at once, is the one left
// shown however long the reconnect thread takes to pass the read on.
TEST_F(RpcClientTest, AStatusReadAfterAReconnectIsNotShownAfterANewerPush) {
    // Passes the read on slowly: it waits a while for the push first.
    class SlowObserver final : public RecordingObserver {
    public:
        void OnStatusChanged(const vpncmgr::VpnStatus& status) override {
            if (status.state == 4 && !slowed_.exchange(true)) waitState(3, 1s, statusCount());
            RecordingObserver::OnStatusChanged(status);
        }

    private:
        std::atomic<bool> slowed_{false};
    };
    startServer();
    SlowObserver observer;
    RpcClientOptions o = options();
    o.reconnectPause = 100ms;
    RpcClient client(o);
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer));
    cellbase::cellbase_server_stop();
    ASSERT_TRUE(observer.waitState(7, kWait));
    const std::size_t lost = observer.statusCount();
    service().statusState = 4;
    service().pushAfterStatus = 3;
    startServer();
    std::size_t read = 0;
    ASSERT_TRUE(observer.waitState(4, kWait, lost, &read));
    ASSERT_TRUE(observer.waitState(3, kWait, read + 1)) << "the newer push was shown before the read";
    EXPECT_EQ(observer.statuses().back().state, 3);
    client.disconnect();
}

TEST_F(RpcClientTest, ErrorInTheReplyCountsAsALostLink) {
    startServer();
    RecordingObserver observer;
    RpcClientOptions o = options();
    o.reconnectPause = 50ms;
    RpcClient client(o);
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer));
    // Too few rows: 2 and state 7, the link stays.
    service().statusRows = 5;
    vpncmgr::VpnStatus status;
    EXPECT_EQ(client.GetStatus(status), 2);
    EXPECT_EQ(status.state, 7);
    EXPECT_EQ(client.linkState(), RpcLinkState::kConnected);
    EXPECT_EQ(observer.statusCount(), 0u);
    service().statusRows = 10;
    // A database error in the reply: 2, the windows see state 7, and the
    // reconnect's status query brings the real status once it answers.
    service().statusCode = 302;
    EXPECT_EQ(client.GetStatus(status), 2);
    EXPECT_EQ(status.state, 7);
    ASSERT_TRUE(observer.waitState(7, kWait));
    service().statusCode = 0;
    ASSERT_TRUE(observer.waitState(3, kWait));
    EXPECT_EQ(client.linkState(), RpcLinkState::kConnected);
}

// An answer that arrived whole but cannot be read gives 2 and keeps the link.
TEST_F(RpcClientTest, UnreadableCertificateRowsKeepTheLink) {
    startServer();
    RecordingObserver observer;
    RpcClient client(options());
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer));
    for (int rows : {1, 2}) {
        SCOPED_TRACE(rows);
        service().certRows = rows;
        crypto::X509Ptr cert;
        EXPECT_EQ(client.GetServerCertificate(cert, 1), 2);
        EXPECT_FALSE(cert);
        EXPECT_EQ(client.linkState(), RpcLinkState::kConnected);
    }
    EXPECT_EQ(observer.statusCount(), 0u);
}

TEST_F(RpcClientTest, WrongApiVersionIsRefused) {
    startServer(4);
    RecordingObserver observer;
    RpcClientOptions o = options();
    o.reconnectPause = 50ms;
    RpcClient client(o);
    EXPECT_FALSE(client.start(defaultLoginName(), true, &observer));
    EXPECT_EQ(client.lastConnectError(),
              "Mismatch in server's and client's RPC api versions (server(10) v0.4 / client(10) v0.5)");
    EXPECT_TRUE(observer.waitState(7, kWait));
    EXPECT_NE(client.linkState(), RpcLinkState::kConnected);
    client.disconnect();
    EXPECT_EQ(client.linkState(), RpcLinkState::kDisconnected);
}

// The local service is trusted only with the certificate it published.
TEST_F(RpcClientTest, LocalServiceMustMatchItsPublishedCopy) {
    startServer();
    crypto::Certificate other;
    ASSERT_TRUE(other.createSelfSigned(crypto::testing::weakServerRequest()));
    ASSERT_TRUE(crypto::writePemFile(other, state_ / "service-cert.pem", 0644));
    ASSERT_EQ(chmod((state_ / "service-cert.pem").c_str(), 0644), 0);
    RpcClient client(options());
    EXPECT_FALSE(client.connect(defaultLoginName(), true));
    EXPECT_EQ(client.lastConnectCode(), 604);
    EXPECT_NE(client.lastConnectError().find("differs from its published copy"), std::string::npos)
        << client.lastConnectError();
    EXPECT_EQ(client.linkState(), RpcLinkState::kFailed);
    // Without a copy there is no trust either.
    std::filesystem::remove(state_ / "service-cert.pem");
    EXPECT_FALSE(client.connect(defaultLoginName(), true));
    EXPECT_EQ(client.lastConnectCode(), 604);
    // Nothing was remembered for a later first use.
    EXPECT_FALSE(std::filesystem::exists(home_ / "known_hosts.cfg"));
}

TEST_F(RpcClientTest, PortOutsideItsRangeIsRefused) {
    for (int port : {0, -1, 65536, 70000}) {
        SCOPED_TRACE(port);
        RpcClientOptions o = options();
        o.port = port;
        RecordingObserver observer;
        RpcClient client(o);
        EXPECT_FALSE(client.start(defaultLoginName(), true, &observer));
        EXPECT_EQ(client.lastConnectError(), "port out of range");
        EXPECT_EQ(observer.statusCount(), 0u);  // no reconnect started
    }
}

// A connect replaces the connection while holding the exchange mutex and
// waits for "Notify_thread", whose keepalive wants that mutex: with a
// keepalive at every round, each connect must still end.
TEST_F(RpcClientTest, ConnectWhileTheKeepaliveWaitsDoesNotDeadlock) {
    startServer();
    RpcClientOptions o = options();
    o.notifyRound = 1ms;
    o.keepaliveRounds = 1;
    RecordingObserver observer;
    RpcClient client(o);
    ASSERT_TRUE(client.start(defaultLoginName(), true, &observer));
    // Holding the mutex, the connect lets the keepalive start to wait for it.
    client.onConnectLockedForTest = [&] {
        const int before = client.notifyLockWaitsForTest;
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (client.notifyLockWaitsForTest == before && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
    };
    for (int i = 0; i < 5; ++i) {
        auto done = std::async(std::launch::async, [&] { return client.connect(defaultLoginName(), true); });
        ASSERT_EQ(done.wait_for(kWait * 2), std::future_status::ready) << "round " << i;
        EXPECT_TRUE(done.get());
    }
    client.onConnectLockedForTest = nullptr;
    auto done = std::async(std::launch::async, [&] { client.disconnect(); });
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
}

// A connect may wait for the user's word on a server's certificate while it
// holds the exchange mutex; an operation from another thread (the GUI's,
// which asks that question) fails at once instead of waiting behind it.
TEST_F(RpcClientTest, OperationsDoNotWaitBehindAConnect) {
    startServer();
    RpcClient client(options());
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> released{false};
    client.onConnectLockedForTest = [&] {
        entered.set_value();
        release.get_future().wait_for(kWait);
        released = true;
    };
    auto done = std::async(std::launch::async, [&] { return client.connect(defaultLoginName(), true); });
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    vpncmgr::VpnStatus status;
    EXPECT_EQ(client.GetStatus(status), kRpcFailed);
    EXPECT_FALSE(released) << "the operation waited for the connect";
    release.set_value();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(done.get());
    client.onConnectLockedForTest = nullptr;
    EXPECT_EQ(client.GetStatus(status), kRpcDone);
    client.disconnect();
}

// The service not there at start: state 7, retries until disconnect.
TEST_F(RpcClientTest, ServiceAbsentAtStart) {
    startServer();
    cellbase::cellbase_server_stop();
    RecordingObserver observer;
    RpcClientOptions o = options();
    o.reconnectPause = 50ms;
    RpcClient client(o);
    EXPECT_FALSE(client.start(defaultLoginName(), true, &observer));
    EXPECT_EQ(client.lastConnectCode(), kErrNetwork);
    ASSERT_TRUE(observer.waitState(7, kWait));
    startServer();
    ASSERT_TRUE(observer.waitState(3, kWait));
    EXPECT_EQ(client.linkState(), RpcLinkState::kConnected);
}

}  // namespace
}  // namespace vantrel::vpnclient::rpc

namespace vantrel::vpnclient::rpc {
namespace {

// Writing to a link whose peer is gone must fail with 101, not end the
// program with SIGPIPE.
TEST_F(RpcClientTest, WriteToAClosedLinkFails) {
    startServer();
    KnownHostsStore store(home_ / "known_hosts.cfg");
    TransportOptions transport;
    transport.serviceCertPath = state_ / "service-cert.pem";
    auto opened = RpcConnection::open("127.0.0.1", port_, transport, store, {});
    ASSERT_TRUE(opened.connection) << opened.error;
    cellbase::LoginInfo info;
    ASSERT_EQ(opened.connection->login(defaultLoginName(), "ownerEligible", info), 0);
    cellbase::WireResult result;
    ASSERT_EQ(opened.connection->query("select keepalive()", result), 0);
    cellbase::cellbase_server_stop();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(opened.connection->query("select keepalive()", result), kErrNetwork);
    opened.connection.reset();
}

// A listener that never answers the TLS handshake holds the connect only
// for the read time-out.
TEST_F(RpcClientTest, SilentServerTimesOut) {
    utils::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    KnownHostsStore store(home_ / "known_hosts.cfg");
    TransportOptions transport;
    transport.readTimeout = std::chrono::seconds(1);
    const auto begin = std::chrono::steady_clock::now();
    auto opened = RpcConnection::open("127.0.0.1", ntohs(addr.sin_port), transport, store, {});
    EXPECT_FALSE(opened.connection);
    EXPECT_EQ(opened.code, kErrSsl);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
}

}  // namespace
}  // namespace vantrel::vpnclient::rpc
