#include "vpncore/packet_loop.h"

#include <cerrno>
#include <chrono>
#include <new>

#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {
namespace {

// Back-off after consecutive failed reads: 1, 2, 4 ... ms, at most 500 ms,
// so a broken driver costs a few wake-ups a second instead of a core.
constexpr uint32_t kMaxBackOffMs = 500;

}  // namespace

PacketLoop::PacketLoop(vpnapi::VVpnApi& driver, IDriverPacketConsumer& consumer, bool pollable)
    : driver_(driver), consumer_(consumer), pollable_(pollable) {
    // Room for the bookkeeping only: the buffers come as the traffic needs them.
    buffers_.reserve(kPoolSize * 2);
    pool_.reserve(kPoolSize * 2);
    queue_.reserve(kWriteBatch);
    writing_.reserve(kWriteBatch);
}

void PacketLoop::start() {
    const uint32_t queues = driver_.queue_count() > 1 ? driver_.queue_count() : 1;
    shared_ = queues > 1;
    auto makeReader = [&](uint32_t q) {
        auto reader = std::make_unique<Reader>();
        reader->loop = this;
        reader->queue = q;
        reader->batch = std::make_unique_for_overwrite<FrameBuffer[]>(kReadBatch);
        for (uint32_t i = 0; i < kReadBatch; ++i) reader->pointers[i] = &reader->batch[i];
        return reader;
    };
    uint32_t first = 0;
    // The descriptor stays the same while the driver is open, which it is
    // for the loop's whole life.
    if (pollable_ && (polledFd_ = driver_.ready_descriptor(0)) >= 0) {
        polled_ = makeReader(0);
        first = 1;
    }
    for (uint32_t q = first; q < queues; ++q) readers_.push_back(makeReader(q));
    for (auto& reader : readers_) {
        if (!cell::startThread(&reader->thread, &PacketLoop::threadMain, reader.get(), "vpncore::Reader")) {
            pxfcommon::logFailure(0, 0, "PacketLoop: unable to create reader thread");
            stop();
            throw pxfcommon::Exception("unable to start reader thread");
        }
        pxfcommon::log("PacketLoop: reader thread started");
    }
    if (polled_) pxfcommon::log("PacketLoop: queue 0 read by the UDP receiver thread");
    started_.store(true, std::memory_order_release);
}

int PacketLoop::pollDescriptor() {
    if (!started_.load(std::memory_order_acquire) || !polled_ || stop_.load() || gone_.load()) return -1;
    return polledFd_;
}

bool PacketLoop::serve() {
    if (!started_.load(std::memory_order_acquire) || !polled_ || stop_.load()) return false;
    uint32_t count = 0;
    return readOnce(*polled_, false, count) && count == kReadBatch;
}

PacketLoop::~PacketLoop() { stop(); }

void PacketLoop::stop() {
    bool any = polled_ != nullptr;
    for (auto& reader : readers_) any |= static_cast<bool>(reader->thread);
    if (!any || stop_.load()) return;
    {
        std::lock_guard lock(stopMu_);
        stop_.store(true);
    }
    stopCv_.notify_all();
    driver_.cancel_pending_read();
    pxfcommon::log("PacketLoop: waiting for the reader thread to stop");
    for (auto& reader : readers_) cell::joinThread(reader->thread);
    pxfcommon::log("PacketLoop: reader thread stopped");
}

FrameBuffer* PacketLoop::getBuffer() {
    FrameBuffer* frame = nullptr;
    return getBuffers(std::span<FrameBuffer*>(&frame, 1)) == 1 ? frame : nullptr;
}

std::size_t PacketLoop::getBuffers(std::span<FrameBuffer*> out) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (; n < out.size() && !pool_.empty(); ++n) {
        out[n] = pool_.back();
        pool_.pop_back();
    }
    try {
        for (; n < out.size(); ++n) {
            // Kept for good: it joins the pool when it comes back. Its bytes
            // stay unwritten until a frame fills them.
            buffers_.push_back(std::make_unique_for_overwrite<FrameBuffer>());
            out[n] = buffers_.back().get();
        }
    } catch (const std::bad_alloc&) {}
    return n;
}

void PacketLoop::queue(FrameBuffer* frame) { queue(std::span<FrameBuffer* const>(&frame, 1)); }

void PacketLoop::queue(std::span<FrameBuffer* const> frames) {
    std::unique_lock lock(mu_);
    for (FrameBuffer* frame : frames) {
        while (queue_.size() >= kWriteBatch) {
            lock.unlock();
            flush();
            lock.lock();
        }
        queue_.push_back(frame);
    }
}

void PacketLoop::returnBuffer(FrameBuffer* frame) {
    if (!frame) return;
    std::lock_guard lock(mu_);
    frame->length = kFrameCapacity;
    frame->sum12 = 0;
    try {
        pool_.push_back(frame);
    } catch (const std::bad_alloc&) {
        // Only a buffer made while the pool ran dry can land here; it stays
        // owned by buffers_ and is merely not reused.
    }
}

void PacketLoop::flush() {
    std::lock_guard write(writeMu_);
    {
        // Both keep their reserved room: nothing allocates.
        std::lock_guard lock(mu_);
        writing_.swap(queue_);
    }
    if (writing_.empty()) return;
    if (driver_.write(static_cast<uint32_t>(writing_.size()), writing_.data()) < 0)
        pxfcommon::logFailure(0, 0, "Unable to send packet(s) to driver - write failed");
    std::lock_guard lock(mu_);
    for (FrameBuffer* frame : writing_) {
        frame->length = kFrameCapacity;
        frame->sum12 = 0;
        try {
            pool_.push_back(frame);
        } catch (const std::bad_alloc&) {}
    }
    writing_.clear();
}

std::size_t PacketLoop::poolSizeForTest() const {
    std::lock_guard lock(mu_);
    return pool_.size();
}

std::size_t PacketLoop::buffersMadeForTest() const {
    std::lock_guard lock(mu_);
    return buffers_.size();
}

void PacketLoop::threadMain(void* reader) {
    Reader& r = *static_cast<Reader*>(reader);
    r.loop->run(r);
}

void PacketLoop::backOff(uint32_t failures) {
    if (failures < 2) return;
    const uint32_t shift = failures - 2 < 9 ? failures - 2 : 9;
    const uint32_t ms = (1u << shift) < kMaxBackOffMs ? (1u << shift) : kMaxBackOffMs;
    std::unique_lock lock(stopMu_);
    stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void PacketLoop::run(Reader& reader) {
    uint32_t count = 0;
    while (!stop_.load() && readOnce(reader, true, count)) {}
}

bool PacketLoop::readOnce(Reader& reader, bool wait, uint32_t& count) {
    // The slots may hold buffers the consumer swapped in.
    for (FrameBuffer* frame : reader.pointers) {
        frame->length = kFrameCapacity;
        frame->sum12 = 0;  // a driver that knows it says so
    }
    count = kReadBatch;
    const int result = !wait     ? driver_.read_ready(reader.queue, reader.pointers.data(), &count)
                       : shared_ ? driver_.read_queue(reader.queue, reader.pointers.data(), &count)
                                 : driver_.read(reader.pointers.data(), &count);
    if (result < 0) {
        count = 0;
        const int err = errno;
        if (platform::isAdapterGone(err)) {
            // No later read can succeed: say so at once instead of
            // retrying a device that no longer exists.
            if (!gone_.exchange(true)) consumer_.onDriverGone(err);
            return false;
        }
        // A polled queue backs off on the receiver's thread: the adapter
        // carries nothing while its reads fail anyway.
        const uint32_t failures = failedReads_.fetch_add(1, std::memory_order_relaxed) + 1;
        backOff(failures);
        return true;
    }
    failedReads_.store(0, std::memory_order_relaxed);
    if (count > kReadBatch) count = kReadBatch;
    if (count == 0) return true;
    std::unique_lock<std::mutex> turn;
    if (shared_) turn = std::unique_lock(consumerMu_);
    for (uint32_t i = 0; i < count && !stop_.load(std::memory_order_relaxed); ++i)
        consumer_.onDriverFrameSlot(reader.pointers[i]);
    consumer_.onDriverBatchEnd();
    return true;
}

}  // namespace vantrel::vpncore
