#include "vpncore/pxfcommon.h"

#include <atomic>
#include <utility>

namespace pxfcommon {
namespace {

// Read by every packet thread; an atomic shared_ptr keeps a replaced
// callback alive until the last write through it has returned.
std::atomic<std::shared_ptr<LogCallback>>& slot() {
    static std::atomic<std::shared_ptr<LogCallback>> callback;
    return callback;
}

}  // namespace

void setLogCallback(std::shared_ptr<LogCallback> callback) { slot().store(std::move(callback)); }

void log(const char* format, ...) {
    std::shared_ptr<LogCallback> callback = slot().load();
    if (!callback) return;
    va_list args;
    va_start(args, format);
    callback->write(kLogInfo, 0, 0, format, args);
    va_end(args);
}

void logFailure(int code, int detail, const char* format, ...) {
    std::shared_ptr<LogCallback> callback = slot().load();
    if (!callback) return;
    va_list args;
    va_start(args, format);
    callback->write(kLogError, code, detail, format, args);
    va_end(args);
}

}  // namespace pxfcommon
