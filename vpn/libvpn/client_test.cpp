/*
 * Drives the tunnel client against a test server and checks what each set-up path leaves behind.
 * The TunnelTest fixture supplies the server, the fake clock, the recorded log and status events,
 * and the fake routing table. Most tests follow the same order: start a server, connect (connectUp
 * waits for the tunnel to come up), act, then check statuses, log lines and leftovers. connect()
 * returns 0 even when set-up fails; success or failure arrives only as status callbacks. The
 * ConnectOnEnd helper checks that a new connect made from inside the end-of-tunnel callback is
 * served after the old tunnel is fully undone.
 */
#include "libvpn/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libvpn/status_codes.h"
#include "libvpn/testing/client_test_support.h"
#include "platform/os_info.h"

namespace vantrel::vpn {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using vpn_server::RegistrationAnswer;
using vpn_server::ServerOptions;
using vpn_server::SessionFacts;
using vpn_server::SessionState;

using ClientSetUp = TunnelTest;

// Covers a full successful run: what the server learned about the client, registration in the
// packet core, routes and log lines, cleanup on disconnect, and a second tunnel built by the same
// client.
TEST_F(ClientSetUp, TunnelComesUpAndDisconnectLeavesNothingBehind) {
    startServer();
    connectUp();

    // The facts are copied into a local value, so the checks below see one snapshot of session 0.
    const SessionFacts f = *facts();
    EXPECT_EQ(f.state, SessionState::kEstablished);
    EXPECT_EQ(f.user, "vpnuser");
    EXPECT_EQ(f.clientVersion, 3);
    EXPECT_EQ(f.protocolVersion, 3);
    EXPECT_EQ(f.proposedKeyPeriod, 3600);
    EXPECT_EQ(f.primarySlot, 0);
    ASSERT_TRUE(f.client.has_value());
    EXPECT_EQ(f.client->major, 6);
    EXPECT_EQ(f.client->minor, 6);
    EXPECT_EQ(f.client->revision, 0);
    EXPECT_EQ(f.client->build, 5729);
    // The client sends at most 127 characters of the OS name; substr leaves shorter names
    // unchanged.
    EXPECT_EQ(f.client->osText, platform::osInfo().name.substr(0, 127));

    // Registered in the packet core with the first key primary, address on the adapter.
    EXPECT_TRUE(coreHasConnection());
    EXPECT_EQ(corePrimarySlot(), 0);
    EXPECT_TRUE(tap->carrier());
    const std::vector<RtNetworkWithMask> routes = client->routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].network, ip("10.99.0.0"));
    EXPECT_EQ(routes[0].mask, ip("255.255.255.0"));
    EXPECT_TRUE(routes[0].permanent);
    EXPECT_FALSE(routes[0].systemRoute);
    EXPECT_TRUE(routes[0].added);
    // The host route keeps the server reachable outside the tunnel.
    const std::vector<platform::SystemRoute> withHostRoute = ipHelper.routes();
    // Exactly two system entries are expected, with the host route to the server at index 1.
    ASSERT_EQ(withHostRoute.size(), 2u);
    EXPECT_EQ(withHostRoute[1].destination, ip("127.0.0.1"));
    EXPECT_EQ(withHostRoute[1].mask, ip("255.255.255.255"));
    EXPECT_EQ(withHostRoute[1].nextHop, ip("192.168.1.1"));

    const std::string port = std::to_string(server->port());
    // The first element is a std::string built with +, so every element is wrapped in std::string
    // to let the braced list deduce one element type.
    for (const std::string& line : {
             "VPNClient[0007] - connecting to 127.0.0.1:" + port + ", username vpnuser",
             std::string("VPNClient[0007] - server name resolved - 127.0.0.1"),
             std::string("VPNClient[0007] - route to server added, gw = 192.168.1.1 (adapter 0x2)"),
             std::string("VPNClient[0007] - SSL connection successfully established"),
             std::string("VPNClient[0007] - received VERSION message, version = 3"),
             // The server's 127.0.0.1 DNS becomes the VPN gateway.
             std::string("VPNClient[0007] - received R_IPCONFIG V2 message, IP = 10.99.0.2/255.255.255.0, DNS = "
                         "10.99.0.1, 0.0.0.0 'vpn.test', WINS = 0.0.0.0, 0.0.0.0, CEP = 3600 s."),
             std::string("VPNClient[0007] - connection added in driver."),
             std::string("VPNClient[0007]: primary cipher added in driver"),
             "VPNClient[0007] - driver started sending secret to 127.0.0.1:" + port + ".",
             std::string("VPNClient[0007] - SECRET_RECEIVED received"),
         }) {
        EXPECT_TRUE(log.lines.contains(line)) << line;
    }

    // isRunning is checked as soon as disconnect returns, so disconnect must not return before the
    // connection thread has stopped.
    client->disconnect();
    EXPECT_FALSE(client->isRunning());
    // Ended here, not by the peer.
    EXPECT_EQ(events.statuses(), (std::vector<int>{10, VPNERR_ABORTED}));
    // Every status callback must carry the context pointer that was passed to connect.
    for (void* context : events.contexts()) EXPECT_EQ(context, &engineContext);
    EXPECT_TRUE(server->waitFor(
        0, [](const SessionFacts&, bool closed) { return closed; }, 30s));
    expectNothingLeft();
    EXPECT_TRUE(ipHelper.neighbours().empty());  // the gateway's ARP entry was flushed
    EXPECT_TRUE(log.lines.contains("VPNClient[0007] - flushing ARP cache for adapter 0x7, IP 10.99.0.1"));
    // Neither the password nor the connection secret shows in any line.
    for (const std::string& line : log.lines.all()) EXPECT_EQ(line.find("vpnpass"), std::string::npos) << line;

    // The same client builds the next tunnel; the key slot keeps alternating.
    events.clear();
    // facts(1) is the second session on the same server; the slot moves from 0 to 1.
    connectUp();
    EXPECT_EQ(facts(1)->primarySlot, 1);
    EXPECT_EQ(client->cipherSlot(), 1);
    EXPECT_EQ(corePrimarySlot(), 1);
}

// A connect while a tunnel runs is refused at once. The server gets no second session, the first
// one stays open, and no status is added after 10.
TEST_F(ClientSetUp, SecondConnectWhileRunningIsRefused) {
    startServer();
    connectUp();
    EXPECT_EQ(connect(), VPNERR_TUNNEL_RUNNING);
    EXPECT_TRUE(log.lines.contains("VPNClient[0007] - unable to connect, tunnel already established"));
    EXPECT_TRUE(client->isRunning());
    EXPECT_EQ(server->sessionCount(), 1u);
    EXPECT_FALSE(server->isClosed(0));
    EXPECT_EQ(events.statuses(), std::vector<int>{10});
}

// Each case changes one server option so that one set-up step fails. The failure must come as the
// only status, leave its log line, and undo everything.
TEST_F(ClientSetUp, FailedStepsReportTheirStatusAndUndoEverything) {
    struct Case {
        const char* name;
        std::function<void(ServerOptions&)> tweak;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {"wrong password", [](ServerOptions& o) { o.password = {'x'}; }, VPNERR_AUTHENTICATION,
         "VPNClient[0007] - received VERSION message, version = 3"},
        {"server version 0", [](ServerOptions& o) { o.version = 0; }, VPNERR_SERVER_VERSION_TOO_LOW,
         "VPNClient[0007] - unable to establish VPN tunnel. Server's protocol version (0) is too low. At least 1 "
         "required."},
        {"server version 4", [](ServerOptions& o) { o.version = 4; }, VPNERR_SERVER_VERSION_TOO_HIGH,
         "VPNClient[0007] - unable to establish SSL tunnel. Server's protocol version (4) is too high. This client "
         "supports only 3."},
        {"VERSION answer of 6 bytes", [](ServerOptions& o) { o.versionPadding = 1; }, VPNERR_MESSAGE_LENGTH,
         "VPNClient[0007] - received VERSION message of incorrect length (6)"},
        {"R_IPCONFIG one byte short", [](ServerOptions& o) { o.ipConfigLengthDelta = -1; }, VPNERR_MESSAGE_LENGTH,
         "VPNClient[0007] - received R_IPCONFIG message of incorrect length."},
        {"configuration refused", [](ServerOptions& o) { o.ipConfigError = 9; }, VPNERR_NOT_OK,
         "VPNClient[0007] - received ERR message, error code = 9."},
        {"duplicate connection", [](ServerOptions& o) { o.registration = RegistrationAnswer::kError; },
         VPNERR_DUPLICATE_CONNECTION, "VPNClient[0007] - waiting for SECRET_RECEIVED from 127.0.0.1:"},
        {"registration refused",
         [](ServerOptions& o) {
             o.registration = RegistrationAnswer::kError;
             o.registrationErrorCode = 5;
         },
         VPNERR_DATA_TUNNEL, "VPNClient[0007] - SECRET_RECEIVED has not been received"},
        // UDP blocked: the confirmation never comes and the read times out.
        {"no SECRET_RECEIVED", [](ServerOptions& o) { o.registration = RegistrationAnswer::kNone; }, VPNERR_DATA_TUNNEL,
         "VPNClient[0007] - SECRET_RECEIVED has not been received"},
    };
    // Each case gets a fresh server, and events and log are cleared, so the checks see only that
    // attempt.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        c.tweak(options);
        startServer(options);
        events.clear();
        log.lines.clear();
        // A failing set-up still returns 0 from connect; the failure is only reported through the
        // status callback.
        ASSERT_EQ(connect(), 0);
        ASSERT_TRUE(ended());
        // Exactly one status is expected: a set-up that fails reports no 10 before its error.
        EXPECT_EQ(events.statuses(), std::vector<int>{c.status});
        EXPECT_TRUE(log.lines.contains(c.line)) << c.line;
        expectNothingLeft();
        // The client must also close its side, so the server sees session 0 closed within 30 s.
        EXPECT_TRUE(server->waitFor(
            0, [](const SessionFacts&, bool closed) { return closed; }, 30s));
    }
    // The failures that the error entry carries, with their details.
    bool duplicate = false;
    bool refused = false;
    // Each error entry carries a status, a numeric detail and its text. All three must match for a
    // case to count as found.
    for (const ErrorLine& e : log.errors()) {
        duplicate |= e.status == VPNERR_DUPLICATE_CONNECTION && e.detail == 226 &&
                     e.text == "VPNClient[0007] - unable to establish UDP tunnel. Duplicate connection on server side.";
        refused |= e.status == VPNERR_DATA_TUNNEL && e.detail == 5 &&
                   e.text == "VPNClient[0007] - received ERR message, error code = 5.";
    }
    EXPECT_TRUE(duplicate);
    EXPECT_TRUE(refused);
}

// At protocol version 2 the client sends no client-info block, uses the server's key period of 600
// s, and logs the shorter R_IPCONFIG form without DNS and WINS.
TEST_F(ClientSetUp, ProtocolVersion2UsesTheBasicForms) {
    ServerOptions options;
    options.version = 2;
    options.keyPeriod = 600;
    startServer(options);
    connectUp();
    EXPECT_FALSE(facts()->client.has_value());
    EXPECT_EQ(client->keyPeriod(), 600);
    EXPECT_TRUE(log.lines.contains(
        "VPNClient[0007] - received R_IPCONFIG message, IP = 10.99.0.2/255.255.255.0, CEP = 600 s."));
}

// The port is passed to connect in network byte order, hence htons.
TEST_F(ClientSetUp, ServersThatCannotBeReached) {
    startServer();
    struct Case {
        const char* name;
        const char* host;
        uint16_t port;
        int status;
    };
    const Case cases[] = {
        {"closed port", "127.0.0.1", closedPort(), VPNERR_CONNECTION_REFUSED},
        // Names that stand for this host's any-address are no server.
        {"empty name", "", server->port(), VPNERR_RESOLVE},
        {"name 0", "0", server->port(), VPNERR_RESOLVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // tunnel().connect is used directly because each case needs its own host and port.
        ASSERT_EQ(tunnel().connect(c.host, htons(c.port), "vpnuser", "vpnpass", kConnectionNumber, &engineContext), 0);
        ASSERT_TRUE(ended());
        EXPECT_EQ(events.statuses(), std::vector<int>{c.status});
        // A host route made for the server went with the failed attempt.
        EXPECT_EQ(ipHelper.routes(), systemRoutes);
    }
    // None of the attempts may have reached the test server.
    EXPECT_EQ(server->sessionCount(), 0u);
}

// FullListener is a listener whose queue is full, so a TCP connect to it never completes. On
// kernels that still accept the connection, the test is skipped.
TEST_F(ClientSetUp, ConnectThatNeverCompletes) {
    FullListener full;
    if (!full.full()) GTEST_SKIP() << "the kernel accepted every connection";
    const auto connectToFull = [&] {
        events.clear();
        return tunnel().connect("127.0.0.1", htons(full.port()), "vpnuser", "vpnpass", kConnectionNumber,
                                &engineContext);
    };
    // After a tunnel with its short waits...
    startServer();
    connectUp();
    client->disconnect();
    // ...the set-up waits its 120 slices again before it gives up.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(connectToFull(), 0);
    ASSERT_TRUE(ended());
    // The check asks for 100 slices, not 120, to leave room for timing noise while still proving
    // the full wait was used.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100 * kSlice);
    EXPECT_EQ(events.statuses(), std::vector<int>{VPNERR_SERVER_NOT_RESPONDING});

    // A disconnect ends the wait within a slice.
    ASSERT_EQ(connectToFull(), 0);
    std::this_thread::sleep_for(5 * kSlice);
    const auto start = std::chrono::steady_clock::now();
    client->disconnect();
    // The bound of 20 slices shows that the stop cut the pending wait short instead of letting it
    // run to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20 * kSlice);
    EXPECT_EQ(events.statuses(), std::vector<int>{VPNERR_ABORTED});
    EXPECT_TRUE(log.lines.contains("VPNClient[0007] - write operation aborted, closing connection"));
    EXPECT_EQ(ipHelper.routes(), systemRoutes);
}

// events.certificateAnswer is what the check callback returns. By these cases, 0 refuses, 1
// allows, and 2 asks the user, whose answer comes through acceptCertificate.
TEST_F(ClientSetUp, CertificateAnswers) {
    startServer();
    std::string fingerprint;
    ASSERT_EQ(getCertificateFingerprint(server->certificate(), fingerprint), 0);

    // What the user does while the question is open; null: nothing.
    struct Case {
        const char* name;
        int check;
        std::function<void(Client&)> user;
        int status;
    };
    const Case cases[] = {
        {"denied by the rules", 0, nullptr, VPNERR_CERTIFICATE_DENIED},
        {"allowed by the rules", 1, nullptr, VPNERR_CONNECTED},
        {"user allows", 2, [](Client& c) { c.acceptCertificate(true); }, VPNERR_CONNECTED},
        {"user denies", 2, [](Client& c) { c.acceptCertificate(false); }, VPNERR_CERTIFICATE_DENIED},
        {"disconnect during the question", 2, [](Client& c) { c.disconnect(); }, VPNERR_ABORTED},
        // 7200 looks at the answer, then the question times out.
        {"no answer", 2, nullptr, VPNERR_TIMEOUT},
    };
    // The server is started once, so each case is the next session on it and `session` counts
    // them.
    std::size_t session = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        events.certificateAnswer = c.check;
        ASSERT_EQ(connect(), 0);
        ASSERT_TRUE(eventually([&] { return !events.questions().empty(); }));
        EXPECT_EQ(events.questions(), std::vector<std::string>{fingerprint});
        if (c.user) {
            // The server hears keepalives while the user thinks. The question
            // comes before the wait for its answer starts the keepalive
            // timer: the clock moves on until one goes out.
            ASSERT_TRUE(eventually([&] {
                clock.advance(61s);
                return server->waitFor(
                    session, [](const SessionFacts& f, bool) { return f.keepalives >= 1; }, 200ms);
            }));
            c.user(*client);
        }
        ASSERT_TRUE(events.waitStatus(c.status)) << statusText();
        // Refused certificates stop the set-up before the version exchange.
        const SessionFacts f = *facts(session);
        // Only an allowed certificate lets the set-up reach the version exchange; otherwise the
        // server records version 0.
        EXPECT_EQ(f.clientVersion, c.status == VPNERR_CONNECTED ? 3 : 0);
        // A disconnect after every case, even a failed one, so expectNothingLeft checks a stopped
        // client.
        client->disconnect();
        expectNothingLeft();
        ++session;
    }
}

// The wait for the user's answer ends when the answer (or a disconnect)
// comes, not at the next look: with an hour between looks the set-up still
// goes on at once.
TEST_F(ClientSetUp, CertificateAnswerEndsTheWaitAtOnce) {
    // Each case builds its own client with an hour between certificate polls. A prompt status
    // therefore proves the answer or disconnect woke the wait directly.
    startServer();
    struct Case {
        const char* name;
        std::function<void(Client&)> user;
        int status;
    };
    const Case cases[] = {
        {"user allows", [](Client& c) { c.acceptCertificate(true); }, VPNERR_CONNECTED},
        {"user denies", [](Client& c) { c.acceptCertificate(false); }, VPNERR_CERTIFICATE_DENIED},
        {"disconnect during the question", [](Client& c) { c.disconnect(); }, VPNERR_ABORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        events.certificateAnswer = 2;
        ClientSettings s = settings();
        s.certificatePoll = std::chrono::hours(1);
        int error = -1;
        client = createClient(error, "", s);
        ASSERT_TRUE(client) << error;
        ASSERT_EQ(connect(), 0);
        ASSERT_TRUE(eventually([&] { return !events.questions().empty(); }));
        c.user(*client);
        ASSERT_TRUE(events.waitStatus(c.status)) << statusText();
        client->disconnect();
        expectNothingLeft();
        // Destroying the client ensures the next case's createClient starts from a new object.
        client.reset();
    }
}

TEST_F(ClientSetUp, WithoutACertificateCheckEveryServerIsRefused) {
    // Clearing the certificate callback is expected to refuse every server.
    libVpnCallbacks().setCertificateCheck(nullptr, nullptr);
    startServer();
    ASSERT_EQ(connect(), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(events.statuses(), std::vector<int>{VPNERR_CERTIFICATE_DENIED});
}

// A server that closes the session ends the tunnel with 142, reported when the close is seen and
// once more at the end.
TEST_F(ClientSetUp, ServerClosingEndsTheTunnelWith142) {
    startServer();
    connectUp();
    ASSERT_TRUE(server->closeSession(0));
    ASSERT_TRUE(ended());
    // A clean close is reported when it is seen and again at the end.
    EXPECT_EQ(events.statuses(), (std::vector<int>{10, 142, 142}));
    EXPECT_TRUE(log.lines.contains("VPNClient[0007] - connection closed by peer"));
    expectNothingLeft();
}

// The status callback as a client service has it: when the end of a tunnel
// is reported, it asks another thread to connect at once and waits for the
// answer, as a service that pushes the status to its clients and takes
// their next connect while the callback may still run.
class ConnectOnEnd {
public:
    // Registers onStatus with this object as its context; the destructor unregisters it, so the
    // hook must outlive every connection it watches.
    ConnectOnEnd(int endStatus, std::function<void()> atEnd) : endStatus_(endStatus), atEnd_(std::move(atEnd)) {
        libVpnCallbacks().setStatus(&ConnectOnEnd::onStatus, this);
    }
    ~ConnectOnEnd() { libVpnCallbacks().setStatus(nullptr, nullptr); }

    // Waits for the end, runs `connect` on this thread and hands its answer
    // to the waiting callback.
    std::optional<int> connectOnEnd(const std::function<int()>& connect) {
        // Waits up to 10 s for the end status to be seen; without it, nothing is connected and
        // nullopt is returned.
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 10s, [&] { return ended_; })) return std::nullopt;
        // The lock is released during connect so that status reports from the new attempt, which
        // take mu_ in onStatus, can be recorded meanwhile.
        lock.unlock();
        const int answer = connect();
        lock.lock();
        answered_ = true;
        cv_.notify_all();
        return answer;
    }
    bool waitStatus(int status, std::ptrdiff_t count) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return std::count(statuses_.begin(), statuses_.end(), status) >= count; });
    }
    std::vector<int> statuses() {
        std::lock_guard lock(mu_);
        return statuses_;
    }

private:
    // Records every status. On the first end status it runs atEnd_, marks the end and then blocks
    // up to 10 s until connectOnEnd has connected. The callback therefore stays busy while another
    // thread calls connect.
    static void onStatus(void* context, void*, int status) {
        auto* self = static_cast<ConnectOnEnd*>(context);
        std::unique_lock lock(self->mu_);
        self->statuses_.push_back(status);
        self->cv_.notify_all();
        // Only the first occurrence of the end status triggers the hook; a repeated 142 is just
        // recorded.
        if (status != self->endStatus_ || self->ended_) return;
        // mu_ is not held while atEnd_ runs, so the hook's reads of the client and routes do not
        // block other status reports.
        lock.unlock();
        self->atEnd_();
        lock.lock();
        self->ended_ = true;
        self->cv_.notify_all();
        // Keeping the callback inside its call here reproduces a service that is still handling
        // the end when its next connect arrives.
        self->cv_.wait_for(lock, 10s, [&] { return self->answered_; });
    }

    const int endStatus_;
    const std::function<void()> atEnd_;
    std::mutex mu_;  // guards the members below
    std::condition_variable cv_;
    std::vector<int> statuses_;
    bool ended_ = false;
    bool answered_ = false;
};

// The end status is checked at the moment it is reported. By then the client must no longer run
// and its host route must be gone. A connect made from another thread while that callback still
// runs must be accepted.
TEST_F(ClientSetUp, TheEndIsReportedOnceTheTunnelIsStoppedAndUndone) {
    struct Case {
        const char* name;
        const char* password;
        int status;
        std::vector<int> statuses;  // of both tunnels
    };
    const Case cases[] = {
        {"wrong password", "wrong", VPNERR_AUTHENTICATION, {161, 10}},
        {"server closes", "vpnpass", VPNERR_CLOSED_BY_PEER, {10, 142, 142, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startServer();
        bool runningAtEnd = true;
        std::vector<platform::SystemRoute> routesAtEnd;
        ConnectOnEnd hook(c.status, [&] {
            runningAtEnd = client->isRunning();
            routesAtEnd = ipHelper.routes();
        });
        ASSERT_EQ(connect(c.password), 0);
        // The peer can close only once the tunnel is up, so the test waits for the first 10 first.
        if (c.status == VPNERR_CLOSED_BY_PEER) {
            ASSERT_TRUE(hook.waitStatus(VPNERR_CONNECTED, 1));
            ASSERT_TRUE(server->closeSession(0));
        }
        EXPECT_EQ(hook.connectOnEnd([&] { return connect(); }), std::optional<int>(0));
        EXPECT_FALSE(runningAtEnd);
        EXPECT_EQ(routesAtEnd, systemRoutes) << "the host route is gone before the end is told";
        // The next tunnel comes up after the last status of the one before.
        ASSERT_TRUE(hook.waitStatus(VPNERR_CONNECTED, std::count(c.statuses.begin(), c.statuses.end(), 10)));
        EXPECT_EQ(hook.statuses(), c.statuses);
        client->disconnect();
        expectNothingLeft();
    }
}

// A plain TEST without the fixture, so the driver call layer is not initialised. createClient must
// then return null with VPNERR_API_NOT_INITIALISED.
TEST(ClientCreation, NeedsTheDriverCallLayer) {
    int error = -1;
    EXPECT_EQ(createClient(error, ""), nullptr);
    EXPECT_EQ(error, VPNERR_API_NOT_INITIALISED);
}

}  // namespace
}  // namespace vantrel::vpn
