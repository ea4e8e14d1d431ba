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
// seconds after every wait of `period` (one second by default), and once
// more after the wait that stop ends.
class Timer {
public:
    // The thread starts with start(). `clock` must outlive the timer.
    explicit Timer(ITimerConsumer& consumer, const utils::Clock& clock = utils::steadyClock(),
                   std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    // Stops the thread; returns as soon as its current tick is done.
    ~Timer();

    // Starts the thread, which ticks the consumer from then on: only once
    // the consumer is complete. Throws pxfcommon::Exception when it cannot.
    // Call once.
    void start();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    static void threadMain(void* self);
    void run();

    ITimerConsumer& consumer_;
    const utils::Clock& clock_;
    const std::chrono::milliseconds period_;

    std::mutex mu_;  // guards signalled_; a leaf lock
    std::condition_variable event_;
    bool signalled_ = false;
    std::atomic<bool> stop_{false};
    cell::ThreadHandle thread_;
};

}  // namespace vantrel::vpncore
