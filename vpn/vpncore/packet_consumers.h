#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/tap_device.h"

namespace vantrel::vpncore {

using platform::FrameBuffer;
using platform::kFrameCapacity;

// Receives every datagram of the UDP receiver thread. Must not throw.
class IUdpPacketConsumer {
public:
    // `address` and `port` are the sender's, in network byte order. The bytes
    // are valid only during the call.
    virtual void onUdpPacket(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port) = 0;
    // After each receive round in which at least one socket was readable.
    virtual void onUdpBatchEnd() = 0;
    virtual ~IUdpPacketConsumer() = default;
};

// Receives every frame the adapter reader thread reads. Must not throw.
class IDriverPacketConsumer {
public:
    // The buffer belongs to the reader's batch and is reused after the call;
    // the consumer may write into it (padding, length field) but not keep it.
    virtual void onDriverFrame(FrameBuffer& frame) = 0;
    // The same, with the reader's slot that holds the buffer: the consumer
    // may keep the buffer and put a free one of its own in the slot (the
    // reader reads into that one next), so that the frame is not copied.
    virtual void onDriverFrameSlot(FrameBuffer*& slot) { onDriverFrame(*slot); }
    // After the frames of one driver read, so that their datagrams can leave
    // together.
    virtual void onDriverBatchEnd() {}
    // The adapter is gone (`error`: the errno of the failed read); the
    // reader stops reading. Called once.
    virtual void onDriverGone(int /*error*/) {}
    virtual ~IDriverPacketConsumer() = default;
};

// A source the UDP receiver polls beside its sockets, so that one thread
// serves both. Called on the receiver's thread only.
class IPolledSource {
public:
    struct Served {
        bool more = false;       // more may wait that the descriptor does not show
        std::size_t frames = 0;  // handed on
    };
    // The descriptor to poll for POLLIN; -1 while there is none to poll.
    virtual int pollDescriptor() = 0;
    // Takes what is waiting and hands it on; `more`: serve again before
    // polling.
    virtual Served serve() = 0;
    virtual ~IPolledSource() = default;
};

// Ticked by the timer thread when the consumer says it has work due, and
// whenever the timer is woken. Must not throw.
class ITimerConsumer {
public:
    // No work is due until the timer is woken.
    static constexpr int64_t kNothingDue = INT64_MAX;
    // `now`: whole seconds of the timer's clock. Returns the second of the
    // next tick the consumer needs (after `now`), or kNothingDue.
    virtual int64_t onTimer(int64_t now) = 0;
    virtual ~ITimerConsumer() = default;
};

}  // namespace vantrel::vpncore
