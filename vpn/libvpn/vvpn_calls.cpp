#include "libvpn/vvpn_calls.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "crypto/wipe.h"
#include "libvpn/callbacks.h"
#include "libvpn/internal/endpoint_support.h"
#include "platform/dhcp_client.h"
#include "platform/instance_lock.h"
#include "platform/ip_helper.h"
#include "platform/tap_device.h"
#include "utils/mutex.h"
#include "utils/unique_fd.h"
#include "vpncore/pxfcommon.h"
#include "vpncore/tunnel_mtu.h"
#include "vpncore/tunnel_packet.h"

namespace vantrel::vpn {
namespace {

using vpncore::kSecretSize;
using SecretSpan = std::span<const uint8_t, kSecretSize>;

int hostPort(uint16_t networkPort) {
    uint8_t b[2];
    std::memcpy(b, &networkPort, 2);
    return b[0] << 8 | b[1];
}

constexpr uint32_t kHostMask = 0xFFFFFFFFu;

// The layer's process-wide state.
struct Layer {
    // The API lock: guards everything below. Writers: init, close and the
    // environment; readers: every call that uses the packet core or the
    // environment. Taken before the packet core's own locks.
    cell::GmRwMutex mu;
    bool initialised = false;
    std::unique_ptr<vpncore::ConnectionList> core;
    // The adapter was deleted and could not be opened again yet.
    bool reopenPending = false;
    DriverCallEnvironment environment;
    // Where the adapter's ownership lock is kept (setAdapterLockFolder).
    std::string adapterLockFolder = platform::kDefaultRunFolder;

    // The adapter's MTU from before a connection fitted it to the path;
    // 0 while nothing is to be restored. A leaf lock, taken under `mu`.
    std::mutex mtuMu;
    uint32_t mtuAdapter = 0;  // guarded by mtuMu
    uint32_t savedMtu = 0;    // guarded by mtuMu

    // Readable once the current core's adapter is gone, until a core is
    // made again or closed: the tunnel client sleeps on it. Lives as long
    // as the process; no lock.
    const utils::UniqueFd adapterGoneEvent{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    // A core still alive at exit (the service did not close the layer)
    // stops its threads here rather than run on into the teardown.
    ~Layer() { core.reset(); }
};

Layer& layer() {
    // Made first, so that it outlives the layer: a core still alive at exit
    // releases its adapter's lease through it.
    [[maybe_unused]] static platform::DhcpClient& leases = platform::systemDhcpClient();
    static Layer instance;
    return instance;
}

void signalAdapterGone() {
    const uint64_t one = 1;
    (void)!::write(layer().adapterGoneEvent.get(), &one, sizeof one);
}

void clearAdapterGone() {
    uint64_t value = 0;
    (void)!::read(layer().adapterGoneEvent.get(), &value, sizeof value);
}

// One call on the packet core: holds the API lock for reading, so that the
// core cannot go while the call runs, and logs the call's outcome under its
// name.
class CoreCall {
public:
    [[gnu::format(printf, 2, 3)]] explicit CoreCall(const char* nameFormat, ...) : hold_(layer().mu) {
        va_list args;
        va_start(args, nameFormat);
        std::vsnprintf(name_, sizeof name_, nameFormat, args);
        va_end(args);
    }

    // Null when the layer has no packet core.
    vpncore::ConnectionList* core() const { return layer().core.get(); }

    int closed() const {
        pxfcommon::log("oldapi: %s -> ERROR_API_CLOSED", name_);
        return ERROR_API_CLOSED;
    }

    int done(bool ok, const char* failure = "ERROR") const {
        pxfcommon::log("oldapi: %s -> %s", name_, ok ? "SUCCESS" : failure);
        return ok ? VVPN_STATUS_SUCCESS : VVPN_STATUS_FAILED;
    }

private:
    cell::ReadGuard hold_;
    char name_[128];
};

platform::IpHelper& ipHelper() {
    platform::IpHelper* helper = layer().environment.ipHelper;
    return helper ? *helper : platform::systemIpHelper();
}

// --- why the packet core could not be made ------------------------------------

// The status that names a failed step of opening the adapter.
int statusOfTapError(const platform::TapStatus& status) {
    switch (status.error) {
        case platform::TapError::kNone: return VVPN_STATUS_SUCCESS;
        case platform::TapError::kDriverMissing: return VVPN_STATUS_NOT_INSTALLED;
        case platform::TapError::kDriverUnusable:
        case platform::TapError::kDriverNotRunning: return VVPN_STATUS_DRIVER_DISABLED;
        case platform::TapError::kNoMemory: return VVPN_STATUS_NO_MEMORY;
        case platform::TapError::kEnumFailed:
        case platform::TapError::kNoAdapter: return VVPN_STATUS_DETECT_NETWORK;
        case platform::TapError::kCancelInitFailed: return VVPN_STATUS_SYNC_EVENT;
        case platform::TapError::kOpenFailed:
            // Another process holds the adapter.
            if (status.sysError == EBUSY) return VVPN_STATUS_API_ALREADY_OPENED;
            return VVPN_STATUS_DRIVER_CALL_FAILED;
    }
    return VVPN_STATUS_FAILED;
}

// What the first failed step of opening the adapter left, which the packet
// core reports only as "unable to open VPN driver".
struct OpenTrace {
    std::atomic<int> cause{0};   // its status; 0 until a step fails
    std::atomic<int> holder{0};  // the process that holds the adapter, when that was the cause
};

// Passes every call through to the adapter and keeps the trace of the first
// step of opening it that failed.
class TracedTapDevice final : public platform::TapDevice {
public:
    TracedTapDevice(std::unique_ptr<platform::TapDevice> inner, std::shared_ptr<OpenTrace> trace)
        : inner_(std::move(inner)), trace_(std::move(trace)) {}

    platform::TapStatus checkDriver() override { return note(inner_->checkDriver()); }
    platform::TapStatus findAdapter(std::string_view description, platform::AdapterId& out) override {
        return note(inner_->findAdapter(description, out));
    }
    platform::TapStatus open(const platform::AdapterId& adapter) override { return note(inner_->open(adapter)); }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }
    int queryInfo(platform::DriverInfo& out) override {
        const int result = inner_->queryInfo(out);
        if (result != 0) {
            keep(VVPN_STATUS_DRIVER_CALL_FAILED);
        } else if (out.apiVersion != platform::kDriverApiVersion ||
                   out.apiVersionMinor != platform::kDriverApiVersionMinor) {
            keep(VVPN_STATUS_DRIVER_VERSION);
        }
        return result;
    }
    void setQueueLimit(std::size_t queues) override { inner_->setQueueLimit(queues); }
    std::size_t queueCount() const override { return inner_->queueCount(); }
    int read(std::span<platform::FrameBuffer* const> batch) override { return inner_->read(batch); }
    int read(std::size_t queue, std::span<platform::FrameBuffer* const> batch) override {
        return inner_->read(queue, batch);
    }
    int readyDescriptor(std::size_t queue) const override { return inner_->readyDescriptor(queue); }
    int readReady(std::size_t queue, std::span<platform::FrameBuffer* const> batch) override {
        return inner_->readReady(queue, batch);
    }
    int write(std::span<const uint8_t> frame) override { return inner_->write(frame); }
    int write(std::span<platform::FrameBuffer* const> frames) override { return inner_->write(frames); }
    int write(std::size_t queue, std::span<platform::FrameBuffer* const> frames) override {
        return inner_->write(queue, frames);
    }
    int cancelRead() override { return inner_->cancelRead(); }
    int setCarrier(bool connected) override { return inner_->setCarrier(connected); }

private:
    platform::TapStatus note(platform::TapStatus status) {
        if (!status && keep(statusOfTapError(status))) trace_->holder = status.holder;
        return status;
    }
    // Whether `status` is the first cause.
    bool keep(int status) {
        int none = 0;
        return trace_->cause.compare_exchange_strong(none, status);
    }

    std::unique_ptr<platform::TapDevice> inner_;
    std::shared_ptr<OpenTrace> trace_;
};

// A run that ended without its clean-up (killed, or the machine stopped)
// left its address and routes on the adapter (the ownership lock, taken
// when the adapter was opened, says that no live program holds it); a route still there would
// keep the next tunnel from taking its network. Such a run also left the
// MTU fitted to its path, and the MTU from before it died with it: the
// adapter gets the Ethernet MTU it was made with, so that the next
// disconnect does not keep the fitted one for good.
void clearStaleAdapterState(vpncore::ConnectionList& core, platform::IpHelper& helper) {
    constexpr uint32_t kEthernetMtu = 1500;
    uint32_t adapter = 0;
    std::array<uint8_t, 6> mac;
    core.getAdapterInfo(adapter, mac);
    std::vector<platform::AdapterAddress> addresses;
    const bool leftByAKilledRun = helper.readAdapterAddresses(addresses) == platform::kIpHelperOk &&
                                  std::any_of(addresses.begin(), addresses.end(),
                                              [&](const platform::AdapterAddress& a) { return a.ifIndex == adapter; });
    if (helper.clearAdapterState(adapter) != platform::kIpHelperOk) {
        pxfcommon::log("oldapi: VVpnInit() - unable to clear the VPN adapter's old routes and addresses: %d", errno);
    }
    uint32_t mtu = 0;
    if (leftByAKilledRun && helper.getLinkMtu(adapter, mtu) == platform::kIpHelperOk && mtu != kEthernetMtu) {
        if (helper.setLinkMtu(adapter, kEthernetMtu) == platform::kIpHelperOk) {
            pxfcommon::log("oldapi: VVpnInit() - adapter MTU %u of an earlier run set back to %u", mtu, kEthernetMtu);
        } else {
            pxfcommon::log("oldapi: VVpnInit() - unable to set the adapter MTU back to %u: %d", kEthernetMtu, errno);
        }
    }
}

// Sets the adapter's MTU so that a full frame leaves as one datagram on the
// path to the server, keeping the MTU it had for restoreAdapterMtu. Runs
// under the API lock; a failure only costs speed, so it is logged and
// the connection goes on.
void fitAdapterMtu(vpncore::ConnectionList& core, uint32_t serverAddress) {
    platform::IpHelper& helper = ipHelper();
    uint32_t adapter = 0;
    std::array<uint8_t, 6> mac;
    core.getAdapterInfo(adapter, mac);
    platform::SystemRoute route;
    uint32_t pathMtu = 0;
    uint32_t current = 0;
    if (!helper.findSystemRoute(serverAddress, route) || route.ifIndex == adapter ||
        helper.getLinkMtu(route.ifIndex, pathMtu) != platform::kIpHelperOk ||
        helper.getLinkMtu(adapter, current) != platform::kIpHelperOk) {
        pxfcommon::log("oldapi: adapter MTU left as it is - no path MTU toward the server");
        return;
    }
    const uint32_t fitted = vpncore::adapterMtuForPath(pathMtu);
    if (fitted == 0) {
        pxfcommon::log("oldapi: adapter MTU left at %u - path MTU %u too small", current, pathMtu);
        return;
    }
    Layer& l = layer();
    std::lock_guard hold(l.mtuMu);
    if (fitted != current && helper.setLinkMtu(adapter, fitted) != platform::kIpHelperOk) {
        pxfcommon::log("oldapi: unable to set the adapter MTU to %u: %d", fitted, errno);
        return;
    }
    // A second connection keeps the MTU from before the first.
    if (l.savedMtu == 0) {
        l.mtuAdapter = adapter;
        l.savedMtu = current;
    }
    pxfcommon::log("oldapi: adapter MTU %u for path MTU %u (was %u)", fitted, pathMtu, current);
}

// Gives the adapter back the MTU fitAdapterMtu found on it.
void restoreAdapterMtu() {
    Layer& l = layer();
    std::lock_guard hold(l.mtuMu);
    if (l.savedMtu == 0) return;
    if (ipHelper().setLinkMtu(l.mtuAdapter, l.savedMtu) != platform::kIpHelperOk) {
        pxfcommon::log("oldapi: unable to restore the adapter MTU %u: %d", l.savedMtu, errno);
    } else {
        pxfcommon::log("oldapi: adapter MTU restored to %u", l.savedMtu);
    }
    l.savedMtu = 0;
}

// The whole call has the API lock for writing.
int initLocked(int* driverStatus) {
    int unusedStatus = 0;
    int& status = driverStatus ? *driverStatus : unusedStatus;
    Layer& l = layer();

    int cause = VVPN_STATUS_API_ALREADY_OPENED;
    if (!l.core) {
        vpncore::CoreOptions options;
        if (l.environment.coreOptions) options = l.environment.coreOptions();
        if (!options.ipHelper) options.ipHelper = l.environment.ipHelper;
        if (!options.device) {
            platform::LinuxTapOptions tap;
            tap.lockFolder = l.adapterLockFolder;
            options.device = platform::makeLinuxTapDevice(tap);
        }
        auto trace = std::make_shared<OpenTrace>();
        options.device = std::make_unique<TracedTapDevice>(std::move(options.device), trace);
        platform::IpHelper& helper = options.ipHelper ? *options.ipHelper : ipHelper();
        options.onAdapterGone = [next = std::move(options.onAdapterGone)] {
            signalAdapterGone();
            if (next) next();
        };
        // A new core has a new adapter.
        clearAdapterGone();
        l.core = vpncore::createConnectionList(std::move(options));
        if (l.core) {
            clearStaleAdapterState(*l.core, helper);
            pxfcommon::log("oldapi: VVpnInit() -> vpnCore created, SUCCESS");
            status = VVPN_STATUS_SUCCESS;
            return 0;
        }
        // Opened fine, then failed later (a packet thread did not start).
        cause = trace->cause != 0 ? trace->cause.load() : VVPN_STATUS_FAILED;
        if (cause == VVPN_STATUS_API_ALREADY_OPENED) {
            // Nothing of the adapter was touched: it stays the holder's.
            if (const int holder = trace->holder; holder != 0) {
                libVpnCallbacks().error(LibVpnCallbacks::kVpnMainDriver, kVVpnInitFailed, cause,
                                        "The VPN adapter is in use by another program (process %d)", holder);
            } else {
                libVpnCallbacks().error(LibVpnCallbacks::kVpnMainDriver, kVVpnInitFailed, cause,
                                        "The VPN adapter is in use by another program");
            }
        }
    }

    pxfcommon::log("oldapi: VVpnInit() - ERROR");
    status = cause;
    std::array<char, kStatusTextSize> text;
    VVpnStatusString(text, cause);
    libVpnCallbacks().error(LibVpnCallbacks::kVpnMainDriver, kVVpnInitFailed, cause, "Unable to open VPN driver: %s",
                            text.data());
    return kVVpnInitFailed;
}

// A secret of 128 bytes, or 128 zero bytes for an empty one; none for any
// other length.
const uint8_t* secretBytes(std::span<const uint8_t> secret) {
    static const std::array<uint8_t, kSecretSize> kZeros{};
    if (secret.empty()) return kZeros.data();
    return secret.size() == kSecretSize ? secret.data() : nullptr;
}

// --- status texts ---------------------------------------------------------------

struct StatusText {
    int status;
    const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {1, "Unable to read VPN driver configuration from registry - unable to open registry."},
    {2, "Unable to read VPN driver configuration from registry - call to RegEnumKeyEx() failed."},
    {3, "VPN driver is not properly installed."},
    {4, "Unable to detect Windows version."},
    {5, "This Windows version is not supported."},
    {6, "Out of memory."},
    {7, "Unable to create synchronization event."},
    {8, "Unable to create named event"},
    {9, "Unable to open VPN driver. Call to CreateDosDeviceName() failed."},
    {10, "Unable to open VPN driver. Driver probably disabled."},
    {11, "Unable to open VPN driver. Unable to register event"},
    {12, "API already opened."},
    {13, "API closed."},
    {14, "Operation timeout"},
    {15, "Invalid parameters passed to the function."},
    {16, "Driver call failed."},
    {17, "Item already exists."},
    {18, "VPN connection not found."},
    {19, "Invalid network (routing)."},
    {20, "Invalid network mask (routing)."},
    {21, "Route not found."},
    {22, "Unable to get routing table size."},
    {23, "Unable to get routing table."},
    {24, "Unable to allocate memory for routing table."},
    {25, "Unable to detect network."},
    {26, "Buffer too small."},
    {30, "Incorrect VPN driver version."},
};

}  // namespace

// --- initialisation ---------------------------------------------------------------

cell::GmRwMutex& getApiMutex() { return layer().mu; }

bool isApiInitialised() {
    cell::ReadGuard hold(layer().mu);
    return layer().initialised;
}

int initApi(int* driverStatus) {
    cell::WriteGuard hold(layer().mu);
    if (layer().initialised) {
        if (driverStatus) *driverStatus = VVPN_STATUS_SUCCESS;
        return 0;
    }
    const int result = VVpnInit(driverStatus);
    if (result == 0) layer().initialised = true;
    return result;
}

void closeApi() {
    cell::WriteGuard hold(layer().mu);
    if (!layer().initialised) return;
    VVpnClose();
    layer().initialised = false;
}

int VVpnInit(int* driverStatus) {
    cell::WriteGuard hold(layer().mu);
    return initLocked(driverStatus);
}

void VVpnClose() {
    cell::WriteGuard hold(layer().mu);
    libVpnCallbacks().log(LibVpnCallbacks::kVpnMainDriver, "closing VPN driver");
    restoreAdapterMtu();
    layer().core.reset();
    clearAdapterGone();
    layer().reopenPending = false;
    pxfcommon::log("oldapi: VVpnClose() -> vpnCore deleted, SUCCESS");
}

int VVpnReopenGoneAdapter() {
    cell::WriteGuard hold(layer().mu);
    Layer& l = layer();
    if (l.core ? !l.core->adapterGone() : !l.reopenPending) return 0;
    pxfcommon::log("oldapi: VVpnReopenGoneAdapter() - the adapter was deleted, opening it again");
    {
        // The fitted MTU belonged to the deleted device.
        std::lock_guard mtu(l.mtuMu);
        l.savedMtu = 0;
    }
    l.core.reset();
    const int result = initLocked(nullptr);
    // Not made again yet: the next tunnel tries again.
    l.reopenPending = result != 0;
    return result;
}

void setAdapterLockFolder(std::string folder) {
    Layer& l = layer();
    cell::WriteGuard hold(l.mu);
    l.adapterLockFolder = folder.empty() ? std::string(platform::kDefaultRunFolder) : std::move(folder);
}

void setDriverCallEnvironmentForTest(DriverCallEnvironment environment) {
    cell::WriteGuard hold(layer().mu);
    layer().environment = std::move(environment);
}

std::optional<std::string> vpnAdapterVersion() {
    CoreCall call("vpnAdapterVersion()");
    if (!call.core()) {
        call.closed();
        return std::nullopt;
    }
    std::string version;
    if (!call.core()->getDriverVersion(version)) return std::nullopt;
    return version;
}

// --- connection calls ----------------------------------------------------------------

int VVpnConnectionAdd(uint64_t connectionId, const VVpnConnectionRecord& record) {
    CoreCall call("VVpnConnectionAdd(%" PRIu64 ")", connectionId);
    if (!call.core()) return call.closed();
    if (record.secret.size() != kSecretSize) return call.done(false);
    vpncore::ConnectionParams params;
    params.localAddress = record.localAddress;
    params.peerAddress = record.serverAddress;
    params.peerPort = record.port;
    std::memcpy(params.secret.data(), record.secret.data(), kSecretSize);
    vpncore::ConnectionOptions options;
    options.kind = record.kind;
    options.clientId = record.connectionNumber;
    options.protocolVersion = record.protocolVersion;
    const bool ok = call.core()->addConnection(record.ipConfig, params, options);
    crypto::wipe(params.secret);
    if (ok) fitAdapterMtu(*call.core(), record.serverAddress);
    return call.done(ok);
}

int VVpnConnectionLocalIpUp(std::span<const uint8_t> secret, uint64_t connectionId, uint32_t serverAddress,
                            uint16_t port, const std::atomic<bool>* disconnectRequested) {
    CoreCall call("VVpnConnectionLocalIpUp(%" PRIu64 ")", connectionId);
    if (!call.core()) return call.closed();
    const uint8_t* bytes = secretBytes(secret);
    return call.done(bytes && call.core()->setConnectionIp(serverAddress, port, SecretSpan(bytes, kSecretSize),
                                                           disconnectRequested));
}

int VVpnConnectionDelete(std::span<const uint8_t> secret, uint64_t connectionId, uint32_t serverAddress,
                         uint16_t port) {
    CoreCall call("VVpnConnectionDelete(%" PRIu64 ")", connectionId);
    if (!call.core()) return call.closed();
    const uint8_t* bytes = secretBytes(secret);
    const bool ok = bytes && call.core()->deleteConnection(serverAddress, port, SecretSpan(bytes, kSecretSize));
    if (ok) restoreAdapterMtu();
    return call.done(ok);
}

int VVpnConnectionGetStatus(uint32_t serverAddress, uint16_t port, uint8_t& primarySlot, uint32_t& firstCounter,
                            uint32_t& secondCounter) {
    CoreCall call("VVpnConnectionGetStatus()");
    if (!call.core()) return call.closed();
    vpncore::ConnectionStatus status;
    const bool ok = call.core()->getConnectionStatus(serverAddress, port, status);
    if (ok) {
        primarySlot = status.primarySlot;
        firstCounter = status.lastSentId;
        secondCounter = status.lastAcceptedId;
    }
    return call.done(ok);
}

int VVpnCipherAdd(uint32_t serverAddress, uint16_t port, uint8_t slot, int cipherType, bool primary,
                  std::span<const uint8_t> record) {
    CoreCall call("VVpnCipherAdd()");
    if (!call.core()) return call.closed();
    // The connection is found by address and port; the secret plays no part.
    static const std::array<uint8_t, kSecretSize> kNoSecret{};
    return call.done(call.core()->configureCipher(serverAddress, port, kNoSecret, slot, cipherType, primary, record));
}

int VVpnCipherSetAsPrimary(uint32_t serverAddress, uint16_t port, uint8_t slot) {
    CoreCall call("VVpnCipherSetAsPrimary()");
    if (!call.core()) return call.closed();
    return call.done(call.core()->setPrimaryCipher(serverAddress, port, slot));
}

int VVpnSecretStartSending(uint32_t serverAddress, uint16_t port) {
    CoreCall call("VVpnSecretStartSending()");
    if (!call.core()) return call.closed();
    return call.done(call.core()->startSendingSecret(serverAddress, port), "ERROR_CONNECTION_NOT_FOUND");
}

int VVpnSecretStopSending(uint32_t serverAddress, uint16_t port) {
    CoreCall call("VVpnSecretStopSending()");
    if (!call.core()) return call.closed();
    return call.done(call.core()->stopSendingSecret(serverAddress, port), "ERROR_CONNECTION_NOT_FOUND");
}

int VVpnRouteAdd(bool systemRoute, uint16_t port, uint32_t network, uint32_t mask, uint32_t peerAddress,
                 uint32_t gateway) {
    CoreCall call("VVpnRouteAdd(%d.%d.%d.%d/%d.%d.%d.%d -> %d.%d.%d.%d:%d)", VPN_IP_ARGS(network), VPN_IP_ARGS(mask),
                  VPN_IP_ARGS(peerAddress), hostPort(port));
    if (!call.core()) return call.closed();
    return call.done(call.core()->addVpnRoute(network, mask, peerAddress, port, systemRoute ? gateway : 0));
}

int VVpnRouteDelete(uint32_t network, uint32_t mask) {
    CoreCall call("VVpnRouteDelete(%d.%d.%d.%d/%d.%d.%d.%d)", VPN_IP_ARGS(network), VPN_IP_ARGS(mask));
    if (!call.core()) return call.closed();
    return call.done(call.core()->deleteVpnRoute(network, mask));
}

int VVpnGetVpnAdapterIndex(uint32_t& adapterIndex) {
    CoreCall call("VVpnGetVpnAdapterIndex()");
    if (!call.core()) return call.closed();
    std::array<uint8_t, 6> mac;
    call.core()->getAdapterInfo(adapterIndex, mac);
    return call.done(true);
}

bool VVpnAdapterGone() {
    cell::ReadGuard hold(layer().mu);
    return layer().core && layer().core->adapterGone();
}

int VVpnAdapterGoneEvent() { return layer().adapterGoneEvent.get(); }

// --- system routing calls ----------------------------------------------------------

int VVpnGetRoute(uint32_t& gateway, uint32_t& adapterIndex, uint32_t destination, uint32_t* mask) {
    platform::SystemRoute route;
    bool found = false;
    {
        cell::ReadGuard hold(layer().mu);
        found = ipHelper().findSystemRoute(destination, route);
    }
    if (!found) {
        pxfcommon::log("oldapi: VVpnGetRoute(%d.%d.%d.%d) -> VVPN_STATUS_ROUTE_NOT_FOUND", VPN_IP_ARGS(destination));
        return VVPN_STATUS_ROUTE_NOT_FOUND;
    }
    gateway = route.nextHop;
    adapterIndex = route.ifIndex;
    if (mask) *mask = route.mask;
    pxfcommon::log("oldapi: VVpnGetRoute(%d.%d.%d.%d) -> %d.%d.%d.%d [0x%X] VVPN_STATUS_SUCCESS",
                   VPN_IP_ARGS(destination), VPN_IP_ARGS(gateway), adapterIndex);
    return VVPN_STATUS_SUCCESS;
}

bool VVpnExactRouteExists(uint32_t network, uint32_t mask) {
    platform::SystemRoute route;
    bool exists = false;
    {
        cell::ReadGuard hold(layer().mu);
        exists = ipHelper().findExactSystemRoute(network, mask, route);
    }
    pxfcommon::log("oldapi: VVpnExactRouteExists(%d.%d.%d.%d/%d.%d.%d.%d) -> %s", VPN_IP_ARGS(network),
                   VPN_IP_ARGS(mask), exists ? "true" : "false");
    return exists;
}

int VVpnSysRouteAdd(uint32_t gateway, uint32_t destination) {
    int error = 0;
    {
        cell::ReadGuard hold(layer().mu);
        // The route goes out of the interface that reaches the gateway.
        platform::SystemRoute toGateway;
        if (!ipHelper().findSystemRoute(gateway, toGateway)) {
            error = ENETUNREACH;
        } else if (ipHelper().addSystemRoute(destination, kHostMask, gateway, toGateway.ifIndex) !=
                   platform::kIpHelperOk) {
            error = errno != 0 ? errno : platform::kIpHelperFailed;
        }
    }
    if (error != 0) {
        pxfcommon::log("oldapi: VVpnSysRouteAdd() failed: %d -> ERROR", error);
        return VVPN_STATUS_FAILED;
    }
    pxfcommon::log("oldapi: VVpnSysRouteAdd() -> SUCCESS");
    return VVPN_STATUS_SUCCESS;
}

int VVpnSysRouteRemoveStale(uint32_t destination) {
    int error = 0;
    {
        cell::ReadGuard hold(layer().mu);
        if (ipHelper().deleteStaleHostRoutes(destination) != platform::kIpHelperOk) {
            error = errno != 0 ? errno : platform::kIpHelperFailed;
        }
    }
    if (error != 0) {
        pxfcommon::log("oldapi: VVpnSysRouteRemoveStale() failed: %d -> ERROR", error);
        return VVPN_STATUS_FAILED;
    }
    return VVPN_STATUS_SUCCESS;
}

int VVpnSysRouteDelete(uint32_t destination, uint32_t mask, uint32_t gateway, uint32_t adapterIndex) {
    int error = 0;
    {
        cell::ReadGuard hold(layer().mu);
        if (ipHelper().deleteSystemRoute(destination, mask, gateway, adapterIndex) != platform::kIpHelperOk) {
            error = errno != 0 ? errno : platform::kIpHelperFailed;
        }
    }
    if (error != 0) {
        pxfcommon::log("oldapi: VVpnSysRouteDelete() failed: %d -> ERROR", error);
        return error;
    }
    pxfcommon::log("oldapi: VVpnSysRouteDelete() -> SUCCESS");
    return VVPN_STATUS_SUCCESS;
}

void VVpnStatusString(std::span<char, kStatusTextSize> buffer, int status) {
    pxfcommon::log("oldapi: VVpnStatusString()");
    const char* text = "Unknown error";
    for (const StatusText& entry : kStatusTexts) {
        if (entry.status == status) text = entry.text;
    }
    std::snprintf(buffer.data(), buffer.size(), "%s", text);
}

}  // namespace vantrel::vpn
