#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "utils/clock.h"
#include "utils/thread.h"
#include "vpncore/packet_consumers.h"

namespace vantrel::vpncore {

// The "vpncore::Timer" thread: ticks the consumer with the clock's whole
// seconds when the second the consumer asked for has come, when woken, and
// once more after the wait that stop ends. Between ticks it sleeps: an idle
// tunnel costs no wake-up per second.
class Timer {
public:
    // No limit to a wait: the consumer's due time or a wake-up ends it.
    static constexpr std::chrono::milliseconds kNoLimit{0};

    // The thread starts with start(). `clock` must outlive the timer.
    // `longestWait` bounds every wait (kNoLimit: none); tests that move a
    // FakeClock shorten it, so that the thread looks at the clock again.
    explicit Timer(ITimerConsumer& consumer, const utils::Clock& clock = utils::steadyClock(),
                   std::chrono::milliseconds longestWait = kNoLimit);
    // Stops the thread (see stop).
    ~Timer();

    // Starts the thread, which ticks the consumer from then on: only once
    // the consumer is complete. Throws pxfcommon::Exception when it cannot.
    // Call once.
    void start();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Stops the thread; returns as soon as its current tick is done.
    // Idempotent; wake() stays safe to call afterwards.
    void stop();

    // Makes the thread tick now (work may have become due sooner than the
    // consumer said). Any thread; cheap when the thread is already awake.
    void wake();

    // Ticks so far; for tests.
    uint64_t ticksForTest() const { return ticks_.load(std::memory_order_relaxed); }

private:
    static void threadMain(void* self);
    void run();

    ITimerConsumer& consumer_;
    const utils::Clock& clock_;
    const std::chrono::milliseconds longestWait_;

    std::mutex mu_;  // guards signalled_; a leaf lock
    std::condition_variable event_;
    bool signalled_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> ticks_{0};
    cell::ThreadHandle thread_;
};

}  // namespace vantrel::vpncore
