/*
 * Implements the installer actions for the PXF lower-filter network device, plus a command-line
 * twin of the deferred one. The lookup action publishes whether the device exists. The create and
 * remove actions check the driver component's planned state and schedule the deferred action with
 * pipe-separated data such as CREATE|name|inf. The deferred action parses that data back,
 * validates it, looks the device up and then installs, reinstalls or uninstalls it, posting error
 * records and progress in kStep units; runLowerFilterAction does the same but answers with text.
 */
#include "support/standins/vxdriver/lower_filter.h"

#include <cstdio>
#include <vector>

#include "support/session/frame.h"
#include "support/vxdriver/adapter_devices.h"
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

constexpr char kNameProperty[] = "VXDriverPXFDeviceName";
constexpr char kConfigProperty[] = "VXDriverPXFDeviceConfig";
constexpr char kDriverProperty[] = "VXDriverPXFDeviceDriver";
// One progress step in ticks; the immediate actions announce four of them and the deferred action
// always consumes exactly four.
constexpr int64_t kStep = 100000;
// Values stored in ParsedFilterCommand::code; 0 stays for any other command word.
enum { kLookup = 1, kRemove = 2, kCreate = 3, kUpdate = 4 };

// Prints the 32-bit pattern of the result, so a negative result shows its high bit set, as 8 hex
// digits after 0x.
std::string hexResult(int32_t r) { return "0x" + hex8(static_cast<uint32_t>(r)); }

// Binds the three device properties to the session; create and remove require all three.
struct Properties {
    explicit Properties(Session& s)
        : name(kNameProperty, &s), config(kConfigProperty, &s), driver(kDriverProperty, &s) {}
    InstallerProperty name, config, driver;
};

// The reason text of a failed network operation.
std::string reasonOf(const NetResult& r) {
    // A zero reason gets fixed wording; a reason that reasonText does not know falls back to the
    // result code in hex.
    if (r.reason == 0) return "unspecified error";
    const std::string text = reasonText(r.reason);
    return text.empty() ? hexResult(r.result) : text;
}

// Restores the current folder when the run ends, however it ends.
class FolderGuard {
public:
    explicit FolderGuard(FilterFiles& files) : files_(files), saved_(files.currentFolder()) {}
    ~FolderGuard() {
        // Restores only when some change succeeded, so a run that never moved leaves the current
        // folder alone.
        if (changed_) files_.setCurrentFolder(saved_);
    }
    // setCurrentFolder stands left of the || so it runs every time; once one change succeeded,
    // changed_ stays true even if a later one fails.
    void change(const std::string& folder) { changed_ = files_.setCurrentFolder(folder) || changed_; }

private:
    FilterFiles& files_;
    std::string saved_;
    bool changed_ = false;
};

}  // namespace

ParsedFilterCommand parseLowerCommand(const std::string& command) {
    // The tests show that both | and , separate fields and that empty fields vanish, so CREATE||x
    // puts x in the id slot.
    const std::vector<std::string> tokens = session::commandFields(command);
    ParsedFilterCommand out;
    if (tokens.empty()) return out;
    out.text = session::upperCased(session::trimmed(tokens[0]));
    // The second field becomes the id for any command word, even one that maps to code 0.
    if (tokens.size() > 1) out.id = session::trimmed(tokens[1]);
    if (out.text == "CREATE" || out.text == "UPDATE") {
        out.code = out.text == "CREATE" ? kCreate : kUpdate;
        // Only CREATE and UPDATE carry an INF path; a third field after LOOKUP or REMOVE is
        // ignored.
        if (tokens.size() > 2) out.infPath = session::trimmed(tokens[2]);
    } else if (out.text == "REMOVE") {
        out.code = kRemove;
    } else if (out.text == "LOOKUP") {
        out.code = kLookup;
    }
    return out;
}

int lowerFilterLookup(Session& s, LowerFilterSystem& system) {
    ActionLog log = actionLog(s, "VXDriverPXFLowerLookup");
    log.status({"Looking up device..."});
    InstallerProperty name(kNameProperty, &s);
    if (session::checkRequiredProperties({&name}, log, true) != 0) return kInstallFailure;
    std::string guid = kZeroGuid;
    const NetResult r = lookupNetComponent(system.netCfg, name.value(), guid);
    InstallerProperty found("VXDRIVER_PXFDEVICE_FOUND"), deviceClass("VXDRIVER_PXFDEVICE_CLASS");
    // Result 0 means found and 1 means absent; any other value is logged in hex as an error, but
    // the action returns 0 either way.
    if (r.result == 0) {
        log.status({"Device was found.", ""});
        found.setValue("Yes");
        if (found.write(&s) == 0) log.value(found.name(), found.value());
        deviceClass.setValue(guid);
        if (deviceClass.write(&s) == 0) log.value(deviceClass.name(), deviceClass.value());
    } else {
        log.status({"Device was not found",
                    r.result == 1 ? std::string("it doesn't exist.") : "error=" + hexResult(r.result) + "."});
        // Both properties are written with no value set; the test finds no
        // VXDRIVER_PXFDEVICE_FOUND after such a lookup.
        found.write(&s);
        deviceClass.write(&s);
    }
    return 0;
}

int lowerFilterCreate(Session& s, LowerFilterSystem& system) {
    ActionLog log = actionLog(s, "VXDriverPXFLowerInstall");
    log.status({"Installing device..."});
    Properties p(s);
    if (session::checkRequiredProperties({&p.name, &p.config, &p.driver}, log, false) != 0) return kInstallFailure;
    int installed = 0, action = 0;
    if (session::queryComponentState(s, p.driver.value(), installed, action, log) != 0) return kInstallFailure;
    // The device is scheduled only when the driver component is going to the local state; any
    // other plan succeeds without doing anything.
    if (action != session::kStateLocal) {
        log.status({"No action taken", "components will not be installed"});
        return 0;
    }
    std::string infPath;
    if (session::getComponentKeyFilePath(s, p.config.value(), infPath, log) != 0) return kInstallFailure;
    log.status({"Looking up device...", "", ""});
    std::string guid = kZeroGuid;
    const NetResult r = lookupNetComponent(system.netCfg, p.name.value(), guid);
    const auto schedule = [&](const char* action, const std::string& data) {
        const uint32_t result = session::scheduleDeferredAction(s, action, data, log, true);
        if (result != 0) {
            log.status({"Failed to configure custom action",
                        std::string("action = ") + action + ", error = " + std::to_string(result)});
        }
        return result == 0;
    };
    if (r.result != 0) {
        log.status({"Device was not found",
                    r.result == 1 ? std::string("installation needed.") : "error=" + hexResult(r.result) + "."});
        log.status({"Configuring device installation setup...", ""});
        // The rollback REMOVE is scheduled ahead of the CREATE. The || stops after a failed
        // rollback, so a create is never scheduled without its undo.
        if (!schedule("VXDriverPXFLowerActionRollback", "REMOVE|" + p.name.value()) ||
            !schedule("VXDriverPXFLowerActionDeferred", "CREATE|" + p.name.value() + "|" + infPath)) {
            return kInstallFailure;
        }
    } else {
        log.status({"Device already exists", "upgrade needed."});
        log.status({"Configuring device upgrade setup...", ""});
        if (!schedule("VXDriverPXFLowerActionDeferred", "UPDATE|" + p.name.value() + "|" + infPath)) {
            return kInstallFailure;
        }
    }
    log.status({"Device setup configuration completed.", ""});
    InstallerRecord progress;
    progress.createProgress(100000, s);
    // Announces 4 * kStep = 400000 ticks, the budget the deferred action later uses up whatever
    // its outcome.
    session::postProgress(progress, 3, 4 * kStep);
    return 0;
}

int lowerFilterRemove(Session& s, LowerFilterSystem& system) {
    ActionLog log = actionLog(s, "VXDriverPXFLowerUninstall");
    Properties p(s);
    if (session::checkRequiredProperties({&p.name, &p.config, &p.driver}, log, false) != 0) return kInstallFailure;
    int installed = 0, action = 0;
    if (session::queryComponentState(s, p.driver.value(), installed, action, log) != 0) return kInstallFailure;
    // Removal goes ahead when the driver is planned for removal or absence, or when its installed
    // state equals kStateRemoved; otherwise nothing is scheduled.
    if (action != session::kStateRemoved && action != session::kStateAbsent && installed != session::kStateRemoved) {
        log.status({"No action taken.", ""});
        return 0;
    }
    log.status({"Looking up device...", "", ""});
    std::string guid = kZeroGuid;
    const NetResult r = lookupNetComponent(system.netCfg, p.name.value(), guid);
    // Nothing to remove is not a failure: an absent or unreadable device returns 0.
    if (r.result != 0) {
        log.status({"Device was not found",
                    r.result == 1 ? std::string("it doesn't exist.") : "error=" + hexResult(r.result) + "."});
        return 0;
    }
    log.status({"Device was found.", ""});
    std::string unused;
    if (session::getComponentKeyFilePath(s, p.config.value(), unused, log) != 0) return kInstallFailure;
    log.status({"Configuring device removal..."});
    const uint32_t result =
        session::scheduleDeferredAction(s, "VXDriverPXFLowerActionDeferred", "REMOVE|" + p.name.value(), log, true);
    if (result != 0) {
        log.status({"Failed to configure custom action",
                    "action = VXDriverPXFLowerActionDeferred, error = " + std::to_string(result)});
        return kInstallFailure;
    }
    log.status({"Device removal configured", "rollback not available"});
    InstallerRecord progress;
    progress.createProgress(100000, s);
    session::postProgress(progress, 3, 4 * kStep);
    return 0;
}

int lowerFilterAction(Session& s, LowerFilterSystem& system) {
    ActionLog log = actionLog(s, "VXDriverPXFLowerAction");
    InstallerRecord error;
    // Fields 2 and 3 of this record name the command and stage, and fields 4 and 5 hold a code and
    // reason. The stage is rewritten before each phase, so a refusal names the phase it came from.
    error.createError(28202, 5, 0x10, s);
    InstallerRecord progress;
    progress.createProgress(100000, s);
    log.status({"Installing device...", ""});
    session::postProgress(progress, 1, kStep);
    // Steps still owed at the end. Together with the kStep posts already made, it always adds up
    // to four steps; for example, a refusal after the lookup has posted two steps, and end posts
    // the remaining two.
    int remaining = 4;
    // Declared before any return, so its destructor restores the folder on every exit path.
    FolderGuard folder(system.files);
    const auto end = [&](bool ok) {
        session::postProgress(progress, 2, remaining * kStep);
        log.status({ok ? "Device installation setup completed." : "Device installation setup failed.", ""});
        return ok ? 0 : kInstallFailure;
    };
    const auto refuse = [&](const std::string& code, const std::string& reason) {
        error.position(4).append(code).append(reason);
        error.post();
        return end(false);
    };
    InstallerProperty data("CustomActionData", &s);
    // Without action data there is no command to name, so fields 2 and 3 get placeholders before
    // the refusal.
    if (session::checkRequiredProperties({&data}, log, true) != 0) {
        log.status({"Failed to read property with custom action data.", ""});
        error.position(2).append("<unknown>").append("ValidateParameters");
        return refuse("0x" + hex8(session::kInvalidParameter), "");
    }
    const ParsedFilterCommand cmd = parseLowerCommand(data.value());
    error.position(2).append(cmd.text).append("ValidateArguments");
    if (cmd.code == 0) return refuse("E_NOTIMPL", "unsupported action requested");
    log.valueRecord.line({"Command", cmd.text, ""});
    if (cmd.id.empty()) return refuse("E_INVALIDARG", "missing device name");
    log.valueRecord.line({"Device", cmd.id, ""});
    std::string guid = kZeroGuid;
    if (cmd.code == kCreate || cmd.code == kUpdate) {
        if (cmd.infPath.empty()) return refuse("E_INVALIDARG", "missing configuration filename");
        if (!system.files.exists(cmd.infPath)) return refuse("0x80070002", "specified path doesn't exist");
        log.valueRecord.line({"InfPath", cmd.infPath, ""});
        // The INF's folder keeps its trailing backslash: D:\pkg\lower.inf gives D:\pkg followed by
        // a backslash. A path with no backslash passes an empty folder.
        const std::size_t slash = cmd.infPath.rfind('\\');
        folder.change(slash == std::string::npos ? std::string() : cmd.infPath.substr(0, slash + 1));
        // The INF's class GUID becomes the starting guid. When the class cannot be read, kZeroGuid
        // stays and the install call decides what to do with it. The class name is logged cut to
        // 31 characters.
        if (const auto cls = system.files.infClass(cmd.infPath)) {
            guid = cls->first;
            log.valueRecord.line({"ClassName", cls->second.substr(0, 31), ""});
        } else {
            log.status({"Failed to get device class from INF file.", ""});
        }
    }
    session::postProgress(progress, 2, kStep);
    error.position(2).append(cmd.text).append("LookupDevice");
    // The lookup works on a copy, so a failed lookup cannot overwrite the INF's class; the found
    // value is adopted only when the device is present.
    std::string found = guid;
    const NetResult lookup = lookupNetComponent(system.netCfg, cmd.id, found);
    const bool present = lookup.result == 0;
    if (present) guid = found;
    session::postProgress(progress, 2, kStep);
    remaining = 2;
    NetResult r;
    const char* operation = nullptr;
    switch (cmd.code) {
        case kCreate:
            if (present) return refuse("E_UNEXPECTED", "device is already registered");
            operation = "PXFCreateDevice";
            r = installNetComponent(system.netCfg, system.oem, cmd.id, cmd.infPath, guid);
            break;
        case kUpdate:
            if (!present) return refuse("E_UNEXPECTED", "device can not be updated, it doesn't exists");
            operation = "PXFUpdateDevice";
            r = reinstallNetComponent(system.netCfg, system.oem, cmd.id, cmd.infPath, guid);
            break;
        case kRemove:
            if (!present) {
                log.status({"Device was not found", "no action taken."});
                return end(true);
            }
            operation = "PXFRemoveDevice";
            r = uninstallNetComponent(system.netCfg, system.oem, cmd.id, guid);
            break;
        // LOOKUP has no deferred operation: it ends here as a failure without an error record.
        default: log.status({"Oops! This point should never be reached!!!", ""}); return end(false);
    }
    session::postProgress(progress, 2, kStep);
    remaining = 1;
    // Only negative results fail; zero or positive counts as done and may still request a reboot.
    if (r.result < 0) {
        // Rewrites fields 2 onward: command, operation, result in hex and the reason text.
        error.position(2).append(cmd.text).append(operation).append(hexResult(r.result)).append(reasonOf(r));
        error.post();
        return end(false);
    }
    if (r.restart) requestScheduleReboot(s);
    return end(true);
}

bool runLowerFilterAction(const std::string& commandLine, LowerFilterSystem& system, std::string& text) {
    const ParsedFilterCommand cmd = parseLowerCommand(unquotedCommandLine(commandLine));
    const auto failed = [&](const std::string& why) {
        text = "PXF device setup has failed.\r\n" + why;
        return false;
    };
    if (cmd.code == 0) return failed("Invalid action command (" + cmd.text + ").");
    if (cmd.id.empty()) return failed("Invalid device name (" + cmd.id + ").");
    std::string guid = kZeroGuid;
    if (cmd.code == kCreate || cmd.code == kUpdate) {
        if (cmd.infPath.empty()) return failed("Missing path to configuration file.");
        if (!system.files.exists(cmd.infPath)) return failed("Specified path doesn't exist (" + cmd.infPath + ")");
        if (const auto cls = system.files.infClass(cmd.infPath)) guid = cls->first;
    }
    std::string found = guid;
    const bool present = lookupNetComponent(system.netCfg, cmd.id, found).result == 0;
    if (present) guid = found;
    NetResult r;
    const char* operation = nullptr;
    switch (cmd.code) {
        // Unlike the deferred action, LOOKUP is answered here, with the class that was found.
        case kLookup:
            text = present ? "Device '" + cmd.id + "' was found.\nClass: " + guid + "."
                           : "Device '" + cmd.id + "' was not found.";
            return true;
        case kCreate:
            if (present) return failed("Device '" + cmd.id + "' is already installed.\nClass: " + guid + ".");
            operation = "PXFDeviceCreate";
            r = installNetComponent(system.netCfg, system.oem, cmd.id, cmd.infPath, guid);
            break;
        case kUpdate:
            if (!present) return failed("Device '" + cmd.id + "' was not found, can't update non-existing device.");
            operation = "PXFDeviceUpdate";
            r = reinstallNetComponent(system.netCfg, system.oem, cmd.id, cmd.infPath, guid);
            break;
        // A REMOVE of an absent device leaves r as constructed, which the tests show as success
        // with no reboot.
        default:  // REMOVE
            if (present) {
                operation = "PXFDeviceRemove";
                r = uninstallNetComponent(system.netCfg, system.oem, cmd.id, guid);
            }
            break;
    }
    if (r.result < 0) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%8.8X", static_cast<uint32_t>(r.result));
        return failed(r.reason != 0 ? std::string("Function '") + operation + "' has failed with result " + code +
                                          ".\r\nReason: " + reasonOf(r)
                                    : std::string("Function '") + operation + "' has failed with result " + code +
                                          " (an unspecified error).");
    }
    text = "PXF device setup has been completed successfuly.\r\nAction: " + cmd.text +
           "\r\nReboot: " + (r.restart ? "Needed" : "Not required");
    return true;
}

}  // namespace vantrel::vxdriver
