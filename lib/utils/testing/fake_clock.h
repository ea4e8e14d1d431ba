#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "utils/clock.h"

namespace vantrel::utils::testing {

// Moves only when a test advances it; safe to read from any thread. A wait
// on a real timer for a span of it lasts that span divided by `realDivisor`
// (a pause that would only slow a test down).
class FakeClock final : public Clock {
public:
    explicit FakeClock(uint64_t startMs = 1, int64_t realDivisor = 1) : now_(startMs), realDivisor_(realDivisor) {}
    uint64_t nowMs() const override { return now_.load(); }
    std::chrono::milliseconds realSpan(std::chrono::milliseconds span) const override { return span / realDivisor_; }
    void advance(std::chrono::milliseconds d) { now_ += static_cast<uint64_t>(d.count()); }
    void set(uint64_t ms) { now_ = ms; }

private:
    std::atomic<uint64_t> now_;
    const int64_t realDivisor_;
};

}  // namespace vantrel::utils::testing
