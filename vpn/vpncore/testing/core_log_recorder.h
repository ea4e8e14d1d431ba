#pragma once

// Test support: records the packet core's log lines. For tests only.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log_ration.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore::testing {

struct CoreLogLine {
    int kind;
    int code;
    int detail;
    std::string text;
    // Whose line it is, as the service's log takes it (utils::logCaller).
    std::optional<int64_t> caller;
    bool asAWhole;
};

// Install with pxfcommon::setLogCallback; safe to write from any thread.
class CoreLogRecorder : public pxfcommon::LogCallback {
public:
    void write(int kind, int code, int detail, const char* format, va_list args) override {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard lock(mu_);
        lines_.push_back({kind, code, detail, text, utils::logCaller(), utils::logCallerAsAWhole()});
    }

    std::vector<CoreLogLine> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // The newest line's text; empty when none was written.
    std::string lastText() const {
        std::lock_guard lock(mu_);
        return lines_.empty() ? std::string() : lines_.back().text;
    }
    // Lines that contain `part`.
    int count(std::string_view part) const {
        std::lock_guard lock(mu_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const CoreLogLine& line) {
            return line.text.find(part) != std::string::npos;
        }));
    }
    bool contains(std::string_view part) const { return count(part) > 0; }
    // A line that is exactly `text`.
    bool hasLine(std::string_view text) const {
        std::lock_guard lock(mu_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const CoreLogLine& line) { return line.text == text; });
    }

private:
    mutable std::mutex mu_;  // guards lines_; a leaf lock
    std::vector<CoreLogLine> lines_;
};

}  // namespace vantrel::vpncore::testing
