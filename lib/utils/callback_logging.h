#pragma once

namespace vantrel::utils {

// A sink for log lines of a component that has no log of its own.
class CallbackLogging {
public:
    virtual ~CallbackLogging() = default;
    // `level`: 1 failures, 4 progress and details.
    [[gnu::format(printf, 3, 4)]] virtual void log(int level, const char* format, ...) = 0;
};

}  // namespace vantrel::utils
