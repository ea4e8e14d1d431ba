#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/internal/trusted_files.h"
#include "platform/service_host.h"

namespace vantrel::platform {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kUnitMode = 0644;
constexpr const char* kWantsFolder = "multi-user.target.wants";
constexpr const char* kSocketWantsFolder = "sockets.target.wants";

bool oneLine(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

// Specifiers ("%") and variables ("$") are expanded in unit values.
std::string escapeValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '%') {
            out += "%%";
        } else if (c == '$') {
            out += "$$";
        } else {
            out += c;
        }
    }
    return out;
}

// The program path in double quotes, as one argument.
std::string quotedPath(const std::string& path) {
    std::string out = "\"";
    for (const char c : escapeValue(path)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

SystemdUnits::SystemdUnits(std::string folder) : folder_(std::move(folder)) {}

std::string SystemdUnits::unitPath(const std::string& name) const { return folder_ + "/" + name + ".service"; }

std::string SystemdUnits::socketPath(const std::string& name) const { return folder_ + "/" + name + ".socket"; }

std::string SystemdUnits::wantsLinkPath(const std::string& name) const {
    return folder_ + "/" + kWantsFolder + "/" + name + ".service";
}

std::string SystemdUnits::socketLinkPath(const std::string& name) const {
    return folder_ + "/" + kSocketWantsFolder + "/" + name + ".socket";
}

std::string SystemdUnits::execPath(const std::string& path) { return quotedPath(path); }

std::string SystemdUnits::installMark(const std::string& name) {
    return "# Written by \"" + name + " --install\"; \"" + name + " --uninstall\" removes it.";
}

namespace {

std::string joined(const std::vector<std::string>& words, const std::string& prefix = {}) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + prefix + escapeValue(word);
    return out;
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 0777));
    return text;
}

}  // namespace

namespace {

// No start limit: systemd counts an administrator's starts and restarts in
// it as well, and a service that hits it fails its socket unit, which then
// closes the port it holds. RestartSec paces a crash loop instead.
std::string startLimitLines() { return "StartLimitIntervalSec=0\n"; }

std::string restartLines(const ServiceUnit& unit) {
    return "Restart=on-failure\nRestartSec=" + std::to_string(unit.restartDelaySec) + "\n";
}

}  // namespace

std::string SystemdUnits::recoveryText(const ServiceUnit& unit) {
    return "[Unit]\n" + startLimitLines() + "\n[Service]\n" + restartLines(unit);
}

std::string SystemdUnits::unitText(const ServiceUnit& unit) {
    std::vector<std::string> after = unit.after;
    std::string ordering;
    if (!unit.after.empty()) ordering = "Wants=" + joined(unit.after) + "\n";
    if (unit.socket) {
        ordering += "Requires=" + escapeValue(unit.socket->name) + ".socket\n";
        after.push_back(unit.socket->name + ".socket");
    }
    if (!after.empty()) ordering += "After=" + joined(after) + "\n";
    std::string directories;
    if (!unit.directoryName.empty()) {
        const std::string name = escapeValue(unit.directoryName);
        directories = "LogsDirectory=" + name + "\nStateDirectory=" + name + "\nRuntimeDirectory=" + name +
                      "\nRuntimeDirectoryMode=0700\n";
    }
    return "[Unit]\n"
           "Description=" +
           escapeValue(unit.description) + "\n" + ordering + startLimitLines() +
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           quotedPath(unit.programPath) + "\n" +
           // The sockets come from the socket unit without it starting the
           // service (see socketText).
           (unit.socket ? "Sockets=" + escapeValue(unit.socket->name) + ".socket\n" : std::string()) +
           restartLines(unit) + directories + (unit.sandbox ? sandboxText(*unit.sandbox) : std::string()) +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n" +
           (unit.socket ? "Also=" + escapeValue(unit.socket->name) + ".socket\n" : std::string());
}

// The settings that systemd-analyze security looks for, as far as the
// service can have them.
std::string SystemdUnits::sandboxText(const ServiceSandbox& sandbox) {
    std::string text = "NoNewPrivileges=yes\nCapabilityBoundingSet=" + joined(sandbox.capabilities) +
                       "\nRestrictAddressFamilies=" + joined(sandbox.addressFamilies) + "\n";
    if (sandbox.noIpTraffic) text += "IPAddressDeny=any\n";
    text += "DevicePolicy=closed\n";
    for (const std::string& device : sandbox.devices) text += "DeviceAllow=" + escapeValue(device) + " rw\n";
    text += "ProtectSystem=strict\n";
    // "-": a path this machine does not have is left out, not an error.
    if (!sandbox.writablePaths.empty()) text += "ReadWritePaths=" + joined(sandbox.writablePaths, "-") + "\n";
    text += "ProtectHome=yes\nPrivateTmp=yes\n";
    if (sandbox.privateIpc) text += "PrivateIPC=yes\n";
    text += "PrivateMounts=yes\nUMask=" + octal(sandbox.umask) +
            "\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n";
    if (sandbox.processesOnlyProc) text += "ProcSubset=pid\n";
    text +=
        "RestrictNamespaces=yes\n"
        "RestrictRealtime=yes\n"
        "RestrictSUIDSGID=yes\n"
        "LockPersonality=yes\n"
        "MemoryDenyWriteExecute=yes\n"
        "SystemCallArchitectures=native\n"
        "SystemCallFilter=@system-service\n";
    // A second, "~" list takes its calls out of the first.
    if (!sandbox.deniedSystemCalls.empty()) text += "SystemCallFilter=~" + joined(sandbox.deniedSystemCalls) + "\n";
    return text + "SystemCallErrorNumber=EPERM\n";
}

std::string SystemdUnits::keeperName(const std::string& socket) { return socket + "-port"; }

// A stop frees the ports for any local user until the next start binds
// them: only the package's removal (which lifts this) and shutdown stop it.
// It triggers the keeper, never the service: a masked, stopped or failing
// service would otherwise fail the socket unit, which closes its ports.
// The service takes the sockets by name (Sockets=).
std::string SystemdUnits::socketText(const SocketUnit& socket) {
    std::string text = "[Unit]\nDescription=" + escapeValue(socket.description) +
                       "\nRefuseManualStop=yes\nWants=" + escapeValue(keeperName(socket.name)) +
                       ".service\n\n[Socket]\n";
    for (const std::string& address : socket.listenStream) text += "ListenStream=" + escapeValue(address) + "\n";
    for (const std::string& address : socket.listenDatagram) text += "ListenDatagram=" + escapeValue(address) + "\n";
    return text + "Service=" + escapeValue(keeperName(socket.name)) +
           ".service\n\n[Install]\nWantedBy=sockets.target\n";
}

// Started with the socket unit, after it bound the ports and before any
// user's process runs, and again when something reaches the ports while the
// service does not run; it stays active, so that the socket unit then waits,
// holding the ports, until the service is started. `command` (run with the
// sockets, its failure ignored) may set them up further. Its life is bound
// to the socket unit's: it does not start when the socket unit fails to bind
// (another process holds a port) and stops when that stops or fails, since
// systemd refuses to start a socket unit whose service is still active.
std::string SystemdUnits::keeperText(const SocketUnit& socket, const std::string& command) {
    const std::string name = escapeValue(socket.name);
    return "[Unit]\nDescription=" + escapeValue(socket.description) +
           " keeper\nDefaultDependencies=no\nBindsTo=" + name + ".socket\nPartOf=" + name + ".socket\nAfter=" + name +
           ".socket\nBefore=sockets.target shutdown.target\nConflicts=shutdown.target\n\n[Service]\nType=oneshot\n"
           "RemainAfterExit=yes\nExecStart=" +
           (command.empty() ? std::string("/bin/true") : "-" + command) +
           // Root with nothing else: the sockets it is given need no
           // capability and no file; its one new socket is sock_diag's
           // (who else holds the port).
           "\nCapabilityBoundingSet=\nNoNewPrivileges=yes\nRestrictAddressFamilies=AF_UNIX AF_NETLINK\n"
           "SystemCallArchitectures=native\n";
}

namespace {

// One word of a setting's list: no blank, quote, backslash or control
// character that would split it or start another setting.
bool oneWord(const std::string& word) {
    return !word.empty() && std::none_of(word.begin(), word.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '\\' || c == 0x7F;
    });
}

bool allWords(const std::vector<std::string>& list) { return std::all_of(list.begin(), list.end(), oneWord); }

bool validSandbox(const ServiceSandbox& sandbox) {
    const auto absolute = [](const std::vector<std::string>& list) {
        return std::all_of(list.begin(), list.end(), [](const std::string& p) { return p.front() == '/'; });
    };
    return allWords(sandbox.capabilities) && allWords(sandbox.addressFamilies) && allWords(sandbox.devices) &&
           allWords(sandbox.writablePaths) && allWords(sandbox.deniedSystemCalls) && absolute(sandbox.devices) &&
           absolute(sandbox.writablePaths) && sandbox.umask <= 0777;
}

bool validSocket(const SocketUnit& socket) {
    return internal::validComponent(socket.name) && oneWord(socket.name) && oneLine(socket.description) &&
           allWords(socket.listenStream) && allWords(socket.listenDatagram);
}

bool validUnit(const ServiceUnit& unit) {
    return internal::validComponent(unit.name) && !unit.programPath.empty() && unit.programPath.front() == '/' &&
           oneLine(unit.programPath) && oneLine(unit.description) &&
           (unit.directoryName.empty() ||
            (internal::validComponent(unit.directoryName) && oneWord(unit.directoryName))) &&
           (!unit.sandbox || validSandbox(*unit.sandbox)) && allWords(unit.after) &&
           (!unit.socket || validSocket(*unit.socket));
}

// The unit files of `unit` as install writes them: file name and text.
std::vector<std::pair<std::string, std::string>> installedFiles(const ServiceUnit& unit) {
    const std::string mark = SystemdUnits::installMark(unit.name) + "\n";
    std::vector<std::pair<std::string, std::string>> files{
        {unit.name + ".service", mark + SystemdUnits::unitText(unit)}};
    if (unit.socket) {
        files.emplace_back(unit.socket->name + ".socket", mark + SystemdUnits::socketText(*unit.socket));
        files.emplace_back(SystemdUnits::keeperName(unit.socket->name) + ".service",
                           mark + SystemdUnits::keeperText(*unit.socket));
    }
    return files;
}

bool keeperFile(const ServiceUnit& unit, const std::string& file) {
    return unit.socket && file == SystemdUnits::keeperName(unit.socket->name) + ".service";
}

// Whether `file` in `dir` is a regular file that install wrote for the
// service `name`; errno ENOENT when it is missing, EPERM when it is
// another's.
bool writtenByInstall(int dir, const std::string& file, const std::string& name) {
    struct stat st {};
    if (fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const std::string mark = SystemdUnits::installMark(name) + "\n";
    const std::optional<std::string> text =
        S_ISREG(st.st_mode) ? internal::readTrustedFileAt(dir, file, 1 << 16) : std::nullopt;
    if (!text || !text->starts_with(mark)) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Removes link `file` in the wants folder `wantsFolder` when it points at
// `target` (an administrator's or a package's link stays).
void unlinkIfTo(int dir, const char* wantsFolder, const std::string& file, const std::string& target) {
    const utils::UniqueFd wants = internal::openTrustedFolderAt(dir, wantsFolder, false, kFolderMode);
    if (!wants) return;
    char buffer[4096];
    const ssize_t n = readlinkat(wants.get(), file.c_str(), buffer, sizeof buffer);
    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target) unlinkat(wants.get(), file.c_str(), 0);
}

}  // namespace

bool SystemdUnits::update(const ServiceUnit& unit) const {
    if (!validUnit(unit)) {
        errno = EINVAL;
        return false;
    }
    const utils::UniqueFd dir = internal::openTrustedFolder(folder_, false, kFolderMode);
    if (!dir) return false;
    const auto files = installedFiles(unit);
    for (const auto& [file, text] : files) {
        // An older install wrote no keeper: it is added.
        if (!writtenByInstall(dir.get(), file, unit.name) && !(errno == ENOENT && keeperFile(unit, file))) {
            return false;
        }
    }
    for (const auto& [file, text] : files) {
        if (!replaceFileAt(dir.get(), file, text, kUnitMode)) return false;
    }
    return true;
}

bool SystemdUnits::install(const ServiceUnit& unit) const {
    if (!validUnit(unit)) {
        errno = EINVAL;
        return false;
    }
    const utils::UniqueFd dir = internal::openTrustedFolder(folder_, true, kFolderMode);
    if (!dir) return false;
    const auto files = installedFiles(unit);
    for (const auto& [file, text] : files) {
        struct stat st {};
        if (fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return false;
        }
    }
    // What was written, for undoing a failed install: file and link folder.
    std::vector<std::pair<std::string, const char*>> written;
    const auto undo = [&] {
        const int saved = errno;
        for (const auto& [file, wantsFolder] : written) {
            unlinkIfTo(dir.get(), wantsFolder, file, folder_ + "/" + file);
            unlinkat(dir.get(), file.c_str(), 0);
        }
        errno = saved;
        return false;
    };
    for (const auto& [file, text] : files) {
        const char* wantsFolder = file.ends_with(".socket") ? kSocketWantsFolder : kWantsFolder;
        if (!replaceFileAt(dir.get(), file, text, kUnitMode)) return undo();
        written.emplace_back(file, wantsFolder);
        // The keeper is started by the socket unit alone.
        if (keeperFile(unit, file)) continue;
        const utils::UniqueFd wants = internal::openTrustedFolderAt(dir.get(), wantsFolder, true, kFolderMode);
        if (!wants) return undo();
        // A link of that name enables it already (one left behind, or one
        // to a copy elsewhere): it stays.
        struct stat st {};
        if (fstatat(wants.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (symlinkat((folder_ + "/" + file).c_str(), wants.get(), file.c_str()) != 0) return undo();
    }
    return true;
}

std::string SystemdUnits::dropInPath(const std::string& name, const std::string& dropIn) const {
    return folder_ + "/" + name + ".service.d/" + dropIn + ".conf";
}

bool SystemdUnits::writeDropIn(const std::string& name, const std::string& dropIn, const std::string& text) const {
    if (!internal::validComponent(name) || !internal::validComponent(dropIn)) {
        errno = EINVAL;
        return false;
    }
    const utils::UniqueFd dir = internal::openTrustedFolder(folder_, true, kFolderMode);
    if (!dir) return false;
    const utils::UniqueFd sub = internal::openTrustedFolderAt(dir.get(), name + ".service.d", true, kFolderMode);
    if (!sub) return false;
    return replaceFileAt(sub.get(), dropIn + ".conf", text, kUnitMode);
}

bool SystemdUnits::uninstall(const std::string& name, const std::string& socket) const {
    if (!internal::validComponent(name) || (!socket.empty() && !internal::validComponent(socket))) {
        errno = EINVAL;
        return false;
    }
    const utils::UniqueFd dir = internal::openTrustedFolder(folder_, false, kFolderMode);
    if (!dir) return false;
    const std::string file = name + ".service";
    if (!writtenByInstall(dir.get(), file, name)) return false;
    const std::string socketFile = socket.empty() ? std::string() : socket + ".socket";
    const bool ownSocket = !socket.empty() && writtenByInstall(dir.get(), socketFile, name);
    unlinkIfTo(dir.get(), kWantsFolder, file, unitPath(name));
    if (ownSocket) {
        unlinkIfTo(dir.get(), kSocketWantsFolder, socketFile, socketPath(socket));
        unlinkat(dir.get(), socketFile.c_str(), 0);
        const std::string keeper = keeperName(socket) + ".service";
        if (writtenByInstall(dir.get(), keeper, name)) unlinkat(dir.get(), keeper.c_str(), 0);
    }
    return unlinkat(dir.get(), file.c_str(), 0) == 0;
}

}  // namespace vantrel::platform
