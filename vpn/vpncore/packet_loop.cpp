#include "vpncore/packet_loop.h"

#include <sys/epoll.h>

#include <array>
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

std::unique_ptr<PacketLoop::Reader> PacketLoop::makeReader(uint32_t queue) {
    auto reader = std::make_unique<Reader>();
    reader->loop = this;
    reader->queue = queue;
    reader->batch = std::make_unique_for_overwrite<FrameBuffer[]>(kReadBatch);
    for (uint32_t i = 0; i < kReadBatch; ++i) reader->pointers[i] = &reader->batch[i];
    return reader;
}

bool PacketLoop::startReader(std::unique_ptr<Reader>& reader) {
    std::lock_guard lock(readersMu_);
    if (stop_.load()) return false;
    if (!cell::startThread(&reader->thread, &PacketLoop::threadMain, reader.get(), "vpncore::Reader")) {
        pxfcommon::logFailure(0, 0, "PacketLoop: unable to create reader thread");
        return false;
    }
    readers_.push_back(std::move(reader));
    pxfcommon::log("PacketLoop: reader thread started");
    return true;
}

void PacketLoop::start() {
    const uint32_t queues = driver_.queue_count() > 1 ? driver_.queue_count() : 1;
    shared_ = queues > 1;
    // The descriptors stay the same while the driver is open, which it is
    // for the loop's whole life.
    std::vector<std::unique_ptr<Reader>> threaded;
    for (uint32_t q = 0; q < queues; ++q) {
        const int fd = pollable_ ? driver_.ready_descriptor(q) : -1;
        if (fd >= 0) {
            polled_.push_back(makeReader(q));
            polledFds_.push_back(fd);
        } else {
            threaded.push_back(makeReader(q));
        }
    }
    if (polled_.size() > 1) {
        pollSet_.reset(::epoll_create1(EPOLL_CLOEXEC));
        bool added = static_cast<bool>(pollSet_);
        for (std::size_t i = 0; added && i < polled_.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            added = ::epoll_ctl(pollSet_.get(), EPOLL_CTL_ADD, polledFds_[i], &event) == 0;
        }
        if (!added) {
            // No poll set: the queues past the first get their threads now.
            pollSet_.reset();
            for (std::size_t i = 1; i < polled_.size(); ++i) threaded.push_back(std::move(polled_[i]));
            polled_.resize(1);
            polledFds_.resize(1);
        }
    }
    polledCount_.store(polled_.size(), std::memory_order_relaxed);
    for (auto& reader : threaded) {
        if (!startReader(reader)) {
            stop();
            throw pxfcommon::Exception("unable to start reader thread");
        }
    }
    if (!polled_.empty()) pxfcommon::log("PacketLoop: %zu queue(s) read by the UDP receiver thread", polled_.size());
    started_.store(true, std::memory_order_release);
}

int PacketLoop::pollDescriptor() {
    if (!started_.load(std::memory_order_acquire) || polled_.empty() || stop_.load() || gone_.load()) return -1;
    return pollSet_ ? pollSet_.get() : polledFds_.front();
}

PacketLoop::Served PacketLoop::serve() {
    Served served;
    if (!started_.load(std::memory_order_acquire) || polled_.empty() || stop_.load()) return served;
    uint32_t count = 0;
    if (!pollSet_) {
        // One polled queue: its descriptor is the one polled.
        served.more = readOnce(*polled_.front(), false, count) && count == kReadBatch;
        served.frames = count;
        return served;
    }
    // Which queues have frames: those the poll set shows, and those that
    // filled a batch last time (the rest of a segment waits unseen).
    uint64_t due = polledMore_;
    std::array<epoll_event, 8> events;
    const int n = ::epoll_wait(pollSet_.get(), events.data(), static_cast<int>(events.size()), 0);
    for (int e = 0; e < n; ++e) due |= uint64_t{1} << events[e].data.u64;
    polledMore_ = 0;
    for (std::size_t i = 0; i < polled_.size(); ++i) {
        if (!(due & (uint64_t{1} << i))) continue;
        const bool read = readOnce(*polled_[i], false, count);
        served.frames += count;
        if (!read) return served;  // the adapter is gone
        if (count < kReadBatch) continue;
        // Bulk traffic: a queue other than the first gets a thread of its own.
        if (polled_[i]->queue != 0) {
            handOver(i);
            served.more = true;  // the indices moved: look at the rest next time
            return served;
        }
        polledMore_ |= uint64_t{1} << i;
    }
    served.more = polledMore_ != 0;
    return served;
}

void PacketLoop::handOver(std::size_t index) {
    if (::epoll_ctl(pollSet_.get(), EPOLL_CTL_DEL, polledFds_[index], nullptr) != 0) return;  // stays polled
    std::unique_ptr<Reader> reader = std::move(polled_[index]);
    const int fd = polledFds_[index];
    polled_.erase(polled_.begin() + static_cast<std::ptrdiff_t>(index));
    polledFds_.erase(polledFds_.begin() + static_cast<std::ptrdiff_t>(index));
    if (!startReader(reader)) {
        // Polled on: a thread is a help, not a need.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = polled_.size();
        if (::epoll_ctl(pollSet_.get(), EPOLL_CTL_ADD, fd, &event) == 0) {
            polled_.push_back(std::move(reader));
            polledFds_.push_back(fd);
        } else {
            pxfcommon::logFailure(0, 0, "PacketLoop: queue %u can be read no more", reader->queue);
            retired_.push_back(std::move(reader));  // its buffers may be the consumer's
        }
    }
    // The poll set's entries name indices of polled_: number them afresh.
    polledMore_ = 0;
    for (std::size_t i = 0; i < polled_.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        (void)::epoll_ctl(pollSet_.get(), EPOLL_CTL_MOD, polledFds_[i], &event);
    }
    polledCount_.store(polled_.size(), std::memory_order_relaxed);
}

std::size_t PacketLoop::readerCountForTest() const {
    std::lock_guard lock(readersMu_);
    return readers_.size();
}

PacketLoop::~PacketLoop() { stop(); }

void PacketLoop::stop() {
    {
        std::lock_guard lock(readersMu_);
        bool any = started_.load();
        for (auto& reader : readers_) any |= static_cast<bool>(reader->thread);
        if (!any || stop_.load()) return;
        std::lock_guard stopLock(stopMu_);
        stop_.store(true);
    }
    stopCv_.notify_all();
    driver_.cancel_pending_read();
    pxfcommon::log("PacketLoop: waiting for the reader thread to stop");
    // No reader is added once stop_ is set; the list stays as it is.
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
