#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::platform {

// The description by which the VPN adapter is found (the interface alias on
// Linux) and the name the adapter script gives it by default.
inline constexpr char kAdapterDescription[] = "Vantrel Virtual Network Adapter";
inline constexpr char kDefaultAdapterName[] = "vvnet0";

// Data bytes of one frame buffer.
inline constexpr uint32_t kFrameCapacity = 8192;

// The unit of frames exchanged with the adapter: a length, then the data.
// While empty `length` holds the capacity; after a read it holds the frame
// length. Allocate once and reuse: it is 8200 bytes.
struct FrameBuffer {
    uint32_t length = kFrameCapacity;
    // After a read, where the adapter made the frame's checksums itself: the
    // one's-complement sum (folded, as stored by memcpy) of the frame's bytes
    // from byte 12 on, which spares the tunnel's packet checksum a pass over
    // them. 0 when not known (the bytes from 12 on hold the EtherType, so a
    // known sum is never 0). A reader that fills the buffer otherwise sets 0.
    uint16_t sum12 = 0;
    std::array<uint8_t, kFrameCapacity> data;
};

// The driver's answer to its information request.
struct DriverInfo {
    uint32_t apiVersion = 0;         // 2 for the interface spoken here
    uint32_t apiVersionMinor = 0;    // 1 for the interface spoken here
    std::array<char, 32> version{};  // zero-terminated within the 32 bytes
    std::array<uint8_t, 6> mac{};
};

// The API version words the adapter interface answers.
inline constexpr uint32_t kDriverApiVersion = 2;
inline constexpr uint32_t kDriverApiVersionMinor = 1;

// Why opening the adapter failed. The values are the driver error codes
// that the adapter API reports for each cause.
enum class TapError : int {
    kNone = 0,
    kNoMemory = 2,           // enumeration could not allocate
    kDriverMissing = 5,      // no TUN/TAP device node
    kDriverUnusable = 6,     // the device node cannot be used
    kDriverNotRunning = 7,   // the node exists but no driver answers it
    kEnumFailed = 8,         // interfaces could not be listed
    kNoAdapter = 9,          // no interface carries the description
    kCancelInitFailed = 10,  // the read-cancel event could not be made
    kOpenFailed = 11,        // the adapter could not be attached
};

// A result with the system error (errno) behind it.
struct TapStatus {
    TapError error = TapError::kNone;
    int sysError = 0;
    // kOpenFailed with EBUSY: the process that holds the adapter, 0 when
    // not known.
    int holder = 0;
    explicit operator bool() const { return error == TapError::kNone; }
};

// An adapter found by its description.
struct AdapterId {
    uint32_t ifIndex = 0;
    std::string name;
};

// The virtual Ethernet adapter as the packet core sees its driver.
//
// Threads: open, close and findAdapter are not called concurrently with
// anything else. Once open, one thread reads while others may write, cancel,
// query the information and set the carrier.
// Calls that answer -1 leave the cause in errno.
class TapDevice {
public:
    virtual ~TapDevice() = default;

    // Whether the driver is present and answers: kDriverMissing,
    // kDriverUnusable or kDriverNotRunning otherwise.
    virtual TapStatus checkDriver() = 0;

    // The first adapter (by interface index) whose description contains
    // `description`: kNoAdapter when none, kEnumFailed or kNoMemory when the
    // interfaces cannot be listed.
    virtual TapStatus findAdapter(std::string_view description, AdapterId& out) = 0;

    // Attaches to the adapter found by findAdapter. The cable starts
    // disconnected. kCancelInitFailed or kOpenFailed on failure; an adapter
    // that is already open, here or by another holder, fails with
    // kOpenFailed and EBUSY and is left as it is.
    virtual TapStatus open(const AdapterId& adapter) = 0;

    // Detaches; safe when closed. No read may be running.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // API version words, version text and MAC. 0 or -1.
    virtual int queryInfo(DriverInfo& out) = 0;

    // Queues: a device made with several queues hands each flow's frames to
    // one of them, and each queue may have its own reader. How many queues
    // the next open attaches at most (1 until set; at least 1); a device made
    // with one queue gets one. Called before open.
    // (Devices without queues of their own ignore the limit and have one.)
    virtual void setQueueLimit(std::size_t queues);
    // The queues attached: 0 while closed.
    virtual std::size_t queueCount() const;

    // Blocks until at least one frame is waiting or cancelRead is called,
    // then reads frames into `batch` in order until none is left or the batch
    // is full. Each buffer's `length` is its capacity on entry (at most
    // kFrameCapacity) and the frame length on return. Returns the number of
    // frames read, 0 when cancelled, -1 on failure. A deleted adapter fails
    // every read with ENODEV, ENXIO or EBADFD (see isAdapterGone).
    virtual int read(std::span<FrameBuffer* const> batch) = 0;
    // The same from queue `queue` (< queueCount(); EINVAL otherwise): one
    // reader per queue, each blocked on its own. read(batch) reads queue 0.
    virtual int read(std::size_t queue, std::span<FrameBuffer* const> batch);

    // Reading a queue without a thread blocked on it, for a thread that
    // polls other descriptors too: a descriptor that polls readable while
    // frames, a cancel or the adapter's removal wait on queue `queue`; -1
    // when the device offers none (then read with read()).
    virtual int readyDescriptor(std::size_t queue) const;
    // Reads what waits on `queue` like read, without blocking: 0 when
    // nothing does (or a cancel was waiting, which it takes). A full batch
    // may leave frames that the descriptor does not show: read again before
    // polling it.
    virtual int readReady(std::size_t queue, std::span<FrameBuffer* const> batch);

    // Sends one frame to the system. Returns its length or -1.
    virtual int write(std::span<const uint8_t> frame) = 0;

    // Sends the frames in order, each of its buffer's length, in as few
    // calls to the system as it takes. Returns the sum of their lengths, or
    // -1 when one fails: the frames before it are sent, the rest are not.
    // (By default one write per frame.)
    virtual int write(std::span<FrameBuffer* const> frames);
    // The same through queue `queue` (< queueCount()); the kernel answers a
    // flow on the queue it last came in on. write(frames) uses queue 0.
    virtual int write(std::size_t queue, std::span<FrameBuffer* const> frames);

    // Wakes the blocked read of every queue, which returns 0; on a queue with
    // no read blocked, the next read returns 0 at once. 0 or -1.
    virtual int cancelRead() = 0;

    // Cable plugged in (carrier on) or pulled. Pulling it also removes the
    // addresses the adapter obtained by lease, as a media disconnect does.
    // 0 or -1.
    virtual int setCarrier(bool connected) = 0;
};

// The queues worth asking for on this machine: one per core available to
// the process, at most 4.
std::size_t defaultQueueCount();

// Whether a failed read's errno says that the adapter is gone for good (as
// opposed to a failure that a later read may not meet).
inline bool isAdapterGone(int err) { return err == ENODEV || err == ENXIO || err == EBADFD; }

// Where the Linux device finds the TUN/TAP driver.
struct LinuxTapOptions {
    std::string tunPath = "/dev/net/tun";
    // A root-owned folder (the run folder) for the adapter's ownership lock:
    // open takes an exclusive flock on "adapter-<namespace>-<index>.lock"
    // there before it touches the adapter, and holds it until close or the
    // end of the process (however it ends). A second holder is refused
    // with EBUSY, whether in this process or another. Empty: no lock.
    std::string lockFolder;
};

// The adapter's ownership lock file in `folder` (see LinuxTapOptions) for
// adapter `ifIndex` of the calling thread's network namespace.
std::string adapterLockPath(const std::string& folder, uint32_t ifIndex);

// The TAP device over /dev/net/tun (IFF_TAP | IFF_NO_PI | IFF_VNET_HDR, with
// checksum and TCP segmentation offloads, IFF_MULTI_QUEUE when the device was
// made so), found by its interface alias.
// Reads cut the kernel's large TCP segments into frames of at most the
// adapter's MTU + 14 bytes and finish partial checksums; batch writes
// coalesce consecutive segments of one TCP flow. Works in the network
// namespace of the calling thread.
std::unique_ptr<TapDevice> makeLinuxTapDevice(const LinuxTapOptions& options = {});

}  // namespace vantrel::platform
