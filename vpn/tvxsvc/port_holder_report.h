#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "utils/clock.h"
#include "utils/log_ration.h"

namespace vantrel::tvxsvc {

// Tells the administrator of sockets of other users beside the service's at
// the control port's UDP side ("127.0.0.1:43434 (UDP) is also held by ..."):
// each new set once, in the error log and on `out` (stderr: the journal
// under systemd). A user whose sockets come and go makes a new set at every
// look, so the lines on `out` are rationed as the error log's are (20 in
// 10 s of `clock`), the rest counted. Any thread.
class PortHolderReport {
public:
    PortHolderReport(const utils::Clock& clock, std::FILE* out);
    PortHolderReport(const PortHolderReport&) = delete;
    PortHolderReport& operator=(const PortHolderReport&) = delete;

    // `others`: the holders as portHeldOnlyBy words them; empty: nobody.
    void report(const std::string& others);
    // Forgets the last set: the next one is reported even when the same.
    void reset();

private:
    std::FILE* const out_;
    std::mutex mu_;         // guards reported_; a leaf lock
    std::string reported_;  // the set last reported
    utils::LogRation ration_;
};

}  // namespace vantrel::tvxsvc
