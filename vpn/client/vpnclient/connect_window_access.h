#pragma once

#include <QWidget>

#include <functional>
#include <memory>

// What the tray window needs of its connect window, so that the tray can be
// built and tested with any connect window (the program's, or a test's).
namespace vantrel::vpnclient {

class ConnectWindowAccess {
public:
    virtual ~ConnectWindowAccess() = default;
    // The window itself (shown, activated, parent of the start-up boxes).
    virtual QWidget* widget() = 0;
    // Fills the window before it is shown.
    virtual void loadData() = 0;
    // The Disconnect button's work.
    virtual void slotDisconnect() = 0;
    // Sets its texts again after a change of language and refreshes its
    // status display without notifications.
    virtual void retranslate() = 0;
};

// Builds the tray window's connect window (owned by the tray window).
using ConnectWindowFactory = std::function<std::unique_ptr<ConnectWindowAccess>()>;

// Replaces how tray windows built from now on make their connect window;
// an empty factory restores the program's. Returns the previous one.
ConnectWindowFactory setConnectWindowFactory(ConnectWindowFactory factory);
std::unique_ptr<ConnectWindowAccess> makeConnectWindow();

}  // namespace vantrel::vpnclient
