/*
 * Reports the other holders of the control port only when the text differs from the last one
 * reported. Each change goes to the service error log, and to `out` only as far as the LogRation,
 * built with default settings, lets it.
 */
#include "tvxsvc/port_holder_report.h"

#include "log/log.h"
#include "vpncmgr/service_log.h"

namespace vantrel::tvxsvc {

PortHolderReport::PortHolderReport(const utils::Clock& clock, std::FILE* out)
    : out_(out), ration_(clock, log::LogRationSettings{}.callerLines, log::LogRationSettings{}.windowMs) {}

void PortHolderReport::report(const std::string& others) {
    {
        std::lock_guard lock(mu_);
        // Only the compare and the store run under the lock; an unchanged text writes nothing.
        if (others == reported_) return;
        reported_ = others;
    }
    // An empty text is stored but not logged, so the next holder is reported again even if it is
    // the same as before the gap.
    if (others.empty()) return;
    vpncmgr::logError("RpcServer", "Control port: %s; clients of this version take no datagram from it.",
                      others.c_str());
    // notLogged counts the lines held back since the last written one, and firstHeld marks the
    // first line that is held back.
    const utils::LogRation::Turn turn = ration_.take();
    if (turn.notLogged != 0) {
        std::fprintf(out_, "%llu more line(s) on other holders of the control port were held back.\n",
                     static_cast<unsigned long long>(turn.notLogged));
    }
    if (turn.log) {
        std::fprintf(out_, "Control port: %s; clients of this version take no datagram from it.\n", others.c_str());
    } else if (turn.firstHeld) {
        std::fprintf(out_, "Lines on other holders of the control port are held back: more than %u in %llu s.\n",
                     log::LogRationSettings{}.callerLines,
                     static_cast<unsigned long long>(log::LogRationSettings{}.windowMs / 1000));
    }
    std::fflush(out_);
}

// Forgets the last text, so the next report writes it again even if it is unchanged.
void PortHolderReport::reset() {
    std::lock_guard lock(mu_);
    reported_.clear();
}

}  // namespace vantrel::tvxsvc
