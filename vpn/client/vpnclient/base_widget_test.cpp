/*
 * Tests for the window templates and the status mixin. VWindow and VDialog run a uic-style form on
 * themselves, and VDialog's accept consults checkData before saveData. The BaseWidget mixin starts
 * with unknown status and error values and takes service status from a link thread, queued into
 * the GUI thread. checkResult and pollStatus deliver their events before they return. A fake
 * control link built through setControlLinkBuilder stands in for the service, and its shared block
 * carries the control object that push calls from a separate thread.
 */
#include "client/vpnclient/base_widget.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QVBoxLayout>
#include <memory>
#include <vector>

#include "client/vpnclient/testing/fake_control_link.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/v_window.h"
#include "utils/thread_name.h"

namespace vantrel::vpnclient {
namespace {

// A form as uic writes one: setupUi builds the widgets and names them.
struct Ui_TTestForm {
    // Filled by setupUi; the window template is expected to expose it as a member, so the test can
    // reach it through the window.
    QLabel* label = nullptr;
    void setupUi(QWidget* window) {
        window->setObjectName("TTestForm");
        auto* layout = new QVBoxLayout(window);
        label = new QLabel("form", window);
        label->setObjectName("label");
        layout->addWidget(label);
    }
};

// Counts how often each hook runs; allow decides whether checkData lets accept go on.
class TestDialog : public VDialog<Ui_TTestForm> {
public:
    bool allow = true;
    int checks = 0;
    int saves = 0;
    bool checkData() override {
        ++checks;
        return allow;
    }
    void saveData() override { ++saves; }
};

TEST(VWindowTest, FormRunsOnTheWindowAndThePicturesAreThere) {
    testing::testApp();
    VWindow<Ui_TTestForm> window;
    ASSERT_NE(window.label, nullptr);
    EXPECT_EQ(window.label->parent(), &window);
    EXPECT_EQ(window.objectName(), "TTestForm");
    // The window templates register the program's resources.
    for (const char* name : {":/dotred.png", ":/dotyellow.png", ":/dotgreen.png", ":/warningred.png"}) {
        EXPECT_TRUE(QFile::exists(name)) << name;
    }
}

TEST(VDialogTest, AcceptAsksCheckDataAndSavesOnlyWhenItAgrees) {
    testing::testApp();
    struct Case {
        bool allow;
        int saves;
        int result;
    };
    // Two cases: a refusing checkData leaves the result at the -1 set before, and an agreeing one
    // saves once and gives QDialog::Accepted (1).
    for (const Case& c : {Case{false, 0, -1}, Case{true, 1, QDialog::Accepted}}) {
        TestDialog dialog;
        dialog.allow = c.allow;
        // Rejected is 0, so -1 shows that a refused accept left the result untouched rather than
        // rejecting.
        dialog.setResult(-1);
        dialog.show();
        dialog.accept();
        EXPECT_EQ(dialog.checks, 1);
        EXPECT_EQ(dialog.saves, c.saves);
        EXPECT_EQ(dialog.result(), c.result);
        EXPECT_EQ(dialog.isVisible(), !c.allow) << "a refused accept keeps the dialog open";
    }
}

TEST(VDialogTest, RejectCallsNeitherHook) {
    testing::testApp();
    TestDialog dialog;
    dialog.show();
    // Reject goes straight to Rejected without asking checkData or calling saveData.
    dialog.reject();
    EXPECT_EQ(dialog.checks, 0);
    EXPECT_EQ(dialog.saves, 0);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// A window over the mixin that records every event it gets.
class Watcher : public BaseWidget<VDialog<Ui_TTestForm>> {
public:
    void slotStatusChanged(const VpnStatus& status) override {
        // The base slot runs first, so lastStatus and lastError already hold the new values when
        // the event is recorded and the test's wait ends.
        BaseWidgetSlotInterface::slotStatusChanged(status);
        events.push_back(status);
    }
    std::vector<VpnStatus> events;
};

class BaseWidgetTest : public ::testing::Test {
protected:
    // The builder is replaced before any window exists, so every window in these tests gets the
    // fake link; link_ keeps a raw pointer to the link whose ownership goes to the caller of the
    // builder.
    void SetUp() override {
        testing::testApp();
        shared_ = std::make_shared<testing::FakeControlLink::Shared>();
        setControlLinkBuilder([this](const std::string& host) {
            shared_->host = host;
            auto link = std::make_unique<testing::FakeControlLink>(shared_);
            link_ = link.get();
            return link;
        });
    }
    // The control object sends what the link's thread pushes.
    void push(const vpncmgr::VpnStatus& status) {
        // The control pointer is read atomically, because the link publishes it; OnStatusChanged
        // is then called from a separate named thread and joined, so it arrives off the GUI
        // thread.
        auto* control = shared_->control.load();
        utils::startNamedThread("push", [control, status] { control->OnStatusChanged(status); }).join();
    }

    template <class Done>
    static bool processUntil(Done done) {
        // Events are processed in 50 ms slices for at most 30 seconds, and the final done() is
        // returned, so a success in the last slice still counts.
        QDeadlineTimer deadline(30000);
        while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return done();
    }

    testing::TestHome home_;
    std::shared_ptr<testing::FakeControlLink::Shared> shared_;
    testing::FakeControlLink* link_ = nullptr;
};

TEST_F(BaseWidgetTest, StartsUnknownAndFollowsTheServiceQueued) {
    Watcher window;
    EXPECT_EQ(window.lastStatus(), -1);
    EXPECT_EQ(window.lastError(), -1);
    EXPECT_EQ(window.windowFlags() & (Qt::WindowTitleHint | Qt::WindowSystemMenuHint),
              Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
    vpncmgr::VpnStatus status{};
    status.state = 3;
    status.error = 0;
    push(status);
    // push has joined its thread, yet nothing has arrived: the slot only runs once the GUI thread
    // processes its events.
    EXPECT_TRUE(window.events.empty()) << "delivery is queued into the GUI thread";
    ASSERT_TRUE(processUntil([&] { return !window.events.empty(); }));
    EXPECT_EQ(window.lastStatus(), 3);
    EXPECT_EQ(window.lastError(), 0);
    status.state = 7;
    status.error = 12;
    push(status);
    ASSERT_TRUE(processUntil([&] { return window.events.size() == 2; }));
    EXPECT_EQ(window.lastStatus(), 7);
    EXPECT_EQ(window.lastError(), 12);
}

TEST_F(BaseWidgetTest, CheckResultDeliversTheLocalEventBeforeItReturns) {
    struct Case {
        int result;
        bool goOn;
        int event;  // 0: none
    };
    // Traced from the cases: result 0 goes on with event 1001, result 1 stops with 1002, result 2
    // stops with 1003, and result 5 goes on with no event and status still -1.
    for (const Case& c : {Case{0, true, 1001}, Case{1, false, 1002}, Case{2, false, 1003}, Case{5, true, 0}}) {
        Watcher window;
        window.events.clear();
        EXPECT_EQ(window.checkResult(c.result, "connect"), c.goOn) << c.result;
        if (c.event == 0) {
            EXPECT_TRUE(window.events.empty());
            EXPECT_EQ(window.lastStatus(), -1);
            continue;
        }
        // No events are processed here, so exactly one recorded event proves delivery happened
        // inside checkResult.
        ASSERT_EQ(window.events.size(), 1u) << c.result;
        EXPECT_EQ(window.events[0].resultCode, c.event);
        EXPECT_EQ(window.events[0].operation, "connect");
        EXPECT_EQ(window.events[0].state, 0);
        EXPECT_EQ(window.lastStatus(), c.event);
    }
}

TEST_F(BaseWidgetTest, AFailedCallIsWrittenToTheDebugList) {
    ut::DebugList list;
    auto& debug = ut::CDebugObject::instance();
    QObject::connect(&debug, &ut::CDebugObject::signalDebugMessage, &list, &ut::DebugList::slotDebugMessage);
    // The list is read right after the call without processing events, so queueing must be off for
    // the message to be there.
    debug.setQueueing(false);
    Watcher window;
    window.checkResult(1, "connect");
    ASSERT_FALSE(list.lines().empty());
    EXPECT_EQ(list.lines().back().text, "RT_Fail from 'connect()'");
    EXPECT_EQ(list.lines().back().level, ut::kDebugLevelError);
    EXPECT_EQ(window.lastStatus(), 1002);
}

TEST_F(BaseWidgetTest, PollStatusDeliversTheCallResultThenTheStatus) {
    Watcher window;
    link_->status.state = 3;
    link_->status.vpnId = 9;
    // Both events arrive during the call: first the getStatus result with code 1001, then the fake
    // link's status with code 1000, its vpnId and an empty operation.
    window.pollStatus();
    ASSERT_EQ(window.events.size(), 2u);
    EXPECT_EQ(window.events[0].resultCode, 1001);
    EXPECT_EQ(window.events[0].operation, "getStatus");
    EXPECT_EQ(window.events[1].resultCode, 1000);
    EXPECT_EQ(window.events[1].vpnId, 9u);
    EXPECT_TRUE(window.events[1].operation.isEmpty());
    EXPECT_EQ(window.lastStatus(), 3);
}

}  // namespace
}  // namespace vantrel::vpnclient
