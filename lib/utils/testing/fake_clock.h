#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "utils/clock.h"

namespace vantrel::utils::testing {

// Moves only when a test advances it; safe to read from any thread.
class FakeClock final : public Clock {
public:
    explicit FakeClock(uint64_t startMs = 1) : now_(startMs) {}
    uint64_t nowMs() const override { return now_.load(); }
    void advance(std::chrono::milliseconds d) { now_ += static_cast<uint64_t>(d.count()); }
    void set(uint64_t ms) { now_ = ms; }

private:
    std::atomic<uint64_t> now_;
};

}  // namespace vantrel::utils::testing
