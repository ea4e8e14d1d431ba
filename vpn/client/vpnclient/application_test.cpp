#include "client/vpnclient/application.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QLibraryInfo>
#include <QTimer>

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/vpnclient/testing/fake_connect_window.h"
#include "client/vpnclient/testing/fake_control_link.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/tray_wnd.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "utils/testing/temp_folder.h"

// These cases build the Application itself (a QApplication), not the test
// program's shared one: every case runs in a process of its own.
namespace vantrel::vpnclient {
namespace {

struct ModeRow {
    QStringList arguments;
    StartMode mode;
    bool debug;
};

TEST(ApplicationCommandLineTest, ModesByArgument) {
    const std::vector<ModeRow> rows = {
        {{"tvxgui"}, StartMode::Normal, false},
        {{"tvxgui", "/tray"}, StartMode::Tray, false},
        {{"tvxgui", "/help"}, StartMode::Help, false},
        {{"tvxgui", "/version"}, StartMode::Version, false},
        {{"tvxgui", "/tray", "debug"}, StartMode::Tray, true},
        {{"tvxgui", "debug", "/tray"}, StartMode::Unknown, true},  // the option comes first
        {{"tvxgui", "debug"}, StartMode::Normal, true},
        {{"tvxgui", "debug", "debug"}, StartMode::Unknown, true},
        {{"tvxgui", "/HELP"}, StartMode::Unknown, false},
        {{"tvxgui", "/Version"}, StartMode::Unknown, false},
        {{"tvxgui", "/tray", "/help"}, StartMode::Unknown, false},
        {{"tvxgui", "tray"}, StartMode::Unknown, false},
        {{"tvxgui", "/version", "debug"}, StartMode::Version, true},
    };
    for (const ModeRow& row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        const CommandLine parsed = Application::parseCommandLine(row.arguments);
        EXPECT_EQ(parsed.mode, row.mode);
        EXPECT_EQ(parsed.debug, row.debug);
    }
}

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        shared_ = std::make_shared<testing::FakeControlLink::Shared>();
        setControlLinkBuilder(
            [this](const std::string&) { return std::make_unique<testing::FakeControlLink>(shared_); });
        TrayWnd::setTrayHostForTest(TrayHost{});
    }

    std::unique_ptr<Application> create(std::vector<std::string> arguments) {
        arguments_ = std::move(arguments);
        argv_.clear();
        for (std::string& argument : arguments_) argv_.push_back(argument.data());
        argv_.push_back(nullptr);
        argc_ = static_cast<int>(arguments_.size());
        return std::unique_ptr<Application>(Application::create(argc_, argv_.data()));
    }

    static bool waitFor(const std::function<bool()>& done) {
        QDeadlineTimer deadline(10000);
        while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    testing::TestHome home_;
    utils::testing::TempFolder runtime_;
    testing::MessageBoxRecorder boxes_;
    testing::FakeConnectWindows connectWindows_;
    std::shared_ptr<testing::FakeControlLink::Shared> shared_;
    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    int argc_ = 0;
};

TEST_F(ApplicationTest, HelpShowsTheUsageBoxAndEnds) {
    auto app = create({"tvxgui", "/help"});
    EXPECT_TRUE(app->exitAtOnce());
    EXPECT_EQ(app->trayWindow(), nullptr);
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].title, "Vantrel VPN Client");
    EXPECT_EQ(boxes_.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes_.boxes[0].text,
              "<pre>Usage: tvxgui [option]\n\nOptions:\n"
              "  /help                            Show this help.\n"
              "  /version                         Show version of Vantrel VPN Client.\n"
              "  /tray                            Show only tray icon.\n</pre>");
}

TEST_F(ApplicationTest, AnUnknownArgumentShowsTheUsageBox) {
    auto app = create({"tvxgui", "-platform", "offscreen", "/Tray"});
    EXPECT_TRUE(app->exitAtOnce());
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_TRUE(boxes_.boxes[0].text.startsWith("<pre>Usage: tvxgui [option]"));
}

TEST_F(ApplicationTest, VersionShowsTheVersionBox) {
    auto app = create({"tvxgui", "/version"});
    EXPECT_TRUE(app->exitAtOnce());
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].text, "<pre>Version: 6.6.0 build 5729\n</pre>");
}

TEST_F(ApplicationTest, NormalStartOpensTheConnectWindowAndSettingsAreTheProgramsOwn) {
    // Qt's own options are taken out before the mode is read.
    auto app = create({"tvxgui", "-platform", "offscreen"});
    ASSERT_FALSE(app->exitAtOnce());
    EXPECT_EQ(app->mode(), StartMode::Normal);
    ASSERT_NE(app->trayWindow(), nullptr);
    EXPECT_FALSE(app->trayWindow()->isVisible());
    EXPECT_TRUE(waitFor([&] { return connectWindows_.counts->window->isVisible(); }));
    EXPECT_EQ(connectWindows_.counts->loads, 1);
    EXPECT_TRUE(ut::UtHoldall::instance().settingsFileName().endsWith("/Vantrel/tvxgui.conf"))
        << ut::UtHoldall::instance().settingsFileName().toStdString();
    EXPECT_EQ(ut::UtHoldall::instance().getString(ut::kUtHoldTsVersionApp), "9.3.2.0");
}

TEST_F(ApplicationTest, TheChosenLanguageTranslatesOurTextsAndQtsButtons) {
    auto app = create({"tvxgui", "/tray"});
    ut::UtHoldall::instance().writeString(ut::kKeyPreferredLanguage, "de");
    ASSERT_TRUE(app->loadTranslation());
    EXPECT_EQ(QCoreApplication::translate("TrayWnd", "Disconnect"), "Trennen");
    if (QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_de.qm")) {
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen");
    }
    ut::UtHoldall::instance().writeString(ut::kKeyPreferredLanguage, "en");
    ASSERT_TRUE(app->loadTranslation());
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
}

TEST_F(ApplicationTest, TrayStartOpensNothingAndDebugShowsTheDebugWindow) {
    auto app = create({"tvxgui", "/tray", "debug"});
    EXPECT_EQ(app->mode(), StartMode::Tray);
    EXPECT_TRUE(app->debug());
    bool debugWindowShown = false;
    bool connectWindowShown = true;
    QTimer::singleShot(200, app.get(), [&] {
        debugWindowShown = app->trayWindow()->isVisible();
        connectWindowShown = connectWindows_.counts->window->isVisible();
        QCoreApplication::quit();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_TRUE(debugWindowShown);
    EXPECT_FALSE(connectWindowShown);
    EXPECT_FALSE(app->quitOnLastWindowClosed()) << "closing a dialog leaves the program running";
}

TEST_F(ApplicationTest, MessagesOfASecondStart) {
    auto app = create({"tvxgui", "/tray"});
    std::vector<QString> lines;
    QObject::connect(&ut::CDebugObject::instance(), &ut::CDebugObject::signalDebugMessage,
                     [&](int, int, const QString& text, const QDateTime&) { lines.push_back(text); });
    app->slotMessageReceived("isRunning");
    EXPECT_TRUE(waitFor([&] { return connectWindows_.counts->window->isVisible(); }));
    app->slotMessageReceived("hello %s");
    EXPECT_EQ(lines, (std::vector<QString>{"Application is already running.", "Message 'hello %s' received."}));
    QTimer::singleShot(0, app.get(), [&] { app->slotMessageReceived("quit"); });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

}  // namespace
}  // namespace vantrel::vpnclient
