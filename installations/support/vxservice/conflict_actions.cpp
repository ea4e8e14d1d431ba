/*
 * Handles services that conflict with the product through installer properties named per service.
 * Detect queries each listed unit through SystemdServices and stores its name, display name,
 * present start type, registry-saved start type and wanted start type. Backup writes the start
 * type to keep into the file registry. Disable and Restore plan the changes as rollback and
 * deferred action data in "name;type;" pairs. Action applies that data, read from
 * CustomActionData. The later steps read the properties Detect writes, so they depend on it having
 * run or on the properties being set another way.
 */
#include "support/vxservice/conflict_actions.h"

#include <string_view>

#include "platform/registry.h"
#include "support/session/frame.h"
#include "support/vxservice/frame.h"
#include "support/vxservice/systemd_services.h"

namespace vantrel::vxservice {

using session::InstallerProperty;
using session::InstallerRecord;
using session::kInstallFailure;
using session::Session;

// Posts one line with the action, property and value in positions 1 to 3. In the tests it reads
// "VXService::<action> : Invalid value of <name> (= <value>)", and with an empty value the "(=
// ...)" part is absent.
void invalidValueLine(InstallerRecord& record, const std::string& action, const std::string& name,
                      const std::string& value) {
    record.setTemplate(kInvalidValueTemplate);
    record.position(1).append(action).append(name).append(value);
    record.post();
}

namespace {

constexpr char kServicesProperty[] = "VXServiceConflictServices";
constexpr char kRegistryProperty[] = "VXServiceConflictRegistry";
constexpr char kComponentProperty[] = "VXServiceConflictComponent";
constexpr char kDetectedProperty[] = "VXServiceConflictDetected";

// Unit names may hold '-', '.', '@' and ':', which property names cannot.
std::string serviceProperty(const std::string& service, const char* suffix) {
    // For example, "avahi-daemon" with suffix "START_DLG" gives "VXSVC_AVAHI_DAEMON_START_DLG".
    std::string name = session::upperCased(service);
    for (char& c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
    }
    return "VXSVC_" + name + "_" + suffix;
}

// The saved start type, -1 when absent or not a start type.
int savedStartType(platform::Registry& registry, const std::string& key, const std::string& service) {
    // With no key configured, nothing is read and the type is unknown.
    if (key.empty()) return kStartUnknown;
    const std::optional<std::string> text = registry.readString(key, service, 16);
    int64_t value = 0;
    // Only a value that parses within 0 to 4 is accepted; "7" or "abc" gives kStartUnknown.
    if (!text || !session::parseBoundedInteger(*text, 0, 4, value)) return kStartUnknown;
    return static_cast<int>(value);
}

// Reads the pairs of `list`, calling `each` for each; false when the
// list cannot be read or names a service that is not a unit name.
template <typename Each>
bool forEachPair(const std::string& list, std::string& bad, Each each) {
    // Pairs are consumed from the front of rest. When a later pair is bad, `each` has already run
    // for the earlier ones. An empty list returns true without any call.
    std::string_view rest(list);
    while (!rest.empty()) {
        std::string name, second;
        // A pair that cannot be read leaves bad empty, so the error line shows no value.
        if (!session::readPair(rest, name, second)) return false;
        if (!validUnitName(name)) {
            bad = name;
            return false;
        }
        each(name, second);
    }
    return true;
}

// The record text of a property: its value, or "" when it has none.
std::string shown(const InstallerProperty& p) { return p.logText(); }

}  // namespace

int VXServiceConflictDetect(Session& s) {
    InstallerProperty services(kServicesProperty, &s);
    InstallerProperty registryKey(kRegistryProperty, &s);
    InstallerProperty detected(kDetectedProperty, &s);
    InstallerRecord record;
    record.createLog("VXService::DetectService [1]: StartType = [2], DisplayName = [3], Registry = [4]{, [5]}", s, 5);
    platform::FileRegistry registry(s.machine().registryRoot());
    SystemdServices manager(s.machine());
    // These five objects are reused across the loop: each service renames them, sets them, and
    // writes them at the end of its turn.
    InstallerProperty name("NAME"), display("DISPLAY"), startSys("START_SYS"), startReg("START_REG"),
        startDlg("START_DLG");
    std::string bad;
    const bool ok = forEachPair(services.value(), bad, [&](const std::string& service, const std::string& listed) {
        name.setName(serviceProperty(service, "NAME"));
        name.setValue(service);
        display.setName(serviceProperty(service, "DISPLAY"));
        // The listed name falls back to the unit name. A non-empty description from the service
        // manager replaces both.
        display.setValue(listed.empty() ? service : listed);
        startDlg.setName(serviceProperty(service, "START_DLG"));
        // Reloading keeps a wanted type that is already set, such as one the user chose.
        startDlg.reload(&s);
        startReg.setName(serviceProperty(service, "START_REG"));
        startReg.setInteger(savedStartType(registry, registryKey.value(), service));
        startSys.setName(serviceProperty(service, "START_SYS"));
        int startType = kStartUnknown;
        std::string displayName;
        // A result of 0 means the unit was found. Any other value is logged in the StartType
        // column, with "N/A" as the display name.
        const uint32_t queried = manager.query(service, startType, &displayName);
        record.position(1).append(service);
        if (queried == 0) {
            startSys.setInteger(startType);
            if (!displayName.empty()) display.setValue(displayName);
            // Only a found unit that is not disabled marks a conflict and gets "disabled" as its
            // default wanted type. Otherwise the detected property keeps whatever value it already
            // had.
            if (startType != kStartDisabled) {
                detected.setValue("Yes");
                if (!startDlg.isSet()) startDlg.setInteger(kStartDisabled);
            }
            record.append(std::to_string(startType)).append(displayName).append(shown(startReg));
        } else {
            startSys.setInteger(kStartUnknown);
            record.append(std::to_string(queried)).append("N/A").append(shown(startReg));
        }
        record.post();
        // In the tests, an unset START_DLG leaves no property behind, as for a unit that is
        // missing.
        for (InstallerProperty* p : {&name, &display, &startReg, &startSys, &startDlg}) p->write(&s);
    });
    // The properties of the pairs before the bad one are already written, but the detected flag is
    // not.
    if (!ok) {
        InstallerRecord status;
        status.createLog(kStatusTemplate, s);
        invalidValueLine(status, "VXServiceConflictDetect", kServicesProperty, bad);
        return kInstallFailure;
    }
    detected.write(&s);
    return 0;
}

int VXServiceConflictBackup(Session& s) {
    InstallerProperty services(kServicesProperty, &s);
    InstallerProperty registryKey(kRegistryProperty, &s);
    InstallerProperty component(kComponentProperty, &s);
    InstallerRecord record;
    record.createLog("VXService::Save2Registry [1]: StartType = [2], RegistryVal = [3], Result = [4]{, [5]}", s, 5);
    platform::FileRegistry registry(s.machine().registryRoot());
    // With no registry key, a status line is logged and the action returns 0, so the installation
    // goes on without saving.
    if (registryKey.value().empty()) {
        record.setTemplate(kStatusTemplate);
        record.position(1)
            .append("VXServiceConflictBackup")
            .append("Failed to open database view")
            .append("87")
            .append("system service configuration will not be saved");
        record.post();
        return 0;
    }
    InstallerProperty startSys("START_SYS"), startReg("START_REG");
    std::string bad;
    const bool ok = forEachPair(services.value(), bad, [&](const std::string& service, const std::string&) {
        startSys.setName(serviceProperty(service, "START_SYS"));
        startSys.reload(&s);
        startReg.setName(serviceProperty(service, "START_REG"));
        startReg.reload(&s);
        // A start type saved by an earlier installation wins, unless it is
        // "disabled" (that installation's own doing) or unknown.
        const bool regUsable =
            startReg.kind() == session::PropertyKind::kInteger && startReg.integer() != 4 && startReg.integer() != -1;
        // For example, START_REG 3 with START_SYS 4 keeps "3", while START_REG 4 with START_SYS 3
        // keeps "3" from the system.
        const std::string keep = regUsable ? startReg.value() : startSys.logText();
        int result = 0;
        int64_t parsed = 0;
        // Only 0 to 4 is written. A START_SYS of -1 or an unset one fails to parse, so result 13
        // is logged and nothing is saved.
        if (session::parseBoundedInteger(keep, 0, 4, parsed)) {
            // A failed write reports the errno it left.
            result = registry.writeString(registryKey.value(), service, keep) ? 0 : errno;
        } else {
            result = 13;  // ERROR_INVALID_DATA: nothing worth keeping
        }
        record.position(1)
            .append(service)
            .append(shown(startSys))
            .append(shown(startReg))
            .append(std::to_string(result))
            .append(registryKey.value());
        record.post();
    });
    if (!ok) {
        InstallerRecord status;
        status.createLog(kStatusTemplate, s);
        invalidValueLine(status, "VXServiceConflictBackup", kServicesProperty, bad);
        return kInstallFailure;
    }
    return 0;
}

namespace {

// Plans one entry per known target type: START_REG when restoring, START_DLG when disabling. The
// rollback entry for the same service holds its START_SYS text. For example, SYS 2 and DLG 4 give
// deferred "cups;4;" and rollback "cups;2;".
int configure(Session& s, bool restore) {
    InstallerProperty services(kServicesProperty, &s);
    session::ActionLog log = actionLog(s, "VXServiceConflictConfigure");
    InstallerRecord record;
    record.createLog("VXService::Action2Script [1]: [2] service StartType to [3] (or rollback to [4]){, [5]}", s, 5);
    std::string deferred, rollback;
    InstallerProperty startSys("START_SYS"), wanted("WANTED");
    std::string bad;
    const bool ok = forEachPair(services.value(), bad, [&](const std::string& service, const std::string&) {
        startSys.setName(serviceProperty(service, "START_SYS"));
        startSys.reload(&s);
        wanted.setName(serviceProperty(service, restore ? "START_REG" : "START_DLG"));
        wanted.reload(&s);
        int64_t type = 0;
        // Only start types the service manager knows are planned.
        const bool known = wanted.kind() == session::PropertyKind::kInteger &&
                           session::parseBoundedInteger(wanted.value(), 0, 4, type);
        // Restoring never plans "disabled", and a service that is not planned is still logged.
        if (known && (!restore || type != kStartDisabled)) {
            deferred += service + ";" + wanted.value() + ";";
            // An unset START_SYS gives an empty type here, which Action skips.
            rollback += service + ";" + startSys.logText() + ";";
        }
        record.position(1)
            .append(service)
            .append(restore ? "Restore" : "Change")
            .append(shown(wanted))
            .append(shown(startSys));
        record.post();
    });
    if (!ok) {
        InstallerRecord status;
        status.createLog(kStatusTemplate, s);
        invalidValueLine(status, "VXServiceConflictAction", kServicesProperty, bad);
        return kInstallFailure;
    }
    // Rollback is scheduled before deferred, and both are scheduled even when no service was
    // planned.
    session::scheduleDeferredAction(s, "VXServiceConflictActionRollback", rollback, log, true);
    session::scheduleDeferredAction(s, "VXServiceConflictActionDeferred", deferred, log, true);
    return 0;
}

}  // namespace

int VXServiceConflictDisable(Session& s) { return configure(s, false); }
int VXServiceConflictRestore(Session& s) { return configure(s, true); }

// Applies each pair of CustomActionData in order. Disabling stops the unit first; then the start
// type is set, the line is posted and the unit is started. A failed change is only logged, and the
// action still returns 0. Unreadable data returns kInstallFailure, after the pairs before it were
// already applied.
int VXServiceConflictAction(Session& s) {
    InstallerProperty data("CustomActionData", &s);
    InstallerRecord record;
    record.createLog("VXService::ConfigService [1]: StartType = [2], StopStarted = [3], Result = [4]{, [5]}", s, 5);
    SystemdServices manager(s.machine());
    std::string_view rest(data.value());
    while (!rest.empty()) {
        std::string service, typeText;
        // A name that is not a unit name, such as "--root=/", is rejected before any systemctl
        // call for it.
        if (!session::readPair(rest, service, typeText) || !validUnitName(service)) {
            InstallerRecord status;
            status.createLog(kStatusTemplate, s);
            invalidValueLine(status, "VXServiceConflictAction", "CustomActionData", data.value());
            return kInstallFailure;
        }
        int64_t type = 0;
        // An empty start type (one that was not known when planned) leaves
        // the service alone rather than counting as 0 (boot).
        if (typeText.empty())
            type = kStartUnknown;
        else if (!session::parseBoundedInteger(typeText, -1, 4, type))
            type = 0;
        record.position(1).append(service).append(std::to_string(type)).append("<unused>");
        int present = kStartUnknown;
        // Unknown types, and units whose query fails, are skipped without a log line.
        if (type == kStartUnknown || manager.query(service, present, nullptr) != 0) continue;
        if (type == kStartDisabled) manager.stopIfRunning(service);
        const int result = manager.setStartType(service, static_cast<int>(type));
        record.position(4).append(result == 0 ? "succeeded." : std::to_string(result));
        record.post();
        // The tests show that no start command follows a disable.
        manager.start(service, static_cast<int>(type));
    }
    return 0;
}

}  // namespace vantrel::vxservice
