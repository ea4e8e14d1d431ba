#pragma once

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

}  // namespace vantrel::utils
