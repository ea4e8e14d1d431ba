/*
 * Reads and changes systemd services through the machine's command runner, calling /bin/systemctl
 * with an argument list. Each public method checks the name with validUnitName first and passes
 * "--" before the unit, built by unitOf. For the commands that touch unit files, a machine root
 * adds --root so that a test root's files are used. Asking about or starting and stopping running
 * units happens only with a live manager.
 */
#include "support/vxservice/systemd_services.h"

#include <vector>

#include "support/session/frame.h"

namespace vantrel::vxservice {

bool validUnitName(const std::string& name) {
    // At most 200 characters, with no leading '-' or '.' and no "..". '/' is not in the allowed
    // set, so "a/b" and "../x" both fail.
    if (name.empty() || name.size() > 200 || name.front() == '-' || name.front() == '.' ||
        name.find("..") != std::string::npos) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == '@' || c == ':')) {
            return false;
        }
    }
    return true;
}

// "cups" gives "cups.service"; "cups.service" stays as it is.
std::string unitOf(const std::string& name) { return name.ends_with(".service") ? name : name + ".service"; }

int SystemdServices::systemctl(const std::vector<std::string>& args, std::string* output) {
    // With no runner, -1 is returned and nothing runs. Every caller passes at least one argument,
    // which args.front() needs.
    if (machine_.runner == nullptr) return -1;
    std::vector<std::string> argv{kSystemctl};
    // Unit files of a test root; the running manager knows nothing of them.
    static const char* const kUnitFileCommands[] = {"is-enabled", "enable", "disable", "mask", "unmask"};
    bool unitFiles = false;
    for (const char* command : kUnitFileCommands) unitFiles |= args.front() == command;
    // is-active, show, start and stop go to the running manager and never get --root.
    if (!machine_.root.empty() && unitFiles) argv.push_back("--root=" + machine_.root);
    argv.insert(argv.end(), args.begin(), args.end());
    return machine_.runner->run(argv, output);
}

uint32_t SystemdServices::query(const std::string& name, int& startType, std::string* displayName) {
    startType = kStartUnknown;
    if (displayName != nullptr) displayName->clear();
    if (!validUnitName(name) || machine_.runner == nullptr) return kNoSuchService;
    std::string state;
    // is-enabled answers non-zero for "disabled" too: the text decides.
    systemctl({"is-enabled", "--", unitOf(name)}, &state);
    // Only the first line of the output is kept, trimmed, so "disabled\n" compares as "disabled".
    state = session::trimmed(state.substr(0, state.find('\n')));
    // Enabled states map to 2, the ones that do not start at boot to 3, and masked ones to 4. Any
    // other text, including none, means the unit is not there.
    if (state == "enabled" || state == "enabled-runtime" || state == "alias") {
        startType = kStartAutomatic;
    } else if (state == "disabled" || state == "static" || state == "indirect" || state == "generated" ||
               state == "linked" || state == "linked-runtime" || state == "transient") {
        startType = kStartOnDemand;
    } else if (state == "masked" || state == "masked-runtime") {
        startType = kStartDisabled;
    } else {
        return kNoSuchService;
    }
    // The description comes only from a live manager, and it is kept only if show exits with 0.
    if (machine_.liveManager && displayName != nullptr) {
        std::string description;
        if (systemctl({"show", "--property=Description", "--value", "--", unitOf(name)}, &description) == 0) {
            *displayName = session::trimmed(description.substr(0, description.find('\n')));
        }
    }
    return 0;
}

void SystemdServices::stopIfRunning(const std::string& name) {
    if (!validUnitName(name) || !machine_.liveManager) return;
    std::string active;
    systemctl({"is-active", "--", unitOf(name)}, &active);
    active = session::trimmed(active);
    // An empty answer, as when systemctl could not run, is treated as not running.
    if (active == "inactive" || active == "failed" || active.empty()) return;
    systemctl({"stop", "--no-block", "--", unitOf(name)}, nullptr);
}

int SystemdServices::setStartType(const std::string& name, int startType) {
    if (!validUnitName(name)) return -1;
    const std::string unit = unitOf(name);
    // Start type 4 only masks the unit and leaves its enabled state alone.
    if (startType == kStartDisabled) return systemctl({"mask", "--", unit}, nullptr);
    // Unmasking comes first, since a masked unit cannot be enabled; its failure is returned before
    // the enable or disable is attempted.
    const int unmasked = systemctl({"unmask", "--", unit}, nullptr);
    if (unmasked != 0) return unmasked;
    // Boot, system and automatic all start at boot under systemd.
    return systemctl({startType == kStartOnDemand ? "disable" : "enable", "--", unit}, nullptr);
}

int SystemdServices::start(const std::string& name, int startType) {
    // The service manager this came from refuses to start a disabled
    // service; systemd would start a merely disabled unit, so never ask.
    if (startType == kStartDisabled || !validUnitName(name) || !machine_.liveManager) return 0;
    return systemctl({"start", "--no-block", "--", unitOf(name)}, nullptr);
}

}  // namespace vantrel::vxservice
