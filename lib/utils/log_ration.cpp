#include "utils/log_ration.h"

namespace vantrel::utils {

LogRation::Turn LogRation::take() {
    std::lock_guard lock(mu_);
    // Read under the lock, so that the window never starts after `now`.
    const uint64_t now = clock_.nowMs();
    Turn turn;
    if (used_ == 0 || now - windowStartMs_ >= windowMs_) {
        turn.notLogged = notLogged_;
        notLogged_ = 0;
        windowStartMs_ = now;
        used_ = 0;
    }
    if (used_ < lines_) {
        ++used_;
        turn.log = true;
    } else {
        ++notLogged_;
    }
    return turn;
}

}  // namespace vantrel::utils
