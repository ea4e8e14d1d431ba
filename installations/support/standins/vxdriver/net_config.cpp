/*
 * Installs, reinstalls, removes and looks up network components, and configures an adapter,
 * through the abstract NetCfg interface, keeping the names of copied INF files in the registry
 * through OemMachine. Each public function opens a NetCfgSession, which creates the configuration
 * object, optionally waits for the write lock with growing timeouts and initializes it; its
 * destructor closes it on every return path. The install paths check the id, the INF path and the
 * class, and copy the INF files before the session opens. They then run classSetup, install or
 * deinstall, and apply, and afterwards record or delete the copied file names under the
 * component's service key. Component operations return a NetResult holding the HRESULT, a restart
 * flag and a reason code, while configureAdapter and moveBindingToEnd return bare HRESULTs.
 */
#include "support/standins/vxdriver/net_config.h"

#include <optional>
#include <vector>

#include "support/session/frame.h"
#include "support/session/session.h"
#include "support/vxdriver/adapter_devices.h"

namespace vantrel::vxdriver {
namespace {

// Attempt k of open waits k × kStepMs, so ten attempts can wait 1000 + 2000 + … + 10000 = 55000 ms
// in all before giving up.
constexpr int kAttempts = 10;
constexpr uint32_t kStepMs = 1000;
// What open reports when the lock was never taken but the last attempt gave no error code, as when
// every attempt returned S_FALSE because another holder kept the lock.
constexpr int32_t kTimeout = static_cast<int32_t>(0x800705B4);

// Only the transport, service and client classes pass; the adapter class and an empty string are
// refused with kReasonBadClass.
bool acceptedClass(const std::string& guid) {
    return guid == kNetTransClass || guid == kNetServiceClass || guid == kNetClientClass;
}

// One of these is a success code and the other a failure code, so a need-reboot failure sets
// restart and also carries kReasonNetModify.
bool restartResult(int32_t r) { return r == kNetCfgRebootResult || r == kNetCfgNeedReboot; }

}  // namespace

// The same token goes to every install and deinstall, so every change is made on behalf of one
// product's software.
OboToken productOboToken() { return {3, "Vantrel", "PXF", "Vantrel Gatemark Firewall", false}; }

// Calling open on a session that is already open returns S_FALSE and touches nothing. A create
// failure returns before any lock is tried. With zero attempts the session opens without the write
// lock, which is how lookups read the configuration.
int32_t NetCfgSession::open(int attempts, uint32_t stepMs) {
    if (open_) return 1;
    if (const int32_t r = netCfg_.create(); r < 0) return r;
    bool locked = false;
    if (attempts > 0) {
        // A zero step becomes 20 ms, so open(3, 0) asks for the lock with 20, 40 and 60 ms and
        // stops at the first attempt that returns 0.
        const uint32_t step = stepMs == 0 ? 20 : stepMs;
        int32_t last = 0;
        for (int k = 1; k <= attempts && !locked; ++k) {
            last = netCfg_.acquireWriteLock(static_cast<uint32_t>(k) * step, kLockHolder);
            locked = last == 0;
        }
        // Without the lock open_ stays false, so the destructor's close does nothing.
        if (!locked) return last < 0 ? last : kTimeout;
    }
    // A failed initialize gives back the lock just taken, so a failed open leaves no lock behind.
    if (const int32_t r = netCfg_.initialize(); r < 0) {
        if (locked) netCfg_.releaseWriteLock();
        return r;
    }
    open_ = true;
    // close needs locked_ to decide whether it may release a lock whose holder text is empty.
    locked_ = locked;
    return 0;
}

// A session that was never opened returns S_FALSE. An uninitialize error is returned before any
// lock is looked at, and the session stays marked open.
int32_t NetCfgSession::close() {
    if (!open_) return 1;
    if (const int32_t r = netCfg_.uninitialize(); r < 0) return r;
    // The lock is released when the holder text is this helper's own, or when it is empty and this
    // session took the lock; nullopt means nothing is locked, so nothing is released.
    const std::optional<std::string> holder = netCfg_.writeLockHolder();
    // A lock held under another program's text is left alone.
    if (holder && (*holder == kLockHolder || (holder->empty() && locked_))) netCfg_.releaseWriteLock();
    open_ = false;
    locked_ = false;
    return 0;
}

// The id is trimmed, so " vt_pxflower " matches vt_pxflower; an empty class searches all classes.
int32_t findNetComponent(NetCfg& netCfg, const std::string& classGuid, const std::string& id, std::string& foundClass) {
    return netCfg.findComponent(classGuid, session::trimmed(id), foundClass);
}

// The session opens with no attempts, so no write lock is taken. kZeroGuid becomes the empty
// string so the search covers all classes. classGuid is overwritten only on S_OK, and restart is
// never set.
NetResult lookupNetComponent(NetCfg& netCfg, const std::string& id, std::string& classGuid) {
    NetCfgSession session(netCfg);
    if (const int32_t r = session.open(0, 0); r < 0) return {r, false, kReasonNetInit};
    std::string found;
    const std::string inClass = classGuid == kZeroGuid ? std::string() : classGuid;
    const int32_t r = findNetComponent(netCfg, inClass, id, found);
    if (r == 0) classGuid = found;
    return {r, false, 0};
}

namespace {

// Install and Apply under an open session.
NetResult installUnder(NetCfg& netCfg, const std::string& classGuid, const std::string& id) {
    // Apply runs only after install succeeds, and its code then decides restart and reason; for
    // example, apply returning kNetCfgRebootResult gives {kNetCfgRebootResult, true, 0}.
    int32_t r = netCfg.classSetup(classGuid);
    if (r < 0) return {r, false, kReasonNetInit};
    r = netCfg.install(classGuid, id, productOboToken());
    if (r >= 0) r = netCfg.apply();
    return {r, restartResult(r), r < 0 ? kReasonNetModify : 0};
}

}  // namespace

// Files are copied before the session opens, so a copy failure returns without touching the
// configuration. The list is recorded whatever installUnder returned, while the session is still
// open.
NetResult installNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id, const std::string& infPath,
                              const std::string& classGuid) {
    if (id.empty() || infPath.empty()) return {session::kInvalidArgError, false, 0};
    if (!acceptedClass(classGuid)) return {session::kInvalidArgError, false, kReasonBadClass};
    std::string list;
    if (const int32_t r = copyOemInfFiles(machine, infPath, list); r != 0) return {r, false, 0};
    NetCfgSession session(netCfg);
    if (const int32_t r = session.open(kAttempts, kStepMs); r < 0) return {r, false, kReasonNetInit};
    const NetResult result = installUnder(netCfg, classGuid, id);
    recordOemFiles(machine, id, list);
    return result;
}

NetResult reinstallNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id, const std::string& infPath,
                                const std::string& classGuid) {
    if (id.empty() || infPath.empty()) return {session::kInvalidArgError, false, 0};
    if (!acceptedClass(classGuid)) return {session::kInvalidArgError, false, kReasonBadClass};
    std::string list;
    if (const int32_t r = copyOemInfFiles(machine, infPath, list); r != 0) return {r, false, 0};
    NetCfgSession session(netCfg);
    if (const int32_t r = session.open(kAttempts, kStepMs); r < 0) return {r, false, kReasonNetInit};
    NetResult result;
    // A classSetup failure skips both removal and install but still falls through to the file
    // cleanup below.
    if (const int32_t setup = netCfg.classSetup(classGuid); setup < 0) {
        result = {setup, false, kReasonNetInit};
    } else {
        std::string found;
        const int32_t r = findNetComponent(netCfg, classGuid, id, found);
        // A failed lookup returns at once, before the old copies are deleted or the new list is
        // recorded.
        if (r < 0) return {r, false, kReasonNoDevice};
        // An existing component is removed first. Failures of that deinstall or its apply are not
        // reported, and the install runs either way.
        if (r == 0 && netCfg.deinstall(classGuid, id, productOboToken()) >= 0) netCfg.apply();
        result = installUnder(netCfg, classGuid, id);
    }
    // The old copies that the new ones do not replace go.
    deleteOemFiles(machine, id, &list);
    // The record is overwritten, so afterwards it names only the copies made by this call.
    recordOemFiles(machine, id, list);
    return result;
}

NetResult uninstallNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id,
                                const std::string& classGuid) {
    if (id.empty()) return {session::kInvalidArgError, false, 0};
    // An empty class passes this check so that the lookup searches all classes, but it is refused
    // below once the lookup has run.
    if (!classGuid.empty() && !acceptedClass(classGuid)) return {session::kInvalidArgError, false, kReasonBadClass};
    NetCfgSession session(netCfg);
    if (const int32_t r = session.open(kAttempts, kStepMs); r < 0) return {r, false, kReasonNetInit};
    std::string found;
    const int32_t lookup = findNetComponent(netCfg, classGuid, id, found);
    NetResult result;
    if (lookup < 0) {
        result = {lookup, false, kReasonNoDevice};
    } else if (classGuid.empty()) {
        result = {session::kInvalidArgError, false, kReasonNetInit};
    } else if (const int32_t setup = netCfg.classSetup(classGuid); setup < 0) {
        result = {setup, false, kReasonNetInit};
    } else {
        // When the lookup gave S_FALSE the id is passed empty, which tells deinstall that no
        // component was found.
        int32_t r = netCfg.deinstall(classGuid, lookup == 0 ? id : std::string(), productOboToken());
        if (r >= 0) r = netCfg.apply();
        result = {r, restartResult(r), r < 0 ? kReasonNetModify : 0};
    }
    // Once the session is open, the copies and their record are removed in every branch, even when
    // the removal failed.
    deleteOemFiles(machine, id, nullptr);
    deleteOemRecord(machine, id);
    return result;
}

// The hardware id must name a component of the adapter class, and S_FALSE becomes kPointerError.
// result starts at S_FALSE and is returned when neither the binding move nor Apply runs; for
// example, flags 0x06 writes two values and returns 1.
int32_t configureAdapter(NetCfg& netCfg, OemMachine& machine, const std::string& hardwareId, uint32_t flags,
                         const std::string& connectionName) {
    NetCfgSession session(netCfg);
    if (const int32_t r = session.open(kAttempts, kStepMs); r < 0) return r;
    std::string adapterClass;
    const int32_t found = findNetComponent(netCfg, kNetAdapterClass, hardwareId, adapterClass);
    if (found < 0) return found;
    if (found != 0) return kPointerError;
    // instanceGuid and bindName receive the trimmed id, the same form that findNetComponent looked
    // up.
    const std::string id = session::trimmed(hardwareId);
    const std::string instance = netCfg.instanceGuid(id);
    const std::string bindName = netCfg.bindName(id);
    int32_t result = 1;
    if (flags & kBindingToEnd) {
        std::string tcpipClass;
        const int32_t tcpip = findNetComponent(netCfg, kNetTransClass, kTcpipId, tcpipClass);
        if (tcpip < 0) return tcpip;
        result = tcpip == 0 ? moveBindingToEnd(netCfg, kTcpipId, bindName) : kPointerError;
    }
    // A failed move returns before any registry value is written.
    if (result < 0) return result;
    // Only keys that are there are written; a failed write does not fail the
    // configuration.
    if (flags & kNoDnsRegistration) {
        // RegistrationEnabled receives four zero bytes as a DWORD.
        machine.setValue("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + instance,
                         "RegistrationEnabled", {OemMachine::kDword, std::string(4, '\0')});
    }
    if (flags & kNoNetbios) {
        machine.setValue("SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_" + instance,
                         "NetbiosOptions", {OemMachine::kDword, std::string("\x02\0\0\0", 4)});
    }
    if ((flags & kConnectionNameAndApply) && !connectionName.empty()) {
        machine.setValue(
            "SYSTEM\\CurrentControlSet\\Control\\Network\\" + adapterClass + "\\" + instance + "\\Connection", "Name",
            {OemMachine::kString, connectionName});
        // Apply's result replaces the move's, so with all flags set, a successful move followed by
        // Apply returning kNetCfgRebootResult gives kNetCfgRebootResult.
        result = netCfg.apply();
    }
    return result;
}

// Every path is checked, and the last one whose first lower bind name matches wins; paths whose
// interfaces cannot be read are skipped. For example, [E0, adapter, W1] moves the adapter after
// W1, giving [E0, W1, adapter]. If the match is already last, nothing moves and 1 is returned.
int32_t moveBindingToEnd(NetCfg& netCfg, const std::string& tcpipId, const std::string& adapterBindName) {
    std::vector<int> paths;
    if (const int32_t r = netCfg.bindingPathsBelow(tcpipId, paths); r < 0) return r;
    std::optional<int> adapterPath;
    for (const int path : paths) {
        std::string lower;
        if (netCfg.firstLowerBindName(path, lower) == 0 && lower == adapterBindName) adapterPath = path;
    }
    // This covers both an empty path list and a list with no match, so paths.back() below is
    // reached only with a non-empty list.
    if (!adapterPath) return kNoMoreItems;
    if (*adapterPath == paths.back()) return 1;
    return netCfg.moveAfter(tcpipId, *adapterPath, paths.back());
}

}  // namespace vantrel::vxdriver
