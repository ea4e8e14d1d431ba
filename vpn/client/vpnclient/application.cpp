#include "client/vpnclient/application.h"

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

namespace vantrel::vpnclient {

namespace {

constexpr char kProductVersion[] = "6.6.0 build 5729";
constexpr char kBuildType[] = "T";

// The arguments without Qt's own options, from a short-lived QApplication
// over a copy of argv (QApplication takes the options it knows out of the
// vector it is given, and the real application still needs them).
QStringList programArguments(int argc, char** argv) {
    std::vector<char*> copy(argv, argv + argc);
    copy.push_back(nullptr);
    int count = argc;
    QApplication probe(count, copy.data());
    return QCoreApplication::arguments();
}

QString optionLine(const char* option, const QString& description) {
    return QString::fromLatin1("  %1").arg(QLatin1String(option)).leftJustified(35, QLatin1Char(' ')) + description +
           "\n";
}

}  // namespace

CommandLine Application::parseCommandLine(const QStringList& arguments) {
    CommandLine result;
    result.debug = arguments.contains(QStringLiteral("debug"));
    const qsizetype expected = result.debug ? 3 : 2;
    const qsizetype n = arguments.size();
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

Application* Application::create(int& argc, char** argv) {
    setHoldallDefaults();
    const CommandLine commandLine = parseCommandLine(programArguments(argc, argv));
    switch (commandLine.mode) {
        case StartMode::Unknown:
        case StartMode::Help: {
            auto* app = new Application(argc, argv, QString());
            app->exitAtOnce_ = true;
            app->showUsage();
            return app;
        }
        case StartMode::Version: {
            auto* app = new Application(argc, argv, QString());
            app->exitAtOnce_ = true;
            app->showVersion();
            return app;
        }
        case StartMode::Normal:
        case StartMode::Tray: break;
    }
    auto* app = new Application(argc, argv, QString::fromLatin1(kInstanceId));
    app->startTray(commandLine);
    return app;
}

Application::Application(int& argc, char** argv, const QString& id) : QApplication(argc, argv) {
    instance_ = new SingleInstance(id, this);
    translator_ = new QTranslator(this);
    qtTranslator_ = new QTranslator(this);
    DefaultConfig::instance().load();
    ut::UtHoldall::instance().setSettings(QString::fromLatin1(ut::kSettingsOrganisation),
                                          QString::fromLatin1(ut::kSettingsApplication));
    installTranslator(qtTranslator_);
    installTranslator(translator_);
    loadTranslation();
    initGuiResources();
    setWindowIcon(QIcon(QStringLiteral(":/vpn.png")));
    connect(instance_, &SingleInstance::messageReceived, this, &Application::slotMessageReceived);
}

Application::~Application() {
    // The tray window and its windows go while the application still exists.
    delete trayWindow_;
    trayWindow_ = nullptr;
}

Application* Application::instance() { return qobject_cast<Application*>(QCoreApplication::instance()); }

void Application::startTray(const CommandLine& commandLine) {
    mode_ = commandLine.mode;
    debug_ = commandLine.debug;
    // The tray window's constructor reads debug.
    auto* tray = new TrayWnd(debug_);
    tray->loadData();
    trayWindow_ = tray;
    if (mode_ == StartMode::Normal) QTimer::singleShot(1, tray, &TrayWnd::slotDoubleClick);
}

int Application::run() {
    if (instance_->sendMessage(QStringLiteral("isRunning"), 5000)) return 0;
    setQuitOnLastWindowClosed(false);
    if (!instance_->initialize()) {
        ut::CDebugObject::instance().error("The single-instance socket could not be opened.");
    }
    if (debug_ && trayWindow_) trayWindow_->setVisible(true);
    return exec();
}

bool Application::loadTranslation() {
    const bool loaded = vpnclient::loadTranslation(*translator_);
    // tvxgui.<language>.qm: Qt's buttons (OK, Cancel) in the same language.
    const QString language =
        loaded ? QFileInfo(translator_->filePath()).completeBaseName().section('.', -1) : QString();
    if (language.isEmpty() || language == QLatin1String("en") ||
        !qtTranslator_->load(QStringLiteral("qtbase_") + language,
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        (void)qtTranslator_->load(QString());
    }
    return loaded;
}

void Application::setHoldallDefaults() {
    ut::UtHoldall& holdall = ut::UtHoldall::instance();
    holdall.setString(QString::fromLatin1(ut::kUtHoldAppTitle),
                      QCoreApplication::translate("QObject", "Vantrel VPN Client"));
    holdall.setString(QString::fromLatin1(ut::kUtHoldTsVersionLibutils), ut::kTsVersionLibutils);
    holdall.setString(QString::fromLatin1(ut::kUtHoldTsVersionLibplugin), ut::kTsVersionLibplugin);
    holdall.setString(QString::fromLatin1(ut::kUtHoldTsVersionApp), ut::kTsVersionApp);
}

QString Application::usageText() {
    QString text = translate("Application", "Usage: %1 [option]").arg(QStringLiteral("tvxgui"));
    text += "\n\n";
    text += translate("Application", "Options:", "command line");
    text += "\n";
    text += optionLine("/help", translate("Application", "Show this help.", "command line '/help'"));
    text += optionLine("/version",
                       translate("Application", "Show version of Vantrel VPN Client.", "command line '/version'"));
    text += optionLine("/tray", translate("Application", "Show only tray icon.", "command line '/tray'"));
    return "<pre>" + text + "</pre>";
}

QString Application::versionText() {
    const QString version = ut::utVersionString(QString::fromLatin1(kProductVersion), QString::fromLatin1(kBuildType));
    return "<pre>" + translate("Application", "Version: %1").arg(version) + "\n" + "</pre>";
}

void Application::showUsage() {
    messageBox(nullptr, QMessageBox::Information, ut::utAppTitle(), usageText(), QMessageBox::Ok);
}

void Application::showVersion() {
    messageBox(nullptr, QMessageBox::Information, ut::utAppTitle(), versionText(), QMessageBox::Ok);
}

void Application::writeStartupLog() {
    ut::CDebugObject& log = ut::CDebugObject::instance();
    using ut::kDebugChannelLog;
    log.write(kDebugChannelLog, ut::kDebugLevelError, QStringLiteral("VDEBUG_IN_RELEASE is defined in final version."));
    log.write(kDebugChannelLog, ut::kDebugLevelInfo,
              QStringLiteral("file=%1").arg(QCoreApplication::applicationFilePath()));
    log.write(kDebugChannelLog, ut::kDebugLevelInfo, QStringLiteral("version=%1").arg(ut::utModuleVersion()));
    const QFontInfo font(QApplication::font());
    log.write(kDebugChannelLog, ut::kDebugLevelInfo,
              QStringLiteral("font=%1,%2").arg(font.family()).arg(std::lround(font.pointSizeF())));
    log.write(kDebugChannelLog, ut::kDebugLevelInfo, "userDir=" + userDataDir());
    log.write(kDebugChannelLog, ut::kDebugLevelInfo, "adminDir=" + adminDir());
    log.write(kDebugChannelLog, ut::kDebugLevelInfo, QStringLiteral("elevated=%1").arg(hasPersistentRights() ? 1 : 0));
}

void Application::slotMessageReceived(const QString& message) {
    if (message == QLatin1String("isRunning")) {
        ut::CDebugObject::instance().write(ut::kDebugChannelMessage, ut::kDebugLevelInfo,
                                           QStringLiteral("Application is already running."));
        if (trayWindow_) QTimer::singleShot(1, trayWindow_, &TrayWnd::slotDoubleClick);
    } else if (message == QLatin1String("quit")) {
        QCoreApplication::quit();
    } else {
        ut::CDebugObject::instance().write(ut::kDebugChannelMessage, ut::kDebugLevelInfo,
                                           QStringLiteral("Message '%1' received.").arg(message));
    }
}

}  // namespace vantrel::vpnclient
