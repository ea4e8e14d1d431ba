#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/vxdriver/oem_files.h"

namespace vantrel::vxdriver {

// The network configuration interface as these helpers use it; HRESULTs
// (0 S_OK, 1 S_FALSE). Linux has no such interface: the only
// implementation is the tests' stand-in.
class NetCfg {
public:
    virtual ~NetCfg() = default;
    virtual int32_t create() = 0;
    // S_OK with the lock taken, S_FALSE when another holder kept it.
    virtual int32_t acquireWriteLock(uint32_t timeoutMs, const std::string& holder) = 0;
    virtual int32_t initialize() = 0;
    virtual int32_t uninitialize() = 0;
    // The holder text while the configuration is write-locked ("" when it
    // is locked without one); nullopt when it is not locked.
    virtual std::optional<std::string> writeLockHolder() = 0;
    virtual void releaseWriteLock() = 0;
    // S_OK with the component's class, S_FALSE when absent; no class: all.
    virtual int32_t findComponent(const std::string& classGuid, const std::string& id, std::string& foundClass) = 0;
    virtual int32_t classSetup(const std::string& classGuid) = 0;
    virtual int32_t install(const std::string& classGuid, const std::string& id) = 0;
    // An empty id: no component was found to pass.
    virtual int32_t deinstall(const std::string& classGuid, const std::string& id) = 0;
    virtual int32_t apply() = 0;
};

inline constexpr char kNetTransClass[] = "{4D36E975-E325-11CE-BFC1-08002BE10318}";
inline constexpr char kNetServiceClass[] = "{4D36E974-E325-11CE-BFC1-08002BE10318}";
inline constexpr char kNetClientClass[] = "{4D36E973-E325-11CE-BFC1-08002BE10318}";
inline constexpr char kNetAdapterClass[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
// Any class, in a lookup.
inline constexpr char kZeroGuid[] = "{00000000-0000-0000-0000-000000000000}";
inline constexpr char kLockHolder[] = "VXDriver - MSI Extension";
inline constexpr int32_t kNetCfgRebootResult = 0x0004A020;
inline constexpr int32_t kNetCfgNeedReboot = static_cast<int32_t>(0x8004A025);

// One configuration session; closed by its destructor.
class NetCfgSession {
public:
    explicit NetCfgSession(NetCfg& netCfg) : netCfg_(netCfg) {}
    ~NetCfgSession() { close(); }
    NetCfgSession(const NetCfgSession&) = delete;
    NetCfgSession& operator=(const NetCfgSession&) = delete;

    // Attempt k waits k x stepMs for the lock (a step of 0 counts as 20);
    // no attempts: no lock. 0, S_FALSE when already open, or an HRESULT.
    int32_t open(int attempts, uint32_t stepMs);
    // Releases the lock only when it is this helper's. 0, S_FALSE when not open.
    int32_t close();

private:
    NetCfg& netCfg_;
    bool open_ = false;
    bool locked_ = false;
};

struct NetResult {
    int32_t result = 0;
    bool restart = false;
    int reason = 0;
};

// 0 found (classGuid replaced by the component's), 1 not found, or an HRESULT.
NetResult lookupNetComponent(NetCfg& netCfg, const std::string& id, std::string& classGuid);
NetResult installNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id, const std::string& infPath,
                              const std::string& classGuid);
NetResult reinstallNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id, const std::string& infPath,
                                const std::string& classGuid);
NetResult uninstallNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id,
                                const std::string& classGuid);

}  // namespace vantrel::vxdriver
