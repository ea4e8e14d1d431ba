#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <sys/types.h>

#include "platform/tap_device.h"
#include "platform/vnet_offload.h"
#include "utils/unique_fd.h"

namespace vantrel::vpn_server {

// The server's own TAP device: the end of the tunnel where its kernel
// answers pings and TCP. It lives in the network namespace of the thread
// that opens it and vanishes when it is closed. The device does no ARP: the
// kernel sends its frames without asking for the client's MAC, and the data
// channel routes them by IPv4 destination.
class ServerTap {
public:
    // Makes the device `name` with `address`/`mask` (host order), the MTU and
    // up. With `offload` the kernel hands over TCP segments of up to 64 KB
    // and partial checksums, which the reads cut into frames of at most MTU
    // + 14 bytes with complete checksums; a read may then leave frames
    // pending (see pending()). Writes take the vnet header in both modes.
    // Empty on success, else what failed.
    std::string open(const std::string& name, uint32_t address, uint32_t mask, int mtu, bool offload = false);
    void close();

    // Non-blocking; poll it for POLLIN, but only when nothing is pending.
    int fd() const { return fd_.get(); }
    const std::array<uint8_t, 6>& mac() const { return mac_; }
    int ifIndex() const { return ifIndex_; }

    // Frames cut from a segment that the last read did not take whole; the
    // device's fd does not poll readable for them.
    bool pending() const { return rx_ && rx_->pending(); }

    // One frame; -1 with errno (EAGAIN when none is waiting).
    ssize_t read(std::span<uint8_t> frame);
    ssize_t write(std::span<const uint8_t> frame);

    // Fills `batch` in order with the frames waiting (pending ones first),
    // each buffer's length its capacity on entry and the frame length on
    // return. Returns the frames read, 0 when none is waiting, -1 with errno.
    int read(std::span<platform::FrameBuffer* const> batch);
    // Writes the frames in order, consecutive segments of one TCP flow as
    // one packet where the kernel takes it. Returns the sum of the frame
    // lengths or -1 with errno (the frames before the failing one are sent).
    int write(std::span<platform::FrameBuffer* const> frames);

private:
    utils::UniqueFd fd_;
    std::array<uint8_t, 6> mac_{};
    int ifIndex_ = 0;
    std::unique_ptr<platform::VnetReceiver> rx_;  // the reader's: what the last read left over
};

}  // namespace vantrel::vpn_server
