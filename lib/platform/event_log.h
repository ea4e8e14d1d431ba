#pragma once

#include <string>

namespace vantrel::platform {

// The machine's log of application error events.
class EventLog {
public:
    virtual ~EventLog() = default;
    // Writes one error event with `text` under the event source `source`
    // (empty: the program name).
    virtual void reportError(const std::string& source, const std::string& text) = 0;
};

// syslog at LOG_ERR, with the source as the ident.
class SyslogEventLog final : public EventLog {
public:
    void reportError(const std::string& source, const std::string& text) override;
};

// The process's event log: syslog.
EventLog& systemEventLog();

}  // namespace vantrel::platform
