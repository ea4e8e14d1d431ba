#pragma once

#include <array>
#include <cstdint>

namespace vantrel::vpncore {

// Which packet ids a cipher slot has accepted: the last (highest) id and a
// mark for each of the 64 ids before it, indexed by id modulo 64. Ids start
// at 1; 0 is always refused as already seen. Touched only by the UDP receiver thread and
// reset under the packet core's list write lock.
class ReplayWindow {
public:
    enum class Verdict {
        kAccepted,
        kTooHigh,         // would run into the end of the id space
        kTooOld,          // 64 or more below the last id
        kDuplicate,       // equals the last id, or is 0
        kDuplicateOlder,  // below the last id and already marked
    };

    // Checks `id` and, when accepted, records it.
    Verdict check(uint32_t id);
    uint32_t last() const { return last_; }
    void reset();

private:
    std::array<uint8_t, 64> marks_{};
    uint32_t last_ = 0;
};

}  // namespace vantrel::vpncore
