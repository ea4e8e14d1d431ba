#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/tap_device.h"

namespace vantrel::vpnapi {

using platform::FrameBuffer;
using platform::kFrameCapacity;

// Driver error codes handed to the error hook.
enum DriverErrorCode : int {
    kDrvNoMemory = 2,
    kDrvInvalidApiVersion = 3,
    kDrvInvalidParameters = 4,
    kDrvNotInstalled = 5,
    kDrvCantOpenDriver = 6,
    kDrvNotRunning = 7,
    kDrvCantEnumerate = 8,
    kDrvAdapterNotFound = 9,
    kDrvCantInitReading = 10,
    kDrvCantOpenDevice = 11,
    kDrvCantCheckApiVersion = 19,
    kDrvAlreadyOpen = 21,
};

// The user-mode interface to the virtual adapter's driver. Results are 0 (or
// a byte count) for success and -1 for failure; every failure is reported
// once through a hook and nothing throws.
//
// Threads: open and unload_module run alone. While open, one thread reads;
// writes, cancel, MAC and version queries and cable changes may come from
// other threads (writes serialised by the caller).
class VVpnApi {
public:
    // `device` is the adapter layer to drive; by default the TAP device.
    explicit VVpnApi(std::unique_ptr<platform::TapDevice> device = platform::makeLinuxTapDevice());
    virtual ~VVpnApi();
    VVpnApi(const VVpnApi&) = delete;
    VVpnApi& operator=(const VVpnApi&) = delete;

    // Opens the adapter and checks the driver's API version; stores the
    // adapter's interface index here and in `*ifIndex`. Codes
    // kDrvInvalidParameters (4) (null `ifIndex`) and kDrvAlreadyOpen (21)
    // leave an open device untouched.
    int open(uint32_t* ifIndex);

    // Driver checks, adapter lookup by description, device open. 0 or -1;
    // `*ifIndex` is 0 on failure.
    int load_module(uint32_t* ifIndex);
    // Closes the device when open. Also done by the destructor.
    void unload_module();

    // The first adapter whose description contains the adapter description.
    int get_if_index(uint32_t* ifIndex);
    // Requires API version words 2 and 1.
    int check_api_version();

    // Reads up to `*count` frames into `frames[0..*count)`, blocking until one
    // arrives or cancel_pending_read. Sets each buffer's length to its
    // capacity first and `*count` to the frames delivered (0 when cancelled).
    // Returns the bytes read or -1.
    int read(FrameBuffer* const* frames, uint32_t* count);
    // Writes `count` frames, each of its buffer's length. Returns the bytes
    // written or -1 (frames before the failing one are sent).
    int write(uint32_t count, FrameBuffer* const* frames);

    // Adapter queues. Before open: how many to attach at most (1 until set);
    // a device made with one queue gets one. queue_count: how many are
    // attached (0 while closed). read_queue and write_queue are read and
    // write on queue `queue` (< queue_count, else "Invalid parameters."):
    // each queue may have its own reader; read and write use queue 0.
    void set_queue_limit(uint32_t queues);
    uint32_t queue_count() const;
    int read_queue(uint32_t queue, FrameBuffer* const* frames, uint32_t* count);
    int write_queue(uint32_t queue, uint32_t count, FrameBuffer* const* frames);
    // For a thread that polls other descriptors too: a descriptor that
    // polls readable while queue `queue` has frames (or a cancel or the
    // adapter's removal) waiting, -1 when the device offers none; and a
    // read_queue that does not block (*count 0 when nothing waits). After
    // a full batch, read again before polling.
    int ready_descriptor(uint32_t queue) const;
    int read_ready(uint32_t queue, FrameBuffer* const* frames, uint32_t* count);

    // Ends the pending read of every queue, or a queue's next read when none
    // is pending there.
    int cancel_pending_read();

    int get_mac(std::span<uint8_t, 6> mac);
    // Version text, zero-terminated, at most 31 characters.
    int get_version_string(std::span<char, 32> text);
    // 1 connected, 0 disconnected.
    int set_cable_status(uint32_t state);

    bool isOpen() const;
    uint32_t ifIndex() const { return ifIndex_; }

protected:
    // The frame request block: how many frames and where, and the queue.
    struct FrameBlock {
        uint32_t count = 0;
        FrameBuffer* const* frames = nullptr;
        uint32_t queue = 0;
        bool wait = true;  // block until frames arrive
    };

    int do_read(FrameBlock& block);
    int do_write(const FrameBlock& block);
    int do_cancel();
    int do_get_mac(std::span<uint8_t, 6> mac);
    int do_get_version_string(std::span<char, 32> text);
    int do_set_cable_status(uint32_t state);

    // Hooks; both do nothing here. `format` is this class's own text.
    virtual void infoHook(const char* format, va_list args);
    virtual void errorHook(int code, int sysError, const char* format, va_list args);

    platform::TapDevice& device() { return *device_; }

private:
    // read/read_queue and write/write_queue, logging as `name`.
    int readBlock(const char* name, uint32_t queue, FrameBuffer* const* frames, uint32_t* count, bool wait = true);
    int writeBlock(const char* name, uint32_t queue, uint32_t count, FrameBuffer* const* frames);
    // Whether the device is open; logs "Device isn't opened." for `operation` when not.
    bool opened(const char* operation);
    // The driver's information; logs the failure for `operation`.
    bool queryInfo(const char* operation, platform::DriverInfo& out);
    [[gnu::format(printf, 2, 3)]] void info(const char* format, ...);
    [[gnu::format(printf, 4, 5)]] void error(int code, int sysError, const char* format, ...);

    std::unique_ptr<platform::TapDevice> device_;
    platform::AdapterId adapter_;  // set by get_if_index
    uint32_t ifIndex_ = 0;
};

}  // namespace vantrel::vpnapi
