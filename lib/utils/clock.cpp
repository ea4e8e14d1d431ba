#include "utils/clock.h"

namespace vantrel::utils {

uint64_t SteadyClock::nowMs() const {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

ScaledClock::ScaledClock(uint32_t scale) : scale_(scale > 0 ? scale : 1), startMs_(steadyClock().nowMs()) {}

uint64_t ScaledClock::nowMs() const { return startMs_ + (steadyClock().nowMs() - startMs_) * scale_; }

std::chrono::milliseconds ScaledClock::realSpan(std::chrono::milliseconds span) const {
    // Rounded up: a wait never ends before the time it waits for.
    return (span + std::chrono::milliseconds(scale_ - 1)) / scale_;
}

Clock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace vantrel::utils
