/*
 * Default queue methods for TapDevice subclasses with a single queue: queue 0 maps to the plain
 * read and write calls. Any other queue fails with EINVAL, and the non-blocking ready path always
 * fails with ENOTSUP.
 */
#include "platform/tap_device.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vantrel::platform {

// A device with one queue: the queue calls are the plain ones on queue 0.

void TapDevice::setQueueLimit(std::size_t) {}

std::size_t TapDevice::queueCount() const { return isOpen() ? 1 : 0; }

int TapDevice::read(std::size_t queue, std::span<FrameBuffer* const> batch) {
    if (queue != 0) {
        errno = EINVAL;
        return -1;
    }
    return read(batch);
}

int TapDevice::readyDescriptor(std::size_t) const { return -1; }

int TapDevice::readReady(std::size_t, std::span<FrameBuffer* const>) {
    errno = ENOTSUP;
    return -1;
}

int TapDevice::write(std::span<FrameBuffer* const> frames) {
    long bytes = 0;
    for (const FrameBuffer* f : frames) {
        // Each frame's length is capped at kFrameCapacity so a wrong length field cannot read past
        // the buffer's data.
        const int n = write(std::span<const uint8_t>(f->data.data(), std::min<std::size_t>(f->length, kFrameCapacity)));
        if (n < 0) return -1;
        bytes += n;
    }
    // Bytes add up in a long and are capped at INT_MAX, because the total of many frames can
    // exceed what the int return can hold.
    return static_cast<int>(std::min<long>(bytes, INT_MAX));
}

int TapDevice::write(std::size_t queue, std::span<FrameBuffer* const> frames) {
    if (queue != 0) {
        errno = EINVAL;
        return -1;
    }
    return write(frames);
}

}  // namespace vantrel::platform
