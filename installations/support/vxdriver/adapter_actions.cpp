/*
 * Implements the VPN adapter installer actions over an AdapterDevices backend. A lookup publishes
 * found and class properties. Immediate create and remove actions check component states and
 * schedule "WORD|device|setupPath" command strings. The deferred action validates and runs such a
 * string, and a command-line entry runs the same string and returns a message. Both runners parse
 * with parseAdapterCommand and share CommandRun and runSteps, which drive remove, or create,
 * update, enable and configure, and record which step failed. The exported wrappers at the end
 * bind the Linux backend.
 */
#include "support/vxdriver/adapter_actions.h"

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include "support/session/frame.h"
#include "support/vxdriver/frame.h"
#include "support/vxdriver/reboot.h"

namespace vantrel::vxdriver {

using session::ActionLog;
using session::hex8;
using session::InstallerProperty;
using session::InstallerRecord;
using session::kInstallFailure;
using session::Session;

namespace {

// These are the installer property names read or written here, and the two deferred action names
// that create and remove schedule.
constexpr char kNameProperty[] = "VXDriverVPNDeviceName";
constexpr char kConfigProperty[] = "VXDriverVPNDeviceConfig";
constexpr char kDriverProperty[] = "VXDriverVPNDeviceDriver";
constexpr char kFoundProperty[] = "VXDRIVER_VPNDEVICE_FOUND";
constexpr char kClassProperty[] = "VXDRIVER_VPNDEVICE_CLASS";
constexpr char kRollbackAction[] = "VXDriverVPNAdapterActionRollback";
constexpr char kDeferredAction[] = "VXDriverVPNAdapterActionDeferred";
// The setup class of network adapters.
constexpr char kNetClassGuid[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
// One progress unit. Create and remove announce 8 units. On a failed step the deferred action's
// posts add up to those 8: for example, 2 around the lookup, 2 step posts, then 4 remaining.
constexpr int64_t kUnit = 100000;

// A negative HRESULT is printed as its unsigned 32-bit pattern: -2147024891 becomes 0x80070005.
std::string hexResult(int32_t result) { return "0x" + hex8(static_cast<uint32_t>(result)); }

// A setup file inside the unit folder: no "." or ".." component, no
// symbolic link on the way, a regular file.
bool setupFileInFolder(const std::string& path, const std::string& folder) {
    if (!path.starts_with(folder + "/")) return false;
    std::string_view rest(path);
    rest.remove_prefix(folder.size() + 1);
    std::size_t start = 0;
    // The loop runs while start <= size, so a trailing slash yields a final empty component that
    // is rejected. For example, with folder "/u", the path "/u/a/" fails and so does "/u/a/../b".
    while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find('/', start), rest.size());
        const std::string_view part = rest.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    struct stat st {};
    return lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

// Field 0 is the word, field 1 the device name, and field 2 the setup path, which is kept only for
// CREATE and UPDATE. Any other word keeps the default code, while text still holds the upper-cased
// word for messages. An empty command leaves every member at its default.
ParsedAdapterCommand parseAdapterCommand(const std::string& command) {
    const std::vector<std::string> tokens = session::commandFields(command);
    ParsedAdapterCommand out;
    if (tokens.empty()) return out;
    out.text = session::upperCased(session::trimmed(tokens[0]));
    if (tokens.size() > 1) out.deviceName = session::trimmed(tokens[1]);
    if (out.text == "CREATE" || out.text == "UPDATE") {
        out.code = out.text == "CREATE" ? kAdapterCreate : kAdapterUpdate;
        if (tokens.size() > 2) out.setupPath = session::trimmed(tokens[2]);
    } else if (out.text == "REMOVE") {
        out.code = kAdapterRemove;
    }
    return out;
}

// Only the device name is required. An invalid name yields kInvalidArgError without calling find.
// A negative result is logged as an error code and a positive one as "doesn't exist"; in both
// cases the found and class properties are written empty. After the required-property check the
// function returns 0 either way.
int adapterLookup(Session& s, AdapterDevices& devices) {
    InstallerProperty name(kNameProperty, &s);
    InstallerProperty found(kFoundProperty, &s);
    InstallerProperty deviceClass(kClassProperty, &s);
    ActionLog log = actionLog(s, "VXDriverVPNAdapterLookup");
    log.status({"Looking up VPN device..."});
    if (session::checkRequiredProperties({&name}, log, true) != 0) return kInstallFailure;
    const int32_t result = validAdapterName(name.value()) ? devices.find(name.value()) : session::kInvalidArgError;
    if (result != 0) {
        log.status({"Device was not found", result < 0 ? "error=0x" + hex8(static_cast<uint32_t>(result)) + "."
                                                       : std::string("it doesn't exist.")});
        found.setValue("");
        found.write(&s);
        deviceClass.setValue("");
        deviceClass.write(&s);
        return 0;
    }
    log.status({"Device was found.", ""});
    found.setValue("Yes");
    // Each value is logged only if writing it succeeded.
    if (found.write(&s) == 0) log.value(found.name(), found.value());
    deviceClass.setValue(kNetClassGuid);
    if (deviceClass.write(&s) == 0) log.value(deviceClass.name(), deviceClass.value());
    return 0;
}

namespace {

// Holds the three properties that both create and remove require.
struct AdapterProperties {
    explicit AdapterProperties(Session& s)
        : name(kNameProperty, &s), config(kConfigProperty, &s), driver(kDriverProperty, &s) {}
    InstallerProperty name;
    InstallerProperty config;
    InstallerProperty driver;
};

}  // namespace

// Proceeds if either the config or the driver component is going local. The config component's key
// file supplies the setup path that is embedded in the scheduled command. A missing device gets a
// rollback REMOVE and then a deferred CREATE. An existing device gets UPDATE with no rollback.
int adapterCreate(Session& s, AdapterDevices& devices) {
    AdapterProperties p(s);
    ActionLog log = actionLog(s, "VXDriverVPNAdapterCreate");
    log.status({"Installing device..."});
    if (session::checkRequiredProperties({&p.name, &p.config, &p.driver}, log, false) != 0) return kInstallFailure;
    int configInstalled = 0, configAction = 0, driverInstalled = 0, driverAction = 0;
    if (session::queryComponentState(s, p.config.value(), configInstalled, configAction, log) != 0 ||
        session::queryComponentState(s, p.driver.value(), driverInstalled, driverAction, log) != 0) {
        return kInstallFailure;
    }
    if (configAction != session::kStateLocal && driverAction != session::kStateLocal) {
        log.status({"No action taken", "components will not be installed"});
        return 0;
    }
    std::string setupPath;
    if (session::getComponentKeyFilePath(s, p.config.value(), setupPath, log) != 0) return kInstallFailure;
    log.status({"Looking up device...", "", ""});
    const std::string& device = p.name.value();
    const int32_t result = validAdapterName(device) ? devices.find(device) : session::kInvalidArgError;
    std::string command;
    if (result != 0) {
        log.status({"Device was not found",
                    result < 0 ? "error=" + hexResult(result) + "." : std::string("installation needed.")});
        log.status({"Configuring device installation setup...", ""});
        // The rollback is scheduled before the deferred CREATE. If it cannot be scheduled, nothing
        // else is scheduled and the action fails.
        const uint32_t scheduled = session::scheduleDeferredAction(s, kRollbackAction, "REMOVE|" + device, log, true);
        if (scheduled != 0) {
            log.status({"Failed to configure custom action",
                        std::string("action = ") + kRollbackAction + ", error = " + std::to_string(scheduled)});
            return kInstallFailure;
        }
        command = "CREATE|" + device + "|" + setupPath;
    } else {
        log.status({"Device already exists", "upgrade needed."});
        log.status({"Configuring device upgrade setup...", ""});
        command = "UPDATE|" + device + "|" + setupPath;
    }
    const uint32_t scheduled = session::scheduleDeferredAction(s, kDeferredAction, command, log, true);
    if (scheduled != 0) {
        log.status({"Failed to configure custom action",
                    std::string("action = ") + kDeferredAction + ", error = " + std::to_string(scheduled)});
        return kInstallFailure;
    }
    log.status({"Device installation setup configured.", ""});
    InstallerRecord progress;
    progress.createProgress(100000, s);
    // Announces the 8 units that the deferred action later uses up.
    session::postProgress(progress, 3, 8 * kUnit);
    return 0;
}

// Removal is planned when the driver's action is removed or absent, or when its installed state is
// removed. A missing device ends with 0 and nothing scheduled. The device is not re-created on
// rollback.
int adapterRemove(Session& s, AdapterDevices& devices) {
    AdapterProperties p(s);
    ActionLog log = actionLog(s, "VXDriverVPNAdapterRemove");
    if (session::checkRequiredProperties({&p.name, &p.config, &p.driver}, log, false) != 0) return kInstallFailure;
    int configInstalled = 0, configAction = 0, driverInstalled = 0, driverAction = 0;
    if (session::queryComponentState(s, p.config.value(), configInstalled, configAction, log) != 0 ||
        session::queryComponentState(s, p.driver.value(), driverInstalled, driverAction, log) != 0) {
        return kInstallFailure;
    }
    if (driverAction != session::kStateRemoved && driverAction != session::kStateAbsent &&
        driverInstalled != session::kStateRemoved) {
        log.status({"No action taken.", ""});
        return 0;
    }
    log.status({"Looking up device...", "", ""});
    const std::string& device = p.name.value();
    const int32_t result = validAdapterName(device) ? devices.find(device) : session::kInvalidArgError;
    if (result != 0) {
        log.status({"Device was not found",
                    result < 0 ? "error=" + hexResult(result) + "." : std::string("it doesn't exist.")});
        return 0;
    }
    log.status({"Device was found.", ""});
    std::string unused;
    // A failing key-file query still aborts with a failure here.
    if (session::getComponentKeyFilePath(s, p.config.value(), unused, log) != 0) return kInstallFailure;
    log.status({"Configuring device removal..."});
    const uint32_t scheduled = session::scheduleDeferredAction(s, kDeferredAction, "REMOVE|" + device, log, true);
    if (scheduled != 0) {
        log.status({"Failed to configure custom action",
                    std::string("action = ") + kDeferredAction + ", error = " + std::to_string(scheduled)});
        return kInstallFailure;
    }
    log.status({"Device removal configured", "rollback not available"});
    InstallerRecord progress;
    progress.createProgress(100000, s);
    session::postProgress(progress, 3, 8 * kUnit);
    return 0;
}

namespace {

// One run of a command string; shared by the deferred action and the
// command-line entry. Reports through `fail` (step, HRESULT text, reason)
// and the progress callback.
struct CommandRun {
    CommandRun(AdapterDevices& d, std::function<void(int64_t units)> p) : devices(d), progress(std::move(p)) {}
    AdapterDevices& devices;
    std::function<void(int64_t units)> progress;
    // Outcome.
    std::string step;
    int32_t result = 0;
    int reason = 0;
    bool restart = false;
    int remaining = 6;
};

// Steps after the lookup; false when one failed (step, result and reason
// set).
bool runSteps(CommandRun& run, const ParsedAdapterCommand& cmd) {
    // stepFailed records the step, result and reason even on success, but only a negative result
    // counts as a failure, so positive results let the run continue. Restart flags from each step
    // are OR-ed together.
    bool restart = false;
    const auto stepFailed = [&](const char* step, int32_t result, int reason) {
        run.step = step;
        run.result = result;
        run.reason = reason;
        return result < 0;
    };
    // Removal is a single step. The remaining count drops to 5 before the call, so a failure still
    // settles 5 units.
    if (cmd.code == kAdapterRemove) {
        const int32_t r = run.devices.remove(cmd.deviceName, restart);
        run.restart |= restart;
        run.remaining = 5;
        if (stepFailed("RemoveDevice", r, 0)) return false;
        run.progress(1);
        return true;
    }
    int reason = 0;
    // Only CREATE calls create. UPDATE starts at the update step.
    if (cmd.code == kAdapterCreate) {
        const int32_t created = run.devices.create(cmd.deviceName, reason);
        if (stepFailed("CreateDevice", created, reason)) return false;
    }
    run.progress(1);
    run.remaining = 5;  // as counted for the installer's bar, not the sum of the posts
    const int32_t updated = run.devices.update(cmd.deviceName, cmd.setupPath, restart);
    run.restart |= restart;
    if (stepFailed("UpdateDevice", updated, 0)) return false;
    run.progress(1);
    run.remaining = 4;
    // Resets the reason so that enable cannot report a reason left over from create.
    reason = 0;
    const int32_t enabled = run.devices.enable(cmd.deviceName, restart, reason);
    run.restart |= restart;
    if (stepFailed("EnableDevice", enabled, reason)) return false;
    run.progress(1);
    run.remaining = 3;
    // Create and update pass different configure flags.
    const uint32_t flags = cmd.code == kAdapterCreate ? 0x17 : 0x06;
    if (stepFailed("ConfigDevice", run.devices.configure(cmd.deviceName, flags, kConnectionName), 0)) return false;
    run.progress(1);
    return true;
}

}  // namespace

// Validation runs in this order: data present, known word, device name present, name valid, then
// for CREATE and UPDATE setup path present, inside the system unit folder, and existing. Each of
// these failures settles 8 units. Every failure writes one line to the error record before
// finishing.
int adapterAction(Session& s, AdapterDevices& devices) {
    InstallerProperty data("CustomActionData", &s);
    ActionLog log = actionLog(s, "VXDriverVPNAdapterAction");
    InstallerRecord error;
    error.createError(28201, 5, 0x10, s);
    InstallerRecord progress;
    progress.createProgress(100000, s);
    log.status({"Installing device...", ""});
    session::postProgress(progress, 1, kUnit);
    // Posts the units still owed, logs the outcome, and maps it to 0 or kInstallFailure.
    const auto end = [&](bool ok, int remaining) {
        session::postProgress(progress, 2, remaining * kUnit);
        log.status({ok ? "Device installation setup completed." : "Device installation setup failed.", ""});
        return ok ? 0 : kInstallFailure;
    };
    const auto fail = [&](const std::string& command, const std::string& step, const std::string& code,
                          const std::string& reason, int remaining) {
        error.line({command, step, code, reason});
        return end(false, remaining);
    };
    if (session::checkRequiredProperties({&data}, log, true) != 0) {
        log.status({"Failed to read property with custom action data.", ""});
        return fail("<unknown>", "ValidateParameters", "0x" + hex8(session::kInvalidParameter), "", 8);
    }
    const ParsedAdapterCommand cmd = parseAdapterCommand(data.value());
    if (cmd.code == kAdapterUnknown) {
        return fail(cmd.text, "ValidateArguments", "E_NOTIMPL", "unsupported custom action command", 8);
    }
    log.value("Command", cmd.text);
    if (cmd.deviceName.empty()) return fail(cmd.text, "ValidateArguments", "E_INVALIDARG", "missing device name", 8);
    log.value("Device", cmd.deviceName);
    if (!validAdapterName(cmd.deviceName)) {
        return fail(cmd.text, "ValidateArguments", "E_INVALIDARG", "invalid device name", 8);
    }
    if (cmd.code != kAdapterRemove) {
        log.value("InfPath", cmd.setupPath);
        if (cmd.setupPath.empty()) {
            return fail(cmd.text, "ValidateArguments", "E_INVALIDARG", "missing configuration filename", 8);
        }
        if (!setupFileInFolder(cmd.setupPath, s.machine().systemUnitFolder())) {
            return fail(cmd.text, "ValidateArguments", "E_INVALIDARG", "configuration file outside the unit folder", 8);
        }
        if (!fileExists(cmd.setupPath)) {
            return fail(cmd.text, "ValidateArguments", "0x80070002", "specified path doesn't exist", 8);
        }
    }
    // The two posts around find use 2 of the 8 units, which is why the later failures settle 6.
    session::postProgress(progress, 2, kUnit);
    const int32_t found = devices.find(cmd.deviceName);
    session::postProgress(progress, 2, kUnit);
    // A name held by a device that is not the VPN adapter fails whatever the command is.
    if (found == kNameTaken) {
        return fail(cmd.text, "LookupDevice", "0x" + hex8(static_cast<uint32_t>(found)),
                    "a device of that name is not the VPN adapter", 6);
    }
    // If the device is missing, REMOVE succeeds with no work and UPDATE fails, while CREATE falls
    // through to the steps. If the device is present, only CREATE fails.
    if (found != 0) {
        if (cmd.code == kAdapterRemove) {
            log.status({"Device was not found", "no action taken."});
            return end(true, 6);
        }
        if (cmd.code == kAdapterUpdate) {
            return fail(cmd.text, "LookupDevice", "E_UNEXPECTED", "device can not be updated, it doesn't exists", 6);
        }
    } else if (cmd.code == kAdapterCreate) {
        return fail(cmd.text, "LookupDevice", "E_UNEXPECTED", "device is already registered", 6);
    }
    CommandRun run(devices, [&](int64_t units) { session::postProgress(progress, 2, units * kUnit); });
    if (!runSteps(run, cmd)) {
        // A zero reason becomes "unspecified error". The backend's cause, when non-empty, is
        // appended after a space.
        std::string reason = run.reason != 0 ? reasonText(run.reason) : std::string("unspecified error");
        // The cause stands beside the reason's own text, which stays as it is.
        if (const std::string cause = devices.cause(); !cause.empty()) reason += " " + cause;
        return fail(cmd.text, run.step, "0x" + hex8(static_cast<uint32_t>(run.result)), reason, run.remaining);
    }
    // A reboot is requested only after every step has succeeded.
    if (run.restart) requestScheduleReboot(s);
    return end(true, run.remaining);
}

// Applies the same checks as the deferred action, without progress or error records, and gives its
// result as text. Outside-folder and missing setup files share one message.
bool runAdapterAction(const std::string& commandLine, const session::Machine& machine, AdapterDevices& devices,
                      std::string& text) {
    const ParsedAdapterCommand cmd = parseAdapterCommand(unquotedCommandLine(commandLine));
    const auto failed = [&](const std::string& why) {
        text = "VPN device setup has failed.\r\n" + why;
        return false;
    };
    if (cmd.code == kAdapterUnknown) return failed("Invalid action command (" + cmd.text + ").");
    if (cmd.deviceName.empty() || !validAdapterName(cmd.deviceName)) {
        return failed("Invalid device name (" + cmd.deviceName + ").");
    }
    if (cmd.code != kAdapterRemove) {
        if (cmd.setupPath.empty()) return failed("Missing device setup configuration filename.");
        if (!setupFileInFolder(cmd.setupPath, machine.systemUnitFolder()) || !fileExists(cmd.setupPath)) {
            return failed("Specified path doesn't exist (" + cmd.setupPath + ")");
        }
    }
    const int32_t found = devices.find(cmd.deviceName);
    bool restart = false;
    if (found == kNameTaken) return failed("Device " + cmd.deviceName + " is not the VPN adapter; left alone.");
    if (found != 0) {
        const std::string notFound = "Device " + cmd.deviceName + " was not found, ";
        if (cmd.code == kAdapterRemove) {
            text =
                "VPN device setup has been completed successfuly.\r\nAction: " + cmd.text + "\r\nReboot: Not required";
            return true;
        }
        if (cmd.code == kAdapterUpdate) return failed(notFound + "can't update unregistered device.");
    } else if (cmd.code == kAdapterCreate) {
        return failed("Device " + cmd.deviceName + " is already registered.");
    }
    // The callback does nothing because this path has no progress bar.
    CommandRun run(devices, [](int64_t) {});
    if (!runSteps(run, cmd)) {
        char code[16];
        // Formats the code as eight upper-case hex digits, for example -2147024891 becomes
        // 0x80070005.
        std::snprintf(code, sizeof code, "0x%8.8X", static_cast<uint32_t>(run.result));
        const std::string reason = reasonText(run.reason);
        const std::string cause = devices.cause();
        return failed(
            (run.reason != 0 && !reason.empty()
                 ? "Function '" + run.step + "' has failed with result " + code + ".\nReason: " + reason
                 : "Function '" + run.step + "' has failed with result " + code + " (an unspecified error).") +
            (cause.empty() ? std::string() : "\nCause: " + cause));
    }
    restart = run.restart;
    text = "VPN device setup has been completed successfuly.\r\nAction: " + cmd.text +
           "\r\nReboot: " + (restart ? "Needed" : "Not required");
    return true;
}

// Each exported entry point builds a fresh LinuxAdapterDevices for its one call.
int VXDriverVPNAdapterLookup(Session& s) {
    LinuxAdapterDevices devices;
    return adapterLookup(s, devices);
}
int VXDriverVPNAdapterCreate(Session& s) {
    LinuxAdapterDevices devices;
    return adapterCreate(s, devices);
}
int VXDriverVPNAdapterRemove(Session& s) {
    LinuxAdapterDevices devices;
    return adapterRemove(s, devices);
}
int VXDriverVPNAdapterAction(Session& s) {
    LinuxAdapterDevices devices;
    return adapterAction(s, devices);
}
bool RunVXDriverVPNAdapterAction(const std::string& commandLine, const session::Machine& machine, std::string& text) {
    LinuxAdapterDevices devices;
    return runAdapterAction(commandLine, machine, devices, text);
}
// The machine is not used. A bootAdapter result of 0 counts as success.
bool adapterBootEntry(const std::string& name, const session::Machine& /*machine*/, std::string& text) {
    LinuxAdapterDevices devices;
    return bootAdapter(devices, name, text) == 0;
}

// Strips every leading and trailing double quote, so "\"LOOKUP\"" becomes LOOKUP. Inner quotes
// stay, and a string made only of quotes becomes empty.
std::string unquotedCommandLine(const std::string& commandLine) {
    std::string out = commandLine;
    while (!out.empty() && out.back() == '"') out.pop_back();
    std::size_t start = 0;
    while (start < out.size() && out[start] == '"') ++start;
    return out.substr(start);
}

}  // namespace vantrel::vxdriver
