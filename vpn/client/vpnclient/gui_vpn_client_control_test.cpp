/*
 * Checks that status and notification pushes from another thread reach every receiver exactly
 * once, in order, on the GUI thread. Also checks that VpnStatus survives a QVariant round trip,
 * that operations go to the worker, and that RpcControlLink forwards a client's callbacks and
 * disconnect. The factory tests check that the control object is built once from the
 * service-address setting, opens the logs and logs the login, and that a null link makes
 * operations fail with the service lost. Receivers connect through a context object living in the
 * test's thread, and processUntil pumps the event loop until the expected counts arrive or the
 * deadline passes.
 */
#include "client/vpnclient/gui_vpn_client_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <cstring>
#include <map>
#include <vector>

#include "client/vpnclient/gui_logs.h"
#include "client/vpnclient/testing/fake_control_link.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "utils/thread_name.h"

namespace vantrel::vpnclient {
namespace {

// Many pushes, so that a reordering or a duplicate among queued events shows up.
constexpr int kPushes = 200;
constexpr int kWaitMs = 30000;  // generous: a loaded machine

// A window's end of the signals: counts what reached it and on which thread.
struct Receiver {
    // Members, context included, are constructed before this body runs, so context is ready to
    // serve as the connection context here.
    explicit Receiver(GuiVpnClientControlSlot* slot) {
        QObject::connect(slot, &GuiVpnClientControlSlot::signalStatusChanged, &context, [this](VpnStatus status) {
            // Set only if a delivery ran directly on the pushing thread instead of being queued.
            if (QThread::currentThread() != context.thread()) wrongThread = true;
            // count per vpnId exposes duplicates; order exposes reordering.
            ++count[status.vpnId];
            order.push_back(status.vpnId);
            last = status;
        });
        QObject::connect(slot, &GuiVpnClientControlSlot::signalNotification, &context, [this](QString text) {
            if (QThread::currentThread() != context.thread()) wrongThread = true;
            notes.push_back(text);
        });
    }
    QObject context;
    std::map<uint32_t, int> count;
    std::vector<uint32_t> order;
    std::vector<QString> notes;
    VpnStatus last;
    bool wrongThread = false;
};

// Runs the GUI thread's event loop until `done` or the deadline.
template <class Done>
bool processUntil(Done done) {
    QDeadlineTimer deadline(kWaitMs);
    while (!done() && !deadline.hasExpired()) {
        // Handles pending events for at most 50 ms per round, then rechecks done.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Checked once more, so success arriving right at the deadline still counts.
    return done();
}

vpncmgr::VpnStatus status(uint32_t vpnId) {
    vpncmgr::VpnStatus s;
    s.vpnId = vpnId;
    // Any state other than 7, so the record is treated as coming from the service; the server text
    // later proves the whole record was copied.
    s.state = 3;
    std::strcpy(s.server, "vpn.example");
    return s;
}

TEST(GuiVpnClientControlTest, PushesFromAnotherThreadReachEachWindowOnceInTheGuiThread) {
    testing::testApp();
    auto shared = std::make_shared<testing::FakeControlLink::Shared>();
    testing::FakeControlLink link(shared);
    GuiVpnClientControl control("sessionId=1", &link);
    Receiver first(control.slot());
    Receiver second(control.slot());
    {
        std::jthread pusher = utils::startNamedThread("Notify_thread", [&control] {
            for (int i = 1; i <= kPushes; ++i) control.OnStatusChanged(status(static_cast<uint32_t>(i)));
            // Six bytes ending in 0xE4, which is not valid UTF-8 on its own; read as Latin-1 it is
            // the same character the UTF-8 bytes C3 A4 encode, as the check below expects.
            control.OnNotification(std::string("note \xE4", 6));
        });
    }
    for (Receiver* r : {&first, &second}) {
        ASSERT_TRUE(processUntil([r] { return r->order.size() == kPushes && r->notes.size() == 1; }));
    }
    // Nothing arrives twice, even when the loop runs on.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    for (Receiver* r : {&first, &second}) {
        EXPECT_FALSE(r->wrongThread);
        ASSERT_EQ(r->order.size(), static_cast<std::size_t>(kPushes));
        // The vpnId pushed i-th must sit at index i-1.
        for (int i = 1; i <= kPushes; ++i) EXPECT_EQ(r->order[i - 1], static_cast<uint32_t>(i));
        for (const auto& [id, n] : r->count) EXPECT_EQ(n, 1) << id;
        // resultCode 1000 and an empty operation are what OnStatusChanged puts on every copy.
        EXPECT_EQ(r->last.resultCode, kResultStatus);
        EXPECT_TRUE(r->last.operation.isEmpty());
        EXPECT_STREQ(r->last.server, "vpn.example");
        EXPECT_EQ(r->notes, (std::vector<QString>{QString::fromUtf8("note \xC3\xA4")}));
    }
}

TEST(GuiVpnClientControlTest, VpnStatusIsARegisteredMetaTypeAndCopiesAllItsParts) {
    testing::testApp();
    GuiVpnClientControlSlot slot;
    EXPECT_TRUE(QMetaType::fromName("VpnStatus").isValid());
    // The signal signature uses the registered name, which is why indexOfSignal can find it.
    EXPECT_GE(slot.metaObject()->indexOfSignal("signalStatusChanged(VpnStatus)"), 0);
    EXPECT_GE(slot.metaObject()->indexOfSignal("signalNotification(QString)"), 0);
    VpnStatus a;
    a.vpnId = 9;
    a.resultCode = kResultCallFailed;
    a.operation = "getStatus";
    // The round trip goes through the registered meta-type's copy, covering both the base field
    // vpnId and the derived resultCode and operation.
    const QVariant v = QVariant::fromValue(a);
    const VpnStatus b = v.value<VpnStatus>();
    EXPECT_EQ(b.vpnId, 9u);
    EXPECT_EQ(b.resultCode, kResultCallFailed);
    EXPECT_EQ(b.operation, "getStatus");
}

TEST(GuiVpnClientControlTest, OperationsGoToTheWorker) {
    testing::testApp();
    auto shared = std::make_shared<testing::FakeControlLink::Shared>();
    testing::FakeControlLink link(shared);
    // The fake worker answers GetStatus with this record.
    link.status = status(42);
    GuiVpnClientControl control("sessionId=1", &link);
    vpncmgr::VpnStatus out;
    EXPECT_EQ(control.GetStatus(out), 0);
    EXPECT_EQ(out.vpnId, 42u);
    std::string driver, service;
    EXPECT_EQ(control.GetVersion(driver, service), 0);
    EXPECT_EQ(service, "6.6.0.5729");
    // True because the constructor passes true to VpnClientCtrl.
    EXPECT_TRUE(control.ownerEligible());
    EXPECT_EQ(control.userName(), "sessionId=1");
}

// The shape of the RPC client the adapter wraps: options with a host, an
// observer interface, start and disconnect.
struct ShapeOptions {
    std::string host;
};
class ShapeObserver {
public:
    virtual ~ShapeObserver() = default;
    virtual void OnStatusChanged(const vpncmgr::VpnStatus& status) = 0;
    virtual void OnNotification(const std::string& text) = 0;
};
// Deriving from FakeControlLink also makes it a VpnClientWorker, which is what
// RpcControlLink::worker() returns.
class ShapeClient : public testing::FakeControlLink {
public:
    explicit ShapeClient(const ShapeOptions& options)
        : FakeControlLink(std::make_shared<Shared>()), host(options.host) {}
    // The RPC client's start beside the fake link's, not instead of it.
    using FakeControlLink::start;
    // Returns false like a failed first connect, and keeps the observer so the test can push
    // through it.
    bool start(const std::string&, bool, ShapeObserver* o) {
        observer = o;
        return false;
    }
    // RpcControlLink's destructor also calls this, so the count is checked before the link goes
    // away.
    void disconnect() { ++disconnects; }
    std::string host;
    ShapeObserver* observer = nullptr;
    int disconnects = 0;
};

TEST(RpcControlLinkTest, ForwardsTheClientsCallbacksToTheControl) {
    testing::testApp();
    RpcControlLink<ShapeClient, ShapeObserver, ShapeOptions> link(ShapeOptions{"127.0.0.1"});
    // Valid because worker() returns the link's ShapeClient member.
    auto& client = static_cast<ShapeClient&>(link.worker());
    EXPECT_EQ(client.host, "127.0.0.1");
    GuiVpnClientControl control("sessionId=5", &link.worker());
    Receiver receiver(control.slot());
    // start() stores the control before handing the link itself to the client as observer.
    EXPECT_FALSE(link.start("sessionId=5", true, &control));
    ASSERT_NE(client.observer, nullptr);
    {
        std::jthread pusher = utils::startNamedThread("Reconnect_thread", [&client] {
            // The path runs from the observer to RpcControlLink's private overrides, then to the
            // control object and on to the signals.
            client.observer->OnStatusChanged(status(77));
            client.observer->OnNotification("hello");
        });
    }
    ASSERT_TRUE(processUntil([&] { return receiver.order.size() == 1 && receiver.notes.size() == 1; }));
    EXPECT_EQ(receiver.order[0], 77u);
    EXPECT_EQ(receiver.notes[0], "hello");
    link.disconnect();
    EXPECT_EQ(client.disconnects, 1);
}

TEST(GuiVpnClientControlFactoryTest, BuildsOnceWithTheServiceAddressSettingAndTheUsersLogin) {
    testing::TestHome home;
    testing::testApp();
    ut::UtHoldall::instance().setSettings(ut::kSettingsOrganisation, ut::kSettingsApplication);
    // Written before the factory exists, since the factory reads the setting only once.
    ut::UtHoldall::instance().writeString(ut::kKeyServiceAddress, "10.9.8.7");
    auto shared = std::make_shared<testing::FakeControlLink::Shared>();
    int built = 0;
    // The builder records the host it was given into shared, where the checks below read it.
    setControlLinkBuilder([&](const std::string& host) {
        ++built;
        shared->host = host;
        return std::make_unique<testing::FakeControlLink>(shared);
    });
    ut::DebugList lines;
    QObject::connect(&ut::CDebugObject::instance(), &ut::CDebugObject::signalDebugMessage, &lines,
                     &ut::DebugList::slotDebugMessage);
    GuiVpnClientControl& control = vpnClientControl();
    // A second call returns the same object, and the builder has run only once.
    EXPECT_EQ(&vpnClientControl(), &control);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(shared->host, "10.9.8.7");
    EXPECT_EQ(shared->loginName, "sessionId=" + std::to_string(::getuid()));
    EXPECT_TRUE(shared->ownerEligible);
    EXPECT_EQ(shared->control.load(), &control);
    // The GUI's logs were opened.
    struct stat st {};
    EXPECT_EQ(::stat((guiLogFolder() + "error.log").c_str(), &st), 0);
    // The login name went to the debug list (still queued).
    ut::CDebugObject::instance().setQueueing(false);
    ut::CDebugObject::instance().flush();
    ASSERT_FALSE(lines.lines().empty());
    EXPECT_EQ(lines.lines().back().text.toStdString(), guiLoginName());
}

TEST(GuiVpnClientControlFactoryTest, WithoutALinkTheWindowsSeeTheServiceLost) {
    testing::TestHome home;
    testing::testApp();
    ut::UtHoldall::instance().setSettings(ut::kSettingsOrganisation, ut::kSettingsApplication);
    // A null link makes the factory fall back to UnreachableLink.
    setControlLinkBuilder([](const std::string&) { return std::unique_ptr<ControlLink>(); });
    GuiVpnClientControl& control = vpnClientControl();
    vpncmgr::VpnStatus out;
    EXPECT_EQ(control.GetStatus(out), 2);
    EXPECT_EQ(out.state, 7);
    uint32_t vpnId = 0;
    // The arguments are never read: every UnreachableLink operation returns 2.
    EXPECT_EQ(control.Connect(vpnId, "vpn.example", 0x0FFA, "u", "p", false), 2);
}

}  // namespace
}  // namespace vantrel::vpnclient
