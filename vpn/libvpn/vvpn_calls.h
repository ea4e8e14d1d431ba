#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "utils/mutex.h"
#include "vpncore/connection_list.h"
#include "vpncore/ip_config.h"

namespace vantrel::platform {
class IpHelper;
}

// The tunnel client's only road to the packet core and the system routing
// table: one process-wide packet core, created by VVpnInit, and free
// functions that each run one of its operations (or one routing function),
// log the call as "oldapi: ..." to the packet-core log and answer a status
// of the VVpnStatus family. Addresses, masks and ports are in network byte
// order unless a comment says otherwise.
namespace vantrel::vpn {

// Status values of the layer; VVpnStatusString gives their texts.
enum VVpnStatus : int {
    VVPN_STATUS_SUCCESS = 0,
    VVPN_STATUS_NOT_INSTALLED = 3,
    VVPN_STATUS_NO_MEMORY = 6,
    VVPN_STATUS_SYNC_EVENT = 7,
    VVPN_STATUS_DRIVER_DISABLED = 10,
    VVPN_STATUS_API_ALREADY_OPENED = 12,
    ERROR_API_CLOSED = 13,
    VVPN_STATUS_INVALID_PARAMETERS = 15,
    VVPN_STATUS_DRIVER_CALL_FAILED = 16,
    ERROR_CONNECTION_NOT_FOUND = 18,
    VVPN_STATUS_ROUTE_NOT_FOUND = 21,
    VVPN_STATUS_DETECT_NETWORK = 25,
    VVPN_STATUS_DRIVER_VERSION = 30,
    VVPN_STATUS_FAILED = 99,  // the packet core refused or failed
};

// What initApi and VVpnInit answer when the packet core cannot be created.
inline constexpr int kVVpnInitFailed = 101;

// The size of VVpnStatusString's buffer; texts are cut to one less.
inline constexpr std::size_t kStatusTextSize = 256;

// --- Initialisation ---------------------------------------------------------

// The API lock: serialises initialisation and closing with the creation of
// the tunnel client. Re-entrant for its writer. Taken for reading by every
// packet-core call, so that the core cannot go while a call runs; never
// taken while the route list's or the packet core's locks are held.
cell::GmRwMutex& getApiMutex();

// Whether initApi succeeded and closeApi has not run since. Takes the API
// lock for reading; the caller may hold it for writing (not for reading).
bool isApiInitialised();

// Creates the packet core once (VVpnInit) and marks the layer initialised.
// 0, or kVVpnInitFailed (101) with the cause in `*driverStatus` (may be
// null). A second call while initialised answers 0 and creates nothing.
int initApi(int* driverStatus);
// Deletes the packet core (VVpnClose) when initialised; else nothing.
void closeApi();

// Creates the packet core: takes the adapter's ownership lock, opens the
// adapter driver and starts the packet threads, then removes what an
// earlier run left on the adapter (its marked routes and its addresses):
// with the lock held no live program holds the adapter, so whatever is on
// it is a dead run's. 0 with `*driverStatus` 0, or kVVpnInitFailed (101)
// with the status that names the cause (VVPN_STATUS_NOT_INSTALLED (3)
// driver missing, VVPN_STATUS_DRIVER_DISABLED (10),
// VVPN_STATUS_API_ALREADY_OPENED (12) the adapter is held by another
// program, VVPN_STATUS_DETECT_NETWORK (25) no adapter,
// VVPN_STATUS_DRIVER_VERSION (30), ...; VVPN_STATUS_FAILED (99) when
// nothing more is known). A core that already exists is kept and the call
// fails with VVPN_STATUS_API_ALREADY_OPENED (12).
int VVpnInit(int* driverStatus);
// Deletes the packet core (stops its threads, closes the driver).
void VVpnClose();

// What the layer runs on. The defaults are the system's: the TAP device,
// the system routing table, steady time.
struct DriverCallEnvironment {
    // The options of each packet core VVpnInit creates. Unset: defaults. A
    // null ipHelper in them is replaced by `ipHelper` below.
    std::function<vpncore::CoreOptions()> coreOptions;
    // Where the system routing calls go and what the packet core routes
    // through; null: the system's. Must outlive its use.
    platform::IpHelper* ipHelper = nullptr;
};
// Replaces the environment; takes effect at the next VVpnInit (the routing
// calls at once). For tests; call while the layer is closed.
void setDriverCallEnvironmentForTest(DriverCallEnvironment environment);

// The folder (the program's run folder) where the adapter's ownership lock
// is kept: only one program holds the adapter, and VVpnInit fails with 12
// without touching an adapter that another holds. Empty: /run/vantrel, the
// default. Takes effect at the next VVpnInit.
void setAdapterLockFolder(std::string folder);

// The adapter driver's version text while the packet core exists; else
// nothing, and the call is logged as closed.
std::optional<std::string> vpnAdapterVersion();

// --- Connection calls: 0, VVPN_STATUS_FAILED (99) when refused, ERROR_API_CLOSED (13) when no packet core
// exists ---

// What VVpnConnectionAdd registers, as the tunnel client has it after the
// IP configuration.
struct VVpnConnectionRecord {
    vpncore::IpConfig ipConfig;  // VPN address, mask, DNS, domain, WINS
    uint32_t localAddress = 0;   // local end of the control connection
    uint32_t serverAddress = 0;
    uint16_t port = 0;
    std::span<const uint8_t> secret;  // 128 bytes; not copied beyond the call
    uint32_t kind = 2;                // always 2 for the tunnel client
    uint16_t connectionNumber = 0;
    uint8_t protocolVersion = 0;
};

// `connectionId` names the connection in the log line only. A secret that
// is not 128 bytes is refused (VVPN_STATUS_FAILED, 99).
int VVpnConnectionAdd(uint64_t connectionId, const VVpnConnectionRecord& record);
// Puts the connection's VPN address on the adapter; waits for it up to 30 s,
// less once `*disconnectRequested` reads true (null: no early end). An empty
// `secret` stands for 128 zero bytes.
int VVpnConnectionLocalIpUp(std::span<const uint8_t> secret, uint64_t connectionId, uint32_t serverAddress,
                            uint16_t port, const std::atomic<bool>* disconnectRequested);
int VVpnConnectionDelete(std::span<const uint8_t> secret, uint64_t connectionId, uint32_t serverAddress, uint16_t port);
// The primary slot (1 or 0) and the packet counters of the primary cipher
// (last sent id, last accepted id).
int VVpnConnectionGetStatus(uint32_t serverAddress, uint16_t port, uint8_t& primarySlot, uint32_t& firstCounter,
                            uint32_t& secondCounter);
// Puts a key record (the 26-byte cipher configuration) into `slot` (0 or 1).
int VVpnCipherAdd(uint32_t serverAddress, uint16_t port, uint8_t slot, int cipherType, bool primary,
                  std::span<const uint8_t> record);
int VVpnCipherSetAsPrimary(uint32_t serverAddress, uint16_t port, uint8_t slot);
// Registration packets to the server every 3 s between start and stop.
int VVpnSecretStartSending(uint32_t serverAddress, uint16_t port);
int VVpnSecretStopSending(uint32_t serverAddress, uint16_t port);
// Routes network/mask into the connection at peer:port. A system route is
// also put into the system table through `gateway`; for other routes the
// gateway is ignored.
int VVpnRouteAdd(bool systemRoute, uint16_t port, uint32_t network, uint32_t mask, uint32_t peerAddress,
                 uint32_t gateway);
int VVpnRouteDelete(uint32_t network, uint32_t mask);
// The adapter's interface index; ERROR_API_CLOSED (13) when no packet core exists.
int VVpnGetVpnAdapterIndex(uint32_t& adapterIndex);
// Whether the packet core's adapter was deleted under it. Cheap and not
// logged: the tunnel client asks at every pass of its receive loop.
bool VVpnAdapterGone();
// A descriptor that polls readable (POLLIN) once the packet core's adapter
// is gone, until a packet core is made again or closed; the tunnel client
// sleeps on it instead of asking VVpnAdapterGone every half second. Owned by
// the layer for the life of the process (-1 when it could not be made); only
// poll it, never read or close it.
int VVpnAdapterGoneEvent();
// Once the adapter is gone, a new packet core opens the adapter found now
// (deleted and made again, it is a new device). Connections of the old core
// end with it. 0 when the core's adapter is there or was opened again.
int VVpnReopenGoneAdapter();

// --- System routing calls -----------------------------------------------------

// The system route to `destination`: its next hop and interface (and its
// mask when `mask` is given). 0 or VVPN_STATUS_ROUTE_NOT_FOUND (21).
int VVpnGetRoute(uint32_t& gateway, uint32_t& adapterIndex, uint32_t destination, uint32_t* mask = nullptr);
// Whether the system table holds exactly network/mask.
bool VVpnExactRouteExists(uint32_t network, uint32_t mask);
// Adds destination/32 through `gateway`, on the interface that reaches the
// gateway. 0 or VVPN_STATUS_FAILED (99).
int VVpnSysRouteAdd(uint32_t gateway, uint32_t destination);
// Removes the host routes to `destination` that an earlier run of the
// tunnel left (those marked with its routing protocol). 0 or
// VVPN_STATUS_FAILED (99).
int VVpnSysRouteRemoveStale(uint32_t destination);
// Deletes the route VVpnSysRouteAdd added. 0 or the system's error number.
int VVpnSysRouteDelete(uint32_t destination, uint32_t mask, uint32_t gateway, uint32_t adapterIndex);

// The text of `status` ("Unknown error" for one without a text), cut to
// fit `buffer` with its terminating zero.
void VVpnStatusString(std::span<char, kStatusTextSize> buffer, int status);

}  // namespace vantrel::vpn
