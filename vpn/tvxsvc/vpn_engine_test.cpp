#include "tvxsvc/vpn_engine.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/testing/test_certificate.h"
#include "libvpn/ssl_helper.h"
#include "log/log_man.h"
#include "platform/registry.h"
#include "platform/testing/commands.h"
#include "tvxsvc/testing/fake_tunnel.h"
#include "tvxsvc/testing/test_service_root.h"
#include "utils/log_ration.h"
#include "utils/testing/fake_clock.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/service_log.h"
#include "vpncmgr/testing/recording_client.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::tvxsvc {
namespace {

using testing::FakeTunnel;
using testing::ServiceRootTest;
using vpncmgr::kVpnErrorReconnect;
using vpncmgr::testing::inOrder;
using vpncmgr::testing::RecordingClient;
using vpncmgr::testing::StatusPusher;
using namespace std::chrono_literals;

using platform::testing::eventually;

using TestClient = RecordingClient;

// The engine over the state machine and the scripted tunnel; persistent.cfg
// in a test root.
class EngineTest : public ServiceRootTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(setUpRoot());
        ASSERT_TRUE(fsm_.init());
    }
    void TearDown() override {
        tunnel_.release();
        engine_.reset();
        fsm_.shutdown();
        tearDownRoot();
    }

    void makeEngine() { engine_ = std::make_unique<VpnEngine>(config_, fsm_, clock_); }

    // persistent.cfg with a connection that has no port element.
    void writePersistentWithoutPort() {
        std::ofstream(etc_ + "/persistent.cfg")
            << "<?xml version=\"1.0\"?>\n<config><connections><connection type=\"persistent\">"
               "<description>m</description><server>vpn.example</server><username>u</username>"
               "<fingerprint></fingerprint><active>1</active></connection></connections></config>\n";
        chmod((etc_ + "/persistent.cfg").c_str(), 0600);
    }

    VpnStatus status(VpnClientCtrl* c) {
        VpnStatus s;
        EXPECT_EQ(engine_->GetStatus(s, c), 0);
        return s;
    }
    uint32_t connect(TestClient& c, bool persistent = false, const std::string& password = "pw") {
        uint32_t id = 0;
        EXPECT_EQ(engine_->Connect(id, "vpn.example", htons(4090), "alice", password, persistent, &c), 0);
        return id;
    }
    // The tunnel asks about the certificate; the engine answers.
    int ask() { return tunnel_.askCertificate(crypto::testing::sharedCertificate().get()); }
    std::string certificateFingerprint() {
        std::string fp;
        vpn::getCertificateFingerprint(crypto::testing::sharedCertificate().get(), fp);
        return fp;
    }
    // Moves the fake clock; the worker looks again.
    void advance(std::chrono::seconds s) {
        clock_.advance(s);
        engine_->wakeWorkerForTest();
    }
    // `uid` dials the machine's connection as persistent.cfg holds it once the
    // clock has moved by `after`: under the engine's lock, so that a redial of
    // the worker's falling due with the move cannot run first.
    int dialMachines(int64_t uid, TestClient& who, std::chrono::seconds after, const std::string& user = "alice") {
        const utils::LogCallerScope session(uid);
        cell::WriteGuard hold(VpnEngine::globalGmMutex());
        clock_.advance(after);
        uint32_t id = 0;
        return engine_->ConnectUnprivileged(id, "vpn.example", htons(4090), user, "", true, &who);
    }
    utils::testing::FakeClock clock_{5'000'000};
    FakeTunnel tunnel_;
    VpnFSM fsm_{tunnel_};
    VpnConfig config_;
    std::unique_ptr<VpnEngine> engine_;
    TestClient alice_{true, "sessionId=1000", nullptr};
};

// Who calls, and what.
enum class Who { kOwner, kSameUser, kOtherUser, kNotEligible };
enum class Op {
    kConnect,
    kConnectPersistent,
    kDisconnect,
    kDisconnectPersistent,
    kGetCertificate,
    kAccept,
    kChangeOwner
};

TEST_F(EngineTest, OwnerRulesAndRefusals) {
    struct Case {
        const char* name;
        bool persistentCfg;  // an active persistent.cfg, connection in error
        bool asking;         // the tunnel asks about the certificate (else idle)
        Who who;
        Op op;
        bool rightId;
        int result;
    };
    const Case kCases[] = {
        {"eligible connects", false, false, Who::kOtherUser, Op::kConnect, true, 0},
        {"not eligible cannot connect", false, false, Who::kNotEligible, Op::kConnect, true, 1},
        {"connect while asking refused", false, true, Who::kOwner, Op::kConnect, true, 1},
        {"owner fetches certificate", false, true, Who::kOwner, Op::kGetCertificate, true, 0},
        {"owner with stale id", false, true, Who::kOwner, Op::kGetCertificate, false, 1},
        {"same user is not owner", false, true, Who::kSameUser, Op::kGetCertificate, true, 1},
        {"other user is not owner", false, true, Who::kOtherUser, Op::kGetCertificate, true, 1},
        {"owner accepts", false, true, Who::kOwner, Op::kAccept, true, 0},
        {"owner accepts, stale id", false, true, Who::kOwner, Op::kAccept, false, 1},
        {"non-owner cannot accept", false, true, Who::kSameUser, Op::kAccept, true, 1},
        {"anyone with the id disconnects", false, true, Who::kOtherUser, Op::kDisconnect, true, 0},
        {"disconnect with stale id", false, true, Who::kOwner, Op::kDisconnect, false, 1},
        {"owner changes with right id", false, true, Who::kSameUser, Op::kChangeOwner, true, 0},
        {"owner stays with stale id", false, true, Who::kSameUser, Op::kChangeOwner, false, 1},
        {"persistent: plain connect refused", true, false, Who::kOwner, Op::kConnect, true, 1},
        {"persistent: connect with the flag", true, false, Who::kOwner, Op::kConnectPersistent, true, 0},
        {"persistent: disconnect without flag", true, false, Who::kOtherUser, Op::kDisconnect, true, 1},
        {"persistent: file still active", true, false, Who::kOtherUser, Op::kDisconnectPersistent, true, 1},
        {"persistent: stale id", true, false, Who::kOtherUser, Op::kDisconnectPersistent, false, 1},
        {"persistent: owner cannot change", true, false, Who::kSameUser, Op::kChangeOwner, true, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        tunnel_.release();
        engine_.reset();
        ASSERT_EQ(fsm_.GetStatus(nullptr), kVpnDisconnected);
        if (c.persistentCfg) {
            writePersistent("vpn.example", 4090, "pw", true);
        } else {
            unlink((etc_ + "/persistent.cfg").c_str());
        }
        makeEngine();
        TestClient sameUser(true, alice_.userName(), engine_.get());
        TestClient otherUser(true, "sessionId=2000", engine_.get());
        TestClient notEligible(false, "sessionId=3000", engine_.get());
        uint32_t id = 0;
        if (c.persistentCfg) {
            engine_->GetOwner(id);
            tunnel_.report(121);  // the tunnel failed: error, a reconnect planned
            ASSERT_EQ(status(&alice_).state, kVpnErrorReconnect);
        } else if (c.asking) {
            id = connect(alice_);
            ASSERT_EQ(ask(), 2);
        }
        TestClient* caller = c.who == Who::kOwner       ? &alice_
                             : c.who == Who::kSameUser  ? &sameUser
                             : c.who == Who::kOtherUser ? &otherUser
                                                        : &notEligible;
        const uint32_t useId = c.rightId ? id : id + 100;
        uint32_t newId = 0;
        crypto::X509Ptr cert;
        int result = -1;
        switch (c.op) {
            case Op::kConnect:
            case Op::kConnectPersistent:
                result = engine_->Connect(newId, "vpn.example", htons(4090), "u", "pw", c.op == Op::kConnectPersistent,
                                          caller);
                break;
            case Op::kDisconnect:
            case Op::kDisconnectPersistent:
                result = engine_->Disconnect(useId, c.op == Op::kDisconnectPersistent);
                break;
            case Op::kGetCertificate:
                result = engine_->GetServerCertificate(cert, useId, caller);
                EXPECT_EQ(cert != nullptr, result == 0);
                break;
            case Op::kAccept: {
                const std::size_t before = tunnel_.answers().size();
                result = engine_->AcceptCertificate(useId, 1, caller);
                EXPECT_EQ(tunnel_.answers().size() - before, result == 0 ? 1u : 0u);
                break;
            }
            case Op::kChangeOwner: {
                VpnClientCtrl* before = engine_->GetOwner(id);
                engine_->ChangeOwner(caller, useId);
                uint32_t ignored = 0;
                result = engine_->GetOwner(ignored) == caller && before != caller ? 0 : 1;
                break;
            }
        }
        EXPECT_EQ(result, c.result);
        if (c.op == Op::kConnect && result == 0) {
            EXPECT_EQ(status(caller).isOwner, 1);
            EXPECT_NE(newId, 0u);
        }
        if (c.op == Op::kDisconnectPersistent) {
            EXPECT_EQ(status(caller).persistent, 1) << "copy unchanged";
        }
    }
}

TEST_F(EngineTest, EachClientSeesItsOwnView) {
    makeEngine();
    TestClient sameUser(true, alice_.userName(), engine_.get());
    TestClient other(true, "sessionId=2000", engine_.get());
    connect(alice_);
    ASSERT_EQ(ask(), 2);
    struct Case {
        const char* name;
        VpnClientCtrl* client;
        int state;
        uint8_t isOwner, sameUser;
    };
    const Case kCases[] = {
        {"owner", &alice_, kVpnCheckingCertificate, 1, 1},
        {"same user", &sameUser, kVpnConnecting, 0, 1},
        {"other user", &other, kVpnConnecting, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const VpnStatus s = status(c.client);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.isOwner, c.isOwner);
        EXPECT_EQ(s.sameUser, c.sameUser);
        EXPECT_STREQ(s.server, "vpn.example");
        EXPECT_STREQ(s.user, "alice");
        EXPECT_EQ(s.port, htons(4090));
        EXPECT_EQ(s.connectedSince, 0u);
    }
    // An error before the connection was up: the owner sees 5, others 0.
    tunnel_.report(121);
    EXPECT_EQ(status(&alice_).state, kVpnError);
    EXPECT_EQ(status(&other).state, kVpnDisconnected);
    EXPECT_EQ(engine_->plannedReconnect(), std::nullopt);
}

TEST_F(EngineTest, ErrorAfterUpReconnectsAfterThirtySeconds) {
    makeEngine();
    TestClient other(true, "sessionId=2000", engine_.get());
    const uint32_t id = connect(alice_);
    const uint32_t since = static_cast<uint32_t>(std::time(nullptr));
    tunnel_.report(10);
    const VpnStatus up = status(&alice_);
    EXPECT_EQ(up.state, kVpnConnected);
    EXPECT_NEAR(static_cast<double>(up.connectedSince), since, 2.0);

    tunnel_.report(142);  // the peer closed the connection
    EXPECT_EQ(status(&alice_).state, kVpnErrorReconnect);
    EXPECT_EQ(status(&other).state, kVpnErrorReconnect);
    EXPECT_EQ(engine_->plannedReconnect(), static_cast<int64_t>(clock_.nowMs() / 1000) + 30);

    advance(29s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tunnel_.connects().size(), 1u);
    advance(1s);
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == 2; }));
    const auto again = tunnel_.connects().back();
    EXPECT_EQ(again.vpnId, id);
    EXPECT_EQ(again.password, "pw");
    uint32_t ownerId = 0;
    EXPECT_EQ(engine_->GetOwner(ownerId), &alice_);
    EXPECT_EQ(ownerId, id);

    // Up again after 100 s: connectedSince follows the engine's clock.
    clock_.advance(100s);
    tunnel_.report(10);
    EXPECT_NEAR(static_cast<double>(status(&alice_).connectedSince), since + 130, 2.0);
}

TEST_F(EngineTest, DeniedCertificateBeforeUpIsDisconnectedAfterUpReconnects) {
    makeEngine();
    connect(alice_);
    tunnel_.report(199);
    EXPECT_EQ(status(&alice_).state, kVpnDisconnected);
    EXPECT_EQ(engine_->plannedReconnect(), std::nullopt);

    connect(alice_);
    tunnel_.report(10);
    tunnel_.report(199);
    EXPECT_EQ(status(&alice_).state, kVpnErrorReconnect);
    EXPECT_TRUE(engine_->plannedReconnect().has_value());
}

TEST_F(EngineTest, NewConnectionForgetsItWasConnected) {
    makeEngine();
    connect(alice_);
    tunnel_.report(10);
    tunnel_.report(142);
    ASSERT_EQ(status(&alice_).state, kVpnErrorReconnect);
    // A new connection by the client; it fails before it was up.
    connect(alice_);
    EXPECT_EQ(engine_->plannedReconnect(), std::nullopt) << "the connect cancelled the plan";
    tunnel_.report(121);
    EXPECT_EQ(status(&alice_).state, kVpnError);
    EXPECT_EQ(engine_->plannedReconnect(), std::nullopt);
}

TEST_F(EngineTest, ConnectCancelsAPlannedReconnect) {
    makeEngine();
    connect(alice_);
    tunnel_.report(10);
    tunnel_.report(142);
    ASSERT_TRUE(engine_->plannedReconnect().has_value());
    connect(alice_);
    tunnel_.report(121);  // fails again: error, and nothing planned
    advance(60s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tunnel_.connects().size(), 2u);
}

TEST_F(EngineTest, OwnerLeavingLeavesNoPointer) {
    writePersistent("vpn.example", 4090, "pw", false);
    makeEngine();
    auto bob = std::make_unique<TestClient>(true, "sessionId=2000", engine_.get());
    connect(*bob);
    uint32_t id = 0;
    EXPECT_EQ(engine_->GetOwner(id), bob.get());
    bob.reset();
    EXPECT_EQ(engine_->GetOwner(id), nullptr);
    EXPECT_EQ(status(&alice_).sameUser, 0);
}

TEST_F(EngineTest, AcceptWithPersistentFlagTakesOverTheSavedConfiguration) {
    makeEngine();
    const uint32_t id = connect(alice_, true);
    EXPECT_EQ(ask(), 2) << "the owner decides";
    // The client saves persistent.cfg with the fingerprint in lower case.
    std::string fp = certificateFingerprint();
    std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char ch) { return std::tolower(ch); });
    writePersistent("vpn.example", 4090, "pw", true, fp, "alice");
    EXPECT_EQ(engine_->AcceptCertificate(id, 1, &alice_), 0);
    EXPECT_EQ(tunnel_.answers(), std::vector<bool>{true});
    EXPECT_EQ(tunnel_.disconnects(), 0) << "same connection, fingerprint in another case";
    uint32_t ignored = 0;
    EXPECT_EQ(engine_->GetOwner(ignored), nullptr);
    EXPECT_EQ(status(&alice_).persistent, 1);
}

// The tunnel goes on as soon as it has the answer: its login may fail
// before the answer's call has taken the saved file over. The switch-on is
// taken over all the same, and the failed login is the machine's
// connection's, tried again after 30 s.
TEST_F(EngineTest, ALoginThatFailsWhileTheAnswerIsGivenStillSwitchesThePersistentConnectionOn) {
    makeEngine();
    const uint32_t id = connect(alice_, true);
    ASSERT_EQ(ask(), 2);
    writePersistent("vpn.example", 4090, "pw", true, certificateFingerprint(), "alice");
    tunnel_.onAnswer = [this] { tunnel_.report(vpn::VPNERR_AUTHENTICATION); };
    EXPECT_EQ(engine_->AcceptCertificate(id, 1, &alice_), 0);
    tunnel_.onAnswer = nullptr;
    const VpnStatus failed = status(&alice_);
    EXPECT_EQ(failed.state, kVpnErrorReconnect);
    EXPECT_EQ(failed.error, vpn::VPNERR_AUTHENTICATION);
    EXPECT_EQ(failed.persistent, 1);
    EXPECT_EQ(engine_->plannedReconnect(), static_cast<int64_t>(clock_.nowMs() / 1000) + 30);
    advance(30s);
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == 2; }));
    EXPECT_EQ(tunnel_.connects().back().password, "pw");
}

TEST_F(EngineTest, AcceptReportsSuccessWhenTheFileCannotBeTakenOver) {
    makeEngine();
    const uint32_t id = connect(alice_, true);
    ASSERT_EQ(ask(), 2);
    EXPECT_EQ(engine_->AcceptCertificate(id, 1, &alice_), 0) << "no persistent.cfg, but the answer went through";
    EXPECT_EQ(tunnel_.answers(), std::vector<bool>{true});
    tunnel_.report(10);
    EXPECT_EQ(status(&alice_).persistent, 0) << "the user's window shows it is not the machine's";
}

// Any user may reload, and sees from the status when another's tray
// switches the machine's connection on. A reload while that connect waits
// for its answer (connecting, the question open, saved but not answered)
// leaves it alone: the administrator's save and the answer decide. The file
// saved with it and denied: applied once the attempt has ended. Another
// connection saved by an administrator: that one, at once.
TEST_F(EngineTest, AReloadLeavesAPersistentConnectThatWaitsForItsAnswerAlone) {
    enum class When { kConnecting, kAsking, kSaved };
    enum class Then { kTakenOver, kDialledAfterItsEnd, kReplaced };
    struct Case {
        const char* name;
        When when;
        const char* savedServer;
        int allow;
        Then then;
    };
    const Case kCases[] = {
        {"while connecting", When::kConnecting, "vpn.example", 1, Then::kTakenOver},
        {"with the question open", When::kAsking, "vpn.example", 1, Then::kTakenOver},
        {"saved, not yet answered", When::kSaved, "vpn.example", 1, Then::kTakenOver},
        {"saved, then denied", When::kSaved, "vpn.example", 0, Then::kDialledAfterItsEnd},
        {"another one saved", When::kSaved, "other.example", 1, Then::kReplaced},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Switched off before.
        writePersistent(c.savedServer, 4090, "pw", false, certificateFingerprint(), "alice");
        makeEngine();
        TestClient bob(true, "sessionId=2000", nullptr);
        // The tunnel double keeps what every case did.
        const std::size_t connects = tunnel_.connects().size(), answers = tunnel_.answers().size();
        const int disconnects = tunnel_.disconnects();
        const utils::LogCallerScope session(1000);
        const uint32_t id = connect(alice_, true);
        EXPECT_EQ(status(&bob).persistent, 1) << "what bob times his reload by";
        if (c.when == When::kConnecting) {
            EXPECT_EQ(engine_->ReloadConfig(), 0);
        }
        ASSERT_EQ(ask(), 2);
        if (c.when == When::kAsking) {
            EXPECT_EQ(engine_->ReloadConfig(), 0);
        }
        EXPECT_EQ(status(&alice_).persistent, 1) << "the tray saves what it asks about as the machine's";
        writePersistent(c.savedServer, 4090, "pw", true, certificateFingerprint(), "alice");
        if (c.when == When::kSaved) {
            EXPECT_EQ(engine_->ReloadConfig(), 0);
        }
        if (c.then == Then::kReplaced) {
            ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == connects + 2; }));
            EXPECT_EQ(tunnel_.connects().back().server, "other.example");
            EXPECT_EQ(tunnel_.connects().back().logCaller, std::nullopt);
            EXPECT_EQ(engine_->AcceptCertificate(id, c.allow, &alice_), 1) << "over";
            engine_.reset();
            continue;
        }
        EXPECT_EQ(tunnel_.disconnects(), disconnects);
        ASSERT_EQ(engine_->AcceptCertificate(id, c.allow, &alice_), 0);
        ASSERT_EQ(tunnel_.answers().size(), answers + 1);
        EXPECT_EQ(tunnel_.answers().back(), c.allow == 1);
        if (c.then == Then::kTakenOver) {
            EXPECT_EQ(tunnel_.answerCallers().back(), std::nullopt) << "the service's own from the answer on";
            uint32_t ignored = 0;
            EXPECT_EQ(engine_->GetOwner(ignored), nullptr);
            tunnel_.report(10);
            EXPECT_EQ(status(&alice_).persistent, 1);
            EXPECT_EQ(tunnel_.disconnects(), disconnects);
            EXPECT_EQ(tunnel_.connects().size(), connects + 1);
        } else {
            tunnel_.report(199);
            ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == connects + 2; }));
            EXPECT_EQ(tunnel_.connects().back().server, "vpn.example");
            EXPECT_EQ(tunnel_.connects().back().logCaller, std::nullopt);
        }
        engine_.reset();
    }
}

TEST_F(EngineTest, PersistentConfigurationChecksTheFingerprintWithoutCase) {
    std::string fp = certificateFingerprint();
    std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char ch) { return std::tolower(ch); });
    writePersistent("vpn.example", 4090, "pw", true, fp);
    makeEngine();
    ASSERT_EQ(tunnel_.connects().size(), 1u) << "brought up at construction";
    EXPECT_EQ(tunnel_.connects()[0].user, "machine-user");
    EXPECT_EQ(tunnel_.connects()[0].port, htons(4090));
    EXPECT_EQ(ask(), 1);
    writePersistent("vpn.example", 4090, "pw", true, "00:11");
    engine_.reset();
    ASSERT_EQ(fsm_.GetStatus(nullptr), kVpnDisconnected);
    makeEngine();
    EXPECT_EQ(ask(), 0);
}

TEST_F(EngineTest, PersistentWithoutPortIsNotDialled) {
    writePersistentWithoutPort();
    makeEngine();
    EXPECT_TRUE(tunnel_.connects().empty());
    uint32_t id = 0;
    EXPECT_EQ(engine_->Connect(id, "vpn.example", 0, "u", "pw", false, &alice_), 1);
    EXPECT_TRUE(tunnel_.connects().empty());
    EXPECT_NE(readLog("error.log").find("no valid port"), std::string::npos);
}

TEST_F(EngineTest, ReloadConfig) {
    writePersistent("vpn.example", 4090, "pw", true, certificateFingerprint());
    makeEngine();
    ASSERT_EQ(ask(), 1);
    tunnel_.report(10);
    // Unchanged: nothing happens.
    EXPECT_EQ(engine_->ReloadConfig(), 0);
    EXPECT_EQ(tunnel_.disconnects(), 0);
    // Only the password changed: disconnect, then at once again with it.
    writePersistent("vpn.example", 4090, "new", true, certificateFingerprint());
    EXPECT_EQ(engine_->ReloadConfig(), 0);
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == 2; }));
    EXPECT_EQ(tunnel_.connects().back().password, "new");
    EXPECT_EQ(tunnel_.disconnects(), 1);
    // Switched off: disconnected and not reconnected.
    writePersistent("vpn.example", 4090, "new", false);
    EXPECT_EQ(engine_->ReloadConfig(), 0);
    ASSERT_TRUE(eventually([&] { return fsm_.GetStatus(nullptr) == kVpnDisconnected; }));
    advance(60s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tunnel_.connects().size(), 2u);
    // A missing file is reported on reload.
    unlink((etc_ + "/persistent.cfg").c_str());
    EXPECT_EQ(engine_->ReloadConfig(), 1);
    EXPECT_NE(readLog("error.log").find("engine: Failed to load persistent config"), std::string::npos);
}

// A user's connect makes the tunnel his for the log rations, its reconnect
// too (on the worker's thread); root's connect is the service's own.
TEST_F(EngineTest, ATunnelLogsForTheUserWhoseConnectStartedIt) {
    makeEngine();
    {
        const utils::LogCallerScope session(1000);
        connect(alice_);
    }
    EXPECT_EQ(tunnel_.connects().back().logCaller, 1000);
    tunnel_.report(10);
    tunnel_.report(142);
    advance(30s);
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == 2; }));
    EXPECT_EQ(tunnel_.connects().back().logCaller, 1000);
    tunnel_.report(121);
    {
        const utils::LogCallerScope session(0);
        connect(alice_);
    }
    EXPECT_EQ(tunnel_.connects().back().logCaller, std::nullopt);
}

// The persistent connection's tunnel is the service's own, whoever's call
// starts it: the engine's start, a user's connect to the machine's
// connection, its reconnect.
TEST_F(EngineTest, ThePersistentConnectionsTunnelIsTheServicesOwn) {
    writePersistent("vpn.example", 4090, "pw", true, certificateFingerprint());
    {
        const utils::LogCallerScope session(1000);
        makeEngine();
        ASSERT_EQ(tunnel_.connects().size(), 1u);
        tunnel_.report(121);
    }
    // Once the service's own redial is due.
    ASSERT_EQ(dialMachines(1000, alice_, 30s, "machine-user"), 0);
    tunnel_.report(121);
    advance(30s);
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == 3; }));
    for (const auto& call : tunnel_.connects()) EXPECT_EQ(call.logCaller, std::nullopt) << call.vpnId;
}

// A user's persistent connect is his until an administrator has saved it
// as the machine's connection: when persistent.cfg names it (server, port,
// user, password, the certificate's fingerprint) at the answer, the tunnel
// is the service's own before the answer reaches it, and so are its
// reconnects. One the file does not name stays the user's.
TEST_F(EngineTest, AUsersPersistentConnectIsTheServicesOwnOnceAnAdministratorSavedIt) {
    struct Case {
        const char* name;
        bool written;
        bool active;
        const char* server;
        const char* password;
        bool fingerprint;
        std::optional<int64_t> caller;  // at the answer and at the reconnect
    };
    const Case kCases[] = {
        {"saved as it is", true, true, "vpn.example", "pw", true, std::nullopt},
        {"nothing saved", false, true, "vpn.example", "pw", true, 1000},
        {"saved inactive", true, false, "vpn.example", "pw", true, 1000},
        {"another server", true, true, "other.example", "pw", true, 1000},
        {"another password", true, true, "vpn.example", "other", true, 1000},
        {"another fingerprint", true, true, "vpn.example", "pw", false, 1000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        unlink((etc_ + "/persistent.cfg").c_str());
        makeEngine();
        uint32_t id = 0;
        {
            const utils::LogCallerScope session(1000);
            id = connect(alice_, true);
        }
        ASSERT_EQ(ask(), 2);
        if (c.written) {
            writePersistent(c.server, 4090, c.password, c.active, c.fingerprint ? certificateFingerprint() : "00:11",
                            "alice");
        }
        {
            const utils::LogCallerScope session(1000);
            EXPECT_EQ(engine_->AcceptCertificate(id, 1, &alice_), 0);
        }
        ASSERT_FALSE(tunnel_.answerCallers().empty());
        EXPECT_EQ(tunnel_.answerCallers().back(), c.caller);
        if (c.caller) {
            engine_.reset();
            continue;
        }
        tunnel_.report(10);
        tunnel_.report(142);
        advance(30s);
        ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() >= 2; }));
        EXPECT_EQ(tunnel_.connects().back().logCaller, std::nullopt);
        engine_.reset();
    }
}

// A connection a user started, up, that an administrator then saves as it
// is and has the service reload: the machine's from then on.
TEST_F(EngineTest, AUsersConnectionThatAReloadFindsSavedIsTheServicesOwn) {
    makeEngine();
    uint32_t id = 0;
    {
        const utils::LogCallerScope session(1000);
        id = connect(alice_, true);
    }
    ASSERT_EQ(ask(), 2);
    EXPECT_EQ(engine_->AcceptCertificate(id, 1, &alice_), 0) << "no persistent.cfg: the answer went through";
    tunnel_.report(10);
    EXPECT_EQ(tunnel_.connects().back().logCaller, 1000);
    writePersistent("vpn.example", 4090, "pw", true, certificateFingerprint(), "alice");
    EXPECT_EQ(engine_->ReloadConfig(), 0);
    EXPECT_EQ(tunnel_.disconnects(), 0) << "the same connection";
    EXPECT_EQ(tunnel_.connects().back().logCaller, std::nullopt);
}

// An administrator switches the machine's connection on with a mistyped
// password (it fails), off, and on again with the right one within the
// 30 s: the connection saved anew is the service's own too. Once: polkit
// keeps an administrator's yes a while, in which the user saves what he
// likes; the same connection saved again stays his too (the loop below).
TEST_F(EngineTest, AnAdministratorsSecondSwitchOnIsTheServicesOwn) {
    struct Step {
        const char* password;
        std::chrono::seconds after;  // since the step before
        std::optional<int64_t> caller;
    };
    const Step kSteps[] = {
        {"mistyped", 0s, std::nullopt}, {"pw", 5s, std::nullopt}, {"pw", 5s, 1000}, {"third", 5s, 1000},
        {"pw", 15s, std::nullopt},  // 30 s after the first
    };
    makeEngine();
    const utils::LogCallerScope session(1000);
    for (const Step& step : kSteps) {
        advance(step.after);
        SCOPED_TRACE(::testing::Message() << "at " << (clock_.nowMs() - 5'000'000) / 1000 << " s");
        uint32_t id = 0;
        ASSERT_EQ(engine_->ConnectUnprivileged(id, "vpn.example", htons(4090), "alice", step.password, true, &alice_),
                  0);
        ASSERT_EQ(ask(), 2);
        writePersistent("vpn.example", 4090, step.password, true, certificateFingerprint(), "alice");
        ASSERT_EQ(engine_->AcceptCertificate(id, 1, &alice_), 0);
        EXPECT_EQ(tunnel_.answerCallers().back(), step.caller);
        tunnel_.report(161);
        // Switched off: saved inactive, then the persistent disconnect.
        writePersistent("vpn.example", 4090, step.password, false, certificateFingerprint(), "alice");
        ASSERT_EQ(engine_->Disconnect(id, true), 0);
        ASSERT_TRUE(eventually([&] { return fsm_.GetStatus(nullptr) == kVpnDisconnected; }));
    }
}

// While the machine's connection fails (its server refuses the saved
// password after the certificate step, 161), the service dials it again
// 30 s after it failed. A user's dial of it is one more login with
// the machine's credentials: it waits as long, whoever dials; root's does
// not. A dial that waits changes nothing: the service's own redial comes as
// planned.
TEST_F(EngineTest, UsersDialsOfTheMachinesFailingConnectionWaitForTheServicesRedial) {
    struct Step {
        const char* name;
        std::chrono::seconds after;  // since the step before
        int64_t uid;
        bool dialled;
    };
    const Step kSteps[] = {
        {"a user's within the pause", 1s, 1000, false},      {"another user's too", 0s, 2000, false},
        {"a second before the redial", 28s, 1000, false},    {"once the redial is due", 1s, 1000, true},
        {"right after that one failed", 0s, 2000, false},    {"root's", 10s, 0, true},
        {"another user's after the pause", 30s, 2000, true}, {"and right after", 1s, 1000, false},
    };
    writePersistent("vpn.example", 4090, "pw", true, certificateFingerprint(), "alice");
    makeEngine();
    TestClient bob(true, "sessionId=2000", nullptr);
    ASSERT_EQ(tunnel_.connects().size(), 1u);
    ASSERT_EQ(ask(), 1);
    tunnel_.report(161);
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.name);
        const std::size_t dialled = tunnel_.connects().size();
        const std::optional<int64_t> planned = engine_->plannedReconnect();
        ASSERT_TRUE(planned.has_value());
        EXPECT_EQ(dialMachines(step.uid, step.uid == 2000 ? bob : alice_, step.after), step.dialled ? 0 : 1);
        EXPECT_EQ(tunnel_.connects().size(), dialled + (step.dialled ? 1 : 0));
        if (!step.dialled) {
            EXPECT_EQ(engine_->plannedReconnect(), planned) << "the service's redial stays planned";
            EXPECT_EQ(fsm_.GetStatus(nullptr), kVpnError);
            continue;
        }
        EXPECT_EQ(ask(), 1) << "checked against the saved fingerprint, not asked";
        tunnel_.report(161);
        ASSERT_EQ(fsm_.GetStatus(nullptr), kVpnError);
    }
    const std::size_t dialled = tunnel_.connects().size();
    advance(29s);
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == dialled + 1; }));
    EXPECT_EQ(tunnel_.connects().back().logCaller, std::nullopt);
}

// Users who switch the machine's connection on from the tray again and
// again while it is down (an administrator saves each flagged connect before
// the answer; the server fails it after the certificate step, 161): of the
// tunnels a uid's connects make the machine's, only the first within the
// 30 s the service waits before its own redial is the service's own; the
// later ones in that time log as his. Another user has a first one of his
// own; after the 30 s, one more. Dials of the saved connection wait for the
// service's redial; the service's own redials, and a dial once one is due,
// stay the service's own.
TEST_F(EngineTest, AUsersLoopOfTheMachinesConnectionIsTheServicesOwnOnceIn30Seconds) {
    enum class How { kDialSaved, kSaveAtAnswer, kServiceRedial };
    struct Step {
        How how;
        bool bob;
        std::chrono::seconds after;  // since the step before
        std::optional<int64_t> caller;
        bool dialled = true;
    };
    // The service's redial is due 30 s after the first failure since its
    // last redial, whatever failed in between.
    const Step kSteps[] = {
        {How::kSaveAtAnswer, false, 0s, std::nullopt},  // the tray's way; a redial is due at 30 s
        {How::kDialSaved, false, 1s, std::nullopt, false},
        {How::kSaveAtAnswer, false, 11s, 1000},
        {How::kDialSaved, true, 1s, std::nullopt, false},
        {How::kSaveAtAnswer, true, 1s, std::nullopt},
        {How::kSaveAtAnswer, true, 6s, 2000},
        {How::kDialSaved, false, 9s, std::nullopt, false},  // at 29 s
        {How::kServiceRedial, false, 1s, std::nullopt},     // the next due at 60 s
        {How::kSaveAtAnswer, false, 1s, std::nullopt},      // 31 s after her first
        {How::kSaveAtAnswer, false, 1s, 1000},
        {How::kDialSaved, true, 8s, std::nullopt, false},
        {How::kDialSaved, true, 20s, std::nullopt},  // at 60 s, before the service's; the next due at 90 s
        {How::kServiceRedial, false, 30s, std::nullopt},
    };
    makeEngine();
    TestClient bob(true, "sessionId=2000", nullptr);
    for (const Step& step : kSteps) {
        const std::size_t dialled = tunnel_.connects().size();
        SCOPED_TRACE(::testing::Message() << "at " << (clock_.nowMs() - 5'000'000) / 1000 + step.after.count() << " s");
        TestClient& who = step.bob ? bob : alice_;
        const int64_t uid = step.bob ? 2000 : 1000;
        uint32_t id = 0;
        if (step.how == How::kServiceRedial) {
            advance(step.after);
            ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == dialled + 1; }));
        } else if (step.how == How::kDialSaved) {
            ASSERT_EQ(dialMachines(uid, who, step.after), step.dialled ? 0 : 1);
            if (!step.dialled) {
                EXPECT_EQ(tunnel_.connects().size(), dialled);
                continue;
            }
            EXPECT_EQ(ask(), 1) << "checked against the saved fingerprint, not asked";
        } else {
            advance(step.after);
            const utils::LogCallerScope session(uid);
            writePersistent("vpn.example", 4090, "pw", false, certificateFingerprint(), "alice");
            ASSERT_EQ(engine_->ConnectUnprivileged(id, "vpn.example", htons(4090), "alice", "pw", true, &who), 0);
            ASSERT_EQ(ask(), 2);
            writePersistent("vpn.example", 4090, "pw", true, certificateFingerprint(), "alice");
            ASSERT_EQ(engine_->AcceptCertificate(id, 1, &who), 0);
            EXPECT_EQ(tunnel_.answerCallers().back(), step.caller);
        }
        EXPECT_EQ(tunnel_.connects().back().logCaller, step.caller);
        tunnel_.report(161);
        ASSERT_EQ(fsm_.GetStatus(nullptr), kVpnError);
    }
    // One line for each tunnel that stays a user's. Read once the worker,
    // which logs too, has stopped.
    engine_.reset();
    const std::string log = readLog("debug.log");
    auto lines = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines("The machine's persistent connection logs as uid 1000's"), 2u) << log;
    EXPECT_EQ(lines("The machine's persistent connection logs as uid 2000's"), 1u);
    EXPECT_EQ(lines("The connection is the machine's persistent connection now (it was uid 1000's)."), 2u);
    EXPECT_EQ(lines("The connection is the machine's persistent connection now (it was uid 2000's)."), 1u);
    EXPECT_EQ(lines("Connect cannot be executed - the machine's persistent connection failed"), 4u);
}

// An administrator's saved connection that replaces a user's at a reload,
// or that the redial after an administrator's own failed connect dials, is
// another connection: its statuses carry an id of its own, never the id a
// client got for the connection it replaced. A password saved anew keeps it.
TEST_F(EngineTest, AConnectionThatReplacesAnotherHasAnIdOfItsOwn) {
    makeEngine();
    const uint32_t users = connect(alice_);
    ASSERT_EQ(ask(), 2);
    ASSERT_EQ(engine_->AcceptCertificate(users, 1, &alice_), 0);
    tunnel_.report(10);
    ASSERT_EQ(status(&alice_).vpnId, users);

    writePersistent("vpn.example", 4090, "machines", true, certificateFingerprint());
    ASSERT_EQ(engine_->ReloadConfig(), 0);
    const VpnStatus replaced = status(&alice_);
    EXPECT_NE(replaced.vpnId, users) << "from the reload on, the status speaks of the machine's connection";
    EXPECT_EQ(std::string(replaced.user), "machine-user");
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == 2; }));
    EXPECT_EQ(tunnel_.connects().back().user, "machine-user");
    EXPECT_NE(tunnel_.connects().back().vpnId, static_cast<uint16_t>(users));
    EXPECT_EQ(status(&alice_).vpnId, replaced.vpnId);
    EXPECT_EQ(engine_->Disconnect(users, false), 1) << "the replaced id ends nothing";

    // Its password saved anew: the same connection, the same id.
    const uint32_t machines = replaced.vpnId;
    tunnel_.report(121);
    writePersistent("vpn.example", 4090, "machines-new", true, certificateFingerprint());
    advance(30s);
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == 3; }));
    EXPECT_EQ(tunnel_.connects().back().password, "machines-new");
    EXPECT_EQ(status(&alice_).vpnId, machines);

    // An administrator's own persistent connect as another user fails; the
    // redial dials the file's connection with an id of its own.
    tunnel_.report(121);
    uint32_t adminId = 0;
    ASSERT_EQ(engine_->Connect(adminId, "vpn.example", htons(4090), "admin", "admins-own", true, &alice_), 0);
    tunnel_.report(121);
    advance(30s);
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == 5; }));
    EXPECT_EQ(tunnel_.connects().back().user, "machine-user");
    EXPECT_NE(tunnel_.connects().back().vpnId, static_cast<uint16_t>(adminId));
    EXPECT_NE(status(&alice_).vpnId, adminId);
}

TEST_F(EngineTest, ReconnectOfThePersistentConnectionReadsTheFileAgain) {
    writePersistent("vpn.example", 4090, "old", true, certificateFingerprint());
    makeEngine();
    ASSERT_EQ(tunnel_.connects().size(), 1u);
    uint32_t id = 0;
    engine_->GetOwner(id);
    // Down with an error; root changes the password without a reload.
    tunnel_.report(121);
    ASSERT_TRUE(engine_->plannedReconnect().has_value());
    writePersistent("vpn.example", 4090, "new", true, certificateFingerprint());
    advance(30s);
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == 2; }));
    EXPECT_EQ(tunnel_.connects().back().password, "new");
    EXPECT_EQ(tunnel_.connects().back().vpnId, id);

    // An administrator's own persistent connect fails; the reconnect after it
    // dials the file's connection, checked against its fingerprint.
    tunnel_.report(121);
    uint32_t adminId = 0;
    ASSERT_EQ(engine_->Connect(adminId, "vpn.example", htons(4090), "machine-user", "admins-own", true, &alice_), 0);
    EXPECT_EQ(tunnel_.connects().back().password, "admins-own");
    tunnel_.report(121);
    advance(30s);
    ASSERT_TRUE(eventually([&] { return tunnel_.connects().size() == 4; }));
    EXPECT_EQ(tunnel_.connects().back().password, "new");
    EXPECT_EQ(engine_->GetOwner(id), nullptr);
    EXPECT_EQ(ask(), 1);

    // Switched off in the file: the reconnect disconnects instead.
    writePersistent("vpn.example", 4090, "new", false);
    tunnel_.report(121);
    advance(30s);
    ASSERT_TRUE(eventually([&] { return status(&alice_).persistent == 0; }));
    ASSERT_TRUE(eventually([&] { return fsm_.GetStatus(nullptr) == kVpnDisconnected; }));
    EXPECT_EQ(engine_->plannedReconnect(), std::nullopt);
    EXPECT_EQ(tunnel_.connects().size(), 4u);
}

TEST_F(EngineTest, DisconnectOfPersistentOnceTheFileSaysInactive) {
    writePersistent("vpn.example", 4090, "pw", true);
    makeEngine();
    uint32_t id = 0;
    engine_->GetOwner(id);
    writePersistent("vpn.example", 4090, "pw", false);
    EXPECT_EQ(engine_->Disconnect(id + 1, true), 1);
    EXPECT_EQ(status(&alice_).persistent, 1) << "a stale id changes nothing";
    EXPECT_EQ(engine_->Disconnect(id, true), 0);
    ASSERT_TRUE(eventually([&] { return fsm_.GetStatus(nullptr) == kVpnDisconnected; }));
    EXPECT_EQ(status(&alice_).persistent, 0);
    EXPECT_EQ(engine_->plannedReconnect(), std::nullopt);
}

TEST_F(EngineTest, StatusPushesReachEveryClientInOrder) {
    makeEngine();
    StatusPusher pusher(*engine_);
    engine_->attach(&pusher);
    TestClient other(true, "sessionId=2000", engine_.get());
    pusher.add(&alice_);
    pusher.add(&other);
    const uint32_t id = connect(alice_);
    ASSERT_TRUE(eventually([&] { return !alice_.states().empty() && alice_.states().back() == kVpnConnecting; }));
    ASSERT_EQ(ask(), 2);
    ASSERT_TRUE(eventually([&] { return alice_.states().back() == kVpnCheckingCertificate; }));
    EXPECT_EQ(other.states().back(), kVpnConnecting);
    ASSERT_EQ(engine_->AcceptCertificate(id, 1, &alice_), 0);
    tunnel_.report(10);
    ASSERT_TRUE(eventually([&] { return alice_.states().back() == kVpnConnected; }));
    ASSERT_EQ(engine_->Disconnect(id, false), 0);
    ASSERT_TRUE(eventually([&] { return alice_.states().back() == kVpnDisconnected; }));
    EXPECT_TRUE(inOrder(alice_.states(), {kVpnConnecting, kVpnCheckingCertificate, kVpnConnecting, kVpnConnected,
                                          kVpnDisconnecting, kVpnDisconnected}))
        << ::testing::PrintToString(alice_.states());
    cell::WriteGuard hold(Subject::globalGmMutex());
    engine_->detach(&pusher);
}

TEST_F(EngineTest, TeardownWhileAReconnectIsDue) {
    makeEngine();
    connect(alice_);
    tunnel_.report(10);
    tunnel_.report(142);
    ASSERT_TRUE(engine_->plannedReconnect().has_value());
    clock_.advance(31s);  // due; the worker may or may not get to it first
    engine_.reset();
    // Whatever ran before, nothing is left running or planned behind the teardown.
    EXPECT_EQ(fsm_.GetStatus(nullptr), kVpnDisconnected);
    const std::size_t connects = tunnel_.connects().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tunnel_.connects().size(), connects);
    EXPECT_EQ(fsm_.GetStatus(nullptr), kVpnDisconnected);
}

TEST_F(EngineTest, Version) {
    makeEngine();
    std::string driver, service;
    EXPECT_EQ(engine_->GetVersion(driver, service), 0);
    EXPECT_EQ(driver, "Unknown");
    EXPECT_EQ(service, "6.6.0.5729");
}

}  // namespace
}  // namespace vantrel::tvxsvc
