#pragma once

// Reads and writes on a TAP descriptor opened with IFF_VNET_HDR, shared by
// the adapter layer and the test VPN server's own TAP.

#include <sys/types.h>

#include <cstdint>
#include <span>

#include "platform/tap_device.h"
#include "platform/vnet_offload.h"

namespace vantrel::platform {

// The offloads offered to the kernel: checksums left partial and TCP/IPv4
// segments of up to 64 KB (also with ECN), which the reader cuts into frames.
unsigned vnetOffloadFlags();

// Sets the header size and order on `fd` (attached with IFF_VNET_HDR) and,
// with `offloads`, offers them (else the kernel hands over only ordinary
// frames behind a plain header). 0 or -1 with errno.
int enableVnetHeader(int fd, bool offloads = true);

// Withdraws the offloads, so that a persistent device left behind does not
// hand large segments to the next program that attaches without the header.
void disableVnetOffload(int fd);

// One read of `fd` into `rx`: the bytes read, -1 with errno (EAGAIN on a
// non-blocking fd with nothing waiting).
ssize_t readVnetPacket(int fd, VnetReceiver& rx);

// Writes `frames` in order, consecutive TCP segments of one flow coalesced
// where the kernel takes them as one (a coalesced write the kernel refuses
// goes again frame by frame). Returns the sum of the frame lengths, or -1
// with errno: the frames before the failing one are sent.
int writeVnetFrames(int fd, std::span<FrameBuffer* const> frames);

// Writes one frame behind a plain header. Its length or -1 with errno.
int writeVnetFrame(int fd, std::span<const uint8_t> frame);

}  // namespace vantrel::platform
