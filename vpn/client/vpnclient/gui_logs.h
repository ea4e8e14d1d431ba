#pragma once

#include <string>

namespace vantrel::log {
class LogMan;
}

// The tray program's own logs "debug" and "error" (separate from the debug
// window's list): $XDG_STATE_HOME/Vantrel/logs, by default
// ~/.local/state/Vantrel/logs. The folder is 0700 and the files 0600: the
// logs name servers and users. Passwords are never written to them.
namespace vantrel::vpnclient {

// The folder with a trailing "/"; empty when the user has no home.
std::string guiLogFolder();

// Makes the folder (and missing parents) 0700, creates the log files 0600
// and opens both logs in `manager`. False when the folder cannot be made or
// a log not opened.
bool openGuiLogs(log::LogMan& manager);

}  // namespace vantrel::vpnclient
