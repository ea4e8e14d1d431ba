#include "platform/event_log.h"

#include <syslog.h>

namespace vantrel::platform {

void SyslogEventLog::reportError(const std::string& source, const std::string& text) {
    // openlog keeps the ident pointer and is process-wide state: hold it only
    // for this one event.
    static std::mutex mu;
    std::lock_guard lock(mu);
    openlog(source.empty() ? nullptr : source.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", text.c_str());
    closelog();
}

void RecordingEventLog::reportError(const std::string& source, const std::string& text) {
    std::lock_guard lock(mu_);
    events_.push_back({source, text});
}

std::vector<RecordingEventLog::Event> RecordingEventLog::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

EventLog& systemEventLog() {
    static SyslogEventLog log;
    return log;
}

}  // namespace vantrel::platform
