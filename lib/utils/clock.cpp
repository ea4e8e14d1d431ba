/*
 * Provides the process's steady millisecond clock and a faster clock for test runs.
 * testScaledClock returns the shared steadyClock() whenever scaling does not apply, and a single
 * scaled clock otherwise.
 */
#include "utils/clock.h"

#include <cerrno>
#include <cstdlib>

namespace vantrel::utils {

uint64_t SteadyClock::nowMs() const {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A scale of 0 becomes 1, so realSpan never divides by zero. The start time is fixed at
// construction.
ScaledClock::ScaledClock(uint32_t scale) : scale_(scale > 0 ? scale : 1), startMs_(steadyClock().nowMs()) {}

// Only the time since construction is multiplied: at scale 10, 2 s of real time reads as startMs_
// + 20000.
uint64_t ScaledClock::nowMs() const { return startMs_ + (steadyClock().nowMs() - startMs_) * scale_; }

std::chrono::milliseconds ScaledClock::realSpan(std::chrono::milliseconds span) const {
    // Rounded up: a wait never ends before the time it waits for.
    return (span + std::chrono::milliseconds(scale_ - 1)) / scale_;
}

Clock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

const Clock& testScaledClock(std::string_view testRoot) {
    if (testRoot.empty()) return steadyClock();
    const char* value = std::getenv(kTimeScaleVariable);
    if (!value || !*value) return steadyClock();
    char* end = nullptr;
    errno = 0;
    const long scale = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || scale < 1 || scale > 1000) return steadyClock();
    // This function-local static is built by the first call that gets here, and its start time is
    // fixed then.
    static const ScaledClock clock(static_cast<uint32_t>(scale));
    return clock;
}

}  // namespace vantrel::utils
