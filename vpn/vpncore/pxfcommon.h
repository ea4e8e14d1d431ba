#pragma once

#include <cstdarg>
#include <memory>
#include <stdexcept>

namespace pxfcommon {

// What the packet core's constructors throw; the text is what().
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Kinds of a packet-core log line.
enum LogKind : int {
    kLogInfo = 0,
    kLogNotice = 1,  // written as information
    kLogError = 2,
};

// Where the packet core's log lines go; the client service installs one.
// `write` may run on any packet thread at once, so it must be thread-safe.
class LogCallback {
public:
    virtual void write(int kind, int code, int detail, const char* format, va_list args) = 0;
    virtual ~LogCallback() = default;
};

// Installs `callback` for log and logFailure and releases the previous one.
// Installed once at start-up, before any packet thread runs; a null pointer
// switches logging off.
void setLogCallback(std::shared_ptr<LogCallback> callback);

// write(kLogInfo, 0, 0, format, args). Does nothing while no callback is set.
[[gnu::format(printf, 1, 2)]] void log(const char* format, ...);

// write(kLogError, code, detail, format, args). Does nothing while no callback is set.
[[gnu::format(printf, 3, 4)]] void logFailure(int code, int detail, const char* format, ...);

}  // namespace pxfcommon
