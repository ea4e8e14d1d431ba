#pragma once

#include <cstdint>
#include <mutex>

#include "utils/clock.h"

namespace vantrel::utils {

// Rations log lines that anybody can cause (refused datagrams, refused
// logins): at most `lines` a window, the rest only counted, so that a flood
// cannot push the log's history out. The caller writes the sum of the lines
// left out when take() hands it over, then its own line when allowed.
// Any thread.
class LogRation {
public:
    struct Turn {
        bool log = false;        // write this line
        uint64_t notLogged = 0;  // lines left out in the windows before; 0: none
    };

    explicit LogRation(const Clock& clock, uint32_t lines = 10, uint64_t windowMs = 1000)
        : clock_(clock), lines_(lines), windowMs_(windowMs) {}
    LogRation(const LogRation&) = delete;
    LogRation& operator=(const LogRation&) = delete;

    Turn take();

private:
    const Clock& clock_;
    const uint32_t lines_;
    const uint64_t windowMs_;
    std::mutex mu_;  // guards the three below; a leaf lock
    uint64_t windowStartMs_ = 0;
    uint32_t used_ = 0;
    uint64_t notLogged_ = 0;
};

}  // namespace vantrel::utils
