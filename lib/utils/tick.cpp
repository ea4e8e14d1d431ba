/*
 * Widens a wrapping 32-bit millisecond tick to 64-bit time and builds a whole-second timer on a
 * Clock.
 */
#include "utils/tick.h"

#include <ctime>

namespace vantrel::utils {

TickCounter::TickCounter(std::function<uint32_t()> source) : source_(std::move(source)) {}

uint64_t TickCounter::now() {
    std::lock_guard lock(mu_);
    const uint32_t tick = source_();
    // The lock is held across source_ so that two callers cannot both see the same wrap: last_
    // 0xFFFFFFF0 followed by tick 0x10 adds 2^32 and returns 2^32 + 0x10.
    if (last_ > tick) base_ += uint64_t{1} << 32;
    last_ = tick;
    return base_ + tick;
}

uint32_t systemTick32() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    return static_cast<uint32_t>(ms);
}

uint64_t tickCount64() {
    static TickCounter counter(systemTick32);
    return counter.now();
}

IntervalTimer::IntervalTimer(int64_t seconds, const Clock& clock) : clock_(clock), seconds_(seconds) {}

void IntervalTimer::restart() {
    std::lock_guard lock(mu_);
    startMs_ = clock_.nowMs();
    if (startMs_ == 0) startMs_ = 1;  // 0 means "not started"
}

void IntervalTimer::stop() {
    std::lock_guard lock(mu_);
    startMs_ = 0;
}

bool IntervalTimer::isExpired() {
    std::lock_guard lock(mu_);
    if (startMs_ == 0) return false;
    const uint64_t elapsedMs = clock_.nowMs() - startMs_;
    // Only whole seconds count: with seconds_ 5, 4999 ms elapsed gives 4, so the timer has not
    // expired yet.
    return static_cast<int64_t>(elapsedMs / 1000) >= seconds_;
}

}  // namespace vantrel::utils
