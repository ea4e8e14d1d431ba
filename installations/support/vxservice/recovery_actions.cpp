/*
 * Sets up a product service's restart on failure in two installer steps. VXServiceProductConfigure
 * schedules the deferred action with "SERVICE_CONFIG_FAILURE_ACTIONS;<name>".
 * VXServiceExecuteAction parses that CustomActionData, logs it, and writes a fixed recovery
 * drop-in for a unit that exists. Parameters after a second ';' are logged but ignored. A failure
 * is written as an error line through the installer record and returns kInstallFailure.
 */
#include "support/vxservice/recovery_actions.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/service_host.h"
#include "support/session/frame.h"
#include "support/vxservice/frame.h"
#include "support/vxservice/systemd_services.h"

namespace vantrel::vxservice {

using session::InstallerProperty;
using session::InstallerRecord;
using session::Session;

namespace {

constexpr char kFailureActions[] = "SERVICE_CONFIG_FAILURE_ACTIONS";

// True when the unit file is in the machine's unit folder or its system unit folder; either way
// the drop-in goes to the unit folder.
bool unitExists(const session::Machine& machine, const std::string& name) {
    struct stat st {};
    const std::string file = "/" + name + ".service";
    return stat((machine.unitFolder() + file).c_str(), &st) == 0 ||
           stat((machine.systemUnitFolder() + file).c_str(), &st) == 0;
}

// Restarted 15 s after each failure, without a start limit (see
// SystemdUnits::recoveryText).
uint32_t writeRecovery(const session::Machine& machine, const std::string& name) {
    // Every refused name maps to kNoSuchService, which the caller reports as 0x80070424. A name
    // ending in ".service" is refused because the file checked would be "<name>.service.service".
    if (name.empty() || !validUnitName(name) || name.ends_with(".service") || !unitExists(machine, name)) {
        return kNoSuchService;
    }
    platform::ServiceUnit unit;
    unit.name = name;
    unit.restartDelaySec = 15;
    const platform::SystemdUnits units(machine.unitFolder());
    if (!units.writeDropIn(name, kRecoveryDropIn, platform::SystemdUnits::recoveryText(unit))) {
        // A failed write reports errno, or 5 when errno is unset, as the code given to
        // hresultFromWin32.
        return static_cast<uint32_t>(errno == 0 ? 5 : errno);
    }
    return 0;
}

}  // namespace

bool parseRecoveryData(const std::string& data, RecoveryData& out) {
    const std::size_t first = data.find(';');
    // Without a ';' nothing is set in out, so the caller's error line shows an empty action.
    if (data.empty() || first == std::string::npos) return false;
    out.action = session::upperCased(session::trimmed(data.substr(0, first)));
    const std::size_t second = data.find(';', first + 1);
    if (second == std::string::npos) {
        out.service = data.substr(first + 1);
        out.parameters.clear();
    } else {
        out.service = data.substr(first + 1, second - first - 1);
        out.parameters = data.substr(second + 1);
    }
    // Only the action is trimmed and upper-cased. out is filled even when the action is wrong:
    // "SERVICE_CONFIG_RESTART;x" sets action and service and still returns false.
    return out.action == kFailureActions;
}

int VXServiceProductConfigure(Session& s) {
    InstallerProperty name("VXServiceProductName", &s);
    session::ActionLog log = actionLog(s, "VXServiceProductConfigure");
    // The name is not checked: an empty or missing property still schedules
    // "SERVICE_CONFIG_FAILURE_ACTIONS;", and 0 is returned whatever the scheduling does.
    session::scheduleDeferredAction(s, "VXServiceExecuteActionDeferred",
                                    std::string(kFailureActions) + ";" + name.value(), log, true);
    return 0;
}

int VXServiceExecuteAction(Session& s) {
    InstallerProperty data("CustomActionData", &s);
    session::ActionLog log = actionLog(s, "VXServiceExecuteAction");
    InstallerRecord error;
    error.createError(28023, 5, 0x10, s);
    RecoveryData parsed;
    if (!parseRecoveryData(data.value(), parsed)) {
        invalidValueLine(log.statusRecord, "VXServiceExecuteAction", "CustomActionData", data.value());
        error.line({"Invalid action parameters", parsed.action, "E_NOTIMPL"});
        return session::kInstallFailure;
    }
    log.status({parsed.service, parsed.action, parsed.parameters});
    // A second log, so that the settings line follows the first status line.
    session::ActionLog step = actionLog(s, "VXServiceExecuteAction");
    step.status({parsed.service, kFailureActions,
                 parsed.parameters.empty() ? "using default settings" : "parameters ignored, using default settings"});
    // A missing unit gives 1060 (0x424), which becomes 0x80070424; only a result of 0 counts as
    // success.
    const int32_t result = session::hresultFromWin32(writeRecovery(s.machine(), parsed.service));
    if (result == 0) {
        log.status({parsed.service, parsed.action, "succeeded (result = 0x" + session::hex8(0) + ")"});
        return 0;
    }
    error.line({"Failed to execute action", parsed.action, "0x" + session::hex8(static_cast<uint32_t>(result))});
    return session::kInstallFailure;
}

}  // namespace vantrel::vxservice
