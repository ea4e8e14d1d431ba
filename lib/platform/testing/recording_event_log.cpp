/*
 * Stores each reported error as a source and text pair under a mutex, and gives tests a copy of
 * all of them in the order they arrived.
 */
#include "platform/testing/recording_event_log.h"

namespace vantrel::platform::testing {

void RecordingEventLog::reportError(const std::string& source, const std::string& text) {
    std::lock_guard lock(mu_);
    events_.push_back({source, text});
}

std::vector<RecordingEventLog::Event> RecordingEventLog::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

}  // namespace vantrel::platform::testing
