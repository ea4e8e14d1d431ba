// tvxgui: the Vantrel VPN Client's tray program, one per user session.
//
//   tvxgui            tray icon, and the connect window opens
//   tvxgui /tray      tray icon only (the autostart entry's form)
//   tvxgui /help      usage box;  tvxgui /version  version box (printed on
//                     standard output when no display can be opened)
//   tvxgui --help     the usage on standard output; --version the version
//   "debug" as an extra argument shows the debug window.
// Any other argument: named on standard error, the usage box, status 2.
// A second start hands the running instance "isRunning" (it opens its
// connect window) and ends with 0.
#include <memory>

#include "client/vpnclient/application.h"
#include "utils/sockets.h"

int main(int argc, char** argv) {
    using vantrel::vpnclient::Application;
    // A write to a socket whose peer is gone (the service stopped or died)
    // must give EPIPE, never end the program: the window shows the lost
    // connection and the link comes back by itself.
    vantrel::utils::socketsStartup();
    // --help and --version, a wrong argument and the lack of a display are
    // answered on the terminal.
    if (const std::optional<int> code = Application::answerOnTerminal(argc, argv)) return *code;
    const std::unique_ptr<Application> app = Application::create(argc, argv);
    return app->exitAtOnce() ? app->exitAtOnceCode() : app->run();
}
