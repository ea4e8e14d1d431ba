#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QTranslator;

// The tray program's start: the command line becomes a start mode, the
// application loads the older defaults, its settings and translation,
// builds the hidden tray window and makes sure one instance runs per user.
namespace vantrel::vpnclient {

class TrayWnd;
class SingleInstance;

enum class StartMode {
    Unknown = 0,  // anything not below: usage box
    Normal = 1,   // no option: tray icon, and the connect window opens
    Help = 2,     // "/help": usage box
    Version = 3,  // "/version": version box
    Tray = 4,     // "/tray": tray icon only
};

struct CommandLine {
    StartMode mode = StartMode::Unknown;
    bool debug = false;  // "debug" anywhere: the debug window is shown
    // "--help" (Help) and "--version" (Version): the text goes to standard
    // output, display or not.
    bool terminal = false;
};

class Application : public QApplication {
    Q_OBJECT
public:
    // The single-instance id of the modes Normal and Tray.
    static constexpr char kInstanceId[] = "tvxgui";

    // `arguments` as QCoreApplication::arguments gives them (program first).
    static CommandLine parseCommandLine(const QStringList& arguments);
    // The arguments without Qt's own options, read without a QApplication
    // (which needs a display): program first.
    static QStringList argumentsOf(int argc, char** argv);
    // Whether a QApplication can be made over these arguments: tried in a
    // child process, since Qt ends a process that cannot open its display.
    static bool displayUsable(int argc, char** argv);

    // What is answered on the terminal, with the exit code; called by main
    // before create. "--help" and "--version" (and "/help" and "/version"
    // when no display can be opened) print their text on standard output in
    // the user's language: 0, or 1 when it cannot be written. An argument it
    // does not take is named on standard error with the usage: 2 without a
    // display; with one, nothing, and the usage box follows (exit code 2).
    // The tray modes without a display: 1 with the reason, before Qt would
    // abort. Nothing when the application is to start.
    static std::optional<int> answerOnTerminal(int& argc, char** argv);

    // Builds the application for the command line's mode. For Unknown, Help
    // and Version the box has been shown when it returns (exitAtOnce set).
    static std::unique_ptr<Application> create(int& argc, char** argv);

    // The base with `id` ("" never finds nor becomes a running instance);
    // the translator installed, the older defaults and the settings of
    // "Vantrel"/"tvxgui" loaded, the translation loaded.
    Application(int& argc, char** argv, const QString& id);
    ~Application() override;

    // The running instance got "isRunning": 0 at once. Otherwise this
    // becomes the running instance and runs the event loop.
    int run();

    // The language of "/preferredLanguage" (or the older default) into the
    // translator, and Qt's own texts of that language when the system has
    // them; false leaves the English texts.
    bool loadTranslation();

    // The texts that live in memory only: title and translation stamps.
    static void setHoldallDefaults();
    // The texts of the usage and version boxes; the boxes show them as
    // rich text in a fixed-width layout (usageText, versionText).
    static QString usagePlainText();
    static QString versionPlainText();
    static QString usageText();
    static QString versionText();
    // The start-up lines of the GUI debug log.
    static void writeStartupLog();

    StartMode mode() const { return mode_; }
    bool debug() const { return debug_; }
    bool exitAtOnce() const { return exitAtOnce_; }
    // The exit code when exitAtOnce: 2 after the usage box of an argument it
    // does not take, else 0.
    int exitAtOnceCode() const { return exitAtOnceCode_; }
    TrayWnd* trayWindow() const { return trayWindow_.get(); }
    SingleInstance& singleInstance() { return *instance_; }

    // For the Normal and Tray modes: mode and debug, then the tray window
    // (built and its loadData run). Called by create.
    void startTray(const CommandLine& commandLine);

    static Application* instance();

    // The usage and version boxes, without a parent.
    static void showUsage();
    static void showVersion();

public slots:
    void slotMessageReceived(const QString& message);

private:
    // A window without parent: owned here, gone before the application.
    std::unique_ptr<TrayWnd> trayWindow_;
    StartMode mode_ = StartMode::Unknown;
    bool debug_ = false;
    bool exitAtOnce_ = false;
    int exitAtOnceCode_ = 0;
    QTranslator* translator_ = nullptr;
    QTranslator* qtTranslator_ = nullptr;  // Qt's own texts (standard buttons) in the same language
    SingleInstance* instance_ = nullptr;
};

}  // namespace vantrel::vpnclient
