/*
 * Registers, updates, removes or looks up the "pxfupper" driver service through DriverServices.
 * Immediate actions check the installer component's state and schedule the deferred action with a
 * command word (CREATE, UPDATE or REMOVE), plus a REMOVE rollback for a new registration.
 * upperFilterAction runs later: it reads that word from CustomActionData, checks the service's
 * state, and performs the operation with progress and error records. runUpperFilterAction performs
 * the same operations from a command line and returns a text instead. The helpers share one result
 * scheme: 0 success, 1 absent, and a negative HRESULT for anything else.
 */
#include "support/standins/vxdriver/upper_filter.h"

#include <cstdio>

#include "support/session/frame.h"
#include "support/vxdriver/frame.h"
#include "support/vxdriver/reboot.h"

namespace vantrel::vxdriver {

using session::hex8;
using session::InstallerProperty;
using session::InstallerRecord;
using session::kInstallFailure;
using session::Session;

namespace {

// The service name every operation uses. kComponent is the installer component whose state decides
// whether the immediate actions schedule anything.
constexpr char kService[] = "pxfupper";
constexpr char kComponent[] = "PXFUpperSYS64";
constexpr char kFoundProperty[] = "VXDRIVER_PXFUPPER_FOUND";
constexpr uint32_t kNoSuchService = 1060;
constexpr uint32_t kMarkedForDelete = 1072;
// One step of progress. The immediate actions post two steps, and upperFilterAction advances by
// two steps in total on each of its paths.
constexpr int64_t kStep = 100000;

// parseFilterCommand returns 0 for any word not in this list.
enum { kLookup = 1, kRemove = 2, kCreate = 3, kUpdate = 4 };

// 0 registered, 1 (S_FALSE) absent, else the error as HRESULT.
int32_t lookupDriver(DriverServices& services) {
    const uint32_t code = services.query(kService);
    if (code == 0) return 0;
    if (code == kNoSuchService) return 1;
    return session::hresultFromWin32(code);
}

int32_t createDriver(DriverServices& services) {
    const DriverService service = upperFilterService();
    if (const uint32_t code = services.create(service); code != 0) return session::hresultFromWin32(code);
    // setDescription's result is not checked, so a created service without its description still
    // counts as created.
    services.setDescription(service.name, service.description);  // never fails a creation
    return 0;
}

int32_t updateDriver(DriverServices& services) {
    const DriverService service = upperFilterService();
    if (const uint32_t code = services.change(service); code != 0) return session::hresultFromWin32(code);
    // Unlike creation, a failed description fails the update, and its code is returned converted
    // by hresultFromWin32.
    return session::hresultFromWin32(services.setDescription(service.name, service.description));
}

int32_t removeDriver(DriverServices& services, bool& restart) {
    const uint32_t code = services.remove(kService);
    if (code == 0) return 0;
    if (code == kNoSuchService) return 1;
    // A service already marked for deletion counts as removed but asks for a restart.
    if (code == kMarkedForDelete) {
        restart = true;
        return 0;
    }
    return session::hresultFromWin32(code);
}

// Formats the bits as unsigned, so a negative result shows as its 32-bit pattern after "0x".
std::string hexResult(int32_t r) { return "0x" + hex8(static_cast<uint32_t>(r)); }

}  // namespace

// Built fresh for each create and update, so both write the same definition.
DriverService upperFilterService() {
    return {kService,   "Vantrel Gatemark Firewall Driver - Upper Layer", 1, 3, 1, "System32\\DRIVERS\\pxfupper.sys",
            "pxflower", "This is a part of Vantrel Gatemark Firewall"};
}

int parseFilterCommand(const std::string& command, std::string& word) {
    // With no '|' or ',', npos makes substr take the whole command. For example, " remove|x" gives
    // the word "REMOVE" and the code 2.
    const std::size_t end = command.find_first_of("|,");
    // The word is set even when it is not recognised, so callers can name it in their messages.
    word = session::upperCased(session::trimmed(command.substr(0, end)));
    if (word == "LOOKUP") return kLookup;
    if (word == "REMOVE") return kRemove;
    if (word == "CREATE") return kCreate;
    if (word == "UPDATE") return kUpdate;
    return 0;
}

int upperFilterLookup(Session& s, DriverServices& services) {
    session::ActionLog log = actionLog(s, "VXDriverPXFUpperLookup");
    InstallerProperty found(kFoundProperty);
    log.status({"Looking up system driver", kService});
    const int32_t r = lookupDriver(services);
    if (r == 0) {
        log.status({"Driver is registered.", ""});
        found.setValue("Yes");
        // The found value is logged only when the property was written. Either way the action
        // returns 0, even after a lookup error.
        if (found.write(&s) == 0) log.value(found.name(), found.value());
    } else {
        log.status({"Driver was not found", r == 1 ? std::string("it doesn't exist.") : "error=" + hexResult(r) + "."});
        found.setValue("");
        found.write(&s);
    }
    return 0;
}

int upperFilterCreate(Session& s, DriverServices& services) {
    session::ActionLog log = actionLog(s, "VXDriverPXFUpperInstall");
    log.status({"Registering system driver...", kService});
    int installed = 0, action = 0;
    // Nothing is scheduled unless the component is to be installed locally.
    if (session::queryComponentState(s, kComponent, installed, action, log) != 0) return kInstallFailure;
    if (action != session::kStateLocal) {
        log.status({"No action taken", "components will not be installed"});
        return 0;
    }
    log.status({"Looking up system driver...", "", ""});
    const int32_t r = lookupDriver(services);
    uint32_t scheduled = 0;
    // A lookup error is handled like an absent service, and a new registration is scheduled.
    if (r != 0) {
        log.status(
            {"Driver is not registered", r == 1 ? std::string("installation needed.") : "error=" + hexResult(r) + "."});
        log.status({"Configuring system driver installation...", ""});
        // The REMOVE rollback is scheduled first, and CREATE only when that succeeds.
        scheduled = session::scheduleDeferredAction(s, "VXDriverPXFUpperActionRollback", "REMOVE", log, true);
        if (scheduled == 0) {
            scheduled = session::scheduleDeferredAction(s, "VXDriverPXFUpperActionDeferred", "CREATE", log, true);
        }
    } else {
        log.status({"System driver already registered", "upgrade needed."});
        log.status({"Configuring system driver upgrade...", ""});
        // An upgrade schedules UPDATE with no rollback.
        scheduled = session::scheduleDeferredAction(s, "VXDriverPXFUpperActionDeferred", "UPDATE", log, true);
    }
    if (scheduled != 0) {
        log.status({"Failed to configure system driver setup", "result = " + std::to_string(scheduled), ""});
        return kInstallFailure;
    }
    log.status({"System driver setup configured.", "", ""});
    InstallerRecord progress;
    progress.createProgress(100000, s);
    // Announces the two steps of progress the deferred action will post.
    session::postProgress(progress, 3, 2 * kStep);
    return 0;
}

int upperFilterRemove(Session& s, DriverServices& services) {
    session::ActionLog log = actionLog(s, "VXDriverPXFUpperUninstall");
    int installed = 0, action = 0;
    if (session::queryComponentState(s, kComponent, installed, action, log) != 0) return kInstallFailure;
    // The removal proceeds only when the component is being removed or made absent, or is
    // currently recorded as removed.
    if (action != session::kStateRemoved && action != session::kStateAbsent && installed != session::kStateRemoved) {
        log.status({"No action taken.", ""});
        return 0;
    }
    log.status({"Looking up system driver..."});
    const int32_t r = lookupDriver(services);
    // Also on a lookup error, nothing is scheduled and the action succeeds.
    if (r != 0) {
        log.status({"System driver was not found",
                    r == 1 ? std::string("it is not registered.") : "error=" + hexResult(r) + "."});
        return 0;
    }
    log.status({"Configuring system driver uninstall..."});
    const uint32_t scheduled =
        session::scheduleDeferredAction(s, "VXDriverPXFUpperActionDeferred", "REMOVE", log, true);
    if (scheduled != 0) {
        log.status({"Failed to configure custom action", "result = " + std::to_string(scheduled)});
        return kInstallFailure;
    }
    log.status({"System driver uninstallation configured", "rollback not available", ""});
    InstallerRecord progress;
    progress.createProgress(100000, s);
    session::postProgress(progress, 3, 2 * kStep);
    return 0;
}

int upperFilterAction(Session& s, DriverServices& services) {
    session::ActionLog log = actionLog(s, "VXDriverPXFUpperAction");
    InstallerRecord error;
    // The error record is filled in field by field below, with position() choosing where appending
    // starts, and is posted only on failure.
    error.createError(28202, 5, 0x10, s);
    InstallerRecord progress;
    progress.createProgress(100000, s);
    log.status({"Installing system service...", ""});
    session::postProgress(progress, 1, kStep);
    // Posts the steps not yet taken, so a failure still completes the two steps. For example,
    // validation failures post 2 and failures after the lookup post 1.
    const auto fail = [&](int remaining, bool postError) {
        if (postError) error.post();
        session::postProgress(progress, 2, remaining * kStep);
        log.status({"System driver setup failed.", ""});
        return kInstallFailure;
    };
    InstallerProperty data("CustomActionData", &s);
    if (session::checkRequiredProperties({&data}, log, true) != 0) {
        log.status({"Failed to read property with custom action data.", ""});
        error.position(2)
            .append("<unknown>")
            .append("ValidateParameters")
            .append("0x" + hex8(session::kInvalidParameter));
        return fail(2, true);
    }
    std::string word;
    const int code = parseFilterCommand(data.value(), word);
    // Fields 2 and 3 now name the word and the validation step. Later failures overwrite them from
    // position 2 or 3.
    error.position(2).append(word).append("ValidateArguments");
    if (code == 0) {
        error.append("E_NOTIMPL").append("unsupported action requested");
        return fail(2, true);
    }
    log.valueRecord.line({"Command", word, ""});
    error.position(3).append("LookupDriver");
    // A lookup error counts as not registered below.
    const int32_t found = lookupDriver(services);
    session::postProgress(progress, 2, kStep);
    const bool registered = found == 0;
    const auto refuse = [&](const char* reason) {
        error.position(4).append("E_UNEXPECTED").append(reason);
        return fail(1, true);
    };
    bool restart = false;
    const char* operation = nullptr;
    int32_t result = 0;
    switch (code) {
        case kCreate:
            if (registered) return refuse("driver is already registered");
            operation = "PXFUpperCreate";
            result = createDriver(services);
            break;
        case kUpdate:
            if (!registered) return refuse("can't update unregistered driver.");
            operation = "PXFUpperUpdate";
            result = updateDriver(services);
            break;
        case kRemove:
            if (!registered) {
                log.status({"System driver was not found", "no action taken."});
                session::postProgress(progress, 2, kStep);
                log.status({"System driver setup completed.", ""});
                return 0;
            }
            operation = "PXFUpperRemove";
            result = removeDriver(services, restart);
            // A service still open stays registered until its last handle
            // closes; deleting again tells so and asks for the restart.
            if (result == 0 && lookupDriver(services) == 0) result = removeDriver(services, restart);
            break;
        // Reached only by LOOKUP, which fails here without posting the error record.
        default: log.status({"Oops! This point should never be reached!!!", ""}); return fail(1, false);
    }
    session::postProgress(progress, 2, kStep);
    // Only a negative result fails, so a removal that found the service already gone (1) counts as
    // done.
    if (result < 0) {
        error.position(2).append(word).append(operation).append(hexResult(result)).append("");
        error.post();
        log.status({"System driver setup failed.", ""});
        return kInstallFailure;
    }
    // restart is set only by a removal that met a service already marked for deletion.
    if (restart) requestScheduleReboot(s);
    log.status({"System driver setup completed.", ""});
    return 0;
}

bool runUpperFilterAction(const std::string& commandLine, DriverServices& services, std::string& text) {
    std::string word;
    // The command line is unquoted before parsing, and LOOKUP is accepted here.
    const int code = parseFilterCommand(unquotedCommandLine(commandLine), word);
    const auto failed = [&](const std::string& why) {
        text = "PXF system driver setup has failed.\r\n" + why;
        return false;
    };
    if (code == 0) return failed("Invalid action command (" + word + ").");
    const bool registered = lookupDriver(services) == 0;
    const std::string name = kService;
    bool restart = false;
    const char* operation = nullptr;
    int32_t result = 0;
    switch (code) {
        case kLookup:
            text =
                registered ? "System driver '" + name + "' was found." : "System driver '" + name + "' was not found.";
            return true;
        case kCreate:
            if (registered) return failed("System driver '" + name + "' already exists.");
            operation = "PXFUpperCreate";
            result = createDriver(services);
            break;
        case kUpdate:
            if (!registered)
                return failed("System driver '" + name + "' was not found, can't update non-existing device.");
            operation = "PXFUpperUpdate";
            result = updateDriver(services);
            break;
        // REMOVE of an unregistered service does nothing and still reports completion with no
        // reboot.
        default:  // REMOVE
            if (registered) {
                operation = "PXFUpperRemove";
                result = removeDriver(services, restart);
            }
            break;
    }
    if (result < 0) {
        char code8[16];
        // For example, a result of -1 prints as "0xFFFFFFFF".
        std::snprintf(code8, sizeof code8, "0x%8.8X", static_cast<uint32_t>(result));
        return failed(std::string("Function '") + operation + "' has failed with result " + code8 + ".");
    }
    text = "PXF system driver setup has been completed successfuly.\r\nAction: " + word +
           "\r\nReboot: " + (restart ? "Needed" : "Not required");
    return true;
}

}  // namespace vantrel::vxdriver
