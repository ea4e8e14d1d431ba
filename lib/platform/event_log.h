#pragma once

#include <mutex>
#include <string>
#include <vector>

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

// Keeps the events in memory for tests.
class RecordingEventLog final : public EventLog {
public:
    struct Event {
        std::string source;
        std::string text;
    };

    void reportError(const std::string& source, const std::string& text) override;
    std::vector<Event> events() const;

private:
    mutable std::mutex mu_;  // guards events_
    std::vector<Event> events_;
};

// The process's event log: syslog.
EventLog& systemEventLog();

}  // namespace vantrel::platform
