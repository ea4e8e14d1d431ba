#include "tvxsvc/vpn_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tvxsvc/testing/fake_tunnel.h"
#include "tvxsvc/testing/test_service_root.h"
#include "tvxsvc/vpn_engine.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/testing/fake_clock.h"
#include "vpncmgr/testing/recording_client.h"

namespace vantrel::tvxsvc {
namespace {

using testing::FakeTunnel;
using testing::ServiceRootTest;
using vpncmgr::VpnStatus;
using vpncmgr::testing::RecordingClient;
using namespace std::chrono_literals;

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class ManagerTest : public ServiceRootTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(setUpRoot());
        ASSERT_TRUE(fsm_.init());
        engine_ = std::make_unique<VpnEngine>(config_, fsm_, clock_);
        manager_ = std::make_unique<VpnManager>(*engine_, *engine_, clock_);
    }
    void TearDown() override {
        manager_.reset();
        tunnel_.release();
        engine_.reset();
        fsm_.shutdown();
        tearDownRoot();
    }
    // A client of `login` comes and goes, as a session does.
    void comeAndGo(const std::string& login) {
        RecordingClient c(true, login, engine_.get());
        manager_->addVcc(login, &c);
        manager_->removeVcc(&c);
    }

    utils::testing::FakeClock clock_{5'000'000};
    FakeTunnel tunnel_;
    VpnFSM fsm_{tunnel_};
    VpnConfig config_;
    std::unique_ptr<VpnEngine> engine_;
    std::unique_ptr<VpnManager> manager_;
};

// Any local user can log in and out as fast as the server lets it: the
// three lines of each client that comes and goes are rationed to 10 a
// second, the rest summed up, so that they cannot push the log's history
// out.
TEST_F(ManagerTest, LinesOfClientsThatComeAndGoAreRationed) {
    for (int i = 0; i < 100; ++i) comeAndGo("sessionId=1000");
    clock_.advance(1s);
    comeAndGo("sessionId=1001");
    const std::string log = readLog("debug.log");
    // Three whole clients and the first line of the fourth, then the sum.
    EXPECT_EQ(countOf(log, "New VCC created with new user sessionId=1000."), 4);
    EXPECT_EQ(countOf(log, "VCC for user sessionId=1000 is removing."), 3);
    EXPECT_EQ(countOf(log, "All VCC of user sessionId=1000 were removed."), 3);
    EXPECT_EQ(countOf(log, "290 VCC line(s) not logged."), 1);
    EXPECT_EQ(countOf(log, "not logged"), 1);
    EXPECT_EQ(countOf(log, "New VCC created with new user sessionId=1001."), 1);
    EXPECT_EQ(countOf(log, "All VCC of user sessionId=1001 were removed."), 1);
}

// Every change marks a push and the push sends the state of its moment, so
// two marks around a connection's end both find it "disconnected": the
// client gets that final record once, a client that comes later gets it
// too.
TEST_F(ManagerTest, AnEndedConnectionsStatusIsPushedToAClientOnce) {
    RecordingClient first(true, "sessionId=1000", engine_.get());
    manager_->addVcc("sessionId=1000", &first);
    manager_->update();
    manager_->update();
    EXPECT_EQ(first.states(), std::vector<int>{kVpnDisconnected});
    RecordingClient later(true, "sessionId=1001", engine_.get());
    manager_->addVcc("sessionId=1001", &later);
    manager_->update();
    EXPECT_EQ(later.states(), std::vector<int>{kVpnDisconnected});
    EXPECT_EQ(first.states(), std::vector<int>{kVpnDisconnected});
    manager_->removeVcc(&later);
    manager_->removeVcc(&first);
}

// A client that ends the connection as soon as it is told it is up, as a
// user's script may: nothing it does may keep the others from being told.
class DisconnectingClient final : public RecordingClient {
public:
    using RecordingClient::RecordingClient;
    void OnStatusChanged(const VpnStatus& status) override {
        RecordingClient::OnStatusChanged(status);
        if (status.state == kVpnConnected) Disconnect(status.vpnId, false);
    }
};

// One push tells every client of the same moment: a client that acts on
// "connected" before the next client is told cannot make that client miss
// it.
TEST_F(ManagerTest, EveryClientIsToldOfAStateAnotherActedOn) {
    // Map order: the acting client's login comes first.
    DisconnectingClient acting(true, "sessionId=1000", engine_.get());
    RecordingClient watching(true, "sessionId=1001", engine_.get());
    manager_->addVcc("sessionId=1000", &acting);
    manager_->addVcc("sessionId=1001", &watching);
    uint32_t id = 0;
    ASSERT_EQ(acting.Connect(id, "vpn.example", htons(4090), "alice", "pw", false), 0);
    tunnel_.report(10);
    manager_->update();
    manager_->update();
    const std::vector<int> acted = acting.states();
    EXPECT_NE(std::find(acted.begin(), acted.end(), kVpnConnected), acted.end());
    const std::vector<int> seen = watching.states();
    EXPECT_NE(std::find(seen.begin(), seen.end(), kVpnConnected), seen.end()) << ::testing::PrintToString(seen);
    manager_->removeVcc(&watching);
    manager_->removeVcc(&acting);
}

// An attempt that has ended when its owner's client leaves is nobody's: no
// other client of the login takes it over (and its error with it), and it
// is not ended again.
TEST_F(ManagerTest, AnEndedAttemptIsNotHandedOverNorEndedAgainWhenItsOwnerLeaves) {
    for (const bool heir : {true, false}) {
        SCOPED_TRACE(heir ? "another client of the login" : "no other client");
        RecordingClient owner(true, "sessionId=1000", engine_.get());
        RecordingClient other(true, "sessionId=1000", engine_.get());
        RecordingClient watching(true, "sessionId=1001", engine_.get());
        manager_->addVcc("sessionId=1000", &owner);
        if (heir) manager_->addVcc("sessionId=1000", &other);
        manager_->addVcc("sessionId=1001", &watching);
        uint32_t id = 0;
        ASSERT_EQ(owner.Connect(id, "vpn.example", htons(4090), "alice", "pw", false), 0);
        tunnel_.report(166);  // refused at once: the owner sees the error
        VpnStatus seen;
        manager_->statusFor(&owner, seen);
        ASSERT_EQ(seen.state, kVpnError);
        const int disconnects = tunnel_.disconnects();
        manager_->removeVcc(&owner);
        uint32_t current = 0;
        EXPECT_EQ(engine_->GetOwner(current), nullptr);
        for (RecordingClient* c : {&other, &watching}) {
            manager_->statusFor(c, seen);
            EXPECT_EQ(seen.state, kVpnDisconnected);
            EXPECT_FALSE(seen.isOwner);
        }
        // Left as it ended: no disconnect cleared the error.
        EXPECT_EQ(fsm_.GetStatus(nullptr), kVpnError);
        EXPECT_EQ(tunnel_.disconnects(), disconnects);
        if (heir) manager_->removeVcc(&other);
        manager_->removeVcc(&watching);
    }
}

}  // namespace
}  // namespace vantrel::tvxsvc
