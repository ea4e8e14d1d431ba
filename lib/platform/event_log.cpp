#include "platform/event_log.h"

#include <syslog.h>

#include <mutex>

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

EventLog& systemEventLog() {
    static SyslogEventLog log;
    return log;
}

}  // namespace vantrel::platform
