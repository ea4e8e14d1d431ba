#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vantrel::utils {

// Monotonic milliseconds. Intervals of seconds or more (keepalives, time-outs,
// reconnects, key periods) read a Clock& so that tests can run them on a
// FakeClock in no time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t nowMs() const = 0;
    // How long `span` of this clock's time lasts in real time, for a wait on
    // a real timer until a time of this clock.
    virtual std::chrono::milliseconds realSpan(std::chrono::milliseconds span) const { return span; }
};

// steady_clock, the process-wide default.
class SteadyClock final : public Clock {
public:
    uint64_t nowMs() const override;
};
Clock& steadyClock();

// steady_clock, `scale` times as fast: a service run under a test root
// passes its long intervals in a fraction of the time.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(uint32_t scale);
    uint64_t nowMs() const override;
    std::chrono::milliseconds realSpan(std::chrono::milliseconds span) const override;

private:
    const uint32_t scale_;
    const uint64_t startMs_;
};

// Speeds up a program's long intervals in tests: an integer 1-1000.
inline constexpr const char* kTimeScaleVariable = "VANTREL_TIME_SCALE";

// The clock of a program running under the test root `testRoot` (empty:
// none): steady time, or under a test root as many times as fast as
// kTimeScaleVariable says. Without a test root, or with a scale that is not
// a whole 1-1000, the variable is ignored, so that it cannot change a
// program the system starts. The first valid scale read stays for the
// process.
const Clock& testScaledClock(std::string_view testRoot);

}  // namespace vantrel::utils
