/*
 * Installs, reinstalls, uninstalls and looks up network components through NetCfg, keeping the OEM
 * INF copies on the machine in step with them. Each operation checks its arguments, then opens a
 * NetCfgSession that creates the interface, may take the write lock with growing waits, and
 * initializes; leaving the function closes it. Install and reinstall copy the INF files before the
 * session opens and record the copies at the end; uninstall deletes the copies and their record.
 * Results carry an HRESULT, a restart flag and a reason number.
 */
#include "support/vxdriver/net_config.h"

#include "support/session/frame.h"
#include "support/session/session.h"
#include "support/vxdriver/adapter_devices.h"

namespace vantrel::vxdriver {
namespace {

// With open's growing waits, ten attempts at 1000 ms wait 1000 + 2000 + ... + 10000 = 55000 ms in
// all before giving up.
constexpr int kAttempts = 10;
constexpr uint32_t kStepMs = 1000;
constexpr int32_t kTimeout = static_cast<int32_t>(0x800705B4);

// Only transport, service and client classes pass; the adapter class and an empty GUID are refused
// with kReasonBadClass.
bool acceptedClass(const std::string& guid) {
    return guid == kNetTransClass || guid == kNetServiceClass || guid == kNetClientClass;
}

// The negative need-reboot result counts too, so a failed step can still report a restart.
bool restartResult(int32_t r) { return r == kNetCfgRebootResult || r == kNetCfgNeedReboot; }

}  // namespace

int32_t NetCfgSession::open(int attempts, uint32_t stepMs) {
    if (open_) return 1;
    if (const int32_t r = netCfg_.create(); r < 0) return r;
    bool locked = false;
    if (attempts > 0) {
        const uint32_t step = stepMs == 0 ? 20 : stepMs;
        int32_t last = 0;
        // The loop stops at the first attempt answering 0; S_FALSE, another holder, counts as not
        // locked, and the next attempt waits one step longer.
        for (int k = 1; k <= attempts && !locked; ++k) {
            last = netCfg_.acquireWriteLock(static_cast<uint32_t>(k) * step, kLockHolder);
            locked = last == 0;
        }
        // A negative HRESULT from the last attempt is passed on; S_FALSE on every attempt becomes
        // kTimeout.
        if (!locked) return last < 0 ? last : kTimeout;
    }
    if (const int32_t r = netCfg_.initialize(); r < 0) {
        // open_ stays false on this path, so close would do nothing; the lock taken here must be
        // released now.
        if (locked) netCfg_.releaseWriteLock();
        return r;
    }
    open_ = true;
    locked_ = locked;
    return 0;
}

int32_t NetCfgSession::close() {
    if (!open_) return 1;
    if (const int32_t r = netCfg_.uninitialize(); r < 0) return r;
    // An empty holder is released only when this session took the lock; a failed uninitialize
    // returns early and leaves the session open.
    const std::optional<std::string> holder = netCfg_.writeLockHolder();
    // A lock held under another program's text is left alone.
    if (holder && (*holder == kLockHolder || (holder->empty() && locked_))) netCfg_.releaseWriteLock();
    open_ = false;
    locked_ = false;
    return 0;
}

NetResult lookupNetComponent(NetCfg& netCfg, const std::string& id, std::string& classGuid) {
    NetCfgSession session(netCfg);
    if (const int32_t r = session.open(0, 0); r < 0) return {r, false, kReasonNetInit};
    std::string found;
    // kZeroGuid means any class and is passed as an empty class; on S_OK classGuid is overwritten
    // with the found component's class.
    const std::string inClass = classGuid == kZeroGuid ? std::string() : classGuid;
    const int32_t r = netCfg.findComponent(inClass, session::trimmed(id), found);
    if (r == 0) classGuid = found;
    return {r, false, 0};
}

namespace {

// Install and Apply under an open session.
NetResult installUnder(NetCfg& netCfg, const std::string& classGuid, const std::string& id) {
    int32_t r = netCfg.classSetup(classGuid);
    if (r < 0) return {r, false, kReasonNetInit};
    r = netCfg.install(classGuid, id);
    if (r >= 0) r = netCfg.apply();
    // Apply runs only after a successful install. Example: install giving kNetCfgNeedReboot skips
    // apply and yields that result, restart true, kReasonNetModify.
    return {r, restartResult(r), r < 0 ? kReasonNetModify : 0};
}

}  // namespace

NetResult installNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id, const std::string& infPath,
                              const std::string& classGuid) {
    if (id.empty() || infPath.empty()) return {session::kInvalidArgError, false, 0};
    if (!acceptedClass(classGuid)) return {session::kInvalidArgError, false, kReasonBadClass};
    std::string list;
    if (const int32_t r = copyOemInfFiles(machine, infPath, list); r != 0) return {r, false, 0};
    NetCfgSession session(netCfg);
    if (const int32_t r = session.open(kAttempts, kStepMs); r < 0) return {r, false, kReasonNetInit};
    const NetResult result = installUnder(netCfg, classGuid, id);
    // Recorded whatever installUnder gave; the session closes only after this, when the function
    // returns.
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
    if (const int32_t setup = netCfg.classSetup(classGuid); setup < 0) {
        result = {setup, false, kReasonNetInit};
    } else {
        std::string found;
        const int32_t r = netCfg.findComponent(classGuid, session::trimmed(id), found);
        // A lookup error ends the reinstall before any deinstall or OEM cleanup.
        if (r < 0) return {r, false, kReasonNoDevice};
        // Only a found component (S_OK) is deinstalled, and that apply's result is dropped;
        // S_FALSE goes straight to a fresh install.
        if (r == 0 && netCfg.deinstall(classGuid, id) >= 0) netCfg.apply();
        result = installUnder(netCfg, classGuid, id);
    }
    // The old copies that the new ones do not replace go.
    deleteOemFiles(machine, id, &list);
    recordOemFiles(machine, id, list);
    return result;
}

NetResult uninstallNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id,
                                const std::string& classGuid) {
    if (id.empty()) return {session::kInvalidArgError, false, 0};
    // An empty class passes here so the lookup spans all classes, but it then ends in
    // kInvalidArgError with kReasonNetInit.
    if (!classGuid.empty() && !acceptedClass(classGuid)) return {session::kInvalidArgError, false, kReasonBadClass};
    NetCfgSession session(netCfg);
    if (const int32_t r = session.open(kAttempts, kStepMs); r < 0) return {r, false, kReasonNetInit};
    std::string found;
    const int32_t lookup = netCfg.findComponent(classGuid, session::trimmed(id), found);
    NetResult result;
    if (lookup < 0) {
        result = {lookup, false, kReasonNoDevice};
    } else if (classGuid.empty()) {
        result = {session::kInvalidArgError, false, kReasonNetInit};
    } else if (const int32_t setup = netCfg.classSetup(classGuid); setup < 0) {
        result = {setup, false, kReasonNetInit};
    } else {
        int32_t r = netCfg.deinstall(classGuid, lookup == 0 ? id : std::string());
        if (r >= 0) r = netCfg.apply();
        result = {r, restartResult(r), r < 0 ? kReasonNetModify : 0};
    }
    // Copies and record go whatever the uninstall gave, but only once the session has opened.
    deleteOemFiles(machine, id, nullptr);
    deleteOemRecord(machine, id);
    return result;
}

}  // namespace vantrel::vxdriver
