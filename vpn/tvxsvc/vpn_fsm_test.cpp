/*
 * Drives VpnFSM over a fake tunnel and a recording engine, with the service's logs kept in a
 * temporary folder so that tests can read back the lines the state machine writes. A test usually
 * calls ready() (init, then setEngine) and connect(), then pushes tunnel statuses and certificate
 * questions through the fake as the tunnel's threads would. It then checks the stored or reported
 * state, the error code, the engine's recorded notifications and the log text. Disconnects run on
 * the state machine's own thread, so tests that follow one poll with eventually(), and logs are
 * read only after shutdown, once that thread can no longer write.
 */
#include "tvxsvc/vpn_fsm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/testing/test_certificate.h"
#include "libvpn/callbacks.h"
#include "log/log_man.h"
#include "tvxsvc/testing/fake_fsm_engine.h"
#include "tvxsvc/testing/fake_tunnel.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/service_log.h"
#include "vpncmgr/testing/test_service_logs.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::tvxsvc {
namespace {

using testing::FakeTunnel;
using testing::RecordingEngine;
using vpncmgr::testing::TestServiceLogs;
using namespace std::chrono_literals;

// Polls every 10 ms up to 3000 times, then checks once more after the last sleep, so a condition
// that turns true during the final wait still passes; false only after about 30 s.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {  // 30 s: a deadline only a fault reaches
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// The state machine over the fake tunnel, with the service's logs in a
// temporary folder.
class FsmOverFake : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(logs_.open()); }
    // Releases the fake first: a disconnect it still holds would keep the state machine's
    // destruction waiting, since shutdown waits for the disconnect thread. The core library's log
    // callback is cleared last so that it does not outlive this fixture's logs.
    void TearDown() override {
        tunnel_.release();
        fsm_.reset();
        logs_.close();
        pxfcommon::setLogCallback(nullptr);
    }

    // init succeeded, the engine registered.
    void ready() {
        ASSERT_TRUE(fsm_->init());
        fsm_->setEngine(&engine_);
    }
    // The port goes in network byte order, as Connect requires; the error lines print it back in
    // host order as 4090.
    void connect() { ASSERT_TRUE(fsm_->Connect("vpn.example", htons(4090), "alice", "pw", 7)); }
    int state(int* error = nullptr) { return fsm_->GetStatus(error); }

    // Closes the logs and reads one: the state machine is shut down first, so
    // that its disconnect thread, which logs as it ends, is no longer running.
    std::string readLog(const char* name) {
        // Releasing any held disconnect lets shutdown's wait for the disconnect thread return.
        tunnel_.release();
        fsm_->shutdown();
        return logs_.read(name);
    }

    TestServiceLogs logs_;
    FakeTunnel tunnel_;
    RecordingEngine engine_;
    // Declared last, so it is destroyed first, before the tunnel it references and the engine it
    // may still point at.
    std::unique_ptr<VpnFSM> fsm_ = std::make_unique<VpnFSM>(tunnel_);
};

// Each row uses a fresh fake and state machine: init's result, then the stored state and error
// code. An open failure passes the layer's own code (25, 3) through; a client that cannot be
// created leaves 254. In every row shutdown must close the layer and leave no client alive.
TEST_F(FsmOverFake, InitResults) {
    struct Case {
        const char* name;
        int initResult, initError;
        bool createFails;
        bool ok;
        int state, error;
    };
    constexpr Case kCases[] = {
        {"opened", 0, 0, false, true, kVpnDisconnected, 0},
        {"no adapter", 101, 25, false, false, kVpnError, 25},
        {"driver missing", 101, 3, false, false, kVpnError, 3},
        {"no client", 0, 0, true, false, kVpnError, 254},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeTunnel tunnel;
        tunnel.initResult = c.initResult;
        tunnel.initError = c.initError;
        tunnel.createFails = c.createFails;
        VpnFSM fsm(tunnel);
        EXPECT_EQ(fsm.init(), c.ok);
        // Starts at -1 so that a GetStatus that never writes the code fails even the row that
        // expects 0.
        int error = -1;
        EXPECT_EQ(fsm.GetStatus(&error), c.state);
        EXPECT_EQ(error, c.error);
        fsm.shutdown();
        EXPECT_FALSE(tunnel.apiOpen()) << "closed at shutdown";
        EXPECT_EQ(tunnel.clientsAlive(), 0);
    }
}

// Every argument reaches the fake unchanged, and both connecting (1) and connected (3) refuse a
// second Connect without calling the tunnel. The engine hears only the tunnel's connected report:
// the successful connect itself sends it nothing.
TEST_F(FsmOverFake, ConnectPassesEverythingAndRefusesWhileBusy) {
    ready();
    connect();
    ASSERT_EQ(tunnel_.connects().size(), 1u);
    const FakeTunnel::ConnectCall call = tunnel_.connects()[0];
    EXPECT_EQ(call.server, "vpn.example");
    EXPECT_EQ(call.port, htons(4090));
    EXPECT_EQ(call.user, "alice");
    EXPECT_EQ(call.password, "pw");
    EXPECT_EQ(call.vpnId, 7);
    EXPECT_EQ(state(), kVpnConnecting);
    EXPECT_FALSE(fsm_->Connect("other", htons(1), "bob", "x", 8)) << "connecting";
    tunnel_.report(vpn::VPNERR_CONNECTED);
    EXPECT_FALSE(fsm_->Connect("other", htons(1), "bob", "x", 8)) << "connected";
    EXPECT_EQ(tunnel_.connects().size(), 1u);
    EXPECT_EQ(engine_.states(), std::vector<int>{kVpnConnected});
}

// A failed tunnel connect stores error (5) with the tunnel's code and tells the engine. Since 5 is
// one of the two states Connect accepts, the next attempt goes through and resets the code to 0.
TEST_F(FsmOverFake, FailedConnectIsErrorWithItsCode) {
    ready();
    tunnel_.connectResult = vpn::VPNERR_THREAD_NOT_STARTED;
    EXPECT_FALSE(fsm_->Connect("vpn.example", htons(4090), "alice", "pw", 1));
    int error = 0;
    EXPECT_EQ(state(&error), kVpnError);
    EXPECT_EQ(error, vpn::VPNERR_THREAD_NOT_STARTED);
    EXPECT_EQ(engine_.states(), std::vector<int>{kVpnError});
    tunnel_.connectResult = 0;
    EXPECT_TRUE(fsm_->Connect("vpn.example", htons(4090), "alice", "pw", 1)) << "from error a connect may start";
    EXPECT_EQ(state(&error), kVpnConnecting);
    EXPECT_EQ(error, 0);
}

TEST_F(FsmOverFake, EachTunnelStatusBecomesItsState) {
    struct Case {
        const char* name;
        bool connectedFirst;
        int code;
        int state, error;
        std::vector<int> told;  // after the connect's own notifications
        const char* errorLine;  // in the error log, or null
    };
    // One row per tunnel code, reported after a connect and, with connectedFirst, after a
    // connected report. Abort (140) goes back to disconnected and tells nobody; any other code,
    // unknown ones such as 77 included, is stored as error with the code itself. The login-failed
    // line shows what was tried: port 4090 in host order though passed through htons, and vpnId 1
    // written as id[0001].
    const Case kCases[] = {
        {"connected", false, 10, kVpnConnected, 0, {kVpnConnected}, nullptr},
        {"abort", false, 140, kVpnDisconnected, 0, {}, nullptr},
        {"closed without disconnect",
         false,
         142,
         kVpnError,
         142,
         {kVpnError},
         "libVPN: Connection closed by a remote peer(142)"},
        {"closed while up",
         true,
         142,
         kVpnError,
         142,
         {kVpnConnected, kVpnError},
         "libVPN: Connection closed by a remote peer(142)"},
        {"denied",
         false,
         199,
         kVpnError,
         199,
         {kVpnError},
         "libVPN: Connection to peer with specified certified was denied(199)"},
        // The end names what was tried, as the connect's line does.
        {"login failed",
         false,
         161,
         kVpnError,
         161,
         {kVpnError},
         "libVPN: Authentication failed(161) - User: alice, Server vpn.example:4090, id[0001]."},
        {"timeout while up", true, 145, kVpnError, 145, {kVpnConnected, kVpnError}, "(145)"},
        {"unknown code", false, 77, kVpnError, 77, {kVpnError}, "libVPN: Unknown error(77)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeTunnel tunnel;
        RecordingEngine engine;
        VpnFSM fsm(tunnel);
        ASSERT_TRUE(fsm.init());
        fsm.setEngine(&engine);
        ASSERT_TRUE(fsm.Connect("vpn.example", htons(4090), "alice", "pw", 1));
        if (c.connectedFirst) tunnel.report(vpn::VPNERR_CONNECTED);
        tunnel.report(c.code);
        int error = -1;
        EXPECT_EQ(fsm.GetStatus(&error), c.state);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(engine.states(), c.told);
        fsm.setEngine(nullptr);
    }
    // Read once after all rows, because reading a log shuts the fixture's machine down and closes
    // the logs.
    const std::string errors = readLog("error.log");
    for (const Case& c : kCases) {
        if (c.errorLine) {
            EXPECT_NE(errors.find(c.errorLine), std::string::npos) << c.name << "\n" << errors;
        }
    }
}

// While the fake holds the disconnect, the reported state is 4 whatever the stored state (3): a
// second Disconnect returns true without a second thread, and Connect is refused. A tunnel error
// in this window is logged but neither kept as the code nor reported. Once released, the thread
// stores 0 and the engine hears 4, then 0.
TEST_F(FsmOverFake, DisconnectReportsFourUntilItsThreadEnds) {
    ready();
    connect();
    tunnel_.report(vpn::VPNERR_CONNECTED);
    tunnel_.holdDisconnects();
    {
        cell::WriteGuard hold(VpnFSM::globalGmMutex());  // as the engine calls it
        ASSERT_TRUE(fsm_->Disconnect());
    }
    tunnel_.waitHeld();
    int error = -1;
    EXPECT_EQ(state(&error), kVpnDisconnecting) << "whatever the stored state";
    EXPECT_TRUE(fsm_->Disconnect()) << "a second disconnect only says yes";
    EXPECT_FALSE(fsm_->Connect("x", 1, "u", "p", 1)) << "stored state is still 3";

    // An error while disconnecting: stored 0, logged, not reported.
    tunnel_.report(vpn::VPNERR_NETWORK);
    EXPECT_EQ(state(&error), kVpnDisconnecting);
    EXPECT_EQ(error, 0) << "the code is not kept";
    EXPECT_EQ(engine_.states(), (std::vector<int>{kVpnConnected, kVpnDisconnecting}));

    tunnel_.release();
    // The thread ends on its own schedule, so both the state and the third notification are
    // polled.
    ASSERT_TRUE(eventually([&] { return state() == kVpnDisconnected; }));
    EXPECT_EQ(tunnel_.disconnects(), 1) << "one thread";
    EXPECT_TRUE(eventually([&] { return engine_.states().size() == 3; }));
    EXPECT_EQ(engine_.states(), (std::vector<int>{kVpnConnected, kVpnDisconnecting, kVpnDisconnected}));
    const std::string errors = readLog("error.log");
    EXPECT_NE(errors.find("libVPN: "), std::string::npos) << errors;
}

// Per the final check's message, 142 arriving while disconnecting is no error: the end is 0, the
// same three notifications, and an empty error.log, unlike the 142 rows of the status table.
TEST_F(FsmOverFake, PeerCloseDuringDisconnectIsTheNormalEnd) {
    ready();
    connect();
    tunnel_.report(vpn::VPNERR_CONNECTED);
    ASSERT_TRUE(fsm_->Disconnect());
    ASSERT_TRUE(eventually([&] { return state() == kVpnDisconnected; }));
    EXPECT_TRUE(eventually([&] { return engine_.states().size() == 3; }));
    EXPECT_EQ(engine_.states(), (std::vector<int>{kVpnConnected, kVpnDisconnecting, kVpnDisconnected}));
    EXPECT_EQ(readLog("error.log"), "") << "142 while disconnecting is no error";
}

// A disconnect of a connection that has ended (its owner logging out
// later) tells nobody "disconnecting" again.
TEST_F(FsmOverFake, DisconnectOfAnEndedConnectionChangesNothing) {
    ready();
    connect();
    tunnel_.report(vpn::VPNERR_CONNECTED);
    ASSERT_TRUE(fsm_->Disconnect());
    ASSERT_TRUE(eventually([&] { return engine_.states().size() == 3; }));
    // The first disconnect has fully ended: this one returns true but starts no thread, still one
    // tunnel disconnect, and sends no notification, only a debug line.
    ASSERT_TRUE(fsm_->Disconnect());
    EXPECT_EQ(state(), kVpnDisconnected);
    EXPECT_EQ(engine_.states(), (std::vector<int>{kVpnConnected, kVpnDisconnecting, kVpnDisconnected}));
    EXPECT_EQ(tunnel_.disconnects(), 1);
    EXPECT_NE(readLog("debug.log").find("VpnFSM: Disconnect: Vpn is already disconnected."), std::string::npos);
}

// From error (5) a disconnect still runs its thread, and the engine is told 4, then 0, which
// clears the error.
TEST_F(FsmOverFake, DisconnectFromErrorClearsIt) {
    ready();
    connect();
    tunnel_.report(vpn::VPNERR_AUTHENTICATION);
    ASSERT_EQ(state(), kVpnError);
    ASSERT_TRUE(fsm_->Disconnect());
    ASSERT_TRUE(eventually([&] { return state() == kVpnDisconnected; }));
    EXPECT_TRUE(eventually([&] { return engine_.states().size() == 3; }));
    EXPECT_EQ(engine_.states(), (std::vector<int>{kVpnError, kVpnDisconnecting, kVpnDisconnected}));
}

// Engine answers 0 and 1 go straight back to the tunnel and leave nothing pending. Only 2 keeps a
// copy, reports state 2 and marks a status pending in the engine. GetCertificate then hands out
// copies until AcceptCertificate forwards the owner's answer; after that the state is back to
// connecting and further answers are refused without reaching the tunnel.
TEST_F(FsmOverFake, CertificateAnswers) {
    const crypto::Certificate& cert = crypto::testing::sharedCertificate();
    ready();
    connect();
    struct Case {
        int engineAnswer;
        int tunnelGets;
        int state;
    };
    constexpr Case kCases[] = {{0, 0, kVpnConnecting}, {1, 1, kVpnConnecting}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.engineAnswer);
        engine_.certificateAnswer = c.engineAnswer;
        EXPECT_EQ(tunnel_.askCertificate(cert.get()), c.tunnelGets);
        EXPECT_EQ(state(), c.state);
        EXPECT_FALSE(fsm_->GetCertificate(nullptr));
    }
    EXPECT_FALSE(fsm_->AcceptCertificate(1)) << "nothing pending";
    EXPECT_TRUE(tunnel_.answers().empty()) << "the tunnel is not called";

    engine_.certificateAnswer = 2;
    EXPECT_EQ(tunnel_.askCertificate(cert.get()), 2);
    EXPECT_EQ(state(), kVpnCheckingCertificate);
    EXPECT_EQ(engine_.pending(), 1);
    crypto::X509Ptr copy;
    ASSERT_TRUE(fsm_->GetCertificate(&copy));
    ASSERT_TRUE(copy);
    // A different pointer with equal contents: the copy is independent of the pending certificate
    // and of the caller's.
    EXPECT_NE(copy.get(), cert.get());
    EXPECT_EQ(X509_cmp(copy.get(), cert.get()), 0);
    copy.reset();
    EXPECT_TRUE(fsm_->GetCertificate(nullptr)) << "the pending one stays until the answer";

    EXPECT_TRUE(fsm_->AcceptCertificate(1));
    EXPECT_EQ(tunnel_.answers(), std::vector<bool>{true});
    EXPECT_EQ(state(), kVpnConnecting);
    EXPECT_FALSE(fsm_->AcceptCertificate(1));
    EXPECT_EQ(tunnel_.answers().size(), 1u);

    // Denied by the owner; the tunnel then ends with 199.
    EXPECT_EQ(tunnel_.askCertificate(cert.get()), 2);
    EXPECT_TRUE(fsm_->AcceptCertificate(0));
    EXPECT_EQ(tunnel_.answers(), (std::vector<bool>{true, false}));
    tunnel_.report(vpn::VPNERR_CERTIFICATE_DENIED);
    int error = 0;
    EXPECT_EQ(state(&error), kVpnError);
    EXPECT_EQ(error, vpn::VPNERR_CERTIFICATE_DENIED);

    fsm_->setEngine(nullptr);
    // With no engine registered, the certificate is denied rather than left waiting.
    EXPECT_EQ(tunnel_.askCertificate(cert.get()), 0) << "without an engine: deny";
}

// The connected report arrives with nullopt, as a state change. Each safe-LAN report repeats the
// current state with its flag set.
TEST_F(FsmOverFake, SafeLanGoesToTheEngineWithTheState) {
    ready();
    connect();
    tunnel_.report(vpn::VPNERR_CONNECTED);
    tunnel_.safeLan(true);
    tunnel_.safeLan(false);
    const std::vector<RecordingEngine::Status> expected = {
        {std::nullopt, kVpnConnected}, {true, kVpnConnected}, {false, kVpnConnected}};
    EXPECT_EQ(engine_.statuses(), expected);
    EXPECT_NE(readLog("debug.log").find("VpnFSM: Sending 'safeLan' status to Engine (true)."), std::string::npos);
}

// Each source's line goes to debug.log under its category, and its error to error.log prefixed
// with its tag. The routes source shares the main driver's category and tag, and the system
// source's errors do not reach error.log at all. Core lines go under {vpnCore}, core failures
// under "vpncore: ".
TEST_F(FsmOverFake, TunnelLinesReachTheirLogs) {
    ready();
    vpn::LibVpnCallbacks& table = vpn::libVpnCallbacks();
    struct Case {
        vpn::LibVpnCallbacks::Source source;
        const char* category;
        const char* tag;  // null: no error entry
    };
    using S = vpn::LibVpnCallbacks;
    const Case kCases[] = {
        {S::kVpnClient, "{vpnClient}", "vpnClient"}, {S::kVpnCipher, "{vpnCipher}", "vpnCipher"},
        {S::kVpnSsl, "{vpnSSL}", "vpnSsl"},          {S::kVpnMainDriver, "{vpnMain}", "vpnMain"},
        {S::kVpnSys, "{vpnSys}", nullptr},           {S::kVpnMainRoutes, "{vpnMain}", "vpnMain"},
    };
    for (const Case& c : kCases) {
        table.log(c.source, "line from %d", static_cast<int>(c.source));
        table.error(c.source, 1, 2, "failure of %d", static_cast<int>(c.source));
    }
    pxfcommon::log("core line %d", 1);
    pxfcommon::logFailure(3, 4, "core failure %d", 2);
    // revision starts at 9 so that a localInfo that left the field untouched would show in the
    // comparison.
    uint8_t major = 0, minor = 0, revision = 9;
    uint16_t build = 0;
    table.localInfo(&major, &minor, &revision, &build);
    EXPECT_EQ(std::vector<int>({major, minor, revision, build}), std::vector<int>({6, 6, 0, 5729}));

    // readLog shuts the machine down and closes the logs; error.log is then read straight from its
    // file.
    const std::string debug = readLog("debug.log");
    std::ifstream in(logs_.path("error.log"));
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.category);
        const std::string line = std::string(c.category) + " line from " + std::to_string(c.source);
        EXPECT_NE(debug.find(line), std::string::npos) << debug;
        const std::string failure = c.tag ? std::string(c.tag) + ": failure of " + std::to_string(c.source)
                                          : "failure of " + std::to_string(c.source);
        EXPECT_EQ(errors.find(failure) != std::string::npos, c.tag != nullptr) << errors;
    }
    EXPECT_NE(debug.find("{vpnCore} core line 1"), std::string::npos) << debug;
    EXPECT_NE(errors.find("vpncore: core failure 2"), std::string::npos) << errors;
}

// Shutdown, called while a disconnect is held, must wait for the thread, which the releaser frees
// after 50 ms. It must then leave no client alive and the layer closed. Late callbacks afterwards
// must not reach the machine: the certificate check answers deny (0).
TEST_F(FsmOverFake, ShutdownWaitsForTheDisconnectAndLetsTheClientGo) {
    ready();
    connect();
    tunnel_.report(vpn::VPNERR_CONNECTED);
    tunnel_.holdDisconnects();
    ASSERT_TRUE(fsm_->Disconnect());
    tunnel_.waitHeld();
    std::jthread releaser([&] {
        std::this_thread::sleep_for(50ms);
        tunnel_.release();
    });
    fsm_->shutdown();
    EXPECT_EQ(tunnel_.clientsAlive(), 0);
    EXPECT_FALSE(tunnel_.apiOpen());
    // Late callbacks find no entry pointing at the state machine.
    tunnel_.report(vpn::VPNERR_CONNECTED);
    EXPECT_EQ(vpn::libVpnCallbacks().checkCertificate(nullptr, nullptr), 0);
    fsm_.reset();
}

// A reader polls status and certificate copies while the main thread cycles connect, certificate
// question, accept and network error. The accept may come before, during or after the question, so
// its result is ignored. The network error leaves state 5, from which the next Connect is
// accepted. Every reported state must stay within 0..5.
TEST_F(FsmOverFake, StatusReadsRaceNoCallback) {
    ready();
    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        while (!stop) {
            int error = 0;
            const int s = fsm_->GetStatus(&error);
            ASSERT_TRUE(s >= 0 && s <= 5);
            crypto::X509Ptr copy;
            fsm_->GetCertificate(&copy);
        }
    });
    const crypto::Certificate& cert = crypto::testing::sharedCertificate();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(fsm_->Connect("vpn.example", htons(4090), "alice", "pw", 1));
        std::jthread tunnelThread([&] {
            tunnel_.askCertificate(cert.get());
            tunnel_.report(vpn::VPNERR_CONNECTED);
        });
        fsm_->AcceptCertificate(1);
        tunnelThread.join();
        tunnel_.report(vpn::VPNERR_NETWORK);
    }
    stop = true;
}

// The engine must get the error, the getter's own context pointer and a non-null certificate.
TEST_F(FsmOverFake, RemoteCertificateGoesToTheEngine) {
    ready();
    int context = 0;
    const crypto::Certificate& cert = crypto::testing::sharedCertificate();
    vpn::libVpnCallbacks().remoteCertificate(&context, 0, cert.get());
    EXPECT_EQ(engine_.remote(), std::make_tuple(0, static_cast<void*>(&context), true));
}

}  // namespace
}  // namespace vantrel::tvxsvc
