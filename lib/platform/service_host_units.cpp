#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/internal/trusted_files.h"
#include "platform/service_host.h"

namespace vantrel::platform {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kUnitMode = 0644;
constexpr const char* kWantsFolder = "multi-user.target.wants";
// Restarts are counted within this window; a crash loop thus stops after
// `restarts`, while a crash days later is restarted again.
constexpr int kStartLimitIntervalSec = 300;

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

std::string SystemdUnits::wantsLinkPath(const std::string& name) const {
    return folder_ + "/" + kWantsFolder + "/" + name + ".service";
}

namespace {

std::string joined(const std::vector<std::string>& words, const std::string& prefix = {}) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + prefix + escapeValue(word);
    return out;
}

// The settings of `sandbox` that systemd-analyze security looks for, as far
// as a VPN service can have them.
std::string sandboxText(const ServiceSandbox& sandbox) {
    std::string text =
        "NoNewPrivileges=yes\n"
        "CapabilityBoundingSet=" +
        joined(sandbox.capabilities) +
        "\n"
        "RestrictAddressFamilies=" +
        joined(sandbox.addressFamilies) +
        "\n"
        "DevicePolicy=closed\n";
    for (const std::string& device : sandbox.devices) text += "DeviceAllow=" + escapeValue(device) + " rw\n";
    text += "ProtectSystem=strict\n";
    // "-": a path this machine does not have is left out, not an error.
    if (!sandbox.writablePaths.empty()) text += "ReadWritePaths=" + joined(sandbox.writablePaths, "-") + "\n";
    return text +
           "ProtectHome=yes\n"
           "PrivateTmp=yes\n"
           "PrivateMounts=yes\n"
           "UMask=0027\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "ProtectProc=invisible\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallErrorNumber=EPERM\n";
}

}  // namespace

namespace {

std::string startLimitLines(const ServiceUnit& unit) {
    return "StartLimitIntervalSec=" + std::to_string(kStartLimitIntervalSec) +
           "\nStartLimitBurst=" + std::to_string(unit.restarts + 1) + "\n";
}

std::string restartLines(const ServiceUnit& unit) {
    return "Restart=on-failure\nRestartSec=" + std::to_string(unit.restartDelaySec) + "\n";
}

}  // namespace

std::string SystemdUnits::recoveryText(const ServiceUnit& unit) {
    return "[Unit]\n" + startLimitLines(unit) + "\n[Service]\n" + restartLines(unit);
}

std::string SystemdUnits::unitText(const ServiceUnit& unit) {
    std::string ordering;
    if (!unit.after.empty()) ordering = "Wants=" + joined(unit.after) + "\nAfter=" + joined(unit.after) + "\n";
    std::string directories;
    if (!unit.directoryName.empty()) {
        const std::string name = escapeValue(unit.directoryName);
        directories = "LogsDirectory=" + name + "\nStateDirectory=" + name + "\nRuntimeDirectory=" + name +
                      "\nRuntimeDirectoryMode=0700\n";
    }
    return "[Unit]\n"
           "Description=" +
           escapeValue(unit.description) + "\n" + ordering + startLimitLines(unit) +
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           quotedPath(unit.programPath) + "\n" + restartLines(unit) + directories +
           (unit.sandbox ? sandboxText(*unit.sandbox) : std::string()) +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

namespace {

// One word of a setting's list: no blank, quote, backslash or control
// character that would split it or start another setting.
bool oneWord(const std::string& word) {
    return !word.empty() && std::none_of(word.begin(), word.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '\\' || c == 0x7F;
    });
}

bool validSandbox(const ServiceSandbox& sandbox) {
    const auto words = [](const std::vector<std::string>& list) {
        return std::all_of(list.begin(), list.end(), oneWord);
    };
    const auto absolute = [](const std::vector<std::string>& list) {
        return std::all_of(list.begin(), list.end(), [](const std::string& p) { return p.front() == '/'; });
    };
    return words(sandbox.capabilities) && words(sandbox.addressFamilies) && words(sandbox.devices) &&
           words(sandbox.writablePaths) && absolute(sandbox.devices) && absolute(sandbox.writablePaths);
}

bool validUnit(const ServiceUnit& unit) {
    return internal::validComponent(unit.name) && !unit.programPath.empty() && unit.programPath.front() == '/' &&
           oneLine(unit.programPath) && oneLine(unit.description) &&
           (unit.directoryName.empty() ||
            (internal::validComponent(unit.directoryName) && oneWord(unit.directoryName))) &&
           (!unit.sandbox || validSandbox(*unit.sandbox)) && std::all_of(unit.after.begin(), unit.after.end(), oneWord);
}

}  // namespace

bool SystemdUnits::update(const ServiceUnit& unit) const {
    if (!validUnit(unit)) {
        errno = EINVAL;
        return false;
    }
    const utils::UniqueFd dir = internal::openTrustedFolder(folder_, false, kFolderMode);
    if (!dir) return false;
    const std::string file = unit.name + ".service";
    struct stat st {};
    if (fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return replaceFileAt(dir.get(), file, unitText(unit), kUnitMode);
}

bool SystemdUnits::install(const ServiceUnit& unit) const {
    if (!validUnit(unit)) {
        errno = EINVAL;
        return false;
    }
    const utils::UniqueFd dir = internal::openTrustedFolder(folder_, true, kFolderMode);
    if (!dir) return false;
    const std::string file = unit.name + ".service";
    struct stat st {};
    if (fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (!replaceFileAt(dir.get(), file, unitText(unit), kUnitMode)) return false;
    const utils::UniqueFd wants = internal::openTrustedFolderAt(dir.get(), kWantsFolder, true, kFolderMode);
    if (wants) unlinkat(wants.get(), file.c_str(), 0);  // a link left behind
    if (wants && symlinkat(unitPath(unit.name).c_str(), wants.get(), file.c_str()) == 0) return true;
    const int saved = errno;
    unlinkat(dir.get(), file.c_str(), 0);
    errno = saved;
    return false;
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

bool SystemdUnits::uninstall(const std::string& name) const {
    if (!internal::validComponent(name)) {
        errno = EINVAL;
        return false;
    }
    const utils::UniqueFd dir = internal::openTrustedFolder(folder_, false, kFolderMode);
    if (!dir) return false;
    const std::string file = name + ".service";
    const utils::UniqueFd wants = internal::openTrustedFolderAt(dir.get(), kWantsFolder, false, kFolderMode);
    if (wants) unlinkat(wants.get(), file.c_str(), 0);
    return unlinkat(dir.get(), file.c_str(), 0) == 0;
}

}  // namespace vantrel::platform
