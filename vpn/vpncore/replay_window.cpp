#include "vpncore/replay_window.h"

namespace vantrel::vpncore {

ReplayWindow::Verdict ReplayWindow::check(uint32_t id) {
    // Ids start at 1: 0 is the initial last id, never a packet's, even once
    // the window has moved on.
    if (id == 0) return Verdict::kDuplicate;
    if (id >= 0xFFFFFFC0u) return Verdict::kTooHigh;  // also keeps id + 64 from wrapping
    if (id + 64 <= last_) return Verdict::kTooOld;
    if (id == last_) return Verdict::kDuplicate;
    const uint32_t slot = id % 64;
    if (id < last_) {
        if (marks_[slot]) return Verdict::kDuplicateOlder;
        marks_[slot] = 1;
        return Verdict::kAccepted;
    }
    if (id - last_ >= 64) {
        marks_.fill(0);
    } else {
        // Clear the ids skipped between the old and the new last id.
        for (uint32_t i = (last_ + 1) % 64; i != slot; i = (i + 1) % 64) marks_[i] = 0;
    }
    marks_[slot] = 1;
    last_ = id;
    return Verdict::kAccepted;
}

void ReplayWindow::reset() {
    marks_.fill(0);
    last_ = 0;
}

}  // namespace vantrel::vpncore
