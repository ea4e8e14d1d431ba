#pragma once

#include <string>

#include "log/internal/line_prefix.h"
#include "log/log_stream.h"
#include "utils/mutex.h"

namespace vantrel::log {

// Scheme "stderr": messages on the process's standard error, each line with
// the date and "[pid]" when the flags ask for them.
class LSStdErr : public LogStream {
public:
    LSStdErr(const LogTarget& target, Log& owner);

    bool write(const LogMessage& message) override;

private:
    cell::VMutex mutex_;  // one message at a time; taken inside writeMutex_
    const bool lineEnding_;
    const bool datePrefix_;
    const bool idPrefix_;
    const bool noDateOnBracket_;
    internal::DatePrefix date_;
};

}  // namespace vantrel::log
