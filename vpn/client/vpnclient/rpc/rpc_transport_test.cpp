// The transport against a scripted TLS peer on 127.0.0.1 whose every byte
// is written here by hand: the login dialogue, reply headers and bodies.

#include "client/vpnclient/rpc/rpc_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/openssl_ptr.h"
#include "crypto/pem_file.h"
#include "crypto/testing/test_certificate.h"
#include "utils/testing/temp_folder.h"
#include "utils/testing/vsock_test_util.h"
#include "utils/thread_name.h"
#include "utils/unique_fd.h"

namespace vantrel::vpnclient::rpc {
namespace {

using Bytes = std::vector<uint8_t>;

// One step of the peer: read `read` bytes, then send `send`.
struct Step {
    std::size_t read = 0;
    Bytes send;
};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A TLS peer with the shared test certificate that runs one connection's
// script and keeps what it read.
class ScriptedPeer {
public:
    // `maxVersion`: the newest TLS version the peer speaks (0: any).
    // `hangUp`: it closes the connection after the script.
    explicit ScriptedPeer(std::vector<Step> script, int maxVersion = 0, bool hangUp = false)
        : script_(std::move(script)), hangUp_(hangUp) {
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        if (maxVersion) {
            SSL_CTX_set_security_level(ctx_.get(), 0);
            SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx_.get(), maxVersion);
        }
        SSL_CTX_use_certificate(ctx_.get(), crypto::testing::sharedCertificate().get());
        SSL_CTX_use_PrivateKey(ctx_.get(), crypto::testing::sharedCertificate().key().get());
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener_.get(), 1);
        socklen_t len = sizeof addr;
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = utils::startNamedThread("scripted_peer", [this] { run(); });
    }
    ~ScriptedPeer() {
        shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }
    Bytes received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    void run() {
        utils::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) return;
        timeval tv{10, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        crypto::SslPtr ssl(SSL_new(ctx_.get()));
        SSL_set_fd(ssl.get(), fd.get());
        if (SSL_accept(ssl.get()) != 1) return;
        for (const Step& step : script_) {
            Bytes in(step.read);
            for (std::size_t done = 0; done < in.size();) {
                const int r = SSL_read(ssl.get(), in.data() + done, static_cast<int>(in.size() - done));
                if (r <= 0) return;
                done += static_cast<std::size_t>(r);
            }
            received_.insert(received_.end(), in.begin(), in.end());
            if (!step.send.empty()) SSL_write(ssl.get(), step.send.data(), static_cast<int>(step.send.size()));
        }
        if (hangUp_) return;
        // Until the client goes.
        uint8_t b;
        while (SSL_read(ssl.get(), &b, 1) > 0) received_.push_back(b);
    }

    crypto::SslCtxPtr ctx_;
    utils::UniqueFd listener_;
    uint16_t port_ = 0;
    std::vector<Step> script_;
    bool hangUp_ = false;
    Bytes received_;
    std::jthread thread_;
};

const std::string kUser = "sessionId=0";

// What the client sends for kUser: mechanisms, authenticate with a session,
// the credentials, its event port, the description "ownerEligible".
const Bytes kListMechanisms = {0x01};
const Bytes kAuthenticate = {0x02, 0x81};
const Bytes kCredentials = {0x00, 0x00, 0x00, 0x0C, 's',  'e',  's',  's',  'i',  'o', 'n',
                            'I',  'd',  '=',  '0',  0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
Bytes description() {
    Bytes d{0x05, 'o', 'w', 'n', 'e', 'r', 'E', 'l', 'i', 'g', 'i', 'b', 'l', 'e'};
    d.resize(33, 0);
    return d;
}
// rights 7, protocol 22, 0, API 10 v0.5
const Bytes kLoginInfo = {0x00, 0x00, 0x00, 0x07, 0x16, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x05};

// The event port command: 6 and the port, big-endian.
Bytes eventPortCommand(int eventFd) {
    sockaddr_in own{};
    socklen_t len = sizeof own;
    getsockname(eventFd, reinterpret_cast<sockaddr*>(&own), &len);
    return {0x06, static_cast<uint8_t>(ntohs(own.sin_port) >> 8), static_cast<uint8_t>(ntohs(own.sin_port))};
}

// `portAnswer`: the answer to the event port command.
std::vector<Step> goodLogin(uint8_t portAnswer = 0x01) {
    return {{1, {0x01, 0x00}}, {2, {0x01}},  {kCredentials.size(), Bytes{0x01} + kLoginInfo},
            {3, {portAnswer}}, {33, {0x01}}, {0, {0x00, 0x00, 0x00, 0x2A}}};
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the published copy must be root's";
        ASSERT_TRUE(crypto::writePemFile(crypto::testing::sharedCertificate(), dir_ / "service-cert.pem", 0644));
        ASSERT_EQ(chmod((dir_ / "service-cert.pem").c_str(), 0644), 0);
        options_.serviceCertPath = dir_ / "service-cert.pem";
        options_.readTimeout = std::chrono::seconds(10);
    }
    std::unique_ptr<RpcConnection> open(uint16_t port) {
        auto opened = RpcConnection::open("127.0.0.1", port, options_, store_, {});
        EXPECT_TRUE(opened.connection) << opened.error;
        return std::move(opened.connection);
    }

    utils::testing::TempFolder dir_;
    KnownHostsStore store_{dir_ / "known_hosts.cfg"};
    TransportOptions options_;
};

TEST_F(Transport, LoginBytes) {
    ScriptedPeer peer(goodLogin());
    auto c = open(peer.port());
    ASSERT_TRUE(c);
    cellbase::LoginInfo info;
    ASSERT_EQ(c->login(kUser, "ownerEligible", info), 0);
    EXPECT_EQ(c->sessionId(), 42u);
    EXPECT_EQ(info.apiId, 10);
    EXPECT_EQ(info.apiMinor, 5);
    ASSERT_GE(c->eventFd(), 0);
    EXPECT_EQ(c->eventRefusal(), "");
    const Bytes port = eventPortCommand(c->eventFd());
    EXPECT_NE(port, (Bytes{0x06, 0, 0}));
    c.reset();
    EXPECT_EQ(peer.received(), kListMechanisms + kAuthenticate + kCredentials + port + description());
}

// A refused event port is no failed login: the session stands, without
// pushes, and says why.
TEST_F(Transport, ARefusedEventPortLeavesTheSessionWithoutPushes) {
    ScriptedPeer peer(goodLogin(0x02));
    auto c = open(peer.port());
    ASSERT_TRUE(c);
    cellbase::LoginInfo info;
    ASSERT_EQ(c->login(kUser, "ownerEligible", info), 0);
    EXPECT_EQ(c->sessionId(), 42u);
    EXPECT_EQ(c->eventRefusal(), "the service did not take the event port");
    EXPECT_FALSE(c->endedAtEventPort());
}

// A server of an earlier version refuses the event port as an unknown
// command and ends the login there: the client can tell, and logs in again
// without it, sending nothing of events (neither the port nor the earlier
// versions' registration, whose events anybody could forge).
TEST_F(Transport, AnEarlierServerEndsTheLoginAtTheEventPort) {
    const auto login = goodLogin();
    ScriptedPeer earlier({login[0], login[1], login[2], {3, {0x02}}}, 0, true);
    auto c = open(earlier.port());
    ASSERT_TRUE(c);
    cellbase::LoginInfo info;
    EXPECT_EQ(c->login(kUser, "ownerEligible", info), kErrAuthentication);
    EXPECT_TRUE(c->endedAtEventPort());
    c.reset();

    ScriptedPeer again({login[0], login[1], login[2], login[4], login[5]});
    c = open(again.port());
    ASSERT_TRUE(c);
    ASSERT_EQ(c->login(kUser, "ownerEligible", info, false), 0);
    EXPECT_EQ(c->sessionId(), 42u);
    EXPECT_EQ(c->eventFd(), -1);
    EXPECT_EQ(c->eventRefusal(), "the service does not know the event port (an earlier version)");
    EXPECT_FALSE(c->endedAtEventPort());
    c.reset();
    EXPECT_EQ(again.received(), kListMechanisms + kAuthenticate + kCredentials + description());
}

// A peer that speaks nothing newer than TLS 1.1 gets no connection.
TEST_F(Transport, OlderThanTls12IsRefused) {
    ScriptedPeer peer(goodLogin(), TLS1_1_VERSION);
    auto opened = RpcConnection::open("127.0.0.1", peer.port(), options_, store_, {});
    EXPECT_FALSE(opened.connection);
    EXPECT_EQ(opened.code, kErrSsl);
    ScriptedPeer modern(goodLogin(), TLS1_2_VERSION);
    EXPECT_TRUE(open(modern.port()));
}

TEST_F(Transport, LoginRefusals) {
    struct Case {
        const char* what;
        std::vector<Step> script;
        int code;
    };
    const Case cases[] = {
        {"no plain mechanism", {{1, {0x02, 0x00}}}, 702},
        {"mechanism refused", {{1, {0x01, 0x00}}, {2, {0x02}}}, 101},
        {"credentials refused", {{1, {0x01, 0x00}}, {2, {0x01}}, {kCredentials.size(), {0x02}}}, 702},
        {"protocol byte 23",
         {{1, {0x01, 0x00}},
          {2, {0x01}},
          {kCredentials.size(), {0x01, 0x00, 0x00, 0x00, 0x07, 0x17, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x05}}},
         700},
        {"description refused", {goodLogin()[0], goodLogin()[1], goodLogin()[2], goodLogin()[3], {33, {0x02}}}, 702},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedPeer peer(k.script);
        auto c = open(peer.port());
        ASSERT_TRUE(c);
        cellbase::LoginInfo info;
        EXPECT_EQ(c->login(kUser, "ownerEligible", info), k.code);
        EXPECT_EQ(c->eventFd(), -1);
    }
}

// Text the resolver would read in C's other number forms ("0177.1" is
// 127.0.0.1) is no address and no name: it reaches no one, not even this
// machine's listener.
TEST_F(Transport, OnlyStrictDottedQuadsAndNamesAreLookedUp) {
    utils::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener.get(), 16), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    options_.connectTimeout = std::chrono::seconds(2);
    options_.readTimeout = std::chrono::seconds(1);
    for (const char* host : {"0177.0.0.1", "0x7f.0.0.1", "0X7F.0.0.1", "127.1", "127.0.1", "2130706433", "017700000001",
                             "127.0.0.01", "127.0.0.1 ", "127.0.0.1\t", ""}) {
        SCOPED_TRACE(host);
        auto opened = RpcConnection::open(host, ntohs(addr.sin_port), options_, store_, {});
        EXPECT_FALSE(opened.connection);
        EXPECT_EQ(opened.code, kErrNetwork);
        EXPECT_EQ(opened.error, std::string("cannot resolve ") + host);
    }
    EXPECT_LT(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC), 0) << "a connection came";
}

// A peer that answers the hello a byte at a time, each well within the read
// time-out, is dropped when the time-out has passed for the whole
// handshake: it held the connect for as long as it went on.
TEST_F(Transport, TricklingPeerIsDroppedAtTheHandshakeDeadline) {
    using namespace std::chrono_literals;
    utils::testing::LoopbackListener listener;
    ASSERT_TRUE(listener.fd);
    std::atomic<bool> stop{false};
    std::jthread peer([&] {
        const utils::UniqueFd fd = listener.accept();
        const uint8_t header[] = {0x16, 0x03, 0x03, 0x40, 0x00};  // a handshake record of 16 KiB
        send(fd.get(), header, sizeof header, MSG_NOSIGNAL);
        while (!stop && send(fd.get(), "\x02", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(200ms);
    });
    options_.readTimeout = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    auto opening = std::async(std::launch::async,
                              [&] { return RpcConnection::open("127.0.0.1", listener.port, options_, store_, {}); });
    const bool ended = opening.wait_for(10s) == std::future_status::ready;
    stop = true;
    ASSERT_TRUE(ended) << "the handshake outlived its deadline";
    const auto opened = opening.get();
    EXPECT_FALSE(opened.connection);
    EXPECT_EQ(opened.code, kErrSsl);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The request of "select x()" and the replies to it.
const Bytes kRequest = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00,
                        's',  'e',  'l',  'e',  'c',  't',  ' ',  'x',  '(',  ')',  0x00};

TEST_F(Transport, ReplyBytes) {
    const Bytes emptyResult = {0x01, 0,   0,    0,    0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0,
                               0x04, 's', 0x00, 0x00, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes emptyWithARow = {0x01, 0,   0,    0,    0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0x04, 's', 0x00, 0x00, 0,    0,    0,    1,    0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes error302 = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x2E, 0x00, 0x00, 0x00, 0x05};
    // One INT64 column "v", one row 00 00 00 01 00 00 00 02.
    const Bytes int64Row = {0x01, 0, 0, 0, 0x00, 0x00, 0x00, 0x29, 0, 0, 0, 0, 0, 0, 0, 0,
                            // result header: tag, kind, 1 column, 1 row, flags, 0
                            0x04, 's', 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                            // name block: length 0
                            0, 0, 0, 0,
                            // column: tag 3, INT64, size 8, name "v" with NUL
                            0x03, 0x03, 0x08, 0, 0, 0, 2, 'v', 0,
                            // the cell
                            0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2};
    auto script = goodLogin();
    script.push_back({kRequest.size(), emptyResult});
    script.push_back({kRequest.size(), int64Row});
    script.push_back({kRequest.size(), error302});
    script.push_back({kRequest.size(), emptyWithARow});
    ScriptedPeer peer(script);
    auto c = open(peer.port());
    ASSERT_TRUE(c);
    cellbase::LoginInfo info;
    ASSERT_EQ(c->login(kUser, "ownerEligible", info), 0);
    cellbase::WireResult result;
    EXPECT_EQ(c->query("select x()", result), 0);
    EXPECT_TRUE(result.rows.empty());
    EXPECT_TRUE(result.columns.empty());
    ASSERT_EQ(c->query("select x()", result), 0);
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0].cells.at(0).number, (int64_t{1} << 32) + 2);
    EXPECT_EQ(c->query("select x()", result), 302);
    EXPECT_EQ(c->systemError(), 5);
    EXPECT_EQ(c->query("select x()", result), kErrInconsistent);
    const Bytes port = eventPortCommand(c->eventFd());
    c.reset();
    const Bytes sent = peer.received();
    const Bytes login = kListMechanisms + kAuthenticate + kCredentials + port + description();
    EXPECT_EQ(sent, login + kRequest + kRequest + kRequest + kRequest);
}

// A query's request as the client writes it: type 1, three zeros, the
// text's length with its NUL, flags 0, the text and its NUL.
Bytes requestOf(const std::string& text) {
    Bytes r = {0x01, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(text.size() + 1), 0, 0, 0, 0};
    r.insert(r.end(), text.begin(), text.end());
    r.push_back(0);
    return r;
}

// The keepalive names the first event the socket lacks and takes the held
// events the service answers, each number once; what the service no longer
// held counts as lost. An earlier version's answer (no rows) turns the
// make-up off: the status must be read.
TEST_F(Transport, KeepaliveTakesTheHeldEventsTheSocketLacks) {
    const Bytes heldAnswer = {// reply header: query, 108 bytes, status 0, no error
                              0x01, 0, 0, 0, 0x00, 0x00, 0x00, 0x6C, 0, 0, 0, 0, 0, 0, 0, 0,
                              // result header: 2 columns, 3 rows
                              0x04, 's', 0x00, 0x02, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0,
                              // name block
                              0, 0, 0, 0,
                              // INT64 "sequence", BINARY "event"
                              0x03, 0x03, 0x08, 0, 0, 0, 9, 's', 'e', 'q', 'u', 'e', 'n', 'c', 'e', 0,  //
                              0x03, 0x06, 0x00, 0, 0, 0, 6, 'e', 'v', 'e', 'n', 't', 0,
                              // row 0: the next number 3, no event
                              0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0,
                              // number 1: note "hi"
                              0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 6, 0xFD, 0x00, 0x03, 'h', 'i', 0,
                              // number 2: note "o"
                              0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 5, 0xFD, 0x00, 0x02, 'o', 0};
    const Bytes noResult = {0x01, 0,   0,    0,    0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0,
                            0x04, 's', 0x00, 0x00, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
    auto script = goodLogin();
    script.push_back({requestOf("select keepalive(0)").size(), heldAnswer});
    script.push_back({requestOf("select keepalive(3)").size(), noResult});
    script.push_back({requestOf("select keepalive()").size(), noResult});
    ScriptedPeer peer(script);
    auto c = open(peer.port());
    ASSERT_TRUE(c);
    cellbase::LoginInfo info;
    ASSERT_EQ(c->login(kUser, "ownerEligible", info), 0);
    RpcConnection::Keepalive got;
    ASSERT_EQ(c->keepalive(got), 0);
    EXPECT_EQ(got.events, (std::vector<Bytes>{{0xFD, 0x00, 0x03, 'h', 'i', 0}, {0xFD, 0x00, 0x02, 'o', 0}}));
    EXPECT_EQ(got.lost, 1u);
    EXPECT_TRUE(got.readStatus);
    EXPECT_FALSE(c->eventsMissed());
    ASSERT_EQ(c->keepalive(got), 0);
    EXPECT_TRUE(got.events.empty());
    EXPECT_TRUE(got.readStatus);
    ASSERT_EQ(c->keepalive(got), 0);
    EXPECT_TRUE(got.readStatus);
    const Bytes port = eventPortCommand(c->eventFd());
    c.reset();
    EXPECT_EQ(peer.received(), kListMechanisms + kAuthenticate + kCredentials + port + description() +
                                   requestOf("select keepalive(0)") + requestOf("select keepalive(3)") +
                                   requestOf("select keepalive()"));
}

}  // namespace
}  // namespace vantrel::vpnclient::rpc
