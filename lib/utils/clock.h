#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vantrel::utils {

// Monotonic milliseconds. Intervals of seconds or more (keepalives, time-outs,
// reconnects, key periods) read a Clock& so that tests can run them on a
// FakeClock in no time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t nowMs() const = 0;
};

// steady_clock, the process-wide default.
class SteadyClock final : public Clock {
public:
    uint64_t nowMs() const override;
};
Clock& steadyClock();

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

}  // namespace vantrel::utils
