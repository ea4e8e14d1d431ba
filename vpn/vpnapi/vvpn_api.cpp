/*
 * Wraps a TapDevice behind a C-style interface in which each call returns 0 or a byte count on
 * success and -1 on failure, reporting the cause through infoHook (plain text) or errorHook (a
 * DriverErrorCode plus a system error). open runs load_module, which checks the driver, finds the
 * adapter by description through get_if_index and opens it, and then check_api_version, closing
 * the device again if the version check fails. Public read, write and query calls first check that
 * the device is open and check their arguments, then hand off to do_ methods that call the device.
 */
#include "vpnapi/vvpn_api.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <span>

namespace vantrel::vpnapi {

namespace {
// Each format takes the calling operation's name first; kIoctlFailed also takes the errno of the
// failed device call.
constexpr char kNotOpened[] = "%s(): Device isn't opened.";
constexpr char kInvalidParameters[] = "%s(): Invalid parameters.";
constexpr char kIoctlFailed[] = "%s(): DeviceIoControl(): %d";
}  // namespace

VVpnApi::VVpnApi(std::unique_ptr<platform::TapDevice> device) : device_(std::move(device)) {}

// Closes the device if it is still open, so dropping an open VVpnApi releases the adapter.
VVpnApi::~VVpnApi() { unload_module(); }

// The default hooks discard everything; a subclass overrides them to log.
void VVpnApi::infoHook(const char*, va_list) {}

void VVpnApi::errorHook(int, int, const char*, va_list) {}

// Forwards the arguments unformatted to infoHook and saves and restores errno around it, so a
// caller reading errno after a failed call sees the device's value, not one left behind by the
// hook.
void VVpnApi::info(const char* format, ...) {
    const int saved = errno;
    va_list args;
    va_start(args, format);
    infoHook(format, args);
    va_end(args);
    errno = saved;
}

// Same errno guard as info, for errorHook with its error code and system error.
void VVpnApi::error(int code, int sysError, const char* format, ...) {
    const int saved = errno;
    va_list args;
    va_start(args, format);
    errorHook(code, sysError, format, args);
    va_end(args);
    errno = saved;
}

// A null device counts as closed, as does a device that reports itself closed.
bool VVpnApi::isOpen() const { return device_ && device_->isOpen(); }

// The closed-device message goes through info, not error, so it carries no error code.
bool VVpnApi::opened(const char* operation) {
    if (isOpen()) return true;
    info(kNotOpened, operation);
    return false;
}

bool VVpnApi::queryInfo(const char* operation, platform::DriverInfo& out) {
    // Only a 0 result from the device counts as success; the errno of the failure is logged.
    if (device_->queryInfo(out) == 0) return true;
    info(kIoctlFailed, operation, errno);
    return false;
}

int VVpnApi::open(uint32_t* ifIndex) {
    // Both early rejections happen before the device is touched, so an already open device stays
    // open and `*ifIndex` is left as it was.
    if (!ifIndex) {
        error(kDrvInvalidParameters, 0, "Invalid parameters.");
        return -1;
    }
    if (isOpen()) {
        error(kDrvAlreadyOpen, 0, "VPN device is already opened.");
        return -1;
    }
    // load_module zeroes `*ifIndex` before anything else, so any failure inside it leaves 0 there.
    if (load_module(ifIndex) < 0) return -1;
    // The version query needs the open device, so it runs after load_module; on a mismatch the
    // device is closed again and the index cleared.
    if (check_api_version() < 0) {
        unload_module();
        *ifIndex = 0;
        return -1;
    }
    // The index is cached only once every step has succeeded.
    ifIndex_ = *ifIndex;
    return 0;
}

int VVpnApi::load_module(uint32_t* ifIndex) {
    // A null `ifIndex` is allowed here: the results go to a local instead.
    uint32_t unused = 0;
    uint32_t& out = ifIndex ? *ifIndex : unused;
    out = 0;
    if (!device_) {
        error(kDrvNotInstalled, ENODEV, "VPN driver isn't installed.");
        return -1;
    }
    const platform::TapStatus driver = device_->checkDriver();
    // kDriverNotRunning is reported with system error 0; every error without its own case, such as
    // an unusable driver, becomes kDrvCantOpenDriver.
    switch (driver.error) {
        case platform::TapError::kNone: break;
        case platform::TapError::kDriverMissing:
            error(kDrvNotInstalled, driver.sysError, "VPN driver isn't installed.");
            return -1;
        case platform::TapError::kDriverNotRunning:
            error(kDrvNotRunning, 0, "VPN driver is not running. (VPN device is disabled?)");
            return -1;
        default: error(kDrvCantOpenDriver, driver.sysError, "Couldn't open VPN driver."); return -1;
    }
    uint32_t index = 0;
    // The adapter lookup must come first: it stores adapter_, which the device open below uses.
    if (get_if_index(&index) < 0) return -1;
    const platform::TapStatus opened = device_->open(adapter_);
    // The cancel-setup failure is tested before the general failure test so that it keeps its own
    // code.
    if (opened.error == platform::TapError::kCancelInitFailed) {
        error(kDrvCantInitReading, opened.sysError, "Couldn't initialize reading from VPN device.");
        return -1;
    }
    if (!opened) {
        error(kDrvCantOpenDevice, opened.sysError, "Couldn't open VPN device.");
        return -1;
    }
    // The index is published only after the device has opened.
    out = index;
    return 0;
}

void VVpnApi::unload_module() {
    if (isOpen()) device_->close();
    // Clears the cached index even when the device was already closed.
    ifIndex_ = 0;
}

int VVpnApi::get_if_index(uint32_t* ifIndex) {
    if (!ifIndex || !device_) {
        error(kDrvInvalidParameters, 0, "Invalid parameters.");
        return -1;
    }
    platform::AdapterId found;
    const platform::TapStatus s = device_->findAdapter(platform::kAdapterDescription, found);
    switch (s.error) {
        case platform::TapError::kNone: break;
        case platform::TapError::kNoMemory:
            error(kDrvNoMemory, s.sysError, "Not enough memory for enumerating network adapters.");
            return -1;
        case platform::TapError::kNoAdapter:
            // Reports ENOENT as the system error, whatever the device returned.
            error(kDrvAdapterNotFound, ENOENT, "Couldn't find \"%s\"", platform::kAdapterDescription);
            return -1;
        default: error(kDrvCantEnumerate, s.sysError, "Couldn't enumerate network adapters."); return -1;
    }
    // Remembered for load_module's device open.
    adapter_ = found;
    *ifIndex = found.ifIndex;
    info("%s: if_index=%d", "VVpnApi::get_if_index", static_cast<int>(found.ifIndex));
    return 0;
}

int VVpnApi::check_api_version() {
    platform::DriverInfo di;
    // A closed device reports EBADF; otherwise the errno left by the failed query.
    if (!isOpen() || device_->queryInfo(di) < 0) {
        error(kDrvCantCheckApiVersion, isOpen() ? errno : EBADF, "Couldn't check API version of VPN driver.");
        return -1;
    }
    // Both the major and the minor version must match exactly; a newer driver is rejected too.
    if (di.apiVersion != platform::kDriverApiVersion || di.apiVersionMinor != platform::kDriverApiVersionMinor) {
        error(kDrvInvalidApiVersion, 0, "Invalid API version of VPN driver.");
        return -1;
    }
    return 0;
}

int VVpnApi::read(FrameBuffer* const* frames, uint32_t* count) { return readBlock("VVpnApi::read", 0, frames, count); }

int VVpnApi::read_queue(uint32_t queue, FrameBuffer* const* frames, uint32_t* count) {
    return readBlock("VVpnApi::read_queue", queue, frames, count);
}

int VVpnApi::read_ready(uint32_t queue, FrameBuffer* const* frames, uint32_t* count) {
    return readBlock("VVpnApi::read_ready", queue, frames, count, false);
}

int VVpnApi::ready_descriptor(uint32_t queue) const { return isOpen() ? device_->readyDescriptor(queue) : -1; }

int VVpnApi::readBlock(const char* name, uint32_t queue, FrameBuffer* const* frames, uint32_t* count, bool wait) {
    if (!opened(name)) return -1;
    // A closed device fails in opened() first; queue_count is 0 while closed, so any queue would
    // fail here anyway.
    if (!frames || !count || *count == 0 || queue >= queue_count()) {
        info(kInvalidParameters, name);
        return -1;
    }
    for (uint32_t i = 0; i < *count; ++i) {
        if (!frames[i]) {
            info(kInvalidParameters, name);
            return -1;
        }
        // Each buffer's length is reset to the full capacity so the device may fill it completely,
        // whatever length it held before.
        frames[i]->length = kFrameCapacity;
    }
    FrameBlock block{*count, frames, queue, wait};
    const int bytes = do_read(block);
    *count = bytes < 0 ? 0 : block.count;
    return bytes;
}

int VVpnApi::write(uint32_t count, FrameBuffer* const* frames) {
    return writeBlock("VVpnApi::write", 0, count, frames);
}

int VVpnApi::write_queue(uint32_t queue, uint32_t count, FrameBuffer* const* frames) {
    return writeBlock("VVpnApi::write_queue", queue, count, frames);
}

int VVpnApi::writeBlock(const char* name, uint32_t queue, uint32_t count, FrameBuffer* const* frames) {
    if (!opened(name)) return -1;
    // A zero count is rejected, and so is any frame longer than the buffer capacity; every frame
    // is checked before the device is called, so a bad frame means nothing is sent.
    if (!frames || count == 0 || queue >= queue_count()) {
        info(kInvalidParameters, name);
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!frames[i] || frames[i]->length > kFrameCapacity) {
            info(kInvalidParameters, name);
            return -1;
        }
    }
    return do_write(FrameBlock{count, frames, queue});
}

void VVpnApi::set_queue_limit(uint32_t queues) {
    // Forwarded even while closed, because the limit takes effect when the device opens.
    if (device_) device_->setQueueLimit(queues);
}

uint32_t VVpnApi::queue_count() const { return isOpen() ? static_cast<uint32_t>(device_->queueCount()) : 0; }

int VVpnApi::do_read(FrameBlock& block) {
    const std::span<FrameBuffer* const> batch(block.frames, block.count);
    // `wait` selects the blocking read or the one that returns at once with whatever is waiting.
    const int frames = block.wait ? device_->read(block.queue, batch) : device_->readReady(block.queue, batch);
    if (frames < 0) {
        // errno is read before logging and set again afterwards, so the reader still sees the
        // device's errno.
        const int err = errno;  // the reader decides by it; logging may change it
        info("%s(): ReadFile(): %d", "VVpnApi::do_read", err);
        errno = err;
        return -1;
    }
    // The device returns a frame count; the byte result is the sum of the delivered frames'
    // lengths. Example: frames of 100, 200 and 300 bytes give a count of 3 and a result of 600. A
    // cancelled read delivers 0 frames and returns 0.
    block.count = static_cast<uint32_t>(frames);
    int bytes = 0;
    for (uint32_t i = 0; i < block.count; ++i) bytes += static_cast<int>(block.frames[i]->length);
    return bytes;
}

int VVpnApi::do_write(const FrameBlock& block) {
    // One call for the whole block: the adapter layer coalesces what it can.
    const int bytes = device_->write(block.queue, std::span<FrameBuffer* const>(block.frames, block.count));
    if (bytes < 0) {
        info("%s(): WriteFile(): %d", "VVpnApi::do_write", errno);
        return -1;
    }
    return bytes;
}

// Fails without touching the device when it is closed.
int VVpnApi::cancel_pending_read() {
    if (!opened("VVpnApi::cancel_pending_read")) return -1;
    return do_cancel();
}

int VVpnApi::do_cancel() {
    if (device_->cancelRead() < 0) {
        info(kIoctlFailed, "VVpnApi::do_cancel", errno);
        return -1;
    }
    return 0;
}

int VVpnApi::get_mac(std::span<uint8_t, 6> mac) {
    // Zero-filled before the open check, so every failure leaves all six bytes at 0.
    std::fill(mac.begin(), mac.end(), 0);
    if (!opened("VVpnApi::get_mac")) return -1;
    return do_get_mac(mac);
}

int VVpnApi::do_get_mac(std::span<uint8_t, 6> mac) {
    platform::DriverInfo di;
    if (!queryInfo("VVpnApi::do_get_mac", di)) return -1;
    std::copy(di.mac.begin(), di.mac.end(), mac.begin());
    return 0;
}

int VVpnApi::get_version_string(std::span<char, 32> text) {
    std::fill(text.begin(), text.end(), '\0');
    if (!opened("VVpnApi::get_version_string")) return -1;
    return do_get_version_string(text);
}

int VVpnApi::do_get_version_string(std::span<char, 32> text) {
    platform::DriverInfo di;
    if (!queryInfo("VVpnApi::do_get_version_string", di)) return -1;
    // Copies at most 31 characters so there is room for the terminator. Example: a version field
    // of 32 characters with no terminator copies 31 and writes '\0' at index 31.
    const std::size_t n = strnlen(di.version.data(), text.size() - 1);
    std::copy_n(di.version.begin(), n, text.begin());
    text[n] = '\0';
    return 0;
}

int VVpnApi::set_cable_status(uint32_t state) {
    if (!opened("VVpnApi::set_cable_status")) return -1;
    return do_set_cable_status(state);
}

int VVpnApi::do_set_cable_status(uint32_t state) {
    // Any nonzero state turns the carrier on; only 0 turns it off.
    if (device_->setCarrier(state != 0) < 0) {
        info(kIoctlFailed, "VVpnApi::do_set_cable_status", errno);
        return -1;
    }
    return 0;
}

}  // namespace vantrel::vpnapi
