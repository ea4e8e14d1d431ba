#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/tap_device.h"
#include "utils/unique_fd.h"

namespace vantrel::platform::testing {

// In-memory adapter for tests of everything above the adapter layer. Frames
// the test pushes are what the system "sent" to the adapter; frames written
// through the device are collected for the test to take. Every knob may be
// turned from any thread.
class FakeTapDevice final : public TapDevice {
public:
    struct Adapter {
        uint32_t ifIndex = 0;
        std::string name;
        std::string description;
    };

    // One adapter: index 7, "vvnet0", the adapter description; API 2.1,
    // version "fake 1.0", MAC 02:56:54:00:00:01; driver present.
    FakeTapDevice();

    // --- Set-up -----------------------------------------------------------
    void setDriverStatus(TapStatus status);  // checkDriver's answer
    void setAdapters(std::vector<Adapter> adapters);
    void setFindStatus(TapStatus status);  // findAdapter's answer when not kNone
    void setOpenStatus(TapStatus status);  // open's answer when not kNone
    void setInfo(const DriverInfo& info);
    void setInfoError(int err);  // queryInfo fails with err; 0 heals
    // The next `count` reads fail with `err` (-1) without blocking.
    void failReads(int count, int err);
    void setWriteError(int err);    // writes fail with err; 0 heals
    void holdWrites(bool hold);     // batch writes wait while held
    void setCarrierError(int err);  // setCarrier fails with err; 0 heals
    // The queues the device was made with (1 by default); open attaches as
    // many as setQueueLimit asks for, up to these. Every queue reads from the
    // one store of pushed frames.
    void setDeviceQueues(std::size_t queues);
    // Offers readyDescriptor for queue 0, with `allQueues` for every queue
    // (an eventfd each, kept readable while a read of its queue would not
    // block); off by default.
    void offerReadyDescriptor(bool offer, bool allQueues = false);

    // --- Traffic ----------------------------------------------------------
    // Queues a frame for the reader; wakes a blocked read.
    void pushFrame(std::span<const uint8_t> frame);
    // Queues frames, all at once, that only queue `queue` reads (before the
    // frames every queue reads).
    void pushFramesTo(std::size_t queue, const std::vector<std::vector<uint8_t>>& frames);
    // Frames written so far, oldest first; the store is emptied. `sums`,
    // when given, receives each frame's FrameBuffer::sum12 as written (0 for
    // a frame written from bytes).
    std::vector<std::vector<uint8_t>> takeWritten(std::vector<uint16_t>* sums = nullptr);
    // Waits until at least `count` written frames are stored.
    bool waitWritten(std::size_t count, std::chrono::milliseconds timeout);
    // Waits until at least `count` reads are blocked waiting for frames.
    bool waitReadBlocked(std::chrono::milliseconds timeout, std::size_t count = 1);
    // Waits until a batch write waits in holdWrites.
    bool waitWriteHeld(std::chrono::milliseconds timeout);

    // --- Observation ------------------------------------------------------
    bool carrier() const;
    std::size_t pendingFrames() const;
    uint64_t readCalls() const;
    uint64_t writeCalls() const;  // calls of either write
    AdapterId openedAdapter() const;

    // --- TapDevice --------------------------------------------------------
    TapStatus checkDriver() override;
    TapStatus findAdapter(std::string_view description, AdapterId& out) override;
    TapStatus open(const AdapterId& adapter) override;
    void close() override;
    bool isOpen() const override;
    int queryInfo(DriverInfo& out) override;
    void setQueueLimit(std::size_t queues) override;
    std::size_t queueCount() const override;
    int read(std::span<FrameBuffer* const> batch) override;
    int read(std::size_t queue, std::span<FrameBuffer* const> batch) override;
    int write(std::span<const uint8_t> frame) override;
    // One call, however many frames: stores them all.
    int write(std::span<FrameBuffer* const> frames) override;
    int write(std::size_t queue, std::span<FrameBuffer* const> frames) override;
    int cancelRead() override;
    int setCarrier(bool connected) override;
    int readyDescriptor(std::size_t queue) const override;
    int readReady(std::size_t queue, std::span<FrameBuffer* const> batch) override;

private:
    int readLocked(std::unique_lock<std::mutex>& lock, std::size_t queue, std::span<FrameBuffer* const> batch,
                   bool wait);
    // Makes each ready descriptor readable exactly while a read of its
    // queue would not block.
    void updateReadyLocked();

    mutable std::mutex mu_;  // guards everything below; leaf lock
    std::condition_variable changed_;
    TapStatus driverStatus_;
    TapStatus openStatus_;
    TapStatus findStatus_;
    std::vector<Adapter> adapters_;
    DriverInfo info_;
    int infoError_ = 0;
    int failReadsLeft_ = 0;
    int readError_ = 0;
    int writeError_ = 0;
    bool holdWrites_ = false;
    std::size_t writesHeld_ = 0;
    int carrierError_ = 0;
    bool open_ = false;
    AdapterId opened_;
    bool carrier_ = false;
    std::size_t deviceQueues_ = 1;
    std::size_t queueLimit_ = 1;
    std::vector<bool> cancelled_;  // per attached queue; empty while closed
    std::size_t readsBlocked_ = 0;
    static constexpr std::size_t kMaxReadyQueues = 16;
    std::deque<std::vector<uint8_t>> toRead_;
    std::array<std::deque<std::vector<uint8_t>>, kMaxReadyQueues> toReadOn_;  // per queue, by pushFramesTo
    std::vector<std::vector<uint8_t>> written_;
    std::vector<uint16_t> writtenSums_;  // one per frame of written_
    uint64_t readCalls_ = 0;
    uint64_t writeCalls_ = 0;
    std::array<utils::UniqueFd, kMaxReadyQueues> ready_;  // eventfds; valid while offered
    std::array<bool, kMaxReadyQueues> readySignalled_{};
};

}  // namespace vantrel::platform::testing
