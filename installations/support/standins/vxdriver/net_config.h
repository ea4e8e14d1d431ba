#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/standins/vxdriver/oem_files.h"

namespace vantrel::vxdriver {

// On whose behalf a component is installed or removed: the product's
// software (a type of 3), not registered.
struct OboToken {
    uint32_t type = 0;
    std::string manufacturer;
    std::string product;
    std::string displayName;
    bool registered = false;
    bool operator==(const OboToken&) const = default;
};
OboToken productOboToken();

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
    virtual int32_t install(const std::string& classGuid, const std::string& id, const OboToken& obo) = 0;
    // An empty id: no component was found to pass.
    virtual int32_t deinstall(const std::string& classGuid, const std::string& id, const OboToken& obo) = 0;
    virtual int32_t apply() = 0;
    // A found component's instance GUID text and bind name; "" when it
    // cannot give one.
    virtual std::string instanceGuid(const std::string& id) = 0;
    virtual std::string bindName(const std::string& id) = 0;
    // The component's binding paths to the components below it, in binding
    // order, as path numbers; S_OK or an HRESULT.
    virtual int32_t bindingPathsBelow(const std::string& id, std::vector<int>& paths) = 0;
    // The bind name of the lower component of the path's first interface;
    // S_OK or an HRESULT when the interfaces cannot be read.
    virtual int32_t firstLowerBindName(int path, std::string& bindName) = 0;
    // Moves `path` of the component's binding order after `after`.
    virtual int32_t moveAfter(const std::string& id, int path, int after) = 0;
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
inline constexpr char kTcpipId[] = "ms_tcpip";
inline constexpr int32_t kNoMoreItems = static_cast<int32_t>(0x80070103);
inline constexpr int32_t kPointerError = static_cast<int32_t>(0x80004003);

// What configureAdapter does.
inline constexpr uint32_t kBindingToEnd = 0x01;
inline constexpr uint32_t kNoDnsRegistration = 0x02;
inline constexpr uint32_t kNoNetbios = 0x04;
inline constexpr uint32_t kConnectionNameAndApply = 0x10;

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

// Looks for the identifier (trimmed) in the class, in all classes for "";
// S_OK with the component's class, S_FALSE when absent, or an HRESULT.
int32_t findNetComponent(NetCfg& netCfg, const std::string& classGuid, const std::string& id, std::string& foundClass);
// 0 found (classGuid replaced by the component's), 1 not found, or an HRESULT.
NetResult lookupNetComponent(NetCfg& netCfg, const std::string& id, std::string& classGuid);
NetResult installNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id, const std::string& infPath,
                              const std::string& classGuid);
NetResult reinstallNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id, const std::string& infPath,
                                const std::string& classGuid);
NetResult uninstallNetComponent(NetCfg& netCfg, OemMachine& machine, const std::string& id,
                                const std::string& classGuid);

// Configures the adapter of that identifier under the write lock: its
// binding below TCP/IP last, DNS registration and NetBIOS off, the
// connection's name (then Apply), as `flags` ask. Settings whose key is
// missing are skipped. The HRESULT: E_POINTER when there is no such adapter;
// Apply's when it ran, else the binding move's (S_FALSE when not asked).
int32_t configureAdapter(NetCfg& netCfg, OemMachine& machine, const std::string& hardwareId, uint32_t flags,
                         const std::string& connectionName);
// Moves the adapter's binding below `tcpipId` after all others: S_FALSE when
// it is last already, 0x80070103 when the component has no binding to it.
int32_t moveBindingToEnd(NetCfg& netCfg, const std::string& tcpipId, const std::string& adapterBindName);

}  // namespace vantrel::vxdriver
