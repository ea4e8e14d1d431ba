// The test server's control side, driven over real TLS on 127.0.0.1 by a
// scripted client built on the tunnel's own CommunicationObject and SSL helper.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/openssl_ptr.h"
#include "libvpn/communication_object.h"
#include "libvpn/control_frames.h"
#include "libvpn/ssl_helper.h"
#include "libvpn/status_codes.h"
#include "utils/sockets.h"
#include "vpn_server/vpn_test_server.h"

namespace vantrel::vpn_server {
namespace {

using namespace std::chrono_literals;
using namespace vantrel::vpn;

// Every wait in the client's reads is cut into slices of this length. Timing checks below are
// stated in multiples of it, so 15 slices come to 300 ms.
constexpr auto kSlice = 20ms;
constexpr int kShortWait = 15;  // slices: long enough for an answer on loopback

// Result of one ScriptClient::read. On a failed read only status is set; type stays 0 and the
// payload stays empty.
struct Frame {
    int status = -1;
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    std::size_t length = 0;  // whole frame
};

// A client that speaks the control channel step by step.
class ScriptClient : public CommunicationObjectOut {
public:
    // Wait slices are set at construction, so every later setWaitCount counts in kSlice units.
    // closeOnWaitFailure is passed on to the base unchanged.
    explicit ScriptClient(bool closeOnWaitFailure = false) : CommunicationObject(closeOnWaitFailure) {
        setWaitSlice(kSlice);
    }
    // Closing here means a test that stops early at an ASSERT still leaves no open connection.
    ~ScriptClient() override { closeConnection(); }
    // Counts each close so that a test can check the connection was closed exactly once when the
    // server ended it.
    void close() override {
        ++closes;
        closeConnection();
    }

    int connect(uint16_t port) {
        int pending = 0;
        const int status = connectTcp(INADDR_LOOPBACK, port, pending);
        if (status != VPNERR_SUCCESS) return status;
        SslHelperClient& helper = SslHelperClient::instance();
        helper.initialize("");
        return handshake(helper.newSession());
    }

    int send(uint8_t type, std::span<const uint8_t> payload) { return sendFrame(type, payload); }
    int sendByte(uint8_t type, uint8_t value) { return sendFrame(type, {&value, 1}); }
    int sendText(uint8_t type, std::string_view text) { return sendFrame(type, encodeText(text)); }

    // readFrame fills buffer_ and reports the whole frame length. Only on success is the frame
    // split into its type and a copied payload, so the Frame stays valid after the next read
    // reuses the buffer.
    Frame read() {
        Frame f;
        f.status = readFrame(buffer_, f.length);
        if (f.status == VPNERR_SUCCESS) {
            const FrameView v = viewFrame(std::span(buffer_).first(f.length));
            f.type = v.type;
            f.payload.assign(v.payload.begin(), v.payload.end());
        }
        return f;
    }

    // Version and login as the tunnel client does them.
    void login(std::string_view user, std::string_view password) {
        // A failed ASSERT here returns from login only; the calling test goes on with the failure
        // recorded. The adopted version then decides the form request() builds.
        ASSERT_EQ(sendByte(VPNMESSAGE_VERSION, kClientProtocolVersion), 0);
        const Frame v = read();
        ASSERT_EQ(v.type, VPNMESSAGE_VERSION);
        setProtocolVersion(v.payload.at(0));
        ASSERT_EQ(sendText(VPNMESSAGE_USERNAME, user), 0);
        ASSERT_EQ(read().type, VPNMESSAGE_OK);
        ASSERT_EQ(sendText(VPNMESSAGE_PASSWORD, password), 0);
        ASSERT_EQ(read().type, VPNMESSAGE_OK);
    }

    // Builds a 26-byte cipher record filled with keyByte apart from its first two bytes. Client
    // info is added only when the agreed version is 3 or higher; the extended test reads back its
    // build 5729 and OS text.
    IpConfigRequest request(uint8_t slot, uint8_t keyByte) const {
        IpConfigRequest r;
        r.slot = slot;
        r.cipherRecord = SecretBytes(26, keyByte);
        r.cipherRecord[0] = 16;
        r.cipherRecord[1] = 8;
        if (protocolVersion() >= 3) r.client = ClientInfo{6, 6, 0, 5729, "Linux test host"};
        return r;
    }

    // Raw SSL handle for tests that write bytes around the framing or inspect the peer
    // certificate. Tests below expect it to be null after a failed handshake or wait.
    SSL* session() const { return ssl(); }
    int closes = 0;

private:
    // One buffer of kFrameBufferSize bytes, reused by every read; read() copies the payload out of
    // it.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kFrameBufferSize);
};

// Records what the data channel is told and confirms registrations itself.
class RecordingChannel : public DataChannel {
public:
    // Runs on the server's session thread. Stores the version, the secret and the slot's key, then
    // posts the registration answer with accept and code 226, which is the 0xE2 the refusal case
    // expects.
    void onConfigured(std::size_t id, uint8_t version, const IpConfigReply& config, uint8_t slot,
                      const SecretBytes& key) override {
        std::lock_guard lock(mu);
        configured[id] = version;
        secret = config.secret;
        keys[slot] = key;
        // server stays null until the test sets it after startServer; until then, a registration
        // would get no answer from here.
        if (server != nullptr) server->registrationResult(id, accept, 226);
    }
    // A key change replaces only the record of the named slot, which is how the extended test
    // finds both slot 0 and slot 1 afterwards.
    void onNewKey(std::size_t, uint8_t slot, const SecretBytes& key) override {
        std::lock_guard lock(mu);
        keys[slot] = key;
    }
    // Ids are appended in the order the sessions end.
    void onClosed(std::size_t id) override {
        std::lock_guard lock(mu);
        closed.push_back(id);
    }

    VpnTestServer* server = nullptr;
    bool accept = true;
    // Guards the maps, the secret and the list below, because session threads write them while the
    // test thread reads them.
    std::mutex mu;
    std::map<std::size_t, uint8_t> configured;
    std::array<uint8_t, kSecretSize> secret{};
    std::map<uint8_t, SecretBytes> keys;
    std::vector<std::size_t> closed;
};

class VpnServerTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any server or client opens a socket.
    static void SetUpTestSuite() { utils::socketsStartup(); }

    // Replacing server_ destroys the previous server, and its destructor stops it, so each table
    // case starts with a fresh server. A start error is recorded through EXPECT, and the server is
    // returned anyway.
    VpnTestServer& startServer(ServerOptions options = {}, DataChannel* channel = nullptr) {
        server_ = std::make_unique<VpnTestServer>(std::move(options), channel);
        const std::string error = server_->start();
        EXPECT_EQ(error, "");
        return *server_;
    }

    // Connected, logged in and configured; returns the configuration.
    IpConfigReply configure(ScriptClient& c, uint8_t slot = 0) {
        // Failures are recorded, not fatal, so after one the caller may get a default, unparsed
        // reply.
        IpConfigReply reply;
        EXPECT_EQ(c.connect(server_->port()), 0);
        c.login("vpnuser", "vpnpass");
        EXPECT_EQ(c.send(VPNMESSAGE_Q_IPCONFIG, encodeIpConfigRequest(c.request(slot, 0x11))), 0);
        const Frame r = c.read();
        EXPECT_EQ(r.type, VPNMESSAGE_R_IPCONFIG);
        EXPECT_EQ(parseIpConfigReply(r.payload, c.protocolVersion() >= 3, reply), 0);
        return reply;
    }

    // Channels outlive the server: its session threads report closes to them
    // until stop() has joined them.
    RecordingChannel& newChannel() { return *channels_.emplace_back(std::make_unique<RecordingChannel>()); }

    // Declared before server_, so the channels are destroyed after it. The server's stop joins its
    // session threads before any channel those threads call goes away.
    std::vector<std::unique_ptr<RecordingChannel>> channels_;
    std::unique_ptr<VpnTestServer> server_;
};

// A version-3 session, from a keepalive before login to a key change, checked on the wire, in the
// published facts and in what the data channel received.
TEST_F(VpnServerTest, ExtendedSessionFromVersionToKeyChange) {
    ServerOptions o;
    o.keyPeriod = 120;
    o.routes = RoutesMessage{kRoutesBegin | kRoutesEnd, {{0xC0A80500, 0xFFFFFF00}, {0x0A140000, 0xFFFF0000}}};
    RecordingChannel& channel = newChannel();
    VpnTestServer& server = startServer(o, &channel);
    channel.server = &server;

    ScriptClient c;
    // A keepalive while the user still judges the certificate.
    ASSERT_EQ(c.connect(server.port()), 0);
    ASSERT_EQ(c.sendByte(VPNMESSAGE_Q_KEEPALIVE, 0), 0);
    EXPECT_EQ(c.read().type, VPNMESSAGE_R_KEEPALIVE);

    ASSERT_EQ(c.sendByte(VPNMESSAGE_VERSION, 3), 0);
    const Frame version = c.read();
    EXPECT_EQ(version.type, VPNMESSAGE_VERSION);
    // The version answer has the regular whole length, which the negative table gives as 5 bytes.
    EXPECT_EQ(version.length, kVersionFrameLength);
    EXPECT_EQ(version.payload, std::vector<uint8_t>{3});
    // Set by hand because this test performs login()'s steps itself to check each answer.
    c.setProtocolVersion(3);
    ASSERT_EQ(c.sendText(VPNMESSAGE_USERNAME, "vpnuser"), 0);
    EXPECT_EQ(c.read().type, VPNMESSAGE_OK);
    ASSERT_EQ(c.sendText(VPNMESSAGE_PASSWORD, "vpnpass"), 0);
    EXPECT_EQ(c.read().type, VPNMESSAGE_OK);

    const IpConfigRequest request = c.request(0, 0x11);
    ASSERT_EQ(c.send(VPNMESSAGE_Q_IPCONFIG, encodeIpConfigRequest(request)), 0);
    const Frame config = c.read();
    ASSERT_EQ(config.type, VPNMESSAGE_R_IPCONFIG);
    EXPECT_EQ(config.payload.size(), kIpConfigExtendedSize);
    IpConfigReply reply;
    ASSERT_EQ(parseIpConfigReply(config.payload, true, reply), 0);
    EXPECT_EQ(reply.address, 0x0A630002u);
    EXPECT_EQ(reply.mask, 0xFFFFFF00u);
    EXPECT_EQ(reply.dns1, 0x0A630001u);  // the server's 127.0.0.1
    // The domain and the server's own key period of 120 appear only in the extended reply of
    // version 3. The version-2 test gets an empty domain and the client's proposal instead.
    EXPECT_EQ(reply.domain, "vpn.test");
    EXPECT_EQ(reply.keyPeriod, 120);

    // The channel's onConfigured accepts the registration, so SECRET_RECEIVED comes next, followed
    // by the routes from the options.
    EXPECT_EQ(c.read().type, VPNMESSAGE_SECRET_RECEIVED);
    const Frame routes = c.read();
    ASSERT_EQ(routes.type, VPNMESSAGE_ROUTES);
    RoutesMessage pushed;
    ASSERT_EQ(parseRoutes(routes.payload, pushed), 0);
    EXPECT_EQ(pushed.flags, kRoutesBegin | kRoutesEnd);
    EXPECT_EQ(pushed.routes, o.routes->routes);

    ASSERT_EQ(c.sendByte(VPNMESSAGE_Q_KEEPALIVE, 0), 0);
    EXPECT_EQ(c.read().type, VPNMESSAGE_R_KEEPALIVE);
    // Moves the client to slot 1 with a fresh 26-byte record of 0x22.
    KeyChangeRequest change{1, SecretBytes(26, 0x22)};
    ASSERT_EQ(c.send(VPNMESSAGE_Q_KEYCHANGE, encodeKeyChangeRequest(change)), 0);
    EXPECT_EQ(c.read().type, VPNMESSAGE_R_KEYCHANGE);

    // The key-change answer can reach the client before the server publishes its facts, so the
    // test waits up to 30 s for the count.
    ASSERT_TRUE(server.waitFor(
        0, [](const SessionFacts& f, bool) { return f.keyChanges == 1; }, 30s));
    const SessionFacts f = *server.facts(0);
    EXPECT_EQ(f.state, SessionState::kEstablished);
    EXPECT_EQ(f.clientVersion, 3);
    EXPECT_EQ(f.user, "vpnuser");
    ASSERT_TRUE(f.client);
    EXPECT_EQ(f.client->build, 5729);
    EXPECT_EQ(f.client->osText, "Linux test host");
    // The request carried the default period. The reply's 120 comes from the server option, and
    // the facts keep the client's proposal.
    EXPECT_EQ(f.proposedKeyPeriod, kDefaultKeyPeriod);
    // One keepalive before login and one after the routes.
    EXPECT_EQ(f.keepalives, 2);
    EXPECT_EQ(f.primarySlot, 1);
    EXPECT_TRUE(f.ignoredTypes.empty());

    // Held until the test ends, because the session thread writes these fields under the same
    // mutex.
    std::lock_guard lock(channel.mu);
    EXPECT_EQ(channel.configured.at(0), 3);
    EXPECT_EQ(channel.secret, reply.secret);
    // Slot 0 holds the record from the IP config request, and slot 1 holds the one from the key
    // change.
    EXPECT_EQ(channel.keys.at(0), request.cipherRecord);
    EXPECT_EQ(channel.keys.at(1), change.cipherRecord);
}

// With the server capped at version 2, the client adopts 2 from the answer and the basic forms
// follow: no client info, no domain, and the key period the client proposed.
TEST_F(VpnServerTest, Version2UsesTheBasicForms) {
    ServerOptions o;
    o.version = 2;
    startServer(o);
    ScriptClient c;
    const IpConfigReply reply = configure(c);
    EXPECT_EQ(c.protocolVersion(), 2);
    EXPECT_EQ(reply.address, 0x0A630002u);
    EXPECT_EQ(reply.domain, "");
    EXPECT_EQ(reply.keyPeriod, kDefaultKeyPeriod);  // the client's proposal
    EXPECT_EQ(c.read().type, VPNMESSAGE_SECRET_RECEIVED);
    const SessionFacts f = *server_->facts(0);
    // request() left out client info because the agreed version was below 3.
    EXPECT_FALSE(f.client);
}

// Each case changes one server option, runs the login sequence up to the step it affects and
// checks the frame received there.
TEST_F(VpnServerTest, NegativeKnobs) {
    struct Case {
        const char* name;
        ServerOptions options;
        std::string password;
        // The frame the client gets at the step that goes wrong.
        uint8_t step;  // the request that meets the knob
        int status;    // of the read
        uint8_t type;
        std::size_t length;  // whole frame; 0: not checked
        int lastByte;        // -1: not checked
        bool ipConfigValid;  // an R_IPCONFIG that parses
    };
    // Builds a default ServerOptions with one change applied, so each case names only its own
    // knob.
    auto with = [](auto change) {
        ServerOptions o;
        change(o);
        return o;
    };
    const Case cases[] = {
        {"wrong password", {}, "guess", VPNMESSAGE_PASSWORD, 0, VPNMESSAGE_ERR, 5, 1, false},
        {"login error code", with([](ServerOptions& o) { o.loginErrorCode = 7; }), "guess", VPNMESSAGE_PASSWORD, 0,
         VPNMESSAGE_ERR, 5, 7, false},
        {"version 0", with([](ServerOptions& o) { o.version = 0; }), "vpnpass", VPNMESSAGE_VERSION, 0,
         VPNMESSAGE_VERSION, 5, 0, false},
        {"version 4", with([](ServerOptions& o) { o.version = 4; }), "vpnpass", VPNMESSAGE_VERSION, 0,
         VPNMESSAGE_VERSION, 5, 4, false},
        {"version answer of length 6", with([](ServerOptions& o) { o.versionPadding = 1; }), "vpnpass",
         VPNMESSAGE_VERSION, 0, VPNMESSAGE_VERSION, 6, -1, false},
        {"no version answer", with([](ServerOptions& o) { o.unanswered = {VPNMESSAGE_VERSION}; }), "vpnpass",
         VPNMESSAGE_VERSION, VPNERR_TIMEOUT, 0, 0, -1, false},
        {"no password answer", with([](ServerOptions& o) { o.unanswered = {VPNMESSAGE_PASSWORD}; }), "vpnpass",
         VPNMESSAGE_PASSWORD, VPNERR_TIMEOUT, 0, 0, -1, false},
        {"R_IPCONFIG one byte short", with([](ServerOptions& o) { o.ipConfigLengthDelta = -1; }), "vpnpass",
         VPNMESSAGE_Q_IPCONFIG, 0, VPNMESSAGE_R_IPCONFIG, 4 + 409, -1, false},
        {"ERR to Q_IPCONFIG", with([](ServerOptions& o) { o.ipConfigError = 5; }), "vpnpass", VPNMESSAGE_Q_IPCONFIG, 0,
         VPNMESSAGE_ERR, 5, 5, false},
        {"no R_IPCONFIG", with([](ServerOptions& o) { o.unanswered = {VPNMESSAGE_Q_IPCONFIG}; }), "vpnpass",
         VPNMESSAGE_Q_IPCONFIG, VPNERR_TIMEOUT, 0, 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startServer(c.options);
        ScriptClient client;
        ASSERT_EQ(client.connect(server_->port()), 0);
        // Timeout cases shorten the wait to 15 slices, about 300 ms.
        if (c.status == VPNERR_TIMEOUT) client.setWaitCount(kShortWait);
        Frame got;
        // The login sequence. The version step sends 3 and ignores the text.
        const std::pair<uint8_t, std::string> steps[] = {
            {VPNMESSAGE_VERSION, ""}, {VPNMESSAGE_USERNAME, "vpnuser"}, {VPNMESSAGE_PASSWORD, c.password}};
        for (const auto& [type, text] : steps) {
            if (type == VPNMESSAGE_VERSION) {
                ASSERT_EQ(client.sendByte(type, 3), 0);
            } else {
                ASSERT_EQ(client.sendText(type, text), 0);
            }
            got = client.read();
            // Adopting whatever version the server answered, including 0 or 4, keeps request() in
            // step with the server.
            if (type == VPNMESSAGE_VERSION && got.status == 0) client.setProtocolVersion(got.payload.at(0));
            // Breaks before the status check so that the step under test may fail; earlier steps
            // must all succeed. In the Q_IPCONFIG cases no step matches, so all three must succeed
            // before the request is sent.
            if (type == c.step) break;
            ASSERT_EQ(got.status, 0);
        }
        if (c.step == VPNMESSAGE_Q_IPCONFIG) {
            ASSERT_EQ(client.send(VPNMESSAGE_Q_IPCONFIG, encodeIpConfigRequest(client.request(0, 1))), 0);
            got = client.read();
        }
        EXPECT_EQ(got.status, c.status);
        // A failed read leaves type and payload empty, so nothing more is checked.
        if (c.status != 0) continue;
        EXPECT_EQ(got.type, c.type);
        if (c.length != 0) {
            // For the short R_IPCONFIG case, 4 + 409 is the whole frame: a 4-byte header plus a
            // payload one byte below the regular reply. The 5-byte version frame, carrying one
            // payload byte, shows the same 4-byte header.
            EXPECT_EQ(got.length, c.length);
        }
        if (c.lastByte >= 0) {
            // For the version cases lastByte is the answered version itself, 0 or 4.
            EXPECT_EQ(errorCode(got.payload), c.lastByte);
        }
        if (got.type == VPNMESSAGE_R_IPCONFIG) {
            IpConfigReply reply;
            // Parsed in the extended form. The only R_IPCONFIG case here is the short one, which
            // must fail to parse.
            EXPECT_EQ(parseIpConfigReply(got.payload, true, reply) == 0, c.ipConfigValid);
        }
    }
}

// Each registration answer the server can be told to give, and a data channel that accepts or
// refuses.
TEST_F(VpnServerTest, RegistrationAnswers) {
    struct Case {
        const char* name;
        RegistrationAnswer answer;
        uint8_t code;
        bool channelAccepts;  // with a data channel
        bool useChannel;
        int status;
        uint8_t type;
        int lastByte;
    };
    const Case cases[] = {
        {"duplicate connection", RegistrationAnswer::kError, kErrDuplicateConnection, true, false, 0, VPNMESSAGE_ERR,
         0xE2},
        {"other error", RegistrationAnswer::kError, 5, true, false, 0, VPNMESSAGE_ERR, 5},
        {"no answer", RegistrationAnswer::kNone, 0, true, false, VPNERR_TIMEOUT, 0, -1},
        {"data channel confirms", RegistrationAnswer::kSecretReceived, 0, true, true, 0, VPNMESSAGE_SECRET_RECEIVED,
         -1},
        {"data channel refuses", RegistrationAnswer::kSecretReceived, 0, false, true, 0, VPNMESSAGE_ERR, 0xE2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions o;
        o.registration = c.answer;
        o.registrationErrorCode = c.code;
        // Destroying the previous server first stops it and joins its threads before this case's
        // server starts.
        server_.reset();
        RecordingChannel& channel = newChannel();
        channel.accept = c.channelAccepts;
        startServer(o, c.useChannel ? &channel : nullptr);
        // Set even when the channel goes unused. Without a channel, the server answers by itself
        // according to o.registration.
        channel.server = server_.get();
        ScriptClient client;
        // configure has already read R_IPCONFIG, so the next frame is the answer to the
        // registration.
        configure(client);
        if (c.status == VPNERR_TIMEOUT) client.setWaitCount(kShortWait);
        const Frame got = client.read();
        EXPECT_EQ(got.status, c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(got.type, c.type);
        if (c.lastByte >= 0) {
            EXPECT_EQ(errorCode(got.payload), c.lastByte);
        }
    }
}

// Unanswered requests are still counted: the key change shows in the facts although no R_KEYCHANGE
// arrives, and the keepalive count is 1.
TEST_F(VpnServerTest, UnansweredKeepaliveAndKeyChange) {
    ServerOptions o;
    o.unanswered = {VPNMESSAGE_Q_KEEPALIVE, VPNMESSAGE_Q_KEYCHANGE};
    startServer(o);
    ScriptClient c;
    configure(c);
    ASSERT_EQ(c.read().type, VPNMESSAGE_SECRET_RECEIVED);
    ASSERT_EQ(c.sendByte(VPNMESSAGE_Q_KEEPALIVE, 0), 0);
    ASSERT_EQ(c.send(VPNMESSAGE_Q_KEYCHANGE, encodeKeyChangeRequest({1, SecretBytes(26, 3)})), 0);
    c.setWaitCount(kShortWait);
    // Neither answer arrives within 15 slices.
    EXPECT_EQ(c.read().status, VPNERR_TIMEOUT);
    ASSERT_TRUE(server_->waitFor(
        0, [](const SessionFacts& f, bool) { return f.keyChanges == 1; }, 30s));
    EXPECT_EQ(server_->facts(0)->keepalives, 1);
}

// Frames that do not fit the current state are neither answered nor fatal. If the early PASSWORD
// were answered, login() would read that answer in place of the version.
TEST_F(VpnServerTest, FramesOutOfPlaceAreIgnored) {
    startServer();
    ScriptClient c;
    ASSERT_EQ(c.connect(server_->port()), 0);
    ASSERT_EQ(c.sendText(VPNMESSAGE_PASSWORD, "vpnpass"), 0);  // before the version
    ASSERT_EQ(c.sendByte(30, 0), 0);
    c.login("vpnuser", "vpnpass");
    // Frames are handled in order, so reaching kIpConfig means both stray frames have been seen.
    ASSERT_TRUE(server_->waitFor(
        0, [](const SessionFacts& f, bool) { return f.state == SessionState::kIpConfig; }, 30s));
    // Recorded in arrival order, including the unknown type 30.
    EXPECT_EQ(server_->facts(0)->ignoredTypes, (std::vector<uint8_t>{VPNMESSAGE_PASSWORD, 30}));
}

TEST_F(VpnServerTest, ServerPushesAndCloses) {
    startServer();
    ScriptClient c;
    configure(c);
    ASSERT_EQ(c.read().type, VPNMESSAGE_SECRET_RECEIVED);

    // Flags kRoutesSafeLan with no routes encode as the flags followed by a count of 0.
    ASSERT_TRUE(server_->sendRoutes(0, {kRoutesSafeLan, {}}));
    const Frame routes = c.read();
    ASSERT_EQ(routes.type, VPNMESSAGE_ROUTES);
    EXPECT_EQ(routes.payload, (std::vector<uint8_t>{kRoutesSafeLan, 0}));

    const std::vector<uint8_t> shortRoutes = {kRoutesBegin, 1, 10, 0, 0, 0, 255, 0, 0};  // 9 bytes, count 1
    // sendFrame passes the bytes through unchecked, which lets the test deliver a routes frame the
    // client's parser rejects.
    ASSERT_TRUE(server_->sendFrame(0, VPNMESSAGE_ROUTES, shortRoutes));
    const Frame bad = c.read();
    RoutesMessage parsed;
    EXPECT_EQ(parseRoutes(bad.payload, parsed), VPNERR_ROUTE_MESSAGE);

    // Any type may be pushed, and the client reads type 30 like any other frame.
    ASSERT_TRUE(server_->sendFrame(0, 30, std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(c.read().type, 30);

    ASSERT_TRUE(server_->closeSession(0));
    // The server's close reaches the client as closed by peer, and the client's close() override
    // has run once.
    EXPECT_EQ(c.read().status, VPNERR_CLOSED_BY_PEER);
    EXPECT_EQ(c.closes, 1);
    // sendFrame is refused only once the session is marked closed, which this wait guarantees.
    ASSERT_TRUE(server_->waitFor(
        0, [](const SessionFacts&, bool closed) { return closed; }, 30s));
    EXPECT_FALSE(server_->sendFrame(0, 30, std::vector<uint8_t>{1}));
}

// Writes a bare 4-byte frame header around the client framing. The server's assembler rejects it,
// and the session ends without an answer.
TEST_F(VpnServerTest, ClientFrameWithBadLengthEndsTheSession) {
    startServer();
    ScriptClient c;
    ASSERT_EQ(c.connect(server_->port()), 0);
    const uint8_t headerOnly[] = {kFrameMagic, 4, 0, VPNMESSAGE_VERSION};
    ASSERT_EQ(SSL_write(c.session(), headerOnly, sizeof headerOnly), static_cast<int>(sizeof headerOnly));
    EXPECT_EQ(c.read().status, VPNERR_CLOSED_BY_PEER);
    EXPECT_TRUE(server_->waitFor(
        0, [](const SessionFacts&, bool closed) { return closed; }, 30s));
}

// stop() runs on another thread after 3 slices, 60 ms. The read has no timeout and returns only
// because the server closes the connection.
TEST_F(VpnServerTest, StopEndsConnectedClients) {
    startServer();
    ScriptClient c;
    ASSERT_EQ(c.connect(server_->port()), 0);
    std::jthread stopper([this] {
        std::this_thread::sleep_for(3 * kSlice);
        server_->stop();
    });
    c.setWaitCount(0);  // no time-out: only the server's close ends the read
    EXPECT_EQ(c.read().status, VPNERR_CLOSED_BY_PEER);
}

// Both constructor settings must behave the same way: an abort from another thread ends a read
// that has no timeout in under 20 slices, and the connection is closed afterwards.
TEST_F(VpnServerTest, AbortWhileReadingFromASilentServer) {
    ServerOptions o;
    o.unanswered = {VPNMESSAGE_VERSION};
    startServer(o);
    for (bool closesItself : {false, true}) {
        SCOPED_TRACE(closesItself);
        ScriptClient c(closesItself);
        ASSERT_EQ(c.connect(server_->port()), 0);
        ASSERT_EQ(c.sendByte(VPNMESSAGE_VERSION, 3), 0);
        std::jthread aborter([&] {
            std::this_thread::sleep_for(3 * kSlice);
            c.abort();
        });
        const auto start = std::chrono::steady_clock::now();
        c.setWaitCount(0);
        EXPECT_EQ(c.read().status, VPNERR_ABORTED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20 * kSlice);
        // readFrame closes after a failed wait in any case.
        EXPECT_EQ(c.session(), nullptr);
        // A read after that finds no connection and reports closed by peer.
        EXPECT_EQ(c.read().status, VPNERR_CLOSED_BY_PEER);
    }
}

// The read times out no sooner than 14 of its 15 slices, 280 ms, allowing one slice of slack.
TEST_F(VpnServerTest, ReadTimesOutAfterTheWaitCount) {
    ServerOptions o;
    o.unanswered = {VPNMESSAGE_VERSION};
    startServer(o);
    ScriptClient c;
    ASSERT_EQ(c.connect(server_->port()), 0);
    ASSERT_EQ(c.sendByte(VPNMESSAGE_VERSION, 3), 0);
    c.setWaitCount(kShortWait);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read().status, VPNERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, (kShortWait - 1) * kSlice);
}

// The fingerprint computed from the received certificate matches the one from the server's own
// certificate and takes the form of colon-separated upper-case hex pairs.
TEST_F(VpnServerTest, FingerprintOfThePeerCertificate) {
    startServer();
    ScriptClient c;
    ASSERT_EQ(c.connect(server_->port()), 0);
    crypto::X509Ptr peer(SSL_get1_peer_certificate(c.session()));
    ASSERT_TRUE(peer);
    std::string seen;
    std::string served;
    ASSERT_EQ(getCertificateFingerprint(peer.get(), seen), 0);
    ASSERT_EQ(getCertificateFingerprint(server_->certificate(), served), 0);
    EXPECT_EQ(seen, served);
    // 47 characters are 16 pairs of two hex digits plus 15 colons, so the colons sit at indexes 2,
    // 5, 8 and onward, where i % 3 == 2.
    ASSERT_EQ(seen.size(), 47u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (i % 3 == 2) {
            EXPECT_EQ(seen[i], ':');
        } else {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(seen[i])) || (seen[i] >= 'A' && seen[i] <= 'F'))
                << seen;
        }
    }
}

// Each case limits the server's TLS versions and cipher list; the tunnel's client must connect
// exactly where the table expects.
TEST_F(VpnServerTest, TlsVersionsAndCiphersOfTheTunnel) {
    struct Case {
        const char* name;
        int minVersion;
        int maxVersion;
        const char* ciphers;
        int status;
    };
    const Case cases[] = {
        {"TLS 1.3", TLS1_2_VERSION, 0, "", 0},
        {"TLS 1.2 with the tunnel's AES256-SHA", TLS1_2_VERSION, TLS1_2_VERSION, "AES256-SHA", 0},
        {"TLS 1.2 with a suite the tunnel does not offer", TLS1_2_VERSION, TLS1_2_VERSION,
         "ECDHE-RSA-AES128-GCM-SHA256", VPNERR_SSL_HANDSHAKE},
        {"TLS 1.0 only", TLS1_VERSION, TLS1_VERSION, "DEFAULT:@SECLEVEL=0", VPNERR_SSL_HANDSHAKE},
        {"TLS 1.1 only", TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", VPNERR_SSL_HANDSHAKE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions o;
        o.tlsMinVersion = c.minVersion;
        o.tlsMaxVersion = c.maxVersion;
        o.cipherList = c.ciphers;
        startServer(o);
        ScriptClient client;
        EXPECT_EQ(client.connect(server_->port()), c.status);
        // A connected case also shows that frames pass over that TLS setup.
        if (c.status == 0) {
            ASSERT_EQ(client.sendByte(VPNMESSAGE_VERSION, 3), 0);
            EXPECT_EQ(client.read().type, VPNMESSAGE_VERSION);
        } else {
            // A failed handshake leaves the client with no SSL session.
            EXPECT_EQ(client.session(), nullptr);
        }
    }
}

}  // namespace
}  // namespace vantrel::vpn_server
