/*
 * Turns the tray program's command line into a start mode and builds the application for it. main
 * first calls answerOnTerminal. It strips Qt's own options without a QApplication, probes in a
 * child process whether a display opens, and prints help, version or an error when nothing can be
 * shown. Otherwise create builds an Application: Unknown, Help and Version show a box and set
 * exitAtOnce, while Normal and Tray build the tray window. run then makes sure one instance runs
 * per user. The settings, translators and the title in the holdall singleton are shared by all
 * these steps.
 */
#include "client/vpnclient/application.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <QFileInfo>
#include <QFontInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

#include <cmath>
#include <memory>
#include <vector>

#include "client/vpnclient/config.h"
#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/gui_resources.h"
#include "client/vpnclient/message_box.h"
#include "client/vpnclient/persistent_dlg.h"
#include "client/vpnclient/single_instance.h"
#include "client/vpnclient/translation_loader.h"
#include "client/vpnclient/tray_wnd.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_system.h"
#include "utils/standard_output.h"

namespace vantrel::vpnclient {

namespace {

// Passed with kBuildType to utVersionString for the version text.
constexpr char kProductVersion[] = "6.6.0 build 5729";
// The build-type letter: "T" marks a build with the debugging switch
// VDEBUG_IN_RELEASE left on; every other build is a final one.
#ifdef VDEBUG_IN_RELEASE
constexpr char kBuildType[] = "T";
#else
constexpr char kBuildType[] = "R";
#endif

// The arguments without Qt's own options, from a short-lived QApplication
// over a copy of argv (QApplication takes the options it knows out of the
// vector it is given, and the real application still needs them).
QStringList programArguments(int argc, char** argv) {
    // argv[argc] must be a null pointer for QApplication, so the copy adds one.
    std::vector<char*> copy(argv, argv + argc);
    copy.push_back(nullptr);
    // QApplication lowers this count as it removes options; argc itself stays unchanged.
    int count = argc;
    QApplication probe(count, copy.data());
    // Read while the probe still exists; the probe goes away when this returns.
    return QCoreApplication::arguments();
}

// Qt's own command-line options (QGuiApplication, QApplication, xcb), with
// one dash or two; those of the first list take a value (as the next
// argument or after "=").
constexpr const char* kQtOptionsWithValue[] = {
    "platform",
    "platformpluginpath",
    "platformtheme",
    "plugin",
    "qwindowgeometry",
    "geometry",
    "qwindowtitle",
    "title",
    "qwindowicon",
    "icon",
    "display",
    "style",
    "stylesheet",
    "session",
    "name",
    "visual",
    "ncols",
    "cmap",
    "qmljsdebugger",
};
// Options without a value; with an inline "=value" they are not Qt's and stay as arguments.
constexpr const char* kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};

// The option's name when `argument` is one of Qt's, else empty; `withValue`
// set when the value is the next argument.
QString qtOption(const QString& argument, bool& withValue) {
    // The name is taken after one or two dashes and cut at any "=". For example, "--platform=xcb"
    // gives "platform" with withValue false, "-platform xcb" gives withValue true, and "--sync=1"
    // gives empty.
    withValue = false;
    if (!argument.startsWith(QLatin1Char('-'))) return {};
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    const bool valueInline = equals >= 0;
    if (valueInline) name.truncate(equals);
    for (const char* option : kQtOptionsWithValue) {
        if (name == QLatin1String(option)) {
            withValue = !valueInline;
            return name;
        }
    }
    for (const char* flag : kQtFlags) {
        if (!valueInline && name == QLatin1String(flag)) return name;
    }
    return {};
}

// What a terminal would act on is shown as '?'.
QString printable(QString text) {
    // Control characters such as ESC become '?' before an argument or environment value is
    // printed.
    for (QChar& c : text) {
        if (!c.isPrint()) c = QLatin1Char('?');
    }
    return text;
}

// Pads "  option" to 35 columns, so "  /help" (7 characters) gets 28 spaces. A longer option is
// kept whole and pushes its description right.
QString optionLine(const char* option, const QString& description) {
    return QString::fromLatin1("  %1").arg(QLatin1String(option)).leftJustified(35, QLatin1Char(' ')) + description +
           "\n";
}

}  // namespace

// "debug" may be anywhere, and it counts as one more expected argument. ["tvxgui","/tray","debug"]
// gives Tray with debug. ["tvxgui","debug","/tray"] gives Unknown, since index 1 is "debug".
// ["tvxgui","debug"] gives Normal. Any other count leaves Unknown.
CommandLine Application::parseCommandLine(const QStringList& arguments) {
    CommandLine result;
    result.debug = arguments.contains(QStringLiteral("debug"));
    const qsizetype expected = result.debug ? 3 : 2;
    const qsizetype n = arguments.size();
    // The terminal's forms, on their own.
    if (n == 2 && (arguments.at(1) == QLatin1String("--help") || arguments.at(1) == QLatin1String("--version"))) {
        result.mode = arguments.at(1) == QLatin1String("--help") ? StartMode::Help : StartMode::Version;
        result.terminal = true;
        return result;
    }
    if (n == expected) {
        const QString& option = arguments.at(1);
        if (option == QLatin1String("/help")) {
            result.mode = StartMode::Help;
        } else if (option == QLatin1String("/version")) {
            result.mode = StartMode::Version;
        } else if (option == QLatin1String("/tray")) {
            result.mode = StartMode::Tray;
        } else {
            result.mode = StartMode::Unknown;
        }
    } else if (n == expected - 1) {
        result.mode = StartMode::Normal;
    }
    return result;
}

// Index 0, the program, is never filtered. A value-taking option also skips the next argument;
// when it is the last argument, the loop just ends.
QStringList Application::argumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        bool withValue = false;
        if (i > 0 && !qtOption(argument, withValue).isEmpty()) {
            if (withValue) ++i;
            continue;
        }
        arguments << argument;
    }
    return arguments;
}

bool Application::displayUsable(int argc, char** argv) {
    // Flushed before fork so the child does not write the parent's buffered output a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) return true;  // cannot tell: the box is tried
    // The child's exit code is the answer: 0 when the QApplication was built, 1 when Qt hit a
    // fatal message.
    if (pid == 0) {
        // Qt says why it cannot start on standard error: not the user's
        // question here.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        // Qt ends a process that finds no usable platform with qFatal, which
        // aborts (a core file, a crash report). The probe ends with 1 in the
        // handler instead, before Qt gets to abort().
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString&) {
            if (type == QtFatalMsg) ::_exit(1);
        });
        std::vector<char*> copy(argv, argv + argc);
        copy.push_back(nullptr);
        int count = argc;
        // _exit right after skips destructors and atexit handlers in the child.
        QApplication probe(count, copy.data());
        ::_exit(0);
    }
    int status = 0;
    // Retries only on EINTR. Any other failure leaves status 0, which reads as a normal exit with
    // 0.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The display probe is skipped for "--help" and "--version", which always print.
std::optional<int> Application::answerOnTerminal(int& argc, char** argv) {
    const QStringList arguments = argumentsOf(argc, argv);
    const CommandLine commandLine = parseCommandLine(arguments);
    const bool tray = commandLine.mode == StartMode::Normal || commandLine.mode == StartMode::Tray;
    const bool unknown = commandLine.mode == StartMode::Unknown;
    const bool display = !commandLine.terminal && displayUsable(argc, argv);
    // With a display, Help, Version and the tray modes go on to create. Unknown still prints here,
    // and then its box follows.
    if (display && !unknown) return std::nullopt;
    // The settings and the translation need an application object, not a
    // display: what is printed is in the user's language too.
    QCoreApplication core(argc, argv);
    // Loaded here as the Application constructor does, so the printed text uses the user's
    // language choice.
    DefaultConfig::instance().load();
    ut::UtHoldall::instance().setSettings(QString::fromLatin1(ut::kSettingsOrganisation),
                                          QString::fromLatin1(ut::kSettingsApplication));
    QTranslator translator;
    if (vpnclient::loadTranslation(translator)) QCoreApplication::installTranslator(&translator);
    std::optional<int> code;
    // Reached only without a display, since the tray modes with one returned above. Exit code 1.
    if (tray) {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const QString unset = translate("Application", "unset", "an environment variable without a value");
        const QByteArray text =
            ("tvxgui: " +
             translate("Application",
                       "no display to show the tray icon on (DISPLAY=%1, WAYLAND_DISPLAY=%2): start it in a graphical "
                       "session; \"tvxgui --help\" shows the options")
                 .arg(x11 ? printable(QString::fromLocal8Bit(x11)) : unset,
                      wayland ? printable(QString::fromLocal8Bit(wayland)) : unset) +
             "\n")
                .toLocal8Bit();
        std::fputs(text.constData(), stderr);
        code = 1;
    } else if (unknown) {
        // mid(1) drops the program name; the rest is joined with spaces and made printable.
        const QString line = printable(arguments.mid(1).join(QLatin1Char(' ')));
        const QByteArray text = ("tvxgui: " + translate("Application", "unexpected command line \"%1\"").arg(line) +
                                 "\n" + usagePlainText())
                                    .toLocal8Bit();
        std::fputs(text.constData(), stderr);
        // With a display the usage box follows.
        if (!display) code = 2;
    } else {
        // Help or Version: the terminal forms, or the slash forms without a display. Exit 0 only
        // when standard output was written.
        const QString text = commandLine.mode == StartMode::Version ? versionPlainText() : usagePlainText();
        const QByteArray bytes = text.toLocal8Bit();
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
        code = utils::standardOutputWritten("tvxgui") ? 0 : 1;
    }
    // Removed before return, while the QCoreApplication still exists; the translator is destroyed
    // before core.
    QCoreApplication::removeTranslator(&translator);
    return code;
}

// Expects answerOnTerminal to have run first: programArguments builds a QApplication, which needs
// a usable display.
std::unique_ptr<Application> Application::create(int& argc, char** argv) {
    // Stores the untranslated title before any Application exists; loadTranslation later replaces
    // it in the chosen language.
    setHoldallDefaults();
    const CommandLine commandLine = parseCommandLine(programArguments(argc, argv));
    switch (commandLine.mode) {
        case StartMode::Unknown:
        case StartMode::Help: {
            // An empty id keeps the box from finding or becoming the running instance.
            auto app = std::make_unique<Application>(argc, argv, QString());
            app->exitAtOnce_ = true;
            app->exitAtOnceCode_ = commandLine.mode == StartMode::Unknown ? 2 : 0;
            app->showUsage();
            return app;
        }
        case StartMode::Version: {
            // exitAtOnceCode_ stays 0.
            auto app = std::make_unique<Application>(argc, argv, QString());
            app->exitAtOnce_ = true;
            app->showVersion();
            return app;
        }
        case StartMode::Normal:
        case StartMode::Tray: break;
    }
    // Only the tray modes use the shared id, so a second start finds the first in run.
    auto app = std::make_unique<Application>(argc, argv, QString::fromLatin1(kInstanceId));
    app->startTray(commandLine);
    return app;
}

// The three QObjects have this as parent, so Qt deletes them with the application.
Application::Application(int& argc, char** argv, const QString& id) : QApplication(argc, argv) {
    instance_ = new SingleInstance(id, this);
    translator_ = new QTranslator(this);
    qtTranslator_ = new QTranslator(this);
    // Config and settings come before loadTranslation, which chooses the language from them.
    DefaultConfig::instance().load();
    ut::UtHoldall::instance().setSettings(QString::fromLatin1(ut::kSettingsOrganisation),
                                          QString::fromLatin1(ut::kSettingsApplication));
    // Qt searches translators from the last installed, so translator_ is asked before
    // qtTranslator_.
    installTranslator(qtTranslator_);
    installTranslator(translator_);
    loadTranslation();
    initGuiResources();
    setWindowIcon(QIcon(QStringLiteral(":/vpn.png")));
    // Lets another start's "isRunning" or "quit" reach this instance.
    connect(instance_, &SingleInstance::messageReceived, this, &Application::slotMessageReceived);
}

// The tray window and its windows (trayWindow_) go while the application
// still exists.
Application::~Application() = default;

// Null when the application object is not an Application, such as the QCoreApplication in
// answerOnTerminal.
Application* Application::instance() { return qobject_cast<Application*>(QCoreApplication::instance()); }

void Application::startTray(const CommandLine& commandLine) {
    mode_ = commandLine.mode;
    debug_ = commandLine.debug;
    // The tray window's constructor reads debug.
    trayWindow_ =
        std::make_unique<TrayWnd>(debug_, TrayWnd::Hooks{&Application::writeStartupLog, [this] { loadTranslation(); }});
    trayWindow_->loadData();
    // The 1 ms timer fires once the event loop runs, so the connect window opens only in Normal
    // mode.
    if (mode_ == StartMode::Normal) QTimer::singleShot(1, trayWindow_.get(), &TrayWnd::slotDoubleClick);
}

int Application::run() {
    // Waits up to 5000 ms. An answer means another instance took the message and opens its window,
    // so this one exits with 0.
    if (instance_->sendMessage(QStringLiteral("isRunning"), 5000)) return 0;
    // The tray program keeps running when its last window closes.
    setQuitOnLastWindowClosed(false);
    // On failure the program still runs, but it cannot answer later starts.
    if (!instance_->initialize()) {
        ut::CDebugObject::instance().error("The single-instance socket could not be opened.");
    }
    if (debug_ && trayWindow_) trayWindow_->setVisible(true);
    return exec();
}

// Translators are swapped in place, so windows built later pick up the new texts.
bool Application::loadTranslation() {
    const bool loaded = vpnclient::loadTranslation(*translator_);
    // The title was stored before any translation was loaded: every box
    // takes it from the store, in the language just loaded.
    ut::UtHoldall::instance().setString(QString::fromLatin1(ut::kUtHoldAppTitle), appTitleText());
    // tvxgui.<language>.qm: Qt's buttons (OK, Cancel) in the same language.
    const QString language =
        loaded ? QFileInfo(translator_->filePath()).completeBaseName().section('.', -1) : QString();
    // English, no translation or a failed load: load(QString()) discards the earlier contents, so
    // Qt's buttons fall back to English.
    if (language.isEmpty() || language == QLatin1String("en") ||
        !qtTranslator_->load(QStringLiteral("qtbase_") + language,
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        (void)qtTranslator_->load(QString());
    }
    return loaded;
}

// Runs before any translator is installed, so the title is stored in English here.
void Application::setHoldallDefaults() {
    ut::UtHoldall& holdall = ut::UtHoldall::instance();
    holdall.setString(QString::fromLatin1(ut::kUtHoldAppTitle),
                      QCoreApplication::translate("QObject", "Vantrel VPN Client"));
    holdall.setString(QString::fromLatin1(ut::kUtHoldTsVersionLibutils), ut::kTsVersionLibutils);
    holdall.setString(QString::fromLatin1(ut::kUtHoldTsVersionLibplugin), ut::kTsVersionLibplugin);
    holdall.setString(QString::fromLatin1(ut::kUtHoldTsVersionApp), ut::kTsVersionApp);
}

QString Application::usagePlainText() {
    QString text = translate("Application", "Usage: %1 [option]").arg(QStringLiteral("tvxgui"));
    text += "\n\n";
    text += translate("Application", "Options:", "command line");
    text += "\n";
    text += optionLine("/help", translate("Application", "Show this help.", "command line '/help'"));
    text += optionLine("/version",
                       translate("Application", "Show version of Vantrel VPN Client.", "command line '/version'"));
    text += optionLine("/tray", translate("Application", "Show only tray icon.", "command line '/tray'"));
    text += optionLine("debug", translate("Application", "Show the debug window as well (after an option, or alone).",
                                          "command line 'debug'"));
    text += optionLine("--help, --version", translate("Application", "Print this help or the version on the terminal.",
                                                      "command line '--help', '--version'"));
    return text;
}

QString Application::versionPlainText() {
    // With kBuildType "R", the build-type letter passed to utVersionString is R.
    const QString version = ut::utVersionString(QString::fromLatin1(kProductVersion), QString::fromLatin1(kBuildType));
    return translate("Application", "Version: %1").arg(version) + "\n";
}

// The columns of the usage line up only in a fixed-width font.
QString Application::usageText() { return "<pre>" + usagePlainText().toHtmlEscaped() + "</pre>"; }

QString Application::versionText() { return "<pre>" + versionPlainText().toHtmlEscaped() + "</pre>"; }

// RichText makes the box render the <pre> block, so the usage columns stay aligned.
void Application::showUsage() {
    messageBox(nullptr, QMessageBox::Information, ut::utAppTitle(), usageText(), QMessageBox::Ok, QMessageBox::NoButton,
               Qt::RichText);
}

void Application::showVersion() {
    messageBox(nullptr, QMessageBox::Information, ut::utAppTitle(), versionText(), QMessageBox::Ok,
               QMessageBox::NoButton, Qt::RichText);
}

// Passed to the tray window as a hook, which decides when the log is written.
void Application::writeStartupLog() {
    ut::CDebugObject& log = ut::CDebugObject::instance();
    using ut::kDebugChannelLog;
    // The warning is for a build that left its debugging switch on.
    if constexpr (kBuildType[0] == 'T') {
        log.write(kDebugChannelLog, ut::kDebugLevelError,
                  QStringLiteral("VDEBUG_IN_RELEASE is defined in final version."));
    }
    log.write(kDebugChannelLog, ut::kDebugLevelInfo,
              QStringLiteral("file=%1").arg(QCoreApplication::applicationFilePath()));
    log.write(kDebugChannelLog, ut::kDebugLevelInfo, QStringLiteral("version=%1").arg(ut::utModuleVersion()));
    // QFontInfo reports the font actually resolved; its size is rounded, so 10.5 becomes 11.
    const QFontInfo font(QApplication::font());
    log.write(kDebugChannelLog, ut::kDebugLevelInfo,
              QStringLiteral("font=%1,%2").arg(font.family()).arg(std::lround(font.pointSizeF())));
    log.write(kDebugChannelLog, ut::kDebugLevelInfo, "userDir=" + userDataDir());
    log.write(kDebugChannelLog, ut::kDebugLevelInfo, "adminDir=" + adminDir());
    log.write(kDebugChannelLog, ut::kDebugLevelInfo, QStringLiteral("elevated=%1").arg(hasPersistentRights() ? 1 : 0));
}

// Messages come from other starts through the single-instance channel.
void Application::slotMessageReceived(const QString& message) {
    if (message == QLatin1String("isRunning")) {
        ut::CDebugObject::instance().write(ut::kDebugChannelMessage, ut::kDebugLevelInfo,
                                           QStringLiteral("Application is already running."));
        // Deferred with a timer, as in startTray, so the window opens from the event loop.
        if (trayWindow_) QTimer::singleShot(1, trayWindow_.get(), &TrayWnd::slotDoubleClick);
    } else if (message == QLatin1String("quit")) {
        QCoreApplication::quit();
    } else {
        ut::CDebugObject::instance().write(ut::kDebugChannelMessage, ut::kDebugLevelInfo,
                                           QStringLiteral("Message '%1' received.").arg(message));
    }
}

}  // namespace vantrel::vpnclient
