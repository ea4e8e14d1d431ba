/*
 * Implements FakeTapDevice under one mutex. Frames a test pushes are read by the code under test,
 * and frames it writes are collected for the test to take. Reads draw first from the per-queue
 * lists in toReadOn_, then from the shared toRead_; a blocking read waits on changed_, which
 * pushes, cancelRead, close and failReads notify. Optional eventfds per queue mirror whether a
 * read would return at once, kept in step by updateReadyLocked after each change. open sizes the
 * queue set to the smaller of queueLimit_ and deviceQueues_, and cancelled_ doubles as the list of
 * open queues.
 */
#include "platform/testing/fake_tap_device.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vantrel::platform::testing {

FakeTapDevice::FakeTapDevice() {
    // One default adapter, so findAdapter succeeds without set-up.
    adapters_.push_back({7, kDefaultAdapterName, kAdapterDescription});
    info_.apiVersion = kDriverApiVersion;
    info_.apiVersionMinor = kDriverApiVersionMinor;
    // Copies at most size minus one bytes, leaving the last byte untouched.
    std::strncpy(info_.version.data(), "fake 1.0", info_.version.size() - 1);
    info_.mac = {0x02, 0x56, 0x54, 0x00, 0x00, 0x01};
}

void FakeTapDevice::setDriverStatus(TapStatus status) {
    std::lock_guard lock(mu_);
    driverStatus_ = status;
}

void FakeTapDevice::setAdapters(std::vector<Adapter> adapters) {
    std::lock_guard lock(mu_);
    adapters_ = std::move(adapters);
}

void FakeTapDevice::setFindStatus(TapStatus status) {
    std::lock_guard lock(mu_);
    findStatus_ = status;
}

void FakeTapDevice::setOpenStatus(TapStatus status) {
    std::lock_guard lock(mu_);
    openStatus_ = status;
}

void FakeTapDevice::setInfo(const DriverInfo& info) {
    std::lock_guard lock(mu_);
    info_ = info;
}

void FakeTapDevice::setInfoError(int err) {
    std::lock_guard lock(mu_);
    infoError_ = err;
}

void FakeTapDevice::failReads(int count, int err) {
    std::lock_guard lock(mu_);
    // The next `count` reads fail with `err`; pending failures count as ready, so a blocked reader
    // wakes and fails.
    failReadsLeft_ = count;
    readError_ = err;
    updateReadyLocked();
    changed_.notify_all();
}

void FakeTapDevice::setWriteError(int err) {
    std::lock_guard lock(mu_);
    writeError_ = err;
}

void FakeTapDevice::setCarrierError(int err) {
    std::lock_guard lock(mu_);
    carrierError_ = err;
}

void FakeTapDevice::setDeviceQueues(std::size_t queues) {
    std::lock_guard lock(mu_);
    // At least one queue: 0 becomes 1.
    deviceQueues_ = std::max<std::size_t>(queues, 1);
}

void FakeTapDevice::offerReadyDescriptor(bool offer, bool allQueues) {
    std::lock_guard lock(mu_);
    for (std::size_t q = 0; q < kMaxReadyQueues; ++q) {
        // Only queue 0 gets a descriptor unless allQueues; fresh eventfds start unsignalled, so
        // the flags reset and updateReadyLocked then signals those already ready.
        ready_[q].reset(offer && (q == 0 || allQueues) ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
        readySignalled_[q] = false;
    }
    updateReadyLocked();
}

// Caller holds mu_. A queue is ready while open and within the open set, with a cancel, shared or
// own frames, or failures pending; shared frames make every queue ready. Only changes touch the
// eventfd: writing 1 makes it readable, reading resets its counter.
void FakeTapDevice::updateReadyLocked() {
    for (std::size_t q = 0; q < kMaxReadyQueues; ++q) {
        if (!ready_[q]) continue;
        const bool ready = open_ && q < cancelled_.size() &&
                           (cancelled_[q] || !toRead_.empty() || !toReadOn_[q].empty() || failReadsLeft_ > 0);
        if (ready == readySignalled_[q]) continue;
        uint64_t value = 1;
        const ssize_t n =
            ready ? ::write(ready_[q].get(), &value, sizeof value) : ::read(ready_[q].get(), &value, sizeof value);
        // The flag changes only after a full 8-byte transfer, so a failed one is retried next
        // time.
        if (n == sizeof value) readySignalled_[q] = ready;
    }
}

int FakeTapDevice::readyDescriptor(std::size_t queue) const {
    std::lock_guard lock(mu_);
    // -1 when closed, for a queue outside the open set, or with no descriptor offered.
    return open_ && queue < cancelled_.size() && queue < kMaxReadyQueues && ready_[queue] ? ready_[queue].get() : -1;
}

void FakeTapDevice::pushFramesTo(std::size_t queue, const std::vector<std::vector<uint8_t>>& frames) {
    std::lock_guard lock(mu_);
    // Frames for a queue at or above kMaxReadyQueues are dropped.
    if (queue >= kMaxReadyQueues) return;
    for (const auto& f : frames) toReadOn_[queue].push_back(f);
    updateReadyLocked();
    changed_.notify_all();
}

void FakeTapDevice::pushFrame(std::span<const uint8_t> frame) {
    std::lock_guard lock(mu_);
    toRead_.emplace_back(frame.begin(), frame.end());
    updateReadyLocked();
    changed_.notify_all();
}

std::vector<std::vector<uint8_t>> FakeTapDevice::takeWritten(std::vector<uint16_t>* sums) {
    std::lock_guard lock(mu_);
    // The sums run parallel to the frames, 0 for frames from the single-frame write; both lists
    // are emptied even when `sums` is null.
    if (sums) *sums = std::exchange(writtenSums_, {});
    writtenSums_.clear();
    return std::exchange(written_, {});
}

bool FakeTapDevice::waitWritten(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
}

void FakeTapDevice::holdWrites(bool hold) {
    {
        std::lock_guard lock(mu_);
        holdWrites_ = hold;
    }
    // Notified after unlocking, so held batch writes go on.
    changed_.notify_all();
}

bool FakeTapDevice::waitWriteHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Lets a test know a writer is parked in holdWrites.
    return changed_.wait_for(lock, timeout, [&] { return writesHeld_ > 0; });
}

bool FakeTapDevice::waitReadBlocked(std::chrono::milliseconds timeout, std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return readsBlocked_ >= count; });
}

bool FakeTapDevice::carrier() const {
    std::lock_guard lock(mu_);
    return carrier_;
}

std::size_t FakeTapDevice::pendingFrames() const {
    std::lock_guard lock(mu_);
    return toRead_.size();
}

uint64_t FakeTapDevice::readCalls() const {
    std::lock_guard lock(mu_);
    return readCalls_;
}

uint64_t FakeTapDevice::writeCalls() const {
    std::lock_guard lock(mu_);
    return writeCalls_;
}

AdapterId FakeTapDevice::openedAdapter() const {
    std::lock_guard lock(mu_);
    return opened_;
}

TapStatus FakeTapDevice::checkDriver() {
    std::lock_guard lock(mu_);
    return driverStatus_;
}

TapStatus FakeTapDevice::findAdapter(std::string_view description, AdapterId& out) {
    std::lock_guard lock(mu_);
    // A status set to failure is returned as it is before any search.
    if (!findStatus_) return findStatus_;
    for (const Adapter& a : adapters_) {
        // Substring match, first adapter wins; an empty description matches the first adapter.
        if (a.description.find(description) != std::string::npos) {
            out = {a.ifIndex, a.name};
            return {};
        }
    }
    return {TapError::kNoAdapter, ENODEV};
}

TapStatus FakeTapDevice::open(const AdapterId& adapter) {
    std::lock_guard lock(mu_);
    if (!openStatus_) return openStatus_;
    // A second open without close fails with EBUSY.
    if (open_) return {TapError::kOpenFailed, EBUSY};
    open_ = true;
    opened_ = adapter;
    carrier_ = false;
    // With queueLimit_ 4 and deviceQueues_ 2, two queues open, none cancelled.
    cancelled_.assign(std::min(queueLimit_, deviceQueues_), false);
    updateReadyLocked();
    return {};
}

void FakeTapDevice::close() {
    std::lock_guard lock(mu_);
    open_ = false;
    cancelled_.clear();
    carrier_ = false;
    updateReadyLocked();
    // Wakes blocked reads, which then fail with EBADF; pending frames stay.
    changed_.notify_all();
}

bool FakeTapDevice::isOpen() const {
    std::lock_guard lock(mu_);
    return open_;
}

int FakeTapDevice::queryInfo(DriverInfo& out) {
    std::lock_guard lock(mu_);
    if (!open_ || infoError_ != 0) {
        // Closed answers EBADF ahead of any set info error.
        errno = open_ ? infoError_ : EBADF;
        return -1;
    }
    out = info_;
    return 0;
}

void FakeTapDevice::setQueueLimit(std::size_t queues) {
    std::lock_guard lock(mu_);
    // At least 1; used only by the next open.
    queueLimit_ = std::max<std::size_t>(queues, 1);
}

std::size_t FakeTapDevice::queueCount() const {
    std::lock_guard lock(mu_);
    // 0 while closed.
    return cancelled_.size();
}

int FakeTapDevice::read(std::span<FrameBuffer* const> batch) { return read(0, batch); }

int FakeTapDevice::read(std::size_t queue, std::span<FrameBuffer* const> batch) {
    std::unique_lock lock(mu_);
    return readLocked(lock, queue, batch, true);
}

int FakeTapDevice::readReady(std::size_t queue, std::span<FrameBuffer* const> batch) {
    std::unique_lock lock(mu_);
    return readLocked(lock, queue, batch, false);
}

int FakeTapDevice::readLocked(std::unique_lock<std::mutex>& lock, std::size_t queue,
                              std::span<FrameBuffer* const> batch, bool wait) {
    // Every way out may change what the queues have waiting.
    struct Update {
        FakeTapDevice& device;
        // Destroyed before return while the caller's lock is still held, so the update runs under
        // mu_.
        ~Update() { device.updateReadyLocked(); }
    } update{*this};
    ++readCalls_;
    if (!open_) {
        errno = EBADF;
        return -1;
    }
    // The queue check comes before any pending failure is consumed.
    if (queue >= cancelled_.size()) {
        errno = EINVAL;
        return -1;
    }
    // A pending failure is consumed before waiting, even with frames queued.
    if (failReadsLeft_ > 0) {
        --failReadsLeft_;
        errno = readError_;
        return -1;
    }
    // Queues at or past kMaxReadyQueues share queue 0's own list.
    std::deque<std::vector<uint8_t>>& own = toReadOn_[queue < kMaxReadyQueues ? queue : 0];
    // Closing counts as ready, so a blocked read returns at close.
    auto ready = [&] { return !open_ || cancelled_[queue] || !own.empty() || !toRead_.empty() || failReadsLeft_ > 0; };
    // readReady never blocks; with nothing ready it returns 0.
    if (!ready() && !wait) return 0;
    if (!ready()) {
        // Counted and notified before waiting, so waitReadBlocked sees the parked reader.
        ++readsBlocked_;
        changed_.notify_all();
        changed_.wait(lock, ready);
        --readsBlocked_;
    }
    // A cancel wins over frames: the read returns 0 once and the frames stay for the next read.
    if (open_ && cancelled_[queue]) {
        cancelled_[queue] = false;
        return 0;
    }
    // Closed while waiting gives EBADF; a failure set while waiting is consumed.
    if (!open_ || failReadsLeft_ > 0) {
        if (failReadsLeft_ > 0) --failReadsLeft_;
        errno = open_ ? readError_ : EBADF;
        return -1;
    }
    int frames = 0;
    for (FrameBuffer* buf : batch) {
        // Chosen per frame: with one own frame, two shared and a batch of three, the own frame
        // comes first, then both shared ones.
        std::deque<std::vector<uint8_t>>& from = own.empty() ? toRead_ : own;
        if (from.empty()) break;
        const std::vector<uint8_t>& f = from.front();
        // buf->length on entry is the room, capped at kFrameCapacity; a 2000-byte frame into 1500
        // bytes of room gives 1500, and the rest is lost with the popped frame.
        const std::size_t cap = std::min<std::size_t>(buf->length, kFrameCapacity);
        const std::size_t n = std::min(cap, f.size());
        std::copy_n(f.begin(), n, buf->data.begin());
        buf->length = static_cast<uint32_t>(n);
        from.pop_front();
        ++frames;
    }
    return frames;
}

int FakeTapDevice::write(std::span<const uint8_t> frame) {
    std::lock_guard lock(mu_);
    // The single-frame write ignores holdWrites and queues, and records sum 0.
    ++writeCalls_;
    if (!open_ || writeError_ != 0) {
        errno = open_ ? writeError_ : EBADF;
        return -1;
    }
    written_.emplace_back(frame.begin(), frame.end());
    writtenSums_.push_back(0);
    changed_.notify_all();
    return static_cast<int>(frame.size());
}

int FakeTapDevice::write(std::span<FrameBuffer* const> frames) { return write(0, frames); }

int FakeTapDevice::write(std::size_t queue, std::span<FrameBuffer* const> frames) {
    std::unique_lock lock(mu_);
    // The hold comes before counting and checks, so a held write counts once released, and a close
    // during the hold makes it fail.
    if (holdWrites_) {
        ++writesHeld_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holdWrites_; });
        --writesHeld_;
    }
    ++writeCalls_;
    // The queue is checked only while open; closed gives EBADF.
    if (open_ && queue >= cancelled_.size()) {
        errno = EINVAL;
        return -1;
    }
    if (!open_ || writeError_ != 0) {
        errno = open_ ? writeError_ : EBADF;
        return -1;
    }
    int bytes = 0;
    for (const FrameBuffer* f : frames) {
        // Each frame is capped at kFrameCapacity; the result is total bytes, not frames.
        const std::size_t n = std::min<std::size_t>(f->length, kFrameCapacity);
        written_.emplace_back(f->data.begin(), f->data.begin() + static_cast<std::ptrdiff_t>(n));
        writtenSums_.push_back(f->sum12);
        bytes += static_cast<int>(n);
    }
    changed_.notify_all();
    return bytes;
}

int FakeTapDevice::cancelRead() {
    std::lock_guard lock(mu_);
    if (!open_) {
        errno = EBADF;
        return -1;
    }
    // Every open queue's next read returns 0 once.
    cancelled_.assign(cancelled_.size(), true);
    updateReadyLocked();
    changed_.notify_all();
    return 0;
}

int FakeTapDevice::setCarrier(bool connected) {
    std::lock_guard lock(mu_);
    if (!open_ || carrierError_ != 0) {
        errno = open_ ? carrierError_ : EBADF;
        return -1;
    }
    // Only recorded; each open sets it back to false.
    carrier_ = connected;
    return 0;
}

}  // namespace vantrel::platform::testing
