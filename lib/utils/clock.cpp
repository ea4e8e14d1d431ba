#include "utils/clock.h"

namespace vantrel::utils {

uint64_t SteadyClock::nowMs() const {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

Clock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace vantrel::utils
