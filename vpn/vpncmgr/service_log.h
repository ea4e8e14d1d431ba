#pragma once

#include <cstdarg>
#include <string>

namespace vantrel::log {
class LogMan;
}

// A program's two logs (the service's, the tray program's): "debug" with
// numbered categories for the running story of every component, "error" for
// failures.
namespace vantrel::vpncmgr {

// Categories of the debug log.
enum LogCategory : unsigned {
    kLogWarning = 1,
    kLogInfo = 2,
    kLogVpnRpc = 3,
    kLogVpnMgr = 4,
    kLogEngine = 5,
    kLogLibVpn = 6,
    kLogVpnClient = 7,
    kLogVpnCipher = 8,
    kLogVpnSsl = 9,
    kLogVpnMain = 10,
    kLogVpnSys = 11,
    kLogVpnCore = 12,
};

// Longest format logError builds from its source word and format.
inline constexpr std::size_t kMaxErrorFormat = 511;

// Sets `manager`'s log folder (`folder` ends with "/"), creates both logs
// (files 0640, folders made as needed), registers and switches on the
// categories and starts the manager. False when a log cannot be created:
// the manager's error text then names it. Call before other threads log.
bool openLogs(const std::string& folder, log::LogMan& manager);

// Deletes both logs and shuts `manager` down; after all other threads.
void closeLogs(log::LogMan& manager);

// Nothing is written while the log is not open. Outside text belongs in an
// argument, never in the format.
[[gnu::format(printf, 2, 3)]] void logDebug(unsigned category, const char* format, ...);
[[gnu::format(printf, 2, 0)]] void vlogDebug(unsigned category, const char* format, va_list args);

// One line "<source>: <message>" in the error log. The format built from
// source, ": " and `format` is cut to kMaxErrorFormat characters.
[[gnu::format(printf, 2, 3)]] void logError(const char* source, const char* format, ...);
[[gnu::format(printf, 2, 0)]] void vlogError(const char* source, const char* format, va_list args);

}  // namespace vantrel::vpncmgr
