#pragma once

#include <cstdint>
#include <functional>

#include "utils/clock.h"
#include "utils/mutex.h"

namespace vantrel::utils {

// Widens a 32-bit millisecond tick that wraps every 49.7 days to 64 bits: the
// base grows by 2^32 whenever the tick is seen smaller than on the previous
// call. Never runs backwards as long as it is read at least once per wrap.
class TickCounter {
public:
    explicit TickCounter(std::function<uint32_t()> source);
    uint64_t now();

private:
    std::function<uint32_t()> source_;
    cell::VMutex mu_;  // guards last_ and base_; a leaf lock
    uint32_t last_ = 0;
    uint64_t base_ = 0;
};

// Milliseconds since system start, wrap-safe, over the system's 32-bit tick.
uint64_t tickCount64();

// The system's 32-bit millisecond tick (monotonic time, wrapping).
uint32_t systemTick32();

// One-shot elapsed-time check in whole seconds. Not started after
// construction; once expired it stays expired until the next restart().
class IntervalTimer {
public:
    // `clock` must outlive the timer; by default tickCount64's steady time.
    explicit IntervalTimer(int64_t seconds, const Clock& clock = steadyClock());

    void restart();
    // Back to "not started": isExpired() is false until the next restart().
    void stop();
    bool isExpired();

private:
    const Clock& clock_;
    const int64_t seconds_;
    cell::VMutex mu_;       // guards startMs_; a leaf lock
    uint64_t startMs_ = 0;  // 0: not started
};

}  // namespace vantrel::utils
