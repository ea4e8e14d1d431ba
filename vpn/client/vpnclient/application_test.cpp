/*
 * Checks how the program starts. In this process it checks how the command line becomes a mode and
 * a debug flag. It also runs the tvxgui binary beside the test binary as a child process with no
 * display, and checks what that child prints, its exit status and whether any of its processes
 * dies of a signal. Under the offscreen platform it builds Application objects to check which
 * message boxes and windows each mode opens, how translations load and how a second start's
 * messages are handled. The fixture swaps in fake control links that all share one state object,
 * and keeps the argv strings alive while an Application uses them.
 */
#include "client/vpnclient/application.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/vpnclient/connect_dlg.h"
#include "client/vpnclient/testing/fake_connect_window.h"
#include "client/vpnclient/testing/fake_control_link.h"
#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/tray_wnd.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_system.h"
#include "utils/testing/temp_folder.h"

// These cases build the Application itself (a QApplication), not the test
// program's shared one: every case runs in a process of its own.
namespace vantrel::vpnclient {
namespace {

// One parse case: the full argument list including the program name, and the mode and debug flag
// expected from it.
struct ModeRow {
    QStringList arguments;
    StartMode mode;
    bool debug;
};

// The table shows that options are case-sensitive, that two options give Unknown, and that "debug"
// counts after "/tray" or "/version" or alone, but not after "--help". The debug flag is set even
// when the mode comes out Unknown, as in "debug /tray".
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
        {{"tvxgui", "--help"}, StartMode::Help, false},
        {{"tvxgui", "--version"}, StartMode::Version, false},
        {{"tvxgui", "--help", "debug"}, StartMode::Unknown, true},
        {{"tvxgui", "--bogus"}, StartMode::Unknown, false},
    };
    for (const ModeRow& row : rows) {
        // Labels a failing row with its joined arguments, since all rows share one test.
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        // parseCommandLine is static, so no application object is built for these rows.
        const CommandLine parsed = Application::parseCommandLine(row.arguments);
        EXPECT_EQ(parsed.mode, row.mode);
        EXPECT_EQ(parsed.debug, row.debug);
    }
}

// Qt's own options are dropped together with their values, whether written with one dash or two
// ("-platform xcb", "--platform xcb") or joined with "=". A trailing "-display" with no value is
// dropped too. The program's own "--help" is kept.
TEST(ApplicationCommandLineTest, QtsOwnOptionsAreLeftOutWithoutADisplay) {
    struct Row {
        std::vector<const char*> argv;
        QStringList arguments;
    };
    const std::vector<Row> rows = {
        {{"tvxgui", "-platform", "xcb", "/version"}, {"tvxgui", "/version"}},
        {{"tvxgui", "--platform", "xcb", "/help"}, {"tvxgui", "/help"}},
        {{"tvxgui", "-style=fusion", "-reverse", "/tray"}, {"tvxgui", "/tray"}},
        {{"tvxgui", "--help"}, {"tvxgui", "--help"}},
        {{"tvxgui", "/tray", "-display"}, {"tvxgui", "/tray"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        std::vector<char*> argv;
        // argumentsOf takes a char* array like main's argv, so the string literals are passed
        // through const_cast.
        for (const char* a : row.argv) argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(Application::argumentsOf(static_cast<int>(argv.size()), argv.data()), row.arguments);
    }
}

// What the program prints on standard output (standard error dropped; with
// `errors` the other way round), and its exit status: the program run with
// `environment` added to ours minus any display.
struct Printed {
    // Stays -1 when the pipe or spawn fails or the child is ended by a signal.
    int status = -1;
    std::string text;
};
// The child runs through /usr/bin/env, which removes the three display variables for the child
// only. The extra entries, which may themselves be "-u NAME" pairs, are placed before the program
// path so env applies them as well.
Printed runWithoutDisplay(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                          bool errors = false) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(QCoreApplication::applicationDirPath().toStdString() + "/tvxgui");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int out[2];
    // O_CLOEXEC keeps the pipe's ends from leaking into the child, while the dup2 copy made there
    // does not carry the flag and stays open across exec. If the pipe cannot be made, the result
    // has status -1 and empty text.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], errors ? STDERR_FILENO : STDOUT_FILENO);
    // Whichever stream is not captured goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, errors ? STDOUT_FILENO : STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The non-const data() gives the char* that posix_spawn's argv needs. argv must outlive the
    // call.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Printed printed;
    char buffer[4096];
    // All output is read before waitpid. A child that fills the pipe would otherwise block while
    // the parent waits on it. The loop is skipped when the spawn failed.
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    // Only a normal exit sets the status. A child ended by a signal leaves -1.
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) printed.status = WEXITSTATUS(status);
    return printed;
}

// Without a display the usage and version reach the terminal, in the
// user's language, and the program ends with 0.
TEST(ApplicationWithoutDisplayTest, UsageAndVersionOnStandardOutput) {
    testing::testApp();
    utils::testing::TempFolder home;
    // HOME and the XDG folders point into a fresh temporary folder, so the child reads no settings
    // of whoever runs the tests. At first no settings file exists there.
    const std::vector<std::string> environment = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
                                                  "XDG_RUNTIME_DIR=" + home.path()};
    const std::string usage =
        "Usage: tvxgui [option]\n\nOptions:\n"
        "  /help                            Show this help.\n"
        "  /version                         Show version of Vantrel VPN Client.\n"
        "  /tray                            Show only tray icon.\n"
        "  debug                            Show the debug window as well (after an option, or alone).\n"
        "  --help, --version                Print this help or the version on the terminal.\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string printed;
    };
    const Case cases[] = {
        {{"/help"}, usage},
        {{"--help"}, usage},
        {{"-platform", "xcb", "/version"}, "Version: 6.6.0 build 5729\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const Printed printed = runWithoutDisplay(c.arguments, environment);
        EXPECT_EQ(printed.status, 0);
        EXPECT_EQ(printed.text, c.printed);
    }
    ::mkdir((home.path() + "/config").c_str(), 0700);
    ::mkdir((home.path() + "/config/Vantrel").c_str(), 0700);
    std::ofstream(home.path() + "/config/Vantrel/tvxgui.conf") << "[General]\npreferredLanguage=de\n";
    const Printed german = runWithoutDisplay({"/help"}, environment);
    EXPECT_EQ(german.status, 0);
    // If the text has no newline, find gives npos and substr returns the whole text.
    EXPECT_EQ(german.text.substr(0, german.text.find('\n')), "Aufruf: tvxgui [Option]");
}

// In a German session (no language chosen in the settings) what reaches
// the terminal is German: the usage, the lack of a display, a wrong argument.
TEST(ApplicationWithoutDisplayTest, TerminalTextsFollowTheSessionsLanguage) {
    testing::testApp();
    utils::testing::TempFolder home;
    // The leading "-u" entries make env remove the locale overrides, so LANG alone sets the
    // session language. The settings file does not exist here, so no language is chosen in it.
    const std::vector<std::string> environment = {"-u",
                                                  "LC_ALL",
                                                  "-u",
                                                  "LC_MESSAGES",
                                                  "-u",
                                                  "LANGUAGE",
                                                  "LANG=de_DE.UTF-8",
                                                  "HOME=" + home.path(),
                                                  "XDG_CONFIG_HOME=" + home.path() + "/config",
                                                  "XDG_RUNTIME_DIR=" + home.path()};
    const Printed usage = runWithoutDisplay({"--help"}, environment);
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.text.substr(0, usage.text.find('\n')), "Aufruf: tvxgui [Option]");
    // With errors set, standard error is captured instead. "/tray" without a display ends with 1
    // and its message goes there.
    const Printed noDisplay = runWithoutDisplay({"/tray"}, environment, true);
    EXPECT_EQ(noDisplay.status, 1);
    EXPECT_EQ(
        noDisplay.text,
        "tvxgui: keine Anzeige f\xC3\xBCr das Symbol im Infobereich (DISPLAY=nicht gesetzt, WAYLAND_DISPLAY=nicht "
        "gesetzt): starten Sie es in einer grafischen Sitzung; \xE2\x80\x9Etvxgui --help\xE2\x80\x9C zeigt die "
        "Optionen\n");
    const Printed wrong = runWithoutDisplay({"/bogus"}, environment, true);
    EXPECT_EQ(wrong.status, 2);
    // Compares the first two lines: the second find starts just past the first newline to reach
    // the end of line two.
    EXPECT_EQ(wrong.text.substr(0, wrong.text.find('\n', wrong.text.find('\n') + 1)),
              "tvxgui: unerwartete Befehlszeile \xE2\x80\x9E/bogus\xE2\x80\x9C\nAufruf: tvxgui [Option]");
}

// Without a display the tray modes end with 1 (Qt would abort), and an
// argument it does not take with 2, nothing on standard output.
TEST(ApplicationWithoutDisplayTest, TrayModesAndWrongArgumentsEndCleanly) {
    testing::testApp();
    utils::testing::TempFolder home;
    const std::vector<std::string> environment = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
                                                  "XDG_RUNTIME_DIR=" + home.path()};
    // No arguments means a normal start, which needs a display as well, so it ends with 1 like
    // "/tray". "--version" followed by an extra word is rejected with 2.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 1}, {{"/tray"}, 1}, {{"/tray", "debug"}, 1}, {{"/bogus"}, 2}, {{"--version", "x"}, 2},
    };
    for (const auto& [arguments, status] : cases) {
        SCOPED_TRACE(arguments.empty() ? std::string("(none)") : arguments.front());
        const Printed printed = runWithoutDisplay(arguments, environment);
        EXPECT_EQ(printed.status, status);
        EXPECT_EQ(printed.text, "");
    }
}

// The program run without a display, as runWithoutDisplay does but with
// core dumps allowed and every process it starts traced: its exit status
// and the signals that ended any of them (its display probe included).
struct Traced {
    // The top-level process's exit status, or -1 if it ended by a signal or was never traced.
    int status = -1;
    // The terminating signal of every traced process or thread, in the order they were reaped.
    std::vector<int> killedBy;
};
// fork is used rather than posix_spawn because the child must request tracing and stop itself
// before exec. env execs tvxgui in the same process, so pid stays the top-level program's.
Traced runTracedWithoutDisplay(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                     // LeakSanitizer cannot stop a traced process's threads.
                                     "ASAN_OPTIONS=detect_leaks=0"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(QCoreApplication::applicationDirPath().toStdString() + "/tvxgui");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    Traced traced;
    const pid_t pid = ::fork();
    if (pid < 0) return traced;
    if (pid == 0) {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        // Output is thrown away: only exit statuses and signals are checked.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // The first stop must be the child's own SIGSTOP; anything else gives up with status -1.
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return traced;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    std::set<pid_t> known = {pid};
    for (;;) {
        // __WALL also reaps clone children such as threads. waitpid fails once no tracee is left,
        // which ends the loop; an interrupted wait is retried.
        const pid_t w = ::waitpid(-1, &status, __WALL);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;  // no tracee left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (WIFSIGNALED(status)) traced.killedBy.push_back(WTERMSIG(status));
            // Signals are recorded for every process and thread, but the status only for the
            // top-level one.
            if (w == pid) traced.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        // The stopping signal is passed on when continuing, so real signals still reach the
        // program and show up in killedBy.
        int deliver = WSTOPSIG(status);
        // Event stops, and the stop a new process or thread starts traced with.
        if ((status >> 16) != 0 || (deliver == SIGSTOP && known.insert(w).second)) deliver = 0;
        // SIGTRAP stops are swallowed: delivering SIGTRAP would end the process by default.
        if (deliver == SIGTRAP) deliver = 0;
        ::ptrace(PTRACE_CONT, w, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
    }
    return traced;
}

// Whether a display can be used is found out without any process of the
// program dying of a signal (Qt's abort would leave a core file and a
// crash report at every start): the tray modes end with 1.
TEST(ApplicationWithoutDisplayTest, TheDisplayProbeEndsWithoutASignal) {
    testing::testApp();
    utils::testing::TempFolder home;
    const std::vector<std::string> environment = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
                                                  "XDG_RUNTIME_DIR=" + home.path()};
    // "debug" alone is a normal start with the debug window, which also needs a display, so all
    // four cases expect 1.
    const std::vector<std::string> cases[] = {{}, {"/tray"}, {"/tray", "debug"}, {"debug"}};
    for (const std::vector<std::string>& arguments : cases) {
        SCOPED_TRACE(arguments.empty() ? std::string("(none)")
                                       : arguments.front() + " " + std::to_string(arguments.size()));
        const Traced traced = runTracedWithoutDisplay(arguments, environment);
        EXPECT_EQ(traced.status, 1);
        EXPECT_EQ(traced.killedBy, std::vector<int>{});
    }
}

class ApplicationTest : public ::testing::Test {
protected:
    // The offscreen platform lets windows be built without a display. The runtime folder is a
    // fresh temporary one for each test.
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        shared_ = std::make_shared<testing::FakeControlLink::Shared>();
        // Each link built shares shared_, through which tests reach the control object. The
        // builder ignores its string argument.
        setControlLinkBuilder(
            [this](const std::string&) { return std::make_unique<testing::FakeControlLink>(shared_); });
        // An empty tray host is installed for the whole test.
        TrayWnd::setTrayHostForTest(TrayHost{});
    }

    // The strings and the argv array stay in members because QApplication needs argc and argv to
    // stay valid as long as it exists. argv_ is rebuilt after arguments_ is replaced, since the
    // old pointers then dangle. It ends with a null pointer as main's argv does, and argc_ counts
    // only the strings.
    std::unique_ptr<Application> create(std::vector<std::string> arguments) {
        arguments_ = std::move(arguments);
        argv_.clear();
        for (std::string& argument : arguments_) argv_.push_back(argument.data());
        argv_.push_back(nullptr);
        argc_ = static_cast<int>(arguments_.size());
        return Application::create(argc_, argv_.data());
    }

    // Runs events in 20 ms slices for up to 30 seconds. The final call means a condition that
    // became true right at the deadline still counts.
    static bool waitFor(const std::function<bool()>& done) {
        QDeadlineTimer deadline(30000);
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

// Help builds no tray window. Its usage text is shown once, as rich text inside a <pre> block, and
// the exit code is 0.
TEST_F(ApplicationTest, HelpShowsTheUsageBoxAndEnds) {
    auto app = create({"tvxgui", "/help"});
    EXPECT_TRUE(app->exitAtOnce());
    EXPECT_EQ(app->exitAtOnceCode(), 0);
    EXPECT_EQ(app->trayWindow(), nullptr);
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].title, "Vantrel VPN Client");
    EXPECT_EQ(boxes_.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes_.boxes[0].format, Qt::RichText);
    EXPECT_EQ(boxes_.boxes[0].text,
              "<pre>Usage: tvxgui [option]\n\nOptions:\n"
              "  /help                            Show this help.\n"
              "  /version                         Show version of Vantrel VPN Client.\n"
              "  /tray                            Show only tray icon.\n"
              "  debug                            Show the debug window as well (after an option, or alone).\n"
              "  --help, --version                Print this help or the version on the terminal.\n</pre>");
}

TEST_F(ApplicationTest, AnUnknownArgumentShowsTheUsageBox) {
    // "-platform offscreen" is taken out first, so the rejected argument is "/Tray": options are
    // case-sensitive, and exit code 2 marks the bad argument.
    auto app = create({"tvxgui", "-platform", "offscreen", "/Tray"});
    EXPECT_TRUE(app->exitAtOnce());
    EXPECT_EQ(app->exitAtOnceCode(), 2);
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_TRUE(boxes_.boxes[0].text.startsWith("<pre>Usage: tvxgui [option]"));
}

TEST_F(ApplicationTest, VersionShowsTheVersionBox) {
    auto app = create({"tvxgui", "/version"});
    EXPECT_TRUE(app->exitAtOnce());
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].text, "<pre>Version: 6.6.0 build 5729\n</pre>");
    EXPECT_EQ(boxes_.boxes[0].format, Qt::RichText);
}

TEST_F(ApplicationTest, NormalStartOpensTheConnectWindowAndSettingsAreTheProgramsOwn) {
    // Qt's own options are taken out before the mode is read.
    auto app = create({"tvxgui", "-platform", "offscreen"});
    ASSERT_FALSE(app->exitAtOnce());
    EXPECT_EQ(app->mode(), StartMode::Normal);
    ASSERT_NE(app->trayWindow(), nullptr);
    EXPECT_FALSE(app->trayWindow()->isVisible());
    // The connect window appears only once events run, hence the wait.
    EXPECT_TRUE(waitFor([&] { return connectWindows_.counts->window->isVisible(); }));
    EXPECT_EQ(connectWindows_.counts->loads, 1);
    // The settings file belongs to the program under the test home, not to the test binary.
    EXPECT_TRUE(ut::UtHoldall::instance().settingsFileName().endsWith("/Vantrel/tvxgui.conf"))
        << ut::UtHoldall::instance().settingsFileName().toStdString();
    EXPECT_EQ(ut::UtHoldall::instance().getString(ut::kUtHoldTsVersionApp), "9.3.2.0");
}

TEST_F(ApplicationTest, TheChosenLanguageTranslatesOurTextsAndQtsButtons) {
    auto app = create({"tvxgui", "/tray"});
    // The language is written to the settings before loadTranslation reads it.
    ut::UtHoldall::instance().writeString(ut::kKeyPreferredLanguage, "de");
    ASSERT_TRUE(app->loadTranslation());
    EXPECT_EQ(QCoreApplication::translate("TrayWnd", "Disconnect"), "Trennen");
    // Qt's own catalogue is checked only where it is installed on the machine.
    if (QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_de.qm")) {
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen");
    }
    // Switching back to "en" must also remove Qt's German strings.
    ut::UtHoldall::instance().writeString(ut::kKeyPreferredLanguage, "en");
    ASSERT_TRUE(app->loadTranslation());
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
}

// A language chosen in the tray window's settings is loaded by the
// application, so that the window's texts can be set again in it.
TEST_F(ApplicationTest, ALanguageChosenInTheTrayWindowIsLoaded) {
    auto app = create({"tvxgui", "/tray"});
    ASSERT_NE(app->trayWindow(), nullptr);
    // The application sets this hook on the tray window. Calling it loads the newly chosen
    // language, and retranslate then sets the window's texts again.
    ASSERT_TRUE(app->trayWindow()->hooks().languageChosen);
    ut::UtHoldall::instance().writeString(ut::kKeyPreferredLanguage, "de");
    app->trayWindow()->hooks().languageChosen();
    app->trayWindow()->retranslate();
    EXPECT_EQ(app->trayWindow()->disconnectAction()->text(), "Trennen");
}

// The title of every box is the program's name in the language chosen, also
// for the boxes shown before the event loop runs.
TEST_F(ApplicationTest, BoxTitlesFollowTheChosenLanguage) {
    // The settings file is written before create, so boxes shown while the application is built
    // already use the German title. Reloading after switching to "en" changes utAppTitle too.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home_.config() + "/Vantrel")));
    std::ofstream(home_.config() + "/Vantrel/tvxgui.conf") << "[General]\npreferredLanguage=de\n";
    auto app = create({"tvxgui", "/version"});
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].title, "Vantrel VPN-Client");
    EXPECT_EQ(ut::utAppTitle(), "Vantrel VPN-Client");
    ut::UtHoldall::instance().writeString(ut::kKeyPreferredLanguage, "en");
    ASSERT_TRUE(app->loadTranslation());
    EXPECT_EQ(ut::utAppTitle(), "Vantrel VPN Client");
}

TEST_F(ApplicationTest, TrayStartOpensNothingAndDebugShowsTheDebugWindow) {
    auto app = create({"tvxgui", "/tray", "debug"});
    EXPECT_EQ(app->mode(), StartMode::Tray);
    EXPECT_TRUE(app->debug());
    bool debugWindowShown = false;
    // Starts true, so a timer callback that never runs fails the check instead of passing it.
    bool connectWindowShown = true;
    // The check runs after 200 ms of the event loop, then ends run().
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
    // "isRunning" brings up the connect window, and any other text is only logged. The "%s" shows
    // that the text is logged exactly as received.
    app->slotMessageReceived("isRunning");
    EXPECT_TRUE(waitFor([&] { return connectWindows_.counts->window->isVisible(); }));
    app->slotMessageReceived("hello %s");
    EXPECT_EQ(lines, (std::vector<QString>{"Application is already running.", "Message 'hello %s' received."}));
    // "quit" is queued so that it arrives inside exec. The 20-second timer makes a lost quit end
    // with 99 rather than hang.
    QTimer::singleShot(0, app.get(), [&] { app->slotMessageReceived("quit"); });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

// A second start while the program runs opens the program's own connect
// window by the program's own path. The connect that failed was this user's
// (from an earlier run): the window shows its server and user beside its
// error, and the password typed goes into the password field.
TEST_F(ApplicationTest, ASecondStartShowsTheConnectionThatFailedAndTakesThePassword) {
    testing::FakeControlLink* link = nullptr;
    // Keeps a pointer to the link the application builds, so the test can set the status that link
    // reports.
    setControlLinkBuilder([&](const std::string&) {
        auto made = std::make_unique<testing::FakeControlLink>(shared_);
        link = made.get();
        return made;
    });
    // An empty factory makes the real ConnectDlg be built. The previous factory is returned so it
    // can be put back at the end.
    const ConnectWindowFactory fake = setConnectWindowFactory({});
    auto app = create({"tvxgui", "/tray"});
    ASSERT_NE(link, nullptr);
    auto* window = qobject_cast<ConnectDlg*>(app->trayWindow()->connectWindow()->widget());
    ASSERT_NE(window, nullptr);
    vpncmgr::VpnStatus failed;
    failed.state = 5;
    failed.error = 161;
    failed.vpnId = 3;
    failed.sameUser = 1;
    std::strcpy(failed.server, "gate-b.example.test");
    std::strcpy(failed.user, "bob");
    // The port is stored in network byte order and copied into the field byte by byte. The server
    // text expected below shows 4433 read back in host order.
    const uint16_t port = htons(4433);
    std::memcpy(&failed.port, &port, sizeof port);
    link->status = failed;
    // Reports the status through the shared control object, as the service would. The window
    // receives it once events run.
    shared_->control.load()->OnStatusChanged(failed);
    ASSERT_TRUE(waitFor([&] { return window->lastStatus() == 5; }));

    app->slotMessageReceived("isRunning");
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    // Without an active window no widget can take focus.
    QApplication::setActiveWindow(window);  // as the window manager does
    CredentialsWnd* input = window->m_wndDisconnected;
    EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == input->m_edPassword; }))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
    EXPECT_EQ(window->m_lblStatus1->text(), "Authentication failed");
    EXPECT_EQ(input->m_cboServer->currentText(), "gate-b.example.test:4433");
    EXPECT_EQ(input->m_edUsername->text(), "bob");
    // The keys go to whatever has focus, which must be the password field for realText to hold
    // them. The server text must not change.
    QTest::keyClicks(QApplication::focusWidget(), "secret");
    EXPECT_EQ(input->m_edPassword->realText(), "secret");
    EXPECT_EQ(input->m_cboServer->currentText(), "gate-b.example.test:4433");
    // Hides the window and restores the factory replaced above.
    window->hide();
    setConnectWindowFactory(fake);
}

}  // namespace
}  // namespace vantrel::vpnclient
