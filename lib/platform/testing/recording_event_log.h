#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace vantrel::platform::testing {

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

}  // namespace vantrel::platform::testing
